/*
 * Turns UTF-8 text into positioned glyphs, rasterises them with FreeType into 8-bit coverage and
 * blends that coverage into float picture planes. layout_line sets pen positions, add_line turns
 * them into pixel boxes and queued jobs, rasterise_pending fills the coverage bytes, and
 * blend_glyph_rows applies them. The GlyphBatch carries the state between these steps, so queued
 * lines must be rasterised before they are blended. Glyphs are blended in the order they were
 * added, which puts later passes on top of earlier ones.
 */
#include "engine/watermark/text.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <type_traits>
#include <unordered_map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "util/cpu_clones.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::watermark {

namespace {

// These are the code points with the Unicode White_Space property; the zero-width space U+200B is
// not among them and counts as text.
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
  // The smallest value that needs this many bytes. It catches overlong forms: C0 80 decodes to 0,
  // which is below 0x80, and so gives U+FFFD.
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
  // A sequence cut off by the end of the text must be refused before its continuation bytes are
  // read.
  if (at + len > s.size()) {
    ++at;
    return 0xFFFD;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[at + i]);
    if ((b & 0xC0) != 0x80) {
      // Advancing by one byte, not by len, lets the offending byte start its own character: E2 41
      // gives U+FFFD and then 'A'.
      ++at;
      return 0xFFFD;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
    // sign.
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
  // Each scalar uses at least one byte, so the byte count is an upper bound and the string does
  // not grow again.
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) out.push_back(next_scalar(text, at));
  return out;
}

// Returns a view into the caller's text, which must outlive it. Both ends are found by decoding
// forwards, so a multi-byte character is not split. For "  a b " begin stops at 2 and end moves to
// 3, then 5, giving "a b". Blank text gives an empty view, and invalid bytes count as text because
// U+FFFD is not a space.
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
  // size_px covers the height from descender to ascender, not the em. With ascender 1900 and
  // descender -500, 24 px gives k = 24 / 2400 = 0.01 px per font unit.
  const float k = size_px / (font.ascender() - font.descender());
  float pen = 0.0f;
  std::uint16_t previous = 0;
  bool first = true;
  for (const char32_t c : decode_utf8(text)) {
    const std::uint16_t g = font.glyph_for(c);
    // Kerning moves the pen before the glyph is placed, and the first glyph has no left neighbour
    // to kern against.
    if (!first) pen += font.kerning(previous, g) * k;
    line.glyphs.push_back(PlacedGlyph{size_px, size_px, pen, 0.0f, g});
    pen += font.advance(g) * k;
    previous = g;
    first = false;
  }
  // The width is the sum of advances and kerning, so it includes the side space of the last glyph
  // and is not the extent of the ink.
  line.width = pen;
  return line;
}

