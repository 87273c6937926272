// The process-manager client on its "PM Connection" thread: liveness, role, update events.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_plugin.h"
#include "swd_seams.h"
#include "swd_trace.h"
#include "swd_tracepoints.h"
#include "swd_util.h"
#include "vtrace.h"

// __COUNTER__ yields the next integer at each expansion, so no two uses of TP in this translation
// unit share an id. A trace call added in the middle shifts the ids of those after it.
#define TP (SWD_TP_BASE_PM + __COUNTER__)
// Moving either base so that fewer than 40 ids lie between them breaks the build.
static_assert(SWD_TP_BASE_PM + 40 <= SWD_TP_BASE_PLFM, "trace-point block of the process-manager client");

namespace {

// Counts one-second sleeps, so the shutdown path waits about 11 seconds at most.
constexpr uint32_t kRackServiceWaitMax = 11;

// Types 2, 3 and 6 are not shutdowns: they are traced and answered, with no teardown and no trace
// dump.
bool is_shutdown_event(uint32_t type) { return type == 1 || type == 4 || type == 5; }

// Stored atomically because both the starting thread and the connection thread call this. Both
// derive the flag from the same counter, so it does not matter which of them stores last.
void set_respawned() { swd_atomic_store_u8(&swd_cb.respawned, __proc_total_respawn != 0 ? 1 : 0); }

// Leaves the thread idle in its loop: the daemon runs on without a process-manager connection.
void idle_without_pm(levm_t *loop, pm_handle_t h) {
    // The handle goes before the trace it may have been tied to. It is null when its creation was
    // what failed.
    if (h) pm_handle_destroy(h);
    vtrace_close(slotwarden_vtrace_pm);
    // Blocking here keeps the thread alive; abort() is reached only if the loop returns.
    levm_block(loop);
    abort();
}

} // namespace

extern "C" {

const char *swd_pm_update_event_str(uint32_t type) {
    switch (type) {
    case 1: return "CARD_SHUTDOWN";
    case 2: return "CARD_OFFLINE";
    case 3: return "CARD_ONLINE";
    case 4: return "ADMIN_VM_SHUTDOWN";
    case 5: return "ALL_VM_SHUTDOWN";
    case 6: return "CARD_QUIESCE";
    default: return "Wrong Value";
    }
}

void swd_pm_connect_cb(pm_handle_t, int error) {
    if (error == 0)
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM]: Successful connection to PM\n");
    else
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Error %d returned during connection to PM\n", error);
}

void swd_pm_disconnect_cb(pm_handle_t, int failed) {
    if (failed)
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Disconnecting from PM failed\n");
    else
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM]: Disconnected from PM successfully\n");
}

void swd_pm_error_cb(pm_handle_t, int code) {
    vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Error from PM, code %d\n", code);
}

// Accepts whatever role is offered by echoing name and role back. The id ties the answer to the
// request.
void swd_pm_service_control_cb(pm_handle_t h, const pm_service_control_msg_t *req, uint32_t id) {
    if (!req) return;
    pm_accept_role_msg_t answer{};
    // At most size - 1 bytes are copied into a zeroed struct, so the name stays terminated even
    // when the request fills its field; a longer name is cut.
    memcpy(answer.service_name, req->service_name, strnlen(req->service_name, sizeof answer.service_name - 1));
    answer.role = req->role;
    vtrace_line(slotwarden_vtrace_pm, TP, "[PM]: Received role %d for service name %s from PM\n", int(answer.role),
                answer.service_name);
    if (pm_service_accept_role(h, &answer, 0, id) != 0)
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Error sending accept role message\n");
}

void swd_pm_liveness_cb(pm_handle_t, int *answer) {
    if (answer) *answer = 0;
}

// Sends result 2 for a failure and 1 otherwise; pm_process_upd_evt_cb passes 0 and so reports 1.
void swd_pm_send_update_event_response(pm_handle_t h, uint32_t type, uint32_t id, int failed) {
    pm_process_update_event_resp_t resp{type, failed ? 2u : 1u};
    // What led to a shutdown stays readable after the process is gone.
    if (is_shutdown_event(type)) swd_dump_trace_buffers();
    // Comes after the dump, since the process may be ended as soon as the answer arrives.
    if (int rc = pm_process_update_event_response(h, &resp, 1, 0, id))
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: PM Event response failed. rc: %d\n", rc);
}

