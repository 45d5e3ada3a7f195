/*
 * Checks the heat step of the lattice in two ways: fast passes against slower references, and
 * single functions against what physics or plain formulas demand. The comparison helpers build
 * settings and seeded random fields, run the reference once, then repeat the fast pass over thread
 * counts, and for the step without bodies also over vector widths and storage modes, expecting
 * exactly equal results. The remaining tests cover conservation, equilibrium, buoyancy without net
 * force, refused settings and the adding of body windows. Fields have y fastest, so node (x, y) of
 * component i sits at i · size + x · ny + y. The OpenMP thread count is process-wide state that
 * several tests change as they go.
 */
#include "heat2d.hpp"
#include "windows.hpp"
#include "ylvara/vectors.hpp"

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace ylvara::sarnel {
namespace {

// Gives sides of equal condition different numbers, so that a mix-up of sides changes the result:
// θ is 0.5, 0.75, 1.0 and 1.25 and the flux 0.01 to 0.04 for left, right, bottom and top. The
// sides' order stays 0, 1, 2, 3 until a caller changes it.
HeatSettings settings_of(std::int64_t nx, std::int64_t ny, std::array<Condition, SIDE_COUNT> conditions,
                         double spread = 0.05) {
  HeatSettings s;
  s.nx = nx, s.ny = ny, s.share = 1.0 / 3.0, s.spread = spread;
  for (int k = 0; k < SIDE_COUNT; ++k) {
    SideCondition& side = s.sides[static_cast<std::size_t>(k)];
    side.condition = conditions[static_cast<std::size_t>(k)];
    side.temperature = 0.5 + 0.25 * k;
    side.flux = 0.01 * (k + 1);
    // The mask needs one entry per node of the side: ny for left and right (k < 2), nx for bottom
    // and top.
    side.applies.assign(static_cast<std::size_t>(k < 2 ? ny : nx), 1);
    // On a side of a single node this leaves the mask all zero, as for the left and right sides of
    // a 64 × 1 lattice.
    if (!side.applies.empty()) side.applies.front() = 0;  // a span that leaves out one node
  }
  return s;
}

// The same seed and size give the same draws on every call. Values are drawn in double and then
// rounded to Real, so the float and double runs of a case see the same field up to rounding.
template <class Real>
std::vector<Real> random_field(std::size_t size, unsigned seed, double low, double high) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> draw(low, high);
  std::vector<Real> v(size);
  for (Real& value : v) value = Real(draw(generator));
  return v;
}

// Accumulates in double for either Real, which keeps the rounding of the sum well below that of
// float populations.
template <class Real>
double total(const std::vector<Real>& heat) {
  double sum = 0.0;
  for (const Real value : heat) sum += value;
  return sum;
}

// The cases below fill this by position, so a new member belongs at the end, with a default, or
// every list has to be revised.
struct FusedCase {
  std::int64_t nx, ny;
  std::array<Condition, SIDE_COUNT> sides;
  bool solids;
  bool conducts = false;  // with the conducting bodies' capacity, source and diffusivity tensor as well
  std::int64_t lead = -1;  // the populations after the step start this many values into a cache line (−1: wherever)
  bool ranked = true;      // the sides applied in the order of their rank, else in side order
};

// Room for `count` values that start `lead` values into a cache line (lead −1: where the allocator puts them).
template <class Real>
Real* placed(std::vector<Real>& storage, std::size_t count, std::int64_t lead) {
  // The spare 128 bytes cover the shift to a line start (at most 63) plus the lead: 15 floats make
  // 60 bytes, 7 doubles 56. Filling with −1 makes a value that the step failed to write show up in
  // the comparison. A later call may reallocate, so use the returned pointer before calling again.
  storage.assign(count + 128 / sizeof(Real), Real(-1));
  if (lead < 0) return storage.data();
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(storage.data());
  // Rounds the address up to a multiple of 64: 1000 becomes 1063 / 64 · 64 = 1024, and 1024 stays
  // 1024. The lead is added after the cast, so it counts values, not bytes.
  return reinterpret_cast<Real*>((at + 63) / 64 * 64) + lead;
}

// Runs the reference once, then `move` for each vector width the processor has and several thread
// counts, with and without the population sums. The comparison is exact, so any change to the
// order of floating-point operations in one of the two paths can fail here.
template <class Real>
void expect_fused_matches_reference(const FusedCase& c) {
  HeatSettings s = settings_of(c.nx, c.ny, c.sides);
  // Outflows go after the plain sides and inlets last, with equal ranks left in side order, hence
  // the stable sort. CHANNEL, for example, is applied as 2, 3, 1, 0: bottom, top, outflow on the
  // right, inlet on the left.
  if (c.ranked) std::stable_sort(s.order.begin(), s.order.end(), [&](int a, int b) {
    const auto rank = [&](int k) {
      const Condition k_condition = s.sides[static_cast<std::size_t>(k)].condition;
      return k_condition == Condition::outflow ? 1 : k_condition == Condition::inlet ? 2 : 0;
    };
    return rank(a) < rank(b);
  });
  const std::size_t size = static_cast<std::size_t>(c.nx * c.ny);
  const auto heat = random_field<Real>(Q * size, 1, 0.0, 0.3);
  const auto velocity = random_field<Real>(2 * size, 2, -0.1, 0.1);
  const auto solid = random_field<Real>(size, 3, 0.0, 1.0);
  const auto speed = random_field<Real>(2 * size, 4, -0.05, 0.05);
  const auto extra = random_field<Real>(size, 9, 0.0, 2.0);
  const auto source = random_field<Real>(size, 10, 0.0, 0.01);
  auto tensor = random_field<Real>(3 * size, 11, 0.05, 0.5);
  // Shifts only the third component, xy, from 0.05…0.5 to −0.2…0.25; xx and yy stay positive.
  for (std::size_t n = 2 * size; n < 3 * size; ++n) tensor[n] = tensor[n] - Real(0.25);  // a cross term of either sign
  HeatLayoutView<Real> layout;
  if (c.solids) layout.solid = solid.data(), layout.speed = speed.data();
  // Independent of `solids`: a case may conduct while `solid` and `speed` stay null, and then the
  // step must treat the solid share as absent but still use capacity, source and tensor.
  if (c.conducts) layout.extra = extra.data(), layout.source = source.data(), layout.diffusivity = tensor.data();
  std::vector<Real> expected(Q * size), storage;
  std::array<std::vector<Real>, SIDE_COUNT> expected_in, got_in;
  move_reference(s, heat.data(), velocity.data(), layout, expected.data(), expected_in);
  // The population sums after the step, from the reference's populations.
  std::vector<Real> sums(size), got_sums(size);
  // A null `extra` gives the bare population sum even where bodies conduct, which is what
  // `theta_after` is defined to hold. The cast is needed because Real cannot be deduced from a
  // plain nullptr.
  temperature(expected.data(), c.nx, c.ny, static_cast<const Real*>(nullptr), sums.data());
  const auto got = [&](const Real* moved) { return std::vector<Real>(moved, moved + Q * size); };
  // Width 0 lets `move` choose the widest. The others are asked for by name and skipped where the
  // processor lacks them, since `move` throws for such a width.
  for (const int bytes : {0, 64, 32, 16}) {
    if (bytes != 0 && !runs_vector(bytes)) continue;
    // Covers a single thread, an uneven split, and more threads than some lattices have rows: with
    // 8 threads a 2 × 32 lattice has only two rows to hand out.
    for (const int threads : {1, 3, 8, omp_get_num_procs()}) {
      omp_set_num_threads(threads);
      const std::string run = std::to_string(threads) + " threads, vectors of " + std::to_string(bytes) + " bytes";
      // Streamed past the caches at every width; the widest also through them, as the sums' pass always is.
      for (const Streaming streaming : {Streaming::always, Streaming::never}) {
        if (bytes != 0 && streaming == Streaming::never) continue;
        // Placed afresh for each run, which resets the storage to −1, so values left by the
        // previous run cannot pass for this one's.
        Real* moved = placed(storage, Q * size, c.lead);
        move(s, heat.data(), velocity.data(), layout, moved, got_in, static_cast<Real*>(nullptr), bytes, streaming);
        EXPECT_EQ(got(moved), expected) << run << (streaming == Streaming::always ? ", streamed" : ", cached");
        EXPECT_EQ(got_in, expected_in) << run;
      }
      Real* moved = placed(storage, Q * size, c.lead);
      // Resets the sums for the same reason: a row whose sum is skipped keeps −1 and fails the
      // comparison.
      std::fill(got_sums.begin(), got_sums.end(), Real(-1));
      move(s, heat.data(), velocity.data(), layout, moved, got_in, got_sums.data(), bytes);
      EXPECT_EQ(got(moved), expected) << run << ", with the sums";
      EXPECT_EQ(got_in, expected_in) << run << ", with the sums";
      EXPECT_EQ(got_sums, sums) << run;
    }
  }
  // The thread count outlives this function and would otherwise carry over into the tests that
  // follow.
  omp_set_num_threads(omp_get_num_procs());
}

// Listed left, right, bottom, top. With the numbers of `settings_of`, the right side holds θ =
// 0.75 and the bottom takes a flux of 0.03.
const std::array<Condition, SIDE_COUNT> CLOSED = {Condition::insulated, Condition::temperature, Condition::flux,
                                                  Condition::insulated};
// Fluid of θ = 0.5 enters on the left and leaves on the right. The periodic condition stands on
// both sides of the y axis, because what leaves through one comes back through the other.
const std::array<Condition, SIDE_COUNT> CHANNEL = {Condition::inlet, Condition::outflow, Condition::periodic,
                                                   Condition::periodic};

TEST(HeatStep, FusedPassEqualsTheReferenceBitForBit) {
  // The second number is the row length. Of these only 160 fills whole cache lines (10 of floats,
  // 20 of doubles); the other lengths exercise the pass for rows that do not. The tiny lattices
  // make a node its own neighbour or put it on two opposite sides at once.
  const FusedCase cases[] = {
      {17, 13, CLOSED, false}, {17, 13, CHANNEL, true}, {160, 131, CLOSED, true}, {131, 160, CHANNEL, false},
      {160, 131, CHANNEL, true, true}, {5, 4, CLOSED, true, true}, {2, 3, CHANNEL, false}, {3, 2, CLOSED, true},
      {1, 5, {Condition::periodic, Condition::periodic, Condition::inlet, Condition::temperature}, false},
      {64, 1, {Condition::inlet, Condition::flux, Condition::periodic, Condition::periodic}, true},
  };
  for (const FusedCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + " × " + std::to_string(c.ny));
    expect_fused_matches_reference<float>(c);
    expect_fused_matches_reference<double>(c);
  }
}

