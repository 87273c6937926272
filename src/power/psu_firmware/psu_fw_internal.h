// Shared pieces of the power-supply firmware library: reason texts, trace, the private staging
// directory of one upgrade and the archive readers.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

#include "psu_firmware.h"

namespace psu_fw {

inline void say(char *err, uint32_t len, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
inline void say(char *err, uint32_t len, const char *fmt, ...) {
    if (!err || !len) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(err, len, fmt, ap);
    va_end(ap);
}

// Trace points of the library.
enum Tp : uint32_t { TP_INFO = 1, TP_ERR = 2 };

template <typename... A> inline void trace(Tp tp, const char *fmt, A... args) { vtrace_line(psu_fw_lib_vtrace, tp, fmt, args...); }

// Window registers the board's list holds (its non-zero entries).
uint8_t window_count(const uint32_t *win);

// A directory made for one upgrade (0700, random name) and removed with all it holds.
class StageDir {
public:
    StageDir() = default;
    StageDir(const StageDir &) = delete;
    StageDir &operator=(const StageDir &) = delete;
    ~StageDir();
    // False with the reason in why.
    bool make(std::string &why);
    const std::string &path() const { return dir_; }
    std::string file(const char *name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
    int fd_ = -1;
    friend bool gunzip_to(const char *src, const StageDir &d, const char *name, std::string &why);
    friend bool untar_gz(const char *src, const StageDir &d, std::string &first_pri, std::string &why);
};

// Decompresses the gzip file src into a new file name of d (created O_EXCL|O_NOFOLLOW).
bool gunzip_to(const char *src, const StageDir &d, const char *name, std::string &why);
// Extracts the regular members with plain names of the gzip-compressed tar archive src into d;
// any other member refuses the archive. first_pri: the first member named PRI*.hex, or "".
bool untar_gz(const char *src, const StageDir &d, std::string &first_pri, std::string &why);

// Sleeps through the clock seam.
void sleep_ms(uint32_t ms);
void sleep_us(uint32_t us);

// Sets dev and win up for psu; the set-up's own text goes to scratch, a failure to err as
// "rc:N (text)" with the set-up's result returned.
inline int open_psu(pmbio_dev_t &dev, uint32_t *win, int psu, int power_check, char *scratch, uint32_t n, char *err,
                    uint32_t err_len) {
    int rc = check_fill_ctrl_data_reg(&dev, psu, win, scratch, n, power_check);
    if (rc) say(err, err_len, "rc:%d (%s)", rc, scratch);
    return rc;
}

// A firmware file that could not be staged: traced, the reason in err, result 1.
inline int stage_failed(const std::string &why, char *err, uint32_t err_len) {
    trace(TP_ERR, "[PSU_FW ERR]: Failed to uncompress the file: %s\n", why.c_str());
    say(err, err_len, "%s", why.c_str());
    return 1;
}

// Calls the progress cell's function when there is one.
inline void report(psu_fw_progress_fn *cell, int psu, int dev_id, int pct) {
    if (cell && *cell) (*cell)(psu, dev_id, pct);
}

} // namespace psu_fw
