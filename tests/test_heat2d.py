"""The 2D heat lattice: set-up from the case, start, temperature, buoyancy and the heat step with the box's sides."""

import dataclasses
import math

import numpy as np
import pytest

from workbench_app.core.case import Body, Case, Side
from workbench_app.core.heat import least_spread
from workbench_app.solvers import sarnel
from workbench_app.solvers.sarnel import body_columns

INSULATED = {name: Side() for name in ("left", "right", "bottom", "top")}


def case_of(nx=8, ny=4, sides=None, **settings):
    """A case without bodies on an nx × ny lattice (the box height is the reference length, ny nodes)."""
    chosen = dict(INSULATED, **(sides or {}))
    return Case(width=nx / ny, height=1.0, resolution=ny, heat=True,
                sides=tuple(chosen[name] for name in ("left", "right", "bottom", "top")), **settings)


@dataclasses.dataclass(frozen=True)
class Spanned(Case):
    """A case whose sides' thermal conditions act on a span given per side."""

    spans: tuple = ()

    def heated_span(self, name):
        return dict(self.spans).get(name, (0.0, self.side_length(name)))


def heat_of(case, viscosity=0.1, real=np.float64):
    return sarnel.Heat(case, viscosity, real)


def random_heat(heat, seed=1):
    return np.random.default_rng(seed).uniform(0.0, 0.3, (5,) + heat.shape)


def run(heat, populations, steps, velocity=None):
    """Steps the populations; returns them and the heat entered through each side in the last step."""
    velocity = np.zeros((2,) + heat.shape, populations.dtype) if velocity is None else velocity
    entered = {}
    for _ in range(steps):
        populations, entered, released, means = heat.move(populations, velocity)
        assert released == [] and means == []
    return populations, entered


def test_attributes_follow_the_case():
    case = case_of(8, 4, rayleigh=1e4, buoyancy=True, prandtl=0.5, gravity_direction="down")
    heat = heat_of(case, viscosity=0.02)
    assert heat.case is case and heat.real is np.float64 and heat.groups == () and heat.look is None
    assert heat.shape == (8, 4) and heat.height == 4.0
    assert heat.diffusivity == 0.02 / 0.5 and heat.spread == heat.diffusivity and heat.share == 1.0 / 3.0
    pull = 1e4 * 0.02 * 0.04 / 4.0**3
    assert heat.lift == [-pull * 0.0, -pull * -1.0] and heat.unit == 0.04 / 4.0
    assert (heat.conducting, heat.surfaces, heat.carries) == (False, False, False)
    assert list(heat.applies) == ["left", "right", "bottom", "top"]
    assert [a.tolist() for a in heat.applies.values()] == [[True] * 4, [True] * 4, [True] * 8, [True] * 8]
    assert heat.lengths.dtype == np.float64 and heat.lengths.tolist() == [4.0, 4.0, 8.0, 8.0]


def test_without_buoyancy_the_lift_is_zero_and_the_rest_unchanged():
    still, buoyant = (heat_of(case_of(rayleigh=1e4, buoyancy=b), viscosity=0.02) for b in (False, True))
    assert still.lift == [0.0, 0.0] and buoyant.lift[1] > 0.0
    assert (still.diffusivity, still.spread, still.unit) == (buoyant.diffusivity, buoyant.spread, buoyant.unit)


def test_the_spread_has_a_floor_that_leaves_the_diffusivity_alone():
    heat = heat_of(case_of(inlet_speed=0.1, prandtl=1.0), viscosity=0.001)
    assert heat.spread == least_spread() * 0.1 and heat.diffusivity == 0.001
    assert heat.unit == heat.spread / 4.0  # heat flows are counted with the conductivity the lattice has


@pytest.mark.parametrize("span, chosen", [
    ((0.0, 1.0), [True, True, True, True]),
    ((0.5, 0.5), [False, False, False, False]),
    ((0.3, 0.35), [False, False, False, False]),
    ((0.125, 0.625), [False, True, False, False]),  # centres at 0.125 and 0.625 lie on the ends
    ((0.1, 0.7), [True, True, True, False]),
])
def test_heated_spans_choose_the_node_centres_strictly_inside(span, chosen):
    case = Spanned(width=2.0, height=1.0, resolution=4, heat=True, spans=(("left", span),))
    heat = heat_of(case)
    assert heat.applies["left"].tolist() == chosen and heat.applies["left"].dtype == bool
    assert heat.lengths[0] == sum(chosen) and heat.lengths[1] == 4.0


def test_what_the_case_lacks_propagates():
    with pytest.raises(ZeroDivisionError):
        heat_of(dataclasses.replace(case_of(), prandtl=0.0))
    with pytest.raises(KeyError):
        heat_of(dataclasses.replace(case_of(), gravity_direction="sideways"))
    with pytest.raises(ValueError, match="float32 or float64"):
        heat_of(case_of(), real=np.int32)


