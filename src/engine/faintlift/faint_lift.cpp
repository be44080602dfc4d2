#include "engine/faintlift/faint_lift.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <type_traits>

#include <fmt/format.h>

#include "imagebuf/stats.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::faintlift {
namespace {

/// Order statistics of grid-sized sets through one reused copy (the
/// selection reorders what it is given) of at most `copy.size()` values.
class Ranks {
 public:
  explicit Ranks(std::span<float> copy) : copy_(copy) {}
  /// The value at sorted position floor(m / 2) (total order); 0 when empty.
  float middle(std::span<const float> v) {
    if (v.empty()) return 0.0f;
    return stats::upper_median(copied(v));
  }
  /// The value at sorted position round(q (m - 1)), halves away from zero.
  float at_quantile(std::span<const float> v, float q) { return stats::percentile(copied(v), q); }

 private:
  std::span<float> copied(std::span<const float> v) {
    std::copy(v.begin(), v.end(), copy_.begin());
    return copy_.first(v.size());
  }
  std::span<float> copy_;
};

/// One block of working storage carved into parts, none of them cleared:
/// every part is written before it is read. Without a block it only adds
/// up the bytes its parts need, so that one list of parts gives both the
/// size to ask for and the parts themselves.
class Carver {
 public:
  static constexpr std::size_t align = 64;
  Carver() = default;
  explicit Carver(std::byte* block) : block_(block) {}
  template <class T>
  std::span<T> take(std::size_t count) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T> &&
                  alignof(T) <= align);
    std::span<T> part;
    // Storage from the allocator holds objects of any trivial type from the start.
    if (block_ != nullptr) part = {reinterpret_cast<T*>(block_ + used_), count};
    used_ += (count * sizeof(T) + align - 1) / align * align;
    return part;
  }
  [[nodiscard]] std::size_t used() const noexcept { return used_; }

 private:
  std::byte* block_ = nullptr;
  std::size_t used_ = 0;
};

/// Storage from util::allocate_for_overwrite: a block of a megabyte or more
/// is kept when freed and handed to the next request of its size, so a lift
/// after another of the same picture size finds its pages already mapped.
class ScratchBlock {
 public:
  explicit ScratchBlock(std::size_t bytes)
      : p_(static_cast<std::byte*>(util::allocate_for_overwrite(bytes, Carver::align))) {}
  ~ScratchBlock() { util::deallocate_for_overwrite(p_); }
  ScratchBlock(const ScratchBlock&) = delete;
  ScratchBlock& operator=(const ScratchBlock&) = delete;
  [[nodiscard]] std::byte* data() const noexcept { return p_; }

 private:
  std::byte* p_;
};

float smoothstep01(float t) { return t * t * (3.0f - 2.0f * t); }

}  // namespace

std::string debug_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  const float a = std::fabs(v);
  char buf[64];
  if (a != 0.0f && (a < 1e-4f || a >= 1e16f)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string s(buf, r.ptr);
    const auto e = s.find('e');
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    bool neg = false;
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      neg = exp[0] == '-';
      exp.erase(0, 1);
    }
    exp.erase(0, std::min(exp.find_first_not_of('0'), exp.size() - 1));
    return mant + "e" + (neg ? "-" : "") + exp;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string debug_form(const FaintLiftReport& r) {
  return fmt::format("FaintLiftReport {{ gain: {}, area: {}, level: {}, bin: {}, shown: {} }}", debug_f32(r.gain),
                     debug_f32(r.area), debug_f32(r.level), r.bin, debug_f32(r.shown));
}

std::string debug_form(const std::optional<FaintLiftReport>& r) {
  return r ? "Some(" + debug_form(*r) + ")" : std::string("None");
}

std::size_t block_side(std::size_t width, std::size_t height) noexcept {
  const double b = std::round(static_cast<double>(std::min(width, height)) / 270.0);
  if (b <= 2) return 2;
  if (b >= 32) return 32;
  return static_cast<std::size_t>(b);
}

