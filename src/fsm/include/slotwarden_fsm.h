/*
 * The card state machine: one machine record per managed slot, the state/event/transition
 * catalogue, the message-sequence-chart trace channels, initialisation and the synchronous
 * event entry points. The callbacks the machine makes into the daemon are declared in
 * slotwarden_fsm_callbacks.h.
 */
#ifndef SLOTWARDEN_FSM_H
#define SLOTWARDEN_FSM_H

#include <stdint.h>

#include "slotwarden_fsm_ids.h"
#include "vtrace.h"

#ifdef __cplusplus
extern "C" {
#endif

struct levm;
typedef struct fsa_schedulable_set fsa_schedulable_set;
typedef struct slotwarden_fsm slotwarden_fsm;
typedef void (*slotwarden_fsm_release_fn)(slotwarden_fsm *m);

/* The daemon allocates this record itself, zero-filled, at exactly this size. */
struct slotwarden_fsm {
    uint32_t state;                    /* 0 until initialised */
    int32_t id;                        /* shown in every chart line as slotwarden_fsm:<id> */
    slotwarden_fsm_release_fn release; /* stored, never called */
    fsa_schedulable_set *set;          /* receives the machine's asynchronous events */
    void *user;                        /* the daemon's per-card data; callbacks get its address */
};

/* Results of the transition functions and entry points. */
enum {
    SLOTWARDEN_FSM_OK = 0,
    SLOTWARDEN_FSM_NO_TRANSITION = -1,
    SLOTWARDEN_FSM_ILLEGAL_STATE = -2,
    SLOTWARDEN_FSM_NO_TRACE = -3,
    SLOTWARDEN_FSM_NO_MACHINE = -4,
};

/* Catalogue. Ids above the end marker answer the end marker's name and an empty description. */
const char *slotwarden_fsm_get_state_name(uint32_t state);
const char *slotwarden_fsm_get_state_description(uint32_t state);
const char *slotwarden_fsm_get_event_name(uint32_t event);
const char *slotwarden_fsm_get_event_description(uint32_t event);
const char *slotwarden_fsm_get_transition_name(uint32_t transition);
const char *slotwarden_fsm_get_transition_description(uint32_t transition);

/* Record accessors. */
void **slotwarden_fsm_user(slotwarden_fsm *m);
int slotwarden_fsm_set_state(slotwarden_fsm *m, uint32_t state);
void slotwarden_fsm_set_release_function(slotwarden_fsm *m, slotwarden_fsm_release_fn fn);

/* Runs the entry step of state (its state-change hook, then its entry handler), then makes the
 * record an IDLE machine with a fresh id. 0; -2 when state is not IDLE (the record is left as the
 * hook wrote it); -3 when the trace channels cannot be opened; -4 for a null machine. */
int slotwarden_fsm_init_sm(slotwarden_fsm *m, uint32_t state);
/* Declares the machine as a chart entity under name. 0, -3, or -4 for a null machine. */
int slotwarden_fsm_set_name(slotwarden_fsm *m, const char *name);
/* Process-wide ids, 0 first. */
int32_t fsa_get_unique_id(void);

/* Trace channels "kovl_msc" and "kovl_infra_msc". */
extern vtrace_hdl_t fsa_vtrace_handle;
extern vtrace_hdl_t fsa_vtrace_infra_handle;
void fsa_set_vtrace_parent_handle(vtrace_hdl_t parent);
int fsa_initialize_vtrace_handle(void);
int fsa_enable_configuration(struct levm *loop);

#ifdef __cplusplus
}
#if UINTPTR_MAX == UINT64_MAX
static_assert(sizeof(slotwarden_fsm) == 32, "the daemon allocates 32 bytes per machine");
#endif
#endif

#endif