def test_without_bodies_places_and_layout_are_empty():
    heat = heat_of(case_of())
    assert heat.places([]) == [] and heat.layout([]) is None
    for field in (heat.over_domain([], []), heat.extra_capacity([])):
        assert field.shape == (8, 4) and field.dtype == np.float64 and not field.any()


def test_over_domain_adds_overlapping_windows():
    heat = heat_of(case_of(), real=np.float32)
    origin = np.array([[1, 0], [2, 1]])
    place = {"nodes": ((origin[:, :1] + np.arange(3))[:, :, None], (origin[:, 1:] + np.arange(2))[:, None, :])}
    field = heat.over_domain([place], [np.array([1.0, 10.0])[:, None, None]])
    expected = np.zeros((8, 4), np.float32)
    expected[1:4, 0:2] += 1.0
    expected[2:5, 1:3] += 10.0
    assert field.dtype == np.float32 and np.array_equal(field, expected)


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_a_quiet_start_is_zero(real):
    for settings in ({}, {"buoyancy": True, "rayleigh": 0.0}, {"buoyancy": True, "rayleigh": 1e4,
                                                              "sides": {"left": Side(kind="inlet")}}):
        start = heat_of(case_of(**settings), real=real).start()
        assert start.shape == (5, 8, 4) and start.dtype == real and not start.any()


def disturbance(along, across, halves):
    wave = np.cos(halves * np.pi * (np.arange(along) + 0.5) / along)
    rise = np.sin(np.pi * (np.arange(across) + 0.5) / across)
    return 0.01 * np.outer(wave, rise)


@pytest.mark.parametrize("nx, ny, periodic, gravity, halves", [
    (9, 9, False, "down", 1), (25, 10, False, "down", 2), (35, 10, False, "up", 4),
    (10, 10, True, "down", 2), (30, 10, True, "down", 4), (50, 10, True, "down", 4),
    (6, 18, False, "left", 3), (6, 18, True, "right", 4),
])
def test_an_enclosed_buoyant_start_is_disturbed(nx, ny, periodic, gravity, halves):
    upright = gravity in ("down", "up")
    pair = ("left", "right") if upright else ("bottom", "top")
    sides = {name: Side(kind="periodic") for name in pair} if periodic else {}
    heat = heat_of(case_of(nx, ny, sides, buoyancy=True, rayleigh=1e3, gravity_direction=gravity))
    start = heat.start()
    theta = start.sum(axis=0)
    expected = disturbance(nx, ny, halves) if upright else disturbance(ny, nx, halves).T
    assert np.allclose(theta, expected, rtol=0, atol=1e-17)
    assert np.allclose(start[1:], theta / 6.0, atol=1e-18) and np.allclose(start[0], theta / 3.0, atol=1e-18)


def test_a_square_cavity_starts_warm_on_one_side_and_cool_on_the_other():
    theta = heat_of(case_of(9, 9, buoyancy=True, rayleigh=1e3)).temperature(
        heat_of(case_of(9, 9, buoyancy=True, rayleigh=1e3)).start(), None)
    assert theta[0].min() > 0 and theta[-1].max() < 0 and np.abs(theta[4]).max() < 1e-18
    assert theta[0].argmax() == 4 and 0.009 < theta.max() < 0.01


def test_temperature_is_the_population_sum():
    heat = heat_of(case_of(), real=np.float32)
    populations = random_heat(heat).astype(np.float32)
    theta = heat.temperature(populations, {"extra": np.ones((8, 4))})
    assert theta.dtype == np.float32 and np.allclose(theta, populations.sum(axis=0), rtol=1e-6)


def test_buoyancy_pushes_warm_fluid_against_gravity():
    heat = heat_of(case_of(buoyancy=True, rayleigh=1e4, gravity_direction="left"), viscosity=0.02)
    populations = random_heat(heat)
    density = np.random.default_rng(3).uniform(0.9, 1.1, heat.shape)
    force = heat.buoyancy(populations, density)
    warm = density * populations.sum(axis=0)
    assert np.allclose(force[0], heat.lift[0] * warm, rtol=1e-14) and heat.lift[0] > 0 and not force[1].any()
    solid = np.full(heat.shape, 0.25)
    solid[0, 0] = 1.0
    shaded = heat.buoyancy(populations, density, {"solid": solid, "speed": np.zeros((2,) + heat.shape)})
    assert np.allclose(shaded[0], 0.75 * force[0] * (solid < 1), rtol=1e-14) and shaded[0, 0, 0] == 0.0
    assert not heat_of(case_of()).buoyancy(populations, density).any()


@pytest.mark.parametrize("real, tolerance", [(np.float32, 1e-5), (np.float64, 1e-13)])
def test_a_closed_insulated_box_keeps_its_heat(real, tolerance):
    heat = heat_of(case_of(12, 7), real=real)
    populations = random_heat(heat).astype(real)
    velocity = np.random.default_rng(2).uniform(-0.05, 0.05, (2,) + heat.shape).astype(real)
    before = populations.sum(dtype=np.float64)
    after, entered = run(heat, populations, 50, velocity)
    assert after.dtype == real and abs(after.sum(dtype=np.float64) - before) < tolerance * before
    assert all(not e.any() for e in entered.values())
    assert populations.sum(dtype=np.float64) == before   # the input is left alone


