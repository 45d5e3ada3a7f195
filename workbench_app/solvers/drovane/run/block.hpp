// One block of a 3D run: what is fixed when it is prepared, its fields, and the writes and relaxations that its
// step and its ghost update make in place. Plain C++, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "drovane/lattice/exchange.hpp"
#include "drovane/lattice/ghosts.hpp"
#include "drovane/lattice/stream.hpp"
#include "drovane/run/heat_step.hpp"
#include "quellit/passage.hpp"

namespace drovane::run {

using lattice::Grid;
using lattice::Index;
using lattice::NodeBox;

// The nodes of a child's region in this block, less the overlap layers inside the flow, and the one-node shell
// around them that takes its values back from the child, one target per patch.
struct InnerBox {
  NodeBox box{};
  std::vector<NodeBox> targets;
};

// What a block's step and ghost update read, fixed before the first step. Boxes are (first, end) per axis.
struct BlockPlan {
  lattice::BlockSides sides;
  double viscosity = 0.0;
  NodeBox region{};                    // the block's nodes without its ghosts
  std::vector<int> children;           // in their order
  std::vector<InnerBox> inner;         // one per child, same order
  std::vector<NodeBox> ghost_targets;  // the ghost boxes the parent fills, one per patch of `into`
  // With a parent: the passages from the parent into the ghosts and from this block back into the parent's shell.
  std::shared_ptr<const quellit::Passage> into, back;
  lattice::Way into_way, back_way;
  int parent = -1;
  int level = 0;
  std::shared_ptr<const HeatPlan> heat;  // none without heat

  double tau() const { return 3.0 * viscosity + 0.5; }
};

// Node count of a grid.
inline Index nodes_of(const Grid& g) { return g[0] * g[1] * g[2]; }

// A field's storage: shared, so that a read-only view handed out keeps it alive.
template <class T>
using Buffer = std::shared_ptr<T[]>;

// A new buffer of `count` values, first touched by the threads that later sweep it.
template <class T>
Buffer<T> buffer(Index count);

// Below this many nodes a pass runs on one thread: starting threads costs more than such a pass, above all on a
// busy machine.
inline constexpr Index THREADED = 1 << 15;

// Calls body(n) for the flat index n of every node inside `box` (outside it with `outside`), rows of x shared
// statically among threads.
template <class Body>
void for_chosen(const Grid& g, const NodeBox& box, bool outside, Body&& body) {
  const Index x0 = outside ? 0 : box[0][0], x1 = outside ? g[0] : box[0][1];
#pragma omp parallel for schedule(static) if ((x1 - x0) * g[1] * g[2] > THREADED)
  for (Index x = x0; x < x1; ++x) {
    const bool in_x = box[0][0] <= x && x < box[0][1];
    for (Index y = outside ? 0 : box[1][0]; y < (outside ? g[1] : box[1][1]); ++y) {
      const Index row = (x * g[1] + y) * g[2];
      const bool in_y = in_x && box[1][0] <= y && y < box[1][1];
      if (!outside) {
        for (Index z = box[2][0]; z < box[2][1]; ++z) body(row + z);
      } else if (!in_y) {
        for (Index z = 0; z < g[2]; ++z) body(row + z);
      } else {
        for (Index z = 0; z < box[2][0]; ++z) body(row + z);
        for (Index z = box[2][1]; z < g[2]; ++z) body(row + z);
      }
    }
  }
}

// In place, what lattice::replaced gives from stacks cut out of `values`: at the chosen nodes (inside `box`, or
// outside it with `outside`) field k becomes the sum over the targets covering the node, in order, of row k of
// the target's patch, zero where none covers it. `values` holds rows × places as lattice::passed gives them, patch
// j's places beginning at starts[j] over target j, x slowest.
template <class T>
void write_passed(T* const* fields, Index count, const Grid& g, const NodeBox& box, bool outside,
                  const std::vector<NodeBox>& targets, const T* values, Index places, std::span<const Index> starts);

// Where write_passed writes for one box and its targets, worked out once: runs of consecutive nodes along z.
// When no chosen node lies in two targets, each covered node is set once to 0 + its value and only the nodes that
// no target covers are zeroed; otherwise every chosen node is zeroed and the targets add in order.
struct Writes {
  struct Span {
    Index node = 0;   // first node of the run in the block
    Index place = 0;  // its entry in the place list (unused for zeroed runs)
    Index length = 0;
    Index target = 0;  // the target (patch) it belongs to (unused for zeroed runs)
  };
  std::vector<Span> zero;  // runs set to zero first
  std::vector<Span> put;   // runs of the targets, in target order
  std::vector<Index> ends; // put[ends[j - 1] .. ends[j]) belong to target j
  bool single = true;      // no chosen node in two targets
  Index nodes = 0;         // values written per field
  // Nodes of the runs before each run, the zeroed runs first, then those of the targets (zero + put + 1 entries).
  std::vector<Index> starts;
};

// The runs of write_passed for `box` (`outside` it) and `targets`, patch j's places beginning at starts[j].
Writes writes_of(const Grid& g, const NodeBox& box, bool outside, const std::vector<NodeBox>& targets,
                 std::span<const Index> starts);

// The runs of `writes` row by row, for the sweep to write as it stores each row; `writes` must be single.
lattice::GhostRows ghost_rows(const Grid& g, const Writes& writes);

// With the turbulence model: 1/τ into `field` at the nodes a write sets, from the first ten fields written, as
// relax_at gives it there.
template <class T>
struct Relaxed {
  T* field = nullptr;  // none: no relaxation
  double tau = 0.0;
  double smagorinsky = 0.0;
};

// What write_passed gives, along the runs of `writes`, then, with `relaxed`, what relax_at gives at every node
// chosen by the box of `writes`; one parallel region, the runs dealt out whole among its threads, each weighing its
// nodes and a cache line. With `finish` each value is finished as it is read, the target's number its patch.
template <class T>
void write_passed(T* const* fields, Index count, const Writes& writes, const T* values, Index places,
                  const Relaxed<T>& relaxed = {}, const lattice::Finish<T>* finish = nullptr);

// The same shared among the threads of an enclosing parallel region, which all call it (outside a region the
// calling thread does all); no barrier at the end.
template <class T>
void write_passed_shared(T* const* fields, Index count, const Writes& writes, const T* values, Index places,
                         const Relaxed<T>& relaxed = {}, const lattice::Finish<T>* finish = nullptr);

// fields[10] = 1/τ of each chosen node from its flux and density, with the Smagorinsky eddy viscosity.
template <class T>
void relax_at(T* const* fields, const Grid& g, const NodeBox& box, bool outside, double tau, double smagorinsky);

// fields[10] = 1/τ of every node.
template <class T>
void relax_all(T* const* fields, const Grid& g, double tau, double smagorinsky);

// The non-equilibrium flux at the start from the velocity u (three arrays over the grid): for each pair (a, b),
// −(τ/3)(∂_b u_a + ∂_a u_b) in the block's spacings; along an axis that `wraps` central differences across the
// seam, along the others central differences inside and one-sided ones at the two ends.
template <class T>
void start_flux(const T* const* u, const Grid& g, const std::array<bool, 3>& wraps, double tau, T* const* flux);

}  // namespace drovane::run
