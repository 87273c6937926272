// Single, forwarded and block transfers against the simulated bus master: what goes on the bus,
// the NACK and busy faults per kind, argument checks, and two threads on one controller.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <thread>

#include "pmbus_fixture.h"

namespace {

using PmbusTransfer = Bus;

std::string text(const char *e) { return e; }

// Values travel low byte first: 0xABCDEF lands in the device as EF, CD, AB. The simulated device
// keeps 32 bytes per command, so command 0x21 is found at offset 0x21 * 32.
TEST_F(PmbusTransfer, SingleReadWriteAndReceiveByte) {
    auto d = dev(0x58, 0x8B, 2);
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x1234u);
    auto x = xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].addr, 0x58u);
    EXPECT_EQ(x[0].nwr, 1u);
    EXPECT_EQ(x[0].wr[0], 0x8B);
    EXPECT_EQ(x[0].nrd, 2u);
    EXPECT_TRUE(x[0].acked);
    EXPECT_NE(std::string(d.last_op).find("read_data 0x1234"), std::string::npos) << d.last_op;

    clear();
    d = dev(0x58, 0x21, 3);
    d.data = 0xFFABCDEF; // masked to three bytes
    ASSERT_EQ(pmbio_write(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(writes_to(kData), std::vector<uint32_t>{0xABCDEF});
    EXPECT_EQ(mem(0x58, 0x21 * 32, 3), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB}));
    d = dev(0x58, 0x21, 3);
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0xABCDEFu);

    // Receive byte: no command phase; the device answers from its last command.
    clear();
    // This ordinary read makes 0x20 the device's last command. The following receive byte sends no
    // command, so its 0x17 depends on this step; setting command to 0 shows that the field is not
    // used to choose the register.
    d = dev(0x58, 0x20, 1);
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0);
    d.send_recv_byte = 1;
    d.command = 0;
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x17u);
    x = xfers();
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[1].nwr, 0u);
}

// A send byte has no data phase: the command byte is the whole message, and the 0x77 in the
// descriptor must reach neither the data register nor the bus.
TEST_F(PmbusTransfer, SendByteWritesOnlyTheControlRegister) {
    auto d = dev(0x58, 0x03, 1); // CLEAR_FAULTS
    d.send_recv_byte = 1;
    d.data = 0x77;
    ASSERT_EQ(pmbio_write(&d, err_, sizeof err_), 0) << err_;
    for (const auto &w : writes()) EXPECT_EQ(w.off, kCtrl) << std::hex << w.off;
    const auto cw = writes_to(kCtrl);
    ASSERT_EQ(cw.size(), 1u);
    // The word is 0xC0B00300: the two top bits, 0x58 shifted to 0xB00000 and command 3 shifted to
    // 0x300. The length field stays 0.
    EXPECT_EQ(cw[0], 0x80000000u | 0x40000000u | (0x58u << 17) | (0x03u << 8));
    auto x = xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].nwr, 1u);
    EXPECT_EQ(x[0].wr[0], 0x03);
}

