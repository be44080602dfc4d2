/*
 * Runs a network over a plane too large to evaluate at once. One level and spread, measured on the
 * whole plane, normalise every block; each block is evaluated with a margin round it, and only its
 * core is scaled back into the result. A few slots share the blocks through an atomic counter,
 * each with its own scratch buffers. The two public entry points differ only in whether the
 * normalised samples pass through an asinh curve.
 */
#include "engine/restoration/tiled_restoration.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

#include "engine/restoration/network_evaluation.hpp"
#include "lib/machine.hpp"
#include "util/parallel.hpp"

namespace nightloom::learned {
namespace {

constexpr std::size_t sample_stride = 7;
// With the stride of 7 a plane needs at least 106 pixels to give 16 samples; an 8 x 8 plane gives
// 10 and comes back unchanged.
constexpr std::size_t min_samples = 16;
constexpr std::size_t min_side_px = 8;
// Scales a median absolute deviation to the standard deviation of normally distributed noise.
constexpr float mad_factor = 1.4826f;
constexpr float noise_floor = 1e-6f;
constexpr float asinh_scale = 3.0f;

// Samples enter the network as (x - m) / s and return as m + s * r, so s must not be zero.
struct Level {
  float m = 0, s = 1;
};

// Gives the median and scaled MAD of the finite samples, or nothing when they are too few. For an
// even count the upper median is taken: of 16 samples, the ninth smallest.
std::optional<Level> measure(std::span<const float> plane) {
  std::vector<float> samples;
  samples.reserve(plane.size() / sample_stride + 1);
  for (std::size_t i = 0; i < plane.size(); i += sample_stride) {
    if (std::isfinite(plane[i])) samples.push_back(plane[i]);
  }
  if (samples.size() < min_samples) return std::nullopt;
  const std::size_t mid = samples.size() / 2;
  std::nth_element(samples.begin(), samples.begin() + mid, samples.end());
  const float m = samples[mid];
  // The sample buffer is reused for the deviations, which is possible because m has already been
  // copied out.
  for (float& v : samples) v = std::fabs(v - m);
  std::nth_element(samples.begin(), samples.begin() + mid, samples.end());
  // Adding the floor keeps s above zero on a constant plane, where the MAD is 0.
  return Level{m, samples[mid] * mad_factor + noise_floor};
}

std::expected<std::vector<float>, std::string> restore(const Model& model,
                                                       std::span<const float> plane,
                                                       std::size_t width, std::size_t height,
                                                       bool asinh_domain, const TileProgress& progress) {
  if (plane.empty()) return std::vector<float>{};
  // Starting from a copy of the input means that a pixel skipped later on keeps its original
  // value.
  std::vector<float> result(plane.begin(), plane.end());
  if (plane.size() != width * height) {
    return std::unexpected(std::string(evaluation_misuse_message));
  }
  if (width < min_side_px || height < min_side_px) return result;
  // The level is taken once for the whole plane, so neighbouring blocks share one scale and no
  // brightness step arises from the normalisation at their borders.
  const auto level = measure(plane);
  if (!level) return result;
  const float m = level->m, s = level->s;

  const std::vector<Tile> blocks = plan_blocks(width, height);
  const std::size_t threads = static_cast<std::size_t>(std::max(par::thread_count(), 0));
  const std::size_t batch = batch_size(read_memory_status().total_bytes, threads);

  // The weights are packed once for every block; each slot keeps its layer
  // buffers from one block to the next. Blocks write disjoint regions of the
  // result, each as soon as it is evaluated.
  const auto unet = pack_unet(model);
  // Memory, the number of blocks and the thread count each cap the slots; the smallest wins.
  const std::size_t slots = std::min({batch, blocks.size(), evaluation_slots(threads)});
  std::vector<EvaluationScratch> scratch(slots);
  // One entry per block lets the slots record failures without a lock.
  std::vector<std::string> failures(blocks.size());
  const auto evaluate = [&](std::size_t k, EvaluationScratch& block_scratch) {
    const Tile& t = blocks[k];
    const std::size_t xs = t.x0 >= evaluation_margin_px ? t.x0 - evaluation_margin_px : 0;
    const std::size_t xe = std::min(width, t.x1 + evaluation_margin_px);
    const std::size_t ys = t.y0 >= evaluation_margin_px ? t.y0 - evaluation_margin_px : 0;
    const std::size_t ye = std::min(height, t.y1 + evaluation_margin_px);
    // Both sides are rounded up to a multiple of 4, so 130 becomes 132; the clamped indices below
    // fill the extra rows and columns by repeating the last one.
    const std::size_t tw = (xe - xs + 3) / 4 * 4, th = (ye - ys + 3) / 4 * 4;
    Planes in(1, std::vector<float>(tw * th));
    par::for_chunks(th, 8, [&](std::size_t v0, std::size_t v1) {
      for (std::size_t v = v0; v < v1; ++v) {
        const float* row = plane.data() + std::min(ys + v, ye - 1) * width;
        float* dst = in[0].data() + v * tw;
        for (std::size_t u = 0; u < tw; ++u) {
          const float x = row[std::min(xs + u, xe - 1)];
          // A non-finite sample enters as 0, which is the plane's median after normalisation, so
          // it does not spread through the network.
          float n = std::isfinite(x) ? (x - m) / s : 0.0f;
          if (asinh_domain && std::isfinite(x)) n = std::asinh(n / asinh_scale);
          dst[u] = n;
        }
      }
    });
    auto out = unet_forward(*unet, in, tw, th, block_scratch);
    in = Planes();
    if (!out || out->empty()) {
      // A run that succeeds but yields no planes is treated as a failure as well.
      failures[k] = out ? std::string(evaluation_misuse_message) : out.error();
      return;
    }
    const std::vector<float>& net = (*out)[0];
    par::for_chunks(t.y1 - t.y0, 8, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t y = t.y0 + r0; y < t.y0 + r1; ++y) {
        // Skips the margin in the network's output; at the left or top edge, where the margin was
        // cut off, the offset is 0.
        const float* src = net.data() + (y - ys) * tw + (t.x0 - xs);
        for (std::size_t x = t.x0; x < t.x1; ++x) {
          // Inverts the input curve: a normalised 3 enters as asinh(1) = 0.881, and 3 *
          // sinh(0.881) gives 3 again.
          const float r = asinh_domain ? asinh_scale * std::sinh(src[x - t.x0]) : src[x - t.x0];
          const float v = plane[y * width + x];
          // If either the input or the network's value is not finite, the pixel keeps its input
          // value.
          if (std::isfinite(r) && std::isfinite(v)) result[y * width + x] = m + s * r;
        }
      }
    });
  };
  // Each slot takes the next block until none is left; a block's result
  // does not depend on the slot that evaluates it nor on the order. The
  // largest network planes go first, so that a slot's buffers, sized by its
  // first block, serve every later one without new ones beside them.
  std::vector<std::size_t> order(blocks.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  // Must repeat the clipping and rounding in evaluate, or the order no longer matches the real
  // plane sizes. The result counts units of 16 pixels, which is enough for comparing.
  const auto network_area = [&](std::size_t k) {
    const Tile& t = blocks[k];
    const std::size_t xs = t.x0 >= evaluation_margin_px ? t.x0 - evaluation_margin_px : 0;
    const std::size_t ys = t.y0 >= evaluation_margin_px ? t.y0 - evaluation_margin_px : 0;
    return (std::min(width, t.x1 + evaluation_margin_px) - xs + 3) / 4 *
           ((std::min(height, t.y1 + evaluation_margin_px) - ys + 3) / 4);
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return network_area(a) > network_area(b); });
  // The hook hears the share of blocks written back, one call at a time
  // (the slots finish their blocks on pool threads).
  std::atomic<std::size_t> next{0};
  std::mutex progress_mutex;
  std::size_t blocks_done = 0;
  par::for_each_index(slots, [&](std::size_t slot) {
    // Relaxed ordering suffices because the counter only hands out distinct indices and publishes
    // no other data.
    for (std::size_t k; (k = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
      evaluate(order[k], scratch[slot]);
      if (progress) {
        // The lock covers both the count and the hook, so the reported share only rises; a slow
        // hook holds up other slots. Failed blocks count too.
        std::lock_guard lock(progress_mutex);
        progress(static_cast<float>(++blocks_done) / static_cast<float>(order.size()));
      }
    }
  });
  // Scanning in block order returns the same message whichever slot failed first, and the partly
  // written result is dropped.
  for (const std::string& f : failures) {
    if (!f.empty()) return std::unexpected(f);
  }
  return result;
}

}  // namespace

