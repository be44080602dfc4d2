#include "api/open_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/open_finished.hpp"
#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/render_table.hpp"
#include "pipeline/finish/render_guards.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "pipeline/stack/stack_run.hpp"
#include "util/return_freed_blocks.hpp"
#include "support/fits_writer.hpp"
#include "support/galaxy_field.hpp"
#include "support/picture_files.hpp"
#include "support/process_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// A picture whose top-left quarter is bright: a turn moves it.
ImageBuf marked_picture(std::size_t w, std::size_t h) {
  ImageBuf m(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) m.at(c, x, y) = (x < w / 4 && y < h / 4) ? 0.8f : 0.2f;
  return m;
}

class OpenCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("NIGHTLOOM_DATA_DIR");
    if (old != nullptr) saved_env_ = old;
    ::setenv("NIGHTLOOM_DATA_DIR", data_.path().c_str(), 1);
  }
  void TearDown() override {
    set_open_worker_hook({});
    pool_.reset();
    if (saved_env_) ::setenv("NIGHTLOOM_DATA_DIR", saved_env_->c_str(), 1);
    else ::unsetenv("NIGHTLOOM_DATA_DIR");
  }
  Reply call(std::string command, Json args) {
    Dispatcher d(CommandServices{state_, nullptr}, *pool_);
    return d.call(std::move(command), std::move(args)).get();
  }
  std::shared_ptr<SessionEntry> stored(const Reply& r) {
    return find_session(*state_, r.value["result"]["sessionId"].get<std::string>());
  }

  TempDir data_;
  TempDir dir_;
  std::optional<std::string> saved_env_;
  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::unique_ptr<BlockingPool> pool_ = std::make_unique<BlockingPool>(4);
};

TEST(PageTarget, Table) {
  struct Case {
    bool nightscape;
    std::optional<std::string> page;
    std::optional<std::string> id;
  };
  const Case cases[] = {
      {true, "sun", "milkyway"},       {false, "planets", "solar-system"}, {false, "sun", "sun"},
      {false, "moon", std::nullopt},   {false, std::nullopt, std::nullopt}, {true, std::nullopt, "milkyway"},
  };
  for (const Case& c : cases) {
    const auto t = page_target(c.nightscape, c.page);
    ASSERT_EQ(t.has_value(), c.id.has_value()) << c.page.value_or("null");
    if (!t) continue;
    EXPECT_EQ(t->id, *c.id);
    EXPECT_EQ(t->confidence, 0.6f);
    EXPECT_FALSE(t->separation_arcmin.has_value());
  }
  const auto m = page_target(true, "sun");
  EXPECT_EQ(m->name, "Milky Way");
  EXPECT_EQ(m->kind, TargetKind::milkyWay);
  EXPECT_EQ(m->source, "opened under Nightscapes");
  const auto p = page_target(false, "planets");
  EXPECT_EQ(p->name, "Solar system");
  EXPECT_EQ(p->kind, TargetKind::solarSystem);
  EXPECT_EQ(p->source, "opened under its page");
  const auto s = page_target(false, "sun");
  EXPECT_EQ(s->name, "Sun");
  EXPECT_EQ(s->kind, TargetKind::sun);
}

