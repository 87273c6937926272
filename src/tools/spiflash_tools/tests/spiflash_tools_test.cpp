// The four SPI-flash tools against a scriptable fake of the local card's node-scope service: each
// case gives the card and the answers, and checks the requests in order, the output and the exit
// status.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../../client_session/testing/fake_node.h"
#include "flash_metadata.h"

namespace {

using chassis_run::cat;
using fake_node::Answer;
using fake_node::Script;
using fake_node::Server;

// Builds the text expected from Server::seen() for one upgrade request, with "-" for an absent
// path or slot. For example, upg(0, 1) is "upg dev=0 path=- cmd=1 flags=0 slot=-".
std::string upg(int dev, int cmd, const std::string &path = "-", int flags = 0, const std::string &slot = "-") {
    return cat("upg dev=", dev, " path=", path, " cmd=", cmd, " flags=", flags, " slot=", slot);
}
std::vector<std::string> walk(std::initializer_list<int> devs, int cmd = 1) {
    // The show tool asks for the card before its first device, because the order of the walk
    // depends on the answer.
    std::vector<std::string> r{"cardinfo"};
    for (int d : devs) r.push_back(upg(d, cmd));
    return r;
}

// With the default of one I/O FPGA, a board that has device 4 goes from it directly to 2.
Script card(uint32_t board, uint32_t iofpgas = 1) {
    Script s;
    s.card.board_type = board;
    s.card.iofpgas = iofpgas;
    return s;
}

// A host-order metadata record as a reply carries it.
std::vector<uint8_t> md_bytes(uint8_t ver_format, uint32_t sb_size, const char *name = "IOFPGA primary") {
    // Value initialization zeroes the record, so texts shorter than their fields end in NUL bytes.
    swd_fpga_flash_metadata md{};
    md.signature = SWD_FPGA_FLASH_MDATA_SIGNATURE;
    md.mdata_version = 1;
    md.mdata_size = SWD_FPGA_FLASH_MDATA_SIZE;
    md.object_size = 65536;
    md.object_id = 2;
    md.object_ver_format = ver_format;
    // The copy is bounded by the field, so a longer name fills it completely and leaves no
    // terminator.
    memcpy(md.object_name, name, strnlen(name, sizeof md.object_name));
    memcpy(md.object_version_str, "1.4.2", 5);
    memcpy(md.build_time_str, "2026-12-18 09:00:00", 19);
    md.mdata_crc = 0x1234abcd;
    md.object_crc = 0xfeed;
    md.sb_signature_size = sb_size;
    // A zero size makes the table say NO and leaves the two SB lines out of the detail; a nonzero
    // one gives YES and both lines.
    md.sb_signature_crc = sb_size ? 0x77 : 0;
    std::vector<uint8_t> b(sizeof md);
    memcpy(b.data(), &md, sizeof md);
    return b;
}
// with_md set to false and an empty md are different cases: without metadata the detail view
// prints "No detail info", while metadata that is present but empty is an error there.
Answer image(uint32_t version, uint32_t date, uint32_t size, bool active, std::vector<uint8_t> md = {}, bool with_md = true) {
    Answer a;
    a.version = version, a.build_date = date, a.image_size = size, a.active = active;
    a.has_metadata = with_md;
    a.metadata = std::move(md);
    return a;
}
Answer failed(int32_t rc, const std::string &text = "") {
    Answer a;
    a.rc = rc;
    a.error = text;
    return a;
}

// One row of the versions table, as its columns are laid out.
std::string row3(const char *name, unsigned maj, unsigned min, unsigned third, const char *date, unsigned size,
                 const char *sb, const char *note) {
    // Repeats the three-part format of show_row(), so a change of column widths must be made in
    // both. The date is passed as text, which lets one format cover "12/18/2026" and the padded
    // "N/A".
    char b[200];
    snprintf(b, sizeof b, "  %-24s   %2u.%02u.%-2u  %-10s  %8u     %-3s    %s\n", name, maj, min, third, date, size, sb, note);
    return b;
}

// One run of a tool: the script installed in the fake, the arguments without the program name, and
// the expected results. An empty request list states that the tool must end before it asks the
// service anything; an empty out list checks nothing in the standard output.
struct Case {
    const char *name;
    const char *tool;
    std::vector<std::string> args;
    Script script;
    int status;
    std::vector<std::string> requests;
    std::vector<std::string> out;  // each found in standard output, in this order
    std::string err;               // found in standard error ("" : none at all)
};

// Runs the real tool programs against one fake server that the whole suite shares. check()
// installs a case's script, runs the tool, then compares status, output and requests.
class SpiflashTools : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_.start();
        empty_ = server_.dir() + "/empty.bin";
        image_ = server_.dir() + "/image.bin";
        // Opening and closing the stream leaves a file of zero bytes, which the compare tool must
        // refuse. The other file has content, so it passes that check.
        std::ofstream(empty_).close();
        std::ofstream(image_) << "image";
    }
    static void TearDownTestSuite() { server_.stop(); }
    static chassis_run::Captured run(const char *tool, const std::vector<std::string> &args) {
        // The tool name goes in as argv[0], which is where the usage text gets the program name
        // that CommonCommandLine looks for.
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = chassis_run::run_captured(cat(SPIFLASH_TOOL_DIR, "/", tool).c_str(), argv, nullptr, 30000,
                                           {{"SWD_CLOCK_SCALE", "10"}});
        // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and
        // cannot be used in a function that returns one.
        EXPECT_FALSE(r.timed_out);
        return r;
    }
    static void check(const std::vector<Case> &cases) {
        for (const Case &c : cases) {
            // The script has to be in place before the tool starts, since the tool's first request
            // may come at once.
            Server::reset(c.script);
            auto r = run(c.tool, c.args);
            fake_services::expect_run(c.name, r, c.status, c.out, c.err);
            // Compares the complete list in order, so a surplus, missing or swapped request fails
            // the case, not just a wrong one.
            EXPECT_EQ(c.requests, Server::seen()) << c.name;
        }
    }
    static inline Server server_;
    static inline std::string empty_, image_;
};

