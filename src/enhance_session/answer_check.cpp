/*
 * Decides whether an answer may be used and, if so, turns it into a correction of the render
 * instead of taking its pixels. check_answer decodes the answer, brings it and the sent picture
 * onto one grid, and runs geometry_stage, then planet_stage or deep_stage; each fills the numbers
 * it reached before it returns a reason to stop. A passing answer is reduced to a blurred colour
 * change and detail weights, applied to a copy of the render, and kept if weakness_improved finds
 * the labelled weakness better. Only an undecodable answer is an error; a refusal is a report with
 * no correction.
 */
#include "enhance_session/answer_check.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <numbers>
#include <unordered_map>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/pixels/blur.hpp"
#include "engine/planetary/phone_check.hpp"
#include "engine/restoration/peak_measures.hpp"
#include "engine/restoration/restoration_guard.hpp"
#include "enhance/answer_picture.hpp"
#include "engine/finishing/bright_level.hpp"
#include "enhance/weakness_measures.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance {
namespace {

using single_frame::Peak;

/// NaN sorts last: a strict weak order for selections.
bool less_nan_last(float a, float b) { return std::isnan(b) ? !std::isnan(a) : a < b; }

/// The stage-1 measures, written as the "geometry" object.
struct Geometry {
  float aspectChange = 0;
  std::uint64_t outlineAreaIn = 0;
  std::uint64_t outlineAreaOut = 0;
  // Empty when the sent outline has fewer than 400 pixels; the shift and area change then stay 0
  // without having been measured.
  std::optional<float> outlineIou;
  float outlineAreaChange = 0;
  float outlineShiftPx = 0;
  std::uint64_t starsChecked = 0;
  std::uint64_t starsFound = 0;
  float starShiftPx = 0;
};

Json geometry_json(const Geometry& g) {
  Json o = Json::object();  // keys in ascending byte order
  o["aspectChange"] = json::f32(g.aspectChange);
  o["outlineAreaChange"] = json::f32(g.outlineAreaChange);
  o["outlineAreaIn"] = g.outlineAreaIn;
  o["outlineAreaOut"] = g.outlineAreaOut;
  o["outlineIou"] = json::opt_f32(g.outlineIou);
  o["outlineShiftPx"] = json::f32(g.outlineShiftPx);
  o["starShiftPx"] = json::f32(g.starShiftPx);
  o["starsChecked"] = g.starsChecked;
  o["starsFound"] = g.starsFound;
  return o;
}

/// The planetary stage-2 measures, written as the "guard" object.
struct BodyCheck {
  std::uint64_t areaIn = 0;
  std::uint64_t areaOut = 0;
  float areaChange = 0;
  float centreShiftPx = 0;
  // This and the four fields after it are filled by the strict check alone and stay empty
  // otherwise.
  std::optional<float> fidelity;
  std::optional<float> structure;
  std::optional<float> structureOutside;
  std::optional<float> edgeChromaBefore;
  std::optional<float> edgeChromaAfter;
};

Json body_check_json(const BodyCheck& b) {
  Json o = Json::object();
  o["areaChange"] = json::f32(b.areaChange);
  o["areaIn"] = b.areaIn;
  o["areaOut"] = b.areaOut;
  o["centreShiftPx"] = json::f32(b.centreShiftPx);
  o["edgeChromaAfter"] = json::opt_f32(b.edgeChromaAfter);
  o["edgeChromaBefore"] = json::opt_f32(b.edgeChromaBefore);
  o["fidelity"] = json::opt_f32(b.fidelity);
  o["structure"] = json::opt_f32(b.structure);
  o["structureOutside"] = json::opt_f32(b.structureOutside);
  return o;
}

Json numbers_json(bool strict, const Geometry& g, const std::optional<Json>& guard) {
  Json o = Json::object();
  o["care"] = std::string(care_level_word(strict));
  o["geometry"] = geometry_json(g);
  if (guard) o["guard"] = *guard;
  return o;
}

AnswerCheckResult fail_report(bool strict, const Geometry& g, const std::optional<Json>& guard, std::string why) {
  Json r = Json::object();
  r["numbers"] = numbers_json(strict, g, guard);
  r["used"] = false;
  r["verdict"] = "fail";
  r["why"] = std::move(why);
  return {std::move(r), std::nullopt, std::nullopt};
}

std::vector<float> blurred(std::span<const float> plane, std::size_t w, std::size_t h, float sigma) {
  return planetary::gaussian_blur(plane, w, h, sigma);
}

/// Matches the brightest sent stars in the answer (stage 1, step 5).
void judge_stars(std::span<const float> gs, std::span<const float> ga, std::size_t w, std::size_t h,
                 const std::vector<std::uint8_t>& mask_in, std::uint64_t area_in, Geometry& g) {
  // The sent picture's noise serves both peak searches, with the factor 8 for the sent stars and 4
  // for the answer, so a star that came back weaker can still be matched. The floor keeps a
  // noiseless picture from giving a sigma of 0.
  const float sigma = std::max(single_frame::noise_sigma(gs, w, h), 1e-6f);
  std::vector<float> excluded;
  if (area_in >= 400) {
    std::vector<float> m(mask_in.size());
    std::transform(mask_in.begin(), mask_in.end(), m.begin(), [](std::uint8_t v) { return v ? 1.0f : 0.0f; });
    // Blurring the mask spreads it past its outline, so peaks on the object's rim are dropped
    // along with those inside it; a mask below 400 pixels excludes nothing.
    excluded = blurred(m, w, h, 4.0f);
  }
  std::vector<Peak> sent = single_frame::find_peaks(gs, w, h, sigma, 8.0f);
  if (!excluded.empty()) {
    std::erase_if(sent, [&](const Peak& p) { return excluded[p.y * w + p.x] > 0.02f; });
  }
  // strong_order ranks any two floats, NaN included, and the stable sort keeps the search order
  // among equal heights, so which 50 stars are kept follows from the peak list alone.
  std::stable_sort(sent.begin(), sent.end(), [](const Peak& a, const Peak& b) {
    return std::strong_order(a.height, b.height) == std::strong_ordering::greater;
  });
  if (sent.size() > 50) sent.resize(50);
  g.starsChecked = sent.size();

  const std::vector<Peak> answer = single_frame::find_peaks(ga, w, h, sigma, 4.0f);
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> cells;
  // Row in the high half, column in the low half. The casts through 32 bits keep a column of -1
  // from spilling into the row's half; such a cell beyond the edge just finds no entry.
  const auto key = [](std::int64_t cx, std::int64_t cy) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cy)) << 32) |
           static_cast<std::uint32_t>(cx);
  };
  for (std::size_t i = 0; i < answer.size(); ++i) {
    cells[key(static_cast<std::int64_t>(answer[i].x / 4), static_cast<std::int64_t>(answer[i].y / 4))].push_back(i);
  }
  double sum_x = 0, sum_y = 0;
  std::uint64_t found = 0;
  for (const Peak& s : sent) {
    const auto sx = static_cast<std::int64_t>(s.x), sy = static_cast<std::int64_t>(s.y);
    std::optional<std::size_t> best;
    float best_d = 0;
    // With 4-pixel cells a star at column 10 searches cells 1 to 4, which is columns 4 to 19, so a
    // peak within 1.5 pixels cannot fall outside the search.
    for (std::int64_t cy = (sy - 2) / 4 - 1; cy <= (sy + 2) / 4 + 1; ++cy) {
      for (std::int64_t cx = (sx - 2) / 4 - 1; cx <= (sx + 2) / 4 + 1; ++cx) {
        const auto it = cells.find(key(cx, cy));
        if (it == cells.end()) continue;
        for (std::size_t i : it->second) {
          const float dx = static_cast<float>(answer[i].x) - static_cast<float>(s.x);
          const float dy = static_cast<float>(answer[i].y) - static_cast<float>(s.y);
          const float d = std::sqrt(dx * dx + dy * dy);
          // Peak positions are whole pixels, so 1.5 admits the same pixel and its eight neighbours
          // (the diagonal is 1.41) and refuses a step of 2. On a tie the first one met stays.
          if (d <= 1.5f && (!best || d < best_d)) {
            best = i;
            best_d = d;
          }
        }
      }
    }
    if (!best) continue;
    ++found;
    sum_x += static_cast<double>(answer[*best].x) - static_cast<double>(s.x);
    sum_y += static_cast<double>(answer[*best].y) - static_cast<double>(s.y);
  }
  g.starsFound = found;
  if (found > 0) {
    // Signed offsets are averaged before taking the length. Two stars moved by +1 and -1 pixel
    // give 0, while a whole field moved by 1 gives 1.0, above the 0.75 that geometry_stage allows.
    const double mx = sum_x / static_cast<double>(found), my = sum_y / static_cast<double>(found);
    g.starShiftPx = static_cast<float>(std::sqrt(mx * mx + my * my));
  }
}

