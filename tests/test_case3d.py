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
