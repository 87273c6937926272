// Modular-family I/O FPGA table: the slots that do not depend on the board's slice and fabric
// layout. The instance-mapping slots are filled by the installed build.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "family_count.h"
#include "iofpga_access.h"
#include "iofpga_common.h"
#include "iofpga_hal_vft.h"

using iofpga::set_text;

namespace {

constexpr uint32_t kBoardStatus = 0x304, kDipBit = 28;
constexpr uint32_t kFaultInj = 0x80, kResetControl = 0x84;


uint32_t get_iofpga_inst(uint32_t t) { return t >= 8 && t <= 13 ? 1 : 0; }
uint32_t get_iofpga_dev_type(uint32_t inst) { return inst == 1 ? 8 : 0; }

uint32_t get_iofpga_spi_base(uint32_t inst, uint32_t board) {
    if (inst != 1) return 0x9005000;
    return board == 0x69BA || board == 0x69BB ? 0x1005000 : 0x15000;
}

int flash_dev_type_check(uint32_t t) { return t == 1 || t == 9 || t == 11 || t == 13; }

int inject_power_up_failure(uint32_t, uint32_t fault, char *text, uint32_t size) {
    // Whole-word write, as the FPGA takes the fault code (the register also carries LED bits).
    if (fault == 1) (void)iofpga_pci_write_memory(kFaultInj, 0x21);
    else if (fault == 4) (void)iofpga_pci_write_memory(kFaultInj, 0x0B);
    else {
        set_text(text, size, "Unsupported failure type of %d", static_cast<int>(fault));
        return 22;
    }
    return 0;
}

int system_wide_reset() { return iofpga_pci_write_memory(kResetControl, 0x20); }

int toggle_dip_switch(uint32_t, uint8_t, char *, uint32_t) { return 0; }

int check_pll_lock(uint32_t, uint32_t, uint32_t, uint8_t *locked, char *text, uint16_t size) {
    if (!text || !locked) return 22;
    set_text(text, size, "SI5346 PLL lock - default action !");
    *locked = 1;
    return 0;
}

iofpga_hal_vft_t g_table = [] {
    iofpga_hal_vft_t t{};
    iofpga::fill_count_slots(t);
    t.iofpga_hal_get_iofpga_inst = get_iofpga_inst;
    t.iofpga_hal_get_iofpga_dev_type = get_iofpga_dev_type;
    t.iofpga_hal_get_iofpga_spi_base = get_iofpga_spi_base;
    t.iofpga_hal_flash_dev_type_check = flash_dev_type_check;
    t.iofpga_hal_get_dip_switch_position = pqx7k_hal_get_dip_switch_position;
    t.iofpga_hal_inject_power_up_failure = inject_power_up_failure;
    t.iofpga_hal_system_wide_reset = system_wide_reset;
    t.iofpga_hal_toggle_dip_switch = toggle_dip_switch;
    t.iofpga_hal_check_pll_lock = check_pll_lock;
    t.name = "PQX7K IOFPGA HAL VFT ";
    return t;
}();

} // namespace

extern "C" {

int pqx7k_hal_get_dip_switch_position(uint32_t board, uint8_t *position, uint32_t t, char *text, uint32_t size) {
    static constexpr uint32_t kTypes[] = {0, 1, 8, 9, 10, 11};
    static constexpr uint32_t kBoards[] = {0x6982, 0x6983, 0x6989, 0x69A4, 0x69A6, 0x69B5, 0x69B6, 0x69B7, 0x69BC};
    uint8_t pos = 0;
    int found = 0;
    if (std::find(std::begin(kTypes), std::end(kTypes), t) != std::end(kTypes)) {
        if (std::find(std::begin(kBoards), std::end(kBoards), board) == std::end(kBoards)) {
            set_text(text, size, "DIP switch is not supported for thisboardtype ");
        } else {
            uint32_t v = 0;
            int rc = iofpga_pci_read_memory(kBoardStatus, &v);
            if (rc) {
                set_text(text, size, "DIP switch status read failed as  Unable to read the Board status register @0x%x: %s",
                         kBoardStatus, std::strerror(rc));
            } else {
                pos = static_cast<uint8_t>((v >> kDipBit) & 1);
                found = 1;
            }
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
