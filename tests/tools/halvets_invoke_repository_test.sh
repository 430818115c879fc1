#!/usr/bin/env bash
# Black-box test of the repository commands through halvets-invoke, as a
# development build: a local bare repository reached through its https URL
# (url.<base>.insteadOf turns it into an SSH address that a stand-in serves
# from the local folder), inspected, cloned, inspected again; a folder that
# is no working tree is refused and left as it was. No network.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev

source "$(dirname "$0")/invoke_test_git_remote.sh"
mkdir -p "$home/checkouts" "$home/plain"
echo 'mine' > "$home/plain/notes.txt"

dest="$home/checkouts/tool"
inspect='{"cmd":"inspect_halvet_repository_destination","args":{"input":{"destinationDir":"'$dest'","repositoryFingerprint":"git.example.test/org/tool"}}}'
out=$(printf '%s\n' \
  "$inspect" \
  '{"cmd":"prepare_halvet_repository","args":{"input":["'$dest'","https://git.example.test/org/tool.git","git.example.test/Org/Tool",null]}}' \
  "$inspect" \
  '{"cmd":"prepare_halvet_repository","args":{"input":{"destinationDir":"'$home/plain'","cloneUrl":"https://git.example.test/org/tool","repositoryFingerprint":"git.example.test/org/tool"}}}' \
  | "$invoke" | grep "^{")
expected='{"ok":{"status":"empty","message":null}}
{"ok":{"rootDir":"'$dest'","action":"cloned","repositoryFingerprint":"git.example.test/org/tool","remoteName":"origin"}}
{"ok":{"status":"matches","message":null}}
{"err":{"cleanedUp":true,"code":"non_empty_destination","message":"The selected non-empty folder is not a Git working tree."}}'
[ "$out" = "$expected" ] || fail "unexpected answers:" "$out"
[ -f "$dest/README.md" ] || fail "the clone is missing"
[ "$(ls -A "$home/plain")" = notes.txt ] || fail "the plain folder changed:" "$(ls -A "$home/plain")"
echo "halvets-invoke answered as expected"
