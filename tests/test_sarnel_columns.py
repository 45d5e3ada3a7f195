"""The 2D heat transport's set-up pieces that the 2D solver imports: side edges and the bodies' heat columns."""

import pytest

from workbench_app.core.case import SMALLEST_CAPACITY, Case
from workbench_app.solvers import sarnel

ALL = slice(None)


@pytest.mark.parametrize("name, depth, index", [
    ("left", 0, (0, ALL)), ("right", 1, (-2, ALL)), ("bottom", 2, (ALL, 2)), ("top", 0, (ALL, -1)),
])
def test_edges(name, depth, index):
    assert sarnel.edge(name, depth) == index


def test_an_unknown_side_has_no_edge():
    with pytest.raises(ValueError, match="side name"):
        sarnel.edge("front")


def test_body_columns_follow_the_thermal_kind_and_the_chosen_order():
    bodies = [
        {"thermal": "conducts", "capacity_ratio": 0.001, "conductivity_ratio": 5.0, "source_ratio": 0.5,
         "temperature_ratio": 0.25, "flux_ratio": 9.0},
        {"thermal": "flux", "flux_ratio": 2.0, "capacity_ratio": 3.0, "conductivity_ratio": 5.0, "source_ratio": 1.0},
        {"thermal": "temperature", "temperature_ratio": 1.0, "diameter": 0.5},
    ]
    case = Case.from_settings({"resolution": 10, "bodies": bodies})
    columns = sarnel.body_columns(case, [2, 0, 1])
    assert list(columns) == ["conducts", "held", "warm", "flux", "conductivity", "capacity", "source", "perimeter"]
    assert columns["conducts"] == [0.0, 1.0, 0.0]
    assert columns["held"] == [1.0, 0.0, 0.0]
    assert columns["warm"] == [1.0, 0.25, 0.0]
    assert columns["flux"] == [0.0, 0.0, 2.0]
    assert columns["conductivity"] == [1.0, 5.0, 1.0]
    assert columns["capacity"] == [0.0, SMALLEST_CAPACITY - 1.0, 0.0]
    assert columns["source"] == [0.0, 0.5, 0.0]
    # Perimeters in lattice spacings: D is the first body's diameter, 10 nodes across it.
    assert columns["perimeter"] == pytest.approx([3.14159265 * 5, 3.14159265 * 10, 3.14159265 * 10])
    assert sarnel.body_columns(case, []) == {key: [] for key in columns}


@pytest.mark.parametrize("index", [3, -1])
def test_a_body_index_outside_the_case_is_refused(index):
    case = Case.from_settings({"bodies": [{}, {}, {}]})
    with pytest.raises(IndexError, match="not among the case's 3 bodies"):
        sarnel.body_columns(case, [0, index])
