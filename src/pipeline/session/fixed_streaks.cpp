#include "pipeline/session/fixed_streaks.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace nightloom::pipeline {
namespace {

constexpr double kMaxTurnRad = 10.0 * std::numbers::pi / 180.0;
constexpr double kMinOffsetPx = 3.0;
constexpr std::size_t kMaxCandidates = 32;

/// Full width of a candidate across its line: its length over its elongation
/// (four times the minor-axis standard deviation).
double width_of(const stars::ElongatedBlob& b) noexcept {
  return static_cast<double>(b.length) / std::max(static_cast<double>(b.elongation), 1.0);
}

/// Offsets of `p`'s centre from `line`'s centre, along and across `line`.
struct Offsets {
  double along = 0.0;
  double across = 0.0;
};

Offsets offsets(const stars::ElongatedBlob& line, const stars::ElongatedBlob& p) noexcept {
  const double dx = static_cast<double>(p.x) - line.x, dy = static_cast<double>(p.y) - line.y;
  const double c = std::cos(static_cast<double>(line.angle)),
               s = std::sin(static_cast<double>(line.angle));
  return {std::fabs(dx * c + dy * s), std::fabs(-dx * s + dy * c)};
}

}  // namespace

bool same_streak(const stars::ElongatedBlob& a, const stars::ElongatedBlob& b) noexcept {
  const double la = a.length, lb = b.length;
  if (!(la > 0.0) || !(lb > 0.0)) return false;
  if (std::min(la, lb) < 0.5 * std::max(la, lb)) return false;

  // Directions are lines, not arrows: a turn of 180 degrees is none.
  double turn = std::fabs(static_cast<double>(a.angle) - b.angle);
  turn = std::fmod(turn, std::numbers::pi);
  turn = std::min(turn, std::numbers::pi - turn);
  if (!(turn <= kMaxTurnRad)) return false;

  const double across_limit = std::max(0.5 * std::max(width_of(a), width_of(b)), kMinOffsetPx);
  const double along_limit = 0.5 * std::max(la, lb);
  // Centres farther apart than both limits allow share no line.
  const double dx = static_cast<double>(b.x) - a.x, dy = static_cast<double>(b.y) - a.y;
  if (!(dx * dx + dy * dy <= along_limit * along_limit + across_limit * across_limit)) return false;
  const Offsets ab = offsets(a, b), ba = offsets(b, a);
  return ab.across <= across_limit && ba.across <= across_limit && ab.along <= along_limit &&
         ba.along <= along_limit;
}

std::size_t frames_to_share(std::size_t usable_frames) noexcept {
  if (usable_frames < 3) return 0;
  const std::size_t others = usable_frames - 1;
  return std::max<std::size_t>((3 * others + 3) / 4, 2);
}

std::size_t discount_fixed_streaks(std::span<FrameAnalysis> analyses,
                                   std::span<const std::size_t> usable) {
  const std::size_t need = frames_to_share(usable.size());
  if (need == 0) return 0;
  // A frame with more candidates than this is trailed or streaked all over
  // (a mount that did not track, wind): it keeps its count and holds no
  // line for the others, which bounds the comparisons of a long session.
  const auto few = [&](std::size_t i) { return analyses[i].blobs.size() <= kMaxCandidates; };
  std::size_t discounted = 0;
  std::vector<FrameMetrics> recounted;
  recounted.reserve(usable.size());
  // Count against the candidates as measured, then write all counts, so the
  // result does not depend on the order of the frames.
  for (const std::size_t i : usable) {
    const FrameAnalysis& frame = analyses[i];
    FrameMetrics m = frame.metrics;
    if (frame.blobs.empty() || !few(i)) {
      recounted.push_back(m);
      continue;
    }
    std::size_t trails = 0;
    float longest = 0.0f;
    for (const stars::ElongatedBlob& b : frame.blobs) {
      std::size_t shared = 0, left = usable.size() - 1;
      for (const std::size_t j : usable) {
        if (j == i) continue;
        --left;
        const auto& others = analyses[j].blobs;
        if (few(j) && std::any_of(others.begin(), others.end(),
                                  [&](const stars::ElongatedBlob& c) { return same_streak(b, c); }))
          ++shared;
        if (shared >= need || shared + left < need) break;
      }
      if (shared >= need) {
        ++discounted;
        continue;
      }
      ++trails;
      longest = std::max(longest, b.length);
    }
    if (trails != frame.blobs.size()) {
      m.streak_count = trails;
      m.longest_streak = longest;
    }
    recounted.push_back(m);
  }
  for (std::size_t k = 0; k < usable.size(); ++k) analyses[usable[k]].metrics = recounted[k];
  return discounted;
}

}  // namespace nightloom::pipeline
