// The agent's data model of this system's operational subtree ("/controller/slotwarden/..."), and
// the show command that walks it through the registered callpoints as the agent's own show does.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "odl_agent.h"

namespace {

using namespace odl_internal;

// The kind decides how walk_node asks for a node: a Container sends no request of its own, a List
// is stepped through with get_next, and a Leaf is fetched with get_elem.
enum class K { Container, List, Leaf };
struct Node {
    std::string name;
    uint32_t tag;
    K kind;
    // One type per key value, in the order keys are written in a path. typed_key parses a typed-in
    // key by them; keys that come back from get_next carry their own types instead.
    std::vector<uint32_t> key_types;  // a list's key values
    bool object = false;              // a list whose entries are answered whole; its leaves are their elements
    std::vector<Node> kids;
};

// FNV-1a over the name's bytes, with the top bit cleared so that the tag fits in 31 bits. The
// result depends on the name alone, so nodes with equal names and no explicit tag share one.
uint32_t hash_tag(const char *name) {
    uint32_t h = 2166136261u;
    for (const char *p = name; *p; p++) h = (h ^ uint8_t(*p)) * 16777619u;
    return h & 0x7fffffffu;
}

// A tag of 0 means "none given" and is replaced by the hash of the name. F has no such fallback: a
// leaf keeps exactly the tag it is passed.
Node C(const char *name, std::vector<Node> kids, uint32_t tag = 0) {
    return Node{name, tag ? tag : hash_tag(name), K::Container, {}, false, std::move(kids)};
}
Node L(const char *name, uint32_t tag, std::vector<uint32_t> keys, bool object, std::vector<Node> kids) {
    return Node{name, tag ? tag : hash_tag(name), K::List, std::move(keys), object, std::move(kids)};
}
Node F(const char *name, uint32_t tag) { return Node{name, tag, K::Leaf, {}, false, {}}; }

constexpr uint32_t S = MGMTDB_T_STR, U = MGMTDB_T_UINT32, I = MGMTDB_T_INT64;

// A history: a list of locations, each with its location and one text in a container.
Node history(const char *form, uint32_t text_tag) {
    return C(form, {L("location", 0, {S}, false, {F("location", 0x6cec49f6), C("history", {F("text", text_tag)})})});
}

// Nested lists in which an entry at any depth is answered as an object. The key types differ by
// level: a path writes one number for block[3] but two texts for address[0x10,0x20], and a
// different count is rejected by odl_drive_show.
Node register_scope(const char *name, uint32_t tag) {
    return C(name,
             {L("register_location", 0x70bdee7d, {S}, true,
                {F("location", 0x70bdee7d),
                 L("block", 0x3f87ef23, {U}, true,
                   {F("location", 0x6f20d032), F("number", 0x6da23933), F("name", 0x7f640ceb),
                    L("register", 0x5dbfc79c, {U}, true,
                      {F("index", 0x315414fc), F("name", 0x05fda80f),
                       L("data", 0x35303f68, {I}, true, {F("offset", 0x753642f9), F("value", 0x3385324d), F("name", 0x771b3037)})})}),
                 L("address", 0x073f2a2e, {S, S}, true,
                   {F("start", 0x623e8173), F("end", 0x68b93b78),
                    L("range", 0x1893d021, {U}, true,
                      {F("address", 0x7738dfa7), L("data", 0x69f19aba, {I}, true, {F("address", 0x0c94bc0b), F("value", 0x49be47dc)})})}),
                 L("offset", 0x64023268, {S}, true,
                   {F("offset", 0x47ad4e95), L("data", 0x5c01f1bc, {I}, true, {F("offset", 0x07fb3191), F("value", 0x283807e8)})})})},
             tag);
}

// A flash view: the card's own location, and its text.
Node flash_view(const char *form, uint32_t text_tag) {
    return C(form, {L("flash_location", 0, {S}, false, {F("location", 0x19896d29), C("flash", {F("text", text_tag)})})});
}

const Node &model() {
    // Built once on first use and deliberately never deleted: serve_show runs shows on detached
    // threads, which may still read the tree while the process's static objects are being
    // destroyed.
    static const Node *root = new Node(C(
        "controller",
        {C("slotwarden",
           {C("inventory",
              {C("summary", {L("slotwarden_inv_summary", 0x763155ad, {S}, true,
                               {F("slot", 0x6eb349c5), F("pid", 0x01790444), F("serial", 0x634189fb),
                                F("hw-version", 0x1e535515), F("state", 0x42823e0b)})}),
               C("detail", {L("slotwarden_inv_detail", 0, {S}, false,
                              {F("location", 0x6cec49f6), C("card", {F("text", 0x3012bea6)})})})}),
            C("event-history", {history("brief", 0x3b87a3ae), history("detail", 0x1343fcd3)}),
            C("notif-history", {history("brief", 0x598c1234), history("detail", 0x717fc6cb)}),
            C("oir-history", {L("rack", 0, {S}, false, {F("rack", 0x550c5d61), F("text", 0x0df942da)})}),
            C("iofpga", {C("register", {register_scope("cpu", 0x6cca1413), register_scope("mb", 0x71af5289),
                                        register_scope("dc", 0x17bf2ece)}),
                         C("flash", {flash_view("info", 0x194677ce), flash_view("status", 0x675182f3)})}),
            C("bootloader", {C("flash", {flash_view("info", 0x57c9ca63), flash_view("status", 0x46b9db34)})})})}));
    return *root;
}

// ---- The walk ----------------------------------------------------------------------------------

constexpr uint32_t kTimeoutMs = 20000;
// walk_list stops asking at this count and shows what it has, without an error. The request limit
// below, in contrast, ends the show with EOVERFLOW.
constexpr int kMaxEntries = 1024;   // of one list
constexpr int kMaxRequests = 20000; // of one show

// A key-path level under construction: the values own their bytes.
struct Level {
    // A text key is stored here with type MGMTDB_T_BUF and its length but no pointer. keypath()
    // fills the pointer in from bytes, because copying or moving a Level may relocate the
    // characters of a short string.
    std::vector<mgmtdb_value_t> values;
    // One string for each text key, in the order of the values; keypath() pairs them up by
    // counting.
    std::vector<std::string> bytes;
};

// The current position plus the output collected so far. levels and names do not run in step: a
// keyed list entry takes two levels (tag, then keys) but one name, such as "block[3]". Whoever
// pushes a tag or keys must take it off again, on failure too, or later requests go to the wrong
// place.
struct Walk {
    std::vector<Level> levels;  // from the root down
    std::vector<std::string> names;
    std::string out, error;
    int requests = 0;
    uint32_t timeout_ms = kTimeoutMs;
    // The first error code, 0 while all is well. odl_drive_show reads it at the end instead of the
    // walk functions' return values.
    int rc = 0;

