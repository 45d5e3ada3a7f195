"""Friction of the modelled wall layer on the skins of fixed 3D bodies, and per-body sums over node lists."""

import math

import numpy as np
import pytest

from workbench_app.solvers import drovane as d


def spalding_place(speed_plus):
    k = 0.41 * speed_plus
    return speed_plus + math.exp(-0.41 * 5.2) * (math.exp(k) - 1 - k - k * k / 2 - k ** 3 / 6)


def test_friction_at_a_reynolds_number_of_one_hundred():
    (fx, fy, fz), modelled = d.layer_friction((np.array([0.04]), np.array([0.0]), np.array([0.0])), 0.001)
    place = 0.04 * 2.5 / 0.001
    assert place == pytest.approx(100.0)
    rubbing = 11.21 * 0.001 / 2.5
    assert rubbing == pytest.approx(0.004484, rel=1e-12)
    assert fx[0] == pytest.approx(2.01e-5, rel=2e-3) and fy[0] == 0.0 and fz[0] == 0.0
    assert fx[0] == pytest.approx(rubbing ** 2, rel=1e-3)
    assert modelled[0] == pytest.approx(0.030, abs=5e-4)


@pytest.mark.parametrize("speed, viscosity", [(1e-4, 0.01), (2e-3, 0.05), (3e-5, 0.002)])
def test_friction_in_the_viscous_sublayer_is_laminar(speed, viscosity):
    along = (speed * 0.6, -speed * 0.8, 0.0)
    friction, modelled = d.layer_friction(along, viscosity)
    laminar = viscosity * speed / d.PROBE
    np.testing.assert_allclose([float(f) for f in friction], [0.6 * laminar, -0.8 * laminar, 0.0], rtol=2e-3)
    assert float(modelled) == 0.0


@pytest.mark.parametrize("place, share", [(5.0, 0.0), (10.0, 0.0), (30.0, 0.5), (50.0, 1.0), (80.0, 1.0)])
def test_modelled_share_follows_y_plus(place, share):
    low, high = 0.0, 60.0
    for _ in range(200):  # u+ of this y+ by bisection of Spalding's law
        middle = (low + high) / 2
        low, high = (middle, high) if spalding_place(middle) < place else (low, middle)
    viscosity = 0.002
    speed = low * place * viscosity / d.PROBE
    _, modelled = d.layer_friction((speed, 0.0, 0.0), viscosity)
    assert float(modelled) == pytest.approx(share, abs=2e-3)


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_no_velocity_no_friction(real):
    zero = np.zeros((2, 3), real)
    friction, modelled = d.layer_friction((zero, zero, zero), 0.001)
    assert modelled.dtype == real and all(f.dtype == real for f in friction)
    assert all(np.all(f == 0.0) for f in friction) and np.all(modelled == 0.0)


@pytest.mark.parametrize("plain", range(3))
def test_layer_friction_keeps_the_float_type_when_a_plain_zero_meets_it(plain):
    single = [np.array([0.03, 0.2], np.float32), np.array([-0.01, 0.1], np.float32), np.zeros(2, np.float32)]
    single[plain] = np.zeros(2, np.float32)
    along = [0.0 if k == plain else single[k] for k in range(3)]
    (friction, modelled), (expected, share) = d.layer_friction(along, 0.001), d.layer_friction(single, 0.001)
    assert modelled.dtype == np.float32 and all(f.dtype == np.float32 for f in friction)
    np.testing.assert_array_equal(modelled, share)
    for f, e in zip(friction, expected):
        np.testing.assert_array_equal(f, e)


def test_totals_over_stretches():
    values = np.arange(10.0).reshape(2, 5)
    got = d.totals(values, np.array([0, 0, 5]))
    assert got.shape == (2, 2)
    np.testing.assert_array_equal(got, [[0.0, 0.0], [10.0, 35.0]])
    np.testing.assert_array_equal(d.totals(np.arange(6.0), [0, 2, 2, 6]), [1.0, 0.0, 14.0])
    assert d.totals(np.zeros((3, 0), np.float32), [0, 0]).shape == (1, 3)


@pytest.mark.parametrize("parts", [[0, 3, 2, 5], [1, 5], [0, 4]])
def test_totals_rejects_offsets_that_do_not_cover_the_nodes(parts):
    with pytest.raises(ValueError, match=r"The parts must rise from 0 to 5, one offset more than the bodies."):
        d.totals(np.zeros(5), parts)


def spheres(centers, radius, window):
    centers = np.asarray(centers, float)
    n = len(centers)
    return {"radius": np.full(n, radius), "center": centers, "origin": np.floor(centers - np.array(window) // 2),
            "window": tuple(window), "turns": False, "samples": None}


@pytest.mark.parametrize("real", [np.float64, np.float32])
def test_rubbing_on_a_uniform_stream(real):
    grid = (32, 28, 26)
    group = spheres([(11.3, 12.1, 12.7), (19.2, 14.0, 13.4)], 6.0, (19, 19, 19))
    skin = d.skin(group, grid, real, (1.0, 0.0, 0.0))
    velocity = [np.full(grid, 0.06, real), np.full(grid, -0.02, real), np.zeros(grid, real)]
    modelled, share, change = d.rubbing(skin, velocity, 1e-4)
    n = len(skin["body"])
    assert modelled.shape == (n,) and share.shape == skin["window"].shape and change.shape == (3, *share.shape)
    assert modelled.dtype == share.dtype == change.dtype == real
    # The probe reads the uniform velocity; the friction acts along the surface at the probe.
    u = np.array([0.06, -0.02, 0.0])
    normal = skin["normal"].astype(float)
    along = u[:, None] - (u @ normal) * normal
    friction, expected = d.layer_friction(tuple(along), 1e-4)
    tolerance = dict(rtol=1e-12, atol=1e-16) if real == np.float64 else dict(rtol=2e-4, atol=1e-7)
    np.testing.assert_allclose(modelled, skin["smooth"] * expected, **tolerance)
    rubbed = -skin["rubbed"] * modelled * np.stack(friction)
    # Spread onto the windows through the maps; nodes without a skin node read 0.
    padded = np.concatenate([np.zeros((4, 1)), np.vstack([modelled, rubbed])], axis=1)
    np.testing.assert_allclose(share, padded[0][skin["window"]], **tolerance)
    np.testing.assert_allclose(change, padded[1:][:, skin["window"]], rtol=tolerance["rtol"], atol=1e-12)
    assert np.all(share[skin["window"] == 0] == 0.0) and np.all(change[:, skin["window"] == 0] == 0.0)
    # Nodes right next to the surface are modelled but get no change; the lee side gets neither.
    first = (skin["rubbed"] == 0) & (modelled > 0)
    assert first.any()
    spread = skin["window"][skin["window"] > 0] - 1
    assert np.all(change[:, skin["window"] > 0][:, first[spread]] == 0.0)
    lee = skin["smooth"] == 0
    assert lee.any() and np.all(modelled[lee] == 0.0)


def test_rubbing_rejects_probes_outside_the_block():
    grid = (16, 16, 16)
    skin = d.skin(spheres([(8.0, 8.0, 8.0)], 3.0, (13, 13, 13)), grid, np.float64, (0.0, 0.0, 0.0))
    skin = dict(skin, probe=skin["probe"] + 16 ** 3)
    with pytest.raises(ValueError, match=r"The skin's probe holds \d+, outside the block's 4096 nodes."):
        d.rubbing(skin, [np.zeros(grid)] * 3, 0.001)
