#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes a release folder for the installation benchmark: FILES files of SIZE bytes in all,
spread over a few folders, half text-like (compressible) and half random, always the same."""
import os
import random
import sys

folder, files, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(20261216)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(5000)]
per_file = total // files
for i in range(files):
    path = os.path.join(folder, f"part{i % 20:02d}", f"file{i:05d}.bin")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    size = per_file if i < files - 1 else total - per_file * (files - 1)
    text = bytearray()
    while len(text) < size // 2:
        text += b" ".join(rng.choices(words, k=64)) + b"\n"
    data = bytes(text[: size // 2]) + rng.randbytes(size - size // 2)
    with open(path, "wb") as out:
        out.write(data)
    if i % 10 == 0:
        os.chmod(path, 0o755)
