// The default modular chassis under `swd_sim run`, every card running the real daemon, driven
// and watched through swd_client_tool as an operator would: bring-up, the line cards' card
// information at the master, a card's trust-anchor access service answering a client of its
// stubs, a remote warm reset, the other operator tools (margining, the watchdog, the SPI-flash
// tools, the reimage of the other cards), removal and re-insertion, and a card daemon killed and
// started again. One chassis serves the scenarios in order.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../platform/ipc/tests/loop_fixture.h"
#include "altera_epcs_sim.h"
#include "bootflash_sim.h"
#include "chassis_e2e.h"
#include "own_endpoint.h"
#include "pqx7700_trz_srv_plugin_capi.h"

namespace {

using namespace chassis_e2e;

class ChassisToolE2e : public SharedChassis<ChassisToolE2e> {
public:
    static constexpr int kWaitS = 60;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_tool_e2e"}); }
};

TEST_F(ChassisToolE2e, EveryCardComesUpAndTheMasterShowsTheChassis) {
    for (int s : kAll) EXPECT_TRUE(eventually([&] { return in_main_loop(s); }, 120)) << "slot " << s << "\n" << diag();
    // The master publishes its rack service once its node address is known, after its main loop
    // began; a tool that finds none says so at once.
    ToolRun r;
    EXPECT_TRUE(eventually([&] { return (r = tool(kMaster, {"-r", "-c", "chassisinfo"})).status == 0; })) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  Chassis PID           : ")) << r.out;
    // Each card's node-scope service answers for its own card.
    for (int s : {1, 27}) {
        ToolRun n = tool(s, {"-n", "-c", "cardinfo"});
        EXPECT_EQ(0, n.status) << n.out << n.err;
        EXPECT_TRUE(has(n.out, cat(kSlotLine, s, "\n"))) << n.out;
    }
}

TEST_F(ChassisToolE2e, OperatorReadsCardsThroughTheirOwnServices) {
    // The line card's I/O FPGA as the scenario made it: revision, then id.
    ToolRun p = tool(1, {"-n", "-c", "peek", "-a", "0", "-v", "1"});
    EXPECT_EQ(0, p.status) << p.err;
    EXPECT_TRUE(has(p.out, " => Address 0x0: 0x20001\n => Address 0x4: 0x1601000\n")) << p.out;
    EXPECT_TRUE(has(tool(27, {"-n", "-c", "reg_hwarb"}).out, "Slot 27 HW arbitration result = Master\n"));
    EXPECT_TRUE(has(tool(28, {"-n", "-c", "reg_hwarb"}).out, "Slot 28 HW arbitration result = Slave\n"));
}

// A process of the card using its trust-anchor chip through the card's daemon: the service's client
// stubs, the directory naming the card's own service by its node address.
class TrzUser {
public:
    struct Answer {
        int32_t status = -1;
        uint32_t len = 0;
        std::vector<uint8_t> data;
        bool came = false;
    };

