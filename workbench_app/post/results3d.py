"""The 3D results archive's member writers and the samplers of a run's flow at its snapshots.

Stand-in for the application's module. Places are over D in the box frame: node i of a block along an axis lies
at (i + shift) / resolution (the block's ``shift`` and ``resolution``). A block's flow is its ``FlowFields``:
item 0 the excess density, items 1 to 3 the velocity in the block's lattice units. The samplers give velocities
over U and the pressure p = (ρ − 1)·c_s² / U² (over ρU², c_s² = 1/3), as float32 unless a type is asked for.
"""

from __future__ import annotations

import json
import math

import numpy as np

SOUND_SQUARED = 1.0 / 3.0
"""The lattice's squared speed of sound, which turns excess density into pressure."""


# ---- archive members ----

def write_npy_entry(archive, name: str, array) -> None:
    """Stores ``array`` as the .npy member ``name`` of the zip archive open for writing; never pickled."""
    with archive.open(name, "w", force_zip64=True) as stream:
        np.lib.format.write_array(stream, np.asanyarray(array), allow_pickle=False)


def write_json_entry(archive, name: str, value) -> None:
    """Stores ``value`` as the JSON member ``name``; a number that is not finite is refused, not written."""
    archive.writestr(name, json.dumps(value, allow_nan=False, ensure_ascii=False, indent=1))


# ---- geometry ----

def quat_to_matrix(q) -> np.ndarray:
    """The 3 × 3 rotation matrix of a unit quaternion (w, x, y, z): a body-frame vector v turns into R v."""
    w, x, y, z = (float(v) for v in q)
    return np.array([
        [1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y)],
        [2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x)],
        [2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y)],
    ])


def _node_place(block, axis: int, position: float) -> float:
    """The fractional node index along ``axis`` of a place over D."""
    return position * float(block.resolution) - float(block.shift[axis])


def _layer(block, axis: int, position: float):
    """(first node plane, share of the next) of the plane across ``axis`` at ``position`` over D, in the block's
    grid; None when the plane lies outside the region's nodes."""
    first, end = block.region[axis]
    at = _node_place(block, axis, position)
    if not first <= at <= end - 1:
        return None
    low = min(int(math.floor(at)), end - 2) if end - first > 1 else first
    return low, at - low


def _plane(values, block, axis: int, position: float):
    """Values over a block's region in the plane across ``axis`` at ``position`` over D: linear between the two
    node planes around it, as float32. None when the plane lies outside the region's nodes."""
    layer = _layer(block, axis, position)
    if layer is None:
        return None
    low, share = layer
    first = block.region[axis][0]
    values = np.asarray(values)

    def at(k):
        return np.take(values, k - first, axis=axis).astype(np.float64)

    out = at(low) if share == 0.0 else (1.0 - share) * at(low) + share * at(low + 1)
    return out.astype(np.float32)


def _region(array, block):
    return np.asarray(array)[tuple(slice(a, b) for a, b in block.region)]


def _trilinear(array, block, points) -> np.ndarray:
    """A block array interpolated at places (n, 3) over D, trilinear between the grid's nodes, clamped to it."""
    values = np.asarray(array, dtype=np.float64)
    grid = np.array(values.shape)
    at = np.asarray(points, dtype=np.float64) * float(block.resolution) - np.asarray(block.shift, dtype=np.float64)
    at = np.clip(at, 0.0, grid - 1.0)
    low = np.minimum(np.floor(at).astype(np.int64), np.maximum(grid - 2, 0))
    share = at - low
    out = np.zeros(len(at))
    for corner in range(8):
        offset = np.array([(corner >> k) & 1 for k in range(3)])
        index = np.minimum(low + offset, grid - 1)
        weight = np.prod(np.where(offset == 1, share, 1.0 - share), axis=1)
        out += weight * values[index[:, 0], index[:, 1], index[:, 2]]
    return out


# ---- snapshot samplers ----

