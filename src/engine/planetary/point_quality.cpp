/*
 * Scores how sharp a frame is around each alignment point and turns the scores of many frames into
 * stacking weights. A frame is read, reduced to luminance and smoothed into one plane for matching
 * and one for quality; the whole-frame offset then starts a block search at each point, and the
 * results form one row per frame. Once the rows are gathered, they are ranked point by point into
 * weights, or summarised as a quality line, a motion coherence and a list of offsets. Entry j of a
 * row belongs to point j of the plan throughout, and the environment settings are read once and
 * passed along.
 */
#include "engine/planetary/point_quality.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>

#include "crash/crash.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

/// Blur of the plane the point qualities are measured on.
constexpr float quality_sigma = 1.5f;
/// Points searched no farther than this from the whole-frame offset.
constexpr std::int64_t point_radius_cap = 6;

std::size_t trunc_index(float v) { return num::sat_cast<std::size_t>(std::trunc(v)); }

}  // namespace

QualityEnvironment read_quality_environment() {
  QualityEnvironment env;
  env.raw_point_quality = env_presence("NIGHTLOOM_RAW_POINT_QUALITY");
  env.align_debug = env_presence("NIGHTLOOM_ALIGN_DEBUG");
  if (const char* v = std::getenv("NIGHTLOOM_POINT_CUT"); v != nullptr) {
    const std::string_view s(v, std::strlen(v));
    // Text that is not valid UTF-8 counts as unset, which leads to the share cut; valid text that
    // cannot be parsed leads to the soft cut instead.
    if (crash::is_valid_utf8(s)) env.point_cut = std::string(s);
  }
  env.point_floor = env_number("NIGHTLOOM_POINT_FLOOR");
  return env;
}

// Results stand in plan order, and each parallel task writes just its own slot. Planes too small
// for the plan give default measures, still one per point, so callers can index them.
std::vector<PointMeasure> measure_points(const AlignmentPlan& plan,
                                         std::span<const float> align_plane,
                                         std::span<const float> quality_plane,
                                         std::array<float, 2> frame_offset) {
  const std::size_t w = plan.width, h = plan.height;
  std::vector<PointMeasure> out(plan.points.size());
  if (align_plane.size() < w * h || quality_plane.size() < w * h) return out;
  // The search starts at the whole-frame offset, so it has just the local motion left to find: a
  // plan radius of 12 becomes 6, one of 4 stays 4.
  const std::int64_t radius = std::min<std::int64_t>(plan.search_radius, point_radius_cap);
  par::for_each_index(plan.points.size(), [&](std::size_t k) {
    const AlignPoint& p = plan.points[k];
    const std::size_t cx = trunc_index(p.x), cy = trunc_index(p.y);
    // Near the frame edge the box is cut, not moved: cx = 10 with a half size of 16 covers columns
    // 0 to 25 in a wide enough frame.
    const CropRect box{num::sat_sub(cx, p.half), num::sat_sub(cy, p.half),
                       std::min(num::sat_add(cx, p.half), w), std::min(num::sat_add(cy, p.half), h)};
    const BlockMatch m = block_search(plan.measure, align_plane, w, h, box, frame_offset, radius,
                                      Refine::keep_nan);
    PointMeasure r{m.dx, m.dy, 0.0f, m.confidence};
    // A match without a finite offset has no block to judge.
    if (!std::isfinite(m.dx) || !std::isfinite(m.dy) || box.x1 <= box.x0 || box.y1 <= box.y0) {
      out[k] = r;
      return;
    }
    const std::size_t bw = box.x1 - box.x0, bh = box.y1 - box.y0;
    // Quality is judged where the match found the block in this frame, not at its planned place.
    // Past the left or top edge the block slides back to 0 and keeps its size; past the right or
    // bottom it is cut.
    const std::size_t x0 = trunc_index(std::max(m.dx + static_cast<float>(box.x0), 0.0f));
    const std::size_t y0 = trunc_index(std::max(m.dy + static_cast<float>(box.y0), 0.0f));
    const std::size_t x1 = std::min(w, num::sat_add(x0, bw));
    const std::size_t y1 = std::min(h, num::sat_add(y0, bh));
    float q = 0.0f;
    if (x1 > x0 + 2 && y1 > y0 + 2) {
      double sum = 0.0;
      for (std::size_t y = y0; y < y1; ++y) {
        const float* row = quality_plane.data() + y * w;
        for (std::size_t x = x0; x < x1; ++x) sum += row[x];
      }
      const double count = std::max<double>(static_cast<double>((x1 - x0) * (y1 - y0)), 1.0);
      const double mean = sum / count;
      // A dark or NaN mean leaves the quality at 0, which also keeps the division below away from
      // zero.
      if (mean > 1e-6) {
        double energy = 0.0;
        // The row range loses two rows at each end, so at least five are needed for one to remain;
        // smaller blocks keep an energy of 0.
        if (x1 > x0 + 4 && y1 > y0 + 4) {
          energy = laplacian_energy(quality_plane, w, x0, x1, y0 + 2, y1 - 2);
        }
        // Dividing by the squared mean relates the detail to the block's brightness: an energy of
        // 0.02 gives 0.08 at a mean of 0.5 and 0.32 at a mean of 0.25.
        q = static_cast<float>(energy / (mean * mean));
      }
    }
    // Weighting by the confidence keeps a doubtful match from ranking high on texture alone.
    r.quality = m.confidence * q;
    out[k] = r;
  });
  return out;
}

