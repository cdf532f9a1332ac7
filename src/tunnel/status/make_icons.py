#!/usr/bin/env python3
"""Draws the status page's icons (a white burrow arch on the theme green).

Writes favicon.ico (16 and 32 pixels), logo192.png and logo512.png into the
directory given as the only argument. Only the standard library is used, so
the icons can be redrawn anywhere; the results are committed.
"""
import struct
import sys
import zlib
from pathlib import Path

THEME = (0x47, 0xB8, 0x81)
WHITE = (0xFF, 0xFF, 0xFF)
SAMPLES = 4  # per axis, for smooth edges


def inside_background(x, y):
    # Rounded square, corner radius 0.2.
    r = 0.2
    cx = min(max(x, r), 1 - r)
    cy = min(max(y, r), 1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def inside_arch(x, y):
    # A ring's upper half over two legs, standing on a ground line.
    cx, cy, outer, inner = 0.5, 0.5, 0.32, 0.17
    ground = 0.78
    if 0.12 <= x <= 0.88 and ground <= y <= ground + 0.07:
        return True
    if y <= cy:
        d = (x - cx) ** 2 + (y - cy) ** 2
        return inner * inner <= d <= outer * outer
    if y <= ground:
        return cx - outer <= x <= cx - inner or cx + inner <= x <= cx + outer
    return False


def pixels(size):
    rows = []
    for py in range(size):
        row = bytearray()
        for px in range(size):
            bg = fg = 0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    if inside_background(x, y):
                        bg += 1
                        fg += inside_arch(x, y)
            n = SAMPLES * SAMPLES
            alpha = round(255 * bg / n)
            if bg:
                t = fg / bg
                rgb = [round(THEME[i] * (1 - t) + WHITE[i] * t) for i in range(3)]
            else:
                rgb = [0, 0, 0]
            row += bytes(rgb + [alpha])
        rows.append(bytes(row))
    return rows


def png(size):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + row for row in pixels(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def ico(sizes):
    images = [png(s) for s in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


def main():
    out = Path(sys.argv[1])
    (out / "favicon.ico").write_bytes(ico([16, 32]))
    (out / "logo192.png").write_bytes(png(192))
    (out / "logo512.png").write_bytes(png(512))


if __name__ == "__main__":
    main()
