// The fixed checks of a session enhancement answer, on a star field and a
// banded disc whose answers are altered in known ways, and the correction
// and verdict of an answer that passes.
#include "enhance_session/answer_check.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <regex>

#include <fmt/format.h>

#include "engine/restoration/restoration_guard.hpp"
#include "engine/with_threads.hpp"
#include "enhance/picture_to_send.hpp"
#include "enhance/weakness_measures.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/enhance_service.hpp"
#include "support/planet_scene.hpp"
#include "support/synth.hpp"

namespace nightloom::enhance {
namespace {

namespace ts = testsupport;

constexpr std::size_t kW = 2000, kH = 1333;

/// Samples set to whole 8-bit levels, as the answer's PNG holds them: an
/// unaltered answer then decodes to exactly the picture that was sent.
void quantise(ImageBuf& img) {
  // The clamp comes first so that sums above 1 end at level 255. The sky value 0.05 becomes 12.75,
  // rounds to level 13 and is stored as 13/255, about 0.051.
  for (float& v : img.data) v = std::floor(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f) / 255.0f;
}

// The numbers serve the tests below: 94 stars plus 6 invented ones make 100, and a spacing of 60
// px keeps a star moved by 3 px far from its neighbours. The 40 px margin leaves a strip at the
// top free for the invented stars.
std::vector<ts::Star> field_stars() {
  ts::RandomStarOptions o;
  o.count = 94;
  o.width = kW;
  o.height = kH;
  o.margin_px = 40;
  o.flux_min = 3;
  o.flux_max = 12;
  o.fwhm_px = 3;
  o.min_separation_px = 60;
  return ts::random_stars(o, 7);
}

/// The star field on a flat sky, without noise (every peak is a star).
ImageBuf star_field(const std::vector<ts::Star>& stars) {
  ImageBuf img(kW, kH, 3);
  std::fill(img.data.begin(), img.data.end(), 0.05f);
  ts::add_stars(img, stars);
  // Has to come last, so that it rounds and clamps the sum of sky and stars.
  quantise(img);
  return img;
}

// Plays both sides of the exchange. The same box (x, y, width, height) is cut from the render and
// from the altered render, so the answer has the shape that was sent and differs only by the
// alteration. The measures taken before come from the unaltered render.
AnswerCheckInput input_for(const ImageBuf& render, const ImageBuf& answer_render, std::array<std::uint64_t, 4> box,
                           MeasureKind kind, std::string label, bool strict = false) {
  AnswerCheckInput in;
  in.frame = frame_picture(render, box[0], box[1], box[2], box[3]);
  const PictureFrame answer = frame_picture(answer_render, box[0], box[1], box[2], box[3]);
  const std::string png = ts::png_bytes(answer.picture);
  in.answer.assign(png.begin(), png.end());
  // The input gets its own copy, so a caller can use one render for several checks.
  in.render = render.clone();
  in.label = std::move(label);
  in.before = kind == MeasureKind::planet ? planet_measures(render) : deep_sky_measures(render, nullptr);
  in.strict = strict;
  in.kind = kind;
  return in;
}

// Boils a result down to one string: the error, else the reason, else the verdict. A reason hides
// the verdict, so a test that expects not_better here also shows that no fixed check gave a
// reason.
std::string why_of(const std::expected<AnswerCheckResult, std::string>& r) {
  if (!r) return "error: " + r.error();
  const Json& report = r->report;
  return report.contains("why") ? report["why"].get<std::string>() : report["verdict"].get<std::string>();
}

TEST(AnswerCheck, StarFieldAnswersAlteredInKnownWays) {
  const auto stars = field_stars();
  // random_stars has to place every star it was asked for, or the counts of 50 and 100 below lose
  // their basis.
  ASSERT_EQ(stars.size(), 94u);
  const ImageBuf render = star_field(stars);
  const std::array<std::uint64_t, 4> whole{0, 0, kW, kH};

  {
    SCOPED_TRACE("unaltered: not better for a faint label without a reference");
    auto r = check_answer(input_for(render, render, whole, MeasureKind::deepsky, "deepsky_faint"));
    ASSERT_TRUE(r);
    // Nothing moved and nothing was invented, so the fixed checks have no objection. The verdict
    // still falls short of a pass because the improvement cannot be shown.
    EXPECT_EQ(r->report["verdict"], "not_better");
    EXPECT_EQ(r->report["numbers"]["geometry"]["starsChecked"], 50);
    EXPECT_EQ(r->report["numbers"]["geometry"]["starsFound"], 50);
    EXPECT_FALSE(r->region.has_value());
  }
  {
    SCOPED_TRACE("6 of the 50 brightest moved 3 px");
    auto moved = stars;
    // 3 px is twice the 1.5 px search distance, so these stars count as lost. The expected 44 also
    // relies on the first six of the list being among the 50 brightest.
    for (std::size_t i = 0; i < 6; ++i) moved[i].x += 3;
    auto r = check_answer(input_for(render, star_field(moved), whole, MeasureKind::deepsky, "deepsky_faint"));
    EXPECT_EQ(why_of(r), "6 of the 50 brightest stars are not where they were (within 1.5 px)");
    EXPECT_EQ(r->report["numbers"]["geometry"]["starsFound"], 44);
    // The check ends at the first stage that fails, so the report holds no guard numbers.
    EXPECT_FALSE(r->report["numbers"].contains("guard"));
  }
  {
    SCOPED_TRACE("5 moved: 45 of 50 found passes on to the shift test");
    auto moved = stars;
    for (std::size_t i = 0; i < 5; ++i) moved[i].x += 3;
    auto r = check_answer(input_for(render, star_field(moved), whole, MeasureKind::deepsky, "deepsky_faint"));
    ASSERT_TRUE(r);
    // One star more than in the block above, and enough to go on. Only the progress to the next
    // stage is tested here, not the verdict.
    EXPECT_EQ(r->report["numbers"]["geometry"]["starsFound"], 45);
    EXPECT_TRUE(r->report["numbers"].contains("guard"));  // stage 2 was reached
  }
  {
    SCOPED_TRACE("everything shifted 1 px");
    auto shifted = stars;
    // A shift of 1 px lies within the 1.5 px search distance, so every star is still found. Only
    // the average shift, with its tighter limit of 0.75 px, can catch it.
    for (auto& s : shifted) s.x += 1;
    auto r = check_answer(input_for(render, star_field(shifted), whole, MeasureKind::deepsky, "deepsky_faint"));
    EXPECT_EQ(why_of(r), "the stars moved 1.00 px on average (allowed 0.75)");
  }
  {
    SCOPED_TRACE("6 invented stars, 100 counted by the guard");
    auto more = stars;
    // Columns 150 to 1650 in row 18, inside the margin that field_stars keeps free, so no invented
    // star merges with a real one.
    for (int i = 0; i < 6; ++i) more.push_back({150.0 + 300.0 * i, 18.0, 8.0, 3.0});
    const ImageBuf answer = star_field(more);
    // The guard's own counts are the precondition of the sentence.
    const auto gs = imagebuf::luminance(render), ga = imagebuf::luminance(answer);
    // Run directly on the full-size luminance of both pictures. The summary in the report must
    // match this one, so check_answer has to guard at the same size and with the same inputs.
    const auto guard = single_frame::guard_restoration(gs, ga, std::nullopt, kW, kH);
    ASSERT_EQ(guard.output_peaks, 100u);
    ASSERT_EQ(guard.new_peaks, 6u);
    auto r = check_answer(input_for(render, answer, whole, MeasureKind::deepsky, "deepsky_faint"));
    EXPECT_EQ(why_of(r), "6 stars of 100 have no peak in the input (allowed 5)");
    EXPECT_EQ(r->report["numbers"]["guard"]["summary"], single_frame::guard_summary(guard));
    auto strict = check_answer(input_for(render, answer, whole, MeasureKind::deepsky, "deepsky_faint", true));
    ASSERT_TRUE(guard.reasons.has_value());
    // Strict care passes on the guard's own reasons word for word, where the normal care words its
    // own sentence with its own allowance.
    EXPECT_EQ(why_of(strict), *guard.reasons);
    EXPECT_EQ(strict->report["numbers"]["care"], "strict");
  }
  {
    SCOPED_TRACE("sky lifted in patches");
    ImageBuf lifted = render.clone();
    for (std::size_t p = 0; p < 12; ++p) {
      // Twelve patches of 96 px with gaps of 54 px between them. The last one ends at column 1845,
      // inside the 2000 px width.
      const std::size_t x0 = 100 + 150 * p, y0 = 500;
      for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t y = y0; y < y0 + 96; ++y)
          for (std::size_t x = x0; x < x0 + 96; ++x) lifted.at(c, x, y) += 0.03f;
    }
    // Rounding must not swallow the lift: the sky goes from level 13 to 13 + 7.65, which rounds to
    // 21, a gain of 8 levels in all three channels.
    quantise(lifted);
    auto r = check_answer(input_for(render, lifted, whole, MeasureKind::deepsky, "deepsky_faint"));
    // The rate itself depends on how the sky is divided into blocks, so only the wording, the one
    // decimal and the limit are fixed.
    EXPECT_TRUE(std::regex_match(why_of(r), std::regex(R"(\d+\.\d per thousand sky blocks gained light the input lacks \(limit 5\))")))
        << why_of(r);
  }
}

TEST(AnswerCheck, ShapeSizeAndTooSmallPictures) {
  const ImageBuf render = star_field(field_stars());
  auto in = input_for(render, render, {0, 0, kW, kH}, MeasureKind::deepsky, "deepsky_faint");
  const std::string square = ts::png_bytes(ImageBuf(500, 500, 3));
  in.answer.assign(square.begin(), square.end());
  // Copied out now because the input is moved into the check on the next line, while the expected
  // sentence still needs both numbers.
  const auto cw = in.frame.canvas_w, ch = in.frame.canvas_h;
  auto r = check_answer(std::move(in));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->report["why"],
            fmt::format("the answer is 500 x 500, not the shape that was sent ({} x {})", cw, ch));
  EXPECT_EQ(r->report["verdict"], "fail");
  // The shape is judged before anything is compared, so the word guard may not turn up at any
  // depth of the numbers.
  EXPECT_EQ(json::dump(r->report["numbers"]).find("guard"), std::string::npos);

