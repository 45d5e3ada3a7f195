#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "calvex/setup.hpp"
#include "drovane/bodies/at_threads.hpp"
#include "drovane/run/heat_step.hpp"

namespace drovane::run {
namespace {

// A block's heat with random fields: the seven heat fields, the flow's excess density and velocity, 1/τ with the
// eddy viscosity, and the nine values from other blocks.
template <class T>
struct Heated {
  HeatPlan plan;
  std::int64_t n;
  std::vector<std::vector<T>> heat, flow, nine;
  std::vector<T> inverse_tau;
  Heated(calvex::Grid g, std::array<double, 3> lift, calvex::Heating heating, unsigned seed)
      : n(g.nodes()), heat(7, std::vector<T>(n)), flow(4, std::vector<T>(n)), nine(9, std::vector<T>(n)),
        inverse_tau(n) {
    calvex::BlockHeat& c = plan.constants;
    c.grid = g;
    c.diffusivity = 0.03, c.height = 8.0, c.unit = c.diffusivity / c.height, c.lift = lift;
    for (calvex::SideRule& r : c.rules) r = {heating, 0.4, 0.01};
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    for (std::int64_t i = 0; i < n; ++i) {
      for (auto& f : heat) f[i] = static_cast<T>(value(rng));
      for (auto& f : flow) f[i] = static_cast<T>(0.05 * value(rng));
      for (auto& f : nine) f[i] = static_cast<T>(0.1 * value(rng));
      inverse_tau[i] = static_cast<T>(1.0 / (0.8 + 0.3 * std::abs(value(rng))));
    }
  }
  std::vector<const T*> heat_in() const {
    std::vector<const T*> out;
    for (const auto& f : heat) out.push_back(f.data());
    return out;
  }
};

template <class T>
std::vector<T*> pointers(std::vector<std::vector<T>>& fields) {
  std::vector<T*> out;
  for (auto& f : fields) out.push_back(f.data());
  return out;
}

// The heat's step that works out the momentum from the flow node by node gives the very bits of the one that reads
// heat_momentum's fields: with buoyancy along none, one or two axes, with τ node by node or not, with values from
// other blocks or not, for sides that wrap and sides that let heat through, at 1, 3 and 8 threads; so do the
// border values.
template <class T>
void carried_in_step_matches_momentum() {
  const std::vector<bodies::GroundSide<T>> no_walls;
  const std::array<double, 3> lifts[] = {{0.0, 0.0, 0.0}, {0.0, 2e-3, 0.0}, {1e-3, 0.0, -3e-3}};
  for (const std::array<double, 3>& lift : lifts)
    for (calvex::Heating heating : {calvex::Heating::periodic, calvex::Heating::temperature})
      for (bool node_tau : {false, true})
        for (bool border : {false, true})
          for (int threads : {1, 3, 8}) {
            Heated<T> b({{30, 24, 50}}, lift, heating, 5);  // shared among threads
            const calvex::Sides<T> sides(b.plan.constants.rules, b.plan.constants.share);
            const std::vector<T*> flow = pointers(b.flow);
            const std::vector<const T*> in = b.heat_in();
            const std::vector<const T*> velocity = {flow[1], flow[2], flow[3]};
            const std::vector<T*> nine_raw = pointers(b.nine);
            const std::vector<const T*> nine(nine_raw.begin(), nine_raw.end());
            std::vector<std::vector<T>> carried(4, std::vector<T>(b.n)), want(7, std::vector<T>(b.n)),
                got(7, std::vector<T>(b.n)), want_nine(9, std::vector<T>(b.n)), got_nine(9, std::vector<T>(b.n));
            std::array<std::vector<T>, 6> want_entered, got_entered;
            bodies::at_threads(threads, [&] {
              std::vector<T*> carry = pointers(carried);
              heat_momentum<T>(b.plan, flow.data(), in[0], no_walls, carry.data());
              const T* tau = nullptr;
              if (node_tau) {
                heat_relaxation<T>(b.plan, b.inverse_tau.data(), 0.8, carry[3]);
                tau = carry[3];
              }
              const std::vector<const T*> momentum(carry.begin(), carry.begin() + 3);
              const T tau_one = plain_heat_relaxation<T>(b.plan);
              const T* const* passed = border ? nine.data() : nullptr;
              heat_step<T>(b.plan, sides, in.data(), momentum.data(), tau, tau_one, passed, pointers(want).data(),
                           want_entered);
              heat_step<T>(b.plan, sides, in.data(), velocity.data(), tau, tau_one, passed, pointers(got).data(),
                           got_entered, flow[0]);
              heat_border<T>(b.plan, in.data(), in[0], momentum.data(), tau, tau_one, pointers(want_nine).data());
              heat_border<T>(b.plan, in.data(), in[0], velocity.data(), tau, tau_one, pointers(got_nine).data(),
                             flow[0]);
            });
            SCOPED_TRACE(testing::Message() << "lift " << lift[0] << "," << lift[1] << "," << lift[2] << " sides "
                                            << static_cast<int>(heating) << " node tau " << node_tau << " border "
                                            << border << " threads " << threads);
            for (int f = 0; f < 7; ++f)
              ASSERT_EQ(std::memcmp(want[f].data(), got[f].data(), sizeof(T) * b.n), 0) << "field " << f;
            for (int k = 0; k < 9; ++k)
              ASSERT_EQ(std::memcmp(want_nine[k].data(), got_nine[k].data(), sizeof(T) * b.n), 0) << "value " << k;
            for (int s = 0; s < 6; ++s) ASSERT_EQ(want_entered[s], got_entered[s]) << "side " << s;
          }
}

TEST(HeatStep, MomentumWorkedOutInTheStepFloat) { carried_in_step_matches_momentum<float>(); }
TEST(HeatStep, MomentumWorkedOutInTheStepDouble) { carried_in_step_matches_momentum<double>(); }

}  // namespace
}  // namespace drovane::run
