"""The 3D heat lattice of a block without bodies: relaxation times, border values, collision, the move across the
sides with their thermal conditions, the fused step, the start fields and the heat entering through the sides."""

import types

import numpy as np
import pytest

from workbench_app.solvers import calvex as h
from workbench_app.solvers import drovane as d

SIDES = ("left", "right", "bottom", "top", "back", "front")


def heat_of(sides=None, size=(1.0, 0.75, 0.625), resolution=8, real=np.float64, **changes):
    """The Heat of block 0 of a small box (8 × 6 × 5 nodes by default) without bodies."""
    sides = sides or (d.Side("wall"),) * 6
    case = d.Case3D(heat=True, size=size, resolution=resolution, sides=tuple(sides), **changes)
    return h.Heat(case, case.blocks[0], real, [])


def random_fields(grid, rng, real=np.float64):
    return [rng.uniform(-1, 1, grid).astype(real) for _ in range(7)]


def collided_at_random(heat, seed, real=np.float64):
    """Random fields and flow over the heat's block, and their collision with τ = 0.8."""
    grid = heat.block.grid
    rng = np.random.default_rng(seed)
    fields = random_fields(grid, rng, real)
    velocity = [rng.uniform(-0.05, 0.05, grid).astype(real) for _ in range(3)]
    theta = everywhere_of(fields[0])
    after, carried = heat.collide(fields, theta, everywhere_of(velocity), lambda at: 0.8, [], [], [])
    return fields, velocity, theta, after, carried


def equilibrium(theta, velocity, share):
    """The heat fields at equilibrium: f± = ½Sθ ± ½θu along each axis."""
    moving = []
    for u in velocity:
        moving += [0.5 * share * theta + 0.5 * theta * u, 0.5 * share * theta - 0.5 * theta * u]
    return [theta] + moving


def everywhere_of(value):
    return lambda at: at(value)


def test_constructor_attributes_in_the_block_units():
    case = d.Case3D(heat=True, speed=0.05, resolution=32, reynolds=100, prandtl=0.71, rayleigh=1e4)
    heat = h.Heat(case, case.blocks[0], np.float32, [])
    assert (heat.case, heat.real, heat.groups) == (case, np.float32, [])
    assert heat.height == 32 and heat.share == 0.25
    assert heat.diffusivity == pytest.approx(0.016 / 0.71, rel=1e-14) and heat.diffusivity == pytest.approx(0.0225352, 1e-6)
    assert heat.unit == pytest.approx(0.000704225, rel=1e-6)
    assert heat.lift[0] == 0 and heat.lift[2] == 0 and heat.lift[1] == pytest.approx(0.000110035, rel=1e-5)
    assert (heat.conducting, heat.surfaces, heat.carries) == (False, False, False)
    still = d.Case3D(heat=True, resolution=32, rayleigh=1e4, buoyancy=False)
    assert h.Heat(still, still.blocks[0], np.float64, []).lift == [0.0, 0.0, 0.0]


def test_lists_hold_one_item_per_group():
    heat = heat_of()
    with pytest.raises(ValueError, match="one item of places per group of bodies, and this block has 0 groups, not 1"):
        heat.collide(random_fields(heat.block.grid, np.random.default_rng(0)), None, None, None, [{}], [], [])
    with pytest.raises(ValueError, match="The fused step is for blocks without bodies"):
        h._step(body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5))[0], [], [], 0.8)


def test_relaxation_times():
    case = d.Case3D(heat=True, speed=0.05, resolution=32, reynolds=100, prandtl=0.71)
    heat = h.Heat(case, case.blocks[0], np.float64, [])
    tau = heat.relaxation()
    assert isinstance(tau, float) and tau == pytest.approx(0.590140, abs=1e-6)
    assert heat.even_time(tau) == pytest.approx(3.27343, abs=1e-5)
    assert (heat.even_time(1.0), heat.even_time(0.75)) == (1.0, 1.5)
    # The floor: least_spread × the block's speed, when the diffusivity is below it.
    fast = d.Case3D(heat=True, speed=0.05, resolution=8, reynolds=1e5)
    quick = h.Heat(fast, fast.blocks[0], np.float64, [])
    assert quick.relaxation() == pytest.approx(h.least_spread(False) * 0.05 / 0.25 + 0.5, rel=1e-14)
    eddy = np.array([0.0, 0.01, 1e-9], np.float32)
    taus = quick.relaxation(eddy)
    assert taus.shape == (3,) and taus.dtype == np.float32
    expected = np.maximum(quick.diffusivity + eddy.astype(float) / 0.85, h.least_spread(False) * 0.05) / 0.25 + 0.5
    np.testing.assert_allclose(taus, expected, rtol=1e-6)
    np.testing.assert_allclose(quick.even_time(taus), 0.25 / (taus - 0.5) + 0.5, rtol=1e-6)


def test_border_values_vanish_at_equilibrium():
    heat = heat_of(rayleigh=1e5, sides=(d.Side("wall"),) * 6)
    assert heat.lift[1] > 0
    rng = np.random.default_rng(3)
    theta = rng.uniform(-1, 1, (4, 5))
    velocity = [rng.uniform(-0.1, 0.1, (4, 5)) for _ in range(3)]
    fields = equilibrium(theta, [velocity[a] + 0.5 * heat.lift[a] * theta for a in range(3)], heat.share)
    parts = heat.given(fields, velocity, 0.7)
    assert len(parts) == 10 and parts[0] is not fields[0]
    np.testing.assert_array_equal(parts[0], theta)
    for p in parts[1:4]:
        assert p.dtype == theta.dtype and not p.any()
    np.testing.assert_allclose(np.array(parts[4:]), 0.0, atol=1e-15)
    for axis in range(3):
        flow = heat.flow(theta, velocity, axis)
        np.testing.assert_allclose(flow, theta * (velocity[axis] + 0.5 * heat.lift[axis] * theta), rtol=1e-15)
        np.testing.assert_allclose(heat.crossing(parts, velocity, 0.7, axis), flow, rtol=1e-13, atol=1e-15)
    # Out of equilibrium, crossing = flow + (1 − 1/(2τ))·(f₊ − f₋ − flow), with τ per node.
    fields[1] = fields[1] + 0.01
    tau = np.full((4, 5), 0.9)
    parts = heat.given(fields, velocity, tau)
    np.testing.assert_allclose(parts[4], 0.01 / 0.9, rtol=1e-12)
    np.testing.assert_allclose(parts[7], 0.01 / heat.even_time(0.9), rtol=1e-12)
    np.testing.assert_allclose(heat.crossing(parts, velocity, tau, 0),
                               heat.flow(theta, velocity, 0) + (1 - 1 / 1.8) * 0.01, rtol=1e-12)


