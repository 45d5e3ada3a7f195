"""Bodies given as outlines in the 2D flow: the case model's polygon shapes, their lattice parameters and distance
samples, the flow past them and the archive's outline members."""

import math
import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

CHANNEL = {"left": {"kind": "inlet"}, "right": {"kind": "outlet"}}


def polygon(sides, radius, turn=0.0):
    """A regular polygon of ``sides`` corners at ``radius`` from the centre, counter-clockwise."""
    return [[radius * math.cos(turn + 2 * math.pi * k / sides), radius * math.sin(turn + 2 * math.pi * k / sides)]
            for k in range(sides)]


def square(half):
    return [[-half, -half], [half, -half], [half, half], [-half, half]]


def make(settings, bodies=(), sides=None):
    return Case.from_settings({"width": 6.0, "height": 6.0, "resolution": 10, "inlet_speed": 0.05, "reynolds": 50,
                               **settings, "sides": sides or {}, "bodies": list(bodies)})


def outline_body(loops, **extra):
    return {"center_x": 3.0, "center_y": 3.0, "shape": "outline", "outline": loops, **extra}


# ---- the case model's shapes ----

@pytest.mark.parametrize("loops, area, perimeter, gyration, reach", [
    # A square of side 2 about its centre: J = a⁴/6, so the squared gyration radius is a²/6.
    (square(1.0), 4.0, 8.0, 4.0 / 6.0, math.sqrt(2.0)),
    # A regular hexagon of circumradius 2: area (n/2)R² sin(2π/n), edges 2R sin(π/n), gyration R²(2 + cos(2π/n))/6.
    (polygon(6, 2.0), 3.0 * 4.0 * math.sin(math.pi / 3), 12.0 * 2.0 * math.sin(math.pi / 6),
     4.0 * (2.0 + math.cos(math.pi / 3)) / 6.0, 2.0),
    # Clockwise loops count the same as counter-clockwise ones.
    (square(1.0)[::-1], 4.0, 8.0, 4.0 / 6.0, math.sqrt(2.0)),
    # A square of side 2 with a square hole of side 1: area 4 − 1, J = (16 − 1)/6.
    ([square(1.0), square(0.5)], 3.0, 12.0, (15.0 / 6.0) / 3.0, math.sqrt(2.0)),
])
def test_a_polygon_outline_has_its_exact_area_perimeter_gyration_and_reach(loops, area, perimeter, gyration, reach):
    case = make({}, [outline_body(loops)])
    shape = case.shape(case.bodies[0])
    assert not shape.circle
    assert shape.area == pytest.approx(area, rel=1e-14)
    assert shape.perimeter == pytest.approx(perimeter, rel=1e-14)
    assert shape.gyration == pytest.approx(gyration, rel=1e-14)
    assert shape.reach == pytest.approx(reach, rel=1e-14)
    every = np.concatenate([np.reshape(loops, (-1, 2))] if not isinstance(loops[0][0], list)
                           else [np.asarray(l) for l in loops])
    assert shape.low == tuple(every.min(axis=0)) and shape.high == tuple(every.max(axis=0))


def test_a_turning_outline_has_the_box_of_its_reach():
    body = outline_body(square(0.5), motion="free", rotates=True)
    case = make({}, [body, {**body, "rotates": False}])
    reach = math.sqrt(0.5)
    assert case.bounds(case.bodies[0]) == ((-reach, -reach), (reach, reach))
    assert case.bounds(case.bodies[1]) == ((-0.5, -0.5), (0.5, 0.5))


def test_an_outline_shifted_from_its_centre_moves_its_box_and_reach():
    case = make({}, [outline_body([[x + 1.0, y] for x, y in square(0.5)])])
    shape = case.shape(case.bodies[0])
    assert shape.low == (0.5, -0.5) and shape.high == (1.5, 0.5)
    assert shape.reach == pytest.approx(math.hypot(1.5, 0.5))
    assert shape.gyration == pytest.approx(1.0 / 6.0 + 1.0)  # parallel axes: about the centre, not the middle


