/*
 * Replaces the hardware, the libraries and the daemon's globals with functions that answer from
 * plain state in namespace fake and record how they were called. A test sets values, failures or
 * scripted results there, runs the HAL code, and then checks the recorded calls.
 * HalvornTest::SetUp brings that state back to its defaults, builds the HAL table and marks how
 * much text each trace buffer already holds, so that trace() returns only what the test added. An
 * environment object gives the whole program one run directory and makes waits cost no real time.
 */
#include "fakes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>

#include "bootflash.h"
#include "iofpga_lib.h"
#include "iofpga_slice.h"
#include "pmbus_bus.h"
#include "swd_seams.h"
#include "trz_platform.h"
#include "vtrace.h"

namespace fake {
Regs regs;
Eeprom eeprom;
Trz trz;
Flash flash;
Irq irq;
uint32_t inst_count = 3;
std::vector<std::string> syslog;

// Gives direct access for tests, past the log, the failures and the absent flags. A register not
// set before is created as 0.
uint32_t &reg(uint32_t off, uint8_t inst) { return regs.value[{inst, off}]; }

std::vector<std::string> writes(uint8_t inst) {
    std::vector<std::string> out;
    char b[48];
    // Failed writes do not show up, because the write fake returns before it logs them.
    for (const Access &a : regs.log)
        if (a.op == 'W' && a.inst == inst) {
            snprintf(b, sizeof b, "0x%x=0x%x", unsigned(a.off), unsigned(a.value));
            out.push_back(b);
        }
    return out;
}

// Assigning fresh objects restores the header's defaults, such as 8 slices, and empties queues and
// logs. swd_cb and local_card_info are not touched, so a test that calls this midway keeps its
// card settings.
void reset() {
    regs = Regs{};
    eeprom = Eeprom{};
    trz = Trz{};
    flash = Flash{};
    irq = Irq{};
    inst_count = 3;
    syslog.clear();
}

std::vector<uint64_t> waits_ms() {
    uint64_t w[256];
    const size_t n = swd_clock_recorded(w, 256);
    std::vector<uint64_t> out;
    // The recorded count can exceed the array, so the loop has both limits. Division drops
    // fractions: 1500 becomes 1.
    for (size_t i = 0; i < n && i < 256; i++) out.push_back(w[i] / 1000);
    return out;
}

namespace {
// Takes one scripted result per call and answers 0 once the queue is empty, so {5} fails the first
// call and lets later ones succeed.
int next(std::deque<int> &q) {
    if (q.empty()) return 0;
    const int rc = q.front();
    q.pop_front();
    return rc;
}
} // namespace
} // namespace fake

namespace {
uint32_t get_inst_count() { return fake::inst_count; }
uint32_t get_slice_count(uint32_t) { return fake::irq.slices; }
uint32_t get_fabric_count(uint32_t) { return fake::irq.fabric_devs; }
// Slots not assigned here stay zero, so code under test that starts using another slot needs it
// filled in here first.
iofpga_hal_vft_t fake_iofpga_table = [] {
    iofpga_hal_vft_t t{};
    t.iofpga_hal_get_inst_count = get_inst_count;
    t.iofpga_hal_get_slice_count = get_slice_count;
    t.iofpga_hal_get_num_fabric_devs = get_fabric_count;
    return t;
}();
} // namespace

