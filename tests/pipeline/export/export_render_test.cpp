// render_export: the picture chosen, the labels' drawing constants and
// placement, the rings, the float TIFF of a linear stack (read back with
// libtiff), refusals before allocation, a full disk in a child process
// under RLIMIT_FSIZE, and byte identity at 1 and 8 threads.
#include "pipeline/export/export_render.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <tuple>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/export/readers.hpp"
#include "engine/with_threads.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;

// Fields not set here keep the defaults of EncodeOptions; tests that need an enlargement or an
// edge limit set it on the returned value.
exporting::EncodeOptions opts(ExportFormat f, std::uint8_t q = 100) {
  exporting::EncodeOptions o;
  o.format = f;
  o.quality = q;
  return o;
}

ImageBuf flat(std::size_t w, std::size_t h, std::size_t c, float v) {
  ImageBuf img(w, h, c);
  std::fill(img.data.begin(), img.data.end(), v);
  return img;
}

// The minor radius and angle stay unset, so the record is a circle unless a test fills in both.
// The label is not empty by default; tests that look only at rings must pass "".
Annotation ann(AnnotationKind kind, float x, float y, float r, std::string label = "M51") {
  Annotation a;
  a.kind = kind;
  a.label = std::move(label);
  a.x = x;
  a.y = y;
  a.radius = r;
  return a;
}

// Directory order is unspecified, so the names are sorted before they are compared. Comparing
// whole listings also catches leftover temporary files.
std::vector<fs::path> listing(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ExportRender, DrawingUnitTable) {
  // The rows fit a unit of width / 900 with a floor of 0.35: 3000 gives 3.3333, while 200 would
  // give 0.22 and is raised. The stroke is 1.1 units but at least 1 pixel, the text 13 units and
  // the smallest radius 6 units, so 200 x 150 gets 0.35 x 13 = 4.55 for its text.
  const struct {
    std::size_t w, h;
    float unit, stroke, text, min_radius;
  } cases[] = {
      {3000, 2000, 3.3333f, 3.6667f, 43.333f, 20.0f},
      {1000, 800, 1.1111f, 1.2222f, 14.444f, 6.6667f},
      {200, 150, 0.35f, 1.0f, 4.55f, 2.1f},
  };
  for (const auto& c : cases) {
    const AnnotationStyle s = annotation_style(c.w, c.h);
    EXPECT_NEAR(s.unit, c.unit, 1e-3) << c.w;
    EXPECT_NEAR(s.stroke, c.stroke, 1e-3) << c.w;
    EXPECT_NEAR(s.text_size, c.text, 1e-3) << c.w;
    EXPECT_NEAR(s.min_radius, c.min_radius, 1e-3) << c.w;
  }
}

