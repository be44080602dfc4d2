// Mosaic edge cases: input refusals, the match cascade, the overlap graph
// and placement, the canvas (budget, memory, levels, feathering, missing
// samples, coverage) and the operations of the multi-field join.
//
// Most panels here carry world-coordinate solutions and no stars, so the
// cascade joins them by "plate solutions" at exactly known offsets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/mosaic/mosaic.hpp"
#include "engine/registration_fixtures.hpp"
#include "support/synth.hpp"

namespace nightloom::mosaic {
namespace {

constexpr double kDegPerPx = 1.0 / 3600.0;

Wcs wcs_at(double offset_x, double offset_y, bool quarter = false, double ra = 10.0) {
  Wcs w;
  w.crval = {ra, 0.0};
  w.crpix = {500.0 - offset_x, 400.0 - offset_y};
  if (quarter) {
    w.cd = {{{0.0, -kDegPerPx}, {kDegPerPx, 0.0}}};
  } else {
    w.cd = {{{kDegPerPx, 0.0}, {0.0, kDegPerPx}}};
  }
  return w;
}

MosaicPanel flat_panel(std::string name, double ox, double oy, float value, std::size_t w = 1000,
                       std::size_t h = 800, std::size_t channels = 1) {
  MosaicPanel p;
  p.name = std::move(name);
  p.image = ImageBuf(w, h, channels);
  std::fill(p.image.data.begin(), p.image.data.end(), value);
  p.wcs = wcs_at(ox, oy);
  return p;
}

StitchEnvironment quiet() {
  StitchEnvironment env;
  env.debug = false;
  return env;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

const char* kNoOverlap =
    "These panels do not overlap. A mosaic needs each panel to share stars with at least one other. Aim for around "
    "20% overlap when capturing.";

TEST(MosaicInput, RefusesWithItsSentences) {
  struct Case {
    std::vector<MosaicPanel> panels;
    std::string sentence;
  };
  std::vector<Case> cases;
  cases.push_back({{}, "No panels to stitch."});
  cases.push_back({{flat_panel("A", 0, 0, 0.1f)}, "A mosaic needs at least two panels."});
  cases.push_back({{flat_panel("A", 0, 0, 0.1f), flat_panel("B", 600, 0, 0.1f, 1000, 800, 3)},
                   "The panels are a mix of colour and monochrome. Process them the same way first."});
  cases.push_back({{flat_panel("A", 0, 0, 0.1f), flat_panel("B", 5000, 0, 0.1f)}, kNoOverlap});
  for (const Case& c : cases) {
    auto r = stitch(c.panels, MosaicOptions{}, quiet());
    ASSERT_FALSE(r.has_value()) << c.sentence;
    EXPECT_EQ(r.error(), c.sentence);
  }
}

TEST(MosaicPlacement, GraphsOfPanels) {
  struct Case {
    const char* what;
    std::vector<std::pair<double, double>> offsets;
    std::uint64_t placed;
    std::uint64_t orphan_groups;
    std::vector<std::string> log_has;
    std::vector<std::string> warnings;
  };
  const std::string one_orphan =
      "1 panel could not be joined to the others and was left out. They may not overlap, or may be too faint to "
      "match on stars.";
  const std::string two_orphans =
      "2 panels could not be joined to the others and were left out. They may not overlap, or may be too faint to "
      "match on stars.";
  const std::vector<Case> cases = {
      {"two panels", {{0, 0}, {600, 0}}, 2, 0, {"2 of 2 panels linked from P0.", "Canvas 1600×800."}, {}},
      {"panel 0 alone", {{-5000, 0}, {0, 0}, {600, 0}}, 2, 1,
       {"P0 overlaps nothing, so P2 is the reference instead.", "2 of 3 panels linked from P2."}, {one_orphan}},
      {"chain and a far pair", {{0, 0}, {600, 0}, {1200, 0}, {9000, 0}, {9600, 0}}, 3, 1,
       {"3 of 5 panels linked from P0."}, {two_orphans}},
  };
  for (const Case& c : cases) {
    std::vector<MosaicPanel> panels;
    for (std::size_t k = 0; k < c.offsets.size(); ++k) {
      panels.push_back(flat_panel("P" + std::to_string(k), c.offsets[k].first, c.offsets[k].second, 0.2f));
    }
    auto r = stitch(panels, MosaicOptions{}, quiet());
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error();
    EXPECT_EQ(r->panels_placed, c.placed) << c.what;
    EXPECT_EQ(r->panels_total, c.offsets.size()) << c.what;
    EXPECT_EQ(r->orphan_groups, c.orphan_groups) << c.what;
    for (const std::string& line : c.log_has) EXPECT_TRUE(has(r->log, line)) << c.what << ": " << line;
    EXPECT_EQ(r->warnings, c.warnings) << c.what;
    // Placed panels first, in placement order; the others after, in index order, as identity.
    ASSERT_EQ(r->placements.size(), c.offsets.size());
    for (std::size_t k = 0; k < r->placements.size(); ++k) {
      const PanelPlacement& p = r->placements[k];
      EXPECT_EQ(p.placed, k < c.placed) << c.what;
      if (!p.placed) {
        EXPECT_EQ(p.transform, (std::array<float, 6>{1, 0, 0, 1, 0, 0}));
        EXPECT_EQ(p.x, 0.0f);
        EXPECT_EQ(p.rotation_deg, 0.0f);
      }
    }
  }
}

TEST(MosaicPlacement, ChainPlacesTheThirdPanelThroughTheSecond) {
  // Panels 0 and 2 do not overlap: panel 2 is reached through panel 1.
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 600, 0, 0.2f),
                                     flat_panel("C", 1200, 0, 0.2f)};
  auto r = stitch(panels, MosaicOptions{}, quiet());
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->placements.size(), 3u);
  EXPECT_EQ(r->placements[2].index, 2u);
  EXPECT_NEAR(r->placements[2].transform[4], 1200.0f, 1e-3f);
  EXPECT_EQ(r->placements[2].neighbours, std::vector<std::uint64_t>{1});
  EXPECT_EQ(r->placements[1].neighbours, (std::vector<std::uint64_t>{0, 2}));
  EXPECT_EQ(r->width, 2200u);
}

