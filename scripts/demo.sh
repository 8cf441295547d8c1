#!/usr/bin/env bash
# Builds the player, renders the bundled demo song to build/demo.wav and plays
# it on the sound card when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${BUILD_DIR:-build/release}
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANTHORP_TESTS=OFF > /dev/null
cmake --build "$build" -j "$(nproc)"
"$build/apps/zanthorp" examples/demo.mid
