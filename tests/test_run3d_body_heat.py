"""Heat with bodies in the 3D run through drovane.solve: the heat balance of held and flux bodies, a conducting body
between held walls, the body histories, nested meshes, the thread count, the finite test of the body heat, the
heat that moving bodies take along and the wall model's slip at a fixed body with buoyancy."""

import numpy as np
import pytest
from thread_counts import outputs_at

from workbench_app.core.case import Side
from workbench_app.solvers import calvex as h
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q

P = Side("periodic")
HOT = Side("wall", heating="temperature", temperature_ratio=1.0)
COLD = Side("wall", heating="temperature", temperature_ratio=0.0)
HELD = dict(thermal="temperature", temperature_ratio=1.0)


def box(*bodies, **changes):
    """A still box of 16³ nodes with the given bodies, every side held at θ = 0."""
    return d.Case3D(**{"heat": True, "buoyancy": False, "size": (1.0, 1.0, 1.0), "resolution": 16, "reynolds": 2.0,
                       "sides": (COLD,) * 6, "bodies": bodies, "steps": 120, "chunk": 40, "precision": "double",
                       **changes})


def shape_of(rows):
    """The window record of spheres with the given body parameters, as the run's groups hold it."""
    return {"window": rows[0]["window"], "center": np.array([r["center"] for r in rows]),
            "origin": np.array([r["origin"] for r in rows]), "radius": np.array([r["radius"] for r in rows]),
            "turns": False, "samples": None, "sample_start": None, "sample_step": None}


def inside_of(case, number=0):
    """The nodes of block `number` strictly inside its bodies."""
    block = case.blocks[number]
    inside = np.zeros(block.grid, bool)
    for body in block.bodies:
        shape = shape_of([d.body_parameters(block, body)])
        window = d.around(shape, {"displacement": np.zeros((1, 3)), "orientation": None}, block.grid)
        inside[tuple(window["nodes"])] |= window["outside"][0] < 0
    return inside


def raw_run(case):
    """The per-step outputs of block 0 as the chunks report them, the temperature after each chunk, the histories."""
    outputs, temperatures = [], []

    def observe(done, flows, output, temperature):
        outputs.append(output[0])
        temperatures.append(temperature())

    histories = d.solve(case, observe_flows=observe)
    joined = {name: np.concatenate([o[name] for o in outputs]) for name in outputs[0]}
    return joined, temperatures, histories


@pytest.mark.parametrize("body", [
    d.Body3D((0.5, 0.5, 0.5), diameter=0.5, **HELD),
    d.Body3D((0.45, 0.55, 0.5), diameter=0.5, thermal="flux", flux_ratio=1.5),
])
@pytest.mark.parametrize("sides", [(COLD,) * 6, (Side("wall"),) * 6])
def test_the_heat_a_body_gives_goes_through_the_sides_or_stays_in_the_fluid(body, sides):
    case = box(body, sides=sides)
    out, temperatures, _ = raw_run(case)
    fluid = ~inside_of(case)
    heat = h.Heat(case, case.blocks[0], np.float64, [])
    lattice = heat.unit * heat.height ** 2  # lattice heat of one k·ΔT·D
    for first, last in ((0, 1), (1, 2)):
        stored = temperatures[last][fluid].sum() - temperatures[first][fluid].sum()
        steps = slice(40 * (first + 1), 40 * (last + 1))
        given = out["body_heat"][steps, 0].sum() * lattice
        through = out["side_heat"][steps].sum() * lattice
        assert given > 0
        assert stored == pytest.approx(given + through, rel=1e-9, abs=1e-9 * given)
    if body.thermal == "flux":
        # k·ΔT/D · flux over the sphere's area π d², in units of k·ΔT·D.
        np.testing.assert_allclose(out["body_heat"][:, 0], 1.5 * np.pi * 0.25, rtol=1e-12)
    else:
        np.testing.assert_array_equal(out["body_temperature"][:, 0], 1.0)