    explicit TrzUser(int slot) : lt_("trz-e2e") {
        setenv("SWD_NODE_ADDR", card_address(slot).c_str(), 1);
        lt_.run([this] {
            using H = pqx7700_trz_srv_plugin_handle;
            if (pqx7700_trz_srv_plugin_handle_create(&h_, lt_.loop(), nullptr) != 0) return;
            pqx7700_trz_srv_plugin_set_user_context(h_, this);
            pqx7700_trz_srv_plugin_set_connect_callback(h_, [](H *h, int32_t st, void *) {
                self(h)->note([&](TrzUser &u) { u.connected_ = st == 0; });
            });
            pqx7700_trz_srv_plugin_set_reset_resp_callback(
                h_, [](H *h, vidl_pqx7700_trz_srv_plugin_reset_resp_msg *, uint8_t, int32_t st, void *) {
                    self(h)->answer(st, 0, nullptr, 0);
                });
            pqx7700_trz_srv_plugin_set_write_resp_callback(
                h_, [](H *h, vidl_pqx7700_trz_srv_plugin_write_resp_msg *m, uint8_t, int32_t st, void *) {
                    self(h)->answer(st, m ? m->rec.write_len : 0, nullptr, 0);
                });
            pqx7700_trz_srv_plugin_set_read_resp_callback(
                h_, [](H *h, vidl_pqx7700_trz_srv_plugin_read_resp_msg *m, uint8_t, int32_t st, void *) {
                    self(h)->answer(st, m ? m->rec.read_len : 0, m ? m->rec.data : nullptr, m ? m->rec.data_size : 0);
                });
            pqx7700_trz_srv_plugin_set_mbx_read_resp_callback(
                h_, [](H *h, vidl_pqx7700_trz_srv_plugin_mbx_read_resp_msg *m, uint8_t, int32_t st, void *) {
                    self(h)->answer(st, m ? m->rec.read_len : 0, m ? m->rec.data : nullptr, m ? m->rec.data_size : 0);
                });
            pqx7700_trz_srv_plugin_set_ds_endpoint_filter_callback(
                h_, [](H *h, const vidl_ds_service_entry *entries, uint32_t count) {
                    vidl_vipc_endpoint ep{};
                    if (!settled(pqx7700_trz_srv_plugin_get_transport(h)) && own_endpoint(entries, count, &ep))
                        pqx7700_trz_srv_plugin_connect_with_endpoint(h, &ep, nullptr);
                });
            pqx7700_trz_srv_plugin_connect(h_, nullptr);
        });
    }
    ~TrzUser() {
        lt_.run([this] { pqx7700_trz_srv_plugin_handle_destroy(h_); });
        unsetenv("SWD_NODE_ADDR");
    }
    bool wait_connected() { return wait([this] { return connected_; }, 60); }
    Answer reset() {
        return call([](pqx7700_trz_srv_plugin_handle *h) {
            vidl_pqx7700_trz_srv_plugin_reset_req q{};
            return pqx7700_trz_srv_plugin_reset_req(h, &q, nullptr);
        });
    }
    Answer write(const std::vector<uint8_t> &data) {
        return call([&](pqx7700_trz_srv_plugin_handle *h) {
            vidl_pqx7700_trz_srv_plugin_write_req q{};
            q.write_len = uint32_t(data.size());
            q.data = const_cast<uint8_t *>(data.data()), q.data_size = data.size();
            set(q, VIDL_PQX7700_TRZ_SRV_PLUGIN_WRITE_REQ_WRITE_LEN_BIT);
            set(q, VIDL_PQX7700_TRZ_SRV_PLUGIN_WRITE_REQ_DATA_BIT);
            return pqx7700_trz_srv_plugin_write_req(h, &q, nullptr);
        });
    }
    Answer read(uint32_t len) {
        return call([&](pqx7700_trz_srv_plugin_handle *h) {
            vidl_pqx7700_trz_srv_plugin_read_req q{};
            q.read_len = len;
            set(q, VIDL_PQX7700_TRZ_SRV_PLUGIN_READ_REQ_READ_LEN_BIT);
            return pqx7700_trz_srv_plugin_read_req(h, &q, nullptr);
        });
    }
    Answer mbx_read(uint32_t len) {
        return call([&](pqx7700_trz_srv_plugin_handle *h) {
            uint8_t req[4] = {1, 2, 3, 4};
            vidl_pqx7700_trz_srv_plugin_mbx_read_req q{};
            q.write_len = 4, q.read_len = len, q.data = req, q.data_size = 4;
            for (unsigned b : {VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_WRITE_LEN_BIT,
                               VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_READ_LEN_BIT,
                               VIDL_PQX7700_TRZ_SRV_PLUGIN_MBX_READ_REQ_DATA_BIT})
                set(q, b);
            return pqx7700_trz_srv_plugin_mbx_read_req(h, &q, nullptr);
        });
    }

private:
    template <typename R> static void set(R &r, unsigned bit) { r.present[bit / 8] |= uint8_t(1u << (bit % 8)); }
    static TrzUser *self(pqx7700_trz_srv_plugin_handle *h) {
        return static_cast<TrzUser *>(pqx7700_trz_srv_plugin_get_user_context(h));
    }
    template <typename F> void note(F f) {
        std::lock_guard<std::mutex> g(mu_);
        f(*this);
        cv_.notify_all();
    }
    void answer(int32_t st, uint32_t len, const uint8_t *data, uint64_t size) {
        note([&](TrzUser &u) {
            u.last_.status = st, u.last_.len = len, u.last_.came = true;
            u.last_.data.assign(data, data ? data + size : data);
        });
    }
    template <typename P> bool wait(P pred, int seconds) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(seconds), pred);
    }
    Answer call(const std::function<int32_t(pqx7700_trz_srv_plugin_handle *)> &send) {
        {
            std::lock_guard<std::mutex> g(mu_);
            last_ = Answer{};
        }
        int32_t rc = -1;
        lt_.run([&] { rc = send(h_); });
        EXPECT_EQ(0, rc);
        wait([this] { return last_.came; }, 30);
        std::lock_guard<std::mutex> g(mu_);
        return last_;
    }

    ipc_test::LoopThread lt_;
    pqx7700_trz_srv_plugin_handle *h_ = nullptr;
    std::mutex mu_;
    std::condition_variable cv_;
    bool connected_ = false;
    Answer last_;
};

