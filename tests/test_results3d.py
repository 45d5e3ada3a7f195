"""The 3D results samplers and member writers: planes, points and volumes of the blocks' flow."""

import io
import math
import types
import zipfile

import numpy as np
import pytest

from workbench_app.post import results3d as r

SPEED = 0.05


def block(grid, resolution=4.0, shift=(0.0, 0.0, 0.0), region=None, children=(), covered=None):
    return types.SimpleNamespace(grid=grid, resolution=resolution, shift=np.array(shift), children=children,
                                 region=region or [(0, n) for n in grid], covered=covered)


def linear(b, coefficients, dtype=np.float32):
    """a + bx·x + by·y + bz·z at every node of block b, x, y, z over D."""
    places = [(np.arange(n) + b.shift[k]) / b.resolution for k, n in enumerate(b.grid)]
    x, y, z = np.meshgrid(*places, indexing="ij")
    a, bx, by, bz = coefficients
    return (a + bx * x + by * y + bz * z).astype(dtype)


def flow_of(b):
    fields = [linear(b, (0.001, 0.002, -0.001, 0.0005))]
    fields += [linear(b, (0.05 * k, 0.01, 0.02 * k, -0.01)) for k in (1, 2, 3)]
    return tuple(fields) + tuple(np.zeros(b.grid, np.float32) for _ in range(6))


@pytest.mark.parametrize("axis, position", [(0, 1.3), (1, 0.75), (2, 0.5), (2, 0.0)])
def test_a_slice_between_node_planes_is_exact_for_a_linear_flow(axis, position):
    b = block((12, 8, 6), shift=(0.5, 0.0, 0.0))
    flows = [flow_of(b)]
    u, v, w, p = r.extract_slab_slice(flows, [b], 0, axis, position, SPEED)
    keep = [k for k in range(3) if k != axis]
    assert u.dtype == np.float32 and u.shape == tuple(b.grid[k] for k in keep)
    places = [(np.arange(n) + b.shift[k]) / b.resolution for k, n in enumerate(b.grid)]
    places[axis] = np.array([position])
    x, y, z = (a.squeeze(axis) for a in np.meshgrid(*places, indexing="ij"))
    np.testing.assert_allclose(u, (0.05 + 0.01 * x + 0.02 * y - 0.01 * z) / SPEED, rtol=2e-6)
    np.testing.assert_allclose(w, (0.15 + 0.01 * x + 0.06 * y - 0.01 * z) / SPEED, rtol=2e-6)
    np.testing.assert_allclose(p, (0.001 + 0.002 * x - 0.001 * y + 0.0005 * z) / 3 / SPEED ** 2, rtol=2e-5,
                               atol=1e-6)
    theta = r.slab_of(flows[0][1], b, axis, position)
    np.testing.assert_allclose(theta, u * SPEED, rtol=2e-6)


@pytest.mark.parametrize("position", [-0.01, 12 / 4.0, 5.0])
def test_a_plane_outside_the_region_gives_none(position):
    b = block((12, 8, 6))
    assert r.extract_slab_slice([flow_of(b)], [b], 0, 0, position, SPEED) is None
    assert r.slab_of(np.zeros(b.grid), b, 0, position) is None


def test_a_slice_keeps_to_the_region_without_ghosts():
    b = block((12, 8, 8), region=[(2, 10), (2, 6), (0, 8)])
    u, v, w, p = r.extract_slab_slice([flow_of(b)], [b], 0, 2, 1.0, SPEED)
    assert u.shape == (8, 4)
    assert r.extract_slab_slice([flow_of(b)], [b], 0, 0, 0.25, SPEED) is None  # node 1 is a ghost layer


def test_surface_samples_are_taken_a_spacing_out_along_the_normals():
    b = block((12, 8, 8))
    flows = [flow_of(b)]
    points = np.array([[1.0, 1.0, 1.0], [2.1, 0.3, 1.5]])
    normals = np.array([[1.0, 0.0, 0.0], [0.0, 0.6, 0.8]])
    p, speed = r.sample_surface_fields(flows, [b], 0, points, normals, SPEED)
    assert p.dtype == np.float32 and speed.dtype == np.float32 and p.shape == (2,)
    x, y, z = (points + normals / b.resolution).T
    np.testing.assert_allclose(p, (0.001 + 0.002 * x - 0.001 * y + 0.0005 * z) / 3 / SPEED ** 2, rtol=1e-5)
    u = [0.05 * k + 0.01 * x + 0.02 * k * y - 0.01 * z for k in (1, 2, 3)]
    np.testing.assert_allclose(speed, np.sqrt(sum(c * c for c in u)) / SPEED, rtol=1e-5)
    theta = flows[0][1]
    inside = r.surface_temperature(theta, b, points, normals, True)
    outside = r.surface_temperature(theta, b, points, normals, False)
    np.testing.assert_allclose(inside, 0.05 + 0.01 * points[:, 0] + 0.02 * points[:, 1] - 0.01 * points[:, 2],
                               rtol=1e-5)
    np.testing.assert_allclose(outside, u[0], rtol=1e-5)


