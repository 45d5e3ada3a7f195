/*
 * Joins the outputs that a run's chunks report per block into one array per quantity over the root
 * steps. Each quantity is read block by block, moved from the block's body order to the columns of
 * the sorted case numbers, and divided by the block's resolution and speed. Blocks are known by
 * their index in `blocks`, which must also be the key of their outputs in every chunk. Heat is
 * averaged over neighbouring steps only after the blocks have been put together.
 */
#include "drovane/run/histories.hpp"

#include <algorithm>
#include <numbers>
#include <stdexcept>

namespace drovane::run {

namespace {

// Names whose values are one number per body: no component axis.
bool per_body(const std::string& name) { return name == "body_heat" || name == "body_temperature"; }

// One output name of one block joined over the chunks: `done` rows of `width`.
template <class T>
std::vector<T> joined(const std::vector<ChunkSpans<T>>& history, int number, const std::string& name, Index done,
                      Index& width) {
  std::vector<T> out;
  // -1 means that no chunk has been read yet, so a width of 0 from the first chunk is still
  // compared with the later ones.
  width = -1;
  for (const ChunkSpans<T>& chunk : history) {
    const auto block = chunk.find(number);
    if (block == chunk.end()) throw std::invalid_argument("A chunk has no outputs of block " + std::to_string(number) + ".");
    const auto entry = block->second.find(name);
    if (entry == block->second.end())
      throw std::invalid_argument("A chunk's outputs of block " + std::to_string(number) + " have no " + name + ".");
    const OutputSpan<T>& span = entry->second;
    if (width >= 0 && span.width != width)
      throw std::invalid_argument("The chunks give " + name + " of block " + std::to_string(number) +
                                  " in different widths.");
    width = span.width;
    // The rows are copied, so the result does not depend on the memory that the spans point into.
    out.insert(out.end(), span.values, span.values + span.steps * span.width);
  }
  // Without chunks the width becomes 0, which passes the test below and gives an empty result.
  if (width < 0) width = 0;
  if (static_cast<Index>(out.size()) < done * width)
    throw std::invalid_argument("The chunks hold fewer steps of " + name + " than the run took.");
  // Rows beyond `done` are cut from the end: two chunks of 3 steps with width 6 hold 36 values,
  // and a run of 5 steps keeps 30.
  out.resize(static_cast<std::size_t>(done * width));
  return out;
}

}  // namespace

// Rows 2, 4, 8 become 2, 3, 6; going forwards would give 5.5 in the last row, as it would read the
// 3 already averaged. Zero or one row stays as it is.
template <class T>
void smooth(T* values, Index steps, Index width) {
  // Backwards, so that every row still sees the unsmoothed row before it.
  for (Index s = steps - 1; s >= 1; --s)
    for (Index k = 0; k < width; ++k) values[s * width + k] = (values[s * width + k] + values[(s - 1) * width + k]) / T(2);
}

template <class T>
Histories<T> histories(const std::vector<ChunkSpans<T>>& history, Index done, const std::vector<HistoryBlock>& blocks,
                       double time_step, bool heat) {
  Histories<T> out;
  HistoryEntry<T> side;
  if (heat) {
    side.name = "side_heat";
    side.shape = {done, 6};
    side.real.assign(static_cast<std::size_t>(done * 6), T(0));
    bool first = true;
    for (std::size_t n = 0; n < blocks.size(); ++n) {
      Index width = 0;
      const std::vector<T> values = joined(history, static_cast<int>(n), "side_heat", done, width);
      if (width != 6) throw std::invalid_argument("A block's side_heat needs six values per step.");
      // `joined` has cut the values to done * 6, so they match side.real one to one, and the
      // blocks add up to the domain's total.
      for (std::size_t k = 0; k < values.size(); ++k) side.real[k] = first ? values[k] : side.real[k] + values[k];
      first = false;
    }
    smooth(side.real.data(), done, 6);
  }
  HistoryEntry<T> time;
  time.name = "time";
  time.shape = {done};
  time.is_wide = true;
  // Row s - 1 holds the time after step s, so three steps of 0.5 give 0.5, 1.0 and 1.5.
  // Multiplying instead of adding up keeps rounding errors from growing with the step count.
  for (Index s = 1; s <= done; ++s) time.wide.push_back(static_cast<double>(s) * time_step);

  // The body axis: every block's bodies in block order, then columns in the order of their case numbers.
  std::vector<int> holders, all;
  // Diameters are read by body position further down, so the two lists must match before any of
  // that starts.
  for (std::size_t n = 0; n < blocks.size(); ++n)
    if (blocks[n].diameters.size() != blocks[n].numbers.size())
      throw std::invalid_argument("Block " + std::to_string(n) + " needs one diameter per body.");
  for (std::size_t n = 0; n < blocks.size(); ++n)
    if (!blocks[n].numbers.empty()) {
      holders.push_back(static_cast<int>(n));
      all.insert(all.end(), blocks[n].numbers.begin(), blocks[n].numbers.end());
    }
  // This return has to come before the names are gathered, because that reads holders.front().
  if (holders.empty()) {
    if (heat) {
      out.push_back(std::move(side));
      out.push_back(std::move(time));
    }
    return out;
  }
  const Index bodies = static_cast<Index>(all.size());
  std::vector<Index> column(all.size());  // column of the k-th body of the concatenation
  {
    std::vector<Index> order(all.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<Index>(k);
    // Sorts positions, not numbers. Being stable, it keeps equal case numbers in block order, each
    // with a column of its own.
    std::stable_sort(order.begin(), order.end(), [&](Index a, Index b) { return all[static_cast<std::size_t>(a)] < all[static_cast<std::size_t>(b)]; });
    // Inverts the order: case numbers 4, 0, 7 sort to positions 1, 0, 2 and so get columns 1, 0,
    // 2. Gaps in the numbers leave no empty columns.
    for (std::size_t c = 0; c < order.size(); ++c) column[static_cast<std::size_t>(order[c])] = static_cast<Index>(c);
  }

  // Names from the first chunk's outputs of the first block with bodies, sorted; force becomes coefficients.
  std::vector<std::string> names;
  if (history.empty()) {
    for (const char* name : {"displacement", "orientation", "spin", "velocity"}) names.emplace_back(name);
    if (heat) names.insert(names.begin(), {"body_heat", "body_temperature"});
  } else {
    // This block sets the names for all the others; a later block or chunk without one of them
    // makes `joined` throw.
    const auto block = history.front().find(holders.front());
    if (block == history.front().end())
      throw std::invalid_argument("A chunk has no outputs of block " + std::to_string(holders.front()) + ".");
    for (const auto& [name, span] : block->second)
      if (name != "side_heat" && name != "force") names.push_back(name);
  }
  // Added after the sorted names, so it stays last among the body entries; its values are read
  // from "force".
  names.push_back("coefficients");

  for (const std::string& name : names) {
    const bool coefficients = name == "coefficients";
    HistoryEntry<T> entry;
    entry.name = name;
    entry.is_wide = coefficients;
    Index components = -1;
    std::size_t first = 0;  // position of the block's first body in the concatenation
    for (int number : holders) {
      const HistoryBlock& b = blocks[static_cast<std::size_t>(number)];
      const Index count = static_cast<Index>(b.numbers.size());
      Index width = 0;
      const std::vector<T> values = joined(history, number, coefficients ? "force" : name, done, width);
      // `count` is not zero, since holders lists only blocks with bodies. A width of 6 for 2
      // bodies means 3 components, and a block of 3 bodies must then give 9.
      if (width % count != 0 || (components >= 0 && width / count != components))
        throw std::invalid_argument("The outputs of " + name + " do not hold the same values for every body.");
      // The first block fixes the components and sizes the array for the bodies of all blocks;
      // later blocks only fill in their own columns.
      if (components < 0) {
        components = width / count;
        entry.shape = per_body(name) && components == 1 ? std::vector<Index>{done, bodies}
                                                        : std::vector<Index>{done, bodies, components};
        (coefficients ? entry.wide.resize(static_cast<std::size_t>(done * bodies * components))
                      : entry.real.resize(static_cast<std::size_t>(done * bodies * components)));
      }
      // Held as T so that these divisions stay in the run's precision. With resolution 20 and
      // speed 0.1, a displacement of 10 becomes 0.5 and a spin of 0.01 becomes 2.
      const T resolution = static_cast<T>(b.resolution), speed = static_cast<T>(b.speed);
      for (Index p = 0; p < count; ++p) {
        const Index c = column[first + static_cast<std::size_t>(p)];
        const double d = b.diameters[static_cast<std::size_t>(p)] * b.resolution;
        // Half the squared speed times the area of the body's disc, at a density of 1. A speed of
        // 0.1 and a diameter of 20 nodes give 0.005 * 314.16, about 1.571.
        const double area = 0.5 * (b.speed * b.speed) * std::numbers::pi * (d * d) / 4.0;
        for (Index s = 0; s < done; ++s)
          for (Index k = 0; k < components; ++k) {
            const T v = values[static_cast<std::size_t>((s * count + p) * components + k)];
            // Source rows hold only this block's bodies, target rows those of all blocks. With 3
            // components, step 1, body 1 of 2 and component 2 is read at 11; for column 4 of 5 it
            // goes to 29.
            const std::size_t to = static_cast<std::size_t>((s * bodies + c) * components + k);
            if (coefficients)
              entry.wide[to] = static_cast<double>(v) / area;
            else if (name == "displacement")
              entry.real[to] = v / resolution;
            else if (name == "velocity")
              entry.real[to] = v / speed;
            else if (name == "spin")
              entry.real[to] = (v * resolution) / speed;
            else
              entry.real[to] = v;
          }
      }
      first += static_cast<std::size_t>(count);
    }
    // Waits until every block has filled its columns, because a row here spans all bodies.
    if (name == "body_heat") smooth(entry.real.data(), done, bodies * components);
    out.push_back(std::move(entry));
  }
  if (heat) out.push_back(std::move(side));
  out.push_back(std::move(time));
  return out;
}

template void smooth(float*, Index, Index);
template void smooth(double*, Index, Index);
template Histories<float> histories(const std::vector<ChunkSpans<float>>&, Index, const std::vector<HistoryBlock>&,
                                    double, bool);
template Histories<double> histories(const std::vector<ChunkSpans<double>>&, Index, const std::vector<HistoryBlock>&,
                                     double, bool);

}  // namespace drovane::run
