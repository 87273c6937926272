/*
 * Tells a client its node's address and id from driver-set values or, without those, from the
 * environment and card.conf. Client callbacks are not called directly: the public functions post
 * Items to the handle's loop, where run_item finds the handle by id and calls the matching
 * callback. A client has to connect first, since introducing itself or registering returns
 * -ENOTCONN before that; registering then queues the response followed by the current value. The
 * drive functions queue the same kind of Items for handles whose flags match. One Service instance
 * holds the handles, the driven values, the client name and the pending failures.
 */
#include "platform_local.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "backplane_slotid.h"
#include "levm.h"
#include "swd_seams.h"
#include "swd_standin.h"

struct platform_local_handle {
    // Queued Items carry this key instead of a pointer, so run_item can tell that a handle is
    // gone.
    uint64_t id = 0;
    levm_t *loop = nullptr;
    platform_local_callbacks_t cbs{};
    bool connected = false;
    bool ip_registered = false;
    bool nodeid_registered = false;
};

namespace {

enum class Op { Connect, IpRegResp, Ip, NodeidRegResp, Nodeid, NodeidFail, Disconnect };

// One shape serves every Op, and fields an Op does not use keep enqueue's defaults. value is the
// status for NodeidFail and the reason for Disconnect.
struct Item {
    uint64_t handle_id;
    Op op;
    uint32_t ipv4;
    nodeid_t nodeid;
    int value;
};

// ip and nodeid count only while their flags are set, so a driven address of 0 still differs from
// none driven.
struct Service : swd_standin::Registry<platform_local_handle> {
    bool ip_set = false, nodeid_set = false;
    uint32_t ip = 0;
    nodeid_t nodeid{};
    std::string client_name;
};
Service &svc() { return swd_standin::instance<Service>(); }

int take_failure(const char *step) { return svc().take_failure(step); }

uint32_t env_address() {
    const char *v = getenv("SWD_NODE_ADDR");
    in_addr a{};
    if (v && inet_pton(AF_INET, v, &a) == 1) return ntohl(a.s_addr);
    return 0x7F000001u;
}

// The card's slot from its view in the simulated chassis.
uint32_t env_slot() {
    const char *root = swd_sim_root();
    if (!root) return 0;
    std::string path = std::string(root) + "/card.conf";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return 0;
    char line[256];
    unsigned slot = 0;
    // The first matching line wins: "slot 27" gives 27 and ends the loop. Without a match slot
    // stays 0.
    while (fgets(line, sizeof line, f))
        if (sscanf(line, "slot %u", &slot) == 1) break;
    fclose(f);
    // A slot number beyond the chassis range is treated like a missing one.
    return slot <= BACKPLANE_SLOT_MAX ? slot : 0;
}

nodeid_t env_nodeid() {
    // Stays zeroed if the slot or rack conversion below fails.
    nodeid_t id{};
    uint32_t slot_id = 0;
    nodeid_rack_t rack = 0;
    if (interpret_backplane_slotid(env_slot(), 0, &slot_id, nullptr, nullptr) == 0 &&
        nodeid_rack_create(0, 0, &rack) == 0)
        nodeid_create(rack, slot_id, 0, &id);
    return id;
}

uint32_t current_ip() {
    std::lock_guard<std::mutex> g(svc().mu);
    return svc().ip_set ? svc().ip : env_address();
}
nodeid_t current_nodeid() {
    {
        std::lock_guard<std::mutex> g(svc().mu);
        if (svc().nodeid_set) return svc().nodeid;
    }
    // Reached with the lock released, so reading card.conf does not hold up other users of the
    // service.
    return env_nodeid();
}

void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    // A handle destroyed after the Item was queued is not found; the Item is then freed without a
    // callback.
    if (platform_local_handle *h = svc().find(it->handle_id)) {
        const platform_local_callbacks_t &cb = h->cbs;
        switch (it->op) {
        case Op::Connect:
            if (cb.connect) cb.connect(h, 0);
            break;
        case Op::IpRegResp:
            if (cb.ip_reg_resp) cb.ip_reg_resp(h, 0);
            break;
        case Op::Ip:
            if (cb.ip_address) {
                // The message lives on this stack frame, so a client that needs it later has to
                // copy it.
                platform_local_ip_address_msg_t m{it->ipv4};
                cb.ip_address(h, &m);
            }
            break;
        case Op::NodeidRegResp:
            if (cb.nodeid_reg_resp) cb.nodeid_reg_resp(h, 0);
            break;
        case Op::Nodeid:
            if (cb.nodeid) {
                platform_local_nodeid_msg_t m{it->nodeid};
                cb.nodeid(h, &m, nullptr, 0);
            }
            break;
        case Op::NodeidFail:
            if (cb.nodeid) cb.nodeid(h, nullptr, nullptr, it->value);
            break;
        case Op::Disconnect:
            // Cleared before the callback, so a client that reconnects inside it keeps its new
            // state. Registrations do not survive a disconnect and must be made again.
            h->connected = h->ip_registered = h->nodeid_registered = false;
            if (cb.disconnect) cb.disconnect(h, it->value);
            break;
        }
    }
    delete it;
}

