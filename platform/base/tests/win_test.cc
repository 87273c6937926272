#include "swd_seams.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "sim_root.h"

namespace {

constexpr uint64_t kWinOff = 0x10040;  // not page aligned, as UIO map offsets may be
constexpr size_t kWinSize = 0x100;
constexpr uint64_t kStatus = 0x8;  // reads of this register count up in the model

struct Access {
    uint64_t off;
    unsigned width;
    uint64_t value;
    bool operator==(const Access &) const = default;
};

struct Model {
    std::vector<Access> writes;
    uint32_t reads = 0;
    bool released = false;

    static void before_read(void *ctx, void *base, uint64_t off, unsigned width) {
        auto *m = static_cast<Model *>(ctx);
        if (off == kStatus && width == 4) swd_wr32(base, kStatus, 0xA0000000u | ++m->reads);
    }
    static void after_write(void *ctx, void *, uint64_t off, unsigned width, uint64_t value) {
        static_cast<Model *>(ctx)->writes.push_back({off, width, value});
    }
    static void release(void *ctx) { static_cast<Model *>(ctx)->released = true; }
    static constexpr swd_win_model_ops_t ops{before_read, after_write, release};
};

Model *g_model;  // what the factory hands out
std::vector<std::string> g_asked;

int factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops,
            void **ctx) {
    g_asked.push_back(dev_path);
    if (std::string(dev_path) != "/dev/mem" || offset != kWinOff || size != kWinSize) return -1;
    *ops = &Model::ops;
    *ctx = g_model;
    return 0;
}
int decline(const char *dev_path, uint64_t, size_t, const swd_win_model_ops_t **, void **) {
    g_asked.push_back(std::string("declined ") + dev_path);
    return -1;
}

class Window : public ::testing::Test {
protected:
    void SetUp() override {
        // A sparse 1 MiB "/dev/mem".
        root.write("/dev/mem", "");
        ASSERT_EQ(truncate(root.host("/dev/mem").c_str(), 1 << 20), 0);
        g_model = &model;
        g_asked.clear();
        ASSERT_EQ(swd_win_model_register_factory(factory), 0);
        ASSERT_EQ(swd_win_model_register_factory(decline), 0);
    }
    void TearDown() override {
        swd_win_model_unregister_factory(decline);
        swd_win_model_unregister_factory(factory);
    }
    uint32_t file_word(uint64_t at) {
        uint32_t v = 0;
        int fd = open(root.host("/dev/mem").c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, &v, 4, off_t(at)), 4);
        close(fd);
        return v;
    }
    TempRoot root;
    Model model;
};

#ifdef SWD_TARGET_SIM
TEST_F(Window, ModelSeesEveryWriteAndShapesReads) {
    int fd = -1;
    void *w = swd_win_map("/dev/mem", kWinOff, kWinSize, &fd);
    ASSERT_NE(w, nullptr) << strerror(errno);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(g_asked, (std::vector<std::string>{"declined /dev/mem", "/dev/mem"}));  // newest first
    EXPECT_EQ(swd_win_models_active, 1);

    swd_wr8(w, 0x1, 0x5a);
    swd_wr16(w, 0x2, 0xbeef);
    swd_wr32(w, 0x10, 0x12345678);
    const uint8_t blk[6] = {1, 2, 3, 4, 5, 6};
    swd_win_write_block(w, 0x20, blk, sizeof blk);
    EXPECT_EQ(model.writes, (std::vector<Access>{{0x1, 1, 0x5a},
                                                 {0x2, 2, 0xbeef},
                                                 {0x10, 4, 0x12345678},
                                                 {0x20, 4, 0x04030201},
                                                 {0x24, 1, 5},
                                                 {0x25, 1, 6}}));
    // The window is the device file: the writes landed there too.
    EXPECT_EQ(file_word(kWinOff + 0x10), 0x12345678u);

    EXPECT_EQ(swd_rd32(w, kStatus), 0xA0000001u);
    EXPECT_EQ(swd_rd32(w, kStatus), 0xA0000002u);
    EXPECT_EQ(swd_rd16(w, 0x2), 0xbeef);
    EXPECT_EQ(swd_rd8(w, 0x1), 0x5a);
    uint32_t got[4];
    swd_win_read_block(w, 0x0, got, sizeof got);
    EXPECT_EQ(got[2], 0xA0000003u);  // the block read went through the model in 32-bit steps
    EXPECT_EQ(got[0] >> 8, 0xbeef5au);
    EXPECT_EQ(swd_win_unmap(w, kWinSize - 1), EINVAL);
    EXPECT_EQ(swd_win_unmap(w, kWinSize), 0);
    EXPECT_TRUE(model.released);
    EXPECT_EQ(swd_win_models_active, 0);
    EXPECT_EQ(swd_win_unmap(w, kWinSize), EINVAL);
}