def test_quaternions_turn_vectors():
    half = math.sqrt(0.5)
    assert np.allclose(r.quat_to_matrix((half, 0, 0, half)) @ [1, 0, 0], [0, 1, 0])
    assert np.allclose(r.quat_to_matrix((half, half, 0, 0)) @ [0, 1, 0], [0, 0, 1])
    assert np.array_equal(r.quat_to_matrix((1, 0, 0, 0)), np.eye(3))
    q = np.array([0.3, -0.5, 0.7, 0.1])
    m = r.quat_to_matrix(q / np.linalg.norm(q))
    assert np.allclose(m @ m.T, np.eye(3)) and math.isclose(np.linalg.det(m), 1.0)


def two_levels():
    """A root of 8 × 8 × 8 nodes and a child with two ghost layers covering root nodes 2 … 5 along each axis."""
    root = block((8, 8, 8), resolution=2.0, children=(1,))
    child = block((12, 12, 12), resolution=4.0, shift=(2.0, 2.0, 2.0), region=[(2, 10)] * 3,
                  covered=[(2, 6)] * 3)
    return [root, child]


def test_a_volume_is_the_region_over_u_with_the_children_averaged_in():
    blocks = two_levels()
    rng = np.random.default_rng(3)
    flows = [tuple(rng.standard_normal(b.grid).astype(np.float32) * 0.01 for _ in range(10)) for b in blocks]
    u, v, w, p, origin = r.extract_block_volume(flows, blocks, 0, SPEED, dtype=np.float32, fill_children=False)
    assert origin == [0, 0, 0] and u.dtype == np.float32 and u.shape == (8, 8, 8)
    assert np.array_equal(u, flows[0][1] / np.float32(SPEED))
    assert np.array_equal(p, flows[0][0] * np.float32(1 / 3 / SPEED ** 2))
    filled = r.extract_block_volume(flows, blocks, 0, SPEED, dtype=np.float32, fill_children=True)
    own = flows[1][2][2:10, 2:10, 2:10] / np.float32(SPEED)
    np.testing.assert_allclose(filled[1][2:6, 2:6, 2:6], own.reshape(4, 2, 4, 2, 4, 2).mean(axis=(1, 3, 5)),
                               rtol=1e-6)
    outside = np.ones((8, 8, 8), bool)
    outside[2:6, 2:6, 2:6] = False
    assert np.array_equal(filled[1][outside], v[outside])
    cu, _, _, _, corigin = r.extract_block_volume(flows, blocks, 1, SPEED, dtype=np.float16)
    assert corigin == [2, 2, 2] and cu.dtype == np.float16 and cu.shape == (8, 8, 8)


@pytest.mark.parametrize("axis, position, node", [(0, 1.5, 3), (1, 2.0, 4), (2, 0.5, 1)])
def test_a_slice_shows_the_childrens_means_where_they_lie(axis, position, node):
    """A plane through a node layer of the root is that layer of the root's volume with the child averaged in."""
    blocks = two_levels()
    rng = np.random.default_rng(5)
    flows = [tuple(rng.standard_normal(b.grid).astype(np.float32) * 0.01 for _ in range(10)) for b in blocks]
    sliced = r.extract_slab_slice(flows, blocks, 0, axis, position, SPEED)
    volume = r.extract_block_volume(flows, blocks, 0, SPEED, dtype=np.float32, fill_children=True)
    for plane, whole in zip(sliced, volume[:4]):
        assert np.array_equal(plane, np.take(whole, node, axis=axis))


def test_temperatures_are_fetched_per_block():
    blocks = two_levels()
    found = r.temperatures(lambda number=0: np.full(blocks[number].grid, float(number)), blocks)
    assert [t.shape for t in found] == [(8, 8, 8), (12, 12, 12)] and found[1][0, 0, 0] == 1.0


def test_members_are_written_and_read_back_without_pickles():
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        r.write_npy_entry(archive, "a.npy", np.arange(6, dtype=np.int32).reshape(2, 3))
        r.write_json_entry(archive, "meta.json", {"x": [1.5, None], "t": "θ"})
        with pytest.raises(ValueError):
            r.write_npy_entry(archive, "objects.npy", np.array([{}], dtype=object))
        with pytest.raises(ValueError):
            r.write_json_entry(archive, "bad.json", {"x": math.nan})
    with zipfile.ZipFile(buffer) as archive:
        assert archive.namelist()[:2] == ["a.npy", "meta.json"] and "bad.json" not in archive.namelist()
    loaded = np.load(io.BytesIO(buffer.getvalue()))
    assert np.array_equal(loaded["a"], [[0, 1, 2], [3, 4, 5]])
