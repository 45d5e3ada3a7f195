#include "quellit/passage.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>

#include "ylvara/vectors.hpp"

namespace quellit {
namespace {

struct TableCase {
  double place;
  bool wrap;
  std::array<Index, 4> nodes;
  std::array<double, 4> weights;
};

// Count 10 throughout: cubics inside, parabolas next to the ends, wrapped cubics on a periodic axis.
const TableCase TABLE_CASES[] = {
    {5.5, false, {4, 5, 6, 7}, {-1 / 16.0, 9 / 16.0, 9 / 16.0, -1 / 16.0}},
    {1.25, false, {0, 1, 2, 3}, {-7 / 128.0, 105 / 128.0, 35 / 128.0, -5 / 128.0}},
    {0.5, false, {0, 1, 2, 3}, {3 / 8.0, 3 / 4.0, -1 / 8.0, 0}},
    {0.25, false, {0, 1, 2, 3}, {21 / 32.0, 7 / 16.0, -3 / 32.0, 0}},
    {-0.25, false, {0, 1, 2, 3}, {45 / 32.0, -9 / 16.0, 5 / 32.0, 0}},
    {8.75, false, {6, 7, 8, 9}, {0, -3 / 32.0, 7 / 16.0, 21 / 32.0}},
    {8.25, false, {6, 7, 8, 9}, {0, -3 / 32.0, 15 / 16.0, 5 / 32.0}},
    {1.0, false, {0, 1, 2, 3}, {0, 1, 0, 0}},
    {8.0, false, {6, 7, 8, 9}, {0, 0, 1, 0}},
    {-0.25, true, {8, 9, 0, 1}, {-5 / 128.0, 35 / 128.0, 105 / 128.0, -7 / 128.0}},
    {9.25, true, {8, 9, 0, 1}, {-7 / 128.0, 105 / 128.0, 35 / 128.0, -5 / 128.0}},
};

TEST(Table, GivesTheStencilsOfKnownPlaces) {
  for (const TableCase& c : TABLE_CASES) {
    SCOPED_TRACE(c.place);
    double place = c.place;
    Table t = table({&place, 1}, 10, c.wrap);
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(t.nodes[k], c.nodes[k]);
      EXPECT_NEAR(t.weights[k], c.weights[k], 4e-16);
    }
  }
}

TEST(Table, ReproducesPolynomialsOfTheStencilsDegree) {
  // Cubics inside (and everywhere on a wrapped axis away from the seam), parabolas up to the ends.
  const Index count = 12;
  std::vector<double> places;
  for (double p = -0.5; p <= count - 0.5; p += 0.125) places.push_back(p);
  Table t = table(places, count, false);
  for (int degree = 0; degree <= 3; ++degree) {
    for (std::size_t r = 0; r < places.size(); ++r) {
      const double p = places[r];
      const bool inside = p >= 1.0 && p < count - 2.0;
      if (degree == 3 && !inside) continue;
      double sum = 0, weights = 0;
      for (int k = 0; k < 4; ++k) {
        sum += t.weights[4 * r + k] * std::pow(static_cast<double>(t.nodes[4 * r + k]), degree);
        weights += t.weights[4 * r + k];
      }
      EXPECT_NEAR(weights, 1.0, 1e-14) << p;
      EXPECT_NEAR(sum, std::pow(p, degree), 1e-11 * (1 + std::pow(std::fabs(p), degree))) << p << " " << degree;
    }
  }
}

TEST(Table, RejectsTooShortAxesAndNonFinitePlaces) {
  double place = 1.0;
  EXPECT_THROW(table({&place, 1}, 3, false), std::invalid_argument);
  place = std::nan("");
  EXPECT_THROW(table({&place, 1}, 10, false), std::invalid_argument);
}

TEST(Slabs, CutsLayersInTheOrderOfTheSides) {
  const RangeBox box = {Range{0, 10}, Range{0, 8}, Range{0, 6}};
  const int left_bottom[] = {0, 2};
  auto [cut, rest] = slabs(box, left_bottom, 2);
  ASSERT_EQ(cut.size(), 2u);
  EXPECT_EQ(cut[0], (RangeBox{Range{0, 2}, Range{0, 8}, Range{0, 6}}));
  EXPECT_EQ(cut[1], (RangeBox{Range{2, 10}, Range{0, 2}, Range{0, 6}}));
  EXPECT_EQ(rest, (RangeBox{Range{2, 10}, Range{2, 8}, Range{0, 6}}));
}

// The worked example: an outer block (48, 12, 8) with walls on y and z, an inner one (40, 24, 16) joined left
// and right, starting at (10, 0, 0).
std::pair<std::vector<PatchData>, std::vector<PatchData>> example() {
  InnerBlock inner;
  inner.giver = {{40, 24, 16}, {false, false, false}};
  inner.start = {10, 0, 0};
  inner.covered = {Range{11, 29}, Range{0, 12}, Range{0, 8}};
  inner.joined = {0, 1};
  return passages({{48, 12, 8}, {false, false, false}}, inner);
}

TEST(Passages, FollowTheWorkedExample) {
  auto [into, back] = example();
  ASSERT_EQ(into.size(), 2u);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(into[0].target, (RangeBox{Range{0, 2}, Range{0, 24}, Range{0, 16}}));
  EXPECT_EQ(into[0].source, (RangeBox{Range{8, 13}, Range{0, 12}, Range{0, 8}}));
  EXPECT_EQ(into[0].same, (RangeBox{Range{2, 3}, Range{0, 12}, Range{0, 8}}));
  EXPECT_EQ(into[1].target, (RangeBox{Range{38, 40}, Range{0, 24}, Range{0, 16}}));
  EXPECT_EQ(into[1].source[0], (Range{27, 32}));
  EXPECT_EQ(into[1].same[0], (Range{2, 3}));
  EXPECT_EQ(back[0].target, (RangeBox{Range{13, 14}, Range{0, 12}, Range{0, 8}}));
  EXPECT_EQ(back[0].source, (RangeBox{Range{5, 9}, Range{0, 24}, Range{0, 16}}));
  EXPECT_EQ(back[0].same, (RangeBox{Range{1, 3}, Range{0, 24}, Range{0, 16}}));
  EXPECT_EQ(back[1].target, (RangeBox{Range{26, 27}, Range{0, 12}, Range{0, 8}}));
  EXPECT_EQ(back[1].source[0], (Range{31, 35}));
  for (const auto* list : {&into, &back})
    for (const PatchData& p : *list) EXPECT_EQ(p.axis, 0);
  // Along x the ghost place 9.75 reads outer nodes 8 to 11: relative 0 to 3 of the source box starting at 8.
  const Table& x = into[0].tables[0];
  EXPECT_EQ(x.nodes[0], 0);
  EXPECT_NEAR(x.weights[0], -5 / 128.0, 1e-16);
  EXPECT_EQ(x.nodes[4], 1);
  EXPECT_NEAR(x.weights[4], -7 / 128.0, 1e-16);
}

TEST(Passage, ThreePassesEqualTheDirectSixtyFourPointSum) {
  auto [into, back] = example();
  const Shape grid = {48, 12, 8};
  Passage passage(into, grid);
  std::vector<double> field(48 * 12 * 8);
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> uniform(-1, 1);
  for (double& v : field) v = uniform(random);
  const double* fields[] = {field.data()};
  std::vector<double> out(static_cast<std::size_t>(passage.size()));
  Scratch<double> scratch;
  passage.interpolate(fields, 1, out.data(), scratch);

  Index q = 0;
  for (const PatchData& p : into) {
    const Index X = p.target[0].second - p.target[0].first, Y = p.target[1].second - p.target[1].first,
                Z = p.target[2].second - p.target[2].first;
    for (Index x = 0; x < X; ++x)
      for (Index y = 0; y < Y; ++y)
        for (Index z = 0; z < Z; ++z, ++q) {
          double direct = 0;
          for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
              for (int k = 0; k < 4; ++k) {
                const Index nx = p.source[0].first + p.tables[0].nodes[4 * x + i];
                const Index ny = p.source[1].first + p.tables[1].nodes[4 * y + j];
                const Index nz = p.source[2].first + p.tables[2].nodes[4 * z + k];
                direct += p.tables[0].weights[4 * x + i] * p.tables[1].weights[4 * y + j] *
                          p.tables[2].weights[4 * z + k] * field[(nx * grid[1] + ny) * grid[2] + nz];
              }
          EXPECT_NEAR(out[q], direct, 1e-13);
        }
  }
  EXPECT_EQ(q, passage.size());
}

TEST(Passage, PickedAndFusedPassesAgreeBitForBitAcrossThreadCounts) {
  auto [into, back] = example();
  Passage passage(back, {40, 24, 16});
  const Index F = 3, N = 40 * 24 * 16;
  std::vector<float> fields(F * N);
  for (Index n = 0; n < F * N; ++n) fields[n] = static_cast<float>(std::sin(0.37 * n));
  std::vector<const float*> rows = {&fields[0], &fields[N], &fields[2 * N]};
  std::vector<float> picked(F * passage.size(0)), fused(F * passage.size()), staged(F * passage.size()),
      serial(F * passage.size());
  Scratch<float> scratch;
  for (Index f = 0; f < F; ++f) passage.pick(rows[f], &picked[f * passage.size(0)]);
  passage.interpolate(rows.data(), F, fused.data(), scratch);
  passage.interpolate_picked(picked.data(), F, staged.data(), scratch);
  const int threads = omp_get_max_threads();
  omp_set_num_threads(1);
  passage.interpolate(rows.data(), F, serial.data(), scratch);
  omp_set_num_threads(threads);
  EXPECT_EQ(fused, staged);
  EXPECT_EQ(fused, serial);
  // The picks are the giving fields at the listed source nodes; the first fields read straight from the fields
  // and the others from picks give the same bits.
  const auto nodes = passage.source_nodes();
  for (Index f = 0; f < F; ++f)
    for (Index i = 0; i < passage.size(0); ++i)
      ASSERT_EQ(picked[f * passage.size(0) + i], rows[f][nodes[i]]) << f << " " << i;
  for (Index direct : {1, 2}) {
    std::vector<float> rest(picked.begin() + direct * passage.size(0), picked.end()), mixed(F * passage.size());
    passage.interpolate_mixed(rows.data(), direct, rest.data(), F, mixed.data(), scratch);
    EXPECT_EQ(mixed, fused) << direct;
  }
}

// The divided picks that the test below checks, in the vector width passage_vectors chose.
static void check_divided_picks() {
  auto [into, back] = example();
  Passage passage(back, {40, 24, 16});
  const Index F = 3, N = 40 * 24 * 16, S = passage.size(0);
  std::vector<float> fields(F * N), inverse(N);
  for (Index n = 0; n < F * N; ++n) fields[n] = static_cast<float>(std::sin(0.37 * n));
  for (Index n = 0; n < N; ++n) inverse[n] = 1.0f / (0.6f + 0.001f * static_cast<float>(n % 977));
  std::vector<const float*> rows = {&fields[0], &fields[N], &fields[2 * N]};
  const auto nodes = passage.source_nodes();
  for (Index plain : {0, 1, 3})
    for (const float* over : {static_cast<const float*>(nullptr), static_cast<const float*>(inverse.data())}) {
      std::vector<float> out(F * S);
      passage.pick_divided(rows.data(), plain, F, over, 0.7f, out.data());
      for (Index f = 0; f < F; ++f)
        for (Index i = 0; i < S; ++i) {
          const float v = rows[f][nodes[i]];
          const float want = f < plain ? v : over ? v / (1.0f / over[nodes[i]]) : v / 0.7f;
          ASSERT_EQ(out[f * S + i], want) << plain << " " << f << " " << i;
        }
    }
}

// Picking with division: the first fields as they are, the others divided at each source node by 1 / inverse
// there or by one constant, exactly the bits of the division done after the pick, in every vector width.
TEST(Passage, DividedPicksAreThePicksDividedAtTheirSourceNodes) {
  for (int bytes : {16, 32, 64}) {
    if (!ylvara::runs_vector(bytes)) continue;
    SCOPED_TRACE(std::to_string(bytes) + "-byte vectors");
    passage_vectors(bytes);
    check_divided_picks();
  }
  passage_vectors(0);
}

// The three passes written out patch by patch: along x, then y, then z, each term added in stencil order from
// zero with the weight cast to T. The passage's runs, chunks and threads must give exactly these bits.
template <class T>
std::vector<T> separable(const std::vector<PatchData>& patches, const Shape& grid, const T* field) {
  std::vector<T> out;
  for (const PatchData& p : patches) {
    Shape n;  // the box's counts, source counts turned into target counts axis by axis
    for (std::size_t a = 0; a < 3; ++a) n[a] = p.source[a].second - p.source[a].first;
    std::vector<T> box(static_cast<std::size_t>(n[0] * n[1] * n[2]));
    for (Index x = 0; x < n[0]; ++x)
      for (Index y = 0; y < n[1]; ++y)
        for (Index z = 0; z < n[2]; ++z)
          box[static_cast<std::size_t>((x * n[1] + y) * n[2] + z)] =
              field[((p.source[0].first + x) * grid[1] + p.source[1].first + y) * grid[2] + p.source[2].first + z];
    for (std::size_t a = 0; a < 3; ++a) {
      Shape m = n;
      m[a] = p.target[a].second - p.target[a].first;
      std::vector<T> next(static_cast<std::size_t>(m[0] * m[1] * m[2]));
      for (Index x = 0; x < m[0]; ++x)
        for (Index y = 0; y < m[1]; ++y)
          for (Index z = 0; z < m[2]; ++z) {
            const Index at[3] = {x, y, z};
            T total = T(0);
            for (int k = 0; k < 4; ++k) {
              Index from[3] = {x, y, z};
              from[a] = p.tables[a].nodes[static_cast<std::size_t>(4 * at[a] + k)];
              total = total + static_cast<T>(p.tables[a].weights[static_cast<std::size_t>(4 * at[a] + k)]) *
                                  box[static_cast<std::size_t>((from[0] * n[1] + from[1]) * n[2] + from[2])];
            }
            next[static_cast<std::size_t>((x * m[1] + y) * m[2] + z)] = total;
          }
      box = std::move(next);
      n = m;
    }
    out.insert(out.end(), box.begin(), box.end());
  }
  return out;
}

// A block joined to the one around it on all six sides: both directions' passages have patches across every
// axis, many chunks and enough places to share among threads; the larger block has rows of places longer than
// the widest vectors in both directions.
template <class T>
void check_separable(const Shape& outer_grid, const Shape& inner_grid, const Shape& start) {
  const Giver outer{outer_grid, {false, false, false}};
  BlockShape shape;
  shape.level = 1;
  shape.grid = inner_grid;
  shape.start = start;
  shape.joined = {true, true, true, true, true, true};
  const InnerBlock inner = inner_of(shape, {false, false, false});
  auto [into, back] = passages(outer, inner);
  for (const auto& [patches, grid] :
       {std::pair{into, outer.grid}, std::pair{back, inner.giver.grid}}) {
    const Passage passage(patches, grid);
    const Index F = 3, N = grid[0] * grid[1] * grid[2], P = passage.size();
    std::vector<T> fields(static_cast<std::size_t>(F * N));
    for (Index n = 0; n < F * N; ++n) fields[static_cast<std::size_t>(n)] = static_cast<T>(std::sin(0.37 * n));
    std::vector<const T*> rows;
    std::vector<T> expected;
    for (Index f = 0; f < F; ++f) {
      rows.push_back(&fields[static_cast<std::size_t>(f * N)]);
      const std::vector<T> one = separable(patches, grid, rows.back());
      expected.insert(expected.end(), one.begin(), one.end());
    }
    ASSERT_EQ(static_cast<Index>(expected.size()), F * P);
    std::vector<T> picked(static_cast<std::size_t>(F * passage.size(0)));
    passage.pick(rows.data(), F, picked.data());
    // The first field as it is, the others divided at every node by 1 / inverse there or by one constant.
    std::vector<T> inverse(static_cast<std::size_t>(N));
    for (Index n = 0; n < N; ++n)
      inverse[static_cast<std::size_t>(n)] = T(1) / (T(0.6) + T(0.001) * static_cast<T>(n % 977));
    const T divisor = T(0.7);
    std::vector<std::vector<T>> divided_expected;
    for (const T* over : {static_cast<const T*>(nullptr), static_cast<const T*>(inverse.data())}) {
      std::vector<T> divided(fields);
      for (Index n = N; n < F * N; ++n) {
        const std::size_t i = static_cast<std::size_t>(n);
        divided[i] = over ? divided[i] / (T(1) / over[n % N]) : divided[i] / divisor;
      }
      std::vector<T> want;
      for (Index f = 0; f < F; ++f) {
        const std::vector<T> one = separable(patches, grid, &divided[static_cast<std::size_t>(f * N)]);
        want.insert(want.end(), one.begin(), one.end());
      }
      divided_expected.push_back(want);
    }
    Scratch<T> scratch;
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      std::vector<T> fused(expected.size()), staged(expected.size()), mixed(expected.size());
      passage.interpolate(rows.data(), F, fused.data(), scratch);
      passage.interpolate_picked(picked.data(), F, staged.data(), scratch);
      passage.interpolate_mixed(rows.data(), 1, picked.data() + passage.size(0), F, mixed.data(), scratch);
      EXPECT_EQ(fused, expected) << threads << " threads";
      EXPECT_EQ(staged, expected) << threads << " threads";
      EXPECT_EQ(mixed, expected) << threads << " threads";
      for (std::size_t k = 0; k < 2; ++k) {
        std::vector<T> divided(expected.size());
        passage.prepare(F, scratch);
#pragma omp parallel
        passage.interpolate_divided_shared(rows.data(), 1, F, k == 0 ? nullptr : inverse.data(), divisor,
                                           divided.data(), scratch);
        EXPECT_EQ(divided, divided_expected[k]) << threads << " threads, " << (k == 0 ? "constant" : "per node");
      }
    }
    omp_set_num_threads(omp_get_num_procs());
  }
}

