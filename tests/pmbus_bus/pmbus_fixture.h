// A simulated modular card (slot 27) whose instance-0 register block carries bus masters, with
// the devices of kBuses on their buses.
#pragma once

#include <string>
#include <vector>

#include "iofpga_fixture.h"
#include "pmbus_bus.h"

// Controllers of the card: path 0 with a data register and a 19-register window, a second one for
// the threads, and a path-1 controller.
constexpr uint32_t kCtrl = 0x218, kData = 0x21C, kWin = 0x240, kCtrl2 = 0x230, kData2 = 0x234;
constexpr uint32_t kP1Ctrl = 0x2A0, kP1Cmd = 0x2A4, kP1Rd = 0x2A8;
extern const char kBuses[];

class Bus : public SimChassis {
protected:
    // Slot 27 of the modular chassis with the bus lines: the card view gets them from the scenario.
    std::string scenario_text() override;
    void SetUp() override;
    void TearDown() override;
    // A descriptor for the device at addr on controller ctrl, with its own mutex pair.
    pmbio_dev_t dev(uint32_t addr, uint32_t command, uint32_t dlen, uint32_t ctrl = kCtrl, uint32_t data = kData);
    int fault(int32_t addr, const char *f, uint32_t ctrl = kCtrl);
    std::vector<swd_sim_bus_xfer_t> xfers();
    void clear();
    // Register writes of the model log at one offset.
    std::vector<uint32_t> writes_to(uint32_t off);
    std::vector<uint8_t> mem(uint32_t addr, uint32_t off, size_t len, uint32_t ctrl = kCtrl);
    void put_mem(uint32_t addr, uint32_t off, const std::vector<uint8_t> &bytes, uint32_t ctrl = kCtrl);
    uint32_t violations(uint32_t ctrl = kCtrl);
    std::vector<uint32_t> window() const;

    pthread_mutex_t rd_ = PTHREAD_MUTEX_INITIALIZER, wr_ = PTHREAD_MUTEX_INITIALIZER;
    char err_[256] = "";
};
