// The worker's mesh functions on NumPy arrays and the case model's body records.
#pragma once

#include <pybind11/pybind11.h>

#include "meshes/meshes.hpp"

namespace ylvara::ostrine {

// A mesh as the tuple (verts (N, 3) float32, faces (M, 3) int32, normals (N, 3) float32).
pybind11::tuple mesh_record(const Mesh& mesh);

// The surface mesh of one body of the case model, in case length units about its centre (see module docs).
pybind11::tuple body_surface_mesh(const pybind11::object& body, const pybind11::object& base_dir);

void register_meshes(pybind11::module_& m);

}  // namespace ylvara::ostrine
