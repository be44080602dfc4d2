/*
 * Measures a picture's luminance and turns the numbers into answers: does it show a planet-like
 * disc, a subject that fills the frame, or a field of stars. The measuring functions gather star
 * detections, a disc if one is found, and the share of pixels above a threshold set a quarter of
 * the way from a dark level to a bright one; the deciding functions compare these with fixed
 * limits. The functions that take a path load the file, run both steps and answer no when it
 * cannot be loaded. Nothing is kept between calls.
 */
#include "pipeline/still_checks.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/loader.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"
#include "engine/nightscape/nightscape.hpp"

#include <fmt/format.h>

namespace nightloom {
namespace {

// Gives the value a full sort would put at position k, which must be below the size. The vector is
// reordered on the way, so callers pass one whose order no longer matters.
float select_at(std::vector<float>& v, std::size_t k) {
  const auto it = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), it, v.end());
  return *it;
}

std::size_t rounded_position(std::size_t n, double p) {
  return static_cast<std::size_t>(std::round(static_cast<double>(n - 1) * p));
}

// Exact order statistics by two radix passes over an order-preserving key
// of every sample (no copy, no reordering): the values a full sort would
// put at the given ranks. Integer counts, so any thread count gives the
// same values.
constexpr std::size_t kRankChunk = std::size_t{1} << 20;

// Turns float bits into integers that sort like the floats. Setting the sign bit lifts positives
// above negatives, and inverting negatives puts larger magnitudes lower. So -1.0 (0xbf800000)
// becomes 0x407fffff and 1.0 (0x3f800000) becomes 0xbf800000, with -0.0 just below 0.0.
std::uint32_t order_key(float v) {
  const auto b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) != 0 ? ~b : (b | 0x80000000u);
}

// Exact inverse of order_key: a set top bit marks a value that was positive and is cleared;
// otherwise all bits are flipped back.
float from_order_key(std::uint32_t k) {
  return std::bit_cast<float>((k & 0x80000000u) != 0 ? (k & 0x7fffffffu) : ~k);
}

using KeyHistogram = std::vector<std::uint64_t>;

// Counts by the key's upper half (`high` none) or, among the samples whose
// upper half is `*high`, by its lower half.
KeyHistogram key_histogram(std::span<const float> v, std::optional<std::uint32_t> high) {
  return par::reduce_chunks(
      v.size(), kRankChunk, KeyHistogram(65536, 0),
      [&](std::size_t b, std::size_t e) {
        // Each chunk fills its own table, so threads share no counter; the tables are added up
        // afterwards.
        KeyHistogram h(65536, 0);
        if (!high) {
          for (std::size_t i = b; i < e; ++i) ++h[order_key(v[i]) >> 16];
        } else {
          for (std::size_t i = b; i < e; ++i) {
            const std::uint32_t k = order_key(v[i]);
            if ((k >> 16) == *high) ++h[k & 0xffffu];
          }
        }
        return h;
      },
      [](KeyHistogram acc, const KeyHistogram& part) {
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += part[i];
        return acc;
      });
}

// Ranks below v.size(); v not empty.
std::array<float, 2> values_at_ranks(std::span<const float> v, std::array<std::uint64_t, 2> ranks) {
  const KeyHistogram top = key_histogram(v, std::nullopt);
  std::array<float, 2> out{};
  std::optional<std::uint32_t> last_high;
  KeyHistogram low;
  for (std::size_t r = 0; r < 2; ++r) {
    // Walks the buckets to the one that holds the rank. With counts 3, 0, 5 and rank 3, `below`
    // grows to 3 and `high` stops at 2. A rank at or past the sample count would run off the end
    // of the table.
    std::uint64_t below = 0;
    std::uint32_t high = 0;
    while (below + top[high] <= ranks[r]) below += top[high++];
    // Two ranks in the same upper-half bucket share one second pass over the samples; the empty
    // optional forces that pass the first time.
    if (last_high != high) {
      low = key_histogram(v, high);
      last_high = high;
    }
    // `below` carries on from the first walk, so this one counts only among samples that share the
    // upper half.
    std::uint32_t lo = 0;
    while (below + low[lo] <= ranks[r]) below += low[lo++];
    out[r] = from_order_key((high << 16) | lo);
  }
  return out;
}

}  // namespace

