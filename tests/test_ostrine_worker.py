"""The 3D worker: its command line and statuses, the events of a run, the staged archive and its members."""

import json
import os
import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from workbench_app.core.case3d import Body3DModel, Case3DModel
from workbench_app.solvers import drovane, ostrine
from workbench_app.solvers.__main__ import run

from solve3d_standin import Standin

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = pathlib.Path(__file__).resolve().parent

BOX = {"size": [4.0, 2.0, 2.0], "resolution": 8, "steps": 10, "chunk": 4, "field_snapshots": 4}
SPHERE = {"shape": "sphere", "center_x": 1.5, "center_y": 1.5, "center_z": 1.5}
CUBE = {"shape": "box", "center_x": 4.0, "center_y": 1.5, "center_z": 1.5, "size_y": 1.0, "size_z": 1.0}
BODIES = {**BOX, "size": [6.0, 3.0, 3.0], "bodies": [SPHERE, CUBE]}

META_KEYS = ["dimension", "heat", "version", "physical", "length_unit", "reference_length", "reference_length_m",
             "inlet_velocity", "fluid_density", "size", "steps", "time_step", "snapshot_steps", "blocks", "bodies",
             "slices", "has_surface", "volume_blocks", "case"]
BLOCK_KEYS = ["level", "grid", "resolution", "shift", "region", "covered", "parent", "children", "vol_origin"]
BODY_KEYS = ["name", "shape", "diameter", "size_y", "size_z", "corner_radius", "center", "frontal_area",
             "ref_area_m2", "motion", "surface_area"]
HEAT_KEYS = ["start", "scale", "conductivity", "prandtl", "rayleigh", "sides", "walls"]


@pytest.fixture
def case_file(write_case):
    """Writes a case file into its own folder and returns its path."""
    return lambda settings=BOX: write_case(settings)


@pytest.fixture
def standin(monkeypatch):
    """The stand-in solve put in the 3D flow module's place; returns it for its recorded calls."""
    solve = Standin()
    monkeypatch.setattr(drovane, "solve", solve)
    return solve


def members(path):
    with zipfile.ZipFile(path) as archive:
        assert all(info.compress_type == zipfile.ZIP_DEFLATED for info in archive.infolist())
        return archive.namelist()


def load(path, name):
    with zipfile.ZipFile(path) as archive:
        if name.endswith(".json"):
            return json.loads(archive.read(name))
        with archive.open(name) as stream:
            return np.lib.format.read_array(stream, allow_pickle=False)


def snapshot_names(index, slices=("xy", "xz"), blocks=(0,), bodies=(), volumes=(0,), heat=False):
    t = ("t",) if heat else ()
    names = [f"s{index:04d}_{s}_b{b}_{f}.npy" for s in slices for b in blocks for f in ("u", "v", "w", "p", *t)]
    names += [f"surf_{index:04d}_b{b}_{f}.npy" for b in bodies for f in ("p", "speed", *t)]
    names += [f"vol_{index:04d}_b{b}_{f}.npy" for b in volumes for f in ("u", "v", "w", "p", *t)]
    return names


# ---- command line ----

@pytest.mark.parametrize("arguments", [[], ["only.json"], ["a.json", "b.npz", "c"]])
def test_wrong_argument_counts_give_the_usage_and_status_2(arguments, capsys):
    assert run(["ostrine", *arguments]) == 2
    out, err = capsys.readouterr()
    assert out == ""  # no event
    assert err.startswith("usage: python3 -m workbench_app.solvers ostrine") and "case_file output" in err


def test_help_shows_the_description_and_ends_with_status_0(capsys):
    assert run(["ostrine", "--help"]) == 0
    assert "Ylvara 3D GPU worker" in capsys.readouterr().out


def test_a_missing_case_file_is_one_error_with_the_loaders_text(tmp_path, events):
    missing = tmp_path / "missing.json"
    with pytest.raises(FileNotFoundError) as raised:
        run(["ostrine", str(missing), str(tmp_path / "out.npz")])
    assert events() == [{"event": "error", "message": str(raised.value)}]
    assert os.listdir(tmp_path) == []


def test_a_bad_setting_is_one_error_naming_it(case_file, tmp_path, events):
    with pytest.raises(ValueError):
        run(["ostrine", str(case_file({**BOX, "steps": -1})), str(tmp_path / "out.npz")])
    assert events() == [{"event": "error", "message":
                         'The case setting "steps" must be a whole number from 0 to 2⁶³ − 1; it is -1.'}]