namespace {

/// A glyph's unscaled outline, copied out of the face's slot.
struct OutlineCopy {
  using Contour = std::remove_pointer_t<decltype(FT_Outline::contours)>;
  // Stays false for a glyph that has nothing to rasterise; the entry is still cached, so the font
  // is not asked again.
  bool present = false;
  GlyphBox box;
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<Contour> contours;
  int flags = 0;
};

// The copy is needed because the next outline() call overwrites the face's slot. References into
// an unordered_map survive later insertions, which the outline pointers in RasterJob rely on. The
// key is the glyph index alone, so one cache must serve one font only.
const OutlineCopy& outline_of(const LabelFont& font, std::uint16_t glyph,
                              std::unordered_map<std::uint16_t, OutlineCopy>& cache) {
  auto [it, added] = cache.try_emplace(glyph);
  if (!added) return it->second;
  OutlineCopy& copy = it->second;
  GlyphBox box;
  const FT_Outline* outline = font.outline(glyph, box);
  if (outline == nullptr) return copy;  // no contours (a space)
  copy.present = true;
  copy.box = box;
  copy.points.assign(outline->points, outline->points + outline->n_points);
  copy.tags.assign(outline->tags, outline->tags + outline->n_points);
  copy.contours.assign(outline->contours, outline->contours + outline->n_contours);
  copy.flags = outline->flags;
  return copy;
}

/// Where one glyph of one pass lands: its pixel box and the offsets that map
/// the outline into it.
struct Placement {
  // In picture pixels, right and bottom exclusive; it may reach past the picture's edges, as
  // clipping is left to the blending.
  PixelBox box;
  float k = 0, frac_x = 0, frac_y = 0, left_off = 0, top_off = 0;
};

/// None when the box is empty, wholly outside the picture or beyond
/// FreeType's raster limits.
std::optional<Placement> place_glyph(const LabelFont& font, const PlacedGlyph& pg, const GlyphBox& box, float x0,
                                     float y0, const TextPass& pass, std::int64_t width, std::int64_t height) {
  Placement p;
  p.k = pg.scale_x / (font.ascender() - font.descender());
  const float k = p.k;
  const float ox = x0 + pg.x + pass.dx;
  const float oy = y0 + pg.y + pass.dy;
  // The origin is split into whole pixels and a fraction, and the fraction keeps the glyph's
  // sub-pixel position. With ox = 10.25, x_min * k = 0.5 and x_max * k = 7.2, left_off is
  // floor(0.75) = 0, so the box runs from 10 to 10 + ceil(7.45) = 18.
  const float whole_x = std::trunc(ox), whole_y = std::trunc(oy);
  p.frac_x = ox - whole_x;
  p.frac_y = oy - whole_y;
  p.left_off = std::floor(p.frac_x + box.x_min * k);
  // Font y points up and picture y down, so y_max gives the top. With oy = 20.5, y_max * k = 9 and
  // y_min * k = -2, top is 20 + floor(-8.5) = 11 and bottom is 20 + ceil(2.5) = 23.
  p.top_off = std::floor(p.frac_y - box.y_max * k);
  p.box.left = num::sat_cast<std::int64_t>(whole_x + p.left_off);
  p.box.right = num::sat_cast<std::int64_t>(whole_x + std::ceil(p.frac_x + box.x_max * k));
  p.box.top = num::sat_cast<std::int64_t>(whole_y + p.top_off);
  p.box.bottom = num::sat_cast<std::int64_t>(whole_y + std::ceil(p.frac_y - box.y_min * k));
  const std::int64_t bw = p.box.right - p.box.left, bh = p.box.bottom - p.box.top;
  if (bw <= 0 || bh <= 0) return std::nullopt;
  // Nothing of the box inside the picture: skip the rasterising.
  if (p.box.right <= 0 || p.box.bottom <= 0 || p.box.left >= width || p.box.top >= height) return std::nullopt;
  if (bw > 1 << 15 || bh > 1 << 15) return std::nullopt;  // beyond FreeType's raster limits
  return p;
}

/// One rasterisation to do: the scaled points start at `first_point`.
struct RasterJob {
  const OutlineCopy* outline = nullptr;
  // An index and not a pointer, because the scaled vector may reallocate while more glyphs are
  // added.
  std::size_t first_point = 0;
  std::size_t glyph = 0;  ///< index into the batch
};

/// Glyphs per rasterising task (each task opens its own FreeType library).
constexpr std::size_t kGlyphsPerTask = 32;

}  // namespace

// Work queued by add_line and consumed by rasterise_pending. The jobs point into outlines, so that
// map must not be cleared while jobs remain.
struct GlyphBatch::Pending {
  std::unordered_map<std::uint16_t, OutlineCopy> outlines;
  std::vector<RasterJob> jobs;
  std::vector<FT_Vector> scaled;
  std::size_t coverage_end = 0;  ///< the batch's coverage bytes once rasterised
};

