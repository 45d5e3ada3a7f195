"""Bodies in the 3D run: their grouping, the identities of the coupling and the motion through drovane.solve, the
histories in case order, contacts with a wall, and the drag of a fixed sphere."""

import math
import os

import numpy as np
import pytest
from thread_counts import outputs_at

from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q

PERIODIC = tuple(Side("periodic") for _ in q.SIDES)
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
COLUMNS = ["radius", "reach", "area", "volume", "mass", "inertia", "inverse_inertia", "stiffness", "damping",
           "angular", "amplitude", "axis", "rotates", "center", "origin"]


def sides(**kinds):
    return tuple(kinds.get(name, Side("periodic")) for name in q.SIDES)


def still_box(bodies, **changes):
    """A periodic 3 × 2 × 2 box at 12 nodes per D whose fluid starts at rest."""
    return d.Case3D(**{"size": (3.0, 2.0, 2.0), "sides": PERIODIC, "resolution": 12, "steps": 6, "chunk": 3,
                       "precision": "double", "bodies": tuple(bodies), **changes})


def grouped(case, real=np.float64, warm=False, block=0):
    b = case.blocks[block]
    return d.make_groups(b, [d.body_parameters(b, body) for body in b.bodies], real, warm)


def cube(size=1.0):
    half = size / 2
    return d.sampled(lambda x, y, z: np.maximum(np.maximum(abs(x), abs(y)), abs(z)) - half, (-half,) * 3,
                     (half,) * 3, 1 / 8, size ** 3, size ** 2 / 6 * np.eye(3), half * math.sqrt(3))


# ---- groups ----

def test_groups_in_order_of_first_appearance_with_their_columns_and_start_states():
    bodies = [d.Body3D((0.8, 1.0, 1.0), diameter=0.5, motion="free"),
              d.Body3D((1.5, 1.0, 1.0), diameter=0.5, motion="fixed"),
              d.Body3D((2.2, 1.0, 1.0), diameter=0.5, motion="free", rotates=False)]
    members, groups, states = grouped(still_box(bodies), np.float32)
    assert members == [[0, 2], [1]]
    assert list(groups[0]) == COLUMNS + ["window", "code", "turns", "samples", "law"]
    assert groups[0]["law"] is groups[1]["law"]
    np.testing.assert_array_equal(groups[0]["law"][0], np.float32(d.surface_law(still_box(bodies).blocks[0].viscosity)[0]))
    assert all(groups[0][name].dtype == np.float32 for name in COLUMNS)
    assert groups[0]["code"].dtype == np.int_ and list(groups[0]["code"]) == [3, 3]
    assert groups[0]["turns"] is True and groups[1]["turns"] is False and groups[0]["samples"] is None
    assert groups[0]["inertia"].shape == (2, 3, 3) and groups[1]["center"].shape == (1, 3)
    assert list(states[0]) == ["velocity", "displacement", "acceleration", "residual", "spin", "spin_rate",
                               "orientation"]
    np.testing.assert_array_equal(states[0]["orientation"], [[1, 0, 0, 0]] * 2)
    assert all(not states[0][k].any() for k in list(states[0])[:-1])


def test_a_prescribed_body_starts_at_its_peak_speed_and_a_spring_at_rest():
    bodies = [d.Body3D((1.0, 1.0, 1.0), diameter=0.5, motion="prescribed", amplitude=0.2, frequency=0.5,
                       direction=(0.0, 3.0, 4.0)),
              d.Body3D((2.0, 1.0, 1.0), diameter=0.5, motion="spring", amplitude=0.2, frequency=0.5)]
    case = still_box(bodies)
    _, groups, states = grouped(case)
    p = d.body_parameters(case.blocks[0], bodies[0])
    assert len(groups) == 1
    peak = p["amplitude"] * p["angular"]
    np.testing.assert_allclose(states[0]["velocity"], [[0.0, 0.6 * peak, 0.8 * peak], [0.0, 0.0, 0.0]], rtol=1e-15)


def test_a_sampled_solid_and_a_sphere_of_equal_windows_fall_into_different_groups():
    solid = cube()
    bodies = [d.Body3D((1.0, 1.0, 1.0), diameter=1.0, solid=solid), d.Body3D((2.0, 1.0, 1.0), diameter=1.0)]
    case = still_box(bodies)
    shapes = [d.body_parameters(case.blocks[0], b) for b in bodies]
    assert shapes[0]["window"] == shapes[1]["window"]
    members, groups, _ = grouped(case)
    assert members == [[0], [1]]
    assert "sample_start" not in groups[1] and groups[1]["samples"] is None
    nodes = shapes[0]["nodes"]
    np.testing.assert_array_equal(groups[0]["samples"], [np.asarray(solid.distance) * nodes])
    np.testing.assert_array_equal(groups[0]["sample_start"], [np.asarray(solid.start) * nodes])
    np.testing.assert_array_equal(groups[0]["sample_step"], [solid.step * nodes])
    assert list(groups[0])[-2:] == ["sample_start", "sample_step"]


