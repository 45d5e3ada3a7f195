"""Runs a solver module's command-line worker: ``python3 -m workbench_app.solvers MODULE ARGUMENTS...``.

Extension modules cannot be started with ``-m`` themselves, so this calls the module's ``main`` with the arguments.
The exit status is the worker's: 0 after a finished run, 1 after an error, 2 on a usage error.
"""

import importlib
import sys

WORKERS = ("tilmore", "ostrine")


def run(argv: list[str]) -> int:
    """Starts the worker named by ``argv[0]`` with the remaining arguments and returns its exit status."""
    if not argv or argv[0] not in WORKERS:
        sys.stderr.write(f"usage: python3 -m workbench_app.solvers {{{','.join(WORKERS)}}} ARGUMENTS...\n")
        return 2
    module = importlib.import_module(f"workbench_app.solvers.{argv[0]}")
    if not hasattr(module, "main"):
        sys.stderr.write(f"The {argv[0]} worker is not available in this build.\n")
        return 1
    try:
        status = module.main(argv[1:])
    except SystemExit as stop:
        status = stop.code
    if status is None:
        return 0
    return status if isinstance(status, int) else 1


if __name__ == "__main__":
    sys.exit(run(sys.argv[1:]))