// Places each glyph once per pass and reserves its coverage bytes without rasterising anything.
// All lines added to one batch must use the same font, because the outline cache is shared between
// them.
void add_line(const LabelFont& font, const LaidOutLine& line, float x0, float y0, std::span<const TextPass> passes,
              std::size_t width, std::size_t height, GlyphBatch& batch) {
  if (line.glyphs.empty() || width == 0 || height == 0) return;
  if (!batch.pending) {
    batch.pending = std::make_shared<GlyphBatch::Pending>();
    // New glyphs are laid out after the coverage the batch already holds, so existing offsets stay
    // valid.
    batch.pending->coverage_end = batch.coverage.size();
  }
  GlyphBatch::Pending& pending = *batch.pending;
  const auto w = static_cast<std::int64_t>(width);
  const auto h = static_cast<std::int64_t>(height);
  // With the passes as the outer loop, a whole pass comes before the next one in the batch. The
  // other nesting would let one glyph's shadow fall over the letter before it.
  for (const TextPass& pass : passes) {
    for (const PlacedGlyph& pg : line.glyphs) {
      const OutlineCopy& outline = outline_of(font, pg.glyph, pending.outlines);
      if (!outline.present) continue;
      const auto at = place_glyph(font, pg, outline.box, x0, y0, pass, w, h);
      if (!at) continue;
      const std::int64_t bh = at->box.bottom - at->box.top;
      const std::int64_t bw = at->box.right - at->box.left;
      // The outline in the box's 26.6 coordinates, y up from the box bottom.
      pending.jobs.push_back(RasterJob{&outline, pending.scaled.size(), batch.glyphs.size()});
      for (const FT_Vector& v : outline.points) {
        const float fx = static_cast<float>(v.x);
        const float fy = static_cast<float>(v.y);
        const float px = at->frac_x + fx * at->k - at->left_off;
        const float py_down = at->frac_y - fy * at->k - at->top_off;
        // FreeType's outline y grows upwards from the bitmap's bottom row. In a box 12 px high
        // with frac_y = 0.5 and top_off = -9, a baseline point has py_down = 9.5 and py_up = 2.5,
        // stored as 2.5 * 64 = 160.
        const float py_up = static_cast<float>(bh) - py_down;
        pending.scaled.push_back(FT_Vector{static_cast<FT_Pos>(std::lround(px * 64.0f)),
                                           static_cast<FT_Pos>(std::lround(py_up * 64.0f))});
      }
      // The offset is the running total before this glyph's bw * bh bytes are added, so the
      // coverage ranges do not overlap.
      batch.glyphs.push_back(GlyphCoverage{at->box, pending.coverage_end, pass.grey, pass.alpha, true});
      pending.coverage_end += static_cast<std::size_t>(bw * bh);
    }
  }
}