// A model that grants the thread writing 1 to its control register (offset 0) the fast accesses
// of a transaction, and revokes them at a write of 0: control READ|CHANGE, 0x4 READ|WRITE, 0x8
// CALL, 0xC READ, 0x10 hooked (a write there of k tries the k-th bad grant).
struct Txn {
    std::vector<Access> reads, writes, calls;
    std::vector<int> bad_rc;
    uint64_t fast = 0;
    static constexpr uint8_t kModes[] = {SWD_WIN_FAST_READ | SWD_WIN_FAST_CHANGE, SWD_WIN_FAST_READ | SWD_WIN_FAST_WRITE,
                                         SWD_WIN_FAST_CALL, SWD_WIN_FAST_READ, 0};
    static void call(void *ctx, void *base, uint64_t off, uint32_t value) {
        static_cast<Txn *>(ctx)->calls.push_back({off, 4, value});
        *reinterpret_cast<volatile uint32_t *>(static_cast<uint8_t *>(base) + 0xC) = value + 1;
    }
    swd_win_fast_t grant(uint64_t first = 0, unsigned count = 5, const uint8_t *modes = kModes,
                         void (*fn)(void *, void *, uint64_t, uint32_t) = call) {
        return swd_win_fast_t{first, count, modes, fn, this, &fast};
    }
    static void before_read(void *ctx, void *, uint64_t off, unsigned width) {
        static_cast<Txn *>(ctx)->reads.push_back({off, width, 0});
    }
    static void after_write(void *ctx, void *, uint64_t off, unsigned width, uint64_t value) {
        auto *m = static_cast<Txn *>(ctx);
        m->writes.push_back({off, width, value});
        if (off == 0 && value == 1) {
            const swd_win_fast_t f = m->grant();
            EXPECT_EQ(swd_win_fast_grant(&f), 0);
        } else if (off == 0 && value == 0) {
            swd_win_fast_revoke();
        } else if (off == 0x10) {
            static constexpr uint8_t two_writes[] = {SWD_WIN_FAST_WRITE | SWD_WIN_FAST_CALL};
            static constexpr uint8_t unknown[] = {0x10};
            const swd_win_fast_t bad[] = {
                m->grant(0, 0),                             // no register
                m->grant(0, SWD_WIN_FAST_MAX + 1),          // too many
                m->grant(2, 1),                             // unaligned
                m->grant(0x40, 1),                          // past the window
                m->grant(0x3C, 2),                          // across its end
                m->grant(0, 1, two_writes),                 // two kinds of write
                m->grant(0, 1, unknown),                    // no such mode
                m->grant(0x8, 1, kModes + 2, nullptr),      // CALL without its function
                m->grant(0, 1, nullptr),                    // no modes
            };
            m->bad_rc.push_back(value < std::size(bad) ? swd_win_fast_grant(&bad[value]) : swd_win_fast_grant(nullptr));
        }
    }
    static constexpr swd_win_model_ops_t ops{before_read, after_write, nullptr};
};

