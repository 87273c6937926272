// Inventory entries of the description: an in-memory table that tests and the simulation fill.
#include "inv.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "swd_seams.h"

// Entries below are compared, hashed out and copied as raw bytes, so their size is fixed here; a
// change to the structure stops the build.
static_assert(sizeof(inv_eid_t) == 70, "inventory EIDs are 70 bytes");
static_assert(sizeof(inv_frwl_eid_t) == 40, "admin-plane EIDs are 40 bytes");

namespace {

// One entry with its data. With fail set the entry is still listed by queries, but reading its
// data gives EIO.
struct Entry {
    inv_eid_t eid;
    inv_eid_data_t data;
    bool fail;
};

// Guards all the state below. The helpers in this namespace that read that state do not lock,
// apart from query; their callers hold mu, and since a std::mutex is not recursive, locking again
// in a helper would deadlock.
std::mutex mu;
// Filled by inv_eid_table_add. These entries belong to no board: every handle sees them.
std::vector<Entry> table;
std::vector<Entry> card_sensors;  // the card's sensor description file, read once
// Kept apart because description entries are rebuilt on each call and have nowhere to hold a flag
// between calls.
std::vector<inv_eid_t> failing;  // description entries whose data read fails
bool queries_fail = false;
// Governs the FPD entries only; the data table's rows and the sensor file stay visible.
// inv_eid_table_clear does not reset it, so whoever turns it off has to turn it on again.
bool use_descriptions = true;

// Compares every byte, including those after the path's terminator. EIDs have to be zeroed before
// they are filled, or two with the same text would differ.
bool same(const inv_eid_t &a, const inv_eid_t &b) { return memcmp(&a, &b, sizeof a) == 0; }

// The pointer goes into the vector, so it holds only until table is next changed; use it while mu
// is held.
Entry *find(const inv_eid_t &e) {
    for (Entry &x : table)
        if (same(x.eid, e)) return &x;
    return nullptr;
}

// The rows of the data table that the description of h holds.
template <typename Fn> void for_desc_rows(const inv_parser_hdl_t *h, Fn fn) {
    const inv_hwinfo_t *hw = inv_parser_get_hwinfo(h);
    if (!hw) return;
    for (unsigned i = 0; i < inv_desc_table_size; i++) {
        const inv_desc_entry_t &r = inv_desc_table[i];
        // Both ends of the range belong to it. Chassis type 0x60010103 takes the two slots of
        // 0x60010103..0x6001010b and none of the four of 0x60010100..0x60010102.
        if (r.pi_hw_type == hw->pi_hw_type && hw->pd_hw_type >= r.pd_lo && hw->pd_hw_type <= r.pd_hi) fn(r);
    }
}

// Whether h describes a card (not the chassis or a power module): its sensor file is its own.
bool card_description(const inv_hwinfo_t *row) {
    if (!row) return false;
    switch (row->pi_hw_type) {
    case INV_HW_TYPE_RP: case INV_HW_TYPE_LC: case INV_HW_TYPE_FC: case INV_HW_TYPE_SC: return true;
    default: return false;
    }
}

// The entries h's description gives of itself: its rows of the data table, a card's sensor file,
// then its board's FPDs (index = position, path = name; none while descriptions are off).
std::vector<Entry> description_entries(const inv_parser_hdl_t *h) {
    std::vector<Entry> out;
    for_desc_rows(h, [&](const inv_desc_entry_t &r) { out.push_back(Entry{r.eid, r.data, false}); });
    const inv_hwinfo_t *row = inv_parser_get_hwinfo(h);
    if (card_description(row)) out.insert(out.end(), card_sensors.begin(), card_sensors.end());
    // An unknown board (null row) ends this loop before its first step.
    for (unsigned i = 0; row && use_descriptions && i < inv_fpd_table_size; i++) {
        if (inv_fpd_table[i].pd_hw_type != row->pd_hw_type) continue;
        // The list of names ends at its first null or at INV_FPD_NAMES_MAX, whichever comes first,
        // so a name after a gap would not be listed.
        for (unsigned k = 0; k < INV_FPD_NAMES_MAX && inv_fpd_table[i].names[k]; k++) {
            Entry x{};
            x.eid.type = INV_EID_TYPE_FPD;
            x.eid.cls = INV_EID_CLASS_FPD;
            x.eid.subtype = INV_EID_SUBTYPE_FPD;
            x.eid.index = uint16_t(k);
            snprintf(x.eid.path, sizeof x.eid.path, "%s", inv_fpd_table[i].names[k]);
            snprintf(x.data.name, sizeof x.data.name, "%s", inv_fpd_table[i].names[k]);
            out.push_back(x);
        }
        // The first row for the board wins; later rows with the same type are not read.
        break;
    }
    // Marked last, once all three sources are gathered, so that a failure can be set on an entry
    // from any of them.
    for (Entry &x : out)
        for (const inv_eid_t &f : failing) x.fail = x.fail || same(f, x.eid);
    return out;
}

// subtype < 0: any subtype.
int query(inv_parser_hdl_t *h, uint32_t type, uint32_t cls, long subtype, uint32_t *count, inv_eid_t **eids) {
    // Common to both lookups. The result is one malloc'd array that the caller frees. Past the
    // argument check the outputs are cleared first, so an error or an empty result leaves a count
    // of 0 and a null pointer, which free() accepts.
    if (!h || !count || !eids) return EINVAL;
    std::lock_guard<std::mutex> g(mu);
    *count = 0;
    *eids = nullptr;
    if (queries_fail) return EIO;
    std::vector<inv_eid_t> hits;
    auto wanted = [&](const inv_eid_t &e) { return e.type == type && e.cls == cls && (subtype < 0 || e.subtype == subtype); };
    for (const Entry &x : table)
        if (wanted(x.eid)) hits.push_back(x.eid);
    // An entry in table hides a description entry with the same EID, so it is listed once;
    // inv_parser_get_eid_data prefers the same one.
    for (const Entry &x : description_entries(h))
        if (wanted(x.eid) && !find(x.eid)) hits.push_back(x.eid);
    // No match is a success, not ENOENT.
    if (hits.empty()) return 0;
    auto *out = static_cast<inv_eid_t *>(malloc(hits.size() * sizeof(inv_eid_t)));
    if (!out) return ENOMEM;
    memcpy(out, hits.data(), hits.size() * sizeof(inv_eid_t));
    *count = uint32_t(hits.size());
    *eids = out;
    return 0;
}

// The entry's fields, common to both EID forms (the caller has checked that the path fits).
template <typename From, typename To> void copy_entry(const From &in, To &out) {
    // Zeroing first keeps the bytes after the path at 0, which the byte comparison in same()
    // relies on.
    out = To{};
    out.type = in.type;
    out.cls = in.cls;
    out.subtype = in.subtype;
    out.index = in.index;
    // strnlen stops at the field's end when the path fills it without a terminator; min keeps the
    // copy inside the target.
    memcpy(out.path, in.path, std::min(strnlen(in.path, sizeof in.path), sizeof out.path));
}

} // namespace

