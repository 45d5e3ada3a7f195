"""Checks and warnings of a 3D case, and the room and stop distances of its bodies."""

import dataclasses

import numpy as np
import pytest

from workbench_app.core.case import MIN_WALL_GAP
from workbench_app.solvers import drovane as d

Body3D, Case3D, Region, Side = d.Body3D, d.Case3D, d.Region, d.Side

INLET, OUTLET, WALL, PERIODIC = Side("inlet", speed=1.0), Side("outlet"), Side("wall"), Side("periodic")
BODY = Body3D((4.0, 4.0, 4.0))


def case(**changes):
    """A case that passes every check: 16 nodes per D, one fixed sphere in the middle of the default box."""
    return Case3D(**{"resolution": 16, "bodies": (BODY,), **changes})


BOX = "The box needs six sides and at least 8 lattice nodes along each of them."
NUMBERS = "Use a lattice speed up to 0.1, and a positive Reynolds number and number of steps."
MODELS = "Unknown turbulence model or precision."
HEAT = "The Prandtl number must be positive, and the Rayleigh number zero or more."
REGION = "A refined region needs a level of 1 or more, and a low corner below its high corner."
THERMAL = "Body 1: the thermal conductivity and the heat capacity must be above zero."
EDGE = ("Body 1 does not fit in its refined region, because regions end well before an inlet or an outlet. Use fewer "
        "levels, or more room around the body.")
NEAR_INLET = Region((0.5, 3.5, 3.5), (2.0, 4.5, 4.5), 1)

# Each case fails exactly one check; together they run through the checks in their order.
FAILING = [
    ("five sides", dict(sides=case().sides[:5], size=("not", "a", "box")), BOX),
    ("7 nodes along z", dict(size=(12.0, 8.0, 7 / 16), bodies=()), BOX),
    ("speed 0", dict(speed=0.0), NUMBERS),
    ("speed above 0.1", dict(speed=0.1000001), NUMBERS),
    ("Reynolds number 0", dict(reynolds=0.0), NUMBERS),
    ("no steps", dict(steps=0), NUMBERS),
    ("no chunk", dict(chunk=0), NUMBERS),
    ("capital S", dict(turbulence="Smagorinsky"), MODELS),
    ("half precision", dict(precision="half"), MODELS),
    ("wall model", dict(wall_model="Log"), "Unknown wall model."),
    ("Prandtl 0 with heat", dict(heat=True, prandtl=0.0), HEAT),
    ("negative Rayleigh with heat", dict(heat=True, rayleigh=-1.0), HEAT),
    ("periodic left only", dict(sides=(PERIODIC, WALL, PERIODIC, PERIODIC, PERIODIC, PERIODIC)),
     "The left and right sides must both be periodic, or neither."),
    ("periodic back only", dict(sides=(INLET, OUTLET, PERIODIC, PERIODIC, PERIODIC, WALL)),
     "The back and front sides must both be periodic, or neither."),
    ("no way out", dict(sides=(INLET, WALL, PERIODIC, PERIODIC, PERIODIC, PERIODIC)), "Fluid enters but has no way out."),
    ("region of level 0", dict(regions=(Region((3, 3, 3), (5, 5, 5), 0),)), REGION),
    ("flat region", dict(regions=(Region((3, 3, 3), (5, 3, 5)),)), REGION),
    ("second body's motion", dict(bodies=(BODY, Body3D((8.0, 4.0, 4.0), motion="hovering"))),
     "Body 2 has an unknown motion."),
    ("spring along nothing", dict(bodies=(Body3D((4, 4, 4), motion="spring", direction=(0, 0, 0)),)),
     "Body 1 moves but its direction is zero. Give it a direction."),
    ("prescribed along nothing", dict(bodies=(Body3D((4, 4, 4), motion="prescribed", direction=(0.0, 0.0, 0.0)),)),
     "Body 1 moves but its direction is zero. Give it a direction."),
    ("no heat capacity with heat", dict(heat=True, bodies=(Body3D((4, 4, 4), capacity_ratio=0.0),)), THERMAL),
    ("unknown thermal kind with heat", dict(heat=True, bodies=(Body3D((4, 4, 4), thermal="glowing"),)), THERMAL),
    ("7.84 nodes across", dict(bodies=(BODY, Body3D((8.0, 4.0, 4.0), diameter=0.49))),
     "Use at least 8 lattice nodes across every body."),
    ("window wider than the box", dict(size=(12.0, 1.5, 8.0), bodies=(Body3D((4.0, 0.75, 4.0), diameter=1.2),)),
     "The box is too small for body 1."),
    ("region cut back from the inlet", dict(resolution=32, regions=(NEAR_INLET,), bodies=(Body3D((1.0, 4, 4)),)), EDGE),
    ("3.2 nodes from the inlet", dict(bodies=(Body3D((0.7, 4.0, 4.0)),)), "Body 1 is too close to the left side."),
    ("1.4 nodes below the top wall", dict(sides=(INLET, OUTLET, WALL, WALL, PERIODIC, PERIODIC),
                                          bodies=(BODY, Body3D((8.0, 7.63125, 4.0), diameter=0.5))),
     "Body 2 is too close to the top side."),
    ("prescribed out of both ends", dict(bodies=(Body3D((6.0, 4.0, 4.0), motion="prescribed", amplitude=5.9,
                                                        direction=(1, 0, 0)),)),
     "Body 1 is too close to the left side."),
]


