#include "engine/nightscape/nightscape.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <deque>
#include <optional>

#include "engine/finishing/rank_select.hpp"
#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::nightscape {

namespace {

constexpr std::size_t kTileSamples = tile_px * tile_px;
// The dark threshold p1 + 0.3 (median - p1), in the units of the ground
// level: (value - p1) / (median - p1).
constexpr float kDarkLevel = 0.3f;

// Upper median (element at index n/2) of `values`, reordering them; 0 when empty.
float median_in_place(std::span<float> values) { return stats::upper_median(values); }

// Index round(q (n - 1)) with halves away from zero, for n >= 1.
std::size_t quantile_index(std::size_t n, double q) {
  return std::min(n - 1, num::round_sat<std::size_t>(static_cast<double>(n - 1) * q));
}

// The k-th smallest of the first n keys (rank::key_of, so the order is the
// IEEE-754 total order; k < n), as a value: the keys are counted in 1024
// equal bins between the smallest and the largest, and the bin holding the
// k-th is ordered alone. The keys are overwritten.
float select_keys(std::uint32_t* keys, std::size_t n, std::size_t k) {
  std::uint32_t lo = keys[0], hi = keys[0];
  for (std::size_t i = 1; i < n; ++i) {
    lo = std::min(lo, keys[i]);
    hi = std::max(hi, keys[i]);
  }
  const auto shift = static_cast<unsigned>(std::bit_width((hi - lo) >> 10));
  std::array<std::uint32_t, 1024> count{};
  for (std::size_t i = 0; i < n; ++i) ++count[(keys[i] - lo) >> shift];
  std::uint32_t bin = 0;
  while (k >= count[bin]) k -= count[bin++];
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (((keys[i] - lo) >> shift) == bin) keys[kept++] = keys[i];
  }
  std::nth_element(keys, keys + k, keys + kept);
  return rank::value_of(keys[k]);
}

// Star count of one tile whose top-left pixel is (x0, y0); `keys` holds
// room for the tile's samples.
std::uint32_t count_tile(std::span<const float> lum, std::size_t width, std::size_t x0,
                         std::size_t y0, std::uint32_t* keys) {
  std::size_t n = 0;
  for (std::size_t y = y0; y < y0 + tile_px; ++y) {
    const float* row = lum.data() + y * width + x0;
    for (std::size_t x = 0; x < tile_px; ++x) keys[n++] = rank::key_of(row[x]);
  }
  const float m = select_keys(keys, n, n / 2);
  n = 0;
  for (std::size_t y = y0; y < y0 + tile_px; ++y) {
    const float* row = lum.data() + y * width + x0;
    for (std::size_t x = 0; x < tile_px; ++x) keys[n++] = rank::key_of(std::fabs(row[x] - m));
  }
  const float s = 1.4826f * select_keys(keys, n, n / 2);
  const float threshold = m + 5.0f * num::fmax_nan(s, 1e-7f);
  std::uint32_t count = 0;
  for (std::size_t y = y0 + 1; y + 1 < y0 + tile_px; ++y) {
    const float* row = lum.data() + y * width;
    const float* up = row - width;
    const float* down = row + width;
    for (std::size_t x = x0 + 1; x + 1 < x0 + tile_px; ++x) {
      const float v = row[x];
      // "Not below" a neighbour: a NaN neighbour does not hold a peak back.
      if (v > threshold && !(v < row[x - 1]) && !(v < row[x + 1]) && !(v < up[x]) && !(v < down[x]))
        ++count;
    }
  }
  return count;
}

// Count at index floor(3n/4) of the sorted counts.
std::uint32_t p75_of(std::span<const std::uint32_t> counts) {
  if (counts.empty()) return 0;
  std::vector<std::uint32_t> sorted(counts.begin(), counts.end());
  const auto nth = sorted.begin() + static_cast<std::ptrdiff_t>(3 * sorted.size() / 4);
  std::nth_element(sorted.begin(), nth, sorted.end());
  return *nth;
}