def test_border_values_of_plain_numbers_are_plain_numbers():
    heat = heat_of(rayleigh=1e5)
    fields, velocity = [0.3, 0.2, 0.1, 0.15, 0.12, 0.11, 0.1], [0.01, -0.02, 0.03]
    parts = heat.given(fields, velocity, 0.7)
    results = [*parts, heat.flow(0.3, velocity, 1), heat.crossing(parts, velocity, 0.7, 1), heat.storing(0.4)]
    assert all(np.shape(r) == () for r in results)
    arrays = [np.array([v]) for v in fields], [np.array([v]) for v in velocity]
    parts_1 = heat.given(*arrays, 0.7)
    expected = [*parts_1, heat.flow(np.array([0.3]), arrays[1], 1), heat.crossing(parts_1, arrays[1], 0.7, 1),
                heat.storing(np.array([0.4]))]
    assert [float(r) for r in results] == [e[0] for e in expected]


@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_collision_keeps_heat_and_equilibria(real):
    heat = heat_of(real=real)
    grid = heat.block.grid
    rng = np.random.default_rng(1)
    fields, velocity, theta, after, carried = collided_at_random(heat, 1, real)
    assert carried == [] and len(after) == 7 and all(a.dtype == real for a in after)
    np.testing.assert_allclose(sum(after), fields[0], atol=1e-5 if real == np.float32 else 1e-14)
    # With τ = 1 (so τₑ = 1) the collided populations are the equilibria.
    after, _ = heat.collide(fields, theta, everywhere_of(velocity), lambda at: 1.0, [], [], [])
    want = equilibrium(fields[0], velocity, heat.share)
    np.testing.assert_allclose(after[1:], want[1:], atol=1e-6 if real == np.float32 else 1e-15)
    np.testing.assert_allclose(after[0], (1 - 3 * heat.share) * fields[0], atol=1e-6 if real == np.float32 else 1e-15)
    # Equilibria stay equilibria whatever τ is, also per node.
    tau = rng.uniform(0.51, 2.0, grid).astype(real)
    after, _ = heat.collide(want, theta, everywhere_of(velocity), everywhere_of(tau), [], [], [])
    np.testing.assert_allclose(after[1:], want[1:], atol=1e-6 if real == np.float32 else 1e-15)


def test_collision_with_values_taken_from_other_blocks():
    heat = heat_of()
    grid = heat.block.grid
    rng = np.random.default_rng(2)
    fields = random_fields(grid, rng)
    velocity = [rng.uniform(-0.05, 0.05, grid) for _ in range(3)]
    args = (everywhere_of(fields[0]), everywhere_of(velocity), lambda at: 0.8, [], [], [])
    plain, _ = heat.collide(fields, *args)
    seen = []
    same, _ = heat.collide(fields, *args, taken=lambda nine: seen.append(nine) or nine)
    np.testing.assert_allclose(same, plain, rtol=1e-13, atol=1e-15)
    nine = seen[0]
    assert len(nine) == 9 and not np.any(nine[:3])
    odd = fields[1] - fields[2] - velocity[0] * fields[0]
    np.testing.assert_allclose(nine[3], odd / 0.8, rtol=1e-12)
    # An extra crossing g along x moves ½g from −x to +x and keeps the node heat.
    extra = np.zeros(grid)
    extra[2, 3, 1] = 0.04
    moved, _ = heat.collide(fields, *args, taken=lambda nine: [extra] + list(nine[1:]))
    np.testing.assert_allclose(moved[1] - plain[1], extra / 2, atol=1e-15)
    np.testing.assert_allclose(moved[2] - plain[2], -extra / 2, atol=1e-15)
    np.testing.assert_allclose(sum(moved), fields[0], atol=1e-14)


