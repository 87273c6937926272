// Helpers of the trace tests: a private run directory per test, so that no test writes into the
// real one, and a ring's whole text.
#pragma once

#include "vtrace.h"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class TempRunDir {
public:
    TempRunDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "vtrace.XXXXXX").string();
        path_ = mkdtemp(tmpl.data()) ? tmpl : std::string();
        setenv("SWD_RUN_DIR", path_.c_str(), 1);
    }
    ~TempRunDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
        unsetenv("SWD_RUN_DIR");
    }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

inline std::string ring_text(vtrace_hdl_t h) {
    std::string s(vtrace_read_text(h, nullptr, 0) + 1, '\0');
    s.resize(vtrace_read_text(h, s.data(), s.size()));
    return s;
}
