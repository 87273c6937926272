// Sensor device objects built from an inventory description, over the chip-driver stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "devobj.h"
#include "inv.h"
#include "swd_devobj.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "swd_trace.h"
#include "swd_util.h"
#include "vtrace.h"

namespace {

// Emptied and refilled by each SetUp, so slots other than the two set there are null.
swd_hal_vft_t devobj_hal;
const dev_callout_vft_t devobj_callout_table{};  // a card build's call-out table without a bus
// Sensor names that the card build refuses; a test fills it after SetUp, which clears it.
std::vector<std::string> devobj_unsupported;

void devobj_get_callout(const void **out) { *out = &devobj_callout_table; }
uint8_t devobj_supported(const char *name, int) {
    for (const std::string &n : devobj_unsupported)
        if (n == name) return 0;
    return 1;
}

// One inventory entry as add() writes it. Objects are made per model, and entries with equal ctrl
// values are expected to share a lock.
struct Sensor {
    const char *name;
    uint16_t model;
    uint32_t ctrl;
    // The tests use 0x80 for a sensor that wants an object and 0x00 for one that must be skipped.
    uint8_t flags;  // devobj flags byte
    uint32_t subtype_code;
    uint8_t address;
};

// The daemon's trace rings, once for the program.
class SensorStackEnv : public ::testing::Environment {
public:
    void SetUp() override {
        char tmpl[] = "/tmp/swd_sensor_stack_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", tmpl, 1);
        // The run directory has to be exported before this call, and the rings must exist before a
        // test reads them.
        ASSERT_EQ(0, swd_create_trace_buffers());
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};
[[maybe_unused]] ::testing::Environment *const sensor_stack_env = ::testing::AddGlobalTestEnvironment(new SensorStackEnv);

class DevobjTest : public ::testing::Test {
protected:
    void SetUp() override {
        devobj_hal = {};
        devobj_hal.hal_get_common_callout_vft = reinterpret_cast<void *>(devobj_get_callout);
        devobj_hal.hal_sensor_supported = reinterpret_cast<void *>(devobj_supported);
        swd_hal = &devobj_hal;
        devobj_unsupported.clear();
        inv_eid_table_clear();
        devobj_fake_reset();
        swd_devobj_release();
        inv_parser_hw_req_t req{INV_HW_TYPE_SC, 21005, 1, 2, "PQX7K-SC"};
        inv_ = inv_parser_open_xml_file_v2(1, &req);
        ASSERT_NE(nullptr, inv_);
        local_card_info.inv_handle = inv_;
        // The ring keeps the text of earlier cases; remembering its length lets trace() return
        // only what this case adds.
        trace_from_ = trace_all().size();
    }
    void TearDown() override {
        swd_devobj_release();
        local_card_info.inv_handle = nullptr;
        inv_parser_close_xml_file(inv_);
        inv_eid_table_clear();
    }
    // Index numbers start at 1 in each call, so a second call without again() would repeat the ids
    // of sensors with the same subtype code.
    void add(const std::vector<Sensor> &sensors) {
        uint32_t i = 0;
        for (const Sensor &s : sensors) {
            inv_eid_t e{};
            e.type = 6;
            e.cls = 8;
            e.subtype = uint8_t(s.subtype_code);
            e.index = ++i;
            inv_eid_data_t d{};
            snprintf(d.name, sizeof d.name, "%s", s.name);
            d.hw_model = s.model;
            d.ctrl_reg = s.ctrl;
            d.devobj_flags = s.flags;
            d.address = s.address;
            d.path_nominal = 0x04b00012;  // nominal 1200, path 0x12
            ASSERT_EQ(0, inv_eid_table_add(&e, &d));
        }
    }
    // Walks the daemon's own list and returns borrowed pointers; they are valid until
    // swd_devobj_release().
    static std::vector<swd_devobj_t *> objects() {
        std::vector<swd_devobj_t *> v;
        for (auto *o = static_cast<swd_devobj_t *>(swd_cb.devobj_list); o; o = o->next) v.push_back(o);
        return v;
    }
    static std::string trace_all() {
        std::string out(1 << 20, '\0');
        size_t n = vtrace_read_text(slotwarden_vtrace_devobj, out.data(), out.size());
        out.resize(std::min(n, out.size() - 1));
        return out;
    }
    // What this case traced.
    std::string trace() const {
        std::string all = trace_all();
        // The size test matters when the ring's text is shorter than the remembered offset:
        // substr() would throw there.
        return all.size() > trace_from_ ? all.substr(trace_from_) : std::string();
    }
    // A fresh case inside a table-driven test.
    void again() {
        // Closes the inventory that the previous SetUp opened before opening another; googletest's
        // own TearDown then ends the last case.
        TearDown();
        SetUp();
    }
    inv_parser_hdl_t *inv_ = nullptr;
    size_t trace_from_ = 0;
};

// V1 and V2 are both model 116, so three sensors give two objects, and the one for 116 keeps V1's
// address 0x30 rather than V2's 0x31.
TEST_F(DevobjTest, OneObjectPerModelWithTheFirstSensorsRegisters) {
    add({{"V1", 116, 0x228, 0x80, 25, 0x30}, {"V2", 116, 0x228, 0x80, 25, 0x31}, {"T1", 34, 0x300, 0x80, 7, 0x48}});
    swd_devobj_init();
    EXPECT_EQ(&devobj_callout_table, swd_common_callout_vft);
    auto v = objects();
    ASSERT_EQ(2u, v.size());
    swd_devobj_t *ds = swd_devobj_find(116);
    ASSERT_NE(nullptr, ds);
    EXPECT_EQ(0x30u, ds->address);
    EXPECT_EQ(1200u, ds->nominal);
    EXPECT_EQ(0x12u, ds->path);
    // V2 must not reach the driver either: a creation undone later would count 3 here.
    EXPECT_EQ(2u, devobj_fake_created());
    EXPECT_NE(std::string::npos, trace().find("Device Present, continue."));
}

TEST_F(DevobjTest, SharedControlRegisterSharesTheFirstHeadsLock) {
    // A and B share controller 0x228; C has its own.
    add({{"A", 116, 0x228, 0x80, 25, 1}, {"B", 35, 0x228, 0x80, 25, 2}, {"C", 34, 0x400, 0x80, 7, 3}});
    swd_devobj_init();
    swd_devobj_t *a = swd_devobj_find(116), *b = swd_devobj_find(35), *c = swd_devobj_find(34);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->lock, b->lock);
    EXPECT_NE(a->lock, c->lock);
    // Without this check, a missing lock on C would also pass as different from A's.
    ASSERT_NE(nullptr, c->lock);
    // The driver got the object's lock in its create block.
    EXPECT_EQ(c->lock, static_cast<dev_obj_t *>(c->drv)->blk.lock);
}

