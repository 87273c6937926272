// Trust-anchor transport of route processors: I2C on the modular build, mailbox on the hybrid one.
#include "trz_transport.h"

using namespace pqx7k::trz;

extern "C" {

int pqx7k_hal_rp_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *) {
    return i2c_reset(kRpI2c, errbuf, size);
}
int pqx7k_hal_rp_trz_platform_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                                   uint16_t *got) {
    return i2c_read(kRpI2c, a, b, card, buf, len, got);
}
int pqx7k_hal_rp_trz_platform_write(char *, uint32_t, swd_card_info_t *card, const uint8_t *data, uint16_t len) {
    return i2c_write(kRpI2c, card, data, len);
}
int hybrid_vorra_hal_rp_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card) {
    return mbx_reset(kRpMailbox, errbuf, size, card);
}
int hybrid_vorra_hal_rp_trz_platform_write(char *, uint32_t, swd_card_info_t *, const uint8_t *data, uint16_t len) {
    return mbx_write(kRpMailbox, data, len);
}
int hybrid_vorra_hal_rp_trz_mailbox_read(char *, uint32_t, uint16_t wlen, const uint8_t *wdata, uint16_t rlen,
                                         uint8_t *rbuf, uint16_t *got) {
    return mbx_read(kRpMailbox, wlen, wdata, rlen, rbuf, got);
}

} // extern "C"
