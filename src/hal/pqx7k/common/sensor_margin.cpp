// Voltage margining (slot 17): device-object, card-controller-by-model and by-name roads, with
// the ROV rails' request translated against their present preset first.
#include <cerrno>

#include "hal_internal.h"
#include "pqx7k_sensor.h"

// The CPU-attached I2C library lives in the daemon's process on the cards that have it.
extern "C" __attribute__((weak)) int arm_cpu_i2c_port_wr(uint32_t bus, uint32_t flags, uint32_t dev, uint8_t *data,
                                                          uint32_t len, char *errbuf, uint32_t size);

namespace pqx7k {
namespace {

constexpr int EINVAL_ = 22;

const char *nm(const swd_sensor_ctx *r) { return r->name; }

// Card-controller operation code; 0 for a bad operation or percent (traced by the caller's text).
int cc_op_code(int op, int pct, const char *prefix) {
    // Indexed by pct - 1, so the caller must have passed the range check first. Op 1 with pct 3
    // takes up[2] = 6, op 2 with pct 5 takes down[4] = 10.
    static const int up[8] = {5, 12, 6, 13, 7, 14, 19, 20};
    static const int down[8] = {8, 15, 9, 16, 10, 17, 18, 21};
    if (op < 1 || op > 3) {
        trace_main("%s: Invalid sensor Op:%d.\n", prefix, op);
        return 0;
    }
    // Op 3 carries no percent, so it must return before the percent check, which would refuse a
    // pct of 0.
    if (op == 3) return 11;
    if (pct < 1 || pct > 8) {
        trace_main("%s: Invalid pct:%d.\n", prefix, pct);
        return 0;
    }
    return op == 1 ? up[pct - 1] : down[pct - 1];
}

// Channel class of the card controller by model, as the reading road uses it.
uint32_t model_class(uint32_t model, uint32_t sensor_type, uint32_t card_type) {
    // Sensor type 2 is voltage; every other type falls into the second number of each pair.
    const bool volt = sensor_type == 2;
    switch (model) {
    // Model 83 is split by card type, not by sensor type.
    case 83: return card_type == SWD_CARD_TYPE_LC ? 16 : 27;
    case 108: return volt ? 25 : 26;
    case 110: return volt ? 21 : 22;
    case 111: return volt ? 23 : 24;
    case 113: return volt ? 42 : 43;
    case 114:
    case 115: return volt ? 54 : 55;
    case 144: return volt ? 57 : 58;
    // A model without a class gives 0xFFFF, which model_road passes on like the others, so the
    // ioctl's return code is the only report of it.
    default: return 0xFFFF;
    }
}

// Uses the same ioctl and four-word layout as cc_request on the reading side, with the margin code
// in the operation word. Any reply left in the words is dropped and only the return code goes
// back.
int send_margin(uint32_t cls, uint32_t code, uint32_t index, uint32_t sub) {
    uint32_t cmd[4] = {cls, code, index, sub};
    return pqx7k_klm_ioctl(PQX7K_KLM_SENSOR_REQ, cmd);
}

// Both the flag and the pending mark must be set; either one alone leaves the request
// untranslated.
bool rov_applies(const swd_sensor_ctx *r) { return r->rov_flag && r->rov_pending; }

// ROV translation in the sensor record's terms; 0 or 1 (refused, traced).
int rov_translate_rec(const swd_sensor_ctx *r, int *op, int *pct) {
    // Op and pct go in by value and come back through the same pointers. On refusal they keep
    // their old values. The result is inverted, because pqx7k_rov_translate answers 1 for success.
    return pqx7k_rov_translate(nm(r), r->hw_model, *op, *pct, r->rov_op, r->rov_pct, op, pct) ? 0 : 1;
}

// Returns 1 when the translation is refused, EINVAL_ for a bad op or percent, and otherwise what
// the ioctl returned.
int model_road(swd_sensor_ctx *r, uint32_t card_type, int op, int pct) {
    // Must run before the code lookup, which needs the revised pair. A request 1/1 on a rail
    // preset upward becomes 1/5, so code 7 is sent instead of 5.
    if (rov_applies(r) && rov_translate_rec(r, &op, &pct)) return 1;
    // No table entry is 0, so 0 can stand for a refusal that cc_op_code has already traced.
    const int code = cc_op_code(op, pct, "[PQX7K MAIN ERROR]");
    if (!code) return EINVAL_;
    const uint32_t cls = model_class(r->hw_model, r->sensor_type, card_type);
    const int rc = send_margin(cls, uint32_t(code), r->instance, r->channel);
    if (rc == 0)
        trace_main("[PQX7K MAIN]: Margin SSE call OK sensor type %d, sensor inst %d, sensor op %d sensor temp %d. "
                   "rc=%d. %s\n", int(cls), int(r->instance), code, int(r->channel), rc, nm(r));
    else
        trace_main("[PQX7K MAIN ERROR]: Margin SSE call failed sensor type %d, sensor inst %d, sensor op %d sensor "
                   "temp %d. rc=%d. %s\n", int(cls), int(r->instance), code, int(r->channel), rc, nm(r));
    return rc;
}

// One margin target found by name: text is looked for inside the sensor name, and the three
// numbers become words 0, 2 and 3 of the command.
struct Rail {
    const char *text;
    uint32_t cls, index, sub;
};

// Class and index agree with the table in rp_name on the reading side; change the two together.
const Rail rp_rails[] = {{"P3V3", 46, 2, 0}, {"P1V8", 46, 1, 0}, {"VCCPLL", 46, 0, 0}, {"PVTT", 46, 9, 0},
                         {"P1V0", 46, 8, 0}};
// The 1V0 rails are crossed: rail 0 has index 1 and rail 1 has index 0. fc_name applies the same
// swap when reading.
const Rail fc_rails[] = {{"FE32-1V0_0_VOUT_DIG", 42, 1, 0}, {"FE32-1V0_0_VOUT_ANA", 42, 1, 1},
                         {"FE32-1V0_1_VOUT_DIG", 42, 0, 0}, {"FE32-1V0_1_VOUT_ANA", 42, 0, 1},
                         {"FE32-1V25_VOUT_CH0", 23, 0, 0},  {"FE32-1V25_VOUT_CH1", 23, 0, 1},
                         {"P3V3_DM2_AR_VOUT_CH12", 44, 12, 0}, {"P1V8_DM2_AR_VOUT_CH13", 44, 13, 0}};
// Indexes follow the order of the names in lc_name. Class 25 has no index 6 here, so a CPU-VCC_VNN
// name finds no rail and is not margined.
const Rail lc_rails[] = {
    {"JER0-1V-AVDD_VOUT", 21, 0, 0}, {"JER1-1V-AVDD_VOUT", 21, 1, 0}, {"JER2-1V-AVDD_VOUT", 21, 2, 0},
    {"JER3-1V-AVDD_VOUT", 21, 3, 0}, {"JER4-1V-AVDD_VOUT", 21, 4, 0}, {"JER5-1V-AVDD_VOUT", 21, 5, 0},
    {"RETIMER_VOUT", 21, 6, 0},
    {"JER0-IFMAC_VOUT_DIG", 25, 0, 0}, {"JER0-IFMAC_VOUT_ANA", 25, 0, 1},
    {"JER1-IFMAC_VOUT_DIG", 25, 1, 0}, {"JER1-IFMAC_VOUT_ANA", 25, 1, 1},
    {"JER2-IFMAC_VOUT_DIG", 25, 2, 0}, {"JER2-IFMAC_VOUT_ANA", 25, 2, 1},
    {"JER3-IFMAC_VOUT_DIG", 25, 3, 0}, {"JER3-IFMAC_VOUT_ANA", 25, 3, 1},
    {"JER4-IFMAC_VOUT_DIG", 25, 4, 0}, {"JER4-IFMAC_VOUT_ANA", 25, 4, 1},
    {"JER5-IFMAC_VOUT_DIG", 25, 5, 0}, {"JER5-IFMAC_VOUT_ANA", 25, 5, 1},
    {"CPU-DM1_VOUT_DIG", 25, 7, 0}, {"CPU-DM1_VOUT_ANA", 25, 7, 1},
    {"QSFP_SPI_VOUT_DIG", 25, 8, 0}, {"QSFP_SPI_VOUT_ANA", 25, 8, 1},
    {"JER01-QMAC_VOUT_CH0", 23, 0, 0}, {"JER01-QMAC_VOUT_CH1", 23, 0, 1},
    {"JER23-QMAC_VOUT_CH0", 23, 1, 0}, {"JER23-QMAC_VOUT_CH1", 23, 1, 1},
    {"JER45-QMAC_VOUT_CH0", 23, 2, 0}, {"JER45-QMAC_VOUT_CH1", 23, 2, 1},
    {"DM2-QMAC_VOUT_CH0", 23, 3, 0}, {"DM2-QMAC_VOUT_CH1", 23, 3, 1}};

// Needs a terminated name. The first entry whose text occurs anywhere in it wins, so a text
// contained in another one would have to stand after it.
template <size_t N> const Rail *find_rail(const Rail (&t)[N], const char *name) {
    for (const Rail &x : t)
        if (strstr(name, x.text)) return &x;
    return nullptr;
}

// Checks run in the order name, op and percent, then rail, so a bad percent gives EINVAL_ even for
// a name with no rail. The ROV translation is not applied on this road.
int name_road(swd_sensor_ctx *r, uint32_t card_type, int op, int pct) {
    // A record's name is an array; an empty one is the "no name" of this road.
    if (!r->name[0]) {
        trace_main("[PQX7K MAIN ERROR]: Invalid sensor name\n");
        return EINVAL_;
    }
    int code;
    if (op == 3) {
        code = 11;
    } else if (op == 1 || op == 2) {
        // Only the odd percents 1, 3 and 5 are taken, since the formula below would fold 2 onto
        // the code for 1.
        if (pct != 1 && pct != 3 && pct != 5) {
            trace_main("[PQX7K MAIN ERROR]: Invalid pct:%d.\n", pct);
            return EINVAL_;
        }
        // Gives 5, 6, 7 upward and 8, 9, 10 downward. Op 2 with pct 3 is 8 + 1 = 9, the same code
        // as in cc_op_code's table.
        code = (op == 1 ? 5 : 8) + (pct - 1) / 2;
    } else {
        trace_main("[PQX7K MAIN ERROR]: Invalid sensor Op:%d.\n", op);
        return EINVAL_;
    }
    // One byte longer than the field and zeroed, so the copy is terminated even when the name
    // fills the whole array; strstr depends on that.
    char name[sizeof r->name + 1] = {};
    memcpy(name, r->name, sizeof r->name);
    const Rail *rail = nullptr;
    switch (card_type) {
    case SWD_CARD_TYPE_RP:
        rail = find_rail(rp_rails, name);
        // An RP name without a rail is passed over silently with 0, while the FC and LC cases
        // trace it. All three report success without sending anything.
        if (!rail) return 0;
        break;
    case SWD_CARD_TYPE_FC:
        rail = find_rail(fc_rails, name);
        if (!rail) {
            trace_main("[PQX7K MAIN ERROR]: Invalid FC sensor name:%s.\n", name);
            return 0;
        }
        break;
    case SWD_CARD_TYPE_LC:
        rail = find_rail(lc_rails, name);
        if (!rail) {
            trace_main("[PQX7K MAIN ERROR]: Invalid LC sensor name:%s.\n", name);
            return 0;
        }
        break;
    // Another card type also ends in 0 with nothing sent, so a caller can learn of it only from
    // the trace.
    default:
        trace_main("[PQX7K MAIN ERROR]: Invalid card type:%d.\n", int(card_type));
        return 0;
    }
    const int rc = send_margin(rail->cls, uint32_t(code), rail->index, rail->sub);
    if (rc == 0)
        trace_main("[PQX7K MAIN]: Margin SSE call OK sensor type %d, sensor inst %d, sensor op %d sensor temp %d. "
                   "rc=%d.\n", int(rail->cls), int(rail->index), code, int(rail->sub), rc);
    else
        trace_main("[PQX7K MAIN ERROR]: Margin SSE call failed sensor type %d, sensor inst %d, sensor op %d sensor "
                   "temp %d. rc=%d.\n", int(rail->cls), int(rail->index), code, int(rail->sub), rc);
    return rc;
}

// DS4424 current-DAC value by margin type; -1 when the type has none on this board.
int ds4424_value(uint32_t board, int type) {
    // The three arrays run in parallel: the position of the type here picks the value in a or b.
    // Types 5, 6, 13 and 15 are absent, which are 6 and 7 percent up and 6 and 8 percent down.
    static const int types[] = {0, 1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 14, 16};
    static const int a[] = {0x0C, 0x19, 0x26, 0x32, 0x3F, 0x65, 0x8C, 0x99, 0xA6, 0xB2, 0xBF, 0xD8, 0x00};
    static const int b[] = {0x0A, 0x14, 0x1E, 0x28, 0x32, 0x50, 0x8A, 0x94, 0x9E, 0xA8, 0xB2, 0xC6, 0x00};
    int idx = -1;
    // The types are all different, so running on after a match cannot change idx.
    for (int i = 0; i < int(sizeof types / sizeof types[0]); i++)
        if (types[i] == type) idx = i;
    if (idx < 0) {
        trace_main("[PQX7K MAIN ERROR]: Invalid DS4424 vmarg type %d.\n\n", type);
        return -1;
    }
    // The board decides the column. Type 7, which is 8 percent up, sits at position 5 and gives
    // 0x65 here but 0x50 on the boards of the second group.
    if (board_in(board, {{27002, 27002}, {27024, 27024}, {27037, 27037}, {27042, 27044}, {27050, 27050},
                         {27055, 27055}, {27059, 27059}}))
        return a[idx];
    if (board_in(board, {{27046, 27046}, {27061, 27062}})) {
        trace_main("[PQX7K MAIN ERROR]: DS4424 vmarg type:%d tbl_idx:%drc:%x\n\n", type, idx, b[idx]);
        return b[idx];
    }
    // A board in neither group gives the same -1 as an unknown type, and devobj_road treats the
    // two alike.
    return -1;
}

int ds4424_direct(const swd_sensor_ctx *r, uint8_t value) {
    // Channels 0 to 3 map to registers 0xF8 to 0xFB; a higher one would address past them.
    if (r->channel > 3) return 4;
    uint8_t data[2] = {uint8_t(0xF8 + r->channel), value};
    char why[256] = "";
    // The symbol is weak, so its address is null when the library is not in the process and has to
    // be tested before the call.
    int rc = arm_cpu_i2c_port_wr ? arm_cpu_i2c_port_wr(0, 0, r->address, data, 2, why, sizeof why) : ENOSYS;
    // Without the library nothing has filled the reason buffer, so the text for the trace is set
    // here.
    if (!arm_cpu_i2c_port_wr) set_reason(why, sizeof why, "CPU I2C library not loaded");
    if (rc) {
        trace_sensor("[PQX7K SENSOR ERROR]: %s with addr: 0x%x\n", why, unsigned(r->address));
        return EINVAL_;
    }
    return 0;
}

// An object without an operations table or without a margin entry answers ENOSYS instead of being
// called through null.
int margin(swd_devobj_t *o, uint32_t v) { return o->ops && o->ops->margin ? o->ops->margin(o, v) : ENOSYS; }

// Turns op and pct into a margin type from 0 to 16, finds the object for the model, loads this
// sensor's settings into it and calls its margin entry.
int devobj_road(swd_sensor_ctx *r, int op, int pct, swd_devobj_t *list) {
    trace_main("[PQX7K MAIN]: rov_sen:%d rov_conf:%d op:%d pct:%d\n\n", int(r->rov_flag), int(r->rov_pending), op, pct);
    if (!list) {
        trace_sensor("[PQX7K SENSOR ERROR]: Object list is NULL\n");
        return EINVAL_;
    }
    // The translation stands last in the condition because it rewrites op and pct. On the listed
    // boards it is skipped and the request goes on as given, with rov_active set in the
    // configuration by pqx7k_devobj_fill_cfg.
    if (rov_applies(r) &&
        !board_in(r->board_type, {{27044, 27044}, {27046, 27046}, {27050, 27050}, {27055, 27055}, {27061, 27063},
                                  {27068, 27068}}) &&
        rov_translate_rec(r, &op, &pct))
        return 1;
    // Up takes 0 to 7, down 8 to 15 and op 3 takes 16. Op 2 with pct 3 gives 8 + 3 - 1 = 10.
    int type;
    if (op == 3) {
        type = 16;
    } else if (op == 1 || op == 2) {
        if (pct < 1 || pct > 8) {
            trace_sensor("[PQX7K SENSOR ERROR]: Invalid pct:%d.\n", pct);
            return EINVAL_;
        }
        type = (op == 1 ? 0 : 8) + pct - 1;
    } else {
        trace_sensor("[PQX7K SENSOR ERROR]: Invalid sensor Op:%d.\n", op);
        return EINVAL_;
    }
    // Only the first object of the model is used, whereas the reading road visits each one that
    // matches.
    swd_devobj_t *o = list;
    while (o && o->hw_model != r->hw_model) o = o->next;
    if (!o) {
        trace_sensor("[PQX7K SENSOR ERROR]: No VMARG device object found!.\n\n");
        // A missing object is traced but counts as success for the caller.
        return 0;
    }
    trace_sensor("[PQX7K SENSOR]: vmarg on HW type %d.\n\n", int(r->hw_model));
    // One object serves all sensors of its model, so it still holds the settings of whichever
    // sensor was handled last until this call replaces them.
    pqx7k_devobj_fill_cfg(o, r);
    switch (r->hw_model) {
    case 100:
    case 131:
        // The outcome is not passed on for these two models; the caller gets 0.
        margin(o, uint32_t(type));
        return 0;
    case 110: case 111: case 112: case 118: case 124: case 144: case 145: case 146:
        return margin(o, uint32_t(type));
    case 114:
    case 115:
        if (board_in(r->board_type, {{27060, 27060}, {27064, 27064}, {27066, 27067}})) {
            // Indexed by the record's scale word: 3 selects 831. The value must reach the object
            // before margin is called on it.
            static const uint32_t nominal[] = {1800, 1200, 1050, 831, 1800, 1000, 850, 1000, 1350, 3300, 1000};
            // The table ends at scale word 10; a word past it names no rail voltage.
            if (r->scale_word >= sizeof nominal / sizeof nominal[0]) {
                trace_sensor("[PQX7K SENSOR ERROR]: Invalid nominal voltage index %d.\n", int(r->scale_word));
                return EINVAL_;
            }
            // The entry is optional; an object without it goes straight on to margin.
            if (o->ops && o->ops->set_nominal) o->ops->set_nominal(o, nominal[r->scale_word]);
        }
        return margin(o, uint32_t(type));
    case 116: {
        // This device takes a DAC value, not the margin type, so the type is converted first and v
        // is what gets sent on both paths below.
        const int v = ds4424_value(r->board_type, type);
        if (v < 0) {
            trace_main("[PQX7K MAIN ERROR]: Failed to find op value for DS4424 sensor.\n");
            return -1;
        }
        trace_main("[PQX7K MAIN]: DS4424 optype %d opvalue %x.\n", type, v);
        // Instance 1 is written over the CPU's own I2C bus, the others through the object. The
        // table values all fit in a byte, so the cast loses nothing.
        if (r->dev_instance == 1) return ds4424_direct(r, uint8_t(v));
        return margin(o, uint32_t(v));
    }
    default:
        trace_sensor("[PQX7K SENSOR ERROR]: Device(%d) not supported, fix card xml file.\n", int(r->hw_model));
        return 1;
    }
}

} // namespace
} // namespace pqx7k

