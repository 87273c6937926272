/*
 * Tests the simulated plug-ins through their public functions: registration and logging, the ready
 * delay on a stepped clock, and failing or invalid calls. The log and configurations are shared by
 * the whole process, so the fixture resets them after each test. Contexts live on the stack, and a
 * reset must join their ready threads before they go out of scope or are reused.
 */
#include "outside_plugins.h"

#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cstring>
#include <chrono>
#include <string>
#include <thread>

namespace {

class OutsidePlugins : public ::testing::Test {
protected:
    void TearDown() override {
        // Comes before the reset, which would otherwise join threads that may still be sleeping on
        // a stepped clock nobody advances.
        swd_clock_set_mode(SWD_CLOCK_REAL, 1);
        outside_plugins_reset();
    }
    static bool wait_ready(const swd_plugin_ctx_t &c) {
        // Gives up after 5000 polls of 1 ms, so a flag that is never set fails the test instead of
        // hanging it.
        for (int i = 0; i < 5000 && !__atomic_load_n(&c.ready, __ATOMIC_ACQUIRE); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // real time: the clock may be stepped
        return c.ready == 1;
    }
};

TEST_F(OutsidePlugins, EachRegistersItsOperationsAndMask) {
    struct Case {
        swd_plugin_init_fn init;
        const char *name;
        uint32_t mask;
    } cases[] = {
        {ledmgr_plugin_init, "ledmgr", 0},
        {slice_mgr_lib_init, "slice_mgr", SWD_PLUGIN_ISR_TYPE_SLICE | SWD_PLUGIN_ISR_TYPE_HOST},
        {sfe_swd_plugin_init, "sfe", SWD_PLUGIN_ISR_TYPE_FABRIC},
        {brenik_fan_swd_plugin_init, "brenik_fan", SWD_PLUGIN_ISR_TYPE_FT},
        {brenik_psu_swd_plugin_init, "brenik_psu", SWD_PLUGIN_ISR_TYPE_PSU},
        {halvorn_fan_swd_plugin_init, "halvorn_fan", SWD_PLUGIN_ISR_TYPE_FT},
    };
    for (const Case &c : cases) {
        swd_plugin_ctx_t ctx{};
        ASSERT_EQ(0u, c.init(&ctx)) << c.name;
        EXPECT_EQ(c.mask, ctx.isr_mask) << c.name;
        ASSERT_NE(nullptr, ctx.ops);
        EXPECT_STREQ(c.name, ctx.ops->name);
        EXPECT_TRUE(wait_ready(ctx)) << c.name;

        swd_plugin_isr_event_t ev{};
        ev.event = 1;
        ev.instance = 4;
        snprintf(ev.text, sizeof ev.text, "from %s", c.name);
        ctx.ops->role_notif(&ctx, SWD_HW_ARB_ROLE_MASTER);
        // The type need not be in the plug-in's mask, since the handler logs whatever it gets. It
        // must not be the host type, whose body has another layout. This becomes entry 1, after
        // the role at 0.
        ctx.ops->isr_handler(&ctx, SWD_PLUGIN_ISR_TYPE_FT, &ev);
        ctx.ops->nodeid_ready_notif(&ctx, 0x42);
        ctx.ops->cleanup(&ctx);
        ASSERT_EQ(4u, outside_plugins_log_count(c.name));
        outside_plugin_event_t got;
        ASSERT_EQ(0, outside_plugins_log_get(c.name, 1, &got));
        EXPECT_EQ(uint32_t(OUTSIDE_EV_ISR), got.kind);
        EXPECT_EQ(4u, got.instance);
        EXPECT_EQ("from " + std::string(c.name), got.text);
        ASSERT_EQ(0, outside_plugins_log_get(c.name, 2, &got));
        EXPECT_EQ(0x42u, got.value);
        // The reset also forgets the owner: the next ctx may have the same address, and the lookup
        // takes the first match.
        outside_plugins_reset();  // joins the ready thread before ctx goes away
    }
    outside_plugin_event_t got;
    EXPECT_EQ(ENOENT, outside_plugins_log_get(nullptr, 0, &got));
}

TEST_F(OutsidePlugins, ReadyAfterTheConfiguredDelayOnTheSimulationClock) {
    swd_clock_set_mode(SWD_CLOCK_STEPPED, 0);
    outside_plugin_cfg_t cfg;
    ASSERT_EQ(0, outside_plugin_get_cfg("sfe", &cfg));
    cfg.ready_delay_ms = 1500;
    cfg.isr_mask = SWD_PLUGIN_ISR_TYPE_FABRIC | SWD_PLUGIN_ISR_TYPE_SLICE;
    ASSERT_EQ(0, outside_plugin_set_cfg("sfe", &cfg));
    swd_plugin_ctx_t ctx{};
    ASSERT_EQ(0u, sfe_swd_plugin_init(&ctx));
    EXPECT_EQ(cfg.isr_mask, ctx.isr_mask);
    // The thread has to be asleep before the clock moves; if it started its sleep after the first
    // step, 1500 ms in total would not be enough.
    ASSERT_EQ(0, swd_clock_wait_sleepers(1, 5000));
    swd_clock_advance_ms(1000);
    EXPECT_EQ(0, __atomic_load_n(&ctx.ready, __ATOMIC_ACQUIRE));
    // 1000 + 500 reaches the configured 1500 ms exactly.
    swd_clock_advance_ms(500);
    EXPECT_TRUE(wait_ready(ctx));
}

TEST_F(OutsidePlugins, FailingInitAndBadConfiguration) {
    outside_plugin_cfg_t cfg{0, 0, 7};
    EXPECT_EQ(0, outside_plugin_set_cfg("brenik_psu", &cfg));
    swd_plugin_ctx_t ctx{};
    EXPECT_EQ(7u, brenik_psu_swd_plugin_init(&ctx));
    // The failure result 7 came back before the context was written.
    EXPECT_EQ(nullptr, ctx.ops);
    EXPECT_EQ(ENOENT, outside_plugin_set_cfg("no_such", &cfg));
    EXPECT_EQ(EINVAL, outside_plugin_get_cfg("sfe", nullptr));
    EXPECT_EQ(uint64_t(EINVAL), ledmgr_plugin_init(nullptr));
    outside_plugins_reset();
    ASSERT_EQ(0, outside_plugin_get_cfg("brenik_psu", &cfg));  // defaults back
    EXPECT_EQ(0u, cfg.init_result);
    EXPECT_EQ(uint32_t(SWD_PLUGIN_ISR_TYPE_PSU), cfg.isr_mask);
}

} // namespace
