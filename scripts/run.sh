#!/usr/bin/env bash
# Installs what the application needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build-app -G Ninja -DQUILLFERN_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
cmake --build build-app -j "$(nproc)"
if [ -x build-app/app/quillfern ]; then
  exec build-app/app/quillfern "$@"
fi
echo "Built every library; the application window is not part of this build yet."