// The line card's own chip, over its I/O FPGA's I2C controller through the card's build: the
// simulated chip's application answers a request with the request.
TEST_F(ChassisToolE2e, LineCardServesItsTrustAnchorChipToItsProcesses) {
    TrzUser u(1);
    ASSERT_TRUE(u.wait_connected()) << ring(1, "swd_trz_capi");
    const std::vector<uint8_t> request = {0x51, 0x53, 0x43, 0x37, 0x00, 0x2A};
    TrzUser::Answer a = u.write(request);
    EXPECT_TRUE(a.came);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(6u, a.len);
    a = u.read(6);
    EXPECT_EQ(0, a.status);
    EXPECT_EQ(request, a.data);
    a = u.reset();
    EXPECT_TRUE(a.came);
    EXPECT_EQ(0, a.status);
    // Refusals are answered too: a read beyond 1000 bytes, and the mailbox this card has not.
    a = u.read(1001);
    EXPECT_TRUE(a.came);
    EXPECT_EQ(22, a.status);
    a = u.mbx_read(16);
    EXPECT_TRUE(a.came);
    EXPECT_EQ(95, a.status);
    EXPECT_TRUE(has(ring(1, "swd_trz_capi"), "[TRZPH2 NODE CAPI]: Slotwarden TRZ Srvc CAPI Server Activated"));
}

TEST_F(ChassisToolE2e, LineCardsCardInfoReachesTheMaster) {
    ToolRun r;
    EXPECT_TRUE(eventually([&] {
        r = oir_list();
        return r.status == 0 && has(r.out, cat(kSlotLine, "1\n")) && has(r.out, cat(kSlotLine, "2\n")) && has(r.out, cat(kSlotLine, "5\n"));
    })) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  Card Type                = LC\n"));
    // The IDPROM the line card synced, as the master hands it out.
    ToolRun d = tool(kMaster, {"-r", "-c", "dump_idprom", "-t", "card", "-s", "5"});
    EXPECT_EQ(0, d.status) << d.err;
    EXPECT_TRUE(has(d.out, "\nSLOT 5 IDPROM DATA:\n")) << d.out;
    EXPECT_TRUE(has(d.out, "PQX7K-LC24-QH")) << d.out;
}

TEST_F(ChassisToolE2e, StandbyRpHearsEveryLineCardsInsertion) {
    for (int s : {1, 2, 5})
        EXPECT_TRUE(eventually([&] {
            return has(ring(28, "swd_main"), cat("0/", s, " - OIR event EV_INSERTED synced to slave RP"));
        })) << "slot " << s;
}

// With the ARM build beside this one (as make test builds it), the system controller runs the
// 32-bit ARM daemon under qemu-arm; else the daemon of the other cards.
TEST_F(ChassisToolE2e, SystemControllerSyncsAndAnswersOnItsOwnService) {
    if (sc_own_build()) printf("system controller: ARM daemon under qemu-arm\n");
    EXPECT_TRUE(eventually([&] { return has(ring(kMaster, "swd_rack_capi"), sync_trace(29)); }));
    ToolRun n = tool(29, {"-n", "-c", "cardinfo"});
    EXPECT_EQ(0, n.status) << n.err;
    EXPECT_TRUE(has(n.out, cat(kSlotLine, "29\n", "  Card Type                = SC\n"))) << n.out;
}

