// Sensor reading: conversions through the card controller by model, the name road, the LTC2497
// stability loops and device objects.
#include <sys/stat.h>

#include <deque>
#include <fstream>

#include "fakes.h"
#include "pqx7k_sensor.h"
#include "swd_seams.h"

namespace {
// No fixture resets this count, so the 4 expected after the CPU loop holds only while no other
// test reads a sensor named CPU in the same process.
int cpu_temp_calls = 0;
uint32_t cpu_temp_card = 99;
std::deque<std::vector<uint8_t>> ltc_bytes; // CPU-I2C converter readings, in order
std::vector<uint32_t> ltc_cmds;
} // namespace

extern "C" int get_CPU_temp_val(uint32_t card_type, int *temperature, uint32_t) {
    cpu_temp_calls++;
    cpu_temp_card = card_type;
    *temperature = 47;
    return 0;
}

// The command is recorded before the queue is looked at, so a read that fails still shows up in
// ltc_cmds. An empty queue answers 6 with the text "no answer", which the board 27004 test later
// looks for in the trace.
extern "C" int arm_cpu_i2c_port_rd(uint32_t, uint32_t cmd, uint32_t, uint8_t *buf, uint32_t len, char *errbuf,
                                   uint32_t size) {
    ltc_cmds.push_back(cmd);
    if (ltc_bytes.empty()) {
        snprintf(errbuf, size, "no answer");
        return 6;
    }
    // The length comes from the caller and is not checked against the queued vector, so each
    // queued reading must hold at least that many bytes; the tests queue three.
    memcpy(buf, ltc_bytes.front().data(), len);
    ltc_bytes.pop_front();
    return 0;
}

namespace {

#if !defined(SWD_ARM) && defined(SWD_TARGET_SIM) // the card-controller roads, on the simulated device
// Script and log of the simulated controller. Answers are used up from the front, then raw_default
// is given without end. Assigning a fresh Klm{} clears the log too, which the tests use to count
// requests from zero.
struct Klm {
    std::deque<std::pair<int, uint32_t>> answers; // (result, raw); empty: (0, raw_default)
    uint32_t raw_default = 0;
    std::vector<std::vector<uint32_t>> cmds;
};
Klm klm;
// The request is four words, and the last one works both ways: it carries the channel in and the
// raw reading out. The words must therefore be logged before the answer is written, or cmds would
// show the reading in place of the channel.
int klm_handler(const char *, unsigned long, void *arg, void *) {
    auto *w = static_cast<uint32_t *>(static_cast<pqx7k_klm_req_t *>(arg)->cmd);
    klm.cmds.push_back({w[0], w[1], w[2], w[3]});
    std::pair<int, uint32_t> a{0, klm.raw_default};
    if (!klm.answers.empty()) {
        a = klm.answers.front();
        klm.answers.pop_front();
    }
    // A non-zero first member only marks a failure. Its value is not passed on: the caller sees -1
    // with errno EIO, and word 3 keeps the channel.
    if (a.first) {
        errno = EIO;
        return -1;
    }
    w[3] = a.second;
    return 0;
}

} // namespace

// The card-control device stays open for the process: every fixture uses this one root.
const std::string &klm_test_root() {
    struct KlmRoot {
    KlmRoot() {
        char tmpl[] = "/tmp/pqx7k_read.XXXXXX";
        if (!mkdtemp(tmpl)) abort();
        root = tmpl;
        std::ofstream(root + "/" SWD_SIM_ROOT_MARKER).put('\n');
        // The directory has to exist before the next line, because an ofstream does not create
        // missing directories and would fail without a sound.
        mkdir((root + "/dev").c_str(), 0755);
        std::ofstream(root + "/dev/klm_sse").put('\0');
    }
    ~KlmRoot() { (void)!system(("rm -rf '" + root + "'").c_str()); }
    std::string root;
    };
    // The function-local static makes the directory on the first call and removes it at process
    // exit, so a path taken from here stays valid across all fixtures.
    static KlmRoot r;
    return r.root;
}

