// Sequencer files, the ADM1166 EEPROM upgrade with its protected region and page-write gate, and
// the identity reads of both parts.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "iofpga_fixture.h"
#include "seqfw_upgrade.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Card type passed with each call. It decides which part types are accepted: the tests use type 1
// with kRp and types 3 and 4 with kLc, though both run against the same simulated card 27.
constexpr uint32_t kRp = 0x986FEB, kLc = 0x80744254;

// Builds one 43-character data record, newline aside. The sum starts at 16 because the length byte
// counts towards the checksum, while the record type 00 adds nothing. For 0xF800 with bytes_at(0)
// the sum is 16 + 0xF8 + 888 = 0x480, so the checksum is 0x100 - 0x80 = 0x80. A non-zero bad_sum
// shifts only that last byte and leaves the record otherwise well formed.
std::string line(uint32_t addr, const std::vector<uint8_t> &b, bool lower = false, int bad_sum = 0) {
    uint32_t sum = 16 + (addr >> 8) + (addr & 0xFF);
    char s[64];
    std::string out = ":10";
    std::snprintf(s, sizeof s, lower ? "%04x00" : "%04X00", addr);
    out += s;
    for (auto x : b) {
        std::snprintf(s, sizeof s, lower ? "%02x" : "%02X", x);
        out += s;
        sum += x;
    }
    std::snprintf(s, sizeof s, lower ? "%02x" : "%02X", (0x100 - (sum & 0xFF) + bad_sum) & 0xFF);
    return out + s + "\n";
}
// The pattern depends on the low address byte alone: 0xF812 gives 0x12 * 7 + 3 = 0x81. As 7 is
// odd, the 256 bytes of a block all differ, so data written to a wrong offset within the block
// shows up.
std::vector<uint8_t> bytes_at(uint32_t addr) {
    std::vector<uint8_t> b(16);
    for (int k = 0; k < 16; ++k) b[k] = static_cast<uint8_t>((addr + k) * 7 + 3);
    return b;
}
// 0xF800..0xF9FF, every byte given.
std::string image(bool lower = false, bool eof = true) {
    std::string s;
    for (uint32_t a = 0xF800; a < 0xFA00; a += 16) s += line(a, bytes_at(a), lower);
    return s + (eof ? ":00000001FF\n" : "");
}

class Seq : public SimChassis {
protected:
    // The parts the tests reach: the ADM1166 behind 0x208 is type 1 on kRp, the one behind 0x410,
    // whose black box cannot be turned off, is type 3 on kLc, and the ADM1266 is type 4 on kLc.
    std::string scenario_text() override {
        return "name fixed\nplatform halvorn\n"
               "card 27 RP board=0x60020100 fpga_id=0x1 rev=0x10002 devid=0x100 bar=0x10000000\n"
               "uio 27 0xb0000000 0x1000 IOFPGA-CPU\n"
               "uio 27 0xb1000000 0x1000 IOFPGA-BASE\n"
               "uio 27 0xb2000000 0xF5000 IOFPGA-CPU BAR 2\n"
               "pmbus 27 0 0x208 data=0x248 busy_reads=0\n"
               "i2c 27 0 0x208 adm1166 0x35 fill=0x5A " + extra_ + "\n"
               "pmbus 27 0 0x410 data=0x424 busy_reads=0\n"
               "i2c 27 0 0x410 adm1166 0x35 bb_stuck=1\n"
               "pmbus 27 1 0x24C data=0x2AC busy_reads=0\n"
               "i2c 27 1 0x24C adm1266 0x43 crc=0x24 compat=0x01\n";
    }
    // Left empty so that a test can fill extra_ first; the chassis is built from scenario_text()
    // only when the test calls start().
    void SetUp() override {}
    void start() {
        SimChassis::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_EQ(init(27), 0) << trace();
        // Drops the transfers made by init, so a test's log begins with its own traffic.
        swd_sim_bus_clear_log();
    }
    std::string file(const std::string &text, const char *name = "seq.hex") {
        const std::string p = dir_ + "/" + name;
        std::ofstream(p) << text;
        return p;
    }
    // Reads the simulated part's memory directly instead of through the code under test, so a
    // faulty read path there cannot hide a faulty write.
    std::vector<uint8_t> dev(uint32_t ctrl, uint32_t off, size_t n) {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), 0, ctrl, 0x35, off, b.data(), n, 0), 0);
        return b;
    }
    // EEPROM address 0xF800 lies at offset 264 of the part's memory, so 0xF8A0 is read from offset
    // 424. Addresses below 0xF800 are not valid here.
    std::vector<uint8_t> eeprom(uint32_t addr, size_t n, uint32_t ctrl = 0x208) { return dev(ctrl, 8 + 256 + addr - 0xF800, n); }
    // Two-byte little-endian counter kept by the simulated part: offset 4 counts refused accesses,
    // offset 6 counts EEPROM downloads to RAM.
    uint32_t counter(size_t at, uint32_t ctrl = 0x208) {
        auto b = dev(ctrl, at, 2);
        return b[0] | b[1] << 8;
    }
    // The first log call only returns the size, the second fills the vector. A byte write is
    // recognised by its three bytes, the first being the high address byte, 0xF8 to 0xFB.
    size_t eeprom_writes() {
        std::vector<swd_sim_bus_xfer_t> x(swd_sim_bus_log(nullptr, 0));
        x.resize(swd_sim_bus_log(x.data(), x.size()));
        size_t n = 0;
        for (const auto &t : x)
            if (t.nwr == 3 && t.wr[0] >= 0xF8 && t.wr[0] <= 0xFB) ++n;
        return n;
    }
    // Further options for the ADM1166 behind 0x208; setting it after start() has no effect.
    std::string extra_;
    char err_[256] = "";
};

