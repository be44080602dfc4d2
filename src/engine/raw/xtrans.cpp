/*
 * Turns a decoded mosaic with a repeating colour cell into a three-plane image. Samples are first
 * scaled to 0..1 by one black and white level, then each missing colour becomes a
 * distance-weighted mean over the smallest window, up to 7 x 7, that holds it. Away from the edges
 * the contributing positions depend only on the place within the cell, so they are tabulated once
 * and shared by the rows; near the edges they are searched per pixel. The finished planes are
 * cropped and the metadata adjusted to match.
 */
#include "engine/raw/xtrans.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "raw/raw.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::xtrans {
namespace {

// Sets both the widest search and the margin inside which the tabulated taps may be used without
// bounds checks.
constexpr int max_radius = 3;
constexpr int window = 2 * max_radius + 1;

/// 1 / sqrt(dx^2 + dy^2) for every offset of the 7 x 7 window (0 at the centre).
struct Weights {
  std::array<float, window * window> w{};
  Weights() {
    for (int dy = -max_radius; dy <= max_radius; ++dy) {
      for (int dx = -max_radius; dx <= max_radius; ++dx) {
        if (dx == 0 && dy == 0) continue;
        // Row-major index with both offsets moved to start at 0: dy = -1, dx = 2 lands on 2 x 7 +
        // 5 = 19 and holds 1 / sqrt(5), about 0.447.
        w[static_cast<std::size_t>((dy + max_radius) * window + dx + max_radius)] =
            1.0f / std::sqrt(static_cast<float>(dx * dx + dy * dy));
      }
    }
  }
  [[nodiscard]] float at(int dy, int dx) const noexcept {
    return w[static_cast<std::size_t>((dy + max_radius) * window + dx + max_radius)];
  }
};

const Weights& weights() {
  // A function-local static is initialised once even when several threads arrive together, and it
  // is only read afterwards.
  static const Weights table;
  return table;
}

// Codes above 2 share the blue plane with code 2.
int plane_of(int code) noexcept { return code >= 2 ? 2 : code; }

/// v + d for a position known to stay inside the image.
std::size_t shifted(std::size_t v, int d) noexcept {
  return static_cast<std::size_t>(static_cast<long long>(v) + d);
}

}  // namespace

namespace {

/// The value of colour k at (x, y) by the widening search, for any pixel.
float search_colour(std::span<const float> mosaic, const raw::ColourFilter& filter,
                    std::size_t width, std::size_t height, std::size_t y, std::size_t x, int k) {
  const Weights& wt = weights();
  // Signed copies, so that a position left of or above the image is negative and can be tested.
  const auto iy = static_cast<long long>(y);
  const auto ix = static_cast<long long>(x);
  const auto ih = static_cast<long long>(height);
  const auto iw = static_cast<long long>(width);
  // Each radius rescans the full square, but the inner part is known to lack the colour, or the
  // search would have ended there. Only the new ring contributes.
  for (int r = 1; r <= max_radius; ++r) {
    float sum_w = 0.0f;
    float sum_v = 0.0f;
    for (int dy = -r; dy <= r; ++dy) {
      const long long yy = iy + dy;
      if (yy < 0 || yy >= ih) continue;
      for (int dx = -r; dx <= r; ++dx) {
        if (dx == 0 && dy == 0) continue;
        const long long xx = ix + dx;
        if (xx < 0 || xx >= iw) continue;
        const auto uy = static_cast<std::size_t>(yy);
        const auto ux = static_cast<std::size_t>(xx);
        if (plane_of(filter.colour_at(uy, ux)) != k) continue;
        const float w = wt.at(dy, dx);
        sum_w += w;
        sum_v += w * mosaic[uy * width + ux];
      }
    }
    // A neighbour of 0.2 at distance 1 and one of 0.4 on the diagonal (weight 0.707) give 0.483 /
    // 1.707, about 0.283. Dividing by the weights found also makes up for positions cut off by an
    // edge.
    if (sum_w > 0.0f) return sum_v / sum_w;
  }
  // No sample of this colour within three pixels.
  return 0.0f;
}

/// For a pixel at least three pixels inside the image: per cell phase and
/// colour, the taps of the first window that holds the colour, in the order
/// the search visits them (so the sums come out bit-identical).
struct PhaseTaps {
  struct Tap {
    int dy, dx;
    float w;
  };
  std::size_t rows = 0, cols = 0;
  std::vector<std::array<std::vector<Tap>, 3>> taps;  ///< per phase, per colour
  std::vector<int> own;                               ///< per phase