/// Stage 1; the reason of the first failure, or none.
std::optional<std::string> geometry_stage(std::span<const float> gs, std::span<const float> ga, std::size_t w,
                                          std::size_t h, Geometry& g) {
  const std::vector<std::uint8_t> mask_in = object_mask(gs, w, h);
  const std::vector<std::uint8_t> mask_out = object_mask(ga, w, h);
  std::uint64_t both = 0, either = 0;
  double in_x = 0, in_y = 0, out_x = 0, out_y = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      const bool a = mask_in[i] != 0, b = mask_out[i] != 0;
      g.outlineAreaIn += a;
      g.outlineAreaOut += b;
      both += a && b;
      either += a || b;
      if (a) {
        in_x += static_cast<double>(x);
        in_y += static_cast<double>(y);
      }
      if (b) {
        out_x += static_cast<double>(x);
        out_y += static_cast<double>(y);
      }
    }
  }
  if (g.outlineAreaIn >= 400) {
    const float iou = static_cast<float>(both) / static_cast<float>(std::max<std::uint64_t>(either, 1));
    // Stored before the test, so that the report of a refused answer carries the number too. Two
    // outlines of 1000 pixels sharing 960 overlap by 960 / 1040 = 0.923 and pass; sharing 950
    // gives 950 / 1050 = 0.905 and fails.
    g.outlineIou = iou;
    if (iou < 0.92f) {
      return fmt::format("the object's outline moved or changed shape (overlap {:.3f}, at least {})", iou, 0.92);
    }
    const double n_in = static_cast<double>(std::max<std::uint64_t>(g.outlineAreaIn, 1));
    const double n_out = static_cast<double>(std::max<std::uint64_t>(g.outlineAreaOut, 1));
    const double dx = out_x / n_out - in_x / n_in, dy = out_y / n_out - in_y / n_in;
    g.outlineShiftPx = static_cast<float>(std::sqrt(dx * dx + dy * dy));
    g.outlineAreaChange = static_cast<float>(g.outlineAreaOut) / static_cast<float>(g.outlineAreaIn) - 1.0f;
    // Catches what the overlap lets through: an outline grown evenly from 1000 to 1060 pixels
    // still overlaps by 0.943, but its area change of +6.0% is refused.
    if (std::fabs(g.outlineAreaChange) > 0.05f) {
      return fmt::format("the object's outline came back {:+.1f}% in area (allowed {:.0f}%)",
                         100.0f * g.outlineAreaChange, 5.0f);
    }
    if (g.outlineShiftPx > 2.0f) {
      return fmt::format("the object's outline moved {:.1f} px (allowed {:.0f})", g.outlineShiftPx, 2.0f);
    }
  }
  if (w >= 16 && h >= 16) {
    judge_stars(gs, ga, w, h, mask_in, g.outlineAreaIn, g);
    if (g.starsChecked > 4) {
      // Of 50 stars 45 must be found. The average shift is judged only then, as it is taken over
      // the found stars and says nothing about the missing ones.
      if (static_cast<float>(g.starsFound) >= 0.9f * static_cast<float>(g.starsChecked)) {
        if (g.starShiftPx > 0.75f) {
          return fmt::format("the stars moved {:.2f} px on average (allowed {})", g.starShiftPx, 0.75);
        }
      } else {
        return fmt::format("{} of the {} brightest stars are not where they were (within {} px)",
                           g.starsChecked - g.starsFound, g.starsChecked, 1.5);
      }
    }
  }
  return std::nullopt;
}

