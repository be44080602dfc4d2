// What the join of a multi-field stacking run reads from a stitched mosaic:
// the placements, transforms between placed panels, and which canvas pixels
// any panel covers.
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/mosaic/mosaic.hpp"
#include "util/parallel.hpp"

namespace nightloom::mosaic {

namespace {

// Searches by the index field, because placements are kept in placement order and a panel's
// position in the list need not equal its index. The pointer refers into the caller's span.
const PanelPlacement* find_placed(std::span<const PanelPlacement> placements, std::uint64_t index) {
  for (const PanelPlacement& p : placements) {
    if (p.index == index && p.placed) return &p;
  }
  return nullptr;
}

float determinant(const AffineTransform& t) { return t.a * t.d - t.b * t.c; }

}  // namespace

AffineTransform placement_transform(const PanelPlacement& p) {
  const auto& m = p.transform;
  return AffineTransform{m[0], m[1], m[2], m[3], m[4], m[5]};
}

std::vector<PanelPlacement> collect_placements(const MosaicResult& result) {
  std::vector<PanelPlacement> out;
  for (const PanelPlacement& p : result.placements) {
    if (p.placed) out.push_back(p);
  }
  return out;
}

// Goes from panel k to the canvas, then back from the canvas into panel 0. With pure shifts of 110
// for panel k and 10 for panel 0, the result is a shift of 100.
std::optional<AffineTransform> relative_transform(std::span<const PanelPlacement> placements, std::uint64_t k) {
  const PanelPlacement* first = find_placed(placements, 0);
  const PanelPlacement* other = find_placed(placements, k);
  if (first == nullptr || other == nullptr) return std::nullopt;
  const AffineTransform tk = placement_transform(*other);
  // Panel k's transform is never inverted here, so a degenerate one has to be caught by hand. The
  // negated comparison also rejects a NaN determinant.
  if (!(std::fabs(determinant(tk)) >= 1e-12f)) return std::nullopt;
  const auto to_first = placement_transform(*first).inverse();
  if (!to_first) return std::nullopt;
  return AffineTransform::compose(*to_first, tk);
}

std::optional<float> overlap_with_first(std::span<const PanelPlacement> placements,
                                        std::span<const MosaicPanel> panels, std::uint64_t k) {
  const PanelPlacement* first = find_placed(placements, 0);
  const PanelPlacement* other = find_placed(placements, k);
  if (first == nullptr || other == nullptr || k >= panels.size() || panels.empty()) return std::nullopt;
  const auto inverse_k = placement_transform(*other).inverse();
  if (!inverse_k) return std::nullopt;
  // Panel 0's pixels into panel k's.
  const AffineTransform r = AffineTransform::compose(*inverse_k, placement_transform(*first));
  // The share is measured on the frame of the second size pair, so panel 0 is mapped into panel k,
  // the opposite direction to relative_transform.
  return overlap_fraction(r, panels[0].image.width, panels[0].image.height, panels[k].image.width,
                          panels[k].image.height);
}

// Flags are written at the absolute canvas index k, so the span must cover the canvas up to end,
// even when only a later chunk is filled.
void coverage_mask(std::size_t width, std::span<const CoverageSource> sources, std::size_t begin, std::size_t end,
                   std::span<std::uint8_t> flags) {
  if (width == 0) return;
  for (std::size_t k = begin; k < end; ++k) {
    // For width 100, k = 250 is column 50 of row 2 and is tested at (50.5, 2.5).
    const float x = static_cast<float>(k % width) + 0.5f;
    const float y = static_cast<float>(k / width) + 0.5f;
    std::uint8_t covered = 0;
    for (const CoverageSource& s : sources) {
      const Point2f p = s.inverse.apply(x, y);
      // The limits are the first and last pixel centres, so a panel 100 wide accepts x from 0 to
      // 99. A NaN coordinate fails the test and counts as uncovered.
      if (p.x >= 0.0f && p.x <= static_cast<float>(s.width) - 1.0f && p.y >= 0.0f &&
          p.y <= static_cast<float>(s.height) - 1.0f) {
        covered = 1;
        break;
      }
    }
    flags[k] = covered;
  }
}

void blank_uncovered(ImageBuf& image, std::span<const PanelPlacement> placements,
                     std::span<const MosaicPanel> panels) {
  std::vector<CoverageSource> sources;
  for (const PanelPlacement& p : placements) {
    if (!p.placed || p.index >= panels.size()) continue;
    const auto inverse = placement_transform(p).inverse();
    // A placement that cannot be inverted covers nothing; if no source is left, the whole canvas
    // becomes NaN.
    if (!inverse) continue;
    sources.push_back({*inverse, panels[p.index].image.width, panels[p.index].image.height});
  }
  const std::size_t plane = image.plane_size();
  // One byte per pixel lets chunks write their own flags at the same time, which the packed bits
  // of vector<bool> would not allow.
  std::vector<std::uint8_t> flags(plane);
  par::for_chunks(plane, par::min_band_samples, [&](std::size_t b, std::size_t e) {
    coverage_mask(image.width, sources, b, e, flags);
  });
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (std::size_t c = 0; c < image.channels; ++c) {
    std::span<float> samples = image.plane_mut(c);
    for (std::size_t k = 0; k < plane; ++k) {
      // Coverage rests on geometry alone, so a covered pixel keeps the value it has, 0 included.
      if (!flags[k]) samples[k] = nan;
    }
  }
}

}  // namespace nightloom::mosaic
