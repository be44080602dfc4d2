/*
 * Checks what surrounds the faint nebula lift: the sentence shown to the user, the star map and
 * discs built from the star work, and the diagnostic dump. The first two are called directly with
 * small hand-made inputs. The dump is reached through finish_style, with an environment variable
 * naming its directory, and is then read back from disk.
 */
#include "pipeline/finish/faint_lift_stage.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "pipeline/finish_test_env.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

using faintlift::FaintLiftReport;
namespace ts = testsupport;

TEST(FaintLiftStage, Notes) {
  EXPECT_EQ(pipeline::faint_nebula_note_for(std::nullopt),
            "Faint nebula: none stands clear of the sky's noise in this session, so nothing was lifted. More "
            "integration time would bring it out.");
  EXPECT_EQ(pipeline::faint_nebula_note_for(FaintLiftReport{1.0f, 0.2f, 0.1f, 2, 0.1f}), std::nullopt);
  EXPECT_EQ(pipeline::faint_nebula_note_for(FaintLiftReport{5.0f, 0.123f, 0.02f, 2, 0.0999f}),
            "Faint nebula: found by its emission colour over 12.3% of the frame and lifted 5.0x above the sky.");
  EXPECT_EQ(pipeline::faint_nebula_note_for(FaintLiftReport{9.0f, 0.05f, 0.01f, 2, 0.0998f}),
            "Faint nebula: found over 5.0% of the frame and lifted 9.0x, as far as its noise allows; it stays dim. "
            "More integration time would bring it out.");
}

TEST(FaintLiftStage, StarMapAndDiscs) {
  pipeline::StarWork w;
  w.narrow_mask = {0.1f, 0.9f, 0.3f};
  w.wide_mask = {0.5f, 0.2f};
  const auto map = pipeline::faint_lift_star_map(w);
  EXPECT_EQ(std::vector<float>(map.begin(), map.end()), (std::vector<float>{0.5f, 0.9f}));
  // A map of many chunks holds the larger mask value at every pixel.
  pipeline::StarWork big;
  // The periods 13 and 7 share no factor, so which mask is larger keeps changing along the map,
  // and a chunk that starts at a wrong offset would show up.
  for (std::size_t i = 0; i < 300'000; ++i) {
    big.narrow_mask.push_back(static_cast<float>(i % 13) / 13.0f);
    big.wide_mask.push_back(static_cast<float>(i % 7) / 7.0f);
  }
  // Ten values fewer than the narrow mask, so the length rule is tested at this size as well.
  big.wide_mask.resize(299'990);
  const auto big_map = pipeline::faint_lift_star_map(big);
  ASSERT_EQ(big_map.size(), 299'990u);
  for (std::size_t i = 0; i < big_map.size(); ++i)
    ASSERT_EQ(big_map[i], std::max(big.narrow_mask[i], big.wide_mask[i])) << i;
  // The pixel count decides the radius here: 2 sqrt(100) = 20 beats 3 x 2 = 6.
  stars::StarRecord s;
  s.x = 10;
  s.y = 20;
  s.fwhm = 2;
  s.pixels = 100;
  w.halo_stars = {s};
  const auto d = pipeline::faint_lift_discs(w);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].radius, 20.0f);  // max(3 x 2, 2 sqrt(100))
}

TEST(FaintLiftStage, ThreeLooksDumpInSequence) {
  ts::TempDir tmp;
  // Neither subdirectory is created by the test, so the dump has to make the whole path itself.
  const auto dir = tmp.path() / "dumps" / "deep";
  const finish_test::ScopedEnv dump("NIGHTLOOM_DUMP_FAINTLIFT", dir.c_str());
  ImageBuf master(80, 60, 3);
  for (std::size_t i = 0; i < master.data.size(); ++i) master.data[i] = 0.01f + 0.0001f * static_cast<float>(i % 37);
  SceneMeasurement m;
  m.small_aperture = true;
  for (const Style s : {Style::natural, Style::enhanced, Style::dramatic})
    (void)pipeline::finish_style(master, TargetKind::nebula, s, Adjustments{}, ColorAdjustments{}, {0, 0}, m, {}, 0,
                                 false);
  // Directory order is unspecified, hence the sort. The checks ask for consecutive numbers and do
  // not assume which one comes first.
  std::vector<std::uint64_t> numbers;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".json") numbers.push_back(std::stoull(e.path().stem().string()));
  std::sort(numbers.begin(), numbers.end());
  ASSERT_EQ(numbers.size(), 3u);
  EXPECT_EQ(numbers[1], numbers[0] + 1);
  EXPECT_EQ(numbers[2], numbers[0] + 2);
  std::stringstream json;
  // The temporary file stream lives until the end of this statement, so its buffer is still valid
  // while it is copied.
  json << std::ifstream(dir / (std::to_string(numbers[0]) + ".json")).rdbuf();
  EXPECT_TRUE(json.str().starts_with(
      "{\"c\":3,\"emission\":false,\"fill\":false,\"fills_frame\":false,\"h\":60,\"halos\":["))
      << json.str();
  EXPECT_NE(json.str().find(",\"single_frame\":false,\"small_aperture\":true,\"target_background\":"),
            std::string::npos);
  EXPECT_TRUE(json.str().ends_with(",\"w\":80,\"want\":true}")) << json.str();
  const auto bin = std::filesystem::file_size(dir / (std::to_string(numbers[0]) + ".bin"));
  // One 4-byte float for each sample of the 80 x 60 picture in three channels is 57,600 bytes. It
  // is a lower bound, so the file may hold more than the picture.
  EXPECT_GE(bin, 80u * 60u * 3u * 4u);
}

}  // namespace
}  // namespace nightloom
