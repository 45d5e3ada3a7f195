"""docs/results.md describes every member that the 2D worker writes, and no member that it does not."""

import pathlib
import re

import numpy as np

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

DOC = pathlib.Path(__file__).resolve().parent.parent / "docs" / "results.md"

# Members of the 2D archive that need heat with bodies or a case in physical units, which this build does not run.
NOT_WRITTEN = {"body_heat", "body_temperature", "body_perimeters", "body_thermal", "heat_scales", "physical_scales",
               "length_unit"}

SQUARE = [[-0.3, -0.3], [0.3, -0.3], [0.3, 0.3], [-0.3, 0.3]]
RUNS = [
    # Every flow member: a turning free outline, a body on a spring, all snapshot fields.
    {"width": 6.0, "height": 4.0, "resolution": 8, "steps": 20, "update_every": 10, "snapshot_steps": [10, 20],
     "save_velocity": True, "save_pressure": True,
     "sides": {"left": {"kind": "inlet"}, "right": {"kind": "outlet"}},
     "bodies": [{"center_x": 2.0, "center_y": 2.0, "diameter": 0.6, "shape": "outline", "outline": SQUARE,
                 "motion": "free", "rotates": True},
                {"center_x": 4.0, "center_y": 2.0, "diameter": 0.6, "motion": "spring"}]},
    # The heat members.
    {"width": 1.0, "height": 1.0, "resolution": 8, "steps": 20, "update_every": 10, "heat": True, "buoyancy": True,
     "rayleigh": 1000.0,
     "sides": {"left": {"heating": "temperature", "temperature_ratio": 0.5},
               "right": {"heating": "temperature", "temperature_ratio": -0.5}}},
]


def documented_2d_members():
    """The first cell of every table row of the 2D section, each name in backticks."""
    text = DOC.read_text(encoding="utf-8")
    section = text.split("## The 2D archive", 1)[1].split("\n## ", 1)[0]
    names = set()
    for line in section.splitlines():
        if line.startswith("| `"):
            names.update(re.findall(r"`([a-z_0-9]+)`", line.split("|")[1]))
    return names


def test_the_document_names_exactly_the_members_the_2d_worker_writes(tmp_path):
    written = set()
    for n, settings in enumerate(RUNS):
        output = tmp_path / f"run{n}.npz"
        tilmore.solve(Case.from_settings(settings), output)
        with np.load(output, allow_pickle=False) as archive:
            # A snapshot's member is its field's name and its step.
            written.update(re.sub(r"_\d+$", "", name) for name in archive.files)
    documented = documented_2d_members()
    assert written - documented == set(), "written but not described"
    assert documented - written == NOT_WRITTEN

