#!/usr/bin/env bash
# Times the backup copy against cp -a and rsync on the same generated trees: first into an empty
# destination, then again over the existing files (the backup copy keeps versions then).
#
#   bench/copy/run.sh [WORK_FOLDER]
#
# SMALL_FILES (2000) files of SMALL_MIB (1) MiB and LARGE_FILES (20) files of LARGE_MIB (256) MiB.
# Needs about 6 times the tree's size free in WORK_FOLDER (default: a new folder under /tmp).
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
SMALL_FILES="${SMALL_FILES:-2000}"
SMALL_MIB="${SMALL_MIB:-1}"
LARGE_FILES="${LARGE_FILES:-20}"
LARGE_MIB="${LARGE_MIB:-256}"
work="$(kel_bench_work_folder copy "${1:-}")"
kel_bench_build kel_copy_bench
bench="$build/bench/copy/kel_copy_bench"

src="$work/src"
if [[ ! -d "$src" ]]; then
  echo "Generating $SMALL_FILES x $SMALL_MIB MiB and $LARGE_FILES x $LARGE_MIB MiB in $src"
  for ((i = 0; i < SMALL_FILES; i++)); do
    d="$src/small/$((i / 100))"
    mkdir -p "$d"
    head -c "$((SMALL_MIB << 20))" /dev/urandom >"$d/f$i.bin"
  done
  mkdir -p "$src/large"
  for ((i = 0; i < LARGE_FILES; i++)); do
    head -c "$((LARGE_MIB << 20))" /dev/urandom >"$src/large/f$i.bin"
  done
fi
total_mib=$(du -sm --apparent-size "$src" | cut -f1)

# Prints the seconds a command takes.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  echo "$end - $start" | bc -l
}

run_round() {
  local label="$1" t_kel t_cp t_rsync=""
  sync
  t_kel=$(seconds "$bench" "$src" "$work/kel" 3)
  sync
  t_cp=$(seconds cp -a "$src/." "$work/cp")
  sync
  if command -v rsync >/dev/null; then
    t_rsync=$(seconds rsync -rt --whole-file "$src/" "$work/rsync/")
  fi
  printf '%-28s %10s %10s %10s\n' "$label" "kelVORANT" "cp -a" "rsync"
  printf '%-28s %10.1f %10.1f %10s\n' "  MB/s" "$(echo "$total_mib / $t_kel" | bc -l)" \
    "$(echo "$total_mib / $t_cp" | bc -l)" \
    "$([[ -n $t_rsync ]] && printf '%.1f' "$(echo "$total_mib / $t_rsync" | bc -l)" || echo n/a)"
  printf '%-28s %10.2f %10s %10s\n' "  time / cp -a time" "$(echo "$t_kel / $t_cp" | bc -l)" "1.00" \
    "$([[ -n $t_rsync ]] && printf '%.2f' "$(echo "$t_rsync / $t_cp" | bc -l)" || echo n/a)"
}

rm -rf "$work/kel" "$work/cp" "$work/rsync"
mkdir -p "$work/kel" "$work/cp" "$work/rsync"
command -v rsync >/dev/null || echo "rsync not found: its column is skipped"
echo "Tree: $total_mib MiB in $work"
run_round "empty destination"
# Newer times, so rsync and the backup copy see every file as changed.
find "$src" -type f -exec touch {} +
run_round "over existing files"
echo "Versions kept by the backup copy: $(find "$work/kel" -name '*_????.??.??_??.??.??*' | wc -l)"
[[ $# -ge 1 ]] || rm -rf "$work"
