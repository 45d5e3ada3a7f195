"""The 2D case model stand-in: loading a case file, its checks and its derived numbers."""

import json

import pytest

from workbench_app.core.case import Case, Side


def load(tmp_path, settings):
    path = tmp_path / "case.json"
    path.write_text(json.dumps(settings) if not isinstance(settings, str) else settings, encoding="utf-8")
    return Case.load(path)


def test_defaults_and_derived_numbers(tmp_path):
    case = load(tmp_path, {"width": 2.0, "height": 0.5, "resolution": 10, "steps": 40,
                           "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}})
    assert case.grid == (40, 10)  # D is the height without bodies: 0.5 over 10 nodes
    assert case.spacing == 0.05 and case.diameter == 0.5
    assert case.snapshot_steps == (40,) and case.update_every == 100
    assert case.side("left") == Side("inlet", speed=1.0) and case.side("top") == Side("wall")
    assert not case.enclosed and not case.physical
    assert load(tmp_path, {}).enclosed
    assert case.resolved() == case


@pytest.mark.parametrize("settings, key", [
    ({"stepz": 10}, '"stepz" is unknown'),
    ({"steps": 1.5}, '"steps" must be a whole number'),
    ({"steps": True}, '"steps" must be a whole number'),
    ({"update_every": 2**63}, '"update_every" must be a whole number from 0 to'),
    ({"reynolds": float("nan")}, '"reynolds" must be a finite number'),
    ({"resolution": -4}, '"resolution" must be a number above 0'),
    ({"reynolds": "100"}, '"reynolds" must be a finite number'),
    ({"precision": "quad"}, '"precision" must be one of "single", "double"'),
    ({"initial_velocity": [1.0]}, '"initial_velocity" must be a list of two finite numbers'),
    ({"snapshot_steps": [10, -1]}, '"snapshot_steps" must be a list of whole numbers'),
    ({"snapshot_steps": 10}, '"snapshot_steps" must be a list of whole numbers'),
    ({"sides": {"middle": {}}}, '"sides.middle" is unknown'),
    ({"sides": {"left": {"kind": "door"}}}, '"sides.left.kind" must be one of'),
    ({"sides": {"top": {"speed": "fast"}}}, '"sides.top.speed" must be a finite number'),
    ({"bodies": [{}, {"motion": "wobble"}]}, '"bodies.1.motion" must be one of'),
])
def test_load_errors_name_the_key(tmp_path, settings, key):
    with pytest.raises(ValueError, match=key.replace(".", r"\.").replace("[", r"\[")):
        load(tmp_path, settings)


@pytest.mark.parametrize("text", ["[1, 2]", "{not json", '"text"'])
def test_a_case_file_must_be_one_json_object(tmp_path, text):
    with pytest.raises(ValueError):
        load(tmp_path, text)


@pytest.mark.parametrize("settings, message", [
    ({"steps": 0, "snapshot_steps": [0]}, "runs no steps"),
    ({"update_every": 0}, "update_every must be at least 1"),
    ({"steps": 10, "snapshot_steps": [5, 3, 10]}, "ascending order"),
    ({"steps": 10, "snapshot_steps": [5, 5, 10]}, "ascending order"),
    ({"steps": 10, "snapshot_steps": [5]}, "last snapshot step must be the last step, 10"),
    ({"resolution": 2}, "too small"),
    ({"sides": {"left": {"kind": "periodic"}}}, "left and right sides must be periodic together"),
])
def test_validate_refuses_cases_that_cannot_run(settings, message):
    case = Case.from_settings(settings)
    with pytest.raises(ValueError, match=message):
        case.validate()


def test_a_snapshot_at_the_start_is_allowed():
    Case.from_settings({"steps": 10, "snapshot_steps": [0, 10]}).validate()


def test_memory_grows_with_the_lattice_and_the_precision():
    small = Case.from_settings({"resolution": 10})
    assert Case.from_settings({"resolution": 20}).memory() > 3 * small.memory()
    assert Case.from_settings({"resolution": 10, "precision": "double"}).memory() > small.memory()


def test_the_shipped_example_is_a_valid_case_without_bodies():
    import pathlib

    example = Case.load(pathlib.Path(__file__).resolve().parent.parent / "examples" / "channel.json")
    example.validate()
    assert not example.bodies and not example.heat and example.grid == (192, 32)


def test_sides_take_the_record_defaults():
    case = Case.from_settings({"sides": {"left": {"kind": "inlet"}, "right": {"kind": "periodic"},
                                         "bottom": {"direction": 1.0}}})
    assert case.side("left") == Side("inlet") and case.side("left").speed == 1.0
    assert case.side("right").heating == "periodic" and case.side("bottom") == Side("wall", direction=1.0)
