/*
 * Places a text label of one or two lines, with an optional logo to its left, as one block in a
 * picture and blends it in. plan_mark does the sizing and placing for both mark_layout and
 * prepare_mark, so a reported layout matches what is drawn. prepare_mark needs just the picture's
 * size and yields a drawing with a positioned logo and glyphs; blend_mark_rows then applies it to
 * a range of rows. A block that does not fit entirely is not drawn at all.
 */
#include "engine/watermark/draw_mark.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>

#include "engine/export/resample_rgb.hpp"
#include "engine/watermark/label_font.hpp"
#include "engine/watermark/logo.hpp"
#include "engine/watermark/text.hpp"
#include "util/numeric.hpp"

namespace nightloom::watermark {

namespace {

using LogoPlanes = MarkDrawing::Logo;

// Halves go away from zero (2.5 to 3, -2.5 to -3), whatever the current rounding mode.
float round_half_away(float v) { return std::round(v); }

/// Everything the drawing needs, computed once.
struct Plan {
  MarkLayout layout;
  std::optional<LabelFont> font;
  LaidOutLine line1, line2;
  bool has_second = false;
  float text_height = 0;
  float gap = 0;
  std::optional<LogoPlanes> logo;
};

// Returns nothing when the picture cannot be read, is empty or would become too large; the caller
// then lays out the mark without a logo.
std::optional<LogoPlanes> load_logo(const std::string& path, float text_height, float s) {
  auto pic = read_logo(path);
  if (!pic || pic->width == 0 || pic->height == 0) return std::nullopt;
  // One line of text has height s, so 2s wins; two lines have height 1.875s, which gives 3s. With
  // s = 40 the logo is 80 or 120 pixels high.
  const float target = std::max(1.6f * text_height, 2.0f * s);
  const float lh_f = std::max(round_half_away(target), 4.0f);
  // The width comes from the unrounded target, so rounding the height does not distort it further.
  const float lw_f = std::max(
      round_half_away(target * static_cast<float>(pic->width) / static_cast<float>(pic->height)), 1.0f);
  // The block must fit in the picture, so a logo larger than this is never
  // drawn; the cap only keeps absurd aspect ratios from allocating.
  if (!(lw_f <= 65536.0f && lh_f <= 65536.0f)) return std::nullopt;
  const auto lw = static_cast<std::uint32_t>(lw_f);
  const auto lh = static_cast<std::uint32_t>(lh_f);
  std::vector<std::uint8_t> rgba;
  if (lw != pic->width || lh != pic->height) {
    rgba.resize(std::size_t{lw} * lh * 4);
    exporting::resample_lanczos3(pic->rgba, pic->width, pic->height, 4, rgba, lw, lh);
  } else {
    rgba = std::move(pic->rgba);
  }
  LogoPlanes out;
  out.width = lw;
  out.height = lh;
  const std::size_t n = std::size_t{lw} * lh;
  out.planes.resize(4 * n);
  // Turns interleaved RGBA bytes into four consecutive planes of 0..1 floats; draw_logo relies on
  // alpha starting at 3 * n.
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t c = 0; c < 4; ++c) out.planes[c * n + i] = static_cast<float>(rgba[4 * i + c]) / 255.0f;
  }
  return out;
}

