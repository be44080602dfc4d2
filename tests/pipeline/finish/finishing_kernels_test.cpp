// Tone, star-peak and detail kernels, tuning notes, object regions, and the
// scene measurement as the session result writes it.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/finishing/scene_measurement.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "pipeline/finish/detail_kernels.hpp"
#include "pipeline/session/session_json.hpp"
#include "pipeline/finish/tone_kernels.hpp"
#include "pipeline/finish/tuning_notes.hpp"

namespace nightloom {
namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// ------------------------------------------------------------ tone

TEST(ToneKernels, ContrastCurveSteepensTheMidtonesAndKeepsItsFixedPoints) {
  // With 0.5 the quarter points move by 0.125 away from the middle, 0.25 down and 0.75 up, while
  // 0, 0.5 and 1 stay. Input outside the range ends at the nearer limit: -0.2 gives 0 and 1.4
  // gives 1.
  std::vector<float> v = {0.25f, 0.75f, 0.0f, 0.5f, 1.0f, -0.2f, 1.4f};
  pipeline::contrast_curve(v, 0.5f);
  EXPECT_FLOAT_EQ(v[0], 0.125f);
  EXPECT_FLOAT_EQ(v[1], 0.875f);
  EXPECT_EQ(v[2], 0.0f);
  EXPECT_EQ(v[3], 0.5f);
  EXPECT_EQ(v[4], 1.0f);
  EXPECT_EQ(v[5], 0.0f);
  EXPECT_EQ(v[6], 1.0f);
}

TEST(ToneKernels, GainAndOffsetWithFloor) {
  std::vector<float> v = {0.2f, -0.1f};
  // Scaling alone does not floor: -0.1 becomes -0.2. Only the lift does, after adding: 0.4 + 0.1 =
  // 0.5, and -0.2 + 0.1 = -0.1 is raised to 0.
  pipeline::scale_plane(v, 2.0f);
  EXPECT_EQ(v, (std::vector<float>{0.4f, -0.2f}));
  pipeline::lift_and_floor(v, 0.1f);
  EXPECT_FLOAT_EQ(v[0], 0.5f);
  EXPECT_EQ(v[1], 0.0f);
}

TEST(ToneKernels, LevelsGammaAndLimits) {
  struct Case {
    float lo, mid, hi;
    float want_lo, want_hi, want_gamma;
  };
  // The gamma solves m^gamma = 0.5, where m is the place of mid between lo and hi, so mid is shown
  // at half brightness. A mid at lo would give m = 0 and no usable logarithm, so m is held at
  // 0.01, which gives 0.6931 / 4.6052 = 0.1505. In the last case lo + 0.001 would pass 1, so hi
  // stays at 1.
  const float g01 = std::log(0.5f) / std::log(0.01f);
  for (const Case c : {Case{0.1f, 0.1f, 0.9f, 0.1f, 0.9f, g01},       // mid at lo: m = 0.01
                       Case{0.0f, 0.5f, 1.0f, 0.0f, 1.0f, 1.0f},      // identity
                       Case{0.5f, 0.5f, 0.2f, 0.5f, 0.501f, g01},     // hi below lo: lo + 0.001
                       Case{1.0f, 1.0f, 1.0f, 1.0f, 1.0f, std::log(0.5f) / std::log(0.01f)}}) {
    const auto l = pipeline::levels_for(c.lo, c.mid, c.hi);
    EXPECT_FLOAT_EQ(l.lo, c.want_lo) << c.lo << " " << c.mid << " " << c.hi;
    EXPECT_FLOAT_EQ(l.hi, c.want_hi);
    EXPECT_NEAR(l.gamma, c.want_gamma, 1e-5f);
  }
  EXPECT_NEAR(g01, 0.1505f, 1e-4f);

  std::vector<float> v = {0.05f, 0.1f, 0.5f, 0.9f, 0.95f};
  pipeline::apply_levels(v, 0.1f, 0.1f, 0.9f);
  EXPECT_EQ(v[0], 0.0f);
  EXPECT_EQ(v[1], 0.0f);
  // (0.5 - 0.1) / (0.9 - 0.1) = 0.5, then 0.5^0.1505 is about 0.90. The samples outside 0.1 to 0.9
  // end at 0 and 1.
  EXPECT_FLOAT_EQ(v[2], std::pow(0.5f, g01));
  EXPECT_EQ(v[3], 1.0f);
  EXPECT_EQ(v[4], 1.0f);
}

TEST(ToneKernels, BlackLevelAboveTheLastRoomNeverGivesNaN) {
  for (const float lo : {0.9995f, 1.0f, 1.5f}) {
    // Several samples sit on or next to the black level, where both the distance and the width are
    // close to zero and an unguarded division could be 0 / 0. A NaN sample must also come out as a
    // number from 0 to 1.
    std::vector<float> v = {0.0f, 0.5f, 0.9989f, 0.9995f, 0.99999f, 1.0f, 2.0f, nan};
    pipeline::apply_levels(v, lo, 0.5f, 1.0f);
    for (std::size_t i = 0; i < v.size(); ++i) {
      EXPECT_FALSE(std::isnan(v[i])) << "black " << lo << ", sample " << i;
      EXPECT_GE(v[i], 0.0f);
      EXPECT_LE(v[i], 1.0f);
    }
    EXPECT_EQ(v[1], 0.0f) << "below the black level";
    EXPECT_EQ(v[6], 1.0f) << "above the black level";
  }
  // At a black level of 1 the width is held at 1e-6: 1 itself is black.
  std::vector<float> top = {1.0f};
  // The sample is at the black level, so the distance is 0, and 0 / 1e-6 = 0.
  pipeline::apply_levels(top, 1.0f, 0.5f, 1.0f);
  EXPECT_EQ(top[0], 0.0f);
}

TEST(ToneKernels, LevelsArgumentsFromTheLook) {
  EXPECT_EQ(pipeline::levels_arguments(std::nullopt, std::nullopt, std::nullopt), (std::array<float, 3>{0, 0.5f, 1}));
  // A missing mid is the middle of black and white after these are limited to the range: white 1.4
  // becomes 1, so (0.2 + 1) / 2 = 0.6. With the raw white it would be 0.8. A mid that is given is
  // kept, as the next line shows.
  EXPECT_EQ(pipeline::levels_arguments(0.2f, std::nullopt, 1.4f), (std::array<float, 3>{0.2f, 0.6f, 1.0f}));
  EXPECT_EQ(pipeline::levels_arguments(-1.0f, 0.3f, 0.8f), (std::array<float, 3>{0.0f, 0.3f, 0.8f}));
}

TEST(ToneKernels, HighlightDesaturationLeavesWhiteAndPureRed) {
  // Read by column, the pixels are white, pure red, a bright warm tone and a middle grey. White is
  // bright but already equal to its luminance, so pulling it towards grey changes nothing. The
  // warm one has L = 0.2126 x 0.95 + 0.7152 x 0.8 + 0.0722 x 0.6, about 0.817, so its red must
  // fall and its blue must rise.
  std::vector<float> r = {1.0f, 1.0f, 0.95f, 0.5f}, g = {1.0f, 0.0f, 0.8f, 0.5f}, b = {1.0f, 0.0f, 0.6f, 0.5f};
  pipeline::desaturate_highlights(r, g, b);
  EXPECT_EQ(r[0], 1.0f);
  EXPECT_EQ(g[0], 1.0f);
  EXPECT_EQ(r[1], 1.0f) << "L = 0.2126: b = 0";
  EXPECT_EQ(g[1], 0.0f);
  EXPECT_LT(r[2], 0.95f) << "a bright warm pixel moves towards grey";
  EXPECT_GT(b[2], 0.6f);
  EXPECT_EQ(r[3], 0.5f) << "not bright";
}

// The ramp is in the sky fit's coordinates u = 2x/W - 1, v = 2y/H - 1: a sky
// made of such a ramp over a level comes out flat at the level, whatever its
// size, and what would go below zero is floored there.
TEST(ToneKernels, TiltRemovalFlattensARampOfTheSkyFitAndFloorsAtZero) {
  const struct {
    std::size_t w, h;
    float a, b;
  } cases[] = {{5, 4, 0.05f, -0.03f}, {64, 9, -0.1f, 0.02f}, {3, 31, 0.0f, 0.08f}};
  for (const auto& c : cases) {
    // The slopes of each case add up to at most 0.12 around a level of 0.4, so the floor at zero
    // plays no part in this loop.
    std::vector<float> ramp(c.w * c.h);
    for (std::size_t y = 0; y < c.h; ++y)
      for (std::size_t x = 0; x < c.w; ++x)
        ramp[y * c.w + x] = static_cast<float>(0.4 + c.a * (2.0 * x / c.w - 1.0) + c.b * (2.0 * y / c.h - 1.0));
    pipeline::remove_tilt(ramp, c.w, c.h, c.a, c.b);
    for (const float v : ramp) EXPECT_NEAR(v, 0.4f, 1e-6f) << c.w << "x" << c.h;
  }
  // A dark sky under a falling ramp: the low side is floored, not negative.
  const std::size_t w = 5, h = 4;
  // On a black plane with slope 0.1, column 4 has u = 8/5 - 1 = 0.6 and would become -0.06, while
  // column 0 has u = -1 and rises to 0.1.
  std::vector<float> low(w * h, 0.0f);
  pipeline::remove_tilt(low, w, h, 0.1f, 0.0f);
  EXPECT_EQ(low[4], 0.0f) << "floored at zero";
  EXPECT_EQ(low[0], 0.1f);
}

TEST(ToneKernels, HistogramsCountFiniteValuesPerChannel) {
  ImageBuf img(3, 2, 2);
  // The planes follow one another, so the first six values are channel 0 and the last six are
  // channel 1. 0.0019 x 255 is about 0.48 and rounds to bin 0.
  img.data = {0.0f, 1.0f, 0.5f, -2.0f, nan, 0.0019f,  //
              0.5f / 255.0f, 1.5f / 255.0f, 3.0f, 0.25f, 0.75f, std::numeric_limits<float>::infinity()};
  const auto h = pipeline::channel_histograms(img);
  ASSERT_EQ(h.size(), 2u);
  ASSERT_EQ(h[0].size(), 256u);
  EXPECT_EQ(h[0][0], 3u) << "0, -2 and 0.0019";
  EXPECT_EQ(h[0][255], 1u);
  EXPECT_EQ(h[0][128], 1u) << "0.5 * 255 = 127.5 rounds away from zero";
  EXPECT_EQ(h[1][1], 1u) << "half a bin rounds up";
  EXPECT_EQ(h[1][2], 1u);
  EXPECT_EQ(h[1][255], 1u) << "3 clamps to 1; infinity is not counted";
  std::uint32_t total = 0;
  for (auto c : h[1]) total += c;
  // Five of the six samples: only the infinity is left out, while the out-of-range 3 still counts.
  EXPECT_EQ(total, 5u);
  // An empty picture still gets one full-length histogram of zeros per channel, so a caller can
  // index the bins without checking.
  const auto empty = pipeline::channel_histograms(ImageBuf(0, 0, 3));
  ASSERT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty[2], std::vector<std::uint32_t>(256, 0));
}

