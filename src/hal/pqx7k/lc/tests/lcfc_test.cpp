/*
 * Calls the line-card and fabric-card handlers directly, one pass or request at a time, against
 * fake registers. A test sets register values, registers that fail and device results, then
 * compares the domain state, the register writes in order, the recorded events and the trace text.
 * In these tests domain state 0 is not yet known, 1 on, 2 off, 3 powering down and 4 error. An
 * event such as "S9/2:text" reads as source letter, code, device index and text, while host events
 * such as "H1" have a code alone. Trace counts cover the whole test, not the last pass.
 */
#include <cstring>

#include "lcfc_fixture.h"
#include "swd_seams.h"
#include "swd_util.h"

using namespace lcfc_test;

namespace {
// Set in the board status while power domain 2 is enabled, on both card types.
constexpr uint32_t kBit19 = 0x80000;
using Events = std::vector<std::string>;
} // namespace

// Power domain 2 of a line card pass by pass: (host event, board status) in, state and events out.
TEST_F(LcFcTest, LcDomainFollowsHostEventsAndBoardStatus) {
    // The event threads must run, or the passes would only learn the initial state and send
    // nothing.
    plugins(true);
    struct Pass {
        uint32_t host, status;
        int32_t state;
        Events events;
        uint32_t host_after;
    };
    const std::string err25 = "all slices are being powered off due to power domain 2 error condition (error code = 0x25)";
    // The rows build on each other, since each starts in the state the one before left. In the
    // fifth, host value 1 gives H1 and makes the power-off expected, so status 0x05 in the same
    // pass gives S1/0. In the tenth nobody asked for it, so 0x1F gives S3/0 with a text. A status
    // of 0x25 is an error, while 0x1F is merely off.
    const Pass passes[] = {
        {0, kBit19, 0, {}, 0},           // on before anyone asked: nothing until it goes down
        {0, 0x00, 2, {}, 0},             // disabled from the start: no event code for it
        {0, kBit19, 1, {"S0/0"}, 0},     // up
        {0, kBit19, 1, {}, 0},           // still up, no health mask
        {1, 0x05, 2, {"H1", "S1/0"}, 0}, // host powers it down, then it is off
        {0, kBit19, 1, {"S0/0"}, 0},
        {0, 0x25, 4, {std::string("S2/0:") + err25}, 0},
        {0, 0x25, 4, {}, 0},             // error already reported
        {0, kBit19, 1, {"S0/0"}, 0},     // back from error
        {0, 0x1F, 2, {"S3/0:unexpected powering down of all slices"}, 0},
        {2, 0x00, 2, {"H0"}, 0},
        {3, 0x00, 2, {}, 3},             // not an event: left for the next pass
        {0, kBit19 | 0x25, 1, {"S0/0"}, 0}, // enabled wins over a stale code
    };
    int n = 0;
    for (const Pass &p : passes) {
        SCOPED_TRACE(std::string("pass ") + std::to_string(++n));
        fake::reg(0x18) = p.host;
        fake::reg(0x304) = p.status;
        pqx7k_hal_lc_interrupt_polling(&card_);
        EXPECT_EQ(p.state, pd2());
        EXPECT_EQ(p.events, events());
        // A handled host event is cleared in the register, or the next pass would send it again.
        EXPECT_EQ(p.host_after, fake::reg(0x18));
    }
    EXPECT_EQ("unexpected powering down of all slices", pd2_text()); // the last text set stays
    const std::string t = lc_isr();
    EXPECT_EQ(1u, count_of(t, "[LC ISR]: Detected DM2 disabled\n"));
    EXPECT_EQ(1u, count_of(t, "[LC ISR]: DM2 powering down successful\n"));
    // Passes 7 and 8 both read 0x25, but just the change into the error state is traced.
    EXPECT_EQ(1u, count_of(t, "[LC ISR ERROR]: Detected DM2 power error condition with error code 0x25\n"));
    EXPECT_EQ(1u, count_of(t, "[LC ISR ERROR]: Unexpected powering down of DM2\n"));
    EXPECT_EQ(1u, count_of(t, "[LC ISR ERROR]: Invalid local host event 3 received\n"));
    EXPECT_EQ(1u, count_of(t, "[LC ISR]: Got notification from host about starting of ZT VM\n"));
}

