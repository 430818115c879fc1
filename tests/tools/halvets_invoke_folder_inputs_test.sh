#!/usr/bin/env bash
# Black-box test through halvets-invoke, as a development build with
# fake-halvets as the bundled tool and real git, of the coding-folder inputs
# a page (or an attacker) can send: an optional argument left out or null,
# texts holding a NUL (the system would read them only up to it), and
# repository destinations that reach a link through "." components.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
mkdir -p "$home/resources/bin" "$home/project" "$home/elsewhere" "$home/d/target"
ln -s "$2" "$home/resources/bin/halvets"
ln -s "$home/d/target" "$home/d/ln"
export HALVETS_RESOURCE_DIR="$home/resources"
export HALVETS_FAKE_SCENARIO="$home/scenario.json" HALVETS_FAKE_RECORD="$home/record.jsonl"
export PATH=/usr/bin:/bin
repo='{\"ok\":true,\"root\":\"/r\",\"changes\":[],\"warnings\":[],\"profile\":null,\"workspace\":\"w\"}'
cat > "$HALVETS_FAKE_SCENARIO" <<JSON
{"rules":[
 {"argv":["roots","inspect"],"stdout":"{\"ok\":true,\"root\":{}}"},
 {"argv":["init"],"stdout":"$repo"},
 {"argv":["hooks","codex","repair"],"stdout":"{\"ok\":true,\"root\":\"/r\",\"files\":[\"a\"]}"}]}
JSON

source "$(dirname "$0")/invoke_test_git_remote.sh"

p="$home/project"
d="$home/d"
prepare() {
  echo '{"cmd":"prepare_halvet_repository","args":{"input":{"destinationDir":"'"$1"'","cloneUrl":"https://git.example.test/org/tool.git","repositoryFingerprint":"git.example.test/org/tool"}}}'
}
inspect() {
  echo '{"cmd":"inspect_halvet_repository_destination","args":{"input":{"destinationDir":"'"$1"'","repositoryFingerprint":"git.example.test/org/tool"}}}'
}
out=$(printf '%s\n' \
  '{"cmd":"write_auth_credentials","args":{"input":{"accessToken":"at-1","refreshToken":"rt-1","expectedRevision":0,"reason":"login"}}}' \
  "{\"cmd\":\"repair_halvets_codex_hooks\",\"args\":{\"rootDirs\":[\"$p\"]}}" \
  "{\"cmd\":\"repair_halvets_codex_hooks\",\"args\":{\"rootDirs\":[\"$p\"],\"codexNetworkAccess\":null,\"preserveCommandAccess\":null}}" \
  '{"cmd":"inspect_halvets_root","args":{"rootDir":"/r\u0000--evil"}}' \
  "{\"cmd\":\"preview_halvets_init\",\"args\":{\"rootDir\":\"$p\\u0000/sub\",\"answers\":{},\"workspace\":\"w\",\"apiUrl\":\"u\"}}" \
  "{\"cmd\":\"preview_halvets_init\",\"args\":{\"rootDir\":\"$p\",\"answers\":{},\"workspace\":\"w\\u0000x\",\"apiUrl\":\"u\"}}" \
  "{\"cmd\":\"repair_halvets_codex_hooks\",\"args\":{\"rootDirs\":[\"$p\\u0000/../elsewhere\"]}}" \
  "{\"cmd\":\"first_halvets_make\",\"args\":{\"rootDir\":\"$p\\u0000tail\",\"name\":\"n\",\"workspace\":\"w\",\"apiUrl\":\"u\"}}" \
  "{\"cmd\":\"first_halvets_make\",\"args\":{\"rootDir\":\"$p\",\"name\":\"n\",\"workspace\":\"w\\u0000x\",\"apiUrl\":\"u\"}}" \
  "$(prepare "$d/ln/./new")" \
  "$(prepare "$d/ln/.")" \
  "$(prepare "$d/ln//new")" \
  "$(inspect "$d/ln/.")" \
  "$(inspect "$d/ln")" \
  "$(prepare "$d/./new/.")" \
  | "$invoke" | grep "^{")
batch='{"ok":{"ok":true,"results":[{"rootDir":"/r","repaired":true,"files":["a"],"error":null}]}}'
not_started='Could not start the assistant command. Check that the app is installed.'
expected='{"ok":{"revision":1}}
'"$batch"'
'"$batch"'
{"err":"Failed to run the bundled CLI: an argument holds a NUL character: Invalid argument"}
{"err":"Failed to run the bundled CLI: the working folder holds a NUL character: Invalid argument"}
{"err":"Failed to run the bundled CLI: the environment variable HALVETS_DESKTOP_WORKSPACE holds a NUL character: Invalid argument"}
{"ok":{"ok":false,"results":[{"rootDir":"'"$p"'\u0000/../elsewhere","repaired":false,"files":[],"error":"The coding folder is no longer available."}]}}
{"ok":{"code":"folder_unavailable","message":"The project folder is no longer there.","ok":false}}
{"ok":{"code":"cli_interrupted","message":"'"$not_started"'","ok":false}}
{"err":{"cleanedUp":true,"code":"unknown","message":"The destination parent is a symbolic link."}}
{"err":{"cleanedUp":true,"code":"unknown","message":"The selected destination is a symbolic link."}}
{"err":{"cleanedUp":true,"code":"unknown","message":"The destination parent is a symbolic link."}}
{"err":"The selected destination is not a folder."}
{"err":"The selected destination is not a folder."}
{"ok":{"rootDir":"'"$d"'/new","action":"cloned","repositoryFingerprint":"git.example.test/org/tool","remoteName":"origin"}}'
[ "$out" = "$expected" ] || fail "unexpected answers:" "$out"

# Nothing reached the link's target; the last clone went where it was sent.
[ -z "$(ls -A "$d/target")" ] || fail "the link's target changed:" "$(ls -A "$d/target")"
[ -f "$d/new/README.md" ] || fail "the clone is missing"
# Only the two repairs ran the tool (the start-up reconciliation asks its version).
argv=$(grep -o '"argv":\[[^]]*\]' "$HALVETS_FAKE_RECORD" | grep -v '"argv":\["--version"\]')
expected_argv='"argv":["hooks","codex","repair","--json"]
"argv":["hooks","codex","repair","--json"]'
[ "$argv" = "$expected_argv" ] || fail "unexpected argument vectors:" "$argv"
echo "halvets-invoke answered the folder inputs as expected"