// In every vector width the processor runs.
TEST(Passage, PassesGiveTheBitsOfTheSeparableSumsWrittenOut) {
  for (int bytes : {16, 32, 64}) {
    if (!ylvara::runs_vector(bytes)) continue;
    SCOPED_TRACE(std::to_string(bytes) + "-byte vectors");
    passage_vectors(bytes);
    check_separable<float>({40, 40, 40}, {36, 36, 36}, {11, 11, 11});
    check_separable<double>({40, 40, 40}, {36, 36, 36}, {11, 11, 11});
    check_separable<float>({48, 40, 40}, {52, 52, 52}, {10, 7, 7});
    // Large enough that the transfer back, too, spans several chunks of the passes.
    check_separable<float>({64, 56, 56}, {76, 76, 76}, {14, 10, 10});
  }
  passage_vectors(0);
}

// Places along z of a finer block, two per coarser node, in boxes with an odd count along z, some of them against
// an end of the giving axis (parabolas there), some wrapping around it: the passes give the written-out sums.
TEST(Passage, PlacesInPairsAlongZGiveTheSeparableSums) {
  const Shape grid = {9, 8, 20};
  std::vector<PatchData> patches;
  using Case = std::tuple<Index, Index, bool>;  // first fine node, count along z, whether the axis wraps
  for (const auto& [first, count, wrap] :
       {Case{5, 7, false}, Case{0, 9, false}, Case{13, 13, false}, Case{-2, 11, true}, Case{4, 1, false}}) {
    std::array<std::vector<double>, 3> places;
    places[0] = {2.25, 2.75, 3.25};
    places[1] = {4.75, 5.25};
    for (Index i = 0; i < count; ++i) places[2].push_back(static_cast<double>(first) / 2 + (i - 0.5) / 2);
    const RangeBox target = {Range{0, 3}, Range{0, 2}, Range{0, count}};
    const RangeBox space = {Range{2, 4}, Range{4, 6}, Range{2, 4}};
    patches.push_back(patch(target, places, space, Giver{grid, {false, false, wrap}}, 2));
  }
  const Passage passage(patches, grid);
  std::vector<double> field(static_cast<std::size_t>(grid[0] * grid[1] * grid[2]));
  for (std::size_t n = 0; n < field.size(); ++n) field[n] = std::sin(0.37 * static_cast<double>(n)) + 0.01 * n;
  const double* rows[1] = {field.data()};
  std::vector<double> out(static_cast<std::size_t>(passage.size()));
  Scratch<double> scratch;
  passage.interpolate(rows, 1, out.data(), scratch);
  EXPECT_EQ(out, separable(patches, grid, field.data()));
}