@pytest.mark.parametrize("conductivity", [5.0, 0.2])
def test_a_conducting_body_between_held_walls_settles_where_the_conductivities_put_it(conductivity):
    body = d.Body3D((0.5, 0.75, 0.75), diameter=0.5, conductivity_ratio=conductivity, capacity_ratio=2.0)
    case = box(body, size=(1.0, 1.5, 1.5), sides=(HOT, COLD, P, P, P, P), steps=1500, chunk=1500)
    histories = d.solve(case)
    # θ → 1 − θ under the mirror x → 1 − x: the body's mean temperature is one half.
    assert histories["body_temperature"][-1, 0] == pytest.approx(0.5, abs=1e-9)
    assert abs(histories["body_heat"][-1, 0]) < 1e-9
    side = histories["side_heat"][-1]
    assert side[0] == pytest.approx(-side[1], rel=1e-9)
    # Without the body k·ΔT·A/L goes through, A = 1.5² D², L = D; the body's volume share φ bounds the rate by the
    # layers in series and side by side.
    rate = side[0] / 1.5 ** 2
    share = np.pi / 6 * 0.5 ** 3 / 1.5 ** 2
    series, parallel = 1 / (share / conductivity + 1 - share), share * conductivity + 1 - share
    low, high = sorted((series, parallel))
    assert low < rate < high and (rate - 1) * (conductivity - 1) > 0
    # Maxwell's conductivity of dilute spheres, 1 + 3φ(k − 1)/(k + 2 − φ(k − 1)), holds for a cubic array at φ = 0.03
    # to far better than the 1 % that 8 nodes across the sphere leave (1.0520 and 0.9675 against 1.0507 and 0.9686).
    maxwell = 1 + 3 * share * (conductivity - 1) / (conductivity + 2 - share * (conductivity - 1))
    assert rate == pytest.approx(maxwell, rel=0.01)


SYMMETRIES = [lambda t: np.flip(t, 0), lambda t: np.flip(t, 1), lambda t: np.flip(t, 2),
              lambda t: np.transpose(t, (1, 0, 2)), lambda t: np.transpose(t, (0, 2, 1))]


@pytest.mark.parametrize("kind", [
    dict(conductivity_ratio=4.0, capacity_ratio=2.0, own_start=True, temperature_ratio=0.3),
    dict(thermal="temperature", temperature_ratio=0.3),
    dict(thermal="flux", flux_ratio=1.0),
    dict(thermal="insulated"),
])
def test_a_centred_body_between_held_sides_keeps_the_symmetries_of_the_cube(kind):
    # Every side held at θ = 1 and the fluid starting at 0: θ must stay unchanged under the mirrors and the swaps of
    # axes that map the cube and its centred sphere onto themselves, a bias of any one direction shows up here.
    case = box(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, **kind), sides=(HOT,) * 6, steps=30, chunk=30)
    seen = []
    d.solve(case, observe=lambda done, fields, temperature: seen.append(np.nan_to_num(temperature(), nan=-1.0)))
    theta = seen[-1]
    assert np.ptp(theta[theta > -1]) > 0.02  # not even
    for mapped in SYMMETRIES:
        np.testing.assert_allclose(mapped(theta), theta, rtol=0, atol=1e-14)


def test_a_conducting_body_moving_along_x_in_a_refined_region_keeps_the_mirrors_across_y_and_z():
    body = d.Body3D((1.5, 1.5, 1.5), diameter=1.0, conductivity_ratio=4.0, capacity_ratio=2.0, own_start=True,
                    temperature_ratio=0.3, motion="prescribed", amplitude=0.1, frequency=1.0, direction=(1, 0, 0))
    case = box(body, size=(3.0, 3.0, 3.0), resolution=8, sides=(HOT,) * 6, steps=30, chunk=30,
               regions=(q.Region((0.75, 0.75, 0.75), (2.25, 2.25, 2.25), 1),))
    seen = []
    histories = d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature(1)))
    assert histories["displacement"][-1, 0, 0] > 1 / 16  # over D: more than one fine spacing
    theta = seen[-1]
    for mapped in SYMMETRIES[1:3] + SYMMETRIES[4:]:
        np.testing.assert_allclose(mapped(theta), theta, rtol=0, atol=1e-14)


