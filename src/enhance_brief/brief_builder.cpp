/*
 * Decides what kind of subject a render shows, grades its faults, measures the geometry of the
 * body and packs all this with facts derived from the date into a brief. measure_render makes one
 * PictureLook and hands it first to the class decision and then to the fault measures, so the
 * mask, its moments and the star list are made at most once for both. The class steers what
 * follows: disc classes get disc faults and a body geometry, the others get star and sky faults
 * and only the frame size. brief_from takes those facts and adds geometry from a second picture,
 * while brief_from_frame reads it from the frame's canvas.
 */
#include "enhance_brief/brief_builder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>

#include "engine/finishing/rank_select.hpp"
#include "engine/nightscape/nightscape.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "engine/planetary/planetcheck.hpp"
#include "engine/stars/stars.hpp"
#include "enhance/answer_picture.hpp"
#include "engine/finishing/bright_level.hpp"
#include "engine/finishing/sample_select.hpp"
#include "enhance/weakness_measures.hpp"
#include "enhance_geometry/shape_measures.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::enhance_brief {
namespace {

using enhance::SubjectClass;
namespace geo = enhance_geometry;

// The area of a circle is this times its diameter squared; it turns pixel counts into diameters
// and back.
constexpr float kQuarterPi = 0.7853982f;

constexpr std::size_t kSmallSelection = 65536;

/// The rank the quantile rule picks among n values: round((n - 1) q) in
/// single precision, q clamped to 0..1 (NaN counts as 0).
std::size_t quantile_rank(std::size_t n, float q) {
  // NaN is mapped first because clamp would let it through. With n = 11 and q = 0.5 the rank is 10
  // * 0.5 = 5. The caller must pass n of at least 1, since n - 1 wraps at zero. The min with n - 1
  // matters for huge n: 16777219 becomes 16777220 in single precision, which at q = 1 would be a
  // rank past the end.
  const float qc = std::isnan(q) ? 0.0f : std::clamp(q, 0.0f, 1.0f);
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(n - 1, num::round_sat<std::uint64_t>(qc * static_cast<float>(n - 1))));
}

/// The quantile rule of `quantile` over the finite values with keep(i), by
/// exact rank selection.
template <class Keep>
float radix_quantile(std::span<const float> v, const Keep& keep, float q) {
  // The rank is worked out from the number of values kept, not from v.size(), so skipped or
  // non-finite samples do not shift the quantile. When nothing is kept the result is 0.
  const auto picked = rank::select(
      v.size(),
      [&](std::size_t i, float& out) {
        out = v[i];
        return std::isfinite(out) && keep(i);
      },
      [&](std::size_t n) { return quantile_rank(n, q); });
  return picked ? picked->value : 0.0f;
}

/// How many of the indices [0, n) satisfy pred, counted on the pool.
template <class Pred>
std::size_t count_where(std::size_t n, const Pred& pred) {
  // The partial counts are integers, so the sum does not depend on how the chunks are scheduled.
  return par::reduce_chunks(
      n, std::size_t{1} << 16, std::size_t{0},
      [&](std::size_t b, std::size_t e) {
        std::size_t c = 0;
        for (std::size_t i = b; i < e; ++i) c += pred(i) ? 1 : 0;
        return c;
      },
      [](std::size_t a, std::size_t c) { return a + c; });
}

/// One picture and the measures of it that several class tests and faults
/// share, each made on first use.
class PictureLook {
 public:
  // The look holds a reference to the picture, which must outlive it. The grey plane is made at
  // once; the other measures wait for their first use. They are filled without a lock, so one look
  // belongs to one thread.
  explicit PictureLook(const ImageBuf& picture) : picture_(picture), grey_(imagebuf::luminance(picture)) {}

  const ImageBuf& picture() const { return picture_; }
  std::span<const float> grey() const { return grey_; }

  // Each cached value is filled once and not reset, so the returned reference stays valid for the
  // life of the look.
  const std::vector<std::uint8_t>& mask30() {
    if (!mask30_) mask30_ = geo::body_mask(grey_, picture_.width, picture_.height, 0.3f);
    return *mask30_;
  }
  const geo::MaskMoments& moments30() {
    if (!moments30_) moments30_ = geo::mask_moments(mask30(), picture_.width);
    return *moments30_;
  }
  const stars::StarList& stars() {
    if (!stars_) stars_ = stars::detect_stars(grey_, picture_.width, picture_.height, stars::standard_options());
    return *stars_;
  }
  const std::optional<std::string>& planet_answer();

 private:
  const ImageBuf& picture_;
  std::vector<float> grey_;
  std::optional<std::vector<std::uint8_t>> mask30_;
  std::optional<geo::MaskMoments> moments30_;
  std::optional<stars::StarList> stars_;
  // The outer optional says whether the test has run, the inner one whether it named a body. With
  // a single optional, a picture that names nothing would be tested again on each call.
  std::optional<std::optional<std::string>> planet_answer_;
};