// Rows a whole number of cache lines long take the pass in vectors stored in whole lines: the populations
// starting on a line or anywhere within one, every kind of side, rows of two lines and more, two rows and more.
TEST(HeatStep, PassOnCacheLinesEqualsTheReferenceBitForBit) {
  using C = Condition;
  const std::array<Condition, SIDE_COUNT> periodic = {C::periodic, C::periodic, C::periodic, C::periodic};
  const std::array<Condition, SIDE_COUNT> across = {C::temperature, C::flux, C::outflow, C::inlet};
  const std::array<Condition, SIDE_COUNT> along = {C::outflow, C::inlet, C::temperature, C::flux};
  // By rank the outflow on top is applied first and then the inlets left, right and bottom; in
  // plain side order the outflow comes last instead. The list below uses both.
  const std::array<Condition, SIDE_COUNT> inlets = {C::inlet, C::inlet, C::inlet, C::outflow};
  // Row lengths are multiples of 16, so they fill whole lines for both types: 32 values are two
  // lines of floats or four of doubles.
  const FusedCase cases[] = {
      {40, 64, periodic, false, false, 0}, {40, 64, CLOSED, true, false, 0}, {40, 64, CHANNEL, true, false, 3},
      {17, 96, across, false, false, 0},   {17, 96, along, true, false, 5},  {2, 32, inlets, false, false, 0},
      {3, 32, CLOSED, false, true, 1},     {64, 48, CHANNEL, true, true, 7}, {24, 32, along, false, false, 15},
      {24, 48, across, true, false, 8},    {2, 64, CHANNEL, false, false, 2},
      // Lattices that the threads share.
      {160, 128, CLOSED, true, false, 0},  {130, 128, inlets, false, false, 9}, {257, 64, across, true, true, 0},
      {300, 64, along, false, false, 4},
      // An inlet applied before sides that come after it reads what they give at its ends.
      {40, 64, inlets, true, false, 0, false}, {130, 128, CHANNEL, false, false, 3, false},
  };
  for (const FusedCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.nx) + " × " + std::to_string(c.ny) + ", lead " + std::to_string(c.lead));
    expect_fused_matches_reference<float>(c);
    // A line holds 8 doubles against 16 floats, so the lead is wrapped: 15 becomes 7 and 9 becomes
    // 1. Unwrapped, 15 doubles would take 120 bytes and could overrun the spare room that `placed`
    // reserves.
    expect_fused_matches_reference<double>(FusedCase{c.nx, c.ny, c.sides, c.solids, c.conducts, c.lead % 8, c.ranked});
  }
}

