// Planes of slabs of a grid shared among the threads of a sweep: each thread starts on a span of planes of a slab
// and, when it runs out, takes the far half of the largest span another thread has left. A sweep that marches
// along the planes of its span with a buffer of the planes around it pays for the planes beside each span once
// per span: few spans, cut only where a thread would otherwise wait, keep that cost low and leave no thread idle
// while another has planes to go.
#pragma once

#include <omp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ylvara {

// Planes x0 to x1 − 1 of slab `slab`, packed into one word so that a span can be cut while it is swept.
struct Span {
  std::int64_t slab, x0, x1;
};
inline constexpr int SPAN_BITS = 22;
inline constexpr std::uint64_t SPAN_MASK = (std::uint64_t{1} << SPAN_BITS) - 1;
inline std::uint64_t packed(const Span& s) {
  return static_cast<std::uint64_t>(s.slab) << (2 * SPAN_BITS) | static_cast<std::uint64_t>(s.x0) << SPAN_BITS |
         static_cast<std::uint64_t>(s.x1);
}
inline Span unpacked(std::uint64_t w) {
  return {static_cast<std::int64_t>(w >> (2 * SPAN_BITS)), static_cast<std::int64_t>(w >> SPAN_BITS & SPAN_MASK),
          static_cast<std::int64_t>(w & SPAN_MASK)};
}

// Which planes the calling thread sweeps, asked plane by plane in order: those before a fixed end, or, with
// `span`, each plane it takes from the front of its span before another thread takes the rest. `end` is the end
// last seen.
struct Claim {
  std::atomic<std::uint64_t>* span = nullptr;
  std::int64_t end = 0;
  bool operator()(std::int64_t x) {
    if (!span) return x < end;
    std::uint64_t w = span->load(std::memory_order_relaxed);
    for (;;) {
      const Span now = unpacked(w);
      end = now.x1;
      if (x >= now.x1) return false;
      if (span->compare_exchange_weak(w, packed({now.slab, x + 1, now.x1}), std::memory_order_relaxed)) return true;
    }
  }
};

// Planes a span must have left for another thread to take half of them, and the most threads that share spans.
inline constexpr std::int64_t STOLEN_FEWEST = 4;
inline constexpr int TEAM_MOST = 256;

// Whether `threads` threads can share the planes of `slabs` slabs of nx planes as spans.
inline bool spans_shared(std::int64_t nx, std::int64_t slabs, std::int64_t threads) {
  return threads > 1 && threads <= TEAM_MOST && nx >= 2 * STOLEN_FEWEST && nx <= static_cast<std::int64_t>(SPAN_MASK) &&
         slabs >= 1 && slabs < (std::int64_t{1} << 20);
}

namespace spans_detail {

// What the threads of one sweep share: the first spans not yet taken, and each thread's span. The last thread to
// finish leaves it as it found it for the next sweep with the same key.
struct Team {
  struct alignas(64) Slot {
    std::atomic<std::uint64_t> span{0};
  };
  const void* key = nullptr;
  int arrived = 0;  // threads of the sweep that found it (under the lock of Teams)
  std::atomic<std::int64_t> next{0}, published{0};
  std::atomic<int> left{0};
  std::array<Slot, TEAM_MOST> slots;
};

// The team of a sweep by its key, which no other sweep uses meanwhile (sweeps into the same output are separated
// by the end of a parallel region).
class Teams {
 public:
  Team& arrive(const void* key) {
    const std::lock_guard<std::mutex> hold(lock_);
    Team* free = nullptr;
    for (const auto& t : teams_) {
      if (t->key == key && t->arrived > 0) {
        ++t->arrived;
        return *t;
      }
      if (t->arrived == 0 && (!free || t->key == key)) free = t.get();
    }
    if (!free) free = teams_.emplace_back(std::make_unique<Team>()).get();
    free->key = key;
    free->arrived = 1;
    return *free;
  }
  void leave(Team& t, int threads) {
    if (t.left.fetch_add(1, std::memory_order_acq_rel) + 1 < threads) return;
    const std::lock_guard<std::mutex> hold(lock_);
    t.next.store(0, std::memory_order_relaxed);
    t.published.store(0, std::memory_order_relaxed);
    t.left.store(0, std::memory_order_relaxed);
    for (int k = 0; k < threads; ++k) t.slots[static_cast<std::size_t>(k)].span.store(0, std::memory_order_relaxed);
    t.arrived = 0;
  }

