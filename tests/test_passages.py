"""Slabs, interpolation tables, patches, passages between nested blocks, and the batched passage transfers."""

from types import SimpleNamespace

import numpy as np
import pytest

from workbench_app.core.case import Side
from workbench_app.solvers import quellit as q


def block(grid, sides, start=(0, 0, 0), level=1, shift=(0.0, 0.0, 0.0), resolution=32.0):
    """A Block made directly from its grid, its six side records and where it starts in its parent."""
    return q.Block(level, grid, tuple(sides), resolution, 0.05, 100.0, np.array(shift), start, 0, (), (), ())


def walls(*joined):
    """Six side records: JOINED at the named sides, walls elsewhere."""
    return [q.JOINED if name in joined else Side("wall") for name in q.SIDES]


def worked_pair():
    """The outer block (48, 12, 8) with an inlet and an outlet on x and walls elsewhere, and the inner block
    (40, 24, 16) joined at left and right, starting at (10, 0, 0)."""
    outer_sides = [Side("inlet"), Side("outlet")] + [Side("wall")] * 4
    outer = block((48, 12, 8), outer_sides, level=0)
    inner = block((40, 24, 16), walls("left", "right"), start=(10, 0, 0))
    return outer, inner


def ranges(slices):
    return [(s.start, s.stop) for s in slices]


def case(grid, regions, kinds, shift):
    """The members of a 3D case that the layout reads."""
    return SimpleNamespace(grid=grid, levels=max(r.level for r in regions), regions=regions, background=16.0,
                           shift=np.array(shift), side=lambda name: Side(kinds[name]), speed=0.05,
                           reynolds=100.0, bodies=())


OPEN_X = {"left": "inlet", "right": "outlet", "bottom": "wall", "top": "wall", "back": "wall", "front": "wall"}

# Two pairs of nested blocks that the layout makes: one inside the flow on every side, one that reaches the walls.
LAYOUTS = {
    "inside": case((40, 24, 24), [q.Region((0.8, 0.4, 0.4), (1.5, 1.0, 1.1), 1)], OPEN_X, (0.0, 0.5, 0.5)),
    "walls": case((40, 20, 16), [q.Region((0.7, 0.0, 0.0), (1.6, 0.6, 1.0), 1)], OPEN_X, (0.0, 0.5, 0.5)),
    "nested": case((48, 24, 24), [q.Region((0.8, 0.3, 0.3), (2.0, 1.2, 1.2), 1),
                                  q.Region((1.1, 0.5, 0.5), (1.6, 0.9, 0.9), 2)], OPEN_X, (0.0, 0.5, 0.5)),
}


def pairs_of(layout):
    """Every block of the layout with the block directly around it."""
    blocks = q.layout(layout, [])
    return [(blocks[b.parent], b) for b in blocks if b.parent is not None]


def pairs(name):
    return pairs_of(LAYOUTS[name])


def positions(b):
    """Node positions over D of the whole grid of a block, ghosts included, as three broadcasting arrays."""
    axes = [(np.arange(n) + b.shift[a]) / b.resolution for a, n in enumerate(b.grid)]
    return np.meshgrid(*axes, indexing="ij")


def poly(x, y, z):
    """At most quadratic along every axis: every stencil, parabola or cubic, reproduces it."""
    return 1.0 + 0.7 * x - 0.4 * y * y + 0.3 * z * z + 0.2 * x * y - 0.5 * x * x * z * z + 0.1 * y * z


def check_reproduced(passage, patches, giver, receiver, function):
    fields = function(*positions(giver))
    out = passage.interpolated(lambda pick: [pick(fields)])
    expected = function(*positions(receiver))
    for patch, values in zip(patches, passage.split(out)):
        want = expected[patch.target]
        np.testing.assert_allclose(values[0], want, rtol=0, atol=1e-12 * (1 + np.abs(want).max()))


# ---- tables ----

