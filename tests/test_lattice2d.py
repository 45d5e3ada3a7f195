"""The native 2D step against a NumPy version of the whole-array formulation, written from the lattice's conventions.

The NumPy version is deliberately plain: whole-array moments, equilibrium, regularised or MRT collision,
exact-difference forcing, streaming with np.roll, and the side treatments in their order. It sums in other orders
than the native code, so the comparison is to rounding.
"""


import numpy as np
import pytest

from workbench_app.core.case import Side
from workbench_app.solvers import tilmore

C = np.array([[0, 0], [1, 0], [0, 1], [-1, 0], [0, -1], [1, 1], [-1, 1], [-1, -1], [1, -1]])
W = np.array([4 / 9] + [1 / 9] * 4 + [1 / 36] * 4)
OPP = [0, 3, 4, 1, 2, 7, 8, 5, 6]
SIDES = ("left", "right", "bottom", "top")
SPEC = {
    "left": dict(wall=(0, slice(None)), near=(1, slice(None)), ins=[1, 5, 8], outs=[3, 7, 6], tan=[2, 4], axis=0, sign=1),
    "right": dict(wall=(-1, slice(None)), near=(-2, slice(None)), ins=[3, 7, 6], outs=[1, 5, 8], tan=[2, 4], axis=0, sign=-1),
    "bottom": dict(wall=(slice(None), 0), near=(slice(None), 1), ins=[2, 5, 6], outs=[4, 7, 8], tan=[1, 3], axis=1, sign=1),
    "top": dict(wall=(slice(None), -1), near=(slice(None), -2), ins=[4, 7, 8], outs=[2, 5, 6], tan=[1, 3], axis=1, sign=-1),
}


def layer(f, name, key="wall"):
    return f[(slice(None),) + SPEC[name][key]]


def macroscopic(f):
    rho = f.sum(0)
    return rho, np.einsum("ia,i...->a...", C, f) / rho


def equilibrium(rho, u):
    cu = np.einsum("ia,a...->i...", C, u)
    uu = (u**2).sum(0)
    return rho * W.reshape((9,) + (1,) * rho.ndim) * (1 + 3 * cu + 4.5 * cu**2 - 1.5 * uu)


def collision_reg(f, feq, omega):
    n = f - feq
    d = n[5] + n[6] + n[7] + n[8]
    pxx, pyy, pxy = n[1] + n[3] + d, n[2] + n[4] + d, n[5] - n[6] + n[7] - n[8]
    t = (pxx + pyy) / 12
    ax, ay = (2 * pxx - pyy) / 6, (2 * pyy - pxx) / 6
    reg = np.stack([-8 * t, ax, ay, ax, ay, t + pxy / 4, t - pxy / 4, t + pxy / 4, t - pxy / 4])
    return feq + (1 - omega) * reg


def mrt_operator(omega):
    cx, cy = C[:, 0], C[:, 1]
    c2 = cx**2 + cy**2
    m = np.array([np.ones(9), -4 + 3 * c2, 4 - 10.5 * c2 + 4.5 * c2**2, cx, (-5 + 3 * c2) * cx, cy,
                  (-5 + 3 * c2) * cy, cx**2 - cy**2, cx * cy], dtype=float)
    s = np.diag([0, 1.4, 1.4, 0, 1.2, 0, 1.2, omega, omega])
    return np.linalg.inv(m) @ s @ m


def forcing_edm(f, g, u):
    cu = np.einsum("ia,a...->i...", C, u)
    cg = np.einsum("ia,a...->i...", C, g)
    along = np.einsum("ia,a...->i...", C, g) - (u * g).sum(0)
    return f + W[:, None, None] * (3 * along + 9 * cu * cg)


def streaming(f):
    return np.stack([np.roll(f[i], (C[i, 0], C[i, 1]), axis=(0, 1)) for i in range(9)])


def velocity(side, name, n, speed):
    horizontal = name in ("bottom", "top")
    if side.kind == "wall":
        along = side.direction * side.speed * speed
        return (along, 0.0) if horizontal else (0.0, along)
    inward = 1 if name in ("left", "bottom") else -1
    value = inward * side.speed * speed if side.kind == "inlet" else -inward * side.speed * speed
    if side.kind == "inlet" and side.profile == "parabolic":
        place = (np.arange(n) + 0.5) / n
        shape = place * (1 - place)
        value = value * shape / shape.mean()
    return (0.0, value) if horizontal else (value, 0.0)


def signed(name, ux, uy):
    s = SPEC[name]
    normal, along = (ux, uy) if s["axis"] == 0 else (uy, ux)
    return s["sign"] * np.asarray(normal, float), s["sign"] * np.asarray(along, float)


