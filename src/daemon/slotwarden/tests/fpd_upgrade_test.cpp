// FPD driver binding and the upgrade queue in the daemon's process, driven from the FPD driver
// stand-in's side: registration order and records, the callbacks' answers, the road of a request
// through the queue and the "FPD Upgrade" thread to the handler, and the requests it refuses.
#include <mqueue.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fpd_drv.h"
#include "ring_text.h"
#include "swd_fpd_upgrade.h"
#include "swd_fpd_vpmi.h"
#include "swd_hal.h"
#include "swd_node_service.h"
#include "swd_spiflash.h"
#include "swd_trace.h"
#include "vpmi.h"
#include "vtrace.h"
#include "ysm.h"

namespace {

// kSlot is the slot the upgrade messages must name to find this card. kBoard is the board type
// that controller_fw() accepts. The location "0/5/CPU0", spelled out in set_up_card() and in
// expected texts, repeats the slot, so a new kSlot needs those strings changed too.
constexpr uint32_t kSlot = 5, kBoard = 27004;

// One row of kFpds. dev is the device type and also the index of the FPD's block in
// local_card_info.sfop, so MbIoFpga with dev 4 claims sfop[4]. seq decides the registration order.
struct Fpd {
    const char *name;
    uint32_t dev, seq, init_state;
};
// Upgrade sequences out of table order; "Bios" has not been reported yet.
const Fpd kFpds[] = {{"IoFpga", 0, 1, SWD_FPD_INIT_READY},
                     {"IoFpgaGolden", 1, 3, SWD_FPD_INIT_READY},
                     {"Bios", 2, 0, SWD_FPD_INIT_NOT_READY},
                     {"MbIoFpga", 4, 2, SWD_FPD_INIT_READY}};

// Gives 1 for kBoard and 0 for other boards. It is stored as a plain void pointer, so its
// signature must stay the one the caller casts back to.
uint8_t controller_fw(uint32_t board) { return board == kBoard; }
uint8_t on_reload() { return 1; }
swd_hal_vft_t g_hal{};

// Polls every 2 ms, so the default allows 5000 rounds. The sum counts sleeps and not the time
// pred() takes, so the real limit can be longer. The check after the loop catches a condition that
// came true during the last sleep.
bool eventually(const std::function<bool()> &pred, int timeout_ms = 10000) {
    for (int waited = 0; waited < timeout_ms; waited += 2) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return pred();
}

// Searches the text the trace buffer holds, which may include lines of earlier tests. A match
// proves something only if no earlier test could have traced the same text.
bool fpd_traced(const std::string &text) { return ring_text_of(slotwarden_vtrace_fpd).find(text) != std::string::npos; }

// Returns a pointer into local_card_info, so a test that writes through it changes the card for
// the tests after it. An unknown name gives null, and most callers use the result unchecked, so
// the name must come from kFpds.
fpd_data_t *fpd_named(const char *name) {
    for (uint32_t i = 0; i < local_card_info.fpd_count; ++i)
        if (strcmp(local_card_info.fpd[i].name, name) == 0) return &local_card_info.fpd[i];
    return nullptr;
}

// The local card with its FPDs, registered with the driver once per program.
void set_up_card() {
    swd_card_info_t &c = local_card_info;
    c.slot = kSlot;
    c.board_type = kBoard;
    // 1 goes in the upper 16 bits and 2 in the lower, 0x00010002. The same pair is written to
    // hw_major and hw_minor of the FPDs below.
    c.hw_version = 1u << 16 | 2u;
    // 19 characters, one more than the registration test expects in card_name, so that the cut
    // after 18 shows.
    snprintf(c.pid, sizeof c.pid, "%s", "PID-ABCDEFGHIJKLMNO");
    snprintf(c.location_name, sizeof c.location_name, "0/5/CPU0");
    // fpd_count serves as the write index in the loop and must start at 0. After the four rows it
    // is 4.
    c.fpd_count = 0;
    for (const Fpd &f : kFpds) {
        fpd_data_t &d = c.fpd[c.fpd_count];
        d = fpd_data_t{};
        // Zeroed first because the registration test compares EIDs byte for byte. The index is the
        // FPD's position, 0 to 3, which leaves 77 free as an EID of no FPD.
        inv_eid_t e{};
        e.type = INV_EID_TYPE_FPD;
        e.cls = INV_EID_CLASS_FPD;
        e.subtype = INV_EID_SUBTYPE_FPD;
        e.index = uint16_t(c.fpd_count);
        snprintf(e.path, sizeof e.path, "%s", f.name);
        swd_fpd_set_inv_eid(&d, &e);
        snprintf(d.name, sizeof d.name, "%s", f.name);
        // The length leaves out the terminating zero: "IoFpgaGolden" gives 12.
        d.name_len = uint8_t(strlen(f.name));
        d.dev_type = f.dev;
        d.upg_seq = f.seq;
        d.init_state = f.init_state;
        d.card_index = SWD_FPD_LOCAL_CARD_INDEX;
        d.hw_major = 1;
        d.hw_minor = 2;
        // Running and installed versions are both 1.4, the state ImageVersionFlags puts back when
        // it is done.
        d.run_major = d.inst_major = 1;
        d.run_minor = d.inst_minor = 4;
        c.fpd_count++;
    }
    // Registration is skipped while this flag is 0, so it must be set before
    // swd_fpd_drv_init_all() runs.
    swd_cb.nodeid_valid = 1;
    swd_cb.nodeid = nodeid_t{1, 2, 0, kSlot, 0};
    g_hal.hal_controller_fw_supported = reinterpret_cast<void *>(controller_fw);
    g_hal.hal_auto_fpd_upgrade_on_reload = reinterpret_cast<void *>(on_reload);
    swd_hal = &g_hal;
}

class Env : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(0, swd_create_trace_buffers());
        // POSIX queue names are visible to the whole system, so the process id keeps two test runs
        // apart, as in /swd_fpd_upg_test.4711. The name is set before swd_fpd_upgrade_init() is
        // called.
        setenv(SWD_FPD_UPG_QUEUE_ENV, ("/swd_fpd_upg_test." + std::to_string(getpid())).c_str(), 1);
        set_up_card();
        swd_fpd_upgrade_init();
        // The FPD Client thread carries the platform-management client; its loop is the driver's.
        ASSERT_TRUE(eventually([] { return swd_fpd_levm != nullptr && swd_fpd_vpmi_state() == SWD_VPMI_CONNECTED; }));
        // Clears the counters before registering, so that the first test can expect exact numbers:
        // three registrations and one call of each card-wide kind.
        fpd_drv_stub_reset();
        swd_fpd_drv_init_all(&local_card_info);
    }
};
// A static initializer, so the environment is known before the tests run. GoogleTest owns the
// object and deletes it, and the pointer itself is not used again.
[[maybe_unused]] ::testing::Environment *const fpd_env = ::testing::AddGlobalTestEnvironment(new Env);

