#!/bin/bash
# The real executable's headless run where a backup could keep stale content or lose a version:
# same-size edits, a source rewritten under the copy with its time put back, nested runs, a
# destination that refuses file times or hard links, names that differ only in non-text bytes,
# and a clock that repeats an hour or is put back a day. The faults come from a preloaded library
# ($2); the clock from libfaketime, whose cases are skipped with a message when it is missing.
# Usage: integrity_e2e.sh /path/to/kelvorant /path/to/kel_fs_shim.so
set -eu
src_bin="$1"
shim="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin"
cp "$src_bin" "$work/bin/kelvorant"
bin="$work/bin/kelvorant"
log="$work/bin/kelVORANT_Central.log"
export LC_ALL=C
export APPDATA="$work/appdata" LOCALAPPDATA="$work/local" XDG_CONFIG_HOME="$work/config"
csv="$APPDATA/kelVORANT/kelVORANT_Failed_Files.csv"

# run EXPECTED_EXIT SOURCE DEST MAXVER [env assignments...]: one headless run.
run() {
  want="$1"; s="$2"; d="$3"; v="$4"; shift 4
  set +e
  env "$@" "$bin" --auto -Source "$s" -Dest "$d" -MaxVer "$v" >"$work/stdout" 2>"$work/stderr"
  code=$?
  set -e
  [ "$code" = "$want" ] || fail "exit $code, expected $want: $(cat "$work/stderr")"
}
last_summary() { grep -a "AUTO: " "$log" | tail -n 1; }
versions_of() { find "$1" -maxdepth 1 -type f -name "$2" | wc -l; }

# 1. Same-size edits, whatever their distance in time: each is backed up.
while read -r label first second; do
  c="$work/same/$label"
  mkdir -p "$c/S"
  printf AAAA > "$c/S/a"; touch -d "@$first" "$c/S/a"
  run 0 "$c/S" "$c/D" 3
  printf BBBB > "$c/S/a"; touch -d "@$second" "$c/S/a"
  run 0 "$c/S" "$c/D" 3
  [ "$(cat "$c/D/a")" = BBBB ] || fail "same-size edit ($label) not backed up"
  run 0 "$c/S" "$c/D" 3
  [ "$(cat "$c/D/a")" = BBBB ] || fail "same-size edit ($label) lost on the next run"
  echo "ok   same-size edit, $label"
done <<'EOF'
same-second 1780000000.100000000 1780000000.900000000
same-minute 1780000000.000000000 1780000020.000000000
minute-apart 1780000000.000000000 1780000060.000000000
EOF
# Unchanged files stay unchanged: no copy, no version.
c="$work/same/same-second"
run 0 "$c/S" "$c/D" 3
last_summary | grep -q "AUTO: 0 copied, 0 versions, 0 failed." || fail "an unchanged file was copied: $(last_summary)"
echo "ok   unchanged file left alone"

# 2. A writer that keeps size and time while the file is read: "changed during copy", the old
#    backup stays, no version is made; the next quiet run copies what the file holds then.
c="$work/torn"
mkdir -p "$c/S"
head -c 1048576 /dev/zero | tr '\0' 'o' > "$c/S/torn.bin"
run 0 "$c/S" "$c/D" 3
head -c 1048576 /dev/zero | tr '\0' 'n' > "$c/S/torn.bin"
run 0 "$c/S" "$c/D" 3 LD_PRELOAD="$shim" KEL_SHIM_TEAR="$c/S/torn.bin"
grep -a "torn.bin" "$csv" | grep -q "changed during copy" || fail "torn copy not reported: $(cat "$csv")"
last_summary | grep -q "0 copied, [0-9]* versions, 1 failed." || fail "torn copy counted: $(last_summary)"
[ "$(head -c 1 "$c/D/torn.bin")" = o ] && cmp -s <(head -c 1048576 /dev/zero | tr '\0' 'o') "$c/D/torn.bin" \
  || fail "a torn copy was stored as current"
[ "$(versions_of "$c/D" 'torn_*')" = 0 ] || fail "a torn copy made a version"
run 0 "$c/S" "$c/D" 3
cmp -s "$c/S/torn.bin" "$c/D/torn.bin" || fail "the quiet run did not copy the current content"
echo "ok   torn copy refused, then copied"