// Before the plug-ins' event threads run, only the initial state is learnt, without events.
TEST_F(LcFcTest, DomainBeforeEventThreadsRun) {
    plugins(false);
    struct Case {
        bool fabric;
        int32_t from;
        uint32_t status;
        int32_t state;
        const char *trace;
    };
    // Only state 0 is left: a domain already at 1 or 2 stays there whatever the status says. The
    // error codes differ by card, as 0x1F is plain off on the line card while 0x0B is already an
    // error on the fabric card.
    const Case cases[] = {
        {false, 0, kBit19, 1, "[LC ISR]: Detected DM2 enabled\n"},
        {false, 0, 0x21, 4, "[LC ISR]: Board status = 0x21\n"},
        {false, 0, 0x1F, 2, "[LC ISR]: Detected DM2 disabled\n"},
        {false, 1, 0x00, 1, nullptr},
        {true, 0, 0x0B, 4, "[FC ISR]: Board status = 0xb\n"},
        {true, 0, kBit19, 1, "[FC ISR]: Detected DM2 enabled\n"},
        {true, 2, kBit19, 2, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.fabric) + " from " + std::to_string(c.from) + " status " + std::to_string(c.status));
        // Set directly, so no case depends on the one before.
        swd_set_pwrdm_state(&card_.pwrdm, 2, c.from, nullptr);
        // Several cases write the same line to the same ring, so each one looks only at what was
        // added after this point.
        const size_t mark = c.fabric ? fc_isr().size() : lc_isr().size();
        fake::reg(0x304) = c.status;
        if (c.fabric) pqx7k_hal_fc_interrupt_polling(&card_);
        else pqx7k_hal_lc_interrupt_polling(&card_);
        EXPECT_EQ(c.state, pd2());
        const std::string t = (c.fabric ? fc_isr() : lc_isr()).substr(mark);
        if (c.trace) {
            EXPECT_EQ(1u, count_of(t, c.trace)) << t;
        } else {
            // Only domain lines are ruled out, because a pass may trace other things, such as the
            // ejector timer.
            EXPECT_EQ(std::string::npos, t.find("DM2")) << t;
        }
    }
}

TEST_F(LcFcTest, HostEventRegisterFailures) {
    plugins(true);
    // The failure sets hold pairs whose second member is the register.
    fake::regs.fail_read.insert({0, 0x18});
    fake::reg(0x304) = kBit19;
    pqx7k_hal_lc_interrupt_polling(&card_);
    EXPECT_EQ(1u, count_of(lc_isr(), "[LC ISR ERROR]: Unable to read the LC local host event register: "));
    fake::regs.fail_read.clear();
    fake::regs.fail_write.insert({0, 0x18});
    fake::reg(0x18) = 2;
    pqx7k_hal_lc_interrupt_polling(&card_);
    // The event goes out even though the register could not be cleared. The domain adds none,
    // since state 0 with bit 19 set stays silent while the event threads run.
    EXPECT_EQ((Events{"H0"}), events());
    EXPECT_EQ(1u, count_of(lc_isr(), "[LC ISR ERROR]: Unable to write to the LC local host event register: "));
    // An unreadable board status ends the pass before the domain and the ejector timer.
    fake::regs.fail_write.clear();
    fake::reg(0x18) = 0;
    fake::regs.fail_read.insert({0, 0x304});
    // Emptied so that the check below sees the writes of the last pass alone.
    fake::regs.writes.clear();
    pqx7k_hal_lc_interrupt_polling(&card_);
    EXPECT_EQ(1u, count_of(lc_isr(), "[LC ISR ERROR]: Unable to read the LC board status register: "));
    EXPECT_TRUE(fake::regs.writes.empty());
}

