/*
 * Builds a simulated chassis for tests of the power-supply plug-in, captures its syslog and
 * releases the plug-in's global state afterwards. SetUp() brings up the card and installs the
 * capture. A test then either fills psu_cb by hand with start_plugin() and arm(), or runs the real
 * entry with start_thread() and stop_thread(). Both paths reset ctx_ and work on the one psu_cb,
 * which TearDown() frees and zeroes once a running thread has been told to stop.
 */
#include "psu_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "levm.h"
#include "psu_status.h"

// Static because the capture callback is a lambda without captures and so has no fixture object to
// reach.
std::mutex PsuChassis::log_mu_;
std::vector<std::string> PsuChassis::log_;

std::string psu_card_lines(const char *fpga_id) {
    char b[512];
    std::snprintf(b, sizeof b,
                  "name psu\n"
                  "platform halvorn\n"
                  "card 0 RP board=0x60020100 fpga_id=%s rev=0x10002 devid=0x100 bar=0x10000000\n"
                  "uio 0 0xb0000000 0x1000 IOFPGA-CPU\n"
                  "uio 0 0xb1000000 0x1000 IOFPGA-BASE\n"
                  "uio 0 0xb2000000 0xF5000 IOFPGA-CPU BAR 2\n",
                  fpga_id);
    return b;
}

// The serial goes in twice, for the PMBus model and for the IDPROM, so both report the same
// supply.
std::string psu_two_slot_lines(uint32_t addr, const char *pid, const char *serial, uint32_t board) {
    char b[1024];
    std::snprintf(b, sizeof b,
                  "pmbus 0 1 0x230 data=0x290 window_list=0x290,0x320,0x324,0x328,0x32C,0x340,0x344,0x348,0x420,0x424,0x428,"
                  "0x42C,0x430,0x434,0x438,0x43C,0x440,0x444,0x448 busy_reads=0\n"
                  "i2c 0 1 0x230 psu 0x%x psu=0 present=1:0x134:0x10000 ok=1:0x134:0x140000 vendor=liteon version=0.1.2.3 "
                  "serial=%s 0x9A=s:PWR-1200-MODEL\n"
                  "i2c 0 1 0x230 eeprom8 0x50 psu=0 idprom=psu pid=%s serial=%s board=0x%x\n"
                  "pmbus 0 1 0x234 data=0x294 busy_reads=0\n",
                  addr, serial, pid, serial, board);
    return b;
}

