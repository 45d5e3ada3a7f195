"""The 3D lattice core: node kernels, side geometry, the streamed step with its side conditions, the nodes that the
box sides decide, the exchange between nested blocks and the writes into a box of fields."""

from types import SimpleNamespace

import numpy as np
import pytest

from workbench_app.core.case import Side
from workbench_app.solvers import calvex as h
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit as q

RNG = np.random.default_rng(7)
SIDES = q.SIDES


def block(grid, kinds, speed=0.04, resolution=10.0, reynolds=20.0, **sides):
    """A Block over `grid` with the given side kinds (a dict by name, or one kind for all six)."""
    if isinstance(kinds, str):
        kinds = dict.fromkeys(SIDES, kinds)
    records = tuple(sides.get(name, Side(kinds[name])) for name in SIDES)
    return q.Block(0, tuple(grid), records, resolution, speed, reynolds, np.zeros(3), (0, 0, 0), None, (), (), ())


def collided_fields(shape=(4, 3), dtype=np.float64, rng=RNG):
    """A CollidedFields of small random values with a traceless flux."""
    excess = (0.02 * rng.standard_normal(shape)).astype(dtype)
    u = [(0.03 * rng.standard_normal(shape)).astype(dtype) for _ in range(3)]
    flux = [(1e-3 * rng.standard_normal(shape)).astype(dtype) for _ in range(6)]
    trace = (flux[0] + flux[1] + flux[2]) / 3
    flux[:3] = [f - trace for f in flux[:3]]
    return excess, u, flux


def flow_fields(grid, dtype=np.float64, rng=RNG, extra=()):
    excess, u, flux = collided_fields(grid, dtype, rng)
    return [excess, *u, *flux, *[np.asarray(e, dtype) for e in extra]]


# ---- node kernels ----

class Untouchable:
    """Values that must never enter arithmetic."""

    def __add__(self, other):
        raise AssertionError("read in arithmetic")

    __radd__ = __mul__ = __rmul__ = __neg__ = __add__


def test_combine_skips_zero_coefficients_and_multiplies_only_the_others():
    assert d.combine([]) == 0 and isinstance(d.combine([]), int)
    assert d.combine([(0, Untouchable()), (0.0, Untouchable())]) == 0
    a, b, c = (RNG.standard_normal(5) for _ in range(3))
    np.testing.assert_array_equal(d.combine([(1, a), (-1, b), (2, c), (0, Untouchable())]), a - b + 2 * c)


def test_equal_flux_at_rest_is_excess_over_three_on_the_diagonal():
    excess = np.array([0.0, 0.03, -0.06], np.float32)
    flux = d.equal_flux(excess, [0.0, 0.0, 0.0])
    assert all(f.dtype == np.float32 for f in flux)
    np.testing.assert_allclose(flux[:3], [excess / 3] * 3, rtol=1e-7)
    np.testing.assert_array_equal(flux[3:], np.zeros((3, 3)))


def test_moments_of_rest_are_zero_and_of_rebuilt_populations_their_fields():
    assert all(np.array_equal(m, np.zeros(2)) for m in d.moments([np.zeros(2)] * 19))
    fields = collided_fields()
    populations = [d.population(i, fields) for i in range(19)]
    got = d.moments(populations)
    want = [fields[0], *fields[1], *fields[2]]
    for g, w in zip(got, want):
        np.testing.assert_allclose(g, w, rtol=0, atol=1e-15)
    np.testing.assert_allclose(sum(populations), fields[0], atol=1e-16)


def test_rest_population_has_no_linear_and_no_flux_term():
    excess, u, flux = collided_fields()
    want = (excess - 1.5 * (1 + excess) * (u[0] ** 2 + u[1] ** 2 + u[2] ** 2)) / 3
    np.testing.assert_allclose(d.population(0, (excess, u, flux)), want, rtol=1e-14)


