// The fixed chassis (scenario "fixed") under `swd_sim run`: its one card runs the real daemon on
// the fixed family's build, with the outside plug-ins its package carries, reads its IDPROMs and
// answers the operator on its node-scope service.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "bootflash_sim.h"
#include "chassis_e2e.h"
#include "spiflash_client.h"
#include "swd_sim_model.h"
#include "swd_sim_psu.h"
#include "vdui.h"

namespace {

using namespace chassis_e2e;

// A register of the card's UIO window as the chassis holds it (uio0 the CPU board, uio1 the base
// board in the fixed scenario).
uint32_t window_word(const std::string &root, const char *uio, uint32_t off) {
    uint32_t v = 0xFFFFFFFF;
    std::ifstream f(cat(root, "/slot0/dev/", uio), std::ios::binary);
    f.seekg(off);
    f.read(reinterpret_cast<char *>(&v), sizeof v);
    return v;
}

// The card's faults as the fault manager holds them (swd_fm; "--active": still declared).
std::string fm_faults(const std::string &root, const char *opt) {
    std::vector<std::string> argv{"swd_fm", root, "0"};
    if (*opt) argv.push_back(opt);
    return chassis_run::run_captured(SWD_FM_TOOL, argv, nullptr, 10000).out;
}

// A trace ring's lines begin with their time stamp ("YYYY-MM-DD HH:MM:SS.UUUUUU"), which sorts as
// text; the ring wraps, so lines are found by their stamps rather than counted.
constexpr size_t kStampLen = 26;
std::vector<std::string> stamped_lines(const std::string &ring) {
    std::vector<std::string> out;
    size_t at = 0;
    while ((at = ring.find("20", at)) != std::string::npos) {
        const size_t end = ring.find('\n', at);
        std::string line = ring.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? ring.size() : end;
        if (line.size() > kStampLen && line[4] == '-' && line[10] == ' ' && line[19] == '.') out.push_back(std::move(line));
    }
    return out;
}
std::string newest_stamp(const std::string &ring) {
    std::string m;
    for (const std::string &l : stamped_lines(ring)) m = std::max(m, l.substr(0, kStampLen));
    return m;
}
// A line newer than mark holding both texts.
bool seen_since(const std::string &ring, const char *a, const char *b, const std::string &mark) {
    for (const std::string &l : stamped_lines(ring))
        if (l.substr(0, kStampLen) > mark && has(l, a) && has(l, b)) return true;
    return false;
}

// A diagnostics client's connection, closed however its test ends.
struct FixedVduiCloser {
    vdui_conn_t *c;
    ~FixedVduiCloser() { vdui_conn_close(c); }
};

// A sensor of the card by its inventory index, as a diagnostics client names it.
vdui_eid_t local_sensor(uint8_t subtype, uint16_t index, const char *name) {
    vdui_eid_t e{};
    e.card = VDUI_EID_LOCAL_CARD;
    e.type = 6;
    e.cls = 8;
    e.subtype = subtype;
    e.index = index;
    snprintf(e.path, sizeof e.path, "%s", name);
    return e;
}

// A registered client of the card's sensor service: the latest value and fault flags of each
// sensor it polls, by index, as the notifications bring them.
struct FixedSensorClient {
    vdui_conn_t *c = nullptr;
    std::map<uint16_t, uint32_t> value, faults;
    ~FixedSensorClient() {
        if (c) vdui_conn_close(c);
    }
    bool drain(int ms) {
        vdui_sensor_data_t d[16];
        const int n = vdui_conn_next_data(c, d, 16, ms);
        for (int i = 0; i < n && i < 16; i++) {
            EXPECT_EQ(0u, d[i].eid.card);  // the local slot in place of the local-card mark
            value[d[i].eid.index] = d[i].value;
            if (d[i].has_fault_flags) faults[d[i].eid.index] = d[i].fault_flags;
        }
        return n >= 0;
    }
};

// Boot loader version major.minor written into the card's boot-loader flash inst where the fixed
// family's version search finds it: the vendor text in the window at 0xd50030, the date 39 bytes
// and the version 64 bytes into it.
void install_loader(const std::string &view, uint32_t inst, const char *version) {
    std::string text(80, ' ');
    text.replace(0, 27, " American Megatrends, Inc. ");
    text.replace(39, 10, "03/27/2023");
    text.replace(64, strlen(version), version);
    std::string err;
    auto chip = swd_sim::bootflash_open_chip(view, inst, err);
    ASSERT_TRUE(chip) << err;
    chip->raw_write(0xd50030, text.data(), text.size());
}

class FixedChassisE2e : public SharedChassis<FixedChassisE2e> {
public:
    static constexpr int kWaitS = 60;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_fixed_e2e", "fixed"}); }
    // The card's "PWR" diagnostics service.
    static std::string pwr_socket() { return cat(chassis_.root(), "/slot0/run/vdui_slotwarden_PWR.sock"); }
    static void upgrade_supply0(const std::vector<uint8_t> &image, const char *file);
    // The card's image directory, with both boot loaders past 1.20 in their flashes: the family
    // programs its I/O FPGA only then.
    static std::string iofpga_images() {
        const std::string view = cat(chassis_.root(), "/slot0"), images = view + "/images";
        install_loader(view, 0, "1.22");
        install_loader(view, 1, "1.21");
        std::filesystem::create_directories(images);
        return images;
    }
    // w connected to the card's sensor service, registered, and polling eids every second.
    static void watch_sensors(FixedSensorClient &w, const std::vector<vdui_eid_t> &eids) {
        const std::string sock = cat(chassis_.root(), "/slot0/run/vdui_slotwarden.sock");
        ASSERT_TRUE(eventually([&] { return (w.c = vdui_conn_open(sock.c_str())) != nullptr; })) << ring(0, "swd_vdui");
        ASSERT_EQ(0, vdui_conn_register(w.c, 10000));
        const std::vector<uint32_t> every_second(eids.size(), 1), deltas(eids.size(), 1);
        std::vector<int32_t> results(eids.size(), -9);
        ASSERT_EQ(0, vdui_conn_config_polling(w.c, 3, eids.data(), every_second.data(), deltas.data(), uint32_t(eids.size()),
                                              results.data(), 10000));
        for (int32_t r : results) EXPECT_EQ(0, r);
    }
};

TEST_F(FixedChassisE2e, TheCardComesUpOnTheFixedBuild) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag() << run_file(0, "slotwarden.log");
    EXPECT_TRUE(has(diag(), "card 0 (RP): slotwarden pid")) << diag();
    const std::string hal = ring(0, "swd_hal_idprom");
    EXPECT_TRUE(has(hal, "RP IDPROM read Success from Base Board EEPROM Device!!")) << hal;
    EXPECT_TRUE(has(hal, "DB IDPROM read Success from Mezz Board EEPROM Device!!")) << hal;
    EXPECT_TRUE(has(hal, "Chassis Secured IDPROM read Success from QSC7 Device!!")) << hal;
    EXPECT_TRUE(has(hal, "Found right PID HVN-2RU-CH for IOFPGA 0x10171fd3")) << hal;
    const std::string idprom = ring(0, "swd_idprom");
    EXPECT_TRUE(has(idprom, "Local card board_type 0x60020100")) << idprom;
    EXPECT_TRUE(has(idprom, "Local card DOM MAC Address End: 02:5a:0f:00:00:2f")) << idprom;
    EXPECT_TRUE(has(ring(0, "swd_main"), "HW Arbitration Result = Master Role"));
    // The plug-ins the build lists start (the power-supply plug-in is the build's own).
    EXPECT_TRUE(eventually([&] { return has(ring(0, "plugin_lib_vtrace"), "to SFE Plugin plugin"); }));
    // Sensors through device objects, and the sensor service's thread serving them.
    EXPECT_TRUE(has(ring(0, "swd_main"), "Platform using device object for sensors"));
    EXPECT_TRUE(has(ring(0, "swd_devobj"), "|-Printing Mutex List End-|")) << ring(0, "swd_devobj");
    EXPECT_TRUE(eventually([&] { return has(ring(0, "swd_vdui"), "Running VDUI CAPI thread"); }));
    EXPECT_FALSE(has(ring(0, "swd_main"), "step 38 not built")) << ring(0, "swd_main");
}

