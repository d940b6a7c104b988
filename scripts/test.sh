#!/usr/bin/env bash
# Builds everything and runs the whole test suite on a fresh machine:
#   1. installs the Debian packages (scripts/install-deps.sh),
#   2. checks that every source is formatted (scripts/format.sh) and that service code
#      reaches guest memory only through the guarded helpers (scripts/check-guest-memory.sh),
#   3. the normal build and every unit test,
#   4. every unit test again under AddressSanitizer and UndefinedBehaviorSanitizer (leaks
#      of objects that live until exit by design are named in tests/lsan.supp),
#   5. the threaded kernel tests again under ThreadSanitizer,
#   6. the file readers' fuzzers for a bounded time under AddressSanitizer (clang).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

scripts/install-deps.sh

echo "== formatting"
scripts/format.sh --check
echo "== guest memory access in services"
scripts/check-guest-memory.sh

echo "== build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$jobs"
echo "== unit tests"
ctest --test-dir build -j"$jobs" --output-on-failure --no-tests=error -L unit

echo "== address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROQ_ASAN=ON >/dev/null
cmake --build build-asan -j"$jobs"
# allocator_may_return_null: an allocation too large to satisfy fails as it does without
# the sanitizer, so the program's own out-of-memory handling is what the tests see.
ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
  ctest --test-dir build-asan -j"$jobs" --output-on-failure --no-tests=error -L unit

echo "== thread sanitizer"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROQ_TSAN=ON >/dev/null
cmake --build build-tsan -j"$jobs" --target tsan_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build-tsan -j"$jobs" --output-on-failure --no-tests=ignore -L tsan

echo "== fuzzers"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROQ_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-22 -DCMAKE_CXX_COMPILER=clang++-22 >/dev/null
cmake --build build-fuzz -j"$jobs" --target fuzz_targets
ctest --test-dir build-fuzz -j"$jobs" --output-on-failure --no-tests=ignore -L fuzz
