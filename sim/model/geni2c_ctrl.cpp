// The I/O FPGA's generic I2C controller (1 to 4 register-address bytes, 1 to 4 data bytes) and the
// Broadcom PHYs/retimers behind it, which the slice and fabric PCI work-arounds program through
// their indirect register write. A card carries it when its scenario card words say so:
//   geni2c.regs=A|B        the register set (A: control 0x2B0, B: control 0x224)
//   geni2c.inst=N          the I/O FPGA instance holding it (default 0)
//   geni2c.phyK=BUS:ADDR   PHY K (0..7) on bus BUS at 7-bit address ADDR
//   geni2c.busy_reads=N    status reads that show BUSY after a GO (default 2)
//   geni2c.fault=nack:N | nack:always | busy_forever | phy_never_done
// A GO word runs one transfer: BUSY for busy_reads status reads, then NACK when nobody answers at
// the word's bus and address. A PHY applies a register write when its start bit (0x3108C bit 0)
// is set: the bit clears, the write is appended to the card view's "geni2c.log" ("INST BUS ADDR
// REG VALUE", hex) and the done bit (0x31090 bit 0) comes up unless the fault says never.
#include <cstdio>
#include <map>
#include <string>

#include "block_device.h"
#include "device_conf.h"
#include "geni2c_sim.h"

namespace swd_sim {
namespace {

struct Regs {
    uint32_t ctrl, rd, wr, status, cmd;
};
constexpr Regs kSetA{0x2B0, 0x2BC, 0x2B8, 0x2C0, 0x2B4}, kSetB{0x224, 0x258, 0x254, 0x270, 0x228};

constexpr uint32_t kGo = 0x80000000u, kRead = 0x100u, kBusy = 0x100u, kNack = 0x200u;
constexpr uint32_t kPhyStart = 0x3108C, kPhyDone = 0x31090, kPhyCtl = 0x31080, kPhyData = 0x31088;
constexpr uint32_t kForever = UINT32_MAX;

struct Conf {
    Regs regs{};
    uint32_t inst = 0, busy_reads = 2, nack = 0;
    bool busy_forever = false, never_done = false;
    std::map<uint32_t, bool> phys; // (bus << 8 | addr)
};

// One setting into c; false with the reason.
bool apply(Conf &c, const std::string &k, const std::string &v, std::string &err) {
    auto bad = [&] {
        err = "bad value '" + v + "' for geni2c." + k;
        return false;
    };
    if (k == "regs") {
        if (v == "A") c.regs = kSetA;
        else if (v == "B") c.regs = kSetB;
        else return bad();
    } else if (k == "inst") {
        if (!conf_number(v, 3, c.inst)) return bad();
    } else if (k == "busy_reads") {
        if (!conf_number(v, 100000, c.busy_reads)) return bad();
    } else if (k == "fault") {
        if (v == "busy_forever") c.busy_forever = true;
        else if (v == "phy_never_done") c.never_done = true;
        else if (v == "nack:always") c.nack = kForever;
        else if (v.rfind("nack:", 0) != 0 || !conf_number(v.substr(5), 1000000, c.nack)) return bad();
    } else if (k.size() == 4 && k.rfind("phy", 0) == 0 && k[3] >= '0' && k[3] <= '7') {
        const auto colon = v.find(':');
        uint32_t bus = 0, addr = 0;
        if (colon == std::string::npos || !conf_number(v.substr(0, colon), 15, bus) || !conf_number(v.substr(colon + 1), 0x7F, addr))
            return bad();
        c.phys[bus << 8 | addr] = true;
    } else {
        err = "unknown setting geni2c." + k + " (regs, inst, phy0..phy7, busy_reads, fault)";
        return false;
    }
    return true;
}

// False for settings that are present but wrong (the reason is on stderr), or for none.
bool read_conf(const std::string &view, Conf &c) {
    bool present = false;
    if (!device_conf_apply(view, "geni2c", [&](const std::string &k, const std::string &v, std::string &e) { return apply(c, k, v, e); },
                           present) || !present)
        return false;
    if (!c.regs.ctrl) std::fprintf(stderr, "swd_sim: geni2c settings of %s: no geni2c.regs\n", view.c_str());
    return c.regs.ctrl != 0;
}

class GenI2c : public BlockDevice {
public:
    GenI2c(std::string view, Conf c) : view_(std::move(view)), c_(std::move(c)) {}

    void before_read(RegModel &m, uint32_t off) override {
        if (off != c_.regs.status || !busy_) return;
        if (c_.busy_forever) return;
        if (busy_left_ > 0) {
            --busy_left_;
            return;
        }
        complete(m);
    }

    void after_write(RegModel &m, uint32_t off, uint32_t, uint32_t val) override {
        if (off != c_.regs.ctrl || !(val & kGo)) return;
        if (busy_) return; // a GO while busy is lost, as on the part
        busy_ = true;
        word_ = val;
        busy_left_ = c_.busy_reads;
        m.set(c_.regs.status, kBusy);
        if (!busy_left_ && !c_.busy_forever) complete(m);
    }

private:
    static uint32_t mask(uint32_t n) { return n >= 4 ? 0xFFFFFFFFu : (1u << (8 * n)) - 1; }

    void complete(RegModel &m) {
        busy_ = false;
        const uint32_t bus = word_ & 0xF, addr = (word_ >> 9) & 0x7F;
        const uint32_t dlen = ((word_ >> 18) & 3) + 1, alen = ((word_ >> 16) & 3) + 1;
        if (c_.nack || !c_.phys.count(bus << 8 | addr)) {
            if (c_.nack && c_.nack != kForever) --c_.nack;
            m.set(c_.regs.status, kNack);
            return;
        }
        auto &phy = regs_[bus << 8 | addr];
        const uint32_t reg = m.get(c_.regs.cmd) & mask(alen);
        if (word_ & kRead) {
            m.set(c_.regs.rd, phy[reg] & mask(dlen));
        } else {
            phy[reg] = m.get(c_.regs.wr) & mask(dlen);
            if (reg == kPhyStart && (phy[reg] & 1)) {
                // The start bit clears itself once the write is taken.
                phy[reg] &= ~1u;
                log(bus, addr, phy[kPhyCtl] & 0xFFFF, phy[kPhyData]);
                if (!c_.never_done) phy[kPhyDone] |= 1;
            }
        }
        m.set(c_.regs.status, 0);
    }

    void log(uint32_t bus, uint32_t addr, uint32_t reg, uint32_t value) {
        if (FILE *f = std::fopen((view_ + "/geni2c.log").c_str(), "a")) {
            std::fprintf(f, "%u %x %x %x %x\n", c_.inst, bus, addr, reg, value);
            std::fclose(f);
        }
    }

    std::string view_;
    Conf c_;
    bool busy_ = false;
    uint32_t word_ = 0, busy_left_ = 0;
    std::map<uint32_t, std::map<uint32_t, uint32_t>> regs_; // PHY registers by (bus << 8 | addr)
};

std::unique_ptr<BlockDevice> make(Chassis &ch, uint32_t inst) {
    Conf c;
    if (!read_conf(ch.root, c) || c.inst != inst) return nullptr;
    return std::make_unique<GenI2c>(ch.root, std::move(c));
}

[[maybe_unused]] const bool kRegistered = [] {
    register_block_device({"geni2c", kSetB.ctrl, kSetA.status, make});
    return true;
}();

} // namespace

bool geni2c_check_setting(const std::string &key, const std::string &value, std::string &err) {
    Conf c;
    return apply(c, key, value, err);
}

} // namespace swd_sim
