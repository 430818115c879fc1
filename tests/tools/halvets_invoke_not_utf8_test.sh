#!/usr/bin/env bash
# Black-box test through halvets-invoke of text that is not UTF-8: a home
# folder whose name is not is answered as valid JSON, with U+FFFD where the
# name is not UTF-8; a launch deep link that is not is refused and logged.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
e9=$(printf '\xe9')
r=$(printf '\xef\xbf\xbd')
export HOME="$home/caf$e9"
mkdir -p "$HOME"

answers=$(printf '%s\n' \
  '{"cmd":"plugin:path|resolve_directory","args":{"directory":"Home"}}' \
  '{"cmd":"plugin:path|resolve_directory","args":{"directory":"Home","path":"notes"}}' \
  '{"cmd":"plugin:deep-link|get_current"}' \
  '{"cmd":"take_launch_deep_links"}' \
  | "$invoke" "halvets://open?halvet=caf$e9" 2>"$home/log")
out=$(grep "^{" <<<"$answers")
expected="{\"ok\":\"$home/caf$r\"}
{\"ok\":\"$home/caf$r/notes\"}
{\"ok\":null}
{\"ok\":[]}"
[ "$out" = "$expected" ] || fail "unexpected answers:" "$out"
iconv -f UTF-8 -t UTF-8 <<<"$out" >/dev/null || fail "an answer is not UTF-8:" "$out"
grep -q "Refused a deep link that is not UTF-8" <<<"$answers$(cat "$home/log")" \
  || fail "the refused deep link was not logged:" "$answers" "$(cat "$home/log")"
echo "text that is not UTF-8 was answered as valid JSON"
