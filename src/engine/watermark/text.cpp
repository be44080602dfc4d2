#include "engine/watermark/text.hpp"

#include <cmath>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#include "util/numeric.hpp"

namespace nightloom::watermark {

namespace {

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

/// Decodes one scalar value at `at`; advances `at`. Invalid bytes give U+FFFD
/// and advance by one.
char32_t next_scalar(std::string_view s, std::size_t& at) {
  const auto b0 = static_cast<unsigned char>(s[at]);
  if (b0 < 0x80) {
    ++at;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++at;
    return 0xFFFD;
  }
  if (at + len > s.size()) {
    ++at;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) {
      ++at;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += len;
  return c;
}

}  // namespace

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(next_scalar(text, at));
  return out;
}

std::string_view trim_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t at = begin;
    if (!is_space(next_scalar(text, at))) break;
    begin = at;
  }
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    const char32_t c = next_scalar(text, at);
    if (!is_space(c)) end = at;
  }
  return text.substr(begin, end - begin);
}

LaidOutLine layout_line(const LabelFont& font, std::string_view text, float size_px) {
  LaidOutLine line;
  const float k = size_px / (font.ascender() - font.descender());
  float pen = 0.0f;
  std::uint16_t previous = 0;
  bool first = true;
  for (const char32_t c : decode_utf8(text)) {
    const std::uint16_t g = font.glyph_for(c);
    if (!first) pen += font.kerning(previous, g) * k;
    line.glyphs.push_back(PlacedGlyph{size_px, size_px, pen, 0.0f, g});
    pen += font.advance(g) * k;
    previous = g;
    first = false;
  }
  line.width = pen;
  return line;
}

void draw_line(ImageBuf& image, const LabelFont& font, const LaidOutLine& line, float x0, float y0,
               std::span<const TextPass> passes) {
  if (line.glyphs.empty() || image.width == 0 || image.height == 0) return;
  const std::size_t planes = std::min<std::size_t>(image.channels, 3);
  const auto width = static_cast<std::int64_t>(image.width);
  const auto height = static_cast<std::int64_t>(image.height);
  std::vector<unsigned char> coverage;
  std::vector<FT_Vector> points;

  for (const TextPass& pass : passes) {
    for (const PlacedGlyph& pg : line.glyphs) {
      GlyphBox box;
      const FT_Outline* outline = font.outline(pg.glyph, box);
      if (outline == nullptr) continue;  // no contours (a space)
      const float k = pg.scale_x / (font.ascender() - font.descender());
      const float ox = x0 + pg.x + pass.dx;
      const float oy = y0 + pg.y + pass.dy;
      const float whole_x = std::trunc(ox), whole_y = std::trunc(oy);
      const float frac_x = ox - whole_x, frac_y = oy - whole_y;
      const float left_off = std::floor(frac_x + box.x_min * k);
      const float top_off = std::floor(frac_y - box.y_max * k);
      const auto left = num::sat_cast<std::int64_t>(whole_x + left_off);
      const auto right = num::sat_cast<std::int64_t>(whole_x + std::ceil(frac_x + box.x_max * k));
      const auto top = num::sat_cast<std::int64_t>(whole_y + top_off);
      const auto bottom = num::sat_cast<std::int64_t>(whole_y + std::ceil(frac_y - box.y_min * k));
      const std::int64_t bw = right - left, bh = bottom - top;
      if (bw <= 0 || bh <= 0) continue;
      // Nothing of the box inside the picture: skip the rasterising.
      if (right <= 0 || bottom <= 0 || left >= width || top >= height) continue;
      if (bw > 1 << 15 || bh > 1 << 15) continue;  // beyond FreeType's raster limits

      // The outline in the box's 26.6 coordinates, y up from the box bottom.
      points.resize(static_cast<std::size_t>(outline->n_points));
      for (std::size_t i = 0; i < points.size(); ++i) {
        const float fx = static_cast<float>(outline->points[i].x);
        const float fy = static_cast<float>(outline->points[i].y);
        const float px = frac_x + fx * k - left_off;
        const float py_down = frac_y - fy * k - top_off;
        const float py_up = static_cast<float>(bh) - py_down;
        points[i].x = static_cast<FT_Pos>(std::lround(px * 64.0f));
        points[i].y = static_cast<FT_Pos>(std::lround(py_up * 64.0f));
      }
      FT_Outline scaled = *outline;
      scaled.points = points.data();

      coverage.assign(static_cast<std::size_t>(bw * bh), 0);
      FT_Bitmap bitmap{};
      bitmap.rows = static_cast<unsigned>(bh);
      bitmap.width = static_cast<unsigned>(bw);
      bitmap.pitch = static_cast<int>(bw);
      bitmap.buffer = coverage.data();
      bitmap.num_grays = 256;
      bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
      if (FT_Outline_Get_Bitmap(static_cast<FT_Library>(font.library()), &scaled, &bitmap) != 0) continue;

      for (std::int64_t r = 0; r < bh; ++r) {
        const std::int64_t y = top + r;
        if (y < 0 || y >= height) continue;
        const unsigned char* cov = coverage.data() + r * bw;
        for (std::int64_t c = 0; c < bw; ++c) {
          const std::int64_t x = left + c;
          if (x < 0 || x >= width || cov[c] == 0) continue;
          const float a = num::clamp(pass.alpha * (static_cast<float>(cov[c]) / 255.0f), 0.0f, 1.0f);
          if (!(a > 0.0f)) continue;
          const std::size_t at = static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x);
          for (std::size_t p = 0; p < planes; ++p) {
            float& v = image.data[p * image.plane_size() + at];
            v = v * (1.0f - a) + pass.grey * a;
          }
        }
      }
    }
  }
}

}  // namespace nightloom::watermark
