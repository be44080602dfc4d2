#include "pipeline/session/still_checks.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <vector>

#include "engine/finishing/rank_select.hpp"
#include "engine/planetary/frame_measures.hpp"
#include "imagebuf/imagebuf.hpp"
#include "imagebuf/loader.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"
#include "engine/nightscape/nightscape.hpp"

#include <fmt/format.h>
#include <tbb/task_arena.h>

namespace nightloom {
namespace {

float select_at(std::vector<float>& v, std::size_t k) {
  const auto it = v.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(v.begin(), it, v.end());
  return *it;
}

// Fixed chunks of the luminance passes: integer counts per chunk, so any
// thread count gives the same order statistics.
constexpr std::size_t kRankChunk = std::size_t{1} << 20;

// The counts of the ranking keys' top bits for rank::values_at_ranks, taken
// in fixed chunks with four interleaved counters each, so that a run of
// equal keys does not wait on one counter.
constexpr std::uint32_t kTopShift = rank::top_shift;
constexpr std::size_t kTopBins = rank::top_bins;
constexpr std::size_t kWays = 4;

using KeyCounts = std::vector<std::uint64_t>;

// Counts of the keys of v[lo, hi) by their top bits into a chunk's counters.
void count_top(const float* v, std::size_t lo, std::size_t hi, std::uint32_t* hist) {
  for (std::size_t i = lo; i < hi; ++i) ++hist[(i % kWays) * kTopBins + (rank::key_of(v[i]) >> kTopShift)];
}

// The counters of every chunk and way (`groups` of `bins` each) added up.
KeyCounts sum_groups(const std::uint32_t* counts, std::size_t groups, std::size_t stride, std::size_t bins) {
  KeyCounts total(bins, 0);
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t* c = counts + g * stride;
    for (std::size_t b = 0; b < bins; ++b) total[b] += c[b];
  }
  return total;
}

KeyCounts top_counts(std::span<const float> v) {
  const std::size_t chunks = (v.size() + kRankChunk - 1) / kRankChunk;
  std::vector<std::uint32_t> counts(chunks * kWays * kTopBins, 0);
  par::for_each_index(chunks, [&](std::size_t c) {
    count_top(v.data(), c * kRankChunk, std::min(v.size(), (c + 1) * kRankChunk),
              counts.data() + c * kWays * kTopBins);
  });
  return sum_groups(counts.data(), chunks * kWays, kTopBins, kTopBins);
}

}  // namespace


namespace pipeline {

stars::StarDetectOptions still_detect_options() noexcept { return frame_detect_options(false); }

bool star_outside_disc(const stars::StarRecord& s, const planetcheck::PlanetFind& d) {
  const float dx = s.x - d.cx;
  const float dy = s.y - d.cy;
  return std::sqrt(dx * dx + dy * dy) > 1.6f * d.radius + 4.0f;
}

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
  const bool enough = e.body ? e.bright_beside_body >= 8 : e.stars >= 20;
  return enough && e.lit_share < 0.05f;
}

