// The platform-local client on the main loop: the node's address and node id, and the services
// that start once they are known.
#include <cstdio>
#include <cstring>

#include "nodeid.h"
#include "swd_core.h"
#include "swd_daemon.h"
#include "swd_plugin.h"
#include "swd_trace.h"
#include "swd_tracepoints.h"
#include "vtrace.h"

// Learns the node's IP address and node id from the platform-local service and starts what depends
// on them. swd_plfm_local_client_start installs the callbacks and connects; the connect callback
// then asks for both values, which arrive in separate callbacks in no order this code relies on.
// Each value is cached in swd_cb, and the plugins are told when it changes. The address also leads
// to the rack service, the Fault Manager and the trust-anchor service, the node id to location
// names and the MGBL launch.
#define TP (SWD_TP_BASE_PLFM + __COUNTER__)
// The block holds 40 numbers, and TP uses up one for each trace line. Raise the 40 if the trace
// lines here outgrow it, or their numbers could run into the lifecycle block.
static_assert(SWD_TP_BASE_PLFM + 40 <= SWD_TP_BASE_LIFECYCLE, "trace-point block of the platform-local client");

#ifndef SWD_ARM
namespace {
// The trust-anchor access service starts a new server on each start: ask once (main loop only).
bool trz_service_requested;
} // namespace
#endif

extern "C" {

// Introduces the client, then registers for both values. After an error nothing is registered, so
// neither value is requested.
void swd_plfm_local_connect_cb(platform_local_handle_t h, int error) {
    if (error != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Error %d during client connection to platform_local\n",
                    error);
        return;
    }
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Successful connection to platform_local\n");
    platform_local_hi_msg_t hi{};
    strcpy(hi.client_name, "slotwarden");
    platform_local_client_hi(h, &hi);
    // One zeroed request serves both registrations.
    platform_local_reg_req_t req{};
    platform_local_register_for_my_ip_address(h, &req, 0);
    platform_local_register_for_my_nodeid(h, &req, 0);
}

// Traces only: the address and node id already cached stay marked valid.
void swd_plfm_local_disconnect_cb(platform_local_handle_t, int reason) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Disconnected from platform_local: %d\n", reason);
}

void swd_plfm_local_error_cb(platform_local_handle_t, int code) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: Error in platform_local connection, code=%d\n", code);
}

void swd_plfm_local_ip_reg_resp_cb(platform_local_handle_t, int) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Received response ip_address_registration_resp\n");
}

// Reports the registration's result; the node id itself comes through swd_plfm_local_nodeid_cb.
void swd_plfm_local_nodeid_reg_resp_cb(platform_local_handle_t, int rc) {
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Nodeid registration callback return code: %d\n", rc);
}

void swd_plfm_local_ip_address_cb(platform_local_handle_t, const platform_local_ip_address_msg_t *msg) {
    if (!msg) return;
    const uint32_t address = msg->ipv4;
    vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Received IP address 0x%08x\n", address);
    // A repeated address is ignored, so the services and plugins below hear of real changes alone.
    if (address != swd_cb.node_ip_addr) {
        swd_cb.node_ip_addr = address;
        // Raised after the address is stored, so that the flag never announces an address not yet
        // written.
        swd_atomic_store_u8(&swd_cb.node_ip_valid, 1);
        if (swd_is_rp_master()) slotwarden_rack_service_start();
        swd_plugins_node_ip_notif(address);
        if (int rc = slotwarden_fm_post_reg(address))
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Fault Manager update node ip failed, %u\n", unsigned(rc));
    }
#ifndef SWD_ARM
    // The 32-bit ARM build serves only the system controller, which has no trust-anchor service.
    const uint32_t type = local_card_info.card_type;
    // Outside the change test on purpose: any address message can trigger the start, even one
    // repeating the known address. Other card types never ask.
    if ((type == SWD_CARD_TYPE_RP || type == SWD_CARD_TYPE_LC) && !trz_service_requested) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Starting TRZ CAPI service\n");
        // Set before the call and never cleared, so later address messages do not start a second
        // server.
        trz_service_requested = true;
        swd_trz_service_start();
    }
#endif
}

