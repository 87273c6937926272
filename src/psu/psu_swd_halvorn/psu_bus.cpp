// Every PMBus exchange with a supply: which bus master reaches it, the refusal while its firmware
// is upgraded, reads, writes and sensor reads with their conversions, and the control operations
// (CLEAR_FAULTS, power cycle through OPERATION, fan duty) with the SMBus packet error code.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>

#include "iofpga_access.h"
#include "pmbus_bus.h"
#include "psu_firmware.h"
#include "psu_internal.h"
#include "psu_part2.h"
#include "swd_seams.h"

extern "C" {
// A static, default-type mutex, so it is usable before any init call. It is not recursive: a
// thread holding a VorraPath must not open a second one.
pthread_mutex_t g_psu_i2c_lock = PTHREAD_MUTEX_INITIALIZER;
}

namespace psu {
namespace {

enum : uint32_t { kPage = 0x00, kOperation = 0x01, kClearFaults = 0x03, kFanCommand1 = 0x3B, kReadVin = 0x88,
                  kReadIin = 0x89, kReadVout = 0x8B, kReadIout = 0x8C, kMfrModel = 0x9A };
enum : uint32_t { kVorraInst = 0, kVorraCtrl = 0x218, kVorraData = 0x21C, kVorraPca = 0x71, kVorraLtc = 0x40 };
constexpr uint32_t kReadPauseMs = 20, kWritePauseMs = 5, kVorraPauseMs = 200, kVorraRetries = 20;

// The rows below are filled by position, so the order of these fields must not change: controller
// instance, control and data registers, 7-bit device address, bus number.
struct Access {
    uint8_t inst;
    uint32_t ctrl, data, addr, bus_id;
};

// The bus master of a supply by chassis type; false for an index without a row.
bool access_row(uint32_t ct, uint32_t p, Access &a) {
    // Each row has its own instance and control register pair, so the four supplies end up with
    // four separate mutexes even though they share the address 0x58.
    static constexpr Access kFour[4] = {{2, 0x2C4, 0x2CC, 0x58, 44}, {1, 0x2A4, 0x2B4, 0x58, 42},
                                        {2, 0x2C0, 0x2C8, 0x58, 43}, {1, 0x2A0, 0x2B0, 0x58, 41}};
    // Address and bus number are 0 here because they depend on the chassis type and are filled in
    // after the row is copied.
    static constexpr Access kLow[2] = {{1, 0x230, 0x290, 0, 0}, {1, 0x234, 0x294, 0, 0}};  // 0x230 first
    static constexpr Access kHigh[2] = {{1, 0x234, 0x294, 0, 0}, {1, 0x230, 0x290, 0, 0}}; // 0x234 first
    if (four_slot_group(ct)) {
        if (p >= 4) return false;
        a = kFour[p];
        return true;
    }
    if (p >= 2) return false;
    // Both supplies get the same instance and control register, which makes bus_lock give them one
    // mutex. What tells them apart is the multiplexer channel and the address set in vorra_open.
    if (vorra_group(ct)) {
        a = {kVorraInst, kVorraCtrl, kVorraData, 0x58, p ? 41u : 42u};
        return true;
    }
    const bool c106 = ct == 0x60010106 || ct == 0x6001020b || ct == 0x6001020d;
    if (lumbo_group(ct) || mirrow_group(ct) || c106) {
        a = kLow[p];
        // The order of the tests matters: the mirrow group is asked first, so its 0x5E wins over
        // the other two addresses.
        a.addr = mirrow_group(ct) ? 0x5E : c106 ? 0x5A : 0x58;
        // The bus numbers run the opposite way for the c106 types: supply 0 is on 41 there and on
        // 42 in the other groups of this branch.
        a.bus_id = c106 ? (p ? 42 : 41) : (p ? 41 : 42);
    } else {
        a = kHigh[p];
        a.addr = (ct == 0x60010204 || ct == 0x60010205) ? 0x58 : 0x5A;
        a.bus_id = p ? 41 : 42;
    }
    return true;
}

// The bus mutex of a supply, keyed by its bus master: the cell of the first supply index the
// chassis puts on that master, so that the firmware library (which takes cells by supply index)
// and this plug-in share one mutex per master.
pthread_mutex_t *bus_lock(uint32_t ct, uint32_t p) {
    Access mine{}, other{};
    // Without a row there is no mutex, the record's lock stays null, and set_common_pmb_psu_data
    // later refuses the transfer.
    if (!access_row(ct, p, mine)) return nullptr;
    uint32_t cell = p;
    // Looks for an earlier supply on the same master. On the hybrid chassis supply 1 matches
    // supply 0 and uses cell 0; on a four-slot chassis supply 3 finds no match and keeps cell 3.
    for (uint32_t i = 0; i < p; ++i)
        if (access_row(ct, i, other) && other.inst == mine.inst && other.ctrl == mine.ctrl) {
            cell = i;
            break;
        }
    pthread_mutex_t *m = psu_fw_pem_lock(int(cell));
    if (!m) tinfo("PEM %d lock init failed\n", cell);
    return m;
}

// The arbiter and multiplexer path of the hybrid chassis's supplies: g_psu_i2c_lock, and the
// controller's own lock over the whole set-up-then-transfer sequence (the sequencer library and
// the fan-tray reads use that controller too).
class VorraPath {
public:
    // The lock must span path set-up and transfer together: between the two, another user of the
    // controller could switch the multiplexer and the transfer would reach the wrong device.
    VorraPath() {
        pthread_mutex_lock(&g_psu_i2c_lock);
        pmb_controller_lock(kVorraInst, kVorraCtrl);
    }
    // Releases in the reverse order of the constructor, also on the early returns inside a locked
    // block.
    ~VorraPath() {
        pmb_controller_unlock(kVorraInst, kVorraCtrl);
        pthread_mutex_unlock(&g_psu_i2c_lock);
    }
    // A copy would unlock both mutexes a second time, so copying is ruled out.
    VorraPath(const VorraPath &) = delete;
    VorraPath &operator=(const VorraPath &) = delete;
};

// Builds a throwaway record for transfers that belong to no sensor. For a supply without a bus row
// it comes back with a null lock and address 0, so its users depend on a later check to reject it.
psu_sensor_info_t scratch(uint32_t p, const char *name) {
    psu_sensor_info_t rec{};
    std::snprintf(rec.name, sizeof rec.name, "%s", name);
    rec.psu = p;
    psu_pmbus_access_adjust(p, &rec);
    return rec;
}

// Expects a zeroed d, since it fills just the addressing fields and leaves the path fields alone
// on chassis without the arbiter. The caller adds command, length and data.
bool set_common_pmb_psu_data(const psu_sensor_info_t &rec, pmbio_dev_t &d) {
    if (!rec.lock) {
        tinfo("cannot get mutex for PSU op\n");
        return false;
    }
    d.iofpga_inst = uint8_t(rec.bus_inst);
    d.dev_ctrl_reg = rec.ctrl_reg;
    d.dev_data_reg = rec.data_reg;
    d.dev_add = uint32_t(rec.dev_addr);
    // One mutex serves both directions, so a read and a write on the same master exclude each
    // other.
    d.rd_mutex = d.wr_mutex = rec.lock;
    if (vorra_group(chassis())) {
        d.pca_type = rec.path[0], d.pca_addr = rec.path[1];
        d.ltc_type = rec.path[2], d.ltc_addr = rec.path[3], d.ltc_channel = rec.path[4];
    }
    return true;
}

// Opens the hybrid chassis's path and addresses the supply behind it (0x58, 0x59).
int vorra_open(pmbio_dev_t &d, uint32_t p, char *err, uint32_t len) {
    // The detailed code goes to the trace and the caller sees -1, whatever the cause.
    if (int rc = pmbus_pca_ltc_setup(&d, err, len)) {
        terr("Vorra: path to PEM %d failed rc %d, %s\n", p, rc, err);
        return -1;
    }
    // The chassis table gives 0x58 for both supplies, so supply 1 would be addressed wrongly
    // without this replacement.
    d.dev_add = p ? 0x59 : 0x58;
    return 0;
}

// Does not look for a running upgrade itself: each caller takes FpdLock and makes that check
// first. The trace label in what becomes the name of the scratch record.
uint64_t write_locked(uint32_t p, uint32_t command, uint32_t length, uint32_t data, uint32_t pec, const char *what) {
    psu_sensor_info_t rec = scratch(p, what);
    pmbio_dev_t d{};
    if (!set_common_pmb_psu_data(rec, d)) {
        tinfo("set_common_pmb_psu_data failed\n");
        return 22;
    }
    d.command = command, d.dlen = length, d.data = data;
    // CLEAR_FAULTS without a PEC goes out as the command byte alone.
    if (command == kClearFaults && !pec) d.send_recv_byte = 1, d.dlen = 1;
    char err[256] = "";
    int rc = 0;
    if (vorra_group(chassis())) {
        // Lives to the end of this branch, so the write is finished before another thread can
        // change the path.
        VorraPath path;
        rc = vorra_open(d, p, err, sizeof err);
        if (!rc) rc = pmbio_write(&d, err, sizeof err);
    } else {
        rc = pmbio_write(&d, err, sizeof err);
    }
    if (rc) terr("pmbio_write failed rc %d %s\n", rc, err);
    // Widened through int64_t to keep the sign: -1 becomes a value of all ones, and 0 stays
    // success.
    return uint64_t(int64_t(rc));
}

// Saturates at the 32-bit limits, so an absurd reading shows as a very large value instead of
// wrapping to the other sign.
int32_t clamp32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

// LINEAR11 fields: the 5-bit two's-complement exponent and the mantissa.
int32_t exponent11(uint32_t raw) {
    // Example: raw 0xF064 has the top five bits 0x1E, whose inverted low four bits are 1, plus 1
    // gives 2, so the exponent is -2. The range is -16 to 15.
    const uint32_t e = (raw >> 11) & 0x1F;
    return e & 0x10 ? -int32_t(((~e) & 0xF) + 1) : int32_t(e);
}
// Negative exponents divide instead of shifting right, which rounds toward zero: -5 with exponent
// -2 gives -1, where an arithmetic shift would give -2.
int64_t scale(int64_t v, int32_t exp) { return exp >= 0 ? v * (int64_t(1) << exp) : v / (int64_t(1) << -exp); }

bool model_window(uint32_t p, const uint32_t *&win, uint8_t &n) {
    static constexpr uint32_t kPsu0[] = {0x290, 0x320, 0x324, 0x328, 0x32C, 0x340, 0x344, 0x348, 0x420, 0x424,
                                         0x428, 0x42C, 0x430, 0x434, 0x438, 0x43C, 0x440, 0x444, 0x448};
    static constexpr uint32_t kPsu1[] = {0x294, 0x330, 0x334, 0x338, 0x33C, 0x360, 0x364, 0x368, 0x480, 0x484,
                                         0x488, 0x48C, 0x490, 0x494, 0x498, 0x49C, 0x4A0, 0x4A4, 0x4A8};
    if (p > 1) return false;
    win = p ? kPsu1 : kPsu0;
    // One size serves both tables because each has 19 entries; an entry added to one must be added
    // to the other.
    n = uint8_t(std::size(kPsu0));
    return true;
}

} // namespace

// The reading of a sensor record, converted by what it measures and the supply it belongs to.
int32_t convert_reading(const psu_sensor_info_t &rec, uint32_t raw, int32_t mult, int32_t exp_arg) {
    // The index is used unchecked, so the caller must have validated rec.psu, as
    // halvorn_psu_read_sensor_val does.
    const psu_pem_info_t &pm = psu_cb.pem[rec.psu];
    const uint32_t fru = pm.fru_type;
    const bool signed11 = fru == 0xab010206 || fru == 0xab010207 || fru == 0xab010104 || fru == 0xab010105 ||
                          fru == 0xab010106 || fru == 0xab010307;
    // Output voltage comes first because its 16 bits are all mantissa and the exponent is fixed by
    // the supply type. Example with -9: raw 6144 times 1000 divided by 512 gives 12000, which is
    // 12 V in thousandths.
    if (rec.type == PSU_SENSOR_VOLT && std::strstr(rec.name, "Output")) {
        if (daxel_family(fru)) return psu_linear_to_value(raw, mult, -9);
        // Must stay ahead of the signed11 test, which includes these two types as well and would
        // scale them with -6, eight times too high.
        if (fru == 0xab010206 || fru == 0xab010207) return psu_linear_convert_unsigned(raw, mult, -9);
        if (signed11) return psu_linear_convert_signed(raw, mult, -6);
        return halvorn_psu_adjust_rx_value(raw, pm.vendor == 6 ? 9 : 11, mult, 1);
    }
    if (daxel_family(fru)) return psu_linear_to_value(raw, mult, 0);
    if (signed11) return psu_linear_convert_signed(raw, mult, 0);
    // Fallback for supply types not named above, and the one place where exp_arg has an effect.
    return halvorn_psu_adjust_rx_value(raw, exp_arg, mult, 0);
}

} // namespace psu

