"""Bodies in the 2D flow: their parameters, the coupling's drag, spring, prescribed and free motion, contacts,
the stop checks and the archive's body members."""

import dataclasses
import math
import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

WALLS = {}
CHANNEL = {"left": {"kind": "inlet"}, "right": {"kind": "outlet"}}
PERIODIC = {n: {"kind": "periodic"} for n in ("left", "right", "bottom", "top")}


def make(settings, bodies=(), sides=WALLS):
    return Case.from_settings({"width": 6.0, "height": 6.0, "resolution": 10, "inlet_speed": 0.05, "reynolds": 50,
                               **settings, "sides": sides, "bodies": list(bodies)})


def solve(tmp_path, case):
    output = tmp_path / "out.npz"
    tilmore.solve(case, output)
    return np.load(output, allow_pickle=False)


# ---- body parameters and groups ----

@pytest.mark.parametrize("sides, shift", [
    ({"left": {"kind": "wall"}, "right": {"kind": "inlet"}}, (0.5, 0.5)),
    ({"left": {"kind": "outlet"}, "right": {"kind": "wall"}}, (0.5, 0.5)),
    (CHANNEL, (0.0, 0.5)),
    ({**CHANNEL, "bottom": {"kind": "wall"}, "top": {"kind": "outlet"}}, (0.0, 0.5)),  # solid bottom, open top
    ({**CHANNEL, "bottom": {"kind": "inlet"}, "top": {"kind": "slip"}}, (0.0, 0.5)),   # open bottom, solid top
    ({**CHANNEL, "bottom": {"kind": "inlet"}, "top": {"kind": "outlet"}}, (0.0, 0.0)),
    (PERIODIC, (0.0, 0.0)),
])
def test_the_lattice_shift_is_half_a_spacing_along_an_axis_with_a_solid_side(sides, shift):
    case = make({}, [{"center_x": 1.0, "center_y": 3.0}], sides)  # ten spacings from the left, thirty from below
    assert tilmore.lattice_shift(case) == list(shift)
    record = tilmore.body_parameters(case, case.bodies[0], 0.05)
    assert (record["center_x"], record["center_y"]) == (10.0 - shift[0], 30.0 - shift[1])


@pytest.mark.parametrize("resolution, markers", [(20, 63), (5, 16), (4, 16)])
def test_marker_counts_follow_the_surface_and_never_fall_below_sixteen(resolution, markers):
    case = make({"resolution": resolution}, [{"center_x": 3.0, "center_y": 3.0}])
    record = tilmore.body_parameters(case, case.bodies[0], case.inlet_speed)
    assert record["markers"] == markers
    assert record["spacing"] == pytest.approx(math.pi * resolution / markers, rel=1e-15)


def test_a_body_record_holds_its_lattice_numbers_in_order():
    case = make({"body_method": "brinkman"}, [{"center_x": 3.0, "center_y": 2.0, "motion": "spring",
                                               "reduced_velocity": 4.0, "mass_ratio": 2.0, "damping_ratio": 0.1}])
    r = tilmore.body_parameters(case, case.bodies[0], 0.05)
    assert list(r) == ["nodes", "radius", "center_x", "center_y", "markers", "window", "low", "high", "reach",
                       "origin", "spacing", "area", "gyration", "frequency", "mass", "stiffness", "damping",
                       "amplitude", "angular", "axis", "code", "rotates", "surface", "arms", "circle"]
    assert (r["nodes"], r["radius"], r["center_x"], r["center_y"]) == (10.0, 5.0, 29.5, 19.5)
    assert (r["markers"], r["spacing"], r["surface"], r["arms"], r["circle"]) == (0, 0.0, None, None, True)
    assert r["low"] == [-5.0, -5.0] and r["high"] == [5.0, 5.0] and r["window"] == case.window(case.bodies[0])
    assert r["origin"] == (math.floor(29.5 - 5 - 2), math.floor(19.5 - 5 - 2))
    assert r["frequency"] == 0.05 / 40.0 and r["mass"] == pytest.approx(2 * math.pi * 25)
    assert r["stiffness"] == pytest.approx((2 * math.pi * r["frequency"]) ** 2 * r["mass"] * 1.5)
    assert r["damping"] == pytest.approx(2 * math.sqrt(r["stiffness"] * r["mass"]) * 0.1)
    assert (r["code"], r["axis"], r["rotates"]) == (1, 1, 0.0)


