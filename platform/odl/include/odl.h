/*
 * Management agent data layer stand-in: the handle a daemon's service opens on an event loop, and
 * on it the configuration side (a namespace subscription whose pull callback re-reads the
 * configuration database through kvs_* on the socket it is given), the validation side (a
 * validation point called before a change is committed, reaching the transaction through a
 * session socket: rivet_*) and their error texts (mgmtdb_*), and the operational-data side
 * (callpoints registered for a range of list keys under a path of the agent's data model, whose
 * callbacks answer with exactly one mgmtdb_data_reply_* each).
 *
 * Every callback runs on the loop the handle was created with. The configuration database lives
 * in the process (one per namespace hash); the agent itself is played by the driver below: tests
 * call odl_drive_* in the process, and the command `swd_mgmt` reaches a running process through
 * the datagram socket "<run dir>/odl_<process>.sock" that a handle opens once its configuration
 * side is active (odl_drive_serve).
 */
#ifndef ODL_H
#define ODL_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
struct vtrace_ring;
typedef struct odl_handle *odl_handle_t;

/* ---- Values and key paths ------------------------------------------------------------------- */

enum {
    MGMTDB_T_XMLTAG = 2,
    MGMTDB_T_STR = 4,
    MGMTDB_T_BUF = 5,
    MGMTDB_T_INT64 = 9,
    MGMTDB_T_UINT32 = 12,
    MGMTDB_T_LIST = 31,
};
typedef struct mgmtdb_value {
    uint32_t type;
    union {
        uint32_t tag;                                      /* MGMTDB_T_XMLTAG */
        char *s;                                           /* MGMTDB_T_STR */
        struct { uint32_t len; uint8_t *ptr; } buf;        /* MGMTDB_T_BUF: not terminated */
        int64_t i64;                                       /* MGMTDB_T_INT64 */
        uint32_t u32;                                      /* MGMTDB_T_UINT32 */
        struct { uint32_t n; struct mgmtdb_value *ptr; } list; /* MGMTDB_T_LIST */
    } v;
} mgmtdb_value_t;

#define MGMTDB_KP_LEVELS 16
#define MGMTDB_KP_VALUES 9
/* Level 0 is the leaf end: v[0][0] is the first key element. */
typedef struct mgmtdb_keypath {
    uint32_t len;
    mgmtdb_value_t v[MGMTDB_KP_LEVELS][MGMTDB_KP_VALUES];
} mgmtdb_keypath_t;

/* Operations the difference iterator is told, and what it answers. */
enum { MGMTDB_OP_CREATED = 1, MGMTDB_OP_DELETED = 2, MGMTDB_OP_MODIFIED = 3, MGMTDB_OP_VALUE_SET = 4 };
enum { MGMTDB_ITER_STOP = 1, MGMTDB_ITER_CONTINUE = 3 };

/* A transaction under validation. */
typedef struct mgmtdb_trans_ctx {
    int thandle;
    uint64_t id; /* the stand-in's */
} mgmtdb_trans_ctx_t;

/* ---- Handle ----------------------------------------------------------------------------------- */

/* flags must be 0. 0, or -1 (NULL argument, no memory, or a failure the driver asked for). */
int odl_handle_create(odl_handle_t *h, struct levm *loop, const char *name, struct vtrace_ring *trace, int flags);
/* Drops every registration; call on the handle's loop (or while it does not run). */
void odl_handle_destroy(odl_handle_t h);
int odl_set_verbosity(odl_handle_t h, int level);

