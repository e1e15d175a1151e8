"""Writes the benchmark tree: python3 make_tree.py DIR ITEMS.

ITEMS files and folders in the proportion of 20,000 files to 1,400 folders:
folders two levels deep (about sqrt(folders) at the top, the rest spread below
them), files spread evenly over every folder, each 0 to 4 KiB of random bytes.
The same ITEMS always gives the same names, sizes and contents.
"""
import math
import os
import random
import sys


def main() -> None:
    root, items = sys.argv[1], int(sys.argv[2])
    folders = max(1, round(items * 1400 / 21400))
    files = items - folders
    rng = random.Random(items)
    top = max(1, round(math.sqrt(folders)))
    paths = [f"dir{t:03d}" for t in range(top)]
    for i in range(folders - top):
        paths.append(f"dir{i % top:03d}/sub{i // top:04d}")
    os.makedirs(root, exist_ok=True)
    for p in paths:
        os.makedirs(os.path.join(root, p), exist_ok=True)
    total = 0
    for i in range(files):
        size = rng.randint(0, 4096)
        total += size
        with open(os.path.join(root, paths[i % len(paths)], f"file{i:06d}.bin"), "wb") as f:
            f.write(rng.randbytes(size))
    print(f"make_tree: {files} files ({total / 1048576:.1f} MiB) in {len(paths)} folders under {root}",
          file=sys.stderr)


if __name__ == "__main__":
    main()
