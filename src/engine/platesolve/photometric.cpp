/*
 * Derives red and blue gains for a stack by comparing the measured colours of its stars with
 * catalogue colours. A plate solution places catalogue stars on the picture, each is paired with a
 * detection, and its light is summed in three channels above the local background. A robust line
 * of instrumental colour against catalogue colour is then fitted for blue to green and for green
 * to red, and its value at one reference colour sets each gain. Failures come back as text for the
 * user.
 */
#include "engine/platesolve/photometric.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "engine/annotation/annotation.hpp"
#include "engine/platesolve/solve.hpp"
#include "imagebuf/stats.hpp"
#include "util/parallel.hpp"

namespace nightloom::photometric {

namespace {

/// Catalogue stars per measurement chunk.
constexpr std::size_t measure_chunk = 64;

struct Annulus {
  // Background samples for one star, one list per channel. They are cleared for each star but keep
  // their storage, so a chunk of stars avoids repeated allocation; tasks running at once must not
  // share one.
  std::array<std::vector<float>, 3> samples;
};

std::optional<MeasuredStar> measure(const ImageBuf& stack, std::span<const stars::StarRecord> detected,
                                    const SkyProjection& projection, const AffineTransform& inverse,
                                    const CatalogueStar& star, Annulus& scratch) {
  // A NaN magnitude fails this form of the test and is refused as well.
  if (!(star.mag >= 6.5f && star.mag <= 11.5f)) return std::nullopt;
  const auto projected = annotate::project_to_pixel(projection, star.ra, star.dec);
  if (!projected) return std::nullopt;
  // The projection gives a position in the solution's own pixel frame; the inverse transform
  // brings it to stack pixels, where the detections are.
  const Point2f p =
      inverse.apply(static_cast<float>(projected->first), static_cast<float>(projected->second));
  const stars::StarRecord* found = nullptr;
  // Takes the first detection within 4 px on both axes, not the nearest, so the order of the list
  // matters when two are close. Saturated stars are passed over because clipped peaks falsify the
  // channel ratios.
  for (const stars::StarRecord& d : detected) {
    if (!d.saturated && std::fabs(d.x - p.x) < 4.0f && std::fabs(d.y - p.y) < 4.0f) {
      found = &d;
      break;
    }
  }
  if (!found) return std::nullopt;
  // The aperture follows the star's width within 2.5 to 14 px. A width of 4 gives an aperture of
  // 4, a ring from 7.2 to 12 and a square reaching 12 px each way.
  const float r = std::min(std::max(found->fwhm, 2.5f), 14.0f);
  const float inner = 1.8f * r, outer = 3.0f * r;
  const long m = static_cast<long>(std::ceil(outer));
  const float rx = std::round(found->x), ry = std::round(found->y);
  // Must come before the casts, since converting a non-finite float to an integer is undefined.
  if (!(std::isfinite(rx) && std::isfinite(ry))) return std::nullopt;
  const long cx = static_cast<long>(rx), cy = static_cast<long>(ry);
  const long w = static_cast<long>(stack.width), h = static_cast<long>(stack.height);
  // The whole square has to fit, which keeps the reads in bounds and stops a cut-off aperture from
  // losing light.
  if (cx - m < 0 || cy - m < 0 || cx + m >= w || cy + m >= h) return std::nullopt;

  std::array<float, 3> sum{0.0f, 0.0f, 0.0f};
  std::uint64_t pixels = 0;
  for (auto& s : scratch.samples) s.clear();
  for (long dy = -m; dy <= m; ++dy) {
    for (long dx = -m; dx <= m; ++dx) {
      const float fx = static_cast<float>(dx), fy = static_cast<float>(dy);
      const float rho = std::sqrt(fx * fx + fy * fy);
      const auto x = static_cast<std::size_t>(cx + dx), y = static_cast<std::size_t>(cy + dy);
      if (rho <= r) {
        for (std::size_t c = 0; c < 3; ++c) sum[c] += stack.at(c, x, y);
        // Pixels between the aperture and the ring go to neither sum, which keeps the star's faint
        // outskirts out of the background.
        ++pixels;
      } else if (rho >= inner && rho <= outer) {
        for (std::size_t c = 0; c < 3; ++c) scratch.samples[c].push_back(stack.at(c, x, y));
      }
    }
  }
  // One list stands for all three, as they are filled together. Fewer than 12 samples make too
  // weak a median.
  if (pixels == 0 || scratch.samples[0].size() < 12) return std::nullopt;
  std::array<float, 3> net{};
  for (std::size_t c = 0; c < 3; ++c) {
    // A median lets a faint neighbour inside the ring shift the background very little, where a
    // mean would follow it.
    const float background = stats::upper_median(scratch.samples[c]);
    // An aperture of radius 4 holds 49 pixels, so a sum of 5.9 over a background of 0.1 leaves a
    // net of 1.0.
    net[c] = sum[c] - static_cast<float>(pixels) * background;
  }
  // Later steps take logarithms of ratios of these values, so each must be above zero.
  if (!(net[0] > 0.0f && net[1] > 0.0f && net[2] > 0.0f)) return std::nullopt;
  return MeasuredStar{net[0], net[1], net[2], star.colour};
}

}  // namespace

std::optional<MeasuredStar> measure_catalogue_star(const ImageBuf& stack, std::span<const stars::StarRecord> detected,
                                                   const SkyProjection& projection, const AffineTransform& inverse,
                                                   const CatalogueStar& star) {
  Annulus scratch;
  return measure(stack, detected, projection, inverse, star, scratch);
}

// Returns the line's value at colour 0.65 and the scatter about the line. The slope is the median
// over pairs of points, so a few bad stars hardly tilt it. Without points both results are 0.
std::pair<float, float> fit_colour_line(std::span<const std::array<float, 2>> points, float default_slope) {
  const std::size_t n = points.size();
  if (n == 0) return {0.0f, 0.0f};
  std::vector<float> xs(n);
  for (std::size_t i = 0; i < n; ++i) xs[i] = points[i][0];
  std::sort(xs.begin(), xs.end());
  const float p10 = xs[n / 10], p90 = xs[n - 1 - n / 10];
  float slope = default_slope;
  // Few stars, or stars of nearly one colour, cannot fix a slope, so the default stays. With 12
  // points the spread is taken between sorted indices 1 and 10, leaving out the extreme on either
  // side.
  if (n >= 12 && p90 - p10 >= 0.4f) {
    std::vector<float> slopes;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const float dx = points[j][0] - points[i][0];
        // Pairs closer than 0.05 in colour are dropped, since dividing by so small a step would
        // magnify measuring errors.
        if (std::fabs(dx) > 0.05f) slopes.push_back((points[j][1] - points[i][1]) / dx);
      }
    }
    if (!slopes.empty()) slope = stats::upper_median(slopes);
  }
  std::vector<float> residuals(n);
  for (std::size_t i = 0; i < n; ++i) residuals[i] = points[i][1] - slope * points[i][0];
  std::vector<float> work = residuals;
  const float c = stats::upper_median(work);
  const float sigma = stats::mad_sigma(residuals, c);
  // With slope -0.7 and intercept 0.3 the value is -0.155.
  return {slope * 0.65f + c, sigma};
}

