// Immersed-boundary pieces and the Newmark integrator: kernel moments, stencils, transfer and forcing identities.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ib.hpp"
#include "motion.hpp"

using namespace ylvara::tilmore;

namespace {

double kernel(Kernel k, double r) {
  return k == Kernel::peskin_3pt ? kernel_peskin_3pt(r) : k == Kernel::peskin_4pt ? kernel_peskin_4pt(r) : kernel_cosine_4pt(r);
}

struct Stencil {
  std::vector<double> weights;
  std::vector<std::int64_t> indices;
  int size;
};

Stencil stencil_of(const std::vector<double>& mx, const std::vector<double>& my, std::int64_t ny) {
  Stencil s{std::vector<double>(mx.size() * 16), std::vector<std::int64_t>(mx.size() * 16), 16};
  get_ib_stencil(mx.data(), my.data(), std::int64_t(mx.size()), ny, s.weights.data(), s.indices.data());
  return s;
}

}  // namespace

// Every kernel sums to one over the nodes, vanishes at the edge of its support; Peskin's also has a zero first
// moment (linear fields are interpolated exactly) and the 4-point one Σ φ² = 3/8.
TEST(Kernels, PartitionOfUnityAndMoments) {
  for (Kernel k : {Kernel::peskin_3pt, Kernel::peskin_4pt, Kernel::cosine_4pt})
    for (double r : {0.0, 0.1, 0.25, 0.5, 0.77, 0.999}) {
      double sum = 0, first = 0, square = 0;
      for (int j = -3; j <= 3; ++j) {
        const double phi = kernel(k, r - j);
        sum += phi, first += (r - j) * phi, square += phi * phi;
      }
      EXPECT_NEAR(sum, 1.0, 1e-14) << int(k) << " at " << r;
      if (k != Kernel::cosine_4pt) {
        EXPECT_NEAR(first, 0.0, 1e-14) << int(k) << " at " << r;
      }
      if (k == Kernel::peskin_4pt) {
        EXPECT_NEAR(square, 3.0 / 8.0, 1e-14) << r;
      }
    }
  EXPECT_EQ(kernel_peskin_4pt(2.0), 0.0);
  EXPECT_EQ(kernel_peskin_4pt(-2.5), 0.0);
  EXPECT_NEAR(kernel_peskin_3pt(1.5), 0.0, 1e-16);
  EXPECT_NEAR(kernel_cosine_4pt(2.0), 0.0, 1e-16);
}

TEST(Stencil, NodesWeightsAndFlatIndices) {
  const std::int64_t ny = 9;
  const Stencil s = stencil_of({3.3}, {4.6}, ny);
  double total = 0;
  for (int a = 0; a < 4; ++a)
    for (int b = 0; b < 4; ++b) {
      const int slot = a * 4 + b;  // x outer, y inner
      const std::int64_t x = 3 + a - 1, y = 4 + b - 1;
      EXPECT_EQ(s.indices[slot], x * ny + y);
      EXPECT_NEAR(s.weights[slot], kernel_peskin_4pt(x - 3.3) * kernel_peskin_4pt(y - 4.6), 1e-16);
      total += s.weights[slot];
    }
  EXPECT_NEAR(total, 1.0, 1e-14);
  // A marker that is not finite gets indices that reads clamp and writes drop.
  const Stencil lost = stencil_of({std::nan("")}, {1.0}, ny);
  for (std::int64_t i : lost.indices) EXPECT_EQ(i, -1);
  // A marker far away never reaches into the field: x · ny must not wrap around 64 bits (2^44 · 2^20 = 2^64).
  const std::int64_t tall = std::int64_t{1} << 20;
  const Stencil far = stencil_of({std::ldexp(1.0, 44) + 0.5}, {3.5}, tall);
  for (std::int64_t i : far.indices) EXPECT_TRUE(i < 0 || i >= 4 * tall) << i;
}

TEST(Transfer, InterpolationIsExactForLinearFieldsAndSpreadingConservesTotals) {
  const std::int64_t nx = 12, ny = 10, size = nx * ny;
  std::vector<double> grid(2 * size);
  for (std::int64_t x = 0; x < nx; ++x)
    for (std::int64_t y = 0; y < ny; ++y) grid[x * ny + y] = 0.5 + 0.2 * x - 0.1 * y, grid[size + x * ny + y] = 3.0;
  const std::vector<double> mx = {4.2, 6.75, 6.8}, my = {3.1, 5.5, 5.45};
  const Stencil s = stencil_of(mx, my, ny);
  std::vector<double> at(6);
  interpolate(grid.data(), 2, size, s.weights.data(), s.indices.data(), 3, s.size, at.data());
  for (int m = 0; m < 3; ++m) {
    EXPECT_NEAR(at[2 * m], 0.5 + 0.2 * mx[m] - 0.1 * my[m], 1e-14);
    EXPECT_NEAR(at[2 * m + 1], 3.0, 1e-14);
  }
  // Overlapping stencils add up; the totals are the markers' totals.
  std::vector<double> field(2 * size, 0.0);
  const std::vector<double> forces = {1.0, -2.0, 0.5, 0.25, -0.75, 1.5};
  spread(forces.data(), field.data(), 2, size, s.weights.data(), s.indices.data(), 3, s.size);
  double fx = 0, fy = 0;
  for (std::int64_t k = 0; k < size; ++k) fx += field[k], fy += field[size + k];
  EXPECT_NEAR(fx, 1.0 + 0.5 - 0.75, 1e-14);
  EXPECT_NEAR(fy, -2.0 + 0.25 + 1.5, 1e-14);
  // Nodes outside the field are dropped on spreading and clamped on reading.
  const Stencil edge = stencil_of({0.2}, {0.3}, ny);
  std::vector<double> one(size, 0.0), value = {1.0};
  spread(value.data(), one.data(), 1, size, edge.weights.data(), edge.indices.data(), 1, edge.size);
  double inside = 0;
  for (double v : one) inside += v;
  EXPECT_LT(inside, 1.0);
  EXPECT_GT(inside, 0.5);
}

