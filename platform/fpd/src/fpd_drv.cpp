// The FPD driver as the registering process sees it: registrations with their contexts, the
// deadline extensions, the driver's calls into the registered callbacks, and its image-download
// callback; played by tests in the process and by swd_fpd_drv through the command socket.
#include "fpd_drv.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "swd_standin.h"
#include "vtrace.h"

// A field added, dropped or resized in the header stops the build here, before any code reads a
// record at shifted offsets.
static_assert(sizeof(fpd_drv_reg_t) == FPD_DRV_REG_SIZE, "the registration record is 368 bytes");
static_assert(offsetof(fpd_drv_reg_t, name) == 70 && offsetof(fpd_drv_reg_t, name_len) == 96 &&
                  offsetof(fpd_drv_reg_t, node_id) == 104 && offsetof(fpd_drv_reg_t, board_type) == 144 &&
                  offsetof(fpd_drv_reg_t, card_name) == 148 && offsetof(fpd_drv_reg_t, hw_major) == 276 &&
                  offsetof(fpd_drv_reg_t, hw_minor) == 280 && offsetof(fpd_drv_reg_t, user_data) == 288 &&
                  offsetof(fpd_drv_reg_t, get_image_version) == 296 && offsetof(fpd_drv_reg_t, upgrade_request) == 304 &&
                  offsetof(fpd_drv_reg_t, set_attribute) == 312 && offsetof(fpd_drv_reg_t, abort_cb) == 320 &&
                  offsetof(fpd_drv_reg_t, set_state) == 328 && offsetof(fpd_drv_reg_t, report_status) == 336 &&
                  offsetof(fpd_drv_reg_t, obfl_log) == 344,
              "registration record offsets");
// With 8-byte pointers download_cb ends at 48, which leaves 40 bytes before me_version at 88.
// fpd_drv_drive_upgrade value-initialises the request, so members it doesn't set reach the
// callback as zero.
static_assert(offsetof(fpd_drv_upgrade_req_t, image_path) == 8 && offsetof(fpd_drv_upgrade_req_t, timeout) == 24 &&
                  offsetof(fpd_drv_upgrade_req_t, ver_major) == 28 && offsetof(fpd_drv_upgrade_req_t, ver_minor) == 32 &&
                  offsetof(fpd_drv_upgrade_req_t, download_cb) == 40 && offsetof(fpd_drv_upgrade_req_t, me_version) == 88,
              "upgrade request record offsets");