// With no solid, no extra capacity and no source, a tensor of xx = yy = spread and xy = 0
// describes the plain fluid, so both branches of the collision must agree. They reach the result
// by different arithmetic, hence a tolerance instead of equality.
TEST(HeatStep, ConductingCollisionWithAnIsotropicTensorIsTheScalarOne) {
  const std::int64_t nx = 6, ny = 5;
  const std::size_t size = nx * ny;
  HeatSettings s = settings_of(nx, ny, {Condition::periodic, Condition::periodic, Condition::periodic,
                                        Condition::periodic}, 0.08);
  const auto heat = random_field<double>(Q * size, 5, 0.0, 0.3);
  const auto velocity = random_field<double>(2 * size, 6, -0.1, 0.1);
  std::vector<double> zero(size, 0.0), speed(2 * size, 0.0), tensor(3 * size, 0.0);
  // The first two blocks are xx and yy; the third, xy, keeps its zeros.
  std::fill(tensor.begin(), tensor.begin() + 2 * size, s.spread);
  HeatLayoutView<double> plain, conducting;
  plain.solid = zero.data(), plain.speed = speed.data();
  // Copies the pointers, so both layouts share the same zero solid share and speed and differ only
  // in the conducting fields set next.
  conducting = plain;
  conducting.extra = zero.data(), conducting.source = zero.data(), conducting.diffusivity = tensor.data();
  std::vector<double> expected(Q * size), got(Q * size);
  collide(s, heat.data(), velocity.data(), plain, expected.data());
  collide(s, heat.data(), velocity.data(), conducting, got.data());
  for (std::size_t n = 0; n < got.size(); ++n) EXPECT_NEAR(got[n], expected[n], 1e-15);
}

