#!/usr/bin/env bash
# A request that reaches halvets-invoke after the application has exited is
# answered with an error line, and the driver ends cleanly.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev

mkfifo "$home/in"
"$invoke" <"$home/in" >"$home/out" 2>"$home/err" &
pid=$!
exec 3>"$home/in"

# Closing the last ordinary window ends the application.
echo '{"cmd":"plugin:window|close"}' >&3
wait_for "the application has exited" "$home/err"
echo '{"cmd":"take_launch_deep_links"}' >&3
exec 3>&-

set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "halvets-invoke ended with $code:" "$(cat "$home/err")"
expected='{"ok":null}
{"err":"the application has exited"}'
[ "$(grep '^{' "$home/out")" = "$expected" ] || fail "unexpected answers:" "$(cat "$home/out")"
echo "halvets-invoke answered the late request and ended"
