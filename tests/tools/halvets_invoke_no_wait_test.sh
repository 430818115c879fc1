#!/usr/bin/env bash
# With HALVETS_INVOKE_NO_WAIT=1, halvets-invoke sends each request as it
# reads it: a quick answer comes while a slow request (the stand-in tool
# waits for a file) is still out, each answer names its line, and the
# driver ends only once the slow one is answered after its input ends.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev HALVETS_INVOKE_NO_WAIT=1
mkdir -p "$home/resources/bin"
ln -s "$2" "$home/resources/bin/halvets"
export HALVETS_RESOURCE_DIR="$home/resources" HALVETS_FAKE_SCENARIO="$home/scenario.json"
export PATH=/usr/bin:/bin
cat > "$HALVETS_FAKE_SCENARIO" <<JSON
{"rules":[{"argv":["roots","inspect"],"wait":"file","wait_file":"$home/go","stdout":"{\"ok\":true,\"root\":{\"rootDir\":\"/r\"}}"}]}
JSON

mkfifo "$home/in"
"$invoke" <"$home/in" >"$home/out" 2>"$home/err" &
pid=$!
exec 3>"$home/in"
printf '%s\n' '{"cmd":"inspect_halvets_root","args":{"rootDir":"/r"}}' '' '{"cmd":"take_launch_deep_links"}' \
  '{"cmd":5}' >&3
wait_for '"line": 3,' "$home/out"
wait_for '"line": 4,' "$home/out"
grep -qF '"line": 1,' "$home/out" && fail "the slow request was answered before its tool ran:" "$(cat "$home/out")"
exec 3>&-
touch "$home/go"

set +e
wait "$pid"
code=$?
set -e
[ "$code" -eq 0 ] || fail "halvets-invoke ended with $code:" "$(cat "$home/err")"
# The times vary; everything else is fixed.
out=$(sed -E 's/"ms": [0-9]+\.[0-9]{3}, /"ms": T, /' "$home/out")
expected_last='{"line": 1, "ms": T, "ok": {"ok":true,"root":{"rootDir":"/r"}}}'
[ "$(printf '%s\n' "$out" | tail -n 1)" = "$expected_last" ] || fail "the slow answer is not last:" "$out"
expected='{"line": 1, "ms": T, "ok": {"ok":true,"root":{"rootDir":"/r"}}}
{"line": 3, "ms": T, "ok": []}
{"line": 4, "ms": T, "err": "a request is an object with a string \"cmd\" and, if given, a string \"window\""}'
[ "$(printf '%s\n' "$out" | sort)" = "$expected" ] || fail "unexpected answers:" "$out"
echo "halvets-invoke answered each request as it came, by line"
