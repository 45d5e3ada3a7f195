"""The 2D solver's public body functions on group records: the couplings agree with what the run applies, and the
motions, distances, turns and outline members keep their stated properties."""

import math

import numpy as np
import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

U = 0.05


def channel(body, method="markers", steps=1, **settings):
    return Case.from_settings({"width": 4.0, "height": 2.0, "resolution": 10, "inlet_speed": U, "reynolds": 20,
                               "steps": steps, "update_every": 1, "snapshot_steps": [steps], "body_method": method,
                               "initial_velocity": [1.0, 0.0], "precision": "double", "boundaries": "channel",
                               "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}},
                               "bodies": [body], **settings})


def group_record(case, real=np.float64):
    """The group record of a case's bodies (one group), as the run makes it from their parameters."""
    case = case.resolved()
    records = [tilmore.body_parameters(case, b, case.inlet_speed) for b in case.bodies]
    column = lambda key: np.array([r[key] for r in records], real)
    viscosity = case.inlet_speed * case.resolution / case.reynolds
    law = tilmore.surface_law(viscosity, tilmore.GHOST_RATE[case.collision_model])
    group = {"circle": records[0]["circle"], "markers": records[0]["markers"], "window": records[0]["window"],
             "turns": any(r["rotates"] for r in records), "law": tuple(np.asarray(v, real) for v in law),
             "center": np.array([[r["center_x"], r["center_y"]] for r in records], real),
             "origin": np.array([r["origin"] for r in records], real),
             "unit": np.array([[1.0, 0.0] if r["axis"] == 0 else [0.0, 1.0] for r in records], real),
             "code": np.array([r["code"] for r in records], np.int32)}
    for key in ("radius", "reach", "gyration", "spacing", "area", "mass", "stiffness", "damping", "amplitude",
                "angular", "rotates"):
        group[key] = column(key)
    if records[0]["arms"] is not None:
        group["arms"] = np.stack([r["arms"] for r in records]).astype(real)
    if records[0]["surface"] is not None:
        group["surface"] = np.stack([r["surface"][1] for r in records]).astype(real)
        group["surface_start"] = np.array([r["surface"][0] for r in records], real)
    return case, group


SQUARE = [[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]]
BODIES = {"circle": {"center_x": 1.2, "center_y": 0.93, "diameter": 0.5},
          "outline": {"center_x": 1.2, "center_y": 0.93, "shape": "outline", "outline": [[0.4 * x, 0.3 * y]
                                                                                             for x, y in SQUARE]}}


@pytest.mark.parametrize("method", ["markers", "brinkman"])
@pytest.mark.parametrize("shape", ["circle", "outline"])
def test_one_coupling_step_on_a_window_gives_the_force_the_run_applies(tmp_path, method, shape):
    # A fixed body in a uniform stream: the first step's force on it is the coupling's reaction alone.
    case, group = group_record(channel(BODIES[shape], method))
    tilmore.solve(case, tmp_path / "out.npz")
    with np.load(tmp_path / "out.npz", allow_pickle=False) as a:
        nodes = a["body_diameters"][0] * case.resolution
        force = a["coefficients"][0, 0] * nodes * U * U / 2
    wx, wy = group["window"]
    origin = np.floor(group["origin"]).astype(np.int64)
    fluid = np.zeros((1, 2, wx, wy))
    fluid[:, 0] = U
    couple = tilmore.couple_markers if method == "markers" else tilmore.couple_brinkman
    field, reaction, torque = couple(group, fluid, group["center"] - origin, np.zeros((1, 2)), np.zeros(1),
                                     np.zeros(1))
    assert field.shape == (1, 2, wx, wy) and reaction.shape == (1, 2) and torque.shape == (1,)
    assert reaction[0] == pytest.approx(force, rel=1e-5, abs=1e-9)
    assert reaction[0, 0] > 0  # the stream drags the body downstream
    if method == "brinkman":
        assert np.allclose(reaction[0], -field[0].sum(axis=(1, 2)), rtol=1e-12)


def test_penalisation_at_rest_in_fluid_at_rest_gives_nothing():
    _, group = group_record(channel(BODIES["circle"], "brinkman"))
    wx, wy = group["window"]
    field, reaction, torque = tilmore.couple_brinkman(group, np.zeros((1, 2, wx, wy)), group["center"] * 0 + 8.0,
                                                      np.zeros((1, 2)), np.zeros(1), np.zeros(1))
    assert not field.any() and not reaction.any() and not torque.any()