@pytest.mark.parametrize("place,wrap,nodes,weights", [
    (5.5, False, (4, 5, 6, 7), (-1 / 16, 9 / 16, 9 / 16, -1 / 16)),
    (1.25, False, (0, 1, 2, 3), (-7 / 128, 105 / 128, 35 / 128, -5 / 128)),
    (0.5, False, (0, 1, 2, 3), (3 / 8, 3 / 4, -1 / 8, 0)),
    (0.25, False, (0, 1, 2, 3), (21 / 32, 7 / 16, -3 / 32, 0)),
    (-0.25, False, (0, 1, 2, 3), (45 / 32, -9 / 16, 5 / 32, 0)),
    (8.75, False, (6, 7, 8, 9), (0, -3 / 32, 7 / 16, 21 / 32)),
    (8.25, False, (6, 7, 8, 9), (0, -3 / 32, 15 / 16, 5 / 32)),
    (1.0, False, (0, 1, 2, 3), (0, 1, 0, 0)),
    (8.0, False, (6, 7, 8, 9), (0, 0, 1, 0)),
    (-0.25, True, (8, 9, 0, 1), (-5 / 128, 35 / 128, 105 / 128, -7 / 128)),
    (9.25, True, (8, 9, 0, 1), (-7 / 128, 105 / 128, 35 / 128, -5 / 128)),
])
def test_table_rows(place, wrap, nodes, weights):
    n, w = q.table([place], 10, wrap)
    assert n.shape == (1, 4) and w.shape == (1, 4) and w.dtype == np.float64
    assert n[0].tolist() == list(nodes)
    np.testing.assert_allclose(w[0], weights, rtol=0, atol=4e-16)


def test_tables_sum_to_one_and_reproduce_polynomials():
    places = np.linspace(-0.5, 11.5, 193)
    nodes, weights = q.table(places, 12, False)
    np.testing.assert_allclose(weights.sum(axis=1), 1.0, rtol=0, atol=1e-14)
    inside = (places >= 1.0) & (places < 10.0)
    for degree in range(4):
        got = (weights * nodes.astype(float) ** degree).sum(axis=1)
        rows = inside if degree == 3 else slice(None)
        np.testing.assert_allclose(got[rows], places[rows] ** degree, rtol=1e-12, atol=1e-12)
    # Next to an end the parabola cannot follow a cubic: the tables really change stencil there.
    near = ~inside
    assert np.abs((weights * nodes.astype(float) ** 3).sum(axis=1)[near] - places[near] ** 3).max() > 1e-3


def test_wrapped_tables_use_cubics_through_the_seam():
    places = np.linspace(-0.5, 9.5, 41)
    nodes, weights = q.table(places, 10, True)
    assert nodes.min() >= 0 and nodes.max() <= 9
    unwrapped = np.floor(places)[:, None] - 1 + np.arange(4)
    assert (nodes == unwrapped % 10).all()
    for degree in range(4):
        np.testing.assert_allclose((weights * unwrapped ** degree).sum(axis=1), places ** degree, rtol=1e-12,
                                   atol=1e-12)


def test_table_rejects_short_axes():
    with pytest.raises(ValueError, match="at least 4 nodes"):
        q.table([1.0], 3, False)


# ---- slabs and within ----

@pytest.mark.parametrize("names,cut,rest", [
    (["left", "bottom"], [[(0, 2), (0, 8), (0, 6)], [(2, 10), (0, 2), (0, 6)]], [(2, 10), (2, 8), (0, 6)]),
    (["left", "right"], [[(0, 2), (0, 8), (0, 6)], [(8, 10), (0, 8), (0, 6)]], [(2, 8), (0, 8), (0, 6)]),
    ([], [], [(0, 10), (0, 8), (0, 6)]),
])
def test_slabs(names, cut, rest):
    assert q.slabs(((0, 10), (0, 8), (0, 6)), names, 2) == (cut, rest)


def test_within():
    mx, my, mz = q.within(((2, 5), (0, 3), (1, 2)), (6, 3, 4))
    assert (mx.shape, my.shape, mz.shape) == ((6, 1, 1), (1, 3, 1), (1, 1, 4))
    assert mx.ravel().tolist() == [False, False, True, True, True, False]
    assert my.all() and mz.ravel().tolist() == [False, True, False, False]
    assert (mx & my & mz).sum() == 9


