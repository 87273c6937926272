// Trace rings in shared-memory files under the run directory. The writing process maps the file;
// readers in other processes (swd_trace) read the file itself, so a ring stays readable after its
// process has exited or crashed.
#include "vtrace.h"

#include "render.h"
#include "ring_file.h"
#include "ring_layout.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <type_traits>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

using namespace vtrace;

struct vtrace_ring {
    vtrace_ring_gate gate{};  // first: callers read it through the handle (see vtrace.h)
    std::string name;
    std::string process; // the process name the ring file was created under
    RingHeader *hdr = nullptr;
    char *data = nullptr;
    uint32_t size = 0;
    int refs = 0;               // guarded by the registry lock
    std::atomic<bool> open{false};
    vtrace_ring *parent = nullptr;
    std::atomic<struct levm *> loop{nullptr};
};
static_assert(std::is_standard_layout_v<vtrace_ring> && offsetof(vtrace_ring, gate) == 0,
              "a handle's address is its gate's");

namespace {

// The calling thread's id for the line header, asked of the kernel once per thread rather than per
// line (a service that traces every request would pay a system call each time). A fork child
// starts a new generation: its one thread has an id of its own.
std::atomic<unsigned> g_fork_generation{0};
struct ForkWatch {
    ForkWatch() { pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); }); }
} g_fork_watch;


constexpr size_t kLineMax = 1024;

// The last text this thread rendered, and what it was rendered from. A service that traces each
// request writes the same text for every request of one client: comparing the format and the
// arguments costs a fraction of rendering them again, and gives the same text. Plain storage, no
// destructor: a thread may trace while its own thread-local objects or the process's statics are
// being destroyed.
class LastText {
public:
    // Copies the text into out when the inputs are the last ones rendered.
    bool find(std::span<char> out, const char *fmt, std::span<const TraceArg> args, size_t *len) const {
        if (!valid_ || fmt != fmt_ || out.size() != room_ || args.size() != nargs_) return false;
        for (size_t i = 0; i < nargs_; ++i) {
            const TraceArg &a = args[i], &b = args_[i];
            if (a.type != b.type) return false;
            if (a.type != 's') {
                if (a.num != b.num) return false;
            } else if ((a.str == nullptr) != (b.str == nullptr) ||
                       (whole_ >> i & 1 && strcmp(a.str, strings_ + off_[i]) != 0)) {
                return false;
            }
        }
        // Also a format in a buffer of the caller's, written over since.
        if (strcmp(fmt, fmt_text_) != 0) return false;
        memcpy(out.data(), text_, text_len_ + 1);
        *len = text_len_;
        return true;
    }

    void keep(std::span<const char> out, size_t len, const char *fmt, std::span<const TraceArg> args,
              const StringsRead &read) {
        valid_ = false;
        const size_t fmt_len = strlen(fmt);
        if (read.partial || len >= out.size() || len >= sizeof text_ || args.size() > kArgs ||
            fmt_len >= sizeof fmt_text_)
            return;
        size_t used = 0;
        for (size_t i = 0; i < args.size(); ++i) {
            args_[i] = args[i];
            if (read.whole >> i & 1) {
                const size_t n = strlen(args[i].str) + 1;
                if (n > sizeof strings_ - used) return;  // not worth keeping
                memcpy(strings_ + used, args[i].str, n);
                off_[i] = static_cast<uint32_t>(used);
                used += n;
            }
        }
        memcpy(fmt_text_, fmt, fmt_len + 1);
        memcpy(text_, out.data(), len);
        text_[len] = '\0';
        text_len_ = len;
        fmt_ = fmt;
        room_ = out.size();
        nargs_ = args.size();
        whole_ = read.whole;
        valid_ = true;
    }

private:
    static constexpr size_t kArgs = 8;
    bool valid_;
    const char *fmt_;
    size_t room_;
    size_t nargs_;
    uint32_t whole_;
    TraceArg args_[kArgs];
    uint32_t off_[kArgs];  // where each text read whole starts in strings_
    size_t text_len_;
    char fmt_text_[256];
    char strings_[512];
    char text_[kLineMax];
};
static_assert(std::is_trivially_destructible_v<LastText>);