/// Stage 2 for deep sky and nightscape: the reason, and the guard object.
std::optional<std::string> deep_stage(std::span<const float> gs, std::span<const float> ga, std::size_t w,
                                      std::size_t h, bool strict, Json& guard) {
  guard = Json::object();
  guard["summary"] = nullptr;
  if (w < 64 || h < 64) return std::string("the picture is too small to check");
  const single_frame::GuardReport r = single_frame::guard_restoration(gs, ga, std::nullopt, w, h);
  guard["summary"] = single_frame::guard_summary(r);
  // Strict care takes the guard's own verdict with its reasons. Otherwise three of its measures
  // are judged below against their allowances, and the reasons found are gathered into one text
  // instead of stopping at the first.
  if (strict) return r.reasons;
  std::vector<std::string> reasons;
  const std::size_t new_allowed = single_frame::new_peak_allowance(r.output_peaks);
  if (r.new_peaks > new_allowed) {
    reasons.push_back(fmt::format("{} stars of {} have no peak in the input (allowed {})", r.new_peaks,
                                  r.output_peaks, new_allowed));
  }
  const std::size_t lost_allowed = single_frame::bright_loss_allowance(r.bright_checked);
  if (r.bright_lost > lost_allowed) {
    reasons.push_back(fmt::format("{} of the {} brightest stars are gone (allowed {})", r.bright_lost,
                                  r.bright_checked, lost_allowed));
  }
  if (r.sky_light > 5.0f) {
    reasons.push_back(
        fmt::format("{:.1f} per thousand sky blocks gained light the input lacks (limit {})", r.sky_light, 5));
  }
  if (reasons.empty()) return std::nullopt;
  return fmt::format("{}", fmt::join(reasons, "; "));
}

