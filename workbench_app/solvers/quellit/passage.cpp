#include "passage.hpp"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include "ylvara/numeric.hpp"
#include "ylvara/parallel.hpp"
#include "ylvara/vectors.hpp"

namespace quellit {

namespace {

constexpr Index CHUNK_PLACES = 12288; // places of all three passes in a chunk of an interpolation
constexpr Index PREFETCH = 8;        // rows ahead whose taps a pass from the fields fetches
constexpr Index THIN_NODES = 8;      // source nodes along z up to which a patch is thin along z
constexpr Index PICK_AHEAD = 2048;   // bytes ahead that a pick fetches, in whole rows:
constexpr Index PICK_ROWS_LEAST = 8; // at least these many
constexpr Index PICK_ROWS_MOST = 64; // and at most these many
constexpr Index PICK_RUNS_AHEAD = 32; // runs of the picking runs ahead that they fetch

std::string text(Index n) { return std::to_string(n); }

// Asks for every cache line that holds one of the n values from `at` on to be fetched into the caches: a row of
// a few lines gets all of them, not only its ends, since the processor's own fetching has no time to start on
// rows this short. The address is only summed, never read, so it may lie outside the values' buffer.
template <class T>
inline __attribute__((always_inline)) void fetch_lines(const T* base, Index at, Index n) {
  constexpr Index line = 64 / static_cast<Index>(sizeof(T));
  for (Index i = 0; i < n; i += line) __builtin_prefetch(base + (at + i));
  __builtin_prefetch(base + (at + n - 1));
}

Index extent(const Range& r) { return r.second - r.first; }

Shape shape_of(const RangeBox& box) { return {extent(box[0]), extent(box[1]), extent(box[2])}; }

// Flat index of node (x, y, z) in a row-major field over `grid`, in 64 bits: large blocks pass 2^31 nodes.
Index flat(const Shape& grid, Index x, Index y, Index z) { return (x * grid[1] + y) * grid[2] + z; }

// Exclusive running sums of the boxes' node counts, with the total as the last entry.
std::vector<Index> starts_of(std::span<const Shape> shapes) {
  std::vector<Index> out(shapes.size() + 1, 0);
  for (std::size_t p = 0; p < shapes.size(); ++p) out[p + 1] = out[p] + volume(shapes[p]);
  return out;
}

// Calls visit(x, y, z) for every node of a box of this shape in row-major order.
template <class Visit>
void each_node(const Shape& s, Visit&& visit) {
  for (Index x = 0; x < s[0]; ++x)
    for (Index y = 0; y < s[1]; ++y)
      for (Index z = 0; z < s[2]; ++z) visit(x, y, z);
}

void check_patch(const PatchData& patch, std::size_t number, const Shape& grid) {
  const std::string name = "Patch " + std::to_string(number);
  if (patch.axis < 0 || patch.axis > 2)
    throw std::invalid_argument(name + " belongs to the axis " + std::to_string(patch.axis) +
                                "; an axis is 0, 1 or 2.");
  for (int a = 0; a < 3; ++a) {
    const std::string along = " along axis " + std::to_string(a);
    const Range& target = patch.target[static_cast<std::size_t>(a)];
    const Range& source = patch.source[static_cast<std::size_t>(a)];
    const Range& same = patch.same[static_cast<std::size_t>(a)];
    if (extent(target) < 0 || extent(source) < 0 || extent(same) < 0)
      throw std::invalid_argument(name + " has a box that ends before it begins" + along + ".");
    const Index n = grid[static_cast<std::size_t>(a)];
    if (source.first < 0 || source.second > n)
      throw std::invalid_argument(name + " reads outside the block that gives the values: its source nodes" + along +
                                  " are " + text(source.first) + " to " + text(source.second) +
                                  " (end exclusive), but that block has " + text(n) + " nodes there.");
    if (source.first + same.first < 0 || source.first + same.second > n)
      throw std::invalid_argument(name +
                                  " averages outside the block that gives the values: its nodes that fill "
                                  "the same space" +
                                  along + " are " + text(source.first + same.first) + " to " +
                                  text(source.first + same.second) + " (end exclusive), but that block has " + text(n) +
                                  " nodes there.");
    const Table& table = patch.tables[static_cast<std::size_t>(a)];
    if (table.weights.size() != table.nodes.size() || table.nodes.size() % 4 != 0 || table.rows() != extent(target))
      throw std::invalid_argument(name + " has a table" + along +
                                  " that does not hold 4 nodes and 4 weights for each of its " + text(extent(target)) +
                                  " target nodes.");
    for (Index node : table.nodes)
      if (node < 0 || node >= extent(source))
        throw std::invalid_argument(name + " has a stencil node" + along + " outside its source nodes: node " +
                                    text(node) + " of " + text(extent(source)) + ".");
  }
}

}  // namespace

Table table(std::span<const double> places, Index count, bool wrap) {
  if (count < 4)
    throw std::invalid_argument("An axis needs at least 4 nodes to interpolate along it, not " + text(count) + ".");
  const std::size_t P = places.size();
  Table out;
  out.nodes.resize(4 * P);
  out.weights.resize(4 * P);
  for (std::size_t r = 0; r < P; ++r) {
    const double p = places[r];
    if (!std::isfinite(p)) throw std::invalid_argument("The places to interpolate at must be finite numbers.");
    const Index first = ylvara::floor_to_int(p) - 1;
    const Index start = wrap ? first : std::clamp<Index>(first, 0, count - 4);
    Index* nodes = &out.nodes[4 * r];
    double* weights = &out.weights[4 * r];
    std::array<bool, 4> used = {true, true, true, true};
    if (start > first) used[3] = false;  // pushed up at the low end: a parabola through the lowest three
    if (start < first) used[0] = false;  // pushed down at the high end: through the highest three
    for (int k = 0; k < 4; ++k) nodes[k] = start + k;
    // The Lagrange basis polynomial of each node over the used nodes, evaluated at p.
    for (int i = 0; i < 4; ++i) {
      double w = used[static_cast<std::size_t>(i)] ? 1.0 : 0.0;
      for (int j = 0; j < 4; ++j)
        if (j != i && used[static_cast<std::size_t>(j)])
          w *= (p - static_cast<double>(nodes[j])) / static_cast<double>(nodes[i] - nodes[j]);
      weights[i] = w;
    }
    if (wrap)
      for (int k = 0; k < 4; ++k) nodes[k] = ylvara::floor_mod<Index>(nodes[k], count);
  }
  return out;
}

std::pair<std::vector<RangeBox>, RangeBox> slabs(const RangeBox& box, std::span<const int> sides, Index thickness) {
  RangeBox rest = box;
  std::vector<RangeBox> out;
  out.reserve(sides.size());
  for (int side : sides) {
    const std::size_t axis = static_cast<std::size_t>(side / 2);
    const auto [low, end] = rest[axis];
    RangeBox slab = rest;
    if (side % 2 == 1) {
      slab[axis] = {end - thickness, end};
      rest[axis] = {low, end - thickness};
    } else {
      slab[axis] = {low, low + thickness};
      rest[axis] = {low + thickness, end};
    }
    out.push_back(slab);
  }
  return {out, rest};
}

PatchData patch(const RangeBox& target, const std::array<std::vector<double>, 3>& places, const RangeBox& space,
                const Giver& giver, int axis) {
  PatchData out;
  out.target = target;
  out.axis = axis;
  for (std::size_t a = 0; a < 3; ++a) {
    if (places[a].empty()) throw std::invalid_argument("A patch needs at least one place along each axis.");
    if (static_cast<Index>(places[a].size()) != extent(target[a]))
      throw std::invalid_argument("A patch needs one place for each target node along axis " + std::to_string(a) +
                                  ": " + text(extent(target[a])) + " nodes but " +
                                  text(static_cast<Index>(places[a].size())) + " places.");
    Table t = table(places[a], giver.grid[a], giver.wrap[a]);
    const auto [low, high] = std::minmax_element(t.nodes.begin(), t.nodes.end());
    const Index first = *low, last = *high;
    for (Index& node : t.nodes) node -= first;
    out.source[a] = {first, last + 1};
    out.same[a] = {space[a].first - first, space[a].second - first};
    out.tables[a] = std::move(t);
  }
  return out;
}

Giver giver_of(const BlockShape& block, const std::array<bool, 3>& periodic) {
  Giver out{block.grid, {}};
  for (std::size_t a = 0; a < 3; ++a) out.wrap[a] = periodic[a] && !block.joined[2 * a];
  return out;
}

InnerBlock inner_of(const BlockShape& block, const std::array<bool, 3>& periodic) {
  InnerBlock out;
  out.giver = giver_of(block, periodic);
  out.start = block.start;
  out.covered = covered(block);
  for (int s = 0; s < 6; ++s)
    if (block.joined[static_cast<std::size_t>(s)]) out.joined.push_back(s);
  return out;
}

namespace {

// One patch per box, with its side's axis; place(s, i) is the giving block's place of receiving node i along an
// axis where the inner block starts at s, and space(s, first, end) the giving nodes that fill the same space.
template <class Place, class Space>
std::vector<PatchData> patches_over(const std::vector<RangeBox>& boxes, std::span<const int> sides, const Shape& start,
                                    const Giver& giver, Place&& place, Space&& space) {
  std::vector<PatchData> out;
  for (std::size_t n = 0; n < boxes.size(); ++n) {
    std::array<std::vector<double>, 3> places;
    RangeBox same;
    for (std::size_t a = 0; a < 3; ++a) {
      const auto [first, end] = boxes[n][a];
      for (Index i = first; i < end; ++i) places[a].push_back(place(start[a], i));
      same[a] = space(start[a], first, end);
    }
    out.push_back(patch(boxes[n], places, same, giver, sides[n] / 2));
  }
  return out;
}

}  // namespace

std::pair<std::vector<PatchData>, std::vector<PatchData>> passages(const Giver& outer, const InnerBlock& inner) {
  const std::span<const int> sides = inner.joined;
  const Shape& grid = inner.giver.grid;
  const RangeBox whole = {Range{0, grid[0]}, Range{0, grid[1]}, Range{0, grid[2]}};
  // Inner node i lies at the outer place s + (i − ½)/2; outer node k at the inner place 2·(k − s) + ½, between
  // the two inner nodes that fill its space.
  std::vector<PatchData> into = patches_over(
      slabs(whole, sides, GHOSTS).first, sides, inner.start, outer,
      [](Index s, Index i) { return static_cast<double>(s) + (static_cast<double>(i) - 0.5) / 2; },
      [](Index s, Index first, Index end) {
        return Range{s + ylvara::floor_div<Index>(first, 2), s + ylvara::floor_div<Index>(end, 2)};
      });
  const RangeBox inside = slabs(inner.covered, sides, OVERLAP).second;
  std::vector<PatchData> back = patches_over(
      slabs(inside, sides, 1).first, sides, inner.start, inner.giver,
      [](Index s, Index k) { return 2.0 * static_cast<double>(k - s) + 0.5; },
      [](Index s, Index first, Index end) {
        return Range{2 * (first - s), 2 * (end - s)};
      });
  return {std::move(into), std::move(back)};
}

void enumerate_places(std::span<const Shape> shapes, Index* number, Index* x, Index* y, Index* z) {
  Index q = 0;
  for (std::size_t p = 0; p < shapes.size(); ++p)
    each_node(shapes[p], [&](Index i, Index j, Index k) {
      number[q] = static_cast<Index>(p);
      x[q] = i;
      y[q] = j;
      z[q] = k;
      ++q;
    });
}

void locate_places(std::span<const Shape> shapes, const Index* number, const Index* local, Index n, Index* x, Index* y,
                   Index* z) {
  for (Index i = 0; i < n; ++i) {
    const Shape& s = shapes[static_cast<std::size_t>(number[i])];
    const Index l = local[i];
    const Index row = s[2] > 0 ? ylvara::floor_div<Index>(l, s[2]) : 0;
    z[i] = s[2] > 0 ? ylvara::floor_mod<Index>(l, s[2]) : 0;
    y[i] = s[1] > 0 ? ylvara::floor_mod<Index>(row, s[1]) : 0;
    x[i] = s[1] > 0 ? ylvara::floor_div<Index>(row, s[1]) : 0;
  }
}

Passage::Passage(std::vector<PatchData> patches, Shape grid) : patches_(std::move(patches)), grid_(grid) {
  for (Index g : grid_)
    if (g < 1) throw std::invalid_argument("The block that gives the values needs at least one node along each axis.");
  for (std::size_t p = 0; p < patches_.size(); ++p) check_patch(patches_[p], p, grid_);

  for (const PatchData& patch : patches_) {
    const Shape source = shape_of(patch.source), target = shape_of(patch.target);
    for (std::size_t k = 0; k < 4; ++k) {
      Shape s;
      for (std::size_t a = 0; a < 3; ++a) s[a] = a < k ? target[a] : source[a];
      shapes_[k].push_back(s);
    }
    const Shape first = {patch.source[0].first, patch.source[1].first, patch.source[2].first};
    first_.push_back(first);
    same_.push_back(shape_of(patch.same));
    same_first_.push_back(
        {first[0] + patch.same[0].first, first[1] + patch.same[1].first, first[2] + patch.same[2].first});
    axes_.push_back(patch.axis);
  }
  for (std::size_t k = 0; k < 4; ++k) sizes_[k] = starts_of(shapes_[k]).back();
  target_starts_ = starts_of(shapes_[3]);
  same_starts_ = starts_of(same_);

  // Flat indices of the source and same-space nodes, and the patch number of every place.
  source_nodes_.reserve(static_cast<std::size_t>(sizes_[0]));
  same_nodes_.reserve(static_cast<std::size_t>(same_starts_.back()));
  number_.reserve(static_cast<std::size_t>(sizes_[3]));
  for (std::size_t p = 0; p < patches_.size(); ++p) {
    const Shape& f = first_[p];
    const Shape& s0 = shapes_[0][p];
    if (s0[2] > 0)
      for (Index x = 0; x < s0[0]; ++x)
        for (Index y = 0; y < s0[1]; ++y)
          pick_runs_.push_back({flat(grid_, f[0] + x, f[1] + y, f[2]), static_cast<Index>(source_nodes_.size()) +
                                    (x * s0[1] + y) * s0[2], s0[2]});
    each_node(s0,
              [&](Index x, Index y, Index z) { source_nodes_.push_back(flat(grid_, f[0] + x, f[1] + y, f[2] + z)); });
    const Shape& g = same_first_[p];
    each_node(same_[p],
              [&](Index x, Index y, Index z) { same_nodes_.push_back(flat(grid_, g[0] + x, g[1] + y, g[2] + z)); });
    number_.insert(number_.end(), static_cast<std::size_t>(volume(shapes_[3][p])), static_cast<std::int32_t>(p));
  }

  // Chunks of whole slices: slice g of patch p holds the places of one x of its target after every pass.
  std::vector<Index> slice_starts(patches_.size() + 1, 0);
  for (std::size_t p = 0; p < patches_.size(); ++p) slice_starts[p + 1] = slice_starts[p] + shapes_[3][p][0];
  chunks_.assign(1, 0);
  Index filled = 0;
  for (std::size_t p = 0; p < patches_.size(); ++p) {
    const Index per_x = shapes_[1][p][1] * shapes_[1][p][2] + shapes_[2][p][1] * shapes_[2][p][2] +
                        shapes_[3][p][1] * shapes_[3][p][2];
    for (Index x = 0; x < shapes_[3][p][0]; ++x) {
      filled += per_x;
      if (filled >= CHUNK_PLACES) {
        chunks_.push_back(slice_starts[p] + x + 1);
        filled = 0;
      }
    }
  }
  if (chunks_.back() != slice_starts.back()) chunks_.push_back(slice_starts.back());
  patch_chunks_.assign(patches_.size(), 0);
  for (std::size_t c = 0; c + 1 < chunks_.size(); ++c) {
    // The patches whose slices overlap chunk c's slices chunks_[c] to chunks_[c + 1] − 1.
    const Index first = static_cast<Index>(
        std::upper_bound(slice_starts.begin(), slice_starts.end(), chunks_[c]) - slice_starts.begin() - 1);
    const Index end = static_cast<Index>(
        std::lower_bound(slice_starts.begin(), slice_starts.end(), chunks_[c + 1]) - slice_starts.begin());
    chunk_patches_.push_back(first);
    chunk_ends_.push_back(end);
    for (Index p = first; p < end; ++p) ++patch_chunks_[static_cast<std::size_t>(p)];
  }

  // Patches thin along z, held (x, z, y) between the passes.
  for (std::size_t p = 0; p < patches_.size(); ++p)
    thin_.push_back(shapes_[0][p][2] <= THIN_NODES && shapes_[3][p][2] <= 2 && shapes_[0][p][1] > shapes_[0][p][2]);

  // Per pass: the table rows scaled by the stride of the pass's axis (along x from the fields, the giving block's
  // stride), and per chunk the runs of each patch's part of it.
  for (std::size_t a = 0; a < 3; ++a) {
    Index rows = 0;
    for (const PatchData& patch : patches_) rows += patch.tables[a].rows();
    if (rows > std::numeric_limits<std::int32_t>::max())
      throw std::invalid_argument("A passage's tables hold more rows than 32-bit integers can count.");
    for (Pass* pass : {&pass_[a], a == 0 ? &field_pass_ : nullptr}) {
      if (pass == nullptr) continue;
      pass->offsets.resize(static_cast<std::size_t>(4 * rows));
      pass->weights.resize(static_cast<std::size_t>(4 * rows));
      Index row_start = 0;
      for (std::size_t p = 0; p < patches_.size(); ++p) {
        const Table& t = patches_[p].tables[a];
        const Shape& s = shapes_[a][p];
        const Index stride = pass == &field_pass_ ? grid_[1] * grid_[2]
                             : a == 0             ? s[1] * s[2]
                             : a == 1             ? (thin_[p] ? 1 : s[2])
                                                  : (thin_[p] ? s[1] : 1);
        for (Index e = 0; e < 4 * t.rows(); ++e) {
          const std::size_t at = static_cast<std::size_t>(4 * row_start + e);
          pass->offsets[at] = t.nodes[static_cast<std::size_t>(e)] * stride;
          pass->weights[at] = t.weights[static_cast<std::size_t>(e)];
        }
        row_start += t.rows();
      }
      pass->chunks.assign(1, 0);
    }
  }
  std::array<std::vector<Index>, 4> starts;
  for (std::size_t k = 0; k < 4; ++k) starts[k] = starts_of(shapes_[k]);
  std::array<std::vector<Index>, 3> row_starts;
  for (std::size_t a = 0; a < 3; ++a) {
    row_starts[a].assign(1, 0);
    for (const PatchData& patch : patches_) row_starts[a].push_back(row_starts[a].back() + patch.tables[a].rows());
  }
  const auto add = [](Pass& pass, const Run& run) {
    if (run.length > 0 && run.repeat > 0) pass.runs.push_back(run);
  };
  const auto row = [&](std::size_t a, std::size_t p, Index r) {
    return static_cast<std::int32_t>(row_starts[a][p] + r);
  };
  // Whether a table's rows pair up: rows r and r + 2 have the same weights and nodes one further on.
  const auto pairs_up = [](const Table& t) {
    bool pairs = t.rows() >= 4;
    for (std::size_t e = 0; pairs && e + 8 < t.nodes.size(); ++e)
      pairs = t.weights[e + 8] == t.weights[e] && t.nodes[e + 8] == t.nodes[e] + 1;
    return pairs;
  };
  // Whether every row of a table has the first row's weights and its nodes two further on per row (a coarser
  // block's places along a finer one's nodes).
  const auto halves = [](const Table& t) {
    bool same = t.rows() >= 2;
    for (std::size_t e = 4; same && e < t.nodes.size(); ++e)
      same = t.weights[e] == t.weights[e % 4] &&
             t.nodes[e] == t.nodes[e % 4] + 2 * static_cast<Index>(e / 4);
    return same;
  };
  // The runs of a pass along the fastest axis of its boxes, whose table rows change from place to place: `count`
  // places a row, `rows` rows, the output row `out_step` apart, the input row `in_step`, the table `t` from row
  // `first` on; where the rows pair up, the pairs along each row and the odd last place on its own; where they
  // step two nodes a place, one run along each row.
  const auto along_rows = [&](Pass& pass, Index out, Index base, Index count, Index rows, Index in_step,
                              Index out_step, std::int32_t first, const Table& t) {
    if (halves(t)) {
      Run run{out, base, count, rows, in_step, out_step, first};
      run.strided = true;
      add(pass, run);
      return;
    }
    const Index pairs = pairs_up(t) ? count / 2 : 0;
    add(pass, {out, base, pairs, rows, in_step, out_step, first, true});
    for (Index i = 2 * pairs; i < count; ++i)
      add(pass, {out + i, base, 1, rows, in_step, out_step, static_cast<std::int32_t>(first + i)});
  };
  for (Pass* pass : {&local_pass_, &thin_pass_}) {
    pass->offsets = pass_[0].offsets;
    pass->weights = pass_[0].weights;
    pass->chunks.assign(1, 0);
  }
  chunk_pieces_.assign(1, 0);
  for (std::size_t c = 0; c + 1 < chunks_.size(); ++c) {
    Index zeros = 0;  // entries the chunk picks
    for (std::size_t p = 0; p < patches_.size(); ++p) {
      // The chunk's targets x0 to x1 − 1 of patch p.
      const Index x0 = std::max(chunks_[c], slice_starts[p]) - slice_starts[p];
      const Index x1 = std::min(chunks_[c + 1], slice_starts[p + 1]) - slice_starts[p];
      if (x1 <= x0) continue;
      const Shape &s0 = shapes_[0][p], &s1 = shapes_[1][p], &s2 = shapes_[2][p], &s3 = shapes_[3][p];
      const Shape& f = first_[p];
      // The source nodes along x that the stencils of targets x0 to x1 − 1 read, picked into the chunk's slot.
      const Table& t = patches_[p].tables[0];
      const auto stencils = std::span<const Index>(t.nodes).subspan(static_cast<std::size_t>(4 * x0),
                                                                     static_cast<std::size_t>(4 * (x1 - x0)));
      const Index low = *std::min_element(stencils.begin(), stencils.end());
      const Index high = *std::max_element(stencils.begin(), stencils.end()) + 1;
      const Index plane = s0[1] * s0[2];
      const bool thin = thin_[p];
      if (plane > 0)
        pieces_.push_back({flat(grid_, f[0] + low, f[1], f[2]), starts[0][p] + low * plane, zeros, high - low, s0[1],
                           s0[2], thin});
      for (Index x = x0; x < x1; ++x)
        for (Pass* pass : {&local_pass_, thin ? &thin_pass_ : nullptr})
          if (pass) add(*pass, {starts[1][p] + x * s1[1] * s1[2], zeros - low * plane, plane, 1, 0, 0, row(0, p, x)});
      zeros += (high - low) * plane;
      const Index one = starts[1][p] + x0 * s1[1] * s1[2], two = starts[2][p] + x0 * s2[1] * s2[2],
                  three = starts[3][p] + x0 * s3[1] * s3[2];
      if (thin) {
        // Along y, the fastest axis of (x, z, y): per (x, z) of the chunk a row of places; along z per x one run
        // along y for each target z, both paired when there are two.
        along_rows(pass_[1], two, one, s2[1], (x1 - x0) * s1[2], s1[1], s2[1], row(1, p, 0), patches_[p].tables[1]);
        add(pass_[2], {three, two, s3[2] == 2 ? s3[1] : s3[1] * s3[2], x1 - x0, s2[1] * s2[2], s3[1] * s3[2],
                       row(2, p, 0), s3[2] == 2});
        continue;
      }
      // Along x: per target x a row of the table; from picked values the box's (y, z) entries follow each other,
      // from the fields a row along z per y.
      for (Index x = x0; x < x1; ++x) {
        const Index out = starts[1][p] + x * s1[1] * s1[2];
        add(pass_[0], {out, starts[0][p], s0[1] * s0[2], 1, 0, 0, row(0, p, x)});
        add(field_pass_, {out, flat(grid_, f[0], f[1], f[2]), s0[2], s0[1], grid_[2], s1[2], row(0, p, x)});
      }
      // Along y: per target y a row of the table, along z for each x of the chunk.
      for (Index y = 0; y < s2[1]; ++y)
        add(pass_[1], {starts[2][p] + (x0 * s2[1] + y) * s2[2], one, s2[2], x1 - x0, s1[1] * s1[2], s2[1] * s2[2],
                       row(1, p, y)});
      // Along z: per target z a row of the table, one entry for each (x, y) of the chunk.
      along_rows(pass_[2], three, two, s3[2], (x1 - x0) * s3[1], s2[2], s3[2], row(2, p, 0), patches_[p].tables[2]);
    }
    for (Pass* pass : {&pass_[0], &pass_[1], &pass_[2], &field_pass_, &local_pass_, &thin_pass_})
      pass->chunks.push_back(static_cast<Index>(pass->runs.size()));
    chunk_pieces_.push_back(static_cast<Index>(pieces_.size()));
    chunk_zero_ = std::max(chunk_zero_, zeros);
  }
  // The entries of a chunk follow each other in every shape's place list, slice after slice: the passes along x
  // and y write into a thread's slot, counted from the chunk's first entry.
  for (std::size_t c = 0; c + 1 < chunks_.size(); ++c) {
    std::array<Index, 4> first{}, end{};
    for (std::size_t k = 1; k < 3; ++k) {
      // The first and last slices of the chunk: (patch, x) for the slices chunks_[c] and chunks_[c + 1] − 1.
      const auto at = [&](Index g, bool after) {
        const std::size_t p = static_cast<std::size_t>(
            std::upper_bound(slice_starts.begin(), slice_starts.end(), g) - slice_starts.begin() - 1);
        const Index x = g - slice_starts[p] + (after ? 1 : 0);
        return starts[k][p] + x * shapes_[k][p][1] * shapes_[k][p][2];
      };
      first[k] = at(chunks_[c], false);
      end[k] = at(chunks_[c + 1] - 1, true);
    }
    chunk_one_ = std::max(chunk_one_, end[1] - first[1]);
    chunk_two_ = std::max(chunk_two_, end[2] - first[2]);
    const auto rebase = [&](Pass& pass, Index out_by, Index base_by) {
      for (Index u = pass.chunks[c]; u < pass.chunks[c + 1]; ++u) {
        pass.runs[static_cast<std::size_t>(u)].out -= out_by;
        pass.runs[static_cast<std::size_t>(u)].base -= base_by;
      }
    };
    rebase(pass_[0], first[1], 0);
    rebase(field_pass_, first[1], 0);
    rebase(local_pass_, first[1], 0);
    rebase(thin_pass_, first[1], 0);
    rebase(pass_[1], first[2], first[1]);
    rebase(pass_[2], 0, first[2]);
  }
  // The pass from the fields fetches only the rows that the run before it in its chunk does not read: a run's
  // taps move on by a plane every run or two, and the other planes are in the caches.
  field_pass_.fetched = true;
  for (std::size_t c = 0; c + 1 < chunks_.size(); ++c)
    for (Index u = field_pass_.chunks[c] + 1; u < field_pass_.chunks[c + 1]; ++u) {
      Run& run = field_pass_.runs[static_cast<std::size_t>(u)];
      const Run& before = field_pass_.runs[static_cast<std::size_t>(u - 1)];
      if (before.base != run.base || before.in_step != run.in_step || before.repeat != run.repeat ||
          before.length != run.length)
        continue;
      const Index* o = field_pass_.offsets.data() + 4 * static_cast<Index>(run.row);
      const Index* p = field_pass_.offsets.data() + 4 * static_cast<Index>(before.row);
      run.fresh = 0;
      for (int k = 0; k < 4; ++k)
        if (std::find(p, p + 4, o[k]) == p + 4) run.fresh = static_cast<std::uint8_t>(run.fresh | 1 << k);
    }
}

namespace {

std::atomic<int> chosen_vectors{0};

// The width of the vectors that the passes use: the one chosen, else the widest the processor runs.
int vectors() {
  const int chosen = chosen_vectors.load(std::memory_order_relaxed);
  return chosen != 0 ? chosen : ylvara::widest_vector();
}

// work() with everything it calls inlined into a function for the target of the vectors that the passes use, so
// that its loops run in those vectors.
template <class Work>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,prefer-vector-width=512"), flatten)) void in_avx512(
    Work&& work) {
  work();
}
template <class Work>
__attribute__((target("avx2"), flatten)) void in_avx2(Work&& work) {
  work();
}
template <class Work>
__attribute__((flatten)) void in_plain(Work&& work) {
  work();
}
template <class Work>
void in_vectors(Work&& work) {
  switch (vectors()) {
    case 64: return in_avx512(work);
    case 32: return in_avx2(work);
    default: return in_plain(work);
  }
}

}  // namespace

