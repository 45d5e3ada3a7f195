"""The 2D worker: its command line, the staged archive, the exit statuses and the error events."""

import json
import os
import pathlib
import subprocess
import sys
import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore
from workbench_app.solvers.__main__ import run

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHANNEL = {"width": 2.0, "height": 1.0, "resolution": 6, "steps": 60, "update_every": 25,
           "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}}


@pytest.fixture
def case_file(write_case):
    """Writes a case file into its own folder and returns its path."""
    return lambda settings=CHANNEL: write_case(settings)


@pytest.mark.parametrize("arguments", [["only.json"], ["a.json", "b.npz", "c"], []])
def test_wrong_argument_counts_give_the_usage_and_status_2(arguments, capsys):
    assert run(["tilmore", *arguments]) == 2
    out, err = capsys.readouterr()
    assert out == ""  # no event
    assert err.startswith("usage: ") and "case_file output" in err


def test_a_finished_run_leaves_one_archive_and_no_temporary_folder(tmp_path, case_file, events):
    output = tmp_path / "results" / "run.npz"
    output.parent.mkdir()
    output.write_bytes(b"an older result")
    assert run(["tilmore", str(case_file()), str(output)]) == 0
    assert os.listdir(output.parent) == ["run.npz"]
    assert zipfile.is_zipfile(output)
    names = [e["event"] for e in events()]
    assert names[0] == "device" and names[-1] == "complete" and "error" not in names


@pytest.mark.parametrize("as_text", [True, False])
def test_solve_takes_the_output_as_text_or_path(tmp_path, as_text, events):
    output = tmp_path / "out.npz"
    tilmore.solve(Case.from_settings(CHANNEL), str(output) if as_text else output)
    assert os.listdir(tmp_path) == ["out.npz"]
    assert events()[-1] == {"event": "complete"}


def test_a_run_failing_half_way_leaves_the_old_output_untouched(tmp_path, case_file, events):
    output = tmp_path / "run.npz"
    output.write_bytes(b"an older result")
    # A starting speed beyond any float overflows the first chunk.
    path = case_file({**CHANNEL, "initial_velocity": [1e30, 0.0], "sides": {}})
    with pytest.raises(RuntimeError, match="^The solution became nonfinite during steps 1\u201325\\.$"):
        run(["tilmore", str(path), str(output)])
    assert output.read_bytes() == b"an older result"
    assert sorted(os.listdir(tmp_path)) == ["cases", "run.npz"]
    sent = events()
    assert [e["event"] for e in sent] == ["device", "error"]
    assert sent[-1]["message"] == "The solution became nonfinite during steps 1\u201325."


def test_a_failure_while_writing_discards_the_staged_archive(tmp_path, monkeypatch, events):
    output = tmp_path / "run.npz"
    output.write_bytes(b"old")
    saved = []

    def failing_save(stream, array, allow_pickle):
        assert allow_pickle is False
        if len(saved) == 3:
            raise OSError("No space left on device")
        saved.append(array)
        np.lib.format.write_array(stream, np.asarray(array), allow_pickle=False)

    monkeypatch.setattr(np, "save", failing_save)
    with pytest.raises(OSError, match="No space left"):
        tilmore.solve(Case.from_settings({**CHANNEL, "snapshot_steps": [20, 40, 60]}), output)
    assert output.read_bytes() == b"old" and os.listdir(tmp_path) == ["run.npz"]
    assert "complete" not in [e["event"] for e in events()]


def test_an_invalid_case_fails_before_anything_is_made(tmp_path, events):
    with pytest.raises(ValueError, match="runs no steps"):
        tilmore.solve(Case.from_settings({"steps": 0, "snapshot_steps": [0]}), tmp_path / "out.npz")
    assert os.listdir(tmp_path) == [] and events() == []


def test_a_heated_case_with_bodies_runs(tmp_path, events):
    settings = {**CHANNEL, "heat": True, "bodies": [{"center_x": 1.0, "center_y": 0.5, "diameter": 0.2}],
                "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"}}}
    tilmore.solve(Case.from_settings(settings), tmp_path / "out.npz")
    with np.load(tmp_path / "out.npz", allow_pickle=False) as a:
        assert a["body_heat"].shape == (60, 1) and a["body_thermal"].tolist() == ["insulated"]
    assert os.listdir(tmp_path) == ["out.npz"] and events()[-1] == {"event": "complete"}