// Armed in the first pass that sees neither hold bit, and never again.
TEST_F(LcFcTest, LcEjectorTimerArmedOnceWhenHoldBitsClear) {
    fake::reg(0x80) = 0x3C0000FF;
    // The hold bits are 0x20000 and 0x40000, and either one alone is enough to put the arming off.
    // Counted from 0, pass 2 is the first without them.
    const uint32_t statuses[] = {kBit19 | 0x20000, kBit19 | 0x40000, kBit19, kBit19, 0};
    const size_t armed_at = 2;
    for (size_t i = 0; i < std::size(statuses); i++) {
        fake::reg(0x304) = statuses[i];
        fake::regs.writes.clear();
        pqx7k_hal_lc_interrupt_polling(&card_);
        std::vector<std::pair<uint32_t, uint32_t>> want;
        // 30 is the 0x1e of the trace line. The LED write changes only the top byte, from 0x3C to
        // 0x28, so bits 26 and 28 are cleared and the low 0xFF is kept.
        if (i == armed_at) want = {{0x6C, 30}, {0x80, 0x280000FF}};
        EXPECT_EQ(want, fake::regs.writes) << "pass " << i;
    }
    const std::string t = lc_isr();
    EXPECT_EQ(1u, count_of(t, "[LC ISR]: Ejector power down timer register configured with 0x1e value\n"));
    EXPECT_EQ(1u, count_of(t, "[LC ISR]: Set the status LED to blink in amber color\n"));
}

TEST_F(LcFcTest, LcEjectorTimerFailures) {
    fake::reg(0x304) = kBit19;
    fake::regs.fail_write.insert({0, 0x6C});
    pqx7k_hal_lc_interrupt_polling(&card_);
    EXPECT_EQ(1u, count_of(lc_isr(), "[LC ISR ERROR]: Failed to set ejector power down timer register\n"));
    // Not armed: tried again; an unreadable LED register then ends the pass quietly.
    fake::regs.fail_write.clear();
    fake::regs.fail_read.insert({0, 0x80});
    fake::regs.writes.clear();
    pqx7k_hal_lc_interrupt_polling(&card_);
    // The timer write is repeated because the first one failed. The LED is read before it is
    // written, so no second write follows.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0x6C, 30}}), fake::regs.writes);
    EXPECT_EQ(0u, count_of(lc_isr(), "amber"));
    fake::regs.fail_read.clear();
    fake::regs.writes.clear();
    pqx7k_hal_lc_interrupt_polling(&card_);
    // A written timer counts as armed even though the LED step after it failed, so neither is
    // tried again.
    EXPECT_TRUE(fake::regs.writes.empty());
}

TEST_F(LcFcTest, SliceHealthOfMaskedSlicesOutOfReset) {
    plugins(true);
    // With the domain already on, this pass sends no S0/0 event and goes on to the health check.
    swd_set_pwrdm_state(&card_.pwrdm, 2, 1, nullptr);
    devs.slices = 4;
    devs.in_reset[0] = 1;
    devs.unhealthy[2] = 1;
    devs.unhealthy[1] = 1; // not in the mask
    devs.reset_rc[3] = 5;
    // 0x1D is binary 11101, and with four slices only bits 0 to 3 can count.
    cb_.slice_hmon_enable_mask = 0x1D; // 0, 2, 3 and 4 (beyond the count)
    fake::reg(0x304) = kBit19;
    pqx7k_hal_lc_interrupt_polling(&card_);
    EXPECT_EQ((Events{"S9/2:slice 2 PLL unlocked"}), events());
    // Slice 0 is held in reset, so its health is not asked for. Slice 3 stops at the unreadable
    // reset status, which is traced but sends no event. Slice 1 is unhealthy but not in the mask,
    // and slice 4 is past the count.
    EXPECT_EQ((std::vector<std::string>{"sreset 0", "sreset 2", "shealth 2", "sreset 3"}), devs.calls);
    const std::string t = lc_isr();
    EXPECT_EQ(1u, count_of(t, "[LC ISR ERROR]: Slice #2 health not ok: slice 2 PLL unlocked\n"));
    EXPECT_EQ(1u, count_of(t, "[LC ISR ERROR]: Failed to get reset status while checking slice health: reset status "
                              "of slice 3 unreadable\n"));
    // A domain that is not on is never checked; nor is a card without a mask.
    devs.calls.clear();
    cb_.slice_hmon_enable_mask = 0;
    pqx7k_hal_lc_interrupt_polling(&card_);
    EXPECT_TRUE(devs.calls.empty());
}

