#!/usr/bin/env bash
# Configures and builds one flavour: sim | hw | arm | asan | fuzz | bench.
set -euo pipefail
cd "$(dirname "$0")/.."
flavour=${1:-sim}
jobs=${JOBS:-$(nproc)}
extra=()
case "$flavour" in
  sim)   dir=build;       extra=(-DSWD_TARGET=sim) ;;
  hw)    dir=build-hw;    extra=(-DSWD_TARGET=hw -DSWD_BUILD_TESTS=OFF) ;;
  arm)   dir=build-arm;   extra=(-DSWD_TARGET=sim -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake) ;;
  asan)  dir=build-asan;  extra=(-DSWD_TARGET=sim -DSWD_SANITIZE=ON) ;;
  fuzz)  dir=build-fuzz;  extra=(-DSWD_TARGET=sim -DSWD_FUZZ=ON
                                 -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++) ;;
  bench) dir=build-bench; extra=(-DSWD_TARGET=sim -DSWD_BUILD_BENCH=ON -DCMAKE_BUILD_TYPE=Release) ;;
  *) echo "build.sh: unknown flavour '$flavour' (sim, hw, arm, asan, fuzz, bench)" >&2; exit 2 ;;
esac
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} "${extra[@]}" >/dev/null
else
  cmake "$dir" >/dev/null
fi
target=()
[ "$flavour" = fuzz ] && target=(--target swd_fuzz_all)
cmake --build "$dir" -j "$jobs" "${target[@]}"
