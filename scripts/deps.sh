#!/usr/bin/env bash
# Installs what the build and the tests need. Safe to run again: it only installs what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git python3
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libexpected-dev libfmt-dev
  libsqlite3-dev libbrotli-dev libssl-dev libcurl4-openssl-dev openssl
  libsecret-1-dev gnome-keyring dbus dbus-x11
  libgtk-3-dev libwebkit2gtk-4.1-dev libnotify-dev libxss-dev libx11-dev
  xvfb xauth x11-utils fonts-dejavu-core
  clang lld libclang-rt-14-dev llvm
  desktop-file-utils xdg-utils libsodium-dev libarchive-dev
)

# The commands the scripts and the install run, with the package that has
# each: a package can be installed and its command still be missing (a
# removed file, another PATH), which only shows when a script runs it.
commands=(
  cmake:cmake ninja:ninja-build clang++:clang pkg-config:pkg-config git:git python3:python3
  Xvfb:xvfb xvfb-run:xvfb xauth:xauth dbus-daemon:dbus dbus-run-session:dbus dbus-send:dbus
  gnome-keyring-daemon:gnome-keyring desktop-file-validate:desktop-file-utils
  update-desktop-database:desktop-file-utils xdg-mime:xdg-utils gio:libglib2.0-bin xwininfo:x11-utils
)

missing=()
for p in "${packages[@]}" libglib2.0-bin; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

absent=()
for pair in "${commands[@]}"; do
  command -v "${pair%%:*}" >/dev/null || absent+=("${pair%%:*} (package ${pair#*:})")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "These commands are not on PATH although their packages are installed:" >&2
  printf '  %s\n' "${absent[@]}" >&2
  echo "Reinstall them (sudo apt-get install --reinstall <package>) or put their folder on PATH." >&2
  exit 1
fi
