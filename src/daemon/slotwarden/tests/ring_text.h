// The text of one of this process's trace buffers, for the tests that link the daemon.
#pragma once

#include <algorithm>
#include <string>

#include "vtrace.h"

inline std::string ring_text_of(vtrace_hdl_t ring) {
    std::string out(1 << 20, '\0');
    size_t n = vtrace_read_text(ring, out.data(), out.size());
    out.resize(std::min(n, out.size() - 1));
    return out;
}
