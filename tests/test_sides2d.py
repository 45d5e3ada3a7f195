"""The 2D side conditions as module functions: boundary_step's apply against the single treatments in their order,
the side velocities and profiles, the outlet density, and each treatment against its formula on small arrays."""

from types import SimpleNamespace

import numpy as np
import pytest

from test_lattice2d import C, OPP, SIDES, bounce_back, equilibrium, hold_pressure, layer, macroscopic, nebb, \
    streaming, velocity
from thread_counts import outputs_at
from workbench_app.core.case import Case, Side
from workbench_app.solvers import tilmore

DTYPES = [np.float32, np.float64]
U = 0.05


def case_of(nx, ny, **sides):
    """The two members of a case that boundary_step reads; sides not named are periodic."""
    return SimpleNamespace(grid=(nx, ny), sides=[sides.get(n, Side("periodic")) for n in SIDES])


def made_up(nx, ny, dtype=np.float64, seed=0):
    rng = np.random.default_rng(seed)
    return (0.05 + 0.1 * rng.random((9, nx, ny))).astype(dtype)


def direction(cx, cy):
    return [tuple(c) for c in C].index((cx, cy))


# ---- apply against the single treatments in the documented order ----

def run_in_order(order, before, f, sides, speed):
    """The treatments of `order` one after the other: the module's own functions, and the NumPy formulation of
    the lattice's wall, inlet and "stream" treatments."""
    nx, ny = f.shape[1:]
    sides = dict(zip(SIDES, sides))
    speeds = {n: velocity(sides[n], n, nx if n in ("bottom", "top") else ny, speed) for n in SIDES}
    f = f.copy()
    for what, *names in order:
        if what == "mirror":
            f = tilmore.mirror(before, f, *names)
        elif what == "mirror corner":
            f = tilmore.mirror_corner(before, f, *names)
        elif what == "wall":
            bounce_back(before, f, names[0], *speeds[names[0]])
        elif what == "inlet":
            nebb(f, names[0], *speeds[names[0]])
        elif what == "stream":
            layer(f, names[0])[...] = equilibrium(np.ones(1), np.array(speeds[names[0]], float).reshape(2, 1))
        elif what == "outlet":
            f = tilmore.hold_pressure(f, names[0], tilmore.outlet_density(sides[names[0]], speed))
        else:
            f = tilmore.flow_corner(f, *names, sides, speeds, speed)
    return f


ORDERS = {
    "channel": (dict(left=Side("inlet"), right=Side("outlet", pressure_coefficient=0.7), bottom=Side("wall"),
                     top=Side("wall")),
                [("wall", "bottom"), ("wall", "top"), ("outlet", "right"), ("inlet", "left")]),
    "cavity": (dict(left=Side("wall"), right=Side("wall"), bottom=Side("wall"), top=Side("wall", direction=1.0)),
               [("wall", "top"), ("wall", "left"), ("wall", "right"), ("wall", "bottom")]),
    "sliding walls": (dict(left=Side("wall", direction=-1.0), right=Side("wall", 3.0, direction=0.0),
                           bottom=Side("wall", 0.5, direction=2.0), top=Side("wall")),
                      [("wall", "left"), ("wall", "bottom"), ("wall", "right"), ("wall", "top")]),
    "inlet and outlet at a corner": (dict(left=Side("inlet", 0.8), top=Side("outlet", pressure_coefficient=0.5)),
                                     [("outlet", "top"), ("inlet", "left"), ("corner", "left", "top")]),
    "four flow sides": (dict(left=Side("inlet", 0.6), bottom=Side("inlet", 0.4, profile="parabolic"),
                             right=Side("outlet", pressure_coefficient=0.3),
                             top=Side("outlet", pressure_coefficient=-0.2)),
                        [("outlet", "right"), ("outlet", "top"), ("inlet", "left"), ("inlet", "bottom"),
                         ("corner", "left", "bottom"), ("corner", "left", "top"), ("corner", "right", "bottom"),
                         ("corner", "right", "top")]),
    "stream sides": (dict(left=Side("inlet", profile="parabolic"), right=Side("stream"), bottom=Side("outlet"),
                          top=Side("stream", 0.5)),
                     [("outlet", "bottom"), ("stream", "right"), ("stream", "top"), ("inlet", "left"),
                      ("corner", "left", "bottom"), ("corner", "left", "top"), ("corner", "right", "bottom"),
                      ("corner", "right", "top")]),
    "slip channel": (dict(left=Side("inlet"), right=Side("outlet"), bottom=Side("slip"), top=Side("slip")),
                     [("mirror", "bottom"), ("mirror", "top"), ("outlet", "right"), ("inlet", "left")]),
    "slip corner": (dict(left=Side("slip"), bottom=Side("slip"), right=Side("wall", direction=1.0)),
                    [("mirror", "left"), ("mirror", "bottom"), ("mirror corner", "left", "bottom"),
                     ("wall", "right")]),
    "slip box": (dict(left=Side("slip"), right=Side("slip"), bottom=Side("slip"), top=Side("slip")),
                 [("mirror", n) for n in SIDES] + [("mirror corner", x, y) for x in ("left", "right")
                                                   for y in ("bottom", "top")]),
}


