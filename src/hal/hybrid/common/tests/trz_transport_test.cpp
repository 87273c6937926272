// The trust-anchor transport of the card builds against the register-file fakes and a recording
// trust-anchor library: descriptors per wiring, the line card's bus select, resets with and
// without their wait, and the mailbox lengths.
#include <vector>

#include "fakes.h"
#include "pqx7k_card_ops.h"
#include "pqx7k_trz_ops.h"
#include "swd_seams.h"
#include "trz_platform.h"

namespace {

// One library call as the fakes saw it. The descriptor is copied, so it can be checked after the
// caller's own has gone, while its lock pointer still compares by address. For a reset, len holds
// the reset bits; a and b are filled by the platform read only, rlen by the mailbox read only.
struct Call {
    std::string what;
    trz_dev_desc_t d;
    uint32_t a = 0, b = 0, len = 0, rlen = 0;
    size_t writes_before = 0; // register writes made before the call
};
// Shared by the fakes and the tests: a test sets rc and answer before a call and looks at calls
// afterwards. The same rc is returned by every fake.
struct Lib {
    std::vector<Call> calls;
    int rc = 0;
    uint16_t answer = 0; // bytes a read gives
} lib;

// Noting how many register writes came before gives the order between the two fakes: writes_before
// of 1 means that one register write was already made when the library was entered.
void record(const char *what, const trz_dev_desc_t *d, uint32_t len = 0) {
    Call c;
    c.what = what;
    c.d = *d;
    c.len = len;
    c.writes_before = fake::regs.writes.size();
    lib.calls.push_back(c);
}

} // namespace

extern "C" {
// Checks the register and pulse here, so these hold for resets over either wiring. The error text
// is written only on failure, which lets a test see whether the caller passes it on.
int qsc7_set_reset_device(uint32_t reg, char *errbuf, uint32_t size, uint32_t bits, uint32_t pulse,
                          trz_dev_desc_t *d) {
    record("reset", d, bits);
    EXPECT_EQ(reg, 0x84u);
    EXPECT_EQ(pulse, 1u);
    if (lib.rc) snprintf(errbuf, size, "chip held");
    return lib.rc;
}
// Claims a full read on success and none on failure, without touching the buffer. The arguments
// are added through back(), which relies on record() having just pushed the entry.
int trz_server_platform_read(trz_dev_desc_t *d, uint32_t a, uint32_t b, uint8_t *, uint16_t len, uint16_t *got) {
    record("read", d, len);
    lib.calls.back().a = a;
    lib.calls.back().b = b;
    *got = lib.rc ? 0 : len;
    return lib.rc;
}
int trz_server_platform_write(trz_dev_desc_t *d, const uint8_t *, uint16_t len) {
    record("write", d, len);
    return lib.rc;
}
int trz_lib_platform_mbx_write(trz_dev_desc_t *d, uint16_t len, const uint8_t *) {
    record("mbx_write", d, len);
    return lib.rc;
}
// Reports lib.answer even when rc is set, so a caller that must give no bytes on failure has to
// clear the count itself.
int trz_lib_platform_mbx_read(trz_dev_desc_t *d, uint16_t wlen, const uint8_t *, uint16_t rlen, uint8_t *,
                              uint16_t *got) {
    record("mbx_read", d, wlen);
    lib.calls.back().rlen = rlen;
    *got = lib.answer;
    return lib.rc;
}
}

namespace {

// Each test starts with an empty call list, both error traces open and a fresh record of waits.
// Errors are read from marks taken in SetUp(), so text already in the rings does not count.
class Transport : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        // The object is global and would otherwise carry calls and return codes over from the test
        // before.
        lib = Lib{};
        for (vtrace_hdl_t *h : {&pqx7k_card_ops_traces.rp_trz_err, &pqx7k_card_ops_traces.lc_trz_err})
            pqx7k_card_ops_open_trace(h, h == &pqx7k_card_ops_traces.rp_trz_err ? "t_rp_trz_err" : "t_lc_trz_err",
                                      10000, 1, "test", nullptr);
        rp_mark_ = ring_since(pqx7k_card_ops_traces.rp_trz_err, 0).size();
        lc_mark_ = ring_since(pqx7k_card_ops_traces.lc_trz_err, 0).size();
        // Waits are recorded from here on and earlier ones dropped, so that waits() counts only
        // those of the test.
        swd_clock_record(1);
        swd_clock_clear_recorded();
    }
    std::string rp_err() const { return bare(ring_since(pqx7k_card_ops_traces.rp_trz_err, rp_mark_)); }
    std::string lc_err() const { return bare(ring_since(pqx7k_card_ops_traces.lc_trz_err, lc_mark_)); }
    // The lines without their time stamp, process and trace-point prefix.
    static std::string bare(const std::string &ring) {
        std::string out;
        for (size_t p = 0; p < ring.size();) {
            size_t e = ring.find('\n', p);
            // A last line without a newline is taken up to the end of the ring.
            if (e == std::string::npos) e = ring.size();
            std::string line = ring.substr(p, e - p);
            // The tag " #1 " is four characters long, so "x #1 [TRZPH2 ERR]: y" becomes "[TRZPH2
            // ERR]: y". A line without the tag is kept whole, and an empty one stays as a bare
            // newline.
            const size_t tag = line.find(" #1 ");
            out += (tag == std::string::npos ? line : line.substr(tag + 4)) + "\n";
            p = e + 1;
        }
        return out;
    }
    // With no buffer given, only the returned count is of use.
    size_t waits() const { return swd_clock_recorded(nullptr, 0); }
    // The clock records microseconds: 2000000 gives 2000. With nothing recorded the result is 0.
    uint64_t first_wait_ms() const {
        uint64_t w = 0;
        swd_clock_recorded(&w, 1);
        return w / 1000;
    }
    swd_card_info_t card_{};
    char why_[256] = "";
    size_t rp_mark_ = 0, lc_mark_ = 0;
};

