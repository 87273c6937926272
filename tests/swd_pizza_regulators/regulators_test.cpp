// IR35xx regulators on the fixed-family card's bus masters: read-out, the configuration reader,
// upgrades with their failing rows, read-back mismatches and OTP states, and the ASIC MAC fix.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <fstream>

#include "iofpga_fixture.h"
#include "swd_pizza_regulators.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Board codes handed to the library, which picks the regulator rows by them: the read-out for A
// lists address 0x3e, the one for B must not.
constexpr uint32_t kBoardA = 0x10171FD3, kBoardB = 0x40171FD3;

// One simulated bus master: the I/O FPGA instance with the offsets of its control and data
// registers. Instance and control offset together identify the bus in the scenario lines and in
// the fault and memory calls.
struct Ctl {
    uint32_t inst, ctrl, data;
};
// The regulators' controllers: instance 1 and 2 at 0x230/0x260 and 0x234/0x264, instance 2 also
// 0x280/0x288 and 0x284/0x28C; the ASIC regulators at 0x248/0x2A8 of instance 1.
constexpr Ctl kCtls[] = {{1, 0x230, 0x260}, {1, 0x234, 0x264}, {2, 0x230, 0x260}, {2, 0x234, 0x264},
                         {2, 0x280, 0x288}, {2, 0x284, 0x28C}, {1, 0x248, 0x2A8}, {1, 0x228, 0x288}};

// Builds a simulated card 27 whose devices come from the library's own regulator tables, so a
// row's index shows up in the version it reports. A test first fills extra_, asic_extra_ or
// tps_extra_ if it needs odd devices, then calls start(), because the scenario text takes those
// settings in as it is built.
class Regulators : public SimChassis {
protected:
    // Every IR row's regulator answers, with identity 0x35 in register 0x00 and version 0x50 + row.
    std::string scenario_text() override {
        std::string s = "name fixed\nplatform halvorn\n"
                        "card 27 RP board=0x60020100 fpga_id=0x1 rev=0x10002 devid=0x100 bar=0x10000000\n"
                        "uio 27 0xb0000000 0x1000 IOFPGA-CPU\n"
                        "uio 27 0xb1000000 0x1000 IOFPGA-BASE\n"
                        "uio 27 0xb3000000 0x1000 IOFPGA-MEZZ\n"
                        "uio 27 0xb2000000 0xF5000 IOFPGA-CPU BAR 2\n";
        // busy_reads=0 gives every controller the same setting; each needs its line here because
        // the i2c lines below refer to it by instance and control offset.
        for (const auto &c : kCtls) s += fmt("pmbus 27 %u 0x%x data=0x%x busy_reads=0\n", c.inst, c.ctrl, c.data);
        for (int i = 0; i < 20; ++i) {
            const auto &r = ir_regulator_table[i];
            // A device shared by several rows is declared once, by the lowest row, so it carries
            // that row's version and that row's extra_ entry. An entry keyed by a later duplicate
            // row would have no effect.
            if (row_seen(i)) continue;
            const std::string x = extra(i);
            s += fmt("i2c 27 %u 0x%x ir35xx 0x%x %s0x3E=0x%x %s\n", r.iofpga_inst, r.dev_ctrl_reg, r.dev_add,
                     x.find("0x00=") == std::string::npos ? "0x00=0x35 " : "", 0x50 + i, x.c_str());
        }
        // Address 0x10 is the device that kind 0 of the ASIC fix programs and 0x11 the one for
        // kind 1; only the first takes test-specific settings.
        s += "i2c 27 1 0x248 ir35xx 0x10 " + asic_extra_ + "\ni2c 27 1 0x248 ir35xx 0x11\n";
        for (int i = 0; i < 15; ++i) {
            const auto &r = tps_version_table[i];
            s += fmt("i2c 27 %u 0x%x pmbus 0x%x 0xD0=0x%x\n", r.iofpga_inst, r.dev_ctrl_reg, r.dev_add, 0x80 + i);
        }
        s += "i2c 27 1 0x228 tps40422 0x26 0x38=0x111 0x46=0x222 0x4A=0x333 0xD0=0x4401 " + tps_extra_ + "\n";
        // The c1_ prefix gives channel 1 its own value, so on this device a read-out that never
        // changes channel cannot show 0x999.
        s += "i2c 27 1 0x248 tps40422 0x27 0x38=0x111 0x46=0x222 0x4A=0x333 0xD0=0x4402 c1_0x38=0x999\n";
        return s;
    }
    // Rows 13..15 differ only by controller; rows that share instance, controller and address share a device.
    bool row_seen(int i) const {
        // Looks only at rows before i, so the first row of a group sharing a device returns false
        // and the later ones true.
        const auto &r = ir_regulator_table[i];
        for (int j = 0; j < i; ++j) {
            const auto &o = ir_regulator_table[j];
            if (o.iofpga_inst == r.iofpga_inst && o.dev_ctrl_reg == r.dev_ctrl_reg && o.dev_add == r.dev_add) return true;
        }
        return false;
    }
    virtual std::string extra(int row) const {
        auto it = extra_.find(row);
        return it == extra_.end() ? "" : it->second;
    }
    // Formats into 512 bytes; vsnprintf cuts longer text off, so a scenario line with long extras
    // has to stay below that.
    static std::string fmt(const char *f, ...) {
        char b[512];
        va_list ap;
        va_start(ap, f);
        vsnprintf(b, sizeof b, f, ap);
        va_end(ap);
        return b;
    }
    // Does the work of SetUp on request, after the test has chosen its device settings. The
    // fatal-failure check is needed because an ASSERT inside SimChassis::SetUp returns only from
    // that function. Clearing the log last keeps the traffic of init out of the transfers a test
    // counts.
    void start() {
        SimChassis::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(init(27), 0) << trace();
        swd_sim_bus_clear_log();
    }
    // Left empty so that the framework does not build the scenario before the test body has filled
    // in the extras; start() calls the base version instead.
    void SetUp() override {}

