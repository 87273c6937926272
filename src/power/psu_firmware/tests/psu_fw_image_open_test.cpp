// The readers take only regular files: a FIFO held open() and /dev/zero fed the line reader for
// ever. Each call runs in a child process that an alarm ends should it hang.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "image_files.h"
#include "psu_fw_image.h"

namespace {

TEST(ImageFiles, OnlyRegularFilesAreRead) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string fifo = dir.path("fw.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string hex = dir.write("fw.hex", ":0100000055AA\n:00000001FF\n");
    for (const std::string &path : {fifo, std::string("/dev/zero"), dir.path("")}) {
        for (bool srec : {false, true}) {
            EXPECT_EXIT(
                {
                    ::alarm(60);
                    std::vector<uint8_t> image(PSU_FW_SREC_IMAGE_SIZE);
                    const int rc = srec ? psu_load_fw_srec(image.data(), path.c_str())
                                        : psu_load_fw_ihex(image.data(), path.c_str(), 0, 0x100);
                    std::exit(rc == -1 ? 0 : 1);
                },
                ::testing::ExitedWithCode(0), "")
                << path << (srec ? " (S-record)" : " (Intel HEX)");
        }
    }
    std::vector<uint8_t> image(0x100, 0xFF);
    console_of([&] { EXPECT_EQ(psu_load_fw_ihex(image.data(), hex.c_str(), 0, 0x100), 0); });
    EXPECT_EQ(image[0], 0x55);
    EXPECT_NE(console_of([&] { psu_load_fw_ihex(image.data(), dir.path("").c_str(), 0, 0x100); }).find("not a regular file"),
              std::string::npos);
}

} // namespace
