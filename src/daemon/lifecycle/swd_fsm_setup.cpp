// Daemon timers, the timeout table and the per-card machine set-up.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fsa_set.h"
#include "slotwarden_fsm.h"
#include "swd_core.h"
#include "swd_lifecycle.h"
#include "swd_msgs.h"
#include "swd_plugin.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Sets up the daemon's timers and the state machine of a card, and handles timers that run out.
// swd_timer_init builds the one timer tree, hooks it to the event loop and adds the daemon's own
// leaves; it must run first, because slotwarden_fsm_init_sm_data takes a card's state timer from
// the same tree. slotwarden_fsm_infra_init must also come earlier, as it creates the set the
// machines join. Expired leaves reach swd_timer_expiry_dispatch, which acts by timer type and
// turns a card timer into a machine event. A missing daemon leaf is traced and tolerated; a failed
// machine set-up aborts the process.
#define TP (SWD_TP_BASE_LIFECYCLE + __COUNTER__)

namespace {

// Indexed by timer type, like the periods below. The last name is for the per-card timer, which
// has no period here because its leaf is made with the card's machine.
constexpr const char *kTimerNames[] = {"Wait Plugins Ready", "Invalid chassis PID", "ODL Reconnect",
                                       "Check SC Presence", "Card State Machine"};
constexpr uint64_t kTimerSeconds[SWD_DAEMON_TIMERS] = {1, 60, 30, 300};

// Saturates instead of wrapping: 30 seconds give 30000, while 4294968 seconds would exceed 32 bits
// and give UINT32_MAX.
uint32_t period_ms(const swd_timer_period_t &p) {
    const uint64_t ms = p.seconds * 1000u;
    return ms > UINT32_MAX ? UINT32_MAX : uint32_t(ms);
}

// Has no checks of its own: the caller must know that the type is a daemon timer and that its leaf
// exists.
void rearm(uint32_t type) {
    const uint32_t ms = period_ms(swd_timer_cb.periods[type]);
    mgd_timer_leaf_start(swd_timer_cb.leaves[type], &ms);
}

// The context of the chassis-PID timer comes from the hardware abstraction: two fixed fields that
// need not be terminated.
void invalid_chassis_pid(void *ctx) {
    char text[256];
    if (ctx) {
        const auto *pids = static_cast<const swd_chassis_pid_ctx_t *>(ctx);
        // The length is measured within the field and passed as the precision, so snprintf stops
        // at the field's end even without a terminator. Texts over 19 characters are cut.
        const int exp_len = int(strnlen(pids->expected, sizeof pids->expected));
        const int prog_len = int(strnlen(pids->programmed, sizeof pids->programmed));
        char exp[20], prog[20];
        snprintf(exp, sizeof exp, "%.*s", exp_len, pids->expected);
        snprintf(prog, sizeof prog, "%.*s", prog_len, pids->programmed);
        snprintf(text, sizeof text,
                 "expected PID of %s, but IDPROM is programmed with %s. Please program Chassis IDPROM correctly.", exp,
                 prog);
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Incorrect PIDs exp: %s program: %s\n", exp, prog);
    } else {
        snprintf(text, sizeof text, "incorrect PID programmed in chassis IDPROM. Please program Chassis IDPROM correctly.");
    }
    swd_syslog_wrong_idprom_content("Chassis", text);
}

// The reason goes to the trace and the system log before abort, since nothing runs afterwards.
// Callers rely on it not returning and use their pointers without a further check.
[[noreturn]] void fatal(const char *text) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s\n", text);
    swd_syslog_fsm_init_failure(text);
    abort();
}

} // namespace