    // Reads the simulated device's memory directly instead of through the library under test, so
    // the result is an independent check. The last argument 0 selects reading; AsicFixKindOne
    // passes 1 to write. Paged registers are addressed as page * 256 + register, so 0x420 is
    // register 0x20 of page 4.
    std::vector<uint8_t> regs(const ir_regulator_t &r, uint32_t off, size_t n) {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), r.iofpga_inst, r.dev_ctrl_reg, r.dev_add, off, b.data(), n, 0), 0);
        return b;
    }
    uint8_t reg8(const ir_regulator_t &r, uint32_t off) { return regs(r, off, 1)[0]; }
    // The OTP copy follows the sixteen 256-byte register pages, so it starts at 4096; register
    // 0x20 is found at 0x1020.
    uint8_t otp8(const ir_regulator_t &r, uint32_t off) { return regs(r, 16 * 256 + off, 1)[0]; }
    std::string write_cfg(const std::string &text) {
        const std::string p = dir_ + "/ir.cfg";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the path is returned. Every call overwrites the same ir.cfg, so an
        // earlier path then leads to the new text.
        std::ofstream(p) << text;
        return p;
    }
    std::vector<swd_sim_bus_xfer_t> xfers() {
        // The first call, with no buffer, only asks for the number of logged transfers; the second
        // fills the vector, and the resize keeps the count it reports.
        std::vector<swd_sim_bus_xfer_t> x(swd_sim_bus_log(nullptr, 0));
        x.resize(swd_sim_bus_log(x.data(), x.size()));
        return x;
    }

    std::map<int, std::string> extra_;
    std::string asic_extra_, tps_extra_;
    char err_[256] = "";
};