TEST(ToneKernels, BlackPointAndNeutralisationOffsets) {
  std::vector<float> lum(100, 0.3f);
  // Only every ninth value is dark; the others stay at 0.3. A kernel that read the whole plane, or
  // used another step, would find a median of 0.3 and a quite different offset.
  for (std::size_t i = 0; i < 100; i += 9) lum[i] = 0.05f + 0.001f * static_cast<float>(i / 9);
  const auto d = pipeline::black_point_offset(lum, 0.1f);
  ASSERT_TRUE(d.has_value());
  EXPECT_FLOAT_EQ(*d, 0.1f - 0.056f) << "median of the 12 values at 0, 9, ..., 99 (index 6)";
  EXPECT_FALSE(pipeline::black_point_offset(std::vector<float>(20, nan), 0.1f).has_value());
  // The channels are moved towards 0.3, by at most 0.1 each way: red would need -0.2 and green
  // 0.2, and blue is already there.
  const auto off = pipeline::neutralisation_offsets({0.5f, 0.1f, 0.3f});
  EXPECT_FLOAT_EQ(off[0], -0.1f) << "-0.2 limited to -0.1";
  EXPECT_FLOAT_EQ(off[1], 0.1f) << "0.2 limited to 0.1";
  EXPECT_EQ(off[2], 0.0f);
}