TEST(ExportRender, RingRadiiOpacityAndEllipseFallback) {
  // A star of radius 2 on a 3000 px picture is drawn at radius 20.
  ImageBuf img = flat(3000, 200, 3, 0.0f);
  draw_annotations(img, std::vector{ann(AnnotationKind::star, 1500.0f, 100.0f, 2.0f, "")});
  const auto at = [&](const ImageBuf& p, std::size_t x, std::size_t y, std::size_t c = 0) {
    return p.data[c * p.width * p.height + y * p.width + x];
  };
  // Pixel centre 1519.5 lies 19.5 from the centre: inside the 3.67 px stroke.
  EXPECT_NEAR(at(img, 1519, 99), 0.85f, 1e-4);
  // This pixel lies about 1.6 from the centre, where a ring drawn at the record's own radius of 2
  // would pass. It must stay black, which shows that the radius was raised rather than a second
  // ring added.
  EXPECT_EQ(at(img, 1501, 99), 0.0f);
  EXPECT_EQ(at(img, 1501, 99, 2), 0.0f);
  // A grid record keeps radius 2, opacity 0.35 and has no label.
  ImageBuf grid = flat(3000, 200, 3, 0.0f);
  draw_annotations(grid, std::vector{ann(AnnotationKind::grid, 1500.0f, 100.0f, 2.0f, "RA 12h")});
  EXPECT_NEAR(at(grid, 1501, 99), 0.35f, 1e-4);
  EXPECT_EQ(at(grid, 1519, 99), 0.0f);
  std::size_t lit = 0;
  for (float v : grid.data) lit += v > 0.0f ? 1 : 0;
  // The ring of radius 2 reaches about 2 + 1.83 + 0.5 = 4.33 pixels from its centre, an area of
  // about 59 pixels. The limit of 64 in each of the three planes leaves no room for text.
  EXPECT_LT(lit, 3u * 64u);  // only the small ring, no glyphs
  // minorRadius without angleDeg draws the same circle.
  Annotation half = ann(AnnotationKind::deep_sky, 400.0f, 100.0f, 30.0f, "");
  ImageBuf circle = flat(800, 200, 1, 0.1f);
  draw_annotations(circle, std::vector{half});
  half.minor_radius = 10.0f;
  ImageBuf same = flat(800, 200, 1, 0.1f);
  draw_annotations(same, std::vector{half});
  EXPECT_EQ(circle.data, same.data);
  // With an angle it becomes an ellipse: 30 px along 90 degrees (down), 10 across.
  half.angle_deg = 90.0f;
  ImageBuf ellipse = flat(800, 200, 1, 0.0f);
  draw_annotations(ellipse, std::vector{half});
  // Pixel centre (399.5, 129.5) lies 29.5 below the centre, on the long axis, and (409.5, 99.5)
  // lies 9.5 to the right, on the short one. The pixel 29.5 to the right would be lit if the angle
  // were ignored.
  EXPECT_GT(at(ellipse, 399, 129), 0.3f);
  EXPECT_GT(at(ellipse, 409, 99), 0.3f);
  EXPECT_EQ(at(ellipse, 429, 99), 0.0f);
}

