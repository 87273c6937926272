// spiflash_dump_tool: writes a programmed image of the local card, or its whole I/O FPGA SPI
// flash ("all"), to a new file.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "spiflash_tool.h"

namespace {

using namespace spiflash;

const char *g_target = nullptr;
const char *g_output = nullptr;
// work() receives nothing but the session handle, so main leaves the parsed choices in these
// globals before run() starts it.
std::string g_path;
bool g_backup = false;
// Stays -1 without -s, which makes request() leave the slot field out.
int g_slot = -1;
uint32_t g_device = 0;

void usage_body(FILE *f, const char *prog) {
    fprintf(f,
            "\nUSAGE: %s [-h] | -t <target_dev> [-b] -o <dump_image_file_path>\n\t-h: print this help\n"
            "\t-b: select backup image instead of primary one\n\t-t: select target device:\n",
            prog);
    target_lines(f, true, "Entire IOFPGA SPI flash Image");
    fprintf(f, "\t-o: dump the image in flash to the provided filename path\n");
}

void option(int c, const char *value) {
    switch (c) {
    case 't': g_target = value; break;
    case 'b': g_backup = true; break;
    case 'o': g_output = value; break;
    case 's': {
        char *end = nullptr;
        errno = 0;
        const long v = strtol(value, &end, 10);
        // An empty value gives end == value and "3x" leaves *end at 'x', so both are refused.
        // errno is cleared first because strtol sets it on overflow but does not reset it on
        // success.
        if (errno != 0 || end == value || *end != '\0' || v < 0 || v >= kSwdSlots) {
            fprintf(stderr, "ERROR: invalid backplane slotid of %s\n", value);
            swd_leave(1);
        }
        g_slot = int(v);
        break;
    }
    default: break;
    }
}

void progress(const char *text, uint32_t) { fputs(text, stdout); }

void work(slotwarden_node_handle *h) {
    const bool whole = g_device == kAllDevices;
    const uint32_t dev = g_device;
    const uint32_t cmd = whole ? CMD_DUMP_FLASH : CMD_DUMP_IMAGE;
    if (whole)
        puts("Dumping entire SPI flash ...");
    else
        printf("Dumping of programmed %s image from SPI flash to '%s' image file ...\n", device_name(dev), g_path.c_str());
    // Shows the announcement before the wait for the reply, even when stdout is a pipe and fully
    // buffered.
    fflush(stdout);
    Done d;
    if (!request(h, dev, g_path.c_str(), cmd, kFlagTextProgress, g_slot, d)) swd_leave(1);
    // Comes before the rc test, so the result of another command is not taken for the dump's.
    expect_command(d, cmd);
    if (d.rc != 0) {
        // Puts the buffered progress text out ahead of the error when both streams share one
        // destination.
        fflush(stdout);
        if (whole)
            fprintf(stderr, "ERROR: Failed to dump entire SPI flash (%s)\n", reason(d).c_str());
        else
            fprintf(stderr, "ERROR: Failed to dump %s image (%s)\n", device_name(dev), reason(d).c_str());
        swd_leave(1);
    }
    printf("'%s' file dump completed!\n", g_path.c_str());
}

const ToolDef kTool = {"Dump SPI Flash Tool - v1.1.0", "bht:s:o:", usage_body, option, "upgrade"};

}  // namespace

int main(int argc, char **argv) {
    parse_options(kTool, argc, argv);
    g_device = checked_target(g_target, g_backup, true);
    // usage_error() does not return, so g_output is non-null when absolute_path() reads it.
    if (g_output == nullptr) {
        fprintf(stderr, "ERROR: missing dump file path\n");
        usage_error();
    }
    g_path = absolute_path(g_output);
    run("spiflash_dump_tool", progress, work);
}
