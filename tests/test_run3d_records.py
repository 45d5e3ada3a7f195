"""What a 3D run works out between its chunks, through the module's records: the box tables, the mass level and
restoration, the field views of nested blocks, the stop checks, the histories and the grouping of a block without
bodies."""

from types import SimpleNamespace

import numpy as np
import pytest

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q

RNG = np.random.default_rng(23)


def three_levels():
    """A periodic box with a level-1 region and a level-2 region inside it: 24³, 22³ and 20³ nodes."""
    return d.Case3D(size=(12.0, 12.0, 12.0), resolution=8, sides=(Side("periodic"),) * 6,
                    regions=(q.Region((4.5, 4.5, 4.5), (7.5, 7.5, 7.5), 1), q.Region((5.5, 5.5, 5.5), (6.5, 6.5, 6.5), 2)))


def random_flows(blocks, dtype=np.float64, count=10):
    return [[RNG.uniform(-0.01, 0.01, b.grid).astype(dtype) for _ in range(count)] for b in blocks]


def test_box_tables_are_the_blocks_regions_and_covered_boxes():
    blocks = three_levels().blocks
    regions, covered, cells = d._box_tables(blocks)
    for n, b in enumerate(blocks):
        assert regions[n] == tuple(slice(first, end, 1) for first, end in b.region)
        assert cells[n] == np.prod([end - first for first, end in b.region])
        if b.parent is not None:
            assert covered[n] == tuple(slice(first, end, 1) for first, end in b.covered)
    assert cells == [24 ** 3, 18 ** 3, 16 ** 3]


def test_fields_inside_covered_boxes_are_means_of_8_and_64_finer_nodes():
    blocks = three_levels().blocks
    flows = random_flows(blocks)
    excess, velocity = d._fields(blocks, flows, 0, 0.05)
    assert excess.shape == (24, 24, 24) and len(velocity) == 3
    # Root node 8 holds child nodes 2 and 3 along each axis; no grandchild is there.
    assert excess[8, 8, 8] == pytest.approx(flows[1][0][2:4, 2:4, 2:4].mean(), rel=1e-13)
    # Root node 11 holds child nodes 8 and 9, which hold grandchild nodes 4 to 7: 64 of them.
    assert excess[11, 11, 11] == pytest.approx(flows[2][0][4:8, 4:8, 4:8].mean(), rel=1e-13)
    assert velocity[2][11, 11, 11] == pytest.approx(flows[2][3][4:8, 4:8, 4:8].mean() / 0.05, rel=1e-13)
    # Outside the child's covered box (root nodes 8 to 16) the root's own values.
    assert excess[7, 12, 12] == flows[0][0][7, 12, 12]
    assert np.array_equal(velocity[0][:8], flows[0][1][:8] / 0.05)
    # The child's own view holds its own values where the grandchild is not, on its region only.
    child, _ = d._fields(blocks, flows, 1, 0.05)
    assert child.shape == (18, 18, 18) and child[0, 0, 0] == flows[1][0][2, 2, 2]


def test_a_uniform_flow_at_the_reference_speed_shows_one():
    blocks = three_levels().blocks
    flows = [[np.zeros(b.grid, np.float32)] + [np.full(b.grid, 0.05, np.float32)] * 3 for b in blocks]
    excess, velocity = d._fields(blocks, flows, 0, 0.05)
    assert excess.dtype == np.float32 and not excess.any()
    assert all((v == 1.0).all() for v in velocity)


