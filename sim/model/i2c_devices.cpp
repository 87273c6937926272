// The I2C devices of the power buses: the PCA9541 arbiter, the LTC4306 multiplexer, the second
// selector ("sel148"), the DS2482-800 bridge's channel select, EEPROMs with 8-bit offsets in
// 256-byte blocks or 16-bit offsets, and a PMBus device answering from a command table.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "dc_idprom.h"
#include "i2c_bus.h"

namespace swd_sim {
namespace {

uint32_t rd32(std::span<const uint8_t> s, size_t at) {
    uint32_t v = 0;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}
void wr32(std::span<uint8_t> s, size_t at, uint32_t v) { std::memcpy(s.data() + at, &v, 4); }

// Devices addressed as a bank of 8-bit registers: a write sets the register pointer and stores the
// bytes after it; a read goes on from the pointer. State: the pointer, then the registers.
class RegBank : public I2cDevice {
public:
    explicit RegBank(size_t regs) : regs_(regs) {}
    size_t state_size() const override { return 4 + regs_; }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        uint32_t ptr = rd32(c.st, 0) % regs_; // the state file is outside input too
        if (!wr.empty()) {
            ptr = wr[0] % regs_;
            for (size_t i = 1; i < wr.size(); ++i) {
                store(c, ptr, wr[i]);
                ptr = (ptr + 1) % regs_;
            }
        }
        for (auto &b : rd) {
            b = reg(c.st, ptr);
            ptr = (ptr + 1) % regs_;
        }
        wr32(c.st, 0, ptr);
        return true;
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st.subspan(4, regs_); }

protected:
    static uint8_t reg(std::span<const uint8_t> st, uint32_t r) { return st[4 + r]; }
    static uint8_t &reg(std::span<uint8_t> st, uint32_t r) { return st[4 + r]; }
    virtual void store(I2cCtx &c, uint32_t r, uint8_t v) { reg(c.st, r) = v; }

private:
    size_t regs_;
};

// PCA9541 two-master arbiter, seen from master 0. Control register 1: MYBUS (bit 0), NMYBUS (1),
// BUSON (2), NBUSON (3), BUSINIT (4); the N bits are the other master's. Master 0 owns the
// downstream bus when the bus is on (BUSON != NBUSON) and MYBUS == NMYBUS. Keys: other=0..15
// (the other master's bits at power-on, only 0x2 and 0x8 count), locked=1 (the other master keeps
// the bus: our control writes change nothing).
class Pca9541 : public RegBank {
public:
    Pca9541(uint8_t other, bool locked) : RegBank(4), other_(other & 0xA), locked_(locked) {}
    void power_on(std::span<uint8_t> st) const override { reg(st, 1) = other_; }
    bool connects(std::span<const uint8_t> st, uint32_t ch) const override {
        uint8_t v = reg(st, 1);
        bool on = ((v >> 2) & 1) != ((v >> 3) & 1), mine = (v & 1) == ((v >> 1) & 1);
        return ch == 0 && on && mine;
    }

protected:
    void store(I2cCtx &c, uint32_t r, uint8_t v) override {
        if (r == 1) {
            if (locked_) return;
            reg(c.st, 1) = static_cast<uint8_t>((reg(c.st, 1) & 0xA) | (v & 0x5));
            if (v & 0x10) reg(c.st, 2) |= 0x2; // bus initialisation done at once
        } else if (r == 0 || r == 3) {
            reg(c.st, r) = v;
        }
    }

private:
    uint8_t other_;
    bool locked_;
};

// LTC4306 4-channel multiplexer: register 3 bits 7..4 connect downstream buses 1..4.
class Ltc4306 : public RegBank {
public:
    Ltc4306() : RegBank(8) {}
    bool connects(std::span<const uint8_t> st, uint32_t ch) const override {
        return ch >= 1 && ch <= 4 && (reg(st, 3) & (0x100u >> ch));
    }
};

// The second selector: register 0 holds 0xC0 + the connected channel (0..3) once set.
class Sel148 : public RegBank {
public:
    Sel148() : RegBank(256) {}
    bool connects(std::span<const uint8_t> st, uint32_t ch) const override {
        uint8_t v = reg(st, 0);
        return (v & 0xF0) == 0xC0 && (v & 0x0F) == ch;
    }
};

// DS2482-800 eight-channel one-wire bridge: device reset, read pointer, configuration and Channel
// Select, and the one-wire commands (reset with presence detect, write byte, read byte) towards a
// one-wire EEPROM on each channel (Read ROM, Skip ROM, Read Memory with a two-byte address).
// Contents as tests see them: presence per channel [0..7] (non-zero: a part answers), the number
// of status reads that still show 1-Wire busy after each one-wire command [8] (0xFF: for ever), the
// ROM id [9..16], then 256 bytes of memory per channel from [32].
// Keys: present (channel mask, default all), busy_reads, rom (hex), ch0..ch7 (hex memory bytes).
class Ds2482_800 : public I2cDevice {
public:
    static constexpr uint8_t kWritten[8] = {0xF0, 0xE1, 0xD2, 0xC3, 0xB4, 0xA5, 0x96, 0x87};
    static constexpr uint8_t kReadBack[8] = {0xB8, 0xB1, 0xAA, 0xA3, 0x9C, 0x95, 0x8E, 0x87};
    enum : uint8_t { P_STATUS = 0xF0, P_DATA = 0xE1, P_CHANNEL = 0xD2, P_CONFIG = 0xC3 };
    enum : uint8_t { ST_1WB = 0x01, ST_PPD = 0x02, ST_RST = 0x10 };
    // One-wire side: what the next written byte means.
    enum : uint8_t { OW_IDLE, OW_ROM_CMD, OW_READ_ROM, OW_FUNC, OW_ADDR_LO, OW_ADDR_HI, OW_MEM };
    static constexpr size_t kHead = 16, kMemAt = 32, kContents = kMemAt + 8 * 256;
    Ds2482_800(uint8_t present, uint8_t busy_reads, std::string rom, std::array<std::string, 8> mem)
        : present_(present), busy_reads_(busy_reads), rom_(std::move(rom)), mem_(std::move(mem)) {}
    size_t state_size() const override { return kHead + kContents; }
    void power_on(std::span<uint8_t> st) const override {
        reset_bridge(st);
        auto c = contents(st);
        for (int ch = 0; ch < 8; ++ch) c[ch] = (present_ >> ch) & 1;
        c[8] = busy_reads_;
        std::copy_n(rom_.begin(), std::min<size_t>(rom_.size(), 8), c.begin() + 9);
        for (int ch = 0; ch < 8; ++ch) {
            auto m = c.subspan(kMemAt + ch * 256, 256);
            std::fill(m.begin(), m.end(), 0xFF);
            std::copy_n(mem_[ch].begin(), std::min<size_t>(mem_[ch].size(), 256), m.begin());
        }
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st.subspan(kHead, kContents); }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto &st = c.st;
        if (!wr.empty()) {
            switch (wr[0]) {
            case 0xF0: reset_bridge(st); break;
            case 0xE1:
                if (wr.size() > 1) st[1] = wr[1];
                break;
            case 0xD2:
                if (wr.size() > 1) st[2] = wr[1] & 0xF;
                st[1] = P_CONFIG;
                break;
            case 0xC3:
                if (wr.size() > 1)
                    for (uint8_t ch = 0; ch < 8; ++ch)
                        if (kWritten[ch] == wr[1]) st[0] = ch;
                st[1] = P_CHANNEL;
                break;
            case 0xB4: one_wire_reset(st); break;
            case 0xA5:
                if (wr.size() > 1) one_wire_write(st, wr[1]);
                break;
            case 0x96: one_wire_read(st); break;
            default: break;
            }
        }
        for (auto &b : rd) b = read_reg(st);
        return true;
    }
    bool connects(std::span<const uint8_t> st, uint32_t ch) const override { return st[0] == ch; }

private:
    // State: 0 channel, 1 read pointer, 2 configuration, 3 status, 4 read data, 5 one-wire phase,
    // 6 ROM byte index, 7 memory pointer, 8 busy reads left.
    static void reset_bridge(std::span<uint8_t> st) {
        st[0] = 0;
        st[1] = P_STATUS;
        st[2] = 0;
        st[3] = ST_RST | 0x08; // after a device reset: RST, and the bus idles high (LL)
        st[4] = 0xFF;
        st[5] = OW_IDLE;
        st[8] = 0;
    }
    std::span<uint8_t> mem(std::span<uint8_t> st) const { return contents(st).subspan(kMemAt + (st[0] & 7) * 256, 256); }
    bool present(std::span<uint8_t> st) const { return contents(st)[st[0] & 7] != 0; }
    void command_done(std::span<uint8_t> st) const {
        st[1] = P_STATUS; // every one-wire command leaves the pointer on the status register
        st[8] = contents(st)[8];
    }
    uint8_t read_reg(std::span<uint8_t> st) const {
        switch (st[1]) {
        case P_CHANNEL: return kReadBack[st[0] & 7];
        case P_CONFIG: return st[2];
        case P_DATA: return st[4];
        case P_STATUS:
            if (st[8]) {
                if (st[8] != 0xFF) --st[8];
                return st[3] | ST_1WB;
            }
            return st[3];
        default: return 0;
        }
    }
    void one_wire_reset(std::span<uint8_t> st) const {
        const bool p = present(st);
        st[3] = p ? ST_PPD : 0;
        st[5] = p ? OW_ROM_CMD : OW_IDLE;
        command_done(st);
    }
    void one_wire_write(std::span<uint8_t> st, uint8_t b) const {
        switch (st[5]) {
        case OW_ROM_CMD:
            st[5] = b == 0x33 ? OW_READ_ROM : b == 0xCC ? OW_FUNC : OW_IDLE;
            st[6] = 0;
            break;
        case OW_FUNC: st[5] = b == 0xF0 ? OW_ADDR_LO : OW_IDLE; break;
        case OW_ADDR_LO:
            st[7] = b;
            st[5] = OW_ADDR_HI;
            break;
        case OW_ADDR_HI: st[5] = OW_MEM; break; // 256 bytes a channel: the high byte selects nothing
        default: st[5] = OW_IDLE; break;
        }
        command_done(st);
    }
    void one_wire_read(std::span<uint8_t> st) const {
        uint8_t v = 0xFF; // nothing driving the bus reads as ones
        if (st[5] == OW_READ_ROM) {
            v = contents(st)[9 + st[6]];
            if (++st[6] == 8) st[5] = OW_FUNC;
        } else if (st[5] == OW_MEM) {
            v = mem(st)[st[7]++];
        }
        st[4] = v;
        command_done(st);
    }
    uint8_t present_, busy_reads_;
    std::string rom_;
    std::array<std::string, 8> mem_;
};

