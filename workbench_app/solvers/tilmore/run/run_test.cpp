#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <limits>
#include <vector>

#include "run/fields.hpp"
#include "run/heat_run.hpp"
#include "lattice/lattice2d.hpp"
#include "run/run.hpp"
#include "ylvara/interrupt.hpp"

using namespace ylvara::tilmore;

namespace {

std::vector<std::int64_t> counts(const std::vector<Chunk>& chunks) {
  std::vector<std::int64_t> out;
  for (const Chunk& c : chunks) out.push_back(c.count);
  return out;
}

// The whole plan, chunk by chunk: entry s lists the chunks that lead to snapshot step s.
std::vector<std::vector<Chunk>> plan_chunks(const std::vector<std::int64_t>& snapshot_steps, std::int64_t every) {
  ChunkPlan plan(snapshot_steps, every);
  std::vector<std::vector<Chunk>> out(plan.snapshots());
  for (std::size_t s = 0; s < plan.snapshots(); ++s)
    while (auto chunk = plan.next(s)) out[s].push_back(*chunk);
  return out;
}

constexpr double W[9] = {4.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 9, 1.0 / 36, 1.0 / 36, 1.0 / 36, 1.0 / 36};

// The lattice's populations as a dense (9, nx, ny) array.
template <class Real>
std::vector<Real> dense(const Lattice2D<Real>& lattice) {
  std::vector<Real> f(std::size_t(Q * lattice.nx() * lattice.ny()));
  lattice.copy_out(f.data());
  return f;
}

}  // namespace

TEST(ChunkPlan, ChunksEndAtEverySnapshotStep) {
  const auto plan = plan_chunks({1200, 2000}, 500);
  ASSERT_EQ(plan.size(), 2u);
  EXPECT_EQ(counts(plan[0]), (std::vector<std::int64_t>{500, 500, 200}));
  EXPECT_EQ(counts(plan[1]), (std::vector<std::int64_t>{500, 300}));
  EXPECT_EQ(plan[1][0].offset, 1200);
  // A snapshot at the start runs no chunk; update_every 1 gives one chunk per step.
  const auto start = plan_chunks({0, 3}, 1);
  EXPECT_TRUE(start[0].empty());
  EXPECT_EQ(counts(start[1]), (std::vector<std::int64_t>{1, 1, 1}));
  EXPECT_THROW(plan_chunks({10}, 0), std::invalid_argument);
}

TEST(ChunkPlan, AHugeRunInOneStepChunksStartsAtOnce) {
  // 2^62 steps in chunks of one step: the plan gives its chunks one by one and holds none of them.
  constexpr std::int64_t steps = std::int64_t(1) << 62;
  ChunkPlan plan({steps}, 1);
  for (std::int64_t n = 0; n < 3; ++n) {
    const auto chunk = plan.next(0);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->offset, n);
    EXPECT_EQ(chunk->count, 1);
  }
  ChunkPlan whole({steps}, steps);
  EXPECT_EQ(whole.next(0)->count, steps);
  EXPECT_FALSE(whole.next(0));
}

TEST(ChunkPlan, StepTextsUseAnEnDash) {
  EXPECT_EQ(during({0, 500}), "during steps 1\u2013500");
  EXPECT_EQ(during({1000, 500}), "during steps 1001\u20131500");
}

TEST(RunPasses, FinitenessSeesOneBadValueAnywhere) {
  std::vector<float> f(9 * 7 * 5, 0.25f);
  EXPECT_TRUE(sum_is_finite(f.data(), std::int64_t(f.size())));
  for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
    auto g = f;
    g[g.size() - 3] = bad;
    EXPECT_FALSE(sum_is_finite(g.data(), std::int64_t(g.size())));
  }
}

// The node sums of five heat populations, one node far out at each end: exact extremes at any thread count.
TEST(RunPasses, NodeSumRangeFindsBothExtremesAtAnyThreadCount) {
  const std::int64_t nodes = 50001;
  std::vector<float> f(5 * nodes);
  for (std::int64_t n = 0; n < nodes; ++n)
    for (int i = 0; i < 5; ++i) f[i * nodes + n] = 0.125f * float((n * 7 + i) % 9);  // sums from 0 to 5
  f[4 * nodes + 17] += 250.0f, f[2 * nodes + 40000] -= 32.0f;
  const float high = f[17] + f[nodes + 17] + f[2 * nodes + 17] + f[3 * nodes + 17] + f[4 * nodes + 17];
  const float low = f[40000] + f[nodes + 40000] + f[2 * nodes + 40000] + f[3 * nodes + 40000] + f[4 * nodes + 40000];
  const int saved = omp_get_max_threads();
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    const auto range = node_sum_range(f.data(), 5, nodes);
    EXPECT_EQ(range[0], double(low)) << threads << " threads";
    EXPECT_EQ(range[1], double(high)) << threads << " threads";
  }
  omp_set_num_threads(saved);
}

