// The session every client tool runs: directory look-up, connection, worker thread, reply wait,
// prompts.
#include "swd_tool_session.h"

#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ferrowel_ds.h"
#include "backplane_slotid.h"
#include "levm.h"
#include "nodeid.h"
#include "swd_seams.h"
#include "vtrace.h"

namespace {

swd_session_hooks g_hooks;
void *g_handle = nullptr;
levm_t *g_loop = nullptr;
std::atomic<int> g_exit_status{0};
// Set by the first successful connection. It keeps a reconnection from starting a second worker
// and tells connect_watchdog that a service has answered.
std::atomic<bool> g_worker_started{false};
// Starts true because no exchange is open yet: a disconnect before the first request then leaves
// the exit status alone.
std::atomic<bool> g_reply_done{true};
// Held while g_reply_done turns true and while g_timed_out is raised, so that the waiting worker
// cannot miss the signal between testing its condition and going to sleep.
std::mutex g_wait_mu;
std::condition_variable g_wait_cv;
// Number of the running wait. It moves on when a wait starts and again when it ends, which is how
// a timer thread learns that its own wait is over.
std::atomic<uint64_t> g_wait_gen{0};
std::atomic<bool> g_timed_out{false};
// Progress of the running exchange: each word from the daemon starts its 61 s again.
std::atomic<uint64_t> g_progress{0};

// Seconds a reply is awaited, one check before each.
constexpr int kReplyWaitSeconds = 61;

// Makes levm_block return in swd_session_run, which then exits with the status gathered so far.
void leave_loop() { levm_exit_from_block(g_loop, 0); }

void worker() {
    g_hooks.work(g_handle);
    leave_loop();
}

// The stubs call the connect callback again after a reconnection: the worker runs once.
void on_connected(void *handle, const char *what, const char *thread_err) {
    if (g_hooks.announce) printf("Connected to slotwarden via %s Scoped CAPI Service.\n", what);
    fflush(stdout);
    g_handle = handle;
    // exchange gives back the old value, so the first connection gets false and goes on to start
    // the worker, while a later one has just refreshed g_handle and stops here.
    if (g_worker_started.exchange(true)) return;
    try {
        // Detached because nobody joins it: the process ends through _exit, even if the work is
        // still running or waiting at that moment. The std::thread constructor throws when no
        // thread can be made, hence the try.
        std::thread(worker).detach();
    } catch (...) {
        fprintf(stderr, "%s", thread_err);
        leave_loop();
        swd_leave(1);
    }
}

void on_disconnect() {
    // Leaving the loop ends the whole process, so a worker still waiting for a reply is not woken
    // first. The status must therefore be set here, before the loop is left.
    printf("Disconnecting from slotwarden process\n");
    // An exchange cut short is a failure, in menu mode as in one-shot mode.
    if (!g_reply_done) g_exit_status = 1;
    leave_loop();
}

void node_connect_cb(slotwarden_node_handle *h, int32_t status, void *ctx) {
    if (status != 0) {
        fprintf(stderr, "ERROR: Client failed to connect ctx = %p)\n", ctx);
        leave_loop();
        swd_leave(1);
    }
    on_connected(h, "Node", "ERROR: Failed to start node client thread\n");
}
void rack_connect_cb(slotwarden_rack_handle *h, int32_t status, void *ctx) {
    if (status != 0) {
        fprintf(stderr, "ERROR: Client failed to connect (ctx = %p)\n", ctx);
        leave_loop();
        swd_leave(1);
    }
    on_connected(h, "Rack", "ERROR: Failed to start rack client thread\n");
}
void node_disconnect_cb(slotwarden_node_handle *, int32_t, void *) { on_disconnect(); }
void rack_disconnect_cb(slotwarden_rack_handle *, int32_t, void *) { on_disconnect(); }
void node_error_cb(slotwarden_node_handle *, int32_t code) {
    fprintf(stderr, "ERROR: Error callback invoked with error code = %d\n", code);
}
void rack_error_cb(slotwarden_rack_handle *, int32_t code) {
    fprintf(stderr, "ERROR: Error callback invoked with error code = %d\n", code);
}

// Every card's daemon publishes its node-scope service at the card's own address: the tool takes
// the one of the card it runs on, not whichever the directory lists first.
void node_ds_filter_cb(slotwarden_node_handle *h, const vidl_ds_service_entry *entries, uint32_t count) {
    const uint32_t me = vipc_node_addr();
    vipc_handle_t *t = slotwarden_node_get_transport(h);
    // A connection that stands or is being made is kept: the matching entry is then recognised but
    // starts no second connection.
    const bool busy = t != nullptr && (vipc_is_connected(t) || vipc_is_connecting(t));
    for (uint32_t i = 0; i < count; ++i) {
        vidl_vipc_endpoint ep{};
        // An entry without an endpoint, or with one that does not decode, is passed over and the
        // search goes on with the next.
        if (entries[i].endpoint == nullptr ||
            vidl_vipc_endpoint_decode_ext(&ep, entries[i].endpoint, entries[i].endpoint_size, nullptr, nullptr, 0) != 0)
            continue;
        if (ep.ip_addr != me) continue;
        if (!busy) slotwarden_node_connect_with_endpoint(h, &ep, nullptr);
        return;
    }
}

// A service that is never found or never answers the connection ends the tool like a silent
// reply does, instead of leaving it waiting for good.
void connect_watchdog() {
    // Checks before each of 61 sleeps of one second and once more after the last, so a connection
    // made during the final second still counts. The thread is detached and reads nothing but
    // globals, so it needs nothing from the caller's stack.
    std::thread([] {
        for (int n = 0; n < kReplyWaitSeconds; ++n) {
            if (g_worker_started) return;
            swd_sleep_ms(1000);
        }
        if (g_worker_started) return;
        fprintf(stderr, "ERROR: Unable to connect to Slotwarden %s service (no service answered)\n",
                swd_scope_name(g_hooks.scope));
        swd_leave(1);
    }).detach();
}

// Runs on the loop thread, called by probe_unregistered once the directory has confirmed the
// service. It makes the handle for the chosen scope, hangs the session's callbacks and then the
// tool's on it, and connects last, so that no event can arrive before its callback is in place.
void connect_scope() {
    int64_t rc;
    void *handle = nullptr;
    if (g_hooks.scope == SWD_SCOPE_NODE) {
        slotwarden_node_handle *h = nullptr;
        if ((rc = slotwarden_node_handle_create(&h, g_loop, nullptr)) != 0) {
            fprintf(stderr, "ERROR: Unable to instantiate Slotwarden Node handle (error = 0x%lx)\n", long(rc));
            swd_leave(1);
        }
        slotwarden_node_set_connect_callback(h, node_connect_cb);
        slotwarden_node_set_disconnect_callback(h, node_disconnect_cb);
        slotwarden_node_set_error_callback(h, node_error_cb);
        slotwarden_node_set_ds_endpoint_filter_callback(h, node_ds_filter_cb);
        handle = h;
    } else {
        slotwarden_rack_handle *h = nullptr;
        if ((rc = slotwarden_rack_handle_create(&h, g_loop, nullptr)) != 0) {
            fprintf(stderr, "ERROR: Unable to instantiate Slotwarden Rack handle (error = 0x%lx)\n", long(rc));
            swd_leave(1);
        }
        slotwarden_rack_set_connect_callback(h, rack_connect_cb);
        slotwarden_rack_set_disconnect_callback(h, rack_disconnect_cb);
        slotwarden_rack_set_error_callback(h, rack_error_cb);
        handle = h;
    }
    g_handle = handle;
    if (g_hooks.register_cbs) g_hooks.register_cbs(handle);
    rc = g_hooks.scope == SWD_SCOPE_NODE ? slotwarden_node_connect(static_cast<slotwarden_node_handle *>(handle), nullptr)
                                         : slotwarden_rack_connect(static_cast<slotwarden_rack_handle *>(handle), nullptr);
    // Just -1 is taken as a failure here. With another result the outcome comes later, through the
    // connect callback or, if that stays silent, through the watchdog.
    if (rc == -1) {
        levm_destroy(g_loop);
        fprintf(stderr, "ERROR: Unable to connect to Slotwarden %s service (error = 0x%lx)\n",
                swd_scope_name(g_hooks.scope), long(rc));
        swd_leave(1);
    }
    connect_watchdog();
}

// Before connecting, the directory is asked once whether the service is there: a missing socket,
// a directory nobody answers on, a card address nothing is published at and a chassis without a
// master are known at once, where the stubs would wait for the service in silence.
struct DirectoryProbe {
    ferrowel_ds_handle_t *ds = nullptr;
    std::string socket;  // where the directory was looked for
    std::string origin;  // how that place was chosen
    const char *service = nullptr;
    std::vector<uint32_t> addrs;  // endpoints the directory lists for the service
};
DirectoryProbe g_probe;

std::string ip_text(uint32_t a) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
    return b;
}