def test_a_uniform_temperature_stays_uniform_between_sides_at_that_temperature():
    sides = {"left": Side(heating="temperature", temperature_ratio=0.4),
             "top": Side(heating="temperature", temperature_ratio=0.4)}
    heat = heat_of(case_of(10, 6, sides))
    theta = np.full(heat.shape, 0.4)
    start = np.stack([theta / 3.0] + [theta / 6.0] * 4)
    after, entered = run(heat, start, 30)
    assert np.allclose(after, start, rtol=0, atol=1e-15)
    assert all(np.abs(e).max() < 1e-16 for e in entered.values())


@pytest.mark.parametrize("real, tolerance", [(np.float32, 2e-5), (np.float64, 1e-11)])
def test_held_sides_give_the_linear_profile_with_walls_half_a_spacing_out(real, tolerance):
    nx = 8
    sides = {"left": Side(heating="temperature", temperature_ratio=1.0),
             "right": Side(heating="temperature", temperature_ratio=0.0)}
    heat = heat_of(case_of(nx, 3, sides), viscosity=0.71 / 6.0, real=real)   # spread 1/6: odd relaxation time 1
    populations, entered = run(heat, heat.start(), 3000)
    theta = heat.temperature(populations, None)
    expected = 1.0 - (np.arange(nx) + 0.5) / nx
    assert np.abs(theta - expected[:, None]).max() < tolerance
    # The heat that enters on the left leaves on the right: spread × Δθ over the nx spacings between the walls.
    assert np.allclose(entered["left"], heat.spread / nx, rtol=20 * tolerance)
    assert np.allclose(entered["right"], -heat.spread / nx, rtol=20 * tolerance)


def test_a_flux_side_lets_in_exactly_its_flux():
    span = Spanned(width=2.0, height=1.0, resolution=4, heat=True, spans=(("bottom", (0.5, 1.5)),),
                   sides=(Side(), Side(), Side(heating="flux", flux_ratio=2.0), Side()))
    heat = heat_of(span)
    populations = random_heat(heat)
    moved, entered, _, _ = heat.move(populations, np.zeros((2,) + heat.shape))
    assert np.allclose(entered["bottom"], np.where(heat.applies["bottom"], 2.0 * heat.unit, 0.0), rtol=1e-12, atol=0)
    assert heat.applies["bottom"].sum() == 4
    assert moved.sum() == pytest.approx(populations.sum() + 4 * 2.0 * heat.unit, rel=1e-14)


def test_inlets_outflows_and_periodic_sides():
    sides = {"left": Side(kind="inlet", temperature_ratio=0.8), "right": Side(kind="outlet", heating="outflow"),
             "bottom": Side(kind="inlet", temperature_ratio=0.3), "top": Side()}
    heat = heat_of(case_of(6, 5, sides))
    after, moved = random_heat(heat, 4), random_heat(heat, 5)
    out, entered = heat.through_sides(after, moved)
    # Other sides first, then outflows, then inlets in side order.
    assert list(entered) == ["top", "right", "left", "bottom"]
    assert np.allclose(out[:, 0, 1:].sum(axis=0), 0.8) and np.allclose(out[:, :, 0].sum(axis=0), 0.3)
    assert out[:, 0, 0].sum() == pytest.approx(0.3)                 # the corner: the later inlet sets the sum
    assert np.array_equal(out[3, -1], moved[3, -2])                 # the outflow copies the next node in
    assert np.array_equal(out[4, :, -1], after[2, :, -1])           # the insulated top bounces back
    assert np.array_equal(entered["top"], np.zeros(6))
    assert np.array_equal(entered["left"], out[1, 0] - after[3, 0])
    untouched = np.ones((5, 6, 5), bool)
    untouched[1, 0], untouched[3, -1], untouched[2, :, 0], untouched[4, :, -1] = False, False, False, False
    assert np.array_equal(out[untouched], moved[untouched])

    periodic = heat_of(case_of(6, 5, {"left": Side(kind="periodic"), "right": Side(kind="periodic")}))
    out, entered = periodic.through_sides(after, moved)
    assert np.array_equal(out[1, 0], moved[1, 0]) and not entered["left"].any() and not entered["right"].any()