int passage_vectors(int bytes) {
  return chosen_vectors.exchange(bytes != 0 && ylvara::runs_vector(bytes) ? bytes : 0);
}

template <class T>
void gather(const T* field, const Index* at, Index n, T* out) {
#pragma omp parallel for schedule(static)
  for (Index i = 0; i < n; ++i) out[i] = field[at[i]];
}

template <class T>
void Passage::pick(const T* field, T* out) const {
  pick(&field, 1, out);
}

template <class T, class Kernel, class Fetch>
void Passage::pick_with(const T* const* fields, Index F, T* out, Kernel&& kernel, Fetch&& fetch) const {
  const Index runs = static_cast<Index>(pick_runs_.size()), n = sizes_[0];
  // Runs of every field one after the other, field f's run r at f·runs + r, its values at f·n + run.to; each run
  // weighs its values and a cache line more, since the runs across a thin slab hold four or five values.
  const auto weight = [&](Index u) {
    const Index f = u / std::max<Index>(runs, 1), r = u - f * runs;
    return 16 * u + (r == 0 || u == F * runs ? f * n : f * n + pick_runs_[static_cast<std::size_t>(r)].to);
  };
  // The run PICK_RUNS_AHEAD runs on is fetched into the caches as each run is read (the runs' rows are a cache line
  // or two apart); the kernels run in the vectors of the passes.
  in_vectors([&] {
    ylvara::for_weighted(F * runs, weight, [&](Index u) {
      const Index f = u / runs;
      const PickRun run = pick_runs_[static_cast<std::size_t>(u - f * runs)];
      const Index v = u + PICK_RUNS_AHEAD;
      if (v < F * runs) {
        const Index g = v / runs;
        const PickRun& next = pick_runs_[static_cast<std::size_t>(v - g * runs)];
        fetch(g, next.from, next.length);
      }
      kernel(f, fields[f] + run.from, out + f * n + run.to, run.from, run.length);
    });
  });
}