// Each record is type, register, value and mask in hex. Type 3 sets a byte, type 4 a 16-bit word
// and type 2 is ignored; the type 5 record names the identity 0x35 expected in register 0x00. The
// blank last line is not a record, which leaves five.
const char kCfg[] = "5 00 35 ff\n"
                    "0 00 35 ff\n"
                    "3 20 12 ff\n"
                    "4 30 1234 ffff\n"
                    "2 40 99 ff\n"
                    "\n";

TEST_F(Regulators, VersionsOfTheRowsTheBoardUses) {
    start();
    CaptureStdout();
    ASSERT_EQ(read_ir_fw(err_, sizeof err_, kBoardB), 0) << err_;
    const std::string out = GetCapturedStdout();
    // Board B: the IR 3570 rows at 0x32 (4, 13, 14, 15) and every IR 3564 row.
    for (int i : {4, 5, 8, 13, 14, 15, 19})
        EXPECT_NE(out.find(fmt("FW VER:0x%x \n", 0x50 + i)), std::string::npos) << i << out;
    // Also guards the row choice from the other side: a read-out that simply listed the whole
    // table would pass the loop above but fail here.
    EXPECT_EQ(out.find("Addr :0x3e"), std::string::npos) << out;
    CaptureStdout();
    ASSERT_EQ(read_ir_fw(err_, sizeof err_, kBoardA), 0) << err_;
    EXPECT_NE(GetCapturedStdout().find("Addr :0x3e iofpga_inst: 1 FW VER:0x53"), std::string::npos);
    EXPECT_EQ(read_ir_fw(err_, sizeof err_, 0x12345678), 1);
    EXPECT_STREQ(err_, "IR sensor read not valid for this platform \n");
    EXPECT_EQ(read_ir_fw(nullptr, 0, kBoardB), 22);
    // The fault makes one IR 3564 device refuse its address, to show that a bus error reaches both
    // the return code and the message.
    ASSERT_EQ(swd_sim_bus_fault(view(27).c_str(), 2, 0x234, 0x36, "nack:always"), 0);
    EXPECT_NE(read_ir_fw(err_, sizeof err_, kBoardB), 0);
    EXPECT_NE(std::string(err_).find("PSU_IR_FW_LIB-Failed read IR 3564 addr:0x36 read rc="), std::string::npos) << err_;
}

