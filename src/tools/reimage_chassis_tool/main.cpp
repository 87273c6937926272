// reimage_chassis_tool: has the master RP's daemon reset cards into a reimage or diagnostic boot
// (one card from a PXE server, the whole system, every remote card, the system from an RP's USB
// media, the manufacturing diagnostic image), after showing what will be reset and asking. Early
// boards of one kind cannot take that request: the card the tool runs on resets itself through
// two I/O FPGA register writes instead.
#include <libgen.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "backplane_slotid.h"
#include "levm.h"
#include "platform_local.h"
#include "swd_exec.h"
#include "swd_seams.h"
#include "swd_tool_session.h"
#include "swd_util.h"

namespace {

// Turns the command line into one reset request to the rack service. parse settles the operation
// and its target in the globals, local_card_slot finds the card the tool runs on, and the session
// is given register_cbs and work. work goes through a fixed order: fetch the card list, check and
// show it, ask, then either reset the own board by register writes or send the request. The two
// reply callbacks fill the same globals and finish the exchange that work started, so each step
// can rely on what the one before it stored.
enum { OP_NONE = 0, OP_PXE = 2, OP_SYSTEM = 7, OP_REMOTE = 8, OP_USB = 9, OP_DIAG = 10 };
// Sent unchanged as the request's boot mode, just as the OP_ values are sent as its reset mode.
// Both are part of what the daemon understands and cannot be renumbered here alone.
enum { PXE_NONE = 0, PXE_INTERNAL = 1, PXE_EXTERNAL = 2 };
constexpr int kCardRp = 1, kRoleMaster = 1;
// The fixed chassis's one card, whose location "-u" names there.
constexpr int kFixedRpSlot = 0;
// How long the tool waits for its own board to reset after the register writes.
constexpr uint32_t kBoardResetWaitMs = 10000;

// A row comes from the master's list or, for a card known only by its presence bit, from
// check_list. The second kind has slot, location and the pid "UNKNOWN"; its other fields stay 0
// because the table has static storage.
struct ReimageCard {
    int slot;
    int card_type;
    char pid[19];
    char location[32];
    int board_type;
    int hw_major;
    int hw_minor;
};

// Each place that adds a row first asks table_entry for the slot, so a slot takes one row at most
// and kSwdSlots rows are enough.
ReimageCard g_table[kSwdSlots];
// g_entries counts the rows in use, including those check_list adds from the presence map;
// g_listed counts only cards the master listed.
int g_entries = 0, g_listed = 0;
int g_platform = SWD_PLATFORM_UNKNOWN;
int g_op = OP_NONE;
int g_pxe = PXE_NONE;
const char *g_location = nullptr;     // "-l"
const char *g_rp_location = nullptr;  // "-u"
int g_slot = -1;                      // the backplane slot of whichever was given
bool g_no_prompt = false;
// Stays -1 until a listed RP has the master role, and then matches no row.
int g_master_slot = -1;
char g_master_location[32] = "";
uint32_t g_presence = 0;
bool g_list_taken = false;
bool g_list_empty = false;
// -1 if the platform gave no answer. table_entry then finds no own card, and the request goes to
// the daemon.
int g_local_slot = -1;
const char *g_prog = "reimage_chassis_tool";

// The platform is a parameter, not read from g_platform, because --help prints both usages when
// the family is unknown.
void usage(FILE *f, int platform) {
    fprintf(f, "\nReimage Chassis Tool - v1.2.0 (Dec 2026)\n");
    const char *common = "\t-h: print this help or help for a specific command\n"
                         "\t-n: disable any prompt to user (used for scripts)\n";
    if (platform == SWD_PLATFORM_HALVORN) {
        fprintf(f, "\nUSAGE: %s [-h | -n] [-u] [-d] \n\n%s", g_prog, common);
        fprintf(f, "\t-d: boot system with manufacturing diag image\n\t-u: reimage the system with USB media\n");
    } else {
        fprintf(f, "\nUSAGE: %s [-h | -n] [-o | -d] [-l <location> {-i | -e}]\n       %s -u <rp_location>\n\n%s", g_prog,
                g_prog, common);
        fprintf(f, "\t-o: reimage all remote cards to force them to run the same\n\t    image as the active RP\n"
                   "\t-u: reimage the system with the indicated RP booting from USB media\n"
                   "\t-d: boot system with manufacturing diag image\n"
                   "\t-l: location string to reimage a single card (e.g. 0/RP0, 0/0, etc.). \n"
                   "\t    If option is not provided all the cards will be reimaged\n"
                   "\t-i: indicate internal PXE boot option\n\t-e: indicate external PXE boot option\n");
    }
    fprintf(f, "\n");
}

[[noreturn]] void usage_error() {
    usage(stderr, g_platform);
    swd_leave(1);
}

[[noreturn]] void fail(const char *text) {
    fputs(text, stderr);
    swd_leave(1);
}

// The card this tool runs on, as the platform names its node.
int local_card_slot() {
    // The lookup runs on a short-lived loop of its own: connect, register for the node id, store
    // the slot, leave the loop. The slot stays -1 if a step fails.
    struct Lookup {
        levm_t *loop;
        int slot = -1;
    } look{levm_create("reimage-local", 0)};
    // The callbacks are lambdas without captures so that they convert to plain function pointers,
    // and they reach the lookup through this static pointer. It points at a local object, so it is
    // valid only during this call.
    static Lookup *current;
    current = &look;
    platform_local_handle_t h = nullptr;
    if (look.loop == nullptr || platform_local_handle_create(&h, look.loop, 0) != 0) return -1;
    platform_local_callbacks_t cbs{};
    cbs.connect = [](platform_local_handle_t hh, int error) {
        platform_local_reg_req_t req{};
        // If the connection or the registration fails, no node id will come, so the loop is left
        // here. Otherwise it keeps running until the next callback ends it.
        if (error != 0 || platform_local_register_for_my_nodeid(hh, &req, 0) != 0) levm_exit_from_block(current->loop, 0);
    };
    cbs.nodeid = [](platform_local_handle_t, const platform_local_nodeid_msg_t *msg, void *, int status) {
        uint32_t slot = 0;
        // The slot is taken only if the id decodes and lies below kSwdSlots. The loop is left in
        // either case, or the tool would wait on.
        if (status == 0 && msg != nullptr && extract_backplane_slotid(msg->nodeid, &slot) == 0 && slot < uint32_t(kSwdSlots))
            current->slot = int(slot);
        levm_exit_from_block(current->loop, 0);
    };
    // Callbacks go in before the connect that triggers them. Blocking without a started connect
    // would leave nothing to end the loop.
    if (platform_local_set_callbacks(h, &cbs) == 0 && platform_local_connect(h, 0) == 0) levm_block(look.loop);
    // The handle goes first, since it was created on the loop destroyed next.
    platform_local_handle_destroy(h);
    levm_destroy(look.loop);
    return look.slot;
}

// Looks through the rows in use only. A negative slot gives null, because no row is stored with
// one.
ReimageCard *table_entry(int slot) {
    for (int i = 0; i < g_entries; ++i)
        if (g_table[i].slot == slot) return &g_table[i];
    return nullptr;
}

// Copies the master's list into the table, notes which RP is master, and finishes the exchange so
// that work can go on to check_list.
void rack_oir_info_cb(slotwarden_rack_handle *, vidl_oir_info_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) swd_leave(1);
    // The registration also brings later OIR events: only the first list is worked on.
    if (g_list_taken) return;
    g_list_taken = true;
    const vidl_oir_info &oi = msg->rec;
    // Only noted here; check_list reports it.
    g_list_empty = oi.entries_count == 0;
    for (uint32_t i = 0; i < oi.entries_count; ++i) {
        const vidl_cardinfo &ci = oi.entries[i].cardinfo;
        const int slot = swd_listed_slot(ci);
        if (slot < 0) continue;
        // The first entry of a slot wins. Slot 3 listed twice gives one row, one warning and one
        // count in g_listed.
        if (table_entry(slot) != nullptr) {
            fprintf(stderr, "WARNING: OIR list entry for slot %d listed again, ignored\n", slot);
            continue;
        }
        ReimageCard &c = g_table[g_entries++];
        c.slot = slot;
        c.card_type = int(ci.card_type);
        swd_copy_pid(c.pid, ci);
        swd_slot_location(slot, c.location, sizeof c.location);
        c.board_type = int(ci.board_type);
        c.hw_major = int(ci.hw_ver_major);
        c.hw_minor = int(ci.hw_ver_minor);
        // The type is checked along with the role, so a card that is not an RP cannot become
        // master. If two RPs claimed the role, the later entry would stand.
        if (c.card_type == kCardRp && ci.role == kRoleMaster) {
            g_master_slot = slot;
            snprintf(g_master_location, sizeof g_master_location, "%s", c.location);
        }
        ++g_listed;
    }
    // Without its bit the map counts as empty: check_list then adds no rows, and a PXE request
    // finds its slot unoccupied.
    g_presence = has(oi, VIDL_OIR_INFO_PRESENCE_MAP_BIT) ? oi.presence_map : 0;
    swd_reply_finish(false);
}