namespace {

// Longest script a Script holds; codes past it are dropped silently.
constexpr size_t kScriptMax = 64;

// One registered FPD; its address is the FPD's driver context.
struct Registration {
    fpd_drv_reg_t rec;
    // An index into Driver::downloads: with a mark of 3, fpd_drv_drive_wait_final looks at events
    // 3 and up, so the end of an earlier upgrade can't pass for the end of this one.
    size_t final_mark = 0;  // download events before the last driven upgrade request
};

// Return codes handed out one per call. After set({5, 0}, 2), next yields 5, then 0, then returns
// false, and the caller falls back to its own default.
struct Script {
    int codes[kScriptMax] = {};
    size_t scripted = 0, used = 0;
    void set(const int *c, size_t n) {
        // A null array clears the script whatever n says.
        scripted = c ? (n < kScriptMax ? n : kScriptMax) : 0;
        for (size_t i = 0; i < scripted; i++) codes[i] = c[i];
        used = 0;
    }
    bool next(int *rc) {
        // Leaves *rc untouched when the script is used up, so callers preset it to their default.
        if (used >= scripted) return false;
        *rc = codes[used++];
        return true;
    }
};

// State behind every entry point here. mu guards all the fields and isn't recursive; cv is
// signalled once per recorded download event.
struct Driver {
    std::mutex mu;
    std::condition_variable cv;
    // push_back on a deque leaves existing elements where they are, and nothing here erases one,
    // so a context handed out by fpd_drv_init stays valid even across fpd_drv_stub_reset.
    std::deque<Registration> regs;  // stable addresses: contexts point into it
    Script extend, init, download;
    unsigned extend_calls = 0, init_calls = 0, controller_calls = 0, oir_calls = 0;
    uint32_t last_extend_seconds = 0;
    // In order of arrival, for all FPDs mixed; final_mark values index into it, so clearing it
    // means zeroing them too.
    std::vector<fpd_drv_download_event_t> downloads;
    bool server_started = false;
};

Driver &drv() { return swd_standin::instance<Driver>(); }

// Reads one field under the lock and returns a copy, so no reference to guarded state gets out.
template <typename T> T locked(T Driver::*field) {
    std::lock_guard<std::mutex> g(drv().mu);
    return drv().*field;
}
void count(unsigned Driver::*field) {
    std::lock_guard<std::mutex> g(drv().mu);
    (drv().*field)++;
}

// Compares addresses only and never dereferences ctx, so a null or unknown context simply gives
// null. The caller holds mu and keeps it while using the result.
Registration *find_ctx_locked(const void *ctx) {
    for (Registration &r : drv().regs)
        if (&r == ctx) return &r;
    return nullptr;
}

// The newest registration of name (any when name is NULL).
Registration *find_locked(const char *name) {
    // Walks backwards so that a second registration under the same name hides the first, which
    // stays in the list with its own context.
    for (auto it = drv().regs.rbegin(); it != drv().regs.rend(); ++it)
        if (!name || strncmp(it->rec.name, name, FPD_DRV_NAME_MAX) == 0) return &*it;
    return nullptr;
}

// A copy of the record of name, taken under the lock: the callbacks run without it.
bool record_of(const char *name, fpd_drv_reg_t *out) {
    std::lock_guard<std::mutex> g(drv().mu);
    Registration *r = find_locked(name);
    // An unknown name leaves *out unwritten.
    if (!r) return false;
    *out = r->rec;
    return true;
}

// A null name picks the newest registration but hands its callback a null EID, which lets a caller
// exercise that case.
const struct inv_eid *eid_of(const char *name, const fpd_drv_reg_t &rec) {
    return name ? reinterpret_cast<const struct inv_eid *>(rec.eid) : nullptr;
}

// One of the driver's calls into the callbacks of name's registration, made without the lock.
template <typename Call> int with_record(const char *name, Call call) {
    // The copy lives on this stack frame for the length of the call. Calling back under mu would
    // deadlock as soon as the callback used fpd_drv_extend_timeout or reported a download, since
    // both take mu.
    fpd_drv_reg_t rec;
    // Callers return the same code for a registered FPD that lacks the wanted callback, so the two
    // cases look alike to them.
    if (!record_of(name, &rec)) return FPD_DRV_NO_FPD;
    return call(rec, eid_of(name, rec));
}

// Passed as download_cb in upgrade requests, so it runs on whatever thread the registrant reports
// from. The event is stored before the return code is chosen, so a report answered with a scripted
// error is still recorded.
int on_download(void *ctx, struct fpd_data *fpd, uint32_t code, const char *text) {
    fpd_drv_download_event_t e{};
    e.drv_ctx = ctx;
    e.fpd = fpd;
    e.code = code;
    // A null text is stored as an empty one; a longer text than the field is cut and still
    // terminated.
    snprintf(e.text, sizeof e.text, "%s", text ? text : "");
    // Notes the reporting thread, which lets a test check where the registrant makes its calls.
    pthread_getname_np(pthread_self(), e.thread, sizeof e.thread);
    std::lock_guard<std::mutex> g(drv().mu);
    // An unknown context leaves the event's name empty but doesn't drop the event. The precision
    // stops the read at FPD_DRV_NAME_MAX - 1 characters even if the record's name isn't
    // terminated.
    if (Registration *r = find_ctx_locked(ctx)) snprintf(e.name, sizeof e.name, "%.*s", FPD_DRV_NAME_MAX - 1, r->rec.name);
    drv().downloads.push_back(e);
    // Wakes every waiter, because several may wait for different names; each checks its own
    // condition again.
    drv().cv.notify_all();
    int rc = 0;
    // The result is ignored on purpose: without a scripted code rc stays 0.
    drv().download.next(&rc);
    return rc;
}

// Codes that end a wait in fpd_drv_drive_wait_final; any other, such as 4 or 7, is recorded and
// waited past.
bool is_final(uint32_t code) { return code == 5 || code == 6 || code == 11 || code == 13; }

// ---- The command socket: one request per connection, answered "<status> <text>" -------------

std::string words_after(std::istringstream &in) {
    // Takes the rest of the line without its leading spaces but keeps inner ones, so a log text of
    // several words arrives whole.
    std::string rest;
    std::getline(in, rest);
    const size_t at = rest.find_first_not_of(' ');
    return at == std::string::npos ? "" : rest.substr(at);
}

// answer(2, "x") gives "2 x", while an empty text gives the bare number with no trailing space.
std::string answer(int rc, const std::string &text) { return std::to_string(rc) + (text.empty() ? "" : " " + text); }

// Runs one command line and builds its reply. "list" and "downloads" take no name and come first;
// the rest share the NAME check and go through the fpd_drv_drive_* functions, whose result becomes
// the status.
std::string run_command(const std::string &line) {
    std::istringstream in(line);
    std::string cmd, name;
    in >> cmd;
    if (cmd == "list") {
        std::string out;
        // Only these two listings lock here, as they read the state directly. The fpd_drv_drive_*
        // functions lock mu themselves, so holding it around them would deadlock.
        std::lock_guard<std::mutex> g(drv().mu);
        for (const Registration &r : drv().regs) {
            char buf[256];
            snprintf(buf, sizeof buf, "%.*s board=%u card=%.*s hw=%u.%u\n", FPD_DRV_NAME_MAX - 1, r.rec.name,
                     r.rec.board_type, 20, r.rec.card_name, r.rec.hw_major, r.rec.hw_minor);
            out += buf;
        }
        return answer(0, out);
    }
    if (cmd == "downloads") {
        std::string out;
        std::lock_guard<std::mutex> g(drv().mu);
        for (const fpd_drv_download_event_t &e : drv().downloads)
            out += std::string(e.name) + " code=" + std::to_string(e.code) + " thread=" + e.thread + " text=" + e.text + "\n";
        return answer(0, out);
    }
    // An empty or unknown command without a name ends here too, with the usage reply.
    if (!(in >> name)) return answer(2, "usage: " + cmd + " NAME ...");
    const char *n = name.c_str();
    if (cmd == "version") {
        uint32_t v[FPD_DRV_VER_WORDS] = {};
        const int rc = fpd_drv_drive_get_version(n, v);
        char buf[128];
        snprintf(buf, sizeof buf, "running=%u.%u flags=0x%x installed=%u.%u flags=0x%x", v[0], v[1], v[2], v[3], v[4], v[5]);
        return answer(rc, rc == 0 ? buf : "");
    }
    if (cmd == "upgrade") {
        std::string path;
        unsigned long timeout = 0, major = 0, minor = 0, me = 0;
        // Four values are required; ME may be left out and then stays 0.
        if (!(in >> path >> timeout >> major >> minor)) return answer(2, "usage: upgrade NAME PATH TIMEOUT MAJOR MINOR [ME]");
        in >> me;
        return answer(fpd_drv_drive_upgrade(n, path.c_str(), uint32_t(timeout), uint32_t(major), uint32_t(minor),
                                            uint32_t(me), 0),
                      "");
    }
    if (cmd == "wait") {
        // "wait NAME" alone keeps the 60, since extraction at the end of the input doesn't write
        // the variable.
        unsigned long seconds = 60;
        in >> seconds;
        fpd_drv_download_event_t e{};
        // The cap of 3600 seconds gives 3600000 ms at most, well inside 32 bits; without it the
        // multiplication could wrap and shorten the wait.
        if (fpd_drv_drive_wait_final(n, uint32_t(seconds > 3600 ? 3600 : seconds) * 1000u, &e) != 0)
            return answer(1, "no final status");
        return answer(0, "code=" + std::to_string(e.code) + " text=" + e.text);
    }
    if (cmd == "state") {
        unsigned long code = 0;
        if (!(in >> code)) return answer(2, "usage: state NAME CODE");
        return answer(fpd_drv_drive_set_state(n, uint32_t(code)), "");
    }
    if (cmd == "status") {
        uint32_t state = 0, pct = 0;
        const int rc = fpd_drv_drive_report_status(n, &state, &pct);
        return answer(rc, rc == 0 ? "state=" + std::to_string(state) + " progress=" + std::to_string(pct) : "");
    }
    if (cmd == "abort") return answer(fpd_drv_drive_abort(n), "");
    if (cmd == "obfl") return answer(fpd_drv_drive_obfl_log(n, words_after(in).c_str()), "");
    if (cmd == "attr") {
        unsigned long flags = 0;
        // FLAGS is read as hexadecimal, so "attr NAME 10" passes 16.
        if (!(in >> std::hex >> flags)) return answer(2, "usage: attr NAME FLAGS");
        const uint32_t f = uint32_t(flags);
        return answer(fpd_drv_drive_set_attribute(n, &f), "");
    }
    return answer(2, "unknown command '" + cmd + "'");
}

// Serves one connection on its own thread and owns the descriptor packed into arg.
void *serve_one(void *arg) {
    const int fd = int(intptr_t(arg));
    char buf[1024];
    // The socket is SOCK_SEQPACKET, so one recv returns one whole request, up to 1023 bytes here,
    // with a byte left for the terminator.
    const ssize_t got = recv(fd, buf, sizeof buf - 1, 0);
    if (got > 0) {
        buf[got] = '\0';
        // Cuts at the first line end; strcspn gives the full length if there is none, so this
        // write is then harmless.
        buf[strcspn(buf, "\r\n")] = '\0';
        // The reply goes out with MSG_NOSIGNAL, so a client that has already closed its end can't
        // raise SIGPIPE in this process.
        const std::string out = run_command(buf);
        (void)!send(fd, out.data(), out.size(), MSG_NOSIGNAL);
    }
    close(fd);
    return nullptr;
}

void *serve(void *arg) {
    const int fd = int(intptr_t(arg));
    pthread_setname_np(pthread_self(), "fpd-drv-cmd");
    for (;;) {
        const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            // These two concern a single call or connection, so the loop goes on; any other error
            // ends the command thread.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return nullptr;
        }
        pthread_t t;
        // One thread per connection keeps a long "wait" from blocking other commands. If none can
        // be created, the client is closed without a reply and serving goes on.
        if (pthread_create(&t, nullptr, serve_one, reinterpret_cast<void *>(intptr_t(c))) != 0) {
            close(c);
            continue;
        }
        pthread_detach(t);
    }
}

