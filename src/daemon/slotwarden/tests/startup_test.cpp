// Start-up against the simulated chassis, the test build of the hardware abstraction and the
// platform stand-ins. Everything is process-wide, so each start-up runs in a child process.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "daemon_fixture.h"
#include "platform_local.h"
#include "pm.h"
#include "swd_daemon.h"
#include "swd_hal.h"
#include "swd_trace.h"

namespace {

// Writable arrays, because swd_startup takes argv as char ** and a string literal could not be
// bound to it. The null after the only name closes the vector as argv requires, and callers pass a
// count of 1.
char arg0[] = "slotwarden";
char *argv0[] = {arg0, nullptr};

// Runs inside a child only: start-up fills that process's globals, so any check on them has to run
// here, before the exit. An empty check counts as passed. Code 99 separates a check that came out
// false from the expected code. _exit skips static destructors and atexit handlers, which would
// otherwise run while the threads start-up created are still at work.
void start_and_exit(int code_if_ok, const std::function<bool()> &check = {}) {
    swd_startup(1, argv0);
    _exit(!check || check() ? code_if_ok : 99);
}

// Takes the raw wait status. A child that leaves by an ordinary exit code, whatever its value,
// does not count; it has to be ended by SIGABRT.
bool aborted(int status) { return WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT; }

} // namespace

using Startup = DaemonChassis;

// The default card sits in slot 27, and the test HAL builds its presence map as 1 << 27, which is
// the 0x8000000 expected below.
TEST_F(Startup, MasterRpCallsEveryStepInOrderAndReachesTheLoop) {
    int st = run_child([] { start_and_exit(0, [] { return swd_cb.main_levm && rack_db && local_card_info.idprom_read == 1; }); });
    // ASSERT rather than EXPECT: after a start-up that failed, the trace checks below would only
    // add noise.
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The blank after a short slot number matters: "slot 3 " cannot match the lines of slot 36 or
    // 39.
    EXPECT_TRUE(in_order(main_trace(),
                         {"[MAIN]: Quorvan Slotwarden - Version 1.0", "[TEST HAL]: swd_hal_vft_init",
                          "[MAIN]: My slot id = 27", "[TEST HAL]: slot 0 hal_init_card",
                          "[TEST HAL]: slot 29 hal_get_card_idprom",
                          "[TEST HAL]: slot 44 ", "[TEST HAL]: slot 36 ", "[TEST HAL]: slot 53 ",
                          "[TEST HAL]: slot 6 ", "[MAIN]: Retrieved card presence map = 0x8000000",
                          "[TEST HAL]: slot 3 ", "[TEST HAL]: slot 4 ", "[MAIN]: HW Arbitration Result = Master Role",
                          "[TEST HAL]: slot 31 hal_get_chassis_idprom",
                          "[TEST HAL]: slot 39 ",
                          "[MAIN]: Platform not using device object for sensors",
                          "[MAIN]: Platform using UIO for interrupts",
                          "[TEST HAL]: slot 56 "}));
    // Step 40: the upgrade queue and both FPD threads.
    EXPECT_EQ(std::string::npos, main_trace().find("step 40 "));
    EXPECT_TRUE(in_order(trace("swd_fpd"), {"[FPD]: Creating message queue /swd_fpd_upg.",
                                            "[FPD]: Starting Slotwarden FPD Client thread ...",
                                            "[FPD]: Starting Slotwarden FPD Upgrade thread ..."}))
        << trace("swd_fpd");
    // Step 42: the fault-manager glue is there and opened its ring under "fmlib_main".
    EXPECT_EQ(std::string::npos, main_trace().find("step 42 "));
    // Proves only that the ring file was created in the run directory, not that anything was
    // written to it.
    EXPECT_EQ(0, access((card_ + "/run/slotwarden.fm_lib_vtrace.ring").c_str(), F_OK));
    // Step 34 started the Manageability thread.
    EXPECT_NE(std::string::npos, trace("swd_mgbl").find("[MGBL]: Manageability thread created successfully"))
        << trace("swd_mgbl");
    // Step 9 gave each flash library its ring; step 38 started the sensor service.
    EXPECT_EQ(std::string::npos, main_trace().find("step 9 "));
    EXPECT_EQ(std::string::npos, main_trace().find("step 38 "));
    for (const char *ring : {"altera_spi_lib_vtrace", "bootldr_spi_lib_vtrace", "xlnx_spi_lib_vtrace",
                             "stats_spi_lib_vtrace"})
        EXPECT_EQ(0, access((card_ + "/run/slotwarden." + ring + ".ring").c_str(), F_OK)) << ring;
    // The master RP has no rack-scope client; no fault injection was configured.
    EXPECT_EQ(std::string::npos, main_trace().find("step 32"));
    // The default profile has no "fi" key, so the HAL hands out an all-zero record. The test HAL
    // traces slot 45 only when the daemon writes a record back, so the missing line shows that no
    // write took place.
    EXPECT_EQ(std::string::npos, main_trace().find("slot 45"));
}