@pytest.mark.parametrize("grid", [(2, 2), (3, 4)])
@pytest.mark.parametrize("name", sorted(ORDERS))
def test_apply_runs_the_treatments_in_their_order(name, grid):
    # On lattices this small the treatments share nodes (and a 2-node side's neighbour layer is the opposite
    # side), so another order gives another result.
    sides, order = ORDERS[name]
    sides = [sides.get(n, Side("periodic")) for n in SIDES]
    before, f = made_up(*grid, seed=1), made_up(*grid, seed=2)
    got = tilmore.boundary_step(case_of(*grid, **dict(zip(SIDES, sides))), U)(before, f)
    expected = run_in_order(order, before, f, sides, U)
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-16)
    if grid == (2, 2):
        assert not np.allclose(run_in_order(order[::-1], before, f, sides, U), expected, rtol=1e-10, atol=0)


@pytest.mark.parametrize("dtype", DTYPES)
def test_apply_returns_a_new_array_and_changes_nothing(dtype):
    case = case_of(5, 4, **ORDERS["four flow sides"][0])
    before, f = made_up(5, 4, dtype, 1), made_up(5, 4, dtype, 2)
    kept = before.copy(), f.copy()
    got = tilmore.boundary_step(case, U)(before, f)
    assert got.dtype == dtype and got.shape == f.shape and got is not f
    np.testing.assert_array_equal(before, kept[0])
    np.testing.assert_array_equal(f, kept[1])


@pytest.mark.parametrize("kind", ["periodic", "something else"])
def test_all_periodic_sides_leave_the_populations_to_streaming(kind):
    before, f = made_up(4, 3, seed=1), made_up(4, 3, seed=2)
    kept = f.copy()
    apply = tilmore.boundary_step(case_of(4, 3, **{n: Side(kind) for n in SIDES}), U)
    assert apply(before, f) is f
    np.testing.assert_array_equal(f, kept)


# ---- the side velocities ----

def normal_velocity(before, after, name):
    """The normal velocity a velocity inlet set on its side, read back from its bounce-back of the normal
    population (f_in = f_out + 2/3 ρ u_n at the wall density 1, the tangential populations cancelling)."""
    along_x = {"left": (1, 3, 0), "right": (3, 1, -1), "bottom": (2, 4, 0), "top": (4, 2, -1)}
    into, out, at = along_x[name]
    sign = 1 if name in ("left", "bottom") else -1
    node = (slice(None), at) if name in ("bottom", "top") else (at, slice(None))
    return sign * 1.5 * (after[(into,) + node].astype(np.float64) - before[(out,) + node].astype(np.float64))


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("count, shape", [(4, [7, 15, 15, 7]), (3, [15 / 19 * 11, 27 / 19 * 11, 15 / 19 * 11]),
                                          (2, [11, 11])])
