#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "drovane/lattice/ghosts.hpp"
#include "drovane/lattice/sweep.hpp"
#include "drovane/run/heat_step.hpp"
#include "drovane/run/run.hpp"
#include "plans3d.hpp"

namespace drovane::run {
namespace {

// Blocks that log what the nested stepping asks of them and report made-up outputs: per step `force` = the
// block's step count and `displacement` = ten times it.
struct Recorder {
  std::vector<std::string> log;
  std::vector<int> taken;
  void shell(int child) { log.push_back("shell " + std::to_string(child)); }
  Record<double> step(int number, bool first, bool last) {
    log.push_back("step " + std::to_string(number) + (first ? " first" : "") + (last ? " last" : ""));
    const double t = ++taken[static_cast<std::size_t>(number)];
    return {{"force", {t, -t}}, {"displacement", {10.0 * t}}};
  }
  void ghosts(int child) { log.push_back("ghosts " + std::to_string(child)); }
  void haunt(int child) { log.push_back("haunt " + std::to_string(child)); }
};

const Tree THREE = {{0, 1, 2}, {{1}, {2}, {}}};

TEST(Nested, OneRootStepOfThreeLevelsInOrder) {
  Recorder r{{}, {0, 0, 0}};
  Nested<double, Recorder>(THREE, r).step(0);
  // The finest block has no children, so it asks for no shells; the middle one asks before each of its steps.
  EXPECT_EQ(r.log, (std::vector<std::string>{"shell 1", "step 0", "ghosts 1", "shell 2", "step 1 first", "ghosts 2",
                                             "step 2 first", "step 2 last", "shell 2", "step 1 last", "ghosts 2",
                                             "step 2 first", "step 2 last"}));
}

TEST(Nested, FinerOutputsAreMeansOfAveragedNamesAndLastValuesOfOthers) {
  Recorder r{{}, {0, 0, 0}};
  const Outputs<double> out = Nested<double, Recorder>(THREE, r).step(0);
  EXPECT_EQ(out.at(0).at("force"), (std::vector<double>{1.0, -1.0}));
  EXPECT_EQ(out.at(1).at("force"), (std::vector<double>{1.5, -1.5}));       // steps 1 and 2
  EXPECT_EQ(out.at(2).at("force"), (std::vector<double>{2.5, -2.5}));       // steps 1 to 4
  EXPECT_EQ(out.at(2).at("displacement"), (std::vector<double>{40.0}));     // after the fourth
}

TEST(Nested, AdvanceTakesPairsThenTheOddStepAndCallsBetweenThem) {
  const Tree one = {{0}, {{}}};
  Recorder r{{}, {0}};
  int between = 0;
  std::vector<Outputs<double>> steps;
  ChunkOutput<double> c = chunk_output<double>(1);
  Nested<double, Recorder>(one, r).advance(
      5,
      [&](const Outputs<double>& step) {
        steps.push_back(step);
        append(c, step);
      },
      [&] { ++between; });
  ASSERT_EQ(steps.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) EXPECT_EQ(steps[k].at(0).at("force")[0], double(k + 1));
  EXPECT_EQ(between, 4);
  EXPECT_EQ(r.log, std::vector<std::string>(5, "step 0"));  // the root's flags stay false in pairs too
  EXPECT_EQ(c.at(0).at("displacement").values, (std::vector<double>{10, 20, 30, 40, 50}));
  EXPECT_EQ(c.at(0).at("force").width, 2u);
}

TEST(Nested, BeginFillsParentsBeforeChildren) {
  const Tree tree = {{0, 1, 2, 1}, {{1, 3}, {2}, {}, {}}};
  Recorder r{{}, {0, 0, 0, 0}};
  Nested<double, Recorder>(tree, r).begin();
  EXPECT_EQ(r.log, (std::vector<std::string>{"ghosts 1", "haunt 1", "ghosts 3", "haunt 3", "ghosts 2", "haunt 2"}));
  EXPECT_EQ(tree.inside(0), (std::vector<int>{0, 1, 2, 3}));
}

TEST(Chunks, ScheduleAndStepText) {
  EXPECT_EQ(next_count(0, 1200, 500, std::nullopt), 500);
  EXPECT_EQ(next_count(1000, 1200, 500, std::nullopt), 200);
  EXPECT_EQ(next_count(100, 1200, 500, 700), 500);
  EXPECT_EQ(next_count(600, 1200, 500, 700), 100);
  EXPECT_EQ(next_count(700, 1200, 500, 5000), 500);
  EXPECT_EQ(during(500, 500), "during steps 501\u20131000");
}

TEST(Chunks, TheLeastStopEndsTheRunWithItsStepsAndAdvice) {
  const std::string steps = during(500, 500);
  using Stops = std::vector<std::optional<BodyStop>>;
  EXPECT_EQ(stop_message(Stops{std::nullopt, std::nullopt}, steps), std::nullopt);
  // The earlier step wins over the text; at equal steps the text that sorts first.
  EXPECT_EQ(stop_message(Stops{BodyStop{4, "Body 2 is too fast"}, std::nullopt, BodyStop{2, "Body 9 left"}}, steps),
            "Body 9 left during steps 501\u20131000.");
  EXPECT_EQ(stop_message(Stops{BodyStop{2, "Body 3 reached b"}, BodyStop{2, "Body 3 reached a"}}, steps),
            "Body 3 reached a during steps 501\u20131000.");
  EXPECT_EQ(stop_message(Stops{BodyStop{0, "Body 1 reached the edge of its refined region"}}, steps),
            "Body 1 reached the edge of its refined region during steps 501\u20131000. A body cannot move from one "
            "level of a refined mesh to another. Give it a larger region, or use an even mesh.");
}

// The in-place write of passed values gives what lattice::replaced gives from the same values cut into stacks,
// and so does the write along the runs worked out once: with overlapping targets, with targets that tile the
// ghost layers outside the box exactly, and with a one-node shell inside the box around nodes no target covers.
template <class T>
void check_write(bool outside, const NodeBox& box, const std::vector<NodeBox>& targets) {
  const Grid g = {7, 6, 5};
  std::vector<Index> starts = {0};
  for (const NodeBox& t : targets)
    starts.push_back(starts.back() + (t[0][1] - t[0][0]) * (t[1][1] - t[1][0]) * (t[2][1] - t[2][0]));
  const Index places = starts.back(), n = nodes_of(g), count = 3;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<T> values(static_cast<std::size_t>(count * places));
  for (T& v : values) v = T(u(rng));
  for (Index k = 0; k < count; ++k) values[static_cast<std::size_t>(k * places + k)] = T(-0.0);
  std::vector<std::vector<T>> fields(count, std::vector<T>(static_cast<std::size_t>(n)));
  for (auto& f : fields)
    for (T& v : f) v = T(u(rng));
  std::vector<std::vector<T>> stacks;
  for (std::size_t j = 0; j < targets.size(); ++j) {
    const Index size = starts[j + 1] - starts[j];
    std::vector<T> s;
    for (Index r = 0; r < count; ++r)
      s.insert(s.end(), values.begin() + r * places + starts[j], values.begin() + r * places + starts[j] + size);
    stacks.push_back(s);
  }
  std::vector<const T*> stack_pointers;
  for (const auto& stack : stacks) stack_pointers.push_back(stack.data());
  std::vector<std::vector<T>> expected = fields;
  std::vector<const T*> in;
  std::vector<T*> out, own;
  for (Index k = 0; k < count; ++k) {
    in.push_back(fields[k].data());
    out.push_back(expected[k].data());
  }
  lattice::replaced(in.data(), count, g, box, targets, stack_pointers, 0, outside, true, out.data());
  std::vector<std::vector<T>> runs = fields;
  for (auto& f : fields) own.push_back(f.data());
  write_passed(own.data(), count, g, box, outside, targets, values.data(), places, std::span<const Index>(starts));
  EXPECT_EQ(fields, expected);
  const Writes writes = writes_of(g, box, outside, targets, std::span<const Index>(starts));
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    std::vector<std::vector<T>> f = runs;
    std::vector<T*> p;
    for (auto& field : f) p.push_back(field.data());
    write_passed(p.data(), count, writes, values.data(), places);
    EXPECT_EQ(f, expected) << threads << " threads";
    // Bits too: a zero that a target's −0 would leave as +0 in the sum must stay +0.
    for (Index k = 0; k < count; ++k)
      EXPECT_EQ(std::memcmp(f[k].data(), expected[k].data(), sizeof(T) * f[k].size()), 0) << threads << " threads";
  }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(Writes, PassedValuesInPlaceEqualTheReplacedFields) {
  const NodeBox box = {{{1, 6}, {1, 5}, {1, 4}}};
  // Two targets that share nodes at x = 1, y 4 and 5, z 0 to 2.
  const std::vector<NodeBox> overlapping = {{{{0, 2}, {0, 6}, {0, 5}}}, {{{1, 7}, {4, 6}, {0, 3}}}};
  // The layers outside the box, cut as slabs: each outside node in exactly one target.
  const std::vector<NodeBox> ghosts = {{{{0, 1}, {0, 6}, {0, 5}}}, {{{6, 7}, {0, 6}, {0, 5}}},
                                       {{{1, 6}, {0, 1}, {0, 5}}}, {{{1, 6}, {5, 6}, {0, 5}}},
                                       {{{1, 6}, {1, 5}, {0, 1}}}, {{{1, 6}, {1, 5}, {4, 5}}}};
  // A shell one node thick inside the box, two of its faces: the nodes further in are zeroed.
  const std::vector<NodeBox> shell = {{{{1, 2}, {1, 5}, {1, 4}}}, {{{2, 6}, {1, 2}, {1, 4}}}};
  for (bool outside : {false, true})
    for (const auto* targets : {&overlapping, &ghosts, &shell}) {
      check_write<float>(outside, box, *targets);
      check_write<double>(outside, box, *targets);
    }
}

// u_x = 0.01 x + 0.02 y along every axis: exact slopes inside and at the ends of an axis that does not wrap; across
// the seam of one that wraps, the difference between its first and last nodes.
TEST(Start, FluxOfALinearVelocity) {
  const Grid g = {5, 4, 3};
  const Index n = nodes_of(g);
  const double tau = 0.8;
  std::vector<double> ux(static_cast<std::size_t>(n)), zero(static_cast<std::size_t>(n), 0.0);
  for (Index x = 0; x < g[0]; ++x)
    for (Index y = 0; y < g[1]; ++y)
      for (Index z = 0; z < g[2]; ++z) ux[static_cast<std::size_t>((x * g[1] + y) * g[2] + z)] = 0.01 * x + 0.02 * y;
  for (bool wrap_y : {false, true}) {
    std::vector<std::vector<double>> flux(6, std::vector<double>(static_cast<std::size_t>(n)));
    std::vector<double*> out;
    for (auto& f : flux) out.push_back(f.data());
    const double* u[3] = {ux.data(), zero.data(), zero.data()};
    start_flux(u, g, {false, wrap_y, false}, tau, out.data());
    for (Index x = 0; x < g[0]; ++x)
      for (Index y = 0; y < g[1]; ++y) {
        const std::size_t k = static_cast<std::size_t>((x * g[1] + y) * g[2] + 1);
        const bool seam = wrap_y && (y == 0 || y == g[1] - 1);
        // (u(y+1) − u(y−1)) / 2 across the seam: (0.02 · (1 − 3)) / 2 at both ends of four nodes.
        const double dy = seam ? 0.02 * (1 - (g[1] - 1)) / 2.0 : 0.02;
        EXPECT_NEAR(flux[0][k], -(tau / 3.0) * 2.0 * 0.01, 1e-17);
        EXPECT_NEAR(flux[3][k], -(tau / 3.0) * dy, 1e-17);
        EXPECT_EQ(flux[1][k], 0.0);
        EXPECT_EQ(flux[4][k], 0.0);
      }
  }
}

// The passes over a block large enough to be shared among threads give the same bits at 1, 3 and 8 threads.
TEST(Writes, ThreadedPassesDoNotDependOnTheThreadCount) {
  const Grid g = {48, 40, 40};
  const Index n = nodes_of(g);
  const NodeBox region = {{{2, 46}, {2, 38}, {2, 38}}};
  const std::vector<NodeBox> targets = {{{{0, 48}, {0, 40}, {0, 2}}}, {{{0, 48}, {0, 40}, {38, 40}}},
                                        {{{0, 2}, {0, 40}, {0, 40}}}};
  std::vector<Index> starts = {0};
  for (const NodeBox& t : targets)
    starts.push_back(starts.back() + (t[0][1] - t[0][0]) * (t[1][1] - t[1][0]) * (t[2][1] - t[2][0]));
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  std::vector<float> values(static_cast<std::size_t>(10 * starts.back()));
  for (float& v : values) v = float(u(rng));
  std::vector<std::vector<float>> start(11, std::vector<float>(static_cast<std::size_t>(n)));
  for (auto& f : start)
    for (float& v : f) v = float(u(rng));
  std::vector<std::vector<std::vector<float>>> results;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    std::vector<std::vector<float>> f = start;
    std::vector<float*> p;
    for (auto& field : f) p.push_back(field.data());
    const float* velocity[3] = {p[1], p[2], p[3]};
    start_flux(velocity, g, {true, false, true}, 0.56, p.data() + 4);
    write_passed(p.data(), 10, g, region, true, targets, values.data(), starts.back(), std::span<const Index>(starts));
    relax_all(p.data(), g, 0.56, 0.17);
    relax_at(p.data(), g, region, true, 0.56, 0.3);  // the ghost nodes differ from the rest
    results.push_back(f);
  }
  omp_set_num_threads(omp_get_num_procs());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(results[0], results[2]);
}

// The write along runs with the turbulence model's relaxation, on a block large enough to be shared among threads,
// gives the bits of the plain write over the grid followed by relax_at, at 1, 3 and 8 threads: ghost slabs of very
// different thickness outside the region (each ghost in one target, some not covered), a shell inside a box
// around zeroed nodes, and two targets that overlap.
template <class T>
void check_relaxed_write(bool outside, const NodeBox& box, const std::vector<NodeBox>& targets) {
  const Grid g = {44, 40, 36};
  const Index n = nodes_of(g);
  std::vector<Index> starts = {0};
  for (const NodeBox& t : targets)
    starts.push_back(starts.back() + (t[0][1] - t[0][0]) * (t[1][1] - t[1][0]) * (t[2][1] - t[2][0]));
  const Index places = starts.back();
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> u(-0.01, 0.01);
  std::vector<T> values(static_cast<std::size_t>(11 * places));
  for (T& v : values) v = T(u(rng));
  std::vector<std::vector<T>> start(11, std::vector<T>(static_cast<std::size_t>(n)));
  for (auto& f : start)
    for (T& v : f) v = T(u(rng));
  const double tau = 0.56, smagorinsky = 0.17;
  std::vector<std::vector<T>> expected = start;
  std::vector<T*> e;
  for (auto& field : expected) e.push_back(field.data());
  write_passed(e.data(), 10, g, box, outside, targets, values.data(), places, std::span<const Index>(starts));
  relax_at(e.data(), g, box, outside, tau, smagorinsky);
  const Writes writes = writes_of(g, box, outside, targets, std::span<const Index>(starts));
  ASSERT_GE(writes.nodes * 10, THREADED);
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    std::vector<std::vector<T>> f = start;
    std::vector<T*> p;
    for (auto& field : f) p.push_back(field.data());
    write_passed(p.data(), 10, writes, values.data(), places, Relaxed<T>{p[10], tau, smagorinsky});
    for (std::size_t k = 0; k < 11; ++k)
      EXPECT_EQ(std::memcmp(f[k].data(), expected[k].data(), sizeof(T) * f[k].size()), 0)
          << "field " << k << ", " << threads << " threads";
  }
  omp_set_num_threads(omp_get_num_procs());
}

