// Pieces shared by the I/O FPGA libraries (built into each, so that no deliverable needs another):
// bounded reason texts, the PCI lookup of the I/O FPGA through lspci, device-node creation.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace iofpga {

// Formats into a caller's reason buffer; a null buffer or size 0 is left alone.
void set_text(char *text, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Appends at most max_note characters of the formatted note, never past size.
void append_text(char *text, size_t size, size_t max_note, const char *fmt, ...) __attribute__((format(printf, 4, 5)));

// PCI vendor id of the I/O FPGA (a build setting).
uint32_t pci_vendor_id();

// First of the device ids that lspci lists at least once; 0 when none (reason in err).
uint32_t find_dev_id(const uint32_t *ids, size_t n, char *err, size_t errlen);
// Reads up to n "Memory at" addresses of the device into bars (unread ones 0). Returns the count
// read; -1 when the command could not run (reason in err); a malformed address counts as none.
int find_bars(uint32_t dev_id, uint64_t *bars, size_t n, char *err, size_t errlen);

// Creates the memory device node path ("c 1 1") through the shell when it is missing. 0 or errno.
int ensure_mem_node(const char *path);

} // namespace iofpga

struct iofpga_pci_inst;
struct swd_uio_info;
struct iofpga_hal_vft;
typedef struct iofpga_hal_vft iofpga_hal_vft_t;
typedef struct iofpga_pci_inst iofpga_pci_inst_t;

namespace iofpga {

enum class UioResult { ok, absent, no_info, no_open };
// Fills instance inst from the UIO device named name: looks it up (into store), checks that its
// address fits the record, opens "/dev/uioN". On no_info / no_open note holds the reason.
UioResult fill_uio_inst(struct iofpga_pci_inst &in, int inst, const char *name, uint32_t map_size,
                        struct swd_uio_info *store, char *note, size_t notelen);
// Every record zeroed and without a descriptor, before a discovery fills it.
void clear_list(struct iofpga_pci_inst *list);
// Opens a device file of an instance the way the windows need it (read-write, synchronous).
int open_dev(const char *path);

} // namespace iofpga

namespace iofpga {

// A register window of its own (watchdog, retimer): the I/O FPGA's first memory address found
// through lspci (device ids tried in order), the device node made when missing, then size bytes
// mapped at that address plus the register block offset. 0 with *base set, or 19 with the reason.
struct OwnWindow {
    const uint32_t *dev_ids;
    size_t n_ids;
    const char *dev_path;
    uint32_t size;
};
int map_own_window(const OwnWindow &w, void **base, char *text, size_t size);

} // namespace iofpga

namespace iofpga {

// An installed build's iofpga_hal_vft_init: the family table with the build's mapping slots.
int bind_table(iofpga_hal_vft_t **table, int (*pci_init)(iofpga_pci_inst_t *, char *, char *),
               int (*pci_init_mendoro)(iofpga_pci_inst_t *, char *, char *, uint32_t));

} // namespace iofpga
