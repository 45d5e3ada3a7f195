// The 2D step: the fused path against its reference, and flows whose answers are known.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "blocks.hpp"
#include "lattice2d.hpp"
#include "ylvara/parallel.hpp"

using namespace ylvara::tilmore;

namespace {

constexpr SideKind P = SideKind::periodic, W = SideKind::wall, S = SideKind::slip, I = SideKind::inlet,
                   O = SideKind::outlet, T = SideKind::stream;

std::array<SideSettings, 4> sides_of(SideKind left, SideKind right, SideKind bottom, SideKind top) {
  std::array<SideSettings, 4> s;
  s[0].kind = left, s[1].kind = right, s[2].kind = bottom, s[3].kind = top;
  for (SideSettings& side : s) side.speed = 1.0;
  return s;
}

StepSettings settings_of(std::int64_t nx, std::int64_t ny, std::array<SideSettings, 4> sides, double omega = 1.0,
                         Collision collision = Collision::regularized, double speed = 0.05) {
  StepSettings s;
  s.nx = nx, s.ny = ny, s.omega = omega, s.collision = collision, s.sides = sides, s.inlet_speed = speed;
  return s;
}

// The populations as a dense (9, nx, ny) array.
template <class Real>
std::vector<Real> dense(const Lattice2D<Real>& lattice) {
  std::vector<Real> f(std::size_t(Q * lattice.nx() * lattice.ny()));
  lattice.copy_out(f.data());
  return f;
}

// Equilibrium at a uniform flow with a random disturbance of every population.
template <class Real>
void disturb(Lattice2D<Real>& lattice, unsigned seed, double amount = 0.05) {
  lattice.set_equilibrium(1.0, 0.03, -0.01);
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> noise(1.0 - amount, 1.0 + amount);
  std::vector<Real> f = dense(lattice);
  for (Real& value : f) value = Real(value * noise(gen));
  lattice.copy_in(f.data());
}

template <class Real>
double mass(const Lattice2D<Real>& lattice) {
  const std::vector<Real> f = dense(lattice);
  return ylvara::ordered_sum<double>(std::int64_t(f.size()), [&](std::int64_t k) { return double(f[std::size_t(k)]); });
}

// Whether every value past the nodes in the lattice's nine planes is still zero.
template <class Real>
bool plane_ends_are_zero(const Lattice2D<Real>& lattice) {
  const Real* f = lattice.populations();
  for (int i = 0; i < Q; ++i)
    for (std::int64_t k = lattice.nx() * lattice.ny(); k < lattice.plane(); ++k)
      if (f[i * lattice.plane() + k] != Real(0)) return false;
  return true;
}

// The x velocity at column x, node by node along y.
template <class Real>
std::vector<double> column_ux(const Lattice2D<Real>& lattice, std::int64_t x) {
  std::vector<Real> rho(lattice.ny()), u(2 * lattice.ny());
  lattice.window_moments(x, 0, 1, lattice.ny(), rho.data(), u.data());
  return std::vector<double>(u.begin(), u.begin() + lattice.ny());
}

struct Configuration {
  const char* name;
  std::array<SideSettings, 4> sides;
  Collision collision;
  bool forced, outputs;
  bool buoyant = false;  // the force worked out from heat populations in the pass
};

std::vector<Configuration> configurations() {
  auto cavity = sides_of(W, W, W, W);
  cavity[3].direction = 1.0;
  auto channel = sides_of(I, O, W, W);
  channel[0].parabolic = true;
  channel[1].pressure_coefficient = 0.3;
  auto flows = sides_of(I, O, T, O);
  flows[3].pressure_coefficient = -0.5;
  return {
      {"periodic", sides_of(P, P, P, P), Collision::regularized, false, false},
      {"periodic mrt forced", sides_of(P, P, P, P), Collision::mrt, true, true},
      {"cavity", cavity, Collision::regularized, true, false},
      {"channel mrt", channel, Collision::mrt, false, true},
      {"all slip", sides_of(S, S, S, S), Collision::regularized, true, true},
      {"slip and flows", sides_of(I, O, S, S), Collision::mrt, false, false},
      {"four flow corners", flows, Collision::regularized, true, true},
      {"mixed", sides_of(S, W, I, T), Collision::regularized, true, false},
      {"buoyant cavity", cavity, Collision::regularized, false, false, true},
      {"buoyant channel mrt", channel, Collision::mrt, false, true, true},
      {"buoyant flow corners", flows, Collision::regularized, false, true, true},
  };
}

template <class Real>
void expect_fast_equals_reference(std::int64_t nx, std::int64_t ny) {
  const int saved = omp_get_max_threads();
  for (const Configuration& c : configurations()) {
    const StepSettings s = settings_of(nx, ny, c.sides, 1.35, c.collision);
    Lattice2D<Real> reference_lattice(s);
    disturb(reference_lattice, 11);
    std::vector<Real> reference = dense(reference_lattice);
    std::vector<Real> force(2 * nx * ny);
    for (std::size_t k = 0; k < force.size(); ++k) force[k] = Real(1e-4 * std::sin(0.7 * double(k)));
    std::vector<Real> rho_ref(nx * ny), u_ref(2 * nx * ny), rho(nx * ny), u(2 * nx * ny);
    // θ between −0.5 and 1 and a lift across both axes, measured from a level of 0.2.
    std::vector<Real> theta(nx * ny), carried_ref(2 * nx * ny), carried(2 * nx * ny);
    for (std::size_t k = 0; k < theta.size(); ++k) theta[k] = Real(0.25 + 0.75 * std::sin(1.3 * double(k)));
    std::vector<Real> following_ref(nx * ny), following(nx * ny);
    const bool densities = c.outputs || c.buoyant;  // the density after the step as well
    const auto fields = [&](Real* density, Real* velocity, Real* carry, Real* next) {
      StepFields<Real> f{c.forced ? force.data() : nullptr, c.outputs ? density : nullptr,
                         c.outputs ? velocity : nullptr};
      if (c.buoyant) f.buoyancy = {theta.data(), Real(3e-4), Real(-7e-4), Real(0.2), carry};
      if (densities) f.next_density = next;
      return f;
    };
    const int steps = 6;
    std::vector<std::vector<Real>> history;
    for (int n = 0; n < steps; ++n) {
      reference_step(s, reference_lattice.boundaries(), reference,
                     fields(rho_ref.data(), u_ref.data(), carried_ref.data(), following_ref.data()));
      history.push_back(reference);
    }
    for (int threads : {1, 2, 3, 7}) {
      omp_set_num_threads(threads);
      Lattice2D<Real> lattice(s);
      disturb(lattice, 11);
      for (int n = 0; n < steps; ++n) {
        std::fill(following.begin(), following.end(), Real(-1));
        lattice.step(fields(rho.data(), u.data(), carried.data(), following.data()));
        ASSERT_EQ(dense(lattice), history[n])
            << c.name << " on " << nx << " × " << ny << ", " << threads << " threads, step " << n + 1;
        ASSERT_TRUE(plane_ends_are_zero(lattice)) << c.name << ", step " << n + 1;
      }
      if (c.outputs) {
        // The outputs of the last step: moments at its start.
        EXPECT_EQ(rho, rho_ref) << c.name;
        EXPECT_EQ(u, u_ref) << c.name;
      }
      if (c.buoyant) {
        EXPECT_EQ(carried, carried_ref) << c.name << ", " << threads << " threads";
      }
      if (densities) {
        EXPECT_EQ(following, following_ref) << c.name << ", " << threads << " threads";
      }
    }
  }
  omp_set_num_threads(saved);
}

}  // namespace