TEST_F(DevobjTest, SensorsThatGetNoObject) {
    struct Case {
        const char *what;
        Sensor s;
        bool unsupported;
        const char *trace;
    } cases[] = {
        {"no device-object bit", {"N", 34, 0x300, 0x00, 7, 1}, false, "Cant add N to the list"},
        {"card build says no", {"U", 34, 0x300, 0x80, 7, 1}, true, "Cant adding U to the list"},
        {"no driver for the model", {"X", 99, 0x300, 0x80, 7, 1}, false, "Object not supported"},
    };
    for (const Case &k : cases) {
        // Must come before the name is pushed, because SetUp clears devobj_unsupported.
        again();
        if (k.unsupported) devobj_unsupported.push_back(k.s.name);
        add({k.s});
        swd_devobj_init();
        // Each case adds a single sensor, so any object at all means that it was not refused.
        EXPECT_TRUE(objects().empty()) << k.what;
        EXPECT_NE(std::string::npos, trace().find(k.trace)) << k.what;
    }
}

TEST_F(DevobjTest, EmptyInventoryAndFailedCreation) {
    // With no sensors there is nothing to group by controller, so the lock tree is expected to
    // stay null.
    swd_devobj_init();
    EXPECT_EQ(nullptr, swd_cb.devobj_path_lock_tree);
    EXPECT_NE(std::string::npos, trace().find("Weird thing happens"));

    again();
    add({{"A", 116, 0x228, 0x80, 25, 1}, {"B", 34, 0x300, 0x80, 7, 2}});
    // One failure for model 116 only: A gets no object, while B, later in the inventory, must
    // still get its own.
    devobj_fake_fail_create(116, 1);
    swd_devobj_init();
    auto v = objects();
    ASSERT_EQ(1u, v.size());
    EXPECT_EQ(34u, v[0]->hw_model);
    EXPECT_NE(std::string::npos, trace().find("device object 116 creation failed"));
}

TEST_F(DevobjTest, OperationsLoadTheParameterBlock) {
    add({{"A", 35, 0x228, 0x80, 25, 0x14}, {"T", 34, 0x300, 0x80, 7, 0x48}});
    swd_devobj_init();
    // The reading is tied to model 35, address 0x14 and channel 3, so the read succeeds only if
    // the operation passed on both values from cfg. Model 34 has no reading and returns EIO.
    devobj_fake_set_read(35, 0x14, 3, 0xffff, 0);
    for (uint32_t model : {35u, 34u}) {
        swd_devobj_t *o = swd_devobj_find(model);
        ASSERT_NE(nullptr, o);
        // The caller chooses the sensor by filling cfg before each operation; one object serves
        // every sensor of its model.
        o->cfg.address = model == 35 ? 0x14 : 0x48;
        o->cfg.channel = 3;
        uint32_t v = 0;
        EXPECT_EQ(model == 35 ? 0 : EIO, o->ops->read(o, &v)) << model;
        if (model == 35) {
            EXPECT_EQ(0xffffu, v);
        }
        EXPECT_EQ(0, o->ops->margin(o, 7));
        dev_access_params_t *p = dev_obj_params(static_cast<dev_obj_t *>(o->drv));
        ASSERT_NE(nullptr, p);
        // The parameter block lies inside the driver object at an offset that depends on the
        // model, 296 bytes for 35 and 292 for 34.
        EXPECT_EQ(reinterpret_cast<uint8_t *>(o->drv) + (model == 35 ? 296 : 292), reinterpret_cast<uint8_t *>(p));
        EXPECT_EQ(3u, p->channel);
    }
    devobj_fake_set_t sets[4];
    // One margin call per model gives two sets, in loop order, so sets[0] belongs to model 35. The
    // room for four lets an unexpected extra set show in the count.
    ASSERT_EQ(2u, devobj_fake_sets(sets, 4));
    EXPECT_EQ(7u, sets[0].value);
    EXPECT_EQ(0x14u, sets[0].params.address);
}

TEST_F(DevobjTest, InventoryEntriesAreCapped) {
    std::vector<Sensor> many(SWD_DEVOBJ_MAX_EIDS + 5, Sensor{"S", 34, 0x300, 0x80, 7, 1});
    // Only the very last entry has model 116, so finding no object for it shows that reading
    // stopped at the cap, while the entries before it still yield one for 34.
    many.back() = Sensor{"LAST", 116, 0x500, 0x80, 7, 1};
    add(many);
    swd_devobj_init();
    EXPECT_EQ(nullptr, swd_devobj_find(116));  // beyond the cap: not read
    EXPECT_NE(nullptr, swd_devobj_find(34));
}

} // namespace
