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

for f in lib/halvets-desktop/halvets-desktop lib/halvets-desktop/resources/bin/halvets-close-app \
    lib/halvets-desktop/resources/bin/halvets-keeper; do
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

# The entry's registration as GLib reads it: the default handler, and an
# entry it accepts, which needs the Exec line to name the executable.
registered() {
  local default
  default=$(XDG_DATA_DIRS="$1/share" gio mime x-scheme-handler/halvets | head -n 1)
  [[ $default == "Default application for "*": app.halvets.desktop.desktop" ]]
}
registered "$prefix" || fail "GLib does not take the entry as the handler"

# Prefixes with characters the Exec line reserves, and how its quoted
# argument spells each.
app=lib/halvets-desktop/halvets-desktop
quoted=(
  "with space"       "with space"
  "it's (mine) & co" "it's (mine) & co"
  'a;b*c?d#e~f|g<h>' 'a;b*c?d#e~f|g<h>'
  'q"b`c$d'          'q\\"b\\`c\\$d'
)
for ((i = 0; i < ${#quoted[@]}; i += 2)); do
  p="$home/${quoted[i]}"
  want="\"$home/${quoted[i + 1]}/$app\""
  rm -f "$XDG_CONFIG_HOME/mimeapps.list"
  cmake --install "$build" --prefix "$p" >/dev/null || fail "install into '$p'"
  e="$p/share/applications/app.halvets.desktop.desktop"
  grep -qxF "Exec=$want %u" "$e" || fail "Exec line for '$p': $(grep ^Exec= "$e")"
  hints=$(desktop-file-validate "$e" 2>&1) || fail "desktop-file-validate: $hints"
  [ -z "$hints" ] || fail "desktop-file-validate has hints: $hints"
  registered "$p" || fail "'$p' is not the handler"
done

# Prefixes no entry can name, or whose entry does not validate (not
# UTF-8), are refused before anything is installed or registered.
refused=($'new\nline' $'ta\tb' 'back\slash' '50%' $'not\xffutf8')
for name in "${refused[@]}"; do
  p="$home/refused/$name"
  rm -f "$XDG_CONFIG_HOME/mimeapps.list"
  if out=$(cmake --install "$build" --prefix "$p" 2>&1); then fail "install into '$p' was not refused"; fi
  # CMake wraps the message.
  tr -s ' \n' '  ' <<<"$out" | grep -q "nothing was installed" || fail "no clear refusal for '$p': $out"
  [ ! -e "$home/refused" ] || fail "refused install into '$p' left files"
  [ ! -e "$XDG_CONFIG_HOME/mimeapps.list" ] || fail "refused install into '$p' was registered"
done

# A relative prefix would give the desktop a relative Exec line.
rm -f "$XDG_CONFIG_HOME/mimeapps.list"
if out=$(cd "$home" && cmake --install "$build" --prefix relative 2>&1); then fail "a relative prefix was not refused"; fi
tr -s ' \n' '  ' <<<"$out" | grep -q "is not an absolute path; nothing was installed" || fail "no clear refusal: $out"
[ ! -e "$home/relative" ] || fail "the refused relative install left files"
[ ! -e "$XDG_CONFIG_HOME/mimeapps.list" ] || fail "the refused relative install was registered"

# A staged install registers nothing on this machine, and its manifest
# lists every file by its final path, as CMake lists its own.
rm -f "$XDG_CONFIG_HOME/mimeapps.list"
staged="/opt/it's (mine) & co"
DESTDIR="$home/stage" cmake --install "$build" --prefix "$staged" >/dev/null
e="$home/stage$staged/share/applications/app.halvets.desktop.desktop"
[ -f "$e" ] || fail "staged entry"
[ ! -e "$home/stage$staged/share/applications/mimeinfo.cache" ] || fail "staged install was registered"
[ ! -e "$XDG_CONFIG_HOME/mimeapps.list" ] || fail "staged install changed the user's defaults"
grep -qxF "Exec=\"$staged/$app\" %u" "$e" || fail "staged Exec line: $(grep ^Exec= "$e")"
hints=$(desktop-file-validate "$e" 2>&1) || fail "staged desktop-file-validate: $hints"
while IFS= read -r listed || [ -n "$listed" ]; do
  [ "${listed#"$staged/"}" != "$listed" ] || fail "manifest lists '$listed', not a path below $staged"
  [ -e "$home/stage$listed" ] || [ -L "$home/stage$listed" ] || fail "manifest lists '$listed', which was not staged"
done < "$build/install_manifest.txt"
grep -qxF "$staged/share/applications/app.halvets.desktop.desktop" "$build/install_manifest.txt" \
  || fail "manifest has no entry"
echo "install test passed"
