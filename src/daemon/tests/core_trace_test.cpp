#include <sys/stat.h>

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

} // namespace
