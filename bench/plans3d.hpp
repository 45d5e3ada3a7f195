// Run plans of the 3D benchmarks: a periodic root with cubes refined in its middle, and an even periodic mesh.
#pragma once

#include <cmath>
#include <memory>
#include <vector>

#include "drovane/run/run.hpp"
#include "quellit/mesh.hpp"
#include "quellit/passage.hpp"

namespace plans3d {

using namespace drovane;
using run::Index;

inline lattice::BlockSides periodic_sides(const lattice::Grid& grid, bool joined) {
  lattice::BlockSides b;
  b.grid = grid;
  b.speed = 0.05;
  for (auto& s : b.sides) s.kind = lattice::Kind::periodic;
  b.joined.fill(joined);
  return b;
}

inline run::NodeBox box_of(const quellit::RangeBox& r) { return {{{r[0].first, r[0].second}, {r[1].first, r[1].second}, {r[2].first, r[2].second}}}; }

// A periodic root of n³ nodes with a cube refined `levels` times in its middle: each level covers the middle half
// of the region around it, so every finer block has (n + 4)³ nodes, ghosts included, and a root step updates
// n³ + 2 (n + 4)³ + 4 (n + 4)³ … nodes.
inline run::RunPlan nested_plan(Index n, double viscosity, int levels) {
  std::vector<quellit::BlockShape> shapes;
  quellit::BlockShape root;
  root.grid = {n, n, n};
  shapes.push_back(root);
  for (int level = 1; level <= levels; ++level) {
    const quellit::BlockShape& outer = shapes.back();
    const quellit::Vec3 og = outer.grid;
    quellit::BlockShape s;
    s.level = level;
    const Index ghosts = quellit::GHOSTS;
    for (int a = 0; a < 3; ++a) {
      const Index region = level == 1 ? og[a] / 2 : (og[a] - 2 * ghosts) / 2;  // parent nodes covered
      const Index first = (og[a] - region) / 2;
      s.grid[a] = 2 * region + 2 * ghosts;
      s.start[a] = first - ghosts / 2;
    }
    s.joined.fill(true);
    shapes.push_back(s);
  }
  run::RunPlan plan;
  const std::array<bool, 3> periodic = {true, true, true};
  for (std::size_t k = 0; k < shapes.size(); ++k) {
    run::BlockPlan b;
    b.sides = periodic_sides(shapes[k].grid, k > 0);
    b.viscosity = viscosity * std::pow(2.0, double(k));
    b.region = box_of(quellit::region(shapes[k]));
    b.level = static_cast<int>(k);
    b.parent = static_cast<int>(k) - 1;
    if (k + 1 < shapes.size()) b.children = {static_cast<int>(k + 1)};
    plan.blocks.push_back(b);
  }
  for (std::size_t k = 1; k < shapes.size(); ++k) {
    const quellit::InnerBlock inner = quellit::inner_of(shapes[k], periodic);
    auto [into, back] = quellit::passages(quellit::giver_of(shapes[k - 1], periodic), inner);
    run::BlockPlan& c = plan.blocks[k];
    run::BlockPlan& p = plan.blocks[k - 1];
    run::InnerBox box{box_of(quellit::slabs(inner.covered, inner.joined, quellit::OVERLAP).second), {}};
    for (const auto& patch : back) box.targets.push_back(box_of(patch.target));
    for (const auto& patch : into) c.ghost_targets.push_back(box_of(patch.target));
    p.inner.push_back(box);
    c.into = std::make_shared<const quellit::Passage>(into, shapes[k - 1].grid);
    c.back = std::make_shared<const quellit::Passage>(back, shapes[k].grid);
    c.into_way = {0.5, p.tau(), c.tau(), 0.0};
    c.back_way = {2.0, c.tau(), p.tau(), 0.0};
  }
  return plan;
}

// The plan with buoyant heat in every block: periodic heat sides, Pr 0.71, the buoyancy along y of the root's
// lattice, scaled per level as a case's is (lift ∝ νκ/h³ in each block's units).
inline run::RunPlan heated(run::RunPlan plan) {
  for (run::BlockPlan& b : plan.blocks) {
    auto heat = std::make_shared<run::HeatPlan>();
    calvex::BlockHeat& c = heat->constants;
    c.grid = {{b.sides.grid[0], b.sides.grid[1], b.sides.grid[2]}};
    c.diffusivity = b.viscosity / 0.71;
    c.height = 16.0 * std::pow(2.0, double(b.level));
    c.unit = c.diffusivity / c.height;
    c.lift = {0.0, 1e-5 * std::pow(0.5, double(b.level)), 0.0};
    heat->uncounted = {};
    b.heat = heat;
  }
  return plan;
}

inline run::RunPlan even_plan(Index n, double viscosity) {
  run::RunPlan plan;
  run::BlockPlan b;
  b.sides = periodic_sides({n, n, n}, false);
  b.viscosity = viscosity;
  b.region = {{{0, n}, {0, n}, {0, n}}};
  plan.blocks.push_back(b);
  return plan;
}

inline Index updates_per_root_step(const run::RunPlan& plan) {
  Index total = 0;
  for (const run::BlockPlan& b : plan.blocks) total += run::nodes_of(b.sides.grid) << b.level;
  return total;
}

}  // namespace plans3d