  ImageBuf small(96, 63, 3);
  std::fill(small.data.begin(), small.data.end(), 0.2f);
  auto tiny = check_answer(input_for(small, small, {0, 0, 96, 63}, MeasureKind::deepsky, "deepsky_faint"));
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->report["why"], "the picture is too small to check");
  EXPECT_TRUE(tiny->report["numbers"]["guard"]["summary"].is_null());

  auto broken = input_for(small, small, {0, 0, 96, 63}, MeasureKind::deepsky, "deepsky_faint");
  broken.answer = {1, 2, 3};
  // Bytes that cannot be decoded give an error and no report. A readable picture of the wrong
  // shape, as above, gives a report with the verdict fail.
  EXPECT_EQ(check_answer(std::move(broken)).error(), "The answer is not a PNG picture.");
}

// ---------------------------------------------------------------- planets

constexpr std::size_t kPW = 900, kPH = 700;
// The disc's centre and radius in render pixels. altered measures its distances from this centre,
// so it suits only scenes whose disc has not been moved.
constexpr double kCx = 450, kCy = 350, kR = 110;

ts::PlanetScene banded_disc() {
  ts::PlanetScene s = ts::disc_scene(kCx, kCy, kR);
  s.planet.band_count = 4;
  s.planet.band_contrast = 0.25;
  s.planet.colour = {1.0, 0.92, 0.8};
  s.planet.blur_sigma_px = 1.0;
  return s;
}