# ---- patches ----

def test_patch_over_a_joined_side_clamps_and_keeps_unused_nodes():
    giver = block((10, 10, 10), walls("left", "right", "bottom", "top", "back", "front"))
    p = q.patch(((0, 1), (0, 1), (0, 1)), [[0.5], [5.5], [0.25]], ((0, 1), (5, 6), (0, 1)), giver, "back")
    assert ranges(p.source) == [(0, 4), (4, 8), (0, 4)]
    assert p.axis == 2 and ranges(p.same) == [(0, 1), (1, 2), (0, 1)]
    nodes, weights = p.tables[0]
    assert nodes.tolist() == [[0, 1, 2, 3]] and weights[0, 3] == 0.0


def test_patch_on_a_periodic_axis_wraps_across_the_whole_axis():
    giver = block((10, 10, 10), [Side("periodic")] * 2 + [Side("wall")] * 4)
    p = q.patch(((0, 2), (0, 1), (0, 1)), [[-0.25, 9.25], [5.0], [5.0]], ((0, 1), (5, 6), (5, 6)), giver, "left")
    assert ranges(p.source)[0] == (0, 10)
    assert p.tables[0][0].tolist() == [[8, 9, 0, 1], [8, 9, 0, 1]]


# ---- passages ----

def test_passages_follow_the_worked_example():
    outer, inner = worked_pair()
    into, back = q.passages(outer, inner)
    assert [ranges(p.target) for p in into] == [[(0, 2), (0, 24), (0, 16)], [(38, 40), (0, 24), (0, 16)]]
    assert [ranges(p.source) for p in into] == [[(8, 13), (0, 12), (0, 8)], [(27, 32), (0, 12), (0, 8)]]
    assert [ranges(p.same) for p in into] == [[(2, 3), (0, 12), (0, 8)], [(2, 3), (0, 12), (0, 8)]]
    assert [ranges(p.target) for p in back] == [[(13, 14), (0, 12), (0, 8)], [(26, 27), (0, 12), (0, 8)]]
    assert [ranges(p.source) for p in back] == [[(5, 9), (0, 24), (0, 16)], [(31, 35), (0, 24), (0, 16)]]
    assert [ranges(p.same) for p in back] == [[(1, 3), (0, 24), (0, 16)], [(1, 3), (0, 24), (0, 16)]]
    assert [p.axis for p in into + back] == [0, 0, 0, 0]
    # Stencils counted in the giving block: ghost x places 9.75 and 10.25, walls along y, the shell's centre.
    x_nodes, x_weights = into[0].tables[0]
    assert (x_nodes + 8).tolist() == [[8, 9, 10, 11], [9, 10, 11, 12]]
    np.testing.assert_allclose(x_weights, [[-5 / 128, 35 / 128, 105 / 128, -7 / 128],
                                           [-7 / 128, 105 / 128, 35 / 128, -5 / 128]], atol=4e-16)
    y_nodes, y_weights = into[0].tables[1]
    np.testing.assert_allclose(y_weights[0], [45 / 32, -9 / 16, 5 / 32, 0], atol=4e-16)
    np.testing.assert_allclose(y_weights[-1], [0, 5 / 32, -9 / 16, 45 / 32], atol=4e-16)
    assert y_nodes[-1].tolist() == [8, 9, 10, 11]
    bx_nodes, bx_weights = back[0].tables[0]
    assert (bx_nodes + 5).tolist() == [[5, 6, 7, 8]]
    np.testing.assert_allclose(bx_weights[0], [-1 / 16, 9 / 16, 9 / 16, -1 / 16], atol=4e-16)
    np.testing.assert_allclose(back[0].tables[1][1][0], [3 / 8, 3 / 4, -1 / 8, 0], atol=4e-16)
    # Ghost stencils read up to the overlap band, never the shell; shell stencils read the region, never ghosts.
    ghost_reads = {s + n for p in into for s, n in [(p.source[0].start, k) for k in p.tables[0][0].ravel()]}
    shell_reads = {p.source[0].start + k for p in back for k in p.tables[0][0].ravel()}
    assert ghost_reads == set(range(8, 13)) | set(range(27, 32))
    assert shell_reads == set(range(5, 9)) | set(range(31, 35))


