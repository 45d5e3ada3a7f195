/*
 * Pins down the numbering, winding and normals of the meshes, then the choice of snapshot steps
 * and saved blocks. The mesh tests read single vertices and triangles through small accessors and
 * judge winding by the sign of the enclosed volume. Many comparisons are exact, so a change in the
 * order of points or in the rounding can fail them even when the shape is still right.
 */
#include "meshes/meshes.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

#include "run/plan.hpp"

namespace {

using namespace ylvara::ostrine;

std::array<float, 3> vertex(const Mesh& m, std::size_t n) { return {m.verts[3 * n], m.verts[3 * n + 1], m.verts[3 * n + 2]}; }
std::array<std::int32_t, 3> face(const Mesh& m, std::size_t n) {
  return {m.faces[3 * n], m.faces[3 * n + 1], m.faces[3 * n + 2]};
}

// Volume enclosed by a closed mesh, from the signed tetrahedra on the origin: positive when wound outward.
double signed_volume(const Mesh& m) {
  // Each term is a · (b × c), six times a tetrahedron's signed volume, hence the division by 6 at
  // the end.
  double total = 0.0;
  for (std::size_t f = 0; f < m.face_count(); ++f) {
    const auto a = vertex(m, std::size_t(m.faces[3 * f])), b = vertex(m, std::size_t(m.faces[3 * f + 1])),
               c = vertex(m, std::size_t(m.faces[3 * f + 2]));
    total += double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
             double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
             double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0]);
  }
  return total / 6.0;
}

