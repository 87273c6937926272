// The boot-loader flash board: register 0x68 of the I/O FPGA block, and the card view's files
// that the chipset controller model and its PCI function need.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "block_device.h"
#include "bootflash_sim.h"
#include "device_conf.h"
#include "regmodel.h"
#include "swd_sim_model.h"

namespace swd_sim {

BoardReg::~BoardReg() {
    if (map_) ::munmap(map_, len_);
}

// Tries the mapping once: tried_ is set before any check, so after a failure each later read goes
// through read_slow.
void BoardReg::map(int mem_fd, uint64_t at) {
    tried_ = true;
    const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    struct stat sb {};
    // The first test keeps at + 4 from wrapping. The size test matters because touching a mapped
    // page beyond the end of the file raises SIGBUS instead of returning an error.
    if (at > UINT64_MAX - 4 || ::fstat(mem_fd, &sb) != 0 || static_cast<uint64_t>(sb.st_size) < at + 4) return;
    // mmap takes only page-aligned offsets. With 4 KiB pages, a register at 0x12068 maps from
    // 0x12000 and reg_ points 0x68 bytes into the page.
    const uint64_t start = at & ~(page - 1);
    void *m = ::mmap(nullptr, page, PROT_READ, MAP_SHARED, mem_fd, static_cast<off_t>(start));
    if (m == MAP_FAILED) return;
    map_ = m;
    len_ = page;
    reg_ = reinterpret_cast<volatile const uint32_t *>(static_cast<const uint8_t *>(m) + (at - start));
}

// A failed or short read gives 0, which callers cannot tell from a register that holds 0.
uint32_t BoardReg::read_slow(int mem_fd, uint64_t at) {
    uint32_t v = 0;
    if (::pread(mem_fd, &v, 4, static_cast<off_t>(at)) != 4) return 0;
    return v;
}


namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSwSelect = 1u << 11, kBootSrc = 1u << 12;

// Base 0 accepts decimal, 0x hex and leading-zero octal, so "010" is 8. A leading sign is refused
// because strtoull would accept "-1" and wrap it to a huge number. v is written only on success.
bool parse_u64(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long r = std::strtoull(s.c_str(), &end, 0);
    if (errno || *end || r > max) return false;
    v = r;
    return true;
}

// Bit 12 tells where the card booted from; software cannot change it.
class BootCtrl : public BlockDevice {
public:
    explicit BootCtrl(uint32_t boot) : boot_(boot ? kBootSrc : 0) {}
    // Bit 12 is forced on reads as well as writes, so it is right even before software has written
    // the register. With boot 1, a write of 0x0800 is stored as 0x1800.
    void before_read(RegModel &m, uint32_t off) override { m.set(off, (m.get(off) & ~kBootSrc) | boot_); }
    void after_write(RegModel &m, uint32_t off, uint32_t, uint32_t val) override { m.set(off, (val & ~kBootSrc) | boot_); }

private:
    uint32_t boot_;
};

// Bad settings make the device absent here and the message is dropped; bootflash_setup_view
// reports the same error to its caller.
std::unique_ptr<BlockDevice> make_boot_ctrl(Chassis &ch, uint32_t inst) {
    if (inst != 0) return nullptr;
    BootflashConf c;
    std::string err;
    if (!bootflash_conf(ch.root, c, err) || !c.present) return nullptr;
    return std::make_unique<BootCtrl>(c.boot);
}

[[maybe_unused]] const bool g_registered = [] {
    register_block_device({"bootflash", kBootCtrlReg, kBootCtrlReg, make_boot_ctrl});
    return true;
}();

// Each branch tests key and value together, so an unknown key and a bad value end in the same
// message. spibase must be a nonzero multiple of 512, and its upper limit lets a 4 KiB window end
// exactly at 4 GiB, which keeps the base within 32 bits.
bool set_one(BootflashConf &c, const std::string &k, const std::string &v, std::string &err) {
    uint64_t x = 0;
    if (k == "chipset" && parse_u64(v, 4, x) && x >= 1) c.chipset = static_cast<uint32_t>(x);
    else if ((k == "chip0" || k == "chip1") && spi_nor_profile(v)) c.chip[k == "chip1"] = v;
    else if (k == "boot" && parse_u64(v, 1, x)) c.boot = static_cast<uint32_t>(x);
    else if (k == "soc" && parse_u64(v, 1, x)) c.soc = x == 1;
    else if (k == "spibase" && parse_u64(v, 0xFFFFF000ull, x) && x && !(x & 0x1FF)) c.spibase = x;
    else if (k == "time_div" && parse_u64(v, 1000000, x) && x >= 1) c.time_div = static_cast<uint32_t>(x);
    else {
        err = "bootflash." + k + "=" + v + ": not a setting of the boot-loader flash board";
        return false;
    }
    return true;
}

bool write_text(const fs::path &p, const std::string &s, std::string &err) {
    std::ofstream f(p, std::ios::trunc);
    f << s;
    if (!f) err = "cannot write " + p.string();
    return static_cast<bool>(f);
}

} // namespace

