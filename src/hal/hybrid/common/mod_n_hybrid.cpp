// The hybrid builds' shared library: the route-processor, system-controller and line-card
// operations, with the shared library's variant where a build's copy differs.
#include "pqx7k_card_ops.h"

using pqx7k::ops::Variant;

extern "C" {

int pqx7k_hal_rp_send_post_code_to_fsm(swd_card_info_t *card, uint32_t code, char *errbuf, uint32_t size) {
    return pqx7k::ops::post_code_to_fsm(Variant::shared, card, code, errbuf, size);
}

const char *postcode_get_error_string(uint32_t code) { return pqx7k::ops::post_error_string(Variant::shared, code); }

} // extern "C"
