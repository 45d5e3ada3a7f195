"""The wall-law table, its lookup, the probe weights and the smoothness of body surfaces."""

import math

import numpy as np
import pytest

from workbench_app.solvers import drovane as d


def spalding_table():
    """The table as the whole-array formulation builds it with NumPy."""
    speed = np.geomspace(0.001, 60, 8000)
    k = 0.41 * speed
    place = speed + math.exp(-0.41 * 5.2) * (np.exp(k) - 1 - k - k ** 2 / 2 - k ** 3 / 6)
    reynolds = np.linspace(math.log(1e-4), math.log(1e10), 2048)
    return reynolds[0], reynolds[1] - reynolds[0], np.interp(reynolds, np.log(speed * place), np.log(place))


def test_wall_law_table():
    table = d.wall_law()
    assert isinstance(table, d.WallLawTable) and table._fields == ("start", "interval", "entries")
    start, interval, entries = table
    expected = spalding_table()
    assert start == math.log(1e-4) == -9.210340371976182
    assert interval == expected[1] and interval == pytest.approx(0.0157480172, abs=1e-10)
    assert entries.shape == (2048,) and entries.dtype == np.float64
    np.testing.assert_allclose(entries, expected[2], rtol=1e-13, atol=1e-14)
    assert entries[0] == pytest.approx(math.log(0.01), abs=1e-3) and entries[-1] == pytest.approx(19.0797, abs=1e-4)


def test_wall_law_is_a_fresh_copy():
    d.wall_law().entries[:] = 0.0
    assert d.wall_law().entries[100] != 0.0


@pytest.mark.parametrize("reynolds, place, speed, digits", [
    (1.0, 1.0001, None, 5), (100.0, 11.21, 8.922, 4), (1e4, 492.5, 20.30, 4), (1e6, 3.27e4, 30.56, 3),
])
def test_wall_units_through_the_table(reynolds, place, speed, digits):
    got = math.exp(float(d.looked_up(np.array(math.log(reynolds)), d.wall_law())))
    assert got == pytest.approx(place, rel=10.0 ** (1 - digits))
    if speed:
        assert reynolds / got == pytest.approx(speed, rel=1e-3)


def test_looked_up_is_held_at_the_table_ends():
    start, interval, entries = d.wall_law()
    got = d.looked_up(np.array([math.log(1e-6), start, math.log(1e12)]), d.wall_law())
    assert got[0] == entries[0] and got[1] == entries[0]
    assert got[2] == pytest.approx(0.001 * entries[-2] + 0.999 * entries[-1], rel=1e-15)


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_looked_up_keeps_the_type_and_gives_nan_for_nan(real):
    table = (0.5, 0.25, np.array([0.0, 1.0, 4.0, 9.0]))
    got = d.looked_up(np.array([[0.5, 0.625, 0.875], [np.nan, -np.inf, np.inf]], real), table)
    assert got.dtype == real and got.shape == (2, 3)
    np.testing.assert_array_equal(got[0], np.array([0.0, 0.5, 2.5], real))
    assert np.isnan(got[1, 0]) and got[1, 1] == 0.0
    assert got[1, 2] == pytest.approx(0.001 * 4 + 0.999 * 9, rel=1e-6)


def test_looked_up_in_a_long_float_table_reads_no_entry_past_its_end():
    # In float, 40000 − 1.001 rounds to the last index; the entry after the table, here a NaN, is never read.
    count = 40000
    store = np.full(count + 1, np.nan, np.float32)
    store[:count] = np.arange(count, dtype=np.float32)
    entries = store[:count]
    got = d.looked_up(np.array([count - 1.0, 1e9], np.float32), (0.0, 1.0, entries))
    np.testing.assert_array_equal(got, np.float32(count - 1))


def test_weights_of_a_point_on_an_inner_node():
    grid = (4, 5, 6)
    indices, shares = d.weights_at(np.array([[1.0], [2.0], [3.0]]), grid)
    assert indices.shape == shares.shape == (8, 1)
    first = np.ravel_multi_index((1, 2, 3), grid)
    assert shares[:, 0].tolist() == [1.0] + [0.0] * 7
    expected = [np.ravel_multi_index((1 + i, 2 + j, 3 + k), grid) for i, j, k in np.ndindex(2, 2, 2)]
    assert indices[:, 0].tolist() == expected
    assert indices[1, 0] == first + 1 and indices[4, 0] == first + 5 * 6


