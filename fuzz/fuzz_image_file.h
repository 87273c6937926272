// Hands fuzz input to a reader that takes a path: an in-memory file named through /proc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

class FuzzImageFile {
  public:
    FuzzImageFile(const uint8_t *data, size_t size) {
        fd_ = memfd_create("fuzz_image", 0);
        if (fd_ >= 0 && size > 0 && write(fd_, data, size) != static_cast<ssize_t>(size)) {
            close(fd_);
            fd_ = -1;
        }
        path_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~FuzzImageFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    FuzzImageFile(const FuzzImageFile &) = delete;
    FuzzImageFile &operator=(const FuzzImageFile &) = delete;
    bool ok() const { return fd_ >= 0; }
    const char *path() const { return path_.c_str(); }

  private:
    int fd_ = -1;
    std::string path_;
};

// Silences the readers' console lines while fuzzing.
inline void fuzz_quiet_stdout() {
    static bool done = false;
    if (!done) {
        done = freopen("/dev/null", "w", stdout) != nullptr;
    }
}
