#!/usr/bin/env bash
# What a newcomer does first, on a clean home without a display: starts the
# application with scripts/run, waits for its window, stops it with
# SIGTERM and checks that nothing the run started is left and that the next
# start finds the same data folder; then installs into a prefix, opens a
# "halvets:" link through GIO, removes the install and checks that nothing
# it registered is left. Usage: newcomer_test.sh <source folder> <build folder>
set -euo pipefail
src="$1"
build="$2"

base=$(mktemp -d)
run_pid=""
finish() {
  [ -z "$run_pid" ] || kill -TERM "$run_pid" 2>/dev/null || true
  [ -z "$run_pid" ] || wait "$run_pid" 2>/dev/null || true
  rm -rf "$base"
}
trap finish EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

export HOME="$base/home" XDG_RUNTIME_DIR="$base/runtime"
mkdir -p "$HOME" && mkdir -m 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS XDG_CONFIG_HOME XDG_DATA_HOME XDG_CACHE_HOME \
  XDG_DATA_DIRS XDG_CURRENT_DESKTOP HALVETS_RESOURCE_DIR
data="$HOME/.local/share/app.halvets.desktop"

# The processes whose environment carries `mark`.
marked() {
  grep -lzxF "HALVETS_RUN_MARK=$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|' || true
}

# Waits up to two minutes (a safety net) for `condition` to hold.
wait_for() {
  for _ in $(seq 1200); do
    "$@" && return 0
    [ -z "$run_pid" ] || kill -0 "$run_pid" 2>/dev/null || fail "scripts/run ended early; log: $(cat "$base/run.log")"
    sleep 0.1
  done
  fail "timed out waiting for: $*"
}

# The run's application, and its display, once it has them.
app_pid=""
app_started() {
  app_pid=$(pgrep -P "$run_pid" -x halvets-desktop | head -n1) || return 1
  [ -n "$app_pid" ]
}
window_shown() {
  local display
  display=$(tr '\0' '\n' <"/proc/$app_pid/environ" | sed -n 's/^DISPLAY=//p')
  [ -n "$display" ] && DISPLAY="$display" xwininfo -name Halvets 2>/dev/null | grep -q "Map State: IsViewable"
}

# One start with scripts/run: until the window is up, then SIGTERM.
start_and_stop() {
  HALVETS_RUN_PREBUILT=1 HALVETS_BUILD_DIR="$build" "$src/scripts/run" >"$base/run.log" 2>&1 &
  run_pid=$!
  wait_for app_started
  mark=$(tr '\0' '\n' <"/proc/$app_pid/environ" | sed -n 's/^HALVETS_RUN_MARK=//p')
  [ -n "$mark" ] || fail "the application carries no run mark"
  wait_for window_shown
  kill -TERM "$run_pid"
  wait "$run_pid" || true
  run_pid=""
  left=$(marked "$mark")
  [ -z "$left" ] || fail "left running after SIGTERM: $(for p in $left; do tr '\0' ' ' <"/proc/$p/cmdline"; echo; done)"
}

start_and_stop
[ -d "$data" ] || fail "no data folder at $data"
touch "$data/kept-from-the-first-run"
[ -s "$HOME/.local/share/halvets-run/keyring-password" ] || fail "no keyring password kept"
[ "$(stat -c %a "$HOME/.local/share/halvets-run/keyring-password")" = 600 ] || fail "the keyring password is not 0600"
keyrings_before=$(ls "$HOME/.local/share/halvets-run/keyrings")
start_and_stop
[ -f "$data/kept-from-the-first-run" ] || fail "the second start has another data folder"
[ "$(ls "$HOME/.local/share/halvets-run/keyrings")" = "$keyrings_before" ] || fail "the second start made another keyring"

# Install, open a link through the desktop's handler, remove.
prefix="$base/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/app.halvets.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry installed"
# The handler is the installed program: a stand-in records the link it is given.
opened="$base/opened"
exe="$prefix/lib/halvets-desktop/halvets-desktop"
mv "$exe" "$exe.real"
printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"%s"\n' "$opened" >"$exe"
chmod +x "$exe"
XDG_DATA_DIRS="$prefix/share" gio open "halvets://open/from-the-desktop"
wait_for test -s "$opened"
[ "$(cat "$opened")" = "halvets://open/from-the-desktop" ] || fail "the handler got: $(cat "$opened")"
mv "$exe.real" "$exe"

"$src/scripts/uninstall" --prefix "$prefix" >/dev/null
[ ! -e "$prefix" ] || fail "left under the prefix: $(find "$prefix")"
if [ -f "$HOME/.config/mimeapps.list" ]; then
  ! grep -q "halvets" "$HOME/.config/mimeapps.list" || fail "the scheme default is left: $(cat "$HOME/.config/mimeapps.list")"
fi
if XDG_DATA_DIRS="$prefix/share" gio mime x-scheme-handler/halvets 2>/dev/null | grep -q app.halvets; then
  fail "GLib still finds a handler"
fi
[ -f "$data/kept-from-the-first-run" ] || fail "the removal took the user's data"
echo "newcomer test passed"
