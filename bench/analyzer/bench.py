"""The analyzer benchmark: generated trees, the real program behind its browser host, curl.

Each row runs the program and its peer interleaved, three times, and prints the medians with the
commit and the load average. Nothing is asserted.
"""
import json
import os
import re
import resource
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request

program, search_bench, work = sys.argv[1], sys.argv[2], os.path.abspath(sys.argv[3])
FILES = int(os.environ.get("FILES", "200000"))
FLAT = min(100_000, FILES)
RUNS = 3
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
src, dst = os.path.join(work, "SRC"), os.path.join(work, "DST")
env = dict(os.environ, APPDATA=os.path.join(work, "appdata"),
           LOCALAPPDATA=os.path.join(work, "local"))


def generate():
    if os.path.isdir(src):
        shutil.rmtree(src)
    if os.path.isdir(dst):
        shutil.rmtree(dst)
    for d in ("appdata", "local"):
        shutil.rmtree(os.path.join(work, d), ignore_errors=True)
    flat = os.path.join(src, "flat")
    os.makedirs(flat)
    for i in range(FLAT):
        with open(os.path.join(flat, f"file_{i:06d}.dat"), "wb") as f:
            f.write(b"x" * (i % 97))
    rest = FILES - FLAT
    for i in range(rest):
        folder = os.path.join(src, "tree", f"d{i // 200:04d}")
        if i % 200 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, f"f{i:06d}.txt"), "wb") as f:
            f.write(b"y" * (i % 53))


