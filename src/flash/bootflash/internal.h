// What the library's layers share: trace helpers, the instance selection with its restore.
#pragma once

#include <cstdint>

#include "bootflash.h"
#include "vtrace.h"

namespace bootflash {

#define BL_DBG(fmt, ...) vtrace_line(bootldr_lib_vtrace, 1, "[BOOTLDR DBG]: " fmt, ##__VA_ARGS__)
#define BL_ERR(fmt, ...) vtrace_line(bootldr_lib_vtrace, 2, "[BOOTLDR ERR]: " fmt, ##__VA_ARGS__)

constexpr int32_t kEINVAL = 22;

// Chipset back end: writes the mask into the status register (0 on Denverton) and reads it back;
// 0, the read's code, or EIO when the protection bits are not those written.
int32_t lock_checked(uint32_t instance, uint8_t mask);

// The block-protection mask of an instance last read from the flash and the part database
// (initialisation included): an operation whose own read fails re-protects with it.
void keep_mask(uint32_t instance, uint8_t mask);
bool kept_mask(uint32_t instance, uint8_t &mask);

// Selects an instance for one operation and selects the running instance again when it goes out
// of scope, on every path.
class Selection {
public:
    Selection(const bootldr_spidrv_cb_t *cb, uint32_t instance)
        : soc_(cb->soc_spi != 0), running_(bootldr_get_running_inst()), instance_(instance) {
        rc_ = bios_select_flash(instance, soc_ ? 1 : 0);
    }
    ~Selection() {
        if (running_ != instance_) bios_select_flash(running_, soc_ ? 1 : 0);
    }
    Selection(const Selection &) = delete;
    Selection &operator=(const Selection &) = delete;
    int32_t rc() const { return rc_; }

private:
    bool soc_;
    uint32_t running_, instance_;
    int32_t rc_ = 0;
};

} // namespace bootflash