TEST_F(Window, GrantedAccessesSkipTheHooksOfTheirThreadOnly) {
    alignas(8) static uint8_t mem[64], other[16];
    Txn m;
    ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &Txn::ops, &m), 0);
    const swd_win_fast_t outside = m.grant();
    EXPECT_EQ(swd_win_fast_grant(&outside), EINVAL) << "only from inside a hook";
    swd_wr32(mem, 0x4, 0x77);
    (void)swd_rd32(mem, 0xC);
    EXPECT_EQ(m.reads.size(), 1u);
    EXPECT_EQ(m.writes.size(), 1u);

    swd_wr32(mem, 0, 1);  // granted
    m.reads.clear();
    m.writes.clear();
    EXPECT_EQ(swd_rd32(mem, 0x0), 1u);
    EXPECT_EQ(swd_rd32(mem, 0x4), 0x77u);
    swd_wr32(mem, 0x4, 0x78);
    swd_wr32(mem, 0x0, 1);      // unchanged
    swd_wr32(mem, 0x8, 0x41);   // to the grant's function, which updates 0xC
    EXPECT_EQ(swd_rd32(mem, 0xC), 0x42u);
    EXPECT_TRUE(m.reads.empty());
    EXPECT_TRUE(m.writes.empty());
    EXPECT_EQ(m.calls, (std::vector<Access>{{0x8, 4, 0x41}}));
    swd_win_fast_flush();  // the accessors count on the thread's own
    EXPECT_EQ(m.fast, 6u);

    // Changed values, narrow accesses, registers outside the grant and other threads reach the model.
    swd_wr32(mem, 0x0, 3);
    swd_wr32(mem, 0x0, 3);
    swd_wr8(mem, 0x4, 1);
    (void)swd_rd16(mem, 0xC);
    (void)swd_rd32(mem, 0x10);
    (void)swd_rd32(mem, 0x14);
    std::thread([&] { (void)swd_rd32(mem, 0xC); }).join();
    EXPECT_EQ(m.writes, (std::vector<Access>{{0x0, 4, 3}, {0x4, 1, 1}}));
    EXPECT_EQ(m.reads, (std::vector<Access>{{0xC, 2, 0}, {0x10, 4, 0}, {0x14, 4, 0}, {0xC, 4, 0}}));
    swd_win_fast_flush();
    EXPECT_EQ(m.fast, 7u);

    // Bad grants are refused and leave the one in force.
    for (uint32_t k = 0; k <= 9; ++k) swd_wr32(mem, 0x10, k);
    EXPECT_EQ(m.bad_rc, std::vector<int>(10, EINVAL));
    m.reads.clear();
    (void)swd_rd32(mem, 0xC);
    EXPECT_TRUE(m.reads.empty());

    // Revoked: the hooks again.
    swd_wr32(mem, 0x0, 0);
    (void)swd_rd32(mem, 0xC);
    EXPECT_EQ(m.reads.size(), 1u);

    // A change of the registry voids a grant.
    swd_wr32(mem, 0x0, 1);
    (void)swd_rd32(mem, 0xC);
    EXPECT_EQ(m.reads.size(), 1u);
    ASSERT_EQ(swd_win_attach_model(other, sizeof other, &Txn::ops, &m), 0);
    (void)swd_rd32(mem, 0xC);
    swd_wr32(mem, 0x8, 5);
    EXPECT_EQ(m.reads.size(), 2u);
    EXPECT_EQ(m.writes.back(), (Access{0x8, 4, 5}));
    EXPECT_EQ(m.calls.size(), 1u);
    ASSERT_EQ(swd_win_detach_model(other), 0);
    ASSERT_EQ(swd_win_detach_model(mem), 0);
}