void reset_done_cb(slotwarden_rack_handle *, vidl_card_reset_done_msg *msg, uint8_t, int32_t status, void *) {
    if (swd_reply_lost(status, msg)) swd_leave(1);
    const vidl_swd_req_ack &ack = msg->rec.ack;
    char buf[32];
    // The reason is printed here because it is part of this message; finishing with true lets work
    // see that the exchange failed.
    if (ack.status != 0) {
        // Only a single-card PXE request sets g_location, so the other branch covers all
        // system-wide operations, USB included.
        if (g_location != nullptr)
            fprintf(stderr, "ERROR: Failure to perform reimage operation on %s: %s\n", g_location, ack_reason(ack, buf, sizeof buf));
        else
            fprintf(stderr, "ERROR: Failure to perform system-wide reimage operation: %s\n", ack_reason(ack, buf, sizeof buf));
        swd_reply_finish(true);
        return;
    }
    if (g_location != nullptr) printf("Card in %s is being reloaded to start reimage operation\n", g_location);
    fflush(stdout);
    swd_reply_finish(false);
}

void register_cbs(void *handle) {
    auto *h = static_cast<slotwarden_rack_handle *>(handle);
    slotwarden_rack_set_oir_info_callback(h, rack_oir_info_cb);
    slotwarden_rack_set_card_reset_done_callback(h, reset_done_cb);
}