namespace {

class SensorRead : public HalTest {
protected:
    // The environment and the empty script are in place before the handler is registered, so no
    // request can meet answers left by an earlier test. TearDown takes the handler away by
    // registering null.
    void SetUp() override {
        HalTest::SetUp();
        setenv(SWD_SIM_ROOT_ENV, klm_test_root().c_str(), 1);
        klm = Klm{};
        ASSERT_EQ(0, swd_ioctl_register(PQX7K_KLM_DEV, klm_handler, nullptr));
    }
    void TearDown() override { swd_ioctl_register(PQX7K_KLM_DEV, nullptr, nullptr); }
    int get(uint32_t card) { return pqx7k_hal_get_sensor_val(&s_, card, &swd_cb, &value_); }
    // Model 148 is set along with the name, so the tests that call this are answered by the
    // sensor's name and not by a model conversion. A name longer than the field is cut and still
    // terminated.
    void name(const char *n) { snprintf(s_.name, sizeof s_.name, "%s", n), s_.hw_model = 148; }
    swd_sensor_ctx s_{};
    // The odd start value shows whether a call wrote its result: a sensor name that matches
    // nothing must return 0 and leave 0xDEAD here.
    uint32_t value_ = 0xDEAD;
};

struct ConvCase {
    uint32_t model, type, direction, instance, raw;
    // 64 bits hold both the clamped 4294967295 and negative answers in one column. The comparison
    // casts to 32 bits, so -500 is expected as 4294966796.
    int64_t want; // as the signed or unsigned answer
    uint32_t cls, op;
};
class Conversions : public SensorRead, public ::testing::WithParamInterface<ConvCase> {};

TEST_P(Conversions, ByModel) {
    const ConvCase c = GetParam();
    s_.hw_model = c.model, s_.sensor_type = c.type, s_.direction = uint16_t(c.direction),
    s_.instance = uint16_t(c.instance), s_.channel = 1;
    klm.raw_default = c.raw;
    ASSERT_EQ(0, get(SWD_CARD_TYPE_LC));
    EXPECT_EQ(uint32_t(c.want), value_);
    ASSERT_EQ(1u, klm.cmds.size());
    EXPECT_EQ((std::vector<uint32_t>{c.cls, c.op, c.instance, 1}), klm.cmds[0]);
}

// Exponents are five-bit two's complement and results are in thousandths, except temperatures. For
// model 114, exponent 0x1F is -1 and mantissa 0x7FF is -1, giving -0.5 or -500. The clamped row is
// 2047 * 2^15 * 1000, about 6.7e10. IOUT11 rows use only the low 11 bits, as sixteenths: 0xF810
// leaves 16, which is 1000, and 0x2D8 is 45.5 degrees, cut to 45.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversions,
    ::testing::Values(
        // LINEAR11 (model 108, currents): negative and positive exponents, unsigned mantissa
        ConvCase{108, 3, 0, 0, (0x1Eu << 11) | 100, 25000, 26, 3},      // 100 * 2^-2 A
        ConvCase{108, 3, 1, 0, (0x02u << 11) | 3, 12000, 26, 1},        // 3 * 2^2 A
        ConvCase{108, 3, 1, 0, (0x0Fu << 11) | 2047, 4294967295, 26, 1}, // past 32 bits: clamped
        ConvCase{108, 1, 0, 0, (0x1Fu << 11) | 90, 45, 26, 1},          // temperature in degrees
        ConvCase{108, 2, 0, 0, 0x1234, 0x1234, 25, 3},                  // voltage: raw
        // signed LINEAR11 (114/115): signed mantissa
        ConvCase{114, 3, 0, 0, (0x1Fu << 11) | 0x7FF, -500, 55, 3},
        ConvCase{115, 1, 1, 0, (0x00u << 11) | 0x7E2, -30, 55, 1},      // -30 degrees
        ConvCase{114, 2, 1, 0, (0x1Du << 11) | 0x100, 32000, 54, 1},    // voltage with direction: LINEAR11
        // VOUT-mode form (voltage without direction), doubled for instances 8 and 17
        ConvCase{114, 2, 0, 0, (0x17u << 16) | 0x0300, 1500, 54, 3},    // 768 * 2^-9 V
        ConvCase{114, 2, 0, 8, (0x17u << 16) | 0x0300, 3000, 54, 3},
        ConvCase{115, 2, 0, 17, (0x17u << 16) | 0x0300, 3000, 54, 3},
        ConvCase{114, 2, 0, 0, (0x17u << 16) | 0xFE00, -1000, 54, 3},   // sign in bit 15
        // VOUT16, IOUT11, signed byte
        ConvCase{110, 2, 0, 0, 1024, 2000, 21, 3}, ConvCase{111, 3, 1, 0, 0xF810, 1000, 24, 1},
        // temperatures of the IOUT11 models in degrees: 0x2D0 sixteenths are 45 degrees
        ConvCase{110, 1, 0, 0, 0xF2D0, 45, 22, 1}, ConvCase{111, 1, 1, 0, 0x2D8, 45, 24, 1},
        ConvCase{144, 1, 0, 2, 0x2D0, 45, 58, 1}, ConvCase{144, 3, 0, 2, 0x2D0, 45000, 58, 3},
        ConvCase{83, 1, 0, 0, 0xF6, -10, 16, 1}));

