"""2D runs with heat and bodies: the archive's body heat members, a held cylinder's Nusselt number, a conducting
body's effective conductivity, a flux body's heat balance, a moving body carrying its heat, and body-free heated
runs left as they were."""

import json
import math
import os
import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case, snapshot_key
from workbench_app.solvers import sarnel, tilmore

ROOT = pathlib.Path(__file__).resolve().parent.parent


def solve(tmp_path, settings):
    output = tmp_path / "out.npz"
    tilmore.solve(Case.from_settings(settings), output)
    return np.load(output, allow_pickle=False), output


HELD_WALLS = {"left": {"kind": "wall", "heating": "temperature", "temperature_ratio": 1.0},
              "right": {"kind": "wall", "heating": "temperature", "temperature_ratio": 0.0}}


def test_a_heated_case_with_bodies_writes_the_body_heat_members_in_order(tmp_path):
    settings = {"width": 4.0, "height": 2.0, "resolution": 8, "steps": 20, "update_every": 8,
                "snapshot_steps": [10, 20], "heat": True, "boundaries": "channel",
                "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"}},
                "bodies": [{"center_x": 1.0, "center_y": 1.0, "diameter": 0.5, "thermal": "conducts",
                            "motion": "spring", "temperature_ratio": 0.5},
                           {"center_x": 2.5, "center_y": 1.0, "diameter": 0.5, "thermal": "flux", "flux_ratio": 1.0}]}
    archive, output = solve(tmp_path, settings)
    snapshots = [snapshot_key(f, s, 20) for s in (10, 20) for f in ("vorticity", "temperature")]
    after = ["snapshot_steps", "displacement", "coefficients", "body_velocity", "body_centers", "body_diameters",
             "body_shapes", "motions", "normalized_time", "time_basis", "motion", "convective_step", "body_method",
             "boundaries", "sides", "reynolds", "side_heat", "heat_left", "heat_right", "heat_bottom", "heat_top",
             "heated_lengths", "body_heat", "body_temperature", "body_perimeters", "body_thermal", "heating",
             "heat_numbers", "extent", "center"]
    with zipfile.ZipFile(output) as z:
        assert [i.filename for i in z.infolist()] == [name + ".npy" for name in snapshots + after]
    with archive as a:
        # D is the first body's diameter, 0.5: 16 nodes per unit length.
        for name, dtype, shape in [("body_heat", np.float32, (20, 2)), ("body_temperature", np.float32, (20, 2)),
                                   ("body_perimeters", np.float64, (2,)), (snapshot_key("temperature", 20, 20),
                                                                           np.float32, (32, 64))]:
            assert (a[name].dtype, a[name].shape) == (dtype, shape), name
        assert a["body_thermal"].tolist() == ["conducts", "flux"]
        assert a["body_perimeters"] == pytest.approx([math.pi, math.pi])  # perimeter over D
        # The flux body gives its flux over its outline every step: flux ratio × perimeter over D.
        assert np.allclose(a["body_heat"][:, 1], math.pi, rtol=1e-6)
        # The conducting body, started at θ = 0.5, cools in the stream at θ = 0.
        assert 0.0 < a["body_temperature"][-1, 0] < a["body_temperature"][0, 0] < 0.5