TEST_F(LcFcTest, FcDomainFabricHealthAndEvents) {
    plugins(true);
    card_.hw_change_bits[0] = 0x800;
    devs.fabric = 3;
    devs.unhealthy[1] = 1;
    // Result 1 is passed over without a trace line or an event, unlike the 5 in the next test.
    devs.health_rc[2] = 1; // the board has no such check
    cb_.fabric_hmon_enable_mask = 0x7;
    cb_.slice_hmon_enable_mask = 0x7;
    const std::string err = "all fabric devices are being powered off due to power domain 2 error condition (error code = 0xb)";
    struct Pass {
        int32_t from;
        uint32_t status;
        int32_t state;
        Events events;
    };
    // The first row sends F0/0 alone although device 1 is unhealthy: health is checked only in a
    // pass that finds the domain already on, as in the second row. 0x0B is an error but 0x0A is an
    // ordinary off, which is unexpected from state 1 and silent from state 0.
    const Pass passes[] = {
        {2, kBit19, 1, {"F0/0"}},
        {1, kBit19, 1, {"F4/1:device 1 LCPLL unlocked"}},
        {1, 0x0B, 4, {std::string("F2/0:") + err}},
        {4, kBit19, 1, {"F0/0"}},
        {1, 0x0A, 2, {"F3/0:unexpected powering down of all fabric devices"}},
        {0, 0x0A, 2, {}},
        {3, kBit19, 3, {}}, // no powering-down state on a fabric card
    };
    for (const Pass &p : passes) {
        SCOPED_TRACE(std::to_string(p.from) + " status " + std::to_string(p.status));
        // Each row names its own starting state, so the rows can be read one by one.
        swd_set_pwrdm_state(&card_.pwrdm, 2, p.from, nullptr);
        fake::reg(0x304) = p.status;
        devs.calls.clear();
        pqx7k_hal_fc_interrupt_polling(&card_);
        EXPECT_EQ(p.state, pd2());
        EXPECT_EQ(p.events, events());
    }
    const std::string t = fc_isr();
    EXPECT_EQ(1u, count_of(t, "[FC ISR ERROR]: Fabric device #1 health not ok: device 1 LCPLL unlocked\n"));
    EXPECT_EQ(0u, count_of(t, "Failed to check fabric device #2"));
    EXPECT_EQ(1u, count_of(t, "[FC ISR ERROR]: Detected DM2 power error condition with error code 0xb\n"));
    EXPECT_EQ(1u, count_of(t, "[FC ISR]: Detected DM2 disabled\n"));
}

TEST_F(LcFcTest, FcHealthCallsCarryHwChangeBitsAndLcpll) {
    swd_set_pwrdm_state(&card_.pwrdm, 2, 1, nullptr);
    card_.hw_change_bits[0] = 0x800;
    devs.fabric = 1;
    devs.health_rc[0] = 5;
    cb_.fabric_hmon_enable_mask = 1;
    fake::reg(0x304) = kBit19;
    plugins(true);
    pqx7k_hal_fc_interrupt_polling(&card_);
    // The reset status is asked for first. 2048 is the 0x800 set above, so the change bits arrive
    // unaltered.
    EXPECT_EQ((std::vector<std::string>{"freset 0", "fhealth 0 hw 2048 lcpll 1"}), devs.calls);
    // Any result the check does not treat as "no such check" is traced with its text; 5 is such a
    // one.
    EXPECT_EQ(1u, count_of(fc_isr(), "[FC ISR ERROR]: Failed to check fabric device #0 health: health of device 0 unreadable\n"));
}