@pytest.mark.parametrize("body, message", [
    ({"shape": "outline"}, "bodies.0.outline\" must be given exactly when"),
    ({"outline": square(0.5)}, "bodies.0.outline\" must be given exactly when"),
    ({"shape": "outline", "outline": [[0, 0], [1, 0]]}, "at least 3 points"),
    ({"shape": "outline", "outline": [[0, 0], [1, 0], [0, float("nan")]]}, "at least 3 points"),
    ({"shape": "outline", "outline": [[0, 0], [1, 0], [True, 1]]}, "at least 3 points"),
    ({"shape": "outline", "outline": "square"}, "must be a list of closed loops"),
    ({"shape": "outline", "outline": []}, "must be a list of closed loops"),
    ({"shape": "outline", "outline": [[0, 0], [1, 0], [2, 0]]}, "without area"),
    ({"shape": "outline", "outline": [[0, 0], [1, 0], [1, 0], [0, 1]]}, "repeated point"),
    ({"shape": "outline", "outline": [[0, 0], [3, 3], [3, 0], [0, 1]]}, "edges cross"),
    ({"shape": "triangle"}, "bodies.0.shape\" must be one of \"circle\", \"outline\""),
])
def test_a_bad_outline_is_refused_naming_its_key(body, message):
    with pytest.raises(ValueError, match='^The case setting "bodies.0.'):
        try:
            make({}, [{"center_x": 3.0, "center_y": 3.0, **body}])
        except ValueError as error:
            assert message in str(error), error
            raise


def test_a_loop_closed_by_repeating_its_first_point_is_the_same_loop():
    closed = make({}, [outline_body(square(0.5) + [square(0.5)[0]])])
    assert closed.bodies[0].outline == make({}, [outline_body(square(0.5))]).bodies[0].outline


# ---- lattice parameters and distance samples ----

@pytest.mark.parametrize("method, heat, arms, surface", [
    ("markers", False, True, False),
    ("markers", True, True, True),
    ("brinkman", False, False, True),
])
def test_an_outline_gets_arms_with_markers_and_samples_under_penalisation_or_heat(method, heat, arms, surface):
    case = make({"body_method": method, "heat": heat}, [outline_body(square(0.5))])
    p = tilmore.body_parameters(case, case.bodies[0], 0.05)
    assert p["circle"] is False and (p["arms"] is not None) == arms and (p["surface"] is not None) == surface
    assert p["reach"] == pytest.approx(math.sqrt(2) * 5) and p["area"] == pytest.approx(100.0)
    assert p["gyration"] == pytest.approx(100.0 / 6.0) and p["low"] == [-5.0, -5.0] and p["high"] == [5.0, 5.0]
    if arms:
        assert p["markers"] == 40 and p["arms"].shape == (40, 2) and p["spacing"] == pytest.approx(1.0)
        # Every marker lies on the square's rim.
        assert np.abs(np.abs(p["arms"]).max(axis=1) - 5.0).max() < 1e-12
    else:
        assert p["markers"] == 0 and p["spacing"] == 0.0


def test_circles_and_outlines_of_one_window_are_solved_in_different_groups():
    case = make({"body_method": "brinkman"}, [{"center_x": 3.0, "center_y": 3.0},
                                              outline_body(polygon(64, 0.5))])
    keys = [tilmore.group_key(tilmore.body_parameters(case, b, 0.05)) for b in case.bodies]
    assert keys[0][2] == keys[1][2] and keys[0][0] is True and keys[1][0] is False
    assert keys[1][3] == (73, 73)  # from 9 spacings below the box (-5) to 9 above, 4 samples a spacing


@pytest.mark.parametrize("low, high, first, count", [((-2.0, -2.0), (2.0, 2.0), -6.0, 49),
                                                     ((-1.1, -1.1), (1.3, 1.3), -5.1, 43)])
def test_the_samples_reach_four_spacings_beyond_the_box(low, high, first, count):
    loops = [np.array([[low[0], low[1]], [high[0], low[1]], [high[0], high[1]], [low[0], high[1]]])]
    (fx, fy), samples = tilmore.surface_distance(loops, low, high, 1.0)
    assert fx == pytest.approx(first) and fy == pytest.approx(first) and samples.shape == (count, count)


