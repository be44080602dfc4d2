// A 3 x 3 mosaic of one synthetic sky with known truth: 600 x 450 panels
// (a quarter of the linear size of a real capture), overlaps of 15-30 %,
// turns up to 2 degrees and one quarter turn, each panel with its own level
// offset and noise of sigma 0.005, and world-coordinate solutions whose
// right ascension runs across 0h between the first and second columns.
//
// Every panel is solved, so far pairs are given up at once and only the 20
// neighbouring pairs are matched on stars (half a minute or more on eight
// threads). CTest runs this suite as one entry, so the grid is stitched once
// for all its tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "engine/mosaic/mosaic.hpp"
#include "engine/stars/stars.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom::mosaic {
namespace {

namespace ts = testsupport;

constexpr std::size_t kW = 600;
constexpr std::size_t kH = 450;
constexpr double kNoise = 0.005;

double sky_background(double x, double y) {
  const double dx = x - 800.0;
  const double dy = y - 600.0;
  return 0.08 + 2e-5 * x + 1e-5 * y + 0.03 * std::exp(-(dx * dx + dy * dy) / (2.0 * 200.0 * 200.0));
}

struct Truth {
  std::vector<ts::Affine> to_sky;  ///< panel pixels -> sky pixels
  std::vector<double> offsets;
  std::vector<ts::Star> stars;     ///< sky pixels
  std::vector<MosaicPanel> panels;
};

Truth make_truth() {
  {
    Truth out;
    ts::RandomStarOptions o;
    o.count = 1800;
    o.width = 1760;
    o.height = 1360;
    o.flux_min = 0.4;
    o.flux_max = 6.0;
    o.fwhm_px = 3.0;
    o.min_separation_px = 10;
    out.stars = ts::random_stars(o, 2024);
    for (auto& s : out.stars) {
      s.x -= 80.0;
      s.y -= 80.0;
    }
    const std::array<double, 9> turn = {0.0, 1.2, -0.8, 0.5, -1.5, 2.0, -2.0, 0.9, 90.0};
    out.offsets = {0.01, 0.02, -0.03, 0.015, -0.02, 0.03, -0.01, 0.025, -0.015};
    const double cx = (kW - 1) / 2.0;
    const double cy = (kH - 1) / 2.0;
    for (std::size_t k = 0; k < 9; ++k) {
      const std::size_t col = k % 3;
      const std::size_t row = k / 3;
      // Steps of 480 and 350 px: 20 % and 22 % overlaps; the quarter-turned
      // corner panel sits 75 px further in so that it still overlaps 27 %.
      double sx = 300.0 + 480.0 * static_cast<double>(col) + 7.0 * static_cast<double>(row);
      const double sy = 225.0 + 350.0 * static_cast<double>(row) - 5.0 * static_cast<double>(col);
      if (k == 8) sx -= 75.0;
      // Turn about the panel centre, then carry the centre to (sx, sy).
      out.to_sky.push_back(ts::Affine::similarity(sx - cx, sy - cy, turn[k], 1.0, cx, cy));
    }
    for (std::size_t k = 0; k < 9; ++k) {
      const ts::Affine& m = out.to_sky[k];
      ImageBuf image(kW, kH, 1);
      for (std::size_t y = 0; y < kH; ++y) {
        for (std::size_t x = 0; x < kW; ++x) {
          const auto s = m.apply(static_cast<double>(x), static_cast<double>(y));
          image.at(0, x, y) = static_cast<float>(sky_background(s[0], s[1]) + out.offsets[k]);
        }
      }
      ts::add_stars(image, ts::transform_stars(out.stars, m.inverse()));
      ts::add_gaussian_noise(image, kNoise, 100 + k);
      MosaicPanel p;
      p.name = "panel" + std::to_string(k);
      {
        // RA grows with sky x from 359.9 deg, so columns 0 and 1 lie either side of 0h.
        const auto centre = m.apply(cx, cy);
        Wcs w;
        double ra = 359.9 + centre[0] / 3600.0;
        if (ra >= 360.0) ra -= 360.0;
        w.crval = {ra, centre[1] / 3600.0};
        w.crpix = {cx + 1.0, cy + 1.0};
        w.cd = {{{m.a / 3600.0, m.b / 3600.0}, {m.d / 3600.0, m.e / 3600.0}}};
        p.wcs = w;
      }
      const stars::StarDetectOptions detect{5, 900, 40000, 1200, 64, 5.0f, 0.985f, 30.0f, false};
      p.stars = stars::detect_stars(image.plane(0), kW, kH, detect).stars;
      p.image = std::move(image);
      out.panels.push_back(std::move(p));
    }
    return out;
  }
}

const Truth& truth() {
  static const Truth t = make_truth();
  return t;
}

struct StitchRun {
  MosaicResult result;
  std::vector<std::string> labels;
};

StitchRun stitch_truth(int threads, const Truth& sky = truth()) {
  StitchRun run;
  StitchEnvironment env;
  env.debug = true;
  env.debug_sink = [&run](const std::string& line) { run.labels.push_back(line.substr(0, line.find(" in "))); };
  auto r = with_threads(threads, [&] { return stitch(sky.panels, MosaicOptions{}, env); });
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (r) run.result = std::move(*r);
  return run;
}

const StitchRun& eight_threads() {
  static const StitchRun r = stitch_truth(8);
  return r;
}

// Panel k's pixels into panel 0's, by the truth.
std::array<double, 2> truth_in_first(std::size_t k, double x, double y) {
  const auto s = truth().to_sky[k].apply(x, y);
  return truth().to_sky[0].inverse().apply(s[0], s[1]);
}

TEST(MosaicTruth, EveryPanelPlacedWithinAFifthOfAPixelAtItsCorners) {
  const MosaicResult& r = eight_threads().result;
  ASSERT_EQ(r.panels_placed, 9u);
  EXPECT_EQ(r.orphan_groups, 0u);
  const auto placements = collect_placements(r);
  for (std::uint64_t k = 1; k < 9; ++k) {
    const auto rel = relative_transform(placements, k);
    ASSERT_TRUE(rel.has_value()) << k;
    for (const auto& [x, y] : std::vector<std::pair<double, double>>{{0, 0}, {kW, 0}, {0, kH}, {kW, kH}}) {
      const auto want = truth_in_first(k, x, y);
      const Point2f got = rel->apply(static_cast<float>(x), static_cast<float>(y));
      EXPECT_LT(std::hypot(got.x - want[0], got.y - want[1]), 0.2) << "panel " << k << " corner " << x << "," << y;
    }
  }
  // The quarter-turned panel says so.
  for (const PanelPlacement& p : placements) {
    if (p.index == 8) EXPECT_NEAR(std::fabs(p.rotation_deg), 90.0f, 0.1f);
  }
}

TEST(MosaicTruth, PairsEitherSideOfZeroHoursAreJoined) {
  const auto& labels = eight_threads().labels;
  for (const std::string pair : {"mosaic pair 0-1: ", "mosaic pair 3-4: "}) {
    const auto it = std::find_if(labels.begin(), labels.end(), [&](const std::string& l) { return l.starts_with(pair); });
    ASSERT_NE(it, labels.end()) << pair;
    // Without the wrap of the right-ascension difference the solutions put
    // these panels 359.9 degrees apart and the pair is given up silently.
    const auto last = std::find_if(labels.rbegin(), labels.rend(),
                                   [&](const std::string& l) { return l.starts_with(pair); });
    EXPECT_NE(*last, pair + "nothing");
  }
  const auto placements = collect_placements(eight_threads().result);
  EXPECT_TRUE(relative_transform(placements, 1).has_value());
}

// Where a sky position lands on the output canvas, as pixel indices: the
// canvas samples pixel k at (x + 0.5, y + 0.5), which moves everything by
// half a pixel up and left.
std::array<double, 2> on_canvas(const MosaicResult& r, double sx, double sy) {
  const auto q = truth().to_sky[0].inverse().apply(sx, sy);
  const PanelPlacement* first = nullptr;
  for (const auto& p : r.placements) {
    if (p.index == 0) first = &p;
  }
  const Point2f c = placement_transform(*first).apply(static_cast<float>(q[0]), static_cast<float>(q[1]));
  return {c.x - 0.5, c.y - 0.5};
}

TEST(MosaicTruth, StarCentroidsLieWhereTheSkyPutsThem) {
  const MosaicResult& r = eight_threads().result;
  const stars::StarDetectOptions detect{5, 900, 40000, 3000, 64, 5.0f, 0.985f, 30.0f, false};
  const auto found = stars::detect_stars(r.image.plane(0), r.width, r.height, detect).stars;
  std::vector<double> errors;
  double worst = 0.0;
  for (const ts::Star& s : truth().stars) {
    if (s.flux < 2.0) continue;
    const auto want = on_canvas(r, s.x, s.y);
    if (want[0] < 10 || want[1] < 10 || want[0] > static_cast<double>(r.width) - 10 ||
        want[1] > static_cast<double>(r.height) - 10) {
      continue;
    }
    double best = 1.5;
    for (const auto& f : found) best = std::min(best, std::hypot(f.x - want[0], f.y - want[1]));
    if (best >= 1.5) continue;  // outside the panels' footprints
    errors.push_back(best);
    worst = std::max(worst, best);
  }
  ASSERT_GE(errors.size(), 150u);
  const double rms =
      std::sqrt(std::inner_product(errors.begin(), errors.end(), errors.begin(), 0.0) / static_cast<double>(errors.size()));
  EXPECT_LT(worst, 0.2);
  EXPECT_LE(rms, 0.1);
}

TEST(MosaicTruth, NoSeamInAnyTile) {
  const MosaicResult& r = eight_threads().result;
  ImageBuf covered = r.image.clone();
  blank_uncovered(covered, collect_placements(r), truth().panels);
  // Truth without any panel's offset at every canvas pixel centre, and a
  // mask of 7 px around every star.
  const ts::Affine to_sky = truth().to_sky[0];
  const PanelPlacement* first = nullptr;
  for (const auto& p : r.placements) {
    if (p.index == 0) first = &p;
  }
  const auto canvas_to_first = placement_transform(*first).inverse();
  ASSERT_TRUE(canvas_to_first.has_value());
  std::vector<std::uint8_t> near_star(r.width * r.height, 0);
  for (const ts::Star& s : truth().stars) {
    const auto c = on_canvas(r, s.x, s.y);
    for (long dy = -7; dy <= 7; ++dy) {
      for (long dx = -7; dx <= 7; ++dx) {
        const long x = std::lround(c[0]) + dx;
        const long y = std::lround(c[1]) + dy;
        if (x >= 0 && y >= 0 && x < static_cast<long>(r.width) && y < static_cast<long>(r.height)) {
          near_star[static_cast<std::size_t>(y) * r.width + static_cast<std::size_t>(x)] = 1;
        }
      }
    }
  }
  const double reference_offset = truth().offsets[0];
  std::size_t tiles = 0;
  for (std::size_t ty = 0; ty + 32 <= r.height; ty += 32) {
    for (std::size_t tx = 0; tx + 32 <= r.width; tx += 32) {
      std::vector<double> d;
      for (std::size_t y = ty; y < ty + 32; ++y) {
        for (std::size_t x = tx; x < tx + 32; ++x) {
          const float v = covered.at(0, x, y);
          if (!std::isfinite(v) || near_star[y * r.width + x]) continue;
          const Point2f q = canvas_to_first->apply(static_cast<float>(x) + 0.5f, static_cast<float>(y) + 0.5f);
          const auto s = to_sky.apply(q.x, q.y);
          d.push_back(static_cast<double>(v) - sky_background(s[0], s[1]));
        }
      }
      if (d.size() < 200) continue;
      std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(d.size() / 2), d.end());
      const double median = d[d.size() / 2];
      const double standard_error = 1.2533 * kNoise / std::sqrt(static_cast<double>(d.size()));
      EXPECT_LE(std::fabs(median - reference_offset), 5.0 * standard_error) << "tile " << tx << "," << ty;
      ++tiles;
    }
  }
  EXPECT_GE(tiles, 1000u);
}

TEST(MosaicTruth, BitIdenticalAtOneAndEightThreads) {
  // A column of two panels of the grid: star matching, refinement, level
  // matching and feathered blending, cheap enough to run on one thread.
  Truth column;
  column.panels = {truth().panels[0], truth().panels[3]};
  const StitchRun one = stitch_truth(1, column);
  const StitchRun eight = stitch_truth(8, column);
  ASSERT_EQ(one.result.panels_placed, 2u);
  EXPECT_TRUE(one.result.image.data == std::vector<float>(eight.result.image.data));
  EXPECT_EQ(report_text(one.result), report_text(eight.result));
  ASSERT_EQ(one.result.placements.size(), eight.result.placements.size());
  for (std::size_t k = 0; k < one.result.placements.size(); ++k) {
    EXPECT_EQ(one.result.placements[k].transform, eight.result.placements[k].transform);
  }
}

}  // namespace
}  // namespace nightloom::mosaic