def test_bodies_of_equal_size_share_a_group_whatever_their_motion():
    case = make({}, [{"center_x": 2.0, "center_y": 2.0}, {"center_x": 4.0, "center_y": 4.0, "motion": "free"},
                     {"center_x": 4.0, "center_y": 2.0, "diameter": 0.6}])
    keys = [tilmore.group_key(tilmore.body_parameters(case, b, 0.05)) for b in case.bodies]
    assert keys[0] == keys[1] != keys[2]
    assert keys[0] == (True, 31, case.window(case.bodies[0]), None)


# ---- a fixed cylinder in a channel ----

# The confined cylinder at Re 20 (parabolic inflow of mean speed U, the cylinder 2 D above the bottom wall of a
# channel 4.1 D high): the accepted drag coefficient is 5.58 (5.57–5.59 across reference solutions), the lift
# coefficient 0.0106. On 10 nodes per diameter penalisation comes within 3 %; the markers' kernel spreads the
# surface over about a spacing, which thickens the body, so they read up to 20 % high at this resolution.
@pytest.mark.parametrize("method, tolerance", [("brinkman", 0.03), ("markers", 0.20)])
def test_a_fixed_cylinder_in_a_channel_has_the_accepted_drag(tmp_path, method, tolerance):
    case = Case.from_settings({
        "width": 9.0, "height": 4.1, "resolution": 10, "inlet_speed": 0.1, "reynolds": 20, "body_method": method,
        "steps": 4000, "update_every": 1000, "initial_velocity": [1.0, 0.0],
        "sides": {"left": {"kind": "inlet", "profile": "parabolic"}, "right": {"kind": "outlet"}},
        "bodies": [{"center_x": 2.0, "center_y": 2.0}]})
    with solve(tmp_path, case) as archive:
        drag, lift = archive["coefficients"][-1, 0]
        assert archive["coefficients"].shape == (4000, 1, 2)
        settled = archive["coefficients"][-100:, 0, 0]
    assert abs(drag - 5.58) < tolerance * 5.58, drag
    assert abs(lift) < 0.05
    assert np.ptp(settled) < 1e-3 * drag  # steady


# ---- motion ----

def crossings(y):
    """Steps (fractional) at which y crosses zero going up."""
    k = np.nonzero((y[:-1] < 0) & (y[1:] >= 0))[0]
    return k + (-y[k] / (y[k + 1] - y[k]))


def test_a_spring_mounted_body_in_still_fluid_oscillates_at_its_natural_frequency(tmp_path):
    # The stiffness counts the displaced fluid's mass once more, as the added mass of a cylinder in potential flow,
    # so the body swings at U / (Ur·D) in the fluid. On 10 nodes per diameter the diffuse surface adds more (about
    # 1.7 times the displaced mass under penalisation, 2 with markers, falling toward 1 as the resolution grows);
    # a heavy body (mass ratio 20) keeps that within a few per cent of the period.
    case = make({"steps": 1800, "update_every": 400, "reynolds": 1000},
                [{"center_x": 3.0, "center_y": 3.0, "motion": "spring", "reduced_velocity": 4.0, "mass_ratio": 20.0}])
    with solve(tmp_path, case) as archive:
        y = archive["displacement"][:, 0, 1].astype(np.float64)
        assert archive["time_basis"] == "natural" and archive["motion"] == "spring"
        assert np.diff(archive["normalized_time"])[0] == pytest.approx(0.05 / 40.0)
        assert np.abs(archive["displacement"][:, 0, 0]).max() < 1e-5  # the box is symmetric about the body
    period = np.diff(crossings(y)).mean()
    assert period == pytest.approx(800.0, rel=0.04)
    # The start's push of 0.01 U swings the body by at most v / (2π f) = 0.0005 / (2π / 800) nodes (over D); the
    # fluid set moving with it takes a share of the push.
    assert 0.7 < y.max() / (0.0005 * 800 / (2 * math.pi) / 10) < 1.0