template <class T>
void Passage::pick_shared(const T* const* fields, Index F, T* out) const {
  pick_with(
      fields, F, out,
      [](Index, const T* __restrict in, T* __restrict put, Index, Index length) {
        for (Index i = 0; i < length; ++i) put[i] = in[i];
      },
      [fields](Index f, Index node, Index n) { fetch_lines(fields[f], node, n); });
}

template <class T>
void Passage::pick_divided_shared(const T* const* fields, Index plain, Index F, const T* inverse, T divisor,
                                  T* out) const {
  pick_with(
      fields, F, out,
      [=](Index f, const T* __restrict in, T* __restrict put, Index node, Index length) {
        if (f < plain)
          for (Index i = 0; i < length; ++i) put[i] = in[i];
        else if (inverse == nullptr)
          for (Index i = 0; i < length; ++i) put[i] = in[i] / divisor;
        else
          for (Index i = 0; i < length; ++i) put[i] = in[i] / (T(1) / inverse[node + i]);
      },
      [=](Index f, Index node, Index n) {
        fetch_lines(fields[f], node, n);
        if (f >= plain && inverse != nullptr) fetch_lines(inverse, node, n);
      });
}

template <class T>
void Passage::pick(const T* const* fields, Index F, T* out) const {
#pragma omp parallel if (F * sizes_[0] >= PARALLEL_PLACES)
  pick_shared(fields, F, out);
}

