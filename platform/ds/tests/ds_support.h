// Test support: a directory-service handle whose callbacks are recorded.
#ifndef DS_TEST_SUPPORT_H
#define DS_TEST_SUPPORT_H

#include "ferrowel_ds.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ds_test {

enum class Cb { Connect, Disconnect, Error, Published, Registered, Unregistered, Notify, Deleted };

// One recorded callback. id stays 0 for kinds that carry no registration, and service, endpoints
// and instances are filled only for Notify and Deleted.
struct Call {
    explicit Call(Cb c, int32_t s = 0, uint32_t i = 0) : cb(c), status(s), id(i) {}
    Cb cb;
    int32_t status = 0;
    uint32_t id = 0;
    std::string service;
    std::vector<vidl_vipc_endpoint> endpoints;  // Notify: the entries' endpoints, in order
    // Parallel to endpoints: instances[k] belongs to endpoints[k], and is "" when the entry has no
    // instance.
    std::vector<std::string> instances;
    bool on_loop_thread = false;
};

// Callbacks push records into calls_ and the test thread takes them out with wait(), with mu_
// guarding the queue. The handle keeps a raw pointer to the Watcher, so the Watcher must outlive
// any callback that can still arrive.
class Watcher {
public:
    // Creates the handle on loop with every callback recorded here.
    ferrowel_ds_handle_t *make(levm_t *loop) {
        ferrowel_ds_handle_t *ds = nullptr;
        if (ferrowel_ds_handle_create(&ds, loop, this) != 0) return nullptr;
        // Set before any callback is installed, because push() compares the running thread with
        // this loop. A second make() replaces it, so handles sharing one Watcher should share a
        // loop too.
        loop_ = loop;
        ferrowel_ds_set_connect_callback(ds, [](ferrowel_ds_handle_t *d, int32_t s, void *) { me(d)->push(Call(Cb::Connect, s)); });
        ferrowel_ds_set_disconnect_callback(ds, [](ferrowel_ds_handle_t *d, int32_t s, void *) { me(d)->push(Call(Cb::Disconnect, s)); });
        ferrowel_ds_set_error_callback(ds, [](ferrowel_ds_handle_t *d, int32_t s) { me(d)->push(Call(Cb::Error, s)); });
        ferrowel_ds_set_published_service_callback(ds, [](ferrowel_ds_handle_t *d, const vidl_ds_registration *r, int32_t, int32_t s, void *) {
            me(d)->push(Call(Cb::Published, s, r->id));
        });
        ferrowel_ds_set_registered_service_callback(ds, [](ferrowel_ds_handle_t *d, const vidl_ds_registration *r, int32_t, int32_t s, void *) {
            me(d)->push(Call(Cb::Registered, s, r->id));
        });
        ferrowel_ds_set_unregistered_service_callback(ds, [](ferrowel_ds_handle_t *d, const vidl_ds_registration *r, int32_t, int32_t s, void *) {
            me(d)->push(Call(Cb::Unregistered, s, r->id));
        });
        ferrowel_ds_set_notify_service_callback(ds, [](ferrowel_ds_handle_t *d, const vidl_ds_service_publish_info *i) { me(d)->push(of(Cb::Notify, i)); });
        ferrowel_ds_set_notify_deleted_service_callback(ds, [](ferrowel_ds_handle_t *d, const vidl_ds_service_publish_info *i) { me(d)->push(of(Cb::Deleted, i)); });
        return ds;
    }

    // Takes out the oldest record of kind cb and leaves the others queued; empty after timeout_ms.
    // With Registered and Notify queued, wait(Cb::Notify) returns the second and Registered still
    // counts in pending(). A callback that came before the call is found as well, so tests need
    // not start waiting early.
    std::optional<Call> wait(Cb cb, int timeout_ms = 5000) {
        std::unique_lock lk(mu_);
        std::optional<Call> got;
        // The predicate does the taking itself, under the lock. wait_for stops at the first true
        // result, so one call removes at most one record.
        cv_.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] {
            for (auto it = calls_.begin(); it != calls_.end(); ++it)
                if (it->cb == cb) {
                    got = *it;
                    calls_.erase(it);
                    return true;
                }
            return false;
        });
        return got;
    }
    size_t pending() {
        std::lock_guard g(mu_);
        return calls_.size();
    }