TEST_F(ChassisToolE2e, RemoteWarmResetRoundTrip) {
    ToolRun r = tool(kMaster, {"-r", "-c", "reset", "-m", "warm", "-s", "5"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, " => Reset operation completed on slot 5!")) << r.out << r.err;
    // The master's machine for the card took the request before the reply went out.
    EXPECT_TRUE(has(ring(kMaster, "swd_sm_event"), "0/5 - Received ev_warm_reset_req"));
    // The card is still served afterwards.
    EXPECT_TRUE(eventually([&] { return has(oir_list().out, cat(kSlotLine, "5\n")); }));
}

// The operator margins a line card up and back through the master, and reads the register on the
// card itself.
TEST_F(ChassisToolE2e, VoltageMarginingOfALineCardUpAndBack) {
    ToolRun r = op_tool("vmarg_config_tool", kMaster, {"-l", "0/1", "-m", "3"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Configuring the following card with voltage margining value of 3%:\n  0/1 [")) << r.out;
    EXPECT_TRUE(has(r.out, "]: Configuring ... DONE\n")) << r.out;
    ToolRun p = tool(1, {"-n", "-c", "peek", "-a", "0x3c"});
    EXPECT_TRUE(has(p.out, " => Address 0x3c: 0x3\n")) << p.out << p.err;
    // Every card's value; a card just reset answers once the master reaches its daemon again.
    EXPECT_TRUE(eventually([&] { return (r = op_tool("vmarg_config_tool", kMaster, {"-s"})).status == 0; }))
        << r.out << r.err;
    EXPECT_TRUE(has(r.out, "  0/1       ")) << r.out;
    EXPECT_TRUE(has(r.out, "  0/21      ")) << r.out;
    r = op_tool("vmarg_config_tool", kMaster, {"-l", "0/1", "-m", "0"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    r = op_tool("vmarg_config_tool", kMaster, {"-l", "0/1"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "     0\n")) << r.out;
}

// The master RP's I/O FPGA watchdog from its shell, through the library and the card's view.
TEST_F(ChassisToolE2e, IoFpgaWatchdogKickDisableAndState) {
    const std::vector<std::pair<std::string, std::string>> view = {{"SWD_SIM_ROOT", cat(chassis_.root(), "/slot", kMaster)},
                                                                   {"SWD_SIM_MODEL_LIBS", SWD_SIM_MODEL_LIB}};
    struct Step {
        std::vector<std::string> args;
        const char *out;
    } steps[] = {
        {{"-s", "60"}, "Watchdog successfully configured\n"}, {{"-g"}, "Watchdog state: Running\n"},
        {{"-k"}, "Watchdog successfully kicked\n"},           {{"-d"}, "Watchdog successfully disabled\n"},
        {{"-g"}, "Watchdog state: Disabled\n"},
    };
    for (const Step &s : steps) {
        ToolRun r = op_tool("iofpga_wdog_test_tool", kMaster, s.args, view);
        EXPECT_EQ(0, r.status) << s.args[0] << r.err;
        EXPECT_EQ(s.out, r.out) << s.args[0] << r.err;
    }
}

// The SPI-flash tools through a card's own daemon: every device of a line card shown; the master
// RP's boot-loader flashes dumped, compared and verified, the dump checked against the chip; a line
// card's I/O FPGA image verified, shown and compared.
TEST_F(ChassisToolE2e, SpiFlashToolsOnTheMastersFlashes) {
    // Every device of a line card's walk, its I/O FPGA images read from the flash behind the card's
    // Altera core (erased: all ones); the walk of the flash chips stops at the boot loader it has not.
    ToolRun r = op_tool("spiflash_show_tool", 1, {});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    for (const char *row : {"  I/O FPGA                   65535.65535 ", "  I/O FPGA (Backup)          65535.65535 ",
                            "  Bootloader               ", "  Bootloader (Backup)      ", "  Corvid FPGA              "})
        EXPECT_TRUE(has(r.out, row)) << row << "\n" << r.out << r.err;
    r = op_tool("spiflash_show_tool", 1, {"-m"});
    EXPECT_TRUE(has(r.out, "\nI/O FPGA SPI Flash HW Info:\n          Manufacturer ID: 0x20\n")) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "Failed to get SPI flash info (Failed to get SPI flash identification info for Bootloader)"))
        << r.err;

    const std::string view = cat(chassis_.root(), "/slot", kMaster), images = view + "/images";
    ASSERT_EQ(0, system(cat("mkdir -p '", images, "'").c_str()));
    std::string err;
    auto chip = swd_sim::bootflash_open_chip(view, 0, err);
    ASSERT_TRUE(chip) << err;
    std::vector<uint8_t> pattern(0x20000);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = uint8_t(i * 7 + (i >> 11));
    chip->raw_write(0, pattern.data(), pattern.size());
    r = op_tool("spiflash_dump_tool", kMaster, {"-t", "bootldr", "-o", images + "/bootldr.bin"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, cat("'", images, "/bootldr.bin' file dump completed!\n"))) << r.out;
    std::ifstream f(images + "/bootldr.bin", std::ios::binary);
    std::vector<uint8_t> dumped((std::istreambuf_iterator<char>(f)), {});
    std::vector<uint8_t> held(dumped.size());
    chip->raw_read(0, held.data(), held.size());
    EXPECT_GE(dumped.size(), pattern.size());
    EXPECT_TRUE(dumped == held) << dumped.size() << " bytes dumped";
    EXPECT_TRUE(std::equal(pattern.begin(), pattern.end(), dumped.begin()));

    // This board's ME region covers its boot-loader entry, which a compare leaves out.
    r = op_tool("spiflash_compare_tool", kMaster, {"-t", "bootldr", "-i", images + "/bootldr.bin"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Bootloader image compare successful\n")) << r.out;
    // The backup's is compared byte for byte: its dump matches, a changed copy fails in every run.
    r = op_tool("spiflash_dump_tool", kMaster, {"-t", "bootldr", "-b", "-o", images + "/backup.bin"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = op_tool("spiflash_compare_tool", kMaster, {"-t", "bootldr", "-b", "-i", images + "/backup.bin"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Bootloader (Backup) image compare successful\n")) << r.out;
    std::ifstream bf(images + "/backup.bin", std::ios::binary);
    std::vector<uint8_t> backup((std::istreambuf_iterator<char>(bf)), {});
    ASSERT_GT(backup.size(), 0x200000u);
    backup[0x200000] ^= 0x10;
    std::ofstream(images + "/changed.bin", std::ios::binary)
        .write(reinterpret_cast<const char *>(backup.data()), std::streamsize(backup.size()));
    r = op_tool("spiflash_compare_tool", kMaster, {"-t", "bootldr", "-b", "-i", images + "/changed.bin", "-r", "2"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "[RUN #2] ERROR: Failed to compare Bootloader (Backup) image (Image verification failed at "
                           "offset 0x200000,"))
        << r.err;

    // The line card's I/O FPGA flash holds an image made as an FPD package carries it, put on the
    // chip as a programmer would: verified against its metadata, shown with its version, compared
    // byte for byte with its file, and a changed byte on the chip fails the verify. Its flash is
    // read byte by byte through the Altera core: one compare of the 4 MiB region is the most this
    // case can afford. Erased again afterwards, as the cases after found it.
    const std::string lc_images = cat(chassis_.root(), "/slot1/images"), file = lc_images + "/iofpga_1.4.bin";
    ASSERT_EQ(0, system(cat("mkdir -p '", lc_images, "'").c_str()));
    r = op_tool("swd_fpd_image", 1, {file, "object=2", "version=1.4", "start=0x400000", "size=0x400000",
                                     "metadata=0x7E0000", "signature=0x7F0000"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::ifstream lf(file, std::ios::binary);
    const std::vector<uint8_t> image((std::istreambuf_iterator<char>(lf)), {});
    ASSERT_EQ(0x800000u, image.size());
    auto lc_chip = swd_sim::epcs_open_chip(cat(chassis_.root(), "/slot1"), 0, err);
    ASSERT_TRUE(lc_chip) << err;
    lc_chip->raw_write(0x400000, image.data() + 0x400000, 0x400000);
    struct Erase {
        swd_sim::SpiNorChip &chip;
        ~Erase() {
            const std::vector<uint8_t> erased(0x400000, 0xFF);
            chip.raw_write(0x400000, erased.data(), erased.size());
        }
    } erase{*lc_chip};
    r = op_tool("spiflash_verify_tool", 1, {"-t", "iofpga"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "SLOT 1: I/O FPGA image verification successful\n")) << r.out;
    r = op_tool("spiflash_show_tool", 1, {});
    EXPECT_TRUE(has(r.out, " 1.04     01/01/2026 ")) << r.out << r.err;
    r = op_tool("spiflash_compare_tool", 1, {"-t", "iofpga", "-i", file});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "I/O FPGA image compare successful\n")) << r.out;
    const uint8_t flipped = uint8_t(image[0x400100] ^ 0x01);
    lc_chip->raw_write(0x400100, &flipped, 1);
    r = op_tool("spiflash_verify_tool", 1, {"-t", "iofpga"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "SLOT 1: ERROR: Failed to verify I/O FPGA image (")) << r.out << r.err;
    // A boot loader's flash holds no metadata to verify it against: the daemon says so.
    r = op_tool("spiflash_verify_tool", kMaster, {"-t", "bootldr"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, cat("SLOT ", kMaster, ": ERROR: Failed to verify Bootloader image (Verify is not supported")))
        << r.out << r.err;
}

TEST_F(ChassisToolE2e, RemovedCardLeavesAndComesBack) {
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), sync_trace(2));
    ASSERT_TRUE(sim("remove", 2));
    EXPECT_TRUE(eventually([&] { return daemon_pid(2) > 0 && has(diag(), "card 2: removed"); })) << diag();
    ASSERT_TRUE(sim("insert", 2));
    EXPECT_TRUE(eventually([&] { return count(ring(kMaster, "swd_rack_capi"), sync_trace(2)) > syncs; }, 120)) << diag();
    EXPECT_TRUE(eventually([&] { return has(oir_list().out, cat(kSlotLine, "2\n")); }));
}

TEST_F(ChassisToolE2e, KilledCardDaemonIsRestartedAndPeersReconnect) {
    const int pid = daemon_pid(1);
    ASSERT_GT(pid, 0) << diag();
    const size_t syncs = count(ring(kMaster, "swd_rack_capi"), sync_trace(1));
    const std::string before = oir_list().out;
    ASSERT_EQ(0, kill(pid, SIGKILL));
    EXPECT_TRUE(eventually([&] { return has(diag(), "card 1: FAILED"); })) << diag();
    // The operator's way to start a card's daemon again: out and back in.
    ASSERT_TRUE(sim("remove", 1));
    // A card without a daemon leaves no line when it goes: give the launcher's 10 ms presence
    // watch a few rounds to see it out before it comes back.
    usleep(300000);
    ASSERT_TRUE(sim("insert", 1));
    EXPECT_TRUE(eventually([&] { return restarted(1, pid); })) << diag();
    EXPECT_TRUE(eventually([&] { return count(ring(kMaster, "swd_rack_capi"), sync_trace(1)) > syncs; }, 120)) << diag();
    // The master still knows every card it knew.
    ToolRun after;
    EXPECT_TRUE(eventually([&] {
        after = oir_list();
        for (int s : {1, 2, 5}) if (!has(after.out, cat(kSlotLine, s, "\n"))) return false;
        return true;
    })) << before << "\n----\n" << after.out;
    ToolRun n = tool(1, {"-n", "-c", "cardinfo"});
    EXPECT_EQ(0, n.status) << n.err;
}

// Last, as it resets every other card: the operator reimages the remote cards from the master's
// shell; the master's machine takes a warm reset for each and none for itself.
TEST_F(ChassisToolE2e, ReimageOfTheOtherCards) {
    auto resets = [](int s) { return count(ring(kMaster, "swd_sm_event"), cat("0/", s, " - Received ev_warm_reset_req")); };
    std::map<int, size_t> before;
    for (int s : {1, 2, 5, 27}) before[s] = resets(s);
    const std::string view = cat(chassis_.root(), "/slot", kMaster);
    ToolRun r = op_tool("reimage_chassis_tool", kMaster, {"-o", "-n"}, {{"SWD_SIM_ROOT", view}});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Following cards will be reset to restart reimage operation")) << r.out;
    EXPECT_TRUE(has(r.out, "  *   0/1: ")) << r.out;
    EXPECT_FALSE(has(r.out, "  *  0/27: ")) << r.out;
    for (int s : {1, 2, 5}) EXPECT_TRUE(eventually([&] { return resets(s) > before[s]; })) << "slot " << s;
    EXPECT_EQ(before[27], resets(27));
    // The master's board is no early one: no register was written.
    EXPECT_FALSE(std::ifstream(view + "/pcimemwrite.log").good());
}

}  // namespace