std::uint64_t white_pixels(const ImageBuf& rgb) {
  const std::size_t n = rgb.plane_size();
  const auto r = rgb.plane(0), g = rgb.plane(1), b = rgb.plane(2);
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < n; ++i) count += (r[i] >= 0.98f || g[i] >= 0.98f || b[i] >= 0.98f);
  return count;
}

/// Stage 2 for planets: the reason, and the guard object.
std::optional<std::string> planet_stage(const ImageBuf& sent, const ImageBuf& answer, std::span<const float> gs,
                                        std::span<const float> ga, bool strict, Json& guard) {
  const std::size_t w = sent.width, h = sent.height;
  BodyCheck b;
  const auto [area_in, cx_in, cy_in] = body_extent(sent);
  const auto [area_out, cx_out, cy_out] = body_extent(answer);
  b.areaIn = area_in;
  b.areaOut = area_out;
  // An answer without a body has area 0 and gives -1, which the 5% test refuses before the
  // meaningless centre (0, 0) is looked at.
  b.areaChange = static_cast<float>(area_out) / static_cast<float>(std::max<std::uint64_t>(area_in, 1)) - 1.0f;
  const float shift = static_cast<float>(std::hypot(cx_out - cx_in, cy_out - cy_in));
  // A NaN would pass the comparison with 2 pixels below; the largest float makes it count as moved
  // and stays writable as a JSON number.
  b.centreShiftPx = std::isfinite(shift) ? shift : std::numeric_limits<float>::max();
  // Each exit from here on goes through this, so that the guard object holds the measures taken up
  // to that point.
  const auto done = [&](std::optional<std::string> why) {
    guard = body_check_json(b);
    return why;
  };
  if (area_in < 16) return done(std::string("no planet to check against"));
  if (std::fabs(b.areaChange) > 0.05f) {
    return done(fmt::format("the body came back {:+.1f}% in area (allowed {:.0f}%)", 100.0f * b.areaChange, 5.0f));
  }
  if (b.centreShiftPx > 2.0f) {
    return done(fmt::format("the body moved {:.1f} px (allowed {:.0f})", b.centreShiftPx, 2.0f));
  }
  const float bright = bright_level(gs);
  if (strict) {
    ImageBuf pulled = answer.clone();  // the check pulls the answer's highlights down in place
    const auto checked = planetary::check_phone_restoration(sent, pulled, bright);
    if (!checked) return done(checked.error());
    b.fidelity = checked->drift;
    b.structure = checked->fine;
    b.structureOutside = checked->beyond;
    b.edgeChromaBefore = checked->colour_stack;
    b.edgeChromaAfter = checked->colour_answer;
    return done(std::nullopt);
  }
  // Radius of a disc with the sent body's area: 31416 pixels give 100, and the ring below then
  // lies at 1.6 x 100 + 6 = 166 pixels from the centre.
  const double radius = std::sqrt(static_cast<double>(area_in) / std::numbers::pi);
  const float sigma = std::max(single_frame::noise_sigma(gs, w, h), 1e-6f);
  const std::vector<Peak> peaks_in = single_frame::find_peaks(gs, w, h, sigma, 4.0f);
  const std::vector<Peak> peaks_out = single_frame::find_peaks(ga, w, h, sigma, 4.0f);
  const auto grid_in = single_frame::PeakGrid::build(peaks_in, w, h);
  const double ring = 1.6 * radius + 6.0;
  std::uint64_t invented = 0;
  for (const Peak& p : peaks_out) {
    // An answer peak counts as invented when it has at least a quarter of the sent picture's
    // bright level, lies outside the ring and has no sent peak near it. One is enough to refuse
    // the answer.
    if (p.height < 0.25f * bright) continue;
    if (std::hypot(static_cast<double>(p.x) - cx_in, static_cast<double>(p.y) - cy_in) <= ring) continue;
    if (single_frame::has_peak_near(grid_in, static_cast<float>(p.x), static_cast<float>(p.y))) continue;
    ++invented;
  }
  if (invented > 0) return done(fmt::format("{} bright objects beside the body that the picture does not hold", invented));

  const std::uint64_t white_in = white_pixels(sent), white_out = white_pixels(answer);
  // The allowance grows with the body: 31416 pixels give 157 + 10 = 167 more white pixels. The
  // subtraction in the message cannot wrap, since the count has risen whenever it is reached.
  if (white_out > white_in + area_in / 200 + 10) {
    return done(fmt::format("{} new pixels at white (the picture had {})", white_out - white_in, white_in));
  }
  // Both skies are sampled round the sent body's centre, so they cover the same pixels. Only a
  // rise is refused; a darker sky passes, and with fewer than 64 sky pixels the test is skipped.
  const auto sky_in = sky_beside_body(gs, cx_in, cy_in, radius, w);
  const auto sky_out = sky_beside_body(ga, cx_in, cy_in, radius, w);
  if (sky_in && sky_out && *sky_out - *sky_in > 0.02f * bright) {
    return done(fmt::format("the sky beside the body rose {:.3f} of the level", (*sky_out - *sky_in) / bright));
  }
  return done(std::nullopt);
}

