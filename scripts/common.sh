# Sourced by the build and test scripts: how a tree is configured and how
# its tests run. Needs $root.

# A compiler cache keyed on paths relative to the checkout, so a rebuild in
# another clone of the same sources reuses the objects; the precompiled
# headers are cached too, which needs the sloppiness ccache documents.
cache_launcher=()
if command -v ccache >/dev/null; then
  export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
  export CCACHE_SLOPPINESS="pch_defines,time_macros,include_file_mtime,include_file_ctime"
  cache_launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

# normal_config <build dir>: the application's own tree, with clang (its
# precompiled headers halve the build) and line tables for backtraces.
normal_config() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$1" -G Ninja "${cache_launcher[@]}" \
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
    xvfb-run -a -s "-screen 0 1280x1024x24" \
      dbus-run-session -- bash "$root/scripts/with-keyring" \
      ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@"
  else
    ctest --test-dir "$dir" --output-on-failure -j"$test_jobs" "$@"
  fi
}

# How long each stage took, in the log, so a slow run shows where.
stage_start=$SECONDS
stage_done() {
  echo "== $1: $((SECONDS - stage_start)) s" >&2
  stage_start=$SECONDS
}
