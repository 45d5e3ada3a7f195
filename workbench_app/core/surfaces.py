"""Sampled solid shapes of 3D bodies.

Stand-in for the application's module. ``BAND`` = 4 spacings keeps the exact distance wherever the solvers read it:
the surface law's ramp (within one spacing), the windows' padding (3 nodes) and the wall model's probe at 2.5
spacings. ``SAMPLES`` = 4 samples per spacing make the trilinear interpolation of a smooth surface's distance
accurate to a few thousandths of a spacing while the sample grid of a body 32 spacings wide stays near 4.7 million
values.
"""

from __future__ import annotations

import numpy as np

BAND = 4
"""Lattice spacings on either side of a surface within which sampled distances are exact; clipped beyond."""

SAMPLES = 4
"""Samples per lattice spacing of a sampled distance field."""


class Solid:
    """An immutable sampled shape, lengths over the body's own diameter.

    Made as ``Solid(distance, start, step, volume, inertia, low, high, reach, area=...)``: ``distance`` the signed
    distances (negative inside) on a regular sample grid, ``start`` its first sample's position, ``step`` the sample
    spacing, ``volume``, ``inertia`` (3 × 3), ``low`` and ``high`` the box around the shape, ``reach`` the largest
    distance of the surface from the centre, ``area`` the surface area. Equal when every value is equal; the hash
    reads the scalars and the grid's shape, so records holding a solid can be hashed.
    """

    __slots__ = ("distance", "start", "step", "volume", "inertia", "low", "high", "reach", "area")

    def __init__(self, distance, start, step, volume, inertia, low, high, reach, *, area):
        values = dict(
            distance=_frozen(distance), start=tuple(float(v) for v in start), step=float(step), volume=float(volume),
            inertia=_frozen(inertia), low=tuple(float(v) for v in low), high=tuple(float(v) for v in high),
            reach=float(reach), area=float(area),
        )
        for name, value in values.items():
            object.__setattr__(self, name, value)

    def __setattr__(self, name, value):
        raise AttributeError("A Solid cannot be changed.")

    def _scalars(self):
        return (self.start, self.step, self.volume, self.low, self.high, self.reach, self.area, self.distance.shape)

    def __eq__(self, other):
        if not isinstance(other, Solid):
            return NotImplemented
        return (self._scalars() == other._scalars() and np.array_equal(self.distance, other.distance)
                and np.array_equal(self.inertia, other.inertia))

    def __hash__(self):
        return hash(self._scalars())

    def __repr__(self):
        return (f"Solid(distance=<{'×'.join(map(str, self.distance.shape))} samples>, start={self.start}, "
                f"step={self.step}, volume={self.volume}, reach={self.reach}, area={self.area})")


def _frozen(values) -> np.ndarray:
    array = np.array(values, dtype=float)
    array.setflags(write=False)
    return array
