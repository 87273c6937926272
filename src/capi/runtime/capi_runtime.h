// The stub runtime shared by every service library: client handles, server handles, per-connection
// records, the pending-request tables, the three senders and the event handlers. A library hands
// it its service descriptor; every exported function is a thin call into here.
#ifndef SWD_CAPI_RUNTIME_H
#define SWD_CAPI_RUNTIME_H

#include "swd_capi.h"
#include "mgd_timer.h"

#include <pthread.h>

#include <cstdint>

namespace swd_capi {

enum class Kind : uint8_t { REQ, NOTE, REPLY };

using GenFn = void (*)();

// Calls a message callback with the argument shape of its kind, cast back to its own type.
using MsgInvoker = void (*)(GenFn fn, void *h, void *msg, uint8_t last, int32_t status, uint32_t xid,
                            void *req_ctx);

enum class Generic : uint8_t { Connect, Disconnect, Error, FlowResume, Filter };
struct GenericArgs {
    void *h;
    void *server;  // server side: the server handle
    int32_t code;
    void *ctx;
    const vidl_ds_service_entry *entries;
    uint32_t count;
};
using GenericInvoker = void (*)(Generic which, GenFn fn, const GenericArgs &a);

// The record library's own encoder and decoder of a message's record: the same bytes and values as
// the engine's walk over rec, in code unrolled for the record. The decoder allocates with malloc
// and, having no free function, refuses a nested record repeated after one that owns memory.
using RecordEncoder = uint64_t (*)(const void *rec, uint8_t *buf, uint64_t len);
using RecordDecoder = int32_t (*)(void *rec, const uint8_t *in, uint64_t len);
// Its releaser: frees, with free, what a decoded record owns.
using RecordReleaser = void (*)(void *rec);

struct MsgDesc {
    uint32_t id;
    const char *name;
    const vidl_record_desc_t *rec;
    Kind kind;
    uint32_t answers;  // REPLY: the other direction's request it answers
    MsgInvoker invoke;
    RecordEncoder encode;
    RecordDecoder decode;
    RecordReleaser release;
};

// One direction's messages; ids run from 1 in order.
struct Direction {
    const MsgDesc *msgs;
    uint32_t count;
    const MsgDesc *find(uint32_t id) const { return id >= 1 && id <= count ? &msgs[id - 1] : nullptr; }
};

constexpr uint32_t kMaxIds = 15;  // ids 1..14 of the largest service; cells 0..14

struct ServiceDesc {
    const char *name;  // service name and exported prefix
    Direction c2s;
    Direction s2c;
    GenericInvoker generic;
};

// The allocator of every decoded record and message buffer: malloc and free.
void *alloc_fn(uint64_t n, void *);
void free_fn(void *p, void *);

// ---- sizes -------------------------------------------------------------------------------------

// Largest encoding of a record: numbers with their widest varint, strings and bytes of up to 256,
// repeated fields of up to 32 elements.
uint64_t max_encoding(const vidl_record_desc_t *rec);
// The first send buffer of a message: length word, largest header, largest record.
uint64_t first_buffer_size(const vidl_record_desc_t *rec);
// Rows of a direction table well formed (ids in order, replies answering a request, records).
bool service_sound(const ServiceDesc *svc);

// ---- client side ---------------------------------------------------------------------------------

struct Client;
int32_t client_create(const ServiceDesc *svc, Client **out, levm_t *loop, void *ctx);
int32_t client_destroy(const ServiceDesc *svc, Client *c);
int32_t client_connect(Client *c, void *ctx);
int32_t client_connect_with_endpoint(Client *c, const vidl_vipc_endpoint *ep, void *ctx);
int32_t client_disconnect(Client *c, void *ctx);
void client_set_generic(Client *c, Generic which, GenFn fn);
// Sets the cell of message id (server-to-client) under the operation op (0 for non-replies).
void client_set_cell(Client *c, uint32_t id, uint32_t op, GenFn fn);
int32_t client_set_service_instance(Client *c, const char *text);
int64_t client_set_tcp_user_timeout(Client *c, uint32_t value);
void client_set_ds_endpoint_factory(Client *c, ferrowel_ds_endpoint_factory_fn fn, void *ctx);
int32_t client_send(Client *c, uint32_t id, const void *rec, uint8_t last, int32_t status, uint32_t xid,
                    void *req_ctx);

// ---- server side ---------------------------------------------------------------------------------

struct Server;
struct Conn;
int32_t server_create(const ServiceDesc *svc, Server **out, levm_t *loop);
int32_t server_destroy(const ServiceDesc *svc, Server *s);
int32_t server_activate(Server *s, const ferrowel_ds_activation *act);
int32_t server_deactivate(Server *s);
int32_t server_bind(Server *s, vidl_vipc_endpoint *ep);
int32_t server_unbind(Server *s);
void server_set_generic(Server *s, Generic which, GenFn fn);
// Sets the handler of message id (client-to-server) under the operation op (0 for non-replies).
void server_set_cell(Server *s, uint32_t id, uint32_t op, GenFn fn);
void server_set_user_context(Server *s, void *ctx);
void *server_get_user_context(Server *s);
int32_t server_set_service_instance(Server *s, const char *text);
int64_t server_set_tcp_user_timeout(Server *s, uint32_t value);
void server_set_ds_endpoint_factory(Server *s, ferrowel_ds_endpoint_factory_fn fn, void *ctx);
vipc_handle_t *server_get_transport(Server *s);

int32_t conn_destroy(const ServiceDesc *svc, Conn *c);
int32_t conn_disconnect(Conn *c);
int32_t conn_send(Conn *c, uint32_t id, const void *rec, uint8_t last, int32_t status, uint32_t xid,
                  void *req_ctx);

// ---- either side: one connection ------------------------------------------------------------------

struct Peer;
Peer *as_peer(Client *c);
Peer *as_peer(Conn *c);
int32_t peer_set_option(Peer *p, int32_t option, uintptr_t value);
void peer_set_user_context(Peer *p, void *ctx);
void *peer_get_user_context(Peer *p);
vipc_handle_t *peer_get_transport(Peer *p);
int32_t peer_get_error_code(Peer *p);
int64_t peer_get_pid(Peer *p);
uint32_t peer_get_remote_ip(Peer *p);
const char *peer_get_argv0(Peer *p);
const char *peer_get_version(Peer *p);

// ---- shared pieces -------------------------------------------------------------------------------

// Sends one frame of message m on t (request: a new entry in pending; reply: last, status and xid).
// 0, -1 or -3; *backlog_full (when given) tells whether the transport refused for a full queue.
int32_t send_frame(vipc_handle_t *t, capi_table *pending, const MsgDesc &m, const void *rec,
                   uint8_t last, int32_t status, uint32_t xid, void *req_ctx, bool *backlog_full = nullptr);
void drain_pending(capi_table *t);

// The handshake deadline of either side: a timer tree driven by loop, each expired leaf stopped
// and its context handed to on_expired. Null when the tree cannot be made or attached.
constexpr uint32_t kHandshakeTimeoutMs = 5000;
mgd_timer_tree_t *deadlines_attach(levm_t *loop, void (*on_expired)(void *ctx));
// Stops the loop driving the tree; the tree is freed later with deadlines_free.
void deadlines_detach(levm_t *loop, mgd_timer_tree_t *tree);
void deadlines_free(mgd_timer_tree_t *tree);

}  // namespace swd_capi

#endif
