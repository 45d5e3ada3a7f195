// A 3D run's state and its chunks: every block's fields in buffers the run owns and swaps in place, the nested
// stepping of Nested over them, and the arithmetic of the chunk loop (the schedule and the step text of messages).
// Plain C++, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovane/run/block.hpp"
#include "drovane/run/body_heat.hpp"
#include "drovane/run/bodies_step.hpp"
#include "drovane/run/nested.hpp"
#include "drovane/run/stops.hpp"

namespace drovane::run {

// What the run fixes for all blocks.
struct RunPlan {
  std::vector<BlockPlan> blocks;  // every parent before its children
  double smagorinsky = 0.0;       // 0: no turbulence model
  Tree tree() const;
};

// The outputs of a chunk per block and name: values of every root step in order, `width` per step.
template <class T>
struct Series {
  std::vector<T> values;
  std::size_t width = 0;
};
template <class T>
using ChunkOutput = std::map<int, std::map<std::string, Series<T>>>;

// An empty chunk output: one entry per block of `blocks`, even where it reports nothing.
template <class T>
ChunkOutput<T> chunk_output(std::size_t blocks);
// One root step's records appended to the chunk's series.
template <class T>
void append(ChunkOutput<T>& out, const Outputs<T>& step);

template <class T>
class Run {
 public:
  explicit Run(RunPlan plan);

  const RunPlan& plan() const { return plan_; }
  std::size_t size() const { return states_.size(); }
  // Fields of a block's flow: ten, eleven with the turbulence model.
  std::size_t fields() const { return plan_.smagorinsky != 0.0 ? 11 : 10; }
  // The current fields of block `number` (the buffers stay the run's; a holder keeps them alive).
  const std::vector<Buffer<T>>& flow(int number) const { return states_[static_cast<std::size_t>(number)].now; }
  std::vector<T*> pointers(int number);
  // Whether the blocks carry heat, and block `number`'s seven heat fields (node heat, then +x, −x, +y, −y, +z, −z).
  bool heated() const { return !plan_.blocks.empty() && plan_.blocks[0].heat != nullptr; }
  const std::vector<Buffer<T>>& heat(int number) const { return states_[static_cast<std::size_t>(number)].heat; }
  // Steps taken by a block.
  std::int64_t time(int number) const { return states_[static_cast<std::size_t>(number)].time; }

  // Start values: a uniform velocity (lattice units), or the given excess and velocity with the flux of its
  // slopes; both then relax the eleventh field with the turbulence model.
  void start_uniform(int number, const std::array<double, 3>& velocity);
  void start_given(int number, const T* excess, const T* const* velocity);
  // The heat's start fields of every block.
  void start_heat();

  // The bodies whose home is block `number`, moved and coupled in each of its steps.
  void set_bodies(int number, BlockBodies<T> bodies);
  const BlockBodies<T>* bodies(int number) const;
  // The heat of the bodies of block `number`, with heat; set after its bodies.
  void set_body_heat(int number, BodyHeat<T> heat);
  // θ of block `number` for the results, at every node.
  void shown(int number, T* out);

  // Every child's first ghost values from its parent.
  void begin();
  // `count` root steps; `between()` after each but the last (it may throw to stop the chunk).
  ChunkOutput<T> advance(std::int64_t count, const std::function<void()>& between);

  // Buffers that a view still holds are left to it: the run goes on in fresh ones, so no view ever changes.
  void release_views();

  // Whether transfers that do not depend on a sweep run in its parallel region (the default), or each in its own
  // after it; the fields are the same to the bit.
  void overlapping(bool on) { overlap_ = on; }

 private:
  // A transfer from block `from`'s fields through `passage` into `values`, then along `writes` into block `into`'s
  // `written` fields (a shell, or ghost values written after a step), or left there (ghost values for a later
  // sweep) without writes. Built once; the field pointers, which change as the buffers swap, are refreshed by
  // `fresh` before each use.
  struct Beside {
    int from = 0, into = 0;
    const quellit::Passage* passage = nullptr;
    const lattice::Way* way = nullptr;
    std::vector<T>* values = nullptr;
    lattice::PassScratch<T>* work = nullptr;
    const Writes* writes = nullptr;
    std::vector<T*> given, written;
    Relaxed<T> relax;
  };
  struct State {
    std::vector<Buffer<T>> now, spare;
    std::int64_t time = 0;
    std::vector<T> shell, ghost;  // values for the parent's shell; values for this block's ghosts
    lattice::PassScratch<T> shell_work, ghost_work;
    // With heat: the seven heat fields and their spares, the momentum during the step and the heat's τ per node.
    std::vector<Buffer<T>> heat, heat_spare, carrying;
    std::array<std::vector<T>, 6> entered;
    // With heat in a nested mesh: the nine values the collision takes from other blocks, and the ghost nodes'
    // values of them for the first of the block's two steps: rows 11 on of the ghost values last written, kept by
    // trading buffers with `ghost` (none until its parent first passes them).
    std::vector<Buffer<T>> border;
    // Per node: bit 1 where the ghosts' writes set the border values, bit 2 where the children's shells do.
    std::vector<std::uint8_t> taken;
    std::vector<T> warm_ghosts;
    bool warmed = false, warm_finished = false;
    // With the bodies' heat and buoyancy: θ less the bodies' shares, and the velocity with its full pull for the
    // slip at the bodies' surfaces.
    std::vector<T> lifted;
    std::array<std::vector<T>, 3> pulled;
    // Where the parent's ghost values go in this block, and each child's shell values in it.
    Writes haunted;
    std::vector<Writes> shells;
    // Whether the sweep of the block's last step of two writes the ghosts' flow values as it stores its rows
    // (no flow sides, no node in two patches, no slip at bodies after the sweep), and where they go row by row.
    bool sweeps_ghosts = false;
    lattice::GhostRows ghost_rows;
    // Whether the block's sweep shares its parallel region with transfers that do not depend on it (no heat, no
    // flow sides but those the sweep writes itself, no slip at bodies after the sweep): the shells of its
    // children's children for their next steps, and with sweeps_ghosts in the first of two steps its own ghost
    // values for the second; the last block of a root step also the shells of the root's children.
    bool hosts = false;
    // Whether this block's ghost values for its next sweep, or its values for its parent's shell, were taken
    // already, in the region of an earlier sweep.
    bool ghosts_taken = false, shell_taken = false;
    // This block's transfers with its parent: its values for the parent's shell, its ghost values written into it,
    // and its ghost values left for its sweep.
    Beside shell_side, haunt_side, ghost_side;
  };
  struct Steps;  // the Blocks of Nested