def test_left_and_bottom_edges_belong_to_the_left_patches():
    outer = block((40, 40, 40), [Side("inlet"), Side("outlet")] + [Side("wall")] * 4, level=0)
    inner = block((20, 20, 20), walls("left", "bottom"), start=(10, 10, 0))
    into, back = q.passages(outer, inner)
    assert [ranges(p.target) for p in into] == [[(0, 2), (0, 20), (0, 20)], [(2, 20), (0, 2), (0, 20)]]
    # covered is [(11, 20), (11, 20), (0, 10)]; less the overlap band it is [(13, 20), (13, 20), (0, 10)].
    assert [ranges(p.target) for p in back] == [[(13, 14), (13, 20), (0, 10)], [(14, 20), (13, 14), (0, 10)]]
    assert [p.axis for p in into] == [0, 1]


def test_six_joined_sides_tile_the_ghost_layer_and_the_shell():
    outer = block((40, 40, 40), [Side("wall")] * 6, level=0)
    inner = block((24, 20, 16), walls(*q.SIDES), start=(8, 9, 10))
    into, back = q.passages(outer, inner)
    assert [p.axis for p in into] == [0, 0, 1, 1, 2, 2] and [p.axis for p in back] == [0, 0, 1, 1, 2, 2]
    ghosts = np.zeros(inner.grid, int)
    for p in into:
        ghosts[p.target] += 1
    region = tuple(slice(a, b) for a, b in inner.region)
    assert ghosts[region].sum() == 0
    ghosts[region] = 1
    assert (ghosts == 1).all()
    shell = np.zeros(outer.grid, int)
    for p in back:
        shell[p.target] += 1
    inside = q.slabs(inner.covered, q.SIDES, q.OVERLAP)[1]
    box = tuple(slice(a, b) for a, b in inside)
    rest = tuple(slice(a + 1, b - 1) for a, b in inside)
    assert shell.max() == 1 and shell.sum() == shell[box].sum()
    assert shell[box].sum() + np.prod([b - a - 2 for a, b in inside]) == np.prod([b - a for a, b in inside])
    assert shell[rest].sum() == 0


def test_passages_are_equal_on_every_call_and_empty_without_joined_sides():
    outer, inner = worked_pair()
    first, again = q.passages(outer, inner), q.passages(outer, inner)
    for a, b in zip(first[0] + first[1], again[0] + again[1]):
        assert a is not b and ranges(a.target) == ranges(b.target) and ranges(a.source) == ranges(b.source)
        assert all((x[0] == y[0]).all() and (x[1] == y[1]).all() for x, y in zip(a.tables, b.tables))
    alone = block((12, 12, 12), [Side("wall")] * 6)
    assert q.passages(outer, alone) == ([], [])


# ---- passage attributes, places and nodes ----

def one_patch(source, target, same=((0, 1), (0, 1), (0, 1)), axis=0, weight_rows=None):
    """A Patch whose table row r has the stencil nodes r, r + 1, ... (within the source box), weight 1 on node r."""
    tables = []
    for a in range(3):
        rows = target[a][1] - target[a][0]
        nodes = np.minimum(np.arange(rows)[:, None] + np.arange(4), source[a][1] - source[a][0] - 1)
        weights = np.zeros((rows, 4))
        weights[:, 0] = 1.0
        tables.append((nodes, weights))
    as_slices = lambda box: tuple(slice(a, b) for a, b in box)
    return q.Patch(as_slices(target), as_slices(source), tuple(tables), axis, as_slices(same))


def test_passage_attributes():
    p = one_patch(((4, 10), (2, 9), (0, 8)), ((1, 3), (0, 3), (5, 9)), same=((1, 5), (0, 7), (2, 6)), axis=2)
    patches = [p]
    passage = q.Passage(patches, (12, 10, 8))
    assert passage.patches is patches and passage.grid == (12, 10, 8) and passage.count == 1
    assert [s.tolist() for s in passage.shapes] == [[[6, 7, 8]], [[2, 7, 8]], [[2, 3, 8]], [[2, 3, 4]]]
    assert passage.first.tolist() == [[4, 2, 0]]
    assert passage.same.tolist() == [[4, 7, 4]] and passage.same_first.tolist() == [[5, 2, 2]]
    assert passage.axes.tolist() == [2]
    with pytest.raises(AttributeError):
        passage.count = 2


