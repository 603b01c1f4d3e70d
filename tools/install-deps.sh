#!/usr/bin/env bash
# Installs everything Tessivane needs to build, run and test on a fresh Debian 12 machine.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" = 0 ] || SUDO="sudo"
PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libx11-dev libxext-dev libxi-dev libxtst-dev libxfixes-dev libxrandr-dev libx11-xcb-dev libxcb1-dev libxcb-shm0-dev libxkbcommon-dev
  nlohmann-json3-dev libbrotli-dev libsodium-dev libcurl4-openssl-dev libpng-dev libdeflate-dev
  libpulse-dev  # microphone capture through the desktop's sound server
  # runtime look: the settings panel's rune ring needs a font with the Runic block
  fonts-noto-core
  # tests
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev  # the asset path and bridge message fuzzers (libFuzzer)
  xvfb openbox xdotool xcompmgr x11-utils x11-xkb-utils xkb-data dbus-x11 imagemagick
  x11-xserver-utils xserver-xorg-core xserver-xorg-video-dummy  # screens that change size: xrandr, Xorg's dummy driver
  mutter xwayland  # a Wayland desktop with XWayland: headless mutter
  openssl  # the stand-in server's test CA
  pulseaudio  # microphone tests: a private sound server with a sine source
  # tray tests: a private session bus, gdbus, and a stand-in StatusNotifierWatcher
  dbus-daemon libglib2.0-bin python3-gi gir1.2-glib-2.0
  gir1.2-gtk-3.0  # window tests: another program's always-on-top window
  chromium  # page tests: headless, driven by playwright-core
)
# Node.js may come from elsewhere with its own npm, which Debian's npm
# conflicts with: only a machine without node gets Debian's.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
if ! dpkg -s "${PACKAGES[@]}" >/dev/null 2>&1; then
  $SUDO apt-get update -q
  $SUDO apt-get install -y --no-install-recommends "${PACKAGES[@]}"
fi