TEST(FpdDriverBinding, ReadyFpdsRegisterHighestUpgradeSequenceFirst) {
    ASSERT_EQ(3u, fpd_drv_stub_registration_count());
    const char *order[] = {"IoFpgaGolden", "MbIoFpga", "IoFpga"};
    std::vector<void *> ctxs;
    for (size_t i = 0; i < 3; ++i) {
        fpd_drv_reg_t r;
        void *ctx = nullptr;
        ASSERT_EQ(0, fpd_drv_stub_registration(i, &r, &ctx));
        const fpd_data_t *f = fpd_named(order[i]);
        ASSERT_NE(nullptr, f);
        EXPECT_STREQ(order[i], r.name);
        EXPECT_EQ(strlen(order[i]), r.name_len);
        EXPECT_EQ(0, memcmp(r.eid, f->eid, sizeof r.eid));
        EXPECT_EQ(0, memcmp(r.node_id, &swd_cb.nodeid, sizeof r.node_id));
        EXPECT_EQ(kBoard, r.board_type);
        EXPECT_STREQ("PID-ABCDEFGHIJKLMN", r.card_name);  // the PID's first 18 characters
        EXPECT_EQ(1u, r.hw_major);
        EXPECT_EQ(2u, r.hw_minor);
        // This is why Env waits for swd_fpd_levm before registering: the pointer is copied into
        // each record as it stands at that moment.
        EXPECT_EQ(static_cast<void *>(swd_fpd_levm), r.user_data);
        EXPECT_EQ(swd_fpd_drv_upgrade_request_cb, r.upgrade_request);
        EXPECT_EQ(swd_fpd_drv_obfl_log_cb, r.obfl_log);
        // The context the driver handed out must be kept in the FPD's own record.
        EXPECT_EQ(ctx, f->drv_ctx);
        EXPECT_EQ(uint32_t(SWD_FPD_DRV_INIT_DONE), f->init_state);
        // Compares with the contexts of the earlier rounds, so two FPDs sharing one context would
        // fail here.
        for (void *other : ctxs) EXPECT_NE(other, ctx);
        ctxs.push_back(ctx);
    }
    // Not acknowledged yet: left out.
    EXPECT_EQ(uint32_t(SWD_FPD_INIT_NOT_READY), fpd_named("Bios")->init_state);
    EXPECT_EQ(nullptr, fpd_named("Bios")->drv_ctx);
    // Three FPDs were registered, but this call and the next are made once for the card.
    EXPECT_EQ(1u, fpd_drv_stub_controller_fw_calls());
    EXPECT_EQ(1u, fpd_drv_stub_oir_calls());
}

