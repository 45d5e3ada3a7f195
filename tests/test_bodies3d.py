"""Bodies of the 3D solver in a block's units: parameters, windows, surface distances and rotations."""

import math

import numpy as np
import pytest

from workbench_app.core.surfaces import Solid
from workbench_app.solvers import drovane as d

KEYS = ["nodes", "radius", "center", "low", "high", "reach", "area", "volume", "inertia", "inverse_inertia", "mass",
        "stiffness", "damping", "angular", "amplitude", "axis", "window", "origin", "code", "rotates"]


def block_of(**changes):
    """Block 0 of a box with walls at the bottom and top (so its y shift is 0.5), resolution 32."""
    sides = (d.Side("inlet", speed=1.0), d.Side("outlet"), d.Side("wall"), d.Side("wall"), d.Side("periodic"),
             d.Side("periodic"))
    return d.Case3D(**{"sides": sides, **changes}).blocks[0]


def box_solid(high, low=(0.0, 0.0, 0.0), inertia=np.eye(3), reach=1.0):
    return Solid(np.zeros((2, 2, 2)), (0.0, 0.0, 0.0), 1.0, 1.0, inertia, low, high, reach, area=1.0)


def quaternion(angle, axis):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    return np.concatenate([[math.cos(angle / 2)], math.sin(angle / 2) * axis])


def test_sphere_of_sixteen_nodes():
    block = block_of()
    body = d.Body3D((2.0, 1.25, 1.0), diameter=0.5, motion="spring", mass_ratio=2.0, frequency=0.3,
                    damping_ratio=0.1, amplitude=0.5, direction=(0, 2, 0))
    p = d.body_parameters(block, body)
    assert list(p) == KEYS
    assert (p["nodes"], p["radius"], p["window"], p["code"], p["rotates"]) == (16.0, 8.0, (22, 22, 22), 1, 0.0)
    assert p["volume"] == pytest.approx(2144.66, abs=0.005) and p["area"] == pytest.approx(804.25, abs=0.005)
    assert p["center"].tolist() == [64.0, 39.5, 32.0]
    assert p["origin"].tolist() == [math.floor(c - 11) for c in (64.0, 39.5, 32.0)]
    angular = 2 * math.pi * 0.3 * 0.05 / 16
    assert p["angular"] == pytest.approx(angular, rel=1e-15)
    assert p["stiffness"] == pytest.approx(angular ** 2 * (2.0 + 0.5) * math.pi * 16 ** 3 / 6, rel=1e-14)
    assert p["damping"] == pytest.approx(2 * math.sqrt(p["stiffness"] * p["mass"]) * 0.1, rel=1e-15)
    assert p["amplitude"] == 8.0 and p["axis"].tolist() == [0.0, 1.0, 0.0]
    np.testing.assert_allclose(p["inertia"], 0.4 * 64 * np.eye(3), rtol=1e-15)


@pytest.mark.parametrize("motion, rotates, low, window, flag", [
    ("free", True, -0.9, 35, 1.0),    # the cube around its reach: ceil(2 × 0.9 × 16) + 6
    ("free", False, -0.25, None, 0.0),  # keeps its own box
    ("spring", True, -0.25, None, 0.0),
])
def test_freely_turning_bodies_get_the_cube_around_their_reach(motion, rotates, low, window, flag):
    solid = box_solid((0.25, 0.5, 0.125), low=(-0.25, -0.5, -0.125), reach=0.9)
    p = d.body_parameters(block_of(), d.Body3D((4, 4, 4), diameter=0.5, solid=solid, motion=motion, rotates=rotates))
    assert p["low"][0] == low * 16 and p["rotates"] == flag
    assert p["window"] == ((window,) * 3 if window else (14, 22, 10))


