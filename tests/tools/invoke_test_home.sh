# Sourced by the halvets-invoke tests: the driver's path from the first
# argument, a throwaway home with its XDG folders, and fail().
invoke="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"

fail() { echo "$1"; shift; printf '%s\n' "$@"; exit 1; }
