#!/bin/bash
# The real executable's headless run against hostile trees, one case per row: whatever the names,
# links and roots, nothing outside the destination changes, every file is backed up or listed as
# failed with its reason, and the exit code tells the truth. Then two runs with different data
# folders on one destination, and a kill between the two renames of a replacement.
# Usage: hostile_e2e.sh /path/to/kelvorant
set -eu
src_bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A private copy of the program, so its central log (kept beside the executable) is this test's.
mkdir -p "$work/bin"
cp "$src_bin" "$work/bin/kelvorant"
bin="$work/bin/kelvorant"
log="$work/bin/kelVORANT_Central.log"
export APPDATA="$work/appdata" LOCALAPPDATA="$work/local" XDG_CONFIG_HOME="$work/config"
csv="$APPDATA/kelVORANT/kelVORANT_Failed_Files.csv"

# Every entry below $1 except the tree $2, with kind, size and content checksum.
outside_state() {
  (cd "$1" && find . -path "./${2#$1/}" -prune -o -path ./bin -prune -o -path ./appdata -prune \
    -o -path ./local -prune -o -path ./stderr -prune -o -print0 | sort -z | xargs -0 -r stat -c '%n %F' ;
   find . -path "./${2#$1/}" -prune -o -path ./bin -prune -o -path ./appdata -prune \
    -o -path ./local -prune -o -path ./stderr -prune -o -type f -print0 | sort -z | xargs -0 -r md5sum)
}

# run_case NAME EXPECTED_EXIT SOURCE DEST [extra args]: runs once, checks the exit code and that
# nothing outside DEST changed.
run_case() {
  name="$1"; want="$2"; s="$3"; d="$4"; shift 4
  before="$(outside_state "$work" "$d")"
  set +e
  "$bin" --auto -Source "$s" -Dest "$d" "$@" 2>"$work/stderr"
  code=$?
  set -e
  [ "$code" = "$want" ] || fail "$name: exit $code, expected $want ($(cat "$work/stderr"))"
  after="$(outside_state "$work" "$d")"
  [ "$before" = "$after" ] || fail "$name: something outside the destination changed:
$(diff <(echo "$before") <(echo "$after"))"
  echo "ok   $name (exit $code)"
}

# 1. A folder literally named ..\..\x: one folder, backed up inside the destination.
mkdir -p "$work/c1/S/..\\..\\x" "$work/c1/deep/er"
echo evil > "$work/c1/S/..\\..\\x/f.txt"
run_case 'folder named ..\..\x' 0 "$work/c1/S" "$work/c1/deep/er/D"
[ "$(cat "$work/c1/deep/er/D/..\\..\\x/f.txt")" = evil ] || fail "..\\..\\x not backed up inside"

# 2. A folder with "\" in its name: its files are backed up.
mkdir -p "$work/c2/S/a\\b"
echo inside > "$work/c2/S/a\\b/f.txt"
run_case 'folder with \ in its name' 0 "$work/c2/S" "$work/c2/D"
[ "$(cat "$work/c2/D/a\\b/f.txt")" = inside ] || fail "a\\b/f.txt not backed up"

# 3. A link inside the destination where a folder of the source goes: that file fails, the
#    link's target is untouched, the failed-files list names it with its reason.
mkdir -p "$work/c3/S/sub" "$work/c3/D" "$work/c3/outside"
echo new > "$work/c3/S/sub/f.txt"
echo ok > "$work/c3/S/ok.txt"
ln -s "$work/c3/outside" "$work/c3/D/sub"
run_case 'link inside the destination' 0 "$work/c3/S" "$work/c3/D"
[ -z "$(ls -A "$work/c3/outside")" ] || fail "the link's target was written"
[ "$(cat "$work/c3/D/ok.txt")" = ok ] || fail "ok.txt not backed up"
grep -q "sub/f.txt" "$csv" || fail "the failed-files list lacks sub/f.txt"
grep -q "symbolic link" "$csv" || fail "the failed-files list lacks the reason"

# 4. A destination inside its source, run three times: never nested.
mkdir -p "$work/c4/S/docs"
echo a > "$work/c4/S/a.txt"; echo b > "$work/c4/S/docs/b.txt"
for i in 1 2 3; do run_case "destination inside the source, run $i" 0 "$work/c4/S" "$work/c4/S/D"; done
[ ! -e "$work/c4/S/D/D" ] || fail "the backup nested itself"
[ "$(cat "$work/c4/S/D/docs/b.txt")" = b ] || fail "docs/b.txt not backed up"

# 5. The same folder as source and destination: refused.
mkdir -p "$work/c5/S"; echo a > "$work/c5/S/a.txt"
run_case 'same folder twice' 1 "$work/c5/S" "$work/c5/S/."
grep -q "AUTO ERROR: Source and destination are the same folder" "$log" || fail "same folder not logged"

# 6. A 250-byte name replaced four times with -MaxVer 3: versions kept, named within 255 bytes.
long="$(printf 'L%.0s' $(seq 1 246)).txt"
mkdir -p "$work/c6/S"
for i in 1 2 3 4; do
  echo "version $i" > "$work/c6/S/$long"
  touch -d "$((5 - i)) hours ago" "$work/c6/S/$long"
  run_case "250-byte name, change $i" 0 "$work/c6/S" "$work/c6/D" -MaxVer 3
  sleep 1