// A measure missing on either side does not block. The tolerance is relative: with 0.1, a value of
// 0.020 may rise to 0.022.
bool may_not_rise(const std::optional<float>& before, const std::optional<float>& after, float tol) {
  return !(before && after && *after > *before + tol * std::fabs(*before));
}
bool may_not_fall(const std::optional<float>& before, const std::optional<float>& after, float tol) {
  return !(before && after && *after < *before - tol * std::fabs(*before));
}
// Unlike the two checks above, a missing measure counts as no here: a gain has to be measured to
// be claimed.
bool fell(const std::optional<float>& before, const std::optional<float>& after) {
  return before && after && *after < *before;
}
bool rose(const std::optional<float>& before, const std::optional<float>& after) {
  return before && after && *after > *before;
}

}  // namespace

std::vector<std::uint8_t> object_mask(std::span<const float> grey, std::size_t width, std::size_t height) {
  const std::size_t n = width * height;
  std::vector<std::uint8_t> mask(n, 0);
  if (n == 0 || grey.size() < n) return mask;
  const std::vector<float> b = blurred(grey.first(n), width, height, 1.5f);
  const float bright = bright_level(b);
  std::vector<float> sample;
  sample.reserve(n / 7 + 1);
  for (std::size_t i = 0; i < n; i += 7) sample.push_back(b[i]);
  const auto mid = sample.begin() + static_cast<std::ptrdiff_t>(sample.size() / 2);
  std::nth_element(sample.begin(), mid, sample.end(), less_nan_last);
  const float m = *mid;
  // Halfway from the median to the bright level: 0.1 and 0.7 give 0.4. A bright level below the
  // median leaves the threshold at the median instead of under it.
  const float t = m + 0.5f * std::max(bright - m, 0.0f);

  // Region labels: 0 none yet; the winner is copied into the mask at the end.
  std::vector<std::uint32_t> label(n, 0);
  std::vector<std::size_t> stack;
  std::uint32_t next = 0, best = 0;
  std::uint64_t best_size = 0;
  for (std::size_t start = 0; start < n; ++start) {
    if (!(b[start] > t) || label[start] != 0) continue;
    ++next;
    std::uint64_t size = 0;
    stack.push_back(start);
    label[start] = next;
    while (!stack.empty()) {
      const std::size_t i = stack.back();
      stack.pop_back();
      ++size;
      const std::size_t x = i % width, y = i / width;
      const auto visit = [&](std::size_t j) {
        if (label[j] == 0 && b[j] > t) {
          // Labelled when pushed, not when popped, so a pixel reached from several neighbours
          // enters the stack once.
          label[j] = next;
          stack.push_back(j);
        }
      };
      // The four edge tests stop a region from running on into the next row or out of the plane;
      // diagonal contact does not join regions.
      if (x > 0) visit(i - 1);
      if (x + 1 < width) visit(i + 1);
      if (y > 0) visit(i - width);
      if (y + 1 < height) visit(i + width);
    }
    // On equal sizes the region met first in row order stays.
    if (size > best_size) {
      best_size = size;
      best = next;
    }
  }
  if (best != 0) {
    for (std::size_t i = 0; i < n; ++i) mask[i] = label[i] == best ? 1 : 0;
  }
  return mask;
}

