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


# ---- fitting and joining refined boxes ----

KINDS = {"wall": ("wall", "wall"), "open": ("inlet", "outlet"), "periodic": ("periodic", "periodic")}


class MeshCase:
    """The members of a 3D case that the layout reads, with one side record per side name."""

    def __init__(self, grid=(100, 100, 100), x="wall", y="wall", z="wall", background=8.0, regions=(), bodies=()):
        kinds = KINDS[x] + KINDS[y] + KINDS[z]
        self.sides = {name: Side(kind) for name, kind in zip(q.SIDES, kinds)}
        self.grid = tuple(grid)
        self.background = background
        self.shift = np.array([0.5 if kinds[2 * a] in ("wall", "slip") else 0.0 for a in range(3)])
        self.regions = tuple(regions)
        self.levels = max((r.level for r in self.regions), default=0)
        self.bodies = tuple(bodies)
        self.speed = 0.05
        self.reynolds = 100.0
        self.asked = []

    def side(self, name):
        self.asked.append(name)
        return self.sides[name]


def fit_x(x, level, low, high, size=100):
    """fitted along x only: y and z sit well inside walls, where fitting leaves them alone."""
    case = MeshCase(x=x)
    lo, hi = q.fitted(case, level, (size, 100, 100), (low, 40, 40), (high, 60, 60))
    assert list(lo[1:]) == [40, 40] and list(hi[1:]) == [60, 60]
    return int(lo[0]), int(hi[0])


@pytest.mark.parametrize("x,level,size,box,want", [
    ("wall", 1, 100, (20, 27), (19, 29)),
    ("wall", 1, 100, (20, 30), (20, 30)),
    ("wall", 1, 100, (40, 40), (35, 45)),
    ("wall", 1, 100, (5, 50), (0, 50)),
    ("wall", 1, 100, (6, 50), (6, 50)),
    ("wall", 1, 100, (50, 95), (50, 100)),
    ("wall", 1, 100, (50, 94), (50, 94)),
    ("wall", 2, 100, (7, 93), (7, 93)),
    ("open", 1, 100, (2, 30), (6, 30)),
    ("open", 2, 100, (10, 90), (18, 82)),
    ("open", 3, 160, (40, 120), (42, 118)),
    ("periodic", 1, 100, (5, 50), (0, 100)),
    ("periodic", 1, 100, (6, 94), (6, 94)),
    ("periodic", 1, 100, (6, 95), (0, 100)),
    ("periodic", 3, 8, (2, 4), (0, 8)),
])
def test_fitted(x, level, size, box, want):
    assert fit_x(x, level, *box, size=size) == want


def test_fitted_returns_new_integer_arrays_and_keeps_its_arguments():
    low, high = [20, 40, 40], [27, 60, 60]
    case = MeshCase()
    lo, hi = q.fitted(case, 1, np.array([100, 100, 100]), low, high)
    assert sorted(case.asked) == sorted(q.SIDES)
    assert isinstance(lo, np.ndarray) and lo.dtype.kind == "i" and hi.dtype.kind == "i"
    assert low == [20, 40, 40] and high == [27, 60, 60]


def message(level, low, high):
    return (f"A refined region of level {level} does not fit between the {low} and {high} sides. "
            "Use fewer levels, more nodes or a larger box.")


def test_fitted_box_between_open_sides_that_cannot_fit():
    with pytest.raises(ValueError) as caught:
        fit_x("open", 3, 30, 50, size=80)
    assert str(caught.value) == message(3, "left", "right")


def test_fit_error_names_the_first_axis_that_fails():
    case = MeshCase(y="open", z="open")
    with pytest.raises(ValueError) as caught:
        q.fitted(case, 2, (100, 30, 30), (40, 10, 10), (60, 20, 20))
    assert str(caught.value) == message(2, "bottom", "top")


def same_box(low, high):
    return np.array(low), np.array(high)


def x_box(low, high):
    return (low, 40, 40), (high, 60, 60)


