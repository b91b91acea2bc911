#!/usr/bin/env python3
"""Draws the program's icons as 8-bit RGBA PNGs into this folder.

tray_dark.png   48 x 48: the microphone glyph in #1C1C22 (for light panels)
tray_white.png  48 x 48: the same glyph in white (for dark panels)

Only the standard library: shapes are tested per sub-sample (4 x 4 per
pixel) for smooth edges. Run it again after changing a shape and commit the
PNGs; the build embeds them as they are.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SUB = 4


def png_bytes(width, height, rgba_rows):
    raw = b"".join(b"\x00" + bytes(row) for row in rgba_rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def in_round_rect(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def microphone(x, y):
    """The glyph on a unit square (0..1): capsule, holder arc, stem, base."""
    # capsule
    if in_round_rect(x, y, 0.375, 0.12, 0.625, 0.58, 0.125):
        return True
    # holder: the lower half of a ring around the capsule
    cx, cy, r_out, r_in = 0.5, 0.44, 0.235, 0.175
    d = math.hypot(x - cx, y - cy)
    if y >= cy and r_in <= d <= r_out:
        return True
    if r_in <= abs(x - cx) <= r_out and 0.38 <= y <= cy:
        return True
    # stem and base
    if 0.47 <= x <= 0.53 and 0.66 <= y <= 0.82:
        return True
    if in_round_rect(x, y, 0.33, 0.79, 0.67, 0.85, 0.03):
        return True
    return False


def draw(size, pixel):
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            acc = [0.0, 0.0, 0.0, 0.0]
            for sy in range(SUB):
                for sx in range(SUB):
                    u = (px + (sx + 0.5) / SUB) / size
                    v = (py + (sy + 0.5) / SUB) / size
                    r, g, b, a = pixel(u, v)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SUB * SUB
            a = acc[3] / n
            if a > 0:
                rgb = [acc[i] / acc[3] for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row.extend([round(rgb[0]), round(rgb[1]), round(rgb[2]), round(a * 255)])
        rows.append(row)
    return rows


def glyph(color):
    def pixel(u, v):
        return (color[0], color[1], color[2], 1.0 if microphone(u, v) else 0.0)
    return pixel


def main():
    for name, size, pixel in (
        ("tray_dark.png", 48, glyph((0x1C, 0x1C, 0x22))),
        ("tray_white.png", 48, glyph((255, 255, 255))),
    ):
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png_bytes(size, size, draw(size, pixel)))


if __name__ == "__main__":
    main()
