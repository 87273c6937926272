// A build configured without the flash libraries: every operation is answered at once as not
// supported (the block is free again), no flash is set up and no installed version can be read.
#include <cstdio>
#include <initializer_list>

#include "slotwarden_node_capi_server.h"
#include "swd_core.h"
#include "swd_spiflash_priv.h"

extern "C" void *swd_spiflash_handler_thread(void *arg) {
    sfop_cb_t *b = static_cast<sfop_cb_t *>(arg);
    if (!b) return nullptr;
    char text[256];
    snprintf(text, sizeof text, "SPI flash operations are not available in this build: %s of %s in %s",
             swd_spiflash_cmd_name(b->cmd), swd_spiflash_image_name(b->slot, b->dev_type),
             swd_get_slot_location_str(b->slot));
    vidl_upgrade_device_done done{};
    done.device = b->dev_type;
    done.rc = SWD_SPIFLASH_NOT_SUPPORTED;
    done.command = b->cmd;
    done.slot = b->slot;
    done.error_text = text;
    for (unsigned bit : {VIDL_UPGRADE_DEVICE_DONE_DEVICE_BIT, VIDL_UPGRADE_DEVICE_DONE_RC_BIT,
                         VIDL_UPGRADE_DEVICE_DONE_COMMAND_BIT, VIDL_UPGRADE_DEVICE_DONE_SLOT_BIT,
                         VIDL_UPGRADE_DEVICE_DONE_ERROR_TEXT_BIT})
        swd_fpd::mark(done, bit);
    swd_spiflash_finish(b, &done);
    return nullptr;
}

extern "C" void swd_init_spiflash_hw_info(swd_card_info_t *, uint32_t) {}

extern "C" int swd_fpd_get_image_metadata(swd_card_info_t *, fpd_data_t *, char *errbuf, uint32_t size) {
    snprintf(errbuf, size, "Flash image information not available in this build");
    return 22;
}
