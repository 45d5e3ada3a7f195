"""The workbench's 3D case model: a JSON case file, its checks, and the 3D solver case made from it.

Stand-in for the application's module. Lengths are in the case's own length unit (``length_unit``); the solver
measures them over D, the ``reference_length``. A file is read as JSON data only: nothing in it is evaluated.
Bodies of shape "stl" read a surface file (binary or ASCII STL) beside the case file.
"""

from __future__ import annotations

import dataclasses
import json
import math
import pathlib
import struct

import numpy as np

from workbench_app.core.case import _SIDE_SETTINGS, Side, _is_number, _read, _read_record

SIDES = ("left", "right", "bottom", "top", "back", "front")
"""The 3D side names: x low, x high, y low, y high, z low, z high."""

BODY_SHAPES = ("sphere", "box", "stl")
MOTIONS = ("fixed", "spring", "prescribed", "free")
THERMAL_KINDS = ("conducts", "temperature", "flux", "insulated")
SAVE_VOLUMES = ("none", "coarse", "finest", "all")
VOLUME_PRECISIONS = ("float16", "float32")
REFERENCE_AREA_MODES = ("disc", "frontal")
PRECISIONS = ("single", "double")
TURBULENCE = ("none", "smagorinsky")

LENGTH_UNITS = {"m": 1.0, "cm": 0.01, "mm": 0.001}
"""Metres per case length unit."""

FLUIDS = {"water": (998.2, 1.002e-3), "air": (1.204, 1.81e-5)}
"""Density (kg/m³) and dynamic viscosity (Pa·s) of each fluid at 20 °C."""

CONDUCTIVITY = {"water": 0.598, "air": 0.0257}
"""Thermal conductivity (W/(m·K)) of each fluid at 20 °C."""

DEFAULT_SIDES = (Side("inlet"), Side("stream")) + (Side("periodic"),) * 4
"""The sides of a box whose case names none: those of the 3D solver's default case."""


@dataclasses.dataclass(frozen=True)
class Material:
    """A fluid's material data: thermal conductivity in W/(m·K)."""

    conductivity: float


@dataclasses.dataclass(frozen=True)
class Surface:
    """A surface file's triangle mesh in the file's units: ``vertices`` (N, 3), ``faces`` (M, 3) 0-based,
    ``center`` the middle of its box and ``size`` its extent along x, y, z."""

    vertices: np.ndarray
    faces: np.ndarray
    center: np.ndarray
    size: np.ndarray


# ---- surface files ----

def read_stl(path) -> Surface:
    """Reads a binary or ASCII STL file into a ``Surface``; equal corners are merged into one vertex.

    A file that is neither, or one whose triangle count does not match its length, raises a ValueError.
    """
    data = pathlib.Path(path).read_bytes()
    corners = _binary_stl(data)
    if corners is None:
        corners = _ascii_stl(data, path)
    if len(corners) == 0:
        raise ValueError(f"The surface file {path} holds no triangles.")
    if not np.all(np.isfinite(corners)):
        raise ValueError(f"The surface file {path} has a corner that is not a finite number.")
    vertices, inverse = np.unique(corners.reshape(-1, 3), axis=0, return_inverse=True)
    faces = inverse.reshape(-1, 3).astype(np.int64)
    low, high = vertices.min(axis=0), vertices.max(axis=0)
    return Surface(vertices, faces, (low + high) / 2.0, high - low)


def _binary_stl(data: bytes):
    """The (M, 3, 3) corners of a binary STL, or None when the bytes are not one."""
    if len(data) < 84:
        return None
    (count,) = struct.unpack_from("<I", data, 80)
    if len(data) != 84 + 50 * count:
        return None
    records = np.frombuffer(data, dtype=np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)),
                                                  ("attribute", "<u2")]), count=count, offset=84)
    return records["corners"].astype(np.float64)