TEST(Writes, RelaxedWriteEqualsTheWriteThenRelaxAt) {
  const NodeBox region = {{{2, 42}, {3, 38}, {1, 34}}};
  // Slabs outside the region; the ghosts at z ≥ 34 are left to be zeroed.
  const std::vector<NodeBox> ghosts = {{{{0, 2}, {0, 40}, {0, 36}}}, {{{42, 44}, {0, 40}, {0, 36}}},
                                       {{{2, 42}, {0, 3}, {0, 36}}}, {{{2, 42}, {38, 40}, {0, 36}}},
                                       {{{2, 42}, {3, 38}, {0, 1}}}};
  const NodeBox inner = {{{10, 34}, {8, 30}, {6, 30}}};
  const std::vector<NodeBox> shell = {{{{10, 11}, {8, 30}, {6, 30}}}, {{{11, 34}, {8, 9}, {6, 30}}},
                                      {{{11, 34}, {9, 30}, {6, 7}}}};
  const std::vector<NodeBox> overlapping = {{{{0, 20}, {0, 40}, {0, 36}}}, {{{10, 44}, {30, 40}, {0, 20}}}};
  check_relaxed_write<float>(true, region, ghosts);
  check_relaxed_write<double>(true, region, ghosts);
  check_relaxed_write<float>(false, inner, shell);
  check_relaxed_write<double>(false, inner, shell);
  check_relaxed_write<float>(true, region, overlapping);
  check_relaxed_write<double>(false, inner, overlapping);
}