namespace target {

SubjectMeasure measure_subject(const ImageBuf& image) {
  if (image.width == 0 || image.height == 0 || image.channels == 0) return {};
  util::OverwriteVector<float> scratch;
  return measure_subject_of(imagebuf::luminance_plane(image, scratch), image.width, image.height);
}

SubjectMeasure measure_subject_of(std::span<const float> lum, std::size_t w, std::size_t h) {
  SubjectMeasure m;
  // A plane whose length does not match the size gives the default measure, which keeps the
  // indexing below in bounds.
  if (w == 0 || h == 0 || lum.size() != w * h) return m;
  const planetary::DiscEstimate box = planetary::find_disc(lum, w, h);
  // The box is clipped to the picture before its pixels are read, while extent_px keeps the size
  // as found.
  const std::size_t x1 = std::min(box.x1, w);
  const std::size_t y1 = std::min(box.y1, h);
  const std::size_t bw = x1 > box.x0 ? x1 - box.x0 : 0;
  const std::size_t bh = y1 > box.y0 ? y1 - box.y0 : 0;
  m.extent_px = static_cast<float>(std::max(box.x1 > box.x0 ? box.x1 - box.x0 : std::size_t{0},
                                            box.y1 > box.y0 ? box.y1 - box.y0 : std::size_t{0}));

  std::vector<float> samples;
  samples.reserve(lum.size() / 5 + 1);
  for (std::size_t i = 0; i < lum.size(); i += 5) samples.push_back(lum[i]);
  // The 5th percentile of every fifth pixel serves as the sky level; a minimum would follow a
  // single dead pixel.
  const float sky = samples.empty() ? 0.0f : select_at(samples, rounded_position(samples.size(), 0.05));

  // Without a box the peak stays at the sky level, so the threshold equals the sky and every
  // brighter pixel counts.
  float peak = sky;
  if (bw > 0 && bh > 0) {
    std::vector<float> inside;
    inside.reserve(bw * bh);
    for (std::size_t y = box.y0; y < y1; ++y) {
      for (std::size_t x = box.x0; x < x1; ++x) inside.push_back(lum[y * w + x]);
    }
    // The 98th percentile keeps a few hot pixels inside the box from setting the peak.
    peak = select_at(inside, rounded_position(inside.size(), 0.98));
  }
  // For sky 0.1 and peak 0.5 the threshold is 0.1 + 0.25 x 0.4 = 0.2. The max keeps it from
  // dropping below the sky.
  const float t = sky + 0.25f * std::max(peak - sky, 0.0f);
  std::size_t above = 0;
  for (float v : lum) above += v > t ? 1 : 0;
  m.bright_fraction = static_cast<float>(above) / static_cast<float>(std::max<std::size_t>(w * h, 1));

  if (w > 2 && h > 2) {
    // An edge counts as touched when at least a fifth of its line is above the threshold, such as
    // 200 pixels of a 1000-pixel row. The lines tested lie one pixel in from the border, which is
    // why the picture must be at least 3 pixels each way.
    const auto row_counts = [&](std::size_t y) {
      std::size_t n = 0;
      for (std::size_t x = 0; x < w; ++x) n += lum[y * w + x] > t ? 1 : 0;
      return static_cast<float>(n) >= 0.2f * static_cast<float>(w);
    };
    const auto col_counts = [&](std::size_t x) {
      std::size_t n = 0;
      for (std::size_t y = 0; y < h; ++y) n += lum[y * w + x] > t ? 1 : 0;
      return static_cast<float>(n) >= 0.2f * static_cast<float>(h);
    };
    m.edges_touched = static_cast<std::uint64_t>(row_counts(1)) + row_counts(h - 2) +
                      col_counts(1) + col_counts(w - 2);
  }
  return m;
}

// There are two ways to be large: a box at least 1000 pixels across, or a picture with a longer
// side of at least 1000 that is 30 percent lit and touched on two edges. The second does not
// depend on the box at all.
bool is_large_subject(const SubjectMeasure& m, std::size_t width, std::size_t height) {
  if (m.extent_px >= 1000.0f) return true;
  return std::max(width, height) >= 1000 && m.bright_fraction >= 0.3f && m.edges_touched >= 2;
}

}  // namespace target

