// Interpolation between a block and the block around it: one-dimensional tables, slabs of boxes, patches, and
// the batched passage that fills many patches' boxes at once. Plain C++ with no Python in it; the lattice core
// calls the transfer kernels directly on its field buffers, and the module's Python methods call the same ones.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "mesh.hpp"

namespace quellit {

using RangeBox = std::array<Range, 3>;  // a box of one block: a half-open (first, end) node range per axis x, y, z
using Shape = Vec3;                     // node counts of a box along x, y, z

// Stencils of a one-dimensional interpolation: four node indices and four weights per place, row-major (rows × 4).
struct Table {
  std::vector<Index> nodes;
  std::vector<double> weights;
  Index rows() const { return static_cast<Index>(nodes.size() / 4); }
};

// Nodes and weights that interpolate at fractional places along an axis of `count` nodes (4 or more): a cubic
// through the nearest four nodes, or a parabola through the nearest three next to an end of the axis. With
// `wrap` the stencil always is the cubic and its nodes wrap around modulo `count`.
Table table(std::span<const double> places, Index count, bool wrap);

// The outermost `thickness` layers of `box` at the given sides (positions in SIDES: 2·axis + end), each cut from
// what the sides before it left, so they never overlap; and what is left of the box.
std::pair<std::vector<RangeBox>, RangeBox> slabs(const RangeBox& box, std::span<const int> sides, Index thickness);

// A box of one block that gets its values from another block, with the tables that interpolate them.
// Table nodes and `same` count from the start of `source` along each axis.
struct PatchData {
  RangeBox target;              // the receiving block's nodes that the patch fills
  RangeBox source;              // the giving block's nodes that the stencils read
  std::array<Table, 3> tables;  // per axis one row per target node along that axis
  int axis = 0;                 // the axis across the border that the patch belongs to
  RangeBox same;                // the giving block's nodes that fill the same space as the target
};

// What a patch needs of the giving block: its node counts and the axes along which it is periodic.
struct Giver {
  Shape grid{};
  std::array<bool, 3> wrap{};
};

// The patch that fills `target` from the places (one list per axis, one place per target node in increasing
// order) of the giving block; `space` is the giving block's box that fills the same space as the target.
PatchData patch(const RangeBox& target, const std::array<std::vector<double>, 3>& places, const RangeBox& space,
                const Giver& giver, int axis);

// What the passages read of a block inside another one: its node counts, where it starts in the outer block,
// the outer nodes that its region covers, and its sides inside the flow (positions in SIDES, in SIDES order).
struct InnerBlock {
  Giver giver;
  Shape start{};
  RangeBox covered{};
  std::vector<int> joined;
};

// What the passages read of a block of the layout; `periodic` says per axis that the block's low side is a
// periodic side record (a side of the block inside the flow, though also of kind periodic, never wraps).
Giver giver_of(const BlockShape& block, const std::array<bool, 3>& periodic);
InnerBlock inner_of(const BlockShape& block, const std::array<bool, 3>& periodic);

// The patches into the inner block's ghost layers (from the outer block) and those back into a shell of outer
// nodes, one node thick, inside the inner region (from the inner block): one of each per joined side, in order.
std::pair<std::vector<PatchData>, std::vector<PatchData>> passages(const Giver& outer, const InnerBlock& inner);

// Number of nodes of a box with this shape.
inline Index volume(const Shape& s) { return s[0] * s[1] * s[2]; }

// Patch numbers and box coordinates of every entry of the place list of boxes with these shapes: the boxes one
// after the other, each in row-major order (x slowest, z fastest). Each output holds the list's length.
void enumerate_places(std::span<const Shape> shapes, Index* number, Index* x, Index* y, Index* z);

// Box coordinates of the entries `local` of the boxes `number` (n of each). A box with no nodes along y or z
// gives coordinate 0 where its count would divide.
void locate_places(std::span<const Shape> shapes, const Index* number, const Index* local, Index n, Index* x, Index* y,
                   Index* z);

// The vectors that the passes use, in bytes: 16, 32, 64, or 0 (the default) for the widest this processor runs;
// every width gives the same bits. Widths the processor does not run count as 0. Returns the width before.
int passage_vectors(int bytes);

// out[i] = field[at[i]] for i < n: the gather of every transfer.
template <class T>
void gather(const T* field, const Index* at, Index n, T* out);

// Scratch buffers of the interpolation between its passes, kept by a caller that transfers every step: one slot of
// each per thread, `slot` values apart, which the chunks that a thread takes write and read while in its caches.
template <class T>
struct Scratch {
  std::vector<T> zero, one, two;
  Index slot_zero = 0, slot_one = 0, slot_two = 0;
  // Per patch, the (chunk, field) pieces of a marked interpolation written so far.
  std::unique_ptr<std::atomic<Index>[]> written;
  Index patches = 0;
};

// The batched interpolation of the fields of one giving block at the places of many patches at once. Built once
// per pair of blocks and direction: the constructor checks that every box it reads lies inside the giving grid
// and computes the index tables of the places (per run of places along z); each transfer is then gathers and
// weighted sums over the place list.
//
// The place list is the target boxes laid end to end in patch order, each in row-major order. Values at places
// are held as F rows of P entries (field f's value at place q at f·P + q).
class Passage {
 public:
  Passage(std::vector<PatchData> patches, Shape grid);

