// A tripod nightscape end to end through the linear half and the ground
// step: ten frames in which the sky turns about the pole while the lower 40 %
// of the frame, a textured landscape, stays where it is. The stars must come
// out round and the ground as sharp as in one frame.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/registration_fixtures.hpp"
#include "engine/stars/stars.hpp"
#include "pipeline/stack/stack_fields.hpp"
#include "support/fits_writer.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;

// Ten frames at 0.25 degrees each turn the sky 2.25 degrees in all. At the horizon, about 830
// pixels from the pole, that carries a star some 33 pixels sideways, while the ground does not
// move.
constexpr std::size_t kNightscapeW = 512;
constexpr std::size_t kNightscapeH = 384;
constexpr std::size_t kHorizon = 230;  // rows at and below are ground
constexpr std::size_t kFrames = 10;

// The landscape's texture about its level (zero mean over whole periods).
double texture(std::size_t x, std::size_t y) {
  // The periods of 7 and 9 pixels are short, so a shift of a few pixels between frames puts crest
  // over trough and averages the pattern away. Its RMS is 0.005, against frame noise of 0.002.
  return 0.01 * std::sin(2.0 * M_PI * static_cast<double>(x) / 7.0) *
         std::sin(2.0 * M_PI * static_cast<double>(y) / 9.0);
}

// The session's frame paths point into dir and the machine's environment names tmp, so a test
// keeps the whole struct alive while it stacks, even when it works on a copy of the session.
struct Tripod {
  ts::TempDir dir;
  ts::TempDir tmp;
  Session session;
  StackMachine machine;
};

