"""Interrupted 2D workers: Ctrl-C and SIGTERM inside a long chunk, the staging folder's name and its clean-up."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import staging, tilmore
from workbench_app.solvers.__main__ import run

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHANNEL = {"width": 2.0, "height": 1.0, "resolution": 8, "steps": 60, "update_every": 60,
           "sides": {"left": {"kind": "inlet"}, "right": {"kind": "outlet"}}}
# One chunk of 10^8 steps: without checks inside a chunk no signal would act for many minutes.
ENDLESS = {**CHANNEL, "steps": 10**8, "update_every": 10**8}


def start(tmp_path, settings, output):
    path = tmp_path / "case.json"
    path.write_text(json.dumps(settings), encoding="utf-8")
    worker = subprocess.Popen([sys.executable, "-m", "workbench_app.solvers", "tilmore", str(path), str(output)],
                              cwd=ROOT, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert json.loads(worker.stdout.readline())["event"] == "device"  # the staging folder exists from here on
    return worker


@pytest.mark.parametrize("number, status", [(signal.SIGINT, -signal.SIGINT), (signal.SIGTERM, 143)],
                         ids=["Ctrl-C", "SIGTERM"])
def test_a_signal_inside_a_long_chunk_ends_the_run_and_keeps_the_old_output(tmp_path, number, status):
    output = tmp_path / "out.npz"
    output.write_bytes(b"an older result")
    worker = start(tmp_path, ENDLESS, output)
    try:
        time.sleep(0.5)
        assert worker.poll() is None
        worker.send_signal(number)
        rest, err = worker.communicate(timeout=60)  # a guard against a hang, not a measure of speed
    finally:
        worker.kill()
    assert worker.returncode == status
    assert rest == ""  # no "error", no "complete", no progress of a chunk that never finished
    assert sorted(os.listdir(tmp_path)) == ["case.json", "out.npz"] and output.read_bytes() == b"an older result"


def test_the_staging_folder_of_a_killed_worker_says_what_it_is_and_the_next_run_removes_it(tmp_path, events):
    output = tmp_path / "out.npz"
    worker = start(tmp_path, ENDLESS, output)
    worker.kill()
    worker.wait(timeout=60)
    (left,) = [name for name in os.listdir(tmp_path) if name != "case.json"]
    assert left.startswith(f".out.npz.staging-{worker.pid}-")
    assert os.listdir(tmp_path / left) in ([], [staging.STAGED])
    tilmore.solve(Case.from_settings(CHANNEL), output)
    assert sorted(os.listdir(tmp_path)) == ["case.json", "out.npz"]
    assert events()[-1] == {"event": "complete"}


def test_only_stale_staging_folders_of_the_same_output_are_removed(tmp_path):
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    gone = int(dead.stdout)
    stale = tmp_path / f".out.npz.staging-{gone}-ab_12"
    ours = tmp_path / f".out.npz.staging-{os.getpid()}-cd34"
    other_output = tmp_path / f".run.npz.staging-{gone}-ef56"
    with_more = tmp_path / f".out.npz.staging-{gone}-gh78"
    for folder in (stale, ours, other_output, with_more):
        folder.mkdir()
        (folder / staging.STAGED).write_bytes(b"partial")
    (with_more / "notes").mkdir()  # not what a worker stages
    assert staging.remove_stale(tmp_path / "out.npz") == [stale]
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(p.name for p in (ours, other_output, with_more))


def test_results_do_not_depend_on_the_chunk_length(tmp_path):
    # An open channel has no mass restoration between chunks, so only the checks' places differ.
    archives = []
    for every in (60, 7, 1):
        output = tmp_path / f"out{every}.npz"
        tilmore.solve(Case.from_settings({**CHANNEL, "update_every": every, "save_velocity": True}), output)
        with np.load(output) as archive:
            archives.append({name: archive[name] for name in archive.files})
    for other in archives[1:]:
        assert other.keys() == archives[0].keys()
        for name, values in archives[0].items():
            assert np.array_equal(other[name], values), name


def test_the_worker_puts_back_the_sigterm_handler_it_replaced(tmp_path, events):
    before = signal.getsignal(signal.SIGTERM)
    path = tmp_path / "case.json"
    path.write_text(json.dumps(CHANNEL), encoding="utf-8")
    assert run(["tilmore", str(path), str(tmp_path / "out.npz")]) == 0
    with pytest.raises(FileNotFoundError):
        run(["tilmore", str(tmp_path / "missing.json"), str(tmp_path / "out.npz")])
    assert signal.getsignal(signal.SIGTERM) is before
