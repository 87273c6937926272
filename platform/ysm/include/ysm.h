/*
 * Syslog message emitter. A message record is nine 64-bit words read by the emitter:
 * {0, format, 0, facility, category, mnemonic, severity << 16, 0, message id}; pointers are
 * stored as (uintptr_t) values so the layout is the same on 32-bit ARM.
 */
#ifndef YSM_H
#define YSM_H

#include <stdint.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ysm_msg_rec {
    uint64_t reserved0;
    uint64_t format;     /* const char * */
    uint64_t reserved1;
    uint64_t facility;   /* const char * */
    uint64_t category;   /* const char * */
    uint64_t mnemonic;   /* const char * */
    uint64_t severity;   /* severity << 16 */
    uint64_t reserved2;
    uint64_t msg_id;
} ysm_msg_rec_t;

#define YSM_REC_TEXT(rec, field) ((const char *)(uintptr_t)((rec)->field))
#define YSM_REC_SEVERITY(rec) ((int)(((rec)->severity >> 16) & 0xff))

/* Opens the syslog connection under ident (facility LOG_LOCAL7 by default). 0 or errno. */
int syslog_init(const char *ident);
/* Emits the record's format with the arguments at severity as
 * "%<facility>-<category>-<severity>-<MNEMONIC> : <text>" through syslog(3). The format's
 * conversions are rendered with the arguments given; a NULL text argument renders "(null)". */
int ysm_errmsg(const ysm_msg_rec_t *rec, int severity, ...);

/* Test capture: while set, every emitted message is also handed to fn (the rendered text without
 * the prefix, and the record). */
typedef void (*ysm_capture_fn)(const ysm_msg_rec_t *rec, int severity, const char *text, void *ctx);
void ysm_set_capture(ysm_capture_fn fn, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