def test_changed_matches_the_moments_of_changed_populations_and_removes_drift():
    fields = collided_fields()
    p = [d.population(i, fields) for i in range(19)]
    flow = d.moments(p) + [np.ones(3)]
    unchanged = d.changed(flow, [0.0] * 19)
    assert len(unchanged) == 10
    for a, b in zip(unchanged, flow):
        np.testing.assert_allclose(a, b, atol=1e-17)
    changes = [1e-4 * RNG.standard_normal((4, 3)) for _ in range(19)]
    for a, b in zip(d.changed(flow, changes), d.moments([x + y for x, y in zip(p, changes)])):
        np.testing.assert_allclose(a, b, atol=1e-16)
    drift = 0.01
    new = d.changed(flow, [-w * drift for w in d.WEIGHTS])
    rho = 1 + flow[0]
    np.testing.assert_allclose(new[0], flow[0] - drift, atol=1e-16)
    for a in range(3):
        np.testing.assert_allclose((1 + new[0]) * new[1 + a], rho * flow[1 + a], atol=1e-16)


def test_strained_relaxing_and_collided():
    tau = 0.8
    zero = [np.zeros(3)] * 6
    np.testing.assert_array_equal(d.strained(zero, np.ones(3), tau, 0.17), np.full(3, tau))
    flux = [np.array([0.0, 1e-3, 2e-3])] * 6
    grown = d.strained(flux, np.ones(3), tau, 0.17)
    assert grown[0] == tau and grown[1] > tau and grown[2] > grown[1]
    assert d.strained(flux, np.full(3, 2.0), tau, 0.17)[2] < grown[2]
    flow = flow_fields((3, 2)) + [np.full((3, 2), 9.0)]
    kept = d.relaxing(flow, 0.1, 0.0)
    assert len(kept) == 10 and all(a is b for a, b in zip(kept, flow))
    rest = [flow[0]] + [np.zeros((3, 2))] * 9
    inverse = d.relaxing(rest, 0.1, 0.17)[10]
    np.testing.assert_allclose(inverse, 1 / (3 * 0.1 + 0.5), rtol=1e-15)
    assert (d.relaxing(flow, 0.1, 0.17)[10] <= 1 / 0.8 + 1e-15).all()
    excess, u, after = d.collided(flow, 1.0)
    assert excess is flow[0] or np.array_equal(excess, flow[0])
    np.testing.assert_array_equal(np.asarray(after), np.zeros((6, 3, 2)))
    excess, u, after = d.collided(flow, 2.0)
    np.testing.assert_allclose(after[0] + after[1] + after[2], 0, atol=1e-18)
    np.testing.assert_allclose(after[3], flow[7] / 2, rtol=1e-15)
    own = flow[:10] + [np.full((3, 2), 0.5)]
    np.testing.assert_allclose(d.collided(own, None)[2][4], d.collided(flow, 2.0)[2][4], rtol=1e-15)


# A flux whose size |Π| makes τ² + 18√2 C² |Π| / ρ = 1 for τ = 0.8 and C = 0.17: the eddy τ is ½(0.8 + 1) = 0.9.
SIZE = 0.36 / (18 * np.sqrt(2) * 0.17 ** 2)


@pytest.mark.parametrize("flux, density", [
    ([SIZE, 0, 0, 0, 0, 0], 1.0),
    ([0, 0, 0, SIZE / np.sqrt(2), 0, 0], 1.0),                  # an off-diagonal component counts twice
    ([0.6 * SIZE, 0, -0.8 * SIZE, 0, 0, 0], 1.0),
    ([2 * SIZE, 0, 0, 0, 0, 0], 2.0),                           # |Π| / ρ decides
])
def test_eddy_relaxation_time_is_its_closed_form(flux, density):
    # ½(τ + √(τ² + 18√2 C² |Π| / ρ)) with the constant written out, for a flux known in advance.
    assert float(d.strained(flux, density, 0.8, 0.17)) == pytest.approx(0.9, rel=1e-15)
    fields = [density - 1.0, 0.01, -0.02, 0.0] + flux
    viscosity = (0.8 - 0.5) / 3
    assert float(d.relaxing(fields, viscosity, 0.17)[10]) == pytest.approx(1 / 0.9, rel=1e-15)