std::vector<char> starry_tiles(std::span<const std::uint32_t> counts, std::uint32_t p75) {
  const std::uint32_t threshold = (p75 + 3) / 4;  // ceil(p75 / 4)
  std::vector<char> starry(counts.size());
  for (std::size_t t = 0; t < counts.size(); ++t) starry[t] = counts[t] >= threshold ? 1 : 0;
  return starry;
}

struct TileGrid {
  std::size_t tw = 0;
  std::size_t th = 0;
};

// The frame's dark floor, its spread and the threshold below which a level
// is dark, from every seventh sample.
struct FrameLevels {
  float p1 = 0.0f;
  float spread = 1e-6f;
  float dark = 0.0f;
};

FrameLevels frame_levels(std::span<const float> lum) {
  const std::size_t k = (lum.size() + 6) / 7;
  const auto sample = [&](std::size_t i, float& v) {
    v = lum[7 * i];
    return true;
  };
  FrameLevels out;
  if (k == 0) return out;
  out.p1 = rank::select(k, sample, [](std::size_t m) { return quantile_index(m, 0.01); })->value;
  const float median = rank::upper_median(k, sample)->value;
  out.spread = num::fmax_nan(median - out.p1, 1e-6f);
  out.dark = out.p1 + kDarkLevel * out.spread;
  return out;
}

// Whether the tile's whole neighbourhood (the tile and its up to eight
// neighbours that exist) is ground: no starry tile next to it.
bool solid_ground_tile(std::span<const char> ground, TileGrid g, std::size_t i, std::size_t j) {
  for (std::size_t jj = j > 0 ? j - 1 : 0; jj <= std::min(j + 1, g.th - 1); ++jj)
    for (std::size_t ii = i > 0 ? i - 1 : 0; ii <= std::min(i + 1, g.tw - 1); ++ii)
      if (ground[jj * g.tw + ii] == 0) return false;
  return true;
}

// Whether the marked tiles hold the whole bottom row of tiles: a landscape
// along the frame's foot, however thin and however lit (snow, a town's
// lights). Chance gaps between sparse stars do not line a whole edge.
bool covers_bottom_row(std::span<const char> tiles, TileGrid g) {
  if (g.th == 0) return false;
  for (std::size_t i = 0; i < g.tw; ++i)
    if (!tiles[(g.th - 1) * g.tw + i]) return false;
  return true;
}

// Median of the luminance at 16 x 16 points of each listed tile.
float tiles_level(std::span<const float> lum, std::size_t w, TileGrid g, std::span<const std::size_t> tiles) {
  return rank::upper_median(tiles.size() * 256, [&](std::size_t i, float& v) {
           const std::size_t t = tiles[i / 256], s = i % 256;
           v = lum[((t / g.tw) * tile_px + 4 * (s / 16)) * w + (t % g.tw) * tile_px + 4 * (s % 16)];
           return true;
         })->value;
}

// Starless tiles that are chance gaps between the stars of a sparse sky.
// Starless tiles joined through their four neighbours make groups; a
// landscape is a solid block (some of its tiles have no starry tile next to
// them) or darker than the frame's dark threshold. A group that is neither
// is sky without a star in it, and so is a tile of a dark group that has a
// starry neighbour and is not dark itself. Counted as ground, the unaligned
// ground stack would be blended into the sky there and its stars come out
// trailed. `known_dark` is the frame's dark threshold when the caller has
// measured it already.
std::vector<char> sky_gaps(std::span<const float> lum, std::size_t w, std::span<const char> starry, TileGrid g,
                           std::optional<float> known_dark) {
  const std::size_t n = starry.size();
  std::vector<char> gaps(n, 0);
  if (lum.empty() || n == 0) return gaps;
  std::vector<char> starless(n);
  for (std::size_t t = 0; t < n; ++t) starless[t] = starry[t] ? 0 : 1;
  const float dark = known_dark ? *known_dark : frame_levels(lum).dark;
  std::vector<char> seen(n, 0);
  std::vector<std::size_t> group;
  for (std::size_t start = 0; start < n; ++start) {
    if (!starless[start] || seen[start]) continue;
    group.clear();
    group.push_back(start);
    seen[start] = 1;
    bool solid = false;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::size_t t = group[k];
      const std::size_t i = t % g.tw, j = t / g.tw;
      solid = solid || solid_ground_tile(starless, g, i, j);
      const auto visit = [&](std::size_t u) {
        if (starless[u] && !seen[u]) {
          seen[u] = 1;
          group.push_back(u);
        }
      };
      if (i > 0) visit(t - 1);
      if (i + 1 < g.tw) visit(t + 1);
      if (j > 0) visit(t - g.tw);
      if (j + 1 < g.th) visit(t + g.tw);
    }
    const bool dark_group = tiles_level(lum, w, g, group) < dark;
    std::size_t bottom = 0;
    for (const std::size_t t : group) bottom += t / g.tw == g.th - 1 ? 1 : 0;
    const bool foot = bottom == g.tw;
    if (!solid && !dark_group && !foot) {
      for (const std::size_t t : group) gaps[t] = 1;
    } else if (dark_group) {
      // A dark landscape: the starless tiles at the sky's level that join
      // it from above are sky too.
      for (const std::size_t t : group) {
        if (solid_ground_tile(starless, g, t % g.tw, t / g.tw)) continue;
        const std::size_t one[] = {t};
        if (!(tiles_level(lum, w, g, one) < dark)) gaps[t] = 1;
      }
    }
  }
  return gaps;
}

