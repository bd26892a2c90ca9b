#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs the whole test suite.
#   scripts/test.sh                 the normal suite (what CI runs)
#   scripts/test.sh --sanitize      the same suite built with AddressSanitizer + UndefinedBehaviorSanitizer
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --with-tests

build=build
# Line tables only: backtraces keep their files and lines, and the build takes a third less time
# than with full debug information (CI may have two cores).
flags=(-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG")
if [ "${1:-}" = "--sanitize" ]; then
  build=build-asan
  flags+=(-DQUILLFERN_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug)
  # WebEngine's own code frees with a mismatched operator delete; that is not ours to fix.
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:new_delete_type_mismatch=0"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
fi
jobs=$(nproc)
cmake -S . -B "$build" -G Ninja "${flags[@]}"
cmake --build "$build" -j "$jobs"
cd "$build"
ctest -j "$jobs" --output-on-failure --timeout 600
