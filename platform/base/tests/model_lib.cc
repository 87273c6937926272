// A device-model library as the simulated chassis provides them: it registers its factory when
// loaded. Its model makes the first word of any "/dev/mem" window read 0x600dd00d.
#include "swd_seams.h"

#include <cstring>

namespace {

void before_read(void *, void *base, uint64_t off, unsigned width) {
    if (off == 0 && width == 4) *static_cast<volatile uint32_t *>(base) = 0x600dd00du;
}
const swd_win_model_ops_t kOps{before_read, nullptr, nullptr};

int factory(const char *dev_path, uint64_t, size_t, const swd_win_model_ops_t **ops, void **ctx) {
    if (strcmp(dev_path, "/dev/mem") != 0) return -1;
    *ops = &kOps;
    *ctx = nullptr;
    return 0;
}

__attribute__((constructor)) void register_model() { swd_win_model_register_factory(factory); }

}  // namespace
