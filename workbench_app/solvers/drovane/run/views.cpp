/*
 * Fills a block's output arrays from its own flow, then overwrites the nodes its children cover
 * with averages of their views. The recursion goes depth first, so a child's view already holds
 * its own children's means when it is averaged. The public function checks the block number and
 * flow count once, and the recursive worker relies on that.
 */
#include "drovane/run/views.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <vector>

#include "ylvara/parallel.hpp"

namespace drovane::run {

namespace {

constexpr int VIEWED = 4;  // excess and three velocities

// The view of block `number` into out[0..3] over its region, recursively.
template <class T>
void view_into(const BoxTables& t, const std::vector<const T* const*>& flows, int number, double speed,
               T* const* out) {
  const std::size_t n = static_cast<std::size_t>(number);
  const Grid& g = t.grids[n];
  const NodeBox& r = t.regions[n];
  const Index rx = r[0][1] - r[0][0], ry = r[1][1] - r[1][0], rz = r[2][1] - r[2][0];
  const T* const* f = flows[n];
  const T over = static_cast<T>(speed);
  ylvara::for_grid(rx, ry, [&](Index i, Index j) {
    // The source index strides over the whole grid, the target over the region alone. For a 10 ×
    // 10 × 10 grid and a region from 2 to 8 on each axis, the first node is read at 222 and
    // written at 0, the next row at 232 and 6.
    const Index from = ((r[0][0] + i) * g[1] + r[1][0] + j) * g[2] + r[2][0], to = (i * ry + j) * rz;
    for (Index k = 0; k < rz; ++k) out[0][to + k] = f[0][from + k];
    for (int a = 1; a < VIEWED; ++a)
      for (Index k = 0; k < rz; ++k) out[a][to + k] = f[a][from + k] / over;
  });
  // Must follow the copy above, which writes every node of the region and would wipe out the
  // means. Where covered boxes overlap, the later child wins.
  for (int c : t.children[n]) {
    const std::size_t cn = static_cast<std::size_t>(c);
    const NodeBox& cr = t.regions[cn];
    const Index cy = cr[1][1] - cr[1][0], cz = cr[2][1] - cr[2][0];
    std::array<std::vector<T>, VIEWED> child;
    std::array<T*, VIEWED> cp;
    for (int a = 0; a < VIEWED; ++a) child[a].resize(static_cast<std::size_t>(box_size(cr))), cp[a] = child[a].data();
    // The child's velocities come back already divided by speed, so the means below need no
    // further scaling.
    view_into(t, flows, c, speed, cp.data());
    // Each covered node takes the mean of its 2 × 2 × 2 child nodes, where it lies in this block's region.
    const NodeBox& box = t.covered[cn];
    // Indices count from the covered box's start and are doubled into the child's region: i = 3
    // reads child planes 6 and 7. The child's region must therefore span at least twice the
    // covered box on each axis.
    ylvara::for_grid(box[0][1] - box[0][0], box[1][1] - box[1][0], [&](Index i, Index j) {
      const Index x = box[0][0] + i, y = box[1][0] + j;
      // Leaves this column only; the other columns still run.
      if (x < r[0][0] || x >= r[0][1] || y < r[1][0] || y >= r[1][1]) return;
      for (Index k = 0; k < box[2][1] - box[2][0]; ++k) {
        const Index z = box[2][0] + k;
        if (z < r[2][0] || z >= r[2][1]) continue;
        const Index to = ((x - r[0][0]) * ry + (y - r[1][0])) * rz + (z - r[2][0]);
        for (int a = 0; a < VIEWED; ++a) {
          T sum = T(0);
          for (Index dx = 0; dx < 2; ++dx)
            for (Index dy = 0; dy < 2; ++dy)
              for (Index dz = 0; dz < 2; ++dz) sum = sum + child[a][((2 * i + dx) * cy + 2 * j + dy) * cz + 2 * k + dz];
          out[a][to] = sum / T(8);
        }
      }
    });
  }
}

}  // namespace

template <class T>
void fields_view(const BoxTables& t, const std::vector<const T* const*>& flows, int number, double speed,
                 T* const* out) {
  // Flows are indexed by block number, and the recursion may reach descendants of the viewed
  // block, so one flow is needed for each block, not just for this one.
  if (flows.size() != t.size()) throw std::invalid_argument("The field view needs one flow per block.");
  if (number < 0 || static_cast<std::size_t>(number) >= t.size())
    throw std::out_of_range("There is no block " + std::to_string(number) + ".");
  view_into(t, flows, number, speed, out);
}

template void fields_view(const BoxTables&, const std::vector<const float* const*>&, int, double, float* const*);
template void fields_view(const BoxTables&, const std::vector<const double* const*>&, int, double, double* const*);

}  // namespace drovane::run
