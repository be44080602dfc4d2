/*
 * Checks which facts a solar stack offers for its caption and which source supplies each one. The
 * palette, frame count and capture time come from the session; telescope and camera come from its
 * analysis or, failing that, from text notes beside the video. One test takes away a requirement
 * at a time, and the other changes the sources step by step on a single session.
 */
#include "pipeline/planetary/solar_caption.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "pipeline/session/session.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
using solar::caption_facts_json;
namespace {

// Milliseconds since the Unix epoch, on a whole minute, so that the offsets added below show the
// rounding directly.
constexpr std::int64_t kAug20_2021_0130 = 1629423000000;  // 2021-08-20T01:30:00Z

// Fills in what a caption requires: a video, a solar palette and a stacking result. The tests then
// remove or change single parts.
Session solar_session(const std::string& path, SolarPalette palette) {
  Session s;
  s.video = VideoSource{};
  s.source_paths = {path};
  s.planetary_options = PlanetaryOptions{};
  s.planetary_options->solar_palette = palette;
  s.planetary_result = PlanetaryResult{};
  s.planetary_result->frames_stacked = 120;
  return s;
}

TEST(SolarCaptionFacts, QualifyingSessionsOnly) {
  testsupport::TempDir dir;
  Session s = solar_session(dir.file("sun.ser").string(), SolarPalette::neutral);
  auto facts = solar_caption_facts(s);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(json::dump(caption_facts_json(*facts)),
            R"({"timeUt":null,"telescope":null,"camera":null,"filter":null,"framesStacked":120})");
  Session unstacked = s;
  unstacked.planetary_result.reset();
  EXPECT_FALSE(solar_caption_facts(unstacked));
  Session planet = s;
  planet.planetary_options->solar_palette.reset();
  EXPECT_FALSE(solar_caption_facts(planet));
  Session still = s;
  still.video.reset();
  EXPECT_FALSE(solar_caption_facts(still));
}

TEST(SolarCaptionFacts, TimeFilterAndNotesTable) {
  testsupport::TempDir dir;
  const std::string path = dir.file("Sun_1.ser").string();
  // The first notes file names another video: none of its entries count;
  // the second (extension replaced) has no filename entry and does.
  std::ofstream(path + ".txt") << "[Camera X1]\nFileName=other.ser\nTelescope=Wrong scope\nCamera=Wrong cam\n";
  // Each stream is a temporary that closes at the end of its statement, so the notes are on disk
  // before the facts are read.
  std::ofstream(dir.file("Sun_1.txt")) << "Telescope=" << std::string(81, 'T') << "\nTelescope=Scope 80\n";
  Session s = solar_session(path, SolarPalette::whiteLight);
  // Half a minute rounds up to 01:31; one millisecond less, further down, stays at 01:30.
  s.planetary_result->capture_mid_utc_ms = kAug20_2021_0130 + 30000;
  auto facts = solar_caption_facts(s);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->time_ut, "2021-08-20 01:31 UT");
  EXPECT_EQ(facts->filter, "whiteLight");
  EXPECT_EQ(facts->telescope, std::nullopt) << "the first telescope entry of 81 bytes is ignored";
  // The name comes from the bracketed heading of the first notes file, which is still used
  // although the entries under it are not.
  EXPECT_EQ(facts->camera, "Camera X1");
  EXPECT_EQ(facts->frames_stacked, 120u);

  s.planetary_result->capture_mid_utc_ms = kAug20_2021_0130 + 29999;
  s.planetary_options->solar_palette = SolarPalette::hydrogenAlpha;
  // The session's own telescope wins over the notes and is not held to their length limit. A
  // camera of blanks counts as missing, so the heading is used again.
  s.analysis.telescope = std::string(200, 'S');
  s.analysis.camera = "  ";
  facts = solar_caption_facts(s);
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(facts->time_ut, "2021-08-20 01:30 UT");
  EXPECT_EQ(facts->filter, "hydrogenAlpha");
  EXPECT_EQ(facts->telescope, std::string(200, 'S'));
  EXPECT_EQ(facts->camera, "Camera X1");

  // Notes naming this video (any case) are used.
  std::ofstream(path + ".txt") << "filename=SUN_1.SER\ntelescope=Refractor\ncamera=Mono cam\n";
  // With no telescope in the analysis, the rewritten first file decides, ahead of the second one
  // with its overlong entry.
  s.analysis.telescope.reset();
  facts = solar_caption_facts(s);
  EXPECT_EQ(facts->telescope, "Refractor");
  EXPECT_EQ(facts->camera, "Mono cam");
}

}  // namespace
}  // namespace nightloom::pipeline
