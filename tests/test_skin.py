"""The skin of wall-model nodes around groups of fixed 3D bodies."""

import math

import numpy as np
import pytest

from workbench_app.solvers import drovane as d

ROOM = 3
KEYS = ["body", "normal", "place", "rubbed", "smooth", "probe", "share", "window", "outside", "nodes", "links",
        "parts"]


def spheres(centers, radius, window, real=np.float64):
    """A group of fixed spheres; each window starts `window` // 2 nodes before its centre."""
    centers = np.asarray(centers, float)
    n = len(centers)
    return {"radius": np.full(n, radius, real), "center": centers.astype(real),
            "origin": np.floor(centers - np.array(window) // 2).astype(real), "window": tuple(window),
            "turns": False, "samples": None, "code": np.zeros(n, np.int32)}


def reference(group, grid, stream):
    """The skin as the whole-array formulation builds it with NumPy and SciPy, for spheres, in double."""
    ndimage = pytest.importorskip("scipy.ndimage")
    window = np.array(group["window"])
    per_node, maps, links = [], [], [[] for _ in range(19)]
    count = 0
    for b in range(len(group["radius"])):
        origin = np.clip(np.floor(group["origin"][b]).astype(int), 0, np.array(grid) - window)
        cw = group["center"][b].astype(float) - origin
        # The surface's geometry over the window with three more nodes on every side, so that the gradient and
        # the 5-node box mean at the window's nodes never reach past what is known of the surface.
        axes = np.meshgrid(*[np.arange(-ROOM, w + ROOM) - c for w, c in zip(window, cw)], indexing="ij")
        wide = np.sqrt(sum(a * a for a in axes)) - float(group["radius"][b])
        inner = (slice(ROOM, -ROOM),) * 3
        dist = wide[inner]
        inside = dist <= 0
        blocked = [np.zeros_like(inside) if not any(c) else np.roll(inside, c, axis=(0, 1, 2)) & ~inside
                   for c in d.DIRECTIONS]
        beside = np.any(blocked, axis=0)
        share = np.maximum(0.0, 1.0 - np.abs(dist - 2.0))
        chosen = beside | (share > 0)
        g = np.stack(np.gradient(wide))
        steep = np.linalg.norm(g, axis=0)
        near = np.where((np.abs(wide) < 1.5) & (steep > 0.3), 1.0, 0.0)
        mean = np.stack([ndimage.uniform_filter(near * c / np.maximum(steep, 0.3), size=5) for c in g])
        length = (np.linalg.norm(mean, axis=0) / np.maximum(ndimage.uniform_filter(near, size=5), 1e-6))[inner]
        g, steep = g[(slice(None),) + inner], steep[inner]
        low, high = np.cos(np.radians(27.5)), np.cos(np.radians(17.5))
        smooth = np.clip((length - low) / (high - low), 0, 1)[chosen]
        unit = g[:, chosen] / np.maximum(steep[chosen], 1e-9)
        smooth = smooth * np.clip((0.8 - np.asarray(stream) @ unit) / 0.2, 0, 1)
        fallback = sum(w * np.array(c)[:, None] * blk[chosen] for w, c, blk in zip(d.WEIGHTS, d.DIRECTIONS, blocked))
        normal = np.where(steep[chosen] > 0.3, g[:, chosen], fallback)
        normal = normal / np.maximum(np.linalg.norm(normal, axis=0), 1e-9)
        where = np.argwhere(chosen).T
        nodes = where + origin[:, None]
        number = np.zeros(window, np.int32)
        number[chosen] = count + 1 + np.arange(len(where[0]))
        maps.append(number)
        for k in range(19):
            links[k].append(number[chosen & blocked[k]] - 1)
        probe = d.weights_at(nodes + normal * (2.5 - dist[chosen]), grid)
        per_node.append((np.full(len(where[0]), b), normal, nodes - group["center"][b][:, None], share[chosen],
                         smooth, nodes) + probe)
        count += len(where[0])
    joined = [np.concatenate(parts, axis=-1) for parts in zip(*per_node)]
    return joined, np.stack(maps), [np.concatenate(parts) for parts in links]


@pytest.mark.parametrize("stream", [(0.0, 0.0, 0.0), (0.6, 0.8, 0.0)])
def test_skin_of_two_spheres_is_what_the_array_formulation_builds(stream):
    grid = (30, 24, 20)
    # Two spheres whose windows overlap; the second window reaches past the block's top face and is moved back.
    group = spheres([(11.3, 10.6, 9.8), (16.9, 19.2, 10.1)], 3.7, (15, 15, 13))
    record = d.skin(group, grid, np.float64, stream)
    assert list(record) == KEYS and list(record["parts"]) == ["nodes", "links"]
    (body, normal, place, rubbed, smooth, nodes, probe, share), window, links = reference(group, grid, stream)
    for key, expected in (("body", body), ("rubbed", rubbed), ("probe", probe), ("window", window)):
        np.testing.assert_array_equal(record[key], expected, err_msg=key)
    for key, expected in (("normal", normal), ("place", place), ("smooth", smooth), ("share", share)):
        np.testing.assert_allclose(record[key], expected, rtol=1e-12, atol=1e-12, err_msg=key)
    np.testing.assert_array_equal(np.stack(record["nodes"]), nodes)
    for k in range(19):
        np.testing.assert_array_equal(record["links"][k], links[k])
    assert record["body"].dtype == record["probe"].dtype == record["window"].dtype == np.int32
    # The second body's window was shifted back inside the block: it ends at the top face.
    assert np.stack(record["nodes"])[1].max() <= grid[1] - 1


def test_skin_numbering_and_links_agree():
    grid = (26, 26, 26)
    group = spheres([(9.0, 9.0, 9.0), (14.5, 13.0, 12.0)], 4.0, (15, 15, 15))
    record = d.skin(group, grid, np.float64, (0.0, 0.0, 0.0))
    n = len(record["body"])
    parts = record["parts"]
    assert parts["nodes"][0] == 0 and parts["nodes"][-1] == n
    for b in range(2):
        own = record["window"][b]
        numbers = np.sort(own[own > 0]) - 1
        np.testing.assert_array_equal(numbers, np.arange(parts["nodes"][b], parts["nodes"][b + 1]))
        assert np.all(record["body"][parts["nodes"][b]:parts["nodes"][b + 1]] == b)
    # A node near both bodies is listed once for each.
    coordinates = list(zip(*[c.tolist() for c in record["nodes"]]))
    assert len(set(coordinates)) < n
    assert len(record["links"][0]) == 0
    for k, c in enumerate(d.DIRECTIONS):
        linked = record["links"][k]
        offsets = parts["links"][k]
        assert offsets[0] == 0 and offsets[-1] == len(linked)
        for b in range(2):
            stretch = linked[offsets[b]:offsets[b + 1]]
            assert np.all(np.diff(stretch) > 0) and np.all(record["body"][stretch] == b)
            # The node a link's population comes from lies inside its body; the node itself outside.
            source = np.stack([record["nodes"][a][stretch] - c[a] for a in range(3)])
            assert np.all(np.linalg.norm(source - group["center"][b][:, None], axis=0) <= 4.0)
            assert np.all(np.linalg.norm(record["place"][:, stretch], axis=0) > 4.0)
    np.testing.assert_allclose(record["share"].sum(axis=0), 1.0, rtol=1e-14)


def test_skin_around_a_centred_sphere_is_symmetric():
    # The centre on a node and radius 3: six nodes lie on the surface at distance 0 and count as inside.
    group = spheres([(8.0, 8.0, 8.0)], 3.0, (17, 17, 17))
    record = d.skin(group, (17, 17, 17), np.float64, (0.0, 0.0, 0.0))
    centre = np.array([8, 8, 8])
    linked = [set(map(tuple, (np.stack(record["nodes"])[:, record["links"][k]].T - centre).tolist()))
              for k in range(19)]
    for k, c in enumerate(d.DIRECTIONS):
        mirrored = {tuple(-x for x in node) for node in linked[d.OPPOSITE_WAY[k]]}
        assert linked[k] == mirrored and len(linked[k]) == len(record["links"][d.OPPOSITE_WAY[k]])
    assert record["outside"][0, 11, 8, 8] == 0.0 and record["outside"][0, 12, 8, 8] == 1.0
    assert (4, 0, 0) in linked[5]  # (1, 0, 0) from the surface node (3, 0, 0)
    # Friction shares: 0 at one and three spacings, 1 at two.
    at = {tuple(p): r for p, r in zip(record["place"].T.round(9).tolist(), record["rubbed"])}
    assert at[(5.0, 0.0, 0.0)] == 1.0 and at[(4.0, 0.0, 0.0)] == 0.0 and (6.0, 0.0, 0.0) not in at
    radial = record["place"] / np.linalg.norm(record["place"], axis=0)
    assert np.all(np.sum(radial * record["normal"], axis=0) > 0.95)


def test_the_skin_of_a_centred_sphere_in_a_run_window_is_mirror_symmetric():
    # A run's window is one node longer below a body than above it (here nodes 5 to 18 about a centre at 12): the
    # weights and normals must still be those of the sphere alone, the same at mirrored nodes.
    group = spheres([(12.0, 12.0, 12.0)], 4.0, (14, 14, 14))
    assert group["origin"][0].tolist() == [5.0, 5.0, 5.0]
    record = d.skin(group, (24, 24, 24), np.float64, (0.0, 0.0, 0.0))
    place = record["place"].T.round(9)
    at = {tuple(p): i for i, p in enumerate(place.tolist())}
    for axis in range(3):
        flip = np.ones(3)
        flip[axis] = -1
        mirrored = np.array([at[tuple((p * flip).tolist())] for p in place])
        np.testing.assert_allclose(record["smooth"][mirrored], record["smooth"], rtol=0, atol=1e-12)
        np.testing.assert_allclose(record["normal"][:, mirrored] * flip[:, None], record["normal"], rtol=0,
                                   atol=1e-12)


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_a_group_without_skin_nodes_gives_an_empty_record(real):
    group = spheres([(5.0, 5.0, 5.0), (6.0, 5.0, 5.0)], 50.0, (7, 7, 7))
    record = d.skin(group, (12, 12, 12), real, (1.0, 0.0, 0.0))
    assert record["body"].shape == (0,) and record["normal"].shape == (3, 0) and record["probe"].shape == (8, 0)
    assert record["normal"].dtype == real and record["window"].shape == (2, 7, 7, 7)
    assert np.all(record["window"] == 0) and np.all(record["outside"] == 0.0)
    assert record["parts"]["nodes"].tolist() == [0, 0, 0]
    assert all(len(links) == 0 for links in record["links"])
    assert all(p.tolist() == [0, 0, 0] for p in record["parts"]["links"])


def test_skin_of_a_sampled_solid_reads_its_table():
    # A table of the distance x − 1 to a plane, which trilinear interpolation reproduces exactly.
    x = np.arange(-6.0, 6.01, 0.5)
    table = (x - 1.0)[:, None, None] + np.zeros((25, 25, 25))
    group = dict(spheres([(7.25, 7.5, 7.75)], 3.0, (13, 13, 13)), samples=table[None],
                 sample_start=np.full((1, 3), -6.0), sample_step=np.array([0.5]))
    record = d.skin(group, (16, 16, 16), np.float64, (0.0, 0.0, 0.0))
    # Window x index i lies at x = i − 6.25: inside up to i = 7; links at i = 8, friction at i = 8 to 10; the
    # cyclic shift over the window also links i = 12 to the inside at i = 0.
    i = record["nodes"][0] - 1
    assert sorted(set(i.tolist())) == [8, 9, 10, 12] and len(i) == 4 * 13 * 13
    distance = i - 6.25 - 1.0
    np.testing.assert_allclose(record["rubbed"], np.maximum(0.0, 1.0 - np.abs(distance - 2.0)), atol=1e-15)
    assert set(record["links"][5].tolist()) == set(np.flatnonzero(i == 8).tolist())


def test_skin_rejects_a_window_larger_than_the_block():
    with pytest.raises(ValueError, match="The group's window is larger than the block's grid. Use a larger box."):
        d.skin(spheres([(5.0, 5.0, 5.0)], 2.0, (9, 9, 9)), (8, 12, 12), np.float64, (0.0, 0.0, 0.0))


def test_skin_needs_windows_of_two_nodes_for_the_gradient():
    with pytest.raises(ValueError, match="A skin needs windows of at least 2 nodes along each axis"):
        d.skin(spheres([(5.0, 5.0, 5.0)], 2.0, (9, 1, 9)), (12, 12, 12), np.float64, (0.0, 0.0, 0.0))


def sampled(table, grid_center=(4.0, 4.0, 4.0)):
    """One body whose 9³ window reads its distance table node for node."""
    return dict(spheres([grid_center], 1.0, (9, 9, 9)), samples=table[None], sample_start=np.full((1, 3), -4.0),
                sample_step=np.array([1.0]))


def test_a_flat_distance_takes_the_link_direction_as_normal():
    table = np.where(np.arange(9)[:, None, None] <= 3, -0.1, 0.1) + np.zeros((9, 9, 9))
    record = d.skin(sampled(table), (9, 9, 9), np.float64, (0.0, 0.0, 0.0))
    x = record["nodes"][0]
    # x = 4 has links from x = 3; x = 8 from x = 0 through the window's cyclic shift. The gradient there is 0.1
    # and 0, too flat to serve: the normal is the mean link direction.
    assert sorted(set(x.tolist())) == [4, 8]
    np.testing.assert_allclose(record["normal"][:, x == 4], np.array([[1.0], [0.0], [0.0]]) + 0 * x[x == 4])
    np.testing.assert_allclose(record["normal"][:, x == 8], np.array([[-1.0], [0.0], [0.0]]) + 0 * x[x == 8])
    assert np.all(record["rubbed"] == 0.0)


def test_a_node_without_gradient_or_link_has_no_normal_and_probes_itself():
    record = d.skin(sampled(np.full((9, 9, 9), 2.0)), (12, 12, 12), np.float64, (0.0, 0.0, 0.0))
    assert len(record["body"]) == 9 ** 3 and all(len(links) == 0 for links in record["links"])
    assert np.all(record["normal"] == 0.0) and np.all(record["rubbed"] == 1.0) and np.all(record["smooth"] == 0.0)
    nodes = np.stack(record["nodes"])
    np.testing.assert_array_equal(record["probe"][0], np.ravel_multi_index(tuple(nodes), (12, 12, 12)))
    np.testing.assert_array_equal(record["share"][0], 1.0)


def test_spheres_may_have_an_empty_sample_table():
    group = spheres([(8.3, 8.1, 7.9)], 3.5, (13, 13, 13))
    empty = dict(group, samples=np.zeros((0,)))
    a, b = (d.skin(g, (16, 16, 16), np.float64, (0.0, 0.0, 0.0)) for g in (group, empty))
    np.testing.assert_array_equal(a["window"], b["window"])
    np.testing.assert_array_equal(a["normal"], b["normal"])
