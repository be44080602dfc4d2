/*
 * Feeds tiny hand-made pictures through colortools::apply_adjustments and compares the results
 * with values worked out in the tests themselves. A one-row picture goes in with one pixel per
 * column, a ColorAdjustments switches on the tools of interest, and the samples are read back
 * either as RGB triples or as raw bits where an exact copy is expected. The curve tests skip the
 * picture and call curve_lut and table_lookup directly, while a separate double-precision HSL
 * conversion serves as the reference for saturation. The expected numbers encode ranges,
 * tolerances, gains and luminance weights, so a deliberate change to one of those needs new
 * numbers here. The tests share no mutable state and can run in any order.
 */
#include "engine/pixels/colortools.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/with_threads.hpp"

namespace nightloom {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Bit-exact comparison that also treats NaN payloads as values.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  // The sizes are compared first because memcmp reads a.size() floats from both buffers. Comparing
  // bytes also tells -0.0 from 0.0, which == would not.
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One pixel per column; planes given as lists.
ImageBuf pixels(std::vector<std::vector<float>> planes) {
  // The first list sets the width, so there must be at least one list and all of them need the
  // same length; otherwise the joined data would not fill w x 1 x planes. Samples are stored plane
  // after plane, not interleaved.
  const std::size_t w = planes.front().size();
  std::vector<float> data;
  for (auto& p : planes) data.insert(data.end(), p.begin(), p.end());
  return ImageBuf(std::move(data), w, 1, planes.size());
}

// Reads row 0 only and needs at least three planes, which suits the one-row pictures from
// pixels().
std::array<float, 3> rgb_of(const ImageBuf& img, std::size_t x) {
  return {img.at(0, x, 0), img.at(1, x, 0), img.at(2, x, 0)};
}

// A deterministic 3-plane picture covering 0..1 with values outside it and
// a NaN in every plane.
ImageBuf gradient_picture(std::size_t w, std::size_t h, std::size_t channels) {
  ImageBuf img(w, h, channels);
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // The remainder lies in 0..1.2, so samples run from -0.1 to just under 1.1 and fall
        // outside 0..1 at both ends. For example x = 511, y = 95, c = 0 gives 4812 * 0.00137 =
        // 6.592, remainder 0.592, sample 0.492.
        const float v = std::fmod(static_cast<float>(x * 7 + y * 13 + c * 101) * 0.00137f, 1.2f) - 0.1f;
        img.at(c, x, y) = v;
      }
    }
    // Set after the loops, which would otherwise overwrite it. The NaN sits at a different pixel
    // in each plane, (0,0), (17,5) and (34,10) at 512 x 96, and the modulo keeps it inside smaller
    // pictures.
    img.at(c, (c * 17) % w, (c * 5) % h) = kNaN;
  }
  return img;
}

// Turns on levels, curves, cast removal, saturation and temperature together, so that the NaN and
// thread tests go through the tools in combination. The hue range starts above its end and
// therefore wraps through red.
ColorAdjustments every_tool() {
  ColorAdjustments a;
  a.histogram = {0.05f, 0.4f, 0.95f};
  a.per_channel = std::array<HistogramTransform, 3>{
      HistogramTransform{0.02f, 0.45f, 0.98f}, HistogramTransform{0.0f, 0.55f, 0.9f},
      HistogramTransform{0.1f, 0.5f, 1.0f}};
  a.curve.points = {{0.0f, 0.0f}, {0.25f, 0.3f}, {0.7f, 0.8f}, {1.0f, 1.0f}};
  a.channel_curves = std::array<Curve, 3>{Curve{{{0.0f, 0.05f}, {1.0f, 0.95f}}}, Curve{{{0.0f, 0.0f}, {0.5f, 0.45f}, {1.0f, 1.0f}}},
                                          Curve{}};
  a.scnr = {ScnrMode::MaximumNeutral, 0.7f, true, ScnrCast::Green};
  a.saturation = {0.4f, 0.1f, HueRange{0.92f, 0.5f}};
  a.temperature = {0.3f, -0.2f};
  return a;
}

TEST(ColorToolsNeutral, DefaultsReturnAnExactCopyIncludingOutOfRangeAndNaN) {
  // 1.7, -0.3, 4.0 and 2.5 would be altered by a clamp, and -0.0 and NaN need the bitwise
  // comparison, so a neutral call has to bypass the arithmetic rather than run it with harmless
  // settings.
  const ImageBuf in = pixels({{1.7f, -0.3f, kNaN, 0.5f}, {0.2f, 4.0f, 0.1f, -0.0f}, {0.3f, 0.4f, 2.5f, kNaN}});
  const ColorAdjustments neutral;
  ASSERT_TRUE(colortools::is_neutral(neutral));
  const ImageBuf out = colortools::apply_adjustments(in, neutral);
  EXPECT_EQ(out.width, in.width);
  EXPECT_EQ(out.channels, in.channels);
  EXPECT_TRUE(same_bits(out.data, in.data));
}

