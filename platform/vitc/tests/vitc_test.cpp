#include "vitc.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

bool readable(vitc_handle_t h) {
    pollfd p{vitc_event_fd(h), POLLIN, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

void *tag(uintptr_t v) { return reinterpret_cast<void *>(v); }

// Entries per thread in the threaded cases: fewer under the ARM emulator.
#ifdef SWD_ARM
constexpr int kPerThread = 10000;
#else
constexpr int kPerThread = 50000;
#endif

TEST(Vitc, CreateRefusesBadArguments) {
    struct Case {
        uint32_t capacity;
        int flags, a, b;
    } cases[] = {{0, 0, 0, 0}, {4, 1, 0, 0}, {4, 0, 1, 0}, {4, 0, 0, 1}, {(1u << 20) + 1, 0, 0, 0}, {UINT32_MAX, 0, 0, 0}};
    for (const auto &c : cases) {
        auto h = reinterpret_cast<vitc_handle_t>(tag(1));
        EXPECT_EQ(vitc_handle_create(c.capacity, c.flags, c.a, c.b, &h), EINVAL) << c.capacity;
        EXPECT_EQ(h, nullptr);
    }
    EXPECT_EQ(vitc_handle_create(4, 0, 0, 0, nullptr), EINVAL);
    void *rec;
    EXPECT_EQ(vitc_put(nullptr, &rec), EINVAL);
    EXPECT_EQ(vitc_get(nullptr, &rec), EINVAL);
    EXPECT_EQ(vitc_event_fd(nullptr), -1);
    vitc_handle_destroy(nullptr);
}

// FIFO order across several wrap-arounds, a full ring refusing at once, and the descriptor
// tracking emptiness exactly.
TEST(Vitc, FifoWrapsFullRefusesAndDescriptorTracksEmptiness) {
    // One slot too: its entry must not read as the free slot of the next lap.
    for (uint32_t cap : {1u, 2u, 3u}) {
        SCOPED_TRACE("capacity " + std::to_string(cap));
        vitc_handle_t h;
        ASSERT_EQ(vitc_handle_create(cap, 0, 0, 0, &h), 0);
        EXPECT_EQ(vitc_capacity(h), cap);
        void *rec = tag(99);
        EXPECT_EQ(vitc_get(h, &rec), -1);
        EXPECT_EQ(rec, tag(99)) << "an empty get must leave the output alone";
        EXPECT_FALSE(readable(h));
        EXPECT_EQ(vitc_get(h, nullptr), EINVAL);

        uintptr_t next_in = 1, next_out = 1;
        for (int round = 0; round < 5; ++round) {
            for (uint32_t i = 0; i < cap; ++i) ASSERT_EQ(vitc_put(h, tag(next_in++)), 0);
            EXPECT_EQ(vitc_put(h, tag(1000)), EAGAIN);
            uint32_t put = 9;
            void *more[2] = {tag(1001), tag(1002)};
            EXPECT_EQ(vitc_put_many(h, more, 2, &put), EAGAIN);
            EXPECT_EQ(put, 0u);
            EXPECT_EQ(vitc_count(h), cap);
            EXPECT_TRUE(readable(h));
            ASSERT_EQ(vitc_get(h, &rec), 0);
            EXPECT_EQ(rec, tag(next_out++));
            ASSERT_EQ(vitc_put(h, tag(next_in++)), 0);
            for (uint32_t i = 0; i < cap; ++i) {
                EXPECT_TRUE(readable(h));
                ASSERT_EQ(vitc_get(h, &rec), 0);
                EXPECT_EQ(rec, tag(next_out++));
            }
            EXPECT_FALSE(readable(h));
            EXPECT_EQ(vitc_get(h, &rec), -1);
        }
        vitc_handle_destroy(h);
    }
}

// Several producers and consumers at once: every record arrives exactly once, per-producer order
// holds, and the descriptor is silent once everything is taken.
TEST(Vitc, ManyProducersManyConsumersLoseNothing) {
    constexpr int kPerProducer = kPerThread;
    constexpr int kProducers = 4, kConsumers = 3;
    vitc_handle_t h;
    ASSERT_EQ(vitc_handle_create(64, 0, 0, 0, &h), 0);
    std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer);
    std::atomic<int> taken{0};
    std::atomic<bool> order_ok{true};
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i)
                while (vitc_put(h, tag(uintptr_t(p) * kPerProducer + i + 1)) == EAGAIN)
                    std::this_thread::yield();
        });
    for (int c = 0; c < kConsumers; ++c)
        threads.emplace_back([&] {
            std::vector<long> last(kProducers, -1);
            while (taken.load() < kProducers * kPerProducer) {
                void *rec;
                if (vitc_get(h, &rec) != 0) {
                    std::this_thread::yield();
                    continue;
                }
                long v = long(reinterpret_cast<uintptr_t>(rec)) - 1;
                seen[v].fetch_add(1);
                long p = v / kPerProducer;
                if (v <= last[p]) order_ok = false;
                last[p] = v;
                taken.fetch_add(1);
            }
        });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "record " << i;
    EXPECT_TRUE(order_ok.load());
    EXPECT_EQ(vitc_count(h), 0u);
    EXPECT_FALSE(readable(h));
    vitc_handle_destroy(h);
}

