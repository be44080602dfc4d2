/*
 * Decides whether a returned picture still shows what was sent, in the same place and shape, and
 * builds the enhanced picture if it does. The answer is decoded, its proportions are compared, and
 * both pictures are resampled to one frame. A transform from sent to answer positions is then
 * estimated, from the light of a single body or from paired stars, and is held against limits
 * before the geometry check. A refusal is a normal result that carries the render and a failed
 * check; the error path is kept for decoding and preview encoding. In free mode the answer is
 * placed without the alignment steps.
 */
#include "enhance_align/align_answer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "engine/export/png_data_url.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/stars/stars.hpp"
#include "enhance/answer_picture.hpp"
#include "enhance_align/place_answer.hpp"
#include "enhance_geometry/check_geometry.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "enhance_request/boost_answer.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_align {

namespace {

using enhance::EnhanceCheck;
using enhance::SubjectClass;

// The cost when nothing can be compared. It is finite and larger than a real mismatch, so plain
// comparisons still work.
constexpr float kFarAway = std::numeric_limits<float>::max();
constexpr float kMaxTurnDeg = 20.0f;
constexpr std::uint32_t kPreviewEdge = 3840;

// (P - q20) / max(q995 - q20, 1e-4), not clamped.
std::vector<float> normalised(std::span<const float> p) {
  // Removes differences in sky level and exposure before two pictures are compared. With quantiles
  // 0.1 and 0.9, a value of 0.3 becomes 0.25 and one of 0.06 becomes -0.05. The floor on the span
  // prevents division by zero in a flat plane.
  const float q20 = enhance_geometry::quantile(p, 0.2f);
  const float q995 = enhance_geometry::quantile(p, 0.995f);
  const float span = std::max(q995 - q20, 1e-4f);
  std::vector<float> out(p.size());
  for (std::size_t i = 0; i < p.size(); ++i) out[i] = (p[i] - q20) / span;
  return out;
}

struct LightSpread {
  double cx = 0;
  double cy = 0;
  double r = 0;
};

// Light centre and spread of a normalised plane (weights max(n, 0), NaN as 0).
LightSpread light_spread(std::span<const float> n, std::size_t w, std::size_t h) {
  double sw = 0, sx = 0, sy = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float v = n[y * w + x];
      if (!(v > 0.0f)) continue;
      sw += v;
      sx += v * static_cast<double>(x);
      sy += v * static_cast<double>(y);
    }
  }
  LightSpread out;
  // A plane without positive light returns r = 0, which the body estimate reads as no measurable
  // scale.
  if (!(sw > 0)) return out;
  out.cx = sx / sw;
  out.cy = sy / sw;
  // The spread is measured from the centre, so it needs a second pass. It is the root mean square
  // distance of the light, and the ratio of two spreads gives the relative size of two bodies.
  double ss = 0;
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      const float v = n[y * w + x];
      if (!(v > 0.0f)) continue;
      const double dx = static_cast<double>(x) - out.cx, dy = static_cast<double>(y) - out.cy;
      ss += v * (dx * dx + dy * dy);
    }
  }
  out.r = std::sqrt(ss / sw);
  return out;
}

std::vector<float> blurred(std::span<const float> p, std::size_t w, std::size_t h, float sigma) {
  // Sigma 0 is one of the candidates in both blur searches and must give the plane unchanged.
  if (sigma <= 0.0f) return std::vector<float>(p.begin(), p.end());
  return planetary::gaussian_blur(p, w, h, sigma);
}

// Applied to refusals as well as passes, so a failed check also reports the size, turn, move and
// blur that were measured.
EnhanceCheck with_correction(EnhanceCheck check, const AnswerTransform& t) {
  check.correctionScale = t.scale;
  check.correctionTurnDeg = t.turn;
  check.correctionShiftPx = t.moved_px();
  check.matchedBlurPx = t.blur;
  return check;
}

}  // namespace

