// Bodies of the 2D run: parameters, starting states, couplings, motions and the step with the lattice.
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "bodies/bodies.hpp"

using namespace ylvara::tilmore;

namespace {

constexpr double PI = 3.14159265358979323846;

BodyInput circle_input(double nodes, std::int32_t code = FIXED) {
  BodyInput in{};
  in.nodes = nodes;
  in.center_x = 10.0, in.center_y = 10.0, in.spacing = 1.0;
  in.shift = {0.0, 0.0};
  in.low = {-nodes / 2, -nodes / 2}, in.high = {nodes / 2, nodes / 2};
  in.window = {std::int64_t(std::ceil(nodes)) + 7, std::int64_t(std::ceil(nodes)) + 7};
  in.padding = 3, in.markers = true, in.marker_spacing = 1.0, in.inlet_speed = 0.05;
  in.reduced_velocity = 5.0, in.mass_ratio = 2.0, in.damping_ratio = 0.0;
  in.prescribed_amplitude = 0.0, in.prescribed_frequency = 0.0, in.axis = 1, in.code = code, in.rotates = false;
  return in;
}

template <class Real>
BodyGroup<Real> group_of(const std::vector<BodyParameters>& bodies) {
  std::vector<std::int64_t> all(bodies.size());
  std::iota(all.begin(), all.end(), 0);
  return make_group<Real>(bodies, all, {-0.5, 0.0, 0.5}, {1.0, 0.5, 0.0});
}

StepSettings periodic_lattice(std::int64_t nx, std::int64_t ny, double omega = 1.2) {
  StepSettings s;
  s.nx = nx, s.ny = ny, s.omega = omega, s.inlet_speed = 0.05;
  return s;
}

// Total momentum (x, y) of the lattice's populations, summed in double.
std::array<double, 2> momentum(const Lattice2D<double>& lattice) {
  std::vector<double> rho(std::size_t(lattice.nx() * lattice.ny())), u(2 * rho.size());
  lattice.window_moments(0, 0, lattice.nx(), lattice.ny(), rho.data(), u.data());
  std::array<double, 2> p{0.0, 0.0};
  for (std::size_t n = 0; n < rho.size(); ++n) p[0] += rho[n] * u[n], p[1] += rho[n] * u[rho.size() + n];
  return p;
}

}  // namespace

TEST(BodyParameters, MarkerCountsRoundHalvesToEvenAndNeverFallBelowSixteen) {
  struct Row {
    double quotient;
    std::int64_t markers;
  } rows[] = {{62.83, 63}, {15.7, 16}, {16.5, 16}, {17.5, 18}, {16.49, 16}, {3.0, 16}, {100.5, 100}};
  for (const Row& r : rows) EXPECT_EQ(marker_count(r.quotient), r.markers) << r.quotient;
}

TEST(BodyParameters, CircleOfTwentyNodesHasSixtyThreeMarkersSpreadOverItsRim) {
  const BodyParameters p = body_parameters(circle_input(20.0));
  EXPECT_EQ(p.markers, 63);
  EXPECT_DOUBLE_EQ(p.spacing, PI * 20.0 / 63.0);
  EXPECT_DOUBLE_EQ(p.area, PI * 100.0);
  EXPECT_DOUBLE_EQ(p.gyration, 50.0);
  EXPECT_DOUBLE_EQ(p.reach, 10.0);
  // Without markers (penalisation): none, and no spacing.
  BodyInput brinkman = circle_input(20.0);
  brinkman.markers = false;
  EXPECT_EQ(body_parameters(brinkman).markers, 0);
  EXPECT_EQ(body_parameters(brinkman).spacing, 0.0);
}

