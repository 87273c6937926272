// swd_client_tool core: command line, connection to one of the daemon's two services, the worker
// thread that sends requests while the event loop runs the reply callbacks, menus and prompts.
#include "swd_client_tool.h"

#include <getopt.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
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
#include "swd_seams.h"
#include "vtrace.h"

swd_client_ctx g_ctx;

namespace {

levm_t *g_loop = nullptr;
std::atomic<int> g_exit_status{0};
std::atomic<bool> g_worker_started{false};
std::mutex g_wait_mu;
std::condition_variable g_wait_cv;
std::atomic<uint64_t> g_wait_gen{0};
std::atomic<bool> g_timed_out{false};

// Seconds a reply is awaited, one check before each.
constexpr int kReplyWaitSeconds = 61;

const char *scope_name(int scope) {
    switch (scope) {
    case SWD_SCOPE_NONE: return "None";
    case SWD_SCOPE_NODE: return "Node Scope";
    case SWD_SCOPE_RACK: return "Rack Scope";
    default: return "Unknown";
    }
}

const swd_client_cmd *table(int scope, int *n) {
    if (scope == SWD_SCOPE_NODE) {
        *n = swd_node_cmd_count;
        return swd_node_cmds;
    }
    *n = swd_rack_cmd_count;
    return swd_rack_cmds;
}

void client_usage() {
    printf("\nSlotwarden Client Tool - v0.1.0 (Dec 2026)\n");
    printf("\nUSAGE: %s [-h] | {-n | -r} [ -c <cmd> ...]\n\n\t-h: print this help or help for a specific command\n"
           "\t-n: connecto to slotwarden node scope CAPI service\n\t-r: connecto to slotwarden rack scope CAPI service\n"
           "\t-c: specify CAPI command to execute\n",
           g_ctx.prog_name);
    for (int scope : {SWD_SCOPE_NODE, SWD_SCOPE_RACK}) {
        int n = 0;
        const swd_client_cmd *t = table(scope, &n);
        printf("\t    %s Commands:\n", scope_name(scope));
        for (int i = 0; i < n; ++i) printf("\t      * \"%s\": %s \n", t[i].name, t[i].desc);
    }
    printf("\n\tOne command's own options: %s {-n | -r} -h -c <cmd>\n", g_ctx.prog_name);
    printf("\n\tEnvironment:\n"
           "\t  SWD_DS_SOCKET  the directory service's socket, where the services are found (on a\n"
           "\t                 simulated chassis ROOT/run/swd_dsd.sock); unset: the run directory's\n"
           "\t  SWD_NODE_ADDR  the address of the card the tool runs on, whose node-scope service -n\n"
           "\t                 asks (127.0.0.<slot+2> on a simulated chassis); unset: 127.0.0.1\n");
    printf("\n");
}

[[noreturn]] void leave(int status) {
    fflush(stdout);
    fflush(stderr);
    _exit(status);
}

void leave_loop() { levm_exit_from_block(g_loop, 0); }

const swd_client_cmd *find_command(const char *name) {
    if (g_ctx.scope == SWD_SCOPE_NONE) {
        fprintf(stderr, "ERROR: please specified rack/node scope option first ('-r' or '-n') before other arguments\n");
        leave(1);
    }
    int n = 0;
    const swd_client_cmd *t = table(g_ctx.scope, &n);
    for (int i = 0; i < n; ++i)
        if (strcmp(t[i].name, name) == 0) return &t[i];
    fprintf(stderr, "ERROR: invalid command name of '%s' for %s CAPI service\n", name, scope_name(g_ctx.scope));
    client_usage();
    leave(1);
}

// A numeric option: the whole text a number of 0..max in the base (a "0x" prefix in base 16).
// Anything else, a sign included, is refused with the usage.
int number_arg(char opt, const char *text, int base, long long max) {
    char *end = nullptr;
    errno = 0;
    long long v = strtoll(text, &end, base);
    if (text[0] == '-' || text[0] == '+' || end == text || *end != '\0' || errno != 0 || v < 0 || v > max) {
        fprintf(stderr, "ERROR: invalid value '%s' for option '-%c'\n", text, opt);
        client_usage();
        leave(1);
    }
    return static_cast<int>(static_cast<uint32_t>(v));
}

void worker(swd_client_ctx *ctx) {
    if (!ctx->interactive) {
        ctx->cmd->execute(ctx);
        swd_wait_for_reply();
        leave_loop();
        return;
    }
    int n = 0;
    const swd_client_cmd *t = table(ctx->scope, &n);
    int choice = 0;
    for (;;) {
        printf("\n\nSlotwarden %s Client Main Menu\n", ctx->scope == SWD_SCOPE_NODE ? "Node Scope" : "Rack Scope");
        printf("\t 0 ] Exit\n");
        for (int i = 0; i < n; ++i) printf("\t %-2d] %s \n", i + 1, t[i].desc);
        printf("\n");
        prompt_dec("Enter CAPI command", &choice);
        if (choice == 0) {
            leave_loop();
            return;
        }
        printf("\n");
        if (choice >= 1 && choice <= n) {
            ctx->reply_done = 0;
            t[choice - 1].execute(ctx);
            swd_discard_input();
            swd_wait_for_reply();
        } else {
            fprintf(stderr, "ERROR: Invalid CAPI command of '%d' was selected\n", choice);
        }
    }
}

// The stubs call the connect callback again after a reconnection: the worker runs once.
void on_connected(void *handle, const char *what, const char *thread_err) {
    printf("Connected to slotwarden via %s Scoped CAPI Service.\n", what);
    fflush(stdout);
    g_ctx.handle = handle;
    if (g_worker_started.exchange(true)) return;
    try {
        std::thread(worker, &g_ctx).detach();
    } catch (...) {
        fprintf(stderr, "%s", thread_err);
        leave_loop();
        leave(1);
    }
}

void on_disconnect() {
    printf("Disconnecting from slotwarden process\n");
    // An exchange cut short is a failure, in menu mode as in one-shot mode.
    if (!g_ctx.reply_done) g_exit_status = 1;
    leave_loop();
}

void node_connect_cb(slotwarden_node_handle *h, int32_t status, void *ctx) {
    if (status != 0) {
        fprintf(stderr, "ERROR: Client failed to connect ctx = %p)\n", ctx);
        leave_loop();
        leave(1);
    }
    on_connected(h, "Node", "ERROR: Failed to start node client thread\n");
}
void rack_connect_cb(slotwarden_rack_handle *h, int32_t status, void *ctx) {
    if (status != 0) {
        fprintf(stderr, "ERROR: Client failed to connect (ctx = %p)\n", ctx);
        leave_loop();
        leave(1);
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
    const bool busy = t != nullptr && (vipc_is_connected(t) || vipc_is_connecting(t));
    for (uint32_t i = 0; i < count; ++i) {
        vidl_vipc_endpoint ep{};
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
    std::thread([] {
        for (int n = 0; n < kReplyWaitSeconds; ++n) {
            if (g_worker_started) return;
            swd_sleep_ms(1000);
        }
        if (g_worker_started) return;
        fprintf(stderr, "ERROR: Unable to connect to Slotwarden %s service (no service answered)\n",
                scope_name(g_ctx.scope));
        leave(1);
    }).detach();
}

void connect_scope() {
    int n = 0;
    const swd_client_cmd *t = table(g_ctx.scope, &n);
    int64_t rc;
    if (g_ctx.scope == SWD_SCOPE_NODE) {
        slotwarden_node_handle *h = nullptr;
        if ((rc = slotwarden_node_handle_create(&h, g_loop, nullptr)) != 0) {
            fprintf(stderr, "ERROR: Unable to instantiate Slotwarden Node handle (error = 0x%lx)\n", long(rc));
            leave(1);
        }
        slotwarden_node_set_connect_callback(h, node_connect_cb);
        slotwarden_node_set_disconnect_callback(h, node_disconnect_cb);
        slotwarden_node_set_error_callback(h, node_error_cb);
        slotwarden_node_set_ds_endpoint_filter_callback(h, node_ds_filter_cb);
        g_ctx.handle = h;
    } else {
        slotwarden_rack_handle *h = nullptr;
        if ((rc = slotwarden_rack_handle_create(&h, g_loop, nullptr)) != 0) {
            fprintf(stderr, "ERROR: Unable to instantiate Slotwarden Rack handle (error = 0x%lx)\n", long(rc));
            leave(1);
        }
        slotwarden_rack_set_connect_callback(h, rack_connect_cb);
        slotwarden_rack_set_disconnect_callback(h, rack_disconnect_cb);
        slotwarden_rack_set_error_callback(h, rack_error_cb);
        g_ctx.handle = h;
    }
    void *h = g_ctx.handle;
    for (int i = 0; i < n; ++i) {
        g_ctx.handle = h;
        if (t[i].register_cbs) t[i].register_cbs(&g_ctx);
    }
    g_ctx.handle = h;
    rc = g_ctx.scope == SWD_SCOPE_NODE ? slotwarden_node_connect(node_h(), nullptr) : slotwarden_rack_connect(rack_h(), nullptr);
    if (rc == -1) {
        levm_destroy(g_loop);
        fprintf(stderr, "ERROR: Unable to connect to Slotwarden %s service (error = 0x%lx)\n", scope_name(g_ctx.scope),
                long(rc));
        leave(1);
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

[[noreturn]] void probe_failed(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void probe_failed(const char *fmt, ...) {
    char what[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(what, sizeof what, fmt, ap);
    va_end(ap);
    fprintf(stderr, "ERROR: Unable to connect to Slotwarden %s service: %s\n", scope_name(g_ctx.scope), what);
    fprintf(stderr, "       (directory: %s, %s)\n", g_probe.socket.c_str(), g_probe.origin.c_str());
    fprintf(stderr, "       see %s --help for SWD_DS_SOCKET and SWD_NODE_ADDR\n", g_ctx.prog_name);
    leave(1);
}

void probe_connected(ferrowel_ds_handle_t *ds, int32_t status, void *) {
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
    if (status != 0 || ferrowel_ds_unregister_service_notification(ds, uint32_t(id), nullptr) != 0)
        probe_failed("the directory service refused the look-up (%d)", int(status));
}

// The directory answers a registration, then tells what is published, on one connection in order:
// once the unregistration is answered, every entry there was has been told.
void probe_unregistered(ferrowel_ds_handle_t *ds, const vidl_ds_registration *, int32_t, int32_t, void *) {
    if (g_ctx.scope == SWD_SCOPE_NODE) {
        const uint32_t me = vipc_node_addr();
        bool found = false;
        std::string listed;
        for (uint32_t a : g_probe.addrs) {
            found = found || a == me;
            listed += (listed.empty() ? "" : ", ") + ip_text(a);
        }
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
    g_probe.service = g_ctx.scope == SWD_SCOPE_NODE ? SLOTWARDEN_NODE_SERVICE : SLOTWARDEN_RACK_SERVICE;
    struct stat st{};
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

}  // namespace

const swd_name_row *swd_lookup(const swd_name_row *rows, int n, const char *text) {
    if (text == nullptr) return nullptr;
    for (int i = 0; i < n; ++i)
        if (strncmp(text, rows[i].name, strlen(rows[i].name)) == 0) return &rows[i];
    return nullptr;
}

void swd_mark_failed() { g_exit_status = 1; }

void swd_reply_finish(bool failed) {
    if (failed) g_exit_status = 1;
    std::lock_guard<std::mutex> g(g_wait_mu);
    g_ctx.reply_done = 1;
    g_wait_cv.notify_all();
}

// The seconds are counted on the clock seam by a timer thread of this wait alone, while the
// worker sleeps on a condition the reply handlers signal: a reply is taken at once, not at the
// next second.
void swd_wait_for_reply() {
    const uint64_t gen = ++g_wait_gen;
    g_timed_out = false;
    std::thread([gen] {
        for (int n = 0;; ++n) {
            if (g_ctx.reply_done || g_wait_gen != gen) return;
            if (n == kReplyWaitSeconds) break;
            swd_sleep_ms(1000);
        }
        std::lock_guard<std::mutex> g(g_wait_mu);
        if (g_wait_gen == gen) g_timed_out = true;
        g_wait_cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(g_wait_mu);
    g_wait_cv.wait(lk, [] { return g_ctx.reply_done || g_timed_out; });
    if (!g_ctx.reply_done) {
        fprintf(stderr, "ERROR: Timeout waiting for Slotwarden CAPI server reply\n");
        g_exit_status = 1;
    }
    ++g_wait_gen;  // this wait's timer stops at its next check
}

void swd_discard_input() {
    if (isatty(STDIN_FILENO)) tcflush(STDIN_FILENO, TCIFLUSH);
}

namespace {

// A prompt that meets the end of its input has nobody left to answer it: the tool ends.
void read_line(char *buf, size_t len) {
    fflush(stdout);
    if (fgets(buf, int(len), stdin) == nullptr) {
        printf("\n");
        leave(g_exit_status);
    }
}

void prompt_num(const char *label, int *value, int base) {
    char shown[32];
    if (base == 10)
        snprintf(shown, sizeof shown, "(decimal)[%d]", *value);
    else
        snprintf(shown, sizeof shown, "(hex)[0x%x]", static_cast<unsigned>(*value));
    printf("%-24s %17s: ", label, shown);
    char line[120];
    read_line(line, sizeof line);
    if (strcmp(line, "\n") == 0) return;
    *value = static_cast<int>(static_cast<uint32_t>(strtoll(line, nullptr, base)));
}

}  // namespace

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
        if (c == EOF) leave(g_exit_status);
        if (c == 3) {
            printf("\n");
            leave(0);
        }
        if (c == 'y' || c == 'Y' || c == 'n' || c == 'N') {
            printf("\n");
            (void)getchar();
            return c == 'y' || c == 'Y';
        }
        printf("\nPress 'y' to continue or 'n' to abort");
    }
}

int main(int argc, char **argv) {
    g_ctx.prog_name = argv[0];
    g_ctx.interactive = 1;
    g_ctx.scope = SWD_SCOPE_NONE;
    g_ctx.reply_done = 0;
    g_ctx.slot = g_ctx.addr = g_ctx.data = g_ctx.end_addr = g_ctx.reg_count = -1;
    for (int i = 1; i < argc; ++i)
        if (strcmp(argv[i], "--help") == 0) {
            client_usage();
            return 0;
        }
    opterr = 1;
    int c;
    while ((c = getopt(argc, argv, "hnrc:o:s:t:a:d:e:v:m:b:x")) != -1) {
        switch (c) {
        case 'h': g_ctx.help = 1; break;
        case 'n': g_ctx.scope = SWD_SCOPE_NODE; break;
        case 'r': g_ctx.scope = SWD_SCOPE_RACK; break;
        case 'c':
            g_ctx.cmd = find_command(optarg);
            g_ctx.interactive = 0;
            break;
        case 's': g_ctx.slot = number_arg('s', optarg, 10, INT_MAX); break;
        case 't': g_ctx.target = optarg; break;
        case 'a':
            g_ctx.addr = number_arg('a', optarg, 16, UINT32_MAX);
            g_ctx.addr_given = true;
            break;
        case 'd':
            g_ctx.data = number_arg('d', optarg, 16, UINT32_MAX);
            g_ctx.data_given = true;
            break;
        case 'e':
            g_ctx.end_addr = number_arg('e', optarg, 16, UINT32_MAX);
            g_ctx.end_given = true;
            break;
        case 'v': g_ctx.reg_count = number_arg('v', optarg, 10, INT_MAX); break;
        case 'm': g_ctx.reset_mode = optarg; break;
        case 'b': g_ctx.boot_mode = optarg; break;
        case 'x': g_ctx.hex_dump = 1; break;
        default:
            fprintf(stderr, "Sorry, unrecognized option '%c'\n", c);
            client_usage();
            leave(1);
        }
    }
    if (optind < argc) {
        fprintf(stderr, "ERROR: unexpected argument '%s'\n", argv[optind]);
        client_usage();
        leave(1);
    }
    if (g_ctx.help) {
        if (g_ctx.cmd && g_ctx.cmd->usage)
            g_ctx.cmd->usage(&g_ctx);
        else
            client_usage();
        leave(0);
    }
    if (g_ctx.scope == SWD_SCOPE_NONE) {
        fprintf(stderr, "ERROR: need to specify a service type to connect to (node or rack)\n");
        client_usage();
        leave(1);
    }
    if (!g_ctx.interactive && g_ctx.cmd->check_args && g_ctx.cmd->check_args(&g_ctx) != 1) {
        if (g_ctx.cmd->usage) g_ctx.cmd->usage(&g_ctx);
        leave(1);
    }
    g_loop = levm_create("client-levm", 0);
    if (g_loop == nullptr) {
        fprintf(stderr, "ERROR: Unable to instantiate client levm. levm_create(\"client-levm\", 0) --> NULL\n");
        leave(1);
    }
    if (g_ctx.interactive) {
        g_ctx.slot = g_ctx.addr = g_ctx.data = g_ctx.end_addr = g_ctx.reg_count = 0;
        g_ctx.reply_done = 1;  // no exchange yet: a disconnect at the first menu is no failure
    }
    probe_directory();
    levm_block(g_loop);
    leave(g_exit_status);
}
