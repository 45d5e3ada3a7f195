"""Shared case vocabulary of the workbench: side names and kinds, motions, the side record and snapshot names.

This is a small stand-in for the application's own module. Values are chosen for the lattice solvers:

- ``MIN_WALL_GAP`` = 2.0 nodes: a body's solid fraction falls from 1 to 0 over about one spacing around its
  surface, so two nodes between the body's box and a solid side keep at least one node of pure fluid between
  that ramp and the wall's half-way boundary.
- ``MARKER_SPACING`` = 1.0 lattice spacing: immersed-boundary markers about one spacing apart keep the 4-point
  kernel's footprints overlapping (no leaks between markers) without crowding the forcing.
- ``WINDOW_PADDING``: "markers" 3 nodes (the 4-point kernel reaches 2 nodes beyond a marker, plus one node for
  the motion between window updates); "brinkman" 2 nodes (the fraction ramp's half spacing, plus one node).
- ``SMALLEST_CAPACITY`` = 0.01: a conducting body with a heat capacity a hundredth of the fluid's still relaxes
  stably on the heat lattice.
"""

from __future__ import annotations

import dataclasses

SIDES = ("left", "right", "bottom", "top")
"""The 2D side names: x low, x high, y low, y high."""

OPPOSITE = {"left": "right", "right": "left", "bottom": "top", "top": "bottom"}
"""Each 2D side name mapped to the side across the box."""

SOLID = frozenset({"wall", "slip"})
"""Side kinds whose boundary lies half a spacing outside the outermost nodes."""

SIDE_KINDS = ("wall", "slip", "inlet", "outlet", "stream", "periodic")
"""Every side kind a case may name."""

MOTIONS = ("fixed", "spring", "prescribed", "free")
"""Body motions; a motion's code is its position."""

BODY_THERMAL = frozenset({"conducts", "temperature", "flux", "insulated"})
"""Accepted thermal kinds of a body."""

MIN_WALL_GAP = 2.0
"""Least gap, in lattice nodes, between a body and a solid side."""

GRAVITY_DIRECTIONS = {"down": (0.0, -1.0), "up": (0.0, 1.0), "left": (-1.0, 0.0), "right": (1.0, 0.0)}
"""Gravity direction names mapped to (x, y) unit vectors."""

MARKER_SPACING = 1.0
"""Wanted spacing, in lattice spacings, of the markers on a 2D body's outline."""

WINDOW_PADDING = {"markers": 3, "brinkman": 2}
"""Margin in nodes around a 2D body's box for each body method."""

SMALLEST_CAPACITY = 0.01
"""Positive floor of a conducting body's heat capacity ratio."""

HEAT_SHARE = 1.0 / 3.0
"""Equilibrium share per axis of the D2Q5 heat lattice (rest weight 1/3, moving weights 1/6)."""


def heat_share(case) -> float:
    """Equilibrium share per axis of the 2D heat lattice: the two populations of an axis hold share × θ at rest.

    The D2Q5 lattice here uses weights 1/3 at rest and 1/6 for each moving population, so the share is 1/3 for
    every case and the lattice diffusivity is share × (τ − 1/2).
    """
    return HEAT_SHARE


def snapshot_key(name: str, step: int, steps: int) -> str:
    """Archive member name of the snapshot of field ``name`` at ``step``: the step padded to the width of ``steps``."""
    width = len(str(int(steps)))
    return f"{name}_{int(step):0{width}d}"


@dataclasses.dataclass(frozen=True)
class Side:
    """The conditions of one side of the box.

    ``kind`` is one of ``SIDE_KINDS``; ``speed`` (over U) belongs to an inlet or a sliding wall, ``direction`` is a
    sliding wall's sense (0 when still), ``profile`` "parabolic" or "uniform", ``pressure_coefficient`` gives an
    outlet an excess density of 1.5 × it × speed²; ``heating`` is "temperature", "flux", "outflow", "periodic" or
    "insulated" (a periodic side's heating is "periodic" unless given), with ``temperature_ratio`` and ``flux_ratio``.
    The speed defaults to 1.0, so an inlet made from its kind alone runs at the reference speed; a wall with the
    default ``direction`` 0 stays still whatever its speed.
    """

    kind: str = "wall"
    speed: float = 1.0
    direction: float = 0.0
    profile: str = "uniform"
    pressure_coefficient: float = 0.0
    heating: str | None = None
    temperature_ratio: float = 0.0
    flux_ratio: float = 0.0

    def __post_init__(self):
        if self.heating is None:
            object.__setattr__(self, "heating", "periodic" if self.kind == "periodic" else "insulated")

