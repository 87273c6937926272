// Event hooks, the card's event-history ring, the two data-taking actions and the operator
// messages of the transition actions.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/time.h>

#include "slotwarden_fsm.h"
#include "slotwarden_fsm_callbacks.h"
#include "swd_lifecycle.h"
#include "swd_msgs.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Keeps a record of what each card's state machine receives and does, turns card events into
// client notices and emits the operator messages. The logging hooks trace an event or transition,
// then append it to the card's ring through swd_fsm_event_hist_add, which takes fsm_mutex itself.
// Event data is one heap block: the logging hook copies its text, and
// swd_fsm_post_card_state_change or swd_fsm_free_event_data frees it, so logging has to come
// first. The message functions stand apart and touch no card state.
#define TP (SWD_TP_BASE_FSM_EVENTS + __COUNTER__)

namespace {

swd_card_sm_data_t *sm_of(void **user) { return user ? static_cast<swd_card_sm_data_t *>(*user) : nullptr; }
const char *loc(const swd_card_sm_data_t *sm) { return sm->card ? sm->card->location_name : ""; }

// Transition 0 in the ring record marks it as an event; swd_fsm_log_transition does the reverse
// with event 0. The data is only read here and stays with the caller.
void log_event(void **user, const void *data, uint32_t event) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm) return;
    vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - Received %s\n", loc(sm),
                slotwarden_fsm_get_event_name(event));
    swd_fsm_event_hist_add(sm, event, 0, data);
}

const char *s(const char *t) { return t ? t : ""; }

} // namespace