extern "C" {

int inv_parser_get_eid_by_type(inv_parser_hdl_t *h, uint32_t type, uint32_t cls, uint32_t *count, inv_eid_t **eids) {
    return query(h, type, cls, -1, count, eids);
}

int inv_parser_get_eid_by_type_subtype(inv_parser_hdl_t *h, uint32_t type, uint32_t cls, uint32_t subtype,
                                       uint32_t *count, inv_eid_t **eids) {
    return query(h, type, cls, long(subtype), count, eids);
}

// Looks in table first, then in what h's description gives. ENOENT means that neither has the EID,
// EIO that the entry is marked as failing. inv_eid_table_fail_queries has no effect here.
int inv_parser_get_eid_data(inv_parser_hdl_t *h, inv_eid_data_t *out, const inv_eid_t *eid) {
    if (!h || !out || !eid) return EINVAL;
    std::lock_guard<std::mutex> g(mu);
    const Entry *x = find(*eid);
    Entry own{};
    // description_entries returns a temporary, so the match is copied to own and x points there; a
    // pointer to d would dangle after the loop. Testing x keeps the first match.
    if (!x)
        for (const Entry &d : description_entries(h))
            if (!x && same(d.eid, *eid)) x = &(own = d);
    if (!x) return ENOENT;
    if (x->fail) return EIO;
    *out = x->data;
    // Data from inv_eid_table_add is stored as given, so its name may lack a terminator.
    out->name[sizeof out->name - 1] = 0;
    return 0;
}

// memmove allows dst and src to be the same or to overlap; a null on either side makes this a
// no-op.
void inv_util_copy_eid_to_eid(inv_eid_t *dst, const inv_eid_t *src) {
    if (dst && src) memmove(dst, src, sizeof *dst);
}

// Only tells equal (0) from different (1) and gives no order to sort by. Two nulls are equal, one
// null is not.
int inv_eid_compare(const inv_eid_t *a, const inv_eid_t *b) {
    if (!a || !b) return a == b ? 0 : 1;
    return memcmp(a, b, sizeof *a) == 0 ? 0 : 1;
}

char *inv_util_dump_inv_eid_to_string(const inv_eid_t *e, char *buf, uint32_t size) {
    if (!buf || !size) return buf;
    if (!e) {
        snprintf(buf, size, "(null)");
        return buf;
    }
    // The precision bounds the read of a path that fills its field without a terminator.
    snprintf(buf, size, "%u/%u/%u/%u %.*s", unsigned(e->type), unsigned(e->cls), unsigned(e->subtype),
             unsigned(e->index), int(sizeof e->path), e->path);
    return buf;
}

// The card number of the short form is not carried over.
int inv_util_convert_frwl_eid_to_eid(const inv_frwl_eid_t *in, inv_eid_t *out) {
    if (!in || !out) return EINVAL;
    copy_entry(*in, *out);
    return INV_EID_CONVERT_OK;
}

int inv_util_convert_eid_to_frwl_eid(const inv_eid_t *in, uint16_t card, inv_frwl_eid_t *out) {
    if (!in || !out) return EINVAL;
    // The short form keeps what fits of the path; a longer path would not come back equal.
    if (strnlen(in->path, sizeof in->path) >= sizeof out->path) return EINVAL;
    copy_entry(*in, *out);
    // Set after copy_entry, which zeroes the whole output.
    out->card = card;
    return INV_EID_CONVERT_OK;
}

// Returns 0, ENOENT for a blank or comment line, or EINVAL with the reason in why. eid and data
// are written only on success.
int inv_eid_parse_line(const char *line, inv_eid_t *eid, inv_eid_data_t *data, char *why, size_t why_size) {
    auto fail = [&](const std::string &reason) {
        if (why && why_size) snprintf(why, why_size, "%s", reason.c_str());
        return EINVAL;
    };
    if (!line || !eid || !data) return fail("NULL argument");
    std::istringstream in(line);
    std::string word, kind, index;
    // '#' starts a comment only as the first word; later in a line it is refused as not key=value.
    if (!(in >> word) || word[0] == '#') return ENOENT;
    if (word != "sensor") return fail("'" + word + "': an entry starts with 'sensor'");
    if (!(in >> kind >> index)) return fail("an entry is 'sensor temp|volt|curr INDEX key=value...'");
    inv_eid_t e{};
    inv_eid_data_t d{};
    e.type = 6;
    e.cls = 8;
    // The same subtypes as the power supply's temperature, voltage and current rows in the data
    // table; 0 marks an unknown kind.
    e.subtype = kind == "temp" ? 25 : kind == "volt" ? 29 : kind == "curr" ? 7 : 0;
    if (!e.subtype) return fail("'" + kind + "' is not temp, volt or curr");
    // Base 0 takes 0x as hex and a leading 0 as octal, so 010 is 8. A minus is refused because
    // strtoull would wrap it to a large number, and *end refuses trailing characters such as 12x.
    // errno is cleared first because strtoull sets it only on failure.
    auto number = [](const std::string &t, uint64_t max, uint64_t &v) {
        if (t.empty() || t[0] == '-') return false;
        char *end = nullptr;
        errno = 0;
        const unsigned long long x = strtoull(t.c_str(), &end, 0);
        if (errno || *end || x > max) return false;
        v = x;
        return true;
    };
    uint64_t v = 0;
    if (!number(index, 0xFFFF, v)) return fail("index '" + index + "' is not 0..65535");
    e.index = uint16_t(v);
    d.devobj_flags = INV_EID_DEVOBJ;
    // Collected here and packed after the loop, so the keys may come in any order. Without mul and
    // div the ratio is 1/1.
    uint32_t mul = 1, div = 1, chan = 0, dir = 0, pd_inst = 0;
    bool named = false;
    d.min_high = 0xFFFFFFFFu;  // no upper threshold unless one is given
    while (in >> word) {
        const size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0) return fail("'" + word + "' is not key=value");
        const std::string k = word.substr(0, eq), t = word.substr(eq + 1);
        if (k == "name") {
            if (t.empty() || t.size() >= sizeof d.name) return fail("name must be 1 to 63 characters");
            snprintf(d.name, sizeof d.name, "%s", t.c_str());
            if (t.size() < sizeof e.path) snprintf(e.path, sizeof e.path, "%s", t.c_str());
            named = true;
            continue;
        }
        // max keeps a value within the bits it is stored in: ctrl2 has 24 bits because it is
        // shifted by 8, and dir has 4 and pd_inst 12 to fit pd_data.
        struct Key {
            const char *key;
            uint64_t max;
            uint32_t flag;
        };
        static const Key keys[] = {
            {"model", 0xFFFF, INV_EID_FLAG_DEVDATA}, {"inst", 0xFF, 0}, {"addr", 0x7F, 0}, {"ctrl", 0xFFFFFFFF, 0},
            {"data", 0xFFFFFFFF, 0}, {"ctrl2", 0xFFFFFF, INV_EID_FLAG_CTRL2}, {"mux", 0xFF, INV_EID_FLAG_CTRL2},
            {"data2", 0xFFFFFFFF, INV_EID_FLAG_DATA2}, {"channel", 0xFFFF, INV_EID_FLAG_CHANNEL},
            {"dir", 0xF, INV_EID_FLAG_CHANNEL}, {"pd_inst", 0xFFF, INV_EID_FLAG_CHANNEL},
            {"mul", 0xFFFF, INV_EID_FLAG_RATIO}, {"div", 0xFFFF, INV_EID_FLAG_RATIO}, {"min_low", 0xFFFFFFFF, 0},
            {"min_high", 0xFFFFFFFF, 0}, {"pd", 0xFFFFFFFF, INV_EID_FLAG_PWRDM}, {"scale", 0xFFFFFFFF, INV_EID_FLAG_SCALE},
            {"rov_data", 0xFFFFFFFF, INV_EID_FLAG_ROVDATA}, {"rov", 0xFFFF, INV_EID_FLAG_ROV},
            {"skip", 1, INV_EID_FLAG_SKIP}, {"devobj", 1, 0},
        };
        const Key *key = nullptr;
        for (const Key &x : keys)
            if (k == x.key) key = &x;
        if (!key) return fail("unknown key '" + k + "'");
        if (!number(t, key->max, v)) return fail(k + "='" + t + "' is not a number up to " + std::to_string(key->max));
        // The flag records that a key was given, even with the value 0. When a key is repeated the
        // last value wins.
        d.flags |= key->flag;
        const uint32_t x = uint32_t(v);
        // ctrl2 and mux share one word and each replaces only its own bits, so ctrl2=0x2d0 and
        // mux=0x11 give 0x2d011 in either order.
        if (k == "model") d.hw_model = uint16_t(x);
        else if (k == "inst") d.instance = uint8_t(x);
        else if (k == "addr") d.address = uint8_t(x);
        else if (k == "ctrl") d.ctrl_reg = x;
        else if (k == "data") d.data_reg = x;
        else if (k == "ctrl2") d.ctrl2_mux = (d.ctrl2_mux & 0xFF) | (x << 8);
        else if (k == "mux") d.ctrl2_mux = (d.ctrl2_mux & ~0xFFu) | x;
        else if (k == "data2") d.data2_reg = x;
        else if (k == "channel") chan = x;
        else if (k == "dir") dir = x;
        else if (k == "pd_inst") pd_inst = x;
        else if (k == "mul") mul = x;
        else if (k == "div") div = x;
        else if (k == "min_low") d.min_low = x;
        else if (k == "min_high") d.min_high = x;
        else if (k == "pd") d.power_domain = x;
        else if (k == "scale") d.scale = x;
        else if (k == "rov_data") d.rov_data = x;
        else if (k == "rov") d.rov_flags = uint16_t(x);
        else if (k == "skip") d.skip = uint8_t(x);
        else if (k == "devobj") d.devobj_flags = x ? INV_EID_DEVOBJ : 0;
    }
    if (!named) return fail("an entry needs name=");
    // channel=2 dir=1 gives 0x20001; pd_inst sits in bits 4 to 15.
    d.pd_data = chan << 16 | pd_inst << 4 | dir;
    // mul=3 div=2 gives 0x20003.
    d.ratio_word = div << 16 | mul;
    *eid = e;
    *data = d;
    return 0;
}

