#include "drovane/run/run.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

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

// The nested stepping's view of the run.
template <class T>
struct Run<T>::Steps {
  Run& run;
  void shell(int child) { run.shell(child); }
  Record<T> step(int number, bool, bool last) { return run.step(number, last); }
  void ghosts(int child) { run.ghosts(child); }
  void haunt(int child) { run.haunt(child); }
};

template <class T>
Run<T>::Run(RunPlan plan) : plan_(std::move(plan)), tree_(plan_.tree()) {
  const bool own = plan_.smagorinsky != 0.0;
  for (const BlockPlan& b : plan_.blocks) {
    setups_.push_back(lattice::step_setup<T>(b.sides, own, b.tau(), nullptr));
    State s;
    const Index n = nodes_of(b.sides.grid);
    for (std::size_t k = 0; k < fields(); ++k) {
      s.now.push_back(buffer<T>(n));
      s.spare.push_back(buffer<T>(n));
    }
    if (b.back) s.shell.resize(static_cast<std::size_t>(lattice::PASSED_ROWS * b.back->size()));
    if (b.into) s.ghost.resize(static_cast<std::size_t>(lattice::PASSED_ROWS * b.into->size()));
    states_.push_back(std::move(s));
  }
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
void Run<T>::shell(int child) {
  State& c = states_[static_cast<std::size_t>(child)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(child)];
  const std::vector<T*> f = raw(c.now);
  lattice::passed(*b.back, f.data(), b.back_way, c.shell.data(), c.shell_work);
}

template <class T>
void Run<T>::ghosts(int child) {
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(child)];
  State& p = states_[static_cast<std::size_t>(b.parent)];
  const std::vector<T*> f = raw(p.now);
  State& c = states_[static_cast<std::size_t>(child)];
  lattice::passed(*b.into, f.data(), b.into_way, c.ghost.data(), c.ghost_work);
}

template <class T>
void Run<T>::haunt(int child) {
  State& s = states_[static_cast<std::size_t>(child)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(child)];
  std::vector<T*> f = raw(s.now);
  write_passed(f.data(), 10, b.sides.grid, b.region, true, b.ghost_targets, s.ghost.data(), b.into->size(),
               b.into->target_starts());
  if (fields() == 11) relax_at(f.data(), b.sides.grid, b.region, true, b.tau(), plan_.smagorinsky);
}

// One step of a block without bodies and heat: the children's shells into its fields, the streamed step into the
// spare buffers, which become the fields, the eddy viscosity of the new flux, and with `last` the ghost values.
template <class T>
Record<T> Run<T>::step(int number, bool last) {
  State& s = states_[static_cast<std::size_t>(number)];
  const BlockPlan& b = plan_.blocks[static_cast<std::size_t>(number)];
  const Grid& g = b.sides.grid;
  std::vector<T*> f = raw(s.now);
  for (std::size_t i = 0; i < b.children.size(); ++i) {
    const int child = b.children[i];
    const BlockPlan& c = plan_.blocks[static_cast<std::size_t>(child)];
    write_passed(f.data(), 10, g, b.inner[i].box, false, b.inner[i].targets,
                 states_[static_cast<std::size_t>(child)].shell.data(), c.back->size(), c.back->target_starts());
    if (fields() == 11) relax_at(f.data(), g, b.inner[i].box, false, b.tau(), plan_.smagorinsky);
  }
  lattice::FieldsIn<T> in;
  for (std::size_t k = 0; k < fields(); ++k) in.fields.push_back(f[k]);
  std::vector<T*> out = raw(s.spare);
  lattice::streamed(setups_[static_cast<std::size_t>(number)], in, lattice::Shares<T>{}, out.data());
  if (fields() == 11) relax_all(out.data(), g, b.tau(), plan_.smagorinsky);
  std::swap(s.now, s.spare);
  ++s.time;
  if (last) haunt(number);
  return {};
}

template <class T>
void Run<T>::begin() {
  Steps steps{*this};
  Nested<T, Steps>(tree_, steps).begin();
}

template <class T>
ChunkOutput<T> Run<T>::advance(std::int64_t count, const std::function<void()>& between) {
  Steps steps{*this};
  ChunkOutput<T> out = chunk_output<T>(states_.size());
  Nested<T, Steps>(tree_, steps).advance(count, [&](const Outputs<T>& step) { append(out, step); }, between);
  return out;
}

template <class T>
void Run<T>::release_views() {
  for (State& s : states_)
    for (auto* set : {&s.now, &s.spare})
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
