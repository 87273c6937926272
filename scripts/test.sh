#!/usr/bin/env bash
# `make test`: every build flavour, every test, then the sanitizer run with the fuzz regression.
# Ends with one line "N passed, N failed" over all of it.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${JOBS:-$(nproc)}
total_pass=0
total_fail=0
status=0

step() { printf '\n==== %s ====\n' "$*"; }

# Every step's wall time, printed as it ends and again as a table at the end, so that each run
# shows where its time goes.
timings=()
t_start=$SECONDS
timed() { # name command...
  local name=$1 t0=$SECONDS rc
  shift
  "$@"; rc=$?
  local dt=$((SECONDS - t0))
  printf '==== %s: %dm%02ds ====\n' "$name" $((dt / 60)) $((dt % 60))
  timings+=("$(printf '%-48s %4dm%02ds' "$name" $((dt / 60)) $((dt % 60)))")
  return $rc
}

ctest_tee() { # out-file ctest-args...
  local out=$1
  shift
  ctest "$@" 2>&1 | tee "$out"
  return "${PIPESTATUS[0]}"
}

run_ctest() { # dir label-regex|"" name
  local dir=$1 labels=$2 name=$3 out
  step "tests: $name"
  # Many tests wait on the simulation clock and on their peers' processes more than they compute:
  # twice as many at a time as there are cores keeps the cores busy. A whole-chassis test counts
  # for two (its PROCESSORS), so that no more of those run together than there are cores.
  local args=(--test-dir "$dir" --output-on-failure -j "$((jobs * 2))" --timeout 600)
  [ -n "$labels" ] && args+=(-L "$labels")
  out=$(mktemp)
  timed "tests: $name" ctest_tee "$out" "${args[@]}"
  local rc=$?
  local line pass fail totalc
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n1)
  if [ -n "$line" ]; then
    fail=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
    totalc=$(echo "$line" | sed -E 's/.* failed out of ([0-9]+).*/\1/')
    pass=$((totalc - fail))
    total_pass=$((total_pass + pass)); total_fail=$((total_fail + fail))
  elif [ $rc -ne 0 ]; then
    total_fail=$((total_fail + 1))
  fi
  rm -f "$out"
  [ $rc -eq 0 ] || status=1
}

build() {
  step "build: $1"
  if ! timed "build: $1" bash scripts/build.sh "$1"; then
    echo "build of '$1' failed" >&2
    total_fail=$((total_fail + 1)); status=1
    return 1
  fi
}

# The sim target is built in build-test, without debug information (make build keeps its own
# build/). Its unit and integration tests run once, in the sanitizer build below, the stricter
# check of the same tests (compiled here too, they cost a third of this build, and their runs a
# core for minutes). The whole-chassis tests run here (under the sanitizers their daemons do not
# serve in time), with the few integration tests that also check what only a build without the
# sanitizers shows (label "plain"). The ARM build comes before the sim target's tests: the system controller of their
# simulated chassis runs its daemon (build-arm beside build-test) under qemu-arm.
build test; sim_built=$?
build arm; arm_built=$?

# The sim target's tests wait on the simulation clock more than they compute (about one core of
# two): the hw check and the sanitizer build run beside them at the lowest priority, so that the
# tests keep the CPU whenever they want it. Their output is shown once the tests are done.
bg_log=$(mktemp)
(
  renice -n 19 -p "$BASHPID" >/dev/null 2>&1 || true
  timings=()
  total_fail=0
  status=0
  build hw
  build asan; echo "asan_built=$?"
  printf 'bg_fail=%d\nbg_status=%d\n' "$total_fail" "$status"
  for t in "${timings[@]}"; do printf 'bg_timing=%q\n' "$t"; done
) >"$bg_log" 2>&1 &
bg_pid=$!
t_overlap=$SECONDS
[ $sim_built -eq 0 ] && run_ctest build-test "e2e|plain" "x86-64 sim target"
[ $arm_built -eq 0 ] && run_ctest build-arm "" "32-bit ARM under qemu-arm"
step "builds run beside the tests: hw, asan"
wait "$bg_pid"
grep -v -E '^(asan_built|bg_fail|bg_status|bg_timing)=' "$bg_log"
asan_built=1
bg_fail=1
bg_status=1
while IFS= read -r line; do
  case "$line" in
    asan_built=*|bg_fail=*|bg_status=*) eval "$line" ;;
    bg_timing=*) eval "$line"; timings+=("$bg_timing") ;;
  esac
done < <(grep -E '^(asan_built|bg_fail|bg_status|bg_timing)=' "$bg_log")
rm -f "$bg_log"
total_fail=$((total_fail + bg_fail))
[ "$bg_status" -eq 0 ] || status=1
dt=$((SECONDS - t_overlap))
timings+=("$(printf '%-48s %4dm%02ds' "(tests and the builds beside them, wall)" $((dt / 60)) $((dt % 60)))")
# The sanitizer build also replays every fuzz target's corpus (the fuzz regression, unit tests
# of their own); `make fuzz` builds the targets with libFuzzer and explores.
[ "$asan_built" -eq 0 ] && run_ctest build-asan "unit|integration" "AddressSanitizer + UndefinedBehaviorSanitizer"

echo
echo "Wall time per step:"
printf '  %s\n' "${timings[@]}"
dt=$((SECONDS - t_start))
printf '  %-48s %4dm%02ds\n' "total" $((dt / 60)) $((dt % 60))
echo
echo "${total_pass} passed, ${total_fail} failed"
exit $status