// The rings against their rule written out plainly, visiting every pixel of
// each clipped scan box (the drawing itself skips the pixels no ring can
// reach and blends several pixels at once). Circles, ellipses turned every
// way (minor axes longer than major ones too), rings crossing the edges,
// centres off the picture, grid records and strokes wider than the radius.
TEST(ExportRender, RingsFollowTheCoverageRuleOverTheirWholeScanBox) {
  // A fixed seed and a plain xorshift make the records repeat from run to run, so a failure can be
  // reproduced. The remainder divided by 1000003 gives a value from 0 up to, but not including, 1.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<float>(state % 1000003u) / 1000003.0f;
  };
  for (const auto& [w, h, channels] : {std::tuple{523u, 389u, 3u}, std::tuple{1200u, 301u, 1u},
                                       std::tuple{257u, 640u, 4u}}) {
    const AnnotationStyle st = annotation_style(w, h);
    std::vector<Annotation> records;
    for (int k = 0; k < 160; ++k) {
      // Centres range from 15 percent of the picture outside one edge to 15 percent outside the
      // other. Since a multiple of 9 is also a multiple of 3, the grid records here are all
      // circles.
      Annotation a = ann(k % 9 == 0 ? AnnotationKind::grid : AnnotationKind::deep_sky, next() * w * 1.3f - 0.15f * w,
                         next() * h * 1.3f - 0.15f * h, 0.0f, "");
      const float pick = next();
      // About 15 percent of the radii are below 4 pixels, where the smallest radius takes over; 75
      // percent go up to 0.3 of the width, and the rest up to twice the width, so that only an arc
      // crosses the picture.
      a.radius = pick < 0.15f ? next() * 4.0f : pick < 0.9f ? next() * 0.3f * w : next() * 2.0f * w;
      if (k % 3 != 0) {
        a.minor_radius = a.radius * (next() < 0.7f ? next() : 1.0f + 2.0f * next());
        a.angle_deg = next() * 720.0f - 360.0f;
      }
      records.push_back(a);
    }
    ImageBuf img(w, h, channels);
    // An uneven background makes each pixel's blend different, so a value written to the wrong
    // pixel or plane does not go unnoticed as it might on a flat picture.
    for (std::size_t i = 0; i < img.data.size(); ++i) {
      img.data[i] = static_cast<float>((i * 2654435761u) % 997u) / 996.0f;
    }

    ImageBuf want = img.clone();
    // Only the first three planes are drawn on. In the four-channel case the last plane must come
    // out untouched, which the comparison of the whole buffer also checks.
    const std::size_t planes = std::min<std::size_t>(channels, 3);
    // Records are blended one after another in list order. Where rings overlap, the rounding
    // depends on that order, so a drawing that processes records in another order can differ in
    // the last bits.
    for (const Annotation& a : records) {
      const float ra = a.kind == AnnotationKind::grid ? a.radius : std::max(a.radius, st.min_radius);
      const bool ellipse = a.minor_radius && a.angle_deg;
      float rb = 0, ct = 1, sn = 0;
      if (ellipse) {
        rb = std::max(*a.minor_radius, st.min_radius);
        const float th = *a.angle_deg * std::numbers::pi_v<float> / 180.0f;
        ct = std::cos(th);
        sn = std::sin(th);
        // Written as a negated comparison so that NaN radii are skipped as well as zero and
        // negative ones.
        if (!(ra > 0) || !(rb > 0)) continue;
      }
      // The box is measured from the first radius alone. An ellipse whose minor radius is the
      // larger one is therefore cut off at this square, and the drawing has to cut it at the same
      // place.
      const double e = static_cast<double>(ra) + st.half_stroke + 1.0;
      const double x0 = std::max(std::floor(a.x - e), 0.0), x1 = std::min(std::ceil(a.x + e), w - 1.0);
      const double y0 = std::max(std::floor(a.y - e), 0.0), y1 = std::min(std::ceil(a.y + e), h - 1.0);
      // Both comparisons are strict: a box that clipping has reduced to a single column or row
      // draws nothing, just like an empty one.
      if (!(x1 > x0) || !(y1 > y0)) continue;
      for (auto y = static_cast<std::size_t>(y0); y <= static_cast<std::size_t>(y1); ++y) {
        for (auto x = static_cast<std::size_t>(x0); x <= static_cast<std::size_t>(x1); ++x) {
          const float dx = static_cast<float>(x) + 0.5f - a.x;
          const float dy = static_cast<float>(y) + 0.5f - a.y;
          float d = 0;
          if (ellipse) {
            const float xi = dx * ct + dy * sn;
            const float eta = dy * ct - dx * sn;
            // q is 1 on the ellipse, below 1 inside and above 1 outside. The ray from the centre
            // through the pixel meets the curve at distance / q, so the gap along that ray is
            // distance x |1 - 1/q|. With a radius of 30 along the axis and a pixel at 33, q is 1.1
            // and the gap is 3. The exact centre has no ray and is skipped before the division.
            const float q = std::sqrt((xi / ra) * (xi / ra) + (eta / rb) * (eta / rb));
            if (q == 0.0f) continue;
            d = std::fabs(std::sqrt(dx * dx + dy * dy) * (1.0f - 1.0f / q));
          } else {
            d = std::fabs(std::sqrt(dx * dx + dy * dy) - ra);
          }
          // Coverage falls from 1 to 0 over one pixel at the edge of the stroke. With a half
          // stroke of 1.83 it is full up to 1.33 from the curve and gone at 2.33.
          const float c = std::clamp(st.half_stroke + 0.5f - d, 0.0f, 1.0f);
          if (!(c > 0.0f)) continue;
          const float alpha = (a.kind == AnnotationKind::grid ? 0.35f : 0.85f) * c;
          for (std::size_t k = 0; k < planes; ++k) {
            float& p = want.data[k * want.plane_size() + y * w + x];
            // Blends towards white: a value of 0.5 under full coverage becomes 0.85 + 0.15 x 0.5 =
            // 0.925.
            p = alpha + (1.0f - alpha) * p;
          }
        }
      }
    }
    ImageBuf got = img.clone();
    draw_annotations(got, records);
    // The comparison is bit for bit, so a faster drawing must keep the same float operations in
    // the same order; a result that is merely close fails.
    EXPECT_EQ(std::memcmp(got.data.data(), want.data.data(), got.data.size() * sizeof(float)), 0)
        << w << " x " << h << " x " << channels;
    // Without this check the test would also pass if neither side drew anything.
    EXPECT_NE(std::memcmp(got.data.data(), img.data.data(), got.data.size() * sizeof(float)), 0);
    // The export's working copy draws the same bits into its copy.
    const ImageBuf copy = drawn_copy(img, records, std::nullopt, std::nullopt);
    EXPECT_EQ(std::memcmp(copy.data.data(), want.data.data(), copy.data.size() * sizeof(float)), 0);
  }
}