Plan plan_mark(std::size_t width, std::size_t height, const Mark& mark) {
  Plan plan;
  const std::string_view text = trim_space(mark.text);
  std::string_view second;
  if (mark.second_line) second = trim_space(*mark.second_line);
  plan.has_second = !second.empty();
  const bool logo_counts = mark.logo && !trim_space(*mark.logo).empty();
  // A second line alone does not make a mark: either the main text or a logo path is required.
  if (text.empty() && !logo_counts) return plan;
  // The font is needed even for a mark with just a logo, since without it nothing is drawn.
  plan.font = LabelFont::open();
  if (!plan.font) return plan;

  const float W = static_cast<float>(width);
  const float H = static_cast<float>(height);
  // The longer side sets the size: 2200 pixels give 50, while 4400 would give 100 and is held at
  // 72. The user's scale is applied after that clamp, so it can go beyond 72.
  const float s = num::clamp(std::max(W, H) / 44.0f, 11.0f, 72.0f) * num::clamp(mark.scale, 0.4f, 3.0f);
  plan.line1 = layout_line(*plan.font, text, s);
  if (plan.has_second) plan.line2 = layout_line(*plan.font, second, 0.7f * s);
  const float w1 = plan.line1.width;
  const float w2 = plan.has_second ? plan.line2.width : 0.0f;
  // The second line adds 1.25 times its own size: s = 40 gives 40 + 35 = 75. prepare_mark uses the
  // same step for the second baseline, so both must change together.
  plan.text_height = s + (plan.has_second ? 1.25f * 0.7f * s : 0.0f);

  float lw = 0, lh = 0;
  if (logo_counts) {
    // The path is used as the user gave it (untrimmed).
    plan.logo = load_logo(*mark.logo, plan.text_height, s);
    if (plan.logo) {
      lw = static_cast<float>(plan.logo->width);
      lh = static_cast<float>(plan.logo->height);
    }
  }
  plan.gap = plan.logo && !text.empty() ? 0.5f * s : 0.0f;
  const float bw = std::max(w1, w2) + lw + plan.gap;
  const float bh = std::max(plan.text_height, lh);
  const float m = round_half_away(0.9f * s);
  float x = 0, y = 0;
  switch (mark.corner) {
    case MarkCorner::top_left: x = m, y = m; break;
    case MarkCorner::top_right: x = W - m - bw, y = m; break;
    case MarkCorner::bottom_left: x = m, y = H - m - bh; break;
    case MarkCorner::bottom_right: x = W - m - bw, y = H - m - bh; break;
    case MarkCorner::bottom_centre: x = (W - bw) / 2.0f, y = H - m - bh; break;
  }
  plan.layout.size_px = s;
  plan.layout.x = x;
  plan.layout.y = y;
  plan.layout.width = bw;
  plan.layout.height = bh;
  plan.layout.has_logo = plan.logo.has_value();
  // Written so that NaN (impossible with finite sizes) also counts as not fitting.
  plan.layout.drawn = x >= 0 && y >= 0 && x + bw <= W && y + bh <= H;
  return plan;
}

// Blends the logo rows that land in [y0, y1). Disjoint bands covering the picture therefore blend
// each pixel once, as a single full pass would.
void draw_logo(ImageBuf& out, const LogoPlanes& logo, std::size_t y0, std::size_t y1) {
  const float x = logo.x, top = logo.top, opacity = logo.opacity;
  // At most three planes are touched, so a fourth channel keeps its values; a one-channel picture
  // receives the logo's first plane.
  const std::size_t planes = std::min<std::size_t>(out.channels, 3);
  const std::size_t n = std::size_t{logo.width} * logo.height;
  const float* alpha = logo.planes.data() + 3 * n;
  for (std::uint32_t r = 0; r < logo.height; ++r) {
    const float py = round_half_away(top + static_cast<float>(r));
    if (py < 0 || py >= static_cast<float>(out.height)) continue;
    if (py < static_cast<float>(y0) || py >= static_cast<float>(y1)) continue;
    for (std::uint32_t c = 0; c < logo.width; ++c) {
      const float px = round_half_away(x + static_cast<float>(c));
      if (px < 0 || px >= static_cast<float>(out.width)) continue;
      const std::size_t li = std::size_t{r} * logo.width + c;
      const float a = num::clamp(opacity * alpha[li], 0.0f, 1.0f);
      if (!(a > 0.0f)) continue;
      const std::size_t at = static_cast<std::size_t>(py) * out.width + static_cast<std::size_t>(px);
      for (std::size_t p = 0; p < planes; ++p) {
        float& v = out.data[p * out.plane_size() + at];
        // Colour is multiplied by alpha here, so the logo planes must hold straight, not
        // premultiplied, colour. With a = 0.5, logo 1.0 over 0.2 gives 0.6.
        v = a * logo.planes[p * n + li] + (1.0f - a) * v;
      }
    }
  }
}

}  // namespace

