/*
 * Builds the plan that later alignment works from: it takes the selected frame grades and returns
 * a reference image, a region of interest, an output scale and, where wanted, tracking points.
 * plan_alignment runs the steps in a fixed order, because each one reads what earlier ones stored
 * in the plan: reference first, then region, pattern blur, upscale, spacing, points, limb centre
 * and the clipped flag. The helpers above it work on the reference plane or the region and hold no
 * state between calls. Lack of detail or of a regular grid gives a warning and a simpler plan; an
 * empty selection or an unreadable frame gives an error.
 */
#include "engine/planetary/alignment_plan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fmt/format.h>
#include <limits>

#include "engine/pixels/blur.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/solar/solar_disc.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

/// Grids larger than this are not tracked as grids (2048 x 2048 nodes).
constexpr std::size_t max_grid_nodes = 4194304;

// The corner differences are unsigned, so a rectangle must have x1 >= x0 and y1 >= y0, or a side
// wraps to a huge value.
std::size_t side_min(const CropRect& r) { return std::min(r.x1 - r.x0, r.y1 - r.y0); }
std::size_t side_max(const CropRect& r) { return std::max(r.x1 - r.x0, r.y1 - r.y0); }

/// Whether a lunar surface fills the frame. Statistics come from every third
/// finite sample; a reference with no finite sample has no surface.
bool surface_fills_frame(std::span<const float> ref, std::size_t width, std::size_t height) {
  std::vector<float> s;
  s.reserve(ref.size() / 3 + 1);
  for (std::size_t i = 0; i < ref.size(); i += 3) {
    if (std::isfinite(ref[i])) s.push_back(ref[i]);
  }
  if (s.empty()) return false;
  std::sort(s.begin(), s.end(), num::TotalOrderLess{});
  const std::size_t n = s.size();
  // The dark level is the 5th percentile and the bright level the 99.9th, so a few hot or dead
  // samples do not set the range. With 1000 samples these are entries 50 and 999; the min keeps
  // the index valid for short lists.
  const float lo = s[n / 20];
  const float hi = s[std::min(n - 1, n * 999 / 1000)];
  // A nearly flat picture has no meaningful threshold between dark and bright, so it does not
  // count as a surface.
  if (hi - lo < 0.001f) return false;
  const float t = lo + 0.25f * (hi - lo);
  std::size_t above = 0;
  // The count runs over all samples, not every third one, since it is compared with the full frame
  // area. A NaN fails the comparison and counts as dark.
  for (const float v : ref) above += v > t ? 1 : 0;
  std::size_t border = 0;
  // Corner samples are counted in both the row and the column loop, which matches the perimeter 2
  // * (width + height) that counts them twice as well.
  for (std::size_t x = 0; x < width; ++x) {
    border += ref[x] > t ? 1 : 0;
    border += ref[(height - 1) * width + x] > t ? 1 : 0;
  }
  for (std::size_t y = 0; y < height; ++y) {
    border += ref[y * width] > t ? 1 : 0;
    border += ref[y * width + width - 1] > t ? 1 : 0;
  }
  const std::size_t perimeter = 2 * (width + height);
  // In 128-bit so no frame size can overflow the comparison.
  const auto a = static_cast<unsigned __int128>(above);
  const auto area = static_cast<unsigned __int128>(width) * height;
  // Integer forms of two shares: at least 30% of the frame is above the threshold, and more than
  // 4% of the border is. A 100 x 100 frame needs 3000 bright samples and at least 17 bright border
  // counts out of 400.
  return 10 * a >= 3 * area && 50 * static_cast<unsigned __int128>(border) > 2 * perimeter;
}

