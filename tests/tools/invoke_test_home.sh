# Sourced by the halvets-invoke tests: the driver's path from the first
# argument, a throwaway home with its XDG folders, fail() and wait_for().
invoke="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"

fail() { echo "$1"; shift; printf '%s\n' "$@"; exit 1; }

# Waits (up to 30 s) until `file` holds `text`.
wait_for() {
  local text="$1" file="$2"
  for _ in $(seq 1 600); do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no \"$text\" in $file:" "$(cat "$file" 2>/dev/null)"
}