TEST_F(PmbusTransfer, ArgumentsAreRefusedBeforeAnyTraffic) {
    // Each case carries its call as a function, so one loop can run reads, writes, forwarded and
    // block transfers with the same checks.
    struct Case {
        const char *name;
        std::function<int(pmbio_dev_t &, char *, uint32_t)> op;
        uint32_t dlen, command;
        uint8_t mux;
        const char *text; // expected in the reason ("" for none)
    };
    std::vector<uint8_t> buf(76);
    auto win = window();
    // The limits differ by kind. A plain read refuses command 0x100, while the forwarded case uses
    // a 16-bit command and fails on its length alone. A block of 40 passes the 73-byte limit but
    // not the length field. Two window registers hold 8 bytes, one too few for 8 data bytes plus
    // the count. Mux value 0x20 has path 2 in its high nibble.
    const Case cases[] = {
        {"read dlen 5", [](auto &d, auto e, auto l) { return pmbio_read(&d, e, l); }, 5, 0x8B, 0, "PMB_LIB:dlen cannot exceed 4 bytes got wrong :5 bytes"},
        {"write dlen 5", [](auto &d, auto e, auto l) { return pmbio_write(&d, e, l); }, 5, 0x8B, 0, "PMB_LIB-pmbio_write: dlen cannot exceed 4 bytes got wrong :5 bytes"},
        {"read dlen 0", [](auto &d, auto e, auto l) { return pmbio_read(&d, e, l); }, 0, 0x8B, 0, ""},
        {"read dlen 32", [](auto &d, auto e, auto l) { return pmbio_read(&d, e, l); }, 32, 0x8B, 0, ""},
        {"read command 256", [](auto &d, auto e, auto l) { return pmbio_read(&d, e, l); }, 1, 0x100, 0, ""},
        {"read path 2", [](auto &d, auto e, auto l) { return pmbio_read(&d, e, l); }, 1, 0x8B, 0x20, "PMB_LIB: invalid i2c_mux_info 32 err()"},
        {"forwarded dlen 5", [](auto &d, auto e, auto l) { return pmbio_master_slave_read(&d, e, l); }, 5, 0x1234, 0, "dlen cannot exceed 4"},
        {"block dlen 74", [&](auto &d, auto e, auto l) { return pmbio_read_multi_byte(&d, buf.data(), win.data(), 19, e, l, 0); }, 74, 0x99, 0,
         "PMB_LIB_MULTI-pmbio_read_multi_byte:data len cannot exceed 73 bytes"},
        {"block dlen 40", [&](auto &d, auto e, auto l) { return pmbio_read_multi_byte(&d, buf.data(), win.data(), 19, e, l, 0); }, 40, 0x99, 0,
         "does not fit the controller's length field"},
        {"block window too small", [&](auto &d, auto e, auto l) { return pmbio_read_multi_byte(&d, buf.data(), win.data(), 2, e, l, 0); }, 8, 0x99, 0,
         "window of 2 registers cannot hold 9 bytes"},
        {"block write dlen 74", [&](auto &d, auto e, auto l) { return pmbio_write_multi_byte(&d, win.data(), win.data(), 19, e, l); }, 74, 0x99, 0,
         "PMB_LIB_MULTI-pmbio_write_multi_byte:data len cannot exceed 73 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The logs are emptied for every case, so the two checks for silence below speak about
        // this call alone.
        clear();
        auto d = dev(0x58, c.command, c.dlen);
        d.i2c_mux_info = c.mux;
        EXPECT_EQ(c.op(d, err_, sizeof err_), 22);
        // An empty expected text is found in any string, so those cases are judged by the return
        // code only.
        EXPECT_NE(text(err_).find(c.text), std::string::npos) << err_;
        EXPECT_TRUE(writes().empty());
        EXPECT_TRUE(xfers().empty());
    }
    // These calls fail for the pointers they lack, not for their values: first the descriptor,
    // then the error buffer, then the read mutex.
    auto d = dev(0x58, 0x8B, 1);
    EXPECT_EQ(pmbio_read(nullptr, err_, sizeof err_), 22);
    EXPECT_EQ(pmbio_read(&d, nullptr, 0), 22);
    d.rd_mutex = nullptr; // a descriptor without its mutex is refused, not run unlocked
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), 22);
    EXPECT_NE(text(err_).find("lock failed for device:58"), std::string::npos) << err_;
}

