#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovane/lattice/node.hpp"
#include "drovane/lattice/stream.hpp"
#include "drovane/lattice/sweep.hpp"
#include "quellit/mesh.hpp"

namespace drovane::lattice {
namespace {

template <class T>
Collided<T> some_fields(std::mt19937& rng) {
  std::uniform_real_distribution<double> d(-0.05, 0.05);
  Collided<T> f{T(d(rng)), {T(d(rng)), T(d(rng)), T(d(rng))}, {}};
  for (auto& x : f.flux) x = T(0.1 * d(rng));
  const T trace = (f.flux[0] + f.flux[1] + f.flux[2]) / T(3);
  for (std::size_t q = 0; q < 3; ++q) f.flux[q] -= trace;
  return f;
}

template <class T>
std::array<T, Q> populations(const Collided<T>& f) {
  std::array<T, Q> p;
  static_for<Q>([&](auto i) { p[i] = population<i>(f); });
  return p;
}

TEST(Node, PopulationsHaveTheMomentsOfTheirFields) {
  std::mt19937 rng(3);
  for (int trial = 0; trial < 20; ++trial) {
    const Collided<double> f = some_fields<double>(rng);
    const Ten<double> m = moments(populations(f));
    EXPECT_NEAR(m[0], f.excess, 1e-15);
    for (std::size_t a = 0; a < 3; ++a) EXPECT_NEAR(m[1 + a], f.u[a], 1e-15);
    for (std::size_t q = 0; q < 6; ++q) EXPECT_NEAR(m[4 + q], f.flux[q], 1e-15);
  }
}

TEST(Node, MirroredFieldsGiveMirroredPopulations) {
  std::mt19937 rng(5);
  const Collided<double> f = some_fields<double>(rng);
  for (unsigned axes = 0; axes < 8; ++axes) {
    const std::array<double, Q> p = populations(f), r = populations(reflected(f, axes));
    for (std::size_t i = 0; i < Q; ++i) {
      Vector c = DIRECTIONS[i];
      for (std::size_t a = 0; a < 3; ++a)
        if (axes >> a & 1u) c[a] = -c[a];
      std::size_t j = 0;
      while (DIRECTIONS[j] != c) ++j;
      EXPECT_EQ(r[i], p[j]) << "axes " << axes << " direction " << i;
    }
  }
}

// The pair shares c · u between opposite directions: it must give each population's own bits, also where c · u
// is a zero of either sign (equal velocity components, zero components of either sign).
template <class T>
void expect_pairs_as_populations(const Collided<T>& f) {
  const T rho = density_of(f), squared = squared_of(f);
  const std::array<T, Q> p = populations(f);
  static_for<Q>([&](auto i) {
    constexpr std::size_t back = static_cast<std::size_t>(OPPOSITE_WAY[i]);
    if constexpr (i != 0) {
      const std::array<T, 2> pair = population_pair<i>(f, rho, squared);
      EXPECT_EQ(std::memcmp(&pair[0], &p[i], sizeof(T)), 0) << "direction " << i;
      EXPECT_EQ(std::memcmp(&pair[1], &p[back], sizeof(T)), 0) << "direction " << back;
    }
  });
}

TEST(Node, PairsOfOppositePopulationsAreThePopulationsToTheBit) {
  std::mt19937 rng(11);
  for (int k = 0; k < 50; ++k) {
    expect_pairs_as_populations(some_fields<float>(rng));
    expect_pairs_as_populations(some_fields<double>(rng));
  }
  for (double zero : {0.0, -0.0}) {
    Collided<double> f = some_fields<double>(rng);
    f.u = {0.03, 0.03, zero};
    expect_pairs_as_populations(f);
    f.u = {zero, -0.0, 0.0};
    expect_pairs_as_populations(f);
    Collided<float> g = some_fields<float>(rng);
    g.u = {-0.02f, float(zero), -0.02f};
    expect_pairs_as_populations(g);
  }
}

TEST(Node, ChangedAgreesWithTheMomentsOfChangedPopulations) {
  std::mt19937 rng(9);
  std::uniform_real_distribution<double> d(-1e-3, 1e-3);
  const Collided<double> f = some_fields<double>(rng);
  std::array<double, Q> p = populations(f), change;
  for (auto& c : change) c = d(rng);
  const Ten<double> before = moments(p);
  for (std::size_t i = 0; i < Q; ++i) p[i] += change[i];
  const Ten<double> want = moments(p), got = changed(before, change);
  for (std::size_t k = 0; k < TEN; ++k) EXPECT_NEAR(got[k], want[k], 1e-15) << k;
}

// ---- The streamed step ----

struct Case {
  std::string name;
  std::array<const char*, 6> kinds;
  std::array<double, 6> direction;
  bool own_tau, lifted, model, parabolic;
};

SideRecord record(const char* kind, double direction, bool parabolic) {
  SideRecord s;
  kind_named(kind, s.kind);
  s.direction = direction;
  s.speed = 1.0;
  s.parabolic = parabolic;
  s.pressure_coefficient = 0.3;
  return s;
}

BlockSides block_of(const Case& c, Grid grid) {
  BlockSides b;
  b.grid = grid;
  b.speed = 0.04;
  for (std::size_t k = 0; k < 6; ++k) b.sides[k] = record(c.kinds[k], c.direction[k], c.parabolic);
  return b;
}

template <class T>
struct Fields {
  Grid grid;
  std::vector<std::vector<T>> data;
  std::vector<std::vector<T>> shares;
  Fields(Grid g, std::size_t count, unsigned seed) : grid(g), data(count), shares(6) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> d(-0.02, 0.02);
    const std::size_t n = static_cast<std::size_t>(g[0] * g[1] * g[2]);
    for (std::size_t k = 0; k < count; ++k) {
      data[k].resize(n);
      for (T& v : data[k]) v = T(k == TEN ? 0.7 + d(rng) : d(rng));
    }
    for (int s = 0; s < 6; ++s) {
      shares[static_cast<std::size_t>(s)].resize(static_cast<std::size_t>(side_count(g, s)));
      for (T& v : shares[static_cast<std::size_t>(s)]) v = T(0.5 + 20 * d(rng));
    }
  }
  FieldsIn<T> in() const {
    FieldsIn<T> f;
    for (const auto& d : data) f.fields.push_back(d.data());
    return f;
  }
};

template <class T>
std::vector<std::vector<T>> run(const StepSetup<T>& setup, const Fields<T>& f, bool model, bool reference) {
  Shares<T> shares;
  if (model)
    for (int w : setup.walls) shares.side[static_cast<std::size_t>(w)] = f.shares[static_cast<std::size_t>(w)].data();
  std::vector<std::vector<T>> out(TEN, std::vector<T>(f.data[0].size()));
  std::vector<T*> o;
  for (auto& v : out) o.push_back(v.data());
  if (reference)
    streamed_reference(setup, f.in(), shares, o.data());
  else
    streamed(setup, f.in(), shares, o.data());
  return out;
}

const std::vector<Case> CASES = {
    {"periodic", {"periodic", "periodic", "periodic", "periodic", "periodic", "periodic"}, {}, false, false, false, false},
    {"walls", {"wall", "wall", "wall", "wall", "wall", "wall"}, {0, 0, 1, -1, 0, 1}, false, false, false, false},
    {"slip box", {"slip", "slip", "slip", "slip", "slip", "slip"}, {}, true, false, false, false},
    {"slip and walls", {"slip", "wall", "wall", "slip", "periodic", "periodic"}, {0, 0, 1, 0, 0, 0}, false, true, false, false},
    {"wall model", {"wall", "wall", "wall", "wall", "slip", "wall"}, {1, 0, 0, -1, 0, 0}, true, false, true, false},
    {"channel", {"inlet", "outlet", "wall", "wall", "periodic", "periodic"}, {}, false, false, false, true},
    {"stream", {"inlet", "stream", "slip", "outlet", "wall", "inlet"}, {}, true, true, false, true},
    {"outlets", {"periodic", "periodic", "wall", "outlet", "outlet", "inlet"}, {0, 0, 1, 0, 0, 0}, false, false, true, false},
    // Sides of kind periodic whose low side is not: what comes through them is the zero fields.
    {"open", {"inlet", "periodic", "wall", "periodic", "slip", "periodic"}, {}, false, true, false, false},
    // Flow sides across y alone, which the sweep writes line by line as it goes.
    {"channel across y", {"wall", "wall", "outlet", "inlet", "slip", "periodic"}, {1, 0, 0, 0, 0, 0}, true, false, true, true},
    // Walls on the four sides across y and z, the top one sliding: each row along z starts and ends at a wall.
    {"duct", {"periodic", "periodic", "wall", "wall", "wall", "wall"}, {0, 0, 0, 1, 0, 0}, false, false, false, false},
    // The same with the wall model, its own τ a node and walls across z sliding too.
    {"sliding duct", {"periodic", "periodic", "wall", "wall", "wall", "wall"}, {0, 0, -1, 0, 1, 1}, true, false, true, false},
};

class Agreement : public ::testing::TestWithParam<Case> {};

template <class T>
void agree(const Case& c, const Grid& grid = {5, 6, 7}) {
  const std::array<double, 3> lift = {0.0, 1e-3, -2e-3};
  const StepSetup<T> setup = step_setup<T>(block_of(c, grid), c.own_tau, 0.8, c.lifted ? &lift : nullptr);
  const Fields<T> f(grid, TEN + (c.own_tau ? 1 : 0) + (c.lifted ? 1 : 0), 11);
  const auto want = run(setup, f, c.model, true);
  for (int threads : {1, 3, 8, omp_get_num_procs()}) {
    omp_set_num_threads(threads);
    const auto got = run(setup, f, c.model, false);
    for (std::size_t k = 0; k < TEN; ++k)
      ASSERT_EQ(std::memcmp(got[k].data(), want[k].data(), want[k].size() * sizeof(T)), 0)
          << c.name << ": field " << k << " with " << threads << " threads";
  }
}

TEST_P(Agreement, FusedStepEqualsTheReferenceBitForBit) {
  agree<float>(GetParam());
  agree<double>(GetParam());
}

// A block large enough to be shared among threads.
TEST(Agreement, AlsoOnABlockThatThreadsShare) {
  for (std::size_t k : {3u, 5u, 6u, 7u, 8u, 9u, 10u, 11u}) {
    agree<float>(CASES[k], {33, 32, 32});
    agree<double>(CASES[k], {33, 32, 32});
  }
  // Fewer rows across y than threads: the planes along x are shared out too.
  for (std::size_t k : {1u, 4u, 6u, 9u, 11u}) {
    agree<float>(CASES[k], {40, 6, 150});
    agree<double>(CASES[k], {40, 6, 150});
  }
}

// Rows along z of several chunks and a short last one, which the fused step forms over whole vectors.
TEST(Agreement, AlsoOnRowsLongerThanAChunk) {
  for (const Case& c : CASES) {
    agree<float>(c, {4, 3, 149});
    agree<double>(c, {4, 3, 149});
  }
}

// A case on a grid: its set-up, fields (from `seed`), the wall model's shares when it has one, and the reference
// step's results.
template <class T>
struct Reference {
  static constexpr std::array<double, 3> LIFT = {0.0, 1e-3, -2e-3};
  StepSetup<T> setup;
  Fields<T> f;
  Shares<T> shares;
  std::vector<std::vector<T>> want;
  Reference(const Case& c, const Grid& grid, unsigned seed)
      : setup(step_setup<T>(block_of(c, grid), c.own_tau, 0.8, c.lifted ? &LIFT : nullptr)),
        f(grid, TEN + (c.own_tau ? 1 : 0) + (c.lifted ? 1 : 0), seed),
        want(run(setup, f, c.model, true)) {
    if (c.model)
      for (int w : setup.walls) shares.side[static_cast<std::size_t>(w)] = f.shares[static_cast<std::size_t>(w)].data();
  }
};

// Every vector width the processor has gives the reference's bits, on rows that end in a short vector.
TEST(Agreement, AlsoInEveryVectorWidth) {
  const Grid grid = {4, 5, 21};
  for (const Case& c : CASES)
    for (int bytes : {16, 32, 64}) {
      if (!runs_vectors(bytes)) continue;
      auto check = [&](auto zero) {
        using T = decltype(zero);
        const Reference<T> r(c, grid, 13);
        const StepSetup<T>& setup = r.setup;
        const Fields<T>& f = r.f;
        const auto& want = r.want;
        const Shares<T>& shares = r.shares;
        std::vector<std::vector<T>> got(TEN, std::vector<T>(f.data[0].size()));
        std::vector<T*> o;
        for (auto& v : got) o.push_back(v.data());
        swept(setup, f.in(), shares, o.data(), bytes);
        // The sweep leaves the flow sides' outermost layers to the step; compare the nodes off them.
        for (Index n = 0; n < grid[0] * grid[1] * grid[2]; ++n) {
          const std::array<Index, 3> at = {n / (grid[1] * grid[2]), n / grid[2] % grid[1], n % grid[2]};
          bool on_flow = false;
          for (int side : setup.flows) {
            const std::size_t a = static_cast<std::size_t>(axis_of(side));
            on_flow = on_flow || at[a] == (high_of(side) ? grid[a] - 1 : 0);
          }
          if (on_flow) continue;
          for (std::size_t k = 0; k < TEN; ++k)
            ASSERT_EQ(std::memcmp(&got[k][static_cast<std::size_t>(n)], &want[k][static_cast<std::size_t>(n)], sizeof(T)), 0)
                << c.name << ": " << bytes << "-byte vectors, field " << k << " at node " << n;
        }
      };
      check(0.0f);
      check(0.0);
    }
}

// Output fields at every offset from a 64-byte line: the buffered rows follow the output's offset, and rows of a
// whole number of lines (32 floats, 16 doubles along z) start on one when the fields do.
TEST(Agreement, AlsoWhereverTheOutputStartsOnALine) {
  auto check = [](auto zero, const Case& c, const Grid& grid) {
    using T = decltype(zero);
    const Reference<T> r(c, grid, 17);
    const std::size_t n = r.want[0].size(), line = 64 / sizeof(T);
    for (std::size_t offset = 0; offset < line; ++offset) {
      std::vector<std::vector<T>> room(TEN, std::vector<T>(n + 2 * line));
      std::vector<T*> o;
      for (auto& r : room) {
        const std::size_t lead = (line - reinterpret_cast<std::uintptr_t>(r.data()) / sizeof(T) % line) % line;
        o.push_back(r.data() + lead + offset);
      }
      streamed(r.setup, r.f.in(), r.shares, o.data());
      for (std::size_t k = 0; k < TEN; ++k)
        ASSERT_EQ(std::memcmp(o[k], r.want[k].data(), n * sizeof(T)), 0)
            << c.name << ": field " << k << ", output " << offset << " values past a line";
    }
  };
  for (std::size_t k : {0u, 2u, 4u, 6u, 10u, 11u})
    for (const Grid& grid : {Grid{4, 5, 32}, Grid{3, 4, 16}, Grid{4, 3, 37}}) {
      check(0.0f, CASES[k], grid);
      check(0.0, CASES[k], grid);
    }
}

INSTANTIATE_TEST_SUITE_P(Sides, Agreement, ::testing::ValuesIn(CASES),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& ch : n)
                             if (ch == ' ') ch = '_';
                           return n;
                         });

