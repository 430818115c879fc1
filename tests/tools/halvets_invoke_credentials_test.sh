#!/usr/bin/env bash
# Black-box test of the credential commands through halvets-invoke, run as a
# development build (HALVETS_INVOKE_IDENTIFIER ends in ".dev"), so the vault
# keeps its entries in "dev-credentials.json"; and the start-up failure of a
# production build that finds no Secret Service.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
file="$home/data/app.halvets.desktop.dev/dev-credentials.json"


out=$(printf '%s\n' \
  '{"cmd":"read_auth_credentials"}' \
  '{"cmd":"write_auth_credentials","args":{"input":{"accessToken":"at-1","refreshToken":"rt-1","expectedRevision":0,"reason":"login"}}}' \
  '{"cmd":"write_auth_credentials","args":{"input":{"accessToken":"at-x","expectedRevision":0,"reason":"refresh"}}}' \
  '{"cmd":"set_auth_secret","args":{"key":"app_guest_one","value":"guest secret"}}' \
  '{"cmd":"get_auth_secret","args":{"key":"app_guest_one"}}' \
  '{"cmd":"get_auth_secret","args":{"key":"App_guest_one"}}' \
  | "$invoke" | grep "^{")
expected='{"ok":{"status":"missing","revision":0}}
{"ok":{"revision":1}}
{"err":{"revision":1,"status":"conflict"}}
{"ok":null}
{"ok":"guest secret"}
{"err":"Credential vault unavailable (INVALID_SECRET_KEY)"}'
[ "$out" = "$expected" ] || fail "unexpected answers (first run):" "$out"

[ "$(stat -c %a "$file")" = 600 ] || fail "the credential file is not 0600"
stored='{"app.halvets.desktop.dev":{"app_guest_one":"guest secret","auth_credentials_v1":"{\"kind\":\"credentials\",\"version\":1,\"revision\":1,\"accessToken\":\"at-1\",\"refreshToken\":\"rt-1\"}"}}'
[ "$(cat "$file")" = "$stored" ] || fail "unexpected credential file:" "$(cat "$file")"

# A second process finds what the first stored, and clears it.
out=$(printf '%s\n' \
  '{"cmd":"read_auth_credentials"}' \
  '{"cmd":"clear_auth_credentials","args":{"input":{"expectedRevision":1,"reason":"explicitLogout"}}}' \
  '{"cmd":"read_auth_credentials"}' \
  '{"cmd":"delete_auth_secret","args":{"key":"app_guest_one"}}' \
  '{"cmd":"get_auth_secret","args":{"key":"app_guest_one"}}' \
  | "$invoke" | grep "^{")
expected='{"ok":{"status":"present","accessToken":"at-1","refreshToken":"rt-1","revision":1}}
{"ok":{"revision":2}}
{"ok":{"status":"missing","revision":2}}
{"ok":null}
{"ok":null}'
[ "$out" = "$expected" ] || fail "unexpected answers (second run):" "$out"
grep -q '"auth_credentials_v1":"{\\"kind\\":\\"tombstone\\",\\"version\\":1,\\"revision\\":2}"' "$file" \
  || fail "no tombstone in the credential file:" "$(cat "$file")"
grep -Eq '"device_refresh_secret":"[A-Za-z0-9_-]{43}"' "$file" \
  || fail "no new device refresh secret in the credential file:" "$(cat "$file")"

# The device refresh secret the clear wrote is the one get-or-create answers.
secret=$(sed -E 's/.*"device_refresh_secret":"([A-Za-z0-9_-]{43})".*/\1/' "$file")
out=$(printf '%s\n' '{"cmd":"get_or_create_device_refresh_secret","args":{"input":{"expectedRevision":2}}}' | "$invoke" | grep "^{")
[ "$out" = "{\"ok\":\"$secret\"}" ] || fail "unexpected device refresh secret:" "$out"

# A production build without a Secret Service does not start.
set +e
err=$(printf '' | env -u HALVETS_INVOKE_IDENTIFIER -u DISPLAY \
  DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-such-bus" "$invoke" 2>&1 >/dev/null)
code=$?
set -e
[ "$code" -ne 0 ] || fail "a production build started without a Secret Service"
case "$err" in
  *"Failed to initialize the persistent authentication credential vault (BACKEND_NOT_PERSISTENT)"*) ;;
  *) fail "unexpected start-up failure:" "$err" ;;
esac
echo "halvets-invoke credential commands answered as expected"