ImageBuf planet_render(const ts::PlanetScene& s) {
  ImageBuf img = ts::render_scene(kPW, kPH, 3, s);
  quantise(img);
  return img;
}

/// Applies f(v, c, distance from the centre) to every sample and quantises.
template <class F>
ImageBuf altered(const ImageBuf& src, F f) {
  ImageBuf out = src.clone();
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < out.height; ++y)
      for (std::size_t x = 0; x < out.width; ++x) {
        // Distance in render pixels, so callers can compare it with kR. Each sample is read once
        // before it is written, which means f always gets the source value.
        const double d = std::hypot(static_cast<double>(x) - kCx, static_cast<double>(y) - kCy);
        out.at(c, x, y) = f(out.at(c, x, y), c, d);
      }
  quantise(out);
  return out;
}

TEST(AnswerCheck, BandedDiscAnswers) {
  const ImageBuf render = planet_render(banded_disc());
  // Found on the unaltered render and used for the answers too, as an answer must cover the region
  // that was sent even if its body has moved.
  const auto box = disc_box(render);
  {
    SCOPED_TRACE("a bright moon invented beside the disc");
    auto scene = banded_disc();
    // 190 px from the centre is 80 px outside the limb, clear of the disc and its blur.
    scene.moons.push_back({kCx + 190, kCy, 2.0, 0.7});
    auto r = check_answer(input_for(render, planet_render(scene), box, MeasureKind::planet, "planet_soft"));
    EXPECT_EQ(why_of(r), "1 bright objects beside the body that the picture does not hold");
    EXPECT_TRUE(r->report["numbers"]["guard"]["fidelity"].is_null());
  }
  {
    SCOPED_TRACE("planet_soft, the limb gains colour: not better");
    const ImageBuf tinted = altered(render, [](float v, std::size_t c, double d) {
      // Only the ring from 88 to 114 px changes. Red rises by 12 %, blue falls by 15 % and green
      // stays, so the edge gains colour where planet_soft needs it to lose some.
      if (d < 0.8 * kR || d > kR + 4) return v;
      return c == 0 ? v * 1.12f : (c == 2 ? v * 0.85f : v);
    });
    auto r = check_answer(input_for(render, tinted, box, MeasureKind::planet, "planet_soft"));
    EXPECT_EQ(why_of(r), "not_better");
    EXPECT_EQ(r->report["used"], false);
    // The measures of the answer are reported even though it is not used.
    EXPECT_TRUE(r->report.contains("after"));
  }
  {
    SCOPED_TRACE("strict, the limb tinted at equal luminance");
    // Written as its own loop because altered shows f one channel at a time, while the change in
    // blue here depends on the red of the same pixel.
    ImageBuf tinted = render.clone();
    for (std::size_t y = 0; y < kPH; ++y)
      for (std::size_t x = 0; x < kPW; ++x) {
        const double d = std::hypot(static_cast<double>(x) - kCx, static_cast<double>(y) - kCy);
        if (d < 0.75 * kR || d > kR + 4) continue;
        // R up by 6 %, B down so that 0.2126 dR + 0.0722 dB = 0.
        const float dr = 0.06f * tinted.at(0, x, y);
        tinted.at(0, x, y) += dr;
        // Takes the step computed before red was changed. For a red of 0.5 the step is 0.03 and
        // blue falls by about 0.088; weighted by 0.2126 and 0.0722 both come to about 0.0064 and
        // cancel. A test on luminance alone therefore sees almost nothing, and the colour check
        // has to find the tint.
        tinted.at(2, x, y) -= dr * 0.2126f / 0.0722f;
      }
    quantise(tinted);
    auto r = check_answer(input_for(render, tinted, box, MeasureKind::planet, "planet_soft", true));
    EXPECT_TRUE(why_of(r).starts_with("the edge gained colour (")) << why_of(r);
  }
  {
    SCOPED_TRACE("the body moved");
    auto scene = banded_disc();
    scene.planet.centre_x += 3;
    auto r = check_answer(input_for(render, planet_render(scene), box, MeasureKind::planet, "planet_soft"));
    // A 3 px shift changes both the outline and the body's position, so either sentence is a
    // correct reason.
    EXPECT_TRUE(why_of(r).starts_with("the object's outline moved") || why_of(r).starts_with("the body moved"))
        << why_of(r);
  }
}

