# Shared by the analyzer's host tests (sourced): a private data folder, the browser host started
# with its event stream read into $work/events, and ipc() posting a command as the pages post it.
# The sourcing script sets $bin and $work and calls start_host once its files are in place.
host_pid=""
events_pid=""
cleanup() {
  for p in $events_pid $host_pid; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
export APPDATA="$work/appdata" LOCALAPPDATA="$work/local" XDG_CONFIG_HOME="$work/config"
fail() { echo "FAIL: $*" >&2; exit 1; }

start_host() {
  KELVORANT_UI=browser "$bin" > "$work/host.out" 2>/dev/null &
  host_pid=$!
  url=""
  for _ in $(seq 1 100); do
    url=$(grep -o 'http://127.0.0.1:[0-9]*/index.html?token=[^[:space:]]*' "$work/host.out" || true)
    [ -n "$url" ] && break
    sleep 0.1
  done
  [ -n "$url" ] || fail "the browser host printed no address"
  port=$(echo "$url" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')
  token=$(echo "$url" | sed 's|.*token=||')
  curl -sS -N -H "x-kel-token: $token" "http://127.0.0.1:$port/ipc/events" > "$work/events" &
  events_pid=$!
}

ipc() {
  curl -sS -o "$work/reply" -w '%{http_code}' -X POST -H "x-kel-token: $token" \
    -H 'Content-Type: application/json' --data-binary "$2" "http://127.0.0.1:$port/ipc/$1"
}
