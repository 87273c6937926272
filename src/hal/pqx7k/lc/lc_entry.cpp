// The LC build's copies of the line-card operations that differ from the shared library's.
#include "lcfc_ops.h"

extern "C" {

void pqx7k_hal_lc_interrupt_polling(swd_card_info_t *card) {
    pqx7k::lcops::interrupt_polling(pqx7k::lcops::Build::lc, card);
}

int pqx7k_hal_lc_get_card_db_idprom(char *errbuf, uint32_t size, swd_card_info_t *card, int32_t *security_type) {
    return pqx7k::lcops::get_card_db_idprom(pqx7k::lcops::Build::lc, errbuf, size, card, security_type);
}

} // extern "C"