using namespace psu;

extern "C" {

void psu_pmbus_access_adjust(uint32_t p, psu_sensor_info_t *rec) {
    Access a{};
    if (!rec || !access_row(chassis(), p, a)) return; // no row: the record stays as it is
    rec->bus_inst = a.inst, rec->ctrl_reg = a.ctrl, rec->data_reg = a.data;
    rec->dev_addr = int32_t(a.addr), rec->bus_id = a.bus_id;
    // Arbiter and multiplexer settings: supply 0 is behind channel 1 and supply 1 behind channel
    // 2. On other chassis the path fields are left as they were.
    if (vorra_group(chassis())) {
        rec->path[0] = PMB_PCA9541_TYPE, rec->path[1] = kVorraPca;
        rec->path[2] = PMB_LTC4306_TYPE, rec->path[3] = kVorraLtc, rec->path[4] = p ? 2 : 1;
    }
    // Unlike the registers above, an existing mutex is kept, so repeated calls on a sensor record
    // do not look it up again.
    if (!rec->lock) rec->lock = bus_lock(chassis(), p);
}

uint64_t halvorn_psu_read_hw_register(uint32_t p, uint32_t type, uint32_t command, uint32_t length, uint32_t *value) {
    if (type != 40 && type != 41) {
        terr("Invalid type %d\n", type);
        return PSU_RC_INVALID;
    }
    if (!valid_psu(p) || !value || length == 0 || length > 4) {
        terr("Invalid PEM # %d\n", p);
        return PSU_RC_INVALID;
    }
    // Taken before the upgrade check so that check and transfer form one step. In this function it
    // stays held through the pause at the end.
    FpdLock fpd;
    if (halvorn_psu_any_fpd_in_progress(p)) return PSU_RC_FPD_BUSY;
    psu_sensor_info_t rec = scratch(p, "PEM status");
    pmbio_dev_t d{};
    if (!set_common_pmb_psu_data(rec, d)) {
        tinfo("set_common_pmb_psu_data failed\n");
        return PSU_RC_INVALID;
    }
    d.command = command, d.dlen = length;
    char err[256] = "";
    int rc = 0;
    if (vorra_group(chassis())) {
        VorraPath path;
        // A path that cannot be opened returns -1, while a failed transfer on an open path returns
        // PSU_RC_INVALID.
        if (vorra_open(d, p, err, sizeof err)) return uint64_t(int64_t(-1));
        rc = pmbio_read(&d, err, sizeof err);
        if (rc) terr("Vorra:PMBus read failed pid %d rc 0x%x, %s (%s)\n\n", p, rc, err, d.last_op);
    } else {
        rc = pmbio_read(&d, err, sizeof err);
        if (rc) terr("PMBus read failed pid %d rc 0x%x, %s (%s)\n", p, rc, err, d.last_op);
    }
    // The bus layer's own code has been traced by now and is not passed on.
    if (rc) return PSU_RC_INVALID;
    *value = d.data;
    // Spaces out successive reads of a supply; failed reads have returned before this point.
    swd_sleep_ms(kReadPauseMs);
    return 0;
}

uint64_t halvorn_psu_write_hw_register(uint32_t p, uint32_t type, uint32_t command, uint32_t length, uint32_t data,
                                       uint32_t pec) {
    (void)type;
    // Length 0 passes because CLEAR_FAULTS without a packet error code has no data.
    if (!valid_psu(p) || length > 4) {
        terr("Invalid PEM # %d\n", p);
        return 22;
    }
    uint64_t rc = 0;
    {
        // The block ends before the pause below, so this lock is not held while sleeping.
        FpdLock fpd;
        if (halvorn_psu_any_fpd_in_progress(p)) return PSU_RC_FPD_BUSY;
        rc = write_locked(p, command, length, data, pec, "PEM register");
    }
    // Waits after a failed write too, in contrast to halvorn_psu_write_sensor_val, which pauses
    // after success alone.
    swd_sleep_ms(kWritePauseMs);
    return rc;
}

uint64_t halvorn_psu_read_sensor_val(psu_sensor_info_t *rec, int32_t *value) {
    if (!rec || !value || (rec->type != PSU_SENSOR_TEMP && rec->type != PSU_SENSOR_VOLT && rec->type != PSU_SENSOR_CURR &&
                           rec->type != PSU_SENSOR_FAN))
        return 22;
    const uint32_t p = rec->psu;
    if (!valid_psu(p)) {
        terr("invalid PEM # %d\n", p);
        return 22;
    }
    const bool vorra = vorra_group(chassis());
    uint64_t result = 0;
    {
        // Covers the whole read, including all retries and the page switching, so other users of
        // this lock wait until the reading is complete.
        FpdLock fpd;
        if (halvorn_psu_any_fpd_in_progress(p)) return PSU_RC_FPD_BUSY;
        psu_pmbus_access_adjust(p, rec);
        pmbio_dev_t d{};
        if (!set_common_pmb_psu_data(*rec, d)) {
            tinfo("set_common_pmb_psu_data failed\n");
            return 22;
        }
        // Voltage and current are scaled to thousandths before the division by the exponent, so
        // the fraction is not lost.
        const int32_t mult = (rec->type == PSU_SENSOR_VOLT || rec->type == PSU_SENSOR_CURR) ? 1000 : 1;
        // 5 forces a fixed exponent size for fans; -1 says that it is taken from the reading. Only
        // the fallback conversion in convert_reading looks at it.
        const int32_t exp_arg =
            rec->type == PSU_SENSOR_FAN && !(psu_cb.pem[p].vendor == 6 && four_slot_group(chassis())) ? 5 : -1;
        char err[256] = "";
        int rc = 0;
        if (vorra) {
            // Readings behind the arbiter are retried: the other host may hold the bus a while.
            for (uint32_t retry = 0;; ++retry) {
                {
                    // Opened anew on each attempt and released before the sleep, so other users of
                    // the controller get their turn between retries.
                    VorraPath path;
                    rc = vorra_open(d, p, err, sizeof err);
                    // Only failed transfers are retried; a path that does not open ends the read
                    // at once.
                    if (rc) return uint64_t(int64_t(-1));
                    // Filled in after the path set-up, which works on the same d.
                    d.command = rec->command, d.dlen = 2;
                    rc = pmbio_read(&d, err, sizeof err);
                }
                if (!rc) break;
                terr("PEM:%d Sensor %s read failed rc 0x%lx, %s (%s), retry %d\n", p, rec->name, uint64_t(int64_t(rc)), err,
                     d.last_op, retry);
                // Leaves after the twentieth failure without another sleep, so the waits add up to
                // at most 19 times 200 ms, 3.8 seconds, besides the transfers.
                if (retry + 1 >= kVorraRetries) break;
                swd_sleep_ms(kVorraPauseMs);
            }
            if (!rc) {
                // This path does not consult the supply type: output voltage is divided by 2048
                // and everything else is LINEAR11. Raw 24576 gives 24576 * 1000 / 2048 = 12000.
                const uint32_t raw = d.data & 0xFFFF;
                *value = rec->type == PSU_SENSOR_VOLT && std::strstr(rec->name, "Output")
                             ? psu_linear_convert_signed(raw, mult, -11)
                             : psu_linear_convert_signed(raw, mult, 0);
            }
        } else {
            const bool paged = rec->type == PSU_SENSOR_VOLT && rec->page == 1;
            // The result is not examined; the read goes ahead and its own code decides the
            // outcome.
            if (paged) write_locked(p, kPage, 1, 1, 0, "PEM page");
            d.command = rec->command, d.dlen = 2;
            rc = pmbio_read(&d, err, sizeof err);
            if (rc) terr("PMBus ID %d Sensor %s read failed rc 0x%lx, %s (%s)\n", p, rec->name, uint64_t(int64_t(rc)), err,
                         d.last_op);
            else *value = convert_reading(*rec, d.data & 0xFFFF, mult, exp_arg);
            // Done after a failed read as well, because other commands expect the supply on page
            // 0.
            if (paged) write_locked(p, kPage, 1, 0, 0, "PEM page");
        }
        result = rc ? uint64_t(int64_t(rc)) : 0;
    }
    // Reached after the lock's block has closed. The hybrid chassis gets the longer pause, and a
    // failure returns without one.
    if (!result) swd_sleep_ms(vorra ? kVorraPauseMs : kReadPauseMs);
    return result;
}

uint64_t halvorn_psu_write_sensor_val(psu_sensor_info_t *rec, uint32_t value, uint32_t command, uint32_t length) {
    // Just the supply index is taken from the record. Command and length come from the arguments,
    // and the bus access is worked out afresh in write_locked.
    if (!rec || !valid_psu(rec->psu) || length > 4) return 22;
    uint64_t rc = 0;
    {
        FpdLock fpd;
        if (halvorn_psu_any_fpd_in_progress(rec->psu)) return PSU_RC_FPD_BUSY;
        rc = write_locked(rec->psu, command, length, value, 0, "PEM status");
    }
    if (!rc) swd_sleep_ms(kWritePauseMs);
    return rc;
}

void psu_pec_crc8_update(uint8_t byte, uint8_t *crc) {
    if (!crc) return;
    uint8_t c = uint8_t(*crc ^ byte);
    // SMBus packet error code: polynomial x^8 + x^2 + x + 1, highest bit first. Starting from 0,
    // the byte 0x01 is shifted up to 0x80 in seven rounds and the eighth yields 0x07.
    for (int k = 0; k < 8; ++k) c = uint8_t(c & 0x80 ? (c << 1) ^ 0x07 : c << 1);
    *crc = c;
}

int32_t halvorn_psu_adjust_rx_value(uint32_t raw, int32_t exponent, int32_t multiplier, int32_t vout) {
    if (vout) {
        // Keeps the shift below within range; a bad exponent gives a reading of 0, not an error
        // code.
        if (exponent < 0 || exponent > 30) {
            tinfo("Invalid VOUT conversion parameter\n");
            return 0;
        }
        return clamp32(int64_t(multiplier) * int64_t(raw & 0xFFFF) / (int64_t(1) << exponent));
    }
    // The mantissa is taken as unsigned here, so a LINEAR11 value below zero is not represented by
    // this conversion.
    const int64_t mant = raw & 0x7FF;
    int32_t mag = exponent;
    // Example: raw 0xF064 with exponent -1 has bit 15 set and magnitude 2; the mantissa 100 times
    // 1000 divided by 4 gives 25000.
    if (exponent < 0) mag = (raw & 0x8000) ? int32_t(((~(raw >> 11)) & 0xF) + 1) : int32_t((raw >> 11) & 0xF);
    if (mag > 30) mag = 30;
    // Bit 15 decides the direction even when the size was passed in: with exponent 5 and
    // multiplier 1, mantissa 100 becomes 3200 if the bit is clear and 3 if it is set.
    return clamp32(scale(mant * multiplier, (raw & 0x8000) ? -mag : mag));
}

// vout_exponent 0: LINEAR11 with a signed mantissa, in floating point; else VOUT LINEAR16 with it.
int32_t psu_linear_to_value(uint32_t raw, int32_t multiplier, int32_t vout_exponent) {
    if (vout_exponent) return clamp32(int64_t(double(raw & 0xFFFF) * multiplier * std::pow(2.0, vout_exponent)));
    int32_t mant = int32_t(raw & 0x7FF);
    // Sign extension of the 11-bit field: 0x7FF becomes -1 and 0x400 becomes -1024.
    if (mant & 0x400) mant -= 0x800;
    return clamp32(int64_t(double(mant) * multiplier * std::pow(2.0, exponent11(raw))));
}

int32_t psu_linear_convert_signed(uint32_t raw, int32_t multiplier, int32_t vout_exponent) {
    // The sign in the function's name concerns the LINEAR11 mantissa; an output voltage is a plain
    // 16-bit number here too.
    if (vout_exponent) return clamp32(scale(int64_t(raw & 0xFFFF) * multiplier, vout_exponent));
    int64_t mant = raw & 0x7FF;
    if (mant & 0x400) mant -= 0x800;
    return clamp32(scale(mant * multiplier, exponent11(raw)));
}

// Differs from the signed version in the LINEAR11 case alone: a mantissa field of 0x7FF counts as
// 2047 here, not -1.
int32_t psu_linear_convert_unsigned(uint32_t raw, int32_t multiplier, int32_t vout_exponent) {
    if (vout_exponent) return clamp32(scale(int64_t(raw & 0xFFFF) * multiplier, vout_exponent));
    return clamp32(scale(int64_t(raw & 0x7FF) * multiplier, exponent11(raw)));
}

uint64_t halvorn_psu_clear_fault(uint32_t p, uint32_t pec) {
    // Length 0 and no code make write_locked send the command byte alone.
    if (!pec) return halvorn_psu_write_hw_register(p, 40, kClearFaults, 0, 0, 0);
    // The index is not checked at this point; halvorn_psu_write_hw_register rejects a bad one
    // before anything is sent.
    psu_sensor_info_t rec = scratch(p, "PEM clear");
    uint8_t crc = 0;
    // The supply computes its code over the address it was called by, so the hybrid chassis needs
    // 0x59 for supply 1 and not the table's 0x58.
    psu_pec_crc8_update(uint8_t((vorra_group(chassis()) ? (p ? 0x59 : 0x58) : rec.dev_addr) << 1), &crc);
    psu_pec_crc8_update(uint8_t(kClearFaults), &crc);
    // The code travels as the one data byte, and the nonzero pec keeps write_locked from reducing
    // this to a bare command.
    return halvorn_psu_write_hw_register(p, 40, kClearFaults, 1, crc, 1);
}

uint64_t halvorn_psu_power_cycle(uint32_t p, uint32_t pec, uint32_t mode) {
    if (!valid_psu(p)) return 22;
    psu_sensor_info_t rec = scratch(p, "PEM cycle");
    const uint8_t wr_addr = uint8_t((vorra_group(chassis()) ? (p ? 0x59 : 0x58) : rec.dev_addr) << 1);
    // Builds the payload and sets len to match: the operation byte alone, or with the code in the
    // upper byte and length 2. For 0x80 and a code of 0x12 the result would be 0x1280.
    auto data_for = [&](uint8_t op, const char *what, uint32_t &len) {
        len = 1;
        if (!pec) return uint32_t(op);
        uint8_t crc = 0;
        // Address, command and data must go in this order, the order on the wire, or the supply
        // sees a wrong code.
        psu_pec_crc8_update(wr_addr, &crc);
        tinfo("pem %d PEC 0x%x after address 0x%x\n", p, crc, wr_addr);
        psu_pec_crc8_update(uint8_t(kOperation), &crc);
        tinfo("pem %d PEC 0x%x after cmd code 0x%x\n", p, crc, kOperation);
        psu_pec_crc8_update(op, &crc);
        // what is used as the format string, so it must take exactly the supply, the code and the
        // operation value, in that order.
        tinfo(what, p, crc, op);
        len = 2;
        return uint32_t(crc) << 8 | op;
    };
    uint32_t len = 1;
    uint64_t rc = 0;
    if (mode != 0) {
        const uint32_t off = data_for(0x00, "pem %d PEC 0x%x after op off 0x%x\n", len);
        // If switching off fails, the function ends here and no power-on is sent.
        if ((rc = halvorn_psu_write_hw_register(p, 40, kOperation, len, off, pec))) {
            terr("pem %d power off OP failed\n", p);
            return rc;
        }
        tmain("pem %d PEM off\n", p);
        // Gives the supply one second off before it can be switched on again; mode 1 also waits
        // before it returns.
        swd_sleep_ms(1000);
        if (mode == 1) return 0;
    }
    // OPERATION takes 0x80 for on and 0x00 for immediate off.
    const uint32_t on = data_for(0x80, "pem %d PEC 0x%x after op on 0x%x\n", len);
    rc = halvorn_psu_write_hw_register(p, 40, kOperation, len, on, pec);
    if (rc) terr("pem %d power on OP failed\n", p);
    else tmain("pem %d PEM on\n", p);
    return rc;
}

uint32_t halvorn_psu_set_all_fans_speed(uint32_t duty) {
    tmain("TEST set speed %d\n", duty);
    // Stops at the first index that valid_psu rejects, so the supplies are taken as one unbroken
    // run from 0.
    for (uint32_t p = 0; valid_psu(p); ++p) {
        psu_pem_info_t &pm = psu_cb.pem[p];
        for (uint32_t i = 0; i < pm.sensor_cnt[PSU_SENSOR_FAN] && pm.sensors[PSU_SENSOR_FAN]; ++i) {
            // Sends a two-byte value with the duty in the low byte and 0 above it; a duty of 300
            // is cut to 44. A refused supply does not stop the others.
            const uint64_t rc = halvorn_psu_write_sensor_val(&pm.sensors[PSU_SENSOR_FAN][i], duty & 0xFF, kFanCommand1, 2);
            tmain("set speed %d for PM %d fan %d, rc = 0x%lx\n", duty, p, i, rc);
        }
    }
    return psu_cb.pem_cnt;
}

bool halvorn_pem_fpd_is_hw_model_supported(uint32_t p) {
    if (!valid_psu(p)) {
        terr("Invalid PEM # %d\n", p);
        return false;
    }
    FpdLock fpd;
    // The model cannot be read during an upgrade, so the supply is taken as supported in the
    // meantime.
    if (halvorn_psu_any_fpd_in_progress(p)) return true;
    const uint32_t *win = nullptr;
    uint8_t nwin = 0;
    if (!model_window(p, win, nwin)) return false;
    psu_sensor_info_t rec = scratch(p, "PEM model");
    pmbio_dev_t d{};
    if (!set_common_pmb_psu_data(rec, d)) return false;
    // MFR_MODEL is a block read: the first byte is the count, followed by the text.
    d.command = kMfrModel, d.dlen = 19;
    // Sized for 19 window registers of four bytes each, 76 bytes in all.
    uint8_t out[4 * 19] = {};
    char err[256] = "";
    if (int rc = pmbio_read_multi_byte(&d, out, win, nwin, err, sizeof err, 0); rc) {
        terr("Error: %s \n", err);
    } else {
        char model[20] = {};
        // The count comes from the device, so it is limited to 19 characters; the zeroed last byte
        // then ends the string.
        std::memcpy(model, out + 1, std::min<size_t>(out[0], sizeof model - 1));
        tinfo("HW MODE %s\n", model);
    }
    return true;
}

void halvorn_psu_dump_pem_power(uint32_t p) {
    const uint32_t ct = chassis();
    if (ct != 0x60010200 && ct != 0x60010201 && ct != 0x6001020b && ct != 0x6001020d && ct != 0x60010106) return;
    if (!valid_psu(p) || p > 1) return;
    uint32_t ctrl = 0, data = 0;
    iofpga_pci_read_memory_v2(p ? 0x230 : 0x234, &ctrl, 1);
    iofpga_pci_read_memory_v2(p ? 0x290 : 0x294, &data, 1);
    tinfo("pem %d, ctrl reg = 0x%x, data reg = 0x%x.\n", p, ctrl, data);
    psu_pem_info_t &pm = psu_cb.pem[p];
    // Without this flag the trace ends with the two raw registers and no sensor is read.
    if (!(pm.flags & PSU_F_PEM_INV)) return;
    int32_t v[4] = {};
    const struct {
        uint32_t type, cmd;
    } kReads[4] = {{PSU_SENSOR_VOLT, kReadVin}, {PSU_SENSOR_VOLT, kReadVout}, {PSU_SENSOR_CURR, kReadIin}, {PSU_SENSOR_CURR, kReadIout}};
    for (int i = 0; i < 4; ++i) {
        for (uint32_t s = 0; s < pm.sensor_cnt[kReads[i].type] && pm.sensors[kReads[i].type]; ++s) {
            // Works on a copy, because the read rewrites the bus fields and may set the lock of
            // the record it is given.
            psu_sensor_info_t rec = pm.sensors[kReads[i].type][s];
            if (rec.command != kReads[i].cmd) continue;
            // The result is not looked at: a reading that fails or has no matching sensor is
            // printed as 0.
            halvorn_psu_read_sensor_val(&rec, &v[i]);
            break;
        }
    }
    tinfo("pem %d, VIN %d VOUT %d IIN %d IOUT %d.\n", p, v[0], v[1], v[2], v[3]);
}

int swd_read_psu_idprom_vorra(uint32_t p, uint8_t *buf, uint32_t len, char *err, uint32_t errlen) {
    // Every later failure reports its reason in err, so the buffer is required before anything
    // else is tried.
    if (!err || !errlen) return 22;
    VorraPath path;
    if (p > 1 || (!buf && len)) {
        std::snprintf(err, errlen, "Invalid PS%d valid ones are PS0 and PS1 ", p);
        return 22;
    }
    pmbio_dev_t d{};
    d.iofpga_inst = kVorraInst, d.dev_ctrl_reg = kVorraCtrl, d.dev_data_reg = kVorraData;
    d.rd_mutex = d.wr_mutex = pmb_controller_mutex(kVorraInst, kVorraCtrl);
    d.pca_type = PMB_PCA9541_TYPE, d.pca_addr = kVorraPca;
    d.ltc_type = PMB_LTC4306_TYPE, d.ltc_addr = kVorraLtc, d.ltc_channel = p ? 2 : 1;
    if (pmbus_pca_ltc_setup(&d, err, errlen)) return -1;
    // The identification memory has its own address, 0x50 or 0x52, apart from the 0x58 and 0x59
    // used for PMBus commands.
    d.dev_add = p ? 0x52 : 0x50;
    int rc = 0;
    char why[256] = "";
    // Reads one byte per transfer with the offset as the command. A length of 0 opens the path and
    // returns 0 without reading.
    for (uint32_t off = 0; off < len; ++off) {
        d.command = off, d.dlen = 1;
        if ((rc = pmbio_read_base_mezz_idprom(&d, why, sizeof why, 1))) {
            // Stops at the first failed byte; those before it are already in buf, so after an
            // error the buffer may be partly filled.
            std::snprintf(err, errlen, "PSU_IDPROM_LIB:Failed to read the PMB read err_msg: %s blk:%d", why, int(off));
            break;
        }
        buf[off] = uint8_t(d.data);
    }
    return rc;
}

} // extern "C"
