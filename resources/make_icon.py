#!/usr/bin/env python3
"""Writes runpack.ico: one 32 x 32 icon in 16 colours, a parcel with an arrow.

The icon is drawn here from a few rectangles so that the artwork stays
reviewable as text; run this script again after changing it.
"""
import struct
import sys

SIZE = 32
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BROWN, DARK, LIGHT, WHITE, BLUE, CLEAR = 3, 8, 11, 15, 12, None

# (left, top, right, bottom, colour), right and bottom exclusive, drawn in order.
SHAPES = [
    (3, 10, 29, 30, DARK),     # box outline
    (4, 11, 28, 29, BROWN),    # box
    (4, 11, 28, 14, LIGHT),    # lid
    (14, 11, 18, 29, LIGHT),   # tape
    (14, 1, 18, 8, BLUE),      # arrow shaft
    (11, 6, 21, 8, BLUE),      # arrow head
    (12, 8, 20, 9, BLUE),
    (13, 9, 19, 10, BLUE),
]


def pixels():
    grid = [[CLEAR] * SIZE for _ in range(SIZE)]
    for left, top, right, bottom, colour in SHAPES:
        for y in range(top, bottom):
            for x in range(left, right):
                grid[y][x] = colour
    return grid


def icon_bytes():
    grid = pixels()
    xor_rows, and_rows = [], []
    for y in reversed(range(SIZE)):  # bottom-up, as bitmaps are stored
        row = bytearray()
        for x in range(0, SIZE, 2):
            hi, lo = (grid[y][x] or 0), (grid[y][x + 1] or 0)
            row.append(hi << 4 | lo)
        xor_rows.append(bytes(row))
        mask = 0
        for x in range(SIZE):
            mask = mask << 1 | (grid[y][x] is None)
        and_rows.append(struct.pack('>I', mask))
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('BBBB', b, g, r, 0) for r, g, b in PALETTE)
    image = header + palette + b''.join(xor_rows) + b''.join(and_rows)
    directory = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 22)
    return directory + image


if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else 'runpack.ico'
    with open(out, 'wb') as f:
        f.write(icon_bytes())
