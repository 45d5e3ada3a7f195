"""The drag coefficient of a fixed sphere in a uniform stream through drovane.solve, against the standard drag
curve 24/Re (1 + 0.1935 Re^0.6305), at several resolutions on an even mesh and on one and two levels of
refinement of equal finest spacing, and in boxes of several widths. Run by hand, not by the tests; it prints one
line per run:

    python3 bench/sphere_drag3d.py [reynolds ...] [--resolutions 8 12 16] [--levels 0 1 2] [--widths 3] [--time 20]
                                   [--length 8] [--inlet 3]

The box is `length` D long (8) and `width` × `width` D across (3 unless told), an inlet on the left `inlet` D (3)
before the sphere, an outlet on the right and periodic sides across, so the sphere is one of a row of spheres
`width` D apart; the coefficient is the mean over the last quarter of the run, `time` D/U long. The sides across
add blockage: at Re 20 and 8 nodes per D the coefficient is 3.47 in a box 3 D wide and 2.92 at 7 D; at 7 D it is
2.85 at 12 and at 16 nodes per D, against the curve's 2.74 (at Re 100: 1.28, 1.21 and 1.18 at 8, 12 and 16 nodes
per D, against 1.09). Those figures at 7 D came from a box 12 D long with the sphere 4 D from the inlet; with the
sphere 3 D from the inlet the coefficient came out 1.6 % higher (the length alone, 8 or 12 D, changed it by
0.05 %). Two levels of refinement need more room before the sphere: with `--length 12 --inlet 5`, at 16 nodes per
D (the root at 4), the 3 D wide box gave at Re 20 3.3760 on an even mesh, 3.3566 on one level and 3.3586 on two;
at Re 100 1.3507, 1.3571 and 1.3587.
"""

import argparse
import time

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q


def case_of(reynolds, resolution, levels, duration, width=3.0, length=8.0, inlet=3.0):
    sides = tuple(Side("inlet") if n == "left" else Side("outlet") if n == "right" else Side("periodic")
                  for n in q.SIDES)
    steps = int(round(duration * resolution / 0.05))
    case = d.Case3D(size=(length, width, width), sides=sides, resolution=resolution, reynolds=reynolds, steps=steps,
                    chunk=steps, start=(1.0, 0.0, 0.0),
                    bodies=(d.Body3D((inlet, width / 2, width / 2), diameter=1.0, motion="fixed"),))
    return d.refined(case, levels) if levels else case


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("reynolds", nargs="*", type=float, default=[20.0, 100.0])
    parser.add_argument("--resolutions", nargs="+", type=int, default=[8, 12, 16])
    parser.add_argument("--levels", nargs="+", type=int, default=[0, 1, 2])
    parser.add_argument("--widths", nargs="+", type=float, default=[3.0])
    parser.add_argument("--time", type=float, default=20.0)
    # Two levels of refinement need more room before the inlet and behind the sphere than the default box gives.
    parser.add_argument("--length", type=float, default=8.0)
    parser.add_argument("--inlet", type=float, default=3.0)
    args = parser.parse_args()
    for reynolds in args.reynolds:
        published = 24.0 / reynolds * (1.0 + 0.1935 * reynolds ** 0.6305)
        for width in args.widths:
            for levels in args.levels:
                for resolution in args.resolutions:
                    case = case_of(reynolds, resolution, levels, args.time, width, args.length, args.inlet)
                    start = time.time()
                    c = d.solve(case)["coefficients"][:, 0, 0]
                    mean = c[-max(len(c) // 4, 1):].mean()
                    print(f"Re {reynolds:6.1f}  width {width:4.1f} D  levels {levels}  finest {resolution:3d} nodes "
                          f"per D  blocks {[b.grid for b in case.blocks]}  Cd {mean:.4f}  published {published:.4f}  "
                          f"ratio {mean / published:.3f}  ({time.time() - start:.0f} s)", flush=True)


if __name__ == "__main__":
    main()
