#include "levm.h"

#include "mgd_timer.h"
#include "swd_seams.h"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the handlers did, in order; the test thread waits on it with a generous real-time bound
// that only a broken loop ever reaches.
struct Log {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> lines;

    void add(std::string s) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(s));
        cv.notify_all();
    }
    std::vector<std::string> wait_for(size_t n) {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return lines.size() >= n; });
        return lines;
    }
};

using Lines = std::vector<std::string>;

class Levm : public ::testing::Test {
protected:
    void SetUp() override {
        loop = levm_create("test-loop", 0);
        ASSERT_NE(loop, nullptr);
    }
    void TearDown() override {
        if (runner.joinable()) stop();
        levm_destroy(loop);
    }
    // Returns once the loop thread is inside levm_block.
    void run() {
        std::promise<void> up;
        levm_delayed_ev_item_enqueue(loop, [](void *p) { static_cast<std::promise<void> *>(p)->set_value(); }, &up);
        runner = std::thread([this] { result = levm_block(loop); });
        up.get_future().wait();
    }
    int stop(int code = 0) {
        levm_exit_from_block(loop, code);
        runner.join();
        return result;
    }
    vitc_handle_t channel(uint32_t capacity = 8) {
        vitc_handle_t h = nullptr;
        EXPECT_EQ(vitc_handle_create(capacity, 0, 0, 0, &h), 0);
        return h;
    }
    levm_t *loop = nullptr;
    std::thread runner;
    int result = -1;
    Log log;
};

TEST_F(Levm, ExitFromAnotherThreadReturnsTheCode) {
    EXPECT_STREQ(levm_name(loop), "test-loop");
    run();
    // The loop is blocked in epoll with nothing attached; only the wake-up can end it.
    EXPECT_EQ(stop(42), 42);

    // An exit asked for before the block is not lost.
    levm_exit_from_block(loop, 7);
    EXPECT_EQ(levm_block(loop), 7);
    EXPECT_FALSE(levm_on_loop_thread(loop));
}

