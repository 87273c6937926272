// Management data export: the Manageability thread and its loop, the two scopes' handles with
// their callpoints, the key iterators the views share and their small conversions.
//
// Every handle is created, registered, activated and destroyed on the Manageability loop, the
// loop its callbacks run on: a tear-down can then never free a handle under a running callback,
// and the context is touched by that one thread only. Other threads post their request.
#include "swd_mgbl.h"

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>

#include "backplane_slotid.h"
#include "nodeid.h"
#include "swd_core.h"
#include "swd_lifecycle.h"
#include "swd_tracepoints.h"
#include "swd_util.h"
#include "vtrace.h"

// Opens, fills and closes the two odl handles, of which at most one is open at a time, because
// each launch tears down the other scope's handle first. A launch checks that the node address is
// known, builds the daemon name, creates the handle, registers the callpoint tables over a range
// of location keys and activates last. At request time the key iterators step through locations
// with a next cursor, and the conversions turn keys into slots, cards and text. The handle fields
// in mgbl_ctx double as state: a non-null handle counts as an established connection.
#define TP (SWD_TP_BASE_MGBL + __COUNTER__)
// Each place that uses this macro gets its own trace-point number from __COUNTER__, in source
// order. Adding a trace in the middle therefore shifts the numbers of the later ones, and a trace
// that takes its format from a table shares one number for all its rows.
#define MGBL(...) vtrace_line(slotwarden_vtrace_mgbl, TP, __VA_ARGS__)

// Null until swd_mgbl_init allocates it, and kept from then on. The *_on_loop functions use it
// without a check, since on_mgbl_loop has already tested it, so a direct call to them needs the
// context to exist.
swd_mgbl_ctx_t *mgbl_ctx = nullptr;