bool psu_idprom_image(Params &p, uint64_t size, std::string &data, std::string &err);

// EEPROM. 8-bit offsets: one 256-byte block per bus address (size/256 addresses); 16-bit offsets:
// two offset bytes, high first. Writes wrap inside their page and make the part refuse messages
// for the write cycle; reads go on across pages and blocks. Keys: size, page, write_cycle_us,
// fill (power-on byte), data (hex bytes from offset 0). State: pointer, the bytes, then the image
// a run-time setting gave (its length first; 0: the scenario's image at power-on).
// At run time "idprom=board=N,pid=TEXT,serial=TEXT[,hw=N]" gives it a power supply's IDPROM
// image from then on, also after a power-on: a supply of another kind put in the slot.
class Eeprom : public I2cDevice {
public:
    Eeprom(bool wide, uint32_t size, uint32_t page, uint32_t cycle_us, uint8_t fill, std::string data)
        : wide_(wide), size_(size), page_(page), cycle_us_(cycle_us), fill_(fill), data_(std::move(data)) {}
    size_t state_size() const override { return 4 + 2 * size_ + 4; }
    uint32_t addresses() const override { return wide_ ? 1 : (size_ + 255) / 256; }
    void power_on(std::span<uint8_t> st) const override {
        auto mem = contents(st);
        const uint32_t given = rd32(st, 4 + size_);
        std::fill(mem.begin(), mem.end(), fill_);
        if (given) std::copy_n(st.begin() + 8 + size_, std::min<size_t>(given, mem.size()), mem.begin());
        else std::copy_n(data_.begin(), std::min(data_.size(), mem.size()), mem.begin());
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st.subspan(4, size_); }
    bool configure(std::span<uint8_t> st, const std::string &key, const std::string &value, std::string &err) override {
        if (key != "idprom") return false;
        Params p;
        std::stringstream words(value);
        for (std::string w; std::getline(words, w, ',');) {
            const auto eq = w.find('=');
            if (eq == std::string::npos || eq == 0) return err = "eeprom idprom: KEY=VALUE expected in '" + w + "'", false;
            p.kv[w.substr(0, eq)] = w.substr(eq + 1);
        }
        std::string img;
        if (!psu_idprom_image(p, size_, img, err)) return false;
        if (!p.unused().empty()) return err = "eeprom idprom: unknown key '" + p.unused() + "'", false;
        wr32(st, 4 + size_, uint32_t(img.size()));
        std::copy(img.begin(), img.end(), st.begin() + 8 + size_);
        auto mem = contents(st);
        std::fill(mem.begin(), mem.end(), fill_);
        std::copy(img.begin(), img.end(), mem.begin());
        return true;
    }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto mem = contents(c.st);
        uint32_t ptr = rd32(c.st, 0) % size_;
        size_t head = 0;
        if (wide_ && !wr.empty()) {
            ptr = (wr.size() > 1 ? (wr[0] << 8 | wr[1]) : wr[0] << 8) % size_;
            head = std::min<size_t>(2, wr.size());
        } else if (!wr.empty()) {
            ptr = (c.sub * 256 + wr[0]) % size_;
            head = 1;
        }
        if (wr.size() > head) {
            const uint32_t base = ptr - ptr % page_;
            uint32_t in_page = ptr % page_;
            for (size_t i = head; i < wr.size(); ++i) {
                mem[(base + in_page) % size_] = wr[i];
                in_page = (in_page + 1) % page_;
            }
            ptr = (base + in_page) % size_;
            c.busy_until_us = c.now_us + cycle_us_;
        }
        for (auto &b : rd) {
            b = mem[ptr];
            ptr = (ptr + 1) % size_;
        }
        wr32(c.st, 0, ptr);
        return true;
    }

