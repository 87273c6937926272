/*
 * Finds the I/O FPGA on the PCI bus by parsing lspci output and makes its registers reachable,
 * with bounded text helpers for the reasons. map_own_window runs the whole chain: device ID, base
 * address, device node, a trial open, then the mapping. fill_uio_inst is the other way in and
 * fills a list entry from a UIO device looked up by name; clear_list prepares such a list
 * beforehand. Nothing is cached, so each call runs its lookups again.
 */
#include "iofpga_common.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "swd_seams.h"

#ifndef SWD_PCI_VENDOR_ID
// Used only when the build does not define the macro itself.
#define SWD_PCI_VENDOR_ID 0x5357
#endif

namespace iofpga {

void set_text(char *text, size_t size, const char *fmt, ...) {
    if (!text || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, size, fmt, ap);
    va_end(ap);
}

void append_text(char *text, size_t size, size_t max_note, const char *fmt, ...) {
    if (!text || size == 0) return;
    size_t used = strnlen(text, size);
    // A text that is already full, or has no terminator within size, is left as it is.
    if (used >= size - 1) return;
    char note[256];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(note, sizeof note, fmt, ap);
    va_end(ap);
    size_t len = strnlen(note, max_note < sizeof note ? max_note : sizeof note - 1);
    // Two limits apply, first max_note and then the room left. With size 16, 10 characters
    // present, a 20-character note and max_note 8, len goes from 8 to 5 and the terminator lands
    // at index 15.
    if (len > size - 1 - used) len = size - 1 - used;
    std::memcpy(text + used, note, len);
    text[used + len] = '\0';
}

uint32_t pci_vendor_id() { return SWD_PCI_VENDOR_ID; }

// The order of ids is the priority: the first one with a device present wins. A command that fails
// to run counts as no match, and 0 means none was found.
uint32_t find_dev_id(const uint32_t *ids, size_t n, char *err, size_t errlen) {
    for (size_t i = 0; i < n; ++i) {
        char cmd[128], out[64];
        std::snprintf(cmd, sizeof cmd, "lspci -d %x:%x | wc -l", pci_vendor_id(), ids[i]);
        if (swd_shell_run(cmd, out, sizeof out) < 0) continue;
        // wc prints decimal but this reads hexadecimal; only zero or non-zero matters, so "10"
        // read as 16 changes nothing.
        unsigned count = 0;
        if (std::sscanf(out, "%x", &count) == 1 && count) return ids[i];
    }
    set_text(err, errlen, "Failure to find device ID for IOFPGA");
    return 0;
}

// One hexadecimal address per line; anything else ends the list (nothing is guessed).
int find_bars(uint32_t dev_id, uint64_t *bars, size_t n, char *err, size_t errlen) {
    // Cleared first, so entries beyond the returned count are 0, even when the command fails.
    for (size_t i = 0; i < n; ++i) bars[i] = 0;
    char cmd[160], out[512];
    std::snprintf(cmd, sizeof cmd, "lspci -vd %x:%x | grep \"Memory at\" | cut -d' ' -f3", pci_vendor_id(), dev_id);
    if (swd_shell_run(cmd, out, sizeof out) < 0) {
        set_text(err, errlen, "Failure to get PCI base address of IOFPGA with cmd=%s", cmd);
        return -1;
    }
    int got = 0;
    char *save = nullptr;
    for (char *tok = strtok_r(out, " \t\r\n", &save); tok && static_cast<size_t>(got) < n;
         tok = strtok_r(nullptr, " \t\r\n", &save)) {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = std::strtoull(tok, &end, 16);
        // strtoull would accept a sign and wrap "-1" to a huge address, so signs are refused
        // separately. Trailing characters and overflow also end the list, keeping the addresses
        // before them.
        if (errno || *end || tok[0] == '-' || tok[0] == '+') break;
        bars[got++] = v;
    }
    return got;
}

int ensure_mem_node(const char *path) {
    char real[512];
    if (int rc = swd_path_map(path, real, sizeof real)) return rc;
    // Anything already at this path is accepted without checking its type.
    if (::access(real, F_OK) == 0) return 0;
    char cmd[SWD_SHELL_CMD_MAX] = "mknod ";
    if (swd_shell_quote(cmd, sizeof cmd, real) != 0) return E2BIG;
    // The suffix takes 6 characters and a terminator, so the strcat below always fits.
    if (std::strlen(cmd) + 8 >= sizeof cmd) return E2BIG;
    // Character device 1:1 is the physical memory device on Linux.
    std::strcat(cmd, " c 1 1");
    int st = swd_system(cmd);
    return st == 0 ? 0 : EIO;
}

} // namespace iofpga

