// A mark (watermark or solar caption) drawn into one corner of a picture:
// one or two short lines of text with the label font, optionally beside a
// small logo picture.
//
// Input:        any ImageBuf (1 or 3 planes in practice); drawn into the first
//               min(channels, 3) planes, so a mono picture changes plane 0 only.
// Output:       a new picture; the input is never changed.
// Size:         text size s = clamp(max(W, H) / 44, 11, 72) * clamp(scale,
//               0.4, 3) px; a second line at 0.7 s, 1.25 * 0.7 s below; the
//               logo max(round(max(1.6 th, 2 s)), 4) px high; margin
//               round(0.9 s); a block that does not fit whole in the corner is
//               not drawn at all.
// Drawing:      the logo blended by clamp(opacity * A, 0, 1); each line twice,
//               a black shadow 1 px down-right at alpha 0.55 o, then grey 0.92
//               at 0.85 o, o = clamp(opacity, 0.05, 1).
// Failures:     none leave here: an unreadable font, an empty mark and a mark
//               that does not fit give an unchanged copy; a logo that cannot be
//               read is left out silently.
// Threads:      the calling thread; the font is parsed from the packed bytes
//               for each call.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/export/export_records.hpp"
#include "engine/watermark/text.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::watermark {

/// Where a mark goes and how large it is; what draw_mark computes before
/// drawing (also used by tests to check bounds).
struct MarkLayout {
  bool drawn = false;  ///< false: the mark is empty or does not fit
  float size_px = 0;   ///< s
  float x = 0, y = 0;  ///< block's top-left corner
  float width = 0, height = 0;
  bool has_logo = false;
};

[[nodiscard]] MarkLayout mark_layout(const ImageBuf& picture, const Mark& mark);

[[nodiscard]] ImageBuf draw_mark(const ImageBuf& picture, const Mark& mark);
/// The same drawing into `picture` itself, for callers that already work on
/// a copy of their own (the export draws labels and marks into one copy).
void draw_mark_into(ImageBuf& picture, const Mark& mark);

/// A mark made ready to blend into a picture of a given size: the logo at
/// its drawn size and position, and the glyphs of both passes rasterised.
struct MarkDrawing {
  struct Logo {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> planes;  ///< R, G, B, A in 0..1, 4 * width * height
    float x = 0, top = 0, opacity = 0;
  };
  bool drawn = false;
  std::optional<Logo> logo;
  GlyphBatch glyphs;
};
[[nodiscard]] MarkDrawing prepare_mark(std::size_t width, std::size_t height, const Mark& mark);
/// Blends rows [y0, y1) of a prepared mark; all rows give draw_mark_into's bits.
void blend_mark_rows(ImageBuf& picture, const MarkDrawing& drawing, std::size_t y0, std::size_t y1);

}  // namespace nightloom::watermark
