"""Hostile values in 3D records: each fails validate() (or the member that reads it) with a ValueError naming it."""

import math

import numpy as np
import pytest

from workbench_app.solvers import common
from workbench_app.solvers import drovane as d

Body3D, Case3D, Region, Side = d.Body3D, d.Case3D, d.Region, d.Side
NAN, INF = math.nan, math.inf
BODY = Body3D((4.0, 4.0, 4.0))
SPRING = Body3D((4.0, 4.0, 4.0), motion="spring")
PRESCRIBED = Body3D((4.0, 4.0, 4.0), motion="prescribed", amplitude=0.2)
FREE = Body3D((4.0, 4.0, 4.0), motion="free")


def case(**changes):
    """A case that passes every check: 16 nodes per D, one fixed sphere in the middle of the default box."""
    return Case3D(**{"resolution": 16, "bodies": (BODY,), **changes})


def body(template=BODY, **changes):
    return d.replace(template, **changes)


NUMBERS = "Use a lattice speed up to 0.1, and a positive Reynolds number and number of steps."
HEAT = "The Prandtl number must be positive, and the Rayleigh number zero or more."
THERMAL = "Body 1: the thermal conductivity and the heat capacity must be above zero."
FINITE = "Give it a finite number."
VECTOR = "Give it three finite numbers, along x, y and z."
STEPS = "Give it as a whole number from 1 to 1000000000000."
LEVEL = "Give it as a whole number from 1 to 30."
GAPS = "The contact gaps must be zero or more. Give gap_fraction and gap_nodes values of 0 or more."
KINDS = '"wall", "slip", "inlet", "outlet", "stream" or "periodic"'

