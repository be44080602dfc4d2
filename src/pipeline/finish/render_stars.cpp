/*
 * Finds the stars of a finished picture, draws soft disc masks from them and keeps one such record
 * on the session. A luminance copy feeds the detection, its two lists feed the mask drawing, and
 * render_stars_of bundles lists, masks, picture size and style. refresh_render_stars decides
 * whether a new bundle replaces the session's record. The list scaling and plane resampling work
 * on copies and touch no session.
 */
#include "pipeline/finish/render_stars.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>

#include "engine/finishing/star_repair.hpp"
#include "engine/starmgmt/star_disc_mask.hpp"
#include "engine/stars/row_peaks.hpp"
#include "engine/analysis/capture_recognition.hpp"

namespace nightloom::pipeline {

namespace {

constexpr stars::StarDetectOptions compact_options() noexcept {
  return {5, 900, 40000, 4000, 64, 5.0f, 0.985f, 30.0f, false};
}
constexpr stars::StarDetectOptions large_options() noexcept {
  return {5, 40000, 40000, 4000, 64, 5.0f, 0.985f, 150.0f, false};
}

// A known aperture decides alone, whatever the id says: 100 mm gives false even for a "dwarf" id.
// The prefixes are matched in lower case, and an id of five or six characters can only match
// "dwarf".
bool small_model(const capture_class::SmartTelescope& t) {
  if (t.aperture_mm) return *t.aperture_mm <= 80.0;
  const std::string& id = t.id;
  if (id.size() >= 7) return id.starts_with("seestar") || id.starts_with("dwarf") || id.starts_with("vespera");
  if (id.size() >= 5) return id.starts_with("dwarf");
  return false;
}

// An empty result means no telescope was recognised and lets is_small_aperture try the next texts,
// while false is a final answer that ends its search.
std::optional<bool> recognised_small(std::span<const std::optional<std::string>> texts) {
  const auto t = capture_class::recognise_smart_telescope(texts);
  if (!t) return std::nullopt;
  return small_model(*t);
}

}  // namespace

RenderStarLists detect_render_stars(const ImageBuf& picture) {
  util::OverwriteVector<float> lum;
  starmgmt::luminance_copy(picture, lum);
  return detect_render_stars(picture, lum);
}

RenderStarLists detect_render_stars(const ImageBuf& picture, std::span<const float> lum) {
  RenderStarLists out;
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  if (w * h == 0 || picture.channels == 0 || lum.size() < w * h) return out;
  // Both detections share one set of frame-sized working planes.
  stars::DetectScratch scratch;
  out.stars = stars::detect_stars(lum, w, h, compact_options(), scratch).stars;
  if (picture.channels <= 2) return out;
  out.large_stars = stars::detect_stars(lum, w, h, large_options(), scratch).stars;
  // The count is frozen before blobs are appended, so each blob is compared with the detected
  // large stars only, not with blobs added earlier. The iterators are rebuilt on each pass because
  // push_back may move the storage.
  const std::size_t found = out.large_stars.size();
  for (const auto& blob : stars::collect_row_candidates(lum, w, h, 0.985f)) {
    const bool known = std::any_of(out.large_stars.begin(), out.large_stars.begin() + static_cast<std::ptrdiff_t>(found),
                                   [&](const stars::StarRecord& s) {
                                     // This tests a box, not a distance: an offset of (5, 5)
                                     // counts as the same star, (6, 0) does not.
                                     return std::fabs(s.x - blob.x) < 6.0f && std::fabs(s.y - blob.y) < 6.0f;
                                   });
    if (!known) out.large_stars.push_back(blob);
  }
  return out;
}

StarMasks build_star_mask(const ImageBuf& picture, std::span<const stars::StarRecord> list,
                          std::span<const stars::StarRecord> large, bool mark_compact) {
  return build_star_mask(picture, {}, list, large, mark_compact);
}

StarMasks build_star_mask(const ImageBuf& picture, std::span<const float> luminance,
                          std::span<const stars::StarRecord> list, std::span<const stars::StarRecord> large,
                          bool mark_compact) {
  StarMasks out;
  out.narrow_mask = starmgmt::star_disc_mask(picture.width, picture.height, list, 1.5f);
  out.wide_mask = wide_star_mask(picture, luminance, list, large, mark_compact);
  return out;
}

std::vector<float> wide_star_mask(const ImageBuf& picture, std::span<const float> luminance,
                                  std::span<const stars::StarRecord> list,
                                  std::span<const stars::StarRecord> large, bool mark_compact) {
  const std::size_t w = picture.width;
  const std::size_t h = picture.height;
  // The widening below edits this copy, so the caller's records keep their measured FWHM and
  // eccentricity.
  std::vector<stars::StarRecord> q(large.begin(), large.end());
  q.insert(q.end(), list.begin(), list.end());
  for (auto& s : q) {
    // A flux of 200 over 50 pixels has a mean of 4, so a peak of 12 qualifies. The floor of 1
    // avoids dividing by a zero pixel count.
    if (mark_compact && s.peak >= 3.0f * s.flux / static_cast<float>(std::max<std::uint64_t>(s.pixels, 1))) {
      s.eccentricity = 0.0f;
    }
    // The division by 3 cancels the factor 3 handed to star_disc_mask below. With FWHM 4 and 100
    // pixels, max(12, 15) / 3 gives 5; with 50 pixels the FWHM stays 4, as it can grow here but
    // not shrink.
    s.fwhm = std::max(3.0f * s.fwhm, 1.5f * std::sqrt(static_cast<float>(s.pixels))) / 3.0f;
  }
  if (picture.channels >= 3 && w * h > 0) {
    util::OverwriteVector<float> own;
    std::span<const float> lum = luminance;
    // A missing or wrongly sized luminance is replaced; the buffer is declared outside this block
    // because the span still reads it in the loop.
    if (lum.size() != w * h) {
      starmgmt::luminance_copy(picture, own);
      lum = own;
    }
    // These blobs join after the widening loop, so their fixed FWHM of 10 reaches the mask
    // unchanged.
    for (auto blob : stars::collect_row_candidates(lum, w, h, 0.9f)) {
      blob.fwhm = 10.0f;
      q.push_back(blob);
    }
  }
  return starmgmt::star_disc_mask(w, h, q, 3.0f);
}

RenderStars render_stars_of(const ImageBuf& picture, Style style, bool mark_compact) {
  util::OverwriteVector<float> lum;
  starmgmt::luminance_copy(picture, lum);
  RenderStarLists lists = detect_render_stars(picture, lum);
  StarMasks masks = build_star_mask(picture, lum, lists.stars, lists.large_stars, mark_compact);
  return RenderStars{std::move(lists.stars),
                     std::move(lists.large_stars),
                     std::move(masks.narrow_mask),
                     std::move(masks.wide_mask),
                     picture.width,
                     picture.height,
                     style};
}

bool is_small_aperture(const Session& session) {
  const std::array<std::optional<std::string>, 2> equipment = {session.analysis.telescope, session.analysis.camera};
  if (const auto r = recognised_small(equipment)) return *r;
  for (const SessionFrame& f : session.analysis.frames) {
    const std::array<std::optional<std::string>, 4> texts = {f.meta.telescope, f.meta.camera, f.meta.software,
                                                             f.file_name};
    if (const auto r = recognised_small(texts)) return *r;
  }
  return false;
}

std::vector<stars::StarRecord> scale_star_list(std::span<const stars::StarRecord> list, float s) {
  std::vector<stars::StarRecord> out(list.begin(), list.end());
  for (auto& r : out) {
    // Pixel centres sit at whole coordinates, hence the half-pixel shift: at s = 0.5, x = 3
    // becomes 1.25.
    r.x = (r.x + 0.5f) * s - 0.5f;
    r.y = (r.y + 0.5f) * s - 0.5f;
    r.fwhm *= s;
    // Area scales with s squared: at s = 0.5, 10 pixels give 2.5, rounded to 3. One pixel would
    // round to 0 and is held at 1.
    const double count = std::round(static_cast<double>(s) * static_cast<double>(s) * static_cast<double>(r.pixels));
    r.pixels = count >= 1.0 ? static_cast<std::uint64_t>(count) : 1;
  }
  return out;
}

std::vector<float> resample_plane(std::span<const float> plane, std::size_t w0, std::size_t h0, std::size_t w1,
                                  std::size_t h1) {
  if (plane.size() < w0 * h0) return {};
  if (w0 == w1 && h0 == h1) return {plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(w0 * h0)};
  std::vector<float> out(w1 * h1, 0.0f);
  if (w1 == 0 || h1 == 0) return out;
  const float rx = static_cast<float>(w0) / static_cast<float>(w1);
  const float ry = static_cast<float>(h0) / static_cast<float>(h1);
  // Gives the half-open source range of one output sample. From 10 to 4 samples the ranges are
  // [0,2), [2,5), [5,7) and [7,10). When enlarging from 2 to 4, the minimum length of one repeats
  // each source sample twice.
  auto span_of = [](float ratio, std::size_t u, std::size_t limit) {
    const auto start = static_cast<std::size_t>(std::floor(ratio * static_cast<float>(u)));
    const auto end0 = static_cast<std::size_t>(std::floor(ratio * static_cast<float>(u + 1)));
    const std::size_t end = std::min(std::max(end0, start + 1), limit);
    return std::pair{std::min(start, limit), end};
  };
  for (std::size_t j = 0; j < h1; ++j) {
    const auto [y0, y1] = span_of(ry, j, h0);
    for (std::size_t u = 0; u < w1; ++u) {
      const auto [x0, x1] = span_of(rx, u, w0);
      // A source without width or height gives empty ranges; the output keeps its 0 and the mean
      // is not divided by zero.
      if (x0 >= x1 || y0 >= y1) continue;
      double sum = 0.0;
      for (std::size_t y = y0; y < y1; ++y)
        for (std::size_t x = x0; x < x1; ++x) sum += plane[y * w0 + x];
      out[j * w1 + u] = static_cast<float>(sum / static_cast<double>((x1 - x0) * (y1 - y0)));
    }
  }
  return out;
}

RenderStars clone_render_stars(const RenderStars& record) { return record; }

void refresh_render_stars(Session& session, const ImageBuf& picture, Style style) {
  if (!session.master) return;
  if (picture.width != session.master->width || picture.height != session.master->height) return;
  // Style is the only key besides size, so new adjustments to the same look keep the earlier
  // record.
  if (session.render_stars && session.render_stars->style == style) return;
  session.render_stars =
      render_stars_of(picture, style, session.learned && !is_small_aperture(session));
}

}  // namespace nightloom::pipeline