TEST_F(OpenCommandsTest, AsIsTurnsByExifAndMasterDoesNot) {
  const fs::path jpeg = dir_.file("turned.jpg");
  testsupport::write_jpeg(jpeg, marked_picture(160, 96), 6);

  const Reply as_is = call("open_as_is", Json{{"path", jpeg.string()}, {"page", "moon"}});
  ASSERT_TRUE(as_is.resolved) << as_is.value.dump();
  EXPECT_EQ(as_is.value.size(), 2u);
  EXPECT_EQ(as_is.value["analysis"]["width"], 96);
  EXPECT_EQ(as_is.value["analysis"]["height"], 160);
  EXPECT_EQ(as_is.value["result"]["width"], 96);
  EXPECT_EQ(as_is.value["result"]["height"], 160);
  EXPECT_TRUE(as_is.value["analysis"]["target"].is_null());
  {
    auto entry = stored(as_is);
    ASSERT_NE(entry, nullptr);
    std::lock_guard lock(entry->mutex);
    EXPECT_TRUE(entry->session.as_is);
    ASSERT_TRUE(entry->session.master.has_value());
    EXPECT_EQ(entry->session.master->width, 96u);
    // Orientation 6 turns clockwise: the bright top-left corner goes top-right.
    EXPECT_GT(entry->session.master->at(1, 90, 5), 0.5f);
    EXPECT_LT(entry->session.master->at(1, 5, 5), 0.5f);
  }

  const Reply master = call("open_master", Json{{"path", jpeg.string()}});
  ASSERT_TRUE(master.resolved) << master.value.dump();
  EXPECT_EQ(master.value["analysis"]["width"], 160);
  EXPECT_EQ(master.value["analysis"]["height"], 96);
  auto entry = stored(master);
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.as_is);
  EXPECT_EQ(entry->session.picture_source, kOriginFinishedPicture);
  EXPECT_EQ(state_->jobs.size(), 0u);
}

TEST_F(OpenCommandsTest, FitsMasterAsIsGetsTheFullFinishingAndTheSubject) {
  ImageBuf m(200, 150, 3);
  for (float& v : m.data) v = 0.08f;
  testsupport::add_gaussian_noise(m, 0.002, 4);
  const fs::path p = dir_.file("master.fits");
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
  ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());
  const Reply r = call("open_as_is", Json{{"path", p.string()}, {"nightscape", true}, {"page", "sun"}});
  ASSERT_TRUE(r.resolved) << r.value.dump();
  EXPECT_EQ(r.value["analysis"]["target"]["id"], "milkyway");
  EXPECT_EQ(r.value["analysis"]["qualityLabel"], "Reopened stack");
  EXPECT_EQ(r.value["result"]["previews"].size(), 3u);
  auto entry = stored(r);
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  EXPECT_FALSE(entry->session.as_is);
  EXPECT_EQ(entry->session.picture_source, kOriginLinearMaster);
}

// A stacked nightscape: sky over a dark landscape filling the lowest third.
// Opened under Nightscapes it keeps the whole landscape; the dark-border
// trim of other masters would peel an eighth of the height off it.
TEST_F(OpenCommandsTest, NightscapeMasterKeepsItsLandscape) {
  ImageBuf m(320, 240, 1);
  for (std::size_t y = 0; y < m.height; ++y)
    for (std::size_t x = 0; x < m.width; ++x) m.at(0, x, y) = y < 160 ? 0.10f : 0.03f;
  testsupport::add_gaussian_noise(m, 0.002, 9);
  const fs::path p = dir_.file("nightscape.fits");
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
  ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());

  const Reply night = call("open_as_is", Json{{"path", p.string()}, {"nightscape", true}});
  ASSERT_TRUE(night.resolved) << night.value.dump();
  EXPECT_EQ(night.value["analysis"]["width"], 320);
  EXPECT_EQ(night.value["analysis"]["height"], 240);
  EXPECT_EQ(night.value["result"]["height"], 240);

  // The same file opened as a master of no subject is still trimmed.
  const Reply plain = call("open_as_is", Json{{"path", p.string()}});
  ASSERT_TRUE(plain.resolved) << plain.value.dump();
  EXPECT_LT(plain.value["analysis"]["height"].get<int>(), 240);
}

// A stacked nightscape master as the nightscape stacking leaves it before
// its gradient step: a starry sky with the Milky Way across it, whose level
// climbs from left to right and glows towards the horizon, over a darker
// textured landscape in the lowest third.
constexpr std::size_t kNightW = 512;
constexpr std::size_t kNightH = 384;
constexpr std::size_t kNightHorizon = 256;  // rows at and below are ground
constexpr float kSkyLevel = 0.08f;
constexpr float kSkyRamp = 0.02f;  // left to right across the sky
constexpr float kGroundLevel = 0.03f;
constexpr double kBandPeak = 0.03;
constexpr float kHorizonGlow = 0.01f;  // the sky's rise from the top to the horizon