// Uses a card of its own, so the FPDs of local_card_info keep their registrations. With sequences
// 0, 1 and 7 on three FPDs, the pass asks for 2, 1 and 0: 2 is missing and traced, Dev1 is
// refused, Dev0 registers. Dev2 with sequence 7 is not reached, hence one new registration.
TEST(FpdDriverBinding, FailedInitKeepsTheFpdReadyAndInvalidNodeIdRegistersNothing) {
    swd_card_info_t card{};
    card.slot = 9;
    snprintf(card.location_name, sizeof card.location_name, "0/9/CPU0");
    card.fpd_count = 3;
    for (uint32_t i = 0; i < 3; ++i) {
        snprintf(card.fpd[i].name, sizeof card.fpd[i].name, "Dev%u", i);
        card.fpd[i].upg_seq = i == 2 ? 7 : i;  // a gap: no sequence 2
        card.fpd[i].init_state = SWD_FPD_INIT_READY;
    }
    const size_t regs = fpd_drv_stub_registration_count();
    // One scripted result, taken by the first init call, which is Dev1's. The call for Dev0 after
    // it finds the script used up and succeeds.
    const int rcs[] = {0x16};
    fpd_drv_stub_script_init(rcs, 1);
    swd_fpd_drv_init_all(&card);
    EXPECT_EQ(regs + 1, fpd_drv_stub_registration_count());
    EXPECT_EQ(uint32_t(SWD_FPD_INIT_READY), card.fpd[1].init_state);  // sequence 1 first, refused
    EXPECT_EQ(nullptr, card.fpd[1].drv_ctx);
    EXPECT_EQ(uint32_t(SWD_FPD_DRV_INIT_DONE), card.fpd[0].init_state);
    EXPECT_TRUE(fpd_traced("FPD driver init failed for Dev1 on 0/9/CPU0"));
    EXPECT_TRUE(fpd_traced("Could not find FPD image with upgrade sequence of 2 to perform FPD driver init"));

    // Dev1 is still ready here, so a pass that ignored the flag would have something to register
    // and would raise the call count.
    swd_cb.nodeid_valid = 0;
    const unsigned calls = fpd_drv_stub_init_calls();
    swd_fpd_drv_init_all(&card);
    // Put back before the checks because swd_cb is shared with the later tests.
    swd_cb.nodeid_valid = 1;
    EXPECT_EQ(calls, fpd_drv_stub_init_calls());
    EXPECT_TRUE(fpd_traced("[FPD] ERROR: Nodeid not valid for slot 9"));
}

