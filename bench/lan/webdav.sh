#!/bin/sh
# WebDAV server benchmark, in a private network namespace (entered here):
#   1. PROPFIND Depth 1 of a 10,000-entry folder, kelVORANT against apache2 mod_dav serving the
#      same folder from a private configuration: median time per request and XML size.
#   2. A wrk -c64 soak of PROPFIND and GET on webdavPort: errors, RSS growth and descriptors.
# Figures are indicative: other work on the machine shows in them.
# Usage: bench/lan/webdav.sh /path/to/kelvorant [soak seconds, default 60]
set -eu
if [ "${KEL_PRIVATE_NET:-}" != 1 ]; then
  exec env KEL_PRIVATE_NET=1 unshare -n sh -c 'ip link set lo up && exec "$0" "$@"' "$0" "$@"
fi
bin="$(realpath "$1")"
soak="${2:-60}"
here="$(cd "$(dirname "$0")" && pwd)"
need=""
command -v wrk > /dev/null || need="$need wrk"
[ -x /usr/sbin/apache2 ] || need="$need apache2"
if [ -n "$need" ]; then
  # shellcheck disable=SC2086
  flock /tmp/kel-apt.lock apt-get install -y $need > /dev/null
fi

work="$(mktemp -d)"
host_pid=""
apache_conf=""
cleanup() {
  [ -n "$host_pid" ] && kill "$host_pid" 2> /dev/null || true
  [ -n "$apache_conf" ] && /usr/sbin/apache2 -f "$apache_conf" -k stop 2> /dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME="$work/home" APPDATA="$work/appdata" LOCALAPPDATA="$work/local" \
  XDG_CONFIG_HOME="$work/config"
mkdir -p "$HOME" "$APPDATA/kelVORANT" "$work/share/big" "$work/bin"
python3 - "$work/share/big" <<'PY'
import os, sys
for i in range(10000):
    with open(os.path.join(sys.argv[1], f"file {i:05d} & more.txt"), "w") as f:
        f.write("x" * (i % 512))
PY
head -c 1048576 /dev/urandom > "$work/share/one-mib.bin"
cp "$bin" "$(dirname "$bin")/kelvorant-desktop" "$work/bin/"
cat > "$APPDATA/kelVORANT/server_config.json" << EOF
{"workingFolder": "$work/share", "readOnly": true, "firewallEnabled": false,
 "webdavEnabled": true, "webdavPort": 8081}
EOF
KELVORANT_UI=browser "$work/bin/kelvorant" > "$work/host.out" 2>&1 &
host_pid=$!

# apache2 with mod_dav on the same folder, from a configuration of its own.
mods=/usr/lib/apache2/modules
mkdir -p "$work/apache/logs" "$work/apache/run"
apache_conf="$work/apache/apache2.conf"
cat > "$apache_conf" << EOF
ServerRoot "$work/apache"
Listen 127.0.0.1:8091
PidFile "$work/apache/run/apache2.pid"
ErrorLog "$work/apache/logs/error.log"
LoadModule mpm_event_module $mods/mod_mpm_event.so
LoadModule authz_core_module $mods/mod_authz_core.so
LoadModule dav_module $mods/mod_dav.so
LoadModule dav_fs_module $mods/mod_dav_fs.so
LoadModule unixd_module $mods/mod_unixd.so
User root
Group root
DavLockDB "$work/apache/davlock"
DocumentRoot "$work/share"
<Directory "$work/share">
  Dav On
  Require all granted
</Directory>
EOF
/usr/sbin/apache2 -f "$apache_conf" -k start

wait_port() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null -X OPTIONS "http://127.0.0.1:$1/" && return 0
    sleep 0.1
  done
  echo "port $1 did not come up" >&2
  exit 1
}
wait_port 8081
wait_port 8091

median_propfind() {  # port → "median_ms bytes"
  for _ in $(seq 1 21); do
    curl -s -o "$work/xml" -w '%{time_total} %{size_download}\n' -X PROPFIND -H 'Depth: 1' \
      "http://127.0.0.1:$1/big/"
  done | sort -n | awk '{ t[NR] = $1; s = $2 } END { printf "%.1f %d\n", t[11] * 1000, s }'
}
kel=$(median_propfind 8081)
apache=$(median_propfind 8091)
echo "| row | kelVORANT | apache2 mod_dav | ratio (target <= 1.5) |"
echo "|---|---|---|---|"
echo "$kel $apache" | awk '{ printf "| PROPFIND Depth 1, 10,000 entries: median ms | %s | %s | %.2f |\n", $1, $3, $1 / $3
                             printf "| PROPFIND Depth 1, 10,000 entries: XML bytes | %s | %s | |\n", $2, $4 }'

# The soak: the process that serves is the desktop half of the program.
server_pid=$(ss -ltnpH 'sport = :8081' | sed -n 's/.*pid=\([0-9]*\).*/\1/p' | head -1)
rss() { awk '/^VmRSS/ { print $2 }' "/proc/$server_pid/status"; }
fds() { ls "/proc/$server_pid/fd" | wc -l; }
rss_before=$(rss)
fds_before=$(fds)
cat > "$work/propfind.lua" << 'EOF'
wrk.method = "PROPFIND"
wrk.headers["Depth"] = "1"
EOF
half=$((soak / 2))
wrk -c64 -t4 -d"${half}s" -s "$work/propfind.lua" http://127.0.0.1:8081/ > "$work/wrk1" 2>&1
wrk -c64 -t4 -d"${half}s" http://127.0.0.1:8081/one-mib.bin > "$work/wrk2" 2>&1
sleep 2
rss_after=$(rss)
fds_after=$(fds)
errors() {
  awk '/Socket errors/ { gsub(/,/, ""); e += $4 + $6 + $8 + $10 } /Non-2xx/ { e += $5 } END { print e + 0 }' "$1"
}
reqs() { awk '/Requests\/sec/ { print $2 }' "$1"; }
echo
echo "| soak (${soak} s, wrk -c64) | value | target |"
echo "|---|---|---|"
echo "| PROPFIND Depth 1 requests/s | $(reqs "$work/wrk1") | |"
echo "| GET 1 MiB requests/s | $(reqs "$work/wrk2") | |"
echo "| errors (socket + non-2xx) | $(($(errors "$work/wrk1") + $(errors "$work/wrk2"))) | 0 |"
echo "| RSS growth KiB | $((rss_after - rss_before)) | <= 32768 |"
echo "| descriptors before / after | $fds_before / $fds_after | back to baseline |"
