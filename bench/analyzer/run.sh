#!/usr/bin/env bash
# Times the analyzer through the real program's browser host against plain tools on generated
# Source and Destination trees, and prints one table.
#
#   bench/analyzer/run.sh [WORK_FOLDER]
#
# FILES sets the files per side (default 200,000, of which 100,000 lie in one flat folder);
# KEEP_TREES=1 reuses the trees and indexes an earlier run left in WORK_FOLDER. COMPARE_ONLY=1
# times the flat-folder compare alone against `find` on both sides: a fresh host each round, wall
# and CPU (the host's and curl's) and the host's peak RSS. The file operation
# rows follow (COPY_FILES, MIRROR_FILES, RUNS size them; OPS_ONLY=1 runs them alone).
# Without BUILD_DIR the program is built in build-bench (Release, with the benchmarks); a given
# BUILD_DIR must already be configured with -DKEL_BUILD_BENCH=ON and is used as it is.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
work="${1:-$(mktemp -d /tmp/kel-analyzer-bench-XXXXXX)}"
if [ -z "${BUILD_DIR:-}" ]; then
  build="$root/build-bench"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKEL_BUILD_BENCH=ON \
    -DKEL_BUILD_TESTS=OFF >/dev/null
else
  build="$BUILD_DIR"
fi
cmake --build "$build" --target kelvorant kel_search_bench -j3 >/dev/null
if [ "${OPS_ONLY:-}" != 1 ]; then
  python3 "$here/bench.py" "$build/src/main/kelvorant" "$build/bench/analyzer/kel_search_bench" \
    "$work"
fi
# The file operations (copy, mirror, sync, delete) on trees of their own.
exec python3 "$here/ops_bench.py" "$build/src/main/kelvorant" "$work/ops"
