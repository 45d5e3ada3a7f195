"""Motion of 3D body groups and their coupling to the fluid by a solid fraction."""

import math

import numpy as np
import pytest

from workbench_app.solvers import drovane as d

KEYS = ["velocity", "displacement", "acceleration", "residual", "spin", "spin_rate", "orientation"]


def group_of(codes, real=np.float64, turns=False, **columns):
    """A group of bodies with the given motion codes: unit mass and volume, spring k = 0.5, c = 0.1, a prescribed
    motion of amplitude 2 and angular frequency 0.05 along y, isotropic inertia 3."""
    n = len(codes)
    base = {
        "mass": np.ones(n), "volume": np.ones(n), "code": np.array(codes, np.int32),
        "stiffness": np.full(n, 0.5), "damping": np.full(n, 0.1), "angular": np.full(n, 0.05),
        "amplitude": np.full(n, 2.0), "axis": np.tile([0.0, 1.0, 0.0], (n, 1)),
        "inertia": np.tile(3.0 * np.eye(3), (n, 1, 1)), "inverse_inertia": np.tile(np.eye(3) / 3.0, (n, 1, 1)),
        "rotates": np.zeros(n),
    }
    base.update(columns)
    group = {k: (np.asarray(v, real) if k != "code" else v) for k, v in base.items()}
    group["turns"] = turns
    return group


def state_of(n, real=np.float64, **values):
    state = {k: np.zeros((n, 4 if k == "orientation" else 3), real) for k in KEYS}
    state["orientation"][:, 0] = 1.0
    for k, v in values.items():
        state[k] = np.asarray(v, real)
    return state


def moved(group, state, force=None, torque=None, gravity=(0.0, 0.0, 0.0), time=0, held=None, turning=None):
    n = len(group["mass"])
    real = state["velocity"].dtype
    zeros = np.zeros((n, 3), real)
    return d.move(group, state, zeros if force is None else np.asarray(force, real),
                  zeros if torque is None else np.asarray(torque, real), gravity, time,
                  np.zeros(n, real) if held is None else np.asarray(held, real),
                  np.zeros((n, 3, 3), real) if turning is None else np.asarray(turning, real))


def test_newmark_step_of_the_unit_oscillator():
    a, v, x = d.newmark(-1.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0)
    assert (float(a), float(v), float(x)) == pytest.approx((-0.6, -0.8, 0.6), abs=1e-15)
    assert np.shape(a) == ()


def test_newmark_without_spring_integrates_the_load():
    a, v, x = d.newmark(np.array([0.5, -1.0]), np.array([[2.0], [3.0]]), 1.0, 4.0, 2.0, 0.0, 0.0)
    assert a.shape == (2, 2)
    np.testing.assert_array_equal(a, 2.0)
    np.testing.assert_array_equal(v, np.array([[2.0], [3.0]]) + (np.array([0.5, -1.0]) + 2.0) / 2)


@pytest.mark.parametrize("plain", range(7))
def test_newmark_keeps_the_float_type_when_a_plain_number_meets_it(plain):
    # Plain numbers take the arrays' type: the result is in float, as if every argument were.
    values = [-1.0, 0.25, 1.0, 0.5, 2.0, 1.0, 0.1]
    single = [np.array([v], np.float32) for v in values]
    args = [values[k] if k == plain else single[k] for k in range(7)]
    got, expected = d.newmark(*args), d.newmark(*single)
    for g, e in zip(got, expected):
        assert g.dtype == np.float32
        np.testing.assert_array_equal(g, e)


def test_undamped_oscillator_keeps_its_energy_over_many_periods():
    m, k = 2.0, 0.3
    x, v = 1.0, 0.0
    a = -k * x / m
    energy = 0.5 * k * x * x
    crossings = 0
    for _ in range(2000):  # about 77 periods
        a, v, x_new = (float(e) for e in d.newmark(a, v, x, 0.0, m, k, 0.0))
        crossings += (x > 0) != (x_new > 0)
        x = x_new
        assert 0.5 * m * v * v + 0.5 * k * x * x == pytest.approx(energy, rel=1e-12)
    # Two crossings a period; the period is a little longer than 2π √(m/k).
    assert crossings <= 2 * 2000 / (2 * math.pi * math.sqrt(m / k)) + 1


