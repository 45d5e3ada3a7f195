"""2D runs with heat: the heat members of the archive, conduction through held sides, buoyant circulation, and
runs without heat left as they were."""

import json
import pathlib
import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case, snapshot_key
from workbench_app.solvers import tilmore

EXAMPLE = pathlib.Path(__file__).resolve().parent.parent / "examples" / "heated_cavity.json"


def held(left, right):
    return {"left": {"kind": "wall", "heating": "temperature", "temperature_ratio": left},
            "right": {"kind": "wall", "heating": "temperature", "temperature_ratio": right}}


def solve(tmp_path, settings):
    output = tmp_path / "out.npz"
    tilmore.solve(Case.from_settings(settings), output)
    return np.load(output, allow_pickle=False), output


@pytest.mark.parametrize("precision", ["single", "double"])
def test_a_heated_cavity_writes_the_heat_members(tmp_path, precision):
    settings = {**json.loads(EXAMPLE.read_text()), "resolution": 12, "steps": 30, "update_every": 7,
                "snapshot_steps": [10, 29, 30], "save_velocity": False, "precision": precision}
    archive, output = solve(tmp_path, settings)
    n, steps = 12, 30
    snapshots = [snapshot_key(f, s, steps) for s in (10, 29, 30) for f in ("vorticity", "temperature")]
    after = ["snapshot_steps", "displacement", "coefficients", "body_centers", "body_diameters", "body_shapes",
             "motions", "normalized_time", "time_basis", "motion", "convective_step", "body_method", "boundaries",
             "sides", "reynolds", "side_heat", "heat_left", "heat_right", "heat_bottom", "heat_top",
             "heated_lengths", "heating", "heat_numbers", "extent", "center"]
    with zipfile.ZipFile(output) as z:
        assert [i.filename for i in z.infolist()] == [name + ".npy" for name in snapshots + after]
    with archive as a:
        expected = {
            snapshot_key("temperature", 30, steps): (np.float32, (n, n)), "side_heat": (np.float32, (steps, 4)),
            "heat_left": (np.float32, (3, n)), "heat_right": (np.float32, (3, n)),
            "heat_bottom": (np.float32, (3, n)), "heat_top": (np.float32, (3, n)),
            "heated_lengths": (np.float64, (4,)), "heat_numbers": (np.float64, (2,)),
        }
        for name, (dtype, shape) in expected.items():
            assert (a[name].dtype, a[name].shape) == (dtype, shape), name
        assert a["heating"].tolist() == ["temperature", "temperature", "insulated", "insulated"]
        assert a["heat_numbers"].tolist() == [0.71, 10000.0]
        assert a["heated_lengths"].tolist() == [1.0, 1.0, 1.0, 1.0]  # every node of each unit side, over D
        theta = a[snapshot_key("temperature", 30, steps)]
        assert np.all(theta <= 0.5) and np.all(theta >= -0.5) and theta[:, 0].mean() > theta[:, -1].mean()
        # A snapshot's profiles are the heat that the next step lets in: at step 29, that of step 30 in the
        # history (which is over D, the profiles over the spacing).
        assert np.allclose(a["side_heat"][29] * n, [a[f"heat_{s}"][1].sum() for s in tilmore.SIDES],
                           rtol=1e-5, atol=1e-6)
        assert np.all(a["side_heat"][:, 2:] == 0.0)  # insulated walls pass no heat


def test_conduction_through_a_still_box_reaches_the_analytic_rate(tmp_path):
    # θ = 1 on the left, 0 on the right, insulated top and bottom, no buoyancy: the steady rate through a square
    # box is Q/(k·ΔT) = H/L = 1, entering on the left and leaving on the right.
    settings = {"width": 1.0, "height": 1.0, "resolution": 16, "inlet_speed": 0.05, "reynolds": 1.6,
                "prandtl": 1.0, "steps": 400, "update_every": 200, "snapshot_steps": [400], "heat": True,
                "sides": held(1.0, 0.0)}
    archive, _ = solve(tmp_path, settings)
    with archive as a:
        rate = a["side_heat"][-1]
        assert rate[0] == pytest.approx(1.0, abs=0.005) and rate[1] == pytest.approx(-1.0, abs=0.005)
        assert np.all(a["side_heat"][:, 0] > 0.99)  # the rate falls toward the steady one from above
        theta = a[snapshot_key("temperature", 400, 400)]
        x = (np.arange(16) + 0.5) / 16
        assert np.allclose(theta, 1.0 - x[None, :], atol=0.002)  # the linear profile across the box
        assert np.all(a[snapshot_key("vorticity", 400, 400)] == 0.0)  # no buoyancy, no flow