// 96 × 53 and 32 × 128 (planes of a power of two of nodes) run in parallel; the small lattices have rows with only
// end nodes, and sides that share every node.
TEST(Lattice2D, FusedStepEqualsTheReferenceBitForBit) {
  for (auto [nx, ny] : {std::array<std::int64_t, 2>{96, 53}, {32, 128}, {2, 2}, {3, 2}, {2, 5}, {5, 3}}) {
    expect_fast_equals_reference<float>(nx, ny);
    expect_fast_equals_reference<double>(nx, ny);
  }
}

// The eighteen planes of the two buffers start in eighteen different sets of a 1024-set cache, also where a plane
// of a power of two of nodes would put them all in one; each plane wastes less than 1025 lines. The regularised
// step's planes also start in eighteen different sets of a 64-set cache; the MRT step's nine planes of each buffer
// start at one offset within a page of 4 KiB, the two buffers' offsets 512 bytes apart.
template <class Real>
void expect_planes_in_different_sets(std::int64_t nx, std::int64_t ny, Collision collision) {
  Lattice2D<Real> lattice(settings_of(nx, ny, sides_of(P, P, P, P), 1.0, collision));
  const std::int64_t nodes = nx * ny, line = 64 / std::int64_t(sizeof(Real));
  EXPECT_GE(lattice.plane(), nodes);
  EXPECT_LT(lattice.plane(), nodes + 1025 * line);
  std::vector<std::uintptr_t> starts;
  for (int n = 0; n < 2; ++n) {
    const Real* f = std::as_const(lattice).populations();
    for (int i = 0; i < Q; ++i) starts.push_back(reinterpret_cast<std::uintptr_t>(f + i * lattice.plane()));
    lattice.step();
  }
  const bool mrt = collision == Collision::mrt;
  for (const std::uintptr_t sets : {64u, 1024u}) {
    if (mrt && sets == 64u) continue;
    std::vector<std::uintptr_t> used;
    for (std::uintptr_t start : starts) {
      ASSERT_EQ(start % 64, 0u) << "planes start on a cache line";
      used.push_back(start / 64 % sets);
    }
    std::sort(used.begin(), used.end());
    EXPECT_EQ(std::adjacent_find(used.begin(), used.end()), used.end())
        << nx << " × " << ny << ", " << sets << " sets";
  }
  if (!mrt) return;
  for (std::size_t k = 0; k < starts.size(); ++k)
    EXPECT_EQ(starts[k] % 4096, starts[k / Q * Q] % 4096) << nx << " × " << ny << ", plane " << k;
  EXPECT_EQ((starts[Q] - starts[0]) % 4096, 512u) << nx << " × " << ny;
}

