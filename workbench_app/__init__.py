"""The workbench application's package: the solver modules and the application services they call."""