// The values of both passages between a periodic root of 24³ nodes and a block refined in its middle, finished
// by the write that reads them (as the run's transfers do), give the fields that the finished values written
// afterwards give, to the bit, at 1, 3 and 8 threads: the velocity across each patch's border with its mismatch
// and the flux in the receiver's units; under the turbulence model with the receiver's τ of each place and 1/τ
// relaxed where written; with heat the node heat written too, every velocity carrying the heat's shift between
// the two blocks' buoyancy, and the heat's rows 11–19 finished as they are written into the nine border fields
// later (warm_finish). Fields of random values, so that every patch's mismatch differs.
// A periodic root of `root_side`³ nodes and a block of `inner_side`³ refined in its middle from node `start` on:
// the passages between them, the boxes of the ghosts and of the shell, and both blocks' heat, with a buoyancy that
// halves from one level to the next as the run's does.
struct Nest {
  quellit::BlockShape root, inner;
  std::shared_ptr<const quellit::Passage> into, back;
  std::vector<NodeBox> ghost_targets, shell_targets;
  NodeBox region{}, inside{};
  calvex::BlockHeat coarse, fine;

  Nest(Index root_side, Index inner_side, Index start) {
    const std::array<bool, 3> periodic = {true, true, true};
    root.grid = {root_side, root_side, root_side};
    inner.level = 1;
    inner.grid = {inner_side, inner_side, inner_side};
    inner.start = {start, start, start};
    inner.joined.fill(true);
    const quellit::InnerBlock joined = quellit::inner_of(inner, periodic);
    auto [into_patches, back_patches] = quellit::passages(quellit::giver_of(root, periodic), joined);
    into = std::make_shared<const quellit::Passage>(into_patches, root.grid);
    back = std::make_shared<const quellit::Passage>(back_patches, inner.grid);
    auto box_of = [](const quellit::RangeBox& r) {
      return NodeBox{{{r[0].first, r[0].second}, {r[1].first, r[1].second}, {r[2].first, r[2].second}}};
    };
    for (const auto& patch : into_patches) ghost_targets.push_back(box_of(patch.target));
    for (const auto& patch : back_patches) shell_targets.push_back(box_of(patch.target));
    region = box_of(quellit::region(inner));
    inside = box_of(quellit::slabs(joined.covered, joined.joined, quellit::OVERLAP).second);
    auto heat_of = [](const quellit::Vec3& g, int level) {
      calvex::BlockHeat c;
      c.grid = {{g[0], g[1], g[2]}};
      c.diffusivity = 0.02 / 0.71 * (1 << level);
      c.lift = {2e-3 / (1 << level), -1e-3 / (1 << level), 5e-4 / (1 << level)};
      return c;
    };
    coarse = heat_of(root.grid, 0);
    fine = heat_of(inner.grid, 1);
  }
};

