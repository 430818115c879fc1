#!/usr/bin/env bash
# Black-box test of the page's key-value store through halvets-invoke, as
# an attacker who can plant links in the data folder would try it: no
# store is read or written through a link, before or after it is opened,
# and names that hold a NUL or name no file are refused before the disk
# is touched.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
data="$home/data/app.halvets.desktop.dev"
outside="$home/outside"
mkdir -p "$data" "$outside"
printf '{"secret":1}' >"$outside/secret.json"
ln -s "$outside" "$data/linkdir"
ln -s "$outside/secret.json" "$data/halvets-auth.json"

# One request at a time, so links can be planted between two of them.
coproc invoke_run { "$invoke" 2>/dev/null; }
ask() {
  printf '%s\n' "$1" >&"${invoke_run[1]}"
  local line
  while IFS= read -r line <&"${invoke_run[0]}"; do
    case "$line" in '{'*) printf '%s\n' "$line"; return ;; esac
  done
  fail "halvets-invoke ended before answering $1" >&2
}

out=$(
  ask '{"cmd":"plugin:store|load","args":{"path":"linkdir/x.json"}}'
  ask '{"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":"planted"}}'
  ask '{"cmd":"plugin:store|save","args":{"rid":1}}'
  ask '{"cmd":"plugin:store|load","args":{"path":"halvets-auth.json"}}'
  ask '{"cmd":"plugin:store|load","args":{"path":"x/."}}'
  ask '{"cmd":"plugin:store|load","args":{"path":"a/."}}'
  ask '{"cmd":"plugin:store|load","args":{"path":"halvets-window-session.json\u0000x"}}'
  ask '{"cmd":"plugin:store|load","args":{"path":"..\u0000"}}'
  ask '{"cmd":"plugin:store|load","args":{"path":"cache/x.json"}}'
  ask '{"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":"mine"}}'
  ask '{"cmd":"plugin:store|save","args":{"rid":1}}'
)
expected="{\"err\":\"Failed to load store linkdir/x.json: Refusing to follow the symbolic link $data/linkdir\"}
{\"err\":\"resource id 1 is invalid\"}
{\"err\":\"resource id 1 is invalid\"}
{\"err\":\"Failed to load store halvets-auth.json: Refusing to follow the symbolic link $data/halvets-auth.json\"}
{\"err\":\"Invalid store path x/.: it names no file\"}
{\"err\":\"Invalid store path a/.: it names no file\"}
{\"err\":\"Invalid store path halvets-window-session.json\\u0000x: it must not contain a NUL character\"}
{\"err\":\"Invalid store path ..\\u0000: it must not contain a NUL character\"}
{\"ok\":1}
{\"ok\":null}
{\"ok\":null}"
[ "$out" = "$expected" ] || fail "unexpected answers (links planted before):" "$out"

# The open store's folder swapped for a link to the outside.
rm -r "$data/cache"
ln -s "$outside" "$data/cache"
out=$(
  ask '{"cmd":"plugin:store|set","args":{"rid":1,"key":"k","value":"planted"}}'
  ask '{"cmd":"plugin:store|save","args":{"rid":1}}'
  ask '{"cmd":"plugin:store|reload","args":{"rid":1}}'
)
expected="{\"ok\":null}
{\"err\":\"Refusing to follow the symbolic link $data/cache\"}
{\"err\":\"Refusing to follow the symbolic link $data/cache\"}"
[ "$out" = "$expected" ] || fail "unexpected answers (link planted after):" "$out"
# The driver ends at the end of its input.
eval "exec ${invoke_run[1]}>&-"
wait "$invoke_run_PID"

[ "$(ls -A "$outside")" = "secret.json" ] || fail "files appeared outside the data folder:" "$(ls -A "$outside")"
[ "$(cat "$outside/secret.json")" = '{"secret":1}' ] || fail "the outside file changed:" "$(cat "$outside/secret.json")"
[ -L "$data/halvets-auth.json" ] || fail "the linked store file was replaced"
[ ! -e "$data/x" ] && [ ! -e "$data/a" ] || fail "a refused name left a folder behind:" "$(ls -A "$data")"
echo "the store kept to the data folder"
