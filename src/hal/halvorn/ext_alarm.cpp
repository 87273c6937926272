// External alarm-contact configuration: the pin table kept in step with the management agent's
// configuration database (a subscription re-reads every entry), and the validation that refuses a
// change of a pin's entry (the operator clears the alarm and removes the configuration first).
// Everything of the agent runs on the daemon's main loop, where the handle is created.
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "halvorn_irq.h"
#include "levm.h"
#include "mgd_timer.h"
#include "odl.h"
#include "vtrace.h"

namespace halvorn::irq {
namespace {

// Keeps a table of four alarm-contact pins equal to the configuration and judges changes to it.
// pull_cb rebuilds the table from the session it is handed. validate_cb starts a small state
// machine that walks the differences over a second socket, which the rivet callbacks set and
// close. While that socket is missing, advance starts a timer, and on_retry later continues the
// work and delivers the result. Both paths share one agent handle, so the configuration part has
// to be initialised before the validation.
constexpr uint32_t kNamespace = 0x45f8ca9d;
constexpr const char *kList = "/alarm-contact-config/alarm-contact";
constexpr uint32_t kPins = 4;
// Counted per step, not per validation: with the socket down throughout, attempts 1 to 4 each wait
// 2 s and the fifth ends the step, which makes 8 s for each of the two steps.
constexpr uint32_t kAttempts = 5, kRetryMs = 2000;

// Guards g_pins alone. The session and validation state below has no lock and relies on being used
// on the main loop only.
std::mutex g_pins_mu;
AlarmPin g_pins[kPins];

odl_handle_t mgmtdb_alm_hdl = nullptr;
// -1 means that there is no session. advance decides by this value whether to call or to wait, so
// closing the descriptor and resetting it belong together.
int rivet_socket = -1;
vtrace_hdl_t g_odl_trace = nullptr;
// Set during a validation: the pin's entry is changed in a way that is refused; a pin number
// outside the table.
uint32_t val_alm_contact[kPins];
bool g_bad_pin = false;
uint32_t g_bad_pin_num = 0;

levm_t *main_loop() { return swd_cb.main_levm; }

void ea_rivet_cleanup(const char *who) {
    trace_isr("[HALVORN ISR]: Inside Cleaning up rivet socket %d (via %s)\n\n", rivet_socket, who);
    // Shutdown and activation both come through here, so the second of them finds -1. Without this
    // test it would close a number that may by then belong to another descriptor.
    if (rivet_socket < 0) return;
    trace_isr("[HALVORN ISR]: Cleaning up rivet socket %d (via %s)\n\n", rivet_socket, who);
    close(rivet_socket);
    rivet_socket = -1;
}

void rivet_connected_cb(odl_handle_t h, uint64_t code, int fd, uint64_t ctx) {
    trace_isr("[HALVORN ISR]: Entered rivet_connected_cb hdl %p, error code %lx rivet_fd %d context %lx\n\n",
              static_cast<void *>(h), code, fd, ctx);
    if (code != 0) return;
    trace_isr("[HALVORN ISR]: Success, setting the global socket\n\n");
    // From here on the descriptor is closed by ea_rivet_cleanup.
    rivet_socket = fd;
}

void rivet_activated_cb(odl_handle_t h, uint64_t code, uint64_t ctx) {
    trace_isr("[HALVORN ISR]: Entered rivet_activated_cb hdl %p, error code %lx context %lx\n\n", static_cast<void *>(h), code, ctx);
    // The old socket has to go first: the connect below leads to rivet_connected_cb, which
    // overwrites the variable, and the old descriptor would leak.
    ea_rivet_cleanup("ea_odl_rivet_activated_cb");
    if (code == 0) trace_isr("[HALVORN ISR]: rivet-activate OK\n\n");
    else if (code == ODL_RIVET_BUSY) trace_isr("[HALVORN ISR]: rivet-activate BUSY\n\n");
    else trace_isr("[HALVORN ISR]: rivet-activate ERROR\n\n");
    if (int rc = odl_rivet_invoke_connect_session(h, rivet_connected_cb, 0))
        trace_isr("[HALVORN ISR]: rivet-activate ERROR, error code %lx\n\n", uint64_t(int64_t(rc)));
}

void rivet_shutdown_cb(odl_handle_t h, uint64_t code, uint64_t ctx) {
    trace_isr("[HALVORN ISR]: RIVET Shutdown: hdl %p, error code %lx context %lx\n\n", static_cast<void *>(h), code, ctx);
    ea_rivet_cleanup("ea_odl_rivet_shutdown_cb");
}

// Gives the caller no socket by itself. A new one arrives by way of rivet_activated_cb and then
// rivet_connected_cb, so rivet_socket has to be tested again afterwards.
void restart_session() {
    odl_rivet_shutdown(mgmtdb_alm_hdl);
    odl_rivet_activate(mgmtdb_alm_hdl);
}

// Passes rc through, so that a caller can log and return in one statement. A negative pin selects
// the text without a pin number.
int kvs_failed(const char *call, int rc, int pin) {
    if (pin < 0)
        trace_isr("[HALVORN ISR]: Failed to %s libmgmtdb API: %s (%d): %s \n\n", call, mgmtdb_strerror(rc), rc,
                  mgmtdb_strerror(mgmtdb_lasterr()));
    else
        trace_isr("[HALVORN ISR]: Failed to %s libmgmtdb API: %s (%d): %s pinnum(%d)\n\n", call, mgmtdb_strerror(rc), rc,
                  mgmtdb_strerror(mgmtdb_lasterr()), pin);
    return rc;
}

// The lock covers just this copy. The slow session reads happen before it and do not hold up a
// thread that asks for a pin.
void store(const AlarmPin (&t)[kPins]) {
    std::lock_guard<std::mutex> g(g_pins_mu);
    for (uint32_t i = 0; i < kPins; i++) g_pins[i] = t[i];
}

// A failure in the first two calls leaves the stored table as it was. A later one stores the
// entries read so far, and the pins not reached then count as not configured.
int pull_cb(odl_handle_t, int sock, uint64_t) {
    trace_isr("[HALVORN ISR]: alm pull cb function called\n\n");
    if (int rc = kvs_set_namespace(sock, kNamespace)) return kvs_failed("kvs_set_namespace", rc, -1);
    int n = 0;
    if (int rc = kvs_num_instances(sock, &n, kList)) return kvs_failed("kvs_num_instances", rc, -1);
    trace_isr("[HALVORN ISR]: called num_alm_configured %d\n\n", n);
    // Built aside and stored whole: the interrupt threads never see a half-read table.
    AlarmPin t[kPins] = {};
    for (int i = 0; i < n; i++) {
        AlarmPin e{};
        uint32_t pin = 0;
        int32_t sev = 0;
        char path[128];
        snprintf(path, sizeof path, "%s[%d]/num", kList, i);
        if (kvs_exists(sock, path) == 1) {
            // The comma operator stores the partial table before the error code becomes the return
            // value. The pin is not known yet, so the log gets the list index in its place.
            if (int rc = kvs_get_u_int32(sock, &pin, path)) return store(t), kvs_failed("kvs_get_u_int32", rc, i);
            trace_isr("[HALVORN ISR]: Pinnum is [%d] \n\n", int(pin));
        }
        snprintf(path, sizeof path, "%s[%d]/desc", kList, i);
        if (kvs_exists(sock, path) == 1) {
            if (int rc = kvs_get_str(sock, e.desc, sizeof e.desc, path)) return store(t), kvs_failed("kvs_get_str", rc, int(pin));
            trace_isr("[HALVORN ISR]: pinnum %d's desc is %s \n\n", int(pin), e.desc);
        }
        snprintf(path, sizeof path, "%s[%d]/severity", kList, i);
        // An absent leaf is no error: the severity stays 0, just as an absent description stays
        // empty.
        if (kvs_exists(sock, path) == 1) {
            if (int rc = kvs_get_enum_value(sock, &sev, path)) return store(t), kvs_failed("kvs_get_enum_value", rc, int(pin));
            trace_isr("[HALVORN ISR]: pinnum %d's sev is %d \n\n", int(pin), int(sev));
        }
        // The table has four pins and four severities: anything else stays out of it.
        if (pin >= kPins || sev < 0 || sev > 3) {
            trace_isr("[HALVORN ISR ERROR]: alarm-contact entry %d left out: pin %u severity %d (pins 0-3, severities 0-3)\n\n",
                      i, pin, int(sev));
            continue;
        }
        // The range check has to come before this narrowing: a pin of 258 would turn into 2 here.
        e.pin = uint8_t(pin);
        e.severity = uint8_t(sev);
        e.configured = 1;
        // Indexed by pin and not by list position. If a pin occurs twice, the later entry replaces
        // the earlier one.
        t[pin] = e;
    }
    store(t);
    return 0;
}

int val_diff_iter(mgmtdb_keypath_t *kp, int op, mgmtdb_value_t *oldv, mgmtdb_value_t *, void *state) {
    trace_isr("[HALVORN ISR]: val_diff_iter: oldv=0x%x op=%u state=0x%x\n\n", unsigned(uintptr_t(oldv)), unsigned(op),
              unsigned(uintptr_t(state)));
    const mgmtdb_value_t &first = kp->v[0][0];
    if (kp->len == 0) {
        trace_isr("[HALVORN ISR]: Unexpected keypath, leaf_type: %d\n\n", -1);
    } else if (first.type == MGMTDB_T_XMLTAG) {
        trace_isr("[HALVORN ISR]: XMLTAG, let's check the leaf\n\n");
    } else if (first.type == MGMTDB_T_UINT32) {
        // A number at the front of the path is the pin of a list entry. Paths that begin with a
        // tag are only logged, as the verdict is made per entry.
        const uint32_t pin = first.v.u32;
        trace_isr("[HALVORN ISR]: Type UINT32, let's extract the value: %d\n\n", int(pin));
        // Deleting an entry outside the table is let through, so that a wrong pin number can still
        // be removed from the configuration.
        if (pin >= kPins && op != MGMTDB_OP_DELETED) {
            g_bad_pin = true;
            g_bad_pin_num = pin;
        } else if (pin < kPins && op == MGMTDB_OP_MODIFIED) {
            // Only a modified entry is refused; creating or deleting one for pins 0 to 3 sets no
            // flag. Changing pin 2 sets val_alm_contact[2], and conclude then returns -1.
            val_alm_contact[pin] = 1;
            trace_isr("[HALVORN ISR]: Global array updated for pin# (%d)\n\n", int(pin));
        }
    } else {
        trace_isr("[HALVORN ISR]: Unexpected keypath, leaf_type: %d\n\n", int(first.type));
    }
    // The walk goes on after a refused entry, so one validation can report several pins.
    return MGMTDB_ITER_CONTINUE;
}

// ---- Validation: the session calls with their retries on timers of the main loop ---------------

struct Validation {
    mgmtdb_trans_ctx_t *tctx = nullptr;
    uint32_t step = 0;    // 0 namespace, 1 differences
    uint32_t attempt = 1; // 1..5
    int rc = 0;
    // No socket has the number -1, so this value makes call_step attach the transaction before its
    // first session call.
    int attached_to = -1;
    // Cleared by conclude, so that a timer which still fires afterwards is ignored by on_retry.
    bool active = false;
};
Validation g_val;
mgd_timer_tree_t *g_tree = nullptr;
mgd_timer_leaf_t *g_retry = nullptr;

// -2 stands for a session that has to be set up again, and a failed attach is folded into it.
// advance restarts the session on -2 and takes any other value as the outcome of the step.
int call_step() {
    if (g_val.attached_to != rivet_socket) {
        // A restarted session: the transaction goes to the new socket first.
        if (rivet_attach(rivet_socket, 0, g_val.tctx) != 0) return -2;
        g_val.attached_to = rivet_socket;
    }
    const int th = g_val.tctx->thandle;
    return g_val.step == 0 ? rivet_set_namespace(rivet_socket, th, kNamespace)
                           : rivet_diff_iterate(rivet_socket, th, val_diff_iter, 0, val_alm_contact);
}

// Begins with the code of the last session call and replaces it by -1 once a pin was refused, so
// calls that all succeeded can still end in a rejection. Each flagged pin gets its own message.
int conclude() {
    int result = g_val.rc;
    for (uint32_t pin = 0; pin < kPins; pin++) {
        if (!val_alm_contact[pin]) continue;
        char text[160];
        snprintf(text, sizeof text,
                 "CONFIG ERR: config not supported. Please clear the alarm if active and then remove the config, "
                 "alarm-contact for pin#%u ",
                 pin);
        trace_isr("[HALVORN ISR]: %s\n", text);
        mgmtdb_trans_seterr(g_val.tctx, text);
        result = -1;
    }
    if (g_bad_pin) {
        char text[160];
        snprintf(text, sizeof text, "CONFIG ERR: alarm-contact pin#%u does not exist, pins are 0-3 ", g_bad_pin_num);
        trace_isr("[HALVORN ISR]: %s\n", text);
        mgmtdb_trans_seterr(g_val.tctx, text);
        result = -1;
    }
    g_val.active = false;
    return result;
}

// Runs the attempts until one needs a wait: ODL_VALIDATE_PENDING then, the result once done.
int advance() {
    // The position is kept in g_val and not in locals, so a call from the timer resumes at the
    // same step and attempt.
    while (g_val.step < 2) {
        if (g_val.attempt > kAttempts) {
            g_val.step++;
            g_val.attempt = 1;
            continue;
        }
        if (rivet_socket < 0) {
            // Later attempts only wait: asking again each time would tear down the session that is
            // still coming up.
            if (g_val.attempt == 1) restart_session();
            // The session comes back on this loop meanwhile: wait on its timer, not in it.
            if (g_val.attempt++ < kAttempts) {
                // The comparison uses the count before the increment: attempt 4 still waits and
                // leaves 5 behind, while attempt 5 leaves 6, which the test at the top of the loop
                // takes as used up.
                mgd_timer_leaf_start(g_retry, &kRetryMs);
                return ODL_VALIDATE_PENDING;
            }
            continue;
        }
        g_val.rc = call_step();
        if (g_val.rc == -2) {
            restart_session();
            // No timer is needed here: if the restart closed the socket, the next pass finds it
            // below 0 and waits there.
            g_val.attempt++;
            continue;
        }
        g_val.step++;
        g_val.attempt = 1;
        // Any remaining error ends the walk at once; reading differences makes no sense after the
        // namespace could not be set.
        if (g_val.rc != 0) break;
    }
    return conclude();
}

void on_retry(mgd_timer_tree_t *tree, void *) {
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        // Has to come before advance, which may start this same timer again; stopping it
        // afterwards would cancel the new wait.
        mgd_timer_leaf_stop(leaf);
        if (!g_val.active) continue;
        mgmtdb_trans_ctx_t *tctx = g_val.tctx;
        const int rc = advance();
        // validate_cb has already answered with pending, so the final result has to be delivered
        // by this call. While advance is still waiting nothing is sent, as the timer leads back
        // here.
        if (rc != ODL_VALIDATE_PENDING) odl_trans_validate_done(tctx, rc);
    }
}

int validate_cb(mgmtdb_trans_ctx_t *tctx, mgmtdb_keypath_t *kp, mgmtdb_value_t *value, void *) {
    char kpbuf[256], xp[1024], vbuf[256];
    mgmtdb_pp_kpath(kpbuf, sizeof kpbuf, kp);
    trace_isr("[HALVORN ISR]: Keypath Buf %s\n\n", kpbuf);
    // A flag left over from the previous validation would refuse this one.
    for (uint32_t &f : val_alm_contact) f = 0;
    g_bad_pin = false;
    mgmtdb_xpath_pp_kpath(xp, sizeof xp, kNamespace, kp);
    trace_isr("[HALVORN ISR]: dump keypath tpid ## _pp  %s() xpath_pp_kpath = %s\n\n", "swd_halvorn_ext_alarm_ea_validate_cb", xp);
    if (value) {
        mgmtdb_pp_value(vbuf, sizeof vbuf, value);
        trace_isr("[HALVORN ISR]: dump_value  tpid##0   %s() %s = %s\n\n", "swd_halvorn_ext_alarm_ea_validate_cb", "val", vbuf);
    } else {
        trace_isr("[HALVORN ISR]: dump_value  tpid##1   %s() %s = %s\n\n", "swd_halvorn_ext_alarm_ea_validate_cb", "val", "NULL");
    }
    g_val = Validation{tctx, 0, 1, 0, -1, true};
    if (rivet_socket >= 0) {
        const bool ok = rivet_attach(rivet_socket, 0, tctx) == 0;
        // Recorded only on success. After a failed attach the -1 remains, and call_step tries
        // again.
        if (ok) g_val.attached_to = rivet_socket;
        trace_isr(ok ? "[HALVORN ISR]: rivet_attach in vali_cb SUCCESS \n\n" : "[HALVORN ISR]: rivet_attach in vali_cb FAIL \n\n");
    }
    return advance();
}

void error_cb(odl_handle_t h, uint64_t code) {
    trace_isr("[HALVORN ISR]: ERROR callback: hdl %p, error_code %lx\n", static_cast<void *>(h), code);
}
int trans_init_cb(odl_handle_t, uint64_t) {
    trace_isr("[HALVORN ISR]: Inside ea_odl_trans_init_cb \n\n");
    return 0;
}
int trans_finish_cb(odl_handle_t, uint64_t) {
    trace_isr("[HALVORN ISR]: Inside ea_odl_trans_finish_cb \n\n");
    return 0;
}
int context_cb(odl_handle_t, uint64_t ctx) {
    trace_isr("[HALVORN ISR]: context=%lx\n\n", ctx);
    return 0;
}
void oper_up_cb(odl_handle_t h, uint64_t code, uint64_t ctx) {
    trace_isr("[HALVORN ISR]: OPER actviated: hdl %p, error code %lx context %lx\n\n", static_cast<void *>(h), code, ctx);
}
void oper_down_cb(odl_handle_t h, uint64_t code, uint64_t ctx) {
    trace_isr("[HALVORN ISR]: OPER Shutdown: hdl %p, error code %lx context %lx\n\n", static_cast<void *>(h), code, ctx);
}

int mgmtdb_init_here() {
    if (mgmtdb_alm_hdl) return 0; // once per process
    vtrace_set_process_name("slotwarden");
    // Tested apart from the handle: if an earlier attempt failed further down, the trace channel
    // is still open and must not be opened twice.
    if (!g_odl_trace) vtrace_open_internal(&g_odl_trace, "odl", 40000, 64, "src/hal/halvorn", "halvorn_misc", nullptr);
    vtrace_enable_configuration(g_odl_trace, main_loop());
    const char *svc = "swd_alm_conf_";
    if (odl_handle_create(&mgmtdb_alm_hdl, main_loop(), svc, g_odl_trace, 0) != 0) {
        mgmtdb_alm_hdl = nullptr;
        trace_isr("[HALVORN ISR]: failed to create alm odl handle for svc: %s \n\n", svc);
        return -1;
    }
    trace_isr("[HALVORN ISR]: alm odl handle created successfully for svc: %s \n\n", svc);
    odl_set_verbosity(mgmtdb_alm_hdl, 1);
    // The callbacks are in place before the activation below, so the first events already find
    // them.
    odl_set_error_callback(mgmtdb_alm_hdl, error_cb);
    odl_set_trans_init_callback(mgmtdb_alm_hdl, trans_init_cb);
    odl_set_trans_finish_callback(mgmtdb_alm_hdl, trans_finish_cb);
    odl_set_trans_validate_init_callback(mgmtdb_alm_hdl, context_cb);
    odl_set_trans_validate_stop_callback(mgmtdb_alm_hdl, context_cb);
    if (odl_conf_register_namespace(mgmtdb_alm_hdl, 0, pull_cb, kNamespace, "alarm-contact-config/alarm-contact") == 0)
        trace_isr("[HALVORN ISR]: register namespace success\n\n");
    if (odl_conf_activate(mgmtdb_alm_hdl) != 0) {
        trace_isr("[HALVORN ISR]: failed to activate alm odl handle \n\n");
        odl_handle_destroy(mgmtdb_alm_hdl);
        // The handle also marks the setup as done. Left set after the failure, it would make the
        // next call return 0 at the top without trying again.
        mgmtdb_alm_hdl = nullptr;
        return -1;
    }
    trace_isr("[HALVORN ISR]: success to activate alm odl handle \n\n");
    return 0;
}

int validate_init_here() {
    // The configuration setup creates this handle and therefore has to have succeeded first.
    if (!mgmtdb_alm_hdl) return -1;
    if (!g_tree) {
        g_tree = mgd_timer_tree_new(0, 0);
        // A single leaf serves all retries, as advance starts it again for each wait.
        g_retry = g_tree ? mgd_timer_leaf_new(g_tree, 0, 0, nullptr) : nullptr;
        if (!g_retry || levm_attach_tree_timer(main_loop(), g_tree, on_retry, 0, 0, 0, nullptr) != 0) {
            trace_isr("[HALVORN ISR ERROR]: no retry timer for the alarm-contact validation\n\n");
            return -1;
        }
    }
    const odl_valpoint_t vp{"ea_validate", validate_cb, mgmtdb_alm_hdl};
    if (int rc = odl_oper_register_valpoint(mgmtdb_alm_hdl, &vp)) {
        trace_isr("[HALVORN ISR]: odl_oper_register for '%s' failed with rc %lx\n\n", vp.name, uint64_t(int64_t(rc)));
        return rc;
    }
    odl_set_oper_activated_callback(mgmtdb_alm_hdl, oper_up_cb);
    odl_set_oper_shutdown_callback(mgmtdb_alm_hdl, oper_down_cb);
    odl_set_rivet_activated_callback(mgmtdb_alm_hdl, rivet_activated_cb);
    odl_set_rivet_shutdown_callback(mgmtdb_alm_hdl, rivet_shutdown_cb);
    if (int rc = odl_oper_activate(mgmtdb_alm_hdl)) trace_isr("[HALVORN ISR]: odl_oper_activate failed with rc %lx\n\n", uint64_t(int64_t(rc)));
    // A failure here is logged but does not fail the setup, because advance asks for the session
    // again when it finds no socket.
    if (int rc = odl_rivet_activate(mgmtdb_alm_hdl)) trace_isr("[HALVORN ISR]: odl_rivet_activate failed with rc %lx\n\n", uint64_t(int64_t(rc)));
    return 0;
}

// The handle lives on the main loop: from another thread (the base board's interrupt thread
// enables the pins) the call runs there and its result comes back (the main loop runs by then).
int on_main_loop(int (*fn)()) {
    levm_t *loop = main_loop();
    if (!loop) return -1;
    // On the loop's own thread the call has to be direct: queueing it and then waiting would block
    // the very thread that should run it.
    if (levm_on_loop_thread(loop)) return fn();
    struct Call {
        int (*fn)() = nullptr;
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        int rc = -1;
    };
    auto *c = new Call;
    c->fn = fn;
    if (levm_delayed_ev_item_enqueue(loop, [](void *a) {
            auto *call = static_cast<Call *>(a);
            const int rc = call->fn();
            // The mutex is held through the notify. The waiter deletes the object as soon as it
            // can take the mutex, so a notify after the release could touch freed memory.
            std::lock_guard<std::mutex> g(call->mu);
            call->rc = rc;
            call->done = true;
            call->cv.notify_all();
        }, c) != 0) {
        // The item was not queued, so nothing else refers to the object. Once it is queued, only
        // the waiter below may delete it.
        delete c;
        return -1;
    }
    std::unique_lock<std::mutex> g(c->mu);
    // The predicate covers a loop that finished before this wait began as well as spurious
    // wakeups. There is no timeout, so the caller stays here until the loop gets to the item.
    c->cv.wait(g, [&] { return c->done; });
    const int rc = c->rc;
    // Released before the delete, since the lock's destructor would otherwise unlock a mutex that
    // no longer exists.
    g.unlock();
    delete c;
    return rc;
}

} // namespace

AlarmPin alarm_pin(uint32_t pin) {
    // Returns a copy made under the lock, so a later configuration change does not alter what the
    // caller holds. A pin of 4 or more gives a default entry.
    std::lock_guard<std::mutex> g(g_pins_mu);
    return pin < kPins ? g_pins[pin] : AlarmPin{};
}

} // namespace halvorn::irq

using namespace halvorn::irq;

extern "C" {
// Both calls block until the main loop has run them, and return -1 when there is no loop or the
// item cannot be queued.
int swd_halvorn_ext_alm_mgmtdb_init(void) { return on_main_loop(mgmtdb_init_here); }
int swd_halvorn_ext_alm_validate_init(void) { return on_main_loop(validate_init_here); }
}
