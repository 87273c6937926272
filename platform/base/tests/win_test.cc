#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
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

}  // namespace