// Returns the number of entries added, or -1 with errno set. The whole file is parsed into add
// before card_sensors is touched, so a refused file changes nothing. why is filled for a refused
// line, not when the file can't be opened.
int inv_eid_table_load(const char *path, char *why, size_t why_size) {
    FILE *f = path ? swd_fopen(path, "re") : nullptr;
    if (!f) {
        if (!path) errno = EINVAL;
        return -1;
    }
    std::vector<Entry> add;
    char line[1024];
    int n = 0, rc = 0;
    char reason[256] = "";
    // Stops at the first error, so n, which also counts blank and comment lines, names the bad
    // line.
    while (!rc && fgets(line, sizeof line, f)) {
        n++;
        // A line cut by the buffer would leave its tail to be read as an entry of its own.
        if (!strchr(line, '\n') && !feof(f)) {
            rc = EINVAL;
            snprintf(reason, sizeof reason, "line longer than %d characters", int(sizeof line) - 2);
            break;
        }
        inv_eid_t e;
        inv_eid_data_t d;
        const int r = inv_eid_parse_line(line, &e, &d, reason, sizeof reason);
        if (r == ENOENT) continue;
        if (r) rc = r;
        else if (add.size() >= INV_SENSOR_ENTRIES_MAX)
            rc = EINVAL, snprintf(reason, sizeof reason, "more than %d sensor entries", int(INV_SENSOR_ENTRIES_MAX));
        else add.push_back(Entry{e, d, false});
    }
    fclose(f);
    if (rc) {
        if (why && why_size) snprintf(why, why_size, "%s line %d: %s", path, n, reason);
        // Set last, since fclose and snprintf may change errno.
        errno = rc;
        return -1;
    }
    std::lock_guard<std::mutex> g(mu);
    int added = 0;
    for (const Entry &x : add) {
        bool known = false;
        // The first entry with an EID stays and later ones are neither stored nor counted, so
        // loading the same file twice returns 0 the second time.
        for (const Entry &y : card_sensors) known = known || same(x.eid, y.eid);
        if (!known) card_sensors.push_back(x), added++;
    }
    return added;
}

