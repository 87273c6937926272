// spiflash_show_tool: the images in the local card's SPI flashes with their versions (-v), their
// metadata in detail (-d), or the flash chips' hardware information (-m).
#include <cstring>

#include "flash_metadata.h"
#include "spiflash_tool.h"
#include "swd_seams.h"

namespace {

using namespace spiflash;

enum { MODE_NONE = 0, MODE_VERSIONS = 1, MODE_FLASH_INFO = 2, MODE_DETAIL = 3 };
// MODE_NONE means no display option was seen yet. option() relies on it to notice a second one, so
// main sets the default after parsing, not here.
int g_mode = MODE_NONE;
bool g_header_done = false;
bool g_failed = false;  // a device's reply was an error
// Filled by work() before the first request; next_device() reads the board type and the I/O FPGA
// count from it.
LocalCard g_card;

void usage_body(FILE *f, const char *prog) {
    fprintf(f,
            "\nUSAGE: %s [-h] | [-v | -d | -m] \n\t-h: print this help\n"
            "\t-v: show SPI flash content versions (default option)\n\t-d: show detail SPI flash content info\n"
            "\t-m: show SPI flash info\n",
            prog);
}

void option(int c, const char *) {
    const int mode = c == 'v' ? MODE_VERSIONS : c == 'd' ? MODE_DETAIL : MODE_FLASH_INFO;
    // A second display option is refused even when it repeats the first, so -v -v fails as -v -d
    // does. The message names the later letter.
    if (g_mode != MODE_NONE) {
        fprintf(stderr, "ERROR: '-%c' option can't be combined with other display options\n", c);
        usage_error();
    }
    g_mode = mode;
}

bool in(uint32_t v, uint32_t lo, uint32_t hi) { return v >= lo && v <= hi; }

// The device that follows dev in the walk over this card's flashes; -1 after the last.
int next_device(uint32_t dev) {
    // The walk starts at 0 and 1, may take in pairs that depend on the board, and closes with 2, 3
    // and 14. Board 0x60020101 with three I/O FPGAs gives 0, 1, 4, 5, 6, 7, 2, 3, 14; with one it
    // gives 0, 1, 4, 2, 3, 14.
    const uint32_t b = g_card.board_type, n = g_card.iofpgas;
    switch (dev) {
    case 0: return 1;
    case 1:
        // The ranges leave gaps: 0x60020107 and 0x60020203 match nothing here and go straight on
        // to device 2.
        if (in(b, 0x60020100, 0x60020106) || b == 0x60020108 || b == 0x60020109 || in(b, 0x60020200, 0x60020202) ||
            in(b, 0x60020204, 0x6002020D))
            return 4;
        if (in(b, 0x698F, 0x69BC)) {
            // Boards of the outer range that neither this list nor the next one names, such as
            // 0x69A0, have no extra pair and continue at 2.
            if (b == 0x698F || b == 0x699A || b == 0x699B || b == 0x69A4 || b == 0x69A6 || b == 0x69AA || b == 0x69AF ||
                in(b, 0x69B4, 0x69B8) || in(b, 0x69BA, 0x69BC))
                return 8;
            if (b == 0x6990 || b == 0x69B3) return 10;
        }
        return 2;
    case 4: return n >= 2 ? 5 : 2;
    // Board 0x6002020D skips devices 6 and 7 even when it reports three I/O FPGAs.
    case 5: return n >= 3 && b != 0x6002020D ? 6 : 2;
    case 6: return n >= 3 ? 7 : 2;
    case 7: case 9: case 11: return 2;
    case 8: return 9;
    case 10: return 11;
    case 2: return 3;
    case 3: return 14;
    case 14: return -1;
    default:
        fprintf(stderr, "ERROR: unsupported device '%d' \n", int(dev));
        swd_leave(1);
    }
}

// The reply's metadata record when it carries a whole one (host order); its texts are printed
// bounded by their fields.
bool metadata(const Done &d, swd_fpga_flash_metadata &md) {
    if (!d.has_metadata || d.metadata.empty()) return false;
    // The size must match exactly before the memcpy below, which reads sizeof md bytes from the
    // vector. An empty record has already returned false without a message, so show_detail()
    // reports that case itself.
    if (d.metadata.size() != SWD_FPGA_FLASH_MDATA_SIZE) {
        fprintf(stderr, "ERROR: %s meta-data of %zu bytes ignored (a record is %u bytes)\n", device_name(d.device),
                d.metadata.size(), SWD_FPGA_FLASH_MDATA_SIZE);
        return false;
    }
    memcpy(&md, d.metadata.data(), sizeof md);
    return true;
}

// Expands to two printf arguments, the precision and the pointer for one %.*s. strnlen stops at
// the field's end, so a text that fills its field without a terminator is not overread. The
// argument must be an array, because sizeof on a pointer would give the wrong bound.
#define FIELD(f) int(strnlen(f, sizeof f)), f

void show_row(const Done &d) {
    if (!g_header_done) {
        puts("Image Version Info:\n\n                                                              Secure\n"
             "                                                     Size     Boot\n"
             "         Image Name          Version   Build Date   (bytes)   Enabled   Note\n"
             "  ========================  =========  ==========  =========  =======  ======");
        g_header_done = true;
    }
    const char *name = device_name(d.device);
    // A failed device still gets a row and the walk goes on; g_failed turns the exit status into a
    // failure at the end.
    if (d.rc != 0) {
        printf("  %-24s  (%s)\n", name, reason(d).c_str());
        g_failed = true;
        return;
    }
    // In the three-part form the major number is in bits 8 to 15, the minor in bits 0 to 7 and the
    // third part in the top byte, so 0x02000104 prints as 1.04.2. The date holds the year in the
    // upper half, then month and day bytes; a zero year prints N/A.
    const uint32_t v = d.version, t = d.build_date;
    const char *sb = "N/A", *note = d.active ? "Active" : "";
    bool three_part = true;
    swd_fpga_flash_metadata md;
    // Devices 2 and 3 keep the defaults, N/A and a three-part version, whatever metadata their
    // reply carries. So does a device whose record is absent or has the wrong size.
    if (d.device != 2 && d.device != 3 && (d.device <= 11 || d.device == 14) && metadata(d, md)) {
        sb = md.sb_signature_size != 0 ? "YES" : "NO";
        three_part = md.object_ver_format == 1;
    }
    // Here the upper 16 bits are the major number and the lower 16 the minor, so 0x00010004 prints
    // as 1.04.
    if (!three_part)
        printf("  %-24s   %2u.%02u     %02u/%02u/%04u  %8u     %-3s    %s\n", name, v >> 16, v & 0xFFFF, (t >> 8) & 0xFF,
               t & 0xFF, t >> 16, d.image_size, sb, note);
    else if ((t >> 16) == 0)
        printf("  %-24s   %2u.%02u.%-2u  %-10s  %8u     %-3s    %s\n", name, (v >> 8) & 0xFF, v & 0xFF, v >> 24, "N/A",
               d.image_size, sb, note);
    else
        printf("  %-24s   %2u.%02u.%-2u  %02u/%02u/%04u  %8u     %-3s    %s\n", name, (v >> 8) & 0xFF, v & 0xFF, v >> 24,
               (t >> 8) & 0xFF, t & 0xFF, t >> 16, d.image_size, sb, note);
}

void show_detail(const Done &d) {
    const char *name = device_name(d.device);
    // Tested before rc, so a failed reply without metadata gets this line on stdout and no error
    // text, yet still counts as a failure.
    if (!d.has_metadata) {
        printf("No detail info for %s image\n", name);
        if (d.rc != 0) g_failed = true;
        return;
    }
    printf("%s image info: \n", name);
    swd_fpga_flash_metadata md;
    if (d.rc != 0) {
        fprintf(stderr, "ERROR: failed to get meta data for %s image (%s)\n", name, reason(d).c_str());
        g_failed = true;
    } else if (d.metadata.empty()) {
        fprintf(stderr, "ERROR: %s meta-data image size = 0\n", name);
        g_failed = true;
    } else if (!metadata(d, md)) {
        // metadata() has already printed why it refused the record.
        g_failed = true;
    } else {
        printf(" > Object Name       = %.*s\n > Object Type       = %d\n > Object Version    = %.*s\n"
               " > Build Time        = %.*s\n > Metadata Version  = %d\n > Object Ver Format = %d\n"
               " > Metadata Size     = %d bytes\n > Metadata CRC      = 0x%x\n > Object Size       = %d bytes\n"
               " > Object CRC        = 0x%x\n",
               FIELD(md.object_name), md.object_id, FIELD(md.object_version_str), FIELD(md.build_time_str), md.mdata_version,
               md.object_ver_format, md.mdata_size, md.mdata_crc, int(md.object_size), md.object_crc);
        if (md.sb_signature_size != 0)
            printf(" > SB Signature Size = %d bytes\n > SB Signature CRC  = 0x%x\n", int(md.sb_signature_size),
                   md.sb_signature_crc);
    }
    printf("\n");
}

// The flash information walk: a header per flash, each after its device pair.
int show_flash_info(const Done &d) {
    // Unlike a failed row or detail, a failure here ends the tool at once and the remaining
    // flashes are not asked.
    if (d.rc != 0) {
        fprintf(stderr, "Failed to get SPI flash info (%s)\n", reason(d).c_str());
        swd_leave(1);
    }
    // One flash answers for a primary and backup pair, so the walk resumes after the pair's second
    // device. On board 0x6990, device 0 resumes after 1, which leads to 10; that resumes after 11,
    // which leads to 2. The two boot loader flashes have a row each.
    static const struct {
        uint32_t dev;
        const char *header;
        int after;  // the walk goes on after this device; -1: ends
    } flashes[] = {{0, "\nI/O FPGA SPI Flash HW Info:", 1},         {2, "\nPrimary Bootloader SPI Flash HW Info:", 2},
                   {3, "\nBackup Bootloader SPI Flash HW Info:", 3}, {4, "\nMB I/O FPGA SPI Flash HW Info:", 5},
                   {6, "\nDC I/O FPGA SPI Flash HW Info:", 7},       {8, "\nDB FPGA SPI Flash HW Info:", 9},
                   {10, "\nYPSIL FPGA SPI Flash HW Info:", 11},      {14, "\nCORVID FPGA SPI Flash HW Info:", -1}};
    for (const auto &f : flashes) {
        if (f.dev != d.device) continue;
        puts(f.header);
        fputs(d.info.c_str(), stdout);
        if (d.info.empty() || d.info.back() != '\n') putchar('\n');
        return f.after < 0 ? -1 : next_device(uint32_t(f.after));
    }
    // A reply for a device without a row prints nothing and ends the walk.
    return -1;
}

void work(slotwarden_node_handle *h) {
    // Must precede the loop, since next_device() chooses by the card's board type.
    if (!local_card(h, g_card)) swd_leave(1);
    const uint32_t cmd = g_mode == MODE_FLASH_INFO ? CMD_FLASH_INFO : CMD_METADATA;
    if (g_mode == MODE_FLASH_INFO) puts("Getting SPI flash info for display ...");
    for (int dev = 0; dev >= 0;) {
        Done d;
        if (!request(h, uint32_t(dev), nullptr, cmd, 0, -1, d)) swd_leave(1);
        if (d.command != cmd) {
            fprintf(stderr, "ERROR: unsupported reply message received for command %d\n", int(d.command));
            swd_leave(1);
        }
        if (cmd == CMD_FLASH_INFO) {
            dev = show_flash_info(d);
        } else {
            // The reply's device is checked, not the requested one, because it selects the printed
            // name and the next step of the walk.
            if (d.device != 0 && d.device != 14 && !in(d.device, 1, 11)) {
                fprintf(stderr, "ERROR: unsupported device '%d' received for command %d\n", int(d.device), int(cmd));
                swd_leave(1);
            }
            // A device that is not on the card is passed over silently and does not count as a
            // failure.
            if (d.rc != kNotOnCard) (g_mode == MODE_DETAIL ? show_detail : show_row)(d);
            dev = next_device(d.device);
        }
        fflush(stdout);
        // Pauses between requests, not after the last one.
        if (dev >= 0) swd_sleep_ms(250);
    }
    // Applied after the walk, so one bad device does not hide the others but the exit status still
    // reports it.
    if (g_failed) swd_mark_failed();
}

const ToolDef kTool = {"Show SPI Flash Tool - v1.0.0", "hvdm", usage_body, option, "upgrade"};

}  // namespace

int main(int argc, char **argv) {
    parse_options(kTool, argc, argv);
    if (g_mode == MODE_NONE) g_mode = MODE_VERSIONS;
    run("spiflash_show_tool", nullptr, work);
}