// Names a body from the picture alone, in a fixed order: size or edge contact gives the Moon, a
// thick middle with thin ends gives Saturn, a red surplus gives Mars. Anything else, or a mask
// under 16 pixels, gives no name.
std::optional<std::string> planet_answer_of(PictureLook& look) {
  const ImageBuf& picture = look.picture();
  const geo::MaskMoments& m = look.moments30();
  if (m.count < 16) return std::nullopt;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  // Large frames use a smaller share of the short side. A 3000x2000 picture has a limit of 0.25 *
  // 2000 = 500 px, a 1200x800 one 0.33 * 800 = 264 px.
  const float f = std::max(w, h) >= 1500 ? 0.25f : 0.33f;
  if (m.length > f * static_cast<float>(std::min(w, h)) || planetary::disc_reaches_edge(picture)) return "Moon";

  const std::vector<std::uint8_t>& mask = look.mask30();
  const float a = m.angle_deg * std::numbers::pi_v<float> / 180.0f;
  const float ca = std::cos(a);
  const float sa = std::sin(a);
  std::vector<std::array<float, 2>> points;
  points.reserve(m.count);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      if (mask[y * w + x] == 0) continue;
      const float dx = static_cast<float>(x) - m.centre_x;
      const float dy = static_cast<float>(y) - m.centre_y;
      // Rotates each mask pixel into the body's own axes: the first coordinate runs along the long
      // axis, the second across it, both measured from the centroid.
      points.push_back({ca * dx + sa * dy, ca * dy - sa * dx});
    }
  const std::size_t n = points.size();
  // Half a percent of the points is cut from each end so that stray mask pixels do not stretch the
  // extents. With n = 2000, k is 10 and the extent runs from us[10] to us[1989]; below 200 points
  // nothing is cut.
  const std::size_t k = n / 200;
  std::vector<float> us(n);
  std::vector<float> vs(n);
  for (std::size_t i = 0; i < n; ++i) {
    us[i] = points[i][0];
    vs[i] = points[i][1];
  }
  std::sort(us.begin(), us.end());
  std::sort(vs.begin(), vs.end());
  const float eu = us[n - 1 - k] - us[k];
  const float ev = vs[n - 1 - k] - vs[k];
  const auto cx = static_cast<std::int64_t>(std::round(m.centre_x));
  const auto cy = static_cast<std::int64_t>(std::round(m.centre_y));
  // The bounds are tested before the mask is read, as the rounded centroid is used as an index. A
  // shape whose centroid falls on an unset pixel cannot pass as Saturn.
  const bool centre_set = cx >= 0 && cy >= 0 && static_cast<std::size_t>(cx) < w && static_cast<std::size_t>(cy) < h &&
                          mask[static_cast<std::size_t>(cy) * w + static_cast<std::size_t>(cx)] != 0;
  if (ev > 0 && eu >= 1.8f * ev && centre_set) {
    const float t0 = thickness_at(points, 0.0f);
    // The samples lie three quarters of the way from the middle to each end. A plain ellipse still
    // has about 0.66 of its central thickness there, so its outline alone does not pass the 0.4
    // limit; a globe of 90 px with ring ends of 20 px does, as 20 < 36.
    const float outer = std::max(thickness_at(points, 0.375f * eu), thickness_at(points, -0.375f * eu));
    if (t0 > 0 && outer < 0.4f * t0) return "Saturn";
  }

  if (picture.channels >= 3) {
    const auto r = picture.plane(0);
    const auto g = picture.plane(1);
    double sum_r = 0;
    double sum_g = 0;
    for (std::size_t i = 0; i < mask.size(); ++i) {
      if (mask[i] == 0) continue;
      sum_r += r[i];
      sum_g += g[i];
    }
    // Comparing sums over the same pixels equals comparing the mean red and green of the body,
    // without a division.
    if (sum_r > 1.35 * sum_g) return "Mars";
  }
  return std::nullopt;
}

const std::optional<std::string>& PictureLook::planet_answer() {
  if (!planet_answer_) planet_answer_ = planet_answer_of(*this);
  return *planet_answer_;
}

bool looks_like_planet_of(const PictureLook& look) {
  return planetcheck::find_planet(look.grey(), look.picture().width, look.picture().height).has_value();
}

// More than 300 detections count as a star field whatever their width, and none at all as no
// field. In between the median width decides: above 8 px the detections are taken as broad patches
// rather than stars. For an even number of stars the upper of the two middle widths is used.
bool lacks_star_field_of(PictureLook& look) {
  const auto& list = look.stars().stars;
  if (list.size() > 300) return false;
  if (list.empty()) return true;
  std::vector<float> fwhm;
  fwhm.reserve(list.size());
  for (const auto& s : list) fwhm.push_back(s.fwhm);
  const std::size_t mid = fwhm.size() / 2;
  std::nth_element(fwhm.begin(), fwhm.begin() + static_cast<std::ptrdiff_t>(mid), fwhm.end());
  return fwhm[mid] > 8.0f;
}

