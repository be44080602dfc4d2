/*
 * Finds the transform between two star lists without a starting guess, by comparing the shapes of
 * star triangles. For each star count in turn, the brightest stars of both lists form triangles,
 * similar triangles vote for star correspondences, and the most voted ones feed a seeded random
 * consensus whose transform is refined over the full lists. If that yields nothing and the scale
 * window contains 1, a plain shift is searched for before the next count is tried. Triangle
 * vertices, votes and candidates are indices into the brightest-star lists of the current round,
 * so they must not be applied to the full lists or carried into another round.
 */
#include "engine/registration/register.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "util/numeric.hpp"

namespace nightloom::reg {
namespace {

// Triangles whose shortest side is below this fraction of the longest are
// too thin for their shape to be measured reliably.
constexpr float min_short_ratio = 0.12f;
constexpr std::uint32_t min_candidate_votes = 2;
constexpr std::size_t max_candidates = 240;
constexpr int consensus_iterations = 400;
// A fixed seed makes every run draw the same samples. It must not be zero, since the xorshift
// generator would then return zero forever.
constexpr std::uint64_t consensus_seed = 0x9e3779b97f4a7c15ull;
// Distances are compared squared, here and for the inliers, which saves the square root: the
// limits are 20 and 3 pixels.
constexpr float min_sample_separation_sq = 20.0f * 20.0f;
constexpr float inlier_distance_sq = 3.0f * 3.0f;
constexpr std::size_t min_inliers = 5;
constexpr std::uint64_t min_matched = 8;
constexpr float max_rms_px = 3.0f;
constexpr std::size_t fallback_stars = 70;
constexpr float fallback_bin_px = 6.0f;
constexpr std::size_t fallback_min_votes = 6;
constexpr float scale_bin_width = 0.02f;  // natural-log scale units
constexpr float rad_to_deg = 57.29578f;

// The quantum is both the cell size of the shape index and the largest difference allowed between
// two ratios. The oriented mode asks for longer triangles and in return uses a quantum a third as
// large.
struct VoteMode {
  float min_longest_px;
  float quantum;
};
constexpr VoteMode shape_mode{12.0f, 0.018f};
constexpr VoteMode oriented_mode{40.0f, 0.006f};

struct Candidate {
  std::uint32_t ref = 0;
  std::uint32_t frame = 0;
  std::uint32_t votes = 0;
};

std::vector<Point2f> positions_of(std::span<const stars::StarRecord> list) {
  std::vector<Point2f> p;
  p.reserve(list.size());
  for (const auto& s : list) p.push_back({s.x, s.y});
  return p;
}

// Cell number of a ratio: 0.5 with q = 0.018 is 27.8 quanta and gives 27. Building and looking up
// must use the same q, or the keys don't correspond.
std::int32_t shape_key(float ratio, float q) {
  return num::sat_cast<std::int32_t>(std::floor(ratio / q));
}

// Reference triangles bucketed by their quantised shape, copied cell by
// cell (ascending triangle index within a cell) so that a lookup walks
// contiguous memory. Triangles with a NaN ratio are left out: they can
// never be similar to anything.
class ShapeIndex {
 public:
  // A counting sort in passes over the same triangles: find the key range, count per cell, sum the
  // counts into starts, then place the copies. The passes must skip the same NaN triangles, or
  // counts and placements would disagree.
  ShapeIndex(std::span<const TriangleShape> tris, float q) {
    bool any = false;
    for (const auto& t : tris) {
      if (std::isnan(t.mid_ratio) || std::isnan(t.short_ratio)) continue;
      const std::int32_t kx = shape_key(t.mid_ratio, q), ky = shape_key(t.short_ratio, q);
      if (!any) {
        x0_ = x1_ = kx;
        y0_ = y1_ = ky;
        any = true;
      }
      x0_ = std::min(x0_, kx);
      x1_ = std::max(x1_, kx);
      y0_ = std::min(y0_, ky);
      y1_ = std::max(y1_, ky);
    }
    // With no usable triangle cols_ stays 0, which makes at() answer empty for any key.
    if (!any) return;
    // Widened to 64 bits before subtracting, so that keys saturated at both ends of the 32-bit
    // range can't overflow the difference.
    cols_ = static_cast<std::size_t>(static_cast<std::int64_t>(x1_) - x0_ + 1);
    const auto rows = static_cast<std::size_t>(static_cast<std::int64_t>(y1_) - y0_ + 1);
    start_.assign(cols_ * rows + 1, 0);
    for (const auto& t : tris) {
      if (std::isnan(t.mid_ratio) || std::isnan(t.short_ratio)) continue;
      // Counted one slot up, so the running sum leaves the start of cell c in start_[c] and its
      // end in start_[c + 1].
      ++start_[cell(shape_key(t.mid_ratio, q), shape_key(t.short_ratio, q)) + 1];
    }
    for (std::size_t c = 1; c < start_.size(); ++c) start_[c] += start_[c - 1];
    members_.resize(start_.back());
    // Separate write cursors, one per cell; start_ itself must stay unchanged because at() reads
    // the cell bounds from it.
    std::vector<std::size_t> fill(start_.begin(), start_.end() - 1);
    for (const auto& t : tris) {
      if (std::isnan(t.mid_ratio) || std::isnan(t.short_ratio)) continue;
      members_[fill[cell(shape_key(t.mid_ratio, q), shape_key(t.short_ratio, q))]++] = t;
    }
    // Within a cell, by mid_ratio, so a lookup can skip to the near ones
    // (the order in which pairs are visited does not matter: votes count).
    for (std::size_t c = 0; c + 1 < start_.size(); ++c) {
      std::sort(
          members_.begin() + static_cast<std::ptrdiff_t>(start_[c]),
          members_.begin() + static_cast<std::ptrdiff_t>(start_[c + 1]),
          [](const TriangleShape& a, const TriangleShape& b) { return a.mid_ratio < b.mid_ratio; });
    }
  }

