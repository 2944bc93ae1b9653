#!/usr/bin/env bash
# Builds Brindlex and runs every test, twice: a release build (build/), then
# the same suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/). When clang's libFuzzer is at hand, the fuzz targets are
# built too (build-fuzz/) and replay their committed seeds once; the long
# fuzzing runs are fuzz/run.sh's. A failing stage does not keep the later
# ones from running; the exit status is 1 when any of them failed.
#
# What a fresh Debian machine lacks is installed first (scripts/deps.sh).
#
#   BRINDLEX_SKIP_ASAN=1   only the release build
#   BRINDLEX_SKIP_FUZZ=1   no fuzz targets
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
brindlex_install_deps || exit 1
brindlex_fetch_zstd_source
jobs=$(nproc 2>/dev/null || echo 2)
failed=()

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" || failed+=("release build")

if [ "${BRINDLEX_SKIP_ASAN:-0}" != 1 ]; then
  # Any finding ends the test that made it, with a stack trace.
  export ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:check_initialization_order=1:detect_stack_use_after_return=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBRINDLEX_SANITIZE=ON
  cmake --build build-asan -j "$jobs"
  # The big-file tests read and write gigabytes; the release build runs them.
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE big || failed+=("sanitizer build")
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi

# The fuzz targets need clang with libFuzzer's runtime (libclang-rt-14-dev).
has_libfuzzer() {
  command -v clang++ >/dev/null 2>&1 &&
    echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' |
    clang++ -x c++ -fsanitize=fuzzer -o /dev/null - >/dev/null 2>&1
}
if [ "${BRINDLEX_SKIP_FUZZ:-0}" != 1 ]; then
  if has_libfuzzer; then
    bash fuzz/run.sh --replay || failed+=("fuzz seeds")
  else
    echo "test-all: clang's libFuzzer not found; the fuzz targets were not built" >&2
  fi
fi

if [ ${#failed[@]} -gt 0 ]; then
  printf 'test-all: failed: %s\n' "${failed[@]}" >&2
  exit 1
fi
echo "test-all: every stage passed"