// The step's results on fixed fields, bit for bit as the formulation gave them when the fused step was
// rewritten around a rolling buffer of collided rows: a hash of every output bit per side case and precision.
// The fields come from integer arithmetic alone, so that no library's random distribution enters.
template <class T>
std::uint64_t result_hash(const Case& c, const Grid& grid) {
  const std::array<double, 3> lift = {0.0, 1e-3, -2e-3};
  const StepSetup<T> setup = step_setup<T>(block_of(c, grid), c.own_tau, 0.8, c.lifted ? &lift : nullptr);
  Fields<T> f(grid, TEN + (c.own_tau ? 1 : 0) + (c.lifted ? 1 : 0), 1);
  auto value = [](std::uint64_t k, std::uint64_t n) {
    return static_cast<double>(static_cast<std::int64_t>((n * 7919 + k * 104729 + n * n * 31) % 4001) - 2000) * 1e-5;
  };
  for (std::size_t k = 0; k < f.data.size(); ++k)
    for (std::size_t n = 0; n < f.data[k].size(); ++n) f.data[k][n] = T((k == TEN ? 0.7 : 0.0) + value(k, n));
  for (std::size_t s = 0; s < 6; ++s)
    for (std::size_t n = 0; n < f.shares[s].size(); ++n) f.shares[s][n] = T(0.5 + 20 * value(s + 20, n));
  const auto out = run(setup, f, c.model, false);
  std::uint64_t hash = 1469598103934665603ull;
  for (const auto& field : out)
    for (T v : field) {
      unsigned char bytes[sizeof(T)];
      std::memcpy(bytes, &v, sizeof(T));
      for (unsigned char b : bytes) hash = (hash ^ b) * 1099511628211ull;
    }
  return hash;
}