// ------------------------------------------------------------ stars and detail

TEST(DetailKernels, StarPeaksSkipThreeBorderRowsAndFollowRowOrder) {
  const std::size_t w = 60, h = 40;
  std::vector<float> plane(w * h, 0.1f);
  // The peaks are listed out of order, with y = 30 first, so the result shows that they are
  // returned by row and, within row 8, from left to right.
  const std::size_t peaks[][2] = {{30, 30}, {10, 8}, {45, 8}, {20, 2}};  // the last is in the border rows
  for (const auto& p : peaks) {
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx) plane[(p[1] + dy) * w + p[0] + dx] = (dx == 0 && dy == 0) ? 1.0f : 0.8f;
  }
  const auto found = pipeline::find_star_peaks(plane, w, h, 0.3f);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].x, 10.0f);
  EXPECT_EQ(found[0].y, 8.0f);
  EXPECT_EQ(found[1].x, 45.0f);
  EXPECT_EQ(found[2].y, 30.0f);
  // With three border rows at the top and three at the bottom, a plane of six rows has none left
  // to search.
  EXPECT_TRUE(pipeline::find_star_peaks(std::vector<float>(w * 6, 0.5f), w, 6, 0.1f).empty());
  // The order must not depend on how the rows are shared among threads. The sizes are compared
  // first because the loop indexes both lists.
  const auto one = with_threads(1, [&] { return pipeline::find_star_peaks(plane, w, h, 0.3f); });
  const auto eight = with_threads(8, [&] { return pipeline::find_star_peaks(plane, w, h, 0.3f); });
  ASSERT_EQ(one.size(), eight.size());
  for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i].x, eight[i].x);
}

