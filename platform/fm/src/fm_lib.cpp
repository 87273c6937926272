/*
 * Keeps fault reports in memory for the driver calls to read back, and writes declarations, clears
 * and resyncs as text lines to fm_faults.log in the run directory. All calls share one State
 * behind one mutex. A component goes through fm_lib_init, then fm_lib_register, which gives the
 * handle that the reporting calls check against State before they use it. A reporting call first
 * takes any failure set by fm_lib_drive_fail_next, then stores an event, and where it logs, builds
 * the line under the lock and writes it after release. fm_lib_drive_reset puts State back to empty
 * but leaves the log file as it is.
 */
#include "fm_lib.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vtrace.h"

// One registration, owned by State::handles from fm_lib_register until fm_lib_unregister or
// fm_lib_drive_reset deletes it. Once the owner is set, owner.tsi points into this same object, so
// a handle must not be copied or moved by value.
struct fm_lib_handle {
    std::string component, xml, location;
    // A shallow copy: its component pointer is still the caller's, so later code reads the
    // component string above and takes only default_action from here.
    fm_lib_init_info_t info{};
    frwl_eid_t owner{};
    fm_lib_tsi_t owner_tsi[4]{};
};

namespace {

// The _locked helpers and all direct access to these fields need mu held. The mutex is not
// recursive, so a holder must not call step() or a public function that locks.
struct State {
    std::mutex mu;
    std::vector<fm_lib_event_t> events;
    // Keyed by step name, such as "declare", which is not always the public function's name.
    std::map<std::string, unsigned> calls;
    // At most one pending error per step: setting another replaces it, and the next call of that
    // step removes it.
    std::map<std::string, int> fail_next;
    std::map<std::string, bool> inited;  // components through fm_lib_init
    std::vector<fm_lib_handle *> handles;
    // The last location set through fm_lib_set_my_location by any handle; a location given at
    // registration stays on its handle.
    std::string location;
    uint32_t ip = 0;
};

// Lives past static destruction: a process may still report while it exits.
State &st() {
    static State *s = new State;
    return *s;
}

// Counts the call and takes the failure the driver asked for; the caller holds the lock.
int step_locked(State &s, const char *step) {
    // Counted before the failure is looked up, so calls made to fail show in the count too.
    s.calls[step]++;
    auto it = s.fail_next.find(step);
    if (it == s.fail_next.end()) return 0;
    const int err = it->second;
    // Erased once taken, so a failure hits one call and the one after it goes through.
    s.fail_next.erase(it);
    return err;
}

// For callers that do not hold the lock; with mu already held this would deadlock.
int step(const char *name) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    return step_locked(s, name);
}

// Compares addresses without reading through h, so a null or already deleted handle can be refused
// instead of dereferenced.
bool known_locked(State &s, const fm_lib_handle *h) {
    for (const fm_lib_handle *x : s.handles)
        if (x == h) return true;
    return false;
}

// Truncates to size - 1 characters, ends with a zero byte, and turns a null source into an empty
// text.
void copy_text(char *dst, size_t size, const char *src) {
    snprintf(dst, size, "%s", src ? src : "");
}

// A text of one line: the log is read line by line.
std::string one_line(const char *text, size_t max) {
    // max bounds the read, so a full array without a terminator is not overrun. The unsigned cast
    // keeps bytes from 0x80 up, as in UTF-8, from counting as negative and turning into spaces.
    std::string out;
    for (size_t i = 0; text && i < max && text[i]; i++) out += (static_cast<unsigned char>(text[i]) < 0x20) ? ' ' : text[i];
    return out;
}

// Kind 1, rack 0, slot 3, sub 0 with one level 9, 27, 1 gives "1/0/3/0:9.27.1"; a second level
// would follow after a comma. The text holds no spaces, because swd_fm ends a field at the next
// space and matches clears to declarations by comparing this text.
std::string object_text(const frwl_eid_t &o) {
    char buf[64];
    snprintf(buf, sizeof buf, "%u/%u/%u/%u", o.kind, o.rack, o.slot, o.sub);
    std::string out = buf;
    for (uint32_t i = 0; i < o.tsi_count && o.tsi && i < 4; i++) {
        snprintf(buf, sizeof buf, "%c%u.%u.%u", i ? ',' : ':', o.tsi[i].type, o.tsi[i].subtype, o.tsi[i].instance);
        out += buf;
    }
    return out;
}

