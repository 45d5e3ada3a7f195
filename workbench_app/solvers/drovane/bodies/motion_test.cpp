// Native checks of the body motion and the coupling: exact Newmark numbers, the compensated sum of a free
// body's displacement in float, and kernels whose bits do not depend on the thread count.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "drovane/bodies/at_threads.hpp"
#include "drovane/bodies/coupling.hpp"
#include "drovane/bodies/motion.hpp"

namespace drovane::bodies {
namespace {

TEST(Newmark, OneStepOfTheUnitOscillator) {
  const Newmark<double> s = newmark(-1.0, 0.0, 1.0, 0.0, 1.0, 1.0, 0.0);
  EXPECT_DOUBLE_EQ(s.acceleration, -0.6);
  EXPECT_DOUBLE_EQ(s.velocity, -0.8);
  EXPECT_DOUBLE_EQ(s.place, 0.6);
}

// One free body of mass equal to its volume drifting at a tiny speed far from the origin: the float sum of its
// displacement keeps every increment.
TEST(Move, FreeFloatDisplacementKeepsSmallSteps) {
  const float one = 1.0f, zero = 0.0f;
  const std::int32_t code = FREE;
  MotionGroup<float> g;
  g.bodies = 1;
  g.mass = &one, g.volume = &one, g.code = &code;
  g.stiffness = g.damping = g.angular = g.amplitude = &zero;
  const float axis[3] = {0, 0, 0};
  g.axis = axis;
  float state[2][7][4] = {};
  state[0][0][0] = 1000.0f;  // displacement
  state[0][1][0] = 1e-5f;    // velocity
  state[0][6][0] = state[1][6][0] = 1.0f;
  const float force[3] = {0, 0, 0}, torque[3] = {0, 0, 0}, turning[9] = {};
  MotionLoad<float> load;
  load.force = force, load.torque = torque, load.held = &zero, load.turning = turning;
  const int steps = 1000000;
  for (int s = 0; s < steps; ++s) {
    float(&a)[7][4] = state[s % 2];
    float(&b)[7][4] = state[(s + 1) % 2];
    load.step = s;
    move(g, MotionRead<float>{a[0], a[1], a[2], a[3], a[4], a[5], a[6]}, load,
         MotionState<float>{b[0], b[1], b[2], b[3], b[4], b[5], b[6]});
  }
  const double exact = 1000.0 + static_cast<double>(1e-5f) * steps;
  const float got = state[steps % 2][0][0];
  // Within a few units in the last place of the float nearest the double sum.
  EXPECT_LE(std::fabs(got - exact), 4.0 * std::nextafter(1010.0f, 2000.0f) - 4.0 * 1010.0f);
  EXPECT_NE(got, 1000.0f);
}

TEST(Coupling, BitsDoNotDependOnTheThreadCount) {
  const std::int64_t bodies = 3, window[3] = {24, 25, 29}, size = 24 * 25 * 29;
  ASSERT_GE(bodies * size, PARALLEL_NODES);  // large enough to run in parallel
  std::vector<double> position[3], outside(bodies * size), fluid(bodies * 3 * size), velocity(bodies * 3),
      spin(bodies * 3);
  for (int a = 0; a < 3; ++a) {
    position[a].resize(bodies * window[a]);
    for (std::size_t i = 0; i < position[a].size(); ++i) position[a][i] = 0.37 * i - 2.1 * a - 1.3;
  }
  for (std::size_t n = 0; n < outside.size(); ++n) outside[n] = std::sin(0.7 * n) * 3.0;
  for (std::size_t n = 0; n < fluid.size(); ++n) fluid[n] = std::cos(0.3 * n) * 0.05;
  for (std::size_t n = 0; n < velocity.size(); ++n) velocity[n] = 0.01 * n, spin[n] = -0.002 * n;
  const double places[4] = {-1.0, -0.25, 0.5, 1.0}, fractions[4] = {1.0, 0.8, 0.1, 0.0};
  const LawView<double> law{places, fractions, 4};
  WindowView<double> w;
  w.bodies = bodies;
  for (int a = 0; a < 3; ++a) w.window[a] = window[a], w.position[a] = position[a].data();
  w.outside = outside.data();
  std::vector<std::vector<double>> change, solid, held, turning;
  for (int threads : {1, 3, 8})
    at_threads(threads, [&] {
      change.emplace_back(bodies * 3 * size), solid.emplace_back(bodies * size);
      couple(law, w, fluid.data(), velocity.data(), spin.data(), change.back().data(), solid.back().data());
      held.emplace_back(bodies), turning.emplace_back(bodies * 9);
      const double* p[3] = {position[0].data(), position[1].data(), position[2].data()};
      held_fluid(bodies, window, p, solid.back().data(), held.back().data(), turning.back().data());
    });
  for (std::size_t r = 1; r < change.size(); ++r) {
    EXPECT_EQ(change[r], change[0]);
    EXPECT_EQ(solid[r], solid[0]);
    EXPECT_EQ(held[r], held[0]);
    EXPECT_EQ(turning[r], turning[0]);
  }
}

}  // namespace
}  // namespace drovane::bodies