TEST_F(Levm, BadCallsAreRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    auto cb = [](int, uint32_t, void *) {};
    struct Case {
        int fd;
        uint32_t events;
        levm_fd_cb cb;
    } cases[] = {{-1, EPOLLIN, cb}, {fds[0], EPOLLIN, nullptr}, {fds[0], EPOLLONESHOT, cb}};
    for (const auto &c : cases) EXPECT_EQ(levm_attach_fd(loop, c.fd, c.events, c.cb, nullptr), -EINVAL);
    EXPECT_EQ(levm_attach_fd(nullptr, fds[0], EPOLLIN, cb, nullptr), -EINVAL);
    EXPECT_EQ(levm_detach_fd(loop, fds[0]), -ENOENT);
    EXPECT_EQ(levm_modify_fd(loop, fds[0], EPOLLIN), -ENOENT);
    EXPECT_EQ(levm_attach_vitc_handle(loop, nullptr, [](vitc_handle_t, void *) {}, 2, 0, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(levm_attach_tree_timer(loop, nullptr, [](mgd_timer_tree *, void *) {}, 0, 0, 0, nullptr), -EINVAL);
    EXPECT_EQ(levm_delayed_ev_item_enqueue(loop, nullptr, nullptr), -EINVAL);
    EXPECT_EQ(levm_exit_from_block(nullptr, 0), -EINVAL);
    EXPECT_EQ(levm_block(nullptr), -EINVAL);
    EXPECT_EQ(levm_create("x", 1), nullptr);

    // A channel's descriptor belongs to the channel's attachment, not to a second one.
    vitc_handle_t h = channel();
    ASSERT_EQ(levm_attach_vitc_handle(loop, h, [](vitc_handle_t, void *) {}, 2, 0, nullptr, nullptr), 0);
    EXPECT_EQ(levm_attach_fd(loop, vitc_event_fd(h), EPOLLIN, cb, nullptr), -EEXIST);

    // A tree is driven by one loop only.
    mgd_timer_tree_t *tree = mgd_timer_tree_new(0, 0);
    levm_t *other = levm_create("other", 0);
    auto tcb = [](mgd_timer_tree *, void *) {};
    ASSERT_EQ(levm_attach_tree_timer(loop, tree, tcb, 0, 0, 0, nullptr), 0);
    EXPECT_EQ(levm_attach_tree_timer(other, tree, tcb, 0, 0, 0, nullptr), -EBUSY);
    mgd_timer_tree_free(tree);  // refused while attached: the loop still asks it for deadlines
    EXPECT_EQ(mgd_timer_tree_next_deadline_ms(tree), -1);
    levm_destroy(other);

    // A second block on a running loop, and destroying it underneath, are refused.
    run();
    EXPECT_EQ(levm_block(loop), -EBUSY);
    stop();
    levm_destroy(loop);  // frees the attachments, not the channel, tree or pipe
    loop = levm_create("again", 0);
    vitc_handle_destroy(h);
    mgd_timer_tree_free(tree);
    close(fds[0]);
    close(fds[1]);
}

TEST_F(Levm, DescriptorCallbacksFollowAttachReplaceModifyDetach) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Ctx {
        Log *log;
        const char *name;
        levm_t *loop;
    } first{&log, "first", loop}, second{&log, "second", loop};
    auto cb = [](int fd, uint32_t revents, void *c) {
        auto ctx = static_cast<Ctx *>(c);
        char buf[16];
        if (revents & EPOLLIN) (void)!read(fd, buf, sizeof buf);
        if (revents & EPOLLOUT) levm_detach_fd(ctx->loop, fd);  // writable stays true: once is enough
        ctx->log->add(std::string(ctx->name) + ((revents & EPOLLIN) ? " in" : "") +
                      (levm_on_loop_thread(ctx->loop) ? " on-loop" : ""));
    };
    ASSERT_EQ(levm_attach_fd(loop, fds[0], EPOLLIN, cb, &first), 0);
    run();
    ASSERT_EQ(write(fds[1], "a", 1), 1);
    EXPECT_EQ(log.wait_for(1), (Lines{"first in on-loop"}));
    ASSERT_EQ(levm_attach_fd(loop, fds[0], EPOLLIN, cb, &second), 0);  // replaces
    ASSERT_EQ(write(fds[1], "b", 1), 1);
    EXPECT_EQ(log.wait_for(2).back(), "second in on-loop");
    ASSERT_EQ(levm_modify_fd(loop, fds[0], 0), 0);
    ASSERT_EQ(levm_detach_fd(loop, fds[0]), 0);
    ASSERT_EQ(write(fds[1], "c", 1), 1);
    ASSERT_EQ(levm_attach_fd(loop, fds[1], EPOLLOUT, cb, &first), 0);
    EXPECT_EQ(log.wait_for(3).back(), "first on-loop");
    EXPECT_EQ(levm_detach_fd(loop, fds[1]), -ENOENT);
    stop();
    EXPECT_EQ(log.lines.size(), 3u) << "the detached read end must stay silent";
    close(fds[0]);
    close(fds[1]);
}

// An edge-triggered descriptor is reported when data arrives, not while some is left: a modify
// reports what is left.
TEST_F(Levm, EdgeTriggeredDescriptorIsReportedOnArrivalAndOnModify) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    struct Ctx {
        Log *log;
    } ctx{&log};
    auto cb = [](int fd, uint32_t, void *c) {
        char ch = 0;
        (void)!read(fd, &ch, 1);  // one byte a call: the rest stays in the pipe
        static_cast<Ctx *>(c)->log->add(std::string(1, ch));
    };
    ASSERT_EQ(levm_attach_fd(loop, fds[0], EPOLLIN | EPOLLET, cb, &ctx), 0);
    run();
    ASSERT_EQ(write(fds[1], "ab", 2), 2);
    EXPECT_EQ(log.wait_for(1), (Lines{"a"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(log.wait_for(0).size(), 1u) << "'b' left in the pipe is not reported again by itself";
    ASSERT_EQ(levm_modify_fd(loop, fds[0], EPOLLIN | EPOLLET), 0);
    EXPECT_EQ(log.wait_for(2).back(), "b");
    ASSERT_EQ(write(fds[1], "c", 1), 1);
    EXPECT_EQ(log.wait_for(3).back(), "c");
    stop();
    close(fds[0]);
    close(fds[1]);
}

// A loop left from a handler before it dispatched every report of its wait keeps the
// edge-triggered ones for the next block.
TEST_F(Levm, EdgeTriggeredReportNotDispatchedBeforeAnExitComesInTheNextBlock) {
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);
    struct Ctx {
        Log *log;
        levm_t *loop;
    } ctx{&log, loop};
    auto cb = [](int fd, uint32_t, void *c) {
        auto *x = static_cast<Ctx *>(c);
        char ch = 0;
        (void)!read(fd, &ch, 1);
        x->log->add(std::string(1, ch));
        levm_exit_from_block(x->loop, 1);
    };
    ASSERT_EQ(levm_attach_fd(loop, a[0], EPOLLIN | EPOLLET, cb, &ctx), 0);
    ASSERT_EQ(levm_attach_fd(loop, b[0], EPOLLIN | EPOLLET, cb, &ctx), 0);
    ASSERT_EQ(write(a[1], "a", 1), 1);
    ASSERT_EQ(write(b[1], "b", 1), 1);
    // Both are ready before the first wait, so one wait reports both; a lost report would leave
    // the second block to this guard.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread guard([&] {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(5), [&] { return done; })) levm_exit_from_block(loop, -1);
    });
    EXPECT_EQ(levm_block(loop), 1);
    EXPECT_EQ(levm_block(loop), 1);
    {
        std::lock_guard lock(mu);
        done = true;
    }
    cv.notify_all();
    guard.join();
    Lines got = log.wait_for(0);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (Lines{"a", "b"}));
    for (int fd : {a[0], a[1], b[0], b[1]}) close(fd);
}

