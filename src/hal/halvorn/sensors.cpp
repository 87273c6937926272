// Sensor reads (slot 16) and voltage margining (slot 17) through the chip drivers' device objects,
// the drivers' bus call-outs (slot 37), and slots 38 and 43.
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "devobj.h"
#include "halvorn_internal.h"
#include "halvorn_sensor.h"
#include "pmbus_bus.h"
#include "swd_cpu_sensor.h"
#include "swd_devobj.h"
#include "swd_records.h"
#include "swd_seams.h"
#include "swd_sensor_service.h"

// The call-out table layout the chip drivers take; the bus descriptor they pass is the bus
// library's (the drivers' own view of it is checked against it here).
extern "C" {
// All bus call-outs share this signature, so the two wrappers below can sit in one table. A
// non-zero result means failure, with the text in errbuf.
typedef int (*halvorn_pmbio_fn)(struct pmbio_dev *dev, char *errbuf, uint32_t size);
// The drivers take this table as an untyped pointer, so the order and types of the members are a
// binary contract that the compiler cannot check on their side.
typedef struct halvorn_callout_vft {
    halvorn_pmbio_fn read, write, master_slave_read;
    const char *name;
} halvorn_callout_vft_t;
}
static_assert(sizeof(dev_bus_desc_t) == sizeof(pmbio_dev_t), "chip drivers and bus library share the descriptor");
static_assert(offsetof(dev_bus_desc_t, dev_add) == offsetof(pmbio_dev_t, dev_add), "descriptor layout");
static_assert(offsetof(dev_bus_desc_t, data) == offsetof(pmbio_dev_t, data), "descriptor layout");
static_assert(offsetof(dev_bus_desc_t, last_op) == offsetof(pmbio_dev_t, last_op), "descriptor layout");
// load_params copies the block as raw bytes into the driver's object, so a change in size would
// overwrite or miss whatever the driver keeps next to it.
static_assert(sizeof(dev_access_params_t) == 40, "the drivers' parameter block is 40 bytes");

