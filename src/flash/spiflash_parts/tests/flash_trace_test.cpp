/*
 * Opens a ring in a temporary run directory, checks that a second open keeps the first handle, and
 * reads one formatted line back as text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "flash_trace.h"

namespace {

TEST(FlashTrace, OpensTheRingOnceAndTracesIntoIt) {
    char tmpl[] = "/tmp/flash_trace_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Set before the first open and paired with the directory removal at the end, which comes
    // after the ring is closed.
    setenv("SWD_RUN_DIR", tmpl, 1);

    vtrace_hdl_t h = nullptr;
    ASSERT_EQ(swd_flash_vtrace_open(&h, "flash_helper_test_vtrace", 4096, 3, "src/flash", "test", nullptr, nullptr), 0);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(vtrace_name(h), "flash_helper_test_vtrace");
    vtrace_hdl_t first = h;
    // The handle is already set, so the helper returns 0 before it looks at the new name.
    EXPECT_EQ(swd_flash_vtrace_open(&h, "other_vtrace", 4096, 3, "src/flash", "test", nullptr, nullptr), 0);
    EXPECT_EQ(h, first) << "an open ring is kept";
    EXPECT_EQ(swd_flash_vtrace_open(nullptr, "x", 4096, 3, "src/flash", "test", nullptr, nullptr), 22);

    vtrace_line(h, 1, "[SPI DBG]: erase %u sectors", 7u);
    char text[512];
    vtrace_read_text(h, text, sizeof text);
    EXPECT_NE(std::string(text).find("[SPI DBG]: erase 7 sectors"), std::string::npos) << text;
    vtrace_close(h);
    std::filesystem::remove_all(tmpl);
}

} // namespace
