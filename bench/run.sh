#!/usr/bin/env bash
# Runs every benchmark program (bench_*) of a build directory, one after another, then prints one table
# of the solver throughput cases (the RESULT lines the programs print).
# Usage: bash bench/run.sh <build-dir> [extra benchmark arguments...]
set -euo pipefail

build_dir="${1:-build}"
shift || true
bench_dir="$build_dir/bench"
if [ ! -d "$bench_dir" ]; then
  echo "no benchmark directory at $bench_dir (build first)" >&2
  exit 1
fi

found=0
status=0
results=$(mktemp)
trap 'rm -f "$results"' EXIT
for prog in "$bench_dir"/bench_*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  found=1
  echo "== $(basename "$prog")"
  "$prog" "$@" | tee -a "$results" || { echo "$(basename "$prog") failed" >&2; status=1; }
  echo
done
if [ "$found" -eq 0 ]; then
  echo "no bench_* programs in $bench_dir" >&2
  exit 1
fi
if grep -q '^RESULT ' "$results"; then
  echo "== summary (million cell updates per second)"
  printf '%-34s | %-12s | %12s | %10s | %10s | %7s | %8s\n' solver size cells 1-worker all-workers workers speed-up
  grep '^RESULT ' "$results" | sed 's/^RESULT //' |
    awk -F' [|] ' '{ printf "%-34s | %-12s | %12s | %10s | %10s | %7s | %8s\n", $1, $2, $3, $4, $5, $6, $7 }'
fi
exit "$status"
