// What the hardware-abstraction builds of both families share, header-only (the families' builds
// load no common library together): the one-line reason, reset-reason names joined by bit, the
// boot-up fault-injection register and 48-bit MAC arithmetic.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "swd_records.h"

namespace swd_hal_shared {

// One line of reason into a caller buffer: bounded, terminated, nothing for NULL or size 0.
__attribute__((format(printf, 3, 4))) inline void set_reason(char *buf, uint32_t size, const char *fmt, ...) {
    if (!buf || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, size, fmt, ap);
    va_end(ap);
}

// The names of the set bits, lowest first, joined by "," into buf: one byte is kept for the
// terminator, a comma only goes in while more than one byte is left, a name is cut to the room
// left. Size 0 writes nothing.
template <typename NameOf> char *join_bit_names(uint32_t bits, NameOf name_of, char *buf, int size) {
    if (!buf || size <= 0) return buf;
    size_t room = size_t(size) - 1, len = 0;
    while (bits && room > len) {
        const uint32_t bit = bits & (~bits + 1);
        if (len > 0 && room - len > 1) buf[len++] = ',';
        const char *name = name_of(bit);
        size_t n = strlen(name);
        if (n > room - len) n = room - len;
        memcpy(buf + len, name, n);
        len += n;
        bits &= ~bit;
    }
    buf[len] = '\0';
    return buf;
}

// The boot-up fault-injection register: the four values as its four bytes, lowest first.
inline void fault_inj_unpack(uint32_t v, swd_bootup_fault_inj_cfg_t *cfg) {
    cfg->type = v & 0xFF;
    cfg->failure_option = (v >> 8) & 0xFF;
    cfg->consecutive_failure_count = (v >> 16) & 0xFF;
    cfg->failure_after_reload_count = v >> 24;
}
inline uint32_t fault_inj_pack(const swd_bootup_fault_inj_cfg_t *cfg) {
    return (cfg->type & 0xFF) | (cfg->failure_option & 0xFF) << 8 | (cfg->consecutive_failure_count & 0xFF) << 16 |
           (cfg->failure_after_reload_count & 0xFF) << 24;
}

// Slots 44 and 45 of both families: the configuration read from and written to register reg
// with the I/O FPGA access rd/wr (offset, value, instance 0); 22 with the reason on a failure.
template <typename Rd> int get_fault_inj_cfg(Rd rd, uint32_t reg, swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                             uint32_t size) {
    uint32_t v = 0;
    const int rc = rd(reg, &v, 0);
    if (rc || !cfg) {
        set_reason(errbuf, size, "Unable to read the Board Bootup Fault Injection Configuration register: %s",
                   strerror(rc ? rc : 22));
        return 22;
    }
    fault_inj_unpack(v, cfg);
    return 0;
}
template <typename Wr> int set_fault_inj_cfg(Wr wr, uint32_t reg, const swd_bootup_fault_inj_cfg_t *cfg, char *errbuf,
                                             uint32_t size) {
    const int rc = cfg ? wr(reg, fault_inj_pack(cfg), 0) : 22;
    if (rc) {
        set_reason(errbuf, size, "Unable to set the Board Bootup Fault Injection Configuration register: %s",
                   strerror(rc));
        return 22;
    }
    return 0;
}

// A MAC address as a 48-bit number and back.
inline uint64_t mac_to64(const uint8_t m[6]) {
    uint64_t v = 0;
    for (int i = 0; i < 6; i++) v = (v << 8) | m[i];
    return v;
}
inline void mac_from64(uint64_t v, uint8_t m[6]) {
    for (int i = 5; i >= 0; i--, v >>= 8) m[i] = uint8_t(v);
}

} // namespace swd_hal_shared