def reference_through_sides(heat, after):
    """The move across the sides as whole-array NumPy code, step by step as the sides' conditions describe it."""
    grid = heat.block.grid

    def layer(values, axis, index):
        return np.take(values, [index], axis=axis)

    def side_of(into):
        axis, way = (into - 1) // 2, 1 if into % 2 else -1
        return axis, way, SIDES[2 * axis + (1 if way < 0 else 0)]

    def arrived(into, cut, given):
        axis, way, side = side_of(into)
        values = cut(after[into])
        n = values.shape[axis]
        moved = np.roll(values, way, axis)
        if side in given:
            mask = (np.arange(n) == (n - 1 if way < 0 else 0)).reshape([-1 if a == axis else 1 for a in range(3)])
            moved = np.where(mask, cut(given[side]), moved)
        return moved

    def key(name):
        side = heat.block.side(name)
        return 1 if side.heating == "outflow" else 2 if side.kind == "inlet" else 0

    order = sorted((name for name in SIDES if heat.block.side(name).heating != "periodic"), key=key)
    given, entered = {}, {}
    for name in order:
        side = heat.block.side(name)
        axis, high = SIDES.index(name) // 2, SIDES.index(name) % 2
        at = grid[axis] - 1 if high else 0
        into, out = (2 + 2 * axis, 1 + 2 * axis) if high else (1 + 2 * axis, 2 + 2 * axis)
        hits = layer(after[out], axis, at)
        if side.heating == "outflow":
            new = layer(after[into], axis, at)
        elif side.kind == "inlet":
            def cut(values, axis=axis, at=at):
                return layer(values, axis, at) if values.shape[axis] == grid[axis] else values
            others = [layer(after[0], axis, at), layer(after[out], axis, at - 1 if high else at + 1)]
            others += [arrived(i, cut, given) for i in range(1, 7) if (i - 1) // 2 != axis]
            new = side.temperature_ratio - sum(others)
        elif side.heating == "temperature":
            new = side.temperature_ratio * heat.share - hits
        elif side.heating == "flux":
            new = hits + side.flux_ratio * heat.unit
        else:
            new = hits
        given[name] = new
        if new is not hits:
            entered[name] = np.squeeze(new - hits, axis)
    return [arrived(i, lambda v: v, given) for i in range(1, 7)], entered


W, I, P = d.Side("wall", heating="temperature", temperature_ratio=0.7), d.Side("wall"), d.Side("periodic")
F, O = d.Side("wall", heating="flux", flux_ratio=3.0), d.Side("outlet", heating="outflow")
L, L2 = d.Side("inlet", temperature_ratio=0.3), d.Side("inlet", heating="temperature", temperature_ratio=-0.4)
ARRANGEMENTS = {
    "wrapped": (P, P, P, P, P, P), "insulated": (I, I, I, I, I, I), "held and flux": (W, I, F, W, P, P),
    "channel": (L, O, W, I, P, P), "mixed": (L, O, L2, W, F, I), "inlets meet": (O, L, I, L2, L, O),
    "all inlets": (L, L2, L, L2, L, L2), "inlet that flows out": (d.Side("inlet", heating="outflow"), O, I, I, P, P),
}


@pytest.mark.parametrize("name", ARRANGEMENTS)
@pytest.mark.parametrize("real", [np.float32, np.float64])
def test_through_sides_and_the_fused_step_follow_the_whole_array_formulation(name, real):
    heat = heat_of(ARRANGEMENTS[name], real=real)
    fields, velocity, theta, after, carried = collided_at_random(heat, 7, real)
    moved, entered = heat.through_sides(after)
    want_moved, want_entered = reference_through_sides(heat, after)
    np.testing.assert_array_equal(np.array(moved), np.array(want_moved))
    assert list(entered) == list(want_entered)
    for side in entered:
        np.testing.assert_array_equal(entered[side], want_entered[side])
    new, entered_too, released, means = heat.stream(after, carried, theta, [], None)
    assert isinstance(new, tuple) and (released, means) == ([], [])
    np.testing.assert_array_equal(new[0], after[0] + sum(moved))
    np.testing.assert_array_equal(np.array(new[1:]), np.array(moved))
    # The fused step gives the same bits as collide and then stream.
    fused, fused_entered = h._step(heat, fields, velocity, 0.8)
    np.testing.assert_array_equal(np.array(fused), np.array(new))
    assert list(fused_entered) == list(entered)
    for side in entered:
        np.testing.assert_array_equal(fused_entered[side], entered[side])


def test_side_conditions_at_their_nodes():
    heat = heat_of((L, O, W, F, P, P))
    grid = heat.block.grid
    rng = np.random.default_rng(5)
    after = random_fields(grid, rng)
    moved, entered = heat.through_sides(after)
    assert list(entered) == ["bottom", "top", "right", "left"] and entered["left"].shape == grid[1:]
    np.testing.assert_allclose(entered["top"], 3.0 * heat.unit, rtol=1e-12)
    np.testing.assert_array_equal(moved[2][:, 0], heat.share * 0.7 - after[4][:, 0])  # held bottom
    np.testing.assert_array_equal(moved[1][-1], after[2][-1])  # outflow right
    total = after[0] + sum(moved)
    # Away from the edges the inlet's nodes hold its θ exactly after the move.
    np.testing.assert_allclose(total[0, 1:-1], 0.3, rtol=1e-14)
    # A held side at rest at its own θ lets nothing in.
    rest = [np.full(grid, 0.7 * heat.share / 2) for _ in range(7)]
    assert not np.any(heat.through_sides(rest)[1]["bottom"])


def test_insulated_and_wrapped_boxes_keep_their_heat():
    for sides in [ARRANGEMENTS["insulated"], ARRANGEMENTS["wrapped"], (P, P, I, I, P, P)]:
        heat = heat_of(sides)
        grid = heat.block.grid
        rng = np.random.default_rng(11)
        fields = random_fields(grid, rng)
        velocity = [rng.uniform(-0.05, 0.05, grid) for _ in range(3)]
        start = fields[0].sum()
        for _ in range(200):
            fields, entered = h._step(heat, fields, velocity, 0.7)
        assert entered == {} and fields[0].sum() == pytest.approx(start, abs=1e-11)


def test_uniform_temperature_stays_uniform():
    # Sides held at the fluid's θ, insulated or wrapped, with the flow at rest: nothing changes anywhere.
    heat = heat_of((W, W, I, I, P, P))
    grid = heat.block.grid
    fields = [np.full(grid, 0.7)] + [np.full(grid, 0.7 * heat.share / 2) for _ in range(6)]
    still = [np.zeros(grid)] * 3
    for _ in range(20):
        fields, _ = h._step(heat, fields, still, 0.9)
    np.testing.assert_allclose(fields[0], 0.7, rtol=1e-14)
    # A uniform flow carries a uniform temperature along unchanged in a wrapped box.
    heat = heat_of(ARRANGEMENTS["wrapped"])
    flow = [np.full(grid, 0.04), np.full(grid, -0.02), np.full(grid, 0.01)]
    fields = equilibrium(np.full(grid, 0.3), flow, heat.share)
    for _ in range(20):
        fields, _ = h._step(heat, fields, flow, 0.6)
    np.testing.assert_allclose(fields[0], 0.3, rtol=1e-13)


def conducted(heat, tau, steps):
    grid = heat.block.grid
    fields = [np.zeros(grid)] * 7
    still = [np.zeros(grid)] * 3
    for _ in range(steps):
        fields, entered = h._step(heat, fields, still, tau)
    return fields[0][:, 0, 0], entered


@pytest.mark.parametrize("tau", [0.6, 1.0, 2.5])
def test_held_walls_lie_half_a_spacing_outside_the_nodes(tau):
    # θ = 1 at the left wall and 0 at the right one: the steady profile is linear between x = −½ and x = n − ½,
    # exactly, for any τ, because the even relaxation time keeps (τ − ½)(τₑ − ½) at MAGIC.
    hot = d.Side("wall", heating="temperature", temperature_ratio=1.0)
    cold = d.Side("wall", heating="temperature", temperature_ratio=0.0)
    heat = heat_of((hot, cold, I, I, P, P))
    n = heat.block.grid[0]
    profile, entered = conducted(heat, tau, 9000 if tau < 1 else 1500)
    np.testing.assert_allclose(profile, 1 - (np.arange(n) + 0.5) / n, atol=1e-10)
    # The heat that enters on the left leaves on the right: κ·Δθ/n per node, κ = S(τ − ½).
    kappa = heat.share * (tau - 0.5)
    np.testing.assert_allclose(entered["left"], kappa / n, rtol=1e-8)
    np.testing.assert_allclose(entered["right"], -kappa / n, rtol=1e-8)


def test_conduction_with_the_diffusivity_floor_is_counted_with_the_floor():
    # ν/Pr = speed / 50 lies below the floor least_spread × speed: the lattice conducts with the floor, and the
    # rate through the box, counted in the same conductivity, is that of conduction: area over length, in D.
    hot = d.Side("wall", heating="temperature", temperature_ratio=1.0)
    cold = d.Side("wall", heating="temperature", temperature_ratio=0.0)
    heat = heat_of((hot, cold, I, I, I, I), speed=0.2, reynolds=400.0, prandtl=1.0)
    assert heat.diffusivity < h.least_spread(False) * 0.2
    assert heat.unit == pytest.approx(h.least_spread(False) * 0.2 / heat.height, rel=1e-15)
    _, entered = conducted(heat, heat.relaxation(), 12000)
    totals = heat.entering(entered, heat.case.blocks)
    assert totals[:2] == pytest.approx([0.75 * 0.625, -0.75 * 0.625], rel=1e-6)


def test_held_wall_against_a_flux_side_and_an_insulated_one():
    # A flux q·unit per node and step enters on the right and leaves through the wall held at 0 on the left:
    # the slope is q·unit/κ, from θ = 0 at x = −½.
    held = d.Side("wall", heating="temperature", temperature_ratio=0.0)
    heat = heat_of((held, d.Side("wall", heating="flux", flux_ratio=2.0), I, I, P, P))
    tau = 1.0
    profile, _ = conducted(heat, tau, 7000)
    slope = 2.0 * heat.unit / (heat.share * (tau - 0.5))
    np.testing.assert_allclose(profile, slope * (np.arange(heat.block.grid[0]) + 0.5), rtol=1e-9)
    # Against an insulated side the held temperature fills the box.
    warm = d.Side("wall", heating="temperature", temperature_ratio=0.4)
    profile, entered = conducted(heat_of((warm, I, I, I, P, P)), tau, 7000)
    np.testing.assert_allclose(profile, 0.4, rtol=1e-10)
    assert list(entered) == ["left"]


def test_start_fields():
    heat = heat_of()
    fields = heat.start([])
    assert len(fields) == 7 and not any(f.any() for f in fields)
    # An enclosed buoyant box 12 × 8 × 8 with gravity along −y.
    case = d.Case3D(heat=True, size=(12.0, 8.0, 8.0), resolution=2, rayleigh=1e4, sides=(d.Side("wall"),) * 6)
    block = case.blocks[0]
    heat = h.Heat(case, block, np.float64, [])
    fields = heat.start([])
    f = [((np.arange(n) + block.shift[a]) / block.resolution / case.size[a]) for a, n in enumerate(block.grid)]
    fx, fy, fz = np.meshgrid(*f, indexing="ij")
    want = 0.01 * (0.6 * np.cos(2 * np.pi * fx) + 0.4 * np.cos(np.pi * fz)) * np.sin(np.pi * fy) * np.sin(
        np.pi * fx) * np.sin(np.pi * fz)
    np.testing.assert_allclose(fields[0], want, atol=1e-16)
    for moving in fields[1:]:
        np.testing.assert_array_equal(moving, heat.share / 2 * fields[0])
    assert len({id(m) for m in fields[1:]}) == 6
    # Along a periodic axis the disturbance repeats: nearest(3) = 3 half-waves become 4.
    wrapped = d.Case3D(heat=True, size=(24.0, 8.0, 8.0), resolution=1, rayleigh=1e4,
                       sides=(P, P, d.Side("wall"), d.Side("wall"), d.Side("wall"), d.Side("wall")))
    theta = h.Heat(wrapped, wrapped.blocks[0], np.float32, []).start([])[0]
    assert theta.dtype == np.float32
    b = wrapped.blocks[0]
    fx = (np.arange(b.grid[0]) + b.shift[0]) / b.resolution / 24.0
    row = theta[:, 3, 3] / theta[0, 3, 3]
    np.testing.assert_allclose(row, (0.6 * np.cos(4 * np.pi * fx) + 0.4 * np.cos(np.pi * ((3 + b.shift[2]) / 8))) / (
        0.6 * np.cos(4 * np.pi * fx[0]) + 0.4 * np.cos(np.pi * ((3 + b.shift[2]) / 8))), rtol=1e-4)
    # Not enclosed: no disturbance.
    open_case = d.Case3D(heat=True, size=(2.0, 1.0, 1.0), resolution=4, rayleigh=1e4)
    assert not h.Heat(open_case, open_case.blocks[0], np.float64, []).start([])[0].any()


def test_temperature_and_shown_values():
    heat = heat_of()
    fields = random_fields(heat.block.grid, np.random.default_rng(4))
    theta = heat.temperature(fields, [])
    assert theta(h.everywhere) is fields[0]
    shown = heat.shown(fields, [])
    assert shown is not fields[0] and np.array_equal(shown, fields[0])


def test_entering_totals_per_side():
    heat = heat_of((W, I, F, W, P, P))
    grid = heat.block.grid
    _, entered = heat.through_sides(random_fields(grid, np.random.default_rng(9)))
    totals = heat.entering(entered, heat.case.blocks)
    assert totals.shape == (6,) and totals.dtype == np.float64
    assert totals[1] == 0 and totals[4] == 0 and totals[5] == 0
    # A flux side: f·N/height² with N its nodes.
    assert totals[2] == pytest.approx(3.0 * grid[0] * grid[2] / heat.height ** 2, rel=1e-12)
    assert totals[0] == pytest.approx(entered["left"].sum() / (heat.diffusivity * heat.height), rel=1e-12)
    assert heat.entering({}, heat.case.blocks).tolist() == [0.0] * 6


def test_entering_leaves_out_what_a_finer_block_counts():
    # A block of 10 × 8 × 6 nodes with two ghost layers at its joined bottom, holding two children: one reaches the
    # left side of the box, the other lies inside the flow there.
    case = d.Case3D(heat=True, size=(1.25, 1.0, 0.75), resolution=8, sides=(F, F, F, F, P, P))
    real = case.blocks[0]
    block = types.SimpleNamespace(grid=(10, 8, 6), resolution=8.0, viscosity=real.viscosity, speed=real.speed,
                                  bodies=(), side=real.side, shift=real.shift, children=(1, 2),
                                  region=[(0, 10), (2, 8), (0, 6)])
    reaching = types.SimpleNamespace(joined=["right", "bottom", "top"], covered=[(0, 3), (3, 6), (1, 4)])
    inner = types.SimpleNamespace(joined=list(SIDES), covered=[(4, 6), (2, 4), (2, 5)])
    heat = h.Heat(case, block, np.float64, [])
    totals = heat.entering({"left": np.ones((8, 6)), "bottom": np.ones((10, 6))}, [block, reaching, inner])
    left = np.zeros((8, 6))
    left[2:8, :] = 1
    left[3:6, 1:4] = 0
    assert totals[0] == pytest.approx(left.sum() / (heat.diffusivity * heat.height), rel=1e-14)
    # The bottom is joined for the reaching child, so it clears nothing there; only the ghost rows drop out.
    assert totals[2] == pytest.approx(60 / (heat.diffusivity * heat.height), rel=1e-14)


def reference_leak(group, outside, velocity):
    """The net outflow through the faces towards the fluid, as whole-array code with rolls inside the window."""
    inside = outside < 0
    total, beside = np.zeros(outside.shape), np.zeros(outside.shape, bool)
    for k in range(3):
        for shift in (1, -1):
            blocked = np.roll(inside, shift, k + 1)
            face = 0.5 * (velocity[k] + np.roll(velocity[k], shift, k + 1))
            total = total - shift * np.where(blocked, 0.0, face)
            beside = beside | blocked
    closed = (np.asarray(group["conducts"]) + np.asarray(group["held"]) == 0)[:, None, None, None]
    return np.where(beside & ~inside & closed, total, 0.0)


def test_leak_next_to_closed_surfaces():
    heat = heat_of()
    rng = np.random.default_rng(8)
    x, y, z = np.meshgrid(*(np.arange(7) - 3.0 for _ in range(3)), indexing="ij")
    sphere = np.sqrt(x ** 2 + y ** 2 + z ** 2) - 2.2
    outside = np.stack([sphere, sphere + 0.3, sphere, sphere - 0.4])
    group = {"conducts": np.array([0.0, 0.0, 1.0, 0.0]), "held": np.array([0.0, 0.0, 0.0, 1.0])}
    velocity = [rng.uniform(-0.05, 0.05, outside.shape) for _ in range(3)]
    got = heat.leak(group, outside, velocity)
    np.testing.assert_allclose(got, reference_leak(group, outside, velocity), rtol=1e-14, atol=1e-17)
    assert got[:2].any() and not got[2:].any()  # a conducting or held body lets nothing leak
    assert not heat.leak(group, outside, [np.zeros(outside.shape)] * 3).any()
    # Only faces towards the fluid count: a body on the +x side of a node gives −u there, on the −x side +u.
    box = np.ones((1, 5, 5, 5))
    box[0, 3, 2, 2] = -1.0
    flow = [np.full(box.shape, 0.03), np.zeros(box.shape), np.zeros(box.shape)]
    leaks = heat.leak({"conducts": [0.0], "held": [0.0]}, box, flow)
    assert leaks[0, 2, 2, 2] == pytest.approx(-0.03) and leaks[0, 4, 2, 2] == pytest.approx(0.03)
    # The four neighbours across y and z let as much in through one x face as out through the other.
    assert leaks[0, 3, 2, 2] == 0 and leaks[0, 3, 3, 2] == 0 and np.count_nonzero(leaks) == 2
    # The shifts wrap around: a body in the last layer makes the first layer its neighbour.
    box = np.ones((1, 4, 3, 3))
    box[0, 3, 1, 1] = -1.0
    flow = [np.full(box.shape, 0.02), np.zeros(box.shape), np.zeros(box.shape)]
    wrapped = heat.leak({"conducts": [0.0], "held": [0.0]}, box.astype(np.float32), [f.astype(np.float32) for f in flow])
    assert wrapped.dtype == np.float32 and wrapped[0, 0, 1, 1] == pytest.approx(0.02)


def reference_through_surface(heat, group, place, after, moved, carried, theta):
    """The surface treatment of a group as whole-array code over its windows, link by link."""
    nodes, outside = place["nodes"], place["outside"]
    after = [a[nodes] for a in after]
    moved = [m[nodes] for m in moved]
    theta = theta(h.within_windows(nodes))
    warm, held, conducts, flux = (h.per_body(np.asarray(group[k])) for k in ("warm", "held", "conducts", "flux"))
    links = []
    for p in range(1, 7):
        axis, shift = 1 + (p - 1) // 2, 1 if p % 2 else -1
        behind = np.roll(outside, shift, axis)
        crosses = (outside >= 0) & (behind < 0)
        links.append((p, axis, shift, behind, crosses, np.where(crosses, outside - behind, 1.0)))
    faced = [np.where(c, np.clip(drop, 0, 1), 0.0) for (_, _, _, _, c, drop) in links]
    area = sum(faced)
    covered = area.sum(axis=(1, 2, 3))
    warmest = (area * (theta + h.per_body(np.asarray(group["flux"])) * outside / heat.height)).sum(axis=(1, 2, 3))
    stored = place["storing"].sum(axis=(1, 2, 3))
    held_heat = (theta * place["storing"]).sum(axis=(1, 2, 3))
    flux = flux * h.per_body(np.where(np.asarray(group["area"]) > 0, np.asarray(group["area"]) / covered, 1.0))
    mean = warmest / covered
    changes, total = [], 0.0
    for (p, axis, shift, behind, crosses, drop), face in zip(links, faced):
        out = p + 1 if p % 2 else p - 1
        hits = after[out]
        part = np.clip(outside / drop, 0.001, 1.0)
        near = heat.share * warm - 2 * part * hits - (1 - 2 * part) * moved[out]
        far = (heat.share * warm - hits) / (2 * part) + (1 - 1 / (2 * part)) * after[p]
        given = hits + flux * heat.unit * face
        new = np.where(held > 0, np.where(part < 0.5, near, far), given)
        changes.append(np.where(crosses & (conducts == 0), new - moved[p], 0.0))
        ring = h.EDGE if heat.carries else 0.5
        leaves = np.where(conducts > 0, (outside >= ring) & (behind < ring), crosses)
        across = np.roll(after[p], shift, axis) - hits
        total = total + np.where(leaves, np.where(conducts > 0, across, new - hits), 0.0)
    total = total.sum(axis=(1, 2, 3))
    mean = np.where(np.asarray(group["conducts"]) > 0, held_heat / stored,
                    np.where(np.asarray(group["held"]) > 0, np.asarray(group["warm"]), mean))
    return changes, total / (heat.diffusivity * heat.height), mean


def window_of(origins, size, centre_offset, radius):
    """Windows of equal size at the given origins, with the distance to a sphere about each window's centre."""
    origins = np.asarray(origins)
    nodes = tuple((origins[:, a].reshape(-1, 1, 1, 1) + np.arange(size[a]).reshape(
        [1] + [-1 if b == a else 1 for b in range(3)])).astype(np.int32) for a in range(3))
    position = [np.arange(size[a]).reshape([1] + [-1 if b == a else 1 for b in range(3)]) - (size[a] - 1) / 2
                + centre_offset[a] for a in range(3)]
    outside = np.sqrt(sum(p ** 2 for p in position)) - np.asarray(radius).reshape(-1, 1, 1, 1)
    return {"nodes": nodes, "outside": outside}


def test_through_body_surfaces_follows_the_whole_array_formulation():
    heat = heat_of(size=(1.5, 1.25, 1.25))  # 12 × 10 × 10 nodes
    rng = np.random.default_rng(12)
    grid = heat.block.grid
    place = window_of([(0, 0, 0), (3, 2, 1), (5, 3, 2), (1, 3, 3)], (7, 7, 7), (0.3, -0.2, 0.1),
                      [1.9, 2.2, 2.6, 1.7])
    place["storing"] = heat.storing(place["outside"])
    group = {"warm": np.array([0.8, 0.0, 0.0, 0.3]), "held": np.array([1.0, 0.0, 0.0, 0.0]),
             "conducts": np.array([0.0, 0.0, 0.0, 1.0]), "flux": np.array([0.0, 2.5, 0.0, 0.0]),
             "area": np.array([0.0, 60.0, 0.0, 0.0])}
    after = random_fields(grid, rng)
    moved = random_fields(grid, rng)
    theta = everywhere_of(rng.uniform(-1, 1, grid))
    changes, leaving, mean = heat.through_surface(group, place, after, moved, None, theta)
    want = reference_through_surface(heat, group, place, after, moved, None, theta)
    np.testing.assert_allclose(np.array(changes), np.array(want[0]), rtol=1e-12, atol=1e-14)
    np.testing.assert_allclose(leaving, want[1], rtol=1e-11)
    np.testing.assert_allclose(mean, want[2], rtol=1e-12)
    # Held, flux and insulated bodies change their crossing links, a conducting one nothing.
    assert all(np.any(np.array(changes)[:, b]) for b in range(3)) and not np.any(np.array(changes)[:, 3])
    assert leaving[2] == 0 and mean[0] == 0.8
    # A flux body with an area gives off flux·area/height² whatever the lattice counts.
    assert leaving[1] == pytest.approx(2.5 * 60.0 / heat.height ** 2, rel=1e-12)


def test_held_surface_a_quarter_spacing_from_a_node():
    # A slab across x, one node thick: the node at +0.25 above it uses the near interpolation with 2q = ½, the one
    # 1.25 below it the far one.
    heat = heat_of()
    grid = heat.block.grid
    x = np.array([1.25, -0.75, 0.25, 1.25, 2.25]).reshape(1, -1, 1, 1) + np.zeros((1, 5, 3, 3))
    place = {"nodes": (np.arange(5).reshape(1, -1, 1, 1), np.arange(3).reshape(1, 1, -1, 1),
                       np.arange(3).reshape(1, 1, 1, -1)), "outside": x}
    place["storing"] = heat.storing(x)
    group = {"warm": [1.0], "held": [1.0], "conducts": [0.0], "flux": [0.0], "area": [0.0]}
    rng = np.random.default_rng(13)
    after, moved = random_fields(grid, rng), random_fields(grid, rng)
    changes, _, _ = heat.through_surface(group, place, after, moved, None, everywhere_of(np.zeros(grid)))
    node = (2, 1, 1)  # outside = 0.25, its −x neighbour −0.75
    want = heat.share * 1.0 - 0.5 * after[2][node] - 0.5 * moved[2][node] - moved[1][node]
    assert changes[0][(0,) + node] == pytest.approx(want, rel=1e-12)
    assert all(changes[p][(0,) + node] == 0 for p in range(1, 6))
    assert np.count_nonzero(changes[0]) == 9 and not np.any(np.array(changes[2:]))
    below = (0, 1, 1)  # q = 1.25/2 on the −x link from the slab
    q = 0.625
    far = (heat.share - after[1][below]) / (2 * q) + (1 - 1 / (2 * q)) * after[2][below]
    assert changes[1][(0,) + below] == pytest.approx(far - moved[2][below], rel=1e-12)
    assert np.count_nonzero(changes[1]) == 9


def test_arrays_are_checked_at_the_edge():
    heat = heat_of()
    grid = heat.block.grid
    fields = [np.zeros(grid)] * 7
    fields[3] = np.zeros((2, 2, 2))
    with pytest.raises(ValueError, match=r"Wrong shape of collided populations 3: \(2, 2, 2\). Expected \(8, 6, 5\)."):
        heat.through_sides(fields)
    with pytest.raises(ValueError, match="must be seven arrays over the block grid, not 6"):
        heat.stream(fields[:6], [], None, [], None)
    case = d.Case3D(heat=True)
    with pytest.raises(ValueError, match="The heat lattice runs in float32 or float64, not int32."):
        h.Heat(case, case.blocks[0], np.int32, [])
    place = window_of([(7, 0, 0)], (3, 3, 3), (0, 0, 0), [1.0])
    place["storing"] = place["outside"]
    group = {k: [0.0] for k in ("warm", "held", "conducts", "flux", "area")}
    with pytest.raises(ValueError, match="The window's nodes must lie in the block grid."):
        heat.through_surface(group, place, [np.zeros(grid)] * 7, [np.zeros(grid)] * 7, None, everywhere_of(0.0))


def body_block(*bodies, sides=None):
    """A closed box of 16³ nodes with the given bodies in one group: the Heat, its group and its start windows."""
    case = d.Case3D(heat=True, size=(1.0, 1.0, 1.0), resolution=16, sides=sides or (d.Side("wall"),) * 6,
                    bodies=tuple(bodies))
    block = case.blocks[0]
    rows = [d.body_parameters(block, body) for body in block.bodies]
    shape = {"window": rows[0]["window"], "center": np.array([r["center"] for r in rows]),
             "origin": np.array([r["origin"] for r in rows]), "radius": np.array([r["radius"] for r in rows]),
             "turns": False, "samples": None, "sample_start": None, "sample_step": None}
    group = {key: np.array(values) for key, values in h.body_columns(block.bodies).items()}
    group.update(volume=np.array([r["volume"] for r in rows]), area=np.array([r["area"] for r in rows]))
    heat = h.Heat(case, block, np.float64, [group])
    state = {"displacement": np.zeros((len(rows), 3)), "orientation": None}
    window = d.around(shape, state, block.grid)
    heat.fit_volumes([window])
    motion = {"velocity": np.zeros((len(rows), 3)), "spin": np.zeros((len(rows), 3))}
    return heat, group, heat.prepared([window], [motion])


def steps_with_bodies(heat, fields, places, count, tau=0.8):
    grid = heat.block.grid
    still = [np.zeros(grid)] * 3
    near = [[np.zeros(places[0]["outside"].shape)] * 3]
    for _ in range(count):
        theta = heat.temperature(fields, places)
        after, carried = heat.collide(fields, theta, everywhere_of(still), lambda at: tau, places, near, near)
        fields, entered, released, means = heat.stream(after, carried, theta, places, None)
    return fields, released, means


def test_windows_for_the_heat():
    heat, group, places = body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, capacity_ratio=3.0))
    (place,) = places
    assert list(place)[-3:] == ["solid", "storing", "speed"]
    np.testing.assert_array_equal(place["solid"], np.clip(0.5 - place["outside"], 0, 1))
    # The storing edge is moved so that the shares add up to the body's volume.
    assert group["shift"].shape == (1,) and group["shift"][0] != 0
    assert place["storing"].sum() == pytest.approx(group["volume"][0], abs=0.02 * group["area"][0] * abs(group["shift"][0]))
    assert not any(s.any() for s in place["speed"])
    capacity = heat.stored(places)
    assert capacity.shape == heat.block.grid and capacity.min() == 1.0 and capacity.max() == pytest.approx(3.0)


