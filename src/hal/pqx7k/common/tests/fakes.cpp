/*
 * Stands in for the hardware and daemon symbols that the common library links against, so the
 * tests run with no board present. Each fake takes its answers from the objects in namespace fake,
 * and most record their calls there, so a test sets up results first and inspects the recordings
 * after the call. The C functions return a chosen failure code and, where they have a text buffer,
 * usually fill it as well. HalTest::SetUp puts this shared state back to its defaults before it
 * initialises the library, then marks the length of each trace ring so that a test sees just the
 * text it caused itself.
 */
#include "fakes.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "bootflash.h"
#include "iofpga_lib.h"
#include "iofpga_slice.h"
#include "pmbus_bus.h"
#include "swd_seams.h"
#include "vtrace.h"

namespace fake {
Regs regs;
Flash flash;
Bus bus;
Sse sse;
uint32_t inst_count = 1;
int slice_power_status_rc = 0;
uint8_t slices_powered = 0;
std::vector<std::string> slice_ops;

// The key puts the instance before the offset, the reverse of the argument order. Looking up an
// unknown register creates it as 0, so a register nobody has set reads as zero.
uint32_t &reg(uint32_t off, uint8_t inst) { return regs.value[{inst, off}]; }

void reset() {
    regs = Regs{};
    flash = Flash{};
    bus = Bus{};
    sse = Sse{};
    inst_count = 1;
    slice_power_status_rc = 0;
    slices_powered = 0;
    slice_ops.clear();
}
} // namespace fake

namespace {
uint32_t get_inst_count() { return fake::inst_count; }
// Value-initialising the table leaves its other entries null, so a library call through one of
// them would crash the test.
iofpga_hal_vft_t fake_iofpga_table = [] {
    iofpga_hal_vft_t t{};
    t.iofpga_hal_get_inst_count = get_inst_count;
    return t;
}();
} // namespace

extern "C" {
// Daemon records and trace handles.
swd_cb_t swd_cb;
swd_card_info_t local_card_info;
swd_rack_db_t *rack_db;
uint32_t __proc_total_respawn;
vtrace_hdl_t slotwarden_vtrace_main, slotwarden_vtrace_idprom, slotwarden_vtrace_vdui;
void swd_process_iofpga_flash_progress_cb(void *, uint32_t, uint32_t, uint32_t) {}
// Ends the whole test program with status 3 instead of returning, and _exit skips the exit
// handlers.
void swd_fatal_init_failure(const char *reason) {
    fprintf(stderr, "FATAL: %s\n", reason);
    _exit(3);
}

// I/O FPGA access.
iofpga_hal_vft_t *iofpga_hal = &fake_iofpga_table;
int iofpga_pci_read_memory_v2(uint32_t off, uint32_t *v, uint8_t inst) {
    // A register listed as failing returns before v is touched, so the caller's variable keeps its
    // old value.
    if (fake::regs.fail_read.count({inst, off})) return EIO;
    *v = fake::reg(off, inst);
    return 0;
}
int iofpga_pci_write_memory_v2(uint32_t off, uint32_t v, uint8_t inst) {
    if (fake::regs.fail_write.count({inst, off})) return EIO;
    fake::reg(off, inst) = v;
    // The log has no instance field, so it holds writes to instance 0 alone. A failing write
    // reaches neither the log nor the stored value.
    if (inst == 0) fake::regs.writes.push_back({off, v});
    return 0;
}
int iofpga_pci_read_memory(uint32_t off, uint32_t *v) { return iofpga_pci_read_memory_v2(off, v, 0); }
int iofpga_pci_write_memory(uint32_t off, uint32_t v) { return iofpga_pci_write_memory_v2(off, v, 0); }
int iofpga_slice_get_power_status(uint32_t board, uint32_t op, uint32_t, uint8_t *powered, char *text, uint32_t size) {
    fake::slice_ops.push_back("status " + std::to_string(board) + " " + std::to_string(op));
    if (fake::slice_power_status_rc) {
        snprintf(text, size, "status unreadable");
        return fake::slice_power_status_rc;
    }
    *powered = fake::slices_powered;
    return 0;
}
int iofpga_slice_power_ctrl(uint32_t board, uint32_t op, uint32_t, char *, uint32_t) {
    fake::slice_ops.push_back("power " + std::to_string(board) + " " + std::to_string(op));
    return 0;
}
int iofpga_slice_reset_ctrl(uint32_t board, uint32_t op, uint32_t slice, char *, uint32_t) {
    fake::slice_ops.push_back("reset " + std::to_string(board) + " " + std::to_string(op) + " " + std::to_string(slice));
    return 0;
}

// Flash libraries.
int32_t bootldr_spi_lib_init(bootldr_spidrv_cb_t *cb, char *buf, uint32_t size) {
    fake::flash.init_calls++;
    // The copy is taken before initialised is set below, so it shows the control block just as the
    // caller passed it.
    fake::flash.seen = *cb;
    if (fake::flash.init_rc) snprintf(buf, size, "no chipset SPI controller");
    else cb->initialised = 1;
    return fake::flash.init_rc;
}
int32_t bootldr_get_info(uint32_t instance, struct bootldr_spidrv_cb *cb, char *errbuf, uint32_t size) {
    // Recorded before the failure check, so refused calls are counted too.
    fake::flash.info_instances.push_back(instance);
    if (fake::flash.info_rc) {
        snprintf(errbuf, size, "version pattern not found");
        return fake::flash.info_rc;
    }
    cb->ver_major = fake::flash.major;
    cb->ver_minor = fake::flash.minor;
    return 0;
}
int32_t sup_x86_unlock_entire_flash(uint32_t instance) {
    fake::flash.unlocked.push_back(instance);
    return 0;
}
int xlnx_fpga_spi_lib_init(fpga_block_t *, char *errbuf, uint32_t size, uint32_t mode) {
    fake::flash.xlnx_mode = mode;
    if (fake::flash.xlnx_rc) snprintf(errbuf, size, "YPSIL Fpga discovery failed");
    return fake::flash.xlnx_rc;
}
int xlnx_fpga_get_version(uint32_t *version) {
    *version = 0x00020015;
    return 0;
}
int xlnx_corvid_fpga_get_version(int16_t *minor, int16_t *major) {
    *major = 1;
    *minor = 7;
    return 0;
}
int xlnx_flash_set_clock_pwm(uint32_t lc_index, uint8_t, uint32_t) {
    fake::flash.pwm_calls.push_back(lc_index);
    return fake::flash.pwm_rc;
}

// Bus and card-control libraries.
static int bus_call(const char *what, pmbio_dev_t *dev, char *err, uint32_t len) {
    // One letter is appended per transfer, failed ones included: a read followed by a write leaves
    // "rw".
    fake::bus.calls += what;
    if (fake::bus.rc) {
        snprintf(err, len, "no acknowledge");
        snprintf(dev->last_op, sizeof dev->last_op, "ctrl 0x%x", dev->dev_ctrl_reg);
    }
    return fake::bus.rc;
}
int pmbio_read(pmbio_dev_t *dev, char *err, uint32_t len) { return bus_call("r", dev, err, len); }
int pmbio_write(pmbio_dev_t *dev, char *err, uint32_t len) { return bus_call("w", dev, err, len); }
int pmbio_master_slave_read(pmbio_dev_t *dev, char *err, uint32_t len) { return bus_call("m", dev, err, len); }
int sse_call(uint32_t command, void *record) {
    fake::sse.command = command;
    // Copies a fixed 32 bytes, so record must point to at least that many.
    memcpy(fake::sse.record, record, 32);
    return fake::sse.rc;
}
} // extern "C"

