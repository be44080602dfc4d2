#include "engine/platesolve/vote.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <optional>

#include <tbb/enumerable_thread_specific.h>

#include "util/cpu_clones.hpp"
#include "util/parallel.hpp"

// The vote's vector loops are also built for AVX-512 (same bits: they only
// subtract, truncate and mask).

namespace nightloom::photometric {

namespace {

constexpr float two_pi_f = 6.2831855f;

/// (scale, rotation) pairs per task; any size gives the same result (each
/// pair is counted on its own).
constexpr std::size_t poses_per_task = 256;

/// The folded grid (below) has at most 2^7 x 2^7 cells, 16 KiB of 8-bit
/// counts: it stays in the first-level cache however large the grid is.
constexpr std::uint32_t fold_bits_max = 7;

/// Poses counted exactly per round of the seed search, at least. Any number
/// gives the same seeds; it only sets how often the rounds meet.
constexpr std::size_t exact_batch = 64;

struct Pose {
  float scale, theta;
};

/// The search's poses in search order: every rotation (the same sequence
/// at every scale) for the first scale, then for the next.
struct PoseList {
  std::vector<float> scales, thetas;

  [[nodiscard]] std::size_t size() const { return scales.size() * thetas.size(); }
  [[nodiscard]] Pose operator[](std::size_t k) const {
    return {scales[k / thetas.size()], thetas[k % thetas.size()]};
  }
};

/// The grid of one search: cell units, offset by `a` cells so that every
/// in-range cell index is >= 0.
struct Layout {
  long a = 0;
  std::uint32_t side = 0;      ///< cells per row and rows
  std::uint32_t row_bits = 0;  ///< a row is stored in 2^row_bits >= side cells: index = (y << row_bits) + x
  std::uint32_t fold_bits = 0;  ///< the folded grid has 2^fold_bits x 2^fold_bits cells
  float limit = 0.0f;          ///< side as a float: the exclusive upper bound of a cell coordinate
  float inv_cell = 0.0f;
  std::vector<float> sx, sy;  ///< synthetic positions in offset cell units, then `stride - n_syn` copies of the first
  std::size_t n_syn = 0;
  std::size_t stride = 0;  ///< n_syn rounded up to whole vectors
  float sx_min = 0, sx_max = 0, sy_min = 0, sy_max = 0;

