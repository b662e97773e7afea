# Sourced by the end-to-end scripts: starts "$bin" as the browser host and sets host_pid, port
# and token from the address it prints. Needs $work and fail().
start_browser_host() {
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
}