namespace halvorn {
namespace {

using namespace sensor;

template <typename... A> void trace_sensor(const char *fmt, A... a) { vtrace_line(swd_halvorn_vtrace_vdui, TP, fmt, a...); }

// Local result codes for reads and margining. They are all positive, so a caller has to test for
// non-zero rather than for a negative value.
constexpr int kInval = 22, kNoDevice = 1, kWriteOnly = 2;
// The same offset as BOARD_VOLTAGE_MARG_CFG in the scratch register names.
constexpr uint32_t kVmargCfgReg = 0x3c;
constexpr uint32_t kIrDivBoards[] = {0x60020103, 0x60020109, 0x60020204};
constexpr uint32_t kMaxBoards[] = {0x60020206, 0x60020207, 0x60020209, 0x6002020a};
// Bit 22 of the first hardware change word. Without it read_ir35xx leaves the reading unscaled,
// even on the boards listed above.
constexpr uint64_t kHwChangeIrRatio = 0x400000;

// Every read of slot 16 holds it; margining does not.
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

template <size_t N> bool in(const uint32_t (&set)[N], uint32_t v) {
    for (uint32_t x : set)
        if (x == v) return true;
    return false;
}

// Where a driver keeps its parameter block in its object: byte 292 or 296, 0 for a model without one.
size_t param_offset(uint32_t model) {
    // A model missing here gets 0, which load_params takes as "write nothing". A new model that
    // uses the block needs its offset here as well as a case in read_model or in the margining
    // switch.
    switch (model) {
    case 34: case 83: case 114: case 115: case 121: case 122: case 123: case 127: case 128: case 143: return 292;
    case 35: case 110: case 111: case 112: case 116: case 118: case 119: case 120: case 124: case 140: return 296;
    default: return 0;
    }
}

// The first object of the model wins. Its driver pointer may itself be null, which callers treat
// like a model that was not found.
dev_obj_t *driver_of(swd_devobj_t *list, uint32_t model) {
    for (swd_devobj_t *o = list; o; o = o->next)
        if (o->hw_model == model) return static_cast<dev_obj_t *>(o->drv);
    return nullptr;
}

// The per-access block, rewritten into the driver's object before every operation.
void load_params(dev_obj_t *drv, const swd_sensor_ctx *r) {
    const size_t off = param_offset(r->hw_model);
    if (!drv || !off) return;
    // Cleared first, so a member not set below reaches the driver as 0 and not as stack contents.
    dev_access_params_t p{};
    // The driver counts kinds differently from the sensor record: 1 becomes 2, 2 becomes 0 and 3
    // becomes 1. An unknown type is traced, but the block is still written, with kind 3.
    switch (r->sensor_type) {
    case 1: p.kind = 2; break;
    case 2: p.kind = 0; break;
    case 3: p.kind = 1; break;
    default:
        p.kind = 3;
        trace_sensor("[HALVORN SENSOR ERROR]: Sensor(%d) not supported.\n", int(r->sensor_type));
    }
    p.i2c_mux = r->i2c_mux;
    p.nominal = r->scale_word;
    p.instance = r->dev_instance;
    p.ctrl_reg = r->ctrl_reg;
    p.ctrl2_reg = r->ctrl2_reg;
    p.data_reg = r->data_reg;
    p.data2_reg = r->data2_reg;
    p.address = r->address;
    p.direct = r->direction == 0 ? 1 : 0;
    p.channel = r->channel;
    p.multiplier = r->multiplier;
    // Sensors of one model share one driver object, so the block describes whichever sensor was
    // loaded last. Bytes off to off + 39 must lie inside the object.
    memcpy(reinterpret_cast<uint8_t *>(drv) + off, &p, sizeof p);
}

// A driver without a read operation gives the same code as a missing device. The caller must
// already have ruled out a null drv.
int drv_read(dev_obj_t *drv, uint32_t *raw) {
    if (!drv->ops || !drv->ops[DEV_OBJ_OP_READ]) return kNoDevice;
    return drv->ops[DEV_OBJ_OP_READ](drv, raw);
}

// The value goes by pointer because its length depends on the model: one word for a margin code,
// two for the setup in read_max1161x.
int drv_set(dev_obj_t *drv, uint32_t *value) {
    if (!drv->ops || !drv->ops[DEV_OBJ_OP_SET]) return kNoDevice;
    return drv->ops[DEV_OBJ_OP_SET](drv, value);
}

// The divider of an LTC2497 channel; false when the board or address has no table or the channel
// lies beyond it (the caller's value is then left alone).
bool ltc2497_divider(uint32_t board, uint32_t address, uint32_t channel, Divider &d) {
    if (address != 0x14 && address != 0x26) {
        trace_sensor("[HALVORN SENSOR ERROR]: Invalid slave address %d.\n", int(address));
        return false;
    }
    // The first row with both the address and the board decides. If the channel is past its end
    // the search fails at once, and later rows are not tried.
    for (const AdcTable &t : ltc2497_tables()) {
        if (t.address != address) continue;
        for (uint32_t b : t.boards) {
            // A zero ends the board list early, so unused places in a row can never match a board
            // type of 0.
            if (!b) break;
            if (b != board) continue;
            if (channel >= std::size(t.ch)) {
                trace_sensor("[HALVORN SENSOR ERROR]: Invalid channel %d.\n", int(channel));
                return false;
            }
            d = t.ch[channel];
            return true;
        }
    }
    trace_sensor("[HALVORN SENSOR ERROR]: Invalid platform type 0x%x.\n", unsigned(board));
    return false;
}

// Scale by a divider; an entry without a lower resistor is no divider.
double divided(double v, const Divider &d) { return d.lower ? v * (double(d.upper) + d.lower) / d.lower : v; }

// Goes through a signed 64-bit value because converting a negative double straight to unsigned is
// undefined. The fraction is dropped, not rounded: 1.9 gives 1.
uint32_t truncated(double v) { return uint32_t(int64_t(v)); }

// Full scale 65535 stands for 1025 before the divider. Raw 65535 with equal upper and lower
// resistors is doubled to 2050. *value is written only after both the read and the divider lookup
// have succeeded.
int read_ltc2497(dev_obj_t *drv, const swd_sensor_ctx *r, uint32_t *value) {
    uint32_t raw = 0;
    if (int rc = drv_read(drv, &raw)) return rc;
    Divider d{};
    if (!ltc2497_divider(r->board_type, r->address, r->channel, d)) return kInval;
    *value = truncated(divided(double(raw) * 1025.0 / 65535.0, d));
    return 0;
}

// The board is checked before the device is touched, the address and channel only after the read.
// The scale is 2060 over 4096 steps, so raw 2048 gives 1030 before the divider.
int read_max1161x(dev_obj_t *drv, const swd_sensor_ctx *r, uint32_t *value) {
    if (!in(kMaxBoards, r->board_type)) {
        trace_sensor("[HALVORN SENSOR ERROR]: Invalid platform type 0x%x.\n", unsigned(r->board_type));
        return kInval;
    }
    // This setup has to precede the read; if it fails, no read is made and its status is returned.
    uint32_t configure[2] = {2, 1};
    if (int rc = drv_set(drv, configure)) return rc;
    uint32_t raw = 0;
    if (int rc = drv_read(drv, &raw)) return rc;
    // An empty table means the address is unknown. It is tested apart from the channel so that the
    // trace names the real cause.
    const std::span<const Divider> t = max1161x_table(r->address);
    if (t.empty()) {
        trace_sensor("[HALVORN SENSOR ERROR]: Invalid slave address %d.\n", int(r->address));
        return kInval;
    }
    if (r->channel >= t.size()) {
        trace_sensor("[HALVORN SENSOR ERROR]: Invalid channel %d.\n", int(r->channel));
        return kInval;
    }
    *value = truncated(divided(double(raw) * 2.06 * 1000.0 / 4096.0, t[r->channel]));
    return 0;
}

// Starts from the driver's own value and rescales it only when the board, a non-zero data2_reg and
// the hardware change bit all agree; otherwise the value passes through unchanged.
int read_ir35xx(dev_obj_t *drv, const swd_sensor_ctx *r, uint32_t *value) {
    uint32_t v = 0;
    if (int rc = drv_read(drv, &v)) return rc;
    if (in(kIrDivBoards, r->board_type) && r->data2_reg && (local_card_info.hw_change_bits[0] & kHwChangeIrRatio)) {
        // data2_reg packs a ratio, numerator in the upper half and denominator in the lower.
        // 0x00030002 turns 1000 into 1500. A zero denominator gives 0 instead of a division by
        // zero, and the read still succeeds.
        const uint32_t lo = r->data2_reg & 0xFFFF, hi = r->data2_reg >> 16;
        v = lo ? truncated(double(hi) * double(v) / double(lo)) : 0;
    }
    *value = v;
    return 0;
}

// Chooses the conversion by model. A non-zero result leaves *value untouched, so the caller must
// check the status before using it.
int read_model(dev_obj_t *drv, const swd_sensor_ctx *r, uint32_t *value) {
    uint32_t v = 0;
    int rc = 0;
    switch (r->hw_model) {
    case 34:
        // The low byte is a signed number: 0xF6 becomes -10 and is stored as 0xFFFFFFF6, so the
        // caller has to read the result as signed.
        if ((rc = drv_read(drv, &v)) == 0) *value = uint32_t(int32_t(int8_t(v & 0xFF)));
        return rc;
    case 35: return read_ltc2497(drv, r, value);
    case 83:
        // This model gets up to four tries with no pause between them. The first success ends the
        // loop; after four failures the last status is returned.
        for (int attempt = 0; attempt < 4; attempt++)
            if ((rc = drv_read(drv, &v)) == 0) break;
        if (rc == 0) *value = v;
        return rc;
    case 110: case 111: case 112: case 118: case 119: case 120: case 121: case 122: case 123: case 127: case 128:
    case 143:
        // The driver's status is the read's: a failed read never passes as a value.
        if ((rc = drv_read(drv, &v)) == 0) *value = v;
        return rc;
    case 114: case 115: return read_ir35xx(drv, r, value);
    // These two models can be margined but not read, so the driver is not called.
    case 116: case 124: return kWriteOnly;
    case 140: return read_max1161x(drv, r, value);
    default:
        trace_sensor("[HALVORN SENSOR ERROR]: Device(%d) not supported, fix card xml file.\n", int(r->hw_model));
        return kNoDevice;
    }
}

// Ties the unlock to scope exit, so the early returns of a read cannot leave the mutex held.
struct LockGuard {
    LockGuard() { pthread_mutex_lock(&lock); }
    ~LockGuard() { pthread_mutex_unlock(&lock); }
};

// ROV rails: a request converted against the margin pending on the rail (rov_op 1 up, else down).
struct RovWay {
    int op, pct;   // the absolute margin
    int refused;   // result when refused, else 0
    bool cut;      // the percent is first cut to 3
};
// up_rail applies when the margin pending on the rail has rov_op 1, down_rail for any other value.
struct RovRow {
    RovWay up_rail, down_rail;
};
// By request: up 1..8, then down 1..8 (nominal always takes the rail's own margin).
constexpr RovRow kRov[16] = {
    {{1, 5, 0, false}, {2, 4, 0, false}}, {{0, 0, 1, false}, {0, 0, 2, false}}, {{1, 7, 0, false}, {2, 2, 0, false}},
    {{1, 7, 0, true}, {0, 0, 2, false}},  {{1, 7, 0, true}, {3, 0, 0, false}},  {{1, 7, 0, true}, {0, 0, 2, false}},
    {{1, 7, 0, true}, {0, 0, 2, false}},  {{1, 7, 0, true}, {0, 0, 2, false}},
    {{1, 3, 0, false}, {2, 6, 0, false}}, {{0, 0, 3, false}, {0, 0, 4, false}}, {{1, 1, 0, false}, {2, 8, 0, true}},
    {{0, 0, 3, false}, {2, 8, 0, true}},  {{2, 1, 0, false}, {2, 8, 0, true}},  {{0, 0, 3, false}, {2, 8, 0, true}},
    {{0, 0, 3, false}, {2, 8, 0, true}},  {{0, 0, 3, false}, {2, 8, 0, true}},
};

// Rewrites op and pct in place, and only when the request is accepted. Up 1 on a rail pending up
// becomes up 5; on a rail pending down it becomes down 4.
int rov_convert(const swd_sensor_ctx *r, int &op, int &pct) {
    trace_main("[HALVORN MAIN ERROR]: adjust ROV sensor margin (%s).\n\n", r->name);
    switch (r->hw_model) {
    case 108: case 113: case 114: case 115: break;
    default: trace_main("[HALVORN MAIN ERROR]: Invalid hw model %d.\n", int(r->hw_model)); return 3;
    }
    // Nominal here means the rail's pending margin, not code 16. rov_pct is not checked at this
    // point; op_code does that afterwards.
    if (op == 3) {
        op = int(r->rov_op);
        pct = int(r->rov_pct);
    } else {
        const bool up = op == 1;
        // Keeps the index within the 16 rows: up 1 gives 0 and down 8 gives 15.
        if (pct < 1 || pct > 8) return kInval;
        const RovRow &row = kRov[(up ? 0 : 8) + pct - 1];
        const RovWay &w = r->rov_op == 1 ? row.up_rail : row.down_rail;
        // The flag only causes this trace. The row already holds the margin to apply, so pct is
        // not reduced here.
        if (w.cut)
            trace_main(up ? "[HALVORN MAIN]: ROV sensor vmarg UP supports only max. 3 pct (%d).\n"
                          : "[HALVORN MAIN]: ROV sensor vmarg DOWN supports only max. 3 pct (%d).\n", pct);
        if (w.refused) {
            trace_main(up ? "[HALVORN MAIN ERROR]: ROV sensor vmarg UP invalid range %d.\n\n"
                          : "[HALVORN MAIN ERROR]: ROV sensor vmarg DOWN invalid range %d.\n\n", pct);
            return w.refused;
        }
        op = w.op;
        pct = w.pct;
    }
    trace_main("[HALVORN MAIN]: Halvorn ROV VMARG changed to %d pct %d\n\n", op, pct);
    return 0;
}

// Margin operation code: up 1..8 % -> 0..7, down -> 8..15, nominal 16; -1 when invalid.
int op_code(int op, int pct) {
    // Nominal ignores pct, so callers may pass any percent with it.
    if (op == 3) return 16;
    if (op != 1 && op != 2) {
        trace_sensor("[HALVORN SENSOR ERROR]: Invalid sensor Op:%d.\n", op);
        return -1;
    }
    if (pct < 1 || pct > 8) {
        trace_sensor("[HALVORN SENSOR ERROR]: Invalid pct:%d.\n", pct);
        return -1;
    }
    // Up 3 gives 2 and down 3 gives 10. ds4424_level and the drivers depend on this numbering.
    return (op == 1 ? 0 : 8) + pct - 1;
}

// A bus library call for a chip driver; a failure is traced with the descriptor's last operation.
int traced_bus_call(int (*call)(pmbio_dev_t *, char *, uint32_t), const char *what, pmbio_dev_t *dev, char *errbuf,
                    uint32_t size) {
    // The library's status is returned unchanged. Null pointers are replaced by an empty string
    // because both traces print with %s.
    const int rc = call(dev, errbuf, size);
    if (rc) {
        trace_sensor("[HALVORN SENSOR ERROR]: %s rc %d: %s\n", what, rc, errbuf ? errbuf : "");
        trace_sensor("[HALVORN SENSOR]: Debug Msg = %s\n", dev ? dev->last_op : "");
    }
    return rc;
}

} // namespace

namespace sensor {

// Turns a margin code into a column of the level table: 10 is nominal, and each percent moves one
// column up or down. Code 2, up 3, gives 13; code 10, down 3, gives 7. Only 1, 3 and 5 percent
// have a column; other codes give 255.
uint8_t ds4424_level(uint32_t code) {
    switch (code) {
    case 0: return 11;
    case 2: return 13;
    case 4: return 15;
    case 8: return 9;
    case 10: return 7;
    case 12: return 5;
    case 16: return 10;
    default: trace_main("[HALVORN MAIN ERROR]: Invalid Daxel DS4424 vmarg type %d.\n\n", int(code)); return 255;
    }
}

// Rules are tried in order and the first full match decides, so a specific rule has to stand
// before a general one.
const LevelTable *ds4424_pick(uint32_t board, uint32_t ctrl, uint32_t address, uint32_t channel) {
    for (const LevelRule &rule : ds4424_rules()) {
        // A zero in the first place makes the rule fit any board; later zeros are only padding and
        // are skipped.
        bool board_ok = rule.boards[0] == 0;
        for (uint32_t b : rule.boards) board_ok = board_ok || (b && b == board);
        if (!board_ok) continue;
        const bool ctrl_ok = rule.ctrl == kAnyCtrl || rule.ctrl == ctrl ||
                             (rule.ctrl == kOtherCtrl && ctrl != 0x228 && ctrl != 0x24c);
        if (!ctrl_ok || (rule.address != kAny && rule.address != address) ||
            (rule.channel != kAny && rule.channel != channel))
            continue;
        // A matching rule without a table is a deliberate refusal: the search stops here, so a
        // wider rule further down cannot supply a table.
        if (!rule.table) break;
        return ds4424_table(rule.table);
    }
    trace_main("[HALVORN MAIN ERROR]: Invalid DS4424 vmarg slave addr 0x%x.\n", unsigned(address));
    return nullptr;
}

} // namespace sensor

} // namespace halvorn