@pytest.mark.parametrize("name", SIDES)
def test_a_parabolic_inlet_gives_each_node_its_share(name, count, shape, dtype):
    grid = (count, 3) if name in ("bottom", "top") else (3, count)
    f = made_up(*grid, dtype)
    got = tilmore.boundary_step(case_of(*grid, **{name: Side("inlet", 2.0, profile="parabolic")}), U)(f, f)
    inward = 1 if name in ("left", "bottom") else -1
    expected = inward * 2.0 * U * np.array(shape) / 11
    u = normal_velocity(f, got, name)
    np.testing.assert_allclose(u, expected, rtol=1e-5 if dtype == np.float32 else 1e-12)
    assert np.isclose(u.mean(), inward * 2.0 * U, rtol=1e-5 if dtype == np.float32 else 1e-12)


@pytest.mark.parametrize("name, side, pair", [
    ("top", Side("wall", 1.0, direction=1.0), (U, 0.0)),
    ("left", Side("wall", 1.0, direction=-1.0), (0.0, -U)),
    ("bottom", Side("wall", 0.5, direction=2.0), (U, 0.0)),
    ("right", Side("wall", 3.0, direction=0.0), (0.0, 0.0)),
    ("left", Side("inlet", 1.0), (U, 0.0)),
    ("top", Side("inlet", 0.5), (0.0, -0.5 * U)),
    ("right", Side("inlet", 2.0), (-2 * U, 0.0)),
    ("bottom", Side("stream", 1.0), (0.0, -U)),
    ("left", Side("stream", 2.0), (-2 * U, 0.0)),
    ("top", Side("stream", 1.0), (0.0, U)),
])
def test_each_side_gets_its_velocity(name, side, pair):
    # Walls slide along themselves in the sense of their direction; inlets point into the domain, other flow
    # sides out of it.
    before, f = made_up(4, 5, seed=1), made_up(4, 5, seed=2)
    got = tilmore.boundary_step(case_of(4, 5, **{name: side}), U)(before, f)
    expected = f.copy()
    if side.kind == "wall":
        bounce_back(before, expected, name, *pair)
    elif side.kind == "inlet":
        nebb(expected, name, *pair)
    else:
        layer(expected, name)[...] = equilibrium(np.ones(1), np.array(pair).reshape(2, 1))
    np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-17)


# ---- the outlet density ----

@pytest.mark.parametrize("coefficient, speed, density", [(1.0, 0.1, 1 + 1.5 * 0.1**2), (0.0, 0.1, 1.0),
                                                         (-0.4, 0.05, 1 + (1.5 * -0.4) * 0.05**2)])
def test_outlet_density(coefficient, speed, density):
    got = tilmore.outlet_density(Side("outlet", pressure_coefficient=coefficient), speed)
    assert got == density and type(got) is float


def test_outlet_density_of_the_unit_coefficient():
    assert tilmore.outlet_density(Side("outlet", pressure_coefficient=1.0), 0.1) == pytest.approx(1.015, abs=1e-15)


# ---- the free-slip mirror and its corners ----

MIRROR = {  # side: rows (taken from before, written, node k receives node k - t)
    "left": [((-1, 0), (1, 0), 0), ((-1, 1), (1, 1), 1), ((-1, -1), (1, -1), -1)],
    "right": [((1, 0), (-1, 0), 0), ((1, 1), (-1, 1), 1), ((1, -1), (-1, -1), -1)],
    "bottom": [((0, -1), (0, 1), 0), ((1, -1), (1, 1), 1), ((-1, -1), (-1, 1), -1)],
    "top": [((0, 1), (0, -1), 0), ((1, 1), (1, -1), 1), ((-1, 1), (-1, -1), -1)],
}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", SIDES)
def test_mirror_reflects_and_moves_diagonals_along_the_side(name, dtype):
    before, f = made_up(5, 4, dtype, 1), made_up(5, 4, dtype, 2)
    got = tilmore.mirror(before, f, name)
    expected = f.copy()
    for taken, written, t in MIRROR[name]:
        layer(expected, name)[direction(*written)] = np.roll(layer(before, name)[direction(*taken)], t)
    np.testing.assert_array_equal(got, expected)
    assert got.dtype == dtype