@pytest.mark.parametrize("gigabytes, text", [(3.0, "3.0"), (1.5, "1.5")])
def test_out_of_memory_gives_the_advice_with_the_case_estimate(case_file, monkeypatch, gigabytes, text, events):
    monkeypatch.setattr(Case, "memory", lambda self: int(gigabytes * 1073741824))

    def exhausted(case, output):
        raise MemoryError("std::bad_alloc")

    monkeypatch.setattr(tilmore, "solve", exhausted)
    with pytest.raises(MemoryError):
        run(["tilmore", str(case_file()), "out.npz"])
    assert events() == [{"event": "error", "message":
                         f"The GPU ran out of memory. This case needs about {text} GB. Use fewer nodes per diameter "
                         "or a smaller domain, close other programs that use the GPU, or run it on a GPU with more "
                         "memory."}]


def test_other_errors_carry_their_own_text(tmp_path, events):
    with pytest.raises(FileNotFoundError):
        run(["tilmore", str(tmp_path / "missing.json"), str(tmp_path / "out.npz")])
    (event,) = events()
    assert event["event"] == "error" and "missing.json" in event["message"]


def test_exit_statuses_of_the_worker_process(tmp_path, case_file):
    def worker(*arguments):
        return subprocess.run([sys.executable, "-m", "workbench_app.solvers", "tilmore", *map(str, arguments)],
                              cwd=ROOT, capture_output=True, text=True, timeout=120)

    done = worker(case_file(), tmp_path / "out.npz")
    assert done.returncode == 0 and json.loads(done.stdout.splitlines()[-1]) == {"event": "complete"}
    failed = worker(tmp_path / "missing.json", tmp_path / "out2.npz")
    assert failed.returncode == 1
    assert [json.loads(line)["event"] for line in failed.stdout.splitlines()] == ["error"]
    assert "Traceback" in failed.stderr


def test_an_interrupt_between_chunks_ends_the_run_without_an_event(tmp_path, case_file):
    import signal

    path = case_file({**CHANNEL, "resolution": 8, "steps": 10**7, "update_every": 10})
    output = tmp_path / "out.npz"
    worker = subprocess.Popen([sys.executable, "-m", "workbench_app.solvers", "tilmore", str(path), str(output)],
                              cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while json.loads(worker.stdout.readline())["event"] != "progress":
            pass
        worker.send_signal(signal.SIGINT)
        rest, err = worker.communicate(timeout=60)
    finally:
        worker.kill()
    assert worker.returncode != 0 and "KeyboardInterrupt" in err
    assert all(json.loads(line)["event"] == "progress" for line in rest.splitlines())
    assert sorted(os.listdir(tmp_path)) == ["cases"]


def test_a_failed_replace_leaves_nothing_staged(tmp_path, monkeypatch, events):
    output = tmp_path / "out.npz"
    output.write_text("kept")

    def refuse(source, target):
        raise PermissionError(13, "Permission denied", str(target))

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(PermissionError):
        tilmore.solve(Case.from_settings(CHANNEL), output)
    assert os.listdir(tmp_path) == ["out.npz"] and output.read_text() == "kept"
    assert "complete" not in [e["event"] for e in events()]


def test_an_output_that_is_a_folder_fails_before_the_run(tmp_path, events):
    output = tmp_path / "taken"
    output.mkdir()
    (output / "keep.txt").write_text("kept")
    with pytest.raises(ValueError, match=f'^The output "{output}" is a folder. Give the path of the results file'):
        tilmore.solve(Case.from_settings(CHANNEL), output)
    assert os.listdir(tmp_path) == ["taken"] and os.listdir(output) == ["keep.txt"] and events() == []


def test_a_missing_output_folder_fails_before_the_run(tmp_path, events):
    with pytest.raises(ValueError, match=f'^The folder "{tmp_path / "nowhere"}" of the output does not exist. '):
        tilmore.solve(Case.from_settings(CHANNEL), tmp_path / "nowhere" / "out.npz")
    assert os.listdir(tmp_path) == [] and events() == []