template <class T>
void Passage::pick_divided(const T* const* fields, Index plain, Index F, const T* inverse, T divisor, T* out) const {
#pragma omp parallel if (F * sizes_[0] >= PARALLEL_PLACES)
  pick_divided_shared(fields, plain, F, inverse, divisor, out);
}

namespace {

template <class T, int W>
struct Lanes {
  using V = typename ylvara::VectorOf<T, W>::type;
};

using ylvara::put_lanes;

// The weights of one table row, as vectors of W lanes.
template <class T, int W>
struct Taps {
  using V = typename Lanes<T, W>::V;
  V w0, w1, w2, w3;
  explicit Taps(const T (&w)[4]) : w0(V{} + w[0]), w1(V{} + w[1]), w2(V{} + w[2]), w3(V{} + w[3]) {}
};

// (((0 + w0 f0) + w1 f1) + w2 f2) + w3 f3 over W places from i on, each lane the sum a scalar gives.
template <class T, int W>
inline __attribute__((always_inline)) typename Lanes<T, W>::V sum_at(const Taps<T, W>& w, const T* const (&s)[4],
                                                                     Index i) {
  using V = typename Lanes<T, W>::V;
  V total = V{};
  total = total + w.w0 * ylvara::lanes_at<V>(s[0] + i);
  total = total + w.w1 * ylvara::lanes_at<V>(s[1] + i);
  total = total + w.w2 * ylvara::lanes_at<V>(s[2] + i);
  total = total + w.w3 * ylvara::lanes_at<V>(s[3] + i);
  return total;
}

// t[i] for i < n, in vectors of W lanes, the last one ending at n where n is no multiple of W (places summed
// twice give the same bits); rows shorter than W in narrower vectors.
template <class T, int W>
inline __attribute__((always_inline)) void row(const T (&w)[4], const T* const (&s)[4], T* t, Index n) {
  using V = typename Lanes<T, W>::V;
  if constexpr (W > 1)
    if (n < W) return row<T, W / 2>(w, s, t, n);
  const Taps<T, W> taps(w);
  Index i = 0;
  for (; i + W <= n; i += W) put_lanes<V>(t + i, sum_at(taps, s, i));
  if (i < n) put_lanes<V>(t + (n - W), sum_at(taps, s, n - W));
}

// The same for pairs: t[2i] from stencil a, t[2i + 1] from stencil b, for i < n.
template <class T, int W>
inline __attribute__((always_inline)) void pairs(const T (&w)[4], const T* const (&a)[4], const T (&v)[4],
                                                 const T* const (&b)[4], T* t, Index n) {
  if constexpr (W > 1) {
    if (n < W) return pairs<T, W / 2>(w, a, v, b, t, n);
    using V = typename Lanes<T, W>::V;
    using I = typename Lanes<std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, W>::V;
    I low, high;  // a0 b0 a1 b1 … from the lower and the upper halves
    for (int k = 0; k < W; ++k) {
      low[k] = (k % 2) * W + k / 2;
      high[k] = (k % 2) * W + W / 2 + k / 2;
    }
    const Taps<T, W> first(w), second(v);
    const auto put = [&](Index i) {
      const V x = sum_at(first, a, i), y = sum_at(second, b, i);
      put_lanes<V>(t + 2 * i, __builtin_shuffle(x, y, low));
      put_lanes<V>(t + 2 * i + W, __builtin_shuffle(x, y, high));
    };
    Index i = 0;
    for (; i + W <= n; i += W) put(i);
    if (i < n) put(n - W);
  } else {
    const Taps<T, 1> first(w), second(v);
    for (Index i = 0; i < n; ++i) {
      t[2 * i] = sum_at(first, a, i);
      t[2 * i + 1] = sum_at(second, b, i);
    }
  }
}

// t[i] from the stencils two nodes further on for each i < n, in vectors of W lanes as row does; each vector's
// values gathered from two loads that end at its last node, so that nothing past it is read.
template <class T, int W>
inline __attribute__((always_inline)) void every_other(const T (&w)[4], const T* const (&s)[4], T* t, Index n) {
  if constexpr (W > 1) {
    if (n < W) return every_other<T, W / 2>(w, s, t, n);
    using V = typename Lanes<T, W>::V;
    using I = typename Lanes<std::conditional_t<sizeof(T) == 4, std::int32_t, std::int64_t>, W>::V;
    I even;  // nodes 0, 2, … W − 2 of the first load, then W, … 2W − 2 at the odd lanes of the second
    for (int k = 0; k < W; ++k) even[k] = k < W / 2 ? 2 * k : W + 2 * (k - W / 2) + 1;
    const Taps<T, W> taps(w);
    const auto at = [&](int k, Index i) {
      const T* p = s[k] + 2 * i;
      return __builtin_shuffle(ylvara::lanes_at<V>(p), ylvara::lanes_at<V>(p + (W - 1)), even);
    };
    const auto put = [&](Index i) {
      V total = V{};
      total = total + taps.w0 * at(0, i);
      total = total + taps.w1 * at(1, i);
      total = total + taps.w2 * at(2, i);
      total = total + taps.w3 * at(3, i);
      put_lanes<V>(t + i, total);
    };
    Index i = 0;
    for (; i + W <= n; i += W) put(i);
    if (i < n) put(n - W);
  } else {
    for (Index i = 0; i < n; ++i) {
      T total = T(0);
      total = total + w[0] * s[0][2 * i];
      total = total + w[1] * s[1][2 * i];
      total = total + w[2] * s[2][2 * i];
      total = total + w[3] * s[3][2 * i];
      t[i] = total;
    }
  }
}

// The runs u0 to u1 − 1 of a pass, in vectors of W lanes at most.
template <class T, int W, class Pass>
inline __attribute__((always_inline)) void sweep_runs(const Pass& pass, Index u0, Index u1, const T* in, T* out) {
  // A pass from the giving block's fields reads rows of a few lines, one run after another: the row PREFETCH rows
  // on in the pass's order (run by run, repeat by repeat) is fetched into the caches as each row is read, only at
  // the taps that the run before it did not read (those lines are in the caches already). Passes from a thread's
  // slot read what it has just written and fetch nothing.
  Index ahead_u = u0, ahead_j = 0;
  const auto fetch_ahead = [&] {
    while (ahead_u < u1 && ahead_j == pass.runs[static_cast<std::size_t>(ahead_u)].repeat) {
      ++ahead_u;
      ahead_j = 0;
    }
    if (ahead_u == u1) return;
    const auto& next = pass.runs[static_cast<std::size_t>(ahead_u)];
    const Index* o = pass.offsets.data() + 4 * static_cast<Index>(next.row);
    const Index b = next.base + ahead_j * next.in_step;
    for (int k = 0; k < 4; ++k)
      if (next.fresh >> k & 1) fetch_lines(in, b + o[k], next.length);
    ++ahead_j;
  };
  if (pass.fetched)
    for (Index k = 0; k < PREFETCH; ++k) fetch_ahead();
  for (Index u = u0; u < u1; ++u) {
    const auto run = pass.runs[static_cast<std::size_t>(u)];
    const Index* o = pass.offsets.data() + 4 * static_cast<Index>(run.row);
    const double* weights = pass.weights.data() + 4 * static_cast<Index>(run.row);
    const T w[4] = {static_cast<T>(weights[0]), static_cast<T>(weights[1]), static_cast<T>(weights[2]),
                    static_cast<T>(weights[3])};
    // A run's base may lie before the start of `in` (a chunk's picks begin at its first stencil node): every
    // index is summed before it meets a pointer.
    if (run.paired) {
      const Index* q = o + 4;
      const T v[4] = {static_cast<T>(weights[4]), static_cast<T>(weights[5]), static_cast<T>(weights[6]),
                      static_cast<T>(weights[7])};
      for (Index j = 0; j < run.repeat; ++j) {
        const Index b = run.base + j * run.in_step;
        const T* const a[4] = {in + (b + o[0]), in + (b + o[1]), in + (b + o[2]), in + (b + o[3])};
        const T* const c[4] = {in + (b + q[0]), in + (b + q[1]), in + (b + q[2]), in + (b + q[3])};
        pairs<T, W>(w, a, v, c, out + run.out + j * run.out_step, run.length);
      }
      continue;
    }
    if (run.strided) {
      for (Index j = 0; j < run.repeat; ++j) {
        const Index b = run.base + j * run.in_step;
        const T* const s[4] = {in + (b + o[0]), in + (b + o[1]), in + (b + o[2]), in + (b + o[3])};
        every_other<T, W>(w, s, out + run.out + j * run.out_step, run.length);
      }
      continue;
    }
    if (run.length == 1) {
      T* t = out + run.out;
      const Taps<T, 1> taps(w);
      for (Index j = 0; j < run.repeat; ++j) {
        const Index b = run.base + j * run.in_step;
        const T* const s[4] = {in + (b + o[0]), in + (b + o[1]), in + (b + o[2]), in + (b + o[3])};
        t[j * run.out_step] = sum_at(taps, s, 0);
      }
      continue;
    }
    for (Index j = 0; j < run.repeat; ++j) {
      const Index b = run.base + j * run.in_step;
      if (pass.fetched) fetch_ahead();
      const T* const s[4] = {in + (b + o[0]), in + (b + o[1]), in + (b + o[2]), in + (b + o[3])};
      row<T, W>(w, s, out + run.out + j * run.out_step, run.length);
    }
  }
}

template <class T, class Pass>
__attribute__((target("avx512f,avx512vl,avx512dq,avx512bw"), flatten)) void sweep_avx512(const Pass& pass, Index u0,
                                                                                       Index u1, const T* in, T* out) {
  sweep_runs<T, 64 / sizeof(T)>(pass, u0, u1, in, out);
}
template <class T, class Pass>
__attribute__((target("avx2"), flatten)) void sweep_avx2(const Pass& pass, Index u0, Index u1, const T* in, T* out) {
  sweep_runs<T, 32 / sizeof(T)>(pass, u0, u1, in, out);
}
template <class T, class Pass>
__attribute__((flatten)) void sweep_plain(const Pass& pass, Index u0, Index u1, const T* in, T* out) {
  sweep_runs<T, 16 / sizeof(T)>(pass, u0, u1, in, out);
}

}  // namespace

