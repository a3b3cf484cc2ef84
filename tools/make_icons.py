#!/usr/bin/python3
"""Draws the launcher's emblem (a gold diamond with a darker rim on a transparent ground, the
same picture as the window icon) as the PNG icons the package installs.

Usage: make_icons.py <output-dir>   writes 32x32.png, 128x128.png and 128x128@2x.png (256 px).
Needs only the standard library; the files in app/icons were made with it.
"""
import struct
import sys
import zlib
from pathlib import Path

FILL = (0xF2, 0xAF, 0x4E)
RIM = (0xB8, 0x86, 0x0B)
SAMPLES = 4  # per axis, for smooth edges


def pixel(size, x, y):
    """Straight (not premultiplied) RGBA of one pixel, by supersampling the diamond."""
    centre = size / 2
    outer, inner = size * 14.0 / 32, size * 11.5 / 32
    rim = fill = 0
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            px = x + (sx + 0.5) / SAMPLES
            py = y + (sy + 0.5) / SAMPLES
            d = abs(px - centre) + abs(py - centre)
            if d <= inner:
                fill += 1
            elif d <= outer:
                rim += 1
    covered = rim + fill
    if covered == 0:
        return (0, 0, 0, 0)
    colour = tuple(round((r * rim + f * fill) / covered) for r, f in zip(RIM, FILL))
    return colour + (round(255 * covered / SAMPLES**2),)


def png(size):
    rows = b"".join(
        b"\x00" + b"".join(bytes(pixel(size, x, y)) for x in range(size)) for y in range(size)
    )

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", header)
        + chunk(b"IDAT", zlib.compress(rows, 9))
        + chunk(b"IEND", b"")
    )


def main():
    out = Path(sys.argv[1])
    out.mkdir(parents=True, exist_ok=True)
    for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
        (out / name).write_bytes(png(size))


if __name__ == "__main__":
    main()
