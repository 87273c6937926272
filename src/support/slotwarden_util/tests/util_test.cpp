/*
 * Exercises the daemon utilities through their public calls: thread names, the shell runner, MAC
 * arithmetic, code names, platform detection and the device lock lookup. Most tests are tables of
 * inputs and expected results run in a loop, with the input printed on failure. Tests that need
 * files or the trace buffer use the Util fixture, whose root member provides the directory and the
 * file contents they work with; the others need no set-up. Two tests start threads of their own,
 * because thread names and some returned texts belong to the calling thread.
 */
#include "swd_util.h"

#include "../../common/swd_test_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <vector>

namespace {

// 18 bytes hold the 17 characters of the printed address and the terminator.
std::string mac_text(const uint8_t mac[6]) {
    char buf[18];
    swd_ether_sprintf(mac, buf, sizeof buf);
    return buf;
}

class Util : public ::testing::Test {
protected:
    SupportTestRoot root;
};

// Reads up to 64 KiB of trace text and trims the string to the length reported. The limit of size
// - 1 keeps the resize within the buffer if a larger length comes back.
std::string ring_text(vtrace_hdl_t h) {
    std::string out(1 << 16, '\0');
    size_t n = vtrace_read_text(h, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}

TEST_F(Util, ThreadNameReachesSystemCutAndTraceDashed) {
    swd_util_library_vtrace_init(nullptr, nullptr);
    ASSERT_NE(nullptr, slotwarden_vtrace_util);
    char sys_name[17] = {};
    // A separate thread takes the name, so the test's own thread keeps its name. PR_GET_NAME
    // reports on the calling thread and therefore has to run inside the lambda; join makes
    // sys_name ready to read.
    std::thread([&] {
        swd_set_thread_name("abc defghijklmnopqr");  // 19 characters, blank at 3
        prctl(PR_GET_NAME, sys_name, 0, 0, 0);
    }).join();
    EXPECT_STREQ("abc defghijklmn", sys_name);
    // The trace text has the same 15 characters, but the blank at position 3 has become a dash.
    EXPECT_NE(std::string::npos, ring_text(slotwarden_vtrace_util).find("[INIT] Thread 'abc-defghijklmn' pid="));
}

// Covers success, a non-zero exit, death by a signal and a long command that still fits. In the
// last one everything after # is a shell comment, so the padding has no effect.
TEST_F(Util, ShellCommandOutcomes) {
    struct Case {
        std::string cmd;
        int rc;
        const char *reason;  // nullptr: reason left as it was
    } cases[] = {
        {"true", 0, nullptr},
        {"exit 3", -1, "Failure returned by \"exit 3\" command: error code = 3\n"},
        {"kill -9 $$", -1, "The execution of \"kill -9 $$\" command got interrupted (rc = 0x9)\n"},
        {"true #" + std::string(248, 'x'), 0, nullptr},  // 255 characters: fits
    };
    for (const Case &c : cases) {
        // The preset text shows whether the runner wrote a reason; on success it has to remain.
        char reason[256] = "untouched";
        EXPECT_EQ(c.rc, swd_run_shell_cmd(reason, sizeof reason, "%s", c.cmd.c_str())) << c.cmd;
        EXPECT_STREQ(c.reason ? c.reason : "untouched", reason) << c.cmd;
    }
}

TEST_F(Util, OverlongShellCommandIsRefusedNotCut) {
    // Static because the observer is a lambda without captures, which can reach only static or
    // global variables. It is reset by hand as a static keeps its value between runs.
    static int runs;
    runs = 0;
    swd_shell_set_observer([](const char *, void *) { ++runs; }, nullptr);
    char reason[256] = "";
    // The padding sits behind a #, so a shortened command would still be valid shell and would
    // create the file. A missing file therefore shows that nothing ran, not merely that a command
    // failed.
    std::string touch = "touch " + root.dir() + "/ran #" + std::string(256, 'y');
    EXPECT_EQ(-1, swd_run_shell_cmd(reason, sizeof reason, "%s", touch.c_str()));
    EXPECT_NE(nullptr, strstr(reason, "not run")) << reason;
    EXPECT_EQ(0, runs);
    EXPECT_NE(0, access((root.dir() + "/ran").c_str(), F_OK));
    // A format that ends exactly at 255 characters still runs.
    EXPECT_EQ(0, swd_run_shell_cmd(reason, sizeof reason, "true #%s", std::string(248, 'z').c_str()));
    // One run in total: the refused command never reached the observer, the fitting one did.
    EXPECT_EQ(1, runs);
    // Removed so that commands run by later tests do not call this observer.
    swd_shell_set_observer(nullptr, nullptr);
}

// Each character becomes a number of which at most two digits are kept. "AB1" gives 17, 18 and 1,
// joined to 17181 or 0x431d; shifted by 12 that is 0x431d000, by 8 it is 0x431d00.
TEST(UtilMac, BaseAddressFromSerial) {
    struct Case {
        const char *serial;
        bool large;
        const char *mac;
    } cases[] = {
        {"0", true, "00:00:00:00:00:00"},
        {"00", false, "00:00:00:00:00:00"},
        {"", true, "00:00:00:00:00:00"},
        {nullptr, true, "00:00:00:00:00:00"},
        {"AB1", true, "00:00:04:31:d0:00"},
        {"AB1", false, "00:00:00:43:1d:00"},
        {"ABCDEFGHIJKL", true, "fe:ff:ff:ff:f0:00"},       // 24 digits overflow to the largest value
        {"-", false, "00:00:00:00:2d:00"},                 // below '0': its own code
        {"z", false, "00:00:00:00:4a:00"},                 // 74
        {"\xc8", false, "00:00:00:00:0f:00"},              // 200 - 48 = 152, cut to "15"
        {"4294967297", false, "00:00:00:00:01:00"},        // bit 40 (group bit) masked off
        {"1234567890123456789012345678901234567890123456789012345678901234567890", true,
         "fe:ff:ff:ff:f0:00"},                             // bounded to 63 digits, overflows
    };
    for (const Case &c : cases) {
        uint8_t mac[6];
        // Filled with 0xAA so that a byte the function fails to write shows up, above all in the
        // rows that expect zeros.
        memset(mac, 0xAA, sizeof mac);
        swd_generate_base_mac_address(mac, c.serial, c.large);
        EXPECT_EQ(c.mac, mac_text(mac)) << (c.serial ? c.serial : "(null)") << " large=" << c.large;
    }
}

// The end address is base + count - 1: 0x1000 with 256 gives 0x10ff, and 0x10ff with 2 carries
// into 0x1100. The all-ones base wraps to zero, and counts of 0 and 1 both give the base.
TEST(UtilMac, EndAddressAndText) {
    struct Case {
        uint8_t base[6];
        uint16_t count;
        const char *end;
    } cases[] = {
        {{0, 0, 0, 0, 0x10, 0x00}, 256, "00:00:00:00:10:ff"},
        {{0, 0, 0, 0, 0x10, 0xff}, 2, "00:00:00:00:11:00"},
        {{0, 0x12, 0xff, 0xff, 0xff, 0xf0}, 0x20, "00:13:00:00:00:0f"},
        {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, 2, "00:00:00:00:00:00"},
        {{1, 2, 3, 4, 5, 6}, 1, "01:02:03:04:05:06"},
        {{1, 2, 3, 4, 5, 6}, 0, "01:02:03:04:05:06"},
    };
    for (const Case &c : cases) {
        uint8_t end[6];
        swd_calculate_end_mac_addr(c.base, c.count, end);
        EXPECT_EQ(c.end, mac_text(end)) << mac_text(c.base) << " + " << c.count;
    }
    const uint8_t mac[6] = {0x0a, 0xBC, 0, 1, 0xfe, 0xff};
    char small[6];
    // The return value is the full length of 17 although only five characters fit, as with
    // snprintf; callers detect cutting by comparing it with the size.
    EXPECT_EQ(17, swd_ether_sprintf(mac, small, sizeof small));
    EXPECT_STREQ("0a:bc", small);
    EXPECT_EQ(-1, swd_ether_sprintf(nullptr, small, sizeof small));
    EXPECT_EQ(-1, swd_ether_sprintf(mac, nullptr, 4));
}

// Each table is tried with known codes and with one it lacks. The card event text prints an
// undefined code as a signed number, so 0xFFFFFFFF appears as -1.
TEST(UtilNames, CodeTexts) {
    struct Case {
        const char *(*fn)(uint32_t);
        uint32_t code;
        const char *text;
    } cases[] = {
        {swd_get_event_name_str, 1, "EV_INSERTED"},
        {swd_get_event_name_str, 16, "EV_FSM_STATE_SYNC"},
        {swd_get_event_name_str, 3, "EV_UNKNOWN"},
        {swd_get_event_reason_str, 0, "HW_UNKNOWN"},
        {swd_get_event_reason_str, 8, "HW_CONTROLLER_FAIL"},
        {swd_get_event_reason_str, 101, "SW_UNKONWN"},
        {swd_get_event_reason_str, 255, "SW_OTHER"},
        {swd_get_event_reason_str, 9, "UNKNOWN_EVENT"},
        {swd_get_card_event_str, 1, "BOOTED (card ok)"},
        {swd_get_card_event_str, 105, "LOG REBOOT RECORD"},
        {swd_get_card_event_str, 42, "undefined (42)"},
        {swd_get_card_event_str, 0xFFFFFFFFu, "undefined (-1)"},
    };
    for (const Case &c : cases) EXPECT_STREQ(c.text, c.fn(c.code)) << c.code;
}

// Every thread asks for its own undefined code, 200 to 203, and compares after a yield that gives
// the others a chance to format theirs. A buffer shared between threads would show a neighbour's
// number.
TEST(UtilNames, UndefinedCardEventTextIsPerThread) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; t++)
        threads.emplace_back([t, &bad] {
            std::string want = "undefined (" + std::to_string(200 + t) + ")";
            for (int i = 0; i < 2000; i++) {
                const char *s = swd_get_card_event_str(200 + t);
                std::this_thread::yield();
                if (want != s) ++bad;
            }
        });
    for (auto &t : threads) t.join();
    EXPECT_EQ(0, bad.load());
}

