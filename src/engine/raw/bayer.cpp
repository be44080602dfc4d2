/*
 * Finds which colour each mosaic sample carries and fills in the two it lacks. A pattern is parsed
 * from text or header cards, then shifted for row order and origin offsets; from there the parity
 * of column and row selects the colour. Both demosaicing routines rely on that one lookup, so a
 * wrong cell swaps colours across the picture. The gradient routine falls back on the bilinear
 * fill wherever its wider kernel would leave the image.
 */
#include "engine/raw/bayer.hpp"

#include <array>
#include <cmath>

#include "fits/header.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

// Colours of the cell entries (row 0 col 0, row 0 col 1, row 1 col 0, row 1 col 1).
constexpr std::array<std::array<int, 4>, 4> kCell = {{
    {0, 1, 1, 2},  // RGGB
    {2, 1, 1, 0},  // BGGR
    {1, 0, 2, 1},  // GRBG
    {1, 2, 0, 1},  // GBRG
}};

// The position in this list is the enum value, as in kCell; parse casts the index straight to
// Value, so all three orders must agree.
constexpr std::array<std::string_view, 4> kNames = {"RGGB", "BGGR", "GRBG", "GBRG"};

}  // namespace

std::optional<CfaPattern> CfaPattern::parse(std::string_view text) {
  const std::string up = fits::ascii_upper(fits::unquote(text));
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (up == kNames[i]) return CfaPattern{static_cast<Value>(i)};
  }
  return std::nullopt;
}

std::string_view CfaPattern::name() const noexcept { return kNames[value]; }

int CfaPattern::colour_at(std::size_t x, std::size_t y) const noexcept {
  // The parities form the index 2 x row + column: GRBG at x = 3, y = 2 gives 1, and kCell[2][1] is
  // 0, red.
  return kCell[value][((y & 1U) << 1U) | (x & 1U)];
}

CfaPattern CfaPattern::shifted_column() const noexcept {
  // Indexed by the current value. Dropping the first column of RG/GB leaves GR/BG, hence RGGB to
  // GRBG; a second shift restores the start.
  static constexpr std::array<Value, 4> swap = {GRBG, GBRG, RGGB, BGGR};
  return {swap[value]};
}

CfaPattern CfaPattern::shifted_row() const noexcept {
  static constexpr std::array<Value, 4> swap = {GBRG, GRBG, BGGR, RGGB};
  return {swap[value]};
}

namespace bayer {

std::optional<CfaPattern> cfa_from_header(const FitsHeader& header) {
  const auto text = header.get_string({"BAYERPAT", "BAYERPATTERN", "COLORTYP"});
  if (!text) return std::nullopt;
  auto pattern = CfaPattern::parse(*text);
  if (!pattern) return std::nullopt;

  bool shift_row = false;
  bool shift_col = false;
  if (const auto order = header.get_string({"ROWORDER"})) {
    const std::string up = fits::ascii_upper(*order);
    const auto rows = header.get_f64({"NAXIS2"});
    const std::int64_t height = rows ? num::round_sat<std::int64_t>(*rows) : 0;
    // With 4 rows the stored first row is picture row 3, of odd parity, so the cell moves; with 5
    // it is row 4 and parity stays. A missing NAXIS2 counts as 0, thus even. Toggling lets an odd
    // YBAYROFF cancel this shift.
    if (up.find("BOTTOM") != std::string::npos && height % 2 == 0) shift_row = !shift_row;
  }
  // Comparing with 0 also catches negative odd offsets, since -3 % 2 is -1.
  if (const auto y = header.get_f64({"YBAYROFF"}); y && num::round_sat<std::int64_t>(*y) % 2 != 0) {
    shift_row = !shift_row;
  }
  if (const auto x = header.get_f64({"XBAYROFF"}); x && num::round_sat<std::int64_t>(*x) % 2 != 0) {
    shift_col = !shift_col;
  }
  if (shift_row) pattern = pattern->shifted_row();
  if (shift_col) pattern = pattern->shifted_column();
  return pattern;
}

namespace {

/// Bilinear fill of the two missing colours at (x, y): the mean of the
/// neighbours of that colour inside the image, or the own sample.
inline void bilinear_pixel(const float* s, std::size_t w, std::size_t h, CfaPattern p,
                           std::size_t x, std::size_t y, float out[3]) {
  const float own = s[y * w + x];
  const int c = p.colour_at(x, y);
  float sum[3] = {0.0f, 0.0f, 0.0f};
  int count[3] = {0, 0, 0};
  // These bounds cut the window at the edges: the corner of an RGGB image averages two greens and
  // one blue, an interior red pixel four of each.
  const std::size_t y0 = y > 0 ? y - 1 : 0, y1 = y + 1 < h ? y + 1 : y;
  const std::size_t x0 = x > 0 ? x - 1 : 0, x1 = x + 1 < w ? x + 1 : x;
  for (std::size_t yy = y0; yy <= y1; ++yy) {
    for (std::size_t xx = x0; xx <= x1; ++xx) {
      if (yy == y && xx == x) continue;
      const int k = p.colour_at(xx, yy);
      sum[k] += s[yy * w + xx];
      ++count[k];
    }
  }
  for (int k = 0; k < 3; ++k) {
    if (k == c)
      out[k] = own;
    else
      out[k] = count[k] > 0 ? sum[k] / static_cast<float>(count[k]) : own;
  }
}

/// Values the gradient-corrected weights produce: below 0 and NaN become 0.
inline float non_negative(float v) noexcept { return v > 0.0f ? v : 0.0f; }

}  // namespace

ImageBuf debayer_bilinear(std::span<const float> samples, std::size_t width, std::size_t height,
                          CfaPattern pattern) {
  ImageBuf out(width, height, 3);
  if (samples.size() != width * height) return out;
  const std::size_t plane = width * height;
  float v[3];
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      bilinear_pixel(samples.data(), width, height, pattern, x, y, v);
      const std::size_t i = y * width + x;
      out.data[i] = v[0];
      out.data[plane + i] = v[1];
      out.data[2 * plane + i] = v[2];
    }
  }
  return out;
}

