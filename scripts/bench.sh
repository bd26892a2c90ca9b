#!/usr/bin/env bash
# Builds the benchmarks in Release mode and runs them (or only the named ones).
#   scripts/bench.sh [NAME...]     e.g. scripts/bench.sh archive
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --with-tests
cmake -S . -B build-bench -G Ninja -DQUILLFERN_BUILD_BENCH=ON -DQUILLFERN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build build-bench -j "$(nproc)"
names=("$@")
if [ "${#names[@]}" -eq 0 ]; then
  mapfile -t names < <(find build-bench/bench -maxdepth 1 -type f -name 'bench_*' -executable -printf '%f\n' | sed 's/^bench_//' | sort)
fi
for n in "${names[@]}"; do
  echo "== bench $n"
  "build-bench/bench/bench_$n"
done