extern "C" {

// A failed lock is traced and the caller carries on, as nothing is returned to tell it so.
void swd_fsm_lock(swd_card_sm_data_t *sm) {
    if (!sm) return;
    const int rc = pthread_mutex_lock(&sm->fsm_mutex);
    if (rc) vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Faild to get FSM mutex lock - %s\n", loc(sm), strerror(rc));
}

void swd_fsm_unlock(swd_card_sm_data_t *sm) {
    if (!sm) return;
    const int rc = pthread_mutex_unlock(&sm->fsm_mutex);
    if (rc)
        vtrace_line(slotwarden_vtrace_sm_err, TP, "[SM ERR]: %s - Faild to release FSM mutex lock - %s\n", loc(sm),
                    strerror(rc));
}

void swd_fsm_log_event(void **user, uint32_t, uint32_t, uint32_t, uint32_t event) { log_event(user, nullptr, event); }

void swd_fsm_log_async_event(void **user, void *data, uint32_t, uint32_t, uint32_t, uint32_t event) {
    log_event(user, data, event);
}

void swd_fsm_log_transition(void **user, uint32_t tid, uint32_t, uint32_t) {
    swd_card_sm_data_t *sm = sm_of(user);
    if (!sm) return;
    vtrace_line(slotwarden_vtrace_sm_event, TP, "[SM EVENT]: %s - Transition %s\n", loc(sm),
                slotwarden_fsm_get_transition_name(tid));
    swd_fsm_event_hist_add(sm, 0, tid, nullptr);
}

void swd_fsm_event_hist_add(swd_card_sm_data_t *sm, uint32_t event, uint32_t transition, const void *data) {
    if (!sm) return;
    struct timeval now;
    gettimeofday(&now, nullptr);
    swd_fsm_lock(sm);
    // The modulo keeps the index inside the array whatever value the field holds.
    const uint32_t next = sm->event_hist_next % SWD_EVENT_HIST_SIZE;
    swd_fsm_event_hist_rec_t &r = sm->event_hist[next];
    // The number is taken under the lock and so gives the write order. The time was read before
    // the lock, so two threads can store times that run slightly backwards.
    r.seq = sm->event_hist_seq++;
    r.state = sm->cur_state;
    r.event = event;
    r.transition = transition;
    r.time = {int64_t(now.tv_sec), int64_t(now.tv_usec)};
    if (data) {
        // Copies the whole field without looking for its end, so the event's text must be at least
        // as large as the record's; the next line terminates a text that fills it.
        memcpy(r.text, static_cast<const swd_card_event_t *>(data)->text, sizeof r.text);
        r.text[sizeof r.text - 1] = '\0';
    } else {
        r.text[0] = '\0';
    }
    sm->event_hist_next = (next + 1) % SWD_EVENT_HIST_SIZE;
    // One slot stays unused so that first equal to next can mean empty. With a size of 8, first 0
    // and next 7, this write fills slot 7, next becomes 0 and first moves to 1, dropping the
    // oldest record.
    if (sm->event_hist_next == sm->event_hist_first)
        sm->event_hist_first = (sm->event_hist_first + 1) % SWD_EVENT_HIST_SIZE;
    swd_fsm_unlock(sm);
}

uint32_t swd_fsm_event_hist_count(const swd_card_sm_data_t *sm) {
    if (!sm) return 0;
    // Adding the size first keeps the unsigned subtraction from wrapping: with size 8, next 0 and
    // first 1 this gives 7, the most the ring can hold.
    return (sm->event_hist_next + SWD_EVENT_HIST_SIZE - sm->event_hist_first) % SWD_EVENT_HIST_SIZE;
}

// Takes ownership of data, which must come from malloc or calloc, and frees it on every path, even
// when there is no card or the event is 0 and no notice goes out.
void swd_fsm_post_card_state_change(void **user, void *data) {
    swd_card_sm_data_t *sm = sm_of(user);
    auto *ev = static_cast<swd_card_event_t *>(data);
    if (sm && sm->card && ev && ev->event != 0) {
        if (sm->initial_notif_sent == 1) {
            swd_notify_oir_event(sm->card, 2, EV_STATE_CHANGE, ev);
        } else {
            // The text is handed on as a plain string here, so it is terminated first; the other
            // branch passes the whole record.
            ev->text[sizeof ev->text - 1] = '\0';
            swd_notify_initial_card_state(sm->card, sm->oir_event_type, ev->event, ev->text);
            // From now on this card's events take the state-change branch, until the idle entry
            // handler clears the flag.
            sm->initial_notif_sent = 1;
        }
    }
    free(data);
}

// For transitions that have no use for the data but still own it; NULL is fine.
void swd_fsm_free_event_data(void **, void *data) { free(data); }

// ---- Operator messages ------------------------------------------------------------------------

#define SWD_EMIT(lower, sev, ...) ysm_errmsg(ysm_msg_rec_slotwarden_##lower##_getfn(), sev, __VA_ARGS__)

// SWD_EMIT pastes its first argument into the name of the message record's getter, so that word
// must match an existing getter. s() replaces a NULL string with an empty one.
void swd_syslog_cpu_error(const char *location) { SWD_EMIT(cpu_error, 3, s(location)); }
void swd_syslog_cpu_ierr(const char *location) { SWD_EMIT(cpu_ierr, 3, s(location)); }
void swd_syslog_cpu_mcerr(const char *location) { SWD_EMIT(cpu_mcerr, 3, s(location)); }
void swd_syslog_cpu_thermtrip(const char *location) { SWD_EMIT(cpu_thermtrip, 3, s(location)); }
void swd_syslog_disk_fatal_event(const char *location) { SWD_EMIT(disk_fatal_event, 4, s(location)); }
void swd_fsm_syslog_idprom_init_failure(const char *text) { SWD_EMIT(idprom_init_failure, 4, s(text)); }
void swd_syslog_kdump_create_failed(const char *location) { SWD_EMIT(kdump_create_failed, 3, s(location)); }
void swd_syslog_kdump_file(const char *location, const char *core_file) {
    SWD_EMIT(kdump_file, 5, s(location), s(core_file));
}
void swd_syslog_kdump_mnt_failed(const char *location) { SWD_EMIT(kdump_mnt_failed, 3, s(location)); }
void swd_syslog_kdump_timeout(const char *location) { SWD_EMIT(kdump_timeout, 3, s(location)); }
void swd_syslog_mtd_format_failed(const char *location) { SWD_EMIT(mtd_format_failed, 3, s(location)); }
void swd_syslog_mtd_mkvol_failed(const char *location) { SWD_EMIT(mtd_mkvol_failed, 3, s(location)); }
void swd_syslog_oir_inserted(const char *location) { SWD_EMIT(oir_inserted, 5, s(location)); }
// The PID goes before the location; both are strings, so the compiler would not notice a swap.
void swd_syslog_oir_removed(const char *pid, const char *location) { SWD_EMIT(oir_removed, 5, s(pid), s(location)); }
void swd_syslog_unsupported_config(const char *text) { SWD_EMIT(unsupported_config, 1, s(text)); }
void swd_syslog_zapdisk_done(const char *location) { SWD_EMIT(zapdisk_done, 5, s(location)); }
void swd_syslog_zapdisk_started(const char *location) { SWD_EMIT(zapdisk_started, 5, s(location)); }

} // extern "C"