@pytest.mark.parametrize("code", [0, 4, -1, 7])
def test_fixed_bodies_are_exactly_at_rest(code):
    group = group_of([code, code])
    state = state_of(2, velocity=[[1.0, 2.0, 3.0]] * 2, displacement=[[4.0, 5.0, 6.0]] * 2,
                     acceleration=[[1.0, 1.0, 1.0]] * 2, residual=[[0.1, 0.1, 0.1]] * 2)
    new = moved(group, state, force=[[9.0, -9.0, 3.0]] * 2, gravity=(0.0, -0.01, 0.0), held=[5.0, 5.0], time=12)
    for key in ("displacement", "velocity", "acceleration", "residual"):
        assert np.all(new[key] == 0.0) and not np.signbit(new[key]).any()


@pytest.mark.parametrize("real", [np.float64, np.float32])
@pytest.mark.parametrize("time", [0, 7, 123456789])
def test_prescribed_body_follows_its_sine_whatever_the_force(real, time):
    group = group_of([2], real)
    new = moved(group, state_of(1, real), force=[[5.0, -3.0, 1.0]], time=time, held=[2.0])
    # The phase is formed in double from the whole step count, then the values are rounded once.
    amplitude, angular = float(group["amplitude"][0]), float(group["angular"][0])
    phase = angular * (time + 1)
    axis = np.array([0.0, 1.0, 0.0], real)
    assert new["displacement"].dtype == real
    np.testing.assert_array_equal(new["displacement"][0], real(amplitude * math.sin(phase)) * axis)
    np.testing.assert_array_equal(new["velocity"][0], real(amplitude * angular * math.cos(phase)) * axis)
    np.testing.assert_array_equal(new["acceleration"][0],
                                  -(group["angular"][0] ** 2) * new["displacement"][0])


def test_prescribed_body_of_amplitude_zero_stays_at_rest():
    new = moved(group_of([2], amplitude=[0.0]), state_of(1), force=[[1.0, 1.0, 1.0]], time=40)
    assert np.all(new["displacement"] == 0.0) and np.all(new["velocity"] == 0.0)


@pytest.mark.parametrize("mass, gained", [(1.0, 0.0), (4.0, 0.75)])
def test_free_body_under_gravity_gains_weight_less_buoyancy(mass, gained):
    gravity = (0.0, -0.002, 0.001)
    group = group_of([3], mass=[mass])
    state = state_of(1, velocity=[[0.01, 0.02, -0.03]], displacement=[[1.0, 2.0, 3.0]])
    new = moved(group, state, gravity=gravity)
    velocity = np.array([0.01, 0.02, -0.03]) + gained * np.array(gravity)
    np.testing.assert_allclose(new["velocity"][0], velocity, rtol=0, atol=1e-18)
    np.testing.assert_allclose(new["displacement"][0], np.array([1.0, 2.0, 3.0]) + new["velocity"][0], atol=1e-15)
    if gained == 0.0:
        np.testing.assert_array_equal(new["velocity"], state["velocity"])


def test_free_body_gets_back_the_force_on_its_held_fluid():
    group = group_of([3], mass=[2.0], volume=[1.0])
    state = state_of(1, acceleration=[[0.125, 0.0, -0.25]])
    new = moved(group, state, force=[[-0.375, 0.0, 0.75]], held=[3.0])
    np.testing.assert_array_equal(new["acceleration"][0], [0.0, 0.0, 0.0])


