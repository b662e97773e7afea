#!/usr/bin/env python3
"""Times the headless backup run (kelvorant --auto) against cp -a and rsync -a on generated trees.

    bench/backup/bench.py KELVORANT_BINARY WORK_FOLDER [WORK_FOLDER ...]

Each WORK_FOLDER (for example one on disk and one on tmpfs) gets its own tree and its own table.
Every scenario runs ROUNDS (3) times, kelVORANT and its peer interleaved with the order rotated
from round to round; the table shows medians of wall time and of CPU time (user + system, the
program's threads and children), the ratios kelVORANT / peer, the peak resident set
size of each program (taken from its own process, not from this script) and, from one extra run
under `strace -c -f` per scenario, system calls per file of the tree.

Scenarios: first copy (cp -a); no change with the index present (rsync -a, second run); no change
with the index deleted (rsync -a); 1 % of the small files changed (rsync -a); 10 % changed with
-MaxVer 3 (rsync -a --backup); 1,000 of 10,000 files of one folder changed with -MaxVer 3
(rsync -a --backup). After each scenario every destination is checked against the source with
`rsync -rcn`.

SCENARIOS (labels or their beginnings, separated by ";") runs only those scenarios.

Tree: FOLDERS (10000) folders holding SMALL_FILES (100000) small files, plus LARGE_FILES (200)
files of LARGE_MIB (4) MiB; ONE_FOLDER (10000) files in one folder for the last scenario.
"""
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FOLDERS = int(os.environ.get("FOLDERS", "10000"))
SMALL_FILES = int(os.environ.get("SMALL_FILES", "100000"))
LARGE_FILES = int(os.environ.get("LARGE_FILES", "200"))
LARGE_MIB = int(os.environ.get("LARGE_MIB", "4"))
ONE_FOLDER = int(os.environ.get("ONE_FOLDER", "10000"))
ROUNDS = int(os.environ.get("ROUNDS", "3"))
STRACE = os.environ.get("STRACE", "1") != "0" and shutil.which("strace") is not None
# Labels (or their beginnings) of the scenarios to run, separated by ";" (labels hold commas).
SCENARIOS = [s for s in os.environ.get("SCENARIOS", "").split(";") if s]


def small_path(src, i):
    return os.path.join(src, "d%03d" % (i % FOLDERS // 100), "f%05d" % (i % FOLDERS),
                        "s%06d.txt" % i)


def age(root):
    # Everything older than this minute, so changes made by the scenarios fall in another one.
    past = time.time() - 3600
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (past, past))
    os.utime(root, (past, past))


def generate(src):
    rng = random.Random(7)
    for i in range(SMALL_FILES):
        p = small_path(src, i)
        if i < FOLDERS:
            os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(rng.randbytes(rng.randint(100, 4000)))
    os.makedirs(os.path.join(src, "large"), exist_ok=True)
    for i in range(LARGE_FILES):
        with open(os.path.join(src, "large", "l%03d.bin" % i), "wb") as f:
            f.write(os.urandom(LARGE_MIB << 20))
    age(src)


def generate_one_folder(src):
    rng = random.Random(8)
    os.makedirs(src, exist_ok=True)
    for i in range(ONE_FOLDER):
        with open(os.path.join(src, "n%05d.txt" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(100, 4000)))
    age(src)


def change_small(src, share, seed):
    rng = random.Random(seed)
    count = int(SMALL_FILES * share)
    for i in rng.sample(range(SMALL_FILES), count):
        with open(small_path(src, i), "ab") as f:
            f.write(b"changed %d\n" % seed)
    return count


def change_one_folder(src, count, seed):
    rng = random.Random(seed)
    for i in rng.sample(range(ONE_FOLDER), count):
        with open(os.path.join(src, "n%05d.txt" % i), "ab") as f:
            f.write(b"changed %d\n" % seed)
    return count