def test_window_rounds_the_size_to_nine_decimals_first():
    # A diameter of 1/32 at resolution 32 is one node, so the Solid's box is the size in spacings as it stands.
    # round(8.0000000005, 9) is 8.000000001 (its binary value lies just above the half), unlike a rounding of
    # x × 1e9, so the window is 9 + 6 along z.
    solid = box_solid((16.0000000001, 16.001, 8.0000000005))
    p = d.body_parameters(block_of(), d.Body3D((4, 4, 4), diameter=1 / 32, solid=solid))
    assert p["window"] == (22, 23, 15)


def test_window_rounding_agrees_with_python_round_near_whole_sizes():
    rng = np.random.default_rng(11)
    sizes = rng.integers(8, 200, 300) + rng.choice([-1, 1], 300) * rng.uniform(0, 2e-9, 300)
    sizes[:20] = np.arange(20) + 8.0000000005  # halves whose binary value lies on either side of the tie
    for x, y, z in sizes.reshape(-1, 3):
        p = d.body_parameters(block_of(), d.Body3D((4, 4, 4), diameter=1 / 32, solid=box_solid((x, y, z))))
        assert p["window"] == tuple(math.ceil(round(float(v), 9)) + 6 for v in (x, y, z))


def test_inverse_inertia_and_its_failures():
    inertia = np.array([[2.0, 0.3, -0.1], [0.3, 1.5, 0.2], [-0.1, 0.2, 3.0]])
    p = d.body_parameters(block_of(), d.Body3D((4, 4, 4), solid=box_solid((1, 1, 1), inertia=inertia)))
    np.testing.assert_allclose(p["inverse_inertia"] @ p["inertia"], np.eye(3), atol=1e-14)
    flat = box_solid((1, 1, 1), inertia=np.diag([0.1, 0.1, 0.0]))
    with pytest.raises(ValueError, match="inertia tensor of a body's shape cannot be inverted"):
        d.body_parameters(block_of(), d.Body3D((4, 4, 4), solid=flat))
    with pytest.raises(ZeroDivisionError):
        d.body_parameters(block_of(), d.Body3D((4, 4, 4), diameter=0.0))
    with pytest.raises(ValueError, match="not in tuple"):
        d.body_parameters(block_of(), d.Body3D((4, 4, 4), motion="hovering"))


def sphere_group(block, bodies, real=np.float64):
    rows = [d.body_parameters(block, body) for body in bodies]
    return {"window": rows[0]["window"], "center": np.array([r["center"] for r in rows], real),
            "origin": np.array([r["origin"] for r in rows], real), "radius": np.array([r["radius"] for r in rows], real),
            "turns": False, "samples": None, "sample_start": None, "sample_step": None}


def test_windows_follow_the_bodies_and_stay_in_the_grid():
    block = block_of(size=(4.0, 2.0, 2.0))
    group = sphere_group(block, [d.Body3D((1.0, 1.0, 1.0), diameter=0.5), d.Body3D((3.0, 1.0, 1.0), diameter=0.5)])
    grid = block.grid
    state = {"displacement": np.array([[0.4, -0.6, 2.0], [40.0, -50.0, 0.0]]), "orientation": None}
    w = d.around(group, state, grid)
    assert [n.shape for n in w["nodes"]] == [(2, 22, 1, 1), (2, 1, 22, 1), (2, 1, 1, 22)]
    assert all(n.dtype == np.int32 for n in w["nodes"])
    origins = np.array([[n.reshape(2, -1)[b, 0] for n in w["nodes"]] for b in range(2)])
    assert origins[0].tolist() == np.floor(group["origin"][0] + state["displacement"][0]).tolist()
    assert origins[1].tolist() == [grid[0] - 22, 0, int(group["origin"][1][2])]  # clamped at the grid's edges
    centre = group["center"] + state["displacement"]
    for a in range(3):
        assert 0 <= w["nodes"][a].min() and w["nodes"][a].max() < grid[a]
        np.testing.assert_array_equal(w["position"][a], w["nodes"][a] - centre[:, a].reshape(2, 1, 1, 1))
    r = np.sqrt(sum(p ** 2 for p in w["position"]))
    np.testing.assert_allclose(w["outside"], r - 8.0, atol=1e-13)