TEST_F(FixedChassisE2e, OperatorReadsTheCardThroughItsService) {
    ToolRun r;
    EXPECT_TRUE(eventually([&] { return (r = tool(0, {"-n", "-c", "cardinfo"})).status == 0; })) << r.out << r.err;
    EXPECT_TRUE(has(r.out, cat(kSlotLine, 0, "\n"))) << r.out;
    EXPECT_TRUE(has(r.out, "HVN-2RU-RP")) << r.out;
    EXPECT_TRUE(has(r.out, "SIMFIX0RP")) << r.out;
    EXPECT_TRUE(has(r.out, "  Board Type               = 0x60020100\n")) << r.out;
    EXPECT_TRUE(has(r.out, "  DOM/VF End MAC Address   = 02:5a:0f:00:00:2f\n")) << r.out;
    // The I/O FPGA as the scenario made it: the CPU block's revision, then its id.
    ToolRun p = tool(0, {"-n", "-c", "peek", "-a", "0", "-v", "1"});
    EXPECT_EQ(0, p.status) << p.err;
    EXPECT_TRUE(has(p.out, " => Address 0x4: 0x10171fd3\n")) << p.out;
}

// An interrupt raised in the chassis reaches the daemon's interrupt thread of its board, which
// hands the fan-tray event to the plug-in and the board's power-off to syslog, and acknowledges
// every source it took.
TEST_F(FixedChassisE2e, RaisedInterruptsAreHandledAndAcknowledged) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    // Enabled on every board instance the card has.
    ASSERT_TRUE(eventually([&] { return has(ring(0, "swd_hal_isr"), "Interrupts enabled for the CPU board"); }));
    auto raise = [&](const std::string &args) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 irq ", args, " >/dev/null").c_str());
    };
    auto word = [&](const char *uio, uint32_t off) { return window_word(chassis_.root(), uio, off); };
    ASSERT_EQ(0, raise("IOFPGA-CPU 0x400 0x170=0x1"));
    // The event reaches the plug-in registry: queued for the fan-tray plug-in once the registry's
    // event threads run (they wait for every plug-in to be ready, the power-supply plug-in only
    // after its start-up pause), told "no plug-in registered" until then.
    EXPECT_TRUE(eventually([&] {
        const std::string p = ring(0, "plugin_lib_vtrace");
        return has(p, "Successfully enqueued ISR event for HALVORN Fan Tray plugin") ||
               has(p, "No plugin registered for Fan Tray ISR event notification");
    }));
    EXPECT_TRUE(has(ring(0, "swd_hal_isr"), "Notifying the Fan Tray plugin for Fan 0 presence change event"));
    EXPECT_TRUE(eventually([&] { return word("uio0", 0x100) == 0 && word("uio0", 0x170) == 0; }));
    EXPECT_EQ(0x7u, word("uio0", 0x174)); // the fan mask enabled again

    ASSERT_EQ(0, raise("IOFPGA-BASE 0x2000"));
    EXPECT_TRUE(eventually([&] { return has(run_file(0, "syslog.log"), "MB-IOFPGA Board shutdown Interrupt (BRD PWR OFF Interrupt)"); }))
        << run_file(0, "syslog.log");
    EXPECT_TRUE(eventually([&] { return word("uio1", 0x100) == 0; }));
    EXPECT_EQ(0x2388u, word("uio1", 0x140));
    // Every board instance's thread runs on: the trust-anchor window's has nothing to enable.
    EXPECT_TRUE(has(ring(0, "swd_hal_isr"), "Instance 3 is the trust-anchor window: no board interrupts to enable"));
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// The host's notice that the slices' power domain shuts down reaches the daemon's 100 ms poll,
// which tells the plug-ins and clears the notice.
TEST_F(FixedChassisE2e, HostEventReachesThePoll) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 reg IOFPGA-CPU 0x18=1 >/dev/null").c_str()));
    EXPECT_TRUE(eventually([&] { return window_word(chassis_.root(), "uio0", 0x18) == 0; }));
    EXPECT_TRUE(has(ring(0, "swd_hal_isr"), "Got notification from host about Slice Power Domain being shutting down"));
    EXPECT_TRUE(eventually([&] { return has(ring(0, "plugin_lib_vtrace"), "host device ISR event"); }));
}

// The daemon's fault-manager glue: registered once the node's address is known, then the CPU
// board's regulator fault asks the fault manager for the card's reload.
TEST_F(FixedChassisE2e, RegulatorFaultReachesTheFaultManager) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto all = [&] { return fm_faults(chassis_.root(), ""); };
    ASSERT_TRUE(eventually([&] { return has(all(), "component=slotwarden_fm resync end"); })) << all() << ring(0, "fmlib_main");
    ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 irq IOFPGA-CPU 0x80 0x160=0x8 >/dev/null").c_str()));
    EXPECT_TRUE(eventually([&] {
        return has(fm_faults(chassis_.root(), "--active"), "component=slotwarden_fm declare type=10 tag=1 state=1 severity=5");
    })) << all() << ring(0, "swd_hal_isr");
    EXPECT_TRUE(has(all(), "reason=CPU_FIVR_FAULT error. Triggering cold reset to recover.")) << all();
}

