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

levm_t *levm_create(const char *name, int flags);
/* Runs handlers until levm_exit_from_block; returns the code given there. */
int levm_block(levm_t *loop);
int levm_exit_from_block(levm_t *loop, int code);
void levm_destroy(levm_t *loop);
const char *levm_name(levm_t *loop);
/* Non-zero when called on the thread currently blocked in this loop. */
int levm_on_loop_thread(levm_t *loop);

/* Inter-thread channel: cb(channel, ctx) runs on the loop thread while the channel holds entries
 * (it should drain it). mode and prio are kept for callers (a lower prio runs first when several
 * channels are ready). A NULL cb detaches. Negative on failure. */
typedef void (*levm_vitc_cb)(vitc_handle_t h, void *ctx);
int levm_attach_vitc_handle(levm_t *loop, vitc_handle_t h, levm_vitc_cb cb, int mode, int prio,
                            void *ctx, void *reserved);

/* Managed timer tree: cb(tree, ctx) runs on the loop thread whenever a leaf of the tree has
 * expired (the callback walks mgd_timer_tree_first_expired). Negative on failure. */
typedef void (*levm_tree_timer_cb)(struct mgd_timer_tree *tree, void *ctx);
int levm_attach_tree_timer(levm_t *loop, struct mgd_timer_tree *tree, levm_tree_timer_cb cb,
                           int a, int b, int c, void *ctx);

/* Runs fn(arg) later on the loop, after the current handler. 0, or non-zero when not queued. */
int levm_delayed_ev_item_enqueue(levm_t *loop, void (*fn)(void *), void *arg);

/* Descriptor attachment, for the platform's own transports (vipc, directory service, mq).
 * events are EPOLLIN/EPOLLOUT bits; cb(fd, revents, ctx) runs on the loop thread. Attaching a
 * descriptor again replaces its callback and events. */
typedef void (*levm_fd_cb)(int fd, uint32_t revents, void *ctx);
int levm_attach_fd(levm_t *loop, int fd, uint32_t events, levm_fd_cb cb, void *ctx);
int levm_modify_fd(levm_t *loop, int fd, uint32_t events);
int levm_detach_fd(levm_t *loop, int fd);

#ifdef __cplusplus
}
#endif
#endif