// A granted write function runs as a hook of its window although no hook call leads to it: a
// detach from another thread meanwhile releases the model only once it has returned, and the
// grant it ran under is void from then on.
TEST_F(Window, DetachWaitsForAGrantedWriteFunction) {
    alignas(8) static uint8_t mem[64];
    static std::atomic<int> stage{0};
    static std::atomic<bool> released{false}, released_inside{false};
    stage = 0;
    released = released_inside = false;
    struct Slow : Txn {
        static void call(void *ctx, void *base, uint64_t off, uint32_t value) {
            Txn::call(ctx, base, off, value);
            stage = 1;
            while (stage.load() != 2) std::this_thread::yield();
            // Room for a detach that did not wait to release the model under this call.
            for (int i = 0; i < 2000 && !released.load(); ++i) std::this_thread::yield();
            released_inside = released.load();
        }
        static void after_write(void *ctx, void *, uint64_t off, unsigned width, uint64_t value) {
            auto *m = static_cast<Slow *>(ctx);
            m->writes.push_back({off, width, value});
            if (off == 0 && value == 1) {
                const swd_win_fast_t f = m->grant(0, 5, kModes, call);
                EXPECT_EQ(swd_win_fast_grant(&f), 0);
            }
        }
        static void release(void *) { released = true; }
    } m;
    static constexpr swd_win_model_ops_t ops{Txn::before_read, Slow::after_write, Slow::release};
    ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &ops, &m), 0);
    swd_wr32(mem, 0, 1);  // granted
    std::thread detacher([] {
        while (stage.load() != 1) std::this_thread::yield();
        stage = 2;
        EXPECT_EQ(swd_win_detach_model(mem), 0);
    });
    swd_wr32(mem, 0x8, 0x41);
    detacher.join();
    EXPECT_FALSE(released_inside.load()) << "released while its write function ran";
    EXPECT_TRUE(released.load());
    EXPECT_EQ(m.calls, (std::vector<Access>{{0x8, 4, 0x41}}));
    EXPECT_EQ(swd_win_models_active, 0);
    swd_wr32(mem, 0x8, 0x42);  // no model, no grant: plain memory
    EXPECT_EQ(m.calls.size(), 1u);
    EXPECT_EQ(*reinterpret_cast<volatile uint32_t *>(mem + 0x8), 0x42u);
}

TEST_F(Window, UnmodelledWindowIsPlainMemory) {
    void *w = swd_win_map("/dev/mem", 0x2000, 0x10, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(swd_win_models_active, 0);
    swd_wr32(w, 0, 0xcafef00d);
    EXPECT_EQ(file_word(0x2000), 0xcafef00du);
    EXPECT_EQ(swd_win_unmap(w, 0x10), 0);
}

TEST_F(Window, BadWindowsAreRefused) {
    struct {
        const char *dev;
        uint64_t off;
        size_t size;
        int err;
    } const cases[] = {
        {"/dev/mem", 0, 0, EINVAL},
        {"/dev/mem", UINT64_MAX - 0xf, 0x100, EINVAL},
        {"/dev/mem", uint64_t(INT64_MAX) + 1, 0x10, EINVAL},
        {"/dev/mem", (1 << 20) - 0x10, 0x20, ENXIO},
        {"/dev/uio7", 0, 0x10, ENOENT},
        {"dev/mem", 0, 0x10, EINVAL},
        {nullptr, 0, 0x10, EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.off) + "+" + std::to_string(c.size));
        errno = 0;
        EXPECT_EQ(swd_win_map(c.dev, c.off, c.size, nullptr), nullptr);
        EXPECT_EQ(errno, c.err);
    }
    ScopedRoot none(nullptr);
    errno = 0;
    EXPECT_EQ(swd_win_map("/dev/mem", 0, 0x10, nullptr), nullptr);
    EXPECT_EQ(errno, ENOENT);
}
#endif