TWO = [((0, 6), (0, 7), (0, 8)), ((0, 4), (0, 4), (0, 5))]
TWO_TARGETS = [((0, 2), (0, 3), (0, 4)), ((0, 1), (0, 1), (0, 2))]


def two_patches(axes=(0, 2)):
    return q.Passage([one_patch(s, t, axis=a) for s, t, a in zip(TWO, TWO_TARGETS, axes)], (10, 10, 10))


def test_places_of_the_place_list():
    passage = two_patches()
    number, (x, y, z) = passage.places(passage.shapes[3])
    assert number.dtype == np.int32 and x.dtype == np.int32 and len(number) == 26
    entries = {13: (0, 1, 0, 1), 23: (0, 1, 2, 3), 24: (1, 0, 0, 0), 25: (1, 0, 0, 1)}
    for entry, want in entries.items():
        assert (number[entry], x[entry], y[entry], z[entry]) == want
    # A box without nodes takes no entries; the next box's entries carry its own number.
    number, (x, y, z) = passage.places(np.array([[1, 1, 2], [0, 5, 5], [1, 2, 1]]))
    assert number.tolist() == [0, 0, 2, 2] and y.tolist() == [0, 0, 0, 1]
    single, (sx, sy, sz) = passage.places(np.array([[2, 2, 3]]))
    assert (single == 0).all() and ((sx * 2 + sy) * 3 + sz).tolist() == list(range(12))


def test_places_of_chosen_entries_and_flat_nodes():
    passage = two_patches()
    number = np.array([[0, 0], [1, 1]], np.int32)
    local = np.array([[13, 23], [0, 1]], np.int32)
    got, (x, y, z) = passage.places(passage.shapes[3], number, local)
    assert got is number
    assert x.shape == (2, 2) and x.tolist() == [[1, 1], [0, 0]] and z.tolist() == [[1, 3], [0, 1]]
    node = q.Passage([one_patch(((2, 8), (3, 8), (1, 6)), ((0, 1), (0, 1), (0, 1)))], (10, 8, 6)).node
    assert node(np.array([0]), [np.array([1]), np.array([0]), np.array([1])], np.array([[2, 3, 1]])).tolist() == [164]
    column, (x, y, z) = passage.places(passage.shapes[3], np.array([[0], [1]]), np.array([[0, 1]]))
    assert x.shape == (2, 2) and z.tolist() == [[0, 1], [0, 1]]
    with pytest.raises(IndexError):
        passage.places(passage.shapes[3], np.array([2]), np.array([0]))


def test_node_indices_that_do_not_fit_32_bits_are_an_error():
    passage = q.Passage([one_patch(((0, 4), (0, 4), (0, 4)), ((0, 1), (0, 1), (0, 1)))], (2000, 2000, 1000))
    zero = np.zeros(1, np.int32)
    with pytest.raises(ValueError, match="32-bit"):
        passage.node(zero, [np.array([1999]), zero, zero], np.zeros((1, 3), int))


# ---- transfers ----

def test_interpolated_one_place_from_four_values():
    y_table = (np.zeros((1, 4), int), np.array([[1.0, 0, 0, 0]]))
    x_table = (np.array([[0, 1, 2, 3]]), np.array([[-0.0625, 0.5625, 0.5625, -0.0625]]))
    p = q.Patch((slice(0, 1),) * 3, (slice(0, 4), slice(0, 1), slice(0, 1)), (x_table, y_table, y_table), 0,
                (slice(0, 1),) * 3)
    passage = q.Passage([p], (4, 1, 1))
    field = np.array([1.0, 2.0, 4.0, 8.0]).reshape(4, 1, 1)
    out = passage.interpolated(lambda pick: [pick(field)])
    assert out.shape == (1, 1) and out[0, 0] == 2.8125