// Eight producers into one channel consumed on a loop: every record exactly once, none lost to
// a full channel (the producers see EAGAIN and retry).
TEST_F(Levm, ManyProducersIntoOneChannelOnALoop) {
#ifdef SWD_ARM
    constexpr uint32_t kPerProducer = 10000;
#else
    constexpr uint32_t kPerProducer = 100000;
#endif
    constexpr uint32_t kProducers = 8, kTotal = kProducers * kPerProducer;
    struct Consumer {
        levm_t *loop;
        std::vector<uint8_t> seen = std::vector<uint8_t>(kTotal);
        uint32_t taken = 0, duplicates = 0;
    } consumer{loop};
    vitc_handle_t h = channel(256);
    auto drain = [](vitc_handle_t ch, void *c) {
        auto con = static_cast<Consumer *>(c);
        void *rec;
        while (vitc_get(ch, &rec) == 0) {
            uintptr_t v = reinterpret_cast<uintptr_t>(rec) - 1;
            if (con->seen[v]++ != 0) con->duplicates++;
            if (++con->taken == kTotal) levm_exit_from_block(con->loop, 0);
        }
    };
    ASSERT_EQ(levm_attach_vitc_handle(loop, h, drain, 2, 0, &consumer, nullptr), 0);
    std::atomic<uint64_t> refused{0};
    std::vector<std::thread> producers;
    for (uint32_t p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (uint32_t i = 0; i < kPerProducer; ++i) {
                void *rec = reinterpret_cast<void *>(uintptr_t(p * kPerProducer + i + 1));
                int rc;
                while ((rc = vitc_put(h, rec)) == EAGAIN) {
                    refused++;
                    std::this_thread::yield();
                }
                ASSERT_EQ(rc, 0);
            }
        });
    EXPECT_EQ(levm_block(loop), 0);
    for (auto &t : producers) t.join();
    EXPECT_EQ(consumer.taken, kTotal);
    EXPECT_EQ(consumer.duplicates, 0u);
    EXPECT_EQ(std::count(consumer.seen.begin(), consumer.seen.end(), 1), kTotal);
    ASSERT_EQ(levm_attach_vitc_handle(loop, h, nullptr, 0, 0, nullptr, nullptr), 0);
    vitc_handle_destroy(h);
}