// The NACK faults on every kind of transfer: recovered inside the attempt, failing the attempt,
// or stuck.
TEST_F(PmbusTransfer, NackFaultsPerTransferKind) {
    std::vector<uint8_t> buf(76);
    auto win = window();
    std::vector<uint32_t> vals(19, 0);
    // The window is filled low byte first, so the count sits in the lowest byte and the data bytes
    // follow it: 02, AA, BB.
    vals[0] = 0x02 | 0xAA << 8 | 0xBB << 16; // count 2, then the data
    struct Kind {
        const char *name;
        std::function<int(Bus &, pmbio_dev_t &, char *, uint32_t)> op;
        uint32_t dlen, command, retry_us;
        bool block;
    };
    const Kind kinds[] = {
        {"read", [](Bus &, auto &d, auto e, auto l) { return pmbio_read(&d, e, l); }, 2, 0x8B, 300, false},
        {"write", [](Bus &, auto &d, auto e, auto l) { d.data = 0x55; return pmbio_write(&d, e, l); }, 1, 0x21, 700, false},
        {"block read", [&](Bus &, auto &d, auto e, auto l) { return pmbio_read_multi_byte(&d, buf.data(), win.data(), 19, e, l, 1); }, 4, 0x99, 700, true},
        {"block write", [&](Bus &, auto &d, auto e, auto l) { return pmbio_write_multi_byte(&d, vals.data(), win.data(), 19, e, l); }, 2, 0x30, 700, true},
    };
    // Single and block transfers have separate expectations because a single transfer makes a
    // second attempt after -1, while a block transfer returns it at once.
    struct Fault {
        const char *fault;
        int single_rc, block_rc;
        size_t gos_single, gos_block; // control words with GO written
        const char *text;
    };
    // An attempt answers its first NACK with another GO and fails with -1 on the second. One NACK
    // therefore costs 2 GOs. Two NACKs fail the first attempt, and a single transfer succeeds with
    // its third GO, while a block transfer stops after 2. With a NACK every time, a single
    // transfer spends 2 attempts of 2 GOs, giving 4.
    const Fault faults[] = {
        {"nack:1", 0, 0, 2, 2, ""},
        {"nack:2", 0, -1, 3, 2, "giving up"},
        {"nack:always", -1, -1, 4, 2, "giving up"},
        {"nack:always,nack_sticky", 16, 16, 2, 2, ""},
    };
    for (const auto &k : kinds)
        for (const auto &f : faults) {
            SCOPED_TRACE(std::string(k.name) + " " + f.fault);
            clear();
            ASSERT_EQ(fault(-1, "none"), 0);
            ASSERT_EQ(fault(-1, f.fault), 0);
            auto d = dev(0x58, k.command, k.dlen);
            const int rc = k.op(*this, d, err_, sizeof err_);
            EXPECT_EQ(rc, k.block ? f.block_rc : f.single_rc) << err_;
            size_t gos = 0;
            // Bit 31 is the GO bit. Other writes to the control register, such as one that clears
            // a status, do not start a transfer and are not counted.
            for (uint32_t w : writes_to(kCtrl)) gos += (w & 0x80000000u) != 0;
            const bool sticky = std::string(f.fault).find("sticky") != std::string::npos;
            // Sticky: each attempt sees the NACK once and gives up; a block transfer retries on 16.
            EXPECT_EQ(gos, sticky ? 2u : k.block ? f.gos_block : f.gos_single);
            EXPECT_NE(text(err_).find(f.text), std::string::npos) << err_;
            // The sticky row has no text of its own in the table, because the message is checked
            // here for every result of 16.
            if (rc == 16) {
                EXPECT_NE(text(err_).find("giving up"), std::string::npos) << err_;
            }
            // However an attempt ends, no GO may be written while the controller is still busy.
            EXPECT_EQ(violations(), 0u);
            ASSERT_EQ(fault(-1, "none"), 0);
            // The NACK status stays until written back: clear it for the next case.
            ASSERT_EQ(iofpga_pci_write_memory_v2(kCtrl, 0, 0), 0);
        }
}

// The log shows the order: two refused transfers in the first attempt, the 300 us pause, then one
// accepted transfer in the second. Success does not empty the error buffer, so callers must not
// take leftover text for a failure.
TEST_F(PmbusTransfer, TwoNacksFailTheFirstAttemptAndTheReadRetriesAfter300us) {
    ASSERT_EQ(fault(0x58, "nack:2"), 0);
    auto d = dev(0x58, 0x8B, 2);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), 0);
    EXPECT_EQ(d.data, 0x1234u);
    // The first attempt's text stays; the caller judges by the code.
    EXPECT_NE(text(err_).find("PMB_LIB-pmbio_read: NACK's in 2nd try giving up err("), std::string::npos) << err_;
    std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
    swd_clock_recorded(w.data(), w.size());
    EXPECT_NE(std::find(w.begin(), w.end(), 300u), w.end());
    auto x = xfers();
    ASSERT_EQ(x.size(), 3u);
    EXPECT_FALSE(x[0].acked);
    EXPECT_FALSE(x[1].acked);
    EXPECT_TRUE(x[2].acked);
}

// Both attempts fail, but for different reasons. The first writes GO and times out waiting for the
// busy bit; the second finds the bit still set and stops before writing anything that would start
// a transfer.
TEST_F(PmbusTransfer, BusyForeverTimesOutOnEveryAttempt) {
    ASSERT_EQ(fault(-1, "busy_forever"), 0);
    auto d = dev(0x58, 0x8B, 2);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), 14);
    EXPECT_NE(text(err_).find("pmbio access timed out reg addr 0x218 mask 0x80000000"), std::string::npos) << err_;
    // Second attempt: the transfer still runs, so the initial poll gives up and no GO is written.
    size_t gos = 0;
    for (uint32_t w : writes_to(kCtrl)) gos += (w & 0x80000000u) != 0;
    EXPECT_EQ(gos, 1u);
    EXPECT_NE(text(err_).find("Initial busy check failed"), std::string::npos) << err_;
    EXPECT_EQ(violations(), 0u);
}