TEST_F(Transport, I2cDescriptorsAndTheLineCardsBusSelect) {
    uint8_t buf[16];
    uint16_t got = 0;
    ASSERT_EQ(pqx7k_hal_rp_trz_platform_read(7, 9, &card_, buf, 16, &got), 0);
    ASSERT_EQ(pqx7k_hal_lc_trz_platform_read(7, 9, &card_, buf, 16, &got), 0);
    ASSERT_EQ(lib.calls.size(), 2u);
    const trz_dev_desc_t &rp = lib.calls[0].d, &lc = lib.calls[1].d;
    // The two cards use different control and data registers but the same device address.
    // Comparing them as vectors prints all four values when one is off.
    EXPECT_EQ((std::vector<uint32_t>{rp.ctrl_reg, rp.lower_data_reg, rp.upper_data_reg, rp.dev_addr}),
              (std::vector<uint32_t>{0x20C, 0x2A8, 0x2AC, 0x70}));
    EXPECT_EQ((std::vector<uint32_t>{lc.ctrl_reg, lc.lower_data_reg, lc.upper_data_reg, lc.dev_addr}),
              (std::vector<uint32_t>{0x244, 0x298, 0x29C, 0x70}));
    EXPECT_EQ(rp.wiring, TRZ_WIRING_I2C);
    EXPECT_EQ(rp.lock, &card_.trz_access_lock);
    EXPECT_EQ(lib.calls[1].a, 7u);
    EXPECT_EQ(lib.calls[1].b, 9u);
    EXPECT_TRUE(fake::regs.writes.empty()) << "a read never selects the bus";

    // Unlike the read, a line card write first puts 8 into register 0x380; the checks below pin
    // both the value and its place before the library call.
    ASSERT_EQ(pqx7k_hal_lc_trz_platform_write(why_, sizeof why_, &card_, buf, 8), 0);
    ASSERT_EQ(fake::regs.writes.size(), 1u);
    EXPECT_EQ(fake::regs.writes[0], std::make_pair(0x380u, 8u));
    EXPECT_EQ(lib.calls.back().writes_before, 1u) << "selected before the write";
    EXPECT_EQ(lib.calls.back().d.lock, &card_.trz_access_lock);
}

TEST_F(Transport, LineCardWriteGoesOnWhenTheBusSelectFails) {
    // Makes writes to the bus select register fail, while rc makes the library fail too, so both
    // errors have to show.
    fake::regs.fail_write.insert({0, 0x380});
    lib.rc = 5;
    uint8_t data[8] = {};
    // The result is the library's 5, not the failed select, and the single recorded call proves
    // that the write was still attempted.
    EXPECT_EQ(pqx7k_hal_lc_trz_platform_write(why_, sizeof why_, &card_, data, 8), 5);
    ASSERT_EQ(lib.calls.size(), 1u);
    EXPECT_EQ(lc_err(), "[TRZPH2 ERR]: TRZPH2: Failed to set ejector power down timer register\n"
                        "[TRZPH2 ERR]: TRZ Write Failed with rc:5\n");
    // The route processor has no bus select, so with the same failure set up its trace holds only
    // the library's error.
    EXPECT_EQ(pqx7k_hal_rp_trz_platform_write(why_, sizeof why_, &card_, data, 8), 5);
    EXPECT_EQ(rp_err(), "[TRZPH2 ERR]: QSC7 Platform write fail with error:5\n");
}