std::vector<std::string> g_syslog;
std::mutex g_syslog_mu;
// Keeps message texts in arrival order, under a lock because messages can come from other threads.
// A null text is stored as an empty string, so it still counts.
void capture(const ysm_msg_rec_t *, int, const char *text, void *) {
    std::lock_guard<std::mutex> g(g_syslog_mu);
    g_syslog.emplace_back(text ? text : "");
}

// Expected messages: one for io and one for boot in the first round, none in the second, then one
// for io after it has been back on the primary image. The other board type adds none, which makes
// three.
TEST(FpdDriverBinding, BackupImageIsLoggedOncePerFpdWhileItRuns) {
    swd_card_info_t card{};
    snprintf(card.iofpga[0].backup_text, sizeof card.iofpga[0].backup_text, "golden 1.2");
    snprintf(card.bootldr.backup_text, sizeof card.bootldr.backup_text, "bios backup");
    fpd_data_t io{}, boot{}, other{};
    // Type 0 is matched with card.iofpga[0] and type 2 with card.bootldr. Type 3 belongs to
    // neither and must stay silent.
    io.dev_type = 0;
    boot.dev_type = 2;
    other.dev_type = 3;
    ysm_set_capture(capture, nullptr);
    card.board_type = kBoard;
    card.iofpga[0].running_backup = 1;
    card.bootldr.running_backup = 1;
    for (int i = 0; i < 2; ++i)
        for (fpd_data_t *f : {&io, &boot, &other}) swd_fpd_log_backup_loaded("0/9/CPU0", f, &card);
    card.iofpga[0].running_backup = 0;  // back on the primary: logged again when it falls back
    swd_fpd_log_backup_loaded("0/9/CPU0", &io, &card);
    // The call made while the primary image runs clears the mark, and this allows the next
    // fallback to be logged.
    EXPECT_EQ(0, io.backup_logged);
    card.iofpga[0].running_backup = 1;
    swd_fpd_log_backup_loaded("0/9/CPU0", &io, &card);
    card.board_type = 27061;  // the trust-anchor FPGA's own backup is not the I/O FPGA's
    // Clears the mark by hand, so that the silence of the next call must come from the board type
    // and not from an earlier message.
    io.backup_logged = 0;
    swd_fpd_log_backup_loaded("0/9/CPU0", &io, &card);
    ysm_set_capture(nullptr, nullptr);
    std::lock_guard<std::mutex> g(g_syslog_mu);
    // An assertion that stops the test, because the lines below index the vector.
    ASSERT_EQ(3u, g_syslog.size());
    EXPECT_NE(std::string::npos, g_syslog[0].find("Detected Backup IOFPGA image running on 0/9/CPU0 - golden 1.2"));
    EXPECT_NE(std::string::npos, g_syslog[1].find("Detected Backup Bootloader image running on 0/9/CPU0 - bios backup"));
    EXPECT_NE(std::string::npos, g_syslog[2].find("Detected Backup IOFPGA image"));
    EXPECT_EQ(0, other.backup_logged);
}

TEST(FpdDriverCallbacks, ImageVersionFlags) {
    constexpr uint32_t U = SWD_FPD_VER_UNKNOWN;
    // An unknown running version sets its own flags even when the installed one is unknown too. An
    // unknown installed version alone marks both sides with 0x40. A failed signature also marks
    // both with 0x40, but a pending cold reset takes the mark off the installed side.
    const struct {
        uint32_t run, inst;
        uint8_t sig_failed, pending;
        uint32_t run_flags, inst_flags;
    } cases[] = {
        {4, 4, 0, 0, 0, 0},       {U, 4, 0, 0, 0xFFFF0001u, 0}, {4, U, 0, 0, 0x40, 0x40},
        {U, U, 0, 0, 0xFFFF0001u, 0x40}, {4, 4, 1, 0, 0x40, 0x40}, {4, 4, 1, 1, 0x40, 0},
    };
    fpd_data_t *f = fpd_named("IoFpga");
    for (const auto &c : cases) {
        // Major and minor get the same value, so checking the running major and the installed
        // minor below covers both pairs.
        f->run_major = f->run_minor = c.run;
        f->inst_major = f->inst_minor = c.inst;
        f->sig_valid_failed = c.sig_failed;
        f->pending_cold_reset = c.pending;
        // Zeroed in each round, so that words left from the case before cannot pass for an answer.
        uint32_t v[FPD_DRV_VER_WORDS] = {};
        ASSERT_EQ(0, fpd_drv_drive_get_version("IoFpga", v));
        EXPECT_EQ(c.run, v[FPD_DRV_VER_RUN_MAJOR]);
        EXPECT_EQ(c.inst, v[FPD_DRV_VER_INST_MINOR]);
        EXPECT_EQ(c.run_flags, v[FPD_DRV_VER_RUN_FLAGS]) << c.run << " " << c.inst << " " << int(c.sig_failed);
        EXPECT_EQ(c.inst_flags, v[FPD_DRV_VER_INST_FLAGS]) << c.run << " " << c.inst << " " << int(c.pending);
    }
    // IoFpga belongs to the shared card, so version 1.4 and cleared marks are put back for the
    // tests that follow.
    f->run_major = f->inst_major = 1;
    f->run_minor = f->inst_minor = 4;
    f->sig_valid_failed = f->pending_cold_reset = 0;
}

