// Staging of firmware files: a private directory per upgrade, gzip through zlib and a small ustar
// reader, all in-process. The caller's file is outside input: nothing of it reaches a shell, a
// path outside the private directory or a name that is already there.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "psu_fw_internal.h"
#include "swd_seams.h"

namespace psu_fw {
namespace {

constexpr uint64_t kMaxStaged = 64ull << 20; // no firmware file comes near; a gzip bomb stops here

std::mutex g_base_mu;
std::string g_base;

std::string stage_base() {
    std::lock_guard<std::mutex> g(g_base_mu);
    if (!g_base.empty()) return g_base;
    const char *t = std::getenv("TMPDIR");
    return t && *t == '/' ? std::string(t) : std::string("/tmp");
}

constexpr uint64_t kMaxMembers = 256; // a Flex archive holds a handful; each member is a file made

// The caller's file, opened for reading only when it is a regular file. O_NONBLOCK: a FIFO under
// the firmware's name must not hold the upgrade in open().
gzFile open_gz(const char *src, std::string &why) {
    int fd = ::open(src, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::string("cannot open ") + src + ": " + std::strerror(errno);
        return nullptr;
    }
    struct stat sb {};
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        ::close(fd);
        why = std::string(src) + " is not a regular file";
        return nullptr;
    }
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        ::close(fd);
        why = "cannot start decompression";
    }
    return gz;
}

// One read: the bytes read, 0 at the end of the stream, -1 with the reason. zlib answers a cut
// stream with 0 and keeps "unexpected end of file" for gzerror, and checks the trailer's CRC and
// length only when the reader reaches it: both are looked at here, on every read.
int gz_read_some(gzFile gz, void *buf, unsigned n, std::string &why) {
    const int r = gzread(gz, buf, n);
    int zerr = Z_OK;
    const char *m = gzerror(gz, &zerr);
    if (r < 0 || zerr != Z_OK) {
        // zlib names the descriptor ("<fd:N>: ") before its text; the caller names the file.
        std::string text = m && *m ? m : "?";
        if (text.compare(0, 4, "<fd:") == 0 && text.find(": ") != std::string::npos) text.erase(0, text.find(": ") + 2);
        why = "decompression failed: " + text;
        return -1;
    }
    if (gzdirect(gz)) {
        why = "not a gzip file";
        return -1;
    }
    return r;
}

// Reads exactly n bytes; false at a short read with the reason.
bool gz_read_all(gzFile gz, void *buf, size_t n, std::string &why) {
    auto *p = static_cast<uint8_t *>(buf);
    while (n) {
        const int r = gz_read_some(gz, p, static_cast<unsigned>(n), why);
        if (r <= 0) {
            if (r == 0) why = "archive ends early";
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// Reads what follows the archive's end marker (its padding) through the trailer, so that a cut or
// damaged stream refuses the archive; at most left bytes.
bool gz_drain(gzFile gz, uint64_t left, std::string &why) {
    uint8_t buf[4096];
    for (;;) {
        const int r = gz_read_some(gz, buf, sizeof buf, why);
        if (r < 0) return false;
        if (r == 0) return true;
        if (static_cast<uint64_t>(r) > left) {
            why = "archive too large";
            return false;
        }
        left -= static_cast<uint64_t>(r);
    }
}

bool write_all(int fd, const uint8_t *p, size_t n, std::string &why) {
    while (n) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = std::string("cannot write staged file: ") + std::strerror(errno);
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

int create_in(int dirfd, const char *name, std::string &why) {
    int fd = ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) why = std::string("cannot create staged file ") + name + ": " + std::strerror(errno);
    return fd;
}

uint64_t octal(const char *f, size_t n, bool &ok) {
    uint64_t v = 0;
    size_t i = 0;
    while (i < n && f[i] == ' ') ++i;
    size_t digits = 0;
    for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i, ++digits) v = v * 8 + static_cast<uint64_t>(f[i] - '0');
    for (; i < n; ++i)
        if (f[i] != ' ' && f[i] != '\0') ok = false;
    if (!digits) ok = false;
    return v;
}

} // namespace

void sleep_ms(uint32_t ms) { swd_sleep_ms(ms); }
void sleep_us(uint32_t us) { swd_sleep_us(us); }

uint8_t window_count(const uint32_t *win) {
    uint8_t n = 0;
    while (n < PSU_FW_WINDOW_MAX && win[n]) ++n;
    return n;
}

bool StageDir::make(std::string &why) {
    std::string t = stage_base() + "/psu_fw_XXXXXX";
    if (!mkdtemp(t.data())) {
        why = "cannot make a staging directory under " + stage_base() + ": " + std::strerror(errno);
        return false;
    }
    dir_ = t;
    fd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) {
        why = "cannot open the staging directory " + dir_;
        ::rmdir(dir_.c_str());
        dir_.clear();
        return false;
    }
    return true;
}

