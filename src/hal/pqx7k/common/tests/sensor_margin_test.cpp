// Voltage margining: ROV translation, the card controller by model and by name, device objects.
#include <sys/stat.h>

#include <fstream>

#include "fakes.h"
#include "pqx7k_sensor.h"
#include "swd_seams.h"

namespace {

// One direct write as the bus fake saw it. The bytes are copied because the caller's buffer may be
// gone by the time a test looks.
struct I2cWrite {
    uint32_t bus, dev;
    std::vector<uint8_t> data;
};
std::vector<I2cWrite> i2c_writes;
int i2c_rc = 0;

} // namespace

extern "C" int arm_cpu_i2c_port_wr(uint32_t bus, uint32_t, uint32_t dev, uint8_t *data, uint32_t len, char *errbuf,
                                   uint32_t size) {
    // Recorded before the result is decided, so a failed write counts as well.
    i2c_writes.push_back({bus, dev, std::vector<uint8_t>(data, data + len)});
    if (i2c_rc) snprintf(errbuf, size, "bus busy");
    return i2c_rc;
}

namespace {

// The first pair is the margin asked for, the second the one the rail already has. In these tests
// operation 1 is up, 2 is down and 3 is back to nominal.
struct RovCase {
    int op, pct, rov_op, rov_pct;
    int want_op, want_pct; // 0: refused
};

class RovTranslation : public HalTest, public ::testing::WithParamInterface<RovCase> {};

TEST_P(RovTranslation, Matrix) {
    const RovCase c = GetParam();
    // Starting at -1, which is no valid result, lets the refused branch below prove that the
    // outputs were not written.
    int op = -1, pct = -1;
    const int ok = pqx7k_rov_translate("VDD_CORE", 114, c.op, c.pct, c.rov_op, c.rov_pct, &op, &pct);
    if (!c.want_op) {
        EXPECT_EQ(0, ok);
        EXPECT_EQ(-1, op) << "a refused request leaves the outputs alone";
        EXPECT_NE(std::string::npos, main_trace().find("Invalid Input: ROV sensor margin (VDD_CORE)"));
        return;
    }
    EXPECT_EQ(1, ok);
    EXPECT_EQ(c.want_op, op);
    EXPECT_EQ(c.want_pct, pct);
}

// The result is a table of allowed pairs, not plain addition: up 1 on a rail already up 5 stays at
// 5, while up 3 gives 7. Down 3 on down 5 gives 8, and asking down 8 stays there. Up 5 on down 5
// cancels out and becomes operation 3. A percentage without an entry, such as up 2 on up 5, is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, RovTranslation,
    ::testing::Values(
        RovCase{3, 7, 2, 5, 2, 5},                                              // back to the preset
        RovCase{1, 1, 1, 5, 1, 5}, RovCase{1, 3, 1, 5, 1, 7}, RovCase{1, 5, 1, 5, 1, 7}, // up on up, capped at 3
        RovCase{1, 2, 1, 5, 0, 0},
        RovCase{1, 1, 2, 5, 2, 4}, RovCase{1, 3, 2, 5, 2, 2}, RovCase{1, 5, 2, 5, 3, 5}, // up on down 5%
        RovCase{1, 1, 2, 3, 2, 2}, RovCase{1, 3, 2, 3, 3, 3}, RovCase{1, 5, 2, 3, 1, 2}, // up on down 3%
        RovCase{1, 1, 2, 4, 0, 0}, RovCase{1, 2, 2, 5, 0, 0},
        RovCase{2, 1, 1, 5, 1, 3}, RovCase{2, 3, 1, 5, 1, 1}, RovCase{2, 5, 1, 5, 2, 1}, // down on up
        RovCase{2, 4, 1, 5, 0, 0},
        RovCase{2, 1, 2, 5, 2, 6}, RovCase{2, 3, 2, 5, 2, 8}, RovCase{2, 8, 2, 5, 2, 8}, // down on down, capped
        RovCase{2, 1, 2, 3, 2, 4}, RovCase{2, 3, 2, 3, 2, 6}, RovCase{2, 2, 2, 3, 0, 0},
        RovCase{2, 1, 2, 4, 0, 0}));

