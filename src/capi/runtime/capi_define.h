// Definitions of a service library's exported names over the runtime, from the service's tables.
// One use per library source: SWD_CAPI_CLIENT_DEFS or SWD_CAPI_SERVER_DEFS.
#ifndef SWD_CAPI_DEFINE_H
#define SWD_CAPI_DEFINE_H

#include "capi_runtime.h"

namespace swd_capi {

// Each callback is called through its own type: H the library's handle type, M the message object.
template <Kind K, class H, class M>
void invoke_msg(GenFn fn, void *h, void *msg, uint8_t last, int32_t status, uint32_t xid, void *req_ctx) {
    // H may be an incomplete type: the cast from void pointer only restores the type and adjusts
    // nothing, so h must hold the very address the application knows as its handle.
    auto *hh = static_cast<H *>(h);
    auto *mm = static_cast<M *>(msg);
    // K is fixed per table row, so each instantiation keeps a single call, and the arguments its
    // kind has no use for are dropped.
    if constexpr (K == Kind::REQ) {
        // The callback gets xid so that it can answer; last, status and req_ctx belong to replies.
        // The type cast to must equal the one the public header declares, because calling a
        // function through a different type is undefined.
        reinterpret_cast<void (*)(H *, M *, uint32_t)>(fn)(hh, mm, xid);
    } else if constexpr (K == Kind::NOTE) {
        // A note carries nothing beyond its record.
        reinterpret_cast<void (*)(H *, M *)>(fn)(hh, mm);
    } else {
        // What remains is REPLY. It hands over req_ctx instead of xid, so the application finds
        // its request by its own pointer.
        reinterpret_cast<void (*)(H *, M *, uint8_t, int32_t, void *)>(fn)(hh, mm, last, status, req_ctx);
    }
}

// Restores the type of a connection-level client callback from which and calls it with the fields
// of GenericArgs that the event uses. There is no null test here, so fn must be a callback that
// has been set. The template needs H alone, so the callback types are spelled out and must be kept
// equal to the P_..._cb typedefs.
template <class H>
void invoke_client_generic(Generic which, GenFn fn, const GenericArgs &a) {
    // For a client, a.h is the client handle; a.server is not read.
    auto *h = static_cast<H *>(a.h);
    // There is no default branch, so a compiler that warns about unhandled enumerators can point
    // here when Generic grows.
    switch (which) {
    case Generic::Connect:
    // Connect and disconnect callbacks have the same signature, so they share a call; a.code is
    // passed as the status.
    case Generic::Disconnect:
        reinterpret_cast<void (*)(H *, int32_t, void *)>(fn)(h, a.code, a.ctx);
        break;
    // The same a.code field serves as the error code here, and ctx is not passed.
    case Generic::Error: reinterpret_cast<void (*)(H *, int32_t)>(fn)(h, a.code); break;
    case Generic::FlowResume: reinterpret_cast<void (*)(H *)>(fn)(h); break;
    // The filter gets the entries as a pointer and a count and returns nothing.
    case Generic::Filter:
        reinterpret_cast<void (*)(H *, const vidl_ds_service_entry *, uint32_t)>(fn)(h, a.entries, a.count);
        break;
    }
}

// The server counterpart. It needs two types because its callbacks concern a connection, C, and
// some of them also receive the server, S, that the connection belongs to.
template <class C, class S>
void invoke_server_generic(Generic which, GenFn fn, const GenericArgs &a) {
    // Here a.h is the connection, not the server; the server travels in a.server.
    auto *c = static_cast<C *>(a.h);
    auto *s = static_cast<S *>(a.server);
    // The signatures differ from the client's, which is why the two sides cannot share one
    // function: connect has no ctx but gets the server, and disconnect gets neither.
    switch (which) {
    // The connect callback is given the server as well, so that code serving several servers can
    // tell which one the new connection came in on.
    case Generic::Connect: reinterpret_cast<void (*)(C *, S *, int32_t)>(fn)(c, s, a.code); break;
    // The application has had this connection since its connect callback, so the server is not
    // repeated.
    case Generic::Disconnect: reinterpret_cast<void (*)(C *, int32_t)>(fn)(c, a.code); break;
    case Generic::Error: reinterpret_cast<void (*)(C *, S *, int32_t)>(fn)(c, s, a.code); break;
    case Generic::FlowResume: reinterpret_cast<void (*)(C *)>(fn)(c); break;
    // The server interface has no setter for an endpoint filter, so there is nothing to call; the
    // case keeps the switch complete.
    case Generic::Filter: break;
    }
}

// Turns a typed callback into the common function pointer type that the runtime stores. Conversion
// to another function pointer type and back gives the original pointer, so this is sound as long
// as one of the invokers above casts it back before the call.
template <class F>
GenFn erase(F fn) {
    // A null callback stays null through the cast, so the runtime can still recognize it.
    return reinterpret_cast<GenFn>(fn);
}

}  // namespace swd_capi