// The route processor's PCIe link monitor runs beside the daemon against the node's AER event
// server: a link that goes down raises its fault, and clears it when it is back.
TEST_F(FixedChassisE2e, PcieLinkMonitorDeclaresAndClearsLinkFaults) {
    ASSERT_TRUE(eventually([&] { return has(diag(), "card 0: PCIe link monitor pid"); }, 120)) << diag();
    ASSERT_TRUE(eventually([&] { return has(run_file(0, "aer_server.log"), "registered 00 00 00 00 00 00 34 12"); }))
        << run_file(0, "aer_server.log") << run_file(0, "linkmonsys.out");
    auto play = [&](const char *line) {
        std::ofstream(cat(chassis_.root(), "/slot0/run/aer_events"), std::ios::app) << line << "\n";
    };
    auto active = [&] { return fm_faults(chassis_.root(), "--active"); };
    play("event flags=1 fls=0x2041 nls=0x0041 vendor=0x8086 device=0x1521 bus=3 name=eth0");
    EXPECT_TRUE(eventually([&] { return has(active(), "component=linkmonsys_pqx declare type=59 tag=117"); }))
        << fm_faults(chassis_.root(), "") << run_file(0, "linkmonsys.log") << run_file(0, "aer_server.log");
    play("event flags=1 fls=0x2041 ls=0x0041 nls=0x2041 vendor=0x8086 device=0x1521 bus=3 name=eth0");
    EXPECT_TRUE(eventually([&] { return has(fm_faults(chassis_.root(), ""), "component=linkmonsys_pqx clear type=59 tag=117"); }))
        << fm_faults(chassis_.root(), "") << run_file(0, "linkmonsys.log");
    EXPECT_FALSE(has(active(), "tag=117")) << active();
    EXPECT_TRUE(has(run_file(0, "linkmonsys.log"), "LINK_DOWN fault cleared device [8086:1521 03:00.0]")) << run_file(0, "linkmonsys.log");
}

// The power-supply plug-in runs in the daemon: it finds the scenario's supplies, identifies them,
// builds their inventory, names the unsupported Delta supply in syslog, and follows a supply put
// in and one taken out and put back while the chassis runs.
TEST_F(FixedChassisE2e, PowerSuppliesAreFoundIdentifiedAndFollowed) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto psu = [&] { return ring(0, "psu_main"); };
    ASSERT_TRUE(eventually([&] { return has(psu(), "PSU HW init done"); }, 120)) << psu() << ring(0, "psu_err");
    const std::string first = psu();
    EXPECT_TRUE(has(first, "PEM[0] card_type = 0xab010100, SN=POG0000SIM1, PID=PWR-2KW-AC-HVN, HW_VER=1.2")) << first;
    EXPECT_TRUE(has(first, "PEM[1] card_type = 0xab010100, SN=DCI0000SIM2, PID=PWR-2KW-AC-HVN")) << first;
    EXPECT_FALSE(has(first, "PEM[2] card_type")) << first;
    EXPECT_EQ(2u, count(first, "Done with halvorn_psu_plugin_init_pem_lvl_inv")) << first;
    EXPECT_TRUE(has(first, "PSU 0: psu_get_fw_ver() call is successful. version:207.308")) << first;
    EXPECT_TRUE(eventually([&] { return has(run_file(0, "syslog.log"), "PM1: (DELTA) is not supported!!"); }))
        << run_file(0, "syslog.log");
    auto fault = [&](const std::string &args) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 psu ", args, " >/dev/null").c_str());
    };
    ASSERT_EQ(0, fault("2 insert"));
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM[2] card_type = 0xab010102, SN=ART0000SIM3, PID=PWR-2KW-DC-HVN"); }))
        << psu() << ring(0, "psu_err");
    EXPECT_TRUE(has(psu(), "PEM 2 is DC PSU")) << psu();
    ASSERT_EQ(0, fault("0 remove"));
    EXPECT_TRUE(eventually([&] { return has(psu(), "DE-INSERT with pem=0, presence=0"); })) << psu();
    const size_t seen = count(psu(), "PEM[0] card_type = 0xab010100"), soaked = count(psu(), "PEM 0 soak cnt now 0");
    ASSERT_EQ(0, fault("0 insert"));
    EXPECT_TRUE(eventually([&] { return count(psu(), "PEM[0] card_type = 0xab010100") > seen; })) << psu();
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM 0 OIR notif blocked"); })) << psu();
    // The supply put back soaks again before it would be reported.
    EXPECT_TRUE(eventually([&] { return count(psu(), "PEM 0 soak cnt now 0") > soaked; })) << psu();
    EXPECT_EQ(1u, count(run_file(0, "syslog.log"), "PM1: (DELTA) is not supported!!"));
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// The daemon decodes a supply's PMBus status registers: a supply put back with an over-temperature
// fault raised in the chassis shows it on the refresh of its insertion, and its soak starts.
TEST_F(FixedChassisE2e, SupplyStatusIsDecodedInTheDaemon) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto psu = [&] { return ring(0, "psu_main"); };
    ASSERT_TRUE(eventually([&] { return has(psu(), "PSU HW init done"); }, 120)) << psu() << ring(0, "psu_err");
    auto fault = [&](const std::string &args) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 psu ", args, " >/dev/null").c_str());
    };
    ASSERT_EQ(0, fault("2 insert"));
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM[2] card_type = 0xab010102"); })) << psu() << ring(0, "psu_err");
    const size_t out = count(psu(), "DE-INSERT with pem=2, presence=0");
    ASSERT_EQ(0, fault("2 0x7D=0x80"));
    ASSERT_EQ(0, fault("2 remove"));
    EXPECT_TRUE(eventually([&] { return count(psu(), "DE-INSERT with pem=2, presence=0") > out; })) << psu();
    ASSERT_EQ(0, fault("2 insert"));
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM 2 register [0x7d] Fault status :0x80."); })) << psu() << ring(0, "psu_err");
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM 2 under alarm soaking condition"); })) << psu();
    ASSERT_EQ(0, fault("2 0x7D=0"));
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// The power-supply plug-in's diagnostics service "PWR" runs in the daemon once its supplies have
// soaked and the node's address is known; a daxel H7 supply, the kind that takes simulated
// faults, put in slot 2 is identified.
TEST_F(FixedChassisE2e, PowerDiagnosticsService) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto psu = [&] { return ring(0, "psu_main"); };
    // Active: its socket is there (the activation's trace line may have left the wrapping ring).
    const std::string sock = pwr_socket();
    ASSERT_TRUE(eventually([&] { return access(sock.c_str(), F_OK) == 0; }, 120)) << psu() << ring(0, "psu_info");
    auto supply2 = [&](const char *what) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 psu 2 ", what, " >/dev/null").c_str());
    };
    // Out (and seen out: the plug-in scans every few seconds), another kind's IDPROM, in.
    const std::string mark = newest_stamp(psu());
    ASSERT_EQ(0, supply2("remove"));
    ASSERT_TRUE(eventually([&] { return seen_since(psu(), "PSU 2 IOFPGA val", "present:No", mark); })) << psu();
    ASSERT_EQ(0, supply2("idprom=board=0xab010204,pid=PWR-1100W-HV-HV,serial=POG0000SIM7"));
    ASSERT_EQ(0, supply2("insert"));
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM[2] card_type = 0xab010204, SN=POG0000SIM7, PID=PWR-1100W-HV-HV"); }))
        << psu() << ring(0, "psu_err");
}