std::optional<PointQualityRow> rank_point_quality(const AlignmentPlan& plan,
                                                  const FrameSource& frames,
                                                  const PlanetaryFrameGrade& grade,
                                                  const QualityEnvironment& env) {
  auto read = frames.read(grade.index);
  if (!read) return std::nullopt;
  const ImageBuf& frame = *read;
  const std::size_t w = plan.width, h = plan.height;
  // Points and planes are indexed with the plan's dimensions, so a frame of another shape is
  // turned away before anything is measured.
  if (frame.width != w || frame.height != h || frame.channels != plan.channels ||
      frame.data.size() != w * h * plan.channels) {
    return std::nullopt;
  }
  // A grey frame is its own luminance: measured in place, not copied.
  util::OverwriteVector<float> grey;
  const std::span<const float> lum = imagebuf::luminance_plane(frame, grey);
  // Noise also raises a Laplacian measure, so the quality plane is smoothed first unless the raw
  // measure is asked for.
  const std::vector<float> smooth_q =
      env.raw_point_quality ? std::vector<float>{} : gaussian_blur(lum, w, h, quality_sigma);
  const std::vector<float> smooth_a =
      plan.pattern_sigma > 0.0f ? gaussian_blur(lum, w, h, plan.pattern_sigma) : std::vector<float>{};
  // Both spans are views into the frame, the grey buffer or the blurred vectors, which must
  // therefore outlive the measuring below.
  const std::span<const float> q_plane = env.raw_point_quality ? lum : std::span<const float>(smooth_q);
  const std::span<const float> a_plane = plan.pattern_sigma > 0.0f ? smooth_a : lum;

  const std::array<float, 2> offset = whole_frame_offset(plan, frame, grade, a_plane, env.align_debug ? "fit" : nullptr);
  const std::vector<PointMeasure> measured = measure_points(plan, a_plane, q_plane, offset);
  PointQualityRow row;
  row.frame_index = grade.index;
  row.frame_offset = offset;
  row.point_offsets.reserve(measured.size());
  row.quality.reserve(measured.size());
  row.confidence.reserve(measured.size());
  for (const PointMeasure& m : measured) {
    row.point_offsets.push_back({m.dx, m.dy});
    row.quality.push_back(m.quality);
    row.confidence.push_back(m.confidence);
  }
  return row;
}

// Reads a prefix and a number: "share:0.25" gives the share cut with x = 0.25. An unknown prefix
// or an unreadable number gives none, and the caller picks the fallback.
std::optional<PointCutMode> point_cut_mode(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view s = *value;
  struct Prefix {
    std::string_view text;
    PointCut cut;
  };
  static constexpr Prefix prefixes[] = {
      {"rel:", PointCut::relative}, {"share:", PointCut::share}, {"pow:", PointCut::power}};
  for (const Prefix& p : prefixes) {
    if (!s.starts_with(p.text)) continue;
    const std::string rest(s.substr(p.text.size()));
    const auto x = number_value(rest.c_str());
    if (!x) return std::nullopt;
    return PointCutMode{p.cut, *x};
  }
  return std::nullopt;
}