template <class T>
void Passage::sweep(const Pass& pass, Index u0, Index u1, const T* in, T* out) {
  // Every width gives the same bits: no contraction into fused multiply-adds, the terms summed in stencil order.
  switch (vectors()) {
    case 64: return sweep_avx512(pass, u0, u1, in, out);
    case 32: return sweep_avx2(pass, u0, u1, in, out);
    default: return sweep_plain(pass, u0, u1, in, out);
  }
}

template <class T>
void Passage::prepare(Index, Scratch<T>& scratch) const {
  // Slots on separate cache lines.
  constexpr Index line = 64 / sizeof(T);
  const Index threads = std::max(omp_get_max_threads(), 1);
  scratch.slot_zero = (chunk_zero_ + line - 1) / line * line;
  scratch.zero.resize(static_cast<std::size_t>(threads * scratch.slot_zero));
  scratch.slot_one = (chunk_one_ + line - 1) / line * line;
  scratch.slot_two = (chunk_two_ + line - 1) / line * line;
  scratch.one.resize(static_cast<std::size_t>(threads * scratch.slot_one));
  scratch.two.resize(static_cast<std::size_t>(threads * scratch.slot_two));
  if (!scratch.written || scratch.patches != count()) {
    scratch.written = std::make_unique<std::atomic<Index>[]>(static_cast<std::size_t>(count()));
    scratch.patches = count();
  }
  for (Index p = 0; p < count(); ++p) scratch.written[static_cast<std::size_t>(p)].store(0, std::memory_order_relaxed);
}