TEST(ColorToolsNeutral, NeutralTestTolerancesAndIdentityCurves) {
  ColorAdjustments a;
  // Levels and scnr.amount still count as neutral at a distance of 1e-6 from their defaults, while
  // the temperature values have to stay below that bound, hence 9e-7 here.
  a.histogram = {1e-6f, 0.5f + 5e-7f, 0.999999f};
  a.scnr.amount = 1e-6f;
  a.temperature = {9e-7f, -9e-7f};
  EXPECT_TRUE(colortools::is_neutral(a));

  a.temperature.tint = 1e-6f;  // the temperature test uses a strict bound
  EXPECT_FALSE(colortools::is_neutral(a));

  // An empty point list counts as identity, as does the plain pair (0,0), (1,1).
  EXPECT_TRUE(colortools::is_identity_curve(Curve{{}}));
  EXPECT_TRUE(colortools::is_identity_curve(Curve{{{0.0f, 0.0f}, {1.0f, 1.0f}}}));
  // A single point never passes both bounds.
  EXPECT_FALSE(colortools::is_identity_curve(Curve{{{0.0f, 0.0f}}}));
  // The middle point lies on the diagonal and describes the same line, yet the curve does not
  // count as identity.
  EXPECT_FALSE(colortools::is_identity_curve(Curve{{{0.0f, 0.0f}, {0.5f, 0.5f}, {1.0f, 1.0f}}}));
  EXPECT_FALSE(colortools::is_identity_curve(Curve{{{0.0f, 0.1f}, {1.0f, 1.0f}}}));

  ColorAdjustments per;
  // Setting the optional is enough to leave the neutral state, even though the three records
  // inside hold default values. The channel curves below follow the same rule.
  per.per_channel = std::array<HistogramTransform, 3>{};
  EXPECT_FALSE(colortools::is_neutral(per));
  ColorAdjustments curves;
  curves.channel_curves = std::array<Curve, 3>{};
  EXPECT_FALSE(colortools::is_neutral(curves));
}