bool lone_moon_of(PictureLook& look) {
  const auto& answer = look.planet_answer();
  if (!answer || *answer != "Moon") return false;
  const geo::MaskMoments& m = look.moments30();
  // Fill is the mask area over the area of an ellipse with the measured length and flatness. For a
  // length of 100 and flatness of 1 the ellipse covers 7854 px, so 7000 mask pixels give 0.89,
  // while 3000 give 0.38 and fail. The lower bounds keep the divisor above zero.
  const float fill = static_cast<float>(m.count) /
                     (std::max(m.flatness, 0.001f) * std::max(m.length, 1.0f) * std::max(m.length, 1.0f) * kQuarterPi);
  if (fill < 0.5f) return false;
  const float sky = quantile(look.grey(), 0.2f);
  const float bright = enhance::bright_level(look.grey());
  const auto& list = look.stars().stars;
  std::size_t clear = 0;
  for (const auto& s : list) {
    const float distance = std::hypot(s.x - m.centre_x, s.y - m.centre_y);
    // A star counts only if it stands well above the sky and away from the disc. With sky 0.05 and
    // bright level 0.85 its peak must exceed 0.25. A distance of 0.75 of the length is one and a
    // half radii for a round disc, which leaves out detections on the surface and limb.
    if (s.peak > sky + 0.25f * (bright - sky) && distance > 0.75f * m.length) ++clear;
  }
  // Setting the environment variable only prints the counts; the decision is unaffected.
  if (std::getenv("NIGHTLOOM_DIAG_STATS") != nullptr)
    std::fprintf(stderr, "lone_moon: %zu stars, %zu clear of the disc\n", list.size(), clear);
  return clear < 8;
}

// Averages (max - min) / max of the three colours over the 0.3 mask and calls the disc grey below
// 0.08. A pixel of 0.50, 0.49, 0.47 gives 0.06. A picture with fewer than three planes, or with no
// usable pixel, counts as grey.
bool grey_disc_of(PictureLook& look) {
  const ImageBuf& picture = look.picture();
  if (picture.channels < 3) return true;
  const auto& mask = look.mask30();
  const auto r = picture.plane(0);
  const auto g = picture.plane(1);
  const auto b = picture.plane(2);
  double sum = 0;
  std::size_t counted = 0;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] == 0) continue;
    const float hi = std::max({r[i], g[i], b[i]});
    // Near-black pixels are left out, because the ratio would be unstable there and would divide
    // by zero at black.
    if (!(hi > 0.001f)) continue;
    const float lo = std::min({r[i], g[i], b[i]});
    sum += static_cast<double>((hi - lo) / hi);
    ++counted;
  }
  return counted == 0 || sum / static_cast<double>(counted) < 0.08;
}

ClassDecision planet_or_moon(PictureLook& look) {
  const auto& answer = look.planet_answer();
  // A Moon answer rests on size or edge contact, so colour is checked as well: a disc that is not
  // grey ends up as a planet without a name.
  if (answer && *answer == "Moon" && grey_disc_of(look)) return {SubjectClass::moon, std::nullopt};
  if (answer && (*answer == "Saturn" || *answer == "Mars")) return {SubjectClass::planet, *answer};
  return {SubjectClass::planet, std::nullopt};
}

// Used where no solar system body is expected. Even so, a lone Moon is still recognised from the
// picture, but only after the target kind and the nightscape flag have had their say.
ClassDecision deep_sky_or_nightscape(const BriefInputs& inputs, PictureLook& look) {
  if (inputs.target_kind == TargetKind::milkyWay || inputs.nightscape) return {SubjectClass::nightscape, std::nullopt};
  if (lone_moon_of(look)) return {SubjectClass::moon, std::nullopt};
  return {SubjectClass::deepsky, std::nullopt};
}