// Starts from defaults, so nothing of the caller's old c survives. The rules that join several
// settings come after the loop, once chipset, soc and spibase are all known.
bool bootflash_conf(const std::string &view, BootflashConf &c, std::string &err) {
    c = BootflashConf{};
    std::map<std::string, std::string> kv;
    if (!device_conf(view, "bootflash", kv, err)) return false;
    c.present = !kv.empty();
    for (const auto &[k, v] : kv)
        if (!set_one(c, k, v, err)) return false;
    // Where each chipset kind keeps its SPI controller (the chipset's LPC bridge, or on Denverton a
    // function of its own) and a usual window address.
    switch (c.chipset) {
    case 1: c.pci_device = 0x1F38, c.pci_fn = "0000:00:1f.0"; if (!c.spibase) c.spibase = 0xFED01000; break;
    case 2: c.pci_device = 0x8C54, c.pci_fn = "0000:00:1f.0"; if (!c.spibase) c.spibase = 0xFED1F000; break;
    case 3: c.pci_device = 0x19E0, c.pci_fn = "0000:00:1f.5"; if (!c.spibase) c.spibase = 0xFE010000; break;
    case 4: c.pci_device = 0x2310, c.pci_fn = "0000:00:1f.0"; if (!c.spibase) c.spibase = 0xFED1F000; break;
    default: break;
    }
    if (c.soc && c.chipset) {
        err = "bootflash.soc: a card reaches its boot-loader flashes through the chipset or the SoC, not both";
        return false;
    }
    // bootflash_setup_view stores the window address minus 0x3000 in the bridge's configuration
    // space, and that must be 16 KiB aligned. The default 0xFED1F000 passes and gives 0xFED1C000.
    if ((c.chipset == 2 || c.chipset == 4) && (c.spibase & 0x3FFF) != 0x3000) {
        err = "bootflash.spibase: the root complex base of this chipset puts the window at a 16 KiB boundary + 0x3000";
        return false;
    }
    if (c.chipset == 3 && (c.spibase & 0x3FFF)) {
        err = "bootflash.spibase: the Denverton SPI function's window is 16 KiB aligned";
        return false;
    }
    return true;
}

// Judges one setting alone. A pair such as chipset 2 with spibase 0xFED10200 passes here word by
// word and is refused by bootflash_conf.
bool bootflash_check_setting(const std::string &key, const std::string &value, std::string &err) {
    BootflashConf c;
    return set_one(c, key, value, err);
}

// The caller owns the returned descriptor. at is set even when the open fails, and bar plays no
// part when the UIO window is found.
int bootflash_open_board_reg(const std::string &view, uint64_t bar, uint64_t &at) {
    uint32_t uio = 0;
    if (swd_sim_uio_find(view.c_str(), "IOFPGA-CPU", &uio) == 0) {
        at = kBootCtrlReg;
        return ::open((view + "/dev/uio" + std::to_string(uio)).c_str(), O_RDONLY | O_CLOEXEC);
    }
    at = bar + SWD_SIM_REG_BLOCK_OFF + kBootCtrlReg;
    return ::open((view + "/dev/mem").c_str(), O_RDONLY | O_CLOEXEC);
}

std::string bootflash_chip_path(const std::string &view, uint32_t inst) {
    return view + "/flash/bootflash" + std::to_string(inst) + ".nor";
}

// The instance is tested before the settings are read because it indexes c.chip. The time divisor
// is applied again at each open.
std::unique_ptr<SpiNorChip> bootflash_open_chip(const std::string &view, uint32_t inst, std::string &err) {
    BootflashConf c;
    if (inst > 1 || !bootflash_conf(view, c, err)) {
        if (inst > 1) err = "no boot-loader flash instance " + std::to_string(inst);
        return nullptr;
    }
    const SpiNorProfile *p = spi_nor_profile(c.chip[inst]);
    auto chip = SpiNorChip::open(bootflash_chip_path(view, inst), *p, err);
    if (chip) chip->set_time_div(c.time_div);
    return chip;
}

