"""Solver modules of the workbench: native extension modules and the common solver services.

The modules' threads wait for each other at the end of every parallel loop. A waiting thread that sleeps costs a
wake-up at the next loop (on the development machine about 0.7 ms a parallel region, more than a whole small step
takes); one that spins for long keeps its core from a thread that still has work when other programs load the
machine, and a step then takes many times longer. So, unless the user chose otherwise, waiting threads spin
briefly (GOMP_SPINCOUNT=5000, about a tenth of a millisecond), which bridges the gaps between the loops of a step,
and then sleep. The OpenMP runtime reads this setting once, when the first module of this package loads it.
"""

import os

if "OMP_WAIT_POLICY" not in os.environ and "GOMP_SPINCOUNT" not in os.environ:
    os.environ["GOMP_SPINCOUNT"] = "5000"