// Declared apart from its definition to carry the format attribute, which lets the compiler check
// the arguments against the text. Being noreturn, it also lets the callers go on without a return
// after it. It reads socket and origin from g_probe, so a step that can fail should have set them
// first.
[[noreturn]] void probe_failed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void probe_failed(const char *fmt, ...) {
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    fprintf(stderr, "ERROR: Unable to connect to Slotwarden %s service: %s\n", swd_scope_name(g_hooks.scope), what);
    fprintf(stderr, "       (directory: %s, %s)\n", g_probe.socket.c_str(), g_probe.origin.c_str());
    fprintf(stderr, "       see %s --help for SWD_DS_SOCKET and SWD_NODE_ADDR\n", g_hooks.prog_name);
    swd_leave(1);
}

void probe_connected(ferrowel_ds_handle_t *ds, int32_t status, void *) {
    // The status is read as an errno value of either sign: -2 and 2 both give the text of error 2.
    if (status != 0)
        probe_failed("the directory service does not answer (%s); set SWD_DS_SOCKET to the socket of a running "
                     "chassis", strerror(status < 0 ? -status : status));
    vidl_ds_service_query q{};
    q.service_name = const_cast<char *>(g_probe.service);
    vidl_bit_set(q.present, 0);
    if (ferrowel_ds_register_service_notification(ds, &q, nullptr) != 0)
        probe_failed("the directory service could not be asked");
}

