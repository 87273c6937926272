// The trust-anchor access service on its "TRZ CAPI" thread. Callbacks run on that thread one at a
// time, so this service's chip operations never overlap; the chip's other users are kept apart by
// the card's trust-anchor lock, which the slots take.
#include "swd_trz_service.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "swd_capi_service.h"
#include "swd_hal.h"
#include "swd_records.h"
#include "swd_util.h"
#include "vtrace.h"

// Each expansion takes the next counter value, so a trace added in the middle renumbers those
// below it. The assertion at the end of the file stops the build once the block of 60 is used up.
#define TP (SWD_TP_BASE_TRZ + __COUNTER__)
// Each call site its own trace point.
#define TRZ_TRACE(...) vtrace_line(slotwarden_vtrace_trz_capi, TP, __VA_ARGS__)
    
    namespace {
    
    using client_t = pqx7700_trz_srv_plugin_client_handle;

constexpr uint32_t kErrLen = SWD_ERRBUF_LEN;

// Claimed with an exchange in swd_trz_service_start, so of several callers only one creates the
// thread.
std::atomic<bool> started{false};
// Null until the server is active. A non-null value also tells other threads that listening has
// been filled in.
std::atomic<levm_t *> service_loop{nullptr};
vidl_vipc_endpoint listening{};  // written before service_loop is published
// Accepted connections, on the service thread only: a disconnect of a connection that was never
// accepted does not move the count. Never destroyed: the thread runs on while the process exits.
std::set<client_t *> &accepted = *new std::set<client_t *>;

// Fields of a record count as present only through their bit here, eight to a byte: bit 10 sets
// mask 0x04 in present[1]. A field that is filled in but not marked would not be announced to the
// receiver.
template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }


// Asked anew at the start of each write, read and mailbox read, so a shutdown refuses the next
// request but does not interrupt one already in its slot.
bool shutting_down() { return swd_atomic_load_u8(&swd_cb.shutdown) != 0; }

// The table keeps its slots as plain pointers, so nothing checks F against the function behind it:
// each caller has to name the type that belongs to the slot it fetched. Null stays null.
template <typename F> F slot(void *p) { return reinterpret_cast<F>(p); }
// A missing table and an empty slot both come out as null, so the callbacks need only one test for
// "not supported".
void *hal_slot(void *swd_hal_vft_t::*member) { return swd_hal ? swd_hal->*member : nullptr; }

// The name and process number come from getters on the handle, so this has to be built while the
// handle still exists.
struct Who : SwdClientName<client_t> {
    explicit Who(client_t *c) : SwdClientName(c, pqx7700_trz_srv_plugin_client_get_client_argv0, pqx7700_trz_srv_plugin_client_get_pid) {}
};