  const std::vector<PatchData>& patches() const { return patches_; }
  const Shape& grid() const { return grid_; }
  Index count() const { return static_cast<Index>(patches_.size()); }
  // Box shapes before and after the passes: shapes(0) the source boxes, shapes(3) the targets; shapes(k) has the
  // target counts on the axes below k and the source counts on the others.
  std::span<const Shape> shapes(int k) const { return shapes_[static_cast<std::size_t>(k)]; }
  std::span<const Shape> first() const { return first_; }            // source box origins in the giving block
  std::span<const Shape> same() const { return same_; }              // shapes of the boxes filling the same space
  std::span<const Shape> same_first() const { return same_first_; }  // their origins in the giving block
  std::span<const int> axes() const { return axes_; }
  // Length of the place list of shapes(k); size(3) is the number of places P.
  Index size(int k = 3) const { return sizes_[static_cast<std::size_t>(k)]; }
  // Entry in the place list of shapes(3) at which each patch begins (count + 1 entries, the last is P).
  std::span<const Index> target_starts() const { return target_starts_; }
  // Flat node indices in the giving block of every source box node, in place-list order (size(0) of them).
  std::span<const Index> source_nodes() const { return source_nodes_; }
  // Flat node indices in the giving block of every node of the same-space boxes, in place-list order, and where
  // each patch begins in that list (count + 1 entries).
  std::span<const Index> same_nodes() const { return same_nodes_; }
  std::span<const Index> same_starts() const { return same_starts_; }
  // Patch number of every place.
  std::span<const std::int32_t> numbers() const { return number_; }

  // Values of one field of the giving block (flattened over `grid`) at the source nodes: size(0) entries.
  template <class T>
  void pick(const T* field, T* out) const;

  // The same for F fields at once: out holds F × size(0) values.
  template <class T>
  void pick(const T* const* fields, Index F, T* out) const;

  // The same, the fields from the `plain`-th on divided as they are picked: by 1 / inverse[node] at the source node,
  // or by `divisor` where `inverse` is null (fields over their node's relaxation time in one pass).
  template <class T>
  void pick_divided(const T* const* fields, Index plain, Index F, const T* inverse, T divisor, T* out) const;

  // The picks shared among the threads of an enclosing parallel region, which all call them with the same
  // arguments (outside a region the calling thread does all): the picking runs dealt out whole, each weighing its
  // values and a cache line, an even share of the weight a thread; no barrier at the end.
  template <class T>
  void pick_shared(const T* const* fields, Index F, T* out) const;
  template <class T>
  void pick_divided_shared(const T* const* fields, Index plain, Index F, const T* inverse, T divisor, T* out) const;

  // Whether the transfers of F fields are worth a team of threads.
  bool threaded(Index F) const { return F * std::max(sizes_[0], sizes_[3]) >= PARALLEL_PLACES; }

  // F fields of the giving block at all places: out holds F × P values. Each pass along x, y and z sums its
  // four stencil terms in order, (((0 + w0 f0) + w1 f1) + w2 f2) + w3 f3, with weights cast to T.
  template <class T>
  void interpolate(const T* const* fields, Index F, T* out, Scratch<T>& scratch) const;

