"""The Nusselt number of a fixed sphere held at a temperature in a uniform stream through drovane.solve, against
the correlations of Ranz and Marshall, Nu = 2 + 0.6 Re^1/2 Pr^1/3, and of Whitaker,
Nu = 2 + (0.4 Re^1/2 + 0.06 Re^2/3) Pr^0.4, at several resolutions on an even mesh and on one and two levels of
refinement of equal finest spacing. Run by hand, not by the tests; it prints one line per run:

    python3 bench/heated_sphere3d.py [reynolds ...] [--resolutions 8 12 16] [--levels 0 1] [--time 10]

The box is 8 × 3 × 3 D, an inlet at θ = 0 on the left, an outlet on the right and periodic sides across, the
sphere 3 D behind the inlet held at θ = 1, Pr 0.71; Nu = Q/(π d k ΔT) from the heat the sphere gives, the mean over
the last tenth of the run, `time` D/U long.
"""

import argparse
import math
import time

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q

PRANDTL = 0.71


def case_of(reynolds, resolution, levels, duration):
    sides = tuple(Side("inlet") if n == "left" else Side("outlet") if n == "right" else Side("periodic")
                  for n in q.SIDES)
    steps = int(round(duration * resolution / 0.05))
    case = d.Case3D(size=(8.0, 3.0, 3.0), sides=sides, resolution=resolution, reynolds=reynolds, steps=steps,
                    chunk=steps, start=(1.0, 0.0, 0.0), heat=True, buoyancy=False, prandtl=PRANDTL,
                    bodies=(d.Body3D((3.0, 1.5, 1.5), diameter=1.0, thermal="temperature", temperature_ratio=1.0),))
    return d.refined(case, levels) if levels else case


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reynolds", nargs="*", type=float, default=[10.0, 50.0])
    parser.add_argument("--resolutions", nargs="+", type=int, default=[8, 12, 16])
    parser.add_argument("--levels", nargs="+", type=int, default=[0, 1])
    parser.add_argument("--time", type=float, default=10.0)
    args = parser.parse_args()
    for reynolds in args.reynolds:
        ranz_marshall = 2 + 0.6 * reynolds ** 0.5 * PRANDTL ** (1 / 3)
        whitaker = 2 + (0.4 * reynolds ** 0.5 + 0.06 * reynolds ** (2 / 3)) * PRANDTL ** 0.4
        for levels in args.levels:
            for resolution in args.resolutions:
                case = case_of(reynolds, resolution, levels, args.time)
                start = time.time()
                given = d.solve(case)["body_heat"][:, 0]
                nusselt = given[-max(len(given) // 10, 1):].mean() / math.pi
                print(f"Re {reynolds:6.1f}  levels {levels}  finest {resolution:3d} nodes per D  "
                      f"blocks {[b.grid for b in case.blocks]}  Nu {nusselt:.3f}  Ranz-Marshall "
                      f"{ranz_marshall:.3f} ({nusselt / ranz_marshall:.3f})  Whitaker {whitaker:.3f} "
                      f"({nusselt / whitaker:.3f})  ({time.time() - start:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