bool bootflash_setup_view(const std::string &view, std::string &err) {
    BootflashConf c;
    if (!bootflash_conf(view, c, err)) return false;
    if (!c.present) return true;
    std::error_code ec;
    fs::create_directories(fs::path(view) / "flash", ec);
    // Opening the chips here makes their files and brings up a bad one at setup.
    for (uint32_t i = 0; i < 2; ++i)
        if (!bootflash_open_chip(view, i, err)) return false;
    if (!c.chipset && !c.soc) return true;

    // The controller's window lies in the card's memory file: make room for it (sparse).
    const std::string mem = view + "/dev/mem";
    // With the SoC controller the file must reach 0xF1100000; with chipset 1 at its default base,
    // 0xFED02000. A file that is already longer is left alone, so setup never cuts off another
    // window.
    const uint64_t end = c.soc ? kSocSpiBase + kSocSpiSize : c.spibase + 0x1000;
    int fd = ::open(mem.c_str(), O_RDWR | O_CLOEXEC);
    struct stat sb {};
    if (fd < 0 || ::fstat(fd, &sb) != 0 ||
        (static_cast<uint64_t>(sb.st_size) < end && ::ftruncate(fd, static_cast<off_t>(end)) != 0)) {
        // The message is built before close, which may change errno.
        err = mem + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::close(fd);
    if (c.soc) return true;

    // The PCI functions libpci finds through sysfs: a host bridge to pass over, and the chipset's.
    auto make_fn = [&](const std::string &name, uint16_t dev, uint32_t cls, const uint8_t *cfg) {
        fs::path d = fs::path(view) / "sys/bus/pci/devices" / name;
        fs::create_directories(d, ec);
        char buf[32];
        std::string res;
        // Seven empty regions, for the six BARs and the expansion ROM. Addresses are found through
        // the config bytes instead.
        for (int i = 0; i < 7; ++i) res += "0x0000000000000000 0x0000000000000000 0x0000000000000000\n";
        std::snprintf(buf, sizeof buf, "0x%04x\n", dev);
        bool ok = write_text(d / "vendor", "0x8086\n", err) && write_text(d / "device", buf, err);
        std::snprintf(buf, sizeof buf, "0x%06x\n", cls);
        ok = ok && write_text(d / "class", buf, err) && write_text(d / "irq", "0\n", err) && write_text(d / "resource", res, err);
        std::ofstream f(d / "config", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(cfg), 256);
        if (!f) err = "cannot write " + (d / "config").string();
        return ok && static_cast<bool>(f);
    };
    auto put32 = [](uint8_t *cfg, uint32_t off, uint32_t v) { std::memcpy(cfg + off, &v, 4); };
    uint8_t host[256] = {}, fn[256] = {};
    put32(host, 0, 0x8086 | 0x0C00u << 16);
    // The vendor ID fills the low half and the device ID the high half, so device 0x1F38 gives
    // 0x1F388086. The IDs must agree with the vendor and device text files that make_fn writes.
    put32(fn, 0, 0x8086 | uint32_t{c.pci_device} << 16);
    const uint32_t base = static_cast<uint32_t>(c.spibase);
    // Each kind publishes its window in a different register. With the default bases, kind 1 holds
    // 0xFED01002 at 0x54, kind 3 holds 0xFE010000 at 0x10, and kinds 2 and 4 hold 0xFED1C001 at
    // 0xF0.
    if (c.chipset == 1) put32(fn, 0x54, base | 0x2);            // SPI base, enabled
    else if (c.chipset == 3) put32(fn, 0x10, base);              // BAR 0 of the SPI function
    else put32(fn, 0xF0, (base - 0x3000) | 0x1);                 // root complex base, enabled
    fn[0xDC] = 0x0A;                                             // BIOS control: lock enable set, writes off
    // The class follows the function: kind 3 has a serial bus controller of its own, the others an
    // ISA bridge. If the host bridge cannot be written, the chipset function is not attempted.
    return make_fn("0000:00:00.0", 0x0C00, 0x060000, host) &&
           make_fn(c.pci_fn, c.pci_device, c.chipset == 3 ? 0x0C8000 : 0x060100, fn);
}

} // namespace swd_sim