def timed(cmd, check=True, **kw):
    start = time.perf_counter()
    out = subprocess.run(cmd, check=check, capture_output=True, **kw).stdout
    return time.perf_counter() - start, out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_host():
    port = free_port()
    host = subprocess.Popen([program], env=dict(env, KELVORANT_UI="browser",
                                                KELVORANT_UI_PORT=str(port)),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        line = host.stdout.readline()
        m = re.search(r"token=([0-9A-Za-z_-]+)", line)
        if m:
            return host, port, m.group(1)
    host.kill()
    raise SystemExit("the browser host printed no address")


def call(port, token, command, args):
    body = json.dumps(args)
    return timed(["curl", "-sS", "--fail-with-body", "-X", "POST",
                  "-H", f"x-kel-token: {token}", "-H", "Content-Type: application/json",
                  "--data-binary", body, f"http://127.0.0.1:{port}/ipc/{command}"])


def call_inner(port, token, command, args):
    """The wall time of the curl run, and the request as curl itself times it (without curl's
    own process start)."""
    wall, out = timed(["curl", "-sS", "--fail-with-body", "-o", "/dev/null", "-w",
                       "%{time_total}", "-X", "POST", "-H", f"x-kel-token: {token}",
                       "-H", "Content-Type: application/json", "--data-binary", json.dumps(args),
                       f"http://127.0.0.1:{port}/ipc/{command}"])
    return wall, float(out)


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def process_cpu(pid):
    """User + system seconds a running process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def compare_rows():
    """The flat-folder compare alone (COMPARE_ONLY=1): a fresh host per round, so its peak RSS is
    the compare's own; wall and CPU (the host's and curl's) beside `find` on both sides."""
    flat_src, flat_dst = os.path.join(src, "flat"), os.path.join(dst, "flat")
    config = {"backup_paths": [{"source": src, "destination": dst}]}
    request = {"request": {"config": config, "taskIndex": 0, "relPath": "flat"}}
    ours, ours_cpu, rss, peer, peer_cpu = [], [], [], [], []
    reply_bytes = 0
    for _ in range(RUNS):
        host, port, token = start_host()
        try:
            host_before, client_before = process_cpu(host.pid), children_cpu()
            t, out = call(port, token, "analyze_space", request)
            ours.append(t)
            ours_cpu.append(process_cpu(host.pid) - host_before + children_cpu() - client_before)
            rss.append(peak_rss_mib(host.pid))
            reply_bytes = len(out)
        finally:
            host.terminate()
            host.wait(timeout=10)
        before = children_cpu()
        t1, _ = timed(["find", flat_src, "-maxdepth", "1", "-printf", "%f %s %T@\n"])
        t2, _ = timed(["find", flat_dst, "-maxdepth", "1", "-printf", "%f %s %T@\n"])
        peer.append(t1 + t2)
        peer_cpu.append(children_cpu() - before)
    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    load = open("/proc/loadavg").read().split()[:3]
    print(f"commit {commit}, load average {' '.join(load)}, flat folder {FLAT} entries a side, "
          f"medians of {RUNS} interleaved runs, reply {reply_bytes} bytes")
    print(f"{'row':<44}{'kel wall':>10}{'kel CPU':>10}{'find wall':>10}{'find CPU':>10}"
          f"{'wall x':>8}{'CPU x':>8}{'RSS MiB':>9}")
    kw, kc, pw, pc = (statistics.median(v) for v in (ours, ours_cpu, peer, peer_cpu))
    print(f"{'analyze_space flat folder, both sides':<44}{kw:>10.3f}{kc:>10.3f}{pw:>10.3f}"
          f"{pc:>10.3f}{kw / pw:>8.2f}{kc / pc:>8.2f}{statistics.median(rss):>9.1f}")


def database_of(folder):
    for base, _, files in os.walk(env["APPDATA"]):
        for name in files:
            if not (name.endswith(".db") or name.endswith(".sqlite") or name.endswith(".sqlite3")):
                continue
            path = os.path.join(base, name)
            out = subprocess.run(["sqlite3", path, "SELECT root FROM volumes"],
                                 capture_output=True, text=True).stdout.split("\n")
            if any(os.path.normpath(r).lower() == os.path.normpath(folder).lower() for r in out if r):
                return path
    return None


CHILDREN_SQL = ("SELECT name, aggregate_size, modified_minute FROM folders WHERE parent_id="
                "(SELECT id FROM folders WHERE rel_path='flat') UNION ALL "
                "SELECT name, size, modified_minute FROM files WHERE folder_id="
                "(SELECT id FROM folders WHERE rel_path='flat')")


def structure_state(db):
    """Whether the index's search structure was complete, as the search rows saw it."""
    if not db:
        return "no database"
    out = subprocess.run(["sqlite3", db, "SELECT built_upto FROM search_build"],
                         capture_output=True, text=True).stdout.split()
    if out and all(v == str(2**63 - 1) for v in out):
        return "complete"
    return "unbuilt (" + ",".join(out) + ")"


QUERIES = ["file", "invoice_1", ".mp3", "file 0001", '"file_0001"', "f001234.txt"]


class EventClock:
    """Reads the host's event stream and notes when each search's first hit arrived."""

    def __init__(self, port, token):
        self.first = {}
        req = urllib.request.Request(f"http://127.0.0.1:{port}/ipc/events",
                                     headers={"x-kel-token": token})
        self.stream = urllib.request.urlopen(req)
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for raw in self.stream:
            if not raw.startswith(b"data:"):
                continue
            msg = json.loads(raw[5:])
            if msg.get("event") == "analyzer_search_result":
                rid = msg["payload"].get("requestId")
                self.first.setdefault(rid, time.perf_counter())


def search_rows(port, token, config, plocate_db):
    clock = EventClock(port, token)
    ours, peer, first_event, inner, client = [], [], [], [], []
    for i, q in enumerate(QUERIES):
        rid = 1000 + i
        start = time.perf_counter()
        t, t_inner = call_inner(port, token, "analyzer_search",
                                {"request": {"config": config, "query": q, "requestId": rid,
                                             "limit": 80}})
        ours.append(t)
        inner.append(t_inner)
        client.append(timed(["curl", "--version"])[0])
        if rid in clock.first:
            first_event.append(clock.first[rid] - start)
        # plocate exits with 1 when nothing matches.
        t, _ = timed(["plocate", "-d", plocate_db, "--limit", "80", "-i", q.strip('"')],
                     check=False)
        peer.append(t)
    # Cancel: a search over both whole sides, stopped by a cancel with a new id.
    cancels = []
    for i in range(20):
        rid = 5000 + 2 * i
        done = []
        body = {"request": {"config": config, "query": "f0", "requestId": rid, "limit": 200,
                            "offset": 1800}}
        th = threading.Thread(target=lambda: done.append(call(port, token, "analyzer_search",
                                                              body)))
        th.start()
        time.sleep(0.02)
        sent = time.perf_counter()
        call(port, token, "cancel_analyzer_search", {"request": {"requestId": rid + 1}})
        th.join()
        cancels.append(time.perf_counter() - sent)
    return ours, peer, first_event, cancels, inner, client


def background_rows(port, token, config):
    body = {"request": {"config": config, "relPath": "", "requestId": 77, "query": "file"}}
    first, _ = call(port, token, "refresh_analyzer_background_index", body)
    again, _ = call(port, token, "refresh_analyzer_background_index", body)
    t1, _ = timed(["find", src, "-printf", "%s\n"])
    t2, _ = timed(["find", dst, "-printf", "%s\n"])
    return first, again, t1 + t2


def percentile_ms(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100.0 * (len(ordered) - 1))))] * 1000.0


