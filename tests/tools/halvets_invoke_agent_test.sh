#!/usr/bin/env bash
# Black-box test of the delegation service through halvets-invoke, run as a
# development build: a skills sync names the workspace, the supervisor that
# start-up left running serves it with the stored session, an announcement
# follows, and the end of the driver's input ends the service with it.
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
  for _ in $(seq 200); do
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
