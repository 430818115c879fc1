#!/usr/bin/env bash
# Black-box test of the command surface through halvets-invoke.
set -euo pipefail
source "$(dirname "$0")/invoke_test_home.sh" "$1"

out=$(printf '%s\n' \
  '{"cmd":"take_launch_deep_links"}' \
  '{"cmd":"take_launch_deep_links"}' \
  '{"cmd":"no_such_command_here"}' \
  '{"cmd":"show_app_menu "}' \
  | "$invoke" "halvets://open/w1")

expected='{"ok":["halvets://open/w1"]}
{"ok":[]}
{"err":"Command no_such_command_here not found"}
{"err":"Command show_app_menu  not found"}'

if [ "$out" != "$expected" ]; then
  echo "unexpected answers:"; echo "$out"; exit 1
fi
echo "halvets-invoke answered as expected"