def test_body_histories_follow_the_case_order_and_are_smoothed_across_chunks():
    bodies = (d.Body3D((0.5, 0.625, 0.625), diameter=0.5, thermal="flux", flux_ratio=1.0),
              d.Body3D((1.25, 0.625, 0.625), diameter=0.625, **HELD),
              d.Body3D((2.0, 0.625, 0.625), diameter=0.5, thermal="flux", flux_ratio=2.0))
    case = box(*bodies, size=(2.5, 1.25, 1.25), steps=30, chunk=10)
    out, _, histories = raw_run(case)
    assert histories["body_heat"].shape == histories["body_temperature"].shape == (30, 3)
    # The flux bodies come in one group, the held one in another: the rows still follow the case.
    np.testing.assert_allclose(out["body_heat"][:, [0, 2]], np.pi * 0.25 * np.array([[1.0, 2.0]] * 30), rtol=1e-12)
    np.testing.assert_array_equal(out["body_temperature"][:, 1], 1.0)
    # Each step of the body heat is the mean of its own and the one before, across the chunks' boundaries too.
    raw = out["body_heat"]
    np.testing.assert_array_equal(histories["body_heat"][1:], (raw[1:] + raw[:-1]) / 2)
    np.testing.assert_array_equal(histories["body_heat"][0], raw[0])
    np.testing.assert_array_equal(histories["body_temperature"], out["body_temperature"])


def test_a_body_in_a_refined_region_gives_its_heat_through_the_coarse_sides():
    body = d.Body3D((2.0, 1.5, 1.5), diameter=1.0, **HELD)
    nested = box(body, size=(4.0, 3.0, 3.0), resolution=8, reynolds=0.5, steps=80, chunk=40,
                 regions=(q.Region((0.75, 0.75, 0.75), (3.25, 2.25, 2.25), 1),))
    assert len(nested.blocks) == 2 and not nested.blocks[0].bodies and len(nested.blocks[1].bodies) == 1
    histories = d.solve(nested)
    given = histories["body_heat"][-1, 0]
    assert histories["body_temperature"][-1, 0] == 1.0
    # At the steady state all that the body gives leaves through the box sides.
    assert histories["side_heat"][-1].sum() == pytest.approx(-given, rel=1e-4)
    # An even mesh of the finest spacing: the same heat, but for the coarser lattice away from the body.
    even = d.solve(box(body, size=(4.0, 3.0, 3.0), reynolds=0.5, steps=120, chunk=120))
    assert given == pytest.approx(even["body_heat"][-1, 0], rel=0.03)


def test_results_with_heated_bodies_do_not_depend_on_the_thread_count():
    code = """
import numpy as np
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q
cold = Side("wall", heating="temperature", temperature_ratio=0.0)
bodies = (d.Body3D((1.4, 1.5, 1.5), diameter=1.0, thermal="temperature", temperature_ratio=1.0),
          d.Body3D((2.6, 1.5, 1.5), diameter=1.0, conductivity_ratio=4.0, capacity_ratio=2.0, own_start=True,
                   temperature_ratio=0.5),
          d.Body3D((3.8, 1.5, 1.5), diameter=1.0, thermal="flux", flux_ratio=1.0))
case = d.Case3D(heat=True, rayleigh=1e3, size=(5.2, 3.0, 3.0), resolution=8, reynolds=20.0, sides=(cold,) * 6,
                bodies=bodies, steps=20, chunk=10, precision="double",
                regions=(q.Region((0.65, 0.75, 0.75), (4.55, 2.25, 2.25), 1),))
seen = []
h = d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature(1)))
print(h["body_heat"].tobytes().hex(), h["body_temperature"].tobytes().hex(), h["coefficients"].tobytes().hex(),
      np.nan_to_num(seen[-1]).tobytes().hex())
# Four free bodies in one group: windows large enough to share their nodes among threads.
free = tuple(d.Body3D((x, y, 0.8), diameter=1.0, motion="free", mass_ratio=1.5, conductivity_ratio=3.0,
                      capacity_ratio=2.0, own_start=True, temperature_ratio=1.0)
             for x in (0.8, 2.0) for y in (0.8, 2.0))
case = d.Case3D(heat=True, rayleigh=1e4, size=(2.8, 2.8, 1.6), resolution=16, reynolds=20.0, sides=(cold,) * 6,
                bodies=free, steps=10, chunk=5, precision="double", gravity=(0.0, -1.0, 0.0))
h = d.solve(case)
print(h["body_heat"].tobytes().hex(), h["displacement"].tobytes().hex())
# The wall model's slip at a fixed body's skin with buoyant heat.
case = d.Case3D(heat=True, rayleigh=1e5, size=(4.0, 2.0, 2.0), resolution=8, reynolds=1e4, wall_model="log",
                sides=(Side("inlet"), Side("outlet")) + (cold,) * 4, start=(1.0, 0.0, 0.0), steps=10, chunk=5,
                precision="double", bodies=(d.Body3D((1.5, 1.0, 1.0), diameter=1.0, thermal="temperature",
                                                     temperature_ratio=1.0),))
h = d.solve(case)
assert np.isfinite(h["coefficients"]).all()
print(h["body_heat"].tobytes().hex(), h["coefficients"].tobytes().hex())
"""
    assert len(outputs_at(code)) == 1


