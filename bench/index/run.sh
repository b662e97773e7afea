#!/usr/bin/env bash
# Runs the file-index benchmark on a generated tree (200,000 files in 20,000 folders by default)
# and times Debian's plocate on the same tree for comparison.
#
#   bench/index/run.sh [WORK_FOLDER]
#
# FILES and FOLDERS override the tree's size; BUILD_DIR the build folder.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
FILES="${FILES:-200000}"
FOLDERS="${FOLDERS:-20000}"
work="$(kel_bench_work_folder index "${1:-}")"
kel_bench_build kel_index_bench
"$build/bench/index/kel_index_bench" "$work" "$FILES" "$FOLDERS"

if command -v updatedb.plocate >/dev/null && command -v plocate >/dev/null; then
  db="$work/plocate.db"
  start=$(date +%s.%N)
  updatedb.plocate --require-visibility 0 --database-root "$work/tree" --output "$db"
  end=$(date +%s.%N)
  echo
  printf 'plocate: updatedb %.3f s' "$(echo "$end - $start" | bc -l)"
  for term in photo anh resume invoice_1 .mp3; do
    start=$(date +%s.%N)
    plocate --database "$db" --limit 100 "$term" >/dev/null || true
    end=$(date +%s.%N)
    printf ', "%s" %.1f ms' "$term" "$(echo "($end - $start) * 1000" | bc -l)"
  done
  echo
else
  echo "plocate is not installed (scripts/install-deps.sh installs it); no comparison"
fi
