/* Anchor of the C half of the test programs' precompiled header (cmake/swd.cmake). */
#include <stddef.h>
