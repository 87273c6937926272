// Interrupt handling of the fixed build is not here yet: enabling answers 0, a loop ends at once
// and a polling round does nothing, each traced once, so that the daemon's interrupt threads run
// with this build as with any other. The interrupt sources replace this file.
#include <atomic>

#include "halvorn_internal.h"
#include "halvorn_irq.h"

namespace halvorn::irq {
namespace {

std::atomic<bool> g_told{false};
void tell() {
    if (!g_told.exchange(true)) trace_isr("[HALVORN ISR]: board interrupt handling not built yet\n");
}
int enable(swd_card_info_t *, uint32_t, char *, uint32_t) {
    tell();
    return 0;
}
int loop(swd_card_info_t *, uint32_t, char *, uint32_t) {
    tell();
    return 0;
}
int poll(swd_card_info_t *) { return 0; }

const Ops kPending{enable, loop, poll};

} // namespace

const Ops &ops_2ru() { return kPending; }
const Ops &ops_1ru() { return kPending; }

} // namespace halvorn::irq
