// Bindings of the body surface meshes: conversion to and from NumPy in one place, then the core's functions.
#include "bindings.hpp"

#include <pybind11/numpy.h>

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>

namespace py = pybind11;
using namespace pybind11::literals;

namespace ylvara::ostrine {

namespace {

// Row-major and contiguous, converting the element type if needed, so the code below can walk
// data() as one flat run.
template <class T>
using Array = py::array_t<T, py::array::c_style | py::array::forcecast>;

// Copies a flat list into a new array of shape (n, 3), so the result does not depend on the
// vector's lifetime. The length must be a multiple of three, as the shape is cut to whole rows
// while the copy writes every value.
template <class T>
py::array_t<T> rows_of_three(const std::vector<T>& values) {
  py::array_t<T> out({py::ssize_t(values.size() / 3), py::ssize_t(3)});
  std::copy(values.begin(), values.end(), out.mutable_data());
  return out;
}

// An (n, 3) array of any numeric type as T, row-major; `what` names it in the error.
template <class T>
Array<T> three_columns(const py::handle& values, const char* what) {
  // Going through asarray lets plain nested lists in as well. A failed conversion leaves an empty
  // handle instead of throwing, which is why the next test asks for that before it looks at the
  // shape.
  Array<T> out = Array<T>::ensure(py::module_::import("numpy").attr("asarray")(values));
  if (!out || out.ndim() != 2 || out.shape(1) != 3)
    throw py::value_error(std::string("The ") + what + " must be an array of rows of three numbers.");
  return out;
}

// Takes a flat array only: a single row of shape (1, 3) is refused.
Array<double> three_numbers(const py::handle& values, const char* what) {
  Array<double> out = Array<double>::ensure(py::module_::import("numpy").attr("asarray")(values));
  if (!out || out.ndim() != 1 || out.shape(0) != 3)
    throw py::value_error(std::string("The ") + what + " must be three numbers.");
  return out;
}

// Triangle indices as int32: indices beyond 32 bits are refused rather than wrapped.
std::vector<std::int32_t> face_indices(const py::handle& faces) {
  // Read at 64 bits first, since a direct conversion to 32 bits could wrap before the range test
  // saw the value. That test is about width alone: 2147483648 is refused here, while -1 passes on.
  const Array<std::int64_t> wide = three_columns<std::int64_t>(faces, "triangles");
  std::vector<std::int32_t> out(std::size_t(wide.size()));
  const std::int64_t* data = wide.data();
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (data[k] < std::numeric_limits<std::int32_t>::min() || data[k] > std::numeric_limits<std::int32_t>::max())
      throw py::value_error("A triangle names vertex " + std::to_string(data[k]) + ", beyond 32-bit indices.");
    out[k] = std::int32_t(data[k]);
  }
  return out;
}

// Both lists are flat, hence the division by three to get the vertex and triangle counts. An
// out-of-range error from the core reaches Python as IndexError.
std::vector<float> normals_of(const std::vector<float>& verts, const std::vector<std::int32_t>& faces) {
  try {
    return vertex_normals(verts.data(), verts.size() / 3, faces.data(), faces.size() / 3);
  } catch (const std::out_of_range& error) {
    throw py::index_error(error.what());
  }
}

// Takes a callable rather than a finished mesh so that the building happens inside the try; a mesh
// passed as an argument would throw before it was entered.
template <class F>
Mesh checked(F&& make) {
  try {
    return make();
  } catch (const std::invalid_argument& error) {
    throw py::value_error(error.what());
  }
}

}  // namespace

py::tuple mesh_record(const Mesh& mesh) {
  return py::make_tuple(rows_of_three(mesh.verts), rows_of_three(mesh.faces), rows_of_three(mesh.normals));
}

