// Message records. The record is nine 64-bit words read by the emitter; texts are stored as
// (uintptr_t) values so that the layout is the same on 32-bit ARM.
#include "swd_msgs.h"

#include <cstdint>

namespace {
constexpr char kFacility[] = "SLOTWARDEN";
constexpr char kCategory[] = "DRIVER";
// Going through uintptr_t makes a 32-bit pointer widen to 64 bits with a zero upper half, so each
// text fills one whole word on either platform.
inline uint64_t text(const char *s) { return uint64_t(reinterpret_cast<uintptr_t>(s)); }
} // namespace

extern "C" {

// Expanded once per row of the table, giving each message its record and a getter that returns the
// record's address. The initialisers are positional, so their order is the record layout. The
// severity sits above the low 16 bits of its word: a sev of 3 is stored as 0x30000. The ID is the
// base plus the row's number, so two rows with the same number would share an ID.
#define SWD_MSG(no, MNEMONIC, lower, sev, fmt)                                                              \
    const ysm_msg_rec_t ysm_msg_rec_slotwarden_##lower = {0, text(fmt), 0, text(kFacility), text(kCategory),  \
                                                          text(#MNEMONIC), uint64_t(sev) << 16, 0,           \
                                                          SWD_MSG_ID_BASE + (no)};                           \
    const ysm_msg_rec_t *ysm_msg_rec_slotwarden_##lower##_getfn(void) { return &ysm_msg_rec_slotwarden_##lower; }
#include "swd_msg_table.def"
#undef SWD_MSG

// The same table is expanded a second time, to addresses only, so the catalog follows row order
// and a new row appears here without an edit.
const ysm_msg_rec_t *const swd_msg_catalog[] = {
#define SWD_MSG(no, MNEMONIC, lower, sev, fmt) &ysm_msg_rec_slotwarden_##lower,
#include "swd_msg_table.def"
#undef SWD_MSG
};
// Adding or removing a row without changing SWD_MSG_COUNT stops the build here.
static_assert(sizeof(swd_msg_catalog) / sizeof(swd_msg_catalog[0]) == SWD_MSG_COUNT, "47 message records");

// The severity is read back from the record, so the table stays the one place that sets it.
void swd_syslog_init_failure(const char *text) {
    ysm_errmsg(&ysm_msg_rec_slotwarden_init_failure, YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_init_failure), text);
}
void swd_syslog_idprom_init_failure(const char *text) {
    ysm_errmsg(&ysm_msg_rec_slotwarden_idprom_init_failure,
               YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_idprom_init_failure), text);
}
void swd_syslog_db_idprom_read_fail(const char *location) {
    ysm_errmsg(&ysm_msg_rec_slotwarden_db_idprom_read_fail,
               YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_db_idprom_read_fail), location);
}
void swd_syslog_extract_idprom_info(const char *what, const char *reason) {
    ysm_errmsg(&ysm_msg_rec_slotwarden_extract_idprom_info,
               YSM_REC_SEVERITY(&ysm_msg_rec_slotwarden_extract_idprom_info), what, reason);
}
// Logged under the init_failure record, so only the text tells an interrupt failure from other
// initialisation failures.
void swd_syslog_intr_init_failure(const char *text) { swd_syslog_init_failure(text); }

} // extern "C"