TEST(ExportRender, UndrawableRecordsDrawNothing) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  // Most of these records carry the default label, so the test also shows that a marker that
  // cannot be drawn takes its label with it. The radius of 1e30 is finite and yet far beyond what
  // can be drawn.
  std::vector<Annotation> bad = {ann(AnnotationKind::deep_sky, nan, 10, 5), ann(AnnotationKind::star, 10, inf, 5),
                                 ann(AnnotationKind::star, 10, 10, 1e30f), ann(AnnotationKind::grid, -1e30f, 10, 5),
                                 ann(AnnotationKind::deep_sky, 10, 10, 5)};
  // The angle is needed here: without it the minor radius is ignored and the record would be drawn
  // as an ordinary circle.
  bad.back().minor_radius = nan;
  bad.back().angle_deg = 10.0f;
  Annotation far = ann(AnnotationKind::deep_sky, 5e6f, -5e6f, 40, "");  // scan box clipped away
  bad.push_back(far);
  ImageBuf img = flat(300, 200, 3, 0.25f);
  const ImageBuf before = img.clone();
  draw_annotations(img, bad);
  EXPECT_EQ(img.data, before.data);
}

TEST(ExportRender, LabelPlacementTable) {
  // 3000 x 2000: t = 43.33, gap 13.33.
  const AnnotationStyle s = annotation_style(3000, 2000);
  const float t = s.text_size;
  {
    // Room above: baseline y - r - gap.
    const auto p = place_label(ann(AnnotationKind::deep_sky, 1500, 1000, 40), 3000, 2000);
    ASSERT_TRUE(p);
    // 1000 - 40 - 13.33 puts the baseline at 946.67, with plenty of room above it for the text.
    EXPECT_NEAR(p->baseline, 1000 - 40 - s.gap, 1e-3);
  }
  {
    // Near the top edge: below the marker.
    const auto p = place_label(ann(AnnotationKind::deep_sky, 1500, 30, 20), 3000, 2000);
    ASSERT_TRUE(p);
    // Above the marker the baseline would be 30 - 20 - 13.33 = -3.33, off the picture, so it goes
    // below: 30 + 20 + 43.33 + 13.33 = 106.67.
    EXPECT_NEAR(p->baseline, 30 + 20 + t + s.gap, 1e-3);
  }
  {
    // Too short for above or below: baseline t.
    const auto p = place_label(ann(AnnotationKind::deep_sky, 1500, 30, 20), 3000, 60);
    ASSERT_TRUE(p);
    // In a picture 60 pixels high the place below, 106.67, is off the picture too. A baseline one
    // text height down, 43.33, is the last resort.
    EXPECT_NEAR(p->baseline, annotation_style(3000, 60).text_size, 1e-3);
  }
  {
    // A large marker holds its label inside, 1.4 t below its top.
    const auto p = place_label(ann(AnnotationKind::deep_sky, 1500, 1000, 400), 3000, 2000);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->baseline, 1000 - 400 + 1.4f * t, 1e-3);
  }
  {
    // A large marker whose top lies above the picture (a big galaxy near the
    // top edge) keeps its label inside the picture, at the top.
    Annotation big = ann(AnnotationKind::deep_sky, 1500, 150, 500, "Bode's Galaxy");
    big.minor_radius = 300.0f;
    big.angle_deg = 90.0f;
    const auto p = place_label(big, 3000, 2000);
    ASSERT_TRUE(p);
    // The top of this marker is at 150 - 500 = -350, so the rule for large markers would give -350
    // + 60.67 = -289.33. The baseline is held at the text size, the highest place where the text
    // still fits.
    EXPECT_NEAR(p->baseline, t, 1e-3);
    // Drawn, the label lights pixels that the same marker without it leaves.
    ImageBuf with = flat(3000, 2000, 3, 0.2f), without = flat(3000, 2000, 3, 0.2f);
    draw_annotations(with, std::vector{big});
    Annotation unlabelled = big;
    unlabelled.label.clear();
    draw_annotations(without, std::vector{unlabelled});
    std::size_t differ = 0;
    // Both pictures contain the same ring, so each value that differs comes from the label. The
    // count runs over all three planes.
    for (std::size_t i = 0; i < with.data.size(); ++i) differ += with.data[i] != without.data[i] ? 1 : 0;
    EXPECT_GT(differ, 1000u);
  }
  {
    // Wider than the picture: centred on it.
    const auto p = place_label(ann(AnnotationKind::deep_sky, 10, 100, 10, "A very long label for a small picture"),
                               200, 150);
    ASSERT_TRUE(p);
    EXPECT_GE(p->width + 2 * annotation_style(200, 150).inset, 0.0f);
    // The width of the text depends on the font's glyphs, so the test accepts either case and
    // checks its rule: centred when text and insets fill the picture, otherwise kept at least one
    // inset from the left edge, although the marker at x = 10 is close to it.
    if (p->width + 2 * annotation_style(200, 150).inset >= 200) {
      EXPECT_NEAR(p->left, (200 - p->width) / 2, 1e-3);
    } else {
      EXPECT_GE(p->left, annotation_style(200, 150).inset - 1e-3f);
    }
  }
  // A label of spaces counts as empty, and a grid record gets no label even when its text is set.
  EXPECT_FALSE(place_label(ann(AnnotationKind::deep_sky, 10, 100, 10, "   "), 200, 150));
  EXPECT_FALSE(place_label(ann(AnnotationKind::grid, 10, 100, 10, "grid"), 200, 150));
}

