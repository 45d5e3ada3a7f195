"""Application services that the solvers call: case vocabulary, shapes, surfaces and heat floors."""
