/*
 * Turns a ring file that another process may still be appending to into a checked header and a run
 * of whole lines. A load opens the path, accepts only a regular file whose header passes the
 * checks, and only then uses the header's size to read the text. That text is copied between two
 * reads of the write position, and what the second shows as overwritten is cut off. Lookup by name
 * goes through the directory's files and matches the names in their headers. Openers return a
 * descriptor or a negative errno, loaders and lookups 0 or a positive one.
 */
#include "ring_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vtrace {

namespace {

bool terminated(const char *field, size_t n) { return memchr(field, '\0', n) != nullptr; }

// Owns the descriptor until the end of the scope, so every return in load_ring closes it. Not
// copyable, since a second owner would close the same number twice.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Loops because pread may return less than asked. End of file (0) counts as failure, so true means
// that all n bytes were filled in.
bool read_exact(int fd, void *buf, size_t n, off_t off) {
    auto *p = static_cast<char *>(buf);
    while (n) {
        ssize_t r = pread(fd, p, n, off);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
        off += r;
    }
    return true;
}

// The position is written by another process through its mapping; two equal reads in a row rule
// out a torn value on a 32-bit reader.
bool read_pos(int fd, uint64_t *pos) {
    uint64_t a = 0, b = 0;
    for (int i = 0; i < 8; ++i) {
        if (!read_exact(fd, &a, sizeof a, offsetof(RingHeader, write_pos)) ||
            !read_exact(fd, &b, sizeof b, offsetof(RingHeader, write_pos)))
            return false;
        if (a == b) {
            *pos = a;
            // A steady value can still be nonsense; beyond the limit it fails here, before
            // load_ring does arithmetic with it.
            return a <= kMaxWritePos;
        }
    }
    return false;
}

}  // namespace

// A reader never blocks on what is not a ring (a FIFO under a ring's name) and never follows a
// link out of the run directory.
int open_ring_fd(const std::string &path, int flags, std::string *why) {
    int fd = open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Saved first: building the message may change errno.
        int e = errno;
        *why = path + ": " + (e == ELOOP ? std::string("a symbolic link, not followed") : strerror(e));
        return -e;
    }
    return fd;
}

namespace {

// On success the caller owns the descriptor; every failure after the open closes it here. why must
// not be null, because the message is extended in place.
int open_ring(const std::string &path, RingHeader *hdr, uint64_t *file_size, std::string *why) {
    int fd = open_ring_fd(path, O_RDONLY, why);
    if (fd < 0) return fd;
    struct stat st{};
    // Asks about the open descriptor, not the path, so the answer holds for this very file even if
    // another is renamed over the path.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        *why = path + ": not a regular file";
        return -EINVAL;
    }
    if (static_cast<uint64_t>(st.st_size) < sizeof(RingHeader) || !read_exact(fd, hdr, sizeof *hdr, 0)) {
        close(fd);
        *why = path + ": too short for a trace ring header";
        return -EINVAL;
    }
    if (!validate_header(*hdr, static_cast<uint64_t>(st.st_size), why)) {
        close(fd);
        *why = path + ": " + *why;
        return -EINVAL;
    }
    *file_size = static_cast<uint64_t>(st.st_size);
    return fd;
}

} // namespace

bool valid_component_name(const char *s, size_t max) {
    if (!s || !*s || *s == '.') return false;
    size_t n = strnlen(s, max);
    // No terminator within max: with max 64 the longest name accepted has 63 characters.
    if (n >= max) return false;
    for (size_t i = 0; i < n; ++i)
        if (!name_char(s[i])) return false;
    return true;
}

