#include "engine/stacking/integrate.hpp"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <semaphore>

#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::stack {

namespace {

// Positions combined per task: enough to amortise scheduling.
constexpr std::size_t positions_per_task = 2048;

bool is_too_many_open_files(int err) { return err == EMFILE || err == ENFILE; }

struct FreeBand {
  void operator()(float* p) const noexcept { std::free(p); }
};

// The band buffer, uninitialised, on 2 MiB boundaries and marked for huge
// pages where the system offers them: a band of all frames is hundreds of
// MiB, touched once per band by every frame's reader and then read across
// all frames per position, so 4 KiB pages would cost a fault each on first
// touch and many TLB misses after.
std::unique_ptr<float, FreeBand> allocate_band(std::size_t samples) {
  constexpr std::size_t huge_page = std::size_t{2} << 20;
  const std::size_t bytes = std::max<std::size_t>(samples * sizeof(float), 1);
  const std::size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
  auto* p = static_cast<float*>(std::aligned_alloc(huge_page, rounded));
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, rounded, MADV_HUGEPAGE);  // advice only: ignored where unsupported
  return std::unique_ptr<float, FreeBand>(p);
}

// Working buffers for the tasks of one integration. A task takes a set and
// gives it back when done, so there are never more sets than tasks running at
// once; they are freed when the integration ends instead of staying behind
// in every thread of the pool.
template <class T>
class ScratchShelf {
 public:
  class Lease {
   public:
    Lease(ScratchShelf& shelf, std::unique_ptr<T> item) : shelf_(shelf), item_(std::move(item)) {}
    ~Lease() { shelf_.put_back(std::move(item_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    T& operator*() const noexcept { return *item_; }
    T* operator->() const noexcept { return item_.get(); }

   private:
    ScratchShelf& shelf_;
    std::unique_ptr<T> item_;
  };

  Lease take() {
    std::unique_ptr<T> item;
    {
      std::lock_guard lock(mutex_);
      if (!items_.empty()) {
        item = std::move(items_.back());
        items_.pop_back();
      }
    }
    if (!item) item = std::make_unique<T>();
    return Lease(*this, std::move(item));
  }

 private:
  void put_back(std::unique_ptr<T> item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }
  std::mutex mutex_;
  std::vector<std::unique_ptr<T>> items_;
};

struct CombineBuffers {
  CombineScratch scratch;
  std::vector<float> local;
  std::vector<CombinedSample> combined;
  // The joint rejection of colour stacks: the luminance band, the value
  // ranges sigma clipping keeps there, one position's luminance samples and
  // which of them the other methods keep.
  std::vector<float> luminance;
  std::vector<KeptValues> ranges;
  std::vector<float> column;
  std::vector<std::uint8_t> kept;
};

// The joint judgement of a colour band's positions begin..end-1 (colour c
// of frame i at band[(c * frames + i) * m]): each frame's luminance, the
// mean of its colours, goes through the method's rejection, and a frame
// whose luminance it leaves out loses its sample in every colour (set to
// NaN there, which the colours' combination leaves out), counted in
// `left_out`.
void judge_luminance(float* band, std::size_t frames, std::size_t channels, std::size_t m,
                     std::size_t begin, std::size_t end, std::span<const float> weights,
                     const CombineParams& params, CombineBuffers& buffers,
                     std::uint32_t* left_out) {
  const std::size_t n = end - begin;
  std::vector<float>& luminance = buffers.luminance;
  luminance.resize(frames * n);
  const float share = 1.0f / static_cast<float>(channels);
  for (std::size_t i = 0; i < frames; ++i) {
    float* to = luminance.data() + i * n;
    std::copy_n(band + i * m + begin, n, to);
    for (std::size_t c = 1; c < channels; ++c) {
      const float* more = band + (c * frames + i) * m + begin;
      for (std::size_t p = 0; p < n; ++p) to[p] += more[p];
    }
    for (std::size_t p = 0; p < n; ++p) to[p] *= share;
  }
  const auto leave_out = [&](std::size_t p, std::size_t i) {
    for (std::size_t c = 0; c < channels; ++c) {
      band[(c * frames + i) * m + begin + p] = std::numeric_limits<float>::quiet_NaN();
    }
    ++left_out[begin + p];
  };
  if (std::min(params.method, method_linear_fit_clip) == method_sigma_clip) {
    // Sigma clipping keeps a value range, found side by side for all
    // positions at once.
    std::vector<KeptValues>& ranges = buffers.ranges;
    ranges.resize(n);
    const CombineContext context{frames, luminance, n, weights, params};
    sigma_clip_ranges(ranges, context, buffers.scratch);
    for (std::size_t i = 0; i < frames; ++i) {
      const float* row = luminance.data() + i * n;
      for (std::size_t p = 0; p < n; ++p) {
        const float v = row[p];
        if (std::isfinite(v) && !(ranges[p].lo <= v && v <= ranges[p].hi)) leave_out(p, i);
      }
    }
    return;
  }
  std::vector<float>& column = buffers.column;
  std::vector<std::uint8_t>& kept = buffers.kept;
  column.resize(frames);
  kept.resize(frames);
  for (std::size_t p = 0; p < n; ++p) {
    for (std::size_t i = 0; i < frames; ++i) column[i] = luminance[i * n + p];
    if (kept_frames(column, params, buffers.scratch, kept) == frames) continue;
    for (std::size_t i = 0; i < frames; ++i) {
      if (!kept[i] && std::isfinite(column[i])) leave_out(p, i);
    }
  }
}

Failure open_failure(const std::filesystem::path& path, int err) {
  return Failure::internal(fmt::format("could not open {}: {}", path.string(), std::strerror(err)));
}

}  // namespace

std::size_t descriptor_budget_for(std::optional<std::uint64_t> soft_limit) noexcept {
  if (!soft_limit || *soft_limit <= reserved_descriptors) return fallback_descriptor_budget;
  return static_cast<std::size_t>(std::min<std::uint64_t>(*soft_limit - reserved_descriptors, max_descriptor_budget));
}

std::size_t descriptor_budget() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptor_budget_for(std::nullopt);
  return descriptor_budget_for(static_cast<std::uint64_t>(limit.rlim_cur));
}

std::uint64_t integration_band_colours(std::uint64_t channels, const CombineParams& params) noexcept {
  const auto method = std::min(params.method, method_linear_fit_clip);
  return channels > 1 && method >= method_sigma_clip ? channels : 1;
}

std::uint64_t integration_band_rows(std::uint64_t frames, std::uint64_t width, std::uint64_t height) noexcept {
  if (height <= cache_rows_per_band) return height;
  std::uint64_t per_row = 0;
  if (__builtin_mul_overflow(std::max<std::uint64_t>(frames, 1), std::max<std::uint64_t>(width, 1), &per_row) ||
      __builtin_mul_overflow(per_row, std::uint64_t{4}, &per_row)) {
    per_row = std::numeric_limits<std::uint64_t>::max();
  }
  const std::uint64_t n = band_budget_bytes / per_row;
  const std::uint64_t rows = std::min({std::max<std::uint64_t>(n, 4), height, std::uint64_t{512}});
  return cache_rows_per_band * std::max<std::uint64_t>(1, rows / cache_rows_per_band);
}

Result<FramePool> FramePool::open(std::span<const std::filesystem::path> paths) {
  return open(paths, descriptor_budget());
}

Result<FramePool> FramePool::open(std::span<const std::filesystem::path> paths, std::size_t budget) {
  FramePool pool;
  pool.fds_.assign(paths.size(), -1);
  for (std::size_t i = 0; i < paths.size() && i < budget; ++i) {
    const int fd = open_cache_file(paths[i]);
    if (fd >= 0) {
      pool.fds_[i] = fd;
      continue;
    }
    const int err = errno;
    if (!is_too_many_open_files(err)) {
      pool.close_all();
      return fail(open_failure(paths[i], err));
    }
    // The process is out of descriptors: every later open would fail too, and
    // frames outside the pool need a few free ones for their reads.
    for (std::size_t j = i, given_back = 0; j > 0 && given_back < pool_headroom; --j, ++given_back) {
      ::close(pool.fds_[j - 1]);
      pool.fds_[j - 1] = -1;
    }
    break;
  }
  return pool;
}

FramePool& FramePool::operator=(FramePool&& other) noexcept {
  if (this != &other) {
    close_all();
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

FramePool::~FramePool() { close_all(); }

std::size_t FramePool::open_count() const noexcept {
  return static_cast<std::size_t>(std::count_if(fds_.begin(), fds_.end(), [](int fd) { return fd >= 0; }));
}

void FramePool::close_all() noexcept {
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

Result<IntegrationResult> integrate_cached(const ProcessingCache& cache, const CombineParams& params,
                                           StepContext& ctx) {
  const std::size_t frames = cache.frame_files.size();
  if (frames == 0) return fail(Failure::bad_input("no frames to integrate"));
  if (cache.weights.size() != frames) return fail(Failure::internal("the cache holds one weight per frame"));

  const std::uint64_t width = cache.width;
  const std::uint64_t height = cache.height;
  const std::uint64_t channels = cache.channels;
  std::size_t plane = 0;
  std::size_t total = 0;
  if (!num::mul_fits(width, height, plane) || !num::mul_fits(plane, channels, total)) {
    return fail(Failure::unsupported("the stack is too large"));
  }

  IntegrationResult result;
  result.image.assign(total, 0.0f);
  result.low_coverage_mask.assign(plane, 0);
  result.width = width;
  result.height = height;
  result.channels = channels;

  // A colour stack's clipping methods also judge each frame's sample on the
  // luminance (the mean of the colours): a faint satellite trail that stands
  // clear of the noise there may stand under the window in a colour whose
  // response is low, and once judged on the luminance it leaves every colour.
  // Each colour then runs its own rejection on what is left.
  const std::uint64_t held = integration_band_colours(channels, params);
  const bool joint = held > 1;
  // The band holds the colours judged together: all of them for the
  // clipping methods of a colour stack, one at a time otherwise.
  const std::uint64_t band_rows = integration_band_rows(frames * held, width, height);
  const std::uint64_t bands_total =
      band_rows == 0 ? 0 : (height + band_rows - 1) / band_rows * channels;

  auto pool = FramePool::open(cache.frame_files);
  if (!pool) return fail(pool.error());

  const std::size_t band_capacity = static_cast<std::size_t>(band_rows * width);
  // Left uninitialised: a successful read of a frame writes every sample of
  // its run (k x width values), and a failed read ends the integration, so no
  // sample is combined before a read has written it. The pages are first
  // touched by the parallel reads instead of a serial clear of the whole band.
  const auto band = allocate_band(frames * held * band_capacity);
  struct BandCounts {
    std::uint64_t finite = 0;
    std::uint64_t used = 0;
    std::uint64_t low_coverage = 0;
  };
  std::vector<BandCounts> task_counts;
  std::counting_semaphore<concurrent_transient_opens> transient_opens(concurrent_transient_opens);

  ScratchShelf<CacheReadScratch> read_buffers;
  ScratchShelf<CombineBuffers> combine_buffers;

  std::uint64_t sum_finite = 0;
  std::uint64_t sum_used = 0;
  std::uint64_t low_coverage = 0;
  std::uint64_t bands_done = 0;
  std::vector<std::uint32_t> left_out;

  for (std::uint64_t r = 0; r < height; r += band_rows) {
    const std::uint64_t k = std::min(band_rows, height - r);
    const std::size_t m = static_cast<std::size_t>(k * width);

    // Reads colours first .. first + count - 1 of the band of every frame,
    // all of them of a frame in one task (colour first + j of frame i at
    // (j * frames + i) * m); the failure of the lowest frame wins. Only
    // frames above the lowest failure seen so far are skipped, so every
    // frame below it is read and the reported failure is the same for any
    // thread count and timing.
    const auto read_band = [&](std::uint64_t first, std::uint64_t count) -> Result<void> {
      std::atomic<std::size_t> lowest_failed{frames};
      std::mutex failure_lock;
      std::size_t failed_frame = frames;
      Failure failure;
      par::for_each_index(frames, [&](std::size_t i) {
        if (i > lowest_failed.load(std::memory_order_relaxed)) return;
        const auto buffers = read_buffers.take();
        const auto read_colours = [&](int fd) -> Result<void> {
          for (std::uint64_t j = 0; j < count; ++j) {
            const std::span<float> run(band.get() + (j * frames + i) * m, m);
            auto read = read_cache_strip(width, height, fd, first + j, r, k, run, *buffers);
            if (!read) return read;
          }
          return {};
        };
        Result<void> read;
        if (const int fd = pool->fd(i); fd >= 0) {
          read = read_colours(fd);
        } else {
          transient_opens.acquire();
          const int own = open_cache_file(cache.frame_files[i]);
          if (own < 0) {
            read = fail(open_failure(cache.frame_files[i], errno));
          } else {
            read = read_colours(own);
            ::close(own);
          }
          transient_opens.release();
        }
        if (!read) {
          std::size_t seen = lowest_failed.load(std::memory_order_relaxed);
          while (i < seen &&
                 !lowest_failed.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
          }
          std::lock_guard lock(failure_lock);
          if (i < failed_frame) {
            failed_frame = i;
            failure = read.error();
          }
        }
      });
      if (failed_frame < frames) return fail(std::move(failure));
      return {};
    };

    // Samples the luminance leaves out are taken out of every colour's band
    // before the colours are combined, and still counted as offered.
    if (joint) {
      if (auto read = read_band(0, channels); !read) return fail(std::move(read.error()));
      left_out.assign(m, 0);
      par::for_chunks(m, positions_per_task, [&](std::size_t begin, std::size_t end) {
        const auto buffers = combine_buffers.take();
        judge_luminance(band.get(), frames, channels, m, begin, end, cache.weights, params,
                        *buffers, left_out.data());
      });
    }

    // Each task copies its positions of every frame into a small local band
    // first: the frames' runs lie m samples apart, and gathering across all
    // of them position by position would touch one page per frame.
    // Each task writes its own positions of the image and the mask and
    // counts them; the counts are integers, so adding the tasks' totals in
    // any order gives the sums of a walk in position order.
    for (std::uint64_t c = 0; c < channels; ++c) {
      if (!joint) {
        if (auto read = read_band(c, 1); !read) return fail(std::move(read.error()));
      }
      const float* colour = band.get() + (joint ? c : 0) * frames * m;
      float* out = result.image.data() + c * plane + r * width;
      std::uint8_t* mask = result.low_coverage_mask.data() + r * width;
      const std::size_t tasks = (m + positions_per_task - 1) / positions_per_task;
      task_counts.assign(tasks, BandCounts{});
      par::for_chunks(m, positions_per_task, [&](std::size_t begin, std::size_t end) {
        const auto buffers = combine_buffers.take();
        CombineScratch& scratch = buffers->scratch;
        std::vector<float>& local = buffers->local;
        std::vector<CombinedSample>& combined = buffers->combined;
        const std::size_t n = end - begin;
        local.resize(frames * n);
        for (std::size_t i = 0; i < frames; ++i) {
          std::copy_n(colour + i * m + begin, n, local.data() + i * n);
        }
        combined.resize(n);
        const CombineContext context{frames, local, n, cache.weights, params};
        combine_positions(combined, context, scratch, 0);
        BandCounts& counts = task_counts[begin / positions_per_task];
        for (std::size_t p = 0; p < n; ++p) {
          const std::uint32_t finite = combined[p].finite + (joint ? left_out[begin + p] : 0);
          out[begin + p] = combined[p].value;
          counts.finite += finite;
          counts.used += combined[p].used;
          if (c == 0 && 2 * static_cast<std::uint64_t>(finite) < frames) {
            mask[begin + p] = 1;
            ++counts.low_coverage;
          }
        }
      });
      for (const BandCounts& counts : task_counts) {
        sum_finite += counts.finite;
        sum_used += counts.used;
        low_coverage += counts.low_coverage;
      }

      ++bands_done;
      const float fraction = std::min(1.0f, static_cast<float>(bands_done) / static_cast<float>(bands_total));
      if (!ctx.report(fraction) || ctx.should_stop()) return fail(Failure::cancelled());
    }
  }
  pool->close_all();

  result.frames = frames;
  result.method = params.method;
  if (sum_finite > 0) {
    const double kept = static_cast<double>(sum_used) / static_cast<double>(sum_finite);
    result.rejected_fraction = static_cast<float>(num::clamp(1.0 - kept, 0.0, 1.0));
  }
  if (plane > 0) result.low_coverage_share = static_cast<float>(low_coverage) / static_cast<float>(plane);
  return result;
}

}  // namespace nightloom::stack
