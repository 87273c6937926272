#include "pm.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "levm.h"
#include "vtrace.h"

TEST(Pm, RespawnCountFromEnvironment) {
    struct Case {
        const char *value;
        uint32_t count;
    };
    // Text that is not wholly a count in range reads as 0: 2x is not cut to 2, and 99999999999,
    // above the 32-bit maximum of 4294967295, is neither wrapped nor clamped.
    for (const Case &c : {Case{"3", 3}, Case{"0", 0}, Case{"", 0}, Case{"-1", 0}, Case{"2x", 0},
                          Case{"99999999999", 0}}) {
        setenv(PM_RESPAWN_ENV, c.value, 1);
        EXPECT_EQ(c.count, pm_reload_respawn_count()) << c.value;
        EXPECT_EQ(c.count, __proc_total_respawn);
    }
    unsetenv(PM_RESPAWN_ENV);
    EXPECT_EQ(0u, pm_reload_respawn_count());
}

namespace {
// A client on a loop thread of its own that answers like a managed process.
struct Client {
    levm_t *loop = levm_create("pm_client", 0);
    pm_handle_t h = nullptr;
    std::thread th;
    std::thread::id cb_thread;
    // The callbacks are captureless lambdas and get no context argument, so they find the client
    // through this pointer. That allows one Client at a time.
    static Client *self;
    int connects = 0;

    Client() {
        self = this;
        EXPECT_EQ(0, pm_handle_create(&h, loop, 0));
        pm_register_connect_cb(h, [](pm_handle_t, int err) { self->connects += err == 0; });
        // Echoes the role and service name under the request's own id, which lets a test match the
        // answer to the id the driver handed out.
        pm_register_service_control_cb(h, [](pm_handle_t hh, const pm_service_control_msg_t *m, uint32_t id) {
            self->cb_thread = std::this_thread::get_id();
            pm_accept_role_msg_t a{};
            memcpy(a.service_name, m->service_name, sizeof a.service_name);
            a.role = m->role;
            pm_service_accept_role(hh, &a, 0, id);
        });
        pm_register_liveness_cb(h, [](pm_handle_t, int *answer) { *answer = 0; });
        pm_register_process_update_event_cb(h, [](pm_handle_t hh, const pm_process_update_event_msg_t *m, uint32_t id) {
            // An event without a record gets no response, so it adds nothing to the answers a test
            // waits for.
            if (!m) return;
            pm_process_update_event_resp_t r{m->event_type, 1};
            pm_process_update_event_response(hh, &r, 1, 0, id);
        });
        // Started last, once the handle exists and the callbacks are set, so the loop does not run
        // while they are being registered.
        th = std::thread([this] { levm_block(loop); });
    }
    ~Client() {
        // The loop must stop and its thread be joined before the handle and loop are destroyed;
        // otherwise a callback could still be running on them.
        levm_exit_from_block(loop, 0);
        th.join();
        pm_handle_destroy(h);
        levm_destroy(loop);
        self = nullptr;
    }
};
Client *Client::self;

class PmDriver : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp replaces the XXXXXX in place.
        char tmpl[] = "/tmp/pm_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        setenv("SWD_RUN_DIR", dir_.c_str(), 1);
        vtrace_set_process_name("pmtest");
        pm_drive_reset();
    }
    void TearDown() override { (void)!system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string dir_;
};
} // namespace

TEST_F(PmDriver, EventsReachTheClientOnItsLoopAndAnswersAreRecorded) {
    Client c;
    ASSERT_EQ(0, pm_connect(c.h, 0));
    // The driver calls below return how many handles they reached, so the client has to be
    // connected before they can return 1.
    ASSERT_EQ(0, pm_drive_wait_connected(1, 5000));
    uint32_t role_id = 0, upd_id = 0;
    EXPECT_EQ(1, pm_drive_role(2, "slotwarden", &role_id));
    EXPECT_EQ(1, pm_drive_update_event(3, &upd_id));
    EXPECT_EQ(1, pm_drive_update_event_null(nullptr));  // no record: the client does not answer
    EXPECT_EQ(1, pm_drive_liveness());
    // Four events went out but three answers are due, as the one without a record is not answered.
    // They are recorded in the order sent: role, update, liveness.
    ASSERT_EQ(0, pm_drive_wait_answers(3, 5000));
    pm_answer_t a;
    ASSERT_EQ(0, pm_drive_answer(0, &a));
    EXPECT_EQ(PM_ANSWER_ACCEPT_ROLE, a.kind);
    EXPECT_EQ(role_id, a.id);
    EXPECT_EQ(2u, a.value);
    EXPECT_STREQ("slotwarden", a.service_name);
    ASSERT_EQ(0, pm_drive_answer(1, &a));
    EXPECT_EQ(PM_ANSWER_UPDATE_RESPONSE, a.kind);
    EXPECT_EQ(upd_id, a.id);
    EXPECT_EQ(3u, a.value);
    EXPECT_EQ(1u, a.result);
    ASSERT_EQ(0, pm_drive_answer(2, &a));
    EXPECT_EQ(PM_ANSWER_LIVENESS, a.kind);
    EXPECT_EQ(0u, a.value);
    EXPECT_EQ(3u, pm_drive_answer_count());
    EXPECT_NE(std::this_thread::get_id(), c.cb_thread);
    EXPECT_EQ(1, c.connects);
}

