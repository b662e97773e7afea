#!/bin/sh
# The real executable's scheduled start under a virtual X server: `kelvorant --auto-widget` with
# a saved profile of one small task shows the widget bottom-right of the screen, copies the task's
# files and ends by itself with code 0; with no saved profile it ends with code 0 as well.
# Usage: auto_widget_e2e.sh /path/to/kelvorant
set -eu
src_bin="$1"
with_x="$(cd "$(dirname "$0")/../support" && pwd)/with_x_server.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# A private copy of the program, so its central log (kept beside the executable) is this test's.
mkdir -p "$work/bin"
cp "$src_bin" "$work/bin/kelvorant"
cp "$(dirname "$src_bin")/kelvorant-desktop" "$work/bin/kelvorant-desktop"
bin="$work/bin/kelvorant"
log="$work/bin/kelVORANT_Central.log"

run_widget() {  # $1: name of the run's folder
  home="$work/$1"
  mkdir -p "$home"
  HOME="$home" APPDATA="$work/appdata_$1" LOCALAPPDATA="$work/local_$1" \
    XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" \
    "$with_x" sh -c '
      "$0" --auto-widget & pid=$!
      found=""
      # Looked for while the program runs (it ends by itself about 4 seconds after start).
      for i in $(seq 1 600); do
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
        tree="$(xwininfo -root -tree 2>/dev/null || true)"
        line="$(printf "%s\n" "$tree" | grep "\"kelVORANT Auto\"" | head -n 1)"
        if [ -n "$line" ] && printf "%s" "$line" | grep -q "+756+900"; then found="$line"; break; fi
      done
      printf "%s\n" "$found" > "$1/widget.txt"
      wait $pid
      echo $? > "$1/code"
    ' "$bin" "$home"
}

# One small task.
mkdir -p "$work/S/sub" "$work/appdata_task/kelVORANT"
printf 'one\n' > "$work/S/one.txt"
printf 'two two\n' > "$work/S/sub/two.txt"
cat > "$work/appdata_task/kelVORANT/config.json" <<JSON
{"backup_paths": [{"source": "$work/S", "destination": "$work/D", "enabled": true}],
 "max_ver": 3, "exclude_patterns": [], "scheduler": "Not Set", "time": "", "theme": "light",
 "language": "en"}
JSON
run_widget task
[ "$(cat "$work/task/code")" = 0 ] || fail "task run exit $(cat "$work/task/code")"
grep -q 'kelVORANT Auto' "$work/task/widget.txt" || fail "no widget window at the bottom right"
grep -q '500x100' "$work/task/widget.txt" || fail "widget not 500x100: $(cat "$work/task/widget.txt")"
cmp -s "$work/S/one.txt" "$work/D/one.txt" || fail "one.txt not copied"
cmp -s "$work/S/sub/two.txt" "$work/D/sub/two.txt" || fail "sub/two.txt not copied"
grep -q 'AUTO WIDGET: Done: 2 copied, 0 failed.' "$log" || fail "done line missing"
# The exit follows the session.
tail -n 1 "$log" | grep -q 'AUTO WIDGET: exiting' || fail "exit line is not the last line"

# No saved profile.
: > "$log"
run_widget empty
[ "$(cat "$work/empty/code")" = 0 ] || fail "empty run exit $(cat "$work/empty/code")"
grep -q 'AUTO WIDGET: No saved profile found.' "$log" || fail "no-profile line missing"
tail -n 1 "$log" | grep -q 'AUTO WIDGET: exiting' || fail "exit line missing after the empty run"
echo "auto-widget end-to-end run: ok"