TEST(MosaicPlacement, QuarterTurnedPanelReportsNinetyDegrees) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 0, 0, 0.2f)};
  panels[1].wcs = wcs_at(300, 0, true);
  auto r = stitch(panels, MosaicOptions{}, quiet());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->placements[0].rotation_deg, 0.0f);
  EXPECT_NEAR(std::fabs(r->placements[1].rotation_deg), 90.0f, 1e-3f);
  EXPECT_EQ(r->placements[1].rotation_deg > 0.0f, r->placements[1].transform[2] > 0.0f);
}

TEST(MosaicCanvas, CoverageOfTwoOffsetPanels) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 600, 0, 0.2f)};
  auto r = stitch(panels, MosaicOptions{}, quiet());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 1600u);
  EXPECT_EQ(r->height, 800u);
  // The last column and row lie beyond every panel's sampling range.
  const ImageBuf& m = r->image;
  std::size_t zero = 0;
  for (float v : m.data) zero += v == 0.0f ? 1 : 0;
  EXPECT_EQ(zero, 1600u + 800u - 1u);
  EXPECT_TRUE(has(r->log, "100% of the canvas is covered by data."));
  EXPECT_TRUE(has(r->log, "100% of the mosaic's own outline is filled."));
  EXPECT_TRUE(r->warnings.empty());
}