def test_spring_body_takes_a_newmark_step_with_the_held_load():
    group = group_of([1])
    state = state_of(1, displacement=[[0.5, -1.0, 0.0]], velocity=[[0.1, 0.0, 0.2]], acceleration=[[0.0, 0.3, 0.1]])
    new = moved(group, state, force=[[0.2, 0.1, 0.0]], held=[0.5])
    load = np.array([0.2, 0.1, 0.0]) + state["acceleration"][0] * 0.5
    a, v, x = d.newmark(state["acceleration"][0], state["velocity"][0], state["displacement"][0], load, 1.0, 0.5, 0.1)
    for key, value in (("acceleration", a), ("velocity", v), ("displacement", x)):
        np.testing.assert_array_equal(new[key][0], value)
    assert np.all(new["residual"] == 0.0)


def test_a_group_that_does_not_turn_keeps_its_rotation_and_other_keys():
    group = group_of([3, 1, 0])
    spin = np.arange(9.0).reshape(3, 3)
    orientation = np.tile([0.6, 0.8, 0.0, 0.0], (3, 1))
    state = state_of(3, spin=spin, spin_rate=-spin, orientation=orientation)
    state["extra"] = np.array([1, 2, 3])
    before = {k: v.copy() for k, v in state.items()}
    new = moved(group, state, torque=np.ones((3, 3)))
    assert list(new) == list(state)
    for key in ("spin", "spin_rate", "orientation", "extra"):
        np.testing.assert_array_equal(new[key], state[key])
    for key, value in before.items():
        np.testing.assert_array_equal(state[key], value)


def test_isotropic_body_under_constant_torque_spins_up_evenly():
    mass, inertia = 2.0, 3.0
    group = group_of([3, 3], turns=True, mass=[mass, mass], rotates=[1.0, 0.0],
                     inertia=np.tile(inertia * np.eye(3), (2, 1, 1)),
                     inverse_inertia=np.tile(np.eye(3) / inertia, (2, 1, 1)))
    torque = np.array([[0.0, 0.0, 0.06], [0.0, 0.0, 0.06]])
    state = state_of(2)
    for step in range(1, 4):
        new = moved(group, state, torque=torque, time=step - 1)
        np.testing.assert_allclose(new["spin"][0], [0.0, 0.0, step * 0.06 / (mass * inertia)], rtol=1e-14)
        np.testing.assert_allclose(new["orientation"][0], d.turned(state["orientation"][0], new["spin"][0]),
                                   rtol=1e-15)
        state = new
    # A body that may not turn keeps no spin, in the same group.
    assert np.all(state["spin"][1] == 0.0) and np.all(state["spin_rate"][1] == 0.0)
    np.testing.assert_allclose(state["orientation"][1], [1.0, 0.0, 0.0, 0.0], atol=0)


def test_turned_anisotropic_bodies_follow_eulers_equations_in_their_own_axes():
    # A mixed group that turns: the free bodies' spin rate, worked out in each body's own axes, is Euler's
    # (I ω̇ = τ/m − ω × I ω) with the held fluid's share of the torque taken off; the others keep their spin.
    rng = np.random.default_rng(4)
    codes = [3, 3, 3, 1, 0]
    inertia = np.array([np.diag([1.0, 2.5, 4.0]), np.diag([3.0, 1.5, 2.0]), np.diag([2.0, 2.0, 5.0])] * 2)[:5]
    quaternion = rng.normal(size=(5, 4))
    quaternion /= np.linalg.norm(quaternion, axis=1, keepdims=True)
    group = group_of(codes, turns=True, mass=[2.0, 3.0, 1.5, 1.0, 1.0], volume=[1.0, 2.0, 1.5, 1.0, 1.0],
                     rotates=[1.0, 1.0, 1.0, 0.0, 0.0], inertia=inertia, inverse_inertia=np.linalg.inv(inertia))
    spin, rate = 0.02 * rng.normal(size=(5, 3)), 1e-3 * rng.normal(size=(5, 3))
    state = state_of(5, spin=spin, spin_rate=rate, orientation=quaternion)
    torque, turning = rng.normal(size=(5, 3)), np.array([np.diag([0.5, 0.2, 0.3])] * 5)
    new = moved(group, state, torque=torque, turning=turning)
    for b in range(3):
        r, w = d.rotation(quaternion[b]), spin[b]
        load = (torque[b] + turning[b] @ rate[b] + np.cross(w, turning[b] @ w)) / group["mass"][b]
        own = r.T @ w
        gained = r @ np.linalg.solve(inertia[b], r.T @ load - np.cross(own, inertia[b] @ own))
        np.testing.assert_allclose(new["spin_rate"][b], gained, rtol=1e-12, atol=1e-16)
        np.testing.assert_allclose(new["spin"][b], w + gained, rtol=1e-12, atol=1e-16)
        np.testing.assert_allclose(new["orientation"][b], d.turned(quaternion[b], new["spin"][b]), rtol=1e-14)
    for b in (3, 4):
        assert np.all(new["spin_rate"][b] == 0.0)
        np.testing.assert_array_equal(new["spin"][b], spin[b])