TEST_F(Window, AttachReplacesAndDetachReleases) {
    alignas(4) uint8_t mem[64] = {};
    Model first, second;
    ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &Model::ops, &first), 0);
    EXPECT_EQ(swd_win_attach_model(mem + 8, 8, &Model::ops, &second), EEXIST);
    ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &Model::ops, &second), 0);
    EXPECT_TRUE(first.released);
    swd_win_hook_write(mem + 12, 4, 7);
    swd_win_hook_write(mem + sizeof mem, 4, 7);  // just past the window: nobody's
    EXPECT_EQ(second.writes, (std::vector<Access>{{12, 4, 7}}));
    EXPECT_TRUE(first.writes.empty());
    EXPECT_EQ(swd_win_detach_model(mem), 0);
    EXPECT_TRUE(second.released);
    EXPECT_EQ(swd_win_detach_model(mem), ENOENT);
    EXPECT_EQ(swd_win_models_active, 0);
    EXPECT_EQ(swd_win_attach_model(mem, sizeof mem, nullptr, nullptr), EINVAL);
}

// Accessors keep no lock between accesses (each thread remembers the windows it used last): a
// model replaced or detached while other threads hammer its window must be released only once no
// hook of it runs any more, and never be called afterwards; hooks that access another window
// nest.
struct Counted {
    std::atomic<int> inside{0};
    std::atomic<bool> released{false};
    std::atomic<uint64_t> calls{0};
    std::atomic<uint64_t> faults{0};  // a hook in a released model, or a release during a hook
    volatile uint8_t *other = nullptr;  // a second window the hook reads from

    static void enter(void *ctx, void *base) {
        auto *m = static_cast<Counted *>(ctx);
        m->inside.fetch_add(1);
        if (m->released.load()) m->faults.fetch_add(1);
        if (m->other) (void)swd_rd32(m->other, 0);
        for (int i = 0; i < 20; ++i) (void)*static_cast<volatile uint8_t *>(base);
        m->calls.fetch_add(1);
        m->inside.fetch_sub(1);
    }
    static void before_read(void *ctx, void *base, uint64_t, unsigned) { enter(ctx, base); }
    static void after_write(void *ctx, void *base, uint64_t, unsigned, uint64_t) { enter(ctx, base); }
    static void release(void *ctx) {
        auto *m = static_cast<Counted *>(ctx);
        if (m->inside.load()) m->faults.fetch_add(1);
        m->released.store(true);
    }
    static constexpr swd_win_model_ops_t ops{before_read, after_write, release};
};

TEST_F(Window, ModelGoesOnlyWhenNoHookRunsInIt) {
    alignas(8) static uint8_t mem[64], side[16];
    Counted side_model;
    ASSERT_EQ(swd_win_attach_model(side, sizeof side, &Counted::ops, &side_model), 0);
    std::vector<std::unique_ptr<Counted>> models;
    auto fresh = [&] {
        models.push_back(std::make_unique<Counted>());
        models.back()->other = side;
        return models.back().get();
    };
    ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &Counted::ops, fresh()), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&, t] {
            while (!stop.load()) {
                if (t == 0) swd_wr32(mem, 8, 1);
                else (void)swd_rd32(mem, 4 * t);
            }
        });
    for (int round = 0; round < 200; ++round) {
        Counted *live = models.back().get();
        const uint64_t seen = live->calls.load();
        while (live->calls.load() < seen + 5) std::this_thread::yield();
        if (round % 2) {
            ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &Counted::ops, fresh()), 0);
        } else {
            ASSERT_EQ(swd_win_detach_model(mem), 0);
            ASSERT_EQ(swd_win_attach_model(mem, sizeof mem, &Counted::ops, fresh()), 0);
        }
        EXPECT_TRUE(live->released.load());
    }
    stop.store(true);
    for (auto &w : workers) w.join();
    ASSERT_EQ(swd_win_detach_model(mem), 0);
    ASSERT_EQ(swd_win_detach_model(side), 0);
    for (const auto &m : models) {
        EXPECT_EQ(m->faults.load(), 0u);
        EXPECT_TRUE(m->released.load());
    }
    EXPECT_EQ(side_model.faults.load(), 0u);
    EXPECT_GT(side_model.calls.load(), 0u);
    // Every model but the last saw its share: the threads' remembered windows moved on.
    for (size_t i = 0; i + 1 < models.size(); ++i) EXPECT_GE(models[i]->calls.load(), 5u) << i;
}

}  // namespace