namespace {
// One run directory for the rings of the whole test program.
struct RunDir : ::testing::Environment {
    // mkdtemp fills in the name in place, which is why tmpl is a writable array. Both variables
    // must be set before the clock is configured from the environment.
    void SetUp() override {
        char tmpl[] = "/tmp/pqx7k_hal_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir = tmpl;
        setenv("SWD_RUN_DIR", tmpl, 1);
        setenv("SWD_CLOCK_SCALE", "0", 1);
        swd_clock_configure_from_env();
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir + "'").c_str()); }
    std::string dir;
};
// Registering from a namespace-scope initialiser makes it happen before the tests run. GoogleTest
// takes ownership of the object and deletes it.
[[maybe_unused]] auto *const g_env = ::testing::AddGlobalTestEnvironment(new RunDir);

// One byte of buffer is enough because only the returned length is used, and ring_since sizes its
// own buffer from that. A null handle counts as an empty ring.
size_t ring_len(vtrace_hdl_t h) {
    char one[1];
    return h ? vtrace_read_text(h, one, sizeof one) : 0;
}
} // namespace

// The marks are taken after the library is initialised, so trace text written by the
// initialisation itself is left out of what the tests search.
void HalTest::SetUp() {
    fake::reset();
    memset(&swd_cb, 0, sizeof swd_cb);
    memset(&local_card_info, 0, sizeof local_card_info);
    __proc_total_respawn = 0;
    pqx7k_hal_common_init(&table_, 1, nullptr);
    main_mark_ = ring_len(pqx7k_hal_vtrace_main);
    idprom_mark_ = ring_len(pqx7k_hal_vtrace_idprom);
    sensor_mark_ = ring_len(pqx7k_hal_vtrace_sensor);
}

std::string HalTest::ring_since(vtrace_hdl_t h, size_t from) const {
    // One byte more than the length leaves room for the terminator, which resize then drops. A
    // mark at or past the end gives an empty string.
    size_t n = ring_len(h);
    std::string s(n + 1, '\0');
    vtrace_read_text(h, s.data(), s.size());
    s.resize(n);
    return from < s.size() ? s.substr(from) : std::string();
}

std::string HalTest::main_trace() const { return ring_since(pqx7k_hal_vtrace_main, main_mark_); }