def test_sphere_distance_at_the_centre_and_in_float():
    block = block_of()
    group = sphere_group(block, [d.Body3D((4.0, 4.0, 4.0), diameter=0.5)], np.float32)
    zero = np.zeros((1, 1, 1, 1), np.float32)
    assert d.surface_distance(group, [zero, zero, zero], None).tolist() == [[[[-8.0]]]]
    x = np.linspace(-10, 10, 7, dtype=np.float32).reshape(1, 7, 1, 1)
    out = d.surface_distance(group, [x, zero, x.reshape(1, 1, 1, 7)], None)
    assert out.dtype == np.float32 and out.shape == (1, 7, 1, 7)
    np.testing.assert_allclose(out, np.hypot(x, x.reshape(1, 1, 1, 7)) - 8.0, rtol=1e-6)


def ellipsoid_group(turns=True):
    """One ellipsoid with half-axes 0.5, 0.3 and 0.2 over its diameter, 16 nodes across, sampled for spacing 1/16."""
    semi = np.array([0.5, 0.3, 0.2])

    def distance(x, y, z):
        return (np.sqrt((x / semi[0]) ** 2 + (y / semi[1]) ** 2 + (z / semi[2]) ** 2) - 1.0) * semi.min()

    solid = d.sampled(distance, tuple(-semi), tuple(semi), 1 / 16, 4 / 3 * math.pi * semi.prod(),
                      np.diag([0.1, 0.2, 0.3]), 0.5)
    nodes = 16.0
    group = {"window": (22, 16, 13), "center": np.zeros((1, 3)), "origin": np.zeros((1, 3)),
             "radius": np.array([8.0]), "turns": turns, "samples": solid.distance[None] * nodes,
             "sample_start": np.array([solid.start]) * nodes, "sample_step": np.array([solid.step * nodes])}
    return group, solid


def test_sampled_distance_turns_with_the_body():
    group, _ = ellipsoid_group()
    rng = np.random.default_rng(3)
    points = rng.uniform(-9, 9, size=(3, 50))
    plain = d.surface_distance(group, [p.reshape(1, 1, 1, 50) for p in points], np.array([[1.0, 0, 0, 0]]))
    for angle, axis in [(0.7, (0, 0, 1)), (2.1, (1, -2, 0.5)), (math.pi, (1, 1, 0))]:
        q = quaternion(angle, axis)
        turned = d.rotation(q) @ points
        both = d.surface_distance(group, [p.reshape(1, 1, 1, 50) for p in turned], q[None])
        np.testing.assert_allclose(both, plain, atol=1e-9)
        minus = d.surface_distance(group, [p.reshape(1, 1, 1, 50) for p in turned], -q[None])
        np.testing.assert_array_equal(minus, both)
        # The turn matters: the same fixed-axes points read unturned give other distances.
        unturned = d.surface_distance(group, [p.reshape(1, 1, 1, 50) for p in turned], np.array([[1.0, 0, 0, 0]]))
        assert np.abs(unturned - plain).max() > 0.3