// Builds one MsgDesc from a table row: the id, name, record descriptor, kind and answered id, then
// the invoker and the record's encode, decode and free functions behind void pointers. The lambdas
// capture nothing, so they can serve as plain function pointers. Decoding allocates with alloc_fn
// and freeing releases with free_fn, so the two must remain a matching pair. The comma at the end
// lets the rows of a table follow one another in an array.
#define SWD_CAPI_ROW(H, id, name, rec, KIND, ans_id)                                                \
    {id, #name, &rec##_desc, swd_capi::Kind::KIND, ans_id,                                          \
     &swd_capi::invoke_msg<swd_capi::Kind::KIND, H, rec##_msg>,                                     \
     [](const void *r, uint8_t *buf, uint64_t len) -> uint64_t {                                    \
         return rec##_encode_ext(static_cast<const rec *>(r), buf, len, nullptr, nullptr, 0);       \
     },                                                                                             \
     [](void *r, const uint8_t *in, uint64_t len) -> int32_t {                                      \
         return rec##_decode_ext(static_cast<rec *>(r), in, len, swd_capi::alloc_fn, nullptr, 0);   \
     },                                                                                             \
     [](void *r) { rec##_free_ext(static_cast<rec *>(r), swd_capi::free_fn, nullptr, 0); }},
// H is the client handle for the rows of both tables, although the client library has setters for
// S2C callbacks alone.
#define SWD_CAPI_CL_ROW(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_ROW(P##_handle, id, name, rec, KIND, ans_id)
// Message callbacks on the server receive the connection, so H is P_client_handle and not
// P_server_handle.
#define SWD_CAPI_SV_ROW(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_ROW(P##_client_handle, id, name, rec, KIND, ans_id)

// Emits the two descriptor arrays and the service descriptor D that points to them with their
// lengths, for example 14 and 12 rows for slotwarden_rack. The arrays have fixed names in an
// unnamed namespace: libraries do not clash over them, but a second use in one source would. The
// separate extern declaration is needed because a const object at namespace scope otherwise has
// internal linkage; it also gives D its C name and visibility. ROW is passed as a bare macro name
// and expands once the table applies it.
#define SWD_CAPI_SERVICE(P, D, NAME, C2S, S2C, ROW, GENERIC)                                           \
    namespace {                                                                                     \
    const swd_capi::MsgDesc svc_c2s[] = {C2S(ROW, P)};                                              \
    const swd_capi::MsgDesc svc_s2c[] = {S2C(ROW, P)};                                              \
    }                                                                                               \
    extern "C" SWD_CAPI_EXPORT const swd_capi::ServiceDesc D;                                       \
    const swd_capi::ServiceDesc D = {                                                               \
        NAME, {svc_c2s, sizeof svc_c2s / sizeof svc_c2s[0]}, {svc_s2c, sizeof svc_s2c / sizeof svc_s2c[0]}, GENERIC};

// Picks up a parameter named h from the function it is used in, so the client functions below must
// keep that name; P is not used. The public handle is the runtime's Client under another type, and
// the cast is the whole conversion.
#define SWD_CAPI_H_(P) reinterpret_cast<swd_capi::Client *>(h)
// The peer_ functions serve both clients and server-side connections. The handle is cast to its
// runtime type first, and as_peer goes on from there.
#define SWD_CAPI_HP_(P) swd_capi::as_peer(SWD_CAPI_H_(P))
// The same for a server-side connection, which must be in a parameter named c.
#define SWD_CAPI_C_(P) reinterpret_cast<swd_capi::Conn *>(c)
// Gives the peer view of a connection, so the server's P_client_ getters run the same peer_
// functions as the client library's getters.
#define SWD_CAPI_CP_(P) swd_capi::as_peer(SWD_CAPI_C_(P))
// There is no peer form of a server handle: it stands for the listening side, and the server_
// functions take it directly.
#define SWD_CAPI_S_(P) reinterpret_cast<swd_capi::Server *>(s)

// ---- client library --------------------------------------------------------------------------------

#define SWD_CAPI_CL_DEF_REQ(P, id, name, rec, ans_id, ans)                                          \
    int32_t P##_##name(P##_handle *h, const rec *msg, void *req_ctx) {                              \
        return swd_capi::client_send(SWD_CAPI_H_(P), id, msg, 1, 0, 0, req_ctx);                    \
    }
// The constants after msg are last, status and xid, in that order. Only a reply has values of its
// own for them, so a note passes 1, 0 and 0 as a request does, and a null request context.
#define SWD_CAPI_CL_DEF_NOTE(P, id, name, rec, ans_id, ans)                                         \
    int32_t P##_##name(P##_handle *h, const rec *msg) {                                             \
        return swd_capi::client_send(SWD_CAPI_H_(P), id, msg, 1, 0, 0, nullptr);                    \
    }
