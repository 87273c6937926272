// The trust-anchor chips of a card: the card's own (its IDPROM, secured and unsecured copies, and
// the access service's pass-through), the chassis IDPROM chips behind a route processor and a
// fabric card's daughter-card chip. They answer on the I/O FPGA's I2C controllers (route
// processor 0x20C/0x2A8/0x2AC, chassis 0x200/0x2A0/0x2A4, line card 0x244/0x298/0x29C while the
// bus select 0x380 holds 8), on a mailbox window (hybrid cards: "trz.mailbox SIZE") and on the
// card's trust-anchor device "/dev/qsc7". A rising reset bit of 0x84 resets the chips it drives.
// Chip state lives in the process that reaches the chip; images come from the view's settings.
// Behind the trust-anchor FPGA's window (the card's third PCI window) the chip serves the FPGA's
// flash over eSPI through a mailbox: a sparse memory kept in the view's "trz_espi.mem", so that
// it outlives the process as a flash does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "block_device.h"
#include "swd_sim_model.h"
#include "dc_idprom.h"
#include "device_conf.h"
#include "regmodel.h"
#include "swd_sim_trz.h"
#include "trz_sim.h"
#include "trz_wire.h"

namespace swd_sim {
namespace {

// Register accesses, window mappings and device requests from one process all act on one Chips
// object per card view, built by chips_for on first contact and kept in g_views. On the I2C path
// the host's bytes gather in Chip::in, take_frames turns whole frames into an answer in Chip::out,
// and later reads drain it. The mailbox paths finish a request within the doorbell write, and
// device requests copy images or move EEPROM bytes directly. The exported functions at the end
// script failures and read counters on the same object. g_views_mu guards only the lookup,
// Chips::mu the chip state; the two are not held together.
constexpr uint32_t R_RESET_CTRL = 0x84, R_BUS_SELECT = 0x380, kBusSelectTrz = 8;
// The mailbox's doorbell and status registers lie below this offset, and its data bytes start at
// it. kMbxMax bounds both the configured size and the bytes moved per request.
constexpr uint32_t kMbxOff = 0xC000, kMbxMax = 2048;
constexpr uint8_t kStatusRefused = 5, kStatusUnknown = 1;
// The values index Chips::chip and kChipNames, so both must keep this order; NCHIPS stays last
// because it sizes them.
enum ChipId { CARD, CHASSIS70, CHASSIS71, DB, NCHIPS };
// These words are matched literally by the mute setting and by the chip argument of the exported
// functions.
const char *const kChipNames[NCHIPS] = {"card", "chassis70", "chassis71", "db"};
// Reset bits of 0x84 and the chips they drive.
constexpr uint32_t kResetRp = 0x10, kResetLc = 4 /* and every card but a route processor */, kResetChassis = 8,
                   kResetDb = 0x1000000;

// fail counts the secured reads still to be refused; mute makes the chip unreachable until it is
// cleared. in holds request bytes not yet forming a whole frame, out the latest answer with
// out_pos as its read position, and pending the pass-through payload waiting to be read back. An
// empty image means that the chip has no IDPROM to serve.
struct Chip {
    uint32_t fail = 0;
    bool mute = false;
    std::vector<uint8_t> image, in, out, pending;
    size_t out_pos = 0;
    uint32_t secured = 0, resets = 0, sprom = 0;
    // Only the conversation is dropped: a half-received frame, an unread answer and a pending
    // pass-through. The image, the scripted failures and the counters survive, so a test can still
    // count resets and reads afterwards.
    void reset() {
        in.clear();
        out.clear();
        pending.clear();
        out_pos = 0;
        resets++;
    }
};

// One controller is a control register and two data registers, lo for bytes 0 to 3 and hi for
// bytes 4 to 7 of a transfer.
struct Controller {
    uint32_t ctrl, lo, hi;
    bool chassis; // chips 0x70 and 0x71 of the chassis, else the card's own at 0x70
};
// TrzDevice::controller picks from these by card kind: a route processor has the first two, a line
// card only the last.
constexpr Controller kRpCard{0x20C, 0x2A8, 0x2AC, false}, kRpChassis{0x200, 0x2A0, 0x2A4, true},
    kLcCard{0x244, 0x298, 0x29C, false};

using Settings = std::map<std::string, std::string>;

// Base 0 lets the text choose its radix, so "0x10" gives 16 and "010" gives 8. v is written only
// on success, which lets callers preload it with a default.
bool number(const std::string &s, uint64_t max, uint64_t &v) {
    // strtoull would take an empty string as 0 with nothing left over, so it has to be refused
    // here.
    if (s.empty()) return false;
    char *end = nullptr;
    // strtoull reports overflow only through errno, so an older error must be cleared first.
    errno = 0;
    unsigned long long x = strtoull(s.c_str(), &end, 0);
    if (errno || *end || x > max) return false;
    v = x;
    return true;
}
// Takes exactly twelve hexadecimal digits without separators, first byte first: "025A00030000"
// gives 02 5A 00 03 00 00.
bool mac(const std::string &s, uint8_t out[6]) {
    if (s.size() != 12) return false;
    for (int i = 0; i < 6; i++) {
        uint64_t b = 0;
        if (!number("0x" + s.substr(size_t(2 * i), 2), 0xFF, b)) return false;
        out[i] = uint8_t(b);
    }
    return true;
}
std::string get(const Settings &kv, const std::string &k, const std::string &dflt) {
    auto it = kv.find(k);
    return it == kv.end() ? dflt : it->second;
}
// A missing, malformed or larger than 32-bit value falls back to dflt, so loading goes on with a
// bad setting instead of failing.
uint64_t num(const Settings &kv, const std::string &k, uint64_t dflt) {
    uint64_t v = dflt;
    auto it = kv.find(k);
    if (it != kv.end() && !number(it->second, 0xFFFFFFFFull, v)) v = dflt;
    return v;
}
const char *kind_word(uint32_t kind) {
    switch (kind) {
    case SWD_SIM_KIND_RP: return "RP";
    case SWD_SIM_KIND_LC: return "LC";
    case SWD_SIM_KIND_FC: return "FC";
    case SWD_SIM_KIND_SC: return "SC";
    default: return "XX";
    }
}

// One image from the settings under prefix ("" card, "chassis_", "db_").
std::vector<uint8_t> make_image(const Settings &kv, const std::string &pre, uint32_t kind, uint32_t slot,
                                uint32_t board) {
    // The record starts zeroed, is filled with defaults, and each field is then overridden by its
    // setting. The raw IDPROM is encoded from it last.
    dc_idprom_info_t rec{};
    const bool chassis = pre == "chassis_";
    char dflt_pid[20], dflt_sn[17];
    if (chassis) {
        snprintf(dflt_pid, sizeof dflt_pid, "PQX7K-CHASSIS");
        snprintf(dflt_sn, sizeof dflt_sn, "SIMCHASSIS1");
    } else {
        snprintf(dflt_pid, sizeof dflt_pid, "PQX7K-%s%s", kind_word(kind), pre == "db_" ? "-DB" : "");
        // The default serial carries the slot, so cards in different slots differ: slot 3 on a
        // line card gives "SIM03LC", and its daughter card's prefix gives "SIM03LCDB" or, with the
        // kind load passes, "SIM03FCDB".
        snprintf(dflt_sn, sizeof dflt_sn, "SIM%02u%s%s", unsigned(slot), kind_word(kind), pre == "db_" ? "DB" : "");
    }
    snprintf(rec.pid, sizeof rec.pid, "%s", get(kv, pre + "pid", dflt_pid).c_str());
    snprintf(rec.serial_num, sizeof rec.serial_num, "%s", get(kv, pre + "serial", dflt_sn).c_str());
    snprintf(rec.vid, sizeof rec.vid, "V01");
    // The board argument serves only as the default, and not for a chassis, which has its own
    // default board type.
    rec.board_type = uint32_t(num(kv, pre + "board", chassis ? 0x60010000u : board));
    rec.hw_version = uint32_t(num(kv, pre + "hw", 0x10000));
    // A chassis defaults to 2048 addresses, a line card or route processor to 18, and other kinds
    // to 2. The daughter card is built with the fabric card kind and so gets 2.
    const uint32_t dflt_macs = chassis ? 2048 : (kind == SWD_SIM_KIND_LC || kind == SWD_SIM_KIND_RP) ? 18 : 2;
    rec.mac_size = uint32_t(num(kv, pre + "macs", dflt_macs));
    // The default base address keeps images apart: its third byte tells chassis, daughter card and
    // card, its fourth is the slot. Slot 3's card gets 02:5A:00:03:00:00.
    const uint8_t base[6] = {0x02, 0x5A, uint8_t(chassis ? 0xC0 : pre == "db_" ? 0xDB : 0x00), uint8_t(slot), 0, 0};
    memcpy(rec.mac_base, base, 6);
    // Without a mac setting the empty text fails the length check before anything is written, so
    // the default base stays.
    mac(get(kv, pre + "mac", ""), rec.mac_base);
    std::vector<uint8_t> img(DC_IDPROM_SIZE, 0);
    char why[256];
    const int rc = chassis ? dc_create_chassis_raw_idprom(&rec, img.data(), DC_IDPROM_SIZE, why, sizeof why)
                           : dc_create_card_raw_idprom(kind, &rec, img.data(), DC_IDPROM_SIZE, why, sizeof why);
    if (rc) img.clear(); // the chip then refuses its reads
    return img;
}

// The fixed family's platform word on the view's kernel command line.
bool fixed_family(const std::string &view) {
    FILE *f = fopen((view + "/proc/cmdline").c_str(), "re");
    char line[512] = {};
    if (f) {
        if (!fgets(line, sizeof line, f)) line[0] = '\0';
        fclose(f);
    }
    return strstr(line, "platform=halvorn") != nullptr;
}

// The user EEPROM behind the card chip's command interface, reached over the byte pipe. The chip
// talks byte-stream or word mode (4-byte words: framing 1 first, 2 following, 3 end, three
// payload bytes each); a probe at any idle moment asks which. Commands: write 0x25 and read 0x23
// {0x00, length, address high, low, count, [data], ones'-complement checksum}. A frame with a bad
// checksum or address is answered with a non-zero status and changes nothing.
constexpr size_t kEepromSize = 13312;
constexpr uint8_t kProbe[6] = {0x80, 0x00, 0x02, 0x31, 0x41, 0x0B};
constexpr uint8_t kCmdWrite = 0x25, kCmdRead = 0x23, kCmdSetup = 0x41;
constexpr uint8_t kEeOk = 0, kEeBadChecksum = 1, kEeBadAddress = 2;

// Only the low eight bits of the sum count. A read of 16 bytes at 0x0100 is 23 00 03 01 00 10,
// which sums to 0x37 and gets the checksum 0xC8; no bytes at all give 0xFF.
uint8_t checksum(const uint8_t *p, size_t n) {
    unsigned sum = 0;
    for (size_t i = 0; i < n; i++) sum += p[i];
    return uint8_t(0xFF ^ (sum & 0xFF));
}

// The host's bytes go in through take and its answers come out through give; command runs in
// between and appends to out, so answers to several commands queue in order. Memory starts as 0xFF
// and lives only as long as the Chips object.
struct Eeprom {
    bool word = false;
    std::vector<uint8_t> mem = std::vector<uint8_t>(kEepromSize, 0xFF);
    std::vector<uint8_t> in;  // command bytes (byte-stream) or payload bytes of the open frame (word)
    std::vector<uint8_t> out; // the chip's answer, not yet collected
    uint32_t short_at = 0;    // the transfer of that number (1: the next) moves one byte fewer
    uint32_t transfers = 0, writes = 0, reads = 0, bad = 0, setups = 0;

