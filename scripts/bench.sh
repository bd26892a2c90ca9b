#!/usr/bin/env bash
# Builds the benchmarks with the program as users run it (scripts/product-build.sh) and runs them (or only the named ones), each to the end.
#   scripts/bench.sh [NAME...]     e.g. scripts/bench.sh archive transfer
# Every benchmark prints "goal met" or "goal NOT met" for each of its goals and exits 0 when it ran;
# the script ends with the list of missed goals (and of benchmarks that could not run), and exits 1
# when that list is not empty.
# The transfer benchmarks talk to the service stand-in, which lives with the tests, so the tests are
# configured too (only the benchmarks and what they need are built). Those that sign in run under
# tests/support/isolated.sh --keyring, which gives them a private keyring and home.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --with-tests
source scripts/product-build.sh
cmake -S . -B build-bench -G Ninja -DQUILLFERN_BUILD_BENCH=ON -DQUILLFERN_BUILD_TESTS=ON "${product_build[@]}"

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
log=$(mktemp)
trap 'rm -f "$log"' EXIT
missed=()
for n in "${names[@]}"; do
  echo "== bench $n"
  status=0
  if [[ "$keyring_benches" == *" $n "* ]]; then
    tests/support/isolated.sh --keyring "build-bench/bench/bench_$n" 2>&1 | tee "$log" || status=$?
  else
    "build-bench/bench/bench_$n" 2>&1 | tee "$log" || status=$?
  fi
  while IFS= read -r line; do
    missed+=("bench_$n: $(echo "$line" | sed 's/^ *//')")
  done < <(grep 'goal NOT met' "$log" || true)
  if [ "$status" -ne 0 ]; then
    missed+=("bench_$n: could not run (exit status $status)")
  fi
done

echo "== summary"
if [ "${#missed[@]}" -eq 0 ]; then
  echo "every goal met"
  exit 0
fi
echo "missed goals:"
printf '  %s\n' "${missed[@]}"
exit 1