// Counts the pixels above half the bright level wherever they lie and averages their positions.
// Unlike object_mask it does not look for one connected region, so separate bright spots also pull
// the centre.
std::tuple<std::uint64_t, double, double> body_extent(const ImageBuf& picture) {
  const std::vector<float> grey = imagebuf::luminance(picture);
  const float t = 0.5f * bright_level(grey);
  std::uint64_t count = 0;
  double sx = 0, sy = 0;
  for (std::size_t y = 0; y < picture.height; ++y) {
    for (std::size_t x = 0; x < picture.width; ++x) {
      if (grey[y * picture.width + x] > t) {
        ++count;
        sx += static_cast<double>(x);
        sy += static_cast<double>(y);
      }
    }
  }
  if (count == 0) return {0, 0.0, 0.0};
  return {count, sx / static_cast<double>(count), sy / static_cast<double>(count)};
}

std::optional<float> sky_beside_body(std::span<const float> grey, double cx, double cy, double radius,
                                     std::size_t width) {
  if (width == 0) return std::nullopt;
  const double ring = 1.6 * radius + 6.0;
  std::vector<float> values;
  const std::size_t height = grey.size() / width;
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - cy) > ring)
        values.push_back(grey[y * width + x]);
    }
  }
  if (values.size() < 64) return std::nullopt;
  const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end(), less_nan_last);
  return *mid;
}