double ground_texture(std::size_t x, std::size_t y) {
  return 0.01 * std::sin(2.0 * M_PI * static_cast<double>(x) / 7.0) *
         std::sin(2.0 * M_PI * static_cast<double>(y) / 9.0);
}

// The Milky Way: a broad band rising from the horizon, brightest along
// the line from (0.2 W, horizon) to (0.7 W, 0).
float milky_way(std::size_t x, std::size_t y) {
  const double ax = 0.2 * kNightW, ay = kNightHorizon, bx = 0.7 * kNightW, by = 0.0;
  const double dx = bx - ax, dy = by - ay;
  const double d = std::fabs(dy * (static_cast<double>(x) - ax) - dx * (static_cast<double>(y) - ay)) /
                   std::hypot(dx, dy);
  return static_cast<float>(kBandPeak * std::exp(-0.5 * (d / 45.0) * (d / 45.0)));
}

ImageBuf nightscape_master(std::size_t channels) {
  testsupport::RandomStarOptions o;
  o.count = 500;
  o.width = kNightW;
  o.height = kNightHorizon - 8;
  o.margin_px = 4;
  o.flux_min = 0.4;
  o.flux_max = 6.0;
  o.fwhm_px = 3.0;
  o.min_separation_px = 10;
  const std::vector<testsupport::Star> stars = testsupport::random_stars(o, 2718);
  ImageBuf m = testsupport::render_star_field(kNightW, kNightH, stars, {}, channels).image;
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < kNightH; ++y) {
      for (std::size_t x = 0; x < kNightW; ++x) {
        float& v = m.at(c, x, y);
        const float ramp = kSkyRamp * static_cast<float>(x) / static_cast<float>(kNightW) +
                           kHorizonGlow * static_cast<float>(y) / static_cast<float>(kNightHorizon);
        v = y < kNightHorizon ? v + kSkyLevel + ramp + milky_way(x, y)
                              : kGroundLevel + static_cast<float>(ground_texture(x, y));
      }
    }
  }
  testsupport::add_gaussian_noise(m, 0.002, 77);
  return m;
}

// The level of the deep ground of a look and how much of the landscape's
// texture it carries (the slope of the look on the true texture).
struct GroundSeen {
  double level = 0.0;
  double texture = 0.0;
};

GroundSeen ground_seen(const ImageBuf& look) {
  constexpr std::size_t y0 = kNightHorizon + 24, y1 = kNightH - 8, x0 = 8, x1 = kNightW - 8;
  double sum = 0.0;
  std::size_t n = 0;
  for (std::size_t c = 0; c < look.channels; ++c)
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x) sum += look.at(c, x, y), ++n;
  const double level = sum / static_cast<double>(n);
  double st = 0.0, tt = 0.0;
  for (std::size_t c = 0; c < look.channels; ++c) {
    for (std::size_t y = y0; y < y1; ++y) {
      for (std::size_t x = x0; x < x1; ++x) {
        const double t = ground_texture(x, y);
        st += (look.at(c, x, y) - level) * t;
        tt += t * t;
      }
    }
  }
  return {level, st / tt};
}

// The sky's level on its right quarter less that on its left quarter, well
// above the horizon, on the first plane: medians with the Milky Way taken
// off, so that neither the band nor the stars count.
double sky_tilt(const ImageBuf& picture) {
  std::vector<float> left, right;
  for (std::size_t y = 16; y < kNightHorizon - 48; ++y) {
    for (std::size_t x = 0; x < kNightW / 4; ++x) {
      const std::size_t xr = kNightW - 1 - x;
      left.push_back(picture.at(0, x, y) - milky_way(x, y));
      right.push_back(picture.at(0, xr, y) - milky_way(xr, y));
    }
  }
  const auto median = [](std::vector<float>& v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return static_cast<double>(v[v.size() / 2]);
  };
  return median(right) - median(left);
}

