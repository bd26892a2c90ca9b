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
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$root/home" "$root/run" "$root/data" "$root/cache" "$root/config" "$root/tmp"
chmod 700 "$root/run" "$root/tmp"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config" TMPDIR="$root/tmp"
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
export QTWEBENGINE_DISABLE_SANDBOX=1
unset DBUS_SESSION_BUS_ADDRESS

if [ "$keyring" = 1 ]; then
  # Not exec: the folder is removed when the session ends.
  # The daemon outlives the bus, so the one started with this HOME is stopped at the end.
  dbus-run-session -- bash -c '
    printf "quillfern-test" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1
    "$@"; rc=$?
    for pid in $(pgrep -x gnome-keyring-d); do
      if tr "\0" "\n" < "/proc/$pid/environ" 2>/dev/null | grep -qxF "HOME=$HOME"; then kill "$pid"; fi
    done
    exit $rc' quillfern-keyring "$@"
  exit $?
fi
"$@"
