// Triangle meshes of the bodies' surfaces, in the body's own frame about its centre: spheres and boxes with a
// fixed numbering of vertices and triangles, and area-weighted vertex normals of any mesh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace ylvara::ostrine {

// One body's surface: verts (N × 3), faces (M × 3 vertex indices), normals (N × 3 unit vertex normals), row-major.
struct Mesh {
  std::vector<float> verts;
  std::vector<std::int32_t> faces;
  std::vector<float> normals;
  std::size_t vertex_count() const { return verts.size() / 3; }
  std::size_t face_count() const { return faces.size() / 3; }
};

// NumPy's linspace(start, stop, count), endpoint included: start + i·step, the last value stop exactly.
std::vector<double> linspace(double start, double stop, std::int64_t count);

// The sphere of radius r about the origin: the top pole (0, r, 0), nv − 2 rings of nu vertices from top to bottom
// (vertex i of a ring at longitude 2π·i/nu, (r sin φ cos θ, r cos φ, r sin φ sin θ)), the bottom pole last; the
// top cap, the bands ring by ring and the bottom cap, every triangle wound inward; normals = verts / max(r, 1e-12).
// nu ≥ 3 and nv ≥ 3, else std::invalid_argument.
Mesh sphere_mesh(double radius, std::int64_t nu = 28, std::int64_t nv = 16);

// The box with edges sx, sy, sz about the origin, each face a grid of its own vertices (nx, ny, nz grid values
// along x, y, z, ends included), faces in the order +z, −z, +y, −y, +x, −x, every triangle wound outward.
// Counts of at least 2, else std::invalid_argument.
Mesh box_mesh(double sx, double sy, double sz, std::int64_t nx = 8, std::int64_t ny = 6, std::int64_t nz = 6);

// Unit vertex normals: each vertex gets the sum of the right-hand normals (b − a) × (c − a) of its triangles (so
// weighted by area), in float64, divided by its length when that is above 1e-12, else left as it is. An index out
// of [0, vertex count) is std::out_of_range.
std::vector<float> vertex_normals(const float* verts, std::size_t vertex_count, const std::int32_t* faces,
                                  std::size_t face_count);

}  // namespace ylvara::ostrine