class OpenedNightscapeTest : public OpenCommandsTest, public ::testing::WithParamInterface<std::size_t> {};

// Opened as it is under Nightscapes, a stacked nightscape master is finished
// with its landscape kept out of the sky's gradient, as the stacking keeps
// it: the ground of the finished look has the level and the texture that the
// stacking's own background step gives the same master (within 15 %),
// where the stretch's black point, set under the sky, once took it to
// black. The sky's gradient still comes off.
TEST_P(OpenedNightscapeTest, KeepsItsGroundAsTheStackingDoesAndLosesTheSkyGradient) {
  const std::size_t channels = GetParam();
  const ImageBuf master = nightscape_master(channels);
  const fs::path p = dir_.file("nightscape.fits");
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(master, {.bitpix = -32}), {}};
  ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());

  const Reply r = call("open_as_is", Json{{"path", p.string()}, {"nightscape", true}});
  ASSERT_TRUE(r.resolved) << r.value.dump();
  auto entry = stored(r);
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  const Session& opened = entry->session;
  ASSERT_TRUE(opened.master.has_value());
  ASSERT_TRUE(opened.render_table.contains(Style::enhanced));
  ASSERT_TRUE(opened.measurement.has_value());
  const GroundSeen seen = ground_seen(opened.render_table.at(Style::enhanced));

  // The stacking's background step on the same master, rendered with the
  // opened session's own scene measurement and look settings.
  Session stacked;
  stacked.analysis.target = opened.analysis.target;
  auto state = std::make_unique<pipeline::StackRunState>();
  state->stack = master.clone();
  state->kind = TargetKind::milkyWay;
  pipeline::StackFinish finish;
  ASSERT_TRUE(pipeline::remove_background(*state, finish, stacked, pipeline::ProcessOptions{}, {}, nullptr));
  ASSERT_EQ(stacked.sky_weight.size(), master.plane_size()) << "the stacking finds the ground";
  pipeline::FinishedRender road;
  {
    pipeline::RenderStarsInstalled stars(std::nullopt);
    road = pipeline::finish_style(state->stack, TargetKind::milkyWay, Style::enhanced, opened.adjustments,
                                  opened.color_adjustments, opened.colour_source, opened.measurement,
                                  stacked.sky_weight, opened.picture_source, opened.learned);
  }
  const GroundSeen want = ground_seen(road.picture);
  ASSERT_GT(want.level, 0.01) << "the stacking's look keeps its ground above black";
  ASSERT_GT(want.texture, 0.1) << "and its texture";

  EXPECT_NEAR(seen.level, want.level, 0.15 * want.level) << "opened " << seen.level << ", stacked " << want.level;
  EXPECT_NEAR(seen.texture, want.texture, 0.15 * want.texture)
      << "opened " << seen.texture << ", stacked " << want.texture;
  EXPECT_EQ(opened.sky_weight.size(), master.plane_size()) << "kept for the finishing render";

  // The sky's left-to-right climb is gone from the opened master.
  const double tilt_before = sky_tilt(master);
  ASSERT_GT(tilt_before, 0.6 * kSkyRamp);
  EXPECT_LT(std::fabs(sky_tilt(*opened.master)), 0.15 * kSkyRamp) << "before " << tilt_before;
}

INSTANTIATE_TEST_SUITE_P(GreyAndColour, OpenedNightscapeTest, ::testing::Values(std::size_t{1}, std::size_t{3}),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return info.param == 1 ? std::string("Grey") : std::string("Colour");
                         });