TEST(MosaicCanvas, DiagonalPanelsLeaveMostOfTheCanvasBlank) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 800, 600, 0.2f),
                                     flat_panel("C", 1600, 1200, 0.2f)};
  auto r = stitch(panels, MosaicOptions{}, quiet());
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->width, 2600u);
  EXPECT_EQ(r->height, 2000u);
  // Each panel covers 999 x 799 canvas pixels; neighbours share 199 x 199.
  const double covered = 3.0 * 999 * 799 - 2.0 * 199 * 199;
  const double coverage = covered / (2600.0 * 2000.0);
  EXPECT_TRUE(has(r->log, fmt::format("{:.0f}% of the canvas is covered by data.", coverage * 100)));
  EXPECT_EQ(r->warnings, std::vector<std::string>{fmt::format(
                             "{:.0f}% of the picture is blank. That is usual when the mosaic sits at an angle to the "
                             "frame, and it also happens when the panels do not make a filled rectangle. Crop the "
                             "result to see which.",
                             (1.0 - coverage) * 100)});
}

TEST(MosaicCanvas, MegapixelBudgetShrinksTheCanvas) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 600, 0, 0.2f)};
  MosaicOptions o;
  o.max_megapixels = 0.5f;
  auto r = stitch(panels, o, quiet());
  ASSERT_TRUE(r.has_value());
  const double s = std::sqrt(0.5 / 1.28);
  EXPECT_EQ(r->width, static_cast<std::uint64_t>(std::floor(1600 * s)));
  EXPECT_EQ(r->height, static_cast<std::uint64_t>(std::floor(800 * s)));
  EXPECT_EQ(r->warnings, std::vector<std::string>{
                             "The full mosaic would be 1 megapixels; it was scaled to 0 to stay within memory."});
  EXPECT_NEAR(r->placements[1].transform[0], s, 1e-6);
  EXPECT_NEAR(r->placements[1].transform[4], 600 * s, 1e-3);
  // A budget far too small still leaves a picture of at least 1 x 1.
  o.max_megapixels = 1e-9f;
  auto tiny = stitch(panels, o, quiet());
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(tiny->width, 1u);
  EXPECT_EQ(tiny->height, 1u);
}

TEST(MosaicCanvas, AccumulatorsAreCheckedAgainstFreeMemory) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f, 1000, 800, 3),
                                     flat_panel("B", 600, 0, 0.2f, 1000, 800, 3)};
  StitchEnvironment env = quiet();
  env.free_memory_bytes = [] { return std::optional<std::uint64_t>(1000000); };
  auto r = stitch(panels, MosaicOptions{}, env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "The mosaic would need 0.0 GB of memory. Lower the largest mosaic size.");
  env.free_memory_bytes = [] { return std::optional<std::uint64_t>(1600u * 800u * 4u * 4u); };
  EXPECT_TRUE(stitch(panels, MosaicOptions{}, env).has_value());
}

TEST(MosaicCanvas, LevelsAreMatchedToTheCanvasOrLeftAsShot) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 600, 0, 0.3f)};
  struct Case {
    bool match;
    float b_only;  ///< value where only B lies
    bool line;
  };
  for (const Case c : {Case{true, 0.2f, true}, Case{false, 0.3f, false}}) {
    MosaicOptions o;
    o.match_levels = c.match;
    auto r = stitch(panels, o, quiet());
    ASSERT_TRUE(r.has_value());
    EXPECT_NEAR(r->image.at(0, 1400, 400), c.b_only, 1e-6f);
    EXPECT_EQ(has(r->log, "B matched to the canvas by -0.1000."), c.line);
  }
  // Panel A is blank (NaN) where B overlaps it: nothing on the canvas to match to.
  for (std::size_t y = 0; y < 800; ++y) {
    for (std::size_t x = 60; x < 1000; ++x) panels[0].image.at(0, x, y) = NAN;
  }
  auto r = stitch(panels, MosaicOptions{}, quiet());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(has(r->log,
                  "B could not be level-matched: too little of it overlaps what is already on the canvas, so it was "
                  "laid down as shot."));
  EXPECT_NEAR(r->image.at(0, 1400, 400), 0.3f, 1e-6f);
}

