// The simulated card controller's sensor values: set by the scenario, changed while a card runs,
// a sub-selector's own value before the plain one, and nothing answered for an unscripted sensor.
#include <fcntl.h>
#include <sys/wait.h>

#include <regex>

#include "iofpga_fixture.h"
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
                                  "$1 sensor.23.0=0x1234 sensor.23.0.5=77");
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

} // namespace
