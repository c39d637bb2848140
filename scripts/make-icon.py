#!/usr/bin/env python3
"""Writes frontend/icon.png: 64 x 64 RGBA, a white capital K on an opaque blue square."""
import struct
import sys
import zlib

SIZE = 64
BLUE = (20, 110, 220, 255)
WHITE = (255, 255, 255, 255)


def inside_k(x, y):
    # The stem: a vertical bar on the left.
    if 16 <= x < 25 and 12 <= y < 52:
        return True
    # Two diagonal strokes meeting the stem at mid height, 9 pixels thick horizontally.
    cx = x + 0.5
    cy = y + 0.5
    if 12 <= y < 52:
        mid = 32.0
        dy = abs(cy - mid)
        edge = 25 + dy * (22.0 / 20.0)  # from the stem at mid height to x=47 at the top and bottom
        if edge - 9 <= cx < edge:
            return True
    return False


def png(width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # no filter
        for x in range(width):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "frontend/icon.png"
    data = png(SIZE, SIZE, lambda x, y: WHITE if inside_k(x, y) else BLUE)
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