template <class T>
void check_finished_write(bool turbulent, bool warm) {
  const Nest nest(24, 28, 5);
  const quellit::Passage &into = *nest.into, &back = *nest.back;
  const quellit::BlockShape &root = nest.root, &inner = nest.inner;
  const std::vector<NodeBox>&ghost_targets = nest.ghost_targets, &shell_targets = nest.shell_targets;
  const NodeBox &region = nest.region, &inside = nest.inside;
  const calvex::BlockHeat &coarse = nest.coarse, &fine = nest.fine;
  const double smagorinsky = turbulent ? 0.17 : 0.0;
  struct Case {
    const quellit::Passage& passage;
    Grid from, to;
    Writes writes;
    lattice::Way way;
    lattice::WarmWay heat;
  };
  const Case cases[] = {
      {into, root.grid, inner.grid, writes_of(inner.grid, region, true, ghost_targets, into.target_starts()),
       {0.5, 0.53, 0.56, smagorinsky}, {&coarse, &fine}},
      {back, inner.grid, root.grid, writes_of(root.grid, inside, false, shell_targets, back.target_starts()),
       {2.0, 0.56, 0.53, smagorinsky}, {&fine, &coarse}}};
  std::mt19937 rng(17);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  // Ten flow fields, 1/τ about that of τ = 0.55, the seven heat fields, the nine border fields.
  auto random_fields = [&](const Grid& g) {
    std::vector<std::vector<T>> f(27, std::vector<T>(static_cast<std::size_t>(nodes_of(g))));
    for (std::size_t k = 0; k < f.size(); ++k)
      for (T& v : f[k]) v = T(k == 10 ? 1.8 + u(rng) : k == 11 ? 0.5 + 10 * u(rng) : u(rng));
    return f;
  };
  auto pointers = [](std::vector<std::vector<T>>& f, std::size_t first, std::size_t count) {
    std::vector<T*> p;
    for (std::size_t k = first; k < first + count; ++k) p.push_back(f[k].data());
    return p;
  };
  const Index rows = warm ? lattice::WARM_ROWS : lattice::PASSED_ROWS, count = warm ? 11 : 10;
  for (const Case& c : cases) {
    std::vector<std::vector<T>> giver = random_fields(c.from);
    const std::vector<std::vector<T>> start = random_fields(c.to);
    const std::vector<T*> g = pointers(giver, 0, 11), h = pointers(giver, 11, 7);
    const T* const* heat = warm ? h.data() : nullptr;
    const lattice::WarmWay warm_way = warm ? c.heat : lattice::WarmWay{};
    // The receiver's written fields: the flow's ten, with heat the node heat after them; 1/τ relaxed apart.
    auto written = [&](std::vector<std::vector<T>>& f) {
      std::vector<T*> p = pointers(f, 0, 10);
      if (warm) p.push_back(f[11].data());
      return p;
    };
    auto relaxed = [&](std::vector<std::vector<T>>& f) {
      return turbulent ? Relaxed<T>{f[10].data(), 0.53, smagorinsky} : Relaxed<T>{};
    };
    std::vector<T> values(static_cast<std::size_t>(rows * c.passage.size()));
    lattice::PassScratch<T> once;
    lattice::passed<T>(c.passage, g.data(), c.way, values.data(), once, heat, warm_way);
    std::vector<std::vector<T>> expected = start;
    write_passed(written(expected).data(), count, c.writes, values.data(), c.passage.size(), relaxed(expected));
    const std::size_t heat_rows = static_cast<std::size_t>(lattice::PASSED_ROWS + 1) * c.passage.size();
    if (warm)
      write_passed(pointers(expected, 18, 9).data(), 9, c.writes, values.data() + heat_rows, c.passage.size());
    ASSERT_NE(expected, start);
    for (int threads : {1, 3, 8}) {
      omp_set_num_threads(threads);
      std::vector<std::vector<T>> f = start;
      const std::vector<T*> p = written(f);
      const Relaxed<T> relax = relaxed(f);
      std::vector<T> unfinished(values.size());
      lattice::PassScratch<T> work;
      int finished = 0;
      lattice::passed<T>(c.passage, g.data(), c.way, unfinished.data(), work, heat, warm_way,
                         [&](const lattice::Finish<T>* finish) {
#pragma omp atomic
                           finished += finish != nullptr;
                           write_passed_shared(p.data(), count, c.writes, unfinished.data(), c.passage.size(), relax,
                                               finish);
                         });
      EXPECT_GT(finished, 0);
      if (warm) {
        const lattice::Finish<T> heat_finish = lattice::warm_finish(c.passage, c.way, work);
        write_passed(pointers(f, 18, 9).data(), 9, c.writes, unfinished.data() + heat_rows, c.passage.size(),
                     Relaxed<T>{}, &heat_finish);
      }
      for (std::size_t k = 0; k < f.size(); ++k)
        EXPECT_EQ(std::memcmp(f[k].data(), expected[k].data(), sizeof(T) * f[k].size()), 0)
            << "field " << k << ", " << threads << " threads";
    }
  }
  omp_set_num_threads(omp_get_num_procs());
}

