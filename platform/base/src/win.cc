// Register windows: mapping of device files and the registry that routes accesses to models.
#include "swd_seams.h"

// The window file itself, never a UIO device's interrupt FIFO (path.cc).
extern "C" int swd_sim_open_window(const char *path, int flags, mode_t mode);

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/membarrier.h>
#include <mutex>
#include <sched.h>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

volatile int swd_win_models_active = 0;  // declared extern "C" in the header
volatile uint32_t swd_win_generation = 1;  // mirrors g_gen for the inline accessors
__thread swd_win_fast_tls_t swd_win_fast_tls __attribute__((tls_model("initial-exec")));

namespace {

struct Win {
    uintptr_t base;
    size_t size;
    void *map_addr;  // non-null when swd_win_map made the mapping (and owns fd)
    size_t map_len;
    int fd;
    const swd_win_model_ops_t *ops;
    void *ctx;
};

// The registry: a small array, changed under the writer side of g_lock. Accessors do not take the
// lock per access: each thread keeps the windows it used last, valid while the registry's
// generation is unchanged, and marks itself inside a hook with a sequence number of its own
// (odd inside). A change that takes a model away bumps the generation, then waits until every
// thread that was inside a hook has left it before the model is released.
constexpr size_t kMaxWins = 128;
pthread_rwlock_t g_lock = PTHREAD_RWLOCK_INITIALIZER;
Win g_wins[kMaxWins];
size_t g_nwins;
std::atomic<uint32_t> g_gen{1};  // 0 marks an empty cache slot

struct ReadGuard {
    ReadGuard() { pthread_rwlock_rdlock(&g_lock); }
    ~ReadGuard() { pthread_rwlock_unlock(&g_lock); }
};
struct WriteGuard {
    WriteGuard() { pthread_rwlock_wrlock(&g_lock); }
    ~WriteGuard() {
        g_gen.fetch_add(1, std::memory_order_release);
        if (g_gen.load(std::memory_order_relaxed) == 0) g_gen.store(1, std::memory_order_relaxed);
        swd_win_generation = g_gen.load(std::memory_order_relaxed);
        pthread_rwlock_unlock(&g_lock);
    }
};

struct CachedWin {
    uint32_t gen;
    uintptr_t base;
    size_t size;
    const swd_win_model_ops_t *ops;
    void *ctx;
};

// A model's grant of fast accesses to one thread (swd_win_fast_grant), valid while the registry's
// generation is the one it was granted in. Its range, generation and the modes the inline
// accessors handle are in the thread's swd_win_fast_tls.
struct Grant {
    uintptr_t base;  // of the window
    size_t size;
    void (*write)(void *ctx, void *base, uint64_t off, uint32_t value);
    void *ctx;
    uint64_t *accesses;
    uint8_t modes[SWD_WIN_FAST_MAX];
};

// One per thread, never freed (a thread's exit returns it for reuse), so that a waiting writer
// may look at records without holding their list's lock.
struct alignas(64) Reader {
    std::atomic<uint32_t> seq{0};  // odd while the thread is inside a hook
    unsigned nest = 0;             // hooks that access other windows nest
    bool in_use = false;           // under g_readers_mu
    unsigned next = 0;             // slot the next miss replaces
    Grant grant = {};
    uintptr_t hook_base = 0;       // window of the innermost running hook (size 0: none)
    size_t hook_size = 0;
    uint32_t hook_gen = 0;         // the generation its window was looked up in
    CachedWin cache[4] = {};
};
std::mutex g_readers_mu;
// Never destroyed: threads may leave after the static destructors ran.
std::vector<Reader *> &g_readers = *new std::vector<Reader *>;
pthread_key_t g_reader_key;
// Initial-exec: the accessors read it at every access, and the library is loaded at start-up
// (a pointer fits the static TLS kept for libraries loaded later, too).
__attribute__((tls_model("initial-exec"))) thread_local Reader *t_reader = nullptr;

// With the kernel's process-wide barrier, a writer makes every thread's entry into a hook visible
// at the cost of one system call, and readers need no fence of their own.
std::atomic<bool> g_membarrier{false};

void end_grant(Reader *r);

void reader_exit(void *p) {
    auto *r = static_cast<Reader *>(p);
    end_grant(r);  // what the thread counted inline reaches its grant's counter
    std::lock_guard<std::mutex> g(g_readers_mu);
    r->in_use = false;
    r->nest = 0;
    t_reader = nullptr;
}

void reader_setup() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_key_create(&g_reader_key, reader_exit);
#ifdef __NR_membarrier
        if (syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0)
            g_membarrier.store(true, std::memory_order_relaxed);
#endif
        // A child has only the thread that forked: the others' records are free, whatever they
        // were doing.
        pthread_atfork(nullptr, nullptr, [] {
            for (Reader *r : g_readers)
                if (r != t_reader) {
                    r->in_use = false;
                    r->nest = 0;
                    r->seq.store(r->seq.load(std::memory_order_relaxed) & ~1u, std::memory_order_relaxed);
                }
        });
    });
}