StageDir::~StageDir() {
    if (fd_ < 0) return;
    // Only files this upgrade created live here (members with plain names).
    int dup_fd = ::dup(fd_);
    if (DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ::unlinkat(fd_, e->d_name, 0);
        closedir(d);
    } else if (dup_fd >= 0) {
        ::close(dup_fd);
    }
    ::close(fd_);
    ::rmdir(dir_.c_str());
}

void set_base(const char *dir) {
    std::lock_guard<std::mutex> g(g_base_mu);
    g_base = dir ? dir : "";
}

bool gunzip_to(const char *src, const StageDir &d, const char *name, std::string &why) {
    gzFile gz = open_gz(src, why);
    if (!gz) return false;
    int out = create_in(d.fd_, name, why);
    bool ok = out >= 0;
    uint64_t total = 0;
    uint8_t buf[16384];
    while (ok) {
        const int r = gz_read_some(gz, buf, sizeof buf, why);
        if (r < 0) {
            ok = false;
        } else if (r == 0) {
            break;
        } else if ((total += static_cast<uint64_t>(r)) > kMaxStaged) {
            why = "decompressed file too large";
            ok = false;
        } else {
            ok = write_all(out, buf, static_cast<size_t>(r), why);
        }
    }
    // zlib reads an empty or plain file as itself.
    if (out >= 0 && gzdirect(gz)) {
        why = std::string(src) + " is not a gzip file";
        ok = false;
    }
    gzclose(gz);
    if (out >= 0) ::close(out);
    return ok;
}

bool untar_gz(const char *src, const StageDir &d, std::string &first_pri, std::string &why) {
    first_pri.clear();
    gzFile gz = open_gz(src, why);
    if (!gz) return false;
    bool ok = true;
    uint64_t total = 0, members = 0;
    for (;;) {
        char h[512];
        if (!gz_read_all(gz, h, sizeof h, why)) {
            ok = false;
            break;
        }
        if (std::all_of(h, h + sizeof h, [](char c) { return c == 0; })) { // end of archive
            ok = gz_drain(gz, kMaxStaged - total, why);
            break;
        }
        // Empty members cost a header each and a file each: both count against the bounds.
        if (++members > kMaxMembers) {
            why = "archive has more than " + std::to_string(kMaxMembers) + " members";
            ok = false;
            break;
        }
        if ((total += sizeof h) > kMaxStaged) {
            why = "archive too large";
            ok = false;
            break;
        }
        bool num_ok = true;
        const uint64_t sum = octal(h + 148, 8, num_ok);
        uint64_t calc = 0;
        for (int i = 0; i < 512; ++i) calc += (i >= 148 && i < 156) ? ' ' : static_cast<uint8_t>(h[i]);
        const uint64_t size = octal(h + 124, 12, num_ok);
        if (!num_ok || sum != calc) {
            why = "not a tar archive (bad member header)";
            ok = false;
            break;
        }
        std::string name(h, strnlen(h, 100));
        if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345]) name = std::string(h + 345, strnlen(h + 345, 155)) + "/" + name;
        const char type = h[156];
        std::string plain = name;
        while (plain.compare(0, 2, "./") == 0) plain.erase(0, 2);
        if (type == '5' && (plain.empty() || plain == "." || plain == "./")) {
            if (size) {
                why = "directory member with data";
                ok = false;
                break;
            }
            continue; // the archive's own top directory
        }
        if (type != '0' && type != '\0') {
            why = "member " + name + " is not a regular file (type " + (type ? std::string(1, type) : std::string("0")) + ")";
            ok = false;
            break;
        }
        if (plain.empty() || plain == "." || plain == ".." || plain.find('/') != std::string::npos) {
            why = "member name " + name + " is not a plain file name";
            ok = false;
            break;
        }
        if ((total += (size + 511) / 512 * 512) > kMaxStaged) {
            why = "archive too large";
            ok = false;
            break;
        }
        int out = create_in(d.fd_, plain.c_str(), why);
        if (out < 0) {
            ok = false;
            break;
        }
        uint64_t left = size;
        uint8_t buf[16384];
        while (ok && left) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
            ok = gz_read_all(gz, buf, n, why) && write_all(out, buf, n, why);
            left -= n;
        }
        ::close(out);
        if (ok && size % 512) ok = gz_read_all(gz, buf, 512 - size % 512, why);
        if (!ok) break;
        if (first_pri.empty() && plain.size() >= 7 && plain.compare(0, 3, "PRI") == 0 && plain.compare(plain.size() - 4, 4, ".hex") == 0)
            first_pri = plain;
    }
    gzclose(gz);
    return ok;
}

} // namespace psu_fw

extern "C" void psu_fw_set_stage_base(const char *dir) { psu_fw::set_base(dir); }
