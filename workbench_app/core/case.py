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
import json
import math

import numpy as np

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



FLOWS = ("outlet", "stream", "inlet")
"""Side kinds through which fluid passes."""

PRECISIONS = ("single", "double")

# Properties of the fluids a case in physical units may name, at 20 °C and 1 atm, from standard property tables
# of water and dry air: density kg/m³, kinematic viscosity m²/s, conductivity W/(m·K), specific heat J/(kg·K).
FLUIDS = {
    "water": {"density": 998.2, "viscosity": 1.004e-6, "conductivity": 0.598, "heat_capacity": 4182.0},
    "air": {"density": 1.204, "viscosity": 1.516e-5, "conductivity": 0.02514, "heat_capacity": 1007.0},
}
"""The fluids of a case in physical units and their properties at 20 °C."""

# Metres per length unit of a case in physical units.
LENGTH_UNITS = {"m": 1.0, "cm": 0.01, "mm": 0.001}


@dataclasses.dataclass(frozen=True)
class Material:
    """A fluid's properties: density, kinematic viscosity, conductivity and specific heat, in SI units."""

    density: float
    viscosity: float
    conductivity: float
    heat_capacity: float
COLLISION_MODELS = ("regularized", "mrt")
BODY_METHODS = ("markers", "brinkman")
CONTACT_MODELS = ("clearance", "none")
PROFILES = ("uniform", "parabolic")
HEATINGS = ("temperature", "flux", "outflow", "periodic", "insulated")
BODY_SHAPES = ("circle", "outline")
PRESCRIBED_DIRECTIONS = ("x", "y")
PRESSURE_REFERENCES = ("average", "point", "bottom_left", "bottom_right", "top_left", "top_right")

SURFACE_BAND, SURFACE_SAMPLES = 3.0, 4
"""Band in spacings beyond an outline's box and samples per spacing of its distance grid, as the 2D solver takes."""

CIRCLE_POINTS = 64
"""Points of the outline loop that describes a circle's shape."""


@dataclasses.dataclass(frozen=True)
class Body:
    """One 2D body, lengths in the case's unit (over the reference length D).

    ``center_x``/``center_y`` from the domain's lower-left corner, ``diameter`` (the body's reference size),
    ``shape`` ("circle" or "outline"), ``outline`` (an outline's closed loops: a tuple of tuples of (x, y) points
    relative to the centre; a point is inside when it lies inside an odd number of loops), ``motion``
    (one of ``MOTIONS``), ``rotates`` (a free body turns), ``thermal`` (one of ``BODY_THERMAL``), the spring data
    ``reduced_velocity``, ``mass_ratio`` and ``damping_ratio``, the harmonic motion ``prescribed_amplitude`` (over
    D), ``prescribed_frequency`` (over U/D) and ``prescribed_direction`` ("x" or "y"), and the heat data
    ``temperature_ratio`` (held or starting θ), ``flux_ratio``, ``conductivity_ratio``, ``capacity_ratio`` and
    ``source_ratio``.
    """

    center_x: float = 0.0
    center_y: float = 0.0
    diameter: float = 1.0
    shape: str = "circle"
    outline: tuple = ()
    motion: str = "fixed"
    rotates: bool = False
    thermal: str = "insulated"
    reduced_velocity: float = 5.0
    mass_ratio: float = 2.0
    damping_ratio: float = 0.0
    prescribed_amplitude: float = 0.0
    prescribed_frequency: float = 0.0
    prescribed_direction: str = "y"
    temperature_ratio: float = 0.0
    flux_ratio: float = 0.0
    conductivity_ratio: float = 1.0
    capacity_ratio: float = 1.0
    source_ratio: float = 0.0


@dataclasses.dataclass(frozen=True)
class Shape:
    """A 2D body's outline in the case's length unit, relative to the body's centre.

    ``circle`` marks a circle (described exactly by its diameter; ``loops`` then holds a fine polygon of it),
    ``loops`` a tuple of (points, 2) arrays, ``reach`` the largest distance of the outline from the centre,
    ``area``, ``gyration`` (squared radius of gyration about the centre), ``perimeter``, ``low`` and ``high`` the
    corners of the box around the outline.
    """

    circle: bool
    loops: tuple
    reach: float
    area: float
    gyration: float
    perimeter: float
    low: tuple
    high: tuple


