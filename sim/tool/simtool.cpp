/*
 * Builds a simulated chassis as a directory tree, reports on it, and answers for the system tools
 * run inside a card's view. Scenario text is read, parsed into a Scenario and handed to
 * create_chassis, which fills the shared state file first and then lays out one directory per
 * card, because a card's memory is initialised from its slot in that state. The reports open the
 * same state read-only and add what the daemons' trace rings say. The simulated tools find their
 * card through an environment variable, so they work once a view is complete. Most functions
 * return false with a message in err; the tools return an exit code and put their text in out.
 */
#include "simtool.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "swd_sim_chassis.h"
#include "swd_seams.h"
#include "swd_sim_lcfc.h"
#include "swd_sim_model.h"
#include "swd_sim_stats_nor.h"
#include "../model/altera_epcs_sim.h"
#include "../model/xilinx_qspi_sim.h"
#include "../model/trz_sim.h"
#include "../model/sensor_dev.h"
#include "inv.h"
#include "../model/geni2c_sim.h"
#include "../model/autopoll_sim.h"
#include "../model/bootflash_sim.h"
#include "../model/device_conf.h"
#include "ring_file.h"

#ifndef SWD_PCI_VENDOR_ID
// Used unless the build defines its own. The simulated lspci prints this vendor and compares
// selectors with it, so both sides must come from the one definition.
#define SWD_PCI_VENDOR_ID 0x5357
#endif
#ifndef SWD_SIM_SCENARIO_DIR
// Without a build-time directory the scenarios are looked up in the current directory of the
// process.
#define SWD_SIM_SCENARIO_DIR "."
#endif

namespace fs = std::filesystem;