TEST(DetailKernels, NarrowbandStarThresholdIsFiveSigmaOfTheLaplacian) {
  const std::size_t w = 200, h = 100;
  std::vector<float> flat(w * h, 0.3f);
  EXPECT_EQ(pipeline::narrowband_star_threshold(flat, w), 0.0f);
  const auto noise = test::noise_plane(w, h, 4);
  const float t = pipeline::narrowband_star_threshold(noise, w);
  // Uniform noise of variance 1/12: the Laplacian L - mean of 4 has sigma sqrt(1.25/12).
  EXPECT_NEAR(t, 5.0f * std::sqrt(1.25f / 12.0f), 0.25f);
}

TEST(DetailKernels, CoreCompressionKeepsDetailAndCompressesTheSmoothPart) {
  // p is the picture and q its smooth part. Above the knee at 0.5 the excess e of q becomes e / (1
  // + e / k): with k = 0.2, 0.4 becomes 0.4 / 3 = 0.133. The second value lies below the knee and
  // is returned exactly.
  const std::vector<float> p = {0.9f, 0.4f, 0.95f};
  const std::vector<float> q = {0.9f, 0.4f, 0.9f};
  const auto out = pipeline::compress_cores(p, q, 0.5f, 0.2f);
  EXPECT_NEAR(out[0], 0.5f + 0.4f / 3.0f, 1e-6f);
  EXPECT_NEAR(out[0], 0.633f, 5e-4f);
  EXPECT_EQ(out[1], 0.4f);
  EXPECT_NEAR(out[2], out[0] + 0.05f, 1e-6f) << "detail P - Q is kept";
  // Solves the same formula for k: an excess of 0.4 is to become 0.2, so 0.4 / k = 1 and k = 0.4.
  // There is no solution when the target is above the peak, as compression cannot brighten, or
  // below the knee, which the curve never crosses.
  const auto k = pipeline::core_constant(0.9f, 0.7f, 0.5f);
  ASSERT_TRUE(k.has_value());
  const auto mapped = pipeline::compress_cores(std::vector<float>{0.9f}, std::vector<float>{0.9f}, 0.5f, *k);
  EXPECT_NEAR(mapped[0], 0.7f, 1e-6f) << "p maps to t";
  EXPECT_FALSE(pipeline::core_constant(0.6f, 0.7f, 0.5f).has_value());
  EXPECT_FALSE(pipeline::core_constant(0.9f, 0.4f, 0.5f).has_value());
}

TEST(DetailKernels, AddScaledOverTheShorterLength) {
  std::vector<float> p = {1, 2, 3};
  pipeline::add_scaled(p, std::vector<float>{1, 1}, 0.5f);
  // The third value has no partner in the shorter vector and stays as it was.
  EXPECT_EQ(p, (std::vector<float>{1.5f, 2.5f, 3}));
}

// ------------------------------------------------------------ notes and regions

