"""Slip at the surfaces of fixed 3D bodies under the wall model, with the force and torque on the bodies."""

import numpy as np
import pytest

from workbench_app.solvers import drovane as d

GRID = (26, 24, 22)


def spheres(centers, radius, window):
    centers = np.asarray(centers, float)
    n = len(centers)
    return {"radius": np.full(n, radius), "center": centers, "origin": np.floor(centers - np.array(window) // 2),
            "window": tuple(window), "turns": False, "samples": None}


def skin_of(centers, radius=4.0, window=(13, 13, 13), grid=GRID, real=np.float64):
    skin = d.skin(spheres(centers, radius, window), grid, real, (0.0, 0.0, 0.0))
    skin["free"] = [np.ones(len(skin["body"]), bool) for _ in range(19)]
    return skin


def flow(seed, grid=GRID, still=False, real=np.float64):
    """Ten fields of a gently moving fluid."""
    rng = np.random.default_rng(seed)
    scale = [1e-3] + [0.0 if still else 0.03] * 3 + [1e-4] * 6
    return [(s * rng.uniform(-1.0, 1.0, grid)).astype(real) for s in scale]


def reference(skin, modelled, tau, fields, after):
    """Slip as the whole-array formulation gives it, with the changes of a node in several skins summed."""
    nodes = np.stack(skin["nodes"])
    grid = np.array(after[0].shape)
    at = lambda values, where: [v[tuple(where)] for v in values]
    here = d.collided(at(fields, nodes), tau)
    density = 1.0 + here[0]
    velocity = np.stack(here[1])
    normal = skin["normal"]
    wall = velocity - (velocity * normal).sum(axis=0) * normal
    bodies = len(skin["parts"]["nodes"]) - 1
    pushed, room, given = np.zeros(bodies), np.zeros(bodies), {}
    for i, c in enumerate(d.DIRECTIONS):
        if not any(c):
            continue
        each = skin["links"][i]
        given[i] = (6 * d.WEIGHTS[i] * (density * (np.array(c) @ wall)))[each]
        pushed += d.totals(modelled[each] * given[i], skin["parts"]["links"][i])
        room += d.totals(modelled[each] * d.WEIGHTS[i], skin["parts"]["links"][i])
    rest = pushed / np.maximum(room, 1e-9)
    momentum = np.zeros_like(velocity)
    changes = [np.zeros_like(density) for _ in range(19)]
    for i, values in given.items():
        each, c = skin["links"][i], np.array(d.DIRECTIONS[i])
        back = d.population(d.OPPOSITE_WAY[i], here)[each]
        came = np.clip(nodes[:, each] - c[:, None], 0, grid[:, None] - 1)
        old = d.population(i, d.collided(at(fields, came), tau))
        share = modelled[each]
        new = share * (back + values - rest[skin["body"][each]] * d.WEIGHTS[i]) + (1 - share) * old
        changes[i][each] = np.where(skin["free"][i][each], new - old, 0.0)
        momentum[:, each] += -c[:, None] * (new + back)
    flat = np.ravel_multi_index(tuple(nodes), tuple(grid))
    unique, first, inverse = np.unique(flat, return_index=True, return_inverse=True)
    summed = [np.bincount(inverse, weights=ch, minlength=len(unique)) for ch in changes]
    where = nodes[:, first]
    found = d.changed(at(after, where), summed)
    out = [a.copy() for a in after]
    for o, f in zip(out, found):
        o[tuple(where)] = f
    force = d.totals(momentum, skin["parts"]["nodes"])
    torque = d.totals(np.cross(skin["place"], momentum, axis=0), skin["parts"]["nodes"])
    return out, force, torque


def check(got, expected, rtol=1e-12, atol=1e-15):
    for g, e in zip(got[0], expected[0]):
        np.testing.assert_allclose(g, e, rtol=rtol, atol=atol)
    np.testing.assert_allclose(got[1], expected[1], rtol=rtol, atol=atol)
    np.testing.assert_allclose(got[2], expected[2], rtol=rtol, atol=atol)


@pytest.mark.parametrize("tau", [0.52, 0.9, None])
def test_slide_is_what_the_array_formulation_gives(tau):
    skin = skin_of([(9.3, 10.2, 10.8), (16.1, 12.7, 11.2)])  # skins that overlap
    fields = flow(1) + ([np.full(GRID, 1 / 0.7)] if tau is None else [])
    after = flow(2)
    modelled = np.random.default_rng(3).uniform(0.0, 1.0, len(skin["body"]))
    got = d.slide(skin, modelled, tau, fields, after)
    assert len(got[0]) == 10 and got[1].shape == got[2].shape == (2, 3)
    check(got, reference(skin, modelled, tau, fields, after))


def test_two_bodies_of_one_group_keep_both_changes():
    centers = [(9.3, 10.2, 10.8), (15.1, 12.7, 11.2)]
    both = skin_of(centers)
    coordinates = list(zip(*[c.tolist() for c in both["nodes"]]))
    shared = {c for c in coordinates if coordinates.count(c) == 2}
    assert shared
    fields, after = flow(4), flow(5)
    alone = [skin_of([c]) for c in centers]
    changes = []
    for b, skin in enumerate(alone):
        out, force, _ = d.slide(skin, np.full(len(skin["body"]), 0.8), 0.6, fields, after)
        changes.append(out[0] - after[0])
    out, force, torque = d.slide(both, np.full(len(both["body"]), 0.8), 0.6, fields, after)
    for node in shared:
        assert out[0][node] - after[0][node] == pytest.approx(changes[0][node] + changes[1][node], rel=1e-10)
    assert any(changes[0][node] != 0.0 and changes[1][node] != 0.0 for node in shared)


def test_slide_adds_no_mass_beyond_what_streaming_brought():
    skin = skin_of([(12.2, 11.7, 10.6)])
    fields, after = flow(6), flow(7)
    modelled = np.random.default_rng(8).uniform(0.2, 1.0, len(skin["body"]))
    out, _, _ = d.slide(skin, modelled, 0.7, fields, after)
    # Per body the moving-wall terms sum to nothing: the mass that reaches the skin is the blended bounce-back.
    here = d.collided([f[tuple(np.stack(skin["nodes"]))] for f in fields], 0.7)
    expected = 0.0
    for i, c in enumerate(d.DIRECTIONS[1:], 1):
        each = skin["links"][i]
        back = d.population(d.OPPOSITE_WAY[i], here)[each]
        came = np.stack(skin["nodes"])[:, each] - np.array(c)[:, None]
        old = d.population(i, d.collided([f[tuple(came)] for f in fields], 0.7))
        expected += np.sum(modelled[each] * (back - old))
    assert np.sum(out[0] - after[0]) == pytest.approx(expected, rel=1e-11, abs=1e-16)
    assert np.any(np.abs([np.sum(np.abs(o - a)) for o, a in zip(out, after)]) > 0)


def test_fully_modelled_still_fluid_is_bounce_back():
    skin = skin_of([(12.2, 11.7, 10.6)])
    fields, after = flow(9, still=True), flow(10)
    out, force, _ = d.slide(skin, np.ones(len(skin["body"])), 0.8, fields, after)
    nodes = np.stack(skin["nodes"])
    here = d.collided([f[tuple(nodes)] for f in fields], 0.8)
    changes, momentum = [np.zeros(len(skin["body"])) for _ in range(19)], np.zeros((3, len(skin["body"])))
    for i, c in enumerate(d.DIRECTIONS[1:], 1):
        each = skin["links"][i]
        back = d.population(d.OPPOSITE_WAY[i], here)[each]
        old = d.population(i, d.collided([f[tuple(nodes[:, each] - np.array(c)[:, None])] for f in fields], 0.8))
        changes[i][each] = back - old  # the returned population is the one that left towards the body
        momentum[:, each] -= np.array(c)[:, None] * 2 * back
    found = d.changed([a[tuple(nodes)] for a in after], changes)
    for o, f in zip(out, found):
        np.testing.assert_allclose(o[tuple(nodes)], f, rtol=1e-13, atol=1e-18)
    np.testing.assert_allclose(force[0], momentum.sum(axis=1), rtol=1e-12, atol=1e-18)


def test_unmodelled_links_keep_what_streaming_brought():
    skin = skin_of([(12.2, 11.7, 10.6)])
    fields, after = flow(11), flow(12)
    out, force, _ = d.slide(skin, np.zeros(len(skin["body"])), 0.8, fields, after)
    for o, a in zip(out, after):
        np.testing.assert_allclose(o, a, rtol=1e-13, atol=1e-18)
    expected = reference(skin, np.zeros(len(skin["body"])), 0.8, fields, after)[1]
    np.testing.assert_allclose(force, expected, rtol=1e-12)
    assert np.any(force != 0.0)


def test_links_that_a_box_side_decides_keep_their_value_but_count_in_the_force():
    skin = skin_of([(12.2, 11.7, 10.6)])
    fields, after = flow(13), flow(14)
    modelled = np.full(len(skin["body"]), 0.9)
    free = dict(skin)
    free["free"] = [np.zeros(len(skin["body"]), bool) for _ in range(19)]
    out, force, _ = d.slide(free, modelled, 0.8, fields, after)
    for o, a in zip(out, after):
        np.testing.assert_allclose(o, a, rtol=1e-13, atol=1e-18)
    np.testing.assert_array_equal(force, d.slide(skin, modelled, 0.8, fields, after)[1])


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_links_from_beyond_the_block_read_the_nearest_node(real):
    # A plane body filling the window's low x end: the window's cyclic shift links the last layer (x = 12) to
    # the inside at x = 0, so the node a population comes from, x = 13, lies beyond the block.
    x = np.arange(-6.0, 6.01, 0.5)
    table = ((x - 1.0)[:, None, None] + np.zeros((25, 25, 25)))[None]
    group = dict(spheres([(6.25, 7.5, 7.75)], 3.0, (13, 13, 13)), samples=table, sample_start=np.full((1, 3), -6.0),
                 sample_step=np.array([0.5]))
    grid = (13, 16, 16)
    skin = d.skin(group, grid, real, (0.0, 0.0, 0.0))
    skin["free"] = [np.ones(len(skin["body"]), bool) for _ in range(19)]
    assert np.any(skin["nodes"][0][skin["links"][6]] == 12)
    fields, after = flow(15, grid, real=real), flow(16, grid, real=real)
    modelled = np.full(len(skin["body"]), 0.5, real)
    out, force, torque = d.slide(skin, modelled, 0.8, fields, after)
    assert out[0].dtype == force.dtype == real
    assert all(np.all(np.isfinite(o)) for o in out) and np.all(np.isfinite(force))
    if real == np.float64:
        check((out, force, torque), reference(skin, modelled, 0.8, fields, after))


@pytest.mark.parametrize("change, message", [
    (dict(modelled=np.zeros(3)), r"Wrong shape of array modelled. Expected \(\d+,\)."),
    (dict(tau=0.5), "The relaxation time must be above 0.5."),
    (dict(links=True), r"The skin's links\[5\] holds -1, outside 0 to \d+."),
    (dict(fields_grid=(20, 24, 22)), r"Wrong shape of array after\[0\]. Expected \(20, 24, 22\)."),
])
def test_slide_rejects_bad_arguments(change, message):
    skin = skin_of([(12.2, 11.7, 10.6)])
    modelled = change.get("modelled", np.zeros(len(skin["body"])))
    if "links" in change:
        skin["links"] = list(skin["links"])
        skin["links"][5] = skin["links"][5] - 1 - skin["links"][5][0]
    with pytest.raises(ValueError, match=message):
        d.slide(skin, modelled, change.get("tau", 0.8), flow(1, change.get("fields_grid", GRID)), flow(2))


@pytest.mark.parametrize("share", [0.5, 1.0])
def test_a_uniform_stream_pushes_a_centred_sphere_downstream_only(share):
    # Mirror symmetry across y and z: no side force and no torque; the stream pushes the sphere along +x.
    skin = skin_of([(12.0, 12.0, 11.0)], radius=4.5, window=(15, 15, 15))
    uniform = [np.zeros(GRID) for _ in range(10)]
    uniform[1][:] = 0.05
    out, force, torque = d.slide(skin, np.full(len(skin["body"]), share), 0.6, uniform, uniform)
    assert force[0, 0] > 0.0
    np.testing.assert_allclose(force[0, 1:], 0.0, atol=1e-14 * force[0, 0])
    np.testing.assert_allclose(torque[0], 0.0, atol=1e-13 * force[0, 0])


def test_slide_rejects_links_listed_twice():
    skin = skin_of([(12.2, 11.7, 10.6)])
    skin["links"] = list(skin["links"])
    skin["links"][5] = np.concatenate([skin["links"][5][:1], skin["links"][5][:-1]])
    with pytest.raises(ValueError, match=r"The skin's links\[5\] must list each body's own skin nodes in ascending"):
        d.slide(skin, np.zeros(len(skin["body"])), 0.8, flow(1), flow(2))