TEST(FpdDriverCallbacks, NullArgumentsAreRefused) {
    uint32_t v[FPD_DRV_VER_WORDS], state, pct, flags = 0x10;
    // The lambdas hold references to the locals above and are called within this test, while those
    // still exist. Each case spoils one argument or pair of outputs and keeps the rest valid, so a
    // 22 can be traced to it.
    const struct {
        const char *what;
        std::function<int()> call;
    } calls[] = {
        {"version, no EID", [&] { return fpd_drv_drive_get_version(nullptr, v); }},
        {"version, no record", [&] { return fpd_drv_drive_get_version("IoFpga", nullptr); }},
        {"upgrade, no EID", [&] { return fpd_drv_drive_upgrade(nullptr, "/x.bin", 1, 1, 1, 0, 0); }},
        {"upgrade, no request", [&] { return fpd_drv_drive_upgrade("IoFpga", "/x.bin", 1, 1, 1, 0, FPD_DRV_NULL_REQUEST); }},
        {"upgrade, no path", [&] { return fpd_drv_drive_upgrade("IoFpga", nullptr, 1, 1, 1, 0, 0); }},
        {"upgrade, no callback", [&] { return fpd_drv_drive_upgrade("IoFpga", "/x.bin", 1, 1, 1, 0, FPD_DRV_NULL_DOWNLOAD_CB); }},
        {"state, no EID", [&] { return fpd_drv_drive_set_state(nullptr, 3); }},
        {"status, no EID", [&] { return fpd_drv_drive_report_status(nullptr, &state, &pct); }},
        {"status, no outputs", [&] { return fpd_drv_drive_report_status("IoFpga", nullptr, nullptr); }},
        {"abort, no EID", [&] { return fpd_drv_drive_abort(nullptr); }},
        {"failure log, no EID", [&] { return fpd_drv_drive_obfl_log(nullptr, "line"); }},
        {"failure log, no text", [&] { return fpd_drv_drive_obfl_log("IoFpga", nullptr); }},
        {"attribute, no EID", [&] { return fpd_drv_drive_set_attribute(nullptr, &flags); }},
        {"attribute, no flags", [&] { return fpd_drv_drive_set_attribute("IoFpga", nullptr); }},
    };
    for (const auto &c : calls) EXPECT_EQ(22, c.call()) << c.what;
    // An EID of no FPD of the card.
    inv_eid_t unknown{};
    unknown.type = INV_EID_TYPE_FPD;
    unknown.index = 77;
    EXPECT_EQ(22, swd_fpd_drv_set_state_cb(&unknown, 3));
    EXPECT_EQ(22, swd_fpd_drv_get_image_version_cb(&unknown, v));
    // The refused upgrade calls must not have sent a download event either.
    EXPECT_EQ(0u, fpd_drv_stub_download_count());
}