namespace {

// The evidence on a luminance plane of width x height samples, given the
// counts of its ranking keys' top bits; `beside`, when given, runs alongside
// the measures.
StarFieldEvidence evidence_on(std::span<const float> lum, std::size_t w, std::size_t h,
                              std::optional<double> exposure, EvidenceScope scope, const KeyCounts& top,
                              const std::function<void()>& beside = {}) {
  StarFieldEvidence e;
  e.exposure_sec = exposure;
  // The star list, the disc search and the lit share read the luminance
  // only and do not depend on one another: they run side by side, so that
  // the disc search's serial parts overlap the parallel star detection.
  stars::StarList found;
  std::optional<planetcheck::PlanetFind> disc;
  std::size_t above = 0;
  const std::size_t n = lum.size();
  const auto lit_count = [&] {
    const std::array<std::uint64_t, 2> ranks = {
        static_cast<std::uint64_t>(static_cast<double>(n) * 0.05),
        std::min<std::uint64_t>(n - 1, static_cast<std::uint64_t>(static_cast<double>(n) * 0.9999))};
    const std::array<float, 2> at = rank::values_at_ranks(lum, ranks, top);
    const float t = at[0] + (at[1] - at[0]) * 0.25f;
    return par::reduce_chunks(
        n, kRankChunk, std::size_t{0},
        [&](std::size_t b, std::size_t e) {
          std::size_t k = 0;
          for (std::size_t i = b; i < e; ++i) k += lum[i] > t ? 1 : 0;
          return k;
        },
        [](std::size_t acc, std::size_t part) { return acc + part; });
  };
  // Each runs isolated: a thread waiting on one's inner loops takes no other
  // whole measure meanwhile, which would hold the first up until it ends.
  par::for_each_index(beside ? 4 : 3, [&](std::size_t task) {
    tbb::this_task_arena::isolate([&] {
      if (task == 0) {
        found = stars::detect_stars(lum, w, h, still_detect_options());
      } else if (task == 1) {
        disc = planetcheck::find_planet(lum, w, h);
      } else if (task == 2) {
        above = lit_count();
      } else {
        beside();
      }
    });
  });
  e.stars = found.stars.size();
  e.body = disc.has_value();
  if (disc) {
    for (const auto& s : found.stars) {
      e.bright_beside_body += star_outside_disc(s, *disc) && star_bright_for_disc(s, *disc) ? 1 : 0;
    }
  } else {
    e.bright_beside_body = e.stars;
  }
  e.lit_share = static_cast<float>(above) / static_cast<float>(n);
  if (scope == EvidenceScope::with_lunar) {
    e.lunar = target::is_large_subject(target::measure_subject_of(lum, w, h), w, h);
  }
  return e;
}

// The picture's luminance written over its first plane (a grey picture's
// plane is its luminance already), the counts of its ranking keys' top bits
// taken in the same pass. Empty for a picture whose samples fall short.
std::span<const float> luminance_over_first_plane(ImageBuf& image, KeyCounts& top) {
  const std::size_t n = image.plane_size();
  float* r = image.data.data();
  const std::size_t chunks = (n + kRankChunk - 1) / kRankChunk;
  std::vector<std::uint32_t> counts(chunks * kWays * kTopBins, 0);
  if (image.channels <= 1) {
    if (image.data.size() < n) return {};
    par::for_each_index(chunks, [&](std::size_t c) {
      count_top(r, c * kRankChunk, std::min(n, (c + 1) * kRankChunk), counts.data() + c * kWays * kTopBins);
    });
  } else {
    const std::size_t last = std::min<std::size_t>(image.channels - 1, 2);
    if (image.data.size() < (last + 1) * n) return {};
    const float* g = r + n;
    const float* b = r + last * n;
    par::for_each_index(chunks, [&](std::size_t c) {
      const std::size_t lo = c * kRankChunk;
      const std::size_t hi = std::min(n, lo + kRankChunk);
      for (std::size_t i = lo; i < hi; ++i) r[i] = imagebuf::luminance_of(r[i], g[i], b[i]);
      count_top(r, lo, hi, counts.data() + c * kWays * kTopBins);
    });
  }
  top = sum_groups(counts.data(), chunks * kWays, kTopBins, kTopBins);
  return {r, n};
}

}  // namespace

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
  return evidence_on(lum, w, h, exposure, scope, top_counts(lum));
}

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
  e.median_star_count = counts[counts.size() / 2];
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
  if (e && e->disc && e->bright_stars_outside_disc <= 7) return true;

  const auto frame = load_frame(path, WhitePointHint::automatic());
  if (!frame) return false;
  const ImageBuf& image = frame->image;
  util::OverwriteVector<float> scratch;
  const std::span<const float> lum = imagebuf::luminance_plane(image, scratch);
  const stars::StarList found =
      stars::detect_stars(lum, image.width, image.height, still_detect_options());
  const std::size_t n = found.stars.size();
  if (n < 1 || n > 1499) return false;
  std::vector<float> fwhm;
  fwhm.reserve(n);
  for (const auto& s : found.stars) fwhm.push_back(s.fwhm);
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
  // The picture is not needed once its luminance is made, so the luminance
  // takes the place of its first plane. The lunar flag plays no part in
  // this answer: it is not measured.
  ImageBuf& image = frame->image;
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (w == 0 || h == 0 || image.channels == 0) return false;
  KeyCounts top;
  const std::span<const float> lum = luminance_over_first_plane(image, top);
  if (lum.size() != w * h) return false;
  // The ground is looked for while the evidence is measured: a star field,
  // the answer that needs it, then waits for neither in turn, and any other
  // picture only spends the time on cores that would stand idle.
  nightscape::GroundSplit ground;
  const StarFieldEvidence e = evidence_on(lum, w, h, exposure, EvidenceScope::without_lunar, top,
                                          [&] { ground = nightscape::find_ground_of(lum, w, h); });
  if (!looks_like_star_field(e)) return false;
  // A ground share that is not a number counts as no ground.
  return !(ground.ground_share >= 0.15f);
}

}  // namespace nightloom::pipeline
