#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite.
#   scripts/test.sh                 the normal suite (what CI runs)
#   scripts/test.sh --sanitize      the same suite built with AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh --repeat N      builds once, runs the whole suite N times in random order, and ends
#                                   with the tests that failed and in how many runs (exit 1 if any did);
#                                   combines with --sanitize
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=0
repeat=0
while [ $# -gt 0 ]; do
  case "$1" in
    --sanitize) sanitize=1 ;;
    --repeat)
      repeat=${2:-}
      if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
        echo "test.sh: --repeat needs a number of runs" >&2
        exit 2
      fi
      shift ;;
    *) echo "usage: scripts/test.sh [--sanitize] [--repeat N]" >&2; exit 2 ;;
  esac
  shift
done

./scripts/install-deps.sh --with-tests

build=build
# The program as users run it (scripts/product-build.sh); a warning in our own code fails the build.
source scripts/product-build.sh
flags=("${product_build[@]}" -DQUILLFERN_WERROR=ON)
if [ "$sanitize" = 1 ]; then
  build=build-asan
  flags=(-DQUILLFERN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug -DQUILLFERN_WERROR=OFF)
  # WebEngine's own code frees with a mismatched operator delete; that is not ours to fix.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"

if [ "$repeat" = 0 ]; then
  ctest -j "$jobs" --output-on-failure --timeout 600
  exit
fi

# Repeated runs: each run's output is kept in repeat-logs/run-K.log; a failed test's name is taken
# from ctest's own list of the run's failures.
rm -rf repeat-logs
mkdir -p repeat-logs
declare -A failures=()
failed_runs=0
for ((k = 1; k <= repeat; k++)); do
  start=$SECONDS
  rm -f Testing/Temporary/LastTestsFailed.log
  if ctest -j "$jobs" --schedule-random --output-on-failure --timeout 600 > "repeat-logs/run-$k.log" 2>&1; then
    echo "run $k of $repeat: passed ($((SECONDS - start)) s)"
  else
    failed_runs=$((failed_runs + 1))
    names=()
    if [ -f Testing/Temporary/LastTestsFailed.log ]; then
      while IFS=: read -r _ name; do
        names+=("$name")
        failures[$name]=$(( ${failures[$name]:-0} + 1 ))
      done < Testing/Temporary/LastTestsFailed.log
    fi
    echo "run $k of $repeat: FAILED ($((SECONDS - start)) s): ${names[*]:-see repeat-logs/run-$k.log}"
  fi
done

echo
if [ "$failed_runs" = 0 ]; then
  echo "all $repeat runs passed"
  exit 0
fi
echo "$failed_runs of $repeat runs failed; the tests that failed (runs failed / runs), logs in $PWD/repeat-logs:"
for name in "${!failures[@]}"; do
  echo "  $name: ${failures[$name]} / $repeat"
done | sort
exit 1