  // The reference triangles of key (kx, ky); empty outside the occupied range.
  [[nodiscard]] std::span<const TriangleShape> at(std::int64_t kx, std::int64_t ky) const {
    // Each axis is checked on its own: in row-major storage a key just past the last column would
    // otherwise land in the next row's first cell.
    if (cols_ == 0 || kx < x0_ || kx > x1_ || ky < y0_ || ky > y1_) return {};
    const std::size_t c = cell(kx, ky);
    return {members_.data() + start_[c], members_.data() + start_[c + 1]};
  }

 private:
  [[nodiscard]] std::size_t cell(std::int64_t kx, std::int64_t ky) const {
    return static_cast<std::size_t>(ky - y0_) * cols_ + static_cast<std::size_t>(kx - x0_);
  }
  std::int32_t x0_ = 0, x1_ = 0, y0_ = 0, y1_ = 0;
  std::size_t cols_ = 0;
  std::vector<std::size_t> start_;
  std::vector<TriangleShape> members_;
};

// Ratios lie in 0..1, where f32 rounding errs by less than 1e-7.
constexpr float similarity_margin = 1e-5f;

// Calls visit(frame triangle, reference triangle) once for every similar pair.
template <class Visit>
void for_each_similar(std::span<const TriangleShape> frame_tris, const ShapeIndex& index, float q,
                      Visit&& visit) {
  for (const auto& t : frame_tris) {
    if (std::isnan(t.mid_ratio) || std::isnan(t.short_ratio)) continue;
    const std::int64_t kx = shape_key(t.mid_ratio, q), ky = shape_key(t.short_ratio, q);
    // Ratios at most q apart have keys at most one apart, so the 3 x 3 neighbourhood is enough:
    // 0.500 and 0.510 with q = 0.018 have keys 27 and 28. A reference triangle sits in one cell
    // only, so no pair is visited twice.
    for (std::int64_t ox = -1; ox <= 1; ++ox) {
      for (std::int64_t oy = -1; oy <= 1; ++oy) {
        const auto cell = index.at(kx + ox, ky + oy);
        // Skip to the members whose mid_ratio can pass; the margin keeps the
        // skip conservative under rounding, the exact test decides.
        const float from = t.mid_ratio - q - similarity_margin,
                    to = t.mid_ratio + q + similarity_margin;
        auto u = std::lower_bound(cell.begin(), cell.end(), from,
                                  [](const TriangleShape& m, float v) { return m.mid_ratio < v; });
        for (; u != cell.end() && u->mid_ratio <= to; ++u) {
          if (std::fabs(t.mid_ratio - u->mid_ratio) <= q &&
              std::fabs(t.short_ratio - u->short_ratio) <= q) {
            visit(t, *u);
          }
        }
      }
    }
  }
}

// The bounds are kept as logarithms as well, because equal scale ratios are equally wide there:
// one bin of 0.02 is about 2 % of scale anywhere in the window.
struct ScaleWindow {
  float lo;
  float hi;
  float ln_lo;
  float ln_hi;
  std::int64_t bins;
};

// Turn-and-scale histogram key of a similar pair, or -1 outside the window.
std::int64_t orientation_key(const ScaleWindow& w, std::span<const Point2f> rs,
                             std::span<const Point2f> fs, const TriangleShape& f,
                             const TriangleShape& r, std::int64_t* angle_bin,
                             std::int64_t* scale_bin) {
  const auto [angle, ln_scale] = pair_geometry(rs, r.v_short, r.v_mid, fs, f.v_short, f.v_mid);
  if (ln_scale < w.ln_lo || ln_scale > w.ln_hi) return -1;
  // An angle just below zero can round up to exactly 360 when 360 is added to it; the remainder
  // folds that into bin 0.
  std::int64_t a = num::sat_cast<std::int64_t>(angle) % 360;
  if (a < 0) a += 360;
  // A scale exactly on the upper bound may compute to bin `bins`, so it is held in the last one.
  // For a window of 0.8 to 1.25 there are 23 bins; angle 10.7 and scale 1 give a = 10, s = 11 and
  // key 10 * 23 + 11 = 241.
  const std::int64_t s = std::min<std::int64_t>(
      w.bins - 1, num::sat_cast<std::int64_t>((ln_scale - w.ln_lo) / scale_bin_width));
  *angle_bin = a;
  *scale_bin = s;
  return a * w.bins + s;
}

// Votes of every (reference, frame) correspondence, row-major by reference index.
std::vector<std::uint32_t> vote(std::span<const Point2f> rs, std::span<const Point2f> fs,
                                std::span<const TriangleShape> ref_tris,
                                std::span<const TriangleShape> frame_tris, bool oriented, float q,
                                const ScaleWindow& w) {
  const std::size_t nf = fs.size();
  std::vector<std::uint32_t> votes(rs.size() * nf, 0);
  const auto add = [&](const TriangleShape& f, const TriangleShape& r) {
    // Vertices correspond by the rank of the side they face, so one similar pair of triangles
    // votes for three star pairs. With 50 frame stars, reference star 3 and frame star 5 share
    // counter 3 * 50 + 5 = 155.
    ++votes[r.v_short * nf + f.v_short];
    ++votes[r.v_mid * nf + f.v_mid];
    ++votes[r.v_long * nf + f.v_long];
  };
  const ShapeIndex index(ref_tris, q);
  if (!oriented) {
    for_each_similar(frame_tris, index, q, add);
    return votes;
  }
  // Dense histogram over 360 angle bins x `bins` scale bins (at most 8192,
  // see triangle_match).
  const auto bins = static_cast<std::size_t>(w.bins);
  std::vector<std::uint32_t> hist(360 * bins, 0);
  // First of two passes over the similar pairs: this one only finds the dominant turn and scale,
  // and the second votes with the pairs that agree with it. Correct pairs share one turn and
  // scale, while accidental ones scatter.
  for_each_similar(frame_tris, index, q, [&](const TriangleShape& f, const TriangleShape& r) {
    std::int64_t a = 0, s = 0;
    const std::int64_t key = orientation_key(w, rs, fs, f, r, &a, &s);
    if (key >= 0) ++hist[static_cast<std::size_t>(key)];
  });
  std::int64_t peak_a = -1, peak_s = -1;
  std::uint64_t peak_count = 0;
  for (std::int64_t a = 0; a < 360; ++a) {
    for (std::int64_t s = 0; s < w.bins; ++s) {
      if (hist[static_cast<std::size_t>(a * w.bins + s)] == 0) continue;
      std::uint64_t sum = 0;
      // Summing the 3 x 3 neighbourhood keeps a cluster whole when it straddles a bin border.
      // Angles wrap, so bin 359 is next to bin 0; scales don't, so bins beyond the ends are left
      // out.
      for (std::int64_t i = -1; i <= 1; ++i) {
        const std::int64_t aa = ((a + i) % 360 + 360) % 360;
        for (std::int64_t j = -1; j <= 1; ++j) {
          const std::int64_t ss = s + j;
          if (ss < 0 || ss >= w.bins) continue;
          sum += hist[static_cast<std::size_t>(aa * w.bins + ss)];
        }
      }
      // Scanning angle, then scale, ascending: the first of equal counts wins.
      if (peak_a < 0 || sum > peak_count) {
        peak_a = a;
        peak_s = s;
        peak_count = sum;
      }
    }
  }
  // No pair fell inside the scale window; the votes are all zero and yield no candidates.
  if (peak_a < 0) return votes;
  for_each_similar(frame_tris, index, q, [&](const TriangleShape& f, const TriangleShape& r) {
    std::int64_t a = 0, s = 0;
    if (orientation_key(w, rs, fs, f, r, &a, &s) < 0) return;
    // Circular distance from the peak: bin 0 against a peak at 359 gives 1 and passes, bin 1 gives
    // 2 and is dropped. A result of 359 means one bin below.
    const std::int64_t da = ((a - peak_a) % 360 + 360) % 360;
    if (da != 0 && da != 1 && da != 359) return;
    if (s - peak_s > 1 || peak_s - s > 1) return;
    add(f, r);
  });
  return votes;
}

std::vector<Candidate> candidates_from(const std::vector<std::uint32_t>& votes, std::size_t nf) {
  std::vector<Candidate> c;
  for (std::size_t i = 0; i < votes.size(); ++i) {
    if (votes[i] >= min_candidate_votes) {
      // Undoes the row-major index of vote(): with nf = 50, entry 155 is reference star 3 and
      // frame star 5. `nf` must be the frame count the votes were made with.
      c.push_back(
          {static_cast<std::uint32_t>(i / nf), static_cast<std::uint32_t>(i % nf), votes[i]});
    }
  }
  // Ties are broken by both indices, so the order is complete and the cut below always keeps the
  // same candidates.
  std::sort(c.begin(), c.end(), [](const Candidate& x, const Candidate& y) {
    if (x.votes != y.votes) return x.votes > y.votes;
    if (x.ref != y.ref) return x.ref < y.ref;
    return x.frame < y.frame;
  });
  if (c.size() > max_candidates) c.resize(max_candidates);
  return c;
}

bool scale_in_window(const AffineTransform& t, float lo, float hi) {
  const float s = t.scale();
  return std::isfinite(s) && lo <= s && s <= hi;
}

// Final gate shared by the triangle search and the shift fallback. An infinite or NaN residual
// fails the comparison, so a refinement that paired nothing is refused.
std::optional<StarMatch> accept(const StarMatch& m) {
  if (m.matched >= min_matched && m.rms < max_rms_px) return m;
  return std::nullopt;
}

// Random consensus over the candidate correspondences, then refinement
// against all stars.
std::optional<StarMatch> consensus(const std::vector<Candidate>& cand, std::span<const Point2f> rs,
                                   std::span<const Point2f> fs, std::span<const Point2f> all_ref,
                                   std::span<const Point2f> all_frame, float lo, float hi) {
  const std::size_t n = cand.size();
  if (n < 4) return std::nullopt;
  std::uint64_t x = consensus_seed;
  // Xorshift generator held in one 64-bit state. Equal candidate lists see equal draws, which
  // makes the whole consensus repeatable.
  const auto next = [&x] {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  };
  std::optional<AffineTransform> best;
  std::vector<std::uint32_t> best_inliers, inliers;
  best_inliers.reserve(n);
  inliers.reserve(n);
  for (int it = 0; it < consensus_iterations; ++it) {
    const auto i = static_cast<std::size_t>(next() % n);
    const auto j = static_cast<std::size_t>(next() % n);
    // Skipped draws still use up an iteration, so the loop is bounded at 400 rounds even when few
    // candidates are usable.
    if (i == j) continue;
    const Point2f fi = fs[cand[i].frame], fj = fs[cand[j].frame];
    const float sx = fi.x - fj.x, sy = fi.y - fj.y;
    // A short baseline magnifies position errors: one pixel across 10 pixels already turns the
    // transform by almost 6 degrees.
    if (sx * sx + sy * sy < min_sample_separation_sq) continue;
    // Two star pairs give four equations, just enough for the turn, scale and shift of a
    // similarity.
    const std::array<Point2f, 2> src{fi, fj};
    const std::array<Point2f, 2> dst{rs[cand[i].ref], rs[cand[j].ref]};
    const auto t = fit_affine(src, dst);
    if (!t || !scale_in_window(*t, lo, hi)) continue;
    inliers.clear();
    for (std::size_t k = 0; k < n; ++k) {
      const Point2f p = t->apply(fs[cand[k].frame]);
      const Point2f r = rs[cand[k].ref];
      const float dx = p.x - r.x, dy = p.y - r.y;
      if (dx * dx + dy * dy <= inlier_distance_sq) inliers.push_back(static_cast<std::uint32_t>(k));
    }
    // The test on `best` admits the first valid transform even with no inliers; after that only a
    // strictly larger set wins, so the earliest of equal ones stays. Swapping reuses both buffers,
    // and the old set is cleared before its next use.
    if (!best || inliers.size() > best_inliers.size()) {
      best = t;
      std::swap(best_inliers, inliers);
    }
  }
  if (!best || best_inliers.size() < min_inliers) return std::nullopt;
  std::vector<Point2f> src, dst;
  src.reserve(best_inliers.size());
  dst.reserve(best_inliers.size());
  for (std::uint32_t k : best_inliers) {
    src.push_back(fs[cand[k].frame]);
    dst.push_back(rs[cand[k].ref]);
  }
  // The two-star transform stays as the start if the fit over all its inliers fails or leaves the
  // scale window.
  AffineTransform start = *best;
  if (const auto refit = fit_affine(src, dst); refit && scale_in_window(*refit, lo, hi))
    start = *refit;
  return accept(refine_matches(start, all_ref, all_frame, lo, hi, 1.0f));
}

// Shift-only fallback: the most common offset between the brightest stars.
std::optional<StarMatch> translation_fallback(std::span<const Point2f> rs,
                                              std::span<const Point2f> fs,
                                              std::span<const Point2f> all_ref,
                                              std::span<const Point2f> all_frame, float lo,
                                              float hi) {
  // The lists arrive brightest first, so taking a prefix takes the brightest stars; 70 from each
  // bound the work at 4900 offsets.
  const std::size_t nr = std::min(rs.size(), fallback_stars),
                    nf = std::min(fs.size(), fallback_stars);
  std::vector<std::pair<std::int32_t, std::int32_t>> keys;
  keys.reserve(nr * nf);
  for (std::size_t r = 0; r < nr; ++r) {
    for (std::size_t f = 0; f < nf; ++f) {
      // Rounded to the nearest bin: an offset of 13 pixels is 2.17 bins and becomes 2, standing
      // for 12. The bin centre is within 3 pixels of the offset on each axis, about 4.2
      // diagonally, which the first pairing radius of 6 in refine_matches covers.
      keys.emplace_back(num::round_sat<std::int32_t>((rs[r].x - fs[f].x) / fallback_bin_px),
                        num::round_sat<std::int32_t>((rs[r].y - fs[f].y) / fallback_bin_px));
    }
  }
  if (keys.empty()) return std::nullopt;
  // Sorted keys: runs of equal offsets in ascending (x, y); the first longest run wins.
  std::sort(keys.begin(), keys.end());
  std::size_t best_at = 0, best_votes = 0;
  for (std::size_t i = 0; i < keys.size();) {
    std::size_t e = i + 1;
    while (e < keys.size() && keys[e] == keys[i]) ++e;
    // A strict comparison, so an equally long later run does not replace the first.
    if (e - i > best_votes) {
      best_votes = e - i;
      best_at = i;
    }
    i = e;
  }
  if (best_votes < fallback_min_votes) return std::nullopt;
  AffineTransform t;
  t.tx = fallback_bin_px * static_cast<float>(keys[best_at].first);
  t.ty = fallback_bin_px * static_cast<float>(keys[best_at].second);
  return accept(refine_matches(t, all_ref, all_frame, lo, hi, 1.0f));
}

// An unsigned decimal with an optional leading '+', or nothing.
std::optional<std::uint64_t> parse_count(const char* text) {
  // Strict on purpose of a single meaning: "+45" gives 45, while an unset variable, an empty text,
  // a lone "+", blanks, a minus sign or trailing letters give nothing.
  if (text == nullptr) return std::nullopt;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return std::nullopt;
    // The builtins report overflow instead of wrapping, so a number beyond 64 bits is refused
    // rather than read as a small one.
    if (__builtin_mul_overflow(v, std::uint64_t{10}, &v) ||
        __builtin_add_overflow(v, static_cast<std::uint64_t>(ch - '0'), &v)) {
      return std::nullopt;
    }
  }
  return v;
}

// The cap applies to the fallback as well as to the variable. It matters because the number of
// triangles grows with the cube of the star count.
std::uint64_t env_count(const char* name, std::uint64_t fallback) {
  return std::min(parse_count(std::getenv(name)).value_or(fallback), max_env_tri_stars);
}

}  // namespace

