/*
 * Checks what a finishing stage reports when it passes a checkpoint: a job message, a probe line,
 * a statistics line and a dumped picture, plus the list that skips stages. Environment variables
 * choose the diagnostics, so tests set or clear the ones they depend on through `ScopedEnv`. Those
 * variables, the current reporter and the dump counter are shared by the whole process, which is
 * why scopes bound them and why no test assumes a starting count.
 */
#include "pipeline/finish/stage_checkpoint.hpp"

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline/finish_test_env.hpp"
#include "support/temp_dir.hpp"

namespace nightloom {
namespace {

using finish_test::ScopedEnv;

// The message is optional, and comparing an unset one with a string is false, so a job without a
// message fails the check.
std::optional<std::string> message_of(const Job& job) { return snapshot_job_status(job).message; }

// Pixel x of plane c holds 0.1c + 0.001x in every row. Column 10 therefore reads 0.01, 0.11 and
// 0.21, and neighbouring planes differ by 0.1 everywhere.
ImageBuf colour_ramp(std::size_t w, std::size_t h) {
  ImageBuf p(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x) p.at(c, x, y) = 0.1f * static_cast<float>(c) + 0.001f * static_cast<float>(x);
  return p;
}

TEST(StageCheckpoint, StageNames) {
  struct Case {
    const char* label;
    const char* name;
  };
  // The last two labels have no name of their own and fall back to "finishing", the same name as
  // "end".
  for (const Case c : {Case{"pre_single", "noise"}, Case{"start", "the stretch"}, Case{"halo", "star halos"},
                       Case{"tighten", "star cores"}, Case{"enhance", "detail"}, Case{"reduce", "star size"},
                       Case{"starsat", "star colour"}, Case{"skygreen", "colour cast"}, Case{"wchroma", "colour noise"},
                       Case{"nbstars", "narrowband stars"}, Case{"saturation", "colour"},
                       Case{"blackpoint", "the black point"}, Case{"faintlift", "faint nebula"},
                       Case{"end", "finishing"}, Case{"desat_hi", "finishing"}, Case{"pre_unet", "finishing"}})
    EXPECT_EQ(pipeline::stage_name(c.label), c.name) << c.label;
}

TEST(StageCheckpoint, PostsTheNameAsTheJobMessageAndLeavesTheStageLabel) {
  const ScopedEnv no_stats("NIGHTLOOM_DIAG_STATS", nullptr);
  auto job = std::make_shared<Job>("job-1");
  // The prefix must survive each new stage name, so it is set once before the checkpoints.
  set_job_message_prefix(*job, "Video 2 of 3: ");
  const std::string label_before = snapshot_job_status(*job).stage_label;
  const ImageBuf p = colour_ramp(8, 8);
  {
    const pipeline::StageReporterScope reporter(job);
    pipeline::stage_checkpoint(p, "halo");
    EXPECT_EQ(message_of(*job), "Video 2 of 3: star halos");
    pipeline::stage_checkpoint(p, "end");
    EXPECT_EQ(message_of(*job), "Video 2 of 3: finishing");
  }
  EXPECT_EQ(snapshot_job_status(*job).stage_label, label_before);
  // Leaving the scope removes the reporter, and the last message stays on the job.
  EXPECT_EQ(pipeline::stage_reporter(), nullptr);
  pipeline::stage_checkpoint(p, "halo");  // no reporter: nothing is posted
  EXPECT_EQ(message_of(*job), "Video 2 of 3: finishing");
}

TEST(StageCheckpoint, SkipListIsExactAfterTrimming) {
  {
    // The entries are padded with a plain, a no-break and an ideographic space, and trimming must
    // remove all three kinds.
    const ScopedEnv skip("NIGHTLOOM_DIAG_SKIP", " halo ,\u00a0tighten\u3000");
    EXPECT_TRUE(pipeline::stage_skipped("halo"));
    EXPECT_TRUE(pipeline::stage_skipped("tighten"));
    EXPECT_FALSE(pipeline::stage_skipped("enhance"));
  }
  // Matching is case-sensitive and takes whole names, and an empty list skips nothing.
  for (const char* value : {"Halo", "halo2", ""}) {
    const ScopedEnv skip("NIGHTLOOM_DIAG_SKIP", value);
    EXPECT_FALSE(pipeline::stage_skipped("halo")) << value;
  }
  // One byte that is not valid UTF-8 voids the whole list, including its well-formed "halo" entry.
  const ScopedEnv bad("NIGHTLOOM_DIAG_SKIP", "halo,\xff");
  EXPECT_FALSE(pipeline::stage_skipped("halo"));
  const ScopedEnv none("NIGHTLOOM_DIAG_SKIP", nullptr);
  EXPECT_FALSE(pipeline::stage_skipped("halo"));
}

// A probe is two unsigned whole numbers around one comma. Spaces and a single plus sign are
// accepted; a minus sign, a fraction or a third number gives no probe.
TEST(StageCheckpoint, ProbeParsing) {
  using P = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(pipeline::parse_probe("10,20"), (P{{10, 20}}));
  EXPECT_EQ(pipeline::parse_probe("10, 20"), (P{{10, 20}}));
  EXPECT_EQ(pipeline::parse_probe("+3 ,+4"), (P{{3, 4}}));
  for (const char* bad : {"10;20", "10", "-1,2", "1,2,3", "a,b", ",", "1.5,2", "++1,2"})
    EXPECT_EQ(pipeline::parse_probe(bad), std::nullopt) << bad;
}

TEST(StageCheckpoint, ProbePrintsOnlyAtItsWidthAndOnColour) {
  const ScopedEnv no_stats("NIGHTLOOM_DIAG_STATS", nullptr);
  const ScopedEnv no_dump("NIGHTLOOM_DIAG_DUMP", nullptr);
  const ScopedEnv probe("NIGHTLOOM_DIAG_PROBE", "10, 20");
  const ScopedEnv width("NIGHTLOOM_DIAG_PROBE_W", "800");
  const ImageBuf wide = colour_ramp(800, 30);
  const ImageBuf narrow = colour_ramp(400, 30);

  testing::internal::CaptureStderr();
  pipeline::stage_checkpoint(wide, "halo");
  pipeline::stage_checkpoint(narrow, "halo");
  // One line from two checkpoints: the picture 400 wide does not match the width of 800. The label
  // is right-aligned, so "halo" here and "end" below finish in the same column.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "probe         halo: R 0.0100 G 0.1100 B 0.2100\n");

  // A width that is not a number lifts the restriction, so the narrow picture now prints. The
  // single-plane one still does not, although it is 800 wide.
  const ScopedEnv any_width("NIGHTLOOM_DIAG_PROBE_W", "wide");
  ImageBuf mono(800, 30, 1);
  testing::internal::CaptureStderr();
  pipeline::stage_checkpoint(narrow, "end");
  pipeline::stage_checkpoint(mono, "end");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "probe          end: R 0.0100 G 0.1100 B 0.2100\n");
}

TEST(StageCheckpoint, StatisticsLineOnlyForColour) {
  const ImageBuf p = colour_ramp(64, 64);
  const auto line = pipeline::stats_line(p, "halo");
  ASSERT_TRUE(line.has_value());
  // `rfind` from position 0 tests the start of the line. The green level is matched just to its
  // first decimal, and the memory figure later in the line is not compared because it varies
  // between runs.
  EXPECT_EQ(line->rfind("stats         halo w 64: R-G -0.10000 B-G +0.10000 G 0.1", 0), 0u) << *line;
  EXPECT_NE(line->find(" stars 0 ecc 0.00 mem "), std::string::npos) << *line;
  EXPECT_EQ(line->back(), '\n');
  EXPECT_FALSE(pipeline::stats_line(ImageBuf(64, 64, 1), "halo").has_value());

  // Even with statistics switched on, a single-plane picture prints nothing.
  const ScopedEnv stats("NIGHTLOOM_DIAG_STATS", "1");
  testing::internal::CaptureStderr();
  pipeline::stage_checkpoint(ImageBuf(64, 64, 1), "halo");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(StageCheckpoint, DumpsSamplesUnderCountedNames) {
  const ScopedEnv no_stats("NIGHTLOOM_DIAG_STATS", nullptr);
  // Declared before the variable that names it, so the directory outlives that setting.
  const testsupport::TempDir dir;
  const ScopedEnv dump("NIGHTLOOM_DIAG_DUMP", dir.path().c_str());
  const ScopedEnv only("NIGHTLOOM_DIAG_DUMP_STAGES", "halo, end");
  ImageBuf mono(3, 2, 1);
  for (std::size_t i = 0; i < 6; ++i) mono.data[i] = static_cast<float>(i);
  pipeline::stage_checkpoint(mono, "tighten");  // not in the list: no dump
  pipeline::stage_checkpoint(mono, "halo");
  pipeline::stage_checkpoint(mono, "end");

  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename());
  // A directory is listed in no particular order. The names begin with the counter, so sorting
  // restores the order in which they were written.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // The counter is process-wide: the two names carry consecutive values.
  const int first = std::stoi(names[0].substr(0, 3));
  EXPECT_EQ(names[0], pipeline::dump_file_name(first, "halo", mono));
  EXPECT_EQ(names[1], pipeline::dump_file_name(first + 1, "end", mono));
  EXPECT_EQ(pipeline::dump_file_name(3, "halo", mono), "003_halo_3x2x1.f32");

  std::ifstream in(dir.path() / names[0], std::ios::binary);
  std::vector<float> back(6);
  in.read(reinterpret_cast<char*>(back.data()), 6 * sizeof(float));
  EXPECT_EQ(back, static_cast<std::vector<float>>(mono.data));
  // Six floats of 4 bytes make 24, so the file holds the samples alone, with no header; the
  // dimensions are in its name.
  EXPECT_EQ(std::filesystem::file_size(dir.path() / names[0]), 24u);
}

}  // namespace
}  // namespace nightloom