void inv_eid_table_clear(void) {
    std::lock_guard<std::mutex> g(mu);
    table.clear();
    card_sensors.clear();
    failing.clear();
    queries_fail = false;
}

int inv_eid_table_add(const inv_eid_t *eid, const inv_eid_data_t *data) {
    if (!eid || !data) return EINVAL;
    std::lock_guard<std::mutex> g(mu);
    // Only table is checked: an EID that a description also gives may be added, and then hides it.
    if (find(*eid)) return EEXIST;
    // An exception must not leave a function with C linkage that C code may call.
    try {
        table.push_back(Entry{*eid, *data, false});
    } catch (...) {
        return ENOMEM;
    }
    return 0;
}

void inv_eid_table_fail_data(const inv_eid_t *eid, int fail) {
    if (!eid) return;
    std::lock_guard<std::mutex> g(mu);
    if (Entry *x = find(*eid)) {
        x->fail = fail != 0;
        return;
    }
    // Removing before adding keeps an EID in the list at most once, and with fail 0 is all that is
    // needed. The EID need not belong to a known entry.
    failing.erase(std::remove_if(failing.begin(), failing.end(), [&](const inv_eid_t &f) { return same(f, *eid); }),
                  failing.end());
    if (fail) failing.push_back(*eid);
}

void inv_eid_table_use_descriptions(int on) {
    std::lock_guard<std::mutex> g(mu);
    use_descriptions = on != 0;
}

// Affects only the two lookups by type; data reads go on working.
void inv_eid_table_fail_queries(int fail) {
    std::lock_guard<std::mutex> g(mu);
    queries_fail = fail != 0;
}

} // extern "C"
