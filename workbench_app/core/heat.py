"""Floors of the lattice heat diffusivity.

Stand-in for the application's module. Advection-dominated heat on a lattice stays stable and free of wiggles
while the cell Péclet number u·Δx/D is at most about 20; with a turbulence model the resolved gradients are
steeper, so the floor is twice as high.
"""

LEAST_SPREAD = 0.05
"""Least lattice heat diffusivity per unit of lattice speed without a turbulence model (cell Péclet number 20)."""


def least_spread(turbulent: bool = False) -> float:
    """The least lattice heat diffusivity per unit of lattice speed; doubled when a turbulence model is on."""
    return 2.0 * LEAST_SPREAD if turbulent else LEAST_SPREAD