// A FITS header declaring a picture that could be read but not finished on
// this machine: the refusal comes before any pixel is read, so nothing is
// taken on for the reading.
TEST_F(OpenCommandsTest, APictureItsFinishingCannotHoldIsRefusedBeforeItsPixelsAreRead) {
  const fs::path path = dir_.path() / "declared.fits";
  {
    std::string header;
    for (const char* card : {"SIMPLE  =                    T", "BITPIX  =                  -32",
                             "NAXIS   =                    2", "NAXIS1  =                 4000",
                             "NAXIS2  =                 4000", "END"}) {
      header += std::string(card) + std::string(80 - std::string(card).size(), ' ');
    }
    header.resize(2880, ' ');
    std::ofstream(path, std::ios::binary) << header;
    fs::resize_file(path, 2880 + std::uint64_t{4000} * 4000 * 4);
  }
  // Reading takes about 450 MB, the finishing about 1 GB.
  const testsupport::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "700");
  for (const char* command : {"open_master", "open_as_is"}) {
    process_memory_ledger().reset_peak_reserved();
    const Reply r = call(command, Json{{"path", path.string()}});
    ASSERT_FALSE(r.resolved) << command;
    EXPECT_EQ(r.value, "the picture is 4000x4000 pixels: working on it would take about 1.0 GB, more than the 734 MB one "
                       "picture may take on this machine")
        << command;
    EXPECT_EQ(process_memory_ledger().peak_reserved(), 0u) << command;
  }
  EXPECT_EQ(state_->sessions.size(), 0u);
}

// A colour master like a small session's: two small spirals of a warm
// colour on a sky that is greener than it is red or blue, ordinary stars
// (green 1, red 0.72, blue 0.9) sitting on each spiral's disc 12 to 30 px
// from its centre, and a field of other stars. In every look those stars
// stay as white as their light is: neither the sky model under the galaxy
// nor the star stages may leave them green.
TEST_F(OpenCommandsTest, StarsOnASmallGalaxysDiscKeepTheirColourInEveryLook) {
  constexpr std::size_t w = 900, h = 640;
  std::vector<testsupport::Galaxy> galaxies = testsupport::spiral_galaxies();
  galaxies.erase(galaxies.begin());  // the two small spirals
  for (auto& g : galaxies) g.peak = 0.035;
  const double sky[3] = {0.055, 0.07, 0.06};
  const double warm[3] = {1.0, 0.85, 0.7};
  ImageBuf m(w, h, 3);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      double light = 0;
      for (const auto& g : galaxies) light += testsupport::galaxy_light(g, double(x), double(y));
      for (std::size_t c = 0; c < 3; ++c) m.at(c, x, y) = float(sky[c] + warm[c] * light);
    }
  testsupport::PsfOptions psf;
  psf.shape = testsupport::PsfShape::moffat;
  psf.moffat_beta = 3.0;
  std::vector<testsupport::Star> beside;
  for (const auto& g : galaxies)
    for (const auto& [dx, dy] : {std::pair{-6.0, 18.0}, std::pair{9.0, 27.0}, std::pair{-20.0, 12.0},
                                 std::pair{22.0, -10.0}, std::pair{0.0, -15.0}, std::pair{14.0, 8.0}}) {
      testsupport::Star s;
      s.x = g.x + dx;
      s.y = g.y + dy;
      s.flux = 1.2 * double(1 + beside.size() % 3);
      s.fwhm_px = 3.0;
      beside.push_back(s);
    }
  const std::vector<double> true_colour{0.72, 1.0, 0.9}, field_colour{0.9, 1.0, 0.95};
  testsupport::add_stars(m, beside, psf, true_colour);
  testsupport::RandomStarOptions field;
  field.count = 300;
  field.width = w;
  field.height = h;
  field.margin_px = 12;
  field.flux_min = 0.3;
  field.flux_max = 8.0;
  field.fwhm_px = 3.0;
  std::vector<testsupport::Star> others = testsupport::random_stars(field, 21);
  std::erase_if(others, [&](const testsupport::Star& s) {
    return std::any_of(galaxies.begin(), galaxies.end(),
                       [&](const auto& g) { return std::hypot(s.x - g.x, s.y - g.y) < 1.2 * g.fwhm_px + 10; });
  });
  testsupport::add_stars(m, others, psf, field_colour);
  testsupport::add_gaussian_noise(m, 0.001, 22);
  const fs::path p = dir_.file("galaxies.fits");
  testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
  ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());

  const Reply r = call("open_master", Json{{"path", p.string()}});
  ASSERT_TRUE(r.resolved) << r.value.dump();
  auto entry = stored(r);
  ASSERT_NE(entry, nullptr);
  std::lock_guard lock(entry->mutex);
  Session& s = entry->session;
  for (const Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    ASSERT_TRUE(pipeline::ensure_style_render(s, style).has_value());
    const ImageBuf& look = s.render_table.at(style);
    ASSERT_EQ(look.channels, 3u);
    const float sx = float(look.width) / float(w), sy = float(look.height) / float(h);
    for (const auto& star : beside) {
      // The star's brightest 3 x 3 in the look, near where it was drawn.
      const long cx = std::lround(star.x * sx), cy = std::lround(star.y * sy);
      float best = -1;
      std::array<float, 3> colour{};
      for (long y = cy - 4; y <= cy + 4; ++y)
        for (long x = cx - 4; x <= cx + 4; ++x) {
          std::array<float, 3> sum{};
          for (std::size_t c = 0; c < 3; ++c)
            for (long yy = y - 1; yy <= y + 1; ++yy)
              for (long xx = x - 1; xx <= x + 1; ++xx) sum[c] += look.at(c, std::size_t(xx), std::size_t(yy)) / 9;
          if (sum[0] + sum[1] + sum[2] > best) {
            best = sum[0] + sum[1] + sum[2];
            colour = sum;
          }
        }
      const float red = colour[0], green = colour[1], blue = colour[2];
      EXPECT_LT(green, 1.3f * std::max(red, blue)) << "look " << int(style) << ", star at " << star.x << "," << star.y
                                                   << ": " << red << " / " << green << " / " << blue;
      EXPECT_GT(std::min(red, blue), 0.5f * green) << "look " << int(style) << ", star at " << star.x << ","
                                                   << star.y << ": " << red << " / " << green << " / " << blue;
    }
  }
}

