#!/bin/sh
# Runs a command with DISPLAY set to a virtual X server of its own, which ends with the command.
# The server picks a free display number itself (-displayfd), so servers started at the same
# moment, even by other builds on this machine, never share one; xvfb-run -a only looks for a
# lock file first and can hand two runs the same number.
# Usage: with_x_server.sh command [args...]
set -u
dir="$(mktemp -d)"
xpid=""
cleanup() {
  if [ -n "$xpid" ]; then kill "$xpid" 2>/dev/null; wait "$xpid" 2>/dev/null; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$dir/display" 2>"$dir/server.log" &
xpid=$!
# The number is written once the server accepts clients.
tries=0
until grep -q '^[0-9][0-9]*$' "$dir/display" 2>/dev/null; do
  if ! kill -0 "$xpid" 2>/dev/null; then
    cat "$dir/server.log" >&2
    echo "with_x_server: the virtual X server ended before it was ready" >&2
    exit 1
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 1200 ]; then
    echo "with_x_server: the virtual X server was not ready after 120 s" >&2
    exit 1
  fi
  sleep 0.1
done
DISPLAY=":$(cat "$dir/display")" "$@"