@pytest.mark.parametrize("resolution, steps, tolerance", [(6, 2400, 0.1)])
def test_a_held_cylinder_in_a_cross_flow_gives_the_published_nusselt_number(tmp_path, resolution, steps, tolerance):
    # Re = 10, Pr = 0.71, blockage D/H = 1/8: Churchill and Bernstein's correlation gives Nu = 1.838.
    reynolds, prandtl = 10.0, 0.71
    settings = {"width": 16.0, "height": 8.0, "resolution": resolution, "steps": steps, "update_every": steps // 4,
                "snapshot_steps": [steps], "heat": True, "reynolds": reynolds, "prandtl": prandtl,
                "boundaries": "channel", "initial_velocity": [1.0, 0.0],
                "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"},
                          "bottom": {"kind": "slip"}, "top": {"kind": "slip"}},
                "bodies": [{"center_x": 5.0, "center_y": 4.0, "diameter": 1.0, "thermal": "temperature",
                            "temperature_ratio": 1.0}]}
    archive, _ = solve(tmp_path, settings)
    pe = reynolds * prandtl
    expected = 0.3 + 0.62 * reynolds**0.5 * prandtl ** (1 / 3) / (1 + (0.4 / prandtl) ** (2 / 3)) ** 0.25 * (
        1 + (reynolds / 282000) ** 0.625) ** 0.8
    assert pe > 0.2 and expected == pytest.approx(1.838, abs=1e-3)
    with archive as a:
        nusselt = a["body_heat"][:, 0] / a["body_perimeters"][0]
        assert nusselt[-1] == pytest.approx(expected, rel=tolerance)
        assert abs(nusselt[-1] - nusselt[-steps // 10]) < 5e-3 * nusselt[-1]  # steady
        assert np.all(a["body_temperature"][:, 0] == 1.0)


@pytest.mark.parametrize("ratio", [0.25, 4.0])
def test_a_conducting_body_between_held_walls_conducts_as_its_conductivity_gives(tmp_path, ratio):
    # A cylinder of conductivity k in a square cell 3 D wide, held walls left and right, periodic top and bottom:
    # the mirror images in the held walls and the periodic copies make a square array of area share φ, whose
    # effective conductivity is 1 + 2φβ/(1 − φβ) with β = (k − 1)/(k + 1) (Rayleigh; the φ⁴ term is below 1e-4).
    settings = {"width": 3.0, "height": 3.0, "resolution": 8, "steps": 3000, "update_every": 1000,
                "snapshot_steps": [3000], "heat": True, "reynolds": 0.8, "prandtl": 1.0,
                "sides": {**HELD_WALLS, "bottom": {"kind": "periodic"}, "top": {"kind": "periodic"}},
                "bodies": [{"center_x": 1.5, "center_y": 1.5, "diameter": 1.0, "thermal": "conducts",
                            "conductivity_ratio": ratio, "temperature_ratio": 0.5}]}
    archive, _ = solve(tmp_path, settings)
    share, beta = math.pi / 4 / 9, (ratio - 1) / (ratio + 1)
    effective = 1 + 2 * share * beta / (1 - share * beta)
    with archive as a:
        rate = a["side_heat"][-1]
        assert rate[0] == pytest.approx(effective, rel=0.005) and rate[1] == pytest.approx(-effective, rel=0.005)
        # The body sits on the cell's mirror line between θ = 1 and θ = 0.
        assert a["body_temperature"][-1, 0] == pytest.approx(0.5, abs=1e-5)
        theta = a[snapshot_key("temperature", 3000, 3000)]
        # Antisymmetric about the cell's middle along x (nodes i ↔ 23 − i, walls half a spacing outside) and
        # symmetric about the body's row along y (periodic nodes j ↔ 24 − j).
        assert np.abs(theta + theta[:, ::-1] - 1.0).max() < 1e-5
        assert np.abs(theta - np.roll(theta[::-1], 1, axis=0)).max() < 1e-5


def test_the_heat_a_flux_body_gives_goes_through_the_sides_or_stays_in_the_fluid(tmp_path):
    settings = {"width": 3.0, "height": 3.0, "resolution": 8, "steps": 600, "update_every": 250,
                "snapshot_steps": [600], "heat": True, "reynolds": 0.8, "prandtl": 1.0, "precision": "double",
                "sides": {"left": {"kind": "wall", "heating": "temperature", "temperature_ratio": 0.0},
                          "right": {"kind": "wall", "heating": "temperature", "temperature_ratio": 0.0}},
                "bodies": [{"center_x": 1.2, "center_y": 1.4, "diameter": 1.0, "thermal": "flux", "flux_ratio": 1.0}]}
    case = Case.from_settings(settings).resolved()
    archive, _ = solve(tmp_path, settings)
    spread = sarnel.Heat(case, case.inlet_speed * case.resolution / case.reynolds, np.float64).spread
    with archive as a:
        theta = a[snapshot_key("temperature", 600, 600)].astype(np.float64)
        x = (np.arange(theta.shape[1]) + 0.5) / 8
        y = (np.arange(theta.shape[0]) + 0.5) / 8
        cx, cy = a["body_centers"][0]
        fluid = np.hypot(x[None, :] - cx, y[:, None] - cy) >= 0.5
        given = a["body_heat"].astype(np.float64).sum() * spread
        through_sides = a["side_heat"].astype(np.float64).sum() * spread
    stored = theta[fluid].sum()
    assert through_sides < -0.1 * given  # much of it has left through the cold walls
    assert given + through_sides == pytest.approx(stored, rel=1e-5)


@pytest.mark.parametrize("motion", ["prescribed", "fixed"])
def test_a_moving_conducting_body_carries_its_heat(tmp_path, motion):
    settings = {"width": 4.0, "height": 2.0, "resolution": 8, "steps": 400, "update_every": 150,
                "snapshot_steps": [400], "heat": True, "reynolds": 20, "prandtl": 1.0, "precision": "double",
                "sides": {"bottom": {"kind": "periodic"}, "top": {"kind": "periodic"}},
                "bodies": [{"center_x": 1.5, "center_y": 1.0, "diameter": 1.0, "thermal": "conducts",
                            "temperature_ratio": 1.0, "capacity_ratio": 10.0, "motion": motion,
                            "prescribed_amplitude": 1.0, "prescribed_frequency": 0.0625,
                            "prescribed_direction": "x"}]}
    archive, _ = solve(tmp_path, settings)
    with archive as a:
        theta = a[snapshot_key("temperature", 400, 400)].astype(np.float64)
        centre = a["body_centers"][0, 0] + a["displacement"][-1, 0, 0]
        warm = np.where(theta > 0.6, theta, 0.0)
        x = (np.arange(theta.shape[1]) + 0.5) / 8
        assert (warm.sum(axis=0) * x).sum() / warm.sum() == pytest.approx(centre, abs=0.5 / 8)
        assert a["body_temperature"][-1, 0] > 0.8
    if motion == "prescribed":
        assert centre > 2.2  # it has moved 0.83 D along +x



# A closed 3 D box with every wall held at `level` and a held cylinder below its middle at `level + rise`, weakly
# buoyant (Ra 10) and diffusive enough (ν = κ = 0.5) to be steady long before its last step.
def held_body_box(folder, level, rise):
    wall = {"kind": "wall", "heating": "temperature", "temperature_ratio": level}
    settings = {"width": 3.0, "height": 3.0, "resolution": 8, "steps": 3000, "update_every": 1500,
                "snapshot_steps": [3000], "save_velocity": True, "heat": True, "buoyancy": True, "rayleigh": 10.0,
                "reynolds": 0.8, "prandtl": 1.0, "precision": "double", "sides": dict.fromkeys(tilmore.SIDES, wall),
                "bodies": [{"center_x": 1.5, "center_y": 1.2, "diameter": 1.0, "thermal": "temperature",
                            "temperature_ratio": level + rise}]}
    archive, _ = solve(folder, settings)
    with archive as a:
        return (a["body_heat"][-1, 0], *(a[snapshot_key(f, 3000, 3000)].astype(np.float64)
                                         for f in ("velocity_x", "velocity_y", "temperature")))


@pytest.mark.parametrize("shift", [1.0, -1.0])
def test_a_box_with_a_held_body_depends_on_temperature_differences_only(tmp_path, shift):
    # Buoyancy measured from θ = 0 changed this flow by 0.18 U and the body's heat by 0.003 to 0.007.
    (tmp_path / "moved").mkdir()
    heat, ux, uy, theta = held_body_box(tmp_path, 0.0, 1.0)
    moved, mx, my, mtheta = held_body_box(tmp_path / "moved", shift, 1.0)
    assert heat == pytest.approx(5.48, abs=0.01)  # the cylinder's Nusselt number in this box
    assert moved == pytest.approx(heat, abs=1e-3)
    assert np.abs(mx - ux).max() < 1e-3 and np.abs(my - uy).max() < 1e-3
    assert np.abs(mtheta - shift - theta).max() < 2e-3


def test_a_box_and_a_body_held_at_one_temperature_come_to_rest(tmp_path):
    # It ran at 1.6 U, the body giving 1.8 of heat, when buoyancy was taken from θ = 0.
    heat, ux, uy, theta = held_body_box(tmp_path, 10.0, 0.0)
    assert np.hypot(ux, uy).max() < 2e-3
    assert abs(heat) < 0.01
    assert np.abs(theta - 10.0).max() < 1e-3


# Digests of whole archives of heated runs without bodies, made before the heat was coupled to bodies.
UNCHANGED = {
    "c6c8ec1e304ce680f64ef76e90cdd36fd02abe57bbf7cb565253e5a3bce530ba": {
        "width": 1.0, "height": 1.0, "resolution": 12, "inlet_speed": 0.05, "reynolds": 50, "steps": 60,
        "update_every": 25, "snapshot_steps": [30, 60], "save_velocity": True, "heat": True, "prandtl": 0.71,
        "rayleigh": 10000, "buoyancy": True,
        "sides": {"left": {"kind": "wall", "heating": "temperature", "temperature_ratio": 0.5},
                  "right": {"kind": "wall", "heating": "temperature", "temperature_ratio": -0.5}}},
    "13b66c8cc558357f4900418cd56b3a89dcb2d6dbfec7eafb84d7225eafd94adc": {
        "width": 3.0, "height": 1.0, "resolution": 8, "steps": 50, "update_every": 20, "snapshot_steps": [50],
        "precision": "double", "save_pressure": True, "heat": True, "prandtl": 2.0, "boundaries": "channel",
        "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"},
                  "bottom": {"kind": "wall", "heating": "flux", "flux_ratio": 1.0},
                  "top": {"kind": "wall", "heating": "temperature", "temperature_ratio": 1.0}}},
}