TEST(Lattice2D, PlanesStartInDifferentCacheSets) {
  for (const Collision collision : {Collision::regularized, Collision::mrt})
    for (auto [nx, ny] : {std::array<std::int64_t, 2>{256, 128}, {128, 128}, {200, 100}, {96, 53}, {5, 3}}) {
      expect_planes_in_different_sets<float>(nx, ny, collision);
      expect_planes_in_different_sets<double>(nx, ny, collision);
    }
}

TEST(Lattice2D, StreamingIsAPeriodicShift) {
  const std::int64_t nx = 5, ny = 4, plane = nx * ny;
  std::vector<double> f(Q * plane), g(Q * plane);
  for (std::size_t k = 0; k < f.size(); ++k) f[k] = double(k);
  streaming(f.data(), nx, ny, g.data());
  for (int i = 0; i < Q; ++i)
    for (std::int64_t x = 0; x < nx; ++x)
      for (std::int64_t y = 0; y < ny; ++y) {
        const std::int64_t sx = (x - CX[i] + nx) % nx, sy = (y - CY[i] + ny) % ny;
        EXPECT_EQ(g[i * plane + x * ny + y], f[i * plane + sx * ny + sy]);
      }
  // nx steps of direction 1 (and ny of direction 2) bring every value home: a permutation.
  std::vector<double> h = f;
  for (std::int64_t n = 0; n < nx * ny; ++n) {
    streaming(h.data(), nx, ny, g.data());
    h.swap(g);
  }
  EXPECT_EQ(h, f);
}

TEST(Lattice2D, RejectsLatticesTooSmallForTheSides) {
  EXPECT_THROW(Lattice2D<double>(settings_of(1, 5, sides_of(P, P, P, P))), std::invalid_argument);
  EXPECT_NO_THROW(Lattice2D<double>(settings_of(2, 2, sides_of(O, I, O, I))));
  Lattice2D<double> lattice(settings_of(4, 3, sides_of(P, P, P, P)));
  std::vector<double> rho(6), u(12);
  EXPECT_THROW(lattice.window_moments(3, 0, 2, 3, rho.data(), u.data()), std::out_of_range);
}

struct ClosedBox {
  const char* name;
  std::array<SideSettings, 4> sides;
  Collision collision;
};

// Periodic boxes, walls (one of them sliding) and slip sides let no mass in or out.
TEST(Lattice2D, ClosedBoxesKeepTheirMass) {
  auto cavity = sides_of(W, W, W, W);
  cavity[3].direction = 1.0;
  for (const ClosedBox& c : std::vector<ClosedBox>{{"periodic", sides_of(P, P, P, P), Collision::regularized},
                                                   {"periodic mrt", sides_of(P, P, P, P), Collision::mrt},
                                                   {"cavity", cavity, Collision::regularized},
                                                   {"slip box", sides_of(S, S, S, S), Collision::mrt},
                                                   {"slip and walls", sides_of(S, W, P, P), Collision::regularized}}) {
    Lattice2D<double> lattice(settings_of(24, 18, c.sides, 1.6, c.collision, 0.1));
    disturb(lattice, 5, 0.02);
    const double start = mass(lattice);
    lattice.advance(1000);
    EXPECT_NEAR(mass(lattice) / start, 1.0, 1e-12) << c.name;
  }
}

