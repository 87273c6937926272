// Bel 2RU firmware scripts against the supply's script engine: each line form as the bus
// operations it makes, the error target, delays, progress and the refused lines.
#include <algorithm>

#include "psu_fw_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Keeps the transfers to 0x58 that sent bytes and read none, so a read of F6 is left out although
// it sends its command byte. The copy is capped at the size of the entry's buffer, so a larger nwr
// cannot run past it.
std::vector<std::vector<uint8_t>> writes_of(const std::vector<swd_sim_bus_xfer_t> &xs) {
    std::vector<std::vector<uint8_t>> w;
    for (const auto &x : xs)
        if (x.addr == 0x58 && x.nrd == 0 && x.nwr) w.emplace_back(x.wr, x.wr + std::min<uint32_t>(x.nwr, sizeof x.wr));
    return w;
}

// The progress callback takes no context argument, so its calls are collected in this global; a
// test has to clear it before the run it checks.
std::vector<int> g_pct;
void record(int psu, int dev, int pct) { g_pct.push_back(psu * 1000 + dev * 100 + pct); }

TEST_F(PsuFw, ScriptLinesAsBusOperations) {
    // Length 0x16 is 22: the command, the count byte and 20 data bytes. Count 0x14 agrees with the
    // data, so the limit of 19 is the one rule this line breaks.
    const std::string f7_20 = "W1600F714" + std::string(40, 'A') + "\n";
    struct Case {
        const char *what;
        // After W come hex pairs: a length, a read length, the command and its data. The length
        // counts the command and the data, so W0300D20155 has length 3 and sends D2 01 55, while
        // W0500F703AABBCC has length 5 and its first data byte is the block count 3.
        std::string script;
        // The word the supply returns for command F6. The script gives its expected word low byte
        // first, so A55A in the line matches 0x5AA5 here.
        uint32_t f6;
        int rc;
        const char *text;
        // After a compare mismatch no later write goes out, with or without an X line, so those
        // cases expect an empty list although D2 writes follow.
        std::vector<std::vector<uint8_t>> writes;
        size_t reads;
    } cases[] = {
        {"word write", "W0300D20155\n", 0, 0, "", {{0xD2, 0x01, 0x55}}, 0},
        {"byte write", "W0200D203\n", 0, 0, "", {{0xD2, 0x03}}, 0},
        {"compare match", "W0402F6A55A\nW0300D20155\nX\n", 0x5AA5, 0, "", {{0xD2, 0x01, 0x55}}, 1},
        {"compare mismatch to X", "W0402F6A55A\nW0300D20155\nL4F4B\nX4552\nW0300D20155\n", 0x1234, 1,
         "data mismatch read :0x1234 expected  :0x5aa5 \n", {}, 1},
        {"compare mismatch, no X", "W0402F6A55A\nW0300D20155\n", 0x1234, 1, "data mismatch read :0x1234 expected  :0x5aa5 \n", {}, 1},
        {"block write", "W0500F703AABBCC\n", 0, 0, "", {{0xF7, 0x03, 0xAA, 0xBB, 0xCC}}, 0},
        {"block count wrong", "W0500F702AABBCC\n", 0, 1, "Warning invalid size 2 3", {}, 0},
        {"block count above 19", f7_20, 0, 1, "Invalid W line 1: block count above 19", {}, 0},
        {"block data missing", "W0600F704AABB\n", 0, 1, "Invalid W line 1: block data missing", {}, 0},
        {"read length 2, other command", "W0402D2A55A\n", 0, 0, "", {}, 0},
        {"other read length", "W0305D20155\nW0200D201\n", 0, 0, "Invalid rl 5 at line 1 ", {{0xD2, 0x01}}, 0},
        {"word write too long", "W0700D2010203040506\n", 0, 1, "Invalid write size(5) for word write ln:1 ", {}, 0},
        {"length below two", "W0100D2\n", 0, 1, "Invalid W line 1: no data after the command", {}, 0},
        {"short line", "W03\n", 0, 1, "Invalid W line 1: fewer than three bytes", {}, 0},
        {"write data missing", "W0400D201\n", 0, 1, "Invalid W line 1: write data missing", {}, 0},
        {"unknown type skipped", "Q0102\nM00\nH4142\nX00\nW0200D201\n", 0, 0, "", {{0xD2, 0x01}}, 0},
        {"line too long", "L" + std::string(300, '4') + "\nW0200D201\n", 0, 1, "line 1 longer than 255 characters", {}, 0},
        {"empty script", "", 0, 0, "", {}, 0},
        {"non-hex pairs read as 0", "W03 0D2zz55\n", 0, 0, "", {{0xD2, 0x00, 0x55}}, 0},
    };
    start("vendor=bel2ru fw=script");
    for (const auto &c : cases) {
        // The simulator is started once for the whole table, so each case loads its own F6 value.
        // Reading the block first leaves its other fields as they were.
        auto k = ctl(0);
        k.f6 = c.f6;
        set_ctl(0, k);
        const auto path = put("bel.txt.gz", gzip(c.script));
        // The log and err_ are emptied per case, so transfers or a message from the previous one
        // cannot count for this one.
        swd_sim_bus_clear_log();
        err_[0] = '\0';
        CaptureStdout();
        EXPECT_EQ(psu_upgrade_fw(0, 1, 1, path.c_str(), nullptr, err_, sizeof err_), c.rc) << c.what << ": " << err_;
        GetCapturedStdout();
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << c.what << ": " << err_;
        const auto xs = xfers();
        EXPECT_EQ(writes_of(xs), c.writes) << c.what;
        size_t reads = 0;
        for (const auto &x : xs) reads += x.nrd && x.nwr && x.wr[0] == 0xF6;
        EXPECT_EQ(reads, c.reads) << c.what;
        EXPECT_TRUE(staged().empty()) << c.what;
    }
}