__attribute__((noinline)) Reader *new_reader() {
    reader_setup();
    Reader *r = nullptr;
    {
        std::lock_guard<std::mutex> g(g_readers_mu);
        for (Reader *f : g_readers)
            if (!f->in_use) {
                r = f;
                break;
            }
        if (!r) {
            r = new Reader;
            g_readers.push_back(r);
        }
        r->in_use = true;
        r->nest = 0;
        r->grant.accesses = nullptr;
        r->hook_size = 0;
        for (auto &c : r->cache) c.gen = 0;
    }
    t_reader = r;
    pthread_setspecific(g_reader_key, r);
    return r;
}

inline Reader *reader() {
    if (Reader *r = t_reader) [[likely]]
        return r;
    return new_reader();
}

inline void reader_enter(Reader *r) {
    if (r->nest++ == 0) {
        r->seq.store(r->seq.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        if (g_membarrier.load(std::memory_order_relaxed))
            std::atomic_signal_fence(std::memory_order_seq_cst);
        else
            std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

inline void reader_leave(Reader *r) {
    if (--r->nest == 0) r->seq.store(r->seq.load(std::memory_order_relaxed) + 1, std::memory_order_release);
}

// Returns once every thread that may still use a model taken out of the registry has left its
// hook. Called without g_lock: a thread inside a hook may need the registry to go on.
void synchronize() {
#ifdef __NR_membarrier
    if (g_membarrier.load(std::memory_order_relaxed))
        syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0);
    else
#endif
        std::atomic_thread_fence(std::memory_order_seq_cst);
    std::vector<std::pair<Reader *, uint32_t>> inside;
    {
        std::lock_guard<std::mutex> g(g_readers_mu);
        for (Reader *r : g_readers) {
            if (r == t_reader) continue;  // a hook must not unmap; never wait for ourselves
            const uint32_t s = r->seq.load(std::memory_order_acquire);
            if (s & 1) inside.emplace_back(r, s);
        }
    }
    for (const auto &[r, s] : inside)
        while (r->seq.load(std::memory_order_acquire) == s) sched_yield();
}

std::mutex g_factory_mu;
std::vector<swd_win_model_factory_fn> g_factories;

Win *find_base(uintptr_t base) {
    for (size_t i = 0; i < g_nwins; ++i)
        if (g_wins[i].base == base) return &g_wins[i];
    return nullptr;
}

const Win *find_addr(uintptr_t a) {
    for (size_t i = 0; i < g_nwins; ++i)
        if (g_wins[i].ops && a >= g_wins[i].base && a - g_wins[i].base < g_wins[i].size)
            return &g_wins[i];
    return nullptr;
}

bool overlaps(uintptr_t base, size_t size) {
    for (size_t i = 0; i < g_nwins; ++i)
        if (base < g_wins[i].base + g_wins[i].size && g_wins[i].base < base + size) return true;
    return false;
}

void recount_locked() {
    int n = 0;
    for (size_t i = 0; i < g_nwins; ++i) n += g_wins[i].ops != nullptr;
    swd_win_models_active = n;
}

void remove_locked(Win *w) {
    *w = g_wins[--g_nwins];
    recount_locked();
}

// A model taken out of the registry goes once no hook can still be running in it.
void release(const swd_win_model_ops_t *ops, void *ctx) {
    if (!ops) return;
    synchronize();
    if (ops->release) ops->release(ctx);
}

#ifdef SWD_TARGET_SIM
// Model libraries named by SWD_SIM_MODEL_LIBS (':'-separated) are loaded once, at the first
// mapping; their constructors register their factories.
int load_model_libs() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] {
        const char *libs = getenv("SWD_SIM_MODEL_LIBS");
        if (!libs) return;
        std::string all(libs);
        size_t i = 0;
        while (i <= all.size()) {
            size_t j = all.find(':', i);
            if (j == std::string::npos) j = all.size();
            std::string lib = all.substr(i, j - i);
            i = j + 1;
            if (lib.empty()) continue;
            if (!dlopen(lib.c_str(), RTLD_NOW | RTLD_GLOBAL)) {
                fprintf(stderr, "swd windows: cannot load device models '%s': %s\n", lib.c_str(),
                        dlerror());
                rc = ELIBACC;
            }
        }
    });
    return rc;
}