def test_level_counts_each_point_once_and_restoring_removes_it():
    blocks = three_levels().blocks
    uniform = [[np.full(b.grid, 0.25, np.float32)] for b in blocks]
    mean = d._level(blocks, uniform)
    assert mean.shape == () and mean.dtype == np.float32 and mean == 0.25

    flows = random_flows(blocks)
    excess = float(d._level(blocks, flows))
    for smagorinsky, count in ((0.0, 10), (0.17, 11)):
        restored = d._restore_mass(blocks, flows, excess, smagorinsky)
        assert [len(f) for f in restored] == [count] * 3 and all(isinstance(f, tuple) for f in restored)
        assert float(d._level(blocks, restored)) == pytest.approx(0.0, abs=1e-17)
        for old, new in zip(flows, restored):
            for a in (1, 2, 3):
                np.testing.assert_allclose((1 + new[0]) * new[a], (1 + old[0]) * old[a], rtol=0, atol=1e-17)
    assert d._restore_mass(blocks, flows, excess, 0.0)[0][0] is not flows[0][0]  # the inputs are not written


def test_wrong_flows_are_refused():
    blocks = three_levels().blocks
    with pytest.raises(ValueError, match="one entry per block: 3, not 2"):
        d._level(blocks, random_flows(blocks)[:2])
    with pytest.raises(ValueError, match=r"Field 0 of block 1 does not have the block's grid \(22, 22, 22\)"):
        d._level(blocks, [[np.zeros(b.grid)] for b in blocks[:1]] + [[np.zeros((3, 3, 3))], [np.zeros(blocks[2].grid)]])


def body_case(motion="free"):
    """A 16³ box with an inlet on the left and one body in the middle."""
    return d.Case3D(size=(4.0, 4.0, 4.0), resolution=4, bodies=(d.Body3D(center=(2.0, 2.0, 2.0), motion=motion),))


@pytest.mark.parametrize("motion, dx, speed, expected", [
    ("free", -3.0, 0.3, None),                     # gap 3 to the open left side, speed exactly at the limit
    ("free", -3.5, 0.1, (2, "Body 1 reached the left side")),
    ("spring", 0.0, np.nan, (2, "Body 1 became too fast for the time step")),
    ("free", 5.5, 0.5, (2, "Body 1 became too fast for the time step")),  # also at the right side: speed first
    ("fixed", -9.0, 9.0, None),
    ("prescribed", -9.0, 9.0, None),
])
def test_stopped_body_on_a_block_of_the_case(motion, dx, speed, expected):
    c = body_case(motion)
    block = c.blocks[0]
    output = {"velocity": np.zeros((4, 1, 3), np.float32), "displacement": np.zeros((4, 1, 3), np.float32)}
    output["velocity"][2:, 0, 0] = speed
    output["displacement"][2:, 0, 0] = dx
    assert d._stopped_body(c.blocks, block, output) == expected


def refined_around_a_body():
    """Body 0 inside a level-1 region (block 1, joined on every side), body 1 in the root beside that region."""
    bodies = (d.Body3D(center=(3.0, 4.0, 4.0), motion="free"), d.Body3D(center=(8.0, 4.0, 4.0), motion="free"))
    return d.Case3D(size=(12.0, 8.0, 8.0), resolution=8, bodies=bodies,
                    regions=(q.Region((2.0, 3.0, 3.0), (4.0, 5.0, 5.0), 1),))


@pytest.mark.parametrize("number, dx, expected", [
    # Block 1: the body's box starts at x = 12.5 − 4; its joined left side stops it below 3 + 2 nodes.
    (1, -3.5, None),
    (1, -3.75, (1, "Body 1 reached the edge of its refined region")),
    # Block 0: the body's box starts at x = 32 − 2; the child covers x 7 to 20, so a low end below 22 meets it.
    (0, -8.0, None),
    (0, -8.5, (1, "Body 2 reached a refined region")),
])
def test_stopped_body_at_a_refined_region(number, dx, expected):
    c = refined_around_a_body()
    block = c.blocks[number]
    assert len(block.bodies) == 1
    output = {"velocity": np.zeros((3, 1, 3)), "displacement": np.zeros((3, 1, 3))}
    output["displacement"][1:, 0, 0] = dx
    assert d._stopped_body(c.blocks, block, output) == expected


def test_a_block_without_bodies_never_stops():
    blocks = three_levels().blocks
    assert d._stopped_body(blocks, blocks[1], {}) is None


