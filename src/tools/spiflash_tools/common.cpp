// The SPI-flash tools' common part.
#include <getopt.h>
#include <libgen.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "spiflash_tool.h"

namespace spiflash {

namespace {

// The service callbacks and the session hooks have no argument that carries the tool's state, so
// it is kept in these globals. parse_options() sets the first two, run() the next two, and the
// callbacks fill the results.
const ToolDef *g_tool = nullptr;
const char *g_prog = "";
ProgressFn g_progress = nullptr;
void (*g_work)(slotwarden_node_handle *) = nullptr;
Done g_done;
LocalCard g_card;
// Tells a card record received for the current request from one left by an earlier call.
bool g_card_ok = false;

// Reads g_tool without a check, so parse_options() must have stored the tool first.
void usage(FILE *f) {
    fprintf(f, "\n%s (Dec 2026)\n", g_tool->banner);
    g_tool->usage_body(f, g_prog);
}

// Handles both kinds of answer to an upgrade request. A message that is not the last reports
// progress and keeps the exchange open; the last one is copied to g_done and ends the wait in
// request(). A bad status leaves the program even if no reply is pending, because it is tested
// first.
void upgrade_done_cb(slotwarden_node_handle *, vidl_upgrade_device_done_msg *msg, uint8_t last, int32_t status, void *) {
    if (status != 0 || msg == nullptr) {
        fprintf(stderr, "Server indicated unsuccessful IOFPGA SPI flash %s message\n", g_tool->message_kind);
        swd_leave(1);
    }
    if (!swd_reply_pending()) return;  // nothing asked: a late word of a request already answered
    const vidl_upgrade_device_done &r = msg->rec;
    if (!last) {
        swd_reply_progress();
        if (has(r, VIDL_UPGRADE_DEVICE_DONE_PROGRESS_TEXT_BIT) && r.progress_text != nullptr && g_progress != nullptr) {
            g_progress(r.progress_text, r.slot);
            fflush(stdout);
        }
        return;
    }
    // The texts and metadata are copied into the Done object's own storage, so the result does not
    // depend on the message after the callback returns.
    Done d;
    d.device = r.device, d.command = r.command, d.slot = r.slot, d.version = r.version;
    d.build_date = r.build_date, d.image_size = r.image_size, d.rc = r.rc, d.active = r.active;
    if (has(r, VIDL_UPGRADE_DEVICE_DONE_INFO_TEXT_BIT) && r.info_text != nullptr) d.info = r.info_text;
    if (has(r, VIDL_UPGRADE_DEVICE_DONE_ERROR_TEXT_BIT) && r.error_text != nullptr) d.error = r.error_text;
    // Records that the field was present, even if its pointer is null; metadata may therefore be
    // empty while this is true.
    d.has_metadata = has(r, VIDL_UPGRADE_DEVICE_DONE_METADATA_BIT);
    if (d.has_metadata && r.metadata != nullptr) d.metadata.assign(r.metadata, r.metadata + r.metadata_size);
    // The result is stored before the exchange is finished, since request() reads g_done as soon
    // as its wait is over.
    g_done = std::move(d);
    swd_reply_finish(false);
}

void cardinfo_cb(slotwarden_node_handle *, vidl_cardinfo_msg *msg, uint8_t, int32_t status, void *) {
    if (!swd_reply_pending()) return;
    if (status != 0 || msg == nullptr) {
        fprintf(stderr, "ERROR: failed to get local card info, err: %u\n", unsigned(status));
        swd_leave(1);
    }
    const vidl_cardinfo &ci = msg->rec;
    g_card.slot = ci.slot, g_card.card_type = ci.card_type, g_card.board_type = ci.board_type;
    g_card.hw_major = ci.hw_ver_major, g_card.hw_minor = ci.hw_ver_minor, g_card.iofpgas = ci.iofpga_count;
    // Set only after the fields are filled, and before the finish call lets local_card() continue.
    g_card_ok = true;
    swd_reply_finish(false);
}

void register_cbs(void *handle) {
    auto *h = static_cast<slotwarden_node_handle *>(handle);
    slotwarden_node_set_upgrade_device_done_callback(h, upgrade_done_cb);
    slotwarden_node_set_cardinfo_callback(h, cardinfo_cb);
}

void work(void *handle) { g_work(static_cast<slotwarden_node_handle *>(handle)); }

}  // namespace

// Codes 0 to 11 index the table, with each backup image one above its working image: 4 is "MB I/O
// FPGA", 5 its backup. Code 14 stands apart, so 12 and 13 give "(UNKNOWN)".
const char *device_name(uint32_t code) {
    static const char *const names[] = {"I/O FPGA",    "I/O FPGA (Backup)",    "Bootloader",  "Bootloader (Backup)",
                                        "MB I/O FPGA", "MB I/O FPGA (Backup)", "DC I/O FPGA", "DC I/O FPGA (Backup)",
                                        "DB FPGA",     "DB FPGA (Backup)",     "YPSIL FPGA",  "YPSIL FPGA (Backup)"};
    if (code < sizeof names / sizeof names[0]) return names[code];
    return code == 14 ? "Corvid FPGA" : "(UNKNOWN)";
}

// Compares only the first n characters, so abbreviations and longer words match too: "iofp" and
// "iofpga2" both give code 0, while "bootldr" is needed in full. The Corvid device has one code,
// 14, with or without the backup flag. Both "all" and an unknown name return kAllDevices;
// checked_target() tells them apart.
uint32_t target_code(const char *text, bool backup) {
    static const struct {
        const char *name;
        size_t n;
        uint32_t code, backup;
    } targets[] = {{"iofpga", 4, 0, 1},  {"mb-iofpga", 4, 4, 5}, {"dc-iofpga", 4, 6, 7},     {"bootldr", 7, 2, 3},
                   {"dbfpga", 4, 8, 9},  {"ypsfpga", 7, 10, 11}, {"corvidfpga", 8, 14, 14}};
    for (const auto &t : targets)
        if (strncmp(text, t.name, t.n) == 0) return backup ? t.backup : t.code;
    return kAllDevices;
}

// Lists the target names for a usage text. A null description drops its line, and the bootldr flag
// decides whether that target is offered.
void target_lines(FILE *f, bool bootldr, const char *all) {
    static const struct {
        const char *name, *description;
    } lines[] = {{"iofpga", "CPU IOFPGA Image"}, {"mb-iofpga", "MB IOFPGA Image"}, {"dc-iofpga", "DC IOFPGA Image"},
                 {"bootldr", "Bootldr[BIOS/UBOOT] Image"}, {"dbfpga", "DB FPGA Image"}, {"ypsfpga", "YPSIL FPGA Image"},
                 {"corvidfpga", "CORVID SPI Image"}, {"all", all}};
    for (const auto &l : lines)
        if (l.description != nullptr && (bootldr || strcmp(l.name, "bootldr") != 0))
            fprintf(f, "\t    * \"%s\": %s \n", l.name, l.description);
}

// Turns the -t value into a device code or ends the program. It relies on usage_error() not
// returning, as a null text would otherwise reach strncmp().
uint32_t checked_target(const char *text, bool backup, bool all_allowed) {
    if (text == nullptr) {
        fprintf(stderr, "ERROR: target device not specified\n");
        usage_error();
    }
    const uint32_t code = target_code(text, backup);
    if (code != kAllDevices) return code;
    if (!all_allowed || strncmp(text, "all", 3) != 0) {
        fprintf(stderr, "ERROR: unknown target device specified: '%s'\n", text);
        usage_error();
    }
    if (backup) {
        fprintf(stderr, "ERROR: all option doesn't work with the Backup image flag!\n");
        swd_leave(1);
    }
    return kAllDevices;
}

void usage_error() {
    usage(stderr);
    swd_leave(1);
}

void parse_options(const ToolDef &tool, int argc, char **argv) {
    g_tool = &tool;
    g_prog = basename(argv[0]);
    // getopt() knows only short options, so --help is looked for beforehand. It wins wherever it
    // stands, even after a faulty option.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            usage(stdout);
            swd_session_env_help();
            swd_leave(0);
        }
    // The leading colon makes getopt() return ':' for a missing value, which separates that case
    // from '?' for an unknown option.
    const std::string opts = std::string(":") + tool.optstring;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, opts.c_str())) != -1) {
        if (c == 'h') {
            usage(stdout);
            swd_leave(1);
        }
        if (c == ':') {
            fprintf(stderr, "ERROR: option '-%c' needs a value\n", optopt);
            usage_error();
        }
        if (c == '?') {
            fprintf(stderr, "Sorry, unrecognized option '%c'\n", optopt);
            usage_error();
        }
        tool.option(c, optarg);
    }
    // What getopt() leaves from optind onwards are plain words, which these tools do not take.
    if (optind < argc) {
        fprintf(stderr, "Syntax error, unprocessed arguments:\n");
        for (int i = optind; i < argc; ++i) fprintf(stderr, "  argument: \"%s\"\n", argv[i]);
        swd_leave(1);
    }
}