// A zero-filled answer buffer, freed with the request.
struct Buffer {
    uint8_t *p;
    // p is null when the allocation fails, which read_through tests before it calls a slot.
    explicit Buffer(size_t n) : p(static_cast<uint8_t *>(calloc(n, 1))) {}
    ~Buffer() { free(p); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
};

// The answer of a read or mailbox read: the status, and the bytes it carries. Both records have
// the length first and the bytes second.
template <typename R, typename Send>
void send_read(client_t *c, uint32_t xid, int32_t status, const uint8_t *data, uint32_t len, Send send) {
    // send_read marks both kinds of record with the bit numbers of the plain read answer. This
    // stops the build if the mailbox answer ever numbers its fields differently.
    static_assert(int(VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_RESP_DATA_BIT) ==
                      int(VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_RESP_DATA_BIT) &&
                  int(VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_RESP_READ_LEN_BIT) ==
                      int(VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_RESP_READ_LEN_BIT));
    R r{};
    // The length is marked even when it is 0, so a refusal carries an explicit zero length. The
    // data field is set and marked only for a nonzero len, which is why callers may pass null data
    // together with 0.
    r.read_len = len;
    mark(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_RESP_READ_LEN_BIT);
    if (len) {
        r.data = const_cast<uint8_t *>(data);
        r.data_size = len;
        mark(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_RESP_DATA_BIT);
    }
    // The status travels beside the record, not in it. An answer that cannot be sent is only
    // traced; there is no second try.
    if (int32_t rc = send(c, &r, 1, status, xid)) TRZ_TRACE("[TRZPH2 NODE CAPI]: Read resp failed %d\n", int(rc));
}

void read_reply(client_t *c, uint32_t xid, int32_t status, const uint8_t *data, uint32_t len, bool mailbox) {
    if (mailbox)
        send_read<vidl_pqx7700_trz_srv_plugin_mbx_read_resp>(c, xid, status, data, len,
                                                            pqx7700_trz_srv_plugin_mbx_read_resp);
    else
        send_read<vidl_pqx7700_trz_srv_plugin_read_resp>(c, xid, status, data, len, pqx7700_trz_srv_plugin_read_resp);
}

// What a read and a mailbox read share once their request passed: the slot, a zero-filled
// buffer, the answer. call(buffer, &got) runs the slot. A card without the slot answers "not
// supported", never zeros; a mailbox read the slot reports short carries what the chip gave.
template <typename Call> void read_through(client_t *c, uint32_t xid, bool mailbox, bool have_slot, uint32_t len, Call call) {
    // This preset is what a card without the slot answers: rc is replaced only if the slot runs.
    int rc = SWD_TRZ_ST_NOTSUP;
    Buffer buf(mailbox ? SWD_TRZ_MBX_READ_MAX : SWD_TRZ_READ_MAX);
    uint16_t got = 0;
    // Allocation failure matters only if there is a slot to fill. Without one the answer stays
    // "not supported", whether or not the buffer was obtained.
    if (have_slot && !buf.p) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: malloc failed for read_buf, returning error\n");
        read_reply(c, xid, SWD_TRZ_ST_NOMEM, nullptr, 0, mailbox);
        return;
    }
    // The buffer has the maximum size for its kind, and the callbacks have already refused a
    // longer len, so the slot has room for all it is asked to read.
    if (have_slot) rc = call(buf.p, &got);
    if (rc == 0) {
        // Success answers with the requested length, and got is not consulted. Bytes the slot left
        // alone go out as the zeros they were allocated with.
        read_reply(c, xid, 0, buf.p, len, mailbox);
        return;
    }
    if (mailbox) TRZ_TRACE("[TRZPH2 NODE CAPI]: Read Mailbox failled with RC %x\n", unsigned(rc));
    else TRZ_TRACE("[TRZPH2 NODE CAPI]: Read I2C   failled with RC %x\n", unsigned(rc));
    // Only a mailbox read can carry bytes along with an error status. For a len of 64, a failing
    // slot that reports 20 sends those 20 bytes; one that reports 80 sends none, since a count
    // above the request is not believed. A failed plain read sends none either.
    read_reply(c, xid, rc, buf.p, mailbox && have_slot && got <= len ? got : 0, mailbox);
}

// Callers pass the full length on success and 0 otherwise; no partial count is reported.
void write_reply(client_t *c, uint32_t xid, int32_t status, uint32_t len) {
    vidl_pqx7700_trz_srv_plugin_write_resp r{};
    r.write_len = len;
    mark(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_WRITE_RESP_WRITE_LEN_BIT);
    if (int32_t rc = pqx7700_trz_srv_plugin_write_resp(c, &r, 1, status, xid))
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: Write resp failed %d\n", int(rc));
}

} // namespace

extern "C" {

levm_t *swd_trz_service_loop(void) { return service_loop.load(); }
int swd_trz_service_endpoint(vidl_vipc_endpoint *ep) {
    // The load comes before the copy: once it sees the loop, the endpoint stored ahead of it is
    // complete. Before activation the result is -1 and *ep is left alone.
    if (!service_loop.load() || !ep) return -1;
    *ep = listening;
    return 0;
}
// accepted has no lock, so this may be called on the service thread only.
int swd_trz_connected_clients(void) { return int(accepted.size()); }

void swd_trz_connect_cb(client_t *c, pqx7700_trz_srv_plugin_server_handle *, int32_t status) {
    if (!c) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: TRZ CAPI Client hdl is NULL\n");
        return;
    }
    if (status != 0) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: failure in client %p connection with error %d\n", static_cast<void *>(c),
                  int(status));
        return;
    }
    // Only a non-null handle with status 0 gets this far, so failed connections are not counted.
    // Inserting before the trace makes the printed total include the new client.
    accepted.insert(c);
    Who w(c);
    TRZ_TRACE("[TRZPH2 NODE CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p) connection accepted (total clients connected = "
              "%d)\n",
              "swd_trz_connect_cb", w.name, w.pid, static_cast<void *>(c), int(accepted.size()));
}