def test_the_step_is_collision_then_streaming_then_the_sides():
    """One step checked against a whole-array formulation of the two-relaxation-time step."""
    sides = {"left": Side(heating="temperature", temperature_ratio=1.0), "bottom": Side(kind="periodic"),
             "top": Side(kind="periodic")}
    heat = heat_of(case_of(7, 5, sides), viscosity=0.05)
    f = random_heat(heat, 6)
    u = np.random.default_rng(7).uniform(-0.1, 0.1, (2,) + heat.shape)
    s, spread = heat.share, heat.spread
    theta = f.sum(axis=0)
    moving = s / 2 * theta
    equal = np.stack([(1 - 2 * s) * theta, moving + theta * u[0] / 2, moving + theta * u[1] / 2,
                      moving - theta * u[0] / 2, moving - theta * u[1] / 2])
    rest = f - equal
    opposite = rest[[0, 3, 4, 1, 2]]
    even = 1 / (sarnel.MAGIC * s / spread + 0.5)
    after = f - 0.5 * even * (rest + opposite) - 0.5 * (rest - opposite) / (spread / s + 0.5)
    moved = np.stack([after[0], np.roll(after[1], 1, 0), np.roll(after[2], 1, 1), np.roll(after[3], -1, 0),
                      np.roll(after[4], -1, 1)])
    expected, expected_entered = heat.through_sides(after, moved)
    got, entered, _, _ = heat.move(f, u)
    assert np.allclose(got, expected, rtol=1e-14, atol=1e-16)
    assert list(entered) == list(expected_entered)
    assert all(np.allclose(entered[k], expected_entered[k], rtol=1e-13, atol=1e-16) for k in entered)


def test_arrays_of_the_wrong_shape_are_refused_by_name():
    heat = heat_of(case_of())
    with pytest.raises(ValueError, match=r"Wrong shape of array velocity. Expected \(2, 8, 4\)."):
        heat.move(heat.start(), np.zeros((2, 4, 8)))
    with pytest.raises(ValueError, match=r"Wrong shape of array heat. Expected \(5, 8, 4\)."):
        heat.temperature(np.zeros((9, 8, 4)), None)


def test_float_runs_stay_float():
    heat = heat_of(case_of(), real=np.float32)
    start = heat.start()
    moved, entered, _, _ = heat.move(start, np.zeros((2, 8, 4)))
    assert moved.dtype == np.float32 and all(e.dtype == np.float32 for e in entered.values())
    assert heat.buoyancy(start, np.ones((8, 4))).dtype == np.float32


def window_place(share, normal, bodies=1):
    """A 3 × 3 window whose distance rises along `normal`, with one solid share everywhere."""
    i, j = np.meshgrid(np.arange(3.0), np.arange(3.0), indexing="ij")
    outside = np.broadcast_to(normal[0] * i + normal[1] * j, (bodies, 3, 3)).copy()
    return {"solid": np.full((bodies, 3, 3), share), "outside": outside}


@pytest.mark.parametrize("share, ratio, normal, expected", [
    (1.0, 4.0, (1, 0), (3.0, 3.0, 0.0)),           # fully inside: isotropic k − 1
    (0.5, 3.0, (1, 0), (0.5, 1.0, 0.0)),           # across in series, along side by side
    (0.5, 3.0, (0, 2), (1.0, 0.5, 0.0)),
    (0.5, 3.0, (1, 1), (0.75, 0.75, -0.25)),
    (0.0, 3.0, (1, 1), (0.0, 0.0, 0.0)),
    (0.7, 1.0, (1, 1), (0.0, 0.0, 0.0)),
    (0.5, 3.0, (0, 0), (1.0, 1.0, 0.0)),           # no gradient: isotropic along
])
def test_extra_conductivity_of_divided_nodes(share, ratio, normal, expected):
    xx, yy, xy = sarnel.extra_conductivity(window_place(share, normal), np.full((1, 1, 1), ratio))
    assert xx.shape == (1, 3, 3)
    assert (xx[0, 1, 1], yy[0, 1, 1], xy[0, 1, 1]) == pytest.approx(expected, abs=1e-15)


def test_extra_conductivity_wraps_within_the_window_and_keeps_the_float_type():
    place = {key: value.astype(np.float32) for key, value in window_place(0.5, (1, 0), bodies=2).items()}
    xx, yy, xy = sarnel.extra_conductivity(place, np.array([3.0, 1.0], np.float32).reshape(2, 1, 1))
    assert xx.dtype == np.float32 and not xx[1].any() and not yy[1].any()
    # At the window's low x end the difference wraps to the far end: d(1) − d(2) = −1, still a normal along x.
    assert xx[0, 0, 1] == pytest.approx(0.5) and yy[0, 0, 1] == pytest.approx(1.0)
    with pytest.raises(ValueError, match="conductivity ratio must be positive"):
        sarnel.extra_conductivity(window_place(0.5, (1, 0)), np.zeros((1, 1, 1)))


# Bodies on the lattice: a case with circles 8 nodes across, each group one window size, `look` giving exact
# distances to the circles.

def body_case(*bodies, resolution=8):
    return Case(width=4.0, height=3.0, resolution=resolution, heat=True, bodies=tuple(bodies))