struct ChanCtx {
    Log *log;
    std::string name;
    levm_t *loop;
    vitc_handle_t self = nullptr;
    vitc_handle_t victim = nullptr;  // detached by this callback
    bool detach_self = false;
    bool enqueue = false;
};

void record_delayed(void *c) {
    auto ctx = static_cast<ChanCtx *>(c);
    ctx->log->add("delayed after " + ctx->name);
}

void chan_cb(vitc_handle_t h, void *c) {
    auto ctx = static_cast<ChanCtx *>(c);
    void *rec;
    while (vitc_get(h, &rec) == 0) {
    }
    if (ctx->enqueue) {
        levm_delayed_ev_item_enqueue(ctx->loop, record_delayed, ctx);
        levm_delayed_ev_item_enqueue(ctx->loop, [](void *l) { static_cast<Log *>(l)->add("second delayed"); }, ctx->log);
    }
    if (ctx->victim) levm_attach_vitc_handle(ctx->loop, ctx->victim, nullptr, 0, 0, nullptr, nullptr);
    if (ctx->detach_self) {
        levm_attach_vitc_handle(ctx->loop, h, nullptr, 0, 0, nullptr, nullptr);
        vitc_handle_destroy(h);
    }
    ctx->log->add(ctx->name);
}

// Ready channels run lowest priority first; delayed items run right after the handler that queued
// them, in order, before the next handler.
TEST_F(Levm, ChannelsRunByPriorityAndDelayedItemsFollowTheirHandler) {
    ChanCtx ctx[3] = {{&log, "prio2", loop}, {&log, "prio0", loop}, {&log, "prio1", loop}};
    int prio[3] = {2, 0, 1};
    vitc_handle_t h[3];
    ctx[1].enqueue = true;
    for (int i = 0; i < 3; ++i) {
        h[i] = channel();
        ASSERT_EQ(levm_attach_vitc_handle(loop, h[i], chan_cb, 2, prio[i], &ctx[i], nullptr), 0);
        ASSERT_EQ(vitc_put(h[i], &ctx[i]), 0);
    }
    run();
    EXPECT_EQ(log.wait_for(5), (Lines{"prio0", "delayed after prio0", "second delayed", "prio1", "prio2"}));
    // From another thread an item still runs on the loop.
    ASSERT_EQ(levm_delayed_ev_item_enqueue(loop, record_delayed, &ctx[0]), 0);
    EXPECT_EQ(log.wait_for(6).back(), "delayed after prio2");
    stop();
    // Items queued when the loop goes away run at its destruction instead of being lost.
    ASSERT_EQ(levm_delayed_ev_item_enqueue(loop, record_delayed, &ctx[2]), 0);
    levm_destroy(loop);
    loop = nullptr;
    EXPECT_EQ(log.lines.back(), "delayed after prio1");
    for (auto ch : h) vitc_handle_destroy(ch);
}

// A callback detaching and destroying its own channel, and detaching another channel that is
// ready in the same round: neither runs again.
TEST_F(Levm, DetachFromInsideACallback) {
    ChanCtx self{&log, "self", loop}, victim{&log, "victim", loop}, later{&log, "later", loop};
    vitc_handle_t hs = channel(), hv = channel(), hl = channel();
    self.detach_self = true;
    self.victim = hv;
    ASSERT_EQ(levm_attach_vitc_handle(loop, hs, chan_cb, 2, 0, &self, nullptr), 0);
    ASSERT_EQ(levm_attach_vitc_handle(loop, hv, chan_cb, 2, 1, &victim, nullptr), 0);
    ASSERT_EQ(levm_attach_vitc_handle(loop, hl, chan_cb, 2, 2, &later, nullptr), 0);
    ASSERT_EQ(vitc_put(hs, &self), 0);
    ASSERT_EQ(vitc_put(hv, &victim), 0);
    run();
    EXPECT_EQ(log.wait_for(1), (Lines{"self"}));
    ASSERT_EQ(vitc_put(hv, &victim), 0);
    ASSERT_EQ(vitc_put(hl, &later), 0);
    EXPECT_EQ(log.wait_for(2), (Lines{"self", "later"}));
    stop();
    EXPECT_EQ(vitc_count(hv), 2u);
    vitc_handle_destroy(hv);
    vitc_handle_destroy(hl);
}

