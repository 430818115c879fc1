#!/usr/bin/env bash
# Installs the build into throwaway prefixes and checks what a desktop sees:
# the layout, a desktop entry that validates without a hint, the icons, and
# the "halvets" scheme handler. Usage: install_test.sh <build folder>
set -euo pipefail
build="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home/home" XDG_CONFIG_HOME="$home/home/config" XDG_DATA_HOME="$home/home/data"
unset XDG_CURRENT_DESKTOP
mkdir -p "$XDG_CONFIG_HOME"

fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$home/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
entry="$prefix/share/applications/app.halvets.desktop.desktop"

for f in lib/halvets-desktop/halvets-desktop lib/halvets-desktop/resources/bin/halvets-close-app; do
  [ -x "$prefix/$f" ] || fail "$f is not installed"
done
[ -f "$prefix/lib/halvets-desktop/.halvets-install" ] || fail "the install folder is not marked as one"
[ "$(readlink "$prefix/bin/halvets-desktop")" = "../lib/halvets-desktop/halvets-desktop" ] || fail "bin link"
[ -x "$prefix/bin/halvets-desktop" ] || fail "bin link does not reach the executable"

hints=$(desktop-file-validate "$entry" 2>&1) || fail "desktop-file-validate: $hints"
[ -z "$hints" ] || fail "desktop-file-validate has hints: $hints"
grep -qx "Exec=$prefix/lib/halvets-desktop/halvets-desktop %u" "$entry" || fail "Exec line: $(grep ^Exec= "$entry")"
grep -qx "Icon=app.halvets.desktop" "$entry" || fail "Icon line"

for size in 16 24 32 48 64 128 256 512; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/app.halvets.desktop.png"
  [ -f "$icon" ] || fail "no ${size}px icon"
  # PNG signature, then the IHDR's width and height (big-endian).
  header=$(od -An -tx1 -N24 "$icon" | tr -d ' \n')
  [ "${header:0:16}" = "89504e470d0a1a0a" ] || fail "${size}px icon is not a PNG"
  [ $((16#${header:32:8})) -eq "$size" ] && [ $((16#${header:40:8})) -eq "$size" ] || fail "${size}px icon has the wrong size"
done

grep -q "^x-scheme-handler/halvets=app.halvets.desktop.desktop" "$prefix/share/applications/mimeinfo.cache" \
  || fail "update-desktop-database did not register the scheme"
handler=$(XDG_DATA_DIRS="$prefix/share" xdg-mime query default x-scheme-handler/halvets)
[ "$handler" = "app.halvets.desktop.desktop" ] || fail "default handler is '$handler'"

# A prefix with a blank is quoted in Exec and still validates.
spaced="$home/with space"
cmake --install "$build" --prefix "$spaced" >/dev/null
grep -qx "Exec=\"$spaced/lib/halvets-desktop/halvets-desktop\" %u" "$spaced/share/applications/app.halvets.desktop.desktop" \
  || fail "spaced Exec line"
hints=$(desktop-file-validate "$spaced/share/applications/app.halvets.desktop.desktop" 2>&1) || fail "$hints"
[ -z "$hints" ] || fail "desktop-file-validate has hints: $hints"

# A staged install registers nothing on this machine.
rm -f "$XDG_CONFIG_HOME/mimeapps.list"
DESTDIR="$home/stage" cmake --install "$build" --prefix /opt/halvets >/dev/null
[ -f "$home/stage/opt/halvets/share/applications/app.halvets.desktop.desktop" ] || fail "staged entry"
[ ! -e "$home/stage/opt/halvets/share/applications/mimeinfo.cache" ] || fail "staged install was registered"
[ ! -e "$XDG_CONFIG_HOME/mimeapps.list" ] || fail "staged install changed the user's defaults"
grep -qx "Exec=/opt/halvets/lib/halvets-desktop/halvets-desktop %u" "$home/stage/opt/halvets/share/applications/app.halvets.desktop.desktop" \
  || fail "staged Exec line"
echo "install test passed"
