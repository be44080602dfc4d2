/*
 * Decides whether an answer picture still has its body or stars in place, and records the
 * measurements together with the first reason for refusal. check_geometry warps the answer into
 * the sent frame, then takes one of two paths: check_body for the disc classes, which also refines
 * the transform, or check_stars for the rest. Both work on one GeometryResult, reading warped and
 * filling check, and they report a failure only by setting why, from which pass is derived at the
 * end. For discs the sent side comes from measure_sent, which has to run first on the same
 * picture.
 */
#include "enhance_geometry/check_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/pixels/blur.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_geometry {

namespace {

using enhance::EnhanceCheck;
using enhance_align::AnswerTransform;

// Marks a star without a measured distance. It exceeds the match limit like a star that moved too
// far, yet check_stars can still tell it apart and leave it out of the median.
constexpr float kFarAway = std::numeric_limits<float>::max();

ImageBuf warp_answer(const ImageBuf& answer, const AnswerTransform& t, const ImageBuf& sent) {
  return imagebuf::warp_similarity(answer, t.warp(), sent);
}

// The grey plane of warped, blurred with the transform's sigma when it is
// more than a trace.
std::vector<float> answer_grey(const ImageBuf& warped, float blur) {
  std::vector<float> g = imagebuf::luminance(warped);
  if (blur > 0.3f) g = planetary::gaussian_blur(g, warped.width, warped.height, blur);
  return g;
}

bool same_size(const ImageBuf& a, const ImageBuf& b) { return a.width == b.width && a.height == b.height; }

// Angle difference folded into [0, 90]: 179 against 1 is 2.
float folded_turn(float a, float b) {
  // fmod keeps the sign of a - b: 1 against 179 gives -178, which is lifted to 2. The last step
  // takes the shorter way round, because an axis turned by 180 degrees is the same axis.
  float d = std::fmod(a - b, 180.0f);
  if (d < 0) d += 180.0f;
  // Adding 180 to a tiny negative d can round to exactly 180, which is no turn.
  if (d >= 180.0f) d = 0.0f;
  return std::min(d, 180.0f - d);
}

// Edges (top, bottom, left, right) holding at least a fifth of mask pixels.
int touched_edges(const std::vector<std::uint8_t>& mask, std::size_t w, std::size_t h) {
  if (w == 0 || h == 0) return 0;
  // The sums count pixels only because a mask holds nothing but 0 and 1.
  std::uint64_t top = 0, bottom = 0, left = 0, right = 0;
  for (std::size_t x = 0; x < w; ++x) {
    top += mask[x];
    bottom += mask[(h - 1) * w + x];
  }
  for (std::size_t y = 0; y < h; ++y) {
    left += mask[y * w];
    right += mask[y * w + w - 1];
  }
  int n = 0;
  // Multiplying by 5 keeps the test in integers: on an edge of 100 pixels, 20 mask pixels are
  // enough and 19 are not.
  n += 5 * top >= w;
  n += 5 * bottom >= w;
  n += 5 * left >= h;
  n += 5 * right >= h;
  return n;
}

// Re-anchors the transform on the body with at most two new warps, then measures the resulting
// answer and tests it limit by limit. On entry r.warped must be the answer warped with
// r.transform, and sm must belong to sent, because its masks are indexed together with masks of
// the answer.
void check_body(const ImageBuf& sent, const ImageBuf& answer, GeometryResult& r, bool saturn, float size,
                const enhance_request::LimitsStore& store, const SentMeasures& sm) {
  const std::size_t w = sent.width, h = sent.height;
  AnswerTransform& t = r.transform;
  // The grey plane of the current warped answer and its comparison with
  // the sent body, kept while warped stays as it is.
  std::vector<float> ga;
  std::optional<BodyComparison> current;
  for (int round = 0; round < 2; ++round) {
    if (!same_size(r.warped, sent)) break;
    ga = answer_grey(r.warped, t.blur);
    const BodyComparison c = compare_bodies(sm.levels, body_levels(ga, w, h));
    current = c;
    // Only small errors are corrected: an area within 25% and a shift within 3% of size. The
    // comparisons are negated so that a NaN, as from an answer without a body, also ends the loop.
    // After this break, current still describes r.warped and is reused below.
    if (!c.found || !(std::fabs(c.area_change) <= 0.25f) ||
        !(std::hypot(c.shift_x, c.shift_y) <= 0.03f * size)) {
      break;
    }
    // The transform runs from sent to answer pixels, so this finds where in the answer the body's
    // centre really lies. It has to happen before the anchors change. That point is then tied to
    // the sent centre, and the shift is zeroed because the new pair of anchors already contains
    // it.
    float ax = 0, ay = 0;
    t.apply(c.sent.centre_x + c.shift_x, c.sent.centre_y + c.shift_y, ax, ay);
    t.answer_x = ax;
    t.answer_y = ay;
    t.sent_x = c.sent.centre_x;
    t.sent_y = c.sent.centre_y;
    t.shift_x = t.shift_y = 0;
    // Area grows with the square of length: a body with 21% too much area multiplies the scale by
    // 1.1, so the next warp steps further through the answer per sent pixel and the body shrinks
    // back.
    t.scale *= std::sqrt(std::max(1.0f + c.area_change, 0.5f));
    r.warped = warp_answer(answer, t, sent);
    // The comparison belonged to the previous warp. After two corrected rounds it is still empty
    // below and is made again from the last warp.
    current.reset();
  }
  // Written as a negation so that a NaN scale is replaced too.
  if (!(t.scale >= 0.001f)) t.scale = 0.001f;

  EnhanceCheck& k = r.check;
  if (!same_size(r.warped, sent)) {
    k.why = kNotAtSentSize;
    return;
  }
  if (!current) {
    ga = answer_grey(r.warped, t.blur);
    current = compare_bodies(sm.levels, body_levels(ga, w, h));
  }
  const BodyComparison c = *current;
  // found speaks of the sent body alone. An answer without a body goes on from here with an
  // overlap of 0.
  if (!c.found) {
    k.why = kNoObject;
    return;
  }
  k.bodyLevel = c.level;
  k.bodyIou = c.iou;
  k.bodyAreaChange = c.area_change;
  k.centreShiftPx = c.centre_shift;

  const std::vector<std::uint8_t>& ms_mask = sm.outline;
  // The level has to be the 0.15 used by measure_sent, or the outlines of two identical pictures
  // would differ.
  const std::vector<std::uint8_t> ma_mask = body_mask(ga, w, h, 0.15f);
  const MaskMoments& ms = sm.outline_moments;
  const MaskMoments ma = mask_moments(ma_mask, w);
  std::uint64_t both = 0, either = 0;
  for (std::size_t i = 0; i < ms_mask.size(); ++i) {
    both += ms_mask[i] & ma_mask[i];
    either += ms_mask[i] | ma_mask[i];
  }
  k.objectIou = either == 0 ? 0.0f : static_cast<float>(static_cast<double>(both) / static_cast<double>(either));
  k.lengthChange = ma.length / std::max(ms.length, 0.001f) - 1.0f;
  k.flatnessIn = ms.flatness;
  k.flatnessOut = ma.flatness;
  // The angle of the long axis means little for a nearly round outline, so it is compared only
  // below 0.6, and belts only above 0.9. Bodies in between get neither test.
  const bool elongated = ms.flatness < 0.6f;
  const bool round = ms.flatness > 0.9f;
  if (elongated) k.angleChangeDeg = folded_turn(ms.angle_deg, ma.angle_deg);

  const enhance_request::Limits L = enhance_request::current_limits(store);
  // The larger of a fixed and a proportional allowance: with limits of 2 px and 0.01, an object
  // 400 px long may move 4 px.
  const float allowance = std::max(L.centrePx, L.centreShare * ms.length);
  float threshold = L.bodyIouMin;
  // A body cut by two or more picture edges needs 0.08 less overlap, with 0.5 as the floor: a
  // limit of 0.90 becomes 0.82.
  if (touched_edges(ms_mask, w, h) > 1) threshold = std::max(L.bodyIouMin - 0.08f, 0.5f);

  // The first failing test ends the chain, so the order decides which reason is given.
  // angleChangeDeg exists only for elongated bodies, which is why its test asks for elongated
  // first.
  if (*k.bodyIou < threshold) {
    k.why = fmt::format("the body's outline overlaps {:.0f}% (needs {:.0f}%)", *k.bodyIou * 100.0f, threshold * 100.0f);
  } else if (std::fabs(*k.bodyAreaChange) > L.bodyAreaShare) {
    k.why = fmt::format("the body came back {:+.1f}% in area (allowed {:.0f}%)", *k.bodyAreaChange * 100.0f,
                        L.bodyAreaShare * 100.0f);
  } else if (*k.centreShiftPx > allowance) {
    k.why = fmt::format("the body moved {:.1f} px (allowed {:.1f})", *k.centreShiftPx, allowance);
  } else if (saturn && *k.objectIou < L.objectIouMin) {
    k.why = fmt::format("the object's outline overlaps {:.0f}% (needs {:.0f}%)", *k.objectIou * 100.0f,
                        L.objectIouMin * 100.0f);
  } else if (saturn && std::fabs(*k.lengthChange) > L.lengthShare) {
    k.why = fmt::format("the object's long axis came back {:+.1f}% (allowed {:.0f}%)", *k.lengthChange * 100.0f,
                        L.lengthShare * 100.0f);
  } else if (elongated && *k.angleChangeDeg > L.angleDegMax) {
    k.why = fmt::format("the object turned {:.1f} degrees (allowed {:.1f})", *k.angleChangeDeg, L.angleDegMax);
  } else if (elongated && std::fabs(ma.flatness / std::max(ms.flatness, 0.001f) - 1.0f) > L.flatnessShare) {
    k.why = fmt::format("the tilt changed: flatness {:.3f} against {:.3f}", ma.flatness, ms.flatness);
  } else if (round && !saturn) {
    // Reached only when the tests before it have passed, so bandTurnDeg stays absent after an
    // earlier failure. Faint belts in the sent picture give no firm direction, hence the coherence
    // limit on bs.
    const BeltDirection bs = sm.belts ? *sm.belts : belt_direction(sent);
    const BeltDirection ba = belt_direction(r.warped);
    if (bs.found && ba.found && bs.coherence >= L.bandCoherenceMin) {
      const float turn = folded_turn(bs.angle_deg, ba.angle_deg);
      k.bandTurnDeg = turn;
      if (turn > L.bandTurnDeg) {
        k.why = fmt::format("the belts were turned {:.0f} degrees (allowed {:.0f})", turn, L.bandTurnDeg);
      }
    }
  }
}

// (G - p20) / max(p999 - p20, 1e-4), floored at 0.
std::vector<float> normalised_grey(const ImageBuf& picture) {
  std::vector<float> g = imagebuf::luminance(picture);
  const float p20 = quantile(g, 0.2f);
  const float p999 = quantile(g, 0.999f);
  // The floor prevents a division by zero in a flat picture. With p20 at 0.1 and p999 at 0.6, a
  // grey of 0.35 becomes 0.5; samples above p999 stay above 1, so star peaks are not clipped.
  const float span = std::max(p999 - p20, 1e-4f);
  par::for_chunks(g.size(), std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) g[i] = std::max((g[i] - p20) / span, 0.0f);
  });
  return g;
}