// Checks the request against the master's list and shows what will be reset.
void check_list() {
    // Not fatal by itself: the presence map may still name cards, and the checks below decide
    // whether to go on.
    if (g_list_empty) fprintf(stderr, "ERROR: No card found in OIR notification message\n");
    if (g_op == OP_PXE) {
        // A PXE request concerns one slot, so its presence bit is enough. The function returns
        // before the table is filled up or the partial-list check is made.
        if (!((g_presence >> g_slot) & 1u)) fail("ERROR: Indicated location doesn't appear to have a card inserted\n");
        return;
    }
    // Adds cards that are present but were not listed, so the user sees them too. A map of 0xB
    // with slots 0 and 1 listed adds slot 3 as "UNKNOWN".
    for (int slot = 0; slot < kSwdSlots; ++slot) {
        if (!((g_presence >> slot) & 1u) || table_entry(slot) != nullptr) continue;
        ReimageCard &c = g_table[g_entries++];
        c.slot = slot;
        snprintf(c.pid, sizeof c.pid, "UNKNOWN");
        swd_slot_location(slot, c.location, sizeof c.location);
    }
    // Compares against g_listed, since g_entries has just been filled up from the map and would
    // hide the gap.
    if (!swd_check_partial_list(g_presence, g_listed, "it might not get reimaged")) swd_leave(1);
    if (g_op == OP_USB) {
        const ReimageCard *rp = table_entry(g_slot);
        // A row taken from the presence map passes this test, but its card type is 0, so the RP
        // check that follows refuses it.
        if (rp == nullptr) {
            fprintf(stderr, "ERROR: Indicated location %s is not present in system card list. Exiting!\n", g_rp_location);
            swd_leave(1);
        }
        if (rp->card_type != kCardRp) fail("ERROR: Indicate location is not a valid RP card type. Exiting!\n");
        if (rp->slot != g_master_slot) {
            fprintf(stderr, "ERROR: Indicated slot: %d is not master RP\n", g_slot);
            fail("Reimage of whole chassis is not supported from secondary RP. Try from Master RP.\n");
        }
    }
    // The other platform has one fixed card, so the list of cards is not shown there.
    if (g_platform != SWD_PLATFORM_BRENIK) return;
    puts("Following cards will be reset to restart reimage operation (only cards with SSD will go through reimage "
         "operation after boot up):");
    for (int i = 0; i < g_entries; ++i) {
        const ReimageCard &c = g_table[i];
        // A remote reimage spares the master RP, so it is left out of the list. With no master
        // known, g_master_slot is -1 and each row is printed.
        if (g_op == OP_REMOTE && c.slot == g_master_slot) continue;
        printf("  * %5s: %s\n", c.location, c.pid);
    }
    fflush(stdout);
}

