// The mosaic job: its options record, the file list, its refusals and
// cancellation, the camera-frames test on JPEG panels, the session's name,
// and the join of two stacked fields through the mosaic stitcher.
#include "pipeline/stack/mosaic_job.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "engine/export/encode_image.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/starmgmt/star_selection.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/finish/job_looks.hpp"
#include "pipeline/stack/stack_fields.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/json.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

TEST(MosaicOptionsRecord, ReadsAndRefuses) {
  struct Case {
    const char* json;
    std::uint64_t min_stars;
    float feather;
    bool levels;
    float megapixels;
    // Null when the options must be accepted; otherwise the exact error text, and the expected
    // values beside it are not looked at.
    const char* refusal;
  };
  // Options come as an object with named keys or as an array in the order stars, feather, levels,
  // megapixels. What is left out keeps its default, so [5, 0.2] still has levels on and 220
  // megapixels, and an unknown key is ignored. A whole number will do for a float, but 1.5 will
  // not do for a count.
  const Case cases[] = {
      {"null", 10, 0.12f, true, 220.0f, nullptr},
      {"{}", 10, 0.12f, true, 220.0f, nullptr},
      {R"({"feather": 1})", 10, 1.0f, true, 220.0f, nullptr},
      {R"({"minOverlapStars": 4, "matchLevels": false, "other": "x"})", 4, 0.12f, false, 220.0f, nullptr},
      {"[5, 0.2]", 5, 0.2f, true, 220.0f, nullptr},
      {"[5, 0.2, false, 30]", 5, 0.2f, false, 30.0f, nullptr},
      {"[5, 0.2, false, 30, 1]", 0, 0, false, 0, "invalid length 5, expected fewer elements in array"},
      {R"({"maxMegapixels": 0})", 0, 0, false, 0,
       "invalid value: integer `0`, expected a positive number of megapixels"},
      {R"({"maxMegapixels": -2.5})", 0, 0, false, 0,
       "invalid value: floating point `-2.5`, expected a positive number of megapixels"},
      {R"({"minOverlapStars": -1})", 0, 0, false, 0, "invalid value: integer `-1`, expected u64"},
      {R"({"minOverlapStars": 1.5})", 0, 0, false, 0, "invalid type: floating point `1.5`, expected u64"},
      {R"({"matchLevels": 1})", 0, 0, false, 0, "invalid type: integer `1`, expected a boolean"},
      {R"("all")", 0, 0, false, 0, "invalid type: string \"all\", expected struct MosaicOptions"},
  };
  for (const Case& c : cases) {
    // Parsing the text and reading the options are separate steps. Each text here must be valid
    // JSON, so that a refusal can come only from the options reader.
    const auto value = json::parse_strict(c.json);
    ASSERT_TRUE(value.has_value()) << c.json;
    const auto o = mosaic_options_from_json(*value);
    if (c.refusal) {
      ASSERT_FALSE(o.has_value()) << c.json;
      EXPECT_EQ(o.error(), c.refusal);
      // A refused record holds no value, so the field checks below must not be reached.
      continue;
    }
    ASSERT_TRUE(o.has_value()) << c.json << ": " << o.error();
    EXPECT_EQ(o->min_overlap_stars, c.min_stars) << c.json;
    EXPECT_EQ(o->feather, c.feather) << c.json;
    EXPECT_EQ(o->match_levels, c.levels) << c.json;
    EXPECT_EQ(o->max_megapixels, c.megapixels) << c.json;
  }
  // A key named twice never reaches the reader: the JSON text is refused.
  const auto twice = json::parse_strict(R"({"feather": 1, "feather": 2})");
  ASSERT_FALSE(twice.has_value());
  EXPECT_NE(twice.error().find("duplicate field `feather`"), std::string::npos) << twice.error();
}

TEST(MosaicSessionName, FolderOrParentOrMosaic) {
  ts::TempDir dir;
  // The folder has to exist for the two cases that name it directly. The first case points to a
  // file and takes its parent's name; with a trailing slash the last path component is empty, yet
  // the name must still be found.
  fs::create_directories(dir.path() / "M31");
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"/data/M31/panel1.tif", "M31"},
      {(dir.path() / "M31").string(), "M31"},
      {(dir.path() / "M31").string() + "/", "M31"},
      {"panel1.tif", "Mosaic"},
  };
  for (const Case& c : cases) EXPECT_EQ(mosaic_session_name(c.path), c.name) << c.path;
}

// ------------------------------------------------------------------ panels

