/*
 * Stands in for the I/O FPGA sequences and the daughter-board readers, and prepares the state each
 * card test starts from. A test fills devs and readers with results, the code under test calls the
 * extern "C" functions, and these log the call and answer from those tables. SetUp empties both
 * tables and notes how long each trace ring already is, because the rings stay open from one test
 * to the next. Events take another path: plugins() starts the recorder and events() reads back
 * what it received.
 */
#include "lcfc_fixture.h"

#include <cstring>

#include "plugin_recorder.h"
#include "iofpga_slice.h"
#include "pmbus_bus.h"
#include "swd_util.h"
#include "trz_platform.h"

namespace lcfc_test {
// Global because the C functions below get no context argument through which a test could reach
// them.
Devices devs;
Readers readers;
} // namespace lcfc_test

using namespace lcfc_test;

namespace {

uint32_t num_slices(uint32_t) { return devs.slices; }
uint32_t num_fabric(uint32_t) { return devs.fabric; }
iofpga_hal_vft_t g_iofpga = [] {
    // The entries not set here stay null, so the code under test can use just these two.
    iofpga_hal_vft_t t{};
    t.iofpga_hal_get_num_slices = num_slices;
    t.iofpga_hal_get_num_fabric_devs = num_fabric;
    return t;
}();

// The result serves as an offset into the ring's text, so this relies on vtrace_read_text
// returning the full length and not what fits into one byte. A ring that is not open counts as
// empty.
size_t ring_len(vtrace_hdl_t h) {
    char one[1];
    return h ? vtrace_read_text(h, one, sizeof one) : 0;
}

// Takes the next scripted result but keeps the last one: {1, 0} fails once and then succeeds from
// there on, {5} fails each time, and an empty list means success.
int next_rc(std::vector<int> &v) {
    if (v.empty()) return 0;
    int rc = v.front();
    if (v.size() > 1) v.erase(v.begin());
    return rc;
}

} // namespace

