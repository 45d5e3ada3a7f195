#include "calvex/heat.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

using namespace calvex;

namespace {

constexpr double MAGIC = 0.25;

// Random heat fields, temperature and velocity over a grid, and the views the kernels read.
template <class T>
struct Block {
  Grid g;
  std::vector<T> data;  // heat, six populations, three velocities, τ
  Fields<T> in;
  Block(Grid grid, bool node_tau, unsigned seed, double tau = 0.8) : g(grid), data(11 * grid.nodes()) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0), speed(-0.05, 0.05), time(0.55, 1.5);
    const std::size_t n = static_cast<std::size_t>(g.nodes());
    for (std::size_t i = 0; i < n; ++i) {
      for (int f = 0; f < 7; ++f) data[f * n + i] = static_cast<T>(value(rng));
      for (int a = 0; a < 3; ++a) data[(7 + a) * n + i] = static_cast<T>(speed(rng));
      data[10 * n + i] = static_cast<T>(time(rng));
    }
    in.heat = in.theta = data.data();
    for (int p = 0; p < 6; ++p) in.f[p] = data.data() + (1 + p) * n;
    for (int a = 0; a < 3; ++a) in.u[a] = data.data() + (7 + a) * n;
    in.tau = node_tau ? data.data() + 10 * n : nullptr;
    set_constants(in, 0.25, MAGIC, tau);
  }
};

template <class T>
struct Output {
  std::vector<T> data;
  T* out[7];
  std::array<std::vector<T>, 6> entered;
  explicit Output(const Grid& g) : data(7 * g.nodes()) {
    for (int f = 0; f < 7; ++f) out[f] = data.data() + f * g.nodes();
  }
};

std::array<SideRule, 6> rules(std::initializer_list<SideRule> given) {
  std::array<SideRule, 6> r;
  std::copy(given.begin(), given.end(), r.begin());
  return r;
}

const SideRule P{Heating::periodic}, I{Heating::insulated}, W{Heating::temperature, 0.7}, F{Heating::flux, 0.0, 0.01},
    O{Heating::outflow}, L{Heating::inlet, 0.3}, L2{Heating::inlet, -0.4};

// Side arrangements: all wrapped, closed boxes, open channels, and inlets that meet at edges and corners.
const std::array<SideRule, 6> CASES[] = {
    rules({P, P, P, P, P, P}),  rules({I, I, I, I, I, I}),  rules({W, I, F, W, P, P}),    rules({L, O, W, I, P, P}),
    rules({L, O, L2, W, F, I}), rules({O, L, I, L2, L, O}), rules({L, L2, L, L2, L, L2}),
};

}  // namespace

template <class T>
void fused_matches_reference() {
  for (bool node_tau : {false, true})
    // The largest grid is shared among threads; its layers of 190 × 190 nodes are too.
    for (const Grid g : {Grid{{5, 4, 6}}, Grid{{2, 3, 2}}, Grid{{7, 2, 9}}, Grid{{190, 2, 190}}})
      for (std::size_t c = 0; c < std::size(CASES); ++c) {
        Block<T> b(g, node_tau, 17 + static_cast<unsigned>(c));
        const Sides<T> sides(CASES[c], 0.25);
        Output<T> want(g);
        reference_step(b.in, sides, g, want.out, want.entered);
        for (int threads : {1, 3, 8}) {
          omp_set_num_threads(threads);
          Output<T> got(g);
          fused_step(b.in, sides, g, got.out, got.entered);
          SCOPED_TRACE(testing::Message() << "case " << c << " grid " << g.n[0] << "x" << g.n[1] << "x" << g.n[2]
                                          << " threads " << threads << " node tau " << node_tau);
          ASSERT_EQ(std::memcmp(want.data.data(), got.data.data(), want.data.size() * sizeof(T)), 0);
          for (int s = 0; s < 6; ++s) {
            ASSERT_EQ(want.entered[s].size(), got.entered[s].size()) << "side " << s;
            if (!want.entered[s].empty()) {  // memcmp may not be given the null data of an empty side
              ASSERT_EQ(std::memcmp(want.entered[s].data(), got.entered[s].data(), want.entered[s].size() * sizeof(T)),
                        0)
                  << "side " << s;
            }
          }
        }
        omp_set_num_threads(omp_get_num_procs());
      }
}