@pytest.mark.parametrize("digest", list(UNCHANGED))
def test_heated_runs_without_bodies_write_the_same_archive_as_before(tmp_path, digest, archive_digest):
    _, output = solve(tmp_path, UNCHANGED[digest])
    assert archive_digest(output) == digest


CHANNEL = {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"}}

# Digests of whole archives of heated runs with bodies, made while the heat with bodies still moved through
# sarnel's Heat object each step: held and flux bodies standing still, a conducting one that makes heat, a moving
# conducting body carrying its heat beside a held one, spring bodies in two groups in interleaved case order, and a
# free turning outline under penalisation; float and double.
WITH_BODIES = {
    "7a38b24f57552ef9c154b0a63c1c265c8d8096df1cbae5ca27a7f725ad987850": {
        "width": 4.0, "height": 2.0, "resolution": 8, "steps": 30, "update_every": 10, "snapshot_steps": [15, 30],
        "heat": True, "buoyancy": True, "rayleigh": 1000.0, "boundaries": "channel", "initial_velocity": [1.0, 0.0],
        "save_velocity": True, "sides": CHANNEL,
        "bodies": [{"center_x": 1.0, "center_y": 1.0, "diameter": 0.5, "thermal": "temperature",
                    "temperature_ratio": 1.0},
                   {"center_x": 2.4, "center_y": 1.1, "diameter": 0.5, "shape": "outline",
                    "outline": [[-0.2, -0.2], [0.2, -0.2], [0.2, 0.2], [-0.2, 0.2]], "thermal": "flux",
                    "flux_ratio": 1.0}]},
    "4b6db7a2db5945fa6014e47bd7cb02ffa38b926c517eb9c7016295641fa87e6a": {
        "width": 3.0, "height": 3.0, "resolution": 8, "steps": 40, "update_every": 15, "snapshot_steps": [20, 40],
        "heat": True, "buoyancy": True, "rayleigh": 500.0, "reynolds": 0.8, "prandtl": 1.0, "precision": "double",
        "sides": {**HELD_WALLS, "bottom": {"kind": "periodic"}, "top": {"kind": "periodic"}},
        "bodies": [{"center_x": 1.5, "center_y": 1.4, "diameter": 1.0, "thermal": "conducts",
                    "conductivity_ratio": 4.0, "capacity_ratio": 2.0, "source_ratio": 0.5,
                    "temperature_ratio": 0.5}]},
    "fa57eb7196469bd9227efb74c3b6f73ca769eedf35f89077045d671b9de226be": {
        "width": 4.0, "height": 2.0, "resolution": 8, "steps": 40, "update_every": 15, "snapshot_steps": [40],
        "heat": True, "reynolds": 20, "prandtl": 1.0, "precision": "double", "save_pressure": True,
        "sides": {"bottom": {"kind": "periodic"}, "top": {"kind": "periodic"}},
        "bodies": [{"center_x": 1.5, "center_y": 1.0, "diameter": 1.0, "thermal": "conducts",
                    "temperature_ratio": 1.0, "capacity_ratio": 10.0, "motion": "prescribed",
                    "prescribed_amplitude": 1.0, "prescribed_frequency": 0.0625, "prescribed_direction": "x"},
                   {"center_x": 3.0, "center_y": 1.0, "diameter": 0.5, "thermal": "temperature",
                    "temperature_ratio": 0.5}]},
    "a7750c10a01d9b6af2f822540a06f1792861cdc39ffcd7e6df3ce16905aa44ff": {
        "width": 4.0, "height": 2.0, "resolution": 8, "steps": 30, "update_every": 10, "snapshot_steps": [10, 30],
        "heat": True, "buoyancy": True, "rayleigh": 1000.0, "boundaries": "channel", "initial_velocity": [1.0, 0.0],
        "sides": CHANNEL,
        "bodies": [{"center_x": 1.0, "center_y": 1.0, "diameter": 0.5, "thermal": "conducts", "motion": "spring",
                    "temperature_ratio": 1.0},
                   {"center_x": 2.0, "center_y": 0.9, "diameter": 0.75, "thermal": "flux", "flux_ratio": 2.0,
                    "motion": "spring"},
                   {"center_x": 3.0, "center_y": 1.1, "diameter": 0.5, "thermal": "insulated", "motion": "spring"}]},
    "3e757292501e9925ebb2992cebb457b2062e705a8a7f6673ae2403a68c956f86": {
        "width": 3.0, "height": 3.0, "resolution": 8, "steps": 30, "update_every": 10, "snapshot_steps": [30],
        "heat": True, "buoyancy": True, "rayleigh": 1000.0, "reynolds": 5.0, "body_method": "brinkman",
        "sides": HELD_WALLS, "gravity_number": 0.5,
        "bodies": [{"center_x": 1.5, "center_y": 1.6, "diameter": 0.8, "shape": "outline",
                    "outline": [[-0.4, -0.2], [0.4, -0.2], [0.4, 0.2], [-0.4, 0.2]], "thermal": "conducts",
                    "motion": "free", "rotates": True, "mass_ratio": 2.0, "temperature_ratio": 0.8}]},
}


@pytest.mark.parametrize("digest", list(WITH_BODIES))
def test_heated_runs_with_bodies_write_the_same_archive_as_before(tmp_path, digest, archive_digest):
    _, output = solve(tmp_path, WITH_BODIES[digest])
    assert archive_digest(output) == digest


# The archive of the case below at any thread count, as the heat with bodies gave it through sarnel's Heat.
THREADED = "be15134623152d6afa977a0a7ec5f740d128bdc52ff6eff667c31bc6cbdf6159"


def test_a_heated_run_with_bodies_is_the_same_for_any_thread_count(tmp_path, archive_digest):
    # 192 × 96 nodes: above the size from which the heat lattice's sweeps use several threads.
    settings = {"width": 8.0, "height": 4.0, "resolution": 24, "steps": 12, "update_every": 5, "heat": True,
                "buoyancy": True, "rayleigh": 1000.0, "boundaries": "channel", "initial_velocity": [1.0, 0.0],
                "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"}},
                "bodies": [{"center_x": 2.0, "center_y": 2.0, "diameter": 1.0, "thermal": "conducts",
                            "temperature_ratio": 1.0, "motion": "spring"},
                           {"center_x": 4.5, "center_y": 1.6, "diameter": 1.0, "thermal": "flux", "flux_ratio": 1.0}]}
    case = tmp_path / "case.json"
    case.write_text(json.dumps(settings), encoding="utf-8")
    digests = set()
    for threads in (1, 3, 8):
        output = tmp_path / f"out{threads}.npz"
        env = {**os.environ, "OMP_NUM_THREADS": str(threads), "PYTHONPATH": str(ROOT)}
        subprocess.run([sys.executable, "-m", "workbench_app.solvers", "tilmore", str(case), str(output)], env=env,
                       check=True, capture_output=True, cwd=tmp_path)
        digests.add(archive_digest(output))
    assert digests == {THREADED}