    void push_tag(uint32_t tag, const std::string &name) {
        Level l;
        mgmtdb_value_t v{};
        v.type = MGMTDB_T_XMLTAG;
        v.v.tag = tag;
        l.values.push_back(v);
        levels.push_back(std::move(l));
        names.push_back(name);
    }
    // Needs the list's tag to be on top. There is no matching pop: the caller removes the level
    // and sets the last name back to the bare list name.
    void push_keys(const Level &keys, const std::string &text) {
        levels.push_back(keys);
        names.back() += "[" + text + "]";
    }
    // Takes off one level, so the keys of an entry must be gone before this is called.
    void pop_tag() {
        levels.pop_back();
        names.pop_back();
    }
    std::string path() const {
        std::string p;
        for (const std::string &n : names) p += "/" + n;
        return p;
    }
    // The registered callpoint that serves the current position: the nearest enclosing registered path.
    std::string callpoint() const {
        // Goes from the root down and keeps the deepest registered path seen so far. The agent's
        // lock is held throughout since the handles and their callpoints are read; it is released
        // before ask sends the request.
        std::string best;
        std::lock_guard<std::mutex> g(agent().mu);
        std::string p;
        for (const std::string &n : names) {
            // Registered paths carry no keys, so "block[3]" is compared as "block". Without a
            // bracket, find gives npos and substr takes the whole name.
            const size_t b = n.find('[');
            p += "/" + n.substr(0, b);
            for (auto &[id, h] : agent().handles) {
                (void)id;
                if (!h->oper_active) continue;
                for (const Callpoint &c : h->callpoints)
                    if (c.path == p) best = p;
            }
            // Once a callpoint is found, a keyed entry below it that is not registered itself ends
            // the search. With register_location registered and block not, a position in
            // register_location[x]/block[3]/register stays with register_location, even if
            // something deeper is registered.
            if (b != std::string::npos && !best.empty() && best != p) break;
        }
        return best;
    }
    // The buffer pointers in the result lead into this Walk's own strings, so the key path is
    // valid only until levels next changes.
    mgmtdb_keypath_t keypath() {
        mgmtdb_keypath_t kp{};
        kp.len = uint32_t(levels.size());
        for (size_t i = 0; i < levels.size() && i < MGMTDB_KP_LEVELS; i++) {
            // Key paths run from the innermost level outwards: v[0] is the current position and
            // the root comes last. For a list entry, v[0] holds the keys and v[1] the list's tag.
            Level &l = levels[levels.size() - 1 - i];
            size_t b = 0;
            for (size_t j = 0; j < l.values.size() && j < MGMTDB_KP_VALUES; j++) {
                kp.v[i][j] = l.values[j];
                if (l.values[j].type == MGMTDB_T_BUF) kp.v[i][j].v.buf.ptr = reinterpret_cast<uint8_t *>(l.bytes[b++].data());
            }
        }
        return kp;
    }
    // Keeps the first failure, so a later one cannot hide the cause. Returning false lets callers
    // write "return fail(...)".
    bool fail(int code, const std::string &why) {
        if (!rc) {
            rc = code;
            error = why;
        }
        return false;
    }
    // One request; false (and the walk ends) when it did not come back as one answer.
    bool ask(int kind, int64_t next, odl_reply_t *r) {
        if (++requests > kMaxRequests) return fail(EOVERFLOW, "more requests than one show makes");
        const std::string cp = callpoint();
        if (cp.empty()) return fail(ENOENT, "no callpoint serves " + path());
        mgmtdb_keypath_t kp = keypath();
        int e = kind == 0 ? odl_drive_get_next(cp.c_str(), &kp, next, r, timeout_ms)
                          : kind == 1 ? odl_drive_get_elem(cp.c_str(), &kp, r, timeout_ms)
                                      : odl_drive_get_object(cp.c_str(), &kp, r, timeout_ms);
        if (e == EPROTO) return fail(e, "the callpoint of " + path() + " answered " + std::to_string(r->replies) + " times");
        if (e) return fail(e, std::string("request for ") + path() + ": " + std::strerror(e));
        return true;
    }
};

// The cell or leaf text of a value. Buffers are not terminated, hence the explicit length; a null
// string gives an empty text, and a list gives one line per element through recursion.
std::string text_of(const mgmtdb_value_t &v) {
    char b[64];
    switch (v.type) {
    case MGMTDB_T_STR: return v.v.s ? v.v.s : "";
    case MGMTDB_T_BUF: return std::string(reinterpret_cast<const char *>(v.v.buf.ptr), v.v.buf.len);
    case MGMTDB_T_UINT32: std::snprintf(b, sizeof b, "%" PRIu32, v.v.u32); return b;
    case MGMTDB_T_INT64: std::snprintf(b, sizeof b, "%" PRId64, v.v.i64); return b;
    case MGMTDB_T_XMLTAG: std::snprintf(b, sizeof b, "tag:0x%x", v.v.tag); return b;
    case MGMTDB_T_LIST: {
        std::string s;
        for (uint32_t i = 0; i < v.v.list.n; i++) s += text_of(v.v.list.ptr[i]) + "\n";
        return s;
    }
    default: return "(type " + std::to_string(v.type) + ")";
    }
}

// Keys as the agent sends them back: texts become (unterminated) buffers.
Level keys_level(const mgmtdb_value_t *keys, int n, std::string *text) {
    Level l;
    for (int i = 0; i < n; i++) {
        mgmtdb_value_t v = keys[i];
        if (i) *text += ",";
        *text += text_of(v);
        if (v.type == MGMTDB_T_STR) {
            l.bytes.push_back(v.v.s ? v.v.s : "");
            // Clears the whole value first, so that no pointer to the reply's string stays behind;
            // walk_list frees the reply while the Level lives on.
            v = mgmtdb_value_t{};
            v.type = MGMTDB_T_BUF;
            v.v.buf.len = uint32_t(l.bytes.back().size());
        }
        l.values.push_back(v);
    }
    return l;
}

// Every row needs at least as many cells as head. A column is as wide as its longest cell plus two
// spaces: under the heading "pid", a cell of 7 characters makes the width 7, so the heading is
// followed by 7 - 3 + 2 = 6 spaces. The last column is not padded.
void print_table(Walk &w, const std::vector<std::string> &head, const std::vector<std::vector<std::string>> &rows) {
    std::vector<size_t> width(head.size());
    for (size_t c = 0; c < head.size(); c++) {
        width[c] = head[c].size();
        for (auto &r : rows) width[c] = std::max(width[c], r[c].size());
    }
    auto line = [&](const std::vector<std::string> &cells) {
        std::string s;
        for (size_t c = 0; c < cells.size(); c++) {
            s += cells[c];
            if (c + 1 < cells.size()) s += std::string(width[c] - cells[c].size() + 2, ' ');
        }
        w.out += s + "\n";
    };
    line(head);
    std::vector<std::string> dashes;
    for (size_t c = 0; c < head.size(); c++) dashes.push_back(std::string(width[c], '-'));
    line(dashes);
    for (auto &r : rows) line(r);
}

// Declared ahead because the walk is mutually recursive: walk_node calls walk_list, which calls
// walk_entry_children, which calls walk_node for what lies inside an entry.
bool walk_node(Walk &w, const Node &n);

// The leaves of an entry answered one by one, and its inner nodes.
bool walk_entry_children(Walk &w, const Node &list) {
    for (const Node &k : list.kids) {
        // These leaves already stand in the entry's table row, filled by object_row; asking for
        // them again would show them twice.
        if (k.kind == K::Leaf && list.object) continue;
        if (!walk_node(w, k)) return false;
    }
    return true;
}

// The object of the current entry as one row of the list's table.
bool object_row(Walk &w, const Node &list, const std::string &key, std::vector<std::string> *row) {
    odl_reply_t r{};
    // Level 0 holds the keys, level 1 the list's tag: the position is already the entry.
    if (!w.ask(2, 0, &r)) return odl_reply_free(&r), false;
    row->push_back(key);
    for (const Node &k : list.kids) {
        if (k.kind != K::Leaf) continue;
        // An entry that is not found still yields a full row, with "(not found)" in each leaf's
        // cell. In a found entry, a leaf without an element of its tag stays blank.
        std::string cell = r.kind == ODL_REPLY_NOT_FOUND ? "(not found)" : "";
        for (int i = 0; i < r.nelems; i++)
            if (r.elems[i].tag == k.tag) cell = text_of(r.elems[i].v);
        row->push_back(cell);
    }
    odl_reply_free(&r);
    return true;
}

std::vector<std::string> table_head(const Node &list) {
    std::vector<std::string> head{"key"};
    for (const Node &k : list.kids)
        if (k.kind == K::Leaf) head.push_back(k.name);
    return head;
}

// Collects the keys of all entries before asking about their contents, so get_next requests are
// not mixed with the others. An object list then gets its table first, and a second pass over the
// entries shows the nested lists.
bool walk_list(Walk &w, const Node &n) {
    std::vector<std::pair<Level, std::string>> entries;
    // -1 asks for the first entry; after that, the value from the previous reply is handed back. A
    // list of 3 entries takes 4 requests, the last of which finds the end.
    int64_t next = -1;
    for (int i = 0; i < kMaxEntries; i++) {
        odl_reply_t r{};
        if (!w.ask(0, next, &r)) return odl_reply_free(&r), false;
        const bool end = r.kind != ODL_REPLY_NEXT_KEY || !r.keys || r.nkeys < 1;
        if (!end) {
            std::string text;
            Level l = keys_level(r.keys, r.nkeys, &text);
            entries.push_back({l, text});
            next = r.next;
        }
        odl_reply_free(&r);
        if (end) break;
    }
    const std::string where = w.path();
    if (n.object) {
        std::vector<std::vector<std::string>> rows;
        for (auto &[keys, text] : entries) {
            w.push_keys(keys, text);
            std::vector<std::string> row;
            const bool ok = object_row(w, n, text, &row);
            // Undoes push_keys before the result is looked at, so the position is right on failure
            // as well.
            w.names.back() = n.name;
            w.levels.pop_back();
            // The table is printed after the loop, so a failure here drops the rows gathered so
            // far; only the error line reports this list.
            if (!ok) return false;
            rows.push_back(row);
        }
        w.out += where + "\n";
        print_table(w, table_head(n), rows);
        w.out += "\n";
    } else if (entries.empty()) {
        w.out += where + "\n(no entries)\n\n";
    }
    for (auto &[keys, text] : entries) {
        w.push_keys(keys, text);
        const bool ok = walk_entry_children(w, n);
        w.names.back() = n.name;
        w.levels.pop_back();
        if (!ok) return false;
    }
    return true;
}

// Pushes the node's tag itself, so the caller must stand at the parent, and leaves the position as
// it found it whether or not the walk succeeded.
bool walk_node(Walk &w, const Node &n) {
    w.push_tag(n.tag, n.name);
    bool ok = true;
    if (n.kind == K::Container) {
        for (const Node &k : n.kids)
            if (!(ok = walk_node(w, k))) break;
    } else if (n.kind == K::List) {
        ok = walk_list(w, n);
    } else {
        odl_reply_t r{};
        ok = w.ask(1, 0, &r);
        if (ok) {
            w.out += w.path() + "\n";
            w.out += r.kind == ODL_REPLY_VALUE ? text_of(r.value) : std::string("(not found)");
            // Texts may already end in a newline; adding one only when it is missing keeps a
            // single blank line between leaves. out is never empty here, as the path was just
            // written.
            if (w.out.back() != '\n') w.out += "\n";
            w.out += "\n";
        }
        odl_reply_free(&r);
    }
    w.pop_tag();
    return ok;
}

// "name" or "name[k1,k2]"; the brackets may hold "/".
bool split_path(const std::string &path, std::vector<std::pair<std::string, std::vector<std::string>>> *out) {
    size_t i = 0;
    while (i < path.size()) {
        if (path[i] != '/') return false;
        i++;
        const size_t start = i;
        while (i < path.size() && path[i] != '/' && path[i] != '[') i++;
        std::string name = path.substr(start, i - start);
        if (name.empty()) return false;
        std::vector<std::string> keys;
        if (i < path.size() && path[i] == '[') {
            const size_t close = path.find(']', i);
            if (close == std::string::npos) return false;
            std::string inner = path.substr(i + 1, close - i - 1);
            size_t p = 0;
            for (;;) {
                const size_t comma = inner.find(',', p);
                // For the last key comma is npos, and the huge count makes substr run to the end.
                // "[]" therefore yields one empty key, not none.
                keys.push_back(inner.substr(p, comma - p));
                if (comma == std::string::npos) break;
                p = comma + 1;
            }
            i = close + 1;
        }
        out->push_back({name, keys});
    }
    return !out->empty();
}

// Base 0 accepts the C notations: "0x10" is 16 and "010" is 8. Types other than string and uint32
// are parsed as int64. False means the text does not fit the type.
bool typed_key(uint32_t type, const std::string &text, Level *l) {
    mgmtdb_value_t v{};
    v.type = type;
    char *end = nullptr;
    // strtoull and strtoll report overflow through errno but do not reset it, so an old value
    // would reject a good number.
    errno = 0;
    if (type == MGMTDB_T_STR) {
        l->bytes.push_back(text);
        v.type = MGMTDB_T_BUF;
        v.v.buf.len = uint32_t(text.size());
    } else if (type == MGMTDB_T_UINT32) {
        const unsigned long long n = std::strtoull(text.c_str(), &end, 0);
        // strtoull accepts a leading minus and wraps the number round, so the sign has to be
        // refused explicitly.
        if (text.empty() || *end || errno || n > 0xFFFFFFFFull || text[0] == '-') return false;
        v.v.u32 = uint32_t(n);
    } else {
        const long long n = std::strtoll(text.c_str(), &end, 0);
        if (text.empty() || *end || errno) return false;
        v.v.i64 = n;
    }
    l->values.push_back(v);
    return true;
}

} // namespace

