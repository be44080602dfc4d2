// Text layout and glyph drawing with the label font, for marks and for the
// annotation labels of an export.
//
// Layout: the text size s (px) is the distance from the font's ascender to
// its descender, so font units become pixels with k = s / (ascender -
// descender). Glyphs follow the text's Unicode scalar values (invalid UTF-8
// reads as U+FFFD; a character without a glyph gets glyph 0); the pen starts
// at 0, moves by the legacy kerning of each pair before the later glyph and
// by each glyph's advance after it. The line width is the final pen position.
// Drawing: each glyph's outline, scaled by k and flipped to y down, is
// rasterised to exact-area coverage v (FreeType's anti-aliasing rasteriser)
// in its pixel box; every box pixel inside the picture with
// c = clamp(alpha * |v|, 0, 1) > 0 becomes p (1 - c) + grey c in each drawn
// plane (the first min(channels, 3)). Passes run in order, glyphs in text
// order within a pass.
// Batches: a line can also be rasterised ahead into a GlyphBatch (every
// glyph box of every pass, rasterised on the shared pool with one FreeType
// library per chunk) and blended later, band by band; blending a batch's
// glyphs in order over all rows gives the same bits as draw_line.
// Memory: one coverage buffer per batch, holding every box of the batch;
// each box is cleared by the task that rasterises it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/watermark/label_font.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/overwrite_buffer.hpp"

namespace nightloom::watermark {

/// One laid-out glyph: scales (the text size in px), pen position x from
/// the start of the line (px), y always 0 (on the baseline), glyph id.
struct PlacedGlyph {
  float scale_x = 0;
  float scale_y = 0;
  float x = 0;
  float y = 0;
  std::uint16_t glyph = 0;
};

struct LaidOutLine {
  std::vector<PlacedGlyph> glyphs;
  float width = 0;  ///< px, the pen position after the last glyph
};

/// One drawing pass over all glyphs of a line.
struct TextPass {
  float dx = 0;
  float dy = 0;
  float grey = 0;  ///< 0 black .. 1 white, written into every drawn plane
  float alpha = 0;
};

[[nodiscard]] LaidOutLine layout_line(const LabelFont& font, std::string_view text, float size_px);

/// A pixel box of a picture: columns [left, right), rows [top, bottom).
/// It may reach outside the picture.
struct PixelBox {
  std::int64_t left = 0, top = 0, right = 0, bottom = 0;
};

/// One glyph of one pass, rasterised: its box, its coverage (box width x
/// height bytes from `offset` of the batch's coverage) and its blend.
struct GlyphCoverage {
  PixelBox box;
  std::size_t offset = 0;
  float grey = 0;
  float alpha = 0;
  bool drawn = true;  ///< false when FreeType refused the outline
};

/// Glyph coverages in drawing order. All lines of one batch use one font.
struct GlyphBatch {
  std::vector<GlyphCoverage> glyphs;
  util::OverwriteVector<unsigned char> coverage;
  /// Outlines laid out but not rasterised yet.
  struct Pending;
  std::shared_ptr<Pending> pending;
};

/// Lays out `line` (left edge x0, baseline y0, once per pass) for a picture
/// of `width` x `height` and appends its glyphs to `batch`, to be
/// rasterised by `rasterise_pending`; boxes wholly outside the picture are
/// left out.
void add_line(const LabelFont& font, const LaidOutLine& line, float x0, float y0, std::span<const TextPass> passes,
              std::size_t width, std::size_t height, GlyphBatch& batch);
/// Rasterises every glyph added since the last call, on the shared pool.
void rasterise_pending(GlyphBatch& batch);
/// add_line, then rasterise_pending.
void rasterise_line(const LabelFont& font, const LaidOutLine& line, float x0, float y0,
                    std::span<const TextPass> passes, std::size_t width, std::size_t height, GlyphBatch& batch);

/// The pixel boxes of the glyphs `draw_line` visits, in drawing order.
[[nodiscard]] std::vector<PixelBox> line_boxes(const LabelFont& font, const LaidOutLine& line, float x0, float y0,
                                               std::span<const TextPass> passes, std::size_t width,
                                               std::size_t height);

/// Blends glyphs [first, last) of `batch` into rows [y0, y1) of `image`.
void blend_glyph_rows(ImageBuf& image, const GlyphBatch& batch, std::size_t first, std::size_t last,
                      std::size_t y0, std::size_t y1);

/// Draws `line` with its left edge at x0 and its baseline at y0, once per pass.
void draw_line(ImageBuf& image, const LabelFont& font, const LaidOutLine& line, float x0, float y0,
               std::span<const TextPass> passes);

/// The Unicode scalar values of UTF-8 text (U+FFFD for each invalid byte).
[[nodiscard]] std::u32string decode_utf8(std::string_view text);

/// Text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trim_space(std::string_view text);

}  // namespace nightloom::watermark
