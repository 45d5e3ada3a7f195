"""Post-processing services of the application."""