TEST(IrConfig, Reader) {
    ir_cfg_line_t r[IR_CFG_MAX_RECORDS];
    // id starts at 9, a value no case here expects, so the checks for 0 prove that the reader sets
    // it.
    uint32_t n = 0, id = 9;
    char err[128] = "";
    CaptureStdout();
    // The length leaves out the terminating NUL, since the reader refuses text that contains one.
    ASSERT_EQ(ir_parse_config(kCfg, sizeof kCfg - 1, r, &n, &id, err, sizeof err), 0) << err;
    EXPECT_EQ(GetCapturedStdout(), "."); // the type-2 record is kept, ignored
    EXPECT_EQ(n, 5u);
    EXPECT_EQ(id, 0u);
    EXPECT_EQ(r[3].type, 4u);
    EXPECT_EQ(r[3].value, 0x1234u);
    // Covers 0x prefixes, a CR before the newline and a last line without a newline. The type 5
    // records are at indexes 2 and 3.
    const std::string no_id = "3 20 12 ff\n0x0 0x3E 0x54 0xFF\r\n5 01 0a 0f\n5 02 0b 0f";
    ASSERT_EQ(ir_parse_config(no_id.data(), no_id.size(), r, &n, &id, err, sizeof err), 0) << err;
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(id, 2u); // the first type-5 record
    ASSERT_EQ(ir_parse_config("3 20 12 ff\n", 11, r, &n, &id, err, sizeof err), 0);
    EXPECT_EQ(id, 0u); // none: record 0

    struct Bad {
        std::string text, why;
    } bad[] = {
        {"3 20 12 ff\n3 20 12\n", "line 2 is not four"},
        {"3 20 12 ff 7\n", "line 1 is not four"},
        {"3 2g 12 ff\n", "line 1 is not four"},
        {"3 120 12 ff\n", "line 1: register or value out of range"},
        {"3 20 100 ff\n", "line 1: register or value out of range"},
        {"4 20 10000 ffff\n", "line 1: register or value out of range"},
        {"3 20 123456789 ff\n", "line 1 is not four"},
        {std::string(300, '1') + "\n", "line 1 longer than"},
        {std::string("3 20 12 ff\0", 11), "line 1 holds a NUL"},
    };
    // Clearing err before each case keeps a message left by the previous one from satisfying the
    // search. The range cases are 0x120 as a register, 0x100 as a byte and 0x10000 as a word, each
    // just beyond or above what its field can hold.
    for (const auto &b : bad) {
        err[0] = '\0';
        EXPECT_EQ(ir_parse_config(b.text.data(), b.text.size(), r, &n, &id, err, sizeof err), 1) << b.text;
        EXPECT_NE(std::string(err).find(b.why), std::string::npos) << err;
    }
    std::string many;
    for (int i = 0; i < 201; ++i) many += "0 3E 54 ff\n";
    // Each record is 11 bytes long, so taking 11 off the length drops the last one and leaves
    // exactly the 200 that are allowed.
    EXPECT_EQ(ir_parse_config(many.data(), many.size() - 11, r, &n, &id, err, sizeof err), 0);
    EXPECT_EQ(n, 200u);
    EXPECT_EQ(ir_parse_config(many.data(), many.size(), r, &n, &id, err, sizeof err), 1);
    EXPECT_NE(std::string(err).find("line 201: more than 200 records"), std::string::npos) << err;
}