# 3. Nested runs, both orders: never both write one folder.
#    a) D first (it holds its lock), then a run into D/sub: refused.
c="$work/nest1"
mkdir -p "$c/S/sub" "$c/T" "$c/D"
echo outer > "$c/S/sub/f.txt"; echo outer > "$c/S/hold.bin"; echo inner > "$c/T/f.txt"
env LD_PRELOAD="$shim" KEL_SHIM_HOLD="$c/S/hold.bin" KEL_SHIM_HELD="$c/held" \
  KEL_SHIM_RELEASE="$c/release" "$bin" --auto -Source "$c/S" -Dest "$c/D" -MaxVer 3 \
  >/dev/null 2>"$c/outer.err" &
outer=$!
for _ in $(seq 1 3000); do [ -e "$c/held" ] && break; sleep 0.02; done
[ -e "$c/held" ] || { kill "$outer"; fail "the outer run never reached its copy"; }
run 1 "$c/T" "$c/D/sub" 3
grep -q "Backup already running" "$work/stderr" || fail "inner run: $(cat "$work/stderr")"
touch "$c/release"
wait "$outer" || fail "outer run failed: $(cat "$c/outer.err")"
[ "$(cat "$c/D/sub/f.txt")" = outer ] || fail "D/sub holds another run's file"
echo "ok   run into D/sub refused while D runs"
#    b) D/sub first, D without a lock file yet: the run into D leaves D/sub alone and lists it.
c="$work/nest2"
mkdir -p "$c/S/sub/deeper" "$c/T"
echo outer > "$c/S/sub/f.txt"; echo outer > "$c/S/sub/deeper/g.txt"; echo outer > "$c/S/top.txt"
echo inner > "$c/T/f.txt"; echo inner > "$c/T/hold.bin"
env LD_PRELOAD="$shim" KEL_SHIM_HOLD="$c/T/hold.bin" KEL_SHIM_HELD="$c/held" \
  KEL_SHIM_RELEASE="$c/release" "$bin" --auto -Source "$c/T" -Dest "$c/D/sub" -MaxVer 3 \
  >/dev/null 2>"$c/inner.err" &
inner=$!
for _ in $(seq 1 3000); do [ -e "$c/held" ] && break; sleep 0.02; done
[ -e "$c/held" ] || { kill "$inner"; fail "the inner run never reached its copy"; }
[ ! -e "$c/D/.kelvorant.lock" ] || fail "D has a lock file before its first run"
run 0 "$c/S" "$c/D" 3
grep -a "$c/D/sub" "$csv" | grep -q "Backup already running" || fail "D/sub not listed: $(cat "$csv")"
touch "$c/release"
wait "$inner" || fail "inner run failed: $(cat "$c/inner.err")"
[ "$(cat "$c/D/top.txt")" = outer ] || fail "the outer run skipped more than D/sub"
[ "$(cat "$c/D/sub/f.txt")" = inner ] || fail "D/sub/f.txt was written by both runs"
[ ! -e "$c/D/sub/deeper" ] || fail "the outer run wrote below D/sub"
[ "$(versions_of "$c/D/sub" 'f_*')" = 0 ] || fail "the outer run made a version in D/sub"
echo "ok   run into D leaves D/sub to the run there"

# 4. A destination that refuses file times: each file fails with the system's reason, nothing is
#    replaced and every version stays, run after run.
c="$work/times"
mkdir -p "$c/S"
echo 1 > "$c/S/f.txt"
run 0 "$c/S" "$c/D" 3
for i in 2 3 4; do echo "$i" > "$c/S/f.txt"; touch -d "@$((1780000000 + i * 100))" "$c/S/f.txt"; run 0 "$c/S" "$c/D" 3; done
before="$(cd "$c/D" && ls f_* f.txt && cat f_* f.txt | md5sum)"
for i in 5 6; do
  echo "$i" > "$c/S/f.txt"; touch -d "@$((1780000000 + i * 100))" "$c/S/f.txt"
  run 0 "$c/S" "$c/D" 3 LD_PRELOAD="$shim" KEL_SHIM_NO_TIMES="$c/D"
  grep -a "f.txt" "$csv" | grep -q "Operation not permitted (os error 1)" || fail "times: $(cat "$csv")"
  last_summary | grep -q "0 copied, [0-9]* versions, 1 failed." || fail "times: $(last_summary)"
done
after="$(cd "$c/D" && ls f_* f.txt && cat f_* f.txt | md5sum)"
[ "$before" = "$after" ] || fail "a refused time changed the backup"
echo "ok   refused times fail the file and keep every version"

# 5. Names that differ only in non-text bytes keep versions of their own.
c="$work/bytes"
mkdir -p "$c/S"
for r in 1 2 3 4; do
  for n in foo $'foo.\xff' $'foo.\xfe'; do echo "$n $r" > "$c/S/$n"; touch -d "@$((1780000000 + r * 10))" "$c/S/$n"; done
  run 0 "$c/S" "$c/D" 3
