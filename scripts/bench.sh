#!/usr/bin/env bash
# Benchmarks: Google Benchmark executables under build-bench/bench and the side-by-side scripts in
# bench/. The codec benchmark runs first; every benchmark closes with its own summary table
# (target, measured, met / not met), and the tables are printed again together at the end, the
# codec's first.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench
shopt -s nullglob
summary=$(mktemp)
trap 'rm -f "$summary"' EXIT
export SWD_BENCH_SUMMARY=$summary
benches=(build-bench/bench/bench_proto)
for b in build-bench/bench/bench_*; do
  [ "$b" = build-bench/bench/bench_proto ] || benches+=("$b")
done
for b in "${benches[@]}"; do
  [ -x "$b" ] && { echo "== $(basename "$b")"; "$b" --benchmark_min_time=0.2; }
done
for s in bench/*.sh; do
  echo "== $s"; bash "$s"
done
echo
echo "== summary of all benchmarks"
cat "$summary"