size_t count_of(const std::string &text, const std::string &what) {
    size_t n = 0;
    // The search goes on one character after a hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

extern "C" {
// Slice and fabric sequences of the I/O FPGA library.
int iofpga_slice_get_reset_status(uint32_t, uint32_t slice, uint8_t *in_reset, char *text, uint32_t size) {
    devs.calls.push_back(std::string("sreset ") + std::to_string(slice));
    // operator[] adds a zero for a slice the test did not mention, which reads as success here,
    // and as out of reset and healthy in the other maps. On failure the output is left unwritten.
    if (int rc = devs.reset_rc[slice]) {
        snprintf(text, size, "reset status of slice %u unreadable", slice);
        return rc;
    }
    *in_reset = devs.in_reset[slice];
    return 0;
}
int iofpga_slice_check_health(uint32_t, uint32_t slice, uint8_t *healthy, char *text, uint32_t size) {
    devs.calls.push_back(std::string("shealth ") + std::to_string(slice));
    if (int rc = devs.health_rc[slice]) {
        snprintf(text, size, "health of slice %u unreadable", slice);
        return rc;
    }
    *healthy = !devs.unhealthy[slice];
    // An unhealthy slice is still a successful call: the result is 0 and the text carries the
    // reason.
    if (!*healthy) snprintf(text, size, "slice %u PLL unlocked", slice);
    return 0;
}
int iofpga_fabric_get_reset_status(uint32_t, uint32_t dev, uint8_t *in_reset, char *text, uint32_t size) {
    devs.calls.push_back(std::string("freset ") + std::to_string(dev));
    // Fabric devices share the maps with slices, so index 1 means slice 1 or device 1 depending on
    // which function is called.
    if (int rc = devs.reset_rc[dev]) {
        snprintf(text, size, "reset status of device %u unreadable", dev);
        return rc;
    }
    *in_reset = devs.in_reset[dev];
    return 0;
}
int iofpga_fabric_check_health(uint32_t, uint64_t hw_change, uint32_t dev, uint8_t *healthy, uint8_t lcpll, char *text,
                               uint32_t size) {
    // The two extra arguments go into the log so that a test can check what the caller passed.
    devs.calls.push_back(std::string("fhealth ") + std::to_string(dev) + " hw " + std::to_string(hw_change) + " lcpll " +
                         std::to_string(lcpll));
    if (int rc = devs.health_rc[dev]) {
        snprintf(text, size, "health of device %u unreadable", dev);
        return rc;
    }
    *healthy = !devs.unhealthy[dev];
    if (!*healthy) snprintf(text, size, "device %u LCPLL unlocked", dev);
    return 0;
}

// Daughter-board readers.
int idprom_util_show(int bus, int kind, int offset, uint8_t *buf, uint32_t len) {
    readers.calls.push_back(std::string("show ") + std::to_string(bus) + " " + std::to_string(kind) + " " + std::to_string(offset) +
                            " " + std::to_string(len));
    int rc = next_rc(readers.show_rc);
    // Only the first byte is written, and its value tells which kind of reader filled the buffer:
    // 0x5A here, 0xA5 for the EEPROM, 0x3C for the secured and 0xC3 for the sprom reader.
    if (!rc) buf[0] = 0x5A;
    return rc;
}
static int eeprom(const char *what, pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len) {
    readers.calls.push_back(std::string(what) + " " + std::to_string(len));
    // Copied by value, so the test can inspect it after the call even if the caller's descriptor
    // was a local.
    readers.eeprom_dev = *dev;
    readers.eeprom_len = len;
    int rc = next_rc(readers.eeprom_rc);
    if (rc) snprintf(err, err_len, "no acknowledge at 0x%x", dev->dev_add);
    else out[0] = 0xA5;
    return rc;
}
int read_eeprom_idprom(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len) {
    return eeprom("eeprom16", dev, out, len, err, err_len);
}
int read_eeprom_idprom_8_bit_addr(pmbio_dev_t *dev, uint8_t *out, uint32_t len, char *err, uint32_t err_len) {
    // A missing or held mutex returns 99 before anything is logged or a scripted result is used
    // up.
    if (!dev->rd_mutex || pthread_mutex_trylock(dev->rd_mutex) != 0) return 99; // the call's own free lock
    pthread_mutex_unlock(dev->rd_mutex);
    return eeprom("eeprom8", dev, out, len, err, err_len);
}
int read_qsc7_idprom_secured(trz_dev_desc_t *desc, uint8_t *buf, uint32_t len, char *errbuf, uint32_t size) {
    readers.calls.push_back(std::string("secured ") + std::to_string(len));
    // Copies 56 bytes, the size of readers.desc, so the descriptor passed in must be at least that
    // long.
    memcpy(readers.desc, desc, sizeof readers.desc);
    int rc = next_rc(readers.secured_rc);
    if (rc) snprintf(errbuf, size, "chip did not answer");
    else buf[0] = 0x3C;
    return rc;
}
int qsc7_set_reset_device(uint32_t reg, char *errbuf, uint32_t size, uint32_t mask, uint32_t value, trz_dev_desc_t *) {
    readers.calls.push_back(std::string("reset ") + std::to_string(reg) + " " + std::to_string(size) + " " + std::to_string(mask) +
                            " " + std::to_string(value));
    if (readers.reset_rc) snprintf(errbuf, size, "reset line stuck");
    return readers.reset_rc;
}
int ins_read_sprom_page(uint32_t page, uint8_t *buf, uint32_t len, uint8_t selector, uint32_t addr) {
    readers.calls.push_back(std::string("sprom ") + std::to_string(page) + " " + std::to_string(len) + " " + std::to_string(selector) +
                            " " + std::to_string(addr));
    if (!readers.sprom_rc) buf[0] = 0xC3;
    return readers.sprom_rc;
}
} // extern "C"

void LcFcTest::SetUp() {
    HalTest::SetUp();
    // The events travel through the registry's system-wide queues.
    const std::string why = recorder::prepare();
    // The skip leaves SetUp here, but TearDown still runs, so recorder::stop() is also reached
    // when nothing was started.
    if (!why.empty()) GTEST_SKIP() << why;
    // A static initializer runs once per process, so later tests reuse the open rings.
    static bool opened = [] {
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc, "swd_hal_lc_main", 30000, 27, "lc", nullptr);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.lc_isr, "swd_hal_lc_isr", 30000, 27, "lc", nullptr);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.fc, "swd_hal_fc_main", 30000, 24, "fc", nullptr);
        pqx7k_card_ops_open_trace(&pqx7k_card_ops_traces.fc_isr, "swd_hal_fc_isr", 30000, 24, "fc", nullptr);
        return true;
    }();
    (void)opened;
    // Taken before the test acts, so lc_isr() and the other readers return this test's lines
    // alone.
    lc_isr_mark_ = ring_len(pqx7k_card_ops_traces.lc_isr);
    lc_main_mark_ = ring_len(pqx7k_card_ops_traces.lc);
    fc_isr_mark_ = ring_len(pqx7k_card_ops_traces.fc_isr);
    fc_main_mark_ = ring_len(pqx7k_card_ops_traces.fc);
    devs = Devices{};
    readers = Readers{};
    card_ = swd_card_info_t{};
    // The tests look for this name in the trace lines about the domain.
    swd_init_pwrdm_info(&card_.pwrdm, 2, "DM2", 0);
    cb_ = swd_cb_t{};
    // Points into the fixture object, so it has to be set again for each test.
    hal_swd_cb = &cb_;
    pqx7k_hal_lc_iofpga_hal = &g_iofpga;
    pqx7k_hal_fc_iofpga_hal = &g_iofpga;
    // Line-card polling remembers between passes that the ejector timer is armed. Without the
    // reset a later test would see no arming.
    pqx7k_hal_lc_reset_poll_state();
}

void LcFcTest::TearDown() { recorder::stop(); }

void LcFcTest::plugins(bool started) { recorder::start(&card_, &cb_, started); }

std::vector<std::string> LcFcTest::events() { return recorder::events(); }