@pytest.mark.parametrize("need, shown", [(3 * 2**30, "3.0"), (1.5 * 2**30, "1.5"), (2**30 - 1, "1.0"),
                                         (10 * 2**30, "10.0")])
def test_out_of_memory_gives_the_advice_with_the_case_models_need(case_file, monkeypatch, need, shown, events):
    monkeypatch.setattr(Case3DModel, "memory", lambda self: int(need))

    def exhausted(case_model, output_path):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(ostrine, "solve_case_model", exhausted)
    with pytest.raises(MemoryError, match="bad_alloc"):
        run(["ostrine", str(case_file()), "out.npz"])
    assert events() == [{"event": "error", "message": f"The GPU ran out of memory. This 3D case needs about {shown} "
                                                      "GB. Lower the resolution, add refinement levels, or use a "
                                                      "smaller domain."}]


def test_exit_statuses_of_the_worker_process(tmp_path, case_file):
    def worker(*arguments):
        return subprocess.run([sys.executable, "-m", "workbench_app.solvers", "ostrine", *map(str, arguments)],
                              cwd=ROOT, capture_output=True, text=True, timeout=120)

    failed = worker(tmp_path / "missing.json", tmp_path / "out.npz")
    assert failed.returncode == 1 and "Traceback" in failed.stderr
    assert [json.loads(line)["event"] for line in failed.stdout.splitlines()] == ["error"]
    usage = worker(case_file())
    assert usage.returncode == 2 and usage.stdout == ""


# ---- one run ----

def test_events_of_a_run_in_order(tmp_path, standin, events):
    ostrine.solve_case_model(Case3DModel.from_settings(BOX), tmp_path / "out.npz")
    sent = events()
    assert sent[0] == {"event": "log", "message": "Building 3D geometry and signed-distance fields on GPU\u2026"}
    assert sent[1]["event"] == "device" and sent[1]["memory"] > 0 and sent[1]["name"]
    assert sent[2:] == [
        {"event": "progress", "done": 2, "total": 10}, {"event": "snapshot", "index": 0, "step": 2},
        {"event": "progress", "done": 5, "total": 10}, {"event": "snapshot", "index": 1, "step": 5},
        {"event": "progress", "done": 8, "total": 10}, {"event": "snapshot", "index": 2, "step": 8},
        {"event": "progress", "done": 10, "total": 10}, {"event": "snapshot", "index": 3, "step": 10},
        {"event": "complete"}]
    assert os.listdir(tmp_path) == ["out.npz"]


@pytest.mark.parametrize("steps, wanted, chunk, expected, progress", [
    (10, 4, 4, [2, 5, 8, 10], [2, 5, 8, 10]),
    (100, 3, 50, [33, 67, 100], [33, 67, 100]),
    (10, 0, 4, [10], [4, 8, 10]),
    (3, 9, 4, [1, 2, 3], [1, 2, 3]),
])
def test_snapshot_steps(tmp_path, standin, events, steps, wanted, chunk, expected, progress):
    settings = {**BOX, "steps": steps, "field_snapshots": wanted, "chunk": chunk}
    ostrine.solve_case_model(Case3DModel.from_settings(settings), tmp_path / "out.npz")
    assert standin.stops_at == expected
    sent = events()
    assert [e["done"] for e in sent if e["event"] == "progress"] == progress
    assert [e["step"] for e in sent if e["event"] == "snapshot"] == expected
    assert load(tmp_path / "out.npz", "meta.json")["snapshot_steps"] == expected


def test_a_failure_at_the_last_step_leaves_the_old_output_and_no_staging(tmp_path, case_file, monkeypatch, events):
    monkeypatch.setattr(drovane, "solve", Standin(fail_after=10))
    output = tmp_path / "run.npz"
    output.write_bytes(b"an older result")
    with pytest.raises(RuntimeError, match="nonfinite during steps 9\u201310"):
        run(["ostrine", str(case_file()), str(output)])
    assert output.read_bytes() == b"an older result"
    assert sorted(os.listdir(tmp_path)) == ["cases", "run.npz"]
    sent = [e["event"] for e in events()]
    assert sent[-1] == "error" and "complete" not in sent and sent.count("error") == 1


def test_an_interrupt_passes_without_an_event_and_removes_the_staging(tmp_path, monkeypatch, events):
    monkeypatch.setattr(drovane, "solve", Standin(interrupt_after=5))
    output = tmp_path / "run.npz"
    output.write_bytes(b"old")
    with pytest.raises(KeyboardInterrupt):
        ostrine.main([str(_write(tmp_path, BOX)), str(output)])
    assert output.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["case.json", "run.npz"]
    assert {e["event"] for e in events()} <= {"log", "device", "progress", "snapshot"}