// Per-tile sky weights, or none when the frame is to be treated as all sky.
std::optional<std::vector<float>> tile_weights(std::span<const std::uint32_t> counts, TileGrid g,
                                               std::span<const float> lum, std::size_t width,
                                               std::optional<float> known_dark = std::nullopt) {
  const std::uint32_t p75 = p75_of(counts);
  if (p75 == 0) return std::nullopt;
  const std::vector<char> starry = starry_tiles(counts, p75);
  const std::size_t n = counts.size();
  std::size_t starry_count = 0;
  for (const char s : starry) starry_count += s ? 1 : 0;
  if (!(100 * starry_count < 97 * n && 4 * starry_count >= n)) return std::nullopt;

  const auto low = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::ceil(0.02 * p75)));
  std::size_t other = 0, empty = 0;
  for (std::size_t t = 0; t < n; ++t) {
    if (starry[t]) continue;
    ++other;
    if (counts[t] <= low) ++empty;
  }
  // The part that is not sky must be mostly empty to be ground.
  if (other > 2 * empty) return std::nullopt;
  const std::vector<char> gaps = sky_gaps(lum, width, starry, g, known_dark);

  std::vector<float> weights(n);
  for (std::size_t j = 0; j < g.th; ++j)
    for (std::size_t i = 0; i < g.tw; ++i) {
      std::size_t total = 0, sky = 0;
      for (std::size_t jj = j > 0 ? j - 1 : 0; jj <= std::min(j + 1, g.th - 1); ++jj)
        for (std::size_t ii = i > 0 ? i - 1 : 0; ii <= std::min(i + 1, g.tw - 1); ++ii) {
          ++total;
          sky += starry[jj * g.tw + ii] || gaps[jj * g.tw + ii] ? 1 : 0;
        }
      weights[j * g.tw + i] = static_cast<float>(sky) / static_cast<float>(total);
    }
  return weights;
}

struct Blend {
  std::size_t i0 = 0;
  std::size_t i1 = 0;
  float f = 0;
};

// Position of pixel coordinate p between tile centres 64 i + 32 (clamped to
// the first and last centre).
Blend blend_at(std::size_t p, std::size_t tiles) {
  const float u =
      num::clamp((static_cast<float>(p) - 32.0f) / 64.0f, 0.0f, static_cast<float>(tiles - 1));
  Blend b;
  b.i0 = static_cast<std::size_t>(u);  // u >= 0: truncation is floor
  b.i1 = std::min(b.i0 + 1, tiles - 1);
  b.f = u - static_cast<float>(b.i0);
  return b;
}