struct TimerCtx {
    Log *log;
    mgd_timer_leaf_t *armed_from_handler;
};

// The daemon's dispatch: walk the expired leaves, stop each, act by type.
void timer_dispatch(mgd_timer_tree *tree, void *c) {
    auto ctx = static_cast<TimerCtx *>(c);
    while (mgd_timer_leaf_t *leaf = mgd_timer_tree_first_expired(tree)) {
        mgd_timer_leaf_stop(leaf);
        uint16_t type = mgd_timer_leaf_get_type(leaf);
        if (type == 1) {  // armed before the log line: the test steps the clock once it sees it
            uint32_t five = 5;
            mgd_timer_leaf_start(ctx->armed_from_handler, &five);
        }
        ctx->log->add(std::string(1, char('A' + type)) + "@" + std::to_string(swd_now_ms() % 1000));
    }
}

// On a stepped clock the loop never waits for real time: stepping the clock wakes it, leaves
// fire in deadline order, a cancelled leaf stays silent, a re-armed one fires at its new time
// and a leaf armed from a handler fires too, as does one armed after the loop has idled.
TEST_F(Levm, TimersFireInDeadlineOrderOnASteppedClock) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    swd_clock_advance_ms(1000 - swd_now_ms() % 1000);  // readable times in the log
    mgd_timer_tree_t *tree = mgd_timer_tree_new(0, 0);
    TimerCtx ctx{&log, mgd_timer_leaf_new(tree, 0, 3, nullptr)};
    ASSERT_EQ(levm_attach_tree_timer(loop, tree, timer_dispatch, 0, 0, 0, &ctx), 0);
    mgd_timer_leaf_t *leaf[5];
    uint32_t period[5] = {30, 10, 20, 0, 25};
    for (uint16_t t : {0, 1, 2, 4}) {
        leaf[t] = mgd_timer_leaf_new(tree, 0, t, nullptr);
        ASSERT_EQ(mgd_timer_leaf_start(leaf[t], &period[t]), 0);
    }
    run();
    mgd_timer_leaf_stop(leaf[4]);  // cancelled from another thread
    uint32_t later = 100;
    mgd_timer_leaf_start(leaf[0], &later);  // re-armed from another thread
    swd_clock_advance_ms(10);
    EXPECT_EQ(log.wait_for(1), (Lines{"B@10"}));
    swd_clock_advance_ms(90);
    EXPECT_EQ(log.wait_for(4), (Lines{"B@10", "D@100", "C@100", "A@100"}));
    // Every leaf is idle now and the loop has gone round without one; a leaf armed from another
    // thread must still be seen.
    std::promise<void> idle;
    levm_delayed_ev_item_enqueue(loop, [](void *p) { static_cast<std::promise<void> *>(p)->set_value(); }, &idle);
    idle.get_future().wait();
    uint32_t ten = 10;
    mgd_timer_leaf_start(leaf[1], &ten);
    swd_clock_advance_ms(10);
    EXPECT_EQ(log.wait_for(5).back(), "B@110");
    stop();
    ASSERT_EQ(levm_attach_tree_timer(loop, tree, nullptr, 0, 0, 0, nullptr), 0);
    mgd_timer_tree_free(tree);
    swd_clock_set_mode(SWD_CLOCK_REAL, 0);
}

}  // namespace