using namespace halvorn;

extern "C" {

int halvorn_pmbio_read(struct pmbio_dev *dev, char *errbuf, uint32_t size) {
    return traced_bus_call(pmbio_read, "pmbio_read", dev, errbuf, size);
}

int halvorn_pmbio_write(struct pmbio_dev *dev, char *errbuf, uint32_t size) {
    return traced_bus_call(pmbio_write, "pmbio_write", dev, errbuf, size);
}

// The third entry is null, so no master-slave read is available through this table.
const halvorn_callout_vft_t common_callout_vft = {halvorn_pmbio_read, halvorn_pmbio_write, nullptr,
                                                  "PMBIO Callout Function"};

// Gives out the address of the static table, so the caller does not own it. A null out is ignored
// without a trace.
void halvorn_hal_get_common_callout_vft(const void **out) {
    if (out) *out = &common_callout_vft;
}

// Answers yes without looking at its arguments; an unsupported model shows up only as an error
// from the read or margining call.
uint8_t halvorn_hal_sensor_supported(const char *, int) { return 1; }

int halvorn_hal_get_vmarg_config(swd_card_info_t *, uint32_t *config, char *errbuf, uint32_t size) {
    uint32_t v = 0;
    const int rc = reg_rd(kVmargCfgReg, &v);
    // The register is read even when config is null. rc is then 0, so EINVAL supplies the text.
    // Both failures return 22, and only errbuf tells them apart.
    if (rc || !config) {
        set_reason(errbuf, size, "Unable to read the Board Voltage Margining Configuration register: %s",
                   strerror(rc ? rc : EINVAL));
        return kInval;
    }
    *config = v;
    return 0;
}

int halvorn_hal_get_sensor_value(struct swd_sensor_ctx *r, uint32_t card_type, swd_cb_t *cb, uint32_t *value) {
    if (!r || !value) return kInval;
    if (card_type == 0) {
        // Not a card of this build: an error, never a success without a value.
        trace_sensor("[HALVORN SENSOR ERROR]: Looking for slice temp from ZT for wrong card type.\n");
        return kInval;
    }
    // The CPU temperature needs neither a device object nor the mutex, so it is answered before
    // the lock and works with a null cb.
    if (strcmp(r->name, "CPU") == 0) {
        int t = 0;
        const int rc = get_CPU_temp_val(card_type, &t, r->board_type);
        if (rc == 0) *value = uint32_t(t);
        return rc;
    }
    // Held until return, so the parameter block loaded below cannot be replaced by another read
    // before the driver uses it.
    LockGuard g;
    // The wait is inside the lock, so it also spaces out reads from different threads.
    swd_sleep_ms(2);
    auto *list = static_cast<swd_devobj_t *>(cb ? cb->devobj_list : nullptr);
    if (!list) {
        trace_sensor("[HALVORN SENSOR ERROR]: Object list is NULL\n");
        return kNoDevice;
    }
    dev_obj_t *drv = driver_of(list, r->hw_model);
    if (!drv) return kNoDevice;
    load_params(drv, r);
    return read_model(drv, r, value);
}

// Turns op and pct into a code, finds the driver, loads its parameters and sets the value.
// Conversion and range errors return before any device is looked up.
int halvorn_hal_set_sensor_value(struct swd_sensor_ctx *r, uint32_t, int op, swd_cb_t *cb, int pct) {
    if (!r) return kInval;
    trace_main("[HALVORN MAIN]: Halvorn ROV VMARG OLD CFG %d pct %d\n\n", op, pct);
    // Conversion must come before op_code, which sees only the final margin. With rov_op 1
    // pending, up 1 becomes up 5 and so code 4. Refusal codes go straight to the caller.
    if (r->rov_flag && r->rov_pending)
        if (int rc = rov_convert(r, op, pct)) return rc;
    const int code = op_code(op, pct);
    if (code < 0) return kInval;
    auto *list = static_cast<swd_devobj_t *>(cb ? cb->devobj_list : nullptr);
    if (!list) {
        trace_sensor("[HALVORN SENSOR ERROR]: Object list is NULL\n");
        return kNoDevice;
    }
    dev_obj_t *drv = driver_of(list, r->hw_model);
    if (!drv) {
        // Nothing was margined: say so rather than report success.
        trace_main("[HALVORN MAIN ERROR]: No VMARG device object found!.\n\n");
        return kNoDevice;
    }
    trace_main("[HALVORN MAIN]: vmarg on HW type %d op_type %d.\n\n", int(r->hw_model), code);
    load_params(drv, r);
    uint32_t arg = uint32_t(code);
    switch (r->hw_model) {
    // These drivers take the margin code itself.
    case 110: case 111: case 112: case 114: case 115: case 118: case 124: return drv_set(drv, &arg);
    case 116: {
        const uint8_t level = sensor::ds4424_level(arg);
        const sensor::LevelTable *t =
            level == 255 ? nullptr : sensor::ds4424_pick(r->board_type, r->ctrl_reg, r->address, r->channel);
        // 255 means "no value" both as a level and as a table entry. The null test comes first,
        // which also keeps level 255 from being used as an index.
        if (!t || t->code[level] == 255) {
            trace_main("[HALVORN MAIN ERROR]: Failed to find op value for DS4424 sensor.\n\n");
            return kNoDevice;
        }
        trace_main("[HALVORN MAIN]: Daxel DS4424 optype %d opvalue %x.\n\n", code, unsigned(t->code[level]));
        arg = t->code[level];
        return drv_set(drv, &arg);
    }
    default:
        trace_sensor("[HALVORN SENSOR ERROR]: Device(%d) not supported, fix card xml file.\n", int(r->hw_model));
        return kNoDevice;
    }
}

} // extern "C"