constexpr const char *kShow = "spiflash_show_tool", *kVerify = "spiflash_verify_tool", *kCompare = "spiflash_compare_tool",
                     *kDump = "spiflash_dump_tool";

TEST_F(SpiflashTools, ShowWalksTheFlashesOfTheBoard) {
    // The boards cover the branches of next_device(). 0x6002020D reports three I/O FPGAs but stops
    // its extra devices at 5; 0x698F adds 8 and 9, 0x6990 adds 10 and 11, and 0x69A0 adds nothing.
    // With -m the backups 1 and 11 are not requested, because one request serves the pair. The -v
    // with -d case fails while options are parsed, so no request is expected.
    check({
        {"0x60020101, three I/O FPGAs", kShow, {}, card(0x60020101, 3), 0, walk({0, 1, 4, 5, 6, 7, 2, 3, 14}), {}, ""},
        {"0x60020101, one I/O FPGA", kShow, {"-v"}, card(0x60020101, 1), 0, walk({0, 1, 4, 2, 3, 14}), {}, ""},
        {"0x6002020D, three", kShow, {}, card(0x6002020D, 3), 0, walk({0, 1, 4, 5, 2, 3, 14}), {}, ""},
        {"0x698F", kShow, {}, card(0x698F), 0, walk({0, 1, 8, 9, 2, 3, 14}), {}, ""},
        {"0x6990", kShow, {}, card(0x6990), 0, walk({0, 1, 10, 11, 2, 3, 14}), {}, ""},
        {"0x69A0", kShow, {"-d"}, card(0x69A0), 0, walk({0, 1, 2, 3, 14}), {}, ""},
        {"flash information of 0x6990", kShow, {"-m"}, card(0x6990), 0, walk({0, 10, 2, 3, 14}, 5),
         {"Getting SPI flash info for display ...\n", "\nI/O FPGA SPI Flash HW Info:\n",
          "\nYPSIL FPGA SPI Flash HW Info:\n", "\nPrimary Bootloader SPI Flash HW Info:\n",
          "\nBackup Bootloader SPI Flash HW Info:\n", "\nCORVID FPGA SPI Flash HW Info:\n"},
         ""},
        {"-v with -d", kShow, {"-v", "-d"}, card(0x6990), 1, {}, {},
         "ERROR: '-d' option can't be combined with other display options\n\nShow SPI Flash Tool - v1.0.0"},
    });
}