void swd_trz_disconnect_cb(client_t *c, int32_t) {
    if (!c) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: TRZ CAPI Client hdl is NULL\n");
        return;
    }
    // The order matters: the name is fetched and the trace printed while the handle is still
    // alive, and destroying it comes last because each step before uses c. Erasing a handle that
    // is not in the set changes nothing.
    Who w(c);
    accepted.erase(c);
    TRZ_TRACE("[TRZPH2 NODE CAPI]: CAPI %s, client %s (PID=%ld,hdl=%p) disconnected (total clients remained = %d)\n",
              "swd_trz_disconnect_cb", w.name, w.pid, static_cast<void *>(c), int(accepted.size()));
    pqx7700_trz_srv_plugin_client_handle_destroy(c);
}

// This only traces. The handle is neither destroyed nor taken out of accepted here; the disconnect
// callback does both.
void swd_trz_error_cb(client_t *c, pqx7700_trz_srv_plugin_server_handle *, int32_t code) {
    Who w(c);
    TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: CAPI %s, client %s (PID=%ld,hdl=%p) connection received error code 0x%x\n",
              "swd_trz_error_cb", w.name, w.pid, static_cast<void *>(c), unsigned(code));
}

void swd_trz_reset_req_cb(client_t *c, vidl_pqx7700_trz_srv_plugin_reset_req_msg *, uint32_t xid) {
    // Resets go ahead during a shutdown: a chip left half-way is worse than one reset.
    int rc = SWD_TRZ_ST_NOTSUP;
    // Without the slot rc keeps "not supported". The client gets the result twice, in the record's
    // rc field and as the status of the answer.
    if (auto fn = slot<hal_trz_reset_device_fn>(hal_slot(&swd_hal_vft_t::hal_trz_reset_device))) {
        char errbuf[kErrLen] = "";
        rc = fn(errbuf, kErrLen, &local_card_info);
    }
    if (rc) TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: failed to Reset - QSC7 [rc0x%x]\n", unsigned(rc));
    vidl_pqx7700_trz_srv_plugin_reset_resp r{};
    r.rc = rc;
    mark(r, VIDL_PQX7700_TRZ_SRV_PLUGIN_RESET_RESP_RC_BIT);
    if (int32_t s = pqx7700_trz_srv_plugin_reset_resp(c, &r, 1, rc, xid))
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: Reset resp failed %d\n", int(s));
}

void swd_trz_write_req_cb(client_t *c, vidl_pqx7700_trz_srv_plugin_write_req_msg *m, uint32_t xid) {
    if (shutting_down()) {
        TRZ_TRACE("[TRZPH2 NODE CAPI]: Not performing TRZ write operation as VM / card shutdown is in progress.\n");
        write_reply(c, xid, SWD_TRZ_ST_SHUTDOWN, 0);
        return;
    }
    // A null message becomes length 0 and null data, which the check below refuses. That check
    // tests the length first, so m is not dereferenced when it is null.
    const uint32_t len = m ? m->rec.write_len : 0;
    const uint8_t *data = m ? m->rec.data : nullptr;
    TRZ_TRACE("[TRZPH2 NODE CAPI]: mbx params: read:%d write:%d \n\n", int(xid), int(len));
    // The chip takes at most 65535 bytes a write; a longer one would be cut and reported whole.
    if (len == 0 || !data || len > m->rec.data_size || len > SWD_TRZ_WRITE_MAX) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: trz_lib_platform_write invalid length/buffer %X:%X\n", unsigned(len),
                  unsigned(uintptr_t(data)));
        write_reply(c, xid, SWD_TRZ_ST_INVALID, 0);
        return;
    }
    auto fn = slot<hal_trz_platform_write_fn>(hal_slot(&swd_hal_vft_t::hal_trz_platform_write));
    char errbuf[kErrLen] = "";
    // The narrowing to 16 bits loses nothing because longer writes were refused above. For
    // instance, a write_len of 10 with only 8 data bytes attached does not get here.
    const int rc = fn ? fn(errbuf, kErrLen, &local_card_info, data, uint16_t(len)) : SWD_TRZ_ST_NOTSUP;
    if (rc) {
        TRZ_TRACE("[TRZPH2 NODE CAPI]: Write to QSC7 failed with rc:%d\n", rc);
        write_reply(c, xid, rc, 0);
        return;
    }
    write_reply(c, xid, 0, len);
}