// A Bel 2RU firmware script, gzipped, that streams img to the supply in block writes of 19 bytes
// and reports 50 % halfway.
std::string bel_script_gz(const std::vector<uint8_t> &img) {
    std::string s = "W0200D202\n";
    char b[16];
    for (size_t off = 0; off < img.size(); off += 19) {
        const size_t n = std::min<size_t>(19, img.size() - off);
        snprintf(b, sizeof b, "W%02X00F7%02X", unsigned(n + 2), unsigned(n));
        s += b;
        for (size_t i = 0; i < n; ++i) {
            snprintf(b, sizeof b, "%02X", img[off + i]);
            s += b;
        }
        s += "\n";
        if (off == 19 * (img.size() / 38)) s += "P32\n";
    }
    s += "W0200D203\n";
    std::string out(compressBound(uLong(s.size())) + 32, '\0');
    z_stream z{};
    EXPECT_EQ(Z_OK, deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY));
    z.next_in = reinterpret_cast<Bytef *>(s.data());
    z.avail_in = uInt(s.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = uInt(out.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&z, Z_FINISH));
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Supply 0's primary firmware upgraded with image (as the gzipped script file in the chassis's
// directory) by a diagnostics client through the daemon's "PWR" service: the request accepted, the
// status reports from running to done with the version read back, and the script's bytes received
// by the supply's firmware engine exactly.
void FixedChassisE2e::upgrade_supply0(const std::vector<uint8_t> &image, const char *file) {
    auto psu = [&] { return ring(0, "psu_main"); };
    // The firmware library upgrades only with three supplies powered: supply 2 in too.
    if (!(window_word(chassis_.root(), "uio1", 0x130) & 0x4000000)) {
        ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 psu 2 insert >/dev/null").c_str()));
    }
    const std::string sock = pwr_socket();
    vdui_conn_t *c = nullptr;
    ASSERT_TRUE(eventually([&] { return (c = vdui_conn_open(sock.c_str())) != nullptr; }, 120)) << psu() << ring(0, "psu_info");
    FixedVduiCloser closer{c};
    // The primary firmware of supply 0, named with the supply's slot id in the card field.
    vdui_eid_t fpd{};
    fpd.card = 100;
    fpd.type = 6;
    fpd.cls = 9;
    fpd.subtype = 35;
    fpd.index = 0;
    snprintf(fpd.path, sizeof fpd.path, "PM/fw-pri");
    vdui_fpga_data_t info{};
    int32_t result = -1;
    ASSERT_TRUE(eventually([&] { return vdui_conn_get_fpga_info(c, &fpd, 1, &info, &result, 10000) == 0 && result == 0; }))
        << result << psu() << ring(0, "psu_err");
    EXPECT_EQ(1u, info.upgradable);
    EXPECT_EQ(0x207u, info.run_major);
    EXPECT_EQ(0x308u, info.run_minor);

    const std::string path = cat(std::filesystem::absolute(chassis_.root()).string(), "/", file);
    std::ofstream(path, std::ios::binary) << bel_script_gz(image);
    // The script leaves the version as it was (2.7.3.8): the upgrade's read-back of this vendor
    // code takes its first and third parts.
    vdui_fpga_set_item_t item{};
    item.eid = fpd;
    snprintf(item.path, sizeof item.path, "%s", path.c_str());
    item.major = 2;
    item.minor = 3;
    const uint32_t op = 12;
    const vdui_fpga_set_req_t req{1, &item, 1, &op};
    char text[256] = "";
    ASSERT_EQ(0, vdui_conn_set_fpga_info(c, &req, &result, text, sizeof text, 10000));
    ASSERT_EQ(0, result) << text << ring(0, "psu_err");

    std::vector<vdui_fpga_data_t> reports;
    auto ended = [&] { return !reports.empty() && (reports.back().state == 3 || reports.back().state == 5); };
    EXPECT_TRUE(eventually([&] {
        vdui_fpga_data_t d[8];
        const int n = vdui_conn_next_notice(c, VDUI_NOTICE_FPGA, d, sizeof d[0], 8, 500);
        reports.insert(reports.end(), d, d + std::min(std::max(n, 0), 8));
        return n < 0 || ended();
    })) << psu() << ring(0, "psu_err");
    ASSERT_TRUE(ended()) << reports.size() << psu() << ring(0, "psu_err");
    EXPECT_EQ(2u, reports.front().state);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](const vdui_fpga_data_t &d) { return d.state == 2 && d.progress > 0; }));
    const vdui_fpga_data_t &done = reports.back();
    EXPECT_EQ(3u, done.state) << done.error_text << ring(0, "psu_err");
    EXPECT_EQ(100u, done.progress);
    EXPECT_EQ(100u, done.eid.card);
    EXPECT_EQ(2u, done.run_major);
    EXPECT_EQ(3u, done.prog_minor);

    // What the supply's script engine received, and no more.
    const std::string view = cat(chassis_.root(), "/slot0");
    swd_sim_psu_ctl_t ctl{};
    ASSERT_EQ(0, swd_sim_bus_mem(view.c_str(), 2, 0x2C4, 0x58, 0, &ctl, sizeof ctl, 0));
    EXPECT_EQ(image.size(), ctl.image_len);
    std::vector<uint8_t> got(image.size());
    ASSERT_EQ(0, swd_sim_bus_mem(view.c_str(), 2, 0x2C4, 0x58, SWD_SIM_PSU_IMAGE_AT, got.data(), got.size(), 0));
    EXPECT_EQ(image, got);
    // The item is idle again: a second information request answers it as ready.
    EXPECT_EQ(0, vdui_conn_get_fpga_info(c, &fpd, 1, &info, &result, 10000));
    EXPECT_EQ(0, result);
    EXPECT_EQ(0u, info.state);
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// A diagnostics client upgrades supply 0's primary firmware through the daemon's "PWR" service.
TEST_F(FixedChassisE2e, SupplyFirmwareUpgradedThroughThePowerService) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    std::vector<uint8_t> image(300);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 7 + 3);
    upgrade_supply0(image, "pm0_fw_pri.gz");
}

