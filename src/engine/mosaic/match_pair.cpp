// The cascade that joins one pair of panels: world-coordinate solutions,
// whole-panel star matches, then pairs of edge strips.
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <numbers>

#include <fmt/format.h>

#include "engine/mosaic/mosaic.hpp"
#include "engine/registration/match.hpp"
#include "engine/registration/register.hpp"

namespace nightloom::mosaic {

namespace {

// Scale window of every star match: panels are processed at one scale.
constexpr float kScaleMin = 0.9f;
// Close to 1 / 0.9, so the window is nearly the same whichever panel of a pair comes first.
constexpr float kScaleMax = 1.11f;
constexpr float kMaxRmsPx = 2.5f;
// A world-coordinate overlap at or below this gives the pair up at once.
constexpr float kMinWcsOverlap = 0.02f;
constexpr float kMinStripOverlap = 0.03f;
constexpr std::size_t kMinStripStars = 8;

bool accepted(const reg::StarMatch& m, std::uint64_t min_overlap_stars) {
  return m.rms <= kMaxRmsPx && m.matched >= min_overlap_stars;
}

// Right-ascension difference taken the short way round, in (-180, 180].
double wrap_ra_difference(double delta_deg) {
  // fmod keeps the sign of its input, so both corrections are needed. From 359.5 to 0.5 degrees
  // the difference is -359, which becomes 1; exactly -180 becomes 180.
  double d = std::fmod(delta_deg, 360.0);
  if (d > 180.0) d -= 360.0;
  if (d <= -180.0) d += 360.0;
  return d;
}

}  // namespace

// Strips overlap at the corners and leave the middle out: in a 1000 x 1000 panel a star at (300,
// 100) is in strips 0 and 2, one at (500, 500) in none. Any other strip number gives an empty
// list.
std::vector<stars::StarRecord> edge_strip_stars(const MosaicPanel& panel, int strip) {
  const float w = static_cast<float>(panel.image.width);
  const float h = static_cast<float>(panel.image.height);
  std::vector<stars::StarRecord> out;
  for (const stars::StarRecord& s : panel.stars) {
    bool keep = false;
    switch (strip) {
      case 0: keep = s.x < 0.4f * w; break;
      case 1: keep = s.x > 0.6f * w; break;
      case 2: keep = s.y < 0.4f * h; break;
      case 3: keep = s.y > 0.6f * h; break;
      default: break;
    }
    if (keep) out.push_back(s);
  }
  return out;
}

float overlap_fraction(const AffineTransform& t, std::size_t wj, std::size_t hj, std::size_t wi, std::size_t hi) {
  const float fwj = static_cast<float>(wj);
  const float fhj = static_cast<float>(hj);
  const std::array<Point2f, 4> corners{{{0, 0}, {fwj, 0}, {0, fhj}, {fwj, fhj}}};
  float x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (const Point2f& c : corners) {
    const Point2f p = t.apply(c);
    // fmin and fmax pass over a NaN operand. If every corner is NaN, the box keeps its infinite
    // starting limits and the overlap comes out as 0.
    x0 = std::fmin(x0, p.x);
    y0 = std::fmin(y0, p.y);
    x1 = std::fmax(x1, p.x);
    y1 = std::fmax(y1, p.y);
  }
  const float fwi = static_cast<float>(wi);
  const float fhi = static_cast<float>(hi);
  // Two 100 x 100 frames shifted by 60 in x give a box from 60 to 160, so cw = 40, ch = 100 and
  // the share is 0.4. For a rotated panel the box is larger than the panel itself, so the share
  // can be overstated.
  const float cw = std::fmin(x1, fwi) - std::fmax(x0, 0.0f);
  const float ch = std::fmin(y1, fhi) - std::fmax(y0, 0.0f);
  const float area = fwi * fhi;
  if (!(cw > 0.0f) || !(ch > 0.0f) || !(area > 0.0f)) return 0.0f;
  return (cw * ch) / area;
}

// Carries panel j's corner pixels to offsets in degrees from panel i's reference point, then
// through the inverse of panel i's cd matrix into its pixels. The sky is treated as flat, with no
// projection terms, and the affine transform is fitted to the four corner pairs.
std::optional<AffineTransform> wcs_transform(const MosaicPanel& pi, const MosaicPanel& pj) {
  if (!pi.wcs || !pj.wcs) return std::nullopt;
  const Wcs& a = *pi.wcs;
  const Wcs& b = *pj.wcs;
  const double det = a.cd[0][0] * a.cd[1][1] - a.cd[0][1] * a.cd[1][0];
  if (!(std::fabs(det) >= 1e-18)) return std::nullopt;
  const double wj = static_cast<double>(pj.image.width);
  const double hj = static_cast<double>(pj.image.height);
  const std::array<std::array<double, 2>, 4> corners{{{0, 0}, {wj - 1, 0}, {wj - 1, hj - 1}, {0, hj - 1}}};
  // A degree of right ascension shrinks with the cosine of the declination: at 60 degrees, 1
  // degree of difference counts as 0.5. Panel i's declination is used for the whole pair.
  const double ra_term =
      std::cos(a.crval[1] * std::numbers::pi / 180.0) * wrap_ra_difference(b.crval[0] - a.crval[0]);
  const double dec_term = b.crval[1] - a.crval[1];
  std::array<Point2f, 4> source{};
  std::array<Point2f, 4> target{};
  for (std::size_t k = 0; k < 4; ++k) {
    const double px = corners[k][0];
    const double py = corners[k][1];
    // crpix counts pixels from 1 while the corners count from 0, hence the + 1.0 here and the -
    // 1.0 when going back into panel i.
    const double dx = px + 1.0 - b.crpix[0];
    const double dy = py + 1.0 - b.crpix[1];
    const double u = b.cd[0][0] * dx + b.cd[0][1] * dy + ra_term;
    const double v = b.cd[1][0] * dx + b.cd[1][1] * dy + dec_term;
    const double x = a.crpix[0] - 1.0 + (a.cd[1][1] * u - a.cd[0][1] * v) / det;
    const double y = a.crpix[1] - 1.0 + (a.cd[0][0] * v - a.cd[1][0] * u) / det;
    if (!std::isfinite(x) || !std::isfinite(y)) return std::nullopt;
    source[k] = {static_cast<float>(px), static_cast<float>(py)};
    target[k] = {static_cast<float>(x), static_cast<float>(y)};
  }
  return reg::fit_affine(source, target);
}

// Runs the steps from most to least direct and returns at the first that succeeds. Both i and j
// must be valid indices into panels, as they are used without a check.
std::optional<PanelMatch> match_pair(std::span<const MosaicPanel> panels, std::size_t i, std::size_t j,
                                     std::uint64_t min_overlap_stars, bool debug,
                                     const std::function<void(const std::string&)>& sink) {
  const auto start = std::chrono::steady_clock::now();
  const auto say = [&](std::string_view label) {
    if (!debug) return;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The time runs from the start of the pair, so each line shows the total so far and not the
    // cost of one step.
    std::string line = fmt::format("mosaic pair {}-{}: {} in {} ms\n", i, j, label, ms);
    if (sink) {
      sink(line);
    } else {
      std::cerr << line;
    }
  };
  const MosaicPanel& a = panels[i];
  const MosaicPanel& b = panels[j];
  const auto result = [&](const AffineTransform& t) { return PanelMatch{i, j, t}; };

  // 1. World-coordinate solutions: far-apart pairs stop here.
  std::optional<AffineTransform> by_wcs = wcs_transform(a, b);
  if (by_wcs) {
    // Ends the pair before any star matching, whatever the star lists hold. Without a usable
    // solution on both panels the test is skipped and the stars decide.
    if (overlap_fraction(*by_wcs, b.image.width, b.image.height, a.image.width, a.image.height) <= kMinWcsOverlap) {
      return std::nullopt;
    }
  }
  // 2. Whole-panel star match.
  if (auto m = reg::match_stars(a.stars, b.stars, kScaleMin, kScaleMax); m && accepted(*m, min_overlap_stars)) {
    say("stars");
    return result(m->transform);
  }
  // 3. The same with the orientation-aware vote.
  static constexpr std::array<std::uint64_t, 2> kOrientedCounts{36, 100};
  if (auto m = reg::triangle_match(a.stars, b.stars, kOrientedCounts, true, kScaleMin, kScaleMax);
      m && accepted(*m, min_overlap_stars)) {
    say("stars, oriented vote");
    return result(m->transform);
  }
  say("no whole-panel match");
  // 4. The solutions on their own.
  if (by_wcs) {
    // No star count or residual backs this result, only the overlap test of step 1. Because it
    // returns whenever a solution exists, the edge strips are reached only by pairs without one.
    say("plate solutions");
    return result(*by_wcs);
  }
  // 5. Pairs of edge strips, refined against the whole star lists.
  static constexpr std::array<std::uint64_t, 1> kStripCounts{48};
  std::array<std::vector<stars::StarRecord>, 4> strips_b;
  // Panel b's strips are built once, as each of them is compared with up to four strips of panel
  // a.
  for (int s = 0; s < 4; ++s) strips_b[static_cast<std::size_t>(s)] = edge_strip_stars(b, s);
  std::optional<reg::StarMatch> best;
  for (int sa = 0; sa < 4; ++sa) {
    const std::vector<stars::StarRecord> strip_a = edge_strip_stars(a, sa);
    if (strip_a.size() < kMinStripStars) continue;
    for (int sb = 0; sb < 4; ++sb) {
      const auto& strip_b = strips_b[static_cast<std::size_t>(sb)];
      if (strip_b.size() < kMinStripStars) continue;
      auto guess = reg::triangle_match(strip_a, strip_b, kStripCounts, true, kScaleMin, kScaleMax);
      if (!guess) continue;
      // The strip match only supplies a starting transform. The whole star lists then give the
      // matched count and residual that accepted() judges, so a few stars agreeing by chance in
      // one strip are not enough.
      auto refined = reg::match_to_transform(guess->transform, a.stars, b.stars, a.image.width, a.image.height);
      if (!refined || !accepted(*refined, min_overlap_stars)) continue;
      // A refined match can still place the panels almost entirely apart; such a transform is
      // dropped even when its stars agree.
      if (overlap_fraction(refined->transform, b.image.width, b.image.height, a.image.width, a.image.height) <
          kMinStripOverlap) {
        continue;
      }
      // The strict comparison keeps the earlier strip pair on a tie, so the fixed loop order
      // settles the result: with 14, 20 and 20 matched stars the second is kept.
      if (!best || refined->matched > best->matched) best = *refined;
    }
  }
  if (best) {
    say("edge strips");
    return result(best->transform);
  }
  say("nothing");
  return std::nullopt;
}

}  // namespace nightloom::mosaic
