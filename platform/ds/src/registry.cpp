// The directory's registry and the message format between client and daemon.
#include "ds_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace ferrowel_ds_impl {

namespace {
// Bounds on what one publisher may put in the directory.
constexpr uint32_t kMaxEntries = 64;
// Counted for each entry, not for the whole record: 64 entries of 64 attributes each, 4096 in all,
// still pass check_publish.
constexpr uint32_t kMaxAttributes = 64;
constexpr uint32_t kMaxClassNames = 64;

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
// Each byte is widened before the shift; a plain uint8_t would promote to signed int, where a
// shift by 24 can reach the sign bit.
uint32_t get_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
}  // namespace

// Pairs with free_fn: decoded and duplicated records are allocated here and released through
// record_free, so both must use the same heap.
void *alloc_fn(uint64_t size, void *) { return malloc(size_t(size)); }
void free_fn(void *p, void *) { free(p); }

// The body is not copied: m->body points into buf, which must outlive m. A message of exactly 12
// bytes is valid and has an empty body. The range check at the end relies on Op having no gaps.
bool wire_parse(const void *buf, uint32_t len, WireMsg *m) {
    auto *p = static_cast<const uint8_t *>(buf);
    if (buf == nullptr || len < kWireHeader || p[1] != 0 || p[2] != 0 || p[3] != 0) return false;
    m->op = p[0];
    m->arg = get_be32(p + 4);
    m->status = int32_t(get_be32(p + 8));
    m->body = p + kWireHeader;
    m->body_len = len - kWireHeader;
    return m->op >= kPublish && m->op <= kUndelivered;
}

int wire_send(vipc_handle_t *h, Op op, uint32_t arg, int32_t status, const vidl_record_desc_t *desc,
              const void *rec) {
    // The first encode, without a buffer, only yields the size; the second one writes. The size
    // stays 64 bits wide until it has passed the limit, so the later cast to uint32_t loses
    // nothing.
    uint64_t body = rec != nullptr ? vidl_engine_encode(desc, rec, nullptr, 0, nullptr, nullptr, 0) : 0;
    if (body > VIPC_MAX_MESSAGE_DEFAULT - kWireHeader) return -EMSGSIZE;
    auto *buf = static_cast<uint8_t *>(malloc(kWireHeader + body));
    if (buf == nullptr) return -ENOMEM;
    memset(buf, 0, kWireHeader);
    buf[0] = op;
    put_be32(buf + 4, arg);
    put_be32(buf + 8, uint32_t(status));
    if (rec != nullptr) vidl_engine_encode(desc, rec, buf + kWireHeader, body, nullptr, nullptr, 0);
    // Once the send is accepted the buffer belongs to the transport until its VIPC_EV_SENT event,
    // where wire_buffer_event frees it. After a failed send it is still ours.
    int rc = vipc_send(h, buf, uint32_t(kWireHeader + body), 0, arg);
    if (rc != 0) free(buf);
    return rc;
}

// Every codec failure becomes -EBADMSG, whatever its cause. After success the caller releases rec
// with record_free.
int wire_decode(const WireMsg &m, const vidl_record_desc_t *desc, void *rec) {
    return vidl_engine_decode_owned(desc, rec, m.body, m.body_len, alloc_fn, free_fn, nullptr, 0) == VIDL_OK
               ? 0
               : -EBADMSG;
}

void record_free(const vidl_record_desc_t *desc, void *rec) { vidl_engine_free(desc, rec, free_fn, nullptr, 0); }

// A record with no entries is accepted. Publishing it replaces the owner's earlier entries, so
// parties may then hear a deletion.
int check_publish(const vidl_ds_service_publish_info &info) {
    if (info.service_name == nullptr || *info.service_name == 0) return -EINVAL;
    if (info.entries_count > kMaxEntries || (info.entries_count != 0 && info.entries == nullptr)) return -EINVAL;
    for (uint32_t i = 0; i < info.entries_count; ++i) {
        const vidl_ds_service_entry &e = info.entries[i];
        vidl_vipc_endpoint ep{};
        if (e.endpoint == nullptr || e.endpoint_size == 0 || e.endpoint_size > 15 ||
            vidl_engine_decode(&vidl_vipc_endpoint_desc, &ep, e.endpoint, e.endpoint_size, alloc_fn, nullptr,
                               0) != VIDL_OK)
            return -EINVAL;
        if (e.attributes_count > kMaxAttributes || e.class_names_count > kMaxClassNames) return -EINVAL;
    }
    return 0;
}

// Must pass before withdraw or add_registration is called: both take service_name as a
// std::string, which must not be built from null.
int check_query(const vidl_ds_service_query &q) {
    return q.service_name == nullptr || *q.service_name == 0 ? -EINVAL : 0;
}

Registry &Registry::in_process() {
    static Registry r;
    return r;
}

Registry::~Registry() {
    for (Pub &p : pubs_) record_free(&vidl_ds_service_publish_info_desc, &p.info);
}