@pytest.mark.parametrize("off", [None, 0, 0.0, False, np.float32(0)])
def test_a_false_smagorinsky_constant_means_no_turbulence_model(off):
    flow = flow_fields((3, 2))
    kept = d.relaxing(flow, 0.1, off)
    assert len(kept) == 10 and all(a is b for a, b in zip(kept, flow))
    outer, inner = nested()
    into, back = d.exchange(outer, inner, off)
    plain, _ = d.exchange(outer, inner, 0.0)
    grid = outer.grid
    given = [np.full(grid, float(v)) for v in (0.01, 0.02, 0.0, -0.01, 1e-4, 0, 0, 0, 0, 0)]
    for a, b in zip(into(given, ()), plain(given, ())):
        np.testing.assert_array_equal(a, b)
    with pytest.raises(TypeError, match="The Smagorinsky constant is a number, or None for no turbulence model."):
        d.relaxing(flow, 0.1, "strong")


PLAIN_FIELDS = [0.01, 0.02, -0.01, 0.005, 1e-4, -2e-4, 1e-4, 3e-5, 0.0, -1e-5]
PLAIN_COLLIDED = (0.01, [0.02, -0.01, 0.005], [1e-4, -2e-4, 1e-4, 3e-5, 0.0, -1e-5])


@pytest.mark.parametrize("name, call", [
    ("equal_flux", lambda a: d.equal_flux(a(0.01), [a(0.02), a(0.0), a(-0.01)])),
    ("moments", lambda a: d.moments([a(0.001 * i) for i in range(19)])),
    ("changed", lambda a: d.changed([a(v) for v in PLAIN_FIELDS], [a(-1e-4)] * 19)),
    ("population", lambda a: [d.population(5, (a(PLAIN_COLLIDED[0]), [a(v) for v in PLAIN_COLLIDED[1]],
                                                [a(v) for v in PLAIN_COLLIDED[2]]))]),
    ("collided", lambda a: d.collided([a(v) for v in PLAIN_FIELDS], 0.8)),
    ("strained", lambda a: [d.strained([a(v) for v in PLAIN_FIELDS[4:]], a(1.01), 0.8, 0.17)]),
    ("reflected", lambda a: d.reflected((a(PLAIN_COLLIDED[0]), [a(v) for v in PLAIN_COLLIDED[1]],
                                         [a(v) for v in PLAIN_COLLIDED[2]]), (0, 2))),
])
def test_element_wise_functions_give_plain_numbers_for_plain_numbers(name, call):
    def flat(results):  # the arrays of a result, nested as a CollidedFields or not
        out = []
        for r in results:
            out += flat(r) if isinstance(r, (list, tuple)) else [r]
        return out

    plain, one = flat(call(lambda v: v)), flat(call(lambda v: np.array([v])))
    assert len(plain) == len(one) > 0
    for p, o in zip(plain, one):
        assert np.shape(p) == () and o.shape == (1,), name
        assert float(p) == o[0]


def test_reflected_fields_give_mirrored_populations():
    fields = collided_fields()
    same = d.reflected(fields, ())
    np.testing.assert_array_equal(np.asarray(same[2]), np.asarray(fields[2]))
    across = d.reflected(fields, (0,))
    np.testing.assert_array_equal(across[1][0], -fields[1][0])
    changed = [k for k in range(6) if not np.array_equal(across[2][k], fields[2][k])]
    assert changed == [3, 4]
    everywhere = d.reflected(fields, (0, 1, 2))
    for i in range(19):
        np.testing.assert_array_equal(d.population(i, everywhere), d.population(d.OPPOSITE_WAY[i], fields))


# ---- side geometry ----

def test_shifted_moves_by_the_lattice_vector_with_zeros_or_wrapping():
    values = RNG.standard_normal((4, 3, 2)).astype(np.float32)
    assert d.shifted(values, (0, 0, 0), (False,) * 3) is values
    moved = d.shifted(values, (1, 0, 0), (False, False, False))
    assert moved.dtype == np.float32
    np.testing.assert_array_equal(moved[0], 0)
    np.testing.assert_array_equal(moved[1:], values[:-1])
    np.testing.assert_array_equal(d.shifted(values, (1, 0, 0), (True, False, False))[0], values[-1])
    np.testing.assert_array_equal(d.shifted(values, (-1, 0, 0), (True, False, False))[-1], values[0])
    corner = d.shifted(values, (1, 1, 0), (True, True, False))
    np.testing.assert_array_equal(corner[0, 0], values[-1, -1])
    np.testing.assert_array_equal(d.shifted(values, (1, 1, 0), (True, False, False))[:, 0], 0)