ImageBuf burnt_render() {
  auto scene = banded_disc();
  // Brighter than the clip level, so the brightest parts of the disc are cut off flat at 1.0 and
  // count as burnt.
  scene.planet.brightness = 1.4;
  scene.clip_level = 1.0;
  return planet_render(scene);
}

ImageBuf highlights_lowered(const ImageBuf& render) {
  // Halves whatever lies above 0.7, so 1.0 becomes 0.85 and 0.7 stays as it is. The curve has no
  // jump and keeps the order of brightness, which dims the burnt area without adding new edges.
  return altered(render, [](float v, std::size_t, double) { return v > 0.7f ? 0.7f + (v - 0.7f) * 0.5f : v; });
}

TEST(AnswerCheck, BurntPlanetWithLoweredHighlightsPasses) {
  const ImageBuf render = burnt_render();
  const auto box = disc_box(render);
  auto in = input_for(render, highlights_lowered(render), box, MeasureKind::planet, "planet_burnt");
  in.style = Style::dramatic;
  // Kept aside because the input is moved into the check before the comparison at the end.
  const BodyMetrics before = in.before;
  ASSERT_TRUE(before.burntShare.has_value());
  // Without a clearly burnt disc at the start, a lower share afterwards would prove little.
  ASSERT_GT(*before.burntShare, 0.1f);
  auto r = check_answer(std::move(in));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->report["verdict"], "pass") << json::dump(r->report);
  EXPECT_EQ(r->report["used"], true);
  // A pass must bring both the region record and the corrected picture; the lines below
  // dereference them.
  ASSERT_TRUE(r->region && r->corrected);
  EXPECT_EQ(r->region->style, Style::dramatic);
  EXPECT_TRUE(r->region->feather);
  EXPECT_EQ(r->corrected->width, render.width);
  // Measured afresh on the corrected render, so the gain must survive in the picture that results
  // and not only in the answer.
  EXPECT_LT(*planet_measures(*r->corrected).burntShare, *before.burntShare);
  // The record's rectangle is the sent region as fractions of the render.
  EXPECT_FLOAT_EQ(r->region->x, static_cast<float>(box[0]) / kPW);
  EXPECT_FLOAT_EQ(r->region->w, static_cast<float>(box[2]) / kPW);
}