// The test HAL fills the rack database and chassis IDPROM slots only for an RP card, so here both
// stay null in its table, and their trace lines have to be absent.
TEST_F(Startup, LineCardHasNoRackDatabaseAndStartsTheRackClient) {
    // Has to come before run_child, since the child takes its card view from what is set up here.
    use_card(1);
    int st = run_child([] { start_and_exit(0, [] { return rack_db == nullptr && local_card_info.slot == 1; }); });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    std::string t = main_trace();
    EXPECT_TRUE(in_order(t, {"[MAIN]: My slot id = 1", "[MAIN]: Connection to Slotwarden Rack Scope service ..."}));
    EXPECT_EQ(std::string::npos, t.find("slot 3 hal_init_rack_db"));
    EXPECT_EQ(std::string::npos, t.find("slot 31"));
}

// The card is still an RP; "rack=0" just leaves hal_init_rack_db null. This covers a missing table
// entry, as opposed to a call that fails.
TEST_F(Startup, RpWithoutRackDatabaseSlotGetsNoRemoteMachines) {
    setenv("SWD_TEST_HAL", "rack=0", 1);
    int st = run_child([] { start_and_exit(0, [] { return rack_db == nullptr; }); });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Two copies of the record are checked: the one written back to the board for the next boot, seen
// in the slot 45 trace line, and the one in swd_cb, which governs this boot.
TEST_F(Startup, FaultInjectionCountsDownOnTheBoardAndStaysForThisBoot) {
    struct Case {
        const char *profile;
        const char *board_write;
        uint32_t cb_after;
    };
    // The last field is the count of reloads still to go. "1:2:3:2" goes back as "1:2:3:1" and
    // swd_cb holds 1 as well. "4:1:1:0" has run out, so the board gets all zeros, while swd_cb
    // keeps a nonzero type with count 0.
    for (const Case &c : {Case{"fi=1:2:3:2", "slot 45 hal_set_bootup_fault_injection_cfg 1:2:3:1", 1},
                          Case{"fi=4:1:1:0", "slot 45 hal_set_bootup_fault_injection_cfg 0:0:0:0", 0}}) {
        setenv("SWD_TEST_HAL", c.profile, 1);
        // A copy by value for the lambdas, which are nested and run in the child.
        const uint32_t want = c.cb_after;
        int st = run_child([want] {
            start_and_exit(0, [want] {
                const swd_bootup_fault_inj_cfg_t &f = swd_cb.bootup_fault_inj_cfg;
                // The type must remain nonzero even in the second case, where the board's record
                // was just cleared.
                return f.type != 0 && f.failure_after_reload_count == want;
            });
        });
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.profile;
        EXPECT_TRUE(in_order(main_trace(), {"[MAIN]: Bootup Fault Injection Configured by user:", c.board_write}))
            << c.profile;
        // gtest runs the fixture once per TEST, so each case renews it by hand; otherwise traces
        // of one case could satisfy the next. The last SetUp leaves a live fixture for gtest's own
        // TearDown.
        TearDown();
        SetUp();
    }
}

TEST_F(Startup, FailuresThatStartUpGoesOnFrom) {
    // Each of the three HAL calls returns 5 and fills its reason buffer. Those reasons are the
    // texts expected behind "[MAIN ERROR]: ", in the order the calls are made: record, presence,
    // arbitration.
    setenv("SWD_TEST_HAL", "fi_get=fail;presence=fail;arb_result=fail", 1);
    int st = run_child([] { start_and_exit(0); });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    EXPECT_TRUE(in_order(main_trace(), {"[MAIN ERROR]: fault-injection record unreadable",
                                        "[MAIN ERROR]: presence register unreadable",
                                        "[MAIN ERROR]: arbitration register did not settle"}));
}

// Each fatal step: abnormal end, the syslog record with its text, and for the fatal path (not the
// IDPROM's short form) a dump of every trace buffer.
TEST_F(Startup, FatalStepsEndWithTheirRecord) {
    struct Case {
        const char *name;
        const char *profile;
        // 0 means that the profile alone brings the failure about.
        int seam;  // 1 event loop, 2 rack database, 3 platform-local connect, 4 no I/O FPGA
        // Empty where no trace text is checked; the tests on *c.trace below then skip that part.
        const char *trace;
        const char *syslog;
        bool dumped;
    };
    // The two IDPROM codes fail at different points. With 16 the HAL call itself returns the
    // error. With 22 it returns 0 but fills the image with 0xA5, so the failure comes up only when
    // the daemon decodes it.
    const Case cases[] = {
        {"loop", "", 1, "[MAIN ERROR]: Unable to instantiate slotwarden driver LEVM. Exiting ...",
         "INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (Slotwarden LEVM creation failure)", true},
        {"iofpga", "", 4, "[MAIN ERROR]: PCI init failed (rc=",
         "INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (Slotwarden PCI Init Failed)", true},
        {"rack db", "", 2, "[MAIN ERROR]: Unable to create memory for rack database. Exiting ...",
         "INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (Slotwarden rack database creation failure)", true},
        {"platform local", "", 3, "",
         "INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (Platform Local CAPI service connection failure)", true},
        {"local idprom 16", "idprom=16", 0, "", "IDPROM_INIT_FAILURE: IDPROM Initialization Failure (", false},
        {"local idprom 22", "idprom=22", 0, "[MAIN ERROR]: Unable to read the Local Card IDPROM slot-27:",
         "IDPROM_INIT_FAILURE: IDPROM Initialization Failure (", false},
        {"chassis idprom 16", "chassis_idprom=16", 0, "", "IDPROM_INIT_FAILURE: IDPROM Initialization Failure (", false},
        {"chassis idprom 22", "chassis_idprom=22", 0, "[MAIN ERROR]: Unable to read Chassis IDPROM from slot-27:",
         "IDPROM_INIT_FAILURE: IDPROM Initialization Failure (", false},
    };
    for (const Case &c : cases) {
        // Set for every case, so an empty profile also replaces the one before it.
        setenv("SWD_TEST_HAL", c.profile, 1);
        if (c.seam == 4) setenv("SWD_SIM_ROOT", (card_ + "/proc").c_str(), 1);  // a view with no card in it
        const int seam = c.seam;
        const std::string err_file = card_ + "/stderr.txt";
        int st = run_child([seam, err_file] {
            // Redirected in the child, so the test runner's own standard error is untouched. Code
            // 98 marks a failed redirect, which then shows up as a status that is not an abort.
            if (!freopen(err_file.c_str(), "w", stderr)) _exit(98);
            // The seams are changed in the child's memory only and need no restoring for the next
            // case.
            if (seam == 1) swd_startup_seams.levm_create = [](const char *, int) -> levm_t * { return nullptr; };
            if (seam == 2) swd_startup_seams.alloc_rack_db = []() -> swd_rack_db_t * { return nullptr; };
            if (seam == 3) platform_local_drive_fail_next("connect", ECONNREFUSED);
            // Reached with no abort, this exits 0, and the aborted() check reports it.
            start_and_exit(0);
        });
        EXPECT_TRUE(aborted(st)) << c.name << " status " << st;
        if (*c.trace) {
            EXPECT_NE(std::string::npos, main_trace().find(c.trace)) << c.name << "\n" << main_trace();
        }
        EXPECT_NE(std::string::npos, syslog().find(c.syslog)) << c.name << "\n" << syslog();
        // The reason also on standard error, for whoever started the daemon by hand.
        std::string err;
        // If the file cannot be opened, err stays empty and the search below fails, so a missing
        // file does not pass unnoticed.
        if (FILE *f = fopen(err_file.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = fread(buf, 1, sizeof buf, f)) > 0) err.append(buf, n);
            fclose(f);
        }
        // Drops the mnemonic up to the first ": ". For "INIT_FAILURE: SLOTWARDEN Driver..." find
        // gives 12, plus 2 is 14, so the expected text is "slotwarden: SLOTWARDEN Driver...".
        const std::string said = std::string("slotwarden: ") + (c.syslog + std::string(c.syslog).find(": ") + 2);
        EXPECT_NE(std::string::npos, err.find(said)) << c.name << "\n" << err;
        if (c.dumped && *c.trace) {
            EXPECT_NE(std::string::npos, err.find("slotwarden: last error traced: " + std::string(c.trace)))
                << c.name << "\n" << err;
        }
        // The cap lets counts above 23 pass as 23, so both sides can agree only while
        // SWD_TRACE_BUFFER_COUNT is no more than 23. The short IDPROM form must leave exactly no
        // dump.
        EXPECT_EQ(c.dumped ? int(SWD_TRACE_BUFFER_COUNT) : 0, c.dumped ? std::min(dump_count(), 23) : dump_count())
            << c.name;
        TearDown();
        SetUp();
    }
}

