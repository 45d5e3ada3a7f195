#include "drovane/run/run.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <utility>

#include "drovane/lattice/sweep.hpp"

namespace drovane::run {

Tree RunPlan::tree() const {
  Tree t;
  for (const BlockPlan& b : blocks) {
    t.level.push_back(b.level);
    t.children.push_back(b.children);
  }
  return t;
}

template <class T>
ChunkOutput<T> chunk_output(std::size_t blocks) {
  ChunkOutput<T> out;
  for (std::size_t n = 0; n < blocks; ++n) out[static_cast<int>(n)];
  return out;
}

template <class T>
void append(ChunkOutput<T>& out, const Outputs<T>& step) {
  for (const auto& [number, record] : step)
    for (const auto& [name, values] : record) {
      Series<T>& s = out[number][name];
      s.width = values.size();
      s.values.insert(s.values.end(), values.begin(), values.end());
    }
}

// The nested stepping's view of the run. A child's ghost values are taken from its parent when they are written
// (after the child's last step, or at the start), not when the nesting asks for them: nothing writes the parent's
// fields in between, so they are the same values, and the transfer and the write share one parallel region.
template <class T>
struct Run<T>::Steps {
  Run& run;
  void shell(int child) { run.shell(child); }
  Record<T> step(int number, bool first, bool last) { return run.step(number, first, last); }
  void ghosts(int) {}
  void haunt(int child) { run.haunt(child); }
};

template <class T>
Run<T>::Run(RunPlan plan) : plan_(std::move(plan)), tree_(plan_.tree()) {
  const bool own = plan_.smagorinsky != 0.0;
  for (const BlockPlan& b : plan_.blocks) {
    const bool lifts = b.heat && b.heat->constants.lifts();
    setups_.push_back(lattice::step_setup<T>(b.sides, own, b.tau(), lifts ? &b.heat->constants.lift : nullptr));
    State s;
    const Index n = nodes_of(b.sides.grid);
    for (std::size_t k = 0; k < fields(); ++k) {
      s.now.push_back(buffer<T>(n));
      s.spare.push_back(buffer<T>(n));
    }
    if (b.heat) {
      for (int k = 0; k < 7; ++k) {
        s.heat.push_back(buffer<T>(n));
        s.heat_spare.push_back(buffer<T>(n));
      }
      for (std::size_t k = 0; k < (own ? 4u : 3u); ++k) s.carrying.push_back(buffer<T>(n));
      sides_.emplace_back(b.heat->constants.rules, b.heat->constants.share);
      if (b.into || !b.children.empty())
        for (int k = 0; k < 9; ++k) s.border.push_back(buffer<T>(n));
    }
    const Index rows = b.heat ? lattice::WARM_ROWS : lattice::PASSED_ROWS;
    if (b.back) s.shell.resize(static_cast<std::size_t>(rows * b.back->size()));
    if (b.into) {
      s.ghost.resize(static_cast<std::size_t>(rows * b.into->size()));
      if (b.heat) s.warm_ghosts.resize(s.ghost.size());
      s.haunted = writes_of(b.sides.grid, b.region, true, b.ghost_targets, b.into->target_starts());
      s.sweeps_ghosts = s.haunted.single && setups_.back().flows.empty();
      if (s.sweeps_ghosts) s.ghost_rows = ghost_rows(b.sides.grid, s.haunted);
    }
    // Flow sides across one axis are written by the sweep itself; others in a pass after it.
    s.hosts = !b.heat && (setups_.back().flows.empty() || lattice::flows_in_sweep(setups_.back()));
    for (std::size_t i = 0; i < b.children.size(); ++i) {
      const BlockPlan& c = plan_.blocks[static_cast<std::size_t>(b.children[i])];
      s.shells.push_back(writes_of(b.sides.grid, b.inner[i].box, false, b.inner[i].targets, c.back->target_starts()));
    }
    states_.push_back(std::move(s));
  }
  bodies_.resize(states_.size());
  body_heat_.resize(states_.size());
  for (std::size_t number = 1; number < states_.size(); ++number) {
    const int child = static_cast<int>(number);
    State& c = states_[number];
    const BlockPlan& b = plan_.blocks[number];
    if (b.parent < 0) continue;
    const State& parent = states_[static_cast<std::size_t>(b.parent)];
    const std::vector<int>& siblings = plan_.blocks[static_cast<std::size_t>(b.parent)].children;
    const auto i = std::find(siblings.begin(), siblings.end(), child) - siblings.begin();
    if (b.back) c.shell_side = beside(child, true, &parent.shells[static_cast<std::size_t>(i)]);
    if (b.into) {
      c.haunt_side = beside(child, false, &c.haunted);
      c.ghost_side = beside(child, false, nullptr);
    }
  }
  while (!tree_.children[static_cast<std::size_t>(final_)].empty())
    final_ = tree_.children[static_cast<std::size_t>(final_)].back();
}

template <class T>
void Run<T>::set_bodies(int number, BlockBodies<T> bodies) {
  // The slip at the bodies' surfaces writes the streamed fields after the sweep, where the ghost values must come
  // after it.
  if (bodies.slips()) {
    State& s = states_.at(static_cast<std::size_t>(number));
    s.sweeps_ghosts = false;
    s.hosts = false;
  }
  bodies_.at(static_cast<std::size_t>(number)).emplace(std::move(bodies));
}

template <class T>
const BlockBodies<T>* Run<T>::bodies(int number) const {
  const auto& b = bodies_.at(static_cast<std::size_t>(number));
  return b ? &*b : nullptr;
}

template <class T>
void Run<T>::set_body_heat(int number, BodyHeat<T> heat) {
  body_heat_.at(static_cast<std::size_t>(number)).emplace(std::move(heat));
}

template <class T>
void Run<T>::shown(int number, T* out) {
  const T* heat = states_.at(static_cast<std::size_t>(number)).heat[0].get();
  std::optional<BodyHeat<T>>& warm = body_heat_[static_cast<std::size_t>(number)];
  if (warm) return warm->shown(heat, out);
  std::copy(heat, heat + nodes_of(plan_.blocks[static_cast<std::size_t>(number)].sides.grid), out);
}

template <class T>
std::vector<T*> Run<T>::raw(std::vector<Buffer<T>>& set) {
  std::vector<T*> out;
  for (Buffer<T>& b : set) out.push_back(b.get());
  return out;
}

template <class T>
std::vector<T*> Run<T>::pointers(int number) {
  return raw(states_[static_cast<std::size_t>(number)].now);
}

template <class T>
void Run<T>::start_uniform(int number, const std::array<double, 3>& velocity) {
  State& s = states_[static_cast<std::size_t>(number)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(number)];
  const Index n = nodes_of(b.sides.grid);
  for (std::size_t k = 0; k < 10; ++k) {
    const T value = k >= 1 && k <= 3 ? T(velocity[k - 1]) : T(0);
    T* f = s.now[k].get();
#pragma omp parallel for schedule(static)
    for (Index i = 0; i < n; ++i) f[i] = value;
  }
  if (fields() == 11) relax_all(raw(s.now).data(), b.sides.grid, b.tau(), plan_.smagorinsky);
}

template <class T>
void Run<T>::start_given(int number, const T* excess, const T* const* velocity) {
  State& s = states_[static_cast<std::size_t>(number)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(number)];
  const Grid& g = b.sides.grid;
  const Index n = nodes_of(g);
  std::copy(excess, excess + n, s.now[0].get());
  for (std::size_t a = 0; a < 3; ++a) std::copy(velocity[a], velocity[a] + n, s.now[1 + a].get());
  std::array<bool, 3> wraps{};
  for (std::size_t a = 0; a < 3; ++a)
    wraps[a] = b.sides.sides[2 * a].kind == lattice::Kind::periodic && !b.sides.joined[2 * a];
  std::vector<T*> f = raw(s.now);
  const T* u[3] = {f[1], f[2], f[3]};
  start_flux(u, g, wraps, b.tau(), f.data() + 4);
  if (fields() == 11) relax_all(f.data(), g, b.tau(), plan_.smagorinsky);
}

template <class T>
void Run<T>::start_heat() {
  for (std::size_t number = 0; number < states_.size(); ++number) {
    State& s = states_[number];
    if (!plan_.blocks[number].heat) continue;
    std::vector<T*> h = raw(s.heat);
    if (body_heat_[number])
      body_heat_[number]->start(h.data());
    else
      calvex::start_fields(plan_.blocks[number].heat->constants, h.data());
  }
}

template <class T>
std::vector<T*> Run<T>::warm(int number) {
  return raw(states_[static_cast<std::size_t>(number)].heat);
}

// The heat's step: the momentum during the step and the heat's τ, with values from other blocks (the ghosts' in
// the first of two steps, the children's in their shells) the nine border values, then the fused heat step.
template <class T>
void Run<T>::heat_step(int number, bool first, Record<T>& record) {
  State& s = states_[static_cast<std::size_t>(number)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(number)];
  const HeatPlan& plan = *b.heat;
  const std::vector<T*> f = raw(s.now), h = raw(s.heat), carry = raw(s.carrying);
  std::vector<T*> out = raw(s.heat_spare);
  const std::optional<BlockBodies<T>>& held = bodies_[static_cast<std::size_t>(number)];
  std::optional<BodyHeat<T>>& warm = body_heat_[static_cast<std::size_t>(number)];
  static const std::vector<bodies::GroundSide<T>> no_walls;
  // θ, and the θ that buoyancy lifts: less the bodies' shares of their nodes.
  const T* theta = warm ? warm->theta(h[0]) : h[0];
  const T* lifted = theta;
  if (warm && plan.constants.lifts()) {
    s.lifted.resize(static_cast<std::size_t>(nodes_of(b.sides.grid)));
    warm->lifted(theta, s.lifted.data());
    lifted = s.lifted.data();
  }
  // Without bodies that hold heat and without the wall model the collision works out the momentum from the flow
  // as it reads it; else it is written first.
  const std::vector<bodies::GroundSide<T>>& grounds = held ? held->grounds() : no_walls;
  const T* excess = !warm && grounds.empty() ? f[0] : nullptr;
  if (!excess) heat_momentum<T>(plan, f.data(), lifted, grounds, carry.data());
  const T* tau_nodes = nullptr;
  if (fields() == 11) {
    heat_relaxation<T>(plan, f[10], b.tau(), carry[3]);
    tau_nodes = carry[3];
  }
  const T tau_one = plain_heat_relaxation<T>(plan);
  const std::vector<const T*> fields_in(h.begin(), h.end());
  const std::vector<const T*> momentum = excess ? std::vector<const T*>{f[1], f[2], f[3]}
                                                : std::vector<const T*>(carry.begin(), carry.begin() + 3);
  const bool haunting = first && s.warmed;
  std::vector<T*> nine;
  Taken marked;
  if (haunting || !b.children.empty()) {
    nine = raw(s.border);
    // Bodies that hold heat read every node's values; without them the collision works out its own where no
    // other block's are written.
    if (warm) {
      heat_border<T>(plan, fields_in.data(), theta, momentum.data(), tau_nodes, tau_one, nine.data());
    } else {
      if (s.taken.empty()) {
        s.taken.assign(static_cast<std::size_t>(nodes_of(b.sides.grid)), 0);
        mark_written(s.haunted, 1, s.taken.data());
        for (const Writes& shell : s.shells) mark_written(shell, 2, s.taken.data());
      }
      marked = {s.taken.data(), static_cast<std::uint8_t>((haunting ? 1 : 0) | (b.children.empty() ? 0 : 2))};
    }
    // The heat's rows of the values as the transfers left them, finished as they are written: the scratch of
    // each transfer keeps its heat mismatch until the passage is used again, after this step.
    const Index ghosts = haunting ? b.into->size() : 0;
    if (haunting) {
      const lattice::Finish<T> finish = lattice::warm_finish(*b.into, b.into_way, s.ghost_work);
      write_passed(nine.data(), 9, s.haunted, s.warm_ghosts.data() + 11 * ghosts, ghosts, Relaxed<T>{},
                   s.warm_finished ? nullptr : &finish);
    }
    for (std::size_t i = 0; i < b.children.size(); ++i) {
      const State& c = states_[static_cast<std::size_t>(b.children[i])];
      const BlockPlan& child = plan_.blocks[static_cast<std::size_t>(b.children[i])];
      const Index places = child.back->size();
      const lattice::Finish<T> finish = lattice::warm_finish(*child.back, child.back_way, c.shell_work);
      write_passed(nine.data(), 9, s.shells[i], c.shell.data() + 11 * places, places, Relaxed<T>{}, &finish);
    }
  }
  const std::vector<const T*> border(nine.begin(), nine.end());
  const T* const* taken = border.empty() ? nullptr : border.data();
  const calvex::Sides<T>& sides = sides_[static_cast<std::size_t>(number)];
  if (warm) {
    const T* const velocity[3] = {f[1], f[2], f[3]};
    warm->step(plan, sides, *held, fields_in.data(), theta, momentum.data(), tau_nodes, tau_one, taken, velocity,
               plan.constants.lifts() ? lifted : nullptr, out.data(), s.entered);
    warm->record(*held, record);
  } else {
    run::heat_step<T>(plan, sides, fields_in.data(), momentum.data(), tau_nodes, tau_one, taken, out.data(),
                      s.entered, excess, marked);
  }
  const std::array<T, 6> entered = side_heat<T>(plan, b.region, s.entered);
  record["side_heat"] = std::vector<T>(entered.begin(), entered.end());
}

// Values from block `from` through `passage` into `values`, written by the passage's threads into block `into`'s
// fields as soon as they are complete (`then`).
template <class T>
void Run<T>::pass(int from, int into, const T* const* given, const quellit::Passage& passage,
                  const lattice::Way& way, std::vector<T>& values, lattice::PassScratch<T>& work,
                  const std::function<void(const lattice::Finish<T>*)>& then) {
  if (!heated())
    return lattice::passed(passage, given, way, values.data(), work, static_cast<const T* const*>(nullptr),
                           lattice::WarmWay{}, then);
  const std::vector<T*> h = warm(from);
  const lattice::WarmWay warm_way{&plan_.blocks[static_cast<std::size_t>(from)].heat->constants,
                                  &plan_.blocks[static_cast<std::size_t>(into)].heat->constants};
  lattice::passed(passage, given, way, values.data(), work, h.data(), warm_way, then);
}

template <class T>
typename Run<T>::Beside Run<T>::beside(int child, bool into_parent, const Writes* writes) {
  State& c = states_[static_cast<std::size_t>(child)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(child)];
  Beside t;
  t.from = into_parent ? child : b.parent;
  t.into = into_parent ? b.parent : child;
  t.passage = into_parent ? b.back.get() : b.into.get();
  t.way = into_parent ? &b.back_way : &b.into_way;
  t.values = into_parent ? &c.shell : &c.ghost;
  t.work = into_parent ? &c.shell_work : &c.ghost_work;
  t.writes = writes;
  t.given.resize(fields());
  if (writes) {
    // The ten flow fields, with heat the node heat (the row after them), with the turbulence model relaxed where
    // written.
    t.written.resize(heated() ? 11 : 10);
    if (fields() == 11) t.relax = {nullptr, plan_.blocks[static_cast<std::size_t>(t.into)].tau(), plan_.smagorinsky};
  }
  return t;
}

template <class T>
typename Run<T>::Beside& Run<T>::fresh(Beside& t) {
  const State& giver = states_[static_cast<std::size_t>(t.from)];
  for (std::size_t k = 0; k < t.given.size(); ++k) t.given[k] = giver.now[k].get();
  if (t.writes) {
    State& taker = states_[static_cast<std::size_t>(t.into)];
    for (std::size_t k = 0; k < 10; ++k) t.written[k] = taker.now[k].get();
    if (heated()) t.written[10] = taker.heat[0].get();
    if (fields() == 11) t.relax.field = taker.now[10].get();
  }
  return t;
}

template <class T>
void Run<T>::write(const Beside& t, const lattice::Finish<T>* finish) {
  write_passed_shared(t.written.data(), static_cast<Index>(t.written.size()), *t.writes, t.values->data(),
                      t.passage->size(), t.relax, finish);
}

template <class T>
void Run<T>::transfer(Beside& t) {
  fresh(t);
  pass(t.from, t.into, t.given.data(), *t.passage, *t.way, *t.values, *t.work,
       [&t](const lattice::Finish<T>* finish) { write(t, finish); });
}

// The child's values for its parent's shell, from the child now; nothing reads the parent's fields before its
// step. Taken already when an earlier sweep's region wrote them (nothing has changed the child or the parent
// since).
template <class T>
void Run<T>::shell(int child) {
  State& c = states_[static_cast<std::size_t>(child)];
  if (c.shell_taken) {
    c.shell_taken = false;
    return;
  }
  transfer(c.shell_side);
}

// One region: the sweep's units, handed out as threads come free, and after them each transfer's stages, which
// no unit waits for; the region's end is the one barrier. Every buffer is sized before the threads start.
template <class T>
void Run<T>::swept_beside(const lattice::StepSetup<T>& setup, const lattice::FieldsIn<T>& in,
                          const lattice::Shares<T>& shares, T* const* out, const lattice::Ghosts<T>* ghosts,
                          const std::vector<Beside*>& beside) {
  lattice::check_swept(setup, shares, 0, ghosts);
  bool threaded = lattice::swept_threaded(setup);
  for (Beside* t : beside) {
    fresh(*t);
    lattice::passed_ready(*t->passage, *t->work, false);
    threaded = threaded || lattice::passed_threaded(*t->passage, false);
  }
#pragma omp parallel if (threaded)
  {
    lattice::swept_shared(setup, in, shares, out, 0, ghosts);
    for (const Beside* t : beside) {
      std::function<void(const lattice::Finish<T>*)> then;
      if (t->writes) then = [t](const lattice::Finish<T>* finish) { write(*t, finish); };
      lattice::passed_shared<T>(*t->passage, t->given.data(), *t->way, t->values->data(), *t->work, nullptr, {},
                                then);
    }
  }
}

// The child's ghost values from its parent now, written into its ghost nodes.
template <class T>
void Run<T>::haunt(int child) {
  State& s = states_[static_cast<std::size_t>(child)];
  transfer(s.haunt_side);
  warmed(child, false);
}

template <class T>
void Run<T>::warmed(int child, bool finished) {
  if (!heated()) return;
  // What the ghosts' first collision takes from the parent: the next ghost values go into the other buffer.
  State& s = states_[static_cast<std::size_t>(child)];
  std::swap(s.ghost, s.warm_ghosts);
  s.warmed = true;
  s.warm_finished = finished;
}

template <class T>
void Run<T>::ghost_values(int child) {
  Beside& t = fresh(states_[static_cast<std::size_t>(child)].ghost_side);
  // Finished in place by the transfer itself, in its own parallel region, whole patches at a time, rather than row
  // by row of the sweep in runs of a node or two.
  pass(t.from, t.into, t.given.data(), *t.passage, *t.way, *t.values, *t.work, {});
}

// One step of a block, its children's shells already written into its fields as they were taken: the bodies'
// stages on its velocity, with heat the heat's step from the fields as they are then, the streamed step (with
// buoyancy from the temperature) into the spare buffers, which become the fields, the eddy viscosity of the new
// flux, and with `last` the ghost values.
// A block with bodies reports their outputs, with heat its side heat.
template <class T>
Record<T> Run<T>::step(int number, bool first, bool last) {
  State& s = states_[static_cast<std::size_t>(number)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(number)];
  const Grid& g = b.sides.grid;
  std::vector<T*> f = raw(s.now);
  std::optional<BlockBodies<T>>& bodies = bodies_[static_cast<std::size_t>(number)];
  if (bodies) bodies->act(f.data() + 1, f[0], s.time);
  Record<T> record;
  if (b.heat) heat_step(number, first, record);
  const lattice::StepSetup<T>& setup = setups_[static_cast<std::size_t>(number)];
  lattice::FieldsIn<T> in;
  for (std::size_t k = 0; k < fields(); ++k) in.fields.push_back(f[k]);
  const bool warm = body_heat_[static_cast<std::size_t>(number)].has_value();
  // θ before the heat's step, less the bodies' shares where they hold heat.
  if (setup.lifted) in.fields.push_back(warm ? s.lifted.data() : s.heat[0].get());
  std::vector<T*> out = raw(s.spare);
  // In the last of two steps the parent's values for the ghosts, taken now (its fields do not change meanwhile),
  // are written by the sweep as it stores each row, in place of a write over the stored rows after it; with the
  // turbulence model the relaxation of every node after the sweep gives the ghosts their 1/τ too.
  const bool sweeping = last && s.sweeps_ghosts;
  lattice::Ghosts<T> ghosts;
  if (sweeping) {
    if (!s.ghosts_taken) ghost_values(number);
    s.ghosts_taken = false;
    ghosts = {&s.ghost_rows, s.ghost.data(), b.into->size(), nullptr};
  }
  // Transfers that this sweep neither reads nor changes, in its region: in the first of two steps the ghost
  // values for the second (the parent's fields do not change until both are done); the shells of the children's
  // children for the children's next steps (nothing touches either block until then).
  // In the last sweep of a root step that another follows in this chunk, the shells of the root's children for
  // that step (their last steps are done; nothing touches them or the root until then).
  std::vector<Beside*>& beside = beside_;
  beside.clear();
  if (overlap_ && s.hosts) {
    if (first && !last && s.sweeps_ghosts) {
      beside.push_back(&s.ghost_side);
      s.ghosts_taken = true;
    }
    auto take_shell = [&](int child) {
      State& c = states_[static_cast<std::size_t>(child)];
      beside.push_back(&c.shell_side);
      c.shell_taken = true;
    };
    for (int child : b.children)
      for (int inner : plan_.blocks[static_cast<std::size_t>(child)].children) take_shell(inner);
    const std::int64_t steps = std::int64_t(1) << b.level;
    if (number == final_ && (s.time + 1) % steps == 0 && states_[0].time < end_)
      for (int child : plan_.blocks[0].children)
        if (child != number) take_shell(child);
  }
  const lattice::Shares<T> shares = bodies ? bodies->shares() : lattice::Shares<T>{};
  // Where the block hosts, the streamed step is the sweep alone.
  if (!beside.empty())
    swept_beside(setup, in, shares, out.data(), sweeping ? &ghosts : nullptr, beside);
  else
    lattice::streamed(setup, in, shares, out.data(), sweeping ? &ghosts : nullptr);
  if (bodies && bodies->slips()) {
    // The slip sees the velocity as the collision used it: with the full buoyancy pull.
    std::vector<T*> slid = f;
    if (warm && setup.lifted) {
      const Index n = nodes_of(g);
      for (std::size_t a = 0; a < 3; ++a) {
        const T pull = static_cast<T>(b.heat->constants.lift[a]);
        if (pull == T(0)) continue;
        std::vector<T>& u = s.pulled[a];
        u.resize(static_cast<std::size_t>(n));
        const T* v = f[1 + a];
        const T* lifted = s.lifted.data();
#pragma omp parallel for schedule(static) if (n > THREADED)
        for (Index i = 0; i < n; ++i) u[static_cast<std::size_t>(i)] = v[i] + pull * lifted[i];
        slid[1 + a] = u.data();
      }
    }
    bodies->slip(slid.data(), out.data());
  }
  if (fields() == 11) relax_all(out.data(), g, b.tau(), plan_.smagorinsky);
  std::swap(s.now, s.spare);
  if (b.heat) std::swap(s.heat, s.heat_spare);
  ++s.time;
  if (sweeping && heated()) {
    // The node heat of the ghosts (row 10 of the values, written as it stands).
    T* heat = s.heat[0].get();
    write_passed(&heat, 1, s.haunted, s.ghost.data() + lattice::PASSED_ROWS * b.into->size(), b.into->size());
  }
  if (sweeping) warmed(number, true);
  else if (last) haunt(number);
  if (bodies) bodies->record(record);
  return record;
}

template <class T>
void Run<T>::begin() {
  for (State& s : states_) s.ghosts_taken = s.shell_taken = false;
  Steps steps{*this};
  Nested<T, Steps>(tree_, steps).begin();
}

template <class T>
ChunkOutput<T> Run<T>::advance(std::int64_t count, const std::function<void()>& between) {
  // Nothing is taken ahead across a chunk's start, even after a chunk that stopped in the middle of a step.
  for (State& s : states_) s.ghosts_taken = s.shell_taken = false;
  end_ = states_[0].time + count;
  Steps steps{*this};
  ChunkOutput<T> out = chunk_output<T>(states_.size());
  Nested<T, Steps>(tree_, steps).advance(count, [&](const Outputs<T>& step) { append(out, step); }, between);
  return out;
}

template <class T>
void Run<T>::release_views() {
  for (State& s : states_)
    for (auto* set : {&s.now, &s.spare, &s.heat, &s.heat_spare})
      for (Buffer<T>& b : *set)
        if (b.use_count() > 1) {
          const Index n = nodes_of(plan_.blocks[static_cast<std::size_t>(&s - states_.data())].sides.grid);
          Buffer<T> fresh = buffer<T>(n);
          if (set == &s.now) std::copy(b.get(), b.get() + n, fresh.get());
          b = std::move(fresh);
        }
}

std::int64_t next_count(std::int64_t done, std::int64_t steps, std::int64_t chunk, std::optional<std::int64_t> stop) {
  std::int64_t count = std::min(chunk, steps - done);
  if (stop && *stop > done) count = std::min(count, *stop - done);
  return std::max<std::int64_t>(count, 1);
}

std::optional<std::string> stop_message(const std::vector<std::optional<BodyStop>>& stops, const std::string& during) {
  std::optional<BodyStop> least;
  for (const std::optional<BodyStop>& stop : stops)
    if (stop && (!least || *stop < *least)) least = stop;
  if (!least) return std::nullopt;
  const std::string advice =
      least->reason.find("refined region") != std::string::npos
          ? " A body cannot move from one level of a refined mesh to another. Give it a larger region, or use an "
            "even mesh."
          : "";
  return least->reason + " " + during + "." + advice;
}

std::string during(std::int64_t done, std::int64_t count) {
  return "during steps " + std::to_string(done + 1) + "\u2013" + std::to_string(done + count);
}

template class Run<float>;
template class Run<double>;
template ChunkOutput<float> chunk_output<float>(std::size_t);
template ChunkOutput<double> chunk_output<double>(std::size_t);
template void append<float>(ChunkOutput<float>&, const Outputs<float>&);
template void append<double>(ChunkOutput<double>&, const Outputs<double>&);

}  // namespace drovane::run
