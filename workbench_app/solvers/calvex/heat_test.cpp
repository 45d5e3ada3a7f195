#include "calvex/border.hpp"
#include "calvex/heat.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

using namespace calvex;

namespace {

constexpr double MAGIC = 0.25;

// Random heat fields, temperature and velocity over a grid, and the views the kernels read.
template <class T>
struct Block {
  Grid g;
  std::vector<T> data;  // heat, six populations, three velocities, τ, then nine values from other blocks
  const T* border[9];
  Fields<T> in;
  Block(Grid grid, bool node_tau, unsigned seed, double tau = 0.8, bool passed = false)
      : g(grid), data(20 * grid.nodes()) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0), speed(-0.05, 0.05), time(0.55, 1.5);
    const std::size_t n = static_cast<std::size_t>(g.nodes());
    for (std::size_t i = 0; i < n; ++i) {
      for (int f = 0; f < 7; ++f) data[f * n + i] = static_cast<T>(value(rng));
      for (int a = 0; a < 3; ++a) data[(7 + a) * n + i] = static_cast<T>(speed(rng));
      data[10 * n + i] = static_cast<T>(time(rng));
      for (int k = 0; k < 9; ++k) data[(11 + k) * n + i] = static_cast<T>(0.1 * value(rng));
    }
    in.heat = in.theta = data.data();
    for (int p = 0; p < 6; ++p) in.f[p] = data.data() + (1 + p) * n;
    for (int a = 0; a < 3; ++a) in.u[a] = data.data() + (7 + a) * n;
    in.tau = node_tau ? data.data() + 10 * n : nullptr;
    for (int k = 0; k < 9; ++k) border[k] = data.data() + (11 + k) * n;
    in.border = passed ? border : nullptr;
    set_constants(in, 0.25, MAGIC, tau);
  }
};

