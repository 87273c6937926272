// The one implementation of the trust-anchor transport; each wiring is an option of it. Inline,
// so that the route-processor and line-card object libraries can both carry their entry points.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "iofpga_access.h"
#include "pqx7k_card_ops.h"
#include "pqx7k_trz_ops.h"
#include "swd_seams.h"
#include "trz_platform.h"

namespace pqx7k::trz {

// Turns one constant Wiring into a device descriptor and hands it to the reset, read and write
// calls of the trust-anchor library. The I2C functions report failures through the card kind's
// error trace, while the mailbox ones check pointers or lengths first and answer by return code.
// Each call builds its own descriptor on the stack, so what calls share is the card's mutex,
// reached by pointer. The macro at the end binds these functions to exported names, with the
// wiring fixed per name.
struct Wiring {
    bool lc;            // line card: bus select before resets and writes; its own trace texts
    bool mailbox;
    uint32_t mbx_size;  // mailbox wiring
    uint32_t reset_bits;
};
// The I2C rows leave the mailbox size at 0 because desc() does not read it for them. The reset
// bits follow the card kind, not the wiring: 0x10 for route processors and 4 for line cards.
inline constexpr Wiring kRpI2c{false, false, 0, 0x10}, kLcI2c{true, false, 0, 4}, kRpMailbox{false, true, 2048, 0x10},
    kLcMailbox{true, true, 1792, 4};

inline constexpr uint32_t kResetReg = 0x84, kResetPulse = 1, kResetWaitMs = 2000, kFpgaConfig = 0x380,
                          kBusSelect = 8, kMbxOffset = 0xC000, kMinWrite = 4, TP = 1;

// The card kind alone picks the trace buffer, so both wirings of a kind would share one. Arguments
// go by value, so a text buffer is passed as a pointer and must stay alive until the call returns.
template <typename... A> void trace_err(const Wiring &w, const char *fmt, A... a) {
    vtrace_line(w.lc ? pqx7k_card_ops_traces.lc_trz_err : pqx7k_card_ops_traces.rp_trz_err, TP, fmt, a...);
}

using pqx7k::ops::reason;

// The descriptor starts zeroed, so the fields of the wiring not chosen stay 0. It keeps the lock
// as a pointer, which means the card must outlive the descriptor.
inline trz_dev_desc_t desc(const Wiring &w, pthread_mutex_t *lock) {
    trz_dev_desc_t d{};
    if (w.mailbox) {
        d.wiring = TRZ_WIRING_MAILBOX;
        d.mbx_size = w.mbx_size;
        d.mbx_offset = kMbxOffset;
    } else {
        // The register set depends on the card kind: a line card gets control 0x244 with data at
        // 0x298 and 0x29C, a route processor 0x20C with 0x2A8 and 0x2AC. The device address is the
        // same for both.
        d.ctrl_reg = w.lc ? 0x244 : 0x20C;
        d.lower_data_reg = w.lc ? 0x298 : 0x2A8;
        d.upper_data_reg = w.lc ? 0x29C : 0x2AC;
        d.dev_addr = 0x70;
        d.wiring = TRZ_WIRING_I2C;
    }
    d.lock = lock;
    d.reg_read = iofpga_pci_read_memory_v2;
    d.reg_write = iofpga_pci_write_memory_v2;
    return d;
}

inline bool select_bus() { return iofpga_pci_write_memory_v2(kFpgaConfig, kBusSelect, 0) == 0; }

// Every access to the chip, resets and mailbox exchanges too, holds the card's trust-anchor lock:
// a reset between another user's request and its answer loses that answer. The mailbox read slot
// has no card argument: the chip is the local card's.
inline pthread_mutex_t *card_lock(swd_card_info_t *card) {
    return card ? &card->trz_access_lock : &local_card_info.trz_access_lock;
}

// A null card is accepted here and uses the local card's lock. A failed bus select on a line card
// is traced and the reset is still tried, so the return value speaks for the reset alone.
inline int i2c_reset(const Wiring &w, char *errbuf, uint32_t size, swd_card_info_t *card) {
    if (w.lc && !select_bus()) trace_err(w, "[TRZPH2 ERR]: Failed to set TRZ Qsc7 I2c selected register\n");
    trz_dev_desc_t d = desc(w, card_lock(card));
    // The library writes its reason into this local text first, so that the caller's buffer can
    // receive it together with the return code.
    char text[256] = "";
    const int rc = qsc7_set_reset_device(kResetReg, text, sizeof text, w.reset_bits, kResetPulse, &d);
    if (rc == 0) {
        // Success is reported only after a blocking wait of 2000 ms. A failed reset returns
        // without the wait.
        swd_sleep_ms(kResetWaitMs);
        return 0;
    }
    reason(errbuf, size, "Failed reseting qsc7 device:0x%x (%s)", unsigned(rc), text);
    // The line-card trace leaves out the code and the text; for that kind the caller's buffer is
    // where both are found.
    if (w.lc) trace_err(w, "[TRZPH2 ERR]: Error in reset Qsc7 device\n\n");
    else trace_err(w, "[TRZPH2 ERR]: Failed reseting qsc7 device:0x%x (%s)\n", unsigned(rc), text);
    return rc;
}

inline int i2c_read(const Wiring &w, uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf, uint16_t len,
                    uint16_t *got) {
    // 22 is the value of EINVAL on Linux. Unlike the reset, a read needs a card and does not fall
    // back to the local one.
    if (!card) return 22;
    trz_dev_desc_t d = desc(w, &card->trz_access_lock);
    const int rc = trz_server_platform_read(&d, a, b, buf, len, got);
    if (rc) {
        if (w.lc) trace_err(w, "[TRZPH2 ERR]: TRZ Read Call Failed with rc:%d\n", rc);
        else trace_err(w, "[TRZPH2 ERR]: QSC7 Platform read fail with error:%d\n", rc);
    }
    return rc;
}

inline int i2c_write(const Wiring &w, swd_card_info_t *card, const uint8_t *data, uint16_t len) {
    if (!card) return 22;
    // The select comes before the descriptor is used, and its failure is traced without stopping
    // the write.
    if (w.lc && !select_bus())
        trace_err(w, "[TRZPH2 ERR]: TRZPH2: Failed to set ejector power down timer register\n");
    trz_dev_desc_t d = desc(w, &card->trz_access_lock);
    const int rc = trz_server_platform_write(&d, data, len);
    if (rc) {
        if (w.lc) trace_err(w, "[TRZPH2 ERR]: TRZ Write Failed with rc:%d\n", rc);
        else trace_err(w, "[TRZPH2 ERR]: QSC7 Platform write fail with error:%d\n", rc);
    }
    return rc;
}

// The library writes straight into the caller's buffer here, so a null buffer is refused up front.
// There is no wait after a successful reset, unlike on the I2C wiring.
inline int mbx_reset(const Wiring &w, char *errbuf, uint32_t size, swd_card_info_t *card) {
    if (!errbuf || !card) return 22;
    trz_dev_desc_t d = desc(w, card_lock(card));
    const int rc = qsc7_set_reset_device(kResetReg, errbuf, size, w.reset_bits, kResetPulse, &d);
    if (rc) reason(errbuf, size, w.lc ? "Mendoro set and reset on this LC " : "Mendoro set and reset on this RP ");
    return rc;
}

// The length must lie between 4 and the wiring's mailbox size, both included. On a line card 1792
// bytes pass, while 3 or 1793 answer 22 before the library is called. A null card means the local
// card's lock.
inline int mbx_write(const Wiring &w, swd_card_info_t *card, const uint8_t *data, uint16_t len) {
    if (!data || len < kMinWrite || len > w.mbx_size) return 22;
    trz_dev_desc_t d = desc(w, card_lock(card));
    // This call takes the length before the data, the reverse of the I2C write call.
    return trz_lib_platform_mbx_write(&d, len, data);
}

// One call carries both the request and the space for its answer. The four-byte minimum of writes
// does not apply, so a one-byte request passes the checks.
inline int mbx_read(const Wiring &w, uint16_t wlen, const uint8_t *wdata, uint16_t rlen, uint8_t *rbuf,
                    uint16_t *got) {
    if (!rbuf || !wdata || !got || wlen == 0 || rlen == 0 || wlen > w.mbx_size || rlen > w.mbx_size) return 22;
    trz_dev_desc_t d = desc(w, card_lock(nullptr));
    const int rc = trz_lib_platform_mbx_read(&d, wlen, wdata, rlen, rbuf, got);
    if (rc) {
        *got = 0;
        return rc;
    }
    // A short answer is told apart from a library failure: with rlen 16 and 12 bytes received the
    // result is 1 and *got stays 12, whereas a failure returns the library's code with *got set to
    // 0.
    return *got != rlen ? 1 : 0;
}

} // namespace pqx7k::trz