TEST(SeqFile, Checks) {
    std::vector<adm_hex_line_t> out(ADM_MAX_LINES);
    uint32_t n = 0;
    char err[256];
    struct Case {
        std::string text;
        int rc;
        const char *why;
    } cases[] = {
        {line(0xF800, bytes_at(0)) + line(0xF810, bytes_at(1)), 0, ""},
        {line(0xF810, bytes_at(0)), 22, "does not start on 32-byte page boundary addr: 0xf810"},
        {line(0xF800, bytes_at(0)) + line(0xF820, bytes_at(1)), 22, "not incrementing by 16 addr: 0xf820, lastAddr: 0xf800"},
        {"junk line\n" + line(0xF800, bytes_at(0)) + line(0xF810, bytes_at(1), false, 1), 22, "Error on line 3 addr: 0xf810"},
        {line(0xF800, bytes_at(0)).insert(43, "00"), 22, "Error on line 1: a data line has 43 characters, not 45"},
        {line(0xF800, bytes_at(0)).replace(9, 1, "G"), 22, "Error on line 1: not hexadecimal"},
        {":0AF80000" + std::string(34, '0') + "\n", 22, "Error on line 1: not a 16-byte data record"},
        {line(0xF800, bytes_at(0), true) + "\r\n:00000001FF\n" + line(0xF820, bytes_at(0)), 0, ""},
    };
    for (const auto &c : cases) {
        // Cleared so that a message left by the previous case cannot satisfy this one.
        err[0] = '\0';
        EXPECT_EQ(adm_parse_hex(c.text.data(), c.text.size(), out.data(), ADM_MAX_LINES, &n, err, sizeof err), c.rc) << c.text;
        EXPECT_NE(std::string(err).find(c.why), std::string::npos) << err;
    }
    const auto img = image(true, false); // lower case, no end-of-file line
    ASSERT_EQ(adm_parse_hex(img.data(), img.size(), out.data(), ADM_MAX_LINES, &n, err, sizeof err), 0) << err;
    EXPECT_EQ(n, 32u);
    EXPECT_TRUE(out[10].skip && out[15].skip && !out[9].skip && !out[16].skip); // 0xF8A0..0xF8F0
    // One slot too few for 32 lines must be an error, not a silently shortened image.
    EXPECT_EQ(adm_parse_hex(img.data(), img.size(), out.data(), 31, &n, err, sizeof err), 22);

    CaptureStdout();
    EXPECT_EQ(adm_eprom_check_addr(":10F8a000"), 1);
    EXPECT_EQ(adm_eprom_check_addr(":10F8F000"), 1);
    EXPECT_EQ(adm_eprom_check_addr(":10F89000"), 0);
    EXPECT_EQ(adm_eprom_check_addr(":10F9"), 0);
    EXPECT_NE(GetCapturedStdout().find("MATCH:addr_str: F8a0"), std::string::npos);
}

