#!/usr/bin/env bash
# Builds every fuzz/*_fuzz.cpp with clang-16 (libFuzzer + ASan + UBSan) in its own build
# directory and runs one of them.
#
#   scripts/fuzz.sh                      build all targets and list them
#   scripts/fuzz.sh NAME [RUNS] [ARGS]   build, then run fuzz target NAME (for example
#                                        json_rules_fuzz) for RUNS executions (default 100000);
#                                        further ARGS go to libFuzzer (-max_total_time=60 ...)
#
# Environment: FUZZ_BUILD_DIR (default build-fuzz), FUZZ_JOBS (default 2).
# Seeds come from fuzz/corpus/NAME when it exists; the growing corpus and any crash-*
# files stay below the build directory.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${FUZZ_BUILD_DIR:-build-fuzz}
# Absolute, so a target that changes its working directory still finds its corpus.
case "$build" in /*) ;; *) build="$root/$build" ;; esac
jobs=${FUZZ_JOBS:-2}

# The fuzzing compiler is large and only this script needs it, so it is installed here.
if ! command -v clang++-16 >/dev/null || [ ! -e /usr/lib/llvm-16/lib/clang/16/lib/linux/libclang_rt.fuzzer-x86_64.a ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends clang-16 libfuzzer-16-dev libclang-rt-16-dev
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  CC=clang-16 CXX=clang++-16 cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DNORVANE_BUILD_FUZZ=ON -DNORVANE_BUILD_TESTS=OFF -DNORVANE_BUILD_BENCH=OFF
fi

targets=()
for src in fuzz/*_fuzz.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
[ "${#targets[@]}" -gt 0 ] || { echo "no fuzz/*_fuzz.cpp" >&2; exit 1; }

name=${1:-}
if [ -z "$name" ]; then
  cmake --build "$build" -j "$jobs" --target "${targets[@]}"
  printf 'fuzz targets in %s/fuzz:\n' "$build"
  printf '  %s\n' "${targets[@]}"
  exit 0
fi

case " ${targets[*]} " in
  *" $name "*) ;;
  *) echo "unknown fuzz target '$name'; have: ${targets[*]}" >&2; exit 1 ;;
esac
runs=${2:-100000}
shift $(( $# >= 2 ? 2 : 1 ))

cmake --build "$build" -j "$jobs" --target "$name"
corpus="$build/corpus/$name"
mkdir -p "$corpus" "$build/artifacts/$name"
seeds=()
[ -d "fuzz/corpus/$name" ] && seeds+=("$root/fuzz/corpus/$name")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$build/fuzz/$name" -runs="$runs" -artifact_prefix="$build/artifacts/$name/" "$@" "$corpus" "${seeds[@]}"