// The caller's last, status and xid go through unchanged. The context is null because a reply is
// not itself answered.
#define SWD_CAPI_CL_DEF_REPLY(P, id, name, rec, ans_id, ans)                                        \
    int32_t P##_##name(P##_handle *h, const rec *msg, uint8_t last, int32_t status, uint32_t xid) { \
        return swd_capi::client_send(SWD_CAPI_H_(P), id, msg, last, status, xid, nullptr);          \
    }
// Pastes KIND to choose one of the three definitions, which must match the prototypes that
// SWD_CAPI_CL_SENDER makes from the same row.
#define SWD_CAPI_CL_DEF_SENDER(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_CL_DEF_##KIND(P, id, name, rec, ans_id, ans)

// Stores the callback in the cell for this message id, with 0 as the answered id because the
// message answers nothing. Request ids start at 1, so 0 cannot be mistaken for one.
#define SWD_CAPI_CL_SET_REQ(P, id, name, ans_id, ans)                                               \
    void P##_set_##name##_callback(P##_handle *h, P##_##name##_cb cb) {                             \
        swd_capi::client_set_cell(SWD_CAPI_H_(P), id, 0, swd_capi::erase(cb));                      \
    }
// A note's setter has the same body: the callback types differ, but each is reached through its
// P_..._cb name and erased before storing.
#define SWD_CAPI_CL_SET_NOTE SWD_CAPI_CL_SET_REQ
// Both setters pass the same pair of ids. For chassis_assigned_mac in the rack client that is cell
// 7 with answered id 8, whichever of the two names is called.
#define SWD_CAPI_CL_SET_REPLY(P, id, name, ans_id, ans)                                             \
    void P##_set_##name##_callback(P##_handle *h, P##_##name##_cb cb) {                             \
        swd_capi::client_set_cell(SWD_CAPI_H_(P), id, ans_id, swd_capi::erase(cb));                 \
    }                                                                                               \
    void P##_set_##name##_callback_for_##ans(P##_handle *h, P##_##name##_cb cb) {                   \
        swd_capi::client_set_cell(SWD_CAPI_H_(P), id, ans_id, swd_capi::erase(cb));                 \
    }
// Drops rec, since the callback typedef in the public header already contains the record type.
#define SWD_CAPI_CL_DEF_SETTER(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_CL_SET_##KIND(P, id, name, ans_id, ans)

