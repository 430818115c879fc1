#!/usr/bin/env bash
# Black-box test of the delegation service through halvets-invoke, run as a
# development build: a skills sync names the workspace, the supervisor that
# start-up left running serves it with the stored session, an announcement
# follows, and the end of the driver's input ends the service with it. Then
# the driver is killed with SIGKILL while a service runs: nothing stops the
# service, its input reaches its end and it finishes by itself (a
# parent-death signal would kill it first).
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
fake="$2"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
export HALVETS_RESOURCE_DIR="$home/resources"
export HALVETS_FAKE_SCENARIO="$home/scenario.json" HALVETS_FAKE_RECORD="$home/record.jsonl"
unset HALVETS_DELEGATION
mkdir -p "$home/resources/bin"
ln -s "$fake" "$home/resources/bin/halvets"
echo '{"rules":[{"argv":["agent","serve"],"stdin":"lines","stderr":"served\n"}]}' > "$HALVETS_FAKE_SCENARIO"

announced='{"announceRunId":"aprun_e2e","instructionSeq":3}'
out=$({
  printf '%s\n' \
    '{"cmd":"write_auth_credentials","args":{"input":{"accessToken":"at-e2e-1","refreshToken":"rt-1","expectedRevision":0,"reason":"login"}}}' \
    '{"cmd":"sync_halvets_skills","args":{"workspace":"acme","apiUrl":"https://api.example.test"}}' \
    '{"cmd":"announce_agent_pane_run","args":{"runId":"aprun_e2e","instructionSeq":3}}'
  # The input stays open until the service has read the announcement.
  give_up=$((SECONDS + wait_limit))
  while [ "$SECONDS" -lt "$give_up" ]; do
    grep -qF "aprun_e2e" "$HALVETS_FAKE_RECORD" 2>/dev/null && break
    sleep 0.1
  done
} | "$invoke" | grep "^{")
expected='{"ok":{"revision":1}}
{"ok":{"ok":true,"skipped":true}}
{"ok":null}'
[ "$out" = "$expected" ] || fail "unexpected answers:" "$out"

lines=$(grep '"event":"stdin"' "$HALVETS_FAKE_RECORD" | sed 's/.*"line":"\(.*\)","pid".*/\1/; s/\\"/"/g')
want='{"accessToken":"at-e2e-1","apiUrl":"https://api.example.test","workspace":"acme"}
'"$announced"
[ "$lines" = "$want" ] || fail "unexpected service input:" "$lines"

# The service read the end of its input and exited before the driver did.
grep -q '"argv":\["agent","serve","--desktop-session","--parent-pid"' "$HALVETS_FAKE_RECORD" \
  || fail "the service did not end with the application:" "$(cat "$HALVETS_FAKE_RECORD")"
logs="$home/data/app.halvets.desktop.dev/logs"
[ "$(cat "$logs/agent-serve.log")" = served ] || fail "unexpected service log:" "$(cat "$logs/agent-serve.log")"
if grep -rq "at-e2e-1" "$logs"; then fail "a log holds the token"; fi
echo "the delegation service served the session and ended with the driver"

# A crash of the application while the service runs.
: > "$HALVETS_FAKE_RECORD"
mkfifo "$home/in"
"$invoke" <"$home/in" >"$home/out" 2>"$home/err" &
app=$!
exec 3>"$home/in"
echo '{"cmd":"sync_halvets_skills","args":{"workspace":"acme","apiUrl":"https://api.example.test"}}' >&3
wait_for '"event":"stdin"' "$HALVETS_FAKE_RECORD"
service=$(grep -m1 '"event":"stdin"' "$HALVETS_FAKE_RECORD" | sed 's/.*"pid":\([0-9]*\).*/\1/')
kill -9 "$app"
wait "$app" 2>/dev/null || true
exec 3>&-
# Its call line is written once its input has ended, then its end line.
wait_for '"argv":["agent","serve","--desktop-session","--parent-pid"' "$HALVETS_FAKE_RECORD"
# Ended: gone, or a zombie of whoever adopted it.
alive() { [ -r "/proc/$1/stat" ] && ! sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | grep -q '^Z'; }
give_up=$((SECONDS + wait_limit))
while [ "$SECONDS" -lt "$give_up" ]; do
  alive "$service" || break
  sleep 0.05
done
if alive "$service"; then fail "the service outlived the end of its input"; fi
[ "$(cat "$logs/agent-serve.log")" = "served
served" ] || fail "the service did not finish by itself:" "$(cat "$logs/agent-serve.log")"
echo "the delegation service ended by itself after the application was killed"