std::string AlignError::message() const {
  if (kind == Kind::TooFewStars) {
    return fmt::format("only {} stars detected; at least {} are needed to align this frame", found,
                       needed);
  }
  return "no matching star pattern found";
}

std::vector<Point2f> select_brightest(std::span<const stars::StarRecord> stars,
                                      std::uint64_t count) {
  // Pointers into the caller's span, so sorting moves no records; they are used only within this
  // call.
  std::vector<const stars::StarRecord*> gathered;
  gathered.reserve(stars.size());
  for (const auto& s : stars) {
    if (!s.saturated) gathered.push_back(&s);
  }
  // Saturated stars are admitted only when the others can't fill the request. With 100 stars, 60
  // of them unsaturated, and a count of 70, all 100 compete by flux; with a count of 50 only the
  // 60 do.
  if (gathered.size() < std::min<std::uint64_t>(stars.size(), count)) {
    gathered.clear();
    for (const auto& s : stars) gathered.push_back(&s);
  }
  // Sorting by a key avoids comparing raw floats, where a NaN flux would break the ordering
  // std::stable_sort relies on. Stars of equal key keep their list order.
  std::stable_sort(gathered.begin(), gathered.end(), [](const auto* a, const auto* b) {
    return num::total_order_key(a->flux) > num::total_order_key(b->flux);
  });
  const std::size_t keep =
      static_cast<std::size_t>(std::min<std::uint64_t>(count, gathered.size()));
  std::vector<Point2f> out;
  out.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) out.push_back({gathered[i]->x, gathered[i]->y});
  return out;
}