// A supply fault raised in the chassis reaches a registered diagnostics client of the "PWR" service:
// supply 0's over-temperature fault soaks, its module record then carries the fault (and its LEDs
// are reported), and when the chassis clears it a record without the fault follows.
TEST_F(FixedChassisE2e, SupplyFaultIsReportedToTheClientAndClears) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto psu = [&] { return ring(0, "psu_main"); };
    const std::string sock = pwr_socket();
    vdui_conn_t *c = nullptr;
    ASSERT_TRUE(eventually([&] { return (c = vdui_conn_open(sock.c_str())) != nullptr; }, 120)) << psu() << ring(0, "psu_info");
    FixedVduiCloser closer{c};
    // Registration for power modules (operation 1, entity type 6), then a sensor of supply 0 polled:
    // the supply's reports go to this client from then on.
    const uint32_t op[] = {1}, entity[] = {6}, reg_type[] = {1};
    const vdui_eid_register_req_t reg{1, 1, op, 1, entity, 1, reg_type};
    ASSERT_EQ(0, vdui_conn_register_req(c, &reg, 10000));
    vdui_eid_t inlet{};
    inlet.card = 100;
    inlet.type = 6;
    inlet.cls = 8;
    inlet.subtype = 25;
    snprintf(inlet.path, sizeof inlet.path, "PM/temp-inlet");
    const uint32_t every_second = 1, delta = 1;
    int32_t result = -1;
    ASSERT_EQ(0, vdui_conn_config_polling(c, 3, &inlet, &every_second, &delta, 1, &result, 10000));
    EXPECT_EQ(0, result);

    // Supply 0's latest module record and the LED records of supply 0, as notified.
    std::vector<vdui_module_data_t> modules;
    unsigned leds = 0;
    auto drain = [&] {
        vdui_module_data_t m[8];
        int n = vdui_conn_next_notice(c, VDUI_NOTICE_MODULE, m, sizeof m[0], 8, 200);
        for (int i = 0; i < n && i < 8; i++)
            if (m[i].eid.card == 100) modules.push_back(m[i]);
        vdui_led_data_t l[8];
        const int k = vdui_conn_next_notice(c, VDUI_NOTICE_LED, l, sizeof l[0], 8, 50);
        for (int i = 0; i < k && i < 8; i++) leds += l[i].eid.card == 100;
        return n >= 0 && k >= 0;
    };
    auto fault = [&](const char *what) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 psu 0 ", what, " >/dev/null").c_str());
    };
    ASSERT_EQ(0, fault("0x7D=0x80"));
    EXPECT_TRUE(eventually([&] { return drain() && !modules.empty() && modules.back().has_fault; }))
        << psu() << ring(0, "psu_err");
    EXPECT_TRUE(eventually([&] { return has(psu(), "PEM 0 register [0x7d] Fault status :0x80."); })) << psu();
    EXPECT_TRUE(has(psu(), "PEM(0) fault/warning status sent.")) << psu();
    ASSERT_FALSE(modules.empty());
    const uint32_t raised = modules.back().fault;
    EXPECT_NE(0u, raised);
    EXPECT_EQ(0xab010100u, modules.back().fru_type);
    EXPECT_TRUE(eventually([&] { return drain() && leds > 0; })) << psu() << ring(0, "psu_info");

    modules.clear();
    ASSERT_EQ(0, fault("0x7D=0"));
    EXPECT_TRUE(eventually([&] { return drain() && !modules.empty() && !(modules.back().fault & raised); }))
        << psu() << ring(0, "psu_err");
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// A diagnostics client of the card reads its sensors through the running daemon's sensor service:
// the values the simulated chips on the base board's bus give, read by the fixed build through the
// chip drivers; a voltage taken below its minimum by the chassis is reported once as a fault.
TEST_F(FixedChassisE2e, DiagnosticsClientReadsTheCardsSensors) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    FixedSensorClient w;
    ASSERT_NO_FATAL_FAILURE(watch_sensors(w, {local_sensor(25, 1, "Inlet_Temp"), local_sensor(29, 2, "P1V0_BASE"),
                                              local_sensor(29, 3, "P3V3_BASE"), local_sensor(7, 4, "I3V3_BASE")}));
    std::map<uint16_t, uint32_t> &value = w.value, &faults = w.faults;
    auto drain = [&](int ms) { return w.drain(ms); };
    EXPECT_TRUE(eventually([&] { return drain(500) && value.size() == 4; })) << ring(0, "swd_vdui") << ring(0, "swd_hal_vdui");
    EXPECT_EQ(38u, value[1]);
    EXPECT_EQ(1000u, value[2]);
    EXPECT_EQ(3300u, value[3]);
    EXPECT_EQ(1200u, value[4]);
    // P1V0 drops below its minimum of 900: raised after three polls in a row (thresholds are
    // watched from the ninth poll on).
    ASSERT_EQ(0, system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 i2c 1 0x238 0x34 ch0.v=850 >/dev/null").c_str()));
    EXPECT_TRUE(eventually([&] { return drain(500) && faults[2] == 0x20; })) << ring(0, "swd_vdui");
    EXPECT_EQ(850u, value[2]);
    EXPECT_TRUE(has(ring(0, "swd_vdui"), "sensor P1V0_BASE FAULT_MIN_LOW_THRSH raised (val 850 thres 900)"));
    // Reported once: later notifications carry no fault change for it.
    faults.erase(2);
    for (int i = 0; i < 3; i++) drain(1100);
    EXPECT_EQ(0u, faults.count(2));
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// A diagnostics client of the "PWR" service on the running card: it registers for the power
// modules and gets their module reports (the H7 supply of slot 2 among them), polls a supply's
// input voltage, raises and clears a simulated fault in the H7 supply, reads a supply's LEDs and
// has the service dump its state.
TEST_F(FixedChassisE2e, PowerServiceClientReadsSuppliesAndSimulatesAFault) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto psu = [&] { return ring(0, "psu_main"); };
    const std::string sock = pwr_socket();
    vdui_conn_t *c = nullptr;
    ASSERT_TRUE(eventually([&] { return (c = vdui_conn_open(sock.c_str())) != nullptr; }, 120)) << psu();
    FixedVduiCloser closer{c};
    const uint32_t ops[] = {1}, types[] = {6}, regs[] = {1};
    vdui_eid_register_req_t reg{1, 1, ops, 1, types};
    reg.n_third = 1, reg.third = regs;
    ASSERT_EQ(0, vdui_conn_register_req(c, &reg, 10000));
    // Module reports: the registration's bulk report, and a supply's once it has soaked.
    std::map<uint16_t, vdui_module_data_t> modules;
    auto drain_modules = [&](int ms) {
        vdui_module_data_t m[4];
        const int n = vdui_conn_next_notice(c, VDUI_NOTICE_MODULE, m, sizeof m[0], 4, ms);
        for (int i = 0; i < n && i < 4; i++) modules[m[i].eid.card] = m[i];
        return n >= 0;
    };
    EXPECT_TRUE(eventually([&] { return drain_modules(500) && modules.count(100) && modules.count(102); })) << psu();
    EXPECT_EQ(0xab010100u, modules[100].fru_type);
    EXPECT_STREQ("POG0000SIM1", modules[100].serial);
    EXPECT_EQ(1u, modules[100].state & 0x1);
    EXPECT_EQ(0xab010204u, modules[102].fru_type);
    // Supply 0's input voltage, polled every second: the chassis gives 230 V (in mV).
    auto eid = [](uint16_t card, uint8_t cls, uint8_t subtype, const char *path) {
        vdui_eid_t e{};
        e.card = card, e.type = 6, e.cls = cls, e.subtype = subtype, e.index = 0;
        snprintf(e.path, sizeof e.path, "%s", path);
        return e;
    };
    const vdui_eid_t vin = eid(100, 8, 29, "PM/volt-in");
    const uint32_t every_second[] = {1}, delta[] = {1};
    int32_t result[1] = {-9};
    ASSERT_EQ(0, vdui_conn_config_polling(c, 3, &vin, every_second, delta, 1, result, 10000));
    EXPECT_EQ(0, result[0]);
    uint32_t volts = 0;
    EXPECT_TRUE(eventually([&] {
        vdui_sensor_data_t d[8];
        const int n = vdui_conn_next_data(c, d, 8, 500);
        for (int i = 0; i < n && i < 8; i++)
            if (d[i].eid.card == 100 && d[i].eid.subtype == 29 && d[i].has_data_type) volts = d[i].value;
        return n >= 0 && volts;
    })) << psu();
    EXPECT_EQ(230000u, volts);
    // A simulated output over-voltage (3.3 V rail) in the H7 supply, refused a second time, cleared.
    vdui_test_oper_t t{};
    t.code = 2, t.has_eid = 1, t.eid = eid(102, 6, 1, "PM"), t.has_fault_bitmap = 1, t.fault_bitmap = 0x80000400;
    vdui_test_oper_answer_t a{};
    ASSERT_EQ(0, vdui_conn_run_test_oper(c, &t, &a, 10000));
    EXPECT_EQ(0, a.result) << a.error_text;
    EXPECT_TRUE(eventually([&] { return has(run_file(0, "syslog.log"), "PM2 3V3_OVP was generated by test tool"); }))
        << run_file(0, "syslog.log");
    EXPECT_TRUE(has(psu(), "Insert fault for PM2: cmd 0xfa, fault 0x20")) << psu();
    ASSERT_EQ(0, vdui_conn_run_test_oper(c, &t, &a, 10000));
    EXPECT_EQ(9, a.result);
    t.code = 4;
    ASSERT_EQ(0, vdui_conn_run_test_oper(c, &t, &a, 10000));
    EXPECT_EQ(0, a.result) << a.error_text;
    // Supply 0's OK LED read, an LED it does not have not found; the state dump written, an
    // operation it does not know refused with its reason.
    const vdui_eid_t leds[] = {eid(100, 8, 13, "PM/led-ok"), eid(100, 8, 13, "PM/led-none")};
    vdui_led_data_t l[2] = {};
    int32_t lr[2] = {-9, -9};
    ASSERT_EQ(0, vdui_conn_get_led_info(c, leds, 2, l, lr, 10000)) << psu();
    EXPECT_EQ(0, lr[0]);
    EXPECT_STREQ("PM/led-ok", l[0].eid.path);
    EXPECT_EQ(100u, l[0].eid.card);
    EXPECT_EQ(1, lr[1]);
    vdui_debug_oper_answer_t da{};
    const vdui_debug_oper_t dump{4}, unknown{7};
    ASSERT_EQ(0, vdui_conn_set_debug_oper(c, &dump, &da, 10000));
    EXPECT_EQ(0, da.status) << da.text;
    EXPECT_TRUE(has(run_file(0, "pem_dump"), "*** PEM [0] Info ***")) << run_file(0, "pem_dump");
    ASSERT_EQ(0, vdui_conn_set_debug_oper(c, &unknown, &da, 10000));
    EXPECT_EQ(9, da.status);
    EXPECT_STREQ("Unknown operation value of '7' received", da.text);
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// A node-scope client of the card upgrades its CPU board's I/O FPGA through the card's SPI-flash
// engine (the Altera core of instance 0 set up at start-up): backup copy first, then the primary,
// the request's final answer, the flash chip holding both halves of the image byte for byte, and
// the primary verified against the flash afterwards.
TEST_F(FixedChassisE2e, ClientUpgradesTheIoFpgaFlashThroughTheNodeScopeService) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    ASSERT_TRUE(eventually([&] { return has(ring(0, "swd_fpd"), "[FPD]: altera_fpga_spi_lib_init for = 0 "); }))
        << fpd_lines(ring(0, "swd_fpd"));
    EXPECT_FALSE(has(fpd_lines(ring(0, "swd_fpd")), "identification info for CPU I/O FPGA")) << fpd_lines(ring(0, "swd_fpd"));
    std::string images;
    ASSERT_NO_FATAL_FAILURE(images = iofpga_images());
    const std::vector<uint8_t> image = iofpga_image(7, true);
    write_bytes(images + "/cpu_iofpga_1.7.bin", image);
    NodeClient c(0);
    ASSERT_TRUE(c.wait_connected());
    // Each loader is read from its own flash: a backup loader too old stops the upgrade untouched.
    const std::string view = cat(chassis_.root(), "/slot0");
    ASSERT_NO_FATAL_FAILURE(install_loader(view, 1, "1.20"));
    Answer a = c.request(0, 2, images + "/cpu_iofpga_1.7.bin", kTextProgress, 600);
    EXPECT_EQ(18, a.rc) << a.text;
    EXPECT_TRUE(has(a.text, "versions 1.20 (backup) and 1.22 (primary) are not compatible")) << a.text;
    EXPECT_FALSE(holds(flash_region(view), image));
    ASSERT_NO_FATAL_FAILURE(install_loader(view, 1, "1.21"));
    a = c.request(0, 2, images + "/cpu_iofpga_1.7.bin", kTextProgress, 600);
    ASSERT_EQ(0, a.rc) << a.text << fpd_lines(ring(0, "swd_fpd"));
    EXPECT_TRUE(holds(flash_region(view), image));
    EXPECT_TRUE(holds(flash_region(view, 0), image, 0));
    a = c.request(0, 3);
    EXPECT_EQ(0, a.rc) << a.text;
    // The card's flash views as the management agent reads them: both copies' versions from the
    // metadata just programmed, the primary running; the status text of the card's I/O FPGA
    // instances ends where its room does.
    const ToolRun info = mgmt(0, "/controller/slotwarden/iofpga/flash/info/flash_location");
    EXPECT_TRUE(has(info.out, "\nCPU-IOFPGA: \n\nHW Info:\n    Manufacturer ID: Micron (0x20)\n")) << info.out << info.err;
    EXPECT_TRUE(has(info.out, "\nCPU I/O FPGA (Backup)       1.07.0   00/00/0000     65536     YES    \n"
                              "CPU I/O FPGA                1.07.0   00/00/0000     65536     YES    Active\n"))
        << info.out;
    const ToolRun status = mgmt(0, "/controller/slotwarden/iofpga/flash/status/flash_location");
    EXPECT_TRUE(has(status.out, "    Status Register         : 0x")) << status.out << status.err;
    EXPECT_TRUE(has(status.out, "    DIP Switch Position     : ")) << status.out;
    EXPECT_TRUE(has(status.out, "\nERROR: Not enough buffer to display all entries\n")) << status.out;
}