TEST_F(Startup, FatalPathFromAHelperThreadLeavesRecordAndDump) {
    int st = run_child([] {
        swd_startup(1, argv0);
        // Called after start-up has returned, so the failure comes from a thread other than the
        // one that ran it. Were the call to return, the join would finish and the child would exit
        // 0, failing the abort check.
        std::thread helper([] { swd_fatal_init_failure("helper thread failure"); });
        helper.join();
        _exit(0);
    });
    EXPECT_TRUE(aborted(st)) << st;
    EXPECT_NE(std::string::npos, syslog().find("INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (helper thread failure)"));
    EXPECT_GE(dump_count(), int(SWD_TRACE_BUFFER_COUNT));
}

TEST_F(Startup, UpgradeQueueThatCannotBeMadeIsReportedAndStartUpGoesOn) {
    int st = run_child([] {
        rlimit none{0, 0};
        // Lowered in the child alone. With no bytes allowed for POSIX message queues, the kernel
        // refuses to create one. Both limits are 0, which is what the "soft 0 / hard 0" text below
        // repeats.
        setrlimit(RLIMIT_MSGQUEUE, &none);
        start_and_exit(0, [] { return swd_cb.main_levm != nullptr; });
    });
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    const std::string fpd = trace("swd_fpd");
    EXPECT_NE(std::string::npos, fpd.find("[FPD] ERROR: Failed to open message queue /swd_fpd_upg.")) << fpd;
    EXPECT_NE(std::string::npos, fpd.find("RLIMIT_MSGQUEUE: soft 0 / hard 0")) << fpd;
    // The FPD Client thread still runs (registration works); no reader of a queue that is not there.
    EXPECT_NE(std::string::npos, fpd.find("[FPD]: Starting Slotwarden FPD Client thread ..."));
    EXPECT_EQ(std::string::npos, fpd.find("Starting Slotwarden FPD Upgrade thread"));
    EXPECT_NE(std::string::npos,
              syslog().find("INIT_FAILURE: SLOTWARDEN Driver Initialization Failure (Failed to open message queue"))
        << syslog();
}