    // The next transfer's byte count, after the scripted short one.
    uint32_t allowed(uint32_t len) {
        ++transfers;
        if (short_at && --short_at == 0) return len - 1;
        return len;
    }

    // One complete command payload (header, count, data, checksum).
    void command(const uint8_t *p, size_t n) {
        const uint8_t cmd = p[0];
        const size_t count = p[5], addr = size_t(p[3]) << 8 | p[4];
        const bool is_write = cmd == kCmdWrite;
        const size_t body = is_write ? 6 + count : 6;
        uint8_t st = kEeOk;
        // Length and checksum are judged first, so a damaged address is reported as a bad checksum
        // and only that case raises bad. For the address check, 8 bytes at 0x33F8 end exactly at
        // 0x3400 and pass, while 9 are refused.
        if (n < body + 1 || p[body] != checksum(p, body)) st = kEeBadChecksum;
        else if (addr + count > mem.size()) st = kEeBadAddress;
        if (st == kEeBadChecksum) bad++;
        if (is_write) {
            if (st == kEeOk) memcpy(&mem[addr], p + 6, count), writes++;
            // A write is answered by its status alone: one end word in word mode, or in
            // byte-stream mode a status, a length of 1, the status again as data and its checksum.
            if (word) out.insert(out.end(), {3, st, 0, 0});
            else out.insert(out.end(), {st, 0x00, 0x01, st, checksum(&st, 1)});
            return;
        }
        reads += st == kEeOk;
        // A refused read carries no data, but it still goes through the normal framing below with
        // a length of 0 and the checksum 0xFF.
        std::vector<uint8_t> data = st == kEeOk ? std::vector<uint8_t>(mem.begin() + long(addr), mem.begin() + long(addr + count))
                                                : std::vector<uint8_t>();
        const uint8_t cs = checksum(data.data(), data.size());
        if (!word) {
            out.insert(out.end(), {st, 0x00, uint8_t(data.size())});
            out.insert(out.end(), data.begin(), data.end());
            out.push_back(cs);
            return;
        }
        // The opening word carries status and length, each following word three data bytes padded
        // with zeros, and the end word the checksum. 16 bytes take 1 + 6 + 1 words, 32 bytes in
        // all; the length tells the host where padding starts.
        out.insert(out.end(), {1, st, 0x00, uint8_t(data.size())});
        for (size_t i = 0; i < data.size(); i += 3) {
            out.push_back(2);
            for (size_t k = 0; k < 3; k++) out.push_back(i + k < data.size() ? data[i + k] : 0);
        }
        out.insert(out.end(), {3, cs, 0, 0});
    }

