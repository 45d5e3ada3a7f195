// Native checks of the wall model's per-step kernels on a skin large enough that they run in parallel: the
// same bits at 1, 3 and 8 threads.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "drovane/bodies/at_threads.hpp"
#include "drovane/bodies/coupling.hpp"
#include "drovane/bodies/friction.hpp"
#include "drovane/bodies/slide.hpp"

namespace drovane::bodies {
namespace {

// Runs rubbing and then slide on one sphere at each thread count, strings all outputs into one
// vector and compares the vectors. The modelled shares that rubbing writes feed slide, so a
// difference in the first kernel also shows in the second.
TEST(WallModel, RubbingAndSlideDoNotDependOnTheThreadCount) {
  const std::int64_t grid[3] = {60, 58, 56};
  const double center[3] = {29.3, 28.6, 27.9}, radius = 24.0;
  // Rounding down gives the origin (1, 0, −1), so the window of 56 nodes starts one node below the
  // grid along z while the sphere itself stays inside.
  const double origin[3] = {std::floor(center[0] - 28), std::floor(center[1] - 28), std::floor(center[2] - 28)};
  GroupView<double> g;
  g.bodies = 1;
  g.window[0] = g.window[1] = g.window[2] = 56;
  g.center = center, g.origin = origin, g.radius = &radius;
  const double stream[3] = {1.0, 0.0, 0.0};
  const SkinData<double> data(skin(g, grid, stream));
  const SkinView<double> v = data.view();
  std::int64_t links = 0;
  // With a single body, entry 1 of the parts is the direction's total number of links.
  for (std::size_t q = 1; q < Q; ++q) links += v.link_parts[q][1];
  ASSERT_GE(v.count, PARALLEL_NODES);  // the per-node loops run in parallel
  ASSERT_GE(links, PARALLEL_NODES);    // and so do the links'

  const std::int64_t cells = grid[0] * grid[1] * grid[2];
  std::vector<std::vector<double>> fields(10, std::vector<double>(static_cast<std::size_t>(cells)));
  for (std::size_t k = 0; k < fields.size(); ++k)
    for (std::int64_t n = 0; n < cells; ++n)
      fields[k][static_cast<std::size_t>(n)] = (k == 0 ? 1e-3 : k < 4 ? 0.04 : 1e-4) * std::sin(0.37 * n + 1.3 * k);
  std::vector<const double*> in;
  for (auto& f : fields) in.push_back(f.data());
  const double* velocity[3] = {in[1], in[2], in[3]};
  const std::int64_t size = 56 * 56 * 56;
  std::vector<std::vector<double>> results;
  for (int threads : {1, 3, 8})
    at_threads(threads, [&] {
      std::vector<double> modelled(static_cast<std::size_t>(v.count)), share(static_cast<std::size_t>(size)),
          change(static_cast<std::size_t>(3 * size));
      rubbing(v, velocity, 1e-4, modelled.data(), share.data(), change.data());
      // slide edits its fields in place, so each run needs a fresh copy or it would start from the
      // previous run's result.
      std::vector<std::vector<double>> after = fields;
      std::vector<double*> out;
      for (auto& a : after) out.push_back(a.data());
      SlideInput<double> input;
      input.fields = in.data(), input.tau = 0.53;
      for (int a = 0; a < 3; ++a) input.grid[a] = grid[a];
      double force[3], torque[3];
      slide(v, modelled.data(), input, out.data(), force, torque);
      std::vector<double> all = modelled;
      all.insert(all.end(), share.begin(), share.end());
      all.insert(all.end(), change.begin(), change.end());
      for (auto& a : after) all.insert(all.end(), a.begin(), a.end());
      all.insert(all.end(), force, force + 3);
      all.insert(all.end(), torque, torque + 3);
      results.push_back(std::move(all));
    });
  // The comparison is exact, without a tolerance. A NaN in any output also fails it, since NaN
  // never equals itself.
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
}

}  // namespace
}  // namespace drovane::bodies
