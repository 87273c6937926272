// Metadata records as read from flash or image files: read, validate against a fixed-size image
// and signature, dump. Lengths in the record must never lead outside the bytes held.
#include <cstring>
#include <vector>

#include "flash_metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::vector<uint8_t> image(4096, 0xA5), sig(256, 0x5A);
    char why[256], text[1024];
    swd_fpga_flash_metadata md;
    if (swd_fpga_flash_read_metadata(data, size, &md, why, sizeof why) != 0) {
        if (size < sizeof md)
            return 0;
        swd_fpga_flash_ntoh_metadata(reinterpret_cast<const swd_fpga_flash_metadata *>(data), &md);
    }
    swd_fpga_validate_flash_object(&md, image.data(), static_cast<uint32_t>(image.size()), sig.data(),
                                   static_cast<uint32_t>(sig.size()), why, sizeof why);
    swd_fpga_flash_metadata_dump(&md, text, sizeof text);
    uint32_t major, minor;
    swd_get_mdata_fpd_version(&md, &major, &minor);
    return 0;
}
