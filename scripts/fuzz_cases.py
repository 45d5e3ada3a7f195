#!/usr/bin/env python3
"""Seeded fuzzer of the 2D worker: mutated example cases, each solved by a worker process, every outcome judged.

Each mutation starts from one of examples/*.json made short (a small lattice, a few dozen steps), changes one or
more settings to hostile values, or the file's bytes, and runs ``python3 -m workbench_app.solvers tilmore`` on it.
A run fails the fuzzer when the worker

- ends by a signal, or with a status other than 0 after "complete" or 1 after exactly one "error" event;
- prints an internal text (a cast error, a pybind11 or C++ name, a sanitizer report) or an error event without
  a message;
- leaves anything but its output beside it (a staging folder), or changes the output after a failed run;
- does not end within --timeout seconds: then it is sent SIGINT, and must end within a few seconds without a
  staging folder left behind (a long but sound run is fine; one that ignores the interruption is a hang).

Usage: scripts/fuzz_cases.py [--seed N] [--count N] [--budget SECONDS] [--jobs N] [--root CHECKOUT]
The exit status is 0 when every run was sound, 1 otherwise; each failure is printed with its case file kept in
the folder named by --keep (default: a temporary folder).
"""

from __future__ import annotations

import argparse
import concurrent.futures
import copy
import json
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
OLD = b"an older result"
INTERNAL = ("Unable to cast", "pybind11", "error_already_set", "std::", "AddressSanitizer", "runtime error:",
            "Internal error", "Segmentation fault", "core dumped")

HOSTILE = [0, -1, 1, 2, 0.5, -0.0, 1e-300, 1e20, 1e300, 1e308, -1e308, 2**31, 2**62, 2**63, 2**64, -2**63,
           int("9" * 300), "NaN", "Infinity", "", "x" * 10000, "left", None, True, False, [], {}, [1, 2],
           [1e300, -1e300], [[0, 0], [1, 0]], {"kind": "wall"}]
SETTINGS = ["width", "height", "resolution", "inlet_speed", "reynolds", "precision", "collision_model",
            "body_method", "contact_model", "gap_fraction", "gap_nodes", "gravity_number", "gravity_direction",
            "initial_velocity", "pressure_reference", "pressure_x", "pressure_y", "heat", "prandtl", "rayleigh",
            "buoyancy", "steps", "update_every", "snapshot_steps", "save_velocity", "save_pressure", "boundaries"]
BODY_SETTINGS = ["center_x", "center_y", "diameter", "shape", "outline", "motion", "rotates", "thermal",
                 "reduced_velocity", "mass_ratio", "damping_ratio", "prescribed_amplitude", "prescribed_frequency",
                 "prescribed_direction", "temperature_ratio", "flux_ratio", "conductivity_ratio", "capacity_ratio",
                 "source_ratio"]
SIDE_SETTINGS = ["kind", "speed", "direction", "profile", "pressure_coefficient", "heating", "temperature_ratio",
                 "flux_ratio"]
CHOICES = {"kind": ["wall", "slip", "inlet", "outlet", "stream", "periodic"], "motion": ["fixed", "spring",
           "prescribed", "free"], "shape": ["circle", "outline"], "heating": ["temperature", "flux", "outflow",
           "periodic", "insulated"], "body_method": ["markers", "brinkman"], "precision": ["single", "double"]}


def short(case: dict) -> dict:
    """An example made quick to run: a coarse lattice, 24 steps in chunks of 8, snapshots at 12 and 24."""
    case = copy.deepcopy(case)
    case["resolution"] = min(case.get("resolution", 20), 8 if case.get("bodies") else 6)
    case.update(steps=24, update_every=8, snapshot_steps=[12, 24])
    return case


def mutate_value(rng: random.Random, value):
    roll = rng.random()
    if isinstance(value, (int, float)) and not isinstance(value, bool) and roll < 0.4:
        return rng.choice([value * 10, value * 1e6, -value, value + 1, value / 1e6, value * 1e300])
    return copy.deepcopy(rng.choice(HOSTILE))


def change_setting(rng: random.Random, record, keys) -> None:
    """One setting of a side or body record set to another choice of its kind or to a hostile value."""
    if not isinstance(record, dict):
        return
    key = rng.choice(keys)
    if key in CHOICES and rng.random() < 0.6:
        record[key] = rng.choice(CHOICES[key])
    else:
        record[key] = mutate_value(rng, record.get(key, 1.0))


def mutate(rng: random.Random, case: dict) -> dict:
    """One to three changes to the settings: a hostile value, a removed or unknown key, a choice swapped."""
    case = copy.deepcopy(case)
    for _ in range(rng.randint(1, 3)):
        target = rng.random()
        if target < 0.45:
            key = rng.choice(SETTINGS)
            case[key] = mutate_value(rng, case.get(key, 1.0))
        elif target < 0.65:
            sides = case.setdefault("sides", {})
            if isinstance(sides, dict):
                change_setting(rng, sides.setdefault(rng.choice(["left", "right", "bottom", "top"]), {}),
                               SIDE_SETTINGS)
        elif target < 0.85:
            bodies = case.setdefault("bodies", [])
            if not isinstance(bodies, list):
                continue
            if not bodies or rng.random() < 0.2:
                width = case.get("width")
                bodies.append({"center_x": rng.uniform(0, width if isinstance(width, (int, float)) else 8),
                               "center_y": 0.5})
            change_setting(rng, rng.choice(bodies), BODY_SETTINGS)
        elif target < 0.93:
            if case:
                case.pop(rng.choice(sorted(case)), None)
        else:
            case[rng.choice(["spam", "Steps", "width "])] = 1
    return case