/// Autocorrelation of `fine` at lags 0..9 along rows (horizontal) or columns.
std::array<float, 10> autocorrelation(std::span<const float> fine, std::size_t width,
                                      std::size_t height, double var, bool vertical) {
  std::array<float, 10> r{};
  r[0] = 1.0f;
  for (std::size_t k = 1; k < 10; ++k) {
    // A lag of k leaves k fewer rows (or columns) with a partner. When the axis is no longer than
    // the lag, no pair exists and r[k] stays 0.
    const std::size_t rows = vertical ? (height > k ? height - k : 0) : height;
    const std::size_t cols = vertical ? width : (width > k ? width - k : 0);
    if (rows == 0 || cols == 0) continue;
    const double sum = par::reduce_chunks(
        rows, std::max<std::size_t>(1, par::min_band_samples / std::max<std::size_t>(cols, 1)),
        0.0,
        [&](std::size_t y0, std::size_t y1) {
          double acc = 0.0;
          for (std::size_t y = y0; y < y1; ++y) {
            const float* a = fine.data() + y * width;
            const float* b = vertical ? a + k * width : a + k;
            for (std::size_t x = 0; x < cols; ++x) {
              acc += static_cast<double>(a[x]) * static_cast<double>(b[x]);
            }
          }
          return acc;
        },
        [](double acc, double part) { return acc + part; });
    const double count = static_cast<double>(rows) * static_cast<double>(cols);
    // Dividing by the number of pairs keeps long lags comparable with short ones, and dividing by
    // var puts lag 0 at 1. The caller must have ruled out a var of zero.
    r[k] = static_cast<float>(sum / count / var);
  }
  return r;
}

/// The fixed pattern period in pixels, or 0.
std::size_t pattern_period(std::span<const float> ref, std::size_t width, std::size_t height) {
  const std::vector<float> smooth = wavelet::atrous_smooth(ref, width, height, 1);
  std::vector<float> fine(ref.size());
  // Subtracting the smoothing leaves only the finest detail, where a pattern of a few pixels
  // shows. The plane must hold width*height samples, as the smoothing is empty otherwise.
  for (std::size_t i = 0; i < ref.size(); ++i) fine[i] = ref[i] - smooth[i];
  const double sum_sq = par::reduce_chunks(
      fine.size(), par::min_band_samples, 0.0,
      [&](std::size_t b, std::size_t e) {
        double acc = 0.0;
        for (std::size_t i = b; i < e; ++i) acc += static_cast<double>(fine[i]) * fine[i];
        return acc;
      },
      [](double acc, double part) { return acc + part; });
  const double var = sum_sq / static_cast<double>(fine.size());
  // Written as a negation so that a NaN variance also returns 0, not just a flat plane.
  if (!(var > 1e-12)) return 0;
  std::size_t period = 0;
  float best = 0.0f;
  for (const bool vertical : {true, false}) {
    const auto r = autocorrelation(fine, width, height, var, vertical);
    for (std::size_t k = 2; k <= 8; ++k) {
      // A period must correlate on its own and stand clear of both neighbouring lags, which is why
      // lags up to 9 are computed for periods up to 8. With r[3] = 0.10, r[4] = 0.20 and r[5] =
      // 0.12, lag 4 is a peak.
      const bool peak = r[k] > 0.12f && r[k] > r[k - 1] + 0.04f && r[k] > r[k + 1] + 0.04f;
      // The strongest peak of both directions wins; on a tie the one found first stays, so columns
      // come before rows and short lags before long ones.
      if (peak && (period == 0 || r[k] > best)) {
        period = k;
        best = r[k];
      }
    }
  }
  return period;
}

