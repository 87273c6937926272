/*
 * Builds a simulated chassis for the power supply upgrade tests and the firmware files fed to
 * them. start() stores each supply's keys, brings the chassis up from scenario_text(), then clears
 * the bus log, so xfers() shows just the traffic that follows. ctl() and image() read the
 * simulated supply's memory to check the outcome. ihex(), gzip() and ustar() nest to make an
 * archive, which put() writes to disk.
 */
#include "psu_fw_fixture.h"

#include <dirent.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>

std::string PsuFw::scenario_text() {
    std::string s = "name fixed\nplatform halvorn\n"
                    "card 27 RP board=0x60020100 fpga_id=0x1 rev=0x10002 devid=0x100 bar=0x10000000\n"
                    "uio 27 0xb0000000 0x1000 IOFPGA-CPU\n"
                    "uio 27 0xb1000000 0x1000 IOFPGA-BASE\n"
                    "uio 27 0xb2000000 0xF5000 IOFPGA-CPU BAR 2\n"
                    "pmbus 27 1 0x234 data=0x294 window_list=0x294,0x330,0x334,0x338,0x33C busy_reads=0\n"
                    "pmbus 27 1 0x230 data=0x290 window_list=0x290,0x320,0x324,0x328,0x32C busy_reads=0\n";
    // The controller addresses must agree with those ctl(), set_ctl() and image() pick: 0x234 for
    // PSU 0, 0x230 for PSU 1.
    if (!psu0_.empty()) s += "i2c 27 1 0x234 psu 0x58 " + psu0_ + "\n";
    if (!psu1_.empty()) s += "i2c 27 1 0x230 psu 0x58 " + psu1_ + "\n";
    return s;
}

// May be called repeatedly in one test, as the case loops do: a running chassis is torn down
// first. The keys are stored before SetUp() because scenario_text() reads them.
void PsuFw::start(const std::string &psu0, const std::string &psu1, uint32_t board, uint32_t powered) {
    if (started_) TearDown();
    psu0_ = psu0, psu1_ = psu1;
    SimChassis::SetUp();
    // A fatal assertion inside SetUp() returns from that function alone, so it has to be checked
    // for here.
    if (HasFatalFailure()) return;
    started_ = true;
    swd_clock_record(0); // an upgrade waits a few hundred thousand times
    ASSERT_EQ(init(27), 0) << trace();
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x4, board, 0), 0);
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x134, powered, 1), 0);
    ASSERT_EQ(iofpga_pci_write_memory_v2(0x130, powered, 1), 0);
    std::filesystem::create_directory(stage_base());
    psu_fw_set_stage_base(stage_base().c_str());
    swd_sim_bus_clear_log();
    err_[0] = '\0';
}

// Does nothing unless started_ is set, so a second call, or a test that never called start(), is
// harmless.
void PsuFw::TearDown() {
    if (!started_) return;
    psu_fw_set_stage_base(nullptr);
    started_ = false;
    SimChassis::TearDown();
}

swd_sim_psu_ctl_t PsuFw::ctl(int psu) {
    swd_sim_psu_ctl_t c{};
    EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), 1, psu ? kCtrl1 : kCtrl0, 0x58, 0, &c, sizeof c, 0), 0);
    return c;
}

void PsuFw::set_ctl(int psu, const swd_sim_psu_ctl_t &c) {
    // The last argument gives the direction, 1 to write and 0 to read; the shared buffer parameter
    // is why the const is cast away.
    ASSERT_EQ(swd_sim_bus_mem(view(27).c_str(), 1, psu ? kCtrl1 : kCtrl0, 0x58, 0, const_cast<swd_sim_psu_ctl_t *>(&c), sizeof c, 1), 0);
}

std::vector<uint8_t> PsuFw::image(int psu, size_t n) {
    std::vector<uint8_t> b(n);
    EXPECT_EQ(swd_sim_bus_mem(view(27).c_str(), 1, psu ? kCtrl1 : kCtrl0, 0x58, SWD_SIM_PSU_IMAGE_AT, b.data(), n, 0), 0);
    return b;
}

