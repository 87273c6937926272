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