// The fluid's collision written out as its formulas, every population with its own odd part and division:
// after = f − ½·even·(rest + opposite) − ½(rest − opposite)/(spread/s + ½), rest = f − equal.
template <class Real>
void expect_collision_is_its_formulas(bool solids) {
  const std::int64_t nx = 7, ny = 9;
  const std::size_t size = nx * ny;
  const HeatSettings s = settings_of(nx, ny, {Condition::periodic, Condition::periodic, Condition::periodic,
                                              Condition::periodic}, 0.07);
  auto heat = random_field<Real>(Q * size, 12, -0.2, 0.3);
  heat[3] = Real(0);  // a node whose rest population is zero
  const auto velocity = random_field<Real>(2 * size, 13, -0.1, 0.1);
  const auto solid = random_field<Real>(size, 14, 0.0, 1.0);
  const auto speed = random_field<Real>(2 * size, 15, -0.05, 0.05);
  HeatLayoutView<Real> layout;
  if (solids) layout.solid = solid.data(), layout.speed = speed.data();
  std::vector<Real> got(Q * size);
  collide(s, heat.data(), velocity.data(), layout, got.data());
  const Real share = Real(s.share), half_share = Real(s.share / 2.0), half = Real(0.5);
  // The odd time minus ½ is spread / share, and the even one minus ½ is MAGIC divided by that.
  // Here 0.07 / (1/3) = 0.21 gives an odd time of 0.71, and 0.25 / 0.21 ≈ 1.19 gives an even time
  // of 1.69, thus a rate of about 0.592.
  const Real even = Real(1.0 / (MAGIC * s.share / s.spread + 0.5)), odd_time = Real(s.spread / s.share + 0.5);
  for (std::size_t n = 0; n < size; ++n) {
    Real f[Q];
    for (int i = 0; i < Q; ++i) f[i] = heat[i * size + n];
    // Summed from left to right in direction order; another grouping could round differently and
    // break the exact comparison.
    const Real theta = f[0] + f[1] + f[2] + f[3] + f[4];
    Real ux = velocity[n], uy = velocity[size + n];
    if (solids) {
      // `speed` already contains the solid share, so it is added unweighted. With u = 0.04, a
      // solid share of 0.25 and speed 0.02, the node moves at 0.03 + 0.02 = 0.05.
      ux = ux * (Real(1) - solid[n]) + speed[n];
      uy = uy * (Real(1) - solid[n]) + speed[size + n];
    }
    const Real cx = ux * theta, cy = uy * theta, moving = half_share * theta;
    // The five sum to θ, since the rest share 1 − 2 · share and four halves of the share make 1.
    // Opposite directions differ only by the sign of the u·θ part, so their difference is the
    // carried heat.
    const Real equal[Q] = {(Real(1) - Real(2) * share) * theta, moving + half * cx, moving + half * cy,
                           moving - half * cx, moving - half * cy};
    for (int i = 0; i < Q; ++i) {
      // Direction 0 is its own opposite: its odd part vanishes and it relaxes with the even rate
      // alone.
      const int o = OPPOSITE_WAY[static_cast<std::size_t>(i)];
      const Real rest = f[i] - equal[i], opposite = f[o] - equal[o];
      // Divides by the odd time where a multiplication by its reciprocal would round differently
      // in the last bit.
      const Real expected = f[i] - half * even * (rest + opposite) - half * (rest - opposite) / odd_time;
      EXPECT_EQ(got[i * size + n], expected) << "node " << n << ", direction " << i;
    }
  }
}