FAILING = [
    # NaN fails where a check asks for a number above zero (or at least one), as a number at or below it does.
    ("NaN Reynolds number", dict(reynolds=NAN), NUMBERS),
    ("NaN steps", dict(steps=NAN), NUMBERS),
    ("NaN chunk", dict(chunk=NAN), NUMBERS),
    ("NaN speed", dict(speed=NAN), NUMBERS),
    ("infinite Reynolds number", dict(reynolds=INF), f'The case\'s "reynolds" is inf. {FINITE}'),
    ("steps of 1.5", dict(steps=1.5), f'The case\'s "steps" is 1.5. {STEPS}'),
    ("steps of 1000.0", dict(steps=1000.0), f'The case\'s "steps" is 1000.0. {STEPS}'),
    ("infinite steps", dict(steps=INF), f'The case\'s "steps" is inf. {STEPS}'),
    ("a chunk of 1.5", dict(chunk=1.5), f'The case\'s "chunk" is 1.5. {STEPS}'),
    ("steps of 2^62", dict(steps=2**62), f'The case\'s "steps" is {2**62}. {STEPS}'),
    ("text for the Reynolds number", dict(reynolds="100"), f'The case\'s "reynolds" is \'100\'. {FINITE}'),
    ("None for the speed", dict(speed=None), f'The case\'s "speed" is None. {FINITE}'),
    ("True for the steps", dict(steps=True), f'The case\'s "steps" is True. {FINITE}'),
    ("None for the resolution", dict(resolution=None), f'The case\'s "resolution" is None. {FINITE}'),
    ("a size of two numbers", dict(size=(12.0, 8.0)), f'The case\'s "size" is (12.0, 8.0). {VECTOR}'),
    ("a size of 1e300", dict(size=(1e300, 8.0, 8.0)),
     'The case\'s "size" and "resolution" give more lattice nodes than can be counted. Give a smaller box or a lower '
     "resolution."),
    ("a list for the precision", dict(precision=["single"]), "Unknown turbulence model or precision."),
    ("NaN Prandtl number with heat", dict(heat=True, prandtl=NAN), HEAT),
    ("NaN Rayleigh number with heat", dict(heat=True, rayleigh=NAN), HEAT),
    ("infinite Prandtl number with heat", dict(heat=True, prandtl=INF), f'The case\'s "prandtl" is inf. {FINITE}'),
    ("infinite Rayleigh number with heat", dict(heat=True, rayleigh=INF), f'The case\'s "rayleigh" is inf. {FINITE}'),
    ("text for the Smagorinsky constant", dict(smagorinsky="0.17"), f'The case\'s "smagorinsky" is \'0.17\'. {FINITE}'),
    ("a Smagorinsky constant of 0 with the model", dict(turbulence="smagorinsky", smagorinsky=0.0),
     "The Smagorinsky constant must be above zero. Give smagorinsky a positive value."),
    ("None for gravity", dict(gravity=None), f'The case\'s "gravity" is None. {VECTOR}'),
    ("text for gravity", dict(gravity="down"), f'The case\'s "gravity" is \'down\'. {VECTOR}'),
    ("NaN in down", dict(down=(0.0, NAN, 0.0)), f'The case\'s "down" is (0.0, nan, 0.0). {VECTOR}'),
    ("a start of two numbers", dict(start=(1.0, 0.0)), f'The case\'s "start" is (1.0, 0.0). {VECTOR}'),
    ("negative gap nodes", dict(gap_nodes=-1.0), GAPS),
    ("NaN gap fraction", dict(gap_fraction=NAN), f'The case\'s "gap_fraction" is nan. {FINITE}'),
    ("None for gap nodes", dict(gap_nodes=None), f'The case\'s "gap_nodes" is None. {FINITE}'),
    ("an unknown side kind", dict(sides=(Side("inlet"), Side("outlet"), Side("slipwall")) + (Side("wall"),) * 3),
     f'The bottom side has the unknown kind \'slipwall\'. Use {KINDS}.'),
    ("a junk side", dict(sides=(Side("inlet"), Side("outlet"), 5) + (Side("wall"),) * 3),
     "The bottom side is 5, not a side record. Give it a Side."),
    ("a region level of -2^63", dict(regions=(Region((3, 3, 3), (5, 5, 5), -2**63),)),
     f"Region 1's \"level\" is {-2**63}. {LEVEL}"),
    ("a region level of 1.0", dict(regions=(Region((3, 3, 3), (5, 5, 5), 1.0),)), f"Region 1's \"level\" is 1.0. {LEVEL}"),
    ("a NaN region level", dict(regions=(Region((3, 3, 3), (5, 5, 5), NAN),)), f"Region 1's \"level\" is nan. {LEVEL}"),
    ("a region level of 31", dict(regions=(Region((3, 3, 3), (5, 5, 5), 31),)), f"Region 1's \"level\" is 31. {LEVEL}"),
    ("a region corner of two numbers", dict(regions=(Region((3, 3), (5, 5, 5), 1),)),
     f"Region 1's \"low\" is (3, 3). {VECTOR}"),
    ("a junk body", dict(bodies=(BODY, "junk")), "Body 2 is 'junk', not a body record. Give it a Body3D."),
    ("a NaN centre", dict(bodies=(body(center=(NAN, 4.0, 4.0)),)), f"Body 1's \"center\" is (nan, 4.0, 4.0). {VECTOR}"),
    ("a NaN diameter", dict(bodies=(body(diameter=NAN),)), f"Body 1's \"diameter\" is nan. {FINITE}"),
    ("a NaN direction of a spring", dict(bodies=(body(SPRING, direction=(0.0, NAN, 0.0)),)),
     f"Body 1's \"direction\" is (0.0, nan, 0.0). {VECTOR}"),
    ("an infinite direction of a prescribed body", dict(bodies=(body(PRESCRIBED, direction=(0.0, INF, 0.0)),)),
     f"Body 1's \"direction\" is (0.0, inf, 0.0). {VECTOR}"),
    ("a NaN amplitude", dict(bodies=(body(PRESCRIBED, amplitude=NAN),)), f"Body 1's \"amplitude\" is nan. {FINITE}"),
    ("a negative mass ratio of a spring", dict(bodies=(body(SPRING, mass_ratio=-1.0),)),
     "Body 1's mass ratio must be above zero. Give mass_ratio a positive value."),
    ("a zero mass ratio of a free body", dict(bodies=(body(FREE, mass_ratio=0.0),)),
     "Body 1's mass ratio must be above zero. Give mass_ratio a positive value."),
    ("a NaN mass ratio", dict(bodies=(body(FREE, mass_ratio=NAN),)), f"Body 1's \"mass_ratio\" is nan. {FINITE}"),
    ("a negative frequency", dict(bodies=(body(SPRING, frequency=-0.2),)),
     "Body 1's frequency must be above zero. Give frequency a positive value."),
    ("a NaN frequency", dict(bodies=(body(PRESCRIBED, frequency=NAN),)), f"Body 1's \"frequency\" is nan. {FINITE}"),
    ("a negative damping ratio", dict(bodies=(body(SPRING, damping_ratio=-0.1),)),
     "Body 1's damping ratio must be zero or more. Give damping_ratio a value of 0 or more."),
    ("a NaN heat capacity with heat", dict(heat=True, bodies=(body(capacity_ratio=NAN),)), THERMAL),
    ("an infinite conductivity with heat", dict(heat=True, bodies=(body(conductivity_ratio=INF),)),
     f"Body 1's \"conductivity_ratio\" is inf. {FINITE}"),
    ("overlapping spheres", dict(bodies=(BODY, Body3D((4.9, 4.0, 4.0)))),
     "Bodies 1 and 2 overlap. Move them apart, or make them smaller."),
    ("a small sphere inside a large one", dict(bodies=(Body3D((6.0, 4.0, 4.0), diameter=2.0), BODY, body(
        center=(6.2, 4.0, 4.0), diameter=0.6))),
     "Bodies 1 and 3 overlap. Move them apart, or make them smaller."),
]