def _ascii_stl(data: bytes, path):
    words = data.decode("ascii", errors="replace").split()
    if not words or words[0].lower() != "solid":
        raise ValueError(f"The surface file {path} is neither a binary nor an ASCII STL file.")
    corners = []
    for k, word in enumerate(words):
        if word.lower() == "vertex":
            try:
                corners.append([float(w) for w in words[k + 1:k + 4]])
            except ValueError:
                raise ValueError(f"The surface file {path} has a vertex that is not three numbers.") from None
            if len(corners[-1]) != 3:
                raise ValueError(f"The surface file {path} ends inside a vertex.")
    if len(corners) % 3:
        raise ValueError(f"The surface file {path} has a facet without three vertices.")
    return np.array(corners, dtype=np.float64).reshape(-1, 3, 3)


def _mesh_measures(vertices, faces):
    """Volume, area, frontal area (projected along x), centroid and inertia per unit mass of a closed mesh.

    The frontal area is half the sum of every triangle's |n_x|·area: exact for a convex surface, which its
    projection covers twice. Volume and inertia come from the signed tetrahedra on the origin.
    """
    a, b, c = (vertices[faces[:, k]] for k in range(3))
    cross = np.cross(b - a, c - a)
    area = 0.5 * float(np.linalg.norm(cross, axis=1).sum())
    frontal = 0.25 * float(np.abs(cross[:, 0]).sum())
    six = np.einsum("ij,ij->i", a, np.cross(b, c))
    volume = float(six.sum()) / 6.0
    if volume == 0.0:
        return 0.0, area, frontal, np.zeros(3), np.zeros((3, 3))
    centroid = (six[:, None] * (a + b + c)).sum(axis=0) / (24.0 * volume)
    # Second moments ∫ x_i x_j dV of each tetrahedron (0, a, b, c): det/120 · (Σ p_i p_j + (Σp)_i (Σp)_j).
    total = a + b + c
    second = (np.einsum("m,mi,mj->ij", six, total, total) + sum(np.einsum("m,mi,mj->ij", six, p, p) for p in (a, b, c)))
    second = second / 120.0 / volume - np.outer(centroid, centroid)
    inertia = np.trace(second) * np.eye(3) - second
    return abs(volume), area, frontal, centroid, inertia


