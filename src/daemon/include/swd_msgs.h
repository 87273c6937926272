/*
 * The daemon's syslog message records (facility "SLOTWARDEN", category "DRIVER"), exported so
 * that the hardware-abstraction builds and libraries in the daemon's process emit them too:
 *   ysm_errmsg(ysm_msg_rec_slotwarden_init_failure_getfn(), 3, text);
 */
#ifndef SWD_MSGS_H
#define SWD_MSGS_H

#include "ysm.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SWD_MSG_ID_BASE 0x19200000u
#define SWD_MSG_COUNT 47u

#define SWD_MSG(no, MNEMONIC, lower, sev, fmt)                                 \
    extern const ysm_msg_rec_t ysm_msg_rec_slotwarden_##lower;                \
    const ysm_msg_rec_t *ysm_msg_rec_slotwarden_##lower##_getfn(void);
#include "swd_msg_table.def"
#undef SWD_MSG

/* Start-up and IDPROM wrappers; each emits its record at the record's own severity. */
void swd_syslog_init_failure(const char *text);
void swd_syslog_idprom_init_failure(const char *text);
void swd_syslog_db_idprom_read_fail(const char *location);
void swd_syslog_extract_idprom_info(const char *what, const char *reason);
void swd_syslog_intr_init_failure(const char *text);

/* Every record, in table order (SWD_MSG_COUNT entries), for tools and tests. */
extern const ysm_msg_rec_t *const swd_msg_catalog[];

#ifdef __cplusplus
}
#endif
#endif
