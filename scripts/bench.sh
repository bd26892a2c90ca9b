#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them (or only the named ones).
#   scripts/bench.sh [NAME...]     e.g. scripts/bench.sh archive transfer
# The transfer benchmarks talk to the service stand-in, which lives with the tests, so the tests are
# configured too (only the benchmarks and what they need are built). Those that sign in run under
# tests/support/isolated.sh --keyring, which gives them a private keyring and home.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --with-tests
cmake -S . -B build-bench -G Ninja -DQUILLFERN_BUILD_BENCH=ON -DQUILLFERN_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=Release

names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  mapfile -t names < <(find bench -mindepth 2 -maxdepth 2 -name CMakeLists.txt -printf '%h\n' | sed 's|^bench/||' | sort)
fi
targets=()
for n in "${names[@]}"; do
  if [ ! -f "bench/$n/CMakeLists.txt" ]; then
    echo "bench.sh: no benchmark named '$n' (see the folders in bench/)" >&2
    exit 2
  fi
  targets+=("bench_$n")
done
cmake --build build-bench -j "$(nproc)" --target "${targets[@]}"

# Benchmarks that sign in to the stand-in and keep the session in the keyring.
keyring_benches=" transfer transfer_download share_model share_uploads share_grid share_library "
for n in "${names[@]}"; do
  echo "== bench $n"
  if [[ "$keyring_benches" == *" $n "* ]]; then
    tests/support/isolated.sh --keyring "build-bench/bench/bench_$n"
  else
    "build-bench/bench/bench_$n"
  fi
done
