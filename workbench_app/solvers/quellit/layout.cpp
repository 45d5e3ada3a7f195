#include "layout.hpp"

#include <algorithm>
#include <cmath>

#include "ylvara/numeric.hpp"

namespace quellit {

namespace {

using ylvara::floor_div;

Box hull(const Box& a, const Box& b) {
  Box out;
  for (int axis = 0; axis < 3; ++axis) {
    out.low[axis] = std::min(a.low[axis], b.low[axis]);
    out.high[axis] = std::max(a.high[axis], b.high[axis]);
  }
  return out;
}

// A whole number of cells as an index; far beyond any domain (or not a number) is an error, not an overflow.
Index cell(double whole) {
  if (!(std::fabs(whole) <= LIMIT))
    throw std::domain_error("A refined box or body box lies too far outside the domain to count its nodes.");
  return static_cast<Index>(whole);
}

// A box over D in cells of the level with the given scale (2^level), widened by `room` cells on every side.
Box edges(const LayoutCase& mesh, double scale, const Point& low, const Point& high, double room) {
  Box out;
  for (int axis = 0; axis < 3; ++axis) {
    double offset = mesh.shift[axis] - 0.5;
    out.low[axis] = cell(std::floor((low[axis] * mesh.background - offset) * scale - room));
    out.high[axis] = cell(std::ceil((high[axis] * mesh.background - offset) * scale + room));
  }
  return out;
}

// The box of level − 1 cells around a box of the finer level, RIM nodes wider and out to whole coarse cells.
Box around(const Box& finer) {
  Box out;
  for (int axis = 0; axis < 3; ++axis) {
    out.low[axis] = floor_div<Index>(finer.low[axis] - RIM, 2);
    out.high[axis] = -floor_div<Index>(-finer.high[axis] - RIM, 2);
  }
  return out;
}

bool holds(const PlacedBlock& row, const Box& box) {
  for (int axis = 0; axis < 3; ++axis)
    if (row.first[axis] > box.low[axis] || box.high[axis] > row.first[axis] + row.grid[axis]) return false;
  return true;
}

}  // namespace

Index scaled(Index n, int level) {
  if (level < 0 || level >= 60 || n > (LIMIT >> level) || n < -(LIMIT >> level))
    throw std::overflow_error("The mesh has too many levels to count its nodes; use fewer levels.");
  return n * (Index{1} << level);
}

std::string fit_message(int level, int axis) {
  return "A refined region of level " + std::to_string(level) + " does not fit between the " +
         std::string(SIDES[side_index(axis, 0)]) + " and " + std::string(SIDES[side_index(axis, 1)]) +
         " sides. Use fewer levels, more nodes or a larger box.";
}

Box fitted(int level, const Vec3& size, const Box& box, const std::array<Boundary, 6>& sides) {
  Box out = box;
  for (int axis = 0; axis < 3; ++axis) {
    Index shortfall = std::max<Index>(SMALLEST - (out.high[axis] - out.low[axis]), 0);
    out.low[axis] -= floor_div<Index>(shortfall, 2);
    out.high[axis] += floor_div<Index>(shortfall + 1, 2);
  }
  // RIM · (2^level − 1), held at LIMIT beyond it: no domain is that large, so the box cannot fit then.
  const Index away = level >= 0 && level < 56 ? RIM * ((Index{1} << level) - 1) : LIMIT;
  for (int axis = 0; axis < 3; ++axis) {
    Index& low = out.low[axis];
    Index& high = out.high[axis];
    const Index n = size[axis];
    Boundary low_side = sides[side_index(axis, 0)], high_side = sides[side_index(axis, 1)];
    if (low_side == Boundary::periodic) {
      if (low < RIM || high > n - RIM) low = 0, high = n;
      continue;
    }
    if (low_side == Boundary::solid) {
      if (low < RIM) low = 0;
    } else {
      low = std::max(low, away);
    }
    if (high_side == Boundary::solid) {
      if (high > n - RIM) high = n;
    } else {
      high = std::min(high, n - away);
    }
    if (high - low < SMALLEST) throw FitError(fit_message(level, axis));
  }
  return out;
}

bool meet(const Box& a, const Box& b, Index gap) {
  for (int axis = 0; axis < 3; ++axis)
    if (!(a.low[axis] < b.high[axis] + gap)) return false;
  for (int axis = 0; axis < 3; ++axis)
    if (!(b.low[axis] < a.high[axis] + gap)) return false;
  return true;
}

std::vector<Box> joined_boxes(std::vector<Box> boxes, const std::vector<Box>& bodies,
                              const std::function<Box(const Box&)>& fit) {
  // One change per pass, then the scan starts again at the first box: joining before growing around bodies.
  auto change_one = [&]() {
    for (std::size_t i = 0; i < boxes.size(); ++i) {
      for (std::size_t j = i + 1; j < boxes.size(); ++j) {
        if (!meet(boxes[i], boxes[j], RIM)) continue;
        Box other = boxes[j];
        boxes.erase(boxes.begin() + static_cast<std::ptrdiff_t>(j));
        boxes[i] = fit(hull(boxes[i], other));
        return true;
      }
      for (const Box& body : bodies) {
        if (!meet(boxes[i], body, 0)) continue;
        Box grown = fit(hull(boxes[i], body));
        if (grown == boxes[i]) continue;
        boxes[i] = grown;
        return true;
      }
    }
    return false;
  };
  while (change_one()) {
  }
  return boxes;
}

std::size_t parent_of(const std::vector<PlacedBlock>& placed, int level, const Box& box) {
  for (std::size_t n = 0; n < placed.size(); ++n)
    if (placed[n].level == level - 1 && holds(placed[n], box)) return n;
  throw LayoutError("The mesh layout found no block around a refined box of level " + std::to_string(level) +
                    "; this is an internal error of the layout.");
}

std::vector<PlacedBlock> layout(const LayoutCase& mesh, const std::vector<Extent>& extents) {
  const int levels = mesh.levels;
  for (int axis = 0; axis < 3; ++axis) scaled(mesh.grid[axis], std::max(levels, 0));  // the finest count must fit
  // Step 1, finest level first: every coarser level must surround the finer one.
  std::vector<std::vector<Box>> boxes(static_cast<std::size_t>(std::max(levels, 0)) + 2);
  for (int level = levels; level >= 1; --level) {
    const double scale = std::ldexp(1.0, level - 1);
    Vec3 size;
    for (int axis = 0; axis < 3; ++axis) size[axis] = scaled(mesh.grid[axis], level - 1);
    std::vector<Box> wanted;
    for (const RefinedRegion& r : mesh.regions)
      if (r.level == level) wanted.push_back(edges(mesh, scale, r.low, r.high, static_cast<double>(GHOSTS / 2)));
    for (const Box& finer : boxes[level + 1]) wanted.push_back(around(finer));
    std::vector<Box> body_boxes;
    for (const Extent& e : extents)
      body_boxes.push_back(edges(mesh, scale, e.low, e.high, static_cast<double>(ROOM + GHOSTS) / 2.0));
    auto fit = [&](const Box& box) { return fitted(level, size, box, mesh.sides); };
    for (Box& box : wanted) box = fit(box);
    boxes[level] = joined_boxes(std::move(wanted), body_boxes, fit);
  }

  // Step 2, coarsest level first: each block is numbered after its parent.
  std::vector<PlacedBlock> placed(1);
  placed[0].grid = mesh.grid;
  for (int level = 1; level <= levels; ++level) {
    for (const Box& box : boxes[level]) {
      const std::size_t parent = parent_of(placed, level, box);
      PlacedBlock row;
      row.level = level;
      row.parent = static_cast<int>(parent);
      for (int axis = 0; axis < 3; ++axis) {
        row.first[axis] = 2 * box.low[axis];
        row.grid[axis] = 2 * (box.high[axis] - box.low[axis]);
        row.start[axis] = box.low[axis] - placed[parent].first[axis];
      }
      placed.push_back(row);
    }
  }

  // Step 3: a body's home is the finest block holding its box's centre, the lowest number among equals.
  for (std::size_t body = 0; body < extents.size(); ++body) {
    Point middle;
    for (int axis = 0; axis < 3; ++axis)
      middle[axis] = (extents[body].low[axis] + extents[body].high[axis]) / 2.0 * mesh.background -
                     mesh.shift[axis] + 0.5;
    std::size_t home = 0;
    for (std::size_t n = 0; n < placed.size(); ++n) {
      const PlacedBlock& row = placed[n];
      bool inside = true;
      for (int axis = 0; axis < 3; ++axis) {
        double at = std::ldexp(middle[axis], row.level);
        inside = inside && static_cast<double>(row.first[axis]) <= at &&
                 at <= static_cast<double>(row.first[axis] + row.grid[axis]);
      }
      if (inside && row.level > placed[home].level) home = n;  // rows go by level: the first of a level wins
    }
    placed[home].numbers.push_back(static_cast<int>(body));
  }

  // Step 4: sides, shifts, resolutions and children.
  for (std::size_t n = 0; n < placed.size(); ++n) {
    PlacedBlock& row = placed[n];
    for (int axis = 0; axis < 3; ++axis) {
      Index whole = scaled(mesh.grid[axis], row.level);
      row.reaches[side_index(axis, 0)] = row.first[axis] == 0;
      row.reaches[side_index(axis, 1)] = row.first[axis] + row.grid[axis] == whole;
      row.shift[axis] = std::ldexp(mesh.shift[axis] - 0.5, row.level) + static_cast<double>(row.first[axis]) + 0.5;
    }
    row.resolution = std::ldexp(mesh.background, row.level);
    if (row.parent) placed[static_cast<std::size_t>(*row.parent)].children.push_back(static_cast<int>(n));
  }
  return placed;
}

}  // namespace quellit
