// The box tables of a run's blocks, the mean excess density of the whole domain and its removal from every node.
// Plain C++, no Python; kernels over the raw field buffers of the run's float type.
#pragma once

#include <vector>

#include "drovane/lattice/exchange.hpp"
#include "quellit/mesh.hpp"

namespace drovane::run {

using lattice::Grid;
using lattice::Index;
using lattice::NodeBox;

// Per block of a run, in block order (every parent before its children): what the mass level and the field views
// read of the nesting. Boxes are (first, end) per axis.
struct BoxTables {
  std::vector<Grid> grids;                    // node counts, ghosts included
  std::vector<int> levels;                    // 0 for the root
  std::vector<std::vector<int>> children;     // in their order
  std::vector<NodeBox> regions;               // the block's own nodes without its ghosts
  std::vector<NodeBox> covered;               // the parent's nodes in this block's region; all zero for the root
  std::vector<Index> cells;                   // nodes in the region

  std::size_t size() const { return grids.size(); }
};

// The tables from every block's shape and children, in block order; a shape of level 0 has no covered box.
BoxTables box_tables(const std::vector<quellit::BlockShape>& shapes, const std::vector<std::vector<int>>& children);

// The mean excess density of the domain, each point counted once, in the finest block that covers it: per block
// its region, less the parent nodes that each child covers, with the share of the domain's volume that its
// nodes hold. excess[n] is field 0 of block n over its whole grid. Summed in double in a fixed order, rounded to
// T once. Throws std::invalid_argument unless there is one field per block.
template <class T>
T level(const BoxTables& tables, const std::vector<const T*>& excess);

// In place, for every block and every node (ghosts and covered nodes included): the ten fields after every
// population changed by −excess × its weight, so the excess density drops by `excess` and the momentum stays;
// with a non-zero Smagorinsky constant field 10 becomes 1/τ of the new flux, τ from the block's viscosity.
// flows[n] points at block n's fields (ten, or eleven with the turbulence model). Throws std::invalid_argument
// unless there are a flow and a viscosity per block.
template <class T>
void restore_mass(const BoxTables& tables, const std::vector<T* const*>& flows, const std::vector<double>& viscosity,
                  double smagorinsky, double excess);

}  // namespace drovane::run