namespace pipeline {

stars::StarDetectOptions still_detect_options() noexcept { return frame_detect_options(false); }

// The margin keeps detections on the disc's rim from counting as stars beside it: with a radius of
// 50, a star must lie more than 84 from the centre.
bool star_outside_disc(const stars::StarRecord& s, const planetcheck::PlanetFind& d) {
  const float dx = s.x - d.cx;
  const float dy = s.y - d.cy;
  return std::sqrt(dx * dx + dy * dy) > 1.6f * d.radius + 4.0f;
}

// The limit scales with the disc: a contrast of 0.4 asks for a peak of at least 0.02.
bool star_bright_for_disc(const stars::StarRecord& s, const planetcheck::PlanetFind& d) {
  return s.peak >= 0.05f * d.contrast;
}

std::string describe_evidence(const StarFieldEvidence& e) {
  return fmt::format(
      "StarFieldEvidence {{ stars: {}, body: {}, bright_beside_body: {}, lit_share: {}, lunar: {}, "
      "exposure_sec: {} }}",
      e.stars, e.body, e.bright_beside_body, e.lit_share, e.lunar,
      e.exposure_sec ? fmt::format("Some({})", *e.exposure_sec) : std::string("None"));
}

bool looks_like_star_field(const StarFieldEvidence& e) noexcept {
  // With a body in view only the bright stars beside it count and 8 are enough; without one, 20
  // detections are needed. The limit on the lit share then rules out pictures with broad bright
  // areas.
  const bool enough = e.body ? e.bright_beside_body >= 8 : e.stars >= 20;
  return enough && e.lit_share < 0.05f;
}

StarFieldEvidence measure_still_evidence(const ImageBuf& image, std::optional<double> exposure,
                                         EvidenceScope scope) {
  StarFieldEvidence e;
  e.exposure_sec = exposure;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (w == 0 || h == 0 || image.channels == 0) return e;
  util::OverwriteVector<float> scratch;
  const std::span<const float> lum = imagebuf::luminance_plane(image, scratch);
  if (lum.size() != w * h) return e;
  const stars::StarList found = stars::detect_stars(lum, w, h, still_detect_options());
  e.stars = found.stars.size();
  const auto disc = planetcheck::find_planet(lum, w, h);
  e.body = disc.has_value();
  if (disc) {
    for (const auto& s : found.stars) {
      e.bright_beside_body += star_outside_disc(s, *disc) && star_bright_for_disc(s, *disc) ? 1 : 0;
    }
  } else {
    // With no disc to measure against, every detection counts.
    e.bright_beside_body = e.stars;
  }
  const std::size_t n = lum.size();
  // For a million pixels the ranks are 50000 and 999900. The cap at n - 1 keeps the precondition
  // of values_at_ranks.
  const std::array<std::uint64_t, 2> ranks = {
      static_cast<std::uint64_t>(static_cast<double>(n) * 0.05),
      std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(static_cast<double>(n) * 0.9999))};
  const std::array<float, 2> at = values_at_ranks(lum, ranks);
  // In a flat picture both levels are equal, no pixel exceeds the threshold and the lit share is
  // 0.
  const float t = at[0] + (at[1] - at[0]) * 0.25f;
  const std::size_t above = par::reduce_chunks(
      n, kRankChunk, std::size_t{0},
      [&](std::size_t b, std::size_t e) {
        std::size_t k = 0;
        for (std::size_t i = b; i < e; ++i) k += lum[i] > t ? 1 : 0;
        return k;
      },
      [](std::size_t acc, std::size_t part) { return acc + part; });
  e.lit_share = static_cast<float>(above) / static_cast<float>(n);
  if (scope == EvidenceScope::with_lunar) {
    e.lunar = target::is_large_subject(target::measure_subject_of(lum, w, h), w, h);
  }
  return e;
}

