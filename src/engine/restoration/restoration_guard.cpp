/*
 * Scores a restored luminance plane against its input and phrases an objection for each limit it
 * breaks. The noise levels come from the input alone, so both planes are judged on one scale.
 * Differences between 4 px blocks give spread, shift and added sky light, band-passed tiles give
 * texture, and peak lists of both planes, looked up through grids, give new, lost and faded stars.
 * All measures land in the report first; the sentences are built from them at the end and stay
 * absent when no limit is exceeded.
 */
#include "engine/restoration/restoration_guard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/pixels/blur.hpp"
#include "engine/restoration/peak_measures.hpp"
#include "imagebuf/stats.hpp"

namespace nightloom::single_frame {
namespace {

// Flips the lower 31 bits of negative floats, so that comparing the integers orders the floats by
// value: -2 gets a lower key than -1. NaN gets a definite place too, which keeps a sort on these
// keys a valid ordering.
std::int32_t total_key(float f) {
  std::int32_t i;
  std::memcpy(&i, &f, sizeof i);
  return i ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(i >> 31) >> 1);
}

}  // namespace

// The constant part leaves room in sparse fields: no peaks still allow 3, and 120 peaks give
// ceil(2.4) + 3 = 6.
std::size_t new_peak_allowance(std::size_t output_peaks) {
  return static_cast<std::size_t>(std::ceil(static_cast<float>(output_peaks) * 0.02f)) + 3;
}

// With no constant part, zero checked stars allow zero losses; 30 allow ceil(1.5) = 2.
std::size_t bright_loss_allowance(std::size_t bright_checked) {
  return static_cast<std::size_t>(std::ceil(static_cast<float>(bright_checked) * 0.05f));
}

