/*
 * Opens, configures and dumps the trace buffers by walking one table that ties each buffer's name
 * and size to the handle variable it uses. swd_create_trace_buffers has to run first, because the
 * configuration and dump walks pass on the handle values themselves. Each walk stops at the entry
 * whose name is null. The text helper at the end stands apart from this state: it copies text into
 * a bounded buffer with control characters escaped.
 */
#include "swd_trace.h"

#include <cstdio>
#include <cstring>

#include "swd_records.h"

extern "C" {

vtrace_hdl_t slotwarden_vtrace_main, slotwarden_vtrace_node_capi, slotwarden_vtrace_rack_capi, slotwarden_vtrace_pm,
    slotwarden_vtrace_vdui, slotwarden_vtrace_mgbl, slotwarden_vtrace_isr, slotwarden_vtrace_timer,
    slotwarden_vtrace_idprom, slotwarden_vtrace_sm_event, slotwarden_vtrace_sm_dbg, slotwarden_vtrace_sm_err,
    slotwarden_vtrace_fpd, slotwarden_vtrace_shelfmgr, slotwarden_vtrace_devobj, slotwarden_vtrace_obfl,
    slotwarden_vtrace_trz_capi, iofpga_vtrace_main, plugin_vtrace_main, spilib_vtrace_main, fmlib_vtrace_main;

// 32 characters and the terminator; every buffer is opened with this same id.
const char swd_trace_build_id[33] = "7c1e4a90d25b3f68e0a9c47b1d83f25e";

} // extern "C"

namespace {
// Opened and dumped, written by nobody: kept for the dump layout readers expect.
vtrace_hdl_t swd_vtrace_topo, swd_vtrace_cm_capi;
} // namespace

extern "C" {

// The extra element holds the null entry that ends the walks. More rows than the count allows fail
// to compile, while missing rows are zero-filled and so also end a walk.
swd_trace_buffer_entry_t swd_trace_buffer_table[SWD_TRACE_BUFFER_COUNT + 1] = {
    {"swd_main", 50000, &slotwarden_vtrace_main},
    {"swd_node_capi", 50000, &slotwarden_vtrace_node_capi},
    {"swd_rack_capi", 500000, &slotwarden_vtrace_rack_capi},
    {"swd_pm", 50000, &slotwarden_vtrace_pm},
    {"swd_vdui", 50000, &slotwarden_vtrace_vdui},
    {"swd_topo", 50000, &swd_vtrace_topo},
    {"swd_mgbl", 50000, &slotwarden_vtrace_mgbl},
    {"swd_isr", 200000, &slotwarden_vtrace_isr},
    {"swd_timer", 40000, &slotwarden_vtrace_timer},
    {"swd_idprom", 40000, &slotwarden_vtrace_idprom},
    {"swd_sm_event", 200000, &slotwarden_vtrace_sm_event},
    {"swd_sm_dbg", 200000, &slotwarden_vtrace_sm_dbg},
    {"swd_sm_err", 100000, &slotwarden_vtrace_sm_err},
    {"swd_fpd", 100000, &slotwarden_vtrace_fpd},
    {"swd_shelfmgr", 50000, &slotwarden_vtrace_shelfmgr},
    {"swd_devobj", 50000, &slotwarden_vtrace_devobj},
    {"iofpga_main", 500000, &iofpga_vtrace_main},
    {"plugin_main", 200000, &plugin_vtrace_main},
    {"spilib_main", 400000, &spilib_vtrace_main},
    {"swd_obfl", 100000, &slotwarden_vtrace_obfl},
    {"fmlib_main", 100000, &fmlib_vtrace_main},
    {"swd_trz_capi", 20000, &slotwarden_vtrace_trz_capi},
    {"swd_cm_capi", 50000, &swd_vtrace_cm_capi},
    {nullptr, 0, nullptr},
};

// Stops at the first buffer that cannot be opened and returns 14; buffers opened before it stay
// open and later ones are not tried.
int swd_create_trace_buffers(void) {
    vtrace_set_process_name("slotwarden");
    for (swd_trace_buffer_entry_t *e = swd_trace_buffer_table; e->name; e++) {
        if (vtrace_open_internal(e->handle, e->name, e->size, SWD_TRACE_POINT_COUNT, SWD_TRACE_COMPONENT_PATH,
                                 swd_trace_build_id, nullptr) != 0) {
            fprintf(stderr, "slotwarden: Unable to create %s vtrace buffer\n", e->name);
            return 14;
        }
    }
    return 0;
}

// Handles are read through the table at call time, so this must follow a successful creation.
void swd_enable_trace_config(struct levm *loop) {
    for (swd_trace_buffer_entry_t *e = swd_trace_buffer_table; e->name; e++) vtrace_enable_configuration(*e->handle, loop);
}

void swd_dump_trace_buffers(void) {
    for (swd_trace_buffer_entry_t *e = swd_trace_buffer_table; e->name; e++) vtrace_dump(*e->handle);
}

// Reads at most max bytes, so text needs no terminator within that length. A null text gives an
// empty string; a null or zero-sized buffer gives nullptr.
const char *swd_trace_text(const char *text, size_t max, char *buf, size_t size) {
    if (!buf || size == 0) return nullptr;
    size_t o = 0;
    for (size_t i = 0; text && i < max && text[i]; i++) {
        // Unsigned, because where char is signed a byte of 0x80 or more would be negative and fail
        // the printable test below.
        const auto c = static_cast<unsigned char>(text[i]);
        // Room for the longest escape, such as \x1b, and the terminator snprintf adds.
        char esc[5];
        size_t n;
        // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
        if (c >= 0x20 && c != 0x7F) {
            esc[0] = char(c), n = 1;
        } else if (c == '\n' || c == '\r' || c == '\t') {
            esc[0] = '\\', esc[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't', n = 2;
        } else {
            n = size_t(snprintf(esc, sizeof esc, "\\x%02x", c));
        }
        // Keeps one byte for the terminator and never splits an escape: with size 8, a four-byte
        // escape fits at offset 3 but ends the copy at offset 4.
        if (o + n >= size) break;
        memcpy(buf + o, esc, n);
        o += n;
    }
    buf[o] = '\0';
    return buf;
}

} // extern "C"