def _write(folder, settings):
    path = folder / "case.json"
    path.write_text(json.dumps(settings), encoding="utf-8")
    return path


def test_an_existing_output_is_replaced_in_one_move(tmp_path, monkeypatch, events):
    output = tmp_path / "run.npz"
    output.write_bytes(b"an older result")
    seen = []
    monkeypatch.setattr(drovane, "solve", Standin(before_chunk=lambda done: seen.append(output.read_bytes())))
    replaced = []
    real_replace = os.replace

    def replace(source, target):
        replaced.append((pathlib.Path(source), pathlib.Path(target)))
        real_replace(source, target)

    monkeypatch.setattr(os, "replace", replace)
    ostrine.solve_case_model(Case3DModel.from_settings(BOX), str(output))
    assert seen == [b"an older result"] * 4
    (source, target), = replaced
    assert source.name == "results3d.npz" and source.parent.parent == tmp_path and target == output
    assert zipfile.is_zipfile(output) and os.listdir(tmp_path) == ["run.npz"]


def test_an_invalid_model_fails_before_anything_is_made(tmp_path, standin, events):
    model = Case3DModel.from_settings({**BOX, "bodies": [{**SPHERE, "center_x": 9.0}]})
    with pytest.raises(ValueError, match="^Body 1: its centre must lie inside the box.$"):
        ostrine.solve_case_model(model, tmp_path / "out.npz")
    assert os.listdir(tmp_path) == [] and events() == [] and standin.stops_at is None


def test_a_missing_output_folder_fails_before_the_run(tmp_path, standin, events):
    with pytest.raises(ValueError, match=f'^The folder "{tmp_path / "nowhere"}" of the output does not exist. '):
        ostrine.solve_case_model(Case3DModel.from_settings(BOX), tmp_path / "nowhere" / "out.npz")
    assert os.listdir(tmp_path) == [] and standin.stops_at is None
    assert "complete" not in [e["event"] for e in events()]


# ---- the archive ----

def test_archive_of_a_case_without_bodies_and_heat(tmp_path, events):
    """The real 3D run."""
    model = Case3DModel.from_settings({**BOX, "save_volume": "all", "volume_precision": "float32"})
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(model, output)
    assert [e["event"] for e in events()] == ["log", "device"] + ["progress", "snapshot"] * 4 + ["complete"]
    expected = [name for k in range(4) for name in snapshot_names(k)] + ["time.npy", "meta.json"]
    assert members(output) == expected
    solver_case = model.to_solver_case()
    time = load(output, "time.npy")
    assert time.dtype == np.float64 and np.array_equal(time, np.arange(1, 11, dtype=np.float64) * solver_case.time_step)
    # Slices cut z and y at half the box's width and height: node 8 of 16 along each, between no two nodes.
    xy, xz = load(output, "s0003_xy_b0_u.npy"), load(output, "s0003_xz_b0_p.npy")
    assert xy.dtype == np.float32 and xy.shape == (32, 16) and xz.shape == (32, 16)
    volume = load(output, "vol_0003_b0_u.npy")
    assert volume.dtype == np.float32 and volume.shape == (32, 16, 16)

    meta = load(output, "meta.json")
    assert list(meta) == META_KEYS
    assert (meta["dimension"], meta["heat"], meta["version"], meta["bodies"], meta["has_surface"]) == \
        ("3d", None, 1, [], False)
    assert meta["slices"] == [{"id": "xy", "label": "Side view (XY midplane)", "axis": 2, "position": 1.0},
                              {"id": "xz", "label": "Top view (XZ midplane)", "axis": 1, "position": 1.0}]
    assert (meta["size"], meta["steps"], meta["time_step"], meta["volume_blocks"]) == \
        ([4.0, 2.0, 2.0], 10, solver_case.time_step, [0])
    assert meta["fluid_density"] == 998.2 and meta["case"] == model.to_dict()
    (block,) = meta["blocks"]
    assert list(block) == BLOCK_KEYS
    assert block == {"level": 0, "grid": [32, 16, 16], "resolution": 8.0, "shift": [0.0, 0.0, 0.0],
                     "region": [[0, 32], [0, 16], [0, 16]], "covered": [[0, 16], [0, 8], [0, 8]], "parent": None,
                     "children": [], "vol_origin": [0, 0, 0]}


