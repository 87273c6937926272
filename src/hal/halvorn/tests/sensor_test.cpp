// Sensor slots of the fixed build over driver objects made here: reads and their scaling, margining
// with its operation codes, ROV conversion and DS4424 tables, the call-outs and the board data.
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "devobj.h"
#include "fakes.h"
#include "halvorn_sensor.h"
#include "pmbus_bus.h"
#include "swd_devobj.h"
#include "swd_sensor_service.h"

namespace {

// What the drivers made here see and answer.
struct SensorDrivers {
    std::map<uint32_t, std::deque<std::pair<int, uint32_t>>> reads;  // by model: (rc, raw) per read
    std::vector<std::pair<uint32_t, uint32_t>> sets;                // (model, first value word)
    // Overwritten by each read or set of that model, so a test sees the block of the latest call
    // only.
    std::map<uint32_t, dev_access_params_t> seen;                   // the block at the model's offset
    unsigned read_calls = 0;
};
// Global because the driver operations are plain functions that get just the object and a value
// word, with no other way to reach the script. SetUp replaces it whole, which keeps one test's
// queues and records out of the next.
SensorDrivers sdrv;

int cpu_rc = 0, cpu_temp = 0;
// Status codes shared by pmbio_read and pmbio_write: each call takes one from the front, and an
// empty queue means success.
std::deque<int> pmbio_results;

// Byte offset of the access parameter block inside the driver object, held here independently of
// dev_obj_param_offset(). A model outside the set counts as 296, so a driver whose block sits at
// 292 has to be listed, or the copies below would start four bytes off.
size_t sensor_block_at(uint32_t model) {
    static const std::set<uint32_t> at292 = {34, 83, 114, 115, 121, 122, 123, 127, 128, 143};
    return at292.count(model) ? 292 : 296;
}

// Plays back the next scripted result of the object's model and keeps a copy of the parameter
// block as it stood at the call. A read beyond the script fails with 5, so one read too many
// cannot pass for a value. On failure the value word is not written.
int sensor_drv_read(dev_obj_t *o, uint32_t *v) {
    sdrv.read_calls++;
    memcpy(&sdrv.seen[o->hw_model], reinterpret_cast<uint8_t *>(o) + sensor_block_at(o->hw_model),
           sizeof(dev_access_params_t));
    auto &q = sdrv.reads[o->hw_model];
    if (q.empty()) return 5;
    const auto [rc, raw] = q.front();
    q.pop_front();
    if (rc == 0) *v = raw;
    return rc;
}

// Records the call and always succeeds. It leaves the read queues alone, so configuring a device
// does not use up a scripted read.
int sensor_drv_set(dev_obj_t *o, uint32_t *v) {
    memcpy(&sdrv.seen[o->hw_model], reinterpret_cast<uint8_t *>(o) + sensor_block_at(o->hw_model),
           sizeof(dev_access_params_t));
    sdrv.sets.push_back({o->hw_model, *v});
    return 0;
}

// The position decides the operation: index 0 reads and index 2 sets.
const dev_obj_op_t kSensorOps[DEV_OBJ_OPS] = {sensor_drv_read, nullptr, sensor_drv_set, nullptr};

class HalvornSensorTest : public HalvornTest {
protected:
    // Models 99, 111 and 121 get no object, because tests below need models that cannot be found.
    // add() inserts at the head, so the list runs from 140 down to 34. The local card type matches
    // the one that read() and margin() pass in. cpu_temp is not reset here, so a test that uses it
    // must set it.
    void SetUp() override {
        HalvornTest::SetUp();
        sdrv = SensorDrivers{};
        cpu_rc = 0;
        pmbio_results.clear();
        local_card_info.card_type = SWD_CARD_TYPE_RP;
        for (uint32_t m : {34u, 35u, 83u, 110u, 114u, 116u, 118u, 124u, 140u}) add(m);
        swd_cb.devobj_list = list_;
    }
    // The next pointer is taken before the node is deleted. The list is walked from list_ rather
    // than swd_cb.devobj_list, so a test may clear the latter without leaking objects. swd_cb must
    // drop its pointer too, since it would otherwise refer to freed nodes.
    void TearDown() override {
        for (swd_devobj_t *o = list_; o;) {
            swd_devobj_t *next = o->next;
            delete static_cast<dev_obj_t *>(o->drv);
            delete o;
            o = next;
        }
        swd_cb.devobj_list = nullptr;
        HalvornTest::TearDown();
    }
    // Both objects carry the model. The driver functions get only the inner one and use its
    // hw_model to find their script and block offset; left at zero, every read would look in the
    // queue of model 0.
    void add(uint32_t model) {
        auto *drv = new dev_obj_t{};
        drv->ops = kSensorOps;
        drv->hw_model = model;
        auto *o = new swd_devobj_t{};
        o->hw_model = model;
        o->drv = drv;
        o->next = list_;
        list_ = o;
    }
    // Names the sensor after its model, such as "S34", which keeps it off the path taken by the
    // name "CPU". The default board, address and channel select an LTC2497 channel without a
    // divider.
    static swd_sensor_ctx rec(uint32_t model, uint32_t board = 0x60020103, uint32_t address = 0x14, uint16_t channel = 0,
                              uint32_t type = 2) {
        swd_sensor_ctx r{};
        snprintf(r.name, sizeof r.name, "S%u", unsigned(model));
        r.hw_model = model;
        r.board_type = board;
        r.address = address;
        r.channel = channel;
        r.sensor_type = type;
        return r;
    }
    int read(swd_sensor_ctx &r, uint32_t &v) { return halvorn_hal_get_sensor_value(&r, SWD_CARD_TYPE_RP, &swd_cb, &v); }
    int margin(swd_sensor_ctx &r, int op, int pct) {
        return halvorn_hal_set_sensor_value(&r, SWD_CARD_TYPE_RP, op, &swd_cb, pct);
    }
    swd_devobj_t *list_ = nullptr;
};

// A divider (upper, lower) scales by (upper + lower) / lower. Raw 65535 gives 1025 undivided, and
// (100,100) doubles it to 2050. Raw 32768 is about 512.5, and times 638/174 for (464,174) that is
// about 1879; cutting to 512 before the multiplication would give 1877. A pair (0,0) means no
// scaling, so it must never reach the division.
TEST_F(HalvornSensorTest, ReadsAreScaledPerModel) {
    struct Case {
        const char *what;
        uint32_t model, board, address;
        uint16_t channel;
        std::vector<std::pair<int, uint32_t>> reads;
        int rc;
        uint32_t value;  // 7777: left alone
    } cases[] = {
        {"LM75 sign-extends", 34, 0x60020103, 0x48, 0, {{0, 0xf6}}, 0, uint32_t(-10)},
        {"LTC2497 divider (100,100)", 35, 0x60020103, 0x14, 7, {{0, 65535}}, 0, 2050},
        {"LTC2497 without divider", 35, 0x60020103, 0x14, 0, {{0, 65535}}, 0, 1025},
        {"LTC2497 (464,174)", 35, 0x60020105, 0x14, 9, {{0, 32768}}, 0, 1879},
        {"LTC2497 of a board without a table", 35, 0x60020100, 0x14, 7, {{0, 65535}}, 22, 7777},
        {"LTC2497 at another address", 35, 0x60020103, 0x15, 7, {{0, 65535}}, 22, 7777},
        {"LTC2497 channel past the table", 35, 0x60020103, 0x14, 16, {{0, 65535}}, 22, 7777},
        {"LTC2497 driver failure", 35, 0x60020103, 0x14, 7, {{16, 0}}, 16, 7777},
        {"TMP421 retried", 83, 0, 0x4c, 0, {{5, 0}, {5, 0}, {5, 0}, {0, 44}}, 0, 44},
        {"TMP421 gives up after four reads", 83, 0, 0x4c, 0, {{5, 0}, {5, 0}, {5, 0}, {6, 0}, {0, 1}}, 6, 7777},
        {"regulator driver status", 110, 0, 0x10, 0, {{14, 0}}, 14, 7777},
        {"regulator", 118, 0, 0x34, 0, {{0, 3300}}, 0, 3300},
        {"DS4424 write-only", 116, 0, 0x10, 0, {}, 2, 7777},
        {"TPS53819 write-only", 124, 0, 0x10, 0, {}, 2, 7777},
        {"MAX1161x", 140, 0x60020206, 0x33, 1, {{0, 4096}}, 0, 5993},
        {"MAX1161x (0,0) is no divider", 140, 0x60020206, 0x33, 0, {{0, 4096}}, 0, 2060},
        {"MAX1161x 0x35 has 12 channels", 140, 0x60020206, 0x35, 12, {{0, 4096}}, 22, 7777},
        {"MAX1161x on another board", 140, 0x60020103, 0x33, 1, {{0, 4096}}, 22, 7777},
        {"unknown model", 99, 0, 0, 0, {}, 1, 7777},
        {"no object of the model", 121, 0, 0, 0, {}, 1, 7777},
    };
    for (const Case &k : cases) {
        // assign() replaces the queue, so results left unread by an earlier row of the same model,
        // such as the fifth TMP421 entry, do not leak into the next row.
        sdrv.reads[k.model].assign(k.reads.begin(), k.reads.end());
        swd_sensor_ctx r = rec(k.model, k.board, k.address, k.channel);
        // Preset to a value that no row expects from a successful read, so a failing read that
        // writes its output shows up.
        uint32_t v = 7777;
        EXPECT_EQ(k.rc, read(r, v)) << k.what;
        EXPECT_EQ(k.value, v) << k.what;
    }
    // MAX1161x is configured before each read.
    ASSERT_FALSE(sdrv.sets.empty());
    // The front record comes from the first MAX1161x row, on channel 1, since no earlier row leads
    // to a set. The configuration word for that channel is 2.
    EXPECT_EQ(140u, sdrv.sets.front().first);
    EXPECT_EQ(2u, sdrv.sets.front().second);
}

// data2_reg holds the ratio with the numerator in the upper half and the denominator in the lower:
// 0x00030002 turns 1000 into 1000 * 3 / 2 = 1500. Both the board and bit 0x400000 must match,
// otherwise the raw value passes through. A zero denominator yields the value 0 with status 0
// instead of a division.
TEST_F(HalvornSensorTest, IrRatioAppliesOnlyWithTheHardwareChangeBit) {
    struct Case {
        uint32_t board, data2;
        uint64_t hw;
        uint32_t value;
    } cases[] = {
        {0x60020103, 0x00030002, 0x400000, 1500}, {0x60020103, 0x00030002, 0, 1000},
        {0x60020105, 0x00030002, 0x400000, 1000}, {0x60020204, 0x00030000, 0x400000, 0},
    };
    for (const Case &k : cases) {
        local_card_info.hw_change_bits[0] = k.hw;
        sdrv.reads[114] = {{0, 1000}};
        swd_sensor_ctx r = rec(114, k.board);
        r.data2_reg = k.data2;
        uint32_t v = 0;
        EXPECT_EQ(0, read(r, v)) << std::hex << k.board << " " << k.data2 << " " << k.hw;
        EXPECT_EQ(k.value, v) << std::hex << k.board << " " << k.data2 << " " << k.hw;
    }
}

TEST_F(HalvornSensorTest, TheParameterBlockIsWrittenWhereTheDriverKeepsIt) {
    // One model for each block offset: 34 has it at 292 and 110 at 296.
    for (uint32_t model : {34u, 110u}) {
        sdrv.reads[model] = {{0, 1}};
        // The inputs all differ from one another, so a field copied from the wrong source shows.
        // Two are translated on the way: sensor type 1 arrives as kind 2, and direction 0 arrives
        // as direct 1.
        swd_sensor_ctx r = rec(model, 0, 0x4a, 3, 1);
        r.dev_instance = 2;
        r.ctrl_reg = 0x238;
        r.data_reg = 0x268;
        r.i2c_mux = 0x11;
        r.scale_word = 900;
        r.multiplier = 4;
        r.direction = 0;
        uint32_t v = 0;
        ASSERT_EQ(0, read(r, v));
        const dev_access_params_t &p = sdrv.seen[model];
        EXPECT_EQ(2, p.kind) << model;  // temperature
        EXPECT_EQ(0x11, p.i2c_mux);
        EXPECT_EQ(900, p.nominal);
        EXPECT_EQ(2u, p.instance);
        EXPECT_EQ(0x238u, p.ctrl_reg);
        EXPECT_EQ(0x268u, p.data_reg);
        EXPECT_EQ(0x4au, p.address);
        EXPECT_EQ(1u, p.direct);
        EXPECT_EQ(3u, p.channel);
        EXPECT_EQ(4u, p.multiplier);
    }
    // The stand-in drivers agree on where their blocks sit.
    for (uint32_t model : {34u, 35u, 83u, 110u, 114u, 115u, 116u, 118u, 124u, 140u, 143u})
        EXPECT_EQ(sensor_block_at(model), dev_obj_param_offset(model)) << model;
}

TEST_F(HalvornSensorTest, ReadFailuresWithoutDevicesOrArguments) {
    swd_sensor_ctx r = rec(34);
    uint32_t v = 0;
    EXPECT_EQ(22, halvorn_hal_get_sensor_value(nullptr, SWD_CARD_TYPE_RP, &swd_cb, &v));
    EXPECT_EQ(22, halvorn_hal_get_sensor_value(&r, SWD_CARD_TYPE_RP, &swd_cb, nullptr));
    EXPECT_EQ(22, halvorn_hal_get_sensor_value(&r, 0, &swd_cb, &v));  // never a success without a value
    EXPECT_NE(std::string::npos, trace(swd_halvorn_vtrace_vdui).find("for wrong card type"));
    // Hides the objects from the lookup only; they stay owned by list_. Reads and margins then
    // both answer 1, the same status as for a model that has no object.
    swd_cb.devobj_list = nullptr;
    EXPECT_EQ(1, read(r, v));
    EXPECT_EQ(1, margin(r, 1, 1));
    swd_cb.devobj_list = list_;
}

// The name "CPU" sends the read to get_CPU_temp_val() instead of a driver object, and a failure
// there comes back unchanged, as -3 shows.
TEST_F(HalvornSensorTest, TheProcessorTemperatureTakesNeitherLockNorWait) {
    swd_sensor_ctx r = rec(34, 0, 0, 0, 1);
    snprintf(r.name, sizeof r.name, "CPU");
    cpu_temp = 57;
    uint32_t v = 0;
    EXPECT_EQ(0, read(r, v));
    EXPECT_EQ(57u, v);
    EXPECT_TRUE(fake::waits_ms().empty());
    EXPECT_EQ(0u, sdrv.read_calls);
    cpu_rc = -3;
    EXPECT_EQ(-3, read(r, v));
    // Any other sensor waits 2 ms under the lock.
    sdrv.reads[34] = {{0, 20}};
    // Only the name changes, and the same record now goes through the LM75 driver. The single 2 in
    // the list of waits also proves that the failed processor read before it did not wait.
    snprintf(r.name, sizeof r.name, "Inlet");
    EXPECT_EQ(0, read(r, v));
    EXPECT_EQ(std::vector<uint64_t>{2}, fake::waits_ms());
}

// Op 1 margins up with code pct - 1, op 2 margins down with code pct + 7, and op 3 is nominal with
// code 16. So 8 % up is 7 and 1 % down is 8, which leaves no gap between the ranges. Percentages
// outside 1 to 8 and other ops are refused with 22 before the driver is called.
TEST_F(HalvornSensorTest, MarginOperationCodes) {
    struct Case {
        int op, pct, rc;
        int code;  // -1: no driver call
    } cases[] = {
        {1, 1, 0, 0}, {1, 8, 0, 7}, {2, 1, 0, 8}, {2, 8, 0, 15}, {3, 0, 0, 16},
        {1, 9, 22, -1}, {2, 0, 22, -1}, {4, 1, 22, -1}, {0, 1, 22, -1},
    };
    for (const Case &k : cases) {
        sdrv.sets.clear();
        swd_sensor_ctx r = rec(110);
        EXPECT_EQ(k.rc, margin(r, k.op, k.pct)) << k.op << "/" << k.pct;
        if (k.code < 0) {
            EXPECT_TRUE(sdrv.sets.empty()) << k.op << "/" << k.pct;
        } else {
            ASSERT_EQ(1u, sdrv.sets.size());
            EXPECT_EQ(uint32_t(k.code), sdrv.sets[0].second);
        }
    }
    // Models without a margin operation, and models without an object: refused, nothing touched.
    sdrv.sets.clear();
    // Model 34 has an object but no margin operation, while 111 has no object; both are refused
    // with the same status 1.
    swd_sensor_ctx lm75 = rec(34), none = rec(111);
    EXPECT_EQ(1, margin(lm75, 1, 1));
    EXPECT_EQ(1, margin(none, 1, 1));
    EXPECT_TRUE(sdrv.sets.empty());
}

// Level 10 is nominal, up adds the percentage and down subtracts it, so 3 % down is level 7. The
// level indexes the table chosen by board, control register, address and channel, and the byte
// found there goes to the driver. In the "daxel" row, 5 % up is level 15, whose byte is 5. A
// percentage without a level is refused with 1, not moved to a neighbouring level.
TEST_F(HalvornSensorTest, Ds4424CodesComeFromTheBoardsLevelTables) {
    auto table = [](const char *name) { return halvorn::sensor::ds4424_table(name); };
    struct Case {
        const char *what;
        uint32_t board, ctrl, address, channel;
        int op, pct;
        const char *table;  // NULL: refused with 1
        int level;
    } cases[] = {
        {"down 3 %", 0x60020103, 0x100, 0x10, 0, 2, 3, "ds4424_OLD_lvl_to_vmarg_value", 7},
        {"nominal", 0x6002020d, 0, 0x10, 0, 3, 0, "ds4424_lvl_to_vmarg_vintrel_t_P1V8_10_0", 10},
        {"up 2 % has no level", 0x6002020d, 0, 0x10, 0, 1, 2, nullptr, 0},
        {"greyholm ch 2", 0x60020204, 0x228, 0x30, 2, 1, 1, "ds4424_lvl_to_vmarg_greyholm_P1V8_10_2", 11},
        {"greyholm ch 3", 0x60020204, 0x228, 0x30, 3, 2, 5, "ds4424_lvl_to_vmarg_greyholm_P1V25_10_3", 5},
        {"0x24c falls through", 0x60020204, 0x24c, 0x30, 2, 1, 3, "ds4424_lvl_to_vmarg_daxel_P0V9_30_2", 13},
        {"daxel", 0x60020100, 0, 0x10, 0, 1, 5, "ds4424_lvl_to_vmarg_daxel_P0V9_10_0", 15},
        {"mirrow other address", 0x60020206, 0, 0x30, 2, 1, 1, nullptr, 0},
        {"kesto other address", 0x60020201, 0, 0x10, 0, 1, 1, nullptr, 0},
        {"tovi falls through", 0x60020208, 0x228, 0x50, 0, 1, 1, "ds4424_lvl_to_vmarg_daxel_P1V8_50_0", 11},
        {"nobody's pair", 0x60020100, 0, 0x70, 3, 1, 1, nullptr, 0},
    };
    for (const Case &k : cases) {
        sdrv.sets.clear();
        swd_sensor_ctx r = rec(116, k.board, k.address, uint16_t(k.channel));
        r.ctrl_reg = k.ctrl;
        const int rc = margin(r, k.op, k.pct);
        if (!k.table) {
            EXPECT_EQ(1, rc) << k.what;
            EXPECT_TRUE(sdrv.sets.empty()) << k.what;
            continue;
        }
        // Has to be an ASSERT, because the table is dereferenced below.
        ASSERT_NE(nullptr, table(k.table)) << k.what;
        EXPECT_EQ(0, rc) << k.what;
        ASSERT_EQ(1u, sdrv.sets.size()) << k.what;
        // Both sides come from the same table, so this proves the choice of table and level but
        // not the bytes. TablesAreWellFormed pins the bytes of one table.
        EXPECT_EQ(uint32_t(table(k.table)->code[k.level]), sdrv.sets[0].second) << k.what;
    }
}

// Read back through the op codes, the expectations add the request to a base of +4 % on the raised
// rail and -5 % on the lowered one. Raised rail, 1 % up: 4 + 1 = 5 % up, code 4; 5 % down: 4 - 5 =
// 1 % down, code 8. Lowered rail, 5 % up: nominal, code 16. Requests of 3 % and more in the rail's
// own direction stop at codes 6 and 15.
TEST_F(HalvornSensorTest, RovRailsAreMarginedRelativeToTheirPendingMargin) {
    // Expected (op code) or refusal (negative: -result) for up/down 1..8 on a rail margined up
    // (rov_op 1) and down (rov_op 2).
    const int up_rail_up[8] = {4, -1, 6, 6, 6, 6, 6, 6}, up_rail_down[8] = {2, -3, 0, -3, 8, -3, -3, -3};
    const int dn_rail_up[8] = {11, -2, 9, -2, 16, -2, -2, -2}, dn_rail_down[8] = {13, -4, 15, 15, 15, 15, 15, 15};
    struct Way {
        uint32_t rov_op;
        int op;
        const int *expect;
    } ways[] = {{1, 1, up_rail_up}, {1, 2, up_rail_down}, {2, 1, dn_rail_up}, {2, 2, dn_rail_down}};
    for (const Way &w : ways)
        for (int pct = 1; pct <= 8; pct++) {
            sdrv.sets.clear();
            swd_sensor_ctx r = rec(114);
            r.rov_flag = r.rov_pending = 1;
            r.rov_op = w.rov_op;
            r.rov_pct = 3;
            const int want = w.expect[pct - 1];
            const int rc = margin(r, w.op, pct);
            // Each pairing of rail direction and request direction has its own refusal status, 1
            // to 4, so the status tells which one was refused.
            if (want < 0) {
                EXPECT_EQ(-want, rc) << w.rov_op << " " << w.op << " " << pct;
                EXPECT_TRUE(sdrv.sets.empty());
            } else {
                EXPECT_EQ(0, rc) << w.rov_op << " " << w.op << " " << pct;
                ASSERT_EQ(1u, sdrv.sets.size());
                EXPECT_EQ(uint32_t(want), sdrv.sets[0].second) << w.rov_op << " " << w.op << " " << pct;
            }
        }
    // Nominal takes the rail's own margin; a model that cannot carry one is refused with 3.
    swd_sensor_ctx r = rec(114);
    r.rov_flag = r.rov_pending = 1;
    r.rov_op = 2;
    r.rov_pct = 4;
    sdrv.sets.clear();
    EXPECT_EQ(0, margin(r, 3, 0));
    ASSERT_EQ(1u, sdrv.sets.size());
    // The rail's own margin is 4 % down, so nominal sends 4 + 7 = 11 rather than the plain nominal
    // code 16.
    EXPECT_EQ(11u, sdrv.sets[0].second);
    r.hw_model = 110;
    EXPECT_EQ(3, margin(r, 1, 1));
    // Without a pending margin the request goes through as it is.
    r.rov_pending = 0;
    sdrv.sets.clear();
    EXPECT_EQ(0, margin(r, 2, 5));
    // at() throws if no set was recorded, so the test fails there instead of reading past an empty
    // vector. The code is 5 + 7 = 12.
    EXPECT_EQ(12u, sdrv.sets.at(0).second);
}

TEST_F(HalvornSensorTest, CalloutsVmargConfigAndSupport) {
    const void *t = nullptr;
    halvorn_hal_get_common_callout_vft(&t);
    ASSERT_NE(nullptr, t);
    const auto *vft = static_cast<const dev_callout_vft_t *>(t);
    EXPECT_NE(nullptr, vft->read);
    EXPECT_NE(nullptr, vft->write);
    EXPECT_EQ(nullptr, vft->master_slave_read);
    EXPECT_STREQ("PMBIO Callout Function", vft->name);
    dev_bus_desc_t d{};
    snprintf(d.last_op, sizeof d.last_op, "read 0x8d at 0x48");
    char why[256] = "";
    // The first entry answers the read call-out and the second the write, so the order of the two
    // calls below matters.
    pmbio_results = {0, 16};
    EXPECT_EQ(0, vft->read(&d, why, sizeof why));
    EXPECT_EQ(16, vft->write(&d, why, sizeof why));
    EXPECT_NE(std::string::npos, trace(swd_halvorn_vtrace_vdui).find("Debug Msg = read 0x8d at 0x48"));
    EXPECT_EQ(1, halvorn_hal_sensor_supported("anything", 0));
    fake::reg(0x3c) = 0x5a;
    uint32_t cfg = 0;
    EXPECT_EQ(0, halvorn_hal_get_vmarg_config(&local_card_info, &cfg, why, sizeof why));
    EXPECT_EQ(0x5au, cfg);
    // The register read is made to fail with 5, yet the caller gets 22 and a message in the
    // buffer; the original status is not passed on.
    fake::regs.fail_read[{0, 0x3c}] = 5;
    EXPECT_EQ(22, halvorn_hal_get_vmarg_config(&local_card_info, &cfg, why, sizeof why));
    EXPECT_NE(nullptr, strstr(why, "Unable to read the Board Voltage Margining Configuration register"));
}

TEST(HalvornSensorData, TablesAreWellFormed) {
    using namespace halvorn::sensor;
    // Pairs of chip address and board already claimed by a table. A second claim would make the
    // choice of table depend on the order of the list. Zero entries in boards are unused places
    // and are skipped.
    std::set<std::pair<uint32_t, uint32_t>> seen;
    for (const AdcTable &t : ltc2497_tables()) {
        EXPECT_TRUE(t.address == 0x14 || t.address == 0x26);
        for (uint32_t b : t.boards) {
            if (b) {
                EXPECT_TRUE(seen.insert({t.address, b}).second) << std::hex << b << " twice at " << t.address;
            }
        }
    }
    EXPECT_EQ(17u, ltc2497_tables().size());
    EXPECT_FALSE(seen.count({0x26, 0x60020201}));
    // Indexed by channel. Entries 7 and 9 are the (100,100) and (464,174) dividers behind the
    // LTC2497 results 2050 and 1879 in the read test.
    const Divider first[16] = {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {100, 100},
                               {100, 100}, {464, 174}, {332, 1000}, {100, 100}, {374, 1000}, {100, 1020},
                               {113, 1020}, {499, 1000}};
    EXPECT_EQ(0, memcmp(first, ltc2497_tables()[0].ch, sizeof first));
    EXPECT_EQ(16u, max1161x_table(0x33).size());
    EXPECT_EQ(12u, max1161x_table(0x35).size());
    EXPECT_EQ(4640, max1161x_table(0x33)[1].upper);
    std::set<std::string> names;
    for (const LevelTable &t : ds4424_tables()) {
        // Tables are looked up by name, so a duplicate name would hide one of them.
        EXPECT_TRUE(names.insert(t.name).second) << t.name;
        EXPECT_EQ(0, t.code[10]) << t.name;
        for (uint8_t c : t.code) EXPECT_NE(255, c) << t.name;
    }
    for (const LevelRule &rule : ds4424_rules()) {
        // Rules refer to tables by string, so a misspelt name would compile and only fail at
        // lookup. A rule may also name no table.
        if (rule.table) {
            EXPECT_NE(nullptr, ds4424_table(rule.table)) << rule.table;
        }
    }
    // Levels 0 to 20 with nominal in the middle. The codes below nominal have bit 7 set, for
    // example 129 at level 9 against 1 at level 11.
    const uint8_t daxel[21] = {136, 135, 135, 134, 133, 132, 131, 130, 130, 129, 0, 1, 2, 3, 3, 5, 5, 5, 8, 8, 18};
    EXPECT_EQ(0, memcmp(daxel, ds4424_table("ds4424_lvl_to_vmarg_daxel_P0V9_10_0")->code, sizeof daxel));
}

} // namespace

extern "C" {
// C linkage lets the code under test link to this definition. As in a failed driver read, the
// output is left alone when the status is not zero.
int get_CPU_temp_val(uint32_t, int *temperature, uint32_t) {
    if (cpu_rc == 0) *temperature = cpu_temp;
    return cpu_rc;
}
static int next_pmbio() {
    if (pmbio_results.empty()) return 0;
    const int rc = pmbio_results.front();
    pmbio_results.pop_front();
    return rc;
}
// Writes the error text only on failure, so a successful call leaves the caller's buffer as it
// was.
int pmbio_read(pmbio_dev_t *, char *err, uint32_t len) {
    const int rc = next_pmbio();
    if (rc) snprintf(err, len, "nack");
    return rc;
}
int pmbio_write(pmbio_dev_t *, char *err, uint32_t len) {
    const int rc = next_pmbio();
    if (rc) snprintf(err, len, "nack");
    return rc;
}
}