// Pixel weights from tile weights; writes them to `out` (w*h) when given,
// and returns their mean. Row sums are folded in a fixed order.
float pixel_weights(std::span<const float> tile_w, TileGrid g, std::size_t width,
                    std::size_t height, float* out) {
  std::vector<Blend> columns(width);
  for (std::size_t x = 0; x < width; ++x) columns[x] = blend_at(x, g.tw);
  const std::size_t rows_per_chunk =
      std::max<std::size_t>(1, par::min_band_samples / std::max<std::size_t>(width, 1));
  const double sum = par::reduce_chunks(
      height, rows_per_chunk, 0.0,
      [&](std::size_t y0, std::size_t y1) {
        std::vector<float> scratch(out ? 0 : width);
        double band = 0.0;
        for (std::size_t y = y0; y < y1; ++y) {
          const Blend v = blend_at(y, g.th);
          const float* r0 = tile_w.data() + v.i0 * g.tw;
          const float* r1 = tile_w.data() + v.i1 * g.tw;
          float* row = out ? out + y * width : scratch.data();
          double row_sum = 0.0;
          for (std::size_t x = 0; x < width; ++x) {
            const Blend& u = columns[x];
            const float top = (1.0f - u.f) * r0[u.i0] + u.f * r0[u.i1];
            const float bottom = (1.0f - u.f) * r1[u.i0] + u.f * r1[u.i1];
            const float w = (1.0f - v.f) * top + v.f * bottom;
            row[x] = w;
            row_sum += w;
          }
          band += row_sum;
        }
        return band;
      },
      [](double a, double b) { return a + b; });
  return static_cast<float>(sum / (static_cast<double>(width) * static_cast<double>(height)));
}

// The luminance plane: a grey picture's own plane, else the weighted sum
// kept in `storage`.
std::span<const float> luminance_of(const ImageBuf& image, util::OverwriteVector<float>& storage) {
  return imagebuf::luminance_plane(image, storage);
}

SkyWeightMap all_sky(std::size_t width, std::size_t height) {
  SkyWeightMap map;
  map.weights.assign(width * height, 1.0f);
  map.width = width;
  map.height = height;
  map.mean = 1.0f;
  return map;
}

bool too_small(const ImageBuf& image) {
  return image.width < min_side_px || image.height < min_side_px ||
         image.data.size() < image.plane_size() * std::max<std::size_t>(image.channels, 1);
}

// How many ground tiles are solid (no starry tile next to them).
std::size_t solid_ground_tiles(std::span<const char> ground, TileGrid g) {
  std::size_t solid = 0;
  for (std::size_t j = 0; j < g.th; ++j)
    for (std::size_t i = 0; i < g.tw; ++i) solid += ground[j * g.tw + i] && solid_ground_tile(ground, g, i, j) ? 1 : 0;
  return solid;
}

// Left (from the left edge) or right distance of a dark border in one row:
// the first offset whose 9-wide window mean is strictly above t.
std::size_t border_distance(const float* row, std::size_t width, float t, bool from_right) {
  for (std::size_t x = 0; x < width; ++x) {
    const std::size_t c = from_right ? width - 1 - x : x;
    const std::size_t lo = c >= 4 ? c - 4 : 0;
    const std::size_t hi = std::min(width - 1, c + 4);
    float sum = 0.0f;
    for (std::size_t i = lo; i <= hi; ++i) sum += row[i];
    if (sum / static_cast<float>(hi - lo + 1) > t) return x;
  }
  return width;
}

// Upper median of the distances of rows [a, b].
std::int64_t median_rows(std::span<const std::size_t> d, std::size_t a, std::size_t b) {
  std::vector<std::size_t> v(d.begin() + static_cast<std::ptrdiff_t>(a),
                             d.begin() + static_cast<std::ptrdiff_t>(b + 1));
  const auto nth = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), nth, v.end());
  return static_cast<std::int64_t>(*nth);
}

