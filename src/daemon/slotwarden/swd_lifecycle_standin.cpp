// Stand-in for the card lifecycle part, until it is built: the least start-up needs of it (daemon
// timers, the timeout table, the machines' set and per-card set-up, the initial card notice) and
// the state hooks of the generated no-op callbacks (swd_lifecycle_noop.cpp). The lifecycle part
// replaces this file and the generated one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fsa_set.h"
#include "mgd_timer.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_msgs.h"
#include "swd_plugin.h"
#include "swd_trace.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Prepares the daemon's timers and the card state machines, and keeps each card's record in step
// with its machine. swd_timer_init has to run before a timer can be started, and
// slotwarden_fsm_infra_init before slotwarden_fsm_init_sm_data, which adds each new machine to the
// shared swd_fsm_set. After start-up, expiries reach on_expiry through the loop the tree was
// attached to, and swd_noop_state_change copies a machine's new state into the card's data.
#define TP (SWD_TP_BASE_LIFECYCLE + __COUNTER__)
static_assert(SWD_TP_BASE_LIFECYCLE + 40 <= SWD_TP_BASE_NOT_BUILT, "trace-point block of the lifecycle stand-in");

namespace {

struct DaemonTimer {
    const char *name;
    uint32_t period_ms;
    mgd_timer_leaf_t *leaf;
};
// The position in this table is the timer type: swd_timer_init gives leaf i the type i, and
// on_expiry tests for 0 and 3 by number. Reordering the rows would attach the wrong action to a
// timer.
DaemonTimer timers[4] = {{"Wait Plugins Ready", 1000, nullptr},
                         {"Invalid chassis PID", 60000, nullptr},
                         {"ODL Reconnect", 30000, nullptr},
                         {"Check SC Presence", 300000, nullptr}};
mgd_timer_tree_t *tree;

void on_expiry(mgd_timer_tree_t *t, void *) {
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(t)) {
        const uint16_t type = mgd_timer_leaf_get_type(leaf);
        // Stopped before its action runs: the loop then moves on to the next expired leaf, and the
        // restart of type 0 below is not undone by a late stop. Each timer fires once per start;
        // this function itself rearms type 0 alone.
        mgd_timer_leaf_stop(leaf);
        if (type == 0) {
            if (swd_check_for_all_plugins_ready())
                swd_plugins_start_isr_handler_thread();
            else
                swd_timer_start(0);
        } else if (type == 3) {
            swd_check_sc_presence(true);
        }
    }
}

} // namespace

extern "C" {

swd_fsm_cfg_t swd_fsm_cfg;
fsa_schedulable_set *swd_fsm_set;

int swd_timer_init(levm_t *loop) {
    tree = mgd_timer_tree_new(0, 0);
    if (!tree) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to instantiate timer tree\n");
        return 22;
    }
    if (levm_attach_tree_timer(loop, tree, on_expiry, 0, 0, 0, nullptr) < 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: levm attach tree timer failed\n");
        return 22;
    }
    // The leaves come last, once the tree is attached. Until then every leaf pointer is null, and
    // swd_timer_start and swd_timer_set_context return without doing anything.
    for (uint16_t i = 0; i < 4; i++) timers[i].leaf = mgd_timer_leaf_new(tree, 0, i, nullptr);
    return 0;
}

void swd_timer_start(uint32_t type) {
    if (type >= 4 || !timers[type].leaf) return;
    // The period comes from the table, so a caller picks a type and not a duration: type 3 runs
    // for 300000 ms, which is five minutes.
    mgd_timer_leaf_start(timers[type].leaf, &timers[type].period_ms);
}

void swd_timer_set_context(uint32_t type, void *context) {
    if (type >= 4 || !timers[type].leaf) return;
    mgd_timer_leaf_set_context(timers[type].leaf, context);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Setting context for %d, %p, %p\n\n", int(type),
                static_cast<void *>(timers[type].leaf), context);
}