// Weight [r][j] belongs to row r at point j. Points are ranked independently, so a frame may count
// fully at one point and not at all at another.
PointWeighting weight_points(std::span<const PointQualityRow> rows, std::size_t point_count,
                             float point_keep_fraction, const QualityEnvironment& env) {
  const std::size_t n = rows.size();
  PointWeighting out;
  out.weights.assign(n, std::vector<float>(point_count, 0.0f));
  const float nf = static_cast<float>(n);
  // At least one frame is kept: 200 rows at a fraction of 0.25 give 50.
  out.keep = std::max<std::size_t>(
      num::round_sat<std::size_t>(num::clamp(point_keep_fraction, 0.05f, 1.0f) * nf), 1);
  PointCutMode mode;
  if (const auto m = point_cut_mode(env.point_cut)) {
    mode = *m;
  } else if (env.point_cut) {
    mode = {PointCut::soft, 0.0f};
  } else {
    mode = {PointCut::share, num::clamp(point_keep_fraction, 0.01f, 1.0f)};
  }
  const float floor_share = env.point_floor.value_or(0.03f);
  // 500 rows at the default 0.03 give a floor of 15; short captures still get 3.
  const std::size_t n_floor =
      std::max<std::size_t>(num::round_sat<std::size_t>(floor_share * nf), 3);
  const std::size_t n_share = std::max<std::size_t>(num::round_sat<std::size_t>(mode.x * nf), 1);

  // Per point: the ranking, then Σw and Σw² for the effective count.
  std::vector<double> sum_w(point_count, 0.0), sum_w2(point_count, 0.0);
  if (n > 0) {
    // Tasks share the weight rows but write different columns, so no two touch the same element.
    par::for_chunks(point_count, 16, [&](std::size_t b, std::size_t e) {
      std::vector<std::size_t> order(n);
      for (std::size_t j = b; j < e; ++j) {
        for (std::size_t r = 0; r < n; ++r) order[r] = r;
        auto q = [&](std::size_t r) { return j < rows[r].quality.size() ? rows[r].quality[j] : 0.0f; };
        // The total-order key keeps the comparison consistent even for NaN, which a plain float
        // comparison would not, and the stable sort leaves equal frames in row order, so the
        // result is repeatable.
        std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t c) {
          return num::total_order_key(q(a)) > num::total_order_key(q(c));
        });
        // A point whose best score is not positive keeps zero weights and zero sums and so drops
        // out of the effective count.
        if (!(q(order[0]) > 0.0f)) continue;
        const float q_keep = std::max(q(order[std::min(out.keep, n) - 1]), 1e-9f);
        // The second best score is the reference, so that one freak frame does not set the scale;
        // a lone row has to serve as its own.
        const float q_ref = std::max(q(order[n == 1 ? 0 : 1]), 1e-9f);
        double sw = 0.0, sw2 = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
          const float qk = q(order[k]);
          if (!(qk > 0.0f)) continue;
          float wk = 0.0f;
          switch (mode.cut) {
            case PointCut::soft:
              // A logistic curve over the log ratio: a frame at the kept limit weighs 0.5, one
              // twice as good about 0.75, one half as good about 0.25.
              wk = std::min(1.0f, 1.0f / (1.0f + std::exp(-1.6f * std::log(qk / q_keep))));
              break;
            case PointCut::relative:
              // The first n_floor ranks pass whatever their score, so a strict x cannot leave a
              // point with a single frame when more have positive scores.
              wk = (k < n_floor || qk >= mode.x * q_ref) ? 1.0f : 0.0f;
              break;
            case PointCut::share:
              wk = k < n_share ? 1.0f : 0.0f;
              break;
            case PointCut::power:
              // With x = 2 a frame at half the reference weighs 0.25; the cap keeps the best frame
              // from exceeding 1.
              wk = std::pow(std::min(qk / q_ref, 1.0f), mode.x);
              break;
          }
          out.weights[order[k]][j] = wk;
          sw += wk;
          sw2 += static_cast<double>(wk) * wk;
        }
        sum_w[j] = sw;
        sum_w2[j] = sw2;
      }
    });
  }
  double eff_sum = 0.0;
  std::size_t eff_points = 0;
  for (std::size_t j = 0; j < point_count; ++j) {
    if (sum_w2[j] > 0.0) {
      // Equal weights count in full, uneven ones for less: fifty ones give 2500 / 50 = 50, while 1
      // and 0.5 give 2.25 / 1.25 = 1.8.
      eff_sum += sum_w[j] * sum_w[j] / sum_w2[j];
      ++eff_points;
    }
  }
  out.effective = eff_points > 0 ? eff_sum / static_cast<double>(eff_points) : static_cast<double>(n);
  out.log = fmt::format(
      "Ranked {} frames at each of {} alignment points, keeping the sharpest {} at each point. "
      "Effectively averaging {:.0f} frames per point, so the sky carries the noise of that many "
      "rather than of all {}.",
      n, point_count, out.keep, out.effective, n);
  return out;
}

