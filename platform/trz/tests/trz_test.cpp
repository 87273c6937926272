// The library's own checks and the register sequences it drives; the exchanges with a chip are
// tested against the simulated chip (sim/tests).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <vector>

#include "swd_seams.h"
#include "trz_platform.h"
#include "trz_wire.h"

namespace {

// Replaces the chip's bus with an in-memory register map and checks how the library drives it.
// Tests of the register paths build a descriptor whose accessors are rd and wr, call the library,
// then compare the returned code, the message text and the ordered write log. Both accessors work
// on the one global g, so the fixture resets it before each test. The status, the failing write
// index and the expected lock set in g beforehand decide how those accesses behave.
struct Regs {
    std::map<uint32_t, uint32_t> v;
    std::vector<std::pair<uint32_t, uint32_t>> writes;
    uint32_t status = TRZ_CTRL_DONE | TRZ_CTRL_NACK; // a controller whose chip never answers
    // Index into the write log, counted from 0. No log has size -1, so by default writes succeed.
    int fail_write_at = -1;
    pthread_mutex_t *held = nullptr; // a lock every register access must find taken
    int unlocked = 0;
} g;

void check_held() {
    // A successful trylock means nobody held the mutex; one already held, even by this thread,
    // gives EBUSY. The probe is undone at once so that it does not lock the library out.
    if (g.held && pthread_mutex_trylock(g.held) == 0) {
        g.unlocked++;
        pthread_mutex_unlock(g.held);
    }
}
int rd(uint32_t off, uint32_t *v, uint8_t) {
    check_held();
    *v = off == 0x244 ? g.status : g.v[off];
    return 0;
}
int wr(uint32_t off, uint32_t v, uint8_t) {
    check_held();
    // The refused write is not logged, so the count stays at this index and later writes fail as
    // well until g is reset.
    if (int(g.writes.size()) == g.fail_write_at) return 5;
    g.writes.push_back({off, v});
    g.v[off] = v;
    return 0;
}

trz_dev_desc_t lc_desc() {
    trz_dev_desc_t d{};
    d.ctrl_reg = 0x244;
    d.lower_data_reg = 0x298;
    d.upper_data_reg = 0x29C;
    d.dev_addr = 0x70;
    d.reg_read = rd;
    d.reg_write = wr;
    return d;
}
trz_dev_desc_t mbx_desc(uint32_t size) {
    trz_dev_desc_t d{};
    d.wiring = TRZ_WIRING_MAILBOX;
    d.mbx_size = size;
    d.mbx_offset = 0xC000;
    d.reg_read = rd;
    d.reg_write = wr;
    return d;
}

class TrzTest : public ::testing::Test {
protected:
    void SetUp() override {
        g = Regs{};
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    }
};

TEST_F(TrzTest, ChipThatNeverAcknowledgesIs16WithItsAddress) {
    trz_dev_desc_t d = lc_desc();
    uint8_t img[676] = {};
    char why[256] = "";
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img, sizeof img, why, sizeof why), 16);
    EXPECT_STREQ(why, "no acknowledge from trust-anchor chip 0x70");
    ASSERT_FALSE(g.writes.empty());
    // The first transfer carries the command frame to address 0x70, three bytes.
    EXPECT_EQ(g.writes.back().first, 0x244u);
    EXPECT_EQ(g.writes.back().second, TRZ_CTRL_GO | 3u << TRZ_CTRL_COUNT_SHIFT | 0x70u);
    EXPECT_EQ(trz_server_platform_write(&d, img, 4), 16);
}

TEST_F(TrzTest, ControllerThatNeverFinishesTimesOut) {
    // rd keeps returning this status whatever is written to 0x244, so DONE never appears and only
    // a timeout ends the wait.
    g.status = TRZ_CTRL_GO;
    trz_dev_desc_t d = lc_desc();
    uint8_t img[16];
    char why[256] = "";
    EXPECT_EQ(read_qsc7_idprom_secured(&d, img, sizeof img, why, sizeof why), 110);
    EXPECT_STREQ(why, "trust-anchor controller 0x244 never finished");
}

