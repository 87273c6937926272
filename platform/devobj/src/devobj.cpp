// Chip-driver stand-in: driver objects that answer scripted reads and record sets.
#include "devobj.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>
#include <vector>

namespace {

// Makes driver objects for a fixed list of chip models and runs their reads and sets. A read is
// answered from the scripted table when it has an entry for the model, address and channel, and
// goes to the chip over the call-outs otherwise; a set is recorded first and then sent if the
// object has a bus. The mutex guards the tables and counters below it, and is released before a
// bus transfer starts, so slow transfers do not hold up the control functions.
std::mutex mu;
// Keyed by model, address and channel; the value is the raw reading and the return code to give
// with it.
std::map<std::tuple<uint32_t, uint32_t, uint32_t>, std::pair<uint32_t, int>> reads;
std::set<uint32_t> failing;
std::vector<devobj_fake_set_t> sets;
unsigned created = 0, read_count = 0;

// The parameters a caller loaded; a zeroed block for a model without one.
dev_access_params_t params_of(dev_obj_t *o) {
    dev_access_params_t p{};
    // Models without a parameter block yield null here, so the zeroed block is returned and its
    // zero ctrl_reg makes has_bus answer no.
    if (const dev_access_params_t *q = dev_obj_params(o)) memcpy(&p, q, sizeof p);
    return p;
}

// One transfer with the chip over the card build's call-outs: the channel's page, then the command.
// The path lock the object was made with serialises the chips sharing the bus.
bool has_bus(const dev_obj_t *o, const dev_access_params_t &p) {
    const auto *vft = static_cast<const dev_callout_vft_t *>(o->callout);
    return vft && vft->read && vft->write && p.ctrl_reg;
}

int bus_xfer(dev_obj_t *o, const dev_access_params_t &p, uint32_t cmd, bool write, uint32_t *value) {
    if (!has_bus(o, p)) return EIO;
    const auto *vft = static_cast<const dev_callout_vft_t *>(o->callout);
    dev_bus_desc_t d{};
    d.iofpga_inst = uint8_t(p.instance);
    d.i2c_mux_info = p.i2c_mux;
    d.dev_ctrl_reg = p.ctrl_reg;
    d.dev_2nd_ctrl_reg = p.ctrl2_reg;
    d.dev_data_reg = p.data_reg;
    d.dev_rd_data_reg = p.data2_reg;
    d.dev_id = o->hw_model;
    d.dev_add = p.address;
    d.rd_mutex = d.wr_mutex = o->blk.lock;
    char err[256] = "";
    // The page goes out first because it selects the channel that the next command applies to. If
    // that write fails, the command is not sent and *value stays as it was.
    d.command = DEV_CMD_PAGE;
    d.dlen = 1;
    d.data = p.channel & 0xFF;
    if (int rc = vft->write(&d, err, sizeof err)) return rc;
    d.command = cmd;
    d.dlen = 2;
    // Only the low 16 bits travel: a value of 0x12345 is sent as 0x2345.
    d.data = write ? (*value & 0xFFFF) : 0;
    if (int rc = write ? vft->write(&d, err, sizeof err) : vft->read(&d, err, sizeof err)) return rc;
    if (!write) *value = d.data & 0xFFFF;
    return 0;
}

int op_read(dev_obj_t *o, uint32_t *value) {
    if (!o || !value) return EINVAL;
    const dev_access_params_t p = params_of(o);
    {
        std::lock_guard<std::mutex> g(mu);
        // Counts scripted and bus reads alike, but not calls refused for a null argument.
        read_count++;
        auto it = reads.find({o->hw_model, p.address, p.channel});
        if (it != reads.end()) {
            // A scripted failure leaves the caller's value untouched, as a failed bus read does.
            if (it->second.second == 0) *value = it->second.first;
            return it->second.second;
        }
    }
    // Kind 0 reads voltage, 1 reads current, and any other kind reads temperature.
    const uint32_t cmd = p.kind == 0 ? DEV_CMD_VOUT : p.kind == 1 ? DEV_CMD_IOUT : DEV_CMD_TEMP;
    return bus_xfer(o, p, cmd, false, value);
}

int op_set(dev_obj_t *o, uint32_t *value) {
    if (!o || !value) return EINVAL;
    const dev_access_params_t p = params_of(o);
    {
        std::lock_guard<std::mutex> g(mu);
        // Recorded before the transfer, so a set that fails on the bus still shows in the record.
        sets.push_back({o->hw_model, p, *value});
    }
    // A chip on a bus takes the value; one without bus access only has it recorded.
    uint32_t v = *value;
    return has_bus(o, p) ? bus_xfer(o, p, DEV_CMD_SET, true, &v) : 0;
}

const dev_obj_op_t kOps[DEV_OBJ_OPS] = {op_read, nullptr, op_set, nullptr};

// The creation block is copied, but the call-out table is kept as a pointer and must outlive the
// object. The parameters start zeroed, and the caller fills them through dev_obj_params.
dev_obj_t *make(uint32_t model, const dev_create_blk_t *blk, const void *callout) {
    if (!blk) return nullptr;
    {
        std::lock_guard<std::mutex> g(mu);
        if (failing.count(model)) return nullptr;
        created++;
    }
    auto *o = static_cast<dev_obj_t *>(calloc(1, sizeof(dev_obj_t)));
    if (!o) return nullptr;
    o->ops = kOps;
    o->hw_model = model;
    o->blk = *blk;
    o->callout = callout;
    return o;
}

} // namespace

