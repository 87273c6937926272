/*
 * Keeps a registry of server handles, each tied to an event loop, and turns driver calls into
 * callbacks on them. The send, disconnect and error drivers select handles, post one Item for
 * each, and run_item later finds the handle by id and calls the matching callback. A second path
 * reads datagrams from a handle's own socket and calls recv_info directly. Payloads reach a handle
 * only after it has been given callbacks, connected and bound to the SAP. The connected flag and
 * the SAP list are changed under the registry's mutex.
 */
#include "mts.h"

#include <sys/epoll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "levm.h"
#include "swd_standin.h"
#include "vtrace.h"

struct mts_server_handle {
    uint64_t id = 0;
    levm_t *loop = nullptr;
    mts_server_callbacks_t cbs{};
    bool connected = false;
    // Holds no duplicates, since mts_server_bind_req checks first. A disconnect empties it, so a
    // client must bind again after reconnecting.
    std::vector<uint32_t> saps;
    int sock = -1;  // the chassis's way in (run directory), -1 when there is none
    std::string sock_path;
};

namespace {

enum class Op { Connect, Recv, Disconnect, Error };

// One queued event, allocated by the sender and freed by run_item. Makers leave handle_id at 0
// because enqueue fills it in; sap and payload matter for Recv, value for Error.
struct Item {
    uint64_t handle_id;
    Op op;
    uint32_t sap;
    int value;
    std::vector<uint8_t> payload;
};

struct Service : swd_standin::Registry<mts_server_handle> {};
Service &svc() { return swd_standin::instance<Service>(); }

int take_failure(const char *step) { return svc().take_failure(step); }

void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    // Items carry an id, not a pointer: if the handle was destroyed while the item waited, the
    // lookup finds nothing and the item is just freed.
    if (mts_server_handle *h = svc().find(it->handle_id)) {
        switch (it->op) {
        case Op::Connect:
            if (h->cbs.connect) h->cbs.connect(h, 0);
            break;
        case Op::Recv:
            if (h->cbs.recv_info) {
                // The message points into the item, which is deleted below, so the callback must
                // copy any bytes it keeps.
                mts_recv_info_msg_t m{it->sap, it->payload.data(), uint32_t(it->payload.size())};
                h->cbs.recv_info(h, &m);
            }
            break;
        case Op::Disconnect: {
            // The lock ends with this block, before the callback runs. A callback that calls
            // mts_server_bind_req takes the same mutex and would deadlock otherwise.
            std::lock_guard<std::mutex> g(svc().mu);
            h->connected = false;
            h->saps.clear();
        }
            if (h->cbs.disconnect) h->cbs.disconnect(h);
            break;
        case Op::Error:
            if (h->cbs.error) h->cbs.error(h, it->value);
            break;
        }
    }
    delete it;
}

bool enqueue(mts_server_handle *h, Item *it) {
    it->handle_id = h->id;
    return swd_standin::post(h->loop, run_item, it);
}

// Calls make once per selected handle, because each item is deleted by its own run_item. The
// result counts items posted, not callbacks already run.
template <typename Pred, typename Make> int deliver_all(Pred select, Make make) {
    int n = 0;
    for (mts_server_handle *h : svc().select(select)) n += enqueue(h, make()) ? 1 : 0;
    return n;
}

bool bound_to(const mts_server_handle *h, uint32_t sap) {
    for (uint32_t s : h->saps)
        if (s == sap) return true;
    return false;
}

// A datagram from the chassis: the SAP (4 bytes, host order), then the payload. Delivered on the
// handle's loop like a driver's send, to this handle alone and only to a SAP it bound.
void on_chassis(int fd, uint32_t revents, void *ctx) {
    mts_server_handle *h = static_cast<mts_server_handle *>(ctx);
    if (!(revents & EPOLLIN)) return;
    uint8_t buf[4 + MTS_PAYLOAD_MAX + 1];
    // MSG_TRUNC makes recv return the datagram's real length even when it exceeds the buffer, so
    // an oversized one is detected instead of being passed on cut short.
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT | MSG_TRUNC);
    // The test for n < 4 comes first and also catches -1, which would turn into a huge value in
    // the size_t cast. Exactly 4 bytes is a valid empty payload.
    if (n < 4 || size_t(n) > 4 + MTS_PAYLOAD_MAX) return;  // malformed or oversized: dropped
    uint32_t sap;
    memcpy(&sap, buf, 4);
    bool bound;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        bound = h->connected && bound_to(h, sap);
    }
    if (!bound || !h->cbs.recv_info) return;
    mts_recv_info_msg_t m{sap, buf + 4, uint32_t(n - 4)};
    h->cbs.recv_info(h, &m);
}