def test_heat_columns_only_when_warm():
    case = still_box([d.Body3D((1.5, 1.0, 1.0), diameter=0.5)])
    _, cold, _ = grouped(case)
    _, warm, _ = grouped(case, warm=True)
    columns = list(d.body_columns(list(case.blocks[0].bodies)))
    assert not set(columns) & set(cold[0])
    assert list(warm[0])[len(cold[0]):] == columns
    assert all(warm[0][name].dtype == np.float64 and warm[0][name].shape == (1,) for name in columns)


# ---- identities through solve ----

@pytest.mark.parametrize("motion, walls", [("fixed", "none"), ("spring", "none"), ("free", "none"),
                                           ("prescribed", "none"), ("fixed", "log")])
def test_a_body_at_rest_in_fluid_at_rest_feels_nothing(motion, walls):
    body = d.Body3D((1.5, 1.0, 1.0), diameter=0.75, motion=motion, amplitude=0.0, frequency=0.4)
    # With the wall model, walls at the bottom and the top so that the box walls' model acts too.
    box = {"wall_model": walls, "sides": sides(bottom=Side("wall"), top=Side("wall"))} if walls == "log" else {}
    h = d.solve(still_box([body], **box))
    assert list(h) == ["displacement", "orientation", "spin", "velocity", "coefficients", "time"]
    for name in ("displacement", "spin", "velocity", "coefficients"):
        assert not h[name].any(), name
    np.testing.assert_array_equal(h["orientation"], np.broadcast_to([1.0, 0, 0, 0], (6, 1, 4)))


def test_a_prescribed_body_follows_its_sine_exactly():
    body = d.Body3D((1.5, 1.0, 1.0), diameter=0.75, motion="prescribed", amplitude=0.1, frequency=2.0,
                    direction=(0.0, 1.0, 0.0))
    case = still_box([body], steps=12, chunk=5)
    block = case.blocks[0]
    p = d.body_parameters(block, body)
    h = d.solve(case)
    steps = np.arange(1, 13)
    swing = p["amplitude"] * np.sin(p["angular"] * steps)
    rate = p["amplitude"] * p["angular"] * np.cos(p["angular"] * steps)
    np.testing.assert_allclose(h["displacement"][:, 0, 1], swing / block.resolution, rtol=1e-15, atol=1e-18)
    np.testing.assert_allclose(h["velocity"][:, 0, 1], rate / block.speed, rtol=1e-15, atol=1e-18)
    assert not h["displacement"][:, 0, [0, 2]].any()
    np.testing.assert_allclose(h["time"], steps * case.time_step, rtol=1e-15)


def test_a_stream_pushes_a_fixed_sphere_downstream_only():
    h = d.solve(still_box([d.Body3D((1.5, 1.0, 1.0), diameter=0.75, motion="fixed")], start=(1.0, 0.0, 0.0)))
    c = h["coefficients"][:, 0]
    assert (c[:, 0] > 0).all()
    np.testing.assert_allclose(c[:, 1:], 0.0, atol=1e-9 * c[:, 0].max())


def test_the_wall_model_at_a_fixed_sphere_and_at_the_channel_walls():
    wall = Side("wall")
    forces = {}
    for model in ("none", "log"):
        case = d.Case3D(size=(4.0, 2.5, 3.0), sides=sides(left=Side("inlet"), right=Side("outlet"), bottom=wall,
                                                           top=wall), resolution=8, reynolds=5000.0, steps=60,
                        chunk=30, precision="double", wall_model=model, start=(1.0, 0.0, 0.0),
                        bodies=(d.Body3D((1.5, 1.25, 1.5), diameter=1.0, motion="fixed"),))
        forces[model] = d.solve(case)["coefficients"][:, 0]
    assert np.isfinite(forces["log"]).all() and forces["log"][:, 0].mean() > 0
    # The modelled layer slips where the plain coupling holds the fluid: the drag changes.
    assert not np.allclose(forces["log"][:, 0], forces["none"][:, 0], rtol=1e-3)