  explicit PhaseTaps(const raw::ColourFilter& f) : rows(f.cell_rows), cols(f.cell_cols) {
    const Weights& wt = weights();
    taps.resize(rows * cols);
    own.resize(rows * cols);
    // Phases are evaluated at a position far from the edges with the same phase.
    const std::size_t base_y = rows * max_radius, base_x = cols * max_radius;
    for (std::size_t py = 0; py < rows; ++py) {
      for (std::size_t px = 0; px < cols; ++px) {
        // The base is a multiple of the cell size, which keeps the phase, and at least 3, so y +
        // dy and x + dx stay non-negative.
        const std::size_t y = base_y + py, x = base_x + px;
        const std::size_t phase = py * cols + px;
        own[phase] = plane_of(f.colour_at(y, x));
        for (int k = 0; k < 3; ++k) {
          // Widening stops once a radius has filled the list. A colour absent even at radius 3
          // leaves it empty, which interpolation turns into 0, as the search does.
          for (int r = 1; r <= max_radius && taps[phase][static_cast<std::size_t>(k)].empty();
               ++r) {
            for (int dy = -r; dy <= r; ++dy) {
              for (int dx = -r; dx <= r; ++dx) {
                if (dx == 0 && dy == 0) continue;
                if (plane_of(f.colour_at(shifted(y, dy), shifted(x, dx))) != k) continue;
                taps[phase][static_cast<std::size_t>(k)].push_back({dy, dx, wt.at(dy, dx)});
              }
            }
          }
        }
      }
    }
  }
};

void interpolate_row_with(const PhaseTaps* phases, std::span<const float> mosaic,
                          const raw::ColourFilter& filter, std::size_t width, std::size_t height,
                          std::size_t y, std::span<float> red, std::span<float> green,
                          std::span<float> blue) {
  const std::array<std::span<float>, 3> out{red, green, blue};
  // A null table sends the whole row through the search. Otherwise three rows must exist on either
  // side, because the taps are read unchecked.
  const bool row_inside = phases != nullptr && y >= max_radius && y + max_radius < height;
  for (std::size_t x = 0; x < width; ++x) {
    if (row_inside && x >= max_radius && x + max_radius < width) {
      // With a 6 x 6 cell, y = 8 and x = 15 give 2 x 6 + 3 = 15, the same layout the table was
      // built with.
      const std::size_t phase = (y % phases->rows) * phases->cols + x % phases->cols;
      const int own = phases->own[phase];
      out[static_cast<std::size_t>(own)][x] = mosaic[y * width + x];
      for (int k = 0; k < 3; ++k) {
        if (k == own) continue;
        const auto& taps = phases->taps[phase][static_cast<std::size_t>(k)];
        float sum_w = 0.0f;
        float sum_v = 0.0f;
        for (const auto& t : taps) {
          sum_w += t.w;
          sum_v += t.w * mosaic[shifted(y, t.dy) * width + shifted(x, t.dx)];
        }
        out[static_cast<std::size_t>(k)][x] = sum_w > 0.0f ? sum_v / sum_w : 0.0f;
      }
      continue;
    }
    const int own = plane_of(filter.colour_at(y, x));
    out[static_cast<std::size_t>(own)][x] = mosaic[y * width + x];
    for (int k = 0; k < 3; ++k) {
      if (k != own)
        out[static_cast<std::size_t>(k)][x] = search_colour(mosaic, filter, width, height, y, x, k);
    }
  }
}

}  // namespace

void interpolate_row(std::span<const float> mosaic, const raw::ColourFilter& filter,
                     std::size_t width, std::size_t height, std::size_t y, std::span<float> red,
                     std::span<float> green, std::span<float> blue) {
  // Without a table a single row needs no setup, at the price of a search per missing colour.
  interpolate_row_with(nullptr, mosaic, filter, width, height, y, red, green, blue);
}

std::expected<raw::RawFrame, raw::RawError> demosaic(const raw::DecodedRaw& decoded,
                                                     const std::string& path) {
  const std::size_t w = decoded.width;
  const std::size_t h = decoded.height;
  // Dividing the sample count avoids overflow in w * h, and the zero test on w must come first.
  // For a 6 x 6 frame 35 samples give 5, less than 6, and are refused.
  if (w == 0 || h == 0 || !decoded.cfa || decoded.sample_count() / w < h) {
    return std::unexpected(raw::RawError::no_pixels());
  }
  const raw::CellLevels levels = raw::cell_levels(decoded);
  // One level pair for the whole mosaic: the first black and white level.
  const float black =
      decoded.black_levels.empty() ? 0.0f : decoded.black_levels.front().value_f32();
  const float white = decoded.white_levels.empty()
                          ? levels.white[0]
                          : static_cast<float>(decoded.white_levels.front());
  // At least 1, so equal or reversed levels cannot divide by zero or flip the sign. With black 100
  // and white 1100 a sample of 600 becomes 0.5, and one of 50 is clamped to 0.
  const float range = std::max(white - black, 1.0f);
  std::vector<float> mosaic(w * h);
  std::visit(
      [&](const auto& s) {
        par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
          for (std::size_t i = y0 * w; i < y1 * w; ++i) {
            mosaic[i] = num::clamp((static_cast<float>(s[i]) - black) / range, 0.0f, 1.0f);
          }
        });
      },
      decoded.samples);

  ImageBuf planes(w, h, 3);
  const raw::ColourFilter& filter = *decoded.cfa;
  // Built before the rows are handed out and only read by them.
  const PhaseTaps phases(filter);
  // Rows can run in any order: each writes its own slice of the three planes, while its reads
  // reach up to three rows away in the mosaic, which must be complete by now.
  par::for_each_index(h, [&](std::size_t y) {
    interpolate_row_with(&phases, mosaic, filter, w, h, y, planes.plane_mut(0).subspan(y * w, w),
                         planes.plane_mut(1).subspan(y * w, w),
                         planes.plane_mut(2).subspan(y * w, w));
  });

  raw::RawFrame frame{raw::meta_from_raw(path, decoded, std::nullopt),
                      raw::crop_to_active_area(std::move(planes), decoded), std::nullopt};
  // Cropping may have changed the size, so the metadata takes it from the final image and no
  // longer describes a mosaic.
  frame.meta.width = frame.image.width;
  frame.meta.height = frame.image.height;
  frame.meta.channels = 3;
  frame.meta.is_cfa = false;
  return frame;
}

}  // namespace nightloom::xtrans
