// A private run directory per test, so that no test writes into the real one.
#pragma once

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