TEST(MosaicCanvas, MissingSamplesGiveNoContributionAndNoWeight) {
  // A's right 100 columns are NaN: the canvas there holds B's value alone,
  // neither darkened by A's weight nor missing.
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 600, 0, 0.4f)};
  for (std::size_t y = 0; y < 800; ++y) {
    for (std::size_t x = 900; x < 1000; ++x) panels[0].image.at(0, x, y) = NAN;
  }
  MosaicOptions o;
  o.match_levels = false;
  auto r = stitch(panels, o, quiet());
  ASSERT_TRUE(r.has_value());
  for (std::size_t x = 905; x < 995; x += 7) EXPECT_EQ(r->image.at(0, x, 400), 0.4f) << x;
  for (float v : r->image.data) ASSERT_TRUE(std::isfinite(v));
}

TEST(MosaicCanvas, FeatherIsClampedAndHardEdgesAverage) {
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.2f), flat_panel("B", 600, 0, 0.3f)};
  MosaicOptions o;
  o.match_levels = false;
  o.feather = 0.6f;
  auto wide = stitch(panels, o, quiet());
  o.feather = 0.45f;
  auto clamped = stitch(panels, o, quiet());
  ASSERT_TRUE(wide && clamped);
  EXPECT_TRUE(wide->image.data == std::vector<float>(clamped->image.data));
  o.feather = 0.0f;
  auto hard = stitch(panels, o, quiet());
  ASSERT_TRUE(hard.has_value());
  EXPECT_FLOAT_EQ(hard->image.at(0, 800, 400), 0.25f);
  EXPECT_FLOAT_EQ(hard->image.at(0, 100, 400), 0.2f);
  EXPECT_FLOAT_EQ(hard->image.at(0, 1500, 400), 0.3f);
}

TEST(MosaicCanvas, BorderPixelHasNoWeightWhenFeathered) {
  // Canvas pixel (0, 0) samples the panel exactly at its corner (px = py = 0).
  ImageBuf panel(40, 40, 1);
  std::fill(panel.data.begin(), panel.data.end(), 0.5f);
  const AffineTransform inverse{1, 0, 0, 1, -0.5f, -0.5f};
  struct Case {
    float feather_px;
    float weight;
  };
  for (const Case c : {Case{4.0f, 0.0f}, Case{0.5f, 1.0f}, Case{0.0f, 1.0f}}) {
    CanvasLayer layer;
    layer.image = &panel;
    layer.inverse = inverse;
    layer.feather_px = c.feather_px;
    layer.row_end = layer.col_end = 40;
    const BlendedCanvas canvas = blend_canvas(std::span<const CanvasLayer>(&layer, 1), 40, 40, 1);
    // Feathered, the whole one-pixel rim maps onto the panel's edge: 40² − 38².
    EXPECT_EQ(canvas.covered, c.weight > 0.0f ? 1600u : 1444u) << c.feather_px;
    float weight = -1.0f;
    std::array<float, 3> value{};
    EXPECT_EQ(layer_sample(layer, 0, 0, weight, value), c.weight > 0.0f) << c.feather_px;
    ASSERT_TRUE(layer_sample(layer, 20, 20, weight, value));
    EXPECT_EQ(weight, 1.0f);
    EXPECT_EQ(value[0], 0.5f);
  }
}

// ------------------------------------------------------------ matching

std::vector<stars::StarRecord> stars_in(const std::vector<testsupport::Star>& sky, double dx, double dy, double w,
                                        double h) {
  std::vector<stars::StarRecord> out;
  for (const auto& s : sky) {
    const double x = s.x - dx;
    const double y = s.y - dy;
    if (x >= 2 && y >= 2 && x < w - 2 && y < h - 2) out.push_back(test::star_record(x, y, s.flux));
  }
  return out;
}

std::vector<testsupport::Star> sky_stars() {
  testsupport::RandomStarOptions o;
  o.count = 600;
  o.width = 2400;
  o.height = 800;
  o.flux_min = 30;
  o.flux_max = 3000;
  o.min_separation_px = 10;
  return testsupport::random_stars(o, 7);
}

struct Labels {
  std::vector<std::string> lines;
  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) { lines.push_back(l.substr(0, l.find(" in "))); };
  }
};