def xs(boxes):
    return [(int(lo[0]), int(hi[0])) for lo, hi in boxes]


@pytest.mark.parametrize("boxes,bodies,want", [
    ([(20, 30), (35, 45)], [], [(20, 45)]),
    ([(20, 30), (36, 46)], [], [(20, 30), (36, 46)]),
    ([(10, 30)], [(25, 40)], [(10, 40)]),
    ([(10, 30)], [(30, 40)], [(10, 30)]),
    ([(10, 30)], [(12, 20)], [(10, 30)]),
    ([(10, 20), (30, 40)], [(15, 28)], [(10, 40)]),
    ([], [(10, 20)], []),
])
def test_joined_boxes_along_x(boxes, bodies, want):
    fit = lambda low, high: q.fitted(MeshCase(grid=(100, 100, 100)), 1, (100, 100, 100), low, high)
    given = [x_box(*b) for b in boxes]
    got = q.joined_boxes(given, [x_box(*b) for b in bodies], fit)
    assert xs(got) == want
    assert given == [x_box(*b) for b in boxes]


def test_boxes_near_along_x_but_far_along_y_are_not_joined():
    a = ((20, 20, 40), (30, 30, 60))
    b = ((35, 38, 40), (45, 48, 60))
    assert len(q.joined_boxes([a, b], [], same_box)) == 2


def test_merged_box_takes_the_earlier_position():
    a, b, c = x_box(10, 20), ((10, 80, 40), (20, 90, 60)), x_box(24, 34)
    got = q.joined_boxes([a, b, c], [], same_box)
    assert [(list(lo), list(hi)) for lo, hi in got] == [([10, 40, 40], [34, 60, 60]), ([10, 80, 40], [20, 90, 60])]


def test_body_box_that_fits_back_changes_nothing_and_the_next_body_is_looked_at():
    case = MeshCase(x="open")
    fit = lambda low, high: q.fitted(case, 1, (100, 100, 100), low, high)
    got = q.joined_boxes([x_box(6, 30)], [x_box(-5, 10), x_box(25, 50)], fit)
    assert xs(got) == [(6, 50)]


def test_joined_boxes_passes_the_fit_error_on():
    def fit(low, high):
        raise ValueError("no room")

    with pytest.raises(ValueError, match="no room"):
        q.joined_boxes([x_box(20, 30), x_box(35, 45)], [], fit)


# ---- the layout ----

def worked_case():
    """Along x: 12 over D at 8 nodes per D between an inlet and an outlet, a level-2 region from 3 to 5 and a body
    from 3.5 to 4.5. Along y and z: periodic, 4 over D, the region from 1 to 3."""
    region = q.Region((3.0, 1.0, 1.0), (5.0, 3.0, 3.0), 2)
    case = MeshCase(grid=(96, 32, 32), x="open", y="periodic", z="periodic", regions=[region], bodies=["sphere"])
    return case, [((3.5, 1.5, 1.5), (4.5, 2.5, 2.5))]


def test_worked_example_block_by_block():
    case, extents = worked_case()
    root, middle, inner = q.layout(case, extents)
    assert [b.level for b in (root, middle, inner)] == [0, 1, 2]
    assert [b.parent for b in (root, middle, inner)] == [None, 0, 1]
    assert [b.children for b in (root, middle, inner)] == [(1,), (2,), ()]
    # x: the rows of the worked example; y, z: level 1 spans the periodic axes whole, level 2 sits inside.
    assert root.grid == (96, 32, 32) and root.start == (0, 0, 0)
    assert middle.grid == (46, 64, 64) and middle.start == (21, 0, 0)
    assert inner.grid == (68, 68, 68) and inner.start == (6, 16, 16)
    np.testing.assert_array_equal(root.shift, case.shift)
    np.testing.assert_array_equal(middle.shift, [41.5, -0.5, -0.5])
    np.testing.assert_array_equal(inner.shift, [94.5, 30.5, 30.5])
    assert inner.shift.dtype == np.float64 and inner.shift.shape == (3,)
    assert [b.resolution for b in (root, middle, inner)] == [8.0, 16.0, 32.0]
    assert all(b.speed == 0.05 and b.reynolds == 100.0 for b in (root, middle, inner))
    assert root.joined == [] and all(root.side(n) is case.sides[n] for n in q.SIDES)
    assert middle.joined == ["left", "right"]
    assert middle.side("bottom") is case.sides["bottom"] and middle.side("front") is case.sides["front"]
    assert inner.joined == list(q.SIDES) and all(s is q.JOINED for s in inner.sides)
    assert [b.numbers for b in (root, middle, inner)] == [(), (), (0,)]
    assert inner.bodies == ("sphere",) and root.bodies == ()