TEST_F(SensorRead, CpuOnEveryCardTypeAndUnmatchedNames) {
    name("CPU");
    for (uint32_t card : {SWD_CARD_TYPE_LC, SWD_CARD_TYPE_RP, SWD_CARD_TYPE_FC, SWD_CARD_TYPE_SC}) {
        // Cleared on each round so that the 47 of the card type before cannot satisfy the check.
        value_ = 0;
        EXPECT_EQ(0, get(card));
        EXPECT_EQ(47u, value_);
        EXPECT_EQ(card, cpu_temp_card);
    }
    EXPECT_EQ(4, cpu_temp_calls);
    name("Nothing known");
    value_ = 0xDEAD;
    EXPECT_EQ(0, get(SWD_CARD_TYPE_RP));
    EXPECT_EQ(0xDEADu, value_) << "untouched";
    // The log has not been reset since SetUp, so this also proves that the four CPU reads sent
    // nothing to the controller.
    EXPECT_TRUE(klm.cmds.empty());
    EXPECT_EQ(22, get(7));
    EXPECT_EQ(22, pqx7k_hal_get_sensor_val(&s_, SWD_CARD_TYPE_RP, &swd_cb, nullptr));
}

TEST_F(SensorRead, NameRoadRequestsAndConversions) {
    // The digit in the name becomes the instance, OUT selects operation 3 and ANA selects channel
    // 1. Exponent 0x1E is -2, so raw 8 means 8 / 4 = 2 A, reported as 2000.
    name("JER3-IFMAC_IOUT_ANA");
    klm.raw_default = (0x1Eu << 11) | 8;
    EXPECT_EQ(0, get(SWD_CARD_TYPE_LC));
    EXPECT_EQ((std::vector<uint32_t>{26, 3, 3, 1}), klm.cmds.back());
    EXPECT_EQ(2000u, value_);
    name("QSFP_SPI_VOUT_ANA"); // that family has no ANA readings
    value_ = 1;
    EXPECT_EQ(0, get(SWD_CARD_TYPE_LC));
    // The count is still 1 from the read before: the unsupported name returns 0 without sending a
    // request.
    EXPECT_EQ(1u, klm.cmds.size());
    name("Slice 4 Die Temp");
    klm.raw_default = 0x37;
    EXPECT_EQ(0, get(SWD_CARD_TYPE_LC));
    EXPECT_EQ((std::vector<uint32_t>{16, 1, 11, 0}), klm.cmds.back());
    EXPECT_EQ(55u, value_);
    name("Hot_Swap_VIN"); // HS on a raw that passes 32 bits when multiplied
    // 100000 * 100000 is 1e10, beyond the 4294967295 that 32 bits hold, so the product has to be
    // formed in a wider type. The expected result is 453185.
    klm.raw_default = 100000;
    EXPECT_EQ(0, get(SWD_CARD_TYPE_RP));
    EXPECT_EQ(uint32_t((100000.0 * 100000 + 1800000) / 22070), value_);
}

