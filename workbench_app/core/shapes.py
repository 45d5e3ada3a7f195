"""Outlines of 2D bodies: markers spread along them and their signed distance.

Stand-in for the application's module. An outline is a tuple of closed loops, each an array of points (x, y)
relative to the body's centre; a point is inside when it lies inside an odd number of loops.
"""

from __future__ import annotations

import numpy as np


def _closed(loop) -> np.ndarray:
    points = np.asarray(loop, dtype=float).reshape(-1, 2)
    return np.concatenate([points, points[:1]], axis=0)


def resample(loops, count):
    """(``arms``, ``spacing``): ``count`` points spread evenly by arc length along the loops, and their spacing.

    The loops' total length is cut into ``count`` equal pieces; each loop gets markers in proportion to its
    length (at least one), starting at its first point. ``arms`` has ``count`` rows (x, y).
    """
    count = int(count)
    if count < 1:
        raise ValueError("A body's outline needs at least one marker.")
    closed = [_closed(loop) for loop in loops]
    lengths = np.array([np.hypot(*np.diff(c, axis=0).T).sum() for c in closed])
    total = float(lengths.sum())
    if not total > 0.0:
        raise ValueError("A body's outline has no length.")
    shares = np.maximum(1, np.round(count * lengths / total).astype(int))
    shares[np.argmax(lengths)] += count - int(shares.sum())
    arms = []
    for c, length, share in zip(closed, lengths, shares):
        seg = np.hypot(*np.diff(c, axis=0).T)
        run = np.concatenate([[0.0], np.cumsum(seg)])
        at = np.arange(share) * (length / share)
        arms.append(np.stack([np.interp(at, run, c[:, 0]), np.interp(at, run, c[:, 1])], axis=1))
    return np.concatenate(arms, axis=0), total / count


def signed_distance(loops, x, y, band):
    """Signed distance (negative inside) from the outline at the grid of positions ``x`` × ``y``, [x, y] indexed.

    Distances are clipped to ±``band``.
    """
    px, py = np.meshgrid(np.asarray(x, dtype=float), np.asarray(y, dtype=float), indexing="ij")
    nearest = np.full(px.shape, np.inf)
    inside = np.zeros(px.shape, dtype=bool)
    for loop in loops:
        c = _closed(loop)
        for (ax, ay), (bx, by) in zip(c[:-1], c[1:]):
            dx, dy = bx - ax, by - ay
            span = dx * dx + dy * dy
            t = np.clip(((px - ax) * dx + (py - ay) * dy) / span, 0.0, 1.0) if span > 0 else np.zeros(px.shape)
            nearest = np.minimum(nearest, np.hypot(px - (ax + t * dx), py - (ay + t * dy)))
            crosses = (ay > py) != (by > py)
            with np.errstate(divide="ignore", invalid="ignore"):
                at = ax + (py - ay) * dx / np.where(dy == 0, 1.0, dy)
            inside ^= crosses & (px < at)
    return np.clip(np.where(inside, -nearest, nearest), -band, band)