// Defines what SWD_CAPI_CLIENT_DECLS declares, so the service's public header must be included
// first: it supplies the handle and callback types and the export attribute, which is not repeated
// on the definitions. Each function is a thin cast and forward to the runtime. Create and destroy
// also pass the service descriptor, which says which service the handle belongs to.
// P_get_client_version returns this library's own constant without looking at the handle, whereas
// P_get_server_version asks the peer. A function added here needs a matching line in the
// declaration macro.
#define SWD_CAPI_CLIENT_DEFS(P, NAME, C2S, S2C)                                                     \
    SWD_CAPI_SERVICE(P, P##_service_desc, NAME, C2S, S2C, SWD_CAPI_CL_ROW, &swd_capi::invoke_client_generic<P##_handle>) \
    extern "C" {                                                                                    \
    int32_t P##_handle_create(P##_handle **out, levm_t *loop, void *ctx) {                          \
        return swd_capi::client_create(&P##_service_desc, reinterpret_cast<swd_capi::Client **>(out), loop, ctx); \
    }                                                                                               \
    int32_t P##_handle_destroy(P##_handle *h) { return swd_capi::client_destroy(&P##_service_desc, SWD_CAPI_H_(P)); } \
    int32_t P##_connect(P##_handle *h, void *ctx) { return swd_capi::client_connect(SWD_CAPI_H_(P), ctx); } \
    int32_t P##_connect_with_endpoint(P##_handle *h, const vidl_vipc_endpoint *ep, void *ctx) {     \
        return swd_capi::client_connect_with_endpoint(SWD_CAPI_H_(P), ep, ctx);                     \
    }                                                                                               \
    int32_t P##_disconnect(P##_handle *h, void *ctx) { return swd_capi::client_disconnect(SWD_CAPI_H_(P), ctx); } \
    void P##_set_connect_callback(P##_handle *h, P##_connect_cb cb) {                               \
        swd_capi::client_set_generic(SWD_CAPI_H_(P), swd_capi::Generic::Connect, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_set_disconnect_callback(P##_handle *h, P##_disconnect_cb cb) {                         \
        swd_capi::client_set_generic(SWD_CAPI_H_(P), swd_capi::Generic::Disconnect, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_set_error_callback(P##_handle *h, P##_error_cb cb) {                                   \
        swd_capi::client_set_generic(SWD_CAPI_H_(P), swd_capi::Generic::Error, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_set_flow_resume_callback(P##_handle *h, P##_flow_resume_cb cb) {                       \
        swd_capi::client_set_generic(SWD_CAPI_H_(P), swd_capi::Generic::FlowResume, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_set_ds_endpoint_filter_callback(P##_handle *h, P##_ds_endpoint_filter_cb cb) {         \
        swd_capi::client_set_generic(SWD_CAPI_H_(P), swd_capi::Generic::Filter, swd_capi::erase(cb)); \
    }                                                                                               \
    int32_t P##_set_option(P##_handle *h, int32_t option, uintptr_t value) {                        \
        return swd_capi::peer_set_option(SWD_CAPI_HP_(P), option, value);                          \
    }                                                                                               \
    int32_t P##_set_service_instance(P##_handle *h, const char *t) {                                \
        return swd_capi::client_set_service_instance(SWD_CAPI_H_(P), t);                            \
    }                                                                                               \
    int64_t P##_set_tcp_user_timeout(P##_handle *h, uint32_t v) {                                   \
        return swd_capi::client_set_tcp_user_timeout(SWD_CAPI_H_(P), v);                            \
    }                                                                                               \
    void P##_set_ds_endpoint_factory(P##_handle *h, ferrowel_ds_endpoint_factory_fn fn, void *ctx) { \
        swd_capi::client_set_ds_endpoint_factory(SWD_CAPI_H_(P), fn, ctx);                          \
    }                                                                                               \
    void P##_set_user_context(P##_handle *h, void *ctx) { swd_capi::peer_set_user_context(SWD_CAPI_HP_(P), ctx); } \
    void *P##_get_user_context(P##_handle *h) { return swd_capi::peer_get_user_context(SWD_CAPI_HP_(P)); } \
    vipc_handle_t *P##_get_transport(P##_handle *h) { return swd_capi::peer_get_transport(SWD_CAPI_HP_(P)); } \
    int32_t P##_get_error_code(P##_handle *h) { return swd_capi::peer_get_error_code(SWD_CAPI_HP_(P)); } \
    int64_t P##_get_pid(P##_handle *h) { return swd_capi::peer_get_pid(SWD_CAPI_HP_(P)); }         \
    uint32_t P##_get_remote_ip(P##_handle *h) { return swd_capi::peer_get_remote_ip(SWD_CAPI_HP_(P)); } \
    const char *P##_get_server_argv0(P##_handle *h) { return swd_capi::peer_get_argv0(SWD_CAPI_HP_(P)); } \
    const char *P##_get_server_version(P##_handle *h) { return swd_capi::peer_get_version(SWD_CAPI_HP_(P)); } \
    const char *P##_get_client_version(P##_handle *) { return SWD_CAPI_VERSION; }                   \
    C2S(SWD_CAPI_CL_DEF_SENDER, P)                                                                  \
    S2C(SWD_CAPI_CL_DEF_SETTER, P)                                                                  \
    }

// ---- server library --------------------------------------------------------------------------------

#define SWD_CAPI_SV_DEF_REQ(P, id, name, rec, ans_id, ans)                                          \
    int32_t P##_##name(P##_client_handle *c, const rec *msg, void *req_ctx) {                       \
        return swd_capi::conn_send(SWD_CAPI_C_(P), id, msg, 1, 0, 0, req_ctx);                      \
    }
// As in the client library, with conn_send in place of client_send because the target is one
// connection.
#define SWD_CAPI_SV_DEF_NOTE(P, id, name, rec, ans_id, ans)                                         \
    int32_t P##_##name(P##_client_handle *c, const rec *msg) {                                      \
        return swd_capi::conn_send(SWD_CAPI_C_(P), id, msg, 1, 0, 0, nullptr);                      \
    }
// The id is the reply's own, not that of the request: the rack server sends chassis_assigned_mac
// as message 7, and xid links it to the particular request.
#define SWD_CAPI_SV_DEF_REPLY(P, id, name, rec, ans_id, ans)                                        \
    int32_t P##_##name(P##_client_handle *c, const rec *msg, uint8_t last, int32_t status, uint32_t xid) { \
        return swd_capi::conn_send(SWD_CAPI_C_(P), id, msg, last, status, xid, nullptr);            \
    }