TEST(ColorToolsPlanePass, SingleActivityClampsAllThreePlanes) {
  ColorAdjustments a;
  a.temperature.tint = 0.01f;
  // Green 4.0 has to be scaled before it is clamped: its gain is slightly below 1, so clamping
  // first would leave a result just under 1.0 and break the exact comparison for column 0.
  const ImageBuf in = pixels({{1.7f, -0.3f, 0.5f}, {4.0f, -2.0f, 0.5f}, {1.01f, -0.01f, 0.5f}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  for (float v : out.data) {
    EXPECT_GE(v, 0.0f);
    EXPECT_LE(v, 1.0f);
  }
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(out.at(c, 0, 0), 1.0f) << c;
    EXPECT_EQ(out.at(c, 1, 0), 0.0f) << c;
  }
  // Grey stays grey in luminance: the gains are normalised to unit luminance.
  const auto g = rgb_of(out, 2);
  // The weights sum to 1, so a grey of 0.5 has luminance 0.5 before the gains and must keep it
  // afterwards.
  const double y = 0.2126 * g[0] + 0.7152 * g[1] + 0.0722 * g[2];
  EXPECT_NEAR(y, 0.5, 1e-6);
  // Tint 0.01 lowers the green gain; normalising lifts red and blue.
  EXPECT_LT(g[1], 0.5f);
  // With temperature at 0, red and blue share the same gain, which is why they can be compared
  // exactly below.
  EXPECT_GT(g[0], 0.5f);
  EXPECT_EQ(g[0], g[2]);
}

TEST(ColorToolsPlanePass, LevelsBlackWhiteAndMidtone) {
  struct Case {
    HistogramTransform levels;
    float in;
    float expected;
    // Rows with a very narrow lo..hi range override this. Dividing by 0.0001 or 0.001 magnifies
    // float rounding: neighbouring floats near 0.5 are about 6e-8 apart, which becomes 6e-4 after
    // division by 0.0001.
    float tolerance = 1e-5f;
  };
  // Input is first rescaled to (in - lo) / (hi - lo) and clamped, then sent through the midtone
  // transfer. With mid 0.5 the transfer changes nothing, so 0.35 gives 0.15 / 0.6 = 0.25. With mid
  // 0.25, x = 0.5 gives -0.375 / -0.5 = 0.75.
  const Case cases[] = {
      {{0.2f, 0.5f, 0.8f}, 0.5f, 0.5f},
      {{0.2f, 0.5f, 0.8f}, 0.2f, 0.0f},
      {{0.2f, 0.5f, 0.8f}, 0.1f, 0.0f},
      {{0.2f, 0.5f, 0.8f}, 0.8f, 1.0f},
      {{0.2f, 0.5f, 0.8f}, 3.0f, 1.0f},
      {{0.2f, 0.5f, 0.8f}, 0.35f, 0.25f},
      // Midtone transfer (m-1)x / ((2m-1)x - m): it maps x = m to 0.5.
      {{0.0f, 0.25f, 1.0f}, 0.25f, 0.5f},
      {{0.0f, 0.25f, 1.0f}, 0.5f, 0.75f},
      {{0.0f, 0.75f, 1.0f}, 0.75f, 0.5f},
      // Crossed bounds: hi is raised to lo + 0.0001.
      {{0.5f, 0.5f, 0.1f}, 0.50005f, 0.5f, 2e-3f},
      {{0.5f, 0.5f, 0.1f}, 0.6f, 1.0f},
      // lo above 0.999 is held at 0.999.
      {{1.5f, 0.5f, 1.0f}, 0.9995f, 0.5f, 2e-4f},
  };
  for (const auto& c : cases) {
    ColorAdjustments a;
    a.histogram = c.levels;
    const ImageBuf out = colortools::apply_adjustments(pixels({{c.in}}), a);
    EXPECT_NEAR(out.data[0], c.expected, c.tolerance) << c.levels.lo << " " << c.levels.mid << " " << c.levels.hi << " @ " << c.in;
  }
}

TEST(ColorToolsPlanePass, PerChannelLevelsOnlyOnThreeChannelPicturesAndUntouchedPlanesStayExact) {
  ColorAdjustments a;
  // Only green has active levels, which shows that activity is decided plane by plane. Green 0.75
  // becomes (0.75 - 0.5) / 0.5 = 0.5, and 0.25 lies below lo and becomes 0.
  a.per_channel = std::array<HistogramTransform, 3>{HistogramTransform{}, HistogramTransform{0.5f, 0.5f, 1.0f},
                                                    HistogramTransform{}};
  const ImageBuf in = pixels({{1.5f, -0.2f}, {0.75f, 0.25f}, {2.0f, kNaN}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  // Red and blue have nothing active: left exactly as they were, unclamped.
  EXPECT_EQ(out.at(0, 0, 0), 1.5f);
  EXPECT_EQ(out.at(0, 1, 0), -0.2f);
  EXPECT_EQ(out.at(2, 0, 0), 2.0f);
  EXPECT_TRUE(std::isnan(out.at(2, 1, 0)));
  EXPECT_NEAR(out.at(1, 0, 0), 0.5f, 1e-6f);
  EXPECT_EQ(out.at(1, 1, 0), 0.0f);

  // Four planes: per-channel records are ignored and `histogram` (neutral) rules.
  const ImageBuf four = pixels({{0.75f}, {0.75f}, {0.75f}, {0.75f}});
  const ImageBuf out4 = colortools::apply_adjustments(four, a);
  EXPECT_TRUE(same_bits(out4.data, four.data));
}

TEST(ColorToolsPlanePass, IdentityChannelCurvesStillBuildTablesAndClamp) {
  ColorAdjustments a;
  // Unlike default per-channel levels, which leave a plane untouched, channel curves that are
  // present make all three planes go through a table, so 1.5 and 7.0 come back as 1 and -0.5 as 0.
  // Values inside 0..1 may move by interpolation rounding, hence the tolerance.
  a.channel_curves = std::array<Curve, 3>{};
  const ImageBuf in = pixels({{1.5f, 0.25f}, {-0.5f, 0.5f}, {7.0f, 0.75f}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  EXPECT_EQ(out.at(0, 0, 0), 1.0f);
  EXPECT_EQ(out.at(1, 0, 0), 0.0f);
  EXPECT_EQ(out.at(2, 0, 0), 1.0f);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(out.at(c, 1, 0), in.at(c, 1, 0), 1e-6f);
}

TEST(ColorToolsPlanePass, GreyPictureGetsLevelsAndMasterCurveOnly) {
  ColorAdjustments a;
  // These levels map 0.1 to 0, 0.5 to 0.5 and 0.9 to 1, so the master curve that follows receives
  // its own middle point and both of its ends.
  a.histogram = {0.1f, 0.5f, 0.9f};
  a.curve.points = {{0.0f, 0.0f}, {0.5f, 0.7f}, {1.0f, 1.0f}};
  // Drastic tools that must not act on one plane.
  a.per_channel = std::array<HistogramTransform, 3>{HistogramTransform{0.9f, 0.5f, 1.0f}, HistogramTransform{0.9f, 0.5f, 1.0f},
                                                    HistogramTransform{0.9f, 0.5f, 1.0f}};
  // A curve that is 0 throughout would turn the plane black, so the 0.7 expected below cannot
  // appear if one of these is applied.
  a.channel_curves = std::array<Curve, 3>{Curve{{{0.0f, 0.0f}, {1.0f, 0.0f}}}, Curve{{{0.0f, 0.0f}, {1.0f, 0.0f}}},
                                          Curve{{{0.0f, 0.0f}, {1.0f, 0.0f}}}};
  a.saturation.amount = 1.0f;
  a.temperature.temperature = 1.0f;
  a.scnr.amount = 1.0f;

  const ImageBuf out = colortools::apply_adjustments(pixels({{0.5f, 0.1f, 0.9f, 0.3f}}), a);
  ASSERT_EQ(out.channels, 1u);
  EXPECT_NEAR(out.data[0], 0.7f, 2e-3f);  // levels keep 0.5, the curve lifts it to 0.7
  EXPECT_EQ(out.data[1], 0.0f);
  EXPECT_EQ(out.data[2], 1.0f);
  // 0.3 -> levels 0.25 -> on the rising curve between 0.25 and 0.7.
  EXPECT_GT(out.data[3], 0.3f);
  EXPECT_LT(out.data[3], 0.5f);
}

TEST(ColorToolsCurve, ThreePointCurveEndsAndMonotone) {
  const std::vector<CurvePoint> pts{{0.0f, 0.0f}, {0.5f, 0.6f}, {1.0f, 1.0f}};
  // Entry i stands for x = i / 1023. The indices in the curve tests are control positions
  // multiplied by 1023 and then rounded to the side being examined.
  const auto t = colortools::curve_lut(pts);
  ASSERT_EQ(t.size(), 1024u);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_EQ(t[1023], 1.0f);
  for (std::size_t i = 1; i < t.size(); ++i) EXPECT_GE(t[i], t[i - 1]) << i;
  // x = 0.5 falls at position 511.5, between two entries, so the control value 0.6 is interpolated
  // and not stored exactly. Entries 501 and 522 used below lie 10.5 steps to either side of it,
  // which makes their difference a centred estimate of the slope.
  EXPECT_NEAR(colortools::table_lookup(t, 0.5f), 0.6f, 1e-3f);
  // Tangent at the middle point is the mean of the secants (1.2 and 0.8).
  EXPECT_NEAR((t[522] - t[501]) / (21.0f / 1023.0f), 1.0f, 0.02f);
}

TEST(ColorToolsCurve, NearDuplicateLeavesOnePointSoTheTableIsIdentity) {
  // The x values differ by about 1e-7 and are merged despite their very different y values. One
  // remaining point cannot define a curve, so the table falls back to y = x.
  const auto t = colortools::curve_lut(std::vector<CurvePoint>{{0.3f, 0.2f}, {0.3000001f, 0.9f}});
  for (std::size_t i = 0; i < t.size(); ++i) ASSERT_EQ(t[i], static_cast<float>(i) / 1023.0f) << i;
  // A lone point and no points behave the same.
  EXPECT_EQ(colortools::curve_lut(std::vector<CurvePoint>{{0.5f, 0.9f}}), t);
  EXPECT_EQ(colortools::curve_lut(std::vector<CurvePoint>{}), t);
}

TEST(ColorToolsCurve, NonFinitePointsDroppedAndOrderDoesNotMatter) {
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<CurvePoint> sorted{{0.0f, 0.1f}, {0.4f, 0.3f}, {1.0f, 0.9f}};
  // Holds the points of `sorted` in reverse order plus two that must vanish: one has a NaN x, the
  // other an infinite y, so a bad value in either coordinate discards the point.
  const std::vector<CurvePoint> messy{{1.0f, 0.9f}, {kNaN, 0.5f}, {0.4f, 0.3f}, {0.2f, inf}, {0.0f, 0.1f}};
  EXPECT_EQ(colortools::curve_lut(messy), colortools::curve_lut(sorted));
  const auto t = colortools::curve_lut(sorted);
  EXPECT_EQ(t[0], 0.1f);     // held flat before the first point
  EXPECT_EQ(t[1023], 0.9f);  // and after the last
}

TEST(ColorToolsCurve, FlatEndsAndClampedEntries) {
  // Points inside 0..1 on x: entries before the first and after the last are flat.
  const auto t = colortools::curve_lut(std::vector<CurvePoint>{{0.25f, 0.2f}, {0.75f, 0.8f}});
  // 0.25 * 1023 = 255.75, so entry 255 is the last one before the first point and entry 256 the
  // first on the slope.
  EXPECT_EQ(t[0], 0.2f);
  EXPECT_EQ(t[255], 0.2f);
  EXPECT_EQ(t[1023], 0.8f);
  EXPECT_NEAR(t[512], 0.5f + 1.2f * (512.0f / 1023.0f - 0.5f), 1e-5f);  // straight segment
  // Control values outside 0..1 are clamped in the table.
  const auto c = colortools::curve_lut(std::vector<CurvePoint>{{0.0f, -0.5f}, {1.0f, 1.5f}});
  // The clamp applies to finished entries, not to the control points. Entry 512 must follow the
  // steep line of slope 2, about 0.50098; clamping the points to 0 and 1 beforehand would give
  // slope 1 and about 0.50049, far outside the tolerance.
  EXPECT_EQ(c[0], 0.0f);
  EXPECT_EQ(c[1023], 1.0f);
  EXPECT_NEAR(c[512], 0.5f + 2.0f * (512.0f / 1023.0f - 0.5f), 1e-5f);
}

TEST(ColorToolsCurve, LimiterPreventsOvershootOnSteepData) {
  // Without the Fritsch-Carlson limiter the spline overshoots the plateau.
  const std::vector<CurvePoint> pts{{0.0f, 0.0f}, {0.1f, 0.5f}, {0.2f, 0.52f}, {0.6f, 0.53f}, {1.0f, 1.0f}};
  const auto t = colortools::curve_lut(pts);
  for (std::size_t i = 1; i < t.size(); ++i) ASSERT_GE(t[i], t[i - 1]) << i;
  // The points at x = 0.1 and 0.6 fall at positions 102.3 and 613.8, so entries 103 to 613 lie
  // between them and must stay within their values 0.5 and 0.53.
  for (std::size_t i = 103; i <= 613; ++i) {
    ASSERT_GE(t[i], 0.5f - 1e-6f) << i;
    ASSERT_LE(t[i], 0.53f + 1e-6f) << i;
  }
  // A flat segment stays exactly flat.
  const auto flat = colortools::curve_lut(std::vector<CurvePoint>{{0.0f, 0.0f}, {0.3f, 0.4f}, {0.6f, 0.4f}, {1.0f, 1.0f}});
  // 0.3 * 1023 = 306.9 and 0.6 * 1023 = 613.8, so this range holds the entries inside the flat
  // segment and none from the slopes beside it.
  for (std::size_t i = 307; i <= 613; ++i) ASSERT_NEAR(flat[i], 0.4f, 1e-6f) << i;
}

TEST(ColorToolsCurve, TableLookupInterpolatesClampsAndKeepsNaN) {
  // Two entries stand for x = 0 and x = 1, so 0.25 gives 0.2 + 0.25 * 0.4 = 0.3.
  const std::vector<float> two{0.2f, 0.6f};
  EXPECT_FLOAT_EQ(colortools::table_lookup(two, 0.25f), 0.3f);
  EXPECT_EQ(colortools::table_lookup(two, -3.0f), 0.2f);
  EXPECT_EQ(colortools::table_lookup(two, 7.0f), 0.6f);
  EXPECT_TRUE(std::isnan(colortools::table_lookup(two, kNaN)));
  const std::vector<float> one{0.9f};
  // With fewer than two entries there is nothing to interpolate, so the input is returned as it
  // is, without a clamp: 1.5 stays 1.5 for an empty table.
  EXPECT_EQ(colortools::table_lookup(one, 0.25f), 0.25f);
  EXPECT_EQ(colortools::table_lookup({}, 1.5f), 1.5f);
}

TEST(ColorToolsScnr, CastRemovalReferences) {
  struct Case {
    ScnrParams scnr;
    std::array<float, 3> in;
    std::array<float, 3> expected;
  };
  // Green casts pull green down to a reference and magenta casts lift it. The average of 0.2 and
  // 0.4 is 0.3; amount 0.5 goes halfway, 0.8 - 0.5 * 0.5 = 0.55, and amount 5 acts as 1.
  // MaximumNeutral takes the larger of red and blue against green, but the smaller one against
  // magenta: 0.4 from 0.6 and 0.4.
  const Case cases[] = {
      {{ScnrMode::AverageNeutral, 1.0f, false, ScnrCast::Green}, {0.2f, 0.8f, 0.4f}, {0.2f, 0.3f, 0.4f}},
      {{ScnrMode::AverageNeutral, 0.5f, false, ScnrCast::Green}, {0.2f, 0.8f, 0.4f}, {0.2f, 0.55f, 0.4f}},
      {{ScnrMode::AverageNeutral, 5.0f, false, ScnrCast::Green}, {0.2f, 0.8f, 0.4f}, {0.2f, 0.3f, 0.4f}},
      {{ScnrMode::MaximumNeutral, 1.0f, false, ScnrCast::Green}, {0.2f, 0.8f, 0.4f}, {0.2f, 0.4f, 0.4f}},
      // No green cast: green already below the reference stays.
      {{ScnrMode::AverageNeutral, 1.0f, false, ScnrCast::Green}, {0.6f, 0.1f, 0.4f}, {0.6f, 0.1f, 0.4f}},
      {{ScnrMode::AverageNeutral, 1.0f, false, ScnrCast::Magenta}, {0.6f, 0.1f, 0.4f}, {0.6f, 0.5f, 0.4f}},
      {{ScnrMode::MaximumNeutral, 1.0f, false, ScnrCast::Magenta}, {0.6f, 0.1f, 0.4f}, {0.6f, 0.4f, 0.4f}},
  };
  for (const auto& c : cases) {
    ColorAdjustments a;
    a.scnr = c.scnr;
    const auto out = rgb_of(colortools::apply_adjustments(pixels({{c.in[0]}, {c.in[1]}, {c.in[2]}}), a), 0);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(out[i], c.expected[i], 1e-6f) << i << " amount " << c.scnr.amount;
  }
}

TEST(ColorToolsScnr, PreserveLightnessKeepsLuminance) {
  ColorAdjustments a;
  a.scnr = {ScnrMode::AverageNeutral, 1.0f, true, ScnrCast::Green};
  const auto out = rgb_of(colortools::apply_adjustments(pixels({{0.2f}, {0.6f}, {0.4f}}), a), 0);
  // Luminance falls from 0.50052 to 0.28596 when green is limited to 0.3, so k is about 1.75 and
  // the result is roughly 0.35, 0.53, 0.70. All three stay below 1; a clamped channel would break
  // the luminance equality.
  const double y_in = 0.2126 * 0.2 + 0.7152 * 0.6 + 0.0722 * 0.4;
  const double y_out = 0.2126 * out[0] + 0.7152 * out[1] + 0.0722 * out[2];
  EXPECT_NEAR(y_out, y_in, 1e-6);
  // Green limited to the average of red and blue before rescaling.
  const double k = y_in / (0.2126 * 0.2 + 0.7152 * 0.3 + 0.0722 * 0.4);
  EXPECT_NEAR(out[0], 0.2 * k, 1e-6);
  EXPECT_NEAR(out[1], 0.3 * k, 1e-6);
  EXPECT_NEAR(out[2], 0.4 * k, 1e-6);
}

TEST(ColorToolsSaturation, HueRangeWrapsThroughRed) {
  ColorAdjustments a;
  // A start above the end means 0.92..1 joined with 0..0.08, not an empty range. The third pixel
  // has hue (0.2 - 0.25) / 0.55 / 6 = -0.015, which wraps to 0.985 and so tests the upper part.
  a.saturation = {0.5f, 0.0f, HueRange{0.92f, 0.08f}};
  const ImageBuf in = pixels({{0.8f, 0.2f, 0.75f}, {0.2f, 0.8f, 0.2f}, {0.2f, 0.2f, 0.25f}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  // Red: L 0.5, s 0.6 -> 0.9; q = 0.95, p = 0.05.
  const auto red = rgb_of(out, 0);
  EXPECT_NEAR(red[0], 0.95f, 1e-5f);
  EXPECT_NEAR(red[1], 0.05f, 1e-5f);
  EXPECT_NEAR(red[2], 0.05f, 1e-5f);
  // Green (H = 1/3) is outside the range: unchanged.
  EXPECT_EQ(rgb_of(out, 1), rgb_of(in, 1));
  // Magenta-red at H near 0.99 lies in the wrapped part of the range.
  const auto pink = rgb_of(out, 2);
  EXPECT_GT(pink[0] - pink[1], 0.75f - 0.2f);
}

TEST(ColorToolsSaturation, DesaturationProtectionAndGrey) {
  ColorAdjustments a;
  // The order is amount, shadow protection, hue range; nullopt selects all hues. The weight climbs
  // from 0 at lightness 0.1 to 1 at 0.175, so the first pixel, at 0.5, gets the full effect.
  a.saturation = {-1.0f, 0.1f, std::nullopt};
  // Bright red fully desaturated to its lightness; a dark red (L 0.05 < 0.1)
  // is protected; a pixel at L 0.1375 gets half the weight.
  const ImageBuf in = pixels({{0.8f, 0.08f, 0.175f, 0.4f}, {0.2f, 0.02f, 0.1f, 0.4f}, {0.2f, 0.02f, 0.1f, 0.4f}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  const auto grey = rgb_of(out, 0);
  for (float v : grey) EXPECT_NEAR(v, 0.5f, 1e-6f);
  // Compared exactly: a pixel with zero weight has to keep its samples, since a trip through HSL
  // and back could shift the last bits.
  EXPECT_EQ(rgb_of(out, 1), rgb_of(in, 1));
  // Weight (0.1375 - 0.1)/0.075 = 0.5 -> saturation halved: s 0.2727.. -> 0.1364..
  const auto half = rgb_of(out, 2);
  // Below lightness 0.5, HSL gives a maximum of l * (1 + s) and a minimum of l * (1 - s). With s
  // halved to 0.1364 that is 0.15625 for red and 0.11875 for green and blue.
  const float l = 0.1375f;
  const float s = 0.075f / 0.275f * 0.5f;
  EXPECT_NEAR(half[0], l * (1 + s), 1e-5f);
  EXPECT_NEAR(half[1], l * (1 - s), 1e-5f);
  EXPECT_NEAR(half[2], l * (1 - s), 1e-5f);
  // A grey pixel has no saturation to change.
  for (float v : rgb_of(out, 3)) EXPECT_NEAR(v, 0.4f, 1e-7f);
}

// Textbook HSL in double precision, by the chroma formulation (a different
// route from the one under test), as the oracle for saturation changes.
struct Hsl {
  // Hue is counted in turns, not degrees, matching HueRange: 0 is red and 1/3 is green.
  double h, s, l;
};
Hsl to_hsl(double r, double g, double b) {
  const double mx = std::max({r, g, b}), mn = std::min({r, g, b}), c = mx - mn;
  const double l = (mx + mn) / 2;
  double h = 0;
  if (c > 0) {
    // Adding 6 before the remainder keeps the hue positive when blue exceeds green: -0.09 becomes
    // 5.91, or 0.985 of a turn.
    if (mx == r) h = std::fmod((g - b) / c + 6.0, 6.0);
    else if (mx == g) h = (b - r) / c + 2;
    else h = (r - g) / c + 4;
  }
  // Grey has no chroma and gets saturation 0 directly; for black and white the divisor would be 0
  // as well.
  const double s = c == 0 ? 0 : c / (1 - std::fabs(2 * l - 1));
  return {h / 6, s, l};
}
// Picks the sextant from the hue, places the chroma c and the second component xx, then shifts all
// channels by m to reach the lightness. Hue 0, s 0.6, l 0.5 gives c = 0.6, xx = 0, m = 0.2 and so
// (0.8, 0.2, 0.2).
std::array<double, 3> from_hsl(Hsl x) {
  const double c = (1 - std::fabs(2 * x.l - 1)) * x.s;
  const double hp = x.h * 6;
  const double xx = c * (1 - std::fabs(std::fmod(hp, 2.0) - 1));
  std::array<double, 3> rgb{};
  if (hp < 1) rgb = {c, xx, 0};
  else if (hp < 2) rgb = {xx, c, 0};
  else if (hp < 3) rgb = {0, c, xx};
  else if (hp < 4) rgb = {0, xx, c};
  else if (hp < 5) rgb = {xx, 0, c};
  else rgb = {c, 0, xx};
  const double m = x.l - c / 2;
  return {rgb[0] + m, rgb[1] + m, rgb[2] + m};
}

TEST(ColorToolsSaturation, MatchesTextbookHslAroundTheWheel) {
  // The hues reach all six branches of from_hsl, and the lightness values lie on both sides of
  // 0.5.
  const std::array<float, 3> colours[] = {
      {0.7f, 0.4f, 0.2f}, {0.6f, 0.65f, 0.1f}, {0.3f, 0.7f, 0.35f}, {0.2f, 0.55f, 0.6f},
      {0.25f, 0.3f, 0.8f}, {0.6f, 0.2f, 0.7f},  {0.8f, 0.3f, 0.5f},  {0.9f, 0.75f, 0.7f},
  };
  for (const float amount : {0.6f, -0.4f}) {
    ColorAdjustments a;
    a.saturation = {amount, 0.0f, std::nullopt};
    for (const auto& c : colours) {
      const auto out = rgb_of(colortools::apply_adjustments(pixels({{c[0]}, {c[1]}, {c[2]}}), a), 0);
      Hsl hsl = to_hsl(c[0], c[1], c[2]);
      // The limit matters for strong colours: (0.6, 0.65, 0.1) has s = 0.733, and 1.6 times that
      // is 1.17, which is held at 1.
      hsl.s = std::clamp(hsl.s * (1 + amount), 0.0, 1.0);
      const auto want = from_hsl(hsl);
      for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(out[i], std::clamp(want[i], 0.0, 1.0), 2e-6) << c[0] << "," << c[1] << "," << c[2] << " amount " << amount;
      }
    }
  }
}

TEST(ColorToolsSaturation, GreenRangeSelectsGreensOnly) {
  ColorAdjustments a;
  a.saturation = {1.0f, 0.0f, HueRange{0.19f, 0.45f}};
  // Hues 0.05 (orange), 0.25 (yellow-green), 0.4 (green-cyan), 0.6 (blue).
  const ImageBuf in = pixels({{0.6f, 0.45f, 0.3f, 0.3f}, {0.42f, 0.6f, 0.6f, 0.42f}, {0.3f, 0.3f, 0.48f, 0.6f}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  EXPECT_EQ(rgb_of(out, 0), rgb_of(in, 0));
  EXPECT_EQ(rgb_of(out, 3), rgb_of(in, 3));
  for (std::size_t x : {1u, 2u}) {
    const auto o = rgb_of(out, x);
    const auto i = rgb_of(in, x);
    // At fixed lightness the distance between largest and smallest channel is proportional to
    // saturation, so amount 1 must double it, here from 0.3 to 0.6. The saturation only reaches
    // about 0.67, so no limit interferes.
    const float spread_in = std::max({i[0], i[1], i[2]}) - std::min({i[0], i[1], i[2]});
    const float spread_out = std::max({o[0], o[1], o[2]}) - std::min({o[0], o[1], o[2]});
    EXPECT_NEAR(spread_out, 2 * spread_in, 1e-5f) << x;
  }
}

TEST(ColorToolsTemperature, GainsNormalisedToUnitLuminance) {
  ColorAdjustments a;
  a.temperature = {1.0f, 0.0f};
  const auto out = rgb_of(colortools::apply_adjustments(pixels({{0.5f}, {0.5f}, {0.5f}}), a), 0);
  // Full temperature gives gains of 1.3, 1 and 0.7, whose weighted sum is 1.042. Dividing by it
  // turns 0.5 into about 0.624, 0.480 and 0.336.
  const double y = 0.2126 * 1.3 + 0.7152 + 0.0722 * 0.7;
  EXPECT_NEAR(out[0], 0.5 * 1.3 / y, 1e-6);
  EXPECT_NEAR(out[1], 0.5 * 1.0 / y, 1e-6);
  EXPECT_NEAR(out[2], 0.5 * 0.7 / y, 1e-6);

  // Values beyond 1 are used clamped: 7 acts as 1, and tint -3 as -1.
  ColorAdjustments b;
  b.temperature = {7.0f, -3.0f};
  const auto clamped = rgb_of(colortools::apply_adjustments(pixels({{0.4f}, {0.4f}, {0.4f}}), b), 0);
  // The green gain at tint -1; a negative tint raises green.
  const double gg = 1.22;
  const double y2 = 0.2126 * 1.3 + 0.7152 * gg + 0.0722 * 0.7;
  EXPECT_NEAR(clamped[0], 0.4 * 1.3 / y2, 1e-6);
  EXPECT_NEAR(clamped[1], 0.4 * gg / y2, 1e-6);
  EXPECT_NEAR(clamped[2], 0.4 * 0.7 / y2, 1e-6);
}

TEST(ColorToolsColourPass, FourthPlaneTouchedOnlyByThePlanePass) {
  ColorAdjustments a;
  a.temperature.temperature = 0.5f;
  const ImageBuf in = pixels({{0.5f}, {0.5f}, {0.5f}, {3.0f}});
  const ImageBuf out = colortools::apply_adjustments(in, a);
  EXPECT_EQ(out.at(3, 0, 0), 3.0f);
  EXPECT_GT(out.at(0, 0, 0), 0.5f);
  EXPECT_LT(out.at(2, 0, 0), 0.5f);
  // Active levels reach the fourth plane too: 3.0 / 0.5 = 6 is clamped to 1, whereas temperature
  // alone left its 3.0 unclamped.
  a.histogram = {0.0f, 0.5f, 0.5f};
  EXPECT_EQ(colortools::apply_adjustments(in, a).at(3, 0, 0), 1.0f);
}

TEST(ColorToolsNaN, NaNSamplesStayNaNWithEveryToolActive) {
  // Each of the first three columns has a NaN in one channel only. Cast removal, saturation and
  // luminance scaling mix channels, so this checks that the NaN does not spread to the finite
  // neighbours and is not replaced by a number either.
  const ImageBuf in = pixels({{kNaN, 0.6f, 0.3f, kNaN}, {0.4f, kNaN, 0.8f, kNaN}, {0.2f, 0.3f, kNaN, kNaN}});
  ColorAdjustments any_hue = every_tool();
  // Without a hue range there is no hue test that could leave a NaN pixel out, so saturation is
  // tried under both conditions.
  any_hue.saturation.hue_range.reset();
  for (const auto& a : {every_tool(), any_hue}) {
    const ImageBuf out = colortools::apply_adjustments(in, a);
    for (std::size_t i = 0; i < in.data.size(); ++i) {
      EXPECT_EQ(std::isnan(out.data[i]), std::isnan(in.data[i])) << i;
    }
  }
}

TEST(ColorToolsThreads, OneAndEightThreadsGiveTheSameBits) {
  const ImageBuf in = gradient_picture(512, 96, 3);
  const ColorAdjustments a = every_tool();
  const auto run = [&] { return colortools::apply_adjustments(in, a); };
  const ImageBuf one = with_threads(1, run);
  const ImageBuf eight = with_threads(8, run);
  EXPECT_TRUE(same_bits(one.data, eight.data));
  // Guards against a trivial pass: an unchanged copy would also be identical for both thread
  // counts.
  EXPECT_FALSE(same_bits(one.data, in.data));
}

}  // namespace
}  // namespace nightloom
