#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one: briefly over its corpus with
# --regression, longer otherwise. JOBS targets run at a time. (`make test` replays the corpora in
# the sanitizer build instead: deterministic, and without a build of its own.)
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
[ "$mode" = "--regression" ] || bash scripts/build.sh fuzz
secs=${FUZZ_SECONDS:-60}
[ "$mode" = "--regression" ] && secs=${FUZZ_REGRESSION_SECONDS:-10}
jobs=${JOBS:-$(nproc)}
shopt -s nullglob

run_one() { # binary seconds: 0 when it ran clean, its output's tail otherwise
  local bin=$1 secs=$2 name seeds work rc=0
  name=$(basename "$bin")
  seeds=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name found a failure:"; tail -n 40 "$work.log"; rc=1
  fi
  rm -rf "$work" "$work.log"
  return $rc
}

bins=()
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] && bins+=("$bin")
done
pids=()
rc=0
for bin in "${bins[@]}"; do
  # At most JOBS at a time: wait for the oldest before starting another.
  if [ ${#pids[@]} -ge "$jobs" ]; then
    wait "${pids[0]}" || rc=1
    pids=("${pids[@]:1}")
  fi
  run_one "$bin" "$secs" &
  pids+=($!)
done
for p in "${pids[@]}"; do
  wait "$p" || rc=1
done
exit $rc