namespace odl_internal {

void serve_show(int fd, const void *to, unsigned to_len, const std::string &path) {
    sockaddr_un addr{};
    std::memcpy(&addr, to, std::min<size_t>(to_len, sizeof addr));
    // The thread outlives this call, so it gets its own descriptor, which stays usable if the
    // caller closes fd, and a copy of the address instead of the caller's pointer.
    const int out = ::dup(fd);
    if (out < 0) return;
    // The walk waits for callbacks that may run on the loop this request came in on.
    std::thread([out, addr, to_len, path] {
        char *text = nullptr;
        const int rc = odl_drive_show(path.c_str(), &text, kTimeoutMs);
        std::string all = text ? text : "";
        std::free(text);
        const std::string head = rc ? "error " : "ok\n";
        constexpr size_t kChunk = 15000;
        size_t pos = 0;
        // Datagrams before the last start with "more\n"; the last starts with "ok\n" or "error ",
        // which tells the reader to stop. A text of 32000 bytes goes out as 15000, 15000 and 2000;
        // one of exactly 15000 needs a single datagram.
        while (all.size() - pos > kChunk) {
            const std::string part = "more\n" + all.substr(pos, kChunk);
            ::sendto(out, part.data(), part.size(), 0, reinterpret_cast<const sockaddr *>(&addr), to_len);
            pos += kChunk;
        }
        const std::string last = head + all.substr(pos);
        ::sendto(out, last.data(), last.size(), 0, reinterpret_cast<const sockaddr *>(&addr), to_len);
        ::close(out);
    }).detach();
}

} // namespace odl_internal