void confirm() {
    if (g_no_prompt) return;
    int yes;
    // A location implies a PXE request, so it is tested first; by the last branch only the
    // whole-system operation is left.
    if (g_location != nullptr)
        yes = prompt_yes_no("Proceed with the reimage operation of the card on %s? ", g_location);
    else if (g_op == OP_USB)
        yes = prompt_yes_no("Please insert the USB media in %s and confirm to proceed with the reimage operation of the "
                            "system? ", g_rp_location);
    else if (g_op == OP_DIAG)
        yes = prompt_yes_no("Proceed with reloading the system to boot manufacturing diagnostic image? ");
    else if (g_op == OP_REMOTE)
        yes = prompt_yes_no("Proceed with the reimage operation of all remote cards in the system? ");
    else
        yes = prompt_yes_no("Proceed with the reimage operation of the system? ");
    // Saying no is a normal end with status 0, and nothing has been reset by then.
    if (!yes) swd_leave(0);
}

// Early hardware of these boards cannot take the daemon's reset into a reimage boot.
bool resets_itself(const ReimageCard *c) {
    // Null, meaning the own card is not in the table, gives false. Hardware 0.3 matches, 0.4 and
    // 1.0 do not. A row taken from the presence map has board type 0 and so never matches.
    return c != nullptr && (c->board_type == 0x60020100 || c->board_type == 0x60020101) && c->hw_major == 0 &&
           c->hw_minor >= 0 && c->hw_minor <= 3;
}

// pcimemwrite ADDRESS 4 VALUE, without a shell.
void write_word(uint64_t addr, uint32_t value) {
    // The longest address is "0x", 16 digits and the terminator, 19 bytes; the longest value takes
    // 11.
    char a[24], v[16];
    snprintf(a, sizeof a, "0x%" PRIx64, addr);
    snprintf(v, sizeof v, "0x%x", value);
    const char *argv[] = {"pcimemwrite", a, "4", v, nullptr};
    // Negative means the program could not be run and errno says why; positive is its exit status.
    // Either one ends the tool, so a failed first write keeps the second from being made.
    const int rc = swd_exec(argv);
    if (rc == 0) return;
    if (rc < 0)
        fprintf(stderr, "ERROR: cannot run pcimemwrite %s 4 %s: %s\n", a, v, strerror(errno));
    else
        fprintf(stderr, "ERROR: pcimemwrite %s 4 %s failed with status %d\n", a, v, rc);
    swd_leave(1);
}