// Point-of-load and QMAC names are found inside a longer sensor name, as the other groups are.
TEST_F(SensorRead, LineCardRailNamesMatchInsideTheSensorName) {
    struct Case {
        const char *name;
        std::vector<uint32_t> cmd;
    } cases[] = {
        {"Board JER0-IFMAC_VIN sensor", {25, 1, 0, 0}},     {"LC JER5-IFMAC_VOUT_ANA (mV)", {25, 3, 5, 1}},
        {"CPU-VCC_VNN_IOUT_DIG_0", {26, 3, 6, 0}},           {"x QSFP_SPI_IIN", {26, 1, 8, 0}},
        {"Board DM2-QMAC_IOUT_CH1 sensor", {24, 1, 3, 1}},  {"JER23-QMAC_VOUT_CH0 (mV)", {23, 1, 1, 0}},
    };
    for (const auto &c : cases) {
        klm = Klm{};
        name(c.name);
        EXPECT_EQ(0, get(SWD_CARD_TYPE_LC)) << c.name;
        ASSERT_EQ(1u, klm.cmds.size()) << c.name;
        EXPECT_EQ(c.cmd, klm.cmds[0]) << c.name;
    }
}

TEST_F(SensorRead, Dm2CurrentNeedsTheInputVoltage) {
    s_.board_type = 27012;
    name("Hot_Swap_IIN_DM2");
    klm.raw_default = 100;
    // The current is worked out by dividing by the last input voltage read, so a VIN read has to
    // come first; until then the call answers 22.
    EXPECT_EQ(22, get(SWD_CARD_TYPE_LC)) << "no voltage read yet: no division by zero";
    name("Hot_Swap_VIN_DM2");
    klm.raw_default = 2207; // 2207 * 100000 / 22070 + ... = 10000 mV
    ASSERT_EQ(0, get(SWD_CARD_TYPE_LC));
    EXPECT_EQ(18u, klm.cmds.back()[0]);
    const double v = value_ / 1000.0;
    name("Hot_Swap_IIN_DM2");
    // 0x10064 keeps 0x64 after masking, which is the 100 used in the formula below. Bit 16 would
    // otherwise make the raw value 65636.
    klm.raw_default = 0x10064; // only the low 16 bits count
    ASSERT_EQ(0, get(SWD_CARD_TYPE_LC));
    EXPECT_EQ(20u, klm.cmds.back()[0]);
    EXPECT_EQ(uint32_t((100.0 * 100000 + 3300000) / (736 * float(v) * 0.167)), value_);
}

// Card-controller LTC2497: bytes come back reversed; readings every 220 ms until two agree.
uint32_t rev(uint32_t reading) { return ((reading & 0xFF) << 16) | (reading & 0xFF00) | ((reading >> 16) & 0xFF); }

TEST_F(SensorRead, LtcThroughControllerStabilityAndValidity) {
    name("P3V3_DM1_VOUT_CH2");
    const uint32_t good = 0x800000 | (0x8000u << 6);
    // The first two readings are 400 apart and do not agree. The failed third request leaves the
    // last good reading standing, so the fourth is compared with +100 and agrees at a distance of
    // 10. Four waits of 220 ms make the 880 below.
    klm.answers = {{0, rev(good + 500)}, {0, rev(good + 100)}, {1, 0}, {0, rev(good + 90)}};
    const uint64_t t0 = swd_now_ms();
    ASSERT_EQ(0, get(SWD_CARD_TYPE_FC));
    EXPECT_EQ(4u, klm.cmds.size()) << "a failed request only used up an attempt";
    EXPECT_EQ(880u, swd_now_ms() - t0);
    EXPECT_EQ((std::vector<uint32_t>{44, 1, 2, 0}), klm.cmds[0]);
    const uint32_t v16 = ((good + 90) >> 6) & 0xFFFF;
    EXPECT_EQ(uint32_t((267.0 + 100) * (1025.0 * v16) / (65535.0 * 100)), value_);

    klm = Klm{};
    klm.raw_default = rev(good | 0x400000); // stable at once, but bit 22 set
    EXPECT_EQ(-1, get(SWD_CARD_TYPE_FC));
    EXPECT_EQ(2u, klm.cmds.size());
    klm = Klm{};
    klm.raw_default = rev(0x800000);
    // Neighbouring readings stay 100 apart, too far to count as equal. The loop gives up after
    // eleven requests and still returns 0 with the last reading, as its bit 22 is clear.
    for (uint32_t i = 0; i < 11; i++) klm.answers.push_back({0, rev(0x800000 + 100 * i)});
    EXPECT_EQ(0, get(SWD_CARD_TYPE_FC));
    EXPECT_EQ(11u, klm.cmds.size()) << "never stable: 1 + 10 requests";
}
#endif

