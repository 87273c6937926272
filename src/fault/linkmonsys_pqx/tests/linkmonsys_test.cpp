// The link monitor's pieces in this process: fault selection, the record handler over the
// fault-manager stand-in, the capped log, and the event thread against a small server of the test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "linkmonsys.h"
#include "nodeid.h"
#include "pcie_fm.h"
#include "swd_seams.h"

namespace {

linkmon_aer_event_t make_event(uint32_t flags) {
    linkmon_aer_event_t ev{};
    ev.instance = 4;
    ev.vendor = 0x8086;
    ev.device = 0x1521;
    ev.bus = 3;
    ev.pvendor = 0x8086;
    ev.pdevice = 0x2030;
    ev.flags = flags;
    memcpy(ev.hwid, "HW", 2);
    memcpy(ev.name, "eth0", 4);
    return ev;
}

// The rows fix the precedence among the flags. Link (1) comes before UE (2), and PNIC (8) takes
// the place of a UE fault, but only once the UE lookup has succeeded: flags 0xA with nues 0x20
// give tag 142, while 0xA with nues 0 is an error. A record with no known flag, or a link record
// without a change, is an error too.
TEST(LinkmonFaultSelection, EachKindOfRecord) {
    struct Case {
        const char *what;
        // In the link rows fls, ls and nls are link status words: from 0x2041 to 0x0041 bit 0x2000
        // is lost and the link is down, to 0x2081 just the width bits differ, to 0x2042 just the
        // speed bits. In the UE rows 0x20 in ues and 0 in nues is a clear. A nues of 0x4001 gives
        // tag 123 because mask 0x4000 stands before 0x1 in the library's table.
        uint32_t flags, kind, fls, ls, nls, ues, nues, nicerr;
        int ok;
        uint64_t tag;
        int raise;
        const char *name;
    } cases[] = {
        {"link down", 1, 0, 0x2041, 0, 0x0041, 0, 0, 0, 1, 117, 1, "LINK_DOWN"},
        {"link down AHCI", 1, 3, 0x2041, 0, 0x0041, 0, 0, 0, 1, 140, 1, "AHCI_DEVICE"},
        {"link down kind 4", 1, 4, 0x2041, 0, 0x0041, 0, 0, 0, 1, 138, 1, "LINK_DOWN"},
        {"link back", 1, 0, 0x2041, 0x0041, 0x2041, 0, 0, 0, 1, 117, 0, "LINK_DOWN"},
        {"width only", 1, 0, 0x2041, 0, 0x2081, 0, 0, 0, 1, 137, 1, "LINK_WIDTH"},
        {"speed", 1, 0, 0x2041, 0, 0x2042, 0, 0, 0, 1, 136, 1, "LINK_SPEED"},
        {"speed AHCI", 1, 3, 0x2041, 0, 0x2042, 0, 0, 0, 1, 140, 1, "AHCI_DEVICE"},
        {"no change at all", 1, 0, 0x2041, 0x2041, 0x2041, 0, 0, 0, 0, 0, 0, ""},
        {"link wins over UE", 3, 0, 0x2041, 0, 0x0041, 0, 0x20, 0, 1, 117, 1, "LINK_DOWN"},
        {"UE cleared", 2, 0, 0, 0, 0, 0x20, 0, 0, 1, 120, 0, "PCI_ERR_UNC_SURPDN"},
        {"UE earliest row", 2, 0, 0, 0, 0, 0, 0x4001, 0, 1, 123, 1, "PCI_ERR_UNC_COMP_TIME"},
        {"BAR", 4, 0, 0, 0, 0, 0, 0, 0, 1, 141, 1, "BAR_ERROR"},
        {"PNIC replaces UE", 0xA, 0, 0, 0, 0, 0, 0x20, 0, 1, 142, 0, "PNIC_ERROR"},
        {"PNIC raised", 8, 0, 0, 0, 0, 0, 0, 1, 1, 142, 1, "PNIC_ERROR"},
        {"UE lookup fails first", 0xA, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, ""},
        {"no flag", 0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, ""},
        {"unknown bits only", 0xF0, 0, 0, 0, 0, 0, 0x20, 0, 0, 0, 0, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        linkmon_aer_event_t ev = make_event(c.flags);
        ev.kind = c.kind;
        ev.fls = c.fls;
        ev.ls = c.ls;
        ev.nls = c.nls;
        ev.ues = c.ues;
        ev.nues = c.nues;
        ev.nicerr = c.nicerr;
        uint64_t tag = 0;
        char name[PCIE_FM_NAME_LEN] = "";
        // Neither raise (1) nor clear (0), so a success that leaves the output unset fails the
        // comparison.
        int raise = -1;
        const int rc = linkmonsys_get_fault_details(&ev, &tag, name, &raise);
        EXPECT_EQ(c.ok, rc == 0);
        if (!c.ok) continue;
        EXPECT_EQ(c.tag, tag);
        EXPECT_EQ(c.raise, raise);
        EXPECT_STREQ(c.name, name);
    }
}

class Monitor : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/linkmonsys_test.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        log_ = dir_ + "/linkmonsys.log";
        // Hands over a pointer into log_, so the string must not change while the log is in use.
        linkmonsys_log_path = log_.c_str();
        max_pcie_logfile_len = 262144;
        linkmonsys_pm_shutdown_started = 0;
        fm_lib_drive_reset();
        nodeid_t id{};
        // The 6 is the slot that declared faults are expected to carry.
        nodeid_from_str_external("0/6", &id);
        my_nodeid = pcie_fm_nodeid_to_u64(&id);
        ASSERT_EQ(0, pcie_fm_init(nullptr, "linkmonsys_pqx", my_nodeid, 176));
        linkmonsys_open_log(LINKMON_LOG_FILE_TARGET, 2);
        swd_clock_set_mode(SWD_CLOCK_SCALED, 0);
    }
    void TearDown() override {
        linkmonsys_close_log();
        // Does nothing when no handle is held, so a test may already have unregistered.
        pcie_fm_unregister();
        swd_clock_set_mode(SWD_CLOCK_REAL, 1);
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string log_text() {
        std::ifstream f(log_);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    size_t declared() {
        size_t n = 0;
        for (size_t i = 0; i < fm_lib_drive_event_count(); i++) {
            fm_lib_event_t e;
            if (fm_lib_drive_event(i, &e) == 0 && e.kind == FM_LIB_EV_DECLARE) n++;
        }
        return n;
    }
    // Needs at least one recorded event: with none, the unsigned index would wrap to the largest
    // size_t.
    fm_lib_event_t last_event() {
        fm_lib_event_t e{};
        fm_lib_drive_event(fm_lib_drive_event_count() - 1, &e);
        return e;
    }
    std::string dir_, log_;
};

TEST_F(Monitor, RecordsAreDeclaredUntilShutdownStarts) {
    linkmon_aer_event_t ev = make_event(1);
    ev.fls = 0x2041;
    ev.nls = 0x0041;
    // Texts that fill their fields with no terminator are printed bounded.
    memset(ev.hwid, 'H', sizeof ev.hwid);
    memset(ev.name, 'N', sizeof ev.name);
    linkmonsys_callback_handler(&ev);
    ASSERT_EQ(1u, declared());
    const fm_lib_event_t e = last_event();
    EXPECT_EQ(117u, e.tag);
    EXPECT_EQ(1u, e.state);
    EXPECT_EQ(6u, e.slot);
    EXPECT_STREQ("[8086:1521 03:00.0]-[8086:2030 00:00.0]", e.description);
    const std::string log = log_text();
    EXPECT_NE(std::string::npos, log.find("HWID:[" + std::string(40, 'H') + "] NAME:[N")) << log;
    EXPECT_NE(std::string::npos, log.find("NAME:[" + std::string(128, 'N') + "] rc 0\n")) << log;
    EXPECT_NE(std::string::npos, log.find("LINK_DOWN fault raised device [8086:1521 03:00.0]-[8086:2030 00:00.0]")) << log;

    // Neither a null record nor a null message may declare a fault or stop the monitor. The count
    // of 2 further down covers both, as it allows for just one more declaration.
    linkmonsys_callback_handler(nullptr);
    linkmonsys_pm_process_upd_evt_cb(nullptr, nullptr, 1);
    // Only event value 1 stops declarations. After value 2 the same record is still declared,
    // which takes the count from 1 to 2; after value 1 it stays at 2 and no further "raised" line
    // is logged.
    const pm_process_update_event_msg_t offline{2}, shutdown{1};
    linkmonsys_pm_process_upd_evt_cb(nullptr, &offline, 2);
    linkmonsys_callback_handler(&ev);
    EXPECT_EQ(2u, declared());
    linkmonsys_pm_process_upd_evt_cb(nullptr, &shutdown, 3);
    linkmonsys_callback_handler(&ev);
    EXPECT_EQ(2u, declared());
    const std::string t = log_text();
    size_t raised = 0;
    for (size_t at = t.find("LINK_DOWN fault raised"); at != std::string::npos; at = t.find("LINK_DOWN fault raised", at + 1))
        raised++;
    EXPECT_EQ(2u, raised);
}

TEST_F(Monitor, ALogAtItsCapGetsOneLastLine) {
    // The fixture's log is closed first so that the file can be filled to exactly the cap and then
    // opened again as an already full log.
    linkmonsys_close_log();
    {
        std::ofstream f(log_, std::ios::trunc);
        f << std::string(262144, 'x');
    }
    linkmonsys_open_log(LINKMON_LOG_FILE_TARGET, 2);
    log_message("after the cap\n");
    const std::string t = log_text();
    // substr throws if the file is shorter than 262144 bytes, so this step shows that reopening
    // did not truncate it. The search for the notice then starts behind the filler.
    EXPECT_EQ(262144u + t.substr(262144).size(), t.size());
    EXPECT_NE(std::string::npos, t.find("PCIE LOGS FULL, File Size Exceeded\n", 262144));
    EXPECT_EQ(std::string::npos, t.find("after the cap"));
}

TEST_F(Monitor, TheCapHoldsDuringTheRun) {
    // Lowered after the log was opened, so the test passes only if the cap is looked at while
    // writing. The hundred texts alone come to 2190 bytes, well over 1000; the bound of 1200
    // leaves room for the line that crosses the cap and the closing notice.
    max_pcie_logfile_len = 1000;
    for (int i = 0; i < 100; i++) log_message2("line %d of a long run\n", i);
    const std::string t = log_text();
    EXPECT_LT(t.size(), 1200u);
    EXPECT_NE(std::string::npos, t.find("PCIE LOGS FULL")) << t;
    EXPECT_NE(std::string::npos, t.find("ERR: line 0 of a long run")) << t;
}

// A server of the test on a free loopback port: each connection runs script(fd) after the
// registration word has been read into registrations.
class Server {
public:
    // Port 0 in the zeroed address lets the kernel choose a free port, which getsockname then
    // reads back. Listening starts before the thread does, so a client can connect as soon as the
    // constructor returns.
    explicit Server(std::function<void(int)> script) : script_(std::move(script)) {
        ls_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        bind(ls_, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        listen(ls_, 8);
        getsockname(ls_, reinterpret_cast<sockaddr *>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int fd = accept(ls_, nullptr, nullptr);
                if (fd < 0) return;
                uint8_t word[8] = {};
                size_t got = 0;
                // TCP may deliver the word in pieces, so reading goes on until 8 bytes are there
                // or the peer ends; a shorter word is stored with the length it has.
                for (ssize_t r; got < 8 && (r = recv(fd, word + got, 8 - got, 0)) > 0;) got += size_t(r);
                registrations += std::string(reinterpret_cast<char *>(word), got);
                // Raised after the word is stored and before the script runs, so a test that waits
                // on this count knows the registration has been read.
                connections++;
                script_(fd);
                close(fd);
            }
        });
    }
    // Shutting the listening socket down wakes the blocked accept, whose failure ends the loop;
    // joining first would wait forever. A script still running must return before the join can
    // finish, so its client has to be gone by then.
    ~Server() {
        shutdown(ls_, SHUT_RDWR);
        close(ls_);
        thread_.join();
    }
    uint16_t port() const { return port_; }
    std::string registrations;
    std::atomic<int> connections{0};

private:
    std::function<void(int)> script_;
    int ls_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

// MSG_NOSIGNAL turns a closed peer into a failed assertion instead of a SIGPIPE that would kill
// the test program.
void send_bytes(int fd, const void *p, size_t n) { ASSERT_EQ(ssize_t(n), send(fd, p, n, MSG_NOSIGNAL)); }

TEST_F(Monitor, RegistersReadsSplitRecordsAndReportsShortOnes) {
    linkmon_aer_event_t ev = make_event(2);
    ev.nues = 0x20;
    int turn = 0;
    Server srv([&](int fd) {
        if (turn++ == 0) {  // one record in two segments, then the server closes
            send_bytes(fd, &ev, 200);
            // The pause lets the first 200 bytes arrive on their own, so the reader has to join
            // them with the remaining 280 to get one 480-byte record.
            usleep(20000);
            send_bytes(fd, reinterpret_cast<const char *>(&ev) + 200, sizeof ev - 200);
        } else {  // part of a record, then the end of the stream
            send_bytes(fd, &ev, 200);
        }
    });
    linkmonsys_server_port = srv.port();
    // An end of stream on a record boundary counts as success (0); an end after 200 of 480 bytes
    // gives 5 and declares nothing.
    EXPECT_EQ(0, linkmonsys_wait_once("127.0.0.1"));
    EXPECT_EQ(1u, declared());
    EXPECT_EQ(120u, last_event().tag);
    EXPECT_EQ(5, linkmonsys_wait_once("127.0.0.1"));
    EXPECT_EQ(1u, declared());
    // The explicit length is needed because the word starts with zero bytes, at which a plain C
    // string would end. Each connection has to send it again.
    EXPECT_EQ(std::string("\0\0\0\0\0\0\x34\x12", 8) + std::string("\0\0\0\0\0\0\x34\x12", 8), srv.registrations);
    EXPECT_EQ(89, linkmonsys_wait_once("not-an-address"));
    EXPECT_NE(std::string::npos, log_text().find("partial recv expected 480 got 200")) << log_text();
}

TEST_F(Monitor, OnlyFailuresInARowEndTheEventThread) {
    // A server that restarts more often than the cap allows failures: the thread stays.
    Server srv([](int) {});
    linkmonsys_server_port = srv.port();
    std::thread t(linkmonsys_wait_thread, const_cast<char *>("127.0.0.1"));
    while (srv.connections.load() < LINKMON_MAX_FAILURES + 20) usleep(1000);
    linkmonsys_stop_wait_thread();
    t.join();
    EXPECT_EQ(std::string::npos, log_text().find("Excess retries"));
}

TEST_F(Monitor, NoServerEndsTheEventThreadAfterItsAttempts) {
    uint16_t port;
    {
        // Used just to obtain a port: once this server is destroyed nothing listens there, and
        // connects are refused with 111.
        Server gone([](int) {});
        port = gone.port();
    }
    linkmonsys_server_port = port;
    swd_clock_record(1);
    swd_clock_clear_recorded();
    std::thread t(linkmonsys_wait_thread, const_cast<char *>("127.0.0.1"));
    t.join();
    swd_clock_record(0);
    uint64_t waits[128];
    const size_t n = swd_clock_recorded(waits, 128);
    // One wait falls between two attempts and none follows the last, hence one less than the
    // number of failures allowed.
    EXPECT_EQ(size_t(LINKMON_MAX_FAILURES - 1), n);
    EXPECT_EQ(2000000u, waits[0]);
    EXPECT_NE(std::string::npos, log_text().find("linkmonsys_wait_thread: Excess retries last rc: 111 - exiting thread"))
        << log_text();
}

TEST_F(Monitor, TheNodeIdRegistersAndStartsTheEventThreadOnce) {
    pcie_fm_unregister();  // the fixture's own registration
    fm_lib_drive_reset();
    // The script holds the connection open until the client closes it. If it returned at once, the
    // thread would reconnect and the count of 1 would say nothing about how many threads were
    // started.
    Server srv([](int fd) {
        char b;
        while (recv(fd, &b, 1, 0) > 0) {
        }
    });
    linkmonsys_server_port = srv.port();
    linkmonsys_nodeid_cb(nullptr, nullptr, nullptr, 5);  // the service could not say
    EXPECT_EQ(0u, fm_lib_drive_calls("register"));
    platform_local_nodeid_msg_t msg{};
    ASSERT_EQ(0, nodeid_from_str_external("0/9", &msg.nodeid));
    for (int i = 0; i < 3; i++) linkmonsys_nodeid_cb(nullptr, &msg, nullptr, 0);
    while (srv.connections.load() < 1) usleep(1000);
    // Gives a wrongly started second thread time to connect before the count is checked.
    usleep(50000);
    EXPECT_EQ(1, srv.connections.load());
    EXPECT_EQ(1u, fm_lib_drive_calls("register"));
    // One call for each of the 17 UE rows and four for generic error types; three callbacks with
    // the same id must not multiply them.
    EXPECT_EQ(4u + 17u, fm_lib_drive_calls("set_fault_time"));
    EXPECT_EQ(pcie_fm_nodeid_to_u64(&msg.nodeid), my_nodeid);
    // The client has to end before srv is destroyed, because the server thread sits in recv until
    // this connection closes.
    linkmonsys_stop_wait_thread();
    pthread_join(linkmon_tid, nullptr);
}

} // namespace