// Brings both pictures to one grey scale, looks for each bright sent star at its own place in the
// answer, then for bright answer stars the sent picture lacks, and finally correlates the broad
// light. With fewer than 8 sent stars the shares stay absent and the correlation alone decides.
void check_stars(const ImageBuf& sent, GeometryResult& r, const enhance_request::LimitsStore& store) {
  EnhanceCheck& k = r.check;
  if (!same_size(r.warped, sent)) {
    k.why = kNotAtSentSize;
    return;
  }
  const std::size_t w = sent.width, h = sent.height;
  // The two pictures are measured independently, side by side. The answer's
  // own brightest stars are only read when the sent picture has 8 or more.
  std::vector<float> ns, na;
  par::for_each_index(2, [&](std::size_t i) {
    if (i == 0) {
      ns = normalised_grey(sent);
    } else {
      na = normalised_grey(r.warped);
    }
  });
  std::vector<stars::StarRecord> S, A;
  par::for_each_index(2, [&](std::size_t i) {
    if (i == 0) {
      S = brightest_stars(ns, w, h, 60);
    } else {
      A = brightest_stars(na, w, h, 30);
    }
  });
  const std::size_t n = S.size();
  k.starsChecked = n;
  std::vector<float> dist;
  dist.reserve(n);
  for (const auto& star : S) {
    float d = kFarAway;
    // Both probes use the sent star's position and a 9 by 9 box, so d compares two centroids
    // measured the same way. If either box shows no light above its background, d stays at
    // kFarAway.
    const StarProbe a = star_at(na, w, h, 4, star.x, star.y);
    if (a.found) {
      const StarProbe s = star_at(ns, w, h, 4, star.x, star.y);
      if (s.found) d = std::hypot(a.x - s.x, a.y - s.y);
    }
    dist.push_back(d);
  }
  const bool stars_checked = n >= 8;
  if (stars_checked) {
    std::size_t matched = 0;
    std::vector<float> measured;
    for (float d : dist) {
      matched += d <= 1.5f;
      if (d < kFarAway) measured.push_back(d);
    }
    // Stars without a distance lower the share but stay out of the median: of 10 stars, 8 within
    // 1.5 px, one at 3 px and one missing give a share of 0.8 and a median over 9.
    k.starsMatchedShare = static_cast<float>(matched) / static_cast<float>(n);
    k.starMedianShiftPx = measured.empty() ? kFarAway : quantile(measured, 0.5f);

    std::size_t invented = 0;
    for (const auto& star : A) {
      const StarProbe ps = star_at(ns, w, h, 3, star.x, star.y);
      const StarProbe pa = star_at(na, w, h, 3, star.x, star.y);
      const float sent_peak = ps.found ? ps.peak : 0.0f;
      const float answer_peak = pa.found ? pa.peak : 0.0f;
      // Normalised planes let the peaks be compared directly: an answer peak of 0.5 counts as new
      // when the sent picture has less than 0.05 there. The strict test leaves out a pair of zero
      // peaks.
      invented += sent_peak < 0.1f * answer_peak;
    }
    k.starsInventedShare = A.empty() ? 0.0f : static_cast<float>(invented) / static_cast<float>(A.size());
  }

  // Wide enough to smear single stars, so that the correlation follows the extended light: a
  // longer side of 1200 px gives 10, and 240 px or less gives 2.
  const float sigma = std::max(static_cast<float>(std::max(w, h)) / 120.0f, 2.0f);
  std::vector<float> bs, ba;
  par::for_each_index(2, [&](std::size_t i) {
    if (i == 0) {
      bs = planetary::gaussian_blur(ns, w, h, sigma);
    } else {
      ba = planetary::gaussian_blur(na, w, h, sigma);
    }
  });
  k.nebulaIou = static_cast<float>(light_correlation(bs, ba));

  const enhance_request::Limits L = enhance_request::current_limits(store);
  // The star values are set only when stars_checked holds, so each test asks for it before reading
  // them.
  if (stars_checked && *k.starsMatchedShare < L.starMatchShare) {
    k.why = fmt::format("{:.0f}% of the brightest stars are where they were (needs {:.0f}%)",
                        *k.starsMatchedShare * 100.0f, L.starMatchShare * 100.0f);
  } else if (stars_checked && *k.starMedianShiftPx > L.starMedianShiftPx) {
    k.why = fmt::format("the stars moved {:.2f} px (allowed {})", *k.starMedianShiftPx, L.starMedianShiftPx);
  } else if (stars_checked && *k.starsInventedShare > L.starInventedShare) {
    k.why = fmt::format("{:.0f}% of the brightest stars are new (allowed {:.0f}%)", *k.starsInventedShare * 100.0f,
                        L.starInventedShare * 100.0f);
  } else if (*k.nebulaIou < L.nebulaMin) {
    k.why = fmt::format("the object's light correlates {:.2f} with yours (needs {:.2f})", *k.nebulaIou, L.nebulaMin);
  }
}

}  // namespace

