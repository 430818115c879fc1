#!/usr/bin/env python3
"""Fails when an #include in src/, or a link between the project's targets
in src/'s CMakeLists.txt files, goes against the layering.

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
A folder may include its own headers and those of any lower layer, and
its targets may link its own and those of any lower layer. Only shell/gtk
includes GTK or WebKit headers. Test code is known by its name: a test is
*_test.cpp (its target *_test), the files only tests use live in a
testing/ folder, and a target only tests link is *_testing. Only test code
includes tests/fixtures or links a test-support target.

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
CMAKE_CALL = re.compile(r"\b(add_library|add_executable|halvets_test|target_link_libraries)\s*\(([^()]*)\)")
HALVETS_TEST_KEYWORDS = {"LABEL", "THREADS", "TIMEOUT", "SOURCES", "LIBS"}
LINK_SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


def is_test_code(source):
    """A test, or what only tests use: known by its name alone."""
    return source.endswith("_test.cpp") or "testing" in source.split("/")[:-1]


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
        if is_test_code(source):
            return None
        return "only test code includes tests/"
    return folder_problem(here, there)


def folder_problem(here, there):
    """Why code of folder `here` may not use folder `there`, or None."""
    if here == there:
        return None
    if there == "shell/gtk" and here != "app":
        return "only app uses shell/gtk"
    if here == "shell/gtk" and there == "shell":
        return None
    low, high = layer_of(there), layer_of(here)
    if low is None or high is None:
        return "folder not in the layering: " + (there if low is None else here)
    if low > high:
        return "a lower layer uses a higher one"
    if low == high and low in PEERS_APART:
        return "peers of one layer use each other"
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
    ("platform/testing/containment_driver.cpp", "tests/fixtures/manual_clock.h", True),
    ("bundled_tool/testing/world.h", "tests/fixtures/fake_tool.h", True),
    ("shell/gtk/testing/gtk_shell_driver.cpp", "tests/fixtures/manual_clock.h", True),
    ("bundled_tool/bundled_tool_test_world.h", "tests/fixtures/fake_tool.h", False),
    ("platform/process_test_support.h", "tests/fixtures/fake_tool.h", False),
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


# CMakeLists.txt files by folder, and the links they hold that are refused:
# (linking target, linked target).
LINK_CASE_FILES = {
    "util": "add_library(halvets_util log.cpp)\n",
    "shell": """
add_library(halvets_shell shell.cpp)
target_link_libraries(halvets_shell PUBLIC halvets_util)
# Test support (the application never links it)
add_library(halvets_shell_testing
  headless/headless_shell.cpp
)
target_link_libraries(halvets_shell_testing PUBLIC halvets_shell)
""",
    "dispatch": """
add_library(halvets_dispatch dispatcher.cpp)
target_link_libraries(halvets_dispatch PUBLIC halvets_shell halvets_sync)
halvets_test(dispatch_test LABEL unit THREADS
  SOURCES dispatcher_test.cpp
  LIBS halvets_shell_testing halvets_dispatch)
""",
    "auth": "add_library(halvets_auth vault.cpp)\ntarget_link_libraries(halvets_auth PRIVATE halvets_dispatch PkgConfig::LIBSECRET)\n",
    "sync": """
add_library(halvets_sync sync_storage.cpp)
target_link_libraries(halvets_sync PUBLIC halvets_dispatch halvets_auth PRIVATE SQLite::SQLite3 halvets_shell_testing)
if(HALVETS_BUILD_TESTS)
  add_executable(sync_crash_helper testing/crash_helper.cpp)
  target_link_libraries(sync_crash_helper PRIVATE halvets_sync halvets_shell_testing)
endif()
halvets_test(sync_test SOURCES sync_storage_test.cpp LIBS halvets_shell_testing halvets_sync halvets_commands)
""",
    "commands": "add_library(halvets_commands command_table.cpp)\ntarget_link_libraries(halvets_commands PUBLIC halvets_auth halvets_sync)\n",
}
LINK_CASES_REFUSED = {
    ("halvets_dispatch", "halvets_sync"),
    ("halvets_sync", "halvets_auth"),
    ("halvets_sync", "halvets_shell_testing"),
    ("sync_test", "halvets_commands"),
}


def self_test():
    failures = []
    for source, header, allowed in RULE_CASES:
        why = problem(source, header)
        if (why is None) != allowed:
            failures.append(f"{source} -> {header}: expected {'allowed' if allowed else 'refused'}, got {why}")
    files = {f"{folder}/CMakeLists.txt": text for folder, text in LINK_CASE_FILES.items()}
    refused = {(target, linked) for _, target, linked, _ in link_problems(files)}
    for target, linked in sorted(refused ^ LINK_CASES_REFUSED):
        expected = "refused" if (target, linked) in LINK_CASES_REFUSED else "allowed"
        failures.append(f"{target} links {linked}: expected {expected}")
    return failures


def cmake_calls(text):
    """The calls that define targets and their links: (name, arguments, line)."""
    text = "\n".join(line.split("#", 1)[0] for line in text.splitlines())
    for match in CMAKE_CALL.finditer(text):
        yield match.group(1), match.group(2).split(), text.count("\n", 0, match.start()) + 1


def link_problems(files):
    """The links against the layering in `files` (CMakeLists.txt path below
    src/ -> its text): (where, linking target, linked target, why)."""
    folders = {}  # target -> its folder
    test_code = set()
    test_support = set()
    links = []  # (where, target, linked)
    for path, text in sorted(files.items()):
        folder = folder_of(path)
        base = path.rsplit("/", 1)[0]
        for call, args, line in cmake_calls(text):
            if not args:
                continue
            name, rest = args[0], args[1:]
            where = f"{path}:{line}"
            if call == "target_link_libraries":
                links += [(where, name, item) for item in rest if item not in LINK_SCOPES]
                continue
            folders[name] = folder
            if call == "halvets_test":
                test_code.add(name)
                libs = False
                for item in rest:
                    if item in HALVETS_TEST_KEYWORDS:
                        libs = item == "LIBS"
                    elif libs:
                        links.append((where, name, item))
                continue
            sources = [f"{base}/{item}" for item in rest if item.endswith((".cpp", ".h"))]
            if name.endswith("_test"):
                test_code.add(name)
            elif name.endswith("_testing") or (sources and all(is_test_code(source) for source in sources)):
                test_support.add(name)
    found = []
    for where, target, linked in links:
        if target not in folders or linked not in folders:
            continue
        if linked in test_support and target not in test_code | test_support:
            why = "only test code links test support"
        else:
            why = folder_problem(folders[target], folders[linked])
        if why is not None:
            found.append((where, target, linked, why))
    return found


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
    files = {}
    for dirpath, _, names in os.walk(src):
        if "CMakeLists.txt" in names:
            full = os.path.join(dirpath, "CMakeLists.txt")
            with open(full, encoding="utf-8", errors="replace") as text:
                files[os.path.relpath(full, src).replace(os.sep, "/")] = text.read()
    for where, target, linked, why in link_problems(files):
        found.append(f"{where}: {target} links {linked}: {why}")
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
