#include "engine/restoration/tiled_restoration.hpp"

#include <algorithm>
#include <cmath>

#include "engine/restoration/network_evaluation.hpp"
#include "lib/machine.hpp"
#include "util/parallel.hpp"

namespace nightloom::learned {
namespace {

constexpr std::size_t sample_stride = 7;
constexpr std::size_t min_samples = 16;
constexpr std::size_t min_side_px = 8;
constexpr float mad_factor = 1.4826f;
constexpr float noise_floor = 1e-6f;
constexpr float asinh_scale = 3.0f;

struct Level {
  float m = 0, s = 1;
};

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
  for (float& v : samples) v = std::fabs(v - m);
  std::nth_element(samples.begin(), samples.begin() + mid, samples.end());
  return Level{m, samples[mid] * mad_factor + noise_floor};
}

std::expected<std::vector<float>, std::string> restore(const Model& model,
                                                       std::span<const float> plane,
                                                       std::size_t width, std::size_t height,
                                                       bool asinh_domain, const TileProgress& progress) {
  if (plane.empty()) return std::vector<float>{};
  std::vector<float> result(plane.begin(), plane.end());
  if (plane.size() != width * height) {
    return std::unexpected(std::string(evaluation_misuse_message));
  }
  if (width < min_side_px || height < min_side_px) return result;
  const auto level = measure(plane);
  if (!level) return result;
  const float m = level->m, s = level->s;

  const std::vector<Tile> tiles = plan_tiles(width, height);
  const std::size_t threads = static_cast<std::size_t>(std::max(par::thread_count(), 0));
  const std::size_t batch = batch_size(read_memory_status().total_bytes, threads);

  // The weights are packed once for every tile; each place of a batch keeps
  // its layer buffers from one batch to the next.
  const auto unet = pack_unet(model);
  std::vector<EvaluationScratch> scratch(std::min(batch, tiles.size()));
  struct Done {
    std::vector<float> inner;
    std::string failure;
  };
  for (std::size_t first = 0; first < tiles.size(); first += batch) {
    const std::size_t count = std::min(batch, tiles.size() - first);
    std::vector<Done> done(count);
    par::for_each_index(count, [&](std::size_t k) {
      const Tile& t = tiles[first + k];
      const std::size_t xs = t.x0 >= tile_margin_px ? t.x0 - tile_margin_px : 0;
      const std::size_t xe = std::min(width, t.x1 + tile_margin_px);
      const std::size_t ys = t.y0 >= tile_margin_px ? t.y0 - tile_margin_px : 0;
      const std::size_t ye = std::min(height, t.y1 + tile_margin_px);
      const std::size_t tw = (xe - xs + 3) / 4 * 4, th = (ye - ys + 3) / 4 * 4;
      Planes in(1, std::vector<float>(tw * th));
      for (std::size_t v = 0; v < th; ++v) {
        const float* row = plane.data() + std::min(ys + v, ye - 1) * width;
        float* dst = in[0].data() + v * tw;
        for (std::size_t u = 0; u < tw; ++u) {
          const float x = row[std::min(xs + u, xe - 1)];
          float n = std::isfinite(x) ? (x - m) / s : 0.0f;
          if (asinh_domain && std::isfinite(x)) n = std::asinh(n / asinh_scale);
          dst[u] = n;
        }
      }
      auto out = unet_forward(*unet, in, tw, th, scratch[k]);
      if (!out || out->empty()) {
        done[k].failure = out ? std::string(evaluation_misuse_message) : out.error();
        return;
      }
      const std::size_t iw = t.x1 - t.x0, ih = t.y1 - t.y0;
      done[k].inner.resize(iw * ih);
      for (std::size_t y = 0; y < ih; ++y) {
        const float* src = (*out)[0].data() + (t.y0 - ys + y) * tw + (t.x0 - xs);
        float* dst = done[k].inner.data() + y * iw;
        for (std::size_t x = 0; x < iw; ++x) {
          dst[x] = asinh_domain ? asinh_scale * std::sinh(src[x]) : src[x];
        }
      }
    });
    for (std::size_t k = 0; k < count; ++k) {
      if (!done[k].failure.empty()) return std::unexpected(done[k].failure);
      const Tile& t = tiles[first + k];
      const std::size_t iw = t.x1 - t.x0;
      for (std::size_t y = t.y0; y < t.y1; ++y) {
        for (std::size_t x = t.x0; x < t.x1; ++x) {
          const float r = done[k].inner[(y - t.y0) * iw + (x - t.x0)];
          const float in = plane[y * width + x];
          if (std::isfinite(r) && std::isfinite(in)) result[y * width + x] = m + s * r;
        }
      }
    }
    if (progress) progress(static_cast<float>(first + count) / static_cast<float>(tiles.size()));
  }
  return result;
}

}  // namespace

std::vector<Tile> plan_tiles(std::size_t width, std::size_t height) {
  std::vector<Tile> tiles;
  for (std::size_t y0 = 0; y0 < height; y0 += tile_side_px) {
    for (std::size_t x0 = 0; x0 < width; x0 += tile_side_px) {
      tiles.push_back({x0, y0, std::min(x0 + tile_side_px, width), std::min(y0 + tile_side_px, height)});
    }
  }
  return tiles;
}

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

std::expected<std::vector<float>, std::string> restore_tiled_asinh(const Model& model,
                                                                   std::span<const float> plane,
                                                                   std::size_t width,
                                                                   std::size_t height,
                                                                   const TileProgress& progress) {
  return restore(model, plane, width, height, true, progress);
}

}  // namespace nightloom::learned
