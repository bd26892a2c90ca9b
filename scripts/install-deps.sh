#!/usr/bin/env bash
# Installs every Debian package Quillfern needs to build, run and test.
# Idempotent: packages already present are left alone; apt is only asked when something is missing.
set -euo pipefail

BUILD_PKGS=(
  ninja-build cmake g++ pkg-config
  qt6-base-dev qt6-base-dev-tools qt6-webengine-dev qt6-multimedia-dev
  qcoro-qt6-dev qtkeychain-qt6-dev libsecret-1-0 libsqlite3-dev nlohmann-json3-dev libssl-dev libicu-dev
  libexiv2-dev libheif-dev libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  gstreamer1.0-plugins-good gstreamer1.0-libav libjs-leaflet shared-mime-info fonts-noto-cjk
  libgstreamer1.0-dev
  xdg-utils desktop-file-utils
  libfile-mimeinfo-perl
  xvfb xauth qt6-image-formats-plugins qt6-translations-l10n
  libqt6svg6
)
TEST_PKGS=(
  libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools
  libimage-exiftool-perl exiv2 libheif-examples ffmpeg python3 openssl curl
  clang clang-14 libclang-14-dev llvm-14-dev libclang-rt-14-dev
  libglib2.0-bin
  libnss3-tools
  openbox x11-utils pulseaudio gstreamer1.0-pulseaudio
  gstreamer1.0-plugins-bad
)

want=("${BUILD_PKGS[@]}")
if [ "${1:-}" = "--with-tests" ]; then
  want+=("${TEST_PKGS[@]}")
fi

missing=()
for p in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