def test_held_fluid_torque_of_a_steady_spin_is_no_load():
    # The torque that keeps the held fluid spinning steadily comes back: the body's spin stays.
    group = group_of([3], turns=True, rotates=[1.0])
    turning = np.diag([1.0, 2.0, 3.0])[None]
    state = state_of(1, spin=[[0.0, 0.0, 0.01]])
    new = moved(group, state, turning=turning)
    np.testing.assert_allclose(new["spin"][0], [0.0, 0.0, 0.01], atol=1e-18)


def axis_turn(angle, axis):
    axis = np.asarray(axis, float)
    return np.concatenate([[math.cos(angle / 2)], math.sin(angle / 2) * axis])


def test_rotation_of_a_turn_about_z():
    t = 0.3
    np.testing.assert_allclose(d.rotation(axis_turn(t, [0, 0, 1])),
                               [[math.cos(t), -math.sin(t), 0], [math.sin(t), math.cos(t), 0], [0, 0, 1]], atol=1e-16)
    assert d.rotation(np.tile([1.0, 0, 0, 0], (5, 1))).shape == (5, 3, 3)


def test_turned_by_nothing_is_the_same_quaternion():
    q = axis_turn(0.7, [0.6, 0.0, 0.8])
    np.testing.assert_allclose(d.turned(q, [0.0, 0.0, 0.0]), q, rtol=1e-15)
    assert np.all(np.isfinite(d.turned(q, [0.0, 0.0, 0.0])))


def test_turns_about_one_axis_add_their_angles():
    q = d.turned(np.array([1.0, 0, 0, 0]), [0.0, 0.0, 0.4])
    np.testing.assert_allclose(q, axis_turn(0.4, [0, 0, 1]), atol=1e-16)
    np.testing.assert_allclose(d.turned(q, [0.0, 0.0, 0.25]), axis_turn(0.65, [0, 0, 1]), atol=1e-15)


def test_a_turn_acts_about_the_fixed_axes():
    tilted = axis_turn(math.pi / 2, [1, 0, 0])  # body turned about x
    both = d.turned(tilted, [0.0, 0.0, 0.5])
    c, s = math.cos(0.5), math.sin(0.5)
    about_z = np.array([[c, -s, 0], [s, c, 0], [0, 0, 1]])
    np.testing.assert_allclose(d.rotation(both), about_z @ d.rotation(tilted), atol=1e-15)


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_turned_keeps_unit_length(real):
    rng = np.random.default_rng(4)
    q = np.tile(np.array([1.0, 0, 0, 0], real), (4, 1))
    for _ in range(500):
        q = d.turned(q, rng.normal(scale=0.3, size=(4, 3)).astype(real))
    assert q.dtype == real
    np.testing.assert_allclose(np.linalg.norm(q, axis=-1), 1.0, rtol=4 * np.finfo(real).eps)