// The order of the tests is the rule here. A solar filter or Sun target wins over names, names win
// over the capture flags, and the picture is examined only when these leave the class open. Moving
// a picture test up would let it overrule what the inputs state.
ClassDecision decide_class_of(const BriefInputs& inputs, PictureLook& look) {
  if (inputs.solar_filter || inputs.target_kind == TargetKind::sun) return {SubjectClass::sun, std::nullopt};
  if (auto body = named_body(inputs.names)) {
    if (*body == "Sun") return {SubjectClass::sun, std::move(body)};
    if (*body == "Moon") return {SubjectClass::moon, std::move(body)};
    return {SubjectClass::planet, std::move(body)};
  }
  if (inputs.planetary) {
    if (inputs.nightscape || !inputs.solar_system) return deep_sky_or_nightscape(inputs, look);
    return planet_or_moon(look);
  }
  if (inputs.wide_lens) return {SubjectClass::nightscape, std::nullopt};
  const nightscape::GroundSplit ground = nightscape::find_ground(look.picture());
  // Measured ground must cover at least 15 percent of the picture to make it a nightscape.
  if (ground.measured && ground.ground_share >= 0.15f) return {SubjectClass::nightscape, std::nullopt};
  if (!inputs.solar_system || inputs.nightscape) return deep_sky_or_nightscape(inputs, look);
  // This has to come before the star field test: a planet alone on a dark sky also lacks a star
  // field and would be classed as the Moon there.
  if (look.planet_answer() || looks_like_planet_of(look)) return planet_or_moon(look);
  if (lacks_star_field_of(look)) return {SubjectClass::moon, std::nullopt};
  if (inputs.target_kind == TargetKind::milkyWay) return {SubjectClass::nightscape, std::nullopt};
  if (lone_moon_of(look)) return {SubjectClass::moon, std::nullopt};
  return {SubjectClass::deepsky, std::nullopt};
}

// Solar system, Sun and unknown targets have no deep-sky type and give none, as does an absent
// kind.
std::optional<std::string> dso_type(std::optional<TargetKind> kind) {
  if (!kind) return std::nullopt;
  switch (*kind) {
    case TargetKind::nebula: return "nebula";
    case TargetKind::planetaryNebula: return "planetary_nebula";
    case TargetKind::supernovaRemnant: return "supernova_remnant";
    case TargetKind::galaxy: return "galaxy";
    case TargetKind::globularCluster: return "globular_cluster";
    case TargetKind::openCluster: return "open_cluster";
    case TargetKind::milkyWay: return "milky_way";
    case TargetKind::solarSystem:
    case TargetKind::sun:
    case TargetKind::unknown: return std::nullopt;
  }
  return std::nullopt;
}

/// The first ten characters of the text when they end on a character
/// boundary and read as a date.
std::optional<std::string> brief_date(const std::optional<std::string>& text) {
  if (!text || text->size() < 10) return std::nullopt;
  // A byte of the form 10xxxxxx continues a UTF-8 character, so cutting in front of it would split
  // that character.
  if (text->size() > 10 && (static_cast<unsigned char>((*text)[10]) & 0xC0) == 0x80) return std::nullopt;
  const std::string head = text->substr(0, 10);
  if (!days_since_j2000(head)) return std::nullopt;
  return head;
}