TEST(DirectForcing, ForcesVanishAtTheTargetAndBalanceTheReaction) {
  const std::int64_t nx = 14, ny = 12, size = nx * ny;
  const std::vector<double> mx = {5.0, 6.0, 7.3, 8.1}, my = {4.4, 6.0, 6.2, 5.0};
  const Stencil s = stencil_of(mx, my, ny);
  const std::vector<double> ds = {1.0, 0.8, 1.1, 0.9};
  std::vector<double> u(2 * size, 0.0), target(8), force(2 * size), reaction(8);
  for (std::int64_t k = 0; k < size; ++k) u[k] = 0.04, u[size + k] = -0.01;
  for (int m = 0; m < 4; ++m) target[2 * m] = 0.04, target[2 * m + 1] = -0.01;
  multi_direct_forcing(u.data(), nx, ny, s.weights.data(), s.indices.data(), 4, s.size, target.data(), ds.data(), 3,
                       force.data(), reaction.data());
  for (double f : force) EXPECT_NEAR(f, 0.0, 1e-16);
  // A body at rest in the moving fluid: the force on the fluid and the fluid's reaction balance, and more
  // iterations bring the corrected velocity at the markers closer to rest.
  std::fill(target.begin(), target.end(), 0.0);
  double previous = 1e300;
  for (int iterations : {0, 1, 3, 8}) {
    multi_direct_forcing(u.data(), nx, ny, s.weights.data(), s.indices.data(), 4, s.size, target.data(), ds.data(),
                         iterations, force.data(), reaction.data());
    double gx = 0, gy = 0, rx = 0, ry = 0;
    for (std::int64_t k = 0; k < size; ++k) gx += force[k], gy += force[size + k];
    for (int m = 0; m < 4; ++m) rx += reaction[2 * m], ry += reaction[2 * m + 1];
    EXPECT_NEAR(gx, -rx, 1e-15);
    EXPECT_NEAR(gy, -ry, 1e-15);
    if (iterations == 0) {
      EXPECT_EQ(gx, 0.0);
    }
    // Residual velocity at the markers after the half-force correction.
    std::vector<double> corrected(2 * size), at(8);
    for (std::int64_t k = 0; k < 2 * size; ++k) corrected[k] = u[k] + 0.5 * force[k];
    interpolate(corrected.data(), 2, size, s.weights.data(), s.indices.data(), 4, s.size, at.data());
    double residual = 0;
    for (double v : at) residual += v * v;
    EXPECT_LT(residual, previous) << iterations;
    previous = residual;
  }
}

// The average-acceleration scheme keeps m a + c v + k d = h at the new level and conserves an undamped spring's energy.
TEST(Newmark, EquilibriumAndEnergy) {
  const double m = 2.0, k = 0.3, c = 0.05;
  Newmark2<double> s{{0.0, 0.0}, {0.1, -0.2}, {1.0, 0.5}};
  for (int n = 0; n < 50; ++n) {
    const std::array<double, 2> h = {0.01 * n, -0.02};
    s = newmark_2dof(s.acceleration, s.velocity, s.displacement, h, m, k, c);
    for (int axis = 0; axis < 2; ++axis)
      EXPECT_NEAR(m * s.acceleration[axis] + c * s.velocity[axis] + k * s.displacement[axis], h[axis], 1e-13);
  }
  Newmark2<double> free{{0.0, 0.0}, {0.0, 0.3}, {1.0, 0.0}};
  free.acceleration = {-k / m * 1.0, 0.0};
  auto energy = [&](const Newmark2<double>& q) {
    double e = 0;
    for (int axis = 0; axis < 2; ++axis) e += 0.5 * m * q.velocity[axis] * q.velocity[axis] + 0.5 * k * q.displacement[axis] * q.displacement[axis];
    return e;
  };
  const double e0 = energy(free);
  for (int n = 0; n < 1000; ++n) free = newmark_2dof(free.acceleration, free.velocity, free.displacement, {0.0, 0.0}, m, k, 0.0);
  EXPECT_NEAR(energy(free), e0, 1e-12);
}
