// The SoC back end's entry points as the interface calls them, until the SoC SPI controller and
// its SPI-NOR driver are part of this library: the access set-up reports that there is none, no
// flash object is probed and the operations that need one fail.
#include "internal.h"

using namespace bootflash;

extern "C" {

int32_t arm_uboot_access_init(void) {
    BL_ERR("SoC SPI controller access is not available in this build\n");
    return 95;
}

int32_t spi_flash_init(uint32_t spi_mode) {
    (void)spi_mode;
    return 0;
}

int32_t spi_flash_read_id(uint8_t *id, uint8_t *found) {
    (void)id;
    (void)found;
    return kEINVAL;
}

int32_t status_set(spi_flash *f, uint8_t mask) {
    (void)mask;
    return f ? 95 : kEINVAL;
}

} // extern "C"