// The newest factory that models this window, if any.
bool find_model(const char *dev_path, uint64_t offset, size_t size,
                const swd_win_model_ops_t **ops, void **ctx) {
    std::vector<swd_win_model_factory_fn> f;
    {
        std::lock_guard<std::mutex> g(g_factory_mu);
        f = g_factories;
    }
    for (auto it = f.rbegin(); it != f.rend(); ++it) {
        *ops = nullptr;
        *ctx = nullptr;
        if ((*it)(dev_path, offset, size, ops, ctx) == 0 && *ops) return true;
    }
    return false;
}
#endif

}  // namespace

extern "C" {

int swd_win_model_register_factory(swd_win_model_factory_fn fn) {
    if (!fn) return EINVAL;
    std::lock_guard<std::mutex> g(g_factory_mu);
    if (std::find(g_factories.begin(), g_factories.end(), fn) != g_factories.end()) return EEXIST;
    g_factories.push_back(fn);
    return 0;
}

int swd_win_model_unregister_factory(swd_win_model_factory_fn fn) {
    std::lock_guard<std::mutex> g(g_factory_mu);
    auto it = std::find(g_factories.begin(), g_factories.end(), fn);
    if (it == g_factories.end()) return ENOENT;
    g_factories.erase(it);
    return 0;
}

void *swd_win_map(const char *dev_path, uint64_t offset, size_t size, int *fd_out) {
    const uint64_t page = uint64_t(sysconf(_SC_PAGESIZE));
    const uint64_t aligned = offset & ~(page - 1);
    const uint64_t delta = offset - aligned;
    if (!dev_path || size == 0 || offset > uint64_t(INT64_MAX) || uint64_t(size) > UINT64_MAX - offset ||
        uint64_t(size) > uint64_t(SIZE_MAX) - delta) {
        errno = EINVAL;
        return nullptr;
    }
    const size_t map_len = size_t(delta) + size;
    reader_setup();
#ifdef SWD_TARGET_SIM
    if (int rc = load_model_libs()) {
        errno = rc;
        return nullptr;
    }
    int fd = swd_sim_open_window(dev_path, O_RDWR, 0);
#else
    int fd = swd_open(dev_path, O_RDWR | O_SYNC, 0);
#endif
    if (fd < 0) return nullptr;
    // A window past the end of a plain file would fault on first touch: refuse it here.
    struct stat st;
    if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && offset + size > uint64_t(st.st_size))) {
        close(fd);
        errno = ENXIO;
        return nullptr;
    }
    void *m = mmap(nullptr, map_len, PROT_READ | PROT_WRITE, MAP_SHARED, fd, off_t(aligned));
    if (m == MAP_FAILED) {
        int e = errno;
        close(fd);
        errno = e;
        return nullptr;
    }
    Win w{uintptr_t(m) + uintptr_t(delta), size, m, map_len, fd, nullptr, nullptr};