    // Bytes the host sent; the count it took.
    uint32_t take(const uint8_t *p, uint32_t len) {
        const uint32_t n = allowed(len);
        if (n < len) {
            in.clear(); // a torn transfer leaves no half command behind
            return n;
        }
        // The probe counts only as a whole transfer with no command half received, so the same
        // bytes inside a command stay data. Its answer replaces whatever was uncollected, and its
        // first byte tells the mode: 0x80 for byte-stream, 0x01 for word.
        if (in.empty() && len == sizeof kProbe && memcmp(p, kProbe, sizeof kProbe) == 0) {
            out.assign(kProbe, kProbe + sizeof kProbe);
            if (word) out[0] = 0x01;
            return n;
        }
        if (!word) {
            in.insert(in.end(), p, p + len);
            // One transfer may hold several commands or just part of one; whatever is left in in
            // waits for the next transfer.
            while (!in.empty()) {
                if (in[0] != kCmdWrite && in[0] != kCmdRead) {
                    in.erase(in.begin()); // not a command: skipped, as the chip resynchronises
                    continue;
                }
                // The third byte counts what follows it apart from the checksum, so a frame is
                // that byte plus 4 long. A read has 3 there and takes 7 bytes; a write of 16 has
                // 19 and takes 23.
                if (in.size() < 3 || in.size() < size_t(in[2]) + 4) break;
                const size_t total = size_t(in[2]) + 4;
                // Seven bytes is the shortest command that has a count and a checksum; a shorter
                // frame is dropped without an answer.
                if (total >= 7) command(in.data(), total);
                in.erase(in.begin(), in.begin() + long(total));
            }
            return n;
        }
        // Word mode works on whole 4-byte words, so up to three odd bytes at the end are ignored.
        // An open frame survives between transfers until an end word closes it.
        for (uint32_t i = 0; i + 4 <= len; i += 4) {
            const uint8_t framing = p[i];
            // A first word restarts the frame, so one that was left unfinished cannot leak into
            // the next command.
            if (framing == 1) in.clear();
            if (framing < 1 || framing > 3) continue;
            in.insert(in.end(), p + i + 1, p + i + 4);
            if (framing != 3) continue;
            // A setup frame is only counted and gets no answer. Other frames run only if they are
            // long enough and start with a known command.
            if (!in.empty() && in[0] == kCmdSetup) setups++;
            else if (in.size() >= 7 && (in[0] == kCmdWrite || in[0] == kCmdRead)) command(in.data(), in.size());
            in.clear();
        }
        return n;
    }

    // Bytes the host collects; the count it got.
    uint32_t give(uint8_t *p, uint32_t len) {
        uint32_t n = allowed(len);
        if (n > out.size()) n = uint32_t(out.size());
        memcpy(p, out.data(), n);
        out.erase(out.begin(), out.begin() + n);
        return n;
    }
};

// The trust-anchor FPGA's eSPI side: the flash (directory table at 0, image region from
// kEspiImage), the bitstreams as they arrive per destination, and what tests script.
constexpr uint32_t kEspiSpace = 0x4000000, kEspiImage = 0x59100, kEspiDirSize = 12;
constexpr uint8_t kEspiRefused = 5;

// Two bytes written "A<sep>B" (a version "2.7", a status pair "5:0").
bool byte_pair(const std::string &s, char sep, uint8_t &a, uint8_t &b) {
    const size_t at = s.find(sep);
    uint64_t x = 0, y = 0;
    if (at == std::string::npos || !number(s.substr(0, at), 0xFF, x) || !number(s.substr(at + 1), 0xFF, y))
        return false;
    a = uint8_t(x);
    b = uint8_t(y);
    return true;
}
// Needs an even number of digits and 1 to max bytes. A bad digit can leave out partly filled, so
// callers that want to keep an old value must parse into a separate vector.
bool hex_bytes(const std::string &s, size_t max, std::vector<uint8_t> &out) {
    if (s.empty() || s.size() % 2 || s.size() / 2 > max) return false;
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        uint64_t b = 0;
        if (!number("0x" + s.substr(i, 2), 0xFF, b)) return false;
        out.push_back(uint8_t(b));
    }
    return true;
}
// serve answers requests from the mailbox and io moves bytes to the memory file. received, the
// counters and the scripted outcomes belong to this process only, while the file is seen by every
// process using the view.
struct Espi {
    std::string path;  // the view's memory file
    uint8_t dir[kEspiDirSize] = {};
    std::vector<uint8_t> dev_id = {0x20, 0xBA, 0x19};
    uint32_t open_fail = 0, refuse_op = 0, refuse_at = 0;
    uint8_t auth_fpga = 0, auth_fw = 0;
    std::vector<uint8_t> received[2];  // by destination, assembled by address since its last start
    uint32_t chunks[2] = {0, 0}, opens = 0, reads = 0, writes = 0, auths = 0, refused = 0, commits = 0;

    void load(const std::string &view, const Settings &kv) {
        path = view + "/trz_espi.mem";
        uint8_t major = 1, minor = 0;
        // In the table's entries the minor version comes before the major. These bytes matter only
        // when file() creates the memory, so changing a version setting later does not alter an
        // existing file.
        if (byte_pair(get(kv, "espi_backup", ""), '.', major, minor)) dir[5] = major, dir[4] = minor;
        else dir[5] = 1, dir[4] = 0;
        major = 1, minor = 0;
        if (byte_pair(get(kv, "espi_primary", ""), '.', major, minor)) dir[11] = major, dir[10] = minor;
        else dir[11] = 1, dir[10] = 0;
        std::vector<uint8_t> id;
        // Parsing goes through a temporary, so an absent or malformed setting keeps the default
        // device ID.
        if (hex_bytes(get(kv, "espi_devid", ""), 16, id)) dev_id = id;
        open_fail = uint32_t(num(kv, "espi_open_fail", 0));
        if (!byte_pair(get(kv, "espi_auth", ""), ':', auth_fpga, auth_fw)) auth_fpga = auth_fw = 0;
    }

