#!/usr/bin/env bash
# Runs the duplicate-scan benchmark: our scan (first and second) against jdupes and rdfind on a
# generated tree of 150,000 files (FILES overrides), warm page cache, interleaved rounds.
#
#   bench/duplicates/run.sh [WORK_FOLDER]
#
# BUILD_DIR chooses the build folder; ROUNDS the number of rounds (3).
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
work="$(kel_bench_work_folder duplicates "${1:-}")"

for tool in jdupes rdfind sqlite3; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: run scripts/install-deps.sh"; exit 1; }
done
kel_bench_build kel_duplicates_bench
python3 "$here/bench.py" "$build/bench/duplicates/kel_duplicates_bench" "$work"