def test_conduction_with_the_diffusivity_floor_reports_its_own_rate_and_warns(tmp_path, events):
    # ν/Pr = 0.002 lies below the floor least_spread × U = 0.005: the heat spreads 2.5 times faster than the
    # fluid's, and its rate, counted with the diffusivity the lattice has, is still exactly that of conduction.
    settings = {"width": 1.0, "height": 1.0, "resolution": 8, "inlet_speed": 0.1, "reynolds": 400.0,
                "prandtl": 1.0, "steps": 14000, "update_every": 7000, "snapshot_steps": [14000], "heat": True,
                "sides": held(1.0, 0.0)}
    archive, _ = solve(tmp_path, settings)
    with archive as a:
        assert a["side_heat"][-1, :2] == pytest.approx([1.0, -1.0], abs=1e-3)
        assert a["heat_left"][-1].mean() == pytest.approx(1.0, abs=1e-3)  # over the spacing: 8 nodes of 1/8 D
        x = (np.arange(8) + 0.5) / 8
        assert np.allclose(a[snapshot_key("temperature", 14000, 14000)], 1.0 - x[None, :], atol=1e-3)
        assert a["heat_numbers"].tolist() == [1.0, 0.0]  # the case's numbers
    warnings = [e["message"] for e in events() if e["event"] == "warning"]
    assert warnings == ["The heat diffusivity is raised 2.5 times above the fluid's ν/Pr to its floor for a stable "
                        "heat lattice, so the heat spreads as with a Prandtl number of 0.4 instead of 1; the heat "
                        "numbers are reported with the raised diffusivity. A resolution of 20 or more keeps the "
                        "fluid's."]


CX = np.array([0, 1, 0, -1, 0, 1, -1, -1, 1])
CY = np.array([0, 0, 1, 0, -1, 1, 1, -1, -1])
W9 = np.array([4 / 9] + [1 / 9] * 4 + [1 / 36] * 4)


def test_buoyant_steps_of_the_run_are_those_made_by_hand(tmp_path):
    # Twelve steps of a strongly buoyant cavity, through the run and by hand from sarnel.Heat and the lattice
    # step: the force lift × ρ(θ − mean θ) drives the flow, and u + F/(2ρ) carries the heat.
    steps = 12
    settings = {"width": 1.0, "height": 1.0, "resolution": 10, "inlet_speed": 0.05, "reynolds": 20.0,
                "steps": steps, "update_every": steps, "snapshot_steps": [steps], "heat": True, "buoyancy": True,
                "rayleigh": 1e6, "precision": "double", "sides": held(0.5, -0.5)}
    archive, _ = solve(tmp_path, settings)
    case = Case.from_settings(settings).resolved()
    viscosity = 0.05 * 10 / 20.0
    heat = tilmore.Heat(case, viscosity, np.float64, [], None)
    populations, f = heat.start(), np.broadcast_to(W9[:, None, None], (9, 10, 10)).copy()
    sides = [case.side(name) for name in tilmore.SIDES]
    rates = []
    for _ in range(steps):
        rho = f.sum(axis=0)
        u = np.stack([np.tensordot(CX, f, 1), np.tensordot(CY, f, 1)]) / rho
        theta = heat.temperature(populations, None)
        level = (rho * theta).sum() / rho.sum()
        force = heat.buoyancy(populations, rho) - np.array(heat.lift)[:, None, None] * rho * level
        f = tilmore._lattice_step(f, sides, 1.0 / (3.0 * viscosity + 0.5), "regularized", 0.05, 1, force)
        populations, entered, _, _ = heat.move(populations, u + 0.5 * force / rho)
        rates.append([entered[name].sum() / heat.unit / 10 for name in tilmore.SIDES])
    with archive as a:
        assert np.abs(heat.lift).max() * 0.5 > 1e-3  # half a step's force moves the heat noticeably
        np.testing.assert_allclose(a[snapshot_key("temperature", steps, steps)],
                                   heat.temperature(populations, None).T, rtol=0, atol=2e-7)
        np.testing.assert_allclose(a["side_heat"], rates, rtol=2e-6, atol=1e-6)


@pytest.mark.parametrize("hot", ["left", "right"])
def test_a_differentially_heated_cavity_circulates_in_the_right_sense(tmp_path, hot):
    # Fluid rises at the hot wall and sinks at the cold one: clockwise (negative vorticity) with the hot wall on
    # the left, counter-clockwise with it on the right.
    sides = held(0.5, -0.5) if hot == "left" else held(-0.5, 0.5)
    settings = {"width": 1.0, "height": 1.0, "resolution": 16, "inlet_speed": 0.05, "reynolds": 20.0,
                "steps": 150, "update_every": 75, "snapshot_steps": [150], "save_velocity": True, "heat": True,
                "buoyancy": True, "rayleigh": 1e4, "sides": sides}
    archive, _ = solve(tmp_path, settings)
    sense = 1.0 if hot == "left" else -1.0
    with archive as a:
        up = a[snapshot_key("velocity_y", 150, 150)]
        assert sense * up[4:12, 2].mean() > 0.1 and sense * up[4:12, -3].mean() < -0.1
        assert sense * a[snapshot_key("vorticity", 150, 150)][4:12, 4:12].mean() < 0.0