double det3d(const std::array<std::array<double, 3>, 3>& m) {
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

// Kasa circle fit of the points; +infinity when there are fewer than 20
// points or no circle.
float circle_misfit(std::span<const std::array<double, 2>> points) {
  constexpr float none = std::numeric_limits<float>::infinity();
  if (points.size() < 20) return none;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, sxz = 0, syz = 0, sz = 0;
  for (const auto& p : points) {
    const double x = p[0], y = p[1], z = x * x + y * y;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
    sxz += x * z;
    syz += y * z;
    sz += z;
  }
  const double n = static_cast<double>(points.size());
  using M = std::array<std::array<double, 3>, 3>;
  const M a{{{sxx, sxy, sx}, {sxy, syy, sy}, {sx, sy, n}}};
  const std::array<double, 3> rhs{-sxz, -syz, -sz};
  const double det = det3d(a);
  if (!(std::fabs(det) >= 1e-12)) return none;
  std::array<double, 3> sol{};
  for (std::size_t c = 0; c < 3; ++c) {
    M ac = a;
    for (std::size_t r = 0; r < 3; ++r) ac[r][c] = rhs[r];
    sol[c] = det3d(ac) / det;
  }
  const double d = sol[0], e = sol[1], f = sol[2];
  const double r2 = (d * d + e * e) / 4.0 - f;
  if (!(r2 > 0.0)) return none;
  const double cx = -d / 2.0, cy = -e / 2.0, r = std::sqrt(r2);
  std::vector<float> off(points.size());
  for (std::size_t i = 0; i < points.size(); ++i)
    off[i] =
        static_cast<float>(std::fabs(std::hypot(points[i][0] - cx, points[i][1] - cy) - r) / r);
  return num::fmax_nan(median_in_place(off), 0.0f);
}

}  // namespace

std::vector<std::uint32_t> tile_star_counts(std::span<const float> luminance, std::size_t width,
                                            std::size_t height) {
  const std::size_t tw = width / tile_px, th = height / tile_px;
  std::vector<std::uint32_t> counts(tw * th, 0);
  if (luminance.size() < width * height) return counts;
  par::for_chunks(counts.size(), 4, [&](std::size_t b, std::size_t e) {
    std::vector<std::uint32_t> keys(kTileSamples);
    for (std::size_t t = b; t < e; ++t)
      counts[t] = count_tile(luminance, width, (t % tw) * tile_px, (t / tw) * tile_px, keys.data());
  });
  return counts;
}

SkyWeightMap sky_weight_map(const ImageBuf& image) {
  const std::size_t w = image.width, h = image.height;
  if (too_small(image)) return all_sky(w, h);
  util::OverwriteVector<float> storage;
  const std::span<const float> lum = luminance_of(image, storage);
  const TileGrid g{w / tile_px, h / tile_px};
  const auto tiles = tile_weights(tile_star_counts(lum, w, h), g, lum, w);
  if (!tiles) return all_sky(w, h);
  SkyWeightMap map;
  map.weights.resize(w * h);
  map.width = w;
  map.height = h;
  map.mean = pixel_weights(*tiles, g, w, h, map.weights.data());
  return map;
}

GroundSplit find_ground(const ImageBuf& image) {
  if (too_small(image)) return GroundSplit{};
  util::OverwriteVector<float> storage;
  return find_ground_of(luminance_of(image, storage), image.width, image.height);
}

