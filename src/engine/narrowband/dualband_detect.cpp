/*
 * Decides whether a session was shot through a dual-band filter, by two routes that share no
 * state. The name route trims and upper-cases the header text, then tries word lists in a fixed
 * order. The pixel route bins each plane, takes the sky level and then the noise from the binned
 * samples, gathers the nebula pixels in one pass and derives red share and green/blue correlation
 * from them. The thresholds are applied once, at the end, and the same numbers go into the
 * sentence and the evidence.
 */
#include "engine/narrowband/dualband_detect.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/finishing/background.hpp"
#include "engine/stars/star_background.hpp"
#include "imagebuf/stats.hpp"
#include "engine/analysis/capture_recognition.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::dualband {

namespace {

// The UTF-8 encodings of the Unicode White_Space characters.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",  // next line, no-break space
    "\xE1\x9A\x80",              // ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A",                  // en quad .. hair space
    "\xE2\x80\xA8", "\xE2\x80\xA9",  // line and paragraph separators
    "\xE2\x80\xAF", "\xE2\x81\x9F",  // narrow no-break space, medium mathematical space
    "\xE3\x80\x80",                  // ideographic space
};

// Strips one encoding per pass from each end until none matches; the view only shrinks, so the
// result points into the caller's text. Whole byte sequences are compared, so a multi-byte space
// goes in one piece.
std::string_view trim_unicode(std::string_view s) {
  bool cut = true;
  while (cut && !s.empty()) {
    cut = false;
    for (const std::string_view w : kWhiteSpace)
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        cut = true;
        break;
      }
  }
  cut = true;
  while (cut && !s.empty()) {
    cut = false;
    for (const std::string_view w : kWhiteSpace)
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        cut = true;
        break;
      }
  }
  return s;
}

bool holds_any(std::string_view name, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(
      words, [&](std::string_view w) { return name.find(w) != std::string_view::npos; });
}

bool is_seestar(std::span<const std::optional<std::string>> equipment) {
  const auto model = capture_class::recognise_smart_telescope(equipment);
  return model && model->id.size() >= 7 && model->id.starts_with("seestar");
}

constexpr const char* kNotColour = "Not a colour image.";
constexpr const char* kTooLittle = "Too little nebula to tell whether a dual-band filter was used.";

// Sky level of one binned channel: the upper median of the tile levels that
// describe open sky (0 when there are none).
float sky_level(const std::vector<float>& plane, std::size_t bw, std::size_t bh) {
  // Tile side in binned pixels, held to 24..128: bw = 480 gives 20 and is raised to 24, bw = 1200
  // gives 50.
  const std::size_t tile = std::min<std::size_t>(std::max<std::size_t>(bw / 24, 24), 128);
  const stars::BackgroundGrid grid = stars::background_grid(plane, bw, bh, tile);
  std::vector<float> sky = background::sky_samples(grid.coverage, grid.levels);
  return sky.empty() ? 0.0f : stats::upper_median(sky);
}

// Noise of one binned channel from the samples below its sky level, looking
// at no more than about 400000 of them.
float sky_noise(const std::vector<float>& plane, float level) {
  const std::size_t n = plane.size();
  if (n == 0) return 1e-4f;
  const std::size_t step = std::max<std::size_t>(1, n / 400000);
  std::vector<float> below;
  for (std::size_t i = 0; i < n; i += step)
    if (plane[i] < level) below.push_back(level - plane[i]);
  if (below.empty()) return 1e-4f;
  // 1.4826 turns a median absolute deviation into the sigma of a normal distribution. Samples
  // above the level are left out, so nebula and stars do not widen the noise; the 1e-5 floor keeps
  // the 6 sigma test above zero on a flat channel.
  return num::fmax_nan(1.4826f * stats::upper_median(below), 1e-5f);
}

}  // namespace