TEST(HeatStep, FluidCollisionIsItsFormulasBitForBit) {
  for (const bool solids : {false, true}) {
    SCOPED_TRACE(solids ? "with solids" : "pure fluid");
    expect_collision_is_its_formulas<float>(solids);
    expect_collision_is_its_formulas<double>(solids);
  }
}

// Collision and periodic streaming conserve the sum; uniform θ at rest is an equilibrium.
TEST(HeatStep, PeriodicStepConservesAndKeepsUniformRest) {
  const std::int64_t nx = 9, ny = 7;
  const std::size_t size = nx * ny;
  const HeatSettings s = settings_of(nx, ny, {Condition::periodic, Condition::periodic, Condition::periodic,
                                              Condition::periodic});
  const auto heat = random_field<double>(Q * size, 7, 0.0, 0.3);
  const auto velocity = random_field<double>(2 * size, 8, -0.1, 0.1);
  std::vector<double> moved(Q * size);
  std::array<std::vector<double>, SIDE_COUNT> entered;
  move(s, heat.data(), velocity.data(), {}, moved.data(), entered);
  // Only the sum can be compared, since collision and streaming change the single populations; the
  // tolerance allows for rounding over 315 values.
  EXPECT_NEAR(total(moved), total(heat), 1e-12);

  std::vector<double> theta(size, 0.7), rest(Q * size), zero(2 * size, 0.0);
  rest_equilibrium(theta.data(), static_cast<const double*>(nullptr), nx, ny, s.share, rest.data());
  move(s, rest.data(), zero.data(), {}, moved.data(), entered);
  // At rest equilibrium the collision changes nothing, and streaming brings each node the same
  // value from its neighbour, so every population has to come back as it was.
  for (std::size_t n = 0; n < moved.size(); ++n) EXPECT_NEAR(moved[n], rest[n], 1e-15);
}

TEST(HeatBuoyancy, MeasuredFromTheMeanTemperatureItHasNoNetForce) {
  // 100 × 50 nodes: two tiles of the fixed-order sum, so the threads share it.
  const std::int64_t nx = 100, ny = 50;
  const std::size_t size = static_cast<std::size_t>(nx * ny);
  auto heat = random_field<double>(Q * size, 5, 2.0, 2.6);  // θ between 10 and 13: a high level
  const auto density = random_field<double>(size, 6, 0.98, 1.02);
  omp_set_num_threads(1);
  const double level = mean_temperature(heat.data(), density.data(), nx, ny);
  for (const int threads : {3, 8}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(mean_temperature(heat.data(), density.data(), nx, ny), level) << threads << " threads";
  }
  double warmth = 0.0, mass = 0.0;
  for (std::size_t n = 0; n < size; ++n) {
    double theta = 0.0;
    for (int i = 0; i < Q; ++i) theta += heat[i * size + n];
    warmth += density[n] * theta, mass += density[n];
  }
  // The plain loop adds in another order than the tiled sum, so it agrees up to rounding and not
  // bit for bit.
  EXPECT_NEAR(level, warmth / mass, 1e-13);
  std::vector<double> force(2 * size);
  // The lift acts along y only, so the force to look at is the second component, stored from
  // `size` on. Its sum is lift · Σ ρ(θ − level), which is zero exactly when level is the
  // density-weighted mean.
  buoyancy(heat.data(), density.data(), nx, ny, HeatLayoutView<double>{}, {0.0, 1e-3}, force.data(), level);
  double net = 0.0, largest = 0.0;
  for (std::size_t n = 0; n < size; ++n) net += force[size + n], largest = std::max(largest, std::fabs(force[size + n]));
  // Without this a force of zero everywhere would pass the balance check below.
  EXPECT_GT(largest, 1e-4);
  EXPECT_NEAR(net, 0.0, 1e-13 * double(size));
  // A uniform temperature feels no buoyancy.
  for (int i = 0; i < Q; ++i) std::fill_n(heat.begin() + i * size, size, 2.0);
  buoyancy(heat.data(), density.data(), nx, ny, HeatLayoutView<double>{}, {0.0, 1e-3}, force.data(),
           mean_temperature(heat.data(), density.data(), nx, ny));
  for (double f : force) EXPECT_NEAR(f, 0.0, 1e-16);  // the rounding of the mean: 1e-14 of lift × θ
  omp_set_num_threads(omp_get_num_procs());
}