// Only the start of the word has to match, so brenikX counts as brenik, while the shorter halvor
// matches nothing.
TEST_F(Util, PlatformTypeFromKernelCommandLine) {
    struct Case {
        const char *cmdline;  // nullptr: no file
        int type;
    } cases[] = {
        {"BOOT_IMAGE=/vmlinuz platform=halvorn quiet\n", SWD_PLATFORM_HALVORN},
        {"console=ttyS0 platform=brenikX\n", SWD_PLATFORM_BRENIK},
        {"platform=brenik platform=halvorn\n", SWD_PLATFORM_HALVORN},  // the last word counts
        {"platform=halvor quiet\n", SWD_PLATFORM_UNKNOWN},
        {"brenik_rp console=ttyS0\n", SWD_PLATFORM_BRENIK},              // first word without platform=
        {"console=ttyS0\n", SWD_PLATFORM_UNKNOWN},
        {"", SWD_PLATFORM_UNKNOWN},
        {nullptr, SWD_PLATFORM_UNKNOWN},
    };
    for (const Case &c : cases) {
        // The file is rewritten or removed for each row, so no row sees the command line of the
        // one before.
        if (c.cmdline)
            root.write("/proc/cmdline", c.cmdline);
        else
            root.remove("/proc/cmdline");
        EXPECT_EQ(c.type, swd_get_platform_type()) << (c.cmdline ? c.cmdline : "(no file)");
    }
}