private:
    bool wide_;
    uint32_t size_, page_, cycle_us_;
    uint8_t fill_;
    std::string data_;
};

// PMBus device answering from a table of 256 commands of up to 32 bytes each (keys 0xNN=value:
// a number, little-endian; s:TEXT a block with its count byte; h:HEX raw bytes). A write stores its
// data bytes under the command; a read returns the command's bytes. It also forwards requests: a
// two-byte-command write 0x00 0x81 LO HI names a command whose bytes a read of 0x14 returns.
class PmbusDevice : public I2cDevice {
public:
    static constexpr size_t kCmdBytes = 32;
    explicit PmbusDevice(std::map<uint8_t, std::string> init) : init_(std::move(init)) {}
    size_t state_size() const override { return 4 + 256 * kCmdBytes; }
    void power_on(std::span<uint8_t> st) const override {
        for (const auto &[cmd, bytes] : init_) std::copy_n(bytes.begin(), std::min(bytes.size(), kCmdBytes), st.begin() + 4 + cmd * kCmdBytes);
    }
    std::span<uint8_t> contents(std::span<uint8_t> st) const override { return st.subspan(4); }
    bool transfer(I2cCtx &c, std::span<const uint8_t> wr, std::span<uint8_t> rd) override {
        auto tab = contents(c.st);
        uint8_t cmd = c.st[0];
        if (!wr.empty()) {
            cmd = wr[0];
            if (cmd == 0x00 && wr.size() >= 2 && wr[1] == 0x81) {
                c.st[1] = wr.size() > 2 ? wr[2] : 0;
                c.st[2] = wr.size() > 3 ? wr[3] : 0;
                return true;
            }
            c.st[0] = cmd;
            for (size_t i = 1; i < wr.size() && i - 1 < kCmdBytes; ++i) tab[cmd * kCmdBytes + i - 1] = wr[i];
        }
        const uint8_t from = (cmd == 0x14 && !wr.empty()) ? c.st[1] : cmd;
        for (size_t i = 0; i < rd.size(); ++i) rd[i] = i < kCmdBytes ? tab[from * kCmdBytes + i] : 0xFF;
        return true;
    }

private:
    std::map<uint8_t, std::string> init_;
};

