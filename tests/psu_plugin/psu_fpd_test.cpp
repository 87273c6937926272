// Firmware (FPD) requests of the diagnostics service's FPD client on the fixed chassis: the
// information answer, the request checks, busy and refused requests, the upgrade thread with each
// vendor's protocol against the simulated supply's firmware engine, the read-back check, and a
// supply taken out while its upgrade runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "levm.h"
#include "psu_fixture.h"
#include "psu_fpd.h"
#include "psu_fw_fixture.h"
#include "psu_part2.h"
#include "psu_vdui.h"

namespace {

// Supply 0's model keys as the scenario gives them.
constexpr const char kSupply0[] = "vendor=bel2ru version=2.7.3.8 fw=script";
constexpr uint32_t kOpSetFpga = 12;

// A Bel 2RU script that streams img in block writes, 50 % reported halfway.
std::string bel_script(const std::vector<uint8_t> &img) {
    std::string s = "W0200D202\n";
    char b[16];
    for (size_t off = 0; off < img.size(); off += 19) {
        const size_t n = std::min<size_t>(19, img.size() - off);
        std::snprintf(b, sizeof b, "W%02X00F7%02X", unsigned(n + 2), unsigned(n));
        s += b;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02X", img[off + i]);
            s += b;
        }
        s += "\n";
        if (off == 19 * (img.size() / 38)) s += "P32\n";
    }
    return s + "W0200D203\n";
}

// The fixed chassis with the diagnostics server of the tests: requests run at once on the test's
// thread, answers and notifications are captured. Supply 0 takes the model keys of keys().
class FpdChassis : public PsuChassis {
protected:
    virtual std::string keys() const { return kSupply0; }
    std::string scenario_text() override {
        std::string s = PsuChassis::scenario_text();
        s.replace(s.find(kSupply0), sizeof kSupply0 - 1, keys());
        return s;
    }
    void SetUp() override {
        PsuChassis::SetUp();
        if (HasFatalFailure()) return;
        // Three supplies powered: the firmware library's pre-check for an upgrade.
        ASSERT_EQ(0, psu_set(2, "insert"));
        vdui_fake_reset();
        vdui_fake_set_inline(1);
        start_plugin();
        arm();
        ASSERT_EQ(2, pem(0).fpd_cnt) << ring(psu_cb.tr_err) << ring(psu_cb.tr_main);
        // The "PWR" service registers the FPD callbacks; its client's connection makes it the FPD
        // client. One loop for the program, as a retired handle is destroyed on it later.
        static levm_t *loop = levm_create("fpd_test", 0);
        ASSERT_NE(nullptr, loop);
        psu_cb.node_ip = 0x7F000001;
        ASSERT_EQ(0, halvorn_psu_vdui_capi_server_init(loop));
        client_ = vdui_fake_connect(4242);
        ASSERT_EQ(1, psu::fpd_client_connected);
        dir_fw_ = view(0) + "/fw";
        std::filesystem::create_directories(dir_fw_);
        psu_fw_set_stage_base(dir_fw_.c_str());
    }
    void TearDown() override {
        EXPECT_TRUE(wait_for([] { return psu::fpd_threads_running() == 0; }));
        psu_fw_set_stage_base(nullptr);
        halvorn_psu_vdui_deactivate_service();
        vdui_fake_set_inline(0);
        vdui_fake_reset();
        PsuChassis::TearDown();
    }

