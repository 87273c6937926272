// The PCIe link monitor: registers with the node's AER event server, turns each event record into
// a fault of the PCIe fault library, and keeps a size-capped log.
#include "linkmonsys.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "levm.h"
#include "pcie_fm.h"
#include "platform_local.h"
#include "swd_seams.h"
#include "ysm.h"

// Turns a TCP stream of fixed-size link records into raised or cleared faults, using two threads.
// linkmonsys_main parses the options, opens the trace and log, registers its callbacks on one
// event loop and blocks there. The first good node id from the platform-local service initialises
// the fault library and starts the second thread, which connects, registers, reads records and
// passes each complete one to linkmonsys_callback_handler. That handler logs the record, picks a
// fault tag and declares it, unless a shutdown has begun. The node id and shutdown flag cross
// between the threads as atomics, and g_log_mu guards the log state.
#define TP (__COUNTER__)

extern "C" {
vtrace_hdl_t linkmon_trace = nullptr;
// Null means logging is off. The log functions test and change it under g_log_mu.
FILE *stdpcie = nullptr;
// At 0 nothing is logged, at 1 only log_message2 lines, and from 2 log_message lines as well.
uint32_t pcie_debug_level = 0;
// In bytes, 256 KiB. The size is tested before a write, so the last line may pass the cap: at
// 262100 a 100-byte line still goes out, and the next call finds 262200 and closes the file.
uint32_t max_pcie_logfile_len = 262144;
pm_handle_t pm_handle = nullptr;
uint64_t my_nodeid = 0;
pthread_t linkmon_tid;
// Set on a process-manager event and read on the event thread, hence the atomic builtins on a
// plain exported byte. No code here sets it back to 0.
uint8_t linkmonsys_pm_shutdown_started = 0;
uint16_t linkmonsys_server_port = LINKMON_PORT;
// Null selects LINKMON_LOG_FILE, which is opened through swd_fopen instead of plain fopen.
const char *linkmonsys_log_path = nullptr;

ysm_msg_rec_t ysm_msg_rec_lm_linkmon_error = {0, uintptr_t("Linkmon error for device : %s"), 0, uintptr_t("LM"),
                                              uintptr_t("LIBRARY"), uintptr_t("LINKMON_ERROR"), uint64_t(3) << 16, 0,
                                              0x19200000};
const ysm_msg_rec_t *get_ysm_msg_rec_lm_linkmon_error(void) { return &ysm_msg_rec_lm_linkmon_error; }
}