TEST_F(Transport, I2cResetWaitsTwoSecondsAfterSuccessOnly) {
    ASSERT_EQ(pqx7k_hal_rp_trz_reset_device(why_, sizeof why_, &card_), 0);
    ASSERT_EQ(lib.calls.size(), 1u);
    EXPECT_EQ(lib.calls[0].len, 0x10u); // reset bits
    EXPECT_EQ(lib.calls[0].d.lock, &card_.trz_access_lock) << "a reset is a chip access like any other";
    EXPECT_EQ(first_wait_ms(), 2000u);
    EXPECT_TRUE(fake::regs.writes.empty());

    // Drops the wait of the successful reset, so that the count of 0 at the end speaks for the
    // failed one alone.
    swd_clock_clear_recorded();
    lib = Lib{};
    lib.rc = 110;
    fake::regs.fail_write.insert({0, 0x380});
    // The select fails here as well, yet the reset is still sent, with bits 4 instead of the route
    // processor's 0x10.
    EXPECT_EQ(pqx7k_hal_lc_trz_reset_device(why_, sizeof why_, &card_), 110);
    EXPECT_EQ(lib.calls[0].len, 4u);
    // The code is printed in hex: 110 is 0x6e. The text in brackets is what the library put into
    // its error buffer.
    EXPECT_STREQ(why_, "Failed reseting qsc7 device:0x6e (chip held)");
    // The empty line at the end is part of the trace output, which bare() keeps.
    EXPECT_EQ(lc_err(), "[TRZPH2 ERR]: Failed to set TRZ Qsc7 I2c selected register\n"
                        "[TRZPH2 ERR]: Error in reset Qsc7 device\n\n");
    EXPECT_EQ(waits(), 0u);
}

TEST_F(Transport, MailboxLengthsAreCheckedAgainstTheMailbox) {
    // One byte more than the larger mailbox, so the data really covers each length tried below.
    std::vector<uint8_t> data(2049, 1);
    // Hybrid line card: 1792 bytes; route processor: 2048.
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_platform_write(why_, sizeof why_, &card_, data.data(), 3), 22);
    // 1793 and 2049 are one past each card's mailbox, and 1792 and 2048 further down are accepted:
    // the limit itself is allowed.
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_platform_write(why_, sizeof why_, &card_, data.data(), 1793), 22);
    EXPECT_EQ(hybrid_vorra_hal_rp_trz_platform_write(why_, sizeof why_, &card_, data.data(), 2049), 22);
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_platform_write(why_, sizeof why_, &card_, nullptr, 8), 22);
    EXPECT_TRUE(lib.calls.empty()) << "nothing sent";
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_platform_write(why_, sizeof why_, &card_, data.data(), 1792), 0);
    EXPECT_EQ(hybrid_vorra_hal_rp_trz_platform_write(why_, sizeof why_, &card_, data.data(), 2048), 0);
    ASSERT_EQ(lib.calls.size(), 2u);
    const trz_dev_desc_t &lc = lib.calls[0].d, &rp = lib.calls[1].d;
    EXPECT_EQ(lc.wiring, TRZ_WIRING_MAILBOX);
    EXPECT_EQ((std::vector<uint32_t>{lc.mbx_size, lc.mbx_offset, rp.mbx_size, rp.mbx_offset}),
              (std::vector<uint32_t>{1792, 0xC000, 2048, 0xC000}));
    // The OR is zero only if both I2C fields are zero, so a mailbox descriptor carries no I2C
    // settings.
    EXPECT_EQ(lc.ctrl_reg | lc.dev_addr, 0u);

    uint16_t got = 99;
    uint8_t r[16];
    // The four refusals are, in turn, a request too long, an answer too long, an empty request and
    // no answer buffer. The call count stays at 2, so none of them reached the library.
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_mailbox_read(why_, sizeof why_, 1793, data.data(), 16, r, &got), 22);
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_mailbox_read(why_, sizeof why_, 4, data.data(), 1793, r, &got), 22);
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_mailbox_read(why_, sizeof why_, 0, data.data(), 16, r, &got), 22);
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_mailbox_read(why_, sizeof why_, 4, data.data(), 16, nullptr, &got), 22);
    EXPECT_EQ(lib.calls.size(), 2u);
}