// Makes the small plane on which the body search runs, since that search evaluates the whole plane
// for every trial. The longer side is reduced to 256 but not enlarged to it: 2046 x 1023 becomes
// 256 x 128. An empty picture leaves the width at 0, which callers test.
WorkGrey work_grey(const ImageBuf& picture) {
  WorkGrey out;
  const std::size_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0) return out;
  std::vector<float> g = imagebuf::luminance(picture);
  const double f0 = std::min(256.0 / static_cast<double>(std::max(w, h)), 1.0);
  out.width = std::max<std::size_t>(static_cast<std::size_t>(std::round(f0 * static_cast<double>(w))), 8);
  out.height = std::max<std::size_t>(static_cast<std::size_t>(std::round(f0 * static_cast<double>(h))), 8);
  const ImageBuf grey(std::move(g), w, h, 1);
  ImageBuf small = grey.resize_clamped(out.width, out.height);
  out.plane.assign(small.data.begin(), small.data.end());
  // Dividing a length on the small plane by this factor gives it in pixels of the full picture.
  out.factor = static_cast<float>(out.width) / static_cast<float>(w);
  return out;
}

// Mean squared difference between the sent plane and the answer as seen through the transform;
// lower is better. Each sent pixel is carried to its place in the answer and sampled there, which
// leaves no gaps when the scale is above 1.
float match_cost(std::span<const float> sent, std::span<const float> answer, std::size_t w, std::size_t h,
                 const AnswerTransform& t) {
  const std::size_t n = w * h;
  if (n == 0 || sent.size() < n || answer.size() < n) return kFarAway;
  const float rad = t.turn * 0.017453292f;
  const float s = std::sin(rad), k = std::cos(rad);
  const float max_x = static_cast<float>(w - 1), max_y = static_cast<float>(h - 1);
  double sum = 0;
  std::uint64_t count = 0;
  for (std::size_t y = 0; y < h; ++y) {
    const float dy = static_cast<float>(y) - t.sent_y;
    for (std::size_t x = 0; x < w; ++x) {
      const float dx = static_cast<float>(x) - t.sent_x;
      // Turn and scale act about the two centres and the shift is added last. At turn 0 and scale
      // 1.02, a point 50 pixels right of the sent centre lands 51 pixels right of the answer's
      // centre, plus the shift.
      const float qx = t.shift_x + (t.answer_x + (k * dx - s * dy) * t.scale);
      const float qy = t.shift_y + (t.answer_y + (s * dx + k * dy) * t.scale);
      float v = 0.0f;
      // This test must come before the casts, because converting a negative or NaN float to an
      // unsigned integer is undefined. Positions outside the answer keep v = 0, so moving the body
      // out of the picture is penalised.
      if (qx >= 0.0f && qx <= max_x && qy >= 0.0f && qy <= max_y) {
        const auto x0 = static_cast<std::size_t>(qx), y0 = static_cast<std::size_t>(qy);
        const std::size_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        const float fx = qx - static_cast<float>(x0), fy = qy - static_cast<float>(y0);
        const float top = answer[y0 * w + x0] * (1.0f - fx) + answer[y0 * w + x1] * fx;
        const float bottom = answer[y1 * w + x0] * (1.0f - fx) + answer[y1 * w + x1] * fx;
        v = top * (1.0f - fy) + bottom * fy;
      }
      const float p = sent[y * w + x];
      // Pixels dark in both pictures are left out, or a large sky would dilute the difference. How
      // many remain varies with the transform, so the result is a mean and not a sum.
      if (p > 0.03f || v > 0.03f) {
        const double d = static_cast<double>(p) - static_cast<double>(v);
        sum += d * d;
        ++count;
      }
    }
  }
  if (count == 0) return kFarAway;
  return static_cast<float>(sum / static_cast<double>(count));
}

