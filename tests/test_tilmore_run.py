"""The 2D run: chunks that end at the snapshot steps, progress, the mass of enclosed cases, the results archive."""

import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case, snapshot_key
from workbench_app.solvers import tilmore

SMALL = {"width": 2.0, "height": 1.0, "resolution": 4}


def solve(tmp_path, settings):
    output = tmp_path / "out.npz"
    tilmore.solve(Case.from_settings({**SMALL, **settings}), output)
    return output


def test_chunks_end_at_every_snapshot_step(tmp_path, events):
    solve(tmp_path, {"steps": 20, "update_every": 5, "snapshot_steps": [12, 20]})
    progress = [(e["done"], e["total"]) for e in events() if e["event"] == "progress"]
    assert progress == [(5, 20), (10, 20), (12, 20), (17, 20), (20, 20)]


def test_a_snapshot_at_the_start_runs_no_chunk(tmp_path, events):
    output = solve(tmp_path, {"steps": 3, "update_every": 1, "snapshot_steps": [0, 3]})
    assert [e["done"] for e in events() if e["event"] == "progress"] == [1, 2, 3]
    with np.load(output) as archive:
        assert np.all(archive[snapshot_key("vorticity", 0, 3)] == 0.0)  # the uniform start at rest


CAVITY = {"width": 1.0, "height": 1.0, "resolution": 24, "reynolds": 100, "inlet_speed": 0.1, "steps": 240,
          "update_every": 60, "snapshot_steps": [60, 120, 180, 240], "save_pressure": True,
          "sides": {"top": {"kind": "wall", "speed": 1.0, "direction": 1.0}}}


def mean_density_excess(output, case):
    with np.load(output) as archive:
        return [float(archive[snapshot_key("pressure", s, case["steps"])].astype(np.float64).mean())
                * 3 * 0.5 * case["inlet_speed"] ** 2 for s in case["snapshot_steps"]]


def test_the_mass_of_an_enclosed_case_is_restored_after_every_chunk(tmp_path):
    # The lid's corners leak about 7e-9 of the mean density per step; after each chunk none is left.
    excess = mean_density_excess(solve(tmp_path, CAVITY), CAVITY)
    assert np.all(np.abs(excess) < 1e-7), excess


# A lid-driven cavity at a lattice viscosity of 0.008: the regularised collision sets the node at the lid's
# downstream corner flipping by about the lid speed every step; the MRT collision holds it steady.
FLIPPING = {"width": 1.0, "height": 1.0, "resolution": 48, "reynolds": 600, "inlet_speed": 0.1, "steps": 2000,
            "update_every": 250, "sides": {"top": {"kind": "wall", "speed": 1.0, "direction": 1.0}}}


@pytest.mark.parametrize("collision, warned", [("regularized", True), ("mrt", False)])
def test_a_flow_that_flips_from_step_to_step_is_reported(tmp_path, events, collision, warned):
    solve(tmp_path, {**FLIPPING, "collision_model": collision})
    got = events()
    warnings = [e["message"] for e in got if e["event"] == "warning"]
    assert len(warnings) == (1 if warned else 0), warnings
    if warned:
        assert warnings[0].startswith("The flow flips from step to step (the velocity swings by up to ±")
        assert warnings[0].endswith("near x = 0.99 D, y = 0.99 D), so its fields cannot be trusted. Use the MRT "
                                    "collision model or a finer resolution (which raises the lattice viscosity).")
    assert got[-1]["event"] == "complete"


def test_an_open_case_keeps_its_mass(tmp_path):
    case = {**SMALL, "steps": 100, "update_every": 50, "snapshot_steps": [100], "save_pressure": True,
            "inlet_speed": 0.05, "sides": {"left": {"kind": "inlet", "speed": 1.0},
                                           "right": {"kind": "outlet", "pressure_coefficient": 1.0}}}
    # Fluid enters and leaves, so the mean density moves away from 1 and nothing pulls it back.
    assert abs(mean_density_excess(solve(tmp_path, case), case)[0]) > 1e-4


