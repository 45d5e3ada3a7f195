"""The loads of the 3D run on a sphere against what is known exactly, to tell the formulation's discretisation from
a fault. Run by hand, not by the tests; it prints one table a check:

    PYTHONPATH=.:tests python3 bench/sphere_forces3d.py [budget array wall oscillating galilei ...]

- budget: in a closed periodic box the fluid's momentum changes by exactly the load reported on a fixed sphere.
- array: the Stokes drag of a simple cubic array of spheres, driven by a uniform body force, against Sangani and
  Acrivos's series, at a solid fraction of 0.065 and growing resolution, for two relaxation times.
- wall: where the fluid of a force-driven plane channel stops, beyond the surface of the solid fraction's surface
  law, for several relaxation times and places of the surface between the nodes.
- oscillating: a sphere in sinusoidal motion in still fluid: the force in phase with its acceleration over the
  displaced fluid's mass, and the force in phase with its velocity, against Stokes's solution
  F = −6πμaU (1 + a/δ) − (½ + 9δ/4a) ρV dU/dt, δ = √(2ν/ω), in a periodic box 4 D wide.
- galilei: a sphere moving at U through fluid at rest against a fixed sphere in fluid moving at −U.
- spring: the period of a spring-mounted sphere in still fluid (mass twice the displaced fluid's, Re 200) over the
  one its mass, half its volume of fluid and its stiffness give, in periodic boxes of two sizes and at two
  resolutions; Stokes's added mass ½ + 9δ/4a makes it 1.055.
"""

import dataclasses
import math
import sys
import time

import numpy as np
from penalised_flow import array_drag, wall_offset

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q

PERIODIC = tuple(Side("periodic") for _ in q.SIDES)


def newtons(case, h):
    """The reported force on the first body per step, lattice units of the first block."""
    block = case.blocks[0]
    nodes = case.bodies[0].diameter * block.resolution
    return h["coefficients"][:, 0] * (0.5 * block.speed ** 2 * math.pi * nodes ** 2 / 4)


def budget():
    case = d.Case3D(size=(3.0, 3.0, 3.0), sides=PERIODIC, resolution=8, reynolds=20.0, steps=200, chunk=1,
                    precision="double", start=(0.6, 0.8, 0.0),
                    bodies=(d.Body3D((1.43, 1.61, 1.52), diameter=1.0, motion="fixed"),))
    momentum = []
    h = d.solve(case, observe_flows=lambda done, flows, output: momentum.append(
        [((1 + np.asarray(flows[0][0])) * np.asarray(flows[0][1 + a])).sum() for a in range(3)]) and False)
    force = newtons(case, h)
    lost = -np.diff(np.array(momentum), axis=0)
    print(f"budget: 200 steps, largest |momentum lost − reported load| / largest load "
          f"{np.abs(lost - force[1:]).max() / np.abs(force).max():.1e}")


def array():
    print("array: Stokes drag of a simple cubic array, solid fraction 0.0654 (cell 4 radii), over Sangani–Acrivos")
    for tau in (1.0, 0.56):
        for radius in (3, 4, 6, 8):
            start = time.time()
            viscosity = (tau - 0.5) / 3
            steps = int(3 * (4 * radius) ** 2 / viscosity / (2 * math.pi) ** 2 * 12)
            k, before, exact = array_drag(4 * radius, float(radius), tau, steps)
            print(f"  tau {tau:5.3f}  radius {radius:2d} nodes ({2 * radius:2d} per D)  K {k:.4f}  exact {exact:.4f}  "
                  f"ratio {k / exact:.4f}  (1 − ratio)·radius {(1 - k / exact) * radius:+.3f}  change over the last "
                  f"quarter of {steps} steps {abs(k - before) / k:.0e}  ({time.time() - start:.0f} s)", flush=True)


def wall():
    print("wall: where a channel's fluid stops, in spacings beyond the surface into the solid (negative: before it)")
    for tau in (1.0, 0.8, 0.65, 0.56, 0.53, 0.515):
        offsets = [wall_offset(tau, shift) for shift in (0.0, 0.25, 0.5, 0.75)]
        print(f"  tau {tau:5.3f}  surface on a node {offsets[0]:+.3f}, a quarter off {offsets[1]:+.3f}, half way "
              f"{offsets[2]:+.3f}, three quarters {offsets[3]:+.3f}; mean {np.mean(offsets):+.3f}", flush=True)