done
[ "$(versions_of "$c/D" 'foo_*[0-9]')" = 2 ] || fail "foo: $(ls "$c/D")"
[ "$(versions_of "$c/D" $'foo_*.\xff')" = 2 ] || fail "foo.\\xff: $(ls "$c/D")"
[ "$(versions_of "$c/D" $'foo_*.\xfe')" = 2 ] || fail "foo.\\xfe: $(ls "$c/D")"
for f in "$c/D"/foo_*; do
  case "$f" in *$'\xff') want=$'foo.\xff';; *$'\xfe') want=$'foo.\xfe';; *) want=foo;; esac
  head -n 1 "$f" | grep -q "^$want [23]\$" || fail "$f holds $(cat "$f")"
done
echo "ok   foo, foo.\\xff and foo.\\xfe keep their own versions"

# 6. No hard links at the destination: the old file is renamed to its version name, never over a
#    version that is there already (a frozen clock makes the name taken).
faketime_lib=""
for p in /usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1 /usr/lib/*/faketime/libfaketime.so.1; do
  [ -e "$p" ] && { faketime_lib="$p"; break; }
done
if [ -z "$faketime_lib" ]; then
  echo "skip no hard links, clock changes: libfaketime is not installed"
  exit 0
fi
export TZ=Europe/Berlin
frozen() { echo "LD_PRELOAD=$shim:$faketime_lib" FAKETIME_FMT=%s FAKETIME="$1" \
  FAKETIME_DONT_FAKE_MONOTONIC=1 NO_FAKE_STAT=1; }
c="$work/nolinks"
mkdir -p "$c/S"
echo old > "$c/S/f.txt"
run 0 "$c/S" "$c/D" 5
stamp="$(TZ=Europe/Berlin date -d @1780000000 +%Y.%m.%d_%H.%M.%S)"
echo precious > "$c/D/f_$stamp.txt"
echo new > "$c/S/f.txt"; touch -d @1780000100 "$c/S/f.txt"
# shellcheck disable=SC2046
run 0 "$c/S" "$c/D" 5 $(frozen 1780000000) KEL_SHIM_NO_LINKS="$c/D"
[ "$(cat "$c/D/f_$stamp.txt")" = precious ] || fail "the rename replaced an existing version"
[ "$(cat "$c/D/f.txt")" = new ] || fail "no hard links: the new file is not in place"
next="$(TZ=Europe/Berlin date -d @1780000001 +%Y.%m.%d_%H.%M.%S)"
[ "$(cat "$c/D/f_$next.txt")" = old ] || fail "no hard links: the old file is not kept: $(ls "$c/D")"
echo "ok   without hard links the old file takes the next free version name"

# 7. Pruning by when versions were made, MaxVer 10: runs across the autumn clock change (the hour
#    02:00-03:00 comes twice) and runs after a clock a day ahead was put right keep the nine
#    versions made last.
prune_case() {
  label="$1"; shift
  c="$work/clock-$label"
  rm -rf "$c"; mkdir -p "$c/S"
  r=0
  for at in "$@"; do
    r=$((r + 1))
    echo "content $r" > "$c/S/f.txt"; touch -d "@$((1780000000 + r * 10))" "$c/S/f.txt"
    # shellcheck disable=SC2046
    run 0 "$c/S" "$c/D" 10 $(frozen "@$at")
  done
  want="$(seq $((r - 9)) $((r - 1)) | sed 's/^/content /' | sort)"
  got="$(cat "$c/D"/f_*.txt | sort)"
  [ "$want" = "$got" ] || fail "$label: kept
$got
expected
$want
($(ls "$c/D"))"
  echo "ok   pruning across $label keeps the versions made last"
}
# 2026-10-25: 00:40 UTC is 02:40 CEST; 01:05 UTC is 02:05 CET.
dst=()
for m in 0 10 20 30 40 50 60 70; do dst+=($(( $(date -u -d '2026-10-25 00:00' +%s) - 1200 + m * 60 ))); done
for m in 5 15 25 35 45 55 65; do dst+=($(( $(date -u -d '2026-10-25 01:00' +%s) + m * 60 ))); done
prune_case "the autumn clock change" "${dst[@]}"
day=()
for m in $(seq 0 11); do day+=($(( $(date -u -d '2026-03-11 10:00' +%s) + m * 60 ))); done
for m in $(seq 0 4); do day+=($(( $(date -u -d '2026-03-10 10:00' +%s) + m * 60 ))); done
prune_case "a clock put back a day" "${day[@]}"