def test_layer_at_face_and_inward():
    mask = d.layer_at(2, 0, 5)
    assert mask.shape == (1, 1, 5) and mask.tolist() == [[[True, False, False, False, False]]]
    assert not d.layer_at(1, 7, 5).any()
    full = slice(None)
    assert d.face("right") == (-1, full, full)
    assert d.face("front", 2) == (full, full, -3)
    assert d.face("bottom", 1) == (full, 1, full)
    table = {"left": [5, 11, 12, 13, 14], "right": [6, 15, 16, 17, 18], "bottom": [3, 7, 8, 13, 17],
             "top": [4, 9, 10, 14, 18], "back": [1, 7, 9, 11, 15], "front": [2, 8, 10, 12, 16]}
    assert {name: d.inward(name) for name in SIDES} == table


def test_side_velocities():
    sliding = Side("wall", speed=0.5, direction=1.0)
    assert d.side_velocity(block((4, 4, 4), "periodic", bottom=sliding), "bottom") == [0.02, 0.0, 0.0]
    assert d.side_velocity(block((4, 4, 4), "periodic", left=sliding), "left") == [0.0, 0.0, 0.02]
    inlets = block((4, 4, 4), "periodic", left=Side("inlet"), right=Side("inlet"))
    assert d.side_velocity(inlets, "right") == [-0.04, 0.0, 0.0]
    assert d.side_velocity(inlets, "left") == [0.04, 0.0, 0.0]
    other = block((4, 4, 4), {"left": "outlet", "right": "slip", "bottom": "periodic", "top": "periodic",
                              "back": "periodic", "front": "periodic"})
    assert [d.side_velocity(other, n) for n in ("left", "right", "top")] == [[0.0, 0.0, 0.0]] * 3


def test_developed_profile_between_walls_and_in_open_sides():
    channel = block((3, 4, 5), {"left": "inlet", "right": "outlet", "bottom": "wall", "top": "wall",
                                "back": "periodic", "front": "periodic"})
    profile = d.developed(channel, 0)
    assert profile.shape == (4, 5)
    np.testing.assert_allclose(profile[:, 0], [7 / 11, 15 / 11, 15 / 11, 7 / 11], rtol=1e-15)
    np.testing.assert_allclose(profile[:, 1], profile[:, 0])
    wide = block((3, 200, 3), {n: channel.side(n).kind for n in SIDES})
    assert abs(d.developed(wide, 0).max() - 1.5) < 1e-4
    np.testing.assert_array_equal(d.developed(block((3, 4, 5), "periodic"), 0), np.ones((4, 5)))


# ---- the streamed step ----

def step(streamed, fields, steps, grounds=None):
    for _ in range(steps):
        fields = streamed(fields, grounds or {})
    return fields


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_uniform_flow_through_periodic_sides_stays_uniform(dtype):
    streamed = d.streaming(block((5, 4, 6), "periodic"), 0.7, None)
    u = (0.03, -0.01, 0.02)
    fields = [np.full((5, 4, 6), v, dtype) for v in (0.01, *u, 0, 0, 0, 0, 0, 0)]
    out = step(streamed, fields, 3)
    assert all(f.dtype == dtype for f in out) and len(out) == 10
    tolerance = 1e-6 if dtype == np.float32 else 1e-15
    for got, want in zip(out[:4], fields[:4]):
        np.testing.assert_allclose(got, want, rtol=tolerance)
    # The regularised collision of a uniform flow leaves no flux.
    np.testing.assert_allclose(np.asarray(out[4:]), 0, atol=tolerance * 1e-2)


def test_periodic_box_conserves_mass_and_momentum_and_does_not_touch_its_input():
    grid = (6, 5, 4)
    streamed = d.streaming(block(grid, "periodic"), 0.6, None)
    fields = flow_fields(grid)
    copies = [f.copy() for f in fields]
    out = step(streamed, fields, 4)
    assert all(np.array_equal(a, b) for a, b in zip(fields, copies))
    np.testing.assert_allclose(out[0].sum(), fields[0].sum(), atol=1e-14)
    for a in range(3):
        np.testing.assert_allclose(((1 + out[0]) * out[1 + a]).sum(), ((1 + fields[0]) * fields[1 + a]).sum(),
                                   atol=1e-14)


