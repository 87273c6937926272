// Syslog emitter for message records: renders the record's format, prefixes the facility,
// category, severity and mnemonic, and sends it through syslog(3).
#include "ysm.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <syslog.h>
#include <unistd.h>

namespace {

constexpr size_t kTextMax = 1024;
constexpr size_t kKept = 32;

// Recursive: a capture callback may emit a message of its own on the same thread.
std::recursive_mutex g_lock;
// Changed together with g_capture_ctx under g_lock, so a callback never receives another one's
// context.
ysm_capture_fn g_capture = nullptr;
void *g_capture_ctx = nullptr;
char g_ident[64] = "";
std::array<std::array<char, kTextMax + 128>, kKept> g_recent{};
// Counts all messages and is not itself an index; modulo kKept it gives the next slot to
// overwrite.
size_t g_emitted = 0;

// Called with g_lock held, which keeps g_ident stable. If the open fails, only the file copy is
// dropped.
void append_to_file(const char *path, const char *line) {
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0) return;
    char buf[kTextMax + 256];
    int n = snprintf(buf, sizeof buf, "%s[%ld]: %s\n", g_ident[0] ? g_ident : "ysm", static_cast<long>(getpid()),
                     line);
    if (n > 0) {
        // snprintf returns the length it wanted, so a cut line is clamped to what the buffer holds
        // and its last character becomes the newline.
        size_t len = static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1;
        buf[len - 1] = '\n';
        // One write per message: lines of several processes never interleave.
        if (write(fd, buf, len) < 0) {
        }
    }
    close(fd);
}

} // namespace

extern "C" {

int syslog_init(const char *ident) {
    if (!ident || !*ident) return EINVAL;
    std::lock_guard<std::recursive_mutex> g(g_lock);
    snprintf(g_ident, sizeof g_ident, "%s", ident);
    // openlog may keep the pointer instead of copying the string, so it gets the static buffer and
    // not the caller's ident.
    openlog(g_ident, LOG_PID, LOG_LOCAL7);
    return 0;
}

int ysm_errmsg(const ysm_msg_rec_t *rec, int severity, ...) {
    if (!rec || severity < LOG_EMERG || severity > LOG_DEBUG) return EINVAL;
    const char *format = YSM_REC_TEXT(rec, format);
    const char *facility = YSM_REC_TEXT(rec, facility);
    const char *category = YSM_REC_TEXT(rec, category);
    const char *mnemonic = YSM_REC_TEXT(rec, mnemonic);
    if (!format || !facility || !category || !mnemonic) return EINVAL;

    char text[kTextMax];
    va_list ap;
    va_start(ap, severity);
    int n = vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // A formatting error still emits the message, with the prefix and an empty text.
    if (n < 0) text[0] = '\0';
    char line[kTextMax + 128];
    snprintf(line, sizeof line, "%%%s-%s-%d-%s: %s", facility, category, severity, mnemonic, text);
    // The line begins with a percent sign, as in "%SYS-PORT-3-DOWN: port 7", so it must be passed
    // as an argument and never as the format.
    syslog(LOG_LOCAL7 | severity, "%s", line);

    std::lock_guard<std::recursive_mutex> g(g_lock);
    snprintf(g_recent[g_emitted % kKept].data(), g_recent[0].size(), "%s", line);
    ++g_emitted;
    if (const char *path = getenv("SWD_SYSLOG_FILE"); path && *path) append_to_file(path, line);
    // Runs last and under the lock, so ysm_recent(0) inside the callback finds this message. A
    // message emitted there calls the callback again, so it must limit its own recursion.
    if (g_capture) g_capture(rec, severity, text, g_capture_ctx);
    return 0;
}

void ysm_set_capture(ysm_capture_fn fn, void *ctx) {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    g_capture = fn;
    g_capture_ctx = ctx;
}

long ysm_recent(unsigned back, char *out, size_t outlen) {
    std::lock_guard<std::recursive_mutex> g(g_lock);
    // After 40 messages, back 0 reads slot 7 and back 31 reads slot 8, the oldest kept. The second
    // test keeps the subtraction below from wrapping.
    if (back >= kKept || back >= g_emitted) return -1;
    const char *msg = g_recent[(g_emitted - 1 - back) % kKept].data();
    size_t len = strlen(msg);
    if (out && outlen) snprintf(out, outlen, "%s", msg);
    // This is the full length even when out was too small, so a result of outlen or more means the
    // copy was cut.
    return static_cast<long>(len);
}

} // extern "C"