#include <fcntl.h>

#include "iofpga_hal_vft.h"

namespace iofpga {

void clear_list(iofpga_pci_inst *list) {
    std::memset(list, 0, sizeof(iofpga_pci_inst) * IOFPGA_INST_MAX);
    // Zero is a valid descriptor, so a cleared entry needs -1 to mean not open.
    for (unsigned i = 0; i < IOFPGA_INST_MAX; ++i) list[i].fd = -1;
}

int open_dev(const char *path) { return swd_open(path, O_RDWR | O_SYNC, 0); }

UioResult fill_uio_inst(iofpga_pci_inst &in, int inst, const char *name, uint32_t map_size, swd_uio_info *store,
                        char *note, size_t notelen) {
    int rc = swd_uio_find_by_name(name, store);
    if (rc == ENOENT) return UioResult::absent;
    // pci_base holds 32 bits, so a higher address is refused instead of being cut. When the lookup
    // itself succeeded, the note reports ERANGE.
    if (rc != 0 || store->map_addr > UINT32_MAX || store->uio_num < 0) {
        set_text(note, notelen, "FAIL getting uio info %s err:%d", name, rc ? rc : ERANGE);
        return UioResult::no_info;
    }
    in.id = static_cast<uint8_t>(inst);
    in.pci_base = static_cast<uint32_t>(store->map_addr);
    int n = std::snprintf(in.dev_name, sizeof in.dev_name, "/dev/uio%d", store->uio_num);
    // A device name that did not fit is never opened.
    in.fd = n > 0 && static_cast<size_t>(n) < sizeof in.dev_name ? open_dev(in.dev_name) : -1;
    if (in.fd < 0) {
        set_text(note, notelen, "FAIL opn_dev:%s inst:%d fd:%d", in.dev_name, inst, in.fd);
        return UioResult::no_open;
    }
    in.map_offset = 0;
    in.map_size = map_size;
    // Only the pointer is kept, so store must live as long as the entry.
    in.uio_info = store;
    // Set last: after a failed open, id, pci_base and dev_name are already filled but valid has
    // not been set.
    in.valid = 1;
    return UioResult::ok;
}

} // namespace iofpga

namespace iofpga {

int map_own_window(const OwnWindow &w, void **base, char *text, size_t size) {
    constexpr uint64_t kRegBlockOff = 0x8000000;
    uint64_t bar = 0;
    uint32_t dev = find_dev_id(w.dev_ids, w.n_ids, text, size);
    // find_bars returns the number of addresses, so 0 means none; on -1 it has already cleared
    // bar. Both cases end at the test below.
    if (dev && find_bars(dev, &bar, 1, text, size) == 0) bar = 0;
    (void)ensure_mem_node(w.dev_path); // made before the address is judged, as on the card
    if (!bar) return 19;
    // Checked before the addition, which would otherwise wrap round to a low address.
    if (bar > UINT64_MAX - kRegBlockOff) {
        set_text(text, size, "PCI base address 0x%llx of IOFPGA is out of range", static_cast<unsigned long long>(bar));
        return 19;
    }
    // A trial open, so that a node that cannot be opened is reported separately from a failed
    // mapping.
    int fd = open_dev(w.dev_path);
    if (fd < 0) {
        set_text(text, size, "Failed to open %s: %s", w.dev_path, std::strerror(errno));
        return 19;
    }
    ::close(fd); // the window keeps a descriptor of its own
    void *m = swd_win_map(w.dev_path, bar + kRegBlockOff, w.size, nullptr);
    if (!m) {
        set_text(text, size, "Failed to mmap %s with size = %d base_addr = 0x%llx (pagesize=%d): %s", w.dev_path,
                 static_cast<int>(w.size), static_cast<unsigned long long>(bar + kRegBlockOff),
                 static_cast<int>(sysconf(_SC_PAGESIZE)), std::strerror(errno));
        return 19;
    }
    *base = m;
    return 0;
}

} // namespace iofpga