def test_layout_takes_numpy_corners_and_counts():
    case, extents = worked_case()
    case.grid = np.array(case.grid)
    arrays = [(np.array(low), np.array(high)) for low, high in extents]
    assert [(b.grid, b.start, b.numbers) for b in q.layout(case, arrays)] == \
        [(b.grid, b.start, b.numbers) for b in q.layout(*worked_case())]


def test_layout_makes_new_blocks_with_the_same_fields_at_every_call():
    case, extents = worked_case()
    first, again = q.layout(case, extents), q.layout(case, extents)
    assert all(a is not b and a != b for a, b in zip(first, again))
    assert [(b.grid, b.start, b.parent) for b in first] == [(b.grid, b.start, b.parent) for b in again]


def test_case_without_regions_is_one_block():
    case = MeshCase(grid=(40, 24, 16), x="open", y="wall", z="periodic", bodies=["a", "b"])
    (only,) = q.layout(case, [((1, 1, 1), (2, 2, 2)), ((3, 1, 1), (4, 2, 2))])
    assert (only.level, only.grid, only.start, only.parent, only.children) == (0, (40, 24, 16), (0, 0, 0), None, ())
    assert only.sides == tuple(case.sides[n] for n in q.SIDES) and only.joined == []
    assert only.resolution == 8.0
    np.testing.assert_array_equal(only.shift, [0.0, 0.5, 0.0])
    assert only.numbers == (0, 1) and only.bodies == ("a", "b")


def test_box_around_a_finer_box_is_taken_out_to_whole_cells():
    # A level-2 box from 47 to 83 in level-1 cells gives the level-1 box 20 to 45 in level-0 cells.
    case = MeshCase(grid=(96, 32, 32), x="open", y="periodic", z="periodic",
                    regions=[q.Region((2.9375, 1.0, 1.0), (5.0625, 3.0, 3.0), 2)])
    _, middle, inner = q.layout(case, [])
    assert middle.start[0] == 20 and middle.grid[0] == 50
    assert inner.start[0] == 47 - 40 and inner.grid[0] == 2 * (83 - 47)


def test_only_region_of_level_three_gets_blocks_of_every_level_around_it():
    case = MeshCase(grid=(64, 64, 64), regions=[q.Region((3.9, 3.9, 3.9), (4.1, 4.1, 4.1), 3)])
    blocks = q.layout(case, [])
    assert [b.level for b in blocks] == [0, 1, 2, 3]
    assert [b.parent for b in blocks] == [None, 0, 1, 2]
    for child in blocks[2:]:
        parent = blocks[child.parent]
        for axis in range(3):
            assert child.start[axis] >= q.RIM
            assert child.start[axis] + child.grid[axis] // 2 <= parent.grid[axis] - q.RIM


def test_blocks_of_one_level_come_before_the_next_level():
    case = MeshCase(grid=(96, 48, 48), regions=[
        q.Region((7.0, 2.0, 2.0), (10.0, 4.0, 4.0), 2),
        q.Region((1.5, 1.5, 1.5), (3.0, 3.0, 3.0), 1),
    ])
    blocks = q.layout(case, [])
    assert [b.level for b in blocks] == [0, 1, 1, 2]
    # The level-1 region comes first in its level's list, then the box around the level-2 region.
    assert blocks[0].children == (1, 2) and blocks[3].parent == 2 and blocks[1].children == ()