def test_developed_channel_flow_between_walls():
    grid = (12, 8, 3)
    channel = block(grid, {"left": "inlet", "right": "outlet", "bottom": "wall", "top": "wall",
                           "back": "periodic", "front": "periodic"}, left=Side("inlet", profile="parabolic"))
    streamed = d.streaming(channel, 0.8, None)
    fields = step(streamed, [np.zeros(grid)] * 10, 1500)
    want = 0.04 * d.developed(channel, 0)[:, 1]
    for x in (3, 6, 9):
        np.testing.assert_allclose(fields[1][x, :, 1], want, rtol=0.03)
    np.testing.assert_allclose(np.asarray(fields[2:4])[:, 3:10], 0, atol=0.01 * 0.04)


def test_full_wall_model_share_is_a_slip_side_and_no_share_is_a_wall():
    grid = (4, 5, 3)
    kinds = {"left": "periodic", "right": "periodic", "bottom": "wall", "top": "slip", "back": "periodic",
             "front": "periodic"}
    fields = flow_fields(grid)
    walled = d.streaming(block(grid, kinds), 0.7, None)
    slip = d.streaming(block(grid, dict(kinds, bottom="slip")), 0.7, None)
    ground = {"bottom": (np.ones((4, 3)), None)}
    np.testing.assert_array_equal(np.asarray(walled(fields, ground)), np.asarray(slip(fields, {})))
    zero = {"bottom": (np.zeros((4, 3)), None)}
    np.testing.assert_array_equal(np.asarray(walled(fields, zero)), np.asarray(walled(fields, {})))
    with pytest.raises(ValueError, match="top side, which is no wall"):
        walled(fields, {"bottom": zero["bottom"], "top": zero["bottom"]})


def test_flow_sides_write_their_layers():
    grid = (5, 6, 4)
    kinds = {"left": "wall", "right": "outlet", "bottom": "inlet", "top": "wall", "back": "periodic",
             "front": "periodic"}
    b = block(grid, kinds, right=Side("outlet", pressure_coefficient=0.5), bottom=Side("inlet", speed=0.5))
    fields = flow_fields(grid, np.float32)
    out = d.streaming(b, 0.9, None)(fields, {})
    # The outlet holds its pressure; the inlet, written later, wins on the shared edge and took the outlet's values.
    np.testing.assert_allclose(out[0][-1, 1:], 1.5 * 0.5 * 0.04 ** 2, rtol=1e-6)
    np.testing.assert_array_equal(out[2][:, 0], np.float32(0.02))
    np.testing.assert_array_equal(out[0][-1, 0], out[0][-1, 1])
    np.testing.assert_array_equal(out[4][:, 0], out[4][:, 1])
    stream = block(grid, dict(kinds, right="stream", bottom="periodic", top="periodic"), left=Side("inlet"))
    uniform = d.streaming(stream, 0.9, None)(fields, {})
    np.testing.assert_array_equal(uniform[0][0], 0)
    np.testing.assert_array_equal(uniform[1][[0, -1]], np.float32(0.04))
    np.testing.assert_array_equal(np.asarray(uniform[4:])[:, [0, -1]], 0)


def test_two_outlets_share_their_edge_as_the_later_one_writes_it():
    grid = (5, 6, 4)
    kinds = {"left": "wall", "right": "outlet", "bottom": "wall", "top": "outlet", "back": "periodic",
             "front": "periodic"}
    b = block(grid, kinds, right=Side("outlet", pressure_coefficient=0.2), top=Side("outlet", pressure_coefficient=0.6))
    out = d.streaming(b, 0.9, None)(flow_fields(grid), {})
    np.testing.assert_allclose(out[0][-1, :-1], 1.5 * 0.2 * 0.04 ** 2, rtol=1e-15)
    np.testing.assert_allclose(out[0][:, -1], 1.5 * 0.6 * 0.04 ** 2, rtol=1e-15)
    for k in range(1, 10):
        np.testing.assert_array_equal(out[k][-1, -1], out[k][-1, -2])
        np.testing.assert_array_equal(out[k][:-1, -1], out[k][:-1, -2])


