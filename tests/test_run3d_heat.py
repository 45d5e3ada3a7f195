"""Heat in the 3D run through drovane.solve: conduction between held walls, buoyancy, the heat histories across
chunks, the temperature that observers get, the finite test of the side heat and the wall model."""

import os

import numpy as np
import pytest
from thread_counts import outputs_at

from workbench_app.core.case import Side
from workbench_app.solvers import calvex as h
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

P = Side("periodic")
HOT = Side("wall", heating="temperature", temperature_ratio=1.0)
COLD = Side("wall", heating="temperature", temperature_ratio=0.0)


def conducting(**changes):
    """A still box of 8 × 8 × 8 nodes, θ held at 1 on the left and 0 on the right, periodic across y and z."""
    return d.Case3D(**{"heat": True, "buoyancy": False, "size": (1.0, 1.0, 1.0), "resolution": 8,
                       "reynolds": 2.0, "sides": (HOT, COLD, P, P, P, P), "steps": 1500, "chunk": 500,
                       "precision": "double", **changes})


@pytest.mark.parametrize("precision, turbulence, tolerance", [
    ("double", "none", 1e-10),
    ("single", "none", 2e-5),
    ("double", "smagorinsky", 1e-10),  # at rest the eddy viscosity vanishes: the same conduction per node
])
def test_conduction_between_held_walls_gives_the_linear_profile_and_the_exact_flux(precision, turbulence,
                                                                                   tolerance):
    case = conducting(precision=precision, turbulence=turbulence)
    seen = []
    histories = d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature()))
    n = case.blocks[0].grid[0]
    # The held walls lie half a spacing beyond the outermost nodes.
    exact = 1 - (np.arange(n) + 0.5) / n
    np.testing.assert_allclose(seen[-1], np.broadcast_to(exact[:, None, None], seen[-1].shape), atol=tolerance)
    # k·ΔT·A/L over k·ΔT·D with A = D², L = D: one in through the left, one out through the right.
    np.testing.assert_allclose(histories["side_heat"][-1], [1, -1, 0, 0, 0, 0], atol=50 * tolerance)
    assert histories["side_heat"].dtype == (np.float64 if precision == "double" else np.float32)


def test_a_flux_wall_against_a_held_one_gives_its_flux_and_the_slope_it_drives():
    flux = Side("wall", heating="flux", flux_ratio=2.0)
    case = conducting(sides=(flux, COLD, P, P, P, P), steps=3000, chunk=3000)
    seen = []
    histories = d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature()))
    # q = k·ΔT/D · 2 in and out again; θ falls by 2 per D towards the held wall half a spacing beyond the last node.
    np.testing.assert_allclose(histories["side_heat"][-1], [2, -2, 0, 0, 0, 0], rtol=1e-9, atol=1e-12)
    n = case.blocks[0].grid[0]
    np.testing.assert_allclose(seen[-1][:, 0, 0], 2 * (n - 0.5 - np.arange(n)) / n, rtol=1e-9)


def test_a_stably_layered_box_holds_its_buoyancy_by_the_hydrostatic_pressure():
    # Hot above cold under gravity along −y: the fluid stays at rest and the density rises downwards by
    # 3·lift·θ per spacing, c² = 1/3 balancing the buoyant pull.
    case = conducting(sides=(P, P, COLD, HOT, P, P), buoyancy=True, rayleigh=1.0, steps=3000, chunk=3000)
    lift = h.Heat(case, case.blocks[0], np.float64, []).lift
    assert lift[0] == lift[2] == 0 and lift[1] > 0
    seen = []
    d.solve(case, observe_flows=lambda done, flows, output, temperature: seen.append((flows[0][0], temperature())))
    excess, theta = seen[-1]
    e, t = excess[0, :, 0], theta[0, :, 0]
    np.testing.assert_allclose(np.diff(e), 3 * lift[1] * 0.5 * (t[1:] + t[:-1]), rtol=1e-3)
    without = conducting(sides=(P, P, COLD, HOT, P, P), steps=3000, chunk=3000)
    d.solve(without, observe_flows=lambda done, flows, output, temperature: seen.append(flows[0][0]))
    assert np.abs(seen[-1]).max() < 1e-12


def raw_and_smoothed(chunk, stops_at=None, steps=40):
    """The per-step side heat the chunks report and the histories' side heat of the same run."""
    case = conducting(steps=steps, chunk=chunk)
    raw = []
    histories = d.solve(case, stops_at=stops_at,
                        observe_flows=lambda done, flows, output, temperature: raw.append(output[0]["side_heat"]))
    return np.concatenate(raw), histories["side_heat"]


