#!/usr/bin/env bash
# Runs one test binary with a private HOME, XDG folders and temporary directory, removed afterwards.
#   isolated.sh [--keyring] [--display] [--screen WxH] [--sound] PROGRAM [ARGS...]
# --keyring also starts a private session bus with an unlocked secret service (gnome-keyring).
# --display runs the program on the xcb platform on a private X server (Xvfb with the openbox window
#           manager), for tests of what only real rendering shows; without it Qt renders offscreen.
#           Each run has its own server, so parallel tests never cover each other's windows.
# --screen  the size of that server's screen (default 1600x1200).
# --sound   also starts a private sound server (PulseAudio with a null sink). Without it there is
#           none, and none is spawned on demand.
set -u
keyring=0 display=0 sound=0 screen=1600x1200
while :; do
  case "${1:-}" in
    --keyring) keyring=1; shift ;;
    --display) display=1; shift ;;
    --screen) screen="$2"; shift 2 ;;
    --sound) sound=1; shift ;;
    *) break ;;
  esac
done

root=$(mktemp -d "${TMPDIR:-/tmp}/quillfern-test.XXXXXXXX") || exit 1
services=()
cleanup() {
  # Stopped in reverse order of starting (the window manager before its X server).
  local i
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do kill "${services[$i]}" 2>/dev/null; done
  for ((i = ${#services[@]} - 1; i >= 0; i--)); do wait "${services[$i]}" 2>/dev/null; done
  chmod -R u+rwX "$root" 2>/dev/null; rm -rf "$root"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$root/home" "$root/run" "$root/data" "$root/cache" "$root/config/pulse" "$root/tmp"
chmod 700 "$root/run" "$root/tmp"
export HOME="$root/home" XDG_RUNTIME_DIR="$root/run" XDG_DATA_HOME="$root/data" \
       XDG_CACHE_HOME="$root/cache" XDG_CONFIG_HOME="$root/config" TMPDIR="$root/tmp"
export QT_QPA_PLATFORM=offscreen
export QTWEBENGINE_CHROMIUM_FLAGS="--no-sandbox --disable-gpu"
export QTWEBENGINE_DISABLE_SANDBOX=1
unset DBUS_SESSION_BUS_ADDRESS
# No sound server is started behind a test's back.
echo "autospawn = no" > "$root/config/pulse/client.conf"
export PULSE_CLIENTCONFIG="$root/config/pulse/client.conf"

if [ "$display" = 1 ]; then
  # Xvfb writes the number of the display it took to the descriptor given, once it accepts clients.
  exec {displayfd}<> <(:)
  Xvfb -displayfd "$displayfd" -screen 0 "${screen}x24" -nolisten tcp -noreset >"$root/xvfb.log" 2>&1 &
  services+=($!)
  number=""
  read -r -t 20 number <&"$displayfd"
  exec {displayfd}>&-
  if [ -z "$number" ]; then
    echo "isolated.sh: the private X server did not start" >&2; cat "$root/xvfb.log" >&2; exit 1
  fi
  export DISPLAY=":$number" QT_QPA_PLATFORM=xcb
  unset WAYLAND_DISPLAY
  if command -v openbox >/dev/null; then
    openbox --sm-disable >"$root/openbox.log" 2>&1 &
    services+=($!)
    # Windows shown before the window manager took the screen would go unframed.
    for _ in $(seq 50); do
      xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
      sleep 0.1
    done
  fi
fi

if [ "$sound" = 1 ]; then
  pulseaudio --daemonize=no --exit-idle-time=-1 --disallow-exit -n \
    --load="module-null-sink sink_name=quillfern_test" --load=module-native-protocol-unix \
    >"$root/pulseaudio.log" 2>&1 &
  services+=($!)
  for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break; sleep 0.05; done
  if [ ! -S "$XDG_RUNTIME_DIR/pulse/native" ]; then
    echo "isolated.sh: the private sound server did not start" >&2; cat "$root/pulseaudio.log" >&2; exit 1
  fi
fi

if [ "$keyring" = 1 ]; then
  # Not exec: the folder is removed when the session ends.
  # The daemon outlives the bus, so the one started with this HOME is stopped at the end.
  dbus-run-session -- bash -c '
    printf "quillfern-test" | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1
    # The daemon takes its name on the bus a moment after it has forked; a test that asked before
    # would find no secret service at all.
    for _ in $(seq 200); do
      dbus-send --session --dest=org.freedesktop.DBus --type=method_call --print-reply /org/freedesktop/DBus \
        org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q "boolean true" && break
      sleep 0.05
    done
    "$@"; rc=$?
    for pid in $(pgrep -x gnome-keyring-d); do
      if tr "\0" "\n" 2>/dev/null < "/proc/$pid/environ" | grep -qxF "HOME=$HOME"; then kill "$pid"; fi
    done
    exit $rc' quillfern-keyring "$@"
  exit $?
fi
"$@"
