// Sizes, the three senders and the receive path shared by both sides.
#include "peer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace swd_capi {

namespace {

constexpr uint64_t kMaxText = 256;     // strings and bytes counted at their largest
constexpr uint64_t kMaxRepeated = 32;  // elements of a repeated field counted at most
constexpr uint64_t kLenWord = 5;       // a length or 32-bit value as its widest varint

uint64_t key_size(uint32_t number) {
    uint64_t v = uint64_t(number) << 3;
    uint64_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        n++;
    }
    return n;
}

// Headers up to this long are scanned for the limits only when they do not decode: ten bytes hold
// no varint longer than the scan reads and no text longer than the limit.
constexpr uint32_t kShortHeader = 10;

uint32_t load_be32(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// A message object on the stack for the usual record, on the heap for the few large ones. Left
// as it comes: the record's decoder clears the record before anything else, and the two flags
// after it are set once it has decoded.
class ObjBuf {
public:
    explicit ObjBuf(uint32_t size) : size_(size + 2) {
        p_ = size_ <= sizeof local_ ? local_ : static_cast<uint8_t *>(malloc(size_));
    }
    ~ObjBuf() {
        if (p_ != local_) free(p_);
    }
    ObjBuf(const ObjBuf &) = delete;
    ObjBuf &operator=(const ObjBuf &) = delete;
    uint8_t *get() const { return p_; }

private:
    alignas(16) uint8_t local_[1024];
    uint32_t size_;
    uint8_t *p_;
};

// Per-thread encoding space of send_frame. In the initial-exec model it is reached at a fixed
// offset from the thread pointer instead of through a call per access (the service libraries are
// always loaded with their program, never opened later), and as a plain record it needs no
// first-use check either: what frees it with the thread is set up when it first grows.
constexpr uint64_t kScratchMin = 4096;
constexpr uint64_t kScratchKeep = 64 * 1024;
struct Scratch {
    uint8_t *buf;
    uint64_t cap;
};
thread_local Scratch tls_scratch __attribute__((tls_model("initial-exec"))) = {nullptr, 0};
struct ScratchRelease {
    ~ScratchRelease() {
        free(tls_scratch.buf);
        tls_scratch = {nullptr, 0};
    }
};
thread_local ScratchRelease tls_scratch_release;

struct HeaderGuard {
    vidl_capi_header &h;
    // Only a handshake's header holds texts; the others own nothing to walk for.
    ~HeaderGuard() {
        if (h.service_name != nullptr || h.version != nullptr || h.argv0 != nullptr)
            vidl_capi_header_free_ext(&h, free_fn, nullptr, 0);
    }
};

// A received record, decoded by the record's own code; what that refuses is decoded again by the
// engine's walk with the free function, which alone takes a nested record that replaces one owning
// memory and leaves nothing allocated when it fails. Either way the outcome is the engine's.
int32_t decode_record(const MsgDesc &m, uint8_t *obj, const uint8_t *in, uint64_t len) {
    if (m.decode(obj, in, len) == VIDL_OK) return VIDL_OK;
    m.release(obj);
    return vidl_engine_decode_owned(m.rec, obj, in, len, alloc_fn, free_fn, nullptr, 0);
}

}  // namespace

bool header_within_limits(const uint8_t *p, uint32_t len) {
    if (len > CAPI_HEADER_MAX_ENCODED) return false;
    uint32_t i = 0;
    auto varint = [&](uint64_t *v) {
        uint64_t x = 0;
        for (int shift = 0; shift < 64 && i < len; shift += 7) {
            const uint8_t b = p[i++];
            x |= uint64_t(b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                *v = x;
                return true;
            }
        }
        return false;
    };
    while (i < len) {
        uint64_t key = 0, v = 0;
        if (!varint(&key)) return false;
        switch (key & 7) {
        case 0:
            if (!varint(&v)) return false;
            break;
        case 1:
            if (len - i < 8) return false;
            i += 8;
            break;
        case 2:
            if (!varint(&v) || v > CAPI_HEADER_TEXT_MAX || v > len - i) return false;
            i += uint32_t(v);
            break;
        case 5:
            if (len - i < 4) return false;
            i += 4;
            break;
        default: return false;
        }
    }
    return true;
}

