"""The load the 3D run reports on its bodies, checked against what physics and arithmetic make exact: the momentum
that the fluid loses, the symmetry of a centred body, and the Stokes drag of a periodic array of spheres."""

import math

import numpy as np
import pytest
from penalised_flow import array_drag, wall_offset

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q


def sides(**kinds):
    return tuple(kinds.get(name, Side("periodic")) for name in q.SIDES)


def force_of(case, h):
    """The reported force on the first body per step, in the lattice units of the first block."""
    block = case.blocks[0]
    nodes = case.bodies[0].diameter * block.resolution
    return h["coefficients"][:, 0] * (0.5 * block.speed ** 2 * math.pi * nodes ** 2 / 4)


@pytest.mark.parametrize("center, start", [((1.5, 1.5, 1.5), (1.0, 0.0, 0.0)), ((1.43, 1.61, 1.52), (0.6, 0.8, 0.3))])
def test_the_force_on_a_fixed_body_is_the_momentum_the_fluid_loses(center, start):
    # A closed periodic box: the body is the fluid's only partner, so the fluid's momentum changes from step to
    # step by exactly the load the step reports.
    case = d.Case3D(size=(3.0, 3.0, 3.0), sides=sides(), resolution=8, reynolds=20.0, steps=12, chunk=1,
                    precision="double", start=start, bodies=(d.Body3D(center, diameter=1.0, motion="fixed"),))
    momentum = []

    def observe(done, flows, output):
        f = flows[0]
        momentum.append([((1 + np.asarray(f[0])) * np.asarray(f[1 + a])).sum() for a in range(3)])
        return False

    force = force_of(case, d.solve(case, observe_flows=observe))
    lost = -np.diff(np.array(momentum), axis=0)
    assert np.abs(force).max() > 0.1
    np.testing.assert_allclose(lost, force[1:], rtol=0, atol=1e-12 * np.abs(force).max())


@pytest.mark.parametrize("walls, center", [(False, (1.5, 1.5)), (True, (1.5, 1.5)), (True, (1.7, 1.5))])
def test_a_centred_sphere_under_the_wall_model_feels_no_force_across_the_stream(walls, center):
    # A sphere in a stream whose z sides are periodic, its centre on a node: the flow is mirror symmetric in z
    # about the centre, so the load along z vanishes but for rounding, and so does the load along y when the y
    # sides are periodic too. With walls at the bottom and the top the wall model acts there as well, and its
    # layer must go on across the periodic sides.
    across = dict(bottom=Side("wall"), top=Side("wall")) if walls else {}
    case = d.Case3D(size=(4.0, 3.0, 3.0), sides=sides(left=Side("inlet"), right=Side("outlet"), **across),
                    resolution=8, reynolds=20000.0, steps=80, chunk=80, precision="double", wall_model="log",
                    start=(1.0, 0.0, 0.0), bodies=(d.Body3D((1.5, *center), diameter=1.0, motion="fixed"),))
    force = force_of(case, d.solve(case))
    assert np.abs(force[:, 0]).max() > 0.05
    np.testing.assert_allclose(force[:, 2 if walls else 1:], 0.0, rtol=0, atol=1e-11 * np.abs(force[:, 0]).max())


@pytest.mark.parametrize("tau, radius, steps", [(1.0, 3, 800), (1.0, 4, 1400), (0.56, 3, 6400), (0.56, 4, 11200)])
def test_the_stokes_drag_of_a_periodic_array_of_spheres_is_the_series_value(tau, radius, steps):
    # A simple cubic array at a solid fraction of 0.065 (cells of four radii), held by the solid fraction and
    # driven by a uniform body force at Re ≪ 1, with 6 and 8 nodes per D. The surface law puts the fluid's stop
    # at the surface for the viscosity of each relaxation time; with the stop in the middle of the ramp the drag
    # fell 20 and 15 % short of the series at τ = 1 and came out 18 and 15 % above it at τ = 0.56.
    k, earlier, exact = array_drag(4 * radius, float(radius), tau, steps)
    assert abs(k - earlier) < 1e-3 * k
    assert k == pytest.approx(exact, rel=0.05)


@pytest.mark.parametrize("tau", [0.53, 1.0, 1.7])
def test_a_force_driven_channel_stops_at_the_penalised_surface(tau):
    # The mean over four places of the walls between two nodes; the stop moves by up to 0.3 spacings with the
    # place (bench/sphere_forces3d.py wall), and in the mean it lay 0.29 spacings before the surface at τ = 0.53
    # and 0.26 and 0.63 beyond it at τ = 1 and 1.7.
    offsets = [wall_offset(tau, shift) for shift in (0.0, 0.25, 0.5, 0.75)]
    assert abs(np.mean(offsets)) < 0.08
