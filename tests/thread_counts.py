"""The printed results of a script run in fresh processes at several thread counts."""

import os
import subprocess
import sys


def outputs_at(code, counts=(1, 3, 8)):
    """The set of what `code` prints when run with each number of OpenMP threads in `counts`."""
    printed = set()
    for threads in counts:
        out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                             env={**os.environ, "OMP_NUM_THREADS": str(threads)}, check=True)
        printed.add(out.stdout.strip())
    return printed