TEST_F(SpiflashTools, ShowRowsDetailAndFlashInfo) {
    // date packs to 0x07EA0C12, shown as 12/18/2026. ver packs to 0x02000104, shown as 1.04.2.
    const uint32_t date = 2026u << 16 | 12u << 8 | 18u, ver = 2u << 24 | 1u << 8 | 4u;
    Script rows = card(0x69A0);
    // Answers are keyed by command, then device: {1, 0} is the metadata request for device 0, and
    // {5, 2} further down is the flash information request for device 2.
    rows.answers[{1, 0}] = image(ver, date, 65536, true, md_bytes(1, 0));
    // The zero date must print as N/A, and the signature size of 256 as YES.
    rows.answers[{1, 1}] = image(ver, 0, 65536, false, md_bytes(1, 256));
    rows.answers[{1, 2}] = image(0x0301, date, 1 << 20, true, md_bytes(0, 0));  // a boot loader: never two-part
    // This failure gets its own row and makes the exit status 1, but device 14 is still requested
    // after it.
    rows.answers[{1, 3}] = failed(5, "read failed");
    // 18 is the tools' kNotOnCard, so device 14 gets no row and adds nothing to the failure.
    rows.answers[{1, 14}] = failed(18);
    Script two_part = card(0x69A0);
    // Version format 0 on a device other than a boot loader selects the two-part form: 0x00010004
    // reads as 1.04.
    two_part.answers[{1, 0}] = image(0x00010004, date, 4096, false, md_bytes(0, 0));
    Script detail = card(0x69A0);
    // The name has 29 characters and the field holds 28, so the stored text has no terminator. The
    // expected output ends at "twenty-eight c", which shows that printing stops at the field's
    // end.
    detail.answers[{1, 0}] = image(ver, date, 65536, true, md_bytes(1, 256, "a name of all twenty-eight ch"));
    // 50 bytes are not a whole record of 117, so the heading is printed, the record is refused and
    // the run counts as failed.
    detail.answers[{1, 1}] = image(ver, date, 65536, false, std::vector<uint8_t>(50, 0x41));
    // A successful reply without metadata gives the "No detail info" line and is not an error.
    detail.answers[{1, 2}] = image(0, 0, 0, false, {}, false);
    detail.answers[{1, 3}] = failed(5, "read failed");
    // Without this flag show_detail() would stop at "No detail info", and the message with the
    // reason would not reach standard error.
    detail.answers[{1, 3}].has_metadata = true;
    Script info_fails = card(0x69A0);
    // The failure at device 2 ends the tool at once, so the expected requests stop at {0, 2}.
    info_fails.answers[{5, 2}] = failed(16, "chip does not answer");
    Script odd_device = card(0x69A0);
    // The request is for device 1 but the reply says 13, which proves that the tool checks the
    // device in the reply.
    odd_device.answers[{1, 1}].device = 13;
    Script info_text = card(0x69A0);
    // The text has no final newline; the expected output has one, added by show_flash_info().
    info_text.answers[{5, 0}].info = " > Flash: W25Q128FV, 16 MiB";

    check({
        {"versions", kShow, {}, rows, 1, walk({0, 1, 2, 3, 14}),
         {"Image Version Info:\n\n", "  ========================  =========  ==========  =========  =======  ======\n",
          row3("I/O FPGA", 1, 4, 2, "12/18/2026", 65536, "NO", "Active"),
          row3("I/O FPGA (Backup)", 1, 4, 2, "N/A", 65536, "YES", ""),
          row3("Bootloader", 3, 1, 0, "12/18/2026", 1 << 20, "N/A", "Active"),
          "  Bootloader (Backup)       (read failed)\n"},
         ""},
        {"two-part version", kShow, {}, two_part, 0, walk({0, 1, 2, 3, 14}),
         {"  I/O FPGA                    1.04     12/18/2026      4096     NO     \n"}, ""},
        {"detail", kShow, {"-d"}, detail, 1, walk({0, 1, 2, 3, 14}),
         {"I/O FPGA image info: \n > Object Name       = a name of all twenty-eight c\n > Object Type       = 2\n"
          " > Object Version    = 1.4.2\n > Build Time        = 2026-12-18 09:00:00\n > Metadata Version  = 1\n"
          " > Object Ver Format = 1\n > Metadata Size     = 117 bytes\n > Metadata CRC      = 0x1234abcd\n"
          " > Object Size       = 65536 bytes\n > Object CRC        = 0xfeed\n > SB Signature Size = 256 bytes\n"
          " > SB Signature CRC  = 0x77\n\n",
          "I/O FPGA (Backup) image info: \n\n", "No detail info for Bootloader image\n",
          "Bootloader (Backup) image info: \n\n", "No detail info for Corvid FPGA image\n"},
         "ERROR: I/O FPGA (Backup) meta-data of 50 bytes ignored (a record is 117 bytes)\n"
         "ERROR: failed to get meta data for Bootloader (Backup) image (read failed)\n"},
        {"flash information fails", kShow, {"-m"}, info_fails, 1, walk({0, 2}, 5), {"\nI/O FPGA SPI Flash HW Info:\n"},
         "Failed to get SPI flash info (chip does not answer)\n"},
        {"flash information text", kShow, {"-m"}, info_text, 0, walk({0, 2, 3, 14}, 5),
         {"\nI/O FPGA SPI Flash HW Info:\n > Flash: W25Q128FV, 16 MiB\n"}, ""},
        {"reply for an unknown device", kShow, {}, odd_device, 1, walk({0, 1}), {},
         "ERROR: unsupported device '13' received for command 1\n"},
    });
}