void probe_notified(ferrowel_ds_handle_t *, const vidl_ds_service_publish_info *rec) {
    // Each notification replaces the list, so a repeated one does not double the addresses. A null
    // record leaves the list empty, which probe_unregistered takes as a service that is not
    // published.
    g_probe.addrs.clear();
    for (uint32_t i = 0; rec != nullptr && i < rec->entries_count; ++i) {
        const vidl_ds_service_entry &e = rec->entries[i];
        vidl_vipc_endpoint ep{};
        if (e.endpoint != nullptr &&
            vidl_vipc_endpoint_decode_ext(&ep, e.endpoint, e.endpoint_size, nullptr, nullptr, 0) == 0)
            g_probe.addrs.push_back(ep.ip_addr);
    }
}

void probe_registered(ferrowel_ds_handle_t *ds, const vidl_ds_registration *, int32_t id, int32_t status, void *) {
    // The registration is wanted for its first answer alone. Taking it back straight away makes
    // the reply to that request the mark that the list is complete.
    if (status != 0 || ferrowel_ds_unregister_service_notification(ds, uint32_t(id), nullptr) != 0)
        probe_failed("the directory service refused the look-up (%d)", int(status));
}

// The directory answers a registration, then tells what is published, on one connection in order:
// once the unregistration is answered, every entry there was has been told.
void probe_unregistered(ferrowel_ds_handle_t *ds, const vidl_ds_registration *, int32_t, int32_t, void *) {
    // Node scope needs an entry at this card's own address, and the addresses found are gathered
    // for the message. For rack scope one entry is enough, whatever its address.
    if (g_hooks.scope == SWD_SCOPE_NODE) {
        const uint32_t me = vipc_node_addr();
        bool found = false;
        std::string listed;
        for (uint32_t a : g_probe.addrs) {
            found = found || a == me;
            listed += (listed.empty() ? "" : ", ") + ip_text(a);
        }
        // The texts built inside the call are temporaries that live until the call ends, so their
        // c_str() pointers hold while the message is formatted. An SWD_NODE_ADDR that is set but
        // empty is reported as unset.
        if (!found)
            probe_failed("no card's daemon serves it at %s (SWD_NODE_ADDR%s); %s", ip_text(me).c_str(),
                         getenv("SWD_NODE_ADDR") && *getenv("SWD_NODE_ADDR") ? "" : " unset",
                         listed.empty() ? "the directory lists no card's node-scope service"
                                        : ("set SWD_NODE_ADDR to a card's address: the directory lists " + listed).c_str());
    } else if (g_probe.addrs.empty()) {
        probe_failed("there is no master: no route processor's daemon serves the rack scope");
    }
    ferrowel_ds_handle_destroy(ds);
    g_probe.ds = nullptr;
    connect_scope();
}