def test_moving_conducting_bodies_in_a_refined_region_give_the_same_results_at_any_thread_count():
    code = """
import numpy as np
from workbench_app.core.case import Side
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q
cold = Side("wall", heating="temperature", temperature_ratio=0.0)
# Two prescribed conducting spheres of 20 fine nodes, one group whose windows (2 x 26^3 nodes) overlap and are large
# enough to be shared among threads, carrying their heat through the fine block.
bodies = tuple(d.Body3D((x, 1.25, 1.25), diameter=1.25, conductivity_ratio=4.0, capacity_ratio=2.0, own_start=True,
                        temperature_ratio=1.0, motion="prescribed", amplitude=0.1, frequency=1.0,
                        direction=(0, 1, 0)) for x in (1.3, 2.7))
case = d.Case3D(heat=True, rayleigh=1e4, size=(4.0, 2.5, 2.5), resolution=16, reynolds=20.0, sides=(cold,) * 6,
                bodies=bodies, steps=8, chunk=4, precision="double", gravity=(0.0, -1.0, 0.0),
                regions=(q.Region((0.5, 0.4, 0.4), (3.5, 2.1, 2.1), 1),))
assert len(case.blocks[1].bodies) == 2 and d.body_parameters(case.blocks[1], bodies[0])["window"] == (26, 26, 26)
seen = []
h = d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature(1)))
assert np.abs(h["displacement"]).max() > 0.01
print(h["body_heat"].tobytes().hex(), h["body_temperature"].tobytes().hex(), h["side_heat"].tobytes().hex(),
      seen[-1].tobytes().hex())
"""
    assert len(outputs_at(code)) == 1


def test_a_nonfinite_body_heat_names_the_steps_of_its_chunk():
    # The heat that a huge flux drives overflows in single precision; the flow stays finite, and the insulated
    # sides let no heat through.
    case = box(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, thermal="flux", flux_ratio=3e38), precision="single",
               sides=(Side("wall"),) * 6, steps=40, chunk=10)
    with pytest.raises(RuntimeError, match="^The solution became nonfinite during steps 1\u201310.$"):
        d.solve(case)


def test_the_temperature_shown_inside_bodies():
    bodies = (d.Body3D((0.45, 0.5, 0.5), diameter=0.5, thermal="temperature", temperature_ratio=0.7),
              d.Body3D((1.05, 0.5, 0.5), diameter=0.5, thermal="insulated"))
    case = box(*bodies, size=(1.5, 1.0, 1.0), steps=4, chunk=4)
    seen = []
    d.solve(case, observe=lambda done, fields, temperature: seen.append(temperature()))
    theta = seen[-1]
    held = inside_of(box(bodies[0], size=(1.5, 1.0, 1.0)))
    shut = inside_of(box(bodies[1], size=(1.5, 1.0, 1.0)))
    np.testing.assert_array_equal(theta[held], 0.7)
    assert np.isnan(theta[shut]).all() and np.isfinite(theta[~shut]).all()