@pytest.mark.parametrize("changes, message", [row[1:] for row in FAILING], ids=[row[0] for row in FAILING])
def test_each_check_has_its_sentence(changes, message):
    with pytest.raises(ValueError) as caught:
        case(**changes).validate()
    assert str(caught.value) == message


PASSING = [
    ("the base case", {}),
    ("8 nodes along z, no bodies", dict(size=(12.0, 8.0, 0.5), bodies=())),
    ("speed 0.1, one step, one chunk", dict(speed=0.1, steps=1, chunk=1)),
    ("wall model log, turbulence on", dict(wall_model="log", turbulence="smagorinsky", precision="double")),
    ("bad heat numbers without heat", dict(prandtl=0.0, rayleigh=-1.0, bodies=(Body3D((4, 4, 4), capacity_ratio=0),))),
    ("Rayleigh 0 with heat", dict(heat=True, rayleigh=0.0)),
    ("six periodic sides", dict(sides=(PERIODIC,) * 6)),
    ("stream side as the way out", dict(sides=(INLET, Side("stream"), WALL, WALL, PERIODIC, PERIODIC))),
    ("a free body with no direction", dict(bodies=(Body3D((4, 4, 4), motion="free", direction=(0, 0, 0)),))),
    ("exactly 4 nodes from the inlet", dict(bodies=(Body3D((0.75, 4.0, 4.0)),))),
    ("1.5 nodes below the top wall", dict(sides=(INLET, OUTLET, WALL, WALL, PERIODIC, PERIODIC),
                                          bodies=(BODY, Body3D((8.0, 7.625, 4.0), diameter=0.5)))),
]


@pytest.mark.parametrize("changes", [row[1] for row in PASSING], ids=[row[0] for row in PASSING])
def test_cases_that_pass(changes):
    assert case(**changes).validate() is None


def test_the_first_failing_check_is_reported():
    worst = dict(speed=0.0, wall_model="Log", sides=(PERIODIC, WALL) + (PERIODIC,) * 4,
                 bodies=(Body3D((4, 4, 4), motion="hovering"),))
    with pytest.raises(ValueError, match="^Use a lattice speed"):
        case(**worst).validate()
    # Body by body: body 1's thermal check comes before body 2's motion check.
    with pytest.raises(ValueError, match="^Body 1: the thermal"):
        case(heat=True, bodies=(Body3D((4, 4, 4), capacity_ratio=0.0), Body3D((8, 4, 4), motion="x"))).validate()
    # The direction of a moving body is judged right after its motion.
    with pytest.raises(ValueError, match="^Body 1 moves but its direction is zero"):
        case(heat=True, bodies=(Body3D((4, 4, 4), motion="spring", direction=(0, 0, 0), capacity_ratio=0.0),)).validate()
    # Without heat, a body with no heat capacity passes, so the second body's motion is the problem.
    with pytest.raises(ValueError, match="^Body 2 has an unknown motion"):
        case(bodies=(Body3D((4, 4, 4), capacity_ratio=0.0), Body3D((8, 4, 4), motion="x"))).validate()


# τ = 3 ν + 0.5 with ν = 0.05 × 16 / Reynolds in the coarsest block.
TAU_TEXT = ("Likely unstable: the relaxation time {where}is τ = {tau}, too close to 0.5. Turn on the turbulence model, "
            "use more nodes, or lower the Reynolds number.")


def tau(reynolds):
    return 3 * (0.05 * 16.0 / reynolds) + 0.5