extern "C" {

// Returns 0 for a path the model does not have. Keys in brackets are parsed but ignored. The full
// path is needed because names repeat: the several "data" lists have different tags.
uint32_t odl_model_tag(const char *path) {
    std::vector<std::pair<std::string, std::vector<std::string>>> parts;
    if (!path || !split_path(path, &parts) || parts[0].first != model().name) return 0;
    const Node *at = &model();
    for (size_t i = 1; at && i < parts.size(); i++) {
        const Node *child = nullptr;
        for (const Node &k : at->kids)
            if (k.name == parts[i].first) child = &k;
        at = child;
    }
    return at ? at->tag : 0;
}

// Except on EINVAL or ENOMEM, *out receives a text even when the result is an error: what was
// shown so far, then the error line. The caller releases it with free(). timeout_ms applies to
// each request, not to the whole show.
int odl_drive_show(const char *path, char **out, uint32_t timeout_ms) {
    if (!path || !out) return EINVAL;
    *out = nullptr;
    std::vector<std::pair<std::string, std::vector<std::string>>> parts;
    Walk w;
    w.timeout_ms = timeout_ms;
    int rc = 0;
    const Node *n = nullptr;
    if (!split_path(path, &parts)) {
        rc = ENOENT;
        w.out = std::string("not a path of the model: ") + path + "\n";
    } else {
        const Node *at = &model();
        if (parts[0].first != at->name) at = nullptr;
        for (size_t i = 0; at && i < parts.size(); i++) {
            if (i) {
                const Node *child = nullptr;
                for (const Node &k : at->kids)
                    if (k.name == parts[i].first) child = &k;
                at = child;
                if (!at) break;
            }
            // Builds the position while descending, so a path that ends in a keyed entry is ready
            // for object_row without further steps.
            w.push_tag(at->tag, at->name);
            const auto &keys = parts[i].second;
            if (keys.empty()) {
                // A list on the way down needs its key; the last node is shown whole.
                if (at->kind == K::List && i + 1 < parts.size()) at = nullptr;
                continue;
            }
            Level l;
            // Keys on a container or leaf, or the wrong number of them, make the path invalid;
            // setting at to null leads to the ENOENT text below.
            if (at->kind != K::List || keys.size() != at->key_types.size()) {
                at = nullptr;
                break;
            }
            for (size_t k = 0; k < keys.size() && at; k++)
                if (!typed_key(at->key_types[k], keys[k], &l)) at = nullptr;
            if (at) {
                w.levels.push_back(l);
                // The keys are kept as typed, so "[0x10]" is shown as 0x10 and not as 16.
                w.names.back() += "[" + [&] {
                    std::string s;
                    for (size_t k = 0; k < keys.size(); k++) s += (k ? "," : "") + keys[k];
                    return s;
                }() + "]";
            }
        }
        n = at;
        if (!n) {
            rc = ENOENT;
            w.out = std::string("not a path of the model (a list on the way needs its key): ") + path + "\n";
        }
    }
    if (n) {
        const auto &keys = parts.back().second;
        if (keys.empty()) {
            // walk_node pushes the last node's tag again, so it is taken off here to avoid having
            // it in the key path twice.
            w.pop_tag();
            walk_node(w, *n);
        } else {
            // One entry of a list: its row, then what lies inside it.
            std::vector<std::string> row;
            std::string text;
            for (size_t k = 0; k < keys.size(); k++) text += (k ? "," : "") + keys[k];
            // A list whose entries are not objects has no row and goes straight to its children.
            // If object_row fails, the children are skipped and w.rc holds the reason.
            if (!n->object || object_row(w, *n, text, &row)) {
                if (n->object) {
                    w.out += w.path() + "\n";
                    print_table(w, table_head(*n), {row});
                    w.out += "\n";
                }
                walk_entry_children(w, *n);
            }
        }
        rc = w.rc;
        if (rc) w.out += w.error + "\n";
    }
    *out = strdup(w.out.c_str());
    // Running out of memory for the copy takes precedence over any earlier result, since there is
    // no text to return.
    return *out ? rc : ENOMEM;
}

} // extern "C"
