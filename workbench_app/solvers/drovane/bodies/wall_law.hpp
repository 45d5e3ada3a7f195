// The law of the wall as an evenly spaced table of ln y⁺ over ln Re_y, its clamped lookup, the trilinear probe
// weights of points in a grid, and the smoothness of a surface near each node of a window. Plain C++; the table,
// the weights and the smoothness are host set-up in double, the lookup runs per step in the run's type.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace drovane::bodies {

// Spalding's law of the wall inverted into a table: entry i is ln y⁺ at ln Re_y = start + i · interval.
struct WallLaw {
  double start = 0.0, interval = 0.0;
  std::vector<double> entries;  // 2048
};

// The table, built once on first use (the law depends on nothing).
const WallLaw& wall_law();

// An evenly spaced table in the type of the values it is read at.
template <class Real>
struct TableView {
  Real start, interval;
  const Real* entries;
  std::int64_t count;  // at least 2
};

// Linear interpolation in the table, held at the first entry below it and at 0.001 of the last-but-one plus 0.999
// of the last above it; a NaN gives NaN.
template <class Real>
inline Real looked_up(Real value, const TableView<Real>& table) {
  const Real top = static_cast<Real>(static_cast<double>(table.count) - 1.001);
  Real at = (value - table.start) / table.interval;
  if (at != at) return std::numeric_limits<Real>::quiet_NaN();
  at = at < Real(0) ? Real(0) : (at > top ? top : at);
  // In float, count − 1.001 rounds to count − 1 once the table is long: the upper entry stays inside it all the
  // same, and a value at the last index then reads the last entry alone.
  const std::int32_t low = std::min(static_cast<std::int32_t>(at), static_cast<std::int32_t>(table.count - 2));
  const Real lower = static_cast<Real>(low);
  return (Real(1) - at + lower) * table.entries[low] + (at - lower) * table.entries[low + 1];
}

// The eight nodes around each of `count` points (3, count) of a grid and their trilinear shares: `indices` and
// `shares` are (8, count), corner r = (r >> 2 & 1, r >> 1 & 1, r & 1). Points are first clamped into
// [0, n − 1.001] per axis. A NaN coordinate gives NaN shares, with the indices of node 0 along that axis.
void weights_at(const double* points, std::int64_t count, const std::int64_t grid[3], std::int64_t* indices,
                double* shares);

// The box mean over 5 × 5 × 5 nodes of a window (n0, n1, n2), each axis mirrored about its edges with the edge
// node repeated, as a running mean along each axis in turn.
void box_mean(const double* in, const std::int64_t shape[3], double* out);

// 1 at nodes near a surface that turns by 35° or less within two nodes, 0 where it turns by 55° or more or where
// no near node lies within two nodes: `away` the signed distances over a window (n0, n1, n2), `slope` (3, n0,
// n1, n2) their gradient.
void smoothness(const double* away, const double* slope, const std::int64_t shape[3], double* out);

}  // namespace drovane::bodies