def _circle_shape(diameter: float) -> Shape:
    r = 0.5 * diameter
    angles = 2.0 * math.pi * np.arange(CIRCLE_POINTS) / CIRCLE_POINTS
    loop = np.stack([r * np.cos(angles), r * np.sin(angles)], axis=1)
    loop.setflags(write=False)
    return Shape(True, (loop,), r, math.pi * r * r, r * r / 2.0, math.pi * diameter, (-r, -r), (r, r))


def _read_loops(key: str, value) -> tuple:
    """An outline's loops: a list of loops, each a list of at least 3 [x, y] points (one loop may be given alone).

    A loop with a repeated neighbouring point, no area or crossing edges is refused, naming ``key``.
    """
    def wrong(what):
        raise ValueError(f'The case setting "{key}" {what}.')

    def is_point(p):
        return isinstance(p, list) and len(p) == 2 and all(_is_number(v) and math.isfinite(v) for v in p)

    if isinstance(value, list) and value and is_point(value[0]):
        value = [value]
    if not isinstance(value, list) or not value or not all(isinstance(loop, list) for loop in value):
        wrong("must be a list of closed loops, each a list of [x, y] points")
    loops = []
    for n, loop in enumerate(value):
        if len(loop) < 3 or not all(is_point(p) for p in loop):
            wrong(f"must give each loop as at least 3 points [x, y] of finite numbers; loop {n} does not")
        points = [(float(x), float(y)) for x, y in loop]
        if len(points) > 3 and points[-1] == points[0]:
            points.pop()  # a loop closed by repeating its first point
        if any(a == b for a, b in zip(points, points[1:] + points[:1])):
            wrong(f"has a repeated point in loop {n}")
        if _loop_moments(np.asarray(points))[0] == 0.0:
            wrong(f"has a loop without area (loop {n})")
        if _crosses(points):
            wrong(f"has a loop whose edges cross (loop {n})")
        loops.append(tuple(points))
    return tuple(loops)


def _crosses(points) -> bool:
    """Whether two edges of a closed loop that are not neighbours meet.

    A sweep along x: each edge is tested only against the edges whose x range it overlaps and that are still open,
    so an outline of thousands of points is checked in about linear time rather than pair by pair.
    """
    count = len(points)
    edges = list(zip(points, points[1:] + points[:1]))

    def side(a, b, c):
        v = (b[0] - a[0]) * (c[1] - a[1]) - (b[1] - a[1]) * (c[0] - a[0])
        return (v > 0) - (v < 0)

    def on(a, b, c):
        return min(a[0], b[0]) <= c[0] <= max(a[0], b[0]) and min(a[1], b[1]) <= c[1] <= max(a[1], b[1])

    def meet(i, j):
        a, b = edges[i]
        c, d = edges[j]
        s1, s2, s3, s4 = side(a, b, c), side(a, b, d), side(c, d, a), side(c, d, b)
        if s1 != s2 and s3 != s4:
            return True
        return (s1 == 0 and on(a, b, c)) or (s2 == 0 and on(a, b, d)) or (s3 == 0 and on(c, d, a)) \
            or (s4 == 0 and on(c, d, b))

    low_x = [min(a[0], b[0]) for a, b in edges]
    high_x = [max(a[0], b[0]) for a, b in edges]
    low_y = [min(a[1], b[1]) for a, b in edges]
    high_y = [max(a[1], b[1]) for a, b in edges]
    open_edges = []
    for i in sorted(range(count), key=low_x.__getitem__):
        open_edges = [j for j in open_edges if high_x[j] >= low_x[i]]
        for j in open_edges:
            if abs(i - j) in (1, count - 1) or high_y[j] < low_y[i] or high_y[i] < low_y[j]:
                continue  # neighbours share a point; edges apart in y cannot meet
            if meet(i, j):
                return True
        open_edges.append(i)
    return False


