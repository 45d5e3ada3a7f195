"""The load the 3D run reports on its bodies, checked against what physics and arithmetic make exact: the momentum
that the fluid loses, the symmetry of a centred body, and the Stokes drag of a periodic array of spheres."""

import math

import numpy as np
import pytest
from penalised_flow import array_drag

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


def test_the_stokes_drag_of_a_periodic_array_of_spheres_converges_to_the_series():
    # A simple cubic array at a solid fraction of 0.065 (cells of four radii), held by the solid fraction and
    # driven by a uniform body force at Re ≪ 1. The penalised surface acts as a sphere a fixed fraction of a
    # spacing smaller, so the drag falls short of Sangani and Acrivos's series by an amount that halves when
    # the resolution doubles: extrapolated from radii of 3 and 4 nodes, it is the series' value.
    ratios = {}
    for radius, steps in ((3, 800), (4, 1400)):
        k, earlier, exact = array_drag(4 * radius, float(radius), 1.0, steps)
        assert abs(k - earlier) < 1e-3 * k
        ratios[radius] = k / exact
    assert 0.75 < ratios[3] < ratios[4] < 0.9
    assert 4 * ratios[4] - 3 * ratios[3] == pytest.approx(1.0, abs=0.01)