std::vector<float> block_means(std::span<const float> plane, std::span<const float> mask, std::size_t width,
                               std::size_t b, std::size_t gw, std::size_t gh) {
  std::vector<float> out(gw * gh);
  par::for_chunks(gw * gh, 64, [&](std::size_t c0, std::size_t c1) {
    for (std::size_t k = c0; k < c1; ++k) {
      const std::size_t i = k % gw, j = k / gw;
      double sum = 0;
      std::size_t count = 0;
      for (std::size_t y = j * b; y < j * b + b; ++y)
        for (std::size_t x = i * b; x < i * b + b; ++x) {
          const std::size_t p = y * width + x;
          const float v = plane[p];
          if (!(mask[p] < 0.2f) || !std::isfinite(v)) continue;
          sum += v;
          ++count;
        }
      out[k] = 4 * count >= b * b && count > 0 ? static_cast<float>(sum / static_cast<double>(count))
                                                : std::numeric_limits<float>::quiet_NaN();
    }
  });
  return out;
}

namespace {

/// box_mean_grid written into `out` (gw x gh cells, not `grid` itself).
void box_mean_into(std::span<const float> grid, std::size_t gw, std::size_t gh, std::size_t r, std::span<float> out) {
  if (r == 0 || gw == 0 || gh == 0) {
    std::copy(grid.begin(), grid.end(), out.begin());
    return;
  }
  const auto ri = static_cast<std::ptrdiff_t>(r);
  const auto last_x = static_cast<std::ptrdiff_t>(gw) - 1;
  const float div = static_cast<float>((2 * r + 1) * (2 * r + 1));
  // Columns whose window needs no clamping: [in0, in1).
  const std::size_t in0 = std::min(r, gw), in1 = gw > 2 * r ? gw - r : in0;
  // Every cell sums its own window in order, rows of the window outer, each
  // row left to right: rows may run on any thread. The sums of a row of
  // cells are formed side by side, tap by tap.
  par::for_rows(gh, gw * (2 * r + 1) * (2 * r + 1), [&](std::size_t j0, std::size_t j1) {
    std::vector<float> acc(gw);
    for (std::size_t j = j0; j < j1; ++j) {
      std::fill(acc.begin(), acc.end(), 0.0f);
      for (std::ptrdiff_t dy = -ri; dy <= ri; ++dy) {
        const auto y = static_cast<std::size_t>(
            std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(j) + dy, 0, static_cast<std::ptrdiff_t>(gh) - 1));
        const float* const row = grid.data() + y * gw;
        for (std::ptrdiff_t dx = -ri; dx <= ri; ++dx) {
          const auto clamped = [&](std::size_t i) {
            return row[static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i) + dx, 0, last_x))];
          };
          for (std::size_t i = 0; i < in0; ++i) acc[i] += clamped(i);
          for (std::size_t i = in0; i < in1; ++i) acc[i] += row[static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + dx)];
          for (std::size_t i = in1; i < gw; ++i) acc[i] += clamped(i);
        }
      }
      for (std::size_t i = 0; i < gw; ++i) out[j * gw + i] = acc[i] / div;
    }
  });
}

}  // namespace

std::vector<float> box_mean_grid(std::span<const float> grid, std::size_t gw, std::size_t gh, std::size_t r) {
  std::vector<float> out(grid.size());
  box_mean_into(grid, gw, gh, r, out);
  return out;
}

float sample_grid_bilinear(std::span<const float> a, std::size_t gw, std::size_t gh, std::size_t b, std::size_t x,
                           std::size_t y) noexcept {
  const float bf = static_cast<float>(b);
  const float fx = num::clamp((static_cast<float>(x) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gw - 1));
  const float fy = num::clamp((static_cast<float>(y) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gh - 1));
  const auto ix = static_cast<std::size_t>(fx), iy = static_cast<std::size_t>(fy);
  const std::size_t ix1 = std::min(ix + 1, gw - 1), iy1 = std::min(iy + 1, gh - 1);
  const float tx = fx - static_cast<float>(ix), ty = fy - static_cast<float>(iy);
  return (1 - ty) * ((1 - tx) * a[iy * gw + ix] + tx * a[iy * gw + ix1]) +
         ty * ((1 - tx) * a[iy1 * gw + ix] + tx * a[iy1 * gw + ix1]);
}

namespace {

/// A star disc's pixel box, clipped to the picture (inclusive bounds).
struct DiscBox {
  StarDisc disc;
  std::ptrdiff_t x0, x1, y0, y1;
};

/// The discs that reach into each block, so that the block means test the
/// few discs near a block instead of painting them into a copy of the mask.
/// Made in two steps: the discs' boxes, then (only when there is a box) the
/// per-block lists in storage the caller gives.
struct BlockDiscs {
  std::vector<DiscBox> boxes;
  std::span<std::uint32_t> start;    ///< per block, into `index`; one more than blocks; empty without boxes
  std::vector<std::uint32_t> index;  ///< indices into `boxes`, in disc order per block