TEST_F(Regulators, UpgradeWritesVerifiesAndSavesToOtp) {
    start();
    const auto &r = ir_regulator_table[4];
    const auto path = write_cfg(kCfg);
    CaptureStdout();
    ASSERT_EQ(upgrade_ir_device(path.c_str(), err_, sizeof err_, &r), 0) << err_;
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(reg8(r, 0x20), 0x12);
    // The word 0x1234 goes out low byte first, so 0x34 lands in register 0x30 and 0x12 in 0x31.
    EXPECT_EQ(regs(r, 0x30, 2), (std::vector<uint8_t>{0x34, 0x12}));
    // OTP pointer 15 (nine writes left): the save writes 0x40 and the pointer becomes 0.
    EXPECT_NE(out.find("OTP writes remaining value:9 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("data:0x40 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Written Successfully  next_ptr:0 \n"), std::string::npos) << out;
    // The low four bits of register 0xA7 hold the OTP pointer; the mask keeps the other bits out
    // of the comparison.
    EXPECT_EQ(reg8(r, 0xA7) & 0xF, 0);
    EXPECT_EQ(otp8(r, 0x20), 0x12);
    EXPECT_NE(out.find(fmt("CHKSUM: 0x%02x \n", reg8(r, 0xB7))), std::string::npos) << out;
    EXPECT_NE(out.find("Got 5 commands from the text file"), std::string::npos);

    // Everything matches now: no writes, no save, the checksum printed.
    swd_sim_bus_clear_log();
    CaptureStdout();
    ASSERT_EQ(upgrade_ir_device(path.c_str(), err_, sizeof err_, &r), 0) << err_;
    const std::string again = GetCapturedStdout();
    EXPECT_EQ(again.find("Saving config"), std::string::npos) << again;
    EXPECT_NE(again.find("CHKSUM"), std::string::npos);
    // A read sends just the register number, one byte, before reading back. Any register write
    // would carry at least one data byte more.
    for (const auto &x : xfers()) EXPECT_EQ(x.nwr, 1u) << std::hex << int(x.wr[0]); // reads only
    // The pointer has not moved since the first upgrade, so the second run used up no OTP slot.
    EXPECT_EQ(reg8(r, 0xA7) & 0xF, 0);
}

TEST_F(Regulators, UpgradeRefusals) {
    extra_[4] = "stuck=0x20:0x11";  // reads back different
    extra_[13] = "otp=8";           // no OTP writes left
    extra_[14] = "otp_fail=1";      // the save does not take
    extra_[15] = "0x00=0x36";       // another part
    start();
    const auto path = write_cfg(kCfg);
    // Each case pairs a table row, set up above with one defect, with the text its upgrade must
    // print. All four return 1, so only the text tells the causes apart.
    struct Case {
        int row;
        const char *out;
    } cases[] = {{4, "WRITE_BYTE-MISMATCH: value:0x11 offset:0x20 name:IR 3570 Expected:0x12"},
                 {13, "Max writes reached! Exiting .."},
                 {14, "Write failed next_ptr:1"},
                 {15, "MFG ID data read :0x36, expected 0x35"}};
    for (const auto &c : cases) {
        const auto &r = ir_regulator_table[c.row];
        CaptureStdout();
        EXPECT_EQ(upgrade_ir_device(path.c_str(), err_, sizeof err_, &r), 1) << c.row;
        const std::string out = GetCapturedStdout();
        EXPECT_NE(out.find(c.out), std::string::npos) << c.row << out;
        // Row 14 is left out because its upgrade gets as far as the save; the other three must
        // stop before anything reaches OTP.
        if (c.row != 14) {
            EXPECT_EQ(otp8(r, 0x20), 0) << "saved to OTP: row " << c.row;
        }
    }
    EXPECT_EQ(reg8(ir_regulator_table[15], 0x20), 0) << "programmed another part";
    EXPECT_EQ(upgrade_ir_device(nullptr, err_, sizeof err_, &ir_regulator_table[4]), 22);
    EXPECT_STREQ(err_, "IR_FW_LIB-Config file is NULL ");
    CaptureStdout();
    EXPECT_EQ(upgrade_ir_device((dir_ + "/none").c_str(), err_, sizeof err_, &ir_regulator_table[4]), 1);
    EXPECT_NE(GetCapturedStdout().find("IR_FW_LIB- error opening file:"), std::string::npos);
    const auto bad = write_cfg("3 20 12 ff\nnot a record\n");
    CaptureStdout();
    EXPECT_EQ(upgrade_ir_device(bad.c_str(), err_, sizeof err_, &ir_regulator_table[4]), 1);
    GetCapturedStdout();
    EXPECT_NE(std::string(err_).find("line 2"), std::string::npos) << err_;
}

TEST_F(Regulators, KindZeroOnBoardBProgramsTheFourRowsAndReportsAFailingOne) {
    start();
    ASSERT_EQ(swd_sim_bus_fault(view(27).c_str(), 2, 0x280, 0x32, "nack:always"), 0); // row 14
    const auto path = write_cfg(kCfg);
    CaptureStdout();
    EXPECT_NE(upgrade_ir(path.c_str(), err_, sizeof err_, 0, kBoardB), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("upgrade of IR 3570 addr:0x32 failed"), std::string::npos) << out;
    // Row 15 comes after the row that fails, so its new values show that one failing device does
    // not end the pass.
    for (int i : {4, 13, 15}) {
        EXPECT_EQ(reg8(ir_regulator_table[i], 0x20), 0x12) << i;
        EXPECT_EQ(otp8(ir_regulator_table[i], 0x20), 0x12) << i;
    }
    for (const auto &x : xfers()) EXPECT_EQ(x.addr, 0x32u) << "row outside the board's IR 3570 rows";
    // An unsupported board gives 1, while an unknown kind gives 22, the value of EINVAL on Linux.
    EXPECT_EQ(upgrade_ir(path.c_str(), err_, sizeof err_, 0, 0x20171FD3), 1);
    EXPECT_EQ(upgrade_ir(path.c_str(), err_, sizeof err_, 2, kBoardB), 22);
}

TEST_F(Regulators, AsicFixKindZeroPagesAndValues) {
    start();
    // This device is not in the regulator table, so the test builds a row by hand for regs() and
    // reg8(), which use only its instance, address 0x10 and control offset 0x248.
    const ir_regulator_t asic{"asic", 0, 1, 1, 0x10, 0x2A8, 0x248};
    ASSERT_EQ(asic_mac_plus_startup_fix(0, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(reg8(asic, 0x000), 0x50);
    EXPECT_EQ(regs(asic, 0x420, 4), (std::vector<uint8_t>{0x60, 0xBB, 0x1C, 0x63}));
    EXPECT_EQ(regs(asic, 0x820, 4), (std::vector<uint8_t>{0x60, 0xBB, 0x22, 0x5B}));
    EXPECT_EQ(reg8(asic, 0x6A0), 0x80);
    EXPECT_EQ(reg8(asic, 0xAA0), 0x80);
    // The page select before each row's write: row 1 page 0, rows 2-5 page 4, rows 6-9 page 8.
    std::vector<int> pages;
    for (const auto &x : xfers())
        if (x.nwr == 2 && x.wr[0] == 0xFF && x.addr == 0x10) pages.push_back(x.wr[1]);
    // Two selects for each row makes 22 rows. Register 0xFF is the page select, and the filter
    // keeps only two-byte writes to it at address 0x10.
    ASSERT_EQ(pages.size(), 44u); // a select per write and per read-back
    const int want[] = {0, 4, 4, 4, 4, 8, 8, 8, 8, 6, 0xA, 0};
    // Selects come in pairs, first for the write and then for the read-back, so even indexes are
    // the writes: row 6 is i = 5, index 10, page 8. Only the first twelve rows are compared.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(pages[2 * i], want[i]) << "row " << i + 1;
}

TEST_F(Regulators, AsicFixMismatchGoesOnAndFails) {
    // Register 0x22 of page 4 always reads 0x1D, while the fix writes 0x1C there as the third of
    // its four bytes.
    asic_extra_ = "stuck=0x422:0x1D";
    start();
    const ir_regulator_t asic{"asic", 0, 1, 1, 0x10, 0x2A8, 0x248};
    EXPECT_EQ(asic_mac_plus_startup_fix(0, err_, sizeof err_), 1);
    EXPECT_NE(std::string(err_).find("paged reg 0x422 expected 0x1c read 0x1d"), std::string::npos) << err_;
    EXPECT_EQ(reg8(asic, 0xAA0), 0x80); // the rows after it still applied
    EXPECT_EQ(reg8(asic, 0x423), 0x63);
}

TEST_F(Regulators, AsicFixKindOne) {
    start();
    const ir_regulator_t asic{"asic", 0, 1, 1, 0x11, 0x2A8, 0x248};
    // Seeding register 0 with 0x77 makes the later check for 0 meaningful, as the register would
    // otherwise not show that anything was written.
    std::vector<uint8_t> v = {0x77};
    ASSERT_EQ(swd_sim_bus_mem(view(27).c_str(), 1, 0x248, 0x11, 0, v.data(), 1, 1), 0);
    ASSERT_EQ(asic_mac_plus_startup_fix(1, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(reg8(asic, 0), 0);
    int writes = 0, reads = 0;
    for (const auto &x : xfers()) {
        EXPECT_EQ(x.addr, 0x11u);
        if (x.nwr == 2 && x.wr[0] == 0x00) {
            ++writes;
            EXPECT_EQ(x.wr[1], 0);
        }
        // A read-back is one register byte sent and one byte read, which sets it apart from the
        // two-byte writes counted above.
        if (x.nwr == 1 && x.wr[0] == 0x00 && x.nrd == 1) ++reads;
    }
    EXPECT_EQ(writes, 22);
    EXPECT_EQ(reads, 22);
    EXPECT_EQ(asic_mac_plus_startup_fix(2, err_, sizeof err_), 22);
    ASSERT_EQ(swd_sim_bus_fault(view(27).c_str(), 1, 0x248, 0x11, "nack:always"), 0);
    EXPECT_NE(asic_mac_plus_startup_fix(1, err_, sizeof err_), 0);
}

// ---- TPS40xxx ----------------------------------------------------------------------------------

constexpr uint32_t kBoardC = 0x20171FD3;

// Locates one TPS40422 by control offset and address; the instance is not stored because both
// devices are on instance 1, which word() and stores() pass as a constant.
struct TpsView {
    uint32_t ctrl, addr;
};
constexpr TpsView kTps[] = {{0x228, 0x26}, {0x248, 0x27}};

// Adds views of the TPS40422 model's memory to the regulator fixture: live and stored words for
// each channel, and the count of saves.
class Tps : public Regulators {
protected:
    uint16_t word(const TpsView &t, int ch, uint32_t reg, bool nvm = false) {
        std::vector<uint8_t> b(2);
        // The words start at byte 4, two bytes to a register, so a channel takes 512 bytes and the
        // stored copy of both channels begins 1024 further on. Stored register 0x38 of channel 1
        // is at 4 + 1024 + 512 + 112 = 1652.
        EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), 1, t.ctrl, t.addr, 4 + (nvm ? 1024 : 0) + ch * 512 + reg * 2, b.data(), 2, 0), 0);
        return static_cast<uint16_t>(b[0] | b[1] << 8);
    }
    // Reads the 16-bit count of saves that the model keeps at byte 2, low byte first.
    uint32_t stores(const TpsView &t) {
        std::vector<uint8_t> b(2);
        EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), 1, t.ctrl, t.addr, 2, b.data(), 2, 0), 0);
        return b[0] | b[1] << 8;
    }
    size_t word_writes() {
        size_t n = 0;
        // Three bytes sent are a register number and a 16-bit value; shorter transfers, such as a
        // register number before a read, are not counted.
        for (const auto &x : xfers())
            if (x.nwr == 3) ++n;
        return n;
    }
};

