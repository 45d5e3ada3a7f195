#include "drovane/bodies/ground.hpp"

#include <stdexcept>
#include <string>

#include "drovane/bodies/friction.hpp"

namespace drovane::bodies {

template <class Real>
std::vector<GroundSide<Real>> ground(const lattice::BlockSides& block, const Real* const velocity[3],
                                     double viscosity) {
  using lattice::Index;
  const lattice::Grid& g = block.grid;
  const TableView<Real> table = wall_table<Real>();
  std::vector<GroundSide<Real>> out;
  for (int side = 0; side < 6; ++side) {
    if (block.sides[static_cast<std::size_t>(side)].kind != lattice::Kind::wall) continue;
    const int axis = lattice::axis_of(side);
    const auto o = lattice::others(axis);
    if (g[static_cast<std::size_t>(axis)] < 3)
      throw std::invalid_argument("A wall under the wall model needs at least 3 nodes across it; axis " +
                                  std::to_string(axis) + " has " + std::to_string(g[static_cast<std::size_t>(axis)]) +
                                  ".");
    const lattice::SideValues<Real> speeds = lattice::side_velocity<Real>(block, side);
    // The third layer of nodes from the wall, PROBE spacings from it.
    const Index layer = lattice::high_of(side) ? g[static_cast<std::size_t>(axis)] - 3 : 2;
    const Index np = g[static_cast<std::size_t>(o[0])], nq = g[static_cast<std::size_t>(o[1])];
    // The layer's edges that it shares with a neighbouring side are not modelled. Across a periodic side of the
    // box the wall goes on: there the layer has no edge, and masking its first or last row would make a periodic
    // channel's wall differ at one place, which pushes a body in it sideways.
    auto edge = [&](int s) {
      return block.sides[static_cast<std::size_t>(s)].kind != lattice::Kind::periodic ||
             block.joined[static_cast<std::size_t>(s)];
    };
    const bool low0 = edge(2 * o[0]), high0 = edge(2 * o[0] + 1), low1 = edge(2 * o[1]), high1 = edge(2 * o[1] + 1);
    GroundSide<Real> entry;
    entry.side = side;
    entry.modelled.assign(static_cast<std::size_t>(np * nq), Real(0));
    for (auto& f : entry.friction) f.assign(entry.modelled.size(), Real(0));
    for (Index p = 0; p < np; ++p)
      for (Index q = 0; q < nq; ++q) {
        std::array<Index, 3> node{};
        node[static_cast<std::size_t>(axis)] = layer;
        node[static_cast<std::size_t>(o[0])] = p, node[static_cast<std::size_t>(o[1])] = q;
        const Index at = (node[0] * g[1] + node[1]) * g[2] + node[2], n = p * nq + q;
        Real along[3], friction[3];
        for (int k = 0; k < 3; ++k)
          along[k] = k == axis ? Real(0) : velocity[k][at] - speeds[static_cast<std::size_t>(k)].at(n);
        const Real share = layer_friction(along, static_cast<Real>(viscosity), table, friction);
        const bool rim = (p == 0 && low0) || (p == np - 1 && high0) || (q == 0 && low1) || (q == nq - 1 && high1);
        const Real modelled = rim ? Real(0) : share;
        entry.modelled[static_cast<std::size_t>(n)] = modelled;
        for (int k = 0; k < 3; ++k)
          entry.friction[static_cast<std::size_t>(k)][static_cast<std::size_t>(n)] = modelled * friction[k] / Real(2);
      }
    out.push_back(std::move(entry));
  }
  return out;
}

template std::vector<GroundSide<float>> ground(const lattice::BlockSides&, const float* const[3], double);
template std::vector<GroundSide<double>> ground(const lattice::BlockSides&, const double* const[3], double);

}  // namespace drovane::bodies