namespace {

// Between swd_mgbl_init and the thread: the loop exists (or could not be made) before init returns,
// so that no launch can find the context without its loop.
struct Start {
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by mu, and reset before each thread creation. It becomes true on success and on
    // failure alike, so the waiter in swd_mgbl_init has to look at ctx->loop to learn which it
    // was.
    bool settled = false;
};
// Allocated once and never freed, so the mutex and condition variable stay usable for the detached
// thread even while static objects are being destroyed at exit.
Start &start() {
    static Start *s = new Start;
    return *s;
}

// Thread body: makes the loop, reports the outcome to swd_mgbl_init, then stays in levm_block for
// as long as the loop runs. Both exits clear thread_running, which lets a later swd_mgbl_init
// create a new thread instead of taking the path for a running one.
void *swd_mgbl_thread(void *) {
    swd_set_thread_name("Manageability");
    swd_mgbl_ctx_t *ctx = mgbl_ctx;
    ctx->thread_running = 1;
    levm_t *loop = levm_create("swd_mgbl_interface", 0);
    {
        // The loop pointer and settled change under the same lock, so when swd_mgbl_init wakes and
        // sees settled it also sees the final value of ctx->loop, null included.
        std::lock_guard<std::mutex> g(start().mu);
        ctx->loop = loop;
        if (!loop) ctx->thread_running = 0;
        start().settled = true;
        start().cv.notify_all();
    }
    if (!loop) {
        MGBL("[MGBL] ERROR: Unable to instantiate Manageability Thread LEVM\n");
        return nullptr;
    }
    levm_block(loop);
    ctx->tid = pthread_t();
    ctx->thread_running = 0;
    return nullptr;
}

// Runs fn on the Manageability loop: at once when already there, else posted.
void on_mgbl_loop(void (*fn)(), const char *what) {
    // A request that comes before swd_mgbl_init, or after the loop could not be made, is traced
    // and dropped. It is not kept for later, so the caller has to ask again.
    if (!mgbl_ctx || !mgbl_ctx->loop) {
        MGBL("[MGBL] ERROR: No Manageability loop for %s\n", what);
        return;
    }
    if (levm_on_loop_thread(mgbl_ctx->loop)) return fn();
    struct Item {
        void (*fn)();
    };
    // The function pointer travels in a small heap item because the queue carries one void
    // pointer. Once the post succeeds the item belongs to the loop, whose handler deletes it after
    // the call. If the post fails the handler never runs, so it is deleted here.
    auto *it = new Item{fn};
    if (levm_delayed_ev_item_enqueue(mgbl_ctx->loop, [](void *a) {
            Item *item = static_cast<Item *>(a);
            item->fn();
            delete item;
        }, it) != 0) {
        delete it;
        MGBL("[MGBL] ERROR: Unable to post %s to the Manageability loop\n", what);
    }
}

// The reconnect timer is the main loop's: armed there.
void start_reconnect_timer() {
    // Without a main loop there is nothing to post to, so the timer is started directly, just as
    // when the caller is already on that loop.
    if (!swd_cb.main_levm || levm_on_loop_thread(swd_cb.main_levm)) return swd_timer_start(SWD_TIMER_ODL_RECONNECT);
    if (levm_delayed_ev_item_enqueue(swd_cb.main_levm, [](void *) { swd_timer_start(SWD_TIMER_ODL_RECONNECT); }, nullptr))
        MGBL("[MGBL] ERROR: Unable to arm the ODL reconnect timer\n");
}

void swd_mgbl_odl_error_cb(odl_handle_t h, uint64_t code) {
    MGBL("[MGBL] ERROR: ERROR callback: hdl %p, error_code %lx\n", static_cast<void *>(h), (unsigned long)code);
}
void node_odl_oper_shutdown_cb(odl_handle_t, uint64_t code, uint64_t) {
    MGBL("[MGBL]: node_odl_oper_shutdown_cb: error_code=%lx\n", (unsigned long)code);
}
void rack_odl_oper_shutdown_cb(odl_handle_t, uint64_t code, uint64_t) {
    MGBL("[MGBL]: rack_odl_oper_shutdown_cb: error_code=%lx\n", (unsigned long)code);
}

// Gate for both launches: the daemon name is built from the IP address and the own location from
// the node id, so neither may be used before its valid flag is 1. The flags are read atomically. A
// launch refused here changes nothing and can simply be repeated.
bool have_node_address(void) {
    if (swd_atomic_load_u8(&swd_cb.nodeid_valid) != 1) {
        MGBL("[MGBL] ERROR: Don't have nodeid yet to launch MGBL\n");
        return false;
    }
    if (swd_atomic_load_u8(&swd_cb.node_ip_valid) != 1) {
        MGBL("[MGBL] ERROR: Don't have node IP address yet to launch MGBL\n");
        return false;
    }
    return true;
}

// Run straight after creation and before anything is registered or activated, so that the error
// and shutdown callbacks are in place by the time the handle goes into service.
void set_up_handle(odl_handle_t h, odl_state_cb_t shutdown_cb) {
    odl_set_verbosity(h, 0);
    odl_set_error_callback(h, swd_mgbl_odl_error_cb);
    odl_set_oper_shutdown_callback(h, shutdown_cb);
    odl_set_oper_disconnect_on_replace(h, 1);
}

// What differs between the two scopes' handles.
struct Scope {
    // Pointer to a member of the context: ctx->*sc.handle picks rack_hdl or node_hdl, which lets
    // open_handle and activate serve both scopes without a branch.
    odl_handle_t swd_mgbl_ctx_t::*handle;
    const char *name_fmt, *create_failed, *activate_failed, *completed;
    odl_state_cb_t shutdown_cb;
};
const Scope kRackScope{&swd_mgbl_ctx_t::rack_hdl, "slotwarden_daemon_rack-%x",
                       "[MGBL] ERROR: Error creating rack scope ODL handle (err = 0x%lx)\n",
                       "[MGBL] ERROR: odl_oper_activate failed with rc = 0x%lx\n",
                       "[MGBL]: MGBL rack scope launch completed!\n", rack_odl_oper_shutdown_cb};
const Scope kNodeScope{&swd_mgbl_ctx_t::node_hdl, "slotwarden_daemon_node%x",
                       "[MGBL] ERROR: Error creating node scope ODL handle (err = 0x%lx)\n",
                       "[MGBL] ERROR: odl_oper_activate node scope failed with rc = 0x%lx\n",
                       "[MGBL]: MGBL node scope launch completed!\n", node_odl_oper_shutdown_cb};

// The array is taken by reference so that sizeof gives 56 and not a pointer's size. The longer
// prefix has 23 characters and %x adds at most 8, so nothing is cut. Address 0x0a000001 gives
// "slotwarden_daemon_rack-a000001" for the rack scope, without the leading zero.
void daemon_name(const Scope &sc, char (&name)[56]) {
    snprintf(name, sizeof name, sc.name_fmt, swd_cb.node_ip_addr);
    MGBL("[MGBL]: ODL daemon name = %s, \n", name);
}

// The scope's handle created on the Manageability loop and set up; NULL (traced) on failure.
odl_handle_t open_handle(swd_mgbl_ctx_t *ctx, const Scope &sc, const char *name) {
    odl_handle_t &h = ctx->*sc.handle;
    if (int rc = odl_handle_create(&h, ctx->loop, name, slotwarden_vtrace_mgbl, 0)) {
        // The field is cleared explicitly, because the launches read any non-null value as an
        // existing connection and would skip their work.
        h = nullptr;
        MGBL(sc.create_failed, (unsigned long)rc);
        return nullptr;
    }
    set_up_handle(h, sc.shutdown_cb);
    return h;
}

void activate(swd_mgbl_ctx_t *ctx, const Scope &sc) {
    if (int rc = odl_oper_activate(ctx->*sc.handle))
        MGBL(sc.activate_failed, (unsigned long)rc);
    else
        MGBL(sc.completed);
}

// Wraps the pointer without copying the text, so the string must outlive every use of the value.
// The const_cast only satisfies the field's type.
swd_mgbl_value_t str_value(const char *s) {
    swd_mgbl_value_t v{};
    v.type = MGMTDB_T_STR;
    v.v.s = const_cast<char *>(s);
    return v;
}

// One row of the callpoint table.
struct CallpointRow {
    const char *name;
    const char *path;
    odl_get_elem_cb_t get_elem;
    odl_get_next_cb_t get_next;
    odl_get_object_cb_t get_object;
    const char *failure;  // trace of a failed registration
};

// Registers one row for the keys from lower to upper; passing the same text twice restricts it to
// a single location. Callbacks a row leaves null stay null in the callpoint. The result goes back
// to the caller, because some tables stop at a failure and others carry on.
int register_row(odl_handle_t h, const CallpointRow &row, const char *lower, const char *upper) {
    swd_mgbl_callpoint_t cp{};
    snprintf(cp.name, sizeof cp.name, "%s", row.name);
    cp.get_elem = row.get_elem;
    cp.get_next = row.get_next;
    cp.get_object = row.get_object;
    swd_mgbl_value_t lo = str_value(lower), hi = str_value(upper);
    const int rc = odl_oper_register_range_trans(h, &cp, 1, &lo, &hi, row.path);
    if (rc && row.failure) MGBL(row.failure, (unsigned long)rc);
    return rc;
}

// The summary is answered through get_object and the detail through get_elem, while both walk
// their keys with the same iterator over the rack's cards.
const CallpointRow kInventory[] = {
    {"slotwarden_inv_summary", "/controller/slotwarden/inventory/summary/slotwarden_inv_summary", nullptr,
     swd_get_next_location_all, swd_get_object_inv_info,
     "[MGBL] ERROR: Failed to register inventory summary callback (rc = 0x%lx)\n"},
    {"slotwarden_inventory_detail", "/controller/slotwarden/inventory/detail/slotwarden_inv_detail",
     swd_get_elem_inv_details, swd_get_next_location_all, nullptr,
     "[MGBL] ERROR: Failed to register inventory detail callback (rc = 0x%lx)\n"},
};
const CallpointRow kEventHistory[] = {
    {"slotwarden_event_history_brief", "/controller/slotwarden/event-history/brief/location",
     swd_mgbl_get_object_event_history_oper, swd_get_next_location_all, nullptr,
     "[MGBL] ERROR: Range registration for event-history brief failed (rc = 0x%lx)\n"},
    {"slotwarden_event_history_detail", "/controller/slotwarden/event-history/detail/location",
     swd_mgbl_get_object_event_history_oper, swd_get_next_location_all, nullptr,
     "[MGBL] ERROR: Range registration for event-history detail failed (rc = 0x%lx)\n"},
};
const CallpointRow kNotifHistory[] = {
    {"slotwarden_notif_history_brief", "/controller/slotwarden/notif-history/brief/location",
     swd_mgbl_get_object_notif_history_oper, swd_get_next_location_all, nullptr,
     "[MGBL] ERROR: Range registration for notif-history brief failed (rc = 0x%lx)\n"},
    {"slotwarden_notif_history_detail", "/controller/slotwarden/notif-history/detail/location",
     swd_mgbl_get_object_notif_history_oper, swd_get_next_location_all, nullptr,
     "[MGBL] ERROR: Range registration for notif-history detail failed (rc = 0x%lx)\n"},
};
// Keyed by rack and not by card: its iterator offers rack_key alone, which is also the lower bound
// of the range it is registered for.
const CallpointRow kOirHistory = {"slotwarden_oir_history", "/controller/slotwarden/oir-history/rack",
                                  swd_mgbl_get_object_oir_history, swd_mgbl_get_next_rack, nullptr,
                                  "[MGBL] ERROR: Range registration for oir-history failed (rc = 0x%lx)\n"};
const CallpointRow kRegister[] = {
    {"slotwarden_mgbl_register_cpu", "/controller/slotwarden/iofpga/register/cpu/register_location", nullptr,
     slotwarden_mgbl_get_next_register, slotwarden_mgbl_get_object_register,
     "[MGBL] ERROR: slotwarden_register_regn: Failed cpu node scope registration, rc%lx\n"},
    {"slotwarden_mgbl_register_mb", "/controller/slotwarden/iofpga/register/mb/register_location", nullptr,
     slotwarden_mgbl_get_next_register, slotwarden_mgbl_get_object_register,
     "[MGBL] ERROR: slotwarden_register_regn: Failed mb node scope registration, rc%lx\n"},
    {"slotwarden_mgbl_register_dc", "/controller/slotwarden/iofpga/register/dc/register_location", nullptr,
     slotwarden_mgbl_get_next_register, slotwarden_mgbl_get_object_register,
     "[MGBL] ERROR: slotwarden_register_regn: Failed dc node scope registration, rc%lx\n"},
};

// All four views share one callback and one iterator. That iterator yields the own location only,
// which matches the single-location range these rows are registered with in either scope.
const CallpointRow kSpiflash[] = {
    {"slotwarden_mgbl_iofpga_flash_info", "/controller/slotwarden/iofpga/flash/info/flash_location",
     swd_mgbl_get_object_spiflash_oper, swd_mgbl_get_local_location, nullptr,
     "[MGBL] ERROR: Failed to register I/O FPGA flash info callback (rc = 0x%lx)\n"},
    {"slotwarden_mgbl_iofpga_flash_status", "/controller/slotwarden/iofpga/flash/status/flash_location",
     swd_mgbl_get_object_spiflash_oper, swd_mgbl_get_local_location, nullptr,
     "[MGBL] ERROR: Failed to register I/O FPGA flash status callback (rc = 0x%lx)\n"},
    {"slotwarden_mgbl_bootldr_flash_info", "/controller/slotwarden/bootloader/flash/info/flash_location",
     swd_mgbl_get_object_spiflash_oper, swd_mgbl_get_local_location, nullptr,
     "[MGBL] ERROR: Failed to register boot-loader flash info callback (rc = 0x%lx)\n"},
    {"slotwarden_mgbl_bootldr_flash_status", "/controller/slotwarden/bootloader/flash/status/flash_location",
     swd_mgbl_get_object_spiflash_oper, swd_mgbl_get_local_location, nullptr,
     "[MGBL] ERROR: Failed to register boot-loader flash status callback (rc = 0x%lx)\n"},
};

// Rows keyed by one location, the card's own when none is given: 0, or the first failure (traced).
int register_location_rows(odl_handle_t h, const char *location, const CallpointRow *rows, size_t n, const char *fn) {
    // Declared outside the if because location may point into it until the last row is registered.
    char own[16];
    if (!location) {
        if (int rc = swd_mgbl_own_location_str(own, sizeof own)) {
            MGBL("[MGBL] ERROR: %s: FAIL slot:%d rc:%lx\n", fn, int(local_card_info.slot), (unsigned long)rc);
            return rc;
        }
        location = own;
    }
    // Stops at the first failure. Rows registered before it stay on the handle; they are not
    // undone here.
    for (size_t i = 0; i < n; i++)
        if (int rc = register_row(h, rows[i], location, location)) return rc;
    return 0;
}

// Unlike register_location_rows, this goes on after a failed row and returns nothing: a failure is
// traced by register_row and costs that one view. The range is the whole rack, so rack_key and
// rack_key_end must be filled in before the call.
void register_rows(swd_mgbl_ctx_t *ctx, const CallpointRow *rows, size_t n) {
    if (!ctx || !ctx->rack_hdl) return;
    for (size_t i = 0; i < n; i++) register_row(ctx->rack_hdl, rows[i], ctx->rack_key, ctx->rack_key_end);
}

void reply_key(mgmtdb_data_ctx_t *tctx, const char *text, int64_t next) {
    swd_mgbl_value_t key = str_value(text);
    mgmtdb_data_reply_next_key(tctx, &key, 1, next);
}

// A count of -1 with no key tells the agent that the iteration is over.
void reply_end(mgmtdb_data_ctx_t *tctx) { mgmtdb_data_reply_next_key(tctx, nullptr, -1, -1); }

} // namespace