TEST(AnswerCheck, SameBitsAtOneAndEightThreads) {
  const ImageBuf render = burnt_render();
  const auto box = disc_box(render);
  const ImageBuf answer = highlights_lowered(render);
  // Builds a new input on each call, so the two runs share nothing but the pictures they read.
  auto run = [&] { return check_answer(input_for(render, answer, box, MeasureKind::planet, "planet_burnt")); };
  const auto one = with_threads(1, run);
  const auto eight = with_threads(8, run);
  ASSERT_TRUE(one && eight);
  EXPECT_EQ(json::dump(one->report), json::dump(eight->report));
  ASSERT_EQ(one->corrected.has_value(), eight->corrected.has_value());
  if (one->corrected) {
    // Compares bytes and not values, which would treat 0 and -0 as equal. Any sum that depends on
    // how the work is split between threads shows up here.
    EXPECT_EQ(0, std::memcmp(one->corrected->data.data(), eight->corrected->data.data(),
                             one->corrected->data.size() * sizeof(float)));
    EXPECT_EQ(one->region->weights, eight->region->weights);
  }
}

// ---------------------------------------------------------------- helpers

TEST(AnswerCheck, BodyAndSkyHelpers) {
  // 15 and 16 body pixels: below and at the smallest body checked.
  for (std::size_t n : {15u, 16u}) {
    ImageBuf img(64, 64, 3);
    // Fills a block four pixels wide row by row: 16 pixels make a full 4 x 4 square, and 15 leave
    // out its last corner. The exact count is expected both times, so body_extent reports a small
    // body as it is and leaves the minimum to its caller.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t c = 0; c < 3; ++c) img.at(c, 20 + i % 4, 20 + i / 4) = 0.8f;
    const auto [count, cx, cy] = body_extent(img);
    EXPECT_EQ(count, n);
  }
  EXPECT_EQ(std::get<0>(body_extent(ImageBuf(8, 8, 3))), 0u);
  // The sky beside a body: the upper middle of the samples beyond the ring.
  std::vector<float> grey(100 * 100);
  for (std::size_t i = 0; i < grey.size(); ++i) grey[i] = static_cast<float>(i % 7);
  EXPECT_TRUE(sky_beside_body(grey, 50, 50, 10, 100).has_value());
  // A radius of 60 reaches past all four edges of the 100 x 100 picture and leaves only its
  // corners outside the body. The result is then empty instead of a value drawn from too few
  // samples.
  EXPECT_FALSE(sky_beside_body(grey, 50, 50, 60, 100).has_value());
}