void disc_faults(const ImageBuf& render, std::span<const float> g, std::vector<enhance::EnhanceFault>& faults) {
  const std::size_t w = render.width;
  const std::size_t h = render.height;
  const enhance::BodyMetrics metrics = enhance::planet_measures(render, g);
  const float bright = enhance::bright_level(g);
  const float bright_floor = std::max(bright, 0.0001f);
  const std::vector<std::uint8_t> mask = geo::body_mask(g, w, h, 0.5f);
  const geo::MaskMoments moments = geo::mask_moments(mask, w);
  // The diameter of a circle with the same area as the mask: 7854 pixels give 100. The floor of 1
  // keeps the limb ratio below finite for an empty mask.
  const float diameter = std::max(std::sqrt(static_cast<float>(moments.count) / kQuarterPi), 1.0f);

  if (metrics.limbPx) {
    const float limb = *metrics.limbPx;
    // The limb width is graded both in pixels and relative to the disc, and the worse grade
    // counts. A 4 px limb on a 40 px disc is 0.1 of the diameter, the end of the relative range;
    // on an 800 px disc it is 0.005, below its start, so the pixel grade decides.
    add_fault(faults, "blur", limb, std::max(rising_ramp(limb, 1.5f, 5.0f), rising_ramp(limb / diameter, 0.03f, 0.1f)));
  }
  // Missing measures fall back to values outside the fault range: 0 for burnt share and fringe, 1
  // for the body's 99th percentile.
  const float burnt = metrics.burntShare.value_or(0.0f);
  add_fault(faults, "overexposed", burnt, rising_ramp(burnt, 0.01f, 0.15f));
  const float p99 = metrics.bodyP99.value_or(1.0f);
  add_fault(faults, "underexposed", p99, falling_ramp(p99, 0.5f, 0.2f));
  const float chroma = metrics.edgeChroma.value_or(0.0f);
  add_fault(faults, "fringe", chroma, rising_ramp(chroma, 0.06f, 0.2f));

  float texture = 0;
  if (moments.count > 0) {
    const std::vector<float> blurred = planetary::gaussian_blur(g, w, h, 2.0f);
    double sum = 0;
    // Texture is the mean absolute difference between the body and its blurred copy. It is then
    // divided by the bright level, so a dim render is not taken for a smooth one.
    for (std::size_t i = 0; i < mask.size(); ++i)
      if (mask[i] != 0) sum += std::fabs(static_cast<double>(g[i]) - static_cast<double>(blurred[i]));
    texture = static_cast<float>(sum / static_cast<double>(moments.count)) / bright_floor;
  }
  add_fault(faults, "low_detail", texture, falling_ramp(texture, 0.03f, 0.005f));

  // The sky samples (dark pixels off the body) are selected where they lie,
  // without a list of them: their median over the finite ones (the quantile
  // rule), and the MAD sigma about it over all of them.
  const float sky_below = 0.3f * bright;
  // A sky pixel must be both off the body mask and below 0.3 of the bright level, which keeps the
  // glow around a disc out of the sample. NaN fails the comparison and is left out too.
  const auto is_sky = [&](std::size_t i) { return mask[i] == 0 && g[i] < sky_below; };
  const std::size_t sky_count = count_where(mask.size(), is_sky);
  // Fewer than 65 sky pixels give neither noise nor sky glow. The count also guarantees that the
  // second selection has candidates, which is why its result is read without a test.
  if (sky_count >= 65) {
    const auto mid = enhance::select_one(
        mask.size(),
        [&](std::size_t i, float& v) {
          v = g[i];
          return std::isfinite(v) && is_sky(i);
        },
        [](std::size_t m) { return quantile_rank(m, 0.5f); });
    const float median = mid ? mid->value : 0.0f;
    // The factor 1.4826 turns a median absolute deviation into the standard deviation of normally
    // distributed noise: 0.01 becomes about 0.0148. At a bright level of 0.8 that is graded as
    // 0.0185, though the fault records the undivided sigma.
    const float sigma = 1.4826f * enhance::select_one(
                                      mask.size(),
                                      [&](std::size_t i, float& v) {
                                        v = std::fabs(g[i] - median);
                                        return is_sky(i);
                                      },
                                      [](std::size_t m) { return m / 2; })
                                      ->value;
    add_fault(faults, "noise", sigma, rising_ramp(sigma / bright_floor, 0.01f, 0.05f));
    add_fault(faults, "sky_glow", median, rising_ramp(median, 0.06f, 0.25f));
  }
  // The colour cast is outside the sky count test because sky_measures picks its own pixels, those
  // at or below the grey median.
  const SkyMeasures s = sky_measures(render, g);
  add_fault(faults, "sky_cast", s.colour_cast, rising_ramp(s.colour_cast, 0.02f, 0.1f));
}

// Grades a star field or nightscape. The master may be null and is only passed on to
// deep_sky_measures. Low detail is reported only when a faint signal-to-noise value was measured.
void deep_sky_faults(PictureLook& look, const ImageBuf* master, std::vector<enhance::EnhanceFault>& faults) {
  const ImageBuf& render = look.picture();
  const std::span<const float> g = look.grey();
  const enhance::BodyMetrics metrics = enhance::deep_sky_measures(render, master);
  const float grain = metrics.grain.value_or(0.0f);
  add_fault(faults, "noise", grain, rising_ramp(grain, 0.008f, 0.04f));
  if (metrics.faintSnr) add_fault(faults, "low_detail", *metrics.faintSnr, falling_ramp(*metrics.faintSnr, 8.0f, 2.0f));

  std::vector<float> fwhm;
  // Saturated stars are left out, since a clipped peak makes the measured width too large.
  for (const auto& s : look.stars().stars)
    if (!s.saturated) fwhm.push_back(s.fwhm);
  // Below eight unsaturated stars the median width says too little, and no blur entry is made.
  if (fwhm.size() >= 8) {
    const float median = quantile(fwhm, 0.5f);
    add_fault(faults, "blur", median, rising_ramp(median, 3.0f, 7.0f));
  }
  const std::size_t burnt = count_where(g.size(), [&](std::size_t i) { return g[i] >= 0.98f; });
  // For 12,000,000 pixels of which 120,000 reach 0.98, the share is 0.01. The lower bound of 1
  // avoids dividing by zero on an empty plane.
  const float share = static_cast<float>(burnt) / static_cast<float>(std::max<std::size_t>(g.size(), 1));
  add_fault(faults, "overexposed", share, rising_ramp(share, 0.005f, 0.05f));
  // Exposure is judged by the 99.5 percent quantile because such a picture is mostly dark sky; a
  // median would describe the sky instead of the subject.
  const float top = quantile(g, 0.995f);
  add_fault(faults, "underexposed", top, falling_ramp(top, 0.45f, 0.15f));
  const SkyMeasures s = sky_measures(render, g);
  add_fault(faults, "sky_cast", s.colour_cast, rising_ramp(s.colour_cast, 0.015f, 0.08f));
  // Sky glow starts at 0.15 here against 0.06 for discs, so a brighter background is tolerated
  // around deep-sky subjects.
  add_fault(faults, "sky_glow", s.sky_level, rising_ramp(s.sky_level, 0.15f, 0.35f));
}

