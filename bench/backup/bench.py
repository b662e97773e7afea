#!/usr/bin/env python3
"""Times the headless backup run (kelvorant --auto) against rsync and cp -a on a generated tree.

Scenarios: first copy, re-run with nothing changed, 1 % of the small files changed, 10 % changed
with version count 3 (rsync then keeps the replaced files with --backup --suffix). After each
scenario every destination is checked against the source with `rsync -rcn`.

    bench/backup/bench.py KELVORANT_BINARY WORK_FOLDER

FOLDERS (10000) folders holding SMALL_FILES (100000) small files, plus LARGE_FILES (200) files of
LARGE_MIB (4) MiB. Prints seconds, ratios and the peak resident set size of each run.
"""
import os
import random
import shutil
import subprocess
import sys
import time

FOLDERS = int(os.environ.get("FOLDERS", "10000"))
SMALL_FILES = int(os.environ.get("SMALL_FILES", "100000"))
LARGE_FILES = int(os.environ.get("LARGE_FILES", "200"))
LARGE_MIB = int(os.environ.get("LARGE_MIB", "4"))


def generate(src):
    rng = random.Random(7)
    for i in range(SMALL_FILES):
        d = os.path.join(src, "d%03d" % (i % FOLDERS // 100), "f%05d" % (i % FOLDERS))
        if i < FOLDERS:
            os.makedirs(d, exist_ok=True)
        with open(os.path.join(d, "s%06d.txt" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(100, 4000)))
    os.makedirs(os.path.join(src, "large"), exist_ok=True)
    for i in range(LARGE_FILES):
        with open(os.path.join(src, "large", "l%03d.bin" % i), "wb") as f:
            f.write(os.urandom(LARGE_MIB << 20))
    # Everything older than this minute, so changes made by the scenarios fall in another one.
    past = time.time() - 3600
    for dirpath, dirnames, filenames in os.walk(src):
        for name in filenames + dirnames:
            os.utime(os.path.join(dirpath, name), (past, past))
    os.utime(src, (past, past))


def change(src, share, seed):
    rng = random.Random(seed)
    count = int(SMALL_FILES * share)
    for i in rng.sample(range(SMALL_FILES), count):
        d = os.path.join(src, "d%03d" % (i % FOLDERS // 100), "f%05d" % (i % FOLDERS))
        with open(os.path.join(d, "s%06d.txt" % i), "ab") as f:
            f.write(b"changed %d\n" % seed)
    return count


def timed(argv, env=None):
    """Seconds and peak RSS (MiB) of one command; fails loudly on a non-zero exit."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, env=env)
    _, status, usage = os.wait4(proc.pid, 0)
    seconds = time.monotonic() - start
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit("%s exited with %d" % (argv[0], code))
    return seconds, usage.ru_maxrss / 1024.0


def same(src, dst):
    out = subprocess.run(["rsync", "-rcn", "-i", src + "/", dst + "/"], capture_output=True,
                         text=True, check=True).stdout
    return out.strip() == ""


def main():
    kel, work = sys.argv[1], sys.argv[2]
    src = os.path.join(work, "src")
    if not os.path.isdir(src):
        print("Generating %d small files in %d folders and %d x %d MiB in %s" %
              (SMALL_FILES, FOLDERS, LARGE_FILES, LARGE_MIB, src), flush=True)
        generate(src)
    for name in ("kel", "rsync", "cp"):
        shutil.rmtree(os.path.join(work, name), ignore_errors=True)
    env = dict(os.environ, APPDATA=os.path.join(work, "appdata"),
               LOCALAPPDATA=os.path.join(work, "local"))
    shutil.rmtree(env["APPDATA"], ignore_errors=True)
    kel_dst, rsync_dst, cp_dst = (os.path.join(work, n) for n in ("kel", "rsync", "cp"))

    def kel_run(max_ver=3):
        return timed([kel, "--auto", "-MaxVer", str(max_ver), "-Source", src, "-Dest", kel_dst],
                     env)

    def report(label, kel_t, others):
        subprocess.run(["sync"])
        line = "%-24s kelVORANT %7.2f s %7.0f MiB" % (label, kel_t[0], kel_t[1])
        for name, t in others:
            line += " | %s %7.2f s %7.0f MiB (ratio %.2f)" % (name, t[0], t[1], kel_t[0] / t[0])
        print(line, flush=True)
        ok = same(src, kel_dst) and same(src, rsync_dst)
        print("    destinations equal the source: %s" % ("yes" if ok else "NO"), flush=True)

    subprocess.run(["sync"])
    k = kel_run()
    r = timed(["rsync", "-rt", "--whole-file", src + "/", rsync_dst + "/"])
    c = timed(["cp", "-a", src + "/.", cp_dst])
    report("first copy", k, [("rsync", r), ("cp -a", c)])

    k = kel_run()
    r = timed(["rsync", "-rt", "--whole-file", src + "/", rsync_dst + "/"])
    report("no change", k, [("rsync", r)])
    k = kel_run()
    r = timed(["rsync", "-rt", "--whole-file", src + "/", rsync_dst + "/"])
    report("no change again", k, [("rsync", r)])

    n = change(src, 0.01, 1)
    k = kel_run()
    r = timed(["rsync", "-rt", "--whole-file", src + "/", rsync_dst + "/"])
    report("1 %% changed (%d)" % n, k, [("rsync", r)])

    n = change(src, 0.10, 2)
    k = kel_run(3)
    r = timed(["rsync", "-rt", "--whole-file", "--backup", "--suffix=.v1", src + "/",
               rsync_dst + "/"])
    report("10 %% changed, 3 vers (%d)" % n, k, [("rsync", r)])


if __name__ == "__main__":
    main()