def made_block(resolution, numbers, diameters, level=0):
    bodies = tuple(d.Body3D(center=(1.0, 1.0, 1.0), diameter=x) for x in diameters)
    return q.Block(level, (8, 8, 8), (Side("periodic"),) * 6, resolution, 0.05, 100.0, np.zeros(3), (0, 0, 0),
                   None, (), tuple(numbers), bodies)


def outputs(steps, bodies, force=0.0, dtype=np.float32):
    out = {name: np.full((steps, bodies, 3), 0.5, dtype) for name in ("displacement", "velocity", "spin")}
    out["force"] = np.full((steps, bodies, 3), force, dtype)
    out["orientation"] = np.tile(np.array([1, 0, 0, 0], dtype), (steps, bodies, 1))
    return out


def test_histories_of_bodies_in_case_order_with_their_coefficients():
    # Bodies 0 and 2 in a block of 16 nodes per D, body 1 in one of 8; body 2 has diameter 2.
    blocks = [made_block(8.0, (1,), (1.0,)), made_block(16.0, (0, 2), (1.0, 2.0), level=1)]
    case = SimpleNamespace(precision="single", heat=False, time_step=0.1)
    chunk = {0: outputs(3, 1, force=0.25), 1: outputs(3, 2, force=0.5)}
    h = d._histories([chunk, chunk], 6, blocks, case)
    assert list(h) == ["displacement", "orientation", "spin", "velocity", "coefficients", "time"]
    assert h["displacement"].shape == (6, 3, 3) and h["displacement"].dtype == np.float32
    assert h["coefficients"].dtype == np.float64 and h["time"].dtype == np.float64
    np.testing.assert_array_equal(h["displacement"][0, :, 0], np.float32([0.5 / 16, 0.5 / 8, 0.5 / 16]))
    np.testing.assert_array_equal(h["spin"][0, :, 0], np.float32([0.5 * 16 / 0.05, 0.5 * 8 / 0.05, 0.5 * 16 / 0.05]))
    # Diameter 2 at 16 nodes per D, force 0.5, U = 0.05: about 0.497.
    assert h["coefficients"][0, 2, 0] == pytest.approx(0.5 / (0.5 * 0.0025 * np.pi * 1024 / 4), rel=1e-15)
    assert h["coefficients"][0, 2, 0] == pytest.approx(0.497, abs=5e-4)
    assert h["time"][-1] == pytest.approx(0.6, rel=1e-15) and h["time"].shape == (6,)


def test_histories_without_bodies():
    block = made_block(8.0, (), ())
    heat = {0: {"side_heat": np.array([[0, 2, 0, 0, 0, 0], [2, 0, 0, 0, 0, 0]], np.float64)}}
    assert d._histories([{0: {}}], 1, [block], SimpleNamespace(precision="single", heat=False, time_step=0.1)) == {}
    h = d._histories([heat], 2, [block], SimpleNamespace(precision="double", heat=True, time_step=0.5))
    assert list(h) == ["side_heat", "time"] and h["side_heat"].dtype == np.float64
    np.testing.assert_array_equal(h["side_heat"][:, :2], [[0, 2], [1, 1]])
    with pytest.raises(ValueError, match="fewer steps"):
        d._histories([heat], 3, [block], SimpleNamespace(precision="double", heat=True, time_step=0.5))


def test_smooth():
    np.testing.assert_array_equal(d._smooth(np.float32([0, 2, 0, 2])), [0, 1, 1, 1])
    np.testing.assert_array_equal(d._smooth(np.array([[4.0, -1.0]])), [[4.0, -1.0]])


def test_make_groups_evaluates_the_surface_law_for_a_block_without_bodies(monkeypatch):
    calls = []
    law = d.surface_law

    def counted(viscosity):
        calls.append(viscosity)
        return law(viscosity)

    monkeypatch.setattr(d, "surface_law", counted)
    block = three_levels().blocks[1]
    assert d.make_groups(block, [], np.float32) == ([], [], [])
    assert calls == [block.viscosity]