def test_conducting_body_keeps_the_heat_of_a_closed_box():
    heat, group, places = body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, capacity_ratio=3.0,
                                              conductivity_ratio=10.0, own_start=True, temperature_ratio=1.0))
    assert (heat.conducting, heat.surfaces, heat.carries) == (True, False, False)
    fields = heat.start(places)
    capacity = heat.stored(places)
    np.testing.assert_allclose(fields[0], capacity * heat.temperature(fields, places)(h.everywhere), rtol=1e-14)
    start = fields[0].sum()
    assert fields[0][8, 8, 8] == pytest.approx(3.0)  # wholly inside: σ·θ with θ = 1
    fields, released, means = steps_with_bodies(heat, fields, places, 300)
    assert fields[0].sum() == pytest.approx(start, rel=1e-12)
    theta = heat.shown(fields, places)
    assert theta.max() < 1.0 and theta.min() > 0.0 and 0 < means[0][0] < 1 and released[0].shape == (1,)


def test_uniform_temperature_stays_uniform_around_bodies():
    for body in (d.Body3D((0.5, 0.5, 0.5), diameter=0.5, thermal="insulated"),
                 d.Body3D((0.5, 0.5, 0.5), diameter=0.5, thermal="temperature", temperature_ratio=0.4),
                 d.Body3D((0.5, 0.5, 0.5), diameter=0.5, conductivity_ratio=5.0, capacity_ratio=2.0,
                          own_start=True, temperature_ratio=0.4)):
        heat, group, places = body_block(body)
        grid = heat.block.grid
        capacity = heat.stored(places) if heat.conducting else 1.0
        fields = [capacity * np.full(grid, 0.4)] + [np.full(grid, 0.4 * heat.share / 2) for _ in range(6)]
        fields, released, means = steps_with_bodies(heat, fields, places, 30)
        theta = heat.temperature(fields, places)(h.everywhere)
        shown = heat.shown(fields, places)
        fluid = places[0]["outside"] >= 0
        np.testing.assert_allclose(theta, 0.4, atol=1e-12, err_msg=body.thermal)
        assert means[0][0] == pytest.approx(0.4, abs=1e-12) and abs(released[0][0]) < 1e-10
        inner = shown[tuple(n for n in places[0]["nodes"])][~fluid]
        if body.thermal == "insulated":
            assert np.isnan(inner).all() and not np.isnan(shown[0, 0, 0])
        else:
            np.testing.assert_allclose(inner, 0.4, atol=1e-12)


