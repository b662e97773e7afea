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
# BUILD_DIR keeps its own configuration, with the benchmarks switched on (bench/common.sh).
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
work="$(kel_bench_work_folder analyzer "${1:-}")"
kel_bench_build kelvorant kel_search_bench
if [ "${OPS_ONLY:-}" != 1 ]; then
  python3 "$here/bench.py" "$build/src/main/kelvorant" "$build/bench/analyzer/kel_search_bench" \
    "$work"
fi
# The file operations (copy, mirror, sync, delete) on trees of their own.
exec python3 "$here/ops_bench.py" "$build/src/main/kelvorant" "$work/ops"