def test_a_prescribed_body_stands_where_its_motion_puts_it(tmp_path):
    case = make({"steps": 60, "update_every": 25},
                [{"center_x": 3.0, "center_y": 3.0, "motion": "prescribed", "prescribed_amplitude": 0.2,
                  "prescribed_frequency": 0.5, "prescribed_direction": "x"}])
    omega = 2 * math.pi * 0.5 * 0.05 / 10
    steps = np.arange(1, 61)
    with solve(tmp_path, case) as archive:
        np.testing.assert_allclose(archive["displacement"][:, 0, 0], 0.2 * np.sin(omega * steps), atol=1e-6)
        np.testing.assert_allclose(archive["body_velocity"][:, 0, 0], 0.2 * 10 * omega * np.cos(omega * steps) / 0.05,
                                   atol=1e-5)
        assert np.all(archive["displacement"][:, 0, 1] == 0.0)


SQUARE = {"shape": "outline", "outline": [[-0.4, -0.4], [0.4, -0.4], [0.4, 0.4], [-0.4, 0.4]]}


@pytest.mark.parametrize("shape", [{}, SQUARE], ids=["circle", "square"])
@pytest.mark.parametrize("method", ["markers", "brinkman"])
def test_a_free_rotating_body_in_shear_turns_in_place_with_half_the_shear_rate(tmp_path, method, shape):
    # Walls sliding at ±U over a gap of 30 nodes: shear rate 2U/H, vorticity −2U/H; a free circle turns with half
    # the vorticity, clockwise (a little slower in this narrow gap, D/H = 1/3), and so on average does a square.
    # Both stay where they are: a turning outline's window holds it in every orientation, so none of it is cut off.
    sliding = {"left": {"kind": "periodic"}, "right": {"kind": "periodic"},
               "top": {"kind": "wall", "direction": 1.0}, "bottom": {"kind": "wall", "direction": -1.0}}
    case = make({"steps": 4000, "update_every": 1000, "reynolds": 2, "width": 4.0, "height": 3.0,
                 "body_method": method},
                [{"center_x": 2.0, "center_y": 1.5, "motion": "free", "mass_ratio": 1.0, "rotates": True, **shape}],
                sliding)
    with solve(tmp_path, case) as archive:
        spin = np.diff(archive["body_angle"][:, 0].astype(np.float64))[-500:].mean()
        drift = np.abs(archive["displacement"][:, 0]).max()
    assert spin == pytest.approx(-0.05 / 30, rel=0.15)
    assert drift < 0.01


def test_bodies_solved_in_groups_come_back_in_case_order(tmp_path):
    # Circles of two sizes make the groups [0, 2] and [1]; each body keeps its own prescribed motion.
    amplitudes = (0.1, 0.2, 0.3)
    sizes = (1.0, 0.6, 1.0)
    bodies = [{"center_x": 1.5 + 1.5 * i, "center_y": 3.0, "diameter": d, "motion": "prescribed",
               "prescribed_amplitude": a, "prescribed_frequency": 0.5} for i, (a, d) in enumerate(zip(amplitudes, sizes))]
    case = make({"steps": 20, "update_every": 20}, bodies)
    with solve(tmp_path, case) as archive:
        peak = np.abs(archive["displacement"][:, :, 1]).max(axis=0)
        np.testing.assert_array_equal(archive["body_diameters"], sizes)
    omega = 2 * math.pi * 0.5 * 0.05  # per step, over the diameter of each body in nodes
    expected = [a * d * abs(np.sin(omega / (10 * d) * np.arange(1, 21))).max() for a, d in zip(amplitudes, sizes)]
    np.testing.assert_allclose(peak, expected, rtol=1e-5)