// After the restoration the mean density is 1 and every node's momentum is what it was; in planes longer than
// the nodes, what lies past the nodes neither counts nor changes.
TEST(RunPasses, MassRestorationKeepsMomentum) {
  const std::int64_t nx = 13, ny = 11, nodes = nx * ny;
  for (const std::int64_t plane : {nodes, nodes + 5}) {
    const double unused = 7.0;
    std::vector<double> f(9 * plane, unused);
    for (std::int64_t n = 0; n < nodes; ++n)
      for (int i = 0; i < 9; ++i) f[i * plane + n] = W[i] * (1.02 + 0.01 * std::sin(0.3 * n + i));
    auto momentum = [&](std::int64_t n) {
      return std::array<double, 2>{f[1 * plane + n] + f[5 * plane + n] + f[8 * plane + n] - f[3 * plane + n] -
                                       f[7 * plane + n] - f[6 * plane + n],
                                   f[2 * plane + n] + f[5 * plane + n] + f[6 * plane + n] - f[4 * plane + n] -
                                       f[7 * plane + n] - f[8 * plane + n]};
    };
    std::vector<std::array<double, 2>> before;
    for (std::int64_t n = 0; n < nodes; ++n) before.push_back(momentum(n));
    const std::vector<double> start = f;
    const double excess = restore_mass(f.data(), nodes, plane, W);
    EXPECT_GT(excess, 0.015);
    EXPECT_LT(excess, 0.025);
    // Each direction loses excess × w_i: the change of the rest equilibrium, not an even ninth.
    double mass = 0.0;
    for (int i = 0; i < 9; ++i) {
      for (std::int64_t n = 0; n < nodes; ++n) {
        EXPECT_EQ(f[i * plane + n], start[i * plane + n] - excess * W[i]) << n << " " << i;
        mass += f[i * plane + n];
      }
      for (std::int64_t n = nodes; n < plane; ++n) EXPECT_EQ(f[i * plane + n], unused);
    }
    EXPECT_NEAR(mass / nodes, 1.0, 1e-14);
    for (std::int64_t n = 0; n < nodes; ++n) {
      EXPECT_NEAR(momentum(n)[0], before[n][0], 1e-15);
      EXPECT_NEAR(momentum(n)[1], before[n][1], 1e-15);
    }
  }
}

// A shear flow ux = a·y, uy = b·x has vorticity b − a everywhere, one-sided differences included; the
// fields come transposed to (y, x).
TEST(SnapshotFields, LinearShearAndPressure) {
  const std::int64_t nx = 5, ny = 4, nodes = nx * ny;
  const double a = 0.002, b = 0.003, U = 0.05, D = 10.0;
  std::vector<double> f(9 * nodes);
  for (std::int64_t i = 0; i < nx; ++i)
    for (std::int64_t j = 0; j < ny; ++j) {
      const double rho = 1.0 + 0.001 * i, ux = a * j, uy = b * i;
      for (int q = 0; q < 9; ++q) {
        static const int cx[9] = {0, 1, 0, -1, 0, 1, -1, -1, 1}, cy[9] = {0, 0, 1, 0, -1, 1, 1, -1, -1};
        const double cu = cx[q] * ux + cy[q] * uy;
        f[q * nodes + i * ny + j] = rho * W[q] * (1 + 3 * cu + 4.5 * cu * cu - 1.5 * (ux * ux + uy * uy));
      }
    }
  std::vector<double> vort(nodes), vx(nodes), vy(nodes), p(nodes);
  snapshot_fields(f.data(), nx, ny, nodes, {U, D, std::make_pair<std::int64_t, std::int64_t>(2, 1)},
                  SnapshotFields<double>{vort.data(), vx.data(), vy.data(), p.data()});
  for (std::int64_t j = 0; j < ny; ++j)
    for (std::int64_t i = 0; i < nx; ++i) {
      const std::int64_t t = j * nx + i;
      EXPECT_NEAR(vort[t], (b - a) * D / U, 1e-10) << i << "," << j;
      EXPECT_NEAR(vx[t], a * j / U, 1e-12);
      EXPECT_NEAR(vy[t], b * i / U, 1e-12);
      EXPECT_NEAR(p[t], 0.001 * (i - 2) / 3.0 / (0.5 * U * U), 1e-10);
    }
}

