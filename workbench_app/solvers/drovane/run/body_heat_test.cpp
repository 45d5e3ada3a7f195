#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drovane/bodies/at_threads.hpp"
#include "calvex/setup.hpp"
#include "drovane/run/body_heat.hpp"

namespace drovane::run {
namespace {

constexpr std::int64_t N = 40;  // the block is N³ nodes

// `count` conducting spheres of diameter d nodes in a row along x through the middle of the block, one group;
// prescribed ones oscillate along x; with a `coasting` velocity they are free and start at that velocity.
BlockBodies<double> spheres(int count, double d, bool prescribed, const double* coasting = nullptr) {
  GroupColumns<double> c;
  c.bodies = count;
  const std::int64_t window = static_cast<std::int64_t>(std::ceil(d)) + 6;
  c.window = {window, window, window};
  const double radius = d / 2, volume = M_PI * d * d * d / 6;
  for (int b = 0; b < count; ++b) {
    c.radius.push_back(radius), c.reach.push_back(radius), c.mass.push_back(2 * volume), c.volume.push_back(volume);
    for (int e = 0; e < 9; ++e) {
      c.inertia.push_back(e % 4 == 0 ? 0.1 * d * d : 0.0);
      c.inverse_inertia.push_back(e % 4 == 0 ? 10.0 / (d * d) : 0.0);
    }
    c.stiffness.push_back(0), c.damping.push_back(0), c.rotates.push_back(0);
    c.angular.push_back(prescribed ? 0.05 : 0.0), c.amplitude.push_back(prescribed ? 3.0 : 0.0);
    c.code.push_back(coasting ? bodies::FREE : prescribed ? bodies::PRESCRIBED : 0);
    for (int a = 0; a < 3; ++a) {
      const double centre = a == 0 ? N * (b + 1.0) / (count + 1) + 0.3 : N / 2.0 + 0.3;
      c.axis.push_back(a == 0), c.center.push_back(centre), c.origin.push_back(std::floor(centre) - double(window / 2));
    }
  }
  BodySettings<double> settings;
  settings.places = {-0.5, 0, 0.5}, settings.fractions = {1, 0.5, 0};
  for (int a = 0; a < 3; ++a) settings.walls_low[a] = -INFINITY, settings.walls_high[a] = INFINITY;
  std::vector<int> members;
  for (int b = 0; b < count; ++b) members.push_back(b);
  GroupState<double> state(count);
  if (coasting)
    for (int b = 0; b < count; ++b) std::copy(coasting, coasting + 3, state.velocity.begin() + 3 * b);
  return BlockBodies<double>({c}, {state}, {members}, settings, {N, N, N});
}

HeatPlan insulated_box() {
  HeatPlan plan;
  calvex::BlockHeat& c = plan.constants;
  c.grid = {{N, N, N}};
  c.diffusivity = 0.05, c.height = 8.0, c.unit = c.diffusivity / c.height, c.is_double = true;
  for (calvex::SideRule& r : c.rules) r.heating = calvex::Heating::insulated;
  return plan;
}

BodyHeat<double> warm(const HeatPlan& plan, const BlockBodies<double>& bodies, int count, double d,
                      bool carries) {
  calvex::HeatColumns<double> c;
  for (int b = 0; b < count; ++b) {
    c.warm.push_back(1.0), c.held.push_back(0), c.conducts.push_back(1), c.flux.push_back(0);
    c.area.push_back(M_PI * d * d), c.volume.push_back(M_PI * d * d * d / 6);
    c.conductivity.push_back(4.0), c.capacity.push_back(2.0), c.source.push_back(0);
  }
  return BodyHeat<double>(plan, bodies, {c}, {true, false, carries}, 1.5);
}

// `steps` steps of the bodies and their heat in still fluid; the seven heat fields after them.
std::vector<std::vector<double>> stepped(int count, double d, bool prescribed, int steps) {
  const HeatPlan plan = insulated_box();
  BlockBodies<double> bodies = spheres(count, d, prescribed);
  BodyHeat<double> heat = warm(plan, bodies, count, d, prescribed);
  const std::size_t nodes = static_cast<std::size_t>(N * N * N);
  std::vector<std::vector<double>> fields(7, std::vector<double>(nodes)), next = fields;
  std::vector<double> excess(nodes, 0.0);
  std::vector<std::vector<double>> u(3, std::vector<double>(nodes, 0.0)), momentum = u;
  auto pointers = [](std::vector<std::vector<double>>& f) {
    std::vector<double*> p;
    for (auto& v : f) p.push_back(v.data());
    return p;
  };
  std::vector<double*> h = pointers(fields);
  heat.start(h.data());
  const calvex::Sides<double> sides(plan.constants.rules, plan.constants.share);
  const double tau = plan.constants.relaxation(0.0, calvex::TURBULENT_PRANDTL);
  std::array<std::vector<double>, 6> entered;
  for (int s = 0; s < steps; ++s) {
    std::vector<double*> v = pointers(u);
    bodies.act(v.data(), excess.data(), s);
    h = pointers(fields);
    std::vector<double*> out = pointers(next);
    const std::vector<const double*> in(h.begin(), h.end());
    const std::vector<double*> m = pointers(momentum);
    const std::vector<const double*> carry(m.begin(), m.end());
    const double* velocity[3] = {u[0].data(), u[1].data(), u[2].data()};
    heat.step(plan, sides, bodies, in.data(), heat.theta(h[0]), carry.data(), nullptr, tau, nullptr, velocity,
              nullptr, out.data(), entered);
    std::swap(fields, next);
  }
  return fields;
}

double total(const std::vector<double>& field) {
  double sum = 0.0;
  for (double v : field) sum += v;
  return sum;
}

TEST(BodyHeat3D, AStandingConductingBodyKeepsTheHeatOfAnInsulatedBox) {
  const HeatPlan plan = insulated_box();
  BlockBodies<double> bodies = spheres(1, 10.0, false);
  BodyHeat<double> heat = warm(plan, bodies, 1, 10.0, false);
  std::vector<std::vector<double>> start(7, std::vector<double>(static_cast<std::size_t>(N * N * N)));
  std::vector<double*> h;
  for (auto& f : start) h.push_back(f.data());
  heat.start(h.data());
  // Wholly inside, the body stores (1 + 2)·θ with θ = 1; outside the fluid starts at 0.
  const std::size_t middle = static_cast<std::size_t>((N / 2 * N + N / 2) * N + N / 2);
  EXPECT_DOUBLE_EQ(start[0][middle], 3.0);
  EXPECT_EQ(start[0][0], 0.0);
  EXPECT_DOUBLE_EQ(heat.theta(start[0].data())[middle], 1.0);
  const std::vector<std::vector<double>> after = stepped(1, 10.0, false, 10);
  EXPECT_NEAR(total(after[0]), total(start[0]), 1e-10 * total(start[0]));
}

TEST(BodyHeat3D, AConductingBodyCoastingWithItsFluidKeepsAnEvenTemperatureEven) {
  // Fluid and body move at one velocity through a periodic box, everything at θ = 0.7 with the populations at their
  // moving equilibrium: nothing conducts or is carried by the fluid, so all that changes is where the body's
  // extra capacity is; the heat it stores must go along exactly, and θ stays 0.7 at every node.
  const double v[3] = {0.25, -0.15, 0.1}, even = 0.7;
  HeatPlan plan = insulated_box();
  for (calvex::SideRule& r : plan.constants.rules) r.heating = calvex::Heating::periodic;
  BlockBodies<double> bodies = spheres(1, 10.0, false, v);
  BodyHeat<double> heat = warm(plan, bodies, 1, 10.0, true);
  const std::size_t nodes = static_cast<std::size_t>(N * N * N);
  const double share = plan.constants.share;
  std::vector<std::vector<double>> fields(7, std::vector<double>(nodes)), next = fields;
  const std::vector<double> ones(nodes, 1.0);
  const double* inverse = heat.theta(ones.data());  // 1 / capacity
  for (std::size_t n = 0; n < nodes; ++n) {
    fields[0][n] = even / inverse[n];
    for (int a = 0; a < 3; ++a) {
      fields[static_cast<std::size_t>(1 + 2 * a)][n] = 0.5 * (share * even + even * v[a]);
      fields[static_cast<std::size_t>(2 + 2 * a)][n] = 0.5 * (share * even - even * v[a]);
    }
  }
  std::vector<double> excess(nodes, 0.0);
  std::vector<std::vector<double>> u(3);
  for (int a = 0; a < 3; ++a) u[static_cast<std::size_t>(a)].assign(nodes, v[a]);
  const calvex::Sides<double> sides(plan.constants.rules, share);
  const double tau = plan.constants.relaxation(0.0, calvex::TURBULENT_PRANDTL);
  std::array<std::vector<double>, 6> entered;
  const int steps = 12;
  for (int s = 0; s < steps; ++s) {
    double* velocity[3] = {u[0].data(), u[1].data(), u[2].data()};
    bodies.act(velocity, excess.data(), s);
    const double* momentum[3] = {u[0].data(), u[1].data(), u[2].data()};
    std::vector<const double*> in;
    std::vector<double*> out;
    for (std::size_t k = 0; k < 7; ++k) in.push_back(fields[k].data()), out.push_back(next[k].data());
    heat.step(plan, sides, bodies, in.data(), heat.theta(fields[0].data()), momentum, nullptr, tau, nullptr,
              momentum, nullptr, out.data(), entered);
    std::swap(fields, next);
  }
  // The body went 3 spacings along x; the fluid kept its velocity, untouched by the body.
  EXPECT_DOUBLE_EQ(bodies.state(0).displacement[0], steps * v[0]);
  EXPECT_EQ(u[0][0], v[0]);
  const double* theta = heat.theta(fields[0].data());
  double worst = 0.0;
  for (std::size_t n = 0; n < nodes; ++n) worst = std::max(worst, std::abs(theta[n] - even));
  EXPECT_LT(worst, 1e-13);
  // Where the body is now, the node heat is its capacity's share: wholly inside (1 + 2)·θ.
  const std::int64_t i = static_cast<std::int64_t>(std::floor(N / 2.0 + 0.3 + steps * v[0])),
                     j = static_cast<std::int64_t>(std::floor(N / 2.0 + 0.3 + steps * v[1])),
                     k = static_cast<std::int64_t>(std::floor(N / 2.0 + 0.3 + steps * v[2]));
  EXPECT_NEAR(fields[0][static_cast<std::size_t>((i * N + j) * N + k)], 3.0 * even, 1e-13);
}

TEST(BodyHeat3D, MovingBodiesGiveTheSameFieldsAtOneThreeAndEightThreads) {
  // Two prescribed spheres of 16 nodes: windows of 2 × 22³ nodes, enough to share among threads.
  std::vector<std::vector<double>> one, three, eight;
  bodies::at_threads(1, [&] { one = stepped(2, 16.0, true, 6); });
  bodies::at_threads(3, [&] { three = stepped(2, 16.0, true, 6); });
  bodies::at_threads(8, [&] { eight = stepped(2, 16.0, true, 6); });
  for (int k = 0; k < 7; ++k) {
    EXPECT_EQ(one[static_cast<std::size_t>(k)], three[static_cast<std::size_t>(k)]) << "field " << k;
    EXPECT_EQ(one[static_cast<std::size_t>(k)], eight[static_cast<std::size_t>(k)]) << "field " << k;
  }
}

}  // namespace
}  // namespace drovane::run
