"""Nusselt number of a cylinder held at θ = 1 in a cross flow at θ = 0, at two or more resolutions, against
Churchill and Bernstein's correlation for its Reynolds and Prandtl numbers.

    PYTHONPATH=. python3 bench/heated_cylinder.py [RESOLUTION ...]

The channel is 16 D long and 8 D high with slip walls, the cylinder 5 D from the inlet; each run lasts 20 D/U,
by which the flow and the heat are steady.
"""

import math
import sys
import tempfile
import pathlib

import numpy as np

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

REYNOLDS, PRANDTL = 10.0, 0.71


def correlation(reynolds, prandtl):
    """Churchill and Bernstein (1977), for Re·Pr > 0.2."""
    return 0.3 + 0.62 * reynolds**0.5 * prandtl ** (1 / 3) / (1 + (0.4 / prandtl) ** (2 / 3)) ** 0.25 * (
        1 + (reynolds / 282000) ** 0.625) ** 0.8


def nusselt(resolution):
    steps = 400 * resolution
    settings = {"width": 16.0, "height": 8.0, "resolution": resolution, "steps": steps, "update_every": steps // 4,
                "snapshot_steps": [steps], "heat": True, "reynolds": REYNOLDS, "prandtl": PRANDTL,
                "boundaries": "channel", "initial_velocity": [1.0, 0.0], "precision": "double",
                "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"},
                          "bottom": {"kind": "slip"}, "top": {"kind": "slip"}},
                "bodies": [{"center_x": 5.0, "center_y": 4.0, "diameter": 1.0, "thermal": "temperature",
                            "temperature_ratio": 1.0}]}
    with tempfile.TemporaryDirectory() as folder:
        output = pathlib.Path(folder) / "out.npz"
        tilmore.solve(Case.from_settings(settings), output)
        with np.load(output, allow_pickle=False) as a:
            return float(a["body_heat"][-1, 0] / a["body_perimeters"][0])


def main(arguments):
    resolutions = [int(r) for r in arguments] or [8, 16]
    expected = correlation(REYNOLDS, PRANDTL)
    results = [(n, nusselt(n)) for n in resolutions]
    print(f"Re {REYNOLDS:g}, Pr {PRANDTL:g}: Churchill–Bernstein Nu = {expected:.4f}", file=sys.stderr)
    for n, value in results:
        print(f"  {n:3d} nodes per D: Nu = {value:.4f} ({100 * (value / expected - 1):+.1f} %)", file=sys.stderr)


if __name__ == "__main__":
    main(sys.argv[1:])