// Strength of local detail at each pixel: the distance from a sigma 2 blur, taken as an absolute
// value so light and dark detail do not cancel, then spread with sigma 4 into a smooth map.
std::vector<float> structure_map(std::span<const float> grey, std::size_t width, std::size_t height) {
  const std::vector<float> b = blurred(grey, width, height, 2.0f);
  std::vector<float> d(std::min(grey.size(), b.size()));
  par::for_chunks(d.size(), 1u << 16, [&](std::size_t i0, std::size_t i1) {
    for (std::size_t i = i0; i < i1; ++i) d[i] = std::fabs(grey[i] - b[i]);
  });
  return blurred(d, width, height, 4.0f);
}

// The label names the weakness; its measure must get strictly better while the companion measures
// may not worsen beyond the tolerance. The order of the tests matters: the burnt and dark labels
// are handled alike for deep sky and planets, so they come before the split. After it, an unlisted
// label falls to grain for deep sky and to edge colour for planets.
bool weakness_improved(bool deep, const BodyMetrics& before, const BodyMetrics& after, const std::string& label,
                       bool strict) {
  const float tol = strict ? 0.0f : 0.1f;
  const auto ends = [&](std::string_view tail) { return std::string_view(label).ends_with(tail); };
  if (label == "planet_burnt" || ends("_blown")) {
    return fell(before.burntShare, after.burntShare) && may_not_rise(before.grain, after.grain, tol) &&
           may_not_rise(before.edgeChroma, after.edgeChroma, tol);
  }
  if (ends("_dark")) {
    return rose(before.levelP99, after.levelP99) && may_not_rise(before.grain, after.grain, tol) &&
           may_not_rise(before.burntShare, after.burntShare, tol);
  }
  if (deep) {
    if (ends("_faint")) {
      return rose(before.faintSnr, after.faintSnr) && may_not_rise(before.grain, after.grain, tol);
    }
    return fell(before.grain, after.grain) && may_not_fall(before.faintSnr, after.faintSnr, tol);
  }
  if (label == "planet_dim") {
    return rose(before.bodyP99, after.bodyP99) && may_not_rise(before.edgeChroma, after.edgeChroma, tol);
  }
  return fell(before.edgeChroma, after.edgeChroma) && may_not_fall(before.bodyP99, after.bodyP99, tol);
}