TEST(Step, ResultsStayBitForBitAsBefore) {
  // Per case, in CASES order: float and double on a block of 5 x 6 x 7, then on one of 3 x 4 x 37.
  const std::vector<std::array<std::uint64_t, 4>> want = {
      {0x2fd0f3d1afe3396bull, 0x62b843aabfab359aull, 0xde46c3802e072025ull, 0x5536b6ec06268cc9ull},
      {0x826faeefe0905451ull, 0xbcc96f6730c38d95ull, 0x5f693a14f75c687bull, 0x9b9abdd5a1e80f53ull},
      {0xafd9a526ff202c9dull, 0x1f35b20a673d8d6aull, 0x1ca4f639ac59b3a3ull, 0x9a18eb6c0adad95aull},
      {0xe2717941e1cc93deull, 0x02cd36345e9f143dull, 0xb501f711c857c67bull, 0xf1a00a26871e2b88ull},
      {0xee273e1dda6fadc6ull, 0xbb20b7bab371036aull, 0x10d2b1ec4adbc281ull, 0x69884d603dcf1eddull},
      {0x4dfcd141ae39894aull, 0x5d5a8bbbf90eb0d6ull, 0x74d0f61ba51a9a7cull, 0x1ce882fc98369924ull},
      {0xb138d16ff1910473ull, 0x558696032375a4edull, 0xb8494f8a1fae2821ull, 0x1b1b84623f71432aull},
      {0x4d82be7d06a1749bull, 0x1d414412ac0e5c2dull, 0xc5ab30f462dbdaa6ull, 0xb8a403a629e076aeull},
      {0x6cb128bd07c2154aull, 0xb5880304c2ac82d9ull, 0xe1f19fc312384f49ull, 0xfbf3b9c46baa4bbbull},
      {0x53052674f0a50142ull, 0x62a1ab3fd45937afull, 0x0a54133c63fda4c8ull, 0x73cf536e5f9184f5ull},
      {0xced4efa11cc6ad4dull, 0x05a80219d7d950adull, 0xeac0b6a81968f62eull, 0x98072e1ea5d7fdd5ull},
      {0x046cc812697a7ea5ull, 0x8dbdc82ce13ad58bull, 0xd02c399c9825b152ull, 0x5576e6af2abec185ull},
  };
  ASSERT_EQ(want.size(), CASES.size());
  for (std::size_t k = 0; k < CASES.size(); ++k) {
    const std::array<std::uint64_t, 4> got = {result_hash<float>(CASES[k], {5, 6, 7}),
                                              result_hash<double>(CASES[k], {5, 6, 7}),
                                              result_hash<float>(CASES[k], {3, 4, 37}),
                                              result_hash<double>(CASES[k], {3, 4, 37})};
    EXPECT_EQ(got, want[k]) << CASES[k].name;
  }
}

