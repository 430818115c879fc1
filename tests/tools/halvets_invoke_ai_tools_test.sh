#!/usr/bin/env bash
# get_ai_tools_status through halvets-invoke, with the real scheme lookup:
# a desktop entry in a throwaway XDG data folder claims "vscode", and
# copies of fake-halvets on PATH stand in for the AI command-line tools.
# Arguments: the driver, fake-halvets, the stock AI tools scenario.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"
fake="$2"
export HALVETS_FAKE_SCENARIO="$3"
# A development build keeps its credentials in a file: no keyring needed.
export HALVETS_INVOKE_IDENTIFIER=app.halvets.desktop.dev

# Only the throwaway folders count: no system-wide handler gets in.
export XDG_DATA_DIRS="$home/no-data" XDG_CONFIG_DIRS="$home/no-config"
mkdir -p "$XDG_DATA_HOME/applications" "$home/bin" "$home/appdata/halvets" "$home/app/.halvets"
cat > "$XDG_DATA_HOME/applications/fake-code.desktop" <<'ENTRY'
[Desktop Entry]
Type=Application
Name=Fake Code
Exec=/bin/true %u
MimeType=x-scheme-handler/vscode;
NoDisplay=true
ENTRY
for tool in codex claude cursor-agent; do cp "$fake" "$home/bin/$tool"; done
echo '{}' > "$home/app/.halvets/config.json"
printf '{"roots":[{"rootDir":"%s"}]}' "$home/app" > "$home/appdata/halvets/local-roots.json"

out=$(echo '{"cmd":"get_ai_tools_status","args":{"scope":{"userId":"u1"}}}' \
  | APPDATA="$home/appdata" PATH="$home/bin" "$invoke")

key="user:u1:account:local:workspace:local"
pref() { printf '{"rootDir":"%s","toolId":"%s","enabled":%s,"defaulted":%s,"scopeKey":"%s"}' "$home/app" "$1" "$2" "$2" "$key"; }
missing() { printf '{"toolId":"%s","label":"%s","installStatus":"missing","canSendPrompt":false,"unavailableReason":null,"detectedPath":null,"protocolScheme":null,"version":null}' "$1" "$2"; }
expected='{"ok":{"roots":[{"rootDir":"'"$home/app"'","displayName":"app","workspace":null,"profile":null,"configPath":"'"$home/app/.halvets/config.json"'","stale":false,"bindingId":null,"halvetId":null,"codeSourceId":null,"repositorySubpath":null,"bindingRevision":null}],"tools":['"$(missing codex_desktop "Codex Desktop"),$(missing claude_desktop "Claude Desktop")"',{"toolId":"vs_code","label":"VS Code","installStatus":"installed","canSendPrompt":true,"unavailableReason":null,"detectedPath":null,"protocolScheme":"vscode","version":null},{"toolId":"cursor","label":"Cursor","installStatus":"installed","canSendPrompt":false,"unavailableReason":"Cursor desktop prompt and cwd deep links have not been verified yet.","detectedPath":"'"$home/bin/cursor-agent"'","protocolScheme":"cursor","version":null},{"toolId":"codex_cli","label":"Codex CLI","installStatus":"installed","canSendPrompt":false,"unavailableReason":"Codex CLI detection is available, but visible terminal launch is not wired yet.","detectedPath":"'"$home/bin/codex"'","protocolScheme":null,"version":"codex-cli 0.46.0"},{"toolId":"claude_cli","label":"Claude CLI","installStatus":"installed","canSendPrompt":false,"unavailableReason":"Claude CLI detection is available, but visible terminal launch is not wired yet.","detectedPath":"'"$home/bin/claude"'","protocolScheme":null,"version":"2.0.14 (Claude Code)"}],"preferences":['"$(pref codex_desktop false),$(pref claude_desktop false),$(pref vs_code true),$(pref cursor false),$(pref codex_cli false),$(pref claude_cli false)"']}}'

[ "$out" = "$expected" ] || fail "unexpected answer:" "$out" "expected:" "$expected"

# The same lookup with the entry gone: nothing claims the scheme.
rm "$XDG_DATA_HOME/applications/fake-code.desktop"
out=$(echo '{"cmd":"get_ai_tools_status"}' | APPDATA="$home/appdata" PATH="$home/bin" "$invoke")
case "$out" in
  *'"toolId":"vs_code","label":"VS Code","installStatus":"missing","canSendPrompt":false'*) ;;
  *) fail "vs_code still installed:" "$out" ;;
esac
echo "get_ai_tools_status answered as expected"