// A first pass finds the means, a second sums the products of the deviations from them. If the
// lengths differ, only the common part is read.
double light_correlation(std::span<const float> a, std::span<const float> b) {
  const std::size_t n = std::min(a.size(), b.size());
  if (n == 0) return 0.0;
  double sa = 0, sb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sa += a[i];
    sb += b[i];
  }
  const double ma = sa / static_cast<double>(n), mb = sb / static_cast<double>(n);
  double cab = 0, caa = 0, cbb = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double da = a[i] - ma, db = b[i] - mb;
    cab += da * db;
    caa += da * da;
    cbb += db * db;
  }
  // A flat plane would lead to 0 divided by 0; the negated tests send NaN sums to 0 as well.
  if (!(caa > 0) || !(cbb > 0)) return 0.0;
  return cab / std::sqrt(caa * cbb);
}

SentMeasures measure_sent(const ImageBuf& sent, enhance::SubjectClass cls) {
  SentMeasures m;
  if (!enhance::is_disc_class(cls)) return m;
  const std::size_t w = sent.width, h = sent.height;
  m.grey = imagebuf::luminance(sent);
  // Independent measures of the one sent picture, side by side.
  par::for_each_index(2, [&](std::size_t k) {
    // Each index writes fields of its own. The moments need the finished outline and therefore
    // share its index, and the belts wait until both indices are done because they depend on the
    // flatness.
    if (k == 0) {
      m.levels = body_levels(m.grey, w, h);
    } else {
      m.outline = body_mask(m.grey, w, h, 0.15f);
      m.outline_moments = mask_moments(m.outline, w);
    }
  });
  // Belts are compared for round bodies only.
  if (m.outline_moments.flatness > 0.9f) m.belts = belt_direction(sent);
  return m;
}