// Four reports are expected: one for the state change and three for the attribute calls. The flags
// build up as 0x12, then 0x12 | 0x4 = 0x16, and 0 leaves that alone. Bit 0x100 is not kept.
TEST(FpdDriverCallbacks, StateStatusAttributesAndAbort) {
    fpd_data_t *f = fpd_named("MbIoFpga");
    const size_t reports = vpmi_drive_request_count();
    ASSERT_EQ(0, fpd_drv_drive_set_state("MbIoFpga", 3));
    // Written straight into the record, in place of a running upgrade, to show that the status
    // callback reads it from there.
    f->progress = 42;
    uint32_t state = 0, pct = 0;
    ASSERT_EQ(0, fpd_drv_drive_report_status("MbIoFpga", &state, &pct));
    EXPECT_EQ(3u, state);
    EXPECT_EQ(42u, pct);
    // Attribute bits are only ever added; flags 0 change nothing but are still reported.
    for (uint32_t flags : {0x12u, 0x4u | 0x100u, 0u}) ASSERT_EQ(0, fpd_drv_drive_set_attribute("MbIoFpga", &flags));
    EXPECT_EQ(0x16u, f->attr_flags);
    // The reports are counted with a delay, so the test waits for the number instead of reading it
    // once.
    EXPECT_TRUE(eventually([&] { return vpmi_drive_request_count() == reports + 4; }));
    EXPECT_EQ(0, fpd_drv_drive_abort("MbIoFpga"));
    EXPECT_TRUE(fpd_traced("Receiving FPD upgrade ABORT command for MbIoFpga on 0/5/CPU0"));
    EXPECT_EQ(0, fpd_drv_drive_obfl_log("MbIoFpga", "upgrade step failed"));
    f->progress = 0;
    f->state = 0;
}

// The handler's thread start, counted (and optionally refused or held back).
std::atomic<int> g_starts{0};
// A non-zero value makes counted_start() fail with it. This and g_hold are plain variables read
// during a thread start, so they are set before the request that leads to that start is sent.
int g_start_rc = 0;
bool g_hold = false;
// Counts the attempt first, so refused and held starts count too. A hold reports success without
// running the body, which leaves the block claimed. If both are set, the error code wins. A
// started thread is detached, so tests learn of its end from the block's cmd returning to 0.
int counted_start(void *(*body)(void *), void *arg) {
    g_starts++;
    if (g_start_rc || g_hold) return g_start_rc;
    std::thread(body, arg).detach();
    return 0;
}

class FpdUpgradeRoad : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = swd_node_sfop_thread_create;
        swd_node_sfop_thread_create = counted_start;
        g_starts = 0;
        g_start_rc = 0;
        g_hold = false;
        // Clears counters and scripted answers, so the numbers expected in these tests are their
        // own.
        fpd_drv_stub_reset();
    }
    void TearDown() override {
        swd_node_sfop_thread_create = saved_;
        // Also runs after a failed assertion. Without it, a block left claimed would make the next
        // test's request for that device fail.
        for (sfop_cb_t &b : local_card_info.sfop) b = sfop_cb_t{};
    }
    swd_node_thread_create_fn saved_ = nullptr;
};