void probe_directory() {
    const char *env = getenv("SWD_DS_SOCKET");
    // An empty SWD_DS_SOCKET counts as unset and leads to the run directory as well.
    if (env != nullptr && *env != 0) {
        g_probe.socket = env;
        g_probe.origin = "from SWD_DS_SOCKET";
    } else {
        const std::string run = vtrace_run_dir();
        g_probe.origin = "SWD_DS_SOCKET unset, so the run directory's";
        if (run.empty())
            probe_failed("SWD_DS_SOCKET is not set and there is no run directory to look in; set SWD_DS_SOCKET to "
                         "the directory socket of a running chassis (ROOT/run/swd_dsd.sock under swd_sim run ROOT)");
        g_probe.socket = run + "/" FERROWEL_DS_SOCKET_NAME;
    }
    // Set before connecting, because probe_connected puts this name into its query.
    g_probe.service = g_hooks.scope == SWD_SCOPE_NODE ? SLOTWARDEN_NODE_SERVICE : SLOTWARDEN_RACK_SERVICE;
    struct stat st{};
    // The path is checked before a handle is made, so that a wrong path and a file that is no
    // socket each get their own message instead of a general connection error.
    if (stat(g_probe.socket.c_str(), &st) != 0)
        probe_failed("no directory service socket there (%s); set SWD_DS_SOCKET to the directory socket of a running "
                     "chassis (ROOT/run/swd_dsd.sock under swd_sim run ROOT)", strerror(errno));
    if (!S_ISSOCK(st.st_mode)) probe_failed("that is no socket; set SWD_DS_SOCKET to the directory's socket");
    if (ferrowel_ds_handle_create(&g_probe.ds, g_loop, nullptr) != 0)
        probe_failed("no directory handle could be made");
    ferrowel_ds_set_option(g_probe.ds, FERROWEL_DS_OPT_ADDRESS, g_probe.socket.c_str());
    ferrowel_ds_set_connect_callback(g_probe.ds, probe_connected);
    ferrowel_ds_set_notify_service_callback(g_probe.ds, probe_notified);
    ferrowel_ds_set_registered_service_callback(g_probe.ds, probe_registered);
    ferrowel_ds_set_unregistered_service_callback(g_probe.ds, probe_unregistered);
    if (ferrowel_ds_connect(g_probe.ds, nullptr) != 0) probe_failed("the directory service could not be reached");
}

// A prompt that meets the end of its input has nobody left to answer it: the tool ends.
void read_line(char *buf, size_t len) {
    // The prompt just printed has no newline, so it could otherwise stay in the buffer while the
    // tool waits for the answer.
    fflush(stdout);
    if (fgets(buf, int(len), stdin) == nullptr) {
        printf("\n");
        swd_leave(g_exit_status);
    }
}