TEST(AnswerCheck, ObjectMaskKeepsTheLargestRegion) {
  const std::size_t w = 80, h = 60;
  std::vector<float> grey(w * h, 0.1f);
  const auto square = [&](std::size_t x0, std::size_t y0, std::size_t side) {
    for (std::size_t y = y0; y < y0 + side; ++y)
      for (std::size_t x = x0; x < x0 + side; ++x) grey[y * w + x] = 0.9f;
  };
  square(5, 5, 10);
  square(40, 20, 20);
  // Both squares are equally bright, so only their size, 100 against 400 pixels, can decide which
  // one is kept.
  const auto mask = object_mask(grey, w, h);
  EXPECT_EQ(mask[30 * w + 50], 1);
  EXPECT_EQ(mask[10 * w + 10], 0);
  // A picture without contrast has no object: the mask keeps its full size and is zero throughout.
  EXPECT_EQ(object_mask(std::vector<float>(w * h, 0.3f), w, h), std::vector<std::uint8_t>(w * h, 0));
}

TEST(AnswerCheck, WeaknessImprovedTable) {
  // Fills the measures in the order burnt share, edge chroma, grain, faint signal, body level and
  // overall level. An empty pair of braces leaves a measure unset, as when it could not be taken.
  const auto m = [](std::optional<float> burnt, std::optional<float> chroma, std::optional<float> grain,
                    std::optional<float> faint, std::optional<float> p99, std::optional<float> level) {
    BodyMetrics b;
    b.burntShare = burnt;
    b.edgeChroma = chroma;
    b.grain = grain;
    b.faintSnr = faint;
    b.bodyP99 = p99;
    b.levelP99 = level;
    return b;
  };
  struct Case {
    const char* name;
    bool deep;
    BodyMetrics before, after;
    const char* label;
    bool strict;
    bool expected;
  };
  // The rows come in pairs around a limit. A chroma rise of 5 % is tolerated normally but not
  // under strict care. For planet_soft the body level may fall from 0.6 to 0.55 but not to 0.5.
  // For deepsky_faint a signal rising from 3 to 4 outweighs 5 % more grain, while a missing signal
  // never counts as better.
  const Case cases[] = {
      {"burnt lower, chroma 5% up, beginner", false, m(0.3f, 0.1f, {}, {}, {}, {}), m(0.2f, 0.105f, {}, {}, {}, {}),
       "planet_burnt", false, true},
      {"burnt lower, chroma 5% up, strict", false, m(0.3f, 0.1f, {}, {}, {}, {}), m(0.2f, 0.105f, {}, {}, {}, {}),
       "planet_burnt", true, false},
      {"faint without a reference", true, m({}, {}, 0.01f, {}, {}, {}), m({}, {}, 0.01f, {}, {}, {}),
       "deepsky_faint", false, false},
      {"faint better", true, m({}, {}, 0.01f, 3.0f, {}, {}), m({}, {}, 0.0105f, 4.0f, {}, {}), "deepsky_faint", false,
       true},
      {"soft judged on edge chroma", false, m({}, 0.2f, {}, {}, 0.6f, {}), m({}, 0.1f, {}, {}, 0.55f, {}),
       "planet_soft", false, true},
      {"soft, body dimmed too far", false, m({}, 0.2f, {}, {}, 0.6f, {}), m({}, 0.1f, {}, {}, 0.5f, {}),
       "planet_soft", false, false},
      {"dark brighter", true, m(0.01f, {}, 0.01f, {}, {}, 0.2f), m(0.01f, {}, 0.01f, {}, {}, 0.3f), "nightscape_dark",
       true, true},
      {"dim", false, m({}, 0.1f, {}, {}, 0.3f, {}), m({}, 0.1f, {}, {}, 0.4f, {}), "planet_dim", true, true},
      {"grain, deep, other label", true, m({}, {}, 0.03f, 5.0f, {}, {}), m({}, {}, 0.02f, 4.6f, {}, {}),
       "deepsky_grain", false, true},
  };
  for (const auto& c : cases) {
    // The name is added to the message because the loop goes on after a failed row.
    EXPECT_EQ(weakness_improved(c.deep, c.before, c.after, c.label, c.strict), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace nightloom::enhance