std::vector<enhance::EnhanceFault> faults_of(SubjectClass cls, PictureLook& look, const ImageBuf* master) {
  std::vector<enhance::EnhanceFault> faults;
  if (enhance::is_disc_class(cls))
    disc_faults(look.picture(), look.grey(), faults);
  else
    deep_sky_faults(look, master, faults);
  sort_faults(faults);
  return faults;
}

/// The geometry of a picture from its grey plane (w x h samples; empty for
/// the classes that measure none). The belts are found on a one-plane
/// picture of the same grey plane, whose own grey plane is that plane.
EnhanceGeometry geometry_of_grey(SubjectClass cls, std::size_t w, std::size_t h, SampleVector grey,
                                 float band_coherence_min) {
  EnhanceGeometry geometry;
  geometry.frameW = w;
  geometry.frameH = h;
  // Classes without a disc, and planes whose length does not match the frame, keep only the frame
  // size; the remaining fields stay at their defaults.
  if (!enhance::is_disc_class(cls) || w == 0 || h == 0 || grey.size() != w * h) return geometry;
  geo::MaskMoments m;
  {
    // The mask lives in its own scope so that it is freed before the belt search. Its threshold of
    // 0.15 is lower than the 0.3 of the class tests, so it takes in dimmer parts of the body.
    const std::vector<std::uint8_t> mask = geo::body_mask(grey, w, h, 0.15f);
    m = geo::mask_moments(mask, w);
  }
  if (m.count < 16) return geometry;
  geometry.objectPx = round_to(m.length, 1);
  // The centre is stored as a share of the frame, so it does not depend on the picture's scale:
  // 512 in a width of 1024 gives 0.5.
  geometry.centreX = m.centre_x / static_cast<float>(w);
  geometry.centreY = m.centre_y / static_cast<float>(h);
  geometry.flatness = round_to(m.flatness, 3);
  // A nearly round body has no dependable long axis, so the angle is given only below a flatness
  // of 0.8. The mask angle is measured with y downwards; the minus sign turns it into a
  // counterclockwise angle as seen, so 30 becomes -30.
  if (m.flatness < 0.8f) geometry.angleDeg = round_to(-m.angle_deg, 1);
  // Belts are sought only on planets close to round. Between 0.8 and 0.9 neither the axis angle
  // nor the belt angle is set.
  if (cls == SubjectClass::planet && m.flatness > 0.9f) {
    // The grey plane is moved into this picture, so nothing after this line may read it; the
    // moments were taken beforehand.
    const ImageBuf grey_picture(std::move(grey), w, h, 1);
    const geo::BeltDirection belts = geo::belt_direction(grey_picture);
    if (belts.found && belts.coherence >= band_coherence_min) geometry.bandAngleDeg = std::round(belts.angle_deg);
  }
  return geometry;
}

}  // namespace

// The first recognised name decides. Pluto is passed over like an unknown name, so a later name
// can still match. The Sun and Moon are shortened to the exact strings that decide_class_of
// compares with.
std::optional<std::string> named_body(std::span<const std::string> names) {
  for (const auto& name : names) {
    const auto body = planetary::body_from_name(name);
    if (!body || *body == "Pluto") continue;
    if (*body == "The Sun") return "Sun";
    if (*body == "The Moon") return "Moon";
    return std::string(*body);
  }
  return std::nullopt;
}

ClassDecision decide_class(const BriefInputs& inputs, const ImageBuf& render) {
  PictureLook look(render);
  return decide_class_of(inputs, look);
}

// The result is returned by value, so the cached answer is copied out before the look goes away.
std::optional<std::string> planet_from_picture(const ImageBuf& picture) {
  PictureLook look(picture);
  return look.planet_answer();
}

// Measures the extent across the long axis in a strip reaching just under 1.5 px to either side of
// u0. The 1 added counts both end pixels: from -10 to 10 is 21. Fewer than two points give 0,
// which the Saturn test treats as no thickness.
float thickness_at(std::span<const std::array<float, 2>> points, float u0) {
  std::size_t n = 0;
  float lo = 0;
  float hi = 0;
  for (const auto& p : points) {
    if (!(std::fabs(p[0] - u0) < 1.5f)) continue;
    lo = n == 0 ? p[1] : std::min(lo, p[1]);
    hi = n == 0 ? p[1] : std::max(hi, p[1]);
    ++n;
  }
  return n < 2 ? 0.0f : hi - lo + 1.0f;
}

bool looks_like_planet(const ImageBuf& picture) { return looks_like_planet_of(PictureLook(picture)); }