TEST(ExportRender, LabelsAreDrawnWhiteWithDarkOutline) {
  // 2700 x 1800: u = 3, text 39 px.
  ImageBuf img = flat(2700, 1800, 3, 0.5f);
  const Annotation a = ann(AnnotationKind::deep_sky, 1350, 900, 90, "NGC5194");
  draw_annotations(img, std::vector{a});
  std::size_t bright = 0, dark = 0;
  const auto p = place_label(a, 2700, 1800);
  ASSERT_TRUE(p);
  // The gap is 4 units, 12 pixels here, so the baseline is at 798.
  EXPECT_NEAR(p->baseline, 900 - 90 - 12, 1e-3);
  // The box runs from 30 pixels above the baseline to just below it and ends before y = 800. The
  // top of the ring is near 810, so its white stroke cannot add to the count. On a background of
  // 0.5, values above 0.9 come from the letters and values below 0.3 from their outline.
  for (auto y = static_cast<std::size_t>(p->baseline - 30); y < static_cast<std::size_t>(p->baseline + 2); ++y) {
    for (auto x = static_cast<std::size_t>(p->left); x < static_cast<std::size_t>(p->left + p->width); ++x) {
      const float v = img.data[y * 2700 + x];
      bright += v > 0.9f ? 1 : 0;
      dark += v < 0.3f ? 1 : 0;
    }
  }
  EXPECT_GT(bright, 100u);
  EXPECT_GT(dark, 100u);
}