    // An FPD's EID as a client names it (the supply's slot in its card field).
    inv_frwl_eid_t eid(uint32_t p, uint32_t i) { return psu::client_eid(p, pem(p).fpd[i].eid); }
    static void set_fpd_client(uint8_t connected) {
        psu::FpdLock l;
        psu::fpd_client_connected = connected;
    }
    std::string put(const std::string &name, const std::string &bytes) {
        const std::string path = view(0) + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    static vdui_fake_resp_t last() {
        vdui_fake_resp_t r{};
        EXPECT_GT(vdui_fake_resp_count(), 0u);
        vdui_fake_resp(vdui_fake_resp_count() - 1, &r);
        return r;
    }
    vdui_fake_resp_t info(const std::vector<inv_frwl_eid_t> &eids) {
        const vdui_fpga_info_req_t m{uint32_t(eids.size()), eids.data()};
        vdui_fake_get_fpga_info(client_, &m);
        return last();
    }
    static vdui_fpga_set_item_t item(const inv_frwl_eid_t &e, const std::string &path, int32_t major, int32_t minor) {
        vdui_fpga_set_item_t it{};
        it.eid = e;
        std::snprintf(it.path, sizeof it.path, "%s", path.c_str());
        it.major = major, it.minor = minor;
        return it;
    }
    vdui_fake_resp_t request(const std::vector<vdui_fpga_set_item_t> &items, std::vector<uint32_t> ops = {}) {
        if (ops.empty()) ops.assign(items.size(), kOpSetFpga);
        const vdui_fpga_set_req_t m{uint32_t(items.size()), items.data(), uint32_t(ops.size()), ops.data()};
        vdui_fake_set_fpga_info(client_, &m);
        return last();
    }
    // Waits for every upgrade thread to end; then the records sent to the client.
    std::vector<vdui_fpga_data_t> reports() {
        EXPECT_TRUE(wait_for([] { return psu::fpd_threads_running() == 0; })) << ring(psu_cb.tr_main);
        std::vector<vdui_fpga_data_t> v(vdui_fake_fpga_data(client_, nullptr, 0));
        v.resize(vdui_fake_fpga_data(client_, v.data(), unsigned(v.size())));
        return v;
    }
    bool all_idle() {
        for (uint32_t p = 0; p < psu_cb.pem_cnt; ++p)
            if (halvorn_psu_any_fpd_in_progress(p)) return false;
        return true;
    }
    // What the supply's firmware engine received.
    std::vector<uint8_t> received(size_t n) {
        std::vector<uint8_t> b(n);
        EXPECT_EQ(0, swd_sim_bus_mem(view(0).c_str(), 2, 0x2C4, 0x58, SWD_SIM_PSU_IMAGE_AT, b.data(), n, 0));
        return b;
    }
    int client_ = 0;
    std::string dir_fw_;
};

using FpdFixed = FpdChassis;

// The information answer: the records of the FPDs found, 1 for EIDs that name no supply's FPD,
// 12 while the supply is not ready; the requesting client becomes the FPD client.
TEST_F(FpdFixed, InformationAnswerPerEid) {
    inv_frwl_eid_t local = eid(0, 0), unknown = eid(0, 1);
    local.card = INV_FRWL_LOCAL_CARD;
    unknown.index = 7;
    EXPECT_EQ(100, eid(0, 0).card);
    EXPECT_EQ(101, eid(1, 0).card);
    auto r = info({eid(0, 0), eid(1, 1), local, unknown});
    EXPECT_EQ(0, r.result);
    ASSERT_EQ(4u, r.n);
    EXPECT_EQ((std::vector<int32_t>{0, 0, 1, 1}), std::vector<int32_t>(r.results, r.results + 4));
    EXPECT_EQ(1u, r.fpgas[0].upgradable);
    EXPECT_EQ(0u, r.fpgas[1].upgradable); // the Delta supply takes no upgrades on this chassis
    EXPECT_EQ(0x207u, r.fpgas[0].run_major);
    EXPECT_EQ(0x308u, r.fpgas[0].prog_minor);
    EXPECT_EQ(1u, r.fpgas[0].hw_major);
    EXPECT_EQ(2u, r.fpgas[0].hw_minor);
    EXPECT_TRUE(psu::same_entity(r.fpgas[1].eid, eid(1, 1)));
    EXPECT_EQ(101, r.fpgas[1].eid.card);
    EXPECT_NE(nullptr, psu_cb.client[4]);
    EXPECT_EQ(1u, pem(0).fpd[0].client_requested);
    EXPECT_EQ(0u, pem(0).fpd[1].client_requested);
    for (int blocked : {0, 1}) {
        pem(0).fpd[0].blocked = uint32_t(blocked);
        pem(0).hw_events = blocked ? 0 : 0x8;
        EXPECT_EQ(12, info({eid(0, 0)}).results[0]) << blocked;
    }
    pem(0).fpd[0].blocked = 0, pem(0).hw_events = 0;
    const vdui_fpga_info_req_t none{0, nullptr};
    vdui_fake_get_fpga_info(client_, &none);
    EXPECT_EQ(-8, last().result);
    EXPECT_EQ(0u, last().n);
}

// Status reports go only to an FPD the client asked about; progress 0 is stored without one, and
// progress for an item that is not running is not taken.
TEST_F(FpdFixed, ReportsOnlyForRequestedFpds) {
    info({eid(0, 0)});
    halvorn_psu_fpd_notify_status(0, 1);
    EXPECT_EQ(0u, vdui_fake_fpga_data(client_, nullptr, 0));
    halvorn_psu_fpd_notify_status(0, 0);
    EXPECT_EQ(1u, vdui_fake_fpga_data(client_, nullptr, 0));
    pem(0).fpd[0].state = 2, pem(0).fpd[0].progress = 7;
    pem_fpd_progress(0, 1, 0);
    EXPECT_EQ(0u, pem(0).fpd[0].progress);
    EXPECT_EQ(1u, vdui_fake_fpga_data(client_, nullptr, 0));
    pem_fpd_progress(0, 1, 40);
    EXPECT_EQ(2u, vdui_fake_fpga_data(client_, nullptr, 0));
    pem(0).fpd[0].state = 0;
    pem_fpd_progress(0, 1, 60);
    EXPECT_EQ(40u, pem(0).fpd[0].progress);
    EXPECT_EQ(2u, vdui_fake_fpga_data(client_, nullptr, 0));
}

// Each check with its result and text; a refused item starts nothing and leaves the bus open.
TEST_F(FpdFixed, RequestChecks) {
    const std::string img = put("fw.gz", gzip(bel_script(pattern(40, 1))));
    const std::string fifo = view(0) + "/fifo", link = view(0) + "/link.gz";
    ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
    ASSERT_EQ(0, symlink(img.c_str(), link.c_str()));
    inv_frwl_eid_t local = eid(0, 0), unknown = eid(0, 0);
    local.card = INV_FRWL_LOCAL_CARD;
    unknown.index = 9;
    vdui_fpga_set_item_t long_path = item(eid(0, 0), "", 2, 3);
    std::memset(long_path.path, 'a', sizeof long_path.path);
    struct Case {
        const char *what;
        vdui_fpga_set_item_t it;
        uint32_t op;
        int32_t result;
        std::string text;
    } cases[] = {
        {"operation 11", item(eid(0, 0), img, 2, 3), 11, 3,
         "Invalid operation request of '11' in request instance 0, the only valid operation type is VDUI_REQ_DEVICE_SET_FPGA (12)"},
        {"local card", item(local, img, 2, 3), 12, 1, "Can not find PSU EID: (65534/"},
        {"supply absent", item(eid(0, 0), img, 2, 3), 12, 1, "PSU 3 is not present to perform the requested FPD upgrade operation. EID - 103/"},
        {"path missing", item(eid(0, 0), view(0) + "/none.gz", 2, 3), 12, 3,
         "Cannot access image path \"" + view(0) + "/none.gz\" provided in request instance 0 - No such file or directory"},
        {"path too long", long_path, 12, 3, "Image path provided in request instance 0 is longer than 255 characters"},
        {"relative path", item(eid(0, 0), ".", 2, 3), 12, 3, "Image path \".\" provided in request instance 0 is not an absolute path"},
        {"link", item(eid(0, 0), link, 2, 3), 12, 3, "Image path \"" + link + "\" provided in request instance 0 is a symbolic link"},
        {"fifo", item(eid(0, 0), fifo, 2, 3), 12, 3, "Image path \"" + fifo + "\" provided in request instance 0 is not a regular file"},
        {"device", item(eid(0, 0), "/dev/null", 2, 3), 12, 3, "Image path \"/dev/null\" provided in request instance 0 is not a regular file"},
        {"directory", item(eid(0, 0), view(0), 2, 3), 12, 3, "Image path \"" + view(0) + "\" provided in request instance 0 is not a regular file"},
        {"unknown FPD", item(unknown, img, 2, 3), 12, 1, "Invalid FPD EID (100/6/9/35/9 PM/fw-pri)."},
        {"not upgradable", item(eid(1, 0), img, 2, 3), 12, 3, "FPD PM-PRI-FW of PSU 1 does not take firmware upgrades."},
        {"blocked", item(eid(0, 0), img, 2, 3), 12, 12, "PSU 0 is not ready for FPD."},
        {"input lost", item(eid(0, 0), img, 2, 3), 12, 12, "PSU 0 is not ready for FPD."},
    };
    for (auto &c : cases) {
        const std::string what = c.what;
        if (what == "supply absent") c.it.eid.card = 103;
        pem(0).fpd[0].blocked = what == "blocked";
        pem(0).hw_events = what == "input lost" ? 0x8 : 0;
        const auto r = request({c.it}, {c.op});
        EXPECT_EQ(0, r.result) << c.what;
        EXPECT_EQ(c.result, r.results[0]) << c.what;
        EXPECT_EQ(0u, std::string(r.text).rfind(c.text, 0)) << c.what << ": " << r.text;
        EXPECT_TRUE(all_idle()) << c.what;
        EXPECT_EQ(0u, psu::fpd_threads_running()) << c.what;
    }
    pem(0).fpd[0].blocked = 0, pem(0).hw_events = 0;
    // No lists, or lists beyond the bound: the request as a whole.
    const auto r = request({item(eid(0, 0), img, 2, 3)}, {12, 12, 12});
    EXPECT_EQ(0, r.result); // more operations than items is not an error
    EXPECT_TRUE(wait_for([] { return psu::fpd_threads_running() == 0; }));
    const vdui_fpga_set_req_t none{0, nullptr, 1, nullptr};
    vdui_fake_set_fpga_info(client_, &none);
    EXPECT_EQ(-8, last().result);
    EXPECT_STREQ("Invalid EID/OP count (0/0).", last().text);
    std::vector<vdui_fpga_set_item_t> many(1025, item(eid(0, 0), img, 2, 3));
    EXPECT_EQ(-8, request(many).result);
    EXPECT_TRUE(all_idle());
}

// An item still in progress holds the request for 21 waits of 5 ms, then the whole request is
// refused with 9, and what it had accepted goes back to idle.
TEST_F(FpdFixed, BusyItemRefusesTheRequest) {
    const std::string img = put("fw.gz", gzip(bel_script(pattern(40, 2))));
    pem(0).fpd[1].state = 2; // an upgrade of the second controller still running
    clear_observations();
    const auto r = request({item(eid(0, 0), img, 2, 3), item(eid(0, 1), img, 2, 3)});
    EXPECT_EQ((std::vector<int32_t>{9, 9}), std::vector<int32_t>(r.results, r.results + 2));
    EXPECT_STREQ("Cannot process FPD upgrade request as another upgrade operation is still in progress. Please retry later.", r.text);
    const auto w = waits_ms();
    EXPECT_EQ(21, std::count(w.begin(), w.end(), 5u));
    EXPECT_EQ(0u, pem(0).fpd[0].state);
    EXPECT_EQ('\0', pem(0).fpd[0].path[0]);
    EXPECT_EQ(0u, psu::fpd_threads_running());
    pem(0).fpd[1].state = 0;
    EXPECT_TRUE(all_idle());
}

// Without the FPD client the thread does not start: 9, and the item is idle again.
TEST_F(FpdFixed, NoThreadWithoutTheFpdClient) {
    const std::string img = put("fw.gz", gzip(bel_script(pattern(40, 3))));
    set_fpd_client(0);
    const auto r = request({item(eid(0, 0), img, 2, 3)});
    EXPECT_EQ(9, r.results[0]);
    EXPECT_STREQ("Failed to start FPD thread.", r.text);
    EXPECT_TRUE(all_idle());
    EXPECT_EQ(PSU_RC_INVALID, halvorn_start_pem_fpd_upg_thread(0, 0));
}

// A library failure, a read-back that differs from the expected version, and a version the
// vendor code cannot split: state 5 with the reason, the running version kept, the item idle.
TEST_F(FpdFixed, FailuresAreReportedAndReleaseTheItem) {
    info({eid(0, 0), eid(0, 1)});
    const std::string good = put("fw.gz", gzip(bel_script(pattern(40, 4))));
    const std::string bad = put("bad.gz", gzip("W0402F6A55A\nW0300D20155\n"));
    pem(0).fpd[1].run_major = 0x11, pem(0).fpd[1].run_minor = 0x22;
    struct Case {
        const char *what;
        uint32_t fpd;
        std::string path;
        int32_t minor;
        std::string text;
    } cases[] = {
        {"library", 0, bad, 3, "data mismatch read :0x0 expected  :0x5aa5"},
        {"read-back", 0, good, 4, "PSU 0 FW version mismatch after FPD, Expected:2.4, Readback:2.3."},
        {"no rule", 1, good, 3, "PSU 0 FW version cannot be checked after FPD: no version rule for vendor code 1, device 2."},
    };
    for (const auto &c : cases) {
        vdui_fake_clear_captures();
        const uint32_t run[2] = {pem(0).fpd[c.fpd].run_major, pem(0).fpd[c.fpd].run_minor};
        EXPECT_EQ(0, request({item(eid(0, c.fpd), c.path, 2, c.minor)}).results[0]) << c.what;
        const auto v = reports();
        ASSERT_FALSE(v.empty()) << c.what;
        EXPECT_EQ(2u, v.front().state) << c.what;
        EXPECT_EQ(5u, v.back().state) << c.what;
        EXPECT_EQ(0u, std::string(v.back().error_text).rfind(c.text, 0)) << c.what << ": " << v.back().error_text;
        EXPECT_EQ(100u, v.back().progress) << c.what;
        // The running version, reported and kept, not the requested one.
        EXPECT_EQ(run[0], v.back().run_major) << c.what;
        EXPECT_EQ(run[1], v.back().prog_minor) << c.what;
        EXPECT_EQ(run[0], pem(0).fpd[c.fpd].run_major) << c.what;
        EXPECT_EQ(run[1], pem(0).fpd[c.fpd].run_minor) << c.what;
        EXPECT_TRUE(all_idle()) << c.what;
        EXPECT_EQ('\0', pem(0).fpd[c.fpd].path[0]) << c.what;
    }
}

// On a chassis outside the named groups a "POG" supply gets vendor code 3, which the library
// refuses: state 5 with its text.
TEST_F(FpdFixed, VendorTheLibraryRefuses) {
    info({eid(0, 0)});
    const std::string good = put("fw.gz", gzip(bel_script(pattern(40, 5))));
    ctx_.pd_chassis_type = 0x6001010b;
    EXPECT_EQ(3u, psu::fpd_vendor_code(0));
    EXPECT_EQ(0, request({item(eid(0, 0), good, 2, 3)}).results[0]);
    const auto v = reports();
    ctx_.pd_chassis_type = chassis_type();
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(5u, v.back().state);
    EXPECT_EQ(0u, std::string(v.back().error_text).find("Incorrect PSU vendor option")) << v.back().error_text;
    EXPECT_TRUE(all_idle());
}

// Two items of one request run one after the other on one thread, each back to idle.
TEST_F(FpdFixed, ItemsOfARequestRunInTurn) {
    info({eid(0, 0), eid(0, 1)});
    const std::string img = put("fw.gz", gzip(bel_script(pattern(40, 6))));
    const auto r = request({item(eid(0, 0), img, 2, 3), item(eid(0, 1), img, 2, 3)});
    EXPECT_EQ((std::vector<int32_t>{0, 0}), std::vector<int32_t>(r.results, r.results + 2));
    const auto v = reports();
    std::vector<std::pair<uint16_t, uint32_t>> seen;
    for (const auto &d : v)
        if (d.state == 3 || d.state == 5) seen.push_back({d.eid.index, d.state});
    EXPECT_EQ((std::vector<std::pair<uint16_t, uint32_t>>{{0, 3}, {1, 5}}), seen);
    EXPECT_TRUE(all_idle());
}

// A supply taken out while its upgrade runs: the removal resets the item, the thread's result is
// neither written into it nor reported, and the bus stays the library's until the thread is out.
TEST_F(FpdFixed, RemovalDuringTheUpgrade) {
    info({eid(0, 0)});
    const std::string img = put("fw.gz", gzip(bel_script(pattern(400, 7))));
    pthread_mutex_t *bus = psu_fw_pem_lock(0);
    ASSERT_NE(nullptr, bus);
    pthread_mutex_lock(bus); // the upgrade waits for the bus
    EXPECT_EQ(0, request({item(eid(0, 0), img, 2, 3)}).results[0]);
    EXPECT_TRUE(wait_for([&] { return halvorn_psu_is_fpd_in_progress(0, 0) && pem(0).fpd[0].state == 2; }));
    ASSERT_EQ(0, psu_set(0, "remove"));
    halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
    EXPECT_EQ(0, pem(0).present);
    EXPECT_EQ(0u, pem(0).fpd[0].state);
    EXPECT_TRUE(halvorn_psu_any_fpd_in_progress(0)); // the library still holds the supply
    const size_t before = vdui_fake_fpga_data(client_, nullptr, 0);
    pthread_mutex_unlock(bus);
    const auto v = reports();
    EXPECT_EQ(before, v.size());
    EXPECT_EQ(0u, pem(0).fpd[0].state);
    EXPECT_EQ(0u, pem(0).fpd[0].progress);
    EXPECT_FALSE(halvorn_psu_any_fpd_in_progress(0));
    EXPECT_NE(std::string::npos, ring(psu_cb.tr_err).find("PSU 0 FPD 0 was reset during its upgrade"));
}

// A supply taken out and put back with the same FRU type keeps its lists; its FPD items take
// upgrades again as its description and vendor say (the Delta supply's still do not).
TEST_F(FpdFixed, SupplyPutBackTakesUpgradesAgain) {
    for (uint32_t p : {0u, 1u}) {
        const uint32_t before = pem(p).fpd[0].upgradable;
        const psu_fpd_info_t *items = pem(p).fpd;
        ASSERT_EQ(0, psu_set(p, "remove"));
        halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
        EXPECT_EQ(0u, pem(p).fpd[0].upgradable) << p;
        ASSERT_EQ(0, psu_set(p, "insert"));
        halvorn_update_pem_presence(0, 0, psu_cb.pem_cnt);
        EXPECT_EQ(items, pem(p).fpd) << p; // the same lists
        EXPECT_EQ(p == 0 ? 1u : 0u, before) << p;
        for (uint32_t i = 0; i < pem(p).fpd_cnt; ++i) EXPECT_EQ(before, pem(p).fpd[i].upgradable) << p << "/" << i;
        EXPECT_EQ(before, info({eid(p, 0)}).fpgas[0].upgradable) << p;
    }
}

// The vendor-code table and the version splits.
TEST_F(FpdFixed, VendorCodesAndVersionSplits) {
    struct Code {
        uint32_t chassis;
        uint8_t vendor, dc;
        const char *serial;
        uint32_t code;
    } codes[] = {
        {0x60010100, 6, 0, "DCI0000SIM2", 1}, {0x60010103, 5, 0, "LIT", 6},  {0x60010103, 5, 1, "LIT", 7},
        {0x60010103, 6, 0, "DCH", 15},        {0x60010206, 4, 1, "SDG", 11}, {0x60010206, 4, 0, "SDG", 15},
        {0x60010206, 5, 1, "LIT", 14},        {0x60010206, 5, 0, "LIT", 13}, {0x6001010b, 7, 0, "XARTX", 4},
        {0x6001010b, 7, 0, "POG", 3},         {0x60010200, 0, 0, "PST", 5},  {0x60010200, 0, 0, "ZZZ", 15},
    };
    for (const auto &c : codes) {
        ctx_.pd_chassis_type = c.chassis;
        pem(3).vendor = c.vendor, pem(3).dc = c.dc;
        std::snprintf(pem(3).serial, sizeof pem(3).serial, "%s", c.serial);
        EXPECT_EQ(c.code, psu::fpd_vendor_code(3)) << std::hex << c.chassis << " " << c.serial;
    }
    ctx_.pd_chassis_type = chassis_type();
    struct Split {
        uint32_t code, dev;
        bool ok;
        uint32_t major, minor;
    } splits[] = {
        {1, 1, true, 0x12, 0x56}, {1, 2, false, 0, 0},      {11, 1, true, 0x12, 0x34}, {13, 2, true, 0x56, 0x78},
        {14, 3, false, 0, 0},     {5, 9, true, 0x1234, 0x5678},
    };
    for (const auto &s : splits) {
        uint32_t major = 0, minor = 0;
        EXPECT_EQ(s.ok, translate_version(0x12345678, s.code, s.dev, &major, &minor)) << s.code << "/" << s.dev;
        if (s.ok) {
            EXPECT_EQ(std::make_pair(s.major, s.minor), std::make_pair(major, minor)) << s.code << "/" << s.dev;
        }
    }
}

// One upgrade per vendor protocol through the request, the thread and the library, against the
// supply's firmware engine: done (3) after the read-back, the image the engine received byte for
// byte, progress reported on the way.
struct Protocol {
    const char *name;
    const char *keys;
    uint32_t chassis;
    uint8_t vendor, dc;
    const char *serial;
    uint32_t code, fpd;
    bool progress;
    const char *file_name;
    std::function<std::string()> file;
    std::function<std::vector<uint8_t>()> sent;
};

std::vector<uint8_t> liteon_image() {
    auto b = pattern(0xB000, 11);
    b.back() = 0xFF; // the small window ends before the last byte
    return b;
}
std::vector<uint8_t> flex_image() {
    const auto b = pattern(0xD010, 12);
    return std::vector<uint8_t>(b.begin(), b.begin() + 0xD000);
}

const Protocol kProtocols[] = {
    {"bel_script", "vendor=bel2ru version=2.7.3.8 fw=script", 0x60010100, 2, 0, "POG0000SIM1", 1, 0, true, "bel.txt.gz",
     [] { return gzip(bel_script(pattern(300, 10))); }, [] { return pattern(300, 10); }},
    {"liteon_boot", "vendor=liteon version=2.7.3.8 fw=boot", 0x60010103, 5, 1, "LIT0000SIM1", 7, 0, true, "liteon.hex.gz",
     [] { return gzip(ihex(pattern(0xB000, 11), 0)); }, liteon_image},
    {"sony_mcu", "vendor=sony version=2.7.3.8 fw=mcu", 0x60010206, 4, 1, "SDG0000SIM1", 11, 1, true, "sony.bin",
     [] {
         const auto b = pattern(4096, 13);
         return std::string(b.begin(), b.end());
     },
     [] { return pattern(4096, 13); }},
    {"liteon_1ru_mcu", "vendor=liteon1ru version=2.7.3.8 fw=mcu", 0x60010206, 5, 0, "LIT0000SIM1", 13, 0, true, "liteon.bin",
     [] {
         const auto b = pattern(1024, 14);
         return std::string(b.begin(), b.end());
     },
     [] { return pattern(1024, 14); }},
    {"flex_boot", "vendor=flex version=2.7.3.8 fw=boot", 0x60010200, 0, 0, "PST0000SIM1", 5, 0, false, "flex.tgz",
     [] {
         const auto b = pattern(0xD010, 12);
         return gzip(ustar({{"PRI_V2.hex", ihex(b, 0x2000), '0', ""}}));
     },
     flex_image},
};

class FpdProtocols : public FpdChassis, public ::testing::WithParamInterface<Protocol> {
protected:
    std::string keys() const override { return GetParam().keys; }
};

TEST_P(FpdProtocols, UpgradeToDone) {
    const Protocol &c = GetParam();
    swd_clock_record(0); // an upgrade waits a great many times
    ctx_.pd_chassis_type = c.chassis;
    pem(0).vendor = c.vendor, pem(0).dc = c.dc;
    std::snprintf(pem(0).serial, sizeof pem(0).serial, "%s", c.serial);
    ASSERT_EQ(c.code, psu::fpd_vendor_code(0));
    const uint32_t dev = pem(0).fpd[c.fpd].dev_id;
    uint32_t word = 0, major = 0, minor = 0;
    char err[500] = "";
    ASSERT_EQ(0, psu_get_fw_ver(0, int(c.code), &word, err, sizeof err)) << err;
    ASSERT_TRUE(translate_version(word, c.code, dev, &major, &minor));
    info({eid(0, c.fpd)});
    const std::string path = put(c.file_name, c.file());
    EXPECT_EQ(0, request({item(eid(0, c.fpd), path, int32_t(major), int32_t(minor))}).results[0]) << last().text;
    const auto v = reports();
    ctx_.pd_chassis_type = chassis_type();
    ASSERT_GE(v.size(), 2u) << ring(psu_cb.tr_err);
    EXPECT_EQ(2u, v.front().state);
    if (c.progress) {
        EXPECT_TRUE(std::any_of(v.begin(), v.end() - 1, [](const vdui_fpga_data_t &d) { return d.state == 2 && d.progress > 0; }));
    }
    const vdui_fpga_data_t &done = v.back();
    EXPECT_EQ(3u, done.state) << done.error_text << ring(psu_cb.tr_err);
    EXPECT_EQ(100u, done.progress);
    EXPECT_EQ(major, done.run_major);
    EXPECT_EQ(minor, done.prog_minor);
    EXPECT_EQ(major, pem(0).fpd[c.fpd].run_major);
    EXPECT_EQ(minor, pem(0).fpd[c.fpd].sec_minor);
    const auto want = c.sent();
    EXPECT_EQ(want, received(want.size()));
    EXPECT_TRUE(all_idle());
}

INSTANTIATE_TEST_SUITE_P(Vendors, FpdProtocols, ::testing::ValuesIn(kProtocols),
                         [](const ::testing::TestParamInfo<Protocol> &i) { return std::string(i.param.name); });

} // namespace