  BlockDiscs(std::span<const StarDisc> discs, std::size_t w, std::size_t h) {
    const float wl = static_cast<float>(w - 1), hl = static_cast<float>(h - 1);
    for (const StarDisc& d : discs) {
      if (!std::isfinite(d.x) || !std::isfinite(d.y) || !(d.radius >= 0.0f)) continue;  // holds no pixel
      const float fx0 = std::max(std::floor(d.x - d.radius), 0.0f), fx1 = std::min(std::ceil(d.x + d.radius), wl);
      const float fy0 = std::max(std::floor(d.y - d.radius), 0.0f), fy1 = std::min(std::ceil(d.y + d.radius), hl);
      if (!(fx0 <= fx1) || !(fy0 <= fy1)) continue;
      boxes.push_back({d, static_cast<std::ptrdiff_t>(fx0), static_cast<std::ptrdiff_t>(fx1),
                       static_cast<std::ptrdiff_t>(fy0), static_cast<std::ptrdiff_t>(fy1)});
    }
  }

  /// Lists the boxes per block; `starts` holds gw * gh + 1 values and
  /// `fill` gw * gh (both overwritten).
  void list_per_block(std::size_t b, std::size_t gw, std::size_t gh, std::span<std::uint32_t> starts,
                      std::span<std::uint32_t> fill) {
    start = starts;
    std::fill(start.begin(), start.end(), 0u);
    const auto cells = [&](const DiscBox& e, auto&& visit) {
      const auto bi = static_cast<std::ptrdiff_t>(b);
      const std::ptrdiff_t i0 = e.x0 / bi, j0 = e.y0 / bi;
      const std::ptrdiff_t i1 = std::min(e.x1 / bi, static_cast<std::ptrdiff_t>(gw) - 1);
      const std::ptrdiff_t j1 = std::min(e.y1 / bi, static_cast<std::ptrdiff_t>(gh) - 1);
      for (std::ptrdiff_t j = j0; j <= j1; ++j)
        for (std::ptrdiff_t i = i0; i <= i1; ++i) visit(static_cast<std::size_t>(j) * gw + static_cast<std::size_t>(i));
    };
    for (const DiscBox& e : boxes) cells(e, [&](std::size_t k) { ++start[k + 1]; });
    for (std::size_t k = 0; k < gw * gh; ++k) start[k + 1] += start[k];
    index.resize(start.back());
    std::copy(start.begin(), start.end() - 1, fill.begin());
    for (std::size_t e = 0; e < boxes.size(); ++e)
      cells(boxes[e], [&](std::size_t k) { index[fill[k]++] = static_cast<std::uint32_t>(e); });
  }

