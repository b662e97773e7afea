#!/bin/sh
# The real executable's headless run on a small tree: the destination equals the source, a second
# run copies nothing, one edited file leaves one version beside it, a missing source fails.
# Usage: headless_e2e.sh /path/to/kelvorant
set -eu
bin="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export APPDATA="$work/appdata" LOCALAPPDATA="$work/local" XDG_CONFIG_HOME="$work/config"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Only files are copied: a folder reaches the destination with the first file in it.
mkdir -p "$work/S/docs/deep/er" "$work/S/photos"
printf 'root file\n' > "$work/S/readme.txt"
printf 'alpha\n' > "$work/S/docs/a.txt"
printf 'beta beta\n' > "$work/S/docs/deep/er/b.txt"
head -c 300000 /dev/urandom > "$work/S/photos/p.jpg"
touch -d '2 hours ago' "$work/S/docs/a.txt" "$work/S/docs/deep/er/b.txt" "$work/S/readme.txt"

log() { cat "$(dirname "$bin")/kelVORANT_Central.log" "$APPDATA/kelVORANT/kelVORANT_Central.log" 2>/dev/null || true; }

"$bin" --auto -Source "$work/S" -Dest "$work/D" || fail "first run exit $?"
[ -z "$(rsync -rcn -i "$work/S/" "$work/D/")" ] || fail "destination differs after the first run"
log | grep -q 'BACKUP SESSION COMPLETED' || fail "central log lacks the session lines"

"$bin" --auto -Source "$work/S" -Dest "$work/D" || fail "second run exit $?"
log | tail -n 30 | grep -q 'AUTO: No files changed. Everything is up to date.' \
  || fail "second run copied something"

printf 'alpha, edited and longer\n' > "$work/S/docs/a.txt"
"$bin" --auto -Source "$work/S" -Dest "$work/D" || fail "third run exit $?"
[ -z "$(rsync -rcn -i "$work/S/" "$work/D/")" ] || fail "destination differs after the edit"
versions=$(ls "$work/D/docs" | grep -c '^a_[0-9]\{4\}\.[0-9][0-9]\.[0-9][0-9]_.*\.txt$' || true)
[ "$versions" = 1 ] || fail "expected one version file, found $versions"

set +e
"$bin" --auto -Source "$work/missing" -Dest "$work/D"
code=$?
set -e
[ "$code" = 1 ] || fail "missing source gave exit $code"
log | grep -q "AUTO ERROR: Source directory does not exist: $work/missing" \
  || fail "missing source not logged"
echo "headless end-to-end run: ok"