TEST(Passage, ReproducesACubicInsideAndAParabolaAtWalls) {
  // The ghost stencils along x are cubics; along y and z they reach the walls, where they are parabolas.
  auto [into, back] = example();
  const Shape grid = {48, 12, 8};
  Passage passage(into, grid);
  std::vector<double> field(48 * 12 * 8);
  for (Index i = 0; i < 48; ++i)
    for (Index j = 0; j < 12; ++j)
      for (Index k = 0; k < 8; ++k)
        field[(i * 12 + j) * 8 + k] = 1.0 + 0.002 * i * i * i + 0.3 * j - 0.04 * j * k + 0.05 * k * k;
  const double* fields[] = {field.data()};
  std::vector<double> out(static_cast<std::size_t>(passage.size()));
  Scratch<double> scratch;
  passage.interpolate(fields, 1, out.data(), scratch);
  Index q = 0;
  for (const PatchData& p : into)
    for (Index i = p.target[0].first; i < p.target[0].second; ++i)
      for (Index j = p.target[1].first; j < p.target[1].second; ++j)
        for (Index k = p.target[2].first; k < p.target[2].second; ++k, ++q) {
          const double x = 10 + (i - 0.5) / 2, y = (j - 0.5) / 2, z = (k - 0.5) / 2;
          EXPECT_NEAR(out[q], 1.0 + 0.002 * x * x * x + 0.3 * y - 0.04 * y * z + 0.05 * z * z, 1e-12);
        }
}

