"""The analyzer's file operations through the real program's browser host, against cp, rsync and
gio trash on generated trees. Each row runs both sides on identical fresh trees; medians of RUNS
runs are printed with the commit and the load average. Nothing is asserted.

  python3 ops_bench.py PROGRAM WORK_FOLDER
COPY_FILES (default 10,000), MIRROR_FILES (default 200,000) and RUNS (default 3) size the rows.
"""
import json
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import time

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
COPY_FILES = int(os.environ.get("COPY_FILES", "10000"))
MIRROR_FILES = int(os.environ.get("MIRROR_FILES", "200000"))
RUNS = int(os.environ.get("RUNS", "3"))
root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
env = dict(os.environ, APPDATA=os.path.join(work, "appdata"),
           LOCALAPPDATA=os.path.join(work, "local"), XDG_DATA_HOME=os.path.join(work, "xdg"))


def timed(cmd, **kw):
    start = time.perf_counter()
    out = subprocess.run(cmd, check=True, capture_output=True, **kw).stdout
    return time.perf_counter() - start, out


def make_tree(folder, files, per_folder=200):
    for i in range(files):
        sub = os.path.join(folder, f"d{i // per_folder:04d}")
        if i % per_folder == 0:
            os.makedirs(sub, exist_ok=True)
        with open(os.path.join(sub, f"f{i:06d}.dat"), "wb") as f:
            f.write(b"z" * (100 + i % 4000))


def touch_every(folder, step, payload=b"!", ahead=120):
    """Appends to every step-th file and moves its time `ahead` seconds past now, so that the
    change shows in the modification minute at once."""
    when = time.time() + ahead
    n = 0
    for base, _, files in sorted(os.walk(folder)):
        for name in sorted(files):
            n += 1
            if n % step == 0:
                with open(os.path.join(base, name), "ab") as f:
                    f.write(payload)
                os.utime(os.path.join(base, name), (when, when))


def fresh(*paths):
    for p in paths:
        shutil.rmtree(p, ignore_errors=True)