TEST_F(SpiflashTools, VerifyRuns) {
    const std::string slot1 = "1";
    // Verify requests carry command 3 and the slot, and are expected after a cardinfo request,
    // unlike those of the compare and dump tools.
    auto v = [&](int dev) { return upg(dev, 3, "-", 0, slot1); };
    Script second_fails;
    // nth counts upgrade requests from 1 and leaves cardinfo out, so index 2 is the second run.
    second_fails.nth[2] = failed(22, "object CRC mismatch");
    Script progress;
    // The three texts test where the run prefix goes. The empty one yields a bare prefix, the one
    // with the percentage is prefixed, and the "." is printed without one, directly before the
    // prefix of the success line.
    progress.answers[{3, 0}].progress = {"", " > Verify progress = 50%\n", "."};
    Script wide_slot;
    // The request goes out for slot 1, but the reply names slot 40, and the tool must refuse it.
    wide_slot.answers[{3, 0}].slot = 40;
    Script other_command;
    // The reply to command 3 claims to be for command 5, so the run must fail although the reply
    // carries no error.
    other_command.answers[{3, 0}].command = 5;
    // "all" stands for devices 0 and 1 here, and three runs repeat that pair in turn: 0, 1, 0, 1,
    // 0, 1. An explicit -r 1 still prints the run number. A failed run does not stop the later
    // ones; it shows in the closing error count and in the exit status. Bad arguments end the tool
    // with no request sent.
    check({
        {"all with -b", kVerify, {"-t", "all", "-b"}, {}, 1, {}, {}, "ERROR: all option doesn't work with the Backup image flag!\n"},
        {"all", kVerify, {"-t", "all"}, {}, 0, {"cardinfo", v(0), v(1)},
         {"SLOT 1: Verifying I/O FPGA image in IOFPGA SPI flash ...\n", "SLOT 1: I/O FPGA image verification successful\n",
          "SLOT 1: Verifying I/O FPGA (Backup) image in IOFPGA SPI flash ...\n",
          "SLOT 1: I/O FPGA (Backup) image verification successful\n"},
         ""},
        {"all, three runs", kVerify, {"-t", "all", "-r", "3"}, {}, 0, {"cardinfo", v(0), v(1), v(0), v(1), v(0), v(1)},
         {"SLOT 1: [RUN #1] SLOT 1: Verifying I/O FPGA image in IOFPGA SPI flash ...\n",
          "SLOT 1: [RUN #1] I/O FPGA (Backup) image verification successful\n",
          "SLOT 1: [RUN #3] I/O FPGA (Backup) image verification successful\n"},
         ""},
        {"one run counted", kVerify, {"-t", "dbfpga", "-b", "-r", "1"}, {}, 0, {"cardinfo", v(9)},
         {"SLOT 1: [RUN #1] DB FPGA (Backup) image verification successful\n"}, ""},
        {"run count 0", kVerify, {"-t", "iofpga", "-r", "0"}, {}, 1, {}, {}, "ERROR: invalid run count value of 0, valid range = 2 ~ 100\n"},
        {"run count 101", kVerify, {"-t", "iofpga", "-r", "101"}, {}, 1, {}, {}, "ERROR: invalid run count value of 101"},
        {"a failed run, the next still runs", kVerify, {"-t", "iofpga", "-r", "3"}, second_fails, 1,
         {"cardinfo", v(0), v(0), v(0)},
         {"SLOT 1: [RUN #1] I/O FPGA image verification successful\n", "SLOT 1: [RUN #3] I/O FPGA image verification successful\n",
          "*** Verification finished with 1 errors ***\n"},
         "SLOT 1: [RUN #2] ERROR: Failed to verify I/O FPGA image (object CRC mismatch)\n"},
        {"progress", kVerify, {"-t", "iofpga", "-r", "2"}, progress, 0, {"cardinfo", v(0), v(0)},
         {"SLOT 1: [RUN #1] SLOT 1: Verifying I/O FPGA image in IOFPGA SPI flash ...\nSLOT 1: [RUN #1] SLOT 1: [RUN #1]  > "
          "Verify progress = 50%\n.SLOT 1: [RUN #1] I/O FPGA image verification successful\n"},
         ""},
        {"reply slot past the table", kVerify, {"-t", "iofpga"}, wide_slot, 1, {"cardinfo", v(0)}, {},
         "ERROR: Invalid slot number of 40 received\n"},
        {"reply to another command", kVerify, {"-t", "iofpga"}, other_command, 1, {"cardinfo", v(0)}, {},
         "ERROR: Unsupported command of '0x5' received from slotwarden\n"},
        {"unknown target", kVerify, {"-t", "flux"}, {}, 1, {}, {}, "ERROR: unknown target device specified: 'flux'\n\nVerify SPI"},
        {"no target", kVerify, {"-r", "2"}, {}, 1, {}, {}, "ERROR: target device not specified\n"},
    });
}