FilterVerdict filter_says_dual_band(std::string_view filter_name,
                                    std::span<const std::optional<std::string>> equipment) {
  const std::string_view trimmed = trim_unicode(filter_name);
  if (trimmed.empty()) return FilterVerdict::unknown;
  std::string name(trimmed);
  for (char& c : name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // Tested before the broadband words, so a name holding both kinds, such as "DUO CLEAR", counts
  // as dual-band.
  if (holds_any(name, {"DUAL", "DUO", "HA-OIII", "HA/OIII", "HAOIII", "HA+OIII", "L-EXTREME",
                       "L-ENHANCE", "L-ULTIMATE", "ALP-T", "NBZ", "EXTREME"}))
    return FilterVerdict::dual_band;
  const bool seestar = is_seestar(equipment);
  // An exact match, unlike the word lists, because these two letters also occur inside words such
  // as "ALPHA".
  if (name == "LP") return seestar ? FilterVerdict::dual_band : FilterVerdict::unknown;
  if (holds_any(name, {"IRCUT", "IR-CUT", "IR CUT", "UVIR", "UV/IR", "CLEAR", "NOFILTER", "NONE",
                       "VIS", "ASTRO"}))
    return FilterVerdict::broadband;
  return FilterVerdict::unknown;
}

float bin_block_median(std::size_t a, std::span<const float> plane, std::size_t width,
                       std::size_t binned_width, std::size_t b) {
  // The array holds 64 samples, one 8 x 8 block, so a larger factor would overrun it.
  if (b == 0 || b > 8) return std::numeric_limits<float>::quiet_NaN();
  std::array<float, 64> block{};
  // With binned_width = 4 and b = 2, a = 5 is row 1, column 1, so its block starts at x = 2, y =
  // 2.
  const std::size_t y0 = (a / binned_width) * b;
  const std::size_t x0 = (a % binned_width) * b;
  std::size_t k = 0;
  for (std::size_t y = y0; y < y0 + b; ++y)
    for (std::size_t x = x0; x < x0 + b; ++x) block[k++] = plane[y * width + x];
  const auto mid = block.begin() + static_cast<std::ptrdiff_t>(k / 2);
  // Plain < is no valid ordering once a NaN is present, and nth_element needs one. For b = 2 the
  // pick is index 2 of 4, the upper of the two middle values.
  std::nth_element(block.begin(), mid, block.begin() + static_cast<std::ptrdiff_t>(k),
                   num::TotalOrderLess{});
  return *mid;
}

bool dual_band_verdict(double red_share, double correlation, float frame_share) {
  return red_share >= min_red_share && correlation >= min_green_blue_correlation &&
         frame_share >= min_frame_share;
}

std::string measured_sentence(float frame_share, double red_share, double correlation,
                              bool dual_band) {
  return fmt::format(
      "Measured on the nebula ({:.0f}% of the frame): red carries {:.0f}% of the signal, green and "
      "blue track each other at {:.2f}{}",
      100.0f * frame_share, 100.0 * red_share, correlation,
      dual_band ? ", which is a dual-band filter." : ", which is broadband.");
}

DualBandEvidence detect_dual_band(const ImageBuf& image) {
  const std::size_t w = image.width, h = image.height;
  if (image.channels < 3 || w < 64 || h < 64 || image.data.size() < 3 * w * h)
    return DualBandEvidence{false, "none", kNotColour, std::nullopt, std::nullopt};

  // A shorter side of 640 gives b = 5, 64 gives 0 raised to 2, and 1080 gives 8. Rows and columns
  // beyond the last full block are dropped: w = 1083 at b = 8 leaves 135 columns and ignores 3
  // pixels.
  const std::size_t b = std::min<std::size_t>(std::max<std::size_t>(std::min(w, h) / 128, 2), 8);
  const std::size_t bw = w / b, bh = h / b, n = bw * bh;

  std::array<std::vector<float>, 3> binned;
  std::array<float, 3> level{}, noise{};
  for (std::size_t k = 0; k < 3; ++k) {
    const std::span<const float> plane = image.plane(k);
    std::vector<float>& out = binned[k];
    out.resize(n);
    par::for_rows(bh, bw, [&](std::size_t r0, std::size_t r1) {
      for (std::size_t a = r0 * bw; a < r1 * bw; ++a) out[a] = bin_block_median(a, plane, w, bw, b);
    });
    level[k] = sky_level(out, bw, bh);
    noise[k] = sky_noise(out, level[k]);
  }

  // Nebula pixels and their excess over the sky.
  double sum_r = 0.0, sum_g = 0.0, sum_b = 0.0;
  std::vector<double> greens, blues;
  for (std::size_t a = 0; a < n; ++a) {
    std::array<float, 3> d{};
    bool bright = false, none_deep = true;
    for (std::size_t k = 0; k < 3; ++k) {
      d[k] = binned[k][a] - level[k];
      bright = bright || d[k] > 6.0f * noise[k];
      // Compared as "above", so a NaN excess keeps the pixel out.
      none_deep = none_deep && d[k] > -3.0f * noise[0];
    }
    if (!bright || !none_deep) continue;
    // Dips below the sky add nothing to the sums, which keeps the red share within 0..1; the pairs
    // stored below stay signed, since clipping them would distort the correlation.
    sum_r += static_cast<double>(std::max(d[0], 0.0f));
    sum_g += static_cast<double>(std::max(d[1], 0.0f));
    sum_b += static_cast<double>(std::max(d[2], 0.0f));
    greens.push_back(static_cast<double>(d[1]));
    blues.push_back(static_cast<double>(d[2]));
  }
  const std::size_t count = greens.size();
  const double total = sum_r + sum_g + sum_b;
  // Written as a negation so a NaN total also ends here, before the divisions by total and count.
  if (!(total > 0.0) || count < min_nebula_pixels)
    return DualBandEvidence{false, "measured", kTooLittle, std::nullopt, std::nullopt};

  const double red_share = sum_r / total;
  double mean_g = 0.0, mean_b = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    mean_g += greens[i];
    mean_b += blues[i];
  }
  mean_g /= static_cast<double>(count);
  mean_b /= static_cast<double>(count);
  double cross = 0.0, var_g = 0.0, var_b = 0.0;
  for (std::size_t i = 0; i < count; ++i) {
    const double g = greens[i] - mean_g, bl = blues[i] - mean_b;
    cross += g * bl;
    var_g += g * g;
    var_b += bl * bl;
  }
  // With a constant green or blue excess the numerator is 0 too, so the floor gives correlation 0
  // rather than NaN and the verdict is broadband.
  const double correlation = cross / std::max(std::sqrt(var_g * var_b), 1e-12);
  const float frame_share = static_cast<float>(static_cast<double>(count) / static_cast<double>(n));
  // A measurement can have enough pixels and still fail on area: 300 nebula pixels of 40000 are a
  // share of 0.0075, under 0.01.
  const bool dual = dual_band_verdict(red_share, correlation, frame_share);
  return DualBandEvidence{dual, "measured",
                          measured_sentence(frame_share, red_share, correlation, dual),
                          static_cast<float>(red_share), static_cast<float>(correlation)};
}

}  // namespace nightloom::dualband
