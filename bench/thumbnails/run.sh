#!/usr/bin/env bash
# Times the thumbnail generator against vipsthumbnail on generated photos (1,000 JPEGs of
# 4000x3000 by default), in interleaved rounds, and prints the medians:
#   - one stream: every photo in turn, one request at a time / one vipsthumbnail at a time;
#   - 8 parallel requests against 8 vipsthumbnail processes at a time;
#   - the p50 of one cache hit.
#
#   bench/thumbnails/run.sh [WORK_FOLDER]
#
# COUNT, WIDTH, HEIGHT and ROUNDS override the defaults; BUILD_DIR the build folder.
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"
COUNT="${COUNT:-1000}"
WIDTH="${WIDTH:-4000}"
HEIGHT="${HEIGHT:-3000}"
ROUNDS="${ROUNDS:-3}"
work="$(kel_bench_work_folder thumb "${1:-}")"

command -v vipsthumbnail >/dev/null || { echo "vipsthumbnail is not installed (scripts/install-deps.sh installs it)"; exit 1; }
kel_bench_build kel_thumbnail_bench
bench="$build/bench/thumbnails/kel_thumbnail_bench"

if [ "$(find "$work/photos" -name '*.jpg' 2>/dev/null | wc -l)" -ne "$COUNT" ]; then
  rm -rf "$work/photos"
  echo "generating $COUNT photos of ${WIDTH}x${HEIGHT} in $work/photos ..."
  "$bench" generate "$work/photos" "$COUNT" "$WIDTH" "$HEIGHT"
fi

export VIPS_CONCURRENCY=1
now() { date +%s.%N; }
ours() {  # threads
  rm -rf "$work/cache"
  "$bench" run "$work/photos" "$work/cache" "$1"
}
vips() {  # processes at a time
  rm -rf "$work/vips" && mkdir -p "$work/vips"
  local start end
  start=$(now)
  find "$work/photos" -name '*.jpg' -print0 |
    xargs -0 -n 1 -P "$1" vipsthumbnail -s 400 -o "$work/vips/%s.jpg[Q=86]"
  end=$(now)
  echo "$end - $start" | bc -l
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }

declare -a o1 v1 o8 v8
for ((r = 0; r < ROUNDS; r++)); do
  o1+=("$(ours 1)"); v1+=("$(vips 1)"); o8+=("$(ours 8)"); v8+=("$(vips 8)")
done
m_o1=$(printf '%s\n' "${o1[@]}" | median); m_v1=$(printf '%s\n' "${v1[@]}" | median)
m_o8=$(printf '%s\n' "${o8[@]}" | median); m_v8=$(printf '%s\n' "${v8[@]}" | median)
hit=$("$bench" hits "$work/photos" "$work/cache")

echo
printf '%-34s %12s %14s %8s\n' "$COUNT photos ${WIDTH}x${HEIGHT}, L 400, Q 86" "kelVORANT s" "vipsthumbnail s" "ratio"
printf '%-34s %12.2f %14.2f %8.2f\n' "one stream" "$m_o1" "$m_v1" "$(echo "$m_o1 / $m_v1" | bc -l)"
printf '%-34s %12.2f %14.2f %8.2f\n' "8 parallel" "$m_o8" "$m_v8" "$(echo "$m_o8 / $m_v8" | bc -l)"
printf '%-34s %12s\n' "cache hit p50 (us)" "$hit"
echo "(medians of $ROUNDS interleaved rounds; target: ratio <= 0.70 in both rows)"
