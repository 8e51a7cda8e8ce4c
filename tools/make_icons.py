#!/usr/bin/env python3
"""Draws the program's two small pictures: the tray glyph (44 x 44, black on
transparency, shown as a template image) and the assistant's icon for the
pages. Run by hand when the pictures change; the PNGs are committed."""
import math
import struct
import sys
import zlib


def png(width, height, pixel):
    raw = bytearray()
    for y in range(height):
        raw.append(0)
        for x in range(width):
            raw.extend(pixel(x, y))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def coverage(x, y, inside, samples=4):
    hits = 0
    for i in range(samples):
        for j in range(samples):
            if inside(x + (i + 0.5) / samples, y + (j + 0.5) / samples):
                hits += 1
    return hits / (samples * samples)


def glyph(cx, cy, r):
    """A rounded blob with two eyes: the assistant's face."""
    def inside(px, py):
        dx, dy = px - cx, py - cy
        if dx * dx / (r * r) + dy * dy / ((r * 0.82) ** 2) > 1:
            return False
        for ex in (-0.36, 0.36):
            ddx, ddy = dx - ex * r, dy + 0.05 * r
            if ddx * ddx + ddy * ddy < (0.14 * r) ** 2:
                return False
        return True
    return inside


def tray():
    inside = glyph(22, 22, 18)
    return png(44, 44, lambda x, y: (0, 0, 0, round(255 * coverage(x, y, inside))))


def app_icon():
    size = 128
    inside = glyph(64, 64, 52)

    def pixel(x, y):
        a = coverage(x, y, inside)
        t = y / size
        r, g, b = round(120 + 80 * t), round(90 + 40 * t), 255
        return (r, g, b, round(255 * a))
    return png(size, size, pixel)


if __name__ == "__main__":
    out_tray, out_icon = sys.argv[1], sys.argv[2]
    open(out_tray, "wb").write(tray())
    open(out_icon, "wb").write(app_icon())