// Shows the current value as the default and replaces it with what is typed, so *value must be set
// on entry. The result goes through 64 bits and then uint32_t, which lets a full 32-bit hex word
// in: ffffffff reads as 4294967295 and is stored as -1. Text that does not start with a number
// gives 0.
void prompt_num(const char *label, int *value, int base) {
    char shown[32];
    if (base == 10)
        snprintf(shown, sizeof shown, "(decimal)[%d]", *value);
    else
        snprintf(shown, sizeof shown, "(hex)[0x%x]", static_cast<unsigned>(*value));
    printf("%-24s %17s: ", label, shown);
    char line[120];
    read_line(line, sizeof line);
    // fgets keeps the newline, so a bare Enter arrives as "\n" and leaves the value as it was.
    if (strcmp(line, "\n") == 0) return;
    *value = static_cast<int>(static_cast<uint32_t>(strtoll(line, nullptr, base)));
}

}  // namespace

const char *swd_scope_name(int scope) {
    switch (scope) {
    case SWD_SCOPE_NONE: return "None";
    case SWD_SCOPE_NODE: return "Node Scope";
    case SWD_SCOPE_RACK: return "Rack Scope";
    default: return "Unknown";
    }
}

void swd_session_env_help() {
    printf("\n\tEnvironment:\n"
           "\t  SWD_DS_SOCKET  the directory service's socket, where the services are found (on a\n"
           "\t                 simulated chassis ROOT/run/swd_dsd.sock); unset: the run directory's\n"
           "\t  SWD_NODE_ADDR  the address of the card the tool runs on, whose node-scope service -n\n"
           "\t                 asks (127.0.0.<slot+2> on a simulated chassis); unset: 127.0.0.1\n");
}

