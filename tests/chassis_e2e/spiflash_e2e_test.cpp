// The SPI-flash engine inside a line card's daemon on the default modular chassis: the card's I/O
// FPGA flash is set up on the simulated Altera core at the card's start, and a node-scope client
// of the card reaches the engine through the upgrade-device request (the busy rule, the device
// index, the block given back), as far as the engine is built.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/ipc/tests/loop_fixture.h"
#include "chassis_e2e.h"
#include "own_endpoint.h"
#include "slotwarden_node_capi.h"

namespace {

using namespace chassis_e2e;

constexpr int kCard = 1;  // a line card with the Altera core of instance 0

template <typename R> void mark(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }

// The engine's lines of a ring file (the file holds binary records around them).
std::string fpd_lines(const std::string &ring) {
    std::string out;
    for (size_t p = ring.find("[FPD]"); p != std::string::npos; p = ring.find("[FPD]", p + 1)) {
        size_t e = p;
        while (e < ring.size() && ring[e] != '\n' && ring[e] != '\0') e++;
        out += ring.substr(p, e - p) + "\n";
        p = e;
    }
    return out;
}

struct Answer {
    int32_t rc = -1;
    uint32_t device = 0, last = 0;
    std::string text;
};

// A node-scope client of the card, on its own loop, recording the upgrade-device answers.
class NodeClient {
public:
    // The client's own node address picks the card whose service the directory names.
    explicit NodeClient(int slot) : lt_("spiflash-e2e") {
        setenv("SWD_NODE_ADDR", card_address(slot).c_str(), 1);
        lt_.run([this] {
            if (slotwarden_node_handle_create(&h_, lt_.loop(), nullptr) != 0) return;
            slotwarden_node_set_user_context(h_, this);
            slotwarden_node_set_connect_callback(h_, [](slotwarden_node_handle *h, int32_t st, void *) {
                self(h)->note([&](NodeClient &c) { c.connected_ = st == 0; });
            });
            slotwarden_node_set_upgrade_device_done_callback(
                h_, [](slotwarden_node_handle *h, vidl_upgrade_device_done_msg *m, uint8_t last, int32_t, void *) {
                    Answer a;
                    if (m) {
                        a.rc = m->rec.rc, a.device = m->rec.device, a.last = last;
                        if (m->rec.error_text) a.text = m->rec.error_text;
                    }
                    self(h)->note([&](NodeClient &c) { c.answers_.push_back(a); });
                });
            // Every card publishes its node-scope service at its own address: this card's only.
            slotwarden_node_set_ds_endpoint_filter_callback(
                h_, [](slotwarden_node_handle *h, const vidl_ds_service_entry *entries, uint32_t count) {
                    vidl_vipc_endpoint ep{};
                    if (!settled(slotwarden_node_get_transport(h)) && own_endpoint(entries, count, &ep))
                        slotwarden_node_connect_with_endpoint(h, &ep, nullptr);
                });
            slotwarden_node_connect(h_, nullptr);
        });
    }
    ~NodeClient() {
        lt_.run([this] { slotwarden_node_handle_destroy(h_); });
    }
    bool wait_connected() { return wait([this] { return connected_; }); }
    // One request; its final answer.
    Answer request(uint32_t dev, uint32_t cmd) {
        size_t before;
        {
            std::lock_guard<std::mutex> g(mu_);
            before = answers_.size();
        }
        lt_.run([&] {
            vidl_upgrade_device q{};
            q.device = dev, q.command = cmd;
            mark(q, VIDL_UPGRADE_DEVICE_DEVICE_BIT);
            mark(q, VIDL_UPGRADE_DEVICE_COMMAND_BIT);
            slotwarden_node_upgrade_device(h_, &q, nullptr);
        });
        wait([&] { return answers_.size() > before && answers_.back().last; });
        std::lock_guard<std::mutex> g(mu_);
        return answers_.size() > before ? answers_.back() : Answer{};
    }

private:
    static NodeClient *self(slotwarden_node_handle *h) {
        return static_cast<NodeClient *>(slotwarden_node_get_user_context(h));
    }
    template <typename F> void note(F f) {
        std::lock_guard<std::mutex> g(mu_);
        f(*this);
        cv_.notify_all();
    }
    template <typename P> bool wait(P pred) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(30), pred);
    }

    ipc_test::LoopThread lt_;
    slotwarden_node_handle *h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    std::vector<Answer> answers_;
};

TEST(SpiflashE2e, LineCardEngineSetsUpItsFlashAndTakesRequests) {
    Chassis chassis;
    ASSERT_NO_FATAL_FAILURE(chassis.start({"swd_spiflash_e2e"}));
    ASSERT_TRUE(chassis.wait_state(cat(kCard), "CARD_READY")) << chassis.status() << chassis.diag();

    // The I/O FPGA's flash answered the engine's set-up through the real Altera library: mapped,
    // identified and its status read. (The scenario gives instance 1 no SPI core: its set-up fails
    // at the mapping, with its own text.)
    ASSERT_TRUE(chassis_run::eventually([&] {
        return has(chassis.ring(kCard, "swd_fpd"), "[FPD]: altera_fpga_spi_lib_init for = 0 ");
    }, 30)) << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    const std::string fpd = fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_FALSE(has(fpd, "cannot read SWD SPI flash identification info")) << fpd;

    setenv("SWD_DS_SOCKET", (chassis.root() + "/run/swd_dsd.sock").c_str(), 1);
    NodeClient c(kCard);
    ASSERT_TRUE(c.wait_connected());
    // The card's own map names the device; the handler thread is the part still to come.
    Answer a = c.request(0, 1);
    EXPECT_EQ(1, a.rc) << a.text;
    EXPECT_TRUE(has(a.text, cat("SPI flash operation engine not available: get meta data of "))) << a.text;
    EXPECT_TRUE(has(a.text, cat(" in 0/", kCard))) << a.text;
    EXPECT_FALSE(has(a.text, "(Unknown Device 0)")) << a.text;
    // "Every device" only for the whole-flash dump, on device 0's block, which is free again.
    a = c.request(15, 7);
    EXPECT_EQ(1, a.rc) << a.text;
    EXPECT_TRUE(has(a.text, "dump entire flash image of ")) << a.text;
    a = c.request(15, 1);
    EXPECT_EQ(22, a.rc) << a.text;
    EXPECT_EQ("Invalid device index 15", a.text);
    a = c.request(0, 5);
    EXPECT_EQ(1, a.rc) << a.text;
    EXPECT_TRUE(has(a.text, "show flash info of ")) << a.text;

    EXPECT_EQ(0, chassis.stop()) << chassis.diag();
    if (!::testing::Test::HasFailure()) chassis.remove();
}

} // namespace
