// Boot-loader protocol (Flex archives, Liteon gzip files) against the supply's boot-loader engine,
// and the refusal of unsafe archive members.
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "psu_fw_fixture.h"

namespace {

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// A Flex image: 0x2000..0xF00F, its last record at 0xF000 reaching past the load window.
std::vector<uint8_t> flex_bytes() { return pattern(0xD010, 5); }
// The directory entry and the readme come before the image, so a successful upgrade also shows
// that such members are tolerated. Each member is given as name, contents, tar type and link
// target.
std::string flex_archive(const std::vector<TarMember> &extra = {}) {
    std::vector<TarMember> m = {{"./", "", '5', ""}, {"readme.txt", "release notes", '0', ""}};
    m.insert(m.end(), extra.begin(), extra.end());
    m.push_back({"PRI_V2.hex", ihex(flex_bytes(), 0x2000), '0', ""});
    return gzip(ustar(m));
}

TEST_F(PsuFw, FlexUpgradeSendsTheWindowOfTheArchivesImage) {
    start("vendor=flex fw=boot");
    const auto path = put("flex.tgz", flex_archive());
    ASSERT_EQ(psu_upgrade_fw(0, 5, 1, path.c_str(), nullptr, err_, sizeof err_), 0) << err_;
    const auto c = ctl(0);
    // The window holds 0xD000 bytes, which is 53248, and 3328 blocks of 16 bytes cover it exactly.
    EXPECT_EQ(c.blocks, 3328u);
    EXPECT_EQ(c.mode, 0u); // back in its application
    const auto want = flex_bytes();
    // Addresses 0x2000..0xEFFF; the record at 0xF000 is loaded but never sent.
    EXPECT_EQ(image(0, 0xD000), std::vector<uint8_t>(want.begin(), want.begin() + 0xD000));
    EXPECT_EQ(c.image_len, 0xD000u);
    EXPECT_TRUE(staged().empty());
}

// Three refusals at different stages: 22 for a file name that does not fit, before any transfer;
// -1 when the supply will not unlock, before any block; 1 when the power check fails.
TEST_F(PsuFw, FlexFailuresBeforeAndAfterTheUnlock) {
    start("vendor=flex fw=boot refuse_unlock=1");
    const auto gz = put("flex.gz", gzip(ihex(flex_bytes(), 0x2000)));
    EXPECT_EQ(psu_upgrade_fw(0, 5, 1, gz.c_str(), nullptr, err_, sizeof err_), 22);
    EXPECT_EQ(std::string(err_), "Invalid PSU FPD file format (" + gz + ")");
    EXPECT_TRUE(xfers().empty());
    const auto path = put("flex.tgz", flex_archive());
    EXPECT_EQ(psu_upgrade_fw(0, 5, 1, path.c_str(), nullptr, err_, sizeof err_), -1);
    EXPECT_STREQ(err_, "Unable to enter Bootloader mode\n");
    EXPECT_EQ(ctl(0).blocks, 0u);
    EXPECT_TRUE(staged().empty());
    // Too few powered supplies: nothing is staged and the supply is not touched.
    start("vendor=flex fw=boot", "", kBoard, 0x40000);
    // Clearing the log lets the empty transfer list below speak for this upgrade alone.
    swd_sim_bus_clear_log();
    EXPECT_EQ(psu_upgrade_fw(0, 5, 1, path.c_str(), nullptr, err_, sizeof err_), 1);
    // Searching backwards from position 0 can only match at the start, so this tests a prefix; the
    // rest of the message is left open.
    EXPECT_EQ(std::string(err_).rfind("rc:1 (Please ensure at least 2 Power modules", 0), 0u) << err_;
    EXPECT_TRUE(xfers().empty());
}

TEST_F(PsuFw, FlexStatusAfterABlock) {
    // The trace handle outlives a single test, so it is created only if none exists yet. Without
    // it there would be no trace text to search.
    if (!psu_fw_lib_vtrace) psu_fw_library_vtrace_init(nullptr, nullptr);
    ASSERT_NE(psu_fw_lib_vtrace, nullptr);
    // STATUS_CML reports an error after an early block: traced, and the upgrade goes on.
    start("vendor=flex fw=boot cml_fail=100");
    const auto path = put("flex.tgz", flex_archive());
    ASSERT_EQ(psu_upgrade_fw(0, 5, 1, path.c_str(), nullptr, err_, sizeof err_), 0) << err_;
    std::vector<char> text(1 << 20);
    vtrace_read_text(psu_fw_lib_vtrace, text.data(), text.size());
    const std::string t = text.data();
    // The status read is 0x40; masked with 0x50 it stays 0x40, which differs from the expected 0.
    EXPECT_NE(t.find("[PSU_FW ERR]: FW unsuccessful page write: psu_verify_cmd_status fail: Expected data: 0x0, mask 0x50, data read 0x40."), std::string::npos) << t;
    EXPECT_NE(t.find("[PSU_FW INFO]: FW upgrade complete"), std::string::npos);
    // After the block before the last, all three reads fail: no return to the application.
    start("vendor=flex fw=boot cml_fail=3327");
    const auto again = put("flex.tgz", flex_archive());
    EXPECT_EQ(psu_upgrade_fw(0, 5, 1, again.c_str(), nullptr, err_, sizeof err_), -1);
    EXPECT_EQ(std::string(err_).rfind("FW page write reached max retry : psu_verify_cmd_status fail:", 0), 0u) << err_;
    EXPECT_EQ(ctl(0).mode, 2u);
    // All 3328 blocks have been counted although the upgrade fails, so the failure at 3327 does
    // not keep the last block from being sent.
    EXPECT_EQ(ctl(0).blocks, 3328u);
}

// Each case changes one thing about an archive, and one simulated supply serves them all. The
// closing checks on transfers and blocks therefore cover every case together.
TEST_F(PsuFw, ArchiveMembersThatAreNotPlainFilesRefuseTheArchive) {
    start("vendor=flex fw=boot");
    const std::string hex = ihex(flex_bytes(), 0x2000);
    std::string bad_header = ustar({{"PRI_V2.hex", hex, '0', ""}});
    // The name is altered after ustar() has computed the header, so the stored checksum belongs to
    // the old name.
    bad_header[0] = 'Q'; // checksum no longer matches
    std::string tar_only = ustar({{"PRI_V2.hex", hex, '0', ""}});
    const std::string good = gzip(tar_only);
    struct Case {
        const char *what;
        std::string file;
        const char *text;
    } cases[] = {
        {"symbolic link", gzip(ustar({{"PRI_L.hex", "", '2', "/etc/passwd"}})), "member PRI_L.hex is not a regular file (type 2)"},
        {"hard link", gzip(ustar({{"PRI_H.hex", "", '1', "readme.txt"}})), "member PRI_H.hex is not a regular file (type 1)"},
        {"character device", gzip(ustar({{"PRI_C.hex", "", '3', ""}})), "member PRI_C.hex is not a regular file (type 3)"},
        {"fifo", gzip(ustar({{"PRI_F.hex", "", '6', ""}})), "member PRI_F.hex is not a regular file (type 6)"},
        {"absolute name", gzip(ustar({{"/PRI_abs.hex", hex, '0', ""}})), "member name /PRI_abs.hex is not a plain file name"},
        {"parent directory", gzip(ustar({{"../PRI_up.hex", hex, '0', ""}})), "member name ../PRI_up.hex is not a plain file name"},
        {"sub-directory", gzip(ustar({{"fw/PRI_sub.hex", hex, '0', ""}})), "member name fw/PRI_sub.hex is not a plain file name"},
        {"member twice", gzip(ustar({{"PRI_V2.hex", hex, '0', ""}, {"PRI_V2.hex", "x", '0', ""}})), "cannot create staged file PRI_V2.hex"},
        {"no image member", gzip(ustar({{"readme.txt", "notes", '0', ""}})), "no PRI*.hex file in the archive"},
        {"bad member header", gzip(bad_header), "not a tar archive (bad member header)"},
        {"not compressed", tar_only, "not a gzip file"},
        {"cut short", good.substr(0, good.size() / 2), "decompression failed: "},
    };
    for (const auto &c : cases) {
        const auto path = put("bad.tgz", c.file);
        // Emptied so that a message left by the previous case cannot satisfy this one.
        err_[0] = '\0';
        EXPECT_EQ(psu_upgrade_fw(0, 5, 1, path.c_str(), nullptr, err_, sizeof err_), 1) << c.what;
        EXPECT_NE(std::string(err_).find(c.text), std::string::npos) << c.what << ": " << err_;
        // Nothing may remain staged, even where an earlier member was accepted before the refusal,
        // as with the name that occurs twice.
        EXPECT_TRUE(staged().empty()) << c.what;
    }
    // The member named with a parent directory must not have escaped into the test's own
    // directory.
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/PRI_up.hex"));
    EXPECT_TRUE(xfers().empty());
    EXPECT_EQ(ctl(0).blocks, 0u);
}

// Liteon small window: bytes 0..0xAFFF given, the window ends before the last one.
std::vector<uint8_t> liteon_bytes(uint32_t end, uint32_t seed) { return pattern(end + 1, seed); }
// Expected device contents: the generator makes end + 1 bytes, and the last is replaced by 0xFF
// because it is never sent. For end 0xAFFF that is 0xB000 bytes with index 0xAFFF blank.
std::vector<uint8_t> liteon_sent(uint32_t end, uint32_t seed) {
    auto b = liteon_bytes(end, seed);
    b[end] = 0xFF;
    return b;
}

std::mutex g_mu;
// The progress callback is a plain function pointer without a context argument, so its results
// have to go into globals, guarded by the mutex.
std::vector<std::pair<int, int>> g_progress;
void record_progress(int psu, int dev, int pct) {
    std::lock_guard<std::mutex> g(g_mu);
    // Supply and device are packed into one number: supply 0 with device 1 gives 1, supply 1 with
    // device 1 would give 101.
    g_progress.push_back({psu * 100 + dev, pct});
}

TEST_F(PsuFw, LiteonUpgradeWithProgress) {
    start("vendor=liteon fw=boot");
    const auto path = put("liteon.hex.gz", gzip(ihex(liteon_bytes(0xAFFF, 7), 0)));
    // The list is global and would otherwise carry entries from an earlier run.
    g_progress.clear();
    // The library takes the address of a function pointer, so this variable must stay alive until
    // the upgrade returns.
    psu_fw_progress_fn cell = record_progress;
    CaptureStdout();
    const int rc = psu_upgrade_fw(0, 7, 1, path.c_str(), &cell, err_, sizeof err_);
    const std::string out = GetCapturedStdout();
    ASSERT_EQ(rc, 0) << err_;
    EXPECT_NE(out.find("Entered Bootloader mode\n"), std::string::npos);
    EXPECT_NE(out.find("FW application write complete\n"), std::string::npos);
    EXPECT_EQ(image(0, 0xB000), liteon_sent(0xAFFF, 7));
    // 0xB000 bytes are 45056, or 2816 blocks of 16.
    EXPECT_EQ(ctl(0).blocks, 2816u);
    EXPECT_EQ(ctl(0).mode, 0u);
    std::vector<std::pair<int, int>> want;
    // Ten reports in steps of 9 are expected, in this order, ending at 90 and not 100.
    for (int pct : {9, 18, 27, 36, 45, 54, 63, 72, 81, 90}) want.push_back({1, pct});
    EXPECT_EQ(g_progress, want);
    EXPECT_TRUE(staged().empty());
}

// Two failing image checks are survived by sending the whole image again, so the third pass
// succeeds and the counter reads 3. A third failure uses up the passes.
TEST_F(PsuFw, LiteonRetriesAPassWhoseImageCheckFails) {
    start("vendor=liteon fw=boot last_fail=2");
    const auto path = put("liteon.hex.gz", gzip(ihex(liteon_bytes(0xAFFF, 8), 0)));
    CaptureStdout();
    const int rc = psu_upgrade_fw(0, 7, 1, path.c_str(), nullptr, err_, sizeof err_);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(rc, 0) << err_;
    EXPECT_NE(out.find("FW write failed, retry (1) .....\nFW write failed, retry (2) .....\n"), std::string::npos) << out;
    EXPECT_EQ(ctl(0).passes, 3u);
    EXPECT_EQ(image(0, 0xB000), liteon_sent(0xAFFF, 8));
    // Three failed passes end the upgrade, the supply left in its boot loader.
    start("vendor=liteon fw=boot last_fail=3");
    const auto again = put("liteon.hex.gz", gzip(ihex(liteon_bytes(0xAFFF, 8), 0)));
    CaptureStdout();
    EXPECT_EQ(psu_upgrade_fw(0, 7, 1, again.c_str(), nullptr, err_, sizeof err_), -1);
    // The text is dropped, but the call is needed to end the capture; Google Test allows only one
    // stdout capture at a time.
    GetCapturedStdout();
    EXPECT_EQ(std::string(err_).rfind("PSU_FW_LIB- psu_verify_cmd_status() failed --(psu_verify_cmd_status fail: Expected data: 0x1", 0), 0u) << err_;
    EXPECT_EQ(ctl(0).mode, 2u);
}

// Every case gets the same valid gzip data, so the outcome depends on the simulator keys or the
// file name alone. Unlike Flex, where an early status error is only traced, a status error after
// block 5 ends this upgrade.
TEST_F(PsuFw, LiteonFaults) {
    struct Case {
        const char *keys;
        std::string file;
        int rc;
        const char *text;
    } cases[] = {
        {"vendor=liteon fw=boot refuse_unlock=1", "fw.hex.gz", -1, "Unable to enter Bootloader mode\n"},
        {"vendor=liteon fw=boot cml_fail=5", "fw.hex.gz", -1, "PSU_FW_LIB- psu_verify_cmd_status() failed --(psu_verify_cmd_status fail: Expected data: 0x0, mask 0x50, data read 0x40. ) rc:0xffffffff"},
        {"vendor=liteon fw=boot", "fw.hex", 22, "Invalid PSU FPD file format ("},
        {"vendor=liteon fw=boot unlock=kRop", "fw.hex.gz", -1, "Unable to enter Bootloader mode\n"},
    };
    const std::string gz = gzip(ihex(liteon_bytes(0xAFFF, 9), 0));
    for (const auto &c : cases) {
        // Each case starts a fresh simulator, so no fault setting leaks into the next.
        start(c.keys);
        const auto path = put(c.file, gz);
        CaptureStdout();
        EXPECT_EQ(psu_upgrade_fw(0, 7, 1, path.c_str(), nullptr, err_, sizeof err_), c.rc) << c.keys;
        GetCapturedStdout();
        EXPECT_EQ(std::string(err_).rfind(c.text, 0), 0u) << c.keys << ": " << err_;
        EXPECT_TRUE(staged().empty());
    }
    // A file that is not gzip: nothing reaches the supply.
    start("vendor=liteon fw=boot");
    // The name ends in .gz and passes the name check, so the contents are what gets refused: 1
    // here, against 22 for a bad name.
    const auto plain = put("plain.gz", ihex(liteon_bytes(0xAFFF, 9), 0));
    EXPECT_EQ(psu_upgrade_fw(0, 6, 1, plain.c_str(), nullptr, err_, sizeof err_), 1);
    EXPECT_NE(std::string(err_).find("is not a gzip file"), std::string::npos) << err_;
    EXPECT_TRUE(xfers().empty());
}

// Both supplies upgraded at once: each upgrade stages in a directory of its own.
std::mutex g_cmu;
std::condition_variable g_cv;
// Supplies that have made their first progress call; both threads change it under g_cmu.
std::set<int> g_arrived;
// Maps each staging directory's name to its permission bits, followed by the names of the files in
// it.
std::map<std::string, std::vector<std::string>> g_seen;
std::string g_base;
// Holds each upgrade at its first progress call until the other has arrived, so both staging
// directories exist when they are listed. Later calls from the same supply find it already in the
// set and return at once.
void meet_and_look(int psu, int, int) {
    std::unique_lock<std::mutex> g(g_cmu);
    if (g_arrived.insert(psu).second) {
        g_cv.notify_all();
        // Waiting releases the mutex, which lets the other thread in. The predicate covers early
        // wake-ups and an arrival that came first; the 20-second limit keeps the test from hanging
        // if one upgrade never reports.
        g_cv.wait_for(g, std::chrono::seconds(20), [] { return g_arrived.size() == 2; });
        for (const auto &d : std::filesystem::directory_iterator(g_base)) {
            struct stat sb {};
            ::stat(d.path().c_str(), &sb);
            // to_string prints decimal, so mode 0700 is stored as "448"; the test builds its
            // expected value the same way.
            std::vector<std::string> files = {std::to_string(sb.st_mode & 0777)};
            for (const auto &f : std::filesystem::directory_iterator(d.path())) files.push_back(f.path().filename().string());
            g_seen[d.path().filename().string()] = files;
        }
    }
}

TEST_F(PsuFw, TwoSuppliesUpgradedAtOnceShareNoFile) {
    start("vendor=liteon fw=boot", "vendor=liteon fw=boot");
    g_arrived.clear();
    g_seen.clear();
    // Set before the threads start, so the callbacks can read it without racing this write.
    g_base = stage_base();
    // The images differ in both length and seed, so a mix-up between the two upgrades would show
    // in what either supply holds.
    const auto big = put("big.hex.gz", gzip(ihex(liteon_bytes(0x157FF, 1), 0)));
    const auto small = put("small.hex.gz", gzip(ihex(liteon_bytes(0xAFFF, 2), 0)));
    psu_fw_progress_fn cell = meet_and_look;
    // Starting values other than 0, so a result that was never assigned cannot pass for success.
    int rc0 = -99, rc1 = -99;
    char e0[500] = "", e1[500] = "";
    // Standard output belongs to the whole process, so one capture spans both threads and ends
    // after both are joined.
    CaptureStdout();
    std::thread t0([&] { rc0 = psu_upgrade_fw(0, 6, 1, big.c_str(), &cell, e0, sizeof e0); });
    std::thread t1([&] { rc1 = psu_upgrade_fw(1, 7, 1, small.c_str(), &cell, e1, sizeof e1); });
    t0.join();
    t1.join();
    GetCapturedStdout();
    EXPECT_EQ(rc0, 0) << e0;
    EXPECT_EQ(rc1, 0) << e1;
    EXPECT_EQ(image(0, 0x15800), liteon_sent(0x157FF, 1));
    EXPECT_EQ(image(1, 0xB000), liteon_sent(0xAFFF, 2));
    ASSERT_EQ(g_seen.size(), 2u);
    std::multiset<std::string> files;
    for (const auto &[dir, entries] : g_seen) {
        EXPECT_EQ(dir.rfind("psu_fw_", 0), 0u);
        // Two entries mean the permission bits plus exactly one file, so neither upgrade saw the
        // other's file in its directory.
        ASSERT_EQ(entries.size(), 2u) << dir;
        EXPECT_EQ(entries[0], std::to_string(0700));
        files.insert(entries[1]);
    }
    // Collected in a multiset because the order of the directory names is not tied to the
    // supplies, and a name staged twice would still show.
    EXPECT_EQ(files, (std::multiset<std::string>{"psu_0_fpd.hex", "psu_1_fpd.hex"}));
    EXPECT_TRUE(staged().empty());
}

} // namespace