bool hex_bytes(const std::string &h, std::string &out) {
    if (h.size() % 2) return false;
    out.clear();
    for (size_t i = 0; i < h.size(); i += 2) {
        auto nib = [](char ch) { return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1; };
        int a = nib(h[i]), b = nib(h[i + 1]);
        if (a < 0 || b < 0) return false;
        out.push_back(static_cast<char>(a << 4 | b));
    }
    return true;
}

std::unique_ptr<I2cDevice> make_pca9541(Params &p, std::string &err) {
    uint64_t other = 0, locked = 0;
    if (!p.num("other", 0, 15, other, err) || !p.num("locked", 0, 1, locked, err)) return nullptr;
    return std::make_unique<Pca9541>(static_cast<uint8_t>(other), locked != 0);
}
std::unique_ptr<I2cDevice> make_ltc4306(Params &, std::string &) { return std::make_unique<Ltc4306>(); }
std::unique_ptr<I2cDevice> make_sel148(Params &, std::string &) { return std::make_unique<Sel148>(); }
std::unique_ptr<I2cDevice> make_ds2482_800(Params &p, std::string &err) {
    uint64_t present = 0, busy = 0;
    if (!p.num("present", 0xFF, 0xFF, present, err) || !p.num("busy_reads", 0, 0xFF, busy, err)) return nullptr;
    std::string rom;
    if (!hex_bytes(p.str("rom"), rom) || rom.size() > 8) return err = "ds2482_800 rom must be up to 8 hex bytes", nullptr;
    std::array<std::string, 8> mem;
    for (int ch = 0; ch < 8; ++ch) {
        const std::string key = "ch" + std::to_string(ch);
        if (!hex_bytes(p.str(key), mem[ch]) || mem[ch].size() > 256)
            return err = "ds2482_800 " + key + " must be up to 256 hex bytes", nullptr;
    }
    return std::make_unique<Ds2482_800>(static_cast<uint8_t>(present), static_cast<uint8_t>(busy), rom, mem);
}

