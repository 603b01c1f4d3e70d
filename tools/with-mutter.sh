#!/usr/bin/env bash
# Runs a command beside a headless Wayland desktop: GNOME's compositor
# (mutter) with XWayland, on a private session bus, as the calling user (the
# X server refuses shared memory of another user's).
#   tools/with-mutter.sh COMMAND [ARG...]
# The command sees TESSIVANE_TEST_DISPLAY and XAUTHORITY naming XWayland's
# display, so the desktop tests run there instead of on a private Xvfb.
# Everything started here is ended when the command ends.
set -euo pipefail
runtime=$(mktemp -d /tmp/qvx-mutter-XXXXXX)
chmod 700 "$runtime"
# XWayland wants the socket folder writable by everyone with the sticky bit,
# as a desktop system makes it; a folder made by a test server may lack it.
mkdir -p /tmp/.X11-unix
if [ -O /tmp/.X11-unix ]; then chmod 1777 /tmp/.X11-unix; fi
info="$runtime/display"
# The compositor runs the given command once XWayland is up, with DISPLAY
# and XAUTHORITY set for it: that is how its display number is learnt.
env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR="$runtime" \
  setsid dbus-run-session -- mutter --headless --wayland --virtual-monitor 1920x1080 \
  --wayland-display qvx-wayland -- \
  sh -c 'printf "%s %s\n" "$DISPLAY" "$XAUTHORITY" > "$0.new" && mv "$0.new" "$0" && exec sleep 86400' "$info" \
  > "$runtime/log" 2>&1 &
group=$!
stop() {
  kill -TERM -- "-$group" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 -- "-$group" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- "-$group" 2>/dev/null || true
  rm -rf "$runtime"
}
trap stop EXIT
for _ in $(seq 300); do [ -s "$info" ] && break; kill -0 "$group" 2>/dev/null || break; sleep 0.1; done
if [ ! -s "$info" ]; then
  echo "with-mutter: the compositor did not start:" >&2
  cat "$runtime/log" >&2
  exit 1
fi
read -r display xauthority < "$info"
export TESSIVANE_TEST_DISPLAY="$display" XAUTHORITY="$xauthority"
for _ in $(seq 100); do DISPLAY="$display" xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
echo "with-mutter: headless mutter with XWayland on $display"
status=0
"$@" || status=$?
exit $status