// With the wall model on, a wall that is given no share is refused before anything is written, by the step and
// by its reference alike, whichever wall it is.
TEST(Step, WallModelWithoutAShareForAWallIsRefused) {
  const Case c = CASES[4];  // walls on five sides, the wall model on
  const Grid grid = {5, 6, 7};
  const StepSetup<double> setup = step_setup<double>(block_of(c, grid), false, 0.8, nullptr);
  const Fields<double> f(grid, TEN, 3);
  for (int missing : setup.walls) {
    Shares<double> shares;
    for (int w : setup.walls)
      if (w != missing) shares.side[static_cast<std::size_t>(w)] = f.shares[static_cast<std::size_t>(w)].data();
    const std::string want = "The wall model needs an entry for the " +
                             std::string(quellit::SIDES[static_cast<std::size_t>(missing)]) + " wall.";
    for (bool reference : {false, true}) {
      std::vector<std::vector<double>> out(TEN, std::vector<double>(f.data[0].size(), 7.0));
      std::vector<double*> o;
      for (auto& v : out) o.push_back(v.data());
      try {
        if (reference)
          streamed_reference(setup, f.in(), shares, o.data());
        else
          streamed(setup, f.in(), shares, o.data());
        ADD_FAILURE() << "no error without the " << missing << " wall's share";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), want);
      }
      for (const auto& v : out) EXPECT_EQ(v, std::vector<double>(v.size(), 7.0));
    }
  }
}

