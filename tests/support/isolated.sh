#!/usr/bin/env bash
# Runs one test binary with a private HOME, XDG folders and temporary directory, removed afterwards.
#   isolated.sh [--keyring] PROGRAM [ARGS...]
# --keyring also starts a private session bus with an unlocked secret service (gnome-keyring).
set -u
keyring=0
if [ "${1:-}" = "--keyring" ]; then keyring=1; shift; fi

root=$(mktemp -d "${TMPDIR:-/tmp}/quillfern-test.XXXXXXXX") || exit 1
cleanup() { chmod -R u+rwX "$root" 2>/dev/null; rm -rf "$root"; }
trap cleanup EXIT
mkdir -p "$root/home" "$root/run" "$root/data" "$root/cache" "$root/config" "$root/tmp"
chmod 700 "$root/run" "$root/tmp"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config" TMPDIR="$root/tmp"
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
export QTWEBENGINE_DISABLE_SANDBOX=1
unset DBUS_SESSION_BUS_ADDRESS

if [ "$keyring" = 1 ]; then
  exec dbus-run-session -- bash -c '
    printf "quillfern-test" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1
    "$@"' quillfern-keyring "$@"
fi
"$@"