def test_held_body_warms_a_closed_box_and_a_flux_body_gives_off_its_flux():
    heat, group, places = body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, thermal="temperature",
                                              temperature_ratio=1.0))
    grid = heat.block.grid
    fields = [np.zeros(grid)] * 7
    fields, released, means = steps_with_bodies(heat, fields, places, 400, tau=1.0)
    theta = heat.shown(fields, places)
    assert released[0][0] > 0 and means[0][0] == 1.0
    assert 0 < theta[0, 0, 0] < theta[1, 8, 8] < 1.0
    heat, group, places = body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, thermal="flux", flux_ratio=2.0))
    fields = [np.zeros(grid)] * 7
    new, released, means = steps_with_bodies(heat, fields, places, 1)
    # The lattice heat the body gives off in a step is flux·unit·area, whatever the lattice counts of its surface.
    assert new[0].sum() == pytest.approx(2.0 * heat.unit * group["area"][0], rel=1e-10)
    assert released[0][0] == pytest.approx(2.0 * group["area"][0] / heat.height ** 2, rel=1e-12)


def test_moving_bodies_take_their_stored_heat_along():
    spring = d.Body3D((0.5, 0.5, 0.5), diameter=0.5, capacity_ratio=4.0, conductivity_ratio=3.0, motion="spring",
                      own_start=True, temperature_ratio=1.0)
    heat, group, places = body_block(spring)
    assert heat.carries and heat.conducting and not heat.surfaces
    (place,) = places
    # The storing share fades over EDGE nodes on either side of the surface.
    assert place["storing"][place["outside"] <= -1.5 - group["shift"][0]].min() == 1.0
    assert place["storing"][place["outside"] >= 1.5 - group["shift"][0]].max() == 0.0
    fields = heat.start(places)
    theta = heat.temperature(fields, places)
    means = [np.array([0.7])]
    # Standing still, the body moves nothing.
    same = heat.carried_along(fields[0], theta, places, places, means)
    np.testing.assert_allclose(same, fields[0], atol=1e-13)
    # Moved by a node along x at a quarter spacing a step: what is added minus what is taken is
    # extra·mean·(Σ new storing − Σ old storing).
    later = [dict(place, nodes=(place["nodes"][0] + 1,) + tuple(place["nodes"][1:]),
                  speed=(np.full(place["outside"].shape, 0.25), np.zeros(1), np.zeros(1)))]
    moved = heat.carried_along(fields[0], theta, places, later, means)
    extra = group["capacity"][0]
    assert moved.sum() - fields[0].sum() == pytest.approx(extra * 0.7 * (later[0]["storing"].sum() - place["storing"].sum()), abs=1e-10)
    assert moved[12, 8, 8] > fields[0][12, 8, 8]  # the front of the body gains heat, the back loses it
    assert moved[3, 8, 8] < fields[0][3, 8, 8]
    # Steps with the carried parts of the collision keep a closed box's heat while the body stands.
    grid = heat.block.grid
    still = [np.zeros(grid)] * 3
    near = [[np.zeros(place["outside"].shape)] * 3]
    start = fields[0].sum()
    for _ in range(20):
        theta = heat.temperature(fields, places)
        after, carried = heat.collide(fields, theta, everywhere_of(still), lambda at: 0.8, places, near, near)
        assert len(carried) == 1 and len(carried[0]) == 3
        fields, entered, released, means = heat.stream(after, carried, theta, places, places)
    assert fields[0].sum() == pytest.approx(start, rel=1e-12)


