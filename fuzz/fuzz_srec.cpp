// S-record loader over arbitrary files: the image is exactly 64 KiB.
#include <memory>

#include "fuzz_image_file.h"
#include "psu_fw_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_stdout();
    FuzzImageFile file(data, size);
    if (!file.ok())
        return 0;
    std::unique_ptr<uint8_t[]> image(new uint8_t[PSU_FW_SREC_IMAGE_SIZE]);
    psu_load_fw_srec(image.get(), file.path());
    return 0;
}