#ifdef SWD_TARGET_SIM
    find_model(dev_path, offset, size, &w.ops, &w.ctx);
#endif
    {
        WriteGuard g;
        if (g_nwins < kMaxWins) {
            g_wins[g_nwins++] = w;
            recount_locked();
            if (fd_out) *fd_out = fd;
            return reinterpret_cast<void *>(w.base);
        }
    }
    release(w.ops, w.ctx);
    munmap(m, map_len);
    close(fd);
    errno = ENOSPC;
    return nullptr;
}

int swd_win_unmap(void *base, size_t size) {
    Win w;
    {
        WriteGuard g;
        Win *p = find_base(uintptr_t(base));
        if (!p || !p->map_addr || p->size != size) return EINVAL;
        w = *p;
        remove_locked(p);
    }
    release(w.ops, w.ctx);
    munmap(w.map_addr, w.map_len);
    close(w.fd);
    return 0;
}

int swd_win_attach_model(void *base, size_t size, const swd_win_model_ops_t *ops, void *ctx) {
    if (!base || size == 0 || !ops || uintptr_t(base) > UINTPTR_MAX - size) return EINVAL;
    const swd_win_model_ops_t *old_ops = nullptr;
    void *old_ctx = nullptr;
    reader_setup();
    {
        WriteGuard g;
        Win *p = find_base(uintptr_t(base));
        if (p) {
            if (size > p->size) return EINVAL;
            old_ops = p->ops;
            old_ctx = p->ctx;
        } else {
            if (overlaps(uintptr_t(base), size)) return EEXIST;
            if (g_nwins == kMaxWins) return ENOSPC;
            p = &g_wins[g_nwins++];
            *p = Win{uintptr_t(base), size, nullptr, 0, -1, nullptr, nullptr};
        }
        p->ops = ops;
        p->ctx = ctx;
        recount_locked();
    }
    release(old_ops, old_ctx);
    return 0;
}

int swd_win_detach_model(void *base) {
    const swd_win_model_ops_t *ops;
    void *ctx;
    {
        WriteGuard g;
        Win *p = find_base(uintptr_t(base));
        if (!p || !p->ops) return ENOENT;
        ops = p->ops;
        ctx = p->ctx;
        p->ops = nullptr;
        p->ctx = nullptr;
        if (!p->map_addr)
            remove_locked(p);
        else
            recount_locked();
    }
    release(ops, ctx);
    return 0;
}

}  // extern "C"