void swd_trz_read_req_cb(client_t *c, vidl_pqx7700_trz_srv_plugin_read_req_msg *m, uint32_t xid) {
    if (shutting_down()) {
        TRZ_TRACE("[TRZPH2 NODE CAPI]: Not performing TRZ read operation as VM / card shutdown is in progress.\n");
        read_reply(c, xid, SWD_TRZ_ST_SHUTDOWN, nullptr, 0, false);
        return;
    }
    const uint32_t len = m ? m->rec.read_len : 0;
    // A null message arrives here as length 0 and is refused, so the lambda below can use m
    // without a test. The upper limit is also the size of the buffer that read_through allocates.
    if (len == 0 || len > SWD_TRZ_READ_MAX) {
        TRZ_TRACE("[TRZPH2 NODE CAPI]: trz_lib_platform_read: Invalid length/read buffer.\n");
        read_reply(c, xid, SWD_TRZ_ST_INVALID, nullptr, 0, false);
        return;
    }
    auto fn = slot<hal_trz_platform_read_fn>(hal_slot(&swd_hal_vft_t::hal_trz_platform_read));
    // fn may be null when the lambda is built; read_through calls it only if have_slot is true.
    read_through(c, xid, false, fn != nullptr, len, [&](uint8_t *buf, uint16_t *got) {
        return fn(m->rec.read_param1, m->rec.read_param2, &local_card_info, buf, uint16_t(len), got);
    });
}

void swd_trz_mbx_read_req_cb(client_t *c, vidl_pqx7700_trz_srv_plugin_mbx_read_req_msg *m, uint32_t xid) {
    TRZ_TRACE("[TRZPH2 NODE CAPI]: Landed to trz_lib_platform_mbx_read \n");
    if (shutting_down()) {
        TRZ_TRACE("[TRZPH2 NODE CAPI]: Not performing TRZ Mailbox read operation as VM / card shutdown is in "
                  "progress.\n");
        read_reply(c, xid, SWD_TRZ_ST_SHUTDOWN, nullptr, 0, true);
        return;
    }
    // q starts out zeroed, so a null message fails the checks below through its null data pointer.
    // The copy is shallow: q.data still points into the request, which has to stay alive until the
    // slot returns.
    vidl_pqx7700_trz_srv_plugin_mbx_read_req q{};
    if (m) q = m->rec;
    TRZ_TRACE("[TRZPH2 NODE CAPI]: mbx params: req:%d mintime:%d maxtime:%d read:%d write:%d \n\n", int(xid),
              int(q.min_time), int(q.max_time), int(q.read_len), int(q.write_len));
    // The slot reads write-length bytes of the request: never more than the request carries.
    if (q.write_len < SWD_TRZ_MBX_WRITE_MIN || !q.data || q.write_len > q.data_size ||
        q.write_len > SWD_TRZ_WRITE_MAX) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: mailbox read incorrect length/buffer %X:%X\n", unsigned(q.write_len),
                  unsigned(uintptr_t(q.data)));
        read_reply(c, xid, SWD_TRZ_ST_INVALID, nullptr, 0, true);
        return;
    }
    // Checked apart from the write part, because this limit protects the answer buffer while the
    // one above protects the request's own bytes.
    if (q.read_len == 0 || q.read_len > SWD_TRZ_MBX_READ_MAX) {
        TRZ_TRACE("[TRZPH2 NODE CAPI]: trz_lib_platform_read: Invalid length/read buffer.\n");
        read_reply(c, xid, SWD_TRZ_ST_INVALID, nullptr, 0, true);
        return;
    }
    auto fn = slot<hal_trz_mailbox_read_fn>(hal_slot(&swd_hal_vft_t::hal_trz_mailbox_read));
    // One slot call does both halves: it takes the bytes to send and the buffer for the reply. got
    // is what lets a failing call still return the bytes that arrived.
    read_through(c, xid, true, fn != nullptr, q.read_len, [&](uint8_t *buf, uint16_t *got) {
        char errbuf[kErrLen] = "";
        return fn(errbuf, kErrLen, uint16_t(q.write_len), q.data, uint16_t(q.read_len), buf, got);
    });
}

