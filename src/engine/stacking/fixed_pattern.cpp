#include "engine/stacking/fixed_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "util/numeric.hpp"

namespace nightloom::fixedpattern {
namespace {

using stars::StarRecord;

bool is_compact(const StarRecord& s) noexcept { return s.fwhm <= compact_fwhm_px; }

/// Integer cell of a position, (floor x, floor y) saturated to 32 bits.
struct Cell {
  std::int64_t x;
  std::int64_t y;
};

Cell cell_of(float x, float y) noexcept {
  return {num::sat_cast<std::int32_t>(std::floor(x)), num::sat_cast<std::int32_t>(std::floor(y))};
}

std::uint64_t cell_key(std::int64_t cx, std::int64_t cy) noexcept {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cx)) << 32) |
         static_cast<std::uint32_t>(cy);
}

bool fits_int32(std::int64_t v) noexcept {
  return v >= std::numeric_limits<std::int32_t>::min() &&
         v <= std::numeric_limits<std::int32_t>::max();
}

/// The compact stars of one list by cell.
class CellIndex {
 public:
  explicit CellIndex(const std::vector<StarRecord>& list) {
    for (const StarRecord& s : list) {
      if (!is_compact(s)) continue;
      const Cell c = cell_of(s.x, s.y);
      cells_[cell_key(c.x, c.y)].push_back({s.x, s.y});
    }
  }

  /// True when a compact star lies within `radius` of (x, y); only the
  /// nine cells around the position's own cell are searched.
  [[nodiscard]] bool has_near(float x, float y, float radius) const {
    const Cell c = cell_of(x, y);
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t cx = c.x + dx;
        const std::int64_t cy = c.y + dy;
        if (!fits_int32(cx) || !fits_int32(cy)) continue;
        const auto it = cells_.find(cell_key(cx, cy));
        if (it == cells_.end()) continue;
        for (const Defect& p : it->second) {
          if (std::hypot(p[0] - x, p[1] - y) <= radius) return true;
        }
      }
    }
    return false;
  }

 private:
  std::unordered_map<std::uint64_t, std::vector<Defect>> cells_;
};

std::size_t compact_count(const std::vector<StarRecord>& list) {
  return static_cast<std::size_t>(std::count_if(list.begin(), list.end(), is_compact));
}

/// Orders up to 20 values by insertion (the common case of a ring clipped
/// by the image edge or a tiny image); a general sort above that.
void sort_total_order(std::vector<float>& v) {
  const num::TotalOrderLess less;
  if (v.size() <= 20) {
    for (std::size_t i = 1; i < v.size(); ++i) {
      const float key = v[i];
      std::size_t j = i;
      while (j > 0 && less(key, v[j - 1])) {
        v[j] = v[j - 1];
        --j;
      }
      v[j] = key;
    }
  } else {
    std::sort(v.begin(), v.end(), less);
  }
}

}  // namespace

std::size_t required_matches(std::size_t usable_lists) noexcept {
  // Single precision on purpose: 25 x 0.6f rounds to 15.000001, so 16.
  const float share = frame_share * static_cast<float>(usable_lists);
  const auto needed = num::sat_cast<std::size_t>(std::ceil(share));
  return std::max(needed, MIN_FRAMES);
}

FixedPatternScan detect_fixed_pattern(std::vector<std::vector<StarRecord>>& star_lists) {
  std::vector<std::size_t> usable;
  for (std::size_t i = 0; i < star_lists.size(); ++i) {
    if (!star_lists[i].empty()) usable.push_back(i);
  }
  if (usable.size() < MIN_FRAMES) return {};
  const std::size_t needed = required_matches(usable.size());

  std::vector<CellIndex> indexes;
  indexes.reserve(usable.size());
  for (const std::size_t i : usable) indexes.emplace_back(star_lists[i]);

  std::size_t reference = usable.front();
  std::size_t most = 0;
  for (const std::size_t i : usable) {
    const std::size_t n = compact_count(star_lists[i]);
    if (n >= most) {  // a tie goes to the later list
      most = n;
      reference = i;
    }
  }

  FixedPatternScan scan;
  for (const StarRecord& s : star_lists[reference]) {
    if (!is_compact(s)) continue;
    std::size_t matches = 0;
    for (const CellIndex& index : indexes) {
      if (index.has_near(s.x, s.y, match_radius_px)) ++matches;
    }
    if (matches >= needed) scan.defects.push_back({s.x, s.y});
  }
  if (scan.defects.empty()) return {};

  const auto near_defect = [&](const StarRecord& s) {
    if (!is_compact(s)) return false;
    return std::any_of(scan.defects.begin(), scan.defects.end(), [&](const Defect& d) {
      return std::hypot(s.x - d[0], s.y - d[1]) <= removal_radius_px;
    });
  };
  for (std::size_t i = 0; i < star_lists.size(); ++i) {
    auto& list = star_lists[i];
    const auto kept_end = std::stable_partition(list.begin(), list.end(),
                                                [&](const StarRecord& s) { return !near_defect(s); });
    scan.removed += static_cast<std::uint64_t>(list.end() - kept_end);
    list.erase(kept_end, list.end());
    if (list.size() <= sparse_star_limit) scan.sparse_frames.push_back(i);
  }
  return scan;
}

void remove_fixed_pattern(ImageBuf& image, std::span<const Defect> defects) {
  if (image.width == 0 || image.height == 0 || defects.empty()) return;
  const auto last_col = static_cast<std::int64_t>(image.width - 1);
  const auto last_row = static_cast<std::int64_t>(image.height - 1);
  std::vector<std::size_t> fill;  // sample offsets within the plane
  std::vector<float> ring;
  for (std::size_t c = 0; c < image.channels; ++c) {
    const std::span<float> plane = image.plane_mut(c);
    for (const Defect& d : defects) {
      const float x = d[0];
      const float y = d[1];
      const std::int64_t r0 = std::max<std::int64_t>(num::sat_cast<std::int64_t>(std::floor(y - annulus_outer_px)), 0);
      const std::int64_t r1 = std::min(num::sat_cast<std::int64_t>(std::ceil(y + annulus_outer_px)), last_row);
      const std::int64_t c0 = std::max<std::int64_t>(num::sat_cast<std::int64_t>(std::floor(x - annulus_outer_px)), 0);
      const std::int64_t c1 = std::min(num::sat_cast<std::int64_t>(std::ceil(x + annulus_outer_px)), last_col);
      if (r0 > r1 || c0 > c1) continue;
      fill.clear();
      ring.clear();
      for (std::int64_t r = r0; r <= r1; ++r) {
        for (std::int64_t col = c0; col <= c1; ++col) {
          const float dist = std::hypot(static_cast<float>(col) - x, static_cast<float>(r) - y);
          const std::size_t at = static_cast<std::size_t>(r) * image.width + static_cast<std::size_t>(col);
          if (dist <= repair_radius_px) {
            fill.push_back(at);
          } else if (dist <= annulus_outer_px) {
            ring.push_back(plane[at]);
          }
        }
      }
      if (ring.empty()) continue;
      sort_total_order(ring);
      const float value = ring[ring.size() / 2];
      for (const std::size_t at : fill) plane[at] = value;
    }
  }
}

}  // namespace nightloom::fixedpattern
