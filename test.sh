#!/usr/bin/env bash
# Installs what is missing, builds (optimised, assertions on) and runs every test suite through CTest:
# the C++ suites, the ThreadSanitizer suites and the page tests. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$jobs"

# The run-state and dispatcher suites are rebuilt under ThreadSanitizer: their waiting protocols
# are exactly what a data race would break.
tsan_targets=$(sed -n 's/^KEL_TSAN_TARGETS=//p' scripts/tsan-targets.txt 2>/dev/null || true)
if [ -n "$tsan_targets" ]; then
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEL_SANITIZE=thread >/dev/null
  # shellcheck disable=SC2086
  cmake --build build-tsan -j "$jobs" --target $tsan_targets
fi

status=0
if [ -n "$tsan_targets" ]; then
  for t in $tsan_targets; do
    echo "== ThreadSanitizer: $t"
    TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "build-tsan/tests/${t%_tests}/$t" \
      --gtest_brief=1 || status=1
  done
fi

cd build
ctest --output-on-failure -j "$jobs" --timeout 600 || status=1
exit $status
