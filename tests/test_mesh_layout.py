"""The block mesh's vocabulary and layout: constants, records, fitting and joining refined boxes, the layout."""

import dataclasses

import numpy as np
import pytest

from workbench_app.core.case import Side
from workbench_app.solvers import quellit as q


def block(grid=(40, 24, 16), sides=None, start=(10, 4, 4), shift=(0.0, 0.0, 0.0), resolution=32.0, speed=0.05,
          reynolds=100.0, level=1):
    """A Block made directly, with the case's own walls wherever ``sides`` gives no record."""
    sides = sides or tuple(Side("wall") for _ in q.SIDES)
    return q.Block(level, grid, sides, resolution, speed, reynolds, np.array(shift), start, 0, (), (), ())


def x_joined():
    return (q.JOINED, q.JOINED) + tuple(Side("wall") for _ in range(4))


# ---- constants ----

def test_side_names_and_faces():
    assert q.SIDES == ("left", "right", "bottom", "top", "back", "front")
    assert list(q.FACES) == list(q.SIDES)
    assert q.FACES["front"] == (2, 1) and q.FACES["bottom"] == (1, 0)
    assert all(q.FACES[name] == (i // 2, i % 2) for i, name in enumerate(q.SIDES))
    assert (q.GHOSTS, q.OVERLAP, q.RIM, q.ROOM, q.SMALLEST) == (2, 2, 6, 10, 10)


def test_joined_is_one_periodic_record_told_apart_by_identity():
    assert q.JOINED.kind == "periodic" and q.JOINED.heating == "periodic"
    fresh = Side("periodic")
    assert fresh == q.JOINED and fresh is not q.JOINED
    from workbench_app.solvers import quellit as again
    assert again.JOINED is q.JOINED


# ---- records ----

def test_region_compares_and_hashes_by_value_and_is_frozen():
    a, b = q.Region((0, 0, 0), (1, 1, 1)), q.Region((0, 0, 0), (1, 1, 1))
    assert a.level == 1
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != q.Region((0, 0, 0), (1, 1, 1), 2)
    assert dataclasses.is_dataclass(q.Region)
    assert [f.name for f in dataclasses.fields(q.Region)] == ["low", "high", "level"]
    assert dataclasses.replace(a, level=3).level == 3
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.level = 2
    assert q.Region.__doc__ == "A box in which the mesh is finer, from one corner to the opposite one, in lengths over D."


def test_region_checks_nothing():
    r = q.Region((1, 1, 1), (0, 0, 0), 0)
    assert r.level == 0 and r.low == (1, 1, 1)


@pytest.mark.parametrize("record,fields", [
    (q.Block, ["level", "grid", "sides", "resolution", "speed", "reynolds", "shift", "start", "parent", "children",
               "numbers", "bodies"]),
    (q.Patch, ["target", "source", "tables", "axis", "same"]),
])
def test_block_and_patch_fields(record, fields):
    assert dataclasses.is_dataclass(record)
    assert [f.name for f in dataclasses.fields(record)] == fields
    assert all(f.default is dataclasses.MISSING for f in dataclasses.fields(record))
    with pytest.raises(TypeError):
        record(*range(len(fields) - 1))


def test_blocks_and_patches_compare_by_identity_and_are_frozen():
    a, b = block(), block()
    assert a != b and a == a and hash(a) != hash(b)
    assert len({a, b}) == 2
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.level = 2
    args = ((slice(0, 2),) * 3, (slice(0, 4),) * 3, ((np.zeros((2, 4)), np.zeros((2, 4))),) * 3, 0,
            (slice(1, 2),) * 3)
    p, p2 = q.Patch(*args), q.Patch(*args)
    assert p != p2 and p == p
    with pytest.raises(dataclasses.FrozenInstanceError):
        p.axis = 1


def test_block_with_joined_x_sides():
    b = block(sides=x_joined())
    assert b.region == [(2, 38), (0, 24), (0, 16)]
    assert b.joined == ["left", "right"]
    assert b.covered == [(11, 29), (4, 16), (4, 12)]
    assert b.place("left") == "the edge of its refined region"
    assert b.place("top") == "the top side"
    assert b.place("up") == "the up side"
    assert b.side("right") is q.JOINED and b.side("top") is b.sides[3]


def test_own_periodic_sides_are_not_joined():
    b = block(grid=(12, 14, 16), sides=tuple(Side("periodic") for _ in q.SIDES))
    assert b.joined == []
    assert b.region == [(0, 12), (0, 14), (0, 16)]


def test_side_of_unknown_name_is_the_sequence_lookup_error():
    with pytest.raises(ValueError) as caught:
        block().side("up")
    with pytest.raises(ValueError) as expected:
        q.SIDES.index("up")
    assert str(caught.value) == str(expected.value)


@pytest.mark.parametrize("resolution,viscosity", [(32.0, 0.016), (64.0, 0.032)])
def test_viscosity(resolution, viscosity):
    assert block(resolution=resolution).viscosity == pytest.approx(viscosity, rel=1e-15)


def test_axes_of_whole_domain_with_solid_side():
    n = 24
    b = block(grid=(n, 8, 8), shift=(0.5, 0.0, 0.0), start=(0, 0, 0), level=0)
    x, y, _ = b.axes
    assert x.dtype == np.float64 and x.shape == (n,)
    assert x[0] == 0.015625 and x[-1] == (n - 0.5) / 32
    np.testing.assert_array_equal(y, np.arange(8) / 32.0)


def test_axes_of_joined_block_skip_ghosts():
    b = block(sides=x_joined(), shift=(41.5, 0.0, 0.0))
    np.testing.assert_array_equal(b.axes[0], (np.arange(2, 38) + 41.5) / 32.0)


def test_derived_members_follow_the_fields():
    b = block(sides=x_joined())
    c = dataclasses.replace(b, sides=tuple(Side("wall") for _ in q.SIDES))
    assert c.joined == [] and c.region[0] == (0, 40) and b.region[0] == (2, 38)
