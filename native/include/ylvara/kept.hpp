// What a thread keeps from one step to the next: the answers of a costly search for the last few keys it asked
// about, and a buffer that is allocated once and then only grown. Declared `static thread_local` where they are
// used, so that threads never share one and no lock is needed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace ylvara {

// The values found for the last `Kept` keys, oldest dropped first. A nested run steps blocks of a few sizes in
// turn, so a handful of entries holds every shape it meets; a linear scan of them costs less than a hash.
template <class Key, class Value, std::size_t Kept = 16>
class Recent {
 public:
  static_assert(Kept > 0, "Recent keeps at least one entry");

  // The value remembered for `key`, or found(), remembered and returned when there is none.
  template <class Find>
  Value get(const Key& key, Find&& found) {
    for (const Entry& e : entries_)
      if (e.key == key) return e.value;
    Value value = std::forward<Find>(found)();
    if (entries_.size() >= Kept) entries_.erase(entries_.begin());
    entries_.push_back({key, value});
    return value;
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Key key;
    Value value;
  };
  std::vector<Entry> entries_;
};

// Room for at least `size` values of T from a 64-byte line on, kept from call to call. It only grows; room it
// grows into starts zero, and nothing is cleared again, so a caller reads only what it wrote first (or lanes it
// throws away). Growing drops what it held.
template <class T>
class LineBuffer {
 public:
  static constexpr std::size_t LINE = 64 / sizeof(T);
  static_assert(sizeof(T) <= 64 && 64 % sizeof(T) == 0, "a cache line holds whole values of T");

  T* at_least(std::size_t size) {
    if (values_.size() < size + LINE) values_.assign(size + LINE, T(0));
    const std::size_t past = reinterpret_cast<std::uintptr_t>(values_.data()) / sizeof(T) % LINE;
    return values_.data() + (LINE - past) % LINE;
  }

 private:
  std::vector<T> values_;
};

}  // namespace ylvara
