// Daemon utilities: thread names, time, the shell runner, MAC addresses, code names, the sensor
// device lock lookup and the platform family.
#include "swd_util.h"

#include "swd_seams.h"

#include <algorithm>
#include "../common/swd_reason.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
vtrace_hdl_t slotwarden_vtrace_util;
// Provided by trace libraries that keep per-thread names; absent in others.
__attribute__((weak)) void vtrace_set_current_thread_name(const char *name);
}

namespace {

constexpr uint64_t kMac48 = 0xFFFFFFFFFFFFull;

// Puts the first octet in bits 47..40, so that adding to the number carries from the last octet
// towards the first.
uint64_t macbuf_to_mac64(const uint8_t mac[6]) {
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) v = (v << 8) | mac[i];
    return v;
}

// Writes the last octet first while shifting right; bits above 47 are dropped.
void mac64_to_macbuf(uint64_t v, uint8_t mac[6]) {
    for (int i = 5; i >= 0; i--, v >>= 8) mac[i] = uint8_t(v);
}

using swd_support::put_reason;

struct CodeName {
    uint32_t code;
    const char *name;
};

// Linear search that returns null for an unknown code, leaving each caller to choose its own
// fallback text.
template <size_t N>
const char *lookup(const CodeName (&table)[N], uint32_t code) {
    for (const CodeName &c : table)
        if (c.code == code) return c.name;
    return nullptr;
}

constexpr CodeName kEventNames[] = {
    {1, "EV_INSERTED"}, {2, "EV_REMOVED"}, {4, "EV_STATE_CHANGE"}, {8, "EV_RESET_NOTIF"}, {16, "EV_FSM_STATE_SYNC"},
};

constexpr CodeName kReasonNames[] = {
    {0, "HW_UNKNOWN"},           {1, "HW_OPERATIONAL"},      {2, "HW_ACCESS_FAIL"},   {3, "HW_OVER_TEMP"},
    {4, "HW_POWER_BUDGET_FAIL"}, {5, "HW_POWER_FAIL"},       {6, "HW_DO_NOT_POWER_ON"}, {7, "HW_INITIAL_BOOT"},
    {8, "HW_CONTROLLER_FAIL"},   {100, "HW_OTHER"},          {101, "SW_UNKONWN"},     {102, "SW_SYSADMIN_FAIL"},
    {103, "SW_BIOS_FAIL"},       {104, "SW_HOST_FAIL"},      {105, "SW_ADMIN_VM_FAIL"}, {255, "SW_OTHER"},
};

constexpr CodeName kCardEventNames[] = {
    {0, "HW INVALID"},  {1, "BOOTED (card ok)"}, {2, "POWERED_ON"},  {3, "POWERED_OFF"},
    {4, "HW FAILED"},   {5, "RESET"},            {6, "EJECTOR OPEN"}, {7, "RESET_DONE"},
    {100, "HW_OTHER"},  {101, "SW INVALID"},     {102, "SW OK"},     {103, "SW FAILED"},
    {104, "ADMIN VM FAILURE"}, {105, "LOG REBOOT RECORD"}, {255, "SW_OTHER"},
};

} // namespace

