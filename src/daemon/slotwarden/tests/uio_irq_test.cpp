// An interrupt raised in the simulated chassis (`swd_sim fault`, another process) wakes the
// daemon's interrupt thread of the card's UIO device, whose handler hands it to a plug-in's ISR
// queue: card 27 of the modular chassis, its "DB-IOFPGA" device as I/O FPGA instance 1.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "../../../support/common/swd_test_mq.h"
#include "daemon_fixture.h"
#include "iofpga_access.h"
#include "iofpga_lib.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_intr.h"
#include "swd_plugin.h"
#include "swd_trace.h"

namespace {

// The window register where the simulated chassis latches a device's pending sources.
constexpr uint32_t SWD_SIM_IRQ_SOURCE = 0x100;

std::mutex mu;
std::condition_variable cv;
std::vector<std::string> seen;  // texts of the events the plug-in's ISR thread got

// The build's handler as a UIO driver runs it: block for the count, read and acknowledge the
// pending sources, hand them on. A descriptor that is no interrupt source ends the loop.
int board_handler(swd_card_info_t *, uint32_t inst, char *reason, uint32_t size) {
    const int fd = swd_cb.iofpga_inst[inst].fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return 0;
    for (;;) {
        uint32_t count = 0;
        ssize_t n = read(fd, &count, sizeof count);
        if (n != ssize_t(sizeof count)) {
            snprintf(reason, size, "interrupt read returned %zd", n);
            return 5;
        }
        uint32_t pending = 0;
        iofpga_pci_read_memory_v2(SWD_SIM_IRQ_SOURCE, &pending, uint8_t(inst));
        iofpga_pci_write_memory_v2(SWD_SIM_IRQ_SOURCE, 0, uint8_t(inst));
        swd_plugin_isr_event_t ev{};
        ev.event = 1;
        ev.instance = inst;
        snprintf(ev.text, sizeof ev.text, "instance %u interrupt %u pending 0x%x", inst, count, pending);
        swd_plugins_notif_slice_isr_event(&ev);
    }
}

void isr_handler(swd_plugin_ctx_t *, uint32_t, void *body) {
    std::lock_guard<std::mutex> g(mu);
    seen.emplace_back(static_cast<swd_plugin_isr_event_t *>(body)->text);
    cv.notify_all();
}
const swd_plugin_vft_t plugin_ops = {nullptr, nullptr, nullptr, nullptr, isr_handler, nullptr, "irq-test"};
uint64_t plugin_init(swd_plugin_ctx_t *ctx) {
    ctx->ops = &plugin_ops;
    ctx->isr_mask = SWD_PLUGIN_ISR_TYPE_SLICE;
    __atomic_store_n(&ctx->ready, 1, __ATOMIC_RELEASE);
    return 0;
}
swd_plugin_entry_t plugins[] = {{"irq-test", plugin_init, nullptr}};
void plugin_list(swd_plugin_entry_t **list, uint32_t *count) {
    *list = plugins;
    *count = 1;
}

swd_hal_vft_t hal;

} // namespace

using UioInterrupt = DaemonChassis;

TEST_F(UioInterrupt, RaisedInTheChassisReachesThePluginQueue) {
    const std::string why = swd_test_mq_prepare();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(0, swd_create_trace_buffers());
    swd_plugin_library_vtrace_init(nullptr, plugin_vtrace_main);
    ASSERT_EQ(0, swd_iofpga_pci_init(&swd_cb));
    ASSERT_GT(swd_cb.iofpga_inst[1].fd, 0) << "the DB-IOFPGA device is instance 1";
    hal.hal_board_interrupt_handler = reinterpret_cast<void *>(board_handler);
    hal.hal_get_plugin_list = reinterpret_cast<void *>(plugin_list);
    swd_hal = &hal;
    local_card_info.slot = 27;
    swd_plugins_init(&hal, &local_card_info, &chassis_info, &swd_cb);
    swd_plugins_start_isr_handler_thread();
    slotwarden_init_iofpga_interrupt_thread(&swd_cb, 0);

    // Raised from another process, as an operator or the launcher would.
    auto fault = [&](const char *bits) {
        std::string cmd = std::string(SWD_SIM_TOOL) + " fault " + root_ + " 27 irq DB-IOFPGA " + bits + " >/dev/null";
        return system(cmd.c_str());
    };
    // The thread may not block yet: a raise before that is latched and counted, and read later.
    ASSERT_EQ(0, fault("0x4"));
    std::unique_lock<std::mutex> lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [] { return seen.size() >= 1; }))
        << trace("swd_isr") << trace("plugin_main") << trace("plugin_lib_vtrace");
    EXPECT_EQ("instance 1 interrupt 1 pending 0x4", seen[0]);
    lk.unlock();
    ASSERT_EQ(0, fault("0x30"));
    lk.lock();
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [] { return seen.size() >= 2; }));
    EXPECT_EQ("instance 1 interrupt 2 pending 0x30", seen[1]);
    lk.unlock();
    uint32_t pending = 1;
    ASSERT_EQ(0, iofpga_pci_read_memory_v2(SWD_SIM_IRQ_SOURCE, &pending, 1));
    EXPECT_EQ(0u, pending) << "acknowledged";
}