class FinishedWrite : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(FinishedWrite, FinishedAsWrittenEqualsTheFinishedValuesWritten) {
  const auto [turbulent, warm] = GetParam();
  check_finished_write<float>(turbulent, warm);
  check_finished_write<double>(turbulent, warm);
}

INSTANTIATE_TEST_SUITE_P(Writes, FinishedWrite, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// A finer block's step whose sweep writes its ghosts' flow values (finished beforehand by the transfer itself) as
// it stores each row gives, to the bit, the step followed by the write that finishes the same
// values along the ghosts' runs (with the turbulence model the relaxation
// of every node, then the ghosts' own): at 1, 3 and 8 threads, in every vector width the processor has, with the
// output's rows starting on a line and five nodes past one (so that ghost nodes fall into whole vectors that are
// streamed and into part vectors at the rows' ends), the ghost slabs across x and y written whole. A block of 36³
// that threads share; random fields, so that every patch's mismatch differs; with heat the velocities carry the
// heat's shift too.
template <class T>
void check_swept_ghosts(bool turbulent, bool warm) {
  const Nest nest(24, 36, 3);
  const quellit::Passage& into = *nest.into;
  const Grid g = nest.inner.grid, from = nest.root.grid;
  const double smagorinsky = turbulent ? 0.17 : 0.0, tau = 0.56;
  const lattice::Way way{0.5, 0.53, tau, smagorinsky};
  const lattice::WarmWay warm_way = warm ? lattice::WarmWay{&nest.coarse, &nest.fine} : lattice::WarmWay{};
  const Writes writes = writes_of(g, nest.region, true, nest.ghost_targets, into.target_starts());
  ASSERT_TRUE(writes.single);
  const lattice::GhostRows rows = ghost_rows(g, writes);
  lattice::BlockSides sides;
  sides.grid = g;
  for (auto& side : sides.sides) side.kind = lattice::Kind::periodic;
  sides.joined.fill(true);
  const lattice::StepSetup<T> setup = lattice::step_setup<T>(sides, turbulent, tau, nullptr);
  std::mt19937 rng(29);
  std::uniform_real_distribution<double> u(-0.02, 0.02);
  // Ten flow fields, 1/τ about that of τ = 0.55, then the seven heat fields.
  auto random_fields = [&](const Grid& grid, std::size_t count) {
    std::vector<std::vector<T>> f(count, std::vector<T>(static_cast<std::size_t>(nodes_of(grid))));
    for (std::size_t k = 0; k < count; ++k)
      for (T& v : f[k]) v = T(k == 10 ? 1.8 + u(rng) : k == 11 ? 0.5 + 10 * u(rng) : u(rng));
    return f;
  };
  std::vector<std::vector<T>> giver = random_fields(from, 18), fields = random_fields(g, 11);
  std::vector<const T*> giving, heat;
  for (std::size_t k = 0; k < 11; ++k) giving.push_back(giver[k].data());
  for (std::size_t k = 11; k < 18; ++k) heat.push_back(giver[k].data());
  lattice::FieldsIn<T> in;
  for (std::size_t k = 0; k < (turbulent ? 11u : 10u); ++k) in.fields.push_back(fields[k].data());
  const Index n = nodes_of(g), places = into.size(), count = turbulent ? 11 : 10;
  const std::size_t size = static_cast<std::size_t>((warm ? lattice::WARM_ROWS : lattice::PASSED_ROWS) * places);
  auto passed = [&](std::vector<T>& values, lattice::PassScratch<T>& work,
                    const std::function<void(const lattice::Finish<T>*)>& then) {
    values.assign(size, T(0));
    lattice::passed<T>(into, giving.data(), way, values.data(), work, warm ? heat.data() : nullptr, warm_way, then);
  };
  auto bits = [&](const std::vector<T*>& f) {
    std::vector<std::vector<T>> out;
    for (Index k = 0; k < count; ++k) out.emplace_back(f[static_cast<std::size_t>(k)], f[static_cast<std::size_t>(k)] + n);
    return out;
  };
  std::vector<int> widths = {16};
  for (int bytes : {32, 64})
    if (lattice::runs_vectors(bytes)) widths.push_back(bytes);
  for (const Index offset : {Index{0}, Index{5}}) {
    std::vector<Buffer<T>> a, b;
    std::vector<T*> pa, pb;
    for (Index k = 0; k < 11; ++k) {
      a.push_back(buffer<T>(n + 16));
      b.push_back(buffer<T>(n + 16));
      pa.push_back(a.back().get() + offset);
      pb.push_back(b.back().get() + offset);
    }
    // The step, then the write after it, as a block without the write in its sweep takes them.
    lattice::streamed(setup, in, lattice::Shares<T>{}, pa.data());
    const std::vector<std::vector<T>> plain = bits(pa);
    if (turbulent) relax_all(pa.data(), g, tau, smagorinsky);
    {
      std::vector<T> values;
      lattice::PassScratch<T> work;
      const Relaxed<T> relax = turbulent ? Relaxed<T>{pa[10], tau, smagorinsky} : Relaxed<T>{};
      passed(values, work, [&](const lattice::Finish<T>* finish) {
        write_passed_shared(pa.data(), 10, writes, values.data(), places, relax, finish);
      });
    }
    const std::vector<std::vector<T>> expected = bits(pa);
    ASSERT_NE(expected, plain);
    for (int threads : {1, 3, 8})
      for (int bytes : widths) {
        omp_set_num_threads(threads);
        std::vector<T> values;
        lattice::PassScratch<T> work;
        passed(values, work, {});
        const lattice::Ghosts<T> ghosts{&rows, values.data(), places, nullptr};
        for (Buffer<T>& f : b) std::fill(f.get(), f.get() + n + 16, T(7));
        lattice::swept(setup, in, lattice::Shares<T>{}, pb.data(), bytes, &ghosts);
        if (turbulent) relax_all(pb.data(), g, tau, smagorinsky);
        const std::vector<std::vector<T>> got = bits(pb);
        for (Index k = 0; k < count; ++k)
          EXPECT_EQ(std::memcmp(got[static_cast<std::size_t>(k)].data(), expected[static_cast<std::size_t>(k)].data(),
                                sizeof(T) * static_cast<std::size_t>(n)),
                    0)
              << "field " << k << ", " << threads << " threads, " << bytes << "-byte vectors, offset " << offset;
      }
  }
  omp_set_num_threads(omp_get_num_procs());
}

class SweptGhosts : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(SweptGhosts, WrittenInTheSweepEqualsTheWriteAfterIt) {
  const auto [turbulent, warm] = GetParam();
  check_swept_ghosts<float>(turbulent, warm);
  check_swept_ghosts<double>(turbulent, warm);
}

INSTANTIATE_TEST_SUITE_P(Writes, SweptGhosts, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Every block of `run` started from an excess and a velocity of random values in (−amplitude, amplitude).
template <class T>
void start_random(Run<T>& run, unsigned seed, double amplitude) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-amplitude, amplitude);
  for (std::size_t k = 0; k < run.size(); ++k) {
    const std::size_t m = static_cast<std::size_t>(nodes_of(run.plan().blocks[k].sides.grid));
    std::vector<std::vector<T>> f(4, std::vector<T>(m));
    for (auto& field : f)
      for (T& v : field) v = T(u(rng));
    const T* velocity[3] = {f[1].data(), f[2].data(), f[3].data()};
    run.start_given(static_cast<int>(k), f[0].data(), velocity);
  }
}

