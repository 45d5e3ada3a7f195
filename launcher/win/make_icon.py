"""Draws the program's icon and writes it as an .ico file of seven 32-bit PNG images (16 to 256 pixels square).

A white body in a stream: two streamlines bend around it and a wavy wake trails behind it, on a rounded square
shaded from light to deep blue. Shapes are signed distances, so edges are smoothed the same way at every size.
"""

import math
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)

BODY = (0.40, 0.50, 0.17)  # centre x, centre y, radius
TOP, BOTTOM = (0.14, 0.55, 0.78), (0.05, 0.27, 0.42)
LINE, WHITE = (0.75, 0.92, 1.0), (1.0, 1.0, 1.0)


def rounded_square(u, v, margin=0.02, corner=0.2):
    """Signed distance to a square with rounded corners filling the icon."""
    half = 0.5 - margin - corner
    qx, qy = abs(u - 0.5) - half, abs(v - 0.5) - half
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - corner


def curve_distance(v, height, slope):
    """Distance from a point at height v to a curve y(u) of the given height and slope there."""
    return abs(v - height) / math.sqrt(1.0 + slope * slope)


def streamline(u, v, side):
    """Distance to a streamline above (side -1) or below (side +1) the body, bent away from it."""
    spread = 0.2
    bump = math.exp(-(((u - BODY[0]) / spread) ** 2))
    height = BODY[1] + side * (0.24 + 0.07 * bump)
    slope = side * 0.07 * bump * -2.0 * (u - BODY[0]) / spread**2
    return curve_distance(v, height, slope)


def wake(u, v):
    """Distance to the wavy wake behind the body, which starts at its rear and runs to the icon's edge."""
    start = BODY[0] + BODY[2]
    if u < start:
        return math.hypot(u - start, v - BODY[1])
    amplitude = 0.05 * min(1.0, (u - start) / 0.12)
    height = BODY[1] + amplitude * math.sin(2 * math.pi * (u - start) / 0.22)
    slope = amplitude * 2 * math.pi / 0.22 * math.cos(2 * math.pi * (u - start) / 0.22)
    return curve_distance(v, height, slope)


def coverage(distance, n):
    """Share of a pixel covered by the inside of a shape, from the signed distance at its centre."""
    return min(1.0, max(0.0, 0.5 - distance * n))


def pixel(u, v, n):
    """Straight-alpha RGBA of one pixel as floats in 0..1."""
    alpha = coverage(rounded_square(u, v), n)
    if alpha == 0.0:
        return (0.0, 0.0, 0.0, 0.0)
    colour = [TOP[c] + (BOTTOM[c] - TOP[c]) * v for c in range(3)]
    half_width = max(0.022, 0.55 / n)
    strokes = (
        (LINE, min(streamline(u, v, -1), streamline(u, v, 1), wake(u, v)) - half_width),
        (WHITE, math.hypot(u - BODY[0], v - BODY[1]) - BODY[2]),
    )
    for paint, distance in strokes:
        share = coverage(distance, n)
        colour = [colour[c] + (paint[c] - colour[c]) * share for c in range(3)]
    return (*colour, alpha)


def png(n):
    """One n-pixel square RGBA image encoded as PNG."""
    rows = bytearray()
    for y in range(n):
        rows.append(0)  # no filter
        for x in range(n):
            rgba = pixel((x + 0.5) / n, (y + 0.5) / n, n)
            rows.extend(round(255 * c) for c in rgba)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")


def icon(sizes=SIZES):
    """The .ico file: its directory of 32-bit entries, then the PNG images in the same order."""
    images = [png(n) for n in sizes]
    offset = 6 + 16 * len(images)
    directory = struct.pack("<HHH", 0, 1, len(images))
    for n, image in zip(sizes, images):
        directory += struct.pack("<BBBBHHII", n % 256, n % 256, 0, 0, 1, 32, len(image), offset)
        offset += len(image)
    return directory + b"".join(images)


if __name__ == "__main__":
    with open(sys.argv[1], "wb") as out:
        out.write(icon())
