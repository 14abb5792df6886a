#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Draws the program icon (a small bar chart on a tile) as two 16-colour PNG images,
pelmo_statistic_32.png and pelmo_statistic_16.png, into the folder given (default: here)."""
import os
import struct
import sys
import zlib

# The classic 16-colour palette; the drawing uses indices into it.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
TRANSPARENT, BORDER, TILE, AXIS = 5, 4, 15, 0
BARS = [(9, 0.45), (10, 0.70), (12, 0.95)]  # colour index, height as a share of the plot


def draw(size):
    pixels = [[TRANSPARENT] * size for _ in range(size)]
    for y in range(1, size - 1):
        for x in range(1, size - 1):
            edge = x in (1, size - 2) or y in (1, size - 2)
            pixels[y][x] = BORDER if edge else TILE
    margin = max(3, size // 6)
    bottom = size - margin
    top = margin
    for y in range(top, bottom + 1):
        pixels[y][margin] = AXIS
    for x in range(margin, size - margin + 1):
        pixels[bottom][x] = AXIS
    width = (size - 2 * margin - 2) // len(BARS)
    for i, (colour, share) in enumerate(BARS):
        left = margin + 2 + i * width
        height = max(1, int((bottom - top - 1) * share))
        for y in range(bottom - height, bottom):
            for x in range(left, left + max(1, width - 1)):
                pixels[y][x] = colour
    return pixels


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(pixels):
    size = len(pixels)
    rows = b""
    for row in pixels:
        packed = bytes((row[x] << 4) | row[x + 1] for x in range(0, size, 2))
        rows += b"\x00" + packed
    palette = b"".join(bytes(colour) for colour in PALETTE)
    alpha = bytes(0 if i == TRANSPARENT else 255 for i in range(16))
    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0))
            + chunk(b"PLTE", palette) + chunk(b"tRNS", alpha)
            + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for size in (32, 16):
        with open(os.path.join(folder, f"pelmo_statistic_{size}.png"), "wb") as out:
            out.write(png(draw(size)))


if __name__ == "__main__":
    main()
