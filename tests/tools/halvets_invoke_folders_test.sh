#!/usr/bin/env bash
# Black-box test of the coding-folder commands through halvets-invoke, from a
# clean home, with fake-halvets as the bundled tool. A development build, so
# the session lives in "dev-credentials.json".
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev
mkdir -p "$home/resources/bin" "$home/project"
ln -s "$2" "$home/resources/bin/halvets"
export HALVETS_RESOURCE_DIR="$home/resources"
export HALVETS_FAKE_SCENARIO="$home/scenario.json" HALVETS_FAKE_RECORD="$home/record.jsonl"
export PATH=/usr/bin:/bin
repo='{"ok":true,"root":"/r","changes":[{"action":"create","path":"AGENTS.md","scope":"repository"}],"warnings":[],"profile":null,"workspace":"w"}'
cat > "$HALVETS_FAKE_SCENARIO" <<JSON
{"record_env":["HALVETS_DESKTOP_WORKSPACE"],"secret_env":{"HALVETS_DESKTOP_ACCESS_TOKEN":"at-1"},"rules":[
 {"argv":["roots","list"],"stdout":"{\"ok\":true,\"roots\":[]}"},
 {"argv":["roots","inspect"],"stdout":"{\"ok\":true,\"root\":{\"rootDir\":\"/r\"}}"},
 {"argv":["roots","disable-codex"],"stdout":"{\"ok\":true,\"results\":[{\"rootDir\":\"/r\",\"error\":null}]}"},
 {"argv":["init"],"stdout":$(printf '%s' "$repo" | sed 's/"/\\"/g; s/^/"/; s/$/"/')},
 {"argv":["uninit"],"stdout":$(printf '%s' "$repo" | sed 's/"/\\"/g; s/^/"/; s/$/"/')},
 {"argv":["hooks","codex","repair"],"stdout":"{\"ok\":true,\"root\":\"/r\",\"files\":[\"a\"]}"},
 {"argv":["hooks","codex","approve"],"stdout":"{\"ok\":true,\"root\":\"/r\",\"approvedCount\":2}"},
 {"argv":["doctor"],"stdout":"{\"ok\":true,\"roots\":[]}"}]}
JSON

prefs="$home/config/app.halvets.desktop.dev/ai-tools-preferences.json"
mkdir -p "$(dirname "$prefs")"
echo '{"version":1,"preferences":[{"rootDir":"/r","toolId":"cursor","enabled":true},{"rootDir":"/q","toolId":"cursor","enabled":false}]}' > "$prefs"

p="$home/project"
out=$(printf '%s\n' \
  '{"cmd":"list_halvets_roots","args":{"workspace":"w","apiUrl":"u"}}' \
  '{"cmd":"inspect_halvets_root","args":{"rootDir":"/r"}}' \
  '{"cmd":"disable_halvets_codex","args":{"rootDir":"/r"}}' \
  "{\"cmd\":\"preview_halvets_init\",\"args\":{\"rootDir\":\"$p\",\"answers\":{},\"workspace\":\"w\",\"apiUrl\":\"u\"}}" \
  '{"cmd":"write_auth_credentials","args":{"input":{"accessToken":"at-1","refreshToken":"rt-1","expectedRevision":0,"reason":"login"}}}' \
  "{\"cmd\":\"apply_halvets_init\",\"args\":{\"rootDir\":\"$p\",\"answers\":{\"b\":1,\"a\":2},\"workspace\":\"w\",\"apiUrl\":\"u\"}}" \
  '{"cmd":"preview_halvets_uninit","args":{"rootDir":"/r","workspace":"w","apiUrl":"u"}}' \
  '{"cmd":"apply_halvets_uninit","args":{"rootDir":"/r","workspace":"w","apiUrl":"u"}}' \
  "{\"cmd\":\"repair_halvets_codex_hooks\",\"args\":{\"rootDirs\":[\"$p\",\"$p\",\"/gone\"],\"preserveCommandAccess\":false}}" \
  "{\"cmd\":\"approve_halvets_codex_hooks\",\"args\":{\"rootDirs\":[\"$p\"]}}" \
  "{\"cmd\":\"repair_halvets_folder_issue\",\"args\":{\"rootDirs\":[\"$p\"],\"tool\":\"codex\",\"code\":\"stale_hooks\"}}" \
  '{"cmd":"repair_halvets_folder_issue","args":{"rootDirs":[],"tool":"codex","code":"x"}}' \
  | "$invoke" | grep "^{")
repo_sorted='{"changes":[{"action":"create","path":"AGENTS.md","scope":"repository"}],"ok":true,"profile":null,"root":"/r","warnings":[],"workspace":"w"}'
expected='{"ok":{"ok":true,"roots":[]}}
{"ok":{"ok":true,"root":{"rootDir":"/r"}}}
{"ok":{"ok":true,"results":[{"error":null,"rootDir":"/r"}]}}
{"err":"The current desktop session is no longer authenticated."}
{"ok":{"revision":1}}
{"ok":'"$repo_sorted"'}
{"ok":'"$repo_sorted"'}
{"ok":'"$repo_sorted"'}
{"ok":{"ok":false,"results":[{"rootDir":"/r","repaired":true,"files":["a"],"error":null},{"rootDir":"/gone","repaired":false,"files":[],"error":"The coding folder is no longer available."}]}}
{"ok":{"ok":true,"results":[{"rootDir":"/r","approved":true,"approvedCount":2,"error":null}]}}
{"ok":{"ok":true,"results":[{"rootDir":"'"$p"'","repaired":true,"files":[],"error":null}]}}
{"err":"Choose at least one coding folder to repair."}'
[ "$out" = "$expected" ] || fail "unexpected answers:" "$out"

# The un-initialised folder's preferences are gone; the other's stay.
grep -q '"/q"' "$prefs" && ! grep -q '"/r"' "$prefs" || fail "unexpected preferences:" "$(cat "$prefs")"

# What the tool was given: the session only in the environment, and only
# its comparison in the record.
# (The start-up reconciliation asks the tool its version.)
argv=$(grep -o '"argv":\[[^]]*\]' "$HALVETS_FAKE_RECORD" | grep -v '"argv":\["--version"\]')
expected_argv='"argv":["roots","list","--hook-health","--json"]
"argv":["roots","inspect","--root","/r","--json"]
"argv":["roots","disable-codex","--root","/r","--json"]
"argv":["init","--answers-json","{\"a\":2,\"b\":1}","--yes","--json"]
"argv":["uninit","--root","/r","--dry-run","--json"]
"argv":["uninit","--root","/r","--yes","--json"]
"argv":["hooks","codex","repair","--json"]
"argv":["hooks","codex","approve","--json"]
"argv":["doctor","--fix","--tool","codex","--code","stale_hooks","--json"]'
[ "$argv" = "$expected_argv" ] || fail "unexpected argument vectors:" "$argv"
[ "$(grep -c '"secret_env":{"HALVETS_DESKTOP_ACCESS_TOKEN":"expected"}' "$HALVETS_FAKE_RECORD")" = 3 ] \
  || fail "the session did not reach the three session runs:" "$(cat "$HALVETS_FAKE_RECORD")"
if grep -q "at-1" "$HALVETS_FAKE_RECORD"; then fail "the access token was written down"; fi
echo "halvets-invoke answered the folder commands as expected"