FALLING = {"steps": 3000, "update_every": 500, "gravity_number": 0.4}  # the default contact gap of 2 nodes


def test_a_free_body_falling_in_a_closed_box_is_stopped_by_contact_before_the_floor(tmp_path):
    case = make(FALLING, [{"center_x": 3.0, "center_y": 3.0, "motion": "free", "mass_ratio": 2.0}])
    with solve(tmp_path, case) as archive:
        y = 29.5 + 10 * archive["displacement"][:, 0, 1].astype(np.float64)
        vy = archive["body_velocity"][:, 0, 1]
        assert archive["body_angle"].shape == (3000, 1)
    rest = -0.5 + 5.0 + 2 + 0.05 * 5.0  # the floor, the reach and the gap
    assert y.min() == pytest.approx(rest, abs=1e-3)
    assert y[-1] == pytest.approx(rest, abs=1e-3) and abs(vy[-1]) < 1e-3
    assert np.argmax(y < rest + 0.01) > 500  # it fell first


def test_a_free_body_falling_onto_another_comes_to_rest_on_it(tmp_path):
    case = make({**FALLING, "steps": 4000}, [{"center_x": 3.0, "center_y": 2.0, "motion": "free"},
                                             {"center_x": 3.0, "center_y": 4.0, "motion": "free"}])
    with solve(tmp_path, case) as archive:
        y = np.array([19.5, 39.5]) + 10 * archive["displacement"][-1, :, 1].astype(np.float64)
    assert y[0] == pytest.approx(-0.5 + 5.0 + 2 + 0.25, abs=1e-3)  # on the floor
    assert y[1] - y[0] == pytest.approx(10.0 + 2 + 0.05 * 10.0, abs=1e-3)  # both reaches, and the gap between


def test_without_contacts_a_falling_body_stops_the_run_at_the_floor(tmp_path, events):
    case = make({**FALLING, "contact_model": "none"}, [{"center_x": 3.0, "center_y": 3.0, "motion": "free"}])
    with pytest.raises(RuntimeError, match=r"^Body 1 came closer than 2.0 lattice nodes to a wall during steps "
                                           r"\d+\u2013\d+\.$"):
        tilmore.solve(case, tmp_path / "out.npz")
    assert list(tmp_path.iterdir()) == []


def test_a_free_body_too_fast_for_the_time_step_stops_the_run(tmp_path):
    case = make({**FALLING, "gravity_number": 200.0, "update_every": 50},
                [{"center_x": 3.0, "center_y": 4.5, "motion": "free", "mass_ratio": 50.0}])
    with pytest.raises(RuntimeError, match=r"^Body 1 became too fast for the time step during steps 1\u201350\. "):
        tilmore.solve(case, tmp_path / "out.npz")


def test_a_body_whose_window_reaches_past_an_open_side_is_refused_before_the_run(tmp_path, events):
    case = make({"steps": 40, "update_every": 20}, [{"center_x": 5.5, "center_y": 3.0}], sides=CHANNEL)
    with pytest.raises(ValueError, match=r"^Body 1 does not fit where it starts: it reaches outside the box, or "
                                         r"comes closer than 2.0 lattice nodes to a wall\. "):
        tilmore.solve(case, tmp_path / "out.npz")
    assert "progress" not in [e["event"] for e in events()] and list(tmp_path.iterdir()) == []


# ---- the archive ----