// The order matters: the size range is checked before the size is used as a divisor, and the text
// fields must be terminated before anything reads them as strings. why may be null, as when
// map_ring only wants the verdict.
bool validate_header(const RingHeader &h, uint64_t file_size, std::string *why) {
    auto fail = [&](std::string s) {
        if (why) *why = std::move(s);
        return false;
    };
    if (h.magic != kRingMagic) return fail("not a trace ring (bad magic)");
    if (h.version != kRingVersion) return fail("unsupported trace ring version " + std::to_string(h.version));
    if (h.hdr_size != sizeof(RingHeader)) return fail("bad header size " + std::to_string(h.hdr_size));
    if (h.size < kMinRingSize || h.size > kMaxRingSize)
        return fail("ring size " + std::to_string(h.size) + " out of range");
    // An exact match, summed in 64 bits: a ring of 4096 bytes needs a file of 512 + 4096 = 4608.
    if (file_size != uint64_t{h.hdr_size} + h.size)
        return fail("file size " + std::to_string(file_size) + " does not match the header (" +
                    std::to_string(h.hdr_size) + " + " + std::to_string(h.size) + ")");
    if (!terminated(h.name, sizeof h.name) || !terminated(h.process, sizeof h.process) ||
        !terminated(h.parent, sizeof h.parent) || !terminated(h.component, sizeof h.component) ||
        !terminated(h.build_id, sizeof h.build_id))
        return fail("unterminated text field in the header");
    if (!valid_component_name(h.name, sizeof h.name)) return fail("bad ring name in the header");
    // Counters a writer could not have produced: the ring is made up, not followed.
    if (h.write_pos > kMaxWritePos) return fail("impossible write position " + std::to_string(h.write_pos));
    // Each line holds at least its newline, so lines can never outnumber bytes.
    if (h.lines > h.write_pos) return fail("more lines (" + std::to_string(h.lines) + ") than bytes written");
    // A wrap is counted when write_pos / size changes: with size 64 and write_pos 200 there can be
    // at most 3.
    if (h.wrap_count > h.write_pos / h.size)
        return fail("more wraps (" + std::to_string(h.wrap_count) + ") than the bytes written allow");
    if (h.enabled > 1 || h.configurable > 1) return fail("bad enable flags in the header");
    return true;
}

std::string window_text(const char *data, uint32_t size, uint64_t from, uint64_t to, bool from_is_line_start) {
    std::string text;
    if (to <= from || size == 0) return text;
    text.reserve(static_cast<size_t>(to - from));
    uint64_t pos = from;
    // If the window holds no newline, pos ends one past to, the copy loop does not run and the
    // text is empty.
    if (!from_is_line_start) {
        for (; pos < to && data[pos % size] != '\n'; ++pos) {
        }
        ++pos; // past the newline that ends the partial line
    }
    for (; pos < to; ++pos) {
        char c = data[pos % size];
        // A NUL would end the text early for callers that take it as a C string.
        text.push_back(c == '\0' ? '?' : c);
    }
    return text;
}

int load_header(const std::string &path, RingHeader *hdr, std::string *why) {
    uint64_t file_size = 0;
    int fd = open_ring(path, hdr, &file_size, why);
    if (fd < 0) return -fd;
    close(fd);
    return 0;
}

int load_ring(const std::string &path, uint64_t since, RingSnapshot *out, std::string *why) {
    uint64_t file_size = 0;
    int fd = open_ring(path, &out->hdr, &file_size, why);
    if (fd < 0) return -fd;
    Fd guard(fd);
    out->path = path;
    const uint32_t size = out->hdr.size;
    // At most kMaxRingSize bytes, as the header has passed its checks; reused by every attempt.
    std::string data(size, '\0');
    // A writer may go on while this reads: the bytes it overwrote meanwhile are left out.
    for (int attempt = 0; attempt < 4; ++attempt) {
        uint64_t before = 0, after = 0;
        if (!read_pos(fd, &before) || !read_exact(fd, data.data(), size, sizeof(RingHeader)) ||
            !read_pos(fd, &after)) {
            *why = path + ": read failed or impossible write position";
            return EIO;
        }
        // Either the ring was reset during the copy, or the writer advanced so far that nothing of
        // the window is left. Both call for a fresh copy.
        if (after < before || after - before >= size - 1) continue;
        // Counted back from after, not before, to drop what was overwritten during the copy. With
        // size 64, before 100 and after 110, oldest is 110 - 63 = 47 and the window is [47, 100);
        // with since 0, lost is 47.
        uint64_t oldest = after > size - 1 ? after - (size - 1) : 0;
        if (since > before) since = 0; // the ring was reset since the last look
        uint64_t from = std::max(oldest, since);
        out->lost = from - since;
        out->end = before;
        // since is taken to be the end of an earlier snapshot, which falls between lines; with
        // another value the first line may come out partial.
        out->text = window_text(data.data(), size, from, before, from == 0 || from == since);
        // Keeps the header in step with the text: the position read at open may be older.
        out->hdr.write_pos = before;
        return 0;
    }
    *why = path + ": ring is written faster than it can be read";
    return EAGAIN;
}