def test_interpolated_two_patches_picks_bit_for_bit_and_keeps_the_type():
    passage = two_patches()
    assert passage.shapes[0].prod(axis=1).sum() == 416 and passage.shapes[1].prod(axis=1).sum() == 132
    rng = np.random.default_rng(3)
    field = rng.standard_normal((10, 10, 10)).astype(np.float32)
    out = passage.interpolated(lambda pick: [pick(field), 2 * pick(field)])
    assert out.dtype == np.float32 and out.shape == (2, 26)
    # Weight 1 on the first stencil node: every place gets the source box node at its own coordinates.
    parts = passage.split(out)
    np.testing.assert_array_equal(parts[0][0], field[0:2, 0:3, 0:4])
    np.testing.assert_array_equal(parts[1][1], 2 * field[0:1, 0:1, 0:2])


def test_constant_fields_stay_constant():
    outer, inner = worked_pair()
    into, back = q.passages(outer, inner)
    passage = q.Passage(into, outer.grid)
    out = passage.interpolated(lambda pick: [pick(np.full(outer.grid, 0.7))])
    np.testing.assert_allclose(out, 0.7, rtol=4e-15)


def test_split_spread_and_across():
    passage = two_patches()
    fields = np.arange(52.0).reshape(2, 26)
    a, b = passage.split(fields)
    assert a.shape == (2, 2, 3, 4) and b.shape == (2, 1, 1, 2)
    assert a[1].ravel().tolist() == list(range(26, 50)) and b[0].ravel().tolist() == [24.0, 25.0]
    one = passage.split(fields[:1])
    assert one[0].shape == (1, 2, 3, 4)
    assert passage.spread(np.array([1.5, -0.25])).tolist() == [1.5] * 24 + [-0.25] * 2
    s, c = np.arange(26.0), -np.arange(26.0)
    assert passage.across((s, np.zeros(26), c)).tolist() == list(range(24)) + [-24.0, -25.0]
    assert passage.across((s, 0.0, 0.0)).tolist() == list(range(24)) + [0.0, 0.0]
    assert passage.across((1.0, 2.0, 3.0), np.array([1, 0, 1])).tolist() == [3.0, 1.0, 3.0]


def test_means_of_given_and_taken():
    p = one_patch(((0, 4), (0, 4), (0, 4)), ((0, 1), (0, 2), (0, 2)), same=((0, 2), (0, 2), (0, 2)))
    passage = q.Passage([p], (6, 6, 6))
    given = lambda pick, number: pick(np.full((6, 6, 6), 2.0))
    taken = np.full(4, 0.5)
    assert passage.means(given, taken).tolist() == [1.5]
    assert passage.means(given).tolist() == [2.0]
    assert passage.means(taken=taken).tolist() == [-0.5]
    with pytest.raises(ValueError, match="given values, taken values or both"):
        passage.means()


def test_means_of_patches_of_different_sizes_use_their_own_nodes():
    passage = two_patches()
    field = np.arange(1000.0).reshape(10, 10, 10)
    seen = {}

    def given(pick, number):
        seen["number"] = number
        return pick(field)

    means = passage.means(given)
    assert seen["number"].shape == (2, 1) and seen["number"].dtype == np.int32
    # Each same box here is the single node at the source origin (0, 0, 0).
    assert means.tolist() == [0.0, 0.0]
    taken = np.concatenate([np.full(24, 3.0), np.full(2, 5.0)])
    np.testing.assert_allclose(passage.means(taken=taken), [-3.0, -5.0], rtol=1e-15)


def test_bad_input_is_refused_with_a_sentence():
    outer, inner = worked_pair()
    into, back = q.passages(outer, inner)
    with pytest.raises(ValueError, match="reads outside the block that gives the values"):
        q.Passage(into, (20, 12, 8))
    passage = q.Passage(into, outer.grid)
    with pytest.raises(ValueError, match="needs 4608 values"):
        passage.interpolated(lambda pick: [pick(np.zeros(10))])
    with pytest.raises(ValueError, match="one floating type"):
        passage.interpolated(lambda pick: [pick(np.zeros(outer.grid)), pick(np.zeros(outer.grid, np.float32))])