@pytest.mark.parametrize("motions, extra", [
    (("fixed", "fixed"), []),
    (("fixed", "spring"), ["body_velocity"]),
    (("prescribed", "free"), ["body_velocity", "body_angle"]),
])
def test_the_archive_members_of_bodies(tmp_path, motions, extra):
    bodies = [{"center_x": 2.0, "center_y": 3.0, "motion": motions[0]},
              {"center_x": 4.0, "center_y": 3.5, "diameter": 0.8, "motion": motions[1]}]
    case = make({"steps": 12, "update_every": 5, "snapshot_steps": [6, 12], "precision": "double",
                 "body_method": "brinkman"}, bodies, sides=CHANNEL)
    output = tmp_path / "out.npz"
    tilmore.solve(case, output)
    after = (["snapshot_steps", "displacement", "coefficients"] + extra +
             ["body_centers", "body_diameters", "body_shapes", "motions", "normalized_time", "time_basis", "motion",
              "convective_step", "body_method", "boundaries", "sides", "reynolds", "extent", "center"])
    with zipfile.ZipFile(output) as z:
        names = [i.filename[:-4] for i in z.infolist()]
    assert names[2:] == after  # after the two steps' vorticity
    with np.load(output, allow_pickle=False) as a:
        assert a["displacement"].dtype == np.float32 and a["displacement"].shape == (12, 2, 2)
        assert a["coefficients"].dtype == np.float32 and a["coefficients"].shape == (12, 2, 2)
        for name in extra:
            assert a[name].dtype == np.float32 and a[name].shape[:2] == (12, 2)
        np.testing.assert_array_equal(a["body_centers"], [[2.0, 3.0], [4.0, 3.5]])
        assert a["body_centers"].dtype == np.float64
        np.testing.assert_array_equal(a["body_diameters"], [1.0, 0.8])
        assert list(a["body_shapes"]) == ["circle", "circle"] and list(a["motions"]) == list(motions)
        assert a["motion"] == motions[0] and a["time_basis"] == "convective"
        np.testing.assert_array_equal(a["center"], [2.0, 3.0])
        assert a["normalized_time"][1] == pytest.approx(0.005)
        if "outline_points" in a:
            raise AssertionError("circles have no outlines")


@pytest.mark.parametrize("change, message", [
    ({"reduced_velocity": 0.0}, "The body's reduced velocity must be a finite number above 0; it is 0."),
    ({"mass_ratio": 0.0}, "The body's mass ratio must be a finite number above 0; it is 0."),
    ({"reduced_velocity": float("inf")}, "The body's reduced velocity must be a finite number above 0; it is inf."),
    ({"diameter": 0.0}, "The body's diameter in lattice spacings (rounded to 9 decimals) must be a finite number "
                        "above 0; it is 0."),
])
def test_a_body_parameter_that_is_divided_by_must_be_above_zero(change, message):
    # Bodies made without the case check: the parameters refuse the divisor instead of giving inf or NaN.
    case = make({}, [{"center_x": 3.0, "center_y": 3.0, "motion": "spring"}]).resolved()
    body = dataclasses.replace(case.bodies[0], **change)
    with pytest.raises(ValueError) as raised:
        tilmore.body_parameters(case, body, case.inlet_speed)
    assert str(raised.value) == message


def test_a_body_too_small_for_the_lattice_stops_the_set_up_and_writes_nothing(tmp_path):
    # Its diameter over the spacing rounds to 0 at 9 decimals: no body to couple, a spring of infinite frequency.
    case = make({"steps": 10, "update_every": 5}, [{"center_x": 2.0, "center_y": 3.0},
                                                   {"center_x": 4.0, "center_y": 3.0, "diameter": 1e-12,
                                                    "motion": "spring"}])
    with pytest.raises(ValueError, match=r'^The body "bodies.1" cannot be set up: The body\'s diameter in lattice '
                                         r'spacings \(rounded to 9 decimals\) must be a finite number above 0; it is 0.$'):
        tilmore.solve(case, tmp_path / "out.npz")
    assert list(tmp_path.iterdir()) == []
