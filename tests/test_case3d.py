"""The 3D case model: lattice tables and constants, the case and body records, refinement, sampled shapes, memory."""

import dataclasses
import math

import numpy as np
import pytest

from workbench_app.core import case as names
from workbench_app.core.surfaces import BAND, SAMPLES, Solid
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q


def sides(**kinds):
    """Six side records: periodic unless named, e.g. sides(left=Side("inlet", speed=1.0))."""
    return tuple(kinds.get(name, names.Side("periodic")) for name in q.SIDES)


def cube_solid(samples=(4, 4, 4)):
    return Solid(np.zeros(samples), (0, 0, 0), 0.1, 1.0, np.eye(3), (-0.5,) * 3, (0.5,) * 3, 0.8, area=6.0)


# ---- lattice tables and constants ----

def test_directions_follow_the_enumeration_and_weights_the_moments():
    assert d.DIRECTIONS[:7] == ((0, 0, 0), (0, 0, 1), (0, 0, -1), (0, 1, 0), (0, -1, 0), (1, 0, 0), (-1, 0, 0))
    assert d.DIRECTIONS[7] == (0, 1, 1) and d.DIRECTIONS[18] == (-1, -1, 0)
    assert len(set(d.DIRECTIONS)) == 19
    assert d.OPPOSITE_WAY == (0, 2, 1, 4, 3, 6, 5, 10, 9, 8, 7, 16, 15, 18, 17, 12, 11, 14, 13)
    for i, v in enumerate(d.DIRECTIONS):
        assert d.DIRECTIONS[d.OPPOSITE_WAY[i]] == tuple(-c for c in v)
    assert set(d.WEIGHTS) == {1 / 3, 1 / 18, 1 / 36}
    assert math.isclose(sum(d.WEIGHTS), 1.0, abs_tol=1e-15)
    c = np.array(d.DIRECTIONS, dtype=float)
    w = np.array(d.WEIGHTS)
    assert np.all(w @ c == 0.0)
    for a, b in d.PAIRS:
        assert math.isclose(w @ (c[:, a] * c[:, b]), 1 / 3 if a == b else 0.0, abs_tol=1e-15)
    assert d.PAIRS == ((0, 0), (1, 1), (2, 2), (0, 1), (0, 2), (1, 2))


def test_module_constants():
    assert d.OPPOSITE == {**names.OPPOSITE, "back": "front", "front": "back"}
    assert d.OPPOSITE_2D is names.OPPOSITE
    assert d.FLOWS == ("outlet", "stream", "inlet")
    assert d.AVERAGED == ("force", "side_heat", "body_heat")
    assert (d.RUBBED, d.SHARP, d.LEE, d.PROBE, d.SMOOTH, d.ROUGH) == (2.0, (55.0, 35.0), (0.6, 0.8), 2.5, 10.0, 50.0)
    assert (d.PADDING, d.SMAGORINSKY, d.MAX_BODY_SPEED, d.MARGIN, d.WAKE) == (3, 0.17, 0.3, 0.25, 0.75)
    assert d.NODE_BYTES == {"single": (60, 60), "double": (116, 116)}
    assert d.HEAT_BYTES == {"single": (30, 50), "double": (60, 100)}


def test_reexports_are_the_home_objects():
    assert d.replace is dataclasses.replace
    assert d.Region is q.Region and d.Side is names.Side and d.Solid is Solid


# ---- records ----

def test_default_case_derived_numbers():
    c = d.Case3D()
    assert (c.levels, c.background, c.grid, c.time_step) == (0, 32.0, (384, 256, 256), 0.0015625)
    assert isinstance(c.background, float) and all(type(n) is int for n in c.grid)
    assert isinstance(c.shift, np.ndarray) and c.shift.dtype == np.float64 and np.all(c.shift == 0.0)
    assert c.enclosed is False
    assert c.start_velocity == (c.side("left").speed, 0.0, 0.0)
    assert c.side("front") is c.sides[5]


def test_default_sides_are_shared_and_made_by_side():
    a, b = d.Case3D(), d.Case3D()
    assert a.sides is b.sides
    assert [s.kind for s in a.sides] == ["inlet", "stream"] + ["periodic"] * 4
    assert all(s is a.sides[2] for s in a.sides[2:])
    assert a.sides[2] is not q.JOINED