// Prefers the service's own text; without one, an rc of 5 reads "error 5".
std::string reason(const Done &d) { return d.error.empty() ? "error " + std::to_string(d.rc) : d.error; }

void run(const char *prog, ProgressFn progress, void (*work_fn)(slotwarden_node_handle *h)) {
    // Both pointers must be in place before the session starts, because work() and the progress
    // callback call through them.
    g_progress = progress;
    g_work = work_fn;
    swd_session_run({prog, SWD_SCOPE_NODE, false, register_cbs, work});
}

bool local_card(slotwarden_node_handle *h, LocalCard &card) {
    // Cleared first so that an old record cannot pass as the new answer. On failure the caller's
    // card is left unchanged.
    g_card_ok = false;
    vidl_get_cardinfo req{};
    if (!swd_exchange([&] { return slotwarden_node_get_cardinfo(h, &req, nullptr); }, "card info request") || !g_card_ok)
        return false;
    card = g_card;
    return true;
}

// Sends one command and waits for its final answer. True means only that an answer came; the
// caller still has to check done.rc. A null path or a negative slot leaves that field unmarked,
// while slot 0 is sent as a real slot.
bool request(slotwarden_node_handle *h, uint32_t device, const char *path, uint32_t command, uint32_t flags, int slot,
             Done &done) {
    vidl_upgrade_device req{};
    req.device = device, req.command = command, req.flags = flags;
    for (unsigned b : {VIDL_UPGRADE_DEVICE_DEVICE_BIT, VIDL_UPGRADE_DEVICE_COMMAND_BIT, VIDL_UPGRADE_DEVICE_FLAGS_BIT}) mark(req, b);
    if (path != nullptr) {
        req.image_path = const_cast<char *>(path);
        mark(req, VIDL_UPGRADE_DEVICE_IMAGE_PATH_BIT);
    }
    if (slot >= 0) {
        req.slot = uint32_t(slot);
        mark(req, VIDL_UPGRADE_DEVICE_SLOT_BIT);
    }
    if (!swd_exchange([&] { return slotwarden_node_upgrade_device(h, &req, nullptr); }, "upgrade-device request"))
        return false;
    done = g_done;
    return true;
}

void expect_command(const Done &d, uint32_t command) {
    if (d.command == command) return;
    fprintf(stderr, "ERROR: Unsupported command of '0x%x' received from slotwarden\n", d.command);
    swd_leave(1);
}

int parse_run_count(const char *text) {
    char *end = nullptr;
    // strtol() sets errno on overflow but does not clear it on success. The end pointer catches
    // the rest: "" has no digits, and "12x" stops at the x.
    errno = 0;
    const long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > 100) {
        fprintf(stderr, "ERROR: invalid run count value of %s, valid range = 2 ~ 100\n", text);
        swd_leave(1);
    }
    return int(v);
}

std::string absolute_path(const char *path) {
    if (path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
        fprintf(stderr, "ERROR: cannot make \"%s\" absolute: %s\n", path, strerror(errno));
        swd_leave(1);
    }
    // In the root directory cwd already ends in a slash, so "a.bin" becomes "/a.bin" there and
    // "/tmp/a.bin" in /tmp.
    return std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + path;
}

}  // namespace spiflash
