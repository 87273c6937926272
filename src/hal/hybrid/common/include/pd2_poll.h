// Power domain 2 as the polling pass of line and fabric cards follows it: one implementation for
// both, the card kind as its option (threshold, events, health check, texts).
#pragma once

#include <stdint.h>

#include "iofpga_hal_vft.h"
#include "swd_records.h"
#include "vtrace.h"

namespace lcfc {

enum : int32_t { PD_DISABLED = 0, PD_ON = 1, PD_OFF = 2, PD_POWERING_DOWN = 3, PD_ERROR = 4 };
constexpr uint32_t kPd2 = 2;
constexpr uint32_t kStatusPd2Enabled = 0x80000;

// Events to the plug-ins.
enum : uint32_t {
    EV_PD2_UP = 0, EV_PD2_DOWN_DONE = 1, EV_PD2_POWER_ERROR = 2, EV_PD2_UNEXPECTED_DOWN = 3,
    EV_FABRIC_HEALTH = 4, EV_SLICE_HEALTH = 9,
};

struct Pd2Kind {
    bool fabric;          // fabric card: fabric events and devices
    uint32_t threshold;   // board-status error code at or above: a power error
    vtrace_hdl_t *isr;    // trace ring of the polling pass
};

struct Pd2Ctx {
    const Pd2Kind &kind;
    swd_card_info_t *card;
    swd_cb_t *cb;                 // health-monitor masks; NULL: no health checks
    iofpga_hal_vft_t *iofpga;     // device counts; NULL: no health checks
};

// One pass of the domain's state over the board status just read.
void pd2_pass(const Pd2Ctx &c, uint32_t status, bool threads_running);

// Event to the plug-ins: the zeroed record with the code, the instance and an optional text.
void notify(bool fabric, uint32_t event, uint32_t instance, const char *text);

// A POST code to the system controller through the card's write-once register reg: 0, or the
// write's code with the register named in errbuf.
int post_code_to_sc(uint32_t reg, uint32_t code, char *errbuf, uint32_t size);

} // namespace lcfc