namespace {

// The modelled window holding a, from the thread's cache or the registry; false when none. The
// caller is inside its hook section, so the model stays until it leaves.
inline bool lookup(Reader *r, uintptr_t a, CachedWin &out) {
    const uint32_t gen = g_gen.load(std::memory_order_acquire);
    for (const CachedWin &c : r->cache)
        if (c.gen == gen && a - c.base < c.size) {
            out = c;
            return true;
        }
    ReadGuard g;
    const Win *w = find_addr(a);
    if (!w) return false;
    CachedWin &c = r->cache[r->next++ % 4];
    c = CachedWin{g_gen.load(std::memory_order_relaxed), w->base, w->size, w->ops, w->ctx};
    out = c;
    return true;
}

// Marks the thread inside a hook of the window at base for the grant calls of the model.
class HookScope {
public:
    HookScope(Reader *r, uintptr_t base, size_t size, uint32_t gen)
        : r_(r), base_(r->hook_base), size_(r->hook_size), gen_(r->hook_gen) {
        r->hook_base = base;
        r->hook_size = size;
        r->hook_gen = gen;
    }
    ~HookScope() {
        r_->hook_base = base_;
        r_->hook_size = size_;
        r_->hook_gen = gen_;
    }
    HookScope(const HookScope &) = delete;
    HookScope &operator=(const HookScope &) = delete;

private:
    Reader *r_;
    uintptr_t base_;
    size_t size_;
    uint32_t gen_;
};

inline void count(uint64_t *n, uint64_t k = 1) {
    if (n) __atomic_store_n(n, __atomic_load_n(n, __ATOMIC_RELAXED) + k, __ATOMIC_RELAXED);
}

// What the inline accessors counted goes to the grant's counter (it outlives its model).
inline void flush(Reader *r) {
    swd_win_fast_tls_t &t = swd_win_fast_tls;
    if (t.pending) [[unlikely]] {
        count(r->grant.accesses, t.pending);
        t.pending = 0;
    }
}

void end_grant(Reader *r) {
    flush(r);
    swd_win_fast_tls.count = 0;
    r->grant.accesses = nullptr;
}

// The register of the thread's grant that an aligned 32-bit access at a falls on, or -1. The
// caller is inside its hook section: a grant of the current generation has its model still there.
inline int granted(Reader *r, uintptr_t a, unsigned width) {
    swd_win_fast_tls_t &t = swd_win_fast_tls;
    const uintptr_t d = a - t.lo;
    if (d >= t.count * 4 || width != 4 || (d & 3)) return -1;
    if (t.gen != g_gen.load(std::memory_order_acquire)) [[unlikely]] {
        end_grant(r);
        return -1;
    }
    return int(d / 4);
}

// The accesses that reach the model's hooks.
__attribute__((noinline)) void hook_read(Reader *r, uintptr_t a, unsigned width) {
    CachedWin w;
    if (lookup(r, a, w) && w.ops->before_read) {
        HookScope h(r, w.base, w.size, w.gen);
        w.ops->before_read(w.ctx, reinterpret_cast<void *>(w.base), a - w.base, width);
    }
}

__attribute__((noinline)) void hook_write(Reader *r, uintptr_t a, unsigned width, uint64_t value) {
    CachedWin w;
    if (lookup(r, a, w) && w.ops->after_write) {
        HookScope h(r, w.base, w.size, w.gen);
        w.ops->after_write(w.ctx, reinterpret_cast<void *>(w.base), a - w.base, width, value);
    }
}

inline void call_write(Reader *r, uintptr_t a, uint32_t value) {
    Grant &g = r->grant;
    HookScope h(r, g.base, g.size, swd_win_fast_tls.gen);
    g.write(g.ctx, reinterpret_cast<void *>(g.base), a - g.base, value);
}

}  // namespace

