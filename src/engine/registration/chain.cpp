/*
 * Extends a set of frame-to-reference transforms to more frames by matching their stars with those
 * of frames nearby in the order. A growing table of known frames drives the work: a pass tries
 * each unknown frame against its neighbours and enters a success at once, so later frames can link
 * through it. Before entry, a link is composed, checked against the reference stars and tested for
 * overlap. A separate helper fills a missing angle from nearby ones.
 */
#include "engine/registration/chain.hpp"

#include <array>
#include <cmath>
#include <set>
#include <utility>

#include "engine/registration/match.hpp"
#include "engine/registration/register.hpp"

namespace nightloom::chainreg {
namespace {

// Neighbour matches use the brightest stars only and a single attempt.
constexpr std::array<std::uint64_t, 1> neighbour_star_counts{36};
constexpr float neighbour_scale_min = 0.85f;
constexpr float neighbour_scale_max = 1.18f;
constexpr std::size_t max_neighbour_distance = 3;
constexpr std::size_t overlap_grid = 16;
constexpr float min_overlap = 0.25f;

struct Known {
  AffineTransform transform;
  std::uint64_t hops = 0;
};

// Fraction of a 16 x 16 grid of sample points that `t` keeps inside the frame.
float grid_overlap(const AffineTransform& t, std::size_t width, std::size_t height) {
  const auto w = static_cast<float>(width), h = static_cast<float>(height);
  std::size_t inside = 0;
  for (std::size_t j = 0; j < overlap_grid; ++j) {
    for (std::size_t i = 0; i < overlap_grid; ++i) {
      const float x = (static_cast<float>(i) + 0.5f) * w / static_cast<float>(overlap_grid);
      const float y = (static_cast<float>(j) + 0.5f) * h / static_cast<float>(overlap_grid);
      const Point2f p = t.apply(x, y);
      // A NaN coordinate fails these comparisons and counts as outside. With w = 1600 the columns
      // sample x = 50, 150 and so on to 1550, so a pure shift of 800 in x keeps 8 of 16 and gives
      // 0.5.
      if (p.x >= 0 && p.x < w && p.y >= 0 && p.y < h) ++inside;
    }
  }
  return static_cast<float>(inside) / static_cast<float>(overlap_grid * overlap_grid);
}

// Wraps an angle in degrees into [-180, 180).
float wrap_half_turn(float deg) {
  float r = std::fmod(deg + 540.0f, 360.0f);
  // fmod keeps the sign of its first argument, so angles below -540 need this step: -600 gives
  // -60, then 300, and returns 120.
  if (r < 0) r += 360.0f;
  return r - 180.0f;
}

}  // namespace

std::map<std::size_t, ChainedRegistration> chain_register(
    std::span<const std::size_t> order, std::size_t reference,
    std::span<const stars::StarList> star_lists,
    const std::map<std::size_t, AffineTransform>& registered, std::size_t width,
    std::size_t height) {
  std::map<std::size_t, Known> known;
  for (const auto& [frame, t] : registered) known[frame] = {t, 0};
  // Written after the registered frames so that the identity replaces any entry for the reference
  // itself.
  known[reference] = {AffineTransform::identity(), 0};
  std::set<std::pair<std::size_t, std::size_t>> tried;
  std::map<std::size_t, ChainedRegistration> result;
  const auto& ref_stars = star_lists[reference].stars;

  // Tries to chain frame `a` through frame `u`; true when `a` was added.
  const auto try_link = [&](std::size_t a, std::size_t u) {
    const auto ku = known.find(u);
    if (ku == known.end()) return false;
    // Comes after the known check, so a pair is used up only once u can serve. A known transform
    // never changes, so later passes need not repeat the match.
    if (!tried.emplace(u, a).second) return false;
    const auto& a_stars = star_lists[a].stars;
    const auto link = reg::triangle_match(star_lists[u].stars, a_stars, neighbour_star_counts,
                                          false, neighbour_scale_min, neighbour_scale_max);
    if (!link) return false;
    const Known from = ku->second;
    ChainedRegistration entry;
    // The link takes a to u and from.transform takes u to the reference, so the link must be
    // applied first.
    entry.transform = AffineTransform::compose(from.transform, link->transform);
    entry.via = u;
    std::uint64_t hops = 0;
    if (const auto confirmed =
            reg::match_to_transform(entry.transform, ref_stars, a_stars, width, height)) {
      entry.transform = confirmed->transform;
      entry.matched = confirmed->matched;
      entry.rms = confirmed->rms;
      entry.refined = true;
    } else {
      hops = from.hops + 1;
      // A neighbour at 8 hops gives 9 and is refused, whereas a confirmed match leaves the count
      // at 0 whatever the neighbour had.
      if (hops > max_hops) return false;
      entry.matched = link->matched;
      entry.rms = link->rms;
    }
    if (grid_overlap(entry.transform, width, height) < min_overlap) return false;
    known[a] = {entry.transform, hops};
    result[a] = entry;
    return true;
  };

  const std::size_t n = order.size();
  bool forward = true;
  int idle = 0;
  while (idle < 2) {
    bool productive = false;
    for (std::size_t step = 0; step < n; ++step) {
      const std::size_t p = forward ? step : n - 1 - step;
      const std::size_t a = order[p];
      if (known.contains(a)) continue;
      bool added = false;
      for (std::size_t o = 1; o <= max_neighbour_distance && !added; ++o) {
        // The side already visited in this pass first, then the other.
        const std::array<bool, 2> before_first{forward, !forward};
        for (bool before : before_first) {
          // Tested before p - o is formed, since the unsigned difference would wrap. Distances
          // count places in the order, not frame indices.
          if (before ? p < o : p + o >= n) continue;
          const std::size_t c = before ? p - o : p + o;
          if (try_link(a, order[c])) {
            added = true;
            break;
          }
        }
      }
      productive = productive || added;
    }
    forward = !forward;
    // Two idle passes in a row cover both directions. A productive pass adds at least one frame of
    // a finite order, so the loop ends.
    idle = productive ? 0 : idle + 1;
  }
  return result;
}

std::optional<float> interpolate_angle(std::span<const std::optional<float>> angles,
                                       std::size_t index) {
  std::optional<float> before, after;
  float db = 0, da = 0;
  for (std::size_t d = 1; d <= 3; ++d) {
    if (index >= d && index - d < angles.size() && angles[index - d]) {
      before = angles[index - d];
      db = static_cast<float>(d);
      break;
    }
  }
  for (std::size_t d = 1; d <= 3; ++d) {
    if (index + d < angles.size() && angles[index + d]) {
      after = angles[index + d];
      da = static_cast<float>(d);
      break;
    }
  }
  if (before && after) {
    // The wrapped difference takes the short way round: 170 one place before and -170 two places
    // after give delta 20, hence 170 + 20 * 1 / 3, about 176.7.
    const float delta = wrap_half_turn(*after - *before);
    return wrap_half_turn(*before + delta * db / (db + da));
  }
  if (before) return before;
  return after;
}

}  // namespace nightloom::chainreg