TEST_F(SpiflashTools, CompareRuns) {
    char cwd[PATH_MAX];
    // The tool resolves a relative path against its working directory, so the test needs its own
    // to build the expected absolute one.
    ASSERT_NE(nullptr, getcwd(cwd, sizeof cwd));
    const std::string rel = "spiflash_compare_rel.bin";
    // Needs some content, since the compare tool refuses an empty file before it sends a request.
    std::ofstream(rel) << "x";
    auto c = [&](const std::string &path) { return upg(0, 4, path); };
    Script second_fails;
    second_fails.nth[2] = failed(1, "differs at 0x10");
    Script fails = second_fails;
    // Drops the copied entry for the second request, so that the first one fails instead; the
    // single run case sends no second.
    fails.nth.clear();
    fails.nth[1] = failed(1, "differs at 0x10");
    // Here "all" is an unknown target rather than a choice of its own. File errors are found
    // before any request, while a difference in content comes back in the daemon's reply. The
    // middle run of three fails and the third is still sent.
    check({
        {"all is no target", kCompare, {"-t", "all", "-i", image_}, {}, 1, {}, {},
         "ERROR: unknown target device specified: 'all'\n\nCompare SPI Flash Tool - v1.1.0"},
        {"empty file", kCompare, {"-t", "iofpga", "-i", empty_}, {}, 1, {}, {}, "ERROR: empty file specified\n"},
        {"missing file", kCompare, {"-t", "iofpga", "-i", "/nonexistent/x.bin"}, {}, 1, {}, {},
         "ERROR: can't access \"/nonexistent/x.bin\" file - No such file or directory\n"},
        {"no image", kCompare, {"-t", "iofpga"}, {}, 1, {}, {}, "ERROR: image file to compare not specified\n"},
        {"relative path made absolute", kCompare, {"-t", "iofpga", "-i", rel}, {}, 0, {c(cat(cwd, "/", rel))},
         {cat("Comparing I/O FPGA image with '", cwd, "/", rel, "' image file:\n"), "I/O FPGA image compare successful\n"}, ""},
        {"three runs, the second fails", kCompare, {"-t", "iofpga", "-i", image_, "-r", "3"}, second_fails, 1,
         {c(image_), c(image_), c(image_)},
         {"[RUN #1] [RUN #1] I/O FPGA image compare successful\n", "[RUN #3] [RUN #3] I/O FPGA image compare successful\n"},
         "[RUN #2] ERROR: Failed to compare I/O FPGA image (differs at 0x10)\n"},
        {"a single run fails", kCompare, {"-t", "iofpga", "-i", image_}, fails, 1, {c(image_)}, {},
         "ERROR: Failed to compare I/O FPGA image (differs at 0x10)\n"},
    });
    // The file lies in the working directory, not in the server's, so the test removes it itself.
    std::remove(rel.c_str());
}

