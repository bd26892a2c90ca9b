#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while (default 60 s each).
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# Per target (NAME is the target without the fuzz_ prefix), beside the seed folder fuzz/seeds/NAME:
#   fuzz/seeds/NAME.options   further libFuzzer flags (such as -max_len=16777216)
#   fuzz/seeds/NAME.large.py  writes seeds too large to keep in the tree into the folder it is given
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --with-tests
seconds=${1:-60}
shift || true
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DQUILLFERN_FUZZ=ON -DQUILLFERN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build-fuzz -j "${QUILLFERN_JOBS:-$(nproc)}" --target quillfern_fuzzers
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  mapfile -t targets < <(find build-fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -executable -printf '%f\n' | sort)
fi
for t in "${targets[@]}"; do
  name=${t#fuzz_}
  corpus="build-fuzz/corpus/$t"
  mkdir -p "$corpus"
  dirs=("$corpus")
  [ -d "fuzz/seeds/$name" ] && dirs+=("fuzz/seeds/$name")
  if [ -f "fuzz/seeds/$name.large.py" ]; then
    large="build-fuzz/large-seeds/$t"
    [ -d "$large" ] || python3 -B "fuzz/seeds/$name.large.py" "$large"
    dirs+=("$large")
  fi
  flags=()
  [ -f "fuzz/seeds/$name.options" ] && read -r -a flags < "fuzz/seeds/$name.options"
  echo "== $t (${seconds}s)"
  "build-fuzz/fuzz/$t" -max_total_time="$seconds" "${flags[@]}" "${dirs[@]}"
done