// The stack must have at least three channels; that is tested in photometric_calibrate and not
// here, although the measuring reads channels 0 to 2.
std::expected<PhotometricResult, std::string> calibrate_with_solution(std::span<const CatalogueStar> catalogue,
                                                                      const ImageBuf& stack,
                                                                      std::span<const stars::StarRecord> detected,
                                                                      const PlateSolution& solution) {
  const double w = solution.projection.degrees_per_pixel();
  // The search reach is 1.1 times the longer side converted to degrees: 4000 px at 0.001 degrees
  // each give 4.4.
  const auto region = catalogue_stars_near(
      catalogue, solution.ra_deg, solution.dec_deg,
      w * static_cast<double>(std::max(stack.width, stack.height)) * 1.1, 12.0f);
  const auto inverse = solution.transform.inverse();
  if (!inverse) return std::unexpected(std::string("The plate solution could not be inverted."));

  using Batch = std::vector<MeasuredStar>;
  // Each chunk fills its own batch and scratch, so the tasks share nothing they write to.
  const Batch measured = par::reduce_chunks(
      region.size(), measure_chunk, Batch{},
      [&](std::size_t begin, std::size_t end) {
        Batch out;
        Annulus scratch;
        for (std::size_t i = begin; i < end; ++i) {
          if (auto m = measure(stack, detected, solution.projection, *inverse, region[i], scratch)) out.push_back(*m);
        }
        return out;
      },
      [](Batch acc, Batch part) {
        acc.insert(acc.end(), part.begin(), part.end());
        return acc;
      });
  if (measured.size() < 8) {
    return std::unexpected(fmt::format(
        "Only {} stars could be measured photometrically; at least 8 are needed. Try a frame with more "
        "unsaturated stars.",
        measured.size()));
  }
  std::vector<std::array<float, 2>> blue_points, red_points;
  for (const MeasuredStar& m : measured) {
    // Colours are in magnitudes, where a larger value means less of the first channel: blue at
    // half of green gives about +0.75.
    blue_points.push_back({m.colour, -2.5f * std::log10(m.blue / m.green)});
    red_points.push_back({m.colour, -2.5f * std::log10(m.green / m.red)});
  }
  const auto [vb, sb] = fit_colour_line(blue_points, -0.7f);
  const auto [vr, sr] = fit_colour_line(red_points, 0.5f);

  PhotometricResult result;
  result.solution = solution;
  result.stars_used = measured.size();
  // Both gains bring a star of the reference colour to equal channels, with green held at 1. If
  // its blue is 0.8 of green, the line value is about 0.242 and the blue gain 1.25. The red
  // exponent is negated because its ratio has red underneath. The clamp bounds what a poor fit can
  // do.
  result.gains = {std::clamp(std::pow(10.0f, -vr / 2.5f), 0.4f, 2.5f), 1.0f,
                  std::clamp(std::pow(10.0f, vb / 2.5f), 0.4f, 2.5f)};
  result.residual = (sb + sr) / 2.0f;
  result.note = result.residual < 0.1f
                    ? fmt::format("Colour calibrated against {} catalogue stars (scatter {:.3f} mag).",
                                  result.stars_used, result.residual)
                    : fmt::format("Colour calibrated against {} catalogue stars, but the scatter is high ({:.3f} "
                                  "mag); the result is indicative rather than precise.",
                                  result.stars_used, result.residual);
  return result;
}

std::expected<PhotometricResult, std::string> photometric_calibrate(std::span<const CatalogueStar> catalogue,
                                                                    const ImageBuf& stack,
                                                                    std::span<const stars::StarRecord> detected,
                                                                    const FrameMeta& meta) {
  // Tested before solving, so a grey picture is refused without paying for a plate solution.
  if (stack.channels < 3) return std::unexpected(std::string("Photometric calibration needs a colour image."));
  auto solution = solve_and_calibrate(catalogue, detected, stack.width, stack.height, meta);
  if (!solution) return std::unexpected(std::move(solution.error()));
  return calibrate_with_solution(catalogue, stack, detected, *solution);
}

std::expected<PhotometricResult, std::string> photometric_calibrate(const ImageBuf& stack,
                                                                    std::span<const stars::StarRecord> detected,
                                                                    const FrameMeta& meta) {
  if (stack.channels < 3) return std::unexpected(std::string("Photometric calibration needs a colour image."));
  // A catalogue that failed to load is reported with its own message here, before its stars are
  // used.
  if (const auto& fault = star_catalogue_fault()) return std::unexpected(*fault);
  return photometric_calibrate(star_catalogue(), stack, detected, meta);
}

}  // namespace nightloom::photometric