TEST_F(TrzTest, ResetPulsesTheBitsAndKeepsTheOthers) {
    trz_dev_desc_t d = lc_desc();
    g.v[0x84] = 0x10000;
    char why[256] = "";
    // Mask 4 joins the preset 0x10000 to give 0x10004, then is taken out again, leaving 0x10000.
    ASSERT_EQ(qsc7_set_reset_device(0x84, why, sizeof why, 4, 1, &d), 0);
    ASSERT_EQ(g.writes.size(), 2u);
    EXPECT_EQ(g.writes[0], std::make_pair(0x84u, 0x10004u));
    EXPECT_EQ(g.writes[1], std::make_pair(0x84u, 0x10000u));
    // Emptying the log makes index 0 the next call's first write, the one that asserts the reset.
    g = Regs{};
    g.fail_write_at = 0;
    EXPECT_EQ(qsc7_set_reset_device(0x84, why, sizeof why, 4, 1, &d), 5);
    EXPECT_STREQ(why, "reset register 0x84 unwritable: 5");
}

TEST_F(TrzTest, ResetHoldsTheDescriptorsLock) {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    trz_dev_desc_t d = lc_desc();
    d.lock = &lock;
    g.held = &lock;
    char why[256] = "";
    ASSERT_EQ(qsc7_set_reset_device(0x84, why, sizeof why, 4, 1, &d), 0);
    EXPECT_EQ(g.writes.size(), 2u);
    EXPECT_EQ(g.unlocked, 0);
    // Getting the lock here proves the call let it go; it must then be unlocked again.
    EXPECT_EQ(pthread_mutex_trylock(&lock), 0) << "released";
    pthread_mutex_unlock(&lock);
}

TEST_F(TrzTest, MailboxLengthsBeyondTheWindowAreRefusedBeforeAnyAccess) {
    trz_dev_desc_t d = mbx_desc(1792);
    std::vector<uint8_t> buf(2048, 0xAB);
    // Starts nonzero so that the 0 checked below must have been written by the refused call.
    uint16_t got = 7;
    // One byte more than the 1792-byte window.
    EXPECT_EQ(trz_lib_platform_mbx_write(&d, 1793, buf.data()), 22);
    EXPECT_EQ(trz_lib_platform_mbx_read(&d, 1793, buf.data(), 16, buf.data(), &got), 22);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(trz_lib_platform_mbx_read(&d, 4, buf.data(), 1793, buf.data(), &got), 22);
    EXPECT_EQ(trz_lib_platform_mbx_read(&d, 0, buf.data(), 16, buf.data(), &got), 22);
    EXPECT_TRUE(g.writes.empty());
    trz_dev_desc_t i2c = lc_desc();
    EXPECT_EQ(trz_lib_platform_mbx_write(&i2c, 4, buf.data()), 22); // not a mailbox
}

TEST_F(TrzTest, BadArguments) {
    trz_dev_desc_t d = lc_desc();
    uint8_t b[8];
    uint16_t got = 3;
    char why[64] = "";
    EXPECT_EQ(read_qsc7_idprom_secured(nullptr, b, 8, why, sizeof why), 22);
    EXPECT_EQ(read_qsc7_idprom_secured(&d, b, 4097, why, sizeof why), 22);
    EXPECT_EQ(trz_server_platform_read(&d, 0, 0, b, 0, &got), 22);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(ins_read_sprom_page(0, nullptr, 676, 0, 0), 22);
    // A mask of 0 names no bit to pulse.
    EXPECT_EQ(qsc7_set_reset_device(0x84, why, sizeof why, 0, 1, &d), 22);
    EXPECT_TRUE(g.writes.empty());
}

TEST_F(TrzTest, DeviceRoadWithoutSimulationRootTouchesNothing) {
    unsetenv(SWD_SIM_ROOT_ENV);
    uint8_t b[676];
    EXPECT_NE(ins_read_sprom_page(0, b, sizeof b, 0, 0), 0);
    trz_dev_desc_t fc{}; // no controller registers: the device road
    fc.dev_addr = 0x71;
    char why[128] = "";
    EXPECT_NE(read_qsc7_idprom_secured(&fc, b, sizeof b, why, sizeof why), 0);
    EXPECT_NE(std::string(why).find("chip 0x71"), std::string::npos);
}

} // namespace
