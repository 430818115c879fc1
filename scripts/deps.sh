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
  xvfb xauth fonts-dejavu-core
  clang lld libclang-rt-14-dev llvm
  desktop-file-utils xdg-utils libsodium-dev libarchive-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
