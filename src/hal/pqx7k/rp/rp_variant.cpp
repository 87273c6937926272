// The modular RP build's variants of the route-processor operations.
#include "pqx7k_card_ops.h"

using pqx7k::ops::Variant;

extern "C" {

int pqx7k_hal_rp_send_post_code_to_fsm(swd_card_info_t *card, uint32_t code, char *errbuf, uint32_t size) {
    return pqx7k::ops::post_code_to_fsm(Variant::rp_build, card, code, errbuf, size);
}

const char *postcode_get_error_string(uint32_t code) { return pqx7k::ops::post_error_string(Variant::rp_build, code); }

uint32_t postcode_get_fault_tag(uint32_t code) { return pqx7k::ops::post_fault_tag(code); }

} // extern "C"