// Finds the FPGA's base address through lspci and makes two register writes in a fixed order, a
// second apart. It never comes back: the board resets, or the tool ends with an error.
[[noreturn]] void reset_own_board(const ReimageCard &c) {
    // cut takes the third field between single spaces: in "Memory at f0000000 (32-bit" that is
    // f0000000, hexadecimal without a prefix, as the %llx below expects.
    const char *cmd = "lspci -vd:0100 | grep \"Memory at\" | cut -d' ' -f3";
    char out[64];
    unsigned long long base = 0;
    if (swd_shell_run(cmd, out, sizeof out) < 0) {
        fprintf(stderr, "Failure to get PCI base address of CPU-IOFPGA with cmd=%s\n", cmd);
        swd_leave(1);
    }
    // Empty output makes sscanf return EOF, so a missing device ends here too. A base of 0 is
    // refused because the writes would otherwise land at unrelated physical addresses.
    if (sscanf(out, "%llx", &base) != 1 || base == 0) fail("Failure CPU -IOFPGA pci base address is 0 \n");
    printf("Board type 0x%x with HW version %d.%d: resetting it through CPU-IOFPGA register 0x84 with value 0x20\n",
           unsigned(c.board_type), c.hw_major, c.hw_minor);
    fflush(stdout);
    // Both registers are offsets from the base: with a base of 0x10000000 the second write goes to
    // 0x18000084. Its value 32 is the 0x20 of the message above.
    write_word(base + 0x8000050, 2);
    swd_sleep_ms(1000);
    write_word(base + 0x8000084, 32);
    // The board resets under the tool; still being here means it did not.
    swd_sleep_ms(kBoardResetWaitMs);
    fail("ERROR: the board did not reset after its reset register was written\n");
}

void work(void *handle) {
    auto *h = static_cast<slotwarden_rack_handle *>(handle);
    if (g_platform == SWD_PLATFORM_BRENIK) {
        printf("Getting a list of cards in the system ...\n");
        fflush(stdout);
    }
    vidl_register_oir_info list{};
    list.event_mask = 1;
    mark(list, VIDL_REGISTER_OIR_INFO_EVENT_MASK_BIT);
    // The exchange ends when rack_oir_info_cb finishes it, so table, master and presence map are
    // filled before check_list reads them.
    if (!swd_exchange([&] { return slotwarden_rack_register_oir_info(h, &list, nullptr); }, "OIR registration"))
        swd_leave(1);
    check_list();
    confirm();
    if (g_platform == SWD_PLATFORM_HALVORN)
        puts("\nPlease wait for system to be reloaded ...");
    else if (g_op == OP_PXE)
        printf("Sending request to perform %s PXE booting on %s ...\n", g_pxe == PXE_INTERNAL ? "internal" : "external",
               g_location);
    else
        puts("\nPlease wait for cards to be reloaded ...");
    fflush(stdout);
    swd_sleep_ms(1000);
    // Comes after confirm, so the board is not reset without consent unless -n was given.
    // reset_own_board does not return, so no request goes to the daemon in this case.
    if (const ReimageCard *own = table_entry(g_local_slot); resets_itself(own)) reset_own_board(*own);
    vidl_card_reset req{};
    req.reset_mode = uint32_t(g_op);
    mark(req, VIDL_CARD_RESET_RESET_MODE_BIT);
    // Only these operations name a card. For the others the slot bit stays clear, so the daemon
    // can tell "no slot" from slot 0.
    if (g_op == OP_PXE || g_op == OP_USB) {
        req.slot = uint32_t(g_slot);
        mark(req, VIDL_CARD_RESET_SLOT_BIT);
    }
    if (g_op == OP_PXE) {
        req.boot_mode = uint32_t(g_pxe);
        mark(req, VIDL_CARD_RESET_BOOT_MODE_BIT);
    }
    if (!swd_exchange([&] { return slotwarden_rack_card_reset(h, &req, nullptr); }, "reset request")) swd_leave(1);
}

// Accepts one operation per command line; giving the same letter twice is refused as well.
void set_op(int op, char letter) {
    if (g_op != OP_NONE) {
        fprintf(stderr, "ERROR: cannot combine '-%c' options with other boot mode\n", letter);
        swd_leave(1);
    }
    g_op = op;
}

