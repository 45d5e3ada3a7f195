"""Solver modules of the workbench: native extension modules and the common solver services."""
