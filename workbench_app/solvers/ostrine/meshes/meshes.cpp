/*
 * Builds sphere and box surfaces as flat arrays, working out positions in double and narrowing
 * them to float once the whole list is complete. Both builders take grid values from linspace. The
 * sphere derives its normals from its own positions, while the box passes its finished arrays to
 * vertex_normals, so vertices and faces must be filled before that call. Vertex numbers follow
 * from the order in which points are appended, and the face loops rely on that order.
 */
#include "meshes/meshes.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace ylvara::ostrine {

std::vector<double> linspace(double start, double stop, std::int64_t count) {
  // A negative count becomes an empty vector instead of wrapping to a huge unsigned size.
  std::vector<double> out(std::size_t(std::max<std::int64_t>(count, 0)));
  if (count == 1) out[0] = start;
  // Returning here keeps the divisor count − 1 below from being zero.
  if (count < 2) return out;
  const double step = (stop - start) / double(count - 1);
  for (std::int64_t i = 0; i < count; ++i) out[std::size_t(i)] = double(i) * step + start;
  // Rounding can leave the last sum slightly off stop, so the end is set outright; box faces
  // meeting at an edge then share identical coordinates.
  out.back() = stop;
  return out;
}

Mesh sphere_mesh(double radius, std::int64_t nu, std::int64_t nv) {
  if (nu < 3 || nv < 3) throw std::invalid_argument("A sphere mesh needs at least 3 longitudes and 3 latitudes.");
  const double r = radius;
  const std::vector<double> phi = linspace(0.0, std::numbers::pi, nv);
  std::vector<double> theta(static_cast<std::size_t>(nu));
  const double around = 2.0 * std::numbers::pi / double(nu);  // endpoint left out: the seam is not doubled
  for (std::int64_t i = 0; i < nu; ++i) theta[std::size_t(i)] = double(i) * around;

  // Each pole is one vertex, so the first and last phi values are not used for rings.
  std::vector<double> points{0.0, r, 0.0};
  for (std::int64_t j = 1; j <= nv - 2; ++j) {
    const double s = std::sin(phi[std::size_t(j)]), c = std::cos(phi[std::size_t(j)]);
    for (const double t : theta) points.insert(points.end(), {r * s * std::cos(t), r * c, r * s * std::sin(t)});
  }
  points.insert(points.end(), {0.0, -r, 0.0});
  const std::int64_t n = nu * (nv - 2) + 2;

  Mesh mesh;
  auto triangle = [&](std::int64_t a, std::int64_t b, std::int64_t c) {
    mesh.faces.insert(mesh.faces.end(), {std::int32_t(a), std::int32_t(b), std::int32_t(c)});
  };
  // The modulo closes the ring: with nu = 28, i = 27 gives (0, 28, 1).
  for (std::int64_t i = 0; i < nu; ++i) triangle(0, 1 + i, 1 + (i + 1) % nu);
  // The nv − 2 rings leave nv − 3 bands between them, so nv = 3 skips this loop and the two caps
  // share one ring.
  for (std::int64_t k = 0; k <= nv - 4; ++k) {
    const std::int64_t r0 = 1 + k * nu, r1 = r0 + nu;
    for (std::int64_t i = 0; i < nu; ++i) {
      const std::int64_t next = (i + 1) % nu;
      triangle(r0 + i, r1 + i, r1 + next);
      triangle(r0 + i, r1 + next, r0 + next);
    }
  }
  const std::int64_t bottom = n - 1, last = 1 + (nv - 3) * nu;
  // The ring order is reversed against the top cap, which keeps the winding inward at both poles.
  for (std::int64_t i = 0; i < nu; ++i) triangle(bottom, last + (i + 1) % nu, last + i);

  mesh.verts.assign(points.begin(), points.end());
  // The floor avoids 0 / 0 for a zero radius, whose normals become zero. For a positive radius
  // they point outward, against the winding.
  const float scale = float(std::max(r, 1e-12));
  mesh.normals.resize(mesh.verts.size());
  std::transform(mesh.verts.begin(), mesh.verts.end(), mesh.normals.begin(), [&](float v) { return v / scale; });
  return mesh;
}

