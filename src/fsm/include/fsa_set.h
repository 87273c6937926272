/*
 * Schedulable sets: machines that share one event loop. Each priority level is a bounded queue of
 * event records with a pool of preallocated records; the loop drains a level whenever its queue
 * holds records and runs each event's transition on the loop's thread. Posting takes no memory.
 */
#ifndef FSA_SET_H
#define FSA_SET_H

#include <pthread.h>
#include <stdint.h>

#include "levm.h"
#include "slotwarden_fsm.h"
#include "vitc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct fsa_event_record {
    int32_t class_id;  /* always 1: the card machine */
    uint32_t event_id;
    slotwarden_fsm *machine;
    void *data;        /* the data block of a data-carrying event, else null */
    int32_t arg;       /* the poster's; never read */
} fsa_event_record;

typedef struct fsa_set_level {
    vitc_handle_t queue;
    vitc_handle_t pool;
    fsa_event_record *records;
    fsa_schedulable_set *set;
} fsa_set_level;

struct fsa_schedulable_set {
    int32_t depth;
    int32_t levels;
    fsa_set_level *level;
    pthread_mutex_t mutex;
    levm_t *loop;
};

/* levels >= 1 priorities of depth >= 1 records each, attached to loop. Null on any failure, with
 * everything undone. */
fsa_schedulable_set *fsa_schedulable_set_create(levm_t *loop, int levels, int depth);
/* Call on the loop's thread or while the loop does not run, after the last post. 0. */
int fsa_schedulable_set_destroy(fsa_schedulable_set *set);

int slotwarden_fsm_add_to_set(slotwarden_fsm *m, fsa_schedulable_set *set);
fsa_schedulable_set *slotwarden_fsm_get_set(slotwarden_fsm *m);
void slotwarden_fsm_remove_from_set(slotwarden_fsm *m);

/* The common body of the asynchronous entry points. 0 once the record is queued (it will run);
 * -1 when nothing was queued (*rec null), and then the data stays the poster's. */
int fsa_set_post_event(slotwarden_fsm *m, void *data, int priority, int arg, fsa_schedulable_set *set,
                       int32_t class_id, uint32_t event_id, fsa_event_record **rec);
/* The loop's callback of one level: runs every queued record, taking them from the queue in runs
 * of up to FSA_SET_DISPATCH_RUN; a run's records go back to the pool (as copies run) before its
 * transitions start. While posts stream in faster than they run, it pauses briefly after a short
 * run, so that the next one is longer. */
#define FSA_SET_DISPATCH_RUN 32
void fsa_set_dispatch(vitc_handle_t queue, void *level);

#ifdef __cplusplus
}
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(fsa_event_record) == 32, "event records are 32 bytes");
#endif
#endif

#endif