// The entry points of one card kind (rp, lc) over its I2C and mailbox wirings.
#define PQX7K_TRZ_ENTRY_POINTS(kind, i2c, mbx)                                                                       \
    extern "C" {                                                                                                     \
    int pqx7k_hal_##kind##_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card) {                   \
        return pqx7k::trz::i2c_reset(i2c, errbuf, size, card);                                                       \
    }                                                                                                                \
    int pqx7k_hal_##kind##_trz_platform_read(uint32_t a, uint32_t b, swd_card_info_t *card, uint8_t *buf,           \
                                             uint16_t len, uint16_t *got) {                                         \
        return pqx7k::trz::i2c_read(i2c, a, b, card, buf, len, got);                                                 \
    }                                                                                                                \
    int pqx7k_hal_##kind##_trz_platform_write(char *, uint32_t, swd_card_info_t *card, const uint8_t *data,         \
                                              uint16_t len) {                                                        \
        return pqx7k::trz::i2c_write(i2c, card, data, len);                                                          \
    }                                                                                                                \
    int hybrid_vorra_hal_##kind##_trz_reset_device(char *errbuf, uint32_t size, swd_card_info_t *card) {            \
        return pqx7k::trz::mbx_reset(mbx, errbuf, size, card);                                                       \
    }                                                                                                                \
    int hybrid_vorra_hal_##kind##_trz_platform_write(char *, uint32_t, swd_card_info_t *card, const uint8_t *data,  \
                                                     uint16_t len) {                                                 \
        return pqx7k::trz::mbx_write(mbx, card, data, len);                                                          \
    }                                                                                                                \
    int hybrid_vorra_hal_##kind##_trz_mailbox_read(char *, uint32_t, uint16_t wlen, const uint8_t *wdata,           \
                                                   uint16_t rlen, uint8_t *rbuf, uint16_t *got) {                    \
        return pqx7k::trz::mbx_read(mbx, wlen, wdata, rlen, rbuf, got);                                              \
    }                                                                                                                \
    }