TEST(BodyParameters, SpringNumbersAndTheFlooredWindowOrigin) {
  BodyInput in = circle_input(5.0, SPRING);
  in.center_x = 3.0, in.center_y = 10.0, in.shift = {0.5, 0.0}, in.padding = 3;
  const BodyParameters p = body_parameters(in);
  EXPECT_DOUBLE_EQ(p.center_x, 2.5);
  // (2.5 − 2.5) − 3 = −3 along x; (10 − 2.5) − 3 = 4.5 floors to 4 along y.
  EXPECT_EQ(p.origin[0], -3);
  EXPECT_EQ(p.origin[1], 4);
  EXPECT_DOUBLE_EQ(p.frequency, 0.05 / (5.0 * 5.0));
  const double k = std::pow(2 * PI * p.frequency, 2) * p.mass * 1.5;
  EXPECT_DOUBLE_EQ(p.stiffness, k);
  EXPECT_EQ(p.rotates, 0.0);  // only a free body turns
  in.code = FREE, in.rotates = true;
  EXPECT_EQ(body_parameters(in).rotates, 1.0);
}

TEST(BodyStates, StartAtRestExceptSpringsAndPrescribedMotions) {
  BodyInput moved = circle_input(4.0, PRESCRIBED);
  moved.prescribed_amplitude = 0.5, moved.prescribed_frequency = 0.2;
  const std::vector<BodyParameters> bodies = {body_parameters(circle_input(4.0, SPRING)), body_parameters(moved),
                                              body_parameters(circle_input(4.0, FREE))};
  const BodyGroup<double> g = group_of<double>(bodies);
  const BodyState<double> s = starting_state(g, 0.05);
  EXPECT_EQ(s.velocity, (std::vector<double>{0.0, 0.0005, 0.0, bodies[1].amplitude * bodies[1].angular, 0.0, 0.0}));
  EXPECT_EQ(s.displacement, std::vector<double>(6, 0.0));
  EXPECT_FALSE(g.turns);
}

TEST(BodyMotion, PrescribedBodiesStandWhereTheirMotionPutsThem) {
  BodyInput in = circle_input(4.0, PRESCRIBED);
  in.prescribed_amplitude = 0.25, in.prescribed_frequency = 0.1, in.axis = 0;
  const BodyGroup<double> g = group_of<double>({body_parameters(in)});
  BodyState<double> s = starting_state(g, 0.05);
  const double a = g.amplitude[0], w = g.angular[0];
  const double force[2] = {1.0, 1.0}, torque[1] = {1.0};
  for (int t = 1; t <= 50; ++t) s = motion_update(g, s, force, torque, double(t), {0.0, -1.0}, true);
  EXPECT_NEAR(s.displacement[0], a * std::sin(w * 50), 1e-15);
  EXPECT_EQ(s.displacement[1], 0.0);
  EXPECT_NEAR(s.velocity[0], a * w * std::cos(w * 50), 1e-15);
  EXPECT_EQ(s.angle[0], 0.0);  // never turned by the free motion
}

TEST(BodyMotion, SpringWithoutFluidOscillatesAtTheTrapezoidalRulesFrequency) {
  // Average-acceleration Newmark turns each step by 2·atan(ω/2): the period is 2π / that angle.
  BodyInput in = circle_input(4.0, SPRING);
  in.reduced_velocity = 0.25;  // frequency 0.05: a period of about 20 steps
  const BodyGroup<double> g = group_of<double>({body_parameters(in)});
  BodyState<double> s = starting_state(g, 0.05);
  const double omega = std::sqrt(g.stiffness[0] / g.mass[0]);
  const double turn = 2 * std::atan(omega / 2);
  const double amplitude = s.velocity[1] / omega * (omega / 2) / std::tan(turn / 2);
  const double zero[2] = {0.0, 0.0}, torque[1] = {0.0};
  for (int t = 1; t <= 200; ++t) {
    s = motion_update(g, s, zero, torque, double(t), {0.0, 0.0}, false);
    ASSERT_NEAR(s.displacement[1], amplitude * std::sin(turn * t), 1e-12) << t;
    EXPECT_EQ(s.displacement[0], 0.0);
  }
}

