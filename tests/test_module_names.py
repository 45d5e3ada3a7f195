"""The 2D modules' names: what each takes from other modules is bound on it as the same object, and its constants."""

import importlib

import pytest

from workbench_app.solvers import tilmore

TAKEN = [
    ("tilmore", "workbench_app.core.case", ["GRAVITY_DIRECTIONS", "MARKER_SPACING", "MIN_WALL_GAP", "MOTIONS", "SIDES",
                                            "SOLID", "WINDOW_PADDING", "Case", "snapshot_key"]),
    ("tilmore", "workbench_app.core.shapes", ["resample", "signed_distance"]),
    ("tilmore", "workbench_app.solvers.sarnel", ["Heat", "body_columns"]),
    ("tilmore", "workbench_app.solvers.common", ["MEMORY_SHARE", "device_memory", "emit", "keep_apart",
                                                 "out_of_memory", "surface_law", "CONTACT_ITERATIONS"]),
    ("sarnel", "workbench_app.core.case", ["GRAVITY_DIRECTIONS", "OPPOSITE", "SIDES", "SMALLEST_CAPACITY",
                                           "heat_share"]),
    ("sarnel", "workbench_app.core.heat", ["least_spread"]),
]


@pytest.mark.parametrize("module, source, names", TAKEN)
def test_names_taken_from_other_modules_are_bound(module, source, names):
    bound, owner = importlib.import_module(f"workbench_app.solvers.{module}"), importlib.import_module(source)
    assert [n for n in names if getattr(bound, n, None) is not getattr(owner, n)] == []


@pytest.mark.parametrize("name, value", [
    ("MARKER_ITERATIONS", 1), ("GHOST_RATE", {"regularized": 1.0, "mrt": 1.2}), ("SURFACE_SAMPLES", 4),
    ("SURFACE_BAND", 3.0), ("MAX_BODY_SPEED", 0.3),
    ("HISTORIES", ("displacement", "coefficients", "body_velocity", "body_angle", "side_heat", "body_heat",
                   "body_temperature")),
])
def test_the_solver_constants(name, value):
    constant = getattr(tilmore, name)
    assert constant == value and type(constant) is type(value)
