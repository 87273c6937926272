// The I/O FPGA's PMBus/I2C bus masters and the device trees on their buses. A card view's
// "buses.conf" places them (scenario lines "pmbus" and "i2c"); their state (controller status,
// faults, device contents) lives in the view's "buses.state", mapped by every process of the card.
//
// A control word with GO runs one bus message at once; the control register then reads BUSY for
// the controller's busy_reads reads (or for ever) before the outcome shows: data in the data
// register and the window, NACK in bit 24 until software writes the word back without it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "block_device.h"
#include "i2c_bus.h"
#include "swd_sim_model.h"

namespace swd_sim {

// ---- Parameters and device types --------------------------------------------------------------

static bool parse_u64(const std::string &s, uint64_t max, uint64_t &out) {
    // Stricter than strtoull alone: the first character must be a digit, which shuts out signs and
    // spaces. Without 0x the base is 10, so "010" is 10 and not octal. Twenty characters are
    // enough for the largest 64-bit decimal number.
    if (s.empty() || s.size() > 20) return false;
    errno = 0;
    char *end = nullptr;
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    if (!hex && !(s[0] >= '0' && s[0] <= '9')) return false;
    unsigned long long v = std::strtoull(s.c_str(), &end, hex ? 16 : 10);
    if (errno || !end || *end || v > max) return false;
    out = v;
    return true;
}

// Marks the key as used even when it is absent, so that unused() reports only keys nobody asked
// for. A missing key gives def, which is not checked against max; false means a value was there
// but malformed or too large.
bool Params::num(const std::string &key, uint64_t def, uint64_t max, uint64_t &out, std::string &err) {
    used.insert(key);
    auto it = kv.find(key);
    if (it == kv.end()) {
        out = def;
        return true;
    }
    if (parse_u64(it->second, max, out)) return true;
    err = "bad number '" + it->second + "' for " + key;
    return false;
}

// Returns the first unclaimed key in map order, or an empty string. It tells the truth only after
// every reader of the line has asked for its keys.
std::string Params::unused() const {
    for (const auto &[k, v] : kv)
        if (!used.count(k)) return k;
    return {};
}

// Built at first use because device models register themselves from static initialisers, whose
// order across source files is not fixed. A plain global map might not exist yet when the first of
// them runs.
static std::map<std::string, I2cDeviceMaker> &device_types() {
    static std::map<std::string, I2cDeviceMaker> t;
    return t;
}
static std::mutex &device_types_mu() {
    static std::mutex m;
    return m;
}
void register_i2c_device_type(const char *name, I2cDeviceMaker make) {
    std::lock_guard<std::mutex> g(device_types_mu());
    // Registering a name again replaces the earlier maker.
    device_types()[name] = make;
}
I2cDeviceMaker find_i2c_device_type(const std::string &name) {
    std::lock_guard<std::mutex> g(device_types_mu());
    auto it = device_types().find(name);
    return it == device_types().end() ? nullptr : it->second;
}

namespace {

// kGo starts a transfer when written and means BUSY when read. kNoCmd, kRead and kTwoByte apply to
// the control word of controllers without ctrl2, where they fit around the address, length and
// command fields.
constexpr uint32_t kGo = 0x80000000u, kNack = 0x01000000u, kNoCmd = 0x40000000u, kRead = 0x10000u, kTwoByte = 0x1u;
// A fault count with this value is never decremented.
constexpr uint32_t kForever = UINT32_MAX;
// Bounds both the stored result and the receive buffer; the longest read a control word can ask
// for is 32 bytes.
constexpr size_t kMaxMsg = 128;

// Faults a controller or a device carries; counts are messages still affected (kForever: all).
struct Faults {
    // nack, readback and count are counters used up by messages; sticky, busy and absent are plain
    // flags. The struct is part of the shared records, so changing it changes the layout of the
    // state file.
    uint32_t nack = 0, sticky = 0, busy = 0, readback = 0, count = 0, absent = 0;
};

// "nack[:N|always],nack_sticky,busy_forever,readback[:N],count[:N],absent,none".
bool parse_faults(const std::string &text, bool controller, Faults &f, std::string &err) {
    // Items are applied to f in order, on top of what it already holds: "none,nack:3" clears
    // everything and then sets one fault, while "nack:3,count" adds two. Items ahead of a bad one
    // have already taken effect when it returns false.
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::string name = item, arg;
        if (auto c = item.find(':'); c != std::string::npos) name = item.substr(0, c), arg = item.substr(c + 1);
        // A fault named without a count affects one message.
        uint64_t n = 1;
        if (arg == "always") n = kForever;
        else if (!arg.empty() && !parse_u64(arg, 1000000, n)) return err = "bad fault count '" + arg + "'", false;
        if (name == "none") f = Faults{};
        else if (name == "nack") f.nack = static_cast<uint32_t>(n);
        else if (name == "absent" && !controller) f.absent = 1;
        else if (name == "nack_sticky" && controller) f.sticky = 1;
        else if (name == "busy_forever" && controller) f.busy = 1;
        else if (name == "readback" && controller) f.readback = static_cast<uint32_t>(n);
        else if (name == "count" && controller) f.count = static_cast<uint32_t>(n);
        else return err = "unknown " + std::string(controller ? "controller" : "device") + " fault '" + name + "'", false;
    }
    return true;
}

// An I/O FPGA register bit group a power supply drives: set while it is in (and, for the OK bits,
// while its outputs are good), clear while it is out.
struct RegBits {
    // A mask of 0 means the device drives no such bits.
    uint32_t inst = 0, reg = 0, mask = 0;
};

struct DevCfg {
    std::string type;
    uint32_t addr = 0, bus = 0, channel = 0;
    // Index in the same controller's device list, -1 when directly on the bus. It is always
    // smaller than the device's own index, because on= looks only at devices above its line; that
    // is what makes the walk in reachable() end.
    int parent = -1;
    int psu = -1;          // the power supply the device belongs to ("psu=N"), inserted and removed with it
    RegBits present, ok;   // the supply's presence and OK bits ("present=", "ok=" on one of its devices)
    Faults faults;
    // The model's code and its settings; the changing contents of the device lie in the shared
    // file at st_off, behind its DevShared record.
    std::shared_ptr<I2cDevice> dev;
    size_t st_off = 0;
};
struct CtrlCfg {
    uint32_t slot = 0, inst = 0, ctrl = 0, data = 0, ctrl2 = 0, rd_data = 0, win = 0, nwin = 0, busy_reads = 2;
    bool path1 = false, has_data = false;
    // Used instead of win and nwin when the window registers are not consecutive.
    std::vector<uint32_t> wlist; // window registers in byte order, anywhere in the block
    Faults faults;
    std::vector<DevCfg> devs;
    size_t st_off = 0;
};

// Shared state of a controller and of a device (the device's own state follows its record).
struct CtrlShared {
    // word is the control word of the last GO. nack is the result of that transfer, while
    // status_nack is what the register shows once it has completed. src tells where a write takes
    // its bytes from: 0 the data register, 1 the window. Being shared, a transfer begun in one
    // process can be completed by a read in another.
    uint32_t busy, busy_left, word, nack, nres, src, status_nack;
    uint32_t violations, transactions;
    Faults f;
    uint8_t res[kMaxMsg];
};
struct DevShared {
    Faults f;
    // The device answers no message until swd_now_us() reaches this time.
    uint64_t busy_until_us;
    uint32_t ok_lost; // the supply is in but its OK bits are down
    uint32_t rsvd;
};
struct FileHeader {
    uint32_t magic, version;
    // Together with the size, decides whether an existing state file still fits the configuration.
    uint64_t size, conf_hash;
};
constexpr uint32_t kFileMagic = 0x53574942u; // "SWIB"

// Rounds up to a multiple of 8, so 13 becomes 16 and 16 stays. The records hold 64-bit fields and
// are accessed in place.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

uint64_t fnv1a(const std::string &s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// The positional count includes the keyword itself: 4 for "pmbus SLOT INST CTRL" and 6 for an i2c
// line. The rest must be key=value.
bool split_line(const std::string &line, std::vector<std::string> &words, Params &p, size_t positional, std::string &err) {
    std::istringstream ls(line);
    std::string w;
    while (ls >> w) {
        if (words.size() < positional) {
            words.push_back(w);
            continue;
        }
        // Splits at the first '=', so a value may contain further ones and may be empty, but a key
        // may not.
        auto eq = w.find('=');
        if (eq == std::string::npos || eq == 0) return err = "'" + w + "' is not key=value", false;
        if (!p.kv.emplace(w.substr(0, eq), w.substr(eq + 1)).second) return err = "key '" + w.substr(0, eq) + "' given twice", false;
    }
    if (words.size() < positional) return err = "too few fields", false;
    return true;
}

struct BusConfig {
    std::vector<CtrlCfg> ctrls;
    size_t size = 0;
};

// Parses "pmbus SLOT INST CTRL key=value..." and "i2c SLOT INST CTRL TYPE ADDR key=value..." lines;
// only those of slot (all when slot is UINT32_MAX) are kept. False with "line N: reason" in err.
bool parse_buses(const std::string &text, uint32_t slot, BusConfig &out, std::string &err) {
    // Lines of every slot are parsed and checked before the slot filter is applied, so a mistake
    // in another card's line also fails. out is changed only after the whole text has passed.
    std::vector<CtrlCfg> all;
    std::istringstream in(text);
    std::string line;
    int n = 0;
    auto fail = [&](const std::string &why) {
        err = "line " + std::to_string(n) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++n;
        std::istringstream ks(line);
        std::string key;
        if (!(ks >> key) || key[0] == '#') continue;
        std::vector<std::string> w;
        Params p;
        std::string why;
        uint64_t v[3] = {};
        if (key != "pmbus" && key != "i2c") return fail("unknown keyword '" + key + "'");
        if (!split_line(line, w, p, key == "pmbus" ? 4 : 6, why)) return fail(why);
        // 0xFFC is the last aligned 32-bit register of a 4 KiB block.
        if (!parse_u64(w[1], 31, v[0]) || !parse_u64(w[2], 3, v[1]) || !parse_u64(w[3], 0xFFC, v[2]) || v[2] % 4)
            return fail("slot 0..31, instance 0..3 and an aligned register offset below 0x1000 expected");
        const uint32_t s = static_cast<uint32_t>(v[0]), inst = static_cast<uint32_t>(v[1]), reg = static_cast<uint32_t>(v[2]);
        // The pointer goes into a vector that grows with each pmbus line, so it is good only while
        // the current line is handled.
        auto find_ctrl = [&]() -> CtrlCfg * {
            for (auto &c : all)
                if (c.slot == s && c.inst == inst && c.ctrl == reg) return &c;
            return nullptr;
        };
        if (key == "pmbus") {
            if (find_ctrl()) return fail("controller described twice");
            CtrlCfg c;
            c.slot = s, c.inst = inst, c.ctrl = reg;
            uint64_t data = 0, ctrl2 = 0, rd = 0, win = 0, nwin = 0, busy = 0;
            if (!p.num("data", 0, 0xFFC, data, why) || !p.num("ctrl2", 0, 0xFFC, ctrl2, why) || !p.num("rd_data", 0, 0xFFC, rd, why) ||
                !p.num("window", 0, 0xFFC, win, why) || !p.num("window_regs", p.has("window") ? 19 : 0, 32, nwin, why))
                return fail(why);
            // "never" is stored as the busy fault, and busy_reads stays 0. If the fault is cleared
            // later, the next read of the control register completes the transfer.
            if (p.str("busy_reads") == "never") c.faults.busy = 1;
            else if (!p.num("busy_reads", 2, 100000, busy, why)) return fail(why);
            if (p.has("fault") && !parse_faults(p.str("fault"), true, c.faults, why)) return fail(why);
            if (p.has("window_list")) {
                if (p.has("window")) return fail("window= and window_list= exclude each other");
                std::stringstream ws(p.str("window_list"));
                std::string r;
                uint64_t reg = 0;
                while (std::getline(ws, r, ','))
                    if (!parse_u64(r, 0xFFC, reg) || reg % 4 || c.wlist.size() == 32) return fail("window_list takes up to 32 aligned register offsets");
                    else c.wlist.push_back(static_cast<uint32_t>(reg));
            }
            // One test covers all four offsets, since a low bit set in any of them survives the
            // OR. The window may end exactly at the block's end: 0xFB4 with 19 registers gives
            // 0xFB4 + 0x4C = 0x1000.
            if ((data | ctrl2 | rd | win) % 4 || win + nwin * 4 > 0x1000) return fail("registers must be aligned and inside the block");
            if (p.has("ctrl2") != p.has("rd_data")) return fail("ctrl2 and rd_data go together");
            c.has_data = p.has("data");
            c.data = static_cast<uint32_t>(data), c.ctrl2 = static_cast<uint32_t>(ctrl2), c.rd_data = static_cast<uint32_t>(rd);
            c.win = static_cast<uint32_t>(win), c.nwin = static_cast<uint32_t>(nwin), c.busy_reads = static_cast<uint32_t>(busy);
            // A controller with ctrl2 and rd_data decodes its control word differently, takes the
            // command byte from ctrl2 and returns data in rd_data.
            c.path1 = p.has("ctrl2");
            if (!c.has_data && !c.path1 && !nwin && c.wlist.empty()) return fail("a controller needs data=, window= or ctrl2=/rd_data=");
            // Must come after the last key has been asked for, or a valid key would be rejected as
            // unknown.
            if (auto u = p.unused(); !u.empty()) return fail("unknown key '" + u + "'");
            all.push_back(std::move(c));
            continue;
        }
        CtrlCfg *c = find_ctrl();
        if (!c) return fail("no pmbus controller at that slot, instance and register above this line");
        DevCfg d;
        d.type = w[4];
        uint64_t addr = 0, bus = 0;
        if (!parse_u64(w[5], 0x7F, addr)) return fail("bus address 0..0x7f expected");
        d.addr = static_cast<uint32_t>(addr);
        if (!p.num("bus", 0, 15, bus, why)) return fail(why);
        d.bus = static_cast<uint32_t>(bus);
        if (p.has("fault") && !parse_faults(p.str("fault"), false, d.faults, why)) return fail(why);
        uint64_t psu = 0;
        if (p.has("psu") && !p.num("psu", 0, 15, psu, why)) return fail(why);
        if (p.has("psu")) d.psu = static_cast<int>(psu);
        // Both keys share one form, and psu= has to be read before them because they are refused
        // on a device that belongs to no supply. For example present=0:0x40:0x1 names bit 0 of
        // register 0x40 in instance 0.
        for (auto [key, bits] : {std::pair<const char *, RegBits *>{"present", &d.present}, {"ok", &d.ok}}) {
            if (!p.has(key)) continue;
            uint64_t f[3] = {};
            std::stringstream bs(p.str(key));
            std::string part;
            int k = 0;
            while (k < 3 && std::getline(bs, part, ':') && parse_u64(part, k == 0 ? 3 : k == 1 ? 0xFFC : 0xFFFFFFFF, f[k])) ++k;
            if (k != 3 || bs.rdbuf()->in_avail() || f[1] % 4 || !f[2] || d.psu < 0)
                return fail(std::string(key) + "= takes INST:REG:MASK (an aligned register, a non-zero mask) on a device with psu=");
            *bits = RegBits{static_cast<uint32_t>(f[0]), static_cast<uint32_t>(f[1]), static_cast<uint32_t>(f[2])};
        }
        // on=0x70:3 puts the device behind channel 3 of the device at 0x70; without a channel it
        // is channel 0.
        if (p.has("on")) {
            std::string on = p.str("on"), a = on, ch;
            if (auto col = on.find(':'); col != std::string::npos) a = on.substr(0, col), ch = on.substr(col + 1);
            uint64_t pa = 0, pc = 0;
            if (!parse_u64(a, 0x7F, pa) || (!ch.empty() && !parse_u64(ch, 15, pc))) return fail("on= takes ADDR or ADDR:CHANNEL");
            // The loop runs to the end, so when several devices share the address the last one
            // above this line becomes the parent.
            for (size_t i = 0; i < c->devs.size(); ++i)
                if (c->devs[i].addr == pa && c->devs[i].bus == d.bus) d.parent = static_cast<int>(i);
            if (d.parent < 0) return fail("on= names no device above this line on that bus");
            d.channel = static_cast<uint32_t>(pc);
        }
        I2cDeviceMaker make = find_i2c_device_type(d.type);
        if (!make) return fail("unknown device type '" + d.type + "'");
        // The maker takes its own keys from the same parameters, which is why the check for
        // unknown keys follows it.
        auto dev = make(p, why);
        if (!dev) return fail(why);
        if (auto u = p.unused(); !u.empty()) return fail("unknown key '" + u + "'");
        // A device may answer at several consecutive addresses. One at 0x7C with 4 addresses ends
        // at 0x7F and just fits.
        if (d.addr + dev->addresses() > 0x80) return fail("device addresses past 0x7f");
        d.dev = std::move(dev);
        c->devs.push_back(std::move(d));
    }
    out = BusConfig{};
    // Lays out the state file: the header, then each kept controller's record followed by those of
    // its devices. The offsets follow only from the text, the slot and the models' state sizes, so
    // each process of the card works out the same layout.
    size_t off = align8(sizeof(FileHeader));
    for (auto &c : all) {
        if (slot != UINT32_MAX && c.slot != slot) continue;
        c.st_off = off;
        off += align8(sizeof(CtrlShared));
        for (auto &d : c.devs) {
            d.st_off = off;
            off += align8(sizeof(DevShared) + d.dev->state_size());
        }
        out.ctrls.push_back(std::move(c));
    }
    out.size = off;
    return true;
}

// One process's view of a card's buses: the configuration and the mapped shared state.
class CardBuses {
public:
    BusConfig cfg;
    // Null until card_buses() has mapped the file; the accessors below need it set. The mapping is
    // cfg.size bytes long, and the destructor relies on that size staying unchanged.
    uint8_t *mem = nullptr;
    std::mutex mu; // API calls and block devices of several instances
    ~CardBuses() {
        if (mem) munmap(mem, cfg.size);
    }
    // Interprets the bytes at the offset assigned by parse_buses() as the live record, so a change
    // through the reference is at once visible to the other processes.
    CtrlShared &cs(const CtrlCfg &c) { return *reinterpret_cast<CtrlShared *>(mem + c.st_off); }
    DevShared &ds(const DevCfg &d) { return *reinterpret_cast<DevShared *>(mem + d.st_off); }
    std::span<uint8_t> blob(const DevCfg &d) { return {mem + d.st_off + sizeof(DevShared), d.dev->state_size()}; }
    // Whether a power supply is in: its devices answer (the one carrying its presence bits decides).
    bool psu_in(const DevCfg &d) { return !ds(d).f.absent; }
    // The register's power-supply bits as the supplies drive them now, over its stored value.
    uint32_t psu_bits(uint32_t inst, uint32_t reg, uint32_t v) {
        // Bits outside the masks keep the value passed in. With a presence mask of 0x1 and an OK
        // mask of 0x10, a stored 0 reads 0x11 when the supply is good, 0x1 when its OK is lost and
        // 0 when it is out.
        for (auto &c : cfg.ctrls)
            for (auto &d : c.devs) {
                if (d.present.mask && d.present.inst == inst && d.present.reg == reg)
                    v = psu_in(d) ? v | d.present.mask : v & ~d.present.mask;
                if (d.ok.mask && d.ok.inst == inst && d.ok.reg == reg)
                    v = psu_in(d) && !ds(d).ok_lost ? v | d.ok.mask : v & ~d.ok.mask;
            }
        return v;
    }
    // Lets an instance that has no controller but carries power-supply bits still get a block
    // device.
    bool drives(uint32_t inst) const {
        for (const auto &c : cfg.ctrls)
            for (const auto &d : c.devs)
                if ((d.present.mask && d.present.inst == inst) || (d.ok.mask && d.ok.inst == inst)) return true;
        return false;
    }
    CtrlCfg *ctrl(uint32_t inst, uint32_t reg) {
        for (auto &c : cfg.ctrls)
            if (c.inst == inst && c.ctrl == reg) return &c;
        return nullptr;
    }

    bool reachable(const CtrlCfg &c, int j) {
        // Climbs from the device to the bus. At each step the parent must be present and must
        // connect the channel the child sits on, so one closed switch anywhere above hides the
        // device.
        for (int i = j; c.devs[i].parent >= 0; i = c.devs[i].parent) {
            const DevCfg &p = c.devs[c.devs[i].parent];
            if (ds(p).f.absent || !p.dev->connects(blob(p), c.devs[i].channel)) return false;
        }
        return true;
    }

    // One message on bus `bus` of controller c; false when nobody acknowledged.
    bool run(CtrlCfg &c, uint32_t bus, uint32_t addr, std::span<const uint8_t> wr, std::span<uint8_t> rd) {
        CtrlShared &s = cs(c);
        // A read nobody answers returns 0xFF, as an idle bus with its lines pulled high would. It
        // also gives the caller's buffer defined contents on every failing path.
        std::fill(rd.begin(), rd.end(), 0xFF);
        // The controller's own fault comes first and uses up its count without any device seeing
        // the message: with nack:2 two messages fail and the third goes through.
        if (s.f.nack) {
            if (s.f.nack != kForever) --s.f.nack;
            return false;
        }
        for (size_t j = 0; j < c.devs.size(); ++j) {
            DevCfg &d = c.devs[j];
            // The first match in configuration order takes the message. Unreachable devices are
            // skipped, not treated as a refusal, so several devices can share an address behind
            // different channels.
            if (d.bus != bus || addr < d.addr || addr >= d.addr + d.dev->addresses() || !reachable(c, static_cast<int>(j))) continue;
            DevShared &x = ds(d);
            // A matching device that is out ends the search: the message fails and is not offered
            // to later devices at the same address.
            if (x.f.absent) return false;
            if (x.f.nack) {
                if (x.f.nack != kForever) --x.f.nack;
                return false;
            }
            // The model gets the address relative to its first one, so a device that covers
            // several can tell them apart.
            I2cCtx ctx{blob(d), addr - d.addr, swd_now_us(), x.busy_until_us};
            if (ctx.now_us < x.busy_until_us) return false; // write cycle: the part does not answer
            bool ok = d.dev->transfer(ctx, wr, rd);
            // The model may have begun a write cycle. Storing its end in the shared record makes
            // the device silent for the other processes too.
            x.busy_until_us = ctx.busy_until_us;
            return ok;
        }
        return false;
    }
};

std::mutex g_cards_mu;
// Weak pointers let the mapping go when its last user does; the next call maps the file again. As
// long as a user remains, all callers in this process share one CardBuses and therefore one mutex.
std::map<std::string, std::weak_ptr<CardBuses>> g_cards;
std::mutex g_xfer_mu;
// Log of this process only, kept apart from the shared state.
std::vector<swd_sim_bus_xfer_t> g_xfers;

void log_xfer(const CtrlCfg &c, uint32_t bus, uint32_t addr, std::span<const uint8_t> wr, size_t nrd, bool acked, bool violation) {
    swd_sim_bus_xfer_t x{};
    x.inst = c.inst, x.ctrl = c.ctrl, x.bus = bus, x.addr = addr;
    x.nwr = static_cast<uint32_t>(wr.size());
    // Only as many bytes as the record holds are copied, while nwr keeps the full length, so a
    // reader can tell that a message was cut.
    std::copy_n(wr.begin(), std::min(wr.size(), sizeof x.wr), x.wr);
    x.nrd = static_cast<uint32_t>(nrd);
    x.acked = acked;
    x.violation = violation;
    x.at_us = swd_now_us();
    std::lock_guard<std::mutex> g(g_xfer_mu);
    // When the log is full, new transfers are dropped and the oldest are kept.
    if (g_xfers.size() < 200000) g_xfers.push_back(x);
}

bool read_text(const std::string &path, std::string &out) {
    std::ifstream f(path);
    if (!f) return false;
    std::stringstream s;
    s << f.rdbuf();
    out = s.str();
    return true;
}

// The buses of a card view, mapped; nullptr when the view places none (or says so wrongly,
// which is reported once on stderr: the processes of a card cannot fail a mapping for it).
std::shared_ptr<CardBuses> card_buses(const std::string &view) {
    // Held through the whole load, so two threads asking for the same view cannot each build a
    // mapping.
    std::lock_guard<std::mutex> g(g_cards_mu);
    if (auto b = g_cards[view].lock()) return b;
    std::string text, err;
    if (!read_text(view + "/" SWD_SIM_BUSES_FILE, text)) return nullptr;
    swd_sim_card_t card{};
    if (swd_sim_card_load((view + "/" SWD_SIM_CARD_FILE).c_str(), &card, nullptr) != 0) return nullptr;
    auto b = std::make_shared<CardBuses>();
    if (!parse_buses(text, card.slot, b->cfg, err)) {
        std::fprintf(stderr, "swd_sim: %s/%s: %s\n", view.c_str(), SWD_SIM_BUSES_FILE, err.c_str());
        return nullptr;
    }
    if (b->cfg.ctrls.empty()) return nullptr;
    const std::string path = view + "/" SWD_SIM_BUSES_STATE_FILE;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    // Processes of the card may start together. The first to get the lock sets up the file; the
    // others wait and then find a header that fits.
    flock(fd, LOCK_EX);
    struct stat sb {};
    // Taken over the whole text, so a change to any line, even one of another slot, starts the
    // state afresh.
    const uint64_t hash = fnv1a(text);
    FileHeader h{};
    // A size, magic or hash that does not match means the offsets or the contents belong to
    // another configuration; reading them with this layout would give nonsense.
    bool fresh = fstat(fd, &sb) != 0 || static_cast<uint64_t>(sb.st_size) != b->cfg.size ||
                 pread(fd, &h, sizeof h, 0) != static_cast<ssize_t>(sizeof h) || h.magic != kFileMagic || h.conf_hash != hash ||
                 h.size != b->cfg.size;
    // Cutting to 0 first throws the old bytes away, so the second call yields an all-zero file.
    // The device models may count on that and write only their non-zero power-on values.
    if (fresh && (ftruncate(fd, 0) != 0 || ftruncate(fd, static_cast<off_t>(b->cfg.size)) != 0)) {
        ::close(fd);
        return nullptr;
    }
    void *m = mmap(nullptr, b->cfg.size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    b->mem = static_cast<uint8_t *>(m);
    if (fresh) {
        for (auto &c : b->cfg.ctrls) {
            // The configured faults are only the starting values. From here on the shared copy
            // counts, is used up by messages and is changed by the fault calls.
            b->cs(c).f = c.faults;
            for (auto &d : c.devs) {
                b->ds(d).f = d.faults;
                d.dev->power_on(b->blob(d));
            }
        }
        // Written last: if a process dies during the set-up, the header is still zero and the next
        // one starts over.
        h = FileHeader{kFileMagic, 1, b->cfg.size, hash};
        std::memcpy(b->mem, &h, sizeof h);
    }
    // The mapping keeps the open file alive, and with it a lock that close() alone would not drop.
    flock(fd, LOCK_UN);
    ::close(fd);
    g_cards[view] = b;
    return b;
}

bool on_instance(const CardBuses &b, uint32_t inst) {
    for (const auto &c : b.cfg.ctrls)
        if (c.inst == inst) return true;
    return b.drives(inst);
}

// The controllers of one card instance as a device of its register block.
class PmbusBlock : public BlockDevice {
public:
    // Collects the distinct power-supply registers once, so that a read of any other register
    // costs a short search and not a walk over all devices.
    PmbusBlock(std::shared_ptr<CardBuses> b, uint32_t inst) : b_(std::move(b)), inst_(inst) {
        for (const auto &c : b_->cfg.ctrls)
            for (const auto &d : c.devs)
                for (const RegBits *r : {&d.present, &d.ok})
                    if (r->mask && r->inst == inst_ && std::find(psu_regs_.begin(), psu_regs_.end(), r->reg) == psu_regs_.end())
                        psu_regs_.push_back(r->reg);
    }

    void before_read(RegModel &m, uint32_t off) override {
        std::lock_guard<std::mutex> g(b_->mu);
        // Worked out at every read, because another process may have removed or inserted the
        // supply since the last one.
        if (std::find(psu_regs_.begin(), psu_regs_.end(), off) != psu_regs_.end()) m.set(off, b_->psu_bits(inst_, off, m.get(off)));
        for (auto &c : b_->cfg.ctrls) {
            if (c.inst != inst_ || c.ctrl != off) continue;
            CtrlShared &s = b_->cs(c);
            // An idle controller leaves the register as stored, and a busy fault leaves it BUSY.
            // Returning ends the search, which is right because a control register belongs to one
            // controller.
            if (!s.busy || s.f.busy) return;
            // With busy_reads=2 the first two reads find 2 and 1 left and still show BUSY; the
            // third finds 0 and completes before its value is delivered.
            if (s.busy_left) {
                --s.busy_left;
                return;
            }
            complete(m, c, s);
        }
    }

    void after_write(RegModel &m, uint32_t off, uint32_t old, uint32_t val) override {
        (void)old;
        std::lock_guard<std::mutex> g(b_->mu);
        // All controllers of the instance are checked, not just the first match, since a register
        // may serve more than one of them. Writes to data or window registers only note which was
        // written last; the bytes are fetched at GO.
        for (auto &c : b_->cfg.ctrls) {
            if (c.inst != inst_) continue;
            CtrlShared &s = b_->cs(c);
            if (off == c.ctrl) control_write(m, c, s, val);
            else if (c.has_data && off == c.data) s.src = 0;
            else if (c.nwin && off >= c.win && off < c.win + 4 * c.nwin) s.src = 1;
            else if (std::find(c.wlist.begin(), c.wlist.end(), off) != c.wlist.end()) s.src = 1;
        }
    }

private:
    // Bytes the controller sends after the command byte: from the data register, or from the window
    // when that was written last; past what they hold the controller sends zeros. A buffer of the
    // largest window (32 registers) on the caller's stack: a sensor read makes no allocation here.
    static constexpr size_t kSrcMax = 32 * 4;
    // Used only by controllers without ctrl2.
    static void source(RegModel &m, const CtrlCfg &c, const CtrlShared &s, std::array<uint8_t, kSrcMax> &src) {
        src.fill(0);
        auto put = [&](size_t i, uint32_t r) {
            const uint32_t v = m.get(r);
            // The low byte goes first: a register holding 0x44332211 is sent as 11 22 33 44.
            for (size_t k = 0; k < 4; ++k) src[4 * i + k] = static_cast<uint8_t>(v >> (8 * k));
        };
        // A window list goes before a consecutive window. Without a data register the window is
        // the source even if it was never written.
        if (!c.wlist.empty() && (s.src == 1 || !c.has_data)) {
            for (size_t i = 0; i < c.wlist.size(); ++i) put(i, c.wlist[i]);
            return;
        }
        const bool win = c.nwin && (s.src == 1 || !c.has_data);
        const uint32_t regs = win ? c.nwin : 1, first = win ? c.win : c.data;
        for (uint32_t i = 0; i < regs; ++i) put(i, first + 4 * i);
    }

    // Called after the written value has reached the register, so each path ends by setting what
    // software should read back.
    void control_write(RegModel &m, CtrlCfg &c, CtrlShared &s, uint32_t val) {
        if (s.busy) {
            // The register belongs to the running transfer: a second GO is a caller's fault.
            if (val & kGo) {
                ++s.violations;
                log_xfer(c, 0, (val >> 17) & 0x7F, {}, 0, false, true);
                std::fprintf(stderr, "swd_sim: GO while BUSY on controller 0x%x of instance %u\n", c.ctrl, c.inst);
            }
            m.set(c.ctrl, shown(s));
            return;
        }
        if (!(val & kGo)) {
            // Software clears the NACK status by writing the word back without it.
            s.status_nack = (val & kNack) || (s.f.sticky && s.status_nack);
            // Stores the word as written except for the NACK bit, which follows status_nack. With
            // the sticky fault a NACK already shown survives the attempt to clear it.
            m.set(c.ctrl, (val & ~kNack) | (s.status_nack ? kNack : 0));
            return;
        }
        ++s.transactions;
        s.word = val;
        uint32_t bus = 0, addr = 0;
        std::array<uint8_t, 1 + kSrcMax> wbuf;
        size_t nwr = 0, nrd = 0;
        // Fields of this layout: bus in bits 0-3, read in bit 8, address in bits 9-15, length less
        // one in bits 18-22. Thus 0x80048101 reads 2 bytes from address 0x40 on bus 1. Without the
        // read bit only the command byte is sent.
        if (c.path1) {
            bus = val & 0xF;
            addr = (val >> 9) & 0x7F;
            nrd = ((val >> 18) & 0x1F) + 1;
            wbuf[nwr++] = static_cast<uint8_t>(m.get(c.ctrl2));
            if (!(val & 0x100)) nrd = 0;
        } else {
            // Fields of this layout: command in bits 8-15, read in bit 16, address in bits 17-23,
            // length less one in bits 25-29. Thus 0x82418B00 reads 2 bytes with command 0x8B from
            // address 0x20. These controllers have a single bus, number 0.
            addr = (val >> 17) & 0x7F;
            const size_t n = ((val >> 25) & 0x1F) + 1;  // at most 32: within the source buffer
            const auto cmd = static_cast<uint8_t>(val >> 8);
            std::array<uint8_t, kSrcMax> src;
            source(m, c, s, src);
            // With kNoCmd a read sends nothing first. Otherwise the command goes out, followed by
            // the first source byte when kTwoByte asks for a second one.
            if (val & kRead) {
                nrd = n;
                if (!(val & kNoCmd)) wbuf[nwr++] = cmd;
                if (!(val & kNoCmd) && (val & kTwoByte)) wbuf[nwr++] = src[0];
            } else {
                wbuf[nwr++] = cmd;
                // On a write kNoCmd leaves off the data and sends the command byte alone. The
                // buffer has one byte more than the source, so command and data always fit.
                if (!(val & kNoCmd)) nwr = std::copy_n(src.begin(), n, wbuf.begin() + 1) - wbuf.begin();
            }
        }
        nrd = std::min(nrd, kMaxMsg);
        const std::span<const uint8_t> wr(wbuf.data(), nwr);
        std::array<uint8_t, kMaxMsg> rbuf;
        const std::span<uint8_t> rd(rbuf.data(), nrd);
        // The message takes effect on the device right here. Only its outcome is held back in the
        // shared record until complete() shows it.
        const bool acked = b_->run(c, bus, addr, wr, rd);
        log_xfer(c, bus, addr, wr, nrd, acked, false);
        s.nack = !acked;
        s.nres = static_cast<uint32_t>(nrd);
        std::copy(rd.begin(), rd.end(), s.res);
        // Spoils the first byte by one, with 0xFF turning into 0, and spends its count only on
        // reads that were acknowledged and returned data.
        if (acked && nrd && s.f.count) {
            if (s.f.count != kForever) --s.f.count;
            s.res[0] = static_cast<uint8_t>(s.res[0] + 1);
        }
        // The message has already run with the correct word; only the value read back changes,
        // both while BUSY and after completion.
        if (s.f.readback) {
            if (s.f.readback != kForever) --s.f.readback;
            s.word ^= 0x100; // one command bit reads back wrong
        }
        s.busy = 1;
        s.busy_left = c.busy_reads;
        m.set(c.ctrl, shown(s));
        // With busy_reads=0 the outcome is in place before the write returns, so no read ever
        // shows BUSY.
        if (!c.busy_reads && !s.f.busy) complete(m, c, s);
    }

    static uint32_t shown(const CtrlShared &s) { return s.word | kGo; }

    void complete(RegModel &m, CtrlCfg &c, CtrlShared &s) {
        // A write or a failed transfer leaves the data registers as they were.
        if (s.nres && !s.nack) {
            uint32_t first = 0;
            for (uint32_t k = 0; k < 4 && k < s.nres; ++k) first |= uint32_t{s.res[k]} << (8 * k);
            if (c.path1) {
                m.set(c.rd_data, first);
            } else {
                // The data register gets the first four bytes even when a window receives the
                // whole message.
                if (c.has_data) m.set(c.data, first);
                for (uint32_t i = 0; i < c.wlist.size() && 4 * i < s.nres; ++i) {
                    uint32_t v = 0;
                    for (uint32_t k = 0; k < 4 && 4 * i + k < s.nres; ++k) v |= uint32_t{s.res[4 * i + k]} << (8 * k);
                    m.set(c.wlist[i], v);
                }
                // Only registers reached by the message are set. Six bytes fill the first
                // register, put two bytes in the second with its upper half zero, and leave the
                // third untouched.
                for (uint32_t i = 0; i < c.nwin && 4 * i < s.nres; ++i) {
                    uint32_t v = 0;
                    for (uint32_t k = 0; k < 4 && 4 * i + k < s.nres; ++k) v |= uint32_t{s.res[4 * i + k]} << (8 * k);
                    m.set(c.win + 4 * i, v);
                }
            }
        }
        s.busy = 0;
        s.status_nack = s.nack;
        // Dropping kGo ends BUSY, and the NACK bit appears in the same store, so software that
        // sees BUSY gone already sees the result.
        m.set(c.ctrl, (s.word & ~(kGo | kNack)) | (s.nack ? kNack : 0));
    }

    // Keeps the mapping alive as long as the block device exists.
    std::shared_ptr<CardBuses> b_;
    uint32_t inst_;
    std::vector<uint32_t> psu_regs_; // registers of this instance that carry power-supply bits
};

std::unique_ptr<BlockDevice> make_pmbus_block(Chassis &ch, uint32_t inst) {
    auto b = card_buses(ch.root);
    return b && on_instance(*b, inst) ? std::make_unique<PmbusBlock>(b, inst) : nullptr;
}

[[maybe_unused]] const bool kRegistered = [] {
    register_block_device({"pmbus", 0, SWD_SIM_REG_BLOCK_SIZE - 4, make_pmbus_block});
    return true;
}();

// Always returns EINVAL; callers that need another code discard it with a comma and return their
// own.
int copy_err(const std::string &e, char *err, size_t errlen) {
    if (err && errlen) std::snprintf(err, errlen, "%s", e.c_str());
    return EINVAL;
}

} // namespace

bool buses_on_instance(const std::string &view, uint32_t inst) {
    auto b = card_buses(view);
    return b && on_instance(*b, inst);
}

} // namespace swd_sim

using namespace swd_sim;

namespace {

// Runs fn(buses, controller, device) under the buses' lock for the device answering at addr on the
// controller at (inst, ctrl); addr < 0 names the controller itself (device NULL). ENOENT when
// either is missing.
template <typename F> int with_device(const char *view, uint32_t inst, uint32_t ctrl, int64_t addr, F fn) {
    // Does not look at bus numbers, switches or presence: the first device covering the address is
    // taken, even when a message could not reach it. The 64-bit addr keeps large unsigned
    // addresses from turning negative and naming the controller.
    auto b = card_buses(view);
    if (!b) return ENOENT;
    std::lock_guard<std::mutex> g(b->mu);
    CtrlCfg *c = b->ctrl(inst, ctrl);
    if (!c) return ENOENT;
    if (addr < 0) return fn(*b, *c, static_cast<DevCfg *>(nullptr));
    for (auto &d : c->devs)
        if (static_cast<uint32_t>(addr) >= d.addr && static_cast<uint32_t>(addr) < d.addr + d.dev->addresses())
            return fn(*b, *c, &d);
    return ENOENT;
}

} // namespace

extern "C" {

int swd_sim_buses_check(const char *text, char *err, size_t errlen) {
    if (!text) return EINVAL;
    BusConfig cfg;
    std::string e;
    // Checks the lines of every slot and touches no file.
    return parse_buses(text, UINT32_MAX, cfg, e) ? 0 : copy_err(e, err, errlen);
}

int swd_sim_buses_write(const char *view, const char *text, char *err, size_t errlen) {
    if (!view || !text) return EINVAL;
    // Checked first, so bad text leaves the present configuration and state in place.
    if (int rc = swd_sim_buses_check(text, err, errlen)) return rc;
    {
        std::lock_guard<std::mutex> g(g_cards_mu);
        // Makes the next lookup read the new files. Users that still hold the old buses keep their
        // old mapping.
        g_cards.erase(view);
    }
    // Removing the state file gives the devices a fresh start even when the new text equals the
    // old.
    const std::string dir = view;
    ::unlink((dir + "/" SWD_SIM_BUSES_STATE_FILE).c_str());
    std::ofstream f(dir + "/" SWD_SIM_BUSES_FILE, std::ios::trunc);
    if (!(f << text)) return copy_err("cannot write " + dir + "/" SWD_SIM_BUSES_FILE, err, errlen) , EIO;
    return 0;
}

int swd_sim_bus_fault(const char *view, uint32_t inst, uint32_t ctrl, int32_t addr, const char *fault) {
    if (!view || !fault) return EINVAL;
    // Adds to the faults already set, so a caller who wants to replace them starts the text with
    // "none".
    return with_device(view, inst, ctrl, addr, [&](CardBuses &b, CtrlCfg &c, DevCfg *d) {
        std::string err;
        return (d ? parse_faults(fault, false, b.ds(*d).f, err) : parse_faults(fault, true, b.cs(c).f, err)) ? 0 : EINVAL;
    });
}

int swd_sim_psu_set(const char *view, uint32_t psu, const char *what, char *err, size_t errlen) {
    if (!view || !what) return EINVAL;
    auto b = card_buses(view);
    if (!b) return copy_err("the card has no buses", err, errlen), ENOENT;
    std::lock_guard<std::mutex> g(b->mu);
    std::vector<DevCfg *> devs;
    // A supply can have devices on several controllers, and they must all come and go together.
    for (auto &c : b->cfg.ctrls)
        for (auto &d : c.devs)
            if (d.psu == static_cast<int>(psu)) devs.push_back(&d);
    if (devs.empty()) return copy_err("no power supply " + std::to_string(psu) + " on the card", err, errlen), ENOENT;
    const std::string w = what;
    if (w == "remove" || w == "insert") {
        for (DevCfg *d : devs) {
            b->ds(*d).f.absent = w == "remove";
            // A supply put back starts from power-on, as a fresh one would.
            if (w == "insert") b->ds(*d).ok_lost = 0, d->dev->power_on(b->blob(*d));
        }
        return 0;
    }
    if (w == "ok=0" || w == "ok=1") {
        // The devices keep answering on the bus; only the OK bits drop or return.
        for (DevCfg *d : devs) b->ds(*d).ok_lost = w == "ok=0";
        return 0;
    }
    const auto eq = w.find('=');
    if (eq == std::string::npos) return copy_err("'" + w + "': remove, insert, ok=0|1 or KEY=VALUE expected", err, errlen);
    // Each device of the supply is offered the setting until one accepts it. If none does, the
    // last reason given by a device replaces this general text.
    std::string why = "no device of power supply " + std::to_string(psu) + " takes '" + w.substr(0, eq) + "'";
    for (DevCfg *d : devs) {
        std::string e;
        if (d->dev->configure(b->blob(*d), w.substr(0, eq), w.substr(eq + 1), e)) return 0;
        if (!e.empty()) why = e;
    }
    return copy_err(why, err, errlen);
}

int swd_sim_bus_mem(const char *view, uint32_t inst, uint32_t ctrl, uint32_t addr, uint32_t off, void *buf, size_t len, int write) {
    if (!view || (!buf && len)) return EINVAL;
    return with_device(view, inst, ctrl, addr, [&](CardBuses &b, CtrlCfg &, DevCfg *d) {
        // Works on the device's contents directly: no message runs, so faults, switches and write
        // cycles play no part and nothing is logged.
        auto mem = d->dev->contents(b.blob(*d));
        // Compares without adding off and len, whose sum could wrap. With 256 bytes, offset 250
        // and length 10, 10 exceeds the 6 left and the call fails.
        if (off > mem.size() || len > mem.size() - off) return ERANGE;
        if (write) std::memcpy(mem.data() + off, buf, len);
        else std::memcpy(buf, mem.data() + off, len);
        return 0;
    });
}

int swd_sim_bus_set(const char *view, uint32_t inst, uint32_t ctrl, uint32_t addr, const char *key, const char *value,
                    char *why, size_t why_size) {
    if (!view || !key || !value) return EINVAL;
    return with_device(view, inst, ctrl, addr, [&](CardBuses &b, CtrlCfg &, DevCfg *d) {
        std::string err;
        if (d->dev->configure(b.blob(*d), key, value, err)) return 0;
        if (err.empty()) err = std::string("the device takes no setting '") + key + "'";
        return copy_err(err, why, why_size);
    });
}

int swd_sim_bus_violations(const char *view, uint32_t inst, uint32_t ctrl, uint32_t *violations, uint32_t *transactions) {
    if (!view) return EINVAL;
    auto b = card_buses(view);
    if (!b) return ENOENT;
    std::lock_guard<std::mutex> g(b->mu);
    CtrlCfg *c = b->ctrl(inst, ctrl);
    if (!c) return ENOENT;
    // Both counters live in the shared state, so they cover all processes of the card and start
    // again from 0 when that state is rebuilt. Either pointer may be null.
    if (violations) *violations = b->cs(*c).violations;
    if (transactions) *transactions = b->cs(*c).transactions;
    return 0;
}

size_t swd_sim_bus_log(swd_sim_bus_xfer_t *out, size_t max) {
    std::lock_guard<std::mutex> g(g_xfer_mu);
    size_t n = std::min(max, g_xfers.size());
    if (out) std::copy_n(g_xfers.begin(), n, out);
    // Returns the number of logged transfers, not the number copied, so a call with a null buffer
    // tells the size needed.
    return g_xfers.size();
}

void swd_sim_bus_clear_log(void) {
    std::lock_guard<std::mutex> g(g_xfer_mu);
    g_xfers.clear();
}

} // extern "C"
