#!/usr/bin/env python3
"""Writes thumbnail/src/kestrum_badge.png: the word KESTRUM in a 5x7 pixel font, white on a
rounded dark plate. The thumbnailer draws it without fonts; run this again only to change the look."""
import struct
import sys
import zlib

GLYPHS = {
    "K": ["X...X", "X..X.", "X.X..", "XX...", "X.X..", "X..X.", "X...X"],
    "E": ["XXXXX", "X....", "X....", "XXXX.", "X....", "X....", "XXXXX"],
    "S": [".XXXX", "X....", "X....", ".XXX.", "....X", "....X", "XXXX."],
    "T": ["XXXXX", "..X..", "..X..", "..X..", "..X..", "..X..", "..X.."],
    "R": ["XXXX.", "X...X", "X...X", "XXXX.", "X.X..", "X..X.", "X...X"],
    "U": ["X...X", "X...X", "X...X", "X...X", "X...X", "X...X", ".XXX."],
    "M": ["X...X", "XX.XX", "X.X.X", "X.X.X", "X...X", "X...X", "X...X"],
}
WORD = "KESTRUM"
CELL = 8          # pixels per font cell
PAD = 2           # cells of plate around the letters
RADIUS = 2 * CELL
PLATE = (24, 24, 28, 215)
INK = (255, 255, 255, 255)

cols = len(WORD) * 5 + (len(WORD) - 1) + 2 * PAD
rows = 7 + 2 * PAD
width, height = cols * CELL, rows * CELL


def inside_plate(x, y):
    cx = min(max(x + 0.5, RADIUS), width - RADIUS)
    cy = min(max(y + 0.5, RADIUS), height - RADIUS)
    return (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= RADIUS ** 2


def ink(x, y):
    col, row = x // CELL - PAD, y // CELL - PAD
    if row < 0 or row >= 7 or col < 0:
        return False
    letter, offset = divmod(col, 6)
    if letter >= len(WORD) or offset == 5:
        return False
    return GLYPHS[WORD[letter]][row][offset] == "X"


raw = bytearray()
for y in range(height):
    raw.append(0)
    for x in range(width):
        raw.extend(INK if ink(x, y) else PLATE if inside_plate(x, y) else (0, 0, 0, 0))


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b"")
with open(sys.argv[1] if len(sys.argv) > 1 else "kestrum_badge.png", "wb") as f:
    f.write(png)