TEST(BodyMotion, ANeutrallyBuoyantFreeBodyFeelsNoGravity) {
  BodyInput in = circle_input(4.0, FREE);
  in.mass_ratio = 1.0;
  const BodyGroup<double> g = group_of<double>({body_parameters(in)});
  const BodyState<double> s0 = starting_state(g, 0.05);
  const double force[2] = {0.3, -0.2}, torque[1] = {0.0};
  const BodyState<double> s = move_freely(g, s0, force, torque, {0.0, -0.5});
  EXPECT_DOUBLE_EQ(s.acceleration[0], 0.3 / g.mass[0]);
  EXPECT_DOUBLE_EQ(s.acceleration[1], -0.2 / g.mass[0]);
  EXPECT_EQ(s.spin[0], 0.0);  // does not rotate
}

TEST(BodyMotion, TheCompensatedDisplacementSumDoesNotDrift) {
  BodyInput in = circle_input(4.0, FREE);
  const BodyGroup<float> g = group_of<float>({body_parameters(in)});
  BodyState<float> s = starting_state(g, 0.05f);
  s.velocity = {1e-4f, 0.0f};
  const float none[2] = {0.0f, 0.0f}, torque[1] = {0.0f};
  float naive = 0.0f;
  const int steps = 200000;
  for (int t = 0; t < steps; ++t) {
    s = move_freely(g, s, none, torque, {0.0f, 0.0f});
    naive += 1e-4f;
  }
  const double exact = double(steps) * double(1e-4f);
  EXPECT_NEAR(s.displacement[0], exact, 4 * exact * 6e-8);
  EXPECT_GT(std::fabs(naive - exact), 100 * std::fabs(s.displacement[0] - exact));
}

TEST(Windows, OriginsAreFlooredAndHeldInsideTheLattice) {
  const double origin[2] = {4.0, 4.0};
  struct Row {
    double dx, dy;
    std::int64_t ox, oy;
  } rows[] = {{0.5, -0.5, 4, 3}, {-10.0, 0.0, 0, 4}, {100.0, 100.0, 20, 10}, {NAN, 0.0, 0, 4}};
  for (const Row& r : rows) {
    const double d[2] = {r.dx, r.dy};
    const auto o = window_origin(origin, d, {10, 10}, {30, 20});
    EXPECT_EQ(o[0], r.ox) << r.dx;
    EXPECT_EQ(o[1], r.oy) << r.dy;
  }
}

TEST(Coupling, PenalisationGivesTheFluidWhatItTakesFromTheBody) {
  const std::int64_t wx = 12, wy = 11;
  std::vector<double> u(2 * wx * wy), force(2 * wx * wy);
  for (std::size_t n = 0; n < u.size(); ++n) u[n] = 0.01 * std::sin(0.7 * double(n));
  const std::vector<double> places{-0.5, 0.0, 0.5}, fractions{1.0, 0.5, 0.0};
  const Meeting<double> at{wx, wy, u.data(), 5.3, 5.1, 0.02, -0.01, 0.003, 3.0};
  const Exchange<double> e = couple_brinkman(at, places, fractions, force.data());
  double sx = 0, sy = 0;
  for (std::int64_t n = 0; n < wx * wy; ++n) sx += force[n], sy += force[wx * wy + n];
  EXPECT_EQ(e.reaction[0], -sx);
  EXPECT_EQ(e.reaction[1], -sy);
  // Deep inside the fraction is 1: the fluid at the centre node is set to the body's velocity there.
  const std::int64_t centre = 5 * wy + 5;
  EXPECT_DOUBLE_EQ(force[centre], (0.02 - 0.003 * (5 - 5.1)) - u[centre]);
  // Far outside it is 0.
  EXPECT_EQ(force[0], 0.0);
  // At rest in fluid at rest: nothing at all.
  std::vector<double> still(2 * wx * wy, 0.0);
  const Exchange<double> none =
      couple_brinkman(Meeting<double>{wx, wy, still.data(), 5.3, 5.1, 0.0, 0.0, 0.0, 3.0}, places, fractions,
                      force.data());
  EXPECT_EQ(none.reaction[0], 0.0);
  EXPECT_EQ(none.torque, 0.0);
}