  /// True when no disc reaches into block k.
  [[nodiscard]] bool none_in(std::size_t k) const noexcept { return start.empty() || start[k] == start[k + 1]; }
};

/// Adds the usable pixels of one picture row to the sums of the blocks
/// without discs, for C channels at once and Q blocks side by side: each
/// block's sum of each channel is still its own chain in the pixels' order,
/// and the Q x C chains run side by side.
template <std::size_t C, std::size_t Q>
void add_plain_blocks(const float* const* rows, const float* mrow, const std::uint32_t* blocks, std::size_t b,
                      std::size_t gw, double* sum, std::size_t* count) {
  std::array<double, Q * C> s;
  std::array<std::size_t, Q * C> cnt;
  for (std::size_t q = 0; q < Q; ++q)
    for (std::size_t c = 0; c < C; ++c) {
      s[q * C + c] = sum[c * gw + blocks[q]];
      cnt[q * C + c] = count[c * gw + blocks[q]];
    }
  for (std::size_t xo = 0; xo < b; ++xo) {
    for (std::size_t q = 0; q < Q; ++q) {
      const std::size_t x = blocks[q] * b + xo;
      if (!(mrow[x] < 0.2f)) continue;
      for (std::size_t c = 0; c < C; ++c) {
        const float v = rows[c][x];
        if (!std::isfinite(v)) continue;
        s[q * C + c] += v;
        ++cnt[q * C + c];
      }
    }
  }
  for (std::size_t q = 0; q < Q; ++q)
    for (std::size_t c = 0; c < C; ++c) {
      sum[c * gw + blocks[q]] = s[q * C + c];
      count[c * gw + blocks[q]] = cnt[q * C + c];
    }
}

/// add_plain_blocks over a list of blocks, Q at a time, then one at a time.
template <std::size_t C, std::size_t Q>
void add_plain_row(const float* const* rows, const float* mrow, std::span<const std::uint32_t> plain, std::size_t b,
                   std::size_t gw, double* sum, std::size_t* count) {
  std::size_t p = 0;
  for (; p + Q <= plain.size(); p += Q) add_plain_blocks<C, Q>(rows, mrow, plain.data() + p, b, gw, sum, count);
  for (; p < plain.size(); ++p) add_plain_blocks<C, 1>(rows, mrow, plain.data() + p, b, gw, sum, count);
}

/// The block means of `block_means` with the discs' pixels excluded as well,
/// for every channel in one pass. Each row of blocks is read row by row
/// across the picture, adding into per-block sums: every block still adds
/// its pixels row by row and left to right, so the sums are those of a
/// block-by-block walk. The channels of a row are summed together, so the
/// mask is read once.
void block_means_outside_discs(const ImageBuf& picture, std::size_t channels, std::span<const float> mask,
                               const BlockDiscs& discs, std::size_t width, std::size_t b, std::size_t gw,
                               std::size_t gh, std::span<const std::span<float>> out) {
  const std::size_t n_px = picture.plane_size();
  par::for_chunks(gh, 1, [&](std::size_t j0, std::size_t j1) {
    std::vector<double> sum(gw * channels);
    std::vector<std::size_t> count(gw * channels);
    std::vector<std::uint32_t> plain, with_discs;
    std::vector<const float*> rows(channels);
    for (std::size_t j = j0; j < j1; ++j) {
      std::fill(sum.begin(), sum.end(), 0.0);
      std::fill(count.begin(), count.end(), 0);
      plain.clear();
      with_discs.clear();
      for (std::size_t i = 0; i < gw; ++i)
        (discs.none_in(j * gw + i) ? plain : with_discs).push_back(static_cast<std::uint32_t>(i));
      for (std::size_t y = j * b; y < j * b + b; ++y) {
        const float* mrow = mask.data() + y * width;
        for (std::size_t c = 0; c < channels; ++c) rows[c] = picture.data.data() + c * n_px + y * width;
        // Channels in groups of up to three.
        for (std::size_t c0 = 0; c0 < channels; c0 += 3) {
          const std::size_t cn = std::min<std::size_t>(3, channels - c0);
          double* gsum = sum.data() + c0 * gw;
          std::size_t* gcount = count.data() + c0 * gw;
          if (cn == 3) add_plain_row<3, 2>(rows.data() + c0, mrow, plain, b, gw, gsum, gcount);
          else if (cn == 2) add_plain_row<2, 3>(rows.data() + c0, mrow, plain, b, gw, gsum, gcount);
          else add_plain_row<1, 6>(rows.data() + c0, mrow, plain, b, gw, gsum, gcount);
        }
        const auto py = static_cast<std::ptrdiff_t>(y);
        for (std::size_t c = 0; c < channels; ++c) {
          const float* row = rows[c];
          for (const std::uint32_t i : with_discs) {
            const std::size_t k = j * gw + i;
            const std::uint32_t d0 = discs.start[k], d1 = discs.start[k + 1];
            double s = sum[c * gw + i];
            std::size_t cnt = count[c * gw + i];
            for (std::size_t x = i * b; x < i * b + b; ++x) {
              const float v = row[x];
              if (!(mrow[x] < 0.2f) || !std::isfinite(v)) continue;
              bool in_disc = false;
              for (std::uint32_t t = d0; t < d1 && !in_disc; ++t) {
                const DiscBox& e = discs.boxes[discs.index[t]];
                const auto px = static_cast<std::ptrdiff_t>(x);
                if (px < e.x0 || px > e.x1 || py < e.y0 || py > e.y1) continue;
                const float dx = static_cast<float>(x) - e.disc.x, dy = static_cast<float>(y) - e.disc.y;
                in_disc = dx * dx + dy * dy <= e.disc.radius * e.disc.radius;
              }
              if (in_disc) continue;
              s += v;
              ++cnt;
            }
            sum[c * gw + i] = s;
            count[c * gw + i] = cnt;
          }
        }
      }
      for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t i = 0; i < gw; ++i) {
          const std::size_t cnt = count[c * gw + i];
          out[c][j * gw + i] = 4 * cnt >= b * b && cnt > 0
                                   ? static_cast<float>(sum[c * gw + i] / static_cast<double>(cnt))
                                   : std::numeric_limits<float>::quiet_NaN();
        }
    }
  });
}

