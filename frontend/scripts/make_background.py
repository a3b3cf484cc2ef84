#!/usr/bin/python3
"""Writes the window background: a 2816 x 1536 8-bit RGBA PNG of a dark dusk scene.

The scene (sky gradient, a low sun glow, two mountain ridges and a ruined wall) is computed
at a quarter of the size and each sample is repeated 4 x 4, so the build stays fast in plain
Python; only zlib and struct are used. The output is the same for every run.
"""
import math
import os
import struct
import sys
import zlib

WIDTH, HEIGHT = 2816, 1536
SCALE = 4
W, H = WIDTH // SCALE, HEIGHT // SCALE


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(3))


def ridge(x, base, amplitude, seed):
    # A deterministic sum of sines as a skyline height (in rows of the small grid).
    h = 0.0
    for k, (freq, amp) in enumerate(((0.004, 1.0), (0.011, 0.45), (0.027, 0.2), (0.061, 0.08))):
        h += amp * math.sin(x * freq * (1 + seed * 0.13) + seed * 1.7 + k)
    return base - amplitude * h


def ruins(x):
    # Broken wall: flat blocks with gaps and two towers, lower right of the scene.
    if x < W * 0.55:
        return None
    top = H * 0.70
    if int(x / 9) % 5 == 0:
        top -= 6
    if W * 0.66 < x < W * 0.69:
        top = H * 0.48
    if W * 0.86 < x < W * 0.885:
        top = H * 0.55
    if int(x / 23) % 7 == 3:
        return None
    return top


def main(path):
    sky_top, sky_mid, sky_low = (8, 8, 18), (58, 22, 40), (196, 84, 42)
    sun_x, sun_y = W * 0.36, H * 0.58
    far_line = [ridge(x, H * 0.60, H * 0.07, 1) for x in range(W)]
    near_line = [ridge(x, H * 0.74, H * 0.08, 4) for x in range(W)]
    wall_line = [ruins(x) for x in range(W)]

    raw = bytearray()
    for y in range(H):
        t = y / (H - 1)
        base = mix(sky_top, sky_mid, t / 0.5) if t < 0.5 else mix(sky_mid, sky_low, (t - 0.5) / 0.5)
        row = bytearray()
        for x in range(W):
            if y >= near_line[x]:
                depth = min(1.0, (y - near_line[x]) / (H * 0.3))
                c = mix((22, 14, 16), (6, 5, 7), depth)
            elif wall_line[x] is not None and y >= wall_line[x]:
                c = (14, 10, 12)
            elif y >= far_line[x]:
                c = mix((48, 24, 30), (30, 16, 22), (y - far_line[x]) / (H * 0.2))
            else:
                d = math.hypot((x - sun_x) / W, (y - sun_y) / H * 0.6)
                glow = max(0.0, 1.0 - d / 0.45) ** 2
                c = mix(base, (255, 170, 90), glow * 0.8)
            row += bytes((int(c[0]), int(c[1]), int(c[2]), 255)) * SCALE
        line = b"\x00" + bytes(row)
        raw += line * SCALE

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    ihdr = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
    png += chunk(b"IEND", b"")
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(png)
    os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv[1])