char *printable_copy(const char *text) {
    if (text == nullptr) return nullptr;
    size_t n = 0;
    for (const char *q = text; *q != 0; ++q) n += (uint8_t(*q) < 0x20 || *q == 0x7F) ? 4 : 1;
    auto *out = static_cast<char *>(malloc(n + 1));
    if (out == nullptr) return nullptr;
    char *o = out;
    for (const char *q = text; *q != 0; ++q) {
        const uint8_t c = uint8_t(*q);
        if (c >= 0x20 && c != 0x7F) {
            *o++ = char(c);
            continue;
        }
        *o++ = '\\';
        switch (c) {
        case '\n': *o++ = 'n'; break;
        case '\r': *o++ = 'r'; break;
        case '\t': *o++ = 't'; break;
        default: o += snprintf(o, 4, "x%02x", c); break;
        }
    }
    *o = 0;
    return out;
}

void *alloc_fn(uint64_t n, void *) { return malloc(n); }
void free_fn(void *p, void *) { free(p); }

uint64_t max_encoding(const vidl_record_desc_t *rec) {
    uint64_t total = 0;
    for (uint32_t i = 0; i < rec->field_count; ++i) {
        const vidl_field_desc_t &f = rec->fields[i];
        uint64_t key = key_size(f.number);
        uint64_t one = 0;
        switch (f.kind) {
        case VIDL_KIND_BOOL: one = key + 1; break;
        case VIDL_KIND_UINT64: one = key + 10; break;
        case VIDL_KIND_FIXED32:
        case VIDL_KIND_REP_FIXED32: one = key + 4; break;
        case VIDL_KIND_STRING:
        case VIDL_KIND_BYTES: one = key + kLenWord + kMaxText; break;
        case VIDL_KIND_NESTED:
        case VIDL_KIND_REP_NESTED: one = key + kLenWord + max_encoding(f.nested); break;
        default: one = key + kLenWord; break;
        }
        bool repeated = f.kind == VIDL_KIND_REP_NESTED || f.kind == VIDL_KIND_REP_UINT32 ||
                        f.kind == VIDL_KIND_REP_FIXED32;
        total += repeated ? one * kMaxRepeated : one;
    }
    return total;
}

uint64_t first_buffer_size(const vidl_record_desc_t *rec) { return 4 + CAPI_HEADER_MAX_ENCODED + max_encoding(rec); }

bool service_sound(const ServiceDesc *svc) {
    const Direction *dirs[2] = {&svc->c2s, &svc->s2c};
    for (int d = 0; d < 2; ++d) {
        const Direction &dir = *dirs[d];
        const Direction &other = *dirs[1 - d];
        if (dir.count == 0 || dir.count >= kMaxIds + 1) return false;
        for (uint32_t i = 0; i < dir.count; ++i) {
            const MsgDesc &m = dir.msgs[i];
            if (m.id != i + 1 || m.rec == nullptr || m.invoke == nullptr ||
                vidl_engine_check_desc(m.rec) != 0)
                return false;
            if (m.kind == Kind::REPLY) {
                const MsgDesc *req = other.find(m.answers);
                if (req == nullptr || req->kind != Kind::REQ) return false;
            } else if (m.answers != 0) {
                return false;
            }
        }
    }
    return true;
}

void drain_pending(capi_table *t) {
    capi_table_iterator *it = capi_table_get_iterator(t);
    if (it == nullptr) {
        // No memory for a walk: take the entries out bucket by bucket instead.
        for (uint32_t b = 0; b < CAPI_TABLE_BUCKETS; ++b)
            while (t->bucket[b] != nullptr) free(capi_table_remove(t, t->bucket[b]->xid));
        return;
    }
    while (capi_table_iterator_has_next(it)) {
        capi_table_iterator_next(it);
        free(capi_table_iterator_remove_current(it));
    }
    capi_table_iterator_destroy(it);
}

namespace {
void expire_deadlines(mgd_timer_tree_t *tree, void *fn) {
    auto on_expired = reinterpret_cast<void (*)(void *)>(fn);
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        mgd_timer_leaf_stop(leaf);
        on_expired(mgd_timer_leaf_get_context(leaf));
    }
}
}  // namespace

mgd_timer_tree_t *deadlines_attach(levm_t *loop, void (*on_expired)(void *ctx)) {
    mgd_timer_tree_t *tree = mgd_timer_tree_new(0, 0);
    if (tree == nullptr) return nullptr;
    if (levm_attach_tree_timer(loop, tree, expire_deadlines, 0, 0, 0, reinterpret_cast<void *>(on_expired)) != 0) {
        mgd_timer_tree_free(tree);
        return nullptr;
    }
    return tree;
}

