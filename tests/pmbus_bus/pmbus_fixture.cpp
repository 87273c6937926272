/*
 * Builds a simulated card in slot 27 and gives the tests one way to drive its buses and look at
 * the result. SetUp runs the base set-up, initialises the slot and then empties the logs, so
 * counts in a test start with its own traffic. Descriptors from dev() share the fixture's two
 * mutexes, while faults, device memory and violation counts are reached through the card view,
 * instance 0 and a controller's control register.
 */
#include "pmbus_fixture.h"

#include <sstream>

// The on= entries gate a device: 0x5A answers only while 0x40 has channel 1 on, and 0x40 itself
// sits behind the arbiter at 0x71.
const char kBuses[] = R"(# the card's bus masters
pmbus 27 0 0x218 data=0x21C window=0x240 window_regs=19
i2c 27 0 0x218 pmbus 0x58 0x8B=0x1234 0x99=s:ACME 0x20=0x17
i2c 27 0 0x218 eeprom16 0x50 size=1024
i2c 27 0 0x218 eeprom8 0x54 size=512
i2c 27 0 0x218 pca9541 0x71
i2c 27 0 0x218 ltc4306 0x40 on=0x71
i2c 27 0 0x218 pmbus 0x5A on=0x40:1 0x8B=0x5A5A
i2c 27 0 0x218 pmbus 0x5B on=0x40:2 0x8B=0x5B5B
i2c 27 0 0x218 sel148 0x20
i2c 27 0 0x218 pmbus 0x30 on=0x20:2 0x8B=0x3030
i2c 27 0 0x218 ds2482_800 0x18
i2c 27 0 0x218 pmbus 0x19 0xC3=0x42
pmbus 27 0 0x230 data=0x234 busy_reads=3
i2c 27 0 0x230 pmbus 0x58 0x8B=0x1111
pmbus 27 0 0x2A0 ctrl2=0x2A4 rd_data=0x2A8
i2c 27 0 0x2A0 pmbus 0x58 bus=3 0x8B=0xBEEF
)";

std::string Bus::scenario_text() { return one_card(SimChassis::scenario_text(), 27) + kBuses; }

// A fatal assertion in the base SetUp returns only from that function, so it is checked here
// before init uses the card.
void Bus::SetUp() {
    SimChassis::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(init(27), 0) << trace();
    clear();
}

void Bus::TearDown() { SimChassis::TearDown(); }

pmbio_dev_t Bus::dev(uint32_t addr, uint32_t command, uint32_t dlen, uint32_t ctrl, uint32_t data) {
    pmbio_dev_t d{};
    d.iofpga_inst = 0;
    d.dev_ctrl_reg = ctrl;
    d.dev_data_reg = data;
    d.dev_add = addr;
    d.command = command;
    d.dlen = dlen;
    d.dev_id = addr;
    d.rd_mutex = &rd_;
    d.wr_mutex = &wr_;
    return d;
}

int Bus::fault(int32_t addr, const char *f, uint32_t ctrl) { return swd_sim_bus_fault(view(27).c_str(), 0, ctrl, addr, f); }

// The first call only asks for the entry count; the second fills the vector, which is then cut to
// the count returned.
std::vector<swd_sim_bus_xfer_t> Bus::xfers() {
    std::vector<swd_sim_bus_xfer_t> x(swd_sim_bus_log(nullptr, 0));
    x.resize(swd_sim_bus_log(x.data(), x.size()));
    return x;
}

void Bus::clear() {
    clear_observations();
    swd_sim_bus_clear_log();
    err_[0] = '\0';
}

std::vector<uint32_t> Bus::writes_to(uint32_t off) {
    std::vector<uint32_t> v;
    for (const auto &w : writes())
        if (w.off == off && w.inst == 0) v.push_back(w.value);
    return v;
}

std::vector<uint8_t> Bus::mem(uint32_t addr, uint32_t off, size_t len, uint32_t ctrl) {
    std::vector<uint8_t> b(len);
    EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), 0, ctrl, addr, off, b.data(), len, 0), 0);
    return b;
}

void Bus::put_mem(uint32_t addr, uint32_t off, const std::vector<uint8_t> &bytes, uint32_t ctrl) {
    ASSERT_EQ(swd_sim_bus_mem(view(27).c_str(), 0, ctrl, addr, off, const_cast<uint8_t *>(bytes.data()), bytes.size(), 1), 0);
}

uint32_t Bus::violations(uint32_t ctrl) {
    uint32_t v = 0, t = 0;
    EXPECT_EQ(swd_sim_bus_violations(view(27).c_str(), 0, ctrl, &v, &t), 0);
    return v;
}

std::vector<uint32_t> Bus::window() const {
    std::vector<uint32_t> w;
    for (uint32_t i = 0; i < 19; ++i) w.push_back(kWin + 4 * i);
    return w;
}
