"""Test set-up: the checkout's package comes first on the import path, and events can be captured."""

import json
import os
import sys

import pytest

# Threads that wait for work sleep instead of spinning: on a machine shared with other jobs, spinning threads take
# the cores that the working ones need, and a test of a few thousand small parallel passes slows down a
# hundredfold. Set before any module that uses OpenMP is loaded; results do not depend on it.
os.environ.setdefault("OMP_WAIT_POLICY", "passive")

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)


@pytest.fixture
def events(capsys):
    """A function returning the events emitted so far, each as a dict, in order."""

    def read():
        out = capsys.readouterr().out
        return [json.loads(line) for line in out.splitlines() if line.startswith("{")]

    return read


@pytest.fixture
def write_case(tmp_path):
    """A function that writes a case file of the given settings into its own folder and returns its path."""

    def write(settings):
        folder = tmp_path / "cases"
        folder.mkdir(exist_ok=True)
        path = folder / "case.json"
        path.write_text(json.dumps(settings), encoding="utf-8")
        return path

    return write


@pytest.fixture
def archive_digest():
    """The SHA-256 of a results archive's member names, element types and raw values, in member order."""
    import hashlib

    import numpy as np

    def digest(path):
        h = hashlib.sha256()
        with np.load(path, allow_pickle=False) as a:
            for name in a.files:
                h.update(name.encode())
                h.update(str(a[name].dtype).encode())
                h.update(np.ascontiguousarray(a[name]).tobytes())
        return h.hexdigest()

    return digest