void open_chassis_socket(mts_server_handle *h) {
    const char *proc = vtrace_get_process_name();
    // A null or empty process name falls back to "process", giving "<run dir>/mts_process.sock".
    h->sock_path = std::string(vtrace_run_dir()) + "/mts_" + (proc && *proc ? proc : "process") + ".sock";
    if (swd_standin::open_run_socket(h->loop, h->sock_path, on_chassis, h, &h->sock) != swd_standin::SOCKET_OPEN)
        h->sock_path.clear();
}

} // namespace

extern "C" {

long mts_server_handle_create(mts_server_handle_t *out, struct levm *loop, int flags) {
    if (!out || !loop || flags != 0) return -EINVAL;
    if (int err = take_failure("create")) return -err;
    mts_server_handle *h = new (std::nothrow) mts_server_handle;
    if (!h) return -ENOMEM;
    h->loop = loop;
    std::lock_guard<std::mutex> g(svc().mu);
    svc().add_locked(h);
    *out = h;
    return 0;
}

void mts_server_handle_destroy(mts_server_handle_t h) {
    if (!h) return;
    // The order matters: on_chassis holds the raw handle pointer, so the socket goes first, then
    // the registry entry that queued items look up, then the memory.
    if (h->sock >= 0) swd_standin::close_run_socket(h->loop, h->sock, h->sock_path);
    svc().remove(h->id);
    delete h;
}

long mts_server_set_callbacks(mts_server_handle_t h, const mts_server_callbacks_t *cbs) {
    if (!h || !cbs) return -EINVAL;
    h->cbs = *cbs;
    return 0;
}

long mts_server_connect(mts_server_handle_t h, int flags) {
    if (!h || flags != 0) return -EINVAL;
    if (int err = take_failure("connect")) return -err;
    if (!enqueue(h, new Item{0, Op::Connect, 0, 0, {}})) return -EIO;
    // A disconnect leaves the socket open, so a later connect reuses it. Failure to open it does
    // not fail the connect.
    if (h->sock < 0) open_chassis_socket(h);
    std::lock_guard<std::mutex> g(svc().mu);
    h->connected = true;
    return 0;
}

long mts_server_bind_req(mts_server_handle_t h, const mts_bind_req_t *req, int flags) {
    (void)flags;
    if (!h || !req) return -EINVAL;
    if (int err = take_failure("bind")) return -err;
    std::lock_guard<std::mutex> g(svc().mu);
    if (!h->connected) return -ENOTCONN;
    // Binding the same SAP twice succeeds and leaves one entry.
    if (!bound_to(h, req->sap)) h->saps.push_back(req->sap);
    svc().cv.notify_all();
    return 0;
}

const char *mts_chassis_socket_path(mts_server_handle_t h) { return h && h->sock >= 0 ? h->sock_path.c_str() : nullptr; }

int mts_drive_send(uint32_t sap, const void *payload, uint32_t size) {
    // A null payload is accepted with size 0 and gives an empty message.
    if (size > MTS_PAYLOAD_MAX || (size && !payload)) return -1;
    const uint8_t *p = static_cast<const uint8_t *>(payload);
    return deliver_all([sap](mts_server_handle *h) { return h->connected && bound_to(h, sap); },
                       [&] { return new Item{0, Op::Recv, sap, 0, std::vector<uint8_t>(p, p + size)}; });
}

int mts_drive_wait_bound(uint32_t sap, size_t n, uint32_t timeout_ms) {
    // Needs no check of connected, as a disconnect clears the SAP list together with the flag.
    return svc().wait_count([sap](const mts_server_handle *h) { return bound_to(h, sap); }, n, timeout_ms);
}

int mts_drive_disconnect(void) {
    return deliver_all([](mts_server_handle *h) { return h->connected; },
                       [] { return new Item{0, Op::Disconnect, 0, 0, {}}; });
}

int mts_drive_error(int code) {
    return deliver_all([](mts_server_handle *h) { return h->connected; },
                       [code] { return new Item{0, Op::Error, 0, code, {}}; });
}

void mts_drive_fail_next(const char *step, int err) { svc().set_failure(step, err); }

// Drops pending injected failures only; handles keep their connections and bindings.
void mts_drive_reset(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().fail_next.clear();
}

} // extern "C"