def test_weights_of_points_off_the_grid_and_between_nodes():
    grid = (3, 4, 5)
    points = np.array([[-2.0, 2.0, 0.5], [0.25, 7.0, 1.5], [4.0, 1.0, 2.75]])
    indices, shares = d.weights_at(points, grid)
    np.testing.assert_allclose(shares.sum(axis=0), 1.0, rtol=1e-15)
    assert indices.min() >= 0 and indices.max() < 3 * 4 * 5
    # Point 0: x clamped to 0; z beyond the last node: 0.999 on node 4, 0.001 on node 3.
    i, j, k = np.unravel_index(indices[:, 0], grid)
    x_share = np.where(i == 0, 1.0, 0.0)
    z_share = np.where(k == 4, 0.999, 0.001)
    y_share = np.where(j == 0, 0.75, 0.25)
    np.testing.assert_allclose(shares[:, 0], x_share * y_share * z_share, rtol=1e-12, atol=1e-15)
    # Point 2: halfway along x and y, three quarters of the way along z.
    np.testing.assert_allclose(shares[:, 2], 0.25 * np.array([0.25, 0.75] * 4), rtol=1e-15)


def test_weights_of_a_nan_point_are_nan_at_valid_nodes():
    indices, shares = d.weights_at(np.array([[np.nan], [1.0], [1.0]]), (3, 3, 3))
    assert np.all(np.isnan(shares)) and indices.min() >= 0 and indices.max() < 27


def pair_of_normals(angle):
    """A 5³ window whose only near nodes are two, with unit normals at `angle` degrees."""
    away = np.full((5, 5, 5), 10.0)
    slope = np.zeros((3, 5, 5, 5))
    half = math.radians(angle) / 2
    for node, sign in (((1, 2, 2), 1), ((3, 2, 2), -1)):
        away[node] = 0.0
        slope[(slice(None),) + node] = (math.sin(sign * half), math.cos(half), 0.0)
    return away, slope


@pytest.mark.parametrize("angle", [0.0, 20.0, 30.0, 40.0, 45.0, 50.0, 60.0, 90.0])
def test_smoothness_of_two_faces_at_an_angle(angle):
    low, high = 0.8870108331782217, 0.9537169507482269
    got = d.smoothness(*pair_of_normals(angle))[2, 2, 2]
    expected = min(1.0, max(0.0, (math.cos(math.radians(angle) / 2) - low) / (high - low)))
    assert got == pytest.approx(expected, abs=1e-12)


def test_smoothness_is_one_on_a_plane_and_zero_away_from_it():
    x = np.arange(12.0)[:, None, None] + np.zeros((12, 9, 10))
    away = 0.8 * (x - 5.3)  # a plane across x, not on the nodes
    slope = np.stack(np.gradient(away))
    got = d.smoothness(away, slope)
    # Near nodes at x = 4 to 7; a box of five nodes reaches them from x = 2 to 9.
    np.testing.assert_allclose(got[2:10], 1.0, rtol=1e-13)
    assert np.all(got[10:] == 0.0) and np.all(got[:2] == 0.0)


def test_smoothness_is_zero_at_a_sharp_edge_and_one_on_its_faces():
    i, j = np.meshgrid(np.arange(20.0), np.arange(20.0), indexing="ij")
    # Outside a square prism whose edge runs along z at (10.2, 10.2): the distance to its two faces.
    dx, dy = i - 10.2, j - 10.2
    away = np.where((dx > 0) & (dy > 0), np.hypot(dx, dy), np.maximum(dx, dy))[:, :, None] + np.zeros((20, 20, 8))
    got = d.smoothness(away, np.stack(np.gradient(away)))
    assert got[11, 11, 4] == 0.0 and got[10, 10, 4] == 0.0
    assert got[10, 2, 4] == pytest.approx(1.0) and got[2, 10, 4] == pytest.approx(1.0)


def test_smoothness_matches_the_scipy_box_mean():
    ndimage = pytest.importorskip("scipy.ndimage")
    rng = np.random.default_rng(5)
    away = rng.uniform(-2.0, 2.0, (7, 6, 9))
    slope = rng.normal(size=(3, 7, 6, 9))
    steep = np.linalg.norm(slope, axis=0)
    near = np.where((np.abs(away) < 1.5) & (steep > 0.3), 1.0, 0.0)
    mean = np.stack([ndimage.uniform_filter(near * s / np.maximum(steep, 0.3), size=5) for s in slope])
    length = np.linalg.norm(mean, axis=0) / np.maximum(ndimage.uniform_filter(near, size=5), 1e-06)
    low, high = np.cos(np.radians(55.0 / 2)), np.cos(np.radians(35.0 / 2))
    np.testing.assert_allclose(d.smoothness(away, slope), np.clip((length - low) / (high - low), 0, 1),
                               rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("call, message", [
    (lambda: d.weights_at(np.zeros((2, 4)), (3, 3, 3)), "Wrong shape of array points. Expected (3, any)."),
    (lambda: d.weights_at(np.zeros((3, 4)), (3, 1, 3)), "A grid needs at least two nodes along each axis."),
    (lambda: d.smoothness(np.zeros((3, 3, 3)), np.zeros((3, 3, 3))),
     "Wrong shape of array slope. Expected (3, 3, 3, 3)."),
    (lambda: d.looked_up(np.zeros(2), (0.0, 1.0)), "A wall-law table is the triple (start, interval, entries)."),
])
def test_wall_law_helpers_reject_bad_arguments(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message
