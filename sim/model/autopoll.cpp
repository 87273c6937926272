// The I/O FPGA's auto-poll controller of a system controller: it refreshes the 256-byte IDPROM
// copies of the power supplies and fan trays in the fan/PSU window of the card's memory (at
// SWD_SIM_FANPSU_OFF past the card's first PCI address). A card carries it when its scenario card
// words say so:
//   autopoll.polls=N|never   reads of the poll register a started refresh stays running (default 3)
//   autopoll.psuD=SEED|nack  power supply D (0..9) answers with image bytes SEED, SEED+1, ... or
//                            does not answer; autopoll.fanD (0..2) the same for a fan tray
// A device with no word is absent: its refresh ends in NACK. Register 0x2E4 takes the supplies
// (start bit 1 << (D^1), NACK bit start << 10, copy at (D^1) * 0x100), 0x2E0 the fan trays (start
// 1 << D, NACK 1 << (16 + D), copy at 0xC00 + D * 0x100). Writing a start bit starts a refresh and
// clears that device's NACK.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "autopoll_sim.h"
#include "block_device.h"
#include "device_conf.h"
#include "swd_sim_model.h"

namespace swd_sim {
namespace {

constexpr uint32_t kFanReg = 0x2E0, kPsuReg = 0x2E4, kNever = UINT32_MAX;
constexpr int kNack = -1;

struct Conf {
    uint32_t polls = 3;
    std::map<uint32_t, int> psu, fan; // device -> image seed, or kNack
};

bool apply(Conf &c, const std::string &k, const std::string &v, std::string &err) {
    auto bad = [&] {
        err = "bad value '" + v + "' for autopoll." + k;
        return false;
    };
    if (k == "polls") {
        if (v == "never") c.polls = kNever;
        else if (!conf_number(v, 100000, c.polls)) return bad();
        return true;
    }
    const bool psu = k.rfind("psu", 0) == 0, fan = k.rfind("fan", 0) == 0;
    uint32_t dev = 0, seed = 0;
    if ((psu || fan) && conf_number(k.substr(3), psu ? 9 : 2, dev) && k.size() == 4) {
        if (v == "nack") (psu ? c.psu : c.fan)[dev] = kNack;
        else if (conf_number(v, 0xFF, seed)) (psu ? c.psu : c.fan)[dev] = static_cast<int>(seed);
        else return bad();
        return true;
    }
    err = "unknown setting autopoll." + k + " (polls, psu0..psu9, fan0..fan2)";
    return false;
}

class AutoPoll : public BlockDevice {
public:
    AutoPoll(std::string view, uint64_t bar, Conf c) : view_(std::move(view)), bar_(bar), c_(std::move(c)) {}

    void after_write(RegModel &m, uint32_t off, uint32_t old, uint32_t val) override {
        uint32_t reg = old;
        for (uint32_t n = 0; n < starts(off); ++n) {
            const uint32_t start = 1u << n;
            if (!(val & start)) continue;
            reg = (reg | start) & ~nack_bit(off, n);
            left_[key(off, n)] = c_.polls;
        }
        // Other bits of the word keep what software wrote (a NACK it writes stays until a start).
        reg |= val & ~start_mask(off);
        m.set(off, reg);
    }

    void before_read(RegModel &m, uint32_t off) override {
        uint32_t reg = m.get(off);
        for (uint32_t n = 0; n < starts(off); ++n) {
            const uint32_t start = 1u << n;
            if (!(reg & start)) continue;
            const auto &devs = off == kPsuReg ? c_.psu : c_.fan;
            const auto it = devs.find(off == kPsuReg ? n ^ 1 : n);
            if (it == devs.end() || it->second == kNack) {
                reg = (reg & ~start) | nack_bit(off, n);
                continue;
            }
            uint32_t &left = left_[key(off, n)];
            if (left == kNever) continue;
            if (left > 0) {
                --left;
                continue;
            }
            fill(off == kPsuReg ? n * 0x100 : 0xC00 + n * 0x100, static_cast<uint8_t>(it->second));
            reg &= ~start;
        }
        m.set(off, reg);
    }

private:
    static uint32_t starts(uint32_t off) { return off == kPsuReg ? 10 : off == kFanReg ? 3 : 0; }
    static uint32_t start_mask(uint32_t off) { return (1u << starts(off)) - 1; }
    static uint32_t nack_bit(uint32_t off, uint32_t n) { return off == kPsuReg ? (1u << n) << 10 : 1u << (16 + n); }
    static uint32_t key(uint32_t off, uint32_t n) { return off << 8 | n; }

    // The copy lives in the card's memory file, where every process of the card maps the window.
    void fill(uint32_t at, uint8_t seed) {
        uint8_t img[256];
        for (uint32_t i = 0; i < sizeof img; ++i) img[i] = static_cast<uint8_t>(seed + i);
        const int fd = ::open((view_ + "/dev/mem").c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
        const off_t pos = static_cast<off_t>(bar_ + SWD_SIM_FANPSU_OFF + at);
        if (fd < 0 || ::pwrite(fd, img, sizeof img, pos) != static_cast<ssize_t>(sizeof img))
            std::fprintf(stderr, "swd_sim: auto-poll copy at 0x%x of %s not written\n", at, view_.c_str());
        if (fd >= 0) ::close(fd);
    }

    std::string view_;
    uint64_t bar_;
    Conf c_;
    std::map<uint32_t, uint32_t> left_;
};

std::unique_ptr<BlockDevice> make(Chassis &ch, uint32_t inst) {
    if (inst != 0 || !ch.card.bar) return nullptr;
    Conf c;
    bool present = false;
    if (!device_conf_apply(ch.root, "autopoll", [&](const std::string &k, const std::string &v, std::string &e) { return apply(c, k, v, e); },
                           present) || !present)
        return nullptr;
    return std::make_unique<AutoPoll>(ch.root, ch.card.bar, std::move(c));
}

[[maybe_unused]] const bool kRegistered = [] {
    register_block_device({"autopoll", kFanReg, kPsuReg, make});
    return true;
}();

} // namespace

bool autopoll_check_setting(const std::string &key, const std::string &value, std::string &err) {
    Conf c;
    return apply(c, key, value, err);
}

} // namespace swd_sim
