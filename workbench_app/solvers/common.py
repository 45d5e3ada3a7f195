"""Common solver services: events to the application, the compute device, out-of-memory test, contact, surface law.

Stand-in for the application's module. This build computes on the CPU, so the compute device is the machine's
processor with its physical memory. The surface law is the volume fraction of a lattice cell cut by a plane
surface: it falls linearly from 1 to 0 across the cell and is one half exactly at the surface, so the fluid stops
where the surface is rather than at the nearest node. The 2D solver passes a second rate that widens the ramp to
that many spacings, keeping the half-way point on the surface; the viscosity does not move it.
"""

from __future__ import annotations

import dataclasses
import json
import math
import os
import sys

import numpy as np

from workbench_app.solvers import _services

MEMORY_SHARE = 0.75
"""Share of the compute device's memory that a run may take."""

CONTACT_ITERATIONS = 4
"""Passes of the contact projection per step."""


@dataclasses.dataclass(frozen=True)
class Device:
    """A compute device: its name and its memory in bytes."""

    name: str
    memory: int


def _processor_name() -> str:
    try:
        with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return os.uname().machine or "CPU"


def _physical_memory() -> int:
    try:
        return int(os.sysconf("SC_PAGE_SIZE")) * int(os.sysconf("SC_PHYS_PAGES"))
    except (ValueError, OSError, AttributeError):
        return 0


def devices() -> list[Device]:
    """The compute devices of this build: the processor, with the threads a run uses and the physical memory."""
    return [Device(f"CPU ({_processor_name()}, {_services.threads()} threads)", _physical_memory())]


def device_memory(device) -> int:
    """Memory of a compute device in bytes."""
    return int(device.memory)


def _plain(value):
    if isinstance(value, np.generic):
        return value.item()
    if isinstance(value, np.ndarray):
        return value.tolist()
    raise TypeError(f"An event field of type {type(value).__name__} cannot be sent.")


def emit(event: str, **fields) -> None:
    """Sends one event to the application: one JSON object on one line of standard output, flushed."""
    line = json.dumps({"event": event, **fields}, default=_plain, ensure_ascii=False)
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def out_of_memory(error) -> bool:
    """Whether an exception means the run ran out of memory (a MemoryError, as native allocations raise)."""
    try:
        return isinstance(error, MemoryError)
    except Exception:  # an exotic object whose class check fails is not an out-of-memory error
        return False


def keep_apart(centers, velocities, reach, lightness, gap_fraction, gap_nodes, walls):
    """Keeps moving bodies a gap apart from each other and from solid walls.

    ``centers`` and ``velocities`` are bodies × axes (2 or 3 axes), ``reach`` each body's largest surface distance
    from its centre, ``lightness`` 1/mass of free bodies and 0 for others, ``walls`` a pair (low limits, high
    limits) per axis (±infinity where there is no solid side). Two bodies touch when their centres are closer than
    the sum s of their reaches plus ``gap_nodes`` + ``gap_fraction`` × s; a body touches a wall when its centre is
    closer than its reach plus ``gap_nodes`` + ``gap_fraction`` × reach. Touching bodies are pushed apart, shared
    by lightness, and lose the velocity with which they approach. Returns (push, velocities) of the input's
    shapes; a body of lightness 0 gets push 0 and its own velocity back.
    """
    return _services.keep_apart(np.asarray(centers), velocities, reach, lightness, float(gap_fraction),
                                float(gap_nodes), walls)


# Where a force-driven plane channel's fluid stops, in spacings beyond the middle of a one-spacing ramp from
# fraction 1 to 0 (into the solid; negative: before it, in the fluid), as c0 + c1·√ν + c2·ν over the lattice
# viscosity ν, the mean over eight places of the wall between two nodes (bench/sphere_forces3d.py wall). The
# coupling lets the fluid into the ramp by about √ν, and holds it a little before the middle of the ramp when ν
# is small. Fitted for relaxation times 0.505 to 1.7 within 0.003 spacings.
STOP = (-0.4776, 1.9415, -0.3083)


def surface_law(viscosity, rate=None):
    """The solid fraction near a body's surface: (distances in lattice spacings, increasing; fractions from 1 to 0).

    Interpolated linearly, end values beyond the ends. ``rate`` (the 2D solver's ghost rate) sets the width of the
    ramp in spacings, and the fraction is one half at the surface. Without it (the 3D run) the ramp is one spacing
    wide and moved off the surface by how far the fluid would stop beyond its middle at this viscosity, so that
    the fluid stops at the surface.
    """
    if rate is None:
        root = math.sqrt(max(float(viscosity), 0.0))
        middle = STOP[0] + STOP[1] * root + STOP[2] * root * root
        return np.array([middle - 0.5, middle, middle + 0.5]), np.array([1.0, 0.5, 0.0])
    width = float(rate)
    if not width > 0.0:
        raise ValueError("The surface law's rate must be above zero.")
    half = 0.5 * width
    return np.array([-half, 0.0, half]), np.array([1.0, 0.5, 0.0])