@pytest.mark.parametrize("x, y, node, written, taken", [
    ("left", "bottom", (0, 0), (1, 1), (-1, -1)), ("left", "top", (0, -1), (1, -1), (-1, 1)),
    ("right", "bottom", (-1, 0), (-1, 1), (1, -1)), ("right", "top", (-1, -1), (-1, -1), (1, 1)),
])
@pytest.mark.parametrize("dtype", DTYPES)
def test_mirror_corner_sends_back_what_hit_the_corner(x, y, node, written, taken, dtype):
    before, f = made_up(4, 5, dtype, 1), made_up(4, 5, dtype, 2)
    got = tilmore.mirror_corner(before, f, x, y)
    expected = f.copy()
    expected[(direction(*written),) + node] = before[(direction(*taken),) + node]
    np.testing.assert_array_equal(got, expected)
    assert OPP[direction(*written)] == direction(*taken)


def test_a_uniform_flow_along_a_slip_side_stays_uniform():
    feq = equilibrium(np.ones(1), np.array([[0.04], [0.0]]))[:, 0]
    before = np.broadcast_to(feq[:, None, None], (9, 6, 4)).copy()
    got = tilmore.mirror(before, made_up(6, 4), "bottom")
    for d in (direction(0, 1), direction(1, 1), direction(-1, 1)):
        np.testing.assert_allclose(got[d, :, 0], feq[d], rtol=1e-15)


# ---- pressure outlets ----

@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("name", SIDES)
def test_hold_pressure_extrapolates_the_non_equilibrium_part(name, dtype):
    f = made_up(4, 5, dtype)
    got = tilmore.hold_pressure(f, name, 1.02)
    expected = f.astype(np.float64)
    hold_pressure(expected, name, 1.02)
    np.testing.assert_allclose(got, expected, rtol=1e-5 if dtype == np.float32 else 1e-13)
    assert got.dtype == dtype
    rest = got.copy()
    layer(rest, name)[...] = layer(f, name)
    np.testing.assert_array_equal(rest, f)


@pytest.mark.parametrize("name", SIDES)
def test_an_outlet_takes_the_velocity_next_to_it_at_its_density(name):
    u = np.array([0.03, -0.02])
    f = np.broadcast_to(equilibrium(np.full(1, 0.98), u.reshape(2, 1))[:, :, None], (9, 4, 4)).copy()
    got = tilmore.hold_pressure(f, name, 1.01)
    np.testing.assert_allclose(layer(got, name), equilibrium(np.full(4, 1.01), np.tile(u[:, None], 4)),
                               rtol=1e-14)
    rest = np.broadcast_to(equilibrium(np.ones(1), np.zeros((2, 1)))[:, :, None], (9, 3, 3))
    np.testing.assert_allclose(tilmore.hold_pressure(rest, name, 1.0), rest, rtol=1e-15)


# ---- flow corners ----

KINDS = ("outlet", "stream", "inlet")


@pytest.mark.parametrize("x_kind", KINDS)
@pytest.mark.parametrize("y_kind", KINDS)
@pytest.mark.parametrize("x, y", [("left", "top"), ("right", "bottom")])
def test_flow_corner_takes_density_from_an_outlet_and_velocity_from_an_inlet(x, y, x_kind, y_kind):
    f = made_up(4, 5)
    sides = {x: Side(x_kind, pressure_coefficient=0.6), y: Side(y_kind, pressure_coefficient=-0.5)}
    speeds = {x: (0.03, 0.0), y: (0.0, -0.02)}
    got = tilmore.flow_corner(f, x, y, sides, speeds, 0.1)
    i, j = (0 if x == "left" else 3), (0 if y == "bottom" else 4)
    inside = f[:, 1 if i == 0 else 2, 1 if j == 0 else 3]
    rho, u = macroscopic(inside)
    density = {"outlet": {x: 1 + (1.5 * 0.6) * 0.01, y: 1 + (1.5 * -0.5) * 0.01}, "stream": {x: 1.0, y: 1.0}}
    for name, kind in ((x, x_kind), (y, y_kind)):
        rho = density[kind][name] if kind in density else rho
    givers = [n for n, k in ((x, x_kind), (y, y_kind)) if k == "inlet"] or \
        [n for n, k in ((x, x_kind), (y, y_kind)) if k == "stream"]
    if givers:
        u = np.mean([speeds[n] for n in givers], axis=0)
    expected = f.copy()
    expected[:, i, j] = equilibrium(np.asarray(rho), np.asarray(u)) + inside - equilibrium(*macroscopic(inside))
    np.testing.assert_allclose(got, expected, rtol=1e-14, atol=1e-17)


