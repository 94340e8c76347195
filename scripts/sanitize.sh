#!/usr/bin/env bash
# Sanitizer runs of the test suite, each in its own build directory (not part of .ci/run).
#
#   scripts/sanitize.sh [asan]   ASan + UBSan build of every test program, then the whole
#                                suite through ctest                     (build-asan)
#   scripts/sanitize.sh tsan     ThreadSanitizer build of the cloud, services (queue and
#                                person) and integration tests, then those programs
#                                                                        (build-tsan)
#
# Environment: SANITIZE_JOBS (default 2), SANITIZE_BUILD_DIR to override the directory,
# extra arguments after the mode go to ctest (asan) or to every test program (tsan),
# for example --gtest_filter=PersonSync.*
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-asan}
[ $# -gt 0 ] && shift
jobs=${SANITIZE_JOBS:-2}
# Suppressions, one file per sanitizer, each entry saying why the report is not ours.
lsan_supp="$(pwd)/scripts/lsan.supp"
tsan_supp="$(pwd)/scripts/tsan.supp"

configure() {  # dir flags
  local dir=$1 flags=$2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNORVANE_BUILD_BENCH=OFF \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
}

start=$(date +%s)
case "$mode" in
  asan)
    dir=${SANITIZE_BUILD_DIR:-build-asan}
    configure "$dir" "-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
    cmake --build "$dir" -j "$jobs"
    built=$(date +%s)
    export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1}
    lsan=print_suppressions=0
    [ -f "$lsan_supp" ] && lsan="$lsan:suppressions=$lsan_supp"
    export LSAN_OPTIONS=${LSAN_OPTIONS:-$lsan}
    export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
    status=0
    (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@") || status=$?
    ;;
  tsan)
    dir=${SANITIZE_BUILD_DIR:-build-tsan}
    configure "$dir" "-fsanitize=thread -fno-omit-frame-pointer"
    cmake --build "$dir" -j "$jobs" --target test_cloud test_services test_integration
    built=$(date +%s)
    tsan=second_deadlock_stack=1:halt_on_error=0:exitcode=66
    [ -f "$tsan_supp" ] && tsan="$tsan:suppressions=$tsan_supp"
    export TSAN_OPTIONS=${TSAN_OPTIONS:-$tsan}
    status=0
    for t in test_cloud test_services test_integration; do
      echo "== $t"
      (cd "$dir/tests" && "./$t" "$@") || status=$?
    done
    ;;
  *)
    echo "usage: $0 [asan|tsan] [args...]" >&2
    exit 2
    ;;
esac
end=$(date +%s)
echo "sanitize $mode: build $((built - start)) s, tests $((end - built)) s, status $status"
exit "$status"
