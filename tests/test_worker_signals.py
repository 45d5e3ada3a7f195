"""Both workers end a run on an interrupt (SIGINT) or a termination request (SIGTERM) between chunks: no event,
the staged archive removed, the old output untouched; SIGTERM ends the process with status 143."""

import json
import os
import pathlib
import signal
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
TESTS = pathlib.Path(__file__).resolve().parent

LONG_2D = {"width": 2.0, "height": 1.0, "resolution": 8, "steps": 10**7, "update_every": 10}
LONG_3D = {"size": [4.0, 2.0, 2.0], "resolution": 8, "steps": 10**6, "chunk": 10, "field_snapshots": 1}
# The 3D worker around the stand-in solve, whose chunks are one step and a pause.
STANDIN = ("import sys, time\n"
           "from workbench_app.solvers import drovane, ostrine\n"
           "from solve3d_standin import Standin\n"
           "drovane.solve = Standin(before_chunk=lambda done: time.sleep(0.01))\n"
           "ostrine.main(sys.argv[1:])\n")

WORKERS = {
    "2D": (["-m", "workbench_app.solvers", "tilmore"], LONG_2D),
    "3D": (["-m", "workbench_app.solvers", "ostrine"], LONG_3D),
    "3D stand-in": (["-c", STANDIN], {**LONG_3D, "chunk": 1}),
}


@pytest.mark.parametrize("worker", list(WORKERS))
@pytest.mark.parametrize("sent", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_during_the_run_removes_the_staging_without_an_event(tmp_path, worker, sent):
    command, settings = WORKERS[worker]
    case = tmp_path / "case.json"
    case.write_text(json.dumps(settings), encoding="utf-8")
    output = tmp_path / "out.npz"
    output.write_bytes(b"old")
    process = subprocess.Popen([sys.executable, *command, str(case), str(output)], cwd=ROOT,
                               env={**os.environ, "PYTHONPATH": f"{ROOT}{os.pathsep}{TESTS}"},
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        while json.loads(process.stdout.readline())["event"] != "progress":
            pass
        process.send_signal(sent)
        rest, err = process.communicate(timeout=60)
    finally:
        process.kill()
    # A termination request ends the worker with 128 + 15; an interrupt as Python ends on one, by the signal.
    assert process.returncode == (143 if sent == signal.SIGTERM else -signal.SIGINT), err
    assert ("KeyboardInterrupt" in err) == (sent == signal.SIGINT)
    assert all(json.loads(line)["event"] == "progress" for line in rest.splitlines())
    assert output.read_bytes() == b"old" and sorted(os.listdir(tmp_path)) == ["case.json", "out.npz"]
