/*
 * Opens a FreeType face over font bytes held in memory and answers queries about it in unscaled
 * font units. A LabelFont comes into being only after the face has passed the checks that later
 * scaling depends on; the queries then go through the face held in State. Loading an outline
 * overwrites the face's glyph slot, so a caller that needs two outlines at once must copy the
 * first.
 */
#include "engine/watermark/label_font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H
#include FT_ADVANCES_H

namespace nightloom::watermark {

extern const unsigned char label_font_bytes[];
extern const std::size_t label_font_bytes_size;

std::span<const std::uint8_t> label_font_file() {
  return {label_font_bytes, label_font_bytes_size};
}

// Owns both FreeType handles. The face must go before the library it was made from; null handles
// are skipped, so an open that stops midway still cleans up.
struct LabelFont::State {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~State() {
    if (face != nullptr) FT_Done_Face(face);
    if (library != nullptr) FT_Done_FreeType(library);
  }
};

LabelFont::LabelFont(LabelFont&&) noexcept = default;
LabelFont& LabelFont::operator=(LabelFont&&) noexcept = default;
LabelFont::~LabelFont() = default;

std::optional<LabelFont> LabelFont::open() { return open_bytes(label_font_file()); }

std::optional<LabelFont> LabelFont::open_bytes(std::span<const std::uint8_t> bytes) {
  auto state = std::make_unique<State>();
  if (FT_Init_FreeType(&state->library) != 0) return std::nullopt;
  // FreeType reads from these bytes without copying them, so they must outlive the LabelFont.
  if (FT_New_Memory_Face(state->library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &state->face) != 0) {
    state->face = nullptr;
    return std::nullopt;
  }
  const FT_Face face = state->face;
  // Text sizes are divided by ascender minus descender, so a face where that is zero or negative
  // is refused.
  if (!FT_IS_SCALABLE(face) || face->units_per_EM == 0 || face->ascender - face->descender <= 0) {
    return std::nullopt;
  }
  LabelFont font;
  font.ascender_ = static_cast<float>(face->ascender);
  font.descender_ = static_cast<float>(face->descender);
  font.units_per_em_ = face->units_per_EM;
  font.state_ = std::move(state);
  return font;
}

std::uint16_t LabelFont::glyph_for(char32_t c) const {
  const FT_UInt g = FT_Get_Char_Index(state_->face, static_cast<FT_ULong>(c));
  // An index beyond 16 bits becomes 0 instead of wrapping to an unrelated glyph.
  return g > 0xFFFF ? 0 : static_cast<std::uint16_t>(g);
}

float LabelFont::advance(std::uint16_t glyph) const {
  FT_Fixed adv = 0;
  if (FT_Get_Advance(state_->face, glyph, FT_LOAD_NO_SCALE, &adv) != 0) return 0.0f;
  return static_cast<float>(adv);
}

float LabelFont::kerning(std::uint16_t left, std::uint16_t right) const {
  if (!FT_HAS_KERNING(state_->face)) return 0.0f;
  FT_Vector k{};
  if (FT_Get_Kerning(state_->face, left, right, FT_KERNING_UNSCALED, &k) != 0) return 0.0f;
  return static_cast<float>(k.x);
}

const FT_Outline_* LabelFont::outline(std::uint16_t glyph, GlyphBox& box) const {
  if (FT_Load_Glyph(state_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) {
    return nullptr;
  }
  const FT_GlyphSlot slot = state_->face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0 || slot->outline.n_points <= 0) {
    return nullptr;
  }
  FT_BBox b{};
  // The control box encloses the off-curve points too, so it can be larger than the visible shape
  // but never cuts it.
  FT_Outline_Get_CBox(&slot->outline, &b);
  box = {static_cast<float>(b.xMin), static_cast<float>(b.yMin), static_cast<float>(b.xMax),
         static_cast<float>(b.yMax)};
  return &slot->outline;
}

void* LabelFont::library() const noexcept { return state_->library; }

}  // namespace nightloom::watermark