struct SkyPanels {
  std::vector<ImageBuf> images;
  std::vector<ts::Star> stars;  ///< sky positions (panel 0's pixels)
  double step = 0;              ///< x shift between neighbours
};

// `count` panels side by side along x, each w x h, sharing `overlap` of their width.
SkyPanels sky_panels(std::size_t count, std::size_t w, std::size_t h, double overlap, double level,
                     double flux_min, double flux_max, std::size_t stars, double noise, std::size_t channels,
                     std::uint64_t seed) {
  SkyPanels out;
  // Rounded to whole pixels, so a star falls on the same part of a pixel in each panel. For 240
  // wide panels sharing 0.3 the step is 168.
  out.step = std::round(static_cast<double>(w) * (1.0 - overlap));
  ts::RandomStarOptions o;
  o.count = stars;
  // The stars are spread over the joined width, here 168 + 240 = 408 for two such panels, so the
  // overlap shows the same stars in both.
  o.width = static_cast<std::size_t>(out.step * static_cast<double>(count - 1)) + w;
  o.height = h;
  o.margin_px = 4;
  o.flux_min = flux_min;
  o.flux_max = flux_max;
  o.min_separation_px = 10;
  out.stars = ts::random_stars(o, seed);
  for (std::size_t k = 0; k < count; ++k) {
    ImageBuf image(w, h, channels);
    // A star at sky x lands at x minus k steps in panel k.
    ts::add_stars(image, ts::transform_stars(out.stars, ts::Affine::translation(-out.step * static_cast<double>(k), 0)));
    ts::add_sky(image, ts::Sky{level, 0, 0, 0});
    // The seed differs from panel to panel, so the noise in the overlap is independent, as in
    // separate exposures.
    ts::add_gaussian_noise(image, noise, seed + 1 + k);
    // Comes last, because bright stars and noise can both push samples outside 0 to 1.
    clamp01_par(image.data);
    out.images.push_back(std::move(image));
  }
  return out;
}

void write_fits(const fs::path& path, const ImageBuf& image) {
  ts::fits::FitsFile file{ts::fits::image_hdu(image, {.bitpix = -32}), {}};
  // ASSERT needs a function returning void and leaves only this helper when it fails; the calling
  // test carries on.
  ASSERT_TRUE(ts::fits::write_file(path, file).has_value());
}

void write_jpeg(const fs::path& path, const ImageBuf& image) {
  exporting::EncodeOptions o;
  o.format = ExportFormat::jpeg;
  // Top quality keeps the compression from changing much of the faint sky and star levels, though
  // JPEG stays lossy.
  o.quality = 100;
  ASSERT_TRUE(exporting::encode_image(image, path.string(), o, {}).has_value()) << path;
}

TEST(MosaicFiles, FoldersExpandKindsFilterAndRepeatsGo) {
  ts::TempDir dir;
  const fs::path folder = dir.path() / "panels";
  fs::create_directories(folder);
  ImageBuf tiny(8, 8, 1);
  for (const char* name : {"a.fits", "b.fits", "c.fits"}) write_fits(folder / name, tiny);
  // A video inside the folder must not turn up when the folder is expanded; clip.ser below is the
  // same check for a path given directly.
  std::ofstream(folder / "video.ser") << "not a picture";
  std::ofstream(dir.path() / "clip.ser") << "x";
  const std::string a = (folder / "a.fits").string();
  EXPECT_EQ(mosaic_files({folder.string()}).size(), 3u);
  EXPECT_EQ(mosaic_files({a, a}), std::vector<std::string>{a});
  EXPECT_EQ(mosaic_files({a, (dir.path() / "clip.ser").string(), (dir.path() / "x.avi").string()}),
            std::vector<std::string>{a});
}