// The mismatch is noticed only after the transfer has run, so each attempt leaves an entry in the
// log. With one bad read-back the second attempt succeeds; with a permanent one the call gives up
// after two and returns 14.
TEST_F(PmbusTransfer, ReadBackMismatchIsRetried) {
    ASSERT_EQ(fault(-1, "readback:1"), 0);
    auto d = dev(0x58, 0x8B, 2);
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), 0);
    EXPECT_EQ(d.data, 0x1234u);
    EXPECT_NE(text(err_).find("PMB_LIB(pmbio_read)Data mismatch expected 0x"), std::string::npos) << err_;
    EXPECT_EQ(xfers().size(), 2u);

    clear();
    ASSERT_EQ(fault(-1, "readback:always"), 0);
    d.data = 1;
    EXPECT_EQ(pmbio_write(&d, err_, sizeof err_), 14);
    EXPECT_EQ(xfers().size(), 2u);
}

TEST_F(PmbusTransfer, BlockReadAndWriteThroughTheWindow) {
    std::vector<uint8_t> out(76, 0xEE);
    // The 19 registers of 4 bytes give 76 bytes, the size of the output buffer. The longest block
    // of 73 bytes and its count byte fit in that.
    auto win = window();
    auto d = dev(0x58, 0x99, 4);
    ASSERT_EQ(pmbio_read_multi_byte(&d, out.data(), win.data(), 19, err_, sizeof err_, PMB_MULTI_CHECK_COUNT), 0) << err_;
    // The literal is split because a hex escape takes every hex digit that follows, and the A and
    // C of ACME would become part of it. The buffer starts with the count byte, so dlen 4 yields 5
    // bytes.
    EXPECT_EQ(std::string(out.begin(), out.begin() + 5), std::string("\x04" "ACME"));
    auto x = xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].nrd, 5u);

    // A wrong count byte: 16, and one retry that succeeds.
    clear();
    ASSERT_EQ(fault(-1, "count:1"), 0);
    ASSERT_EQ(pmbio_read_multi_byte(&d, out.data(), win.data(), 19, err_, sizeof err_, PMB_MULTI_CHECK_COUNT), 0) << err_;
    EXPECT_NE(text(err_).find("Bytes sent :5 dont match expected bytes recv:4"), std::string::npos) << err_;
    EXPECT_EQ(xfers().size(), 2u);
    ASSERT_EQ(fault(-1, "count:always"), 0);
    // The retry gets a wrong count too, so the mismatch code 16 reaches the caller.
    EXPECT_EQ(pmbio_read_multi_byte(&d, out.data(), win.data(), 19, err_, sizeof err_, PMB_MULTI_CHECK_COUNT), 16);
    ASSERT_EQ(fault(-1, "none"), 0);

    // Block write: count and data from the window; then a two-byte-command read of it back.
    clear();
    std::vector<uint32_t> vals(19, 0);
    vals[0] = 0x03 | 0x11 << 8 | 0x22 << 16 | 0x33u << 24;
    d = dev(0x58, 0x40, 3);
    ASSERT_EQ(pmbio_write_multi_byte(&d, vals.data(), win.data(), 19, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(mem(0x58, 0x40 * 32, 4), (std::vector<uint8_t>{0x03, 0x11, 0x22, 0x33}));
    x = xfers();
    ASSERT_EQ(x.size(), 1u);
    // Five bytes go out: the command, the count 3 and the three data bytes.
    EXPECT_EQ(x[0].nwr, 5u);

    clear();
    d = dev(0x58, 0x4099, 3); // high byte 0x40 as the command, low byte in the window
    ASSERT_EQ(pmbio_read_multi_byte(&d, out.data(), win.data(), 19, err_, sizeof err_, 0), 0) << err_;
    x = xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].nwr, 2u);
    EXPECT_EQ(x[0].wr[0], 0x40);
    EXPECT_EQ(x[0].wr[1], 0x99);
    EXPECT_EQ(x[0].nrd, 5u); // length field dlen + 1, plus the count byte
    // The low command byte has to be in the window before the transfer starts, which is why it is
    // the first value written there.
    EXPECT_EQ(writes_to(kWin).front(), 0x99u);
}