// Applied to the S2C table, so the server defines senders for exactly the rows for which the
// client defines setters.
#define SWD_CAPI_SV_DEF_SENDER(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_SV_DEF_##KIND(P, id, name, rec, ans_id, ans)

// The cell belongs to the server, so the callback is set once rather than for each new connection.
#define SWD_CAPI_SV_SET_REQ(P, id, name, ans_id, ans)                                               \
    void P##_server_set_##name##_callback(P##_server_handle *s, P##_server_##name##_cb cb) {        \
        swd_capi::server_set_cell(SWD_CAPI_S_(P), id, 0, swd_capi::erase(cb));                      \
    }
// Notes share the request form here too, with 0 as the answered id.
#define SWD_CAPI_SV_SET_NOTE SWD_CAPI_SV_SET_REQ
// For replies to the server's own requests: remote_dev_peek_done in the rack service uses cell 9
// with answered id 8 from both setters.
#define SWD_CAPI_SV_SET_REPLY(P, id, name, ans_id, ans)                                             \
    void P##_server_set_##name##_callback(P##_server_handle *s, P##_server_##name##_cb cb) {        \
        swd_capi::server_set_cell(SWD_CAPI_S_(P), id, ans_id, swd_capi::erase(cb));                 \
    }                                                                                               \
    void P##_server_set_##name##_callback_for_##ans(P##_server_handle *s, P##_server_##name##_cb cb) { \
        swd_capi::server_set_cell(SWD_CAPI_S_(P), id, ans_id, swd_capi::erase(cb));                 \
    }
// Chooses the setter by KIND for the C2S rows, to match SWD_CAPI_SV_CALLBACK in the public header.
#define SWD_CAPI_SV_DEF_SETTER(P, id, name, rec, KIND, ans_id, ans) SWD_CAPI_SV_SET_##KIND(P, id, name, ans_id, ans)