def group_of(case, chosen, window=(13, 13), real=np.float64):
    columns = body_columns(case, chosen)
    group = {key: np.asarray(values, real) for key, values in columns.items()}
    group["window"] = window
    group["centres"] = np.array([[case.bodies[i].center_x, case.bodies[i].center_y] for i in chosen]) / case.spacing
    group["radius"] = np.array([case.bodies[i].diameter / 2 for i in chosen]) / case.spacing
    return group


def look(group, state):
    """First node of each window, signed distance to the circle and offsets from its centre at the window nodes."""
    wx, wy = group["window"]
    centres = group["centres"] + np.asarray(state.get("shift", 0.0))
    origin = np.floor(centres - np.array([wx, wy]) / 2 + 0.5).astype(np.int64)
    x = origin[:, :1, None] + np.arange(wx)[None, :, None] - centres[:, :1, None] + np.zeros((1, 1, wy))
    y = origin[:, 1:, None] + np.arange(wy)[None, None, :] - centres[:, 1:, None] + np.zeros((1, wx, 1))
    outside = np.hypot(x, y) - group["radius"][:, None, None]
    return origin, outside, x, y


def still(bodies, spin=0.0, velocity=(0.0, 0.0)):
    return {"velocity": np.tile(np.asarray(velocity, float), (bodies, 1)), "spin": np.full(bodies, spin)}


def test_a_case_with_bodies_sets_its_flags():
    flags = [(h.conducting, h.surfaces, h.carries) for h in (
        heat_of(body_case(Body(1.5, 1.5, thermal="conducts"))),
        heat_of(body_case(Body(1.5, 1.5, thermal="conducts", motion="spring"), Body(3.0, 1.5, thermal="flux"))),
        heat_of(body_case(Body(1.5, 1.5, thermal="temperature", motion="free"))))]
    assert flags == [(True, False, False), (True, True, True), (False, True, False)]


def test_places_give_the_shares_and_the_matter_speed():
    case = body_case(Body(1.5, 1.5, thermal="conducts"), Body(3.0, 1.5, thermal="conducts"))
    group = group_of(case, [0, 1])
    heat = sarnel.Heat(case, 0.1, np.float64, [group], look)
    (place,) = heat.places([still(2, spin=0.01, velocity=(0.02, 0.0))])
    assert list(place) == ["nodes", "outside", "solid", "storing", "speed"]
    xs, ys = place["nodes"]
    assert xs.shape == (2, 13, 1) and ys.shape == (2, 1, 13) and xs[1, 0, 0] == 24 - 6
    origin, outside, x, y = look(group, still(2))
    assert np.array_equal(place["outside"], outside)
    assert np.array_equal(place["solid"], np.clip(0.5 - outside, 0, 1)) and place["storing"] is place["solid"]
    assert np.allclose(place["speed"][0], 0.02 - 0.01 * y) and np.allclose(place["speed"][1], 0.01 * x)
    assert heat.places([]) == []


def test_places_take_the_offsets_unbroadcast_as_the_flow_solver_gives_them():
    case = body_case(Body(1.5, 1.5, thermal="conducts"), Body(3.0, 1.5, thermal="conducts"))
    group = group_of(case, [0, 1])

    def thin(group, state):
        origin, outside, x, y = look(group, state)
        return origin, outside, x[:, :, :1], y[:, :1, :]

    full = sarnel.Heat(case, 0.1, np.float64, [group], look).places([still(2, spin=0.01)])
    (place,) = sarnel.Heat(case, 0.1, np.float64, [group], thin).places([still(2, spin=0.01)])
    assert all(np.array_equal(a, b) for a, b in zip(place["speed"], full[0]["speed"]))

    def wrong(group, state):
        origin, outside, x, y = look(group, state)
        return origin, outside, x[:, :3, :1], y

    with pytest.raises(ValueError, match=r"Wrong shape of array x. Expected \(2, 13, 1\) or \(2, 13, 13\)"):
        sarnel.Heat(case, 0.1, np.float64, [group], wrong).places([still(2)])


def test_a_moving_conducting_body_fades_its_stored_heat_over_the_edge():
    case = body_case(Body(1.5, 1.5, thermal="conducts", motion="spring"))
    group = dict(group_of(case, [0]), radius=np.array([0.0]))   # distances are the offsets' lengths
    heat = sarnel.Heat(case, 0.1, np.float64, [group], look)
    (place,) = heat.places([still(1)])
    d, storing = place["outside"][0], place["storing"][0]
    assert np.allclose(storing, 0.5 - 0.5 * np.sin(np.pi / 2 * np.clip(d / sarnel.EDGE, -1, 1)))
    assert storing[6, 6] == 0.5 and place["solid"][0, 6, 6] == 0.5 and storing[6, 8] == 0.0