def mutate_bytes(rng: random.Random, text: str) -> bytes:
    """A damaged file: truncated, with bytes flipped or inserted, deeply nested, or in another encoding."""
    raw = text.encode("utf-8")
    roll = rng.random()
    if roll < 0.25:
        return raw[:rng.randrange(len(raw))]
    if roll < 0.5:
        damaged = bytearray(raw)
        for _ in range(rng.randint(1, 4)):
            damaged[rng.randrange(len(damaged))] = rng.randrange(256)
        return bytes(damaged)
    if roll < 0.65:
        at = rng.randrange(len(raw))
        return raw[:at] + bytes(rng.randrange(256) for _ in range(rng.randint(1, 16))) + raw[at:]
    if roll < 0.8:
        depth = rng.choice([100, 10000, 100000])
        return ('{"steps": ' + "[" * depth + "]" * depth + "}").encode()
    return text.encode(rng.choice(["utf-16", "utf-16-le", "utf-32", "latin-1"]), errors="replace")


def judge(case_file: pathlib.Path, folder: pathlib.Path, root: pathlib.Path, timeout: float) -> str | None:
    """Runs one worker on the case file and returns what went wrong, or None when the outcome was sound."""
    output = folder / "out.npz"
    output.write_bytes(OLD)
    # One thread per worker: several workers run side by side, and results do not depend on the thread count.
    env = {**os.environ, "OMP_NUM_THREADS": os.environ.get("OMP_NUM_THREADS", "1")}
    worker = subprocess.Popen([sys.executable, "-m", "workbench_app.solvers", "tilmore", str(case_file), str(output)],
                              cwd=root, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    interrupted = False
    try:
        out, err = worker.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        interrupted = True
        worker.send_signal(signal.SIGINT)
        try:
            out, err = worker.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            worker.kill()
            worker.communicate()
            return "hang: the worker did not end within 10 s of SIGINT"
    left = sorted(p.name for p in folder.iterdir() if p.name not in ("out.npz", case_file.name))
    if left:
        return f"left behind: {left}"
    for text in INTERNAL:
        if text in out or text in err:
            return f"internal text {text!r} in the output: {(out + err)[-600:]}"
    try:
        events = [json.loads(line) for line in out.splitlines()]
    except json.JSONDecodeError:
        return f"a line of standard output is not an event: {out[-300:]!r}"
    names = [e.get("event") for e in events]
    status = worker.returncode
    if interrupted and "complete" not in names and "error" not in names:
        # Interrupted before it ended: nothing reported, the old output kept.
        return None if output.read_bytes() == OLD else "an interrupted run replaced the output"
    if status < 0:
        return f"ended by signal {-status}: {err[-600:]}"
    if status == 0:
        if not names or names[-1] != "complete" or "error" in names:
            return f"status 0 without a final complete: {names}"
        return None
    if status == 1:
        if names.count("error") != 1 or names[-1] != "error" or "complete" in names:
            return f"status 1 without exactly one final error event: {names}, {err[-300:]!r}"
        message = events[-1].get("message")
        if not isinstance(message, str) or not message.strip():
            return "an error event without a message"
        if output.read_bytes() != OLD:
            return "a failed run changed the output"
        return None
    return f"status {status}: {names}, {err[-300:]!r}"


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--count", type=int, default=300)
    parser.add_argument("--budget", type=float, default=120.0, help="seconds; mutations beyond it are not started")
    parser.add_argument("--timeout", type=float, default=20.0, help="seconds before a run is interrupted")
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--root", type=pathlib.Path, default=ROOT, help="checkout whose worker is run")
    parser.add_argument("--keep", type=pathlib.Path, default=None, help="folder for the failing case files")
    args = parser.parse_args(argv)

    rng = random.Random(args.seed)
    examples = [json.loads(p.read_text(encoding="utf-8")) for p in sorted((ROOT / "examples").glob("*.json"))]
    work = pathlib.Path(tempfile.mkdtemp(prefix="fuzz-cases-"))
    keep = args.keep or work
    jobs = []
    for n in range(args.count):
        base = short(rng.choice(examples))
        folder = work / f"{n:04d}"
        folder.mkdir()
        path = folder / "case.json"
        if rng.random() < 0.2:
            path.write_bytes(mutate_bytes(rng, json.dumps(base)))
        else:
            path.write_text(json.dumps(mutate(rng, base)), encoding="utf-8")
        jobs.append((n, path, folder))

    started = time.monotonic()
    failures, done, skipped = [], 0, 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        def run(job):
            n, path, folder = job
            if time.monotonic() - started > args.budget:
                return n, path, "skipped"
            return n, path, judge(path, folder, args.root, args.timeout)

        for n, path, verdict in pool.map(run, jobs):
            if verdict == "skipped":
                skipped += 1
                continue
            done += 1
            if verdict is not None:
                kept = keep / f"failing-{n:04d}.json"
                keep.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(path, kept)
                failures.append(f"mutation {n} ({kept}): {verdict}")
    for line in failures:
        print(line)
    print(f"fuzz_cases: seed {args.seed}, {done} runs in {time.monotonic() - started:.0f} s, {skipped} skipped "
          f"beyond the budget, {len(failures)} failed")
    if not failures and args.keep is None:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