// Best effort: without a run directory, or when the file cannot be opened, the line is dropped and
// the reporting call still succeeds. The in-memory event is stored by then.
void append_log(const std::string &line) {
    const std::string dir = vtrace_run_dir();
    if (dir.empty()) return;
    const int fd = open((dir + "/fm_faults.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const std::string l = line + "\n";
    // One write per line: the processes of a card share the file.
    [[maybe_unused]] ssize_t n = write(fd, l.data(), l.size());
    close(fd);
}

// Starts from a zeroed event, so fields that a kind of event does not set read as 0 or empty.
fm_lib_event_t event_of(const fm_lib_handle *h, fm_lib_event_kind_t kind) {
    fm_lib_event_t e{};
    e.kind = kind;
    copy_text(e.component, sizeof e.component, h->component.c_str());
    copy_text(e.xml, sizeof e.xml, h->xml.c_str());
    return e;
}

// Copies at most four levels into the event's own array, so the caller's object may go away after
// the call. The tsi pointer is left null because the event is copied again into the vector, where
// a pointer to this copy would dangle; fm_lib_drive_event sets it on the way out.
void copy_object(fm_lib_event_t &e, const frwl_eid_t &o) {
    e.object = o;
    e.object.tsi_count = o.tsi ? std::min<uint32_t>(o.tsi_count, 4) : 0;
    for (uint32_t i = 0; i < e.object.tsi_count; i++) e.tsi[i] = o.tsi[i];
    e.object.tsi = nullptr;
}

// Builds the key=value line that swd_fm parses. The reason comes last since it may contain spaces
// and is read to the end of the line.
std::string record_line(const fm_lib_event_t &e, const char *verb, const frwl_eid_t *object) {
    char head[512];
    snprintf(head, sizeof head, "pid=%ld component=%s %s type=%u tag=%llu state=%u severity=%u slot=%u snmp=%u location=%s",
             long(getpid()), e.component, verb, e.fault_type, static_cast<unsigned long long>(e.tag), e.state, e.severity,
             e.slot, e.snmp_index, one_line(e.location, sizeof e.location).c_str());
    std::string line = head;
    if (object) line += " object=" + object_text(*object);
    line += " reason=" + one_line(e.description, sizeof e.description);
    return line;
}

} // namespace

extern "C" {

// Calling it again for the same component is harmless. A null or empty name is refused before the
// step is counted, so it neither shows in the count nor uses up a pending failure.
int fm_lib_init(const char *component) {
    if (!component || !*component) return EINVAL;
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "init")) return err;
    s.inited[component] = true;
    return 0;
}

void fm_lib_init_info_init(fm_lib_init_info_t *info) {
    if (info) *info = fm_lib_init_info_t{};
}

// A component that has not been through fm_lib_init gets ENOTCONN, and *out is written only on
// success. The same component may register several times; each call makes a separate handle.
int fm_lib_register(const char *xml, const fm_lib_init_info_t *info, fm_lib_handle_t *out) {
    if (!xml || !*xml || !info || !info->component || !out) return EINVAL;
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "register")) return err;
    if (!s.inited.count(info->component)) return ENOTCONN;
    auto *h = new (std::nothrow) fm_lib_handle;
    if (!h) return ENOMEM;
    h->component = info->component;
    h->xml = xml;
    h->info = *info;
    if (info->location) h->location = info->location;
    s.handles.push_back(h);
    *out = h;
    return 0;
}

int fm_lib_unregister(fm_lib_handle_t h) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "unregister")) return err;
    if (!known_locked(s, h)) return EINVAL;
    // Taken off the list before the delete, so later calls with this handle get EINVAL. The
    // component stays initialised and can register again.
    std::erase(s.handles, h);
    delete h;
    return 0;
}

int fm_lib_set_my_location(fm_lib_handle_t h, const char *location) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "set_my_location")) return err;
    if (!known_locked(s, h) || !location) return EINVAL;
    h->location = location;
    s.location = location;
    return 0;
}

int fm_lib_local_vm_ip_update(uint32_t address) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "ip_update")) return err;
    s.ip = address;
    return 0;
}

int fm_lib_registerations_complete(const char *component) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    // The step name is spelled "registrations_complete", unlike the function, and the driver calls
    // must use that spelling.
    if (int err = step_locked(s, "registrations_complete")) return err;
    if (!component || !s.inited.count(component)) return ENOTCONN;
    return 0;
}