def test_the_layout_of_bodies_that_do_not_conduct():
    case = body_case(Body(1.5, 1.5, thermal="flux"), Body(3.0, 1.5))
    heat = sarnel.Heat(case, 0.1, np.float64, [group_of(case, [0, 1])], look)
    places = heat.places([still(2, velocity=(0.03, -0.01))])
    layout = heat.layout(places)
    assert list(layout) == ["solid", "speed"] and layout["speed"].shape == (2,) + heat.shape
    solid = layout["solid"]
    assert solid[12, 12] == 1.0 and solid[0, 0] == 0.0 and np.allclose(layout["speed"][0], 0.03 * solid)
    assert not heat.extra_capacity(places).any()
    force = heat.buoyancy(np.ones((5,) + heat.shape), np.ones(heat.shape), layout)
    assert force[0, 12, 12] == 0.0 and not force.any()       # no buoyancy in this case


def test_the_layout_of_a_conducting_body():
    case = body_case(Body(1.5, 1.5, thermal="conducts", conductivity_ratio=4.0, capacity_ratio=3.0,
                          source_ratio=2.0, temperature_ratio=1.0))
    group = group_of(case, [0])
    heat = sarnel.Heat(case, 0.1, np.float64, [group], look)
    places = heat.places([still(1)])
    layout = heat.layout(places)
    assert list(layout) == ["solid", "speed", "extra", "source", "diffusivity"]
    xx, yy, xy = layout["diffusivity"]
    d = heat.diffusivity
    assert heat.spread == d and (xx[12, 12], yy[12, 12], xy[12, 12]) == pytest.approx((4 * d, 4 * d, 0.0))
    assert (xx[0, 0], yy[0, 0], xy[0, 0]) == (d, d, 0.0)
    assert layout["source"][12, 12] == pytest.approx(2.0 * d / 64) and layout["source"][0, 0] == 0.0
    assert np.array_equal(layout["extra"], heat.extra_capacity(places)) and layout["extra"][12, 12] == 2.0
    start = heat.start([still(1)])
    assert start[:, 12, 12].sum() == pytest.approx(3.0) and start[1, 12, 12] == pytest.approx(1 / 6)
    assert start[0, 12, 12] == pytest.approx(3.0 - 2 / 3) and not start[:, 0, 0].any()
    theta = heat.temperature(start, layout)
    assert theta[12, 12] == pytest.approx(1.0) and theta[0, 0] == 0.0


def test_groups_without_look_fail_when_placed():
    case = body_case(Body(1.5, 1.5))
    heat = sarnel.Heat(case, 0.1, np.float64, [group_of(case, [0])])
    with pytest.raises(TypeError, match="needs the look function"):
        heat.places([still(1)])


PERIODIC = tuple(Side(kind="periodic") for _ in range(4))


def one_body(thermal="insulated", **data):
    """A periodic box with one body at rest, its Heat, places and layout."""
    case = dataclasses.replace(body_case(Body(1.5, 1.5, thermal=thermal, **data)), sides=PERIODIC)
    heat = sarnel.Heat(case, 0.1, np.float64, [group_of(case, [0])], look)
    places = heat.places([still(1)])
    return heat, places, heat.layout(places)


def fluid_nodes(heat, places):
    return heat.over_domain(places, [(places[0]["outside"] < 0).astype(float)]) == 0


def uniform(heat, layout, theta):
    sigma = 1 + layout["extra"] if heat.conducting else np.ones(heat.shape)
    return np.stack([(sigma - 2 * heat.share) * theta] + [np.full(heat.shape, heat.share / 2 * theta)] * 4)


@pytest.mark.parametrize("thermal", ["insulated", "temperature", "conducts"])
def test_a_uniform_temperature_at_rest_stays_uniform_around_a_body(thermal):
    heat, places, layout = one_body(thermal, temperature_ratio=0.5, capacity_ratio=3.0, conductivity_ratio=5.0)
    populations = uniform(heat, layout, 0.5)
    for _ in range(10):
        populations, entered, released, means = heat.move(populations, np.zeros((2,) + heat.shape), places, layout)
    assert np.abs(heat.temperature(populations, layout) - 0.5).max() < 1e-15
    assert abs(released[0][0]) < 1e-14 and means[0][0] == pytest.approx(0.5, abs=1e-15)


def test_a_held_body_warms_cold_fluid():
    heat, places, layout = one_body("temperature", temperature_ratio=1.0)
    fluid = fluid_nodes(heat, places)
    populations = np.zeros((5,) + heat.shape)
    for _ in range(20):
        populations, _, released, means = heat.move(populations, np.zeros((2,) + heat.shape), places, layout)
    theta = heat.temperature(populations, layout)
    assert released[0][0] > 0 and means[0].tolist() == [1.0]
    assert 0.9 < theta[fluid].max() <= 1.0 + 1e-12 and 0 < theta[0, 0] < 1e-6   # far from the body it has barely arrived


def test_an_insulated_body_keeps_the_fluid_heat_and_releases_none():
    heat, places, layout = one_body()
    fluid = fluid_nodes(heat, places)
    populations = random_heat(heat)
    moved, _, released, means = heat.move(populations, np.zeros((2,) + heat.shape), places, layout)
    assert moved.sum(axis=0)[fluid].sum() == pytest.approx(populations.sum(axis=0)[fluid].sum(), rel=1e-14)
    assert released[0].tolist() == [0.0] and means[0].shape == (1,)


