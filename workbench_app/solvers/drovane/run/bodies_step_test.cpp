#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "drovane/bodies/at_threads.hpp"
#include "drovane/run/bodies_step.hpp"

namespace drovane::run {
namespace {

// A 3 × 3 × 3 window centred on its body: offsets −1, 0, 1 along each axis.
struct Window {
  std::vector<double> position[3] = {{-1, 0, 1}, {-1, 0, 1}, {-1, 0, 1}};
  std::vector<double> change = std::vector<double>(3 * 27, 0.0), solid = std::vector<double>(27, 0.0),
                      density = std::vector<double>(27, 1.0);
  bodies::WindowView<double> view() const {
    bodies::WindowView<double> v;
    v.bodies = 1;
    for (int a = 0; a < 3; ++a) v.window[a] = 3, v.position[a] = position[a].data();
    return v;
  }
  std::vector<double> sums() const {
    std::vector<double> out(WINDOW_SUMS);
    window_sums(view(), change.data(), solid.data(), density.data(), static_cast<const double*>(nullptr), out.data());
    return out;
  }
};

struct Load {
  int node[3];          // window indices of the node that gives the reaction
  int component;        // axis of the reaction
  double torque[3];     // r × F for a reaction of 2
};

class TorqueOfOneNode : public ::testing::TestWithParam<Load> {};

// The reaction is −change × density; a force along x at +y turns about −z, and so on around the axes.
TEST_P(TorqueOfOneNode, IsThePositionCrossTheReaction) {
  const Load& c = GetParam();
  Window w;
  const int n = (c.node[0] * 3 + c.node[1]) * 3 + c.node[2];
  w.change[static_cast<std::size_t>(c.component * 27 + n)] = -1.0;
  w.density[static_cast<std::size_t>(n)] = 2.0;
  const std::vector<double> s = w.sums();
  for (int a = 0; a < 3; ++a) EXPECT_EQ(s[static_cast<std::size_t>(a)], a == c.component ? 2.0 : 0.0);
  for (int a = 0; a < 3; ++a) EXPECT_EQ(s[static_cast<std::size_t>(3 + a)], c.torque[a]) << "about axis " << a;
}

INSTANTIATE_TEST_SUITE_P(Cases, TorqueOfOneNode,
                         ::testing::Values(Load{{1, 2, 1}, 0, {0, 0, -2}},   // Fx at +y: −y Fx about z
                                           Load{{1, 1, 2}, 0, {0, 2, 0}},    // Fx at +z: +z Fx about y
                                           Load{{2, 1, 1}, 1, {0, 0, 2}},    // Fy at +x: +x Fy about z
                                           Load{{1, 0, 1}, 2, {-2, 0, 0}},   // Fz at −y: y Fz about x
                                           Load{{1, 1, 1}, 2, {0, 0, 0}}));  // at the centre: no torque

// The held fluid's sums are those of Σ s (|r|² δ − r rᵀ), whose off-diagonal entries serve both halves.
TEST(WindowSums, HeldFluidAndItsInertia) {
  Window w;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> share(0.0, 1.0);
  for (double& s : w.solid) s = share(random);
  const std::vector<double> s = w.sums();
  double held = 0, inertia[3][3] = {};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j)
      for (int k = 0; k < 3; ++k) {
        const double f = w.solid[static_cast<std::size_t>((i * 3 + j) * 3 + k)], r[3] = {i - 1.0, j - 1.0, k - 1.0};
        held += f;
        for (int a = 0; a < 3; ++a)
          for (int b = 0; b < 3; ++b)
            inertia[a][b] += f * ((a == b ? r[0] * r[0] + r[1] * r[1] + r[2] * r[2] : 0.0) - r[a] * r[b]);
      }
  EXPECT_NEAR(s[6], held, 1e-12);
  const int pairs[6][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}, {0, 2}, {1, 2}};
  for (int k = 0; k < 6; ++k) {
    EXPECT_NEAR(s[static_cast<std::size_t>(7 + k)], inertia[pairs[k][0]][pairs[k][1]], 1e-12);
    EXPECT_NEAR(s[static_cast<std::size_t>(7 + k)], inertia[pairs[k][1]][pairs[k][0]], 1e-12);
  }
}