TEST(HeatBuoyancy, WithBodiesTheMeanWeighsTheFluidAsTheForceDoes) {
  // Solid shares from 0 to 1 (whole solid nodes among them) and a conducting body's extra capacity: the force
  // measured from the mean with the same layout still sums to zero, at any thread count.
  const std::int64_t nx = 100, ny = 50;
  const std::size_t size = static_cast<std::size_t>(nx * ny);
  const auto heat = random_field<double>(Q * size, 7, 2.0, 2.6);
  const auto density = random_field<double>(size, 8, 0.98, 1.02);
  // Drawn wider than the valid range and then clamped, so that about a quarter of the nodes land
  // on exactly 0 and another quarter on exactly 1.
  auto solid = random_field<double>(size, 9, -0.5, 1.5);
  for (double& s : solid) s = std::clamp(s, 0.0, 1.0);
  const auto extra = random_field<double>(size, 10, 0.0, 3.0);
  HeatLayoutView<double> layout;
  // Setting `extra` alone makes the layout conducting, so θ is the population sum over 1 + extra:
  // a sum of 12 with extra 2 reads as 4. Mean and force have to use the same θ and the same
  // weights ρ(1 − solid), or the net force would not vanish.
  layout.solid = solid.data(), layout.extra = extra.data();
  omp_set_num_threads(1);
  const double level = mean_temperature(heat.data(), density.data(), nx, ny, layout);
  for (const int threads : {3, 8}) {
    omp_set_num_threads(threads);
    EXPECT_EQ(mean_temperature(heat.data(), density.data(), nx, ny, layout), level) << threads << " threads";
  }
  omp_set_num_threads(omp_get_num_procs());
  std::vector<double> force(2 * size);
  buoyancy(heat.data(), density.data(), nx, ny, layout, {0.0, 1e-3}, force.data(), level);
  double net = 0.0, largest = 0.0;
  for (std::size_t n = 0; n < size; ++n) net += force[size + n], largest = std::max(largest, std::fabs(force[size + n]));
  EXPECT_GT(largest, 1e-4);
  EXPECT_NEAR(net, 0.0, 1e-13 * double(size));
  EXPECT_NE(level, mean_temperature(heat.data(), density.data(), nx, ny));  // the layout changes the weights
}

TEST(HeatSides, SettingsThatCannotRunAreRefused) {
  // An outflow across a lattice one node wide is refused; the same lattice with that side
  // insulated is accepted below.
  HeatSettings s = settings_of(1, 4, {Condition::outflow, Condition::insulated, Condition::insulated,
                                      Condition::insulated});
  EXPECT_THROW(check_settings(s), std::invalid_argument);
  s.sides[0].condition = Condition::insulated;
  EXPECT_NO_THROW(check_settings(s));
  // The bottom side has nx = 1 node, so its mask is now empty. A mask of the wrong length is
  // refused even on an insulated side.
  s.sides[2].applies.pop_back();
  EXPECT_THROW(check_settings(s), std::invalid_argument);
}

// Each body's values run with y fastest. On the 4 × 3 field node (1, 1) gets the fourth value of
// the first body and the first of the second, 4 + 10 = 14, while node (2, 2) is reached by the
// second body alone.
TEST(HeatWindows, OverlappingWindowsAddAndOutsideNodesAreRefused) {
  std::vector<double> field(4 * 3, 0.0);
  const std::int64_t xs[] = {0, 1, 1, 2}, ys[] = {0, 1, 1, 2};  // two bodies, windows 2 × 2
  const double values[] = {1, 2, 3, 4, 10, 20, 30, 40};
  add_windows(field.data(), 4, 3, xs, ys, 2, 2, 2, values);
  EXPECT_EQ(field[1 * 3 + 1], 4.0 + 10.0);
  EXPECT_EQ(field[2 * 3 + 2], 40.0);
  // x = 4 is one past the last column of a lattice with nx = 4.
  const std::int64_t far[] = {3, 4};
  EXPECT_THROW(add_windows(field.data(), 4, 3, far, ys, 1, 2, 2, values), std::out_of_range);
}