// Every pass that sees the ejector interrupt handles it again.
TEST_F(LcFcTest, FcEjectorOpenHandledInEachPassThatSeesIt) {
    fake::reg(0x304) = kBit19;
    fake::reg(0x80) = 0x001000AB;
    // Bit 8 is the ejector interrupt. The middle value lacks it and must lead to no write at all.
    const uint32_t statuses[] = {0x101, 0x001, 0x100};
    for (uint32_t st : statuses) {
        fake::reg(0x100) = st;
        fake::regs.writes.clear();
        pqx7k_hal_fc_interrupt_polling(&card_);
        std::vector<std::pair<uint32_t, uint32_t>> want;
        // The order is fixed: clear bit 8 and keep the rest (0x101 becomes 0x001), set the timer,
        // change the LED, then send the POST code. In the LED register bit 20 goes off and bit 23
        // on, so 0x001000AB becomes 0x008000AB with its low byte kept. The third pass finds it
        // that way already and writes the same value again.
        if (st & 0x100) want = {{0x100, st & ~0x100u}, {0x6C, 40}, {0x80, 0x008000AB}, {0x214, 0x80000077}};
        EXPECT_EQ(want, fake::regs.writes) << st;
    }
    const std::string t = fc_isr();
    EXPECT_EQ(2u, count_of(t, "[FC ISR]: Sending EJECTOR_OPEN POST code to SC\n"));
    // The pass with 0x101 writes back 0x1. The one with 0x100 writes back 0, so the line with 0x1
    // appears once.
    EXPECT_EQ(1u, count_of(t, "[FC ISR]: Writting to the FC global interrupt status register with value 0x1\n"));
    EXPECT_EQ(2u, count_of(t, "[FC ISR]: Ejector LED configured to blink in yellow color\n"));
}

TEST_F(LcFcTest, FcEjectorFailuresGoOn) {
    fake::reg(0x304) = kBit19;
    fake::reg(0x100) = 0x100;
    // All four writes of the ejector sequence fail in one pass. Each leaves its own line, which
    // shows that none of them ends the sequence.
    fake::regs.fail_write = {{0, 0x100}, {0, 0x6C}, {0, 0x80}, {0, 0x214}};
    pqx7k_hal_fc_interrupt_polling(&card_);
    const std::string t = fc_isr();
    for (const char *line : {"[FC ISR ERROR]: Unable to write to the FC global interrupt status register: ",
                             "[FC ISR ERROR]: Failed to set ejector power down timer register\n",
                             "[FC ISR ERROR]: Failed to set the ejector LED to blink in yellow color: ",
                             "[FC ISR ERROR]: Unable to send EJECTOR_OPEN POST code to SC: failed to write to register 0x214 \n"})
        EXPECT_EQ(1u, count_of(t, line)) << line;
    fake::regs.fail_write.clear();
    fake::regs.fail_read = {{0, 0x100}};
    pqx7k_hal_fc_interrupt_polling(&card_);
    EXPECT_EQ(1u, count_of(fc_isr(), "[FC ISR ERROR]: Unable to read the FC global interrupt status register: "));
    // Replaces the set, so register 0x100 can be read again and the unreadable board status alone
    // has to keep the pass from writing.
    fake::regs.fail_read = {{0, 0x304}};
    fake::regs.writes.clear();
    pqx7k_hal_fc_interrupt_polling(&card_);
    EXPECT_EQ(1u, count_of(fc_isr(), "[FC ISR ERROR]: Unable to read the FC board status register: "));
    EXPECT_TRUE(fake::regs.writes.empty());
}