TEST_F(HalTest, RovTranslationRefusesOtherModels) {
    int op = 0, pct = 0;
    EXPECT_EQ(0, pqx7k_rov_translate("X", 110, 3, 1, 1, 5, &op, &pct));
    EXPECT_NE(std::string::npos, main_trace().find("[PQX7K MAIN ERROR]: Invalid hw model 110.\n"));
}

// Device-object road: objects with a margin recorder.
struct Recorder {
    std::vector<uint32_t> margins, nominals;
    int rc = 0;
};
Recorder rec;
// The value is recorded even when the call is told to fail. The nominal call below always
// succeeds, so a failure seen by a test comes from the margin.
int rec_margin(swd_devobj_t *, uint32_t v) {
    rec.margins.push_back(v);
    return rec.rc;
}
int rec_nominal(swd_devobj_t *, uint32_t mv) {
    rec.nominals.push_back(mv);
    return 0;
}
const swd_devobj_ops_t rec_ops = {nullptr, rec_margin, rec_nominal};

class DevobjMargin : public HalTest {
protected:
    // The list starts with an object of model 110 that no test here asks for, so the library has
    // to search past the head to find obj_. Both objects share one recorder, which must therefore
    // be emptied before each test.
    void SetUp() override {
        HalTest::SetUp();
        rec = Recorder{};
        i2c_writes.clear();
        i2c_rc = 0;
        local_card_info.flags = SWD_CARD_FLAG_DEVOBJ_SENSORS;
        other_.hw_model = 110;
        other_.ops = &rec_ops;
        obj_.ops = &rec_ops;
        other_.next = &obj_;
        swd_cb.devobj_list = &other_;
        s_.ctrl_reg = 0x200;
        s_.sensor_type = 2;
        snprintf(s_.name, sizeof s_.name, "RAIL");
    }
    int set(int op, int pct) { return pqx7k_hal_set_sensor_val(&s_, SWD_CARD_TYPE_LC, op, &swd_cb, pct); }
    swd_devobj_t other_{}, obj_{};
    swd_sensor_ctx s_{};
};

// The board type picks the table of register values. Down 7 is present for board 27046 and gives
// 0xC6, but up 6 has no entry, so the call returns -1 and the device is not reached. A board in
// neither table fails the same way.
TEST_F(DevobjMargin, Ds4424TableBAndMissingValue) {
    obj_.hw_model = s_.hw_model = 116;
    s_.board_type = 27046;
    EXPECT_EQ(0, set(2, 7));
    EXPECT_EQ(std::vector<uint32_t>{0xC6}, rec.margins);
    EXPECT_EQ(-1, set(1, 6));
    EXPECT_NE(std::string::npos, main_trace().find("Failed to find op value for DS4424 sensor."));
    EXPECT_EQ(1u, rec.margins.size());
    s_.board_type = 27002; // table A
    EXPECT_EQ(0, set(3, 0));
    EXPECT_EQ(0x00u, rec.margins.back());
    s_.board_type = 27099; // neither table
    EXPECT_EQ(-1, set(1, 1));
}

// This board skips the object's margin call and writes two bytes to the bus itself, the first
// chosen by the channel. Instance 1 goes out on bus 0.
TEST_F(DevobjMargin, Ds4424DirectWriteByChannel) {
    obj_.hw_model = s_.hw_model = 116;
    s_.board_type = 27043;
    s_.dev_instance = 1;
    s_.address = 0x10;
    s_.channel = 2;
    EXPECT_EQ(0, set(1, 1));
    ASSERT_EQ(1u, i2c_writes.size());
    EXPECT_EQ(0u, i2c_writes[0].bus);
    EXPECT_EQ(0x10u, i2c_writes[0].dev);
    EXPECT_EQ((std::vector<uint8_t>{0xFA, 0x0C}), i2c_writes[0].data);
    EXPECT_TRUE(rec.margins.empty());
    i2c_rc = 5;
    // The bus's own code 5 is turned into 22; the original cause is found only in the sensor
    // trace.
    EXPECT_EQ(22, set(1, 1));
    EXPECT_NE(std::string::npos,
              ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_).find("[PQX7K SENSOR ERROR]: bus busy with addr: 0x10"));
    // A channel out of range gives 4 before the bus is used. The count of 2 is the earlier success
    // plus the failed write.
    s_.channel = 4;
    EXPECT_EQ(4, set(1, 1));
    EXPECT_EQ(2u, i2c_writes.size());
}

