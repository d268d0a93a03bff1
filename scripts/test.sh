#!/usr/bin/env bash
# Builds pelmar and runs the whole test suite: a release build with warnings
# as errors, then the same tests under AddressSanitizer + UndefinedBehavior-
# Sanitizer, then the concurrent tests under ThreadSanitizer.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/scripts/deps.sh"
pelmar_install_deps

jobs=$(nproc)
build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$root/build/$dir" -G Ninja -DPELMAR_WERROR=ON "$@" >/dev/null
  ninja -C "$root/build/$dir" pelmar pelmar_tests
}
run() {  # run DIR [ctest args...]
  local dir=$1; shift
  (cd "$root/build/$dir" && ctest --output-on-failure -j "$jobs" --timeout 900 "$@")
}

echo "== release build"
build release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_BENCH=OFF
run release

echo "== address + undefined behaviour sanitizers"
build asan -DCMAKE_BUILD_TYPE=Debug -DPELMAR_SANITIZE=address,undefined -DPELMAR_BENCH=OFF
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run asan

echo "== thread sanitizer (concurrent code)"
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELMAR_SANITIZE=thread -DPELMAR_BENCH=OFF
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 run tsan -R '^(ArchiverTest|BackupCommand|BlobList|ContentHandlerTest|ChunkBufPool|Chunker[A-Za-z]*|RestorerTest|RestoreRoundTrip|RestoreCommand|SFTPTest|SFTPClientFault)\.|Concurrent'
echo "== all test runs passed"
