"""Download and folder-archive rows of the LAN bench (see run.sh): the REST server's /api/download
of a 1 GiB random file against nginx's sendfile of the same file (wrk, c=64, Connection: close,
rounds interleaved), and /api/download-folder of 10,000 files (40 MB) against `zip -6 -r -q -` of
the same tree, with the server's RSS growth during each."""

import os
import re
import statistics
import subprocess
import threading
import time
import urllib.request


def _rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class _PeakRss:
    """Samples a process's RSS every 50 ms while it is in use."""

    def __init__(self, pid):
        self.pid, self.base, self.peak = pid, _rss_kib(pid), _rss_kib(pid)
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        while not self._stop.is_set():
            self.peak = max(self.peak, _rss_kib(self.pid))
            time.sleep(0.05)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()

    def growth_mib(self):
        return (self.peak - self.base) / 1024.0


def _wrk_bytes(url, seconds):
    cmd = ["wrk", "-t4", "-c64", f"-d{seconds}s", "--timeout", "120s", "-H", "Connection: close", url]
    run = subprocess.run(cmd, capture_output=True, text=True)
    out = run.stdout
    if run.returncode != 0:
        print(f"wrk exited {run.returncode}: {run.stderr.strip() or out.strip()}", flush=True)
    m = re.search(r"Transfer/sec:\s+([\d.]+)([KMGT]?B)", out)
    scale = {"B": 1, "KB": 1 << 10, "MB": 1 << 20, "GB": 1 << 30, "TB": 1 << 40}
    rate = float(m.group(1)) * scale[m.group(2)] if m else 0.0
    errors = 0
    m = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    if m:
        errors += sum(int(x) for x in m.groups())
    m = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if m:
        errors += int(m.group(1))
    return rate, errors


def _write_random(path, size):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n


def transfer_rows(share, our_port, nginx_port, pid, seconds=10, rounds=3):
    """Rows (measure, ours, peer, ratio, target, note) for the table of bench.py."""
    os.makedirs(f"{share}/bench-big", exist_ok=True)
    _write_random(f"{share}/bench-big/random-1g.bin", 1 << 30)
    tree = f"{share}/bench-tree"
    for d in range(100):
        os.makedirs(f"{tree}/d{d:03d}", exist_ok=True)
        for i in range(100):
            with open(f"{tree}/d{d:03d}/f{i:03d}.bin", "wb") as f:
                f.write(os.urandom(4000))

    ours_url = f"http://127.0.0.1:{our_port}/api/download?path=bench-big/random-1g.bin"
    peer_url = f"http://127.0.0.1:{nginx_port}/bench-big/random-1g.bin"
    ours_rates, peer_rates, errors = [], [], 0
    with _PeakRss(pid) as rss:
        for _ in range(rounds):
            o, oe = _wrk_bytes(ours_url, seconds)
            p, _ = _wrk_bytes(peer_url, seconds)
            ours_rates.append(o)
            peer_rates.append(p)
            errors += oe
    ours, peer = statistics.median(ours_rates), statistics.median(peer_rates)
    download_growth = rss.growth_mib()

    archive_url = f"http://127.0.0.1:{our_port}/api/download-folder?path=bench-tree"
    ours_times, zip_times = [], []
    with _PeakRss(pid) as rss:
        for _ in range(rounds):
            start = time.monotonic()
            with urllib.request.urlopen(archive_url, timeout=600) as r:
                while r.read(1 << 20):
                    pass
            ours_times.append(time.monotonic() - start)
            start = time.monotonic()
            subprocess.run(f"cd '{tree}' && zip -6 -r -q - . > /dev/null", shell=True, check=True)
            zip_times.append(time.monotonic() - start)
    archive_growth = rss.growth_mib()
    ours_t, zip_t = statistics.median(ours_times), statistics.median(zip_times)
    gib = float(1 << 30)
    return [
        ("/api/download 1 GiB (GiB/s)", f"{ours / gib:.2f}", f"{peer / gib:.2f}",
         f"{ours / peer:.2f}x" if peer else "-", ">= 0.80x nginx, 0 errors", f"errors {errors}"),
        ("download RSS growth (MiB)", f"{download_growth:.1f}", "-", "-", "report", ""),
        ("download-folder 10k/40 MB (s)", f"{ours_t:.2f}", f"{zip_t:.2f}",
         f"{ours_t / zip_t:.2f}x" if zip_t else "-", "report (peer: zip -6)", ""),
        ("download-folder RSS growth (MiB)", f"{archive_growth:.1f}", "-", "-", "report", ""),
    ]