extern "C" {

// May be called again: with a running thread it only asks for the rack scope launch, and otherwise
// it reuses the context and starts a thread. A result of 0 means the thread was created; whether
// it has a loop is checked again by on_mgbl_loop for each request.
int swd_mgbl_init(void) {
    if (!mgbl_ctx) {
        mgbl_ctx = static_cast<swd_mgbl_ctx_t *>(calloc(1, sizeof(swd_mgbl_ctx_t)));
        if (!mgbl_ctx) return 12;
    }
    swd_mgbl_ctx_t *ctx = mgbl_ctx;
    MGBL("[MGBL]: Initialization of Slotwarden Manageability interface: thread_running-%d, tid-%d\n",
         int(ctx->thread_running), int(ctx->tid != pthread_t()));
    if (ctx->thread_running) {
        if (ctx->tid != pthread_t()) {
            swd_mgbl_rack_scope_launch();
            return 0;
        }
        MGBL("[MGBL] ERROR: ERROR: thread_running set, but, tid is zero\n");
    }
    {
        // Must come before pthread_create. A value left over from an earlier start would end the
        // wait below at once, before the new thread has published its loop.
        std::lock_guard<std::mutex> g(start().mu);
        start().settled = false;
    }
    pthread_t tid;
    if (int rc = pthread_create(&tid, nullptr, swd_mgbl_thread, nullptr)) {
        MGBL("[MGBL] ERROR: Failed to create manageability thread: %s\n", strerror(rc));
        return rc;
    }
    pthread_detach(tid);
    std::unique_lock<std::mutex> g(start().mu);
    // The predicate covers both orders: if the thread settles before this wait begins, the
    // notification is missed but the flag is already set, so the wait returns immediately.
    start().cv.wait(g, [] { return start().settled; });
    // A thread that could not make its loop has ended (and said so).
    if (ctx->loop) ctx->tid = tid;
    MGBL("[MGBL]: Manageability thread created successfully\n");
    return 0;
}

void swd_mgbl_rack_scope_launch(void) { on_mgbl_loop(swd_mgbl_rack_scope_launch_on_loop, "the rack scope launch"); }
void swd_mgbl_node_scope_launch(void) { on_mgbl_loop(slotwarden_mgbl_launch_if_ready_node, "the node scope launch"); }
void swd_mgbl_odl_handles_destroy(void) {
    on_mgbl_loop(swd_mgbl_odl_handles_destroy_on_loop, "the handles' tear-down");
}

void swd_mgbl_sync(void) {
    // On the loop thread itself a wait would never end, as the item that ends it could not run, so
    // the call returns at once there.
    if (!mgbl_ctx || !mgbl_ctx->loop || levm_on_loop_thread(mgbl_ctx->loop)) return;
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    } w;
    if (levm_delayed_ev_item_enqueue(mgbl_ctx->loop, [](void *a) {
            auto *wp = static_cast<Wait *>(a);
            // The Wait object lives on the waiter's stack. Notifying with the mutex held keeps the
            // waiter from returning, and so from destroying the condition variable, while
            // notify_all is still running.
            std::lock_guard<std::mutex> g(wp->mu);
            wp->done = true;
            wp->cv.notify_all();
        }, &w) != 0)
        return;
    std::unique_lock<std::mutex> g(w.mu);
    w.cv.wait(g, [&] { return w.done; });
}