def test_a_flux_body_releases_its_flux_over_its_true_outline():
    heat, places, layout = one_body("flux", flux_ratio=2.0)
    fluid = fluid_nodes(heat, places)
    populations = random_heat(heat)
    moved, _, released, _ = heat.move(populations, np.zeros((2,) + heat.shape), places, layout)
    perimeter = math.pi * 8
    assert released[0][0] == pytest.approx(2.0 * perimeter / heat.height, rel=1e-12)
    gained = moved.sum(axis=0)[fluid].sum() - populations.sum(axis=0)[fluid].sum()
    assert gained == pytest.approx(2.0 * heat.unit * perimeter, rel=1e-10)


@pytest.mark.parametrize("source", [0.0, 3.0])
def test_a_conducting_body_keeps_the_heat_and_adds_its_source(source):
    heat, places, layout = one_body("conducts", capacity_ratio=2.0, conductivity_ratio=10.0, source_ratio=source)
    populations = random_heat(heat)
    moved, _, _, _ = heat.move(populations, np.zeros((2,) + heat.shape), places, layout)
    made = source * heat.diffusivity / heat.height**2 * layout["solid"].sum()
    assert moved.sum() == pytest.approx(populations.sum() + made, rel=1e-13)


def test_a_moving_conducting_body_carries_its_stored_heat():
    case = dataclasses.replace(body_case(Body(1.5, 1.5, thermal="conducts", motion="spring", temperature_ratio=0.5,
                                              capacity_ratio=3.0)), sides=PERIODIC)
    heat = sarnel.Heat(case, 0.1, np.float64, [group_of(case, [0])], look)
    places = heat.places([still(1)])
    later = heat.places([dict(still(1, velocity=(0.3, 0.0)), shift=np.array([[0.3, 0.0]]))])
    layout = heat.layout(places)
    populations = heat.start([still(1)])
    rest = np.zeros((2,) + heat.shape)
    stay, _, _, _ = heat.move(populations, rest, places, layout, places)
    assert stay.sum() == pytest.approx(populations.sum(), rel=1e-14)
    moved, _, _, means = heat.move(populations, rest, places, layout, later)
    # What remains of the body's sum keeps its mean θ over the change of its stored volume.
    kept = 2.0 * means[0][0] * (later[0]["storing"].sum() - places[0]["storing"].sum())
    assert moved.sum() - populations.sum() == pytest.approx(kept, rel=1e-10)
    theta = heat.temperature(populations, layout)
    assert np.abs(heat.carried_along(theta, places, places, means)).max() < 1e-15


@pytest.mark.parametrize("axis", [0, 1])
def test_a_conducting_body_moving_the_other_way_carries_the_mirrored_heat(axis):
    # A warm conducting body centred on node (12, 12) of a periodic lattice moves 0.3 spacings towards +x (+y) or
    # towards −x (−y) in one step: the two results are mirror images about the body's centre, directions
    # swapped with it. The upwind steps of the carried heat must look at the neighbour behind each move.
    case = dataclasses.replace(body_case(Body(1.5, 1.5, thermal="conducts", motion="spring", temperature_ratio=0.5,
                                              capacity_ratio=3.0)), sides=PERIODIC)
    heat = sarnel.Heat(case, 0.1, np.float64, [group_of(case, [0])], look)
    places = heat.places([still(1)])
    layout = heat.layout(places)
    populations = heat.start([still(1)])
    rest = np.zeros((2,) + heat.shape)
    moved = []
    for sense in (1.0, -1.0):
        shift = np.zeros((1, 2))
        shift[0, axis] = 0.3 * sense
        later = heat.places([dict(still(1, velocity=tuple(shift[0])), shift=shift)])
        after, _, _, means = heat.move(populations, rest, places, layout, later)
        moved.append(after)
    forward, back = moved
    assert np.abs(forward - populations).max() > 1e-3  # the move changes the heat
    n = heat.shape[axis]
    mirrored = np.roll(np.flip(back, axis=1 + axis), 24 - (n - 1), axis=1 + axis)  # node i ↔ 24 − i
    mirrored = mirrored[[0, 3, 2, 1, 4]] if axis == 0 else mirrored[[0, 1, 4, 3, 2]]
    np.testing.assert_allclose(forward, mirrored, rtol=0, atol=1e-14)


def test_leak_counts_no_flow_through_faces_into_a_body():
    heat, places, layout = one_body()
    outside = np.ones((1, 3, 3))
    outside[0, 0, 1] = -1.0
    velocity = np.stack([np.full((1, 3, 3), 0.04), np.full((1, 3, 3), -0.01)])
    group = heat.groups[0]
    value = heat.leak(group, outside, velocity)
    assert value[0, 1, 1] == pytest.approx(0.04) and value[0, 0, 1] == 0.0 and value[0, 2, 2] == 0.0
    assert not heat.leak(group, outside, np.zeros_like(velocity)).any()
    held = dict(group, held=np.array([1.0]))
    assert not heat.leak(held, outside, velocity).any()


