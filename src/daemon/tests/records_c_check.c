/* Compiles the shared headers as C: plug-ins and builds written in C include them. */
#include "swd_hal.h"
#include "swd_records.h"

size_t swd_records_c_check_size(void) { return sizeof(swd_card_info_t) + sizeof(swd_hal_vft_t); }