  [[nodiscard]] std::size_t cells() const { return static_cast<std::size_t>(side) << row_bits; }
  [[nodiscard]] std::size_t folded_cells() const { return std::size_t{1} << (2 * fold_bits); }
  [[nodiscard]] std::int32_t fold_mask() const { return (std::int32_t{1} << fold_bits) - 1; }
};

/// The detected stars turned and scaled by one pose, in cell units.
void turn(std::span<const Point2f> detected, const Pose& pose, float inv_cell, float* tx, float* ty) {
  const float ct = std::cos(pose.theta) * pose.scale * inv_cell;
  const float st = std::sin(pose.theta) * pose.scale * inv_cell;
  for (std::size_t i = 0; i < detected.size(); ++i) {
    const Point2f d = detected[i];
    tx[i] = d.x * ct - d.y * st;
    ty[i] = d.x * st + d.y * ct;
  }
}

/// The best cell of one pose in vote order: the first cell to reach the
/// highest count. `grid` is all zero on entry and on return.
std::pair<std::uint32_t, std::uint32_t> count_in_order(const Layout& g, const float* tx, const float* ty,
                                                       std::size_t n_det, std::vector<std::uint16_t>& grid,
                                                       std::vector<std::uint32_t>& touched) {
  std::size_t n_touched = 0;
  std::uint32_t best_votes = 0, best_cell = 0;
  const std::size_t n_syn = g.n_syn;
  for (std::size_t i = 0; i < n_det; ++i) {
    for (std::size_t j = 0; j < n_syn; ++j) {
      const float ox = g.sx[j] - tx[i], oy = g.sy[j] - ty[i];
      if (!(ox >= 0.0f && oy >= 0.0f && ox < g.limit && oy < g.limit)) continue;
      const std::uint32_t index = (static_cast<std::uint32_t>(oy) << g.row_bits) + static_cast<std::uint32_t>(ox);
      const std::uint32_t v = ++grid[index];
      if (v == 1) touched[n_touched++] = index;
      if (v > best_votes) {
        best_votes = v;
        best_cell = index;
      }
    }
  }
  for (std::size_t i = 0; i < n_touched; ++i) grid[touched[i]] = 0;
  return {best_votes, best_cell};
}

/// The highest count of one pose (which cell does not matter here, so the
/// order of the votes does not either). `Count` holds every count the
/// search can reach. Returns nothing when a vote falls outside the grid
/// (the caller then counts that pose with the range checks). The cell
/// indices are computed first, branch-free so that they vectorise.
template <class Count>
std::optional<std::uint32_t> highest_count(const Layout& g, const float* tx, const float* ty, std::size_t n_det,
                                           Count* grid, std::int32_t* cells) {
  const std::size_t n_syn = g.n_syn;
  const float* const sx = g.sx.data();
  const float* const sy = g.sy.data();
  const int bits = static_cast<int>(g.row_bits);
  for (std::size_t i = 0; i < n_det; ++i) {
    const float dx = tx[i], dy = ty[i];
    // Rounding is monotonic, so the extreme synthetic positions give the
    // extreme offsets: when they fall on the grid, every offset does.
    if (!(g.sx_min - dx >= 0.0f && g.sy_min - dy >= 0.0f && g.sx_max - dx < g.limit && g.sy_max - dy < g.limit))
      return std::nullopt;
    std::int32_t* const out = cells + i * n_syn;
    for (std::size_t j = 0; j < n_syn; ++j) {
      const float ox = sx[j] - dx, oy = sy[j] - dy;
      out[j] = (static_cast<std::int32_t>(oy) << bits) + static_cast<std::int32_t>(ox);
    }
  }
  const std::size_t n = n_det * n_syn;
  std::uint32_t best = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint32_t v = ++grid[cells[k]];
    best = std::max(best, v);
  }
  // With about one vote per cache line of the grid or more, every line was
  // touched: clearing the whole grid in order is cheaper than clearing it
  // vote by vote in the votes' scattered order.
  const std::size_t all = g.cells();
  if (all * sizeof(Count) <= 64 * n) {
    std::memset(grid, 0, all * sizeof(Count));
  } else {
    for (std::size_t k = 0; k < n; ++k) grid[cells[k]] = 0;
  }
  return best;
}

/// Most synthetic stars one cell can hold, over-estimated: for each star
/// the stars less than a cell (plus rounding room) away on both axes. With
/// a `period`, positions that differ by a multiple of it count as one (the
/// folded grid); without one (0), only plain distances do.
std::size_t densest_cell(const Layout& g, float period) {
  const auto near = [period](float a, float b) {
    float d = std::fabs(a - b);
    if (period > 0.0f) {
      d = std::fmod(d, period);
      d = std::min(d, period - d);
    }
    return d < 1.01f;
  };
  std::size_t most = 0;
  for (std::size_t i = 0; i < g.n_syn; ++i) {
    std::size_t n = 0;
    for (std::size_t j = 0; j < g.n_syn; ++j) n += near(g.sx[j], g.sx[i]) && near(g.sy[j], g.sy[i]) ? 1 : 0;
    most = std::max(most, n);
  }
  return most;
}

/// Whether every vote of the detected star at (dx, dy) (turned, in cell
/// units) falls on the grid. Rounding is monotonic, so the extreme
/// synthetic positions give the extreme offsets.
bool votes_on_grid(const Layout& g, float dx, float dy) {
  return g.sx_min - dx >= 0.0f && g.sy_min - dy >= 0.0f && g.sx_max - dx < g.limit && g.sy_max - dy < g.limit;
}

/// The folded cells of the votes of every detected star, `n_syn` per star
/// one after the other: the plain cell (x, y) folds onto (x mod F, y mod F).
/// Every vote must fall on the grid. Each star's row is computed `stride`
/// long (whole vectors; `sx` and `sy` hold `stride` positions) and the next
/// row overwrites the excess; `out` holds n_det x n_syn + stride cells. The
/// cells from n_det x n_syn up to the next multiple of 4 are set to `spare`.
NIGHTLOOM_WIDE_CLONES void fold_cells(const float* sx, const float* sy, std::size_t n_syn, std::size_t stride,
                                      const float* tx, const float* ty, std::size_t n_det, std::int32_t mask,
                                      int bits, std::uint16_t spare, std::uint16_t* out) {
  for (std::size_t i = 0; i < n_det; ++i) {
    const float dx = tx[i], dy = ty[i];
    std::uint16_t* const row = out + i * n_syn;
    for (std::size_t j = 0; j < stride; ++j) {
      const float ox = sx[j] - dx, oy = sy[j] - dy;
      row[j] = static_cast<std::uint16_t>(((static_cast<std::int32_t>(oy) & mask) << bits) |
                                          (static_cast<std::int32_t>(ox) & mask));
    }
  }
  for (std::size_t k = n_det * n_syn; k % 4 != 0; ++k) out[k] = spare;
}

/// The highest of the first n counts of a folded grid; the grid (and its
/// spare cell after them) is left all zero.
template <class Count>
NIGHTLOOM_WIDE_CLONES std::uint32_t take_highest(Count* grid, std::size_t n) {
  Count most = 0;
  for (std::size_t k = 0; k < n; ++k) {
    most = std::max(most, grid[k]);
    grid[k] = 0;
  }
  grid[n] = 0;
  return most;
}

/// Adds one vote to each cell of the list (n a multiple of 4). The cells
/// are read four at a time: fewer loads leave more room for the counts'
/// own loads and stores.
template <class Count>
void add_votes(Count* grid, const std::uint16_t* cells, std::size_t n) {
  for (std::size_t k = 0; k < n; k += 4) {
    std::uint64_t four;
    std::memcpy(&four, cells + k, sizeof four);
    ++grid[four & 0xffff];
    ++grid[(four >> 16) & 0xffff];
    ++grid[(four >> 32) & 0xffff];
    ++grid[four >> 48];
  }
}

/// One pose on the folded grid: its turned detected stars, their votes'
/// folded cells and the grid (with one spare cell at its end for the
/// cells that are no votes).
template <class Count>
struct FoldLane {
  std::vector<float> tx, ty;
  std::vector<std::uint16_t> cells;
  std::vector<Count> grid;
  bool on_grid = false;

