/*
 * Turns a frame header and a list of detected stars into a transform from picture pixels to a sky
 * projection. The header yields an ordered list of projection hints, and each is tried in turn
 * until one passes. Under a hint, catalogue stars are projected to synthetic records, and detected
 * stars are paired with them through a bucket grid, either straight from the header solution or
 * from voted seeds. Transforms from both routes go through the same tightening verification, with
 * the triangle matcher as the pointing route's last resort. No state is kept between calls, and
 * star order is preserved throughout because ties are broken by it.
 */
#include "engine/platesolve/solve.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include <fmt/format.h>

#include "engine/annotation/annotation.hpp"
#include "engine/platesolve/vote.hpp"
#include "engine/registration/register.hpp"

namespace nightloom::photometric {

namespace {

using stars::StarRecord;

// Picture pixels beyond each edge within which a projected star still counts, so a hint that is
// slightly off does not lose the stars near the border.
constexpr double margin_px = 50.0;
// Bounds the cost of the vote, which works on star pairs: at most 60 synthetic stars, and through
// n_d at most 120 detected ones.
constexpr std::size_t vote_synthetic_cap = 60;

// Only the presence of the variable matters, so setting it to 0 also turns the output on.
bool debug_enabled() { return std::getenv("NIGHTLOOM_SOLVE_DEBUG") != nullptr; }

bool mentions_seestar(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string lower = *text;
  // Folds ASCII letters by hand, so the result does not depend on the process locale.
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return lower.find("seestar") != std::string::npos;
}

/// The whole of `text` as a decimal number, or nothing.
std::optional<double> parse_number(std::string_view text) {
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops quietly at the first character it cannot use, so the end check is what
  // rejects a text such as "12a". It also takes no leading blank or plus sign.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

/// Epoch (fractional year) of a date text: year + (month - 0.5) / 12, the
/// month taken as mid-year when it is missing or unreadable.
std::optional<double> date_epoch(const std::string& date) {
  if (date.size() < 4) return std::nullopt;
  const auto year = parse_number(std::string_view(date).substr(0, 4));
  if (!year) return std::nullopt;
  // Worked example: "2024-03-15" gives 2024 + 2.5 / 12 = 2024.21, while "2024" alone gives 2024 +
  // 6.5 / 12 = 2024.54. The day is not read.
  double month = 6.5;
  if (date.size() >= 7) {
    if (const auto m = parse_number(std::string_view(date).substr(5, 2))) month = *m - 0.5;
  }
  return *year + month / 12.0;
}

StarRecord synthetic_record(double x, double y, float mag) {
  StarRecord s;
  s.pixels = 20;
  s.x = static_cast<float>(x);
  s.y = static_cast<float>(y);
  // Five magnitudes are a factor of 100 in flux: magnitude 12 gives 1, 9.5 gives 10 and 7 gives
  // 100. In this code the flux only ranks synthetic stars against each other in brightest(), so
  // its zero point need not agree with the detected fluxes.
  s.flux = std::pow(10.0f, (12.0f - mag) / 2.5f);
  s.peak = s.flux;
  s.fwhm = 3.0f;
  s.eccentricity = 0.0f;
  s.axis_ratio = 1.0f;
  s.saturated = false;
  return s;
}

/// Synthetic positions bucketed into square cells, for nearest searches
/// within `reach` (pixels) or less. A cell is at least `reach` wide, so the
/// 3 x 3 cells around a point hold every star within reach; it is widened
/// to about one star per cell so that a sparse field over a large picture
/// does not need millions of empty cells. The cell side changes which
/// stars a search looks at, never which one it finds.
class PositionGrid {
 public:
  PositionGrid(std::span<const StarRecord> stars, float reach) : stars_(stars), cell_(reach) {
    if (stars.empty()) return;
    min_x_ = max_x_ = stars[0].x;
    min_y_ = max_y_ = stars[0].y;
    for (const StarRecord& s : stars) {
      min_x_ = std::min(min_x_, s.x);
      max_x_ = std::max(max_x_, s.x);
      min_y_ = std::min(min_y_, s.y);
      max_y_ = std::max(max_y_, s.y);
    }
    // Side of a square holding one star on average: 100 stars over 4000 x 3000 pixels give
    // sqrt(120000), about 346, hence 12 x 9 cells instead of 500 x 375 at a reach of 8. Stars on
    // one horizontal or vertical line give 0, and the reach then stands.
    const float per_star = std::sqrt((max_x_ - min_x_) * (max_y_ - min_y_) / static_cast<float>(stars.size()));
    if (std::isfinite(per_star)) cell_ = std::max(cell_, per_star);
    columns_ = static_cast<std::size_t>((max_x_ - min_x_) / cell_) + 1;
    rows_ = static_cast<std::size_t>((max_y_ - min_y_) / cell_) + 1;
    // Counting sort into one flat array. Counts go one slot late, so after the running sum cell c
    // owns order_[start_[c]] up to, but not including, order_[start_[c + 1]]; the extra last slot
    // closes the final cell.
    start_.assign(columns_ * rows_ + 1, 0);
    for (const StarRecord& s : stars) ++start_[cell_of(s.x, s.y) + 1];
    for (std::size_t i = 1; i < start_.size(); ++i) start_[i] += start_[i - 1];
    order_.resize(stars.size());
    // A separate write cursor per cell, because start_ itself must stay intact for nearest().
    std::vector<std::uint32_t> fill(start_.begin(), start_.end() - 1);
    for (std::uint32_t i = 0; i < stars.size(); ++i) order_[fill[cell_of(stars[i].x, stars[i].y)]++] = i;
  }

  /// Index of the nearest star closer than `tol` (<= the cell side) to p,
  /// the lowest index among equally near ones; its squared distance.
  [[nodiscard]] std::optional<std::pair<std::uint32_t, float>> nearest(Point2f p, float tol) const {
    // The finite test has to come first: converting a NaN or infinite coordinate to an integer
    // cell is undefined.
    if (stars_.empty() || !std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    // A star within reach lies less than one cell from p, so p is less than
    // one cell outside the cells' span; points far outside it (two cells,
    // leaving room for rounding) are turned away before the search.
    const float fx = (p.x - min_x_) / cell_, fy = (p.y - min_y_) / cell_;
    if (fx < -2.0f || fy < -2.0f || fx >= static_cast<float>(columns_) + 2.0f ||
        fy >= static_cast<float>(rows_) + 2.0f)
      return std::nullopt;
    const long cx = static_cast<long>(std::floor(fx)), cy = static_cast<long>(std::floor(fy));
    const float limit = tol * tol;
    std::optional<std::pair<std::uint32_t, float>> best;
    for (long y = cy - 1; y <= cy + 1; ++y) {
      // Cells off the edge are skipped while the index is still signed; as size_t, -1 would become
      // a huge index.
      if (y < 0 || y >= static_cast<long>(rows_)) continue;
      for (long x = cx - 1; x <= cx + 1; ++x) {
        if (x < 0 || x >= static_cast<long>(columns_)) continue;
        const std::size_t c = static_cast<std::size_t>(y) * columns_ + static_cast<std::size_t>(x);
        for (std::uint32_t k = start_[c]; k < start_[c + 1]; ++k) {
          const std::uint32_t i = order_[k];
          const float dx = stars_[i].x - p.x, dy = stars_[i].y - p.y;
          const float d2 = dx * dx + dy * dy;
          // Strictly closer than tol, so a star at exactly the tolerance is not a hit. Written as
          // a negation so that a NaN distance is rejected too.
          if (!(d2 < limit)) continue;
          // The index tie-break makes the answer independent of the order in which cells are
          // visited, and so of the cell side.
          if (!best || d2 < best->second || (d2 == best->second && i < best->first)) best = {{i, d2}};
        }
      }
    }
    return best;
  }

 private:
  std::size_t cell_of(float x, float y) const {
    // Valid only for the stars the grid was built from: none lies below the minimum, so the cast
    // never sees a negative value. The clamp keeps a star on the far edge inside the table.
    const auto cx = std::min(static_cast<std::size_t>((x - min_x_) / cell_), columns_ - 1);
    const auto cy = std::min(static_cast<std::size_t>((y - min_y_) / cell_), rows_ - 1);
    return cy * columns_ + cx;
  }

  // A view, not a copy: the star list must outlive the grid and keep its order, since order_ holds
  // indices into it.
  std::span<const StarRecord> stars_;
  float cell_ = 8.0f;
  float min_x_ = 0, max_x_ = 0, min_y_ = 0, max_y_ = 0;
  std::size_t columns_ = 0, rows_ = 0;
  std::vector<std::uint32_t> start_;
  std::vector<std::uint32_t> order_;
};

/// The `count` first stars after a stable sort by flux, largest first.
std::vector<StarRecord> brightest(std::span<const StarRecord> stars, std::size_t count) {
  std::vector<StarRecord> sorted(stars.begin(), stars.end());
  // Stability keeps equal fluxes in input order, which makes the selection reproducible. The sort
  // runs on a copy, leaving the caller's order alone.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const StarRecord& l, const StarRecord& r) { return l.flux > r.flux; });
  sorted.resize(std::min(count, sorted.size()));
  return sorted;
}

// Common result of the three ways to a solution: header check, voted seed and triangle matcher.
// The transform leads from detected to synthetic positions.
struct Match {
  AffineTransform transform;
  std::uint64_t matched = 0;
  float rms = 0.0f;
};

/// The vote search and the seed check of a pointing hint; the triangle
/// matcher when no seed verifies.
std::expected<Match, std::string> match_pointing(std::span<const StarRecord> synthetic,
                                                 std::span<const StarRecord> detected,
                                                 const SkyProjection& hint, std::uint64_t width,
                                                 std::uint64_t height, bool debug) {
  const float half_w = static_cast<float>(width) / 2.0f, half_h = static_cast<float>(height) / 2.0f;
  const float radius = std::sqrt(half_w * half_w + half_h * half_h);
  // The vote cell grows with the picture: 6000 x 4000 has a half-diagonal of 3606 and a cell of
  // 51.5 pixels; below a half-diagonal of 560 the floor of 8 applies. The same length is the
  // pairing tolerance for seeds further down.
  const float cell = std::max(radius / 70.0f, 8.0f);
  const std::size_t n_s = std::min(synthetic.size(), vote_synthetic_cap);
  // Twice as many detected as synthetic stars, since the two brightness rankings need not agree:
  // 60 synthetic stars take up to 120 detected ones, 10 take up to 30.
  const std::size_t n_d = std::min(std::max<std::size_t>(2 * n_s, 30), detected.size());
  const auto syn_top = brightest(synthetic, n_s);
  const auto det_top = brightest(detected, n_d);
  std::vector<Point2f> syn_rel, det_rel;
  // Positions are measured from the picture centre, so a seed's rotation and scale act about the
  // centre. The seed loop must undo this same offset.
  for (const StarRecord& s : syn_top) syn_rel.push_back({s.x - half_w, s.y - half_h});
  for (const StarRecord& d : det_top) det_rel.push_back({d.x - half_w, d.y - half_h});
  const auto seeds = vote_seeds(syn_rel, det_rel, cell, radius, hint.scale_min, hint.scale_max);
  if (debug) {
    for (std::size_t i = 0; i < std::min<std::size_t>(seeds.size(), 4); ++i) {
      const VoteSeed& s = seeds[i];
      fmt::print(stderr, "seed: votes {} scale {:.3f} rotation {:.1f} shift ({:.0f}, {:.0f}) cell {}\n", s.votes,
                 s.scale, s.theta * 57.29578f, s.shift.x, s.shift.y, cell);
    }
  }

  const PositionGrid syn_grid(syn_top, cell);
  std::optional<Verified> best;
  std::vector<Point2f> from, to;
  for (const VoteSeed& seed : seeds) {
    // A seed is only as fine as the vote cells. It is used to collect rough pairs among the bright
    // stars, and the affine fitted to those pairs is what gets verified.
    const float ct = std::cos(seed.theta) * seed.scale, st = std::sin(seed.theta) * seed.scale;
    from.clear();
    to.clear();
    for (const StarRecord& d : det_top) {
      const float rx = d.x - half_w, ry = d.y - half_h;
      const Point2f p{seed.shift.x + half_w + (rx * ct - ry * st), seed.shift.y + half_h + (rx * st + ry * ct)};
      if (const auto hit = syn_grid.nearest(p, cell)) {
        from.push_back({d.x, d.y});
        to.push_back({syn_top[hit->first].x, syn_top[hit->first].y});
      }
    }
    // Three pairs already determine an affine exactly; asking for five leaves some redundancy in
    // the fit.
    if (from.size() < 5) continue;
    const auto fit = reg::fit_affine(from, to);
    if (!fit) continue;
    // Verification uses the full star lists, not the brightest ones. 0.9259 is 1 / 1.08, so the
    // scale may move by the same factor either way from the seed's fit.
    auto verified = verify_solution(synthetic, detected, width, height, *fit, 0.9259259f, 1.08f);
    // All seeds are tried and the one with the most pairs wins; on a tie the earlier seed stays.
    if (verified && (!best || verified->paired > best->paired)) best = verified;
  }
  if (best) return Match{best->transform, best->paired, best->rms};

  // This result does not pass through verify_solution, so the caller's minimum of 8 matches is the
  // test that applies to it.
  const auto matched = reg::match_stars(synthetic, detected, 0.5f, 2.0f);
  if (!matched) return std::unexpected(std::string("The field could not be matched to the catalogue: no matching star pattern found"));
  return Match{matched->transform, matched->matched, matched->rms};
}

}  // namespace

std::expected<std::vector<SkyProjection>, std::string> solve_hints(const FrameMeta& meta, std::uint64_t width,
                                                                   std::uint64_t height) {
  // Order matters: the solver returns the first hint that succeeds.
  std::vector<SkyProjection> hints;
  const bool has_scale = meta.pixel_scale_arcsec && *meta.pixel_scale_arcsec > 0.0;
  if (meta.wcs) {
    SkyProjection p;
    p.kind = SkyProjection::Kind::wcs;
    p.cd = meta.wcs->cd;
    p.crpix = meta.wcs->crpix;
    p.crval = meta.wcs->crval;
    hints.push_back(p);
    if (has_scale) {
      // Ratio of the header solution's scale to the recorded one. A solution of 1 arcsec per pixel
      // on a frame recorded at 2 gives m = 0.5: dividing cd by m doubles its scale to 2, and a
      // reference pixel of 1000 moves to 500. The sky position crval is unaffected.
      const double m = p.degrees_per_pixel() / (*meta.pixel_scale_arcsec / 3600.0);
      const bool agrees = m >= 0.85 && m < 1.18;
      // The range also keeps a zero or NaN ratio away from the division below. The unscaled
      // solution stays in the list ahead of the rescaled one.
      if (!agrees && m >= 0.05 && m < 20.0) {
        // The header solution was made at another binning.
        SkyProjection q = p;
        for (auto& row : q.cd)
          for (double& v : row) v /= m;
        q.crpix = {p.crpix[0] * m, p.crpix[1] * m};
        hints.push_back(q);
      }
    }
  }
  if (meta.ra_deg && meta.dec_deg) {
    double ra = *meta.ra_deg, dec = *meta.dec_deg;
    const bool seestar =
        mentions_seestar(meta.camera) || mentions_seestar(meta.software) || mentions_seestar(meta.telescope);
    // Without a date, or with one whose year cannot be read, the recorded position is used as it
    // stands.
    if (seestar && meta.date_obs) {
      // This mount records the pointing of the date, not of J2000.
      if (const auto epoch = date_epoch(*meta.date_obs)) std::tie(ra, dec) = precess_to_j2000(ra, dec, *epoch);
    }
    if (has_scale) {
      SkyProjection p;
      p.kind = SkyProjection::Kind::pointing;
      p.ra_deg = ra;
      p.dec_deg = dec;
      p.scale = *meta.pixel_scale_arcsec / 3600.0;
      p.width = width;
      p.height = height;
      p.scale_min = 0.5f;
      p.scale_max = 2.0f;
      // A pointing does not tell whether the picture is mirrored, and a seed holds only rotation,
      // scale and shift, so each handedness needs a hint of its own.
      p.mirrored = false;
      hints.push_back(p);
      p.mirrored = true;
      hints.push_back(p);
    }
  }
  // A header solution is enough by itself. With none, a recorded position means that only the
  // scale is missing, which selects the first sentence.
  if (hints.empty()) {
    if (meta.ra_deg && meta.dec_deg)
      return std::unexpected(
          std::string("This frame does not record its focal length or pixel size, so its scale is unknown."));
    return std::unexpected(std::string(
        "This frame does not record where the telescope was pointing, so it cannot be matched to the sky."));
  }
  return hints;
}

std::vector<StarRecord> synthetic_stars(std::span<const CatalogueStar> region, const SkyProjection& projection,
                                        std::uint64_t width, std::uint64_t height) {
  const double w = static_cast<double>(width), h = static_cast<double>(height);
  // Positions are kept because the choice to widen depends on the total inside the frame, known
  // only after the whole region has been projected.
  struct Projected {
    double x, y;
    float mag;
    bool inside;
  };
  std::vector<Projected> projected;
  projected.reserve(region.size());
  std::size_t inside = 0;
  for (const CatalogueStar& s : region) {
    const auto p = annotate::project_to_pixel(projection, s.ra, s.dec);
    if (!p) continue;
    const bool in = p->first >= -margin_px && p->first <= w + margin_px && p->second >= -margin_px &&
                    p->second <= h + margin_px;
    inside += in ? 1 : 0;
    projected.push_back({p->first, p->second, s.mag, in});
  }
  // A sparse pointing field also takes the stars of the circle around the
  // picture, so a rotated frame still finds its corners' stars.
  const bool widen = projection.kind == SkyProjection::Kind::pointing && inside < 12;
  // For 1920 x 1080 this is 1101.5 + 50 = 1151.5 pixels from the centre, which covers the corners
  // at any rotation.
  const double reach = std::sqrt((w / 2) * (w / 2) + (h / 2) * (h / 2)) + margin_px;
  std::vector<StarRecord> out;
  for (const Projected& p : projected) {
    const bool take = p.inside || (widen && std::hypot(p.x - w / 2, p.y - h / 2) <= reach);
    if (take) out.push_back(synthetic_record(p.x, p.y, p.mag));
  }
  return out;
}

std::optional<Verified> verify_solution(std::span<const StarRecord> synthetic, std::span<const StarRecord> detected,
                                        std::uint64_t width, std::uint64_t height, const AffineTransform& start,
                                        float lower, float upper) {
  const float area = std::max(static_cast<float>(width) * static_cast<float>(height), 1.0f);
  // Pairs expected by pure chance at the final tolerance of 3 pixels: both star counts times the
  // area of a 3-pixel circle over the picture area. 500 synthetic and 1000 detected stars on 2000
  // x 1000 pixels give 7.07, so 43 pairs are needed; in sparse fields the floor of 8 decides.
  const float chance = static_cast<float>(synthetic.size()) * static_cast<float>(detected.size()) *
                       std::numbers::pi_v<float> * 9.0f / area;
  const float needed = std::ceil(std::max(chance * 6.0f, 8.0f));
  const float s0 = start.scale();
  // The window is tied to the starting scale, not to the previous pass, so successive refits
  // cannot creep away from it.
  const float lo = lower * s0, hi = upper * s0;
  const bool debug = debug_enabled();
  // Built for the widest tolerance below; nearest() is only valid for tolerances up to the cell
  // side.
  const PositionGrid grid(synthetic, 8.0f);
  AffineTransform t = start;
  std::optional<Verified> result;
  std::vector<Point2f> from, to;
  from.reserve(detected.size());
  to.reserve(detected.size());
  // Each pass pairs under the previous pass's fit, so the tolerance can shrink as the transform
  // improves. Starting at 3 would lose stars that the initial transform misplaces by more.
  for (const float tol : {8.0f, 4.0f, 3.0f}) {
    from.clear();
    to.clear();
    double sum = 0.0;
    for (const StarRecord& d : detected) {
      const Point2f p = t.apply(d.x, d.y);
      if (const auto hit = grid.nearest(p, tol)) {
        from.push_back({d.x, d.y});
        to.push_back({synthetic[hit->first].x, synthetic[hit->first].y});
        sum += hit->second;
      }
    }
    if (debug) fmt::print(stderr, "verify: tol {} paired {} needed {}\n", tol, from.size(), needed);
    // Too few pairs in any pass rejects the solution outright, even if an earlier, looser pass
    // succeeded.
    if (static_cast<float>(from.size()) < needed) return std::nullopt;
    const auto fit = reg::fit_affine(from, to);
    if (!fit) return std::nullopt;
    t = *fit;
    const float sc = t.scale();
    // Unlike the failures above, this keeps the result of the preceding pass; on the first pass
    // there is none and nothing is returned.
    if (!std::isfinite(sc) || sc < lo || sc > hi) break;
    // The distances in sum were measured under the transform that made the pairs, before this
    // refit, while the stored transform is the refitted one.
    result = Verified{t, from.size(), static_cast<float>(std::sqrt(sum / static_cast<double>(from.size())))};
  }
  return result;
}

std::expected<PlateSolution, std::string> solve_and_calibrate(std::span<const CatalogueStar> catalogue,
                                                              std::span<const StarRecord> detected_in,
                                                              std::uint64_t width, std::uint64_t height,
                                                              const FrameMeta& meta) {
  // Hints are checked before the star count, so a frame lacking both reports the missing header
  // data. No colour gains are computed here, only the plate solution.
  auto hints = solve_hints(meta, width, height);
  if (!hints) return std::unexpected(std::move(hints.error()));
  if (detected_in.size() < min_detected_stars) {
    return std::unexpected(fmt::format(
        "Only {} stars were detected; at least 12 are needed to match the field against the catalogue.",
        detected_in.size()));
  }
  std::vector<StarRecord> detected(detected_in.begin(), detected_in.end());
  // Cleared on a private copy: saturated stars take part in the matching like the others, and the
  // caller's records keep their flags.
  for (StarRecord& s : detected) s.saturated = false;
  const bool debug = debug_enabled();

  // Each failing hint overwrites this before moving on, so the last failure is reported.
  // solve_hints never returns an empty list, so the loop runs at least once.
  std::string error;
  for (const SkyProjection& hint : *hints) {
    // Degrees per pixel of the projection, not a width. At 2 arcsec per pixel and 6000 pixels on
    // the longer side, the distance passed below is 3.67 degrees; half the diagonal is at most
    // 0.71 of the longer side.
    const double w = hint.degrees_per_pixel();
    const auto [ra0, dec0] = hint.centre_deg();
    const auto region = catalogue_stars_near(
        catalogue, ra0, dec0, w * static_cast<double>(std::max(width, height)) * 1.1, 11.5f);
    if (region.size() < 12) {
      error = fmt::format("Only {} catalogue stars fall in this field, too few to calibrate against.",
                          region.size());
      continue;
    }
    const auto synthetic = synthetic_stars(region, hint, width, height);
    // Eight is also the smallest pair count verify_solution accepts.
    if (synthetic.size() < 8) {
      error = "Too few catalogue stars project into this field to match against.";
      continue;
    }
    if (debug) {
      fmt::print(stderr, "solve: frame ({}, {}) candidates {} synthetic {} detected {}\n", ra0, dec0, region.size(),
                 synthetic.size(), detected.size());
    }
    Match match;
    if (hint.kind == SkyProjection::Kind::wcs) {
      // If the header solution is right, the synthetic stars already lie in picture pixels, so the
      // search starts from the identity and allows a scale error of 10 percent.
      const auto verified =
          verify_solution(synthetic, detected, width, height, AffineTransform::identity(), 0.9f, 1.1f);
      if (!verified) {
        error = "The frame's own sky solution does not fit its stars.";
        continue;
      }
      match = {verified->transform, verified->paired, verified->rms};
    } else {
      auto matched = match_pointing(synthetic, detected, hint, width, height, debug);
      if (!matched) {
        error = std::move(matched.error());
        continue;
      }
      match = *matched;
    }
    const AffineTransform& t = match.transform;
    if (debug) {
      fmt::print(stderr, "solve: matched {} rms {:.2f} scale {:.3f} rotation {:.1f}\n", match.matched, match.rms,
                 t.scale(), std::atan2(t.c, t.a) * 57.29578f);
    }
    // Verified solutions already have at least 8 pairs, so this decides only for the triangle
    // matcher.
    if (match.matched < 8) {
      error = fmt::format("Only {} stars matched the catalogue, not enough to trust the solution.", match.matched);
      continue;
    }
    PlateSolution solution;
    // The root of the determinant's magnitude is the mean linear scale, and fabs keeps it defined
    // for a mirroring transform. A hint of 2 arcsec per pixel with a fitted scale of 1.05 gives
    // 2.1.
    const double det = static_cast<double>(t.a) * t.d - static_cast<double>(t.b) * t.c;
    solution.pixel_scale = w * std::sqrt(std::fabs(det)) * 3600.0;
    solution.rotation_deg = static_cast<double>(std::atan2(t.c, t.a) * 57.29578f);
    solution.matched_stars = match.matched;
    solution.rms_arcsec = static_cast<double>(match.rms) * solution.pixel_scale;
    solution.transform = t;
    // The transform ends in this hint's pixel frame and has no meaning without it, so the two are
    // stored together.
    solution.projection = hint;
    solution.ra_deg = ra0;
    solution.dec_deg = dec0;
    return solution;
  }
  return std::unexpected(std::move(error));
}

std::expected<PlateSolution, std::string> solve_and_calibrate(std::span<const StarRecord> detected,
                                                              std::uint64_t width, std::uint64_t height,
                                                              const FrameMeta& meta) {
  // Checked before the catalogue is used, so a catalogue fault is reported ahead of any problem
  // with the frame.
  if (const auto& fault = star_catalogue_fault()) return std::unexpected(*fault);
  return solve_and_calibrate(star_catalogue(), detected, width, height, meta);
}

}  // namespace nightloom::photometric
