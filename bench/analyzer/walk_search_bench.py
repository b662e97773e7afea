"""Search through the real program's browser host with one kept-alive client, timed from the
request to the full reply, against a plain tool on the same tree; wall and CPU time, interleaved
rounds, medians. Nothing is asserted.

    python3 walk_search_bench.py PROGRAM TREE [ROUNDS]

Without INDEXED: a task that was never backed up (TREE is the Source, the Destination does not
exist), so the program walks the tree; the peer is `find -name`.
With INDEXED=DATA_FOLDER DEST=FOLDER: the data folder of an earlier `--auto -Source TREE -Dest
FOLDER` run; both sides are searched through their indexes once the search structure is built;
the peer is `plocate --limit 80` on a database of TREE and FOLDER made here.
"""
import http.client
import json
import os
import re
import resource
import socket
import statistics
import subprocess
import sys
import tempfile
import time

program, tree = sys.argv[1], os.path.abspath(sys.argv[2])
rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 3
indexed = os.environ.get("INDEXED")
QUERIES = (["f0", "f001234.txt", "d0099", "f00 txt", '"f0012"', ".mp3"] if indexed
           else ["f001234.txt", "f0999", "nomatch_at_all", "file 0001"])
work = tempfile.mkdtemp(prefix="kel-walk-search-")
env = dict(os.environ, APPDATA=indexed or os.path.join(work, "appdata"),
           LOCALAPPDATA=os.path.join(work, "local"), KELVORANT_UI="browser")
destination = os.environ.get("DEST") if indexed else os.path.join(work, "never")
plocate_db = os.path.join(work, "plocate.db")
if indexed:
    subprocess.run(["updatedb", "-l", "0", "-U", os.path.commonpath([tree, destination]),
                    "-o", plocate_db], check=True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def process_cpu(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


port = free_port()
host = subprocess.Popen([program], env=dict(env, KELVORANT_UI_PORT=str(port)),
                        stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
token = None
deadline = time.time() + 60
while time.time() < deadline and token is None:
    m = re.search(r"token=([0-9A-Za-z_-]+)", host.stdout.readline())
    if m:
        token = m.group(1)
if token is None:
    host.kill()
    raise SystemExit("the browser host printed no address")
conn = http.client.HTTPConnection("127.0.0.1", port)
config = {"backup_paths": [{"source": tree, "destination": destination}]}


def search(q, rid, limit=80):
    # Each round asks a page size of its own: the program keeps the rows of a repeated index query.
    body = json.dumps({"request": {"config": config, "query": q, "requestId": rid,
                                   "limit": limit}})
    cpu0, t0 = process_cpu(host.pid), time.perf_counter()
    conn.request("POST", "/ipc/analyzer_search", body,
                 {"x-kel-token": token, "Content-Type": "application/json"})
    reply = conn.getresponse().read()
    wall = time.perf_counter() - t0
    return wall, process_cpu(host.pid) - cpu0, len(json.loads(reply))


def find(q):
    cpu0, t0 = children_cpu(), time.perf_counter()
    cmd = (["plocate", "-d", plocate_db, "--limit", "80", "-i", q.strip('"')] if indexed
           else ["find", tree, "-name", f"*{q.split()[0]}*"])
    out = subprocess.run(cmd, capture_output=True).stdout
    return time.perf_counter() - t0, children_cpu() - cpu0, out.count(b"\n")


rows = {q: ([], []) for q in QUERIES}
try:
    search("warm", 1)
    if indexed:
        # The first search after a backup starts building the search structure; time the built one.
        time.sleep(float(os.environ.get("SETTLE", "20")))
    rid = 10
    for r in range(rounds):
        for q in QUERIES:
            rid += 1
            rows[q][0].append(search(q, rid, 80 - r))
            rows[q][1].append(find(q))
finally:
    host.terminate()
    host.wait(timeout=20)

load = " ".join(open("/proc/loadavg").read().split()[:3])
print(f"load average {load}, {rounds} interleaved rounds, medians; tree {tree}")
print(f"{'query':<18}{'kel wall':>10}{'kel cpu':>10}{'hits':>6}{'peer wall':>11}{'peer cpu':>10}"
      f"{'lines':>7}{'wall x':>8}{'cpu x':>7}")
for q, (ours, peer) in rows.items():
    ow = statistics.median(r[0] for r in ours) * 1000
    oc = statistics.median(r[1] for r in ours) * 1000
    pw = statistics.median(r[0] for r in peer) * 1000
    pc = statistics.median(r[1] for r in peer) * 1000
    print(f"{q:<18}{ow:>8.0f}ms{oc:>8.0f}ms{ours[-1][2]:>6}{pw:>9.0f}ms{pc:>8.0f}ms"
          f"{peer[-1][2]:>7}{ow / pw:>8.2f}{oc / max(pc, 1e-9):>7.2f}")