// A card's IDPROM image at the start of an EEPROM (a board's identity EEPROM): "idprom=card" with
// pid, serial, board (also its alternate board type), hw, mac (12 hex digits) and macs; a chassis
// whose IDPROM is an EEPROM rather than a trust-anchor chip takes "idprom=chassis", same keys.
// A power supply's IDPROM ("idprom=psu"): pid, serial, board (its FRU type) and hw.
bool psu_idprom_image(Params &p, uint64_t size, std::string &data, std::string &err) {
    if (size < DC_PS_IDPROM_SIZE) return err = "eeprom too small for a power supply IDPROM image", false;
    uint64_t board = 0, hw = 0;
    if (!p.num("board", 0, 0xFFFFFFFF, board, err) || !p.num("hw", 0x10000, 0xFFFFFFFF, hw, err)) return false;
    dc_idprom_info_t rec{};
    const std::string pid = p.str("pid"), serial = p.str("serial");
    snprintf(rec.pid, sizeof rec.pid, "%s", pid.c_str());
    snprintf(rec.serial_num, sizeof rec.serial_num, "%s", serial.c_str());
    rec.board_type = uint32_t(board);
    rec.hw_version = uint32_t(hw);
    std::string img(DC_PS_IDPROM_SIZE, '\0');
    char why[256];
    if (pid.size() >= sizeof rec.pid || serial.size() >= sizeof rec.serial_num ||
        dc_create_ps_raw_idprom(&rec, reinterpret_cast<uint8_t *>(img.data()), DC_PS_IDPROM_SIZE, why, sizeof why))
        return err = "eeprom idprom=psu: pid or serial does not fit the image", false;
    data = img;
    return true;
}

bool idprom_image(Params &p, const std::string &kind, uint64_t size, std::string &data, std::string &err) {
    if (kind == "psu") return psu_idprom_image(p, size, data, err);
    if (kind != "card" && kind != "chassis") return err = "eeprom idprom must be card, chassis or psu", false;
    if (size < DC_IDPROM_SIZE) return err = "eeprom too small for an IDPROM image", false;
    uint64_t board = 0, hw = 0, macs = 0;
    if (!p.num("board", 0, 0xFFFFFFFF, board, err) || !p.num("hw", 0x10000, 0xFFFFFFFF, hw, err) ||
        !p.num("macs", 0, 0xFFFF, macs, err))
        return false;
    dc_idprom_info_t rec{};
    const std::string pid = p.str("pid"), serial = p.str("serial");
    if (pid.size() >= sizeof rec.pid || serial.size() >= sizeof rec.serial_num)
        return err = "eeprom idprom: pid or serial too long for the image", false;
    snprintf(rec.pid, sizeof rec.pid, "%s", pid.c_str());
    snprintf(rec.serial_num, sizeof rec.serial_num, "%s", serial.c_str());
    snprintf(rec.vid, sizeof rec.vid, "V01");
    rec.board_type = rec.alt_board_type = uint32_t(board);
    rec.hw_version = uint32_t(hw);
    rec.mac_size = uint32_t(macs);
    std::string mac;
    if (!hex_bytes(p.str("mac"), mac) || (!mac.empty() && mac.size() != 6)) return err = "eeprom mac must be 6 hex bytes", false;
    memcpy(rec.mac_base, mac.data(), mac.size());
    std::string img(DC_IDPROM_SIZE, '\0');
    char why[256];
    uint8_t *raw = reinterpret_cast<uint8_t *>(img.data());
    if (kind == "chassis" ? dc_create_chassis_raw_idprom(&rec, raw, DC_IDPROM_SIZE, why, sizeof why)
                          : dc_create_card_raw_idprom(1, &rec, raw, DC_IDPROM_SIZE, why, sizeof why))
        return err = std::string("eeprom idprom: ") + why, false;
    data = img;
    return true;
}