std::vector<swd_sim_bus_xfer_t> PsuFw::xfers() {
    // The first call, without a buffer, gets the count to allocate; the second fills the vector.
    std::vector<swd_sim_bus_xfer_t> x(swd_sim_bus_log(nullptr, 0));
    x.resize(swd_sim_bus_log(x.data(), x.size()));
    return x;
}

std::string PsuFw::put(const std::string &name, const std::string &bytes) {
    const std::string p = dir_ + "/" + name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
}

std::vector<std::string> PsuFw::staged() {
    std::vector<std::string> out;
    // Throws if the staging base does not exist; start() creates it.
    for (const auto &e : std::filesystem::directory_iterator(stage_base())) out.push_back(e.path().filename().string());
    return out;
}

std::string ihex(const std::vector<uint8_t> &bytes, uint32_t addr) {
    std::string s;
    char b[80];
    uint32_t upper = 0;
    auto record = [&](uint8_t type, uint16_t a, const uint8_t *d, size_t n) {
        unsigned sum = static_cast<unsigned>(n) + (a >> 8) + (a & 0xFF) + type;
        std::snprintf(b, sizeof b, ":%02X%04X%02X", static_cast<unsigned>(n), a, type);
        s += b;
        for (size_t i = 0; i < n; ++i) {
            std::snprintf(b, sizeof b, "%02X", d[i]);
            s += b;
            sum += d[i];
        }
        // Two's complement of the byte sum: the end record sums to 1 and gives FF. The outer mask
        // turns 0x100 into 00 when the sum's low byte is 0.
        std::snprintf(b, sizeof b, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
        s += b;
    };
    for (size_t off = 0; off < bytes.size(); off += 16) {
        const uint32_t a = addr + static_cast<uint32_t>(off);
        // upper starts at 0, so data below 64 KiB gets no address record; data at 0x18000 is
        // preceded by :020000040001F9. Keep addr a multiple of 16, so that no data record
        // straddles a 64 KiB boundary.
        if ((a >> 16) != upper) {
            upper = a >> 16;
            const uint8_t ext[2] = {static_cast<uint8_t>(upper >> 8), static_cast<uint8_t>(upper)};
            record(4, 0, ext, 2);
        }
        record(0, static_cast<uint16_t>(a), bytes.data() + off, std::min<size_t>(16, bytes.size() - off));
    }
    record(1, 0, nullptr, 0);
    return s;
}

std::string gzip(const std::string &data) {
    z_stream z{};
    // Adding 16 to the 15 window bits selects the gzip wrapper instead of zlib's.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&z, data.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef *>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string ustar(const std::vector<TarMember> &members) {
    std::string out;
    for (const auto &m : members) {
        char h[512] = {};
        std::snprintf(h, 100, "%s", m.name.c_str());
        std::snprintf(h + 100, 8, "%07o", 0644);
        std::snprintf(h + 108, 8, "%07o", 0);
        std::snprintf(h + 116, 8, "%07o", 0);
        std::snprintf(h + 124, 12, "%011o", static_cast<unsigned>(m.data.size()));
        std::snprintf(h + 136, 12, "%011o", 0);
        h[156] = m.type;
        std::snprintf(h + 157, 100, "%s", m.link.c_str());
        // The literal is split because "\000" would be read as one octal escape.
        std::memcpy(h + 257, "ustar\0" "00", 8);
        // The checksum is taken with its own field full of spaces. Six digits and a NUL then
        // overwrite seven of them, leaving the last space in place.
        std::memset(h + 148, ' ', 8);
        unsigned sum = 0;
        for (unsigned char c : h) sum += c;
        std::snprintf(h + 148, 8, "%06o", sum);
        out.append(h, 512);
        out += m.data;
        // Pads to a 512-byte block: 5 bytes get 507 zeros, while 0 or 512 bytes get none thanks to
        // the outer modulo.
        out.append((512 - m.data.size() % 512) % 512, '\0');
    }
    out.append(1024, '\0');
    return out;
}

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        // Arithmetic wraps at 32 bits, and bits 16 to 23 are used because the low bits of such a
        // generator repeat quickly. Seed 0 begins with 0xC6.
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return v;
}