def test_heat_histories_are_smoothed_across_chunk_boundaries():
    raw, smoothed = raw_and_smoothed(7)
    assert raw.shape == smoothed.shape == (40, 6)
    # Each step's entry is the mean of its raw value and the one before, also where a chunk began.
    np.testing.assert_array_equal(smoothed[1:], (raw[1:] + raw[:-1]) / 2)
    np.testing.assert_array_equal(smoothed[0], raw[0])
    for chunk, stops in [(40, None), (13, None), (40, [5, 6, 21])]:
        assert np.array_equal(raw_and_smoothed(chunk, stops)[1], smoothed)


def test_a_run_stopped_early_has_heat_histories_as_long_as_its_steps():
    case = conducting(steps=100, chunk=30)
    seen = []
    histories = d.solve(case, observe=lambda done, fields, temperature: seen.append(done) or done >= 60)
    assert seen == [30, 60]
    assert histories["side_heat"].shape == (60, 6) and histories["time"].shape == (60,)
    np.testing.assert_allclose(histories["time"], case.time_step * np.arange(1, 61))


def test_the_temperature_function_is_new_arrays_and_only_while_its_observer_runs():
    kept = []

    def observe(done, fields, temperature):
        a, b = temperature(), temperature(0)
        assert a is not b and np.array_equal(a, b)
        a[...] = 7.0
        assert not np.array_equal(temperature(), a)
        with pytest.raises(IndexError, match="^There is no block 1.$"):
            temperature(1)
        kept.append(temperature)

    d.solve(conducting(steps=4, chunk=2), observe=observe)
    with pytest.raises(RuntimeError, match="only while the observer that was given it runs"):
        kept[0]()


def test_a_nonfinite_side_heat_names_the_steps_of_its_chunk():
    # The flow stays finite; the heat that a huge flux drives overflows in single precision.
    flux = Side("wall", heating="flux", flux_ratio=3e38)
    case = conducting(sides=(flux, COLD, P, P, P, P), precision="single", steps=40, chunk=10)
    seen = []
    with pytest.raises(RuntimeError, match="^The solution became nonfinite during steps 1\u201310.$"):
        d.solve(case, observe_flows=lambda *args: seen.append(args[0]))
    assert seen == []


def nested_conduction(**changes):
    """A box 3 × 1 × 1 at 8 nodes per D with a level-1 block across y and z in the middle third."""
    return conducting(size=(3.0, 1.0, 1.0), resolution=16, reynolds=0.25, steps=400, chunk=400,
                      regions=(q.Region((1.0, 0.25, 0.25), (2.0, 0.75, 0.75), 1),), **changes)


@pytest.mark.parametrize("precision, turbulence, tolerance", [
    ("double", "none", 1e-8),
    ("single", "smagorinsky", 2e-6),
])
def test_conduction_across_a_refined_block_keeps_the_linear_profile_and_the_exact_flux(precision, turbulence,
                                                                                       tolerance):
    case = nested_conduction(precision=precision, turbulence=turbulence)
    seen = []
    histories = d.solve(case, observe=lambda done, fields, temperature: seen.append((temperature(0), temperature(1))))
    coarse, fine = seen[-1]
    outer, inner = case.blocks
    assert inner.joined == ["left", "right"]
    n = outer.grid[0]
    # The coarse nodes outside the fine block, and the fine region's nodes at their places in coarse spacings.
    keep = np.ones(n, bool)
    keep[slice(*inner.covered[0])] = False
    exact = 1 - (np.arange(n) + 0.5) / n
    assert np.abs(coarse - exact[:, None, None])[keep].max() < tolerance
    i = np.arange(*inner.region[0])
    at = inner.covered[0][0] + (i - inner.region[0][0]) / 2 - 0.25
    region = tuple(slice(*r) for r in inner.region)
    assert np.abs(fine[region] - (1 - (at + 0.5) / n)[:, None, None]).max() < tolerance
    # A = D², L = 3 D: a third in on the left, out on the right, counted once although both blocks touch the walls.
    np.testing.assert_allclose(histories["side_heat"][-1], [1 / 3, -1 / 3, 0, 0, 0, 0], atol=50 * tolerance)


def test_a_stably_layered_box_with_a_refined_layer_holds_its_buoyancy_in_both_blocks():
    # The blocks' buoyancy per unit heat differs in lattice units; the values passed between them carry the heat
    # at the same physical velocity, so both stay at rest in their own hydrostatic balance.
    case = conducting(size=(1.0, 3.0, 1.0), resolution=16, reynolds=0.25, sides=(P, P, COLD, HOT, P, P), buoyancy=True,
                      rayleigh=0.01, steps=400, chunk=400, regions=(q.Region((0.25, 1.0, 0.25), (0.75, 2.0, 0.75), 1),))
    seen = []
    d.solve(case, observe_flows=lambda done, flows, output, temperature: seen.append(
        [(flows[n][0], temperature(n)) for n in range(len(flows))]))
    outer, inner = case.blocks
    keep = np.ones(outer.grid[1] - 1, bool)  # coarse spacings that do not reach into the fine block's cover
    keep[inner.covered[1][0] - 1:inner.covered[1][1]] = False
    for number, (excess, theta) in enumerate(seen[-1]):
        block = case.blocks[number]
        lift = h.Heat(case, block, np.float64, []).lift[1]
        region = tuple(slice(*r) for r in block.region)
        e, t = excess[region][0, :, 0], theta[region][0, :, 0]
        ratio = np.diff(e) / (3 * lift * 0.5 * (t[1:] + t[:-1]))
        np.testing.assert_allclose(ratio if number else ratio[keep], 1.0, rtol=3e-3)


