# Sourced by the halvets-invoke tests: the driver's path from the first
# argument, a throwaway home with its XDG folders, fail() and wait_for().
invoke="$1"
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data"

fail() { echo "$1"; shift; printf '%s\n' "$@"; exit 1; }

# The longest any wait here lasts: a safety net for a stuck run, long
# enough for the slowest, busiest machine.
wait_limit=120

# Waits until `file` holds `text`.
wait_for() {
  local text="$1" file="$2" give_up=$((SECONDS + wait_limit))
  while [ "$SECONDS" -lt "$give_up" ]; do
    grep -qF -- "$text" "$file" 2>/dev/null && return 0
    sleep 0.05
  done
  fail "no \"$text\" in $file:" "$(cat "$file" 2>/dev/null)"
}
