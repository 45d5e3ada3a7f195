"""The command-line scripts as a user runs them from a folder of their own."""

import json
import pathlib
import subprocess
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent

SMALL = {"width": 2.0, "height": 1.0, "resolution": 6, "steps": 20, "update_every": 10,
         "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}}


def test_solve_example_takes_relative_paths_from_the_callers_folder_and_says_where_the_results_went(tmp_path):
    (tmp_path / "cases").mkdir()
    (tmp_path / "results").mkdir()
    (tmp_path / "cases" / "mine.json").write_text(json.dumps(SMALL), encoding="utf-8")
    done = subprocess.run(["bash", str(ROOT / "scripts" / "solve-example.sh"), "cases/mine.json", "results/out.npz"],
                          cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    output = tmp_path / "results" / "out.npz"
    assert zipfile.is_zipfile(output)
    lines = done.stdout.splitlines()
    assert json.loads(lines[-2]) == {"event": "complete"}
    assert lines[-1] == f"Results: {output}"