// The FPD driver upgrades the base board's I/O FPGA through the card's upgrade queue: the card
// registered its FPDs at start-up, the request goes through the queue and the FPD Upgrade thread
// (programming and the compare after it), the driver hears its start and result, and the chip
// holds the new image.
TEST_F(FixedChassisE2e, FpdDriverUpgradesAnIoFpgaThroughTheQueue) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto drv = [&](const std::vector<std::string> &args, int timeout_ms = 90000) {
        std::vector<std::string> v{chassis_.root(), "0"};
        v.insert(v.end(), args.begin(), args.end());
        return op_tool("swd_fpd_drv", 0, v, {}, timeout_ms);
    };
    ToolRun r;
    ASSERT_TRUE(eventually([&] { return has((r = drv({"list"})).out, "MB-IOFPGA "); }))
        << r.out << r.err << fpd_lines(ring(0, "swd_fpd"));
    std::string images;
    ASSERT_NO_FATAL_FAILURE(images = iofpga_images());
    const std::vector<uint8_t> image = iofpga_image(8);
    write_bytes(images + "/mb_iofpga_1.8.bin", image);
    r = drv({"upgrade", "MB-IOFPGA", images + "/mb_iofpga_1.8.bin", "600", "1", "8"});
    ASSERT_EQ(0, r.status) << r.out << r.err << fpd_lines(ring(0, "swd_fpd"));
    r = drv({"wait", "MB-IOFPGA", "600"}, 610000);
    EXPECT_EQ(0, r.status) << r.err;
    EXPECT_TRUE(has(r.out, "code=5 text=Programming Done")) << r.out << fpd_lines(ring(0, "swd_fpd"));
    EXPECT_TRUE(holds(flash_region(cat(chassis_.root(), "/slot0"), kStart, 1), image));
    EXPECT_TRUE(has(fpd_lines(ring(0, "swd_fpd")), "Enqueued")) << fpd_lines(ring(0, "swd_fpd"));
}