TEST_F(Tps, ReadOut) {
    start();
    CaptureStdout();
    ASSERT_EQ(read_tps_fw(err_, sizeof err_, kBoardA), 0) << err_;
    std::string out = GetCapturedStdout();
    // The scenario gives table row i the version 0x80 + i, so 0x80 and 0x8e are the first and last
    // of the fifteen rows.
    EXPECT_NE(out.find("Device (TPS 40) Addr :0x1b iofpga_inst: 1 FW VER:0x80 \n"), std::string::npos) << out;
    EXPECT_NE(out.find("Device (TPS 40) Addr :0x2e iofpga_inst: 2 FW VER:0x8e \n"), std::string::npos) << out;
    CaptureStdout();
    ASSERT_EQ(read_tps_fw(err_, sizeof err_, kBoardC), 0) << err_;
    out = GetCapturedStdout();
    EXPECT_NE(out.find("\nchannel : 1\n dev_name:TPS 40422 Dev_add:0x26 offset:0x38 Value:0x111"), std::string::npos) << out;
    EXPECT_NE(out.find("dev_name:TPS 40422 Dev_add:0x27 offset:0x38 Value:0x999"), std::string::npos) << out;
    EXPECT_NE(out.find("Dev_add:0x27 offset:0xd0 Version:0x4402"), std::string::npos) << out;
    EXPECT_EQ(read_tps_fw(err_, sizeof err_, 0x1234), 22);
}