TEST(ExportRender, FitsFactsFromTheSession) {
  Session s;
  s.analysis.telescope = "RC8";
  s.analysis.camera = "IMX571";
  s.analysis.selected_exposure_sec = 600;
  SessionFrame f;
  f.meta.object = "M 51 field";
  s.analysis.frames.push_back(f);
  // Before there is a result, the exposure is the selected 600 seconds, no frames are counted and
  // the object name comes from the first frame's header.
  exporting::FitsHeaderFacts a = export_fits_facts(s);
  EXPECT_EQ(a.object, "M 51 field");
  EXPECT_EQ(a.exposure_seconds, 600);
  EXPECT_EQ(a.frames_integrated, 0u);
  // With false as the second argument the name from the frame's header is not used, and as no
  // target has been set yet the object stays empty instead of being filled with a guess.
  EXPECT_FALSE(export_fits_facts(s, false).object.has_value());
  Target target;
  target.id = "M51";
  target.name = "Whirlpool Galaxy";
  s.analysis.target = target;
  SessionResult r;
  r.total_exposure_sec = 3600;
  r.frames_stacked = 12;
  r.log = {"stacked", "finished"};
  s.result = r;
  // Once a result exists, its total of 3600 seconds replaces the selected exposure and its log
  // becomes the history. The target's name is used even with false, which shuts out only the name
  // from the frame.
  a = export_fits_facts(s, false);
  EXPECT_EQ(a.object, "Whirlpool Galaxy");
  EXPECT_EQ(a.telescope, "RC8");
  EXPECT_EQ(a.instrument, "IMX571");
  EXPECT_EQ(a.exposure_seconds, 3600);
  EXPECT_EQ(a.frames_integrated, 12u);
  EXPECT_EQ(a.history, r.log);
}

TEST(ExportRender, SizeRefusalsBeforeAllocation) {
  exporting::EncodeOptions o = opts(ExportFormat::png);
  o.upscale = 70.0f;  // 1000 px -> 70000 px
  EXPECT_EQ(check_output_size(1000, 500, o, export_memory_budget()).error(),
            "That enlargement would make the picture 70000 x 35000 pixels; an exported picture can be at most 65535 "
            "pixels on a side. Choose a smaller enlargement.");
  // Both sides are 60000, below the limit of 65535, so this case gets past the side check and is
  // refused for memory: 21.6 GB against a budget of 1 GiB.
  o.upscale = 600.0f;  // 60000 x 60000 x 6 bytes: far past the budget
  EXPECT_EQ(check_output_size(100, 100, o, std::uint64_t{1} << 30).error(),
            "That enlargement would make the picture 60000 x 60000 pixels, more than this computer has memory to "
            "spare for. Choose a smaller enlargement.");
  o.upscale = 2.0f;
  EXPECT_TRUE(check_output_size(100, 100, o, std::uint64_t{1} << 30));
  o.format = ExportFormat::fits;  // FITS is written at its own size
  o.upscale = 600.0f;
  // The same enlargement passes with a budget of a single byte, so for FITS neither the side limit
  // nor the budget is applied to an enlarged size.
  EXPECT_TRUE(check_output_size(100, 100, o, 1));
  // Through render_export: nothing is written.
  testsupport::TempDir dir;
  Session s;
  s.render_table[Style::natural] = flat(1000, 500, 3, 0.3f);
  exporting::EncodeOptions big = opts(ExportFormat::png);
  big.upscale = 70.0f;
  Mark wm;
  wm.text = "me";
  // The refusal has to come before the destination is created: the folder must be empty, without
  // even a temporary file.
  const auto r = render_export(s, Style::natural, false, dir.file("a.png").string(), big, wm, std::nullopt,
                               std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("That enlargement would make the picture 70000 x 35000"));
  EXPECT_TRUE(listing(dir.path()).empty());
}

