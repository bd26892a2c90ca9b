#!/usr/bin/env bash
# Installs what the application needs, builds it and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
source scripts/product-build.sh
cmake -S . -B build-app -G Ninja -DQUILLFERN_BUILD_TESTS=OFF "${product_build[@]}"
cmake --build build-app -j "$(nproc)"
# Chromium's sandbox (the sign-in web view) refuses to run as root.
if [ "$(id -u)" = 0 ]; then
  export QTWEBENGINE_CHROMIUM_FLAGS="${QTWEBENGINE_CHROMIUM_FLAGS:-} --no-sandbox"
fi
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "No display found: starting Quillfern on a virtual X server (xvfb-run)."
  exec xvfb-run -a build-app/app/quillfern "$@"
fi
exec build-app/app/quillfern "$@"
