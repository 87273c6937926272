/*
 * Gives each TempDir object its own mkdtemp directory, removed with its contents when the object
 * dies, and captures what a call prints to stdout.
 */
#include "image_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

TempDir::TempDir() {
    char tmpl[] = "/tmp/psu_fw_image_XXXXXX";
    const char *d = mkdtemp(tmpl);
    if (d == nullptr)
        throw std::runtime_error("mkdtemp failed");
    dir_ = d;
}

TempDir::~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string TempDir::write(const std::string &name, const std::string &text) const {
    std::ofstream(path(name), std::ios::binary) << text;
    return path(name);
}

std::string console_of(const std::function<void()> &call) {
    // Text still buffered from before must not land in the capture.
    fflush(stdout);
    testing::internal::CaptureStdout();
    call();
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
