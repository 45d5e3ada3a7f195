"""The 3D flow module as a whole: what loading it imports and binds, its public names, solve and main."""

import dataclasses
import os
import subprocess
import sys

import pytest

from workbench_app.core import case as shared, surfaces
from workbench_app.solvers import common, drovane as d, quellit

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_loading_imports_no_gpu_library_and_no_scipy():
    code = ("import sys, workbench_app.solvers.drovane as d; d.Case3D().validate(); d.refined(d.Case3D()); "
            "print(sorted(m for m in ('jax', 'scipy') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "[]"


def test_public_names_and_their_home_objects():
    assert d.__all__ == ["Body3D", "Case3D", "Region", "Side", "Solid", "refined", "replace", "sampled", "solve"]
    assert d.Region is quellit.Region and d.Side is shared.Side and d.Solid is surfaces.Solid
    assert d.replace is dataclasses.replace
    for name in d.__all__:
        assert hasattr(d, name)


def test_imported_names_are_held_under_their_own_names():
    assert d.OPPOSITE_2D is shared.OPPOSITE and d.MOTIONS is shared.MOTIONS and d.SOLID is shared.SOLID
    assert d.MIN_WALL_GAP == shared.MIN_WALL_GAP and d.BAND == surfaces.BAND and d.SAMPLES == surfaces.SAMPLES
    assert d.surface_law is common.surface_law and d.keep_apart is common.keep_apart
    assert d.FACES is quellit.FACES and d.SIDES is quellit.SIDES and d.GHOSTS == quellit.GHOSTS == 2
    for name in ("Passage", "passages", "slabs", "within", "layout"):
        assert getattr(d, name) is getattr(quellit, name)
    assert d.np.__name__ == "numpy" and d.dataclass is dataclasses.dataclass


def test_refined_defaults():
    c = d.Case3D(resolution=32, bodies=(d.Body3D((4.0, 4.0, 4.0)),))
    assert c.start_velocity == (1.0, 0.0, 0.0)  # the default inlet gives the wake a direction
    assert d.refined(c) == d.refined(c, 2, 0.25, 0.75)
    for other in [(1, 0.25, 0.75), (2, 0.5, 0.75), (2, 0.25, 1.5)]:
        assert d.refined(c) != d.refined(c, *other)


def test_functions_carry_their_names_and_documentation():
    for name in ("stop_distance", "room", "leaves", "body_parameters", "around", "surface_distance", "rotation",
                 "solve", "main"):
        function = getattr(d, name)
        assert function.__name__ == name and function.__doc__
    assert d.Case3D.warnings.__doc__.strip().endswith(
        "What may not go as meant, in plain words. ``validate`` raises the problems that stop a run.")


def test_solve_checks_the_case_before_anything_else(monkeypatch):
    monkeypatch.delenv("XLA_PYTHON_CLIENT_PREALLOCATE", raising=False)
    with pytest.raises(ValueError, match="^Unknown wall model.$"):
        d.solve(d.Case3D(wall_model="smooth"), on_device=print)
    assert "XLA_PYTHON_CLIENT_PREALLOCATE" not in os.environ


def test_main_runs_the_worker_only_when_called(monkeypatch):
    from workbench_app.solvers import ostrine

    calls = []
    monkeypatch.setattr(ostrine, "main", lambda: calls.append("ran") or "done", raising=False)
    assert calls == []
    assert d.main() == "done" and calls == ["ran"]
    monkeypatch.delattr(ostrine, "main")
    with pytest.raises(ImportError, match="cannot import name 'main'"):
        d.main()


def test_load_order():
    names = [name for name in vars(d) if not name.startswith("__")]
    order = ["replace", "np", "MOTIONS", "Solid", "surface_law", "Heat", "Region", "OPPOSITE", "OPPOSITE_WAY",
             "Body3D", "Case3D", "stop_distance", "room", "leaves", "travel", "extent", "refined", "sphere", "sampled",
             "body_parameters", "around", "surface_distance", "rotation", "solve", "main"]
    assert [name for name in names if name in order] == order


# A name missing from a module that loading imports from is an ImportError that names it, as Python's own
# from-import gives, also for the name bound under another one.
MISSING = [
    ("workbench_app.core.case", "OPPOSITE"),
    ("workbench_app.core.case", "SOLID"),
    ("workbench_app.core.surfaces", "BAND"),
    ("workbench_app.solvers.common", "surface_law"),
    ("workbench_app.solvers.calvex", "sums"),
    ("workbench_app.solvers.quellit", "layout"),
]


@pytest.mark.parametrize("module, name", MISSING)
def test_loading_without_an_imported_name_fails_with_an_import_error(module, name):
    code = (f"import importlib; source = importlib.import_module({module!r}); delattr(source, {name!r})\n"
            "try:\n    import workbench_app.solvers.drovane\n"
            "except ImportError as error:\n    print(error)\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(f"cannot import name {name!r} from {module!r}")


def test_loading_without_an_imported_module_fails_with_its_own_error():
    code = ("import sys; sys.modules['workbench_app.solvers.calvex'] = None\n"
            "try:\n    import workbench_app.solvers.drovane\n"
            "except ImportError as error:\n    print(type(error).__name__, error)\n")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith("ModuleNotFoundError import of workbench_app.solvers.calvex halted")


def test_names_of_the_shared_case_definitions_are_bound_in_their_order():
    names = [name for name in vars(d) if name in ("BODY_THERMAL", "MIN_WALL_GAP", "MOTIONS", "OPPOSITE_2D", "SOLID", "Side")]
    assert names == ["BODY_THERMAL", "MIN_WALL_GAP", "MOTIONS", "OPPOSITE_2D", "SOLID", "Side"]