TEST(UtilLocks, DeviceLockByModelOrAddress) {
    pthread_mutex_t lock_a = PTHREAD_MUTEX_INITIALIZER, lock_b = PTHREAD_MUTEX_INITIALIZER;
    swd_path_lock_node_t a2{0x200, &lock_a, 0, 10, nullptr, nullptr};
    swd_path_lock_node_t b1{0x300, &lock_b, 1, 20, nullptr, nullptr};
    // The head of the tree: model 10 with a2 to its right, and to its left the group of model 20.
    // Nodes are declared from the leaves up because each one needs the addresses of those it links
    // to.
    swd_path_lock_node_t a1{0x100, &lock_a, 1, 10, &b1, &a2};
    swd_cb_t cb{};
    EXPECT_EQ(nullptr, swd_get_mutex_by_hw_or_address(10, 0x100, nullptr));
    EXPECT_EQ(nullptr, swd_get_mutex_by_hw_or_address(10, 0x100, &cb));  // empty tree
    cb.devobj_path_lock_tree = &a1;
    // Address 0x999 is in no node, so this row and the next can match by model alone.
    EXPECT_EQ(&lock_a, swd_get_mutex_by_hw_or_address(10, 0x999, &cb));
    EXPECT_EQ(&lock_b, swd_get_mutex_by_hw_or_address(20, 0x999, &cb));
    // The group of model 10 is visited first and holds address 0x100, so its lock is returned
    // before the group of model 20 is reached.
    EXPECT_EQ(&lock_a, swd_get_mutex_by_hw_or_address(20, 0x100, &cb));  // groups in order: address first
    EXPECT_EQ(&lock_a, swd_get_mutex_by_hw_or_address(30, 0x200, &cb));  // second node of the first group
    EXPECT_EQ(&lock_b, swd_get_mutex_by_hw_or_address(30, 0x300, &cb));
    // Neither model 30 nor address 0x999 exists, so a new mutex comes back. The test has to
    // destroy and free it, since the tree holds no reference to it.
    pthread_mutex_t *fresh = swd_get_mutex_by_hw_or_address(30, 0x999, &cb);
    ASSERT_NE(nullptr, fresh);
    EXPECT_NE(&lock_a, fresh);
    EXPECT_EQ(0, pthread_mutex_lock(fresh));
    EXPECT_EQ(0, pthread_mutex_unlock(fresh));
    pthread_mutex_destroy(fresh);
    free(fresh);
}

} // namespace