# ---- on blocks that the layout makes ----

@pytest.mark.parametrize("name", sorted(LAYOUTS))
def test_outer_polynomials_reach_the_ghost_nodes_and_inner_ones_the_shell(name):
    for outer, inner in pairs(name):
        into, back = q.passages(outer, inner)
        assert into and back
        check_reproduced(q.Passage(into, outer.grid), into, outer, inner, poly)
        check_reproduced(q.Passage(back, inner.grid), back, inner, outer, poly)


def test_cubics_along_x_reach_the_ghosts_of_a_block_inside_the_flow():
    (outer, inner), = pairs("inside")
    into, _ = q.passages(outer, inner)
    check_reproduced(q.Passage(into, outer.grid), into, outer, inner, lambda x, y, z: x ** 3 - 2 * x * y * y + z)


def test_three_passes_equal_the_direct_sum_over_sixty_four_nodes():
    (outer, inner), = pairs("walls")
    into, back = q.passages(outer, inner)
    for patches, giver in ((into, outer), (back, inner)):
        passage = q.Passage(patches, giver.grid)
        field = np.random.default_rng(11).standard_normal(giver.grid)
        parts = passage.split(passage.interpolated(lambda pick: [pick(field)]))
        for p, got in zip(patches, parts):
            (nx, wx), (ny, wy), (nz, wz) = p.tables
            block_ = field[p.source]
            direct = np.einsum("ai,bj,ck,aibjck->abc", wx, wy, wz,
                               block_[nx[:, :, None, None, None, None], ny[None, None, :, :, None, None],
                                      nz[None, None, None, None, :, :]])
            np.testing.assert_allclose(got[0], direct, rtol=0, atol=1e-13)


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_corrected_patches_keep_the_giving_blocks_mean(dtype):
    for outer, inner in pairs("nested"):
        into, back = q.passages(outer, inner)
        for patches, giver in ((into, outer), (back, inner)):
            passage = q.Passage(patches, giver.grid)
            x, y, z = positions(giver)
            field = (np.sin(7 * x) * np.cos(5 * y) + z * z).astype(dtype)
            values = passage.interpolated(lambda pick: [pick(field)])[0]
            shift = passage.means(lambda pick, number: pick(field), values)
            corrected = values + passage.spread(shift)
            assert corrected.dtype == dtype
            tolerance = 1e-12 if dtype == np.float64 else 2e-5
            for p, part in zip(patches, passage.split(corrected[None])):
                same = tuple(slice(s.start + a.start, s.start + a.stop) for s, a in zip(p.source, p.same))
                np.testing.assert_allclose(part.mean(), field[same].astype(float).mean(), rtol=0, atol=tolerance)


def test_stencils_wrap_across_the_periodic_sides_of_the_box():
    kinds = dict(OPEN_X, back="periodic", front="periodic")
    layout = case((40, 24, 16), [q.Region((0.8, 0.4, 0.0), (1.5, 1.0, 1.0), 1)], kinds, (0.0, 0.5, 0.0))
    (outer, inner), = pairs_of(layout)
    assert "back" not in inner.joined and "front" not in inner.joined
    into, back = q.passages(outer, inner)
    for patches, giver in ((into, outer), (back, inner)):
        for p in patches:
            assert (p.source[2].start, p.source[2].stop) == (0, giver.grid[2])
    # Inner node 0 along z lies at the outer place −0.25: the cubic through outer nodes 14, 15, 0 and 1.
    nodes, weights = into[0].tables[2]
    assert nodes[0].tolist() == [14, 15, 0, 1]
    np.testing.assert_allclose(weights[0], [-5 / 128, 35 / 128, 105 / 128, -7 / 128], atol=4e-16)
    flat_in_z = lambda x, y, z: poly(x, y, 0.0 * z)
    check_reproduced(q.Passage(into, outer.grid), into, outer, inner, flat_in_z)
    check_reproduced(q.Passage(back, inner.grid), back, inner, outer, flat_in_z)