@pytest.mark.parametrize("args, message", [
    (dict(force=np.zeros((3, 3))), "Wrong shape of array force. Expected (2, 3)."),
    (dict(time=1.5), "The time of a step is the number of steps taken before it, a whole number from 0."),
    (dict(time=-1), "The time of a step is the number of steps taken before it, a whole number from 0."),
])
def test_move_rejects_bad_arguments(args, message):
    with pytest.raises(ValueError) as error:
        moved(group_of([1, 3]), state_of(2), **args)
    assert str(error.value) == message


def test_move_needs_records_that_map_names_to_arrays():
    with pytest.raises(ValueError, match="The state must be a mapping of names to arrays."):
        d.move(group_of([1]), [np.zeros((1, 3))] * 7, np.zeros((1, 3)), np.zeros((1, 3)), (0, 0, 0), 0,
               np.zeros(1), np.zeros((1, 3, 3)))


def test_move_names_a_missing_column():
    group = group_of([1])
    del group["stiffness"]
    with pytest.raises(ValueError, match="The group has no entry 'stiffness'."):
        moved(group, state_of(1))


# ---- Coupling ----

def tables():
    rng = np.random.default_rng(11)
    for n in (2, 3, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33):
        places = np.cumsum(rng.uniform(0.1, 1.0, n)) - n / 3
        yield n, places, rng.uniform(0.0, 1.0, n)


@pytest.mark.parametrize("n, places, fractions", list(tables()))
def test_solid_share_interpolates_as_numpy(n, places, fractions):
    between = (places[1:] + places[:-1]) / 2
    outside = np.concatenate([[places[0] - 5.0, places[0] - 1e-3], places, between, [places[-1] + 1e-3, 1e6]])
    got = d.solid_share(outside, (places, fractions))
    np.testing.assert_allclose(got, np.interp(outside, places, fractions), rtol=1e-14, atol=1e-15)
    np.testing.assert_array_equal(got[:n + 2][2:-1], fractions[:-1])  # exactly at the inner places
    np.testing.assert_allclose(got[n + 2:2 * n + 1], (fractions[1:] + fractions[:-1]) / 2, rtol=1e-13)
    assert got[0] == fractions[0] and got[-1] == fractions[-1]


def test_solid_share_keeps_shape_precision_and_nan():
    places, fractions = np.array([-0.5, 0.0, 0.5], np.float32), np.array([1.0, 0.5, 0.0], np.float32)
    got = d.solid_share(np.array([[np.nan, 0.25]], np.float32), (places, fractions))
    assert got.dtype == np.float32 and got.shape == (1, 2)
    assert np.isnan(got[0, 0]) and got[0, 1] == np.float32(0.25)


def test_solid_share_of_equal_neighbouring_places_divides_by_nothing():
    got = d.solid_share(np.array([0.0, 0.5]), (np.array([-1.0, 0.0, 0.0, 1.0]), np.array([1.0, 0.8, 0.4, 0.0])))
    assert np.all(np.isfinite(got))


@pytest.mark.parametrize("law, message", [
    ((np.array([0.0]), np.array([1.0])), "A surface law needs places and fractions of one length, at least 2."),
    ((np.array([0.0, 1.0]),), "A surface law is the pair (places, fractions)."),
])
def test_solid_share_rejects_bad_laws(law, message):
    with pytest.raises(ValueError) as error:
        d.solid_share(np.zeros(3), law)
    assert str(error.value) == message


def window_of(bodies, shape, outside):
    position = []
    for a in range(3):
        s = [bodies, 1, 1, 1]
        s[a + 1] = shape[a]
        axis = [1, 1, 1, 1]
        axis[a + 1] = shape[a]
        position.append((np.arange(shape[a]) - (shape[a] - 1) / 2).reshape(axis) + np.zeros(s))
    return {"position": tuple(position), "outside": np.broadcast_to(outside, (bodies,) + shape).copy()}


LAW = (np.array([-0.5, 0.0, 0.5]), np.array([1.0, 0.5, 0.0]))