TEST(MosaicJob, RefusalsAndCancellation) {
  ts::TempDir dir;
  const SkyPanels sky = sky_panels(2, 240, 180, 0.3, 0.1, 0.5, 5.0, 120, 0.003, 1, 5);
  const fs::path good = dir.path() / "good.fits";
  write_fits(good, sky.images[0]);
  // Counts as a second path but cannot be loaded, so the job passes its first check and then finds
  // one readable panel.
  std::ofstream(dir.path() / "bad.fits") << "SIMPLE broken";
  struct Case {
    std::vector<std::string> paths;
    bool cancelled;
    std::string error;
  };
  const Case cases[] = {
      {{good.string()}, false,
       "A mosaic needs at least two panels. Point Nightloom at the finished panels, not the raw frames."},
      {{good.string(), (dir.path() / "bad.fits").string()}, false, "Fewer than two panels could be read."},
      {{good.string(), (dir.path() / "bad.fits").string()}, true, "cancelled"},
  };
  for (const Case& c : cases) {
    Job job("mosaic");
    // Set before the job starts. The paths are those of the case above, so cancellation must win
    // over the complaint about unreadable panels.
    if (c.cancelled) job.cancel_flag = true;
    auto r = mosaic_job(c.paths, mosaic::MosaicOptions{}, job);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
    // The internal word "cancelled" becomes a sentence for the user, while other errors pass
    // through unchanged.
    EXPECT_EQ(job_failure_answer(job, r.error()), c.cancelled ? "Cancelled." : c.error);
  }
}

TEST(MosaicJob, DimJpegPanelsAreCameraFramesAndBrightOnesAreFinished) {
  struct Case {
    double level;
    double flux_max;
    std::size_t stars;
    bool camera_frames;
  };
  // Both cases share the sky level, star count and seed and differ in the brightest star flux, so
  // a dark background alone does not make a panel a camera frame.
  for (const Case c : {Case{0.05, 0.6, 160, true}, Case{0.05, 40.0, 160, false}}) {
    ts::TempDir dir;
    const SkyPanels sky = sky_panels(2, 320, 240, 0.35, c.level, 0.45, c.flux_max, c.stars, 0.002, 3, 11);
    std::vector<std::string> paths;
    for (std::size_t k = 0; k < 2; ++k) {
      const fs::path p = dir.path() / fmt::format("p{}.jpg", k);
      write_jpeg(p, sky.images[k]);
      paths.push_back(p.string());
    }
    Job job("mosaic");
    auto r = mosaic_job(paths, mosaic::MosaicOptions{}, job);
    ASSERT_TRUE(r.has_value()) << r.error();
    const auto& log = r->report.log;
    // Matched by its beginning and its end, since measured figures stand between them.
    const bool noted = std::any_of(log.begin(), log.end(), [](const std::string& l) {
      return l.starts_with("The panels sit at ") &&
             l.ends_with("so they are camera frames rather than finished pictures: the stitched field was stretched "
                         "like a stack.");
    });
    EXPECT_EQ(noted, c.camera_frames) << c.flux_max;
    EXPECT_EQ(r->session.picture_source, c.camera_frames ? 3 : 4);
    EXPECT_EQ(r->report.panels_placed, 2u);
    EXPECT_EQ(r->session.analysis.calibration, "2 of 2 panels stitched.");
    EXPECT_EQ(r->session.analysis.quality_label, "Mosaic");
    ASSERT_TRUE(r->session.result.has_value());
  }
}

TEST(MosaicJob, MedianAndPercentileNeedMoreThan999Samples) {
  std::vector<float> plane(2000, 0.0f);  // zeros are not counted
  for (std::size_t k = 0; k < 999; ++k) plane[k] = static_cast<float>(k + 1) / 1000.0f;
  // Placed among the zeros, so it does not overwrite a counted value: 999 samples remain, one too
  // few.
  plane[1500] = NAN;
  EXPECT_FALSE(median_and_p999(plane).has_value());
  // The thousandth counted sample. Sorted, they run from 0.001 to 1.000, so index k holds (k + 1)
  // / 1000.
  plane.push_back(1.0f);
  const auto s = median_and_p999(plane);
  ASSERT_TRUE(s.has_value());
  EXPECT_FLOAT_EQ(s->first, 0.501f);   // position 1000 / 2
  EXPECT_FLOAT_EQ(s->second, 0.999f);  // position floor(999 * 0.999) = 998
}

// ------------------------------------------------------- the field join

