// The SPI-flash engine inside a line card's daemon on the modular chassis: the card's I/O FPGA
// flash is set up on the simulated Altera core at the card's start, and node-scope clients of the
// card upgrade, verify and dump its primary I/O FPGA image through the upgrade-device request (the
// busy rule, the handler thread, the final answer), and the FPD driver (its stand-in, driven with
// swd_fpd_drv) upgrades it through the upgrade queue; the flash chip read back afterwards. The
// standby route processor of this chassis carries the trust-anchor FPGA: its I/O FPGA image goes
// over eSPI through the card's trust-anchor chip.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chassis_e2e.h"
#include "spiflash_client.h"
#include "swd_sim_trz.h"

namespace {

using namespace chassis_e2e;

constexpr int kCard = 1;  // a line card with the Altera core of instance 0
constexpr int kTrzCard = 28;  // the route processor with the trust-anchor FPGA
constexpr uint32_t kEspiImage = 0x59100;

TEST(SpiflashE2e, LineCardUpgradesItsIoFpgaThroughTheNodeScopeService) {
    Chassis chassis;
    ASSERT_NO_FATAL_FAILURE(chassis.start({"swd_spiflash_e2e", "modular_espi"}));
    ASSERT_TRUE(chassis.wait_state(cat(kCard), "CARD_READY")) << chassis.status() << chassis.diag();

    // The I/O FPGA's flash answered the engine's set-up through the real Altera library: mapped,
    // identified and its status read. (The scenario gives instance 1 no SPI core: its set-up fails
    // at the mapping, with its own text.)
    ASSERT_TRUE(chassis_run::eventually([&] {
        return has(chassis.ring(kCard, "swd_fpd"), "[FPD]: altera_fpga_spi_lib_init for = 0 ");
    }, 30)) << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    const std::string fpd = fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_FALSE(has(fpd, "cannot read SWD SPI flash identification info")) << fpd;

    const std::string view = cat(chassis.root(), "/slot", kCard), images = view + "/images";
    std::filesystem::create_directories(images);
    const std::vector<uint8_t> first = iofpga_image(4), second = iofpga_image(5);
    write_bytes(images + "/iofpga_1.4.bin", first);
    write_bytes(images + "/iofpga_1.5.bin", second);

    setenv("SWD_DS_SOCKET", (chassis.root() + "/run/swd_dsd.sock").c_str(), 1);
    NodeClient c(kCard);
    ASSERT_TRUE(c.wait_connected());
    // The whole road: request, handler thread, image checks, the flash library on the simulated
    // core, the final answer; then the chip itself holds the image.
    Answer a = c.request(0, 2, images + "/iofpga_1.4.bin", kTextProgress, 600);
    ASSERT_EQ(0, a.rc) << a.text << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_TRUE(holds(flash_region(view), first));
    a = c.request(0, 3);
    EXPECT_EQ(0, a.rc) << a.text;
    a = c.request(0, 2, images + "/iofpga_1.4.bin");
    EXPECT_EQ(21, a.rc) << a.text;  // up to date
    // A dump comes back byte for byte, and never over an existing file.
    a = c.request(0, 6, images + "/dump.bin", 0, 300);
    EXPECT_EQ(0, a.rc) << a.text;
    EXPECT_TRUE(holds(read_bytes(images + "/dump.bin"), first));
    a = c.request(0, 6, images + "/dump.bin");
    EXPECT_EQ(22, a.rc) << a.text;
    EXPECT_TRUE(has(a.text, "exists already")) << a.text;
    // "Every device" only for the whole-flash dump.
    a = c.request(15, 1);
    EXPECT_EQ(22, a.rc) << a.text;
    EXPECT_EQ("Invalid device index 15", a.text);

    // One operation per card at a time; a client that leaves mid-upgrade does not stop it, and
    // the block is free again at its end.
    {
        NodeClient leaver(kCard);
        ASSERT_TRUE(leaver.wait_connected());
        const size_t mark = leaver.send(0, 2, images + "/iofpga_1.5.bin", kTextProgress | kForce);
        ASSERT_TRUE(leaver.progress_after(mark));
        a = c.request(0, 1);
        EXPECT_EQ(4, a.rc) << a.text;
        EXPECT_TRUE(has(a.text, "SPI flash operation already in progress in 0/")) << a.text;
    }
    ASSERT_TRUE(chassis_run::eventually([&] { return c.request(0, 1).rc == 0; }, 600))
        << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_TRUE(holds(flash_region(view), second));
    EXPECT_TRUE(has(fpd_lines(chassis.ring(kCard, "swd_fpd")), "no longer present to send reply message"));

    // The FPD driver's road: the card registered its FPDs with the driver at FPD_DRV_INIT; an
    // upgrade request of the driver goes through the queue, the FPD Upgrade thread and the handler,
    // the driver hears start and result, and the chip holds the new image.
    auto drv = [&](const std::vector<std::string> &args, int timeout_ms = 90000) {
        std::vector<std::string> a{chassis.root(), cat(kCard)};
        a.insert(a.end(), args.begin(), args.end());
        return op_tool("swd_fpd_drv", kCard, a, {}, timeout_ms);
    };
    ToolRun r;
    ASSERT_TRUE(chassis_run::eventually([&] { return has((r = drv({"list"})).out, "IOFPGA "); }, 60))
        << r.out << r.err << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_TRUE(has(r.out, "card=PQX7K-LC36-FH")) << r.out;
    const std::vector<uint8_t> third = iofpga_image(6);
    write_bytes(images + "/iofpga_1.6.bin", third);
    r = drv({"upgrade", "IOFPGA", images + "/iofpga_1.6.bin", "600", "1", "6"});
    ASSERT_EQ(0, r.status) << r.out << r.err << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    r = drv({"wait", "IOFPGA", "600"}, 610000);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "code=5 text=Programming Done")) << r.out << fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_TRUE(holds(flash_region(view), third));
    r = drv({"downloads"});
    EXPECT_TRUE(has(r.out, "IOFPGA code=3 thread=Upg-") && has(r.out, "text=Programming SPI Flash")) << r.out;
    const std::string lines = fpd_lines(chassis.ring(kCard, "swd_fpd"));
    EXPECT_TRUE(has(lines, "[FPD]: Enqueued I/O FPGA image upgrade request on")) << lines;
    EXPECT_TRUE(has(lines, "[FPD]: FPD:: Extending timeout for I/O FPGA by 600s")) << lines;
    // The other callbacks answer the running card.
    r = drv({"status", "IOFPGA"});
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "progress=100")) << r.out;
    EXPECT_EQ(0, drv({"version", "IOFPGA"}).status);
    EXPECT_EQ(0, drv({"abort", "IOFPGA"}).status);
    EXPECT_EQ(0, drv({"obfl", "IOFPGA", "upgrade", "note"}).status);
    EXPECT_NE(0, drv({"version", "NOSUCHFPD"}).status);

    // The trust-anchor FPGA: its firmware file beside the image goes first, then the image; the
    // chip authenticates it and the flash's image region holds it. A client's image names no
    // version: the directory table keeps the primary's 1.2.
    const std::string rp_view = cat(chassis.root(), "/slot", kTrzCard), rp_images = rp_view + "/images";
    std::filesystem::create_directories(rp_images + "/nofw");
    std::vector<uint8_t> fw(3000), fpga(5000);
    for (size_t i = 0; i < fw.size(); i++) fw[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; i < fpga.size(); i++) fpga[i] = uint8_t(i * 11 + 5);
    write_bytes(rp_images + "/EncryptedSPIdata_trzfw.bin", fw);
    write_bytes(rp_images + "/trz_fpga.bin", fpga);
    write_bytes(rp_images + "/nofw/trz_fpga.bin", fpga);
    NodeClient rp(kTrzCard);
    ASSERT_TRUE(rp.wait_connected());
    a = rp.request(0, 2, rp_images + "/trz_fpga.bin", kTextProgress, 300);
    ASSERT_EQ(0, a.rc) << a.text << fpd_lines(chassis.ring(kTrzCard, "swd_fpd"));
    std::vector<uint8_t> region(fpga.size()), dir(12);
    ASSERT_EQ(0, swd_sim_trz_espi_peek(rp_view.c_str(), kEspiImage, region.data(), uint32_t(region.size())));
    EXPECT_EQ(fpga, region);
    ASSERT_EQ(0, swd_sim_trz_espi_peek(rp_view.c_str(), 0, dir.data(), uint32_t(dir.size())));
    EXPECT_EQ(2, dir[10]);
    EXPECT_EQ(1, dir[11]);
    const std::string rp_fpd = fpd_lines(chassis.ring(kTrzCard, "swd_fpd"));
    EXPECT_TRUE(has(rp_fpd, "[FPD]: Image upgrade successful with an version minor 2, major 1")) << rp_fpd;
    EXPECT_TRUE(has(rp_fpd, "[FPD]: mendoro inst verion minor 2, major 1")) << rp_fpd;
    // An FPD-driver request names its version: the directory table takes it.
    auto rp_drv = [&](const std::vector<std::string> &args, int timeout_ms = 90000) {
        std::vector<std::string> v{chassis.root(), cat(kTrzCard)};
        v.insert(v.end(), args.begin(), args.end());
        return op_tool("swd_fpd_drv", kTrzCard, v, {}, timeout_ms);
    };
    ASSERT_TRUE(chassis_run::eventually([&] { return has((r = rp_drv({"list"})).out, "IOFPGA "); }, 60))
        << r.out << r.err << fpd_lines(chassis.ring(kTrzCard, "swd_fpd"));
    r = rp_drv({"upgrade", "IOFPGA", rp_images + "/trz_fpga.bin", "600", "3", "4"});
    ASSERT_EQ(0, r.status) << r.out << r.err << fpd_lines(chassis.ring(kTrzCard, "swd_fpd"));
    r = rp_drv({"wait", "IOFPGA", "600"}, 610000);
    EXPECT_TRUE(has(r.out, "code=5")) << r.out << fpd_lines(chassis.ring(kTrzCard, "swd_fpd"));
    ASSERT_EQ(0, swd_sim_trz_espi_peek(rp_view.c_str(), 0, dir.data(), uint32_t(dir.size())));
    EXPECT_EQ(4, dir[10]);
    EXPECT_EQ(3, dir[11]);
    // Without its firmware file nothing reaches the chip.
    a = rp.request(0, 2, rp_images + "/nofw/trz_fpga.bin", 0, 300);
    EXPECT_EQ(2, a.rc) << a.text;
    EXPECT_TRUE(has(a.text, rp_images + "/nofw/EncryptedSPIdata_trzfw.bin")) << a.text;

    EXPECT_EQ(0, chassis.stop()) << chassis.diag();
    if (!::testing::Test::HasFailure()) chassis.remove();
}

} // namespace