/// Candidate centres of the point grid and their scores, then the kept points.
std::vector<AlignPoint> place_points(std::span<const float> ref, std::size_t width,
                                     const CropRect& roi, std::size_t s) {
  const std::size_t m = side_min(roi);
  const std::size_t three_s = num::sat_add<std::size_t>(num::sat_add<std::size_t>(s, s), s);
  // The window half-size is about three quarters of the spacing, held to a third of the region's
  // short side and to 96. Spacing 20 gives 60 / 4 = 15 in a large region. It is at least 5, which
  // keeps the trimmed row range in the score below from being empty.
  const std::size_t r = three_s < 20 ? 5 : std::min({std::max<std::size_t>(m / 3, 5), three_s / 4,
                                                     std::size_t{96}});
  const std::size_t step = std::max<std::size_t>(s, 6);
  std::vector<AlignPoint> cand;
  // Steps are added only while they stay inside the region, so a huge forced
  // spacing cannot wrap the position round.
  for (std::size_t y = roi.y0 + r; y + r < roi.y1;) {
    for (std::size_t x = roi.x0 + r; x + r < roi.x1;) {
      cand.push_back({r, static_cast<float>(x), static_cast<float>(y)});
      if (step >= roi.x1 - x) break;
      x += step;
    }
    if (step >= roi.y1 - y) break;
    y += step;
  }
  if (cand.empty()) return {};
  std::vector<float> score(cand.size());
  const float area = static_cast<float>(std::max<std::size_t>((2 * r) * (2 * r), 1));
  // Each task writes only its own score entry, so the tasks need no locking.
  par::for_each_index(cand.size(), [&](std::size_t i) {
    const auto x = static_cast<std::size_t>(cand[i].x);
    const auto y = static_cast<std::size_t>(cand[i].y);
    score[i] = static_cast<float>(laplacian_energy(ref, width, x - r, x + r, y - r + 2, y + r - 2)) /
               area;
  });
  // The selection reorders its input, while score must stay matched to cand by index, so it works
  // on a copy.
  std::vector<float> copy = score;
  const float threshold = 0.35f * stats::select_in_place(copy, copy.size() / 2);
  std::vector<AlignPoint> kept;
  for (std::size_t i = 0; i < cand.size(); ++i) {
    // The test for more than zero matters on a blank region: the median and so the threshold are 0
    // there, and each point would pass otherwise. Kept points stay in row-major order.
    if (score[i] >= threshold && score[i] > 0.0f) kept.push_back(cand[i]);
  }
  return kept;
}

std::optional<TrackingGrid> grid_of(const std::vector<AlignPoint>& points, std::size_t s,
                                    bool spline_ok) {
  // A zero spacing, which can come from a forced value, would divide by zero below.
  if (s == 0 || points.empty()) return std::nullopt;
  float min_x = points[0].x, max_x = points[0].x, min_y = points[0].y, max_y = points[0].y;
  for (const auto& p : points) {
    min_x = std::min(min_x, p.x);
    max_x = std::max(max_x, p.x);
    min_y = std::min(min_y, p.y);
    max_y = std::max(max_y, p.y);
  }
  const float pitch = static_cast<float>(s);
  // The extent is measured from the kept points, so outer columns or rows that lost all their
  // points are not part of the grid. Points from x = 20 to x = 68 at pitch 12 give 48 / 12 + 1 = 5
  // columns.
  const std::size_t nx = num::round_sat<std::size_t>((max_x - min_x) / pitch) + 1;
  const std::size_t ny = num::round_sat<std::size_t>((max_y - min_y) / pitch) + 1;
  std::size_t nodes = 0;
  // Interpolation needs at least two nodes each way, and the product is checked for overflow
  // before it is compared with the limit.
  if (nx < 2 || ny < 2 || !num::mul_fits(nx, ny, nodes) || nodes > max_grid_nodes) {
    return std::nullopt;
  }
  TrackingGrid g;
  g.nx = nx;
  g.ny = ny;
  g.origin_x = min_x;
  g.origin_y = min_y;
  g.pitch = pitch;
  g.spline_ok = spline_ok;
  for (const auto& p : points) {
    const std::size_t ix = num::round_sat<std::size_t>((p.x - min_x) / pitch);
    const std::size_t iy = num::round_sat<std::size_t>((p.y - min_y) / pitch);
    if (ix >= nx || iy >= ny) return std::nullopt;
    const float node_x = min_x + static_cast<float>(ix) * pitch;
    const float node_y = min_y + static_cast<float>(iy) * pitch;
    // One point more than about half a pixel off its node rejects the whole grid, since its offset
    // would be applied at the wrong place.
    if (std::fabs(p.x - node_x) > 0.51f || std::fabs(p.y - node_y) > 0.51f) return std::nullopt;
    // Entry i belongs to points[i], so the points must not be reordered or filtered after this.
    // Nodes whose candidate was dropped have no entry.
    g.node_of_point.push_back(iy * nx + ix);
  }
  return g;
}

}  // namespace

PlanEnvironment read_plan_environment() {
  return {env_unsigned("NIGHTLOOM_FORCE_SPACING"), env_presence("NIGHTLOOM_ALIGN_DEBUG")};
}

DiscMode stack_disc_mode(const PlanetaryOptions& options) noexcept {
  return options.solar_palette ? DiscMode::solar_stack : DiscMode::ordinary;
}