std::unique_ptr<I2cDevice> make_eeprom(Params &p, std::string &err, bool wide) {
    uint64_t size = 0, page = 0, cycle = 0, fill = 0;
    if (!p.num("size", 256, wide ? 65536 : 2048, size, err) || !p.num("page", wide ? 32 : 16, 256, page, err) ||
        !p.num("write_cycle_us", 5000, 1000000, cycle, err) || !p.num("fill", 0xFF, 0xFF, fill, err))
        return nullptr;
    if (size == 0 || page == 0 || size % page || (!wide && size % 256)) {
        err = "eeprom size must be a multiple of its page (and of 256 with 8-bit offsets)";
        return nullptr;
    }
    std::string data;
    if (!hex_bytes(p.str("data"), data) || data.size() > size) {
        err = "eeprom data must be hex bytes that fit the part";
        return nullptr;
    }
    const std::string image = p.str("idprom");
    if (!image.empty() && !idprom_image(p, image, size, data, err)) return nullptr;
    return std::make_unique<Eeprom>(wide, static_cast<uint32_t>(size), static_cast<uint32_t>(page),
                                    static_cast<uint32_t>(cycle), static_cast<uint8_t>(fill), data);
}
std::unique_ptr<I2cDevice> make_eeprom8(Params &p, std::string &err) { return make_eeprom(p, err, false); }
std::unique_ptr<I2cDevice> make_eeprom16(Params &p, std::string &err) { return make_eeprom(p, err, true); }

std::unique_ptr<I2cDevice> make_pmbus(Params &p, std::string &err) {
    std::map<uint8_t, std::string> init;
    for (const auto &[k, v] : p.kv) {
        if (k.size() != 4 || k.compare(0, 2, "0x") != 0) continue;
        char *end = nullptr;
        const auto c = static_cast<uint8_t>(std::strtoul(k.c_str() + 2, &end, 16));
        if (!end || *end) return err = "bad command key '" + k + "'", nullptr;
        std::string bytes;
        if (v.compare(0, 2, "s:") == 0) {
            bytes = v.substr(2);
            if (bytes.size() + 1 > PmbusDevice::kCmdBytes) return err = "block of command " + k + " too long", nullptr;
            bytes.insert(bytes.begin(), static_cast<char>(bytes.size()));
        } else if (v.compare(0, 2, "h:") == 0) {
            if (!hex_bytes(v.substr(2), bytes) || bytes.size() > PmbusDevice::kCmdBytes)
                return err = "bad hex bytes for command " + k, nullptr;
        } else {
            p.used.erase(k);
            uint64_t x = 0;
            if (!p.num(k, 0, 0xFFFFFFFF, x, err)) return nullptr;
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(x >> (8 * i)));
        }
        p.used.insert(k);
        init[c] = bytes;
    }
    return std::make_unique<PmbusDevice>(std::move(init));
}

[[maybe_unused]] const bool kRegistered = [] {
    register_i2c_device_type("pca9541", make_pca9541);
    register_i2c_device_type("ltc4306", make_ltc4306);
    register_i2c_device_type("sel148", make_sel148);
    register_i2c_device_type("ds2482_800", make_ds2482_800);
    register_i2c_device_type("eeprom8", make_eeprom8);
    register_i2c_device_type("eeprom16", make_eeprom16);
    register_i2c_device_type("pmbus", make_pmbus);
    return true;
}();

} // namespace
} // namespace swd_sim
