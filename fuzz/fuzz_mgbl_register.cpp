// The I/O FPGA register views' callbacks over arbitrary key paths, as a misbehaving agent could send
// them: any level count, value counts and types, unterminated buffers, texts of any length, any
// next. The windows are plain memory of their instances' sizes (one page, 1024 bytes, none):
// nothing may read outside a key path's values or a window, whatever the path asks for.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "iofpga_lib.h"
#include "swd_mgbl.h"
#include "swd_trace.h"

namespace {

// Tags the views dispatch on, so that the fuzzer reaches every handler.
const uint32_t kTags[] = {0x70bdee7d, 0x3f87ef23, 0x5dbfc79c, 0x35303f68, 0x073f2a2e, 0x1893d021, 0x69f19aba,
                          0x64023268, 0x5c01f1bc, 0x6cca1413, 0x71af5289, 0x17bf2ece};
constexpr size_t kTagCount = sizeof kTags / sizeof kTags[0];

alignas(4096) uint8_t g_win0[4096];
alignas(4096) uint8_t g_win1[1024];

struct Input {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n ? (n--, *p++) : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 8 | byte();
        return v;
    }
};

void set_up() {
    static bool done = false;
    if (done) return;
    done = true;
    unsetenv("SWD_RUN_DIR");
    swd_create_trace_buffers();
    local_card_info.slot = 27;
    snprintf(local_card_info.location_name, sizeof local_card_info.location_name, "0/27");
    iofpga_pci_inst_list[0] = iofpga_pci_inst_t{0, 1, 0, "uio0", nullptr, 3, sizeof g_win0, 0, 0, g_win0};
    iofpga_pci_inst_list[1] = iofpga_pci_inst_t{1, 1, 0, "uio1", nullptr, 4, sizeof g_win1, 0, 0, g_win1};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    set_up();
    Input in{data, size};
    const uint8_t op = in.byte();
    const int64_t next = int8_t(in.byte());
    mgmtdb_keypath_t kp{};
    std::deque<std::string> texts;
    // Values whose buffers point into a copy of exactly the input's bytes: no terminator past them.
    std::vector<uint8_t> bytes(data, data + size);
    kp.len = in.byte() % (MGMTDB_KP_LEVELS + 1);
    for (uint32_t l = 0; l < kp.len; l++) {
        const uint32_t values = in.byte() % MGMTDB_KP_VALUES + 1;
        for (uint32_t i = 0; i < values; i++) {
            mgmtdb_value_t &v = kp.v[l][i];
            switch (in.byte() % 6) {
            case 0: {
                const uint8_t t = in.byte();
                v.type = MGMTDB_T_XMLTAG;
                v.v.tag = t < kTagCount * 16 ? kTags[t % kTagCount] : in.u32();
                break;
            }
            case 1: {
                const size_t len = std::min<size_t>(in.byte(), in.n);
                texts.emplace_back(reinterpret_cast<const char *>(in.p), len);
                in.p += len, in.n -= len;
                v.type = MGMTDB_T_STR;
                v.v.s = texts.back().data();
                break;
            }
            case 2: {
                const size_t len = std::min<size_t>(in.byte(), in.n);
                v.type = MGMTDB_T_BUF;
                v.v.buf.len = uint32_t(len);
                v.v.buf.ptr = bytes.data() + (in.p - data);
                in.p += len, in.n -= len;
                break;
            }
            case 3:
                v.type = MGMTDB_T_INT64;
                v.v.i64 = int64_t(uint64_t(in.u32()) << 32 | in.u32());
                break;
            case 4:
                v.type = MGMTDB_T_UINT32;
                v.v.u32 = in.u32();
                break;
            default: {
                // A type of no meaning here (never one that carries a pointer).
                const uint8_t t = in.byte();
                v.type = t == MGMTDB_T_STR || t == MGMTDB_T_BUF || t == MGMTDB_T_LIST ? 0xFF : t;
                v.v.u32 = in.u32();
            }
            }
        }
    }
    // An answer goes to a request the agent does not know: the stand-in drops it.
    mgmtdb_data_ctx_t ctx{};
    if (op & 1)
        slotwarden_mgbl_get_next_register(&ctx, &kp, next);
    else
        slotwarden_mgbl_get_object_register(&ctx, &kp);
    return 0;
}