def test_region_against_a_wall_reaches_it():
    case = MeshCase(grid=(64, 64, 64), regions=[q.Region((0.0, 3.0, 3.0), (2.0, 5.0, 5.0), 1)])
    _, child = q.layout(case, [])
    assert child.start[0] == 0 and child.side("left") is case.sides["left"] and child.side("right") is q.JOINED
    assert child.shift[0] == 0.5 and child.region[0][0] == 0
    assert child.axes[0][0] == 0.5 / 16 == (0.5 / 2) / 8  # half its own spacing from the wall, as block 0's node
    assert "left" not in child.joined and child.place("left") == "the left side"


@pytest.mark.parametrize("middle,home", [(6.0, 1), (5.9375, 0), (90.0, 1), (90.0625, 0), (-3.0, 0), (200.0, 0)])
def test_body_home_counts_the_faces_of_a_block(middle, home):
    # Along x between an inlet and an outlet a level-1 region over the whole length is held 6 cells from each
    # side: the block spans level-0 cells 6 to 90, and a body box that reaches past them fits back.
    case = MeshCase(grid=(96, 32, 32), x="open", y="periodic", z="periodic",
                    regions=[q.Region((0.0, 1.0, 1.0), (12.0, 3.0, 3.0), 1)], bodies=["b"])
    x = (middle - 0.5) / 8.0
    blocks = q.layout(case, [((x, 2.0, 2.0), (x, 2.0, 2.0))])
    assert blocks[1].start[0] == 6 and blocks[1].grid[0] == 168
    assert [b.numbers for b in blocks] == [(0,) if n == home else () for n in range(len(blocks))]


def test_body_box_grows_a_box_that_cuts_through_it():
    case = MeshCase(grid=(96, 32, 32), x="open", y="periodic", z="periodic",
                    regions=[q.Region((3.0, 1.0, 1.0), (5.0, 3.0, 3.0), 1)], bodies=["b"])
    plain = q.layout(case, [])[1]
    grown = q.layout(case, [((4.5, 1.5, 1.5), (6.0, 2.5, 2.5))])[1]
    # The region's box ends at ⌈40.5 + 1⌉ = 42 cells; the body box at ⌈48.5 + 6⌉ = 55, and the block grows to it.
    assert plain.start[0] + plain.grid[0] // 2 == 42
    assert grown.start[0] + grown.grid[0] // 2 == 55 and grown.numbers == (0,)


def test_region_that_cannot_fit_fails_the_layout_naming_its_level():
    case = MeshCase(grid=(40, 32, 32), x="open", y="periodic", z="periodic",
                    regions=[q.Region((0.1, 1.0, 1.0), (1.0, 3.0, 3.0), 3)])
    with pytest.raises(ValueError) as caught:
        q.layout(case, [])
    assert str(caught.value) == message(3, "left", "right")


def test_non_finite_region_is_a_value_error():
    case = MeshCase(regions=[q.Region((1.0, 1.0, 1.0), (float("nan"), 2.0, 2.0), 1)])
    with pytest.raises(ValueError):
        q.layout(case, [])


def random_case(rng):
    grid = tuple(int(n) for n in rng.integers(24, 97, size=3))
    background = float(rng.choice([4.0, 6.0, 8.0, 10.0]))
    kinds = rng.choice(["wall", "open", "periodic"], size=3)
    size = np.array(grid) / background
    regions = []
    for _ in range(rng.integers(1, 4)):
        low = rng.uniform(-0.1, 0.9, size=3) * size
        regions.append(q.Region(tuple(low), tuple(low + rng.uniform(0.05, 0.4, size=3) * size),
                                int(rng.integers(1, 4))))
    extents = []
    for _ in range(rng.integers(0, 4)):
        low = rng.uniform(-0.05, 1.0, size=3) * size
        extents.append((tuple(low), tuple(low + rng.uniform(0.0, 0.2, size=3) * size)))
    case = MeshCase(grid, *kinds, background=background, regions=regions, bodies=range(len(extents)))
    return case, extents


