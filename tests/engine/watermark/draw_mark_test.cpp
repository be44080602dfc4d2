// Marks: the layout numbers, which pixels a mark may touch, the cases that
// leave the picture unchanged, the logo, and the packed font.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/export/encode_image.hpp"
#include "engine/watermark/draw_mark.hpp"
#include "engine/watermark/label_font.hpp"
#include "engine/watermark/solar_caption.hpp"
#include "engine/watermark/text.hpp"
#include "pipeline/planetary/solar_caption.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::watermark {
namespace {

ImageBuf grey(std::size_t w, std::size_t h, std::size_t channels, float level = 0.4f) {
  ImageBuf img(w, h, channels);
  for (float& v : img.data) v = level;
  return img;
}

Mark text_mark(std::string text, MarkCorner corner = MarkCorner::bottom_right) {
  Mark m;
  m.text = std::move(text);
  m.corner = corner;
  return m;
}

/// Bounding box of the pixels that differ in any plane; none when equal.
/// Rows are compared whole first, so only changed rows are walked.
struct Changed {
  bool any = false;
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // inclusive
};
Changed changed_box(const ImageBuf& a, const ImageBuf& b) {
  Changed c;
  for (std::size_t p = 0; p < a.channels; ++p) {
    for (std::size_t y = 0; y < a.height; ++y) {
      const float* ra = a.data.data() + p * a.plane_size() + y * a.width;
      const float* rb = b.data.data() + p * b.plane_size() + y * b.width;
      if (std::memcmp(ra, rb, a.width * sizeof(float)) == 0) continue;
      for (std::size_t x = 0; x < a.width; ++x) {
        if (ra[x] == rb[x]) continue;
        if (!c.any) c = {true, x, y, x, y};
        c.x0 = std::min(c.x0, x), c.y0 = std::min(c.y0, y);
        c.x1 = std::max(c.x1, x), c.y1 = std::max(c.y1, y);
      }
    }
  }
  return c;
}

TEST(LabelFont, IsThePackedInterFile) {
  const auto bytes = label_font_file();
  ASSERT_GT(bytes.size(), 100000u);
  EXPECT_EQ(bytes[0], 0);
  EXPECT_EQ(bytes[1], 1);  // TrueType outlines (0x00010000)
  const std::filesystem::path debian = "/usr/share/fonts/truetype/inter-vf/Inter-roman.var.ttf";
  if (std::filesystem::exists(debian)) {
    std::ifstream in(debian, std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(file.size(), bytes.size());
    EXPECT_TRUE(std::equal(file.begin(), file.end(), reinterpret_cast<const char*>(bytes.data())));
  }
  const auto font = LabelFont::open();
  ASSERT_TRUE(font);
  EXPECT_GT(font->ascender(), 0.0f);
  EXPECT_LT(font->descender(), 0.0f);
  EXPECT_NE(font->glyph_for(U'A'), 0);
  EXPECT_EQ(font->glyph_for(U'\u4E00'), 0);  // no CJK in this font: the missing glyph
  const std::uint8_t junk[64] = {1, 2, 3};
  EXPECT_FALSE(LabelFont::open_bytes(junk));
}

TEST(TextLayout, PenPositionsFollowTheAdvances) {
  const auto font = LabelFont::open();
  ASSERT_TRUE(font);
  const float s = 50.0f;
  const float k = s / (font->ascender() - font->descender());
  const LaidOutLine line = layout_line(*font, "AV\xE2\x80\xA2x", s);  // "AV•x"
  ASSERT_EQ(line.glyphs.size(), 4u);
  float pen = 0;
  for (const PlacedGlyph& g : line.glyphs) {
    EXPECT_FLOAT_EQ(g.x, pen);
    EXPECT_EQ(g.y, 0.0f);
    EXPECT_EQ(g.scale_x, s);
    pen += font->advance(g.glyph) * k;  // this font has no legacy kerning
  }
  EXPECT_FLOAT_EQ(line.width, pen);
  EXPECT_TRUE(layout_line(*font, "", s).glyphs.empty());
  EXPECT_EQ(layout_line(*font, "", s).width, 0.0f);
  EXPECT_EQ(trim_space("\xC2\xA0 a b \t\n"), "a b");
}

// The batch blend against the per-pixel rule written out plainly: every box
// pixel inside the picture with c = clamp(alpha * v / 255, 0, 1) > 0 becomes
// p (1 - c) + grey c in each drawn plane, glyphs in order. The boxes reach
// past both side edges and the top, the widths leave ragged row ends, and
// the alphas include ones above 1 (clamped) and 0 (nothing drawn).
TEST(TextDrawing, BatchBlendFollowsThePerPixelRule) {
  const auto font = LabelFont::open();
  ASSERT_TRUE(font);
  const std::array<TextPass, 4> passes = {TextPass{-1.3f, 0.0f, 0.1f, 0.65f}, TextPass{0.7f, 2.9f, 0.0f, 1.7f},
                                          TextPass{0.0f, 0.0f, 0.93f, 0.0f}, TextPass{0.0f, -0.45f, 1.0f, 0.95f}};
  for (const std::size_t channels : {1u, 3u, 4u}) {
    for (const std::size_t width : {97u, 203u, 331u}) {
      ImageBuf img(width, 61, channels);
      for (std::size_t i = 0; i < img.data.size(); ++i) {
        img.data[i] = static_cast<float>((i * 7919u) % 1013u) / 1000.0f;
      }
      GlyphBatch batch;
      const LaidOutLine line = layout_line(*font, "Wg@M51 jQ%&", 37.3f);
      rasterise_line(*font, line, -11.37f, 27.61f, passes, img.width, img.height, batch);
      const LaidOutLine tail = layout_line(*font, "NGC 5195", 23.9f);
      rasterise_line(*font, tail, static_cast<float>(width) - 60.81f, 9.2f, passes, img.width, img.height, batch);
      ASSERT_GT(batch.glyphs.size(), 20u);

      ImageBuf want = img.clone();
      const std::size_t planes = std::min<std::size_t>(channels, 3);
      for (const GlyphCoverage& g : batch.glyphs) {
        if (!g.drawn) continue;
        const std::int64_t bw = g.box.right - g.box.left;
        for (std::int64_t y = g.box.top; y < g.box.bottom; ++y) {
          for (std::int64_t x = g.box.left; x < g.box.right; ++x) {
            if (x < 0 || y < 0 || x >= static_cast<std::int64_t>(width) || y >= static_cast<std::int64_t>(img.height)) {
              continue;
            }
            const std::size_t at = g.offset + static_cast<std::size_t>((y - g.box.top) * bw + (x - g.box.left));
            const unsigned char v = batch.coverage[at];
            const float c = std::clamp(g.alpha * (static_cast<float>(v) / 255.0f), 0.0f, 1.0f);
            if (!(c > 0.0f)) continue;
            for (std::size_t k = 0; k < planes; ++k) {
              const std::size_t pixel = static_cast<std::size_t>(y) * width + static_cast<std::size_t>(x);
              float& p = want.data[k * want.plane_size() + pixel];
              p = p * (1.0f - c) + g.grey * c;
            }
          }
        }
      }
      ImageBuf got = img.clone();
      blend_glyph_rows(got, batch, 0, batch.glyphs.size(), 0, got.height);
      ASSERT_EQ(std::memcmp(got.data.data(), want.data.data(), got.data.size() * sizeof(float)), 0)
          << channels << " planes, " << width << " wide";
      EXPECT_NE(std::memcmp(got.data.data(), img.data.data(), got.data.size() * sizeof(float)), 0);
      // Band by band gives the same bits.
      ImageBuf banded = img.clone();
      for (std::size_t y0 = 0; y0 < banded.height; y0 += 7) {
        blend_glyph_rows(banded, batch, 0, batch.glyphs.size(), y0, std::min(y0 + 7, banded.height));
      }
      EXPECT_EQ(std::memcmp(banded.data.data(), want.data.data(), got.data.size() * sizeof(float)), 0);
    }
  }
}

TEST(DrawMark, LayoutNumbers) {
  Mark two = text_mark("Nightloom");
  two.second_line = "second";
  const MarkLayout big = mark_layout(grey(4000, 3000, 1), two);  // the layout ignores the planes
  ASSERT_TRUE(big.drawn);
  EXPECT_EQ(big.size_px, 72.0f);
  EXPECT_FLOAT_EQ(big.height, 72.0f + 1.25f * 50.4f);  // second line 50.4 px, 63 px lower
  EXPECT_FLOAT_EQ(big.x + big.width, 4000.0f - 65.0f);  // margin round(64.8) = 65
  EXPECT_FLOAT_EQ(big.y + big.height, 3000.0f - 65.0f);
  EXPECT_FLOAT_EQ(mark_layout(grey(300, 200, 3), text_mark("ab")).size_px, 11.0f);
  Mark small = text_mark("ab");
  small.scale = 0.4f;
  EXPECT_FLOAT_EQ(mark_layout(grey(300, 200, 3), small).size_px, 4.4f);
  Mark top = text_mark("ab", MarkCorner::top_left);
  const MarkLayout tl = mark_layout(grey(300, 200, 3), top);
  EXPECT_EQ(tl.x, 10.0f);  // round(9.9)
  EXPECT_EQ(tl.y, 10.0f);
}

TEST(DrawMark, ClampedScaleAndOpacityDrawLikeTheirLimits) {
  const ImageBuf pic = grey(600, 400, 3);
  const struct {
    float scale, opacity, same_scale, same_opacity;
  } cases[] = {{5.0f, 0.85f, 3.0f, 0.85f}, {0.1f, 0.85f, 0.4f, 0.85f}, {1.0f, 0.0f, 1.0f, 0.05f}, {1.0f, 7.0f, 1.0f, 1.0f}};
  for (const auto& c : cases) {
    Mark a = text_mark("Hi"), b = text_mark("Hi");
    a.scale = c.scale, a.opacity = c.opacity;
    b.scale = c.same_scale, b.opacity = c.same_opacity;
    EXPECT_EQ(draw_mark(pic, a).data, draw_mark(pic, b).data) << c.scale << " " << c.opacity;
  }
}

TEST(DrawMark, ChangesOnlyItsBlockGrownByTwoPixels) {
  // 4000 pixels wide like a 4000 x 3000 picture, so the same text size (72
  // px) and margin (65 px), but only 400 rows high: every corner's block
  // fits, and the five full-picture comparisons stay cheap.
  const ImageBuf pic = grey(4000, 400, 3);
  for (const MarkCorner corner : {MarkCorner::top_left, MarkCorner::top_right, MarkCorner::bottom_left,
                                  MarkCorner::bottom_right, MarkCorner::bottom_centre}) {
    Mark m = text_mark("Jupiter & Io, gyq", corner);
    m.second_line = "f/10 \xC2\xB7 2024-09-26";
    const MarkLayout L = mark_layout(pic, m);
    ASSERT_TRUE(L.drawn);
    ASSERT_EQ(L.size_px, 72.0f);
    const ImageBuf out = draw_mark(pic, m);
    const Changed c = changed_box(pic, out);
    ASSERT_TRUE(c.any);
    EXPECT_GE(static_cast<double>(c.x0), std::floor(L.x) - 2) << static_cast<int>(corner);
    EXPECT_GE(static_cast<double>(c.y0), std::floor(L.y) - 2) << static_cast<int>(corner);
    EXPECT_LE(static_cast<double>(c.x1), std::ceil(L.x + L.width) + 2) << static_cast<int>(corner);
    EXPECT_LE(static_cast<double>(c.y1), std::ceil(L.y + L.height) + 2) << static_cast<int>(corner);
    // The text is light on a mid-grey picture: something got brighter (only
    // the changed box can hold such a pixel).
    bool brighter = false;
    for (std::size_t p = 0; p < 3 && !brighter; ++p) {
      for (std::size_t y = c.y0; y <= c.y1 && !brighter; ++y) {
        for (std::size_t x = c.x0; x <= c.x1 && !brighter; ++x) brighter = out.at(p, x, y) > 0.6f;
      }
    }
    EXPECT_TRUE(brighter);
  }
}

TEST(DrawMark, UnchangedCases) {
  const ImageBuf pic = grey(120, 60, 3);
  const Mark blank = text_mark("  \t ");
  EXPECT_EQ(draw_mark(pic, blank).data, pic.data);
  const Mark wide = text_mark("This mark is far wider than the little picture");
  EXPECT_FALSE(mark_layout(pic, wide).drawn);
  EXPECT_EQ(draw_mark(pic, wide).data, pic.data);
  Mark tall = text_mark("x");
  tall.second_line = "y";
  tall.scale = 3.0f;
  EXPECT_EQ(draw_mark(pic, tall).data, pic.data);
  Mark centre = text_mark(std::string(30, 'W'), MarkCorner::bottom_centre);
  EXPECT_EQ(draw_mark(pic, centre).data, pic.data);
}

TEST(DrawMark, MonoPictureAndExtraPlanes) {
  const ImageBuf mono = grey(800, 500, 1);
  const ImageBuf out = draw_mark(mono, text_mark("Mono"));
  ASSERT_EQ(out.channels, 1u);
  EXPECT_TRUE(changed_box(mono, out).any);
  // A fourth plane is never drawn into.
  const ImageBuf four = grey(800, 500, 4);
  const ImageBuf out4 = draw_mark(four, text_mark("Mono"));
  for (std::size_t i = 0; i < four.plane_size(); ++i) ASSERT_EQ(out4.data[3 * four.plane_size() + i], 0.4f);
  for (std::size_t i = 0; i < four.plane_size(); ++i) ASSERT_EQ(out4.data[i], out.data[i]);
}

TEST(DrawMark, Logo) {
  testsupport::TempDir dir;
  ImageBuf red(40, 20, 3);
  for (std::size_t i = 0; i < red.plane_size(); ++i) red.data[i] = 1.0f;
  exporting::EncodeOptions png;
  png.format = ExportFormat::png;
  ASSERT_TRUE(exporting::encode_image(red, dir.file("logo.png"), png, {}));
  const ImageBuf mono = grey(2000, 1500, 1, 0.2f);

  // Blank text with a logo: the logo alone, no gap.
  Mark only = text_mark(" ", MarkCorner::top_left);
  only.logo = dir.file("logo.png").string();
  const MarkLayout L = mark_layout(mono, only);
  ASSERT_TRUE(L.drawn && L.has_logo);
  const float s = 2000.0f / 44.0f;
  const float lh = std::round(std::max(1.6f * s, 2.0f * s));
  EXPECT_FLOAT_EQ(L.height, lh);
  EXPECT_FLOAT_EQ(L.width, std::round(2.0f * s * 2.0f));
  const ImageBuf out = draw_mark(mono, only);
  // The logo's red channel, weighted by the opacity, lands in plane 0.
  const std::size_t cx = static_cast<std::size_t>(L.x + L.width / 2), cy = static_cast<std::size_t>(L.y + L.height / 2);
  EXPECT_NEAR(out.at(0, cx, cy), 0.85f * 1.0f + 0.15f * 0.2f, 1e-5f);
  const Changed c = changed_box(mono, out);
  EXPECT_GE(static_cast<double>(c.x0), std::floor(L.x) - 1);
  EXPECT_LE(static_cast<double>(c.x1), std::ceil(L.x + L.width) + 1);

  // A logo that does not exist: the text is drawn as if none was given.
  Mark with_missing = text_mark("Text");
  with_missing.logo = dir.file("absent.png").string();
  EXPECT_EQ(draw_mark(mono, with_missing).data, draw_mark(mono, text_mark("Text")).data);
  // Not an image file: dropped too.
  std::ofstream(dir.file("notes.txt")) << "hello";
  with_missing.logo = dir.file("notes.txt").string();
  EXPECT_EQ(draw_mark(mono, with_missing).data, draw_mark(mono, text_mark("Text")).data);
  // Text and logo: a gap of half the text size between them.
  Mark both = text_mark("Text", MarkCorner::top_left);
  both.logo = dir.file("logo.png").string();
  const MarkLayout B = mark_layout(mono, both);
  EXPECT_FLOAT_EQ(B.width, mark_layout(mono, text_mark("Text", MarkCorner::top_left)).width + L.width + 0.5f * s);
}

TEST(SolarCaption, DrawnOnlyForASessionWithSolarFacts) {
  Session session;
  Mark caption = text_mark("The Sun, 2024-04-08");
  EXPECT_FALSE(solar_caption_mark(pipeline::has_solar_caption_facts(session), caption));
  // A stacked solar video has facts: the caption is kept unchanged, unless blank.
  session.video = VideoSource{};
  session.planetary_options = PlanetaryOptions{};
  session.planetary_options->solar_palette = SolarPalette::whiteLight;
  session.planetary_result = PlanetaryResult{};
  ASSERT_TRUE(pipeline::has_solar_caption_facts(session));
  const auto kept = solar_caption_mark(pipeline::has_solar_caption_facts(session), caption);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->text, caption.text);
  EXPECT_FALSE(solar_caption_mark(pipeline::has_solar_caption_facts(session), text_mark("   ")));
  EXPECT_FALSE(solar_caption_mark(pipeline::has_solar_caption_facts(session), std::nullopt));
  // A planet stack has none.
  session.planetary_options->solar_palette.reset();
  EXPECT_FALSE(solar_caption_mark(pipeline::has_solar_caption_facts(session), caption));
}

}  // namespace
}  // namespace nightloom::watermark
