#!/usr/bin/env python3
"""Makes the duplicate-scan benchmark tree.

    bench/duplicates/generate.py TREE [FILES]

FILES (150,000) files in folders of about 100: 80 % small (100 B - 8 KiB), 18 % medium
(8 - 48 KiB), 2 % large (128 - 768 KiB). A fifth of the files are copies of earlier files under
other names and folders; of the remaining files that have a size twin, one in twenty is a same-size
file that differs from its twin only between the three samples (so only a whole read tells them
apart). Deterministic for a given FILES.
"""
import os
import random
import sys


def main():
    tree = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 150000
    rng = random.Random(150000)
    originals = []  # (path, size)
    folders = max(1, files // 100)
    for i in range(files):
        folder = os.path.join(tree, "g%02d" % (i % folders % 100), "f%05d" % (i % folders))
        if i < folders:
            os.makedirs(folder, exist_ok=True)
        r = rng.random()
        name = "file%06d" % i + rng.choice([".txt", ".jpg", ".mp3", ".bin", ".pdf", ""])
        path = os.path.join(folder, name)
        if originals and r < 0.20:
            src, size = rng.choice(originals)
            with open(src, "rb") as f:
                data = f.read()
        elif originals and r < 0.22:
            # A same-size twin that differs from an earlier large file between its samples.
            big = [o for o in originals[-200:] if o[1] > 200 * 1024]
            if not big:
                data = rng.randbytes(rng.randint(100, 8192))
            else:
                src, size = rng.choice(big)
                with open(src, "rb") as f:
                    data = bytearray(f.read())
                at = (65536 + size // 2 - 32768) // 2  # after the first sample, before the middle
                data[at] ^= 0xFF
                data = bytes(data)
        else:
            kind = rng.random()
            if kind < 0.80:
                size = rng.randint(100, 8192)
            elif kind < 0.98:
                size = rng.randint(8193, 48 * 1024)
            else:
                size = rng.randint(128 * 1024, 768 * 1024)
            data = rng.randbytes(size)
        with open(path, "wb") as f:
            f.write(data)
        if r >= 0.22:
            originals.append((path, len(data)))


if __name__ == "__main__":
    main()
