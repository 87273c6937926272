// Power-domain table of a card record. The table sits inside the shared record layout, which has
// no room for a lock: descriptions are guarded by a small set of locks chosen by table address.
#include "swd_util.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

std::array<std::mutex, 16> g_desc_locks;

std::mutex &lock_of(const swd_pwrdm_info_t *info) {
    // The address is divided by the alignment because its low bits are the same for every table
    // and would leave some locks unused. One table always maps to one lock; two tables may share
    // one, which costs only waiting, as no function here holds two at once.
    return g_desc_locks[(uintptr_t(info) / alignof(swd_pwrdm_info_t)) % g_desc_locks.size()];
}

bool valid(const swd_pwrdm_info_t *info, uint32_t index) { return info && index < SWD_PWRDM_MAX; }

// Needs size of at least 1, since size - 1 would wrap at 0. Longer text is cut to size - 1
// characters and terminated.
void copy_text(char *dst, size_t size, const char *src) {
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
}

} // namespace

extern "C" {

void swd_init_pwrdm_info(swd_pwrdm_info_t *info, uint32_t index, const char *name, int32_t state) {
    if (!valid(info, index)) return;
    swd_pwrdm_entry_t &e = info->entry[index];
    {
        std::lock_guard<std::mutex> g(lock_of(info));
        copy_text(e.name, sizeof e.name, name ? name : "");
    }
    __atomic_store_n(&e.state, state, __ATOMIC_RELEASE);
    // Counts registrations, not distinct domains: registering index 2 twice adds 2.
    __atomic_add_fetch(&info->count, 1u, __ATOMIC_ACQ_REL);
}

void swd_set_pwrdm_state(swd_pwrdm_info_t *info, uint32_t index, int32_t state, const char *failure) {
    if (!valid(info, index)) return;
    swd_pwrdm_entry_t &e = info->entry[index];
    if (failure) {
        std::lock_guard<std::mutex> g(lock_of(info));
        copy_text(e.fail_desc, sizeof e.fail_desc, failure);
    }
    // Stored after the description, so a reader that sees the new state and then asks for the text
    // gets this text or a later one. The reverse can happen: new text with the old state still
    // showing.
    __atomic_store_n(&e.state, state, __ATOMIC_RELEASE);
}

int32_t swd_get_pwrdm_state(const swd_pwrdm_info_t *info, uint32_t index) {
    if (!valid(info, index)) return SWD_PWRDM_INVALID;
    return __atomic_load_n(&info->entry[index].state, __ATOMIC_ACQUIRE);
}

int swd_copy_pwrdm_failure_desc(const swd_pwrdm_info_t *info, uint32_t index, char *buf, size_t size) {
    if (!buf || size == 0) return EINVAL;
    if (!valid(info, index)) {
        copy_text(buf, size, "none");
        return 0;
    }
    std::lock_guard<std::mutex> g(lock_of(info));
    copy_text(buf, size, info->entry[index].fail_desc);
    return 0;
}

const char *swd_get_pwrdm_failure_desc(const swd_pwrdm_info_t *info, uint32_t index) {
    if (!valid(info, index)) return "none";
    thread_local char ring[4][sizeof(swd_pwrdm_entry_t::fail_desc)];
    thread_local unsigned next;
    // The fifth call on a thread reuses the first buffer. The counter may wrap without upsetting
    // the order, as its range is a multiple of 4.
    char *buf = ring[next++ % 4];
    swd_copy_pwrdm_failure_desc(info, index, buf, sizeof ring[0]);
    return buf;
}

} // extern "C"