TEST(MosaicMatch, CascadeCases) {
  const auto sky = sky_stars();
  struct Case {
    const char* what;
    double wcs_offset;    ///< where the solutions put panel B (x), NaN: no solutions
    double star_offset;   ///< where B's stars really are
    bool singular_a;      ///< panel A's cd matrix has |det| < 1e-18
    std::optional<float> tx;  ///< the joining shift, none: nothing
    std::vector<std::string> labels;
  };
  const double none = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"solutions overlap 1.5%: given up before any star match", 985, 600, false, std::nullopt, {}},
      {"solutions overlap 30%, stars win", 700, 600, false, 600.0f, {"mosaic pair 0-1: stars"}},
      {"singular solution: stars", 700, 600, true, 600.0f, {"mosaic pair 0-1: stars"}},
      {"no solutions, stars", none, 600, false, 600.0f, {"mosaic pair 0-1: stars"}},
      {"solutions only, starless", 700, none, false, 700.0f,
       {"mosaic pair 0-1: no whole-panel match", "mosaic pair 0-1: plate solutions"}},
      {"neither", none, none, false, std::nullopt,
       {"mosaic pair 0-1: no whole-panel match", "mosaic pair 0-1: nothing"}},
  };
  for (const Case& c : cases) {
    std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.1f), flat_panel("B", 0, 0, 0.1f)};
    if (std::isnan(c.wcs_offset)) {
      panels[0].wcs.reset();
      panels[1].wcs.reset();
    } else {
      panels[1].wcs = wcs_at(c.wcs_offset, 0);
    }
    if (c.singular_a) panels[0].wcs->cd = {{{1e-10, 0.0}, {0.0, 1e-10}}};
    if (!std::isnan(c.star_offset)) {
      panels[0].stars = stars_in(sky, 0, 0, 1000, 800);
      panels[1].stars = stars_in(sky, c.star_offset, 0, 1000, 800);
    }
    Labels labels;
    auto m = match_pair(panels, 0, 1, 10, true, labels.sink());
    EXPECT_EQ(m.has_value(), c.tx.has_value()) << c.what;
    if (m && c.tx) {
      EXPECT_NEAR(m->transform.tx, *c.tx, 0.05f) << c.what;
      EXPECT_NEAR(m->transform.ty, 0.0f, 0.05f) << c.what;
    }
    EXPECT_EQ(labels.lines, c.labels) << c.what;
  }
}

TEST(MosaicMatch, NarrowOverlapJoinsAtTheTruthAndAHighBarRefusesEveryMethod) {
  // B sees only A's right quarter.
  const auto sky = sky_stars();
  std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.1f), flat_panel("B", 0, 0, 0.1f)};
  panels[0].wcs.reset();
  panels[1].wcs.reset();
  panels[0].stars = stars_in(sky, 0, 0, 1000, 800);
  panels[1].stars = stars_in(sky, 750, 0, 1000, 800);
  const std::uint64_t shared = [&] {
    std::uint64_t n = 0;
    for (const auto& s : panels[1].stars) n += s.x + 750 < 998 ? 1 : 0;
    return n;
  }();
  ASSERT_GE(shared, 20u);
  Labels labels;
  auto m = match_pair(panels, 0, 1, 10, true, labels.sink());
  ASSERT_TRUE(m.has_value());
  EXPECT_NEAR(m->transform.tx, 750.0f, 0.05f);
  ASSERT_FALSE(labels.lines.empty());
  // Whichever method joined them, the shift is the truth; a bar above the
  // shared count refuses every method.
  auto refused = match_pair(panels, 0, 1, shared + 50, true, labels.sink());
  EXPECT_FALSE(refused.has_value());
  EXPECT_EQ(labels.lines.back(), "mosaic pair 0-1: nothing");
}