namespace swd_sim {
namespace {

constexpr uint32_t kMaxSlot = SWD_SIM_SLOTS - 1;
constexpr uint64_t kMaxAddr = 0xFFFFFFFFull; // BARs of this chassis are 32-bit
// Granularity of the card's windows: bars must be multiples of it, and the sizes of memory files
// are rounded up to it.
constexpr uint64_t kPage = 0x1000;
constexpr unsigned kPciBuses = 0x20; // buses 00..1f of a card view

std::string errtext(int e) { return std::strerror(e); }

// Base 0 lets the text choose its radix: "16", "0x10" and "020" all give 16. A leading sign is
// refused because strtoull would accept "-1" and wrap it to a huge value. On failure v keeps its
// old value.
bool parse_num(const std::string &s, uint64_t max, uint64_t &v) {
    if (s.empty() || s[0] == '-' || s[0] == '+') return false;
    char *end = nullptr;
    // strtoull reports overflow through errno and leaves it alone on success, so a stale value
    // would make a good number look bad.
    errno = 0;
    unsigned long long r = std::strtoull(s.c_str(), &end, 0);
    // Trailing text is refused, and so is text with no digits at all: end then still points at the
    // first character, which is not the terminator.
    if (errno || *end || r > max) return false;
    v = r;
    return true;
}

// The match is exact and case-sensitive; kind is left untouched when the word is unknown.
bool parse_kind(const std::string &s, uint32_t &kind) {
    static const struct { const char *n; uint32_t k; } kinds[] = {
        {"RP", SWD_SIM_KIND_RP}, {"LC", SWD_SIM_KIND_LC}, {"FC", SWD_SIM_KIND_FC}, {"SC", SWD_SIM_KIND_SC}};
    for (const auto &k : kinds)
        if (s == k.n) { kind = k.k; return true; }
    return false;
}

// Letters, digits, '_' and '-' only, 1 to 31 of them. With no '.', '/' or blank possible, such a
// word can be joined into a file name or a space-separated line and stay a single component.
bool plain_word(const std::string &s) {
    if (s.empty() || s.size() > 31) return false;
    for (char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
    return true;
}

// Every window of a card must fit its 32-bit address space and be page-aligned.
bool card_ok(const ScenarioCard &c, std::string &why) {
    // The end is exclusive, so a window that stops exactly at 4 GiB is still accepted. The sum is
    // done in 64 bits and cannot wrap for a bar of at most 0xFFFFFFFF.
    if (c.bar == 0 || c.bar % kPage || c.bar + SWD_SIM_FANPSU_OFF + SWD_SIM_FANPSU_SIZE > kMaxAddr + 1) {
        why = "bar must be page-aligned, non-zero and leave room for the register windows below 4 GiB";
        return false;
    }
    // Zero means that the card has no such window, so it is exempt from both tests.
    if (c.bar3 && (c.bar3 % kPage || c.bar3 + SWD_SIM_BAR3_SIZE > kMaxAddr + 1)) {
        why = "bar3 must be page-aligned and fit below 4 GiB";
        return false;
    }
    if (c.devid != 0x100 && c.devid != 0x101) {
        why = "devid must be 0x100 or 0x101";
        return false;
    }
    return true;
}

// Size of the card's memory file, in which the offset is the bus address itself. It reaches the
// end of the highest window, rounded up to a page: an end of 0x12345 gives 0x13000.
uint64_t mem_size(const swd_sim_card_t &c) {
    uint64_t end = c.bar + SWD_SIM_FANPSU_OFF + SWD_SIM_FANPSU_SIZE;
    if (c.bar3) end = std::max<uint64_t>(end, c.bar3 + SWD_SIM_BAR3_SIZE);
    return (end + kPage - 1) & ~(kPage - 1);
}

// Files of a new chassis are new files: nothing already at the name, a link least of all, is
// ever written through.
bool write_file(const fs::path &p, const std::string &text, std::string &err) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        // A write may take fewer bytes than asked, so the loop continues from done; an interrupted
        // call is repeated.
        ssize_t w = ::write(fd, text.data() + done, text.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        done += static_cast<size_t>(w);
    }
    // Picks the error before close can change errno: the open's own, or for a short write the
    // write's errno, with EIO when none was set. An empty text skips the loop and counts as
    // success once the file exists.
    int e = fd < 0 ? errno : done < text.size() ? (errno ? errno : EIO) : 0;
    // Some file systems report a failed write only at close, so its result counts too, but it does
    // not replace an earlier error.
    if (fd >= 0 && ::close(fd) != 0 && !e) e = errno;
    if (e) {
        err = "cannot write " + p.string() + ": " + errtext(e);
        return false;
    }
    return true;
}

// Makes the directories of rel under base (an existing real directory), each a real directory:
// an existing link is refused, never followed.
bool make_dirs(const fs::path &base, const fs::path &rel, std::string &err) {
    // Goes down one component at a time, since a single mkdir makes just the last one and each
    // level has to be examined. Directories that are already there are accepted, so calls with a
    // common prefix can follow one another.
    fs::path cur = base;
    for (const auto &part : rel) {
        cur /= part;
        if (::mkdir(cur.c_str(), 0755) == 0) continue;
        int e = errno;
        struct stat st {};
        // lstat describes a link rather than its target, so a link to a directory fails the
        // S_ISDIR test. The mkdir error was saved in e first, because lstat may overwrite errno.
        if (e == EEXIST && ::lstat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        err = "cannot make " + cur.string() + ": " + (e == EEXIST ? "something else is in the way" : errtext(e));
        return false;
    }
    return true;
}

// Finds the card view the process runs in and loads its card file. The variable is tested here
// before swd_sim_root is asked, so that an unset variable and a directory that is no card view
// give different messages.
bool load_view(swd_sim_card_t &card, std::string &view, std::string &err) {
    const char *env = std::getenv(SWD_SIM_ROOT_ENV);
    if (!env || !*env) {
        err = std::string(SWD_SIM_ROOT_ENV) + " is not set";
        return false;
    }
    const char *root = swd_sim_root();
    if (!root) {
        err = std::string(SWD_SIM_ROOT_ENV) + "=" + env + " is not a card view made by swd_sim create";
        return false;
    }
    view = root;
    int line = 0;
    int rc = swd_sim_card_load((view + "/" SWD_SIM_CARD_FILE).c_str(), &card, &line);
    if (rc) {
        // EINVAL is the loader's code for bad contents, and only then is line meaningful; other
        // codes are plain errno values.
        err = view + "/" SWD_SIM_CARD_FILE + ": " + (rc == EINVAL ? "malformed at line " + std::to_string(line) : errtext(rc));
        return false;
    }
    return true;
}

// The card view a fake tool answers for; false with the tool's error line in out.
bool tool_view(const char *tool, swd_sim_card_t &card, std::string &view, std::string &out) {
    std::string err;
    if (load_view(card, view, err)) return true;
    out = std::string(tool) + ": " + err + "\n";
    return false;
}

// Gives lower-case digits without a prefix; callers that write files add "0x", while the lspci
// lines use the bare form. The buffer holds the 16 digits of a full 64-bit value with room to
// spare.
std::string hex(uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return b;
}

// The fixed family's instance windows start with their power-on contents.
bool init_fixed_window(int fd, const ScenarioUio &u, const ScenarioCard &c) {
    const bool cpu = u.name == "IOFPGA-CPU";
    const uint32_t inst = u.name == "IOFPGA-BASE" ? 1 : u.name == "IOFPGA-MEZZ" ? 2 : 0;
    // Windows with other names, or shorter than a page, keep the zeros the file got when it was
    // sized, and this counts as success.
    if ((!inst && !cpu) || u.size < kPage) return true;
    std::vector<uint32_t> block(kPage / 4, 0);
    swd_sim_fixed_block_init(block.data(), kPage, inst, c.board, c.rev);
    // The CPU block shows its FPGA id, as the other families' blocks do, and the running boot
    // loader's version.
    if (cpu) block[1] = c.fpga_id, block[0x10 / 4] = c.bootldr_ver;
    return ::pwrite(fd, block.data(), kPage, 0) == static_cast<ssize_t>(kPage);
}

} // namespace

// Works in two passes: lines are checked and stored as they come, then rules that span lines are
// checked at the end. This lets a uio, bus or inv line stand before the card it belongs to. out is
// reset first and may be partly filled when the result is false.
bool parse_scenario(const std::string &text, Scenario &out, std::string &err) {
    out = Scenario{};
    std::istringstream in(text);
    std::string line;
    int n = 0;
    // Slots that have a card line. It rejects a second card for a slot at once and serves the
    // cross-checks after the loop.
    bool seen[SWD_SIM_SLOTS] = {};
    // Slots named by pmbus and i2c lines, kept apart from the text because the text is checked as
    // a whole later and the slots need a card.
    std::vector<uint32_t> bus_slots;
    int bus_line = 0; // lines in out.buses so far
    // Returns false so that callers can write "return fail(...)"; it reads n by reference and so
    // names the line being parsed at that moment.
    auto fail = [&](const std::string &why) {
        err = "line " + std::to_string(n) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++n;
        if (line.size() > 400) return fail("line too long");
        std::istringstream ls(line);
        std::string key;
        // The extraction fails on an empty or blank line, so key has at least one character when
        // its first is looked at.
        if (!(ls >> key) || key[0] == '#') continue;
        if (key == "name" || key == "platform") {
            std::string w, extra;
            // Reading a second word must fail: that is how trailing text after the name is
            // noticed.
            if (!(ls >> w) || (ls >> extra) || !plain_word(w)) return fail(key + " takes one plain word");
            (key == "name" ? out.name : out.platform) = w;
        } else if (key == "card") {
            ScenarioCard c;
            std::string slot, kind, kv;
            uint64_t v = 0;
            if (!(ls >> slot >> kind)) return fail("card needs a slot and a kind");
            if (!parse_num(slot, kMaxSlot, v)) return fail("slot '" + slot + "' is not 0..31");
            c.slot = static_cast<uint32_t>(v);
            if (seen[c.slot]) return fail("slot " + slot + " described twice");
            seen[c.slot] = true;
            if (!parse_kind(kind, c.kind)) return fail("unknown card kind '" + kind + "'");
            while (ls >> kv) {
                // Splits at the first '=', so a value may itself contain '='. It cannot contain
                // blanks, since the settings are separated by them.
                auto eq = kv.find('=');
                if (eq == std::string::npos) return fail("'" + kv + "' is not key=value");
                // For the dotted keys below, rfind(prefix, 0) == 0 means "starts with". The
                // checker gets the key without its prefix, but the pair is stored with it:
                // "epcs.x=1" is checked as "x" and kept as "epcs.x". The substr argument must
                // equal the prefix length, dot included.
                std::string k = kv.substr(0, eq), val = kv.substr(eq + 1);
                // Settings of the boot-loader flash board's devices, checked here, kept in the card view.
                if (k.rfind("bootflash.", 0) == 0) {
                    std::string why;
                    if (!bootflash_check_setting(k.substr(10), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // The FPGA configuration flashes behind the I/O FPGA instances' SPI cores.
                if (k.rfind("epcs.", 0) == 0) {
                    std::string why;
                    if (!epcs_check_setting(k.substr(5), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // Devices on the card processor's own I2C bus.
                if (k.rfind("cpui2c.", 0) == 0) {
                    std::string why;
                    if (!cpu_i2c_check_setting(k.substr(7), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // Values the card controller answers for sensor reads.
                if (k.rfind("sensor.", 0) == 0) {
                    std::string why;
                    if (!sensor_check_setting(k.substr(7), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // The trust-anchor chips' images and scripted failures.
                if (k.rfind("trz.", 0) == 0) {
                    std::string why;
                    if (!trz_check_setting(k.substr(4), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // Line and fabric cards: host events, board status, CPU errors and the ejector.
                if (k.rfind("lcfc.", 0) == 0) {
                    // This checker fills a caller's character buffer rather than a string, and a
                    // non-zero result means refusal.
                    char why[256] = "";
                    if (swd_sim_lcfc_check_setting(k.substr(5).c_str(), val.c_str(), why, sizeof why) != 0) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // The auto-poll controller of the fan and power-supply IDPROM copies.
                if (k.rfind("autopoll.", 0) == 0) {
                    std::string why;
                    if (!autopoll_check_setting(k.substr(9), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // The generic I2C controller and the PHYs behind it.
                if (k.rfind("geni2c.", 0) == 0) {
                    std::string why;
                    if (!geni2c_check_setting(k.substr(7), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                // The Xilinx FPGA's configuration flash behind its QSPI controller.
                if (k.rfind("xqspi.", 0) == 0) {
                    std::string why;
                    if (!xqspi_check_setting(k.substr(6), val, why)) return fail(why);
                    c.devices.emplace_back(k, val);
                    continue;
                }
                if (k == "post") {
                    // The parser writes the script and its length straight into the card, so
                    // nothing is left for the number handling below.
                    char why[96];
                    if (swd_sim_post_parse(val.c_str(), c.post, &c.post_len, why, sizeof why) != 0) return fail(why);
                    continue;
                }
                uint64_t x = 0;
                // Device and function counts stop at 8 because the slot state gives each count one
                // byte and list_devices has 8 presence bits per device group.
                const bool count = k == "slices" || k == "fabric" || k == "slice_fns" || k == "fabric_fns";
                const bool id = k == "slice_id" || k == "fabric_id" || k == "stats_major" || k == "stats_minor";
                // The limit follows from the key: addresses up to 0xFFFFFFFF, counts up to 8, ids
                // up to 0xFFFF, the rest 32 bits. The casts below therefore lose nothing. The
                // number is checked before the name, so an unknown key with a bad value is
                // reported as a bad number.
                if (!parse_num(val, k == "bar" || k == "bar3" ? kMaxAddr : count ? 8 : id ? 0xFFFF : 0xFFFFFFFFull, x))
                    return fail("bad number '" + val + "' for " + k);
                // A numeric key given twice on one card line keeps the later value.
                if (k == "board") c.board = static_cast<uint32_t>(x);
                else if (k == "fpga_id") c.fpga_id = static_cast<uint32_t>(x);
                else if (k == "rev") c.rev = static_cast<uint32_t>(x);
                else if (k == "devid") c.devid = static_cast<uint32_t>(x);
                else if (k == "bar") c.bar = x;
                else if (k == "bar3") c.bar3 = x;
                else if (k == "slices") c.slices = static_cast<uint32_t>(x);
                else if (k == "fabric") c.fabric = static_cast<uint32_t>(x);
                else if (k == "slice_fns") c.slice_fns = static_cast<uint32_t>(x);
                else if (k == "fabric_fns") c.fabric_fns = static_cast<uint32_t>(x);
                else if (k == "slice_id") c.slice_id = static_cast<uint32_t>(x);
                else if (k == "fabric_id") c.fabric_id = static_cast<uint32_t>(x);
                else if (k == "stats_major") c.stats_major = static_cast<uint32_t>(x);
                else if (k == "stats_minor") c.stats_minor = static_cast<uint32_t>(x);
                else if (k == "bootldr_ver") c.bootldr_ver = static_cast<uint32_t>(x);
                else return fail("unknown key '" + k + "'");
            }
            std::string why;
            // Checked after the last key, because keys come in any order and the defaults of keys
            // not given must pass as well.
            if (!card_ok(c, why)) return fail(why);
            out.cards.push_back(c);
        } else if (key == "uio") {
            ScenarioUio u;
            std::string slot, addr, size;
            uint64_t v = 0;
            if (!(ls >> slot >> addr >> size)) return fail("uio needs a slot, an address, a size and a name");
            if (!parse_num(slot, kMaxSlot, v)) return fail("slot '" + slot + "' is not 0..31");
            u.slot = static_cast<uint32_t>(v);
            // A window may be at most 0x10000000 bytes, that is 256 MiB, and not empty. The
            // numbers are parsed directly into u, which is dropped if any of them is bad.
            if (!parse_num(addr, kMaxAddr, u.addr) || !parse_num(size, 0x10000000, u.size) || u.size == 0)
                return fail("bad uio address or size");
            // The name is the rest of the line, so it may contain blanks; those before it are
            // skipped, those after it stay part of it. Later comparisons with known window names
            // are exact.
            std::getline(ls >> std::ws, u.name);
            if (u.name.empty() || u.name.size() > 63 || u.name.find('/') != std::string::npos)
                return fail("uio name must be 1..63 characters without '/'");
            out.uios.push_back(u);
        } else if (key == "pmbus" || key == "i2c") {
            std::string slot;
            uint64_t v = 0;
            if (!(ls >> slot) || !parse_num(slot, kMaxSlot, v)) return fail("slot '" + slot + "' is not 0..31");
            bus_slots.push_back(static_cast<uint32_t>(v));
            for (; bus_line < n - 1; ++bus_line) out.buses += "\n";
            out.buses += line + "\n";
            ++bus_line;
        } else if (key == "inv") {
            std::string slot, rest;
            uint64_t v = 0;
            if (!(ls >> slot) || !parse_num(slot, kMaxSlot, v)) return fail("slot '" + slot + "' is not 0..31");
            std::getline(ls >> std::ws, rest);
            inv_eid_t e;
            inv_eid_data_t d;
            char why[256] = "";
            // The parsed entry is discarded: the call serves to validate, and the text itself is
            // what goes into the card's view.
            const int rc = inv_eid_parse_line(rest.c_str(), &e, &d, why, sizeof why);
            // ENOENT is answered with the general form of the line; any other error has its own
            // reason in why.
            if (rc == ENOENT) return fail("inv takes SLOT sensor temp|volt|curr INDEX key=value...");
            if (rc) return fail(why);
            std::string &desc = out.inv[static_cast<uint32_t>(v)];
            // Each stored entry ends in one newline, so counting newlines gives the entries the
            // slot already has. The test comes before the append, which allows exactly
            // INV_SENSOR_ENTRIES_MAX of them.
            if (std::count(desc.begin(), desc.end(), '\n') >= INV_SENSOR_ENTRIES_MAX)
                return fail("more than " + std::to_string(INV_SENSOR_ENTRIES_MAX) + " inv lines for slot " + slot);
            desc += rest + "\n";
        } else {
            return fail("unknown keyword '" + key + "'");
        }
    }
    // Bus lines are checked together once all are collected. The checker's message is passed on as
    // it is, without the line prefix that fail would add.
    if (!bus_slots.empty()) {
        char why[256] = "";
        if (swd_sim_buses_check(out.buses.c_str(), why, sizeof why) != 0) {
            err = why;
            return false;
        }
    }
    n = 0;
    if (out.name.empty()) return fail("no name");
    if (out.platform.empty()) return fail("no platform");
    if (out.cards.empty()) return fail("no card");
    for (const auto &u : out.uios)
        if (!seen[u.slot]) return fail("uio for slot " + std::to_string(u.slot) + " which has no card");
    for (uint32_t s : bus_slots)
        if (!seen[s]) return fail("bus master or device for slot " + std::to_string(s) + " which has no card");
    for (const auto &[s, desc] : out.inv)
        if (!seen[s]) return fail("inv for slot " + std::to_string(s) + " which has no card");
    return true;
}

// Lists the stems of the .scn files that are plain words, so a file with a blank or a second dot
// in its name is left out. If the directory cannot be opened the error is swallowed and the list
// is empty.
std::vector<std::string> scenario_names() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(SWD_SIM_SCENARIO_DIR, ec)) {
        const fs::path &p = e.path();
        if (p.extension() == ".scn" && plain_word(p.stem().string())) names.push_back(p.stem().string());
    }
    // Directory order is unspecified; sorting makes the listing the same from run to run.
    std::sort(names.begin(), names.end());
    return names;
}

std::string scenario_list() {
    std::string list;
    for (const auto &n : scenario_names()) list += (list.empty() ? "" : ", ") + n;
    return list.empty() ? "(none found in " SWD_SIM_SCENARIO_DIR ")" : list;
}

// The name must be a plain word and also appear in the listing, so it cannot lead to another
// directory. path is set only on success, and the failure message carries the names that would
// work.
bool scenario_path(const std::string &name, std::string &path, std::string &err) {
    const auto names = scenario_names();
    if (!plain_word(name) || std::find(names.begin(), names.end(), name) == names.end()) {
        err = "no scenario '" + name + "'; scenarios: " + scenario_list();
        return false;
    }
    path = std::string(SWD_SIM_SCENARIO_DIR) + "/" + name + ".scn";
    return true;
}

bool read_scenario_file(const std::string &path, std::string &text, std::string &err) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type is then tested
    // on the open descriptor, so the file that was tested is the file that is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        err = "cannot read " + path + ": " + errtext(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    // An early refusal on the size known now; the bounded read below decides in the end, as the
    // size can change after this test.
    if (!S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxScenarioBytes)) {
        err = "cannot read " + path + ": " +
              (S_ISREG(st.st_mode) ? "larger than " + std::to_string(kMaxScenarioBytes) + " bytes" : "not a regular file");
        ::close(fd);
        return false;
    }
    // Read to the bound even if the file grows meanwhile.
    text.assign(kMaxScenarioBytes + 1, '\0');
    size_t got = 0;
    while (got < text.size()) {
        ssize_t r = ::read(fd, text.data() + got, text.size() - got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            err = "cannot read " + path + ": " + errtext(errno);
            ::close(fd);
            return false;
        }
        // Zero is the end of the file. A short read is not, so the loop goes on until then or
        // until the buffer is full.
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    ::close(fd);
    if (got > kMaxScenarioBytes) {
        err = "cannot read " + path + ": larger than " + std::to_string(kMaxScenarioBytes) + " bytes";
        return false;
    }
    text.resize(got);
    return true;
}

// Makes dev/mem for the card whose files lie in view, then puts the register block into it from
// the card's slot in the chassis state. The card file must already be written and the slot filled
// in. create_chassis calls it for a new view, fake_mknod when the node has gone.
bool make_card_memory(const std::string &view, std::string &err) {
    swd_sim_card_t card;
    int line = 0;
    std::string conf = view + "/" SWD_SIM_CARD_FILE;
    if (int rc = swd_sim_card_load(conf.c_str(), &card, &line)) {
        err = conf + ": " + (rc == EINVAL ? "malformed at line " + std::to_string(line) : errtext(rc));
        return false;
    }
    swd_sim_state_t *st = nullptr;
    if (int rc = swd_sim_state_open(card.chassis, &st)) {
        err = std::string(card.chassis) + ": " + errtext(rc);
        return false;
    }
    std::string mem = view + "/dev/mem";
    // There is no O_EXCL here, unlike in write_file: a file already at the name is opened and set
    // to the wanted size, while a link is still refused.
    int fd = ::open(mem.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Extending with ftruncate fills the file with zeros and on common file systems takes no disk
    // space for the holes, so offsets can equal bus addresses even when a bar lies high.
    bool ok = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(mem_size(card))) == 0;
    void *blk = MAP_FAILED;
    if (ok) {
        // The mapping is shared so that the writes reach the file. mmap wants an offset that is a
        // multiple of the page size, one reason why card_ok insists on an aligned bar.
        blk = ::mmap(nullptr, SWD_SIM_REG_BLOCK_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd,
                     static_cast<off_t>(card.bar + SWD_SIM_REG_BLOCK_OFF));
        ok = blk != MAP_FAILED;
    }
    // Reads errno straight after whichever of the three calls failed; a call placed in between
    // could replace it.
    if (!ok) err = mem + ": " + errtext(errno);
    else {
        // The initialisation gets the slot while it still holds the reset cause. Clearing the
        // cause first would lose it before it reached the register.
        swd_sim_card_block_init(blk, SWD_SIM_REG_BLOCK_SIZE, card.slot, &st->slots[card.slot]);
        swd_sim_store(&st->slots[card.slot].reset_cause, 0); // now in the register
        ::munmap(blk, SWD_SIM_REG_BLOCK_SIZE);
    }
    if (fd >= 0) ::close(fd);
    swd_sim_state_close(st);
    return ok;
}

// Expects a Scenario that passed parse_scenario, as slots index the state array unchecked. Nothing
// is removed on failure: a state file left behind makes a later call for the same root report that
// it already holds a chassis.
bool create_chassis(const std::string &root, const Scenario &sc, const std::string &tool_path, std::string &err) {
    std::error_code ec;
    if (root.empty()) {
        err = "cannot make an empty path";
        return false;
    }
    fs::create_directories(root, ec);
    if (ec) {
        err = "cannot make " + root + ": " + ec.message();
        return false;
    }
    // The resolved path is what goes into the card files and serves as base for make_dirs, so the
    // views keep working whatever the current directory is.
    fs::path r = fs::canonical(root, ec);
    if (ec || !fs::is_directory(r)) {
        err = "cannot make " + root + ": " + (ec ? ec.message() : "not a directory");
        return false;
    }
    // Compared after resolving, so a link to the root directory or a path such as "/tmp/.." is
    // caught as well.
    if (r == "/") {
        err = "cannot make " + root + ": it is the machine's own root";
        return false;
    }
    struct stat old {};
    // lstat succeeds on a dangling link too, so any entry with one of these names counts as an
    // existing chassis.
    if (::lstat((r / SWD_SIM_STATE_FILE).c_str(), &old) == 0 || ::lstat((r / SWD_SIM_ROOT_MARKER).c_str(), &old) == 0) {
        err = root + " already holds a chassis";
        return false;
    }
    swd_sim_state_t *st = nullptr;
    std::string state = (r / SWD_SIM_STATE_FILE).string();
    if (int rc = swd_sim_state_create(state.c_str(), &st)) {
        err = state + ": " + errtext(rc);
        return false;
    }
    std::snprintf(st->scenario, sizeof st->scenario, "%s", sc.name.c_str());
    // All slots are filled and the state is closed before the first view is made, because
    // make_card_memory opens the state again and reads the slot from it.
    for (const auto &c : sc.cards) {
        swd_sim_slot_t &s = st->slots[c.slot];
        s.kind = c.kind;
        s.present = 1;
        s.power = 1;
        s.fpga_id = c.fpga_id;
        s.fpga_rev = c.rev;
        s.board_type = c.board;
        s.pci_dev_id = c.devid;
        s.bar_lo = static_cast<uint32_t>(c.bar);
        s.bar_hi = static_cast<uint32_t>(c.bar >> 32);
        s.reset_cause = 0x80000000u; // power-on reset
        // One byte per count, lowest first: 6 slices, 2 fabric devices, 2 functions per slice and
        // 1 per fabric device pack to 0x01020206. The limit of 8 set by the parser keeps a count
        // out of its neighbour's byte.
        s.devs = c.slices | c.fabric << 8 | c.slice_fns << 16 | c.fabric_fns << 24;
        // Slice id in the low half, fabric id in the high half: 0x1234 and 0x5678 give 0x56781234.
        s.dev_ids = c.slice_id | c.fabric_id << 16;
        std::copy_n(c.post, SWD_SIM_POST_SCRIPT, s.post_script);
        s.post_len = c.post_len;
    }
    swd_sim_state_close(st);
    // From here each step is chained behind ok, so the first failure skips the later ones and err
    // keeps the message of the step that failed.
    bool ok = true;
    for (const auto &c : sc.cards) {
        const std::string slotdir = "slot" + std::to_string(c.slot);
        fs::path v = r / slotdir;
        for (const char *d : {"dev", "proc", "bin", "run", "sys/class/uio"})
            ok = ok && make_dirs(r, fs::path(slotdir) / d, err);
        // Every PCI bus of the card can be rescanned by writing its file.
        for (unsigned bus = 0; bus < kPciBuses; ++bus) {
            char name[32];
            // Bus numbers are two hex digits, so bus 16 becomes "0000:10". The rescan file starts
            // empty; list_devices takes any content in it as a request.
            std::snprintf(name, sizeof name, "sys/class/pci_bus/0000:%02x", bus);
            ok = ok && make_dirs(r, fs::path(slotdir) / name, err) && write_file(v / name / "rescan", "", err);
        }
        std::string kindw = swd_sim_kind_name(c.kind);
        for (auto &ch : kindw) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // Must come before make_card_memory, which reads this file back to learn the slot, the
        // bars and the path of the state. The kind is stored as its number, and a card without the
        // second window gets "bar3 0x0".
        ok = ok && write_file(v / SWD_SIM_CARD_FILE,
                              "slot " + std::to_string(c.slot) + "\nkind " + std::to_string(c.kind) + "\nbar 0x" +
                                  hex(c.bar) + "\nbar3 0x" + hex(c.bar3) + "\ndevid 0x" + hex(c.devid) +
                                  "\nchassis " + state + "\n",
                              err);
        ok = ok && write_file(v / "proc/cmdline",
                              "root=/dev/ram0 console=ttyS0,115200 platform=" + sc.platform + "_" + kindw + " quiet\n", err);
        ok = ok && make_card_memory(v.string(), err);
        // The settings are added in scenario order, and before the flash set-up calls that take
        // the same view. A card with no settings gets neither.
        for (const auto &[key, word] : c.devices) ok = ok && device_conf_add(v.string(), key, word, err);
        if (!c.devices.empty()) ok = ok && bootflash_setup_view(v.string(), err) && epcs_setup_view(v.string(), err) &&
                                         xqspi_setup_view(v.string(), err);
        // All cards get the same text, with the lines of the other slots in it too.
        if (!sc.buses.empty()) ok = ok && write_file(v / SWD_SIM_BUSES_FILE, sc.buses, err);
        if (auto it = sc.inv.find(c.slot); it != sc.inv.end()) {
            // The description's path is absolute; relative_path drops the leading '/', which puts
            // the file under the view. Joining the absolute path instead would replace the view
            // and name a file of the host.
            const fs::path desc = fs::path(INV_SENSOR_DESCRIPTION_PATH).relative_path();
            ok = ok && make_dirs(r, fs::path(slotdir) / desc.parent_path(), err) && write_file(v / desc, it->second, err);
        }
        // Numbers the windows per card in scenario order: if the second and fifth uio lines name
        // this slot, they become uio0 and uio1 here.
        int n = 0;
        for (const auto &u : sc.uios) {
            if (u.slot != c.slot || !ok) continue;
            fs::path d = v / "sys/class/uio" / ("uio" + std::to_string(n));
            ok = make_dirs(r, fs::path(slotdir) / "sys/class/uio" / ("uio" + std::to_string(n)) / "maps/map0", err) &&
                 write_file(d / "name", u.name + "\n", err) && write_file(d / "maps/map0/addr", "0x" + hex(u.addr) + "\n", err) &&
                 write_file(d / "maps/map0/size", "0x" + hex(u.size) + "\n", err) &&
                 write_file(d / "maps/map0/offset", "0x0\n", err);
            fs::path dev = v / "dev" / ("uio" + std::to_string(n));
            int fd = ok ? ::open(dev.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600) : -1;
            if (!ok) break;
            // The device file covers whole pages while maps/map0/size keeps the exact figure: a
            // size of 0x1800 is written as 0x1800 and gets a file of 0x2000 bytes.
            if (fd < 0 || ::ftruncate(fd, static_cast<off_t>((u.size + kPage - 1) & ~(kPage - 1))) != 0 ||
                !init_fixed_window(fd, u, c)) {
                err = dev.string() + ": " + errtext(errno);
                ok = false;
            }
            if (fd >= 0) ::close(fd);
            // Where a reader of the device blocks for its interrupt count (swd_sim_raise_irq).
            if (ok && ::mkfifo((dev.string() + ".irq").c_str(), 0600) != 0) {
                err = dev.string() + ".irq: " + errtext(errno);
                ok = false;
            }
            // The statistics FPGA's window lies in the card's memory: that file grows to hold it.
            if (ok && (u.name == "STATS_FPGA" || u.name == "STATS_FPGA_0")) {
                // The address is passed as it is, since offsets in dev/mem are bus addresses. The
                // file exists by now, because make_card_memory ran earlier for this card.
                if (int rc = swd_sim_stats_window_init((v / "dev/mem").c_str(), u.addr, u.size,
                                                       static_cast<uint16_t>(c.stats_major),
                                                       static_cast<uint16_t>(c.stats_minor))) {
                    err = (v / "dev/mem").string() + ": " + errtext(rc);
                    ok = false;
                }
            }
            ++n;
        }
        // These five names have a fake_ function below and link to the one program at tool_path. A
        // relative tool_path would be resolved from the bin directory, not from the caller's
        // directory, so it should be absolute.
        for (const char *tool : {"lspci", "setpci", "mknod", "ssh", "pcimemwrite"}) {
            if (!ok) break;
            fs::create_symlink(tool_path, v / "bin" / tool, ec);
            if (ec) {
                err = "cannot link " + (v / "bin" / tool).string() + ": " + ec.message();
                ok = false;
            }
        }
        ok = ok && write_file(v / SWD_SIM_ROOT_MARKER, "card view of " + r.string() + "\n", err);
        if (!ok) return false;
    }
    // The root's marker goes last: a chassis half made is never taken for one.
    return write_file(r / "scenario", sc.name + "\n", err) &&
           write_file(r / SWD_SIM_ROOT_MARKER, "chassis made by swd_sim create\n", err);
}

namespace {

// The text of a card's daemon's ring ("" when it has none, or it cannot be read).
std::string daemon_ring(const std::string &root, uint32_t slot, const char *ring) {
    vtrace::RingSnapshot snap;
    std::string why;
    // For slot 4 and ring "swd_isr" this is slot4/run/slotwarden.swd_isr.ring under the root.
    const std::string path = root + "/slot" + std::to_string(slot) + "/run/slotwarden." + ring + ".ring";
    if (vtrace::load_ring(path, 0, &snap, &why) != 0) return {};
    return snap.text;
}

// Trace lines start with their UTC time: "YYYY-MM-DD HH:MM:SS.uuuuuu".
constexpr size_t kStampLen = 26;

// The hardware-arbitration role the card's daemon last traced: at start-up in swd_main, on a
// change in swd_isr; the newer line wins. "-" when it traced none.
std::string daemon_role(const std::string &root, uint32_t slot) {
    std::string best_stamp, role = "-";
    for (const auto &[ring, key] : {std::pair<const char *, const char *>{"swd_main", "[MAIN]: HW Arbitration Result = "},
                                    {"swd_isr", "[ISR]: New HW Arbitration Result = "}}) {
        const std::string text = daemon_ring(root, slot, ring);
        // Searches from the end, as the newest line of a ring comes last.
        const size_t at = text.rfind(key);
        if (at == std::string::npos) continue;
        const size_t line = text.rfind('\n', at);
        // Takes the stamp from the start of the line that holds the key; when no newline comes
        // before it, the line starts the text.
        const std::string stamp = text.substr(line == std::string::npos ? 0 : line + 1, kStampLen);
        // The stamps are fixed-width with the largest unit first, so comparing them as text orders
        // them by time. On equal stamps the swd_isr line wins, because it is looked at second.
        if (!best_stamp.empty() && stamp < best_stamp) continue;
        best_stamp = stamp;
        const size_t from = at + std::strlen(key);
        const size_t sp = text.find(' ', from);
        role = text.substr(from, sp == std::string::npos ? std::string::npos : sp - from);
        for (char &c : role) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return role;
}

// How the card's boot stands, in the chassis's words.
const char *boot_word(const swd_sim_slot_t &s, const swd_sim_post_now_t &post) {
    // The order matters: a removed or unpowered card is reported as such before its POST script is
    // considered, and a failure comes before the booted state.
    if (!swd_sim_load(&s.present)) return "out";
    if (!swd_sim_load(&s.power)) return "off";
    return post.failed ? "failed" : post.booted ? "booted" : "booting";
}

const char kShowLegend[] =
    "legend: present: the card is in its slot; power: its power (off after a power-off until a power-on);\n"
    "  resets: resets and power-ons delivered to it, last-op the last of them; boot: its BIOS boot mode;\n"
    "  ha: its HA status register; pending: commands its I/O FPGA registers have not taken yet (at its\n"
    "  next register access, none while no process of the card runs);\n"
    "  post: the POST code the system controller sees and how the boot stands: booting (its script is\n"
    "  playing), booted (played to its end, or no script), failed (the script ends in a failure), off\n"
    "  (powered off), out (removed);\n"
    "  role: the card's hardware-arbitration role as its daemon last traced it (master, slave, none;\n"
    "  - no trace; a daemon that stopped keeps its last word); master at the end of a line: the card\n"
    "  holds its pair's mastership in the chassis's arbitration now; swd_sim status ROOT: each card's\n"
    "  state at the master.\n";

}  // namespace

// Opens the state read-only, so showing a chassis changes nothing in it. The text is built up in
// out, with the card table first and the recent commands after it.
bool show_chassis(const std::string &root, std::string &out, std::string &err) {
    const swd_sim_state_t *st = nullptr;
    std::string state = root + "/" SWD_SIM_STATE_FILE;
    if (int rc = swd_sim_state_open_ro(state.c_str(), &st)) {
        err = state + ": " + (rc == EINVAL ? "not a chassis state file of this version" : errtext(rc));
        return false;
    }
    char line[256];
    // The temporary string behind c_str() lives until the end of the whole call, so the pointer is
    // still valid while snprintf reads it.
    std::snprintf(line, sizeof line, "chassis %.31s  console-redirect latency %s  system resets %u\n", st->scenario,
                  swd_sim_load(&st->redirect_latency_ms) == SWD_SIM_LATENCY_NEVER
                      ? "never"
                      : (std::to_string(swd_sim_load(&st->redirect_latency_ms)) + " ms").c_str(),
                  swd_sim_load(&st->system_resets));
    out = line;
    out += "slot kind present power fpga_id    rev        resets last-op      boot ha   pending role   post\n";
    for (uint32_t i = 0; i < SWD_SIM_SLOTS; ++i) {
        const swd_sim_slot_t &s = st->slots[i];
        if (swd_sim_load(&s.kind) == SWD_SIM_KIND_NONE) continue;
        // The POST code the system controller sees now, and how the card's boot stands.
        const swd_sim_post_now_t post = swd_sim_post_at(st, i);
        // The card holding its pair's mastership in the chassis's arbitration (0 there: nobody).
        const bool owner = i != 0 && (swd_sim_load(&st->arb_owner[0]) == i || swd_sim_load(&st->arb_owner[1]) == i);
        // The fields are loaded one after another, so with a running chassis a row may mix values
        // from slightly different moments.
        std::snprintf(line, sizeof line, "%-4u %-4s %-7s %-5s 0x%08x 0x%08x %-6u %-12s %-4u 0x%02x %-7u %-6s 0x%02x %s%s\n", i,
                      swd_sim_kind_name(s.kind), swd_sim_load(&s.present) ? "yes" : "no",
                      swd_sim_load(&s.power) ? "on" : "off", s.fpga_id, s.fpga_rev, swd_sim_load(&s.reset_count),
                      swd_sim_op_name(swd_sim_load(&s.last_op)), swd_sim_load(&s.boot_mode),
                      swd_sim_load(&s.ha_status), swd_sim_load(&s.pending), daemon_role(root, i).c_str(), post.code,
                      boot_word(s, post), owner ? " master" : "");
        out += line;
    }
    uint32_t last = swd_sim_load(&st->cmd_seq);
    if (last) out += "recent commands (delivered to the chassis at once; \"registers not updated yet\": the card's\n"
                     "I/O FPGA has not taken it, which it does at its next register access):\n";
    // Shows at most the last eight: last = 12 gives 5 to 12, last = 3 gives 1 to 3. The test for
    // zero ends the loop when last is the largest 32-bit value, where seq wraps and would
    // otherwise never exceed it.
    for (uint32_t seq = last > 8 ? last - 7 : 1; seq && seq <= last; ++seq) {
        // Sequence numbers start at 1, so command 1 lies in entry 0. An entry whose own number
        // differs holds another command or none and is passed over.
        const swd_sim_cmd_t &c = st->cmds[(seq - 1) % SWD_SIM_CMD_RING];
        if (swd_sim_load(&c.seq) != seq) continue;
        std::snprintf(line, sizeof line, "  #%u slot %u -> slot %u cmd 0x%02x %s%s\n", seq, c.from_slot, c.to_slot, c.cmd,
                      swd_sim_op_name(c.op), swd_sim_load(&c.applied) ? "" : " (registers not updated yet)");
        out += line;
    }
    out += kShowLegend;
    swd_sim_state_close(st);
    return true;
}

// Collects the cards from the state, then their machine states from the master's trace ring.
// Having no master is not an error here: the result is true, master stays negative and the states
// stay empty.
bool card_states(const std::string &root, CardStates &out, std::string &err) {
    const swd_sim_state_t *st = nullptr;
    std::string state = root + "/" SWD_SIM_STATE_FILE;
    if (int rc = swd_sim_state_open_ro(state.c_str(), &st)) {
        err = state + ": " + (rc == EINVAL ? "not a chassis state file of this version" : errtext(rc));
        return false;
    }
    out = CardStates{};
    // The route processor holding the pair's mastership keeps the machines of every card.
    const uint32_t owner = swd_sim_load(&st->arb_owner[0]);
    // The owner must be a slot within range and hold a route processor; zero means that nobody
    // holds the mastership.
    if (owner != 0 && owner < SWD_SIM_SLOTS && swd_sim_load(&st->slots[owner].kind) == SWD_SIM_KIND_RP)
        out.master = int(owner);
    for (uint32_t i = 0; i < SWD_SIM_SLOTS; ++i) {
        const swd_sim_slot_t &s = st->slots[i];
        if (swd_sim_load(&s.kind) == SWD_SIM_KIND_NONE) continue;
        CardState c;
        c.slot = i;
        c.kind = swd_sim_kind_name(s.kind);
        c.present = swd_sim_load(&s.present) != 0;
        out.cards.push_back(c);
    }
    // The rest comes from the daemon's ring file and from out, so the state is no longer needed.
    swd_sim_state_close(st);
    if (out.master < 0) return true;
    // "[SM EVENT]: <rack>/<slot> - In state NAME": the last such line of a slot is its state now.
    const std::string text = daemon_ring(root, uint32_t(out.master), "swd_sm_event");
    static const char kTag[] = "[SM EVENT]: ";
    // Goes through the ring from oldest to newest and overwrites what was found before, which
    // leaves the latest state of each slot.
    for (size_t p = text.find(kTag); p != std::string::npos; p = text.find(kTag, p + 1)) {
        const size_t eol = text.find('\n', p);
        // sizeof kTag counts the terminating zero, so the tag is 12 characters long and the rest
        // of the line has eol - p - 12. With p = 100 and eol = 140 the text starts at 112 and is
        // 28 long.
        const std::string l = text.substr(p + sizeof kTag - 1, eol == std::string::npos ? std::string::npos : eol - p - sizeof kTag + 1);
        const size_t dash = l.find(" - ");
        if (dash == std::string::npos) continue;
        const std::string loc = l.substr(0, dash), what = l.substr(dash + 3);
        // The slot follows the last '/': "0/4" gives 4. A location with no '/' or with nothing
        // behind it is skipped.
        const size_t slash = loc.rfind('/');
        if (slash == std::string::npos || slash + 1 >= loc.size()) continue;
        char *end = nullptr;
        const unsigned long slot = std::strtoul(loc.c_str() + slash + 1, &end, 10);
        // The text after the slash must be a number to its end, so "4x" is skipped rather than
        // taken for slot 4.
        if (*end != '\0') continue;
        bool transient = false;
        std::string name;
        // The two phrases are 9 and 19 characters long, blanks included, and the name is what
        // follows. Other events of a machine say nothing about its state, so they leave the
        // earlier entry standing.
        if (what.rfind("In state ", 0) == 0) {
            name = what.substr(9);
        } else if (what.rfind("In transient state ", 0) == 0) {
            name = what.substr(19);
            transient = true;
        } else {
            continue;
        }
        // A slot that has no card in the list matches nothing, and its line is dropped.
        for (CardState &c : out.cards)
            if (c.slot == slot) {
                c.state = name;
                c.transient = transient;
            }
    }
    return true;
}

// Formats what card_states found. Unlike there, a chassis without a master is a failure here,
// since there would be no ring to take the states from.
bool status_chassis(const std::string &root, std::string &out, std::string &err) {
    CardStates cs;
    if (!card_states(root, cs, err)) return false;
    if (cs.master < 0) {
        err = "no master: no route processor of " + root + " holds the mastership (is the chassis running?)";
        return false;
    }
    out = "master: slot " + std::to_string(cs.master) + " (each card's state as its machine there last traced it)\n";
    out += "slot kind present state\n";
    char line[160];
    for (const CardState &c : cs.cards) {
        // snprintf cuts an overlong state name at the buffer's end, and the newline is lost with
        // it.
        std::snprintf(line, sizeof line, "%-4u %-4s %-7s %s%s%s\n", c.slot, c.kind.c_str(), c.present ? "yes" : "no",
                      c.state.empty() ? "-" : c.state.c_str(), c.transient ? " (transient)" : "",
                      int(c.slot) == cs.master ? " (the master's own card)" : "");
        out += line;
    }
    out += "legend: state: the card's state machine at the master, from the master's swd_sm_event ring;\n"
           "  - none traced (not yet, or its lines have been overwritten in the ring)\n";
    return true;
}

// A rescan makes the devices that are ready now visible; a device that stops being ready (powered
// off, held in reset) drops off the bus at once.
static int list_devices(const swd_sim_card_t &card, const std::string &view, std::string &out) {
    swd_sim_state_t *st = nullptr;
    if (swd_sim_state_open(card.chassis, &st) != 0) {
        out = "lspci: cannot open the chassis state\n";
        return 1;
    }
    swd_sim_slot_t &s = st->slots[card.slot];
    bool rescanned = false;
    std::error_code ec;
    // Content in any one rescan file rescans the whole card, whichever bus it belongs to. The file
    // is emptied again, so one write causes one rescan.
    for (const auto &d : fs::directory_iterator(fs::path(view) / "sys/class/pci_bus", ec)) {
        fs::path f = d.path() / "rescan";
        // On an error file_size returns the largest value, which is above zero, so the error code
        // has to be tested as well.
        if (fs::file_size(f, ec) > 0 && !ec) {
            rescanned = true;
            fs::resize_file(f, 0, ec);
        }
    }
    uint32_t ready = swd_sim_load(&s.dev_ready);
    if (rescanned) swd_sim_store(&s.dev_visible, ready);
    // Shows devices that were ready at the last rescan and still are. With ready 0b0111 and
    // visible 0b1011 the result is 0b0011: device 2 waits for a rescan, device 3 has stopped being
    // ready.
    uint32_t shown = swd_sim_load(&s.dev_visible) & ready;
    // These are copied out before the state is closed, because s refers into it.
    uint32_t devs = swd_sim_load(&s.devs), ids = swd_sim_load(&s.dev_ids);
    swd_sim_state_close(st);
    char line[160];
    std::snprintf(line, sizeof line, "01:00.0 Memory controller [0580]: Device [%04x:%04x] (rev 01)\n",
                  static_cast<unsigned>(SWD_PCI_VENDOR_ID), card.pci_dev_id);
    out = line;
    // Prints one line per function of each device whose bit is set; the index also moves the bus.
    // From bus 0x10 with n = 3, bits 0b101 and two functions it prints 10:00.0, 10:00.1, 12:00.0
    // and 12:00.1.
    auto list = [&](unsigned first_bus, uint32_t n, uint32_t bits, uint32_t fns, uint32_t id) {
        for (uint32_t i = 0; i < n; ++i) {
            if (!(bits & (1u << i))) continue;
            for (uint32_t fn = 0; fn < fns; ++fn) {
                std::snprintf(line, sizeof line,
                              "%02x:00.%u Ethernet controller [0200]: Broadcom Inc. and subsidiaries Device [14e4:%04x] (rev 11)\n",
                              first_bus + i, fn, id);
                out += line;
            }
        }
    };
    // The low byte of the mask belongs to the slices and the next byte to the fabric devices, and
    // the ids are split into halves the way create_chassis packed them.
    list(0x10, SWD_SIM_DEV_SLICES(devs), shown & 0xFF, SWD_SIM_DEV_SLICE_FNS(devs), ids & 0xFFFF);
    list(0x20, SWD_SIM_DEV_FABRIC(devs), (shown >> 8) & 0xFF, SWD_SIM_DEV_FABRIC_FNS(devs), ids >> 16);
    return 0;
}

// lspci -d V:D (one line per device) and lspci -vd V:D (with its "Memory at" lines).
int fake_lspci(const std::vector<std::string> &args, std::string &out) {
    // Unknown options are ignored. Without a selector the card's devices are listed; with one, the
    // card's own memory device is the sole candidate.
    swd_sim_card_t card;
    std::string view;
    if (!tool_view("lspci", card, view, out)) return 1;
    bool verbose = false;
    std::string sel;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &a = args[i];
        if ((a == "-d" || a == "-vd") && i + 1 < args.size()) {
            verbose = verbose || a == "-vd";
            sel = args[++i];
        } else if (a.rfind("-d", 0) == 0 || a.rfind("-vd", 0) == 0) {  // the selector attached: -vd:0100
            verbose = verbose || a[1] == 'v';
            // Cuts off the option letters: "-vd:0100" loses three characters and leaves ":0100",
            // "-d:0100" loses two.
            sel = a.substr(a[1] == 'v' ? 3 : 2);
        } else if (a == "-v") {
            verbose = true;
        }
    }
    if (sel.empty()) return list_devices(card, view, out);
    auto colon = sel.find(':');
    uint64_t ven = 0, dev = 0;
    // An empty vendor (":0100") matches any.
    const bool any_vendor = colon == 0;
    // Selectors are hexadecimal without a prefix, so "0x" is put in front before parsing. An empty
    // device part becomes a bare "0x", which parse_num refuses.
    if (colon == std::string::npos || (!any_vendor && !parse_num("0x" + sel.substr(0, colon), 0xFFFF, ven)) ||
        !parse_num("0x" + sel.substr(colon + 1), 0xFFFF, dev)) {
        out = "lspci: -d: bad selector '" + sel + "'\n";
        return 1;
    }
    if (any_vendor) ven = SWD_PCI_VENDOR_ID;
    // A selector that matches nothing gives no output and still succeeds, so callers have to look
    // at the text and not at the exit code.
    if (ven != SWD_PCI_VENDOR_ID || dev != card.pci_dev_id) return 0;
    out = "01:00.0 Memory controller: Device " + hex(ven) + ":" + hex(dev) + " (rev 01)\n";
    if (verbose) {
        out += "\tFlags: bus master, fast devsel, latency 0\n";
        auto mem = [&](uint64_t a, const char *size) { out += "\tMemory at " + hex(a) + " (32-bit, non-prefetchable) [size=" + size + "]\n"; };
        mem(card.bar, "256M");
        // A card with bar3 shows three memory regions, one without it shows just the first. The
        // order of the lines is fixed, with the main window leading.
        if (card.bar3) {
            mem(card.bar + 0xA000000, "1M");
            mem(card.bar3, "1M");
        }
    }
    return 0;
}

// Tools whose effect is outside the card (PCI configuration, the host's in-band interfaces) only
// log their arguments in the view: "<tool>.log".
static int log_args(const char *tool, const std::vector<std::string> &args, std::string &out) {
    swd_sim_card_t card;
    std::string view;
    if (!tool_view(tool, card, view, out)) return 1;
    // Opened for appending, so one line is added per call and earlier ones stay. The tool's own
    // name in args[0] is left out.
    std::ofstream log(view + "/" + tool + ".log", std::ios::app);
    for (size_t i = 1; i < args.size(); ++i) log << (i > 1 ? " " : "") << args[i];
    log << "\n";
    // The stream remembers a failed open or write, so this one test covers them; the result is
    // then 1 with no text in out.
    return log ? 0 : 1;
}

int fake_setpci(const std::vector<std::string> &args, std::string &out) { return log_args("setpci", args, out); }

// pcimemwrite ADDRESS WIDTH VALUE writes a word to physical memory on a card: here it only checks
// and records its arguments ("pcimemwrite.log"); nothing is written anywhere.
int fake_pcimemwrite(const std::vector<std::string> &args, std::string &out) {
    uint64_t addr = 0, width = 0, value = 0;
    // The order of the tests matters: width is known to be 1, 2 or 4 before it sets the limit for
    // value. Width 1 allows up to 0xFF and width 2 up to 0xFFFF; width 4 has its own constant,
    // since shifting a 32-bit value by 32 is undefined.
    if (args.size() != 4 || !parse_num(args[1], UINT64_MAX, addr) || !parse_num(args[2], 4, width) ||
        (width != 1 && width != 2 && width != 4) || !parse_num(args[3], width == 4 ? 0xFFFFFFFFu : (1u << (8 * width)) - 1, value)) {
        out = "usage: pcimemwrite ADDRESS WIDTH(1|2|4) VALUE\n";
        return 1;
    }
    return log_args("pcimemwrite", args, out);
}
int fake_ssh(const std::vector<std::string> &args, std::string &out) { return log_args("ssh", args, out); }

// Device nodes never become real nodes in a simulation root: memory nodes become the card's
// memory file, and only paths inside the root are accepted.
int fake_mknod(const std::vector<std::string> &args, std::string &out) {
    swd_sim_card_t card;
    std::string view, err;
    if (!tool_view("mknod", card, view, out)) return 1;
    // The call must be exactly "mknod PATH c 1 1"; options such as a mode are refused along with
    // other device numbers.
    if (args.size() != 5 || args[2] != "c" || args[3] != "1" || args[4] != "1") {
        out = "mknod: only memory nodes (c 1 1) are simulated\n";
        return 1;
    }
    std::error_code ec;
    // weakly_canonical resolves links and ".." but allows the last part not to exist yet, which is
    // the normal case for a node about to be made. Comparing the parent then accepts direct
    // children of the view's dev and nothing deeper.
    fs::path target = fs::weakly_canonical(args[1], ec);
    fs::path dev = fs::weakly_canonical(fs::path(view) / "dev", ec);
    if (ec || target.parent_path() != dev) {
        out = "mknod: " + args[1] + " is outside the simulated /dev\n";
        return 1;
    }
    if (fs::exists(target)) {
        out = "mknod: " + args[1] + ": File exists\n";
        return 1;
    }
    // This name is the memory file itself, so it is built afresh with its register block instead
    // of being linked.
    if (target.filename() == "mem") {
        if (!make_card_memory(view, err)) {
            out = "mknod: " + err + "\n";
            return 1;
        }
        return 0;
    }
    // Any other memory node is the same device: a link to the card's memory file.
    fs::path mem = dev / "mem";
    // The memory file is made first when it is not there, so that the new link has something to
    // point to.
    if (!fs::exists(mem) && !make_card_memory(view, err)) {
        out = "mknod: " + err + "\n";
        return 1;
    }
    fs::create_symlink(mem, target, ec);
    if (ec) {
        out = "mknod: " + ec.message() + "\n";
        return 1;
    }
    return 0;
}

} // namespace swd_sim
