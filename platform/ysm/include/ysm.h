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

#ifdef __cplusplus
static_assert(sizeof(ysm_msg_rec_t) == 72, "nine 64-bit words");
static_assert(offsetof(ysm_msg_rec_t, msg_id) == 64, "message id is the ninth word");
#else
_Static_assert(sizeof(ysm_msg_rec_t) == 72, "nine 64-bit words");
#endif

/* Opens the syslog connection under ident (copied) with facility LOG_LOCAL7. 0, or EINVAL for a
 * NULL or empty ident. */
int syslog_init(const char *ident);
/* Emits the record's format with the arguments (C varargs of the types the format names) at
 * severity (0-7) as "%<facility>-<category>-<severity>-<MNEMONIC>: <text>" through syslog(3),
 * facility LOG_LOCAL7; the text is cut at 1023 bytes. When $SWD_SYSLOG_FILE names a file, the
 * message is also appended to it as one line "<ident>[<pid>]: <message>". 0, or EINVAL for a NULL
 * record, a record without format, facility, category or mnemonic, or a severity out of range. */
int ysm_errmsg(const ysm_msg_rec_t *rec, int severity, ...);

/* Test capture: while set, every emitted message is also handed to fn (the rendered text without
 * the prefix, and the record). */
typedef void (*ysm_capture_fn)(const ysm_msg_rec_t *rec, int severity, const char *text, void *ctx);
/* Calls of fn are serialised; once ysm_set_capture returns, the previous fn is no longer running
 * and is not called again. fn may itself emit messages. */
void ysm_set_capture(ysm_capture_fn fn, void *ctx);

/* The back-th most recent message emitted by this process (0: the last), with its prefix, copied
 * into out (terminated). Its length, or -1 when fewer messages are kept (the last 32 are). */
long ysm_recent(unsigned back, char *out, size_t outlen);

#ifdef __cplusplus
}
#endif
#endif