TEST(TuningNotes, SmallChangesAreNotNoted) {
  std::vector<TuningNote> notes;
  // The change of 0.00005 is dropped, while 0.0002 below is kept, so the limit lies between them.
  // The last two arguments are the old and the new value, in that order.
  pipeline::push_tuning_note("exposure", "tiny", notes, 0.5f, 0.50005f);
  EXPECT_TRUE(notes.empty());
  pipeline::push_tuning_note("exposure", "The sky is bright.", notes, 0.5f, 0.5002f);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].parameter, "exposure");
  EXPECT_EQ(notes[0].reason, "The sky is bright.");
  EXPECT_EQ(notes[0].from, 0.5f);
  EXPECT_EQ(notes[0].to, 0.5002f);
  pipeline::push_tuning_note("stars", "second", notes, 1.0f, 0.8f);
  EXPECT_EQ(notes[1].parameter, "stars") << "kept in push order";
}

TEST(ObjectRegions, DeepSkyAnnotationsBecomeRegionsOfAtLeastSixPixels) {
  Session session;
  AnnotationOptions seen;
  // The solver stands in for the real one and copies the options it is handed, so the test can
  // check the request as well as the result. It captures seen by reference.
  const pipeline::AnnotateSolver solver = [&](const Session&, const AnnotationOptions& o)
      -> std::expected<std::vector<Annotation>, std::string> {
    seen = o;
    std::vector<Annotation> a(4);
    a[0] = {AnnotationKind::deep_sky, "M 1", "", 100.0f, 50.0f, 3.0f};
    a[1] = {AnnotationKind::star, "Vega", "", 10.0f, 10.0f, 20.0f};
    a[2] = {AnnotationKind::grid, "", "", 0.0f, 0.0f, 0.0f};
    a[3] = {AnnotationKind::deep_sky, "NGC 7000", "", 300.0f, 200.0f, 40.0f};
    return a;
  };
  const auto regions = pipeline::session_object_regions(session, solver);
  // The star and the grid entry are dropped by kind, not by size: the star's radius of 20 is
  // larger than the limit of 6. The order of the deep-sky entries is kept.
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0].x, 100.0f);
  EXPECT_EQ(regions[0].y, 50.0f);
  EXPECT_EQ(regions[0].radius, 6.0f);
  EXPECT_EQ(regions[1].radius, 40.0f);
  EXPECT_TRUE(seen.deep_sky && seen.messier && seen.ngc && seen.ic && seen.other_catalogues);
  EXPECT_FALSE(seen.stars);
  EXPECT_FALSE(seen.grid);
  EXPECT_EQ(seen.star_limit_mag, 7.5f);
  EXPECT_EQ(seen.max_labels, 60u);
}

TEST(ObjectRegions, UnsolvablePictureGivesNoRegions) {
  Session session;
  const pipeline::AnnotateSolver fails = [](const Session&, const AnnotationOptions&)
      -> std::expected<std::vector<Annotation>, std::string> {
    return std::unexpected(std::string("This session has no image yet."));
  };
  EXPECT_TRUE(pipeline::session_object_regions(session, fails).empty());
  // Without a solver argument the default one runs; on an empty session it must also end in an
  // empty list.
  EXPECT_TRUE(pipeline::session_object_regions(session).empty());
}

// ------------------------------------------------------------ measurement JSON

TEST(SceneMeasurementJson, KeysInTheirOrderUnderTuningMeasurement) {
  SessionResult r;
  TuningReport t;
  t.measurement = autotune::default_measurement();
  r.tuning = t;
  const Json j = serialize_session_result(r);
  const Json& m = j["tuning"]["measurement"];
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  // The keys are not in alphabetical order, so this also requires the JSON object to keep
  // insertion order. A new measurement field has to be added here at the place where it is
  // written.
  EXPECT_EQ(keys, (std::vector<std::string>{"skyFraction", "objectFraction", "objectSnr", "brightSnr", "dynamicRange",
                                            "relativeNoise", "starDensity", "saturatedFraction", "subjectFillsFrame",
                                            "narrowband", "smallAperture", "deepStack", "singleFrame", "haInGreen",
                                            "faintStructure", "faintModulation", "fillGap", "fillHue",
                                            "nebulaFillsField", "bandedPlanet"}));
  EXPECT_EQ(m["skyFraction"], 1.0);
  EXPECT_EQ(m["deepStack"], true);
  EXPECT_EQ(m["narrowband"], false);
}

}  // namespace
}  // namespace nightloom