  // The same passes from values already picked at the source nodes: picked holds F × size(0) values.
  template <class T>
  void interpolate_picked(const T* picked, Index F, T* out, Scratch<T>& scratch) const;

  // Both: the first `direct` of the F fields read from the giving block's fields, the others from `picked`, which
  // holds (F − direct) × size(0) values. Each field gives the bits that either form alone gives it.
  template <class T>
  void interpolate_mixed(const T* const* fields, Index direct, const T* picked, Index F, T* out,
                         Scratch<T>& scratch) const;

  // Scratch sized for the passes of as many threads as a region started now may have, before
  // interpolate_mixed_shared and outside its region.
  template <class T>
  void prepare(Index F, Scratch<T>& scratch) const;

  // interpolate_mixed shared among the threads of an enclosing parallel region, with `scratch` prepared for F
  // fields; the picked values must be complete (a barrier after the picks); ends with a barrier. With `marked`
  // above 0 it does not: the first `marked` fields of a patch are in place at its places once written(p, marked,
  // scratch) has returned for it (the thread that asks waits for them), all fields once every thread has passed a
  // barrier after it.
  template <class T>
  void interpolate_mixed_shared(const T* const* fields, Index direct, const T* picked, Index F, T* out,
                                Scratch<T>& scratch, Index marked = 0) const;

  // What pick_divided followed by interpolate_mixed gives (the first `direct` fields read straight, the others
  // divided by 1 / inverse[node] at their source node, or by `divisor` where `inverse` is null), shared among the
  // threads of an enclosing parallel region, with `scratch` prepared: each chunk picks its own share of the source
  // nodes into its thread's slot just before its passes, so no thread waits for the others' picks and the picked
  // values never leave the core's caches. Ends with a barrier, or with `marked` above 0 marks its fields as
  // interpolate_mixed_shared does.
  template <class T>
  void interpolate_divided_shared(const T* const* fields, Index direct, Index F, const T* inverse, T divisor, T* out,
                                  Scratch<T>& scratch, Index marked = 0) const;

  // Whether the first `marked` fields of patch p of a marked interpolation are in place, and a wait until they are.
  template <class T>
  bool ready(Index p, Index marked, const Scratch<T>& scratch) const {
    return scratch.written[static_cast<std::size_t>(p)].load(std::memory_order_acquire) >=
           marked * patch_chunks_[static_cast<std::size_t>(p)];
  }
  template <class T>
  void written(Index p, Index marked, const Scratch<T>& scratch) const;

  // Writes values at places (F × P, as interpolate gives them) into the target boxes of F fields of the receiving
  // block, whose node counts are `grid`; nodes outside the targets keep their values. Throws std::invalid_argument
  // when a target box does not lie inside `grid`.
  template <class T>
  void write_targets(const T* values, Index F, T* const* fields, const Shape& grid) const;

  // Per patch, the mean of `given` over its entries minus the mean of `taken` over its entries; either may be
  // null. Patch p's given values are given[given_starts[p] .. given_starts[p] + same count) and its taken
  // values taken[target_starts[p] .. + target count). Each term is divided by its count before it is added.
  template <class T>
  void means(const T* given, std::span<const Index> given_starts, const T* taken, T* out) const;

  // means shared among the threads of an enclosing parallel region, a patch at a time; ends with a barrier.
  template <class T>
  void means_shared(const T* given, std::span<const Index> given_starts, const T* taken, T* out) const;

  // The same with both values as they are summed, the given one at each node n of patch p's same-space box (in
  // same_nodes order) given by given(p, n), the taken one at place q by taken(p, q): the same bits as the values
  // written into arrays first, without the arrays or a barrier before the means. fetch(p, n) asks for the lines
  // that given(p, n) reads to be fetched into the caches, a few hundred nodes before it is called.
  // ready(p) is called before patch p's values are read (to wait for them).
  template <class T, class Given, class Fetch, class Taken, class Ready>
  void means_shared_of(Given&& given, Fetch&& fetch, Taken&& taken, Ready&& ready, T* out) const {
    const Index count = this->count();
    const Index* nodes = same_nodes_.data();
#pragma omp for schedule(dynamic, 1)
    for (Index p = 0; p < count; ++p) {
      ready(p);
      const Index* at = nodes + same_starts_[static_cast<std::size_t>(p)];
      const Index given_count = volume(same_[static_cast<std::size_t>(p)]);
      for (Index j = 0; j < std::min(GIVEN_AHEAD, given_count); ++j) fetch(p, at[j]);
      out[p] = mean_of<T>(p, true, [&](Index j) {
        if (j + GIVEN_AHEAD < given_count) fetch(p, at[j + GIVEN_AHEAD]);
        return given(p, at[j]);
      }, true, taken);
    }
  }

