"""The LAN REST server against nginx (see run.sh). Runs inside a private network namespace."""

import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

from nginx_peer import start_nginx
from transfer_rows import transfer_rows

UI_PORT = 17070
OUR_PORT = 8080
NGINX_PORT = 18090
ENTRIES = int(os.environ.get("ENTRIES", "10000"))
SOAK_SECONDS = int(os.environ.get("SOAK_SECONDS", "60"))


def wrk(url, seconds, connections=64, script=None):
    # A long time-out: a reply that is slow on a loaded machine is not a socket error.
    cmd = ["wrk", "-t4", f"-c{connections}", f"-d{seconds}s", "--timeout", "30s", "-H",
           "Connection: close"]
    if script:
        cmd += ["-s", script]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    kinds = {}
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        kinds = dict(zip(("connect", "read", "write", "timeout"), (int(x) for x in m.groups())))
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        kinds["non-2xx"] = int(m.group(1))
    wrk.kinds = {k: v for k, v in kinds.items() if v}
    return rps, sum(kinds.values())


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def ipc(token, command, args):
    req = urllib.request.Request(
        f"http://127.0.0.1:{UI_PORT}/ipc/{command}", data=json.dumps(args).encode(),
        headers={"X-Kel-Token": token, "Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, timeout=30) as r:
        return r.read().decode()


def main():
    bin_dir = sys.argv[1]
    work = tempfile.mkdtemp(prefix="kel-lan-bench-")
    os.chmod(work, 0o755)
    env = dict(os.environ, APPDATA=f"{work}/appdata", LOCALAPPDATA=f"{work}/local",
               XDG_CONFIG_HOME=f"{work}/config", KELVORANT_UI="browser",
               KELVORANT_UI_PORT=str(UI_PORT))
    os.makedirs(f"{work}/appdata/kelVORANT")
    src = f"{work}/src"
    os.makedirs(f"{src}/flat")
    for i in range(ENTRIES):
        with open(f"{src}/flat/file{i:05d}.jpg", "wb") as f:
            f.write(b"x" * (i % 97))
    share = f"{work}/share"
    os.makedirs(share)
    # The headless backup copies the folder and indexes the destination, as a user's share is.
    subprocess.run([f"{bin_dir}/kelvorant", "--auto", "-Source", src, "-Dest", share], env=env,
                   check=True, capture_output=True)
    flat = next(os.path.relpath(d, share) for d, _, files in os.walk(share) if len(files) >= ENTRIES)
    with open(f"{work}/appdata/kelVORANT/server_config.json", "w") as f:
        json.dump({"workingFolder": share, "firewallEnabled": False, "readOnly": True}, f)

    prog = subprocess.Popen([f"{bin_dir}/kelvorant-desktop"], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    token = None
    for line in prog.stdout:
        m = re.search(r"token=([0-9a-f]+)", line)
        if m:
            token = m.group(1)
            break
    assert token, "no browser-host address printed"
    threading.Thread(target=lambda: [None for _ in prog.stdout], daemon=True).start()
    assert ipc(token, "start_http_server", {}) == "true"

    nginx = start_nginx(work, NGINX_PORT, share, autoindex=True)

    ours_url = f"http://127.0.0.1:{OUR_PORT}/api/files?path={urllib.request.quote(flat, safe='')}"
    peer_url = f"http://127.0.0.1:{NGINX_PORT}/{urllib.request.quote(flat)}/"
    with urllib.request.urlopen(ours_url) as r:
        listed = len(json.load(r)["files"])
    with urllib.request.urlopen(f"http://127.0.0.1:{OUR_PORT}/api/places") as r:
        indexed = len(json.load(r)) > 0
    results = {"entries": listed, "indexed": indexed, "rounds": []}
    ours_rates, peer_rates, ours_errors = [], [], 0
    for _ in range(3):
        o, oe = wrk(ours_url, 10)
        p, _ = wrk(peer_url, 10)
        ours_rates.append(o)
        peer_rates.append(p)
        ours_errors += oe
        results["rounds"].append({"ours": o, "nginx": p})
    ours, peer = statistics.median(ours_rates), statistics.median(peer_rates)

    pid = prog.pid
    time.sleep(2)
    base_rss, base_fds = rss_kib(pid), fd_count(pid)
    soak_lua = f"{work}/soak.lua"
    with open(soak_lua, "w") as f:
        f.write(f"""
local n = 0
request = function()
  n = n + 1
  if n % 2 == 0 then return wrk.format("GET", "/api/ping") end
  return wrk.format("GET", "/api/files?path={urllib.request.quote(flat, safe='')}")
end
""")
    peak = [base_rss]
    stop = threading.Event()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], rss_kib(pid))
            time.sleep(0.1)

    sampler = threading.Thread(target=sample)
    sampler.start()
    soak_rps, soak_errors = wrk(f"http://127.0.0.1:{OUR_PORT}/", SOAK_SECONDS, script=soak_lua)
    soak_kinds = wrk.kinds
    stop.set()
    sampler.join()
    # Connections still queued when wrk stopped are answered and closed first.
    settle = time.time()
    after_fds = fd_count(pid)
    while after_fds > base_fds and time.time() - settle < 60:
        time.sleep(0.5)
        after_fds = fd_count(pid)
    settled_s = time.time() - settle
    growth_mib = (peak[0] - base_rss) / 1024.0

    load = os.getloadavg()
    rows = [
        ("/api/files 10k (req/s)", f"{ours:.0f}", f"{peer:.0f}", f"{ours / peer:.2f}x",
         ">= 0.80x nginx, 0 errors", f"errors {ours_errors}"),
        ("soak 60 s c=64 (req/s)", f"{soak_rps:.0f}", "-", "-", "0 socket errors",
         f"errors {soak_errors} {soak_kinds or ''}"),
        ("soak RSS growth (MiB)", f"{growth_mib:.1f}", "-", "-", "<= 32 MiB",
         f"idle {base_rss / 1024:.1f} MiB, peak {peak[0] / 1024:.1f} MiB"),
        ("descriptors after soak", str(after_fds), "-", "-", f"= {base_fds}",
         f"after {settled_s:.1f} s"),
    ]
    # Folder archives are refused on a read-only server; the setting acts at the next request.
    with open(f"{work}/appdata/kelVORANT/server_config.json", "w") as f:
        json.dump({"workingFolder": share, "firewallEnabled": False, "readOnly": False}, f)
    rows += transfer_rows(share, OUR_PORT, NGINX_PORT, prog.pid)
    print(f"{'measure':28} {'ours':>10} {'nginx':>10} {'ratio':>8}  {'target':26} note")
    for r in rows:
        print(f"{r[0]:28} {r[1]:>10} {r[2]:>10} {r[3]:>8}  {r[4]:26} {r[5]}")
    print(f"folder: {listed} entries, served from the index: {'yes' if indexed else 'no'}")
    print(f"load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs "
          "(figures are indicative on a shared machine)")
    results.update({"ours_rps": ours, "nginx_rps": peer, "ratio": ours / peer,
                    "errors": ours_errors, "soak_rps": soak_rps, "soak_errors": soak_errors,
                    "soak_error_kinds": soak_kinds,
                    "rss_idle_kib": base_rss, "rss_peak_kib": peak[0], "rss_growth_mib": growth_mib,
                    "fds_before": base_fds, "fds_after": after_fds, "fds_settle_s": settled_s, "loadavg": load})
    out = os.environ.get("OUT", f"/tmp/kel-lan-bench-{int(time.time())}.json")
    with open(out, "w") as f:
        json.dump(results, f, indent=2)
    print(f"json: {out}")

    nginx.send_signal(signal.SIGQUIT)
    prog.send_signal(signal.SIGTERM)
    try:
        prog.wait(timeout=10)
    except subprocess.TimeoutExpired:
        prog.kill()
    nginx.wait(timeout=10)
    if os.environ.get("KEEP") != "1":
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