// Defines what SWD_CAPI_SERVER_DECLS declares, under the same condition that the public header
// comes first. The generic invoker is in parentheses because the comma between its template
// arguments would otherwise split it into two macro arguments. The descriptor has server_ in its
// name, so it differs from the one in the client library of the same service. Some parameters are
// accepted and ignored, such as the last one of create and of P_client_disconnect.
// P_server_get_error_code returns 0 whatever the handle; errors are read per connection with
// P_client_get_error_code.
#define SWD_CAPI_SERVER_DEFS(P, NAME, C2S, S2C)                                                     \
    SWD_CAPI_SERVICE(P, P##_server_service_desc, NAME, C2S, S2C, SWD_CAPI_SV_ROW,                                   \
                     (&swd_capi::invoke_server_generic<P##_client_handle, P##_server_handle>))      \
    extern "C" {                                                                                    \
    int32_t P##_server_handle_create(P##_server_handle **out, levm_t *loop, void *) {               \
        return swd_capi::server_create(&P##_server_service_desc, reinterpret_cast<swd_capi::Server **>(out), loop); \
    }                                                                                               \
    int32_t P##_server_handle_destroy(P##_server_handle *s) {                                       \
        return swd_capi::server_destroy(&P##_server_service_desc, SWD_CAPI_S_(P));                  \
    }                                                                                               \
    int32_t P##_server_activate(P##_server_handle *s, const ferrowel_ds_activation *act) {          \
        return swd_capi::server_activate(SWD_CAPI_S_(P), act);                                      \
    }                                                                                               \
    int32_t P##_server_deactivate(P##_server_handle *s) { return swd_capi::server_deactivate(SWD_CAPI_S_(P)); } \
    int32_t P##_server_bind(P##_server_handle *s, vidl_vipc_endpoint *ep) { return swd_capi::server_bind(SWD_CAPI_S_(P), ep); } \
    int32_t P##_server_unbind(P##_server_handle *s) { return swd_capi::server_unbind(SWD_CAPI_S_(P)); } \
    void P##_server_set_connect_callback(P##_server_handle *s, P##_server_connect_cb cb) {          \
        swd_capi::server_set_generic(SWD_CAPI_S_(P), swd_capi::Generic::Connect, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_server_set_disconnect_callback(P##_server_handle *s, P##_server_disconnect_cb cb) {    \
        swd_capi::server_set_generic(SWD_CAPI_S_(P), swd_capi::Generic::Disconnect, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_server_set_error_callback(P##_server_handle *s, P##_server_error_cb cb) {              \
        swd_capi::server_set_generic(SWD_CAPI_S_(P), swd_capi::Generic::Error, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_server_set_flow_resume_callback(P##_server_handle *s, P##_server_flow_resume_cb cb) {  \
        swd_capi::server_set_generic(SWD_CAPI_S_(P), swd_capi::Generic::FlowResume, swd_capi::erase(cb)); \
    }                                                                                               \
    void P##_server_set_user_context(P##_server_handle *s, void *ctx) { swd_capi::server_set_user_context(SWD_CAPI_S_(P), ctx); } \
    void *P##_server_get_user_context(P##_server_handle *s) { return swd_capi::server_get_user_context(SWD_CAPI_S_(P)); } \
    int32_t P##_server_set_service_instance(P##_server_handle *s, const char *t) {                  \
        return swd_capi::server_set_service_instance(SWD_CAPI_S_(P), t);                            \
    }                                                                                               \
    int64_t P##_server_set_tcp_user_timeout(P##_server_handle *s, uint32_t v) {                     \
        return swd_capi::server_set_tcp_user_timeout(SWD_CAPI_S_(P), v);                            \
    }                                                                                               \
    void P##_server_set_ds_endpoint_factory(P##_server_handle *s, ferrowel_ds_endpoint_factory_fn fn, void *ctx) { \
        swd_capi::server_set_ds_endpoint_factory(SWD_CAPI_S_(P), fn, ctx);                          \
    }                                                                                               \
    vipc_handle_t *P##_server_get_transport(P##_server_handle *s) { return swd_capi::server_get_transport(SWD_CAPI_S_(P)); } \
    int32_t P##_server_get_error_code(P##_server_handle *) { return 0; }                            \
    const char *P##_server_get_server_version(P##_server_handle *) { return SWD_CAPI_VERSION; }     \
    int32_t P##_client_handle_destroy(P##_client_handle *c) {                                       \
        return swd_capi::conn_destroy(&P##_server_service_desc, SWD_CAPI_C_(P));                    \
    }                                                                                               \
    int32_t P##_client_disconnect(P##_client_handle *c, void *) { return swd_capi::conn_disconnect(SWD_CAPI_C_(P)); } \
    int32_t P##_client_set_option(P##_client_handle *c, int32_t option, uintptr_t value) {          \
        return swd_capi::peer_set_option(SWD_CAPI_CP_(P), option, value);                            \
    }                                                                                               \
    void P##_client_set_user_context(P##_client_handle *c, void *ctx) { swd_capi::peer_set_user_context(SWD_CAPI_CP_(P), ctx); } \
    void *P##_client_get_user_context(P##_client_handle *c) { return swd_capi::peer_get_user_context(SWD_CAPI_CP_(P)); } \
    vipc_handle_t *P##_client_get_transport(P##_client_handle *c) { return swd_capi::peer_get_transport(SWD_CAPI_CP_(P)); } \
    int32_t P##_client_get_error_code(P##_client_handle *c) { return swd_capi::peer_get_error_code(SWD_CAPI_CP_(P)); } \
    int64_t P##_client_get_pid(P##_client_handle *c) { return swd_capi::peer_get_pid(SWD_CAPI_CP_(P)); } \
    uint32_t P##_client_get_remote_ip(P##_client_handle *c) { return swd_capi::peer_get_remote_ip(SWD_CAPI_CP_(P)); } \
    const char *P##_client_get_client_argv0(P##_client_handle *c) { return swd_capi::peer_get_argv0(SWD_CAPI_CP_(P)); } \
    const char *P##_client_get_client_version(P##_client_handle *c) { return swd_capi::peer_get_version(SWD_CAPI_CP_(P)); } \
    S2C(SWD_CAPI_SV_DEF_SENDER, P)                                                                  \
    C2S(SWD_CAPI_SV_DEF_SETTER, P)                                                                  \
    }

#endif