TEST(Passage, WritesIntoTheTargetsAndNothingElse) {
  auto [into, back] = example();
  Passage passage(into, {48, 12, 8});
  const Index F = 2, P = passage.size(), N = 40 * 24 * 16;
  std::vector<double> values(F * P);
  for (Index n = 0; n < F * P; ++n) values[n] = 1.0 + n;
  std::vector<double> fields(F * N, -1.0);
  std::vector<double*> rows = {fields.data(), fields.data() + N};
  passage.write_targets(values.data(), F, rows.data(), {40, 24, 16});
  for (Index f = 0; f < F; ++f)
    for (Index i = 0; i < 40; ++i)
      for (Index j = 0; j < 24; ++j)
        for (Index k = 0; k < 16; ++k) {
          const double got = fields[f * N + (i * 24 + j) * 16 + k];
          // Place list: the left ghosts (x 0, 1), then the right ones (x 38, 39), each row-major.
          const Index q = i < 2 ? (i * 24 + j) * 16 + k : i >= 38 ? 768 + ((i - 38) * 24 + j) * 16 + k : -1;
          EXPECT_EQ(got, q < 0 ? -1.0 : values[f * P + q]);
        }
  EXPECT_THROW(passage.write_targets(values.data(), F, rows.data(), {39, 24, 16}), std::invalid_argument);
}

