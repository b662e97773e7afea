#!/usr/bin/env python3
"""Times the duplicate scan against jdupes and rdfind on the generated tree.

    bench/duplicates/bench.py BENCH_BINARY WORK_FOLDER

Interleaved ROUNDS (3) after one warm-up pass, so every tool meets a warm page cache: our first
scan (the index holds no quick keys: they are cleared before it), our second scan (the keys the
first one stored), `jdupes -r -m -q` and `rdfind -dryrun true`. Prints the medians of wall time,
CPU time (user + system) and peak resident set size, each tool's sets, duplicate files and bytes,
and whether our sets equal those of `jdupes -r`.
"""
import os
import re
import statistics
import subprocess
import sys
import time

ROUNDS = int(os.environ.get("ROUNDS", "3"))
FILES = int(os.environ.get("FILES", "150000"))


def timed(argv, cwd=None, env=None):
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL)
    out = proc.stdout.read()
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.monotonic() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(argv))
    return out.decode("utf-8", "replace"), wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def jdupes_sets(tree):
    out = subprocess.run(["jdupes", "-r", "-q", tree], capture_output=True, check=True).stdout
    sets, current = [], []
    for line in out.decode("utf-8", "surrogateescape").split("\n"):
        if line:
            current.append(os.path.relpath(line, tree))
        elif current:
            sets.append(sorted(current))
            current = []
    if current:
        sets.append(sorted(current))
    return sorted(sets)


def our_sets(path):
    sets, current = [], []
    with open(path, encoding="utf-8", errors="surrogateescape") as f:
        for line in f.read().split("\n"):
            if line:
                current.append(line)
            elif current:
                sets.append(current)
                current = []
    return sorted(sets)


def main():
    binary, work = sys.argv[1], os.path.abspath(sys.argv[2])
    tree = os.path.join(work, "tree")
    env = dict(os.environ, APPDATA=os.path.join(work, "appdata"))
    here = os.path.dirname(os.path.abspath(__file__))
    if not os.path.isdir(tree):
        print("generating %d files in %s ..." % (FILES, tree), flush=True)
        subprocess.run([sys.executable, os.path.join(here, "generate.py"), tree, str(FILES)],
                       check=True)
        subprocess.run([binary, "index", tree], env=env, check=True)
    db = subprocess.run([binary, "dbpath", tree], env=env, capture_output=True, text=True,
                        check=True).stdout.strip()
    sets_file = os.path.join(work, "our-sets.txt")
    rd_dir = os.path.join(work, "rdfind")
    os.makedirs(rd_dir, exist_ok=True)

    def clear_keys():
        subprocess.run(["sqlite3", db, "UPDATE files SET quick_hash=NULL"], check=True)

    runs = {
        "ours, first scan": lambda: timed([binary, "scan", tree, sets_file], env=env),
        "ours, second scan": lambda: timed([binary, "scan", tree, sets_file], env=env),
        "jdupes -r -m -q": lambda: timed(["jdupes", "-r", "-m", "-q", tree]),
        "rdfind -dryrun true": lambda: timed(["rdfind", "-dryrun", "true", tree], cwd=rd_dir),
    }
    results = {name: [] for name in runs}
    outputs = {}
    # Warm-up: every file into the page cache once.
    timed(["jdupes", "-r", "-q", tree])
    for _ in range(ROUNDS):
        for name, run in runs.items():
            if name == "ours, first scan":
                clear_keys()
            out, wall, cpu, rss = run()
            results[name].append((wall, cpu, rss))
            outputs[name] = out

    def counts(name):
        out = outputs[name]
        if name.startswith("ours"):
            s, f, b = out.split()
            return "%s sets, %s files, %s bytes wasted" % (s, f, b)
        if name.startswith("jdupes"):
            m = re.search(r"(\d+) duplicate files \(in (\d+) sets\), occupying ([\d.]+ ?\w*)", out)
            return "%s sets, %s duplicates beyond the first, %s" % (m.group(2), m.group(1),
                                                                   m.group(3)) if m else out.strip()
        m1 = re.search(r"It seems like you have (\d+) files that are not unique", out)
        m2 = re.search(r"Totally, ([\d.]+ \w+) can be reduced", out)
        return "%s files not unique, %s reducible" % (m1.group(1) if m1 else "?",
                                                      m2.group(1) if m2 else "?")

    print()
    print("%d files, %d rounds, medians" % (FILES, ROUNDS))
    print("%-22s %9s %9s %12s  %s" % ("run", "wall s", "cpu s", "peak RSS", "result"))
    med = {}
    for name, rows in results.items():
        wall = statistics.median(r[0] for r in rows)
        cpu = statistics.median(r[1] for r in rows)
        rss = statistics.median(r[2] for r in rows)
        med[name] = (wall, cpu, rss)
        print("%-22s %9.3f %9.3f %9.1f MiB  %s" % (name, wall, cpu, rss / 1024.0, counts(name)))
    ours = our_sets(sets_file)
    theirs = jdupes_sets(tree)
    print()
    print("our sets equal jdupes -r's: %s (%d vs %d sets)" % (ours == theirs, len(ours), len(theirs)))
    fastest = min(med["jdupes -r -m -q"][0], med["rdfind -dryrun true"][0])
    first, second = med["ours, first scan"][0], med["ours, second scan"][0]
    print("first scan / faster of jdupes and rdfind: %.2f (target <= 0.8)" % (first / fastest))
    print("second scan / first scan: %.2f (target <= 0.5)" % (second / first))
    print("peak RSS per file: first %.0f B, second %.0f B (target <= 1024)" %
          (med["ours, first scan"][2] * 1024.0 / FILES, med["ours, second scan"][2] * 1024.0 / FILES))


if __name__ == "__main__":
    main()
