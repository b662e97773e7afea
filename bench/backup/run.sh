#!/usr/bin/env bash
# Builds the program in Release and times its headless backup against rsync and cp -a.
#
#   bench/backup/run.sh [WORK_FOLDER]
#
# Sizes through FOLDERS, SMALL_FILES, LARGE_FILES and LARGE_MIB (see bench.py). Needs about four
# times the tree's size free in WORK_FOLDER (default: a new folder under /tmp).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$(mktemp -d /tmp/kel-backup-bench-XXXXXX)}"
build="${BUILD_DIR:-$root/build-bench}"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target kelvorant -j4 >/dev/null
exec python3 "$here/bench.py" "$build/src/main/kelvorant" "$work"
