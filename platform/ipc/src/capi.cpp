// IPC core: header codec, handshake, ids and the pending-request table.
#include "capi.h"
#include "vidl_codec.h"
#include "vidl_record_ops.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr vidl_field_desc_t header_fields[] = {
    VIDL_FIELD(vidl_capi_header, 1, VIDL_KIND_UINT32, msg_id, nullptr),
    VIDL_FIELD(vidl_capi_header, 2, VIDL_KIND_UINT32, xid, nullptr),
    VIDL_FIELD(vidl_capi_header, 3, VIDL_KIND_UINT32, status, nullptr),
    VIDL_FIELD(vidl_capi_header, 4, VIDL_KIND_BOOL, last, nullptr),
    VIDL_FIELD(vidl_capi_header, 5, VIDL_KIND_STRING, service_name, nullptr),
    VIDL_FIELD(vidl_capi_header, 6, VIDL_KIND_UINT32, ip_addr, nullptr),
    VIDL_FIELD(vidl_capi_header, 7, VIDL_KIND_UINT32, pid, nullptr),
    VIDL_FIELD(vidl_capi_header, 8, VIDL_KIND_STRING, version, nullptr),
    VIDL_FIELD(vidl_capi_header, 9, VIDL_KIND_STRING, argv0, nullptr),
    VIDL_FIELD(vidl_capi_header, 10, VIDL_KIND_UINT32, spare_10, nullptr),
};

// The engine clears an absent bool to 0; on this record an absent `last` means "the last one".
void last_defaults_to_one(vidl_capi_header *h) {
    if (h != nullptr && !vidl_bit_test(h->present, VIDL_CAPI_HEADER_LAST_BIT)) h->last = 1;
}

// argv[0] as the program was started, from the kernel's copy of the command line. Receivers
// refuse a header text above CAPI_HEADER_TEXT_MAX: a longer path goes as its last components,
// which keep the program's name for the peer's traces.
const std::string &program_path() {
    static const std::string path = [] {
        std::string s;
        if (FILE *f = fopen("/proc/self/cmdline", "re")) {
            int c;
            while ((c = fgetc(f)) != EOF && c != 0 && s.size() < 4096) s.push_back(char(c));
            fclose(f);
        }
        if (s.size() > CAPI_HEADER_TEXT_MAX) {
            size_t cut = s.size() - CAPI_HEADER_TEXT_MAX;
            size_t slash = s.find('/', cut);
            s.erase(0, slash != std::string::npos && slash + 1 < s.size() ? slash + 1 : cut);
        }
        return s;
    }();
    return path;
}

}  // namespace

// Every frame carries a header both ways: its codec is unrolled for the record (the descriptor is
// a constant), not walked field by field; the bytes and values are the engine's.
extern "C" constexpr vidl_record_desc_t vidl_capi_header_desc = {
    "vidl_capi_header", uint32_t(sizeof(vidl_capi_header)), uint32_t(offsetof(vidl_capi_header, present)),
    uint32_t(sizeof(header_fields) / sizeof(header_fields[0])), header_fields};

extern "C" {

uint64_t vidl_capi_header_encode_ext(const vidl_capi_header *rec, uint8_t *buf, uint64_t len, vidl_iovec_t *iov,
                                     uint32_t *iovcnt, uint32_t flags) {
    return vidl::encode_static<&vidl_capi_header_desc>(rec, buf, len, iov, iovcnt, flags);
}

int32_t vidl_capi_header_decode_ext(vidl_capi_header *rec, const uint8_t *in, uint64_t len, vidl_alloc_fn alloc,
                                    void *ctx, uint32_t flags) {
    const int32_t rc = vidl::decode_static_op<&vidl_capi_header_desc>(rec, in, len, alloc, ctx, flags);
    last_defaults_to_one(rec);
    return rc;
}

int32_t vidl_capi_header_duplicate(vidl_capi_header *dst, const vidl_capi_header *src, vidl_alloc_fn alloc, void *ctx) {
    return vidl_engine_duplicate(&vidl_capi_header_desc, dst, src, alloc, ctx);
}

void vidl_capi_header_free_ext(vidl_capi_header *rec, vidl_free_fn free_fn, void *ctx, uint32_t flags) {
    vidl_engine_free(&vidl_capi_header_desc, rec, free_fn, ctx, flags);
}

}  // extern "C"

struct capi_table_iterator {
    capi_table *t;
    uint32_t bucket;
    capi_table_entry *next;     // the entry next() returns
    capi_table_entry *current;  // the entry next() returned last
};

namespace {

uint32_t slot_of(uint32_t xid) { return xid % CAPI_TABLE_BUCKETS; }

void iterator_settle(capi_table_iterator *it) {
    while (it->next == nullptr && it->bucket < CAPI_TABLE_BUCKETS) it->next = it->t->bucket[it->bucket++];
}

}  // namespace