TEST_F(OpenCommandsTest, ClosingAnOpenedMasterGivesItsMemoryBackToTheSystem) {
  // A 4096 x 4096 float master, well within the memory one picture may
  // take: opening it holds several copies of it; closing the session must
  // bring the resident size back near where it was, not leave the freed
  // copies resident in the allocator.
  const fs::path p = dir_.file("master.fits");
  {
    ImageBuf m(4096, 4096, 1);
    for (float& v : m.data) v = 0.08f;
    testsupport::add_gaussian_noise(m, 0.002, 9);
    testsupport::fits::FitsFile file{testsupport::fits::image_hdu(m, {.bitpix = -32}), {}};
    ASSERT_TRUE(testsupport::fits::write_file(p, file).has_value());
  }
  util::give_back_freed_memory();
  const double before = testsupport::rss_mb();
  const Reply opened = call("open_master", Json{{"path", p.string()}});
  ASSERT_TRUE(opened.resolved) << opened.value.dump();
  const double held = testsupport::rss_mb();
  const Reply closed =
      call("close_session", Json{{"sessionId", opened.value["result"]["sessionId"]}});
  ASSERT_TRUE(closed.resolved) << closed.value.dump();
  EXPECT_EQ(state_->sessions.size(), 0u);
  // The session is freed off the command's lane: once the releasing thread
  // has dropped an entry handed over after it, it is gone too.
  {
    auto marker = std::make_shared<SessionEntry>(Session{});
    const std::weak_ptr<SessionEntry> watch = marker;
    release_in_background(std::move(marker));
    while (!watch.expired()) std::this_thread::yield();
  }
  const double after = testsupport::rss_mb();
  // The fixture must hold more than the bound while open, or the check
  // below would prove nothing.
  EXPECT_GT(held - before, 300.0) << "before " << before << " MiB, open " << held << " MiB";
  EXPECT_LT(after - before, 300.0) << "before " << before << " MiB, open " << held
                                   << " MiB, closed " << after << " MiB";
}