int fm_lib_fault_report_resync(fm_lib_handle_t h, int phase) {
    State &s = st();
    std::string line;
    {
        // The block ends the lock before append_log, so other threads do not wait on file I/O.
        std::lock_guard<std::mutex> g(s.mu);
        if (int err = step_locked(s, "resync")) return err;
        if (!known_locked(s, h) || (phase != FM_LIB_RESYNC_START && phase != FM_LIB_RESYNC_END)) return EINVAL;
        fm_lib_event_t e = event_of(h, FM_LIB_EV_RESYNC);
        e.state = uint32_t(phase);
        s.events.push_back(e);
        line = "pid=" + std::to_string(getpid()) + " component=" + h->component + " resync " +
               (phase == FM_LIB_RESYNC_START ? "start" : "end");
    }
    append_log(line);
    return 0;
}

// Sets the object used for declarations that bring none of their own. Until it is called the owner
// is all zero, which is logged as "0/0/0/0".
int fm_lib_set_owner_comp_object_id(fm_lib_handle_t h, const frwl_eid_t *object) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "set_owner_object")) return err;
    if (!known_locked(s, h) || !object) return EINVAL;
    h->owner = *object;
    h->owner.tsi_count = object->tsi ? std::min<uint32_t>(object->tsi_count, 4) : 0;
    for (uint32_t i = 0; i < h->owner.tsi_count; i++) h->owner_tsi[i] = object->tsi[i];
    // Redirected from the caller's array to the handle's copy, which lives as long as the handle.
    h->owner.tsi = h->owner_tsi;
    return 0;
}

// Checks the handle and that the role is not negative; the role itself is not kept.
int fm_lib_set_owner_comp_ha_role(fm_lib_handle_t h, int role) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "set_ha_role")) return err;
    return known_locked(s, h) && role >= 0 ? 0 : EINVAL;
}

// Packs the type in the high 32 bits and the tag in the low 32: type 10 with tag 2 gives
// 0x0000000A00000002. A zero part, a tag over 32 bits or an injected failure gives 0, which
// fm_lib_fault_declare refuses with EINVAL.
uint64_t fm_lib_create_local_fault_id(uint32_t fault_type, uint64_t tag) {
    if (!fault_type || !tag || tag > 0xFFFFFFFFull) return 0;
    if (step("create_fault_id")) return 0;
    // The cast comes before the shift, since shifting a 32-bit value by 32 is undefined.
    return uint64_t(fault_type) << 32 | tag;
}

uint64_t fm_lib_get_fault_tag(uint64_t fault_id) { return fault_id & 0xFFFFFFFFull; }
uint32_t fm_lib_get_fault_type(uint64_t fault_id) { return uint32_t(fault_id >> 32); }

void fm_lib_fault_data_init(fm_lib_fault_data_t *data) {
    if (data) *data = fm_lib_fault_data_t{};
}

// Each accepted call adds an event, repeats included; nothing here pairs a clear with its
// declaration. That matching is left to the reader of the log.
int fm_lib_fault_declare(fm_lib_handle_t h, uint64_t fault_id, const fm_lib_fault_data_t *data) {
    State &s = st();
    std::string line;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (int err = step_locked(s, "declare")) return err;
        if (!known_locked(s, h) || !data || !fault_id || data->state < FM_LIB_STATE_DECLARE ||
            data->state > FM_LIB_STATE_CLEAR_ALL)
            return EINVAL;
        fm_lib_event_t e = event_of(h, FM_LIB_EV_DECLARE);
        e.fault_id = fault_id;
        e.fault_type = fm_lib_get_fault_type(fault_id);
        e.tag = fm_lib_get_fault_tag(fault_id);
        e.state = data->state;
        e.severity = data->severity;
        e.slot = data->slot;
        e.loc_kind = data->loc_kind;
        e.flags = data->flags;
        e.snmp_index = data->snmp_index;
        memcpy(e.location, data->location, sizeof e.location);
        // The whole array was copied, terminated or not, so the last byte is forced to zero.
        e.location[sizeof e.location - 1] = 0;
        memcpy(e.description, data->description, sizeof e.description);
        e.description[sizeof e.description - 1] = 0;
        // A declaration without its own object is on the component's owner object.
        const frwl_eid_t *object = data->object ? data->object : &h->owner;
        copy_object(e, *object);
        s.events.push_back(e);
        // Takes the original object rather than e.object, whose tsi pointer is null by now and
        // would lose the levels. States other than FM_LIB_STATE_DECLARE are written as "clear".
        line = record_line(e, data->state == FM_LIB_STATE_DECLARE ? "declare" : "clear", object);
    }
    append_log(line);
    return 0;
}

