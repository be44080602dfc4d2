/*
 * Runs one star match per requested frame on the pool, each against the same reference list, then
 * tests the found transform with covered_share and turns a match with too little overlap into a
 * NoMatch error. Workers share a progress counter and an array of result slots, one per frame,
 * which keeps the output in input order whatever order the frames finish in. The indices are
 * checked before any work begins.
 */
#include "engine/fields/fields.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

#include "util/parallel.hpp"

namespace nightloom::fields {

// The bounding box of a rotated frame is larger than the frame itself, so the share is an upper
// estimate there. A pure shift by 0.6 of the width gives 0.4, which is below min_overlap.
double covered_share(const AffineTransform& to_reference, std::uint64_t width, std::uint64_t height) noexcept {
  if (width == 0 || height == 0) return 0.0;
  const auto w = static_cast<float>(width);
  const auto h = static_cast<float>(height);
  const Point2f corners[4] = {to_reference.apply(0, 0), to_reference.apply(w, 0), to_reference.apply(0, h),
                              to_reference.apply(w, h)};
  double x0 = corners[0].x, x1 = corners[0].x, y0 = corners[0].y, y1 = corners[0].y;
  for (const Point2f& p : corners) {
    x0 = std::min<double>(x0, p.x);
    x1 = std::max<double>(x1, p.x);
    y0 = std::min<double>(y0, p.y);
    y1 = std::max<double>(y1, p.y);
  }
  // Cut to the reference frame; a box outside it has no extent.
  const double cw = std::max(0.0, std::min<double>(x1, w) - std::max(x0, 0.0));
  const double ch = std::max(0.0, std::min<double>(y1, h) - std::max(y0, 0.0));
  // A NaN transform covers nothing.
  if (!(cw >= 0.0) || !(ch >= 0.0)) return 0.0;
  return (cw * ch) / (static_cast<double>(width) * static_cast<double>(height));
}

std::vector<FieldMatch> match_frames_to_reference(std::span<const std::vector<stars::StarRecord>> star_lists,
                                                  std::uint64_t reference, std::span<const std::uint64_t> frames,
                                                  std::uint64_t width, std::uint64_t height,
                                                  const MatchProgress& progress) {
  // Indices outside the star lists are a caller error: stop rather than read past the lists.
  if (reference >= star_lists.size()) std::abort();
  for (const std::uint64_t index : frames) {
    if (index >= star_lists.size()) std::abort();
  }
  // Each worker fills its own slot, so the results need no lock; optional lets a slot exist before
  // its match does.
  std::vector<std::optional<FieldMatch>> slots(frames.size());
  std::atomic<std::uint64_t> done{0};
  const auto total = static_cast<std::uint64_t>(frames.size());
  par::for_each_index(frames.size(), [&](std::size_t k) {
    const std::uint64_t index = frames[k];
    auto match = reg::match_stars(star_lists[reference], star_lists[index], scale_min, scale_max);
    const std::uint64_t now = done.fetch_add(1) + 1;
    if (progress) progress(now, total);
    // A zero width or height skips the overlap test; without this guard covered_share would return
    // 0 and every match would be refused.
    if (match && width > 0 && height > 0 && covered_share(match->transform, width, height) < min_overlap) {
      match = std::unexpected(reg::AlignError{reg::AlignError::Kind::NoMatch});
    }
    slots[k].emplace(index, std::move(match));
  });
  std::vector<FieldMatch> out;
  out.reserve(frames.size());
  for (auto& s : slots) out.push_back(std::move(*s));
  return out;
}

}  // namespace nightloom::fields