std::vector<TriangleShape> build_triangles(std::span<const Point2f> p, float min_longest_px) {
  const std::size_t n = p.size();
  std::vector<TriangleShape> out;
  if (n < 3) return out;
  // Slightly above the n(n-1)(n-2)/6 possible triples, so the vector never reallocates: 50 stars
  // give 19600 triples and reserve 20841.
  out.reserve(n * n * n / 6 + 8);
  const auto side = [&](std::size_t u, std::size_t v) {
    const float dx = p[u].x - p[v].x, dy = p[u].y - p[v].y;
    return std::sqrt(dx * dx + dy * dy);
  };
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      const float ij = side(i, j);
      for (std::size_t k = j + 1; k < n; ++k) {
        // A side carries the vertex opposite to it, so sorting by length also ranks the vertices
        // in a way that turning, scaling or renumbering the stars leaves unchanged.
        struct Side {
          float len;
          std::uint32_t facing;
        };
        std::array<Side, 3> s{{{side(j, k), static_cast<std::uint32_t>(i)},
                               {side(i, k), static_cast<std::uint32_t>(j)},
                               {ij, static_cast<std::uint32_t>(k)}}};
        // Stable three-element insertion sort, ascending by length.
        for (std::size_t a = 1; a < 3; ++a) {
          for (std::size_t b = a; b > 0 && s[b].len < s[b - 1].len; --b) std::swap(s[b], s[b - 1]);
        }
        // Dividing by the longest side removes the scale: sides 30, 40 and 50 give a short ratio
        // of 0.6 and a middle ratio of 0.8. Coincident stars give 0 / 0, but their zero length
        // fails the next test. A NaN coordinate passes it and yields NaN ratios, which ShapeIndex
        // and for_each_similar leave out.
        const float short_ratio = s[0].len / s[2].len;
        if (s[2].len < min_longest_px || short_ratio < min_short_ratio) continue;
        out.push_back({s[1].len / s[2].len, short_ratio, s[0].facing, s[1].facing, s[2].facing});
      }
    }
  }
  return out;
}

