// A simulated chassis for the daemon's tests: `swd_sim create` in a fresh directory, the
// environment of one card's process, a child-process runner and readers of what the daemon left.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

class DaemonChassis : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // Points this process's environment at the card in slot (as a launcher would for its daemon).
    void use_card(int slot);
    // Runs fn in a child process; the wait status.
    static int run_child(const std::function<void()> &fn);
    // The main trace buffer of the daemon last run on the card, or "" when there is none.
    std::string main_trace() const;
    std::string trace(const char *ring) const;
    std::string syslog() const;
    int dump_count() const;
    std::string root_, card_;
};

// True when every needle occurs in text, in this order; says which did not otherwise.
::testing::AssertionResult in_order(const std::string &text, std::initializer_list<const char *> needles);