TEST_F(Startup, WithoutAProcessManagerConnectionTheDaemonRunsOn) {
    int st = run_child([] {
        // Armed before swd_startup, because the connection attempt is made on a thread that
        // start-up launches.
        pm_drive_fail_next("connect");
        swd_startup(1, argv0);
        // The "PM Connection" thread runs on its own: wait (real time, bounded) for its line.
        std::string ring = std::string(getenv("SWD_RUN_DIR")) + "/slotwarden.swd_pm.ring";
        // At most 500 rounds of 10 ms, about 5 seconds. The ring is read from its beginning each
        // time, and a file that is not there yet just means another round.
        for (int i = 0; i < 500; i++) {
            std::string text;
            if (FILE *f = fopen(ring.c_str(), "r")) {
                char buf[4096];
                size_t n;
                while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
                fclose(f);
            }
            if (text.find("Unable to connect PM handle") != std::string::npos) _exit(0);
            usleep(10000);
        }
        // The line never came within the bound; 3 tells this from the exit 0 above.
        _exit(3);
    });
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
    // The thread's trace buffer is closed after its line; start-up went on to the end.
    EXPECT_NE(std::string::npos, trace("swd_pm").find("[PM] ERROR: Unable to connect PM handle"));
    EXPECT_NE(std::string::npos, main_trace().find("[TEST HAL]: slot 56 "));
}