std::pair<float, float> pair_geometry(std::span<const Point2f> reference, std::uint32_t r0,
                                      std::uint32_t r1, std::span<const Point2f> frame,
                                      std::uint32_t f0, std::uint32_t f1) {
  const float rx = reference[r1].x - reference[r0].x, ry = reference[r1].y - reference[r0].y;
  const float fx = frame[f1].x - frame[f0].x, fy = frame[f1].y - frame[f0].y;
  // Turn that takes the frame edge to the reference edge, brought into one revolution. Edges at
  // -170 degrees in the reference and 170 in the frame differ by -340, which becomes 20.
  float angle = std::fmod((std::atan2(ry, rx) - std::atan2(fy, fx)) * rad_to_deg, 360.0f);
  if (angle < 0) angle += 360.0f;
  // The lower bound avoids dividing by a zero frame length. A zero reference length gives minus
  // infinity, which orientation_key rejects as below the window. Edges of 100 and 80 pixels give
  // ln 1.25, about 0.223.
  const float ln_scale = std::log(std::hypot(rx, ry) / std::max(std::hypot(fx, fy), 1e-6f));
  return {angle, ln_scale};
}

std::expected<StarMatch, AlignError> triangle_match(std::span<const stars::StarRecord> reference,
                                                    std::span<const stars::StarRecord> frame,
                                                    std::span<const std::uint64_t> star_counts,
                                                    bool oriented, float scale_min,
                                                    float scale_max) {
  if (reference.size() < min_stars_to_align) {
    return std::unexpected(
        AlignError{AlignError::Kind::TooFewStars, reference.size(), min_stars_to_align});
  }
  if (frame.size() < min_stars_to_align) {
    return std::unexpected(
        AlignError{AlignError::Kind::TooFewStars, frame.size(), min_stars_to_align});
  }
  const std::vector<Point2f> all_ref = positions_of(reference);
  const std::vector<Point2f> all_frame = positions_of(frame);
  std::uint64_t largest = 0;
  for (std::uint64_t n : star_counts) largest = std::max(largest, n);
  // A count at or above the longer list already takes in every star, so larger counts would repeat
  // the same round. With lists of 90 and 60 stars and counts 100 and 200, the loop ends after 100.
  const std::uint64_t limit =
      std::min<std::uint64_t>(largest, std::max(reference.size(), frame.size()));

  // The floor of 0.1 keeps the logarithm finite for a scale_min of zero or less; the checks on
  // fitted transforms still use scale_min itself.
  ScaleWindow w{scale_min, scale_max, std::log(std::max(scale_min, 0.1f)), std::log(scale_max), 1};
  // The turn histogram holds 360 x bins counters. Finite positions give a
  // log scale of at most ln(3.4e38 / 1e-6) ~ 102.5, i.e. scale bins below
  // 5300, so bounding the count at 8192 changes no bin a pair can reach
  // and keeps an absurd window from allocating without limit.
  w.bins = std::clamp<std::int64_t>(
      num::sat_cast<std::int64_t>(std::ceil((w.ln_hi - w.ln_lo) / scale_bin_width)), 1, 8192);
  // The fallback proposes a shift at scale 1, so it makes sense only when the caller's window
  // allows that scale.
  const bool unit_in_window = scale_max >= 1.0f && scale_min <= 1.0f;
  const VoteMode mode = oriented ? oriented_mode : shape_mode;

  for (std::uint64_t n : star_counts) {
    const std::vector<Point2f> rs = select_brightest(reference, n);
    const std::vector<Point2f> fs = select_brightest(frame, n);
    const std::vector<TriangleShape> ref_tris = build_triangles(rs, mode.min_longest_px);
    const std::vector<TriangleShape> frame_tris = build_triangles(fs, mode.min_longest_px);
    if (!ref_tris.empty() && !frame_tris.empty()) {
      const auto votes = vote(rs, fs, ref_tris, frame_tris, oriented, mode.quantum, w);
      const auto cand = candidates_from(votes, fs.size());
      // The first accepted match ends the search, so the order of star_counts decides which rounds
      // are tried at all.
      if (auto m = consensus(cand, rs, fs, all_ref, all_frame, scale_min, scale_max)) return *m;
    }
    if (unit_in_window) {
      if (auto m = translation_fallback(rs, fs, all_ref, all_frame, scale_min, scale_max))
        return *m;
    }
    if (n >= limit) break;
  }
  return std::unexpected(AlignError{AlignError::Kind::NoMatch, 0, 0});
}

std::array<std::uint64_t, 2> tri_star_counts_from_environment() {
  const std::uint64_t tri = env_count("NIGHTLOOM_TRI_STARS", default_tri_stars);
  const std::uint64_t wide = env_count("NIGHTLOOM_TRI_STARS_WIDE", default_tri_stars_wide);
  // Keeps the second count from falling below the first when only one variable is set, so the
  // rounds never shrink.
  return {tri, std::max(wide, tri)};
}

std::expected<StarMatch, AlignError> match_stars(std::span<const stars::StarRecord> reference,
                                                 std::span<const stars::StarRecord> frame,
                                                 float scale_min, float scale_max) {
  const auto counts = tri_star_counts_from_environment();
  // Uses the shape-only vote, without the turn and scale histogram; the scale window still applies
  // to the fitted transforms. The environment is read again on each call.
  return triangle_match(reference, frame, counts, false, scale_min, scale_max);
}

}  // namespace nightloom::reg
