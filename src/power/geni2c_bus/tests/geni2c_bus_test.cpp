// Generic I2C controller and PHY writes against a register file that plays the controller, with a
// PHY behind it that keeps its registers and records the writes it took.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "geni2c_bus.h"
#include "swd_seams.h"

namespace {

constexpr gen_i2c_regs_t kRegs{0x500, 0x504, 0x508, 0x50C, 0x510};
constexpr uint8_t kPhyAddr = 0x40;

struct Op {
    bool read;
    uint32_t reg, data;
};
struct Ctl {
    uint32_t status = 0, rd = 0, wr = 0, cmd = 0;
    int nacks = 0;          // the next n transfers are not acknowledged
    bool stuck = false;     // busy for ever after the next GO
    int stuck_after_gos = -1;
    bool phy_never_done = false;
    int gos = 0, accesses = 0, done_reads = 0;
    std::vector<uint32_t> words;
    std::vector<Op> ops;                 // transfers the PHY took
    std::map<uint32_t, uint32_t> phy;    // PHY registers
} c;

void go(uint32_t word) {
    ++c.gos;
    c.words.push_back(word);
    if (c.stuck || (c.stuck_after_gos >= 0 && c.gos > c.stuck_after_gos)) {
        c.status = GEN_I2C_ST_BUSY;
        return;
    }
    const uint8_t addr = (word >> 9) & 0x7F;
    if (c.nacks > 0 || addr != kPhyAddr) {
        if (c.nacks > 0) --c.nacks;
        c.status = GEN_I2C_ST_NACK;
        return;
    }
    c.status = 0;
    const bool read = word & GEN_I2C_CW_READ;
    c.ops.push_back({read, c.cmd, read ? 0 : c.wr});
    if (read) {
        if (c.cmd == 0x31090) ++c.done_reads;
        c.rd = c.phy[c.cmd];
        return;
    }
    c.phy[c.cmd] = c.wr;
    if (c.cmd == 0x3108C && (c.wr & 1) && !c.phy_never_done) c.phy[0x31090] |= 1;
}

} // namespace

extern "C" {
int iofpga_pci_read_memory_v2(uint32_t off, uint32_t *v, uint8_t inst) {
    if (inst > 3) return 22;
    ++c.accesses;
    *v = off == kRegs.status ? c.status : off == kRegs.rd_data ? c.rd : 0;
    return 0;
}
int iofpga_pci_write_memory_v2(uint32_t off, uint32_t v, uint8_t inst) {
    if (inst > 3) return 22;
    ++c.accesses;
    if (off == kRegs.command) c.cmd = v;
    else if (off == kRegs.wr_data) c.wr = v;
    else if (off == kRegs.ctrl && (v & GEN_I2C_CW_GO)) go(v);
    return 0;
}
}

class GenI2c : public ::testing::Test {
protected:
    void SetUp() override {
        c = Ctl{};
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
        swd_clock_record(1);
        swd_clock_clear_recorded();
        std::memset(&d_, 0, sizeof d_);
        d_.regs = &kRegs;
        d_.bus = 0x13; // only the low nibble reaches the word
        d_.dev_addr = kPhyAddr;
        d_.data_len = 4;
        d_.addr_len = 4;
        d_.rd_mutex = &mu_;
        d_.wr_mutex = &mu_;
    }
    std::vector<uint64_t> waits_us() {
        std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
        swd_clock_recorded(w.data(), w.size());
        return w;
    }
    size_t waits_of(uint64_t us) {
        size_t n = 0;
        for (uint64_t w : waits_us()) n += w == us;
        return n;
    }
    gen_i2c_dev_t d_;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    char err_[256] = "";
};