TEST(FieldJoin, TwoStackedFieldsJoinAcrossThirtyPercent) {
  // Two fields' stacks (10 frames each: noise 0.005 / sqrt(10)) sharing 30 %.
  const SkyPanels sky = sky_panels(2, 400, 300, 0.3, 0.08, 0.6, 8.0, 260, 0.005 / std::sqrt(10.0), 1, 21);
  StackRunState state;
  state.stack = sky.images[0].clone();
  state.star_fields = StarFieldOutcome{};
  // One other field beside the one already in state.stack, to go with the single FieldStack below.
  state.star_fields->others = {StarField{}};
  FieldStack field;
  field.name = "Field 2";
  field.image = sky.images[1].clone();
  field.members = 9;
  field.stacked = 10;
  StackFinish finish;
  // Results come back through the arguments: the joined picture replaces state.stack, messages go
  // to state.log and state.warnings, and the count to finish.
  join_fields(state, finish, Session{}, {field}, Stitcher(mosaic_stitcher), StackMachine{});
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(state.warnings.empty()) << state.warnings.front();
  const auto joined = std::find_if(state.log.begin(), state.log.end(),
                                   [](const std::string& l) { return l.starts_with("Joined 2 of 2 fields into a "); });
  ASSERT_NE(joined, state.log.end());
  // 680 x 300 by the truth; the refined join may reach a hair further.
  unsigned w = 0, h = 0;
  // The size is read back from the log line itself; a result of 2 means both numbers were
  // converted.
  ASSERT_EQ(std::sscanf(joined->c_str(), "Joined 2 of 2 fields into a %u x %u picture.", &w, &h), 2) << *joined;
  EXPECT_NEAR(w, 680.0, 1.0);
  EXPECT_NEAR(h, 300.0, 1.0);
  const auto mosaic = std::find_if(state.log.begin(), state.log.end(),
                                   [](const std::string& l) { return l.starts_with("Mosaic: 2 of 2 panels linked from Field 1."); });
  EXPECT_NE(mosaic, state.log.end());
  EXPECT_EQ(finish.fields_joined, 2u);
  // The uncovered last row and column are cut off; nothing missing remains.
  EXPECT_GE(state.stack.width, w - 2);
  EXPECT_GE(state.stack.height, h - 2);
  for (float v : state.stack.data) ASSERT_TRUE(std::isfinite(v));
  // Stars in and around the overlap lie where the sky puts them (moved by
  // half a pixel by the canvas sampling).
  const stars::StarDetectOptions detect{5, 900, 40000, 3000, 64, 5.0f, 0.985f, 30.0f, false};
  const auto found = stars::detect_stars(state.stack.plane(0), state.stack.width, state.stack.height, detect).stars;
  std::size_t checked = 0;
  for (const ts::Star& s : sky.stars) {
    // Keeps stars bright enough to measure well, in the overlap and 30 px to either side of it,
    // and away from the top and bottom edges.
    if (s.flux < 2.0 || s.x < 250 || s.x > 430 || s.y < 8 || s.y > 290) continue;
    // Doubles as the search radius: with no detection closer than 1.5 px the value stays there and
    // fails the limit of 0.2.
    double best = 1.5;
    for (const auto& f : found) best = std::min(best, std::hypot(f.x - (s.x - 0.5), f.y - (s.y - 0.5)));
    EXPECT_LT(best, 0.2) << s.x << "," << s.y;
    ++checked;
  }
  // Without this the loop could pass by checking no star at all.
  EXPECT_GE(checked, 10u);
}

}  // namespace
}  // namespace nightloom::pipeline