void *slotwarden_trz_capi_server_thread(void *) {
    swd_set_thread_name("TRZ CAPI");
    levm_t *loop = levm_create("slotwarden_trz_capi", 0);
    if (!loop) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: Unable to instantiate server levm. Exiting ...\n");
        return nullptr;
    }
    pqx7700_trz_srv_plugin_server_handle *s = nullptr;
    // The server is bound to this loop, and levm_block below runs it on this thread. That is why
    // the callbacks can share accepted without a lock.
    if (int32_t rc = pqx7700_trz_srv_plugin_server_handle_create(&s, loop, nullptr)) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: Unable to instantiate swd trz server.exited handle (err=0x%x). Exiting ...\n",
                  unsigned(rc));
        levm_destroy(loop);
        return nullptr;
    }
    TRZ_TRACE("[TRZPH2 NODE CAPI]: Starting Slotwarden TRZ Srv Node Scope CAPI Server with hdl:0x%x\n",
              unsigned(uintptr_t(s)));
    // All callbacks are set before activation, so no connection or request can arrive while its
    // handler is missing.
    pqx7700_trz_srv_plugin_server_set_connect_callback(s, swd_trz_connect_cb);
    pqx7700_trz_srv_plugin_server_set_disconnect_callback(s, swd_trz_disconnect_cb);
    pqx7700_trz_srv_plugin_server_set_error_callback(s, swd_trz_error_cb);
    pqx7700_trz_srv_plugin_server_set_write_req_callback(s, swd_trz_write_req_cb);
    pqx7700_trz_srv_plugin_server_set_read_req_callback(s, swd_trz_read_req_cb);
    pqx7700_trz_srv_plugin_server_set_reset_req_callback(s, swd_trz_reset_req_cb);
    pqx7700_trz_srv_plugin_server_set_mbx_read_req_callback(s, swd_trz_mbx_read_req_cb);

    // The node address is read once, at this point, so it has to be in swd_cb before the thread is
    // started.
    SwdActivation a(VIPC_SCOPE_NODE, true, swd_cb.node_ip_addr);
    TRZ_TRACE("[TRZPH2 NODE CAPI]: TRZ IP assigned is:ox%x\n", unsigned(a.act.endpoint.ip_addr));
    TRZ_TRACE("[TRZPH2 NODE CAPI]: TRZ CAPI SERVER Init and setup activate information\n\n");
    if (pqx7700_trz_srv_plugin_server_activate(s, &a.act) == -1) {
        levm_destroy(loop);
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: Unable to activate Slotwarden TRZ Node Scope Server. Exiting ...\n");
        return nullptr;
    }
    TRZ_TRACE("[TRZPH2 NODE CAPI]: Slotwarden TRZ Srvc CAPI Server Activated\n");
    // The endpoint is written first and the loop stored after it, because other threads take a
    // non-null service_loop as the sign that listening can be read. levm_block has to come last,
    // as it keeps the thread in the event loop.
    vipc_get_local_endpoint(pqx7700_trz_srv_plugin_server_get_transport(s), &listening);
    service_loop.store(loop);
    levm_block(loop);
    return nullptr;
}

int swd_trz_service_start(void) {
    // One service per daemon: a later node-address notice finds it running.
    if (started.exchange(true)) return 0;
    pthread_t t;
    // A return of 0 means the thread was created, not that the server is active;
    // swd_trz_service_loop stays null until then. If creation fails, started is cleared again so
    // that a later call can retry.
    if (int rc = pthread_create(&t, nullptr, slotwarden_trz_capi_server_thread, nullptr)) {
        TRZ_TRACE("[TRZPH2 NODE CAPI ERROR]: Failed to created TRZ Srvc Plugin Node Scope CAPI server thread!. Exiting "
                  "...\n");
        started.store(false);
        return rc;
    }
    pthread_detach(t);
    return 0;
}

} // extern "C"

// Every call site above took a number of this service's block.
static_assert(SWD_TP_BASE_TRZ + __COUNTER__ < SWD_TP_BASE_TRZ + 60, "trace-point block of the trust-anchor service");
