/*
 * Measures the mean excess density of a domain covered by nested blocks and takes a given excess
 * off every node. The box tables describe the nesting, and the same block index must select a
 * block's tables, fields and viscosity. The mean weighs each block by the volume of its nodes and
 * removes the parent nodes under its children, while the removal treats all nodes alike, whether
 * covered or not.
 */
#include "drovane/run/mass.hpp"

#include <array>
#include <stdexcept>

#include "drovane/lattice/node.hpp"
#include "ylvara/parallel.hpp"

namespace drovane::run {

namespace {

NodeBox box_of(const std::array<quellit::Range, 3>& ranges) {
  NodeBox box{};
  for (int a = 0; a < 3; ++a) box[a] = {ranges[a].first, ranges[a].second};
  return box;
}

// Sum of values over a box of a grid, in double, in a fixed order whatever the thread count.
template <class T>
double box_sum(const Grid& g, const NodeBox& box, const T* values) {
  const Index nx = box[0][1] - box[0][0], ny = box[1][1] - box[1][0], nz = box[2][1] - box[2][0];
  // The root's all-zero covered box ends here too, without any access to the field.
  if (nx <= 0 || ny <= 0 || nz <= 0) return 0.0;
  // One term per row along z, each row summed serially: rows are the fixed grouping.
  return ylvara::ordered_sum<double>(nx * ny, [&](Index row) {
    // With ny = 4, row 6 is x offset 1 and y offset 2.
    const Index x = box[0][0] + row / ny, y = box[1][0] + row % ny;
    // The stride comes from the whole grid, ghosts included, while the box only sets where a row
    // starts and how long it is.
    const T* p = values + (x * g[1] + y) * g[2] + box[2][0];
    double s = 0.0;
    for (Index z = 0; z < nz; ++z) s += static_cast<double>(p[z]);
    return s;
  });
}

}  // namespace

BoxTables box_tables(const std::vector<quellit::BlockShape>& shapes, const std::vector<std::vector<int>>& children) {
  BoxTables t;
  for (std::size_t n = 0; n < shapes.size(); ++n) {
    const quellit::BlockShape& s = shapes[n];
    t.grids.push_back(s.grid);
    t.levels.push_back(s.level);
    // A block beyond the end of `children` counts as having none.
    t.children.push_back(n < children.size() ? children[n] : std::vector<int>{});
    const NodeBox region = box_of(quellit::region(s));
    t.regions.push_back(region);
    t.covered.push_back(s.level > 0 ? box_of(quellit::covered(s)) : NodeBox{});
    t.cells.push_back((region[0][1] - region[0][0]) * (region[1][1] - region[1][0]) * (region[2][1] - region[2][0]));
  }
  return t;
}

// The weights add up to 1. Take a root of 512 nodes and a child of 512 nodes that covers 64 of
// them: the root counts 1 less 1/8, and the child's nodes, each 1/8 of a root cell, add the 1/8
// back.
template <class T>
T level(const BoxTables& t, const std::vector<const T*>& excess) {
  if (excess.size() != t.size()) throw std::invalid_argument("The mass level needs one field per block.");
  double total = 0.0;
  // Block 0 must exist and be the root, as its cells are the unit of volume for all blocks.
  const double root = static_cast<double>(t.cells[0]);
  for (std::size_t n = 0; n < t.size(); ++n) {
    double volume = 1.0;  // of one node of this block, in root cells
    // Each level halves the spacing on three axes, so a node of level 2 has 1/64 of a root cell.
    for (int l = 0; l < t.levels[n]; ++l) volume /= 8.0;
    auto add = [&](const NodeBox& box, double count) {
      const Index size = (box[0][1] - box[0][0]) * (box[1][1] - box[1][0]) * (box[2][1] - box[2][0]);
      // An empty box would otherwise divide by zero below.
      if (size <= 0) return;
      const double share = count * volume / root;
      total += share * (box_sum(t.grids[n], box, excess[n]) / static_cast<double>(size));
    };
    add(t.regions[n], static_cast<double>(t.cells[n]));
    // The covered box of the child indexes this block's grid, so it is summed over this block's
    // field. Eight child nodes fill one parent node, hence the eighth.
    for (int c : t.children[n]) add(t.covered[static_cast<std::size_t>(c)], -static_cast<double>(t.cells[static_cast<std::size_t>(c)]) / 8.0);
  }
  return static_cast<T>(total);
}

template <class T>
void restore_mass(const BoxTables& t, const std::vector<T* const*>& flows, const std::vector<double>& viscosity,
                  double smagorinsky, double excess) {
  if (flows.size() != t.size() || viscosity.size() != t.size())
    throw std::invalid_argument("The mass restoration needs one flow and one viscosity per block.");
  std::array<T, Q> changes;
  for (std::size_t i = 0; i < Q; ++i) changes[i] = static_cast<T>(-excess * WEIGHTS[i]);
  for (std::size_t n = 0; n < t.size(); ++n) {
    T* const* f = flows[n];
    const Grid& g = t.grids[n];
    // The usual lattice Boltzmann relation of viscosity to relaxation time: 0.1 gives 0.8.
    const double tau = 3.0 * viscosity[n] + 0.5;
    const bool turbulent = smagorinsky != 0.0;
    ylvara::for_grid(g[0], g[1], [&](Index x, Index y) {
      const Index row = (x * g[1] + y) * g[2];
      for (Index z = 0; z < g[2]; ++z) {
        const Index k = row + z;
        // All ten values are worked out before the first is written back, since the update is in
        // place. The turbulent branch also reads this copy and so sees the new state.
        const lattice::Ten<T> m = lattice::changed(lattice::ten_at(f, k), changes);
        for (std::size_t q = 0; q < lattice::TEN; ++q) f[q][k] = m[q];
        if (turbulent)
          f[lattice::TEN][k] =
              T(1) / lattice::strained<T>({m[4], m[5], m[6], m[7], m[8], m[9]}, T(1) + m[0], tau, smagorinsky);
      }
    });
  }
}

template float level(const BoxTables&, const std::vector<const float*>&);
template double level(const BoxTables&, const std::vector<const double*>&);
template void restore_mass(const BoxTables&, const std::vector<float* const*>&, const std::vector<double>&, double,
                           double);
template void restore_mass(const BoxTables&, const std::vector<double* const*>&, const std::vector<double>&, double,
                           double);

}  // namespace drovane::run
