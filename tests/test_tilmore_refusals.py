"""Hostile 2D case files and outputs: each is refused before any work with a sentence that names what to change."""

import json
import math
import os

import pytest

from workbench_app.core.case import MAX_NODES, MAX_STEPS, Case
from workbench_app.solvers import tilmore
from workbench_app.solvers.__main__ import run

CHANNEL = {"width": 2.0, "height": 1.0, "resolution": 6, "steps": 20, "update_every": 10,
           "sides": {"left": {"kind": "inlet"}, "right": {"kind": "outlet"}}}
SQUARE = [[-0.5, -0.5], [0.5, -0.5], [0.5, 0.5], [-0.5, 0.5]]
FITS = "Move it inside, make it smaller, or enlarge the box."


def write(folder, content, name="case.json"):
    path = folder / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
    return path


# (label, file content, the exact sentence with {path} for the file's path)
FILES = [
    ("width 1e20", {"width": 1e20},
     f"The lattice of 2000000000000000000000 × 20 nodes is too large; it may have at most {MAX_NODES} nodes. Lower "
     'the "resolution" or make the domain smaller.'),
    ("resolution 1e308", {"resolution": 1e308},
     'The lattice would have more nodes than can be counted: lower the "resolution" or make the "width" and '
     '"height" smaller.'),
    ("a 300-digit integer", '{"steps": ' + "9" * 300 + "}",
     'The case setting "steps" must be a whole number from 0 to 2⁶³ − 1; it is a 300-digit number.'),
    ("a 300-digit width", '{"width": ' + "9" * 300 + "}",
     'The lattice of ' + str(round(int("9" * 300) / 0.05)) + f" × 20 nodes is too large; it may have at most "
     f'{MAX_NODES} nodes. Lower the "resolution" or make the domain smaller.'),
    ("a 5000-digit integer", '{"steps": ' + "9" * 5000 + "}", None),
    ("a body centre of 1e300", {"bodies": [{"center_x": 1e300, "center_y": 0.5}]},
     "Body 1 does not fit in the box: it reaches beyond a side of the 8 × 1 box. " + FITS),
    ("an outline far larger than the box",
     {**CHANNEL, "bodies": [{"center_x": 1.0, "center_y": 0.5, "shape": "outline",
                             "outline": [[x * 1e6, y * 1e6] for x, y in SQUARE]}]},
     "Body 1 does not fit in the box: it reaches beyond a side of the 2 × 1 box. " + FITS),
    ("2^62 steps in one chunk", {"steps": 2**62, "update_every": 2**62},
     f"The case runs {2**62} steps, more than any run can finish; set steps to at most {MAX_STEPS}."),
    ("nested 100,000 levels deep", "[" * 100000 + "]" * 100000,
     "The case file {path} nests its lists or objects too deeply to be a case."),
    ("UTF-16 with its mark", '{"steps": 10}'.encode("utf-16"), "The case file {path} is UTF-16 text. Save it as UTF-8 text."),
    ("UTF-16 without a mark", '{"steps": 10}'.encode("utf-16-le"),
     "The case file {path} is UTF-16 text. Save it as UTF-8 text."),
    ("binary", bytes(range(1, 256)),
     "The case file {path} is not UTF-8 text (byte 127 cannot be read). A case file is a JSON object saved as UTF-8 "
     "text."),
]


@pytest.mark.parametrize("label, content, sentence", FILES, ids=[f[0] for f in FILES])
def test_hostile_case_files_are_refused_with_a_sentence(tmp_path, events, label, content, sentence):
    path = write(tmp_path, content)
    output = tmp_path / "out.npz"
    output.write_bytes(b"an older result")
    with pytest.raises(ValueError) as raised:
        run(["tilmore", str(path), str(output)])
    (event,) = [e for e in events() if e["event"] == "error"]
    expected = sentence.format(path=path) if sentence else f"The case file {path} holds a number that cannot be read:"
    assert (event["message"] == expected) if sentence else event["message"].startswith(expected)
    assert str(raised.value) == event["message"]
    assert sorted(os.listdir(tmp_path)) == ["case.json", "out.npz"] and output.read_bytes() == b"an older result"


def test_a_json_decode_error_names_the_file(tmp_path):
    path = write(tmp_path, '{"steps": 10,}')
    with pytest.raises(ValueError, match=rf"^The case file {path} is not valid JSON: Expecting property name"):
        Case.load(path)


def test_a_byte_order_mark_of_utf8_is_read(tmp_path):
    assert Case.load(write(tmp_path, '\ufeff{"steps": 10}')).steps == 10


@pytest.mark.parametrize("name, sentence", [
    ("", "The output path is empty. Give the path of the results file to write."),
    ("   ", "The output path is empty. Give the path of the results file to write."),
    ("x" * 300 + ".npz", "The output path is too long: a file name may have at most 255 bytes and a path 4095. "
                         "Give a shorter path."),
])
def test_outputs_that_no_replace_could_fill_are_refused_before_the_run(tmp_path, events, name, sentence):
    with pytest.raises(ValueError) as raised:
        tilmore.solve(Case.from_settings(CHANNEL), name if name.strip() == "" else tmp_path / name)
    assert str(raised.value) == sentence
    assert os.listdir(tmp_path) == [] and events() == []


def test_an_output_equal_to_the_case_file_keeps_the_case(tmp_path, events):
    path = write(tmp_path, CHANNEL)
    text = path.read_text()
    for output in (path, tmp_path / "." / "case.json"):
        with pytest.raises(ValueError):
            run(["tilmore", str(path), str(output)])
        (event,) = events()
        assert event == {"event": "error", "message": f'The output "{output}" is the case file. Give another path for '
                                                      "the results, so that the case is kept."}
    assert path.read_text() == text and os.listdir(tmp_path) == ["case.json"]


