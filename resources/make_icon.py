#!/usr/bin/env python3
"""Writes runpack.ico: one 16 x 16 icon in 16 colours, a parcel with an arrow.

Every byte of the icon is carried by every distributable, so there is only
the small size; the shell scales it up where it shows larger icons.

The icon is drawn here from a few rectangles so that the artwork stays
reviewable as text; run this script again after changing it.
"""
import struct
import sys

SIZE = 16
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BROWN, DARK, LIGHT, WHITE, BLUE, CLEAR = 3, 8, 11, 15, 12, None

# (left, top, right, bottom, colour), right and bottom exclusive, drawn in order.
SHAPES = [
    (1, 5, 15, 15, DARK),      # box outline
    (2, 6, 14, 14, BROWN),     # box
    (2, 6, 14, 8, LIGHT),      # lid
    (7, 6, 9, 14, LIGHT),      # tape
    (7, 0, 9, 3, BLUE),        # arrow shaft
    (5, 2, 11, 3, BLUE),       # arrow head
    (6, 3, 10, 4, BLUE),
    (7, 4, 9, 5, BLUE),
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
        and_rows.append(struct.pack('>I', mask << (32 - SIZE)))  # rows padded to 32 bits
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 4, 0, 0, 0, 0, 16, 0)
    palette = b''.join(struct.pack('BBBB', b, g, r, 0) for r, g, b in PALETTE)
    image = header + palette + b''.join(xor_rows) + b''.join(and_rows)
    directory = struct.pack('<HHH', 0, 1, 1) + struct.pack('<BBBBHHII', SIZE, SIZE, 16, 0, 1, 4, len(image), 22)
    return directory + image


if __name__ == '__main__':
    out = sys.argv[1] if len(sys.argv) > 1 else 'runpack.ico'
    with open(out, 'wb') as f:
        f.write(icon_bytes())
