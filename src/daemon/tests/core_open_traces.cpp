// Opens the daemon's trace buffers once for the tests that read trace lines.
#include <gtest/gtest.h>

#include "swd_trace.h"

namespace {
class OpenTraces : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0, swd_create_trace_buffers()); }
};
[[maybe_unused]] ::testing::Environment *const env = ::testing::AddGlobalTestEnvironment(new OpenTraces);
} // namespace