def bounce_back(before, f, name, ux, uy):
    s, (un, ut) = SPEC[name], signed(name, ux, uy)
    b, out = layer(before, name), layer(f, name)
    for k, delta in enumerate([2 / 3 * un, (un + ut) / 6, (un - ut) / 6]):
        out[s["ins"][k]] = b[s["outs"][k]] + delta


def nebb(f, name, ux, uy):
    s, (un, ut) = SPEC[name], signed(name, ux, uy)
    l = layer(f, name)
    h = s["sign"] / 2 * (l[s["tan"][0]] - l[s["tan"][1]])
    i, o = s["ins"], s["outs"]
    l[i[0]] = l[o[0]] + 2 / 3 * un
    l[i[1]] = l[o[1]] - h + un / 6 + ut / 2
    l[i[2]] = l[o[2]] + h + un / 6 - ut / 2


def mirror(before, f, name):
    s = SPEC[name]
    b, out = layer(before, name), layer(f, name)
    for o in s["outs"]:
        d = C[o].copy()
        d[s["axis"]] *= -1
        into = [tuple(c) for c in C].index(tuple(d))
        out[into] = np.roll(b[o], d[1 - s["axis"]])


def hold_pressure(f, name, density):
    near = layer(f, name, "near")
    rho, u = macroscopic(near)
    layer(f, name)[...] = (equilibrium(np.full_like(rho, density), u) + near) - equilibrium(rho, u)


def flow_corner(f, x, y, sides, speeds, speed):
    nx, ny = f.shape[1:]
    i, j = (0 if x == "left" else nx - 1), (0 if y == "bottom" else ny - 1)
    inside = f[:, 1 if i == 0 else nx - 2, 1 if j == 0 else ny - 2]
    rho, u = macroscopic(inside)
    rest = inside - equilibrium(rho, u)
    for name in (x, y):
        if sides[name].kind == "outlet":
            rho = 1 + 1.5 * sides[name].pressure_coefficient * speed**2
        if sides[name].kind == "stream":
            rho = 1.0
    givers = [n for n in (x, y) if sides[n].kind == "inlet"] or [n for n in (x, y) if sides[n].kind == "stream"]
    if givers:
        pairs = [[np.asarray(c)[j if n == x else i] if np.ndim(c) else c for c in speeds[n]] for n in givers]
        u = np.array(pairs, float).mean(0)
    f[:, i, j] = equilibrium(np.asarray(rho, float), u) + rest


def apply(before, f, sides, speed):
    nx, ny = f.shape[1:]
    speeds = {n: velocity(sides[n], n, nx if n in ("bottom", "top") else ny, speed) for n in SIDES}
    kinds = {n: sides[n].kind for n in SIDES}
    slips = [n for n in SIDES if kinds[n] == "slip"]
    walls = sorted([n for n in SIDES if kinds[n] == "wall"], key=lambda n: sides[n].direction == 0)
    flows = [n for k in ("outlet", "stream", "inlet") for n in SIDES if kinds[n] == k]
    pairs = [(x, y) for x in ("left", "right") for y in ("bottom", "top")]
    for n in slips:
        mirror(before, f, n)
    for x, y in pairs:
        if x in slips and y in slips:
            into = [tuple(c) for c in C].index((1 if x == "left" else -1, 1 if y == "bottom" else -1))
            i, j = (0 if x == "left" else nx - 1), (0 if y == "bottom" else ny - 1)
            f[into, i, j] = before[OPP[into], i, j]
    for n in walls:
        bounce_back(before, f, n, *speeds[n])
    for n in flows:
        if kinds[n] == "inlet":
            nebb(f, n, *speeds[n])
        elif kinds[n] == "stream":
            layer(f, n)[...] = equilibrium(np.ones(1), np.array(speeds[n], float).reshape(2, 1))
        else:
            hold_pressure(f, n, 1 + 1.5 * sides[n].pressure_coefficient * speed**2)
    for x, y in pairs:
        if x in flows and y in flows:
            flow_corner(f, x, y, sides, speeds, speed)
    return f


def numpy_step(f, sides, omega, collision, speed, force=None):
    rho, u = macroscopic(f)
    feq = equilibrium(rho, u)
    if collision == "mrt":
        f = f + np.einsum("ij,j...->i...", mrt_operator(omega), feq - f)
    else:
        f = collision_reg(f, feq, omega)
    if force is not None:
        f = forcing_edm(f, force, u)
    return apply(f, streaming(f), sides, speed)


def start(nx, ny, seed=1):
    rng = np.random.default_rng(seed)
    rho = 1 + 0.02 * rng.standard_normal((nx, ny))
    u = 0.03 * rng.standard_normal((2, nx, ny))
    return equilibrium(rho, u) * (1 + 0.01 * rng.standard_normal((9, nx, ny)))