GeometryResult check_geometry(const ImageBuf& sent, const ImageBuf& answer, const AnswerTransform& transform,
                              enhance::SubjectClass cls, bool saturn, float size,
                              const enhance_request::LimitsStore& limits, const SentMeasures& measured) {
  GeometryResult r;
  r.transform = transform;
  r.warped = warp_answer(answer, transform, sent);
  // The floor of 1 avoids a division by zero for a picture without height.
  r.check.aspectIn = static_cast<float>(sent.width) / static_cast<float>(std::max<std::size_t>(sent.height, 1));
  r.check.aspectOut =
      static_cast<float>(r.warped.width) / static_cast<float>(std::max<std::size_t>(r.warped.height, 1));
  if (enhance::is_disc_class(cls)) {
    // check_body indexes the outline by pixel, so measurements of another size, including empty
    // ones, are replaced by new ones. Only sizes are compared here.
    if (measured.grey.size() != sent.plane_size() || measured.outline.size() != sent.plane_size()) {
      check_body(sent, answer, r, saturn, size, limits, measure_sent(sent, cls));
    } else {
      check_body(sent, answer, r, saturn, size, limits, measured);
    }
  } else {
    check_stars(sent, r, limits);
  }
  // Has to follow the checks, as a missing why is their only sign of success.
  r.check.pass = !r.check.why.has_value();
  return r;
}

// Measures the sent picture anew on each call; callers that check several answers against one
// picture save that work with the other overload.
GeometryResult check_geometry(const ImageBuf& sent, const ImageBuf& answer, const AnswerTransform& transform,
                              enhance::SubjectClass cls, bool saturn, float size,
                              const enhance_request::LimitsStore& limits) {
  return check_geometry(sent, answer, transform, cls, saturn, size, limits, measure_sent(sent, cls));
}

}  // namespace nightloom::enhance_geometry
