"""drovane.solve against a plain NumPy run built from the module's own lattice functions (tests/run3d_plain.py):
the same kernels in the same order give the same bits, after every chunk, in every block's flow and field view."""

import numpy as np
import pytest

from run3d_plain import PlainRun
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q

K = 2 * np.pi
ONE = (q.Region((1.5, 0.75, 0.75), (4.5, 2.25, 2.25), 1),)
TWO = ONE + (q.Region((2.5, 1.25, 1.25), (3.5, 1.75, 1.75), 2),)
SIBLINGS = (q.Region((0.75, 0.75, 0.75), (2.0, 2.25, 2.25), 1), q.Region((4.0, 0.75, 0.75), (5.25, 2.25, 2.25), 1))


def sides(**kinds):
    return tuple(kinds.get(name, Side("periodic")) for name in q.SIDES)


CHANNEL = sides(left=Side("inlet", speed=1.0), right=Side("outlet"), bottom=Side("wall"), top=Side("wall"))
MIXED = sides(left=Side("stream", speed=1.0), right=Side("outlet"), bottom=Side("slip"), top=Side("wall"),
              back=Side("inlet", speed=0.5), front=Side("outlet"))
WALLS = tuple(Side("wall") for _ in q.SIDES)


def wavy(x, y, z):
    """A flow that varies along every axis, with a density wave: every stage has something to move."""
    velocity = (0.3 * np.sin(K * y / 3) + 0 * x, 0.2 * np.cos(K * z / 3) + 0.1 * np.sin(K * x / 6),
                0.1 * np.sin(K * x / 6) * np.cos(K * y / 3) + 0 * z)
    return velocity, 0.002 * np.cos(K * x / 6) + 0 * y + 0 * z


@pytest.mark.parametrize("regions, walls, resolution, turbulence, precision, initial", [
    ((), sides(), 4, "smagorinsky", "double", wavy),
    ((), CHANNEL, 4, "none", "single", None),
    (ONE, sides(), 8, "none", "double", wavy),
    (ONE, CHANNEL, 8, "smagorinsky", "single", wavy),
    (TWO, WALLS, 16, "none", "double", wavy),
    (SIBLINGS, WALLS, 16, "smagorinsky", "double", wavy),
    (TWO, MIXED, 32, "smagorinsky", "single", wavy),
])
def test_solve_gives_the_bits_of_the_plain_run_after_every_chunk(regions, walls, resolution, turbulence, precision,
                                                                  initial):
    case = d.Case3D(size=(6.0, 3.0, 3.0), sides=walls, resolution=resolution, regions=regions, steps=7, chunk=3,
                    turbulence=turbulence, precision=precision)
    assert len(case.blocks) == 1 + len(regions)  # every region is a block of its own
    seen, views = [], []

    def observe_flows(done, flows, output):
        seen.append((done, [[np.array(f) for f in fields] for fields in flows]))

    def observe(done, fields):
        views.append([fields(n) for n in range(len(case.blocks))])

    d.solve(case, initial=initial, observe_flows=observe_flows, observe=observe)
    plain, plain_views = [], []
    run = PlainRun(case, initial)

    def record(done, flows, output):
        plain.append((done, [[np.array(f) for f in fields] for fields in flows]))
        plain_views.append([run.fields(flows, n) for n in range(len(case.blocks))])

    run.chunks([3, 3, 1], record)  # pairs and an odd step per chunk
    assert [done for done, _ in seen] == [done for done, _ in plain] == [3, 6, 7]
    if precision == "single":
        assert seen[0][1][0][0].dtype == np.float32
    for (_, got), (_, expected) in zip(seen, plain):
        for block_got, block_expected in zip(got, expected, strict=True):
            assert len(block_got) == len(block_expected) == (11 if turbulence == "smagorinsky" else 10)
            for a, b in zip(block_got, block_expected):
                assert a.dtype == b.dtype and np.array_equal(a, b)
    for got, expected in zip(views, plain_views, strict=True):
        for (excess, velocity), (plain_excess, plain_velocity) in zip(got, expected, strict=True):
            for a, b in zip([excess, *velocity], [plain_excess, *plain_velocity], strict=True):
                assert a.dtype == b.dtype and np.array_equal(a, b)
    if case.enclosed:  # the restoration took the level out
        assert abs(run.level(run.flows())) < 1e-15


@pytest.mark.parametrize("constant", [None, 0.0, False])
def test_a_smagorinsky_constant_that_counts_as_false_runs_without_the_model(constant):
    def run(**model):
        case = d.Case3D(size=(6.0, 3.0, 3.0), sides=CHANNEL, resolution=8, regions=ONE, steps=3, chunk=3, **model)
        seen = []
        d.solve(case, initial=wavy, observe_flows=lambda done, flows, output: seen.append(
            [[np.array(f) for f in fields] for fields in flows]))
        return seen[-1]

    plain = run(turbulence="none")
    modelled = run(turbulence="smagorinsky", smagorinsky=constant)
    for got, expected in zip(modelled, plain, strict=True):
        assert len(got) == 10
        assert all(np.array_equal(a, b) for a, b in zip(got, expected, strict=True))