// Rasterises the queued jobs in parallel. Tasks need no lock: each job writes its own coverage
// range and its own glyph entry, and the buffer gets its full size before the tasks start. A batch
// that never had a line added is left alone.
void rasterise_pending(GlyphBatch& batch) {
  if (!batch.pending) return;
  GlyphBatch::Pending& pending = *batch.pending;
  const std::vector<RasterJob>& jobs = pending.jobs;
  // Each box is cleared just before it is rasterised (the rasteriser adds
  // spans into a cleared bitmap).
  batch.coverage.resize(pending.coverage_end);

  par::for_chunks(jobs.size(), kGlyphsPerTask, [&](std::size_t b, std::size_t e) {
    FT_Library library = nullptr;
    if (FT_Init_FreeType(&library) != 0) {
      // Without a library these glyphs are only marked as not drawn, so the rest of the text still
      // appears.
      for (std::size_t j = b; j < e; ++j) batch.glyphs[jobs[j].glyph].drawn = false;
      return;
    }
    for (std::size_t j = b; j < e; ++j) {
      const RasterJob& job = jobs[j];
      GlyphCoverage& g = batch.glyphs[job.glyph];
      FT_Outline outline{};
      outline.n_contours = static_cast<decltype(outline.n_contours)>(job.outline->contours.size());
      outline.n_points = static_cast<decltype(outline.n_points)>(job.outline->points.size());
      outline.points = pending.scaled.data() + job.first_point;
      // FT_Outline has non-const pointers, hence the casts. Jobs for the same glyph share these
      // arrays, possibly across tasks, so nothing here may write to them.
      outline.tags = const_cast<char*>(job.outline->tags.data());
      outline.contours = const_cast<OutlineCopy::Contour*>(job.outline->contours.data());
      outline.flags = job.outline->flags;
      FT_Bitmap bitmap{};
      bitmap.rows = static_cast<unsigned>(g.box.bottom - g.box.top);
      bitmap.width = static_cast<unsigned>(g.box.right - g.box.left);
      // A positive pitch puts the top row first in the buffer, which is the row order that
      // blend_glyph_rows reads.
      bitmap.pitch = static_cast<int>(bitmap.width);
      bitmap.buffer = batch.coverage.data() + g.offset;
      std::memset(bitmap.buffer, 0, std::size_t{bitmap.rows} * bitmap.width);
      // 256 levels give coverage from 0 to 255, matching the division by 255 in the blending.
      bitmap.num_grays = 256;
      bitmap.pixel_mode = FT_PIXEL_MODE_GRAY;
      if (FT_Outline_Get_Bitmap(library, &outline, &bitmap) != 0) g.drawn = false;
    }
    FT_Done_FreeType(library);
  });
  // Clearing the jobs keeps a second call from repeating them. The outlines and coverage_end stay,
  // so lines added later reuse the copies and append their bytes.
  pending.jobs.clear();
  pending.scaled.clear();
}

// Also rasterises whatever earlier add_line calls left queued in the batch.
void rasterise_line(const LabelFont& font, const LaidOutLine& line, float x0, float y0,
                    std::span<const TextPass> passes, std::size_t width, std::size_t height, GlyphBatch& batch) {
  add_line(font, line, x0, y0, passes, width, height, batch);
  rasterise_pending(batch);
}

// Goes through the same placement as add_line, so the boxes match what would be drawn, one for
// each visible glyph and pass, without any rasterising.
std::vector<PixelBox> line_boxes(const LabelFont& font, const LaidOutLine& line, float x0, float y0,
                                 std::span<const TextPass> passes, std::size_t width, std::size_t height) {
  std::vector<PixelBox> out;
  if (line.glyphs.empty() || width == 0 || height == 0) return out;
  std::unordered_map<std::uint16_t, OutlineCopy> outlines;
  for (const TextPass& pass : passes) {
    for (const PlacedGlyph& pg : line.glyphs) {
      const OutlineCopy& outline = outline_of(font, pg.glyph, outlines);
      if (!outline.present) continue;
      const auto at = place_glyph(font, pg, outline.box, x0, y0, pass, static_cast<std::int64_t>(width),
                                  static_cast<std::int64_t>(height));
      if (at) out.push_back(at->box);
    }
  }
  return out;
}