namespace nightloom::pipeline {
namespace {

// ------------------------------------------------------------------ rings

// A picture's noise per pixel, from the differences of neighbouring
// luminance samples, which a smooth glow hardly moves.
double neighbour_noise(const ImageBuf& im) {
  return starmgmt::luminance_noise(imagebuf::luminance(im), im.width, im.height);
}

// The plane-averaged sample at (px, py).
double grey_at(const ImageBuf& im, long px, long py) {
  const std::size_t n = im.width * im.height;
  // Planes lie one after another, so channel c starts at c * n. The position is not checked
  // against the borders; callers must keep their whole window inside the picture.
  const std::size_t i = static_cast<std::size_t>(py) * im.width + static_cast<std::size_t>(px);
  double s = 0;
  for (std::size_t c = 0; c < im.channels; ++c) s += im.data[c * n + i];
  return s / static_cast<double>(im.channels);
}

// The local background round a star: the median of the annulus 15 to 21 px out.
double ring_background(const ImageBuf& im, double x, double y) {
  std::vector<double> outer;
  for (long py = std::lround(y) - 21; py <= std::lround(y) + 21; ++py) {
    for (long px = std::lround(x) - 21; px <= std::lround(x) + 21; ++px) {
      // Measured from the star's unrounded centre, so the annulus stays centred between pixels. It
      // holds about 680 pixels, and their median is little moved by a few bright ones from a
      // neighbour.
      const double r = std::hypot(static_cast<double>(px) - x, static_cast<double>(py) - y);
      if (r >= 15 && r < 21) outer.push_back(grey_at(im, px, py));
    }
  }
  std::nth_element(outer.begin(), outer.begin() + static_cast<std::ptrdiff_t>(outer.size() / 2),
                   outer.end());
  return outer[outer.size() / 2];
}

// The dip of the darkest ring round a star: over the one-pixel annuli 3 to
// 12 px out, the lowest mean less the local background, in units of the
// noise per pixel. The star's light makes the inner annuli positive; a dark
// ring makes one negative.
double darkest_ring(const ImageBuf& im, double x, double y, double noise) {
  // Ten bins, one per pixel of radius: truncating r sends 3.0 to 3.99 to bin 0 and 12.0 to 12.99
  // to bin 9.
  std::array<double, 10> sum{}, count{};
  for (long py = std::lround(y) - 13; py <= std::lround(y) + 13; ++py) {
    for (long px = std::lround(x) - 13; px <= std::lround(x) + 13; ++px) {
      const double r = std::hypot(static_cast<double>(px) - x, static_cast<double>(py) - y);
      if (r >= 3 && r < 13) {
        sum[static_cast<std::size_t>(r) - 3] += grey_at(im, px, py);
        count[static_cast<std::size_t>(r) - 3] += 1;
      }
    }
  }
  const double background = ring_background(im, x, y);
  // Starting at zero means a star with no dark ring returns 0, and the result is never positive.
  double darkest = 0;
  for (std::size_t k = 0; k < sum.size(); ++k) {
    // Each annulus has pixels, about 22 in the innermost and 79 in the outermost, so count is not
    // zero. Averaging that many shrinks random noise to roughly a fifth of a sigma or less, which
    // makes a dip of a whole sigma a real ring.
    darkest = std::min(darkest, (sum[k] / count[k] - background) / noise);
  }
  return darkest;
}

// How the panels of the ring fixture are written: finished 16-bit TIFFs,
// or linear 32-bit FITS masters (a tenth of the light, a faint sky), which
// the finishing then stretches.
struct RingPanels {
  bool linear;
  const char* name;
};

// Two panels of stars on a bright glow, joined and finished: round every
// isolated star on the glow the master and each look hold no dark ring
// deeper than one noise sigma.
void expect_no_dark_rings(const RingPanels& kind) {
  SCOPED_TRACE(kind.name);
  const bool linear = kind.linear;
  ts::TempDir dir;
  const std::size_t w = 480, h = 360;
  // 480 x 0.65 = 312, so the panels share 168 columns and the sky is 792 wide.
  const double step = std::round(static_cast<double>(w) * 0.65);
  ts::RandomStarOptions o;
  o.count = 400;
  o.width = static_cast<std::size_t>(step) + w;
  o.height = h;
  o.margin_px = 25;
  o.flux_min = linear ? 0.05 : 0.5;
  o.flux_max = linear ? 0.6 : 6.0;
  o.min_separation_px = 12;
  const auto stars = ts::random_stars(o, 9);
  std::vector<std::string> paths;
  for (std::size_t k = 0; k < 2; ++k) {
    ImageBuf image(w, h, 3);
    ts::add_stars(image, ts::transform_stars(
                             stars, ts::Affine::translation(-step * static_cast<double>(k), 0)));
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // Taken from the centre of the whole sky, not of the panel, so the glow runs on unbroken
        // across the join: column 396 of panel 0 and column 84 of panel 1 are both at 0.
        const double gx = static_cast<double>(x) + step * static_cast<double>(k) -
                          static_cast<double>(o.width) / 2.0;
        const double gy = static_cast<double>(y) - static_cast<double>(h) / 2.0;
        // Falls from 0.45 at the centre toward 0.1 far out; the linear panels get a tenth of that.
        const double glow = (linear ? 0.1 : 1.0) *
                            (0.1 + 0.35 * std::exp(-(gx * gx + gy * gy) / (2 * 160.0 * 160.0)));
        for (std::size_t c = 0; c < 3; ++c) image.at(c, x, y) += static_cast<float>(glow);
      }
    }
    ts::add_gaussian_noise(image, linear ? 0.0004 : 0.003, 40 + k);
    clamp01_par(image.data);
    const fs::path p = dir.path() / fmt::format("p{}.{}", k, linear ? "fits" : "tif");
    if (linear) {
      const ts::fits::FitsFile file{ts::fits::image_hdu(image, {.bitpix = -32, .white = 1.0}), {}};
      ASSERT_TRUE(ts::fits::write_file(p, file).has_value());
    } else {
      exporting::EncodeOptions eo;
      eo.format = ExportFormat::tiff;
      ASSERT_TRUE(exporting::encode_image(image, p.string(), eo, {}).has_value());
    }
    paths.push_back(p.string());
  }
  Job job("mosaic");
  auto r = mosaic_job(paths, mosaic::MosaicOptions{}, job);
  ASSERT_TRUE(r.has_value()) << r.error();
  // Refers into the job's result, so r has to stay alive and unmoved for the rest of the function.
  const ImageBuf& master = *r->session.master;
  std::vector<const ts::Star*> on_glow;
  for (const ts::Star& s : stars) {
    // The background annulus reaches 21 px from a star, so a 30 px margin keeps the measurement
    // windows inside the picture.
    if (s.x < 30 || s.x > static_cast<double>(o.width) - 30 || s.y < 30 ||
        s.y > static_cast<double>(h) - 30)
      continue;
    // At 24 px no other star's centre can lie inside the measured rings or the background annulus.
    // The generator guarantees just 12 px, so this drops a good many stars.
    const bool alone = std::none_of(stars.begin(), stars.end(), [&](const ts::Star& t) {
      return &t != &s && std::hypot(t.x - s.x, t.y - s.y) < 24;
    });
    // By the glow formula, 0.25 is reached about 208 px from the centre; the linear limit is a
    // tenth of it, like the light.
    if (alone && ring_background(master, s.x, s.y) > (linear ? 0.025 : 0.25)) on_glow.push_back(&s);
  }
  // With no stars the worst dip would stay at 0 and the checks below would pass without measuring
  // anything.
  ASSERT_GE(on_glow.size(), 5u);
  std::vector<ImageBuf> looks;
  // The order fixes the labels printed later: look 1 is natural, look 2 enhanced and look 3
  // dramatic.
  for (const Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    looks.push_back(
        render_job_look(nullptr, session_look_inputs(r->session, master, style)).picture);
  }
  // The measure sees a ring where there is one: a strong unsharp mask of
  // the master (amount 2 over a blur of sigma 3 px) digs one.
  {
    // A copy, because the untouched master is measured in the loop further down.
    ImageBuf sharpened = master.clone();
    for (std::size_t c = 0; c < sharpened.channels; ++c) {
      const std::vector<float> blurred =
          planetary::gaussian_blur(master.plane(c), master.width, master.height, 3.0f);
      auto plane = sharpened.plane_mut(c);
      // Next to a star the blur is lifted by the star's light, so the sample is pushed down: 0.30
      // where the blur reads 0.35 becomes 0.20.
      for (std::size_t i = 0; i < plane.size(); ++i) plane[i] += 2.0f * (plane[i] - blurred[i]);
    }
    // Sharpening raises the noise too, so the dip is expressed in this picture's own sigma rather
    // than the master's.
    const double noise = neighbour_noise(sharpened);
    double worst = 0;
    for (const ts::Star* s : on_glow) {
      worst = std::min(worst, darkest_ring(sharpened, s->x, s->y, noise));
    }
    std::printf("[figures] %s panels, unsharp-masked master: darkest ring %.2f sigma\n", kind.name,
                worst);
    EXPECT_LT(worst, -1.0) << "an unsharp-masked master";
  }
  // Index 0 is the master and index i is looks[i - 1], hence the inclusive bound.
  for (std::size_t i = 0; i <= looks.size(); ++i) {
    const ImageBuf& picture = i == 0 ? master : looks[i - 1];
    const double noise = neighbour_noise(picture);
    // The noise divides each dip, so a perfectly smooth picture must stop the test here.
    ASSERT_GT(noise, 0.0);
    double worst = 0;
    for (const ts::Star* s : on_glow) {
      worst = std::min(worst, darkest_ring(picture, s->x, s->y, noise));
    }
    // The formatted label is a temporary that lives until the end of this full statement, so its
    // c_str() is valid while printf reads it.
    std::printf("[figures] %s panels, %s: darkest ring round %zu stars on the glow %.2f sigma\n",
                kind.name, i == 0 ? "master" : fmt::format("look {}", i).c_str(), on_glow.size(),
                worst);
    EXPECT_GT(worst, -1.0) << (i == 0 ? "master" : fmt::format("look {}", i));
  }
}

TEST(MosaicJob, NoDarkRingsRoundStarsOnBrightGlow) {
  for (const RingPanels kind :
       {RingPanels{false, "finished TIFF"}, RingPanels{true, "linear FITS"}}) {
    expect_no_dark_rings(kind);
  }
}

}  // namespace
}  // namespace nightloom::pipeline