def test_relaxation_time_warning_starts_just_below_0505():
    assert tau(480.0) == 0.505
    assert case(reynolds=480.0).warnings() == []
    assert tau(480.0001) < 0.505
    assert case(reynolds=480.0001).warnings() == [TAU_TEXT.format(where="", tau="0.505000")]
    assert case(reynolds=600.0).warnings() == [TAU_TEXT.format(where="", tau="0.504000")]
    assert case(reynolds=600.0, turbulence="smagorinsky").warnings() == []
    # With a region of level 1 at 32 nodes per D the coarsest block has 16, as above.
    refined = case(reynolds=600.0, resolution=32, regions=(Region((3, 3, 3), (5, 5, 5)),))
    assert refined.warnings() == [TAU_TEXT.format(where="in the coarsest part of the mesh ", tau="0.504000")]


REGION_AROUND = Region((3.0, 3.0, 3.0), (5.5, 5.0, 5.0))


def test_moving_bodies_near_the_edge_of_their_region():
    # The body's block: resolution 32, shift 93.5, so its centre is node 4 × 32 − 93.5 = 34.5 and its box starts at
    # 18.5; the run stops 5 nodes from the edge: (18.5 − 5) / 32 = 0.421875 D, towards the left (first of the ties).
    blocks = case(resolution=32, regions=(REGION_AROUND,)).blocks
    assert blocks[1].shift.tolist() == [93.5] * 3
    spring = case(resolution=32, regions=(REGION_AROUND,), bodies=(Body3D((4.0, 4, 4), motion="spring"),))
    assert spring.warnings() == [
        "Body 1 is on springs and can move about 0.42 D towards the left before it reaches the edge of its refined "
        "region, where the run stops. Make the region larger if it may swing further."]
    free = dataclasses.replace(spring, bodies=(BODY, Body3D((4.0, 4, 4), motion="free")))
    assert free.warnings() == [
        "Body 2 moves freely, but it cannot leave its refined region: the run stops if it reaches the region's edge, "
        "about 0.42 D away, towards the left. For a body that travels far, such as a falling or settling particle, "
        "use an even mesh, or a region around its whole path."]
    for motion in ("fixed", "prescribed"):
        assert dataclasses.replace(spring, bodies=(Body3D((4.0, 4, 4), motion=motion),)).warnings() == []


def test_a_body_beside_a_finer_region():
    # Block 0 (resolution 16): the body's box ends at node 56; the child covers from node 96, widened by 3 to 93:
    # 37 nodes, 2.3125 D, the same as the room to the left side, which the warnings leave out.
    beside = case(resolution=32, regions=(Region((6.0, 3.0, 3.0), (8.0, 5.0, 5.0)),),
                  bodies=(Body3D((3.0, 4, 4), motion="spring"),))
    blocks = beside.blocks
    assert blocks[1].covered[0] == (96, 129)
    room = d.room(blocks, blocks[0], beside.bodies[0])
    assert list(room) == ["left", "right", "bottom", "top", "back", "front"]
    assert room["right"] == (2.3125, "finer") and room["left"] == (2.3125, "side")
    assert beside.warnings() == [
        "Body 1 lies outside the refined region nearby, and the run stops if it reaches it, about 2.3 D away, towards "
        "the right. A body cannot move from one level of the mesh to another."]


def test_no_body_warnings_without_regions():
    assert case(bodies=(Body3D((4.0, 4, 4), motion="free"),)).warnings() == []


def test_stop_distance_of_solid_open_and_joined_sides():
    blocks = case(sides=(INLET, OUTLET, WALL, WALL, PERIODIC, PERIODIC), regions=(Region((3, 3, 3), (5, 5, 5)),)).blocks
    assert MIN_WALL_GAP == 2.0
    assert d.stop_distance(blocks[0], "bottom") == 1.49
    assert d.stop_distance(blocks[0], "left") == 3
    assert d.stop_distance(blocks[1], "left") == 5
    with pytest.raises(ValueError):
        d.stop_distance(blocks[0], "middle")


@pytest.mark.parametrize("x, side", [(12.0, None), (11.9999, "left"), (11.0, "left")])
def test_leaves_an_open_side_at_four_nodes(x, side):
    block = case().blocks[0]
    shape = {"low": np.full(3, -8.0), "high": np.full(3, 8.0)}
    assert d.leaves(block, shape, (x, 64.0, 64.0)) == side
    # Too close to the left and to the top: the left comes first.
    assert d.leaves(block, shape, (11.0, 124.0, 64.0)) == "left"