typedef void (*odl_error_cb_t)(odl_handle_t h, uint64_t code);
typedef int (*odl_trans_cb_t)(odl_handle_t h, uint64_t context);
/* Activated and shutdown of the operational and session sides. */
typedef void (*odl_state_cb_t)(odl_handle_t h, uint64_t code, uint64_t context);
typedef void (*odl_rivet_connected_cb_t)(odl_handle_t h, uint64_t code, int socket, uint64_t context);
int odl_set_error_callback(odl_handle_t h, odl_error_cb_t cb);
int odl_set_trans_init_callback(odl_handle_t h, odl_trans_cb_t cb);
int odl_set_trans_finish_callback(odl_handle_t h, odl_trans_cb_t cb);
int odl_set_trans_validate_init_callback(odl_handle_t h, odl_trans_cb_t cb);
int odl_set_trans_validate_stop_callback(odl_handle_t h, odl_trans_cb_t cb);
int odl_set_oper_activated_callback(odl_handle_t h, odl_state_cb_t cb);
int odl_set_oper_shutdown_callback(odl_handle_t h, odl_state_cb_t cb);
int odl_set_rivet_activated_callback(odl_handle_t h, odl_state_cb_t cb);
int odl_set_rivet_shutdown_callback(odl_handle_t h, odl_state_cb_t cb);

/* The session side answers busy with this code (another session holds the database). */
#define ODL_RIVET_BUSY ((uint64_t)((3233u & 0xfffu) << 20) + 0x401012e700000803ull)

/* ---- Configuration side ----------------------------------------------------------------------- */

/* The pull callback re-reads the configuration through kvs_* on socket; 0 or the failing call's
 * result. */
typedef int (*odl_pull_cb_t)(odl_handle_t h, int socket, uint64_t context);
/* flags must be 0. 0, or -1. */
int odl_conf_register_namespace(odl_handle_t h, int flags, odl_pull_cb_t cb, uint32_t ns_hash, const char *path);
/* 0 and the pull callback once on the loop, or -1. */
int odl_conf_activate(odl_handle_t h);

/* Reads on a pull callback's socket; paths are formatted by the caller. 0 on success, else an
 * error whose text mgmtdb_strerror gives (mgmtdb_lasterr: the last error's code). */
int kvs_set_namespace(int socket, uint32_t ns_hash);
int kvs_num_instances(int socket, int *count, const char *list_path);
/* 1 when the leaf exists, 0 when not, negative on failure. */
int kvs_exists(int socket, const char *path);
int kvs_get_u_int32(int socket, uint32_t *value, const char *path);
/* At most len - 1 bytes and a terminator. */
int kvs_get_str(int socket, char *buf, int len, const char *path);
int kvs_get_enum_value(int socket, int32_t *value, const char *path);
int mgmtdb_lasterr(void);
const char *mgmtdb_strerror(int code);

/* ---- Validation and session side ------------------------------------------------------------- */

/* The validation callback: 0 accepts, -1 refuses (mgmtdb_trans_seterr gives the text),
 * ODL_VALIDATE_PENDING answers later through odl_trans_validate_done on the loop. */
#define ODL_VALIDATE_PENDING 1
typedef int (*odl_validate_cb_t)(mgmtdb_trans_ctx_t *tctx, mgmtdb_keypath_t *kp, mgmtdb_value_t *value, void *ctx);
typedef struct odl_valpoint {
    const char *name;
    odl_validate_cb_t cb;
    odl_handle_t handle;
} odl_valpoint_t;
int odl_oper_register_valpoint(odl_handle_t h, const odl_valpoint_t *vp);
/* 0 and the activated callback on the loop, or -1. */
int odl_oper_activate(odl_handle_t h);
/* 0 and the session-activated callback on the loop (code 0, busy or an error the driver set). */
int odl_rivet_activate(odl_handle_t h);
/* 0 and, later on the loop, cb with the session socket. */
int odl_rivet_invoke_connect_session(odl_handle_t h, odl_rivet_connected_cb_t cb, int flags);
/* Closes the session: the session-shutdown callback on the loop. */
int odl_rivet_shutdown(odl_handle_t h);
void odl_trans_validate_done(mgmtdb_trans_ctx_t *tctx, int result);

