// The agent stand-in's operational-data side: callpoints registered for key ranges, the answers
// of their callbacks, the driver's requests, and the agent's data model of this system's subtree,
// which the show command walks.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "levm.h"
#include "odl_agent.h"

namespace odl_internal {

struct Request {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool gone = false;       // the handle went before its callback ran
    bool malformed = false;  // an answer the agent could not take as it came
    uint64_t handle = 0;
    odl_reply_t reply{};
};

// Wakes the drivers still waiting on a handle that goes away, so they get ENOENT instead of
// sitting out their timeout. Finished requests are left alone, or a good answer not yet collected
// would turn into ENOENT.
void fail_requests_of(uint64_t handle_id) {
    std::lock_guard<std::mutex> g(agent().mu);
    for (auto &[id, r] : agent().requests) {
        (void)id;
        if (r->handle != handle_id) continue;
        std::lock_guard<std::mutex> rg(r->mu);
        if (r->done) continue;
        r->gone = r->done = true;
        r->cv.notify_all();
    }
}

} // namespace odl_internal

namespace {

using namespace odl_internal;

constexpr int kMaxDepth = 4;          // lists inside lists the agent takes
constexpr uint32_t kMaxList = 1u << 20;
constexpr int kMaxElems = 4096;

// Deep copy, since a callback's buffers may be gone once it returns. dst is zeroed first and each
// failure leaves it in a state free_value() accepts, so a half-copied tree can be released like a
// whole one.
bool copy_value(mgmtdb_value_t *dst, const mgmtdb_value_t *src, int depth) {
    *dst = mgmtdb_value_t{};
    dst->type = src->type;
    switch (src->type) {
    case MGMTDB_T_STR:
        if (!src->v.s) return dst->type = 0, false;
        dst->v.s = strdup(src->v.s);
        return dst->v.s != nullptr;
    case MGMTDB_T_BUF: {
        const uint32_t n = src->v.buf.len;
        if (n && !src->v.buf.ptr) return dst->type = 0, false;
        dst->v.buf.ptr = static_cast<uint8_t *>(std::malloc(n ? n : 1));
        if (!dst->v.buf.ptr) return dst->type = 0, false;
        if (n) std::memcpy(dst->v.buf.ptr, src->v.buf.ptr, n);
        dst->v.buf.len = n;
        return true;
    }
    case MGMTDB_T_LIST: {
        const uint32_t n = src->v.list.n;
        // The outermost value has depth 0, so lists at depths 0 to 3 pass and a fifth nested list
        // is refused.
        if (depth >= kMaxDepth || n > kMaxList || (n && !src->v.list.ptr)) return dst->type = 0, false;
        auto *items = static_cast<mgmtdb_value_t *>(std::calloc(n ? n : 1, sizeof(mgmtdb_value_t)));
        if (!items) return dst->type = 0, false;
        dst->v.list.ptr = items;
        dst->v.list.n = n;
        bool ok = true;
        // The copy stands left of &&, so later items are still copied after one has failed; with
        // the operands swapped they would stay zeroed.
        for (uint32_t i = 0; i < n; i++) ok = copy_value(&items[i], &src->v.list.ptr[i], depth + 1) && ok;
        return ok;
    }
    case MGMTDB_T_XMLTAG:
    case MGMTDB_T_INT64:
    case MGMTDB_T_UINT32:
        dst->v = src->v;
        return true;
    default:
        return false;
    }
}

void free_value(mgmtdb_value_t *v) {
    switch (v->type) {
    case MGMTDB_T_STR: std::free(v->v.s); break;
    case MGMTDB_T_BUF: std::free(v->v.buf.ptr); break;
    case MGMTDB_T_LIST:
        for (uint32_t i = 0; i < v->v.list.n; i++) free_value(&v->v.list.ptr[i]);
        std::free(v->v.list.ptr);
        break;
    default: break;
    }
    *v = mgmtdb_value_t{};
}

// An id that drive() has already erased, as after a timeout, gives null, and the late answer is
// dropped.
std::shared_ptr<Request> request_of(const mgmtdb_data_ctx_t *tctx) {
    if (!tctx) return nullptr;
    std::lock_guard<std::mutex> g(agent().mu);
    auto it = agent().requests.find(tctx->id);
    return it == agent().requests.end() ? nullptr : it->second;
}

// The request's first answer is kept; every answer is counted.
template <typename Fill> void answer(mgmtdb_data_ctx_t *tctx, int kind, Fill fill) {
    auto r = request_of(tctx);
    if (!r) return;
    std::lock_guard<std::mutex> g(r->mu);
    // Answers after done, when the callback has returned or the handle went, are not even counted.
    // A second answer in time raises replies to 2 without touching the first, and drive() then
    // reports EPROTO.
    if (r->done || ++r->reply.replies > 1) return;
    r->reply.kind = kind;
    if (!fill(r->reply)) r->malformed = true;
}

size_t components(const std::string &path) {
    size_t n = 0;
    for (size_t i = 0; i < path.size(); i++)
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/')) n++;
    return n;
}

bool key_bytes(const mgmtdb_value_t &v, std::string *out) {
    if (v.type == MGMTDB_T_STR && v.v.s) return *out = v.v.s, true;
    if (v.type == MGMTDB_T_BUF && (v.v.buf.ptr || !v.v.buf.len))
        return *out = std::string(reinterpret_cast<const char *>(v.v.buf.ptr), v.v.buf.len), true;
    return false;
}

enum class Range { NoKey, In, Out };
// Whether the list key at a level lies in the callpoint's range. A level without key values of a
// key's types is passed on as it is: what the callbacks make of bad key paths is theirs to show.
Range in_range(const Callpoint &c, const mgmtdb_value_t *level) {
    for (size_t i = 0; i < c.lower.size(); i++) {
        std::string k;
        if (!key_bytes(level[i], &k)) return Range::NoKey;
        // Bytewise order, not numeric: "10" sorts before "2". Each key is held against its own
        // pair of bounds, both inclusive, so one key outside its pair is enough for Out.
        if (k.compare(c.lower[i]) < 0 || k.compare(c.upper[i]) > 0) return Range::Out;
    }
    return Range::In;
}

enum Kind { GET_NEXT, GET_ELEM, GET_OBJECT };

int drive(Kind kind, const char *path, const mgmtdb_keypath_t *kp, int64_t next, odl_reply_t *out,
          uint32_t timeout_ms) {
    if (!out) return EINVAL;
    *out = odl_reply_t{};
    if (!path || !kp || kp->len > MGMTDB_KP_LEVELS) return EINVAL;
    // Key paths run from the innermost element outwards, so the callpoint's components fill the
    // end and the list key sits just before them. With 4 components and len 6 the key is at level
    // 1, behind the leaf at 0; with len 4 the level is -1 and no range is checked.
    const int level = int(kp->len) - 1 - int(components(path));
    auto req = std::make_shared<Request>();
    // Copied to the heap because the callback may still run after a timeout, when the caller's key
    // path can be gone.
    auto kpc = std::make_shared<mgmtdb_keypath_t>(*kp);
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> g(agent().mu);
        bool any = false;
        odl_handle *target = nullptr;
        Callpoint cp;
        for (auto &[hid, h] : agent().handles) {
            (void)hid;
            if (!h->oper_active) continue;
            for (const Callpoint &c : h->callpoints) {
                if (c.path != path) continue;
                any = true;
                if (level >= 0 && in_range(c, kp->v[level]) == Range::Out) continue;
                target = h;
                // A copy, so the queued call does not depend on the handle's callpoint vector,
                // which a later registration may reallocate.
                cp = c;
                break;
            }
            if (target) break;
        }
        // No active callpoint has this path: an error. If some do but none covers the key, the
        // agent itself answers not found and the call succeeds, with by_agent set and replies
        // still 0.
        if (!any) return ENOENT;
        if (!target) {
            out->kind = ODL_REPLY_NOT_FOUND;
            out->by_agent = 1;
            return 0;
        }
        if ((kind == GET_NEXT && !cp.get_next) || (kind == GET_ELEM && !cp.get_elem) ||
            (kind == GET_OBJECT && !cp.get_object))
            return ENOTSUP;
        // The agent never waits for a callback on the thread that must run it.
        if (levm_on_loop_thread(target->loop)) return EDEADLK;
        id = agent().next_request++;
        req->handle = target->id;
        // Filed under the same lock as the queueing, so even a callback that starts at once finds
        // its id.
        agent().requests[id] = req;
        on_loop(target, [req, kpc, cp, kind, next, id](odl_handle *) {
            mgmtdb_data_ctx_t ctx{};
            ctx.id = id;
            switch (kind) {
            case GET_NEXT: cp.get_next(&ctx, kpc.get(), next); break;
            case GET_ELEM: cp.get_elem(&ctx, kpc.get()); break;
            case GET_OBJECT: cp.get_object(&ctx, kpc.get()); break;
            }
            std::lock_guard<std::mutex> g(req->mu);
            req->done = true;
            req->cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lk(req->mu);
    const bool done = req->cv.wait_for(lk, std::chrono::milliseconds(timeout_ms), [&] { return req->done; });
    if (done) {
        *out = req->reply;
        // The heap pointers now belong to out, to be released by odl_reply_free(); clearing this
        // side leaves one owner.
        req->reply = odl_reply_t{};
    }
    const bool gone = req->gone, malformed = req->malformed;
    // Released before agent().mu is taken: fail_requests_of() locks in the order agent, request,
    // and holding this one here could deadlock with it.
    lk.unlock();
    {
        std::lock_guard<std::mutex> g(agent().mu);
        agent().requests.erase(id);
    }
    if (!done) return ETIMEDOUT;
    if (gone) return ENOENT;
    // On EPROTO out still holds the first answer or its copied part, so the caller frees it as
    // after success.
    return out->replies == 1 && !malformed ? 0 : EPROTO;
}

} // namespace

extern "C" {

int odl_set_oper_disconnect_on_replace(odl_handle_t h, int on) {
    record("odl_set_oper_disconnect_on_replace", h);
    if (!h) return -1;
    h->disconnect_on_replace = on;
    return 0;
}

int odl_oper_register_range_trans(odl_handle_t h, const odl_callpoint_t *cp, int nkeys, const mgmtdb_value_t *lower,
                                  const mgmtdb_value_t *upper, const char *path) {
    record("odl_oper_register_range_trans", h);
    if (!h || !cp || !path || path[0] != '/' || nkeys < 1 || nkeys > MGMTDB_KP_VALUES || !lower || !upper) return -1;
    const size_t len = strnlen(cp->name, sizeof cp->name);
    if (len == 0 || len > ODL_CALLPOINT_NAME_MAX) return -1;
    Callpoint c;
    c.name.assign(cp->name, len);
    c.path = path;
    c.get_elem = cp->get_elem;
    c.get_next = cp->get_next;
    c.get_object = cp->get_object;
    for (int i = 0; i < nkeys; i++) {
        std::string lo, hi;
        if (lower[i].type != MGMTDB_T_STR || upper[i].type != MGMTDB_T_STR || !key_bytes(lower[i], &lo) ||
            !key_bytes(upper[i], &hi))
            return -1;
        c.lower.push_back(lo);
        c.upper.push_back(hi);
    }
    // Asked only once the arguments are valid; the second name singles out one callpoint. Nothing
    // has been added to the handle yet, so a failure leaves its callpoints as they were.
    if (take("register_range") || take("register_range:" + c.name)) return -1;
    std::lock_guard<std::mutex> g(agent().mu);
    h->callpoints.push_back(std::move(c));
    return 0;
}

void mgmtdb_data_reply_next_key(mgmtdb_data_ctx_t *tctx, const mgmtdb_value_t *keys, int count, int64_t next) {
    answer(tctx, ODL_REPLY_NEXT_KEY, [&](odl_reply_t &r) {
        r.next = next;
        if (!keys) {
            r.nkeys = -1;
            // End of the list: no keys, count -1 and next -1 together. Null keys with other
            // numbers count as malformed.
            return count == -1 && next == -1;
        }
        if (count < 1 || count > MGMTDB_KP_VALUES) return false;
        r.keys = static_cast<mgmtdb_value_t *>(std::calloc(size_t(count), sizeof(mgmtdb_value_t)));
        if (!r.keys) return false;
        r.nkeys = count;
        bool ok = true;
        for (int i = 0; i < count; i++) ok = copy_value(&r.keys[i], &keys[i], 0) && ok;
        return ok;
    });
}

int mgmtdb_data_reply_value(mgmtdb_data_ctx_t *tctx, const mgmtdb_value_t *value) {
    // A refused answer is still the callback's one answer.
    const bool refuse = take("reply_value");
    int rc = 0;
    answer(tctx, ODL_REPLY_VALUE, [&](odl_reply_t &r) {
        if (refuse) return rc = 1, true;
        return value && copy_value(&r.value, value, 0);
    });
    return refuse ? 1 : rc;
}

void mgmtdb_data_reply_tag_value_array(mgmtdb_data_ctx_t *tctx, const mgmtdb_tag_value_t *elems, int count) {
    answer(tctx, ODL_REPLY_TAG_VALUES, [&](odl_reply_t &r) {
        if (count < 0 || count > kMaxElems || (count && !elems)) return false;
        r.elems = static_cast<mgmtdb_tag_value_t *>(std::calloc(size_t(count ? count : 1), sizeof(mgmtdb_tag_value_t)));
        if (!r.elems) return false;
        r.nelems = count;
        bool ok = true;
        for (int i = 0; i < count; i++) {
            r.elems[i].tag = elems[i].tag;
            r.elems[i].ns = elems[i].ns;
            ok = copy_value(&r.elems[i].v, &elems[i].v, 0) && ok;
        }
        return ok;
    });
}

void mgmtdb_data_reply_not_found(mgmtdb_data_ctx_t *tctx) {
    answer(tctx, ODL_REPLY_NOT_FOUND, [](odl_reply_t &) { return true; });
}

// nkeys may be -1 at a list's end, and then the loop is not entered. The reply is zeroed at the
// end, so a second call finds nothing to free.
void odl_reply_free(odl_reply_t *r) {
    if (!r) return;
    for (int i = 0; r->keys && i < r->nkeys; i++) free_value(&r->keys[i]);
    std::free(r->keys);
    free_value(&r->value);
    for (int i = 0; r->elems && i < r->nelems; i++) free_value(&r->elems[i].v);
    std::free(r->elems);
    *r = odl_reply_t{};
}

int odl_drive_get_next(const char *path, const mgmtdb_keypath_t *kp, int64_t next, odl_reply_t *out,
                       uint32_t timeout_ms) {
    return drive(GET_NEXT, path, kp, next, out, timeout_ms);
}

int odl_drive_get_elem(const char *path, const mgmtdb_keypath_t *kp, odl_reply_t *out, uint32_t timeout_ms) {
    return drive(GET_ELEM, path, kp, 0, out, timeout_ms);
}

int odl_drive_get_object(const char *path, const mgmtdb_keypath_t *kp, odl_reply_t *out, uint32_t timeout_ms) {
    return drive(GET_OBJECT, path, kp, 0, out, timeout_ms);
}

} // extern "C"