std::expected<AnswerCheckResult, std::string> check_answer(AnswerCheckInput input) {
  // Stage 0: decoding, and both pictures brought back onto the frame.
  auto decoded = decode_answer(input.answer);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  input.answer = {};
  const std::uint64_t wa = decoded->width, ha = decoded->height;
  // Both pictures pass through the same resampling with the same frame, so an index means the same
  // place in both when the stages compare them.
  const ImageBuf sent = resample_rgb(input.frame.picture, input.frame);
  ImageBuf answer = resample_rgb(*decoded, input.frame);
  *decoded = ImageBuf();

  Geometry g;
  const auto fail = [&](const std::optional<Json>& guard, std::string why) {
    return fail_report(input.strict, g, guard, std::move(why));
  };
  // Stage 1: shape, size, outline, stars.
  const float aspect_answer = static_cast<float>(wa) / static_cast<float>(std::max<std::uint64_t>(ha, 1));
  const float aspect_canvas = static_cast<float>(input.frame.canvas_w) /
                              static_cast<float>(std::max<std::uint64_t>(input.frame.canvas_h, 1));
  g.aspectChange = aspect_answer / aspect_canvas - 1.0f;
  // Negated so that a NaN refuses too. On a square canvas of 1024 an answer of 1024 x 1020 differs
  // by 0.004 and passes; 1536 x 1024 differs by 0.5 and fails.
  if (!(std::fabs(g.aspectChange) <= 0.01f)) {
    return fail(std::nullopt, fmt::format("the answer is {} x {}, not the shape that was sent ({} x {})", wa, ha,
                                          input.frame.canvas_w, input.frame.canvas_h));
  }
  if (answer.width != sent.width || answer.height != sent.height) {
    return fail(std::nullopt, "the answer is not the size of the picture");
  }
  const std::size_t w = sent.width, h = sent.height;
  const ImageBuf sent3 = to_rgb(sent);
  ImageBuf answer3 = to_rgb(answer).resize_clamped(w, h);
  answer = ImageBuf();
  const std::vector<float> gs = imagebuf::luminance(sent3);
  const std::vector<float> ga = imagebuf::luminance(answer3);
  if (auto why = geometry_stage(gs, ga, w, h, g)) return fail(std::nullopt, std::move(*why));

  // Stage 2: by subject.
  Json guard;
  const bool planet = input.kind == MeasureKind::planet;
  const auto why = planet ? planet_stage(sent3, answer3, gs, ga, input.strict, guard)
                          : deep_stage(gs, ga, w, h, input.strict, guard);
  if (why) return fail(guard, *why);

  // The correction: the blurred colour change and the detail gain.
  RegionEnhance region;
  for (std::size_t c = 0; c < 3; ++c) {
    const std::vector<float> a = blurred(answer3.plane(c), w, h, 2.0f);
    const std::vector<float> s = blurred(sent3.plane(c), w, h, 2.0f);
    auto& plane = region.planes[c];
    plane.resize(std::min(a.size(), s.size()));
    // The smooth part of the change is what is kept; detail finer than the blur, real or invented,
    // is largely left out of the correction.
    for (std::size_t i = 0; i < plane.size(); ++i) plane[i] = a[i] - s[i];
  }
  const std::vector<float> structure_sent = structure_map(gs, w, h);
  const std::vector<float> structure_answer = structure_map(ga, w, h);
  region.weights.resize(std::min(structure_sent.size(), structure_answer.size()));
  for (std::size_t i = 0; i < region.weights.size(); ++i) {
    const float s = structure_sent[i];
    // The answer's detail over the sent detail: 0.01 against 0.02 gives 0.5, and 0.001 against
    // 0.02 is raised from 0.05 to 0.35. Added detail is capped at 1, so it cannot amplify. Where
    // the sent picture is flat the weight is 1, which also avoids dividing by zero.
    region.weights[i] = s <= 1e-6f ? 1.0f : std::clamp(structure_answer[i] / s, 0.35f, 1.0f);
  }
  region.frame_w = w;
  region.frame_h = h;
  const auto rw = static_cast<float>(input.render.width), rh = static_cast<float>(input.render.height);
  // Fractions of the render, not pixels: a region starting at column 500 of 2000 has x = 0.25. The
  // render's size must be read before it is released below.
  region.x = static_cast<float>(input.frame.region_x) / rw;
  region.y = static_cast<float>(input.frame.region_y) / rh;
  region.w = static_cast<float>(input.frame.region_w) / rw;
  region.h = static_cast<float>(input.frame.region_h) / rh;
  region.feather = planet;
  region.style = input.style;

  ImageBuf corrected = input.render.clone();
  input.render = ImageBuf();
  apply_region(region, corrected);
  // The verdict rests on the corrected render, not on the answer, as the correction carries over
  // just a part of it.
  const BodyMetrics after =
      planet ? planet_measures(corrected)
             : deep_sky_measures(corrected, input.reference ? &*input.reference : nullptr);
  const bool improved = weakness_improved(!planet, input.before, after, input.label, input.strict);

  Json r = Json::object();
  r["after"] = body_metrics_json(after);
  r["before"] = body_metrics_json(input.before);
  r["numbers"] = numbers_json(input.strict, g, guard);
  r["used"] = improved;
  r["verdict"] = improved ? "pass" : "not_better";
  if (!improved) return AnswerCheckResult{std::move(r), std::nullopt, std::nullopt};
  return AnswerCheckResult{std::move(r), std::move(region), std::move(corrected)};
}

}  // namespace nightloom::enhance