TEST_F(Transport, MailboxReadAnsweredShortIsOne) {
    uint8_t w[4] = {}, r[16];
    uint16_t got = 0;
    lib.answer = 12;
    // 12 of 16 bytes came back: the result 1 marks the short answer, and got still tells how many
    // there are.
    EXPECT_EQ(hybrid_vorra_hal_rp_trz_mailbox_read(why_, sizeof why_, 4, w, 16, r, &got), 1);
    EXPECT_EQ(got, 12);
    lib.answer = 16;
    EXPECT_EQ(hybrid_vorra_hal_rp_trz_mailbox_read(why_, sizeof why_, 4, w, 16, r, &got), 0);
    lib.rc = 16;
    // A library error is passed on as it is and goes before the length check. The fake still
    // reports 16 bytes, so the 0 in got comes from the function under test.
    EXPECT_EQ(hybrid_vorra_hal_rp_trz_mailbox_read(why_, sizeof why_, 4, w, 16, r, &got), 16);
    EXPECT_EQ(got, 0);
}

TEST_F(Transport, MailboxResetReturnsAtOnce) {
    ASSERT_EQ(hybrid_vorra_hal_rp_trz_reset_device(why_, sizeof why_, &card_), 0);
    EXPECT_EQ(lib.calls[0].len, 0x10u);
    EXPECT_EQ(waits(), 0u);
    lib.rc = 5;
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_reset_device(why_, sizeof why_, &card_), 5);
    EXPECT_EQ(lib.calls[1].len, 4u);
    EXPECT_STREQ(why_, "Mendoro set and reset on this LC ");
    // A missing message buffer or card gives 22 before the library is called, so the count stays
    // at the two resets above.
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_reset_device(nullptr, 0, &card_), 22);
    EXPECT_EQ(hybrid_vorra_hal_lc_trz_reset_device(why_, sizeof why_, nullptr), 22);
    EXPECT_EQ(lib.calls.size(), 2u);
}

// Every wiring's every operation hands the library the card's trust-anchor lock; the mailbox read,
// which has no card argument, the local card's.
TEST_F(Transport, EveryChipAccessCarriesTheCardsLock) {
    uint8_t w[8] = {}, r[16];
    uint16_t got = 0;
    // As long as the 16 bytes the mailbox read asks for; a shorter answer would make it return 1
    // rather than 0.
    lib.answer = 16;
    // Brings functions with different parameters under one signature. The lambdas capture nothing,
    // as only then do they convert to a plain function pointer, so card and buffers are passed in.
    // The lock is the address expected in the descriptor.
    struct Access {
        const char *what;
        int (*call)(char *why, swd_card_info_t *card, uint8_t *data, uint8_t *buf, uint16_t *got);
        pthread_mutex_t *lock;
    };
    // The lambdas see only a pointer to the message buffer, so 256 repeats the size of why_; the
    // lengths 8 and 16 likewise match w and r.
    const Access accesses[] = {
        {"RP reset", [](char *why, swd_card_info_t *card, uint8_t *, uint8_t *, uint16_t *) { return pqx7k_hal_rp_trz_reset_device(why, 256, card); }, &card_.trz_access_lock},
        {"LC reset", [](char *why, swd_card_info_t *card, uint8_t *, uint8_t *, uint16_t *) { return pqx7k_hal_lc_trz_reset_device(why, 256, card); }, &card_.trz_access_lock},
        {"LC read", [](char *, swd_card_info_t *card, uint8_t *, uint8_t *b, uint16_t *g) { return pqx7k_hal_lc_trz_platform_read(0, 0, card, b, 16, g); }, &card_.trz_access_lock},
        {"RP write", [](char *why, swd_card_info_t *card, uint8_t *d, uint8_t *, uint16_t *) { return pqx7k_hal_rp_trz_platform_write(why, 256, card, d, 8); }, &card_.trz_access_lock},
        {"hybrid RP reset", [](char *why, swd_card_info_t *card, uint8_t *, uint8_t *, uint16_t *) { return hybrid_vorra_hal_rp_trz_reset_device(why, 256, card); }, &card_.trz_access_lock},
        {"hybrid LC write", [](char *why, swd_card_info_t *card, uint8_t *d, uint8_t *, uint16_t *) { return hybrid_vorra_hal_lc_trz_platform_write(why, 256, card, d, 8); }, &card_.trz_access_lock},
        {"hybrid LC mailbox read", [](char *why, swd_card_info_t *, uint8_t *d, uint8_t *b, uint16_t *g) { return hybrid_vorra_hal_lc_trz_mailbox_read(why, 256, 8, d, 16, b, g); }, &local_card_info.trz_access_lock},
    };
    for (const Access &a : accesses) {
        // Only the calls are cleared: resetting the whole object would also lose the answer length
        // set above.
        lib.calls.clear();
        EXPECT_EQ(0, a.call(why_, &card_, w, r, &got)) << a.what;
        ASSERT_EQ(1u, lib.calls.size()) << a.what;
        EXPECT_EQ(a.lock, lib.calls[0].d.lock) << a.what;
    }
}

} // namespace
