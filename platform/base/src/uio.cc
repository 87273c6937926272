// Our own UIO lookup (libuio is not packaged): sysfs entries read through the path seam.
#include "swd_seams.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

// Callers keep these records in their own tables and print the fixed-size fields.
static_assert(sizeof(((swd_uio_info_t *)nullptr)->name) == 64);
static_assert(sizeof(((swd_uio_info_t *)nullptr)->dev_path) == 32);
static_assert(offsetof(swd_uio_info_t, map_addr) % 8 == 0);

namespace {

// Reads a small sysfs attribute; the trailing newline is dropped. 0, ENOENT, or EIO for an
// unreadable, empty or oversized file.
int read_attr(const std::string &path, char *buf, size_t len) {
    int fd = swd_open(path.c_str(), O_RDONLY, 0);
    if (fd < 0) return errno == ENOENT ? ENOENT : EIO;
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0 || size_t(n) == len) return EIO;
    if (buf[n - 1] == '\n') --n;
    buf[n] = '\0';
    return n > 0 && !memchr(buf, '\0', size_t(n)) ? 0 : EIO;
}

// The kernel writes these as "0x%llx"; anything else is a malformed entry.
int read_hex(const std::string &path, uint64_t *v) {
    char buf[40];
    if (int rc = read_attr(path, buf, sizeof buf)) return rc;
    if (buf[0] != '0' || (buf[1] != 'x' && buf[1] != 'X') || !buf[2]) return EIO;
    size_t digits = strlen(buf + 2);
    if (digits > 16 || strspn(buf + 2, "0123456789abcdefABCDEF") != digits) return EIO;
    *v = strtoull(buf + 2, nullptr, 16);
    return 0;
}

std::string uio_dir(int n) { return "/sys/class/uio/uio" + std::to_string(n); }

int read_name(int n, char *name, size_t len) {
    char buf[257];
    if (int rc = read_attr(uio_dir(n) + "/name", buf, sizeof buf)) return rc;
    if (strlen(buf) >= len) return EIO;  // cutting it could make it match another name
    strcpy(name, buf);
    return 0;
}

// "uio<digits>" with no sign or leading junk; -1 otherwise.
int uio_number(const char *entry) {
    if (strncmp(entry, "uio", 3) != 0 || !entry[3] || strlen(entry + 3) > 6) return -1;
    for (const char *c = entry + 3; *c; ++c)
        if (!isdigit(static_cast<unsigned char>(*c))) return -1;
    return atoi(entry + 3);
}

}  // namespace

extern "C" int swd_uio_get_info(int uio_num, swd_uio_info_t *info) {
    if (!info || uio_num < 0) return EINVAL;
    swd_uio_info_t out{};
    out.uio_num = uio_num;
    if (int rc = read_name(uio_num, out.name, sizeof out.name)) return rc;
    const std::string map0 = uio_dir(uio_num) + "/maps/map0/";
    int rc = read_hex(map0 + "addr", &out.map_addr);
    if (!rc) rc = read_hex(map0 + "size", &out.map_size);
    if (rc) return EIO;  // the device exists but its map is missing or malformed
    rc = read_hex(map0 + "offset", &out.map_offset);
    if (rc == ENOENT) {
        out.map_offset = 0;  // kernels before the attribute existed mapped at offset 0
    } else if (rc) {
        return EIO;
    }
    snprintf(out.dev_path, sizeof out.dev_path, "/dev/uio%d", uio_num);
    *info = out;
    return 0;
}

extern "C" int swd_uio_find_by_name(const char *name, swd_uio_info_t *info) {
    if (!name || !info) return EINVAL;
    char dir[4096];
    if (int rc = swd_path_map("/sys/class/uio", dir, sizeof dir)) return rc;
    DIR *d = opendir(dir);
    if (!d) return ENOENT;
    std::vector<int> nums;
    while (dirent *e = readdir(d)) {
        int n = uio_number(e->d_name);
        if (n >= 0) nums.push_back(n);
    }
    closedir(d);
    std::sort(nums.begin(), nums.end());  // the lowest match wins, whatever readdir's order

    bool unreadable = false;
    for (int n : nums) {
        char got[256];  // wider than the info's field: a long name is still compared whole
        int rc = read_name(n, got, sizeof got);
        if (rc) {
            unreadable = true;
            continue;
        }
        if (strcmp(got, name) == 0) return swd_uio_get_info(n, info);
    }
    // A device whose name we could not read may have been the one asked for.
    return unreadable ? EIO : ENOENT;
}