using namespace pqx7k;

extern "C" {

// Shared by both roads that use device objects. It overwrites every field listed here, so nothing
// set for an earlier sensor survives in them, including a pd_data value the reading road has
// replaced.
void pqx7k_devobj_fill_cfg(swd_devobj_t *o, const swd_sensor_ctx *r) {
    swd_devobj_cfg_t &c = o->cfg;
    // Record types and object kinds are numbered differently: 1 becomes 2, 2 becomes 0 and 3
    // becomes 1. An unknown type gets 3 and the remaining fields are still filled.
    switch (r->sensor_type) {
    case 1: c.kind = 2; break;
    case 2: c.kind = 0; break;
    case 3: c.kind = 1; break;
    default:
        trace_main("[PQX7K MAIN ERROR]: Sensor(%d) not supported.\n", int(r->sensor_type));
        c.kind = 3;
    }
    c.i2c_mux = r->i2c_mux;
    c.scale_word = r->scale_word;
    c.dev_instance = r->dev_instance;
    c.ctrl_reg = r->ctrl_reg;
    c.ctrl2_reg = r->ctrl2_reg;
    c.data_reg = r->data_reg;
    c.data2_reg = r->data2_reg;
    c.address = r->address;
    c.direct = r->direction == 0;
    c.channel = r->channel;
    c.multiplier = r->multiplier;
    c.divider = r->divider;
    c.pd_data = r->pd_data;
    c.ratio_word = r->ratio_word;
    c.rov_active = r->rov_flag && r->rov_pending;
}

// Restates a margin asked for relative to the ROV preset as an absolute one. Returns 1 with both
// outputs written, or 0 with both left alone.
int pqx7k_rov_translate(const char *name, uint32_t hw_model, int op, int pct, uint32_t rov_op, uint32_t rov_pct,
                        int *out_op, int *out_pct) {
    const int rop = int(rov_op), rpct = int(rov_pct);
    trace_main("[PQX7K MAIN]: adjust ROV sensor margin (%s) Current %d/%d, ROV %d/%d\n", name, op, pct, rop, rpct);
    // A zero nop marks a combination with no answer. Both variables are declared above the switch
    // because a goto may not jump over an initialisation.
    int nop = 0, npct = 0;
    switch (hw_model) {
    case 100: case 108: case 113: case 114: case 115: case 116: case 131: break;
    default:
        trace_main("[PQX7K MAIN ERROR]: Invalid hw model %d.\n", int(hw_model));
        goto invalid;
    }
    if (op == 3) {
        // Going back to nominal on such a rail means going back to its preset: op 3 with preset
        // 2/3 yields 2/3.
        nop = rop, npct = rpct;
    } else if (op == 1 && rop == 1) {
        // Requests above 3 are lowered to 3 and still served. Percent 2 has no entry and is
        // refused. The preset's own percent is not looked at in this branch.
        if (pct > 3) {
            trace_main("[PQX7K MAIN]: ROV sensor vmarg UP supports only max. 3 pct (%d).\n", pct);
            pct = 3;
        }
        if (pct == 1) nop = 1, npct = 5;
        else if (pct == 3) nop = 1, npct = 7;
    } else if (op == 1) {
        if (rpct == 5) {
            // Signed sums: 5 down plus 1 up is 4 down, plus 3 up is 2 down, and plus 5 up cancels
            // out, which is op 3.
            if (pct == 1) nop = 2, npct = 4;
            else if (pct == 3) nop = 2, npct = 2;
            else if (pct == 5) nop = 3, npct = 5;
        } else if (rpct == 3) {
            // With 3 down as preset, 3 up cancels out and 5 up leaves 2 up.
            if (pct == 1) nop = 2, npct = 2;
            else if (pct == 3) nop = 3, npct = 3;
            else if (pct == 5) nop = 1, npct = 2;
        }
    } else if (rop == 1) {
        // The answers cross zero between 3 and 5: 3 down still leaves 1 up, 5 down ends at 1 down.
        // As in the other upward case, rpct plays no part.
        if (pct == 1) nop = 1, npct = 3;
        else if (pct == 3) nop = 1, npct = 1;
        else if (pct == 5) nop = 2, npct = 1;
    } else {
        if (pct > 3) {
            trace_main("[PQX7K MAIN]: ROV sensor vmarg DOWN supports only max. 3 pct (%d).\n", pct);
            // The cap keeps the sum in range: 5 down plus 3 down is 8, the largest percent that
            // cc_op_code and devobj_road accept.
            pct = 3;
        }
        if (rpct == 5) {
            if (pct == 1) nop = 2, npct = 6;
            else if (pct == 3) nop = 2, npct = 8;
        } else if (rpct == 3) {
            if (pct == 1) nop = 2, npct = 4;
            else if (pct == 3) nop = 2, npct = 6;
        }
    }
    // Also catches op 3 with a preset op of 0, which would otherwise return an empty operation.
    if (nop) {
        trace_main("[PQX7K MAIN]: adjust ROV sensor margin (%s) Revised %d/%d, ROV %d/%d\n", name, nop, npct, rop, rpct);
        *out_op = nop, *out_pct = npct;
        return 1;
    }
invalid:
    // The percent shown may already have been lowered to 3 by one of the caps above.
    trace_main("[PQX7K MAIN ERROR]: Invalid Input: ROV sensor margin (%s) new OP/PCT %d/%d, existing OP/PCT %d/%d\n",
               name, op, pct, rop, rpct);
    return 0;
}

// Picks one road per call. Device objects come first and need the card flag, a nonzero control
// register and a list; then model 148 goes by name, and the rest go by model.
int pqx7k_hal_set_sensor_val(swd_sensor_ctx *r, uint32_t card_type, int op, swd_cb_t *cb, int pct) {
    if (!r) return EINVAL_;
    // The control block may be null; the list is then null too and the object road is ruled out.
    swd_devobj_t *list = cb ? static_cast<swd_devobj_t *>(cb->devobj_list) : nullptr;
    if ((local_card_info.flags & SWD_CARD_FLAG_DEVOBJ_SENSORS) && r->ctrl_reg && list)
        return devobj_road(r, op, pct, list);
    if (r->hw_model == 148) return name_road(r, card_type, op, pct);
    trace_main("[PQX7K MAIN]: SFE, hw_model: %d mentioned\n", int(r->hw_model));
    return model_road(r, card_type, op, pct);
}

} // extern "C"