def test_archive_of_a_case_with_a_sphere_and_a_box_from_the_real_run(tmp_path, events):
    """The real 3D run of a uniform stream past a fixed sphere and a fixed box: both are pushed downstream only."""
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(Case3DModel.from_settings({**BODIES, "field_snapshots": 2}), output)
    assert [e["event"] for e in events()][-1] == "complete"
    coefficients = load(output, "coefficients.npy")
    assert coefficients.shape == (10, 2, 3) and (coefficients[:, :, 0] > 0).all()
    np.testing.assert_allclose(coefficients[:, :, 1:], 0.0, atol=1e-4 * coefficients[:, :, 0].max())
    assert not load(output, "displacement.npy").any()


WALLED = {**BOX, "steps": 20, "chunk": 10, "field_snapshots": 2, "save_volume": "all",
          "sides": {"bottom": {"kind": "wall"}, "top": {"kind": "wall"}}}


def refine_the_middle(monkeypatch):
    """Solver cases made from case models get a finer block in the middle of the 4 × 2 × 2 box."""
    made = Case3DModel.to_solver_case

    def refined(self, build_solids=True):
        return drovane.replace(made(self, build_solids),
                               regions=(drovane.Region((1.0, 0.5, 0.5), (2.0, 1.5, 1.5)),), resolution=16)

    monkeypatch.setattr(Case3DModel, "to_solver_case", refined)


@pytest.mark.parametrize("precision, levels", [("float32", 1), ("float16", 1), ("float32", 2)])
def test_a_volume_snapshot_equals_the_runs_own_field_view(tmp_path, monkeypatch, events, precision, levels):
    """The real 3D run of a stream between two walls, whose flow is not uniform; its field view at each snapshot
    step is recorded by a field observer put beside the worker's. Over two levels the coarse volume holds the
    finer block's means, which the view sums in another order: equal to float32 rounding."""
    views, real = {}, drovane.solve

    def solve(case, **keywords):
        def observe(done, fields):
            excess, velocity = fields(0)
            views[done] = (np.array(excess), [np.array(v) for v in velocity])
            return False

        return real(case, observe=observe, **keywords)

    monkeypatch.setattr(drovane, "solve", solve)
    if levels == 2:
        refine_the_middle(monkeypatch)
    output = tmp_path / "out.npz"
    # Nested blocks take longer per step: fewer steps for them.
    steps = [10, 20] if levels == 1 else [2, 4]
    settings = {**WALLED, "volume_precision": precision, "save_volume": "coarse", "steps": steps[-1],
                "chunk": steps[0]}
    ostrine.solve_case_model(Case3DModel.from_settings(settings), output)
    assert load(output, "meta.json")["snapshot_steps"] == steps
    assert len(load(output, "meta.json")["blocks"]) == levels
    same = np.array_equal if levels == 1 else lambda a, b: np.allclose(a, b, rtol=1e-6, atol=1e-7)
    for index, step in enumerate(steps):
        excess, velocity = views[step]
        assert velocity[0].std() > 0.01  # the walls hold the flow back
        for name, view in zip("uvw", velocity):
            saved = load(output, f"vol_{index:04d}_b0_{name}.npy")
            assert saved.dtype == np.dtype(precision) and same(saved, view.astype(precision))
        pressure = load(output, f"vol_{index:04d}_b0_p.npy")
        assert same(pressure, (excess * np.float32(1 / 3 / 0.05 ** 2)).astype(precision))


@pytest.mark.parametrize("save_volume, volumes", [("coarse", [0]), ("all", [0, 1]), ("finest", [1])])
def test_a_uniform_stream_over_two_levels(tmp_path, monkeypatch, events, save_volume, volumes):
    """The real 3D run of a stream at U through a box refined in its middle: the flow stays uniform, so every
    saved volume shows u = 1, with the finer block's nodes averaged in where the finer block is not saved too
    (where it is, the coarse block's own nodes there are left as the run keeps them, not looked at here)."""
    refine_the_middle(monkeypatch)
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(Case3DModel.from_settings({**BOX, "steps": 2, "chunk": 2, "field_snapshots": 1,
                                                        "save_volume": save_volume}), output)
    names = members(output)
    assert [n for n in names if n.startswith("s0000_xy_")] == [f"s0000_xy_b{b}_{f}.npy" for b in (0, 1)
                                                               for f in "uvwp"]
    # Slices of the coarse block show the finer block's means where it lies.
    for name in ("s0000_xy_b0_u.npy", "s0000_xz_b0_u.npy", "s0000_xy_b1_u.npy"):
        np.testing.assert_allclose(load(output, name).astype(np.float64), 1.0, atol=2e-3)
    meta = load(output, "meta.json")
    assert meta["volume_blocks"] == volumes
    assert [(b["level"], b["parent"], b["children"]) for b in meta["blocks"]] == [(0, None, [1]), (1, 0, [])]
    for number in volumes:
        u = load(output, f"vol_0000_b{number}_u.npy")
        assert u.shape == tuple(end - first for first, end in meta["blocks"][number]["region"])
        shown = np.ones(u.shape, bool)
        if number == 0 and 1 in volumes:
            shown[tuple(slice(*pair) for pair in meta["blocks"][1]["covered"])] = False
        np.testing.assert_allclose(u[shown].astype(np.float64), 1.0, atol=2e-3)
        assert meta["blocks"][number]["vol_origin"] == [first for first, _ in meta["blocks"][number]["region"]]