TEST(ExportRender, PictureChoiceAndMessages) {
  testsupport::TempDir dir;
  Session s;
  const std::string path = dir.file("x.png").string();
  // The flag true asks for the stacked picture and false for the processed look. An empty session
  // has neither, and each gets its own sentence.
  EXPECT_EQ(render_export(s, Style::natural, true, path, opts(ExportFormat::png), std::nullopt, std::nullopt,
                          std::nullopt)
                .error(),
            "This session has no stacked image yet.");
  EXPECT_EQ(render_export(s, Style::natural, false, path, opts(ExportFormat::png), std::nullopt, std::nullopt,
                          std::nullopt)
                .error(),
            "This session has not been processed yet.");
  // Stacked with a linear stack: TIFF is float at full size whatever maxEdge
  // says; PNG is the stretched picture; marks and labels are ignored.
  ImageBuf lin(40, 30, 1);
  // The values run from -1 to 2, so the stack holds negative numbers and numbers above 1 besides
  // the NaN and the infinity set next.
  for (std::size_t i = 0; i < lin.data.size(); ++i) lin.data[i] = static_cast<float>(i % 7) * 0.5f - 1.0f;
  lin.data[5] = std::nanf("");
  lin.data[6] = INFINITY;
  s.linear_stack = lin.clone();
  s.before = flat(40, 30, 3, 0.75f);
  exporting::EncodeOptions tiff = opts(ExportFormat::tiff);
  tiff.max_edge = 10;
  Mark wm;
  wm.text = "mark";
  ASSERT_TRUE(render_export(s, Style::natural, true, dir.file("lin.tif").string(), tiff, wm, wm,
                            std::vector{ann(AnnotationKind::star, 5, 5, 3)}));
  const auto t = test::decode_tiff(dir.file("lin.tif"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->width, 40u);
  EXPECT_EQ(t->height, 30u);
  EXPECT_EQ(t->sample_format, 3);
  EXPECT_EQ(t->bits, 32);
  EXPECT_EQ(t->samples_per_pixel, 3);
  ASSERT_EQ(t->f32.size(), 40u * 30u * 3u);
  for (std::size_t i = 0; i < lin.data.size(); ++i) {
    const float v = lin.data[i];
    // Negative and non-finite values become 0, while values above 1 are kept: 2.0 must come back
    // as 2.0. The single plane is written three times, so all three samples are equal.
    const float want = std::isfinite(v) ? std::max(v, 0.0f) : 0.0f;
    for (int c = 0; c < 3; ++c) ASSERT_EQ(t->f32[i * 3 + c], want) << i;
  }
  ASSERT_TRUE(render_export(s, Style::natural, true, dir.file("st.png").string(), opts(ExportFormat::png), wm, wm,
                            std::vector{ann(AnnotationKind::star, 5, 5, 3)}));
  const auto png = test::decode_png(test::file_bytes(dir.file("st.png")));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->bit_depth, 16);
  // 0.75 x 65535 = 49151.25, which rounds to 49151. Any mark or label would change at least one
  // sample.
  for (std::uint16_t v : png->samples) ASSERT_EQ(v, 49151);  // 0.75 everywhere: nothing drawn
  // The session's own pictures are unchanged by drawing.
  s.render_table[Style::natural] = flat(300, 200, 3, 0.2f);
  ASSERT_TRUE(render_export(s, Style::natural, false, dir.file("look.png").string(), opts(ExportFormat::png), wm,
                            std::nullopt, std::vector{ann(AnnotationKind::deep_sky, 150, 100, 20)}));
  // The label and mark are drawn into a copy. If they went into the session's own picture, a
  // second export would draw them twice.
  for (float v : s.render_table[Style::natural].data) ASSERT_EQ(v, 0.2f);
  EXPECT_EQ(listing(dir.path()), (std::vector<fs::path>{"lin.tif", "look.png", "st.png"}));
}

// ---- A full disk while the float TIFF is written (child process) ----

constexpr const char* kChildEnv = "NIGHTLOOM_FLOAT_TIFF_CHILD";