TEST(Step, PeriodicBoxConservesMassAndMomentum) {
  const Case c = CASES[0];
  const Grid grid = {6, 5, 8};
  const StepSetup<double> setup = step_setup<double>(block_of(c, grid), false, 0.7, nullptr);
  Fields<double> f(grid, TEN, 2);
  auto totals = [&](const std::vector<std::vector<double>>& d) {
    std::array<double, 4> t{};
    for (std::size_t n = 0; n < d[0].size(); ++n) {
      t[0] += d[0][n];
      for (std::size_t a = 0; a < 3; ++a) t[1 + a] += (1 + d[0][n]) * d[1 + a][n];
    }
    return t;
  };
  const auto before = totals(f.data);
  for (int step = 0; step < 5; ++step) {
    auto next = run(setup, f, false, false);
    for (std::size_t k = 0; k < TEN; ++k) f.data[k] = next[k];
  }
  const auto after = totals(f.data);
  for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(after[k], before[k], 1e-13) << k;
}

TEST(Step, RestAndUniformFlowStayAsTheyAre) {
  const Grid grid = {4, 5, 6};
  for (double speed : {0.0, 0.05}) {
    const StepSetup<double> setup = step_setup<double>(block_of(CASES[0], grid), false, 0.9, nullptr);
    Fields<double> f(grid, TEN, 1);
    for (auto& v : f.data) std::fill(v.begin(), v.end(), 0.0);
    std::fill(f.data[1].begin(), f.data[1].end(), speed);
    std::fill(f.data[3].begin(), f.data[3].end(), -speed / 2);
    const auto next = run(setup, f, false, false);
    for (std::size_t k = 0; k < TEN; ++k)
      for (std::size_t n = 0; n < next[k].size(); ++n)
        ASSERT_NEAR(next[k][n], f.data[k][n], 1e-16) << "field " << k;
  }
}