void parse(int argc, char **argv) {
    // On BRENIK -l and -u take a value. The other family's -u takes none, and -l, -i, -e and -o do
    // not exist there, so they are rejected as unknown.
    const char *opts = g_platform == SWD_PLATFORM_BRENIK ? "hl:ienou:d" : "hnud";
    swd_parse_options(argc, argv, opts, [](int c, const char *value) {
        switch (c) {
        case 'h': usage(stdout, g_platform); swd_leave(0);
        case 'n': g_no_prompt = true; break;
        case 'o': set_op(OP_REMOTE, 'o'); break;
        case 'd': set_op(OP_DIAG, 'd'); break;
        case 'u':
            if (g_platform == SWD_PLATFORM_HALVORN) {
                g_op = OP_USB;
                // Without an argument to read, location and slot are fixed, and check_list and
                // confirm can use them just as on the other platform.
                g_rp_location = "0/RP0";
                g_slot = kFixedRpSlot;
                break;
            }
            set_op(OP_USB, 'u');
            g_rp_location = value;
            if ((g_slot = swd_location_slot(value)) < 0) swd_leave(1);
            break;
        case 'l': g_location = value; break;
        case 'i': g_pxe = PXE_INTERNAL; break;
        case 'e': g_pxe = PXE_EXTERNAL; break;
        }
    }, usage_error);
    // Checked once all options have been read, so "-i -l 0/0" and "-l 0/0 -i" mean the same.
    if (g_location != nullptr) {
        if (g_op != OP_NONE) fail("ERROR: cannot combine '-l' options with either '-o' or '-u' option\n");
        if ((g_slot = swd_location_slot(g_location)) < 0) swd_leave(1);
        if (g_pxe == PXE_NONE) {
            fprintf(stderr, "ERROR: missing -i or -e option to indicate internal or external PXE boot option\n");
            usage_error();
        }
        g_op = OP_PXE;
    } else {
        if (g_pxe != PXE_NONE) {
            fprintf(stderr, "ERROR: option -i or -e option can only be used when location is provided with -l option\n");
            usage_error();
        }
        // No operation chosen means the whole system, so running the tool without options asks for
        // a system-wide reimage.
        if (g_op == OP_NONE) g_op = OP_SYSTEM;
    }
}

}  // namespace

int main(int argc, char **argv) {
    // This basename may alter its argument and return a pointer into it, which is fine for argv[0]
    // because it lasts as long as the program.
    g_prog = basename(argv[0]);
    g_platform = swd_get_platform_type();
    // Handled before the platform check, so help is available where the family cannot be
    // determined.
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            if (g_platform == SWD_PLATFORM_UNKNOWN) {
                printf("\n(the platform family is not known here: the usage of both follows)\n");
                usage(stdout, SWD_PLATFORM_BRENIK);
                usage(stdout, SWD_PLATFORM_HALVORN);
            } else {
                usage(stdout, g_platform);
            }
            printf("\tThe platform family is read from the kernel command line (SWD_SIM_ROOT/proc/cmdline on a\n"
                   "\tsimulated card: run the tool in a card's view, SWD_SIM_ROOT=ROOT/slotN).\n");
            swd_session_env_help();
            return 0;
        }
    // Has to come before parse, which chooses its option letters by platform.
    if (g_platform != SWD_PLATFORM_BRENIK && g_platform != SWD_PLATFORM_HALVORN)
        fail("ERROR: failed to find platform type from /proc/cmdline\n");
    parse(argc, argv);
    // Only a warning: without the own slot the register reset is not considered, and the daemon
    // gets the request.
    if ((g_local_slot = local_card_slot()) < 0)
        fprintf(stderr, "WARNING: the platform does not name the card this tool runs on: the request is sent\n");
    printf("Connecting to slotwarden rack scope CAPI service ...\n");
    fflush(stdout);
    swd_session_run({g_prog, SWD_SCOPE_RACK, false, register_cbs, work});
}