TEST(ExportRenderChild, FloatTiffUnderFileLimit) {
  const char* spec = std::getenv(kChildEnv);
  // In an ordinary run the variable is not set and the test skips itself, because the file size
  // limit would stay on the process and break the tests that follow.
  if (spec == nullptr) GTEST_SKIP() << "runs only as the child of the file-limit test";
  std::istringstream in(spec);
  unsigned long long limit = 0;
  std::string dest, report;
  in >> limit >> dest >> report;
  // The default action of SIGXFSZ ends the process. With the signal ignored, a write past the
  // limit fails with an error instead, which the export can then report much like a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  Session s;
  s.linear_stack = flat(300, 200, 3, 0.5f);
  // The report is opened before the limit is set. The limit applies to it too, but one sentence is
  // far below 65536 bytes, whereas the 300 x 200 x 3 floats of the TIFF need 720000.
  std::ofstream out(report);
  struct rlimit rl {};
  rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(limit);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &rl), 0);
  const auto r = render_export(s, Style::natural, true, dest, opts(ExportFormat::tiff), std::nullopt, std::nullopt,
                               std::nullopt);
  out << (r ? std::string("OK") : r.error());
}

TEST(ExportRender, FullDiskKeepsTheEarlierFileAndLeavesNoPart) {
  // The report gets a folder of its own so that the listing of the destination folder shows only
  // what the export left there.
  testsupport::TempDir dir, report_dir;
  const fs::path dest = dir.file("stack.tif");
  { std::ofstream(dest) << "earlier"; }
  const fs::path report = report_dir.file("r.txt");
  // The child splits this text at white space, so neither path may contain a space.
  const std::string spec = "65536 " + dest.string() + " " + report.string();
  // The child starts this same test program again, limited to the one test. The file size limit
  // and the ignored signal stay in that process, and exit code 127 marks a failed start.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(kChildEnv, spec.c_str(), 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::execl("/proc/self/exe", "test_pipeline", "--gtest_filter=ExportRenderChild.FloatTiffUnderFileLimit",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(report);
  const std::string said{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(said, "The TIFF was only partly written. The usual cause is a full disk. Nothing was saved.");
  // Just the earlier file remains, and its text is checked below: the new data must not reach the
  // destination name until it is complete.
  EXPECT_EQ(listing(dir.path()), (std::vector<fs::path>{"stack.tif"}));
  std::ifstream kept(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()), "earlier");
}

TEST(ExportRender, FilesAreIdenticalAtOneAndEightThreads) {
  testsupport::TempDir dir;
  Session s;
  s.render_table[Style::natural] = test::test_picture(1200, 800, 3);
  s.linear_stack = test::test_picture(640, 480, 3, 11);
  Mark wm;
  wm.text = "Nightloom test";
  wm.second_line = "second";
  std::vector<Annotation> labels;
  // The twelve labelled rings run diagonally from (40, 50) to (1030, 710), so they are spread over
  // many rows, wherever the work may be split between threads.
  for (int k = 0; k < 12; ++k) labels.push_back(ann(AnnotationKind::deep_sky, 90.0f * k + 40, 60.0f * k + 50, 25, "NGC" + std::to_string(5190 + k)));
  exporting::EncodeOptions png = opts(ExportFormat::png);
  // The 1200 pixel picture has to shrink to 1000, which brings resizing into the comparison along
  // with the drawing and the encoding.
  png.max_edge = 1000;
  const auto write = [&](int threads, const std::string& tag) {
    with_threads(threads, [&] {
      EXPECT_TRUE(render_export(s, Style::natural, false, dir.file(tag + ".png").string(), png, wm, std::nullopt, labels));
      EXPECT_TRUE(render_export(s, Style::natural, true, dir.file(tag + ".tif").string(), opts(ExportFormat::tiff),
                                std::nullopt, std::nullopt, std::nullopt));
      return 0;
    });
  };
  write(1, "one");
  write(8, "eight");
  // Whole files are compared, so neither the pixels nor the way they are compressed and laid out
  // may depend on the number of threads.
  EXPECT_EQ(test::file_bytes(dir.file("one.png")), test::file_bytes(dir.file("eight.png")));
  EXPECT_EQ(test::file_bytes(dir.file("one.tif")), test::file_bytes(dir.file("eight.tif")));
}

}  // namespace
}  // namespace nightloom::pipeline
