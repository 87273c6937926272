// Test helpers: image files in a private temporary directory, and the console output of a call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string write(const std::string &name, const std::string &text) const;
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

  private:
    std::string dir_;
};

std::string console_of(const std::function<void()> &call);
std::vector<uint8_t> read_file(const std::string &path);