/* The transaction on a session socket. 0, -2 when the socket is not usable, -1 otherwise. */
int rivet_attach(int socket, int flags, mgmtdb_trans_ctx_t *tctx);
int rivet_set_namespace(int socket, int thandle, uint32_t ns_hash);
typedef int (*rivet_diff_iter_t)(mgmtdb_keypath_t *kp, int op, mgmtdb_value_t *oldv, mgmtdb_value_t *newv, void *state);
int rivet_diff_iterate(int socket, int thandle, rivet_diff_iter_t iter, int flags, void *state);
void mgmtdb_trans_seterr(mgmtdb_trans_ctx_t *tctx, const char *text);
/* Printable, bounded, terminated texts; the length written. */
int mgmtdb_pp_kpath(char *buf, int len, const mgmtdb_keypath_t *kp);
int mgmtdb_xpath_pp_kpath(char *buf, int len, uint32_t ns_hash, const mgmtdb_keypath_t *kp);
int mgmtdb_pp_value(char *buf, int len, const mgmtdb_value_t *value);

/* ---- Operational-data side -------------------------------------------------------------------- */

/* One element of an object answer; ns is 0. */
typedef struct mgmtdb_tag_value {
    uint32_t tag;
    uint32_t ns;
    mgmtdb_value_t v;
} mgmtdb_tag_value_t;

/* A request's context: its callbacks answer through it, once. */
typedef mgmtdb_trans_ctx_t mgmtdb_data_ctx_t;
/* get-element: the element whose tag is at level 0. get-next: the next key of the list whose tag
 * is at level 0 (next -1 first, afterwards what the previous answer gave). get-object: every
 * element of the list entry whose keys are at level 0 (level 1 holds the list's tag). */
typedef int (*odl_get_elem_cb_t)(mgmtdb_data_ctx_t *tctx, mgmtdb_keypath_t *kp);
typedef int (*odl_get_next_cb_t)(mgmtdb_data_ctx_t *tctx, mgmtdb_keypath_t *kp, int64_t next);
typedef int (*odl_get_object_cb_t)(mgmtdb_data_ctx_t *tctx, mgmtdb_keypath_t *kp);
#define ODL_CALLPOINT_NAME_MAX 256
typedef struct odl_callpoint {
    char name[ODL_CALLPOINT_NAME_MAX + 1];
    odl_get_elem_cb_t get_elem;
    odl_get_next_cb_t get_next;
    odl_get_object_cb_t get_object;
} odl_callpoint_t;

int odl_set_oper_disconnect_on_replace(odl_handle_t h, int on);
/* Registers cp (copied, name included) for the list at path: the agent calls it for the keys k of
 * that list with lower <= k <= upper, compared byte by byte (nkeys values each, strings: type 4).
 * Its callbacks are called once the handle is activated (odl_oper_activate). 0, or -1. */
int odl_oper_register_range_trans(odl_handle_t h, const odl_callpoint_t *cp, int nkeys, const mgmtdb_value_t *lower,
                                  const mgmtdb_value_t *upper, const char *path);

/* Answers, from inside a callback; the agent copies what it is given during the call. keys NULL,
 * count -1 and next -1 end a list. */
void mgmtdb_data_reply_next_key(mgmtdb_data_ctx_t *tctx, const mgmtdb_value_t *keys, int count, int64_t next);
/* 0, or non-zero when the agent could not take the answer. */
int mgmtdb_data_reply_value(mgmtdb_data_ctx_t *tctx, const mgmtdb_value_t *value);
void mgmtdb_data_reply_tag_value_array(mgmtdb_data_ctx_t *tctx, const mgmtdb_tag_value_t *elems, int count);
void mgmtdb_data_reply_not_found(mgmtdb_data_ctx_t *tctx);

/* ---- Driver: the agent's side, for tests and swd_mgmt ------------------------------------------ */

/* One leaf of a commit: path and its value as text (numbers in C notation). */
typedef struct odl_conf_leaf {
    const char *path;
    const char *value;
} odl_conf_leaf_t;
/* A commit of the whole configuration of namespace ns_hash: the differences between the database
 * and leaves go to the validation points first (list entries "<list>[i]/...", each keyed by its
 * first leaf: created 1, deleted 2, modified 3), then, accepted, the database takes the leaves
 * and every subscribed handle's pull callback runs. Waits (real time, timeout_ms) for the
 * validation. 0; -1 refused, with the refusal text in why; ETIMEDOUT, EINVAL. */