TEST(Coupling, PenalisationTorqueSign) {
  // A force field (0, f) at x = r, y = 0 gives −r·f of torque and −f of reaction along y.
  const std::int64_t wx = 9, wy = 9;
  std::vector<double> u(2 * wx * wy, 0.0), force(2 * wx * wy);
  const std::vector<double> places{-0.5, 0.0, 0.5}, fractions{1.0, 0.5, 0.0};
  u[wx * wy + 6 * wy + 4] = -0.1;  // fluid at (6, 4) moves −y inside the body: the body pushes it +y
  const Exchange<double> e =
      couple_brinkman(Meeting<double>{wx, wy, u.data(), 4.0, 4.0, 0.0, 0.0, 0.0, 3.0}, places, fractions, force.data());
  EXPECT_DOUBLE_EQ(e.reaction[1], -0.1);
  EXPECT_DOUBLE_EQ(e.torque, -2.0 * 0.1);
}

TEST(Coupling, MarkersSpreadExactlyWhatTheBodyFeels) {
  const std::int64_t wx = 16, wy = 15;
  std::vector<double> u(2 * wx * wy), force(2 * wx * wy), scratch;
  std::vector<std::int64_t> indices;
  for (std::size_t n = 0; n < u.size(); ++n) u[n] = 0.02 * std::cos(0.3 * double(n));
  const Meeting<double> at{wx, wy, u.data(), 7.6, 7.2, 0.01, 0.0, 0.002, 4.0};
  const std::int64_t markers = marker_count(PI * 8.0);
  const Exchange<double> e = couple_markers(at, markers, PI * 8.0 / double(markers), 1, force.data(), scratch, indices);
  double sx = 0, sy = 0, torque = 0;
  for (std::int64_t a = 0; a < wx; ++a)
    for (std::int64_t b = 0; b < wy; ++b) {
      const std::int64_t n = a * wy + b;
      sx += force[n], sy += force[wx * wy + n];
      torque += (double(a) - at.cx) * force[wx * wy + n] - (double(b) - at.cy) * force[n];
    }
  // The 4-point kernel's weights add up to one, so the spread force is the markers' total.
  EXPECT_NEAR(e.reaction[0], -sx, 1e-15);
  EXPECT_NEAR(e.reaction[1], -sy, 1e-15);
  // Its first moments are exact too, so the torque about the centre is the field's.
  EXPECT_NEAR(e.torque, -torque, 1e-13);
  EXPECT_GT(std::fabs(e.reaction[0]), 1e-3);
}

