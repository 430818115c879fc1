#!/usr/bin/env bash
# Black-box test of the command surface through halvets-invoke.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"

out=$(printf '%s\n' \
  '{"cmd":"take_launch_deep_links"}' \
  '{"cmd":"take_launch_deep_links"}' \
  '{"cmd":"no_such_command_here"}' \
  '{"cmd":"show_app_menu "}' \
  '{"cmd":"take_launch_deep_links","window":5}' \
  '[1]' \
  '{"cmd":"take_launch_deep_links","window":"main"}' \
  '{"cmd":"cancel_ai_tool_setup","args":{"operationId":"none"}}' \
  '{"cmd":"run_ai_tool_setup","args":{"tool":"codex","mcpUrl":"https://elsewhere.test/mcp","operationId":"o","action":"configure","replace":false,"accountId":"a","userId":"u"}}' \
  '{"cmd":"agent_tool_setup_operations"}' \
  '{"cmd":"agent_tool_setup_status","args":{"operationId":"none-such"}}' \
  '{"cmd":"open_ai_tool_url","args":{"url":"https://example.com/"}}' \
  '{"cmd":"agent_tool_setup_start","args":{"tool":"claude","step":"install","operationId":"op-12345"}}' \
  | "$invoke" "halvets://open/w1")

expected='{"ok":["halvets://open/w1"]}
{"ok":[]}
{"err":"Command no_such_command_here not found"}
{"err":"Command show_app_menu  not found"}
{"err":"a request is an object with a string \"cmd\" and, if given, a string \"window\""}
{"err":"a request is an object with a string \"cmd\" and, if given, a string \"window\""}
{"ok":[]}
{"ok":null}
{"err":"The MCP endpoint does not match this application’s environment."}
{"ok":[]}
{"ok":null}
{"err":"Only verified AI tool protocol URLs can be opened."}
{"err":"Not a coding tool setup step."}'

if [ "$out" != "$expected" ]; then
  echo "unexpected answers:"; echo "$out"; exit 1
fi
echo "halvets-invoke answered as expected"