// Bytes waiting in a FIFO for its reader.
int fifo_queued(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    int n = -1;
    if (ioctl(fd, FIONREAD, &n) != 0) n = -1;
    close(fd);
    return n;
}

// An interrupt storm on the CPU board: fan 0's presence change raised back to back, as fast as the
// chassis takes them. The board's interrupt thread takes every count the device handed over,
// acknowledges every source, enables the fan mask again, and the daemon serves on afterwards.
TEST_F(FixedChassisE2e, InterruptStormIsTakenWholeAndTheDaemonServesOn) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    ASSERT_TRUE(eventually([&] { return has(ring(0, "swd_hal_isr"), "Interrupts enabled for the CPU board"); }));
    const std::string view = cat(chassis_.root(), "/slot0");
    uint32_t uio = 0;
    ASSERT_EQ(0, swd_sim_uio_find(view.c_str(), "IOFPGA-CPU", &uio));
    constexpr int kStorm = 2000;
    const swd_sim_irq_source_t fan{0x170, 0x1};
    int handed = 0;
    for (int i = 0; i < kStorm; i++) handed += swd_sim_raise_irq_sources(view.c_str(), uio, 0x400, &fan, 1, nullptr) == 0;
    EXPECT_EQ(kStorm, handed);
    auto word = [&](uint32_t off) { return window_word(chassis_.root(), "uio0", off); };
    const std::string fifo = cat(view, "/dev/uio", uio, ".irq");
    EXPECT_TRUE(eventually([&] { return fifo_queued(fifo) == 0 && word(0x100) == 0 && word(0x170) == 0; }))
        << fifo_queued(fifo) << " " << word(0x100) << " " << word(0x170) << ring(0, "swd_hal_isr");
    EXPECT_EQ(0x7u, word(0x174));
    EXPECT_FALSE(has(ring(0, "swd_hal_isr"), "interrupts of the board no longer handled")) << ring(0, "swd_hal_isr");
    // Serving on: its service answers, and one interrupt more is taken and acknowledged.
    EXPECT_EQ(0, tool(0, {"-n", "-c", "peek", "-a", "0", "-v", "1"}).status);
    const std::string mark = newest_stamp(ring(0, "swd_hal_isr"));
    ASSERT_EQ(0, swd_sim_raise_irq_sources(view.c_str(), uio, 0x400, &fan, 1, nullptr));
    EXPECT_TRUE(eventually([&] { return seen_since(ring(0, "swd_hal_isr"), "Notifying the Fan Tray plugin", "Fan 0", mark); }))
        << ring(0, "swd_hal_isr");
    EXPECT_TRUE(eventually([&] { return word(0x100) == 0 && word(0x170) == 0; }));
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