private:
    static Watcher *me(ferrowel_ds_handle_t *d) { return static_cast<Watcher *>(ferrowel_ds_get_user_context(d)); }
    static Call of(Cb cb, const vidl_ds_service_publish_info *i) {
        Call c(cb);
        // A std::string must not be built from a null pointer, so a missing name becomes "".
        c.service = i->service_name != nullptr ? i->service_name : "";
        for (uint32_t k = 0; k < i->entries_count; ++k) {
            vidl_vipc_endpoint ep{};
            const vidl_ds_service_entry &e = i->entries[k];
            vidl_vipc_endpoint_decode_ext(&ep, e.endpoint, e.endpoint_size, [](uint64_t n, void *) { return malloc(n); }, nullptr, 0);
            c.endpoints.push_back(ep);
            c.instances.push_back(e.instance != nullptr ? e.instance : "");
        }
        return c;
    }
    void push(Call c) {
        // Has to be asked here, on the thread that delivers the callback; in wait() it would
        // describe the test thread.
        c.on_loop_thread = levm_on_loop_thread(loop_) != 0;
        std::lock_guard g(mu_);
        calls_.push_back(std::move(c));
        // Wakes all waiters, since each may want a different kind and a single wake-up could go to
        // the wrong one.
        cv_.notify_all();
    }
    levm_t *loop_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Call> calls_;
};

// A publish record of one service with one entry per endpoint; keeps its own storage.
class Publication {
public:
    // The record holds raw pointers into this object's members, so use it in place: a copy would
    // still point into the source. The instance text is not copied and must outlive the object.
    Publication(const char *service, std::vector<vidl_vipc_endpoint> eps, const char *instance = nullptr,
                int32_t scope = VIPC_SCOPE_RACK)
        : service_(service), encoded_(eps.size()), entries_(eps.size()) {
        attr_.id = 1;
        attr_.value = 3;
        vidl_bit_set(attr_.present, 0);
        vidl_bit_set(attr_.present, 1);
        for (size_t i = 0; i < eps.size(); ++i) {
            encoded_[i].resize(16);
            uint64_t n = vidl_vipc_endpoint_encode_ext(&eps[i], encoded_[i].data(), 16, nullptr, nullptr, 0);
            // Shrinks the buffer to the bytes written. encoded_ already has its final size, so the
            // data pointers stored in the entries stay valid.
            encoded_[i].resize(n);
            vidl_ds_service_entry &e = entries_[i];
            e.endpoint = encoded_[i].data();
            e.endpoint_size = n;
            e.scope = scope;
            e.attributes = &attr_;
            e.attributes_count = 1;
            e.instance = const_cast<char *>(instance);
            for (unsigned b : {1u, 2u, 3u}) vidl_bit_set(e.present, b);
            // Without an instance the bit stays clear, so the field is marked absent rather than
            // present with a null pointer.
            if (instance != nullptr) vidl_bit_set(e.present, 4);
        }
        info_.service_name = service_.data();
        info_.entries = entries_.data();
        info_.entries_count = uint32_t(entries_.size());
        vidl_bit_set(info_.present, 0);
        vidl_bit_set(info_.present, 2);
    }
    const vidl_ds_service_publish_info *get() const { return &info_; }
    // Lets a test spoil an entry after construction; get() shows the change because info_ points
    // at the same array.
    vidl_ds_service_entry &entry(size_t i) { return entries_[i]; }

private:
    std::string service_;
    vidl_ds_attribute attr_{};
    std::vector<std::vector<uint8_t>> encoded_;
    std::vector<vidl_ds_service_entry> entries_;
    vidl_ds_service_publish_info info_{};
};

// Borrows both strings, so they must live as long as the query is used. Without an instance the
// query does not filter on one.
inline vidl_ds_service_query query_of(const char *service, const char *instance = nullptr) {
    vidl_ds_service_query q{};
    q.service_name = const_cast<char *>(service);
    q.instance = const_cast<char *>(instance);
    vidl_bit_set(q.present, 0);
    if (instance != nullptr) vidl_bit_set(q.present, 2);
    return q;
}

inline vidl_vipc_endpoint ep_of(uint32_t addr, uint32_t port) {
    vidl_vipc_endpoint ep{};
    vipc_endpoint_set(&ep, addr, port);
    return ep;
}

}  // namespace ds_test

#endif