TEST_F(OpenCommandsTest, FailuresCancellationAndAThrowingWorkerStoreNothing) {
  const fs::path png = dir_.file("p.png");
  testsupport::write_png8(png, marked_picture(64, 48));
  const fs::path ser = dir_.file("c.ser");
  testsupport::write_png8(ser, marked_picture(8, 8));

  const Reply refused = call("open_master", Json{{"path", ser.string()}});
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, "c.ser is not a format Nightloom reads as a single frame.");

  // Each refusal is a sentence that names the file and what is wrong with it.
  const fs::path short_fits = dir_.file("short.fits");
  std::ofstream(short_fits, std::ios::binary) << std::string(100, ' ');
  const fs::path strips = dir_.file("strips.tif");
  {
    // A TIFF whose directory lists a 4 x 4 picture and no strips at all.
    const std::uint16_t entries[][4] = {{256, 3, 1, 4}, {257, 3, 1, 4}, {258, 3, 1, 8}, {259, 3, 1, 1},
                                        {262, 3, 1, 1}, {277, 3, 1, 1}, {278, 3, 1, 4}};
    std::string bytes("II*\0\x08\0\0\0", 8);
    const auto put16 = [&](std::uint16_t v) { bytes.push_back(char(v & 0xff)), bytes.push_back(char(v >> 8)); };
    const auto put32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) bytes.push_back(char((v >> (8 * i)) & 0xff));
    };
    put16(std::size(entries));
    for (const auto& e : entries) {
      put16(e[0]);
      put16(e[1]);
      put32(e[2]);
      put16(e[3]);
      put16(0);
    }
    put32(0);
    std::ofstream(strips, std::ios::binary) << bytes;
  }
  const struct {
    std::string path;
    std::string answer_start;
  } refusals[] = {
      {"/", "/ is a folder, not a picture file."},
      {dir_.path().string(), dir_.path().filename().string() + " is a folder, not a picture file."},
      {short_fits.string(),
       "short.fits could not be read: the file is 100 bytes long, shorter than one FITS block of 2880 bytes, so "
       "it is not a FITS file"},
      {strips.string(), "strips.tif: the TIFF is damaged: it lists no picture data (the TIFF reader said: "},
  };
  for (const auto& r : refusals) {
    const Reply answer = call("open_as_is", Json{{"path", r.path}});
    EXPECT_FALSE(answer.resolved) << r.path;
    EXPECT_TRUE(answer.value.get<std::string>().starts_with(r.answer_start)) << answer.value;
  }

  // Cancelled once the picture is open, before the finishing.
  set_open_worker_hook([this](Job& job) { (void)cancel_job(*state_, job.id); });
  for (const char* command : {"open_as_is", "open_master"}) {
    const Reply r = call(command, Json{{"path", png.string()}});
    EXPECT_FALSE(r.resolved) << command;
    EXPECT_EQ(r.value, "Cancelled.") << command;
  }

  set_open_worker_hook([](Job&) { throw std::runtime_error("worker fault"); });
  const Reply thrown = call("open_as_is", Json{{"path", png.string()}});
  EXPECT_FALSE(thrown.resolved);
  EXPECT_TRUE(thrown.value.get<std::string>().starts_with(
      "Reopening the stack stopped unexpectedly and this session was abandoned."))
      << thrown.value;
  EXPECT_EQ(state_->sessions.size(), 0u);
  EXPECT_EQ(state_->jobs.size(), 0u);
}

}  // namespace
}  // namespace nightloom::api