// A voltage taken above its maximum by the chassis, seen by a diagnostics client of the sensor
// service: raised once the daemon's polls confirm it, and cleared when the rail is back.
TEST_F(FixedChassisE2e, SensorThresholdCrossingIsSeenByADiagnosticsClient) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    FixedSensorClient w;
    ASSERT_NO_FATAL_FAILURE(watch_sensors(w, {local_sensor(29, 3, "P3V3_BASE")}));
    EXPECT_TRUE(eventually([&] { return w.drain(500) && w.value.count(3); })) << ring(0, "swd_vdui");
    auto rail = [&](const char *mv) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 i2c 1 0x238 0x34 ch1.v=", mv, " >/dev/null").c_str());
    };
    ASSERT_EQ(0, rail("3700"));
    EXPECT_TRUE(eventually([&] { return w.drain(500) && w.faults[3] == 0x40; })) << ring(0, "swd_vdui");
    EXPECT_EQ(3700u, w.value[3]);
    EXPECT_TRUE(has(ring(0, "swd_vdui"), "sensor P3V3_BASE FAULT_MIN_HI_THRSH raised (val 3700 thres 3600)"));
    ASSERT_EQ(0, rail("3300"));
    EXPECT_TRUE(eventually([&] { return w.drain(500) && w.faults[3] == 0x1; })) << ring(0, "swd_vdui");
    EXPECT_EQ(3300u, w.value[3]);
    EXPECT_TRUE(has(ring(0, "swd_vdui"), "sensor P3V3_BASE FAULT_MIN_HI_THRSH cleared"));
}

// Supply 0 taken out and put back while the chassis runs: the daemon sees it go, identifies it
// again, and its firmware is then upgraded through the power service (the supply, powered up
// afresh, receiving the whole new script).
TEST_F(FixedChassisE2e, SupplyPutBackIsUpgradedThroughThePowerService) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag();
    auto psu = [&] { return ring(0, "psu_main"); };
    ASSERT_TRUE(eventually([&] { return has(psu(), "PSU HW init done"); }, 120)) << psu() << ring(0, "psu_err");
    auto supply0 = [&](const char *what) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 psu 0 ", what, " >/dev/null").c_str());
    };
    std::string mark = newest_stamp(psu());
    ASSERT_EQ(0, supply0("remove"));
    ASSERT_TRUE(eventually([&] { return seen_since(psu(), "DE-INSERT with pem=0", "presence=0", mark); })) << psu();
    mark = newest_stamp(psu());
    ASSERT_EQ(0, supply0("insert"));
    ASSERT_TRUE(eventually([&] { return seen_since(psu(), "PEM[0] card_type = 0xab010100", "POG0000SIM1", mark); }))
        << psu() << ring(0, "psu_err");
    std::vector<uint8_t> image(420);
    for (size_t i = 0; i < image.size(); i++) image[i] = uint8_t(i * 11 + 5);
    upgrade_supply0(image, "pm0_fw_again.gz");
}

// The fixed chassis whose system board has the external alarm-contact inputs (scenario
// "fixed_alarm"): an input configured by the management agent and raised in the chassis is
// declared with the fault manager on its port, with the port's SNMP index from the inventory
// service, and cleared when the input clears.
class FixedAlarmChassisE2e : public SharedChassis<FixedAlarmChassisE2e> {
public:
    static constexpr int kWaitS = 60;

protected:
    static void SetUpTestSuite() { chassis_.start({"swd_fixed_alarm_e2e", "fixed_alarm"}); }
};

TEST_F(FixedAlarmChassisE2e, AlarmInputIsDeclaredAndClearedWithTheFaultManager) {
    ASSERT_TRUE(eventually([&] { return in_main_loop(0); }, 120)) << diag() << run_file(0, "slotwarden.log");
    ASSERT_TRUE(eventually([&] { return has(fm_faults(chassis_.root(), ""), "component=slotwarden_fm resync end"); }));
    // The agent's configuration: input 0 is the door, severity 2.
    ToolRun commit;
    ASSERT_TRUE(eventually([&] {
        commit = chassis_run::run_captured(SWD_MGMT_TOOL,
                                           {"swd_mgmt", chassis_.root(), "0", "commit", "0x45f8ca9d",
                                            "/alarm-contact-config/alarm-contact[0]/num=0",
                                            "/alarm-contact-config/alarm-contact[0]/desc=door",
                                            "/alarm-contact-config/alarm-contact[0]/severity=2"},
                                           nullptr, 30000);
        return commit.status == 0;
    })) << commit.out << commit.err << ring(0, "swd_hal_isr");
    ASSERT_TRUE(eventually([&] { return has(ring(0, "swd_hal_isr"), "pinnum 0's desc is door"); })) << ring(0, "swd_hal_isr");
    auto alarm = [&](const char *state) {
        return system(cat(SWD_SIM_TOOL, " fault ", chassis_.root(), " 0 irq IOFPGA-BASE 0x800 0x128=", state, " >/dev/null").c_str());
    };
    auto active = [&] { return fm_faults(chassis_.root(), "--active"); };
    ASSERT_EQ(0, alarm("0x10"));
    EXPECT_TRUE(eventually([&] {
        return has(active(), "component=slotwarden_fm declare type=10 tag=2 state=1 severity=2 slot=0 snmp=1001");
    })) << fm_faults(chassis_.root(), "") << ring(0, "swd_hal_isr") << ring(0, "fmlib_main");
    EXPECT_TRUE(has(active(), "object=1/0/0/0:6.45.1 reason=door")) << active();
    ASSERT_EQ(0, alarm("0x11"));
    EXPECT_TRUE(eventually([&] { return has(fm_faults(chassis_.root(), ""), "component=slotwarden_fm clear type=10 tag=2 state=2"); }))
        << fm_faults(chassis_.root(), "") << ring(0, "swd_hal_isr");
    EXPECT_FALSE(has(active(), "tag=2 ")) << active();
    EXPECT_FALSE(has(diag(), "FAILED")) << diag();
}

} // namespace