// After a root step of a two-level run the finer block's fields are what the parent's values passed now and
// written after the step leave them (nothing changes the parent after its step): the ghosts' flow values written
// in the sweep, their 1/τ under the turbulence model, their node heat with heat, to the bit, at 1, 3 and 8 threads.
template <class T>
void check_run_ghosts(bool turbulent, bool warm) {
  const Nest nest(24, 36, 3);
  const double smagorinsky = turbulent ? 0.17 : 0.0;
  auto sides_of = [](const quellit::Vec3& g, bool joined) {
    lattice::BlockSides b;
    b.grid = g;
    for (auto& side : b.sides) side.kind = lattice::Kind::periodic;
    b.joined.fill(joined);
    return b;
  };
  RunPlan plan;
  plan.smagorinsky = smagorinsky;
  BlockPlan root, fine;
  root.sides = sides_of(nest.root.grid, false);
  root.viscosity = 0.01;
  root.region = {{{0, 24}, {0, 24}, {0, 24}}};
  root.children = {1};
  root.inner = {InnerBox{nest.inside, nest.shell_targets}};
  fine.sides = sides_of(nest.inner.grid, true);
  fine.viscosity = 0.02;
  fine.region = nest.region;
  fine.level = 1;
  fine.parent = 0;
  fine.ghost_targets = nest.ghost_targets;
  fine.into = nest.into;
  fine.back = nest.back;
  fine.into_way = {0.5, root.tau(), fine.tau(), smagorinsky};
  fine.back_way = {2.0, fine.tau(), root.tau(), smagorinsky};
  if (warm)
    for (auto [b, heat] : {std::pair{&root, nest.coarse}, std::pair{&fine, nest.fine}}) {
      auto h = std::make_shared<HeatPlan>();
      h->constants = heat;
      h->constants.height = 16.0 * (1 << b->level);
      h->constants.unit = h->constants.diffusivity / h->constants.height;
      b->heat = h;
    }
  plan.blocks = {root, fine};
  const Index places = nest.into->size(), n = nodes_of(nest.inner.grid);
  const Writes writes = writes_of(nest.inner.grid, nest.region, true, nest.ghost_targets, nest.into->target_starts());
  std::vector<std::vector<T>> first;
  for (int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    Run<T> run(plan);
    start_random(run, 41, 0.01);
    if (warm) run.start_heat();
    run.begin();
    run.advance(1, [] {});
    std::vector<std::vector<T>> got;
    for (const Buffer<T>& f : run.flow(1)) got.emplace_back(f.get(), f.get() + n);
    if (warm) got.emplace_back(run.heat(1)[0].get(), run.heat(1)[0].get() + n);
    std::vector<std::vector<T>> expected = got;
    std::vector<T*> p;
    for (std::size_t k = 0; k < 10; ++k) p.push_back(expected[k].data());
    if (warm) p.push_back(expected.back().data());
    const Relaxed<T> relax = turbulent ? Relaxed<T>{expected[10].data(), fine.tau(), smagorinsky} : Relaxed<T>{};
    std::vector<const T*> giving, heat;
    for (const Buffer<T>& f : run.flow(0)) giving.push_back(f.get());
    if (warm)
      for (const Buffer<T>& f : run.heat(0)) heat.push_back(f.get());
    std::vector<T> values(static_cast<std::size_t>((warm ? lattice::WARM_ROWS : lattice::PASSED_ROWS) * places));
    lattice::PassScratch<T> work;
    const lattice::WarmWay warm_way =
        warm ? lattice::WarmWay{&plan.blocks[0].heat->constants, &plan.blocks[1].heat->constants} : lattice::WarmWay{};
    lattice::passed<T>(*nest.into, giving.data(), fine.into_way, values.data(), work, warm ? heat.data() : nullptr,
                       warm_way, [&](const lattice::Finish<T>* finish) {
                         write_passed_shared(p.data(), static_cast<Index>(p.size()), writes, values.data(), places,
                                             relax, finish);
                       });
    for (std::size_t k = 0; k < got.size(); ++k)
      EXPECT_EQ(std::memcmp(got[k].data(), expected[k].data(), sizeof(T) * static_cast<std::size_t>(n)), 0)
          << "field " << k << ", " << threads << " threads";
    if (first.empty()) first = got;
    EXPECT_EQ(got, first) << threads << " threads";
  }
  omp_set_num_threads(omp_get_num_procs());
}