// Plane Couette flow between a still wall at the bottom and a sliding one at the top: the half-way bounce-back
// gives the linear profile through the walls half a spacing outside the outermost nodes.
TEST(Step, CouetteFlowReachesItsLinearProfile) {
  Case c{"couette", {"periodic", "periodic", "wall", "wall", "periodic", "periodic"}, {0, 0, 0, 1, 0, 0}, false, false, false, false};
  const Grid grid = {3, 8, 3};
  const BlockSides block = block_of(c, grid);
  const StepSetup<double> setup = step_setup<double>(block, false, 1.0, nullptr);
  Fields<double> f(grid, TEN, 1);
  for (auto& v : f.data) std::fill(v.begin(), v.end(), 0.0);
  omp_set_num_threads(1);  // 72 nodes: threads would only wait for each other
  for (int step = 0; step < 3000; ++step) {
    auto next = run(setup, f, false, false);
    for (std::size_t k = 0; k < TEN; ++k) f.data[k] = next[k];
  }
  const double top = block.speed;
  for (Index y = 0; y < grid[1]; ++y) {
    const double want = top * (static_cast<double>(y) + 0.5) / static_cast<double>(grid[1]);
    EXPECT_NEAR(f.data[1][static_cast<std::size_t>((1 * grid[1] + y) * grid[2] + 1)], want, 1e-9 * top) << y;
  }
}

}  // namespace
}  // namespace drovane::lattice