def test_lift_and_own_relaxation_times_take_their_fields():
    grid = (4, 4, 4)
    fields = flow_fields(grid)
    theta = np.zeros(grid)
    plain = d.streaming(block(grid, "periodic"), 0.8, None)(fields, {})
    lifted = d.streaming(block(grid, "periodic"), 0.8, (0.0, 0.0, 0.0))(fields + [theta], {})
    np.testing.assert_array_equal(np.asarray(plain), np.asarray(lifted))
    own = d.streaming(block(grid, "periodic"), None, (0.0, 1e-3, 0.0))(fields + [np.full(grid, 1 / 0.8), theta], {})
    np.testing.assert_array_equal(np.asarray(plain), np.asarray(own))
    with pytest.raises(ValueError, match="needs 12 fields; 11 were given"):
        d.streaming(block(grid, "periodic"), None, (0.0, 1e-3, 0.0))(fields + [theta], {})


def uniform(grid, values, dtype=np.float64):
    return [np.full(grid, v, dtype) for v in values]


@pytest.mark.parametrize("slip", [("left", "right"), ("bottom", "top"), ("left", "right", "bottom", "top")])
def test_uniform_flow_along_slip_sides_and_their_edges_stays_uniform(slip):
    grid = (4, 5, 3)
    kinds = {name: "slip" if name in slip else "periodic" for name in SIDES}
    fields = uniform(grid, (0.01, 0.0, 0.0, 0.03, 0, 0, 0, 0, 0, 0))
    out = d.streaming(block(grid, kinds), 0.7, None)(fields, {})
    for got, want in zip(out, fields):
        np.testing.assert_allclose(got, want, rtol=1e-14, atol=1e-17)


def test_sliding_wall_adds_its_term_to_the_populations_that_cross_it():
    grid = (3, 4, 3)
    wall = Side("wall", speed=0.5, direction=1.0)
    kinds = dict.fromkeys(SIDES, "periodic")
    out = d.streaming(block(grid, kinds, bottom=wall), 0.7, None)(uniform(grid, [0.0] * 10), {})
    # From rest, only 13 and 17 gain 6 w (c · u) = ±0.02 / 6: momentum 0.02 / 3 along x, no mass.
    np.testing.assert_allclose(out[1][:, 0], 0.02 / 3, rtol=1e-14)
    np.testing.assert_allclose(out[0][:, 0], 0, atol=1e-18)
    np.testing.assert_array_equal(out[1][:, 1:], 0)
    still = d.streaming(block(grid, kinds, bottom=Side("wall")), 0.7, None)(uniform(grid, [0.0] * 10), {})
    np.testing.assert_array_equal(np.asarray(still), 0)


def test_a_side_next_to_a_coarser_block_does_not_wrap():
    grid = (5, 3, 3)
    fields = uniform(grid, (0.0, 0.02, 0.0, 0.0, 0, 0, 0, 0, 0, 0))
    periodic = d.streaming(block(grid, "periodic"), 0.7, None)(fields, {})
    np.testing.assert_allclose(periodic[1], 0.02, rtol=1e-14)
    joined = block(grid, "periodic", left=q.JOINED, right=q.JOINED)
    assert joined.joined == ["left", "right"]
    out = d.streaming(joined, 0.7, None)(fields, {})
    np.testing.assert_allclose(out[1][1:-1], 0.02, rtol=1e-14)
    assert (np.abs(out[1][[0, -1]] - 0.02) > 1e-3).all()


def test_a_flow_side_needs_three_nodes_across():
    with pytest.raises(ValueError, match="at least three nodes across its left side"):
        d.streaming(block((2, 4, 4), {**dict.fromkeys(SIDES, "periodic"), "left": "inlet"}), 0.8, None)


# ---- nodes decided by the box sides ----