// Picks the mesh by the body's shape, reading its Python attributes by name. base_dir matters only
// to a body with a surface file.
py::tuple body_surface_mesh(const py::object& body, const py::object& base_dir) {
  const std::string shape = body.attr("shape").cast<std::string>();
  const double diameter = body.attr("diameter").cast<double>();
  if (shape == "box")
    return mesh_record(checked([&] {
      return box_mesh(diameter, body.attr("size_y").cast<double>(), body.attr("size_z").cast<double>());
    }));
  // The path is tested for truth, so None or an empty text also leads to the sphere. A diameter of
  // 3 gives radius 1.5.
  if (shape != "stl" || !py::bool_(body.attr("stl_path"))) return mesh_record(sphere_mesh(diameter / 2.0));

  py::object surface = body.attr("surface")(base_dir);
  const Array<double> size = three_numbers(surface.attr("size"), "surface's size");
  // The x extent sets the scale. With size (0, 4, 2) and diameter 2 the largest extent, 4, stands
  // in and the scale is 0.5; if all three are 0, a length of 1 keeps the division below defined.
  double length = size.at(0);
  if (length == 0.0) length = std::max({size.at(0), size.at(1), size.at(2)});
  if (length == 0.0) length = 1.0;
  const double scale = diameter / length;
  const Array<double> points = three_columns<double>(surface.attr("vertices"), "surface's vertices");
  const Array<double> middle = three_numbers(surface.attr("center"), "surface's centre");
  // Points into middle, which has to outlive the loop below.
  const double* center = middle.data();
  Mesh mesh;
  mesh.verts.resize(std::size_t(points.size()));
  // The values are flat rows, so k % 3 is the axis. Centring and scaling run in double and only
  // the result is narrowed, which keeps detail in a surface far from its origin: x = 12 about
  // centre 10 at scale 0.5 becomes 1.
  for (std::size_t k = 0; k < mesh.verts.size(); ++k)
    mesh.verts[k] = float((points.data()[k] - center[k % 3]) * scale);
  mesh.faces = face_indices(surface.attr("faces"));
  // Computed from the centred, scaled vertices, so both verts and faces must be filled first.
  mesh.normals = normals_of(mesh.verts, mesh.faces);
  return mesh_record(mesh);
}

void register_meshes(py::module_& m) {
  m.def(
      "_vertex_normals",
      [](const py::object& verts, const py::object& faces) {
        // size() counts single values, not rows, so the range copied below covers all 3N
        // coordinates.
        const Array<float> v = three_columns<float>(verts, "vertices");
        return rows_of_three(normals_of(std::vector<float>(v.data(), v.data() + v.size()), face_indices(faces)));
      },
      "verts"_a, "faces"_a,
      "Unit vertex normals (N, 3) float32: each vertex's sum of its triangles' (b − a) × (c − a), normalised; a "
      "vertex of no triangle gets (0, 0, 0).");
  // These default counts serve Python callers of this function. body_surface_mesh passes no counts
  // and leaves them to the C++ side, so changing the numbers here does not alter body meshes; the
  // same goes for the box below.
  m.def(
      "_sphere_mesh",
      [](double radius, std::int64_t nu, std::int64_t nv) {
        return mesh_record(checked([&] { return sphere_mesh(radius, nu, nv); }));
      },
      "radius"_a, "nu"_a = 28, "nv"_a = 16,
      "The sphere's mesh (verts, faces, normals) about the origin: poles on the y axis, nv − 2 rings of nu "
      "vertices, triangles wound inward, radial normals.");
  m.def(
      "_box_mesh",
      [](double sx, double sy, double sz, std::int64_t nx, std::int64_t ny, std::int64_t nz) {
        return mesh_record(checked([&] { return box_mesh(sx, sy, sz, nx, ny, nz); }));
      },
      "sx"_a, "sy"_a, "sz"_a, "nx"_a = 8, "ny"_a = 6, "nz"_a = 6,
      "The box's mesh (verts, faces, normals) about the origin: each face a grid of its own vertices, faces +z, "
      "−z, +y, −y, +x, −x, triangles wound outward.");
  m.def("_build_body_surface_mesh", &body_surface_mesh, "body"_a, "base_dir"_a,
        "One body's surface mesh (verts, faces, normals) in case length units about its centre: a sphere of its "
        "diameter, a box of edges diameter × size_y × size_z, or its surface file centred and scaled to its "
        "diameter along x (its largest extent when that is 0); any other shape, and \"stl\" without a file, "
        "the sphere.");
}

}  // namespace ylvara::ostrine