void swd_leave(int status) {
    // _exit does not flush the stdio buffers, so output not yet written would be lost without
    // these two calls. It also skips static destructors, which matters because detached threads
    // may still be using the mutex, the condition and the other globals.
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

int swd_exit_status() { return g_exit_status; }

void swd_session_run(const swd_session_hooks &hooks) {
    // Copied first: the probe, the connect callbacks, the watchdog and the worker read the hooks
    // from the global.
    g_hooks = hooks;
    g_loop = levm_create("client-levm", 0);
    if (g_loop == nullptr) {
        fprintf(stderr, "ERROR: Unable to instantiate client levm. levm_create(\"client-levm\", 0) --> NULL\n");
        swd_leave(1);
    }
    // Starts the look-up; its callbacks and the connection that follows are served by the loop
    // entered next.
    probe_directory();
    levm_block(g_loop);
    swd_leave(g_exit_status);
}

// The status goes from 0 to 1 and nothing here sets it back, so one failure decides the exit
// status of the whole run, even if later exchanges succeed.
void swd_mark_failed() { g_exit_status = 1; }

// Must come before the request is handed over. If it came after, it could wipe out a reply that
// had already arrived, and the wait would run into its timeout.
void swd_reply_begin() { g_reply_done = false; }

bool swd_reply_pending() { return !g_reply_done; }

void swd_reply_finish(bool failed) {
    // Set before g_reply_done, so that a worker woken by the end of the exchange already sees the
    // failure.
    if (failed) g_exit_status = 1;
    std::lock_guard<std::mutex> g(g_wait_mu);
    g_reply_done = true;
    g_wait_cv.notify_all();
}

// The seconds are counted on the clock seam by a timer thread of this wait alone, while the
// worker sleeps on a condition the reply handlers signal: a reply is taken at once, not at the
// next second.
void swd_wait_for_reply() {
    // Must be called off the loop thread: the reply callbacks that end the wait run there and
    // would be blocked by it. The timer thread carries this wait's number by value, since it can
    // outlive the call by up to one sleep.
    const uint64_t gen = ++g_wait_gen;
    g_timed_out = false;
    std::thread([gen] {
        uint64_t seen = g_progress;
        for (int n = 0;; ++n) {
            if (g_reply_done || g_wait_gen != gen) return;
            // Tested before the limit, so progress made during the last second still counts. The
            // count returns to 0 and a full 61 sleeps follow: progress noticed at n = 30 moves the
            // limit to 61 s after that check.
            if (g_progress != seen) seen = g_progress, n = 0;
            if (n == kReplyWaitSeconds) break;
            swd_sleep_ms(1000);
        }
        std::lock_guard<std::mutex> g(g_wait_mu);
        // Tested again under the lock, which the waiter also holds when it moves the number on. A
        // timer that runs out just as its wait ends therefore cannot time out the next one.
        if (g_wait_gen == gen) g_timed_out = true;
        g_wait_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(g_wait_mu);
    g_wait_cv.wait(lk, [] { return g_reply_done || g_timed_out; });
    // After a timeout g_reply_done stays false, so swd_reply_pending still reports the exchange as
    // open until a late reply finishes it or a new exchange begins.
    if (!g_reply_done) {
        fprintf(stderr, "ERROR: Timeout waiting for Slotwarden CAPI server reply\n");
        g_exit_status = 1;
    }
    ++g_wait_gen;  // this wait's timer stops at its next check
}

void swd_reply_progress() { ++g_progress; }

void swd_discard_input() {
    // Drops keys typed ahead, but just on a terminal; piped or redirected input is left whole.
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

void prompt_dec(const char *label, int *value) { prompt_num(label, value, 10); }
void prompt_hex(const char *label, int *value) { prompt_num(label, value, 16); }

int prompt_yes_no(const char *fmt, ...) {
    printf("\n");
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    for (;;) {
        printf(" [y/n] ");
        fflush(stdout);
        int c = getchar();
        // The end of the input keeps the status gathered so far, whereas the byte value 3 below
        // ends the tool with 0 whatever happened before.
        if (c == EOF) swd_leave(g_exit_status);
        if (c == 3) {
            printf("\n");
            swd_leave(0);
        }
        // The letter is followed by one more read that takes the newline of the typed line: "y"
        // and Enter are two characters, and the second would otherwise answer the next prompt.
        if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
            printf("\n");
            (void)getchar();
            return c == 'y' || c == 'Y';
        }
        printf("\nPress 'y' to continue or 'n' to abort");
    }
}

const char *ack_reason(const vidl_swd_req_ack &ack, char *buf, size_t len) {
    // The text returned belongs either to the reply or to buf, so the caller must use it while
    // both still exist. Without an error text, a status of 5 gives "status = 5".
    if (has(ack, VIDL_SWD_REQ_ACK_ERROR_TEXT_BIT) && ack.error_text != nullptr) return ack.error_text;
    snprintf(buf, len, "status = %d", ack.status);
    return buf;
}

bool swd_reply_lost(int32_t status, const void *msg, const char *text) {
    // Prints and tells, no more: the exchange stays open and the run unmarked until the callback
    // calls swd_reply_finish itself.
    if (status == 0 && msg != nullptr) return false;
    fputs(text, stderr);
    return true;
}

void swd_send_checked(int rc, const char *what) {
    if (rc == 0) return;
    fprintf(stderr, "ERROR: Failed to send the %s\n", what);
    // No reply will come for a request that was not sent; ending the exchange here wakes the
    // worker at once instead of after 61 s.
    swd_reply_finish(true);
}

void swd_parse_options(int argc, char **argv, const char *opts, const std::function<void(int, const char *)> &take,
                       void (*usage_error)()) {
    // The leading colon makes getopt return ':' for a missing value instead of '?', which keeps
    // the two errors apart: "n:v" becomes ":n:v". getopt keeps its position in globals, so this is
    // meant for one pass over the command line.
    const std::string letters = std::string(":") + opts;
    opterr = 0;
    int c;
    while ((c = getopt(argc, argv, letters.c_str())) != -1) {
        if (c == ':') {
            fprintf(stderr, "ERROR: option '-%c' needs a value\n", optopt);
            usage_error();
        } else if (c == '?') {
            fprintf(stderr, "Sorry, unrecognized option '%c'\n", optopt);
            usage_error();
        } else {
            take(c, optarg);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "ERROR: unexpected argument '%s'\n", argv[optind]);
        usage_error();
    }
}

void swd_slot_location(int slot, char *buf, size_t len) {
    uint32_t id = 0, type = 0, index = 0;
    nodeid_rack_t rack = 0;
    nodeid_t node{};
    // The steps run from left to right and stop at the first failure, so a negative slot is not
    // converted to unsigned and the node is destroyed below just when it was really created.
    bool ok = slot >= 0 && interpret_backplane_slotid(uint32_t(slot), 0, &id, &type, &index) == 0 &&
              nodeid_rack_create(0, 0, &rack) == 0 && nodeid_create(rack, id, 0, &node) == 0;
    if (ok) {
        ok = nodeid_to_str_external(node, buf, len) == 0;
        nodeid_destroy(&node);
    }
    if (!ok) snprintf(buf, len, "0/%d", slot);
}

int swd_location_slot(const char *text) {
    nodeid_t node{};
    if (nodeid_from_str_external(text, &node) != 0) {
        fprintf(stderr, "ERROR: Invalid location of \"%s\"\n", text);
        return -1;
    }
    uint32_t slot = 0;
    // The slot is compared after the extraction has succeeded. The limit protects the tools' card
    // tables, which are indexed with the result: 31 is the highest slot accepted.
    if (extract_backplane_slotid(node, &slot) != 0 || slot >= uint32_t(kSwdSlots)) {
        fprintf(stderr, "ERROR: Failed to extract backplane slot ID from location \"%s\"\n", text);
        return -1;
    }
    return int(slot);
}

bool swd_check_partial_list(uint32_t presence, int listed, const char *consequence) {
    // Counts the set bits, one per card present. A word of 0x2D has four; with three cards listed,
    // one is missing and the text reads "1 card has". Equal counts pass without a message.
    const int present = __builtin_popcount(presence);
    if (present > listed) {
        const int missing = present - listed;
        printf("WARNING: getting partial OIR list, %d card%s not yet synced its IDPROM data to Slotwarden. Depending "
               "on the state of the card, %s\n",
               missing, missing == 1 ? " has" : "s have", consequence);
    } else if (present < listed) {
        fprintf(stderr, "ERROR: getting more cards in OIR list than presence map. Exiting!\n");
        // The message speaks of exiting, but the function just returns false; ending the tool is
        // left to the caller.
        return false;
    }
    return true;
}

int swd_listed_slot(const vidl_cardinfo &ci) {
    // The slot is unsigned, so the upper bound is the one check needed.
    if (ci.slot < uint32_t(kSwdSlots)) return int(ci.slot);
    fprintf(stderr, "WARNING: OIR list entry with invalid slot number of %u ignored\n", ci.slot);
    return -1;
}

void swd_copy_pid(char (&dst)[19], const vidl_cardinfo &ci) {
    // dst is a reference to the array, not a pointer, so sizeof gives 19: snprintf cuts a longer
    // id after 18 characters and adds the terminator. A null id becomes an empty text.
    snprintf(dst, sizeof dst, "%s", ci.pid != nullptr ? ci.pid : "");
}

// The worker's requests leave from the loop thread, where the transport does its writing: a
// request written from another thread while the loop serves the connection can stay queued.
bool swd_exchange(std::function<int()> send, const char *what) {
    struct Item {
        std::function<int()> send;
        const char *what;
    };
    // Call this from the worker, not from the loop thread, which has to be free to run the item
    // and the reply callback. The exchange is opened before the item is queued because the loop
    // may send it and take the reply before this function reaches its wait.
    swd_reply_begin();
    // On the heap because a wait that times out can return before the loop has run the item. For
    // the same reason, what and anything send refers to must stay valid until then; a string
    // literal does for what.
    auto *item = new Item{std::move(send), what};
    auto run = [](void *arg) {
        auto *it = static_cast<Item *>(arg);
        swd_send_checked(it->send(), it->what);
        delete it;
    };
    // Once queued, the item belongs to run, which deletes it after sending. If queueing fails, run
    // will not be called, so the item is deleted here and the exchange ended as failed; the wait
    // below then returns at once.
    if (levm_delayed_ev_item_enqueue(g_loop, run, item) != 0) {
        delete item;
        swd_send_checked(-1, what);
    }
    swd_wait_for_reply();
    return !swd_reply_pending() && g_exit_status == 0;
}