/// The middle of nine values without NaN, by a fixed exchange network:
/// the value nth_element would place at position 4.
float median_of_nine(std::array<float, 9> p) {
  const auto sort2 = [&](std::size_t a, std::size_t b) {
    const float lo = std::min(p[a], p[b]), hi = std::max(p[a], p[b]);
    p[a] = lo;
    p[b] = hi;
  };
  sort2(1, 2), sort2(4, 5), sort2(7, 8), sort2(0, 1), sort2(3, 4), sort2(6, 7), sort2(1, 2), sort2(4, 5);
  sort2(7, 8), sort2(0, 3), sort2(5, 8), sort2(4, 7), sort2(3, 6), sort2(1, 4), sort2(2, 5), sort2(4, 7);
  sort2(4, 2), sort2(6, 4), sort2(4, 2);
  return p[4];
}

/// Fills the holes of a channel's block means, then takes the 3 x 3 median
/// and the 3 x 3 mean, in place; `spare` (as large) holds the passes'
/// copies and the median.
void channel_grid(std::span<float> g, std::span<float> spare, std::size_t gw, std::size_t gh) {
  // Hole filling from the finite neighbours, one ring per pass (none to do
  // when every block has its mean).
  const bool holes = !std::all_of(g.begin(), g.end(), [](float v) { return std::isfinite(v); });
  for (std::size_t pass = 0; holes && pass < gw + gh; ++pass) {
    const std::span<float> copy = spare;
    std::copy(g.begin(), g.end(), copy.begin());
    std::size_t left = 0;
    bool any_hole = false;
    for (std::size_t j = 0; j < gh; ++j)
      for (std::size_t i = 0; i < gw; ++i) {
        if (std::isfinite(copy[j * gw + i])) continue;
        any_hole = true;
        float sum = 0;
        std::size_t n = 0;
        for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
          for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
            const std::ptrdiff_t x = static_cast<std::ptrdiff_t>(i) + dx, y = static_cast<std::ptrdiff_t>(j) + dy;
            if (x < 0 || y < 0 || x >= static_cast<std::ptrdiff_t>(gw) || y >= static_cast<std::ptrdiff_t>(gh)) continue;
            const float v = copy[static_cast<std::size_t>(y) * gw + static_cast<std::size_t>(x)];
            if (std::isfinite(v)) {
              sum += v;
              ++n;
            }
          }
        if (n) g[j * gw + i] = sum / static_cast<float>(n);
        else ++left;
      }
    if (!any_hole || left == 0) break;
  }
  for (float& v : g)
    if (!std::isfinite(v)) v = 0.0f;
  // 3 x 3 median, then 3 x 3 mean, edges replicated.
  const std::span<float> med = spare;
  par::for_rows(gh, gw * 9, [&](std::size_t j0, std::size_t j1) {
  for (std::size_t j = j0; j < j1; ++j)
    for (std::size_t i = 0; i < gw; ++i) {
      std::array<float, 9> v{};
      std::size_t k = 0;
      for (std::ptrdiff_t dy = -1; dy <= 1; ++dy)
        for (std::ptrdiff_t dx = -1; dx <= 1; ++dx) {
          const auto x = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(i) + dx, 0, static_cast<std::ptrdiff_t>(gw) - 1));
          const auto y = static_cast<std::size_t>(
              std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(j) + dy, 0, static_cast<std::ptrdiff_t>(gh) - 1));
          v[k++] = g[y * gw + x];
        }
      med[j * gw + i] = median_of_nine(v);
    }
  });
  box_mean_into(med, gw, gh, 1, g);
}

/// The working storage of one lift, all cut from one block: the grids, the
/// copies the statistics reorder, the lists they pick from and the apply's
/// tables.
struct LiftParts {
  std::span<float> grids;           ///< channels x n: block means, then channel grids, then lift grids
  std::span<float> spare;           ///< channels x n: the channel filters' copies, then the emission box mean
  std::span<float> lum;             ///< n
  std::span<float> rank_copy;       ///< n: what the statistics reorder
  std::span<float> picked;          ///< n: deviations below the sky; later the emission rises
  std::span<float> weight, smooth;  ///< n each
  std::span<float> above_sky;       ///< n: the lifted cells' luminance above the sky
  std::span<float> emission_x, emission_z;  ///< n each, in emission mode only
  std::span<std::size_t> lifted;            ///< n, in emission mode only
  std::span<std::uint32_t> disc_start, disc_fill;  ///< n + 1 and n, when a disc reaches the picture
  std::span<std::size_t> cx0, cx1;                 ///< w each
  std::span<float> ctx, row_ty;                    ///< w, h
  std::span<std::size_t> run_start;                ///< h + 1