// A group of circular bodies on the lattice: windows from the given first nodes, exact distances to each circle.
template <class Real>
struct Fixture {
  // Per body there are w entries in xs and in ys, w · w in the window fields and one in each
  // column such as `conducts`. `place` and `columns` point into these vectors, so a Fixture has to
  // outlive their use, and a copied one would still point at the original's storage.
  std::vector<std::int64_t> xs, ys;
  std::vector<Real> outside, solid, storing, speed_x, speed_y;
  std::vector<Real> conducts, held, warm, flux, capacity, perimeter;
  GroupPlace<Real> place;
  GroupColumns<Real> columns;

  Fixture(std::vector<std::array<double, 2>> origins, double radius, std::int64_t w, bool fading, double shift,
          std::vector<int> kinds) {
    const std::int64_t bodies = static_cast<std::int64_t>(origins.size());
    // Seeded from the number of bodies and the window size alone, so two fixtures that differ only
    // in `shift` get the same matter velocities.
    std::mt19937 generator(static_cast<unsigned>(bodies * 7 + w));
    std::uniform_real_distribution<double> draw(-0.02, 0.02);
    for (std::int64_t b = 0; b < bodies; ++b) {
      const auto [ox, oy] = origins[static_cast<std::size_t>(b)];
      for (std::int64_t i = 0; i < w; ++i) xs.push_back(static_cast<std::int64_t>(ox) + i);
      for (std::int64_t j = 0; j < w; ++j) ys.push_back(static_cast<std::int64_t>(oy) + j);
      for (std::int64_t i = 0; i < w; ++i)
        for (std::int64_t j = 0; j < w; ++j) {
          // The circle's centre lies `shift` beyond the window's middle in x and 0.3 below it in
          // y, so no symmetry can hide swapped axes. `outside` is negative within the body: in a
          // window of 11 with radius 3.2 and no shift, the middle node gets 0.3 − 3.2 = −2.9.
          const double dx = i - (w - 1) / 2.0 - shift, dy = j - (w - 1) / 2.0 + 0.3;
          outside.push_back(Real(std::hypot(dx, dy) - radius));
          speed_x.push_back(Real(draw(generator))), speed_y.push_back(Real(draw(generator)));
        }
      const int kind = kinds[static_cast<std::size_t>(b)];  // 0 insulated, 1 held, 2 flux, 3 conducting
      conducts.push_back(Real(kind == 3)), held.push_back(Real(kind == 1)), warm.push_back(Real(0.4 + 0.1 * b));
      flux.push_back(Real(kind == 2 ? 1.5 : 0.0)), capacity.push_back(Real(kind == 3 ? 1.0 : 0.0));
      perimeter.push_back(Real(2 * M_PI * radius));
    }
    solid.resize(outside.size()), storing.resize(outside.size());
    window_shares(outside.data(), static_cast<std::int64_t>(outside.size()), fading, solid.data(), storing.data());
    // Without fading the stored heat follows the solid share itself, replacing what
    // `window_shares` wrote.
    if (!fading) storing = solid;
    // The pointers are taken last, because the push_back and resize calls above may move the
    // vectors' storage.
    place = {bodies, w, w, xs.data(), ys.data(), outside.data(), solid.data(), storing.data(), speed_x.data(),
             speed_y.data()};
    columns = {conducts.data(), held.data(), warm.data(), flux.data(), capacity.data(), perimeter.data()};
  }
};