def _loop_moments(points) -> tuple:
    """Signed area and signed polar second moment about the origin of one closed polygon (counter-clockwise +)."""
    x, y = points[:, 0], points[:, 1]
    x1, y1 = np.roll(x, -1), np.roll(y, -1)
    cross = x * y1 - x1 * y
    area = 0.5 * float(cross.sum())
    polar = float((cross * (x * x + x * x1 + x1 * x1 + y * y + y * y1 + y1 * y1)).sum()) / 12.0
    return area, polar


def _inside(point, loop) -> bool:
    """Whether ``point`` lies inside the closed polygon ``loop`` (even-odd crossings)."""
    px, py = point
    inside = False
    for (ax, ay), (bx, by) in zip(loop, np.roll(loop, -1, axis=0)):
        if (ay > py) != (by > py) and px < ax + (py - ay) * (bx - ax) / (by - ay):
            inside = not inside
    return inside


def _outline_shape(outline) -> Shape:
    """The shape of an outline's loops: exact polygon area, polar gyration, perimeter, reach and box.

    Under the even-odd rule a loop inside an odd number of others is a hole: its area and moment count negative.
    """
    loops = tuple(np.array(loop, dtype=float).reshape(-1, 2) for loop in outline)
    area = polar = perimeter = 0.0
    for n, loop in enumerate(loops):
        depth = sum(_inside(loop[0], other) for m, other in enumerate(loops) if m != n)
        a, j = _loop_moments(loop)
        sign = (1.0 if a > 0 else -1.0) * (-1.0 if depth % 2 else 1.0)
        area += sign * a
        polar += sign * j
        perimeter += float(np.hypot(*(np.roll(loop, -1, axis=0) - loop).T).sum())
    if not area > 0.0:
        raise ValueError("A body's outline encloses no area.")
    for loop in loops:
        loop.setflags(write=False)
    every = np.concatenate(loops, axis=0)
    reach = float(np.hypot(every[:, 0], every[:, 1]).max())
    low, high = every.min(axis=0), every.max(axis=0)
    return Shape(False, loops, reach, area, polar / area, perimeter, (float(low[0]), float(low[1])),
                 (float(high[0]), float(high[1])))


# How each setting of a case file is read: (kind, default, extra). Kinds: "number" (int or float, finite),
# "positive" (number above 0), "share" (number from 0 to 1), "count" (whole number ≥ 0), "flag", "choice"
# (extra: the accepted texts), "pair" (two numbers), "steps" (list of whole numbers ≥ 0), "loops" (an outline's
# closed loops).
_SETTINGS = {
    "width": ("positive", 8.0, None),
    "height": ("positive", 1.0, None),
    "resolution": ("positive", 20.0, None),
    "inlet_speed": ("positive", 0.05, None),
    "reynolds": ("positive", 100.0, None),
    "precision": ("choice", "single", PRECISIONS),
    "collision_model": ("choice", "regularized", COLLISION_MODELS),
    "body_method": ("choice", "markers", BODY_METHODS),
    "contact_model": ("choice", "clearance", CONTACT_MODELS),
    "gap_fraction": ("share", 0.05, None),
    "gap_nodes": ("count", 2, None),
    "gravity_number": ("number", 0.0, None),
    "gravity_direction": ("choice", "down", tuple(GRAVITY_DIRECTIONS)),
    "initial_velocity": ("pair", (0.0, 0.0), None),
    "pressure_reference": ("choice", "average", PRESSURE_REFERENCES),
    "pressure_x": ("number", 0.0, None),
    "pressure_y": ("number", 0.0, None),
    "heat": ("flag", False, None),
    "prandtl": ("positive", 0.71, None),
    "rayleigh": ("number", 0.0, None),
    "buoyancy": ("flag", False, None),
    "steps": ("count", 1000, None),
    "update_every": ("count", 100, None),
    "snapshot_steps": ("steps", None, None),
    "save_velocity": ("flag", False, None),
    "save_pressure": ("flag", False, None),
    "boundaries": ("text", "custom", None),
    "physical": ("flag", False, None),
    "length_unit": ("choice", "m", tuple(LENGTH_UNITS)),
    "inlet_velocity": ("positive", 1.0, None),
    "fluid": ("choice", "water", tuple(FLUIDS)),
    "start_temperature": ("number", 20.0, None),
    "temperature_difference": ("positive", 1.0, None),
}

