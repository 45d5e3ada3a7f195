// The bodies' stages of a 3D block step: each group's windows where its bodies are at the start of the step, the
// wall model's layers at fixed bodies and at the box walls, the coupling to the fluid, the loads and the held fluid
// from one set of window sums, one step of the motion, the contact correction, the push of the bodies' velocity
// changes and the walls' friction into the fluid, and after streaming the slip at fixed bodies' surfaces. Plain
// C++, no Python.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "drovane/bodies/coupling.hpp"
#include "drovane/bodies/ground.hpp"
#include "drovane/bodies/motion.hpp"
#include "drovane/bodies/skin.hpp"
#include "drovane/lattice/stream.hpp"
#include "drovane/model/windows.hpp"

namespace drovane::run {

// A group's columns in the run's type, as the group record holds them; per-body arrays have the bodies first.
template <class T>
struct GroupColumns {
  std::int64_t bodies = 0;
  std::array<std::int64_t, 3> window{};
  std::vector<T> radius, reach, mass, volume, inertia, inverse_inertia, stiffness, damping, angular, amplitude, axis,
      rotates, center, origin;
  std::vector<std::int32_t> code;
  bool turns = false;
  std::vector<T> samples, sample_start, sample_step;  // empty for spheres
  std::array<std::int64_t, 3> count{};                // the samples' node counts

  GroupView<T> view() const;
  bodies::MotionGroup<T> motion() const;
};

// A group's motion state: (B, 3) entries, the orientation (B, 4).
template <class T>
struct GroupState {
  std::vector<T> displacement, velocity, acceleration, residual, spin, spin_rate, orientation;

  explicit GroupState(std::int64_t bodies = 0);
  bodies::MotionState<T> writable();
  bodies::MotionRead<T> read() const;
};

// What a block's bodies need besides their groups.
template <class T>
struct BodySettings {
  std::vector<T> places, fractions;  // the surface law
  T gravity[3] = {0, 0, 0};          // lattice units of the block
  bool contacts = false;             // keep free bodies apart from each other and from solid sides
  double gap_fraction = 0.0, gap_nodes = 0.0;
  T walls_low[3] = {0, 0, 0}, walls_high[3] = {0, 0, 0};
  // The log-law wall model: skins at groups of fixed bodies, the ground model at the block's wall sides.
  bool wall_model = false;
  double stream[3] = {0, 0, 0};  // unit direction of the start flow, or zero
  double viscosity = 0.0, tau = 1.0;
  bool own_tau = false;          // every node carries its own relaxation time (field 10)
  lattice::BlockSides sides{};
};

// The 13 window sums of one group, per body in double, from the reaction −change × density: force (3), torque
// about the centre (3), the held solid fraction, and the six inertia sums s (|r|² δ − r rᵀ) in PAIRS order.
// Each body's sum runs over fixed tiles of its window in order, so it does not depend on the thread count.
inline constexpr int WINDOW_SUMS = 13;
template <class T>
void window_sums(const bodies::WindowView<T>& place, const T* change, const T* solid, const T* density,
                 const T* outside_mask, double* out);

// The bodies of one block: groups in group order with their states and working arrays.
template <class T>
class BlockBodies {
 public:
  BlockBodies(std::vector<GroupColumns<T>> groups, std::vector<GroupState<T>> states,
              std::vector<std::vector<int>> members, BodySettings<T> settings, std::array<std::int64_t, 3> grid);

  std::size_t groups() const { return groups_.size(); }
  std::int64_t count() const { return count_; }
  const GroupState<T>& state(std::size_t g) const { return states_[g]; }

  // Stages before streaming, on the block's velocity fields (changed in place by the push): windows, coupling,
  // loads and motion at step `time` (steps taken before this one), contacts. Fills the step's body outputs.
  void act(T* const velocity[3], const T* excess, std::int64_t time);
  // The modelled share of each wall side for streaming, from the last `act`.
  lattice::Shares<T> shares() const;
  // After streaming: the slip at fixed bodies' surfaces with the wall model, on the streamed fields `after`, from
  // the fields the step started from with the bodies' push in their velocity; its force joins the reported load.
  void slip(const T* const* fields, T* const* after);
  bool slips() const;
  // The wall model at the block's wall sides from the last `act`: empty without the model.
  const std::vector<bodies::GroundSide<T>>& grounds() const { return grounds_; }
  // The step's outputs in the block's body order: displacement, force, orientation, spin, velocity.
  void record(std::map<std::string, std::vector<T>>& out) const;

  // For the heat: group g's columns; its windows where its bodies are now (each body's window origin, the
  // positions along each axis (bodies, w_a), the distance to the surface (bodies, window)); what the last `act`
  // coupled there: the velocity change pushed into the fluid and the fluid's velocity before the push
  // (bodies, 3, window), the density (bodies, window).
  const GroupColumns<T>& columns(std::size_t g) const { return groups_[g]; }
  void locate(std::size_t g, std::int32_t* origin, T* const position[3], T* outside) const;
  struct Coupled {
    const T *change, *density, *before;
  };
  Coupled coupled(std::size_t g) const { return {work_[g].change.data(), work_[g].density.data(), work_[g].fluid.data()}; }
  // Values of every group's bodies (`width` each, group after group) in the block's body order.
  std::vector<T> in_block_order(const std::vector<T>& by_group, std::size_t width) const;

 private:
  struct Work {
    std::vector<std::int32_t> origin;
    std::array<std::vector<T>, 3> position;
    std::vector<T> outside, fluid, change, solid, density, force, torque, held, turning;
    std::unique_ptr<bodies::SkinData<T>> skin;  // the wall model's skin, for a group of fixed bodies
    std::vector<T> mask, modelled, share, rubbed;  // outside the body (B, W); per skin node; (B, W); (3, B, W)
  };
  void gather(std::size_t g);
  void push(std::size_t g, T* const velocity[3]) const;
  void keep_apart();
  void make_skin(std::size_t g);

  std::vector<GroupColumns<T>> groups_;
  std::vector<GroupState<T>> states_, next_;
  std::vector<int> order_;  // row in group order of each body in block order
  BodySettings<T> settings_;
  std::array<std::int64_t, 3> grid_;
  std::int64_t count_ = 0;
  std::vector<Work> work_;
  std::vector<T> reported_;  // (bodies, 3) in group order: the load the step reports
  std::vector<T> reach_, lightness_;
  std::vector<bodies::GroundSide<T>> grounds_;
  std::vector<std::size_t> rows_;  // first row in group order of each group
  const T* velocity_[3] = {nullptr, nullptr, nullptr};
  const T* excess_ = nullptr;
};

}  // namespace drovane::run
