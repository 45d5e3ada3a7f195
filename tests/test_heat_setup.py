"""The 3D heat transport's set-up: the moving share, the bodies' heat columns, window sums and place functions."""

import numpy as np
import pytest

from workbench_app.core.case import SMALLEST_CAPACITY
from workbench_app.solvers import calvex as h
from workbench_app.solvers import drovane as d
from workbench_app.solvers import quellit, sarnel


def test_imports_and_constants():
    assert (h.TURBULENT_PRANDTL, h.ALONG) == (0.85, 30.0)
    assert (h.MAGIC, h.EDGE, h.DISTURBANCE) == (sarnel.MAGIC, sarnel.EDGE, sarnel.DISTURBANCE)
    assert h.FACES is quellit.FACES and h.SIDES is quellit.SIDES and h.np is np


@pytest.mark.parametrize("capacities, share", [
    ((), 0.25), ((0.5,), 0.15), ((2.0,), 0.25), ((SMALLEST_CAPACITY / 10, 2.0), 0.3 * SMALLEST_CAPACITY),
])
def test_share_of_conducting_bodies(capacities, share):
    bodies = tuple(d.Body3D((4, 4, 4), capacity_ratio=c) for c in capacities)
    # A held body with a tiny capacity does not store heat, so it does not count.
    held = d.Body3D((8, 4, 4), thermal="temperature", capacity_ratio=1e-6)
    assert h.share_of(d.Case3D(bodies=bodies + (held,))) == pytest.approx(share, rel=1e-15)


def test_body_columns():
    held = d.Body3D((4, 4, 4), thermal="temperature", temperature_ratio=1.0, conductivity_ratio=5.0)
    solid = d.Body3D((4, 4, 4), capacity_ratio=3.0, conductivity_ratio=10.0, source_ratio=0.5)
    giving = d.Body3D((4, 4, 4), thermal="flux", flux_ratio=2.0, own_start=True, temperature_ratio=0.3)
    warm = d.Body3D((4, 4, 4), own_start=True, temperature_ratio=0.4, capacity_ratio=0.0)
    columns = h.body_columns([held, solid, giving, warm])
    assert list(columns) == ["conducts", "held", "warm", "flux", "conductivity", "capacity", "source"]
    assert columns == {
        "conducts": [0.0, 1.0, 0.0, 1.0],
        "held": [1.0, 0.0, 0.0, 0.0],
        "warm": [1.0, 0.0, 0.0, 0.4],
        "flux": [0.0, 0.0, 2.0, 0.0],
        "conductivity": [1.0, 10.0, 1.0, 1.0],
        "capacity": [0.0, 2.0, 0.0, SMALLEST_CAPACITY - 1.0],
        "source": [0.0, 0.5, 0.0, 0.0],
    }
    assert h.body_columns([]) == {key: [] for key in columns}


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_sums_broadcast_in_one_go(dtype):
    a = np.ones((2, 3, 3, 3), dtype)
    b = np.full((2, 1, 1, 1), 2.0, dtype)
    first, second = h.sums(a, b)
    assert first.tolist() == [27.0, 27.0] and second.tolist() == [54.0, 54.0]
    assert first.dtype == dtype and second.dtype == dtype and isinstance(first, np.ndarray)
    (only,) = h.sums(a)
    assert only.shape == (2,)


def test_sums_keep_trailing_axes_and_element_types():
    rng = np.random.default_rng(4)
    field = rng.standard_normal((3, 4, 5, 6, 2))
    (total,) = h.sums(field)
    assert total.shape == (3, 2) and np.allclose(total, field.sum(axis=(1, 2, 3)), rtol=1e-14)
    transposed = np.asfortranarray(field)
    assert np.array_equal(h.sums(transposed)[0], total)
    counts = np.ones((2, 2, 2, 2), np.int32)
    assert h.sums(counts)[0].dtype == np.int32
    with pytest.raises(ValueError, match="bodies, x, y, z"):
        h.sums(np.ones((2, 3)))


def test_per_body_shapes():
    assert h.per_body([1.0, 2.0]).shape == (2, 1, 1, 1)
    assert h.per_body(np.zeros((2, 3))).shape == (2, 1, 1, 1, 3)


def test_place_functions():
    field = np.arange(4 * 5 * 6, dtype=float).reshape(4, 5, 6)
    assert h.everywhere(field) is field
    i = np.array([0, 2])[:, None, None, None] + np.arange(2)[None, :, None, None]
    j = np.arange(3)[None, None, :, None]
    k = np.arange(2)[None, None, None, :]
    at = h.within_windows((i, j, k))
    window = at(field)
    assert window.shape == (2, 2, 3, 2) and window[1, 1, 2, 1] == field[3, 2, 1]
    assert at(0.5) == 0.5 and at(np.float64(0.5)) == 0.5
    scalar = np.array(0.5)
    assert at(scalar) is scalar
