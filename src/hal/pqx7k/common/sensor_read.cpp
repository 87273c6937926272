// Sensor reading (slot 16): device objects, the card controller by model and by sensor name, the
// LTC2497 converters, and the unit conversions. Arithmetic that can pass 32 bits is done wide
// and clamped to the answer's type.
#include <atomic>
#include <cerrno>
#include <cmath>
#include <limits>

#include "hal_internal.h"
#include "pqx7k_sensor.h"
#include "swd_cpu_sensor.h"
#include "swd_seams.h"

// Weak, so the address is null when no library in the process provides it; ltc_via_cpu_i2c tests
// that before each call.
extern "C" __attribute__((weak)) int arm_cpu_i2c_port_rd(uint32_t bus, uint32_t cmd, uint32_t dev, uint8_t *buf,
                                                          uint32_t len, char *errbuf, uint32_t size);

namespace pqx7k {
namespace {

constexpr int EINVAL_ = 22;

// Process-wide, written by every read (the sensor service and the sensor library both call in).
std::atomic<uint32_t> g_board{0};
// Last DM2 input voltage in volts, stored by name_road and used as a divisor by dm2_current. Zero
// means it has not been read yet.
std::atomic<float> g_dm2_volts{0.0f};

// Negative results become 0, for quantities that have no sign.
uint32_t clamp_u32(int64_t v) {
    if (v < 0) return 0;
    return v > int64_t(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}
// The result is a signed value carried in an unsigned word: -5 comes back as 0xFFFFFFFB, and the
// reader has to interpret it as signed.
uint32_t clamp_i32(int64_t v) {
    if (v < INT32_MIN) v = INT32_MIN;
    if (v > INT32_MAX) v = INT32_MAX;
    return uint32_t(int32_t(v));
}
uint32_t clamp_d(double v) {
    if (!(v > 0)) return 0; // also NaN
    // The limit is tested before the cast because converting an out-of-range double to an integer
    // is undefined.
    return v >= double(UINT32_MAX) ? UINT32_MAX : uint32_t(v);
}

// Moves the field's top bit to bit 31 and shifts back arithmetically. The 5-bit value 0x1E becomes
// -2. Bits must be 1 to 32, as a shift by 32 is undefined.
int sext(uint32_t v, int bits) { return int(v << (32 - bits)) >> (32 - bits); }

} // namespace

// `unit` is 1000 for milli-units (volts, amperes) and 1 for degrees.
uint32_t conv_linear11(uint32_t raw, bool signed_mantissa, int64_t unit) {
    // The exponent is the top five bits of the 16-bit word, the mantissa the low eleven. Raw
    // 0xF080 has exponent -2 and mantissa 128, so with unit 1000 the result is 128 * 1000 / 4 =
    // 32000.
    const int exp = sext((raw >> 11) & 0x1F, 5);
    const int64_t mant = signed_mantissa ? sext(raw & 0x7FF, 11) : int64_t(raw & 0x7FF);
    // The unit is multiplied in before the division so that the fraction is kept. The widest case,
    // 2047 * 2^15 * 1000, passes 32 bits but stays well inside 64.
    const int64_t v = exp < 0 ? mant * unit / (int64_t(1) << -exp) : mant * (int64_t(1) << exp) * unit;
    return signed_mantissa ? clamp_i32(v) : clamp_u32(v);
}

// Here the mantissa is a full signed 16 bits and the exponent arrives separately in bits 16 to 20.
// Raw 0x170200 has exponent -9 and mantissa 512, giving 1000, or 2000 when doubled.
uint32_t conv_vout_mode(uint32_t raw, bool doubled) {
    const int exp = sext((raw >> 16) & 0x1F, 5);
    const int64_t mant = int16_t(raw & 0xFFFF);
    int64_t v = exp < 0 ? mant * 1000 / (int64_t(1) << -exp) : mant * (int64_t(1) << exp) * 1000;
    if (doubled) v *= 2;
    return clamp_i32(v);
}

// Solves the linear scaling for the measured value in milli-units. With m 22070, b 1800 and k 1,
// raw 2648 gives 266600000 / 22070 = 12079. The product m * k must not be zero.
uint32_t conv_hs(uint32_t raw, double m, double b, double k) { return clamp_d((double(raw) * 100000 + b * 1000) / (m * k)); }
// Steps of 1/512: raw 512 gives 1000. The mask keeps the product at 65535000 or less, so 32 bits
// are enough.
uint32_t conv_vout16(uint32_t raw) { return (raw & 0xFFFF) * 1000u / 512u; }
// Steps of 1/16 on eleven bits: raw 16 gives 1000.
uint32_t conv_iout11(uint32_t raw) { return (raw & 0x7FF) * 1000u / 16u; }
// The low byte is sign-extended to the full word, so 0xF6 is returned as -10 in unsigned form.
uint32_t conv_sbyte(uint32_t raw) { return uint32_t(int32_t(int8_t(raw & 0xFF))); }

namespace {

// The two resistances of a divider. Only their ratio matters, so tables may use any scale; a pair
// of zeros means there is no divider.
struct Div {
    float r1, r2;
};
uint32_t conv_div(uint32_t v, Div d) {
    // The zero test also guards the division by r2 below. Full scale 0xFFFF gives 1025 here, and
    // the product is formed in 64 bits because v * 1025 can pass 32.
    if (d.r1 == 0 || d.r2 == 0) return uint32_t(uint64_t(v) * 1025 / 0xFFFF);
    // Scales back up by (r1 + r2) / r2. With {100, 100} the factor is 2, so 0xFFFF gives 2050.
    return clamp_d(double(d.r2 + d.r1) * (1025.0 * v) / (double(0xFFFF) * d.r2));
}

// Indexed by converter channel. Callers mask the index with 15, so all sixteen entries must exist.
const Div cc_table[16] = {{3830, 309}, {3830, 309}, {267, 100}, {178, 100}, {100, 100}, {665, 1000}, {0, 0},
                          {332, 1000}, {0, 0},      {165, 1000}, {453, 100}, {267, 100}, {267, 100}, {100, 100},
                          {0, 0},      {0, 0}};
// Used on board 27004 only. It differs from cc_table at channels 10 and 14.
const Div cpu_table[16] = {{3830, 309}, {3830, 309}, {267, 100}, {178, 100}, {100, 100}, {665, 1000}, {0, 0},
                           {332, 1000}, {0, 0},      {165, 1000}, {576, 102}, {267, 100}, {267, 100}, {100, 100},
                           {332, 100},  {0, 0}};
// Board tables of the device-object converters. Only the start of address 0x15 on board 27043 is
// fixed by the boards' description at hand; the rest repeat the card-controller dividers.
const Div addr15_27043[16] = {{38.3f, 3.09f}, {38.3f, 3.09f}, {26.7f, 10}, {10, 10}, {45.3f, 10}, {665, 1000}, {0, 0},
                              {332, 1000},    {0, 0},         {165, 1000}, {453, 100}, {267, 100}, {267, 100},
                              {100, 100},     {0, 0},         {0, 0}};

// Chooses by slave address first, then by board. A known address on an unlisted board breaks out
// to the board trace at the end. Null tells the caller to hand out the converter's number
// undivided.
const Div *devobj_table(uint32_t addr, uint32_t board) {
    switch (addr) {
    case 0x14:
        if (board_in(board, {{27037, 27037}, {27042, 27042}, {27046, 27046}, {27061, 27062}})) return cc_table;
        break;
    case 0x15:
        // Tested ahead of the list because this board has a table of its own for the address.
        if (board == 27043) return addr15_27043;
        if (board_in(board, {{27002, 27002}, {27024, 27024}, {27059, 27059}, {27065, 27065}, {27037, 27037}}))
            return cc_table;
        break;
    case 0x17:
        if (board_in(board, {{27046, 27046}, {27055, 27055}, {27062, 27062}, {27044, 27044}, {27050, 27050}}))
            return cc_table;
        break;
    case 0x24:
        if (board_in(board, {{27046, 27046}, {27055, 27055}, {27062, 27062}, {27044, 27044}, {27050, 27050},
                             {27042, 27042}}))
            return cc_table;
        break;
    case 0x34:
        if (board_in(board, {{27046, 27046}, {27062, 27062}})) return cc_table;
        break;
    default:
        trace_sensor("[PQX7K SENSOR ERROR]: Invalid slave address 0x%x\n", unsigned(addr));
        return nullptr;
    }
    trace_sensor("[PQX7K SENSOR ERROR]: Invalid board type 0x%x\n", unsigned(board));
    return nullptr;
}

// The converter's reading is valid with bit 23 set and bit 22 clear; the result is bits 6-21.
bool ltc_valid(uint32_t reading) { return (reading & 0x800000) && !(reading & 0x400000); }
// The mask also drops the two status bits that ltc_valid looks at. Reading 0xA00000 is shifted to
// 0x28000 and gives 0x8000.
uint32_t ltc_result(uint32_t reading) { return (reading >> 6) & 0xFFFF; }
// Works on whole readings, including the six low bits ltc_result discards. The window is uneven:
// against 1000, a new reading from 970 to 1014 counts as settled. The difference is taken in
// signed 64 bits, since unsigned it would wrap on a fall.
bool ltc_stable(uint32_t now, uint32_t prev) {
    const int64_t d = int64_t(now) - int64_t(prev);
    return d >= -30 && d < 15;
}

// Word 3 has two uses: it carries the sub-channel in and the reading out. On failure raw is left
// as it was.
int cc_request(uint32_t cls, uint32_t op, uint32_t index, uint32_t sub, uint32_t *raw) {
    uint32_t cmd[4] = {cls, op, index, sub};
    int rc = pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, cmd);
    if (rc == 0) *raw = cmd[3];
    return rc;
}

// The LTC2497 behind the card controller (class 44): its three bytes come back reversed.
int ltc_via_controller(uint32_t index, uint32_t *value) {
    // Swaps the outer bytes and keeps the middle one: 0x112233 becomes 0x332211. It must be
    // applied before the status bits are tested or two readings compared.
    auto reading = [](uint32_t raw) { return ((raw & 0xFF) << 16) | (raw & 0xFF00) | ((raw >> 16) & 0xFF); };
    uint32_t raw = 0;
    swd_sleep_ms(220);
    int rc = cc_request(44, 1, index, 0, &raw);
    if (rc) return rc;
    // The first reading is only a reference; at least one more request follows before a value can
    // be returned.
    uint32_t last = reading(raw);
    // Up to ten more requests, each after a 220 ms wait, so a channel that never settles holds the
    // caller for at least 2.4 seconds.
    for (int i = 0; i < 10; i++) {
        swd_sleep_ms(220);
        rc = cc_request(44, 1, index, 0, &raw);
        // A failed repeat is skipped and the previous reading kept. The code survives in rc, so
        // the call fails only if the final attempt was the one that failed.
        if (rc) continue;
        const uint32_t now = reading(raw);
        const bool stable = ltc_stable(now, last);
        // Stored before the break so that the newer of the two agreeing readings is the one
        // converted.
        last = now;
        if (stable) break;
    }
    if (rc) return rc;
    // Running out of repeats is not an error in itself; the last reading is still used if its
    // status bits are right.
    if (!ltc_valid(last)) return -1;
    *value = conv_div(ltc_result(last), cc_table[index & 15]);
    return 0;
}

// The LTC2497 read directly over the CPU's I2C bus 0.
int ltc_via_cpu_i2c(const swd_sensor_ctx *r, uint32_t *result) {
    static const uint8_t chnl[16] = {0xB0, 0xB8, 0xB1, 0xB9, 0xB2, 0xBA, 0xB3, 0xBB,
                                     0xB4, 0xBC, 0xB5, 0xBD, 0xB6, 0xBE, 0xB7, 0xBF};
    // Keeps the index inside chnl; the same limit applies to the divider tables.
    if (r->channel > 15) return 4;
    char why[256] = "";
    uint8_t b[3] = {};
    // Shared by the first read and the repeats. In both cases of failure why holds a text for the
    // trace.
    auto rd = [&]() {
        if (!arm_cpu_i2c_port_rd) {
            set_reason(why, sizeof why, "CPU I2C library not loaded");
            return ENOSYS;
        }
        return arm_cpu_i2c_port_rd(0, chnl[r->channel], r->address, b, 3, why, sizeof why);
    };
    swd_sleep_ms(200);
    int rc = rd();
    if (rc) {
        trace_sensor("[PQX7K SENSOR ERROR]: Read failed for port: 0x%x dev_addr: 0x%x rc: %d err(%s)\n",
                     unsigned(chnl[r->channel]), unsigned(r->address), rc, why);
        return EINVAL_;
    }
    // Here the bytes arrive most significant first, so they are joined in order, without the
    // reversal needed behind the controller.
    uint32_t last = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
    for (int i = 0; i < 10; i++) {
        swd_sleep_ms(200);
        rc = rd();
        // Stricter than ltc_via_controller: one failed repeat ends the whole read.
        if (rc) {
            trace_sensor("[PQX7K SENSOR ERROR]: Read failed inside loop for port: 0x%x dev_addr: 0x%x rc: %d err(%s)\n",
                         unsigned(chnl[r->channel]), unsigned(r->address), rc, why);
            return EINVAL_;
        }
        const uint32_t now = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
        const bool stable = ltc_stable(now, last);
        last = now;
        if (stable) break;
    }
    // On success the bare 16-bit result is returned; the caller applies the divider, because the
    // table depends on the board.
    if (!ltc_valid(last)) return EINVAL_;
    *result = ltc_result(last);
    return 0;
}

// Gives ENOSYS when the object has no read entry, which the callers handle like any other failed
// read.
int obj_read(swd_devobj_t *o, uint32_t *v) { return o->ops && o->ops->read ? o->ops->read(o, v) : ENOSYS; }

int devobj_road(swd_sensor_ctx *r, swd_devobj_t *list, uint32_t *value) {
    // Stays 1 when no object in the list has the sensor's model.
    int result = 1;
    const uint64_t hwc = local_card_info.hw_change_bits[0];
    // The walk does not stop at the first match. If several objects share the model, each is read
    // and the last one decides value and result, unless a case returns early.
    for (swd_devobj_t *o = list; o; o = o->next) {
        if (o->hw_model != r->hw_model) continue;
        // Repeated for each object right before its read, as the read entry is handed only the
        // object and the place for the value.
        pqx7k_devobj_fill_cfg(o, r);
        const uint32_t model = r->hw_model, board = r->board_type;
        switch (model) {
        case 34:
            result = obj_read(o, value);
            // Converted only after success, so a failed read does not alter the caller's value
            // here.
            if (result == 0) *value = conv_sbyte(*value);
            break;
        case 35: {
            uint32_t v = 0;
            const Div *t = nullptr;
            // This board bypasses the object altogether and has its own dividers.
            if (board == 27004) {
                result = ltc_via_cpu_i2c(r, &v);
                t = cpu_table;
            } else {
                // On these two boards instance 1 sits on the CPU's bus, and errors count on either
                // path. Elsewhere v keeps its initial 0 if the object writes nothing.
                if ((board == 27037 || board == 27042) && r->dev_instance == 1) {
                    result = ltc_via_cpu_i2c(r, &v);
                } else {
                    result = obj_read(o, &v);
                    if (board != 27037 && board != 27042) result = 0; // the described boards ignore it
                }
                t = devobj_table(r->address, board);
            }
            if (result) {
                trace_sensor("[PQX7K SENSOR ERROR]: Device(%d) read failed\n", int(model));
                return result;
            }
            *value = t ? conv_div(v, t[r->channel & 15]) : v;
            // Current sensors are measured as a voltage, which is turned into current by a board
            // factor. On boards 27044 and 27050 a voltage of 50 becomes 50 * 1000 / 5 = 10000.
            // Address 0x14 is exempt in the first group.
            if (r->sensor_type == 3 && board != 27004 && board != 27037 && board != 27042) {
                if (board_in(board, {{27046, 27046}, {27055, 27055}, {27061, 27062}}) && r->address != 0x14)
                    *value = clamp_d(double(*value) * 1000 / 1.33);
                else if (board_in(board, {{27044, 27044}, {27050, 27050}}))
                    *value = clamp_d(double(*value) * 1000 / 5);
            }
            break;
        }
        case 37: case 100: case 132:
            result = obj_read(o, value);
            // These models leave at the first failure, while the group below goes on to the next
            // object in the list.
            if (result) {
                trace_sensor("[PQX7K SENSOR ERROR]: Device(%d) read failed\n", int(model));
                return result;
            }
            break;
        case 83: case 110: case 112: case 118: case 119: case 120: case 121: case 122: case 123: case 127: case 128:
        case 131: case 143:
            result = obj_read(o, value);
            break;
        case 109:
            // Replaces the pd_data just copied from the record, so it has to stand between
            // pqx7k_devobj_fill_cfg and the read. It applies to this read only, because the next
            // fill restores the record's value.
            if (r->data2_reg &&
                ((board == 27023 && (hwc & 0x8) && (r->data2_reg == 1 || r->data2_reg == 2)) ||
                 (board_in(board, {{27024, 27024}, {27059, 27059}, {27065, 27065}}) && (hwc & 0x40))))
                o->cfg.pd_data = 0xCE402E0;
            result = obj_read(o, value);
            break;
        case 111: case 144:
            // An object without operations reports the fixed value 1003 as a good reading.
            if (!o->ops) {
                *value = 1003;
                result = 0;
            } else {
                result = obj_read(o, value);
            }
            break;
        case 114: case 115:
            result = obj_read(o, value);
            // The two halves of data2_reg form a ratio, high over low. With 0x00030002 a reading
            // of 1000 becomes 1500. A low half of 0 yields 0 instead of a division by zero.
            if (result == 0 && (board == 27023 || board == 27035) && r->data2_reg && (hwc & 0x1)) {
                const uint32_t lo = r->data2_reg & 0xFFFF;
                *value = lo ? clamp_u32(int64_t(r->data2_reg >> 16) * *value / lo) : 0;
            }
            break;
        case 116: case 124:
            // Nothing is read for these models; 2 sets this apart from the 1 given for an
            // unsupported one.
            return 2;
        case 145: case 146: case 147:
            *value = 0;
            // The value is zeroed beforehand, so a read that fails without writing leaves 0 and
            // not the caller's old content.
            result = obj_read(o, value);
            break;
        default:
            trace_sensor("[PQX7K SENSOR ERROR]: Device(%d) not supported, fix card xml file.\n", int(model));
            result = 1;
        }
    }
    return result;
}

// Holds the same numbers as the function of this name on the margin side, so a change belongs in
// both. Temperature shares the second number with current.
uint32_t model_class(uint32_t model, bool volt, uint32_t card_type) {
    switch (model) {
    case 83: return card_type == SWD_CARD_TYPE_LC ? 16 : 27;
    case 108: return volt ? 25 : 26;
    case 110: return volt ? 21 : 22;
    case 111: return volt ? 23 : 24;
    case 113: return volt ? 42 : 43;
    case 114: case 115: return volt ? 54 : 55;
    case 144: return volt ? 57 : 58;
    default: return 0xFFFF;
    }
}

int model_road(const swd_sensor_ctx *r, uint32_t card_type, uint32_t *value) {
    const bool volt = r->sensor_type == 2, temp = r->sensor_type == 1;
    // Operation 1 or 3 as in the name tables, where VIN and IIN of classes 25 and 26 use 1 and
    // their VOUT and IOUT use 3. Temperatures go with 1.
    const uint32_t op = (r->direction || temp) ? 1 : 3;
    uint32_t raw = 0;
    const int rc = cc_request(model_class(r->hw_model, volt, card_type), op, r->instance, r->channel, &raw);
    if (rc) return rc;
    const int64_t unit = temp ? 1 : 1000; // temperatures stay in degrees
    switch (r->hw_model) {
    case 83: *value = conv_sbyte(raw); break;
    // The voltage of this model is handed on as received; only current and temperature are in the
    // 11-bit format.
    case 108: *value = volt ? raw : conv_linear11(raw, false, unit); break;
    case 110: case 111: case 144:
        // A temperature comes in the current's 1/16 steps, in degrees rather than milli-units.
        *value = volt ? conv_vout16(raw) : temp ? (raw & 0x7FF) / 16u : conv_iout11(raw);
        break;
    case 113: *value = raw; break;
    case 114: case 115:
        // An output voltage is the one case with a separate exponent. Instances 8 and 17 are
        // doubled there, but not when their input side, current or temperature is read.
        if (r->direction || !volt) *value = conv_linear11(raw, true, unit);
        else *value = conv_vout_mode(raw, r->instance == 8 || r->instance == 17);
        break;
    default: break;
    }
    return 0;
}

// Name road --------------------------------------------------------------------------------------

enum Conv { C_RAW, C_SBYTE, C_HS, C_S46, C_L11, C_V16, C_I11, C_LTC, C_DM2_FC, C_DM2_LC };
// Describes one request and how to convert its answer. The defaults are operation 1, index 0 and
// sub 0, so the matching functions set only what differs.
struct Req {
    uint32_t cls = 0, op = 1, index = 0, sub = 0;
    Conv conv = C_RAW;
    double m = 0, b = 0, k = 1; // HS
    int s46 = 0;                // scaled-46 index
    bool dm2_vin = false;
};

bool has(const char *name, const char *t) { return strstr(name, t) != nullptr; }

Req hs(uint32_t cls, double m, double b, double k) {
    Req q;
    q.cls = cls, q.conv = C_HS, q.m = m, q.b = b, q.k = k;
    return q;
}

// Shared by the FC and LC cards, which differ only in how the DM2 current is computed.
bool hot_swap(const char *n, bool fc, Req *q) {
    if (has(n, "Hot_Swap_VIN_DM1")) return *q = hs(17, 22070, 1800, 1), true;
    // The mark is set after the assignment, which would otherwise reset it with the rest of the
    // request. It makes name_road keep the voltage for later DM2 current reads.
    if (has(n, "Hot_Swap_VIN_DM2")) return *q = hs(18, 22070, 1800, 1), q->dm2_vin = true, true;
    if (has(n, "Hot_Swap_IIN_DM1")) return *q = hs(19, 13661, 5200, 2.768), true;
    if (has(n, "Hot_Swap_IIN_DM2")) return q->cls = 20, q->conv = fc ? C_DM2_FC : C_DM2_LC, true;
    return false;
}

// Claims each name that contains "Temp", listed or not. The index counts up from first: on LC
// cards it starts at 1, so "Slice 2 TMP421 Temp" gets 3 and "Slice 0 Die Temp" gets 7.
bool temp_names(const char *n, uint32_t cls, std::initializer_list<const char *> names, uint32_t first, Req *q) {
    if (!has(n, "Temp")) return false;
    // This is what remains for an unlisted temperature name: class 0, index 0 is still sent,
    // converted as a signed byte.
    q->cls = 0, q->conv = C_SBYTE;
    uint32_t i = first;
    for (const char *t : names) {
        if (has(n, t)) {
            q->cls = cls, q->index = i;
            break;
        }
        i++;
    }
    return true;
}

bool fc_name(const char *n, Req *q) {
    if (hot_swap(n, true, q)) return true;
    if (temp_names(n, 27, {"FE_0 TMP421 Temp", "FE_1 TMP421 Temp", "FE_0 Die Temp", "FE_1 Die Temp"}, 0, q)) return true;
    for (int rail = 0; rail < 2; rail++) {
        char p[24];
        snprintf(p, sizeof p, "FE32-1V0_%d_", rail);
        // The index is the opposite of the number in the name, as in fc_rails on the margin side.
        const uint32_t idx = rail == 0 ? 1 : 0;
        if (!has(n, p)) continue;
        // Points just behind the prefix. The endings are compared at this place and not searched
        // for, so each must follow the prefix directly.
        const char *s = strstr(n, p) + strlen(p);
        struct { const char *t; uint32_t cls, op, sub; Conv c; } f[] = {
            {"VOUT_DIG", 42, 3, 0, C_RAW}, {"VOUT_ANA", 42, 3, 1, C_RAW}, {"VIN", 42, 1, 0, C_L11},
            {"IOUT_DIG", 43, 3, 0, C_L11}, {"IOUT_ANA", 43, 3, 1, C_L11}, {"IIN", 43, 1, 0, C_L11}};
        for (auto &e : f)
            if (!strncmp(s, e.t, strlen(e.t))) return q->cls = e.cls, q->op = e.op, q->index = idx, q->sub = e.sub,
                                                      q->conv = e.c, true;
    }
    struct { const char *t; uint32_t cls, sub; Conv c; } v25[] = {{"FE32-1V25_VOUT_CH0", 23, 0, C_V16},
        {"FE32-1V25_VOUT_CH1", 23, 1, C_V16}, {"FE32-1V25_IOUT_CH0", 24, 0, C_I11}, {"FE32-1V25_IOUT_CH1", 24, 1, C_I11}};
    for (auto &e : v25)
        if (has(n, e.t)) return q->cls = e.cls, q->sub = e.sub, q->conv = e.c, true;
    // The position is both the controller's index and the entry in cc_table: "P3V3_DM1_VOUT_CH2"
    // is 2 and uses {267, 100}. Reordering the list would pair rails with the wrong dividers.
    static const char *ltc[14] = {"P12V_DM1_VOUT_CH0", "P12V_DM2_VOUT_CH1", "P3V3_DM1_VOUT_CH2", "P2V5_DM1_VOUT_CH3",
                                  "P1V8_DM1_VOUT_CH4", "P1V5_DM1_VOUT_CH5", "VTT_AR_VOUT_CH6", "P1V2_DM1_VOUT_CH7",
                                  "VDD_CORE_AR_VOUT_CH8", "VDD_CPU_AR_VOUT_CH9", "P5V0_DM2_AR_VOUT_CH10",
                                  "P3V3_DM2C_VOUT_CH11", "P3V3_DM2_AR_VOUT_CH12", "P1V8_DM2_AR_VOUT_CH13"};
    for (uint32_t i = 0; i < 14; i++)
        if (has(n, ltc[i])) return q->cls = 44, q->index = i, q->conv = C_LTC, true;
    return false;
}

bool lc_name(const char *n, Req *q) {
    if (temp_names(n, 16, {"Slice 0 TMP421 Temp", "Slice 1 TMP421 Temp", "Slice 2 TMP421 Temp", "Slice 3 TMP421 Temp",
                           "Slice 4 TMP421 Temp", "Slice 5 TMP421 Temp", "Slice 0 Die Temp", "Slice 1 Die Temp",
                           "Slice 2 Die Temp", "Slice 3 Die Temp", "Slice 4 Die Temp", "Slice 5 Die Temp"},
                   1, q))
        return true;
    if (hot_swap(n, false, q)) return true;
    // Indexes 0 to 5 are the JER rails and 6 is the retimer, matching class 21 in lc_rails.
    for (uint32_t j = 0; j < 7; j++) {
        char v[24], c[24];
        if (j < 6) {
            snprintf(v, sizeof v, "JER%u-1V-AVDD_VOUT", j);
            snprintf(c, sizeof c, "JER%u-1V-AVDD_IOUT", j);
        } else {
            snprintf(v, sizeof v, "RETIMER_VOUT");
            snprintf(c, sizeof c, "RETIMER_IOUT");
        }
        if (has(n, v)) return q->cls = 21, q->index = j, q->conv = C_V16, true;
        if (has(n, c)) return q->cls = 22, q->index = j, q->conv = C_I11, true;
    }
    // Point-of-load and QMAC names are found inside the sensor name, as every other group's are.
    static const char *fam[9] = {"JER0-IFMAC", "JER1-IFMAC", "JER2-IFMAC", "JER3-IFMAC", "JER4-IFMAC",
                                 "JER5-IFMAC", "CPU-VCC_VNN", "CPU-DM1", "QSFP_SPI"};
    struct { const char *t; uint32_t cls, op, sub; Conv c; bool ana; } pol[] = {
        {"_VIN", 25, 1, 0, C_L11, false},      {"_VOUT_DIG", 25, 3, 0, C_RAW, false}, {"_VOUT_ANA", 25, 3, 1, C_RAW, true},
        {"_IIN", 26, 1, 0, C_L11, false},      {"_IOUT_DIG", 26, 3, 0, C_L11, false}, {"_IOUT_ANA", 26, 3, 1, C_L11, true}};
    char full[32];
    // The family's position is the index and the ending picks class, operation and sub.
    // "JER3-IFMAC_IIN" becomes class 26, operation 1, index 3.
    for (uint32_t i = 0; i < 9; i++)
        for (auto &e : pol) {
            if (e.ana && i == 8) continue; // the QSFP_SPI family has no ANA readings
            snprintf(full, sizeof full, "%s%s", fam[i], e.t);
            if (has(n, full)) return q->cls = e.cls, q->op = e.op, q->index = i, q->sub = e.sub, q->conv = e.c, true;
        }
    static const char *qm[4] = {"JER01-QMAC", "JER23-QMAC", "JER45-QMAC", "DM2-QMAC"};
    struct { const char *t; uint32_t cls, sub; Conv c; } qf[] = {
        {"_VOUT_CH0", 23, 0, C_V16}, {"_VOUT_CH1", 23, 1, C_V16}, {"_IOUT_CH0", 24, 0, C_I11}, {"_IOUT_CH1", 24, 1, C_I11}};
    for (uint32_t i = 0; i < 4; i++)
        for (auto &e : qf) {
            // The longest joined name is far below the 32 bytes of the buffer, so nothing is cut;
            // a longer family name would need that checked again.
            snprintf(full, sizeof full, "%s%s", qm[i], e.t);
            if (has(n, full)) return q->cls = e.cls, q->index = i, q->sub = e.sub, q->conv = e.c, true;
        }
    return false;
}

bool rp_name(const char *n, Req *q) {
    if (has(n, "Outlet")) return q->cls = 2, q->conv = C_SBYTE, true;
    if (has(n, "Inlet")) return q->cls = 1, q->conv = C_SBYTE, true;
    if (has(n, "Hot_Swap_VIN")) return *q = hs(17, 22070, 1800, 1), true;
    if (has(n, "Hot_Swap_IIN")) return *q = hs(19, 13661, 5200, 1.5), true;
    // The last column selects the scale factor in name_road's C_S46 case: P3V3 uses entry 5, which
    // is 4.363. The middle column is the index sent with class 46.
    struct { const char *t; uint32_t idx; int s; } f[] = {
        {"P1V8", 1, 4}, {"P3V3", 2, 5}, {"VCCPLL", 0, 0}, {"PVTT", 9, 1}, {"P1V0", 8, 2}};
    for (auto &e : f)
        if (has(n, e.t)) return q->cls = 46, q->index = e.idx, q->conv = C_S46, q->s46 = e.s, true;
    return false;
}

// Only the two hot-swap readings are known for this card. The current differs from the RP card's
// in the divisor k alone, 3.09 against 1.5.
bool sc_name(const char *n, Req *q) {
    if (has(n, "Hot_Swap_VIN")) return *q = hs(17, 22070, 1800, 1), true;
    if (has(n, "Hot_Swap_IIN")) return *q = hs(19, 13661, 5200, 3.09), true;
    return false;
}

int dm2_current(uint32_t raw, bool fc, uint32_t *value) {
    // Loaded once, so the value tested for zero is the same one used as divisor even if another
    // read stores a new voltage meanwhile.
    const double v = g_dm2_volts.load();
    // Before the DM2 input voltage has been read there is nothing to divide by.
    if (v == 0) {
        trace_sensor("[PQX7K SENSOR ERROR]: DM2 input voltage not known yet; current not computed\n");
        return EINVAL_;
    }
    const double r = raw & 0xFFFF;
    // Taken from the process-wide copy that pqx7k_hal_get_sensor_val stores before it picks a
    // road.
    const uint32_t board = g_board.load();
    double out;
    if (fc) {
        if (board == 27043) {
            // The current is the scaled reading divided by the voltage. With r = 1000 and 12 V
            // this is 103300000 / (736 * 12 * 0.751), which gives 15574.
            out = (r * 100000 + 3300000) / (736 * v * 0.751);
        } else {
            // Only this factor depends on the board: 0.3 for 27004, 0.25 for 27037 and 27042, and
            // 0.4 for the others.
            const double x = board == 27004 ? 0.3 : (board == 27037 || board == 27042) ? 0.25 : 0.4;
            out = (r * 100000 + 89000) / (x * v * 736);
        }
    } else if (board == 27010) {
        out = (r * 100000 + 18013000) / (0.5 * v * 772);
    } else if (board == 27012) {
        out = (r * 100000 + 3300000) / (736 * v * 0.167);
    } else {
        out = (r * 100000 + 12310000) / (659 * v * 0.167);
    }
    *value = clamp_d(out);
    return 0;
}

int name_road(const swd_sensor_ctx *r, uint32_t card_type, uint32_t *value) {
    // The extra zero byte terminates a name that fills its array; all the matching below relies on
    // string functions.
    char n[sizeof r->name + 1] = {};
    memcpy(n, r->name, sizeof r->name);
    // Needs the exact name, since other sensors such as CPU-DM1 contain the same letters. This
    // temperature does not come from the card controller.
    if (!strcmp(n, "CPU")) {
        int t = 0;
        const int rc = get_CPU_temp_val(card_type, &t, local_card_info.board_type);
        if (rc == 0) *value = uint32_t(t);
        return rc;
    }
    Req q;
    bool found;
    switch (card_type) {
    case SWD_CARD_TYPE_RP: found = rp_name(n, &q); break;
    case SWD_CARD_TYPE_SC: found = sc_name(n, &q); break;
    case SWD_CARD_TYPE_FC: found = fc_name(n, &q); break;
    case SWD_CARD_TYPE_LC: found = lc_name(n, &q); break;
    default: return EINVAL_;
    }
    // An unknown name is not an error: 0 is returned and the caller's value stays untouched.
    if (!found) return 0;
    // Branches off before the common request because this converter needs repeated, timed
    // requests. That is why its case in the switch is empty.
    if (q.conv == C_LTC) return ltc_via_controller(q.index, value);
    uint32_t raw = 0;
    const int rc = cc_request(q.cls, q.op, q.index, q.sub, &raw);
    if (rc) return rc;
    switch (q.conv) {
    case C_RAW: *value = raw; break;
    case C_SBYTE: *value = conv_sbyte(raw); break;
    case C_HS:
        *value = conv_hs(raw, q.m, q.b, q.k);
        // The value is in milli-units and is kept in volts: 12079 is stored as 12.079. DM2 current
        // reads fail until this has happened once with a nonzero voltage.
        if (q.dm2_vin) g_dm2_volts.store(float(*value) / 1000.0f);
        break;
    case C_S46: {
        // Indexed by the last column in rp_name. Raw 4095 with factor 1.0 gives 2048. Entry 3 is 0
        // and no name refers to it.
        static const double s[6] = {2.181, 1.0, 1.0, 0, 2.181, 4.363};
        *value = clamp_d(double(raw) * s[q.s46] * 2048 / 4095);
        break;
    }
    case C_L11: *value = conv_linear11(raw, false, 1000); break;
    case C_V16: *value = conv_vout16(raw); break;
    case C_I11: *value = conv_iout11(raw); break;
    case C_DM2_FC: return dm2_current(raw, true, value);
    case C_DM2_LC: return dm2_current(raw, false, value);
    case C_LTC: break;
    }
    return 0;
}

} // namespace
} // namespace pqx7k

using namespace pqx7k;

// Chooses the road by the same tests, in the same order, as pqx7k_hal_set_sensor_val, so a sensor
// is read and margined through the same path.
extern "C" int pqx7k_hal_get_sensor_val(swd_sensor_ctx *r, uint32_t card_type, swd_cb_t *cb, uint32_t *value) {
    if (!r || !value) return EINVAL_;
    // Must come before the roads, because dm2_current takes the board from here and not from the
    // record.
    g_board.store(r->board_type);
    swd_devobj_t *list = cb ? static_cast<swd_devobj_t *>(cb->devobj_list) : nullptr;
    if ((local_card_info.flags & SWD_CARD_FLAG_DEVOBJ_SENSORS) && r->ctrl_reg && list)
        return devobj_road(r, list, value);
    if (r->hw_model == 148) return name_road(r, card_type, value);
    return model_road(r, card_type, value);
}
