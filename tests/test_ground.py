"""The wall model at the walls of a 3D block."""

import numpy as np
import pytest

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q


def block(grid, kinds, speed=0.04, resolution=10.0, reynolds=4000.0, **sides):
    """A Block over `grid` with one side kind for all six unless named."""
    records = tuple(sides.get(name, Side(kinds)) for name in q.SIDES)
    return q.Block(0, tuple(grid), records, resolution, speed, reynolds, np.zeros(3), (0, 0, 0), None, (), (), ())


def test_no_wall_side_gives_an_empty_model():
    grid = (6, 5, 4)
    velocity = [np.full(grid, 0.05)] * 3
    for kinds in ("periodic", "slip", "outlet"):
        assert d.ground(block(grid, kinds), velocity) == {}
    mixed = block(grid, "periodic", left=Side("inlet"), right=Side("outlet"), bottom=Side("slip"))
    assert d.ground(mixed, velocity) == {}


@pytest.mark.parametrize("real", [np.float64, np.float32])
def test_walls_on_every_side_in_side_order(real):
    grid = (9, 8, 7)
    b = block(grid, "wall")
    rng = np.random.default_rng(1)
    velocity = [(0.05 + 0.01 * rng.standard_normal(grid)).astype(real) for _ in range(3)]
    model = d.ground(b, velocity)
    assert list(model) == list(q.SIDES)
    for name, (modelled, friction) in model.items():
        axis, high = q.FACES[name]
        others = [a for a in range(3) if a != axis]
        shape = tuple(grid[a] for a in others)
        assert modelled.shape == shape and modelled.dtype == real and len(friction) == 3
        assert np.all(friction[axis] == 0.0)
        # The layer's edges are not modelled: 2P + 2Q − 4 nodes.
        rim = np.ones(shape, bool)
        rim[1:-1, 1:-1] = False
        assert rim.sum() == 2 * shape[0] + 2 * shape[1] - 4
        assert np.all(modelled[rim] == 0.0) and all(np.all(f[rim] == 0.0) for f in friction)
        # Inside: the layer friction of the velocity on the third layer along the wall, halved.
        layer = [np.take(v, grid[axis] - 3 if high else 2, axis=axis) for v in velocity]
        along = [np.zeros_like(layer[k]) if k == axis else layer[k] for k in range(3)]
        full, share = d.layer_friction(along, b.viscosity)
        tolerance = 1e-13 if real == np.float64 else 1e-5
        np.testing.assert_allclose(modelled[~rim], share[~rim], rtol=tolerance)
        for k in range(3):
            np.testing.assert_allclose(friction[k][~rim], (share * full[k] / 2)[~rim], rtol=tolerance, atol=1e-20)
        assert np.all(modelled[~rim] > 0.0)


@pytest.mark.parametrize("across, edges", [
    (dict(), (False, False, False, False)),
    (dict(left=Side("inlet"), right=Side("outlet")), (True, True, False, False)),
    (dict(back=Side("wall"), front=Side("slip")), (False, False, True, True)),
])
def test_a_wall_has_edges_only_where_a_side_that_is_not_periodic_meets_it(across, edges):
    # Walls at the bottom and the top; across a periodic side the wall goes on, so its layer is modelled up to the
    # box's end there. Edges: the first and last x row, then the first and last z column of the layer.
    grid = (9, 8, 7)
    b = block(grid, "periodic", bottom=Side("wall"), top=Side("wall"), **across)
    model = d.ground(b, [np.full(grid, 0.05), np.zeros(grid), np.full(grid, 0.02)])
    for name in ("bottom", "top"):
        modelled = model[name][0]
        assert np.all(modelled[1:-1, 1:-1] > 0.0)
        for rows, edge in zip((modelled[0], modelled[-1], modelled[:, 0], modelled[:, -1]), edges):
            assert np.all(rows == 0.0) if edge else np.all(rows[1:-1] > 0.0)
        if not any(edges):
            np.testing.assert_array_equal(modelled, modelled[0, 0])


def test_fluid_moving_with_a_sliding_wall_gives_no_friction():
    grid = (7, 8, 6)
    sliding = Side("wall", speed=0.5, direction=1.0)
    b = block(grid, "periodic", bottom=sliding, top=Side("wall"))
    wall = d.side_velocity(b, "bottom")
    assert wall[0] != 0.0
    # Moving with the bottom wall, and straight towards it: no friction there; the still top wall feels the slide.
    velocity = [np.full(grid, wall[0]), np.full(grid, 0.03), np.full(grid, wall[2])]
    model = d.ground(b, velocity)
    assert list(model) == ["bottom", "top"]
    modelled, friction = model["bottom"]
    assert np.all(modelled == 0.0) and all(np.all(f == 0.0) for f in friction)
    top, rubbed = model["top"]
    assert np.all(top[1:-1, 1:-1] > 0.0) and np.all(rubbed[0][1:-1, 1:-1] > 0.0)
    assert np.all(rubbed[1] == 0.0)


def test_ground_rejects_bad_velocity():
    b = block((6, 6, 6), "wall")
    with pytest.raises(ValueError, match=r"Wrong shape of array velocity\[1\]. Expected \(6, 6, 6\)."):
        d.ground(b, [np.zeros((6, 6, 6)), np.zeros((6, 6)), np.zeros((6, 6, 6))])
    with pytest.raises(ValueError, match="A wall under the wall model needs at least 3 nodes across it"):
        d.ground(block((6, 2, 6), "periodic", bottom=Side("wall")), [np.zeros((6, 2, 6))] * 3)