// Runs come out oldest first across the wrap, never more than asked or than there is; the
// descriptor stays raised over the emptied channel until the call that finds it empty.
TEST(Vitc, GetManyTakesRunsAndSettlesTheDescriptorOnTheEmptyCall) {
    vitc_handle_t h;
    ASSERT_EQ(vitc_handle_create(5, 0, 0, 0, &h), 0);
    vitc_event_fd(h);  // watched from the start, as by a loop
    void *out[8];
    uint32_t got = 7;
    EXPECT_EQ(vitc_get_many(h, out, 8, &got), -1);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(vitc_get_many(h, out, 0, &got), EINVAL);
    EXPECT_EQ(vitc_get_many(h, nullptr, 8, &got), EINVAL);
    EXPECT_EQ(vitc_get_many(h, out, 8, nullptr), EINVAL);
    EXPECT_EQ(vitc_get_many(nullptr, out, 8, &got), EINVAL);

    uintptr_t next_in = 1, next_out = 1;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 4; ++i) ASSERT_EQ(vitc_put(h, tag(next_in++)), 0);
        ASSERT_EQ(vitc_get_many(h, out, 3, &got), 0);
        ASSERT_EQ(got, 3u);
        for (uint32_t i = 0; i < got; ++i) EXPECT_EQ(out[i], tag(next_out++));
        EXPECT_EQ(vitc_count(h), 1u);
        ASSERT_EQ(vitc_get_many(h, out, 8, &got), 0);
        ASSERT_EQ(got, 1u);
        EXPECT_EQ(out[0], tag(next_out++));
        EXPECT_EQ(vitc_count(h), 0u);
        EXPECT_TRUE(readable(h)) << "a drain in progress keeps the descriptor raised";
        // a put meanwhile is simply there for the drain's next call
        ASSERT_EQ(vitc_put(h, tag(next_in++)), 0);
        ASSERT_EQ(vitc_get_many(h, out, 8, &got), 0);
        EXPECT_EQ(out[0], tag(next_out++));
        EXPECT_EQ(vitc_get_many(h, out, 8, &got), -1);
        EXPECT_FALSE(readable(h)) << "round " << round;
    }
    vitc_handle_destroy(h);
}

// A channel nobody watches keeps its descriptor silent; the first to ask finds it in step.
TEST(Vitc, DescriptorCatchesUpWhenFirstAskedFor) {
    vitc_handle_t h;
    ASSERT_EQ(vitc_handle_create(4, 0, 0, 0, &h), 0);
    ASSERT_EQ(vitc_put(h, tag(1)), 0);
    ASSERT_EQ(vitc_put(h, tag(2)), 0);
    EXPECT_TRUE(readable(h));
    void *rec;
    ASSERT_EQ(vitc_get(h, &rec), 0);
    ASSERT_EQ(vitc_get(h, &rec), 0);
    EXPECT_FALSE(readable(h));
    vitc_handle_destroy(h);
}