def oscillating():
    print("oscillating: amplitude 0.05 D, frequency 0.4 U/D, periodic box 4 D; fits over the last two of 3 periods")
    for reynolds in (20.0, 200.0):
        for resolution in (8, 12, 16):
            start = time.time()
            body = d.Body3D((2.0, 2.0, 2.0), diameter=1.0, motion="prescribed", amplitude=0.05, frequency=0.4,
                            direction=(1.0, 0.0, 0.0))
            probe = d.Case3D(size=(4.0,) * 3, sides=PERIODIC, resolution=resolution, reynolds=reynolds, steps=1,
                             precision="double", bodies=(body,))
            steps = int(round(3 / 0.4 / probe.time_step))
            case = dataclasses.replace(probe, steps=steps, chunk=steps)
            block = case.blocks[0]
            p = d.body_parameters(block, body)
            force = newtons(case, d.solve(case))[:, 0]
            t = np.arange(1, steps + 1)
            w, amplitude = p["angular"], p["amplitude"]
            velocity, acceleration = amplitude * w * np.cos(w * t), -amplitude * w * w * np.sin(w * t)
            keep = t > steps / 3
            (inertia, drag), *_ = np.linalg.lstsq(np.stack([-acceleration[keep], -velocity[keep]], axis=1),
                                                  force[keep], rcond=None)
            radius, nu = resolution / 2, block.viscosity
            delta = math.sqrt(2 * nu / w)
            volume = math.pi * resolution ** 3 / 6
            added, stokes = inertia / volume, 0.5 + 9 / 4 * delta / radius
            viscous = drag / (6 * math.pi * nu * radius * (1 + radius / delta))
            print(f"  Re {reynolds:5.0f}  {resolution:2d} per D  Stokes layer {delta:.2f} nodes  added mass {added:.4f} "
                  f"(Stokes {stokes:.4f}, ratio {added / stokes:.3f})  velocity-phase force over Stokes's "
                  f"{viscous:.3f}  ({time.time() - start:.0f} s)", flush=True)


def galilei():
    print("galilei: Re 20, 8 per D, periodic box 10 × 3 × 3 D; the moving sphere's speed is U cos(ωt), 1.2 % low at "
          "the end")
    frequency, duration = 0.05, 0.5
    runs = {}
    for name, body, start in (
            ("fixed", d.Body3D((5.0, 1.5, 1.5), diameter=1.0, motion="fixed"), (-1.0, 0.0, 0.0)),
            ("moving", d.Body3D((5.0, 1.5, 1.5), diameter=1.0, motion="prescribed",
                                amplitude=1 / (2 * math.pi * frequency), frequency=frequency,
                                direction=(1.0, 0.0, 0.0)), (0.0, 0.0, 0.0))):
        probe = d.Case3D(size=(10.0, 3.0, 3.0), sides=PERIODIC, resolution=8, reynolds=20.0, steps=1,
                         precision="double", start=start, bodies=(body,))
        steps = int(round(duration / probe.time_step))
        runs[name] = d.solve(dataclasses.replace(probe, steps=steps, chunk=steps))["coefficients"][:, 0, 0]
    n = len(runs["fixed"])
    for share in (0.25, 0.5, 0.75, 1.0):
        k = int(share * n) - 1
        print(f"  t {share * duration:.3f} D/U  fixed {runs['fixed'][k]:+.4f}  moving {runs['moving'][k]:+.4f}  "
              f"ratio {runs['moving'][k] / runs['fixed'][k]:.4f}")


def spring():
    print("spring: Re 200, frequency 0.4 U/D, 5 periods after a kick of the fluid at the sphere")
    for resolution, box in ((10, 3.0), (10, 5.0), (16, 3.0)):
        start = time.time()
        middle = box / 2
        body = d.Body3D((middle,) * 3, diameter=1.0, motion="spring", mass_ratio=2.0, frequency=0.4,
                        direction=(1.0, 0.0, 0.0))
        probe = d.Case3D(size=(box,) * 3, sides=PERIODIC, resolution=resolution, reynolds=200.0, steps=1,
                         precision="double", bodies=(body,))
        steps = int(round(5 / 0.4 / probe.time_step))
        case = dataclasses.replace(probe, steps=steps, chunk=steps)
        p = d.body_parameters(case.blocks[0], body)
        natural = 2 * math.pi / math.sqrt(p["stiffness"] / (p["mass"] + 0.5 * p["volume"]))

        def kick(x, y, z):
            return ((0.5 * np.exp(-((x - middle) ** 2 + (y - middle) ** 2 + (z - middle) ** 2) / 0.1), 0 * y, 0 * z),
                    0.0)

        x = d.solve(case, initial=kick)["displacement"][steps // 10:, 0, 0]
        crossings = np.nonzero(np.diff(np.sign(x)))[0]
        print(f"  {resolution:2d} per D  box {box:.0f} D  period over natural {2 * np.diff(crossings).mean() / natural:.4f}"
              f"  ({time.time() - start:.0f} s)", flush=True)


CHECKS = {"budget": budget, "array": array, "wall": wall, "oscillating": oscillating, "galilei": galilei,
          "spring": spring}

if __name__ == "__main__":
    for name in sys.argv[1:] or list(CHECKS):
        CHECKS[name]()
