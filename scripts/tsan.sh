#!/usr/bin/env bash
# `make tsan`: the daemon's, the platform stand-ins' and the IPC stubs' unit and integration tests,
# and one whole chassis brought up and stopped, under ThreadSanitizer (build-tsan).
# Every process of the run (test programs, their forked children, the chassis's daemons and tools)
# writes its reports into one folder; the run is clean when all tests pass and that folder is empty.
# scripts/tsan.supp names what is not ours, each entry with its reason.
#   --targets   prints the build targets of the run (scripts/build.sh tsan builds them)
set -uo pipefail
cd "$(dirname "$0")/.."
# Each a folder with a CMakeLists.txt of its own (its build-tree "all" target and its tests).
folders=(src/daemon src/capi)
for d in platform/*/; do [ -f "$d/CMakeLists.txt" ] && folders+=("${d%/}"); done
chassis=swd_chassis_ready_e2e_test
if [ "${1:-}" = "--targets" ]; then
  printf '%s/all ' "${folders[@]}"
  echo "$chassis"
  exit 0
fi
jobs=${JOBS:-$(nproc)}
dir=build-tsan
bash scripts/build.sh tsan || { echo "tsan: build failed" >&2; exit 1; }
reports=$(mktemp -d /tmp/swd_tsan.XXXXXX)
# allocator_may_return_null: the IPC stubs' tests make a huge allocation fail on purpose (under a
# lowered data limit) and check that the failure is handled.
export TSAN_OPTIONS="log_path=$reports/report suppressions=$PWD/scripts/tsan.supp second_deadlock_stack=1 allocator_may_return_null=1 ${TSAN_OPTIONS:-}"
status=0
for f in "${folders[@]}"; do
  printf '\n==== tsan: %s ====\n' "$f"
  ctest --test-dir "$dir/$f" -L 'unit|integration' --output-on-failure -j "$jobs" --timeout 900 || status=1
done
printf '\n==== tsan: whole chassis (%s) ====\n' "$chassis"
ctest --test-dir "$dir" -R "^$chassis\$" --output-on-failure --timeout 1800 || status=1
if compgen -G "$reports/report*" >/dev/null; then
  echo
  echo "ThreadSanitizer reports ($reports):"
  cat "$reports"/report*
  status=1
else
  rm -rf "$reports"
  echo
  echo "tsan: no ThreadSanitizer report"
fi
[ $status -eq 0 ] && echo "tsan: clean" || echo "tsan: FAILED" >&2
exit $status
