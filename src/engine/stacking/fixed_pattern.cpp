#include "engine/stacking/fixed_pattern.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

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

/// Euclidean distance test; the box test only spares the square root.
bool within(float ax, float ay, float bx, float by, float radius) noexcept {
  const float dx = ax - bx;
  const float dy = ay - by;
  if (!(std::fabs(dx) <= radius && std::fabs(dy) <= radius)) return false;
  return std::hypot(dx, dy) <= radius;
}

/// Positions by cell: a flat open-addressing hash map from the cell key to
/// the run of positions in that cell (positions kept sorted by key), so a
/// list's index costs two allocations rather than one per cell.
class CellIndex {
 public:
  /// The compact stars of one list.
  explicit CellIndex(const std::vector<StarRecord>& list) {
    entries_.reserve(list.size());
    for (const StarRecord& s : list) {
      if (is_compact(s)) add(s.x, s.y);
    }
    build();
  }
  explicit CellIndex(std::span<const Defect> points) {
    entries_.reserve(points.size());
    for (const Defect& p : points) add(p[0], p[1]);
    build();
  }

  /// True when an indexed position lies within `radius` (at most one cell)
  /// of (x, y); only the nine cells around the position's own cell are
  /// searched.
  [[nodiscard]] bool has_near(float x, float y, float radius) const {
    if (entries_.empty()) return false;
    const Cell c = cell_of(x, y);
    for (std::int64_t dy = -1; dy <= 1; ++dy) {
      for (std::int64_t dx = -1; dx <= 1; ++dx) {
        const std::int64_t cx = c.x + dx;
        const std::int64_t cy = c.y + dy;
        if (!fits_int32(cx) || !fits_int32(cy)) continue;
        const Slot* slot = find(cell_key(cx, cy));
        if (slot == nullptr) continue;
        for (std::uint32_t i = slot->begin; i < slot->end; ++i) {
          if (within(entries_[i].x, entries_[i].y, x, y, radius)) return true;
        }
      }
    }
    return false;
  }

 private:
  struct Entry {
    std::uint64_t key;
    float x;
    float y;
  };
  struct Slot {
    std::uint64_t key = 0;
    std::uint32_t begin = 0;
    std::uint32_t end = 0;  ///< begin == end: the slot is free
  };

  void add(float x, float y) {
    const Cell c = cell_of(x, y);
    entries_.push_back({cell_key(c.x, c.y), x, y});
  }

  [[nodiscard]] std::size_t home(std::uint64_t key) const noexcept {
    return static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> shift_);
  }

  void build() {
    if (entries_.empty()) return;
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
    std::size_t capacity = 16;
    shift_ = 60;
    while (capacity < 2 * entries_.size()) {
      capacity *= 2;
      --shift_;
    }
    slots_.assign(capacity, Slot{});
    const std::size_t mask = capacity - 1;
    for (std::size_t i = 0; i < entries_.size();) {
      std::size_t j = i + 1;
      while (j < entries_.size() && entries_[j].key == entries_[i].key) ++j;
      std::size_t at = home(entries_[i].key);
      while (slots_[at].begin != slots_[at].end) at = (at + 1) & mask;
      slots_[at] = {entries_[i].key, static_cast<std::uint32_t>(i), static_cast<std::uint32_t>(j)};
      i = j;
    }
  }

  [[nodiscard]] const Slot* find(std::uint64_t key) const noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = home(key);; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.begin == slot.end) return nullptr;
      if (slot.key == key) return &slot;
    }
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  int shift_ = 60;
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

  // Matches are counted list by list, so each list's index stays in cache
  // while every candidate is looked up in it.
  std::vector<Defect> candidates;
  for (const StarRecord& s : star_lists[reference]) {
    if (is_compact(s)) candidates.push_back({s.x, s.y});
  }
  std::vector<std::size_t> matches(candidates.size(), 0);
  for (const CellIndex& index : indexes) {
    for (std::size_t k = 0; k < candidates.size(); ++k) {
      if (index.has_near(candidates[k][0], candidates[k][1], match_radius_px)) ++matches[k];
    }
  }
  FixedPatternScan scan;
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    if (matches[k] >= needed) scan.defects.push_back(candidates[k]);
  }
  if (scan.defects.empty()) return {};

  // The removal radius (0.6 px) is below one cell, so the nine-cell search
  // around a star finds every defect near enough.
  const CellIndex defect_cells{std::span<const Defect>(scan.defects)};
  const auto near_defect = [&](const StarRecord& s) {
    return is_compact(s) && defect_cells.has_near(s.x, s.y, removal_radius_px);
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
