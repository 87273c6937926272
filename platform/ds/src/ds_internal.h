// Shared by the client library and the directory daemon: the message format between them and
// the registry that both the daemon and the in-process mode keep.
#ifndef FERROWEL_DS_INTERNAL_H
#define FERROWEL_DS_INTERNAL_H

#include "ferrowel_ds.h"

#include <cstdint>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace ferrowel_ds_impl {

// One transport message: [op][3 zero bytes][arg: u32][status: i32][record], numbers most
// significant byte first. arg is the request's sequence number, or a registration id.
enum Op : uint8_t {
    kPublish = 1,
    kPublished,
    kWithdraw,
    kWithdrawn,
    kRegister,
    kRegistered,
    kUnregister,
    kUnregistered,
    kNotify,
    kNotifyDeleted,
    // To a publisher: its last change could not be told to arg registered parties (status: the
    // first failure). Its answer still stands; the client reports it as error -EPIPE.
    kUndelivered,
};
constexpr uint32_t kWireHeader = 12;

struct WireMsg {
    uint8_t op;
    uint32_t arg;
    int32_t status;
    const uint8_t *body;
    uint32_t body_len;
};

bool wire_parse(const void *buf, uint32_t len, WireMsg *m);
// Builds the message and hands it to the transport; rec may be NULL (no record).
int wire_send(vipc_handle_t *h, Op op, uint32_t arg, int32_t status, const vidl_record_desc_t *desc,
              const void *rec);
// Decodes the body into rec (cleared first); nothing is left allocated on failure.
int wire_decode(const WireMsg &m, const vidl_record_desc_t *desc, void *rec);
void record_free(const vidl_record_desc_t *desc, void *rec);
void *alloc_fn(uint64_t size, void *ctx);
void free_fn(void *p, void *ctx);

// The buffer events both ends handle alike: a sent buffer is freed, a waiting message taken, a
// received one handed to on_message(buf, len) and freed. False for any other event.
template <class OnMessage>
bool wire_buffer_event(vipc_handle_t *h, int ev, int err, void *buf, uint32_t len, OnMessage on_message) {
    switch (ev) {
    case VIPC_EV_SENT: free(buf); return true;
    case VIPC_EV_MSG_WAITING: {
        void *rx = malloc(len);
        if (rx == nullptr || vipc_receive(h, rx, len, 0, 0) != 0) free(rx);
        return true;
    }
    case VIPC_EV_RECEIVED:
        if (err == 0) on_message(buf, len);
        free(buf);
        return true;
    default: return false;
    }
}

// 0, or -EINVAL for a record the directory does not take (no name, bad endpoint, too many).
int check_publish(const vidl_ds_service_publish_info &info);
int check_query(const vidl_ds_service_query &q);

// A registered party. Called with the registry's lock held: it must only queue or send. 0 when
// the news is on its way, else why it could not be.
struct Sink {
    virtual int notify(uint32_t reg_id, const vidl_ds_service_publish_info &info) = 0;
    virtual int notify_deleted(uint32_t reg_id, const char *service) = 0;

protected:
    ~Sink() = default;
};

class Registry {
public:
    static Registry &in_process();
    ~Registry();
    uint32_t next_id();
    // Replaces owner's entries of the service. 0, or a negative errno value.
    int publish(const void *owner, const vidl_ds_service_publish_info &info);
    int withdraw(const void *owner, const std::string &service);
    // What owner holds: services published (and whether it has this one), registrations.
    size_t published_by(const void *owner, const std::string &service, bool *has) const {
        std::lock_guard g(mu_);
        size_t n = 0;
        *has = false;
        for (const Pub &p : pubs_) {
            if (p.owner != owner) continue;
            n++;
            if (p.name == service) *has = true;
        }
        return n;
    }
    size_t registrations_of(const void *owner) const {
        std::lock_guard g(mu_);
        size_t n = 0;
        for (const auto &[id, r] : regs_) n += r.owner == owner ? 1 : 0;
        return n;
    }
    // Tells the sink at once when entries exist.
    void add_registration(uint32_t id, Sink *sink, const void *owner, const vidl_ds_service_query &q);
    int remove_registration(const void *owner, uint32_t id);
    // Withdraws everything owner published and forgets its registrations.
    void drop_owner(const void *owner);

private:
    struct Pub {
        const void *owner;
        std::string name;
        vidl_ds_service_publish_info info;
    };
    struct Reg {
        Sink *sink;
        const void *owner;
        std::string name;
        bool by_instance;
        std::string instance;
        bool told;  // the last word to this party was a list, not a deletion
    };
    void tell_locked(uint32_t id, Reg &r);
    void changed_locked(const std::string &name);
    bool erase_pub_locked(const void *owner, const std::string &name);

    mutable std::mutex mu_;
    std::list<Pub> pubs_;
    std::map<uint32_t, Reg> regs_;
    uint32_t next_ = 1;
};

}  // namespace ferrowel_ds_impl

#endif