// Opens the rack scope on the loop. The order matters: key range first, then the handle, then the
// rows that use both, and activation last, once every view has been offered.
void swd_mgbl_rack_scope_launch_on_loop(void) {
    swd_mgbl_ctx_t *ctx = mgbl_ctx;
    MGBL("[MGBL]: MGBL rack scope launch started ...\n");
    if (!have_node_address()) return;
    // A change from node to rack scope takes two steps: the node handle is torn down here and the
    // reconnect timer is started, but no rack handle is opened in this call. The opposite change,
    // in slotwarden_mgbl_launch_if_ready_node, goes straight on to open its handle.
    if (ctx->node_hdl) {
        swd_mgbl_odl_handles_destroy_on_loop();
        start_reconnect_timer();
        return;
    }
    if (ctx->rack_hdl) {
        MGBL("[MGBL]: Skipping MGBL rack scope launch as ODL connection is already established\n");
        return;
    }
    char name[56];
    daemon_name(kRackScope, name);
    // For rack text "0" the range becomes "0" to "0a". The key "0/1" falls inside it because "/"
    // (0x2f) sorts below "a" (0x61), while "1/1" lies beyond the end. A text of 8 characters still
    // fits, with "a" at index 8 and the terminator at index 9.
    memset(ctx->rack_key, 0, sizeof ctx->rack_key);
    nodeid_RACK_to_str_external(swd_cb.rack_num, ctx->rack_key, sizeof ctx->rack_key - 1);
    memset(ctx->rack_key_end, 0, sizeof ctx->rack_key_end);
    // The range's end: the rack text and "a" ("/" sorts below it), room for both kept.
    const size_t n = strnlen(ctx->rack_key, sizeof ctx->rack_key - 2);
    memcpy(ctx->rack_key_end, ctx->rack_key, n);
    ctx->rack_key_end[n] = 'a';
    if (!open_handle(ctx, kRackScope, name)) return;
    // Without the inventory the rack scope is not worth activating.
    for (const CallpointRow &row : kInventory)
        if (register_row(ctx->rack_hdl, row, ctx->rack_key, ctx->rack_key_end)) return;
    // From here on failures do not stop the launch: the histories, register and flash views are
    // each optional, and the handle is activated with whatever could be registered.
    swd_mgbl_event_history_registration(ctx);
    swd_mgbl_notif_history_registration(ctx);
    swd_mgbl_oir_history_registration(ctx);
    slotwarden_mgbl_register_registration(ctx->rack_hdl, nullptr);
    slotwarden_mgbl_spiflash_registration(ctx->rack_hdl, nullptr);
    activate(ctx, kRackScope);
}

