/*
 * Event manager: one event loop per thread, on epoll. Handlers attached to a loop run on the
 * thread blocked in levm_block. Attach/detach and levm_exit_from_block may be called from any
 * thread.
 */
#ifndef LEVM_H
#define LEVM_H

#include <stdint.h>
#include "vitc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct levm levm_t;
struct mgd_timer_tree;

/* flags must be 0. NULL with errno on failure. */
levm_t *levm_create(const char *name, int flags);
/* Runs handlers until levm_exit_from_block; returns the code given there. -EBUSY when the loop is
 * already blocked on some thread, -EINVAL for NULL. */
int levm_block(levm_t *loop);
/* Makes the block return after the current handler and its delayed items. An exit asked for
 * while the loop is not blocked ends the next block at once. 0, or -EINVAL. */
int levm_exit_from_block(levm_t *loop, int code);
/* Runs the delayed items still queued, then frees the loop and its attachments (never the
 * attached descriptors, channels or trees). Refused, with a message on stderr, while blocked. */
void levm_destroy(levm_t *loop);
const char *levm_name(levm_t *loop);
/* Non-zero when called on the thread currently blocked in this loop. */
int levm_on_loop_thread(levm_t *loop);

/* Inter-thread channel: cb(channel, ctx) runs on the loop thread while the channel holds entries
 * (it should drain it). mode and prio are kept for callers (a lower prio runs first when several
 * channels are ready). A NULL cb detaches (-ENOENT when not attached). Negative on failure.
 * Detach a channel before destroying it. A detach from the loop thread (also from the channel's
 * own callback) means the cb never runs again; from another thread, it does not run again after
 * the one call that may be in progress. The same holds for descriptors and trees. */
typedef void (*levm_vitc_cb)(vitc_handle_t h, void *ctx);
int levm_attach_vitc_handle(levm_t *loop, vitc_handle_t h, levm_vitc_cb cb, int mode, int prio,
                            void *ctx, void *reserved);

/* Managed timer tree: cb(tree, ctx) runs on the loop thread whenever a leaf of the tree has
 * expired (the callback walks mgd_timer_tree_first_expired and stops or restarts each leaf; one
 * left expired makes the cb run again at once). a, b and c are reserved. A NULL cb detaches.
 * Negative on failure: -EBUSY when another loop drives the tree. */
typedef void (*levm_tree_timer_cb)(struct mgd_timer_tree *tree, void *ctx);
int levm_attach_tree_timer(levm_t *loop, struct mgd_timer_tree *tree, levm_tree_timer_cb cb,
                           int a, int b, int c, void *ctx);

/* Runs fn(arg) later on the loop, after the current handler (items run in the order queued).
 * Callable from any thread. 0, or non-zero when not queued. */
int levm_delayed_ev_item_enqueue(levm_t *loop, void (*fn)(void *), void *arg);

/* Descriptor attachment, for the platform's own transports (vipc, directory service, mq).
 * events are EPOLLIN/EPOLLOUT/EPOLLPRI/EPOLLRDHUP bits, level-triggered unless EPOLLET is among
 * them (errors and hang-ups are always reported); cb(fd, revents, ctx) runs on the loop thread.
 * Attaching a descriptor again replaces its callback and events. Negative errno on failure
 * (-ENOENT: not attached).
 * EPOLLET asks for a report only when the descriptor becomes ready: the callback then reads until
 * it is drained, or calls levm_modify_fd, which reports it again if it is still ready. */
typedef void (*levm_fd_cb)(int fd, uint32_t revents, void *ctx);
int levm_attach_fd(levm_t *loop, int fd, uint32_t events, levm_fd_cb cb, void *ctx);
int levm_modify_fd(levm_t *loop, int fd, uint32_t events);
int levm_detach_fd(levm_t *loop, int fd);

#ifdef __cplusplus
}
#endif
#endif
