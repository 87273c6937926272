// Modular build of the I/O FPGA table: the family table with this build's instance discovery
// (lspci and "/dev/mem" for the CPU board's I/O FPGA, UIO for the main board's).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "iofpga_common.h"
#include "iofpga_hal_vft.h"
#include "swd_seams.h"

using iofpga::set_text;

namespace {

constexpr uint64_t kRegBlockOff = 0x8000000;
constexpr uint32_t kInst0MapSize = 1024;
constexpr uint32_t kMendoroMapSize = 1000000;
constexpr uint32_t kDevIds[] = {0x100, 0x101};

swd_uio_info_t g_uio[IOFPGA_INST_MAX];

uint32_t page_size() { return static_cast<uint32_t>(sysconf(_SC_PAGESIZE)); }

// The hybrid route processor's I/O FPGA keeps registers past the modular window (its power
// supplies' presence and OK bits at 0x620 and 0x618, which its power-supply plug-in reads): its
// window is the whole page that a mapping of the block takes anyway. Told by its FPGA id.
constexpr uint32_t R_FPGA_ID = 0x4, kHybridRpFpgaId = 0x986FEB;
uint32_t inst0_map_size(uint64_t block) {
    void *w = swd_win_map("/dev/mem", block, kInst0MapSize, nullptr);
    if (!w) return kInst0MapSize; // the instance's own mapping reports the failure
    const uint32_t id = swd_rd32(w, R_FPGA_ID);
    swd_win_unmap(w, kInst0MapSize);
    return id == kHybridRpFpgaId ? page_size() : kInst0MapSize;
}

// A window whose end does not fit the record's 32-bit fields cannot be described: refuse it.
bool fits32(uint64_t base, uint64_t size) { return base <= UINT32_MAX && size <= UINT32_MAX - base; }

} // namespace

extern "C" {

int pqx7k_iohal_pci_init(iofpga_pci_inst_t *list, char *err, char *dbg) {
    if (!list) return 22;
    iofpga::clear_list(list);
    char reason[IOFPGA_INIT_TEXT_LEN] = "";
    uint32_t dev = iofpga::find_dev_id(kDevIds, 2, reason, sizeof reason);
    uint64_t bar = 0;
    if (dev) {
        list[0].dev_id = dev;
        if (iofpga::find_bars(dev, &bar, 1, reason, sizeof reason) > 0 && bar)
            set_text(dbg, IOFPGA_INIT_TEXT_LEN, "IOFPGA dev id :0x%x PCI Base Address = 0x%llx", dev,
                     static_cast<unsigned long long>(bar));
    }
    if (!bar) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "PCI-FAIL(%s)", reason);
        return -1;
    }
    const uint32_t map_size = inst0_map_size(bar + kRegBlockOff);
    if (!fits32(bar, kRegBlockOff + map_size)) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "PCI-FAIL(PCI base address 0x%llx of IOFPGA is outside the 32-bit window range)",
                 static_cast<unsigned long long>(bar));
        return -1;
    }
    iofpga_pci_inst_t &in0 = list[0];
    std::snprintf(in0.dev_name, sizeof in0.dev_name, "%s", "/dev/mem");
    in0.map_size = map_size;
    in0.uio_info = nullptr;
    in0.pci_base = static_cast<uint32_t>(bar);
    in0.map_offset = static_cast<uint32_t>(bar + kRegBlockOff);
    in0.fd = iofpga::open_dev(in0.dev_name);
    if (in0.fd < 0) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "Failed to open /dev/mem: %s", std::strerror(errno));
        return -1;
    }
    in0.valid = 1;
    char note[IOFPGA_INIT_TEXT_LEN] = "";
    switch (iofpga::fill_uio_inst(list[1], 1, "DB-IOFPGA", page_size(), &g_uio[1], note, sizeof note)) {
    case iofpga::UioResult::absent:
        set_text(dbg, IOFPGA_INIT_TEXT_LEN, "INST :%d dev_name:%s fd:%x pci_offset:%x map_size:%x", 0, in0.dev_name,
                 static_cast<unsigned>(in0.fd), in0.map_offset, in0.map_size);
        return 0;
    case iofpga::UioResult::ok:
        return 0;
    default:
        list[1].valid = 0;
        set_text(err, IOFPGA_INIT_TEXT_LEN, "%s", note);
        return -1;
    }
}

int pqx7k_iohal_pci_init_mendoro(iofpga_pci_inst_t *list, char *err, char *dbg, uint32_t board) {
    static constexpr uint32_t kBoards[] = {0x69A3, 0x69B3, 0x69B4, 0x69B5, 0x69B8, 0x69B9, 0x69BA, 0x69BB, 0x69BC};
    if (!list) return 22;
    bool known = false;
    for (uint32_t b : kBoards) known = known || b == board;
    if (!known) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "Mendoro not supported on 0x%x ", board);
        return 95;
    }
    char reason[IOFPGA_INIT_TEXT_LEN] = "";
    uint64_t bars[3] = {0, 0, 0};
    uint32_t dev = iofpga::find_dev_id(kDevIds, 2, reason, sizeof reason);
    list[0].dev_id = dev;
    if (dev) iofpga::find_bars(dev, bars, 3, reason, sizeof reason);
    set_text(dbg, IOFPGA_INIT_TEXT_LEN, "IOFPGA dev id :0x%x PCI Base Address = 0x%llxMendoro bar Base Address = 0x%llx", dev,
             static_cast<unsigned long long>(bars[0]), static_cast<unsigned long long>(bars[2]));
    if (bars[2] == 0) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "Failed to get Mendoro base address: %s", reason);
        return 6;
    }
    if (!fits32(bars[2], kMendoroMapSize)) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "Failed to get Mendoro base address: 0x%llx is outside the 32-bit window range",
                 static_cast<unsigned long long>(bars[2]));
        return 6;
    }
    iofpga_pci_inst_t &in = list[3];
    in.id = 3;
    in.pci_base = static_cast<uint32_t>(bars[2]);
    std::snprintf(in.dev_name, sizeof in.dev_name, "%s", "/dev/mem");
    in.map_size = kMendoroMapSize;
    in.uio_info = nullptr;
    in.map_offset = static_cast<uint32_t>(bars[2]);
    in.fd = iofpga::open_dev(in.dev_name);
    if (in.fd < 0) {
        set_text(err, IOFPGA_INIT_TEXT_LEN, "Failed to open /dev/mem: %s", std::strerror(errno));
        return 5;
    }
    in.valid = 1;
    return 0;
}

int iofpga_hal_vft_init(iofpga_hal_vft_t **table) {
    return iofpga::bind_table(table, pqx7k_iohal_pci_init, pqx7k_iohal_pci_init_mendoro);
}

} // extern "C"
