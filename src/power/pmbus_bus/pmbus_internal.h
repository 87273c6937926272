// What the transfer and EEPROM parts of the library share.
#pragma once

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "iofpga_access.h"
#include "pmbus_bus.h"
#include "swd_seams.h"

namespace pmb {

// Control word (path 0).
constexpr uint32_t CW_GO = 0x80000000u;     // GO on write, BUSY on read
constexpr uint32_t CW_NO_CMD = 0x40000000u; // send/receive byte; block read option
constexpr uint32_t CW_NACK = 0x01000000u;
constexpr uint32_t CW_READ = 0x00010000u;
constexpr uint32_t CW_TWO_BYTE = 0x00000001u;
constexpr uint32_t RB_MASK_READ = 0x06FFFF00u, RB_MASK_WRITE = 0x06FEFF00u;
constexpr int kOk = 0, kArg = 22, kTimeout = 14, kBusy = 16, kNack = -1;
constexpr uint32_t kPoll700 = 700, kPoll1200 = 1200, kPoll10000 = 10000;

inline int reg_rd(uint32_t off, uint32_t *v, uint8_t inst) { return iofpga_pci_read_memory_v2(off, v, inst); }
inline int reg_wr(uint32_t off, uint32_t v, uint8_t inst) { return iofpga_pci_write_memory_v2(off, v, inst); }

__attribute__((format(printf, 3, 4))) inline void say(char *buf, uint32_t len, const char *fmt, ...) {
    if (!buf || !len) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, len, fmt, ap);
    va_end(ap);
}

// Low dlen bytes (1..4); one byte for any other length.
inline uint32_t len_mask(uint32_t dlen) {
    switch (dlen) {
    case 2: return 0xFFFFu;
    case 3: return 0xFFFFFFu;
    case 4: return 0xFFFFFFFFu;
    default: return 0xFFu;
    }
}

// One transfer attempt holds the controller's lock and then the descriptor's mutex.
class AttemptLock {
public:
    // own: the descriptor's mutex; none for the EEPROM single transfers (need_own false).
    AttemptLock(uint8_t inst, uint32_t ctrl_reg, pthread_mutex_t *own, bool need_own = true) {
        ctrl_ = pmb_controller_mutex(inst, ctrl_reg);
        if (!ctrl_) {
            rc_ = 12;
            return;
        }
        if ((rc_ = pthread_mutex_lock(ctrl_)) != 0) {
            ctrl_ = nullptr;
            return;
        }
        if (!own) {
            if (need_own) rc_ = kArg;
            return;
        }
        if ((rc_ = pthread_mutex_lock(own)) == 0) own_ = own;
    }
    AttemptLock(const AttemptLock &) = delete;
    AttemptLock &operator=(const AttemptLock &) = delete;
    ~AttemptLock() {
        if (own_) pthread_mutex_unlock(own_);
        if (ctrl_) pthread_mutex_unlock(ctrl_);
    }
    int rc() const { return rc_; }

private:
    pthread_mutex_t *ctrl_ = nullptr, *own_ = nullptr;
    int rc_ = 0;
};

} // namespace pmb