@pytest.mark.parametrize("dtype", DTYPES)
def test_a_parabolic_inlet_gives_the_corner_its_end_value(dtype):
    # ny = 4: the profile's first node carries 7/11 of the mean; the bottom outlet sets the density.
    sides = {"left": Side("inlet", profile="parabolic"), "bottom": Side("outlet", pressure_coefficient=1.0)}
    f = made_up(5, 4, dtype)
    got = tilmore.boundary_step(case_of(5, 4, **sides), 0.1)(f, f)
    rho, u = macroscopic(got[:, 0, 0].astype(np.float64))
    tolerance = 1e-6 if dtype == np.float32 else 1e-14
    np.testing.assert_allclose(rho, 1.015, rtol=tolerance)
    np.testing.assert_allclose(u, [0.1 * 7 / 11, 0.0], atol=tolerance)
    # Given directly, a component along the side is taken at the corner's end of it.
    speeds = {"left": (np.array([0.01, 0.02, 0.03, 0.04]), 0.0), "bottom": (0.0, -0.1), "top": (0.0, 0.1)}
    for y, value in (("bottom", 0.01), ("top", 0.04)):
        corner = tilmore.flow_corner(f, "left", y, {"left": sides["left"], y: Side("outlet")}, speeds, 0.1)
        assert corner.dtype == dtype
        assert macroscopic(corner[:, 0, 0 if y == "bottom" else 3].astype(np.float64))[1] == \
            pytest.approx([value, 0.0], abs=tolerance)


def test_two_inlets_share_their_velocities_at_the_corner():
    f = made_up(4, 4)
    sides = {"left": Side("inlet"), "bottom": Side("inlet")}
    got = tilmore.flow_corner(f, "left", "bottom", sides, {"left": (0.04, 0.0), "bottom": (0.0, 0.02)}, 0.1)
    rho, u = macroscopic(got[:, 0, 0])
    assert rho == pytest.approx(macroscopic(f[:, 1, 1])[0], rel=1e-14)
    assert u == pytest.approx([0.02, 0.01], abs=1e-15)


# ---- bad arguments ----

@pytest.mark.parametrize("call, message", [
    (lambda f: tilmore.mirror(f, f, "up"), 'Unknown side "up": expected one of "left", "right", "bottom", "top".'),
    (lambda f: tilmore.mirror_corner(f, f, "bottom", "left"),
     'Unknown side "bottom": expected one of "left", "right".'),
    (lambda f: tilmore.hold_pressure(f, "Left", 1.0), 'Unknown side "Left"'),
    (lambda f: tilmore.hold_pressure(f[:, :1], "left", 1.0), "Wrong shape of array population."),
    (lambda f: tilmore.mirror(f[:8], f, "top"), "Wrong shape of array before."),
    (lambda f: tilmore.mirror(f[:, :3], f, "top"), "The arrays before and population must have the same shape."),
    (lambda f: tilmore.flow_corner(f, "left", "top", {"left": Side("inlet")}, {"left": (0.1, 0.0)}, 0.1),
     'The sides give no record of side "top".'),
    (lambda f: tilmore.flow_corner(f, "left", "top", {"left": Side("inlet"), "top": Side("outlet")},
                                   {"left": (np.zeros(3), 0.0), "top": (0.0, 0.0)}, 0.1),
     'A velocity component of side "left" must be a number or 4 values, one per node along it.'),
    (lambda f: tilmore.boundary_step(case_of(4, -1, left=Side("inlet", profile="parabolic")), U),
     "The case's grid must have at least 2 nodes along x and along y; it has 4 × -1."),
    (lambda f: tilmore.boundary_step(SimpleNamespace(grid=(4, 4), sides=[Side("wall")] * 3), U),
     "The case must give four side records: left, right, bottom, top."),
    (lambda f: tilmore.boundary_step(case_of(4, 5), U)(f, f),
     r"Wrong shape of array population. Expected \(9, 4, 5\) from the case's grid."),
])
def test_bad_arguments_get_a_clear_error(call, message):
    f = made_up(4, 4)
    kept = f.copy()
    with pytest.raises((ValueError, KeyError), match=message):
        call(f)
    np.testing.assert_array_equal(f, kept)


