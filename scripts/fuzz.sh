#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, runs every large seed once, then fuzzes each target for a
# while (default 60 s each) and lists the inputs each one ran per second.
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Environment: QUILLFERN_JOBS (build jobs, default: the number of processors), QUILLFERN_FUZZ_JOBS
# (targets fuzzed at the same time, default 1).
# Per target (NAME is the target without the fuzz_ prefix), beside the seed folder fuzz/seeds/NAME:
#   fuzz/seeds/NAME.options   further libFuzzer flags for fuzzing (such as -max_len=1048576)
#   fuzz/seeds/NAME.large.py  writes seeds too large to keep in the tree into the folder it is given
# Large seeds (16 MiB inputs and the like) are not mutated: a fuzzer that re-reads them runs a few
# inputs a second and mutates almost nothing. Each is run once instead, in the large-seed pass, and
# must finish within LARGE_SEED_SECONDS (default 120) and LARGE_SEED_MB (default 1024) of memory.
# Fuzzing starts from the small seeds, with inputs of up to the target's -max_len.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --with-tests
seconds=${1:-60}
shift || true
large_seconds=${LARGE_SEED_SECONDS:-120}
large_mb=${LARGE_SEED_MB:-1024}
fuzz_jobs=${QUILLFERN_FUZZ_JOBS:-1}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUILLFERN_FUZZ=ON -DQUILLFERN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "${QUILLFERN_JOBS:-$(nproc)}" --target quillfern_fuzzers
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(find build-fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -executable -printf '%f\n' | sort)
fi
logs=build-fuzz/logs
mkdir -p "$logs" build-fuzz/artifacts
# Some targets go through files and write (and flush) them for every input; on a disk busy with
# other work each flush takes milliseconds. The fuzzers' temporary folder is a private one in memory
# (/dev/shm) when there is one.
scratch_root=/dev/shm
{ [ -d "$scratch_root" ] && [ -w "$scratch_root" ]; } || scratch_root=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_root/quillfern-fuzz.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
failed=()

# --- the large-seed pass: each large seed once, bounded in time and memory ---
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  [ -f "fuzz/seeds/$name.large.py" ] || continue
  large="build-fuzz/large-seeds/$t"
  [ -d "$large" ] || python3 -B "fuzz/seeds/$name.large.py" "$large"
  mapfile -t seeds < <(find "$large" -maxdepth 1 -type f | sort)
  echo "== $t: ${#seeds[@]} large seeds, once each (limits ${large_seconds}s, ${large_mb} MB)"
  if "build-fuzz/fuzz/$t" -timeout="$large_seconds" -rss_limit_mb="$large_mb" "${seeds[@]}" > "$logs/$t.large.log" 2>&1; then
    sed -n 's|^Executed .*/\([^/]*\) in \([0-9]*\) ms$|   \1: \2 ms|p' "$logs/$t.large.log"
  else
    tail -n 30 "$logs/$t.large.log"
    failed+=("$t (large seeds)")
  fi
done

# --- fuzzing from the small seeds ---
fuzz_one() {
  local t=$1 name=${1#fuzz_}
  local corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  local dirs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  local flags=()
  [ -f "fuzz/seeds/$name.options" ] && read -r -a flags < "fuzz/seeds/$name.options"
  local status=0
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="build-fuzz/artifacts/$t-" \
    "${flags[@]}" "${dirs[@]}" > "$logs/$t.log" 2>&1 || status=$?
  echo "$status" > "$logs/$t.status"
}
running=0
for t in "${targets[@]}"; do
  echo "== $t (${seconds}s)"
  rm -f "$logs/$t.status"
  fuzz_one "$t" &
  running=$((running + 1))
  if [ "$running" -ge "$fuzz_jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait
echo
echo "Inputs run per target (${seconds}s each):"
for t in "${targets[@]}"; do
  status=$(cat "$logs/$t.status" 2>/dev/null || echo 1)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logs/$t.log" | tail -n 1)
  spent=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$logs/$t.log" | tail -n 1)
  runs=${runs:-0}
  spent=${spent:-$seconds}
  printf '  %-26s %10s runs  %8s/s\n' "$t" "$runs" "$((runs / (spent > 0 ? spent : 1)))"
  if [ "$status" -ne 0 ]; then
    echo "  $t failed (exit $status):"
    grep -E "ERROR|SUMMARY|Test unit written" "$logs/$t.log" | head -n 5 | sed 's/^/    /'
    failed+=("$t")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz.sh: failed: ${failed[*]} (logs in $logs)" >&2
  exit 1
fi