// Opens the node scope on the loop with only the register and flash views, all keyed by the own
// location. An open rack handle is replaced in the same call, whereas an open node handle is kept
// and the request ends there.
void slotwarden_mgbl_launch_if_ready_node(void) {
    swd_mgbl_ctx_t *ctx = mgbl_ctx;
    MGBL("[MGBL]: MGBL node scope launch started ...\n");
    if (!have_node_address()) return;
    if (ctx->rack_hdl) {
        swd_mgbl_odl_handles_destroy_on_loop();
    } else if (ctx->node_hdl) {
        MGBL("[MGBL]: Skipping MGBL node scope launch as ODL connection is already established\n");
        return;
    }
    char name[56];
    daemon_name(kNodeScope, name);
    char location[16];
    if (int rc = swd_mgbl_own_location_str(location, sizeof location)) {
        MGBL("[MGBL] ERROR: slotwarden_mgbl_launch_if_ready_node: FAIL slot:%d rc:%lx\n", int(local_card_info.slot),
             (unsigned long)rc);
        return;
    }
    if (!open_handle(ctx, kNodeScope, name)) return;
    slotwarden_mgbl_register_registration(ctx->node_hdl, location);
    slotwarden_mgbl_spiflash_registration(ctx->node_hdl, location);
    activate(ctx, kNodeScope);
}