int odl_drive_commit(uint32_t ns_hash, const odl_conf_leaf_t *leaves, size_t n, char *why, size_t why_len,
                     uint32_t timeout_ms);
/* Reads the database's value of path ("" when absent): 0 or ENOENT. */
int odl_drive_get(uint32_t ns_hash, const char *path, char *buf, size_t len);
/* Makes the next call of a step fail: "create", "register", "activate", "valpoint", "oper_activate",
 * "rivet_activate" (the session-activated callback gets an error), "rivet_busy" (it gets
 * ODL_RIVET_BUSY), "connect", or a database read "kvs:<path>". */
void odl_drive_fail_next(const char *step);
/* The next n session calls answer -2 (the socket unusable). */
void odl_drive_rivet_unusable(int n);
/* Closes the open session socket as the agent does when it drops a session (the session-shutdown
 * callback follows on each handle's loop). */
void odl_drive_drop_session(void);
/* Fires the error callback of every handle. */
void odl_drive_error(uint64_t code);
/* Names every handle was created with, in order; the thread that called each odl_* function
 * ("name" of the thread, as vtrace knows it) is kept by odl_drive_calls. */
size_t odl_drive_handles(char names[][64], size_t max);
size_t odl_drive_calls(char calls[][96], size_t max);
/* Forgets the database, pending failures and the record of calls (handles stay). */
void odl_drive_reset(void);

/* What a callpoint answered, deep-copied (odl_reply_free releases it). */
enum { ODL_REPLY_NONE = 0, ODL_REPLY_NEXT_KEY = 1, ODL_REPLY_VALUE = 2, ODL_REPLY_TAG_VALUES = 3,
       ODL_REPLY_NOT_FOUND = 4 };
typedef struct odl_reply {
    int kind;                 /* of the first answer */
    int replies;              /* answers the callpoint gave: anything but 1 is its fault */
    int by_agent;             /* 1: no callpoint serves the key, the agent answered not found */
    mgmtdb_value_t *keys;     /* ODL_REPLY_NEXT_KEY: nkeys values (NULL, -1, -1 at the end) */
    int nkeys;
    int64_t next;
    mgmtdb_value_t value;     /* ODL_REPLY_VALUE */
    mgmtdb_tag_value_t *elems; /* ODL_REPLY_TAG_VALUES */
    int nelems;
} odl_reply_t;
void odl_reply_free(odl_reply_t *r);
/* One request to the callpoint registered at path (as registered), with kp as the agent would
 * send it: levels from the element up to the data model's root. The key of the path's list (the
 * level just below the path's own levels) picks the registration whose range holds it; a key
 * outside every range is answered not found by the agent (by_agent). The callback runs on its
 * handle's loop; the request waits for it (real time, timeout_ms).
 * 0 with exactly one answer; EPROTO when the callback answered never or more than once (out says
 * what came); ENOENT when no activated callpoint is registered at path; ETIMEDOUT; EINVAL. */
int odl_drive_get_next(const char *path, const mgmtdb_keypath_t *kp, int64_t next, odl_reply_t *out,
                       uint32_t timeout_ms);
int odl_drive_get_elem(const char *path, const mgmtdb_keypath_t *kp, odl_reply_t *out, uint32_t timeout_ms);
int odl_drive_get_object(const char *path, const mgmtdb_keypath_t *kp, odl_reply_t *out, uint32_t timeout_ms);
/* The agent's data-model tag of the node at path ("/controller/slotwarden/oir-history/rack"; keys
 * in brackets are ignored), or 0 for a path outside the model. */
uint32_t odl_model_tag(const char *path);
/* Prints the subtree at path (components "name" or "name[key]", "name[key1,key2]" for two keys) as
 * the agent's show command does: lists of objects as tables, texts as their lines, nested lists
 * under their entries. Text in *out (malloc'd, the caller frees). 0; ENOENT for a path outside the
 * model; EPROTO when a callpoint misbehaved (the text says where); ETIMEDOUT. */
int odl_drive_show(const char *path, char **out, uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
#endif