def test_what_is_saved_follows_the_models_choices(tmp_path, standin, events):
    model = Case3DModel.from_settings({**BOX, "field_snapshots": 1, "save_slices": False, "save_volume": "none",
                                       "slice_xy_z": 0.0})
    ostrine.solve_case_model(model, tmp_path / "out.npz")
    assert members(tmp_path / "out.npz") == ["time.npy", "meta.json"]
    meta = load(tmp_path / "out.npz", "meta.json")
    assert meta["slices"] == [] and meta["volume_blocks"] == [] and meta["snapshot_steps"] == [10]
    model = Case3DModel.from_settings({**BOX, "field_snapshots": 1, "slice_xy_z": 0.0, "slice_xz_y": 0.5,
                                       "save_volume": "finest"})
    ostrine.solve_case_model(model, tmp_path / "out.npz")
    meta = load(tmp_path / "out.npz", "meta.json")
    assert [s["position"] for s in meta["slices"]] == [0.0, 0.5] and meta["volume_blocks"] == [0]
    assert load(tmp_path / "out.npz", "vol_0000_b0_u.npy").dtype == np.float16


def test_archive_of_a_case_with_a_sphere_and_a_box(tmp_path, standin, events):
    model = Case3DModel.from_settings({**BODIES, "field_snapshots": 2})
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(model, output)
    mesh = ["body_0_vertices.npy", "body_0_faces.npy", "body_1_vertices.npy", "body_1_faces.npy"]
    histories = ["time.npy", "coefficients.npy", "displacement.npy", "velocity.npy", "spin.npy", "orientation.npy"]
    snaps = [name for k in range(2) for name in snapshot_names(k, bodies=(0, 1))]
    assert members(output) == mesh + snaps + histories + ["meta.json"]
    for name, dtype, shape in [("body_0_vertices.npy", np.float32, (394, 3)), ("body_0_faces.npy", np.int32, (784, 3)),
                               ("body_1_vertices.npy", np.float32, (264, 3)), ("body_1_faces.npy", np.int32, (380, 3)),
                               ("surf_0001_b0_p.npy", np.float32, (394,)), ("surf_0001_b1_speed.npy", np.float32, (264,)),
                               ("time.npy", np.float64, (10,)), ("coefficients.npy", np.float32, (10, 2, 3)),
                               ("orientation.npy", np.float32, (10, 2, 4)), ("spin.npy", np.float32, (10, 2, 3))]:
        array = load(output, name)
        assert (array.dtype, array.shape) == (np.dtype(dtype), shape), name
    assert np.array_equal(load(output, "body_1_vertices.npy"), ostrine._box_mesh(1.0, 1.0, 1.0)[0])
    assert np.array_equal(load(output, "coefficients.npy")[:, 1], np.full((10, 3), 2.0, np.float32))

    meta = load(output, "meta.json")
    assert meta["has_surface"] is True and len(meta["bodies"]) == 2
    sphere, box = meta["bodies"]
    assert list(sphere) == BODY_KEYS
    assert sphere == {"name": "Body 1", "shape": "sphere", "diameter": 1.0, "size_y": 1.0, "size_z": 1.0,
                      "corner_radius": 0.0, "center": [1.5, 1.5, 1.5], "frontal_area": np.pi / 4,
                      "ref_area_m2": np.pi / 4, "motion": "fixed", "surface_area": np.pi}
    assert (box["frontal_area"], box["ref_area_m2"], box["surface_area"]) == (1.0, np.pi / 4, 6.0)
    # Slices cut through the first body's centre.
    assert [s["position"] for s in meta["slices"]] == [1.5, 1.5]


@pytest.mark.parametrize("outputs, moved, turned", [
    (("displacement", "orientation"), True, True), (("displacement",), True, False), ((), False, False),
    (None, False, False)])
