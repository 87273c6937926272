// Fixed-chassis I/O FPGA table: the slots that do not depend on the board's slice and fabric
// layout. The instance-mapping slot is filled by the installed build.
#include <cstring>

#include "family_count.h"
#include "iofpga_access.h"
#include "iofpga_common.h"
#include "iofpga_hal_vft.h"

using iofpga::set_text;

namespace {

constexpr uint32_t kBoardStatus = 0x308, kDipBit = 28, kDipOverrideBit = 27;
constexpr uint32_t kPwrCycleCtrl = 0x74;


uint32_t get_iofpga_inst(uint32_t t) { return t == 4 || t == 5 ? 1 : t == 6 || t == 7 ? 2 : 0; }
uint32_t get_iofpga_dev_type(uint32_t inst) { return inst == 1 ? 4 : inst == 2 ? 6 : 0; }
uint32_t get_iofpga_spi_base(uint32_t, uint32_t) { return 0x1005000; }
int flash_dev_type_check(uint32_t t) { return t == 1 || t == 5 || t == 7; }

int inject_power_up_failure(uint32_t, uint32_t, char *, uint32_t) { return 0; }
int system_wide_reset() { return iofpga_pci_write_memory_v2(kPwrCycleCtrl, 1, 0); }

// Overrides the flash write-protect DIP switch of the CPU flash. Without a text buffer the caller
// does not want to hear about failures.
int toggle_dip_switch(uint32_t t, uint8_t close, char *text, uint32_t size) {
    if (t != 1) return 0;
    uint32_t v = 0;
    int rc = iofpga_pci_read_memory_v2(kBoardStatus, &v, 0);
    if (rc == 0) {
        v = close ? v | (1u << kDipOverrideBit) : v & ~(1u << kDipOverrideBit);
        int wrc = iofpga_pci_write_memory_v2(kBoardStatus, v, 0);
        if (wrc) {
            if (!text) return 0;
            set_text(text, size, "Unable to toggle the DIP %s", std::strerror(wrc));
            return 22;
        }
        rc = iofpga_pci_read_memory_v2(kBoardStatus, &v, 0);
    }
    if (rc) {
        if (!text) return 0;
        set_text(text, size, " Unable to read the Board status register @0x%x: %s", kBoardStatus, std::strerror(rc));
        return 22;
    }
    set_text(text, size, "DIP Switch  %s Reg [0x%x]", close ? "Closed" : "Opened", v);
    return 0;
}

iofpga_hal_vft_t g_table = [] {
    iofpga_hal_vft_t t{};
    iofpga::fill_count_slots(t);
    t.iofpga_hal_get_iofpga_inst = get_iofpga_inst;
    t.iofpga_hal_get_iofpga_dev_type = get_iofpga_dev_type;
    t.iofpga_hal_get_iofpga_spi_base = get_iofpga_spi_base;
    t.iofpga_hal_flash_dev_type_check = flash_dev_type_check;
    t.iofpga_hal_get_dip_switch_position = halvorn_hal_get_dip_switch_position;
    t.iofpga_hal_inject_power_up_failure = inject_power_up_failure;
    t.iofpga_hal_system_wide_reset = system_wide_reset;
    t.iofpga_hal_toggle_dip_switch = toggle_dip_switch;
    t.name = "HALVORN IOFPGA HAL VFT ";
    return t;
}();

} // namespace

extern "C" {

int halvorn_hal_get_dip_switch_position(uint32_t, uint8_t *position, uint32_t t, char *text, uint32_t size) {
    uint8_t pos = 0;
    int found = 0;
    if (t == 0 || t == 1) {
        uint32_t v = 0;
        int rc = iofpga_pci_read_memory_v2(kBoardStatus, &v, 0);
        if (rc) {
            set_text(text, size, "DIP switch status read failed as  Unable to read the Board status register @0x%x: %d",
                     kBoardStatus, rc);
        } else {
            pos = static_cast<uint8_t>((v >> kDipBit) & 1);
            found = 1;
        }
    }
    if (position) *position = pos;
    return found;
}

int iofpga_hal_common_init(iofpga_hal_vft_t **table) {
    if (!table) return 22;
    *table = &g_table;
    return 0;
}

} // extern "C"
