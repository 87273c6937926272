/*
 * Calls each stub once with recognisable values in the buffers it could write, then checks that
 * the result is 0 and that the values are still there. The progress callback handed in fails the
 * test if it runs.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "flash_stubs_arm.h"

namespace {

// ADD_FAILURE records the failure and carries on, so the later checks still run.
void progress_must_not_run(void *, uint32_t, uint32_t, uint32_t) { ADD_FAILURE() << "progress called"; }

// Every entry succeeds and leaves whatever the caller handed it exactly as it was.
TEST(FlashStubsArm, EntriesSucceedAndTouchNothing) {
    std::array<uint8_t, 64> buf, canary;
    canary.fill(0x5A);
    // The same 64 bytes serve as descriptor and as data buffer, so one comparison at the end
    // covers writes through either pointer.
    buf = canary;
    uint8_t id[4] = {0x11, 0x22, 0x33, 0x44};
    uint8_t status = 0xA1, mask = 0xB2;
    char reason[32] = "caller text";
    // The context carries the address of this variable, not the function itself, so the variable
    // has to outlive the calls below.
    swd_flash_progress_cb cb = progress_must_not_run;
    void *ctx = reinterpret_cast<void *>(&cb);
    auto *blk = reinterpret_cast<fpga_block_t *>(buf.data()); // never dereferenced

    xlnx_spi_library_vtrace_init(nullptr, nullptr);
    stats_spi_library_vtrace_init(nullptr, nullptr);
    EXPECT_EQ(xlnx_flash_read_identification(blk, id), 0);
    EXPECT_EQ(xlnx_flash_get_flash_status_info(blk, &status, &mask, reason, sizeof reason), 0);
    EXPECT_EQ(fpga_xlnx_epcs_flash_write_progress(blk, ctx, 0, 0, buf.data(), buf.size(), reason, sizeof reason), 0);
    EXPECT_EQ(fpga_xlnx_epcs_flash_read_progress(blk, ctx, 0, buf.size(), buf.data(), reason, sizeof reason), 0);
    EXPECT_EQ(fpga_xlnx_epcs_flash_erase_progress(blk, ctx, 0, 0, 0x10000, reason, sizeof reason), 0);
    EXPECT_EQ(fpga_xlnx_epcs_flash_erase_block(blk, 0x12345), 0);
    EXPECT_EQ(fpga_xlnx_epcs_spi_read_page(blk, 0, buf.size(), buf.data()), 0);
    EXPECT_EQ(fpga_stats_epcs_spi_read_page(nullptr, 0, buf.size(), buf.data()), 0);
    EXPECT_EQ(sfpga_flash_read_progress(0, buf.size(), buf.data()), 0);

    EXPECT_EQ(buf, canary);
    EXPECT_EQ(std::memcmp(id, "\x11\x22\x33\x44", 4), 0);
    EXPECT_EQ(status, 0xA1);
    EXPECT_EQ(mask, 0xB2);
    EXPECT_STREQ(reason, "caller text");
}

} // namespace
