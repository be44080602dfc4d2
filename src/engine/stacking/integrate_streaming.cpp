/*
 * Stacks frames by streaming them through a caller-supplied pass instead of holding them together,
 * folding each into per-position running sums. The first pass sums the finite samples and settles
 * how many frames count. With a rejecting method and enough frames, further passes derive bounds
 * from the preceding sums and gather only the samples inside them. The first pass's sums stay
 * untouched to the end, because the fallback mean, the rejected share and the coverage mask all
 * read them.
 */
#include "engine/stacking/integrate_streaming.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "util/parallel.hpp"

namespace nightloom::stack {
namespace {

/// Positions per task of the accumulation and the per-position passes.
constexpr std::size_t position_chunk = 1 << 15;

/// Running sums of one pass, one entry per position.
struct Accumulators {
  std::vector<double> sum_wv;
  std::vector<double> sum_wv2;
  std::vector<double> sum_w;
  // Kept apart from the weight sum because the thresholds here ask how many samples there were,
  // not how much they weigh.
  std::vector<std::uint32_t> count;

  void reset(std::size_t n) {
    sum_wv.assign(n, 0.0);
    sum_wv2.assign(n, 0.0);
    sum_w.assign(n, 0.0);
    count.assign(n, 0);
  }
  [[nodiscard]] std::uint64_t total_count() const {
    return par::reduce_chunks(
        count.size(), position_chunk, std::uint64_t{0},
        [&](std::size_t b, std::size_t e) {
          std::uint64_t s = 0;
          for (std::size_t i = b; i < e; ++i) s += count[i];
          return s;
        },
        [](std::uint64_t a, std::uint64_t p) { return a + p; });
  }
};

/// Adds the finite samples of a frame (within [low, high] when bounds are given).
void accumulate(Accumulators& acc, const ImageBuf& frame, float weight, const std::vector<float>* low,
                const std::vector<float>* high) {
  const double w = static_cast<double>(weight);
  const float* samples = frame.data.data();
  // Frames arrive one after another and a position belongs to one chunk, so its additions run in
  // frame order whatever the thread count.
  par::for_chunks(acc.count.size(), position_chunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float v = samples[i];
      if (!std::isfinite(v)) continue;
      // The bounds are inclusive, so identical samples with zero spread survive their own
      // clipping.
      if (low != nullptr && !((*low)[i] <= v && v <= (*high)[i])) continue;
      const double vd = static_cast<double>(v);
      acc.sum_wv[i] += w * vd;
      acc.sum_wv2[i] += vd * vd * w;
      acc.sum_w[i] += w;
      acc.count[i] += 1;
    }
  });
}

}  // namespace

// Each clip pass streams the frames once more on top of the first pass: iterations 5 gives 2 here
// and three streams in all.
std::uint64_t streaming_clip_passes(const CombineParams& params) noexcept {
  if (params.method == method_average) return 0;
  if (params.iterations == 0) return 1;
  return std::min<std::uint64_t>(params.iterations, 2);
}