namespace {

constexpr const char kProcess[] = "linkmonsys_pqx";
constexpr uint32_t kAgent = PCIE_FM_AGENT_LINKMON, kSoakMs = 2500, kUeSoakMask = 0x3FFF031;
// kLinkChangeMask is the union of the three masks after it: 0x2000 | 0x3F0 | 0xF = 0x23FF.
// linkmonsys_get_fault_details relies on this, so a new bit needs both a mask and a branch there.
constexpr uint32_t kLinkChangeMask = 0x23FF, kLinkActive = 0x2000, kSpeedBits = 0xF, kWidthBits = 0x3F0;
constexpr uint32_t kKindAhci = 3, kKindSeparateLinkDown = 4;

levm_t *g_loop = nullptr;
std::mutex g_log_mu;
// g_log_full is kept apart from a null stdpcie so that linkmonsys_open_log can tell a log that hit
// its cap from one not yet opened.
bool g_log_is_file = false, g_log_full = false;
uint64_t g_log_size = 0;
std::atomic<bool> g_stop{false};
// The connected socket, or -1. It is published so that linkmonsys_stop_wait_thread can wake a recv
// that is blocked on the other thread.
std::atomic<int> g_sock{-1};
// Set once pcie_fm_init has succeeded; it keeps repeated node ids from initialising the library or
// starting a thread again.
std::atomic<bool> g_fm_ready{false};
std::string g_server = LINKMON_DEFAULT_SERVER;

template <typename... A> void trace(const char *fmt, A... args) { vtrace_line(linkmon_trace, TP, fmt, args...); }

// The caller holds g_log_mu.
void write_prefixed_locked(const char *tag, const char *msg) {
    if (!stdpcie) return;
    char prefix[96];
    pcie_fm_log_prefix(prefix, sizeof prefix, tag);
    const int n = fprintf(stdpcie, "%s", prefix);
    // Bytes are counted only when both writes succeeded, so the total is an estimate of the file
    // size that needs no fstat per line.
    if (fputs(msg, stdpcie) >= 0 && n >= 0) g_log_size += uint64_t(n) + strlen(msg);
    fflush(stdpcie);
}

// The file has reached its cap: one last line, then no logging for the life of the process.
void logs_full_locked() {
    // This must come before the fclose, because write_prefixed_locked does nothing once stdpcie is
    // null.
    if (pcie_debug_level > 1) write_prefixed_locked("", "PCIE LOGS FULL, File Size Exceeded\n");
    fclose(stdpcie);
    stdpcie = nullptr;
    g_log_full = true;
}

// Both log functions end here. The mutex is not recursive, so code that already holds g_log_mu
// must use trace() or the _locked helpers. errno is restored on exit, so logging does not disturb
// a caller that still has to read it.
void vlog(uint32_t min_level, const char *tag, const char *fmt, va_list ap) {
    const int saved = errno;
    std::lock_guard<std::mutex> g(g_log_mu);
    if (stdpcie && pcie_debug_level >= min_level) {
        // Checked on every write, not only at open: a long run must not grow the file without end.
        if (g_log_is_file && g_log_size >= max_pcie_logfile_len) {
            logs_full_locked();
        } else {
            // A longer message is cut to 255 characters, whatever the size of the caller's own
            // buffer.
            char msg[256];
            vsnprintf(msg, sizeof msg, fmt, ap);
            write_prefixed_locked(tag, msg);
        }
    }
    errno = saved;
}

int sock_error(int fd, const char *what, const char *tr) {
    // Taken before close() and the logging can change it. An errno of 0 becomes EIO, since a
    // return of 0 from wait_once means that the server closed the connection.
    const int err = errno ? errno : EIO;
    if (fd >= 0) close(fd);
    log_message2("%s: %s = %d\n", "pcie_linkmon_wait", what, err);
    trace(tr);
    return err;
}

// One connection; *registered tells whether the server took our registration.
int wait_once(const char *address, bool *registered) {
    static const char kFn[] = "pcie_linkmon_wait";
    *registered = false;
    // Both null and an empty string select the default address.
    const char *addr = address && *address ? address : LINKMON_DEFAULT_SERVER;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(linkmonsys_server_port);
    // inet_pton takes dotted IPv4 only, so a host name such as "localhost" ends here with 89.
    if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) {
        log_message2("%s: Cannot decode %s\n", kFn, addr);
        return 89;
    }
    errno = 0;
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return sock_error(-1, "socket error", "LINKMON WAIT Error Client Socket\n");
    trace("LINKMON WAIT Got Client Socket\n");
    if (connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
        return sock_error(fd, "connect error", "LINKMON WAIT Error Client->Server Connect\n");
    trace("LINKMON WAIT Client->Server Connected\n");
    // Published only after connect, so a stop request cannot interrupt a connect in progress.
    g_sock.store(fd);
    // 0x1234 << 48, little-endian.
    static const uint8_t kRegister[8] = {0, 0, 0, 0, 0, 0, 0x34, 0x12};
    errno = 0;
    // Without MSG_NOSIGNAL, a server that has already closed would raise SIGPIPE, whose default
    // action ends the whole process.
    const ssize_t sent = send(fd, kRegister, sizeof kRegister, MSG_NOSIGNAL);
    if (sent != ssize_t(sizeof kRegister)) {
        // A short send sets no errno, so it is reported as 5.
        const int err = sent < 0 ? errno : 5;
        // Withdrawn before the close, because the kernel may give the same descriptor number to
        // another file straight afterwards.
        g_sock.store(-1);
        close(fd);
        log_message2("%s: send len = %ld err = %d\n", kFn, long(sent), err);
        trace("LINKMON WAIT Error Client->Server AER\n");
        return err;
    }
    trace("LINKMON WAIT Registered Client->Server AER\n");
    *registered = true;
    int rc = 0;
    for (;;) {
        linkmon_aer_event_t ev;
        memset(&ev, 0, sizeof ev);
        auto *buf = reinterpret_cast<uint8_t *>(&ev);
        // A stream: a record may arrive in several pieces. Only its end in mid-record is short.
        size_t got = 0;
        ssize_t n = 0;
        while (got < sizeof ev) {
            // Asks only for what is still missing, so bytes of the next record stay in the socket.
            // If 100 of the 480 bytes arrive first, the next call asks for 380.
            n = recv(fd, buf + got, sizeof ev - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += size_t(n);
        }
        if (got == sizeof ev) {
            trace("LINKMON WAIT Client Callback called\n");
            // Runs on this thread, so records are handled strictly in arrival order and the next
            // one is not read until this returns.
            linkmonsys_callback_handler(&ev);
            continue;
        }
        // End of stream between two records is a normal close and returns 0. The branches below
        // cover a recv error and a stream that ended inside a record, for instance after 100
        // bytes.
        if (n == 0 && got == 0) {
            log_message2("%s: recv eof\n", kFn);
            trace("LINKMON WAIT Error Client recv eof\n");
            rc = 0;
        } else if (n < 0) {
            // Saved before the trace and log calls, which may change errno.
            rc = errno;
            trace("LINKMON WAIT Error Client recv error\n");
            log_message2("%s: recv error = %d\n", kFn, rc);
        } else {
            trace("LINKMON WAIT Error Client recv expected:%ld got %ld\n", long(sizeof ev), long(got));
            log_message2("%s: partial recv expected %ld got %ld\n", kFn, long(sizeof ev), long(got));
            rc = 5;
        }
        break;
    }
    g_sock.store(-1);
    close(fd);
    return rc;
}

// Fills the tag first and the name only if that worked. On failure the library's code is returned
// and name is left as it was.
int gen_fault(uint32_t type, uint64_t *tag, char *name) {
    if (int rc = pcie_fm_get_gen_error_fault_tag(type, tag)) {
        log_message2("Failed to get link err %d fault tag, rc %d\n", int(type), rc);
        return rc;
    }
    pcie_fm_get_gen_error_name(type, name);
    return 0;
}

void pm_connect_cb(pm_handle_t, int error) {
    if (error) trace("Error %d returned during connection to PM\n", error);
}
void pm_disconnect_cb(pm_handle_t, int) { trace("Disconnected from PM\n"); }
void pm_error_cb(pm_handle_t, int code) { trace("Error from PM, error %d\n", code); }
void pm_service_cb(pm_handle_t, const pm_service_control_msg_t *, uint32_t id) { trace("service callback, id %d\n", id); }
void pm_liveness_cb(pm_handle_t, int *answer) {
    // The answer is always 0, whatever state the event thread is in.
    if (answer) *answer = 0;
    trace("pm liveness callback\n");
}

// Introduces the client by name, then asks for this node's id, which arrives later in
// linkmonsys_nodeid_cb. After a connect error nothing is requested, so this attempt leads to no
// fault library set-up and no event thread.
void plfm_connect_cb(platform_local_handle_t h, int error) {
    if (error) {
        log_message2("error %d during platform service connect", error);
        return;
    }
    log_message("connection success");
    platform_local_hi_msg_t hi{};
    snprintf(hi.client_name, sizeof hi.client_name, "%s", kProcess);
    platform_local_client_hi(h, &hi);
    platform_local_reg_req_t req{};
    platform_local_register_for_my_nodeid(h, &req, 0);
}
void plfm_disconnect_cb(platform_local_handle_t, int reason) { log_message("disconnected from platform_local: %d", reason); }
void plfm_error_cb(platform_local_handle_t, int code) { log_message2("linkmonsys node-scoped error. error_code: %d", code); }
// Only acknowledges the request; the id itself comes through linkmonsys_nodeid_cb.
void plfm_nodeid_reg_cb(platform_local_handle_t, int rc) { log_message("node id registration call back return code: %d", rc); }

// Covers the generic types 0, 1, 2 and 5 and the UE mask; types 6, 7 and 8 get no soak time here.
// The first failure ends the set-up with a trace, and the monitor carries on with the times set so
// far.
void set_soak_times() {
    for (uint32_t type : {1u, 2u, 0u, 5u}) {
        if (int rc = pcie_fm_gen_error_set_soak_time(type, kSoakMs)) {
            trace("failed to set gen error %d fault soak time, rc %d\n", type, rc);
            trace("linkmonsys soak timer registration failed.\n");
            return;
        }
    }
    if (int rc = pcie_fm_set_ue_fault_soak_time(kUeSoakMask, kSoakMs, true)) {
        trace("failed to set UE mask %x fault soak time, rc %d\n", kUeSoakMask, rc);
        trace("linkmonsys soak timer registration failed.\n");
    }
}

// Returns the given status so that the caller can print and exit in one statement: 0 for help on
// stdout, 2 for bad arguments on stderr.
int usage(FILE *f, int status) {
    fprintf(f, "usage: %s [-a ADDRESS] [-p PORT] [-l LOGFILE]\n"
               "  -a ADDRESS  IPv4 address of the AER event server [$LINKMON_AER_SERVER, else %s]\n"
               "  -p PORT     its TCP port [$LINKMON_AER_PORT, else %d]\n"
               "  -l LOGFILE  the log file [%s]\n",
            kProcess, LINKMON_DEFAULT_SERVER, LINKMON_PORT, LINKMON_LOG_FILE);
    return status;
}

bool parse_port(const char *s, uint16_t *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(s, &end, 10);
    // strtoul accepts a minus sign and wraps the value round, so a leading '-' is refused
    // explicitly. "80x" fails because end stops at the x, "" because *s is zero, and "70000" by
    // range. *out is written only on success.
    if (!*s || *end || errno || *s == '-' || v == 0 || v > 65535) return false;
    *out = uint16_t(v);
    return true;
}

} // namespace

extern "C" {

void log_message(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(2, "", fmt, ap);
    va_end(ap);
}

void log_message2(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vlog(1, "ERR: ", fmt, ap);
    va_end(ap);
}

// The level takes effect even when no stream is opened. Messages here go through trace() because
// log_message would lock g_log_mu a second time.
void linkmonsys_open_log(int target, uint32_t level) {
    std::lock_guard<std::mutex> g(g_log_mu);
    pcie_debug_level = level;
    trace("pcie_debug start\n");
    if (g_log_full) return;  // off for the life of the process
    if (target == LINKMON_LOG_STDOUT || target == LINKMON_LOG_STDERR) {
        stdpcie = target == LINKMON_LOG_STDOUT ? stdout : stderr;
        // Clearing this exempts the standard streams from the size cap and keeps
        // linkmonsys_close_log from closing them.
        g_log_is_file = false;
        return;
    }
    if (target != LINKMON_LOG_FILE_TARGET) {
        stdpcie = nullptr;
        return;
    }
    // The stream in use is kept, even if it is stdout, so a repeated call changes only the level.
    if (stdpcie) {
        trace("pcie_debug stdpcie already exists!!!\n");
        return;
    }
    const char *path = linkmonsys_log_path ? linkmonsys_log_path : LINKMON_LOG_FILE;
    FILE *f = linkmonsys_log_path ? fopen(path, "a") : swd_fopen(path, "a");
    if (!f) return;
    struct stat sb{};
    // Append mode keeps the content of earlier runs, so that content counts towards the cap. If
    // fstat fails, counting starts at 0.
    g_log_size = fstat(fileno(f), &sb) == 0 ? uint64_t(sb.st_size) : 0;
    stdpcie = f;
    g_log_is_file = true;
    trace("pcie_debug stdpcie:%p close_log:%d logfile:%s\n", static_cast<void *>(f), int(g_log_size >= max_pcie_logfile_len),
          path);
    // A file already at its cap gets the closing line, if the level allows it, and is shut at
    // once.
    if (g_log_size >= max_pcie_logfile_len) logs_full_locked();
}

void linkmonsys_close_log(void) {
    std::lock_guard<std::mutex> g(g_log_mu);
    if (stdpcie && g_log_is_file) fclose(stdpcie);
    stdpcie = nullptr;
    g_log_is_file = false;
    // Lets a later linkmonsys_open_log try again. If the file is still over the cap, that call
    // closes it straight away.
    g_log_full = false;
}

// A link record is decided alone: with flags 0x5 the BAR bit is ignored. Without the link bit, UE,
// BAR and PNIC are tried in that order, so flags 0x6 ends with the BAR fault, but a failed UE
// lookup returns before BAR is looked at. Outputs may be partly written on failure, so check the
// return code first.
int linkmonsys_get_fault_details(const linkmon_aer_event_t *ev, uint64_t *tag, char *name, int *raise) {
    if (!ev || !tag || !name || !raise) return 22;
    const uint32_t f = ev->flags;
    if (f & LINKMON_EV_LINK) {
        // True when the new status differs from fls in a watched bit, which raises the fault. With
        // fls 0x2041 and nls 0x0041 the difference is 0x2000.
        const bool up = ((ev->nls ^ ev->fls) & kLinkChangeMask) != 0;
        // When nls matches fls again, the difference from the previous status ls shows which fault
        // to clear. With fls and nls 0x2041 and ls 0x0041 it is 0x2000, the same type that the
        // loss raised.
        const uint32_t d = ev->nls ^ (up ? ev->fls : ev->ls);
        uint32_t type;
        // The order sets priority: a lost link also wins over speed or width changes in the same
        // record. fls 0x2041 against nls 0x2021 gives 0x60, a width change and so type 2.
        // kKindAhci devices get type 6 in each case.
        if (d & kLinkActive) type = ev->kind == kKindAhci ? 6 : ev->kind == kKindSeparateLinkDown ? 5 : 0;
        else if (d & kSpeedBits) type = ev->kind == kKindAhci ? 6 : 1;
        else if (d & kWidthBits) type = ev->kind == kKindAhci ? 6 : 2;
        else {
            // Reached only when nls agrees with both fls and ls in the watched bits, so there is
            // nothing to raise or clear.
            log_message2("Failed to get generic error type\n");
            return 22;
        }
        *raise = up;
        return gen_fault(type, tag, name);
    }
    if (!(f & (LINKMON_EV_UE | LINKMON_EV_BAR | LINKMON_EV_PNIC))) {
        log_message2("Event without a link, UE, BAR or PNIC flag (flags 0x%x): dropped\n", f);
        return 22;
    }
    // A later kind replaces an earlier one's choice.
    if (f & LINKMON_EV_UE) {
        // A non-zero new status raises its fault. When it is 0, the old status selects the fault
        // to clear: ues 0x10 with nues 0 looks up 0x10 and leaves raise at 0.
        const uint32_t status = ev->nues ? ev->nues : ev->ues;
        pcie_fm_ue_fmtag_record_t row{};
        if (int rc = pcie_fm_get_uestatus_to_fmtag_record(status, &row)) {
            log_message2("Failed to get fault tag for UE[%x], rc %d\n", status, rc);
            return rc;
        }
        *tag = row.tag2;
        snprintf(name, PCIE_FM_NAME_LEN, "%s", row.name);
        *raise = ev->nues != 0;
    }
    if (f & LINKMON_EV_BAR) {
        if (int rc = gen_fault(7, tag, name)) return rc;
        *raise = 1;
    }
    if (f & LINKMON_EV_PNIC) {
        // The tag is the same for raising and clearing; nicerr decides which, with 0 meaning
        // clear.
        if (int rc = gen_fault(8, tag, name)) return rc;
        *raise = ev->nicerr != 0;
    }
    return 0;
}

// Called on the event thread for each complete record. The record is logged before any decision,
// so one that is dropped or arrives during a shutdown still leaves a line.
void linkmonsys_callback_handler(const linkmon_aer_event_t *ev) {
    if (!ev) {
        trace("null fmea device context\n");
        log_message2("null fmea device context\n");
        return;
    }
    // The server's texts are terminated by its word only: printed bounded.
    char line[512];
    snprintf(line, sizeof line,
             " [%04x:%04x %02x:%02x.%x]-[%04x:%04x %02x:%02x.%x] LS:%08x NLS:%08x FLS:%08x UES:%08x NUES:%08x UEM:%08x "
             "UESV:%08x NICERR:%08x TIC=%08x HWID:[%.*s] NAME:[%.*s]\n",
             ev->vendor, ev->device, ev->bus, ev->devnum, ev->function, ev->pvendor, ev->pdevice, ev->pbus, ev->pdevnum,
             ev->pfunction, ev->ls, ev->nls, ev->fls, ev->ues, ev->nues, ev->uem, ev->uesv, ev->nicerr,
             uint32_t(ev->tic), int(sizeof ev->hwid), ev->hwid, int(sizeof ev->name), ev->name);
    trace("log_msg:%s\n", static_cast<const char *>(line));
    log_message("%s", line);
    // Usual id widths need 39 characters per pair of devices. The fields are 32 bits wide and
    // larger values would be cut. Being built from ids alone, the text is identical when the same
    // device's fault is raised and later cleared.
    char loc[64];
    snprintf(loc, sizeof loc, "[%04x:%04x %02x:%02x.%x]-[%04x:%04x %02x:%02x.%x]", ev->vendor, ev->device, ev->bus,
             ev->devnum, ev->function, ev->pvendor, ev->pdevice, ev->pbus, ev->pdevnum, ev->pfunction);
    uint64_t tag = 0;
    char name[PCIE_FM_NAME_LEN] = "";
    int raise = 0;
    const int rc = linkmonsys_get_fault_details(ev, &tag, name, &raise);
    const int shutdown = __atomic_load_n(&linkmonsys_pm_shutdown_started, __ATOMIC_ACQUIRE);
    // Checked per record, so a shutdown stops both declares and clears from then on while reading
    // and logging go on.
    if (rc || shutdown) {
        trace("get_fault_details not ok:%d shutdown_started:%d\n", rc, shutdown);
        return;
    }
    trace("v:0x%x d:0x%x pv:0x%x pd:0x%x dev:0x%x pdev:0x%x is_im:%d im_slot:%d\n", ev->vendor, ev->device, ev->pvendor,
          ev->pdevice, ev->devnum, ev->pdevnum, 0, 16);
    // The result is only logged; a record whose declare fails is not tried again.
    const int drc = pcie_fm_declare_fault(__atomic_load_n(&my_nodeid, __ATOMIC_ACQUIRE), ev->vendor, ev->device,
                                          ev->instance, loc, tag, raise != 0);
    log_message("%s fault %s device %s NAME:[%.*s] rc %d\n", name, raise ? "raised" : "cleared", loc,
                int(sizeof ev->name), ev->name, drc);
}

void linkmonsys_nodeid_cb(platform_local_handle_t, const platform_local_nodeid_msg_t *msg, void *, int status) {
    if (status || !msg) {
        log_message2("node id callback failed, status %d", status);
        return;
    }
    const uint64_t id = pcie_fm_nodeid_to_u64(&msg->nodeid);
    // Stored before the g_fm_ready test so that a changed id is used by the next declared fault,
    // although the library is not initialised again.
    __atomic_store_n(&my_nodeid, id, __ATOMIC_RELEASE);
    log_message("node id in callback  = %u", unsigned(msg->nodeid.slot_num));
    // The service repeats the node id on every reconnect: one registration, one event thread.
    if (g_fm_ready.load()) return;
    // A failure leaves g_fm_ready false, so the next node id message tries again.
    if (int rc = pcie_fm_init(g_loop, kProcess, id, kAgent)) {
        trace("fm lib init failed for linkmonsys, agent %d, rc %d\n", kAgent, rc);
        return;
    }
    trace("fm lib init success for linkmonsys, agent %d, rc %d\n", kAgent, 0);
    g_fm_ready.store(true);
    // The thread keeps this pointer for its whole life, so g_server must not be changed once it
    // has started. linkmonsys_main finishes with it before connecting.
    if (int rc = pthread_create(&linkmon_tid, nullptr, linkmonsys_wait_thread, const_cast<char *>(g_server.c_str()))) {
        trace("failed to create linkmon error wait thread, rc %s\n", strerror(rc));
        trace("linkmonsys_error_wait failed %d\n", rc);
        return;
    }
    set_soak_times();
}

int linkmonsys_wait_once(const char *server_address) {
    bool registered = false;
    return wait_once(server_address, &registered);
}

void *linkmonsys_wait_thread(void *arg) {
    const char *address = static_cast<const char *>(arg);
    // Only failures in a row count: a monitor whose server restarts keeps monitoring.
    unsigned failures = 0;
    int rc = 0;
    while (!g_stop.load()) {
        bool registered = false;
        rc = wait_once(address, &registered);
        // A connection that got as far as registering resets the count, even if it then ended in
        // an error.
        failures = registered ? 0 : failures + 1;
        // With 2000 ms between attempts, 100 failures in a row take at least 198 seconds. An
        // undecodable address counts too. Only this thread ends; the event loop keeps running.
        if (failures >= LINKMON_MAX_FAILURES) {
            trace("pcie_linkmon_wait failed: %s\n", strerror(rc));
            log_message2("%s: Excess retries last rc: %d - exiting thread\n", "linkmonsys_wait_thread", rc);
            break;
        }
        // Tested again so that a stop during the connection does not wait out the retry delay.
        if (g_stop.load()) break;
        swd_sleep_ms(LINKMON_RETRY_MS);
    }
    // Cleared on the way out so that a thread started later does not stop at once.
    g_stop.store(false);
    return nullptr;
}

// The flag is set before the socket is shut down, so the loop finds it when recv returns. A thread
// in its retry sleep notices only after that sleep.
void linkmonsys_stop_wait_thread(void) {
    g_stop.store(true);
    const int fd = g_sock.load();
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void linkmonsys_pm_process_upd_evt_cb(pm_handle_t h, const pm_process_update_event_msg_t *msg, uint32_t id) {
    trace("PM Process Update Event Cb\n");
    if (!msg) {
        trace("PM invalid msg pointer\n");
        return;
    }
    static const char *const kNames[] = {"Wrong Value", "CARD_SHUTDOWN", "CARD_OFFLINE", "CARD_ONLINE",
                                         "ADMIN_VM_SHUTDOWN", "ALL_VM_SHUTDOWN", "CARD_QUIESCE"};
    const uint32_t type = msg->event_type;
    if (type == 0) {
        trace("Update event from PM without event type\n");
        return;
    }
    // Types above 6 have no name and are shown as "Wrong Value", which keeps the index inside the
    // table.
    trace("Update evt: %s from PM Id: %u hdl: %p\n", kNames[type < 7 ? type : 0], id, static_cast<void *>(h));
    // CARD_SHUTDOWN, ADMIN_VM_SHUTDOWN and ALL_VM_SHUTDOWN stop fault reporting; offline, online
    // and quiesce events are only traced.
    if (type == 1 || type == 4 || type == 5) __atomic_store_n(&linkmonsys_pm_shutdown_started, 1, __ATOMIC_RELEASE);
}

int linkmonsys_main(int argc, char **argv) {
    // The environment is read first, so the command line overrides it. A malformed
    // LINKMON_AER_PORT still ends the program, even when -p is given.
    if (const char *a = getenv("LINKMON_AER_SERVER"); a && *a) g_server = a;
    if (const char *p = getenv("LINKMON_AER_PORT"); p && *p && !parse_port(p, &linkmonsys_server_port)) {
        fprintf(stderr, "%s: LINKMON_AER_PORT is not a port: %s\n", kProcess, p);
        return usage(stderr, 2);
    }
    for (int i = 1; i < argc; i++) {
        const std::string o = argv[i];
        if (o == "-h" || o == "--help") return usage(stdout, 0);
        // An option in last place has no value, fails this test and is reported as an unknown
        // argument.
        if ((o == "-a" || o == "-p" || o == "-l") && i + 1 < argc) {
            const char *v = argv[++i];
            if (o == "-a") g_server = v;
            else if (o == "-l") linkmonsys_log_path = v;
            else if (!parse_port(v, &linkmonsys_server_port)) {
                fprintf(stderr, "%s: not a port: %s\n", kProcess, v);
                return usage(stderr, 2);
            }
            continue;
        }
        fprintf(stderr, "%s: unknown argument: %s\n", kProcess, argv[i]);
        return usage(stderr, 2);
    }
    g_loop = levm_create("linkmonsys levm", 0);
    if (!g_loop) {
        fprintf(stderr, "linkmonsys: unable to create levm");
        return 0;
    }
    // Debug set-up: its failures leave the monitor running without its log.
    static char debug_env[] = "PCIE_DEBUG=/var/scratch";
    // putenv keeps the pointer instead of copying the text, so the buffer has to be static.
    if (putenv(debug_env) != 0) {
        log_message2("%s: Unable to putenv\n", "linkmonsys_debug_init");
    } else {
        vtrace_set_process_name(kProcess);
        if (vtrace_open_internal(&linkmon_trace, "linkmon", 10000, 46, "src/fault/linkmonsys_pqx", kProcess, nullptr) != 0) {
            fprintf(stderr, "linkmonsys: vtrace buffer open fail\n");
            log_message2("%s: vtrace init failed\n", "linkmonsys_debug_init");
        } else {
            vtrace_enable_configuration(linkmon_trace, g_loop);
            // Reached only when the trace buffer opened; otherwise the monitor runs with no log
            // file either.
            linkmonsys_open_log(LINKMON_LOG_FILE_TARGET, 2);
        }
    }
    if (syslog_init(kProcess) != 0) {
        trace("unable to init syslog\n");
        return 0;
    }
    if (pm_handle_create(&pm_handle, g_loop, 0) != 0) {
        trace("pm_handle_create failed %d\n", -1);
        trace("pm init failed rc %d\n", -1);
        return 0;
    }
    pm_register_connect_cb(pm_handle, pm_connect_cb);
    pm_register_disconnect_cb(pm_handle, pm_disconnect_cb);
    pm_register_error_cb(pm_handle, pm_error_cb);
    pm_register_service_control_cb(pm_handle, pm_service_cb);
    pm_register_liveness_cb(pm_handle, pm_liveness_cb);
    pm_register_process_update_event_cb(pm_handle, linkmonsys_pm_process_upd_evt_cb);
    // Connecting comes after the callbacks are registered, so no early event is missed.
    if (int rc = pm_connect(pm_handle, 0)) {
        trace("pm_connect failed, rc %d\n", rc);
        pm_handle_destroy(pm_handle);
        exit(1);
    }
    platform_local_handle_t pl = nullptr;
    if (long rc = platform_local_handle_create(&pl, g_loop, 0)) {
        trace("platform_local_handle_create() returned error=%ld\n", rc);
        trace("linkmonsys init failed rc %d\n", int(rc));
        return 0;
    }
    log_message("node id before = %u", unsigned(__atomic_load_n(&my_nodeid, __ATOMIC_ACQUIRE)));
    platform_local_callbacks_t cbs{};
    cbs.connect = plfm_connect_cb;
    cbs.disconnect = plfm_disconnect_cb;
    cbs.error = plfm_error_cb;
    cbs.nodeid_reg_resp = plfm_nodeid_reg_cb;
    cbs.nodeid = linkmonsys_nodeid_cb;
    // Installed before the connect, because plfm_connect_cb is what requests the node id on which
    // everything else depends.
    platform_local_set_callbacks(pl, &cbs);
    if (long rc = platform_local_connect(pl, 0)) {
        trace("platform_local_connect() returned error=%ld\n", rc);
        trace("linkmonsys init failed rc %d\n", int(rc));
        return 0;
    }
    log_message("platform local connected");
    log_message("nodeid = %u", unsigned(__atomic_load_n(&my_nodeid, __ATOMIC_ACQUIRE)));
    // The callbacks are served from here on.
    levm_block(g_loop);
    return 0;
}

} // extern "C"