@pytest.mark.parametrize("precision", ["single", "double"])
def test_the_archive_of_a_case_without_bodies(tmp_path, precision):
    steps = 30
    output = solve(tmp_path, {"steps": steps, "update_every": 7, "snapshot_steps": [10, 30], "save_velocity": True,
                              "precision": precision, "boundaries": "channel",
                              "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}})
    nx, ny, reference = 8, 4, 4.0
    snapshots = [snapshot_key(f, s, steps) for s in (10, 30) for f in ("vorticity", "velocity_x", "velocity_y")]
    after = ["snapshot_steps", "displacement", "coefficients", "body_centers", "body_diameters", "body_shapes",
             "motions", "normalized_time", "time_basis", "motion", "convective_step", "body_method", "boundaries",
             "sides", "reynolds", "extent", "center"]
    with zipfile.ZipFile(output) as z:
        assert [i.filename for i in z.infolist()] == [n + ".npy" for n in snapshots + after]
    with np.load(output, allow_pickle=False) as a:
        for name in snapshots:
            assert a[name].dtype == np.float32 and a[name].shape == (ny, nx)
        expected = {
            "snapshot_steps": (np.int64, (2,)), "displacement": (np.float32, (steps, 0, 2)),
            "coefficients": (np.float32, (steps, 0, 2)), "body_centers": (np.float64, (0, 2)),
            "body_diameters": (np.float64, (0,)), "normalized_time": (np.float64, (steps,)),
            "convective_step": (np.float64, ()), "reynolds": (np.float64, ()), "extent": (np.float64, (4,)),
            "center": (np.float64, (2,)),
        }
        for name, (dtype, shape) in expected.items():
            assert a[name].dtype == dtype and a[name].shape == shape, name
        for name in ("body_shapes", "motions"):
            assert a[name].dtype.kind == "U" and a[name].shape == (0,)
        assert a["snapshot_steps"].tolist() == [10, 30]
        assert a["time_basis"][()] == "convective" and a["motion"][()] == "none"
        assert a["body_method"][()] == "markers" and a["boundaries"][()] == "channel"
        assert a["sides"].tolist() == ["inlet", "outlet", "wall", "wall"]
        assert a["convective_step"] == 0.05 / reference
        assert np.array_equal(a["normalized_time"], np.arange(steps) * (0.05 / reference))
        assert a["extent"].tolist() == [0.0, nx / reference, 0.0, ny / reference]
        assert a["center"].tolist() == [nx / 2 / reference, ny / 2 / reference]
        # The channel is symmetric about its middle: the x velocity mirrors, the y velocity changes sign.
        ux, uy = a[snapshot_key("velocity_x", 30, steps)], a[snapshot_key("velocity_y", 30, steps)]
        assert np.abs(ux).max() > 0.5 and np.allclose(ux, ux[::-1], atol=1e-5)
        assert np.abs(uy).max() > 0.05 and np.allclose(uy, -uy[::-1], atol=1e-5)


def test_a_nonfinite_snapshot_field_is_refused(tmp_path):
    # Without chunks before it the solution check never runs; the field check stops the start's snapshot.
    with pytest.raises(RuntimeError, match="^The vorticity field contains nonfinite values at step 0.$"):
        solve(tmp_path, {"steps": 5, "snapshot_steps": [0, 5], "initial_velocity": [1e30, 0.0]})
    assert list(tmp_path.iterdir()) == []


def test_the_device_event_names_the_processor_and_its_memory(tmp_path, events):
    from workbench_app.solvers import common

    solve(tmp_path, {"steps": 2})
    (device,) = common.devices()
    assert events()[0] == {"event": "device", "name": device.name, "memory": device.memory}


def test_memory_variables_are_set_only_when_unset(tmp_path, monkeypatch):
    monkeypatch.delenv("XLA_PYTHON_CLIENT_PREALLOCATE", raising=False)
    monkeypatch.setenv("XLA_PYTHON_CLIENT_MEM_FRACTION", "0.4")
    solve(tmp_path, {"steps": 2})
    import os

    assert os.environ["XLA_PYTHON_CLIENT_PREALLOCATE"] == "false"
    assert os.environ["XLA_PYTHON_CLIENT_MEM_FRACTION"] == "0.4"


@pytest.mark.parametrize("reference, node", [("bottom_left", (0, 0)), ("top_right", (7, 3)), ("point", (2, 1))])
def test_an_enclosed_case_has_zero_pressure_at_its_reference_node(tmp_path, reference, node):
    case = {**CAVITY, "resolution": 4, "width": 2.0, "steps": 40, "update_every": 40, "snapshot_steps": [40],
            "pressure_reference": reference, "pressure_x": 0.6, "pressure_y": 0.4}
    with np.load(solve(tmp_path, case)) as archive:
        pressure = archive[snapshot_key("pressure", 40, 40)]
    assert pressure[node[1], node[0]] == 0.0 and np.abs(pressure).max() > 1e-3


def test_the_device_with_the_most_memory_is_chosen_the_first_on_ties(tmp_path, monkeypatch, events):
    from workbench_app.solvers import common

    gb = 1 << 30
    listed = [common.Device("small", gb), common.Device("first big", 5 * gb), common.Device("second big", 5 * gb)]
    monkeypatch.setattr(common, "devices", lambda: listed)
    solve(tmp_path, {"steps": 2})
    assert events()[0] == {"event": "device", "name": "first big", "memory": 5 * gb}


def test_no_compute_device_fails_the_run_with_its_reason(tmp_path, monkeypatch, events):
    from workbench_app.solvers import common

    monkeypatch.setattr(common, "devices", lambda: [])
    with pytest.raises(RuntimeError, match="^Ylvara requires a JAX GPU backend. No compute device was found.$") as e:
        solve(tmp_path, {"steps": 2})
    assert isinstance(e.value.__cause__, IndexError)
    assert list(tmp_path.iterdir()) == [] and events() == []