# ---- moving bodies ----

def heat_layout(case):
    """calvex's Heat of block 0 with its one group, the storing edges fitted at the start, and the function that gives
    the group's heat windows for a displacement (bodies, 3) in spacings."""
    block = case.blocks[0]
    rows = [d.body_parameters(block, b) for b in block.bodies]
    shape = shape_of(rows)
    group = {k: np.array(v) for k, v in h.body_columns(block.bodies).items()}
    group.update(volume=np.array([r["volume"] for r in rows]), area=np.array([r["area"] for r in rows]))
    heat = h.Heat(case, block, np.float64, [group])
    still = np.zeros((len(rows), 3))
    heat.fit_volumes([d.around(shape, {"displacement": still, "orientation": None}, block.grid)])

    def places(displacement):
        window = d.around(shape, {"displacement": displacement, "orientation": None}, block.grid)
        return heat.prepared([window], [{"velocity": still, "spin": still}])

    return heat, group, places


@pytest.mark.parametrize("motion, changes", [
    (dict(motion="prescribed", amplitude=0.2, frequency=0.5, direction=(1, 0, 0)), {}),
    (dict(motion="free", mass_ratio=1.5), dict(gravity=(0.0, -1.0, 0.0))),
    (dict(motion="spring", frequency=0.5), dict(buoyancy=True, rayleigh=1e4)),
])
def test_a_moving_conducting_body_takes_its_heat_along(motion, changes):
    body = d.Body3D((0.5, 0.5, 0.5), diameter=0.5, conductivity_ratio=3.0, capacity_ratio=2.0, own_start=True,
                    temperature_ratio=1.0, **motion)
    case = box(body, sides=(Side("wall"),) * 6, reynolds=20.0, steps=40, chunk=1, **changes)
    heat, group, places = heat_layout(case)
    seen = []
    d.solve(case, observe_flows=lambda done, flows, output, temperature: seen.append(
        (temperature(), output[0]["displacement"][-1], output[0]["body_temperature"][-1, 0])))
    assert np.abs(seen[-1][1]).max() > 0.01
    # The total heat Σ σθ changes only as the storing shares of the moved windows add up to a little more or less
    # than the body's volume: by the extra capacity × the body's mean θ × the change of their sum, step by step.
    storing = [places(displacement)[0]["storing"].sum() for _, displacement, _ in seen]
    total = [(theta * heat.stored(places(displacement))).sum() for theta, displacement, _ in seen]
    expected = sum(group["capacity"][0] * seen[s][2] * (storing[s] - storing[s - 1]) for s in range(1, len(seen)))
    assert total[-1] - total[0] == pytest.approx(expected, rel=1e-8, abs=1e-12 * total[0])


def test_an_insulated_box_with_a_fixed_conducting_body_keeps_its_heat_in_a_buoyant_flow():
    body = d.Body3D((0.5, 0.45, 0.5), diameter=0.5, conductivity_ratio=3.0, capacity_ratio=2.0, own_start=True,
                    temperature_ratio=1.0)
    case = box(body, sides=(Side("wall"),) * 6, reynolds=20.0, buoyancy=True, rayleigh=1e5, gravity=(0.0, -1.0, 0.0))
    heat, _, places = heat_layout(case)
    capacity = np.asarray(heat.stored(places(np.zeros((1, 3)))))
    seen = []

    def observe(done, flows, output, temperature):
        seen.append(((temperature() * capacity).sum(), np.abs(np.asarray(flows[0][2])).max()))

    d.solve(case, observe_flows=observe)
    totals, rising = np.array(seen).T
    # The warm fluid rises, and the heat of fluid and body, Σ σθ, stays what it was to rounding.
    assert rising[-1] > 1e-3
    np.testing.assert_allclose(totals, totals[0], rtol=1e-12)