def check_layout(case, extents, blocks):
    firsts = [np.zeros(3, dtype=np.int64)]  # global index of each block's first node at its own level
    assert blocks[0].level == 0 and blocks[0].parent is None and blocks[0].grid == case.grid
    for n, b in enumerate(blocks):
        whole = np.array(case.grid) * 2 ** b.level
        assert b.resolution == case.background * 2 ** b.level
        if n:
            parent = blocks[b.parent]
            assert b.parent < n and parent.level == b.level - 1 and n in parent.children
            assert all(g % 2 == 0 and g >= 2 * q.SMALLEST for g in b.grid)
            assert all(0 <= s and s + g // 2 <= pg for s, g, pg in zip(b.start, b.grid, parent.grid))
            np.testing.assert_array_equal(b.shift, 2 * (parent.shift + np.array(b.start)) - 0.5)
            firsts.append(2 * (firsts[b.parent] + np.array(b.start)))
        assert list(b.children) == sorted(b.children) and all(blocks[c].parent == n for c in b.children)
        for name, (axis, end) in q.FACES.items():
            reaches = firsts[n][axis] == 0 if end == 0 else firsts[n][axis] + b.grid[axis] == whole[axis]
            assert b.side(name) is (case.sides[name] if reaches else q.JOINED)
            if reaches and case.sides[name].kind == "wall":  # walls half a spacing outside the outermost nodes
                wall_at = b.shift[axis] - 0.5 if end == 0 else b.shift[axis] + b.grid[axis] - 0.5
                assert wall_at == (0 if end == 0 else whole[axis])
    assert [b.level for b in blocks] == sorted(b.level for b in blocks)
    # Boxes of one level are joined when they come within RIM nodes of each other.
    for i, a in enumerate(blocks):
        for j in range(i + 1, len(blocks)):
            b = blocks[j]
            if a.level == b.level and a.level > 0:
                lo_a, hi_a = firsts[i] // 2, (firsts[i] + a.grid) // 2
                lo_b, hi_b = firsts[j] // 2, (firsts[j] + b.grid) // 2
                assert not (np.all(lo_a < hi_b + q.RIM) and np.all(lo_b < hi_a + q.RIM))
    # Every body has exactly one home: the finest block holding its box's centre, else block 0.
    homes = [n for b in blocks for n in b.numbers]
    assert sorted(homes) == list(range(len(extents)))
    for n, b in enumerate(blocks):
        assert list(b.numbers) == sorted(b.numbers) and b.bodies == tuple(case.bodies[i] for i in b.numbers)
        for i in b.numbers:
            middle = np.mean(extents[i], axis=0) * case.background - case.shift + 0.5
            held = [k for k, c in enumerate(blocks)
                    if np.all(firsts[k] <= middle * 2 ** c.level) and np.all(middle * 2 ** c.level <= firsts[k] + c.grid)]
            finest = max((blocks[k].level for k in held), default=0)
            assert n == min([k for k in held if blocks[k].level == finest], default=0)


def test_layout_invariants_over_random_cases():
    rng = np.random.default_rng(20261221)
    laid = failed = 0
    for _ in range(300):
        case, extents = random_case(rng)
        try:
            blocks = q.layout(case, extents)
        except ValueError as error:
            assert str(error).startswith("A refined region of level ")
            failed += 1
            continue
        check_layout(case, extents, blocks)
        laid += 1
    assert laid > 150 and failed > 0


def test_counts_beyond_64_bits_are_errors_not_wrapped_indices():
    with pytest.raises(ValueError, match="too far outside"):
        q.fitted(MeshCase(), 1, (100, 100, 100), (2 ** 62, 0, 0), (2 ** 62 + 20, 20, 20))
    case = MeshCase(regions=[q.Region((1.0, 1.0, 1.0), (2.0, 2.0, 2.0), 58)])
    with pytest.raises(OverflowError, match="too many levels"):
        q.layout(case, [])