  std::vector<T*> raw(std::vector<Buffer<T>>& set);
  Record<T> step(int number, bool first, bool last);
  // The heat's step of a block from its fields before the flow's step; its side heat into `record`.
  void heat_step(int number, bool first, Record<T>& record);
  // Rows that pass between nested blocks.
  Index rows() const { return heated() ? lattice::WARM_ROWS : lattice::PASSED_ROWS; }
  // Pointers to block `number`'s heat fields, or null without heat.
  std::vector<T*> warm(int number);
  // Values from block `from`'s fields `given` through `passage` into `values` (with heat its rows too), `then` as
  // lattice::passed calls it.
  void pass(int from, int into, const T* const* given, const quellit::Passage& passage, const lattice::Way& way,
            std::vector<T>& values, lattice::PassScratch<T>& work,
            const std::function<void(const lattice::Finish<T>*)>& then);
  // A transfer in its own parallel region, its values written as soon as they are complete.
  void transfer(Beside& t);
  // The write of a transfer's values into its receiving block, shared among the threads of the region that
  // computed them.
  static void write(const Beside& t, const lattice::Finish<T>* finish);
  void shell(int child);
  // A transfer with block `child`'s parent (`into_parent`: the child's values for the parent's shell, else the
  // parent's for the child's ghosts), writing along `writes` or, without, leaving its values.
  Beside beside(int child, bool into_parent, const Writes* writes);
  // `t` with the current field pointers of its blocks.
  Beside& fresh(Beside& t);
  // The sweep of one step with the transfers `beside` in its parallel region, one barrier at its end.
  void swept_beside(const lattice::StepSetup<T>& setup, const lattice::FieldsIn<T>& in,
                    const lattice::Shares<T>& shares, T* const* out, const lattice::Ghosts<T>* ghosts,
                    const std::vector<Beside*>& beside);
  void haunt(int child);
  // The child's ghost values from its parent now, finished, in its `ghost`, for the sweep.
  void ghost_values(int child);
  // With heat, once the child's ghost values are in place: the next ones go into the other buffer; `finished`
  // when its heat rows are finished already (else the scratch's warm_finish finishes them as they are written).
  void warmed(int child, bool finished);

  RunPlan plan_;
  Tree tree_;
  std::vector<State> states_;
  std::vector<lattice::StepSetup<T>> setups_;
  std::vector<calvex::Sides<T>> sides_;  // with heat: every block's thermal sides in the run's type
  std::vector<std::optional<BlockBodies<T>>> bodies_;
  std::vector<std::optional<BodyHeat<T>>> body_heat_;
  bool overlap_ = true;
  // The transfers beside the sweep under way (kept to spare its allocation).
  std::vector<Beside*> beside_;
  // The block that sweeps last in a root step, and the root's time at the end of the chunk under way.
  int final_ = 0;
  std::int64_t end_ = 0;
};

// Root steps of the next chunk after `done`: the least of `chunk`, the steps to the next stop beyond `done`
// (stops not beyond `done` and not below `steps` are ignored) and the steps left; at least 1.
std::int64_t next_count(std::int64_t done, std::int64_t steps, std::int64_t chunk, std::optional<std::int64_t> stop);

// "during steps A–B" (en dash) for a chunk of `count` root steps after `done`, counted from 1.
std::string during(std::int64_t done, std::int64_t count);

// The error text of the least of the blocks' stops (by step within the chunk, then by reason), or none:
// "{reason} {during}." and, when the reason concerns a refined region, the advice to give the body more room.
std::optional<std::string> stop_message(const std::vector<std::optional<BodyStop>>& stops, const std::string& during);

}  // namespace drovane::run