  LiftParts(Carver& c, std::size_t channels, std::size_t n, std::size_t w, std::size_t h, bool emission,
            bool with_discs)
      : grids(c.take<float>(channels * n)),
        spare(c.take<float>(channels * n)),
        lum(c.take<float>(n)),
        rank_copy(c.take<float>(n)),
        picked(c.take<float>(n)),
        weight(c.take<float>(n)),
        smooth(c.take<float>(n)),
        above_sky(c.take<float>(n)),
        emission_x(c.take<float>(emission ? n : 0)),
        emission_z(c.take<float>(emission ? n : 0)),
        lifted(c.take<std::size_t>(emission ? n : 0)),
        disc_start(c.take<std::uint32_t>(with_discs ? n + 1 : 0)),
        disc_fill(c.take<std::uint32_t>(with_discs ? n : 0)),
        cx0(c.take<std::size_t>(w)),
        cx1(c.take<std::size_t>(w)),
        ctx(c.take<float>(w)),
        row_ty(c.take<float>(h)),
        run_start(c.take<std::size_t>(h + 1)) {}
};

}  // namespace

std::optional<FaintLiftReport> lift_faint_nebula(ImageBuf& picture, std::span<const float> star_mask,
                                                 std::span<const StarDisc> discs, bool fill, bool emission_flag,
                                                 const FaintLiftOptions& o) {
  const std::size_t w = picture.width, h = picture.height, n_px = picture.plane_size();
  const std::size_t channels = n_px ? std::min(picture.channels, picture.data.size() / n_px) : 0;
  if (w < 64 || h < 64 || star_mask.size() != n_px || channels == 0) return std::nullopt;
  const std::size_t b = block_side(w, h), gw = w / b, gh = h / b, n = gw * gh;
  if (gw < 16 || gh < 16) return std::nullopt;

  // The discs are tested per block rather than painted into a copy of the
  // star mask: the same pixels are left out, and the picture and the mask
  // are each read once per channel.
  BlockDiscs block_discs(discs, w, h);
  const bool colour = channels >= 3;
  const bool emission = emission_flag && colour;
  // Every grid and list of the lift comes from one block (see ScratchBlock).
  const auto lay_out = [&](Carver& c) { return LiftParts(c, channels, n, w, h, emission, !block_discs.boxes.empty()); };
  Carver measure;
  (void)lay_out(measure);
  const ScratchBlock block(measure.used());
  Carver carve(block.data());
  const LiftParts parts = lay_out(carve);
  if (!block_discs.boxes.empty()) block_discs.list_per_block(b, gw, gh, parts.disc_start, parts.disc_fill);

  std::vector<std::span<float>> g(channels), spare(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    g[c] = parts.grids.subspan(c * n, n);
    spare[c] = parts.spare.subspan(c * n, n);
  }
  block_means_outside_discs(picture, channels, star_mask, block_discs, w, b, gw, gh, g);
  // The channels' grids are independent of each other.
  par::for_each_index(channels, [&](std::size_t c) { channel_grid(g[c], spare[c], gw, gh); });
  Ranks ranks(parts.rank_copy);
  const std::span<float> lum = parts.lum;
  for (std::size_t k = 0; k < n; ++k)
    lum[k] = colour ? 0.2126f * g[0][k] + 0.7152f * g[1][k] + 0.0722f * g[2][k] : g[0][k];

  const float sky = fill ? ranks.at_quantile(lum, 0.1f) : ranks.middle(lum);
  std::size_t below_sky = 0;
  for (const float l : lum)
    if (l <= sky) parts.picked[below_sky++] = sky - l;
  if (below_sky < 64) return std::nullopt;
  const float sigma = std::max(1.4826f * ranks.middle(parts.picked.first(below_sky)), 1e-5f);

  std::vector<float> sky_c(channels);
  for (std::size_t c = 0; c < channels; ++c) {
    if (fill) {
      double sum = 0;
      std::size_t count = 0;
      for (std::size_t k = 0; k < n; ++k)
        if (lum[k] <= sky) {
          sum += g[c][k];
          ++count;
        }
      sky_c[c] = static_cast<float>(sum / static_cast<double>(std::max<std::size_t>(count, 1)));
    } else {
      sky_c[c] = ranks.middle(g[c]);
    }
  }

  const std::span<float> e = parts.emission_z;  // emission mode only
  if (emission) {
    const std::span<float> x = parts.emission_x;
    for (std::size_t k = 0; k < n; ++k) x[k] = g[0][k] - 0.5f * (g[1][k] + g[2][k]);
    const float mx = ranks.middle(x);
    std::size_t m = 0;
    for (const float v : x)
      if (v <= mx) parts.picked[m++] = mx - v;
    const float sx = m == 0 ? 1e-6f : std::max(1.4826f * ranks.middle(parts.picked.first(m)), 1e-6f);
    for (std::size_t k = 0; k < n; ++k) e[k] = g[0][k] > sky_c[0] ? (x[k] - mx) / sx : 0.0f;
  }

  std::span<float> wgt = parts.weight;
  for (std::size_t k = 0; k < n; ++k) {
    float z = (lum[k] - sky) / sigma;
    if (emission) z = std::max(z, e[k] / 1.5f);
    const float t = num::clamp((z - o.z_start) / std::max(o.z_full - o.z_start, 1e-6f), 0.0f, 1.0f);
    float wk = smoothstep01(t);
    if (wk > 0 && fill && colour) {
      const float d0 = g[0][k] - sky_c[0], d1 = g[1][k] - sky_c[1], d2 = g[2][k] - sky_c[2];
      const float m = (d0 + d1 + d2) / 3.0f;
      const float ex = m > 0 ? (d0 - 0.5f * (d1 + d2)) / m - 0.1f : -0.1f;
      const float u = num::clamp(ex / 0.3f, 0.0f, 1.0f);
      wk *= smoothstep01(u);
    }
    wgt[k] = wk;
  }
  std::span<float> w2 = parts.smooth;
  box_mean_into(wgt, gw, gh, 2, w2);
  box_mean_into(w2, gw, gh, 2, wgt);
  std::swap(w2, wgt);
  // The lifted cells' luminance above the sky (and, in emission mode, the cells).
  std::size_t lifted_cells = 0;
  for (std::size_t k = 0; k < n; ++k)
    if (w2[k] > 0.5f) {
      parts.above_sky[lifted_cells] = lum[k] - sky;
      if (emission) parts.lifted[lifted_cells] = k;
      ++lifted_cells;
    }
  const std::span<const float> v = parts.above_sky.first(lifted_cells);
  const float area = static_cast<float>(v.size()) / static_cast<float>(n);

  if (const char* path = std::getenv("NIGHTLOOM_DIAG_LIFTMAP")) {
    std::ofstream out(path, std::ios::binary);
    out << fmt::format("P5 {} {} 255\n", gw, gh);
    for (const float x : w2)
      out.put(static_cast<char>(std::min(255.0f, std::floor(num::clamp(x, 0.0f, 1.0f) * 255.0f))));
  }
  if (std::getenv("NIGHTLOOM_DIAG_STATS"))
    std::fputs(fmt::format("faint lift grid {}x{} bin {}: sky {:.4f} sigma {:.5f} area {:.4f} level {:.4f}\n", gw, gh,
                           b, sky, sigma, area, ranks.at_quantile(v, 0.9f))
                   .c_str(),
               stderr);

  if (area < 0.001f) return std::nullopt;
  const float q = fill ? 0.75f : 0.9f;
  const float level = ranks.at_quantile(v, q);
  float l2 = level;
  if (emission) {
    const std::span<float> rise = parts.picked.first(lifted_cells);
    for (std::size_t i = 0; i < lifted_cells; ++i) {
      const std::size_t k = parts.lifted[i];
      rise[i] = std::max({g[0][k] - sky_c[0], g[1][k] - sky_c[1], g[2][k] - sky_c[2]});
    }
    l2 = ranks.at_quantile(rise, q);
  }
  if (!(l2 > 0.0f)) return std::nullopt;
  float gain = level > 0 ? num::clamp(o.target_level / level, 1.0f, o.max_gain) : o.max_gain;
  if (emission && l2 * gain < 0.1f) gain = num::clamp(0.1f / l2, gain, 9.0f);

  if (!(gain > 1.0001f)) {
    if (emission) return FaintLiftReport{1.0f, area, l2, b, l2};
    return std::nullopt;
  }
  const float headroom = std::max(1.0f - sky, 0.001f);
  // The bilinear weights depend on the column or the row only: tabulated
  // once, so the apply reads each pixel once and the grid rows it needs.
  // Each value is the same expression sample_grid_bilinear evaluates.
  const std::span<std::size_t> cx0 = parts.cx0, cx1 = parts.cx1;
  const std::span<float> ctx = parts.ctx;
  const float bf = static_cast<float>(b);
  for (std::size_t x = 0; x < w; ++x) {
    const float fx = num::clamp((static_cast<float>(x) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gw - 1));
    cx0[x] = static_cast<std::size_t>(fx);
    cx1[x] = std::min(cx0[x] + 1, gw - 1);
    ctx[x] = fx - static_cast<float>(cx0[x]);
  }
  // Each channel's lift grid is written over its channel grid, which is not
  // read again (in emission mode with a large gain, over the grid's 5 x 5
  // mean kept aside).
  const std::vector<std::span<float>>& a = g;
  par::for_each_index(channels, [&](std::size_t c) {
    std::span<const float> src = g[c];
    if (emission && gain > 3.0f) {
      box_mean_into(g[c], gw, gh, 2, spare[c]);
      src = spare[c];
    }
    for (std::size_t k = 0; k < n; ++k) a[c][k] = (src[k] - sky_c[c]) * (gain - 1.0f) * w2[k];
  });
  // The rows that read the same two grid rows form one run: the horizontal
  // halves of their bilinear samples are formed once per run and channel,
  // and the per-pixel sum is the same expression.
  const std::span<std::size_t> run_start = parts.run_start;
  const std::span<float> row_ty = parts.row_ty;
  std::size_t runs = 0;
  std::size_t last = static_cast<std::size_t>(-1);
  for (std::size_t y = 0; y < h; ++y) {
    const float fy = num::clamp((static_cast<float>(y) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gh - 1));
    const auto iy = static_cast<std::size_t>(fy);
    row_ty[y] = fy - static_cast<float>(iy);
    if (iy != last) run_start[runs++] = y;
    last = iy;
  }
  run_start[runs] = h;
  par::for_chunks(runs, 1, [&](std::size_t r0, std::size_t r1) {
    util::OverwriteVector<float> t0(w), t1(w);
    for (std::size_t run = r0; run < r1; ++run) {
      const std::size_t y0 = run_start[run], y1 = run_start[run + 1];
      const float fy0 = num::clamp((static_cast<float>(y0) + 0.5f) / bf - 0.5f, 0.0f, static_cast<float>(gh - 1));
      const auto iy = static_cast<std::size_t>(fy0);
      const std::size_t iy1 = std::min(iy + 1, gh - 1);
      for (std::size_t c = 0; c < channels; ++c) {
        const float* r0row = a[c].data() + iy * gw;
        const float* r1row = a[c].data() + iy1 * gw;
        // Where both halves are 0 the amount is 0 and the pixel keeps its
        // value: only the columns from the first to the last non-zero half
        // are read and written (none where the run lifts nothing).
        std::size_t x_lo = w, x_hi = 0;
        for (std::size_t x = 0; x < w; ++x) {
          const float tx = ctx[x];
          t0[x] = (1 - tx) * r0row[cx0[x]] + tx * r0row[cx1[x]];
          t1[x] = (1 - tx) * r1row[cx0[x]] + tx * r1row[cx1[x]];
          if (t0[x] != 0.0f || t1[x] != 0.0f) {
            x_lo = std::min(x_lo, x);
            x_hi = x + 1;
          }
        }
        float* plane = picture.data.data() + c * n_px;
        for (std::size_t y = y0; y < y1 && x_lo < x_hi; ++y) {
          const float ty = row_ty[y];
          const float uy = 1 - ty;
          float* row = plane + y * w;
          for (std::size_t x = x_lo; x < x_hi; ++x) {
            const float amount = uy * t0[x] + ty * t1[x];
            const float v = row[x];
            const float lifted = std::max(v + amount * std::max(1.0f - v, 0.0f) / headroom, 0.0f);
            row[x] = amount == 0.0f ? v : lifted;
          }
        }
      }
    }
  });
  return FaintLiftReport{gain, area, l2, b, l2 * gain};
}

}  // namespace nightloom::faintlift