GroundSplit find_ground_of(std::span<const float> lum, std::size_t w, std::size_t h) {
  GroundSplit out;
  if (w < min_side_px || h < min_side_px || lum.size() != w * h) return out;

  // Global levels from every seventh sample, selected exactly on the pool.
  const FrameLevels levels = frame_levels(lum);
  const float p1 = levels.p1;
  const float spread = levels.spread;
  const float dark = levels.dark;

  // Border profiles and the reach of a dark border.
  std::vector<std::size_t> left(h), right(h);
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      left[y] = border_distance(lum.data() + y * w, w, dark, false);
      right[y] = border_distance(lum.data() + y * w, w, dark, true);
    }
  });
  const std::size_t band = std::max<std::size_t>(1, h / 10);
  const std::size_t mid_lo = h / 2 - band / 2, mid_hi = std::min(h - 1, h / 2 + band / 2);
  const auto reach = [&](std::span<const std::size_t> d) {
    const std::int64_t top = median_rows(d, 0, band - 1);
    const std::int64_t bottom = median_rows(d, h - band, h - 1);
    const std::int64_t middle = median_rows(d, mid_lo, mid_hi);
    return std::max(
        0.0f, static_cast<float>(std::min(top - middle, bottom - middle)) / static_cast<float>(w));
  };
  out.corner_intrusion = std::min(reach(left), reach(right));

  // The inner edge of the dark border against a circle.
  std::vector<std::array<double, 2>> points;
  const double half = static_cast<double>(w) / 2.0;
  for (std::size_t y = 0; y < h; ++y) {
    const auto d = static_cast<double>(left[y]);
    if (d > 2.0 && d < half) points.push_back({d, static_cast<double>(y)});
  }
  for (std::size_t y = 0; y < h; ++y) {
    const auto d = static_cast<double>(right[y]);
    if (d > 2.0 && d < half)
      points.push_back({static_cast<double>(w - 1) - d, static_cast<double>(y)});
  }
  out.circle_misfit = circle_misfit(points);

  // Dark, empty corner blocks.
  {
    std::vector<float> block(kTileSamples);
    const std::array<std::array<std::size_t, 2>, 4> corners{
        {{0, 0}, {w - tile_px, 0}, {0, h - tile_px}, {w - tile_px, h - tile_px}}};
    for (const auto& c : corners) {
      for (std::size_t y = 0; y < tile_px; ++y) {
        const float* row = lum.data() + (c[1] + y) * w + c[0];
        std::copy(row, row + tile_px, block.begin() + static_cast<std::ptrdiff_t>(y * tile_px));
      }
      const float top = stats::select_in_place(block, 4091);
      const float med = stats::select_in_place(std::span<float>(block).first(4091), 2048);
      if (top - med < 0.3f * spread && med < dark) ++out.dark_corners;
    }
  }

  // Stars per tile.
  const TileGrid g{w / tile_px, h / tile_px};
  const std::size_t n = g.tw * g.th;
  const std::vector<std::uint32_t> counts = tile_star_counts(lum, w, h);
  const std::uint32_t p75 = p75_of(counts);
  if (p75 == 0) return out;
  const std::vector<char> starry = starry_tiles(counts, p75);
  if (const auto tiles = tile_weights(counts, g, lum, w, dark))
    out.sky_fraction = pixel_weights(*tiles, g, w, h, nullptr);

  // Ground: non-starry tiles flooded from the frame's edge.
  std::vector<char> ground(n, 0);
  std::deque<std::size_t> queue;
  const auto seed = [&](std::size_t t) {
    if (!starry[t] && !ground[t]) {
      ground[t] = 1;
      queue.push_back(t);
    }
  };
  for (std::size_t i = 0; i < g.tw; ++i) {
    seed(i);
    seed((g.th - 1) * g.tw + i);
  }
  for (std::size_t j = 1; j + 1 < g.th; ++j) {
    seed(j * g.tw);
    seed(j * g.tw + g.tw - 1);
  }
  std::size_t ground_tiles = 0;
  while (!queue.empty()) {
    const std::size_t t = queue.front();
    queue.pop_front();
    ++ground_tiles;
    const std::size_t i = t % g.tw, j = t / g.tw;
    if (i > 0) seed(t - 1);
    if (i + 1 < g.tw) seed(t + 1);
    if (j > 0) seed(t - g.tw);
    if (j + 1 < g.th) seed(t + g.tw);
  }
  out.ground_share = static_cast<float>(ground_tiles) / static_cast<float>(n);

  if (ground_tiles > 0) {
    // Every fourth sample of every fourth row of each ground tile.
    std::vector<std::size_t> ground_at;
    ground_at.reserve(ground_tiles);
    for (std::size_t t = 0; t < n; ++t) {
      if (ground[t]) ground_at.push_back((t / g.tw) * tile_px * w + (t % g.tw) * tile_px);
    }
    const float level = rank::upper_median(ground_tiles * 256, [&](std::size_t i, float& v) {
                          const std::size_t j = i % 256;
                          v = lum[ground_at[i / 256] + 4 * (j / 16) * w + 4 * (j % 16)];
                          return true;
                        })->value;
    out.ground_level = num::clamp((level - p1) / spread, 0.0f, 4.0f);

    // Where stars are sparse, many sky tiles hold none by chance, and those
    // gaps join up from the edge into a wide, ragged net of single tiles
    // between starry ones. A landscape is a solid block: once it is two
    // tiles deep, most of its tiles have no starry tile next to them. A
    // ground of which under a third is solid, and which is not dark either
    // (its level at or above the frame's dark threshold), is the sky's
    // gaps: the frame has no ground, unless it lines the whole foot of the
    // frame (a thin, lit landscape).
    if (3 * solid_ground_tiles(ground, g) < ground_tiles && !(out.ground_level < kDarkLevel) &&
        !covers_bottom_row(ground, g)) {
      out.ground_share = 0.0f;
      out.ground_level = 1.0f;
    }
  }

  // Sky levels of the starry tiles, in tile order.
  std::vector<std::size_t> sky_tiles;
  for (std::size_t t = 0; t < n; ++t)
    if (starry[t]) sky_tiles.push_back(t);
  const std::size_t c = sky_tiles.size();
  if (c >= 24) {
    std::vector<float> levels(c);
    par::for_chunks(c, 16, [&](std::size_t b, std::size_t e) {
      std::vector<float> values(22 * 22);
      for (std::size_t s = b; s < e; ++s) {
        const std::size_t t = sky_tiles[s];
        const std::size_t x0 = (t % g.tw) * tile_px, y0 = (t / g.tw) * tile_px;
        for (std::size_t bb = 0; bb < 22; ++bb)
          for (std::size_t a = 0; a < 22; ++a)
            values[bb * 22 + a] = lum[(y0 + 3 * bb) * w + x0 + 3 * a];
        levels[s] = median_in_place(values);
      }
    });
    std::vector<float> sorted = levels;
    std::sort(sorted.begin(), sorted.end(), num::TotalOrderLess{});
    const float p20 = sorted[quantile_index(c, 0.2)];
    const float p90 = sorted[quantile_index(c, 0.9)];
    out.sky_spread = (p90 - p20) / num::fmax_nan(p20, 1e-6f);

    // The bright band of the Milky Way: principal axes of the brightest tiles.
    const float bright = p20 + 0.5f * (p90 - p20);
    std::vector<std::array<double, 2>> pts;
    for (std::size_t s = 0; s < c; ++s)
      if (std::isfinite(levels[s]) && levels[s] > bright)
        pts.push_back(
            {static_cast<double>(sky_tiles[s] % g.tw), static_cast<double>(sky_tiles[s] / g.tw)});
    if (pts.size() >= 6) {
      const double np = static_cast<double>(pts.size());
      double mx = 0, my = 0;
      for (const auto& p : pts) {
        mx += p[0];
        my += p[1];
      }
      mx /= np;
      my /= np;
      double cxx = 0, cyy = 0, cxy = 0;
      for (const auto& p : pts) {
        const double dx = p[0] - mx, dy = p[1] - my;
        cxx += dx * dx;
        cyy += dy * dy;
        cxy += dx * dy;
      }
      cxx /= np;
      cyy /= np;
      cxy /= np;
      const double tr = cxx + cyy;
      const double q = std::sqrt(std::max(0.0, tr * tr / 4.0 + cxy * cxy - cxx * cyy));
      const double l1 = tr / 2.0 + q, l2 = tr / 2.0 - q;
      double ax = 0, ay = 0;
      if (std::fabs(cxy) <= 1e-6) {
        ax = cyy <= cxx ? 1.0 : 0.0;
        ay = cyy <= cxx ? 0.0 : 1.0;
      } else {
        const double len = std::max(std::hypot(l1 - cyy, cxy), 1e-6);
        ax = (l1 - cyy) / len;
        ay = cxy / len;
      }
      double pmin = std::numeric_limits<double>::infinity(), pmax = -pmin;
      for (const auto& p : pts) {
        const double proj = ax * p[0] + ay * p[1];
        pmin = std::min(pmin, proj);
        pmax = std::max(pmax, proj);
      }
      out.band_elongation = static_cast<float>(std::sqrt(l1 / std::max(l2, 1e-6)));
      const double extent = std::max(1.0, std::fabs(ax) * static_cast<double>(g.tw) +
                                              std::fabs(ay) * static_cast<double>(g.th));
      out.band_length = static_cast<float>(std::min(1.0, (pmax - pmin + 1.0) / extent));
    }
  }
  out.measured = true;
  return out;
}

}  // namespace nightloom::nightscape