TEST(FusedStep, SameBitsAsTheReferenceFloat) { fused_matches_reference<float>(); }
TEST(FusedStep, SameBitsAsTheReferenceDouble) { fused_matches_reference<double>(); }

TEST(Lattice, PopulationTable) {
  for (int p = 1; p <= 6; ++p) {
    EXPECT_EQ(opposite(opposite(p)), p);
    EXPECT_EQ(axis_of(opposite(p)), axis_of(p));
    EXPECT_EQ(way_of(opposite(p)), -way_of(p));
    EXPECT_EQ(into_of(entering_side(p)), p);
    EXPECT_EQ(out_of(entering_side(p)), opposite(p));
  }
}

TEST(Sides, OrderPutsOutflowsThenInletsLast) {
  EXPECT_EQ(side_order(rules({L, O, W, I, P, P})), (std::vector<int>{2, 3, 1, 0}));
  EXPECT_EQ(side_order(rules({P, P, P, P, P, P})), std::vector<int>{});
}

// The collision keeps each node's heat, and equilibrium populations stay at equilibrium for any τ.
TEST(Collision, KeepsHeatAndEquilibrium) {
  const Grid g{{3, 3, 3}};
  Block<double> b(g, true, 5);
  Output<double> after(g);
  collide(b.in, g, after.out);
  for (std::int64_t n = 0; n < g.nodes(); ++n) {
    double sum = after.out[0][n];
    for (int p = 1; p <= 6; ++p) sum += after.out[p][n];
    EXPECT_NEAR(sum, b.in.heat[n], 1e-14);
  }
  // Equilibrium: f± = ½Sθ ± ½θu.
  std::vector<double>& d = b.data;
  const std::size_t n = static_cast<std::size_t>(g.nodes());
  for (std::size_t i = 0; i < n; ++i)
    for (int a = 0; a < 3; ++a) {
      const double theta = d[i], u = d[(7 + a) * n + i];
      d[(1 + 2 * a) * n + i] = 0.5 * 0.25 * theta + 0.5 * theta * u;
      d[(2 + 2 * a) * n + i] = 0.5 * 0.25 * theta - 0.5 * theta * u;
    }
  collide(b.in, g, after.out);
  for (std::size_t i = 0; i < n; ++i) {
    EXPECT_NEAR(after.out[0][i], (1 - 0.75) * d[i], 1e-15);
    for (int p = 1; p <= 6; ++p) EXPECT_NEAR(after.out[p][i], d[p * n + i], 1e-15);
  }
}

// In a closed insulated box (and a wrapped one) the block's heat stays what it was, step after step.
TEST(Step, ClosedBoxKeepsItsHeat) {
  for (const auto& sides_rules : {rules({I, I, I, I, I, I}), rules({P, P, I, I, P, P})}) {
    const Grid g{{6, 5, 4}};
    Block<double> b(g, false, 9);
    const Sides<double> sides(sides_rules, 0.25);
    double start = 0;
    for (std::int64_t n = 0; n < g.nodes(); ++n) start += b.in.heat[n];
    Output<double> out(g);
    for (int step = 0; step < 50; ++step) {
      fused_step(b.in, sides, g, out.out, out.entered);
      std::copy(out.data.begin(), out.data.end(), b.data.begin());
    }
    double end = 0;
    for (std::int64_t n = 0; n < g.nodes(); ++n) end += b.in.heat[n];
    EXPECT_NEAR(end, start, 1e-11);
    for (const auto& e : out.entered) EXPECT_TRUE(e.empty());
  }
}
