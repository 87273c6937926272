// Runs as its own CTest entries with SWD_SIM_MODEL_LIBS set: the libraries load once a process.
#include "swd_seams.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "sim_root.h"

namespace {

#ifdef SWD_TARGET_SIM
TEST(ModelLibs, LoadedAtFirstMap) {
    const char *libs = getenv(SWD_SIM_MODEL_LIBS_ENV);
    if (!libs) GTEST_SKIP() << "needs " SWD_SIM_MODEL_LIBS_ENV;
    TempRoot root;
    root.write("/dev/mem", std::string(4096, '\0'));
    errno = 0;
    void *w = swd_win_map("/dev/mem", 0, 16, nullptr);
    if (strstr(libs, "missing")) {
        EXPECT_EQ(w, nullptr);  // a model that cannot load must not leave bare memory behind
        EXPECT_EQ(errno, ELIBACC);
        return;
    }
    ASSERT_NE(w, nullptr) << strerror(errno);
    EXPECT_EQ(swd_win_models_active, 1);
    EXPECT_EQ(swd_rd32(w, 0), 0x600dd00du);
    EXPECT_EQ(swd_win_unmap(w, 16), 0);
}
#endif

}  // namespace