def start_host():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    host = subprocess.Popen([program], env=dict(env, KELVORANT_UI="browser",
                                                KELVORANT_UI_PORT=str(port)),
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    deadline = time.time() + 60
    while time.time() < deadline:
        m = re.search(r"token=([0-9A-Za-z_-]+)", host.stdout.readline())
        if m:
            return host, port, m.group(1)
    host.kill()
    raise SystemExit("the browser host printed no address")


def call(port, token, command, request):
    body = json.dumps({"request": request})
    t, out = timed(["curl", "-sS", "--fail-with-body", "-X", "POST", "-H", f"x-kel-token: {token}",
                    "-H", "Content-Type: application/json", "--data-binary", body,
                    f"http://127.0.0.1:{port}/ipc/{command}"])
    return t, out.decode()


def med(values):
    return statistics.median(values) * 1000.0


def main():
    os.makedirs(work, exist_ok=True)
    fresh(os.path.join(work, "xdg"))
    host, port, token = start_host()
    rows = []
    try:
        a, b, peer_a, peer_b = (os.path.join(work, n) for n in ("A", "B", "PA", "PB"))

        def config(src, dst):
            return {"config": {"backup_paths": [{"source": src, "destination": dst}],
                               "max_ver": 0}, "taskIndex": 0}

        # Copy a 10k-file folder to an empty Destination.
        ours, peer = [], []
        for _ in range(RUNS):
            fresh(a, b, peer_b)
            make_tree(os.path.join(a, "big"), COPY_FILES)
            os.makedirs(b)
            os.makedirs(peer_b)
            t, _ = call(port, token, "analyzer_copy_to_destination",
                        dict(config(a, b), relPath="", names=["big"], side="source"))
            ours.append(t)
            subprocess.run(["sync"])
            t, _ = timed(["cp", "-a", os.path.join(a, "big"), peer_b])
            peer.append(t)
        rows.append((f"copy a {COPY_FILES}-file folder to Destination vs cp -a", ours, peer,
                     "<= 1.20"))

        # Mirror: initial, no change, 1 % rewritten, 1 % extra; rsync on an identical pair.
        fresh(a, b, peer_b)
        make_tree(os.path.join(a, "m"), MIRROR_FILES)
        os.makedirs(os.path.join(b, "m"))
        os.makedirs(os.path.join(peer_b, "m"))
        request = dict(config(a, b), relPath="m", side="source", mode="mirror")
        rsync = ["rsync", "-a", "--delete", os.path.join(a, "m") + "/", os.path.join(peer_b, "m")]
        t, _ = call(port, token, "analyzer_mirror_folder", request)
        tp, _ = timed(rsync)
        rows.append((f"mirror initial {MIRROR_FILES} files vs rsync -a --delete", [t], [tp],
                     "(none)"))
        ours, peer = [], []
        for _ in range(RUNS):
            ours.append(call(port, token, "analyzer_mirror_folder", request)[0])
            peer.append(timed(rsync)[0])
        rows.append(("mirror, no change vs rsync -a --delete", ours, peer, "(none)"))
        ours, peer = [], []
        for run in range(RUNS):
            touch_every(os.path.join(a, "m"), 100, payload=b"%d" % run, ahead=120 * (run + 1))
            ours.append(call(port, token, "analyzer_mirror_folder", request)[0])
            peer.append(timed(rsync)[0])
        rows.append(("mirror, 1 % of files rewritten vs rsync -a --delete", ours, peer, "<= 1.50"))
        ours, peer = [], []
        for run in range(1):
            for side in (os.path.join(b, "m"), os.path.join(peer_b, "m")):
                n = 0
                for base, _, files in sorted(os.walk(side)):
                    for name in sorted(files):
                        n += 1
                        if n % 100 == 0:
                            with open(os.path.join(base, "extra_" + name), "wb") as f:
                                f.write(b"x")
            ours.append(call(port, token, "analyzer_mirror_folder", request)[0])
            peer.append(timed(rsync)[0])
        rows.append(("mirror, 1 % extra (includes Trash) vs rsync -a --delete", ours, peer,
                     "(none)"))

        # Sync, 1 % newer on each side; rsync -au both ways on an identical pair.
        fresh(peer_a)
        shutil.copytree(a, peer_a, symlinks=True)
        for side_a, side_b in ((a, b), (peer_a, peer_b)):
            touch_every(os.path.join(side_a, "m"), 100, b"a", ahead=1200)
            touch_every(os.path.join(side_b, "m"), 101, b"b", ahead=1300)
        t, _ = call(port, token, "analyzer_sync_folder",
                    dict(config(a, b), relPath="m", side="source", mode="sync"))
        t1, _ = timed(["rsync", "-au", os.path.join(peer_a, "m") + "/", os.path.join(peer_b, "m")])
        t2, _ = timed(["rsync", "-au", os.path.join(peer_b, "m") + "/", os.path.join(peer_a, "m")])
        rows.append(("sync, 1 % per side vs rsync -au both ways", [t], [t1 + t2], "(none)"))

        # Delete 1 file and 1000 files to the Trash vs gio trash.
        d = os.path.join(b, "m", "d0000")
        names = sorted(os.listdir(d))[:1]
        t, _ = call(port, token, "analyzer_delete",
                    dict(config(a, b), relPath="m/d0000", names=names, side="destination"))
        pd = os.path.join(peer_b, "m", "d0000")
        tp, _ = timed(["gio", "trash", os.path.join(pd, names[0])], env=env)
        rows.append(("delete 1 file vs gio trash", [t], [tp], "(none)"))
        victims = []
        for base, _, files in sorted(os.walk(os.path.join(b, "m"))):
            if len(victims) >= 1000:
                break
            victims.extend(os.path.join(base, f) for f in sorted(files)[:200])
        victims = victims[:1000]
        by_folder = {}
        for v in victims:
            by_folder.setdefault(os.path.dirname(v), []).append(os.path.basename(v))
        start = time.perf_counter()
        for folder, names in by_folder.items():
            rel = os.path.relpath(folder, b)
            call(port, token, "analyzer_delete",
                 dict(config(a, b), relPath=rel, names=names, side="destination"))
        t = time.perf_counter() - start
        peer_victims = [os.path.join(peer_b, os.path.relpath(v, b)) for v in victims]
        tp, _ = timed(["gio", "trash"] + [p for p in peer_victims if os.path.exists(p)], env=env)
        rows.append(("delete 1000 files vs gio trash", [t], [tp], "(none)"))
    finally:
        host.terminate()
        try:
            host.wait(timeout=10)
        except subprocess.TimeoutExpired:
            host.kill()

    commit = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip()
    load = " ".join(open("/proc/loadavg").read().split()[:3])
    print()
    print(f"commit {commit}, load average {load}, medians of up to {RUNS} runs")
    print(f"{'row':<62}{'kelVORANT':>13}{'peer':>13}{'ratio':>8}  target")
    for name, ours, peer, target in rows:
        print(f"{name:<62}{med(ours):>10.0f} ms{med(peer):>10.0f} ms"
              f"{med(ours) / med(peer):>8.2f}  {target}")


main()