extern "C" {

// Byte offset of the parameters inside the object, with 0 meaning the model has none: model 34
// gives 292, model 37 gives 0 and so a null pointer from dev_obj_params.
size_t dev_obj_param_offset(uint32_t m) {
    switch (m) {
    case 34: case 83: case 114: case 115: case 121: case 122: case 123: case 127: case 128: case 143: return 292;
    case 35: case 110: case 111: case 112: case 116: case 118: case 119: case 120: case 124: case 140: return 296;
    default: return 0;
    }
}

dev_access_params_t *dev_obj_params(dev_obj_t *o) {
    const size_t off = o ? dev_obj_param_offset(o->hw_model) : 0;
    return off ? reinterpret_cast<dev_access_params_t *>(reinterpret_cast<uint8_t *>(o) + off) : nullptr;
}

// Each driver's own model number (the first it serves).
#define DEV_DEFINE(chip, model)                                                                                    \
    dev_obj_t *dev_##chip##_create(const dev_create_blk_t *blk, const void *callout) { return make(model, blk, callout); }
// The first entry defines dev_lm75_create, which calls make with model 34.
DEV_DEFINE(lm75, 34) DEV_DEFINE(ltc2497, 35) DEV_DEFINE(ltc4151, 37) DEV_DEFINE(tmp421, 83)
DEV_DEFINE(ltc3882, 100) DEV_DEFINE(lm25066, 109) DEV_DEFINE(tps544x20, 110) DEV_DEFINE(tps40422, 111)
DEV_DEFINE(tps53915, 112) DEV_DEFINE(ir35xx, 114) DEV_DEFINE(ds4424, 116) DEV_DEFINE(adm1166, 118)
DEV_DEFINE(px8746, 119) DEV_DEFINE(px8244, 120) DEV_DEFINE(ad7416, 121) DEV_DEFINE(max1668, 122)
DEV_DEFINE(fe3600, 123) DEV_DEFINE(tps53819, 124) DEV_DEFINE(max6581, 127) DEV_DEFINE(max8651, 128)
DEV_DEFINE(pxe1331x, 131) DEV_DEFINE(xc7z100, 132) DEV_DEFINE(max1161x, 140) DEV_DEFINE(adm1278, 143)
DEV_DEFINE(tps40428, 144) DEV_DEFINE(tps53659, 145) DEV_DEFINE(adm1266, 146) DEV_DEFINE(ltc4282, 147)
#undef DEV_DEFINE

void dev_obj_destroy(dev_obj_t *o) { free(o); }

void devobj_fake_reset(void) {
    std::lock_guard<std::mutex> g(mu);
    reads.clear();
    failing.clear();
    sets.clear();
    created = read_count = 0;
}

void devobj_fake_set_read(uint32_t m, uint32_t address, uint32_t channel, uint32_t raw, int rc) {
    std::lock_guard<std::mutex> g(mu);
    reads[{m, address, channel}] = {raw, rc};
}

void devobj_fake_fail_create(uint32_t m, int fail) {
    std::lock_guard<std::mutex> g(mu);
    if (fail) failing.insert(m);
    else failing.erase(m);
}

unsigned devobj_fake_created(void) {
    std::lock_guard<std::mutex> g(mu);
    return created;
}

unsigned devobj_fake_reads(void) {
    std::lock_guard<std::mutex> g(mu);
    return read_count;
}

// Returns the number of recorded sets, not the number copied: with 5 records and a max of 3 it
// copies 3 and returns 5. A null out just asks for the count.
unsigned devobj_fake_sets(devobj_fake_set_t *out, unsigned max) {
    std::lock_guard<std::mutex> g(mu);
    const unsigned n = unsigned(sets.size());
    for (unsigned i = 0; out && i < n && i < max; i++) out[i] = sets[i];
    return n;
}

} // extern "C"