def test_speed_of_a_turning_body():
    heat, group, places = body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, capacity_ratio=2.0))
    window = {k: places[0][k] for k in ("nodes", "position", "outside")}
    (turning,) = heat.prepared([window], [{"velocity": np.zeros((1, 3)), "spin": np.array([[0.0, 0.0, 0.01]])}])
    x, y, z = (np.broadcast_to(p, turning["outside"].shape) for p in window["position"])
    np.testing.assert_allclose(turning["speed"][0], -0.01 * y, atol=1e-15)
    np.testing.assert_allclose(turning["speed"][1], 0.01 * x, atol=1e-15)
    assert not turning["speed"][2].any()


@pytest.mark.parametrize("conductivity, source", [(1.0, 0.0), (1.0, 0.5), (50.0, 0.0)])
def test_collision_in_a_conducting_body(conductivity, source):
    body = d.Body3D((0.5, 0.5, 0.5), diameter=0.5, conductivity_ratio=conductivity, source_ratio=source)
    heat, group, places = body_block(body)
    plain = heat_of(size=(1.0, 1.0, 1.0), resolution=16)
    grid = heat.block.grid
    rng = np.random.default_rng(21)
    fields = random_fields(grid, rng)
    velocity = [rng.uniform(-0.02, 0.02, grid) for _ in range(3)]
    theta = everywhere_of(fields[0])
    near = [[v[places[0]["nodes"]] for v in velocity]]
    zero = [[np.zeros(places[0]["outside"].shape)] * 3]
    after, _ = heat.collide(fields, theta, everywhere_of(velocity), lambda at: 0.8, places, near, zero)
    whole, _ = plain.collide(fields, theta, everywhere_of(velocity), lambda at: 0.8, [], [], [])
    solid = places[0]["solid"]
    made = np.zeros(grid)
    np.add.at(made, places[0]["nodes"], solid * source * heat.unit / heat.height)
    np.testing.assert_allclose(sum(after), fields[0] + made, atol=1e-13)  # heat kept but for what the body makes
    if conductivity == 1.0:
        np.testing.assert_allclose(np.array(after[1:]), np.array(whole[1:]), atol=1e-15)
    else:
        # Inside, the odd part relaxes with τ + (D/S)(k − 1): more of it is lost than the fluid's collision takes.
        centre = (8, 8, 8)
        odd = lambda pops: pops[1][centre] - pops[2][centre] - velocity[0][centre] * fields[0][centre]
        tau_inside = 0.8 + heat.diffusivity / heat.share * (conductivity - 1)
        assert odd(after) == pytest.approx((1 - 1 / tau_inside) * odd(fields), rel=1e-10)