// A run goes in whole when there is room, else as far as there is room, in order; the rest stays
// the caller's.
TEST(Vitc, PutManyFillsWhatFitsInOrder) {
    vitc_handle_t h;
    ASSERT_EQ(vitc_handle_create(5, 0, 0, 0, &h), 0);
    void *in[4] = {tag(1), tag(2), tag(3), tag(4)};
    uint32_t put = 9;
    EXPECT_EQ(vitc_put_many(h, in, 0, &put), EINVAL);
    EXPECT_EQ(put, 0u);
    EXPECT_EQ(vitc_put_many(h, nullptr, 1, &put), EINVAL);
    EXPECT_EQ(vitc_put_many(h, in, 1, nullptr), EINVAL);
    EXPECT_EQ(vitc_put_many(nullptr, in, 1, &put), EINVAL);
    EXPECT_FALSE(readable(h));
    ASSERT_EQ(vitc_put_many(h, in, 3, &put), 0);
    EXPECT_EQ(put, 3u);
    EXPECT_TRUE(readable(h));
    EXPECT_EQ(vitc_put_many(h, in + 1, 3, &put), EAGAIN);  // room for two
    EXPECT_EQ(put, 2u);
    EXPECT_EQ(vitc_put_many(h, in, 1, &put), EAGAIN);
    EXPECT_EQ(put, 0u);
    const uintptr_t want[] = {1, 2, 3, 2, 3};
    for (uintptr_t w : want) {
        void *rec = nullptr;
        ASSERT_EQ(vitc_get(h, &rec), 0);
        EXPECT_EQ(rec, tag(w));
    }
    EXPECT_FALSE(readable(h));
    vitc_handle_destroy(h);
}

// Putters race one draining getter and one single getter, each pausing now and then so that the
// channel keeps running empty: nothing is lost or doubled, each putter's order holds, and once
// everyone is done the descriptor is silent over the empty channel and raised over a non-empty one.
TEST(Vitc, DescriptorSettlesAfterRacesAtTheEmptyEdge) {
#ifdef SWD_ARM
    constexpr int kPerProducer = 3000;
#else
    constexpr int kPerProducer = 30000;
#endif
    constexpr int kProducers = 3;
    vitc_handle_t h;
    ASSERT_EQ(vitc_handle_create(8, 0, 0, 0, &h), 0);
    std::vector<std::atomic<uint8_t>> seen(kProducers * kPerProducer);
    std::atomic<int> taken{0};
    std::atomic<bool> order_ok{true};
    auto record = [&](void *rec, std::vector<long> &last) {
        long v = long(reinterpret_cast<uintptr_t>(rec)) - 1;
        seen[v].fetch_add(1);
        long p = v / kPerProducer;
        if (v <= last[p]) order_ok = false;
        last[p] = v;
        taken.fetch_add(1);
    };
    std::vector<std::thread> threads;
    for (int p = 0; p < kProducers; ++p)
        threads.emplace_back([&, p] {
            for (int i = 0; i < kPerProducer; ++i) {
                while (vitc_put(h, tag(uintptr_t(p) * kPerProducer + i + 1)) == EAGAIN) std::this_thread::yield();
                if (i % 64 == 0) std::this_thread::yield();
            }
        });
    threads.emplace_back([&] {  // drains in runs, always to the end
        std::vector<long> last(kProducers, -1);
        void *out[4];
        uint32_t got;
        while (taken.load() < kProducers * kPerProducer) {
            while (vitc_get_many(h, out, 4, &got) == 0)
                for (uint32_t i = 0; i < got; ++i) record(out[i], last);
            std::this_thread::yield();
        }
    });
    threads.emplace_back([&] {
        std::vector<long> last(kProducers, -1);
        void *rec;
        while (taken.load() < kProducers * kPerProducer)
            if (vitc_get(h, &rec) == 0) record(rec, last);
            else std::this_thread::yield();
    });
    for (auto &t : threads) t.join();
    for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i].load(), 1) << "record " << i;
    EXPECT_TRUE(order_ok.load());
    EXPECT_EQ(vitc_count(h), 0u);
    EXPECT_FALSE(readable(h));
    ASSERT_EQ(vitc_put(h, tag(1)), 0);
    EXPECT_TRUE(readable(h));
    vitc_handle_destroy(h);
}

