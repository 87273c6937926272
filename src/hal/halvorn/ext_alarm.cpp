// External alarm-contact configuration: the pin table the 1RU base board's alarm interrupts read.
#include <mutex>

#include "halvorn_irq.h"

namespace halvorn::irq {
namespace {

std::mutex g_pins_mu;
AlarmPin g_pins[4];

} // namespace

AlarmPin alarm_pin(uint32_t pin) {
    std::lock_guard<std::mutex> g(g_pins_mu);
    return pin < 4 ? g_pins[pin] : AlarmPin{};
}

} // namespace halvorn::irq

extern "C" {
int swd_halvorn_ext_alm_mgmtdb_init(void) { return -1; }
int swd_halvorn_ext_alm_validate_init(void) { return -1; }
}