TEST(Bodies2D, FluidGainsTheMomentumThatTheBodiesLose) {
  // All sides periodic, fluid in uniform motion past one fixed circle and one prescribed circle: the fluid's
  // momentum changes in a step by minus the sum of the forces on the bodies.
  for (bool markers : {true, false}) {
    Lattice2D<double> lattice(periodic_lattice(48, 40));
    lattice.set_equilibrium(1.0, 0.03, 0.01);
    BodyInput fixed = circle_input(6.0, FIXED), moved = circle_input(6.0, PRESCRIBED);
    fixed.markers = moved.markers = markers;
    fixed.padding = moved.padding = markers ? 3 : 2;
    fixed.window = moved.window = {6 + 1 + 2 * std::int64_t(fixed.padding), 6 + 1 + 2 * std::int64_t(fixed.padding)};
    fixed.center_x = 14.0, fixed.center_y = 20.0;
    moved.center_x = 22.0, moved.center_y = 20.0;  // windows overlap
    moved.prescribed_amplitude = 0.5, moved.prescribed_frequency = 0.5;
    BodySettings<double> settings;
    settings.groups.push_back(group_of<double>({body_parameters(fixed), body_parameters(moved)}));
    settings.markers = markers, settings.moving = true, settings.inlet_speed = 0.05;
    Bodies2D<double> bodies(settings, 48, 40);
    for (int step = 0; step < 5; ++step) {
      const auto before = momentum(lattice);
      double force[4];
      bodies.step(lattice, {nullptr, force, nullptr, nullptr});
      const auto after = momentum(lattice);
      // The prescribed body's force includes its displaced fluid's mass times its last acceleration.
      const BodyGroup<double>& g = bodies.settings().groups[0];
      double last_ax = 0.0, last_ay = 0.0;
      if (step > 0) {
        last_ax = 0.0;  // moves along y only
        last_ay = -(g.amplitude[1] * g.angular[1] * g.angular[1]) * std::sin(g.angular[1] * double(step));
      }
      const double fx = force[0] + force[2] - last_ax * g.area[1], fy = force[1] + force[3] - last_ay * g.area[1];
      EXPECT_NEAR(after[0] - before[0], -fx, 1e-12) << markers << " step " << step;
      EXPECT_NEAR(after[1] - before[1], -fy, 1e-12) << markers << " step " << step;
      EXPECT_GT(std::fabs(fx), 1e-3);
    }
  }
}

// A free circle of 4 nodes and mass ratio 3 at height y on a 30 × 30 periodic lattice, falling under gravity g
// onto the contact gap above a floor at y = −0.5.
BodySettings<double> falling(double y, double g) {
  BodyInput in = circle_input(4.0, FREE);
  in.center_x = 15.0, in.center_y = y, in.mass_ratio = 3.0;
  BodySettings<double> settings;
  settings.groups.push_back(group_of<double>({body_parameters(in)}));
  settings.moving = settings.any_free = settings.contacts = true;
  settings.gravity = {0.0, g};
  settings.gap_fraction = 0.05, settings.gap_nodes = 2.0;
  settings.walls_low = {-INFINITY, -0.5}, settings.walls_high = {INFINITY, 29.5};
  return settings;
}

TEST(Bodies2D, FreeBodyFallingOntoTheFloorIsHeldAGapAboveIt) {
  Lattice2D<double> lattice(periodic_lattice(30, 30));
  Bodies2D<double> bodies(falling(12.0, -2e-4), 30, 30);
  double d[2], v[2];
  for (int step = 0; step < 3000; ++step) bodies.step(lattice, {d, nullptr, v, nullptr});
  const double lowest = -0.5 + 2.0 + 2.0 + 0.05 * 2.0;  // wall + reach + gap
  EXPECT_NEAR(12.0 + d[1], lowest, 1e-9);
  EXPECT_LT(std::fabs(v[1]), 1e-9);
}

TEST(Bodies2D, AContactsVelocityJumpIsPartOfTheAccelerationAndOfTheNextForce) {
  // A free body falls onto the floor's contact gap. A free body's acceleration is its velocity change in the
  // step, the contact's jump included; the next step's force adds that acceleration times the displaced fluid's
  // mass to the fluid's reaction, which the fluid's momentum balance shows.
  Lattice2D<double> lattice(periodic_lattice(30, 30));
  const BodySettings<double> settings = falling(8.0, -4e-4);
  Bodies2D<double> bodies(settings, 30, 30);
  const BodyGroup<double>& g = bodies.settings().groups[0];
  int jumps = 0;
  for (int step = 0; step < 600; ++step) {
    const BodyState<double> old = bodies.states()[0];
    const auto before = momentum(lattice);
    double force[2];
    bodies.step(lattice, {nullptr, force, nullptr, nullptr});
    const BodyState<double>& now = bodies.states()[0];
    const auto after = momentum(lattice);
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(now.acceleration[k], now.velocity[k] - old.velocity[k], 1e-15) << step;
      const double reaction = force[k] - old.acceleration[k] * g.area[0];
      EXPECT_NEAR(after[k] - before[k], -reaction, 1e-12) << step;
    }
    // Without the contact the velocity would have changed by the free acceleration (F + (m − A) g) / m.
    const double free_change = (force[1] + (g.mass[0] - g.area[0]) * settings.gravity[1]) / g.mass[0];
    if (std::fabs(now.velocity[1] - old.velocity[1] - free_change) > 1e-6) ++jumps;
  }
  EXPECT_GT(jumps, 0);
}