# Settings that a case in physical units takes from its fluid, its size and its speed instead.
_DERIVED = ("reynolds", "prandtl")

# The settings of a side and of a body: their defaults are those of the records, ``Side`` and ``Body``.
_SIDE_SETTINGS = {
    "kind": ("choice", None, SIDE_KINDS),
    "speed": ("number", None, None),
    "direction": ("number", None, None),
    "profile": ("choice", None, PROFILES),
    "pressure_coefficient": ("number", None, None),
    "heating": ("choice", None, HEATINGS),
    "temperature_ratio": ("number", None, None),
    "flux_ratio": ("number", None, None),
}

_BODY_SETTINGS = {
    "center_x": ("number", None, None),
    "center_y": ("number", None, None),
    "diameter": ("positive", None, None),
    "shape": ("choice", None, BODY_SHAPES),
    "outline": ("loops", None, None),
    "motion": ("choice", None, MOTIONS),
    "rotates": ("flag", None, None),
    "thermal": ("choice", None, tuple(sorted(BODY_THERMAL))),
    "reduced_velocity": ("positive", None, None),
    "mass_ratio": ("positive", None, None),
    "damping_ratio": ("share", None, None),
    "prescribed_amplitude": ("number", None, None),
    "prescribed_frequency": ("number", None, None),
    "prescribed_direction": ("choice", None, PRESCRIBED_DIRECTIONS),
    "temperature_ratio": ("number", None, None),
    "flux_ratio": ("number", None, None),
    "conductivity_ratio": ("positive", None, None),
    "capacity_ratio": ("positive", None, None),
    "source_ratio": ("number", None, None),
}


MAX_NODES = 2**36
"""Most nodes a 2D lattice may have (some 7 TB of populations in single precision)."""

MAX_STEPS = 10**12
"""Most steps a case may run: a million steps a second, the rate of a tiny lattice, would take twelve days."""

_LARGEST = 2**63
"""Whole-number settings stay below this, so that native code holds them in 64 bits."""


def _is_number(value) -> bool:
    return isinstance(value, (int, float)) and not isinstance(value, bool)


def _read(key: str, value, kind: str, extra):
    """One setting's value checked against its kind; a ValueError naming ``key`` when it does not fit."""
    def wrong(what):
        raise ValueError(f'The case setting "{key}" must be {what}; it is {_shown(value)}.')

    if kind in ("number", "positive", "share"):
        if not _is_number(value) or not math.isfinite(value):
            wrong("a finite number")
        if kind == "positive" and not value > 0:
            wrong("a number above 0")
        if kind == "share" and not 0 <= value <= 1:
            wrong("a number from 0 to 1")
        return float(value)
    if kind == "count":
        if not isinstance(value, int) or isinstance(value, bool) or not 0 <= value < _LARGEST:
            wrong("a whole number from 0 to 2⁶³ − 1")
        return value
    if kind == "flag":
        if not isinstance(value, bool):
            wrong("true or false")
        return value
    if kind == "text":
        if not isinstance(value, str):
            wrong("a text")
        return value
    if kind == "choice":
        if value not in extra or not isinstance(value, str):
            wrong("one of " + ", ".join(f'"{c}"' for c in extra))
        return value
    if kind == "pair":
        if not isinstance(value, list) or len(value) != 2 or not all(_is_number(v) and math.isfinite(v) for v in value):
            wrong("a list of two finite numbers")
        return (float(value[0]), float(value[1]))
    if kind == "loops":
        return _read_loops(key, value)
    if kind == "steps":
        if not isinstance(value, list) or not all(isinstance(v, int) and not isinstance(v, bool) and 0 <= v < _LARGEST
                                                  for v in value):
            wrong("a list of whole numbers from 0 to 2⁶³ − 1")
        return tuple(value)
    raise AssertionError(kind)