TEST_F(GenI2c, ControlWordCarriesTheFields) {
    d_.data_len = 2;
    d_.addr_len = 3;
    d_.command = 0x1234567;
    c.phy[0x234567] = 0xABCDEF12;
    ASSERT_EQ(gen_i2c_read(&d_, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d_.data, 0xEF12u);
    ASSERT_EQ(c.words.size(), 1u);
    EXPECT_EQ(c.words[0], 0x80000000u | (1u << 18) | (2u << 16) | (kPhyAddr << 9) | 0x100u | 0x3u);
    EXPECT_EQ(c.ops[0].reg, 0x234567u); // the command masked to addr_len bytes
}

TEST_F(GenI2c, BadLengthsAreRefusedWithoutTraffic) {
    for (auto [dl, al] : {std::pair{5, 4}, {0, 4}, {4, 0}, {4, 5}}) {
        d_.data_len = static_cast<uint8_t>(dl);
        d_.addr_len = static_cast<uint8_t>(al);
        EXPECT_EQ(gen_i2c_read(&d_, err_, sizeof err_), 22);
        EXPECT_EQ(gen_i2c_write(&d_, err_, sizeof err_), 22);
    }
    d_.data_len = 5;
    d_.addr_len = 4;
    gen_i2c_read(&d_, err_, sizeof err_);
    EXPECT_STREQ(err_, "I2C_LIB-gen_i2c_read: incorrect data/addr_len 5 4");
    EXPECT_EQ(c.accesses, 0);
    EXPECT_EQ(gen_i2c_read(nullptr, err_, sizeof err_), 22);
    EXPECT_EQ(gen_i2c_read(&d_, nullptr, 0), 22);
}

TEST_F(GenI2c, ReadNackedOnceSucceedsInTheFirstAttempt) {
    c.nacks = 1;
    d_.command = 0x11008;
    c.phy[0x11008] = 0x77;
    ASSERT_EQ(gen_i2c_read(&d_, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(d_.data, 0x77u);
    EXPECT_EQ(c.gos, 2);                // the re-issued control word
    EXPECT_EQ(waits_of(300), 0u);       // no second attempt
}

TEST_F(GenI2c, ReadTimingOutAfterTheReissueFailsWith14) {
    c.nacks = 1;
    c.stuck_after_gos = 1;
    EXPECT_EQ(gen_i2c_read(&d_, err_, sizeof err_), 14);
    EXPECT_EQ(waits_of(300), 1u); // retried once
    EXPECT_NE(std::string(err_).find("access timed out"), std::string::npos) << err_;
}

TEST_F(GenI2c, WriteNackedTwiceFailsAfterOneRetry) {
    c.nacks = 100;
    d_.command = 0x11004;
    d_.data = 0x10018;
    EXPECT_EQ(gen_i2c_write(&d_, err_, sizeof err_), -1);
    EXPECT_EQ(c.gos, 4); // two attempts, each with its re-issue
    EXPECT_EQ(waits_of(700), 1u);
    EXPECT_NE(std::string(err_).find("NACK's in 2nd try giving up"), std::string::npos) << err_;
    EXPECT_TRUE(c.ops.empty());
}

TEST_F(GenI2c, WriteMasksDataToItsLength) {
    d_.data_len = 1;
    d_.command = 0x10;
    d_.data = 0x1FF;
    ASSERT_EQ(gen_i2c_write(&d_, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(c.phy[0x10], 0xFFu);
}

TEST_F(GenI2c, PhyWriteRunsTheIndirectSequence) {
    c.phy[0x11008] = 0x1;
    c.phy[0x31080] = 0xFFFFFFFFu;
    c.phy[0x3108C] = 0xF2;
    ASSERT_EQ(bcm_i2c_phy_reg_wr(&d_, 31, 0xF700, err_, sizeof err_), 0) << err_;
    std::vector<Op> writes;
    for (const Op &o : c.ops)
        if (!o.read) writes.push_back(o);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {
        {0x11008, 0x10000001}, {0x11004, 0x10018}, {0x11184, 0x9},
        {0x31080, 0x1E000000u | 0xF700}, // bits 26..28 kept, 25 set, the rest of the top cleared
        {0x31088, 31}, {0x3108C, 0xF1}, {0x3108C, 0xF1}, {0x31090, 0x0}, {0x31090, 0x0}};
    ASSERT_EQ(writes.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(writes[i].reg, want[i].first) << i;
        EXPECT_EQ(writes[i].data, want[i].second) << i;
    }
    EXPECT_TRUE(c.ops.back().read);
    EXPECT_EQ(c.ops.back().reg, 0x31090u);
}

TEST_F(GenI2c, PhyNeverDoneFailsAfterAThousandReads) {
    c.phy_never_done = true;
    EXPECT_EQ(bcm_i2c_phy_reg_wr(&d_, 25, 0x1000, err_, sizeof err_), -1);
    // Steps 3 and 5 read it once each, step 9 once and then up to the thousandth.
    EXPECT_EQ(c.done_reads, 3 + 1000);
    EXPECT_EQ(c.ops.back().reg, 0x31090u); // nothing after the poll
}

TEST_F(GenI2c, PhyWriteStopsAtTheFirstFailingTransfer) {
    c.stuck_after_gos = 3; // read, write, write go; the read of 0x31090 times out
    EXPECT_EQ(bcm_i2c_phy_reg_wr(&d_, 25, 0x1000, err_, sizeof err_), 14);
    ASSERT_EQ(c.ops.size(), 3u);
    // The failing read's control word; its retry finds the controller still busy and sends none.
    EXPECT_EQ(c.words.size(), 4u);
    EXPECT_EQ(waits_of(300), 1u);
}

TEST_F(GenI2c, LockHelpersReportTheMutexResult) {
    EXPECT_EQ(gen_i2c_mutex_lock_read(&d_), 0);
    EXPECT_EQ(gen_i2c_mutex_unlock_read(&d_), 0);
    d_.wr_mutex = nullptr;
    EXPECT_EQ(gen_i2c_mutex_lock_write(&d_), 22);
    EXPECT_EQ(gen_i2c_write(&d_, err_, sizeof err_), 22); // never unlocked traffic
    EXPECT_EQ(c.accesses, 0);
}