// Finds the brightest pixel within the radius, then refines it to a fraction of a pixel with the
// light centre of the 5 x 5 box round it.
FoundStar find_star(std::span<const float> plane, std::size_t w, std::size_t h, std::size_t radius, float x,
                    float y) {
  FoundStar out;
  if (!std::isfinite(x) || !std::isfinite(y) || plane.size() < w * h) return out;
  const double cx = std::round(static_cast<double>(x)), cy = std::round(static_cast<double>(y));
  const double r = static_cast<double>(radius);
  // The peak may lie a full radius away and its box reaches 2 pixels further, so this margin keeps
  // all reads inside the plane. It is computed in double because unsigned values would wrap near
  // the left and top edges.
  if (cx - r - 3 < 0 || cy - r - 3 < 0 || cx + r + 3 >= static_cast<double>(w) ||
      cy + r + 3 >= static_cast<double>(h)) {
    return out;
  }
  const auto ix = static_cast<std::size_t>(cx), iy = static_cast<std::size_t>(cy);
  std::size_t bx = ix - radius, by = iy - radius;
  float best = plane[by * w + bx];
  for (std::size_t j = iy - radius; j <= iy + radius; ++j) {
    for (std::size_t i = ix - radius; i <= ix + radius; ++i) {
      const float v = plane[j * w + i];
      if (v > best) {
        best = v;
        bx = i;
        by = j;
      }
    }
  }
  std::array<float, 25> box{};
  for (std::size_t j = 0; j < 5; ++j) {
    for (std::size_t i = 0; i < 5; ++i) box[j * 5 + i] = plane[(by + j - 2) * w + bx + i - 2];
  }
  // The background is subtracted before weighting; otherwise an even sky would pull the result
  // towards the middle of the box.
  const float bg = enhance_geometry::quantile(box, 0.2f);
  double sw = 0, sx = 0, sy = 0;
  for (std::size_t j = 0; j < 5; ++j) {
    for (std::size_t i = 0; i < 5; ++i) {
      const float v = box[j * 5 + i] - bg;
      if (!(v > 0.0f)) continue;
      sw += v;
      sx += v * static_cast<double>(bx + i - 2);
      sy += v * static_cast<double>(by + j - 2);
    }
  }
  // A box with nothing above its background, such as a flat patch, has no centre and is reported
  // as not found.
  if (!(sw > 0)) return out;
  out.found = true;
  out.x = static_cast<float>(sx / sw);
  out.y = static_cast<float>(sy / sw);
  return out;
}

// Least-squares fit of one scale, turn and move to paired points, in closed form. The means become
// the two centres and carry the whole move, so the shifts are not set here.
std::optional<AnswerTransform> fit_similarity(std::span<const PointPair> pairs) {
  if (pairs.size() < 3) return std::nullopt;
  double msx = 0, msy = 0, max_ = 0, may = 0;
  for (const PointPair& p : pairs) {
    msx += p.sx;
    msy += p.sy;
    max_ += p.ax;
    may += p.ay;
  }
  const double n = static_cast<double>(pairs.size());
  msx /= n;
  msy /= n;
  max_ /= n;
  may /= n;
  double A = 0, B = 0, S = 0;
  for (const PointPair& p : pairs) {
    const double dsx = p.sx - msx, dsy = p.sy - msy, dax = p.ax - max_, day = p.ay - may;
    // A sums the dot products and B the cross products of the centred pairs. Divided by S they
    // become scale times cosine and scale times sine. A point at (1, 0) paired with (0, 1) adds 0
    // to A and 1 to B, a turn of +90 degrees, the same sense as in match_cost.
    A += dsx * dax + dsy * day;
    B += dsx * day - dsy * dax;
    S += dsx * dsx + dsy * dsy;
  }
  // S is zero when all the sent points coincide, and neither scale nor turn can then be
  // determined.
  if (!(S > 0)) return std::nullopt;
  const double a = A / S, b = B / S;
  AnswerTransform t;
  t.sent_x = static_cast<float>(msx);
  t.sent_y = static_cast<float>(msy);
  t.answer_x = static_cast<float>(max_);
  t.answer_y = static_cast<float>(may);
  t.scale = static_cast<float>(std::sqrt(a * a + b * b));
  t.turn = static_cast<float>(std::atan2(b, a) * 180.0 / std::numbers::pi);
  return t;
}