// Decodes the id fully before caching anything, so an id that cannot be split or printed leaves
// the old one in place. Location names and the MGBL launch follow.
void swd_plfm_local_nodeid_cb(platform_local_handle_t, const platform_local_nodeid_msg_t *msg, void *, int status) {
    static const char kFn[] = "swd_plfm_local_nodeid_cb";
    if (status != 0 || !msg) {
        // A message missing despite status 0 is traced as -1, so the line does not show success.
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s(): CAPI failure, return_code: %d\n", kFn,
                    status != 0 ? status : -1);
        return;
    }
    const nodeid_t id = msg->nodeid;
    uint32_t rack_type = 0, rack_num = 0, slot_type = 0, slot_num = 0;
    if (int rc = nodeid_extract_fields2(id, &rack_type, &rack_num, &slot_type, &slot_num)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s(): nodeid_extract_fields2() failed, error code: %d\n",
                    kFn, rc);
        return;
    }
    char text[SWD_LOCATION_LEN] = "";
    if (int rc = nodeid_to_str_external(id, text, sizeof text)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s(): nodeid_to_str_external() failed, error code: %d\n",
                    kFn, rc);
        return;
    }
    vtrace_line(slotwarden_vtrace_main, TP,
                "[MAIN]: Received nodeid location %s: rack_type: %d, rack_num: %d, slot_type: %d, slot_num: %d\n", text,
                int(rack_type), int(rack_num), int(slot_type), int(slot_num));
    // The valid flag is tested first, so the cached id is not compared before one has been stored.
    if (!swd_cb.nodeid_valid || nodeid_compare(&swd_cb.nodeid, &id) != 0) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Caching local nodeid at node scope\n");
        if (int rc = nodeid_create0(&swd_cb.nodeid, &id)) {
            vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: %s():  nodeid_create0() failed, error code: %d\n",
                        kFn, rc);
            return;
        }
        swd_atomic_store_u8(&swd_cb.nodeid_valid, 1);
        swd_cb.rack_num = rack_num;
        uint64_t packed = 0;
        static_assert(sizeof(packed) == sizeof(nodeid_t), "a node id travels as one 64-bit word");
        // Copies the bytes instead of casting the pointer, which keeps to the aliasing rules; the
        // assertion above guarantees that the sizes match.
        memcpy(&packed, &swd_cb.nodeid, sizeof packed);
        swd_plugins_notif_nodeid_ready(packed);
        // At most 31 characters, always terminated; other threads print it meanwhile.
        swd_set_location_name(&local_card_info, text);
    }
    // Runs for each id that decodes, not just a changed one, so cards added to the rack table
    // since the last message get their names too.
    if (local_card_info.card_type == SWD_CARD_TYPE_RP && rack_db) {
        for (uint32_t slot = 0; slot < SWD_MAX_SLOTS; slot++) {
            swd_rack_slot_t &e = rack_db->slot[slot];
            // Skips slots that are not in use or have no card record, as the name is written into
            // that record.
            if (e.valid != 1 || !e.card) continue;
            if (swd_build_slot_location_name(rack_type, rack_num, e.card) == 0)
                vtrace_line(slotwarden_vtrace_main, TP, "[MAIN]: Created nodeid string of %s for slot %d\n",
                            e.card->location_name, int(slot));
        }
    }
    // Comes last, after the node id has been cached. The rack master takes the rack scope, any
    // other card the node scope.
    if (swd_is_rp_master())
        swd_mgbl_rack_scope_launch();
    else
        swd_mgbl_node_scope_launch();
}

// Returns 0 once the connect call is accepted, or the first failing call's code. Success here does
// not mean connected: that is reported to swd_plfm_local_connect_cb.
long swd_plfm_local_client_start(levm_t *loop) {
    platform_local_handle_t h = nullptr;
    if (long rc = platform_local_handle_create(&h, loop, 0)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: platform_local_handle_create() returned error=%ld\n",
                    (long long)rc);
        return rc;
    }
    platform_local_callbacks_t cbs{};
    cbs.connect = swd_plfm_local_connect_cb;
    cbs.disconnect = swd_plfm_local_disconnect_cb;
    cbs.error = swd_plfm_local_error_cb;
    cbs.ip_reg_resp = swd_plfm_local_ip_reg_resp_cb;
    cbs.ip_address = swd_plfm_local_ip_address_cb;
    cbs.nodeid_reg_resp = swd_plfm_local_nodeid_reg_resp_cb;
    cbs.nodeid = swd_plfm_local_nodeid_cb;
    // Must precede the connect call, so that its result finds the callbacks in place.
    platform_local_set_callbacks(h, &cbs);
    if (long rc = platform_local_connect(h, 0)) {
        vtrace_line(slotwarden_vtrace_main, TP, "[MAIN ERROR]: platform_local_connect() returned error=%ld\n",
                    (long long)rc);
        return rc;
    }
    return 0;
}

} // extern "C"