template <class T>
void Passage::passes(const T* const* fields, Index direct, const T* picked, Index F, T* out, Scratch<T>& scratch,
                     const Divided<T>* divided, Index marked) const {
  // The region started after prepare, so it has at most as many threads as prepare made slots for.
  const Index me = omp_get_thread_num();
  T* zero = scratch.zero.data() + me * scratch.slot_zero;
  T* one = scratch.one.data() + me * scratch.slot_one;
  T* two = scratch.two.data() + me * scratch.slot_two;
  const Index chunks = static_cast<Index>(chunks_.size()) - 1;
  // Each (chunk, field) takes its slices through the passes along x, y and z one after the other, while what the
  // pass before wrote is still in the core's caches; no thread waits for another between passes.
  const auto piece = [&](Index c, Index f) {
    const std::size_t k = static_cast<std::size_t>(c);
    if (f >= direct && divided) {
      pick_chunk(k, fields[f], divided, zero);
      sweep(local_pass_, local_pass_.chunks[k], local_pass_.chunks[k + 1], static_cast<const T*>(zero), one);
    } else {
      const bool straight = f < direct;
      const Pass& x = straight ? field_pass_ : pass_[0];
      const T* in = straight ? fields[f] : picked + (f - direct) * sizes_[0];
      sweep(x, x.chunks[k], x.chunks[k + 1], in, one);
      if (thin_pass_.chunks[k + 1] > thin_pass_.chunks[k]) {
        pick_chunk(k, in, static_cast<const Divided<T>*>(nullptr), zero, !straight);
        sweep(thin_pass_, thin_pass_.chunks[k], thin_pass_.chunks[k + 1], static_cast<const T*>(zero), one);
      }
    }
    sweep(pass_[1], pass_[1].chunks[k], pass_[1].chunks[k + 1], static_cast<const T*>(one), two);
    sweep(pass_[2], pass_[2].chunks[k], pass_[2].chunks[k + 1], static_cast<const T*>(two), out + f * sizes_[3]);
    if (f < marked)
      for (Index p = chunk_patches_[k]; p < chunk_ends_[k]; ++p)
        scratch.written[static_cast<std::size_t>(p)].fetch_add(1, std::memory_order_release);
  };
  if (marked > 0) {
#pragma omp for collapse(2) schedule(dynamic, 1) nowait
    for (Index c = 0; c < chunks; ++c)
      for (Index f = 0; f < F; ++f) piece(c, f);
  } else {
#pragma omp for collapse(2) schedule(dynamic, 1)
    for (Index c = 0; c < chunks; ++c)
      for (Index f = 0; f < F; ++f) piece(c, f);
  }
}

