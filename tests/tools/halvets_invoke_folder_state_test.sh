#!/usr/bin/env bash
# Black-box test of the folder health state and setup-folder commands
# through halvets-invoke: the health state lives in the data folder's store
# file and outlives the process; setup folders go under the home folder.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
file="$home/data/app.halvets.desktop.dev/coding-folder-health.json"
mkdir -p "$home/Notes/sub"
touch "$home/Notes/a.md" "$home/Notes/sub/B.MD" "$home/Notes/c.markdown"

out=$(printf '%s\n' \
  '{"cmd":"coding_folder_health_state","args":{"namespace":"/p","key":"hooks","operation":"claim"}}' \
  '{"cmd":"coding_folder_health_state","args":{"namespace":"/p","key":"hooks","operation":"claim"}}' \
  '{"cmd":"coding_folder_health_state","args":{"namespace":"/p","key":"observation:seen","operation":"write","value":1.0}}' \
  '{"cmd":"create_setup_folder","args":{"folderName":"team-notes"}}' \
  '{"cmd":"create_setup_folder","args":{"folderName":"Team"}}' \
  '{"cmd":"setup_folder_suggestions","args":{"folderName":"team-notes"}}' \
  | "$invoke" | grep "^{")
expected="{\"ok\":true}
{\"ok\":false}
{\"ok\":null}
{\"ok\":\"$home/Halvets/team-notes\"}
{\"err\":\"That folder name can't be used.\"}
{\"ok\":{\"notes\":[{\"path\":\"$home/Notes\",\"markdownFiles\":2}],\"newFolder\":{\"path\":\"$home/Halvets/team-notes\",\"exists\":true}}}"
[ "$out" = "$expected" ] || fail "unexpected answers (first run):" "$out"
[ -d "$home/Halvets/team-notes" ] || fail "the setup folder was not created"

# The observation reached the file with the delayed save at the latest.
out=$(printf '%s\n' \
  '{"cmd":"coding_folder_health_state","args":{"namespace":"/p","key":"observation:seen","operation":"read"}}' \
  '{"cmd":"coding_folder_health_state","args":{"namespace":"/p","key":"hooks","operation":"read"}}' \
  | "$invoke" | grep "^{")
expected='{"ok":1.0}
{"ok":true}'
[ "$out" = "$expected" ] || fail "unexpected answers (second run):" "$out"
grep -q '"\[\\"/p\\",\\"hooks\\"\]": true' "$file" || fail "unexpected health file:" "$(cat "$file")"
echo "folder state commands answered as expected"