def test_a_squares_distance_samples_are_exact():
    # A square of half side 2.5 spacings (0.25 over a spacing of 0.1): distance to a box, clipped to the band.
    case = make({"body_method": "brinkman"}, [outline_body(square(0.25))])
    (fx, fy), samples = tilmore.body_parameters(case, case.bodies[0], 0.05)["surface"]
    x = fx + np.arange(samples.shape[0]) / tilmore.SURFACE_SAMPLES
    y = fy + np.arange(samples.shape[1]) / tilmore.SURFACE_SAMPLES
    qx, qy = np.meshgrid(np.abs(x) - 2.5, np.abs(y) - 2.5, indexing="ij")
    exact = np.hypot(np.maximum(qx, 0), np.maximum(qy, 0)) + np.minimum(np.maximum(qx, qy), 0)
    np.testing.assert_allclose(samples, np.clip(exact, -3.0, 3.0), atol=1e-12)


# ---- flow past outlines ----

@pytest.mark.parametrize("method", ["brinkman", "markers"])
def test_a_fine_regular_polygon_has_the_drag_of_the_circle_of_its_area(tmp_path, method):
    sides = 96
    radius = math.sqrt(math.pi / 4 / (sides / 2 * math.sin(2 * math.pi / sides)))  # area π/4, as the circle's
    drag = []
    for body in ({}, {"shape": "outline", "outline": polygon(sides, radius)}):
        case = Case.from_settings({
            "width": 9.0, "height": 4.1, "resolution": 10, "inlet_speed": 0.1, "reynolds": 20, "body_method": method,
            "steps": 1500, "update_every": 1500, "initial_velocity": [1.0, 0.0],
            "sides": {"left": {"kind": "inlet", "profile": "parabolic"}, "right": {"kind": "outlet"}},
            "bodies": [{"center_x": 2.0, "center_y": 2.0, **body}]})
        tilmore.solve(case, tmp_path / "out.npz")
        with np.load(tmp_path / "out.npz", allow_pickle=False) as archive:
            drag.append(float(archive["coefficients"][-1, 0, 0]))
    assert drag[1] == pytest.approx(drag[0], rel=0.02)
    assert drag[0] > 4.0  # the flow has built up the cylinder's drag


# ---- the archive ----

def test_the_archive_holds_the_outlines_over_D_with_their_loops(tmp_path):
    outer, hole = polygon(40, 0.45), polygon(12, 0.2)[::-1]
    case = make({"steps": 4, "update_every": 4, "body_method": "brinkman"},
                [{"center_x": 1.5, "center_y": 3.0, "diameter": 2.0},
                 {"center_x": 4.0, "center_y": 3.0, "diameter": 0.9, "shape": "outline", "outline": [outer, hole]}],
                CHANNEL)
    output = tmp_path / "out.npz"
    tilmore.solve(case, output)
    with zipfile.ZipFile(output) as z:
        names = [i.filename[:-4] for i in z.infolist()]
    assert names[names.index("body_shapes") + 1:names.index("motions")] == ["outline_points", "outline_loops"]
    with np.load(output, allow_pickle=False) as a:
        assert list(a["body_shapes"]) == ["circle", "outline"]
        np.testing.assert_array_equal(a["outline_loops"], [[1, 0, 40], [1, 40, 12]])
        # D is the first body's diameter, 2.0 case units.
        np.testing.assert_allclose(a["outline_points"], np.concatenate([outer, hole]) / 2.0, rtol=1e-15)


def test_bodies_that_are_all_circles_leave_no_outline_members(tmp_path):
    case = make({"steps": 2, "update_every": 2}, [{"center_x": 3.0, "center_y": 3.0}], CHANNEL)
    tilmore.solve(case, tmp_path / "out.npz")
    with np.load(tmp_path / "out.npz", allow_pickle=False) as a:
        assert "outline_points" not in a.files and "outline_loops" not in a.files