def test_surfaces_are_sampled_where_the_bodies_are(tmp_path, monkeypatch, events, outputs, moved, turned):
    """The stand-in moves each body one spacing along x and turns it a quarter about z: a mesh vertex v is sampled
    at R v + centre + (1 / resolution, 0, 0) over D; without those outputs it stays where the case model puts it."""
    monkeypatch.setattr(drovane, "solve", Standin(outputs=outputs))
    asked = []
    results3d = sys.modules["workbench_app.post.results3d"]
    real = results3d.sample_surface_fields

    def recording(flows, blocks, number, points, normals, speed):
        asked.append((number, np.array(points), np.array(normals), speed))
        return real(flows, blocks, number, points, normals, speed)

    monkeypatch.setattr(results3d, "sample_surface_fields", recording)
    ostrine.solve_case_model(Case3DModel.from_settings({**BODIES, "field_snapshots": 1}), tmp_path / "out.npz")
    (number, points, normals, speed), _ = asked
    verts, _, vertex_normals = (a.astype(np.float64) for a in ostrine._sphere_mesh(0.5))
    if turned:
        verts, vertex_normals = ([np.stack([-a[:, 1], a[:, 0], a[:, 2]], axis=1) for a in (verts, vertex_normals)])
    assert number == 0 and speed == 0.05
    np.testing.assert_allclose(points, verts + [1.5 + (1 / 8 if moved else 0.0), 1.5, 1.5], atol=1e-7)
    np.testing.assert_allclose(normals, vertex_normals, atol=1e-7)


def test_no_surface_members_without_save_surface_even_with_heat(tmp_path, standin, events):
    model = Case3DModel.from_settings({**BODIES, "field_snapshots": 1, "heat": True, "save_surface": False,
                                       "save_slices": False, "save_volume": "none"})
    ostrine.solve_case_model(model, tmp_path / "out.npz")
    assert not [n for n in members(tmp_path / "out.npz") if n.startswith("surf_")]
    assert load(tmp_path / "out.npz", "meta.json")["has_surface"] is False


def test_the_flow_modules_main_runs_this_worker_on_the_process_arguments(tmp_path, standin, monkeypatch, events):
    monkeypatch.setattr(sys, "argv", ["drovane", str(_write(tmp_path, BOX)), str(tmp_path / "out.npz")])
    assert drovane.main() is None
    assert events()[-1] == {"event": "complete"} and zipfile.is_zipfile(tmp_path / "out.npz")


def test_frontal_mode_rescales_the_coefficients_of_bodies_with_a_frontal_area(tmp_path, standin, monkeypatch, events):
    real = Body3DModel.frontal_area
    monkeypatch.setattr(Body3DModel, "frontal_area", lambda self, base: 0.0 if self.shape == "box" else real(self, base))
    model = Case3DModel.from_settings({**BODIES, "field_snapshots": 1, "reference_area_mode": "frontal",
                                       "length_unit": "cm", "bodies": [{**SPHERE, "diameter": 1.2},
                                                                      {**CUBE, "diameter": 1.0}]})
    ostrine.solve_case_model(model, tmp_path / "out.npz")
    coefficients = load(tmp_path / "out.npz", "coefficients.npy")
    disc = np.pi * 0.6 ** 2
    assert np.array_equal(coefficients[:, 0], np.full((10, 3), np.float32(disc / disc)))  # sphere: frontal = disc
    assert np.array_equal(coefficients[:, 1], np.full((10, 3), 2.0, np.float32))  # no frontal area: disc-based
    sphere, box = load(tmp_path / "out.npz", "meta.json")["bodies"]
    assert sphere["ref_area_m2"] == pytest.approx(disc * 1e-4, rel=1e-12)
    # The box's coefficients stay disc-based, so its reference area is the disc's, not its frontal area of 0.
    assert box["frontal_area"] == 0.0 and box["ref_area_m2"] == pytest.approx(np.pi / 4 * 1e-4, rel=1e-12)


def test_frontal_mode_with_a_box_refers_to_its_face(tmp_path, standin, events):
    model = Case3DModel.from_settings({**BODIES, "field_snapshots": 1, "reference_area_mode": "frontal"})
    ostrine.solve_case_model(model, tmp_path / "out.npz")
    coefficients = load(tmp_path / "out.npz", "coefficients.npy")
    assert np.array_equal(coefficients[:, 1], np.full((10, 3), np.float32(2.0 * np.float32(np.pi / 4))))
    assert load(tmp_path / "out.npz", "meta.json")["bodies"][1]["ref_area_m2"] == 1.0


