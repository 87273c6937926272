#include <sys/stat.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core_fakes.h"
#include "swd_trace.h"
#include "vtrace.h"

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// One process, in this order: a failed set-up leaves the buffers opened before the failure, a
// later set-up opens all 23; every buffer takes a line and is dumped.
TEST(TraceBuffers, OpenWriteDump) {
    const std::string dir = getenv("SWD_RUN_DIR");
    size_t rows = 0;
    while (swd_trace_buffer_table[rows].name) rows++;
    ASSERT_EQ(SWD_TRACE_BUFFER_COUNT, rows);

    // A directory where the sixth ring's file must go makes that open fail.
    const std::string blocker = dir + "/slotwarden.swd_topo.ring";
    ASSERT_EQ(0, mkdir(blocker.c_str(), 0700));
    testing::internal::CaptureStderr();
    EXPECT_EQ(14, swd_create_trace_buffers());
    EXPECT_EQ("slotwarden: Unable to create swd_topo vtrace buffer\n", testing::internal::GetCapturedStderr());
    EXPECT_STREQ("slotwarden", vtrace_get_process_name());
    for (size_t i = 0; i < rows; i++)
        EXPECT_EQ(i < 5, *swd_trace_buffer_table[i].handle != nullptr) << swd_trace_buffer_table[i].name;
    ASSERT_EQ(0, rmdir(blocker.c_str()));

    ASSERT_EQ(0, swd_create_trace_buffers());
    for (size_t i = 0; i < rows; i++) {
        const swd_trace_buffer_entry_t &e = swd_trace_buffer_table[i];
        ASSERT_NE(nullptr, *e.handle) << e.name;
        EXPECT_STREQ(e.name, vtrace_name(*e.handle));
        EXPECT_EQ(0, vtrace_line(*e.handle, 0, "[TEST]: line for %s %d\n", e.name, int(e.size)));
    }
    swd_dump_trace_buffers();
    for (size_t i = 0; i < rows; i++) {
        const swd_trace_buffer_entry_t &e = swd_trace_buffer_table[i];
        std::string dump = slurp(dir + "/slotwarden." + e.name + ".dump");
        EXPECT_NE(std::string::npos, dump.find("[TEST]: line for " + std::string(e.name) + " " + std::to_string(e.size)))
            << e.name;
    }
    // Exported handles are the table's: a build resolving "slotwarden_vtrace_idprom" writes into "swd_idprom".
    EXPECT_STREQ("swd_idprom", vtrace_name(slotwarden_vtrace_idprom));
    EXPECT_STREQ("spilib_main", vtrace_name(spilib_vtrace_main));
    EXPECT_STREQ("swd_trz_capi", vtrace_name(slotwarden_vtrace_trz_capi));
}

#ifdef SWD_TRACE_TOOL
int trace_tool(const std::string &args) {
    int st = system((std::string(SWD_TRACE_TOOL) + " " + args + " >/dev/null 2>&1").c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// Until the daemon hands its loop over, no buffer takes run-time changes; afterwards every one does.
TEST(TraceBuffers, RunTimeConfigurationOnceEnabled) {
    ASSERT_EQ(0, swd_create_trace_buffers());
    EXPECT_NE(0, trace_tool("--disable swd_main"));
    swd_enable_trace_config(nullptr);
    for (const swd_trace_buffer_entry_t *e = swd_trace_buffer_table; e->name; e++) {
        ASSERT_EQ(0, trace_tool(std::string("--disable ") + e->name)) << e->name;
        vtrace_line(*e->handle, 0, "[TEST]: dropped from %s\n", e->name);
        ASSERT_EQ(0, trace_tool(std::string("--enable ") + e->name)) << e->name;
        vtrace_line(*e->handle, 0, "[TEST]: kept in %s\n", e->name);
        std::string text(1 << 20, '\0');
        text.resize(std::min(vtrace_read_text(*e->handle, text.data(), text.size()), text.size() - 1));
        EXPECT_EQ(std::string::npos, text.find("dropped from")) << e->name;
        EXPECT_NE(std::string::npos, text.find(std::string("[TEST]: kept in ") + e->name)) << e->name;
    }
}
#endif

} // namespace

// A peer's text in a trace line: nothing it holds ends the line or starts one of its own, nothing
// is read past the field it came in, and a cut never splits an escape.
TEST(TraceText, ControlCharactersWrittenOutAndCutWhole) {
    const char field[8] = {'P', 'Q', 'X', '\n', 'L', 'C', '-', '3'};  // no terminator in the field
    const std::string long_text(600, 'A');
    struct {
        const char *name;
        const char *text;
        size_t max, size;
        const char *want;
    } cases[] = {
        {"plain", "PQX-LC-36", 64, 64, "PQX-LC-36"},
        {"forged line", "ok\n[RACK CAPI]: 0/5 - forged\r\n", 64, 64, "ok\\n[RACK CAPI]: 0/5 - forged\\r\\n"},
        {"escape sequence, tab, DEL", "\x1b[2J\tx\x7f", 64, 64, "\\x1b[2J\\tx\\x7f"},
        {"bytes above 0x7f kept", "caf\xc3\xa9", 64, 64, "caf\xc3\xa9"},
        {"unterminated field", field, sizeof field, 64, "PQX\\nLC-3"},
        {"long text cut to the buffer", long_text.c_str(), 1000, 11, "AAAAAAAAAA"},
        {"cut before a split escape", "abc\x01", 64, 7, "abc"},
        {"escape that fits", "abc\x01", 64, 8, "abc\\x01"},
        {"no text", nullptr, 64, 8, ""},
    };
    for (const auto &c : cases) {
        char buf[1024];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(buf, swd_trace_text(c.text, c.max, buf, c.size)) << c.name;
        EXPECT_STREQ(c.want, buf) << c.name;
        EXPECT_EQ('#', buf[c.size]) << c.name << ": written past the buffer";
    }
    EXPECT_EQ(nullptr, swd_trace_text("x", 1, nullptr, 8));
}