  void prepare(const Layout& g, std::size_t n_det) {
    if (!grid.empty()) return;
    tx.resize(n_det + 1);
    ty.resize(n_det + 1);
    cells.resize(n_det * g.n_syn + g.stride);
    grid.assign(g.folded_cells() + 1, 0);
  }

  /// Turns the detected stars by `pose` and finds the votes' cells when
  /// all of them fall on the grid.
  void place(const Layout& g, std::span<const Point2f> detected, const Pose& pose) {
    turn(detected, pose, g.inv_cell, tx.data(), ty.data());
    on_grid = true;
    for (std::size_t i = 0; i < detected.size(); ++i) on_grid &= votes_on_grid(g, tx[i], ty[i]);
    if (on_grid)
      fold_cells(g.sx.data(), g.sy.data(), g.n_syn, g.stride, tx.data(), ty.data(), detected.size(), g.fold_mask(),
                 static_cast<int>(g.fold_bits), static_cast<std::uint16_t>(g.folded_cells()), cells.data());
  }

  /// Counts the votes one by one with the range checks (a star with votes
  /// off the grid); only votes on the grid count.
  void count_checked(const Layout& g, std::size_t n_det) {
    const std::int32_t mask = g.fold_mask();
    const int bits = static_cast<int>(g.fold_bits);
    for (std::size_t i = 0; i < n_det; ++i) {
      for (std::size_t j = 0; j < g.n_syn; ++j) {
        const float ox = g.sx[j] - tx[i], oy = g.sy[j] - ty[i];
        if (!(ox >= 0.0f && oy >= 0.0f && ox < g.limit && oy < g.limit)) continue;
        ++grid[((static_cast<std::int32_t>(oy) & mask) << bits) | (static_cast<std::int32_t>(ox) & mask)];
      }
    }
  }

