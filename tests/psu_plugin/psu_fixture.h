// A fixed chassis with power supplies on its bus masters, the plug-in's state set up on it as its
// thread would (the context, the FPGA version, the chassis-level inventory), syslog captured.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "iofpga_fixture.h"
#include "psu_internal.h"
#include "swd_sim_psu.h"

// The fixed card's scenario lines (its I/O FPGA id), and a two-slot chassis's supply on 0x230 at a
// PMBus address with its 8-bit IDPROM at 0x50 (slot 1, on 0x234, empty).
std::string psu_card_lines(const char *fpga_id);
std::string psu_two_slot_lines(uint32_t addr = 0x58, const char *pid = "PWR-1200W-AC-HVN", const char *serial = "LIT0000SIM5",
                               uint32_t board = 0xab010104);

class PsuChassis : public SimChassis {
protected:
    // The card's scenario: fixed.scn unless a test fixture gives its own.
    std::string scenario_text() override;
    void SetUp() override;
    void TearDown() override;
    // Chassis type of the plug-in's context, and its role.
    virtual uint32_t chassis_type() const { return 0x60010100; }
    int32_t role_ = 1;

    // The plug-in's state as its thread leaves it before the timers: context, rings, FPGA
    // version, chassis-level inventory. arm() then runs the master work.
    void start_plugin();
    void arm();
    std::string ring(vtrace_hdl_t h);
    std::vector<std::string> syslog();
    std::vector<swd_sim_bus_xfer_t> xfers();
    int psu_set(uint32_t psu, const char *what);
    // The real entry on a scaled clock, until its thread is ready; and the thread's end.
    void start_thread(uint32_t role);
    void stop_thread();
    static bool wait_for(const std::function<bool()> &f);
    psu_pem_info_t &pem(uint32_t p) { return psu_cb.pem[p]; }

    swd_plugin_ctx_t ctx_{};
    static std::mutex log_mu_;
    static std::vector<std::string> log_;
};