extern "C" {

// Both first try the thread's grant (the inline accessors have done so for most accesses).
void swd_win_hook_read(volatile void *addr, unsigned width) {
    Reader *r = reader();
    reader_enter(r);
    flush(r);
    const int i = granted(r, uintptr_t(addr), width);
    if (i >= 0 && (r->grant.modes[i] & SWD_WIN_FAST_READ))
        count(r->grant.accesses);
    else
        hook_read(r, uintptr_t(addr), width);
    reader_leave(r);
}

void swd_win_hook_write(volatile void *addr, unsigned width, uint64_t value) {
    Reader *r = reader();
    reader_enter(r);
    flush(r);
    const int i = granted(r, uintptr_t(addr), width);
    const unsigned m = i >= 0 ? r->grant.modes[i] : 0;
    swd_win_fast_tls_t &t = swd_win_fast_tls;
    if ((m & SWD_WIN_FAST_WRITE) || ((m & SWD_WIN_FAST_CHANGE) && t.last[i] == uint32_t(value))) {
        count(r->grant.accesses);
    } else if (m & SWD_WIN_FAST_CALL) {
        count(r->grant.accesses);
        call_write(r, uintptr_t(addr), uint32_t(value));
    } else {
        if (m & SWD_WIN_FAST_CHANGE) t.last[i] = uint32_t(value);
        hook_write(r, uintptr_t(addr), width, value);
    }
    reader_leave(r);
}

// The accessor tested the generation before the thread was marked inside a hook; it is tested
// again once marked, as swd_win_hook_write does: only a change not seen then waits for this call
// before its model is released.
void swd_win_fast_call(volatile void *addr, uint32_t value) {
    Reader *r = t_reader;  // a grant is made from a hook: the thread has its record
    reader_enter(r);
    swd_win_fast_tls_t &t = swd_win_fast_tls;
    if (t.gen == g_gen.load(std::memory_order_acquire)) [[likely]] {
        ++t.pending;
        call_write(r, uintptr_t(addr), value);
        reader_leave(r);
    } else {
        reader_leave(r);
        swd_win_hook_write(addr, 4, value);
    }
}

int swd_win_fast_grant(const swd_win_fast_t *f) {
    Reader *r = t_reader;
    if (!r || !r->hook_size || !f || !f->modes || f->count == 0 || f->count > SWD_WIN_FAST_MAX || (f->first & 3) ||
        f->first > r->hook_size || r->hook_size - f->first < uint64_t{f->count} * 4)
        return EINVAL;
    for (unsigned k = 0; k < f->count; ++k) {
        const unsigned m = f->modes[k];
        const unsigned writes = m & (SWD_WIN_FAST_WRITE | SWD_WIN_FAST_CHANGE | SWD_WIN_FAST_CALL);
        if ((m & ~0xFu) || (writes & (writes - 1)) || ((m & SWD_WIN_FAST_CALL) && !f->write)) return EINVAL;
    }
    end_grant(r);
    swd_win_fast_tls_t &t = swd_win_fast_tls;
    Grant &g = r->grant;
    g.base = r->hook_base;
    g.size = r->hook_size;
    g.write = f->write;
    g.ctx = f->ctx;
    g.accesses = f->accesses;
    t.lo = r->hook_base + uintptr_t(f->first);
    t.reads = t.writes = t.changes = t.calls = 0;
    for (unsigned k = 0; k < f->count; ++k) {
        const uint8_t m = f->modes[k];
        g.modes[k] = m;
        t.reads |= (m & SWD_WIN_FAST_READ) ? 1u << k : 0;
        t.writes |= (m & SWD_WIN_FAST_WRITE) ? 1u << k : 0;
        t.changes |= (m & SWD_WIN_FAST_CHANGE) ? 1u << k : 0;
        t.calls |= (m & SWD_WIN_FAST_CALL) ? 1u << k : 0;
        t.last[k] = *reinterpret_cast<volatile const uint32_t *>(t.lo + 4 * k);
    }
    // The generation the hook's window was found in: should the registry have changed since, the
    // grant is void from the start (the model may be on its way out).
    t.gen = r->hook_gen;
    t.count = f->count;
    return 0;
}

void swd_win_fast_revoke(void) {
    Reader *r = t_reader;
    if (r && r->hook_size && swd_win_fast_tls.count && r->grant.base == r->hook_base) end_grant(r);
}

void swd_win_fast_flush(void) {
    if (Reader *r = t_reader) flush(r);
}

void swd_win_read_block(volatile void *base, uint64_t off, void *dst, size_t len) {
    auto *d = static_cast<uint8_t *>(dst);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t v = swd_rd32(base, off + i);
        memcpy(d + i, &v, 4);
    }
    for (; i < len; ++i) d[i] = swd_rd8(base, off + i);  // a ragged tail goes byte by byte
}

void swd_win_write_block(volatile void *base, uint64_t off, const void *src, size_t len) {
    const auto *s = static_cast<const uint8_t *>(src);
    size_t i = 0;
    for (; i + 4 <= len; i += 4) {
        uint32_t v;
        memcpy(&v, s + i, 4);
        swd_wr32(base, off + i, v);
    }
    for (; i < len; ++i) swd_wr8(base, off + i, s[i]);
}

}  // extern "C"