# A buoyant square cavity at Ra 10^3 that reaches its steady state within the run: its slowest temperature mode
# decays over about 860 steps.
STEADY_STEPS = 20000
STEADY = {"width": 1.0, "height": 1.0, "resolution": 16, "inlet_speed": 0.05, "reynolds": 50.0, "steps": STEADY_STEPS,
          "update_every": 4000, "snapshot_steps": [STEADY_STEPS], "save_velocity": True, "heat": True, "buoyancy": True,
          "rayleigh": 1e3, "precision": "double"}


def steady_cavity(folder, sides):
    archive, _ = solve(folder, {**STEADY, "sides": sides})
    with archive as a:
        return (a["side_heat"][-1],
                *(a[snapshot_key(f, STEADY_STEPS, STEADY_STEPS)] for f in ("velocity_x", "velocity_y", "temperature")))


@pytest.fixture(scope="module")
def unshifted(tmp_path_factory):
    return steady_cavity(tmp_path_factory.mktemp("unshifted"), held(0.5, -0.5))


# Walls held at (0.5 + c, −0.5 + c): the flow may depend on the difference only. At c = 10 the lattice's own
# level-dependent terms (θ ∇·u, the walls' advective share) show a little in the flow and in θ.
@pytest.mark.parametrize("shift, flow_tolerance, theta_tolerance", [(0.5, 5e-4, 5e-3), (-0.5, 5e-4, 5e-3),
                                                                    (10.0, 5e-3, 0.1)])
def test_a_buoyant_cavity_depends_on_temperature_differences_only(tmp_path, unshifted, shift, flow_tolerance,
                                                                  theta_tolerance):
    rate, ux, uy, theta = unshifted
    moved, mx, my, mtheta = steady_cavity(tmp_path, held(0.5 + shift, -0.5 + shift))
    assert rate[0] == pytest.approx(1.1124, abs=1e-4)  # Nu at Ra 10^3 on this lattice
    assert moved[:2] == pytest.approx(rate[:2], abs=1e-4)
    assert np.abs(mx - ux).max() < flow_tolerance and np.abs(my - uy).max() < flow_tolerance
    assert np.abs(mtheta - shift - theta).max() < theta_tolerance


@pytest.mark.parametrize("precision", ["single", "double"])
def test_a_closed_box_held_at_one_temperature_comes_to_rest(tmp_path, precision):
    level = {"kind": "wall", "heating": "temperature", "temperature_ratio": 10.0}
    archive, _ = solve(tmp_path, {**STEADY, "precision": precision, "sides": dict.fromkeys(tilmore.SIDES, level)})
    with archive as a:
        speed = np.hypot(*(a[snapshot_key(f, STEADY_STEPS, STEADY_STEPS)] for f in ("velocity_x", "velocity_y")))
        assert speed.max() < 1e-3  # it ran at 8 U when buoyancy was taken from θ = 0
        assert np.abs(a[snapshot_key("temperature", STEADY_STEPS, STEADY_STEPS)] - 10.0).max() < 2e-3


def test_heat_without_buoyancy_leaves_the_flow_as_without_heat(tmp_path):
    flow = {"width": 1.0, "height": 1.0, "resolution": 12, "inlet_speed": 0.1, "reynolds": 100, "steps": 40,
            "update_every": 15, "snapshot_steps": [40], "save_velocity": True, "save_pressure": True,
            "sides": {"top": {"kind": "wall", "speed": 1.0, "direction": 1.0}}}
    plain, _ = solve(tmp_path, flow)
    (tmp_path / "out.npz").unlink()
    sides = {**held(1.0, -1.0), "top": flow["sides"]["top"]}
    heated, _ = solve(tmp_path, {**flow, "heat": True, "sides": sides})
    with plain as p, heated as h:
        for name in ("vorticity", "velocity_x", "velocity_y", "pressure"):
            key = snapshot_key(name, 40, 40)
            assert np.array_equal(p[key], h[key]), name