CASES = {
    "channel": dict(left=Side("inlet", 1.0, profile="parabolic"), right=Side("outlet", pressure_coefficient=0.4),
                    bottom=Side("wall"), top=Side("wall")),
    "cavity": dict(left=Side("wall", 1.0, direction=-1.0), right=Side("wall"), bottom=Side("wall"),
                   top=Side("wall", 1.0, direction=1.0)),
    "slip box": dict(left=Side("slip"), right=Side("slip"), bottom=Side("slip"), top=Side("slip")),
    "flow corners": dict(left=Side("inlet", 0.7), right=Side("outlet", pressure_coefficient=-0.3),
                         bottom=Side("inlet", 0.4, profile="parabolic"), top=Side("stream", 1.0)),
    "mixed": dict(left=Side("slip"), right=Side("wall", 0.5, direction=1.0), bottom=Side("periodic"),
                  top=Side("periodic")),
}


@pytest.mark.parametrize("collision", ["regularized", "mrt"])
@pytest.mark.parametrize("case", sorted(CASES))
def test_step_matches_the_whole_array_formulation(case, collision):
    sides, speed, omega = CASES[case], 0.05, 1.3
    f = start(9, 7)
    force = 1e-4 * np.sin(np.arange(2 * 9 * 7)).reshape(2, 9, 7)
    expected = f.copy()
    for _ in range(4):
        expected = numpy_step(expected, sides, omega, collision, speed, force)
    got = tilmore._lattice_step(f, [sides[n] for n in SIDES], omega, collision, speed, 4, force)
    np.testing.assert_allclose(got, expected, rtol=1e-13, atol=1e-15)


def test_float_runs_stay_float_and_follow_double():
    sides = [CASES["channel"][n] for n in SIDES]
    f = start(12, 10)
    single = tilmore._lattice_step(f.astype(np.float32), sides, 1.2, "regularized", 0.05, 20)
    double = tilmore._lattice_step(f, sides, 1.2, "regularized", 0.05, 20)
    assert single.dtype == np.float32 and double.dtype == np.float64
    np.testing.assert_allclose(single, double, rtol=2e-5, atol=1e-6)


def test_all_periodic_box_only_collides_and_streams():
    f = start(6, 5)
    sides = [Side("periodic")] * 4
    rho, u = macroscopic(f)
    expected = streaming(collision_reg(f, equilibrium(rho, u), 0.9))
    np.testing.assert_allclose(tilmore._lattice_step(f, sides, 0.9), expected, rtol=1e-14)


def test_vorticity_follows_the_gradient_convention():
    rng = np.random.default_rng(4)
    u = rng.standard_normal((2, 7, 5))
    expected = np.gradient(u[1], axis=0) - np.gradient(u[0], axis=1)
    np.testing.assert_allclose(tilmore._vorticity(u), expected, rtol=1e-14, atol=1e-15)
    with pytest.raises(ValueError):
        tilmore._vorticity(u[:, :1])


def test_mrt_operator_is_m_inverse_s_m():
    np.testing.assert_allclose(tilmore._mrt_collision_operator(1.6), mrt_operator(1.6), atol=1e-14)


def test_bad_arrays_are_named():
    with pytest.raises(ValueError, match="population"):
        tilmore._lattice_step(np.ones((8, 4, 4)), [Side("periodic")] * 4, 1.0)
    with pytest.raises(ValueError, match="force"):
        tilmore._lattice_step(start(4, 4), [Side("periodic")] * 4, 1.0, force=np.zeros((2, 4, 3)))


@pytest.mark.parametrize("collision", ["regularized", "mrt"])
def test_a_uniform_force_in_a_closed_box_ends_in_hydrostatic_rest(collision):
    # A force density −g along y on a box of still walls: the fluid comes to rest, u + F/2ρ = 0 everywhere,
    # with the density rising towards the floor by 3g per spacing (the pressure ρ/3 balances the force).
    n, g = 12, 1e-4
    f = np.broadcast_to(W[:, None, None], (9, n, n)).copy()
    force = np.zeros((2, n, n))
    force[1] = -g
    f = tilmore._lattice_step(f, [Side("wall")] * 4, 1.6, collision, 0.05, 6000, force)
    rho = f.sum(axis=0)
    velocity = (np.tensordot(C.T.astype(float), f, 1) + 0.5 * force) / rho
    assert np.abs(velocity).max() < 1e-9
    assert np.allclose(rho[:, :-1] - rho[:, 1:], 3 * g, rtol=1e-6)
