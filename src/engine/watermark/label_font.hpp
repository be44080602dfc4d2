// The label font packed into the program: Inter (variable, roman), used at
// its default instance (Regular), through FreeType.
//
// A LabelFont is opened from the packed bytes for each drawing call and
// belongs to that call (FreeType faces are not shared between threads).
// Everything it reports is in font units (y up): the character map, the
// advance widths, the legacy kerning table (pair and class subtables; this
// font has none, so kerning is 0), the ascender and descender of the
// horizontal header, and the glyph outlines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

struct FT_Outline_;

namespace nightloom::watermark {

/// The packed font file.
[[nodiscard]] std::span<const std::uint8_t> label_font_file();

/// A glyph's bounding box in font units (y up).
struct GlyphBox {
  float x_min = 0, y_min = 0, x_max = 0, y_max = 0;
};

class LabelFont {
 public:
  /// Parses the packed font; none when FreeType cannot read it.
  [[nodiscard]] static std::optional<LabelFont> open();
  /// Parses any font file (tests use broken bytes); none when unreadable.
  [[nodiscard]] static std::optional<LabelFont> open_bytes(std::span<const std::uint8_t> bytes);

  LabelFont(LabelFont&&) noexcept;
  LabelFont& operator=(LabelFont&&) noexcept;
  ~LabelFont();

  [[nodiscard]] float ascender() const noexcept { return ascender_; }
  [[nodiscard]] float descender() const noexcept { return descender_; }
  [[nodiscard]] int units_per_em() const noexcept { return units_per_em_; }

  /// Glyph of a Unicode scalar value; 0 (the missing-glyph shape) when the
  /// font has none.
  [[nodiscard]] std::uint16_t glyph_for(char32_t c) const;
  /// Advance width in font units (0 when the font gives none).
  [[nodiscard]] float advance(std::uint16_t glyph) const;
  /// Legacy kerning between two glyphs in font units (0 without a table).
  [[nodiscard]] float kerning(std::uint16_t left, std::uint16_t right) const;
  /// Loads a glyph's unscaled outline; null for a glyph without contours.
  /// The outline stays valid until the next call.
  [[nodiscard]] const FT_Outline_* outline(std::uint16_t glyph, GlyphBox& box) const;

  /// The FreeType library handle, for the rasteriser.
  [[nodiscard]] void* library() const noexcept;

 private:
  LabelFont() = default;
  struct State;
  std::unique_ptr<State> state_;
  float ascender_ = 0;
  float descender_ = 0;
  int units_per_em_ = 0;
};

}  // namespace nightloom::watermark