@pytest.mark.parametrize("bodies", [1, 3])
def test_couple_brings_solid_nodes_to_the_body_velocity(bodies):
    shape = (4, 5, 3)
    outside = np.where(np.arange(5)[None, :, None] < 2, -1.0, 1.0) + np.zeros(shape)  # solid 1 and 0
    place = window_of(bodies, shape, outside)
    rng = np.random.default_rng(2)
    fluid = rng.normal(size=(bodies, 3, *shape)) * 0.01
    velocity, spin = rng.normal(size=(bodies, 3)) * 0.01, rng.normal(size=(bodies, 3)) * 0.001
    change, solid = d.couple({"law": LAW}, fluid, place, {"velocity": velocity, "spin": spin})
    assert change.shape == (bodies, 3, *shape) and solid.shape == (bodies, *shape)
    r = np.stack(np.broadcast_arrays(*place["position"]), axis=1)
    target = velocity[:, :, None, None, None] + np.cross(spin[:, :, None, None, None], r, axis=1)
    inside = solid == 1.0
    np.testing.assert_allclose((fluid + change).transpose(0, 2, 3, 4, 1)[inside],
                               target.transpose(0, 2, 3, 4, 1)[inside], rtol=1e-14, atol=1e-18)
    assert np.all(change.transpose(0, 2, 3, 4, 1)[solid == 0.0] == 0.0)


def test_couple_of_a_body_at_rest_and_a_spinning_body():
    shape = (3, 3, 3)
    place = window_of(2, shape, np.full(shape, 0.25))  # solid fraction 0.25 everywhere
    fluid = np.ones((2, 3, *shape)) * 0.02
    spin = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 0.1]])
    change, solid = d.couple({"law": LAW}, fluid, place, {"velocity": np.zeros((2, 3)), "spin": spin})
    assert np.all(solid == 0.25)
    np.testing.assert_array_equal(change[0], -0.25 * fluid[0])
    # ω × r with ω along z: (−ω y, ω x, 0); zero at the centre node.
    x, y = place["position"][0][1, :, 0, 0], place["position"][1][1, 0, :, 0]
    np.testing.assert_allclose(change[1, 0] + 0.25 * 0.02, 0.25 * (-0.1 * y)[None, :, None] + np.zeros(shape),
                               atol=1e-17)
    np.testing.assert_allclose(change[1, 1] + 0.25 * 0.02, 0.25 * (0.1 * x)[:, None, None] + np.zeros(shape),
                               atol=1e-17)
    assert change[1, 0, 1, 1, 1] == -0.25 * 0.02


def test_a_window_from_around_couples_a_sphere_of_its_volume():
    # The solid fraction of a law whose one-spacing ramp is centred on the surface, summed over a sphere's window,
    # is the sphere's volume. (The run's own law moves its ramp with the viscosity.)
    radius = 6.0
    group = {"radius": np.array([radius]), "center": np.array([[15.3, 14.6, 13.9]]),
             "origin": np.array([[6.0, 5.0, 4.0]]), "window": (19, 19, 19), "turns": False, "samples": None,
             "law": (np.array([-0.5, 0.0, 0.5]), np.array([1.0, 0.5, 0.0]))}
    state = {"displacement": np.zeros((1, 3)), "velocity": np.array([[0.02, 0.0, 0.0]]), "spin": np.zeros((1, 3))}
    place = d.around(group, state, (32, 30, 28))
    change, solid = d.couple(group, np.zeros((1, 3, 19, 19, 19)), place, state)
    assert solid.sum() == pytest.approx(4 / 3 * np.pi * radius ** 3, rel=1e-2)  # to within the lattice's sampling
    np.testing.assert_array_equal(change[0, 0], 0.02 * solid[0])
    assert np.all(change[0, 1:] == 0.0)
    assert d.solid_share(np.array([-1.0, 0.0, 1.0]), group["law"]).tolist() == [1.0, 0.5, 0.0]
