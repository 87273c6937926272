// Runs the generated tables: one transition function for every event.
#include "kovl_engine.h"

namespace kovl {
namespace {

struct Outcome {
    bool taken;
    uint32_t final_state;
};

struct Call {
    slotwarden_fsm *m;
    void **user;
    int32_t id;
    void *data;
    bool data_event;
    bool data_taken;
    const void *pairing;
    vtrace_hdl_t ch;
};

void run_actions(Call &c, uint16_t first, uint8_t count) {
    for (uint8_t i = 0; i < count; ++i) {
        const ActionRef &a = kActions[first + i];
        if (a.data) {
            a.data(c.user, c.data);
            c.data_taken = true;  // the action owns the block now, whatever follows
        } else {
            a.plain(c.user);
        }
    }
}

// Leaves transient state x through its first completion whose guard holds. block is the number of
// x's first completion line; each completion path writes its lines from its offset on.
Outcome complete(Call &c, uint32_t x, uint32_t block) {
    const StateInfo &st = kStates[x];
    for (uint8_t i = 0; i < st.comp_count; ++i) {
        const Completion &k = kCompletions[st.comp_first + i];
        if (k.guard && !k.guard(c.user)) continue;
        const uint32_t tp = block + k.offset;
        msc(c.ch, tp, c.id);
        swd_fsm_log_transition(c.user, k.tid, x, k.to);
        run_actions(c, k.act_first, k.act_count);
        enter_state(c.m, k.tid, k.to);
        if (kStates[k.to].transient) return complete(c, k.to, tp + 1);
        msc(c.ch, tp + 1, c.id, c.pairing);
        return {true, k.to};
    }
    return {false, 0};
}

} // namespace

void enter_state(slotwarden_fsm *m, uint32_t tid, uint32_t s) {
    void **user = user_of(m);
    if (kStates[s].transient_hook)
        swd_fsm_trans_state_change_trace(user, tid, s);
    else
        swd_fsm_state_change_trace(user, tid, s);
    if (kStates[s].entry) kStates[s].entry(user);
}

namespace {

// The transition function's body, for a caller that holds the machine's lock.
__attribute__((always_inline)) inline int run_body(slotwarden_fsm *m, uint32_t e, void *data, vtrace_hdl_t ch) {
    const EventInfo &ev = kEvents[e];
    const int32_t id = m->id;
    const uint32_t state = m->state;
    Call c{m, user_of(m), id, data, ev.has_data != 0, false, &state, ch};
    int rc;
    if (state == 0 || state > kStateCount) {
        msc(c.ch, ev.tp_illegal, id, state);
        rc = SLOTWARDEN_FSM_ILLEGAL_STATE;
    } else {
        const AltSpan span = kIndex[e][state];
        for (uint16_t i = 0; i < span.count; ++i) {
            const Alternative &a = kAlternatives[span.first + i];
            if (a.guard && !a.guard(c.user)) continue;
            msc(c.ch, a.tp, id, c.pairing);
            if (a.log) {
                if (c.data_event)
                    swd_fsm_log_async_event(c.user, data, a.tid, state, a.to, e);
                else
                    swd_fsm_log_event(c.user, a.tid, state, a.to, e);
            }
            run_actions(c, a.act_first, a.act_count);
            enter_state(m, a.tid, a.to);
            uint32_t final_state = a.to;
            if (kStates[a.to].transient) {
                const Outcome o = complete(c, a.to, a.tp + 1u);
                // A transient state that does not complete hands over to the next alternative;
                // what already ran stays done.
                if (!o.taken) continue;
                final_state = o.final_state;
            } else {
                msc(c.ch, a.tp + 1u, id, c.pairing);
            }
            store_state(m, final_state);
            return SLOTWARDEN_FSM_OK;
        }
        msc(c.ch, ev.tp_nomatch, id, slotwarden_fsm_get_state_name(m->state));
        rc = SLOTWARDEN_FSM_NO_TRANSITION;
    }
    // Nothing took the event: its data would otherwise be lost, and a waiting client unanswered.
    if (c.data_event && data && !c.data_taken) swd_fsm_free_event_data(c.user, data);
    if (ev.is_request) swd_fsm_unhandled_request(c.user, e, state, rc);
    return rc;
}

} // namespace

int run_event(slotwarden_fsm *m, uint32_t e, void *data, vtrace_hdl_t ch) {
    if (!m) return SLOTWARDEN_FSM_NO_MACHINE;
    MachineLock lock(m);
    return run_body(m, e, data, ch);
}

int run_event_held(slotwarden_fsm *m, uint32_t e, void *data, vtrace_hdl_t ch) { return run_body(m, e, data, ch); }

int sync_entry(slotwarden_fsm *m, uint32_t e, void *data) {
    slotwarden_fsm *const copy = m;
    const vtrace_hdl_t ch = active_channel();
    msc(ch, 3111 + 2 * e, static_cast<const void *>(&copy));
    if (!m) return SLOTWARDEN_FSM_NO_MACHINE;
    msc(ch, 3112 + 2 * e, m->id, static_cast<const void *>(&copy));
    return run_event(m, e, data, ch);
}

} // namespace kovl