TEST(Bodies2D, RowsWithoutForceSkipTheForcingWithoutChangingABit) {
  StepSettings settings = periodic_lattice(24, 20);
  settings.sides[2].kind = settings.sides[3].kind = SideKind::wall;
  Lattice2D<float> all(settings), some(settings);
  std::vector<float> force(2 * 24 * 20, 0.0f);
  std::vector<unsigned char> rows(24, 0);
  for (std::int64_t x = 5; x < 11; ++x) {
    rows[std::size_t(x)] = 1;
    for (std::int64_t y = 3; y < 15; ++y) force[std::size_t(x * 20 + y)] = 1e-3f * float(x - y), force[480 + std::size_t(x * 20 + y)] = 2e-4f;
  }
  for (Lattice2D<float>* l : {&all, &some}) l->set_equilibrium(1.0, 0.04, 0.01);
  for (int step = 0; step < 4; ++step) {
    StepFields<float> full, partial;
    full.force = partial.force = force.data();
    partial.forced_rows = rows.data();
    all.step(full);
    some.step(partial);
  }
  for (std::int64_t k = 0; k < all.buffer_size(); ++k) ASSERT_EQ(all.populations()[k], some.populations()[k]) << k;
}

// ---- outlines ----

namespace {

// Samples of the bilinear field 1 + 2x + 3y + 0.5xy (x, y in samples from the first), which bilinear reading
// reproduces exactly anywhere inside the grid.
std::vector<double> bilinear_samples(std::int64_t nx, std::int64_t ny) {
  std::vector<double> s(std::size_t(nx * ny));
  for (std::int64_t i = 0; i < nx; ++i)
    for (std::int64_t j = 0; j < ny; ++j) s[std::size_t(i * ny + j)] = 1 + 2.0 * i + 3.0 * j + 0.5 * i * j;
  return s;
}

double bilinear(double i, double j) { return 1 + 2 * i + 3 * j + 0.5 * i * j; }

}  // namespace

TEST(OutlineSamples, BilinearReadingIsExactInsideAndClampedOutside) {
  const std::int64_t nx = 9, ny = 7;
  const auto s = bilinear_samples(nx, ny);
  const double fx = -1.0, fy = -0.75, q = SURFACE_SAMPLES;
  const auto at = [&](double x, double y) { return sampled_distance(s.data(), nx, ny, fx, fy, x, y); };
  struct Case {
    double x, y, expected;
  };
  const Case cases[] = {
      {fx + 2 / q, fy + 3 / q, bilinear(2, 3)},                    // on a sample
      {fx + 2.5 / q, fy + 3 / q, 0.5 * (bilinear(2, 3) + bilinear(3, 3))},  // half-way along x
      {fx + 1.3 / q, fy + 4.6 / q, bilinear(1.3, 4.6)},            // anywhere inside
      {fx + 8 / q, fy + 6 / q, bilinear(8, 6)},                    // the last sample of both axes
      {fx + 100.0, fy + 2 / q, bilinear(8, 2)},                    // beyond the grid: its rim
      {fx - 100.0, fy - 100.0, bilinear(0, 0)},                    // beyond a corner: the corner sample
      {std::nan(""), fy + 1 / q, bilinear(0, 1)},                  // no place: the low rim, never a wild read
  };
  for (const Case& c : cases) EXPECT_NEAR(at(c.x, c.y), c.expected, 1e-12) << c.x << ", " << c.y;
}