TEST_F(PsuFw, ScriptStreamsAnImageWithDelaysAndProgress) {
    start("vendor=bel2ru fw=script f6=0x0001");
    // 121 bytes make six full blocks of 19 and a last one of 7, so a short final block is covered
    // too.
    const auto img = pattern(19 * 6 + 7, 23);
    // T6400 is low byte first, 0x0064, the 100 ms counted at the end. The F6 line expects 0x0001,
    // the value set at the start; a mismatch would keep the blocks from being sent.
    std::string s = "H42454C2032525520465721\nL737461727400\nT6400\nW0200D202\nW0402F60100\n";
    char b[16];
    for (size_t off = 0; off < img.size(); off += 19) {
        const size_t n = std::min<size_t>(19, img.size() - off);
        // The length is the block plus its command and count bytes: n = 19 gives W1500F713, and
        // the last block of 7 gives W0900F707.
        std::snprintf(b, sizeof b, "W%02X00F7%02X", static_cast<unsigned>(n + 2), static_cast<unsigned>(n));
        s += b;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02X", img[off + i]);
            s += b;
        }
        s += "\n";
        if (off == 38) s += "P32\n";
    }
    s += "T0000\nW0200D203\nX4641494C\n";
    const auto path = put("bel.txt.gz", gzip(s));
    g_pct.clear();
    psu_fw_progress_fn cell = record;
    swd_clock_record(1);
    swd_clock_clear_recorded();
    CaptureStdout();
    const int rc = psu_upgrade_fw(0, 1, 1, path.c_str(), &cell, err_, sizeof err_);
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_EQ(image(0, img.size()), img);
    EXPECT_EQ(ctl(0).blocks, 7u);
    // Exactly one call, from the P32 line (0x32 is 50): PSU 0, device 1 and 50 percent pack to 0 *
    // 1000 + 1 * 100 + 50.
    EXPECT_EQ(g_pct, std::vector<int>{150});
    EXPECT_NE(out.find("Log: start\n"), std::string::npos) << out;
    EXPECT_NE(out.find("50 percent done ln:"), std::string::npos) << out;
    // 100 ms after each W line from the T line on until the delay is set back to 0.
    std::vector<uint64_t> w(swd_clock_recorded(nullptr, 0));
    w.resize(swd_clock_recorded(w.data(), w.size()));
    // The nine are the D202 write, the F6 compare and the seven blocks; the D203 write follows
    // T0000 and adds none.
    EXPECT_EQ(std::count(w.begin(), w.end(), 100000u), 9);
    EXPECT_EQ(writes_of(xfers()).back(), (std::vector<uint8_t>{0xD2, 0x03}));
}

TEST_F(PsuFw, ScriptFileChecks) {
    start("vendor=bel2ru fw=script");
    const auto plain = put("bel.txt", "W0200D201\n");
    EXPECT_EQ(psu_upgrade_fw(0, 1, 1, plain.c_str(), nullptr, err_, sizeof err_), -1);
    EXPECT_EQ(std::string(err_), "1. Invalid PSU FPD file format (" + plain + ")");
    // The same text under a .gz name gets past the name check and is refused for its content, with
    // 1 instead of -1.
    const auto fake = put("bel.txt.gz", "W0200D201\n");
    EXPECT_EQ(psu_upgrade_fw(0, 1, 1, fake.c_str(), nullptr, err_, sizeof err_), 1);
    EXPECT_NE(std::string(err_).find("is not a gzip file"), std::string::npos) << err_;
    EXPECT_EQ(psu_upgrade_fw(0, 1, 1, (dir_ + "/missing.gz").c_str(), nullptr, err_, sizeof err_), 1);
    EXPECT_TRUE(xfers().empty());
    // A failing write ends the script with the transaction's code and the line number.
    start("", "");
    // The skipped M line still counts as a line, so the failing write is reported as ln:2.
    const auto path = put("bel.txt.gz", gzip("M00\nW0300D20155\n"));
    EXPECT_EQ(psu_upgrade_fw(0, 1, 1, path.c_str(), nullptr, err_, sizeof err_), -1);
    EXPECT_EQ(std::string(err_).rfind("PSU_FW_LIB- ln:2pmbio_write() fail-(", 0), 0u) << err_;
    EXPECT_TRUE(staged().empty());
}

} // namespace