extern "C" {

swd_timer_cb_t swd_timer_cb;
swd_fsm_cfg_t swd_fsm_cfg;
fsa_schedulable_set *swd_fsm_set;

const char *swd_timer_type_str(uint32_t type) {
    return type <= SWD_TIMER_CARD_SM ? kTimerNames[type] : "(Unknown Timer Type)";
}

void swd_timer_create_leaves(void) {
    for (uint32_t t = 0; t < SWD_DAEMON_TIMERS; t++) {
        // Existing leaves are kept, so a repeated call fills in just the ones that are missing.
        if (swd_timer_cb.leaves[t]) continue;
        swd_timer_cb.periods[t] = {kTimerSeconds[t], 0};
        swd_timer_cb.leaves[t] = mgd_timer_leaf_new(swd_timer_cb.tree, 0, uint16_t(t), nullptr);
        if (!swd_timer_cb.leaves[t]) {
            char text[128];
            snprintf(text, sizeof text, "Unable to allocate timer leaf for timer type %s (%d)", swd_timer_type_str(t),
                     int(t));
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s\n", text);
        }
    }
}

int swd_timer_init(levm_t *loop) {
    // Forgets the leaves and the tree of an earlier call, so this belongs at start-up, before
    // timers are armed or cards set up.
    memset(&swd_timer_cb, 0, sizeof swd_timer_cb);
    swd_timer_cb.tree = mgd_timer_tree_new(0, 0);
    if (!swd_timer_cb.tree) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Unable to instantiate timer tree\n");
        return 22;
    }
    if (levm_attach_tree_timer(loop, swd_timer_cb.tree, swd_timer_expiry_dispatch, 0, 0, 0, nullptr) < 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: levm attach tree timer failed\n");
        return 22;
    }
    swd_timer_create_leaves();
    return 0;
}

void swd_timer_start(uint32_t type) {
    // A leaf that could not be allocated makes the request a silent no-op; stop and the context
    // accessors follow the same rule.
    if (type >= SWD_DAEMON_TIMERS || !swd_timer_cb.leaves[type]) return;
    rearm(type);
}

void swd_timer_stop(uint32_t type) {
    if (type >= SWD_DAEMON_TIMERS || !swd_timer_cb.leaves[type]) return;
    mgd_timer_leaf_stop(swd_timer_cb.leaves[type]);
}

void *swd_timer_get_context(uint32_t type) {
    if (type >= SWD_DAEMON_TIMERS || !swd_timer_cb.leaves[type]) return nullptr;
    return mgd_timer_leaf_get_context(swd_timer_cb.leaves[type]);
}

void swd_timer_set_context(uint32_t type, void *context) {
    // A null context is ignored, so a context once set cannot be cleared through this call.
    if (type >= SWD_DAEMON_TIMERS || !swd_timer_cb.leaves[type] || !context) return;
    mgd_timer_leaf_set_context(swd_timer_cb.leaves[type], context);
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Setting context for %d, %p, %p\n", int(type),
                static_cast<void *>(swd_timer_cb.leaves[type]), context);
}

void swd_timer_expiry_dispatch(mgd_timer_tree_t *tree, void *) {
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        const uint16_t type = mgd_timer_leaf_get_type(leaf);
        void *ctx = mgd_timer_leaf_get_context(leaf);
        // Type and context are read first, then the leaf is stopped before it is handled. Stopping
        // it later would cancel a rearm made in the switch; not stopping it would let the loop
        // find the same expired leaf again.
        mgd_timer_leaf_stop(leaf);
        switch (type) {
        case SWD_TIMER_WAIT_PLUGINS_READY:
            if (swd_check_for_all_plugins_ready()) {
                swd_plugins_start_isr_handler_thread();
            } else {
                vtrace_line(slotwarden_vtrace_timer, TP, "Waiting for all plugins to be ready ...\n");
                // Polls at the one-second period until the plugins are ready; after that the leaf
                // stays stopped.
                rearm(type);
            }
            break;
        case SWD_TIMER_INVALID_CHASSIS_PID:
            invalid_chassis_pid(ctx);
            // Repeats the system log message every 60 seconds until swd_timer_stop is called for
            // this type.
            rearm(type);
            break;
        case SWD_TIMER_ODL_RECONNECT:
            vtrace_line(slotwarden_vtrace_timer, TP, "Handling ODL reconnection ...\n");
            swd_mgbl_rack_scope_launch();
            break;
        case SWD_TIMER_CHECK_SC_PRESENCE:
            swd_check_sc_presence(true);
            break;
        case SWD_TIMER_CARD_SM: {
            // The context is the card given when slotwarden_fsm_init_sm_data created the leaf.
            auto *card = static_cast<swd_card_info_t *>(ctx);
            if (!card) break;
            swd_card_sm_data_t *sm = &card->sm_data;
            // The event is queued for the machine and not run inside the timer loop. If queuing
            // fails it is just traced, and the stopped leaf does not retry.
            if (slotwarden_fsm_asynchronous_schedule_on_ev_timer_expired(sm->machine, 0, swd_fsm_get_machine_id(sm)) < 0)
                vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Failed to schedule async ev_timer_expired event\n",
                            card->location_name);
            break;
        }
        default:
            break;
        }
    }
}