# Digests of whole archives of runs without heat, made before the heat was carried by the run.
UNCHANGED = {
    "c4cbfcc7b2303010b257122fa3d2b4b3bfcdd200ebdf8b9b4804e2c878d85f89": {
        "width": 2.0, "height": 1.0, "resolution": 8, "steps": 40, "update_every": 15, "snapshot_steps": [20, 40],
        "save_velocity": True, "save_pressure": True, "boundaries": "channel",
        "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}},
    "02d062bda3328b972d52f2827fc4c0543c06740b35e3eec34077a8ccdb633793": {
        "width": 3.0, "height": 2.0, "resolution": 8, "steps": 40, "update_every": 15, "snapshot_steps": [40],
        "save_velocity": True, "boundaries": "channel", "initial_velocity": [1.0, 0.0],
        "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}},
        "bodies": [{"center_x": 1.0, "center_y": 1.0, "diameter": 0.5, "motion": "spring"}]},
}


@pytest.mark.parametrize("digest", list(UNCHANGED))
def test_runs_without_heat_write_the_same_archive_as_before(tmp_path, digest, archive_digest):
    _, output = solve(tmp_path, UNCHANGED[digest])
    assert archive_digest(output) == digest


def test_the_heated_cavity_example_is_a_valid_case_with_heat():
    example = Case.load(EXAMPLE)
    example.validate()
    assert example.heat and example.buoyancy and not example.bodies and example.grid == (32, 32)


def test_heat_that_overflows_stops_the_run_though_the_flow_is_finite(tmp_path):
    # Without buoyancy the flow stays at rest; only the heat of the side held at 1e39 overflows in single precision.
    settings = {"width": 1.0, "height": 1.0, "resolution": 8, "steps": 10, "update_every": 5, "snapshot_steps": [10],
                "heat": True, "sides": {"left": {"kind": "wall", "heating": "temperature", "temperature_ratio": 1e39}}}
    with pytest.raises(RuntimeError, match="^The solution became nonfinite during steps 1–5.$"):
        tilmore.solve(Case.from_settings(settings), tmp_path / "out.npz")
    assert list(tmp_path.iterdir()) == []


# A channel whose walls are held at θ = 1 while the inlet brings θ = 0: every held value lies in [0, 1].
HEATED_CHANNEL = {"width": 4.0, "height": 1.0, "resolution": 8, "steps": 3000, "update_every": 500, "heat": True,
                  "reynolds": 20.0, "sides": {
                      "left": {"kind": "inlet", "speed": 1.0, "temperature_ratio": 0.0},
                      "bottom": {"kind": "wall", "heating": "temperature", "temperature_ratio": 1.0},
                      "top": {"kind": "wall", "heating": "temperature", "temperature_ratio": 1.0}}}


@pytest.mark.parametrize("kind", ["outlet", "stream"])
def test_a_heated_case_with_an_insulated_flow_side_is_refused_with_what_to_set(kind):
    case = Case.from_settings({**HEATED_CHANNEL, "sides": {**HEATED_CHANNEL["sides"], "right": {"kind": kind}}})
    message = (f'The right side is a flow side ("{kind}") and the case has heat, but its heating is "insulated": '
               'the heat the flow carries to it cannot leave, and the temperature there grows without bound. '
               'Set the right side\'s "heating" to "outflow".')
    with pytest.raises(ValueError) as refused:
        case.validate()
    assert str(refused.value) == message
    Case.from_settings({**HEATED_CHANNEL, "heat": False,
                        "sides": {**HEATED_CHANNEL["sides"], "right": {"kind": kind}}}).validate()


def test_a_heated_channel_with_an_outflow_outlet_stays_within_its_held_temperatures(tmp_path):
    sides = {**HEATED_CHANNEL["sides"], "right": {"kind": "outlet", "heating": "outflow"}}
    archive, _ = solve(tmp_path, {**HEATED_CHANNEL, "sides": sides})
    with archive as a:
        theta = a[snapshot_key("temperature", 3000, 3000)]
        assert theta.min() >= -1e-6 and theta.max() <= 1.0 + 1e-6  # float rounding only
        assert theta[:, -1].mean() > 0.5  # the walls have warmed the stream by the outlet


def test_a_temperature_far_outside_its_held_values_fails_the_run(tmp_path, monkeypatch, events):
    # The insulated outlet that the case check refuses, run past the check: the heat piles up at the outlet.
    monkeypatch.setattr(Case, "validate", lambda self: None)
    output = tmp_path / "out.npz"
    with pytest.raises(RuntimeError, match=r"^The temperature left the range of its start and held values during "
                       r"steps \d+\u2013\d+: θ reached [0-9.]+, far outside 0 to 1\. Give every side through which "
                       r'the flow leaves the heating "outflow", or use more nodes per reference length\.$'):
        tilmore.solve(Case.from_settings({**HEATED_CHANNEL, "sides": {**HEATED_CHANNEL["sides"],
                                                                     "right": {"kind": "outlet"}}}), output)
    assert not output.exists()
    assert "complete" not in [e["event"] for e in events()]