void swd_mgbl_odl_handles_destroy_on_loop(void) {
    swd_mgbl_ctx_t *ctx = mgbl_ctx;
    MGBL("[MGBL]: odl_handle_destroy call started ...\n");
    // Works on pointers to the context's fields, so each handle can be set to null once destroyed.
    // That makes a second call harmless and lets the next launch see that no connection is left.
    for (auto [h, what] : {std::pair{&ctx->rack_hdl, "Rack"}, std::pair{&ctx->node_hdl, "Node"}}) {
        if (!*h) continue;
        MGBL("[MGBL]: Destroying %s ODL handle ...\n", what);
        odl_handle_destroy(*h);
        *h = nullptr;
    }
    MGBL("[MGBL]: ODL destroy completed!\n");
}

void swd_mgbl_event_history_registration(swd_mgbl_ctx_t *ctx) { register_rows(ctx, kEventHistory, 2); }
void swd_mgbl_notif_history_registration(swd_mgbl_ctx_t *ctx) { register_rows(ctx, kNotifHistory, 2); }
void swd_mgbl_oir_history_registration(swd_mgbl_ctx_t *ctx) { register_rows(ctx, &kOirHistory, 1); }

// The register groups are filled for the local card only after all the rows were accepted; a
// failed registration returns before that step.
int slotwarden_mgbl_register_registration(odl_handle_t h, const char *location) {
    if (int rc = register_location_rows(h, location, kRegister, std::size(kRegister),
                                        "slotwarden_mgbl_register_registration"))
        return rc;
    swd_mgbl_fill_register_groups(&local_card_info);
    return 0;
}

