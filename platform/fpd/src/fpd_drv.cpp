// The FPD driver's time-out extension as the upgrade engine sees it, with scripted answers.
#include "fpd_drv.h"

#include <mutex>

namespace {

std::mutex mu;
int script[64];
size_t scripted = 0, used = 0;
unsigned calls = 0;
uint32_t last_seconds = 0;

} // namespace

extern "C" {

int fpd_drv_extend_timeout(void *drv_ctx, uint32_t seconds, uint32_t) {
    std::lock_guard<std::mutex> g(mu);
    calls++;
    last_seconds = seconds;
    if (used < scripted) return script[used++];
    return drv_ctx ? 0 : 22;
}

void fpd_drv_stub_script_extend(const int *codes, size_t n) {
    std::lock_guard<std::mutex> g(mu);
    scripted = n < 64 ? n : 64;
    for (size_t i = 0; i < scripted; i++) script[i] = codes[i];
    used = 0;
    calls = 0;
}

unsigned fpd_drv_stub_extend_calls(void) {
    std::lock_guard<std::mutex> g(mu);
    return calls;
}

uint32_t fpd_drv_stub_last_extend_seconds(void) {
    std::lock_guard<std::mutex> g(mu);
    return last_seconds;
}

void fpd_drv_stub_reset(void) {
    std::lock_guard<std::mutex> g(mu);
    scripted = used = 0;
    calls = 0;
    last_seconds = 0;
}

} // extern "C"