// A file that cannot be opened gives an empty string, not an error.
std::string PsuChassis::scenario_text() {
    std::ifstream f(SWD_SIM_SCENARIO_DIR "/fixed.scn");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

void PsuChassis::SetUp() {
    SimChassis::SetUp();
    // A fatal assertion in the base SetUp() returns only from that function, so its failure has to
    // be checked here.
    if (HasFatalFailure()) return;
    ASSERT_EQ(init(0), 0) << trace();
    psu::status_reset();
    {
        std::lock_guard<std::mutex> g(log_mu_);
        log_.clear();
    }
    ysm_set_capture(
        [](const ysm_msg_rec_t *rec, int, const char *text, void *) {
            std::lock_guard<std::mutex> g(log_mu_);
            log_.push_back(std::string(YSM_REC_TEXT(rec, mnemonic)) + ": " + text);
        },
        nullptr);
    // Drops the transfers made during bring-up, so xfers() starts with the test's own.
    swd_sim_bus_clear_log();
}

void PsuChassis::TearDown() {
    // A test that failed with the plug-in's thread still running: it ends before its state goes.
    if (__atomic_load_n(&psu_cb.loop, __ATOMIC_ACQUIRE) && __atomic_load_n(&ctx_.ready, __ATOMIC_ACQUIRE)) stop_thread();
    ysm_set_capture(nullptr, nullptr);
    // Stays null if the inventory was never built; the per-supply allocations go before the array
    // that points to them.
    if (psu_cb.pem) {
        for (uint32_t p = 0; p < psu_cb.pem_cnt; ++p) {
            for (auto *&s : psu_cb.pem[p].sensors) std::free(s), s = nullptr;
            std::free(psu_cb.pem[p].fpd);
            if (psu_cb.pem[p].inv) inv_parser_close_xml_file(psu_cb.pem[p].inv);
        }
        std::free(psu_cb.pem);
    }
    if (psu_cb.chassis_inv) inv_parser_close_xml_file(psu_cb.chassis_inv);
    for (vtrace_hdl_t h : {psu_cb.tr_main, psu_cb.tr_err, psu_cb.tr_info})
        if (h) vtrace_close(h);
    pthread_mutex_destroy(&psu_cb.fpd_mutex);
    std::memset(&psu_cb, 0, sizeof psu_cb);
    SimChassis::TearDown();
}

// Zeroes psu_cb, so it must come before arm(), whose nodeid_ready flag would otherwise be lost.
void PsuChassis::start_plugin() {
    ctx_ = swd_plugin_ctx_t{};
    ctx_.pd_chassis_type = chassis_type();
    ctx_.role = uint32_t(role_);
    std::memset(&psu_cb, 0, sizeof psu_cb);
    psu_cb.ctx = &ctx_;
    psu_cb.role = role_;
    psu_cb.interval[0] = psu_cb.interval[1] = psu_cb.interval[2] = 5;
    psu_cb.interval[3] = 3600;
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread that already holds the mutex can lock it again without blocking
    // itself.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&psu_cb.fpd_mutex, &a);
    pthread_mutexattr_destroy(&a);
    std::filesystem::create_directories(view(0) + "/run");
    ASSERT_EQ(0, vtrace_open_internal(&psu_cb.tr_main, "psu_main", 32768, 361, "t", "t", nullptr));
    ASSERT_EQ(0, vtrace_open_internal(&psu_cb.tr_err, "psu_err", 32768, 361, "t", "t", nullptr));
    ASSERT_EQ(0, vtrace_open_internal(&psu_cb.tr_info, "psu_info", 32768, 361, "t", "t", nullptr));
    ASSERT_EQ(0, iofpga_pci_read_memory_v2(0x0, &fpga_version, 0));
    ASSERT_EQ(0u, halvorn_psu_plugin_init_chassis_lvl_inv()) << ring(psu_cb.tr_err);
}

void PsuChassis::arm() {
    __atomic_store_n(&psu_cb.nodeid_ready, uint8_t(1), __ATOMIC_RELEASE);
    psu::arm_master();
}

std::string PsuChassis::ring(vtrace_hdl_t h) {
    std::string s(1 << 18, '\0');
    const size_t n = vtrace_read_text(h, s.data(), s.size());
    // The reported length is capped at 262143, one below the buffer size, so a larger count cannot
    // grow the string.
    s.resize(std::min(n, s.size() - 1));
    return s;
}

std::vector<std::string> PsuChassis::syslog() {
    std::lock_guard<std::mutex> g(log_mu_);
    return log_;
}

std::vector<swd_sim_bus_xfer_t> PsuChassis::xfers() {
    // The first call only asks for the count; the second fills the vector and its return value
    // sets the final size.
    std::vector<swd_sim_bus_xfer_t> x(swd_sim_bus_log(nullptr, 0));
    x.resize(swd_sim_bus_log(x.data(), x.size()));
    return x;
}

int PsuChassis::psu_set(uint32_t psu, const char *what) {
    char why[256] = "";
    const int rc = swd_sim_psu_set(view(0).c_str(), psu, what, why, sizeof why);
    EXPECT_EQ(0, rc) << why;
    return rc;
}

bool PsuChassis::wait_for(const std::function<bool()> &f) {
    // At most 2000 sleeps of 5 ms, about 10 s. The condition is evaluated once more after the
    // loop, so it must give the same answer when asked again.
    for (int i = 0; i < 2000 && !f(); ++i) usleep(5000);
    return f();
}

void PsuChassis::start_thread(uint32_t role) {
    swd_clock_set_mode(SWD_CLOCK_SCALED, 1000);
    ctx_ = swd_plugin_ctx_t{};
    ctx_.pd_chassis_type = chassis_type();
    ctx_.role = role;
    ASSERT_EQ(0u, halvorn_psu_swd_plugin_init(&ctx_));
    ASSERT_TRUE(wait_for([&] { return __atomic_load_n(&ctx_.ready, __ATOMIC_ACQUIRE) != 0; }));
}

void PsuChassis::stop_thread() {
    // The loop pointer turning null is the sign that the thread is done; only after that wait is
    // the clock setting put back.
    levm_exit_from_block(psu_cb.loop, 0);
    EXPECT_TRUE(wait_for([&] { return __atomic_load_n(&psu_cb.loop, __ATOMIC_ACQUIRE) == nullptr; }));
    swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
}