// Judges a sequence by one frame from the middle of `usable`, combining the disc found in it with
// the star list already measured for it. The entries of `usable` must be valid indexes into both
// `analyses` and `paths`. An empty result means the check did not apply or the frame could not be
// loaded; a frame without a disc still gives evidence.
std::optional<PlanetLikeEvidence> check_planet_like(std::span<const FrameAnalysis> analyses,
                                                    std::span<const std::size_t> usable,
                                                    std::span<const std::string> paths,
                                                    const std::optional<Target>& target,
                                                    std::optional<float> white_override, bool force,
                                                    const FrameLoader& loader) {
  if (usable.empty()) return std::nullopt;
  if (target && target->kind != TargetKind::unknown && target->kind != TargetKind::solarSystem) {
    return std::nullopt;
  }
  std::vector<std::uint64_t> counts;
  counts.reserve(usable.size());
  for (const std::size_t i : usable) counts.push_back(analyses[i].stars.size());
  std::sort(counts.begin(), counts.end());
  PlanetLikeEvidence e;
  // For an even count this is the upper of the two middle values: the third of four.
  e.median_star_count = counts[counts.size() / 2];
  // This test comes before the load, so a star-rich sequence costs no file read unless the check
  // is forced.
  if (!force && e.median_star_count > 200) return std::nullopt;

  const std::size_t pos = usable[usable.size() / 2];
  const WhitePointHint hint =
      white_override ? WhitePointHint::fixed(*white_override) : WhitePointHint::automatic();
  auto frame = loader ? loader(paths[pos], hint) : load_frame(paths[pos], hint);
  if (!frame) return std::nullopt;
  util::OverwriteVector<float> scratch;
  const std::span<const float> lum = imagebuf::luminance_plane(frame->image, scratch);
  e.disc = planetcheck::find_planet(lum, frame->image.width, frame->image.height);
  const auto& stars = analyses[pos].stars;
  if (e.disc) {
    for (const auto& s : stars) {
      if (!star_outside_disc(s, *e.disc)) continue;
      ++e.stars_outside_disc;
      e.bright_stars_outside_disc += star_bright_for_disc(s, *e.disc) ? 1 : 0;
    }
  } else {
    e.stars_outside_disc = stars.size();
    e.bright_stars_outside_disc = stars.size();
  }
  return e;
}

bool still_is_solar_system_job(const std::string& path) {
  const FrameAnalysis a = measure_frame(path, std::nullopt);
  std::vector<std::size_t> usable;
  if (a.readable()) usable.push_back(0);
  const std::string paths[] = {path};
  const auto e = check_planet_like(std::span<const FrameAnalysis>(&a, 1), usable, paths,
                                   std::nullopt, std::nullopt, true);
  // At most 7 is one below the 8 bright stars that looks_like_star_field asks for beside a body.
  // An unreadable analysis leaves `usable` empty and so cannot pass here.
  if (e && e->disc && e->bright_stars_outside_disc <= 7) return true;

  const auto frame = load_frame(path, WhitePointHint::automatic());
  if (!frame) return false;
  const ImageBuf& image = frame->image;
  util::OverwriteVector<float> scratch;
  const std::span<const float> lum = imagebuf::luminance_plane(image, scratch);
  const stars::StarList found =
      stars::detect_stars(lum, image.width, image.height, still_detect_options());
  const std::size_t n = found.stars.size();
  // The lower bound also protects the median below, which needs at least one value.
  if (n < 1 || n > 1499) return false;
  std::vector<float> fwhm;
  fwhm.reserve(n);
  for (const auto& s : found.stars) fwhm.push_back(s.fwhm);
  // A median width under 9 means the detections are too narrow for this second route, which
  // accepts only wide ones on a large subject.
  if (select_at(fwhm, n / 2) < 9.0f) return false;
  return target::is_large_subject(target::measure_subject(image), image.width, image.height);
}

}  // namespace pipeline
}  // namespace nightloom

namespace nightloom::pipeline {

bool still_is_star_field_job(const std::string& path) {
  auto frame = load_frame(path, WhitePointHint::automatic());
  if (!frame) return false;
  // Ordinary pictures and camera raw files have no header apart from the
  // one the loader just read; the others are asked for theirs.
  std::optional<double> exposure;
  const auto kind = frame->format;
  if (kind == FrameFormat::Image || kind == FrameFormat::CameraRaw) {
    exposure = frame->meta.exposure_s;
  } else if (const auto meta = read_frame_info(path)) {
    exposure = meta->exposure_s;
  }
  // The lunar flag plays no part in this answer: it is not measured.
  const StarFieldEvidence e = measure_still_evidence(frame->image, exposure, EvidenceScope::without_lunar);
  // The ground search runs only for pictures that already passed the star test.
  if (!looks_like_star_field(e)) return false;
  const nightscape::GroundSplit ground = nightscape::find_ground(frame->image);
  // A ground share that is not a number counts as no ground.
  return !(ground.ground_share >= 0.15f);
}

}  // namespace nightloom::pipeline