// Two free spheres (one group) and a fixed one between them (another) in a 30 × 20 × 20 block.
template <class T>
BlockBodies<T> three_spheres(bool contacts) {
  auto sphere_group = [](std::vector<std::array<double, 3>> centres, std::int32_t code) {
    GroupColumns<T> c;
    c.bodies = static_cast<std::int64_t>(centres.size());
    c.window = {9, 9, 9};
    for (const auto& x : centres) {
      c.radius.push_back(T(3)), c.reach.push_back(T(3)), c.mass.push_back(T(200)), c.volume.push_back(T(113));
      for (int e = 0; e < 9; ++e) {
        c.inertia.push_back(e % 4 == 0 ? T(3.6) : T(0));
        c.inverse_inertia.push_back(e % 4 == 0 ? T(1 / 3.6) : T(0));
      }
      c.stiffness.push_back(T(0)), c.damping.push_back(T(0)), c.angular.push_back(T(0)), c.amplitude.push_back(T(0));
      for (int a = 0; a < 3; ++a) {
        c.axis.push_back(T(a == 0)), c.center.push_back(T(x[static_cast<std::size_t>(a)]));
        c.origin.push_back(T(std::floor(x[static_cast<std::size_t>(a)]) - 4));
      }
      c.rotates.push_back(T(code == bodies::FREE)), c.code.push_back(code);
    }
    c.turns = code == bodies::FREE;
    return c;
  };
  std::vector<GroupColumns<T>> groups = {sphere_group({{6.2, 10.1, 9.7}, {23.4, 9.6, 10.2}}, bodies::FREE),
                                         sphere_group({{15.5, 10.5, 10.5}}, 0)};
  std::vector<GroupState<T>> states = {GroupState<T>(2), GroupState<T>(1)};
  BodySettings<T> settings;
  settings.places = {T(-0.5), T(0), T(0.5)}, settings.fractions = {T(1), T(0.5), T(0)};
  settings.gravity[2] = T(-1e-5);
  settings.contacts = contacts, settings.gap_nodes = 1.5;
  for (int a = 0; a < 3; ++a) settings.walls_low[a] = T(-0.5), settings.walls_high[a] = T(19.5);
  return BlockBodies<T>(std::move(groups), std::move(states), {{0, 2}, {1}}, settings, {30, 20, 20});
}

template <class T>
std::map<std::string, std::vector<T>> stepped(int threads, bool contacts, std::vector<T> fields[4],
                                              std::map<std::string, std::vector<T>>& first) {
  std::map<std::string, std::vector<T>> out;
  bodies::at_threads(threads, [&] {
    BlockBodies<T> b = three_spheres<T>(contacts);
    T* velocity[3] = {fields[1].data(), fields[2].data(), fields[3].data()};
    for (std::int64_t t = 0; t < 3; ++t) {
      b.act(velocity, fields[0].data(), t);
      if (t == 0) b.record(first);
    }
    b.record(out);
  });
  return out;
}

template <class T>
class BodyStages : public ::testing::Test {};
using Types = ::testing::Types<float, double>;
TYPED_TEST_SUITE(BodyStages, Types);

// A uniform stream pushes every body downstream; the outputs and the pushed velocity are the same bits whatever the
// thread count, and come in block order (body 1 is the fixed one).
TYPED_TEST(BodyStages, SameBitsAtAnyThreadCountInBlockOrder) {
  using T = TypeParam;
  const std::size_t n = 30 * 20 * 20;
  std::mt19937 random(5);
  std::uniform_real_distribution<double> wobble(-0.01, 0.01);
  std::vector<T> base[4];
  for (int f = 0; f < 4; ++f) {
    base[f].resize(n);
    for (T& v : base[f]) v = T((f == 1 ? 0.05 : 0.0) + wobble(random));
  }
  std::vector<std::map<std::string, std::vector<T>>> outs;
  std::map<std::string, std::vector<T>> first;
  std::vector<std::vector<T>> velocities;
  for (int threads : {1, 3, 8}) {
    std::vector<T> fields[4] = {base[0], base[1], base[2], base[3]};
    outs.push_back(stepped<T>(threads, true, fields, first));
    velocities.push_back(fields[1]);
  }
  EXPECT_EQ(outs[0], outs[1]);
  EXPECT_EQ(outs[0], outs[2]);
  EXPECT_EQ(velocities[0], velocities[1]);
  EXPECT_EQ(velocities[0], velocities[2]);
  const std::vector<T>& force = first.at("force");
  for (int body = 0; body < 3; ++body) EXPECT_GT(force[static_cast<std::size_t>(3 * body)], T(0)) << body;
  const std::vector<T>& displacement = outs[0].at("displacement");
  EXPECT_EQ(displacement[3], T(0));  // the fixed body stays
  EXPECT_NE(displacement[0], T(0));
}