extern "C" {

void vidl_capi_header_clear(vidl_capi_header *rec) {
    if (rec == nullptr) return;
    memset(rec, 0, sizeof *rec);
    rec->last = 1;
}

uint32_t capi_get_unique_id_in_process(void) {
    static std::atomic<uint32_t> next{1};
    uint32_t id;
    do {
        id = next.fetch_add(1);
    } while (id == 0);
    return id;
}

int capi_send_init_msg(vipc_handle_t *h, const char *service_name, uint32_t msg_id, uint32_t id,
                       uint32_t node_addr, const char *version) {
    if (h == nullptr || service_name == nullptr || strlen(service_name) > CAPI_HEADER_TEXT_MAX ||
        (version != nullptr && strlen(version) > CAPI_HEADER_TEXT_MAX))
        return -EINVAL;
    vidl_capi_header hdr;
    vidl_capi_header_clear(&hdr);
    hdr.msg_id = msg_id;
    hdr.xid = id;
    hdr.service_name = const_cast<char *>(service_name);
    hdr.ip_addr = node_addr;
    hdr.pid = uint32_t(getpid());
    hdr.version = const_cast<char *>(version);
    hdr.argv0 = const_cast<char *>(program_path().c_str());
    unsigned bits[] = {VIDL_CAPI_HEADER_MSG_ID_BIT, VIDL_CAPI_HEADER_XID_BIT, VIDL_CAPI_HEADER_SERVICE_NAME_BIT,
                       VIDL_CAPI_HEADER_IP_ADDR_BIT, VIDL_CAPI_HEADER_PID_BIT, VIDL_CAPI_HEADER_ARGV0_BIT};
    for (unsigned b : bits) vidl_bit_set(hdr.present, b);
    if (version != nullptr) vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_VERSION_BIT);
    uint64_t need = vidl_capi_header_encode_ext(&hdr, nullptr, 0, nullptr, nullptr, 0);
    if (need > VIPC_MAX_MESSAGE_DEFAULT - 4) return -EMSGSIZE;
    auto *buf = static_cast<uint8_t *>(malloc(4 + need));
    if (buf == nullptr) return -ENOMEM;
    vidl_capi_header_encode_ext(&hdr, buf + 4, need, nullptr, nullptr, 0);
    buf[0] = uint8_t(need >> 24);
    buf[1] = uint8_t(need >> 16);
    buf[2] = uint8_t(need >> 8);
    buf[3] = uint8_t(need);
    int rc = vipc_send(h, buf, uint32_t(4 + need), 0, id);
    if (rc != 0) free(buf);
    return rc;
}

int capi_table_init(capi_table *t) {
    if (t == nullptr) return -EINVAL;
    memset(t, 0, sizeof *t);
    t->next_xid = 1;
    return 0;
}

capi_table_entry *capi_table_lookup(capi_table *t, uint32_t xid) {
    if (t == nullptr) return nullptr;
    for (capi_table_entry *e = t->bucket[slot_of(xid)]; e != nullptr; e = e->link_)
        if (e->xid == xid) return e;
    return nullptr;
}

capi_table_entry *capi_table_add(capi_table *t) {
    if (t == nullptr || t->count == UINT32_MAX) return nullptr;
    // One entry per request. calloc bypasses the thread's allocation cache while free refills it:
    // that size's cache would stay full and every free of that size take the slow path. So malloc,
    // and every member set (zeroing the whole entry would be folded back into calloc).
    static_assert(sizeof(capi_table_entry) <= CAPI_SMALL_ALLOC_MIN);
    auto *e = static_cast<capi_table_entry *>(malloc(CAPI_SMALL_ALLOC_MIN));
    if (e == nullptr) return nullptr;
    e->op_id = 0;
    e->context = nullptr;
    // Ids wrap; one still waiting for its reply is never handed out twice.
    uint32_t xid;
    do {
        xid = t->next_xid++;
    } while (xid == 0 || capi_table_lookup(t, xid) != nullptr);
    e->xid = xid;
    e->link_ = t->bucket[slot_of(xid)];
    t->bucket[slot_of(xid)] = e;
    t->count++;
    return e;
}

capi_table_entry *capi_table_remove(capi_table *t, uint32_t xid) {
    if (t == nullptr) return nullptr;
    for (capi_table_entry **p = &t->bucket[slot_of(xid)]; *p != nullptr; p = &(*p)->link_) {
        if ((*p)->xid != xid) continue;
        capi_table_entry *e = *p;
        *p = e->link_;
        e->link_ = nullptr;
        t->count--;
        return e;
    }
    return nullptr;
}

uint32_t capi_table_count(const capi_table *t) { return t == nullptr ? 0 : t->count; }

capi_table_iterator *capi_table_get_iterator(capi_table *t) {
    if (t == nullptr) return nullptr;
    auto *it = new (std::nothrow) capi_table_iterator{t, 0, nullptr, nullptr};
    if (it != nullptr) iterator_settle(it);
    return it;
}

int capi_table_iterator_has_next(capi_table_iterator *it) { return it != nullptr && it->next != nullptr; }

capi_table_entry *capi_table_iterator_next(capi_table_iterator *it) {
    if (it == nullptr || it->next == nullptr) return nullptr;
    it->current = it->next;
    it->next = it->current->link_;
    iterator_settle(it);
    return it->current;
}

capi_table_entry *capi_table_iterator_remove_current(capi_table_iterator *it) {
    if (it == nullptr || it->current == nullptr) return nullptr;
    capi_table_entry *e = capi_table_remove(it->t, it->current->xid);
    it->current = nullptr;
    return e;
}

void capi_table_iterator_destroy(capi_table_iterator *it) { delete it; }

}  // extern "C"