// Works in three stages on the small planes: a first guess from light centre and spread, a choice
// of blur that brings the answer to the sent picture's softness, and a step search that refines
// scale, turn and shift. Planes that are empty or differ in size give the identity.
AnswerTransform estimate_body(const ImageBuf& sent, const ImageBuf& answer, const enhance_request::Limits& L) {
  const WorkGrey gs = work_grey(sent);
  const WorkGrey ga = work_grey(answer);
  const std::size_t w = gs.width, h = gs.height;
  if (w == 0 || ga.width != w || ga.height != h) return AnswerTransform::identity(sent.width, sent.height);
  const std::vector<float> ns = normalised(gs.plane);
  const std::vector<float> na = normalised(ga.plane);
  const LightSpread ls = light_spread(ns, w, h);
  const LightSpread la = light_spread(na, w, h);

  AnswerTransform t;
  t.sent_x = static_cast<float>(ls.cx);
  t.sent_y = static_cast<float>(ls.cy);
  t.answer_x = static_cast<float>(la.cx);
  t.answer_y = static_cast<float>(la.cy);
  t.scale = ls.r > 0 ? static_cast<float>(la.r / ls.r) : 1.0f;

  constexpr std::array<float, 9> kSigmas{0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f};
  float best_sigma = 0.0f;
  float best_cost = 0.0f;
  std::vector<float> nb;
  for (std::size_t i = 0; i < kSigmas.size(); ++i) {
    // The raw grey is blurred and then normalised again, because blurring lowers the peak and so
    // changes the quantiles.
    std::vector<float> it = normalised(blurred(ga.plane, w, h, kSigmas[i]));
    const float cost = match_cost(ns, it, w, h, t);
    // Sigma 0 is accepted unconditionally, so nb is filled whatever the costs are. The strict
    // comparison keeps the smaller blur on a tie.
    if (i == 0 || cost < best_cost) {
      best_cost = cost;
      best_sigma = kSigmas[i];
      nb = std::move(it);
    }
  }
  if (ls.r > 0) {
    // Blurring widens the spread, so the scale is measured again on the chosen plane. The clamp
    // bounds just this starting value: the search below can step past it, and align_answer tests
    // the final scale against the limit.
    const LightSpread lb = light_spread(nb, w, h);
    t.scale = std::clamp(static_cast<float>(lb.r / ls.r), 1.0f - L.maxScale, 1.0f + L.maxScale);
  }

  const auto mask = enhance_geometry::body_mask(gs.plane, w, h, 0.15f);
  const bool round = enhance_geometry::mask_moments(mask, w).flatness > 0.9f;
  // Turning a nearly circular outline changes the match too little to measure, so a step of 0
  // takes the turn out of the search.
  float turn_step = round ? 0.0f : 1.0f;
  float scale_step = 0.02f;
  float shift_step = 1.0f;
  float best = match_cost(ns, nb, w, h, t);
  // Each round tries a step both ways in every parameter, and a round without gain halves all the
  // steps. The shift step goes from 1 to 0.03125 in five halvings, which ends the loop; the round
  // limit stops a search that keeps gaining.
  for (int round_no = 0; round_no < 80 && shift_step >= 0.05f; ++round_no) {
    bool improved = false;
    // A gain is written to t at once, so each candidate below is copied afresh from t and builds
    // on the steps already accepted.
    auto trial = [&](AnswerTransform c) {
      const float cost = match_cost(ns, nb, w, h, c);
      if (cost < best) {
        best = cost;
        t = c;
        improved = true;
      }
    };
    AnswerTransform c = t;
    c.scale = t.scale - scale_step;
    trial(c);
    c = t;
    c.scale = t.scale + scale_step;
    trial(c);
    if (turn_step > 0.0f) {
      c = t;
      c.turn = t.turn - turn_step;
      trial(c);
      c = t;
      c.turn = t.turn + turn_step;
      trial(c);
    }
    c = t;
    c.shift_x = t.shift_x - shift_step;
    trial(c);
    c = t;
    c.shift_x = t.shift_x + shift_step;
    trial(c);
    c = t;
    c.shift_y = t.shift_y - shift_step;
    trial(c);
    c = t;
    c.shift_y = t.shift_y + shift_step;
    trial(c);
    if (!improved) {
      scale_step *= 0.5f;
      turn_step *= 0.5f;
      shift_step *= 0.5f;
    }
  }
  // Back to full picture pixels: with a factor of 0.125, a shift of 2 becomes 16 and a blur of 1
  // becomes 8. Scale and turn have no length unit and stay as they are.
  const float f = gs.factor;
  t.sent_x /= f;
  t.sent_y /= f;
  t.answer_x /= f;
  t.answer_y /= f;
  t.shift_x /= f;
  t.shift_y /= f;
  t.blur = best_sigma / f;
  return t;
}