// A body moving right by 3 nodes per step: its window leaves an open lattice at the step where it passes the
// end; a NaN displacement fails at once whatever the sides; a fast body is caught by the speed test.
TEST(StopChecks, WindowsWallsAndNonFiniteDisplacements) {
  BodyLimits limits{{2.0, 2.0}, {6.0, 6.0}, {-1.0, -1.0}, {1.0, 1.0}, {9, 9}, {false, false}, {false, false},
                    {20, 20},   1.49,       0.3};
  const std::int64_t steps = 4;
  std::vector<float> disp(steps * 2, 0.0f), force(steps * 2, 0.0f), vel(steps * 2, 0.0f);
  for (std::int64_t s = 0; s < steps; ++s) disp[2 * s] = 3.0f * float(s + 1);  // window corners 5, 8, 11, 14
  vel[2 * 2] = 0.5f;
  auto v = check_bodies(limits, steps, disp.data(), force.data(), vel.data());
  EXPECT_EQ(v.left[0], 3);  // 11 + 9 = 20 still fits the 20 nodes, 14 + 9 does not
  EXPECT_EQ(v.fast[0], 2);
  EXPECT_TRUE(v.finite);
  for (bool solid : {false, true}) {
    BodyLimits l = limits;
    l.low_solid[0] = l.high_solid[0] = l.low_solid[1] = l.high_solid[1] = solid;
    std::vector<float> nan(steps * 2, 0.0f);
    nan[0] = std::numeric_limits<float>::quiet_NaN();
    auto w = check_bodies(l, steps, nan.data(), force.data(), nan.data());
    EXPECT_EQ(w.left[0], 0) << solid;
    EXPECT_EQ(w.fast[0], 0) << solid;
    EXPECT_FALSE(w.finite);
  }
  // A huge displacement is no integer corner but a failure, not undefined behaviour.
  std::vector<double> huge(steps * 2, 1e300), dforce(steps * 2, 0.0);
  auto h = check_bodies(limits, steps, huge.data(), dforce.data(), static_cast<const double*>(nullptr));
  EXPECT_EQ(h.left[0], 0);
  EXPECT_EQ(h.fast[0], steps);
}

namespace {

// A channel between an inlet and an outlet, started from a disturbed rest, after `steps` steps run in slices of
// `every` steps with a signal check between them.
std::vector<float> sliced_run(std::int64_t steps, std::int64_t every, int* checks) {
  StepSettings s;
  s.nx = 24, s.ny = 10, s.omega = 1.6, s.inlet_speed = 0.05;
  s.sides[0].kind = SideKind::inlet, s.sides[1].kind = SideKind::outlet;
  s.sides[2].kind = SideKind::wall, s.sides[3].kind = SideKind::wall;
  for (SideSettings& side : s.sides) side.speed = 1.0;
  Lattice2D<float> lattice(s);
  lattice.set_equilibrium(1.0, 0.02, 0.0);
  lattice.populations()[37] *= 1.01f;
  ylvara::run_sliced(steps, every, [&](std::int64_t, std::int64_t n) { lattice.advance(n); }, [&] { ++*checks; });
  return dense(lattice);
}

}  // namespace

TEST(SlicedSteps, ResultsAreBitIdenticalWhateverTheCheckInterval) {
  int checks = 0;
  const std::vector<float> whole = sliced_run(50, 50, &checks);
  EXPECT_EQ(checks, 0);
  for (const std::int64_t every : {1, 7, 49}) {
    checks = 0;
    EXPECT_EQ(sliced_run(50, every, &checks), whole) << every << " steps between checks";
    EXPECT_EQ(checks, (50 + every - 1) / every - 1) << "a check between every two slices, none after the last";
  }
}

TEST(SlicedSteps, AThrowingCheckStopsTheChunkAfterItsSlice) {
  std::vector<std::int64_t> firsts;
  const auto stop = [] { throw std::runtime_error("interrupted"); };
  EXPECT_THROW(ylvara::run_sliced(100, 30, [&](std::int64_t first, std::int64_t) { firsts.push_back(first); }, stop),
               std::runtime_error);
  EXPECT_EQ(firsts, (std::vector<std::int64_t>{0}));
  EXPECT_THROW(ylvara::run_sliced(5, 0, [](std::int64_t, std::int64_t) {}, [] {}), std::invalid_argument);
  // The interval follows the lattice: about CHECK_WORK node updates, one step at least.
  EXPECT_EQ(ylvara::check_interval(1024), ylvara::CHECK_WORK / 1024);
  EXPECT_EQ(ylvara::check_interval(std::int64_t(1) << 40), 1);
}

