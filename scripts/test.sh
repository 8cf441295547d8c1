#!/usr/bin/env bash
# Builds everything with warnings as errors and runs the whole test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${BUILD_DIR:-build/test}
mkdir -p "$build"
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTHORP_WERROR=ON -DZANTHORP_BENCH=ON \
  -DZANTHORP_GUI="${ZANTHORP_GUI:-ON}" > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300

# The thread hand-over, the command queue and the library's synthesizers
# rendering side by side once more under the thread sanitizer.
tsan=${TSAN_BUILD_DIR:-build/tsan}
mkdir -p "$tsan"
cmake -G Ninja -S . -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZANTHORP_TSAN=ON -DZANTHORP_GUI=OFF \
  > "$tsan/configure.log" 2>&1 || { cat "$tsan/configure.log"; exit 1; }
cmake --build "$tsan" -j "$(nproc)" --target test_gui_shell test_api builtin_soundfont
TSAN_OPTIONS="halt_on_error=1" "$tsan/tests/test_gui_shell" --gtest_brief=1
TSAN_OPTIONS="halt_on_error=1" ZANTHORP_BIN_DIR="$tsan" "$tsan/tests/test_api" --gtest_brief=1
