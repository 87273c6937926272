// Test helper: a throw-away directory made the simulation root for the object's life.
#pragma once

#include "swd_seams.h"

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class SupportTestRoot {
public:
    SupportTestRoot() {
        char tmpl[] = "/tmp/swd_support_XXXXXX";
        dir_ = mkdtemp(tmpl);
        // The seams accept only a root that swd_sim made, which it marks.
        int fd = open((dir_ + "/" SWD_SIM_ROOT_MARKER).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        setenv(SWD_SIM_ROOT_ENV, dir_.c_str(), 1);
    }
    ~SupportTestRoot() {
        unsetenv(SWD_SIM_ROOT_ENV);
        std::string cmd = "rm -rf '" + dir_ + "'";
        (void)!system(cmd.c_str());
    }
    SupportTestRoot(const SupportTestRoot &) = delete;
    SupportTestRoot &operator=(const SupportTestRoot &) = delete;

    const std::string &dir() const { return dir_; }
    // Writes a machine path inside the root, making its directories.
    void write(const std::string &machine_path, const void *data, size_t len, off_t at = 0) const {
        for (size_t i = 1; (i = machine_path.find('/', i)) != std::string::npos; ++i)
            mkdir((dir_ + machine_path.substr(0, i)).c_str(), 0755);
        int fd = open((dir_ + machine_path).c_str(), O_WRONLY | O_CREAT | (at ? 0 : O_TRUNC), 0644);
        if (fd < 0) return;
        (void)!pwrite(fd, data, len, at);
        close(fd);
    }
    void write(const std::string &machine_path, const std::string &text) const {
        write(machine_path, text.data(), text.size());
    }
    void remove(const std::string &machine_path) const { unlink((dir_ + machine_path).c_str()); }

private:
    std::string dir_;
};
