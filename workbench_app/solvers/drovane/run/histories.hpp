// The result of a run: the chunks' outputs joined over the root steps, bodies in the case's order, every quantity
// in the case's dimensionless units. Plain C++, no Python.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "drovane/lattice/sides.hpp"

namespace drovane::run {

using lattice::Index;

// One output of one block over one chunk: `steps` rows of `width` values (bodies × components), row-major.
template <class T>
struct OutputSpan {
  const T* values = nullptr;
  Index steps = 0;
  Index width = 0;
};
// A chunk's outputs: block number → output name → values. Names in sorted order, as the chunk reports them.
template <class T>
using ChunkSpans = std::map<int, std::map<std::string, OutputSpan<T>>>;

// A chunk record whose entries hold `values` (a contiguous container of T over the chunk's steps) and `width`, as
// spans that point into it.
template <class T, class Chunk>
ChunkSpans<T> spans_of(const Chunk& chunk) {
  ChunkSpans<T> out;
  for (const auto& [number, names] : chunk) {
    auto& block = out[number];
    for (const auto& [name, series] : names) {
      const Index width = static_cast<Index>(series.width);
      const Index size = static_cast<Index>(series.values.size());
      block[name] = {series.values.data(), width > 0 ? size / width : 0, width};
    }
  }
  return out;
}

// What the histories read of a block.
struct HistoryBlock {
  double resolution = 1.0;         // nodes per D
  double speed = 0.0;              // U in lattice units
  std::vector<int> numbers;        // case indices of the block's bodies, in its order
  std::vector<double> diameters;   // each body's diameter over D, same order
};

// One entry of the histories: its name, its shape (first axis the root steps) and its values, of the run's float
// type (`real`) or 64-bit (`wide`, when `is_wide`).
template <class T>
struct HistoryEntry {
  std::string name;
  std::vector<Index> shape;
  std::vector<T> real;
  std::vector<double> wide;
  bool is_wide = false;
};
// Entries in their order: body entries (sorted names, force replaced by coefficients at their end), then
// side_heat, then time; empty for a run without bodies and without heat.
template <class T>
using Histories = std::vector<HistoryEntry<T>>;

// In place over `steps` rows of `width`: every row after the first becomes the mean of itself and the row before.
template <class T>
void smooth(T* values, Index steps, Index width);

// The histories of a run of `done` root steps from its chunks' outputs in order. blocks[n] describes block n (the
// case has bodies when some block lists any); `time_step` is one root step over D/U. Throws std::invalid_argument
// when the outputs do not fit the blocks: a missing name, a width that is not whole per body, fewer steps than
// `done`.
template <class T>
Histories<T> histories(const std::vector<ChunkSpans<T>>& history, Index done, const std::vector<HistoryBlock>& blocks,
                       double time_step, bool heat);

}  // namespace drovane::run
