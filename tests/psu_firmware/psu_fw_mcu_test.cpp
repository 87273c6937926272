// Micro-controller protocol (Sony, Liteon 1RU) against the supply's controller engine: chunks,
// flash writes with PEC, block and whole-image CRCs, the boot flag, and the injected faults.
#include "psu_fw_fixture.h"

namespace {

std::mutex g_mu;
std::vector<int> g_pct;
void record(int psu, int dev, int pct) {
    std::lock_guard<std::mutex> g(g_mu);
    g_pct.push_back(psu * 10000 + dev * 1000 + pct);
}

// A raw image made the way a vendor's S-record release becomes one: the S3 records of a
// word-addressed file, loaded into the 64 KiB flat image.
std::string srec_image(PsuFw *, const std::string &dir, std::vector<uint8_t> &flat) {
    std::string s = "S00600004844521B\n";
    const auto data = pattern(0x8000, 3);
    char b[128];
    for (uint32_t a = 0; a < 0x4000; a += 16) { // 16 words at word address a/2 .. : byte offset 2*addr
        const uint32_t addr = a;
        unsigned sum = 21 + (addr >> 24) + ((addr >> 16) & 0xFF) + ((addr >> 8) & 0xFF) + (addr & 0xFF);
        std::snprintf(b, sizeof b, "S315%08X", addr);
        std::string line = b;
        for (int i = 0; i < 16; ++i) {
            std::snprintf(b, sizeof b, "%02X", data[2 * a + i]);
            line += b;
            sum += data[2 * a + i];
        }
        std::snprintf(b, sizeof b, "%02X\n", ~sum & 0xFF);
        s += line + b;
    }
    s += "S70500000000FA\n";
    const std::string path = dir + "/fw.srec";
    std::ofstream(path) << s;
    flat.assign(PSU_FW_SREC_IMAGE_SIZE, 0);
    EXPECT_EQ(psu_load_fw_srec(flat.data(), path.c_str()), 0);
    return path;
}

TEST_F(PsuFw, SonyUpgradeOfTheSecondController) {
    start("vendor=sony fw=mcu");
    std::vector<uint8_t> flat;
    srec_image(this, dir_, flat);
    const auto path = put("sony.bin", std::string(flat.begin(), flat.end()));
    g_pct.clear();
    psu_fw_progress_fn cell = record;
    ASSERT_EQ(psu_upgrade_fw(0, 11, 2, path.c_str(), &cell, err_, sizeof err_), 0) << err_;
    const auto c = ctl(0);
    EXPECT_EQ(image(0, flat.size()), flat);
    EXPECT_EQ(c.blocks, 32u); // 2048-byte blocks
    EXPECT_EQ(c.boot_flag, 2u);
    EXPECT_EQ(c.write_protect, 0u);
    EXPECT_EQ(c.pec_errors, 0u);
    ASSERT_EQ(g_pct.size(), 32u);
    EXPECT_EQ(g_pct.front(), 2000);
    EXPECT_EQ(g_pct.back(), 2000 + 31 * 100 / 32);
}

TEST_F(PsuFw, SonyFirstControllerChecksEitherArea) {
    const auto img = pattern(0x7000, 11);
    for (const char *area : {"a", "b"}) {
        start(std::string("vendor=sony fw=mcu full_crc=") + area);
        const auto path = put("sony1.bin", std::string(img.begin(), img.end()));
        ASSERT_EQ(psu_upgrade_fw(0, 11, 1, path.c_str(), nullptr, err_, sizeof err_), 0) << area << ": " << err_;
        EXPECT_EQ(ctl(0).blocks, 56u); // 512-byte blocks
        EXPECT_EQ(ctl(0).boot_flag, 1u);
        EXPECT_EQ(image(0, img.size()), img);
    }
    // Shorter than both areas: refused before the supply is touched.
    start("vendor=sony fw=mcu");
    const auto shorter = put("short.bin", std::string(0x6FFF, 'x'));
    EXPECT_EQ(psu_upgrade_fw(0, 11, 1, shorter.c_str(), nullptr, err_, sizeof err_), 22);
    EXPECT_TRUE(xfers().empty());
}

TEST_F(PsuFw, SonyFaults) {
    const auto img = pattern(6144, 13); // three 2048-byte blocks
    struct Case {
        const char *keys;
        int rc;
        const char *text;
        uint32_t blocks;
    } cases[] = {
        {"bad_crc_block=2", 1, "FW transfer failed CRC mismatch. exp 0x", 4},
        {"bad_image_crc=1", 1, "Full CRC mismatch CRC mismatch. CRC expected:0x", 9},
        // One "still computing" answer in each block: the third ends the transfer.
        {"computing=3", 1, "FW transfer failed CRC16 wait timeout err:", 3},
        {"computing=2", 0, "", 3},
        // Still computing through all three reads of the first check: the attempt is repeated.
        {"computing_all=3", 0, "", 6},
        {"pec_addr=0x59", 0x10, "Unprotect WRITE_PROTECT pmbio_write() failed-(", 0},
    };
    for (const auto &c : cases) {
        start(std::string("vendor=sony fw=mcu ") + c.keys);
        const auto path = put("sony.bin", std::string(img.begin(), img.end()));
        err_[0] = '\0';
        const int rc = psu_upgrade_fw(0, 11, 2, path.c_str(), nullptr, err_, sizeof err_);
        if (c.rc == 0x10) EXPECT_NE(rc, 0) << c.keys;
        else EXPECT_EQ(rc, c.rc) << c.keys << ": " << err_;
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << c.keys << ": " << err_;
        EXPECT_EQ(ctl(0).blocks, c.blocks) << c.keys;
        EXPECT_EQ(ctl(0).boot_flag, c.rc ? 0u : 2u) << c.keys; // never a boot flag after a failure
    }
    // The block mismatch text names the block's expected and received CRC.
    start("vendor=sony fw=mcu bad_crc_block=1");
    const auto path = put("sony.bin", std::string(img.begin(), img.end()));
    EXPECT_EQ(psu_upgrade_fw(0, 11, 2, path.c_str(), nullptr, err_, sizeof err_), 1);
    const uint32_t crc = calc_crc16(img.data(), 2048), bad = crc ^ 0xFFFF;
    char want[128];
    std::snprintf(want, sizeof want, "FW transfer failed CRC mismatch. exp 0x%x%x != rcvd 0x%x%x blk:0", crc >> 8, crc & 0xFF, bad >> 8, bad & 0xFF);
    EXPECT_STREQ(err_, want);
    EXPECT_EQ(psu_upgrade_sony_fw(0, 2, path.c_str(), nullptr, 1, err_, sizeof err_), 22);
    EXPECT_STREQ(err_, "AC PSU upgrade not supported.");
}

// Refusals injected once the first block is in: each costs the block's chunks from the first.
std::string g_view;
const char *g_fault = nullptr;
void refuse_after_first_block(int, int, int) {
    if (g_fault) swd_sim_bus_fault(g_view.c_str(), 1, kCtrl0, 0x58, g_fault);
    g_fault = nullptr;
}

TEST_F(PsuFw, SonyChunkRefusalsRestartTheBlock) {
    const auto img = pattern(6144, 29);
    struct Case {
        const char *fault;
        int rc;
        const char *text;
    } cases[] = {
        // Two refusals fail one chunk write (the bus layer resends once): the block starts over.
        {"nack:2", 0, ""},
        {"nack:6", 0, ""},
        // The fourth failed chunk write of a block ends the transfer.
        {"nack:8", -1, "FW transfer failed Chunk tx failed. err:"},
    };
    for (const auto &c : cases) {
        start("vendor=sony fw=mcu");
        const auto path = put("sony.bin", std::string(img.begin(), img.end()));
        g_view = view(27);
        g_fault = c.fault;
        psu_fw_progress_fn cell = refuse_after_first_block;
        EXPECT_EQ(psu_upgrade_fw(0, 11, 2, path.c_str(), &cell, err_, sizeof err_), c.rc) << c.fault << ": " << err_;
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << c.fault << ": " << err_;
        if (c.rc == 0) {
            EXPECT_EQ(image(0, img.size()), img) << c.fault;
            EXPECT_EQ(ctl(0).blocks, 3u) << c.fault;
        } else {
            EXPECT_NE(std::string(err_).find("try_cnt:4"), std::string::npos) << err_;
            EXPECT_EQ(ctl(0).boot_flag, 0u);
        }
    }
}

TEST_F(PsuFw, LiteonOneRuUpgradeAndItsLastAttempt) {
    start("vendor=liteon1ru fw=mcu");
    const auto img = pattern(1024, 17);
    const auto path = put("lt.bin", std::string(img.begin(), img.end()));
    ASSERT_EQ(psu_upgrade_fw(0, 13, 1, path.c_str(), nullptr, err_, sizeof err_), 0) << err_;
    EXPECT_EQ(image(0, 1024), img);
    EXPECT_EQ(ctl(0).boot_flag, 1u);
    // 1000 bytes with the first controller: one 512-byte block goes out, bytes 512..999 never do,
    // so the whole-image CRC stays wrong through the 31 attempts.
    start("vendor=liteon1ru fw=mcu");
    const auto part = put("lt1000.bin", std::string(img.begin(), img.begin() + 1000));
    EXPECT_EQ(psu_upgrade_fw(0, 14, 1, part.c_str(), nullptr, err_, sizeof err_), 1);
    EXPECT_EQ(std::string(err_).rfind("Full CRC mismatch CRC mismatch. CRC expected:0x", 0), 0u) << err_;
    EXPECT_NE(std::string(err_).find(", after try_cnt:31"), std::string::npos) << err_;
    const auto c = ctl(0);
    EXPECT_EQ(c.image_len, 512u);
    EXPECT_EQ(c.blocks, 31u);
    EXPECT_EQ(c.boot_flag, 0u);
    // Image problems: 22 before any bus traffic, the error buffer cleared first.
    swd_sim_bus_clear_log();
    const auto empty = put("empty.bin", "");
    struct Case {
        const char *path;
        const char *text;
    } cases[] = {{nullptr, "FPD file location incorrect."}, {"/nonexistent/fw.bin", "Canot open FW file."}, {empty.c_str(), "fail to seek fw file size."}};
    for (const auto &k : cases) {
        EXPECT_EQ(psu_upgrade_liteon_1ru_fw(0, 1, k.path, nullptr, 0, err_, sizeof err_), 22);
        EXPECT_STREQ(err_, k.text);
    }
    EXPECT_TRUE(xfers().empty());
}

TEST_F(PsuFw, WriteProtectCarriesItsPec) {
    start("vendor=sony fw=mcu");
    const auto img = pattern(2048, 19);
    const auto path = put("sony.bin", std::string(img.begin(), img.end()));
    ASSERT_EQ(psu_upgrade_fw(0, 11, 2, path.c_str(), nullptr, err_, sizeof err_), 0) << err_;
    const uint8_t wp[] = {0xB0, 0x10, 0x00};
    bool seen = false;
    for (const auto &x : xfers())
        if (x.addr == 0x58 && x.nwr == 3 && x.wr[0] == 0x10) {
            EXPECT_EQ(x.wr[1], 0x00);
            EXPECT_EQ(x.wr[2], cal_pec(0, 3, wp));
            seen = true;
        }
    EXPECT_TRUE(seen);
}

} // namespace