    // The memory file, made with its directory table the first time.
    int file() const {
        int fd = open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        // O_EXCL makes the creation succeed for a single caller, so the table is written only into
        // a file that this call has just made.
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (pwrite(fd, dir, sizeof dir, 0) != ssize_t(sizeof dir)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    bool io(bool write, uint32_t addr, uint8_t *p, uint32_t len) const {
        // The address is compared first so that the subtraction cannot wrap, and addr + len is
        // avoided because it could overflow 32 bits.
        if (addr > kEspiSpace || len > kEspiSpace - addr) return false;
        const int fd = file();
        if (fd < 0) return false;
        ssize_t n = write ? pwrite(fd, p, len, off_t(addr)) : pread(fd, p, len, off_t(addr));
        close(fd);
        // The file is only as long as its last write, so a read that runs past its end is filled
        // with zeros and counts as complete. A short write is still a failure.
        if (!write && n >= 0 && uint32_t(n) < len) memset(p + n, 0, len - uint32_t(n)), n = ssize_t(len);
        return n == ssize_t(len);
    }

    // One request (header and data); the answer's bytes after the status, or false to refuse.
    bool serve(const uint8_t *req, uint32_t n, std::vector<uint8_t> &ans) {
        const uint8_t op = req[2], arg = req[3];
        const uint32_t addr = req[4] | uint32_t(req[5]) << 8 | uint32_t(req[6]) << 16 | uint32_t(req[7]) << 24;
        const uint32_t len = req[8] | uint32_t(req[9]) << 8;
        const uint8_t *data = req + TRZ_ESPI_HDR;
        const uint32_t have = n - TRZ_ESPI_HDR;
        // Refuses the refuse_at-th request of the scripted operation, once: with 2 the first
        // passes and the second fails. The refusal comes before the switch, so the operation's own
        // counter does not see it.
        if (refuse_op == op && refuse_at && --refuse_at == 0) return false;
        switch (op) {
        case TRZ_ESPI_OPEN:
            opens++;
            // The open is counted even when refused, and each refusal uses up one of the scripted
            // failures.
            if (open_fail) return open_fail--, false;
            return true;
        case TRZ_ESPI_READ:
            reads++;
            ans.resize(len);
            return len && io(false, addr, ans.data(), len);
        case TRZ_ESPI_WRITE:
            writes++;
            // The request must really carry len bytes, or the write would read beyond it. The cast
            // only suits io's shared parameter; its write path does not modify the buffer.
            return len && have >= len && io(true, addr, const_cast<uint8_t *>(data), len);
        case TRZ_ESPI_BITSTREAM: {
            if (arg > 1 || !len || have < len || addr > kEspiSpace || len > kEspiSpace - addr) return false;
            std::vector<uint8_t> &r = received[arg];
            // A chunk at address 0 starts a new bitstream for that destination and discards the
            // old one, so the host must send that chunk first.
            if (addr == 0) r.clear();
            // Chunks are placed by address, and gaps read as 0xFF like erased flash: 0x40 bytes at
            // 0x100 after a first chunk of 0x80 make 0x140 bytes, with 0x80 to 0xFF filled.
            if (r.size() < addr + len) r.resize(addr + len, 0xFF);
            memcpy(r.data() + addr, data, len);
            chunks[arg]++;
            return true;
        }
        case TRZ_ESPI_AUTH:
            auths++;
            ans = {auth_fpga, auth_fw};
            // An accepted image replaces the one the FPGA loads.
            if (!auth_fpga && !auth_fw && !received[0].empty()) {
                if (!io(true, kEspiImage, received[0].data(), uint32_t(received[0].size()))) return false;
                commits++;
            }
            return true;
        case TRZ_ESPI_DEV_ID:
            // The answer is a length byte followed by the ID, four bytes for the default; the
            // settings allow at most 16 ID bytes, so the length fits.
            ans.assign(1, uint8_t(dev_id.size()));
            ans.insert(ans.end(), dev_id.begin(), dev_id.end());
            return true;
        default: return false;
        }
    }
};

// The chips of one card view, in this process.
struct Chips {
    std::mutex mu;
    uint32_t kind = SWD_SIM_KIND_NONE, slot = 0, mailbox = 0, sprom_fail = 0;
    Chip chip[NCHIPS];
    Eeprom eeprom; // the card chip's
    Espi espi;     // the card chip's eSPI side

    void load(const std::string &view, uint32_t k, uint32_t s, uint32_t board) {
        kind = k;
        slot = s;
        Settings kv;
        std::string err;
        // Without readable settings the map is emptied, so everything below takes its default and
        // the chips still work.
        if (!device_conf(view, "trz", kv, err)) kv.clear();
        // A non-zero size also switches the I2C controllers off, see TrzDevice::controller; 0
        // means that the card has no mailbox.
        mailbox = uint32_t(num(kv, "mailbox", 0));
        eeprom.word = get(kv, "eeprom_mode", "byte") == "word";
        espi.load(view, kv);
        if (mailbox > kMbxMax) mailbox = kMbxMax;
        // A fixed chassis is its one board: the board's chip holds the chassis's IDPROM.
        chip[CARD].image = fixed_family(view) ? make_image(kv, "chassis_", k, s, board) : make_image(kv, "", k, s, board);
        chip[CHASSIS70].image = chip[CHASSIS71].image = make_image(kv, "chassis_", k, s, board);
        chip[DB].image = make_image(kv, "db_", SWD_SIM_KIND_FC, s, uint32_t(num(kv, "db_board", 27004)));
        chip[CARD].fail = uint32_t(num(kv, "fail", 0));
        chip[CHASSIS70].fail = uint32_t(num(kv, "fail70", 0));
        chip[CHASSIS71].fail = uint32_t(num(kv, "fail71", 0));
        chip[DB].fail = uint32_t(num(kv, "fail_db", 0));
        // Appended, not concatenated to a literal: g++ -O3 flags that form falsely (-Wrestrict).
        std::string mute(",");
        mute.append(get(kv, "mute", "")).append(",");
        for (int i = 0; i < NCHIPS; i++) {
            std::string item(",");
            item.append(kChipNames[i]).append(",");
            // Commas are put around both the list and the name so that only whole items match:
            // "card,db" becomes ",card,db," and contains ",db,". An item with spaces around it
            // does not match.
            chip[i].mute = mute.find(item) != std::string::npos;
        }
        const std::string regions = get(kv, "sprom_fail", "");
        for (size_t p = 0; p < regions.size();) {
            size_t q = regions.find(',', p);
            if (q == std::string::npos) q = regions.size();
            uint64_t r = 0;
            // Each listed region sets one bit, so "0,2" gives 5. The limit of 31 keeps the shift
            // within 32 bits, and items that are not numbers are skipped.
            if (number(regions.substr(p, q - p), 31, r)) sprom_fail |= 1u << r;
            p = q + 1;
        }
    }

    // A secured read asked of chip c: the frame status and the image.
    uint8_t secured(Chip &c, const std::vector<uint8_t> *&img) {
        c.secured++;
        img = nullptr;
        if (c.fail) {
            c.fail--;
            return kStatusRefused;
        }
        if (c.image.empty()) return kStatusRefused;
        img = &c.image;
        return 0;
    }

    // A complete request frame in c.in becomes its answer in c.out.
    void take_frames(Chip &c) {
        while (c.in.size() >= TRZ_FRAME_HDR) {
            const size_t len = c.in[1] | size_t(c.in[2]) << 8;
            if (c.in.size() < TRZ_FRAME_HDR + len) return;
            const uint8_t cmd = c.in[0];
            std::vector<uint8_t> payload(c.in.begin() + TRZ_FRAME_HDR, c.in.begin() + long(TRZ_FRAME_HDR + len));
            // The payload is copied out before the frame is erased from in, since erasing moves
            // the bytes behind it.
            c.in.erase(c.in.begin(), c.in.begin() + long(TRZ_FRAME_HDR + len));
            std::vector<uint8_t> ans;
            uint8_t st = 0;
            bool answer = true;
            if (cmd == TRZ_CMD_SECURED_IDPROM) {
                const std::vector<uint8_t> *img = nullptr;
                st = secured(c, img);
                if (img) ans = *img;
            } else if (cmd == TRZ_CMD_UNSECURED_IDPROM) {
                if (c.image.empty()) st = kStatusRefused;
                else ans = c.image;
            } else if (cmd == TRZ_CMD_PASS_WRITE) {
                // Nothing is answered here, and an earlier answer in out stays; the host gets the
                // payload back by sending a pass-through read.
                c.pending = payload; // the chip's application answers a request with the request
                answer = false;
            } else if (cmd == TRZ_CMD_PASS_READ) {
                // The swap empties pending, so a second pass-through read without a new write gets
                // an answer of length 0.
                ans.swap(c.pending);
            } else {
                st = kStatusUnknown;
            }
            if (!answer) continue;
            // An answer is framed as status and 16-bit little-endian length, then the data. A
            // refusal has length 0.
            c.out.assign({st, uint8_t(ans.size()), uint8_t(ans.size() >> 8)});
            c.out.insert(c.out.end(), ans.begin(), ans.end());
            c.out_pos = 0;
        }
    }

    // rising holds only bits that went from 0 to 1; one write may reset several chips. Bit 0x8
    // resets both chassis chips together.
    void reset_bits(uint32_t rising) {
        if (rising & (kind == SWD_SIM_KIND_RP ? kResetRp : kResetLc)) chip[CARD].reset();
        if (rising & kResetChassis) {
            chip[CHASSIS70].reset();
            chip[CHASSIS71].reset();
        }
        if (rising & kResetDb) chip[DB].reset();
    }
};

std::mutex g_views_mu;
std::map<std::string, std::shared_ptr<Chips>> g_views;

// Returns the view's chips, loading them on first use, or null when the root has no usable chassis
// or slot. Settings are read only at that point, so later changes need swd_sim_trz_forget. A
// failed lookup is not stored and is tried again.
std::shared_ptr<Chips> chips_for(const std::string &view) {
    // Held across the whole load, so two threads cannot build separate chips for one view.
    std::lock_guard<std::mutex> g(g_views_mu);
    auto it = g_views.find(view);
    if (it != g_views.end()) return it->second;
    auto ch = chassis_for_root(view.c_str());
    if (!ch || ch->card.slot >= SWD_SIM_SLOTS) return nullptr;
    auto p = std::make_shared<Chips>();
    p->load(view, ch->card.kind, ch->card.slot, swd_sim_load(&ch->st->slots[ch->card.slot].board_type));
    g_views[view] = p;
    return p;
}

// The card's I2C controllers and mailbox in its register block (instance 0).
class TrzDevice : public BlockDevice {
public:
    explicit TrzDevice(std::shared_ptr<Chips> c) : c_(std::move(c)) {}

    void after_write(RegModel &m, uint32_t off, uint32_t old, uint32_t val) override {
        std::lock_guard<std::mutex> g(c_->mu);
        if (off == R_RESET_CTRL) {
            // Only newly set bits count: old 0x10 and new 0x18 give 0x8, and a bit that merely
            // stays set does not reset its chip again.
            c_->reset_bits(val & ~old);
            return;
        }
        // Writing the data registers alone does nothing; a transfer starts when the control
        // register is written with the go bit, so the host must fill the data first.
        if (const Controller *k = controller(off); k && off == k->ctrl && (val & TRZ_CTRL_GO)) {
            transfer(m, *k, val);
            return;
        }
        if (c_->mailbox && off == kMbxOff - TRZ_MBX_DOORBELL && (val & TRZ_MBX_GO)) mailbox(m, val);
    }

private:
    const Controller *controller(uint32_t off) const {
        // On a card with a mailbox these offsets are plain registers and reach no chip.
        if (c_->mailbox) return nullptr;
        const Controller *list[2] = {nullptr, nullptr};
        if (c_->kind == SWD_SIM_KIND_RP) {
            list[0] = &kRpCard;
            list[1] = &kRpChassis;
        } else if (c_->kind == SWD_SIM_KIND_LC) {
            list[0] = &kLcCard;
        }
        for (const Controller *k : list)
            if (k && (off == k->ctrl || off == k->lo || off == k->hi)) return k;
        return nullptr;
    }

    Chip *addressed(RegModel &m, const Controller &k, uint32_t addr) {
        // A line card shares the bus, so without the select bit the transfer finds nobody and ends
        // in a NACK.
        if (c_->kind == SWD_SIM_KIND_LC && !(m.get(R_BUS_SELECT) & kBusSelectTrz)) return nullptr;
        Chip *c = nullptr;
        if (k.chassis) c = addr == 0x70 ? &c_->chip[CHASSIS70] : addr == 0x71 ? &c_->chip[CHASSIS71] : nullptr;
        else if (addr == 0x70) c = &c_->chip[CARD];
        // A mute chip looks the same as a wrong address: the host sees a NACK in both cases.
        return c && !c->mute ? c : nullptr;
    }

    void transfer(RegModel &m, const Controller &k, uint32_t val) {
        const uint32_t count = (val >> TRZ_CTRL_COUNT_SHIFT) & 0xF;
        Chip *c = addressed(m, k, val & TRZ_CTRL_ADDR_MASK);
        // The result keeps the address, count and direction as written, and swaps the go bit for
        // done.
        uint32_t done = (val & ~TRZ_CTRL_GO & ~TRZ_CTRL_NACK) | TRZ_CTRL_DONE;
        // The two data registers hold eight bytes, so counts 9 to 15, which the field can express,
        // are refused along with 0.
        if (!c || count == 0 || count > 8) {
            m.set(k.ctrl, done | TRZ_CTRL_NACK);
            return;
        }
        if (val & TRZ_CTRL_READ) {
            uint32_t w[2] = {0, 0};
            for (uint32_t i = 0; i < count; i++) {
                // Reading continues where the last transfer stopped, so a long answer is fetched
                // in pieces. Past its end the host gets 0xFF: 8 bytes asked with 3 left give 5 of
                // them.
                const uint8_t b = c->out_pos < c->out.size() ? c->out[c->out_pos++] : 0xFF;
                // Byte i goes to word i / 4 at bit 8 * (i % 4), so byte 5 lands in bits 8 to 15 of
                // the hi register. The write path below unpacks the same way.
                w[i / 4] |= uint32_t(b) << (8 * (i % 4));
            }
            m.set(k.lo, w[0]);
            m.set(k.hi, w[1]);
        } else {
            const uint32_t w[2] = {m.get(k.lo), m.get(k.hi)};
            for (uint32_t i = 0; i < count; i++) c->in.push_back(uint8_t(w[i / 4] >> (8 * (i % 4))));
            c_->take_frames(*c);
        }
        // Done is set last, after the data registers are filled and the request is processed.
        m.set(k.ctrl, done);
    }

    // Serves the card's chip only, and in one step: by the time the doorbell write returns, the
    // answer and the status are in place. A mute chip or a length above the configured size gives
    // done with NACK and leaves the data untouched.
    void mailbox(RegModel &m, uint32_t val) {
        Chip &c = c_->chip[CARD];
        m.set(kMbxOff - TRZ_MBX_DOORBELL, val & ~TRZ_MBX_GO);
        const uint32_t len = val & TRZ_MBX_LEN_MASK;
        if (c.mute || len > c_->mailbox) {
            m.set(kMbxOff - TRZ_MBX_STATUS, TRZ_MBX_DONE | TRZ_MBX_NACK);
            return;
        }
        // The bytes are taken out completely before the words are written back. With a length of 6
        // the second word keeps two bytes and its upper two become zero.
        std::vector<uint8_t> req(len);
        for (uint32_t i = 0; i < len; i++) req[i] = uint8_t(m.get(kMbxOff + (i & ~3u)) >> (8 * (i % 4)));
        // The chip's application answers a request with the request.
        for (uint32_t i = 0; i < len; i += 4) {
            uint32_t w = 0;
            for (uint32_t b = 0; b < 4 && i + b < len; b++) w |= uint32_t(req[i + b]) << (8 * b);
            m.set(kMbxOff + i, w);
        }
        m.set(kMbxOff - TRZ_MBX_STATUS, TRZ_MBX_DONE | len);
    }

    std::shared_ptr<Chips> c_;
};

// The trust-anchor FPGA's window: its mailbox carries the eSPI requests of the card's chip
// (doorbell, status and the bytes at the same offsets as a hybrid card's mailbox). A request
// that is not an eSPI one is answered as a pass-through, with itself.
class EspiWindow : public RegModel {
public:
    EspiWindow(size_t size, uint64_t win_off, std::shared_ptr<Chips> c, std::shared_ptr<Chassis> ch)
        : RegModel(size, win_off, kRegs), c_(std::move(c)), ch_(std::move(ch)) {}

private:
    // The downcast holds because kRegs, which names this handler, is handed to RegModel only by
    // EspiWindow's own constructor.
    static void w_doorbell(RegModel &m, uint32_t, uint32_t, uint32_t val) {
        if (val & TRZ_MBX_GO) static_cast<EspiWindow &>(m).run(val);
    }
    void run(uint32_t val) {
        set(kMbxOff - TRZ_MBX_DOORBELL, val & ~TRZ_MBX_GO);
        const uint32_t len = val & TRZ_MBX_LEN_MASK;
        // Taken before the chip's mute flag is read and held to the end, since serve changes state
        // shared with the exported functions.
        std::lock_guard<std::mutex> g(c_->mu);
        if (c_->chip[CARD].mute || len > kMbxMax) {
            set(kMbxOff - TRZ_MBX_STATUS, TRZ_MBX_DONE | TRZ_MBX_NACK);
            return;
        }
        std::vector<uint8_t> req(len);
        for (uint32_t i = 0; i < len; i++) req[i] = uint8_t(get(kMbxOff + (i & ~3u)) >> (8 * (i % 4)));
        std::vector<uint8_t> ans;
        // The length is checked before the magic bytes, which also gives serve the whole header
        // that it relies on.
        if (len >= TRZ_ESPI_HDR && req[0] == TRZ_ESPI_MAGIC0 && req[1] == TRZ_ESPI_MAGIC1) {
            std::vector<uint8_t> data;
            const bool ok = c_->espi.serve(req.data(), len, data);
            if (!ok) c_->espi.refused++;
            // An eSPI answer starts with a status byte: 0 and the data, or kEspiRefused alone.
            ans.assign(1, ok ? 0 : kEspiRefused);
            if (ok) ans.insert(ans.end(), data.begin(), data.end());
        } else {
            ans = req;
        }
        // The answer is cut to the mailbox size, so after the status byte at most 2047 data bytes
        // reach the host, whatever length it asked for.
        if (ans.size() > kMbxMax) ans.resize(kMbxMax);
        for (uint32_t i = 0; i < ans.size(); i += 4) {
            uint32_t w = 0;
            for (uint32_t b = 0; b < 4 && i + b < ans.size(); b++) w |= uint32_t(ans[i + b]) << (8 * b);
            set(kMbxOff + i, w);
        }
        set(kMbxOff - TRZ_MBX_STATUS, TRZ_MBX_DONE | uint32_t(ans.size()));
    }

    static constexpr RegSpec kRegs[] = {{kMbxOff - TRZ_MBX_DOORBELL, 0, REG_RW, w_doorbell}};
    std::shared_ptr<Chips> c_;
    std::shared_ptr<Chassis> ch_;
};

// Claims only mappings of /dev/mem that start inside the card's third window and returns ENOENT
// for others. On success the new model is handed out through ctx.
int espi_factory(const char *dev_path, uint64_t offset, size_t size, const swd_win_model_ops_t **ops, void **ctx) {
    const char *root = swd_sim_root();
    if (!root || !dev_path || !ops || !ctx || strcmp(dev_path, "/dev/mem") != 0) return ENOENT;
    auto ch = chassis_for_root(root);
    // The lower bound is tested before the subtraction, which is unsigned and would otherwise wrap
    // for an offset below the window.
    if (!ch || !ch->card.bar3 || offset < ch->card.bar3 || offset - ch->card.bar3 >= SWD_SIM_BAR3_SIZE) return ENOENT;
    auto c = chips_for(root);
    if (!c) return ENOENT;
    // Worked out before ch is moved into the window, as ch is empty afterwards.
    const uint64_t win_off = offset - ch->card.bar3;
    auto *m = new (std::nothrow) EspiWindow(size, win_off, std::move(c), std::move(ch));
    if (!m) return ENOMEM;
    *ops = &RegModel::ops;
    *ctx = m;
    return 0;
}

// Only instance 0 has the chips. Each call makes its own TrzDevice, but all of them share the
// view's Chips, so the reset, I2C and mailbox blocks act on the same state.
std::unique_ptr<BlockDevice> make(Chassis &ch, uint32_t inst) {
    if (inst != 0) return nullptr;
    auto c = chips_for(ch.root);
    if (!c) return nullptr;
    return std::make_unique<TrzDevice>(std::move(c));
}

// Every card has the device node; made in the view when the model is loaded or a card mapped.
void ensure_node() {
    const char *root = swd_sim_root();
    if (!root) return;
    std::string dev = std::string(root) + "/dev";
    struct stat st {};
    if (stat(dev.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    int fd = open((dev + "/qsc7").c_str(), O_CREAT | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) close(fd);
}

// Mapping the reset block is what makes the node for a card mapped after the model was loaded.
std::unique_ptr<BlockDevice> make_reset(Chassis &ch, uint32_t inst) {
    ensure_node();
    return make(ch, inst);
}

// Failures come in two kinds: an unusable call returns -1 with errno, while a chip's refusal
// returns 0 with a non-zero req->status. Callers have to look at both.
int device_model(const char *, unsigned long request, void *arg, void *) {
    const char *root = swd_sim_root();
    if (request != TRZ_DEV_REQ || !arg) {
        errno = ENOTTY;
        return -1;
    }
    auto *req = static_cast<trz_dev_req_t *>(arg);
    auto chips = root ? chips_for(root) : nullptr;
    if (!chips) {
        errno = ENODEV;
        return -1;
    }
    std::lock_guard<std::mutex> g(chips->mu);
    // Address 0x71 means the daughter card's chip here, not a chassis chip as on the I2C bus;
    // every other address means the card's chip.
    Chip &c = chips->chip[req->dev_addr == 0x71 ? DB : CARD];
    req->status = 0;
    switch (req->op) {
    // A reset reaches a mute chip too. It does not touch the EEPROM's queued bytes or mode.
    case TRZ_DEV_RESET: c.reset(); return 0;
    case TRZ_DEV_PIPE_WRITE:
    case TRZ_DEV_PIPE_READ: {
        // Only the card's chip has the EEPROM behind it. The zero length is refused here because
        // Eeprom::allowed may subtract one from it.
        if (&c != &chips->chip[CARD] || c.mute || !req->buf || req->len == 0) {
            req->status = c.mute ? 16 : 22;
            return 0;
        }
        Eeprom &e = chips->eeprom;
        // len is overwritten with the count actually moved, which is how the host notices a short
        // transfer.
        req->len = req->op == TRZ_DEV_PIPE_WRITE ? e.take(req->buf, req->len) : e.give(req->buf, req->len);
        return 0;
    }
    case TRZ_DEV_SECURED: {
        if (c.mute) {
            req->status = 16;
            return 0;
        }
        const std::vector<uint8_t> *img = nullptr;
        // The order matters: img is null unless secured returns 0, so its size may be read only
        // after that test. A shorter len gets the start of the image, a longer one is refused.
        if (chips->secured(c, img) || !req->buf || req->len > img->size()) {
            req->status = 5;
            return 0;
        }
        memcpy(req->buf, img->data(), req->len);
        return 0;
    }
    case TRZ_DEV_SPROM: {
        // Regions select the unsecured copies: 0 card, 1 and 2 the chassis chips, 5 the daughter
        // card. This choice goes by region alone and ignores dev_addr, mute and the secured
        // failure count.
        const Chip *src = req->region == 0 ? &chips->chip[CARD]
                          : req->region == 1 ? &chips->chip[CHASSIS70]
                          : req->region == 2 ? &chips->chip[CHASSIS71]
                          : req->region == 5 ? &chips->chip[DB]
                                             : nullptr;
        if (!src) {
            req->status = 22;
            return 0;
        }
        chips->chip[src - chips->chip].sprom++;
        // Only regions 0, 1, 2 and 5 get this far, so the shift stays within the mask's 32 bits.
        if ((chips->sprom_fail >> req->region) & 1 || src->image.empty() || !req->buf || req->len > src->image.size()) {
            req->status = 5;
            return 0;
        }
        memcpy(req->buf, src->image.data(), req->len);
        return 0;
    }
    default: errno = EINVAL; return -1;
    }
}

// Runs during static initialisation, so loading the model is enough to hook up the register
// blocks, the device requests and the window factory.
[[maybe_unused]] const bool g_registered = [] {
    register_block_device({"trz.reset", R_RESET_CTRL, R_RESET_CTRL, make_reset});
    register_block_device({"trz.i2c", 0x200, 0x2AC, make});
    register_block_device({"trz.mailbox", kMbxOff - TRZ_MBX_DOORBELL, kMbxOff + kMbxMax - 1, make});
    swd_ioctl_register(TRZ_DEV_PATH, device_model, nullptr);
    swd_win_model_register_factory(espi_factory);
    ensure_node();
    return true;
}();

// Returns -1 for a null or unknown name, so callers must check for it before indexing.
int chip_index(const char *name) {
    for (int i = 0; name && i < NCHIPS; i++)
        if (strcmp(name, kChipNames[i]) == 0) return i;
    return -1;
}

} // namespace

// Returns true for an acceptable setting; otherwise err gets the reason. It uses the same parsers
// as the loading code, which itself quietly falls back to defaults, so this is where a mistake is
// reported.
bool trz_check_setting(const std::string &key, const std::string &value, std::string &err) {
    uint64_t v = 0;
    uint8_t m[6];
    const auto bad = [&](const char *what) {
        err = "trz." + key + ": " + what;
        return false;
    };
    for (const char *pre : {"", "chassis_", "db_"}) {
        const std::string p = pre;
        if (key == p + "pid" || key == p + "serial") {
            const size_t max = key == p + "pid" ? 19 : 15;
            if (value.empty() || value.size() > max) return bad(key == p + "pid" ? "1..19 characters" : "1..15 characters");
            for (char ch : value)
                if (ch < 0x21 || ch > 0x7E) return bad("printable characters only");
            return true;
        }
        if (key == p + "board" || key == p + "hw" || key == p + "macs")
            return number(value, 0xFFFFFFFFull, v) ? true : bad("a 32-bit number");
        if (key == p + "mac") return mac(value, m) ? true : bad("12 hexadecimal digits");
    }
    if (key == "fail" || key == "fail70" || key == "fail71" || key == "fail_db")
        return number(value, 1000, v) ? true : bad("a count 0..1000");
    if (key == "eeprom_mode") return value == "byte" || value == "word" ? true : bad("byte or word");
    uint8_t a = 0, b = 0;
    std::vector<uint8_t> id;
    if (key == "espi_primary" || key == "espi_backup")
        return byte_pair(value, '.', a, b) ? true : bad("MAJOR.MINOR, each 0..255");
    if (key == "espi_devid") return hex_bytes(value, 16, id) ? true : bad("1..16 bytes in hexadecimal digits");
    if (key == "espi_open_fail") return number(value, 1000, v) ? true : bad("a count 0..1000");
    if (key == "espi_auth") return byte_pair(value, ':', a, b) ? true : bad("FPGA:FIRMWARE statuses, each 0..255");
    if (key == "mailbox") return number(value, kMbxMax, v) && v >= 4 ? true : bad("4..2048 bytes");
    if (key == "mute") {
        // The loop runs while p <= size so that an empty last item is checked too: "card," and an
        // empty value are both refused. The region list below works the same way.
        for (size_t p = 0; p <= value.size();) {
            size_t q = value.find(',', p);
            if (q == std::string::npos) q = value.size();
            if (chip_index(value.substr(p, q - p).c_str()) < 0) return bad("chips card, chassis70, chassis71, db");
            p = q + 1;
        }
        return true;
    }
    if (key == "sprom_fail") {
        for (size_t p = 0; p <= value.size();) {
            size_t q = value.find(',', p);
            if (q == std::string::npos) q = value.size();
            if (!number(value.substr(p, q - p), 31, v)) return bad("regions 0..31, comma-separated");
            p = q + 1;
        }
        return true;
    }
    err = "unknown trust-anchor setting 'trz." + key + "'";
    return false;
}

} // namespace swd_sim

using namespace swd_sim;

extern "C" {

// Replaces the remaining failure count instead of adding to it, and sets or clears mute in the
// same call.
__attribute__((visibility("default"))) int swd_sim_trz_script(const char *view, const char *chip, uint32_t fail,
                                                              int mute) {
    const int i = chip_index(chip);
    auto c = view && i >= 0 ? chips_for(view) : nullptr;
    if (!c) return EINVAL;
    std::lock_guard<std::mutex> g(c->mu);
    c->chip[i].fail = fail;
    c->chip[i].mute = mute != 0;
    return 0;
}

__attribute__((visibility("default"))) int swd_sim_trz_sprom_fail(const char *view, uint32_t region_mask) {
    auto c = view ? chips_for(view) : nullptr;
    if (!c) return EINVAL;
    std::lock_guard<std::mutex> g(c->mu);
    c->sprom_fail = region_mask;
    return 0;
}

// Returns 0 for an unknown view, chip or counter name as well, so 0 alone does not prove that the
// name was right. The espi_ and eeprom_ counters exist only under the card's chip.
__attribute__((visibility("default"))) uint32_t swd_sim_trz_count(const char *view, const char *chip,
                                                                  const char *what) {
    const int i = chip_index(chip);
    auto c = view && what && i >= 0 ? chips_for(view) : nullptr;
    if (!c) return 0;
    std::lock_guard<std::mutex> g(c->mu);
    const Chip &k = c->chip[i];
    if (i == CARD && strncmp(what, "espi_", 5) == 0) {
        const Espi &e = c->espi;
        const char *w = what + 5;
        return strcmp(w, "opens") == 0 ? e.opens : strcmp(w, "reads") == 0 ? e.reads
               : strcmp(w, "writes") == 0 ? e.writes : strcmp(w, "auths") == 0 ? e.auths
               : strcmp(w, "refused") == 0 ? e.refused : strcmp(w, "commits") == 0 ? e.commits
               : strcmp(w, "chunks0") == 0 ? e.chunks[0] : strcmp(w, "chunks1") == 0 ? e.chunks[1] : 0;
    }
    if (i == CARD && strncmp(what, "eeprom_", 7) == 0) {
        const Eeprom &e = c->eeprom;
        const char *w = what + 7;
        return strcmp(w, "writes") == 0 ? e.writes : strcmp(w, "reads") == 0 ? e.reads
               : strcmp(w, "bad") == 0 ? e.bad : strcmp(w, "setups") == 0 ? e.setups
               : strcmp(w, "transfers") == 0 ? e.transfers : 0;
    }
    return strcmp(what, "secured") == 0 ? k.secured : strcmp(what, "resets") == 0 ? k.resets
                                                      : strcmp(what, "sprom") == 0 ? k.sprom : 0;
}

// A negative word_mode leaves the mode alone. short_at counts from now, 1 being the next transfer,
// and 0 cancels a pending one.
__attribute__((visibility("default"))) int swd_sim_trz_eeprom_script(const char *view, int word_mode,
                                                                     uint32_t short_at) {
    auto c = view ? chips_for(view) : nullptr;
    if (!c) return EINVAL;
    std::lock_guard<std::mutex> g(c->mu);
    if (word_mode >= 0) c->eeprom.word = word_mode != 0;
    c->eeprom.short_at = short_at;
    return 0;
}

__attribute__((visibility("default"))) int swd_sim_trz_eeprom_peek(const char *view, uint32_t addr, uint8_t *buf,
                                                                   uint32_t len) {
    auto c = view && buf ? chips_for(view) : nullptr;
    if (!c) return EINVAL;
    std::lock_guard<std::mutex> g(c->mu);
    if (addr > kEepromSize || len > kEepromSize - addr) return EINVAL;
    memcpy(buf, &c->eeprom.mem[addr], len);
    return 0;
}

// All five values are replaced at once, so passing zeros clears every scripted failure.
__attribute__((visibility("default"))) int swd_sim_trz_espi_script(const char *view, uint32_t open_fail,
                                                                   uint8_t auth_fpga, uint8_t auth_fw,
                                                                   uint32_t refuse_op, uint32_t refuse_at) {
    auto c = view ? chips_for(view) : nullptr;
    if (!c) return EINVAL;
    std::lock_guard<std::mutex> g(c->mu);
    c->espi.open_fail = open_fail;
    c->espi.auth_fpga = auth_fpga;
    c->espi.auth_fw = auth_fw;
    c->espi.refuse_op = refuse_op;
    c->espi.refuse_at = refuse_at;
    return 0;
}

__attribute__((visibility("default"))) int swd_sim_trz_espi_peek(const char *view, uint32_t addr, uint8_t *buf,
                                                                 uint32_t len) {
    if (!view || !buf) return EINVAL;
    // Reads the file directly, without loading chips. This Espi was not loaded and its table is
    // all zeros, so the existence check must come before io, which would otherwise create the
    // memory with that table.
    Espi e;
    e.path = std::string(view) + "/trz_espi.mem";
    if (access(e.path.c_str(), F_OK) != 0) return ENOENT;  // nothing reached the flash yet
    return e.io(false, addr, buf, len) ? 0 : EINVAL;
}

__attribute__((visibility("default"))) uint32_t swd_sim_trz_espi_bitstream(const char *view, uint32_t dest,
                                                                           uint8_t *buf, uint32_t len) {
    auto c = view && dest < 2 ? chips_for(view) : nullptr;
    if (!c) return 0;
    std::lock_guard<std::mutex> g(c->mu);
    const std::vector<uint8_t> &r = c->espi.received[dest];
    // At most len bytes are copied, but the full size is returned, so a call with a null buf tells
    // how large a buffer is needed.
    if (buf) memcpy(buf, r.data(), r.size() < len ? r.size() : len);
    return uint32_t(r.size());
}

// The next contact loads fresh chips from the settings, with new counters and an EEPROM of 0xFF;
// the flash file stays. Devices and windows already made keep the old object alive and go on using
// it, so they no longer share state with new ones.
__attribute__((visibility("default"))) void swd_sim_trz_forget(const char *view) {
    if (!view) return;
    std::lock_guard<std::mutex> g(g_views_mu);
    g_views.erase(view);
}

} // extern "C"