// The command socket of a process with a run directory (none without one).
void start_server_locked() {
    if (drv().server_started) return;
    // Set before anything can fail, so setup is tried once per process. A failure below leaves the
    // process without a command socket but doesn't fail the registration.
    drv().server_started = true;
    const std::string dir = vtrace_run_dir();
    if (dir.empty()) return;
    const char *proc = vtrace_get_process_name();
    char file[128];
    snprintf(file, sizeof file, FPD_DRV_SOCKET_FMT, proc && *proc ? proc : "process");
    const std::string path = dir + "/" + file;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path and its terminator must fit sun_path; a longer one is given up, not cut to a
    // different file name.
    if (path.size() >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    // bind fails if the file exists, for instance one left by an earlier process, so it is removed
    // first.
    unlink(path.c_str());
    pthread_t t;
    // The order matters: the thread starts only once the socket is bound and listening. Any
    // failure closes the descriptor, which otherwise belongs to the serve thread.
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
        pthread_create(&t, nullptr, serve, reinterpret_cast<void *>(intptr_t(fd))) != 0) {
        close(fd);
        return;
    }
    swd_standin::remember_bound_socket(path);
    pthread_detach(t);
}

} // namespace

extern "C" {

// Counts each call, refused ones included. *drv_ctx is cleared before the script is consulted, so
// a scripted failure leaves the caller with a null context.
int fpd_drv_init(const fpd_drv_reg_t *reg, void **drv_ctx) {
    std::lock_guard<std::mutex> g(drv().mu);
    drv().init_calls++;
    if (!reg || !drv_ctx) return 22;
    *drv_ctx = nullptr;
    int rc = 0;
    // A scripted 0 is used up and registers normally, so {0, 0, 5} fails just the third attempt.
    if (drv().init.next(&rc) && rc != 0) return rc;
    // The mark starts at the current event count, so reports made before this registration aren't
    // searched for it.
    drv().regs.push_back(Registration{*reg, drv().downloads.size()});
    *drv_ctx = &drv().regs.back();
    start_server_locked();
    return 0;
}

int fpd_drv_extend_timeout(void *drv_ctx, uint32_t seconds) {
    std::lock_guard<std::mutex> g(drv().mu);
    drv().extend_calls++;
    drv().last_extend_seconds = seconds;
    int rc = 0;
    // A scripted code wins over the context check: with 0 scripted, even an unknown context is
    // accepted.
    if (drv().extend.next(&rc)) return rc;
    return find_ctx_locked(drv_ctx) ? 0 : 22;
}

void fpd_controller_fw_upgrade_enable(void) { count(&Driver::controller_calls); }

void fpd_oir_enable_upgrade(void) { count(&Driver::oir_calls); }

void fpd_drv_stub_script_extend(const int *codes, size_t n) {
    std::lock_guard<std::mutex> g(drv().mu);
    drv().extend.set(codes, n);
    // Restarts the count with the new script; the init and download scripts leave their counters
    // alone.
    drv().extend_calls = 0;
}

unsigned fpd_drv_stub_extend_calls(void) { return locked(&Driver::extend_calls); }

uint32_t fpd_drv_stub_last_extend_seconds(void) { return locked(&Driver::last_extend_seconds); }

void fpd_drv_stub_script_init(const int *rcs, size_t n) {
    std::lock_guard<std::mutex> g(drv().mu);
    drv().init.set(rcs, n);
}

size_t fpd_drv_stub_registration_count(void) {
    std::lock_guard<std::mutex> g(drv().mu);
    return drv().regs.size();
}

// Index 0 is the oldest registration. Both outputs are optional, and drv_ctx receives the same
// address that fpd_drv_init handed out.
int fpd_drv_stub_registration(size_t index, fpd_drv_reg_t *out, void **drv_ctx) {
    std::lock_guard<std::mutex> g(drv().mu);
    if (index >= drv().regs.size()) return -1;
    if (out) *out = drv().regs[index].rec;
    if (drv_ctx) *drv_ctx = &drv().regs[index];
    return 0;
}

unsigned fpd_drv_stub_init_calls(void) { return locked(&Driver::init_calls); }

unsigned fpd_drv_stub_controller_fw_calls(void) { return locked(&Driver::controller_calls); }

unsigned fpd_drv_stub_oir_calls(void) { return locked(&Driver::oir_calls); }

void fpd_drv_stub_script_download(const int *rcs, size_t n) {
    std::lock_guard<std::mutex> g(drv().mu);
    drv().download.set(rcs, n);
}

// Clears scripts, counters and events but keeps the registrations and the command socket, because
// registrants still hold their contexts.
void fpd_drv_stub_reset(void) {
    std::lock_guard<std::mutex> g(drv().mu);
    drv().extend.set(nullptr, 0);
    drv().init.set(nullptr, 0);
    drv().download.set(nullptr, 0);
    drv().extend_calls = drv().init_calls = drv().controller_calls = drv().oir_calls = 0;
    drv().last_extend_seconds = 0;
    drv().downloads.clear();
    // After the clear, an old mark of 7 would make fpd_drv_drive_wait_final skip the first seven
    // new events.
    for (Registration &r : drv().regs) r.final_mark = 0;
}

size_t fpd_drv_stub_download_count(void) {
    std::lock_guard<std::mutex> g(drv().mu);
    return drv().downloads.size();
}

int fpd_drv_stub_download_event(size_t index, fpd_drv_download_event_t *out) {
    std::lock_guard<std::mutex> g(drv().mu);
    if (!out || index >= drv().downloads.size()) return -1;
    *out = drv().downloads[index];
    return 0;
}

int fpd_drv_drive_get_version(const char *name, uint32_t *image_ver) {
    return with_record(name, [&](const fpd_drv_reg_t &r, const struct inv_eid *eid) {
        return r.get_image_version ? r.get_image_version(eid, image_ver) : FPD_DRV_NO_FPD;
    });
}

int fpd_drv_drive_upgrade(const char *name, const char *image_path, uint32_t timeout, uint32_t ver_major,
                          uint32_t ver_minor, uint32_t me_version, unsigned flags) {
    fpd_drv_reg_t rec;
    {
        std::lock_guard<std::mutex> g(drv().mu);
        Registration *r = find_locked(name);
        if (!r || !r->rec.upgrade_request) return FPD_DRV_NO_FPD;
        // Taken under the same lock as the lookup and before the callback runs, since a final
        // status may be reported before upgrade_request even returns.
        r->final_mark = drv().downloads.size();
        rec = r->rec;
    }
    // The request lives only until upgrade_request returns, and image_path is the caller's own
    // pointer, so a registrant that works on later must copy what it needs.
    fpd_drv_upgrade_req_t req{};
    req.eid = eid_of(name, rec);
    req.image_path = image_path;
    req.timeout = timeout;
    req.ver_major = ver_major;
    req.ver_minor = ver_minor;
    req.download_cb = (flags & FPD_DRV_NULL_DOWNLOAD_CB) ? nullptr : on_download;
    req.me_version = me_version;
    // Called without mu, which on_download takes. FPD_DRV_NULL_REQUEST passes no request at all,
    // though the mark has already moved.
    return rec.upgrade_request((flags & FPD_DRV_NULL_REQUEST) ? nullptr : &req);
}

int fpd_drv_drive_set_state(const char *name, uint32_t state) {
    return with_record(name, [&](const fpd_drv_reg_t &r, const struct inv_eid *eid) {
        return r.set_state ? r.set_state(eid, state) : FPD_DRV_NO_FPD;
    });
}

int fpd_drv_drive_report_status(const char *name, uint32_t *state, uint32_t *percent) {
    return with_record(name, [&](const fpd_drv_reg_t &r, const struct inv_eid *eid) {
        return r.report_status ? r.report_status(eid, state, percent) : FPD_DRV_NO_FPD;
    });
}

int fpd_drv_drive_abort(const char *name) {
    return with_record(name, [&](const fpd_drv_reg_t &r, const struct inv_eid *eid) {
        return r.abort_cb ? r.abort_cb(eid) : FPD_DRV_NO_FPD;
    });
}

int fpd_drv_drive_obfl_log(const char *name, const char *text) {
    return with_record(name, [&](const fpd_drv_reg_t &r, const struct inv_eid *eid) {
        return r.obfl_log ? r.obfl_log(eid, text) : FPD_DRV_NO_FPD;
    });
}

int fpd_drv_drive_set_attribute(const char *name, const uint32_t *flags) {
    return with_record(name, [&](const fpd_drv_reg_t &r, const struct inv_eid *eid) {
        return r.set_attribute ? r.set_attribute(eid, flags) : FPD_DRV_NO_FPD;
    });
}

int fpd_drv_drive_wait_final(const char *name, uint32_t timeout_ms, fpd_drv_download_event_t *out) {
    std::unique_lock<std::mutex> g(drv().mu);
    const fpd_drv_download_event_t *found = nullptr;
    // Looks the name up afresh on each wake. The context comparison is needed because events of
    // all FPDs share the vector; with a mark of 3 and own codes 2 then 6 at indexes 3 and 4, event
    // 4 is the result.
    auto seen = [&] {
        Registration *r = find_locked(name);
        if (!r) return false;
        for (size_t i = r->final_mark; i < drv().downloads.size(); ++i)
            if (drv().downloads[i].drv_ctx == r && is_final(drv().downloads[i].code)) {
                found = &drv().downloads[i];
                return true;
            }
        return false;
    };
    // The condition is tested before sleeping, so a final status already recorded returns at once
    // and a timeout of 0 merely polls. An unknown name uses up the whole timeout.
    if (!drv().cv.wait_for(g, std::chrono::milliseconds(timeout_ms), seen)) return -1;
    // found points into the vector, which may move when it grows; mu is held from the match to
    // this copy, so it can't grow in between.
    if (out) *out = *found;
    return 0;
}

} // extern "C"
