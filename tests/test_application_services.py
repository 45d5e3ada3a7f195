"""The application stand-ins: the case vocabulary, the side record, solids, heat floors and the common services."""

import dataclasses
import importlib
import math

import numpy as np
import pytest

from workbench_app.core import case, heat, surfaces
from workbench_app.solvers import common


def test_side_records_are_new_and_periodic_heating():
    first, second = case.Side("wall"), case.Side("wall")
    assert first is not second and first == second
    assert case.Side("periodic").heating == "periodic"
    assert case.Side("wall").heating == "insulated"
    assert case.Side("periodic", heating="temperature").heating == "temperature"
    with pytest.raises(dataclasses.FrozenInstanceError):
        first.kind = "slip"
    assert hash(case.Side("inlet", speed=1.0)) == hash(case.Side("inlet", speed=1.0))


def test_vocabulary():
    assert case.SIDES == ("left", "right", "bottom", "top")
    assert all(case.OPPOSITE[case.OPPOSITE[s]] == s for s in case.SIDES)
    assert [case.MOTIONS.index(m) for m in ("fixed", "spring", "prescribed", "free")] == [0, 1, 2, 3]
    assert {"wall", "slip"} == set(case.SOLID)
    assert {"conducts", "temperature", "flux"} <= case.BODY_THERMAL
    for x, y in case.GRAVITY_DIRECTIONS.values():
        assert math.hypot(x, y) == 1.0
    assert set(case.WINDOW_PADDING) == {"markers", "brinkman"}
    assert case.SMALLEST_CAPACITY > 0


def test_snapshot_keys_are_distinct_and_sort_by_step():
    keys = [case.snapshot_key("vorticity", s, 1000) for s in (5, 50, 500, 1000)]
    assert keys == sorted(keys) and len(set(keys)) == 4
    assert case.snapshot_key("pressure", 5, 1000) != case.snapshot_key("vorticity", 5, 1000)


def test_solid_values_and_hash():
    dist = np.zeros((3, 3, 3))
    make = lambda d: surfaces.Solid(d, (0, 0, 0), 0.25, 0.5, np.eye(3), (-0.5,) * 3, (0.5,) * 3, 0.5, area=3.1)
    a, b = make(dist), make(dist.copy())
    assert a == b and hash(a) == hash(b)
    assert a != make(dist + 1.0)
    assert a.area == 3.1 and a.distance.shape == (3, 3, 3) and not a.distance.flags.writeable
    with pytest.raises(AttributeError):
        a.step = 1.0


def test_least_spread():
    assert heat.least_spread() > 0 and heat.least_spread(True) >= heat.least_spread(False)


def test_surface_law_tables_fall_from_one_to_zero():
    for args in [(0.01,), (0.1, 1.0), (0.02, 1.2)]:
        places, fractions = common.surface_law(*args)
        assert len(places) == len(fractions) >= 2
        assert np.all(np.diff(places) > 0)
        assert fractions[0] == 1.0 and fractions[-1] == 0.0 and np.all(np.diff(fractions) <= 0)
        assert np.interp(0.0, places, fractions) == 0.5 or len(args) == 1  # the 2D ramp's middle is the surface
    # The 3D run's ramp is one spacing wide, its middle moved with the viscosity: before the surface when the
    # viscosity is small, beyond it when large.
    middles = [np.interp(0.5, law[1][::-1], law[0][::-1]) for law in map(common.surface_law, (0.0005, 0.05, 0.4))]
    assert middles[0] < -0.4 and middles[2] > 0.5 and np.all(np.diff(middles) > 0)
    assert np.diff(common.surface_law(0.05)[0]).tolist() == [0.5, 0.5]


def test_emit_writes_one_json_line_per_event(events):
    common.emit("progress", done=np.int64(10), total=100)
    common.emit("complete")
    assert events() == [{"event": "progress", "done": 10, "total": 100}, {"event": "complete"}]


def test_out_of_memory():
    assert common.out_of_memory(MemoryError()) is True
    assert common.out_of_memory(ValueError()) is False
    assert common.out_of_memory(None) is False


def test_device_is_this_machine():
    (device,) = common.devices()
    assert device.name.startswith("CPU") and common.device_memory(device) > 2**28
    assert 0 < common.MEMORY_SHARE < 1 and float(str(common.MEMORY_SHARE)) == common.MEMORY_SHARE


INF = math.inf
CONTACT_CASES = [
    # centres, velocities, reach, lightness, gap_fraction, gap_nodes, walls, expected centres after push
    ([[10, 0], [20, 0]], [[0.1, 0], [-0.1, 0]], [5, 5], [1, 1], 0.0, 1.5, ([-INF, -INF], [INF, INF]),
     [[9.25, 0], [20.75, 0]]),
    ([[10, 0, 0], [19, 0, 0]], [[0, 0, 0], [-0.1, 0, 0]], [5, 5], [0, 1], 0.0, 1.0,
     ([-INF] * 3, [INF] * 3), [[10, 0, 0], [21, 0, 0]]),
    ([[3.5, 8]], [[-0.2, 0.05]], [3], [0.5], 0.1, 2.0, ([-0.5, -INF], [40, INF]), [[4.8, 8]]),
]


@pytest.mark.parametrize("centers, velocities, reach, light, fraction, nodes, walls, expected", CONTACT_CASES)
def test_keep_apart(centers, velocities, reach, light, fraction, nodes, walls, expected):
    c, v = np.array(centers, float), np.array(velocities, float)
    push, out = common.keep_apart(c, v, np.array(reach, float), np.array(light, float), fraction, nodes,
                                  tuple(np.array(w, float) for w in walls))
    assert push.shape == c.shape and out.shape == v.shape
    np.testing.assert_allclose(c + push, expected, atol=1e-12)
    for body, lightness in enumerate(light):
        if lightness == 0:
            assert np.all(push[body] == 0) and np.all(out[body] == v[body])


def test_keep_apart_float_stays_float():
    c = np.array([[0, 0], [1, 0]], np.float32)
    push, out = common.keep_apart(c, np.zeros((2, 2), np.float32), np.ones(2, np.float32), np.ones(2, np.float32),
                                  0.0, 1.0, (np.full(2, -INF, np.float32), np.full(2, INF, np.float32)))
    assert push.dtype == np.float32 and out.dtype == np.float32
    assert math.isclose(push[1, 0] - push[0, 0], 2.0, rel_tol=1e-6)


def test_keep_apart_rejects_wrong_shapes():
    with pytest.raises(ValueError, match="velocities"):
        common.keep_apart(np.zeros((2, 2)), np.zeros((3, 2)), np.ones(2), np.ones(2), 0.0, 1.0,
                          (np.zeros(2), np.zeros(2)))


@pytest.mark.parametrize("name", ["quellit", "drovane", "sarnel", "calvex", "ostrine", "tilmore"])
def test_every_module_imports_as_an_extension(name):
    module = importlib.import_module(f"workbench_app.solvers.{name}")
    assert module.__file__.endswith(".so") and module.__doc__


def test_heat_lattice_constants():
    from workbench_app.solvers import sarnel
    assert (sarnel.MAGIC, sarnel.EDGE, sarnel.DISTURBANCE) == (0.25, 1.5, 0.01)
    assert sarnel.LEAVING == {"left": 3, "right": 1, "bottom": 4, "top": 2}