TEST_F(FpdUpgradeRoad, RequestRunsOnTheUpgradeThreadWithTheDeadlineExtendedTenTimesAtMost) {
    // The queue has no name any more: no other process can put a request in.
    errno = 0;
    EXPECT_EQ(mqd_t(-1), mq_open(swd_fpd_upgrade_queue_name(), O_WRONLY));
    EXPECT_EQ(ENOENT, errno);
    // One answer more than the ten tries allowed. Each 11 leads to another try, so a missing limit
    // would show as eleven calls.
    const int eleven[11] = {11, 11, 11, 11, 11, 11, 11, 11, 11, 11, 11};
    fpd_drv_stub_script_extend(eleven, 11);
    const uint32_t counter = local_card_info.fpd_req_counter;
    ASSERT_EQ(0, fpd_drv_drive_upgrade("IoFpga", "/no/such/iofpga.bin", 600, 1, 5, 0x77, 0));
    fpd_drv_download_event_t e{};
    ASSERT_EQ(0, fpd_drv_drive_wait_final("IoFpga", 10000, &e));
    // No flash map on this card: the handler's failure reaches the driver.
    EXPECT_EQ(6u, e.code);
    EXPECT_NE(std::string::npos, std::string(e.text).find("not supported for SPI flash map")) << e.text;
    // The event identifies the FPD by the address of its record, so the card's FPD array must not
    // move while a request runs.
    EXPECT_EQ(fpd_named("IoFpga"), reinterpret_cast<fpd_data_t *>(e.fpd));
    EXPECT_EQ(10u, fpd_drv_stub_extend_calls());
    EXPECT_EQ(600u, fpd_drv_stub_last_extend_seconds());
    const fpd_data_t *f = fpd_named("IoFpga");
    EXPECT_STREQ("/no/such/iofpga.bin", f->image_path);
    EXPECT_EQ(1u, f->req_major);
    EXPECT_EQ(5u, f->req_minor);
    // Accepting the request raises the counter by one, and the number of the last request worked
    // on must be that same number.
    EXPECT_EQ(counter + 1, local_card_info.fpd_req_counter);
    EXPECT_EQ(counter + 1, local_card_info.fpd_last_req_num);
    // The handler's thread can still be finishing after its final event. Waiting here keeps
    // TearDown() from clearing the block under it.
    EXPECT_TRUE(eventually([] { return local_card_info.sfop[0].cmd == 0; }));
}

TEST_F(FpdUpgradeRoad, OneRequestPerDeviceAndStartFailuresReachTheDriverAsCode11) {
    g_hold = true;  // the handler never runs: the device's block stays claimed
    ASSERT_EQ(0, fpd_drv_drive_upgrade("MbIoFpga", "/img/mb.bin", 0, 1, 6, 0, 0));
    ASSERT_TRUE(eventually([] { return local_card_info.sfop[4].cmd == SWD_SFOP_CMD_PROGRAM; }));
    const sfop_cb_t &b = local_card_info.sfop[4];
    EXPECT_EQ(1, b.is_fpd_req);
    EXPECT_EQ(0xDu, b.flags);
    // Compares addresses: the block points at the path inside the FPD's record and holds no copy.
    // A refused second request must therefore leave that path alone, as checked below.
    EXPECT_EQ(fpd_named("MbIoFpga")->image_path, b.path);
    EXPECT_EQ(22, fpd_drv_drive_upgrade("MbIoFpga", "/img/other.bin", 0, 1, 7, 0, 0));
    EXPECT_STREQ("/img/mb.bin", fpd_named("MbIoFpga")->image_path);  // the running request's
    // Another device of the card is not held up.
    g_start_rc = EAGAIN;
    // g_hold is still set, but g_start_rc takes precedence in counted_start(). The request itself
    // is accepted with 0, and the failed start reaches the driver later as an event with code 11,
    // which is EAGAIN on Linux.
    ASSERT_EQ(0, fpd_drv_drive_upgrade("IoFpgaGolden", "/img/golden.bin", 0, 1, 1, 0, 0));
    fpd_drv_download_event_t e{};
    ASSERT_EQ(0, fpd_drv_drive_wait_final("IoFpgaGolden", 10000, &e));
    EXPECT_EQ(11u, e.code);
    EXPECT_STREQ("Failed to start SPI flash upgrade thread", e.text);
    // A failed start must free the block and drop its path, or the device could take no further
    // request.
    EXPECT_EQ(0u, local_card_info.sfop[1].cmd);
    EXPECT_EQ(nullptr, local_card_info.sfop[1].path);
    EXPECT_EQ(0u, fpd_drv_stub_extend_calls());  // no time-out asked for: no extension

    // A node-scope client's operation on the card: the driver's request is refused at once, and
    // one that was queued before the client came is not started.
    g_start_rc = 0;
    // Does what the held handler would do at its end and frees MbIoFpga's block.
    swd_spiflash_finish(&local_card_info.sfop[4], nullptr);
    ASSERT_EQ(0, fpd_drv_drive_upgrade("IoFpga", "/img/io.bin", 0, 1, 1, 0, 0));
    ASSERT_TRUE(eventually([] { return local_card_info.sfop[0].cmd == SWD_SFOP_CMD_PROGRAM; }));
    swd_spiflash_finish(&local_card_info.sfop[0], nullptr);
    // Its address is all that is used, as a client handle that is not null.
    static int client;
    // Block 7 is not IoFpga's block 0, so the refusal shows that a client on one block holds back
    // the whole card.
    local_card_info.sfop[7].client_hdl = &client;
    EXPECT_EQ(22, fpd_drv_drive_upgrade("IoFpga", "/img/io.bin", 0, 1, 1, 0, 0));
    // The driver's callback already refuses while the client is there, so a message queued earlier
    // is built by hand and given to swd_fpd_upgrade_take(). It returns 4, and the driver gets the
    // reason as an event with code 11.
    swd_fpd_upg_msg_t m{};
    m.slot = kSlot, m.dev_type = 0, m.cmd = SWD_SFOP_CMD_PROGRAM, m.flags = 0xD, m.is_fpd_upgrade = 1;
    EXPECT_EQ(4, swd_fpd_upgrade_take(&m, sizeof m));
    ASSERT_EQ(0, fpd_drv_drive_wait_final("IoFpga", 10000, &e));
    EXPECT_EQ(11u, e.code);
    EXPECT_NE(std::string::npos, std::string(e.text).find("an SPI flash operation is in progress on 0/5/CPU0")) << e.text;
    EXPECT_EQ(0u, local_card_info.sfop[0].cmd);
    local_card_info.sfop[7].client_hdl = nullptr;
}