  // Each patch's number at all its places: out[q·R + r] = per_patch[p·R + r], R values per patch.
  template <class T>
  void spread(const T* per_patch, Index R, T* out) const;

  // At each place, the component across its patch's border of a vector given by its x, y, z parts (P each).
  template <class T>
  void across(const T* x, const T* y, const T* z, T* out) const;

 private:
  // One interpolation pass, as runs that share one table row: `repeat` times `length` consecutive entries, entry
  // i of repeat j at out + j·out_step + i reading in[f][base + j·in_step + i + offsets[4·row + k]]. Along x and y
  // a run holds the places of one table row of a patch within a chunk; along z, whose rows change from place to
  // place, a run is one entry long and repeats over the chunk's rows of places, so that no pass is cut into the
  // short runs of a box thin along z and every run reads its weights once. A `paired` run along z takes a patch
  // whose rows alternate between two stencils that move one node every two places (a finer block's places along
  // a coarser one's nodes): entries 2i and 2i + 1 of repeat j, rows `row` and row + 1, read
  // in[f][base + j·in_step + i + offsets[4·row + k]] and the same at row + 1, `length` pairs. In a patch thin
  // along z, held (x, z, y), the pass along y is built as the one along z of the others, and the pass along z has
  // runs along y: one per x with its one target z, or a paired run whose two rows are its two target z. A
  // `strided` run takes a patch whose rows all have the same weights and move two nodes a place (a coarser
  // block's places along a finer one's nodes): `length` places along each repeat, two nodes apart.
  struct Run {
    Index out = 0;
    Index base = 0;
    Index length = 0;
    Index repeat = 1;
    Index in_step = 0;
    Index out_step = 0;
    std::int32_t row = 0;
    bool paired = false;
    bool strided = false;  // entry i reads in[f][base + j·in_step + 2i + offsets[4·row + k]]: every row alike
    // Bit k: tap k reads rows that the run before it in its chunk does not (a pass from the fields fetches those).
    std::uint8_t fresh = 15;
  };
  struct Pass {
    std::vector<Run> runs;
    std::vector<Index> chunks;    // runs chunks[c] to chunks[c + 1] − 1 write chunk c
    std::vector<Index> offsets;   // rows × 4: table nodes times the stride of the pass's axis
    std::vector<double> weights;  // rows × 4
    bool fetched = false;         // reads the giving block's fields, whose rows it fetches ahead
  };
  // The runs u0 to u1 − 1 of a pass over one field, in the widest vectors the processor has.
  template <class T>
  static void sweep(const Pass& pass, Index u0, Index u1, const T* in, T* out);
  // How picked values are divided: by 1 / inverse[node] at their source node, or by `divisor` where `inverse` is
  // null.
  template <class T>
  struct Divided {
    const T* inverse = nullptr;
    T divisor = T(1);
  };
  // The passes over F fields, the first `direct` from `fields`, the others from `picked` (size(0) values each),
  // or with `divided` picked chunk by chunk from `fields` and divided, `picked` unused; shared among the threads
  // of the enclosing region, into prepared scratch; ends with a barrier.
  // With `marked` above 0, no barrier at the end: each (chunk, field) of the first `marked` fields counts itself
  // written in each patch that its chunk holds.
  template <class T>
  void passes(const T* const* fields, Index direct, const T* picked, Index F, T* out, Scratch<T>& scratch,
              const Divided<T>* divided = nullptr, Index marked = 0) const;
  // Chunk c's source nodes of one field into a thread's slot: with `divided` every piece's, divided, from the
  // field; without, only the thin patches' pieces as they are, from the field or (with `picked`) from values
  // picked in place-list order.
  template <class T>
  void pick_chunk(std::size_t c, const T* field, const Divided<T>* divided, T* zero, bool picked = false) const;
  // The mean of patch p that means gives, its given values given(j) at its entries j (none without `giving`), its
  // taken values taken(p, q) at places q (none without `taking`).
  template <class T, class Given, class Taken>
  T mean_of(Index p, bool giving, Given&& given, bool taking, Taken&& taken) const {
    const std::size_t n = static_cast<std::size_t>(p);
    const Index given_count = volume(same_[n]), taken_count = volume(shapes_[3][n]);
    const Index longest = std::max(giving ? given_count : 0, taking ? taken_count : 0);
    const Index first = target_starts_[n];
    T total = T(0);
    for (Index j = 0; j < longest; ++j) {
      T term = T(0);
      if (giving) term = term + (j < given_count ? T(given(j)) : T(0)) / static_cast<T>(given_count);
      if (taking) term = term - (j < taken_count ? T(taken(p, first + j)) : T(0)) / static_cast<T>(taken_count);
      total = total + term;
    }
    return total;
  }