TEST_F(Seq, UpgradeProgramsAllButTheProtectedRegionInEitherCase) {
    start();
    for (bool lower : {false, true}) {
        // The image carries data for the protected region too, so an unchanged region proves that
        // those lines were skipped, also when the file spells the address f8a0.
        const auto before = eeprom(0xF8A0, 0x60);
        const auto p = file(image(lower));
        EXPECT_EQ(get_adm_file_integrity(p.c_str()), 1);
        CaptureStdout();
        ASSERT_EQ(adm_set_fw(1, p.c_str(), err_, sizeof err_, kRp), 0) << err_ << GetCapturedStdout();
        const std::string out = GetCapturedStdout();
        for (uint32_t a = 0xF800; a < 0xFA00; a += 16) {
            if (a >= 0xF8A0 && a < 0xF900) continue;
            EXPECT_EQ(eeprom(a, 16), bytes_at(a)) << std::hex << a;
        }
        EXPECT_EQ(eeprom(0xF8A0, 0x60), before) << "protected region touched, lower=" << lower;
        EXPECT_EQ(counter(4), 0u) << "a write outside the page-write window";
        // The counter runs on across both upgrades of the same part, hence 1 and then 2.
        EXPECT_EQ(counter(6), lower ? 2u : 1u) << "EEPROM downloaded to RAM";
        EXPECT_NE(out.find("ADM Version:0x"), std::string::npos);
    }
    // Already equal: the write pass reads through without one byte write.
    pmbio_dev_t d{};
    d.dev_ctrl_reg = 0x208, d.dev_data_reg = 0x248, d.dev_add = 0x35, d.dev_id = 1, d.dlen = 1;
    // The upgrades above did write, so their transfers must leave the log before the count.
    swd_sim_bus_clear_log();
    CaptureStdout();
    EXPECT_EQ(adm_eprom_write(file(image()).c_str(), err_, sizeof err_, d), 0) << err_;
    GetCapturedStdout();
    EXPECT_EQ(eeprom_writes(), 0u);
}

TEST_F(Seq, ByteThatDoesNotTakeFailsTheUpgrade) {
    // The byte at 0xF812 should become 0x81 but reads 0xff, which gives exactly one mismatch.
    extra_ = "stuck=0xF812";
    start();
    CaptureStdout();
    EXPECT_EQ(adm_set_fw(1, file(image()).c_str(), err_, sizeof err_, kRp), 22);
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("location 0xf812 rom_byte: 0xff"), std::string::npos) << out;
    EXPECT_NE(std::string(err_).find("1 bytes read back different"), std::string::npos) << err_;
}

TEST_F(Seq, BlackBoxThatStaysOnStopsBeforeAnyWrite) {
    start();
    const auto before = eeprom(0xF800, 32, 0x410);
    CaptureStdout();
    EXPECT_EQ(adm_set_fw(3, file(image()).c_str(), err_, sizeof err_, kLc), 22);
    GetCapturedStdout();
    // The part refused the erase's page commands (its black box stayed on); the write pass sees the
    // black box still on and stops instead of writing into a closed window.
    EXPECT_NE(std::string(err_).find("black box could not be turned off, nothing written"), std::string::npos) << err_;
    EXPECT_GT(counter(4, 0x410), 0u);
    EXPECT_EQ(eeprom(0xF800, 32, 0x410), before);
}

TEST_F(Seq, Adm1266StatusAndUnsupportedTypes) {
    start();
    CaptureStdout();
    EXPECT_EQ(adm_set_fw(4, file(image()).c_str(), err_, sizeof err_, kLc), 22);
    GetCapturedStdout();
    EXPECT_STREQ(err_, "Device not Supported on Vorra LC\n");
    CaptureStdout();
    ASSERT_EQ(adm_get_fw_ver(err_, sizeof err_, 4, kLc), 0) << err_;
    const std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("ADM 1266 CRC Status :0x24 \nFIRMWARE_CRC          -    FAULT\nBACKUP_MEMORY_CRC     -    FAULT\nMAIN_MEMORY_CRC     -    OK"),
              std::string::npos) << out;
    EXPECT_NE(out.find("PART_DATA_COMPATIBLE  -    OK\nSILICON_COMPATIBLE     -    FAULT"), std::string::npos) << out;
    EXPECT_EQ(adm_set_fw(3, file(image()).c_str(), err_, sizeof err_, kRp), 22);
    EXPECT_STREQ(err_, "Device not Supported on Vorra RP\n");
    EXPECT_EQ(adm_get_fw_ver(err_, sizeof err_, 2, kLc), 22);
    EXPECT_STREQ(err_, "Device not Supported on 80744254 type:2 \n");
    EXPECT_EQ(adm_get_fw_ver(err_, sizeof err_, 1, 0x1234), 22);
    EXPECT_STREQ(err_, "Unsupported Card Type: 1234\n");
    // A null buffer of size 0 must still give the error code, with no message written.
    EXPECT_EQ(adm_get_fw_ver(nullptr, 0, 1, kRp), 22);
    CaptureStdout();
    EXPECT_EQ(adm_set_fw(1, file(line(0xF810, bytes_at(0))).c_str(), err_, sizeof err_, kRp), 22);
    EXPECT_NE(GetCapturedStdout().find("adm_set_fw: File has error"), std::string::npos);
    // Unlike the calls returning 0 or 22, this one returns 1 for a good file and 0 for a bad one,
    // here a file that does not exist.
    EXPECT_EQ(get_adm_file_integrity((dir_ + "/none").c_str()), 0);
}

} // namespace