// What a thread keeps for its lines, in one place (one look-up of the thread's storage a line).
// Zero-initialised: no id yet, no text kept.
struct ThreadState {
    long tid;
    unsigned generation;  // of the id: g_fork_generation + 1 when it was asked
    bool stamp_valid;
    int64_t stamp_sec;  // the second whose date and time of day stamp holds
    char stamp[19];
    LastText last;
};

// Out of line: inlined, the compiler asks for the thread's storage again at every use.
[[gnu::noinline]] ThreadState &thread_state() {
    thread_local ThreadState ts;
    return ts;
}

long thread_id(ThreadState &ts) {
    const unsigned g = g_fork_generation.load(std::memory_order_relaxed) + 1;
    if (ts.generation != g) {
        ts.tid = static_cast<long>(syscall(SYS_gettid));
        ts.generation = g;
    }
    return ts.tid;
}

size_t render_line(LastText &last, std::span<char> out, const char *fmt, std::span<const TraceArg> args) {
    size_t len;
    if (last.find(out, fmt, args, &len)) return len;
    StringsRead read;
    len = render(out, fmt, args, &read);
    last.keep(out, len, fmt, args, read);
    return len;
}

// Handles are never freed: a thread may still be writing through one while another closes it.
// Closing only stops writes; reopening the name reuses the handle and its mapping.
std::mutex g_registry;
// Outlives static destruction: a thread may still trace while the process exits.
std::vector<vtrace_ring *> &g_rings = *new std::vector<vtrace_ring *>;

std::mutex g_process_lock;
char g_process[kProcessMax];
std::atomic<uint32_t> g_node_id{0};

void sanitize_process_name(const char *in, char out[kProcessMax]) {
    size_t n = 0;
    for (; in && in[n] && n < kProcessMax - 1; ++n) out[n] = name_char(in[n]) ? in[n] : '_';
    out[n] = '\0';
    if (n == 0) strcpy(out, "process");
    else if (out[0] == '.') out[0] = '_';
}

std::string process_name() {
    std::lock_guard<std::mutex> g(g_process_lock);
    if (!g_process[0]) sanitize_process_name(program_invocation_short_name, g_process);
    return g_process;
}

void copy_field(char *dst, size_t n, const char *src) {
    if (!src) src = "";
    size_t len = strnlen(src, n - 1);
    memcpy(dst, src, len);
    memset(dst + len, 0, n - len);
}

pthread_mutex_t *ring_mutex(RingHeader *h) { return reinterpret_cast<pthread_mutex_t *>(h->lock); }

void init_mutex(RingHeader *h) {
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    memset(h->lock, 0, sizeof h->lock);
    pthread_mutex_init(ring_mutex(h), &a);
    pthread_mutexattr_destroy(&a);
}

// A robust mutex hands over the lock of a writer that died holding it. Where the kernel cannot
// clean up for us (an emulator without robust lists), the wait is bounded and the line dropped.
class RingLock {
public:
    explicit RingLock(RingHeader *h) : m_(ring_mutex(h)) {
        int r = pthread_mutex_trylock(m_);
        if (r == EBUSY) {
            timespec ts{};
            clock_gettime(CLOCK_REALTIME, &ts);
            ts.tv_nsec += 200 * 1000 * 1000;
            if (ts.tv_nsec >= 1000000000) {
                ts.tv_sec += 1;
                ts.tv_nsec -= 1000000000;
            }
            r = pthread_mutex_timedlock(m_, &ts);
        }
        if (r == EOWNERDEAD) r = pthread_mutex_consistent(m_);
        held_ = r == 0;
    }
    ~RingLock() {
        if (held_) pthread_mutex_unlock(m_);
    }
    RingLock(const RingLock &) = delete;
    RingLock &operator=(const RingLock &) = delete;
    bool held() const { return held_; }

private:
    pthread_mutex_t *m_;
    bool held_ = false;
};

template <typename T> std::atomic_ref<T> shared(T &v) { return std::atomic_ref<T>(v); }

int make_dirs(const std::string &dir) {
    std::string cur;
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        cur = dir.substr(0, pos);
        if (cur.empty()) continue;
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    }
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

bool owner_gone(pid_t pid) { return pid <= 0 || pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH); }