namespace {

// Blends columns [c0, c1) of one coverage row into up to three plane rows
// (`p[k]` points at the pixel of coverage column 0 in plane k).
void blend_coverage_scalar(float* const* p, std::size_t planes, const unsigned char* cov, std::int64_t c0,
                           std::int64_t c1, float alpha, float grey) {
  for (std::int64_t c = c0; c < c1; ++c) {
    if (cov[c] == 0) continue;
    const float a = num::clamp(alpha * (static_cast<float>(cov[c]) / 255.0f), 0.0f, 1.0f);
    if (!(a > 0.0f)) continue;
    for (std::size_t k = 0; k < planes; ++k) {
      float& v = p[k][c];
      // A weighted mean of the old value and the grey: v = 0.2, grey = 1.0 and a = 0.5 give 0.1 +
      // 0.5 = 0.6.
      v = v * (1.0f - a) + grey * a;
    }
  }
}

#if defined(__SSE2__)
// Columns [c0, c1), four at a time, the same operations lane by lane;
// columns whose blend weight is not above 0 keep their value.
void blend_coverage_sse2(float* const* p, std::size_t planes, const unsigned char* cov, std::int64_t c0,
                         std::int64_t c1, float alpha, float grey) {
  const __m128 scale = _mm_set1_ps(255.0f), va = _mm_set1_ps(alpha), vg = _mm_set1_ps(grey);
  const __m128 one = _mm_set1_ps(1.0f), zero = _mm_setzero_ps();
  const __m128i none = _mm_setzero_si128();
  std::int64_t c = c0;
  for (; c + 4 <= c1; c += 4) {
    std::int32_t four = 0;
    // Four coverage bytes are loaded as one integer, so a single comparison skips a fully empty
    // group; memcpy makes any alignment acceptable.
    std::memcpy(&four, cov + c, 4);
    if (four == 0) continue;
    const __m128i bytes = _mm_cvtsi32_si128(four);
    // Interleaving with zeros twice widens the bytes to 32-bit integers, which the float
    // conversion needs.
    const __m128i ints = _mm_unpacklo_epi16(_mm_unpacklo_epi8(bytes, none), none);
    const __m128 a_raw = _mm_mul_ps(va, _mm_div_ps(_mm_cvtepi32_ps(ints), scale));
    // clamp(a, 0, 1) > 0 exactly when a > 0; then the clamp is min(a, 1).
    const __m128 drawn = _mm_cmpgt_ps(a_raw, zero);
    if (_mm_movemask_ps(drawn) == 0) continue;
    const __m128 a = _mm_min_ps(a_raw, one);
    const __m128 keep = _mm_sub_ps(one, a), tint = _mm_mul_ps(vg, a);
    for (std::size_t k = 0; k < planes; ++k) {
      const __m128 old = _mm_loadu_ps(p[k] + c);
      const __m128 blended = _mm_add_ps(_mm_mul_ps(old, keep), tint);
      // Takes the blended value where the mask is set and the old value elsewhere, since all four
      // lanes are stored.
      _mm_storeu_ps(p[k] + c, _mm_or_ps(_mm_and_ps(drawn, blended), _mm_andnot_ps(drawn, old)));
    }
  }
  // The last one to three columns do not fill a vector, and a full load there would run past the
  // range.
  if (c < c1) blend_coverage_scalar(p, planes, cov, c, c1, alpha, grey);
}
#endif

#if defined(NIGHTLOOM_HAS_AVX2_TARGET)
// The same eight columns at a time, for processors with AVX2.
NIGHTLOOM_AVX2_TARGET void blend_coverage_avx2(float* const* p, std::size_t planes, const unsigned char* cov,
                                               std::int64_t n, float alpha, float grey) {
  const __m256 scale = _mm256_set1_ps(255.0f), va = _mm256_set1_ps(alpha), vg = _mm256_set1_ps(grey);
  const __m256 one = _mm256_set1_ps(1.0f), zero = _mm256_setzero_ps();
  std::int64_t c = 0;
  for (; c + 8 <= n; c += 8) {
    std::int64_t eight = 0;
    std::memcpy(&eight, cov + c, 8);
    if (eight == 0) continue;
    // Widens eight bytes to eight 32-bit integers in one step.
    const __m256i ints = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(eight));
    const __m256 a_raw = _mm256_mul_ps(va, _mm256_div_ps(_mm256_cvtepi32_ps(ints), scale));
    const __m256 drawn = _mm256_cmp_ps(a_raw, zero, _CMP_GT_OQ);
    const __m256 a = _mm256_min_ps(a_raw, one);
    const __m256 keep = _mm256_sub_ps(one, a), tint = _mm256_mul_ps(vg, a);
    for (std::size_t k = 0; k < planes; ++k) {
      const __m256 old = _mm256_loadu_ps(p[k] + c);
      const __m256 blended = _mm256_add_ps(_mm256_mul_ps(old, keep), tint);
      _mm256_storeu_ps(p[k] + c, _mm256_blendv_ps(old, blended, drawn));
    }
  }
  // The remainder goes to the narrower versions: 15 columns are done as 8 here, 4 with SSE2 and 3
  // one by one.
  if (c < n) blend_coverage_sse2(p, planes, cov, c, n, alpha, grey);
}