bool enqueue(platform_local_handle *h, Op op, uint32_t ipv4 = 0, nodeid_t id = {}, int value = 0) {
    return swd_standin::post(h->loop, run_item, new Item{h->id, op, ipv4, id, value});
}

template <typename Pred> int deliver_all(Pred select, Op op, uint32_t ipv4 = 0, nodeid_t id = {}, int value = 0) {
    int n = 0;
    for (platform_local_handle *h : svc().select(select)) n += enqueue(h, op, ipv4, id, value) ? 1 : 0;
    return n;
}

} // namespace

extern "C" {

long platform_local_handle_create(platform_local_handle_t *out, struct levm *loop, int flags) {
    if (!out || !loop || flags != 0) return -EINVAL;
    // Tested after the arguments, so a call with bad arguments does not use up a pending failure.
    if (int err = take_failure("create")) return -err;
    platform_local_handle *h = new (std::nothrow) platform_local_handle;
    if (!h) return -ENOMEM;
    h->loop = loop;
    std::lock_guard<std::mutex> g(svc().mu);
    svc().add_locked(h);
    *out = h;
    return 0;
}

void platform_local_handle_destroy(platform_local_handle_t h) {
    if (!h) return;
    // Deregistered before the delete, so Items still queued cannot look up a freed handle.
    svc().remove(h->id);
    delete h;
}

long platform_local_set_callbacks(platform_local_handle_t h, const platform_local_callbacks_t *cbs) {
    if (!h || !cbs) return -EINVAL;
    // Replaces the whole set by copy; the caller's struct need not outlive the call. A NULL entry
    // means that event is dropped.
    h->cbs = *cbs;
    return 0;
}

long platform_local_connect(platform_local_handle_t h, int flags) {
    if (!h || flags != 0) return -EINVAL;
    if (int err = take_failure("connect")) return -err;
    // If the Item cannot be posted, connected is left as it was.
    if (!enqueue(h, Op::Connect)) return -EIO;
    std::lock_guard<std::mutex> g(svc().mu);
    h->connected = true;
    return 0;
}

long platform_local_client_hi(platform_local_handle_t h, const platform_local_hi_msg_t *hi) {
    if (!h || !hi) return -EINVAL;
    if (!h->connected) return -ENOTCONN;
    std::lock_guard<std::mutex> g(svc().mu);
    // strnlen stops at the array's end, so a name filling all 64 bytes without a terminator is
    // kept whole.
    svc().client_name.assign(hi->client_name, strnlen(hi->client_name, sizeof hi->client_name));
    return 0;
}

long platform_local_register_for_my_ip_address(platform_local_handle_t h, const platform_local_reg_req_t *req,
                                               int flags) {
    (void)flags;
    if (!h || !req) return -EINVAL;
    if (!h->connected) return -ENOTCONN;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        // The flag goes up before current_ip reads the value, while the driver stores its value
        // before looking at flags. A change that falls in between is therefore still delivered,
        // perhaps twice.
        h->ip_registered = true;
    }
    enqueue(h, Op::IpRegResp);
    enqueue(h, Op::Ip, current_ip());
    return 0;
}

long platform_local_register_for_my_nodeid(platform_local_handle_t h, const platform_local_reg_req_t *req, int flags) {
    (void)flags;
    if (!h || !req) return -EINVAL;
    if (!h->connected) return -ENOTCONN;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        h->nodeid_registered = true;
    }
    enqueue(h, Op::NodeidRegResp);
    enqueue(h, Op::Nodeid, 0, current_nodeid());
    return 0;
}

int platform_local_drive_ip_address(uint32_t ipv4) {
    {
        std::lock_guard<std::mutex> g(svc().mu);
        svc().ip_set = true;
        svc().ip = ipv4;
    }
    // Runs after the block above has released the lock. Handles that register later get the stored
    // value from current_ip.
    return deliver_all([](platform_local_handle *h) { return h->ip_registered; }, Op::Ip, ipv4);
}

int platform_local_drive_nodeid(nodeid_t id) {
    {
        std::lock_guard<std::mutex> g(svc().mu);
        svc().nodeid_set = true;
        svc().nodeid = id;
    }
    return deliver_all([](platform_local_handle *h) { return h->nodeid_registered; }, Op::Nodeid, 0, id);
}

int platform_local_drive_nodeid_failure(int status) {
    return deliver_all([](platform_local_handle *h) { return h->nodeid_registered; }, Op::NodeidFail, 0, {}, status);
}

int platform_local_drive_disconnect(int reason) {
    return deliver_all([](platform_local_handle *h) { return h->connected; }, Op::Disconnect, 0, {}, reason);
}

void platform_local_drive_fail_next(const char *step, int err) { svc().set_failure(step, err); }

const char *platform_local_drive_client_name(void) {
    // One copy per thread: the returned pointer holds until the same thread calls this again.
    static thread_local std::string copy;
    std::lock_guard<std::mutex> g(svc().mu);
    copy = svc().client_name;
    return copy.c_str();
}

void platform_local_drive_reset(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().fail_next.clear();
    // Dropping the flags is enough to return to the environment's values. Handles keep their
    // registrations and are not told of the change.
    svc().ip_set = svc().nodeid_set = false;
    svc().client_name.clear();
}

} // extern "C"