// The nominal voltage is set first, chosen by the scale word: 9 gives 3300. The margin follows,
// and its result is what the caller gets. Down 8 is sent as 15.
TEST_F(DevobjMargin, Ir35xxNominalByScaleWordAndItsBound) {
    obj_.hw_model = s_.hw_model = 115;
    s_.board_type = 27064;
    s_.scale_word = 9;
    rec.rc = 7;
    EXPECT_EQ(7, set(2, 8)) << "the device's result";
    EXPECT_EQ(std::vector<uint32_t>{3300}, rec.nominals);
    EXPECT_EQ(std::vector<uint32_t>{15}, rec.margins);
    EXPECT_EQ(0u, obj_.cfg.kind);
    EXPECT_EQ(0x200u, obj_.cfg.ctrl_reg);
    // Scale word 11 is past the end of the nominal table, so the call stops before either device
    // function is used.
    s_.scale_word = 11;
    EXPECT_EQ(22, set(1, 1));
    EXPECT_EQ(1u, rec.margins.size()) << "no margin past the nominal table";
    // The scale word is still 11, yet this board sets no nominal, so the bound does not apply and
    // the margin goes out.
    s_.board_type = 27043; // no nominal preset on this board
    EXPECT_EQ(7, set(1, 1));
    EXPECT_EQ(1u, rec.nominals.size());
}

// These models number the steps in one row: up 1 to 8 is 0 to 7 and down 1 to 8 is 8 to 15. So up
// 8 is sent as 7 and down 1 as 8, and up 9 has no code.
TEST_F(DevobjMargin, ModelsTypesAndRefusals) {
    obj_.hw_model = s_.hw_model = 100;
    rec.rc = 9;
    EXPECT_EQ(0, set(1, 8)) << "model 100 answers 0 whatever the device says";
    EXPECT_EQ(7u, rec.margins.back());
    EXPECT_EQ(22, set(1, 9));
    EXPECT_EQ(22, set(4, 1));
    obj_.hw_model = s_.hw_model = 124;
    EXPECT_EQ(9, set(2, 1));
    EXPECT_EQ(8u, rec.margins.back());
    // An object is found here but its model is not handled, which gives 1. Further down no object
    // matches at all, and that is traced but answered with 0.
    obj_.hw_model = s_.hw_model = 150;
    EXPECT_EQ(1, set(1, 1));
    EXPECT_NE(std::string::npos,
              ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_).find("Device(150) not supported, fix card xml file."));
    s_.hw_model = 112; // no object of this model in the list
    EXPECT_EQ(0, set(1, 1));
    EXPECT_NE(std::string::npos,
              ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_).find("No VMARG device object found!."));
}

// Up 5 on a rail already up 5 becomes up 7 and is sent as 6. Up 2 has no translation, so the call
// returns 1. Board 27046 sends the request as asked, up 5 as 4, but still marks the object as
// having an active ROV.
TEST_F(DevobjMargin, RovTranslatedExceptOnPresetBoards) {
    obj_.hw_model = s_.hw_model = 114;
    s_.rov_flag = s_.rov_pending = 1;
    s_.rov_op = 1;
    s_.rov_pct = 5;
    s_.board_type = 27043;
    EXPECT_EQ(0, set(1, 5));
    EXPECT_EQ(6u, rec.margins.back()) << "up 5% on a raised rail goes out as up 7%";
    EXPECT_EQ(1, set(1, 2)) << "refused translation";
    s_.board_type = 27046;
    EXPECT_EQ(0, set(1, 5));
    EXPECT_EQ(4u, rec.margins.back()) << "no translation on this board";
    EXPECT_EQ(1, obj_.cfg.rov_active);
}