void deadlines_detach(levm_t *loop, mgd_timer_tree_t *tree) {
    if (tree != nullptr) levm_attach_tree_timer(loop, tree, nullptr, 0, 0, 0, nullptr);
}

void deadlines_free(mgd_timer_tree_t *tree) {
    if (tree != nullptr) mgd_timer_tree_free(tree);
}

int32_t send_frame(vipc_handle_t *t, capi_table *pending, const MsgDesc &m, const void *rec, uint8_t last,
                   int32_t status, uint32_t xid, void *req_ctx, bool *backlog_full) {
    if (t == nullptr || rec == nullptr) return -1;
    Lock lk(t);
    if (vipc_is_connected(t) != 1) return -1;
    capi_table_entry *entry = nullptr;
    if (m.kind == Kind::REQ) {
        entry = pending != nullptr ? capi_table_add(pending) : nullptr;
        if (entry == nullptr) return -1;
        entry->op_id = m.id;
        entry->context = req_ctx;
        xid = entry->xid;
    }
    auto fail = [&](uint8_t *buf, int32_t rc) {
        free(buf);
        if (entry != nullptr) free(capi_table_remove(pending, entry->xid));
        return rc;
    };
    // The frame is encoded into this thread's scratch buffer, which grows to the largest frame it has
    // held, and leaves in a buffer of exactly its size: no worst-case allocation to cut back per
    // message, and a queued buffer holds only its encoding.
    uint8_t *&scratch = tls_scratch.buf;
    uint64_t &cap = tls_scratch.cap;
    uint64_t total = 0;
    for (int round = 0; round < 2; ++round) {
        vidl_capi_header hdr;
        vidl_capi_header_clear(&hdr);
        hdr.msg_id = m.id;
        vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_MSG_ID_BIT);
        if (m.kind != Kind::NOTE) {
            hdr.xid = xid;
            vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_XID_BIT);
        }
        if (m.kind == Kind::REPLY) {
            hdr.status = status;
            hdr.last = last & 1;
            vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_STATUS_BIT);
            vidl_bit_set(hdr.present, VIDL_CAPI_HEADER_LAST_BIT);
        }
        const uint64_t size = cap;
        uint64_t h = vidl_capi_header_encode_ext(&hdr, size > 4 ? scratch + 4 : nullptr, size > 4 ? size - 4 : 0,
                                                 nullptr, nullptr, 0);
        uint64_t room = size > 4 + h ? size - 4 - h : 0;
        uint64_t p = m.encode(rec, room != 0 ? scratch + 4 + h : nullptr, room);
        total = 4 + h + p;
        if (total <= size) {
            scratch[0] = uint8_t(h >> 24);
            scratch[1] = uint8_t(h >> 16);
            scratch[2] = uint8_t(h >> 8);
            scratch[3] = uint8_t(h);
            break;
        }
        if (round == 1 || total > VIPC_MAX_MESSAGE_DEFAULT) return fail(nullptr, -1);  // the peer could not take it
        uint64_t want = std::max<uint64_t>(total, kScratchMin);
        auto *grown = static_cast<uint8_t *>(realloc(scratch, want));
        if (grown == nullptr) return fail(nullptr, -1);
        static_cast<void>(&tls_scratch_release);  // frees it when the thread ends
        scratch = grown;
        cap = want;
    }
    auto *buf = static_cast<uint8_t *>(malloc(std::max<uint64_t>(total, CAPI_SMALL_ALLOC_MIN)));
    if (buf == nullptr) return fail(nullptr, -1);
    memcpy(buf, scratch, total);
    // A rare large frame does not pin its scratch for the thread's life.
    if (cap > kScratchKeep) {
        free(scratch);
        scratch = nullptr;
        cap = 0;
    }
    int rc = vipc_send(t, buf, uint32_t(total), 0, m.kind == Kind::NOTE ? 0 : xid);
    if (rc == 0) return 0;
    if (backlog_full != nullptr) *backlog_full = rc == -EAGAIN;
    // A full send queue is "busy" (-1), as is the transport's own -2; anything else -3.
    return fail(buf, rc == -2 || rc == -EAGAIN ? -1 : -3);
}

// ---- Peer --------------------------------------------------------------------------------------

Peer::~Peer() { release_texts(); }

void Peer::release_texts() {
    for (char **p : {&peer_argv0, &peer_version, &opt_text, &hs_name}) {
        free(*p);
        *p = nullptr;
    }
}