template <class T>
void Passage::written(Index p, Index marked, const Scratch<T>& scratch) const {
  // Every piece has been handed to a thread that is writing it: a short wait, with the core handed back to the
  // system now and then on a crowded machine.
  for (Index spins = 1; !ready(p, marked, scratch); ++spins)
    if (spins % 1024 == 0)
      std::this_thread::yield();
    else
      __builtin_ia32_pause();
}

namespace {

// The pieces `first` to `end` − 1 of a chunk's source nodes of one field into a thread's slot `zero` (see
// Passage::pick_chunk), in vectors of the width its wrapper's target gives the loops along z.
template <class T, class Piece, class Divided>
inline __attribute__((always_inline)) void pick_pieces(const Piece* first, const Piece* end, const Shape& grid,
                                                       const T* field, const Divided* divided, T* zero, bool picked) {
  for (const Piece* p = first; p < end; ++p) {
    const Piece& piece = *p;
    if (!divided && !piece.thin) continue;
    // Strides of the source along x and y: the giving block's, or the source box's in the place list.
    const Index rows = picked ? piece.ys * piece.zs : grid[1] * grid[2], columns = picked ? piece.zs : grid[2];
    const Index from = picked ? piece.picked : piece.from;
    // From the fields, the row `ahead` rows on, about PICK_AHEAD bytes further, is fetched into the caches as each
    // row is read: the rows of a piece thin along z hold a cache line or two each, too little for the
    // processor's own fetching to run ahead.
    const Index ahead = picked ? 0
                               : std::clamp<Index>(PICK_AHEAD / (piece.zs * static_cast<Index>(sizeof(T)) + 1),
                                                   PICK_ROWS_LEAST, PICK_ROWS_MOST);
    // Each row along z of the piece through value(node, i), into the slot y after y along z, or z after z
    // along y when thin; the rows `zs` long (a constant for the usual thin faces, whose rows are then unrolled).
    const auto each_row = [&](auto&& value, auto&& fetch) {
      const auto rows_of = [&](auto zs) {
        Index ahead_x = 0, ahead_y = 0;
        const auto fetch_next = [&] {
          if (ahead_x == piece.xs) return;
          const Index node = from + ahead_x * rows + ahead_y * columns;
          fetch(node, zs);
          if (++ahead_y == piece.ys) {
            ahead_y = 0;
            ++ahead_x;
          }
        };
        for (Index k = 0; k < ahead; ++k) fetch_next();
        for (Index x = 0; x < piece.xs; ++x)
          for (Index y = 0; y < piece.ys; ++y) {
            if (ahead > 0) fetch_next();
            const Index node = from + x * rows + y * columns;
            const Index at = piece.at + x * piece.ys * zs;
            if (piece.thin) {
              T* __restrict put = zero + at + y;
              for (Index i = 0; i < zs; ++i) put[i * piece.ys] = value(node, i);
            } else {
              T* __restrict put = zero + at + y * zs;
              for (Index i = 0; i < zs; ++i) put[i] = value(node, i);
            }
          }
      };
      if (piece.thin && piece.zs == 4)
        rows_of(std::integral_constant<Index, 4>{});
      else if (piece.thin && piece.zs == 5)
        rows_of(std::integral_constant<Index, 5>{});
      else
        rows_of(piece.zs);
    };
    const auto fetch = [field](Index node, Index n) { fetch_lines(field, node, n); };
    if (!divided)
      each_row([field](Index node, Index i) { return field[node + i]; }, fetch);
    else if (divided->inverse == nullptr)
      each_row([field, d = divided->divisor](Index node, Index i) { return field[node + i] / d; }, fetch);
    else
      each_row([field, v = divided->inverse](Index node, Index i) { return field[node + i] / (T(1) / v[node + i]); },
               [field, v = divided->inverse](Index node, Index n) {
                 fetch_lines(field, node, n);
                 fetch_lines(v, node, n);
               });
  }
}

}  // namespace

