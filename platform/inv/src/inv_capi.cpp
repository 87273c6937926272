// Inventory service client: connection and the port-attribute query, answered on the client's loop.
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "inv.h"
#include "levm.h"
#include "swd_standin.h"

struct inv_capi_hdl {
    uint64_t id = 0;
    levm_t *loop = nullptr;
    inv_capi_callbacks_t cbs{};
    bool connected = false;
    bool ever_connected = false;
};

namespace {

enum class Op { Offer, Connect, Disconnect, Reply };

// One piece of work queued for a client's loop. It names the handle by id rather than by pointer,
// so an item whose handle can no longer be found is discarded instead of touching freed memory.
struct Item {
    uint64_t handle_id;
    Op op;
    inv_port_attribute_t attr;
};

// State shared by all client handles. The functions below hold the registry's mutex, mu, whenever
// they touch these four members. The held queue owns its items until they are released or dropped.
struct Service : swd_standin::Registry<inv_capi_hdl> {
    std::map<std::string, uint32_t> snmp;  // by the entity's bytes
    bool hold = false;
    std::deque<Item *> held;
    unsigned requests = 0;
};
Service &svc() { return swd_standin::instance<Service>(); }

// The key is the whole struct, so card, reserved byte and the bytes behind the path's terminator
// all count. Two EIDs with the same path text but different trailing bytes are different entities
// here.
std::string key_of(const inv_frwl_eid_t &e) { return std::string(reinterpret_cast<const char *>(&e), sizeof e); }

// Runs on the client's loop and takes ownership of the item. The handle is looked up now, not when
// the item was queued.
void run_item(void *arg) {
    Item *it = static_cast<Item *>(arg);
    if (inv_capi_hdl *h = svc().find(it->handle_id)) {
        switch (it->op) {
        case Op::Offer: {
            // The service as the directory lists it: one rack-scope endpoint on loopback.
            const inv_capi_endpoint_t ep{INV_CAPI_ENDPOINT_RACK, 0x7F000001, 0};
            // The list and its endpoint live on this stack frame, so a filter must copy whatever
            // it wants to keep. Nothing connects until inv_capi_connect_endpoint is called.
            const inv_capi_endpoint_t *list[1] = {&ep};
            if (h->cbs.endpoint_filter) h->cbs.endpoint_filter(h, list, 1);
            break;
        }
        case Op::Connect:
            // Marked before the callbacks run, so a request made from inside the connect callback
            // already finds the handle connected.
            swd_standin::mark_connected(svc(), h, true);
            if (h->cbs.connect) h->cbs.connect(h);
            if (h->cbs.register_event_reply) h->cbs.register_event_reply(h, INV_CAPI_REG_OK);
            break;
        case Op::Disconnect:
            if (h->cbs.disconnect) h->cbs.disconnect(h);
            break;
        case Op::Reply:
            if (h->cbs.port_attribute_reply) h->cbs.port_attribute_reply(h, &it->attr);
            break;
        }
    }
    // The attribute passed to the reply callback is part of this item and ends with it.
    delete it;
}

bool post(inv_capi_hdl *h, Op op, const inv_port_attribute_t &attr = {}) {
    return swd_standin::post(h->loop, run_item, new Item{h->id, op, attr});
}

} // namespace