struct FdGuard {
    int fd;
    ~FdGuard() {
        if (fd >= 0) close(fd);
    }
};

int map_fd(int fd, uint64_t len, RingHeader **out) {
    void *m = mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return errno;
    *out = static_cast<RingHeader *>(m);
    return 0;
}

// Writes an empty ring's header over zeroed memory; the magic goes last, so a reader never takes a
// half-made header for a ring.
void stamp_header(RingHeader *h, uint32_t size) {
    h->version = kRingVersion;
    h->hdr_size = sizeof(RingHeader);
    h->size = size;
    init_mutex(h);
    shared(h->magic).store(kRingMagic, std::memory_order_release);
}

// Sizes the file and writes an empty ring into it.
int init_ring_file(int fd, uint32_t size, RingHeader **out) {
    const uint64_t len = sizeof(RingHeader) + uint64_t{size};
    if (ftruncate(fd, static_cast<off_t>(len)) != 0) return errno;
    if (int e = map_fd(fd, len, out)) return e;
    memset(*out, 0, sizeof **out);
    stamp_header(*out, size);
    return 0;
}

// A ring file that cannot be kept is replaced by a new file rather than cut down in place: a
// process still mapping the old one must not fault on pages that vanished under it.
int replace_ring_file(const std::string &path, uint32_t size, RingHeader **out) {
    std::string tmp = path + "." + std::to_string(getpid()) + ".new";
    FdGuard fd{open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644)};
    if (fd.fd < 0) return errno;
    int e = init_ring_file(fd.fd, size, out);
    if (!e && rename(tmp.c_str(), path.c_str()) != 0) e = errno;
    if (e) unlink(tmp.c_str());
    return e;
}

