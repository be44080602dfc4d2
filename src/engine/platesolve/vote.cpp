#include "engine/platesolve/vote.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <tbb/enumerable_thread_specific.h>

#include "util/parallel.hpp"

namespace nightloom::photometric {

namespace {

constexpr float two_pi_f = 6.2831855f;

/// (scale, rotation) pairs per task; any size gives the same result (each
/// pair is counted on its own).
constexpr std::size_t poses_per_task = 256;

struct Pose {
  float scale, theta;
};

/// The grid of one search: cell units, offset by `a` cells so that every
/// in-range cell index is >= 0.
struct Layout {
  long a = 0;
  std::uint32_t side = 0;      ///< cells per row and rows
  std::uint32_t row_bits = 0;  ///< a row is stored in 2^row_bits >= side cells: index = (y << row_bits) + x
  float limit = 0.0f;          ///< side as a float: the exclusive upper bound of a cell coordinate
  float inv_cell = 0.0f;
  std::vector<float> sx, sy;  ///< synthetic positions in offset cell units
  float sx_min = 0, sx_max = 0, sy_min = 0, sy_max = 0;

  [[nodiscard]] std::size_t cells() const { return static_cast<std::size_t>(side) << row_bits; }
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
  const std::size_t n_syn = g.sx.size();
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
  const std::size_t n_syn = g.sx.size();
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
/// the stars less than a cell (plus rounding room) away on both axes.
std::size_t densest_cell(const Layout& g) {
  std::size_t most = 0;
  for (std::size_t i = 0; i < g.sx.size(); ++i) {
    std::size_t n = 0;
    for (std::size_t j = 0; j < g.sx.size(); ++j)
      n += std::fabs(g.sx[j] - g.sx[i]) < 1.01f && std::fabs(g.sy[j] - g.sy[i]) < 1.01f ? 1 : 0;
    most = std::max(most, n);
  }
  return most;
}

struct Scratch {
  std::vector<std::uint8_t> grid8;
  std::vector<std::uint16_t> grid16;
  std::vector<std::uint32_t> touched;
  std::vector<std::int32_t> cells;
  std::vector<float> tx, ty;
};

}  // namespace

std::vector<VoteSeed> vote_seeds(std::span<const Point2f> synthetic, std::span<const Point2f> detected, float cell,
                                 float radius, float scale_min, float scale_max) {
  const float step = cell / radius;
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
  g.a = std::min(a_full, static_cast<long>(std::ceil(reach / cell)) + 2);
  g.side = static_cast<std::uint32_t>(2 * g.a + 1);
  while ((std::uint32_t{1} << g.row_bits) < g.side) ++g.row_bits;
  g.limit = static_cast<float>(g.side);
  g.inv_cell = 1.0f / cell;
  const float af = static_cast<float>(g.a);
  for (const Point2f& c : synthetic) {
    g.sx.push_back(c.x * g.inv_cell + af);
    g.sy.push_back(c.y * g.inv_cell + af);
  }
  if (!g.sx.empty()) {
    g.sx_min = *std::min_element(g.sx.begin(), g.sx.end());
    g.sx_max = *std::max_element(g.sx.begin(), g.sx.end());
    g.sy_min = *std::min_element(g.sy.begin(), g.sy.end());
    g.sy_max = *std::max_element(g.sy.begin(), g.sy.end());
  }

  std::vector<Pose> poses;
  for (float s = scale_min; s <= scale_max * 1.001f; s *= 1.0f + step)
    for (float theta = 0.0f; theta < two_pi_f; theta += step) poses.push_back({s, theta});

  // One detected star adds at most `densest` votes to a cell, so 8-bit
  // counts suffice when n_det x densest stays below 256.
  const std::size_t n_det = detected.size(), n_syn = synthetic.size();
  const bool narrow = n_det * densest_cell(g) <= 255;
  const std::size_t cells = g.cells();

  // First the highest count of every pose; the cell is only needed for
  // the few poses that end up as seeds.
  std::vector<std::uint32_t> highest(poses.size());
  tbb::enumerable_thread_specific<Scratch> scratch;
  par::for_chunks(poses.size(), poses_per_task, [&](std::size_t begin, std::size_t end) {
    Scratch& local = scratch.local();
    if (local.tx.empty()) {
      if (narrow)
        local.grid8.assign(cells, 0);
      else
        local.grid16.assign(cells, 0);
      local.cells.resize(n_det * n_syn + 1);
      local.tx.resize(n_det + 1);
      local.ty.resize(n_det + 1);
    }
    for (std::size_t k = begin; k < end; ++k) {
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
      highest[k] = *v;
    }
  });

  // Seeds in search order: a count of at least 5 that reaches half the
  // best count seen so far.
  struct Candidate {
    std::uint64_t votes;
    std::size_t pose;
  };
  std::vector<Candidate> candidates;
  std::uint64_t best_all = 0;
  for (std::size_t k = 0; k < poses.size(); ++k) {
    const std::uint64_t v = highest[k];
    if (v >= vote_seed_min_votes && 2 * v >= best_all) {
      candidates.push_back({v, k});
      best_all = std::max(best_all, v);
    }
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
    const Pose& pose = poses[c.pose];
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