extern "C" {

long inv_capi_handle_create(inv_capi_hdl_t *out, levm_t *loop) {
    return swd_standin::create_handle(svc(), out, loop, 0);
}

void inv_capi_handle_destroy(inv_capi_hdl_t h) { swd_standin::destroy_handle(svc(), h); }

long inv_capi_set_callbacks(inv_capi_hdl_t h, const inv_capi_callbacks_t *cbs) {
    if (!h || !cbs) return -EINVAL;
    h->cbs = *cbs;
    return 0;
}

// With a filter set, this only queues the offer; without one it goes straight to the connect step.
// A result of 0 means the work was queued, and the connect callback reports the connection itself.
long inv_capi_connect(inv_capi_hdl_t h) {
    if (!h) return -EINVAL;
    if (int err = svc().take_failure("connect")) return -err;
    if (!h->cbs.endpoint_filter) return inv_capi_connect_endpoint(h, nullptr);
    return post(h, Op::Offer) ? 0 : -ENOMEM;
}

// The endpoint is not examined, so a null one connects just as well.
long inv_capi_connect_endpoint(inv_capi_hdl_t h, const inv_capi_endpoint_t *) {
    if (!h) return -EINVAL;
    return post(h, Op::Connect) ? 0 : -ENOMEM;
}

long inv_retrieve_inv_data_by_eid(inv_capi_hdl_t h, const inv_frwl_eid_t *eid, uint32_t request) {
    if (!h || !eid) return -EINVAL;
    if (int err = svc().take_failure("request")) return -err;
    if (!swd_standin::is_connected(svc(), h)) return -ENOTCONN;
    inv_port_attribute_t attr{};
    attr.eid = *eid;
    attr.request = request;
    Service &s = svc();
    std::unique_lock<std::mutex> g(s.mu);
    // Counts only requests that passed the checks above; refused ones leave the number unchanged.
    s.requests++;
    auto found = s.snmp.find(key_of(*eid));
    // The index is fixed at request time: an entity with index 7 and no value of its own gets
    // 1007, and a value set later does not alter a reply already held.
    attr.snmp_index = found != s.snmp.end() ? found->second : 1000u + eid->index;
    if (s.hold) {
        s.held.push_back(new Item{h->id, Op::Reply, attr});
        return 0;
    }
    // The mutex is released before the reply is posted to the loop.
    g.unlock();
    return post(h, Op::Reply, attr) ? 0 : -ENOMEM;
}

void inv_capi_drive_set_snmp_index(const inv_frwl_eid_t *eid, uint32_t snmp_index) {
    if (!eid) return;
    std::lock_guard<std::mutex> g(svc().mu);
    if (snmp_index) svc().snmp[key_of(*eid)] = snmp_index;
    else svc().snmp.erase(key_of(*eid));
}

// Turning the hold off affects later requests only; replies already held wait for a release or a
// drop.
void inv_capi_drive_hold_replies(int hold) {
    std::lock_guard<std::mutex> g(svc().mu);
    svc().hold = hold != 0;
}

// Takes the whole queue under the mutex, then posts in the original order without it. The hold
// flag stays as it was, so new replies may still be held. Items whose handle is gone are deleted
// and not counted.
int inv_capi_drive_release_replies(void) {
    std::deque<Item *> out;
    {
        std::lock_guard<std::mutex> g(svc().mu);
        out.swap(svc().held);
    }
    int n = 0;
    for (Item *it : out) {
        inv_capi_hdl *h = svc().find(it->handle_id);
        if (h && swd_standin::post(h->loop, run_item, it)) n++;
        else if (!h) delete it;
    }
    return n;
}

void inv_capi_drive_drop_held_replies(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    for (Item *it : svc().held) delete it;
    svc().held.clear();
}

unsigned inv_capi_drive_requests(void) {
    std::lock_guard<std::mutex> g(svc().mu);
    return svc().requests;
}

// The count is of callbacks queued, which may not have run yet when this returns.
int inv_capi_drive_disconnect(void) {
    int n = 0;
    for (inv_capi_hdl *h : svc().select(swd_standin::pick_to_disconnect<inv_capi_hdl>)) n += post(h, Op::Disconnect) ? 1 : 0;
    return n;
}

int inv_capi_drive_reconnect(void) {
    int n = 0;
    for (inv_capi_hdl *h : svc().select(swd_standin::pick_to_reconnect<inv_capi_hdl>)) n += post(h, Op::Connect) ? 1 : 0;
    return n;
}

void inv_capi_drive_fail_next(const char *step, int err) { svc().set_failure(step, err); }

void inv_capi_drive_reset(void) {
    // Must come before the lock below, because the drop takes the same non-recursive mutex and
    // would deadlock inside it. Handles and their callbacks survive the reset.
    inv_capi_drive_drop_held_replies();
    Service &s = svc();
    std::lock_guard<std::mutex> g(s.mu);
    s.snmp.clear();
    s.hold = false;
    s.requests = 0;
    s.fail_next.clear();
}

} // extern "C"