TEST(Passage, MeansSpreadAndAcross) {
  // One patch: a same box of 8 nodes holding 2.0 and a target of 4 places taking 0.5.
  PatchData p;
  p.target = {Range{0, 1}, Range{0, 2}, Range{0, 2}};
  p.source = {Range{0, 4}, Range{0, 4}, Range{0, 4}};
  p.same = {Range{0, 2}, Range{0, 2}, Range{0, 2}};
  p.axis = 2;
  for (int a = 0; a < 3; ++a) {
    const Index rows = p.target[a].second - p.target[a].first;
    for (Index r = 0; r < rows; ++r) {
      p.tables[a].nodes.insert(p.tables[a].nodes.end(), {0, 1, 2, 3});
      p.tables[a].weights.insert(p.tables[a].weights.end(), {1, 0, 0, 0});
    }
  }
  Passage passage({p}, {6, 6, 6});
  const std::vector<double> given(8, 2.0), taken(4, 0.5);
  const Index starts[] = {0, 8};
  double mean = 0;
  passage.means(given.data(), starts, taken.data(), &mean);
  EXPECT_EQ(mean, 1.5);
  passage.means(given.data(), starts, static_cast<const double*>(nullptr), &mean);
  EXPECT_EQ(mean, 2.0);
  passage.means(static_cast<const double*>(nullptr), starts, taken.data(), &mean);
  EXPECT_EQ(mean, -0.5);
  std::vector<double> spread(4), across(4);
  const double value = 1.25;
  passage.spread(&value, 1, spread.data());
  EXPECT_EQ(spread, std::vector<double>(4, 1.25));
  const std::vector<double> x(4, 1.0), y(4, 2.0), z(4, 3.0);
  passage.across(x.data(), y.data(), z.data(), across.data());
  EXPECT_EQ(across, std::vector<double>(4, 3.0));
}