std::size_t subject_side(const AlignmentPlan& plan) noexcept { return side_max(plan.roi); }

std::expected<AlignmentPlan, VideoError> plan_alignment(
    const FrameSource& frames, std::span<const PlanetaryFrameGrade* const> selected,
    const PlanetaryOptions& options, std::optional<std::vector<float>> averaged_reference,
    const PlanEnvironment& env) {
  if (selected.empty()) return std::unexpected(VideoError::other("No frames are selected."));
  const PlanetaryFrameGrade* best = selected.front();
  for (const PlanetaryFrameGrade* g : selected) {
    // Not-less means greater or equal, so among equally sharp frames the last one in the selection
    // wins.
    if (!num::TotalOrderLess{}(g->sharpness, best->sharpness)) best = g;
  }
  auto frame = frames.read(best->index);
  if (!frame) return std::unexpected(std::move(frame.error()));

  AlignmentPlan plan;
  plan.disc_mode = stack_disc_mode(options);
  plan.reference_frame = best->index;
  plan.width = frame->width;
  plan.height = frame->height;
  plan.channels = frame->channels;
  const std::size_t w = plan.width, h = plan.height;
  // The averaged plane is used only when its length matches the frame just read; otherwise the
  // luminance of the sharpest frame takes its place. That frame is read in both cases, for its
  // dimensions.
  if (averaged_reference && averaged_reference->size() == w * h) {
    plan.reference = std::move(*averaged_reference);
    plan.log.emplace_back(
        "Alignment reference averaged from the sharpest frames, so the tracking measures the "
        "seeing rather than one frame's noise.");
  } else {
    plan.reference = imagebuf::luminance(*frame);
  }
  // Drops the frame's pixels before the heavier steps allocate their own planes; its sizes are
  // already copied.
  frame.value() = ImageBuf{};

  const SubjectBox b = find_disc_box(plan.reference, w, h, plan.disc_mode);
  plan.roi = {b.x0, b.y0, b.x1, b.y1};
  plan.disc_centre = {b.cx, b.cy};

  bool surface = false;
  if (options.lunar_surface && w >= 3 && h >= 3 && plan.reference.size() == w * h &&
      surface_fills_frame(plan.reference, w, h)) {
    const auto box_area = static_cast<unsigned __int128>(b.x1 - b.x0) * (b.y1 - b.y0);
    if (static_cast<unsigned __int128>(w) * h > 4 * box_area) {
      // The margin is a twenty-fifth of half the short side, at least 4 px: a 1920 x 1080 frame
      // gives 540 / 25 = 21 and a region from (21, 21) to (1899, 1059). Only the region changes;
      // disc_centre still comes from the detected box.
      const std::size_t m = std::max<std::size_t>((std::min(w, h) / 2) / 25, 4);
      if (2 * m < w && 2 * m < h) {
        plan.roi = {m, m, w - m, h - m};
        plan.log.emplace_back(
            "The surface fills the frame, so alignment points are placed across the whole "
            "frame rather than on a disc.");
        surface = true;
      }
    }
  }

  if (w >= 64 && h >= 64) {
    if (const std::size_t p = pattern_period(plan.reference, w, h); p != 0) {
      plan.pattern_sigma = static_cast<float>(p) / 2.0f;
      // The blur goes into measure alone. The reference stays sharp, and the point scores and the
      // limb fit below read the reference.
      plan.measure = gaussian_blur(plan.reference, w, h, plan.pattern_sigma);
      plan.log.push_back(fmt::format(
          "The frames carry a fixed {} px sensor pattern; alignment is measured on a {:.1f} "
          "px-smoothed copy so the pattern cannot capture the match.",
          p, plan.pattern_sigma));
    }
  }
  // A found period is at least 2, so sigma is at least 1 after a blur and the exact comparison
  // with zero is reliable.
  if (plan.pattern_sigma == 0.0f) plan.measure = plan.reference;

  const std::size_t longer = side_max(plan.roi);
  if (options.upscale > 0.0f) {
    // A requested scale is held to 1..3. Otherwise a single frame stays at 1, as there is nothing
    // to integrate, and stacks get 2 for subjects under 320 px and 1.5 for larger ones.
    plan.upscale = num::clamp(options.upscale, 1.0f, 3.0f);
  } else {
    plan.upscale = selected.size() == 1 ? 1.0f : (longer < 320 ? 2.0f : 1.5f);
  }
  if (plan.upscale > 1.0f) {
    plan.log.push_back(fmt::format(
        "The disc spans {} px, which undersamples it. Integrating onto a {:.1f}x finer grid to "
        "recover detail below the pixel scale.",
        longer, plan.upscale));
  }
  plan.out_width = num::round_sat<std::size_t>(plan.upscale * static_cast<float>(w));
  plan.out_height = num::round_sat<std::size_t>(plan.upscale * static_cast<float>(h));
  plan.log.push_back(fmt::format("Reference frame {}, the sharpest of the {} selected.",
                                 plan.reference_frame, selected.size()));

  // An eighteenth of the region's short side, held to 10..48 px: a 360 px disc gives 20. A forced
  // spacing replaces this without those limits.
  std::size_t s = std::clamp<std::size_t>(side_min(plan.roi) / 18, 10, 48);
  if (env.force_spacing) s = num::sat_int<std::size_t>(*env.force_spacing);
  const std::uint64_t p = options.point_spacing;
  // A request can only make the grid finer than s, including a forced s. Zero means no request and
  // leaves s as it is.
  if (p >= 1 && p <= s) {
    s = static_cast<std::size_t>(p);
  } else if (p > s) {
    plan.log.push_back(fmt::format(
        "An alignment spacing of {} px was requested; the disc calls for {} px and a coarser "
        "grid cannot follow its edges, so {} px is used.",
        p, s, s));
  }

  plan.search_radius = static_cast<std::uint32_t>(std::max(options.search_radius, 0));
  if (options.multipoint) {
    std::vector<AlignPoint> pts = place_points(plan.reference, w, plan.roi, s);
    // With three points or fewer, points and grid are left unset, so the plan describes
    // whole-frame alignment.
    if (pts.size() <= 3) {
      plan.warnings.emplace_back(
          "Too little detail to track individual points, so the frames were aligned as a whole.");
    } else {
      plan.log.push_back(fmt::format(
          "Tracking {} alignment points ({} px apart) to remove the atmosphere's local warp.",
          pts.size(), s));
      // The grid is built before the points are moved into the plan, as it reads them in order to
      // number their nodes.
      plan.grid = grid_of(pts, s, !options.solar_palette && !options.lunar_surface);
      if (plan.grid) {
        plan.log.push_back(fmt::format(
            "Warp interpolated on the {}-node tracking grid, so each point's measured offset is "
            "applied in full.",
            plan.grid->nx * plan.grid->ny));
      } else {
        plan.warnings.emplace_back(
            "The tracking points do not form a grid, so the warp between them is averaged rather "
            "than interpolated.");
      }
      plan.points = std::move(pts);
    }
  }

  if (options.align_on_limb) {
    // When no disc can be fitted, limb_centre is simply left unset and the rest of the plan
    // stands.
    if (const auto disc = solar::fit_disc(plan.reference, w, h)) {
      plan.limb_centre = std::array<float, 2>{disc->cx, disc->cy};
      plan.log.emplace_back(
          "Frames aligned on the Sun's limb: the video is compressed, and its only fine detail "
          "is the compression's blocks.");
    }
  }

  if (surface) {
    // Set directly because the edge test below would miss this case: the surface region keeps a
    // margin of at least 4 px from each side.
    plan.clipped = true;
  } else if (options.lunar_surface) {
    // The region counts as cut off when it comes within 2 px of a frame edge: on a 640 px wide
    // frame, x0 of 2 or less or x1 of 638 or more.
    plan.clipped = plan.roi.x0 < 3 || plan.roi.y0 < 3 || plan.roi.x1 + 2 >= w ||
                   plan.roi.y1 + 2 >= h;
  }
  if (env.align_debug) {
    std::fputs(fmt::format("aligner roi {}x{} at ({},{}) of {}x{} -> clipped={}\n",
                           plan.roi.x1 - plan.roi.x0, plan.roi.y1 - plan.roi.y0, plan.roi.x0,
                           plan.roi.y0, w, h, plan.clipped)
                   .c_str(),
               stderr);
  }
  return plan;
}

}  // namespace nightloom::planetary