TEST(MosaicMatch, EdgeStripMembership) {
  MosaicPanel p = flat_panel("A", 0, 0, 0.1f, 100, 50);
  for (const auto& [x, y] : std::vector<std::pair<float, float>>{{10, 10}, {39.9f, 25}, {40, 25}, {60.1f, 25},
                                                                  {90, 45}, {50, 19.9f}, {50, 30.1f}}) {
    p.stars.push_back(test::star_record(x, y, 1));
  }
  const auto xs = [&](int strip) {
    std::vector<std::pair<float, float>> out;
    for (const auto& s : edge_strip_stars(p, strip)) out.emplace_back(s.x, s.y);
    return out;
  };
  using V = std::vector<std::pair<float, float>>;
  EXPECT_EQ(xs(0), (V{{10, 10}, {39.9f, 25}}));
  EXPECT_EQ(xs(1), (V{{60.1f, 25}, {90, 45}}));
  EXPECT_EQ(xs(2), (V{{10, 10}, {50, 19.9f}}));
  EXPECT_EQ(xs(3), (V{{90, 45}, {50, 30.1f}}));
}

TEST(MosaicMatch, SolutionsEitherSideOfZeroHoursLieSideBySide) {
  // A at RA 359.95 deg, B at 0.05 deg: 0.1 deg = 360 px apart, not 359.9 deg.
  MosaicPanel a = flat_panel("A", 0, 0, 0.1f);
  MosaicPanel b = flat_panel("B", 0, 0, 0.1f);
  a.wcs = wcs_at(0, 0, false, 359.95);
  b.wcs = wcs_at(0, 0, false, 0.05);
  const auto t = wcs_transform(a, b);
  ASSERT_TRUE(t.has_value());
  EXPECT_NEAR(t->tx, 360.0f, 0.01f);
  const auto back = wcs_transform(b, a);
  ASSERT_TRUE(back.has_value());
  EXPECT_NEAR(back->tx, -360.0f, 0.01f);
  std::vector<MosaicPanel> panels = {a, b};
  EXPECT_TRUE(match_pair(panels, 0, 1, 10, false).has_value());
}

TEST(MosaicMatch, OverlapFractionTable) {
  struct Case {
    AffineTransform t;
    float share;
  };
  const std::vector<Case> cases = {
      {{1, 0, 0, 1, 500, 0}, 0.5f},   {{1, 0, 0, 1, 0, 0}, 1.0f},     {{1, 0, 0, 1, 985, 0}, 0.015f},
      {{1, 0, 0, 1, 2000, 0}, 0.0f},  {{1, 0, 0, 1, -500, -400}, 0.25f},
  };
  for (const Case& c : cases) EXPECT_NEAR(overlap_fraction(c.t, 1000, 800, 1000, 800), c.share, 1e-6f);
}

// ----------------------------------------------------- joining fields

PanelPlacement placed_at(std::uint64_t index, float tx, float ty, bool placed = true) {
  PanelPlacement p;
  p.index = index;
  p.transform = {1, 0, 0, 1, tx, ty};
  p.placed = placed;
  return p;
}

TEST(MosaicFields, OverlapWithFirst) {
  const std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.1f, 100, 80), flat_panel("B", 0, 0, 0.1f, 100, 80)};
  struct Case {
    std::vector<PanelPlacement> placements;
    std::optional<float> share;
  };
  const std::vector<Case> cases = {
      {{placed_at(0, 0, 0), placed_at(1, 50, 0)}, 0.5f},
      {{placed_at(0, 10, 5), placed_at(1, 10, 5)}, 1.0f},
      {{placed_at(0, 0, 0), placed_at(1, 50, 0, false)}, std::nullopt},
      {{placed_at(0, 0, 0)}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(overlap_with_first(c.placements, panels, 1), c.share);
    const auto r = relative_transform(c.placements, 1);
    EXPECT_EQ(r.has_value(), c.share.has_value());
  }
  std::vector<PanelPlacement> degenerate = {placed_at(0, 0, 0), placed_at(1, 0, 0)};
  degenerate[1].transform = {1e-7f, 0, 0, 1e-7f, 0, 0};
  EXPECT_FALSE(relative_transform(degenerate, 1).has_value());
  const auto shift = relative_transform(std::vector<PanelPlacement>{placed_at(0, 10, 0), placed_at(1, 60, 3)}, 1);
  ASSERT_TRUE(shift.has_value());
  EXPECT_EQ(*shift, (AffineTransform{1, 0, 0, 1, 50, 3}));
}