AnswerTransform estimate_stars(const ImageBuf& sent, const ImageBuf& answer) {
  const std::size_t w = sent.width, h = sent.height;
  AnswerTransform t = AnswerTransform::identity(w, h);
  if (answer.width != w || answer.height != h || w == 0 || h == 0) return t;
  const std::vector<float> gs = imagebuf::luminance(sent);
  const std::vector<float> ga = imagebuf::luminance(answer);
  auto found = stars::detect_stars(gs, w, h, stars::standard_options()).stars;
  // Brightest first, so the cut to 80 keeps the stars easiest to locate; the stable sort leaves
  // equal fluxes in detection order.
  std::stable_sort(found.begin(), found.end(),
                   [](const stars::StarRecord& a, const stars::StarRecord& b) { return a.flux > b.flux; });
  if (found.size() > 80) found.resize(80);
  std::vector<PointPair> pairs;
  for (const auto& star : found) {
    // Both searches start from the position detected in the sent picture. The radius there is
    // small because the star is known to be near; the answer gets 8 pixels because its stars may
    // have moved, and a larger move along either axis puts the star outside the search.
    const FoundStar s = find_star(gs, w, h, 4, star.x, star.y);
    const FoundStar a = find_star(ga, w, h, 8, star.x, star.y);
    if (s.found && a.found) pairs.push_back({s.x, s.y, a.x, a.y});
  }
  const auto t1 = fit_similarity(pairs);
  if (!t1) return t;
  std::vector<PointPair> inliers;
  for (const PointPair& p : pairs) {
    float x = 0, y = 0;
    t1->apply(p.sx, p.sy, x, y);
    // Pairs more than 2 pixels from the first fit are treated as mismatches and left out of the
    // second. If fewer than three remain, the identity is returned and not the first fit.
    if (std::hypot(x - p.ax, y - p.ay) <= 2.0f) inliers.push_back(p);
  }
  const auto t2 = fit_similarity(inliers);
  if (t2) t = *t2;
  return t;
}