def test_the_warm_region_follows_a_moving_held_body():
    body = d.Body3D((0.75, 0.5, 0.5), diameter=0.5, motion="prescribed", amplitude=0.4, frequency=0.5,
                    direction=(1, 0, 0), **HELD)
    case = box(body, size=(1.5, 1.0, 1.0), reynolds=20.0, steps=260, chunk=10)
    seen = []

    def observe(done, flows, output, temperature):
        theta = np.nan_to_num(temperature())
        x = np.arange(theta.shape[0]) + 0.5 - theta.shape[0] / 2
        seen.append((output[0]["displacement"][-1, 0, 0], (theta.sum(axis=(1, 2)) * x).sum() / theta.sum()))

    d.solve(case, observe_flows=observe)
    moved, centre = np.array(seen).T
    # The θ-weighted centre of the box, in spacings from its middle, goes where the body goes, a little behind it.
    assert np.corrcoef(moved, centre)[0, 1] > 0.7
    right, left = np.argmax(moved), np.argmin(moved)
    assert moved[right] > 3 and centre[right] > 1 and moved[left] < -3 and centre[left] < -1


def test_the_nusselt_number_of_a_held_sphere_in_a_slow_stream():
    # Re 10, Pr 0.71, 8 nodes per D: a box 6 × 3 × 3 D, inlet at θ = 0 on the left, outlet on the right, periodic
    # across; the sphere held at θ = 1, 2 D behind the inlet, 8 D/U of flow.
    sides = (Side("inlet"), Side("outlet"), P, P, P, P)
    sphere = d.Body3D((2.0, 1.5, 1.5), diameter=1.0, **HELD)
    steps = int(8.0 * 8 / 0.05)
    case = d.Case3D(size=(6.0, 3.0, 3.0), sides=sides, resolution=8, reynolds=10.0, start=(1.0, 0.0, 0.0),
                    heat=True, buoyancy=False, bodies=(sphere,), steps=steps, chunk=steps)
    histories = d.solve(case)
    # Nu = h·d/k = Q/(π d k ΔT) with Q over k·ΔT·D and d = D.
    nusselt = histories["body_heat"][-1, 0] / np.pi
    reynolds, prandtl = 10.0, 0.71
    ranz_marshall = 2 + 0.6 * reynolds ** 0.5 * prandtl ** (1 / 3)
    whitaker = 2 + (0.4 * reynolds ** 0.5 + 0.06 * reynolds ** (2 / 3)) * prandtl ** 0.4
    # The two correlations differ by a tenth here (3.35 and 3.69). At 8 nodes per D the number lies about 2.5 %
    # below its value at 16 (bench/heated_sphere3d.py: 3.375, 3.439, 3.455 at 8, 12 and 16 nodes per D in an
    # 8 × 3 × 3 D box): it must lie between the two, the lower bound widened by twice that.
    assert 0.95 * whitaker < nusselt < ranz_marshall


# ---- the wall model's slip with buoyancy ----