int slotwarden_mgbl_spiflash_registration(odl_handle_t h, const char *location) {
    return register_location_rows(h, location, kSpiflash, std::size(kSpiflash),
                                  "slotwarden_mgbl_spiflash_registration");
}

// ---- Key iterators ----------------------------------------------------------------------------

int swd_get_next_location_all(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *, int64_t next) {
    // A next of our own is 1..32; anything else starts over.
    uint32_t slot = next < 0 || next > int64_t(SWD_MAX_SLOTS) ? 0 : uint32_t(next);
    for (; rack_db && slot < SWD_MAX_SLOTS; slot++)
        if (rack_db->slot[slot].valid == 1 && rack_db->slot[slot].present == 1 && swd_mgbl_card_of_slot(slot)) break;
    swd_card_info_t *card = rack_db && slot < SWD_MAX_SLOTS ? swd_mgbl_card_of_slot(slot) : nullptr;
    if (!card) {
        reply_end(tctx);
        return 0;
    }
    char text[SWD_LOCATION_LEN];
    snprintf(text, sizeof text, "%s", card->location_name);
    reply_key(tctx, text, int64_t(slot) + 1);
    return 0;
}

// Single-key iterator: the first call (next -1) replies the own location with next 0, and the call
// that brings the 0 back gets the end.
int swd_mgbl_get_local_location(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *, int64_t next) {
    if (next != -1) {
        reply_end(tctx);
        return 0;
    }
    char text[SWD_LOCATION_LEN];
    snprintf(text, sizeof text, "%s", local_card_info.location_name);
    reply_key(tctx, text, 0);
    return 0;
}

int swd_mgbl_get_next_rack(mgmtdb_data_ctx_t *tctx, swd_mgbl_keypath_t *, int64_t next) {
    if (next != -1 || !mgbl_ctx) {
        reply_end(tctx);
        return 0;
    }
    reply_key(tctx, mgbl_ctx->rack_key, 0);
    return 0;
}

// ---- Conversions ------------------------------------------------------------------------------

int swd_mgbl_location_to_slot(const char *text, uint32_t *slot) {
    if (!text || !slot) return 22;
    nodeid_t id;
    if (nodeid_from_str_external(text, &id) != 0) return 22;
    uint32_t s = 0;
    const int rc = extract_backplane_slotid(id, &s);
    nodeid_destroy(&id);
    if (rc != 0) return 22;
    *slot = s;
    return 0;
}

// Reverses the conversion above for the own card: slot to backplane value, value and rack to node
// id, node id to text. The id is destroyed only once nodeid_create has succeeded, and the text
// conversion's result is returned after that.
int swd_mgbl_own_location_str(char *buf, uint32_t size) {
    if (!buf || !size) return 22;
    uint32_t value = 0;
    interpret_backplane_slotid(local_card_info.slot, 0, &value, nullptr, nullptr);
    nodeid_t id;
    nodeid_rack_t rack = 0;
    nodeid_rack_create(swd_cb.nodeid.rack_type, swd_cb.rack_num, &rack);
    int rc = nodeid_create(rack, value, 0, &id);
    if (rc) {
        MGBL("[MGBL] ERROR: Error creating nodeid rc:%lx\n", (unsigned long)rc);
        return rc;
    }
    rc = nodeid_to_str_external(id, buf, size);
    if (rc) MGBL("[MGBL] ERROR: cannot create string from nodeid rc:%lx\n", (unsigned long)rc);
    nodeid_destroy(&id);
    return rc;
}

int find_mgmtdb_path_xmltag_index(const swd_mgbl_keypath_t *kp, uint32_t tag) {
    if (!kp) return -1;
    // Bounded by the path's own length and by the array size, so a length above MGMTDB_KP_LEVELS
    // cannot lead the search out of the array.
    for (uint32_t i = 0; i < kp->len && i < MGMTDB_KP_LEVELS; i++)
        if (kp->v[i][0].type == MGMTDB_T_XMLTAG && kp->v[i][0].v.tag == tag) return int(i);
    return -1;
}

uint32_t swd_mgbl_level_tag(const swd_mgbl_keypath_t *kp, int level) {
    if (!kp || level < 0 || uint32_t(level) >= kp->len || level >= int(MGMTDB_KP_LEVELS)) return 0;
    return kp->v[level][0].type == MGMTDB_T_XMLTAG ? kp->v[level][0].v.tag : 0;
}

