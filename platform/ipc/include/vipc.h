/*
 * Message transport: one handle per connection or listener, carrying whole messages over TCP (or,
 * for the directory service, a Unix socket) with its own length framing: each message goes out as
 * [u32 length, most significant byte first][bytes]. Handles run on the event loop they are
 * attached to; their events reach the attached handler on that loop's thread.
 *
 * Results are 0 on success and a negative errno value otherwise, unless said otherwise.
 */
#ifndef VIPC_H
#define VIPC_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "levm.h"
#include "vidl_engine.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vipc_handle vipc_handle_t;

/* A transport endpoint: IPv4 address (host order, 0x7F000001 is 127.0.0.1) and port. */
typedef struct vidl_vipc_endpoint {
    uint32_t ip_addr;
    uint32_t port;
    uint8_t present[1];
} vidl_vipc_endpoint;
enum { VIDL_VIPC_ENDPOINT_IP_ADDR_BIT = 0, VIDL_VIPC_ENDPOINT_PORT_BIT = 1 };
extern const vidl_record_desc_t vidl_vipc_endpoint_desc;
uint64_t vidl_vipc_endpoint_encode_ext(const vidl_vipc_endpoint *rec, uint8_t *buf, uint64_t len,
                                       vidl_iovec_t *iov, uint32_t *iovcnt, uint32_t flags);
int32_t vidl_vipc_endpoint_decode_ext(vidl_vipc_endpoint *rec, const uint8_t *in, uint64_t len,
                                      vidl_alloc_fn alloc, void *ctx, uint32_t flags);
int32_t vidl_vipc_endpoint_duplicate(vidl_vipc_endpoint *dst, const vidl_vipc_endpoint *src,
                                     vidl_alloc_fn alloc, void *ctx);
void vidl_vipc_endpoint_free_ext(vidl_vipc_endpoint *rec, vidl_free_fn free_fn, void *ctx,
                                 uint32_t flags);
/* Sets both members and their presence bits. */
void vipc_endpoint_set(vidl_vipc_endpoint *ep, uint32_t ip_addr, uint32_t port);

/* Events given to the handler (h, event, error, buffer, length, flags). error is 0, or a negative
 * errno value when the event reports a failure (vipc_get_error gives the same). */
enum {
    VIPC_EV_SENT = 0,        /* a buffer given to vipc_send comes back; the handler frees it */
    VIPC_EV_RECEIVED = 1,    /* the buffer given to vipc_receive, filled with one whole message */
    VIPC_EV_CONNECTED = 4,   /* connected; on a listener: h is a new connection (see accept) */
    VIPC_EV_DISCONNECTED = 5,
    VIPC_EV_MSG_WAITING = 6, /* a message of length bytes waits: answer with vipc_receive */
    VIPC_EV_FLOW_RESUME = 7  /* the transport takes data again after a -EAGAIN from vipc_send */
};
typedef void (*vipc_event_handler_t)(vipc_handle_t *h, int event, int error, void *buffer,
                                     uint32_t length, uint32_t flags);

/* Attaches h to loop: its socket is served there and handler runs on the loop's thread. A NULL
 * handler detaches (the connection stays open, its input waits); once that returns, no new
 * handler call starts. Callable from any thread. a, b and c are reserved. A handle's timers run on
 * the clock seam, so a simulated clock drives its connect delay. */
int levm_attach_vipc_handle(levm_t *loop, vipc_handle_t *h, vipc_event_handler_t handler, int a,
                            int b, int c);

/* flags must be 0. */
int vipc_handle_create(int flags, vipc_handle_t **out);
/* Closes the connection without event 5, frees every buffer the transport still holds, and frees
 * the handle after the handler call in progress (if any) has returned. Destroy handles before the
 * loop they are attached to. */
int vipc_handle_destroy(vipc_handle_t *h);
int vipc_handle_set_name(vipc_handle_t *h, const char *name);
const char *vipc_handle_get_name(vipc_handle_t *h);
int vipc_handle_set_user_context(vipc_handle_t *h, void *ctx);
void *vipc_handle_get_user_context(vipc_handle_t *h);
/* The mutex the callers hold around their use of the handle (recursive). The transport never
 * takes it. */
pthread_mutex_t *vipc_get_mutex(vipc_handle_t *h);
levm_t *vipc_get_levm(vipc_handle_t *h);
/* The last failure, as a negative errno value; 0 when none. */
int vipc_get_error(vipc_handle_t *h);

/* Options (value by option): 1, 2 a caller's text (const char *, copied); 3, 4 kept for the
 * callers; 5 the TCP user timeout in seconds (value & 0xff; 0 = the system's); 6 the reach of a
 * listener (VIPC_REACH_*, before vipc_bind). Accepted connections inherit a listener's options. */
enum {
    VIPC_OPT_TEXT1 = 1,
    VIPC_OPT_TEXT2 = 2,
    VIPC_OPT_MODE = 3,
    VIPC_OPT_KIND = 4,
    VIPC_OPT_USER_TIMEOUT = 5,
    VIPC_OPT_REACH = 6
};
int vipc_set_option(vipc_handle_t *h, int option, uintptr_t value);
/* The stored value of options 3 to 6, or the text of options 1 and 2 (as uintptr_t). */
int vipc_get_option(vipc_handle_t *h, int option, uintptr_t *value);