extern "C" {

void swd_util_library_vtrace_init(struct levm *loop, vtrace_hdl_t parent) {
    vtrace_hdl_t h = nullptr;
    // On failure the global handle keeps its former value; the new one is stored only once the
    // buffer is open.
    if (vtrace_open_internal(&h, "swd_vtrace_util", 1000, 1, "src/support/util", SWD_BUILD_ID, parent) != 0) return;
    slotwarden_vtrace_util = h;
    vtrace_enable_configuration(h, loop);
}

void swd_set_thread_name(const char *name) {
    char buf[16] = {};
    // Copies at most 15 characters into 16 zeroed bytes, so the text is always terminated. A null
    // name gives an empty one.
    if (name) strncpy(buf, name, 15);
    // Done before the loop below replaces blanks, so the system sees the name with its blanks and
    // only the trace gets dashes.
    prctl(PR_SET_NAME, buf, 0, 0, 0);
    for (char &c : buf)
        if (c == ' ' || c == '\t') c = '-';
    // The symbol is weak: its address is null when the trace library does not provide it, and
    // calling it then would crash.
    if (vtrace_set_current_thread_name) vtrace_set_current_thread_name(buf);
    vtrace_line(slotwarden_vtrace_util, 1, "[INIT] Thread '%s' pid=%ld tid=%ld pthread_id=0x%lx\n", (const char *)buf,
                (long long)getpid(), (long long)syscall(SYS_gettid), (unsigned long long)pthread_self());
}

time_t swd_get_time(void) { return time(nullptr); }

int swd_run_shell_cmd(char *reason, uint32_t size, const char *fmt, ...) {
    if (!fmt) {
        put_reason(reason, size, "No command given");
        return -1;
    }
    char cmd[SWD_SHELL_LINE_MAX] = {};
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cmd, sizeof cmd, fmt, ap);
    va_end(ap);
    if (n < 0) {
        put_reason(reason, size, "Failed to format command \"%s\"", fmt);
        return -1;
    }
    // vsnprintf returns the length the whole text would have had, without the terminator. 255
    // therefore still fits and 256 is refused.
    if (size_t(n) >= sizeof cmd) {
        // A cut command would run something nobody asked for.
        put_reason(reason, size, "Command not run: %d characters, more than %zu (\"%.64s...\")", n,
                   sizeof cmd - 1, cmd);
        return -1;
    }
    int status = swd_system(cmd);
    if (status == -1) {
        put_reason(reason, size, "Failed to run \"%s\" command: %s", cmd, strerror(errno));
        return -1;
    }
    // The low seven bits of a wait status hold the signal that ended the process, so kill -9 gives
    // 9. A normal exit leaves them 0 and puts its code in bits 8 to 15: exit 3 gives 0x300, and
    // the shift below recovers 3.
    if (status & 0x7f) {
        put_reason(reason, size, "The execution of \"%s\" command got interrupted (rc = 0x%x)\n", cmd, status);
        return -1;
    }
    int code = (status >> 8) & 0xff;
    if (code != 0) {
        put_reason(reason, size, "Failure returned by \"%s\" command: error code = %d\n", cmd, code);
        return -1;
    }
    return 0;
}

// Turns the serial into a string of decimal digits, reads that as one number and shifts it into
// place. Serials that differ only in what is cut off or masked out give the same address, and a
// null or empty serial gives all zeros.
void swd_generate_base_mac_address(uint8_t mac[6], const char *serial, bool large_block) {
    if (!mac) return;
    char digits[64] = {};
    size_t len = 0;
    // Read as unsigned char so that bytes from 0x80 up do not turn negative. At most 63 digits are
    // collected, which leaves the last zero of the array as terminator.
    for (const unsigned char *p = (const unsigned char *)(serial ? serial : ""); *p && len < 63; ++p) {
        unsigned v = *p >= '0' ? unsigned(*p) - '0' : unsigned(*p);
        char part[8];
        int k = snprintf(part, sizeof part, "%u", v);
        // Keeps the first two digits of each value: byte 200 gives 152 and contributes "15".
        for (int i = 0; i < k && i < 2 && len < 63; i++) digits[len++] = part[i];
    }
    // A number too large for 64 bits comes back as the largest value, so long serials end up at
    // fe:ff:ff:ff:f0:00 with the large block. An empty digit string gives 0.
    uint64_t v = strtoull(digits, nullptr, 10);
    // The mask clears bit 40, the group bit of the first octet, as well as the last octet and
    // everything above 48 bits.
    if (v != 0) v = (v << (large_block ? 12 : 8)) & 0xfeffffffff00ull;
    mac64_to_macbuf(v, mac);
}