bool lacks_star_field(const ImageBuf& picture) {
  PictureLook look(picture);
  return lacks_star_field_of(look);
}

bool lone_moon(const ImageBuf& picture) {
  PictureLook look(picture);
  return lone_moon_of(look);
}

bool grey_disc(const ImageBuf& picture) {
  PictureLook look(picture);
  return grey_disc_of(look);
}

float quantile(std::span<const float> values, float q) {
  // Short inputs use the plain quantile; from 65536 values on, the rank selection is used, which
  // skips non-finite values.
  if (values.size() < kSmallSelection) return geo::quantile(values, q);
  return radix_quantile(values, [](std::size_t) { return true; }, q);
}

// The sky is taken as the pixels no brighter than the median grey value, so its level is about the
// lower quartile. Among 101 distinct values the limit has rank 50, 51 values remain and their
// median has rank 25.
SkyMeasures sky_measures(const ImageBuf& picture, std::span<const float> grey) {
  const float t = quantile(grey, 0.5f);
  // Four medians over the pixels whose grey value is at most t, each of its
  // own finite values: the grey plane's and the first three planes'. They
  // are selected together, in two sweeps over the pixels.
  const bool colour = picture.channels >= 3;
  // Colour samples are read only up to the shorter of the two planes, and not at all for a picture
  // with fewer than three.
  const std::size_t plane = colour ? std::min(picture.plane_size(), grey.size()) : 0;
  const float* p0 = colour ? picture.plane(0).data() : nullptr;
  const float* p1 = colour ? picture.plane(1).data() : nullptr;
  const float* p2 = colour ? picture.plane(2).data() : nullptr;
  const auto medians = enhance::select_each<4>(
      grey.size(),
      [&](std::size_t i, std::array<float, 4>& v) -> unsigned {
        const float gi = grey[i];
        // Written as a negated comparison so that a NaN grey value is skipped as well.
        if (!(gi <= t)) return 0u;
        unsigned taken = 0;
        v[0] = gi;
        // Bit s of the result says whether v[s] joins selection s. Each plane thus has its own
        // count and rank, and a non-finite red sample does not remove the green one beside it.
        if (std::isfinite(gi)) taken |= 1u;
        if (i < plane) {
          v[1] = p0[i];
          v[2] = p1[i];
          v[3] = p2[i];
          for (unsigned c = 1; c < 4; ++c) {
            if (std::isfinite(v[c])) taken |= 1u << c;
          }
        }
        return taken;
      },
      [](std::size_t, std::size_t m) { return quantile_rank(m, 0.5f); });
  const auto value = [&](std::size_t s) { return medians[s] ? medians[s]->value : 0.0f; };
  SkyMeasures out;
  out.sky_level = value(0);
  if (colour) {
    const float a = value(1), b = value(2), c = value(3);
    // The cast is the spread of the three sky medians: 0.10, 0.08 and 0.07 give 0.03. A picture
    // without three planes keeps the default.
    out.colour_cast = std::max({a, b, c}) - std::min({a, b, c});
  }
  return out;
}

std::vector<enhance::EnhanceFault> brief_faults(SubjectClass cls, const ImageBuf& render, const ImageBuf* master) {
  PictureLook look(render);
  return faults_of(cls, look, master);
}

EnhanceGeometry brief_geometry(SubjectClass cls, const ImageBuf& picture, float band_coherence_min) {
  // Returns before a grey plane is made, since the empty one passed on leads to the frame size
  // alone.
  if (!enhance::is_disc_class(cls) || picture.width == 0 || picture.height == 0 || picture.channels == 0)
    return geometry_of_grey(cls, picture.width, picture.height, {}, band_coherence_min);
  SampleVector grey;
  if (picture.channels == 1) {
    // A single plane is copied as it is; the copy is needed because geometry_of_grey takes
    // ownership of its samples.
    grey.assign(picture.data.begin(), picture.data.begin() + static_cast<std::ptrdiff_t>(picture.plane_size()));
  } else {
    grey.resize(picture.plane_size());
    imagebuf::luminance_into(picture, grey);
  }
  return geometry_of_grey(cls, picture.width, picture.height, std::move(grey), band_coherence_min);
}

