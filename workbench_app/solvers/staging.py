"""The staging of a worker's results beside its output, shared by the 2D and 3D workers.

A results archive is written into a staging folder beside its output path and reaches the output in one replace.
The folder's name says what it is and whose it was: ``.<output name>.staging-<process id>-<random>``. A folder of
that name left by a worker that was killed outright (SIGKILL cannot be caught) is recognisable, and the next run
to the same output removes it once its process is gone. ``check_output`` refuses, before a run starts, an output
path that the final replace could never fill.
"""

from __future__ import annotations

import os
import re
import shutil
import tempfile
from pathlib import Path

STAGED = "results.npz"
"""Name of the staged archive inside the staging folder."""

_MARK = ".staging-"
_NAME_ROOM = 120
"""Characters of the output's name kept in the staging folder's name, leaving room for the rest below NAME_MAX."""


def _root(target: Path) -> str:
    return "." + target.name[:_NAME_ROOM] + _MARK


def _alive(pid: int) -> bool:
    if pid == os.getpid():
        return True
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:  # another user's process
        return True
    except OverflowError:
        return False
    return True


def _is_dir(path: Path) -> bool:
    try:
        return path.is_dir()
    except OSError:  # a name too long to look up, for one
        return False


def remove_stale(target) -> list[Path]:
    """Removes the staging folders beside ``target`` that were left by processes that no longer run.

    Only folders named as this module names them for this output, holding nothing but files (a staged archive),
    are removed; anything else is left alone. Returns the folders removed.
    """
    target = Path(target)
    pattern = re.compile(re.escape(_root(target)) + r"(\d+)-[A-Za-z0-9_]+")
    removed = []
    try:
        entries = list(os.scandir(target.parent))
    except OSError:
        return removed
    for entry in entries:
        found = pattern.fullmatch(entry.name)
        if not found or not entry.is_dir(follow_symlinks=False) or _alive(int(found.group(1))):
            continue
        folder = Path(entry.path)
        try:
            if all(p.is_file() and not p.is_symlink() for p in folder.iterdir()):
                shutil.rmtree(folder)
                removed.append(folder)
        except OSError:
            pass
    return removed


def make_folder(target) -> str:
    """A new staging folder beside ``target`` (stale ones of the same output removed first); its path as text."""
    target = Path(target)
    remove_stale(target)
    return tempfile.mkdtemp(prefix=f"{_root(target)}{os.getpid()}-", dir=target.parent)


def check_output(output, case_file=None) -> None:
    """Raises a ValueError when ``output`` cannot receive a results archive, before any work is done.

    Refused: an empty path, a folder, a path whose name or whole length the system cannot hold, a parent folder
    that does not exist, and the case file itself (which the results would overwrite).
    """
    text = os.fspath(output)
    if text == "" or text.strip() == "":
        raise ValueError("The output path is empty. Give the path of the results file to write.")
    target = Path(text)
    parent = target.parent
    try:
        name_max = os.pathconf(parent if _is_dir(parent) else ".", "PC_NAME_MAX")
        path_max = os.pathconf(parent if _is_dir(parent) else ".", "PC_PATH_MAX")
    except (OSError, ValueError):
        name_max, path_max = 255, 4096
    if len(os.fsencode(target.name)) > name_max or len(os.fsencode(os.path.abspath(text))) >= path_max:
        raise ValueError(f"The output path is too long: a file name may have at most {name_max} bytes and a path "
                         f"{path_max - 1}. Give a shorter path.")
    if _is_dir(target) or text.endswith(os.sep):
        raise ValueError(f'The output "{text}" is a folder. Give the path of the results file to write.')
    if not _is_dir(parent):
        raise ValueError(f'The folder "{parent}" of the output does not exist. Create it or give another path.')
    if case_file is not None:
        case = Path(os.fspath(case_file))
        same = os.path.abspath(case) == os.path.abspath(target)
        if not same and case.exists() and target.exists():
            same = os.path.samefile(case, target)
        if same:
            raise ValueError(f'The output "{text}" is the case file. Give another path for the results, so that the '
                             "case is kept.")
