#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each one: briefly over its corpus with
# --regression (what `make test` does), longer otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
[ "$mode" = "--regression" ] || bash scripts/build.sh fuzz
secs=${FUZZ_SECONDS:-60}
[ "$mode" = "--regression" ] && secs=${FUZZ_REGRESSION_SECONDS:-10}
shopt -s nullglob
rc=0
for bin in build-fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  seeds=fuzz/corpus/${name#fuzz_}
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/ 2>/dev/null || true
  echo "fuzz: $name for ${secs}s"
  if ! "$bin" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 "$work" >"$work.log" 2>&1; then
    echo "fuzz: $name found a failure:"; tail -n 40 "$work.log"; rc=1
  fi
  rm -rf "$work" "$work.log"
done
exit $rc