 private:
  std::mutex lock_;
  std::vector<std::unique_ptr<Team>> teams_;
};
inline Teams& teams() {
  static Teams t;
  return t;
}

// The far half of the largest span of the team's first `threads` threads with at least STOLEN_FEWEST planes left,
// taken from it into `mine`; false when there is none.
inline bool taken_half(Team& team, int threads, std::atomic<std::uint64_t>& mine, Span& got) {
  for (;;) {
    int most = -1;
    std::int64_t left = 0;
    std::uint64_t seen = 0;
    for (int k = 0; k < threads; ++k) {
      const std::uint64_t w = team.slots[static_cast<std::size_t>(k)].span.load(std::memory_order_relaxed);
      const Span span = unpacked(w);
      if (span.x1 - span.x0 >= STOLEN_FEWEST && span.x1 - span.x0 > left) {
        most = k;
        left = span.x1 - span.x0;
        seen = w;
      }
    }
    if (most < 0) return false;
    const Span span = unpacked(seen);
    const std::int64_t half = span.x0 + (span.x1 - span.x0) / 2;
    if (team.slots[static_cast<std::size_t>(most)].span.compare_exchange_strong(
            seen, packed({span.slab, span.x0, half}), std::memory_order_relaxed)) {
      got = {span.slab, half, span.x1};
      mine.store(packed(got), std::memory_order_relaxed);
      return true;
    }
  }
}

}  // namespace spans_detail

// Calls sweep(slab, x0, claim) for each span the calling thread takes of `slabs` slabs of nx planes: the sweep
// asks claim(x) for x = x0, x0 + 1, … and sweeps each plane it is given, stopping at the first it is refused.
// Every plane of every slab is given to exactly one thread. Called by every thread of the enclosing team (of
// which spans_shared holds), with a key that identifies the sweep, such as its output; no barrier. The first
// spans are the slabs whole, or each cut into as many spans along x as there are threads for them, neighbouring
// slabs handed out together.
template <class Sweep>
void shared_spans(const void* key, std::int64_t nx, std::int64_t slabs, Sweep&& sweep) {
  using namespace spans_detail;
  const int threads = omp_get_num_threads();
  const std::int64_t cuts = std::max<std::int64_t>(1, std::min((threads + slabs - 1) / slabs, nx / STOLEN_FEWEST)),
                     initial = slabs * cuts;
  Team& team = teams().arrive(key);
  std::atomic<std::uint64_t>& mine = team.slots[static_cast<std::size_t>(omp_get_thread_num())].span;
  auto swept = [&](const Span& span) {
    Claim claim{&mine, span.x1};
    sweep(span.slab, span.x0, claim);
  };
  for (;;) {
    const std::int64_t k = team.next.fetch_add(1, std::memory_order_relaxed);
    if (k >= initial) break;
    const std::int64_t piece = k / slabs;
    const Span span{k % slabs, piece * nx / cuts, (piece + 1) * nx / cuts};
    mine.store(packed(span), std::memory_order_relaxed);
    team.published.fetch_add(1, std::memory_order_release);
    swept(span);
  }
  for (Span span{};;) {
    // Read before the spans, so that a thread leaves only after a look at every first span.
    const bool all = team.published.load(std::memory_order_acquire) >= initial;
    if (taken_half(team, threads, mine, span))
      swept(span);
    else if (!all)
      __builtin_ia32_pause();  // a span handed out is about to be seen
    else
      break;
  }
  teams().leave(team, threads);
}

}  // namespace ylvara
