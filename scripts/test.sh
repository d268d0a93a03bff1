#!/usr/bin/env bash
# Builds pelmar and runs the whole test suite: a release build with warnings
# as errors, a clang build of everything with warnings as errors (compiled
# only, together with every library header on its own), then the same tests
# under AddressSanitizer + UndefinedBehaviorSanitizer, then the concurrent
# tests (test files marked "// Label: concurrent") under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pelmar_install_deps

jobs=$(nproc)
build() {  # build DIR [cmake args...]: configures and builds pelmar and its tests
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DPELMAR_WERROR=ON "$@" >/dev/null
  ninja -C "$root/build/$dir" pelmar pelmar_tests
}
run() {  # run DIR [ctest args...]
  local dir=$1; shift
  (cd "$root/build/$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
}
step() {  # step TITLE: announces the next step and the time spent so far
  echo "== $1 (at ${SECONDS}s)"
}

step "release build"
build release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_BENCH=OFF
run release

# Warnings only: the libraries, the program and every header on its own,
# with no optimisation and no debug information to keep it cheap; the tests
# are neither built nor run again.
step "clang build"
cmake -S "$root" -B "$root/build/clang" -G Ninja -DPELMAR_WERROR=ON -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=None -DPELMAR_BENCH=OFF >/dev/null
ninja -C "$root/build/clang" pelmar header_check

step "address + undefined behaviour sanitizers"
build asan -DCMAKE_BUILD_TYPE=Debug -DPELMAR_SANITIZE=address,undefined -DPELMAR_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run asan

step "thread sanitizer (concurrent code)"
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_SANITIZE=thread -DPELMAR_BENCH=OFF -DPELMAR_TEST_LABEL=concurrent
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run tsan -L concurrent
echo "== all test runs passed (${SECONDS}s)"