@pytest.mark.parametrize("settings", [
    {**CHANNEL, "steps": 10**12, "update_every": 100, "bodies": [{"center_x": 0.8, "center_y": 0.5,
                                                                 "diameter": 0.5}]},
    {**CHANNEL, "steps": 10**12, "update_every": 10**12, "heat": True,
     "sides": {"left": {"kind": "inlet"}, "right": {"kind": "outlet", "heating": "outflow"}}},
    {**CHANNEL, "resolution": 40000, "width": 30.0, "height": 20.0},
], ids=["histories of bodies", "histories of heat", "a lattice beyond the memory"])
def test_a_case_beyond_the_device_memory_is_refused_up_front_with_the_advice(tmp_path, events, settings):
    path = write(tmp_path, settings)
    need = Case.from_settings(settings).memory() / 1073741824
    with pytest.raises(MemoryError):
        run(["tilmore", str(path), str(tmp_path / "out.npz")])
    device, error = events()
    assert device["event"] == "device" and error["event"] == "error"
    assert error["message"].startswith(f"The GPU ran out of memory. This case needs about {need:.1f} GB. ")
    assert os.listdir(tmp_path) == ["case.json"]


def test_the_out_of_memory_advice_gives_the_estimate(tmp_path, capsys):
    settings = {**CHANNEL, "steps": 10**12, "update_every": 100}
    path = write(tmp_path, settings)
    with pytest.raises(MemoryError):
        run(["tilmore", str(path), str(tmp_path / "out.npz")])
    lines = [json.loads(line) for line in capsys.readouterr().out.splitlines()]
    need = Case.from_settings(settings).memory() / 1073741824
    assert lines[-1] == {"event": "error", "message": f"The GPU ran out of memory. This case needs about {need:.1f} "
                                                      "GB. Use fewer nodes per diameter or a smaller domain, close "
                                                      "other programs that use the GPU, or run it on a GPU with more "
                                                      "memory."}
    assert os.listdir(tmp_path) == ["case.json"]


def test_the_estimate_counts_the_histories_and_the_distance_samples():
    base = Case.from_settings(CHANNEL)
    longer = Case.from_settings({**CHANNEL, "steps": 10**6, "snapshot_steps": [10**6]})
    assert longer.memory() - base.memory() == (10**6 - 20) * 8  # the time axis, float64 per step
    body = {"center_x": 1.0, "center_y": 0.5, "diameter": 0.4, "shape": "outline",
            "outline": [[x * 0.4, y * 0.4] for x, y in SQUARE]}
    markers = Case.from_settings({**CHANNEL, "bodies": [body]})
    brinkman = Case.from_settings({**CHANNEL, "bodies": [body], "body_method": "brinkman"})
    side = math.ceil((0.4 / markers.spacing + 8) * 4) + 1
    assert brinkman.memory() - markers.memory() == 80 * side * side


def test_a_body_overlapping_a_wall_is_refused_before_the_first_chunk(tmp_path, events):
    settings = {**CHANNEL, "resolution": 20, "bodies": [{"center_x": 1.0, "center_y": 0.056, "diameter": 0.1}]}
    with pytest.raises(ValueError, match=r"^Body 1 does not fit where it starts: it reaches outside the box, or comes "
                                         r"closer than 2.0 lattice nodes to a wall\. Move it further in, make it "
                                         r"smaller, or enlarge the box\.$"):
        tilmore.solve(Case.from_settings(settings), tmp_path / "out.npz")
    assert [e["event"] for e in events()] == ["device"] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("points, crosses", [
    ([[0, 0], [2, 2], [2, 0], [0, 1]], True),  # a bow tie
    ([[0, 0], [2, 0], [2, 2], [1, 0], [0, 2]], True),  # touches its own edge at a corner
    ([[0, 0], [3, 0], [3, 1], [2, 0], [1, 0], [0, 1]], True),  # runs back along its own edge
    ([[0, 0], [2, 0], [2, 2], [1, 1.5], [0, 2]], False),  # a notch that stays clear
    ([[0, 0], [4, 0], [4, 1], [1, 1], [1, 2], [4, 2], [4, 3], [0, 3]], False),  # a comb whose teeth are apart
])
def test_loops_whose_edges_meet_are_refused(points, crosses):
    settings = {"bodies": [{"shape": "outline", "outline": [[x / 10, y / 10] for x, y in points]}]}
    if crosses:
        with pytest.raises(ValueError, match=r'^The case setting "bodies.0.outline" has a loop whose edges cross'):
            Case.from_settings(settings)
    else:
        Case.from_settings(settings)


def test_an_outline_of_thousands_of_points_is_checked_whole():
    def loop(n):
        return [[math.cos(2 * math.pi * k / n) * 0.4, math.sin(2 * math.pi * k / n) * 0.4] for k in range(n)]

    assert len(Case.from_settings({"bodies": [{"shape": "outline", "outline": loop(6000)}]}).bodies[0].outline[0]) \
        == 6000
    crossing = loop(6000)
    crossing[10], crossing[3000] = crossing[3000], crossing[10]  # two far points swapped: their edges cross
    with pytest.raises(ValueError, match=r'^The case setting "bodies.0.outline" has a loop whose edges cross'):
        Case.from_settings({"bodies": [{"shape": "outline", "outline": crossing}]})


def test_a_nan_inlet_speed_given_directly_fails_the_check_of_its_limit():
    with pytest.raises(ValueError, match=r"^The lattice inlet speed must be at most 0\.3 for the lattice to stay "
                                         r"stable\.$"):
        Case(inlet_speed=math.nan).validate()
