#!/usr/bin/env python3
"""Draws the updater's two pictures.

harrowdin_logo.png   512 x 512 RGBA, drawn here with the standard library only.
harrowdin_banner.jpg 468 x 60, composed by ImageMagick (Debian "imagemagick", font from
                     "fonts-dejavu-core") from a gradient, a small copy of the logo and the name.

Run it from anywhere; it rewrites both files next to itself.
"""
import math
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIZE = 512


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def rounded_box(px, py, cx, cy, hw, hh, r):
    """Signed distance from a point to a rounded rectangle (negative inside)."""
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    inside = min(max(qx, qy), 0.0)
    return outside + inside - r


def segment(px, py, ax, ay, bx, by):
    """Distance from a point to the segment a-b."""
    vx, vy = bx - ax, by - ay
    t = clamp(((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy))
    return math.hypot(px - ax - vx * t, py - ay - vy * t)


def mix(a, b, t):
    return tuple(a[i] + (b[i] - a[i]) * t for i in range(len(a)))


def over(dst, src, alpha):
    """Paints colour src with coverage alpha over the premultiplied-free RGBA dst."""
    a = alpha + dst[3] * (1 - alpha)
    if a <= 0:
        return (0.0, 0.0, 0.0, 0.0)
    rgb = tuple((src[i] * alpha + dst[i] * dst[3] * (1 - alpha)) / a for i in range(3))
    return rgb + (a,)


def logo_pixel(x, y):
    px, py = x + 0.5, y + 0.5
    c = SIZE / 2
    out = (0.0, 0.0, 0.0, 0.0)

    # Soft shadow under the disc.
    d_shadow = math.hypot(px - c, py - c - 10) - 232
    out = over(out, (0.05, 0.09, 0.16), 0.35 * clamp(-d_shadow / 18.0))

    # The disc: a deep blue gradient with a lighter rim.
    d_disc = math.hypot(px - c, py - c) - 236
    if d_disc < 1:
        t = clamp((py - 20) / 470.0)
        body = mix((0.23, 0.56, 0.86), (0.07, 0.20, 0.42), t)
        out = over(out, body, clamp(0.5 - d_disc))
        rim = clamp(1.0 - abs(d_disc + 9) / 4.0)
        out = over(out, (0.55, 0.78, 0.98), 0.55 * rim)
        # Gloss on the upper half.
        d_gloss = math.hypot((px - c) / 1.0, (py - 150) / 0.62) - 190
        if py < 250:
            out = over(out, (1.0, 1.0, 1.0), 0.10 * clamp(0.5 - d_gloss) * clamp((250 - py) / 120.0))

    # The letter H whose crossbar is an upward chevron: the client, moving up.
    d_h = min(
        rounded_box(px, py, 166, 256, 32, 124, 14),
        rounded_box(px, py, 346, 256, 32, 124, 14),
        segment(px, py, 190, 300, 256, 232) - 19,
        segment(px, py, 256, 232, 322, 300) - 19,
    )
    if d_h < 1:
        out = over(out, (0.0, 0.0, 0.0), 0.18 * clamp(0.5 - (d_h - 3)))
        out = over(out, (0.98, 0.99, 1.0), clamp(0.5 - d_h))
    return out


def write_png(path, width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9))
    png += chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


def make_logo(path):
    rows = []
    for y in range(SIZE):
        row = bytearray()
        for x in range(SIZE):
            r, g, b, a = logo_pixel(x, y)
            if a <= 0.002:
                row += b"\x00\x00\x00\x00"
            else:
                row += bytes((round(r * 255), round(g * 255), round(b * 255), round(a * 255)))
        rows.append(bytes(row))
    write_png(path, SIZE, SIZE, rows)


def make_banner(path, logo):
    convert = "/usr/bin/convert"
    font = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"
    light = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
    with tempfile.TemporaryDirectory() as tmp:
        small = os.path.join(tmp, "logo.png")
        subprocess.run([convert, logo, "-resize", "48x48", small], check=True)
        subprocess.run([
            convert,
            # A left-to-right gradient with a faint diagonal sheen.
            "-size", "60x468", "gradient:#0f2a4a-#2d78c2", "-rotate", "-90",
            "-fill", "rgba(255,255,255,0.06)", "-draw", "polygon 300,0 380,0 320,60 240,60",
            "-fill", "rgba(255,255,255,0.04)", "-draw", "polygon 390,0 420,0 360,60 330,60",
            small, "-geometry", "+10+6", "-composite",
            "-font", font, "-pointsize", "26", "-fill", "white",
            "-annotate", "+68+31", "Harrowdin",
            "-font", light, "-pointsize", "13", "-fill", "#cfe3f7",
            "-annotate", "+70+50", "Desktop Client",
            "-fill", "rgba(255,255,255,0.85)", "-font", font, "-pointsize", "30",
            "-annotate", "+430+42", "3",
            "-strip", "-quality", "88", "-sampling-factor", "4:2:0",
            path,
        ], check=True)


def main():
    logo = os.path.join(HERE, "harrowdin_logo.png")
    banner = os.path.join(HERE, "harrowdin_banner.jpg")
    make_logo(logo)
    make_banner(banner, logo)
    for p in (logo, banner):
        print(p, os.path.getsize(p), "bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