def temperatures(temperature, blocks) -> list:
    """θ over every block's whole grid, in block-number order, fetched once to the host."""
    return [np.asarray(temperature(number)) for number in range(len(blocks))]


def extract_slab_slice(flows, blocks, number: int, axis: int, position: float, speed: float):
    """The flow of block ``number`` in the plane across ``axis`` at ``position`` over D, on the block's region, with
    its children's means where they lie (as the volumes with ``fill_children``): (u, v, w, p), velocities over U and
    the pressure over ρU²; None when the plane misses the block."""
    block = blocks[number]
    if _layer(block, axis, position) is None:
        return None
    excess, velocity = _view(flows, blocks, number, speed, True)
    pressure = _plane(excess, block, axis, position) * np.float32(SOUND_SQUARED / speed ** 2)
    return (*[_plane(v, block, axis, position) for v in velocity], pressure.astype(np.float32))


def slab_of(array, block, axis: int, position: float):
    """A block array (its whole grid) in the plane across ``axis`` at ``position`` over D, cut like
    ``extract_slab_slice``; None when the plane misses the block."""
    return _plane(_region(array, block), block, axis, position)


def sample_surface_fields(flows, blocks, number: int, points, normals, speed: float):
    """Pressure over ρU² and speed over U at a body's surface points (n, 3 over D) of block ``number``: taken one
    node spacing out along the unit normals, in the fluid next to the surface rather than in the body's layer."""
    block, fields = blocks[number], flows[number]
    probes = np.asarray(points, dtype=np.float64) + np.asarray(normals, dtype=np.float64) / float(block.resolution)
    excess = _trilinear(fields[0], block, probes)
    velocity = [_trilinear(fields[k], block, probes) for k in (1, 2, 3)]
    speed_there = np.sqrt(sum(v * v for v in velocity)) / speed
    return (excess * SOUND_SQUARED / speed ** 2).astype(np.float32), speed_there.astype(np.float32)


def surface_temperature(array, block, points, normals, conducts: bool):
    """θ at a body's surface points (n, 3 over D): at the points themselves for a body that conducts (the heat is
    solved inside it), else one node spacing out along the normals, in the fluid."""
    probes = np.asarray(points, dtype=np.float64)
    if not conducts:
        probes = probes + np.asarray(normals, dtype=np.float64) / float(block.resolution)
    return _trilinear(array, block, probes).astype(np.float32)


def extract_block_volume(flows, blocks, number: int, speed: float, dtype=np.float32, fill_children=False):
    """The flow of block ``number`` on its region: (u, v, w, p, origin), velocities over U and the pressure over
    ρU² in ``dtype``, origin the region's first node in the block's grid. With ``fill_children`` the part that each
    child block covers holds the mean of that child's own values over each 2 × 2 × 2 group of its nodes (filled
    from its children in turn), as the run's field view shows it."""
    excess, velocity = _view(flows, blocks, number, speed, fill_children)
    origin = [int(first) for first, _ in blocks[number].region]
    pressure = excess * excess.dtype.type(SOUND_SQUARED / speed ** 2)
    return (*[v.astype(dtype) for v in velocity], pressure.astype(dtype), origin)


def _view(flows, blocks, number, speed, fill):
    """Excess density and velocity over U of a block's region in the run's float type, children averaged in when
    ``fill``."""
    block = blocks[number]
    excess = np.array(flows[number][0])
    real = excess.dtype.type
    found = [excess] + [np.asarray(flows[number][k]) / real(speed) for k in (1, 2, 3)]
    if fill:
        for child in block.children:
            excess, velocity = _view(flows, blocks, child, speed, True)
            box = tuple(slice(a, b) for a, b in blocks[child].covered)
            for target, values in zip(found, [excess, *velocity]):
                n = values.shape
                target[box] = values.reshape(n[0] // 2, 2, n[1] // 2, 2, n[2] // 2, 2).mean(axis=(1, 3, 5))
    region = tuple(slice(a, b) for a, b in block.region)
    return found[0][region], [v[region] for v in found[1:]]