def test_archive_of_a_heated_case(tmp_path, standin, events):
    held = {**CUBE, "thermal": "temperature", "temperature_ratio": 0.75}
    model = Case3DModel.from_settings({**BODIES, "field_snapshots": 1, "heat": True, "physical": True,
                                       "temperature_difference": 5.0, "buoyancy": False, "rayleigh": 1000.0,
                                       "bodies": [SPHERE, held],
                                       "sides": {"left": {"kind": "wall", "heating": "temperature"}}})
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(model, output)
    mesh = ["body_0_vertices.npy", "body_0_faces.npy", "body_1_vertices.npy", "body_1_faces.npy"]
    histories = ["side_heat.npy", "body_heat.npy", "body_temperature.npy", "time.npy", "coefficients.npy",
                 "displacement.npy", "velocity.npy", "spin.npy", "orientation.npy"]
    assert members(output) == mesh + snapshot_names(0, bodies=(0, 1), heat=True) + histories + ["meta.json"]
    held_t = load(output, "surf_0000_b1_t.npy")
    assert held_t.dtype == np.float32 and np.array_equal(held_t, np.full(264, 0.75, np.float32))
    assert load(output, "surf_0000_b0_t.npy").shape == (394,)
    # θ of the stand-in is linear in the node index: 10 + 0.5 i − 0.25 j + 0.125 k.
    volume_t = load(output, "vol_0000_b0_t.npy")
    assert volume_t.dtype == np.float16 and volume_t.shape == (48, 24, 24)
    assert volume_t[2, 4, 8] == np.float16(10 + 1.0 - 1.0 + 1.0)
    assert load(output, "side_heat.npy").dtype == np.float32 and load(output, "body_heat.npy").shape == (10, 2)
    heat = load(output, "meta.json")["heat"]
    assert list(heat) == HEAT_KEYS
    assert heat == {"start": 20.0, "scale": 5.0, "conductivity": 0.598, "prandtl": 0.71, "rayleigh": 0.0,
                    "sides": ["temperature", "insulated", "periodic", "periodic", "periodic", "periodic"],
                    "walls": [True, False, False, False, False, False]}


def test_heat_without_bodies_writes_side_heat_and_the_computed_time(tmp_path, standin, events):
    model = Case3DModel.from_settings({**BOX, "field_snapshots": 1, "heat": True, "rayleigh": 100.0})
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(model, output)
    assert members(output) == snapshot_names(0, heat=True) + ["side_heat.npy", "time.npy", "meta.json"]
    meta = load(output, "meta.json")
    assert (meta["heat"]["scale"], meta["heat"]["rayleigh"]) == (1.0, 100.0)


def test_archive_of_a_heated_case_from_the_real_run(tmp_path, events):
    """Held walls left and right, the real 3D run: the archive holds the run's own side heat and temperature."""
    model = Case3DModel.from_settings({**BOX, "field_snapshots": 1, "heat": True, "start_temperature": 10.0,
                                       "temperature_difference": 4.0, "save_volume": "all",
                                       "sides": {"left": {"kind": "wall", "heating": "temperature",
                                                          "temperature_ratio": 1.0},
                                                 "right": {"kind": "wall", "heating": "temperature"}}})
    output = tmp_path / "out.npz"
    ostrine.solve_case_model(model, output)
    assert members(output) == snapshot_names(0, heat=True) + ["side_heat.npy", "time.npy", "meta.json"]
    side_heat = load(output, "side_heat.npy")
    assert side_heat.dtype == np.float32 and side_heat.shape == (10, 6)
    kept = []
    direct = drovane.solve(model.to_solver_case(),
                           observe=lambda done, fields, temperature: kept.append(temperature()))
    np.testing.assert_array_equal(side_heat, direct["side_heat"])
    assert side_heat[-1, 0] > 0 and np.all(side_heat[:, 2:] == 0)  # heat comes in through the hot wall
    volume = load(output, "vol_0000_b0_t.npy")
    assert volume.shape == kept[-1].shape
    np.testing.assert_array_equal(volume, kept[-1].astype(np.float16))  # θ at the precision asked for
    assert load(output, "meta.json")["heat"]["sides"][:2] == ["temperature", "temperature"]


HELD_SPHERE = {**SPHERE, "thermal": "temperature", "temperature_ratio": 1.0}
CONDUCTING_CUBE = {**CUBE, "center_x": 3.0, "conductivity_ratio": 4.0, "capacity_ratio": 2.0}


