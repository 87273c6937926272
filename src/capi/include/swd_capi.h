/*
 * IPC service stubs: what every service's client and server library has in common. A service is
 * described once by two message tables (client-to-server and server-to-client); the declaration
 * macros below turn them into that service's C interface, and the libraries define the same names
 * over one shared runtime.
 *
 * Table rows: X(P, id, name, record, KIND, answered_id, answered_name), ids from 1 in table order.
 * KIND is REQ (a request), NOTE (a one-way message) or REPLY (an answer to the other direction's
 * request answered_id, named answered_name; the other kinds give 0 and none).
 *
 * A record handed to a callback is a message object: the decoded record, then `keep` and
 * `dynamic`. It is the stub's while the callback runs; a callback that sets keep to 1 takes over
 * what the record owns (strings, bytes, arrays) and must copy the record itself before returning.
 */
#ifndef SWD_CAPI_H
#define SWD_CAPI_H

#include <stdint.h>

#include "capi.h"
#include "ferrowel_ds.h"
#include "vidl_records.h"
#include "vipc.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Declares the C interface of a service by expanding its two tables, once for the client side and
   once for the server side. Each side turns the rows it sends into sender functions and the rows
   it receives into a callback type with its setters, so the client and server macros apply the
   tables in opposite roles. The KIND column is pasted into a macro name to choose the signature. A
   request's callback receives an xid, which the reply sender takes back, while a reply's callback
   receives a req_ctx like the one the request sender took. Message objects are declared once,
   ahead of both sides. */
#define SWD_CAPI_EXPORT __attribute__((visibility("default")))
/* The client library reports this as the client version and the server library as the server
   version; the version of the other end is read from the connection instead. */
#define SWD_CAPI_VERSION "0.0.1"

/* The record comes first, so the address of the message object is also the address of its record,
   and code that knows the record type alone can work on it. The typedef for vidl_cardinfo is
   vidl_cardinfo_msg. */
#define SWD_CAPI_MSG_OBJECT(r) \
    typedef struct r##_msg {   \
        r rec;                 \
        uint8_t keep;          \
        uint8_t dynamic;       \
    } r##_msg;
/* Expanded here for each record rather than in the service macros, because services share records:
   both the node and the rack service use vidl_card_reset, and two definitions of its message type
   would not compile in a source that includes both headers. */
VIDL_FOR_EACH_RECORD(SWD_CAPI_MSG_OBJECT)
#undef SWD_CAPI_MSG_OBJECT

/* Exported by every stub library; always zero, read by nobody. */
extern SWD_CAPI_EXPORT uint8_t capi_fault_info[8];

/* ---- client library ---------------------------------------------------------------------------- */

#define SWD_CAPI_CL_SEND_REQ(P, name, rec) \
    SWD_CAPI_EXPORT int32_t P##_##name(P##_handle *h, const rec *msg, void *req_ctx);
/* A note has no req_ctx, since no reply will come to hand it back to. */
#define SWD_CAPI_CL_SEND_NOTE(P, name, rec) SWD_CAPI_EXPORT int32_t P##_##name(P##_handle *h, const rec *msg);
/* The xid is the one the request's callback received; it names the request being answered. The
   sender also sets last and status itself, which requests and notes do not expose. */
#define SWD_CAPI_CL_SEND_REPLY(P, name, rec) \
    SWD_CAPI_EXPORT int32_t P##_##name(P##_handle *h, const rec *msg, uint8_t last, int32_t status, uint32_t xid);
/* Pastes KIND onto the macro name, so a row marked REPLY expands SWD_CAPI_CL_SEND_REPLY. The ids
   are dropped here because a prototype does not need them; the definitions use them. */
#define SWD_CAPI_CL_SENDER(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_CL_SEND_##KIND(P, name, rec)

/* For requests that come from the server. The callback must keep xid if it answers later, because
   the reply sender needs it: the xid given to the eobc_optics_vendor_info callback goes into
   slotwarden_node_eobc_intf_info_resp. */