def test_records_are_frozen_values_and_hash_with_solids():
    body = d.Body3D((4.0, 4.0, 4.0), solid=cube_solid())
    a, b = d.Case3D(bodies=(body,)), d.Case3D(bodies=(d.Body3D((4.0, 4.0, 4.0), solid=cube_solid()),))
    assert a == b and hash(a) == hash(b) and len({a, b}) == 1
    assert a != d.Case3D()
    with pytest.raises(dataclasses.FrozenInstanceError):
        a.steps = 5
    with pytest.raises(TypeError):
        d.Body3D()
    assert [f.name for f in dataclasses.fields(d.Body3D)][:4] == ["center", "diameter", "solid", "motion"]
    assert len(dataclasses.fields(d.Body3D)) == 17 and len(dataclasses.fields(d.Case3D)) == 23
    assert d.Case3D().smagorinsky == d.SMAGORINSKY and d.Case3D().down == (0.0, -1.0, 0.0)


def test_replace_copies_and_shares_the_other_fields():
    c = d.Case3D(bodies=(d.Body3D((1, 2, 3)),))
    r = d.replace(c, steps=2000)
    assert (r.steps, c.steps) == (2000, 1000)
    assert r.bodies is c.bodies and r.sides is c.sides and type(r) is d.Case3D
    with pytest.raises(TypeError):
        d.replace(c, stpes=1)


@pytest.mark.parametrize("resolution, regions, levels, background, grid", [
    (32, (1, 2), 2, 8.0, (96, 64, 64)),
    (3, (1,), 1, 1.5, None),
])
def test_levels_and_background(resolution, regions, levels, background, grid):
    c = d.Case3D(resolution=resolution, regions=tuple(q.Region((0, 0, 0), (1, 1, 1), n) for n in regions))
    assert (c.levels, c.background) == (levels, background)
    if grid:
        assert c.grid == grid


def test_grid_rounds_halves_to_even():
    c = d.Case3D(size=(3.0, 5.0, 1.0), resolution=3, regions=(q.Region((0, 0, 0), (1, 1, 1)),))
    assert c.grid == (4, 8, 2)


@pytest.mark.parametrize("given, velocity", [
    (dict(right=names.Side("inlet", speed=2.0), left=names.Side("outlet")), (-2.0, 0.0, 0.0)),
    (dict(left=names.Side("inlet", speed=2.0), right=names.Side("wall")), (0.0, 0.0, 0.0)),
    (dict(left=names.Side("inlet", speed=2.0), right=names.Side("inlet", speed=1.0)), (0.0, 0.0, 0.0)),
    (dict(left=names.Side("inlet", speed=2.0), right=names.Side("slip")), (0.0, 0.0, 0.0)),
    (dict(left=names.Side("inlet", speed=2.0)), (0.0, 0.0, 0.0)),
    (dict(left=names.Side("inlet", speed=2.0), right=names.Side("stream"), front=names.Side("inlet", speed=3.0),
          back=names.Side("outlet")), (2.0, 0.0, -3.0)),
])
def test_start_velocity_from_the_inlets(given, velocity):
    assert d.Case3D(sides=sides(**given)).start_velocity == velocity


def test_given_start_is_returned_as_it_is():
    start = (0.2, 0.0, 0.0)
    assert d.Case3D(start=start).start_velocity is start


@pytest.mark.parametrize("given, shift, enclosed", [
    (dict(bottom=names.Side("wall")), (0.0, 0.5, 0.0), True),
    (dict(top=names.Side("slip")), (0.0, 0.5, 0.0), True),
    (dict(left=names.Side("wall"), front=names.Side("slip")), (0.5, 0.0, 0.5), True),
    (dict(right=names.Side("outlet")), (0.0, 0.0, 0.0), False),
])
def test_shift_and_enclosed(given, shift, enclosed):
    c = d.Case3D(sides=sides(**given))
    assert tuple(c.shift) == shift and c.enclosed is enclosed