def test_an_insulated_surface_bounces_back():
    heat, places, layout = one_body()
    after, moved = random_heat(heat, 8), random_heat(heat, 9)
    theta = after.sum(axis=0)
    change, leaving, mean = heat.through_surface(heat.groups[0], places[0], after, moved,
                                                 np.zeros((2,) + heat.shape), theta)
    xs, ys = places[0]["nodes"]
    d = places[0]["outside"][0]
    behind = np.roll(d, 1, axis=0)                  # the link along +x: the node behind is the lower x one
    crosses = (d >= 0) & (behind < 0)
    assert crosses.any() and not change[0].any()
    expected = np.where(crosses, after[3][xs, ys][0] - moved[1][xs, ys][0], 0.0)
    assert np.allclose(change[1, 0], expected, rtol=0, atol=1e-16) and leaving.tolist() == [0.0]


def test_flow_past_an_insulated_body_keeps_a_uniform_temperature_uniform():
    """The leak compensation gives back what the surface keeps from following the flow."""
    heat, places, layout = one_body()
    fluid, solid = fluid_nodes(heat, places), layout["solid"]
    # The fluid's velocity, blended with the body's matter at rest, is (0.05, 0.02) at every node not deep inside.
    carrying = np.array([0.05, 0.02])[:, None, None] * (solid < 1)
    velocity = carrying / np.where(solid < 1, 1 - solid, 1.0)
    populations = uniform(heat, layout, 0.5)
    populations[1:] += 0.25 * np.concatenate([carrying, -carrying])
    for _ in range(30):
        populations, _, released, _ = heat.move(populations, velocity, places, layout)
    assert np.abs(heat.temperature(populations, layout) - 0.5)[fluid].max() < 1e-15 and released[0][0] == 0.0


def test_the_step_with_bodies_stays_float():
    case = dataclasses.replace(body_case(Body(1.5, 1.5, thermal="flux", flux_ratio=1.0)), sides=PERIODIC)
    heat = sarnel.Heat(case, 0.1, np.float32, [group_of(case, [0], real=np.float32)], look)
    places = heat.places([still(1)])
    assert places[0]["solid"].dtype == np.float32 and places[0]["speed"][0].dtype == np.float32
    layout = heat.layout(places)
    moved, entered, released, means = heat.move(heat.start([still(1)]), np.zeros((2,) + heat.shape, np.float32),
                                                places, layout)
    assert moved.dtype == released[0].dtype == means[0].dtype == np.float32
    assert released[0][0] == pytest.approx(math.pi * 8 / heat.height, rel=1e-5)


def slab_place(heat, origin=(10, 8), width=7, depth=5):
    """A window across a slab of body three nodes thick along x: surfaces half-way between nodes 1 and 2 and 4 and 5."""
    d = np.abs(np.arange(width) - 3.0) - 1.5
    outside = np.broadcast_to(d[None, :, None], (1, width, depth)).copy()
    solid = np.clip(0.5 - outside, 0, 1)
    return {"nodes": ((origin[0] + np.arange(width))[None, :, None], (origin[1] + np.arange(depth))[None, None, :]),
            "outside": outside, "solid": solid, "storing": solid, "speed": (0 * solid, 0 * solid)}


@pytest.mark.parametrize("thermal", ["temperature", "conducts"])
def test_what_a_held_or_conducting_surface_does_to_the_streamed_populations(thermal):
    heat, _, _ = one_body(thermal, temperature_ratio=0.7)
    group = heat.groups[0]
    place = slab_place(heat)
    after, moved = random_heat(heat, 10), random_heat(heat, 11)
    theta = after.sum(axis=0)
    change, leaving, mean = heat.through_surface(group, place, after, moved, np.zeros((2,) + heat.shape), theta)
    xs, ys = place["nodes"]
    if thermal == "conducts":
        assert not change.any()
        assert mean[0] == pytest.approx((theta[xs, ys][0] * place["storing"][0]).sum() / place["storing"][0].sum())
        return
    # Half-way surfaces: what comes back is share × θ_body − what left towards the body.
    returned = (moved[1] + np.pad(change[1, 0], ((10, 32 - 17), (8, 24 - 13))))[15, 8:13]
    assert np.allclose(returned, heat.share * 0.7 - after[3, 15, 8:13], rtol=1e-14)
    returned = (moved[3] + np.pad(change[3, 0], ((10, 32 - 17), (8, 24 - 13))))[11, 8:13]
    assert np.allclose(returned, heat.share * 0.7 - after[1, 11, 8:13], rtol=1e-14)
    assert not change[0].any() and not change[2].any() and not change[4].any() and mean.tolist() == [0.7]