def test_a_held_and_a_conducting_body_through_the_worker_with_the_real_run(tmp_path, write_case, events):
    """A sphere held at θ = 1 warms a conducting cube between walls held at θ = 0, the worker running the case
    file with the real 3D run: its histories are the run's own, the held surface shows its held value, and the
    cube's inside has warmed without leaving the range the held temperatures set."""
    path = write_case({**BODIES, "resolution": 8, "reynolds": 1.0, "steps": 40, "chunk": 20, "field_snapshots": 2,
                       "heat": True, "buoyancy": False, "save_volume": "all", "volume_precision": "float32",
                       "bodies": [HELD_SPHERE, CONDUCTING_CUBE],
                       "sides": {"left": {"kind": "wall", "heating": "temperature"},
                                 "right": {"kind": "wall", "heating": "temperature"}}})
    output = tmp_path / "out.npz"
    ostrine.main([str(path), str(output)])
    sent = [e["event"] for e in events()]
    assert sent.count("complete") == 1 and sent[-1] == "complete" and "error" not in sent
    assert sent.count("snapshot") == 2

    kept = []
    direct = drovane.solve(Case3DModel.load(path).to_solver_case(),
                           observe_flows=lambda done, flows, output, temperature: kept.append(temperature()))
    for key in ("body_heat", "body_temperature", "side_heat"):
        stored = load(output, f"{key}.npy")
        assert stored.dtype == np.float32
        np.testing.assert_array_equal(stored, np.asarray(direct[key], dtype=np.float32))
    body_temperature = load(output, "body_temperature.npy")
    assert body_temperature.shape == (40, 2) and np.all(body_temperature[:, 0] == 1.0)
    assert np.all((body_temperature[:, 1] >= 0) & (body_temperature[:, 1] < 1)) and body_temperature[-1, 1] > 0
    assert np.all(load(output, "body_heat.npy")[:, 0] > 0)  # the held sphere gives heat all along

    for index in (0, 1):
        held = load(output, f"surf_{index:04d}_b0_t.npy")
        assert held.dtype == np.float32 and held.shape == (load(output, "body_0_vertices.npy").shape[0],)
        assert np.all(held == np.float32(1.0))
        conducting = load(output, f"surf_{index:04d}_b1_t.npy")
        assert np.all(np.isfinite(conducting)) and np.all((conducting >= 0) & (conducting <= 1))

    volume = load(output, "vol_0001_b0_t.npy")
    np.testing.assert_array_equal(volume, kept[-1].astype(np.float32))  # the last snapshot is the run's end
    block = load(output, "meta.json")["blocks"][0]
    x, y, z = (((np.arange(n) + first + shift) / block["resolution"])
               for n, first, shift in zip(volume.shape, block["vol_origin"], block["shift"]))
    margin = 0.5 - 1.0 / block["resolution"]  # one spacing in from the cube's faces
    inside = ((np.abs(x - 3.0) < margin)[:, None, None] & (np.abs(y - 1.5) < margin)[None, :, None]
              & (np.abs(z - 1.5) < margin)[None, None, :])
    assert inside.sum() == 6 * 5 * 5  # nodes half a spacing off the walls along x, on whole spacings across
    cube = volume[inside]
    assert np.all(np.isfinite(cube)) and np.all((cube >= 0) & (cube <= 1)) and cube.max() > 0


def test_a_surface_file_body_is_read_beside_the_case_file(tmp_path, standin, events):
    from test_case3d_model import write_ascii_cube

    write_ascii_cube(tmp_path / "cube.stl", 2.0)
    path = _write(tmp_path, {**BODIES, "field_snapshots": 1, "save_volume": "none", "save_slices": False,
                             "bodies": [{**CUBE, "shape": "stl", "stl_path": "cube.stl"}]})
    output = tmp_path / "out.npz"
    ostrine.main([str(path), str(output)])
    verts = load(output, "body_0_vertices.npy")
    assert verts.shape == (8, 3) and set(np.unique(verts)) == {-0.5, 0.5}  # scaled from edge 2 to diameter 1
    assert load(output, "body_0_faces.npy").shape == (12, 3)
    body = load(output, "meta.json")["bodies"][0]
    assert (body["frontal_area"], body["surface_area"]) == (1.0, 6.0)


def test_importing_the_worker_leaves_the_flow_module_out_and_sends_nothing():
    script = ("import sys\n"
              "import workbench_app.solvers.ostrine\n"
              "print('workbench_app.solvers.drovane' in sys.modules)\n")
    done = subprocess.run([sys.executable, "-c", script], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout == "False\n" and done.stderr == ""