TEST(OutlineSamples, DistancesTurnWithTheBodyOnlyWhenItsGroupTurns) {
  const std::int64_t nx = 41, ny = 41;
  const auto s = bilinear_samples(nx, ny);
  Meeting<double> at{20, 20, nullptr, 0, 0, 0, 0, 0, 0};
  at.samples = s.data(), at.snx = nx, at.sny = ny, at.first_x = -5.0, at.first_y = -5.0;
  at.angle = 0.7, at.cos_angle = std::cos(0.7), at.sin_angle = std::sin(0.7);
  const double x = 1.5, y = -2.25, c = std::cos(0.7), sn = std::sin(0.7);
  const auto unturned = [&](double px, double py) { return bilinear((px + 5.0) * 4, (py + 5.0) * 4); };
  at.turns = false;
  EXPECT_NEAR(window_distance(at, x, y), unturned(x, y), 1e-12);
  at.turns = true;  // the place turned back by the body's angle, into its own frame
  EXPECT_NEAR(window_distance(at, x, y), unturned(c * x + sn * y, -sn * x + c * y), 1e-12);
}

TEST(OutlineMarkers, ArmsOfACircleGiveTheCirclesExchangeTurnedOrNot) {
  const std::int64_t wx = 16, wy = 15;
  std::vector<double> u(2 * wx * wy), circle_force(2 * wx * wy), force(2 * wx * wy), scratch;
  std::vector<std::int64_t> indices;
  for (std::size_t n = 0; n < u.size(); ++n) u[n] = 0.02 * std::cos(0.3 * double(n));
  const Meeting<double> circle{wx, wy, u.data(), 7.6, 7.2, 0.01, 0.0, 0.002, 4.0};
  const std::int64_t m = 24;
  const double spacing = PI * 8.0 / double(m);
  const Exchange<double> expected = couple_markers(circle, m, spacing, 1, circle_force.data(), scratch, indices);
  std::vector<double> arms(2 * m);
  for (std::int64_t k = 0; k < m; ++k) {
    const double turn = 2 * PI * double(k) / double(m);
    arms[2 * k] = 4.0 * std::cos(turn), arms[2 * k + 1] = 4.0 * std::sin(turn);
  }
  // Unturned arms at any angle, and the same arms turned by one marker's step, are the circle's marker set.
  for (const auto& [angle, turns] : {std::pair{1.1, false}, std::pair{2 * PI / double(m), true}}) {
    Meeting<double> outline = circle;
    outline.arms = arms.data(), outline.angle = angle, outline.turns = turns;
    outline.cos_angle = std::cos(angle), outline.sin_angle = std::sin(angle);
    const Exchange<double> e = couple_markers(outline, m, spacing, 1, force.data(), scratch, indices);
    EXPECT_NEAR(e.reaction[0], expected.reaction[0], 1e-14);
    EXPECT_NEAR(e.reaction[1], expected.reaction[1], 1e-14);
    EXPECT_NEAR(e.torque, expected.torque, 1e-13);
    for (std::size_t n = 0; n < force.size(); ++n) EXPECT_NEAR(force[n], circle_force[n], 1e-14);
  }
  // Turned by a quarter of a marker step, they are not.
  Meeting<double> outline = circle;
  outline.arms = arms.data(), outline.angle = 0.5 * PI / double(m), outline.turns = true;
  outline.cos_angle = std::cos(outline.angle), outline.sin_angle = std::sin(outline.angle);
  const Exchange<double> e = couple_markers(outline, m, spacing, 1, force.data(), scratch, indices);
  EXPECT_GT(std::fabs(e.torque - expected.torque) + std::fabs(e.reaction[0] - expected.reaction[0]), 1e-9);
}