namespace {

namespace sarnel = ylvara::sarnel;

struct HeatedCase {
  const char* name;
  std::array<SideKind, 4> flow;
  std::array<sarnel::Condition, 4> heat;
};

// A heated run's steps in one pass over the flow against the same steps in separate passes, from a disturbed
// flow and heat and with the mass restored between two steps, bit for bit at 1, 3 and 8 threads: the populations
// of both lattices and the heat let in.
template <class Real>
void expect_fused_heated_steps_are_the_passes(const HeatedCase& c) {
  const std::int64_t nx = 150, ny = 120;  // more nodes than every threshold of the parallel passes
  StepSettings flow;
  flow.nx = nx, flow.ny = ny, flow.omega = 1.4, flow.inlet_speed = 0.04;
  for (int k = 0; k < 4; ++k) flow.sides[std::size_t(k)].kind = c.flow[std::size_t(k)], flow.sides[std::size_t(k)].speed = 1.0;
  sarnel::HeatSettings heat;
  heat.nx = nx, heat.ny = ny, heat.spread = 0.03;
  for (int k = 0; k < sarnel::SIDE_COUNT; ++k) {
    sarnel::SideCondition& side = heat.sides[std::size_t(k)];
    side.condition = c.heat[std::size_t(k)], side.temperature = 1.0 - 0.6 * k, side.flux = 0.002;
    side.applies.assign(std::size_t(sarnel::side_count(heat, k)), 1);
  }
  std::stable_sort(heat.order.begin(), heat.order.end(), [&](int a, int b) {
    const auto rank = [&](int k) {
      const sarnel::Condition condition = heat.sides[std::size_t(k)].condition;
      return condition == sarnel::Condition::outflow ? 1 : condition == sarnel::Condition::inlet ? 2 : 0;
    };
    return rank(a) < rank(b);
  });
  std::vector<Real> start(std::size_t(sarnel::Q * nx * ny));
  for (std::size_t k = 0; k < start.size(); ++k) start[k] = Real(0.2 + 0.15 * std::sin(0.37 * double(k)));
  const auto disturbed = [&] {
    Lattice2D<Real> lattice(flow);
    lattice.set_equilibrium(1.0, 0.02, -0.01);
    std::vector<Real> f = dense(lattice);
    for (std::size_t k = 0; k < f.size(); ++k) f[k] = Real(f[k] * (1.0 + 0.03 * std::cos(0.11 * double(k))));
    lattice.copy_in(f.data());
    return lattice;
  };
  const std::array<double, 2> lift = {2e-4, -6e-3};
  const int steps = 5, restored = 2;  // the mass is restored after this many steps, as after a chunk
  Real weights[Q];
  for (int i = 0; i < Q; ++i) weights[i] = WEIGHTS<Real>[i];
  Lattice2D<Real> expected_flow = disturbed();
  HeatRun<Real> expected_heat(heat, lift, 0.05, start);
  std::vector<Real> expected_sides(4 * steps), sides(4 * steps);
  omp_set_num_threads(1);
  for (int n = 0; n < steps; ++n) {
    if (n == restored) restore_mass(expected_flow.populations(), nx * ny, expected_flow.plane(), weights);
    expected_heat.step_in_passes(expected_flow, expected_sides.data() + 4 * n);
  }
  const std::vector<Real> expected = dense(expected_flow);
  for (const int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    Lattice2D<Real> lattice = disturbed();
    HeatRun<Real> run(heat, lift, 0.05, start);
    for (int n = 0; n < steps; ++n) {
      if (n == restored) restore_mass(lattice.populations(), nx * ny, lattice.plane(), weights);
      run.step(lattice, sides.data() + 4 * n);
    }
    EXPECT_EQ(dense(lattice), expected)
        << threads << " threads";
    EXPECT_EQ(run.populations(), expected_heat.populations()) << threads << " threads";
    EXPECT_EQ(sides, expected_sides) << threads << " threads";
  }
  omp_set_num_threads(omp_get_num_procs());
}

}  // namespace

TEST(HeatedRun, OnePassOverTheFlowGivesTheBitsOfTheSeparatePasses) {
  using C = sarnel::Condition;
  const HeatedCase cases[] = {
      {"cavity held left and right", {SideKind::wall, SideKind::wall, SideKind::wall, SideKind::wall},
       {C::temperature, C::temperature, C::insulated, C::flux}},
      {"heated channel", {SideKind::inlet, SideKind::outlet, SideKind::wall, SideKind::slip},
       {C::inlet, C::outflow, C::temperature, C::insulated}},
      {"periodic", {SideKind::periodic, SideKind::periodic, SideKind::periodic, SideKind::periodic},
       {C::periodic, C::periodic, C::periodic, C::periodic}},
  };
  for (const HeatedCase& c : cases) {
    SCOPED_TRACE(c.name);
    expect_fused_heated_steps_are_the_passes<float>(c);
    expect_fused_heated_steps_are_the_passes<double>(c);
  }
}