GuardReport guard_restoration(std::span<const float> input, std::span<const float> output,
                              std::optional<std::span<const float>> reference, std::size_t width,
                              std::size_t height) {
  GuardReport r;
  const std::size_t n = width * height;
  if (input.size() < n || output.size() < n) return r;
  input = input.first(n);
  output = output.first(n);

  // 1-3: pixel noise, block noise, block changes.
  r.pixel_noise = neighbour_noise(input, width, height, 3);
  const std::vector<float> Bi = block_average4(input, width, height);
  const std::vector<float> Bo = block_average4(output, width, height);
  const std::size_t bw = width / 4, bh = height / 4;
  const float raw = neighbour_noise(Bi, bw, bh, 1);
  // The floor keeps the divisions by b finite on a perfectly flat input; written as this
  // comparison, it also replaces a NaN.
  const float b = raw >= 1e-9f ? raw : 1e-9f;
  r.block_noise = b;
  const std::size_t nd = std::min(Bi.size(), Bo.size());
  std::vector<float> D(nd);
  for (std::size_t i = 0; i < nd; ++i) D[i] = Bo[i] - Bi[i];
  r.block_change = mad_sigma(D) / b;
  if (!D.empty()) {
    // D is read by block index further down, so the median works on a copy and D keeps its order.
    std::vector<float> copy = D;
    r.sky_shift = stats::upper_median(copy) / b;
  }

  // 4: sky blocks that gained light.
  {
    std::size_t sky = 0, counted = 0;
    std::vector<float> window;
    for (std::size_t rr = 0; rr < bh; ++rr) {
      for (std::size_t c = 0; c < bw; ++c) {
        window.clear();
        // The window spans up to 9 x 9 blocks and is cut at the edges: the corner block sees rows
        // and columns 0 to 4. Testing before subtracting keeps the unsigned indices from wrapping.
        for (std::size_t y = rr >= 4 ? rr - 4 : 0; y < std::min(rr + 5, bh); ++y)
          for (std::size_t x = c >= 4 ? c - 4 : 0; x < std::min(c + 5, bw); ++x)
            window.push_back(Bi[y * bw + x]);
        const float local = window.empty() ? 0.0f : stats::upper_median(window);
        // Measuring against the local median instead of one global level lets a sky gradient still
        // count as sky, while blocks that stand out from their surroundings drop out.
        if (std::fabs(Bi[rr * bw + c] - local) <= 5.0f * b) {
          ++sky;
          if (D[rr * bw + c] > 6.0f * b) ++counted;
        }
      }
    }
    // Three hits in 4000 sky blocks give 0.75, above the limit of 0.5; two give exactly 0.5 and
    // pass.
    r.sky_light = sky ? static_cast<float>(counted) * 1000.0f / static_cast<float>(sky) : 0.0f;
  }

  // 5: flat tiles that gained texture.
  {
    const std::vector<float> Pi = band_pass_1_4(width, height, input);
    const std::vector<float> Po = band_pass_1_4(width, height, output);
    // Only whole tiles are measured: a width of 100 gives three, and its last 4 columns are left
    // out.
    const std::size_t tx = width / 32, ty = height / 32;
    std::vector<float> sI, sO, a(1024), c(1024);
    for (std::size_t j = 0; j < ty; ++j)
      for (std::size_t i = 0; i < tx; ++i) {
        std::size_t k = 0;
        for (std::size_t y = 32 * j; y < 32 * j + 32; ++y)
          for (std::size_t x = 32 * i; x < 32 * i + 32; ++x, ++k) {
            a[k] = Pi[y * width + x];
            c[k] = Po[y * width + x];
          }
        sI.push_back(mad_sigma(a));
        sO.push_back(mad_sigma(c));
      }
    if (!sI.empty()) {
      // sI must stay in tile order to pair with sO below, hence the copy for the median.
      std::vector<float> copy = sI;
      const float med = stats::upper_median(copy);
      // Flatness is relative to the picture: a tile is flat up to 1.3 times the median tile
      // texture of the input.
      const float thr = (med >= 1e-9f ? med : 1e-9f) * 1.3f;
      std::size_t flat = 0, counted = 0;
      for (std::size_t t = 0; t < sI.size(); ++t) {
        if (sI[t] <= thr) {
          ++flat;
          // Any rise counts, however small, and the limit acts on the share: one such tile among
          // 400 flat ones gives 2.5 per thousand, over the limit of 2.
          if (sO[t] > sI[t]) ++counted;
        }
      }
      r.flat_texture = flat ? static_cast<float>(counted) * 1000.0f / static_cast<float>(flat) : 0.0f;
    }
  }

  // 6-7: peaks and new peaks.
  const float ns = noise_sigma(input, width, height);
  // The input's noise serves for both planes, so a smoother or rougher output does not shift the
  // level its peaks are searched at.
  const float s = ns >= 1e-9f ? ns : 1e-9f;
  const std::vector<Peak> Ki = find_peaks(input, width, height, s, 3.0f);
  const std::vector<Peak> Ko = find_peaks(output, width, height, s, 3.0f);
  const PeakGrid Gi = PeakGrid::build(Ki, width, height);
  const PeakGrid Go = PeakGrid::build(Ko, width, height);
  r.output_peaks = Ko.size();
  for (const Peak& p : Ko) {
    if (!has_peak_near(Gi, static_cast<float>(p.x), static_cast<float>(p.y))) ++r.new_peaks;
  }

  // 8: the brightest stars.
  const std::vector<float> Ob = planetary::gaussian_blur(output, width, height, 1.0f);
  {
    std::vector<Peak> bright;
    for (const Peak& p : Ki)
      if (p.height >= 5.0f * s) bright.push_back(p);
    // The stable sort keeps equally high peaks in the order they were found, so the cut to 300
    // picks the same stars on each run.
    std::stable_sort(bright.begin(), bright.end(), [](const Peak& a, const Peak& c) {
      return total_key(a.height) > total_key(c.height);
    });
    if (bright.size() > 300) bright.resize(300);
    r.bright_checked = bright.size();
    for (const Peak& p : bright) {
      if (has_peak_near(Go, static_cast<float>(p.x), static_cast<float>(p.y))) continue;
      const float ho = peak_height(Ob, width, height, p.x, p.y);
      // A star without an output peak is lost only if its height both halves and drops by more
      // than 3 s. The second condition decides below 6 s: a 5 s star must fall under 2 s, not 2.5
      // s.
      if (ho < 0.5f * p.height && ho < p.height - 3.0f * s) ++r.bright_lost;
    }
  }

  // 9: faint stars.
  {
    std::vector<float> Rb;
    const bool has_reference = reference && reference->size() >= n;
    if (has_reference) Rb = planetary::gaussian_blur(reference->first(n), width, height, 1.0f);
    std::size_t faded = 0;
    for (const Peak& p : Ki) {
      if (!(p.height >= 3.0f * s && p.height < 8.0f * s)) continue;
      // With a reference, a faint peak is checked only if the reference shows at least half its
      // height, so noise bumps of the input do not count as faded stars. A reference shorter than
      // the picture is ignored.
      if (has_reference && !(peak_height(Rb, width, height, p.x, p.y) >= 0.5f * p.height)) continue;
      ++r.faint_checked;
      if (peak_height(Ob, width, height, p.x, p.y) < 0.5f * p.height) ++faded;
    }
    r.faint_faded = r.faint_checked ? static_cast<float>(faded) / static_cast<float>(r.faint_checked) : 0.0f;
  }

  // 10: sky structure.
  r.sky_structure = sky_structure_share(input, output, width, height, Ki, s);

  // 11: hollow cores.
  {
    const std::vector<float> Ib = planetary::gaussian_blur(input, width, height, 1.0f);
    std::size_t cores = 0, counted = 0;
    for (std::size_t i = 0; i < n; ++i) {
      // The blurred input picks the cores, so a lone bright pixel on dark sky does not qualify;
      // the darkening itself is tested on the unblurred samples.
      if (Ib[i] > 0.55f) {
        ++cores;
        if (output[i] < input[i] - 0.1f) ++counted;
      }
    }
    r.hollow_cores = cores ? static_cast<float>(counted) * 1000.0f / static_cast<float>(cores) : 0.0f;
  }

  // Each limit appears twice, in the condition and as the number printed in its sentence, so the
  // two must be changed together. A measure exactly at its limit passes.
  std::vector<std::string> reasons;
  if (r.block_change > 2.0f) {
    reasons.push_back(fmt::format("the picture at the block scale moved {:.2f} noise levels (limit {})",
                                  r.block_change, 2));
  }
  if (std::fabs(r.sky_shift) > 1.5f) {
    reasons.push_back(fmt::format("the sky shifted {:+.2f} noise levels (limit {})", r.sky_shift, 1.5));
  }
  if (r.sky_light > 0.5f) {
    reasons.push_back(fmt::format("{:.1f} per thousand sky blocks gained light the input lacks (limit {})",
                                  r.sky_light, 0.5));
  }
  if (r.flat_texture > 2.0f) {
    reasons.push_back(fmt::format(
        "{:.1f} per thousand flat tiles came out with texture the input lacks (limit {})",
        r.flat_texture, 2));
  }
  // This share and the sky structure are stored as fractions and become percent only in the text:
  // 0.1 here is the 10% printed.
  if (r.faint_faded > 0.1f) {
    reasons.push_back(fmt::format("{:.0f}% of {} faint stars faded under half their height (limit {:.0f}%)",
                                  100.0f * r.faint_faded, r.faint_checked, 10.0f));
  }
  if (r.sky_structure > 0.1f) {
    reasons.push_back(fmt::format(
        "{:.0f}% of the sky tiles came out with more 8 to 32 px structure than the input (limit {:.0f}%)",
        100.0f * r.sky_structure, 10.0f));
  }
  if (r.hollow_cores > 20.0f) {
    reasons.push_back(fmt::format(
        "{:.0f} per thousand bright core pixels came out darker than the input (limit {})",
        r.hollow_cores, 20));
  }
  const std::size_t A = new_peak_allowance(r.output_peaks);
  if (r.new_peaks > A) {
    reasons.push_back(fmt::format("{} stars of {} have no peak in the input (allowed {})", r.new_peaks,
                                  r.output_peaks, A));
  }
  const std::size_t Lallow = bright_loss_allowance(r.bright_checked);
  if (r.bright_lost > Lallow) {
    reasons.push_back(fmt::format("{} of the {} brightest stars are gone (allowed {})", r.bright_lost,
                                  r.bright_checked, Lallow));
  }
  if (!reasons.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < reasons.size(); ++i) {
      if (i) joined += "; ";
      joined += reasons[i];
    }
    r.reasons = std::move(joined);
  }
  return r;
}

// The arguments follow the order of the placeholders, not that of the struct, so a new measure
// must be inserted at the same position in both.
std::string guard_summary(const GuardReport& r) {
  return fmt::format(
      "block change {:.2f} (shift {:+.2f}) of {:.5f}, new light {:.1f} per thousand sky blocks, new "
      "texture {:.1f} per thousand flat tiles, hollowed cores {:.1f} per thousand, faint stars faded "
      "{:.0f}% of {}, patchy sky tiles {:.0f}%, {} of {} stars without an input peak, {} of the {} "
      "brightest lost",
      r.block_change, r.sky_shift, r.block_noise, r.sky_light, r.flat_texture, r.hollow_cores,
      100.0f * r.faint_faded, r.faint_checked, 100.0f * r.sky_structure, r.new_peaks, r.output_peaks,
      r.bright_lost, r.bright_checked);
}

}  // namespace nightloom::single_frame
