#!/usr/bin/env bash
# Download and folder-archive rows of the LAN bench on a REST instance alone (rest_bench_server):
# /api/download of a 1 GiB random file against nginx's sendfile (wrk -c64, Connection: close,
# rounds interleaved, median) and /api/download-folder of 10,000 files (40 MB) against
# `zip -6 -r -q -`, with the server's RSS growth. Runs in a private network namespace; prints a
# table; never fails on a target.
#
#   bench/lan/transfers.sh     (as root: it installs nginx and wrk when missing)
#
# BUILD_DIR picks the build (default build-bench, Release).
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/../common.sh"

if [ "${KEL_LAN_BENCH_INNER:-}" != 1 ]; then
  kel_bench_install_peers nginx wrk
  kel_bench_build rest_bench_server
  exec unshare -n env KEL_LAN_BENCH_INNER=1 BUILD_DIR="$build" "$0" "$@"
fi

ip link set lo up
exec python3 - "$build/bench/lan/rest_bench_server" "$here" <<'PY'
import json, os, signal, subprocess, sys, tempfile, threading, time
sys.path.insert(0, sys.argv[2])
from nginx_peer import start_nginx
from transfer_rows import transfer_rows

OUR_PORT, NGINX_PORT = 18080, 18090
work = tempfile.mkdtemp(prefix="kel-lan-transfers-")
share = f"{work}/share"
os.makedirs(share)
os.makedirs(f"{work}/appdata/kelVORANT")
with open(f"{work}/appdata/kelVORANT/server_config.json", "w") as f:
    json.dump({"workingFolder": share, "firewallEnabled": False, "readOnly": False}, f)
env = dict(os.environ, APPDATA=f"{work}/appdata", LOCALAPPDATA=f"{work}/local")
server = subprocess.Popen([sys.argv[1], share, str(OUR_PORT)], env=env, stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
# The LAN log shares standard output; the server says "listening" once it serves.
while server.stdout.readline().strip() != "listening":
    assert server.poll() is None, "the server did not start"
threading.Thread(target=lambda: [None for _ in server.stdout], daemon=True).start()
nginx = start_nginx(work, NGINX_PORT, share)
rows = transfer_rows(share, OUR_PORT, NGINX_PORT, server.pid,
                     seconds=int(os.environ.get("SECONDS_PER_RUN", "10")),
                     rounds=int(os.environ.get("ROUNDS", "3")))
print("server exit status:", server.poll())
print(f"{'measure':34} {'ours':>8} {'peer':>8} {'ratio':>8}  {'target':26} note")
for r in rows:
    print(f"{r[0]:34} {r[1]:>8} {r[2]:>8} {r[3]:>8}  {r[4]:26} {r[5]}")
load = os.getloadavg()
print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs "
      "(figures are indicative on a shared machine)")
nginx.send_signal(signal.SIGQUIT)
server.stdin.close()
server.wait(timeout=30)
nginx.wait(timeout=10)
subprocess.run(["rm", "-rf", work])
PY