#if !defined(SWD_ARM) && defined(SWD_TARGET_SIM) // the card controller is simulated; none on the system controller
} // namespace
// Needs external linkage, so the unnamed namespace is closed before it and opened again after.
// Both steps sit inside the same condition, which keeps the braces balanced when this part is left
// out.
const std::string &klm_test_root(); // one simulation root for the process's card-control device
namespace {

struct Klm {
    std::vector<std::vector<uint32_t>> cmds;
    int result = 0;
};
Klm klm;
// Keeps the first four words of each command. Only a result of -1 sets errno, as a real ioctl
// would.
int klm_handler(const char *, unsigned long request, void *arg, void *) {
    if (request != PQX7K_KLM_SENSOR_REQ) return -1;
    auto *req = static_cast<pqx7k_klm_req_t *>(arg);
    auto *w = static_cast<uint32_t *>(req->cmd);
    klm.cmds.push_back({w[0], w[1], w[2], w[3]});
    if (klm.result == -1) errno = EIO;
    return klm.result;
}

class CardControllerMargin : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        setenv(SWD_SIM_ROOT_ENV, klm_test_root().c_str(), 1);
        klm = Klm{};
        ASSERT_EQ(0, swd_ioctl_register(PQX7K_KLM_DEV, klm_handler, nullptr));
        snprintf(s_.name, sizeof s_.name, "RAIL");
    }
    // Removes the handler again, so later tests cannot reach this fixture's recorder through the
    // device.
    void TearDown() override { swd_ioctl_register(PQX7K_KLM_DEV, nullptr, nullptr); }
    int set(uint32_t card, int op, int pct) { return pqx7k_hal_set_sensor_val(&s_, card, op, &swd_cb, pct); }
    swd_sensor_ctx s_{};
};

// The four words are the sensor class, the operation code, the instance and the channel. The code
// joins direction and percentage: up 7 is 19, down 8 is 21 and nominal is 11. Percentage 0 or
// operation 0 is refused without a command, so the count stays at 3.
TEST_F(CardControllerMargin, ModelRoadCodesAndClass) {
    s_.hw_model = 110;
    s_.sensor_type = 2;
    s_.instance = 3;
    s_.channel = 1;
    EXPECT_EQ(0, set(SWD_CARD_TYPE_LC, 1, 7));
    EXPECT_EQ(0, set(SWD_CARD_TYPE_LC, 2, 8));
    EXPECT_EQ(0, set(SWD_CARD_TYPE_LC, 3, 0));
    ASSERT_EQ(3u, klm.cmds.size());
    EXPECT_EQ((std::vector<uint32_t>{21, 19, 3, 1}), klm.cmds[0]);
    EXPECT_EQ(21u, klm.cmds[1][1]);
    EXPECT_EQ(11u, klm.cmds[2][1]);
    EXPECT_NE(std::string::npos, main_trace().find("[PQX7K MAIN]: SFE, hw_model: 110 mentioned\n"));
    EXPECT_EQ(22, set(SWD_CARD_TYPE_LC, 1, 0));
    EXPECT_EQ(22, set(SWD_CARD_TYPE_LC, 0, 1));
    EXPECT_EQ(3u, klm.cmds.size());
    klm.result = -1;
    EXPECT_EQ(-1, set(SWD_CARD_TYPE_LC, 1, 1));
    EXPECT_NE(std::string::npos, main_trace().find("Margin SSE call failed sensor type 21, sensor inst 3, sensor op 5 "
                                                   "sensor temp 1. rc=-1. RAIL\n"));
}