// The prepared picture is taken by value because its render is moved into the result on the way
// out; each path does this last, after everything that reads the render.
std::expected<AlignedAnswer, std::string> align_answer(std::span<const std::uint8_t> bytes,
                                                       enhance_request::PreparedPicture prepared,
                                                       const AlignFlags& flags,
                                                       const enhance_request::LimitsStore& limits) {
  auto decoded = enhance::decode_answer(bytes);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  const ImageBuf& answer = *decoded;
  const enhance::PictureFrame& frame = prepared.frame;
  AlignedAnswer out;

  // The previews of an accepted answer. The render's preview needs nothing
  // of the answer, so it is encoded side by side with building the enhanced
  // picture and its own preview; the outcome is the same as one after the
  // other, and so is the error reported first (the render's).
  auto finish_with = [&](auto&& build) -> std::expected<AlignedAnswer, std::string> {
    std::optional<Result<std::string>> before, after;
    std::optional<ImageBuf> enhanced;
    par::for_each_index(2, [&](std::size_t i) {
      if (i == 0) {
        before = exporting::encode_png_data_url(prepared.render, kPreviewEdge);
      } else {
        // Runs on a worker beside the encoding of the render, so it may read the render but must
        // not change it. When it yields nothing, no previews are kept and just the render is
        // returned.
        enhanced = build();
        if (enhanced) after = exporting::encode_png_data_url(*enhanced, kPreviewEdge);
      }
    });
    if (enhanced) {
      if (!*before) return std::unexpected(std::move(before->error().message));
      if (!*after) return std::unexpected(std::move(after->error().message));
      out.before = std::move(**before);
      out.after = std::move(**after);
      out.enhanced = std::move(enhanced);
    }
    out.render = std::move(prepared.render);
    return std::move(out);
  };
  // For callers that already hold the picture or have none. A refusal skips the preview encoding
  // altogether.
  auto finish = [&](std::optional<ImageBuf> enhanced) -> std::expected<AlignedAnswer, std::string> {
    if (!enhanced) {
      out.render = std::move(prepared.render);
      return std::move(out);
    }
    return finish_with([&] { return std::move(enhanced); });
  };

  if (flags.free) {
    Placement placed = place_answer(answer, prepared);
    out.check = std::move(placed.check);
    return finish(std::move(placed.picture));
  }

  const float aspect_in =
      static_cast<float>(frame.canvas_w) / static_cast<float>(std::max<std::uint64_t>(frame.canvas_h, 1));
  const float aspect_out =
      static_cast<float>(answer.width) / static_cast<float>(std::max<std::size_t>(answer.height, 1));
  // A relative tolerance of 2 %. Against a 2046 x 1364 canvas, ratio 1.5, an answer of 1536 x 1024
  // passes, while 1024 x 1024 is off by a third and is refused.
  if (std::fabs(aspect_out / aspect_in - 1.0f) > 0.02f) {
    out.check.pass = false;
    out.check.why = fmt::format("the frame came back {:.3f}:1 against {:.3f}:1", aspect_out, aspect_in);
    out.check.aspectIn = aspect_in;
    out.check.aspectOut = aspect_out;
    return finish(std::nullopt);
  }

  // Both pictures go through the same resampling with the same frame, so pixel positions can be
  // compared directly whatever size the answer came back in.
  const ImageBuf sent = enhance::resample_rgb(frame.picture, frame);
  const ImageBuf ans = enhance::resample_rgb(answer, frame);
  const bool disc = enhance::is_disc_class(flags.cls);
  const AnswerTransform t = disc ? estimate_body(sent, ans, enhance_request::current_limits(limits))
                                 : estimate_stars(sent, ans);

  // The sent picture's own measures, shared by the size below, both
  // geometry checks and the blur search.
  const enhance_geometry::SentMeasures measured = enhance_geometry::measure_sent(sent, flags.cls);
  float size = static_cast<float>(std::max(frame.scaled_w, frame.scaled_h));
  bool round = false;
  if (disc) {
    size = measured.outline_moments.length;
    round = measured.outline_moments.flatness > 0.9f;
  }

  {
    const enhance_request::Limits L = enhance_request::current_limits(limits);
    // The permitted move grows with the subject. For star fields it is 2 % of the longer scaled
    // side, about 41 pixels for 2046; for a disc it is a share of the outline's length, with a
    // separate limit for round ones.
    const float share = !disc ? 0.02f : (round ? L.roundShiftShare : L.maxShiftShare);
    const float m = t.moved_px();
    std::optional<std::string> why;
    // One reason is reported, in the order size, turn, move.
    if (std::fabs(t.scale - 1.0f) > L.maxScale) {
      why = fmt::format("the answer was {:+.0f}% in size", (1.0f / t.scale - 1.0f) * 100.0f);
    } else if (std::fabs(t.turn) > kMaxTurnDeg) {
      why = fmt::format("the answer was turned {:.1f} degrees", t.turn);
    } else if (m > share * size) {
      why = fmt::format("the answer was moved {:.0f} px", m);
    }
    if (why) {
      EnhanceCheck check;
      check.pass = false;
      check.why = std::move(why);
      check.aspectIn = aspect_in;
      check.aspectOut = aspect_out;
      out.check = with_correction(std::move(check), t);
      return finish(std::nullopt);
    }
  }

  enhance_geometry::GeometryResult g =
      enhance_geometry::check_geometry(sent, ans, t, flags.cls, flags.saturn, size, limits, measured);
  // A disc gets a second chance, since the failure may come from the estimated transform and not
  // from the answer. This time nothing is moved, turned or scaled, and only the blur that makes
  // the two bodies overlap best is applied.
  if (disc && !g.check.pass) {
    const std::vector<float> ga = imagebuf::luminance(ans);
    // Each candidate blur is scored on its own; the scores are then taken
    // in order, so measuring them side by side changes nothing.
    constexpr std::array<float, 5> kBlurs{0.0f, 2.0f, 4.0f, 8.0f, 16.0f};
    std::array<float, kBlurs.size()> scores{};
    par::for_each_index(kBlurs.size(), [&](std::size_t i) {
      const auto c = enhance_geometry::compare_bodies(
          measured.levels,
          enhance_geometry::body_levels(blurred(ga, ans.width, ans.height, kBlurs[i]), ans.width, ans.height));
      scores[i] = c.found ? c.iou : 0.0f;
    });
    float best_sigma = 0.0f, best_score = -1.0f;
    for (std::size_t i = 0; i < kBlurs.size(); ++i) {
      // On a tie the larger blur wins: scores of 0.91, 0.95, 0.95, 0.90 and 0.80 select sigma 4.
      // If no body is found at any blur, all scores are 0 and 16 is used.
      if (scores[i] >= best_score) {
        best_score = scores[i];
        best_sigma = kBlurs[i];
      }
    }
    AnswerTransform t2 = AnswerTransform::identity(sent.width, sent.height);
    t2.blur = best_sigma;
    enhance_geometry::GeometryResult g2 =
        enhance_geometry::check_geometry(sent, ans, t2, flags.cls, flags.saturn, size, limits, measured);
    // A failed second try is dropped, so the reason reported stays that of the first check.
    if (g2.check.pass) g = std::move(g2);
  }

  EnhanceCheck check = std::move(g.check);
  check.aspectIn = aspect_in;
  check.aspectOut = aspect_out;
  // The transform comes from the check that gave the verdict, which after a successful second try
  // is the unmoved one.
  out.check = with_correction(std::move(check), g.transform);
  if (!out.check.pass) return finish(std::nullopt);

  if (flags.correct) {
    const enhance_request::CropRect crop{prepared.crop_x, prepared.crop_y, prepared.crop_w, prepared.crop_h};
    // Width of the region's content in the answer's own pixels, without the padding: 1023 scaled
    // pixels on a 1364 wide canvas, returned 1024 wide, give 768.
    const float content = static_cast<float>(static_cast<double>(frame.scaled_w) * static_cast<double>(answer.width) /
                                             static_cast<double>(std::max<std::uint64_t>(frame.canvas_w, 1)));
    return finish_with([&]() -> std::optional<ImageBuf> {
      return enhance_request::boost_answer(prepared.render, crop, prepared.render_w, prepared.render_h, g.warped,
                                           flags.cls, content);
    });
  }
  // Places the decoded answer itself and not the warped one. The check that comes with the
  // placement is ignored here, as the verdict is already in the result.
  return finish_with([&] { return place_answer(answer, prepared).picture; });
}

}  // namespace nightloom::enhance_align