def timed(argv, env=None):
    """Wall seconds, peak RSS (MiB) and CPU seconds (user + system, children included) of one
    command, measured on the command's own process."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s exited with %d" % (" ".join(argv), code))
    return seconds, usage.ru_maxrss / 1024.0, usage.ru_utime + usage.ru_stime


def syscalls(argv, env=None):
    """Total system calls of one run under strace -c -f (threads and children included)."""
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as out:
        subprocess.run(["strace", "-c", "-f", "-o", out.name] + argv, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env, check=True)
        text = out.read()
    m = re.search(r"^[\d.\s]+?\s(\d+)\s+(?:\d+\s+)?total$", text, re.M)
    return int(m.group(1)) if m else 0


def same(src, dst):
    out = subprocess.run(["rsync", "-rcn", "-i", src + "/", dst + "/"], capture_output=True,
                         text=True, check=True).stdout
    # Version files the programs keep beside replaced files are not in the source.
    return out.strip() == ""


class Bench:
    def __init__(self, kel, work):
        self.kel = kel
        self.work = work
        self.src = os.path.join(work, "src")
        self.one = os.path.join(work, "one")
        self.env = dict(os.environ, APPDATA=os.path.join(work, "appdata"),
                        LOCALAPPDATA=os.path.join(work, "local"))
        self.rows = []
        self.loads = []  # the 1-minute load average after each scenario (other work shares the machine)
        self.seed = 100

    def dst(self, name):
        return os.path.join(self.work, name)

    def kel_argv(self, src, dst, max_ver=3):
        return [self.kel, "--auto", "-MaxVer", str(max_ver), "-Source", src, "-Dest", dst]

    def drop_index(self):
        shutil.rmtree(self.env["APPDATA"], ignore_errors=True)
        shutil.rmtree(self.env["LOCALAPPDATA"], ignore_errors=True)

    def scenario(self, label, files, prepare, kel_argv, peer_name, peer_argv, check):
        """prepare(round) sets the round up; kel_argv/peer_argv give the two command lines."""
        if SCENARIOS and not any(label.startswith(s) for s in SCENARIOS):
            return
        kel_runs, peer_runs = [], []
        for r in range(ROUNDS):
            prepare(r)
            order = [("kel", kel_argv, kel_runs), ("peer", peer_argv, peer_runs)]
            if r % 2:
                order.reverse()
            for name, argv, runs in order:
                subprocess.run(["sync"])
                runs.append(timed(argv(), self.env if name == "kel" else None))
        kel_calls = peer_calls = 0
        if STRACE:
            prepare(ROUNDS)
            kel_calls = syscalls(kel_argv(), self.env)
            peer_calls = syscalls(peer_argv())
        ok = all(same(s, d) for s, d in check)
        k = statistics.median(t for t, _, _ in kel_runs)
        p = statistics.median(t for t, _, _ in peer_runs)
        kc = statistics.median(c for _, _, c in kel_runs)
        pc = statistics.median(c for _, _, c in peer_runs)
        self.rows.append((label, peer_name, k, p, kc, pc, max(m for _, m, _ in kel_runs),
                          max(m for _, m, _ in peer_runs), kel_calls / files, peer_calls / files,
                          ok))
        self.loads.append(os.getloadavg()[0])
        print("  %-34s kelVORANT %.3f s (CPU %.3f s), %s %.3f s (CPU %.3f s), load %.1f%s" %
              (label, k, kc, peer_name, p, pc, self.loads[-1],
               "" if ok else "  DESTINATION DIFFERS"), flush=True)

    def run(self):
        if not os.path.isdir(self.src):
            print("Generating %d small files in %d folders and %d x %d MiB in %s" %
                  (SMALL_FILES, FOLDERS, LARGE_FILES, LARGE_MIB, self.src), flush=True)
            generate(self.src)
        if not os.path.isdir(self.one):
            generate_one_folder(self.one)
        tree_files = SMALL_FILES + LARGE_FILES
        kel_d, cp_d, rs_d = self.dst("kel"), self.dst("cp"), self.dst("rsync")
        kel_one, rs_one = self.dst("kel-one"), self.dst("rsync-one")
        src = self.src

        def fresh(r):
            for d in (kel_d, cp_d):
                shutil.rmtree(d, ignore_errors=True)
            self.drop_index()

        self.scenario("first copy", tree_files, fresh, lambda: self.kel_argv(src, kel_d), "cp -a",
                      lambda: ["cp", "-a", src + "/.", cp_d], [(src, kel_d), (src, cp_d)])

        rsync = lambda *extra: (lambda: ["rsync", "-a"] + list(extra) + [src + "/", rs_d + "/"])
        subprocess.run(["rsync", "-a", src + "/", rs_d + "/"], check=True)
        subprocess.run(self.kel_argv(src, kel_d), env=self.env, stdout=subprocess.DEVNULL,
                       check=True)
        self.scenario("no change, index present", tree_files, lambda r: None,
                      lambda: self.kel_argv(src, kel_d), "rsync -a", rsync(),
                      [(src, kel_d), (src, rs_d)])
        self.scenario("no change, index deleted", tree_files, lambda r: self.drop_index(),
                      lambda: self.kel_argv(src, kel_d), "rsync -a", rsync(),
                      [(src, kel_d), (src, rs_d)])
        # Leave an index for the change scenarios.
        subprocess.run(self.kel_argv(src, kel_d), env=self.env, stdout=subprocess.DEVNULL,
                       check=True)

        def changed(share):
            def prepare(r):
                self.seed += 1
                change_small(src, share, self.seed)
            return prepare

        self.scenario("1 % changed", tree_files, changed(0.01), lambda: self.kel_argv(src, kel_d),
                      "rsync -a", rsync(), [(src, kel_d), (src, rs_d)])
        self.scenario("10 % changed, -MaxVer 3", tree_files, changed(0.10),
                      lambda: self.kel_argv(src, kel_d, 3), "rsync -a --backup",
                      lambda: ["rsync", "-a", "--backup", "--suffix=_v%d" % self.seed,
                               src + "/", rs_d + "/"], [(src, kel_d), (src, rs_d)])

        subprocess.run(["rsync", "-a", self.one + "/", rs_one + "/"], check=True)
        subprocess.run(self.kel_argv(self.one, kel_one), env=self.env, stdout=subprocess.DEVNULL,
                       check=True)

        def one_folder(r):
            self.seed += 1
            change_one_folder(self.one, min(1000, ONE_FOLDER), self.seed)

        self.scenario("1,000 of %d in one folder, 3 vers" % ONE_FOLDER, ONE_FOLDER, one_folder,
                      lambda: self.kel_argv(self.one, kel_one, 3), "rsync -a --backup",
                      lambda: ["rsync", "-a", "--backup", "--suffix=_v%d" % self.seed,
                               self.one + "/", rs_one + "/"],
                      [(self.one, kel_one), (self.one, rs_one)])

    def table(self):
        print()
        print("%d small files in %d folders + %d x %d MiB, %s; medians of %d rounds" %
              (SMALL_FILES, FOLDERS, LARGE_FILES, LARGE_MIB, self.work, ROUNDS))
        print("| scenario | peer | kelVORANT s | peer s | ratio | CPU kel s | CPU peer s | CPU ratio |"
              " RSS kel MiB | RSS peer MiB | syscalls/file kel | peer | same | load |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for (label, peer, k, p, kc, pc, km, pm, ks, ps, ok), load in zip(self.rows, self.loads):
            print("| %s | %s | %.3f | %.3f | %.2f× | %.3f | %.3f | %.2f× | %.0f | %.0f | %.1f |"
                  " %.1f | %s | %.1f |" %
                  (label, peer, k, p, k / p if p else 0, kc, pc, kc / pc if pc else 0, km, pm,
                   ks, ps, "yes" if ok else "NO", load))
        print(flush=True)


def main():
    kel = sys.argv[1]
    for work in sys.argv[2:]:
        os.makedirs(work, exist_ok=True)
        print("== %s" % work, flush=True)
        bench = Bench(kel, work)
        bench.run()
        bench.table()


if __name__ == "__main__":
    main()
