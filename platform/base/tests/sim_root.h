// Test helpers: set or clear the simulation root for a scope; a throw-away root directory.
#pragma once

#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

// What `swd_sim create` leaves in a root, so that the seams accept the directory as one.
inline void mark_root(const std::string &dir) {
    int fd = open((dir + "/" SWD_SIM_ROOT_MARKER).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
}

class ScopedRoot {
public:
    explicit ScopedRoot(const char *root) {
        const char *old = getenv(SWD_SIM_ROOT_ENV);
        had_ = old != nullptr;
        if (had_) old_ = old;
        if (root)
            setenv(SWD_SIM_ROOT_ENV, root, 1);
        else
            unsetenv(SWD_SIM_ROOT_ENV);
    }
    ~ScopedRoot() {
        if (had_)
            setenv(SWD_SIM_ROOT_ENV, old_.c_str(), 1);
        else
            unsetenv(SWD_SIM_ROOT_ENV);
    }
    ScopedRoot(const ScopedRoot &) = delete;
    ScopedRoot &operator=(const ScopedRoot &) = delete;

private:
    bool had_ = false;
    std::string old_;
};

// A fresh directory made the simulation root for the test's life, removed afterwards.
class TempRoot {
public:
    TempRoot() : dir_(make()), scope_(dir_.c_str()) {}
    ~TempRoot() { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    const std::string &dir() const { return dir_; }
    std::string host(const std::string &machine_path) const { return dir_ + machine_path; }
    void mkdirs(const std::string &machine_path) const {
        std::string p = dir_;
        size_t i = 1;
        while (i <= machine_path.size()) {
            size_t j = machine_path.find('/', i);
            if (j == std::string::npos) j = machine_path.size();
            p = dir_ + machine_path.substr(0, j);
            mkdir(p.c_str(), 0755);
            i = j + 1;
        }
    }
    // Writes a file (creating its directories); mode applies to new files.
    void write(const std::string &machine_path, const std::string &text, mode_t mode = 0644) const {
        mkdirs(machine_path.substr(0, machine_path.rfind('/')));
        int fd = open(host(machine_path).c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
        ASSERT_GE(fd, 0) << machine_path;
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        close(fd);
    }

private:
    static std::string make() {
        char tmpl[] = "/tmp/swd_base_test.XXXXXX";
        const char *d = mkdtemp(tmpl);
        if (!d) return "/nonexistent";
        mark_root(d);
        return d;
    }
    std::string dir_;
    ScopedRoot scope_;
};