TEST_F(LcFcTest, FcEnableInterruptsByBoardAndFpgaVersion) {
    struct Case {
        uint32_t board;
        uint16_t minor;
        bool graceful, green;
    };
    // The timer is set on board 0x697B (27003) up to minor version 13, and the green LED is left
    // out on that board at exactly 13. Version 12 therefore gets both, 14 only the LED, and board
    // 0x6990 only the LED even at 13.
    const Case cases[] = {
        {0x697B, 13, true, false}, {0x697B, 12, true, true}, {0x697B, 14, false, true}, {0x6990, 13, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.board) + " 0." + std::to_string(c.minor));
        fake::regs.writes.clear();
        // Set again for each case, because the call before has changed both registers.
        fake::reg(0x80) = 0x00200042;
        fake::reg(0x140) = 0x1;
        card_.board_type = c.board;
        card_.iofpga[0].ver_minor = c.minor;
        char why[256] = "";
        EXPECT_EQ(0, pqx7k_hal_fc_enable_interrupts(&card_, 0, why, sizeof why)) << why;
        std::vector<std::pair<uint32_t, uint32_t>> want;
        if (c.graceful) want.push_back({0x70, 20000});
        // The POST LED value is the low byte, so 0x00200042 becomes 0x00200000. The green step
        // later clears bit 21 and sets bit 20, giving 0x00100000.
        want.push_back({0x80, 0x00200000});
        // Bit 8 is added to the enables already there, so 0x1 becomes 0x101.
        want.push_back({0x140, 0x101});
        if (c.green) want.push_back({0x80, 0x00100000});
        EXPECT_EQ(want, fake::regs.writes);
    }
    const std::string t = fc_main();
    EXPECT_EQ(2u, count_of(t, "[FC MAIN]: Configuring graceful power down timer for IOFPGA version less or equal than 0.13\n"));
    EXPECT_EQ(1u, count_of(t, "[FC MAIN]: Skipping set of ejector LED to green color due to running IOFPGA of version "
                              "0.13 having not working ejector functionality\n"));
    EXPECT_EQ(4u, count_of(t, "[FC MAIN]: Clearinig POST LED value of 0x42\n"));
}

TEST_F(LcFcTest, FcEnableInterruptsFailures) {
    struct Case {
        bool read;
        uint32_t reg;
        const char *why;
    };
    const Case cases[] = {
        {false, 0x70, "Unable to reset to the FC graceful power down timer register: "},
        {true, 0x140, "Unable to read the FC global interrupt enable register: "},
        {false, 0x140, "Unable to write to the FC global interrupt enable register: "},
    };
    // This board and version take the graceful timer step. Without it the first case would have no
    // write to fail.
    card_.board_type = 0x697B;
    card_.iofpga[0].ver_minor = 2;
    for (const Case &c : cases) {
        fake::regs.fail_read.clear();
        fake::regs.fail_write.clear();
        (c.read ? fake::regs.fail_read : fake::regs.fail_write).insert({0, c.reg});
        char why[256] = "";
        EXPECT_NE(0, pqx7k_hal_fc_enable_interrupts(&card_, 0, why, sizeof why));
        // Only the start is compared, since the register access adds its own text after the colon.
        EXPECT_EQ(0, strncmp(why, c.why, strlen(c.why))) << why;
    }
    // A failed POST-LED clear is traced and the enabling goes on.
    fake::regs.fail_read.clear();
    fake::regs.fail_write = {{0, 0x80}};
    fake::reg(0x80) = 0x11;
    card_.board_type = 0x6990;
    char why[256] = "";
    // The POST LED clear and the green LED both write register 0x80, so both fail: the first is
    // only traced, the second becomes the result of the call.
    EXPECT_NE(0, pqx7k_hal_fc_enable_interrupts(&card_, 0, why, sizeof why));
    EXPECT_STRNE("", why);
    EXPECT_EQ(1u, count_of(fc_main(), "[FC MAIN ERROR]: Failed to clear POST LED value of 0x11: "));
    // The interrupt enable lies between the two LED writes and has still been set.
    EXPECT_EQ(0x100u, fake::reg(0x140));
}