TEST_F(Startup, UnusableHalBuildIsFatalWithAReason) {
    for (const char *dir : {"/nonexistent-hal-dir", "relative/dir"}) {
        setenv("SWD_HAL_DIR", dir, 1);
        int st = run_child([] { start_and_exit(0); });
        EXPECT_TRUE(aborted(st)) << dir;
        EXPECT_NE(std::string::npos, syslog().find("(Slotwarden HAL binding failure)")) << dir;
        EXPECT_NE(std::string::npos, main_trace().find("[MAIN ERROR]: ")) << dir;
        TearDown();
        SetUp();
    }
}

TEST_F(Startup, TraceBuffersThatCannotOpenAbortWithInitFailure) {
    // A regular file in place of the run directory: no path below it can be opened, whatever
    // rights the test runs with, which a permission change could not ensure for root.
    std::string file = card_ + "/not-a-dir";
    FILE *f = fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    fclose(f);
    setenv("SWD_RUN_DIR", file.c_str(), 1);
    int st = run_child([] { start_and_exit(0); });
    EXPECT_TRUE(aborted(st)) << st;
    // The reason is looked for in syslog because no ring can exist below that path.
    EXPECT_NE(std::string::npos, syslog().find("(slotwarden vtrace init failure)")) << syslog();
}

// Options: a table of command lines and the flags they leave; unknown options go on.
TEST(Options, Table) {
    struct Case {
        std::vector<std::string> args;
        uint32_t flags;
        const char *err;
    };
    // The flags are separate bits that add up: all three give 14, whether passed singly or
    // clustered as "-rpe". The "-x" row shows that parsing continues past an unknown option, as
    // the "-p" after it still counts.
    const Case cases[] = {
        {{}, 0, ""},
        {{"-r"}, DISABLE_RECOVER_RESET, ""},
        {{"-r", "-p", "-e"}, 14, ""},
        {{"-rpe"}, 14, ""},
        {{"-x", "-p"}, DISABLE_FAILURE_POWER_OFF, "Sorry, unrecognized option '?'\n"},
        {{"-e", "extra"}, DISABLE_EJECTOR_SHUTDOWN, ""},
    };
    for (const Case &c : cases) {
        std::vector<std::string> store{"/usr/bin/slotwarden"};
        store.insert(store.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of store, so they are taken only after the last
        // insert; growing the vector later would leave them dangling.
        for (std::string &s : store) argv.push_back(s.data());
        argv.push_back(nullptr);
        // These cases run in the test process itself, with no child, so flags from the previous
        // row would carry over. For the same reason the parser has to begin afresh at each call.
        swd_cb.debug_flags = 0;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        swd_parse_options(int(store.size()), argv.data());
        // Both captures end before the first EXPECT, so failure messages are not swallowed by
        // them.
        std::string err = ::testing::internal::GetCapturedStderr();
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.flags, swd_cb.debug_flags) << c.args.size();
        EXPECT_EQ(c.err, err);
        if (*c.err) {
            // Position 0 means the usage text is the first thing on standard output, while the
            // complaint goes to standard error.
            EXPECT_EQ(0u, out.find("\nUSAGE: slotwarden [-h] | [-r] [-p] [-e] \n")) << out;
        }
    }
}

TEST(Options, HelpExitsZeroAfterOtherOptions) {
    char a0[] = "slotwarden", a1[] = "-r", a2[] = "-h", a3[] = "-p";
    char *argv[] = {a0, a1, a2, a3, nullptr};
    // EXPECT_EXIT runs the call in a process of its own, since "-h" ends it. The empty pattern
    // accepts any text on standard error.
    EXPECT_EXIT(swd_parse_options(4, argv), ::testing::ExitedWithCode(0), "");
}
