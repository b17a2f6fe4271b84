#!/usr/bin/env bash
# How the program holds up on a busy machine: each case of bench/cases/busy_*.toml runs with default
# settings (one worker per CPU) and with OMP_NUM_THREADS=1, interleaved, while this script keeps none,
# half or all of the CPUs busy with load processes of its own (stopped at the end). Prints the median
# wall time of each and their ratio. What should hold: with all CPUs busy the default run takes at most
# 1.5x the one-worker time; with half busy it is faster than one worker.
# Usage: bash bench/busy_machine.sh [build-dir] [repetitions]
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${1:-build}"
reps="${2:-3}"
bin="$(cd "$build_dir" && pwd)/app/tessalume"
[ -x "$bin" ] || { echo "no program at $bin (build first)" >&2; exit 1; }
cpus=$(nproc)
work=$(mktemp -d)
load_pids=()

stop_load() {
  for p in "${load_pids[@]:-}"; do [ -n "$p" ] && kill "$p" 2>/dev/null || true; done
  for p in "${load_pids[@]:-}"; do [ -n "$p" ] && wait "$p" 2>/dev/null || true; done
  load_pids=()
}
cleanup() { stop_load; rm -rf "$work"; }
trap cleanup EXIT

start_load() {
  local n=$1
  for ((i = 0; i < n; i++)); do
    ( while :; do :; done ) &
    load_pids+=($!)
  done
  sleep 0.5
}

# Wall seconds of one run of a case with the given worker setting ("" = default).
run_once() {
  local case_file=$1 workers=$2
  local start end
  rm -rf "$work/busy_out"
  start=$(date +%s.%N)
  if [ -n "$workers" ]; then
    (cd "$work" && OMP_NUM_THREADS=$workers "$bin" --config "$case_file" >/dev/null 2>&1)
  else
    (cd "$work" && env -u OMP_NUM_THREADS "$bin" --config "$case_file" >/dev/null 2>&1)
  fi
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

median() { sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

printf '%-22s | %-10s | %10s | %10s | %6s\n' case load default-s 1-worker-s ratio
for load in none half all; do
  case $load in
    none) n=0 ;;
    half) n=$((cpus / 2)) ;;
    all) n=$cpus ;;
  esac
  start_load "$n"
  for case_file in "$root"/bench/cases/busy_*.toml; do
    name=$(basename "$case_file" .toml)
    d=(); o=()
    for ((r = 0; r < reps; r++)); do
      d+=("$(run_once "$case_file" "")")
      o+=("$(run_once "$case_file" 1)")
    done
    dm=$(printf '%s\n' "${d[@]}" | median)
    om=$(printf '%s\n' "${o[@]}" | median)
    printf '%-22s | %-10s | %10.3f | %10.3f | %6.2f\n' "$name" "$load ($n)" "$dm" "$om" "$(echo "$dm / $om" | bc -l)"
  done
  stop_load
done