int fm_lib_clear_object_faults(fm_lib_handle_t h, const frwl_eid_t *object) {
    State &s = st();
    std::string line;
    {
        std::lock_guard<std::mutex> g(s.mu);
        if (int err = step_locked(s, "clear_object")) return err;
        if (!known_locked(s, h) || !object) return EINVAL;
        fm_lib_event_t e = event_of(h, FM_LIB_EV_CLEAR_OBJECT);
        e.slot = object->slot;
        copy_object(e, *object);
        s.events.push_back(e);
        // "clear-object" is a single word, so swd_fm does not take it for a plain clear; it drops
        // the component's declarations with the same object text, whatever their type and tag.
        line = "pid=" + std::to_string(getpid()) + " component=" + h->component + " clear-object object=" + object_text(*object);
    }
    append_log(line);
    return 0;
}

// Recorded as an event only; no line goes to the log.
int fm_lib_set_fault_time(fm_lib_handle_t h, uint64_t fault_id, uint32_t soak_ms, uint32_t, uint32_t) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (int err = step_locked(s, "set_fault_time")) return err;
    if (!known_locked(s, h) || !fault_id) return EINVAL;
    fm_lib_event_t e = event_of(h, FM_LIB_EV_SOAK);
    e.fault_id = fault_id;
    e.fault_type = fm_lib_get_fault_type(fault_id);
    e.tag = fm_lib_get_fault_tag(fault_id);
    e.soak_ms = soak_ms;
    s.events.push_back(e);
    return 0;
}

const char *fm_lib_errstr(int rc) { return rc ? strerror(rc) : "Success"; }

size_t fm_lib_drive_event_count(void) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    return s.events.size();
}

int fm_lib_drive_event(size_t index, fm_lib_event_t *out) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    if (!out || index >= s.events.size()) return -1;
    *out = s.events[index];
    // Points into *out itself, so a caller that copies the struct must set the pointer again in
    // the copy.
    out->object.tsi = out->object.tsi_count ? out->tsi : nullptr;
    return 0;
}

unsigned fm_lib_drive_calls(const char *name) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    auto it = s.calls.find(name ? name : "");
    return it == s.calls.end() ? 0 : it->second;
}

// Returns a per-thread copy, so the pointer stays valid without the lock until the same thread
// calls this again.
const char *fm_lib_drive_location(void) {
    static thread_local std::string copy;
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    copy = s.location;
    return copy.c_str();
}

uint32_t fm_lib_drive_ip(void) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    return s.ip;
}

void fm_lib_drive_fail_next(const char *name, int err) {
    // Zero is refused because step_locked returns 0 for "no failure".
    if (!name || err <= 0) return;
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    s.fail_next[name] = err;
}

// Calls the handler the component registered. The return value only tells whether it was called;
// its answer goes to *result_out.
int fm_lib_drive_default_action(fm_lib_handle_t h, uint64_t fault_id, int with_object, int with_action,
                                uint64_t *result_out) {
    fm_lib_default_action_handler_t fn = nullptr;
    {
        State &s = st();
        std::lock_guard<std::mutex> g(s.mu);
        if (!known_locked(s, h) || !result_out) return -1;
        // Fetched under the lock but called after release, so a handler that calls back into the
        // library does not deadlock.
        fn = h->info.default_action;
    }
    if (!fn) return -1;
    frwl_eid_t object{};
    fm_lib_action_t action{};
    copy_text(action.sender, sizeof action.sender, "fault-manager");
    int result = 0;
    char data[16] = {};
    *result_out = fn(h, fault_id, with_object ? &object : nullptr, with_action ? &action : nullptr,
                     with_action ? data : nullptr, with_action ? &result : nullptr);
    return 0;
}

fm_lib_handle_t fm_lib_drive_handle(const char *component) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    // Searched from the back, so the newest of several registrations wins.
    for (auto it = s.handles.rbegin(); it != s.handles.rend(); ++it)
        if (component && (*it)->component == component) return *it;
    return nullptr;
}

void fm_lib_drive_reset(void) {
    State &s = st();
    std::lock_guard<std::mutex> g(s.mu);
    s.events.clear();
    s.calls.clear();
    s.fail_next.clear();
    s.inited.clear();
    // Handles still held by callers end here; components must init and register again.
    for (fm_lib_handle *h : s.handles) delete h;
    s.handles.clear();
    s.location.clear();
    s.ip = 0;
}

} // extern "C"
