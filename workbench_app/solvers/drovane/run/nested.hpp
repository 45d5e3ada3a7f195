// The order of the steps of nested blocks. A block of level L takes 2^L steps per root step: before a block steps
// it takes the shell values of each child (from the child at the same moment), after it each child gets its ghost
// values from the block's new state and takes two steps, the second of which writes them. Plain C++, no Python.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovane::run {

// The nesting of a run's blocks: per block number its level and its children, every parent before its children.
struct Tree {
  std::vector<int> level;
  std::vector<std::vector<int>> children;

  int finest() const {
    int top = 0;
    for (int l : level) top = l > top ? l : top;
    return top;
  }
  // `number`, then for each child in order everything inside it, depth first.
  std::vector<int> inside(int number) const {
    std::vector<int> out = {number};
    for (int child : children[static_cast<std::size_t>(number)])
      for (int n : inside(child)) out.push_back(n);
    return out;
  }
};

// What one step of one block reports: name → values (bodies × components, flattened), keys in sorted order.
template <class T>
using Record = std::map<std::string, std::vector<T>>;
// The records of a block and of every block inside it for one of its steps.
template <class T>
using Outputs = std::map<int, Record<T>>;

// Names whose value over a parent's step is the mean over the finer block's steps; the others keep the last.
inline bool averaged(std::string_view name) { return name == "force" || name == "side_heat" || name == "body_heat"; }

// The record of two successive steps as one: the mean of the averaged names, the later value of the others.
template <class T>
Record<T> reduced(const Record<T>& first, const Record<T>& second) {
  Record<T> out = second;
  for (auto& [name, values] : out)
    if (averaged(name)) {
      const std::vector<T>& a = first.at(name);
      for (std::size_t k = 0; k < values.size(); ++k) values[k] = (a[k] + values[k]) / T(2);
    }
  return out;
}

// The recursion of nested steps over `Blocks`, which provides, for block numbers:
//   void shell(int child)                          the child's values for its parent's shell, from the child now,
//                                                  in the parent's fields before the parent's next step
//   Record<T> step(int number, bool first, bool last)  one step of the block itself, its children's shells in its
//                                                  fields; when `last`, its own ghost values written after it
//   void ghosts(int child)                         the child's ghost values from its parent now
//   void haunt(int child)                          the child's ghost values written into it (the run's start)
template <class T, class Blocks>
class Nested {
 public:
  Nested(const Tree& tree, Blocks& blocks) : tree_(tree), blocks_(blocks) {}

  // One step of `number` and the two that each block inside it takes meanwhile; finer records reduced.
  Outputs<T> step(int number, bool first = false, bool last = false) {
    const auto& children = tree_.children[static_cast<std::size_t>(number)];
    for (int child : children) blocks_.shell(child);
    Outputs<T> out;
    out[number] = blocks_.step(number, first, last);
    for (int child : children) {
      blocks_.ghosts(child);
      auto [a, b] = twice(child, true);
      for (auto& [n, record] : b) out[n] = reduced(a.at(n), record);
    }
    return out;
  }

  // The two steps of `number`: with ghosts given, the first is flagged first and the second last.
  std::pair<Outputs<T>, Outputs<T>> twice(int number, bool ghosts) {
    Outputs<T> a = step(number, ghosts, false);
    Outputs<T> b = step(number, false, ghosts);
    return {std::move(a), std::move(b)};
  }

  // `count` root steps: pairs first, then one odd step; `record(outputs)` gets each root step's records (the
  // finer ones reduced) in order, and `between()` runs after every root step but the last, where nothing is half
  // done.
  template <class Sink, class Between>
  void advance(std::int64_t count, Sink&& record, Between&& between) {
    std::int64_t done = 0;
    for (std::int64_t p = 0; p < count / 2; ++p) {
      auto [a, b] = twice(0, false);
      record(std::move(a));
      between();
      record(std::move(b));
      done += 2;
      if (done < count) between();
    }
    if (count % 2 == 1) record(step(0));
  }

  // Every child's ghost values from its parent, parents first, so deeper blocks see their parent's new ghosts.
  void begin() {
    for (std::size_t number = 0; number < tree_.children.size(); ++number)
      for (int child : tree_.children[number]) {
        blocks_.ghosts(child);
        blocks_.haunt(child);
      }
  }

 private:
  const Tree& tree_;
  Blocks& blocks_;
};

}  // namespace drovane::run
