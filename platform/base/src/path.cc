// Path seam: every device, sysfs and procfs path the system opens passes through here.
#include "swd_seams.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>

namespace {

// A path is accepted only if it is absolute and has no ".." component: the sim root must be a
// jail a caller cannot climb out of, and the hw target keeps the same rule so both behave alike.
bool path_is_clean(std::string_view p) {
    if (p.empty() || p.front() != '/') return false;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        if (p.substr(i, j - i) == "..") return false;
        i = j + 1;
    }
    return true;
}

#ifdef SWD_TARGET_SIM
// A root is a chassis directory made by swd_sim, never the machine itself: "/" in any spelling
// (what a script makes of "$UNSET/") would hand the host's "/dev/mem" and tools to the system.
bool root_is_chassis(const char *r) {
    char real[PATH_MAX];
    if (!realpath(r, real) || strcmp(real, "/") == 0) return false;
    struct stat st {};
    if (stat(real, &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::string_view dir(real);
    constexpr std::string_view marker = "/" SWD_SIM_ROOT_MARKER;
    if (dir.size() + marker.size() >= sizeof real) return false;
    memcpy(real + dir.size(), marker.data(), marker.size());
    real[dir.size() + marker.size()] = '\0';
    return lstat(real, &st) == 0 && S_ISREG(st.st_mode);
}
#endif

}  // namespace

extern "C" const char *swd_sim_root(void) {
#ifdef SWD_TARGET_SIM
    const char *r = getenv(SWD_SIM_ROOT_ENV);
    return (r && *r && root_is_chassis(r)) ? r : nullptr;
#else
    return nullptr;
#endif
}

extern "C" int swd_path_map(const char *path, char *out, size_t outlen) {
    if (!path || !out || outlen == 0) return EINVAL;
    std::string_view p(path);
    if (!path_is_clean(p)) return EINVAL;
    std::string_view root;
#ifdef SWD_TARGET_SIM
    const char *r = swd_sim_root();
    if (!r) return ENOENT;  // fail closed: never fall through to the real machine
    root = r;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
#endif
    if (root.size() + p.size() + 1 > outlen) return ENAMETOOLONG;
    if (!root.empty()) memcpy(out, root.data(), root.size());
    memcpy(out + root.size(), p.data(), p.size());
    out[root.size() + p.size()] = '\0';
    return 0;
}

// A UIO device both maps its window and, read, blocks until the next interrupt count. A plain
// file cannot block, so a simulated UIO device whose "<file>.irq" FIFO exists gives that FIFO to
// an opener (opened read-write, so that opening never waits for a writer); only the window
// mapping (swd_sim_open_window) takes the file itself.
static bool uio_irq_fifo(const char *path, const char *mapped, char *out, size_t outlen) {
#ifdef SWD_TARGET_SIM
    if (strncmp(path, "/dev/uio", 8) != 0) return false;
    if (size_t(snprintf(out, outlen, "%s.irq", mapped)) >= outlen) return false;
    struct stat st;
    return lstat(out, &st) == 0 && S_ISFIFO(st.st_mode);
#else
    (void)path, (void)mapped, (void)out, (void)outlen;
    return false;
#endif
}

extern "C" int swd_sim_open_window(const char *path, int flags, mode_t mode) {
    char mapped[4096];
    int rc = swd_path_map(path, mapped, sizeof mapped);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return open(mapped, flags | O_CLOEXEC, mode);
}

extern "C" int swd_open(const char *path, int flags, mode_t mode) {
    char mapped[4096], fifo[4096 + 8];
    int rc = swd_path_map(path, mapped, sizeof mapped);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    if (uio_irq_fifo(path, mapped, fifo, sizeof fifo)) return open(fifo, O_RDWR | O_CLOEXEC);
    return open(mapped, flags | O_CLOEXEC, mode);
}

extern "C" FILE *swd_fopen(const char *path, const char *mode) {
    char mapped[4096];
    int rc = swd_path_map(path, mapped, sizeof mapped);
    if (rc != 0) {
        errno = rc;
        return nullptr;
    }
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    return fopen(mapped, mode);
}