// Maps the ring file, keeping the text of an earlier run of the same name when its header is
// sound and of the same size, and starting afresh otherwise.
int map_ring(const std::string &path, uint32_t size, RingHeader **hdr_out) {
    const uint64_t want = sizeof(RingHeader) + uint64_t{size};
    for (int attempt = 0; attempt < 4; ++attempt) {
        FdGuard fd{open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)};
        if (fd.fd < 0) return errno;
        // Serialises set-up against another process opening the same ring.
        while (flock(fd.fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat st{}, now{};
        if (fstat(fd.fd, &st) != 0) return errno;
        if (stat(path.c_str(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
            continue; // replaced while we waited for the lock: look again
        if (!S_ISREG(st.st_mode)) return EINVAL;
        if (st.st_size == 0) return init_ring_file(fd.fd, size, hdr_out); // ours, just made
        RingHeader old{};
        bool keep = static_cast<uint64_t>(st.st_size) == want &&
                    pread(fd.fd, &old, sizeof old, 0) == static_cast<ssize_t>(sizeof old) &&
                    validate_header(old, want, nullptr) && old.size == size;
        if (!keep) return replace_ring_file(path, size, hdr_out);
        if (int e = map_fd(fd.fd, want, hdr_out)) return e;
        if (owner_gone((*hdr_out)->pid)) init_mutex(*hdr_out); // nobody else can be holding it
        return 0;
    }
    return EAGAIN;
}

// A ring without a run directory: the same layout in memory of this process only.
int map_anonymous_ring(uint32_t size, RingHeader **out) {
    const uint64_t len = sizeof(RingHeader) + uint64_t{size};
    void *m = mmap(nullptr, static_cast<size_t>(len), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return errno;
    *out = static_cast<RingHeader *>(m);
    stamp_header(*out, size);
    return 0;
}

std::string ring_path(const std::string &dir, const std::string &process, const std::string &name,
                      const char *suffix) {
    return dir + "/" + process + "." + name + suffix;
}

// Whole lines, oldest first, copied under the ring's lock so that the window is exact.
std::string ring_text(vtrace_ring *r) {
    RingLock lock(r->hdr);
    uint64_t wpos = shared(r->hdr->write_pos).load(std::memory_order_acquire);
    uint64_t from = wpos > r->size - 1 ? wpos - (r->size - 1) : 0;
    bool line_start = from == 0 || r->data[(from - 1) % r->size] == '\n';
    return window_text(r->data, r->size, from, wpos, line_start);
}

size_t copy_out(const std::string &text, char *out, size_t outlen) {
    if (out && outlen) {
        size_t n = std::min(text.size(), outlen - 1);
        memcpy(out, text.data(), n);
        out[n] = '\0';
    }
    return text.size();
}

int write_file(const std::string &path, const std::string &text) {
    std::string tmp = path + ".tmp";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return errno;
    size_t done = 0;
    int err = 0;
    while (done < text.size()) {
        ssize_t w = write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            err = w < 0 ? errno : EIO;
            break;
        }
        done += static_cast<size_t>(w);
    }
    if (close(fd) != 0 && !err) err = errno;
    if (!err && rename(tmp.c_str(), path.c_str()) != 0) err = errno;
    if (err) unlink(tmp.c_str());
    return err;
}

int dump_one(vtrace_ring *r) {
    if (*vtrace_run_dir() == '\0') return 0;  // no run directory: nowhere to keep a dump
    return write_file(ring_path(vtrace_run_dir(), r->process, r->name, ".dump"), ring_text(r));
}

// Rings opened under this one (libraries logging on the owner's behalf) go with it. Parents can be
// re-pointed by reopening, so the depth is bounded rather than trusted to be acyclic.
int dump_tree(vtrace_ring *r, int depth) {
    int err = dump_one(r);
    if (depth >= 8) return err;
    std::vector<vtrace_ring *> children;
    {
        std::lock_guard<std::mutex> g(g_registry);
        for (vtrace_ring *x : g_rings)
            if (x->parent == r && x != r && x->open.load()) children.push_back(x);
    }
    for (vtrace_ring *c : children)
        if (int e = dump_tree(c, depth + 1); e && !err) err = e;
    return err;
}

struct Civil {
    int64_t y, m, d, secs_of_day;
};

// Civil date and time of day of a second since the epoch (proleptic Gregorian).
Civil civil_of(int64_t secs) {
    int64_t days = secs / 86400, rem = secs % 86400;
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    int64_t d = doy - (153 * mp + 2) / 5 + 1;
    int64_t m = mp < 10 ? mp + 3 : mp - 9;
    return {yoe + era * 400 + (m <= 2), m, d, rem};
}

// "YYYY-MM-DD HH:MM:SS", or false for a year outside 0..9999.
bool civil_text(const Civil &c, char out[19]) {
    if (c.y < 0 || c.y > 9999) return false;
    const struct {
        int64_t v;
        int width;
        char after;
    } parts[] = {{c.y, 4, '-'},
                 {c.m, 2, '-'},
                 {c.d, 2, ' '},
                 {c.secs_of_day / 3600, 2, ':'},
                 {c.secs_of_day / 60 % 60, 2, ':'},
                 {c.secs_of_day % 60, 2, 0}};
    char *o = out;
    for (const auto &pt : parts) {
        digits_back(o + pt.width, uint64_t(pt.v), pt.width);
        o += pt.width;
        if (pt.after) *o++ = pt.after;
    }
    return true;
}

// "YYYY-MM-DD HH:MM:SS.uuuuuu" in UTC without the C library's time zone machinery (and its lock),
// nor its formatter: a service that traces every request writes one such stamp each time. The
// date and the time of day are worked out once a second per thread.
size_t format_time(ThreadState &st, char *out, size_t n) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    char (&cached)[19] = st.stamp;
    constexpr size_t kStamp = sizeof cached + 7;
    if (!st.stamp_valid || ts.tv_sec != st.stamp_sec || n <= kStamp) {
        const Civil c = civil_of(ts.tv_sec);
        if (n <= kStamp || !civil_text(c, cached)) {
            st.stamp_valid = false;
            int w = snprintf(out, n, "%04lld-%02lld-%02lld %02lld:%02lld:%02lld.%06ld", static_cast<long long>(c.y),
                             static_cast<long long>(c.m), static_cast<long long>(c.d),
                             static_cast<long long>(c.secs_of_day / 3600), static_cast<long long>(c.secs_of_day / 60 % 60),
                             static_cast<long long>(c.secs_of_day % 60), ts.tv_nsec / 1000);
            return w < 0 ? 0 : std::min(static_cast<size_t>(w), n - 1);
        }
        st.stamp_sec = ts.tv_sec;
        st.stamp_valid = true;
    }
    memcpy(out, cached, sizeof cached);
    out[sizeof cached] = '.';
    digits_back(out + kStamp, uint64_t(ts.tv_nsec / 1000), 6);
    out[kStamp] = '\0';
    return kStamp;
}

// " [tid] #tp " after the stamp.
size_t format_origin(char *out, size_t n, long tid, uint32_t tp) {
    char text[48];
    char *const end = text + sizeof text;
    char *o = end;
    *--o = ' ';
    o = digits_back(o, tp, 1);
    *--o = '#';
    *--o = ' ';
    *--o = ']';
    o = digits_back(o, uint64_t(tid < 0 ? -tid : tid), 1);  // the kernel's ids are positive
    if (tid < 0) *--o = '-';
    *--o = '[';
    *--o = ' ';
    const size_t len = n > 0 ? std::min(size_t(end - o), n - 1) : 0;
    memcpy(out, o, len);
    if (n > 0) out[len] = '\0';
    return len;
}

void put_line(vtrace_ring *r, const char *line, size_t len) {
    RingLock lock(r->hdr);
    if (!lock.held()) return;
    RingHeader *h = r->hdr;
    uint64_t wpos = shared(h->write_pos).load(std::memory_order_relaxed);
    size_t off = static_cast<size_t>(wpos % r->size);
    size_t first = std::min(len, r->size - off);
    memcpy(r->data + off, line, first);
    memcpy(r->data, line + first, len - first);
    uint64_t next = wpos + len;
    if (next / r->size != wpos / r->size) shared(h->wrap_count).fetch_add(1, std::memory_order_relaxed);
    shared(h->lines).fetch_add(1, std::memory_order_relaxed);
    // Published last: a reader never sees a position whose bytes are not there yet.
    shared(h->write_pos).store(next, std::memory_order_release);
}

} // namespace

extern "C" {

const char *vtrace_run_dir(void) {
    thread_local std::string dir;
    try {
        dir = run_dir();
    } catch (...) {
        dir.clear();
    }
    return dir.c_str();
}

void vtrace_set_process_name(const char *name) {
    std::lock_guard<std::mutex> g(g_process_lock);
    sanitize_process_name(name, g_process);
}

const char *vtrace_get_process_name(void) {
    process_name();
    return g_process;
}

uint32_t vtrace_get_node_id(void) { return g_node_id.load(std::memory_order_relaxed); }
void vtrace_set_node_id(uint32_t node_id) { g_node_id.store(node_id, std::memory_order_relaxed); }

int vtrace_open_internal(vtrace_hdl_t *h, const char *name, uint32_t size, uint32_t tp_count,
                         const char *component_path, const char *build_id, vtrace_hdl_t parent) {
    if (!h || !valid_component_name(name, kNameMax) || size < kMinRingSize || size > kMaxRingSize) return EINVAL;
    try {
        std::lock_guard<std::mutex> g(g_registry);
        vtrace_ring *r = nullptr;
        for (vtrace_ring *x : g_rings)
            if (x->name == name) r = x;
        if (r && r->refs > 0) { // the same name in one process is one ring
            ++r->refs;
            *h = r;
            return 0;
        }
        if (!r) {
            std::string dir = vtrace_run_dir();
            auto fresh = std::make_unique<vtrace_ring>();
            fresh->name = name;
            fresh->process = process_name();
            if (dir.empty()) {
                if (int e = map_anonymous_ring(size, &fresh->hdr)) return e;
            } else {
                if (int e = make_dirs(dir)) return e;
                std::string path = ring_path(dir, fresh->process, fresh->name, kRingSuffix);
                if (path.size() >= PATH_MAX) return ENAMETOOLONG;
                if (int e = map_ring(path, size, &fresh->hdr)) return e;
            }
            fresh->data = reinterpret_cast<char *>(fresh->hdr) + sizeof(RingHeader);
            fresh->gate.enabled = &fresh->hdr->enabled;
            fresh->size = size;
            g_rings.push_back(fresh.get());
            r = fresh.release();
        }
        RingHeader *hd = r->hdr;
        {
            RingLock lock(hd);
            hd->pid = static_cast<int32_t>(getpid());
            hd->tp_count = tp_count;
            copy_field(hd->name, sizeof hd->name, name);
            copy_field(hd->process, sizeof hd->process, r->process.c_str());
            copy_field(hd->parent, sizeof hd->parent, parent ? parent->name.c_str() : "");
            copy_field(hd->component, sizeof hd->component, component_path);
            copy_field(hd->build_id, sizeof hd->build_id, build_id);
            shared(hd->configurable).store(0, std::memory_order_relaxed);
            shared(hd->enabled).store(1, std::memory_order_relaxed);
        }
        r->parent = parent;
        r->refs = 1;
        r->open.store(true, std::memory_order_release);
        *h = r;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int vtrace_format(char *out, size_t outlen, const char *types, const char *fmt, ...) {
    if (!out || !outlen || !fmt) return -EINVAL;
    TraceArg args[kMaxArgs];
    va_list ap;
    va_start(ap, fmt);
    size_t n = collect_args(types, ap, args);
    va_end(ap);
    return static_cast<int>(render({out, outlen}, fmt, {args, n}));
}

int vtrace_internal(vtrace_hdl_t h, uint32_t tp, uint32_t words, uint32_t has_strings, const char *types,
                    const char *fmt, ...) {
    (void)words; // the text form needs only the type letters
    (void)has_strings;
    if (!h || !h->open.load(std::memory_order_acquire) ||
        !shared(h->hdr->enabled).load(std::memory_order_relaxed))
        return 0;
    if (!fmt) return EINVAL;
    TraceArg args[kMaxArgs];
    va_list ap;
    va_start(ap, fmt);
    size_t nargs = collect_args(types, ap, args);
    va_end(ap);

    char line[kLineMax];
    ThreadState &ts = thread_state();
    size_t len = format_time(ts, line, sizeof line);
    len += format_origin(line + len, sizeof line - len, thread_id(ts), tp);
    len += render_line(ts.last, {line + len, sizeof line - len}, fmt, {args, nargs});
    // Every line ends in exactly one newline, also when the text was cut to fit.
    const size_t cap = std::min(sizeof line - 1, size_t{h->size} - 1);
    if (len > cap) len = cap;
    if (len == 0 || line[len - 1] != '\n') {
        if (len == cap) --len;
        line[len++] = '\n';
    }
    put_line(h, line, len);
    return 0;
}

int vtrace_enable_configuration(vtrace_hdl_t h, struct levm *loop) {
    if (!h) return EINVAL;
    // Run-time changes arrive through the ring's shared header (swd_trace --enable/--disable); the
    // loop is kept for the owner, nothing on it is required.
    h->loop.store(loop, std::memory_order_relaxed);
    shared(h->hdr->configurable).store(1, std::memory_order_release);
    return 0;
}

void vtrace_set_enabled(vtrace_hdl_t h, int on) {
    if (h) shared(h->hdr->enabled).store(on ? 1 : 0, std::memory_order_relaxed);
}

const char *vtrace_name(vtrace_hdl_t h) { return h ? h->name.c_str() : ""; }

int vtrace_dump(vtrace_hdl_t h) {
    if (!h) return EINVAL;
    try {
        return dump_tree(h, 0);
    } catch (...) {
        return ENOMEM;
    }
}

void vtrace_close(vtrace_hdl_t h) {
    if (!h) return;
    std::lock_guard<std::mutex> g(g_registry);
    if (h->refs > 0 && --h->refs == 0) h->open.store(false, std::memory_order_release);
}

size_t vtrace_read_text(vtrace_hdl_t h, char *out, size_t outlen) {
    if (!h) return copy_out({}, out, outlen);
    try {
        return copy_out(ring_text(h), out, outlen);
    } catch (...) {
        return copy_out({}, out, outlen);
    }
}

long vtrace_read_ring_by_name(const char *name, char *out, size_t outlen) {
    if (!name) return -1;
    try {
        std::string path, why;
        const std::string dir = vtrace_run_dir();
        if (dir.empty() || find_ring(dir, name, process_name().c_str(), &path, &why) != 0) return -1;
        RingSnapshot snap;
        if (load_ring(path, 0, &snap, &why) != 0) return -1;
        return static_cast<long>(copy_out(snap.text, out, outlen));
    } catch (...) {
        return -1;
    }
}

} // extern "C"
