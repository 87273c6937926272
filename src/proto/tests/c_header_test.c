/* Built as C: the record header must serve C callers as well. */
#include "vidl_records.h"

uint64_t proto_c_caller_encode_ack(uint8_t *buf, uint64_t len);

uint64_t proto_c_caller_encode_ack(uint8_t *buf, uint64_t len)
{
    vidl_swd_req_ack ack = {0};
    ack.status = 2;
    ack.error_text = "no";
    vidl_bit_set(ack.present, VIDL_SWD_REQ_ACK_STATUS_BIT);
    vidl_bit_set(ack.present, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT);
    return vidl_swd_req_ack_encode_ext(&ack, buf, len, NULL, NULL, 0);
}