// Up 5 on a rail down 5 translates to operation 3, hence code 11. A refused translation returns 1
// and sends nothing. Model 108 uses class 25 where model 110 uses 21.
TEST_F(CardControllerMargin, ModelRoadRovAtDownAskedUp) {
    s_.hw_model = 108;
    s_.sensor_type = 2;
    s_.rov_flag = s_.rov_pending = 1;
    s_.rov_op = 2;
    s_.rov_pct = 5;
    EXPECT_EQ(0, set(SWD_CARD_TYPE_LC, 1, 5));
    ASSERT_EQ(1u, klm.cmds.size());
    EXPECT_EQ(25u, klm.cmds[0][0]);
    EXPECT_EQ(11u, klm.cmds[0][1]) << "sent as back to nominal";
    EXPECT_EQ(1, set(SWD_CARD_TYPE_LC, 1, 2));
    EXPECT_EQ(1u, klm.cmds.size());
}

// For this model the rail's name, not its sensor type, decides class, instance and channel, and
// each card type has its own names.
TEST_F(CardControllerMargin, NameRoadRailsPerCardType) {
    s_.hw_model = 148;
    snprintf(s_.name, sizeof s_.name, "JER2-1V-AVDD_VOUT");
    EXPECT_EQ(22, set(SWD_CARD_TYPE_LC, 1, 2)) << "refused before the name is looked at";
    EXPECT_TRUE(klm.cmds.empty());
    EXPECT_EQ(0, set(SWD_CARD_TYPE_LC, 1, 5));
    ASSERT_EQ(1u, klm.cmds.size());
    EXPECT_EQ((std::vector<uint32_t>{21, 7, 2, 0}), klm.cmds[0]);

    snprintf(s_.name, sizeof s_.name, "FE32-1V0_1_VOUT_ANA");
    EXPECT_EQ(0, set(SWD_CARD_TYPE_FC, 2, 3));
    EXPECT_EQ((std::vector<uint32_t>{42, 9, 0, 1}), klm.cmds.back());
    snprintf(s_.name, sizeof s_.name, "P1V8 rail");
    EXPECT_EQ(0, set(SWD_CARD_TYPE_RP, 3, 0));
    EXPECT_EQ((std::vector<uint32_t>{46, 11, 1, 0}), klm.cmds.back());

    // An unknown name is only traced: the call still returns 0, so the unchanged command count is
    // the proof that nothing was sent. An empty name is refused with 22.
    snprintf(s_.name, sizeof s_.name, "NOTHING");
    EXPECT_EQ(0, set(SWD_CARD_TYPE_RP, 1, 1));
    EXPECT_EQ(0, set(SWD_CARD_TYPE_FC, 1, 1));
    EXPECT_EQ(0, set(SWD_CARD_TYPE_SC, 1, 1));
    EXPECT_EQ(3u, klm.cmds.size());
    const std::string t = main_trace();
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN ERROR]: Invalid FC sensor name:NOTHING.\n"));
    EXPECT_NE(std::string::npos, t.find("[PQX7K MAIN ERROR]: Invalid card type:14.\n"));
    s_.name[0] = '\0';
    EXPECT_EQ(22, set(SWD_CARD_TYPE_LC, 1, 1));
}

// The object matches the sensor's model, so only the card flag and the control register, both zero
// here, keep it from being used. The command arriving at the controller shows which road was
// taken.
TEST_F(CardControllerMargin, DeviceObjectsNeedFlagAndControlRegister) {
    swd_devobj_t o{};
    o.hw_model = 110;
    swd_cb.devobj_list = &o;
    s_.hw_model = 110;
    s_.sensor_type = 2;
    EXPECT_EQ(0, set(SWD_CARD_TYPE_LC, 1, 1)) << "no flag: card controller";
    EXPECT_EQ(1u, klm.cmds.size());
    EXPECT_EQ(22, pqx7k_hal_set_sensor_val(nullptr, SWD_CARD_TYPE_LC, 1, &swd_cb, 1));
}
#endif

} // namespace