extern "C" {
// C linkage gives these the unmangled names the HAL code links against. SetUp clears swd_cb and
// local_card_info before each test, but not rack_db or __proc_total_respawn.
swd_cb_t swd_cb;
swd_card_info_t local_card_info;
swd_rack_db_t *rack_db;
uint32_t __proc_total_respawn;
vtrace_hdl_t slotwarden_vtrace_main, slotwarden_vtrace_idprom, slotwarden_vtrace_vdui, slotwarden_vtrace_isr,
    slotwarden_vtrace_mgbl;
void swd_process_iofpga_flash_progress_cb(void *, uint32_t, uint32_t, uint32_t) {}

static const ysm_msg_rec_t kAutogen = {0, uint64_t(uintptr_t("auto-generated %d of %d from %s")), 0,
                                       uint64_t(uintptr_t("SLOTWARDEN")), uint64_t(uintptr_t("DRIVER")),
                                       uint64_t(uintptr_t("AUTOGEN_CHASSIS_MAC_ADDR")), uint64_t(4) << 16, 0, 1};
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_autogen_chassis_mac_addr_getfn(void) { return &kAutogen; }

iofpga_hal_vft_t *iofpga_hal = &fake_iofpga_table;
const char *iofpga_get_instance_name_str(uint32_t inst) {
    static const char *const names[] = {"CPU", "BASE", "MEZZ", "CPU BAR 2"};
    return inst < 4 ? names[inst] : "UNKNOWN";
}
// Checks run in a fixed order: instance range, absence (6, ENXIO), a set failure, then the script.
// A read that fails neither uses up a scripted value nor enters the log.
int iofpga_pci_read_memory_v2(uint32_t off, uint32_t *v, uint8_t inst) {
    using namespace fake;
    if (inst > 3) return EINVAL;
    if (regs.absent[inst]) return 6;
    if (auto f = regs.fail_read.find({inst, off}); f != regs.fail_read.end()) return f->second;
    auto s = regs.script.find({inst, off});
    if (s != regs.script.end() && !s->second.empty()) {
        // The scripted value is stored in the register, so the last one stays: a script of 1, 0
        // reads as 1, 0, 0 and so on.
        reg(off, inst) = s->second.front();
        s->second.pop_front();
    }
    *v = reg(off, inst);
    regs.log.push_back({inst, off, 'R', *v});
    return 0;
}
// Passes the same checks as a read, but a failure leaves both the register and the log unchanged.
// There are no hardware side effects such as write-one-to-clear.
int iofpga_pci_write_memory_v2(uint32_t off, uint32_t v, uint8_t inst) {
    using namespace fake;
    if (inst > 3) return EINVAL;
    if (regs.absent[inst]) return 6;
    if (auto f = regs.fail_write.find({inst, off}); f != regs.fail_write.end()) return f->second;
    reg(off, inst) = v;
    regs.log.push_back({inst, off, 'W', v});
    return 0;
}

// All event kinds share one list, so tests can check their order across kinds. An empty text
// leaves a trailing blank, as in "ft 0 0 ".
static void isr_event(const char *kind, const swd_plugin_isr_event_t *e) {
    fake::irq.events.push_back(std::string(kind) + " " + std::to_string(e->event) + " " + std::to_string(e->instance) + " " +
                               e->text);
}
void swd_plugins_notif_slice_isr_event(const swd_plugin_isr_event_t *e) { isr_event("slice", e); }
void swd_plugins_notif_fabric_isr_event(const swd_plugin_isr_event_t *e) { isr_event("fabric", e); }
void swd_plugins_notif_ft_isr_event(const swd_plugin_isr_event_t *e) { isr_event("ft", e); }
void swd_plugins_notif_psu_isr_event(const swd_plugin_isr_event_t *e) { isr_event("psu", e); }
void swd_plugins_notif_host_isr_event(const swd_plugin_host_event_t *e) {
    fake::irq.events.push_back("host " + std::to_string(e->event) + " " + e->text);
}
// The command is formatted and recorded but not run. Any non-zero shell_rc returns -1, with the
// code itself only in the text: 3 gives "exit 3".
int swd_run_shell_cmd(char *reason, uint32_t size, const char *fmt, ...) {
    char cmd[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    fake::irq.shell.push_back(cmd);
    if (fake::irq.shell_rc && reason && size) snprintf(reason, size, "exit %d", fake::irq.shell_rc);
    return fake::irq.shell_rc ? -1 : 0;
}
bool swd_check_plugins_isr_hdlr_init_done(void) { return fake::irq.isr_started; }
int slotwarden_self_reload_via_fm(uint32_t fault, const char *reason) {
    fake::irq.events.push_back("reload " + std::to_string(fault) + " " + reason);
    return fake::irq.fm_result;
}
int slotwarden_ext_fm_fault(uint32_t alarm, uint32_t declare, uint32_t severity, const char *desc, void *) {
    fake::irq.events.push_back("ext " + std::to_string(alarm) + " " + std::to_string(declare) + " " +
                               std::to_string(severity) + " " + desc);
    return fake::irq.fm_result;
}
// Bit n of the mask marks unit n, and n must be below 32. With mask 0x4 and n 2, the reset query
// sets the flag to 1, while the health query sets it to 0 and writes "PLL of 2 not locked". The
// return value stays 0, because the answer is in the flag.
static int health(uint32_t mask, uint32_t n, uint8_t *flag, char *text, uint32_t size, bool ok_when_clear) {
    const bool set = mask & (1u << n);
    *flag = uint8_t(ok_when_clear ? !set : set);
    if (set && ok_when_clear) snprintf(text, size, "PLL of %u not locked", n);
    return 0;
}
int iofpga_slice_get_reset_status(uint32_t, uint32_t s, uint8_t *in_reset, char *text, uint32_t size) {
    return health(fake::irq.slices_in_reset, s, in_reset, text, size, false);
}
int iofpga_slice_check_health(uint32_t, uint32_t s, uint8_t *healthy, char *text, uint32_t size) {
    return health(fake::irq.unhealthy_slices, s, healthy, text, size, true);
}
int iofpga_fabric_get_reset_status(uint32_t, uint32_t, uint8_t *in_reset, char *, uint32_t) {
    *in_reset = 0;
    return 0;
}
int iofpga_fabric_check_health(uint32_t, uint64_t, uint32_t d, uint8_t *healthy, uint8_t, char *text, uint32_t size) {
    return health(fake::irq.unhealthy_fabric, d, healthy, text, size, true);
}

static const ysm_msg_rec_t kCpuBoardIntr = {0, uint64_t(uintptr_t("CPU Board %s interrupt reported. %s")), 0,
                                            uint64_t(uintptr_t("SLOTWARDEN")), uint64_t(uintptr_t("DRIVER")),
                                            uint64_t(uintptr_t("CPU_BOARD_INTR")), uint64_t(3) << 16, 0, 8};
static const ysm_msg_rec_t kCpuErrIntr = {
    0, uint64_t(uintptr_t("CPU Board critical interrupt reported : %s. Cold resetting the board to recover.")), 0,
    uint64_t(uintptr_t("SLOTWARDEN")), uint64_t(uintptr_t("DRIVER")), uint64_t(uintptr_t("CPU_ERR_INTR")),
    uint64_t(3) << 16, 0, 9};
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_cpu_board_intr_getfn(void) { return &kCpuBoardIntr; }
const ysm_msg_rec_t *ysm_msg_rec_slotwarden_cpu_err_intr_getfn(void) { return &kCpuErrIntr; }

// The call is recorded before its result is looked up, so failed attempts count too. The output is
// filled with 0xA5 on success and left alone on failure.
int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len) {
    fake::eeprom.calls.push_back({dev->iofpga_inst, dev->dev_data_reg});
    fake::eeprom.addrs.push_back(dev->dev_add);
    const int rc = fake::next(fake::eeprom.results);
    if (rc) snprintf(err, err_len, "eerpom_read_fail: PMB err (nack) chunk_number:0 ");
    else memset(out, 0xA5, len);
    return rc;
}
int asic_mac_plus_startup_fix(uint32_t index, char *errbuf, uint32_t size) {
    fake::flash.asic_fix.push_back(index);
    // Text is written although the call succeeds, so callers have to judge by the return value and
    // not by a filled buffer.
    snprintf(errbuf, size, "ok");
    return 0;
}

// Records the name and the descriptor's lock pointer, then takes the next scripted result. A null
// queue means the call cannot fail. The lock is only noted, not tested for being held.
static int trz_call(const char *what, trz_dev_desc_t *d, std::deque<int> *q, char *errbuf, uint32_t size) {
    fake::trz.calls.push_back(what);
    fake::trz.locks.push_back(d ? d->lock : nullptr);
    const int rc = q ? fake::next(*q) : 0;
    if (rc && errbuf && size) snprintf(errbuf, size, "chip refused (%s)", what);
    return rc;
}
int read_qsc7_idprom_secured(trz_dev_desc_t *d, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    const int rc = trz_call("secured", d, &fake::trz.secured, errbuf, size);
    // The two IDPROM reads use different fill bytes, 0x5E here and 0x0E for the unsecured one, so
    // a test can tell which of them supplied the data.
    if (!rc) memset(buf, 0x5E, len);
    return rc;
}
int read_qsc7_idprom(trz_dev_desc_t *d, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    const int rc = trz_call("unsecured", d, &fake::trz.unsecured, errbuf, size);
    if (!rc) memset(buf, 0x0E, len);
    return rc;
}
int qsc7_set_reset_device(uint32_t, char *errbuf, uint32_t size, uint32_t, uint32_t, trz_dev_desc_t *d) {
    return trz_call("reset", d, &fake::trz.reset, errbuf, size);
}
int trz_server_platform_write(trz_dev_desc_t *d, const uint8_t *, uint16_t) {
    return trz_call("write", d, nullptr, nullptr, 0);
}
int trz_server_platform_read(trz_dev_desc_t *d, uint32_t, uint32_t, uint8_t *, uint16_t, uint16_t *got) {
    // The read succeeds with a length of 0 and leaves the data buffer unwritten.
    if (got) *got = 0;
    return trz_call("read", d, nullptr, nullptr, 0);
}

int32_t bootldr_spi_lib_init(bootldr_spidrv_cb_t *, char *buf, uint32_t size) {
    fake::flash.init_calls++;
    if (fake::flash.init_rc) snprintf(buf, size, "no chipset SPI controller");
    return fake::flash.init_rc;
}
bool is_board_type_with_stats_fpga_upgradeable(uint32_t) { return fake::flash.stats_upgradeable; }
} // extern "C"