RUN = """
import hashlib, sys
sys.path.insert(0, {root!r})
import numpy as np
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d, quellit as q
P = Side("periodic")
case = d.Case3D(heat=True, rayleigh=1e4, size=(2.5, 1.0, 1.0), resolution=64, turbulence="smagorinsky",
                sides=(P, P, Side("wall", heating="temperature", temperature_ratio=1.0),
                       Side("wall", heating="flux", flux_ratio=-1.0), P, P), steps=3, chunk=3,
                regions=(q.Region((1.0, 0.25, 0.25), (1.5, 0.75, 0.75), 1),))
digest = hashlib.sha256()
def look(done, flows, output, temperature):
    for number in range(len(flows)):
        digest.update(np.ascontiguousarray(temperature(number)).tobytes())
    for fields in flows:
        for f in fields:
            digest.update(np.ascontiguousarray(f).tobytes())
h = d.solve(case, initial=lambda x, y, z: ((np.sin(6 * y), np.cos(5 * z) + 0 * x, 0.1 + 0 * z), 0.0),
            observe_flows=look)
digest.update(h["side_heat"].tobytes())
print(digest.hexdigest())
"""


def test_heated_results_do_not_depend_on_the_thread_count():
    assert len(outputs_at(RUN.format(root=ROOT))) == 1


WALLED = """
import hashlib, sys
sys.path.insert(0, {root!r})
import numpy as np
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d
P = Side("periodic")
case = d.Case3D(heat=True, rayleigh=1e4, size=(2.0, 1.0, 1.0), resolution=24, reynolds=5e4, wall_model="log",
                sides=(P, P, Side("wall", heating="temperature", temperature_ratio=1.0),
                       Side("wall", heating="temperature", temperature_ratio=0.0), Side("wall"), Side("wall")),
                steps=4, chunk=4, precision="double")
digest = hashlib.sha256()
def look(done, flows, output, temperature):
    digest.update(np.ascontiguousarray(temperature(0)).tobytes())
    for f in flows[0]:
        digest.update(np.ascontiguousarray(f).tobytes())
h = d.solve(case, initial=lambda x, y, z: ((0.5 + 0 * x * y * z, 0.1 * np.sin(6 * x), 0.0 * z), 0.0),
            observe_flows=look)
digest.update(h["side_heat"].tobytes())
print(digest.hexdigest())
"""


def test_heated_results_with_the_wall_model_do_not_depend_on_the_thread_count():
    assert len(outputs_at(WALLED.format(root=ROOT))) == 1


def test_conduction_between_held_walls_with_the_wall_model_gives_the_linear_profile_and_the_exact_flux():
    # At rest the walls rub nothing: the heat conducts as without the model, also past the plain walls across y.
    case = conducting(wall_model="log", sides=(HOT, COLD, Side("wall"), Side("wall"), P, P))
    seen = []
    histories = d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature()))
    n = case.blocks[0].grid[0]
    exact = 1 - (np.arange(n) + 0.5) / n
    np.testing.assert_allclose(seen[-1], np.broadcast_to(exact[:, None, None], seen[-1].shape), atol=1e-10)
    np.testing.assert_allclose(histories["side_heat"][-1], [1, -1, 0, 0, 0, 0], atol=5e-9)


def test_a_stream_over_held_walls_with_the_wall_model_keeps_the_heat_between_the_held_temperatures():
    # The model rubs the stream at both walls; the heat it carries stays finite and between θ = 0 and θ = 1.
    case = d.Case3D(heat=True, buoyancy=False, size=(1.0, 1.0, 1.0), resolution=12, reynolds=5e4, wall_model="log",
                    sides=(P, P, HOT, COLD, P, P), steps=40, chunk=40, precision="double")
    seen = []
    histories = d.solve(case, initial=lambda x, y, z: ((0.5 + 0 * x * y * z, 0 * y, 0 * z), 0.0),
                        observe=lambda done, fields, temperature: seen.append(temperature()))
    theta = seen[-1][tuple(slice(*r) for r in case.blocks[0].region)]
    assert np.all(np.isfinite(theta)) and theta.min() >= -1e-9 and theta.max() <= 1 + 1e-9
    assert histories["side_heat"][-1][2] > 0 > histories["side_heat"][-1][3]
