#!/usr/bin/env bash
# Configures and builds one flavour: sim | test | hw | arm | asan | tsan | fuzz | bench, or what
# the demo runs (demo: the sim build's and the ARM build's swd_demo targets).
# sim is the developer's build (make build, make demo) with full debug information; the flavours
# that only make test builds carry line tables (sanitizer reports keep file and line) or none.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-sim}
jobs=${JOBS:-$(nproc)}
extra=()
case "$flavour" in
  sim|demo) dir=build;     extra=(-DSWD_TARGET=sim -DSWD_DEBUG_INFO=) ;;
  test)  dir=build-test;  extra=(-DSWD_TARGET=sim "-DSWD_TEST_LABELS=e2e;plain" -DSWD_DEBUG_INFO=0) ;;
  hw)    dir=build-hw;    extra=(-DSWD_TARGET=hw -DSWD_BUILD_TESTS=ON -DSWD_DEBUG_INFO=0) ;;
  arm)   dir=build-arm;   extra=(-DSWD_TARGET=sim -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake -DSWD_DEBUG_INFO=0) ;;
  asan)  dir=build-asan;  extra=(-DSWD_TARGET=sim -DSWD_SANITIZE=ON "-DSWD_TEST_LABELS=unit;integration"
                                 -DSWD_DEBUG_INFO=1) ;;
  tsan)  dir=build-tsan;  extra=(-DSWD_TARGET=sim -DSWD_TSAN=ON "-DSWD_TEST_LABELS=unit;integration") ;;
  fuzz)  dir=build-fuzz;  extra=(-DSWD_TARGET=sim -DSWD_FUZZ=ON -DSWD_DEBUG_INFO=1
                                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  bench) dir=build-bench; extra=(-DSWD_TARGET=sim -DSWD_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "build.sh: unknown flavour '$flavour' (sim, test, hw, arm, asan, tsan, fuzz, bench, demo)" >&2; exit 2 ;;
esac
# The flavour's options are passed on every run, so that a changed flavour reaches an existing
# build directory too.
cmake -S . -B "$dir" -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${extra[@]}" >/dev/null
# fuzz builds only its executables; bench builds
# everything its build directory declares: -O3 brings warnings that the other flavours do not
# see, and a target left unbuilt would hide them.
target=()
case "$flavour" in
  # The hw target differs from the sim target only in the platform layer's seams
  # (platform/base, the trace rings' file): the check compiles every source of the project's
  # own deliverables and those two, and links nothing (the platform stand-ins they would link
  # against are the sim target's, built and linked there).
  hw)    mapfile -t target < <(ninja -C "$dir" -t inputs swd_deliverables |
                                 grep -E '^(src|platform/base|platform/vtrace)/.*\.o$') ;;
  fuzz)  target=(--target swd_fuzz_all) ;;
  demo)  target=(--target swd_demo) ;;
  # tsan builds what scripts/tsan.sh runs: the tests of its folders and its one chassis run.
  tsan)  target=(--target $(bash scripts/tsan.sh --targets)) ;;
esac
if [ "$flavour" = hw ]; then
  [ ${#target[@]} -gt 0 ] || { echo "build.sh: no object of the deliverables found in $dir" >&2; exit 1; }
  ninja -C "$dir" -j "$jobs" "${target[@]}"
else
  cmake --build "$dir" -j "$jobs" "${target[@]}"
fi
if [ "$flavour" = demo ]; then
  # The system controller's 32-bit ARM daemon: only its own build shows the master the boot states.
  cmake -S . -B build-arm -G Ninja --no-warn-unused-cli -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} \
    -DSWD_TARGET=sim -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake >/dev/null
  cmake --build build-arm -j "$jobs" --target swd_demo
fi