namespace {
// One run directory for the rings of the whole test program; waits cost no real time.
struct RunDir : ::testing::Environment {
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this has to be a writable array.
        char tmpl[] = "/tmp/halvorn_hal_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        setenv("SWD_RUN_DIR", tmpl, 1);
        setenv("SWD_CLOCK_SCALE", "0", 1);
        // Reads the environment, so it must come after the setenv calls.
        swd_clock_configure_from_env();
    }
    // The negation is there because GCC still warns about an unused result when it is only cast to
    // void.
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership and
// deletes the object.
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new RunDir);

// The one-byte buffer is enough because only the returned length of the whole text matters. A null
// handle counts as empty.
size_t ring_len(vtrace_hdl_t h) {
    char one[1];
    return h ? vtrace_read_text(h, one, sizeof one) : 0;
}

void capture(const ysm_msg_rec_t *rec, int, const char *text, void *) {
    fake::syslog.push_back(std::string(YSM_REC_TEXT(rec, mnemonic)) + ": " + text);
}
} // namespace

void HalvornTest::SetUp() {
    fake::reset();
    memset(&swd_cb, 0, sizeof swd_cb);
    memset(&local_card_info, 0, sizeof local_card_info);
    memset(chassis_timer_arg, 0, sizeof chassis_timer_arg);
    start_chassis_pid_timer = 0;
    // Runs after swd_cb is cleared and before the marks are taken, so anything it traces is not
    // counted as the test's own output.
    swd_hal_vft_init(&table_, 1, &swd_cb);
    for (vtrace_hdl_t h : {swd_halvorn_vtrace_main, swd_halvorn_vtrace_idprom, swd_halvorn_vtrace_mgbl,
                           swd_halvorn_vtrace_isr, swd_halvorn_vtrace_vdui})
        marks_[h] = ring_len(h);
    ysm_set_capture(capture, nullptr);
    // Old waits are dropped before recording starts, which keeps waits_ms() to this test.
    swd_clock_clear_recorded();
    swd_clock_record(1);
}

void HalvornTest::TearDown() {
    swd_clock_record(0);
    // Without this, messages logged between tests would still be added to fake::syslog.
    ysm_set_capture(nullptr, nullptr);
    swd_port_set_handler(nullptr, nullptr);
}

// With a mark of 120 and 150 characters now in the buffer, the last 30 are returned. A buffer
// without a mark is returned whole.
std::string HalvornTest::trace(vtrace_hdl_t h) const {
    const size_t n = ring_len(h);
    // The extra character leaves room for the terminator, and the resize below removes it again.
    std::string s(n + 1, '\0');
    vtrace_read_text(h, s.data(), s.size());
    s.resize(n);
    auto it = marks_.find(h);
    const size_t from = it == marks_.end() ? 0 : it->second;
    // A start past the end would make substr throw, so a buffer now shorter than its mark gives an
    // empty string.
    return from < s.size() ? s.substr(from) : std::string();
}
