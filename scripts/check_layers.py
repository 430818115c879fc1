#!/usr/bin/env python3
"""Fails when an #include in src/ goes against the layering.

Dependencies point down only:
  1 util
  2 records, config, platform   (none includes another)
  3 shell                       (shell/gtk: only the application includes it)
  4 dispatch
  5 the first subsystems: auth, bundled_tool, sync, desktop, app_menu
                                (none includes another)
  6 the later subsystems: folders, repository, ai_tools, agent, updater
                                (none includes another; they build on the
                                vault, the session and the tool's runner)
  7 commands
  8 app
A folder may include its own headers and those of any lower layer. Only
shell/gtk includes GTK or WebKit headers. Only test code (tests, their
support headers and drivers) includes tests/fixtures.

KNOWN_BREACHES pins the includes that break these rules today, each by
file and header, so that no new one can join them; an entry that no longer
occurs fails the check too, so the list only shrinks.

Usage: check_layers.py <src folder>
       check_layers.py --self-test
"""

import os
import re
import sys

LAYERS = {
    "util": 1,
    "records": 2, "config": 2, "platform": 2,
    "shell": 3,
    "dispatch": 4,
    # The first subsystems.
    "auth": 5, "bundled_tool": 5, "sync": 5, "desktop": 5, "app_menu": 5,
    # The later ones, built on the credential vault, the desktop session
    # and the workspace tool's runner.
    "folders": 6, "repository": 6, "ai_tools": 6, "agent": 6, "updater": 6,
    "commands": 7,
    "app": 8,
}

# Lower layers whose folders may not include one another.
PEERS_APART = {2, 5, 6}

# (including file, included header): what they share still lives in a
# subsystem and should move down a layer.
KNOWN_BREACHES = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SYSTEM_INCLUDE = re.compile(r"^\s*#\s*include\s+<(gtk|gdk|webkit|webkit2|JavaScriptCore|libsoup)[/-]")
TEST_CODE = re.compile(r"(^|/)testing/|_test\b|_test_|test_support|_world\.h$|_driver\.cpp$")


def folder_of(path):
    """The layering folder of a path below src/: shell/gtk apart from shell."""
    parts = path.split("/")
    if parts[0] == "shell" and len(parts) > 2 and parts[1] == "gtk":
        return "shell/gtk"
    return parts[0]


def layer_of(folder):
    return LAYERS.get("shell" if folder == "shell/gtk" else folder)


def problem(source, header):
    """Why `source` (relative to src/) may not include `header`, or None."""
    here, there = folder_of(source), folder_of(header)
    if there == "tests":
        if TEST_CODE.search(source):
            return None
        return "only test code includes tests/"
    if here == there:
        return None
    if there == "shell/gtk" and here != "app":
        return "only app includes shell/gtk"
    if here == "shell/gtk" and there == "shell":
        return None
    low, high = layer_of(there), layer_of(here)
    if low is None or high is None:
        return "folder not in the layering: " + (there if low is None else here)
    if low > high:
        return "a lower layer includes a higher one"
    if low == high and low in PEERS_APART:
        return "peers of one layer include each other"
    return None


# (including file, header, allowed)
RULE_CASES = [
    ("app/run.cpp", "shell/gtk/shell_impl.h", True),
    ("app/run.cpp", "agent/agent_service.h", True),
    ("commands/command_table.cpp", "updater/updater_commands.h", True),
    ("commands/updater_commands_test.cpp", "commands/command_table.h", True),
    ("folders/roots.cpp", "dispatch/invocation.h", True),
    ("dispatch/dispatcher.cpp", "shell/shell.h", True),
    ("shell/shell.h", "config/app_context.h", True),
    ("shell/gtk/shell_impl.cpp", "shell/shell.h", True),
    ("shell/headless/headless_shell.cpp", "shell/shell.h", True),
    ("platform/process.cpp", "util/log.h", True),
    ("util/log_test.cpp", "tests/fixtures/manual_clock.h", True),
    ("platform/containment_driver.cpp", "tests/fixtures/manual_clock.h", True),
    ("bundled_tool/bundled_tool_test_world.h", "tests/fixtures/fake_tool.h", True),
    ("util/log.cpp", "records/json_form.h", False),
    ("records/sync.cpp", "platform/process.h", False),
    ("platform/process.cpp", "config/app_context.h", False),
    ("shell/shell.h", "dispatch/invocation.h", False),
    ("dispatch/dispatcher.cpp", "auth/vault.h", False),
    ("folders/roots.cpp", "auth/vault.h", True),
    ("agent/agent_commands.cpp", "bundled_tool/bundled_tool_service.h", True),
    ("auth/vault.cpp", "folders/roots.h", False),
    ("bundled_tool/status.cpp", "auth/vault.h", False),
    ("folders/roots.cpp", "agent/agent_service.h", False),
    ("updater/updater_commands.cpp", "commands/command_table.h", False),
    ("commands/command_table.cpp", "app/services.h", False),
    ("desktop/window_events.cpp", "shell/gtk/shell_impl.h", False),
    ("commands/window_commands.cpp", "shell/gtk/shell_impl.h", False),
    ("platform/process.cpp", "tests/fixtures/manual_clock.h", False),
    ("newfolder/thing.cpp", "util/log.h", False),
]


def self_test():
    failures = []
    for source, header, allowed in RULE_CASES:
        why = problem(source, header)
        if (why is None) != allowed:
            failures.append(f"{source} -> {header}: expected {'allowed' if allowed else 'refused'}, got {why}")
    return failures


def check(src):
    found = []
    seen_breaches = set()
    for dirpath, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            full = os.path.join(dirpath, name)
            source = os.path.relpath(full, src).replace(os.sep, "/")
            with open(full, encoding="utf-8", errors="replace") as text:
                for number, line in enumerate(text, 1):
                    if SYSTEM_INCLUDE.match(line) and folder_of(source) != "shell/gtk":
                        found.append(f"{source}:{number}: GTK/WebKit header outside shell/gtk")
                        continue
                    match = INCLUDE.match(line)
                    if not match or "/" not in match.group(1):
                        continue
                    header = match.group(1)
                    why = problem(source, header)
                    if why is None:
                        continue
                    if (source, header) in KNOWN_BREACHES:
                        seen_breaches.add((source, header))
                        continue
                    found.append(f"{source}:{number}: includes {header}: {why}")
    for source, header in sorted(KNOWN_BREACHES - seen_breaches):
        found.append(f"{source}: no longer includes {header}: drop it from KNOWN_BREACHES")
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = self_test() if argv[1] == "--self-test" else check(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