TEST(MosaicFields, BlankUncoveredMarksOnlyWhatNoPanelReaches) {
  const std::vector<MosaicPanel> panels = {flat_panel("A", 0, 0, 0.1f, 100, 80), flat_panel("B", 0, 0, 0.1f, 100, 80)};
  ImageBuf canvas(150, 120, 3);
  std::fill(canvas.data.begin(), canvas.data.end(), 0.5f);
  canvas.at(1, 10, 10) = 0.0f;  // inside a footprint with no weight: stays
  const std::vector<PanelPlacement> placements = {placed_at(0, 0, 0), placed_at(1, 50, 40),
                                                  placed_at(5, 0, 0)};  // index beyond the panels: ignored
  blank_uncovered(canvas, placements, panels);
  for (std::size_t c = 0; c < 3; ++c) {
    EXPECT_TRUE(std::isnan(canvas.at(c, 149, 0))) << c;    // top right: nobody
    EXPECT_TRUE(std::isnan(canvas.at(c, 0, 119))) << c;    // bottom left: nobody
    EXPECT_TRUE(std::isnan(canvas.at(c, 99, 0))) << c;     // past A's sampling range
    EXPECT_EQ(canvas.at(c, 98, 0), 0.5f) << c;
    EXPECT_EQ(canvas.at(c, 148, 118), 0.5f) << c;
  }
  EXPECT_EQ(canvas.at(1, 10, 10), 0.0f);
}

TEST(MosaicReport, LogThenWarningsJoinedBySpaces) {
  MosaicResult r;
  r.log = {"a.", "b."};
  r.warnings = {"c."};
  EXPECT_EQ(report_text(r), "a. b. c.");
}

}  // namespace
}  // namespace nightloom::mosaic