// With contacts on, a body that keep_apart stops gains the change of its velocity as acceleration.
TEST(BodyStages, ContactVelocityChangeIsAddedToTheAcceleration) {
  for (bool contacts : {false, true}) {
    GroupColumns<double> c;
    c.bodies = 1, c.window = {5, 5, 5};
    c.radius = {1.5}, c.reach = {1.5}, c.mass = {10.0}, c.volume = {14.1};
    c.inertia = {0.9, 0, 0, 0, 0.9, 0, 0, 0, 0.9}, c.inverse_inertia = {1 / 0.9, 0, 0, 0, 1 / 0.9, 0, 0, 0, 1 / 0.9};
    c.stiffness = {0}, c.damping = {0}, c.angular = {0}, c.amplitude = {0}, c.axis = {1, 0, 0}, c.rotates = {0};
    c.center = {6, 6, 2.0}, c.origin = {4, 4, 0}, c.code = {bodies::FREE};
    GroupState<double> start(1);
    start.velocity = {0, 0, -0.1};
    BodySettings<double> settings;
    settings.places = {-0.5, 0, 0.5}, settings.fractions = {1, 0.5, 0};
    settings.contacts = contacts, settings.gap_nodes = 1.5;
    for (int a = 0; a < 3; ++a) settings.walls_low[a] = -0.5, settings.walls_high[a] = 11.5;
    BlockBodies<double> b({c}, {start}, {{0}}, settings, {12, 12, 12});
    // The fluid moves with the body, so only the contact changes its velocity.
    std::vector<double> zero(12 * 12 * 12, 0.0), down(zero.size(), -0.1), u[3] = {zero, zero, down};
    double* velocity[3] = {u[0].data(), u[1].data(), u[2].data()};
    b.act(velocity, zero.data(), 0);
    const GroupState<double>& s = b.state(0);
    if (!contacts) {
      EXPECT_DOUBLE_EQ(s.velocity[2], -0.1);
      EXPECT_DOUBLE_EQ(s.acceleration[2], 0.0);
      continue;
    }
    // The centre is within reach + gap of the floor at −0.5: the body is pushed up and stops approaching it.
    EXPECT_GE(s.velocity[2], 0.0);
    EXPECT_GT(s.displacement[2], 0.0);
    BlockBodies<double> free({c}, {start}, {{0}}, [&] {
      BodySettings<double> off = settings;
      off.contacts = false;
      return off;
    }(), {12, 12, 12});
    std::vector<double> v[3] = {zero, zero, down};
    double* w[3] = {v[0].data(), v[1].data(), v[2].data()};
    free.act(w, zero.data(), 0);
    const GroupState<double>& m = free.state(0);
    EXPECT_DOUBLE_EQ(s.acceleration[2], m.acceleration[2] + s.velocity[2] - m.velocity[2]);
  }
}

// The box walls' model: its friction (the second part of each wall side's model; the first is the modelled share)
// comes off the second and the third layer from each wall and nowhere else, and streaming gets the shares.
TEST(BodyStages, WallFrictionComesOffTheSecondAndThirdLayers) {
  BodySettings<double> settings;
  settings.wall_model = true, settings.viscosity = 1e-4;
  settings.sides.grid = {6, 10, 5};
  settings.sides.speed = 0.05;
  for (auto& side : settings.sides.sides) side.kind = lattice::Kind::periodic;
  settings.sides.sides[2].kind = settings.sides.sides[3].kind = lattice::Kind::wall;
  BlockBodies<double> b({}, {}, {}, settings, {6, 10, 5});
  const std::size_t n = 6 * 10 * 5;
  std::vector<double> u[3] = {std::vector<double>(n), std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  for (std::size_t k = 0; k < n; ++k) u[0][k] = 0.04 + 0.001 * double(k % 7);
  const std::vector<double> before = u[0];
  const double* read[3] = {u[0].data(), u[1].data(), u[2].data()};
  const std::vector<bodies::GroundSide<double>> model = bodies::ground<double>(settings.sides, read, 1e-4);
  ASSERT_EQ(model.size(), 2u);
  double* velocity[3] = {u[0].data(), u[1].data(), u[2].data()};
  const std::vector<double> excess(n, 0.0);
  b.act(velocity, excess.data(), 0);
  const lattice::Shares<double> shares = b.shares();
  EXPECT_EQ(shares.side[0], nullptr);
  EXPECT_NE(shares.side[2], nullptr);
  EXPECT_EQ(std::vector<double>(shares.side[2], shares.side[2] + 30), model[0].modelled);
  bool rubbed = false;
  for (std::int64_t x = 0; x < 6; ++x)
    for (std::int64_t y = 0; y < 10; ++y)
      for (std::int64_t z = 0; z < 5; ++z) {
        const std::size_t k = static_cast<std::size_t>((x * 10 + y) * 5 + z), at = static_cast<std::size_t>(x * 5 + z);
        double expected = before[k];
        if (y == 1 || y == 2) expected -= model[0].friction[0][at];
        if (y == 8 || y == 7) expected -= model[1].friction[0][at];
        EXPECT_EQ(u[0][k], expected) << x << " " << y << " " << z;
        rubbed = rubbed || expected != before[k];
      }
  EXPECT_TRUE(rubbed);
  std::map<std::string, std::vector<double>> out;
  b.record(out);
  EXPECT_TRUE(out.empty());  // a block without bodies reports nothing
}

}  // namespace
}  // namespace drovane::run