int swd_mgbl_key_text(const swd_mgbl_keypath_t *kp, int level, char *out, uint32_t size) {
    if (!out || !size) return 22;
    // Terminated before the further checks, so a caller that ignores the result 22 still holds an
    // empty text and not stale bytes.
    out[0] = '\0';
    if (!kp || level < 0 || uint32_t(level) >= kp->len || level >= int(MGMTDB_KP_LEVELS)) return 22;
    const swd_mgbl_value_t &v = kp->v[level][0];
    // The agent's buffers carry no terminator: the text is the buffer's bytes, up to a NUL.
    const char *p = nullptr;
    size_t n = 0;
    if (v.type == MGMTDB_T_BUF && (v.v.buf.ptr || !v.v.buf.len)) {
        p = reinterpret_cast<const char *>(v.v.buf.ptr);
        n = p ? strnlen(p, v.v.buf.len) : 0;
    } else if (v.type == MGMTDB_T_STR && v.v.s) {
        p = v.v.s;
        // Looking at size bytes is enough to tell that a string is too long. With size 16, a text
        // of 15 characters gives 15 and fits, while a longer one gives 16 and is refused below, as
        // no room would be left for the terminator.
        n = strnlen(p, size);
    } else {
        return 22;
    }
    if (n >= size) return 22;
    if (n) memcpy(out, p, n);
    out[n] = '\0';
    return 0;
}

swd_card_info_t *swd_mgbl_card_of_slot(uint32_t slot) {
    if (slot >= SWD_MAX_SLOTS) return nullptr;
    // The own card is answered before rack_db is consulted, so this works on a card that has no
    // rack database. The pointer refers to the live record, which the caller must not free.
    if (slot == local_card_info.slot) return &local_card_info;
    if (!rack_db) return nullptr;
    return rack_db->slot[slot].card;
}

const char *swd_get_card_type_str(uint32_t code) {
    static const char *const kNames[] = {"LC",     "RP",        "SC",      "FABRIC",   "COMPUTE",     "CRAFTIFACE",
                                         "FANTRAY", "POWERTRAY", "POWERMOD", "SWITCH",  "UNKNOWN",     "UNKNOWN",
                                         "MTC",    "BPID",      "SC",      "ESC",      "UNKNOWN",     "MPA",
                                         "FAN SPINNER", "FAN BOARD", "GENERIC LC", "GEN_USB"};
    // Only the low 8 bits select the name: 0x102 becomes 2 and gives "SC". Codes from 22 up lie
    // past the table and give "UNKNOWN".
    const uint8_t c = uint8_t(code);
    return c < sizeof kNames / sizeof kNames[0] ? kNames[c] : "UNKNOWN";
}

void swd_mgbl_reply_lines(mgmtdb_data_ctx_t *tctx, const char *const *lines, uint32_t n, const char *fn,
                          const char *what) {
    // At least one element is requested, since calloc of zero may return null and an empty list
    // would then look like a failed allocation. With n 0 the reply is a list of length 0.
    auto *values = static_cast<swd_mgbl_value_t *>(calloc(n ? n : 1, sizeof(swd_mgbl_value_t)));
    if (!values) {
        if (what)
            MGBL("[MGBL] ERROR: %s(): calloc failed for %s\n", fn, what);
        else
            MGBL("[MGBL] ERROR: %s(): calloc failed\n", fn);
        // The request is still answered when memory runs out, so the agent is not left waiting for
        // a reply.
        mgmtdb_data_reply_not_found(tctx);
        return;
    }
    // The values only point at the caller's lines, which must therefore stay valid until this
    // function returns. Just the array of values is owned and freed here.
    for (uint32_t i = 0; i < n; i++) values[i] = str_value(lines[i]);
    swd_mgbl_value_t list{};
    list.type = MGMTDB_T_LIST;
    list.v.list.n = n;
    list.v.list.ptr = values;
    if (mgmtdb_data_reply_value(tctx, &list) != 0) MGBL("[MGBL] ERROR: %s(): mgmtdb_data_reply failed\n", fn);
    free(values);
}

} // extern "C"

// Here __COUNTER__ equals the count of numbers already handed out, so 40 uses (offsets 0 to 39)
// still pass and one more stops the build. It has to stay below the last trace in the file to
// cover them all.
static_assert(SWD_TP_BASE_MGBL + __COUNTER__ <= SWD_TP_BASE_MGBL + 40, "trace-point block");
