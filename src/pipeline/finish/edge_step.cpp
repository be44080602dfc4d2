/*
 * Compares the colour offsets of the outer lines with those further in and subtracts the
 * difference, in two passes over the four sides. The first pass reads the untouched picture and
 * fills one record per side; the second applies the records, so no side is measured on pixels
 * another side has already changed. A side that cannot be measured, or whose step is too small,
 * keeps a record of zeros and is skipped in the second pass.
 */
#include "pipeline/finish/edge_step.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "engine/planetary/env_switch.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/sky_colour_stages.hpp"

namespace nightloom::pipeline {
namespace {

/// One side's correction profiles, one per channel; all zero when the side
/// is left alone.
using SideRecord = std::array<std::vector<float>, 3>;

struct Line {
  std::size_t start, step, length;  ///< sample index of the line's first pixel, stride, pixels
};

/// Line j of a side (0 left, 1 right, 2 top, 3 bottom).
Line line_of(int side, std::size_t j, std::size_t w, std::size_t h) {
  switch (side) {
    case 0: return {j, w, h};
    case 1: return {w - 1 - j, w, h};
    case 2: return {j * w, 1, w};
    default: return {(h - 1 - j) * w, 1, w};
  }
}

bool any_correction(const SideRecord& e, std::size_t j) {
  return std::fabs(e[0][j]) >= 1e-6f || std::fabs(e[1][j]) >= 1e-6f || std::fabs(e[2][j]) >= 1e-6f;
}

}  // namespace

bool edge_step_switched_on(bool learned, const EnvLookup& env) {
  return learned && env && env("NIGHTLOOM_TMP_EDGE").has_value();
}

void edge_step(ImageBuf& picture, std::span<const float> sky_weight, const EnvLookup& env) {
  const std::size_t w = picture.width, h = picture.height, n = picture.plane_size();
  // The 256 minimum makes the band at least 32 lines and its inner eighth at least 4, so the eight
  // outermost lines exist and the divisor fade is not zero.
  if (picture.channels < 3 || picture.data.size() < 3 * n || w < 256 || h < 256) return;
  const std::vector<float> y = imagebuf::luminance(picture);
  const std::vector<std::uint8_t> sky = sky_colour_set(y, sky_weight);
  // A 2000 x 800 picture gives min(250, 100, 128) = 100 lines, of which 12 are the reference and
  // 88 fade.
  const std::size_t band = std::min<std::size_t>({w / 8, h / 8, 128});
  const std::size_t inner = band / 8;  // the innermost eighth is the reference
  const std::size_t fade = band - inner;
  const bool diag = planetary::env_presence(env, "NIGHTLOOM_DIAG_STATS");
  const float* plane[3] = {picture.data.data(), picture.data.data() + n, picture.data.data() + 2 * n};

  std::array<SideRecord, 4> records;
  std::array<std::vector<float>, 3> q;
  std::array<std::vector<float>, 3> samples;
  for (int side = 0; side < 4; ++side) {
    SideRecord& e = records[static_cast<std::size_t>(side)];
    for (auto& v : e) v.assign(band, 0.0f);
    bool measured = true;
    for (std::size_t k = 0; k < 3; ++k) q[k].assign(band, 0.0f);
    for (std::size_t j = 0; j < band && measured; ++j) {
      const Line line = line_of(side, j, w, h);
      for (auto& s : samples) s.clear();
      for (std::size_t t = 0, i = line.start; t < line.length; ++t, i += line.step) {
        if (!sky[i]) continue;
        for (std::size_t k = 0; k < 3; ++k) samples[k].push_back(plane[k][i] - y[i]);
      }
      const std::size_t count = samples[0].size();
      // One line with too little sky gives up the whole side, since the profile needs a median for
      // every line of the band. A line of 4000 pixels needs 500 sky pixels.
      if (count == 0 || count < line.length / 8) {
        measured = false;
        break;
      }
      for (std::size_t k = 0; k < 3; ++k) q[k][j] = stats::select_in_place(samples[k], count / 2);
    }
    if (!measured) continue;

    float step = 0.0f;
    for (std::size_t k = 0; k < 3; ++k) {
      // The selection works in place, so it gets a copy; q must keep its line order for the window
      // below.
      std::vector<float> innermost(q[k].end() - static_cast<std::ptrdiff_t>(inner), q[k].end());
      const float r = stats::select_in_place(innermost, innermost.size() / 2);
      for (std::size_t j = 0; j < band; ++j) {
        std::array<float, 3> window{};
        std::size_t m = 0;
        // The window is cut at the ends of the band: at j = 0 it holds two values, and m / 2 = 1
        // takes the larger.
        for (std::size_t t = j == 0 ? 0 : j - 1; t <= std::min(j + 1, band - 1); ++t) window[m++] = q[k][t];
        const float t = stats::select_in_place(std::span<float>(window.data(), m), m / 2);
        float weight = 0.0f;
        if (j < fade) {
          const float f = static_cast<float>(j) / static_cast<float>(fade);
          // The fourth power holds the correction near full strength for most of the band: halfway
          // through the fade the weight is still 0.9375, and from line fade on it is 0.
          weight = 1.0f - f * f * f * f;
        }
        e[k][j] = weight * (t - r);
      }
      float sum = 0.0f;
      for (std::size_t j = 0; j < 8; ++j) sum += e[k][j];
      // The signed values are averaged before fabs, so noise that alternates in sign cancels
      // instead of passing for a step.
      const float mean = std::fabs(sum / 8.0f);
      if (mean > step) step = mean;  // a NaN mean is passed over
    }
    if (diag) std::fputs(fmt::format("edge side {} w {}: step {:.5}\n", side, w, step).c_str(), stderr);
    // The strongest channel decides for all three. If all three means are NaN, step is still 0 and
    // the side is cleared too.
    if (step < 0.005f)
      for (auto& v : e) std::fill(v.begin(), v.end(), 0.0f);
  }

  for (int side = 0; side < 4; ++side) {
    const SideRecord& e = records[static_cast<std::size_t>(side)];
    for (std::size_t j = 0; j < band; ++j) {
      // Skipped lines also miss the floor at 0 in this pass, so their samples stay exactly as they
      // were.
      if (!any_correction(e, j)) continue;
      const Line line = line_of(side, j, w, h);
      for (std::size_t k = 0; k < 3; ++k) {
        float* p = picture.data.data() + k * n;
        const float d = e[k][j];
        // Sky pixels chose the correction, but it is subtracted along the whole line, objects
        // included. Corner pixels lie in two bands and can be corrected twice.
        for (std::size_t t = 0, i = line.start; t < line.length; ++t, i += line.step) {
          const float r = p[i] - d;
          p[i] = r > 0.0f ? r : 0.0f;  // floored at 0; NaN becomes 0
        }
      }
    }
  }
}

}  // namespace nightloom::pipeline