def test_reached():
    kinds = {"left": "wall", "right": "outlet", "bottom": "wall", "top": "periodic", "back": "slip",
             "front": "periodic"}
    b = block((5, 5, 5), kinds)
    nodes = (np.array([2, 0, 4, 2, 2]), np.array([2, 2, 2, 0, 4]), np.array([2, 2, 2, 0, 4]))
    free = np.array(d.reached(b, nodes))
    assert free.shape == (19, 5) and free.dtype == bool
    assert free[:, 0].all() and free[:, 4].all()
    assert sorted(np.flatnonzero(~free[:, 1])) == [5, 11, 12, 13, 14]
    assert not free[:, 2].any()
    assert sorted(np.flatnonzero(~free[:, 3])) == [1, 3, 7, 8, 9, 11, 13, 15, 17]
    assert [a.shape for a in d.reached(b, (np.zeros(0, int),) * 3)] == [(0,)] * 19


# ---- writes into a box ----

def test_replaced():
    grid = (4, 4, 4)
    fields = [np.full(grid, 5.0), np.full(grid, 6.0, np.float32), np.full(grid, 7.0)]
    target = (slice(0, 2), slice(1, 2), slice(1, 3))
    stack = np.arange(14 * 4, dtype=float).reshape(14, 2, 1, 2)
    box = ((0, 3), (0, 3), (0, 3))
    out = d.replaced(fields, box, [target], [stack])
    assert len(out) == 3 and out[1].dtype == np.float32
    np.testing.assert_array_equal(out[0][0:2, 1:2, 1:3], stack[0])
    np.testing.assert_array_equal(out[2][0:2, 1:2, 1:3], stack[2])
    assert out[0][0, 0, 0] == 0 and out[0][3, 3, 3] == 5.0 and out[0][1, 1, 2] == stack[0, 1, 0, 1]
    np.testing.assert_array_equal(d.replaced(fields, box, [target], [stack], first=11)[2][0:2, 1:2, 1:3], stack[13])
    np.testing.assert_array_equal(d.replaced(fields, box, [target], [stack], when=False)[0], fields[0])
    np.testing.assert_array_equal(d.replaced(fields, ((0, 4),) * 3, [], [], outside=True)[0], fields[0])
    np.testing.assert_array_equal(d.replaced(fields, ((0, 0),) * 3, [], [])[0], fields[0])
    # Overlapping targets add; values outside the box are not written.
    twice = d.replaced(fields, ((0, 1), (0, 4), (0, 4)), [target, target], [stack, stack])
    assert twice[0][0, 1, 1] == 2 * stack[0, 0, 0, 0] and twice[0][1, 1, 1] == 5.0
    with pytest.raises(ValueError, match="rows 11 to 13"):
        d.replaced(fields, box, [target], [stack[:12]], first=11)
    with pytest.raises(ValueError, match="does not lie inside the grid"):
        d.replaced(fields, box, [(slice(3, 5), slice(0, 1), slice(0, 1))], [np.zeros((3, 2, 1, 1))])


# ---- exchange between nested blocks ----

OPEN_X = {"left": "inlet", "right": "outlet", "bottom": "wall", "top": "wall", "back": "wall", "front": "wall"}
LAYOUT = SimpleNamespace(grid=(40, 24, 24), levels=1, regions=[q.Region((0.8, 0.4, 0.4), (1.5, 1.0, 1.1), 1)],
                         background=16.0, shift=np.array((0.0, 0.5, 0.5)), side=lambda name: Side(OPEN_X[name]),
                         speed=0.05, reynolds=100.0, bodies=())


def nested():
    blocks = q.layout(LAYOUT, [])
    (inner,) = [b for b in blocks if b.parent is not None]
    return blocks[inner.parent], inner


def positions(b):
    axes = [(np.arange(n) + b.shift[a]) / b.resolution for a, n in enumerate(b.grid)]
    return np.meshgrid(*axes, indexing="ij")


