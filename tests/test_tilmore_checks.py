"""Which error a chunk's stop checks raise for its bodies."""

import pytest

from workbench_app.core.case import Case
from workbench_app.solvers import tilmore

DURING = "during steps 1001\u20131500"
FAST = "Body {} became too fast for the time step " + DURING + ". Raise the reference velocity U or lower the " \
       "lattice speed in Lattice numerics; both shorten the time step."
CLOSE = "Body {} came closer than 2.0 lattice nodes to a wall " + DURING + "."
LEFT = "Body {}'s immersed-boundary region left the lattice " + DURING + "."
REACHED = " It reached a side that does not hold bodies, or came too close to a wall."

WALLS = {}
OPEN = {n: {"kind": "periodic"} for n in ("left", "right", "bottom", "top")}
CHANNEL = {"left": {"kind": "inlet", "speed": 1.0}, "right": {"kind": "outlet"}}


def case(motions, sides):
    bodies = [{"center_x": 1.0 + 2 * i, "center_y": 1.0, "motion": m} for i, m in enumerate(motions)]
    return Case.from_settings({"width": 8.0, "height": 2.0, "bodies": bodies, "sides": sides})


@pytest.mark.parametrize("motions, sides, left, finite, fast, message", [
    (["fixed", "fixed"], WALLS, [500, 500], True, [500, 500], None),
    (["free", "free"], WALLS, [500, 500], True, [500, 7], FAST.format(2)),
    # A spring body that fails the speed test first shields a later free one.
    (["spring", "free"], WALLS, [500, 500], True, [3, 9], None),
    # Too fast at the same step as the first lattice failure: reported as too fast.
    (["free", "fixed"], WALLS, [500, 4], True, [4, 500], FAST.format(1)),
    (["free", "fixed"], WALLS, [500, 3], True, [4, 500], CLOSE.format(2)),
    (["fixed", "fixed"], OPEN, [500, 10], True, [500, 500], LEFT.format(2)),
    (["fixed", "fixed"], CHANNEL, [8, 8], True, [500, 500], LEFT.format(1) + REACHED),
    # Not finite: a lattice failure counts only when it came strictly before every speed failure.
    (["spring"], WALLS, [6], False, [6], None),
    (["spring"], WALLS, [5], False, [6], CLOSE.format(1)),
    (["free"], WALLS, [6], False, [6], FAST.format(1)),
])
def test_the_first_applicable_error_is_raised(motions, sides, left, finite, fast, message):
    call = lambda: tilmore.report_stopped_body(case(motions, sides), left, finite, fast, 500, DURING)
    if message is None:
        call()
    else:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == message