def test_held_nodes_take_their_targets_and_a_body_without_area_keeps_its_edge():
    heat, group, places = body_block(d.Body3D((0.5, 0.5, 0.5), diameter=0.5, thermal="temperature",
                                              temperature_ratio=0.6))
    grid = heat.block.grid
    rng = np.random.default_rng(22)
    fields = random_fields(grid, rng)
    velocity = [rng.uniform(-0.02, 0.02, grid) for _ in range(3)]
    near = [[v[places[0]["nodes"]] for v in velocity]]
    surplus = [[rng.uniform(-0.01, 0.01, places[0]["outside"].shape) for _ in range(3)]]
    after, _ = heat.collide(fields, everywhere_of(fields[0]), everywhere_of(velocity), lambda at: 0.8, places, near,
                            surplus)
    centre = (8, 8, 8)
    v = [u[centre] for u in velocity]
    assert after[0][centre] == pytest.approx((1 - 3 * heat.share) * 0.6, rel=1e-14)
    for a in range(3):
        assert after[1 + 2 * a][centre] == pytest.approx(0.5 * (heat.share * 0.6 + v[a] * 0.6), rel=1e-13)
        assert after[2 + 2 * a][centre] == pytest.approx(0.5 * (heat.share * 0.6 - v[a] * 0.6), rel=1e-13)
    # A group whose body has no area keeps its storing edge at the surface.
    group = {key: np.array(values) for key, values in h.body_columns(heat.block.bodies).items()}
    group.update(volume=np.array([1.0]), area=np.array([0.0]))
    other = h.Heat(heat.case, heat.block, np.float64, [group])
    other.fit_volumes([{k: places[0][k] for k in ("nodes", "position", "outside")}])
    assert group["shift"].tolist() == [0.0]
