// The simulated card controller's sensor values: set by the scenario, changed while a card runs,
// a sub-selector's own value before the plain one, and nothing answered for an unscripted sensor.
#include <fcntl.h>
#include <sys/wait.h>

#include <regex>

#include "iofpga_fixture.h"
#include "cpu_i2c.h"
#include "swd_sim_model.h"
#include "swd_sim_sensor.h"

namespace {

struct KlmReq {
    uint32_t status, pad;
    void *cmd;
};

class SensorDev : public SimChassis {
protected:
    std::string scenario_text() override {
        return std::regex_replace(SimChassis::scenario_text(), std::regex("(card 1 LC[^\n]*)"),
                                  "$1 sensor.23.0=0x1234 sensor.23.0.5=77 cpui2c.0x14.0xb0=c01234 cpui2c.0x60=on");
    }
    // One sensor read as the card's software makes it; the value, or ~0 when the request failed.
    uint32_t read(uint32_t cls, uint32_t index, uint32_t sub) {
        int fd = swd_open("/dev/klm_sse", O_RDWR | O_CLOEXEC, 0);
        EXPECT_GE(fd, 0);
        if (fd < 0) return ~0u;
        uint32_t cmd[4] = {cls, 1, index, sub};
        KlmReq req{99, 0, cmd};
        const int rc = swd_ioctl(fd, 1341, &req);
        ::close(fd);
        return rc == 0 && req.status == 0 ? cmd[3] : ~0u;
    }
};

TEST_F(SensorDev, ScenarioValuesAndChangesWhileRunning) {
    ASSERT_EQ(init(1), 0); // mapping the card makes its card-control device
    EXPECT_EQ(read(23, 0, 0), 0x1234u);
    EXPECT_EQ(read(23, 0, 5), 77u);
    EXPECT_EQ(read(24, 0, 3), 3u) << "nothing scripted: the request comes back as it went";
    char why[128] = "";
    ASSERT_EQ(swd_sim_sensor_set(view(1).c_str(), "23.0", "4000", why, sizeof why), 0) << why;
    EXPECT_EQ(read(23, 0, 0), 4000u);
    EXPECT_EQ(swd_sim_sensor_set(view(1).c_str(), "23", "1", why, sizeof why), EINVAL);
    EXPECT_EQ(swd_sim_sensor_set(view(1).c_str(), "23.0", "-1", why, sizeof why), EINVAL);
    EXPECT_STREQ(why, "sensor.23.0: the value is a 32-bit number");
    EXPECT_EQ(read(23, 0, 0), 4000u);
    // The same from the tool, as an operator changes a running card's sensor.
    const std::string tool = std::string(SWD_SIM_TOOL) + " fault " + dir_ + "/c 1 sensor ";
    ASSERT_EQ(system((tool + "23.0 555 >/dev/null").c_str()), 0);
    EXPECT_EQ(read(23, 0, 0), 555u);
    EXPECT_EQ(WEXITSTATUS(system((tool + "23.x 1 2>/dev/null").c_str())), 2);
    EXPECT_EQ(read(23, 0, 0), 555u);
}

TEST_F(SensorDev, CpuI2cDevicesAnswerAndTakeWrites) {
    ASSERT_EQ(init(1), 0);
    uint8_t b[3] = {};
    char why[256] = "";
    ASSERT_EQ(arm_cpu_i2c_port_rd(0, 0xB0, 0x14, b, 3, why, sizeof why), 0) << why;
    EXPECT_EQ(b[0], 0xC0);
    EXPECT_EQ(b[2], 0x34);
    EXPECT_EQ(arm_cpu_i2c_port_rd(0, 0xB0, 0x15, b, 3, why, sizeof why), ENXIO);
    EXPECT_STREQ(why, "I2C transfer to 0x15 on bus 0 failed: No such device or address");
    EXPECT_EQ(arm_cpu_i2c_port_rd(0, 0xB1, 0x14, b, 3, why, sizeof why), EIO); // no such channel scripted
    uint8_t w[2] = {0xF9, 0x85};
    ASSERT_EQ(arm_cpu_i2c_port_wr(0, 0, 0x60, w, 2, why, sizeof why), 0) << why;
    uint8_t seen[8] = {};
    size_t n = 0, i = 0;
    for (size_t k; (k = swd_sim_cpu_i2c_writes(seen, sizeof seen, i)) != 0; i++) n = k;
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(seen[0], 0x60);
    EXPECT_EQ(seen[1], 0xF9);
    EXPECT_EQ(seen[2], 0x85);
    EXPECT_EQ(arm_cpu_i2c_port_wr(0, 0, 0x61, w, 2, why, sizeof why), ENXIO);
    EXPECT_EQ(arm_cpu_i2c_port_rd(0, 0xB0, 0x80, b, 3, why, sizeof why), EINVAL);
    EXPECT_EQ(arm_cpu_i2c_port_rd(1, 0xB0, 0x14, b, 3, why, sizeof why), ENOENT) << "no bus 1 on this card";
}

// A sensor chip on a bus master: its channel words from the scenario, changed while the card runs
// (the tool's "i2c" fault), bad settings refused with their reason and nothing changed.
class SensorChipDev : public SimChassis {
protected:
    std::string scenario_text() override {
        return SimChassis::scenario_text() + "pmbus 1 1 0x238 data=0x268 busy_reads=0\n"
                                              "i2c 1 1 0x238 sensor 0x48 ch0.t=-5 ch2.v=1800\n";
    }
    // Word w (0 voltage, 1 current, 2 temperature) of channel ch as the chip holds it.
    int word(uint32_t ch, uint32_t w) {
        uint8_t b[2] = {};
        EXPECT_EQ(0, swd_sim_bus_mem(view(1).c_str(), 1, 0x238, 0x48, 4 + (ch * 5 + w) * 2, b, 2, 0));
        return int16_t(b[0] | b[1] << 8);
    }
};

TEST_F(SensorChipDev, ChannelWordsFromTheScenarioAndAtRunTime) {
    ASSERT_EQ(init(1), 0);
    EXPECT_EQ(-5, word(0, 2));
    EXPECT_EQ(1800, word(2, 0));
    char why[128] = "";
    ASSERT_EQ(0, swd_sim_bus_set(view(1).c_str(), 1, 0x238, 0x48, "ch0.t", "41", why, sizeof why)) << why;
    EXPECT_EQ(41, word(0, 2));
    const std::string tool = std::string(SWD_SIM_TOOL) + " fault " + dir_ + "/c 1 i2c 1 0x238 0x48 ";
    ASSERT_EQ(system((tool + "ch2.v=1750 >/dev/null").c_str()), 0);
    EXPECT_EQ(1750, word(2, 0));
    struct Bad {
        const char *key, *value;
    } bad[] = {{"ch16.t", "1"}, {"ch0.x", "1"}, {"ch0.v", "-1"}, {"ch0.t", "40000"}, {"page", "1"}};
    for (const Bad &b : bad) EXPECT_EQ(EINVAL, swd_sim_bus_set(view(1).c_str(), 1, 0x238, 0x48, b.key, b.value, why, sizeof why)) << b.key;
    EXPECT_EQ(ENOENT, swd_sim_bus_set(view(1).c_str(), 1, 0x238, 0x49, "ch0.t", "1", why, sizeof why));
    EXPECT_EQ(WEXITSTATUS(system((tool + "ch0.t=x 2>/dev/null").c_str())), 2);
    EXPECT_EQ(41, word(0, 2));
    EXPECT_EQ(1750, word(2, 0));
}

} // namespace
