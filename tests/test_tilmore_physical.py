"""2D cases given in physical units: the numbers the case model derives from the fluid, and the archive's scales."""

import zipfile

import numpy as np
import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

# A 5 mm cylinder in water at 2 cm/s: Re = 0.02 × 0.005 / 1.004e-6 ≈ 99.6.
WATER = {"physical": True, "length_unit": "mm", "inlet_velocity": 0.02, "fluid": "water", "width": 40.0,
         "height": 20.0, "resolution": 4, "steps": 12, "update_every": 5, "boundaries": "channel",
         "sides": {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet", "heating": "outflow"}},
         "bodies": [{"center_x": 10.0, "center_y": 10.0, "diameter": 5.0, "thermal": "temperature",
                     "temperature_ratio": 1.0}]}


@pytest.mark.parametrize("fluid, prandtl", [("water", 7.0), ("air", 0.731)])
def test_a_physical_case_takes_its_reynolds_and_prandtl_numbers_from_its_fluid(fluid, prandtl):
    case = Case.from_settings({**WATER, "fluid": fluid})
    density, viscosity = case.fluid_properties()
    assert case.diameter == 5.0 and case.diameter_m == pytest.approx(0.005)
    assert case.reynolds == pytest.approx(0.02 * 0.005 / viscosity, rel=1e-12)
    assert case.prandtl == pytest.approx(prandtl, rel=0.005)  # the tables' values at 20 °C
    assert case.time_step() == pytest.approx(0.05 * (0.005 / 4) / 0.02, rel=1e-12)  # U·Δx/V: 3.125 ms


@pytest.mark.parametrize("key", ["reynolds", "prandtl"])
def test_a_physical_case_may_not_give_what_its_fluid_gives(key):
    with pytest.raises(ValueError, match=f'"{key}" cannot be given in a case in physical units'):
        Case.from_settings({**WATER, key: 50.0})


def test_an_unknown_fluid_is_refused_by_name():
    with pytest.raises(ValueError, match='"fluid"'):
        Case.from_settings({**WATER, "fluid": "honey"})


@pytest.mark.parametrize("heat", [True, False])
def test_a_physical_case_writes_its_scales(tmp_path, heat):
    settings = {**WATER, "heat": heat, "start_temperature": 15.0, "temperature_difference": 10.0}
    if not heat:
        settings["bodies"] = [{"center_x": 10.0, "center_y": 10.0, "diameter": 5.0}]
        settings["sides"] = {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}
    tilmore.solve(Case.from_settings(settings), tmp_path / "out.npz")
    with zipfile.ZipFile(tmp_path / "out.npz") as z:
        names = [i.filename[:-4] for i in z.infolist()]
    tail = ["heating", "heat_numbers", "heat_scales"] if heat else ["reynolds"]
    assert names[-len(tail) - 4:] == tail + ["physical_scales", "length_unit", "extent", "center"]
    with np.load(tmp_path / "out.npz", allow_pickle=False) as a:
        scales = a["physical_scales"]
        assert scales.dtype == np.float64 and scales.shape == (5,)
        assert scales.tolist() == pytest.approx([5.0, 0.005, 0.02, 998.2, 0.05 * 0.005 / 4 / 0.02], rel=1e-12)
        assert a["length_unit"].shape == () and str(a["length_unit"]) == "mm"
        if heat:
            assert a["heat_scales"].dtype == np.float64 and a["heat_scales"].tolist() == [15.0, 10.0, 0.598]
            assert a["heat_numbers"][0] == pytest.approx(7.0, rel=0.005)
        else:
            assert "heat_scales" not in a.files