// Halfway walls at y = −½ and y = ny − ½: a uniform force between them gives u = g/(2ν) (y + ½)(ny − ½ − y).
// Tolerance 0.5 % of the peak: bounce-back's wall sits half a spacing out only up to a slip of second order in
// the spacing, a uniform 0.13 % of the peak at 16 nodes and omega 1.
TEST(Lattice2D, ForceDrivenChannelIsParabolic) {
  const std::int64_t nx = 4, ny = 16;
  const double omega = 1.0, nu = (1.0 / omega - 0.5) / 3.0, g = 1e-6;
  Lattice2D<double> lattice(settings_of(nx, ny, sides_of(P, P, W, W), omega));
  std::vector<double> force(2 * nx * ny, 0.0);
  std::fill(force.begin(), force.begin() + nx * ny, g);
  for (int n = 0; n < 6000; ++n) lattice.step(StepFields<double>{force.data()});
  // The exact difference forcing's momentum is the node velocity plus half the force.
  const std::vector<double> ux = column_ux(lattice, 1);
  const double peak = g / (2 * nu) * (ny / 2.0) * (ny / 2.0);
  for (std::int64_t y = 0; y < ny; ++y) {
    const double exact = g / (2 * nu) * (y + 0.5) * (ny - 0.5 - y);
    EXPECT_NEAR(ux[y] + g / 2, exact, 0.005 * peak) << y;
  }
}

// A parabolic inlet between still walls, an outlet downstream: the profile is kept along the channel.
// The density falls along the channel with the pressure, so the mass flux rho u is what keeps the inlet's
// profile, whose node values are 6 U s (1 − s) n² / (n² + ½) at s = (y + ½) / n (their mean is U). Tolerance
// 0.5 % of the peak: the halfway walls' slip, about 0.13 % here, as in the force-driven channel.
TEST(Lattice2D, InletDrivenChannelKeepsTheParabola) {
  const std::int64_t nx = 40, ny = 16;
  const double U = 0.04;
  auto sides = sides_of(I, O, W, W);
  sides[0].parabolic = true;
  Lattice2D<double> lattice(settings_of(nx, ny, sides, 1.0, Collision::regularized, U));
  lattice.advance(5000);
  for (std::int64_t x : {nx / 2, nx - 6}) {
    std::vector<double> rho(ny), u(2 * ny);
    lattice.window_moments(x, 0, 1, ny, rho.data(), u.data());
    for (std::int64_t y = 0; y < ny; ++y) {
      const double s = (y + 0.5) / ny, exact = 6.0 * U * s * (1 - s) * ny * ny / (ny * ny + 0.5);
      EXPECT_NEAR(rho[y] * u[y], exact, 0.005 * 1.5 * U) << "x " << x << " y " << y;
    }
  }
}

// A still wall below, one sliding at U above: u = U (y + ½) / ny. Bounce-back is exact for a linear profile;
// the regularised collision keeps it to rounding, MRT to about 1e-5 U (its ghost moments carry a part of order U²).
TEST(Lattice2D, SlidingWallGivesTheLinearCouetteProfile) {
  const std::int64_t nx = 4, ny = 12;
  const double U = 0.05;
  auto sides = sides_of(P, P, W, W);
  sides[3].direction = 1.0;
  for (Collision collision : {Collision::regularized, Collision::mrt}) {
    Lattice2D<double> lattice(settings_of(nx, ny, sides, 1.2, collision, U));
    lattice.advance(4000);
    const std::vector<double> ux = column_ux(lattice, 2);
    const double tolerance = collision == Collision::regularized ? 1e-10 : 5e-5;
    for (std::int64_t y = 0; y < ny; ++y) EXPECT_NEAR(ux[y], U * (y + 0.5) / ny, tolerance * U) << y;
  }
}

// A uniform flow along free-slip sides stays uniform, closed or between an inlet and an outlet.
TEST(Lattice2D, UniformFlowAlongSlipSidesStaysUniform) {
  const double U = 0.06;
  for (const auto& sides : {sides_of(P, P, S, S), sides_of(I, O, S, S)}) {
    Lattice2D<double> lattice(settings_of(20, 10, sides, 1.4, Collision::regularized, U));
    lattice.set_equilibrium(1.0, U, 0.0);
    lattice.advance(300);
    const Node<double> feq = get_equilibrium(1.0, U, 0.0);
    const double* f = lattice.populations();
    for (int i = 0; i < Q; ++i)
      for (std::int64_t k = 0; k < lattice.nx() * lattice.ny(); ++k)
        ASSERT_NEAR(f[i * lattice.plane() + k], feq[i], 1e-14) << i << " " << k;
  }
}
