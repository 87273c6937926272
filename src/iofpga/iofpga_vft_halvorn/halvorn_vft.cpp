// Fixed-chassis build of the I/O FPGA table: the family table with this build's instance
// discovery, all four instances through UIO.
#include <cstring>
#include <unistd.h>

#include "iofpga_common.h"
#include "iofpga_hal_vft.h"
#include "swd_seams.h"

namespace {

constexpr const char *kUioNames[IOFPGA_INST_MAX] = {"IOFPGA-CPU", "IOFPGA-BASE", "IOFPGA-MEZZ", "IOFPGA-CPU BAR 2"};
constexpr uint32_t kInst3MapSize = 1000000;
constexpr size_t kMaxNote = 40;

swd_uio_info_t g_uio[IOFPGA_INST_MAX];

} // namespace

extern "C" {

// Collects a note per missing instance and succeeds with what it found.
int halvorn_iohal_pci_init(iofpga_pci_inst_t *list, char *err, char *dbg) {
    if (!list) return 22;
    iofpga::clear_list(list);
    const uint32_t page = static_cast<uint32_t>(sysconf(_SC_PAGESIZE));
    for (int i = 0; i < static_cast<int>(IOFPGA_INST_MAX); ++i) {
        iofpga_pci_inst_t &in = list[i];
        char note[IOFPGA_INIT_TEXT_LEN] = "";
        auto r = iofpga::fill_uio_inst(in, i, kUioNames[i], i == 3 ? kInst3MapSize : page, &g_uio[i], note, sizeof note);
        if (r == iofpga::UioResult::ok) {
            iofpga::set_text(dbg, IOFPGA_INIT_TEXT_LEN,
                             "INST :%d OS dev_name: %s UIO dev_name:%s fd:%x pci_offset:%xmap_size:%x base = %x", i,
                             g_uio[i].name, in.dev_name, static_cast<unsigned>(in.fd), in.map_offset, in.map_size, in.pci_base);
            continue;
        }
        in.valid = 0;
        if (r == iofpga::UioResult::absent) iofpga::append_text(err, IOFPGA_INIT_TEXT_LEN, kMaxNote, "FAIL uio_dev_inst:%d", i);
        else if (r == iofpga::UioResult::no_info) iofpga::append_text(err, IOFPGA_INIT_TEXT_LEN, kMaxNote, "FAIL uio_info_inst:%d", i);
        else iofpga::append_text(err, IOFPGA_INIT_TEXT_LEN, kMaxNote, "%s", note);
    }
    return 0;
}

int iofpga_hal_vft_init(iofpga_hal_vft_t **table) { return iofpga::bind_table(table, halvorn_iohal_pci_init, nullptr); }

} // extern "C"