def first_step_with_slip(case):
    """One step of block 0 of `case` (a periodic box with one fixed body under the wall model, the fluid at its start
    velocity, buoyant heat) built from the module's own stages: the friction and the coupling in the windows, the
    push, the streamed step with θ less the bodies' shares, and the slip at the skins, whose fields carry the
    velocity with the full pull lift × θ, scaled by `pull`; then the mass restored, as the run does after a chunk.
    Returns a function of `pull` that gives the flow and the force on each body."""
    from run3d_plain import box_sum
    from test_slide import reference

    real, block = np.float64, case.blocks[0]
    grid, tau = tuple(block.grid), 3 * block.viscosity + 0.5
    rows = [d.body_parameters(block, b) for b in block.bodies]
    _, groups, states = d.make_groups(block, rows, real, True)
    group, state = groups[0], states[0]
    place = d.around(group, state, grid)
    skin = d.skin(group, grid, real, tuple(np.asarray(case.start_velocity) / np.linalg.norm(case.start_velocity)))
    skin["free"] = d.reached(block, skin["nodes"])
    flow = [np.zeros(grid)] + [np.full(grid, case.speed * v) for v in case.start_velocity] + [np.zeros(grid)] * 6
    if case.turbulence == "smagorinsky":
        flow = list(d.relaxing(flow, block.viscosity, case.smagorinsky))
    modelled, modelled_windows, rubbed = d.rubbing(skin, flow[1:4], block.viscosity)
    assert 0.5 < modelled.max() < 1.0  # a modelled layer, not everywhere in full
    nodes = tuple(np.broadcast_arrays(*place["nodes"]))
    near = np.stack([v[nodes] for v in flow[1:4]], axis=1)
    change, _ = d.couple(group, near, place, state)
    change = change * (1 - modelled_windows)[:, None] + np.moveaxis(rubbed, 0, 1)
    pushed = [v.copy() for v in flow[1:4]]
    for a in range(3):
        pushed[a][nodes] += change[:, a]
    # The load on the body before the slip's: what the coupling gives the fluid outside the body, taken back.
    load = -(skin["outside"][:, None] * change).sum(axis=(2, 3, 4))
    heat = h.Heat(case, block, real, [group])
    heat.fit_volumes([place])
    places = heat.prepared([place], [state])
    lifted = np.array(heat.start(places)[0])  # θ at the start (the disturbance of an enclosed box)
    lifted[nodes] *= 1 - places[0]["solid"]
    lift = heat.lift
    fields = [flow[0], *pushed, *flow[4:]]
    after = d.streaming(block, None if case.turbulence == "smagorinsky" else tau, lift)(fields + [lifted], {})

    def step(pull):
        slid = [fields[0]] + [fields[1 + a] + pull * lift[a] * lifted for a in range(3)] + fields[4:]
        out, force, _ = reference(skin, modelled, None if case.turbulence == "smagorinsky" else tau, slid, after)
        excess = box_sum(out[0]) / out[0].size
        out = d.changed(out, [-excess * w for w in d.WEIGHTS])
        if case.turbulence == "smagorinsky":
            out = d.relaxing(out, block.viscosity, case.smagorinsky)
        return [np.asarray(f) for f in out], load + force

    return step, lift


@pytest.mark.parametrize("down, turbulence", [((0.0, -1.0, 0.0), "none"), ((-0.6, 0.0, -0.8), "smagorinsky")])
def test_the_slip_at_a_fixed_body_takes_the_velocity_with_the_full_buoyancy_pull(down, turbulence):
    # A sphere in a periodic box, fluid streaming past it at the start, the wall model at its skin; the enclosed box
    # starts with its small disturbance of θ, which buoyancy acts on. The slip must see the fluid as the collision
    # of the streamed step saw it: u + lift × θ, θ less the body's share at its window nodes.
    sphere = d.Body3D((1.4, 1.3, 1.25), diameter=1.0, thermal="insulated")
    case = d.Case3D(heat=True, buoyancy=True, rayleigh=1e7, down=down, size=(3.0, 2.5, 2.5), resolution=8,
                    reynolds=2e3, wall_model="log", turbulence=turbulence, sides=(P,) * 6, start=(1.0, 0.0, 0.0),
                    bodies=(sphere,), steps=1, chunk=1, precision="double")
    step, lift = first_step_with_slip(case)
    assert np.linalg.norm(lift) > 1e-3
    np.testing.assert_allclose(lift, -np.linalg.norm(lift) * np.asarray(down), rtol=1e-12, atol=1e-18)
    seen = {}

    def observe(done, flows, output, temperature):
        seen.update(flow=[np.asarray(f) for f in flows[0]], force=np.asarray(output[0]["force"])[0])

    d.solve(case, observe_flows=observe)
    flow, force = step(1.0)
    assert len(seen["flow"]) == len(flow)
    for got, expected in zip(seen["flow"], flow):
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-16)
    np.testing.assert_allclose(seen["force"], force, rtol=1e-12, atol=1e-16)
    # Half the pull, or none, gives a clearly different slip: the check above sees the pull.
    for pull in (0.5, 0.0):
        other, wrong = step(pull)
        assert np.abs(wrong - force).max() > 1e-7
        assert max(np.abs(o - f).max() for o, f in zip(other, flow)) > 1e-9