TEST_F(SpiflashTools, DumpRequests) {
    // The dump tool does not open this path; it hands it over in the request and prints it.
    const std::string out = server_.dir() + "/dump.bin";
    Script progress;
    // The empty text between the two must leave no trace, so the 50% and 100% lines are expected
    // directly after one another.
    progress.answers[{6, 2}].progress = {" > Read progress = 50%\n", "", " > Read progress = 100%\n"};
    Script refused;
    refused.answers[{6, 2}] = failed(5, "File exists");
    Script silent;
    silent.silent = true;
    // The whole flash is device 15 with command 7, a single image its own device with command 6;
    // -b turns the boot loader from 2 into 3. The flags value 2 asks for progress as text. The
    // slot stays "-" unless -s is given, and 32 is refused because valid slots end at 31.
    check({
        {"whole flash", kDump, {"-t", "all", "-o", out}, {}, 0, {upg(15, 7, out, 2)},
         {"Dumping entire SPI flash ...\n", cat("'", out, "' file dump completed!\n")}, ""},
        {"backup boot loader, slot given", kDump, {"-t", "bootldr", "-b", "-o", out, "-s", "3"}, {}, 0, {upg(3, 6, out, 2, "3")},
         {cat("Dumping of programmed Bootloader (Backup) image from SPI flash to '", out, "' image file ...\n")}, ""},
        {"progress as it comes", kDump, {"-t", "bootldr", "-o", out}, progress, 0, {upg(2, 6, out, 2)},
         {" > Read progress = 50%\n > Read progress = 100%\n'"}, ""},
        {"refused", kDump, {"-t", "bootldr", "-o", out}, refused, 1, {upg(2, 6, out, 2)}, {},
         "ERROR: Failed to dump Bootloader image (File exists)\n"},
        {"slot past the backplane", kDump, {"-t", "all", "-o", out, "-s", "32"}, {}, 1, {}, {}, "ERROR: invalid backplane slotid of 32\n"},
        {"all with -b", kDump, {"-t", "all", "-b", "-o", out}, {}, 1, {}, {}, "ERROR: all option doesn't work with the Backup image flag!\n"},
        {"no path", kDump, {"-t", "iofpga"}, {}, 1, {}, {}, "ERROR: missing dump file path\n\nDump SPI Flash Tool - v1.1.0"},
        {"silent daemon", kDump, {"-t", "iofpga", "-o", out}, silent, 1, {upg(0, 6, out, 2)}, {},
         "ERROR: Timeout waiting for Slotwarden CAPI server reply\n"},
    });
}

TEST_F(SpiflashTools, CommonCommandLine) {
    for (const char *tool : {kShow, kVerify, kCompare, kDump}) {
        auto r = run(tool, {"-h"});
        // -h and --help both print to standard output but differ in exit status: 1 for -h, 0 for
        // --help.
        EXPECT_EQ(1, r.status) << tool;
        EXPECT_NE(std::string::npos, r.out.find(" SPI Flash Tool - v1.")) << tool << r.out;
        EXPECT_NE(std::string::npos, r.out.find(cat("\nUSAGE: ", tool, " [-h]"))) << tool << r.out;
        r = run(tool, {"--help"});
        EXPECT_EQ(0, r.status) << tool;
        EXPECT_NE(std::string::npos, r.out.find("SWD_NODE_ADDR")) << tool;
        r = run(tool, {"-x"});
        EXPECT_EQ(1, r.status) << tool;
        // Position 0 requires the message to come first on standard error, whatever follows it.
        EXPECT_EQ(0u, r.err.find("Sorry, unrecognized option 'x'\n\n")) << tool << r.err;
        // Comparing the pointers is enough, because the loop copies the same constants. The show
        // tool has no -t, so it needs other valid options ahead of the stray words.
        r = run(tool, tool == kShow ? std::vector<std::string>{"-v", "extra", "more"}
                                    : std::vector<std::string>{"-t", "iofpga", "extra", "more"});
        EXPECT_EQ(1, r.status) << tool;
        // An exact comparison: both leftover words are listed and no usage text follows them.
        EXPECT_EQ("Syntax error, unprocessed arguments:\n  argument: \"extra\"\n  argument: \"more\"\n", r.err) << tool;
    }
    // The verify tool stands for the target list in the usage: the first line names iofpga, and
    // "all" comes last, right before the tool's own -r line.
    auto r = run(kVerify, {"-h"});
    EXPECT_NE(std::string::npos, r.out.find("\t-t: select target device:\n\t    * \"iofpga\": CPU IOFPGA Image \n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\t    * \"all\": All images in the SPI flash \n\t-r: number of iteration"));
}

}  // namespace
