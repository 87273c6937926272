// Intel-HEX loader over arbitrary files and windows: the image buffer is exactly the window, so any
// store outside it is caught.
#include <cstring>
#include <memory>

#include "fuzz_image_file.h"
#include "psu_fw_image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_quiet_stdout();
    if (size < 4)
        return 0;
    // First four bytes choose the window among the callers' ones and a small arbitrary one.
    static const uint32_t windows[][2] = {{0x2000, 0xF00C}, {0, 0x157FF}, {0, 0xAFFF}, {0x10000, 0x10100}};
    const auto &w = windows[data[0] % 4];
    uint32_t start = w[0] + (data[1] & 0x0F), end = w[1] - (data[2] & 0x0F);
    data += 4;
    size -= 4;
    FuzzImageFile file(data, size);
    if (!file.ok())
        return 0;
    std::unique_ptr<uint8_t[]> image(new uint8_t[end - start]);
    std::memset(image.get(), 0xFF, end - start);
    psu_load_fw_ihex(image.get(), file.path(), start, end);

    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (f != nullptr) {
        IHexRecord rec;
        for (int i = 0; i < 64 && Read_IHexRecord(&rec, f) != PSU_FW_REC_EOF; ++i)
            Print_IHexRecord(&rec);
        fclose(f);
    }
    return 0;
}
