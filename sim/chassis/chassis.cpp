// Shared chassis state: a fixed-layout file mapped by every process of one simulated chassis.
#include "swd_sim_chassis.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

static_assert(sizeof(swd_sim_slot_t) % 4 == 0 && sizeof(swd_sim_state_t) % 4 == 0, "word layout");
// An atomic that is not lock-free falls back on a lock private to one process, which would not
// hold off the other processes mapping the file.
static_assert(__atomic_always_lock_free(sizeof(uint32_t), nullptr), "shared words need lock-free atomics");

namespace {

// Closes the descriptor on every return path. A mapping made from it stays valid after the close,
// and "return errno" reads errno before the destructor runs.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { if (fd >= 0) ::close(fd); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

swd_sim_state_t *map_state(int fd, bool writable = true) {
    void *p = ::mmap(nullptr, sizeof(swd_sim_state_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : static_cast<swd_sim_state_t *>(p);
}

bool slot_ok(uint32_t s) { return s < SWD_SIM_SLOTS; }

} // namespace

extern "C" {

uint32_t swd_sim_load(const uint32_t *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }
void swd_sim_store(uint32_t *w, uint32_t v) { __atomic_store_n(w, v, __ATOMIC_SEQ_CST); }
uint32_t swd_sim_fetch_add(uint32_t *w, uint32_t v) { return __atomic_fetch_add(w, v, __ATOMIC_SEQ_CST); }
uint32_t swd_sim_fetch_or(uint32_t *w, uint32_t v) { return __atomic_fetch_or(w, v, __ATOMIC_SEQ_CST); }

// Returns 0 or an errno value, and sets *out only on success. The caller then owns the mapping and
// gives it back with swd_sim_state_close.
int swd_sim_state_create(const char *path, swd_sim_state_t **out) {
    if (!path || !out) return EINVAL;
    // A new file only, never through a link: the state is made inside a root someone else may
    // have prepared.
    Fd f(::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (f.fd < 0) return errno;
    // The file needs its full length before it is mapped: touching a mapped page beyond the end of
    // the file raises SIGBUS.
    if (::ftruncate(f.fd, sizeof(swd_sim_state_t)) != 0) return errno;
    swd_sim_state_t *st = map_state(f.fd);
    if (!st) return errno;
    std::memset(st, 0, sizeof(*st));
    // A zeroed slot would read as a line card, because SWD_SIM_KIND_LC is 0.
    for (auto &s : st->slots) s.kind = SWD_SIM_KIND_NONE;
    st->version = SWD_SIM_VERSION;
    st->size = sizeof(*st);
    st->redirect_latency_ms = 5;
    // The magic goes in last. A process that opens the file earlier finds no magic and gets EINVAL
    // instead of a half-filled state.
    swd_sim_store(&st->magic, SWD_SIM_MAGIC);
    *out = st;
    return 0;
}

static int state_open(const char *path, bool writable, swd_sim_state_t **out) {
    if (!path || !out) return EINVAL;
    // O_NONBLOCK keeps the open from hanging when the path names a FIFO; the regular-file test
    // below then refuses it.
    Fd f(::open(path, (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC));
    if (f.fd < 0) return errno;
    struct stat sb {};
    if (::fstat(f.fd, &sb) != 0) return errno;
    // The exact size is tested before mapping, so reading the header cannot run past the end of
    // the file.
    if (!S_ISREG(sb.st_mode) || sb.st_size != static_cast<off_t>(sizeof(swd_sim_state_t))) return EINVAL;
    swd_sim_state_t *st = map_state(f.fd, writable);
    if (!st) return errno;
    if (swd_sim_load(&st->magic) != SWD_SIM_MAGIC || st->version != SWD_SIM_VERSION || st->size != sizeof(*st)) {
        ::munmap(st, sizeof(*st));
        return EINVAL;
    }
    *out = st;
    return 0;
}

int swd_sim_state_open(const char *path, swd_sim_state_t **out) { return state_open(path, true, out); }

int swd_sim_state_open_ro(const char *path, const swd_sim_state_t **out) {
    swd_sim_state_t *st = nullptr;
    int rc = state_open(path, false, &st);
    if (rc == 0 && out) *out = st;
    return rc;
}

void swd_sim_state_close(const swd_sim_state_t *st) {
    if (st) ::munmap(const_cast<swd_sim_state_t *>(st), sizeof(*st));
}

// Changes the slot first, then writes the ring entry, then raises the pending count. A card that
// finds a command waiting therefore already sees the new power and reset state.
int swd_sim_deliver(swd_sim_state_t *st, uint32_t from_slot, uint32_t to_slot, uint32_t cmd, uint32_t op,
                    uint32_t reset_cause_bits) {
    if (!st || !slot_ok(to_slot)) return EINVAL;
    swd_sim_slot_t &s = st->slots[to_slot];
    switch (op) {
    case SWD_SIM_OP_POWER_OFF:
        swd_sim_store(&s.power, 0);
        swd_sim_arb_release(st, to_slot);
        break;
    // Only the low four bits are the mode: command 0x2A stores 0x0A. The card is not restarted.
    case SWD_SIM_OP_BOOT_MODE:
        swd_sim_store(&s.boot_mode, cmd & 0x0F);
        break;
    default: // every reset and power-on restarts the card and its POST script
        swd_sim_store(&s.power, 1);
        // The bits are ORed in, so a second reset adds its cause to those still standing.
        swd_sim_fetch_or(&s.reset_cause, reset_cause_bits);
        swd_sim_fetch_add(&s.reset_count, 1);
        swd_sim_store(&s.post_pos, 0);
        swd_sim_store(&s.post_sw, 0);
        // Taking the current chassis time as the start makes the elapsed time 0, so the script
        // plays from its beginning.
        swd_sim_store(&s.post_t0_ms, swd_sim_load(&st->clock_ms));
        swd_sim_arb_release(st, to_slot); // the FPGA's arbitration restarts with the card
        break;
    }
    swd_sim_store(&s.last_op, op);
    // fetch_add returns the old value; adding 1 starts the numbers at 1 and leaves 0 to mean an
    // empty entry. With 64 entries, number 65 lands on index 0 and replaces number 1, whether or
    // not that one was taken.
    uint32_t seq = swd_sim_fetch_add(&st->cmd_seq, 1) + 1;
    swd_sim_cmd_t &c = st->cmds[(seq - 1) % SWD_SIM_CMD_RING];
    swd_sim_store(&c.seq, 0); // entry invalid while it is rewritten
    c.from_slot = from_slot;
    c.to_slot = to_slot;
    c.cmd = cmd;
    c.op = op;
    swd_sim_store(&c.applied, 0);
    // Storing the number last makes the entry valid only after its other fields are in place.
    swd_sim_store(&c.seq, seq);
    swd_sim_fetch_add(&s.pending, 1);
    return 0;
}

// Leaves at once when nothing is pending, otherwise scans the whole ring for this slot's entries.
// ENOENT covers a bad slot, an empty queue and a lost race alike, and out may be null to drop the
// command.
int swd_sim_take_pending(swd_sim_state_t *st, uint32_t slot, swd_sim_cmd_t *out) {
    if (!st || !slot_ok(slot) || swd_sim_load(&st->slots[slot].pending) == 0) return ENOENT;
    swd_sim_cmd_t *best = nullptr;
    for (auto &c : st->cmds) {
        uint32_t seq = swd_sim_load(&c.seq);
        if (seq == 0 || c.to_slot != slot || swd_sim_load(&c.applied)) continue;
        // The lowest number is the oldest, which ring position does not tell: after a wrap, number
        // 65 sits at index 0, ahead of number 2 at index 1.
        if (!best || seq < best->seq) best = &c;
    }
    if (!best) return ENOENT;
    uint32_t expected = 0;
    // Several processes may pick the same entry. Only the one that turns applied from 0 to 1 owns
    // it and lowers the count, so a command is not counted off twice.
    if (!__atomic_compare_exchange_n(&best->applied, &expected, 1u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
        return ENOENT; // another process of the same card took it
    __atomic_fetch_sub(&st->slots[slot].pending, 1u, __ATOMIC_SEQ_CST);
    if (out) *out = *best;
    return 0;
}

const char *swd_sim_kind_name(uint32_t kind) {
    switch (kind) {
    case SWD_SIM_KIND_LC: return "LC";
    case SWD_SIM_KIND_RP: return "RP";
    case SWD_SIM_KIND_FC: return "FC";
    case SWD_SIM_KIND_SC: return "SC";
    case SWD_SIM_KIND_NONE: return "-";
    default: return "?";
    }
}

// Indexed by the SWD_SIM_OP_* value, so the order here must follow that enum from 0 to 6.
const char *swd_sim_op_name(uint32_t op) {
    static const char *const names[] = {"none", "cold-reset", "warm-reset", "power-off", "power-on", "boot-mode", "system-reset"};
    return op < sizeof(names) / sizeof(names[0]) ? names[op] : "?";
}

// Reads lines of the form "key value", skipping blank ones and those starting with '#'. The card
// is reset before parsing, so after an error it may hold the values read up to the bad line.
int swd_sim_card_load(const char *path, swd_sim_card_t *card, int *bad_line) {
    if (!path || !card) return EINVAL;
    FILE *f = std::fopen(path, "re");
    if (!f) return errno;
    *card = swd_sim_card_t{};
    card->kind = SWD_SIM_KIND_NONE;
    char line[600];
    int n = 0, rc = 0;
    bool have_slot = false, have_chassis = false;
    while (std::fgets(line, sizeof line, f)) {
        ++n;
        std::string_view l(line);
        if (l.empty() || l.back() != '\n') { rc = EINVAL; break; } // over-long or unterminated line
        l.remove_suffix(1);
        if (l.empty() || l[0] == '#') continue;
        auto sp = l.find(' ');
        if (sp == std::string_view::npos) { rc = EINVAL; break; }
        std::string key(l.substr(0, sp));
        std::string val(l.substr(sp + 1));
        if (key == "chassis") {
            // The size limit leaves room for the terminating zero, which the copy of size + 1
            // bytes brings along: at most 511 characters fit.
            if (val.empty() || val.size() >= sizeof card->chassis) { rc = EINVAL; break; }
            std::memcpy(card->chassis, val.c_str(), val.size() + 1);
            have_chassis = true;
            continue;
        }
        char *end = nullptr;
        errno = 0;
        // Base 0 accepts decimal, 0x for hex and a leading 0 for octal, so "010" means 8.
        unsigned long long v = std::strtoull(val.c_str(), &end, 0);
        if (errno || end == val.c_str() || *end) { rc = EINVAL; break; }
        // The range is part of each key's condition, so slot 32 falls through to the last branch
        // and is refused just like an unknown key.
        if (key == "slot" && v < SWD_SIM_SLOTS) { card->slot = static_cast<uint32_t>(v); have_slot = true; }
        else if (key == "kind" && v <= 255) card->kind = static_cast<uint32_t>(v);
        else if (key == "bar") card->bar = v;
        else if (key == "bar3") card->bar3 = v;
        else if (key == "devid" && v <= 0xFFFF) card->pci_dev_id = static_cast<uint32_t>(v);
        else { rc = EINVAL; break; }
    }
    std::fclose(f);
    if (rc == 0 && !(have_slot && have_chassis)) { rc = EINVAL; n = 0; }
    if (rc && bad_line) *bad_line = n;
    return rc;
}

} // extern "C"
