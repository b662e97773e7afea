#!/usr/bin/env bash
# Installs what is missing, builds the optimised program into build-release and starts it: a
# WebKitGTK window when a display is set (DISPLAY), otherwise the browser interface on 127.0.0.1,
# whose address (with its launch token) is printed. Extra arguments go to the program.
# Cheap to run again: installs and rebuilds only what changed.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

if [ ! -f build-release/build.ninja ]; then
  cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_TESTS=OFF >/dev/null
fi
cmake --build build-release --target kelvorant -j "$(nproc)"

if [ -z "${DISPLAY:-}" ] && [ -z "${KELVORANT_UI:-}" ]; then
  echo "No display: starting the browser interface (set KELVORANT_UI_PORT to choose the port)."
fi
exec build-release/src/main/kelvorant "$@"
