#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a release folder for the installation benchmark: FILES files of SIZE bytes in all,
half text-like (compressible) and half random, always the same. Files go into folders of at
most 100 files (20 folders at least), grouped in twenty top folders, as a browser's resource
tree spreads its many small files.

  install_bench_release.py FOLDER FILES SIZE"""
import os
import random
import sys

folder, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261216)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(5000)]
folders = max(20, (files + 99) // 100)
per_file = total // files
made = set()
for i in range(files):
    part = i % folders
    path = os.path.join(folder, f"part{part % 20:02d}", f"sub{part // 20:03d}", f"file{i:05d}.bin")
    parent = os.path.dirname(path)
    if parent not in made:
        os.makedirs(parent, exist_ok=True)
        made.add(parent)
    size = per_file if i < files - 1 else total - per_file * (files - 1)
    text = bytearray()
    while len(text) < size // 2:
        text += b" ".join(rng.choices(words, k=64)) + b"\n"
    data = bytes(text[: size // 2]) + rng.randbytes(size - size // 2)
    with open(path, "wb") as out:
        out.write(data)
    if i % 10 == 0:
        os.chmod(path, 0o755)