def test_side_errors():
    with pytest.raises(ValueError, match="There is no side 'middle'"):
        d.Case3D().side("middle")
    with pytest.raises(IndexError, match="needs six"):
        d.Case3D(sides=sides()[:4]).shift


@pytest.mark.parametrize("thermal, own_start, ratio", [
    ("temperature", False, 0.7), ("temperature", True, 0.7), ("conducts", True, 0.7), ("conducts", False, 0.0),
    ("flux", True, 0.0),
])
def test_start_ratio(thermal, own_start, ratio):
    assert d.Body3D((0, 0, 0), thermal=thermal, own_start=own_start, temperature_ratio=0.7).start_ratio == ratio


def test_documentation_lines():
    assert d.Body3D.__doc__.startswith("A sphere, or any ``Solid`` scaled to a diameter.")
    assert d.Case3D.__doc__.startswith("A box with a boundary condition on each of its six sides, and the bodies in it.")
    assert d.Case3D.time_step.__doc__ == "One step over D/U."
    assert d.Body3D.start_ratio.__doc__ == "The temperature at the start, or all along if the surface is held there."


# ---- travel, extent, sphere ----

@pytest.mark.parametrize("motion", ["fixed", "spring", "free"])
def test_only_prescribed_motion_travels(motion):
    body = d.Body3D((4, 4, 4), motion=motion, amplitude=0.5, direction=(0, 0, 0))
    t = d.travel(body)
    assert isinstance(t, np.ndarray) and t.tolist() == [0.0, 0.0, 0.0]


def test_travel_along_a_normalised_direction():
    along = d.Body3D((4, 4, 4), motion="prescribed", amplitude=0.5, direction=(0, 2, 0))
    assert d.travel(along).tolist() == [0.0, 0.5, 0.0]
    diagonal = d.travel(d.replace(along, direction=(1, -1, 0)))
    assert diagonal[0] == diagonal[1] and diagonal[2] == 0.0
    assert math.isclose(diagonal[0], 0.5 / math.sqrt(2), rel_tol=1e-15)
    assert d.travel(d.replace(along, diameter=2.0)).tolist() == [0.0, 1.0, 0.0]


def test_zero_direction_is_refused_rather_than_nan():
    body = d.Body3D((4, 4, 4), motion="prescribed", amplitude=0.5, direction=(0, 0, 0))
    message = "A prescribed body moves but its direction is zero. Give it a direction."
    for call in (d.travel, d.extent):
        with pytest.raises(ValueError) as caught:
            call(body)
        assert str(caught.value) == message


def test_sphere_shape_values():
    low, high, reach, volume, inertia = d.sphere(1.0)
    assert (low, high, reach) == ((-0.5,) * 3, (0.5,) * 3, 0.5)
    assert volume == math.pi / 6
    assert isinstance(inertia, np.ndarray) and np.array_equal(inertia, 0.1 * np.eye(3))
    assert d.sphere(4.0)[2:4] == (2.0, math.pi * 64 / 6)


def test_extent_of_spheres_paths_and_solids():
    fixed = d.Body3D((4, 4, 4))
    low, high = d.extent(fixed)
    assert low.tolist() == [3.5] * 3 and high.tolist() == [4.5] * 3
    driven = d.replace(fixed, motion="prescribed", amplitude=0.5, direction=(0, 1, 0))
    low, high = d.extent(driven)
    assert (low[1], high[1], low[0], high[0]) == (3.0, 5.0, 3.5, 4.5)
    long = Solid(np.zeros((2, 2, 2)), (0, 0, 0), 0.1, 1.0, np.eye(3), (-1, -0.2, -0.1), (1, 0.2, 0.1), 1.02, area=1.0)
    shaped = d.Body3D((4, 4, 4), diameter=2.0, solid=long)
    low, high = d.extent(shaped)
    assert np.allclose(low, [2.0, 3.6, 3.8]) and np.allclose(high, [6.0, 4.4, 4.2])
    # A freely turning body may point its reach along any axis; one that does not turn keeps its box.
    low, high = d.extent(d.replace(shaped, motion="free"))
    assert np.allclose(low, 4 - 2.04) and np.allclose(high, 4 + 2.04)
    low, high = d.extent(d.replace(shaped, motion="free", rotates=False))
    assert np.allclose(low, [2.0, 3.6, 3.8])


