#!/usr/bin/env bash
# Benchmarks: Google Benchmark executables under build-bench/bench and the side-by-side scripts in bench/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh bench
shopt -s nullglob
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] && { echo "== $(basename "$b")"; "$b" --benchmark_min_time=0.2; }
done
for s in bench/*.sh; do
  echo "== $s"; bash "$s"
done