// Builds the session as if analysis had already run: it draws one sky, turns it for each frame,
// pastes the fixed ground below, writes the file and records the matching metadata and star list.
std::unique_ptr<Tripod> make_tripod() {
  auto out = std::make_unique<Tripod>();
  ts::RandomStarOptions o;
  o.count = 700;
  // The sky is drawn 400 pixels larger than the frame and then moved back by 200, leaving a 200
  // pixel margin all round. Stars can then turn into view at the edges instead of leaving empty
  // corners.
  o.width = kNightscapeW + 400;
  o.height = kNightscapeH + 400;
  o.flux_min = 0.4;
  o.flux_max = 6.0;
  o.fwhm_px = 3.0;
  o.min_separation_px = 10;
  std::vector<ts::Star> sky = ts::random_stars(o, 314);
  for (auto& s : sky) {
    s.x -= 200;
    s.y -= 200;
  }
  SessionAnalysis& an = out->session.analysis;
  an.session_id = "tripod";
  an.full_scale = 1.0f;
  an.target = Target{"milkyway", "Milky Way", TargetKind::milkyWay, 0.9f, "taken with a 14 mm lens", {}};
  for (std::size_t s = 0; s < kFrames; ++s) {
    // The sky turns about a pole above the frame, 0.25 degrees per frame.
    const auto turn = ts::Affine::similarity(0, 0, 0.25 * static_cast<double>(s), 1.0,
                                             kNightscapeW / 2.0, -600.0);
    std::vector<ts::Star> seen;
    for (const auto& star : ts::transform_stars(sky, turn)) {
      // Stars stop 6 pixels above the horizon so that the ground does not cut through their
      // profiles. Those up to 10 pixels outside the frame stay in, because their light can still
      // reach its edge pixels.
      if (star.y < kHorizon - 6.0 && star.x > -10 && star.x < kNightscapeW + 10.0 && star.y > -10)
        seen.push_back(star);
    }
    ImageBuf frame = ts::render_star_field(kNightscapeW, kNightscapeH, seen).image;
    for (std::size_t y = 0; y < kNightscapeH; ++y) {
      for (std::size_t x = 0; x < kNightscapeW; ++x) {
        float& v = frame.data[y * kNightscapeW + x];
        // Sky pixels get a background of 0.08 on top of the stars, while ground pixels are
        // overwritten with a level that depends only on x and y, hence the same in all ten frames.
        v = y < kHorizon ? v + 0.08f : static_cast<float>(0.03 + texture(x, y));
      }
    }
    // The last argument changes with the frame, so the noise does not repeat and stacking can
    // average it down.
    ts::add_gaussian_noise(frame, 0.002, 40 + s);
    const fs::path path = out->dir.file(fmt::format("night{:02}.fits", s));
    ts::fits::FitsFile file;
    file.primary = ts::fits::image_hdu(frame, {.bitpix = -32, .white = 1.0});
    EXPECT_TRUE(ts::fits::write_file(path, file));

    SessionFrame f;
    f.index = s;
    f.file_name = path.filename().string();
    f.path = path.string();
    f.meta.width = kNightscapeW;
    f.meta.height = kNightscapeH;
    f.meta.lens_focal_mm = 14.0;
    // Frame 0, the one with no turn, has the single highest score; the other nine tie at 70.
    f.quality.score = s == 0 ? 90.0f : 70.0f;
    f.metrics.fwhm = 3.0f;
    f.selected = true;
    an.frames.push_back(f);
    std::vector<ts::Star> listed;
    for (const auto& star : seen) {
      // Listed stars keep at least 2 pixels from the left, top and right edges. No bottom check is
      // needed, as the stars already end above the horizon.
      if (star.x >= 2 && star.y >= 2 && star.x <= kNightscapeW - 3.0) listed.push_back(star);
    }
    std::sort(listed.begin(), listed.end(), [](const ts::Star& a, const ts::Star& b) { return a.flux > b.flux; });
    // One list is pushed per frame, in the same order as an.frames, so index s means the same
    // frame in both. The stars in it run from brightest to faintest.
    out->session.frame_stars.push_back(test::star_records(listed));
  }
  an.light_count = kFrames;
  const fs::path tmp = out->tmp.path();
  // The closure holds its own copy of the path. All other names read as unset, so variables on the
  // host cannot change the run through this lookup.
  out->machine.env = [tmp](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_TMP_DIR") return tmp.string();
    return std::nullopt;
  };
  // Memory, processors and free disk space are fixed here so that decisions based on them do not
  // vary with the host.
  out->machine.memory.total_bytes = 16'000'000'000ull;
  out->machine.processors = 8;
  out->machine.pool_threads = 8;
  out->machine.free_space = [](const std::string&) { return std::optional<std::uint64_t>(500'000'000'000ull); };
  return out;
}

// How much of the true texture a stack keeps over the deep ground (1: all of it).
double texture_kept(const ImageBuf& image) {
  // Least-squares slope of the image against the texture: the sum of (value - mean) x t over the
  // sum of t x t. An image of level + t gives 1, one with half the amplitude gives 0.5, and
  // unrelated noise adds almost nothing.
  double st = 0.0;
  double tt = 0.0;
  double mean = 0.0;
  std::size_t n = 0;
  // Row 300 is 70 rows below the horizon, clear of the transition. Both loops must cover the same
  // patch, since the mean is subtracted from exactly these pixels.
  for (std::size_t y = 300; y < 370; ++y) {
    for (std::size_t x = 40; x < 470; ++x) mean += image.data[y * image.width + x], ++n;
  }
  mean /= static_cast<double>(n);
  for (std::size_t y = 300; y < 370; ++y) {
    for (std::size_t x = 40; x < 470; ++x) {
      const double t = texture(x, y);
      st += (image.data[y * image.width + x] - mean) * t;
      tt += t * t;
    }
  }
  return st / tt;
}

TEST(TripodNightscape, RoundStarsAndAGroundAsSharpAsOneFrame) {
  const auto tripod = make_tripod();
  auto state = std::make_unique<StackRunState>();
  ProcessOptions options;
  // Without trimming, the stack keeps the frames' pixel grid, which texture_kept needs to compare
  // a pixel with the texture at the same x and y.
  options.trim_border = false;
  const StepOutcome linear = stack_linear(*state, tripod->session, options, tripod->machine, nullptr);
  ASSERT_TRUE(linear) << linear.error();
  ASSERT_TRUE(state->prepared.ground_mask.has_value()) << "the reference's ground must be found";
  ASSERT_EQ(state->stack.width, kNightscapeW);
  // Measured before finish_linear_stack, which puts the stacked ground into the same state->stack.
  const double aligned_ground = texture_kept(state->stack);

  StackFinish finish;
  ASSERT_TRUE(finish_linear_stack(*state, finish, tripod->session, options, tripod->machine.env, nullptr));
  ASSERT_TRUE(finish.ground_stacked);
  const auto note = std::find_if(state->log.begin(), state->log.end(), [](const std::string& l) {
    return l.starts_with("Nightscape: the sky was aligned on the stars and the ground (");
  });
  ASSERT_NE(note, state->log.end());
  EXPECT_NE(note->find("stacked from 10 frames as they were taken"), std::string::npos) << *note;

  const double ground = texture_kept(state->stack);
  EXPECT_GT(ground, 0.95) << "the ground stack keeps the landscape's texture";
  // Near row 335 the ground is about 935 pixels from the pole, so aligning on the stars shifts it
  // about 4 pixels per frame, over half the texture's 7 pixel period.
  EXPECT_LT(aligned_ground, 0.5) << "the star-aligned ground alone is smeared";

  // Stars of the upper sky: round.
  std::vector<float> sky(state->stack.data.begin(), state->stack.data.begin() + 180 * kNightscapeW);
  // The first 180 rows lie at the start of the data, so that prefix is a complete smaller image,
  // ending 50 rows above the horizon.
  const stars::StarList found =
      stars::detect_stars(sky, kNightscapeW, 180, stars::standard_options());
  ASSERT_GT(found.stars.size(), 30u);
  std::vector<float> ecc;
  for (const auto& s : found.stars) ecc.push_back(s.eccentricity);
  // The median is used so that a few blended or edge stars cannot decide the result.
  std::nth_element(ecc.begin(), ecc.begin() + static_cast<std::ptrdiff_t>(ecc.size() / 2), ecc.end());
  EXPECT_LT(ecc[ecc.size() / 2], 0.3f);
}

TEST(TripodNightscape, WholeFinishingHalfKeepsTheForegroundAndSkipsDeconvolution) {
  const auto tripod = make_tripod();
  Session session = tripod->session;
  auto state = std::make_unique<StackRunState>();
  ASSERT_TRUE(stack_linear(*state, session, ProcessOptions{}, tripod->machine, nullptr));
  StackFinish finish;
  const StepOutcome done = finish_stack(*state, finish, session, ProcessOptions{}, tripod->machine, nullptr);
  ASSERT_TRUE(done) << done.error();
  // Finds the first log line with this opening, or end() if there is none. The iterators are
  // compared below to prove the order of steps, so nothing may append to the log in between.
  const auto at = [&](std::string_view start) {
    return std::find_if(state->log.begin(), state->log.end(),
                        [&](const std::string& l) { return l.starts_with(start); });
  };
  // The steps in their order.
  const auto ground = at("Nightscape: the sky was aligned on the stars");
  const auto turned = at("The camera recorded the frames");
  const auto gradient = at("Sky gradient: ");
  // This line opens with a percentage that the test does not fix, so it is found by its ending.
  const auto kept = std::find_if(state->log.begin(), state->log.end(), [](const std::string& l) {
    return l.ends_with("% of the frame is sky. The gradient was removed from that and the foreground left as it was.");
  });
  const auto removed = at("Removed a linear gradient of amplitude ");
  const auto colour = at("Colour: ");
  const auto deconvolution = at("Deconvolution skipped: a lens frame's stars change shape across the field");
  // A missing line would be end(), which sorts after all others and could satisfy a comparison by
  // accident. These checks therefore come before the order is tested.
  ASSERT_NE(ground, state->log.end());
  EXPECT_EQ(turned, state->log.end()) << "the frames carry no orientation";
  ASSERT_NE(gradient, state->log.end());
  ASSERT_NE(removed, state->log.end());
  ASSERT_NE(colour, state->log.end());
  ASSERT_NE(deconvolution, state->log.end());
  EXPECT_LT(ground, gradient);
  EXPECT_LT(gradient, removed);
  EXPECT_LT(removed, colour);
  EXPECT_LT(colour, deconvolution);
  ASSERT_NE(kept, state->log.end());
  EXPECT_LT(gradient, kept);
  EXPECT_LT(kept, removed);
  EXPECT_EQ(session.sky_weight.size(), state->stack.plane_size());  // kept for the finishing render
  EXPECT_EQ(finish.before.width, state->stack.width);
  EXPECT_EQ(finish.linear.width, state->stack.width);
  EXPECT_FALSE(finish.deconvolution.applied);
  EXPECT_TRUE(session.measurement.has_value());
}

}  // namespace
}  // namespace nightloom::pipeline