void swd_calculate_end_mac_addr(const uint8_t base[6], uint16_t count, uint8_t end[6]) {
    if (!base || !end) return;
    uint64_t v = macbuf_to_mac64(base);
    // A count of 0 must skip this, or the - 1 would give the address before the base. The mask
    // wraps a sum past 48 bits round to zero.
    if (count) v = (v + count - 1) & kMac48;
    mac64_to_macbuf(v, end);
}

int swd_ether_sprintf(const uint8_t mac[6], char *buf, size_t size) {
    // A null buffer is accepted when size is 0, which lets a caller ask for the length alone.
    if (!mac || (!buf && size)) return -1;
    return snprintf(buf, size, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

const char *swd_get_event_name_str(uint32_t event) {
    const char *s = lookup(kEventNames, event);
    return s ? s : "EV_UNKNOWN";
}

const char *swd_get_event_reason_str(uint32_t reason) {
    const char *s = lookup(kReasonNames, reason);
    return s ? s : "UNKNOWN_EVENT";
}

const char *swd_get_card_event_str(uint32_t event) {
    if (const char *s = lookup(kCardEventNames, event)) return s;
    // 24 bytes just hold the longest text, "undefined (-2147483648)", which is 23 characters and
    // the terminator.
    thread_local char buf[24];
    snprintf(buf, sizeof buf, "undefined (%d)", int(event));
    return buf;
}

pthread_mutex_t *swd_get_mutex_by_hw_or_address(uint16_t hw_model, uint32_t ctrl_addr, swd_cb_t *cb) {
    if (!cb || !cb->devobj_path_lock_tree) return nullptr;
    // Visits the groups through left and checks each one fully, model first and then addresses,
    // before going on. An address match in an early group therefore wins over a model match in a
    // later one.
    for (auto *head = static_cast<swd_path_lock_node_t *>(cb->devobj_path_lock_tree); head; head = head->left) {
        if (head->hw_model == hw_model) return head->lock;
        for (swd_path_lock_node_t *n = head; n; n = n->right)
            if (n->ctrl_reg == ctrl_addr) return n->lock;
    }
    // The new mutex is not linked into the tree, so a later lookup will not find it and the caller
    // has to destroy and free it.
    auto *m = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
    if (!m) return nullptr;
    if (pthread_mutex_init(m, nullptr) != 0) {
        free(m);
        return nullptr;
    }
    return m;
}

int swd_get_platform_type(void) {
    // Read natively through the path seam: no shell between the kernel's text and the answer.
    FILE *f = swd_fopen("/proc/cmdline", "r");
    if (!f) return SWD_PLATFORM_UNKNOWN;
    char line[4096];
    // Reads one byte less than the buffer holds to leave room for the terminator; anything beyond
    // 4095 bytes is ignored.
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = '\0';
    std::string_view text(line, n);
    constexpr std::string_view key = "platform=";
    // Searches from the end, so the last platform= wins when the word occurs more than once.
    size_t at = text.rfind(key);
    std::string_view rest;
    if (at != std::string_view::npos) {
        rest = text.substr(at + key.size());
    } else {
        // Without the key, the first word of the line is tried instead, so "brenik_rp
        // console=ttyS0" is still recognised. A blank line leaves rest empty and ends as unknown.
        size_t first = text.find_first_not_of(" \t\n");
        rest = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    }
    // The word ends at the first blank, tab or line end, or after 31 characters. When no separator
    // is found, the search result is the largest size value, so min picks 31 and substr stops at
    // the end of the text.
    std::string_view word = rest.substr(0, std::min(rest.find_first_of(" \t\n"), std::string_view::size_type(31)));
    if (word.starts_with("brenik")) return SWD_PLATFORM_BRENIK;
    if (word.starts_with("halvorn")) return SWD_PLATFORM_HALVORN;
    return SWD_PLATFORM_UNKNOWN;
}

} // extern "C"
