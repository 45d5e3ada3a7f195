"""Threads of the solver modules: how they wait by default, and the thread count the "device" event reports."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent

CHANNEL = {"width": 2.0, "height": 1.0, "resolution": 6, "steps": 20, "update_every": 10,
           "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}}


def clean_environment(**settings):
    """The process environment without the OpenMP settings, then with the given ones; the checkout importable."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_WAIT_POLICY", "GOMP_SPINCOUNT", "OMP_NUM_THREADS")}
    env["PYTHONPATH"] = str(ROOT)
    env.update(settings)
    return env


@pytest.mark.parametrize("settings, policy, spin", [
    ({}, None, "5000"),  # waiting threads spin briefly, then sleep, unless the user chose otherwise
    ({"OMP_WAIT_POLICY": "passive"}, "passive", None),
    ({"OMP_WAIT_POLICY": "active"}, "active", None),
    ({"GOMP_SPINCOUNT": "300000"}, None, "300000"),
])
def test_the_package_lets_waiting_threads_spin_briefly_unless_the_user_chose(settings, policy, spin):
    code = ("import os, workbench_app.solvers; "
            "print(os.environ.get('OMP_WAIT_POLICY'), os.environ.get('GOMP_SPINCOUNT'))")
    out = subprocess.run([sys.executable, "-c", code], env=clean_environment(**settings), capture_output=True,
                         text=True, check=True, cwd="/").stdout
    assert out.split() == [str(policy), str(spin)]


@pytest.mark.parametrize("threads", [None, "1", "3"])
def test_the_device_event_reports_the_threads_the_run_uses(tmp_path, threads):
    case = tmp_path / "case.json"
    case.write_text(json.dumps(CHANNEL), encoding="utf-8")
    env = clean_environment(**({} if threads is None else {"OMP_NUM_THREADS": threads}))
    done = subprocess.run([sys.executable, "-m", "workbench_app.solvers", "tilmore", str(case),
                           str(tmp_path / "out.npz")], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    device = json.loads(done.stdout.splitlines()[0])
    expected = threads or str(len(os.sched_getaffinity(0)))
    assert device["event"] == "device" and device["name"].endswith(f", {expected} threads)")