def reference_rotation(q):
    w, x, y, z = np.moveaxis(q, -1, 0)
    rows = [[1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
            [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
            [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)]]
    return np.moveaxis(np.array(rows), (0, 1), (-2, -1))


def test_sampled_distance_matches_a_whole_array_reference():
    from scipy import ndimage

    rng = np.random.default_rng(5)
    bodies, n = 3, (9, 7, 8)
    samples = rng.normal(size=(bodies,) + n)
    group = {"window": (6, 5, 4), "center": np.zeros((bodies, 3)), "origin": np.zeros((bodies, 3)),
             "radius": np.ones(bodies), "turns": True, "samples": samples,
             "sample_start": rng.uniform(-4, -3, (bodies, 3)), "sample_step": rng.uniform(0.8, 1.2, bodies)}
    q = rng.normal(size=(bodies, 4))
    q /= np.linalg.norm(q, axis=1, keepdims=True)
    position = [rng.uniform(-6, 6, (bodies, 6, 1, 1)), rng.uniform(-6, 6, (bodies, 1, 5, 1)),
                rng.uniform(-6, 6, (bodies, 1, 1, 4))]
    got = d.surface_distance(group, position, q)
    np.testing.assert_allclose(d.rotation(q), reference_rotation(q), rtol=0, atol=1e-15)
    r = reference_rotation(q).reshape(bodies, 3, 3, 1, 1, 1)
    p = np.broadcast_arrays(*position)
    for b in range(bodies):
        a = [sum(r[b, j, i] * p[j][b] for j in range(3)) for i in range(3)]
        u = [np.clip((a[i] - group["sample_start"][b, i]) / group["sample_step"][b], 0, n[i] - 1) for i in range(3)]
        expected = ndimage.map_coordinates(samples[b], u, order=1, mode="nearest")
        np.testing.assert_allclose(got[b], expected, rtol=0, atol=1e-12)


def test_sampled_distance_on_samples_and_beyond_the_grid():
    group, solid = ellipsoid_group(turns=False)
    start, step, samples = group["sample_start"][0], group["sample_step"][0], group["samples"][0]
    index = np.array([[10, 12, 9], [0, 0, 0], [37, 20, 25]])
    at = [(start[a] + step * index[:, a]).reshape(1, 1, 1, 3) for a in range(3)]
    expected = [samples[tuple(i)] for i in index]
    # Without turning the orientation is not read at all; turning by the unit quaternion changes nothing.
    np.testing.assert_array_equal(d.surface_distance(group, at, None).ravel(), expected)
    np.testing.assert_array_equal(d.surface_distance(group, at, quaternion(1.0, (1, 2, 3))[None]).ravel(), expected)
    turning = dict(group, turns=True)
    np.testing.assert_array_equal(d.surface_distance(turning, at, np.array([[1.0, 0, 0, 0]])).ravel(), expected)
    far = [np.array(v, float).reshape(1, 1, 1, 1) for v in (1e3, -1e3, 0.0)]
    last = np.array(samples.shape) - 1
    k = (0.0 - start[2]) / step
    lower = int(k)
    between = samples[last[0], 0, lower] * (1 - (k - lower)) + samples[last[0], 0, lower + 1] * (k - lower)
    assert d.surface_distance(group, far, None).item() == pytest.approx(between, abs=1e-12)


def test_rotation_shapes_types_and_a_quarter_turn():
    q = quaternion(math.pi / 2, (0, 0, 1))
    np.testing.assert_allclose(d.rotation(q) @ [1.0, 0, 0], [0, 1, 0], atol=1e-15)
    many = np.tile(q, (2, 5, 1)).astype(np.float32)
    r = d.rotation(many)
    assert r.shape == (2, 5, 3, 3) and r.dtype == np.float32
    with pytest.raises(ValueError, match="Expected"):
        d.rotation(np.zeros(3))


def test_errors_name_the_array():
    group = sphere_group(block_of(), [d.Body3D((4.0, 4.0, 4.0), diameter=0.5)])
    with pytest.raises(ValueError, match="Wrong shape of array displacement"):
        d.around(group, {"displacement": np.zeros((2, 3)), "orientation": None}, (100, 100, 100))
    with pytest.raises(ValueError, match="larger than the block's grid"):
        d.around(group, {"displacement": np.zeros((1, 3)), "orientation": None}, (100, 21, 100))
    with pytest.raises(ValueError, match="broadcast"):
        d.surface_distance(group, [np.zeros((1, 2, 1, 1)), np.zeros((1, 3, 1, 1)), np.zeros(1)], None)
