// POST-code boot scripts of the simulated cards and the mastership they arbitrate for.
#include "swd_sim_chassis.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(char *why, size_t size, const char *text) {
    if (why && size) std::snprintf(why, size, "%s", text);
    return EINVAL;
}

// Moves p past the number only on success. The digit test comes first because strtoull would skip
// spaces and accept a sign, turning -1 into a huge value. Base 0 lets codes be written as 0x1F.
bool number(const char *&p, uint64_t max, uint64_t &out) {
    if (*p < '0' || *p > '9') return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(p, &end, 0);
    if (errno || end == p || v > max) return false;
    out = v;
    p = end;
    return true;
}

} // namespace

extern "C" {

// Entries are stored as they are parsed but len is set only at the end, so after an error script
// may be partly overwritten. "0x10@0,0x20@500!" gives 0x00000010 and 0x8001F420.
int swd_sim_post_parse(const char *text, uint32_t *script, uint32_t *len, char *why, size_t why_size) {
    if (!text || !script || !len) return fail(why, why_size, "no POST script");
    uint32_t n = 0, last_ms = 0;
    const char *p = text;
    while (*p) {
        if (n == SWD_SIM_POST_SCRIPT) return fail(why, why_size, "POST script longer than 16 codes");
        uint64_t code = 0, ms = 0;
        if (!number(p, 0xFF, code)) return fail(why, why_size, "POST code is not a number 0..255");
        if (*p++ != '@') return fail(why, why_size, "POST entry is not CODE@MS");
        if (!number(p, SWD_SIM_POST_MAX_MS, ms)) return fail(why, why_size, "POST time is not a number of ms up to 8388607");
        if (ms < last_ms) return fail(why, why_size, "POST times go backwards");
        last_ms = static_cast<uint32_t>(ms);
        // The code takes bits 0 to 7 and the time bits 8 to 30; the time limit keeps bit 31 free
        // for the failed mark.
        script[n++] = static_cast<uint32_t>(code) | static_cast<uint32_t>(ms) << 8;
        if (*p == '!') {
            script[n - 1] |= SWD_SIM_POST_FAILED;
            if (*++p) return fail(why, why_size, "only the last POST code can end the boot failed");
        } else if (*p == ',') {
            if (!*++p) return fail(why, why_size, "POST script ends in ','");
        } else if (*p) {
            return fail(why, why_size, "POST entries are separated by ','");
        }
    }
    if (n == 0) return fail(why, why_size, "empty POST script");
    *len = n;
    return 0;
}

// A bad, absent or unpowered slot yields all zeros, which means not booted and not failed.
swd_sim_post_now_t swd_sim_post_at(const swd_sim_state_t *st, uint32_t slot) {
    swd_sim_post_now_t r{};
    if (!st || slot >= SWD_SIM_SLOTS) return r;
    const swd_sim_slot_t &s = st->slots[slot];
    auto load = [](const uint32_t &w) { return __atomic_load_n(&w, __ATOMIC_SEQ_CST); };
    if (!load(s.present) || !load(s.power)) return r;
    const uint32_t len = load(s.post_len) <= SWD_SIM_POST_SCRIPT ? load(s.post_len) : SWD_SIM_POST_SCRIPT;
    // Unsigned subtraction stays right when the clock wraps: 5 - 0xFFFFFFFB is 10.
    const uint32_t since = load(st->clock_ms) - load(s.post_t0_ms);
    // Counts the entries whose time has come. With entries at 0 and 500 ms, i is 1 at 499 ms and 2
    // at 500 ms; the code shown is that of entry i - 1.
    uint32_t i = 0;
    while (i < len && SWD_SIM_POST_MS(load(s.post_script[i])) <= since) ++i;
    if (i > 0) r.code = SWD_SIM_POST_CODE(load(s.post_script[i - 1]));
    r.pos = i;
    r.failed = i > 0 && i == len && (load(s.post_script[i - 1]) & SWD_SIM_POST_FAILED);
    // A card with an empty script counts as booted at once, since 0 entries are already played.
    r.booted = i == len && !r.failed;
    const uint32_t sw = load(s.post_sw);
    // The marker bit tells a reported code 0 from no report. The report changes the code only, not
    // booted or failed.
    if (sw & SWD_SIM_POST_SW) r.code = sw & 0xFF;
    return r;
}

void swd_sim_arb_release(swd_sim_state_t *st, uint32_t slot) {
    if (!st || slot >= SWD_SIM_SLOTS) return;
    __atomic_store_n(&st->slots[slot].arb, 0u, __ATOMIC_SEQ_CST);
    __atomic_store_n(&st->slots[slot].ha_status, 0u, __ATOMIC_SEQ_CST); // its command register resets too
    // The exchange clears an owner word only while it still names this slot, so mastership that
    // another card holds is left alone.
    for (auto &owner : st->arb_owner) {
        uint32_t expected = slot;
        __atomic_compare_exchange_n(&owner, &expected, 0u, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    }
}

} // extern "C"