def _mesh_distance(vertices, faces):
    """A signed distance function of a closed triangle mesh: distance to the nearest triangle, negative where the
    winding number about the point is above one half."""
    a, b, c = (vertices[faces[:, k]] for k in range(3))

    def distance(x, y, z):
        shape = np.broadcast_shapes(np.shape(x), np.shape(y), np.shape(z))
        points = np.stack([np.broadcast_to(v, shape).ravel() for v in (x, y, z)], axis=1)
        out = np.empty(len(points))
        rows = max(1, 2**20 // len(a))  # points per pass: about a million point-triangle pairs
        for start in range(0, len(points), rows):
            p = points[start:start + rows, None, :]
            nearest = np.min(_triangle_distance(p, a, b, c), axis=1)
            out[start:start + rows] = np.where(_winding(p, a, b, c) > 0.5, -nearest, nearest)
        return out.reshape(shape)

    return distance


def _triangle_distance(p, a, b, c):
    """Distance from points p (n, 1, 3) to triangles a, b, c (m, 3): the nearest of the face and its edges."""
    ab, ac = b - a, c - a
    normal = np.cross(ab, ac)
    length = np.linalg.norm(normal, axis=1)
    unit = normal / np.where(length > 0, length, 1.0)[:, None]
    height = np.einsum("nmk,mk->nm", p - a, unit)
    foot = p - height[..., None] * unit
    inside = np.ones(height.shape, dtype=bool)
    for u, v in ((a, b), (b, c), (c, a)):
        inside &= np.einsum("nmk,mk->nm", np.cross(v - u, foot - u), normal) >= 0
    best = np.where(inside & (length > 0), np.abs(height), np.inf)
    for u, v in ((a, b), (b, c), (c, a)):
        edge = v - u
        t = np.clip(np.einsum("nmk,mk->nm", p - u, edge) / np.maximum(np.einsum("mk,mk->m", edge, edge), 1e-300),
                    0.0, 1.0)
        best = np.minimum(best, np.linalg.norm(p - (u + t[..., None] * edge), axis=2))
    return best


def _winding(p, a, b, c):
    """Winding number of the triangles about the points p (n, 1, 3), from the solid angles they subtend."""
    ra, rb, rc = a - p, b - p, c - p
    la, lb, lc = (np.linalg.norm(r, axis=2) for r in (ra, rb, rc))
    triple = np.einsum("nmk,nmk->nm", ra, np.cross(rb, rc))
    below = (la * lb * lc + np.einsum("nmk,nmk->nm", ra, rb) * lc + np.einsum("nmk,nmk->nm", rb, rc) * la
             + np.einsum("nmk,nmk->nm", rc, ra) * lb)
    return np.abs((2.0 * np.arctan2(triple, below)).sum(axis=1) / (4.0 * math.pi))


# ---- settings ----

# How each setting is read: (kind, default, extra), kinds as in the 2D case file, and "triple" (three numbers),
# "position" (a number or null), "positive triple" (three numbers above 0).
_SETTINGS = {
    "size": ("positive triple", (12.0, 8.0, 8.0), None),
    "reference_length": ("positive", 1.0, None),
    "length_unit": ("choice", "m", tuple(LENGTH_UNITS)),
    "physical": ("flag", False, None),
    "fluid": ("choice", "water", tuple(FLUIDS)),
    "inlet_velocity": ("positive", 1.0, None),
    "start_temperature": ("number", 20.0, None),
    "temperature_difference": ("positive", 1.0, None),
    "resolution": ("positive", 16.0, None),
    "reynolds": ("positive", 100.0, None),
    "speed": ("positive", 0.05, None),
    "steps": ("count", 1000, None),
    "chunk": ("count", 500, None),
    "precision": ("choice", "single", PRECISIONS),
    "turbulence": ("choice", "none", TURBULENCE),
    "heat": ("flag", False, None),
    "prandtl": ("positive", 0.71, None),
    "rayleigh": ("number", 0.0, None),
    "buoyancy": ("flag", True, None),
    "down": ("triple", (0.0, -1.0, 0.0), None),
    "field_snapshots": ("count", 4, None),
    "save_slices": ("flag", True, None),
    "slice_xy_z": ("position", None, None),
    "slice_xz_y": ("position", None, None),
    "save_surface": ("flag", True, None),
    "save_volume": ("choice", "coarse", SAVE_VOLUMES),
    "volume_precision": ("choice", "float16", VOLUME_PRECISIONS),
    "reference_area_mode": ("choice", "disc", REFERENCE_AREA_MODES),
}

_BODY_SETTINGS = {
    "name": ("text", "", None),
    "shape": ("choice", "sphere", BODY_SHAPES),
    "center_x": ("number", 0.0, None),
    "center_y": ("number", 0.0, None),
    "center_z": ("number", 0.0, None),
    "diameter": ("positive", 1.0, None),
    "size_y": ("positive", 1.0, None),
    "size_z": ("positive", 1.0, None),
    "corner_radius": ("number", 0.0, None),
    "stl_path": ("text", "", None),
    "motion": ("choice", "fixed", MOTIONS),
    "thermal": ("choice", "conducts", THERMAL_KINDS),
    "temperature_ratio": ("number", 0.0, None),
    "flux_ratio": ("number", 0.0, None),
    "source_ratio": ("number", 0.0, None),
    "conductivity_ratio": ("positive", 1.0, None),
    "capacity_ratio": ("positive", 1.0, None),
}


def _read3(key: str, value, kind: str, extra):
    """One setting's value; the 3D kinds here, the others as the 2D case file reads them."""
    if kind == "position":
        return None if value is None else _read(key, value, "number", None)
    if kind in ("triple", "positive triple"):
        if not isinstance(value, list) or len(value) != 3 or not all(_is_number(v) and math.isfinite(v)
                                                                     for v in value):
            raise ValueError(f'The case setting "{key}" must be a list of three finite numbers; it is '
                             f'{json.dumps(value)}.')
        if kind == "positive triple" and not all(v > 0 for v in value):
            raise ValueError(f'The case setting "{key}" must be three numbers above 0; it is {json.dumps(value)}.')
        return tuple(float(v) for v in value)
    return _read(key, value, kind, extra)


def _settings(prefix: str, data, table: dict) -> dict:
    if not isinstance(data, dict):
        raise ValueError(f'The case setting "{prefix.rstrip(".") or "case"}" must be an object of settings.')
    for key in data:
        if key not in table:
            raise ValueError(f'The case setting "{prefix}{key}" is unknown.')
    return {key: _read3(prefix + key, data[key], kind, extra) if key in data else default
            for key, (kind, default, extra) in table.items()}


def _plain(value):
    return list(value) if isinstance(value, tuple) else value


# ---- records ----

@dataclasses.dataclass(frozen=True)
class Body3DModel:
    """One body of the 3D case model, lengths in the case's unit.

    ``shape`` "sphere" (``diameter``), "box" (edges ``diameter`` along x, ``size_y``, ``size_z``, edges rounded
    by ``corner_radius``) or "stl" (the surface file ``stl_path``, relative to the case file's folder, centred
    on its box and scaled so that its extent along x, or its largest extent when that is 0, is ``diameter``);
    ``center_x``, ``center_y``, ``center_z`` from the box's low corner; the motion and the heat data as the 3D
    solver's body takes them.
    """

    name: str = ""
    shape: str = "sphere"
    center_x: float = 0.0
    center_y: float = 0.0
    center_z: float = 0.0
    diameter: float = 1.0
    size_y: float = 1.0
    size_z: float = 1.0
    corner_radius: float = 0.0
    stl_path: str = ""
    motion: str = "fixed"
    thermal: str = "conducts"
    temperature_ratio: float = 0.0
    flux_ratio: float = 0.0
    source_ratio: float = 0.0
    conductivity_ratio: float = 1.0
    capacity_ratio: float = 1.0

    def display_name(self, number: int) -> str:
        """The body's name for display: its own, or "Body" and its 1-based number."""
        return self.name or f"Body {number}"

    def surface(self, base_dir) -> Surface:
        """The surface file's mesh, read from ``stl_path`` against ``base_dir``."""
        return read_stl(pathlib.Path(base_dir) / self.stl_path)

    def _stl_scale(self, surf: Surface) -> float:
        length = float(surf.size[0]) or float(surf.size.max()) or 1.0
        return self.diameter / length

    def _scaled_stl(self, base_dir):
        surf = self.surface(base_dir)
        return (surf.vertices - surf.center) * self._stl_scale(surf), surf.faces

    def _box_edges(self):
        """The box's edges and the edges of its core without the rounded border."""
        edges = np.array([self.diameter, self.size_y, self.size_z])
        return edges, edges - 2.0 * self.corner_radius

    def frontal_area(self, base_dir) -> float:
        """The area the body shows to a flow along x, in the case's unit squared."""
        if self.shape == "box":
            r = self.corner_radius
            (_, b, c) = self._box_edges()[1]
            return float(b * c + 2.0 * r * (b + c) + math.pi * r * r)
        if self.shape == "stl":
            return _mesh_measures(*self._scaled_stl(base_dir))[2]
        return math.pi * self.diameter ** 2 / 4.0

    def extent_of(self, base_dir) -> tuple:
        """(volume, surface area) of the body in the case's unit."""
        if self.shape == "box":
            r = self.corner_radius
            a, b, c = self._box_edges()[1]
            pairs, edges = a * b + b * c + c * a, a + b + c
            volume = a * b * c + 2.0 * r * pairs + math.pi * r * r * edges + 4.0 / 3.0 * math.pi * r ** 3
            return float(volume), float(2.0 * pairs + 2.0 * math.pi * r * edges + 4.0 * math.pi * r * r)
        if self.shape == "stl":
            volume, area = _mesh_measures(*self._scaled_stl(base_dir))[:2]
            return volume, area
        d = self.diameter
        return math.pi * d ** 3 / 6.0, math.pi * d * d

    def solid(self, base_dir, spacing: float):
        """The solver's sampled shape (lengths over the body's diameter) for a lattice ``spacing`` over the
        diameter; None for a sphere, which the solver knows exactly."""
        from workbench_app.solvers import drovane

        d = self.diameter
        if self.shape == "box":
            edges, core = self._box_edges()
            half, inner, r = edges / (2.0 * d), core / (2.0 * d), self.corner_radius / d

            def distance(x, y, z):
                q = [np.abs(v) - h for v, h in zip((x, y, z), inner)]
                outside = np.sqrt(sum(np.maximum(v, 0.0) ** 2 for v in q))
                return outside + np.minimum(np.maximum(np.maximum(q[0], q[1]), q[2]), 0.0) - r

            volume, area = self.extent_of(base_dir)
            e2 = (edges / d) ** 2
            inertia = np.diag([e2[1] + e2[2], e2[0] + e2[2], e2[0] + e2[1]]) / 12.0
            return drovane.sampled(distance, tuple(-half), tuple(half), spacing, volume / d ** 3, inertia,
                                   float(np.linalg.norm(half)), area / d ** 2)
        if self.shape == "stl":
            vertices, faces = self._scaled_stl(base_dir)
            vertices = vertices / d
            volume, area, _, centroid, inertia = _mesh_measures(vertices, faces)
            if volume == 0.0:
                raise ValueError(f'The surface file "{self.stl_path}" encloses no volume.')
            return drovane.sampled(_mesh_distance(vertices, faces), tuple(vertices.min(axis=0)),
                                   tuple(vertices.max(axis=0)), spacing, volume, inertia,
                                   float(np.linalg.norm(vertices, axis=1).max()), area)
        return None


@dataclasses.dataclass(frozen=True)
class Case3DModel:
    """A 3D case as the workbench saves it. ``Case3DModel.load`` reads a JSON object whose keys are the
    settings below; every setting is optional and takes its default when absent. An unknown key, a value of the
    wrong type or an impossible value raises a ``ValueError`` that names the key.

    - ``size`` [12.0, 8.0, 8.0]: the box's lengths along x, y, z; ``reference_length`` 1.0: the length D over
      which the solver measures lengths; ``length_unit`` "m" ("m", "cm" or "mm").
    - ``physical`` false: whether results are shown in physical units; ``fluid`` "water" ("water" or "air");
      ``inlet_velocity`` 1.0 m/s; ``start_temperature`` 20.0 °C; ``temperature_difference`` 1.0 K (ΔT).
    - ``resolution`` 16.0 nodes per D; ``reynolds`` 100.0; ``speed`` 0.05 (U in lattice units); ``steps`` 1000;
      ``chunk`` 500 (the longest chunk of steps); ``precision`` "single" ("single" or "double");
      ``turbulence`` "none" ("none" or "smagorinsky").
    - ``heat`` false, ``prandtl`` 0.71, ``rayleigh`` 0.0, ``buoyancy`` true, ``down`` [0, −1, 0].
    - ``field_snapshots`` 4: snapshots spread evenly over the run, the last at the last step.
    - ``save_slices`` true, ``slice_xy_z`` and ``slice_xz_y`` null: where the two slices cut z and y (null: at
      the first body's centre, or the middle of the box); ``save_surface`` true: samples on the bodies'
      surfaces; ``save_volume`` "coarse" ("none", "coarse", "finest" or "all"); ``volume_precision`` "float16"
      ("float16" or "float32").
    - ``reference_area_mode`` "disc" ("disc" or "frontal"): the area the bodies' force coefficients refer to.
    - ``sides``: an object with optional keys "left", "right", "bottom", "top", "back", "front", each an object
      of side settings as in the 2D case file; sides not given are those of the 3D solver's default box (an
      inlet on the left, an open right side, the others periodic).
    - ``bodies`` []: a list of objects of the ``Body3DModel`` fields, with the defaults given there.
    """

    size: tuple = (12.0, 8.0, 8.0)
    reference_length: float = 1.0
    length_unit: str = "m"
    physical: bool = False
    fluid: str = "water"
    inlet_velocity: float = 1.0
    start_temperature: float = 20.0
    temperature_difference: float = 1.0
    resolution: float = 16.0
    reynolds: float = 100.0
    speed: float = 0.05
    steps: int = 1000
    chunk: int = 500
    precision: str = "single"
    turbulence: str = "none"
    heat: bool = False
    prandtl: float = 0.71
    rayleigh: float = 0.0
    buoyancy: bool = True
    down: tuple = (0.0, -1.0, 0.0)
    field_snapshots: int = 4
    save_slices: bool = True
    slice_xy_z: float | None = None
    slice_xz_y: float | None = None
    save_surface: bool = True
    save_volume: str = "coarse"
    volume_precision: str = "float16"
    reference_area_mode: str = "disc"
    sides: tuple = DEFAULT_SIDES
    bodies: tuple = ()
    folder: str = "."

    @classmethod
    def load(cls, path) -> "Case3DModel":
        """Reads a case file (see the class docstring); its folder is where the bodies' surface files are."""
        path = pathlib.Path(path)
        text = path.read_text(encoding="utf-8")
        try:
            data = json.loads(text)
        except json.JSONDecodeError as error:
            raise ValueError(f"The case file {path} is not valid JSON: {error}.") from None
        return cls.from_settings(data, folder=str(path.parent))

    @classmethod
    def from_settings(cls, data, folder=".") -> "Case3DModel":
        """The case model made from a mapping of settings, checked as ``load`` checks a file's."""
        if not isinstance(data, dict):
            raise ValueError("A case file must hold one JSON object of settings.")
        values = _settings("", {k: v for k, v in data.items() if k not in ("sides", "bodies")}, _SETTINGS)
        sides_data = data.get("sides", {})
        if not isinstance(sides_data, dict):
            raise ValueError('The case setting "sides" must be an object with keys ' + ", ".join(
                f'"{s}"' for s in SIDES) + ".")
        for name in sides_data:
            if name not in SIDES:
                raise ValueError(f'The case setting "sides.{name}" is unknown.')
        sides = tuple(Side(**_read_record(f"sides.{name}.", sides_data[name], _SIDE_SETTINGS, False))
                      if name in sides_data else DEFAULT_SIDES[k] for k, name in enumerate(SIDES))
        bodies_data = data.get("bodies", [])
        if not isinstance(bodies_data, list):
            raise ValueError('The case setting "bodies" must be a list of bodies.')
        bodies = tuple(Body3DModel(**_settings(f"bodies.{i}.", b, _BODY_SETTINGS)) for i, b in enumerate(bodies_data))
        for i, body in enumerate(bodies):
            if body.shape == "stl" and not body.stl_path:
                raise ValueError(f'The case setting "bodies.{i}.stl_path" must name a surface file for a body of '
                                 'shape "stl".')
            if not 0.0 <= body.corner_radius <= 0.5 * min(body.diameter, body.size_y, body.size_z):
                raise ValueError(f'The case setting "bodies.{i}.corner_radius" must be from 0 to half the '
                                 f'shortest edge; it is {json.dumps(body.corner_radius)}.')
        return cls(**values, sides=sides, bodies=bodies, folder=str(folder))

    # What the worker reads.

    @property
    def width(self) -> float:
        """The box's extent along z."""
        return self.size[2]

    @property
    def height(self) -> float:
        """The box's extent along y."""
        return self.size[1]

    @property
    def length_scale(self) -> float:
        """Metres per case length unit."""
        return LENGTH_UNITS[self.length_unit]

    @property
    def reference_length_m(self) -> float:
        """The reference length D in metres."""
        return self.reference_length * self.length_scale

    def _base_dir(self) -> pathlib.Path:
        """The folder against which the bodies' surface files are read: the case file's."""
        return pathlib.Path(self.folder)

    def fluid_properties(self) -> tuple:
        """(density, dynamic viscosity) of the case's fluid."""
        return FLUIDS[self.fluid]

    def material(self, fluid: str) -> Material:
        """The material data of a fluid."""
        return Material(CONDUCTIVITY[fluid])

    def temperature_scale(self) -> float:
        """ΔT in kelvin: the temperature difference that θ = 1 stands for."""
        return self.temperature_difference

    def side(self, name: str) -> Side:
        return self.sides[SIDES.index(name)]

    def to_dict(self) -> dict:
        """The case's settings as a JSON-ready dict, which ``from_settings`` reads back to an equal model."""
        out = {key: _plain(getattr(self, key)) for key in _SETTINGS}
        out["sides"] = {name: dataclasses.asdict(side) for name, side in zip(SIDES, self.sides)}
        out["bodies"] = [dataclasses.asdict(body) for body in self.bodies]
        return out

    def validate(self) -> None:
        """Raises a ValueError with the reason when the case cannot run, the solver case's own checks included; a
        body's surface file is read here, so that one that is missing or unreadable fails before the run."""
        for i, body in enumerate(self.bodies):
            centre = (body.center_x, body.center_y, body.center_z)
            if not all(0.0 < c < s for c, s in zip(centre, self.size)):
                raise ValueError(f"{body.display_name(i + 1)}: its centre must lie inside the box.")
            if body.shape == "stl" and _mesh_measures(*body._scaled_stl(self._base_dir()))[0] == 0.0:
                raise ValueError(f'{body.display_name(i + 1)}: the surface file "{body.stl_path}" encloses no '
                                 'volume.')
        for key, axis in (("slice_xy_z", 2), ("slice_xz_y", 1)):
            position = getattr(self, key)
            if position is not None and not 0.0 <= position <= self.size[axis]:
                raise ValueError(f'The case setting "{key}" must lie in the box, from 0 to {self.size[axis]}.')
        self.to_solver_case(build_solids=False).validate()

    def to_solver_case(self, build_solids: bool = True):
        """The 3D solver's ``Case3D``: lengths over D, the bodies in the model's order, their shapes sampled for
        the lattice when ``build_solids`` is true (spheres otherwise)."""
        from workbench_app.solvers import drovane

        ref = self.reference_length
        bodies = []
        for body in self.bodies:
            spacing = ref / (self.resolution * body.diameter)
            solid = body.solid(self._base_dir(), spacing) if build_solids else None
            bodies.append(drovane.Body3D(
                (body.center_x / ref, body.center_y / ref, body.center_z / ref), diameter=body.diameter / ref,
                solid=solid, motion=body.motion, thermal=body.thermal, temperature_ratio=body.temperature_ratio,
                flux_ratio=body.flux_ratio, source_ratio=body.source_ratio,
                conductivity_ratio=body.conductivity_ratio, capacity_ratio=body.capacity_ratio))
        return drovane.Case3D(
            size=tuple(s / ref for s in self.size), sides=self.sides, bodies=tuple(bodies),
            resolution=self.resolution, reynolds=self.reynolds, speed=self.speed, turbulence=self.turbulence,
            precision=self.precision, steps=self.steps, chunk=self.chunk, heat=self.heat, buoyancy=self.buoyancy,
            prandtl=self.prandtl, rayleigh=self.rayleigh, down=self.down)

    def memory(self) -> int:
        """The bytes a run of the case needs, as the solver case estimates them (its sampled shapes included)."""
        return int(self.to_solver_case().memory())