  void count(const Layout& g, std::size_t n_det) {
    if (on_grid)
      add_votes(grid.data(), cells.data(), (n_det * g.n_syn + 3) / 4 * 4);
    else
      count_checked(g, n_det);
  }

  std::uint32_t take(const Layout& g) { return take_highest(grid.data(), g.folded_cells()); }
};

/// Upper bounds of the highest counts of poses: their votes counted on the
/// folded grid. Each plain cell folds onto one folded cell, so a folded
/// count is at least the count of every plain cell folded onto it. Votes
/// fall far enough apart that the bound is rarely above the count itself.
template <class Count>
void folded_bounds(const Layout& g, std::span<const Point2f> detected, const PoseList& poses, std::size_t begin,
                   std::size_t end, FoldLane<Count>& lane, std::uint32_t* bound) {
  lane.prepare(g, detected.size());
  for (std::size_t k = begin; k < end; ++k) {
    lane.place(g, detected, poses[k]);
    lane.count(g, detected.size());
    bound[k] = lane.take(g);
  }
}

struct Scratch {
  std::vector<std::uint8_t> grid8;
  std::vector<std::uint16_t> grid16;
  std::vector<std::uint32_t> touched;
  std::vector<std::int32_t> cells;
  std::vector<float> tx, ty;
  FoldLane<std::uint8_t> fold8;
  FoldLane<std::uint16_t> fold16;

  void prepare(std::size_t n_det, std::size_t n_syn) {
    if (!tx.empty()) return;
    cells.resize(n_det * n_syn + 1);
    tx.resize(n_det + 1);
    ty.resize(n_det + 1);
  }
};

/// A pose that may be kept as a seed.
struct Candidate {
  std::uint64_t votes;
  std::size_t pose;
};

}  // namespace

