// spiflash_compare_tool: compares a programmed image of the local card with an image file,
// optionally several runs in a row.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "spiflash_tool.h"

namespace {

using namespace spiflash;

// The option callback fills these and main() checks them before the session starts; work() takes
// only the handle, so it reads its inputs here.
const char *g_target = nullptr;
const char *g_image = nullptr;
std::string g_path;
bool g_backup = false;
// Zero means -r was not given: one comparison, without run numbers in the output.
int g_run_count = 0;
int g_run = 0;
uint32_t g_device = 0;

void usage_body(FILE *f, const char *prog) {
    fprintf(f,
            "\nUSAGE: %s [-h] | {-t <target_dev> [-b] -i <image_file_path> \n\t    -r <run_count> \n"
            "\t-h: print this help\n\t-b: select backup image instead of working one\n\t-t: select target device:\n",
            prog);
    target_lines(f, false, nullptr);
    fprintf(f, "\t-r: number of iteration to run for compare command\n"
               "\t-i: provided image file to compare with programmed one\n");
}

void option(int c, const char *value) {
    switch (c) {
    case 't': g_target = value; break;
    case 'b': g_backup = true; break;
    case 'i': g_image = value; break;
    case 'r': g_run_count = parse_run_count(value); break;
    default: break;
    }
}

void run_prefix() {
    if (g_run_count != 0) printf("[RUN #%d] ", g_run);
}

void progress(const char *text, uint32_t) {
    // Longer texts get the run number; pieces of up to 10 characters, such as a dot, continue the
    // current line.
    if (strlen(text) > 10) run_prefix();
    fputs(text, stdout);
}

void work(slotwarden_node_handle *h) {
    const uint32_t dev = g_device;
    printf("Comparing %s image with '%s' image file:\n", device_name(dev), g_path.c_str());
    bool failed = false;
    // The test at the bottom gives at least one pass: a count of 0 stops after run 1, a count of 3
    // after run 3.
    for (g_run = 1;; ++g_run) {
        run_prefix();
        fflush(stdout);
        Done d;
        // Without an answer the tool stops at once, even with runs left; only a failed comparison
        // lets a counted series go on.
        if (!request(h, dev, g_path.c_str(), CMD_COMPARE, 0, -1, d)) swd_leave(1);
        expect_command(d, CMD_COMPARE);
        if (d.rc != 0) {
            // Flushed so that buffered output appears before the error when both streams share a
            // terminal.
            fflush(stdout);
            if (g_run_count != 0) fprintf(stderr, "[RUN #%d] ", g_run);
            fprintf(stderr, "ERROR: Failed to compare %s image (%s)\n", device_name(dev), reason(d).c_str());
            if (g_run_count == 0) swd_leave(1);
            failed = true;
        } else {
            run_prefix();
            printf("%s image compare successful\n", device_name(dev));
        }
        fflush(stdout);
        if (g_run >= g_run_count) break;
    }
    // One failed run makes the whole series exit with 1, even if later runs succeed.
    if (failed) swd_leave(1);
}

const ToolDef kTool = {"Compare SPI Flash Tool - v1.1.0", "bht:i:r:", usage_body, option, "upgrade"};

}  // namespace

int main(int argc, char **argv) {
    parse_options(kTool, argc, argv);
    // The "all" target is not allowed here, so it is reported as unknown.
    g_device = checked_target(g_target, g_backup, false);
    if (g_image == nullptr) {
        fprintf(stderr, "ERROR: image file to compare not specified\n");
        usage_error();
    }
    struct stat st{};
    if (stat(g_image, &st) != 0) {
        fprintf(stderr, "ERROR: can't access \"%s\" file - %s\n", g_image, strerror(errno));
        return 1;
    }
    if (st.st_size == 0) {
        fprintf(stderr, "ERROR: empty file specified\n");
        return 1;
    }
    g_path = absolute_path(g_image);
    run("spiflash_compare_tool", progress, work);
}
