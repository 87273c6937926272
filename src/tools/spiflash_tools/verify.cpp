// spiflash_verify_tool: verifies a programmed image of the local card against its metadata, or the
// two I/O FPGA images ("all"), optionally several runs in a row.
#include <cstring>

#include "spiflash_tool.h"
#include "swd_seams.h"

namespace {

using namespace spiflash;

const char *g_target = nullptr;
bool g_backup = false, g_all = false;
int g_run_count = 0;  // 0: not given
int g_runs[kSwdSlots];
int g_failures = 0;

void usage_body(FILE *f, const char *prog) {
    fprintf(f,
            "\nUSAGE: %s [-h] -t <target_dev> [-b] [-r <run_count>] [-d]\n\t-h: print this help\n"
            "\t-d: dump debug info when there is failure\n\t-b: select backup image instead of primary one\n"
            "\t-t: select target device:\n",
            prog);
    target_lines(f, false, "All images in the SPI flash");
    fprintf(f, "\t-r: number of iteration to run for verify command\n");
}

void option(int c, const char *value) {
    switch (c) {
    case 't': g_target = value; break;
    case 'b': g_backup = true; break;
    case 'r': g_run_count = parse_run_count(value); break;
    default: break;  // -d: the request has nothing to carry it
    }
}

// "SLOT n: [RUN #k] " before a line of a counted run.
void run_prefix(uint32_t slot) {
    if (g_run_count != 0 && slot < uint32_t(kSwdSlots)) printf("SLOT %u: [RUN #%d] ", slot, g_runs[slot]);
}

void progress(const char *text, uint32_t slot) {
    if (strlen(text) > 10) run_prefix(slot);
    fputs(text, stdout);
}

// One verify of dev on the card in slot, its result printed; false when it failed.
bool verify_once(slotwarden_node_handle *h, uint32_t slot, uint32_t dev) {
    ++g_runs[slot];
    run_prefix(slot);
    printf("SLOT %u: Verifying %s image in IOFPGA SPI flash ...\n", slot, device_name(dev));
    run_prefix(slot);
    fflush(stdout);
    Done d;
    if (!request(h, dev, nullptr, CMD_VERIFY, 0, int(slot), d)) swd_leave(1);
    expect_command(d, CMD_VERIFY);
    if (d.slot >= uint32_t(kSwdSlots)) {
        fprintf(stderr, "ERROR: Invalid slot number of %u received\n", d.slot);
        swd_leave(1);
    }
    if (d.rc != 0) {
        fflush(stdout);
        fprintf(stderr, "SLOT %u: ", d.slot);
        if (g_run_count != 0) fprintf(stderr, "[RUN #%d] ", g_runs[d.slot]);
        fprintf(stderr, "ERROR: Failed to verify %s image (%s)\n", device_name(dev), reason(d).c_str());
        ++g_failures;
    } else {
        printf("SLOT %u: ", d.slot);
        if (g_run_count != 0) printf("[RUN #%d] ", g_runs[d.slot]);
        printf("%s image verification successful\n", device_name(dev));
    }
    fflush(stdout);
    return d.rc == 0;
}

void work(slotwarden_node_handle *h) {
    LocalCard card;
    if (!local_card(h, card)) swd_leave(1);
    if (card.slot >= uint32_t(kSwdSlots)) {
        fprintf(stderr, "ERROR: Invalid slot number of %u received\n", card.slot);
        swd_leave(1);
    }
    const uint32_t slot = card.slot;
    uint32_t dev = g_all ? 0 : target_code(g_target, g_backup);
    for (;;) {
        verify_once(h, slot, dev);
        // "all" verifies the primary and the backup I/O FPGA images in each run.
        if (g_all && dev == 0) {
            dev = 1;
            --g_runs[slot];
        } else if (g_run_count != 0 && g_runs[slot] < g_run_count) {
            if (g_all) dev = 0;
        } else {
            break;
        }
        swd_sleep_ms(1000);
    }
    if (g_failures != 0) {
        printf("*** Verification finished with %d errors ***\n", g_failures);
        swd_leave(1);
    }
}

const ToolDef kTool = {"Verify SPI Flash Tool - v1.0.0", "bhdt:r:", usage_body, option, "verify"};

}  // namespace

int main(int argc, char **argv) {
    parse_options(kTool, argc, argv);
    g_all = checked_target(g_target, g_backup, true) == kAllDevices;
    run("spiflash_verify_tool", progress, work);
}