TEST_F(Tps, UpgradeBothChannelsVerifiedOnTheirPagesAndStored) {
    start();
    // In these records the last column is the channel, not a mask, so register 0x38 gets 0x258 on
    // channel 0 and 0x300 on channel 1. Register 0x99 is unknown to the library: it is reported
    // and skipped without failing the upgrade.
    const auto path = write_cfg("4 38 0258 0\n4 46 1234 0\n4 38 0300 1\n4 99 0001 0\n2 0 0 0\n");
    CaptureStdout();
    ASSERT_EQ(upgrade_tps_device(path.c_str(), err_, sizeof err_, 0, kBoardC), 0) << err_;
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("VERIFICATION SUCCESSFUL"), std::string::npos) << out;
    EXPECT_NE(out.find("Unable to get dev info for Device addr:0x26 "), std::string::npos) << out;
    for (const auto &t : kTps) {
        EXPECT_EQ(word(t, 0, 0x38), 0x258);
        EXPECT_EQ(word(t, 1, 0x38), 0x300);
        EXPECT_EQ(word(t, 0, 0x46), 0x1234);
        // Reads the stored copy, since a correct live value alone would not show that the save
        // took place.
        EXPECT_EQ(word(t, 1, 0x38, true), 0x300) << "stored";
        EXPECT_EQ(stores(t), 1u);
        EXPECT_EQ(word(t, 0, 0x99), 0) << "unknown register written";
    }
    // Everything matches now: nothing written, nothing stored.
    swd_sim_bus_clear_log();
    CaptureStdout();
    ASSERT_EQ(upgrade_tps_device(path.c_str(), err_, sizeof err_, 0, kBoardC), 0) << err_;
    EXPECT_NE(GetCapturedStdout().find("upgrade not needed"), std::string::npos);
    EXPECT_EQ(word_writes(), 0u);
    EXPECT_EQ(stores(kTps[0]), 1u);
}