/* Who may reach a listener. Node-scope services are for card-local clients: loopback only (the
 * bind address must be a 127.0.0.0/8 one, 0 meaning the node's). Chassis-scope services listen on
 * the card's chassis-internal address and accept peers only from the chassis's internal range. */
enum { VIPC_REACH_LOOPBACK = 0, VIPC_REACH_CHASSIS = 1 };
/* Service scopes as published in the directory: 1 rack, 2 trust anchor, 3 node (the default). */
enum { VIPC_SCOPE_RACK = 1, VIPC_SCOPE_TRUST_ANCHOR = 2, VIPC_SCOPE_NODE = 3 };
int vipc_reach_for_scope(int32_t scope);
/* The chassis's internal range, for every listener of chassis reach: network and prefix length.
 * Default from SWD_CHASSIS_INTERNAL_NET ("a.b.c.d/n"), else 127.0.0.0/8. */
int vipc_set_chassis_range(uint32_t network, uint32_t prefix_len);
void vipc_get_chassis_range(uint32_t *network, uint32_t *prefix_len);
/* The node's own address, which replaces address 0 in a bind: SWD_NODE_ADDR, else 127.0.0.1. */
uint32_t vipc_node_addr(void);
/* Peers a listener turned away (outside its reach). */
uint64_t vipc_get_refused_count(vipc_handle_t *h);

/* Largest message accepted from the peer (default and ceiling 4 MiB): a peer announcing more is
 * disconnected (event 5, -EMSGSIZE) before anything is allocated for it. */
#define VIPC_MAX_MESSAGE_DEFAULT (4u * 1024u * 1024u)
int vipc_set_max_message_size(vipc_handle_t *h, uint32_t bytes);
/* Send queue limits: vipc_send refuses with -EAGAIN while high bytes wait; event 7 follows once no
 * more than low wait. Defaults 1 MiB and 256 KiB. */
int vipc_set_send_water_marks(vipc_handle_t *h, uint32_t high, uint32_t low);

/* Listens on ep (port 0 picks a free port; address 0 is the node's). The bound address and port
 * are written back into ep. ctx, when not NULL, becomes the user context. */
int vipc_bind(vipc_handle_t *h, int flags, vidl_vipc_endpoint *ep, void *ctx);
/* Listens on a Unix socket path. A socket there that a listener answers on is -EADDRINUSE; one
 * nobody answers on is stale and replaced; any other file is -EEXIST. The socket file is removed
 * at unbind or destroy only if it is still the one this bind made. */
int vipc_bind_path(vipc_handle_t *h, const char *path, void *ctx);
int vipc_unbind(vipc_handle_t *h);
/* Starts connecting; the outcome comes as event 4. A connect delay set earlier holds every later
 * attempt back by that much until a connection succeeds; attempts on a handle are also at least
 * 100 ms apart. */
int vipc_connect(vipc_handle_t *h, int flags, const vidl_vipc_endpoint *ep, void *ctx);
int vipc_connect_path(vipc_handle_t *h, const char *path, void *ctx);
int vipc_set_connect_delay(vipc_handle_t *h, uint32_t delay_ms);
/* Closes (also a pending attempt) and gives event 5 later. Unsent and unfilled buffers are freed
 * by the transport: no event 0 or 1 follows. */
int vipc_disconnect(vipc_handle_t *h, void *ctx);
/* As vipc_disconnect, without event 5. */
int vipc_silent_disconnect(vipc_handle_t *h);

int vipc_is_connected(vipc_handle_t *h);
/* 1 while an attempt waits for its delay or its outcome. */
int vipc_is_connecting(vipc_handle_t *h);
int vipc_get_local_endpoint(vipc_handle_t *h, vidl_vipc_endpoint *ep);
/* The peer (connected) or the target (connecting). -ENOTCONN when none. */
int vipc_get_remote_endpoint(vipc_handle_t *h, vidl_vipc_endpoint *ep);
/* Non-zero when address and port are equal. */
int vipc_endpoint_equals(const vidl_vipc_endpoint *a, const vidl_vipc_endpoint *b);
/* Forgets the peer. */
int vipc_handle_endpoint_init(vipc_handle_t *h);

/* Queues a malloc'd buffer of length bytes (at least 4: one frame) for sending; callable from any
 * thread, messages leave in call order. With nothing queued ahead it is written at once, on the
 * calling thread. 0: taken, event 0 hands it back (always on the loop thread). -EAGAIN: the send
 * queue is full (event 7 follows); any other result: not taken. flags must be 0; tag is kept for
 * the caller. */
int vipc_send(vipc_handle_t *h, void *buffer, uint32_t length, int flags, uint32_t tag);
/* Answers event 6 from inside its handler: buffer (malloc'd, length = the announced length) is
 * taken (0) and comes back filled with event 1. -1: not the moment or a wrong length; -2: the
 * connection is gone. Without an answer the message is skipped. */
int vipc_receive(vipc_handle_t *h, void *buffer, uint32_t length, int flags, uint32_t tag);

#ifdef __cplusplus
}
#endif
#endif