  // Nodes ahead of the one read whose lines means_shared_of fetches.
  static constexpr Index GIVEN_AHEAD = 256;

  // Fewer values than this are moved on one thread.
  static constexpr Index PARALLEL_PLACES = 1 << 14;

  std::vector<PatchData> patches_;
  Shape grid_;
  std::array<std::vector<Shape>, 4> shapes_;
  std::vector<Shape> first_, same_, same_first_;
  std::vector<int> axes_;
  std::array<Index, 4> sizes_{};
  std::vector<Index> target_starts_;
  std::vector<Index> source_nodes_, same_nodes_, same_starts_;
  std::vector<std::int32_t> number_;  // patch number of each place
  std::array<Pass, 3> pass_;
  // Pass 0 read straight from the giving block's fields instead of from picked values.
  Pass field_pass_;
  // Patches thin along z (a few source nodes there, one or two targets) keep their values between the passes
  // with y fastest, (x, z, y), so that every pass runs along y instead of along the few nodes of z; their
  // source nodes are always picked into a thread's slot in that order first. pass_[0] and field_pass_ hold the
  // other patches' runs only, thin_pass_ the thin patches' runs from the slot.
  std::vector<bool> thin_;
  Pass thin_pass_;
  // Chunks of whole slices (the places of one patch at one x of its target, after every pass), chunks[c] to
  // chunks[c + 1] − 1, about CHUNK_PLACES places of all passes each: a chunk's three passes over a field read
  // nothing that another chunk writes.
  std::vector<Index> chunks_;
  // The patches that chunk c holds slices of: chunk_patches_[c] to chunk_ends_[c] − 1; and the number of chunks
  // that hold slices of each patch.
  std::vector<Index> chunk_patches_, chunk_ends_, patch_chunks_;
  // Entries of the passes along x and y that the largest chunk writes: the runs of those passes count their
  // outputs (along y also its inputs) from the start of their chunk's.
  Index chunk_one_ = 0, chunk_two_ = 0;
  // The source nodes that a chunk's pass along x reads, picked chunk by chunk: per chunk the pieces
  // chunk_pieces_[c] to chunk_pieces_[c + 1] − 1, each the source box of one patch from x `first` on, `xs` nodes
  // along x, into a thread's slot from entry `at`; chunk_zero_ entries the largest chunk picks. local_pass_ is the
  // pass along x that reads them there.
  struct Piece {
    Index from = 0;    // the giving block's node of the piece's first value
    Index picked = 0;  // its entry in the place list of the source boxes
    Index at = 0;
    Index xs = 0, ys = 0, zs = 0;
    bool thin = false;  // written (x, z, y) into the slot, else (x, y, z)
  };
  std::vector<Piece> pieces_;
  std::vector<Index> chunk_pieces_;
  Index chunk_zero_ = 0;
  Pass local_pass_;
  // The source nodes as runs along z: the giving block's node where each begins, in place-list order; every run
  // is as long as its patch's source box along z.
  struct PickRun {
    Index from = 0;
    Index to = 0;
    Index length = 0;
  };
  std::vector<PickRun> pick_runs_;
  // The picking runs' F fields shared among the threads of the enclosing region: kernel(field number, values read,
  // values written, source node of the first, count) for each run; fetch(field number, node, count) asks for
  // the lines that the kernel will read at those nodes to be fetched into the caches.
  template <class T, class Kernel, class Fetch>
  void pick_with(const T* const* fields, Index F, T* out, Kernel&& kernel, Fetch&& fetch) const;
};

}  // namespace quellit
