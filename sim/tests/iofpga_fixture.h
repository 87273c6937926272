// A fresh simulated chassis per test, with the I/O FPGA library's globals put back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "iofpga_lib.h"
#include "simtool.h"
#include "swd_seams.h"
#include "swd_sim_chassis.h"
#include "swd_sim_model.h"

// Gives each test its own chassis directory under /tmp and reaches the library only through an
// environment variable that names one slot's view. SetUp() parses the scenario text, creates the
// chassis and opens its shared state; a test then calls init() to bind a slot, drives the library,
// and reads back the recorded writes, waits and trace. Derived fixtures change the hardware by
// overriding scenario_text(). The library's instance list and control block pointer are process
// globals, so they are cleared before every init() and at teardown.
class SimChassis : public ::testing::Test {
protected:
    // Scenario text; the default is the checked-in modular chassis.
    virtual std::string scenario_text() {
        std::ifstream f(SWD_SIM_SCENARIO_DIR "/modular.scn");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }

    // The scenario with only one card (and its UIO devices) left, words added to its card line.
    static std::string one_card(const std::string &text, int slot, const std::string &words = "") {
        std::istringstream in(text);
        std::string out, line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key, s;
            ls >> key >> s;
            // Only card and uio lines are filtered by slot: for slot 27, "uio 28 ..." is dropped
            // while a "platform" line passes through.
            if ((key == "card" || key == "uio") && s != std::to_string(slot)) continue;
            if (key == "card" && !words.empty()) line += " " + words;
            out += line + "\n";
        }
        return out;
    }

    void SetUp() override {
        char tmpl[] = "/tmp/swd_iofpga_test_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        swd_sim::Scenario sc;
        std::string err;
        ASSERT_TRUE(swd_sim::parse_scenario(scenario_text(), sc, err)) << err;
        ASSERT_TRUE(swd_sim::create_chassis(dir_ + "/c", sc, SWD_SIM_TOOL, err)) << err;
        ASSERT_EQ(swd_sim_state_open((dir_ + "/c/" SWD_SIM_STATE_FILE).c_str(), &st_), 0);
        use_slot(27);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0); // every wait is recorded, none is slept
        swd_clock_record(1);
        swd_clock_clear_recorded();
        swd_sim_model_clear_writes();
        // The trace buffer is made once and TearDown() leaves it in place, so trace() can also
        // return lines of earlier tests in the same process.
        if (!iofpga_lib_vtrace) {
            ASSERT_EQ(swd_iofpga_library_vtrace_init(nullptr, nullptr), 0);
        }
    }

    void TearDown() override {
        release_instances();
        swd_sim_state_close(st_);
        unsetenv(SWD_SIM_ROOT_ENV);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    void use_slot(int slot) { setenv(SWD_SIM_ROOT_ENV, view(slot).c_str(), 1); }
    std::string view(int slot) const { return dir_ + "/c/slot" + std::to_string(slot); }

    // Unmaps what an init mapped, so that the next init starts from nothing.
    void release_instances() {
        for (auto &in : iofpga_pci_inst_list) {
            if (in.base) swd_win_unmap(in.base, in.map_size);
            // A zeroed record has fd 0, so testing the descriptor alone would close standard
            // input; valid rules that out.
            if (in.fd >= 0 && in.valid) ::close(in.fd);
        }
        std::memset(iofpga_pci_inst_list, 0, sizeof iofpga_pci_inst_list);
        swd_cb_ptr = nullptr;
    }

    int init(int slot) {
        release_instances();
        use_slot(slot);
        cb_ = swd_cb_t{};
        return swd_iofpga_pci_init(&cb_);
    }

    std::vector<swd_sim_write_t> writes() {
        // The first call, with no buffer, only supplies the count that sizes the vector for the
        // second.
        std::vector<swd_sim_write_t> w(swd_sim_model_writes(nullptr, 0));
        swd_sim_model_writes(w.data(), w.size());
        return w;
    }
    std::vector<uint64_t> waits_ms() {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        for (auto &x : w) x /= 1000;
        return w;
    }
    void clear_observations() {
        swd_sim_model_clear_writes();
        swd_clock_clear_recorded();
    }
    std::string trace() {
        std::string s(1 << 20, '\0');
        size_t n = vtrace_read_text(iofpga_lib_vtrace, s.data(), s.size());
        s.resize(std::min(n, s.size() - 1));
        return s;
    }
    uint32_t reg(uint32_t off) {
        uint32_t v = 0;
        EXPECT_EQ(iofpga_pci_read_memory(off, &v), 0);
        return v;
    }

    std::string dir_;
    swd_sim_state_t *st_ = nullptr;
    swd_cb_t cb_{};
};