#endif

}  // namespace

// Blends glyphs [first, last) of the batch, limited to rows [y0, y1) and to the picture. A pixel
// depends only on its own old value and the glyphs over it, so separate row bands give the same
// result as one call, provided each band takes the glyphs in the same order.
void blend_glyph_rows(ImageBuf& image, const GlyphBatch& batch, std::size_t first, std::size_t last,
                      std::size_t y0, std::size_t y1) {
  const std::size_t planes = std::min<std::size_t>(image.channels, 3);
  const auto width = static_cast<std::int64_t>(image.width);
  const std::int64_t row_begin = static_cast<std::int64_t>(y0);
  const std::int64_t row_end = std::min(static_cast<std::int64_t>(y1), static_cast<std::int64_t>(image.height));
  const std::size_t plane = image.plane_size();
  for (std::size_t i = first; i < last; ++i) {
    const GlyphCoverage& g = batch.glyphs[i];
    if (!g.drawn) continue;
    const std::int64_t top = std::max(g.box.top, row_begin);
    const std::int64_t bottom = std::min(g.box.bottom, row_end);
    if (top >= bottom) continue;
    const std::int64_t bw = g.box.right - g.box.left;
    // c0 and c1 are columns within the box, cut to the picture. A box from -3 to 5 has bw = 8, c0
    // = 3 and c1 = 8, so its first visible column lands at picture column 0.
    const std::int64_t c0 = std::max<std::int64_t>(0, -g.box.left);
    const std::int64_t c1 = std::min(bw, width - g.box.left);
    if (c0 >= c1) continue;
    const auto first_column = static_cast<std::size_t>(g.box.left + c0);
    for (std::int64_t y = top; y < bottom; ++y) {
      // This pointer and the row pointers both start at column c0, so the blend functions count
      // from 0 to c1 - c0.
      const unsigned char* cov =
          batch.coverage.data() + g.offset + static_cast<std::size_t>((y - g.box.top) * bw + c0);
      float* rows[3];
      for (std::size_t k = 0; k < planes; ++k) {
        // Planes lie one after another, plane_size() values apart, each with its rows packed at
        // the picture's width.
        rows[k] = image.data.data() + k * plane + static_cast<std::size_t>(y) * image.width + first_column;
      }
#if defined(NIGHTLOOM_HAS_AVX2_TARGET)
      if (cpu::has_avx2()) {
        blend_coverage_avx2(rows, planes, cov, c1 - c0, g.alpha, g.grey);
        continue;
      }
#endif
#if defined(__SSE2__)
      blend_coverage_sse2(rows, planes, cov, 0, c1 - c0, g.alpha, g.grey);
#else
      blend_coverage_scalar(rows, planes, cov, 0, c1 - c0, g.alpha, g.grey);
#endif
    }
  }
}

// Does all the steps for a single line with a batch of its own; (x0, y0) is the pen start on the
// baseline, not a top-left corner.
void draw_line(ImageBuf& image, const LabelFont& font, const LaidOutLine& line, float x0, float y0,
               std::span<const TextPass> passes) {
  GlyphBatch batch;
  rasterise_line(font, line, x0, y0, passes, image.width, image.height, batch);
  blend_glyph_rows(image, batch, 0, batch.glyphs.size(), 0, image.height);
}

}  // namespace nightloom::watermark