def _read_record(prefix: str, data, table: dict, defaults: bool = True) -> dict:
    """The settings of one JSON object read with ``table``; unknown keys are refused by their full name.

    Absent settings take the table's defaults, or are left out when ``defaults`` is false (the record's own
    defaults then apply).
    """
    if not isinstance(data, dict):
        raise ValueError(f'The case setting "{prefix.rstrip(".") or "case"}" must be an object of settings.')
    for key in data:
        if key not in table:
            raise ValueError(f'The case setting "{prefix}{key}" is unknown.')
    values = {}
    for key, (kind, default, extra) in table.items():
        if key in data:
            values[key] = _read(prefix + key, data[key], kind, extra)
        elif defaults:
            values[key] = default
    return values


def _read_file(path):
    """The JSON value of a case file; a file that is not UTF-8 JSON text is refused naming the file."""
    with open(path, "rb") as file:
        raw = file.read()
    if raw.startswith((b"\xff\xfe", b"\xfe\xff")) or (len(raw) > 1 and b"\x00" in raw[:2]):
        raise ValueError(f"The case file {path} is UTF-16 text. Save it as UTF-8 text.")
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as error:
        raise ValueError(f"The case file {path} is not UTF-8 text (byte {error.start} cannot be read). A case file is "
                         "a JSON object saved as UTF-8 text.") from None
    try:
        return json.loads(text)
    except json.JSONDecodeError as error:
        raise ValueError(f"The case file {path} is not valid JSON: {error}.") from None
    except RecursionError:
        raise ValueError(f"The case file {path} nests its lists or objects too deeply to be a case.") from None
    except ValueError as error:  # a number of more digits than the reader takes
        raise ValueError(f"The case file {path} holds a number that cannot be read: {error}.") from None


def _shown(value) -> str:
    """A setting's value as the messages show it: its JSON text, shortened when it is long."""
    text = json.dumps(value) if not isinstance(value, int) or abs(value) < 10**40 else f"a {len(str(abs(value)))}-digit number"
    return text if len(text) <= 60 else text[:57] + "..."


