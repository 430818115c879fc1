# Sourced by the build and test scripts: how a tree is configured and how
# its tests run. Needs $root.

# normal_config <build dir>: the application's own tree, with clang (its
# precompiled headers halve the build) and line tables for backtraces.
normal_config() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$1" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" \
    >/dev/null
}

# Most tests wait on child processes, sockets and the display, so they run
# at least eight at a time even on a small machine; none decides by time.
test_jobs=$(( $(nproc) > 8 ? $(nproc) : 8 ))

# run_ctest <build dir> [ctest arguments]: on a virtual display with a
# private D-Bus session and keyring when any integration or gui test is
# among them.
run_ctest() {
  local dir="$1"; shift
  if ctest --test-dir "$dir" -N -L 'integration|gui' "$@" | grep -q 'Total Tests: [1-9]'; then
    # No reset between tests: a reset refuses whoever connects during it.
    xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
      dbus-run-session -- bash "$root/scripts/with-keyring" \
      ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@"
  else
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@"
  fi
}

# True once the Secret Service answers with a default collection. Asks the
# bus first: a call to an unowned name would start a second, locked daemon
# by D-Bus activation, and that daemon can win the name.
has_default_collection() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true' \
    && dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets \
      org.freedesktop.Secret.Service.ReadAlias string:default 2>/dev/null | grep -q '/collection/'
}

# How long each stage took, in the log, so a slow run shows where.
stage_start=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_start)) s" >&2
  stage_start=$SECONDS
}
