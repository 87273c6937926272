// Anchor of the test programs' precompiled header (cmake/swd.cmake): compiled as they are.
#include <gtest/gtest.h>