# ---- refinement ----

def flowing(*bodies, **fields):
    return d.Case3D(bodies=bodies, start=fields.pop("start", (1.0, 0.0, 0.0)), **fields)


def corners(region):
    return region.low, region.high, region.level


def test_refined_regions_reach_further_downstream():
    c = d.refined(flowing(d.Body3D((4.0, 5.0, 6.0))))
    assert [corners(r) for r in c.regions] == [
        ((3.25, 4.25, 5.25), (5.5, 5.75, 6.75), 2),
        ((2.75, 3.75, 4.75), (7.5, 6.25, 7.25), 1),
    ]
    assert all(type(r) is q.Region and type(r.low) is tuple for r in c.regions)
    upstream = d.refined(flowing(d.Body3D((4.0, 5.0, 6.0)), start=(-2.0, 0.0, 0.0)))
    assert corners(upstream.regions[0]) == ((2.5, 4.25, 5.25), (4.75, 5.75, 6.75), 2)


def test_refined_defaults_and_arguments():
    c = flowing(d.Body3D((4.0, 4.0, 4.0)))
    assert d.refined(c) == d.refined(c, 2, d.MARGIN, d.WAKE)
    narrow = d.refined(c, levels=1, margin=0.5, wake=0.0)
    assert [corners(r) for r in narrow.regions] == [((3.0,) * 3, (5.0,) * 3, 1)]
    assert d.refined(c, levels=3).levels == 3


def test_refined_replaces_regions_and_keeps_the_case():
    own = (q.Region((0, 0, 0), (1, 1, 1), 3),)
    c = flowing(d.Body3D((4.0, 4.0, 4.0)), d.Body3D((8.0, 4.0, 4.0), diameter=0.5), regions=own)
    r = d.refined(c, levels=1)
    assert len(r.regions) == 2 and own[0] not in r.regions
    assert c.regions is own and r.resolution == c.resolution and r.bodies is c.bodies
    assert d.refined(c, levels=0).regions == ()
    assert d.refined(d.Case3D(), levels=2).regions == ()


@pytest.mark.parametrize("chunk, steps, own_levels, levels, new_chunk, new_steps", [
    (500, 1000, 0, 2, 125, 250),
    (500, 1001, 0, 2, 125, 375),
    (10, 1000, 0, 2, 2, 250),
    (2, 1000, 0, 2, 1, 250),
    (500, 1000, 3, 1, 2000, 4000),
    (300, 1000, 3, 1, 1200, 4800),
])
def test_refined_keeps_the_length_of_time(chunk, steps, own_levels, levels, new_chunk, new_steps):
    own = tuple(q.Region((0, 0, 0), (1, 1, 1), n) for n in range(1, own_levels + 1))
    c = flowing(d.Body3D((4.0, 4.0, 4.0)), chunk=chunk, steps=steps, regions=own)
    r = d.refined(c, levels=levels)
    assert (r.chunk, r.steps) == (new_chunk, new_steps)
    assert type(r.chunk) is int and type(r.steps) is int


# ---- sampled shapes ----

def test_sampled_unit_sphere_matches_its_distance_in_the_band():
    spacing = 0.05
    calls = []

    def distance(x, y, z):
        calls.append((x.shape, y.shape, z.shape))
        return np.sqrt(x * x + y * y + z * z) - 0.5

    s = d.sampled(distance, (-0.5,) * 3, (0.5,) * 3, spacing, math.pi / 6, 0.1 * np.eye(3), 0.5, area=math.pi)
    n = s.distance.shape[0]
    expected = math.ceil(SAMPLES / spacing + 2 * (BAND + 1) * SAMPLES) + 1
    assert s.distance.shape == (n, n, n) and n in (expected, expected + 1)
    assert calls == [((n, 1, 1), (1, n, 1), (1, 1, n))]
    assert s.step == spacing / SAMPLES and s.start == (-0.5 - (BAND + 1) * spacing,) * 3
    positions = s.start[0] + s.step * np.arange(n)
    assert positions[-1] >= 0.5 + (BAND + 1) * spacing - 1e-12
    exact = np.sqrt(positions[:, None, None] ** 2 + positions[None, :, None] ** 2 + positions[None, None, :] ** 2) - 0.5
    band = np.abs(exact) < BAND * spacing
    assert np.array_equal(s.distance[band], exact[band])
    assert np.all(np.abs(s.distance) <= BAND * spacing + 1e-15)
    assert np.all(s.distance[~band] == np.sign(exact[~band]) * BAND * spacing)
    assert (s.volume, s.reach, s.area, s.low, s.high) == (math.pi / 6, 0.5, math.pi, (-0.5,) * 3, (0.5,) * 3)
    assert np.array_equal(s.inertia, 0.1 * np.eye(3))
    assert d.sampled(distance, (-0.5,) * 3, (0.5,) * 3, 0.25, 1.0, np.eye(3), 0.5).area == 0.0