EnhanceGeometry frame_geometry(SubjectClass cls, const enhance::PictureFrame& frame, float band_coherence_min) {
  const ImageBuf& canvas = frame.picture;
  // The margins and scaled size in the frame apply only to a canvas of the recorded size. Any
  // other size goes through the resampler first.
  if (canvas.width != frame.canvas_w || canvas.height != frame.canvas_h)
    return brief_geometry(cls, enhance::resample_rgb(canvas, frame), band_coherence_min);
  const std::size_t w = frame.scaled_w, h = frame.scaled_h;
  if (!enhance::is_disc_class(cls) || w == 0 || h == 0) return geometry_of_grey(cls, w, h, {}, band_coherence_min);
  // The grey plane of the sent picture without its margins, read from the
  // canvas where it lies (the planes repeated or chosen into three as the
  // unpadded copy has them).
  SampleVector grey(w * h);
  const std::size_t n = canvas.plane_size();
  const auto plane = [&](std::size_t c) { return canvas.data.data() + enhance::rgb_source_plane(canvas.channels, c) * n; };
  const float* r = canvas.channels == 0 ? nullptr : plane(0);
  const float* g = canvas.channels == 0 ? nullptr : plane(1);
  const float* b = canvas.channels == 0 ? nullptr : plane(2);
  par::for_rows(h, w, [&](std::size_t j0, std::size_t j1) {
    for (std::size_t j = j0; j < j1; ++j) {
      float* out = grey.data() + j * w;
      if (r == nullptr) {
        for (std::size_t i = 0; i < w; ++i) out[i] = imagebuf::luminance_of(0.0f, 0.0f, 0.0f);
        continue;
      }
      // Skips the margins: with pad_x 100, pad_y 50 and a canvas 1024 wide, the first row starts
      // at 50 * 1024 + 100 = 51300. The padded area must therefore fit in the canvas. Each task
      // writes only its own rows of the grey plane.
      const std::size_t row = (frame.pad_y + j) * canvas.width + frame.pad_x;
      for (std::size_t i = 0; i < w; ++i) out[i] = imagebuf::luminance_of(r[row + i], g[row + i], b[row + i]);
    }
  });
  return geometry_of_grey(cls, w, h, std::move(grey), band_coherence_min);
}

RenderFacts measure_render(const BriefInputs& inputs, const ImageBuf& render, const ImageBuf* master) {
  PictureLook look(render);
  RenderFacts facts;
  // The class must be settled first, as it selects which set of faults is measured.
  facts.decision = decide_class_of(inputs, look);
  // The master is used only when it has the render's exact size; otherwise the faults are measured
  // without it.
  const ImageBuf* reference = master != nullptr && master->width == render.width && master->height == render.height
                                  ? master
                                  : nullptr;
  facts.faults = faults_of(facts.decision.cls, look, reference);
  return facts;
}

EnhanceBrief brief_from(const BriefInputs& inputs, RenderFacts facts, const ImageBuf& picture,
                        float band_coherence_min) {
  EnhanceBrief brief;
  brief.cls = facts.decision.cls;
  brief.body = std::move(facts.decision.body);
  brief.date = brief_date(inputs.date);

  // NaN stands for an absent or unreadable date and switches off the facts that depend on it. The
  // days are read from the whole text, while brief.date holds only its first ten characters.
  const double days = inputs.date ? days_since_j2000(*inputs.date).value_or(NAN) : NAN;
  const bool dated = !std::isnan(days);
  if (brief.cls == SubjectClass::moon && dated) {
    const MoonFacts moon = moon_facts(days);
    brief.illuminatedPct = moon.illuminatedPct;
    brief.waxing = moon.waxing ? 1 : 0;
  }
  // The body may come from a given name or from the picture. An absent body compares unequal, so
  // no ring opening is set for it.
  if (brief.body == "Saturn" && dated) brief.ringOpeningDeg = ring_opening_deg(days);
  if (!enhance::is_disc_class(brief.cls)) {
    brief.dsoType = dso_type(inputs.target_kind);
    brief.catalogue = inputs.target_name;
  }
  if (brief.cls == SubjectClass::sun)
    brief.solarFilter = inputs.solar_filter == kSolarFilterHydrogenAlpha ? "hydrogenAlpha" : "whiteLight";
  brief.faults = std::move(facts.faults);
  brief.geometry = brief_geometry(brief.cls, picture, band_coherence_min);
  return brief;
}

EnhanceBrief brief_from_frame(const BriefInputs& inputs, RenderFacts facts, const enhance::PictureFrame& frame,
                              float band_coherence_min) {
  // The class is copied before the facts are moved from in the next statement.
  const enhance::SubjectClass cls = facts.decision.cls;
  // The geometry made from the empty picture is overwritten on the next line, so only the frame's
  // geometry reaches the caller.
  EnhanceBrief brief = brief_from(inputs, std::move(facts), ImageBuf{}, band_coherence_min);
  brief.geometry = frame_geometry(cls, frame, band_coherence_min);
  return brief;
}

// Class and faults come from the render, the geometry from the picture; swapping the two would
// describe the body in the wrong frame.
EnhanceBrief build_brief(const BriefInputs& inputs, const ImageBuf& render, const ImageBuf& picture,
                         const ImageBuf* master, float band_coherence_min) {
  return brief_from(inputs, measure_render(inputs, render, master), picture, band_coherence_min);
}

}  // namespace nightloom::enhance_brief
