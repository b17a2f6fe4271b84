#!/usr/bin/env bash
# Runs every benchmark program (bench_*) of a build directory, one after another.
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
for prog in "$bench_dir"/bench_*; do
  [ -f "$prog" ] && [ -x "$prog" ] || continue
  found=1
  echo "== $(basename "$prog")"
  "$prog" "$@" || { echo "$(basename "$prog") failed" >&2; status=1; }
  echo
done
if [ "$found" -eq 0 ]; then
  echo "no bench_* programs in $bench_dir" >&2
  exit 1
fi
exit "$status"