// Runs the full plan, including opening the font and reading the logo, because the block's size
// depends on both.
MarkLayout mark_layout(const ImageBuf& picture, const Mark& mark) {
  return plan_mark(picture.width, picture.height, mark).layout;
}

ImageBuf draw_mark(const ImageBuf& picture, const Mark& mark) {
  ImageBuf out = picture.clone();
  draw_mark_into(out, mark);
  return out;
}

void draw_mark_into(ImageBuf& out, const Mark& mark) {
  const MarkDrawing drawing = prepare_mark(out.width, out.height, mark);
  blend_mark_rows(out, drawing, 0, out.height);
}

MarkDrawing prepare_mark(std::size_t width, std::size_t height, const Mark& mark) {
  MarkDrawing out;
  Plan plan = plan_mark(width, height, mark);
  // Returns a drawing with `drawn` unset, which blend_mark_rows treats as nothing to do.
  if (!plan.layout.drawn || !plan.font) return out;
  out.drawn = true;
  const MarkLayout& L = plan.layout;
  const float s = L.size_px;
  const float o = num::clamp(mark.opacity, 0.05f, 1.0f);
  const float lw = plan.logo ? static_cast<float>(plan.logo->width) : 0.0f;
  const float lh = plan.logo ? static_cast<float>(plan.logo->height) : 0.0f;

  // The pixels are moved out of the plan, so plan.logo's planes must not be used after this.
  if (plan.logo) {
    out.logo = std::move(*plan.logo);
    out.logo->x = L.x;
    // Centres the logo in the block: a block 120 high and a logo 80 high leave 20 above it.
    out.logo->top = L.y + (L.height - lh) / 2.0f;
    out.logo->opacity = o;
  }

  const float tx = L.x + lw + plan.gap;
  const float text_top = L.y + (L.height - plan.text_height) / 2.0f;
  const LabelFont& font = *plan.font;
  // The ascender's share of the line height puts the baseline below the top; an ascender of 0.8
  // and a descender of -0.2 give 0.8s.
  const float baseline1 = text_top + s * font.ascender() / (font.ascender() - font.descender());
  const float baseline2 = baseline1 + 1.25f * 0.7f * s;
  const float widest = std::max(plan.line1.width, plan.has_second ? plan.line2.width : 0.0f);
  // Aligns the shorter line to the side of the chosen corner. With widest 200 and a line of 140,
  // it moves by 0 on the left, 60 on the right and 30 in the centre.
  const auto left_of = [&](const LaidOutLine& line) {
    switch (mark.corner) {
      case MarkCorner::top_left:
      case MarkCorner::bottom_left: return tx;
      case MarkCorner::top_right:
      case MarkCorner::bottom_right: return tx + widest - line.width;
      case MarkCorner::bottom_centre: return tx + (widest - line.width) / 2.0f;
    }
    return tx;
  };
  const std::array<TextPass, 2> passes = {TextPass{1.0f, 1.0f, 0.0f, 0.55f * o},
                                          TextPass{0.0f, 0.0f, 0.92f, 0.85f * o}};
  add_line(font, plan.line1, left_of(plan.line1), baseline1, passes, width, height, out.glyphs);
  if (plan.has_second) {
    // The second line is drawn after the whole first line, pass by pass.
    add_line(font, plan.line2, left_of(plan.line2), baseline2, passes, width, height, out.glyphs);
  }
  // Runs once, after both lines have been added and while the plan still holds the font.
  rasterise_pending(out.glyphs);
  return out;
}

// The picture must have the size given to prepare_mark, since the positions are in its pixels. The
// logo is blended before the glyphs.
void blend_mark_rows(ImageBuf& picture, const MarkDrawing& drawing, std::size_t y0, std::size_t y1) {
  if (!drawing.drawn) return;
  if (drawing.logo) draw_logo(picture, *drawing.logo, y0, y1);
  blend_glyph_rows(picture, drawing.glyphs, 0, drawing.glyphs.glyphs.size(), y0, y1);
}

}  // namespace nightloom::watermark