std::size_t evaluation_slots(std::size_t threads) { return std::max<std::size_t>(1, threads / threads_per_slot); }

// Covers the plane row by row without overlap, cutting the last row and column to fit. The
// concurrent writes in restore rely on the blocks being disjoint.
std::vector<Tile> plan_blocks(std::size_t width, std::size_t height) {
  const std::size_t side = tile_side_px * block_tiles;
  std::vector<Tile> blocks;
  for (std::size_t y0 = 0; y0 < height; y0 += side) {
    for (std::size_t x0 = 0; x0 < width; x0 += side) {
      blocks.push_back({x0, y0, std::min(x0 + side, width), std::min(y0 + side, height)});
    }
  }
  return blocks;
}

std::vector<Tile> plan_tiles(std::size_t width, std::size_t height) {
  std::vector<Tile> tiles;
  for (std::size_t y0 = 0; y0 < height; y0 += tile_side_px) {
    for (std::size_t x0 = 0; x0 < width; x0 += tile_side_px) {
      tiles.push_back({x0, y0, std::min(x0 + tile_side_px, width), std::min(y0 + tile_side_px, height)});
    }
  }
  return tiles;
}

// Gives at least 1 even with no threads or too little memory for one tile. An unknown or zero
// memory size leaves only the thread and tile caps.
std::size_t batch_size(std::optional<std::uint64_t> memory_bytes, std::size_t threads) {
  const std::size_t cap = std::min(std::max<std::size_t>(threads, 1), max_tiles_in_flight);
  if (!memory_bytes || *memory_bytes == 0) return cap;
  const std::uint64_t fit = std::max<std::uint64_t>(1, *memory_bytes / tile_memory_bytes);
  return static_cast<std::size_t>(std::min<std::uint64_t>(fit, cap));
}

std::expected<std::vector<float>, std::string> restore_tiled(const Model& model,
                                                             std::span<const float> plane,
                                                             std::size_t width, std::size_t height,
                                                             const TileProgress& progress) {
  return restore(model, plane, width, height, false, progress);
}

// The asinh curve squeezes bright samples: one 300 s above the level enters as asinh(100), about
// 5.3.
std::expected<std::vector<float>, std::string> restore_tiled_asinh(const Model& model,
                                                                   std::span<const float> plane,
                                                                   std::size_t width,
                                                                   std::size_t height,
                                                                   const TileProgress& progress) {
  return restore(model, plane, width, height, true, progress);
}

}  // namespace nightloom::learned