// Id 0 is never handed out: after 4294967295 the counter wraps to 0 and is moved on to 1.
uint32_t Registry::next_id() {
    std::lock_guard g(mu_);
    uint32_t id = next_++;
    if (next_ == 0) next_ = 1;
    return id;
}

// The caller holds mu_. Stopping at the first match is enough, since publish erases the old record
// before adding one. Pub has no destructor, so its record is freed by hand before the node goes.
bool Registry::erase_pub_locked(const void *owner, const std::string &name) {
    for (auto it = pubs_.begin(); it != pubs_.end(); ++it) {
        if (it->owner != owner || it->name != name) continue;
        record_free(&vidl_ds_service_publish_info_desc, &it->info);
        pubs_.erase(it);
        return true;
    }
    return false;
}

int Registry::publish(const void *owner, const vidl_ds_service_publish_info &info) {
    if (int rc = check_publish(info)) return rc;
    Pub p{owner, info.service_name, {}};
    // Copied before the lock is taken and before the old record is erased, so a failed copy leaves
    // the earlier publication in place.
    if (vidl_ds_service_publish_info_duplicate(&p.info, &info, alloc_fn, nullptr) != VIDL_OK) {
        record_free(&vidl_ds_service_publish_info_desc, &p.info);
        return -ENOMEM;
    }
    std::lock_guard g(mu_);
    erase_pub_locked(owner, p.name);
    // A shallow copy: the list's node now owns the record's memory, and p goes out of scope
    // without freeing it.
    pubs_.push_back(p);
    changed_locked(p.name);
    return 0;
}

int Registry::withdraw(const void *owner, const std::string &service) {
    std::lock_guard g(mu_);
    if (!erase_pub_locked(owner, service)) return -ENOENT;
    changed_locked(service);
    return 0;
}

// A party that cannot be told is its sink's to report: the daemon logs it and tells the publisher.
void Registry::tell_locked(uint32_t id, Reg &r) {
    // Entries are copied shallowly and still point into pubs_, so the view is good only under the
    // lock and during the sink's call.
    std::vector<vidl_ds_service_entry> view;
    for (const Pub &p : pubs_) {
        if (p.name != r.name) continue;
        for (uint32_t i = 0; i < p.info.entries_count; ++i) {
            const vidl_ds_service_entry &e = p.info.entries[i];
            if (!r.by_instance || (e.instance != nullptr && r.instance == e.instance)) view.push_back(e);
        }
    }
    // A deletion is told only after a list: a party that registers before anyone publishes hears
    // nothing until entries appear.
    if (view.empty()) {
        if (r.told) r.sink->notify_deleted(id, r.name.c_str());
        r.told = false;
        return;
    }
    vidl_ds_service_publish_info info{};
    info.service_name = const_cast<char *>(r.name.c_str());
    info.entries = view.data();
    info.entries_count = uint32_t(view.size());
    // Bits 0 and 2 mark service_name and entries, fields 1 and 3 of the record.
    vidl_bit_set(info.present, 0);
    vidl_bit_set(info.present, 2);
    r.told = true;
    r.sink->notify(id, info);
}

// Call after pubs_ has its final state. Parties registered for one instance get their list again
// even if only other instances changed.
void Registry::changed_locked(const std::string &name) {
    for (auto &[id, r] : regs_)
        if (r.name == name) tell_locked(id, r);
}

void Registry::add_registration(uint32_t id, Sink *sink, const void *owner, const vidl_ds_service_query &q) {
    // An empty but non-null instance still filters by instance. The strings are copied, so the
    // caller may free q afterwards.
    Reg r{sink, owner, q.service_name, q.instance != nullptr, q.instance != nullptr ? q.instance : "", false};
    std::lock_guard g(mu_);
    auto [it, fresh] = regs_.insert_or_assign(id, r);
    (void)fresh;
    tell_locked(id, it->second);
}

int Registry::remove_registration(const void *owner, uint32_t id) {
    std::lock_guard g(mu_);
    auto it = regs_.find(id);
    // Another owner's id gets the same answer as an unknown one.
    if (it == regs_.end() || it->second.owner != owner) return -ENOENT;
    regs_.erase(it);
    return 0;
}

void Registry::drop_owner(const void *owner) {
    std::lock_guard g(mu_);
    // Registrations go first, so the departing owner's sink is not called about its own
    // withdrawals.
    for (auto it = regs_.begin(); it != regs_.end();) it = it->second.owner == owner ? regs_.erase(it) : std::next(it);
    std::vector<std::string> names;
    for (auto it = pubs_.begin(); it != pubs_.end();) {
        if (it->owner != owner) {
            ++it;
            continue;
        }
        names.push_back(it->name);
        record_free(&vidl_ds_service_publish_info_desc, &it->info);
        it = pubs_.erase(it);
    }
    // Told only after all the owner's records are gone, so each list shows what other owners still
    // publish.
    for (const std::string &n : names) changed_locked(n);
}

}  // namespace ferrowel_ds_impl