// The means as the exchange takes them: the given values read at the same-space nodes as they are summed (the
// giver's momentum from its fields), the taken ones from an interpolation that ends with no barrier, each patch's
// mean waiting for its first four fields, against the means of both gathered into arrays after an interpolation
// that ends with one: the same bits at every thread count, and both the difference of the two plain means to
// rounding. Into the inner block every patch has more places than same-space nodes, back out of it fewer.
TEST(Passage, MeansOfValuesReadAtTheirNodesAreTheMeansOfTheGatheredValues) {
  const Giver outer{{40, 40, 40}, {false, false, false}};
  BlockShape shape;
  shape.level = 1;
  shape.grid = {36, 36, 36};
  shape.start = {11, 11, 11};
  shape.joined = {true, true, true, true, true, true};
  const InnerBlock inner = inner_of(shape, {false, false, false});
  auto [into, back] = passages(outer, inner);
  for (const auto& [patches, grid] : {std::pair{into, outer.grid}, std::pair{back, inner.giver.grid}}) {
    const Passage passage(patches, grid);
    const Index F = 6, N = grid[0] * grid[1] * grid[2], P = passage.size(), count = passage.count();
    std::vector<double> fields(static_cast<std::size_t>(F * N));
    for (Index n = 0; n < F * N; ++n) fields[static_cast<std::size_t>(n)] = 0.01 * std::sin(0.37 * n);
    std::vector<const double*> rows;
    for (Index f = 0; f < F; ++f) rows.push_back(&fields[static_cast<std::size_t>(f * N)]);
    const auto axes = passage.axes();
    const auto axis = [&](Index p) { return axes[static_cast<std::size_t>(p)]; };
    const auto momentum = [&](Index p, Index node) {
      return (1.0 + rows[0][node]) * rows[static_cast<std::size_t>(1 + axis(p))][node];
    };
    Scratch<double> scratch;
    std::vector<double> values(static_cast<std::size_t>(F * P));
    passage.prepare(F, scratch);
#pragma omp parallel
    passage.interpolate_divided_shared(rows.data(), 4, F, static_cast<const double*>(nullptr), 0.8, values.data(),
                                       scratch);
    const auto starts = passage.same_starts();
    const auto nodes = passage.same_nodes();
    const auto target = passage.target_starts();
    std::vector<double> given(nodes.size()), taken(static_cast<std::size_t>(P));
    for (Index p = 0; p < count; ++p) {
      for (Index j = starts[static_cast<std::size_t>(p)]; j < starts[static_cast<std::size_t>(p) + 1]; ++j)
        given[static_cast<std::size_t>(j)] = momentum(p, nodes[static_cast<std::size_t>(j)]);
      for (Index q = target[static_cast<std::size_t>(p)]; q < target[static_cast<std::size_t>(p) + 1]; ++q)
        taken[static_cast<std::size_t>(q)] = (1.0 + values[static_cast<std::size_t>(q)]) *
                                             values[static_cast<std::size_t>((1 + axis(p)) * P + q)];
    }
    std::vector<double> want(static_cast<std::size_t>(count));
    passage.means(given.data(), starts, taken.data(), want.data());
    for (Index p = 0; p < count; ++p) {
      const std::size_t n = static_cast<std::size_t>(p);
      EXPECT_GT(target[n + 1] - target[n], 0);
      EXPECT_NE(starts[n + 1] - starts[n], target[n + 1] - target[n]);
      long double g = 0, t = 0;
      for (Index j = starts[n]; j < starts[n + 1]; ++j) g += given[static_cast<std::size_t>(j)];
      for (Index q = target[n]; q < target[n + 1]; ++q) t += taken[static_cast<std::size_t>(q)];
      const long double plain = g / (starts[n + 1] - starts[n]) - t / (target[n + 1] - target[n]);
      EXPECT_NEAR(want[n], static_cast<double>(plain), 1e-15) << p;
    }
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      std::vector<double> got(static_cast<std::size_t>(count), -1.0), out(values.size(), -1.0);
      std::vector<std::atomic<char>> fetched(static_cast<std::size_t>(N));
      passage.prepare(F, scratch);
      // Nothing is ready before the interpolation; after it the marked fields are, and no more.
      for (Index p = 0; p < count; ++p) ASSERT_FALSE(passage.ready(p, 1, scratch)) << p;
#pragma omp parallel
      {
        passage.interpolate_divided_shared(rows.data(), 4, F, static_cast<const double*>(nullptr), 0.8, out.data(),
                                           scratch, 4);
        passage.means_shared_of(
            momentum, [&](Index, Index node) { fetched[static_cast<std::size_t>(node)].store(1); },
            [&](Index p, Index q) {
              return (1.0 + out[static_cast<std::size_t>(q)]) * out[static_cast<std::size_t>((1 + axis(p)) * P + q)];
            },
            [&](Index p) { passage.written(p, 4, scratch); }, got.data());
      }
      EXPECT_EQ(got, want) << threads << " threads";
      EXPECT_EQ(out, values) << threads << " threads";
      for (Index p = 0; p < count; ++p) {
        EXPECT_TRUE(passage.ready(p, 4, scratch)) << p;
        EXPECT_FALSE(passage.ready(p, 5, scratch)) << p;
      }
      // Every node read was asked for beforehand.
      for (Index node : nodes) ASSERT_EQ(fetched[static_cast<std::size_t>(node)].load(), 1) << node;
    }
    omp_set_num_threads(omp_get_num_procs());
  }
}