void swd_fsm_cfg_init(swd_fsm_cfg_t *cfg) {
    static const int32_t defaults[SWD_FSM_CFG_WORDS] = {8,   6,   300, 300, 90, 4,   60,  15,  100, 200, 200, 250,
                                                        900, 40,  600, 100, 20, 60,  5,   720, 30,  180, 3,   240};
    memcpy(cfg->word, defaults, sizeof defaults);
}

void slotwarden_fsm_infra_init(levm_t *loop) {
    fsa_set_vtrace_parent_handle(slotwarden_vtrace_sm_dbg);
    // Creation failure ends the process here, so slotwarden_fsm_init_sm_data can use the set
    // without testing it.
    swd_fsm_set = fsa_schedulable_set_create(loop, 1, 256);
    if (!swd_fsm_set) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to create card state machine schedulable set\n");
        swd_syslog_init_failure("Unable to create card state machine schedulable set");
        abort();
    }
}

void slotwarden_fsm_init_sm_data(uint32_t slot, uint32_t state) {
    swd_card_info_t *card = swd_get_card_info(slot);
    if (!card) return;
    // Without a built location name the card is named by its slot alone: slot 5 becomes "0/5".
    if (swd_build_slot_location_name(0, 0, card) != 0)
        snprintf(card->location_name, sizeof card->location_name, "0/%d", int(slot));
    swd_card_sm_data_t *sm = &card->sm_data;
    sm->card = card;
    auto *m = static_cast<slotwarden_fsm *>(calloc(1, sizeof(slotwarden_fsm)));
    sm->machine = m;
    if (!m) return;
    if (pthread_mutex_init(&sm->fsm_mutex, nullptr) != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to create FSM mutex for slot %d\n", int(slot));
        swd_syslog_init_failure("Unable to create card state machine mutex");
        abort();
    }
    *slotwarden_fsm_user(m) = sm;
    // The user pointer is set ahead of this call because swd_noop_state_change finds the card's
    // data through such a pointer and ignores a transition while it is null.
    slotwarden_fsm_init_sm(m, state);
    m->id = int32_t(slot);
    char name[32];
    snprintf(name, sizeof name, "FSM #%d", int(slot));
    slotwarden_fsm_set_name(m, name);
    slotwarden_fsm_add_to_set(m, swd_fsm_set);
}

void swd_notify_initial_card_state(swd_card_info_t *card, uint32_t oir_type, uint32_t card_event, const char *text) {
    if (!card) return;
    char reason[SWD_ERRBUF_LEN];
    // Types 1 and 2 get a made-up "unknown" IDPROM if none was read. The flag is set only when
    // that succeeds, so a failure leaves the card marked as unread.
    if ((oir_type == 1 || oir_type == 2) && !card->idprom_read && swd_create_unknown_idprom(card, reason, sizeof reason) == 0)
        card->idprom_read = 1;
    swd_card_event_t &ev = card->last_card_event;
    memset(&ev, 0, sizeof ev);
    // Type 3 overrides the caller's card_event with event 3; the other types keep what was passed.
    ev.event = oir_type == 3 ? 3 : card_event;
    snprintf(ev.text, sizeof ev.text, "Initial discovered state: %s - '%s'", card->location_name, text ? text : "");
    ev.time = uint64_t(time(nullptr));
    card->sm_data.oir_event_type = oir_type;
    // Appended after the event record and the OIR type are filled in, so the ring code is handed a
    // card that already describes this notice.
    swd_oir_ring_append(rack_db, card, oir_type);
    card->sm_data.initial_notif_sent = 1;
}

// The state hooks of the no-op callbacks: the machine record and the card's data follow the state.
void swd_noop_state_change(void **user, uint32_t to, int machine_state) {
    if (!user || !*user) return;
    auto *sm = static_cast<swd_card_sm_data_t *>(*user);
    // The card's copy follows on each call; the machine's own state field is written only when
    // machine_state is nonzero and a machine exists.
    sm->cur_state = to;
    if (machine_state && sm->machine) sm->machine->state = to;
}

} // extern "C"
