/*
 * Runs the slice temperature reading against a scripted sensor read instead of hardware. The
 * fixture binds a table whose sensor slot is fake_read; each call to it takes the next step of
 * g_script and records the request and device context it was given. The tests then compare return
 * code, temperature, reason text and number of reads with what the script should lead to. Since
 * the position in the script is the number of requests seen so far, g_seen has to be cleared
 * whenever a new script starts.
 */
#include "swd_sensor_lib.h"

#include "swd_hal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// One scripted answer: the code the read returns and, when that code is 0, the value it stores.
struct Step {
    int rc;
    uint32_t value;
};
std::vector<Step> g_script;
std::vector<inv_sensor_req_t> g_seen;
std::vector<void *> g_ctx;

// Copies the request because the caller's record is gone after the call. The copied eid.tsi then
// points to freed memory, so tests may compare that pointer but not follow it. A read beyond the
// script makes at() throw, which fails the test.
int fake_read(void *sensor, uint32_t, void *dev_ctx, uint32_t *value) {
    inv_sensor_req_t req;
    memcpy(&req, sensor, sizeof req);
    g_seen.push_back(req);
    g_ctx.push_back(dev_ctx);
    Step s = g_script.at(g_seen.size() - 1);
    if (s.rc == 0) *value = s.value;
    return s.rc;
}

class SliceTemp : public ::testing::Test {
protected:
    void SetUp() override {
        hal_.hal_get_sensor_value = (void *)fake_read;
        ASSERT_EQ(&hal_, swd_sensor_lib_init(&hal_));
        g_seen.clear();
        g_ctx.clear();
    }
    // Unbinds the table, since hal_ dies with the fixture while the library's pointer would live
    // on.
    void TearDown() override { swd_sensor_lib_init(nullptr); }
    swd_hal_vft_t hal_{};
};

// The rows cover a plain reading, a 0 followed by 58, a 0 that is confirmed, a retry that fails
// with 14, and a first read that fails with 5 and is not repeated.
TEST_F(SliceTemp, ReadsAndRetriesAZeroOnce) {
    struct Case {
        std::vector<Step> script;
        int rc, temp;
        size_t calls;
        const char *reason;
    } cases[] = {
        {{{0, 61}}, 0, 61, 1, "untouched"},
        {{{0, 0}, {0, 58}}, 0, 58, 2, "untouched"},
        {{{0, 0}, {0, 0}}, 0, 0, 2, "untouched"},
        {{{0, 0}, {14, 0}}, 14, 0, 2, "get temperature failed"},
        {{{5, 0}}, 5, -1, 1, "get temperature failed"},
    };
    for (const Case &c : cases) {
        g_script = c.script;
        g_seen.clear();
        // Starts at -1 so that a failed first read, which stores nothing, can be told from a
        // reading of 0.
        int t = -1;
        char reason[256] = "untouched";
        EXPECT_EQ(c.rc, iofpga_slice_get_temperature(2, &t, nullptr, 0, 0, 0, 0, 0, SWD_CARD_TYPE_LC, nullptr,
                                                     reason, sizeof reason));
        EXPECT_EQ(c.temp, t);
        EXPECT_EQ(c.calls, g_seen.size());
        EXPECT_STREQ(c.reason, reason);
    }
}

TEST_F(SliceTemp, RequestCarriesSliceNameModelAndEntity) {
    inv_frwl_tsi_t levels[2] = {{6, 8, 1}, {6, 25, 3}};
    inv_frwl_eid_t eid{};
    eid.card_index = 0xFFFE;
    eid.tsi = levels;
    eid.tsi_count = 2;
    // Only its address matters: it shows that the device context reaches the read unchanged.
    int dev_ctx_marker;
    g_script = {{0, 40}, {0, 41}};
    int t = 0;
    char reason[64] = "";
    // An RP card passes on the caller's model 77 and device values 1 to 4. The FC call below gives
    // the same arguments but must end up with the fixed slice model and zeros.
    ASSERT_EQ(0, iofpga_slice_get_temperature(3, &t, &dev_ctx_marker, 77, 1, 2, 3, 4, SWD_CARD_TYPE_RP, &eid, reason,
                                              sizeof reason));
    ASSERT_EQ(0, iofpga_slice_get_temperature(7, &t, &dev_ctx_marker, 77, 1, 2, 3, 4, SWD_CARD_TYPE_FC, &eid, reason,
                                              sizeof reason));
    ASSERT_EQ(2u, g_seen.size());
    const inv_sensor_req_t &rp = g_seen[0], &fc = g_seen[1];
    EXPECT_STREQ("Slice 3 Die Temp", rp.name);
    EXPECT_EQ(77u, rp.hw_model);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4}), std::vector<uint32_t>(rp.dev_value, rp.dev_value + 4));
    EXPECT_EQ(0xFFFEu, rp.eid.card_index);
    EXPECT_EQ(2u, rp.eid.tsi_count);
    EXPECT_NE(levels, rp.eid.tsi);  // a copy of its own, freed after the read
    EXPECT_EQ(&dev_ctx_marker, g_ctx[0]);
    EXPECT_STREQ("Slice 7 Die Temp", fc.name);
    EXPECT_EQ(uint32_t(SWD_SENSOR_HW_MODEL_SLICE_DIE), fc.hw_model);
    EXPECT_EQ((std::vector<uint32_t>{0, 0, 0, 0}), std::vector<uint32_t>(fc.dev_value, fc.dev_value + 4));
}

TEST_F(SliceTemp, BadArgumentsAreRefusedBeforeAnyRead) {
    struct Case {
        int slice;
        bool null_temp;
        bool unbound;
        const char *reason;
    } cases[] = {
        {8, false, false, "Invalid slice number 8 (max instance = 7)"},
        {-1, false, false, "Invalid slice number -1 (max instance = 7)"},
        {0, true, false, "NULL temperature value ptr"},
        {0, false, true, "No hardware-abstraction sensor read bound"},
    };
    for (const Case &c : cases) {
        // The unbound row has to stay last, because the table is not bound again within the loop.
        if (c.unbound) swd_sensor_lib_init(nullptr);
        int t = 5;
        char reason[128] = "";
        EXPECT_EQ(22, iofpga_slice_get_temperature(c.slice, c.null_temp ? nullptr : &t, nullptr, 0, 0, 0, 0, 0,
                                                   SWD_CARD_TYPE_LC, nullptr, reason, sizeof reason));
        EXPECT_STREQ(c.reason, reason);
        EXPECT_EQ(5, t);
    }
    // None of the refused calls may have reached the sensor read.
    EXPECT_TRUE(g_seen.empty());
}

} // namespace