std::string run_dir() {
    const char *run = getenv("SWD_RUN_DIR");
    const char *root = getenv("SWD_SIM_ROOT");
    if (run && *run) return run;
    // A root that is the machine's own ("/", "//", a link to "/") is no simulation root: its
    // "run" would be the host's /run.
    char real[PATH_MAX];
    // When realpath fails, as for a root that does not exist yet, the root is still accepted.
    if (root && *root && !(realpath(root, real) && strcmp(real, "/") == 0)) return std::string(root) + "/run";
#ifdef SWD_TARGET_HW
    return "/run/slotwarden";
#else
    // The simulation target never writes into the machine's own run directory: without a root and
    // without SWD_RUN_DIR there is none, and rings stay in memory.
    return "";
#endif
}

int check_run_dir(const std::string &dir, std::string *why) {
    if (dir.empty()) {
        *why = "no run directory: set SWD_RUN_DIR, or SWD_SIM_ROOT to a simulation root";
        return ENOENT;
    }
    struct stat st{};
    // stat follows links, so a link to a directory passes.
    if (stat(dir.c_str(), &st) != 0) {
        int e = errno;
        *why = "run directory " + dir + ": " + strerror(e);
        return e;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "run directory " + dir + ": not a directory";
        return ENOTDIR;
    }
    return 0;
}

std::vector<std::string> ring_files(const std::string &dir) {
    std::vector<std::string> files;
    DIR *d = opendir(dir.c_str());
    // A directory that cannot be opened looks like an empty one; check_run_dir gives the reason.
    if (!d) return files;
    const size_t sl = strlen(kRingSuffix);
    while (struct dirent *e = readdir(d)) {
        size_t n = strlen(e->d_name);
        // The length test keeps the subtraction within the name. The suffix must come last, so a
        // replacement still being built ("p.r.ring.123.new") is not listed.
        if (n > sl && e->d_name[0] != '.' && strcmp(e->d_name + n - sl, kRingSuffix) == 0)
            files.push_back(dir + "/" + e->d_name);
    }
    closedir(d);
    // readdir promises no order; sorting makes the list, and the owners find_ring names,
    // repeatable.
    std::sort(files.begin(), files.end());
    return files;
}

// A full "process.ring" match or the preferred process's ring ends the search at once. Other bare
// matches are collected to the end, since a later file may hold the same name or be the preferred
// one.
int find_ring(const std::string &dir, const std::string &name, const char *prefer_process, std::string *path,
              std::string *why) {
    std::vector<std::string> hits;
    std::vector<std::string> owners;
    for (const std::string &f : ring_files(dir)) {
        RingHeader h{};
        std::string ignored;
        // A file that does not load is passed over, so one damaged ring does not hide the others.
        if (load_header(f, &h, &ignored) != 0) continue;
        std::string full = std::string(h.process) + "." + h.name;
        if (full == name) { // a qualified name is never ambiguous
            *path = f;
            return 0;
        }
        if (name == h.name) {
            if (prefer_process && strcmp(prefer_process, h.process) == 0) {
                *path = f;
                return 0;
            }
            hits.push_back(f);
            owners.push_back(full);
        }
    }
    if (hits.empty()) {
        *why = "no trace ring named '" + name + "' in " + dir;
        return ENOENT;
    }
    if (hits.size() > 1) {
        *why = "trace ring name '" + name + "' is held by several processes, name one of:";
        for (const std::string &o : owners) *why += " " + o;
        return EEXIST;
    }
    *path = hits.front();
    return 0;
}

} // namespace vtrace