Mesh box_mesh(double sx, double sy, double sz, std::int64_t nx, std::int64_t ny, std::int64_t nz) {
  if (nx < 2 || ny < 2 || nz < 2) throw std::invalid_argument("A box mesh needs at least 2 grid values per edge.");
  const double hx = sx / 2.0, hy = sy / 2.0, hz = sz / 2.0;
  const std::vector<double> xs = linspace(-hx, hx, nx), ys = linspace(-hy, hy, ny), zs = linspace(-hz, hz, nz);
  std::vector<double> points;
  Mesh mesh;
  std::int64_t offset = 0;
  // One face grid: vertex (i, j) at offset + j·nu + i; the cell's two triangles turn along ∂p/∂u × ∂p/∂v, or
  // the other way with flip.
  auto add_face = [&](const std::vector<double>& us, const std::vector<double>& vs, auto mapping, bool flip) {
    const std::int64_t nu = std::int64_t(us.size()), nv = std::int64_t(vs.size());
    for (const double v : vs)
      for (const double u : us) {
        const auto p = mapping(u, v);
        points.insert(points.end(), p.begin(), p.end());
      }
    for (std::int64_t j = 0; j + 1 < nv; ++j)
      for (std::int64_t i = 0; i + 1 < nu; ++i) {
        // Corner b is one step along u, d one step along v and c the diagonal: with 8 values per
        // row, the first cell is 0, 1, 9, 8.
        const std::int32_t a = std::int32_t(offset + j * nu + i), b = a + 1, c = std::int32_t(a + nu + 1),
                           d = std::int32_t(a + nu);
        if (flip)
          mesh.faces.insert(mesh.faces.end(), {a, c, b, a, d, c});
        else
          mesh.faces.insert(mesh.faces.end(), {a, b, c, a, c, d});
      }
    offset += nu * nv;
  };
  using P = std::array<double, 3>;
  // The flip flags follow from the axes: x × y = +z suits the first face, x × z = −y makes the +y
  // face flip, and y × z = +x suits the +x face.
  add_face(xs, ys, [&](double u, double v) { return P{u, v, hz}; }, false);
  add_face(xs, ys, [&](double u, double v) { return P{u, v, -hz}; }, true);
  add_face(xs, zs, [&](double u, double v) { return P{u, hy, v}; }, true);
  add_face(xs, zs, [&](double u, double v) { return P{u, -hy, v}; }, false);
  add_face(ys, zs, [&](double u, double v) { return P{hx, u, v}; }, false);
  add_face(ys, zs, [&](double u, double v) { return P{-hx, u, v}; }, true);
  mesh.verts.assign(points.begin(), points.end());
  // Faces share no vertices, so normals are not averaged across the box's edges.
  mesh.normals = vertex_normals(mesh.verts.data(), mesh.vertex_count(), mesh.faces.data(), mesh.face_count());
  return mesh;
}

std::vector<float> vertex_normals(const float* verts, std::size_t vertex_count, const std::int32_t* faces,
                                  std::size_t face_count) {
  // Indices are checked before any vertex is read, because the loops below use them as raw
  // offsets.
  for (std::size_t k = 0; k < 3 * face_count; ++k)
    if (faces[k] < 0 || std::size_t(faces[k]) >= vertex_count)
      throw std::out_of_range("Triangle " + std::to_string(k / 3) + " names vertex " + std::to_string(faces[k]) +
                              ", but the mesh has " + std::to_string(vertex_count) + " vertices.");
  std::vector<double> face_vectors(3 * face_count);
  for (std::size_t f = 0; f < face_count; ++f) {
    const float* a = verts + 3 * std::size_t(faces[3 * f]);
    const float* b = verts + 3 * std::size_t(faces[3 * f + 1]);
    const float* c = verts + 3 * std::size_t(faces[3 * f + 2]);
    const double u[3] = {double(b[0]) - a[0], double(b[1]) - a[1], double(b[2]) - a[2]};
    const double v[3] = {double(c[0]) - a[0], double(c[1]) - a[1], double(c[2]) - a[2]};
    // The cross product keeps its length, twice the triangle's area, which gives the weighting.
    face_vectors[3 * f] = u[1] * v[2] - u[2] * v[1];
    face_vectors[3 * f + 1] = u[2] * v[0] - u[0] * v[2];
    face_vectors[3 * f + 2] = u[0] * v[1] - u[1] * v[0];
  }
  // Corner by corner, triangle by triangle: every occurrence of a vertex adds its triangle's vector once.
  std::vector<double> sums(3 * vertex_count, 0.0);
  // The order of additions affects rounding, so swapping these loops can change the last bits.
  for (int corner = 0; corner < 3; ++corner)
    for (std::size_t f = 0; f < face_count; ++f)
      for (int axis = 0; axis < 3; ++axis)
        sums[3 * std::size_t(faces[3 * f + std::size_t(corner)]) + std::size_t(axis)] += face_vectors[3 * f + std::size_t(axis)];
  std::vector<float> out(3 * vertex_count);
  for (std::size_t n = 0; n < vertex_count; ++n) {
    const double* s = &sums[3 * n];
    const double length = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    const double by = length > 1e-12 ? length : 1.0;
    for (int axis = 0; axis < 3; ++axis) out[3 * n + std::size_t(axis)] = float(s[axis] / by);
  }
  return out;
}

}  // namespace ylvara::ostrine