def median_ms(values):
    return statistics.median(values) * 1000.0


def main():
    os.makedirs(work, exist_ok=True)
    if os.environ.get("COMPARE_ONLY") == "1":
        if not os.path.isdir(src):
            print(f"generating {FILES} files in {src} ...", flush=True)
            generate()
            shutil.copytree(src, dst, symlinks=True)
            for i, name in enumerate(sorted(os.listdir(os.path.join(dst, "flat")))):
                if i % 100 == 0:
                    with open(os.path.join(dst, "flat", name), "ab") as f:
                        f.write(b"!")
        compare_rows()
        return
    if os.environ.get("KEEP_TREES") == "1" and os.path.isdir(dst):
        print(f"reusing the trees and indexes in {work}", flush=True)
    else:
        print(f"generating {FILES} files per side in {work} ...", flush=True)
        generate()
        seconds, _ = timed([program, "--auto", "-Source", src, "-Dest", dst], env=env)
        print(f"indexed both sides with --auto in {seconds:.1f} s", flush=True)
        # The 1 % difference, made after the backup so that Destination really differs.
        changed = 0
        for base, _, files in os.walk(dst):
            for name in sorted(files):
                changed += 1
                if changed % 100 == 0:
                    with open(os.path.join(base, name), "ab") as f:
                        f.write(b"!")

    host, port, token = start_host()
    rows = []
    try:
        config = {"backup_paths": [{"source": src, "destination": dst}]}
        request = {"request": {"config": config, "taskIndex": 0, "relPath": "flat"}}
        src_db, dst_db = database_of(src), database_of(dst)
        ours, find, ours_idx, sql = [], [], [], []
        reply_bytes = reply_bytes_idx = 0
        for _ in range(RUNS):
            t, out = call(port, token, "analyze_space", request)
            ours.append(t)
            reply_bytes = len(out)
            t1, _ = timed(["find", os.path.join(src, "flat"), "-maxdepth", "1",
                           "-printf", "%f %s %T@\n"])
            t2, _ = timed(["find", os.path.join(dst, "flat"), "-maxdepth", "1",
                           "-printf", "%f %s %T@\n"])
            find.append(t1 + t2)
            t, out = call(port, token, "analyze_space_indexed", request)
            ours_idx.append(t)
            reply_bytes_idx = len(out)
            if src_db and dst_db:
                t1, _ = timed(["sqlite3", src_db, CHILDREN_SQL])
                t2, _ = timed(["sqlite3", dst_db, CHILDREN_SQL])
                sql.append(t1 + t2)
        # A first backup leaves the search structure unbuilt; the first search starts its build
        # in the background and is answered by the scan meanwhile. The search rows below time the
        # built structure; the build itself is a row of its own.
        structure_first = (structure_state(src_db), structure_state(dst_db))
        build_start = time.perf_counter()
        call(port, token, "analyzer_search",
             {"request": {"config": config, "query": "warm", "requestId": 999, "limit": 80}})
        structure_build = None
        while time.perf_counter() - build_start < 900:
            if all(structure_state(db) == "complete" for db in (src_db, dst_db) if db):
                structure_build = time.perf_counter() - build_start
                break
            time.sleep(0.5)
        structure = (structure_state(src_db), structure_state(dst_db))
        plocate_db = os.path.join(work, "plocate.db")
        subprocess.run(["updatedb", "-l", "0", "-U", work, "-o", plocate_db], check=True)
        search_ours, search_peer, first_event, cancels, search_inner, curl_start = search_rows(
            port, token, config, plocate_db)
        pass_first, pass_again, pass_find = background_rows(port, token, config)
        rss_kib = 0
        with open(f"/proc/{host.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    rss_kib = int(line.split()[1])
    finally:
        host.terminate()
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()

    _, bench_json = timed([search_bench, "--benchmark_format=json"])
    ns = {b["name"]: b["ns_per_candidate"] * 1e9 for b in json.loads(bench_json)["benchmarks"]}

    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    load = open("/proc/loadavg").read().split()[:3]
    print()
    print(f"commit {commit}, load average {' '.join(load)}, {FILES} files per side, "
          f"flat folder {FLAT} entries, medians of {RUNS} interleaved runs")
    print(f"search structure after the backup: Source {structure_first[0]}, "
          f"Destination {structure_first[1]}")
    print(f"search structure when searched: Source {structure[0]}, Destination {structure[1]}")
    print(f"{'row':<58}{'kelVORANT':>14}{'peer':>14}{'ratio':>8}  target")
    ratio = median_ms(ours) / median_ms(find)
    print(f"{'analyze_space flat folder vs find A + find B':<58}"
          f"{median_ms(ours):>11.1f} ms{median_ms(find):>11.1f} ms{ratio:>8.2f}  <= 1.50")
    if sql:
        r = median_ms(ours_idx) / median_ms(sql)
        print(f"{'analyze_space_indexed flat folder vs sqlite3 both sides':<58}"
              f"{median_ms(ours_idx):>11.1f} ms{median_ms(sql):>11.1f} ms{r:>8.2f}  (none)")
    else:
        print(f"{'analyze_space_indexed flat folder':<58}{median_ms(ours_idx):>11.1f} ms"
              f"{'no db found':>14}")
    r = median_ms(search_ours) / median_ms(search_peer)
    print(f"{'first page analyzer_search (limit 80), median of 6 queries':<58}"
          f"{median_ms(search_ours):>11.1f} ms{median_ms(search_peer):>11.1f} ms{r:>8.2f}  <= 1.00")
    r = median_ms(search_inner) / median_ms(search_peer)
    print(f"{'  the same request as curl times it (no process start)':<58}"
          f"{median_ms(search_inner):>11.1f} ms{median_ms(search_peer):>11.1f} ms{r:>8.2f}"
          f"  (reported)")
    r = median_ms(curl_start) / median_ms(search_peer)
    print(f"{'  curl --version alone: the client start in the row above':<58}"
          f"{median_ms(curl_start):>11.1f} ms{median_ms(search_peer):>11.1f} ms{r:>8.2f}"
          f"  (reported)")
    if first_event:
        r = median_ms(first_event) / median_ms(search_peer)
        print(f"{'first analyzer_search_result event vs plocate':<58}"
              f"{median_ms(first_event):>11.1f} ms{median_ms(search_peer):>11.1f} ms{r:>8.2f}"
              f"  (reported)")
    if structure_build is not None:
        print(f"{'search structure built in the background, both sides':<58}"
              f"{structure_build * 1000:>11.1f} ms{'':>14}{'':>8}  (reported)")
    print(f"{'background pass at the root, first vs find both sides':<58}"
          f"{pass_first * 1000:>11.1f} ms{pass_find * 1000:>11.1f} ms"
          f"{pass_first / pass_find:>8.2f}  (reported)")
    print(f"{'background pass at the root, again within 45 s':<58}"
          f"{pass_again * 1000:>11.1f} ms{pass_find * 1000:>11.1f} ms"
          f"{pass_again / pass_find:>8.2f}  (reported)")
    print(f"{'cancel -> search reply, p50 / p99 of 20':<58}"
          f"{percentile_ms(cancels, 50):>11.1f} ms{percentile_ms(cancels, 99):>11.1f} ms"
          f"{'':>8}  (reported)")
    for name, value in ns.items():
        print(f"{'search candidate ' + name:<58}{value:>11.0f} ns{'':>14}{'':>8}  (none)")
    print(f"{'reply bytes analyze_space / analyze_space_indexed':<58}"
          f"{reply_bytes:>14}{reply_bytes_idx:>14}")
    print(f"{'peak RSS of the host (VmHWM)':<58}{rss_kib / 1024:>11.1f} MiB")


main()