# ---- the run's own step ----

STEP_CASES = {n: [s.get(m, Side("periodic")) for m in SIDES] for n, (s, _) in ORDERS.items()}


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("collision", ["regularized", "mrt"])
@pytest.mark.parametrize("name", sorted(STEP_CASES))
def test_apply_after_streaming_is_the_run_steps_own_side_treatment(name, collision, dtype):
    # A periodic step only collides and streams, and streaming is a permutation: rolled back, it gives the
    # collided populations bit for bit, which apply then completes as the run's step does.
    f = made_up(7, 6, dtype)
    sides = STEP_CASES[name]
    streamed = tilmore._lattice_step(f, [Side("periodic")] * 4, 1.3, collision, U)
    before = np.stack([np.roll(streamed[i], (-C[i, 0], -C[i, 1]), axis=(0, 1)) for i in range(9)])
    np.testing.assert_array_equal(streaming(before), streamed)
    got = tilmore.boundary_step(case_of(7, 6, **dict(zip(SIDES, sides))), U)(before, streamed)
    step = tilmore._lattice_step(f, sides, 1.3, collision, U)
    assert got.dtype == step.dtype == dtype
    np.testing.assert_array_equal(got, step)


def test_long_sides_give_the_same_bits_at_any_thread_count():
    code = (
        "import hashlib, numpy as np\n"
        "from types import SimpleNamespace\n"
        "from workbench_app.core.case import Side\n"
        "from workbench_app.solvers import tilmore\n"
        "f = np.random.default_rng(3).random((9, 700, 600))\n"
        "sides = [Side('inlet', profile='parabolic'), Side('outlet', pressure_coefficient=0.3),\n"
        "         Side('wall', direction=1.0), Side('slip')]\n"
        "g = tilmore.boundary_step(SimpleNamespace(grid=(700, 600), sides=sides), 0.05)(f[:, ::-1].copy(), f)\n"
        "print(hashlib.sha256(g.tobytes()).hexdigest())\n")
    assert len(outputs_at(code)) == 1


# ---- the pressure reference ----

SMALL = {"width": 2.0, "height": 1.0, "resolution": 4}  # 8 × 4 nodes, spacing 0.25, shift 0.5 with walls


@pytest.mark.parametrize("settings, node", [
    ({}, None),
    ({"pressure_reference": "bottom_left", "sides": {"left": {"kind": "inlet"}, "right": {"kind": "outlet"}}}, None),
    ({"pressure_reference": "point", "pressure_x": 0.0, "pressure_y": 0.0}, (0, 0)),
    ({"pressure_reference": "point", "pressure_x": 0.75, "pressure_y": 1.0}, (2, 3)),  # 2.5 → 2, 3.5 → 4 → 3
    ({"pressure_reference": "point", "pressure_x": 1.0, "pressure_y": 0.25}, (4, 0)),  # 3.5 → 4, 0.5 → 0
    ({"pressure_reference": "point", "pressure_x": 9.0, "pressure_y": -3.0}, (7, 0)),
    ({"pressure_reference": "bottom_left"}, (0, 0)),
    ({"pressure_reference": "top_right"}, (7, 3)),
    ({"pressure_reference": "top_left"}, (0, 3)),
    ({"pressure_reference": "bottom_right"}, (7, 0)),
])
def test_pressure_reference_node(settings, node):
    got = tilmore.pressure_reference_node(Case.from_settings({**SMALL, **settings}))
    assert got == node and (node is None or all(type(k) is int for k in got))


@pytest.mark.parametrize("setting", ["middle", "top_left_corner"])
def test_a_pressure_reference_that_names_no_corner_fails(setting):
    case = Case.from_settings(SMALL)
    object.__setattr__(case, "pressure_reference", setting)
    with pytest.raises(ValueError, match=f'The pressure reference "{setting}"'):
        tilmore.pressure_reference_node(case)