// The seven new fields (or `fields` of them, nine at most), each `spacing` values after the one before, from
// `shift` values into a buffer that starts on a whole cache line: with a spacing of whole cache lines every field
// lies alike on whole vectors.
template <class T>
struct Output {
  std::vector<T> data;
  int fields;
  T* out[9] = {};
  std::array<std::vector<T>, 6> entered;
  Output(std::int64_t spacing, std::int64_t shift, int count = 7)
      : data(count * spacing + shift + 64 / sizeof(T)), fields(count) {
    T* start = data.data();
    while (reinterpret_cast<std::uintptr_t>(start) % 64 != 0) ++start;
    for (int f = 0; f < fields; ++f) out[f] = start + shift + f * spacing;
  }
  explicit Output(const Grid& g) : Output(g.nodes(), 0) {}
  bool same_fields(const Output& other, const Grid& g) const {
    for (int f = 0; f < fields; ++f)
      if (std::memcmp(out[f], other.out[f], static_cast<std::size_t>(g.nodes()) * sizeof(T)) != 0) return false;
    return true;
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

// Vector widths this processor runs: the widest by default, and each one by name.
std::vector<int> widths() {
  std::vector<int> out = {0};
  for (int bytes : {16, 32, 64})
    if (runs_vectors(bytes)) out.push_back(bytes);
  return out;
}

// The fused step gives the very bits of the reference step, with τ node by node or not, with values from other
// blocks or not, in every vector width, with the new fields lying alike on whole vectors (so that rows stream to
// memory, from a row start anywhere within a vector) or not, and for any number of threads (1, 3, 8 and all).
template <class T>
void fused_matches_reference() {
  constexpr std::int64_t LINE = 64 / sizeof(T);
  struct Layout {
    bool alike;
    std::int64_t shift;
  };
  for (bool node_tau : {false, true})
    for (bool passed : {false, true})
      // Rows shorter than a vector, rows of a whole number of vectors and rows with a part-vector; the last two
      // grids are shared among threads (in slabs of rows across y), and so are the 190 × 190 layers of the last.
      for (const Grid g : {Grid{{5, 4, 6}}, Grid{{2, 3, 2}}, Grid{{7, 2, 9}}, Grid{{3, 5, 2 * LINE}}, Grid{{4, 6, 37}},
                           Grid{{20, 40, 41}}, Grid{{190, 2, 190}}})
        for (std::size_t c = 0; c < std::size(CASES); ++c) {
          Block<T> b(g, node_tau, 17 + static_cast<unsigned>(c), 0.8, passed);
          const Sides<T> sides(CASES[c], 0.25);
          Output<T> want(g);
          omp_set_num_threads(1);
          reference_step(b.in, sides, g, want.out, want.entered);
          const bool shared = g.nodes() >= PARALLEL_FROM;
          const std::int64_t lines = (g.nodes() + LINE - 1) / LINE * LINE;
          for (const Layout layout : {Layout{true, 3}, Layout{true, 0}, Layout{false, 5}})
            for (int bytes : widths())
              // Threads share the work in the widest vectors, rows streaming from within a vector.
              for (int threads : shared && bytes == 0 && layout.shift == 3
                                     ? std::vector<int>{1, 3, 8, omp_get_num_procs()}
                                     : std::vector<int>{1}) {
                omp_set_num_threads(threads);
                Output<T> got(layout.alike ? lines : g.nodes() + 1, layout.shift);
                // The arrays of entered heat come back from an earlier step holding other values, of the layer's
                // size or not: every side the step notes is written in full, the others come back empty.
                for (int s = 0; s < 6; ++s)
                  got.entered[s].assign(static_cast<std::size_t>(layout.alike ? g.layer_nodes(s / 2) : 3),
                                        std::numeric_limits<T>::quiet_NaN());
                fused_step(b.in, sides, g, got.out, got.entered, bytes);
                SCOPED_TRACE(testing::Message()
                             << "case " << c << " grid " << g.n[0] << "x" << g.n[1] << "x" << g.n[2] << " threads "
                             << threads << " node tau " << node_tau << " passed " << passed << " vector bytes "
                             << bytes << " alike " << layout.alike << " shift " << layout.shift);
                ASSERT_TRUE(want.same_fields(got, g));
                for (int s = 0; s < 6; ++s) {
                  ASSERT_EQ(want.entered[s].size(), got.entered[s].size()) << "side " << s;
                  if (!want.entered[s].empty()) {  // memcmp may not be given the null data of an empty side
                    ASSERT_EQ(std::memcmp(want.entered[s].data(), got.entered[s].data(),
                                          want.entered[s].size() * sizeof(T)),
                              0)
                        << "side " << s;
                  }
                }
              }
        }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(FusedStep, SameBitsAsTheReferenceFloat) { fused_matches_reference<float>(); }
TEST(FusedStep, SameBitsAsTheReferenceDouble) { fused_matches_reference<double>(); }

// The border values in vectors give the reference's bits in every vector width and for 1, 3, 8 and all threads,
// with τ node by node or not and with values from other blocks or not, on arrays that start on whole cache lines
// (streamed past the caches) or not, and write every value: the outputs start as NaN. The grids hold a vector
// and a few nodes, and more nodes than one thread takes (not a whole vector's).
template <class T>
void border_matches_reference() {
  constexpr std::int64_t LINE = 64 / sizeof(T);
  for (bool node_tau : {false, true})
    for (bool passed : {false, true})
      for (const Grid g : {Grid{{1, 1, 3}}, Grid{{2, 3, 5}}, Grid{{37, 29, 31}}}) {
        Block<T> b(g, node_tau, 23, 0.7, passed);
        const std::int64_t n = g.nodes();
        Output<T> want(n, 0, 9);
        omp_set_num_threads(1);
        reference_border_values(b.in, g, want.out);
        for (const std::int64_t shift : {std::int64_t{0}, std::int64_t{3}})
          for (int bytes : widths())
            for (int threads : n >= PARALLEL_FROM && bytes == 0 ? std::vector<int>{1, 3, 8, omp_get_num_procs()}
                                                                : std::vector<int>{1}) {
              omp_set_num_threads(threads);
              Output<T> got((n + LINE - 1) / LINE * LINE, shift, 9);
              std::fill(got.data.begin(), got.data.end(), std::numeric_limits<T>::quiet_NaN());
              border_values(b.in, g, got.out, bytes);
              EXPECT_TRUE(want.same_fields(got, g))
                  << "grid " << g.n[0] << "x" << g.n[1] << "x" << g.n[2] << " node tau " << node_tau << " passed "
                  << passed << " shift " << shift << " vector bytes " << bytes << " threads " << threads;
            }
      }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(BorderValues, SameBitsAsTheReferenceFloat) { border_matches_reference<float>(); }
TEST(BorderValues, SameBitsAsTheReferenceDouble) { border_matches_reference<double>(); }

// With marks of the nodes that take other blocks' values, the fused step gives the bits of the step that reads the
// nine values at every node, border_values' own ones where no mark is set: for marks of one kind or of either kind,
// scattered and in whole rows, with τ node by node or not, in every vector width and for 1, 3, 8 and all threads.
// The nine arrays hold NaN where nothing is marked.
template <class T>
void marked_border_matches_full() {
  for (bool node_tau : {false, true})
    for (const Grid g : {Grid{{3, 4, 5}}, Grid{{7, 2, 37}}, Grid{{40, 30, 41}}})
      for (std::uint8_t bits : {std::uint8_t{1}, std::uint8_t{2}, std::uint8_t{3}}) {
        Block<T> b(g, node_tau, 31, 0.9, false);
        const std::int64_t n = g.nodes();
        const Sides<T> sides(CASES[2], 0.25);
        // Bit 1 at scattered nodes, bit 2 over the rows of every third x plane and at the ends of every row.
        std::vector<std::uint8_t> marks(static_cast<std::size_t>(n), 0);
        std::mt19937 rng(7);
        for (std::int64_t i = 0; i < n; ++i) {
          if (rng() % 9 == 0) marks[i] |= 1;
          const std::int64_t x = i / (g.n[1] * g.n[2]), z = i % g.n[2];
          if (x % 3 == 0 || z == 0 || z == g.n[2] - 1) marks[i] |= 2;
        }
        Output<T> full(n, 0, 9), sparse(n, 0, 9);
        omp_set_num_threads(1);
        reference_border_values(b.in, g, full.out);
        std::fill(sparse.data.begin(), sparse.data.end(), std::numeric_limits<T>::quiet_NaN());
        for (int k = 0; k < 9; ++k)
          for (std::int64_t i = 0; i < n; ++i)
            if (marks[i] & bits) full.out[k][i] = sparse.out[k][i] = b.border[k][i];
        const T* full_in[9];
        const T* sparse_in[9];
        std::copy(full.out, full.out + 9, full_in);
        std::copy(sparse.out, sparse.out + 9, sparse_in);
        Fields<T> in = b.in;
        in.border = full_in;
        Output<T> want(g);
        fused_step(in, sides, g, want.out, want.entered);
        in.border = sparse_in;
        in.taken = marks.data();
        in.taken_bits = bits;
        for (int bytes : widths())
          for (int threads : n >= PARALLEL_FROM && bytes == 0 ? std::vector<int>{1, 3, 8, omp_get_num_procs()}
                                                              : std::vector<int>{1}) {
            omp_set_num_threads(threads);
            Output<T> got(g);
            fused_step(in, sides, g, got.out, got.entered, bytes);
            EXPECT_TRUE(want.same_fields(got, g))
                << "grid " << g.n[0] << "x" << g.n[1] << "x" << g.n[2] << " node tau " << node_tau << " bits "
                << int(bits) << " vector bytes " << bytes << " threads " << threads;
            for (int s = 0; s < 6; ++s) EXPECT_EQ(want.entered[s], got.entered[s]) << "side " << s;
          }
      }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(FusedStep, MarkedBorderGivesTheBitsOfTheFullOneFloat) { marked_border_matches_full<float>(); }
TEST(FusedStep, MarkedBorderGivesTheBitsOfTheFullOneDouble) { marked_border_matches_full<double>(); }

TEST(FusedStep, RefusesAVectorWidthItCannotRun) {
  const Grid g{{3, 3, 3}};
  Block<double> b(g, false, 3);
  const Sides<double> sides(CASES[0], 0.25);
  Output<double> out(g);
  try {
    fused_step(b.in, sides, g, out.out, out.entered, 8);
    FAIL() << "no refusal";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "This processor has no vectors of 8 bytes.");
  }
}

// An inlet reads the node next to it inwards: a block one node thick across an inlet is refused, by the fused
// step and by the reference, before anything is read.
TEST(FusedStep, RefusesAnInletAcrossASingleNode) {
  for (const auto& [g, sides_rules, message] : {std::tuple{Grid{{1, 4, 5}}, rules({L, O, P, P, P, P}), "along x."},
                                               std::tuple{Grid{{4, 5, 1}}, rules({P, P, P, P, L, O}), "along z."}}) {
    Block<double> b(g, false, 3);
    const Sides<double> sides(sides_rules, 0.25);
    Output<double> out(g);
    const std::string want = std::string("An inlet needs at least two nodes across the block; it has one ") + message;
    for (bool fused : {true, false}) {
      try {
        if (fused)
          fused_step(b.in, sides, g, out.out, out.entered);
        else
          reference_step(b.in, sides, g, out.out, out.entered);
        FAIL() << "no refusal";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), want);
      }
    }
  }
}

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
      for (int f = 0; f < 7; ++f) std::copy(out.out[f], out.out[f] + g.nodes(), b.data.begin() + f * g.nodes());
    }
    double end = 0;
    for (std::int64_t n = 0; n < g.nodes(); ++n) end += b.in.heat[n];
    EXPECT_NEAR(end, start, 1e-11);
    for (const auto& e : out.entered) EXPECT_TRUE(e.empty());
  }
}