class DevobjRead : public HalTest {
protected:
    void SetUp() override {
        HalTest::SetUp();
        ltc_bytes.clear();
        ltc_cmds.clear();
        local_card_info.flags = SWD_CARD_FLAG_DEVOBJ_SENSORS;
        obj_.ops = &ops_;
        // The list points into the fixture itself, so it is valid only while the test object
        // lives. The lookup goes by hw_model, which is why the tests set it on the object and the
        // sensor together.
        swd_cb.devobj_list = &obj_;
        s_.ctrl_reg = 0x100;
    }
    static int read_fn(swd_devobj_t *, uint32_t *v) {
        *v = next_value;
        return next_rc;
    }
    int get() { return pqx7k_hal_get_sensor_val(&s_, SWD_CARD_TYPE_FC, &swd_cb, &value_); }
    // Static because read_fn is a plain function pointer with no access to the fixture. Both
    // values survive from one test to the next, so a test that reads through the object must set
    // them first.
    static inline uint32_t next_value = 0;
    static inline int next_rc = 0;
    swd_devobj_ops_t ops_{read_fn, nullptr, nullptr};
    swd_devobj_t obj_{};
    swd_sensor_ctx s_{};
    uint32_t value_ = 0;
};

TEST_F(DevobjRead, ModelsAndErrors) {
    obj_.hw_model = s_.hw_model = 116;
    EXPECT_EQ(2, get());
    obj_.hw_model = s_.hw_model = 34;
    next_value = 0x1E2, next_rc = 0;
    EXPECT_EQ(0, get());
    EXPECT_EQ(uint32_t(-30), value_);
    obj_.hw_model = s_.hw_model = 100;
    next_rc = 5;
    EXPECT_EQ(5, get());
    EXPECT_NE(std::string::npos, ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_).find("Device(100) read failed"));
    next_rc = 0;
    s_.hw_model = 99; // no object of this model
    EXPECT_EQ(1, get());
    obj_.hw_model = s_.hw_model = 114;
    s_.board_type = 27023;
    // The high half is the multiplier and the low half the divisor, here 1000 * 3 / 2 = 1500.
    s_.data2_reg = (3u << 16) | 2;
    local_card_info.hw_change_bits[0] = 1;
    next_value = 1000;
    EXPECT_EQ(0, get());
    EXPECT_EQ(1500u, value_);
    s_.data2_reg = 3u << 16 | 0;
    EXPECT_EQ(0, get());
    EXPECT_EQ(0u, value_) << "a zero divisor gives 0, no division";
}

TEST_F(DevobjRead, LtcOverCpuI2cOnBoard27004) {
    obj_.hw_model = s_.hw_model = 35;
    s_.board_type = 27004;
    s_.address = 0x15;
    s_.channel = 14;
    const uint32_t good = 0x800000 | (0x4000u << 6);
    // Most significant byte first, the opposite of the order that rev produces for the card
    // controller.
    auto bytes = [](uint32_t r) { return std::vector<uint8_t>{uint8_t(r >> 16), uint8_t(r >> 8), uint8_t(r)}; };
    ltc_bytes = {bytes(good + 200), bytes(good + 100), bytes(good + 95)};
    EXPECT_EQ(0, get());
    // Channel 14 is even and belongs to input pair 7, so the single-ended command is 0xB0 | 7 =
    // 0xB7. It is sent again for each reading until two agree, here the second and third, 5 apart.
    EXPECT_EQ((std::vector<uint32_t>{0xB7, 0xB7, 0xB7}), ltc_cmds);
    EXPECT_EQ(uint32_t((332.0 + 100) * (1025.0 * 0x4001) / (65535.0 * 100)), value_);
    ltc_bytes = {bytes(good | 0x400000), bytes(good | 0x400000)};
    EXPECT_EQ(22, get()) << "bit 22 set: rejected though stable";
    // Only one reading is queued, so the second read fails with 6. That code reaches the trace,
    // while the caller gets 22.
    ltc_bytes = {bytes(good)};
    EXPECT_EQ(22, get());
    EXPECT_NE(std::string::npos, ring_since(pqx7k_hal_vtrace_sensor, sensor_mark_)
                                     .find("Read failed inside loop for port: 0xb7 dev_addr: 0x15 rc: 6 err(no answer)"));
    // Channels run from 0 to 15, so 16 is the first one refused.
    s_.channel = 16;
    EXPECT_EQ(4, get());
}

} // namespace