def test_surface_around_a_circle_and_its_shapes():
    _, group = group_record(channel(BODIES["circle"]))
    wx, wy = group["window"]
    distance, x, y = tilmore.surface_around(group, np.array([[6.0, 7.0]]), np.array([0.3]))
    assert distance.shape == (1, wx, wy) and x.shape == (1, wx, 1) and y.shape == (1, 1, wy)
    assert distance[0, 6, 7] == -group["radius"][0] and x[0, 6, 0] == 0.0 and y[0, 0, 7] == 0.0
    assert np.allclose(distance, np.hypot(x, y) - group["radius"][0], rtol=0, atol=1e-14)


def test_an_outline_reads_its_samples_turned_with_it():
    body = dict(BODIES["outline"], motion="free", rotates=True)
    _, group = group_record(channel(body, "brinkman"))
    assert group["turns"]
    x, y = np.linspace(-4, 4, 9)[None, :, None], np.linspace(-3, 3, 7)[None, None, :]
    still = tilmore.sampled_distance(group, x, y, np.zeros(1))
    # A 4 × 3 spacing rectangle: −1.5 at its centre, 0 on its edges, 2 spacings beyond the short side.
    assert still[0, 4, 3] == pytest.approx(-1.5, abs=0.05) and still[0, 6, 3] == pytest.approx(0.0, abs=0.05)
    assert still[0, 8, 3] == pytest.approx(2.0, abs=0.05)
    # The body turned by a quarter turn, read at the turned places, gives the same distances.
    tx, ty = tilmore.turned(x + 0 * y, y + 0 * x, math.pi / 2)
    np.testing.assert_allclose(tilmore.sampled_distance(group, tx, ty, np.full(1, math.pi / 2)), still, atol=1e-9)
    distance, _, _ = tilmore.surface_around(group, np.array([[7.0, 6.0]]), np.zeros(1))
    assert distance[0, 7, 6] == pytest.approx(still[0, 4, 3], abs=1e-12)


def test_turned_by_a_quarter_turn():
    x, y = tilmore.turned(np.array([1.0, 0.0]), np.array([0.0, 1.0]), math.pi / 2)
    np.testing.assert_allclose(np.stack([x, y]), [[0.0, -1.0], [1.0, 0.0]], atol=1e-15)


def test_the_motions_of_a_group():
    body = {"center_x": 1.2, "center_y": 0.93, "diameter": 0.5, "motion": "prescribed", "prescribed_amplitude": 0.5,
            "prescribed_frequency": 0.2, "prescribed_direction": "y"}
    _, group = group_record(channel(body))
    a, w = group["amplitude"][0], group["angular"][0]
    d, v, acc = tilmore.prescribed(group, 0.0)
    assert d.tolist() == [[0.0, 0.0]] and v[0] == pytest.approx([0.0, a * w]) and acc.tolist() == [[0.0, 0.0]]
    d, _, _ = tilmore.prescribed(group, 7.0)
    assert d[0] == pytest.approx([0.0, a * math.sin(7 * w)])
    # A neutrally buoyant free body feels no gravity: its acceleration is F/m.
    free = dict(group, mass=group["area"].copy())
    old = {k: np.zeros((1, 2)) for k in ("displacement", "velocity", "acceleration", "residual")}
    old.update({k: np.zeros(1) for k in ("angle", "spin", "spin_rate")})
    new = tilmore.move_freely(free, old, np.array([[1e-3, 2e-3]]), np.zeros(1), np.array([0.0, -1e-4]))
    assert list(new) == ["displacement", "velocity", "acceleration", "angle", "spin", "spin_rate", "residual"]
    assert new["acceleration"][0] == pytest.approx(np.array([1e-3, 2e-3]) / free["mass"][0], rel=1e-12)


def test_a_group_record_missing_a_key_is_named():
    _, group = group_record(channel(BODIES["circle"]))
    del group["mass"]
    with pytest.raises(KeyError, match="mass"):
        tilmore.prescribed(group, 0.0)


def test_write_outlines_gives_the_archive_members(tmp_path):
    case = channel(BODIES["outline"]).resolved()
    written = {}
    tilmore.write_outlines(case, case.diameter, lambda name, values: written.update({name: np.asarray(values)}))
    assert list(written) == ["outline_points", "outline_loops"]
    assert written["outline_loops"].tolist() == [[0, 0, 4]]
    np.testing.assert_allclose(written["outline_points"], np.array(SQUARE) * [0.4, 0.3] / case.diameter)