def test_a_spring_mounted_sphere_in_still_fluid_oscillates_at_its_natural_frequency():
    # The stiffness is set from the mass with the sphere's potential-flow added mass, half its volume of fluid, so
    # the period is 1 / frequency. A kick of the fluid at the sphere starts it; the oscillation is regular. The
    # Stokes layer adds to the fluid that moves with it: Stokes's solution for an oscillating sphere, added mass
    # ½ + 9δ/4a with δ = √(2ν/ω), 0.13 a here, makes the period 5.5 % longer. The layer is thinner than a
    # spacing (0.6 at 10 nodes per D), which adds more: the period is about 12 % longer at 10 nodes per D and
    # 10 % at 16 (bench/sphere_forces3d.py oscillating follows the force against Stokes's solution).
    body = d.Body3D((1.5, 1.5, 1.5), diameter=1.0, motion="spring", mass_ratio=2.0, frequency=0.4,
                    direction=(1.0, 0.0, 0.0))
    case = d.Case3D(size=(3.0, 3.0, 3.0), sides=PERIODIC, resolution=10, reynolds=200.0, steps=1500, chunk=1500,
                    precision="double", bodies=(body,))
    p = d.body_parameters(case.blocks[0], body)
    natural = 2 * np.pi / math.sqrt(p["stiffness"] / (p["mass"] + 0.5 * p["volume"]))
    assert natural == pytest.approx(1 / 0.4 / case.time_step)

    def kick(x, y, z):
        return ((0.5 * np.exp(-((x - 1.5) ** 2 + (y - 1.5) ** 2 + (z - 1.5) ** 2) / 0.1), 0 * y, 0 * z), 0.0)

    x = d.solve(case, initial=kick)["displacement"][:, 0]
    assert np.abs(x[:, 1:]).max() < 1e-12 * np.abs(x[:, 0]).max()
    crossings = np.nonzero(np.diff(np.sign(x[100:, 0])))[0]
    periods = 2 * np.diff(crossings)
    assert len(periods) >= 3 and periods.max() - periods.min() <= 0.01 * periods.mean()
    assert 1.05 * natural < periods.mean() < 1.15 * natural


THREADED = """
import hashlib, sys
sys.path.insert(0, {root!r})
import numpy as np
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q
wall, periodic = Side("wall"), Side("periodic")
# Windows of more than 16384 nodes, so that the bodies' loops run on several threads.
case = d.Case3D(size=(3.0, 2.0, 2.0), sides=(periodic, periodic, wall, wall, periodic, periodic), resolution=24,
                steps=6, chunk=3, start=(1.0, 0.0, 0.0), wall_model="log",
                bodies=(d.Body3D((0.8, 1.0, 1.0), diameter=0.9, motion="free"),
                        d.Body3D((2.2, 1.0, 1.0), diameter=0.9, motion="fixed")))
digest = hashlib.sha256()
h = d.solve(case, observe_flows=lambda done, flows, output: [digest.update(np.ascontiguousarray(f).tobytes())
                                                           for fields in flows for f in fields] and False)
assert len(h["time"]) == 6
for name in h:
    digest.update(np.ascontiguousarray(h[name]).tobytes())
print(digest.hexdigest())
"""


def test_results_with_bodies_and_the_wall_model_do_not_depend_on_the_thread_count():
    assert len(outputs_at(THREADED.format(root=ROOT))) == 1


# ---- histories ----

def nested_bodies(**changes):
    """Three prescribed bodies in a refined middle: 0 and 2 share a group, 1 has a larger window."""
    move = dict(motion="prescribed", amplitude=0.05, frequency=1.0)
    return d.Case3D(**{"size": (12.0, 3.5, 3.5), "sides": sides(left=Side("inlet"), right=Side("outlet")),
                       "resolution": 8, "steps": 4, "chunk": 3,
                       "precision": "double",
                       "regions": (q.Region((3.8, 0.9, 0.9), (6.7, 2.6, 2.6), 1),),
                       "bodies": (d.Body3D((4.8, 1.75, 1.75), diameter=1.0, direction=(1, 0, 0), **move),
                                  d.Body3D((8.5, 1.75, 1.75), diameter=1.5, direction=(0, 1, 0), **move),
                                  d.Body3D((6.0, 1.75, 1.75), diameter=1.0, direction=(0, 0, 1), **move)),
                       **changes})


def test_bodies_in_several_blocks_come_back_in_case_order():
    case = nested_bodies()
    homes = {n: b for b in case.blocks for n in b.numbers}
    block = homes[0]
    members, _, _ = d.make_groups(block, [d.body_parameters(block, body) for body in block.bodies], np.float64)
    assert block.level == 1 and [block.numbers[i] for m in members for i in m] == [0, 2, 1]
    h = d.solve(case)
    assert h["displacement"].shape == (4, 3, 3)
    for n, body in enumerate(case.bodies):
        block = homes[n]
        p = d.body_parameters(block, body)
        levels = 2 ** block.level  # the finer block's last step of each root step
        swing = p["amplitude"] * np.sin(p["angular"] * levels * np.arange(1, 5)) / block.resolution
        np.testing.assert_allclose(h["displacement"][:, n], swing[:, None] * p["axis"], rtol=1e-12, atol=1e-15)