Result<IntegrationResult> integrate_streaming(std::uint64_t frames, std::uint64_t width, std::uint64_t height,
                                              std::uint64_t channels, const CombineParams& params,
                                              const FramePass& pass, const StepContext& ctx) {
  if (frames == 0) return fail(Failure::bad_input("no frames to integrate"));
  const std::uint64_t clip_passes = streaming_clip_passes(params);
  const double passes = static_cast<double>(clip_passes + 1);
  const std::size_t positions = width * height * channels;
  const double frame_count = static_cast<double>(frames);

  // Applied alike in every pass, so the clip passes judge frames by the rule that built the first
  // sums. The size check also keeps the raw sample reads in range, and a NaN weight fails the
  // comparison.
  const auto usable = [&](const StreamedFrame& f) {
    return f.image != nullptr && f.image->width == width && f.image->height == height &&
           f.image->channels == channels && f.image->data.size() == positions && f.weight > 0.0f;
  };

  // First pass: every finite sample.
  Accumulators first;
  first.reset(positions);
  std::uint64_t frames_used = 0;
  const bool first_done = pass([&](std::size_t i, const StreamedFrame& f) {
    if (usable(f)) {
      accumulate(first, *f.image, f.weight, nullptr, nullptr);
      ++frames_used;
      ctx.report(static_cast<float>(std::min(1.0, (static_cast<double>(i) + 1.0) / frame_count / passes)));
    }
    return !ctx.should_stop();
  });
  // The flag is read again because it may be raised after the consumer last looked at it.
  if (!first_done || ctx.should_stop()) return fail(Failure::cancelled());
  if (frames_used == 0) return fail(Failure::bad_input("no frames could be read"));

  IntegrationResult result;
  result.width = width;
  result.height = height;
  result.channels = channels;
  result.frames = frames_used;
  result.image.resize(positions);

  // Depends on the frames actually used, not the number announced. With three usable frames a
  // rejecting method falls back to the weighted mean and the result reports the average method.
  const bool clipping = clip_passes > 0 && frames_used >= 4;
  if (!clipping) {
    par::for_chunks(positions, position_chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        result.image[i] = first.sum_w[i] > 0.0 ? static_cast<float>(first.sum_wv[i] / first.sum_w[i]) : 0.0f;
      }
    });
    result.method = method_average;
    result.rejected_fraction = 0.0f;
  } else {
    std::vector<float> low(positions);
    std::vector<float> high(positions);
    Accumulators clipped;
    for (std::uint64_t k = 1; k <= clip_passes; ++k) {
      // On the second clip pass this refers to the very sums that are refilled below, so the
      // bounds must be complete before the reset.
      const Accumulators& previous = k == 1 ? first : clipped;
      par::for_chunks(positions, position_chunk, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) {
          // Fewer than three samples give too little to judge spread by, so infinite bounds let
          // every finite sample through.
          if (previous.count[i] < 3) {
            low[i] = -std::numeric_limits<float>::infinity();
            high[i] = std::numeric_limits<float>::infinity();
            continue;
          }
          const double m = previous.sum_wv[i] / previous.sum_w[i];
          // Variance is the weighted mean of squares minus the squared mean; rounding can push it
          // just below zero, hence the clamp before the root. Equal weights and samples 1, 1, 1,
          // 1, 9 give m = 2.6 and s = sqrt(17 - 6.76) = 3.2; with both kappas 1.5 the bounds are
          // -2.2 and 7.4, so 9 is dropped.
          const double s = std::sqrt(std::max(previous.sum_wv2[i] / previous.sum_w[i] - m * m, 0.0));
          low[i] = static_cast<float>(m - s * static_cast<double>(params.kappa_low));
          high[i] = static_cast<float>(m + s * static_cast<double>(params.kappa_high));
        }
      });
      clipped.reset(positions);
      const double base = static_cast<double>(k);
      const bool done = pass([&](std::size_t i, const StreamedFrame& f) {
        if (usable(f)) {
          accumulate(clipped, *f.image, f.weight, &low, &high);
          // With 10 frames and two clip passes, frame index 4 of the first clip pass reports (1 +
          // 0.5) / 3 = 0.5.
          ctx.report(static_cast<float>(
              std::min(1.0, (base + (static_cast<double>(i) + 1.0) / frame_count) / passes)));
        }
        return !ctx.should_stop();
      });
      if (!done || ctx.should_stop()) return fail(Failure::cancelled());
    }
    par::for_chunks(positions, position_chunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        if (clipped.count[i] != 0) {
          result.image[i] = static_cast<float>(clipped.sum_wv[i] / clipped.sum_w[i]);
        } else if (first.sum_w[i] > 0.0) {
          result.image[i] = static_cast<float>(first.sum_wv[i] / first.sum_w[i]);
        } else {
          result.image[i] = 0.0f;
        }
      }
    });
    const std::uint64_t first_total = first.total_count();
    const std::uint64_t kept_total = clipped.total_count();
    // Counted over all channels; positions filled by the fallback mean still count as wholly
    // rejected.
    result.rejected_fraction =
        first_total == 0 ? 0.0f
                         : static_cast<float>(1.0 - static_cast<double>(kept_total) / static_cast<double>(first_total));
    result.method = params.method;
  }

  const std::size_t pixels = width * height;
  result.low_coverage_mask.resize(pixels);
  const double half = static_cast<double>(frames_used) * 0.5;
  const std::uint64_t marked = par::reduce_chunks(
      pixels, position_chunk, std::uint64_t{0},
      [&](std::size_t b, std::size_t e) {
        std::uint64_t m = 0;
        for (std::size_t i = b; i < e; ++i) {
          // The data is planar, so the first `pixels` counts belong to channel 0. They predate
          // clipping, so rejection never lowers coverage. Of 5 frames, 2 samples are marked (2.5 >
          // 2) and 3 are not; exactly half is not marked.
          const bool low_cover = channels > 0 && half > static_cast<double>(first.count[i]);
          result.low_coverage_mask[i] = low_cover ? 1 : 0;
          m += low_cover ? 1 : 0;
        }
        return m;
      },
      [](std::uint64_t a, std::uint64_t p) { return a + p; });
  result.low_coverage_share = pixels == 0 ? 0.0f : static_cast<float>(static_cast<double>(marked) / static_cast<double>(pixels));
  // Needed when clipping was skipped or trailing frames were unusable, since progress then stopped
  // short of 1.
  ctx.report(1.0f);
  return result;
}

}  // namespace nightloom::stack
