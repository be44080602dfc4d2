// The shared data-parallel pool (oneTBB) and the loop primitives every
// engine step uses.
//
// Results never depend on the number of threads: element-wise loops write
// disjoint ranges, and reductions combine fixed chunks in index order.
// NIGHTLOOM_THREADS caps the pool for the whole process; ThreadLimit caps
// it for a scope (tests compare 1 thread against many).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>

namespace nightloom::par {

/// Applies NIGHTLOOM_THREADS once per process (idempotent, thread-safe).
void init_from_environment();

/// Threads the pool may use now.
[[nodiscard]] int thread_count();

/// The cap NIGHTLOOM_THREADS puts on the pool, none when it is unset or not
/// a count.
[[nodiscard]] std::optional<int> environment_thread_cap();

/// Caps the pool at `threads` while the object lives (the smallest active cap wins).
class ThreadLimit {
 public:
  explicit ThreadLimit(int threads);
  ~ThreadLimit();
  ThreadLimit(const ThreadLimit&) = delete;
  ThreadLimit& operator=(const ThreadLimit&) = delete;

 private:
  std::unique_ptr<tbb::global_control> control_;
};

/// Samples per band below which splitting rows further costs more than it gains.
inline constexpr std::size_t min_band_samples = 16384;

/// A pointer that the loops below carry from the thread that starts them
/// into every task they run, on whichever thread runs it: the work a task
/// does belongs to whoever started the loop (the memory account of the job
/// that runs it). A thread that runs another loop's task while it waits
/// takes that loop's pointer for the task and gets its own back after.
[[nodiscard]] inline void*& carried_slot() noexcept {
  thread_local void* slot = nullptr;
  return slot;
}

/// Sets the carried pointer for a scope.
class CarriedScope {
 public:
  explicit CarriedScope(void* carried) noexcept : previous_(std::exchange(carried_slot(), carried)) {}
  ~CarriedScope() { carried_slot() = previous_; }
  CarriedScope(const CarriedScope&) = delete;
  CarriedScope& operator=(const CarriedScope&) = delete;

 private:
  void* previous_;
};

/// Runs fn(begin, end) over [0, n) in chunks of `chunk` items (the last may be
/// shorter). Each call must write only its own range.
template <class Fn>
void for_chunks(std::size_t n, std::size_t chunk, Fn&& fn) {
  if (n == 0) return;
  chunk = std::max<std::size_t>(chunk, 1);
  init_from_environment();
  const std::size_t chunks = (n + chunk - 1) / chunk;
  if (chunks == 1) {
    fn(std::size_t{0}, n);
    return;
  }
  void* const carried = carried_slot();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, chunks, 1),
                    [&](const tbb::blocked_range<std::size_t>& r) {
                      const CarriedScope scope(carried);
                      for (std::size_t c = r.begin(); c != r.end(); ++c) {
                        const std::size_t b = c * chunk;
                        fn(b, std::min(n, b + chunk));
                      }
                    },
                    tbb::simple_partitioner{});
}

/// Runs `first` and `second`, possibly at once: `first` is handed to the
/// pool, where another thread may take it, while `second` runs on the
/// calling thread (which runs `first` itself when no other thread took it).
/// Both carry the calling thread's pointer, like the loops' tasks.
template <class First, class Second>
void invoke(First&& first, Second&& second) {
  init_from_environment();
  void* const carried = carried_slot();
  tbb::parallel_invoke(
      [&] {
        const CarriedScope scope(carried);
        first();
      },
      [&] {
        const CarriedScope scope(carried);
        second();
      });
}

/// Runs fn(y_begin, y_end) over the rows of a plane of `width` samples per row,
/// in bands of at least `min_samples` samples. Each band writes only its rows.
template <class Fn>
void for_rows(std::size_t height, std::size_t width, Fn&& fn,
              std::size_t min_samples = min_band_samples) {
  const std::size_t rows_per_band =
      std::max<std::size_t>(1, (min_samples + std::max<std::size_t>(width, 1) - 1) /
                                   std::max<std::size_t>(width, 1));
  for_chunks(height, rows_per_band, std::forward<Fn>(fn));
}

/// Runs fn(i) for every i in [0, n), one item per task (frames, planes, tiles).
template <class Fn>
void for_each_index(std::size_t n, Fn&& fn) {
  for_chunks(n, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) fn(i);
  });
}

/// Deterministic reduction: map(begin, end) -> T over fixed chunks of
/// `chunk` items, then the partial results are folded in chunk order with
/// combine(acc, partial), starting from `init`. Bit-identical for any
/// thread count.
template <class T, class Map, class Combine>
[[nodiscard]] T reduce_chunks(std::size_t n, std::size_t chunk, T init, Map&& map,
                              Combine&& combine) {
  if (n == 0) return init;
  chunk = std::max<std::size_t>(chunk, 1);
  const std::size_t chunks = (n + chunk - 1) / chunk;
  std::vector<T> partial(chunks);
  for_chunks(chunks, 1, [&](std::size_t b, std::size_t e) {
    for (std::size_t c = b; c < e; ++c) {
      const std::size_t lo = c * chunk;
      partial[c] = map(lo, std::min(n, lo + chunk));
    }
  });
  T acc = std::move(init);
  for (auto& p : partial) acc = combine(std::move(acc), std::move(p));
  return acc;
}

}  // namespace nightloom::par