def test_a_run_stopped_early_has_histories_as_long_as_its_steps():
    case = still_box([d.Body3D((1.5, 1.0, 1.0), diameter=0.75)], steps=9, chunk=3)
    h = d.solve(case, observe=lambda done, fields: done >= 6)
    assert all(len(v) == 6 for v in h.values())
    assert h["time"][-1] == pytest.approx(6 * case.time_step)


def test_a_chunk_output_holds_the_bodies_of_each_block_over_its_steps():
    case = still_box([d.Body3D((1.0, 1.0, 1.0), diameter=0.75), d.Body3D((2.0, 1.0, 1.0), diameter=0.75)],
                     steps=5, chunk=5)
    seen = []
    d.solve(case, observe_flows=lambda done, flows, output: seen.append(output))
    (output,) = seen
    assert {name: value.shape for name, value in output[0].items()} == {
        "displacement": (5, 2, 3), "force": (5, 2, 3), "orientation": (5, 2, 4), "spin": (5, 2, 3),
        "velocity": (5, 2, 3)}


# ---- contact ----

def test_a_free_sphere_falling_onto_the_bottom_wall_comes_to_rest_at_its_contact_gap():
    wall = Side("wall")
    body = d.Body3D((1.0, 0.75, 1.0), diameter=0.75, motion="free", mass_ratio=2.0, rotates=False)
    case = d.Case3D(size=(2.0, 2.0, 2.0), sides=sides(bottom=wall, top=wall), resolution=12, steps=1500,
                    chunk=500, precision="double", gravity=(0.0, -1.0, 0.0), gap_nodes=2.5, bodies=(body,))
    block = case.blocks[0]
    p = d.body_parameters(block, body)
    h = d.solve(case)
    centre = p["center"][1] + h["displacement"][:, 0, 1] * block.resolution
    # keep_apart holds the centre at reach + gap_nodes + gap_fraction × reach above the wall half a node below 0;
    # the gap is set above the wall distance at which the run stops a body.
    rest = -0.5 + p["reach"] + case.gap_nodes + case.gap_fraction * p["reach"]
    assert centre.min() >= rest - 1e-9
    np.testing.assert_allclose(centre[-100:], rest, atol=1e-6)
    assert abs(h["velocity"][-1, 0, 1]) < 1e-6


def test_a_free_sphere_falling_without_contacts_stops_the_run_at_the_bottom_wall():
    wall = Side("wall")
    body = d.Body3D((1.0, 0.75, 1.0), diameter=0.75, motion="free", mass_ratio=2.0, rotates=False)
    case = d.Case3D(size=(2.0, 2.0, 2.0), sides=sides(bottom=wall, top=wall), resolution=12, steps=1500,
                    chunk=500, precision="double", gravity=(0.0, -1.0, 0.0), contact="none", bodies=(body,))
    with pytest.raises(RuntimeError, match=r"^Body 1 reached the bottom side during steps \d+–\d+\.$"):
        d.solve(case)


# ---- drag ----

def sphere_in_a_stream(reynolds, resolution=8, steps=2400):
    """A fixed sphere of diameter D in a uniform stream from an inlet to an outlet, the sides across periodic."""
    return d.Case3D(size=(8.0, 3.0, 3.0), sides=sides(left=Side("inlet"), right=Side("outlet")),
                    resolution=resolution, reynolds=reynolds, steps=steps, chunk=steps, start=(1.0, 0.0, 0.0),
                    bodies=(d.Body3D((3.0, 1.5, 1.5), diameter=1.0, motion="fixed"),))


def test_the_drag_of_a_fixed_sphere_at_reynolds_20_and_100():
    # The standard drag curve, 24/Re (1 + 0.1935 Re^0.6305): 2.73 at Re 20 and 1.09 at Re 100. The box's sides
    # across, periodic and 3 D apart, make the sphere one of a row 3 D apart, whose blockage adds drag: the run
    # gives 1.26 and 1.36 times the curve at 8 nodes per D. In a box 7 D wide (and 12 D long, the sphere 4 D from
    # the inlet) the coefficient at Re 20 is 2.92 at 8 nodes per D and 2.85 at 12 and 16; bench/sphere_drag3d.py
    # follows it with resolution and box width.
    drag = {}
    for reynolds in (20.0, 100.0):
        c = d.solve(sphere_in_a_stream(reynolds))["coefficients"][:, 0]
        drag[reynolds] = c[-800:, 0].mean()
        published = 24.0 / reynolds * (1.0 + 0.1935 * reynolds ** 0.6305)
        assert 1.15 * published < drag[reynolds] < 1.5 * published, (reynolds, drag[reynolds], published)
        np.testing.assert_allclose(c[-800:, 1:], 0.0, atol=1e-3 * drag[reynolds])
    assert drag[20.0] > 2.0 * drag[100.0]