def poly(x, y, z):
    return 1.0 + 0.7 * x - 0.4 * y * y + 0.3 * z * z + 0.2 * x * y + 0.1 * y * z


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
def test_exchange_passes_polynomials_the_rescaled_flux_and_the_giving_mean_momentum(dtype):
    outer, inner = nested()
    into, back = d.exchange(outer, inner, 0.0)
    coarse, fine = 3 * outer.viscosity + 0.5, 3 * inner.viscosity + 0.5
    for function, giver, receiver, scale, ratio in ((into, outer, inner, 0.5, fine / coarse),
                                                     (back, inner, outer, 2.0, coarse / fine)):
        x, y, z = positions(giver)
        excess = 0.01 * poly(x, y, z)
        flow = [excess, np.full_like(x, 0.02), np.full_like(x, -0.01), np.full_like(x, 0.005)]
        flow += [1e-3 * (k + 1) * poly(x, y, z) for k in range(6)]
        flow = [f.astype(dtype) for f in flow]
        patches = q.passages(outer, inner)[0 if function is into else 1]
        stacks = function(flow, ())
        assert len(stacks) == len(patches) and all(s.dtype == dtype and s.shape[0] == 10 for s in stacks)
        expected = poly(*positions(receiver))
        tolerance = 1e-12 if dtype == np.float64 else 1e-5
        for p, s in zip(patches, stacks):
            assert s.shape[1:] == tuple(t.stop - t.start for t in p.target)
            np.testing.assert_allclose(s[0], 0.01 * expected[p.target], rtol=0, atol=tolerance)
            for k in range(6):
                np.testing.assert_allclose(s[4 + k], scale * ratio * 1e-3 * (k + 1) * expected[p.target],
                                           rtol=tolerance * 10, atol=tolerance * 1e-3)
            along = [a for a in range(3) if a != p.axis]
            for a in along:
                np.testing.assert_allclose(s[1 + a], flow[1 + a].flat[0], rtol=tolerance)
            same = tuple(slice(src.start + a.start, src.start + a.stop) for src, a in zip(p.source, p.same))
            # The velocity across the border gains the patch's momentum mismatch with the giver.
            u = flow[1 + p.axis].flat[0]
            given = ((1 + flow[0][same].astype(float)) * u).mean()
            missing = given - ((1 + s[0].astype(float)) * u).mean()
            np.testing.assert_allclose(s[1 + p.axis], u + missing, rtol=tolerance)


def test_exchange_of_a_uniform_flow_with_the_eddy_viscosity():
    outer, inner = nested()
    into, _ = d.exchange(outer, inner, 0.17)
    grid = outer.grid
    flow = [np.full(grid, float(v)) for v in (0.01, 0.02, 0.0, -0.01, 0, 0, 0, 0, 0, 0, 1.0)]
    for s in into(flow, ()):
        np.testing.assert_allclose(s[:4] - np.array([0.01, 0.02, 0.0, -0.01])[:, None, None, None], 0, atol=1e-15)
        np.testing.assert_array_equal(s[4:], 0)
    with pytest.raises(ValueError, match="needs 11 fields"):
        into(flow[:10], ())
    with pytest.raises(ValueError, match="^Heat passes between nested blocks only when both blocks' heat lattices"):
        into(flow, tuple(np.zeros(grid) for _ in range(7)))


def test_exchange_with_heat_passes_twenty_rows_and_a_uniform_temperature_as_it_is():
    # A block 3 × 1 × 1 with a refined middle third: at rest and at a uniform θ in equilibrium nothing more has
    # to cross a border, and the slopes and even parts vanish.
    held = Side("wall", heating="temperature", temperature_ratio=1.0)
    case = d.Case3D(heat=True, size=(3.0, 1.0, 1.0), resolution=16, sides=(held, held) + (Side("periodic"),) * 4,
                    regions=(q.Region((1.0, 0.25, 0.25), (2.0, 0.75, 0.75), 1),), precision="double")
    outer, inner = case.blocks
    warm = [h.Heat(case, b, np.float64, []) for b in (outer, inner)]
    into, back = d.exchange(outer, inner, 0.0, *warm)
    for function, giver, heat in ((into, outer, warm[0]), (back, inner, warm[1])):
        flow = [np.zeros(giver.grid) for _ in range(10)]
        fields = [np.full(giver.grid, 0.3)] + [np.full(giver.grid, 0.15 * heat.share)] * 6
        stacks = function(flow, fields)
        assert all(s.shape[0] == 20 for s in stacks)
        for s in stacks:
            np.testing.assert_allclose(s[10], 0.3, rtol=1e-14)
            np.testing.assert_allclose(s[11:], 0, atol=1e-15)
            np.testing.assert_allclose(s[:10], 0, atol=1e-15)