TEST(Passage, RejectsBoxesOutsideTheGivingGrid) {
  auto [into, back] = example();
  EXPECT_THROW(Passage(into, {12, 12, 8}), std::invalid_argument);  // x source nodes up to 32
  std::vector<PatchData> shifted = into;
  shifted[0].same[1] = {0, 13};  // y: one node past the block
  EXPECT_THROW(Passage(shifted, {48, 12, 8}), std::invalid_argument);
  std::vector<PatchData> bad = into;
  bad[1].tables[2].nodes[0] = 8;  // z: past the source box of 8 nodes
  EXPECT_THROW(Passage(bad, {48, 12, 8}), std::invalid_argument);
}

TEST(Places, EnumerateAndLocateAgree) {
  const Shape shapes[] = {{2, 3, 4}, {0, 5, 5}, {1, 1, 2}};
  std::vector<Index> number(26), x(26), y(26), z(26);
  enumerate_places(shapes, number.data(), x.data(), y.data(), z.data());
  EXPECT_EQ((std::array<Index, 4>{number[13], x[13], y[13], z[13]}), (std::array<Index, 4>{0, 1, 0, 1}));
  EXPECT_EQ((std::array<Index, 4>{number[23], x[23], y[23], z[23]}), (std::array<Index, 4>{0, 1, 2, 3}));
  EXPECT_EQ((std::array<Index, 4>{number[24], x[24], y[24], z[24]}), (std::array<Index, 4>{2, 0, 0, 0}));
  EXPECT_EQ((std::array<Index, 4>{number[25], x[25], y[25], z[25]}), (std::array<Index, 4>{2, 0, 0, 1}));
  const Index numbers[] = {0, 2}, locals[] = {13, 1};
  Index lx[2], ly[2], lz[2];
  locate_places(shapes, numbers, locals, 2, lx, ly, lz);
  EXPECT_EQ((std::array<Index, 3>{lx[0], ly[0], lz[0]}), (std::array<Index, 3>{1, 0, 1}));
  EXPECT_EQ((std::array<Index, 3>{lx[1], ly[1], lz[1]}), (std::array<Index, 3>{0, 0, 1}));
}

}  // namespace
}  // namespace quellit