@dataclasses.dataclass(frozen=True)
class Case:
    """A 2D case: the domain box, its four sides, the bodies and the run's numbers.

    Lengths are in the case's unit, the reference length D: the first body's diameter, or the box height without
    bodies. ``Case.load`` reads a JSON object whose keys are the settings below; every setting is optional and
    takes its default when absent. An unknown key, a value of the wrong type or an impossible value raises a
    ``ValueError`` that names the key.

    - ``width`` 8.0, ``height`` 1.0: the box, from its lower-left corner.
    - ``resolution`` 20.0: lattice nodes per D. ``inlet_speed`` 0.05: the reference speed U in lattice units.
    - ``reynolds`` 100.0: U·D/ν.
    - ``precision`` "single" ("single" or "double"); ``collision_model`` "regularized" ("regularized" or "mrt").
    - ``body_method`` "markers" ("markers" or "brinkman"); ``contact_model`` "clearance" ("clearance" or "none");
      ``gap_fraction`` 0.05 and ``gap_nodes`` 2: the contact gap (two nodes, so that a free body resting on a
      solid side keeps the ``MIN_WALL_GAP`` that the run's checks ask for).
    - ``gravity_number`` 0.0 and ``gravity_direction`` "down" ("down", "up", "left" or "right"): gravity on bodies.
    - ``initial_velocity`` [0.0, 0.0]: the starting flow (x, y) over U.
    - ``pressure_reference`` "average" ("average", "point", "bottom_left", "bottom_right", "top_left",
      "top_right") with ``pressure_x`` 0.0 and ``pressure_y`` 0.0: where an enclosed case's pressure is zero.
    - ``heat`` false, ``prandtl`` 0.71, ``rayleigh`` 0.0, ``buoyancy`` false.
    - ``steps`` 1000: lattice steps to run; ``update_every`` 100: the longest chunk of steps;
      ``snapshot_steps`` [``steps``]: the steps at which snapshots are saved, ascending, the last one ``steps``;
      ``save_velocity`` false and ``save_pressure`` false: fields saved besides the vorticity.
    - ``boundaries`` "custom": the name of the side preset the case was made from.
    - ``sides``: an object with optional keys "left", "right", "bottom", "top", each an object of the ``Side``
      fields with the record's defaults (``kind`` "wall", ``speed`` 1.0, ``direction`` 0.0, ``profile``
      "uniform", ``pressure_coefficient`` 0.0, ``heating`` "periodic" on a periodic side and "insulated" on any
      other, ``temperature_ratio`` 0.0, ``flux_ratio`` 0.0); a side not given is a still wall, and an inlet given
      by its kind alone runs at the reference speed. With heat, an outlet or stream side needs a heating other
      than "insulated", normally "outflow"; a case that leaves it insulated is refused.
    - ``physical`` false: the case is given in physical units. Its lengths are then in ``length_unit`` "m" ("m",
      "cm" or "mm"), the fluid enters at ``inlet_velocity`` 1.0 m/s, and ``fluid`` "water" ("water" or "air", with
      the properties of ``FLUIDS`` at 20 °C) gives ``reynolds`` (inlet velocity × D / ν) and ``prandtl``, which
      the case then may not give itself. ``start_temperature`` 20.0 (°C) and ``temperature_difference`` 1.0 (K)
      are T₀ and ΔT of θ = (T − T₀)/ΔT.
    - ``bodies`` []: a list of objects of the ``Body`` fields with the defaults given there. A body whose
      ``shape`` is "outline" gives ``outline``: a list of closed loops, each a list of [x, y] points (at least 3)
      in the case's unit from the body's centre; one loop may be given alone as its list of points.
    """

    width: float = 8.0
    height: float = 1.0
    resolution: float = 20.0
    inlet_speed: float = 0.05
    reynolds: float = 100.0
    precision: str = "single"
    collision_model: str = "regularized"
    body_method: str = "markers"
    contact_model: str = "clearance"
    gap_fraction: float = 0.05
    gap_nodes: int = 2
    gravity_number: float = 0.0
    gravity_direction: str = "down"
    initial_velocity: tuple = (0.0, 0.0)
    pressure_reference: str = "average"
    pressure_x: float = 0.0
    pressure_y: float = 0.0
    heat: bool = False
    prandtl: float = 0.71
    rayleigh: float = 0.0
    buoyancy: bool = False
    steps: int = 1000
    update_every: int = 100
    snapshot_steps: tuple = (1000,)
    save_velocity: bool = False
    save_pressure: bool = False
    boundaries: str = "custom"
    sides: tuple = tuple(Side() for _ in SIDES)
    bodies: tuple = ()
    physical: bool = False
    length_unit: str = "m"
    inlet_velocity: float = 1.0
    fluid: str = "water"
    start_temperature: float = 20.0
    temperature_difference: float = 1.0

    @classmethod
    def load(cls, path) -> "Case":
        """Reads a case file: a JSON object of settings (see the class docstring). Never evaluates anything."""
        return cls.from_settings(_read_file(path))

    @classmethod
    def from_settings(cls, data) -> "Case":
        """The case made from a mapping of settings, checked as ``load`` checks a file's."""
        if not isinstance(data, dict):
            raise ValueError("A case file must hold one JSON object of settings.")
        rest = {k: v for k, v in data.items() if k not in ("sides", "bodies")}
        values = _read_record("", rest, _SETTINGS)
        if values["snapshot_steps"] is None:
            values["snapshot_steps"] = (values["steps"],)
        sides_data = data.get("sides", {})
        if not isinstance(sides_data, dict):
            raise ValueError('The case setting "sides" must be an object with keys "left", "right", "bottom", "top".')
        for name in sides_data:
            if name not in SIDES:
                raise ValueError(f'The case setting "sides.{name}" is unknown.')
        sides = tuple(Side(**_read_record(f"sides.{name}.", sides_data.get(name, {}), _SIDE_SETTINGS, False))
                      for name in SIDES)
        bodies_data = data.get("bodies", [])
        if not isinstance(bodies_data, list):
            raise ValueError('The case setting "bodies" must be a list of bodies.')
        bodies = tuple(Body(**_read_record(f"bodies.{i}.", b, _BODY_SETTINGS, False))
                       for i, b in enumerate(bodies_data))
        for i, body in enumerate(bodies):
            if (body.shape == "outline") != bool(body.outline):
                raise ValueError(f'The case setting "bodies.{i}.outline" must be given exactly when the body\'s '
                                 'shape is "outline".')
        case = cls(**values, sides=sides, bodies=bodies)
        if not case.physical:
            return case
        for key in _DERIVED:
            if key in data:
                raise ValueError(f'The case setting "{key}" cannot be given in a case in physical units: it follows '
                                 'from the fluid, the diameter and the inlet velocity.')
        density, viscosity = case.fluid_properties()
        fluid = case.material(case.fluid)
        return dataclasses.replace(case, reynolds=case.inlet_velocity * case.diameter_m / viscosity,
                                   prandtl=density * viscosity * fluid.heat_capacity / fluid.conductivity)

    # ---- a case in physical units ----

    @property
    def diameter_m(self) -> float:
        """The reference length D in metres."""
        return self.diameter * LENGTH_UNITS[self.length_unit]

    def material(self, name: str) -> Material:
        """The properties of the fluid ``name`` at 20 °C."""
        return Material(**FLUIDS[name])

    def fluid_properties(self) -> tuple:
        """(density kg/m³, kinematic viscosity m²/s) of the case's fluid."""
        fluid = self.material(self.fluid)
        return fluid.density, fluid.viscosity

    def temperature_scale(self) -> float:
        """ΔT in kelvin: θ = (T − T₀)/ΔT."""
        return self.temperature_difference

    def time_step(self) -> float:
        """One lattice step in seconds: the spacing D/resolution crossed at U lattice speed against the inlet
        velocity."""
        return self.inlet_speed * self.diameter_m / (self.resolution * self.inlet_velocity)

    def validate(self) -> None:
        """Raises a ValueError with the reason when the case cannot run."""
        if self.steps < 1:
            raise ValueError("The case runs no steps; set steps to at least 1.")
        if self.steps > MAX_STEPS:
            raise ValueError(f"The case runs {self.steps} steps, more than any run can finish; set steps to at "
                             f"most {MAX_STEPS}.")
        if self.update_every < 1:
            raise ValueError("update_every must be at least 1 step.")
        snaps = self.snapshot_steps
        if not snaps or any(b <= a for a, b in zip(snaps, snaps[1:])):
            raise ValueError("The snapshot steps must be given in ascending order, each step once.")
        if snaps[-1] != self.steps:
            raise ValueError(f"The last snapshot step must be the last step, {self.steps}.")
        nx, ny = self.grid
        if nx * ny > MAX_NODES:
            raise ValueError(f"The lattice of {nx} × {ny} nodes is too large; it may have at most {MAX_NODES} nodes. "
                             'Lower the "resolution" or make the domain smaller.')
        if nx < 3 or ny < 3:
            raise ValueError(f"The lattice of {nx} × {ny} nodes is too small; it needs at least 3 nodes along x "
                             "and y. Raise the resolution or enlarge the domain.")
        for low, high in (("left", "right"), ("bottom", "top")):
            if (self.side(low).kind == "periodic") != (self.side(high).kind == "periodic"):
                raise ValueError(f"The {low} and {high} sides must be periodic together, or neither.")
        if not self.inlet_speed <= 0.3:  # NaN fails too
            raise ValueError("The lattice inlet speed must be at most 0.3 for the lattice to stay stable.")
        if self.heat:
            for name, side in zip(SIDES, self.sides):
                # Bounce-back returns the heat that the leaving fluid brings, so it piles up without bound.
                if side.kind in ("outlet", "stream") and side.heating == "insulated":
                    raise ValueError(f'The {name} side is a flow side ("{side.kind}") and the case has heat, but '
                                     'its heating is "insulated": the heat the flow carries to it cannot leave, and '
                                     'the temperature there grows without bound. '
                                     f'Set the {name} side\'s "heating" to "outflow".')
        for number, body in enumerate(self.bodies, 1):
            (low_x, low_y), (high_x, high_y) = self.bounds(body)
            if not (0.0 <= body.center_x + low_x and body.center_x + high_x <= self.width
                    and 0.0 <= body.center_y + low_y and body.center_y + high_y <= self.height):
                raise ValueError(f"Body {number} does not fit in the box: it reaches beyond a side of the "
                                 f"{self.width:g} × {self.height:g} box. Move it inside, make it smaller, or enlarge "
                                 "the box.")

    def resolved(self) -> "Case":
        """The case in lattice units: a copy, since a case in physical units has its Reynolds and Prandtl numbers
        from the moment it is read, and every other number is a ratio or in lattice units already."""
        return dataclasses.replace(self)

    def memory(self) -> int:
        """Estimated compute memory of a run in bytes: the populations twice, the moments and a snapshot, a chunk's
        outputs, and the histories kept for every step (the time axis, the bodies' motion and forces, the sides'
        heat)."""
        nx, ny = self.grid
        size = 8 if self.precision == "double" else 4
        per_node = 2 * 9 + 3 + 4 + (2 * 5 + 4 if self.heat else 0)
        per_step = 4 * max(1, len(self.bodies)) * 8
        chunk = min(self.update_every, self.steps)
        history = 8 + size * (7 * len(self.bodies) + (4 if self.heat else 0))
        return int(size * nx * ny * per_node + chunk * per_step * size + self.steps * history + self._sample_memory())

    def _sample_memory(self) -> int:
        """Bytes of the distance samples of outlines and of their computation (about ten float64 arrays of them)."""
        if self.body_method == "markers" and not self.heat:
            return 0
        total = 0
        for body in self.bodies:
            if body.shape != "outline":
                continue
            shape = self.shape(body)
            count = 1
            for low, high in zip(shape.low, shape.high):
                count *= math.ceil(((high - low) / self.spacing + 2 * (SURFACE_BAND + 1)) * SURFACE_SAMPLES) + 1
            total += 80 * count
        return total

    # Derived numbers.

    @property
    def diameter(self) -> float:
        """The reference length D in the case's unit: the first body's diameter, else the box height."""
        return self.bodies[0].diameter if self.bodies else self.height

    @property
    def spacing(self) -> float:
        """The lattice spacing in the case's unit."""
        return self.diameter / self.resolution

    @property
    def grid(self) -> tuple:
        """Node counts (nx, ny) of the lattice."""
        counts = (self.width / self.spacing, self.height / self.spacing)
        if not all(math.isfinite(n) for n in counts):
            raise ValueError('The lattice would have more nodes than can be counted: lower the "resolution" or make '
                             'the "width" and "height" smaller.')
        return tuple(max(1, round(n)) for n in counts)

    @property
    def free_bodies(self) -> bool:
        """Whether some body moves freely."""
        return any(b.motion == "free" for b in self.bodies)

    @property
    def enclosed(self) -> bool:
        """Whether no side lets fluid in or out."""
        return not any(s.kind in FLOWS for s in self.sides)

    def side(self, name: str) -> Side:
        """The record of side ``name``."""
        return self.sides[SIDES.index(name)]

    def side_length(self, name: str) -> float:
        """Length of side ``name`` in the case's unit."""
        return self.height if name in ("left", "right") else self.width

    def heated_span(self, name: str) -> tuple:
        """Where side ``name``'s thermal condition acts, (start, end) from its low end: the whole side."""
        return (0.0, self.side_length(name))

    def body_start(self, body: Body) -> float:
        """A body's θ at the start: its temperature ratio when held or conducting, else 0."""
        return body.temperature_ratio if body.thermal in ("temperature", "conducts") else 0.0

    def shape(self, body: Body) -> Shape:
        """The outline record of a body."""
        if body.shape == "outline":
            return _outline_shape(body.outline)
        return _circle_shape(body.diameter)

    def body_nodes(self, body: Body) -> float:
        """A body's diameter in lattice spacings."""
        return body.diameter / self.spacing

    def bounds(self, body: Body) -> tuple:
        """The corners (low, high) of a body's box relative to its centre, in the case's unit.

        An outline that turns (a free body that rotates) may face any way: its box holds the circle of its reach.
        """
        shape = self.shape(body)
        if not shape.circle and body.motion == "free" and body.rotates:
            return ((-shape.reach, -shape.reach), (shape.reach, shape.reach))
        return (shape.low, shape.high)

    def window(self, body: Body) -> tuple:
        """Node counts (wx, wy) of a body's window: its box in nodes and the method's padding on each side."""
        low, high = self.bounds(body)
        pad = WINDOW_PADDING[self.body_method]
        return tuple(int(math.ceil((h - l) / self.spacing)) + 1 + 2 * pad for l, h in zip(low, high))
