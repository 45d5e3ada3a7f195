"""Steady flows driven by a uniform body force through fixed bodies that the solid fraction holds, on one periodic
block: the lattice's own streamed step (its buoyancy at a temperature of 1 as the body force) and the surface law
of the 3D run, with the push of the run's coupling for a body at rest, u ← u + s (0 − u). Used by the tests and by
bench/sphere_forces3d.py."""

import math

import numpy as np

from workbench_app.core.case import Side
from workbench_app.solvers import common, drovane as d, quellit as q

PERIODIC = tuple(Side("periodic") for _ in q.SIDES)


def sangani_acrivos(fraction):
    """The drag of a simple cubic array of spheres in Stokes flow over 6πμaU (U the mean velocity over the whole
    cell), as Sangani and Acrivos (1982) extend Hasimoto's (1959) series in χ = fraction^(1/3)."""
    x = fraction ** (1 / 3)
    return 1 / (1 - 1.7601 * x + x ** 3 - 1.5593 * x ** 6 + 3.9799 * x ** 8 - 3.0734 * x ** 10)


def driven(grid, distance, tau, pull, steps, start=None):
    """Steps a periodic block of `grid` whose solid fraction comes from `distance` (signed, spacings, negative
    inside), pulled along x by `pull` a step. Returns (the held load along x over the mean velocity along x over
    the block after the push, that ratio at three quarters of the steps, the stored velocity along x at the end);
    the load is the momentum that the solid fraction takes from the fluid in a step."""
    case = d.Case3D(size=(grid[0] / grid[1], 1.0, grid[2] / grid[1]), sides=PERIODIC, resolution=grid[1],
                    precision="double")
    block = case.blocks[0]
    assert block.grid == tuple(grid)
    streamed = d.streaming(block, tau, (pull, 0.0, 0.0))
    solid = d.solid_share(distance, [np.asarray(part, float) for part in common.surface_law((tau - 0.5) / 3)])
    fields = [np.zeros(grid) for _ in range(10)]
    if start is not None:
        fields[1] = np.broadcast_to(start, grid).copy()
    warm = np.ones(grid)
    ratios = []
    for n in range(steps):
        density = 1 + fields[0]
        pushed = [(1 - solid) * u for u in fields[1:4]]
        if n in (steps * 3 // 4, steps - 1):
            ratios.append((density * solid * fields[1]).sum() / ((density * pushed[0]).sum() / pushed[0].size))
        fields = streamed([fields[0], *pushed, *fields[4:], warm], {})
    return ratios[-1], ratios[0], fields[1]


def array_drag(cell, radius, tau, steps, pull=1e-6):
    """The Stokes drag of a simple cubic array of spheres (one sphere of `radius` nodes centred in a periodic cube
    of `cell` nodes) over 6πμaU, the same at three quarters of the steps, and Sangani and Acrivos's value for its
    solid fraction."""
    x = np.arange(cell) - (cell - 1) / 2
    r = np.sqrt(x[:, None, None] ** 2 + x[None, :, None] ** 2 + x[None, None, :] ** 2)
    ratio, earlier, _ = driven((cell,) * 3, r - radius, tau, pull, steps)
    stokes = 6 * math.pi * (tau - 0.5) / 3 * radius
    return ratio / stokes, earlier / stokes, sangani_acrivos(4 / 3 * math.pi * radius ** 3 / cell ** 3)


def wall_offset(tau, shift, half=6.0, across=24, pull=1e-7):
    """How far beyond the surface, into the solid, the fluid of a plane channel stops: the half width of the
    parabola that the bulk of a force-driven channel follows, less the channel's half width. The channel's
    middle lies `shift` spacings off a node."""
    viscosity = (tau - 0.5) / 3
    y = np.arange(across, dtype=float)
    middle = across / 2 + shift
    distance = np.broadcast_to((half - np.abs(y - middle))[None, :, None], (4, across, 4))
    exact = pull / (2 * viscosity) * np.maximum(half ** 2 - (y - middle) ** 2, 0)[None, :, None]
    *_, u = driven((4, across, 4), distance, tau, pull, int(4 * half ** 2 / viscosity), start=exact)
    bulk = np.abs(y - middle) < half - 1.5
    # The bulk follows u = pull / (2ν) (h² − y²) with the velocity over the step, half a pull above the stored one.
    squared = (u[0, bulk, 0] + pull / 2) * 2 * viscosity / pull + (y[bulk] - middle) ** 2
    return math.sqrt(squared.mean()) - half
