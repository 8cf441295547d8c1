#!/usr/bin/env bash
# Builds both players, renders the bundled demo song to build/demo.wav and,
# where there is a sound card, plays it.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
build=${BUILD_DIR:-build/release}
mkdir -p "$build"
cmake -G Ninja -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DZANTHORP_TESTS=OFF \
  -DZANTHORP_GUI="${ZANTHORP_GUI:-ON}" > "$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
cmake --build "$build" -j "$(nproc)"
"$build/apps/zanthorp" -Ow -o build/demo.wav examples/demo.mid
echo "Rendered examples/demo.mid to build/demo.wav"
if grep -q '[0-9]' /proc/asound/cards 2>/dev/null; then
  echo "Playing it on the sound card (q quits)"
  "$build/apps/zanthorp" examples/demo.mid
else
  echo "No sound card here; play build/demo.wav elsewhere, or run $build/apps/zanthgui"
fi