template <class T>
void Passage::pick_chunk(std::size_t c, const T* field, const Divided<T>* divided, T* zero, bool picked) const {
  const Piece* first = pieces_.data() + chunk_pieces_[c];
  const Piece* end = pieces_.data() + chunk_pieces_[c + 1];
  // Every width gives the same bits: a value is copied or divided once.
  in_vectors([&] { pick_pieces(first, end, grid_, field, divided, zero, picked); });
}

template <class T>
void Passage::interpolate_divided_shared(const T* const* fields, Index direct, Index F, const T* inverse, T divisor,
                                         T* out, Scratch<T>& scratch, Index marked) const {
  const Divided<T> divided{inverse, divisor};
  passes(fields, direct, static_cast<const T*>(nullptr), F, out, scratch, &divided, marked);
}

template <class T>
void Passage::interpolate(const T* const* fields, Index F, T* out, Scratch<T>& scratch) const {
  interpolate_mixed(fields, F, static_cast<const T*>(nullptr), F, out, scratch);
}

template <class T>
void Passage::interpolate_picked(const T* picked, Index F, T* out, Scratch<T>& scratch) const {
  interpolate_mixed(static_cast<const T* const*>(nullptr), 0, picked, F, out, scratch);
}

template <class T>
void Passage::interpolate_mixed(const T* const* fields, Index direct, const T* picked, Index F, T* out,
                                Scratch<T>& scratch) const {
  prepare(F, scratch);
#pragma omp parallel if (F * std::max({sizes_[1], sizes_[2], sizes_[3]}) >= PARALLEL_PLACES)
  passes(fields, direct, picked, F, out, scratch);
}

template <class T>
void Passage::interpolate_mixed_shared(const T* const* fields, Index direct, const T* picked, Index F, T* out,
                                       Scratch<T>& scratch, Index marked) const {
  passes(fields, direct, picked, F, out, scratch, static_cast<const Divided<T>*>(nullptr), marked);
}

template <class T>
void Passage::write_targets(const T* values, Index F, T* const* fields, const Shape& grid) const {
  for (std::size_t p = 0; p < patches_.size(); ++p)
    for (std::size_t a = 0; a < 3; ++a) {
      const Range& r = patches_[p].target[a];
      if (r.first < 0 || r.second > grid[a])
        throw std::invalid_argument("Patch " + std::to_string(p) +
                                    " writes outside the block that receives the values: its target nodes along axis " +
                                    std::to_string(a) + " are " + text(r.first) + " to " + text(r.second) +
                                    " (end exclusive), but that block has " + text(grid[a]) + " nodes there.");
    }
  const Index P = sizes_[3];
  for (std::size_t p = 0; p < patches_.size(); ++p) {
    const RangeBox& box = patches_[p].target;
    const Shape& s = shapes_[3][p];
    const Index rows = s[0] * s[1];
#pragma omp parallel for schedule(static)
    for (Index xy = 0; xy < rows; ++xy) {
      const Index x = xy / s[1], y = xy % s[1];
      const Index from = target_starts_[p] + xy * s[2];
      const Index to = flat(grid, box[0].first + x, box[1].first + y, box[2].first);
      for (Index f = 0; f < F; ++f) std::copy_n(values + f * P + from, s[2], fields[f] + to);
    }
  }
}

template <class T>
void Passage::means(const T* given, std::span<const Index> given_starts, const T* taken, T* out) const {
#pragma omp parallel if (same_starts_.back() + sizes_[3] >= PARALLEL_PLACES)
  means_shared(given, given_starts, taken, out);
}

template <class T>
void Passage::means_shared(const T* given, std::span<const Index> given_starts, const T* taken, T* out) const {
  const Index count = this->count();
#pragma omp for schedule(dynamic, 1)
  for (Index p = 0; p < count; ++p)
    out[p] = mean_of<T>(
        p, given != nullptr, [&](Index j) { return given[given_starts[static_cast<std::size_t>(p)] + j]; },
        taken != nullptr, [taken](Index, Index q) { return taken[q]; });
}

template <class T>
void Passage::spread(const T* per_patch, Index R, T* out) const {
  const Index n = sizes_[3];
  const std::int32_t* number = number_.data();
#pragma omp parallel for schedule(static)
  for (Index q = 0; q < n; ++q)
    for (Index r = 0; r < R; ++r) out[q * R + r] = per_patch[number[q] * R + r];
}

template <class T>
void Passage::across(const T* x, const T* y, const T* z, T* out) const {
  const Index n = sizes_[3];
  const std::int32_t* number = number_.data();
  const int* axes = axes_.data();
#pragma omp parallel for schedule(static)
  for (Index q = 0; q < n; ++q) {
    const int axis = axes[number[q]];
    out[q] = axis == 0 ? x[q] : axis == 1 ? y[q] : z[q];
  }
}

// The run's two floating types.
#define QUELLIT_PASSAGE(T)                                                                                            \
  template void gather<T>(const T*, const Index*, Index, T*);                                                         \
  template void Passage::pick<T>(const T*, T*) const;                                                                 \
  template void Passage::interpolate<T>(const T* const*, Index, T*, Scratch<T>&) const;                               \
  template void Passage::interpolate_picked<T>(const T*, Index, T*, Scratch<T>&) const;                               \
  template void Passage::interpolate_mixed<T>(const T* const*, Index, const T*, Index, T*, Scratch<T>&) const;        \
  template void Passage::pick<T>(const T* const*, Index, T*) const;                                                   \
  template void Passage::pick_divided<T>(const T* const*, Index, Index, const T*, T, T*) const;                       \
  template void Passage::pick_shared<T>(const T* const*, Index, T*) const;                                            \
  template void Passage::pick_divided_shared<T>(const T* const*, Index, Index, const T*, T, T*) const;                \
  template void Passage::prepare<T>(Index, Scratch<T>&) const;                                                        \
  template void Passage::interpolate_mixed_shared<T>(const T* const*, Index, const T*, Index, T*,                     \
      Scratch<T>&, Index) const;                                                                                      \
  template void Passage::interpolate_divided_shared<T>(const T* const*, Index, Index, const T*, T, T*,              \
      Scratch<T>&, Index) const;                                                                                      \
  template void Passage::written<T>(Index, Index, const Scratch<T>&) const;                                           \
  template void Passage::means_shared<T>(const T*, std::span<const Index>, const T*, T*) const;                       \
  template void Passage::write_targets<T>(const T*, Index, T* const*, const Shape&) const;                            \
  template void Passage::means<T>(const T*, std::span<const Index>, const T*, T*) const;                              \
  template void Passage::spread<T>(const T*, Index, T*) const;                                                        \
  template void Passage::across<T>(const T*, const T*, const T*, T*) const;
QUELLIT_PASSAGE(float)
QUELLIT_PASSAGE(double)
#undef QUELLIT_PASSAGE

}  // namespace quellit