class RunGhosts : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(RunGhosts, AfterARootStepTheGhostsHoldTheParentsValuesWrittenAfterTheStep) {
  const auto [turbulent, warm] = GetParam();
  check_run_ghosts<float>(turbulent, warm);
  check_run_ghosts<double>(turbulent, warm);
}

INSTANTIATE_TEST_SUITE_P(Writes, RunGhosts, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

// Transfers that run in the parallel region of a sweep they do not depend on (three levels: each finer block's
// ghost values beside its first step of two, the finest block's shell beside the root's sweep, the middle block's
// shell for the next root step beside the finest block's last sweep of a root step) leave every
// block's fields as the plain order does, to the bit, with and without the turbulence model, at 1, 3 and 8 threads;
// also with an inlet and an outlet across the root, which its sweep writes. Blocks large enough that their sweeps
// and transfers are shared among threads; fields of random values.
template <class T>
void check_overlapped(double smagorinsky, bool flowing) {
  RunPlan plan = plans3d::nested_plan(32, 0.01, 2);
  plan.smagorinsky = smagorinsky;
  if (flowing) {
    plan.blocks[0].sides.sides[0].kind = lattice::Kind::inlet;
    plan.blocks[0].sides.sides[0].speed = 1.0;
    plan.blocks[0].sides.sides[1].kind = lattice::Kind::outlet;
  }
  for (BlockPlan& b : plan.blocks) {
    b.into_way.smagorinsky = smagorinsky;
    b.back_way.smagorinsky = smagorinsky;
  }
  std::vector<std::vector<T>> first;
  for (int threads : {1, 3, 8})
    for (bool overlap : {false, true}) {
      omp_set_num_threads(threads);
      Run<T> run(plan);
      run.overlapping(overlap);
      start_random(run, 7, 0.02);
      run.begin();
      // Three chunks (a pair, one step, a pair and one step): nothing taken ahead is left over at a chunk's end.
      run.advance(2, [] {});
      run.advance(1, [] {});
      run.advance(3, [] {});
      std::vector<std::vector<T>> got;
      for (int k = 0; k < 3; ++k) {
        const std::size_t m = static_cast<std::size_t>(nodes_of(plan.blocks[static_cast<std::size_t>(k)].sides.grid));
        for (const Buffer<T>& f : run.flow(k)) got.emplace_back(f.get(), f.get() + m);
      }
      if (first.empty()) {
        first = got;
        continue;
      }
      ASSERT_EQ(got.size(), first.size());
      for (std::size_t k = 0; k < got.size(); ++k)
        EXPECT_EQ(std::memcmp(got[k].data(), first[k].data(), sizeof(T) * got[k].size()), 0)
            << "field " << k % run.fields() << " of block " << k / run.fields() << ", " << threads << " threads"
            << (overlap ? ", overlapped" : "");
    }
  omp_set_num_threads(omp_get_num_procs());
}

class Overlapped : public ::testing::TestWithParam<std::tuple<double, bool>> {};

TEST_P(Overlapped, TransfersBesideSweepsLeaveTheFieldsOfThePlainOrder) {
  const auto [smagorinsky, flowing] = GetParam();
  check_overlapped<float>(smagorinsky, flowing);
  check_overlapped<double>(smagorinsky, flowing);
}

INSTANTIATE_TEST_SUITE_P(Run, Overlapped, ::testing::Combine(::testing::Values(0.0, 0.17), ::testing::Bool()));

// The sweep refuses ghost values where flow sides would write their layers after them, and rows laid out for
// another grid.
TEST(Writes, GhostsInTheSweepAreRefusedWithFlowSidesOrAnotherGrid) {
  const Nest nest(24, 28, 5);
  const Grid g = nest.inner.grid;
  const lattice::GhostRows rows =
      ghost_rows(g, writes_of(g, nest.region, true, nest.ghost_targets, nest.into->target_starts()));
  lattice::BlockSides sides;
  sides.grid = g;
  for (auto& side : sides.sides) side.kind = lattice::Kind::periodic;
  lattice::StepSetup<float> setup = lattice::step_setup<float>(sides, false, 0.56, nullptr);
  const lattice::Ghosts<float> ghosts{&rows, nullptr, 0, nullptr};
  EXPECT_NO_THROW(lattice::check_ghosts(setup, &ghosts));
  auto message = [](const lattice::StepSetup<float>& s, const lattice::Ghosts<float>& gh) {
    try {
      lattice::check_ghosts(s, &gh);
    } catch (const std::invalid_argument& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  lattice::StepSetup<float> flowing = setup;
  flowing.flows = {1};
  EXPECT_EQ(message(flowing, ghosts), "Ghost values cannot be written in the sweep of a block with flow sides.");
  lattice::StepSetup<float> other = setup;
  other.grid = {28, 28, 29};
  EXPECT_EQ(message(other, ghosts), "The ghost rows are laid out for another grid.");
}

// The heat's momentum with the wall model at a low and a high wall side: half the friction back on the second and
// third layers from each, added to u + ½·lift·θ before the density; a node in both sides' layers gets both halves.
TEST(HeatMomentum, WallsGiveHalfTheirFrictionBackOnTheirSecondAndThirdLayers) {
  HeatPlan plan;
  plan.constants.grid = calvex::Grid{{5, 6, 7}};
  plan.constants.lift = {0.0, 0.3, 0.0};
  const std::int64_t n = 5 * 6 * 7;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> any(-0.5, 0.5);
  std::vector<std::vector<double>> flow(4, std::vector<double>(n));
  std::vector<double> theta(n);
  for (auto& f : flow)
    for (double& v : f) v = any(random);
  for (double& v : theta) v = any(random);
  // Side 2 (bottom, y low) lies over x, z; side 5 (front, z high) over x, y.
  std::vector<bodies::GroundSide<double>> grounds(2);
  grounds[0].side = 2;
  grounds[1].side = 5;
  for (auto& g : grounds)
    for (auto& f : g.friction) {
      f.resize(g.side == 2 ? 5 * 7 : 5 * 6);
      for (double& v : f) v = any(random);
    }
  const double* in[4] = {flow[0].data(), flow[1].data(), flow[2].data(), flow[3].data()};
  std::vector<std::vector<double>> momentum(3, std::vector<double>(n));
  double* out[3] = {momentum[0].data(), momentum[1].data(), momentum[2].data()};
  heat_momentum<double>(plan, in, theta.data(), grounds, out);
  for (std::int64_t i = 0; i < 5; ++i)
    for (std::int64_t j = 0; j < 6; ++j)
      for (std::int64_t k = 0; k < 7; ++k) {
        const std::int64_t node = (i * 6 + j) * 7 + k;
        for (int a = 0; a < 3; ++a) {
          double found = a == 1 ? flow[2][node] + 0.15 * theta[node] : flow[1 + a][node];
          if (j == 1 || j == 2) found += 0.5 * grounds[0].friction[a][i * 7 + k];
          if (k == 5 || k == 4) found += 0.5 * grounds[1].friction[a][i * 6 + j];
          EXPECT_EQ(momentum[a][node], (1.0 + flow[0][node]) * found) << i << " " << j << " " << k << " " << a;
        }
      }
}

}  // namespace
}  // namespace drovane::run