void swd_syslog_wrong_idprom_content(const char *what, const char *text) {
    ysm_errmsg(ysm_msg_rec_slotwarden_wrong_idprom_content_getfn(), 4, what ? what : "", text ? text : "");
}

void swd_syslog_fsm_init_failure(const char *text) {
    ysm_errmsg(ysm_msg_rec_slotwarden_init_failure_getfn(), 3, text ? text : "");
}

void swd_fsm_cfg_init(swd_fsm_cfg_t *cfg) {
    // Defaults are matched to configuration words by position, so a word added in the middle needs
    // its value at the same place.
    static constexpr int32_t kDefaults[SWD_FSM_CFG_WORDS] = {8,   6,  300, 300, 90,  4,   60, 15, 100, 200, 200, 250,
                                                             900, 40, 600, 100, 20,  60,  5,  720, 30, 180, 3,   240};
    if (cfg) memcpy(cfg->word, kDefaults, sizeof kDefaults);
}

void slotwarden_fsm_infra_init(levm_t *loop) {
    fsa_set_vtrace_parent_handle(slotwarden_vtrace_sm_dbg);
    swd_fsm_set = fsa_schedulable_set_create(loop, 1, 256);
    if (!swd_fsm_set) fatal("Unable to create card state machine schedulable set");
}

int32_t swd_fsm_get_machine_id(const swd_card_sm_data_t *sm) {
    // A card without a machine gives 0, which is also the id of slot 0.
    return sm && sm->machine ? sm->machine->id : 0;
}

// The mutex and the state timer exist before the machine is first run: the initial state's hook
// locks the mutex and its entry handler may stop the timer. A card left without a machine would
// have hooks running on nothing, so a failed allocation ends start-up like the other two.
void slotwarden_fsm_init_sm_data(uint32_t slot, uint32_t state) {
    swd_card_info_t *card = swd_get_card_info(slot);
    if (!card) return;
    // Falls back to a plain name, such as "0/5" for slot 5, so that later traces can still name
    // the card.
    if (swd_build_slot_location_name(0, 0, card) != 0)
        snprintf(card->location_name, sizeof card->location_name, "0/%d", int(slot));
    swd_card_sm_data_t *sm = &card->sm_data;
    sm->card = card;
    char text[128];
    // pthread functions return the error and do not set errno, hence strerror(rc).
    const int rc = pthread_mutex_init(&sm->fsm_mutex, nullptr);
    if (rc != 0) {
        snprintf(text, sizeof text, "Failed to init pthread mutex for slot %d's card FSM - %s", int(slot), strerror(rc));
        fatal(text);
    }
    sm->state_timer = mgd_timer_leaf_new(swd_timer_cb.tree, 0, SWD_TIMER_CARD_SM, card);
    if (!sm->state_timer) {
        snprintf(text, sizeof text, "Unable to allocate timer leaf for timer type %s (%d)",
                 swd_timer_type_str(SWD_TIMER_CARD_SM), int(SWD_TIMER_CARD_SM));
        fatal(text);
    }
    auto *m = static_cast<slotwarden_fsm *>(calloc(1, sizeof(slotwarden_fsm)));
    if (!m) {
        snprintf(text, sizeof text, "Unable to allocate card state machine for slot %d", int(slot));
        fatal(text);
    }
    // Machine and user pointer are linked both ways before slotwarden_fsm_init_sm, because the
    // initial state's hook and entry handler find the card data through them.
    sm->machine = m;
    *slotwarden_fsm_user(m) = sm;
    slotwarden_fsm_init_sm(m, state);
    // The slot number serves as the id that swd_fsm_get_machine_id later passes along with timer
    // events.
    m->id = int32_t(slot);
    char name[16];
    snprintf(name, sizeof name, "FSM #%d", int(slot));
    slotwarden_fsm_set_name(m, name);
    slotwarden_fsm_add_to_set(m, swd_fsm_set);
}

} // extern "C"