TEST_F(FpdUpgradeRoad, QueueRefusesMalformedRequests) {
    // Fills in a well-formed request apart from the three fields given, so each case below is
    // wrong in one respect.
    auto msg = [](uint32_t slot, uint32_t dev, uint32_t cmd) {
        swd_fpd_upg_msg_t m{};
        m.slot = slot, m.dev_type = dev, m.cmd = cmd, m.flags = 0xD, m.is_fpd_upgrade = 1;
        return m;
    };
    // A request is 32 bytes, so the first two cases offer 31 and 33. A well-formed request for a
    // slot without a card gives 11, while the malformed ones and the unknown device give 22.
    const struct {
        const char *what;
        swd_fpd_upg_msg_t m;
        long len;
        int rc;
    } cases[] = {
        {"short", msg(kSlot, 0, 2), long(sizeof(swd_fpd_upg_msg_t)) - 1, 22},
        {"long", msg(kSlot, 0, 2), long(sizeof(swd_fpd_upg_msg_t)) + 1, 22},
        {"slot 32", msg(32, 0, 2), long(sizeof(swd_fpd_upg_msg_t)), 22},
        {"device 15", msg(kSlot, 15, 2), long(sizeof(swd_fpd_upg_msg_t)), 22},
        {"not a program command", msg(kSlot, 0, 7), long(sizeof(swd_fpd_upg_msg_t)), 22},
        {"no FPD of that device", msg(kSlot, 6, 2), long(sizeof(swd_fpd_upg_msg_t)), 22},
        {"no card in the slot", msg(9, 0, 2), long(sizeof(swd_fpd_upg_msg_t)), 11},
    };
    // Eight bytes longer than a request, so the length of 33 still lies within the buffer.
    std::vector<char> buf(sizeof(swd_fpd_upg_msg_t) + 8, 0);
    for (const auto &c : cases) {
        memcpy(buf.data(), &c.m, sizeof c.m);
        EXPECT_EQ(c.rc, swd_fpd_upgrade_take(buf.data(), c.len)) << c.what;
    }
    // The refusals must come before side effects: no thread start, no event to the driver and no
    // block claimed.
    EXPECT_EQ(0, g_starts.load());
    EXPECT_EQ(0u, fpd_drv_stub_download_count());
    for (const sfop_cb_t &b : local_card_info.sfop) EXPECT_EQ(0u, b.cmd);
    EXPECT_TRUE(fpd_traced("Upgrade request of 31 bytes refused: a request is 32 bytes"));
    EXPECT_TRUE(fpd_traced("Upgrade request refused: slot 32, device type 0, command 2 out of range"));
}

} // namespace