namespace nightloom::mosaic {
namespace {

// Three panels in a row, 20 % overlaps, exact star lists of one sky. Every
// panel is solved, and a match bar no star match can reach makes each pair
// join by its solutions; panel 2's solution is turned by `turn_deg` about
// its centre, so panel 2 is first placed that far off. The placements are
// then refined against every neighbour. About 75 stars a panel (some 15 in
// each overlap) give every refinement fit its pairs while keeping the
// whole-panel star matches, which the bar refuses anyway, cheap.
namespace ts = testsupport;

struct RowOfThree {
  std::vector<MosaicPanel> panels;
  MosaicResult result;
  std::vector<std::string> labels;
};

RowOfThree row_of_three(double turn_deg) {
  constexpr std::size_t kW = 600, kH = 450;
  constexpr double kStep = 480.0;
  ts::RandomStarOptions o;
  o.count = 200;
  o.width = 1600;
  o.height = kH;
  o.flux_min = 1.0;
  o.flux_max = 50.0;
  o.min_separation_px = 10;
  const auto sky = ts::random_stars(o, 77);
  RowOfThree out;
  for (std::size_t k = 0; k < 3; ++k) {
    MosaicPanel p;
    p.name = "P" + std::to_string(k);
    p.image = ImageBuf(kW, kH, 1);
    std::fill(p.image.data.begin(), p.image.data.end(), 0.2f);
    const double ox = kStep * static_cast<double>(k);
    for (const ts::Star& s : sky) {
      const double x = s.x - ox;
      if (x < 2.0 || x > kW - 3.0 || s.y < 2.0 || s.y > kH - 3.0) continue;
      stars::StarRecord r;
      r.x = static_cast<float>(x);
      r.y = static_cast<float>(s.y);
      r.flux = static_cast<float>(s.flux);
      r.fwhm = 3.0f;
      p.stars.push_back(r);
    }
    std::sort(p.stars.begin(), p.stars.end(), [](const auto& a, const auto& b) { return a.flux > b.flux; });
    // Sky pixels of 1 arcsecond, the reference pixel at the panel centre.
    const double cx = (kW - 1) / 2.0, cy = (kH - 1) / 2.0;
    const double t = (k == 2 ? turn_deg : 0.0) * std::numbers::pi / 180.0;
    Wcs w;
    w.crval = {10.0 + (ox + cx) / 3600.0, cy / 3600.0};
    w.crpix = {cx + 1.0, cy + 1.0};
    w.cd = {{{std::cos(t) / 3600.0, -std::sin(t) / 3600.0}, {std::sin(t) / 3600.0, std::cos(t) / 3600.0}}};
    p.wcs = w;
    out.panels.push_back(std::move(p));
  }
  MosaicOptions options;
  options.min_overlap_stars = 1'000'000;
  StitchEnvironment env;
  env.debug = true;
  env.debug_sink = [&out](const std::string& line) { out.labels.push_back(line.substr(0, line.find(" in "))); };
  auto r = stitch(out.panels, options, env);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (r) out.result = std::move(*r);
  return out;
}

// Largest distance between panel k's corners placed relative to panel 0
// and where the row puts them.
double corner_miss(const MosaicResult& r, std::uint64_t k) {
  const auto rel = relative_transform(collect_placements(r), k);
  if (!rel) return INFINITY;
  double worst = 0.0;
  for (const auto& [x, y] : std::vector<std::pair<float, float>>{{0, 0}, {600, 0}, {0, 450}, {600, 450}}) {
    const Point2f p = rel->apply(x, y);
    worst = std::max(worst, std::hypot(p.x - (x + 480.0 * static_cast<double>(k)), p.y - y));
  }
  return worst;
}

TEST(MosaicPlacement, RefinementStopsWhileAFirstJoinsTurnIsSharedWithItsNeighbour) {
  const RowOfThree exact = row_of_three(0.0);
  const RowOfThree turned = row_of_three(0.3);
  for (const RowOfThree* run : {&exact, &turned}) {
    ASSERT_EQ(run->result.panels_placed, 3u);
    EXPECT_TRUE(has(run->labels, "mosaic pair 1-2: plate solutions"));
  }
  // True solutions: the placements are the row's.
  EXPECT_LT(corner_miss(exact.result, 1), 0.02);
  EXPECT_LT(corner_miss(exact.result, 2), 0.02);

  // Panel 2 is first placed through its turned solution: its far corners
  // start about 2 px off.
  const auto first = wcs_transform(turned.panels[1], turned.panels[2]);
  ASSERT_TRUE(first.has_value());
  double start = 0.0;
  for (const auto& [x, y] : std::vector<std::pair<float, float>>{{0, 0}, {600, 0}, {0, 450}, {600, 450}}) {
    const Point2f p = first->apply(x, y);
    start = std::max(start, std::hypot(p.x - (x + 480.0), p.y - y));
  }
  EXPECT_NEAR(start, 1.96, 0.05);
  // Each refinement pass fits a panel to its neighbours' current places:
  // panel 1 to panels 0 and 2, panel 2 to panel 1 alone. Panel 1 so takes
  // up part of the turn, panel 2 follows it, and the stars of every overlap
  // agree again (median residual a few hundredths of a pixel) long before
  // the turn is gone: the passes stop once that median changes by less than
  // 0.01 px, with both panels well beyond a fifth of a pixel at their far
  // corners.
  const double miss1 = corner_miss(turned.result, 1);
  const double miss2 = corner_miss(turned.result, 2);
  RecordProperty("panel1_corner_miss_px", fmt::format("{:.3f}", miss1));
  RecordProperty("panel2_corner_miss_px", fmt::format("{:.3f}", miss2));
  EXPECT_TRUE(std::any_of(turned.result.log.begin(), turned.result.log.end(), [](const std::string& l) {
    return l.starts_with("Joins refined against every neighbour: median star residual 0.0");
  }));
  EXPECT_GT(miss1, 0.5);
  EXPECT_GT(miss2, 1.0);
  EXPECT_LT(miss2, start);
}

}  // namespace
}  // namespace nightloom::mosaic
