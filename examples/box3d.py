"""A Taylor–Green vortex in a periodic box with a refined block in its middle, run through drovane.solve.

Run from the checkout after building: python3 examples/box3d.py
Prints, after every chunk, the steps done, the vortex's velocity amplitude over U from the whole box's field view
(the refined block's means where it lies), and the amplitude that the lattice viscosity predicts.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

import numpy as np  # noqa: E402

from workbench_app.core.case import Side  # noqa: E402
from workbench_app.solvers import drovane, quellit  # noqa: E402

K = 2 * np.pi / 2.0  # one wave across the box of 2 D


def vortex(x, y, z):
    """Velocity over U and excess density at positions over D: a vortex array that decays without changing shape."""
    return (np.sin(K * x) * np.cos(K * y), -np.cos(K * x) * np.sin(K * y), 0.0 * z), 0.0


def main():
    case = drovane.Case3D(size=(2.0, 2.0, 2.0), sides=tuple(Side("periodic") for _ in quellit.SIDES),
                          resolution=32, reynolds=20.0, steps=400, chunk=100,
                          regions=(quellit.Region((0.5, 0.5, 0.5), (1.5, 1.5, 1.5), 1),))
    root = case.blocks[0]
    decay = 2 * root.viscosity * (K / root.resolution) ** 2  # per root step, for the amplitude
    shown = []

    def observe(done, fields):
        excess, velocity = fields(0)
        amplitude = 2 * float(np.sqrt(np.mean(velocity[0] ** 2 + velocity[1] ** 2)))
        if not shown:
            shown.append((done, amplitude))
        first, start = shown[0]
        print(f"step {done:4d}: amplitude {amplitude:.4f}, viscosity predicts {start * np.exp(-decay * (done - first)):.4f}")

    print("blocks:", [b.grid for b in case.blocks])
    drovane.solve(case, observe=observe, initial=vortex)


if __name__ == "__main__":
    main()