std::vector<VoteSeed> vote_seeds(std::span<const Point2f> synthetic, std::span<const Point2f> detected_in, float cell,
                                 float radius, float scale_min, float scale_max) {
  const float step = cell / radius;
  // A detected star without a finite position never votes: every offset it
  // gives is infinite or not a number, which no cell takes. Leaving it out
  // changes no count and no vote order.
  std::vector<Point2f> detected;
  detected.reserve(detected_in.size());
  for (const Point2f& d : detected_in)
    if (std::isfinite(d.x) && std::isfinite(d.y)) detected.push_back(d);
  // The grid covers every offset a pair can give: |c| + s |d| is at most
  // the largest synthetic distance plus scale_max times the largest
  // detected distance from the centre. A wider grid would only add cells
  // that never receive a vote, and a small grid stays in cache.
  float syn_reach = 0.0f, det_reach = 0.0f;
  for (const Point2f& c : synthetic) syn_reach = std::max(syn_reach, std::hypot(c.x, c.y));
  for (const Point2f& d : detected) det_reach = std::max(det_reach, std::hypot(d.x, d.y));
  const float reach = syn_reach + scale_max * 1.001f * det_reach;
  Layout g;
  const long a_full = static_cast<long>(std::ceil((scale_max + 1.0f) * 2.0f * radius / cell)) + 2;
  // Compared as floats: a reach too large for the search (or not finite)
  // keeps the full grid.
  const float reach_cells = std::ceil(reach / cell) + 2.0f;
  g.a = reach_cells < static_cast<float>(a_full) ? static_cast<long>(reach_cells) : a_full;
  g.side = static_cast<std::uint32_t>(2 * g.a + 1);
  while ((std::uint32_t{1} << g.row_bits) < g.side) ++g.row_bits;
  g.fold_bits = std::min(g.row_bits, fold_bits_max);
  g.limit = static_cast<float>(g.side);
  g.inv_cell = 1.0f / cell;
  const float af = static_cast<float>(g.a);
  for (const Point2f& c : synthetic) {
    g.sx.push_back(c.x * g.inv_cell + af);
    g.sy.push_back(c.y * g.inv_cell + af);
  }
  g.n_syn = g.sx.size();
  g.stride = (g.n_syn + 15) / 16 * 16;
  if (!g.sx.empty()) {
    g.sx_min = *std::min_element(g.sx.begin(), g.sx.end());
    g.sx_max = *std::max_element(g.sx.begin(), g.sx.end());
    g.sy_min = *std::min_element(g.sy.begin(), g.sy.end());
    g.sy_max = *std::max_element(g.sy.begin(), g.sy.end());
    g.sx.resize(g.stride, g.sx[0]);
    g.sy.resize(g.stride, g.sy[0]);
  }

  PoseList poses;
  for (float s = scale_min; s <= scale_max * 1.001f; s *= 1.0f + step) poses.scales.push_back(s);
  for (float theta = 0.0f; theta < two_pi_f; theta += step) poses.thetas.push_back(theta);

  // One detected star adds at most `densest` votes to a cell, so 8-bit
  // counts suffice when n_det x densest stays below 256 (on the folded
  // grid, stars a whole number of fold periods apart share cells).
  const std::size_t n_det = detected.size(), n_syn = synthetic.size();
  const bool narrow = n_det * densest_cell(g, 0.0f) <= 255;
  const bool fold_narrow = n_det * densest_cell(g, static_cast<float>(1u << g.fold_bits)) <= 255;
  const std::size_t cells = g.cells();
  tbb::enumerable_thread_specific<Scratch> scratch;

  // First an upper bound of every pose's highest count, on the folded grid.
  std::vector<std::uint32_t> bound(poses.size());
  par::for_chunks(poses.size(), poses_per_task, [&](std::size_t begin, std::size_t end) {
    Scratch& local = scratch.local();
    if (fold_narrow)
      folded_bounds(g, detected, poses, begin, end, local.fold8, bound.data());
    else
      folded_bounds(g, detected, poses, begin, end, local.fold16, bound.data());
  });

  // The highest count of one pose, exactly.
  const auto exact_count = [&](Scratch& local, std::size_t k) -> std::uint32_t {
    local.prepare(n_det, n_syn);
    if (local.grid8.empty() && local.grid16.empty()) {
      if (narrow)
        local.grid8.assign(cells, 0);
      else
        local.grid16.assign(cells, 0);
    }
    turn(detected, poses[k], g.inv_cell, local.tx.data(), local.ty.data());
    std::optional<std::uint32_t> v;
    if (narrow) {
      v = highest_count(g, local.tx.data(), local.ty.data(), n_det, local.grid8.data(), local.cells.data());
    } else {
      v = highest_count(g, local.tx.data(), local.ty.data(), n_det, local.grid16.data(), local.cells.data());
    }
    if (!v) {
      // A vote off the grid (a star far outside the picture): count this
      // pose with the range checks.
      if (local.grid16.empty()) local.grid16.assign(cells, 0);
      local.touched.resize(n_det * n_syn + 1);
      v = count_in_order(g, local.tx.data(), local.ty.data(), n_det, local.grid16, local.touched).first;
    }
    return *v;
  };

  // Poses by bound, highest first (a counting sort; equal bounds in pose
  // order).
  const std::uint32_t top = bound.empty() ? 0 : *std::max_element(bound.begin(), bound.end());
  std::vector<std::size_t> first(static_cast<std::size_t>(top) + 2, 0);
  for (const std::uint32_t b : bound) ++first[top - b + 1];
  std::partial_sum(first.begin(), first.end(), first.begin());
  std::vector<std::uint32_t> by_bound(poses.size());
  for (std::size_t k = 0; k < poses.size(); ++k) by_bound[first[top - bound[k]]++] = static_cast<std::uint32_t>(k);

  // Seeds in search order are the counts of at least 5 that reach half the
  // best count seen before them; the best count seen before a pose is the
  // highest count of at least 5 among the poses before it (a higher one
  // always becomes a seed). The kept seeds are the 12 with most votes.
  //
  // Poses are counted exactly in rounds, highest bound first. After a
  // round, every pose not yet counted has a count below `known_from`, the
  // highest bound left plus one. For a pose counted at `known_from` or more,
  // whether it is a seed is then known: a pose left out counts less than
  // it does, so it cannot lift the best count before it past twice its
  // count. Once 12 seeds are known at `known_from` or more, no other seed
  // can displace them; once `known_from` is at most 5, every seed is known.
  constexpr std::uint32_t unknown = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> highest(poses.size(), unknown);
  std::vector<Candidate> candidates;
  std::size_t counted = 0;
  while (true) {
    const std::uint64_t known_from = counted < poses.size() ? std::uint64_t{bound[by_bound[counted]]} + 1 : 0;
    candidates.clear();
    std::uint64_t best_before = 0;
    for (std::size_t k = 0; k < poses.size(); ++k) {
      const std::uint64_t v = highest[k];
      if (v == unknown || v < vote_seed_min_votes) continue;
      if (v >= known_from && 2 * v >= best_before) candidates.push_back({v, k});
      best_before = std::max(best_before, v);
    }
    if (candidates.size() >= vote_seeds_kept || known_from <= vote_seed_min_votes) break;
    // The next round: at least `exact_batch` more poses and at least as
    // many as so far (few rounds however many poses it takes), with all
    // poses of the last bound taken.
    std::size_t end = std::min(poses.size(), counted + std::max(exact_batch, counted));
    while (end < poses.size() && bound[by_bound[end]] == bound[by_bound[end - 1]]) ++end;
    par::for_chunks(end - counted, 1, [&](std::size_t b, std::size_t e) {
      Scratch& local = scratch.local();
      for (std::size_t i = b; i < e; ++i) highest[by_bound[counted + i]] = exact_count(local, by_bound[counted + i]);
    });
    counted = end;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& l, const Candidate& r) { return l.votes > r.votes; });
  if (candidates.size() > vote_seeds_kept) candidates.resize(vote_seeds_kept);

  // The winning cell of each kept seed, counted again in vote order.
  std::vector<VoteSeed> seeds;
  std::vector<std::uint16_t> grid(candidates.empty() ? 0 : cells, 0);
  std::vector<std::uint32_t> touched(n_det * n_syn + 1);
  std::vector<float> tx(n_det + 1), ty(n_det + 1);
  for (const Candidate& c : candidates) {
    const Pose pose = poses[c.pose];
    turn(detected, pose, g.inv_cell, tx.data(), ty.data());
    const auto [votes, index] = count_in_order(g, tx.data(), ty.data(), n_det, grid, touched);
    const long ix = static_cast<long>(index & ((std::uint32_t{1} << g.row_bits) - 1)),
               iy = static_cast<long>(index >> g.row_bits);
    seeds.push_back({votes, pose.scale, pose.theta,
                     {(static_cast<float>(ix - g.a) + 0.5f) * cell, (static_cast<float>(iy - g.a) + 0.5f) * cell}});
  }
  return seeds;
}

}  // namespace nightloom::photometric