#define SWD_CAPI_CL_CB_REQ(P, name, rec, ans) \
    typedef void (*P##_##name##_cb)(P##_handle *h, rec##_msg *msg, uint32_t xid); \
    SWD_CAPI_EXPORT void P##_set_##name##_callback(P##_handle *h, P##_##name##_cb cb);
/* No xid here, as there is nothing to answer. */
#define SWD_CAPI_CL_CB_NOTE(P, name, rec, ans) \
    typedef void (*P##_##name##_cb)(P##_handle *h, rec##_msg *msg); \
    SWD_CAPI_EXPORT void P##_set_##name##_callback(P##_handle *h, P##_##name##_cb cb);
/* Two setters are declared for a reply, one plain and one that names the request:
   slotwarden_rack_set_cardinfo_callback and
   slotwarden_rack_set_cardinfo_callback_for_get_cardinfo. Both address the same callback cell, so
   they are two names for one setting and not two separate callbacks. */
#define SWD_CAPI_CL_CB_REPLY(P, name, rec, ans) \
    typedef void (*P##_##name##_cb)(P##_handle *h, rec##_msg *msg, uint8_t last, int32_t status, void *req_ctx); \
    SWD_CAPI_EXPORT void P##_set_##name##_callback(P##_handle *h, P##_##name##_cb cb); \
    SWD_CAPI_EXPORT void P##_set_##name##_callback_for_##ans(P##_handle *h, P##_##name##_cb cb);
/* The row macro for received messages; it passes ans on because the reply form builds a setter
   name from it. */
#define SWD_CAPI_CL_CALLBACK(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_CL_CB_##KIND(P, name, rec, ans)

/* Expands to the client interface of service P and must stand inside extern "C", as the public
   headers place it. The handle is an incomplete struct with its own name per service, so the
   compiler rejects a handle of one service passed to another. It comes first because the callback
   types use it. Message names share a namespace with the fixed functions: a client-to-server row
   called connect would collide with P_connect. The rows come last, C2S as senders and S2C as
   callbacks, and bring their own semicolons. */
#define SWD_CAPI_CLIENT_DECLS(P, C2S, S2C)                                                              \
    typedef struct P##_handle P##_handle;                                                               \
    typedef void (*P##_connect_cb)(P##_handle *h, int32_t status, void *ctx);                           \
    typedef void (*P##_disconnect_cb)(P##_handle *h, int32_t status, void *ctx);                        \
    typedef void (*P##_error_cb)(P##_handle *h, int32_t code);                                          \
    typedef void (*P##_flow_resume_cb)(P##_handle *h);                                                  \
    typedef void (*P##_ds_endpoint_filter_cb)(P##_handle *h, const vidl_ds_service_entry *entries,      \
                                              uint32_t count);                                          \
    SWD_CAPI_EXPORT int32_t P##_handle_create(P##_handle **out, levm_t *loop, void *ctx);               \
    SWD_CAPI_EXPORT int32_t P##_handle_destroy(P##_handle *h);                                          \
    SWD_CAPI_EXPORT int32_t P##_connect(P##_handle *h, void *ctx);                                      \
    SWD_CAPI_EXPORT int32_t P##_connect_with_endpoint(P##_handle *h, const vidl_vipc_endpoint *ep,      \
                                                      void *ctx);                                       \
    SWD_CAPI_EXPORT int32_t P##_disconnect(P##_handle *h, void *ctx);                                   \
    SWD_CAPI_EXPORT void P##_set_connect_callback(P##_handle *h, P##_connect_cb cb);                    \
    SWD_CAPI_EXPORT void P##_set_disconnect_callback(P##_handle *h, P##_disconnect_cb cb);              \
    SWD_CAPI_EXPORT void P##_set_error_callback(P##_handle *h, P##_error_cb cb);                        \
    SWD_CAPI_EXPORT void P##_set_flow_resume_callback(P##_handle *h, P##_flow_resume_cb cb);            \
    SWD_CAPI_EXPORT void P##_set_ds_endpoint_filter_callback(P##_handle *h, P##_ds_endpoint_filter_cb cb); \
    SWD_CAPI_EXPORT int32_t P##_set_option(P##_handle *h, int32_t option, uintptr_t value);             \
    SWD_CAPI_EXPORT int32_t P##_set_service_instance(P##_handle *h, const char *instance);               \
    SWD_CAPI_EXPORT int64_t P##_set_tcp_user_timeout(P##_handle *h, uint32_t value);                    \
    SWD_CAPI_EXPORT void P##_set_ds_endpoint_factory(P##_handle *h, ferrowel_ds_endpoint_factory_fn fn, \
                                                     void *ctx);                                        \
    SWD_CAPI_EXPORT void P##_set_user_context(P##_handle *h, void *ctx);                                \
    SWD_CAPI_EXPORT void *P##_get_user_context(P##_handle *h);                                          \
    SWD_CAPI_EXPORT vipc_handle_t *P##_get_transport(P##_handle *h);                                    \
    SWD_CAPI_EXPORT int32_t P##_get_error_code(P##_handle *h);                                          \
    SWD_CAPI_EXPORT int64_t P##_get_pid(P##_handle *h);                                                 \
    SWD_CAPI_EXPORT uint32_t P##_get_remote_ip(P##_handle *h);                                          \
    SWD_CAPI_EXPORT const char *P##_get_server_argv0(P##_handle *h);                                    \
    SWD_CAPI_EXPORT const char *P##_get_server_version(P##_handle *h);                                  \
    SWD_CAPI_EXPORT const char *P##_get_client_version(P##_handle *h);                                  \
    C2S(SWD_CAPI_CL_SENDER, P)                                                                          \
    S2C(SWD_CAPI_CL_CALLBACK, P)

/* ---- server library ---------------------------------------------------------------------------- */

#define SWD_CAPI_SV_SEND_REQ(P, name, rec) \
    SWD_CAPI_EXPORT int32_t P##_##name(P##_client_handle *c, const rec *msg, void *req_ctx);
/* Like the other server senders, it takes a client handle: a message goes to one connection, so
   telling several clients means one call for each. */
#define SWD_CAPI_SV_SEND_NOTE(P, name, rec) \
    SWD_CAPI_EXPORT int32_t P##_##name(P##_client_handle *c, const rec *msg);
/* Both c and xid should be those the request's callback received, since together they say which
   connection and which of its requests the reply is for. */
#define SWD_CAPI_SV_SEND_REPLY(P, name, rec) \
    SWD_CAPI_EXPORT int32_t P##_##name(P##_client_handle *c, const rec *msg, uint8_t last, int32_t status, uint32_t xid);
/* Chooses the sender form by KIND, as on the client side, but is applied to the S2C table. */
#define SWD_CAPI_SV_SENDER(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_SV_SEND_##KIND(P, name, rec)

/* The setter takes the server handle while the callback receives the client handle: one callback
   serves the server's connections, and c tells which of them sent the request. The extra server_
   in the names keeps them apart from the client library's. */
#define SWD_CAPI_SV_CB_REQ(P, name, rec, ans) \
    typedef void (*P##_server_##name##_cb)(P##_client_handle *c, rec##_msg *msg, uint32_t xid); \
    SWD_CAPI_EXPORT void P##_server_set_##name##_callback(P##_server_handle *s, P##_server_##name##_cb cb);
/* The connection is all that identifies the sender of a note, so a handler that needs more must
   look it up through c, for example with P_client_get_pid or the connection's user context. */
#define SWD_CAPI_SV_CB_NOTE(P, name, rec, ans) \
    typedef void (*P##_server_##name##_cb)(P##_client_handle *c, rec##_msg *msg); \
    SWD_CAPI_EXPORT void P##_server_set_##name##_callback(P##_server_handle *s, P##_server_##name##_cb cb);
/* Replies to requests the server itself sent, such as remote_dev_peek_done for remote_dev_peek. As
   on the client side, the plain setter and the one naming the request reach the same cell. */
#define SWD_CAPI_SV_CB_REPLY(P, name, rec, ans) \
    typedef void (*P##_server_##name##_cb)(P##_client_handle *c, rec##_msg *msg, uint8_t last, int32_t status, void *req_ctx); \
    SWD_CAPI_EXPORT void P##_server_set_##name##_callback(P##_server_handle *s, P##_server_##name##_cb cb); \
    SWD_CAPI_EXPORT void P##_server_set_##name##_callback_for_##ans(P##_server_handle *s, P##_server_##name##_cb cb);
/* Applied to the C2S table, the mirror image of the client side, where the same table produces
   senders. */
#define SWD_CAPI_SV_CALLBACK(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_SV_CB_##KIND(P, name, rec, ans)

/* Expands to the server interface of service P, with two handle types: the server handle for the
   listening side, which holds the callbacks, and the client handle for one connection, on which
   messages are sent and peer details are read. Each has its own user context. Connect and error
   callbacks receive both handles, while disconnect and flow-resume receive the connection alone.
   The fixed names start with P_server_ or P_client_, so they do not meet those of the client
   interface for the same P. S2C gives the senders and C2S the callbacks. */
#define SWD_CAPI_SERVER_DECLS(P, C2S, S2C)                                                              \
    typedef struct P##_server_handle P##_server_handle;                                                 \
    typedef struct P##_client_handle P##_client_handle;                                                 \
    typedef void (*P##_server_connect_cb)(P##_client_handle *c, P##_server_handle *s, int32_t status);  \
    typedef void (*P##_server_disconnect_cb)(P##_client_handle *c, int32_t status);                     \
    typedef void (*P##_server_error_cb)(P##_client_handle *c, P##_server_handle *s, int32_t code);      \
    typedef void (*P##_server_flow_resume_cb)(P##_client_handle *c);                                    \
    SWD_CAPI_EXPORT int32_t P##_server_handle_create(P##_server_handle **out, levm_t *loop, void *unused); \
    SWD_CAPI_EXPORT int32_t P##_server_handle_destroy(P##_server_handle *s);                            \
    SWD_CAPI_EXPORT int32_t P##_server_activate(P##_server_handle *s, const ferrowel_ds_activation *act); \
    SWD_CAPI_EXPORT int32_t P##_server_deactivate(P##_server_handle *s);                                \
    SWD_CAPI_EXPORT int32_t P##_server_bind(P##_server_handle *s, vidl_vipc_endpoint *ep);              \
    SWD_CAPI_EXPORT int32_t P##_server_unbind(P##_server_handle *s);                                    \
    SWD_CAPI_EXPORT void P##_server_set_connect_callback(P##_server_handle *s, P##_server_connect_cb cb); \
    SWD_CAPI_EXPORT void P##_server_set_disconnect_callback(P##_server_handle *s, P##_server_disconnect_cb cb); \
    SWD_CAPI_EXPORT void P##_server_set_error_callback(P##_server_handle *s, P##_server_error_cb cb);   \
    SWD_CAPI_EXPORT void P##_server_set_flow_resume_callback(P##_server_handle *s, P##_server_flow_resume_cb cb); \
    SWD_CAPI_EXPORT void P##_server_set_user_context(P##_server_handle *s, void *ctx);                  \
    SWD_CAPI_EXPORT void *P##_server_get_user_context(P##_server_handle *s);                            \
    SWD_CAPI_EXPORT int32_t P##_server_set_service_instance(P##_server_handle *s, const char *instance); \
    SWD_CAPI_EXPORT int64_t P##_server_set_tcp_user_timeout(P##_server_handle *s, uint32_t value);      \
    SWD_CAPI_EXPORT void P##_server_set_ds_endpoint_factory(P##_server_handle *s,                       \
                                                            ferrowel_ds_endpoint_factory_fn fn, void *ctx); \
    SWD_CAPI_EXPORT vipc_handle_t *P##_server_get_transport(P##_server_handle *s);                      \
    SWD_CAPI_EXPORT int32_t P##_server_get_error_code(P##_server_handle *s);                            \
    SWD_CAPI_EXPORT const char *P##_server_get_server_version(P##_server_handle *s);                    \
    SWD_CAPI_EXPORT int32_t P##_client_handle_destroy(P##_client_handle *c);                            \
    SWD_CAPI_EXPORT int32_t P##_client_disconnect(P##_client_handle *c, void *unused);                  \
    SWD_CAPI_EXPORT int32_t P##_client_set_option(P##_client_handle *c, int32_t option, uintptr_t value); \
    SWD_CAPI_EXPORT void P##_client_set_user_context(P##_client_handle *c, void *ctx);                  \
    SWD_CAPI_EXPORT void *P##_client_get_user_context(P##_client_handle *c);                            \
    SWD_CAPI_EXPORT vipc_handle_t *P##_client_get_transport(P##_client_handle *c);                      \
    SWD_CAPI_EXPORT int32_t P##_client_get_error_code(P##_client_handle *c);                            \
    SWD_CAPI_EXPORT int64_t P##_client_get_pid(P##_client_handle *c);                                   \
    SWD_CAPI_EXPORT uint32_t P##_client_get_remote_ip(P##_client_handle *c);                            \
    SWD_CAPI_EXPORT const char *P##_client_get_client_argv0(P##_client_handle *c);                      \
    SWD_CAPI_EXPORT const char *P##_client_get_client_version(P##_client_handle *c);                    \
    S2C(SWD_CAPI_SV_SENDER, P)                                                                          \
    C2S(SWD_CAPI_SV_CALLBACK, P)

#ifdef __cplusplus
}
#endif
#endif