TEST(SphereMesh, NumberingOfTheDefaultUnitSphere) {
  const Mesh m = sphere_mesh(1.0);
  // The defaults are 28 longitudes and 16 latitudes: 28 · 14 + 2 = 394 vertices, and 2 · 28 cap
  // triangles plus 13 bands of 56 make 784.
  ASSERT_EQ(m.vertex_count(), 394u);
  ASSERT_EQ(m.face_count(), 784u);
  const double pi = std::numbers::pi;
  EXPECT_EQ(vertex(m, 0), (std::array<float, 3>{0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(vertex(m, 1), (std::array<float, 3>{float(std::sin(pi / 15)), float(std::cos(pi / 15)), 0.0f}));
  // The second ring starts at 1 + 28 = 29.
  EXPECT_EQ(vertex(m, 29), (std::array<float, 3>{float(std::sin(2 * pi / 15)), float(std::cos(2 * pi / 15)), 0.0f}));
  EXPECT_EQ(vertex(m, 393), (std::array<float, 3>{0.0f, -1.0f, 0.0f}));
  using F = std::array<std::int32_t, 3>;
  EXPECT_EQ(face(m, 0), (F{0, 1, 2}));
  EXPECT_EQ(face(m, 1), (F{0, 2, 3}));
  EXPECT_EQ(face(m, 27), (F{0, 28, 1}));
  // The top cap takes triangles 0 to 27, so 28 and 29 split the first cell between rings one and
  // two.
  EXPECT_EQ(face(m, 28), (F{1, 29, 30}));
  EXPECT_EQ(face(m, 29), (F{1, 30, 2}));
  // The last ring starts at 1 + 13 · 28 = 365, and the bottom cap fills the final 28 triangles.
  EXPECT_EQ(face(m, 784 - 28), (F{393, 366, 365}));
  EXPECT_EQ(face(m, 783), (F{393, 365, 392}));
}

TEST(SphereMesh, WoundInwardWithRadialNormals) {
  const double r = 0.75;
  const Mesh m = sphere_mesh(r);
  // Inward winding gives a negative volume; the vertices lie on the sphere, so it is a little less than the ball's.
  const double ball = 4.0 / 3.0 * std::numbers::pi * r * r * r;
  EXPECT_LT(-signed_volume(m), ball);
  EXPECT_GT(-signed_volume(m), 0.97 * ball);
  // Equality is exact because sphere_mesh also divides the already rounded float positions by the
  // float radius.
  for (std::size_t k = 0; k < m.verts.size(); ++k) EXPECT_EQ(m.normals[k], m.verts[k] / float(r));
}

TEST(SphereMesh, OneRingHasOnlyTheCaps) {
  // Three latitudes leave one ring of 5: 5 + 2 vertices and 5 + 5 triangles, with no bands.
  const Mesh m = sphere_mesh(1.0, 5, 3);
  ASSERT_EQ(m.vertex_count(), 7u);
  ASSERT_EQ(m.face_count(), 10u);
  EXPECT_EQ(face(m, 4), (std::array<std::int32_t, 3>{0, 5, 1}));
  EXPECT_EQ(face(m, 5), (std::array<std::int32_t, 3>{6, 2, 1}));
  EXPECT_THROW(sphere_mesh(1.0, 5, 2), std::invalid_argument);
}

TEST(BoxMesh, NumberingOfTheDefaultBox) {
  const Mesh m = box_mesh(2.0, 1.0, 0.5);
  // Four faces have 8 · 6 vertices and two have 6 · 6, 264 in all; their cells give 4 · 70 + 2 ·
  // 50 = 380 triangles.
  ASSERT_EQ(m.vertex_count(), 264u);
  ASSERT_EQ(m.face_count(), 380u);
  using V = std::array<float, 3>;
  EXPECT_EQ(vertex(m, 0), (V{-1.0f, -0.5f, 0.25f}));
  // Vertex 8 opens the second row, one fifth of the y edge up: −0.5 + 0.2 = −0.3.
  EXPECT_EQ(vertex(m, 8), (V{-1.0f, -0.3f, 0.25f}));
  EXPECT_EQ(vertex(m, 48), (V{-1.0f, -0.5f, -0.25f}));
  EXPECT_EQ(vertex(m, 192), (V{1.0f, -0.5f, -0.25f}));
  using F = std::array<std::int32_t, 3>;
  EXPECT_EQ(face(m, 0), (F{0, 1, 9}));
  EXPECT_EQ(face(m, 1), (F{0, 9, 8}));
  // Triangle 70 is the first of the −z face, whose vertices start at 48; its reversed order shows
  // the flip.
  EXPECT_EQ(face(m, 70), (F{48, 57, 49}));
  EXPECT_EQ(face(m, 71), (F{48, 56, 57}));
  // The last cell of the −x face has corner 228 + 4 · 6 + 4 = 256.
  EXPECT_EQ(face(m, 379), (F{256, 262, 263}));
}

TEST(BoxMesh, WoundOutwardWithTheFacesAxesAsNormals) {
  const Mesh m = box_mesh(2.0, 1.0, 0.5);
  EXPECT_NEAR(signed_volume(m), 1.0, 1e-6);
  // Faces start at vertices 0, 48, 96, 144, 192, 228, with the outward normals +z, −z, +y, −y, +x, −x.
  const std::size_t starts[] = {0, 48, 96, 144, 192, 228, 264};
  const std::array<float, 3> outward[] = {{0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}};
  for (int f = 0; f < 6; ++f)
    for (std::size_t n = starts[f]; n < starts[f + 1]; ++n)
      EXPECT_EQ((std::array<float, 3>{m.normals[3 * n], m.normals[3 * n + 1], m.normals[3 * n + 2]}), outward[f])
          << "vertex " << n;
}

TEST(VertexNormals, AnUnusedVertexAndADegenerateTriangleAddNothing) {
  // Triangle 0 lies in the xy plane (normal +z); triangle 1 is degenerate; vertex 3 is used by none.
  const float verts[] = {0, 0, 0, 2, 0, 0, 0, 2, 0, 5, 5, 5, 1, 0, 0};
  // Vertex 4 lies on the edge from vertex 0 to vertex 1, so the second triangle has no area.
  const std::int32_t faces[] = {0, 1, 2, 0, 4, 1};
  const auto n = vertex_normals(verts, 5, faces, 2);
  for (int v : {0, 1, 2}) EXPECT_EQ((std::array<float, 3>{n[3 * v], n[3 * v + 1], n[3 * v + 2]}),
                                    (std::array<float, 3>{0, 0, 1}));
  for (int v : {3, 4}) EXPECT_EQ((std::array<float, 3>{n[3 * v], n[3 * v + 1], n[3 * v + 2]}),
                                 (std::array<float, 3>{0, 0, 0}));
  // Index 5 is one past the last of the 5 vertices.
  const std::int32_t outside[] = {0, 1, 5};
  EXPECT_THROW(vertex_normals(verts, 5, outside, 1), std::out_of_range);
}

// A table row: the two arguments of snapshot_steps and the list it must return.
struct Snapshots {
  std::int64_t steps, wanted;
  std::vector<std::int64_t> expected;
};

class SnapshotSteps : public testing::TestWithParam<Snapshots> {};

TEST_P(SnapshotSteps, EvenlySpacedRoundedToEvenEndingAtTheLastStep) {
  EXPECT_EQ(snapshot_steps(GetParam().steps, GetParam().wanted), GetParam().expected);
}

// For 10 steps and 4 wanted the values are 2.5, 5, 7.5 and 10, and the halves go to 2 and 8. Other
// rows cover a wanted count of zero, below zero and above the number of steps.
INSTANTIATE_TEST_SUITE_P(Table, SnapshotSteps,
                         testing::Values(Snapshots{10, 4, {2, 5, 8, 10}}, Snapshots{100, 3, {33, 67, 100}},
                                         Snapshots{10, 0, {10}}, Snapshots{10, -3, {10}},
                                         Snapshots{4, 9, {1, 2, 3, 4}}, Snapshots{7, 1, {7}},
                                         Snapshots{1, 5, {1}}, Snapshots{6, 4, {2, 3, 4, 6}}));

TEST(VolumeBlocks, EachChoice) {
  const std::vector<std::int64_t> levels{0, 1, 2, 1, 2};
  EXPECT_EQ(volume_blocks("none", levels), std::vector<std::int64_t>{});
  EXPECT_EQ(volume_blocks("coarse", levels), std::vector<std::int64_t>{0});
  EXPECT_EQ(volume_blocks("finest", levels), (std::vector<std::int64_t>{2, 4}));
  EXPECT_EQ(volume_blocks("finest", {0}), std::vector<std::int64_t>{0});
  // A choice that is none of the named ones selects all blocks.
  EXPECT_EQ(volume_blocks("everything", levels), (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
}

}  // namespace