TEST_F(LcFcTest, LcEnableInterruptNamesCpuErrorsAndEnablesEjector) {
    struct Case {
        uint32_t latch;
        const char *names;
    };
    // Names follow the bits from low to high: 0x2D has bits 0, 2, 3 and 5, and 0x80000010 has bit
    // 4 (IERROR) before bit 31. Bits 6 to 31 have no name, so the last value gives 26 times
    // "Unknown", 207 characters with the commas, which must arrive uncut.
    const Case cases[] = {
        {0x2D, "ERROR2,ERROR0,MCERROR,THERMAL_TRIP"},
        {0x80000010, "IERROR,Unknown"},
        {0xFFFFFFC0, "Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,"
                     "Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,Unknown,"
                     "Unknown,Unknown"},
    };
    for (const Case &c : cases) {
        fake::reg(0x340) = c.latch;
        char why[256] = "";
        EXPECT_EQ(0, pqx7k_hal_lc_enable_interrupt(&card_, 0, why, sizeof why));
        char want[512];
        snprintf(want, sizeof want, "[LC MAIN ERROR]: CPU Error Register shows previous CPU error condition (0x%x): %s\n",
                 c.latch, c.names);
        EXPECT_EQ(1u, count_of(lc_main(), want)) << lc_main();
    }
    EXPECT_EQ(0x54Bu, fake::sse.command);
    EXPECT_EQ(3u, fake::sse.record[0]);
    fake::reg(0x340) = 0;
    fake::regs.fail_read.insert({0, 0x340});
    fake::sse.rc = 19;
    char why[256] = "";
    // An unreadable error register does not end the call, as the ejector command is still sent.
    // Its failure code 19 appears in the text as 0x13, while the call itself returns 22.
    EXPECT_EQ(22, pqx7k_hal_lc_enable_interrupt(&card_, 0, why, sizeof why));
    EXPECT_STREQ("failed to send SSE command to CARDCTL for enabling ejector interrupt (error = 0x13)", why);
    EXPECT_EQ(1u, fake::sse.record[0]);
    // Still one line for each of the three cases: the last call, which could not read the
    // register, adds none.
    EXPECT_EQ(3u, count_of(lc_main(), "CPU Error Register"));
}

TEST_F(LcFcTest, PostCodesAndShuttingDown) {
    char why[256] = "";
    EXPECT_EQ(0, pqx7k_hal_lc_card_shutting_down_hdlr(&card_, why, sizeof why));
    EXPECT_EQ(0, pqx7k_hal_fc_card_shutting_down_hdlr(&card_, why, sizeof why));
    EXPECT_EQ(0, pqx7k_hal_lc_send_post_code_to_sc(0x1234, why, sizeof why));
    // Line-card codes go to register 0x210 and fabric-card codes to 0x214, with bit 31 set and
    // only the low byte of the code, so 0x1234 is sent as 0x80000034. The fabric card shortens its
    // timer to 500 before it sends the code.
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint32_t>>{{0x210, 0x800000A1}, {0x70, 500}, {0x214, 0x800000A1}, {0x210, 0x80000034}}),
              fake::regs.writes);
    EXPECT_EQ(1u, count_of(fc_main(), "[FC MAIN]: Resetting FC graceful power down timer to 500ms before Admin VM goes down\n"));
    fake::regs.fail_write = {{0, 0x210}, {0, 0x70}};
    EXPECT_NE(0, pqx7k_hal_lc_card_shutting_down_hdlr(&card_, why, sizeof why));
    EXPECT_STREQ("failed to write to register 0x210 ", why);
    EXPECT_NE(0, pqx7k_hal_fc_card_shutting_down_hdlr(&card_, why, sizeof why));
    // 62 is the length of the fixed text up to and including the space after the colon.
    EXPECT_EQ(0, strncmp(why, "Unable to reset to the FC graceful power down timer register: ", 62)) << why;
}

TEST_F(LcFcTest, FcSjtagFlagByBoard) {
    struct Case {
        uint32_t board;
        uint64_t bits;
        uint8_t flag;
    };
    // The bit that sets the flag depends on the board: 0x800 counts on 0x699D and 0x10 on 0x69A2,
    // and neither board accepts the other's bit. Board 0x6990 gives 1 with no bit set.
    const Case cases[] = {{0x699D, 0x800, 1}, {0x699D, 0x0, 0}, {0x699D, 0x10, 0}, {0x69A2, 0x10, 1},
                          {0x69A2, 0x800, 0}, {0x6990, 0, 1}};
    for (const Case &c : cases) {
        card_.board_type = c.board;
        card_.hw_change_bits[0] = c.bits;
        EXPECT_EQ(c.flag, pqx7k_hal_fc_get_fc_sjtag_flag(&card_)) << c.board << " " << c.bits;
    }
}
