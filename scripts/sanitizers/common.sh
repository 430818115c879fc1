# Sourced by scripts/test-sanitizers and scripts/fuzz, after
# scripts/common.sh: how the clang sanitizer trees are configured, and the
# sanitizers' run-time options. Needs $root.

# sanitizer_config <build dir> <address|thread>
# Optimised a little and with line tables only: sanitizer builds are slow
# to link otherwise, and line numbers are all a report needs.
sanitizer_config() {
  CC=clang CXX=clang++ cmake -S "$root" -B "$1" -G Ninja \
    -DCMAKE_BUILD_TYPE=None -DCMAKE_C_FLAGS="-O1 -gline-tables-only" -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" \
    -DHALVETS_BUILD_BENCH=OFF -DHALVETS_SANITIZE="$2" >/dev/null
}

export ASAN_OPTIONS="detect_leaks=1:strict_init_order=1:detect_stack_use_after_return=0"
export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$root/scripts/sanitizers/ubsan.supp"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/scripts/sanitizers/tsan.supp"