void Peer::set_text(char **slot, const char *text) {
    char *copy = text != nullptr ? strdup(text) : nullptr;
    free(*slot);
    *slot = copy;
}

int32_t Peer::set_option(int32_t option, uintptr_t value) {
    switch (option) {
    case VIPC_OPT_TEXT1:
    case VIPC_OPT_TEXT2: return t != nullptr && vipc_set_option(t, option, value) == 0 ? 0 : -1;
    case 3:
    case 4: {
        Lock lk(t);
        set_text(option == 3 ? &opt_text : &hs_name, reinterpret_cast<const char *>(value));
        return 0;
    }
    default: return -1;
    }
}

void Peer::call_generic(Generic which, int32_t code, void *ctx, void *server) {
    GenFn fn = cb.generic[int(which)];
    if (fn == nullptr) return;
    GenericArgs a{app_handle(), server, code, ctx, nullptr, 0};
    svc->generic(which, fn, a);
}

int32_t Peer::send(uint32_t id, const void *rec, uint8_t last, int32_t status, uint32_t xid, void *req_ctx,
                   const Direction &out, bool *backlog_full) {
    const MsgDesc *m = out.find(id);
    if (m == nullptr || destroying.load()) return -1;
    return send_frame(t, &pending, *m, rec, last, status, xid, req_ctx, backlog_full);
}

void Peer::on_event(vipc_handle_t *tr, int ev, int err, void *buf, uint32_t len, uint32_t flags) {
    // A sent buffer and the receive buffer of a waiting message touch nothing the callers' mutex
    // guards: every message passes here twice, so they go without it.
    if (ev == VIPC_EV_SENT) {
        free(buf);
        if (err != 0) transfer_failed(tr, -9);
        return;
    }
    if (ev == VIPC_EV_MSG_WAITING) {
        if (err != 0) return;
        void *rx = malloc(len != 0 ? len : 1);
        if (rx == nullptr) {
            no_receive_buffer(tr);
            return;
        }
        int rc = vipc_receive(tr, rx, len, 0, 0);
        if (rc != 0) {
            free(rx);
            if (rc == -2) receive_gone(tr);
        }
        return;
    }
    Lock lk(tr);
    switch (ev) {
    case VIPC_EV_RECEIVED:
        if (err != 0) {
            free(buf);
            lk.unlock();
            transfer_failed(tr, -10);
            return;
        }
        on_frame(tr, lk, static_cast<uint8_t *>(buf), len);
        return;
    case VIPC_EV_CONNECTED: connection_event(tr, lk, err); return;
    case VIPC_EV_DISCONNECTED: lost(tr, lk, err, flags); return;
    case VIPC_EV_FLOW_RESUME:
        lk.unlock();
        if (err == 0) call_generic(Generic::FlowResume, 0, nullptr);
        return;
    default: return;
    }
}