// A null message or type 0 is dropped without an answer. Other types are answered, unknown ones
// included; a shutdown type first runs the whole teardown on this thread, so the answer waits for
// it.
void pm_process_upd_evt_cb(pm_handle_t h, const pm_process_update_event_msg_t *msg, uint32_t id) {
    if (!msg) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: PM invalid msg pointer\n");
        return;
    }
    const uint32_t type = msg->event_type;
    if (type == 0) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Update event from PM without event type\n");
        return;
    }
    vtrace_line(slotwarden_vtrace_pm, TP, "[PM]: Update evt: %s from PM Id: %u hdl: %p\n",
                swd_pm_update_event_str(type), id, static_cast<void *>(h));
    if (is_shutdown_event(type)) {
        // Raised before the teardown starts, so that other threads can see the shutdown while it
        // is under way.
        swd_atomic_store_u8(&swd_cb.shutdown, 1);
        // The poll thread ends before mastership is given up: its arbitration check would race the
        // release on the same registers and could ask for the mastership again.
        swd_intr_stop_polling();
        swd_plugins_cleanup();
        // Without this operation the arbitration check and the wait below are skipped too.
        if (swd_hal && swd_hal->hal_card_shutting_down_hdlr) {
            char reason[SWD_ERRBUF_LEN] = "";
            if (swd_hal->hal_card_shutting_down_hdlr(&local_card_info, reason, sizeof reason) != 0) {
                // The handler may have filled the buffer to its last byte; the trace below needs a
                // terminator.
                reason[sizeof reason - 1] = '\0';
                vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Failed to handle %s event: %s\n",
                            swd_pm_update_event_str(type), reason);
            } else {
                // A former master posts its slave-role event, which stops its rack-scope service.
                swd_poll_hw_arb();
                uint32_t waited = 0;
                // Tested before the first sleep: a service that is already down costs no delay and
                // leaves waited at 0. One that never stops ends the loop after 11 sleeps, and the
                // shutdown goes on.
                while (swd_rack_service_is_running() && waited < kRackServiceWaitMax) {
                    swd_sleep_ms(1000);
                    waited++;
                }
                if (waited)
                    vtrace_line(slotwarden_vtrace_pm, TP,
                                "[PM]: Waited %u seconds for Rack Scope CAPI service to go down\n", waited);
            }
        }
    }
    // Answered "handled" also when the shutting-down operation failed: the process manager
    // goes on with the shutdown either way, and the failure is in the trace above.
    swd_pm_send_update_event_response(h, type, id, 0);
}

void *swd_pm_connection_thread(void *) {
    swd_set_thread_name("PM Connection");
    levm_t *loop = levm_create("slotwarden_pm_connection", 0);
    if (!loop) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Unable to instantiate PM Connection levm. Exiting ...\n");
        // Fatal, unlike the failures further down: without a loop there is nothing for the thread
        // to idle in.
        swd_dump_and_abort();
    }
    pm_handle_t h = nullptr;
    if (pm_handle_create(&h, loop, 0) == -1) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Unable to create PM handle\n");
        idle_without_pm(loop, nullptr);
    }
    if (pm_set_vtrace_parent_handle(h, slotwarden_vtrace_pm) != 0) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Unable to set PM vtrace parent\n");
        idle_without_pm(loop, h);
    }
    // The callbacks are in place before pm_connect, so an event that follows the connection at
    // once finds its handler.
    pm_register_connect_cb(h, swd_pm_connect_cb);
    pm_register_disconnect_cb(h, swd_pm_disconnect_cb);
    pm_register_error_cb(h, swd_pm_error_cb);
    pm_register_service_control_cb(h, swd_pm_service_control_cb);
    pm_register_liveness_cb(h, swd_pm_liveness_cb);
    pm_register_process_update_event_cb(h, pm_process_upd_evt_cb);
    if (pm_connect(h, 0) == -1) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Unable to connect PM handle\n");
        idle_without_pm(loop, h);
    }
    set_respawned();
    levm_block(loop);
    abort();
}

void slotwarden_start_pm_connection(void) {
    pthread_t tid;
    if (pthread_create(&tid, nullptr, swd_pm_connection_thread, nullptr) != 0) {
        vtrace_line(slotwarden_vtrace_pm, TP, "[PM] ERROR: Failed to created PM Connection thread!. Exiting ...\n");
        swd_dump_and_abort();
    }
    // Nobody joins this thread, so it is detached to have its resources freed should it end.
    pthread_detach(tid);
    set_respawned();
}

} // extern "C"