TEST_F(PmbusTransfer, SecondControlRegisterPathAndForwardedRead) {
    auto d = dev(0x58, 0x8B, 2, kP1Ctrl, 0);
    // The high nibble selects path 1 and the low nibble bus 3. On this path the command has a
    // register of its own and read data comes back through a third one, so the ordinary data
    // register is left at 0.
    d.i2c_mux_info = 0x13;
    d.dev_2nd_ctrl_reg = kP1Cmd;
    d.dev_rd_data_reg = kP1Rd;
    ASSERT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0xBEEFu);
    EXPECT_EQ(writes_to(kP1Cmd), std::vector<uint32_t>{0x8B});
    // The address sits at bit 9 here instead of bit 17, so 0x58 becomes 0xB000, and the low bits
    // carry bus number 3. The whole word is 0x8004B103.
    EXPECT_EQ(writes_to(kP1Ctrl), std::vector<uint32_t>{0x80000000u | (1u << 18) | (0x58u << 9) | 0x100u | 3u});
    auto x = xfers();
    ASSERT_EQ(x.size(), 1u);
    EXPECT_EQ(x[0].bus, 3u);

    // Forwarded read: the request names command 0x208B; the answer comes as command 0x14.
    clear();
    d = dev(0x58, 0x208B, 4);
    ASSERT_EQ(pmbio_master_slave_read(&d, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d.data, 0x1234u);
    // The register holds 0x208B81, sent low byte first as 81, 8B, 20. With the command byte in
    // front that makes the 4 bytes written by the first transfer; the second one fetches the
    // answer.
    EXPECT_EQ(writes_to(kData).front(), (0x208Bu << 8) | 0x81u);
    x = xfers();
    ASSERT_EQ(x.size(), 2u);
    EXPECT_EQ(x[0].nwr, 4u);
    EXPECT_EQ(x[1].wr[0], 0x14);
}

// Two threads with their own descriptor mutexes on one controller never overlap a transfer:
// the controller lock serialises them (the model counts a GO written while BUSY).
TEST_F(PmbusTransfer, TwoThreadsOnOneControllerNeverInterleave) {
    pthread_mutex_t a_rd = PTHREAD_MUTEX_INITIALIZER, a_wr = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t b_rd = PTHREAD_MUTEX_INITIALIZER, b_wr = PTHREAD_MUTEX_INITIALIZER;
    // Both workers add to this count, so it is atomic, and it is judged only after both have been
    // joined.
    std::atomic<int> failures{0};
    auto worker = [&](pthread_mutex_t *rd, pthread_mutex_t *wr, uint32_t cmd) {
        // Each thread needs its own error buffer, as the fixture's err_ would be written by both
        // at once.
        char e[256];
        for (int i = 0; i < 150; ++i) {
            pmbio_dev_t d = dev(0x58, cmd, 2, kCtrl2, kData2);
            d.rd_mutex = rd;
            d.wr_mutex = wr;
            d.data = static_cast<uint32_t>(i);
            if (pmbio_write(&d, e, sizeof e) != 0) ++failures;
            // Clearing the value first keeps a read that stores nothing from passing on the number
            // just written.
            d.data = 0;
            if (pmbio_read(&d, e, sizeof e) != 0 || d.data != static_cast<uint32_t>(i)) ++failures;
        }
    };
    // The commands differ so that the threads never overwrite each other's value; a wrong number
    // read back would point to mixed transfers.
    std::thread t1(worker, &a_rd, &a_wr, 0x60), t2(worker, &b_rd, &b_wr, 0x61);
    t1.join();
    t2.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(violations(kCtrl2), 0u);
    uint32_t v = 0, t = 0;
    ASSERT_EQ(swd_sim_bus_violations(view(27).c_str(), 0, kCtrl2, &v, &t), 0);
    // Two threads with 150 rounds of one write and one read make 600 transfers, so none was lost
    // or repeated.
    EXPECT_EQ(t, 600u);
}

// The lock is found by instance and control register together: the same pair gives the same mutex,
// and another instance gives a different one. Read and write roles of a descriptor then share it.
TEST_F(PmbusTransfer, ControllerLockIsOnePerControllerAndRecursive) {
    pthread_mutex_t *a = pmb_controller_mutex(0, kCtrl), *b = pmb_controller_mutex(0, kCtrl), *c = pmb_controller_mutex(1, kCtrl);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    auto d = dev(0x58, 0x8B, 2);
    ASSERT_EQ(pmbio_dev_use_controller_lock(&d), 0);
    EXPECT_EQ(d.rd_mutex, a);
    EXPECT_EQ(d.wr_mutex, a);
    // Held by the caller over a sequence, the transfers still take it.
    ASSERT_EQ(pmb_controller_lock(0, kCtrl), 0);
    // The read takes the mutex this thread already holds, which works only because it is
    // recursive; each lock still needs its own unlock.
    EXPECT_EQ(pmbio_read(&d, err_, sizeof err_), 0) << err_;
    ASSERT_EQ(pmb_controller_unlock(0, kCtrl), 0);
    EXPECT_EQ(pmb_mutex_lock_read(&d), 0);
    EXPECT_EQ(pmb_mutex_unlock_read(&d), 0);
    EXPECT_EQ(pmb_mutex_lock_write(nullptr), 22);
}

} // namespace