void Peer::on_frame(vipc_handle_t *tr, Lock &lk, uint8_t *buf, uint32_t len) {
    // The header length must leave room for itself; a short or lying frame is dropped whole.
    if (len < 4 || load_be32(buf) > len - 4) {
        free(buf);
        return;
    }
    uint32_t hlen = load_be32(buf);
    // No correct peer sends more than the largest header; such a frame is refused before anything
    // of it is decoded or kept.
    auto refuse = [&] {
        free(buf);
        bool was_pending = hs_pending;
        hs_pending = false;
        lk.unlock();
        bad_header(tr, was_pending);
    };
    auto refuse_long = [&] {
        fprintf(stderr, "%s: refused a frame from pid %llu: its header of %u bytes is longer than %u or has a text "
                        "longer than %u\n",
                svc->name, static_cast<unsigned long long>(peer_pid), hlen, CAPI_HEADER_MAX_ENCODED,
                CAPI_HEADER_TEXT_MAX);
        refuse();
    };
    // A header this short can break no limit, only be malformed, and the decoder refuses whatever
    // malformed header the scan would: it is scanned only then, for the same message. Every
    // request and reply header of a running connection is this short.
    const bool short_header = hlen <= kShortHeader;
    if (!short_header && !header_within_limits(buf + 4, hlen)) {
        refuse_long();
        return;
    }
    vidl_capi_header hdr;
    const int32_t decoded = vidl_capi_header_decode_ext(&hdr, buf + 4, hlen, alloc_fn, nullptr, 0);
    HeaderGuard guard{hdr};  // also the texts a failed decode took before its fault
    if (decoded != 0) {
        if (short_header && !header_within_limits(buf + 4, hlen)) refuse_long();
        else refuse();
        return;
    }

    if (hdr.msg_id == CAPI_INIT_MSG_ID) {
        free(buf);
        if (!hs_pending && !repeats_handshake()) {
            lk.unlock();
            handshake_repeated(tr);
            return;
        }
        peer_pid = vidl_bit_test(hdr.present, VIDL_CAPI_HEADER_PID_BIT) ? hdr.pid : 0;
        peer_ip = vidl_bit_test(hdr.present, VIDL_CAPI_HEADER_IP_ADDR_BIT) ? hdr.ip_addr : 0;
        // Kept as the peer's texts for traces: a control character in them is written out, never
        // passed on to start a line of its own.
        free(peer_version);
        free(peer_argv0);
        peer_version = printable_copy(hdr.version);
        peer_argv0 = printable_copy(hdr.argv0);
        bool accepted = hdr.service_name != nullptr && strcmp(hdr.service_name, expected_name()) == 0;
        hs_pending = false;
        lk.unlock();
        handshake_done(tr, accepted);
        return;
    }
    if (hs_pending) {
        free(buf);
        hs_pending = false;
        lk.unlock();
        early_message(tr);
        return;
    }
    spoke();
    const MsgDesc *m = incoming().find(hdr.msg_id);
    if (m == nullptr) {
        free(buf);
        return;
    }
    uint32_t op = 0;
    void *req_ctx = nullptr;
    const bool reply = m->kind == Kind::REPLY;
    if (reply) {
        capi_table_entry *e = capi_table_lookup(&pending, hdr.xid);
        if (e == nullptr) {  // nothing asked for this: drop it, the connection stays
            free(buf);
            return;
        }
        op = e->op_id;
        req_ctx = e->context;
    }
    const uint8_t last = hdr.last & 1;
    const int32_t status = hdr.status;
    GenFn fn = op <= kMaxIds ? cb.cells[m->id][op] : nullptr;
    if (status < 0) {
        free(buf);
        error = status;
        lk.unlock();
        if (fn != nullptr) m->invoke(fn, app_handle(), nullptr, last, status, hdr.xid, req_ctx);
    } else {
        ObjBuf obj(m->rec->size);
        int32_t rc = obj.get() == nullptr ? VIDL_ERR_NO_MEMORY : decode_record(*m, obj.get(), buf + 4 + hlen, len - 4 - hlen);
        free(buf);
        if (rc != 0) {
            if (reply && last) free(capi_table_remove(&pending, hdr.xid));
            error = -8;
            lk.unlock();
            bad_payload(tr);
            return;
        }
        uint8_t *keep = obj.get() + m->rec->size;
        keep[0] = 0;
        keep[1] = 1;
        lk.unlock();
        if (fn != nullptr) m->invoke(fn, app_handle(), obj.get(), last, status, hdr.xid, req_ctx);
        if (keep[0] == 0) m->release(obj.get());
    }
    if (reply && last) {
        lk.lock();
        if (!destroying.load()) free(capi_table_remove(&pending, hdr.xid));
    }
}

int32_t peer_set_option(Peer *p, int32_t option, uintptr_t value) {
    return p != nullptr ? p->set_option(option, value) : -1;
}
void peer_set_user_context(Peer *p, void *ctx) {
    if (p != nullptr) p->user_ctx = ctx;
}
void *peer_get_user_context(Peer *p) { return p != nullptr ? p->user_ctx : nullptr; }
vipc_handle_t *peer_get_transport(Peer *p) { return p != nullptr ? p->t : nullptr; }
int32_t peer_get_error_code(Peer *p) { return p != nullptr ? p->error : -1; }
int64_t peer_get_pid(Peer *p) { return p != nullptr ? int64_t(p->peer_pid) : -1; }
uint32_t peer_get_remote_ip(Peer *p) { return p != nullptr ? p->peer_ip : 0; }
const char *peer_get_argv0(Peer *p) { return p != nullptr ? p->peer_argv0 : nullptr; }
const char *peer_get_version(Peer *p) { return p != nullptr ? p->peer_version : nullptr; }

void release_later(levm_t *loop, void (*fn)(void *), void *p) {
    if (loop == nullptr || levm_delayed_ev_item_enqueue(loop, fn, p) != 0) fn(p);
}

void print_null(const ServiceDesc *svc, const char *what) {
    fprintf(stderr, "%s_%s() invoked on NULL handle.\n", svc->name, what);
}

}  // namespace swd_capi
