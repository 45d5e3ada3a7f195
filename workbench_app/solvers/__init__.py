"""Solver modules of the workbench: native extension modules and the common solver services.

The modules' threads wait for each other at the end of every parallel loop. A waiting thread that spins keeps its
core from a thread that still has work when other programs load the machine, and a step then takes many times
longer; so, unless the user chose otherwise, waiting threads sleep. The OpenMP runtime reads this setting once,
when the first module of this package loads it.
"""

import os

if "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ:
    os.environ["OMP_WAIT_POLICY"] = "PASSIVE"