TEST_F(Tps, RefusalsAndFailures) {
    // Only the device at 0x26 gets this setting; the one at 0x27 still accepts writes to register
    // 0x46.
    tps_extra_ = "stuck=0x46";
    start();
    // The file does not exist either, so getting the board message shows that the board is checked
    // before the file is opened.
    EXPECT_EQ(upgrade_tps_device((dir_ + "/absent").c_str(), err_, sizeof err_, 0, kBoardA), 1);
    EXPECT_NE(std::string(err_).find("only for board 0x20171fd3"), std::string::npos) << err_;
    EXPECT_EQ(upgrade_tps_device(nullptr, err_, sizeof err_, 0, kBoardC), 22);
    CaptureStdout();
    EXPECT_EQ(upgrade_tps_device(write_cfg("4 38 0258 0\n4 38 12\n").c_str(), err_, sizeof err_, 0, kBoardC), 1);
    GetCapturedStdout();
    EXPECT_STREQ(err_, "TPS_FW_LIB-TPS40422 config  file error  \n");
    // A register that does not take the value: programmed, verified different, not stored, failed.
    CaptureStdout();
    EXPECT_EQ(upgrade_tps_device(write_cfg("4 46 1234 0\n").c_str(), err_, sizeof err_, 0, kBoardC), 1);
    EXPECT_NE(GetCapturedStdout().find("mismatch count =1 cannot save"), std::string::npos);
    // The sum covers both devices: a single mismatch at 0x26 must leave neither of them with a
    // save.
    EXPECT_EQ(stores(kTps[0]) + stores(kTps[1]), 0u);
    // A device that stops answering: the writes fail and the upgrade says so.
    ASSERT_EQ(swd_sim_bus_fault(view(27).c_str(), 1, 0x248, 0x27, "nack:always"), 0);
    CaptureStdout();
    // Register 0x4A still holds 0x333 on both devices, so 0x777 forces a write; a value already in
    // place could end the run as not needed.
    EXPECT_NE(upgrade_tps_device(write_cfg("4 4A 0777 0\n").c_str(), err_, sizeof err_, 0, kBoardC), 0);
    GetCapturedStdout();
}

} // namespace