// The exclusive get against a putter on another thread that gives entries back in runs, as the
// sets' dispatcher does: every entry comes out once and in order, an empty channel leaves the
// output alone, and on a watched channel the descriptor still settles when the last is taken.
// Both layouts: a slot a line, and packed as the state machine's record pools are.
TEST(Vitc, ExclusiveGetKeepsOrderAgainstAPutterAndSettlesAWatchedChannel) {
    for (bool packed : {false, true}) {
        SCOPED_TRACE(packed ? "packed" : "a slot a line");
        constexpr uintptr_t kTotal = 4 * kPerThread;
        void *rec = tag(99);
        EXPECT_EQ(vitc_get_exclusive(nullptr, &rec), EINVAL);
        vitc_handle_t h;
        ASSERT_EQ(vitc_handle_create(16, 0, 0, 0, &h), 0);
        if (packed) {
            ASSERT_EQ(vitc_handle_pack(h), 0);
        }
        EXPECT_EQ(vitc_get_exclusive(h, nullptr), EINVAL);
        EXPECT_EQ(vitc_get_exclusive(h, &rec), -1);
        EXPECT_EQ(rec, tag(99));
        std::thread putter([&] {
            for (uintptr_t next = 1; next <= kTotal;) {
                void *run[5];
                uint32_t n = 0, put = 0;
                while (n < 5 && next + n <= kTotal) {
                    run[n] = tag(next + n);
                    ++n;
                }
                vitc_put_many(h, run, n, &put);
                next += put;
                if (put < n) std::this_thread::yield();
            }
        });
        uintptr_t expect = 1;
        while (expect <= kTotal) {
            if (vitc_get_exclusive(h, &rec) != 0) {
                std::this_thread::yield();
                continue;
            }
            ASSERT_EQ(rec, tag(expect)) << "out of order or lost";
            ++expect;
        }
        putter.join();
        EXPECT_EQ(vitc_count(h), 0u);
        EXPECT_EQ(vitc_get_exclusive(h, &rec), -1);

        ASSERT_EQ(vitc_put(h, tag(1)), 0);
        EXPECT_TRUE(readable(h));
        ASSERT_EQ(vitc_get_exclusive(h, &rec), 0);
        EXPECT_EQ(rec, tag(1));
        EXPECT_FALSE(readable(h));
        vitc_handle_destroy(h);
    }
}

// Packing is for a new channel only; a packed one keeps every promise of the channel: order,
// capacity (also one that is no power of two), runs in and out.
TEST(Vitc, PackedChannelWrapsFullRefusesAndOnlyANewOneIsPacked) {
    EXPECT_EQ(vitc_handle_pack(nullptr), EINVAL);
    for (uint32_t capacity : {2u, 3u, 8u, 256u}) {
        SCOPED_TRACE(capacity);
        vitc_handle_t h;
        ASSERT_EQ(vitc_handle_create(capacity, 0, 0, 0, &h), 0);
        ASSERT_EQ(vitc_handle_pack(h), 0);
        uintptr_t next_in = 1, next_out = 1;
        void *rec = nullptr;
        for (int round = 0; round < 5; ++round) {
            std::vector<void *> run;
            for (uint32_t i = 0; i <= capacity; ++i) run.push_back(tag(next_in + i));
            uint32_t put = 0;
            EXPECT_EQ(vitc_put_many(h, run.data(), uint32_t(run.size()), &put), EAGAIN);
            ASSERT_EQ(put, capacity);
            next_in += capacity;
            EXPECT_EQ(vitc_put(h, tag(1000)), EAGAIN);
            EXPECT_EQ(vitc_count(h), capacity);
            for (uint32_t i = 0; i < capacity; ++i) {
                ASSERT_EQ(vitc_get_exclusive(h, &rec), 0);
                EXPECT_EQ(rec, tag(next_out++));
            }
            EXPECT_EQ(vitc_get_exclusive(h, &rec), -1);
        }
        EXPECT_EQ(vitc_handle_pack(h), EBUSY) << "it has had entries";
        vitc_handle_destroy(h);
    }
    vitc_handle_t h;
    ASSERT_EQ(vitc_handle_create(4, 0, 0, 0, &h), 0);
    ASSERT_GE(vitc_event_fd(h), 0);
    EXPECT_EQ(vitc_handle_pack(h), EBUSY) << "it has a watcher";
    vitc_handle_destroy(h);
}

}  // namespace