std::optional<std::string> quality_graph_line(std::span<const PointQualityRow> rows,
                                              std::size_t point_count) {
  std::vector<float> medians, tops, v;
  for (std::size_t j = 0; j < point_count; ++j) {
    v.clear();
    for (const PointQualityRow& r : rows) {
      if (j < r.quality.size() && r.quality[j] > 0.0f) v.push_back(r.quality[j]);
    }
    const std::size_t n = v.size();
    // Points with few positive scores are left out; this also guarantees that v[1] exists.
    if (n < 8) continue;
    std::sort(v.begin(), v.end(), std::greater<float>());
    const float ref = std::max(v[1], 1e-9f);
    // The order is descending: with 100 scores, v[50] is the median frame and v[10] one near the
    // top.
    medians.push_back(v[n / 2] / ref);
    tops.push_back(v[n / 10] / ref);
  }
  if (medians.empty()) return std::nullopt;
  const float m = stats::upper_median(medians);
  const float t = stats::upper_median(tops);
  return fmt::format(
      "Quality graph: the median frame reaches {:.2f} of the best at a typical point, the 10th "
      "percentile frame {:.2f}.",
      m, t);
}

// Estimates how much of the points' local motion carries over between neighbouring rows, so the
// row order matters. If correlation falls as s * c^d with lag d, rho1 squared over rho2 gives s:
// 0.6 and 0.45 give 0.8. Fewer than 8 rows answer 1.
float motion_coherence(std::span<const PointQualityRow> rows) {
  if (rows.size() < 8) return 1.0f;
  std::vector<std::vector<float>> residual(rows.size());
  std::vector<float> xs, ys;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& p = rows[r].point_offsets;
    xs.resize(p.size());
    ys.resize(p.size());
    for (std::size_t k = 0; k < p.size(); ++k) {
      xs[k] = p[k][0];
      ys[k] = p[k][1];
    }
    // Taking away the frame's median offset removes the motion shared by the points and leaves the
    // local part.
    const float mx = stats::upper_median(xs), my = stats::upper_median(ys);
    residual[r].resize(2 * p.size());
    for (std::size_t k = 0; k < p.size(); ++k) {
      residual[r][2 * k] = p[k][0] - mx;
      residual[r][2 * k + 1] = p[k][1] - my;
    }
  }
  // A point without a finite offset carries no motion to compare.
  auto lag = [&](std::size_t d, bool& valid) {
    double sab = 0.0, saa = 0.0, sbb = 0.0;
    for (std::size_t r = 0; r + d < rows.size(); ++r) {
      const auto& a = residual[r];
      const auto& b = residual[r + d];
      if (a.size() != b.size() || a.empty()) continue;
      for (std::size_t k = 0; k < a.size(); ++k) {
        if (!std::isfinite(a[k]) || !std::isfinite(b[k])) continue;
        sab += static_cast<double>(a[k]) * b[k];
        saa += static_cast<double>(a[k]) * a[k];
        sbb += static_cast<double>(b[k]) * b[k];
      }
    }
    // Without enough motion on both sides the quotient would mean nothing, so the lag reports 0
    // and is marked invalid.
    valid = saa > 1e-12 && sbb > 1e-12;
    return valid ? sab / (std::sqrt(saa) * std::sqrt(sbb)) : 0.0;
  };
  bool valid1 = false, valid2 = false;
  const double rho1 = lag(1, valid1);
  const double rho2 = lag(2, valid2);
  // An invalid first lag needs no check of its own, since its 0 already fails the 0.02 test.
  if (!valid2 || rho1 <= 0.02 || rho2 <= 0.02) return 0.05f;
  // Chance can push the squared first lag above the second, hence the upper clamp.
  return num::clamp(static_cast<float>(rho1 * rho1 / rho2), 0.05f, 1.0f);
}

// Entry r is the whole-frame offset of row r, so the list stays aligned with the rows and their
// weights.
std::vector<std::array<float, 2>> collect_frame_offsets(std::span<const PointQualityRow> rows) {
  std::vector<std::array<float, 2>> out;
  out.reserve(rows.size());
  for (const PointQualityRow& r : rows) out.push_back(r.frame_offset);
  return out;
}

}  // namespace nightloom::planetary