// Runs the step with bodies by its reference once and by the fused pass at three thread counts,
// and compares the populations, the heat through the sides and the released and mean values of the
// bodies exactly.
template <class Real>
void expect_bodies_step_matches_reference(std::int64_t nx, std::int64_t ny, bool conducting) {
  HeatSettings s = settings_of(nx, ny, {Condition::temperature, Condition::flux, Condition::insulated,
                                        Condition::inlet});
  // Applies the inlet on top before the insulated bottom, giving the order 0, 1, 3, 2.
  std::swap(s.order[2], s.order[3]);
  const std::size_t size = static_cast<std::size_t>(nx * ny);
  const auto heat = random_field<Real>(Q * size, 21, 0.0, 0.3);
  const auto velocity = random_field<Real>(2 * size, 22, -0.05, 0.05);
  // Two overlapping bodies, flux and held or insulated, and a group whose body reaches into the left side's nodes,
  // so that the corrections there change what the side reads.
  const Fixture<Real> first({{5, 6}, {9, 8}}, 3.2, 11, conducting, 0.0, {conducting ? 3 : 0, 2});
  // The centre is at (4, 15.7) with radius 4.2, so the circle passes x = 0 by 0.2 and node (0, 16)
  // on the left side lies inside it.
  const Fixture<Real> second({{0, 12}}, 4.2, 9, conducting, 0.0, {conducting ? 3 : 1});
  // The same windows with the circles moved by 0.4, and by −0.3 for the other group, stand for the
  // bodies' places after the step: shares change while the node lists stay the same.
  const Fixture<Real> first_later({{5, 6}, {9, 8}}, 3.2, 11, conducting, 0.4, {conducting ? 3 : 0, 2});
  const Fixture<Real> second_later({{0, 12}}, 4.2, 9, conducting, -0.3, {conducting ? 3 : 1});
  // The layout over the lattice, with a conducting tensor when bodies conduct.
  std::vector<Real> solid(size, Real(0)), speed(2 * size, Real(0)), extra(size, Real(0)), source(size, Real(0));
  std::vector<Real> tensor(3 * size, Real(s.spread));
  for (std::size_t n = 2 * size; n < 3 * size; ++n) tensor[n] = Real(0);
  for (const Fixture<Real>* f : {&first, &second})
    add_windows(solid.data(), nx, ny, f->xs.data(), f->ys.data(), f->place.bodies, f->place.wx, f->place.wy,
                f->solid.data());
  // Only xx grows with the solid share, so the tensor is anisotropic inside bodies: at a share of
  // 1 it is 0.15 along x against 0.05 along y.
  for (std::size_t n = 0; n < size; ++n) extra[n] = solid[n], source[n] = Real(0.001) * solid[n],
                                          tensor[n] += Real(0.1) * solid[n];
  HeatLayoutView<Real> layout;
  // The layout's speed is left at zero; the bodies' own velocities reach the step through
  // `places`.
  layout.solid = solid.data(), layout.speed = speed.data();
  if (conducting) layout.extra = extra.data(), layout.source = source.data(), layout.diffusivity = tensor.data();
  SurfaceConstants c;
  // The two flags are opposites here, so one call tests bodies that carry heat and the other tests
  // surface exchange.
  c.unit = 0.01, c.height = 8.0, c.diffusivity = 0.04, c.carries = conducting, c.surfaces = !conducting;
  // These copy the views, not the fields, which stay in the fixtures above.
  const std::vector<GroupPlace<Real>> places = {first.place, second.place}, later = {first_later.place, second_later.place};
  const std::vector<GroupColumns<Real>> columns = {first.columns, second.columns};
  std::vector<Real> expected(Q * size), got(Q * size);
  std::array<std::vector<Real>, SIDE_COUNT> expected_in, got_in;
  std::vector<std::vector<Real>> expected_released, expected_means, released, means;
  move_with_bodies_reference(s, c, heat.data(), velocity.data(), layout, places, columns, later, expected.data(),
                             expected_in, expected_released, expected_means);
  for (const int threads : {1, 3, 8}) {
    omp_set_num_threads(threads);
    move_with_bodies(s, c, heat.data(), velocity.data(), layout, places, columns, later, got.data(), got_in, released,
                     means);
    EXPECT_EQ(got, expected) << threads << " threads";
    EXPECT_EQ(got_in, expected_in);
    EXPECT_EQ(released, expected_released);
    EXPECT_EQ(means, expected_means);
  }
  // Guards against a step that leaves the populations unchanged.
  EXPECT_NE(got, heat);
}

TEST(HeatBodies, FusedStepEqualsTheReferenceBitForBit) {
  for (const bool conducting : {false, true}) {
    SCOPED_TRACE(conducting ? "conducting" : "surfaces");
    // The windows reach x = 19 and y = 20, so a lattice must have at least 20 × 21 nodes to hold
    // them. Rows of 30 and 131 values do not fill whole cache lines.
    expect_bodies_step_matches_reference<float>(40, 30, conducting);
    expect_bodies_step_matches_reference<double>(40, 30, conducting);
    expect_bodies_step_matches_reference<double>(160, 131, conducting);
    // Rows of whole cache lines.
    expect_bodies_step_matches_reference<float>(40, 32, conducting);
    expect_bodies_step_matches_reference<double>(40, 32, conducting);
  }
}

}  // namespace
}  // namespace ylvara::sarnel
