/*
 * Managed timers: a tree of one-shot leaves, each with a 16-bit type and a context, driven by the
 * clock seam (so a stepped simulation clock fires them without real waiting). Attached to an
 * event loop with levm_attach_tree_timer.
 */
#ifndef MGD_TIMER_H
#define MGD_TIMER_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mgd_timer_tree mgd_timer_tree_t;
typedef struct mgd_timer_leaf mgd_timer_leaf_t;

/* a and b are reserved (callers pass 0). Leaves still on a tree are freed with it. Freeing a tree
 * that a loop still drives is refused (message on stderr): detach it first. */
mgd_timer_tree_t *mgd_timer_tree_new(int a, int b);
void mgd_timer_tree_free(mgd_timer_tree_t *tree);
mgd_timer_leaf_t *mgd_timer_leaf_new(mgd_timer_tree_t *tree, int a, uint16_t type, void *context);
void mgd_timer_leaf_free(mgd_timer_leaf_t *leaf);
/* Arms (or re-arms) the leaf to expire *period_ms milliseconds from now. 0, or EINVAL. */
int mgd_timer_leaf_start(mgd_timer_leaf_t *leaf, const uint32_t *period_ms);
/* Disarms the leaf (stopping a stopped leaf is fine). 0, or EINVAL. */
int mgd_timer_leaf_stop(mgd_timer_leaf_t *leaf);
/* Non-zero while armed (also once expired and not yet stopped or restarted). */
int mgd_timer_leaf_running(mgd_timer_leaf_t *leaf);
uint16_t mgd_timer_leaf_get_type(mgd_timer_leaf_t *leaf);
void *mgd_timer_leaf_get_context(mgd_timer_leaf_t *leaf);
void mgd_timer_leaf_set_context(mgd_timer_leaf_t *leaf, void *context);
/* The armed leaf with the earliest deadline that has passed, or NULL. The leaf stays armed until
 * stopped or restarted, so callers stop (or restart) it before asking again. */
mgd_timer_leaf_t *mgd_timer_tree_first_expired(mgd_timer_tree_t *tree);
/* Milliseconds until the earliest armed deadline (0 when one has passed), or -1 when none. */
int64_t mgd_timer_tree_next_deadline_ms(mgd_timer_tree_t *tree);

/* For the event loop that drives the tree: fn(ctx) is called whenever the earliest deadline may
 * have come closer (a leaf armed, or the clock moved while a leaf is armed). It runs under the
 * tree's lock, on whatever thread armed the leaf or moved the clock, so it must only wake its
 * loop. NULL clears it; once that call returns the old fn is never called again. 0, EINVAL, or
 * EBUSY when another fn is already set (a tree is driven by one loop). */
typedef void (*mgd_timer_tree_notify_fn)(void *ctx);
int mgd_timer_tree_set_notify(mgd_timer_tree_t *tree, mgd_timer_tree_notify_fn fn, void *ctx);

#ifdef __cplusplus
}
#endif
#endif