def test_sampled_axes_follow_the_box_and_errors_pass_through():
    def along(x, y, z):
        return x + 10 * y + 100 * z + 0 * (x + y + z)

    s = d.sampled(along, (-1.0, 0.0, 0.0), (1.0, 0.5, 0.25), 1.0, 1.0, np.eye(3), 1.0)
    assert s.distance.shape[0] > s.distance.shape[1] > s.distance.shape[2]
    assert s.start == (-6.0, -5.0, -5.0)

    def broken(x, y, z):
        raise ZeroDivisionError("no shape")

    with pytest.raises(ZeroDivisionError, match="no shape"):
        d.sampled(broken, (-0.5,) * 3, (0.5,) * 3, 0.5, 1.0, np.eye(3), 0.5)


# ---- blocks and memory ----

def test_default_case_is_one_block():
    c = d.Case3D()
    (block,) = c.blocks
    assert block.grid == (384, 256, 256) and block.level == 0
    again = c.blocks
    assert len(again) == 1 and again[0] is not block


@pytest.mark.parametrize("fields, expected", [
    ({}, 3_019_898_880),
    ({"heat": True}, 5_033_164_800),
    ({"precision": "double"}, 5_838_471_168),
    ({"precision": "double", "heat": True}, 9_865_003_008),
])
def test_memory_of_the_default_case(fields, expected):
    assert d.Case3D(**fields).memory() == expected


def test_memory_counts_every_block_and_the_largest_twice():
    c = d.refined(flowing(d.Body3D((4.0, 4.0, 4.0))))
    nodes = [math.prod(b.grid) for b in c.blocks]
    assert len(nodes) == 3
    assert c.memory() == 60 * sum(nodes) + 60 * max(nodes)
    assert d.replace(c, heat=True, precision="double").memory() == 176 * sum(nodes) + 216 * max(nodes)


@pytest.mark.parametrize("precision, size", [("single", 4), ("double", 8)])
def test_memory_counts_distance_samples(precision, size):
    shaped = d.Body3D((6.0, 4.0, 4.0), solid=cube_solid((10, 20, 30)))
    sphere = d.Body3D((6.0, 4.0, 4.0))
    with_solid = d.Case3D(bodies=(shaped,), precision=precision, size=(12.0, 8.0, 8.0), resolution=8)
    assert with_solid.memory() - d.replace(with_solid, bodies=(sphere,)).memory() == 6000 * size


def test_memory_errors():
    with pytest.raises(ValueError, match='^Unknown precision "half". Use "single" or "double".$'):
        d.Case3D(precision="half").memory()
    still = d.Body3D((6.0, 4.0, 4.0), motion="prescribed", amplitude=0.5, direction=(0.0, 0.0, 0.0))
    with pytest.raises(ValueError, match="direction is zero"):
        d.Case3D(bodies=(still,)).blocks


def test_memory_builds_the_blocks_before_it_looks_up_the_precision():
    # A region of level 3 cannot fit between the inlet and the stream side of the default box.
    crowded = d.Case3D(precision="half", regions=(q.Region((0.1, 1.0, 1.0), (0.5, 7.0, 7.0), 3),))
    with pytest.raises(ValueError, match="A refined region of level 3 does not fit between the left and right"):
        crowded.memory()