@pytest.mark.parametrize("changes, message", [row[1:] for row in FAILING], ids=[row[0] for row in FAILING])
def test_hostile_values_fail_with_a_sentence_that_names_them(changes, message):
    with pytest.raises(ValueError) as caught:
        case(**changes).validate()
    assert str(caught.value) == message


PASSING = [
    ("spheres that touch", dict(bodies=(BODY, Body3D((5.0, 4.0, 4.0))))),
    ("spheres whose boxes meet diagonally", dict(bodies=(BODY, Body3D((4.75, 4.75, 4.0))))),
    ("a fixed body with a negative mass ratio", dict(bodies=(body(mass_ratio=-1.0, frequency=-1.0),))),
    ("a free body without a frequency", dict(bodies=(body(FREE, frequency=0.0),))),
    ("NaN heat numbers without heat", dict(prandtl=NAN, rayleigh=NAN)),
    ("a Smagorinsky constant of 0 without the model", dict(smagorinsky=0.0)),
    ("integer vectors", dict(gravity=(0, -1, 0), start=(1, 0, 0))),
]


@pytest.mark.parametrize("changes", [row[1] for row in PASSING], ids=[row[0] for row in PASSING])
def test_values_that_pass(changes):
    assert case(**changes).validate() is None


def test_derived_members_refuse_bad_levels_and_steps_with_a_sentence():
    bad = case(regions=(Region((3, 3, 3), (5, 5, 5), -2**63),))
    for member in ("levels", "background", "grid"):
        with pytest.raises(ValueError, match=r"^Region 1's \"level\" is -9223372036854775808\. "):
            getattr(bad, member)
    with pytest.raises(ValueError, match=r"^The case's \"steps\" is 1000\.0\. "):
        d.refined(case(steps=1000.0))
    for levels in (-2**63, -1, 31, 2**62):
        with pytest.raises(ValueError, match=rf"^refined was asked for {levels} levels\. Ask for 0 to 30 levels\.$"):
            d.refined(case(), levels=levels)
    with pytest.raises(ValueError, match='^Unknown precision "half". Use "single" or "double".$'):
        case(precision="half").memory()


def test_warnings_of_a_case_without_a_positive_reynolds_number_say_so():
    for reynolds in (0.0, NAN, -5.0):
        with pytest.raises(ValueError, match=f"^{NUMBERS}$"):
            case(reynolds=reynolds).warnings()


def test_a_case_beyond_the_device_memory_is_warned_about(monkeypatch):
    big = case()
    need = big.memory()
    gb = 1 << 30
    monkeypatch.setattr(common, "devices", lambda: [common.Device("small", need // 2), common.Device("less", need // 4)])
    allowed = need // 2 * common.MEMORY_SHARE
    text = (f"This case needs about {need / gb:.1f} GB of memory, more than the {allowed / gb:.1f} GB a run may take of "
            f"the {need // 2 / gb:.1f} GB of the largest device here. Use fewer nodes per diameter, fewer refined "
            "levels or a smaller box.")
    assert text in big.warnings()
    monkeypatch.setattr(common, "devices", lambda: [common.Device("large", 2 * need)])
    assert not any("GB of memory" in w for w in big.warnings())


@pytest.mark.parametrize("function, returned", [
    (lambda x, y, z: "far", "str"),
    (lambda x, y, z: object(), "object"),
    (lambda x, y, z: [["a"]], "list"),
])
def test_sampled_refuses_a_shape_function_that_returns_no_distances(function, returned):
    with pytest.raises(ValueError) as caught:
        d.sampled(function, (-0.5,) * 3, (0.5,) * 3, 0.25, 0.5, np.eye(3) * 0.1, 0.5)
    assert str(caught.value) == ("The shape function must return the signed distance at every sample point: an array "
                                 f"of finite numbers of shape (57, 57, 57); it returned {returned}.")


@pytest.mark.parametrize("function, ending", [
    (lambda x, y, z: x, "it returned one of shape (57, 1, 1)."),
    (lambda x, y, z: 1.0, "it returned one of shape ()."),
    (lambda x, y, z: np.sqrt(x * x + y * y + z * z) - np.where(x > 0, np.nan, 0.5), "it returned a value that is not "
                                                                                  "finite."),
])
def test_sampled_refuses_distances_of_another_shape_or_not_finite(function, ending):
    with pytest.raises(ValueError, match=r"^The shape function must return .* of shape \(57, 57, 57\); " +
                                         ending.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.") + "$"):
        d.sampled(function, (-0.5,) * 3, (0.5,) * 3, 0.25, 0.5, np.eye(3) * 0.1, 0.5)