done
[ "$(cat "$work/c6/D/$long")" = "version 4" ] || fail "long name not replaced"
n=$(ls "$work/c6/D" | grep -c '_[0-9]\{4\}\.[0-9][0-9]\.[0-9][0-9]_' || true)
[ "$n" = 2 ] || fail "long name: expected 2 versions, found $n"

# 7. A file from before 1970, changed.
mkdir -p "$work/c7/S"
echo old > "$work/c7/S/old.txt"; touch -d '1969-06-01 12:00:00 UTC' "$work/c7/S/old.txt"
run_case 'pre-1970 file' 0 "$work/c7/S" "$work/c7/D"
echo 'changed, longer' > "$work/c7/S/old.txt"; touch -d '1969-06-01 12:00:10 UTC' "$work/c7/S/old.txt"
run_case 'pre-1970 file changed' 0 "$work/c7/S" "$work/c7/D"
[ "$(cat "$work/c7/D/old.txt")" = 'changed, longer' ] || fail "pre-1970 change not backed up"

# 8. Names that are not UTF-8 are bytes like any other.
mkdir -p "$work/c8/S/$(printf 'dir\377')"
echo latin > "$work/c8/S/$(printf 'dir\377')/$(printf 'caf\351.txt')"
run_case 'name not valid UTF-8' 0 "$work/c8/S" "$work/c8/D"
[ "$(cat "$work/c8/D/$(printf 'dir\377')/$(printf 'caf\351.txt')")" = latin ] || fail "non-UTF-8 name not copied"

# 9. Command lines that describe no backup: exit 1 with AUTO ERROR.
for args in "--auto" "--auto -Source $work/c5/S" "--auto -Source $work/c5/S -Dest" \
            "--auto -Source $work/c5/S -Dest $work/c9 -MaxVer three"; do
  set +e; $bin $args 2>"$work/stderr"; code=$?; set -e
  [ "$code" = 1 ] || fail "'$args' gave exit $code"
  grep -q "AUTO ERROR" "$work/stderr" || fail "'$args' printed no AUTO ERROR"
done
set +e; "$bin" --auto -Source "" -Dest "$work/c9" 2>"$work/stderr"; code=$?; set -e
[ "$code" = 1 ] || fail "an empty source gave exit $code"
[ ! -e "$work/c9" ] || fail "a refused command line created its destination"
echo "ok   command lines without a backup (exit 1)"

# The last two cases need strace to slow down or kill the program; a container may forbid it.
if ! strace -f -qq -o /dev/null true 2>/dev/null; then
  echo "skip two data folders and the kill: strace cannot trace here"
  echo "hostile trees: ok"
  exit 0
fi

# 10. Two runs with different data folders on one destination: the second is refused while the
#     first holds it; nothing is lost.
mkdir -p "$work/c10/S"
for i in $(seq 1 20); do head -c 200000 /dev/urandom > "$work/c10/S/f$i.bin"; done
# Each kernel copy of the first run is slowed down, so the second starts while it runs.
strace -f -qq -o /dev/null -e trace=copy_file_range -e inject=copy_file_range:delay_enter=200000 \
  "$bin" --auto -Source "$work/c10/S" -Dest "$work/c10/D" &
first=$!
for i in $(seq 1 100); do [ -e "$work/c10/D/.kelvorant.lock" ] && break; sleep 0.1; done
set +e
APPDATA="$work/appdata2" XDG_CONFIG_HOME="$work/config2" \
  "$bin" --auto -Source "$work/c10/S" -Dest "$work/c10/D" 2>"$work/stderr"
code=$?
set -e
wait $first || fail "the first run failed"
[ "$code" = 1 ] || fail "the second run was not refused (exit $code)"
grep -q "Backup already running" "$work/stderr" || fail "the second run did not say why"
[ -z "$(rsync -rcn -i "$work/c10/S/" "$work/c10/D/")" ] || fail "the first run's copy differs"
echo "ok   two data folders, one destination"

# 11. A kill between putting the old file aside and renaming the new one into place: the
#     destination path still holds a complete file, and the next run finishes the job.
mkdir -p "$work/c11/S"
head -c 500000 /dev/urandom > "$work/c11/S/big.bin"
"$bin" --auto -Source "$work/c11/S" -Dest "$work/c11/D" || fail "c11 first run"
old_sum="$(md5sum < "$work/c11/D/big.bin")"
head -c 600000 /dev/urandom > "$work/c11/S/big.bin"
# The old file is put aside first (a link, or a rename(2) where there are no links); the new copy
# is then moved into place with renameat/renameat2: the run dies as that call begins.
set +e
strace -f -qq -o /dev/null -e trace=renameat,renameat2 \
  -e inject=renameat,renameat2:signal=KILL:when=1 \
  "$bin" --auto -Source "$work/c11/S" -Dest "$work/c11/D"
code=$?
set -e
[ "$code" != 0 ] || fail "the run was not killed"
[ -f "$work/c11/D/big.bin" ] || fail "no file at the destination path after the kill"
[ "$(md5sum < "$work/c11/D/big.bin")" = "$old_sum" ] || fail "the destination file is not the old one"
"$bin" --auto -Source "$work/c11/S" -Dest "$work/c11/D" || fail "c11 re-run"
cmp -s "$work/c11/S/big.bin" "$work/c11/D/big.bin" || fail "the re-run did not converge"
[ -z "$(ls -A "$work/c11/D" | grep 'kelvorant.tmp' || true)" ] || fail "a temporary file was left"
echo "ok   kill between the two renames"
echo "hostile trees: ok"