ImageBuf debayer_gradient_par(std::span<const float> samples, std::size_t width, std::size_t height,
                              CfaPattern pattern) {
  ImageBuf out(width, height, 3);
  if (samples.size() != width * height) return out;
  const std::size_t plane = width * height;
  const float* s = samples.data();
  float* r_plane = out.data.data();
  float* g_plane = r_plane + plane;
  float* b_plane = g_plane + plane;
  float* planes[3] = {r_plane, g_plane, b_plane};
  const std::size_t w = width;

  // Each band writes only its own rows of the three planes.
  par::for_rows(height, width, [&](std::size_t y_begin, std::size_t y_end) {
    float v[3];
    for (std::size_t y = y_begin; y < y_end; ++y) {
      // The kernel reaches two samples each way. Adding to y avoids the unsigned wrap-around of
      // height - 2 on tiny images; below five rows or columns every pixel is bilinear.
      const bool border_row = y < 2 || y + 2 >= height;
      for (std::size_t x = 0; x < width; ++x) {
        const std::size_t i = y * w + x;
        if (border_row || x < 2 || x + 2 >= width) {
          bilinear_pixel(s, width, height, pattern, x, y, v);
          r_plane[i] = v[0];
          g_plane[i] = v[1];
          b_plane[i] = v[2];
          continue;
        }
        const float c = s[i];
        const int own = pattern.colour_at(x, y);
        planes[own][i] = c;
        const float d4 = ((s[i - w - 1] + s[i - w + 1]) + s[i + w - 1]) + s[i + w + 1];
        // At red or blue, n4 sums greens, d4 the opposite colour and f4 the own colour two steps
        // away; k is the sample's excess over the f4 mean. With c = 0.5, f4 = 1.6 and n4 = 1.2, k
        // is 0.1 and green becomes 0.3 + 0.05 = 0.35.
        if (own != 1) {
          const float n4 = ((s[i - 1] + s[i + 1]) + s[i - w]) + s[i + w];
          const float f4 = ((s[i - 2] + s[i + 2]) + s[i - 2 * w]) + s[i + 2 * w];
          const float k = c - 0.25f * f4;
          g_plane[i] = non_negative(0.25f * n4 + 0.5f * k);
          // 2 - own turns red 0 into blue 2 and back.
          planes[2 - own][i] = non_negative(0.25f * d4 + 0.75f * k);
          continue;
        }
        // Green pixel: the row holds one of red/blue, the column the other.
        const float row_a2 = s[i - 1] + s[i + 1];
        const float col_a2 = s[i - w] + s[i + w];
        const float row_f = s[i - 2] + s[i + 2];
        const float col_f = s[i - 2 * w] + s[i + 2 * w];
        // The correction's weights cancel, 5 - 4 - 2 + 1 = 0, so a flat area keeps its value.
        const float five_c = 5.0f * c;
        const float along_row =
            non_negative(0.5f * row_a2 + 0.125f * (((five_c - d4) - row_f) + 0.5f * col_f));
        const float along_col =
            non_negative(0.5f * col_a2 + 0.125f * (((five_c - d4) - col_f) + 0.5f * row_f));
        // Left and right neighbours share a colour, so x + 1 decides for the row and the column
        // gets the other.
        const int row_colour = pattern.colour_at(x + 1, y);
        planes[row_colour][i] = along_row;
        planes[2 - row_colour][i] = along_col;
      }
    }
  });
  return out;
}

}  // namespace bayer
}  // namespace nightloom
