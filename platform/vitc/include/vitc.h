/*
 * Inter-thread channel: a bounded FIFO of pointers with an eventfd that is readable while the
 * channel holds entries. Safe for many producers and many consumers.
 */
#ifndef VITC_H
#define VITC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct vitc_channel *vitc_handle_t;

/* Creates a channel of capacity entries, 1 to 2^20 (flags, a and b must be 0). 0 with *h set,
 * or errno (EINVAL for a bad argument). */
int vitc_handle_create(uint32_t capacity, int flags, int a, int b, vitc_handle_t *h);
/* Lays a new channel's slots four to a line instead of one, for a free list: one side refills it
 * in runs (vitc_put_many) and the other takes an entry at a time, usually far behind, so that the
 * two meet in a line only at a run's edge. Call before the channel's first put and before any
 * other thread or event loop uses it. 0; EBUSY once it has had entries or a watcher; EINVAL. */
int vitc_handle_pack(vitc_handle_t h);
/* Adds rec at the tail. 0, or EAGAIN when the channel is full (never blocks), EINVAL. */
int vitc_put(vitc_handle_t h, void *rec);
/* Adds recs[0..n) at the tail in order, as far as there is room: 0 when all went in, EAGAIN
 * when only the first *put did (never blocks), EINVAL. */
int vitc_put_many(vitc_handle_t h, void *const *recs, uint32_t n, uint32_t *put);
/* Takes the head into *rec. 0, -1 when the channel is empty, or a positive errno. */
int vitc_get(vitc_handle_t h, void **rec);
/* vitc_get for a caller that is the channel's only getter while it runs (its own lock keeps any
 * other out) on a channel no event loop watches: the head moves without an atomic
 * read-modify-write. On a watched channel it is vitc_get. */
int vitc_get_exclusive(vitc_handle_t h, void **rec);
/* Takes up to max entries from the head, oldest first, into recs[0..*got): 0 with *got >= 1, -1
 * when the channel is empty, or EINVAL. For a consumer that drains: after it has taken entries it
 * calls again until -1. Until that call the descriptor may stay readable over an empty channel,
 * so that entries arriving while the consumer drains cost no clear and raise of the descriptor
 * each; the call that returns -1 settles it. */
int vitc_get_many(vitc_handle_t h, void **recs, uint32_t max, uint32_t *got);
/* Detach the channel from every event loop first. */
void vitc_handle_destroy(vitc_handle_t h);
uint32_t vitc_count(vitc_handle_t h);
uint32_t vitc_capacity(vitc_handle_t h);
/* The descriptor that polls readable while the channel holds entries (for levm). The channel
 * keeps it up to date from the first call on; until then its puts and gets make no syscall. */
int vitc_event_fd(vitc_handle_t h);

#ifdef __cplusplus
}
#endif
#endif