TEST_F(PmDriver, LauncherCommandsThroughTheRunDirectorySocket) {
    Client c;
    ASSERT_EQ(0, pm_connect(c.h, 0));
    std::string sock = dir_ + "/pm_pmtest.sock";
    int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
    // The bad command sits between two good ones, so getting the second answer shows that reading
    // went on past it.
    for (const char *cmd : {"update 5", "bogus", "role 1 sysadmin"})
        ASSERT_GT(sendto(fd, cmd, strlen(cmd), 0, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << cmd;
    close(fd);
    ASSERT_EQ(0, pm_drive_wait_answers(2, 5000));
    std::ifstream log(dir_ + "/pm_pmtest.log");
    std::string all((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(std::string::npos, all.find("type=5 result=1")) << all;
    EXPECT_NE(std::string::npos, all.find("bad-command bogus")) << all;
    EXPECT_NE(std::string::npos, all.find("accept-role id=")) << all;
    EXPECT_NE(std::string::npos, all.find("role=1 service=sysadmin")) << all;
}

TEST_F(PmDriver, InjectedFailuresAndUnconnectedHandles) {
    levm_t *loop = levm_create("pm_fail", 0);
    pm_handle_t h = nullptr;
    pm_drive_fail_next("create");
    EXPECT_EQ(-1, pm_handle_create(&h, loop, 0));
    // The injected failure was used up by the call above, so this one fails because of the null
    // loop, and the next call succeeds.
    EXPECT_EQ(-1, pm_handle_create(&h, nullptr, 0));
    ASSERT_EQ(0, pm_handle_create(&h, loop, 0));
    pm_drive_fail_next("vtrace");
    EXPECT_EQ(-1, pm_set_vtrace_parent_handle(h, nullptr));
    EXPECT_EQ(0, pm_set_vtrace_parent_handle(h, nullptr));
    // The failed connect leaves the handle unconnected, which the checks below depend on.
    pm_drive_fail_next("connect");
    EXPECT_EQ(-1, pm_connect(h, 0));
    // Not connected: nothing is delivered and answers are refused.
    EXPECT_EQ(0, pm_drive_update_event(1, nullptr));
    pm_process_update_event_resp_t r{1, 1};
    EXPECT_EQ(-1, pm_process_update_event_response(h, &r, 1, 0, 1));
    pm_handle_destroy(h);
    levm_destroy(loop);
}

// The socket the stand-in bound goes with the process that bound it: at exit, and when a
// terminating signal ends it (which still ends it by that signal); a child that exits after a
// fork leaves its parent's socket alone.
TEST_F(PmDriver, TheBoundSocketGoesWithItsProcess) {
    const std::string sock = dir_ + "/pm_pmtest.sock";
    struct Case {
        const char *name;
        int signal;  // 0: the child exits
    };
    for (const Case &c : {Case{"SIGTERM", SIGTERM}, Case{"SIGINT", SIGINT}, Case{"exit", 0}}) {
        // The ready pipe tells the parent that the socket is bound; the go pipe holds the child
        // until the parent has looked at it.
        int ready[2], go[2];
        ASSERT_EQ(0, pipe(ready));
        ASSERT_EQ(0, pipe(go));
        // Empties the stdio buffers before the fork, since a child that ends through exit would
        // write its inherited copy a second time.
        fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            levm_t *loop = levm_create("pm_child", 0);
            pm_handle_t h = nullptr;
            // Uses _exit so that no exit handlers run on the failure paths.
            if (pm_handle_create(&h, loop, 0) != 0 || pm_connect(h, 0) != 0) _exit(3);
            // A grandchild that exits normally must not take the socket with it.
            pid_t g = fork();
            // Calls exit rather than _exit on purpose: the inherited exit handler has to run here
            // and leave the socket alone because the process id differs.
            if (g == 0) exit(0);
            waitpid(g, nullptr, 0);
            if (access(sock.c_str(), F_OK) != 0) _exit(4);
            (void)!write(ready[1], "x", 1);
            char byte = 0;
            (void)!read(go[0], &byte, 1);
            if (c.signal == 0) exit(0);
            for (;;) pause();
        }
        // With the parent's copy closed, a child that dies early makes the read below return 0
        // instead of blocking for good.
        close(ready[1]);
        char x = 0;
        ASSERT_EQ(1, read(ready[0], &x, 1)) << c.name;
        close(ready[0]);
        EXPECT_EQ(0, access(sock.c_str(), F_OK)) << c.name;
        if (c.signal) kill(pid, c.signal);
        (void)!write(go[1], "x", 1);
        // Closed only after the write above: while this read end is open, writing to a child
        // already killed by the signal cannot raise SIGPIPE.
        close(go[0]);
        close(go[1]);
        int st = 0;
        waitpid(pid, &st, 0);
        if (c.signal)
            EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == c.signal) << c.name << " " << st;
        else
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << c.name << " " << st;
        // Checked after waitpid, when the child's cleanup has had its chance to run.
        EXPECT_NE(0, access(sock.c_str(), F_OK)) << c.name;
    }
}
