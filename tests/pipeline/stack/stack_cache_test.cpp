/*
 * Checks how a stacking run is sized and where its cache lives. Memory and core counts become a
 * batch size, and disk figures choose between a cache and streaming passes. Both choices are
 * checked together with the sentences a user reads. The folder tests then open real directories
 * below a temporary one, reached through an injected environment lookup, so the machine's own
 * settings play no part. The last test shrinks a cache back to its first frame.
 */
#include "pipeline/stack/stack_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {
namespace fs = std::filesystem;

// The path is captured by value, so the lookup stays valid after the argument is gone. Other
// variable names read as unset.
EnvLookup tmp_env(const fs::path& dir) {
  return [dir](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_TMP_DIR") return dir.string();
    return std::nullopt;
  };
}

TEST(StackCache, WorkingSetFromTheMachineFacts) {
  // 72,000,000 samples. At 4 bytes each that is the 288 MB in the note, and at 20 bytes each in
  // flight it is 1.44 GB a frame.
  const std::uint64_t samples = 6000ull * 4000ull * 3ull;
  MemoryStatus sixteen;
  sixteen.total_bytes = 16'000'000'000ull;
  const auto set = size_working_set(samples, sixteen, 8);
  // 40% of the 16 GB total. 6.4 / 1.44 is 4.4, rounded down to 4 frames, which is below the cap
  // for 8 cores.
  EXPECT_EQ(set.budget_bytes, 6'400'000'000ull);
  EXPECT_EQ(samples * bytes_per_sample_in_flight, 1'440'000'000ull);
  EXPECT_EQ(set.batch, 4u);
  // The need is 30 packed files of 80 MB, 2.4 GB. Unpacked 16-bit codes would take 72,000,000 x 2
  // x 30 bytes, the 4.3 GB in the note.
  ScratchSpace space{true, 500'000'000'000ull, 30ull * 80'000'000ull};
  EXPECT_EQ(working_set_note(set, samples, false, space, 30),
            "Working set: 4 frames of 288 MB at a time on 8 cores with 16 GB of memory; cache on disk (2.4 GB of "
            "500.0 GB free needed for 30 frames, packed from 4.3 GB of 16-bit codes).");
  // One or two processors: a thread cap of 2.
  EXPECT_EQ(size_working_set(samples, sixteen, 1).batch, 2u);
  EXPECT_EQ(size_working_set(samples, sixteen, 2).batch, 2u);
  // Unknown memory never shrinks the batch below the thread cap.
  EXPECT_EQ(size_working_set(samples, MemoryStatus{}, 6).batch, 6u);
  // The thread cap itself stops at 8, however many cores there are.
  EXPECT_EQ(size_working_set(samples, MemoryStatus{}, 64).batch, 8u);
  // Half the available memory when that is smaller; at least 1.
  MemoryStatus tight = sixteen;
  // Half of 2 GB is below 40% of 16 GB, so it sets the budget. 1.0 / 1.44 rounds down to 0, which
  // is raised to 1 so that work can go on.
  tight.available_bytes = 2'000'000'000ull;
  const auto small = size_working_set(samples, tight, 8);
  EXPECT_EQ(small.budget_bytes, 1'000'000'000ull);
  EXPECT_EQ(small.batch, 1u);
  // With free space unknown the note gives the need alone, without an "of ... free" part.
  EXPECT_EQ(working_set_note(small, samples, true, ScratchSpace{false, 0, 2'400'000'000ull}, 30),
            "Working set: 1 frame of 288 MB at a time on 8 cores with 16 GB of memory (2.0 GB free at the start); "
            "cache not used (2.4 GB needed for 30 frames, packed from 4.3 GB of 16-bit codes).");
}

TEST(StackCache, StreamingDecision) {
  // 100 MB would fit into these 537 MB, yet the automatic choice is streaming, so the decision
  // asks for more room than the bare estimate.
  const std::uint64_t half_gib = 536'870'912ull;
  const ScratchSpace short_disk{true, half_gib, 100'000'000ull};
  const std::string warning =
      "Not enough free disk space for the processing cache (0.1 GB of scratch space needed, 0.5 GB free), so the "
      "frames were integrated in memory-only passes instead. Every frame was kept; processing took longer.";
  const auto automatic = decide_streaming(std::nullopt, short_disk);
  EXPECT_TRUE(automatic.streaming);
  EXPECT_EQ(automatic.warning, warning);
  EXPECT_EQ(automatic.note, "Integrating without a cache, in streaming passes.");
  // An explicit choice wins over the disk check in both directions, and then there is no warning,
  // since nothing was decided on the user's behalf.
  const auto refused = decide_streaming(false, short_disk);
  EXPECT_FALSE(refused.streaming);
  EXPECT_FALSE(refused.warning.has_value());
  const auto asked = decide_streaming(true, ScratchSpace{true, 900'000'000'000ull, 1});
  EXPECT_TRUE(asked.streaming);
  EXPECT_FALSE(asked.warning.has_value());
  // Unknown free space never forces streaming.
  EXPECT_FALSE(decide_streaming(std::nullopt, ScratchSpace{false, 0, 1ull << 40}).streaming);
  EXPECT_EQ(describe_scratch_need(ScratchSpace{false, 0, 2'450'000'000ull}), "2.5 GB of scratch space needed");
  EXPECT_EQ(disk_ran_short_note(7, 30, 812'000'000ull),
            "The disk ran short as the processing cache grew (7 of 30 frames cached, 0.8 GB); the cache was dropped "
            "and the frames were integrated in streaming passes instead.");
  // An estimate of 0 becomes 1 byte; otherwise 5% is added, so 1000 gives 1050.
  EXPECT_EQ(per_frame_estimate(0), 1u);
  EXPECT_EQ(per_frame_estimate(1000), 1050u);
  // The whole text must be a number: a leading plus is accepted, but trailing letters or a minus
  // sign give no value.
  EXPECT_EQ(parse_count(std::string("+12")), 12u);
  EXPECT_FALSE(parse_count(std::string("12x")).has_value());
  EXPECT_FALSE(parse_count(std::string("-1")).has_value());
  EXPECT_FALSE(parse_count(std::nullopt).has_value());
}

TEST(StackCache, FolderIsPrivateFreshAndRemovedByItsGuard) {
  testsupport::TempDir dir;
  const fs::path temp = dir.path() / "tmp";
  // The temporary folder does not exist yet, so opening the cache has to create it too. The four
  // characters "/../" become four underscores, which keeps the session id from naming a path
  // outside that folder.
  auto folder = open_processing_cache_folder(tmp_env(temp), "ab/../cd");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->filename(), "session_ab____cd");
  EXPECT_EQ(folder->parent_path(), temp);
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: owner access alone, for the
  // folder and its parent.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::stat(temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  {
    // A leftover of ours is replaced by an empty folder.
    std::ofstream(*folder / "frame_0001.nlc") << "old";
    // The same id gives the same path, which is why the check on the first folder after this block
    // also covers this one.
    auto again = open_processing_cache_folder(tmp_env(temp), "ab/../cd");
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(fs::is_empty(*again));
    // The guard's destructor runs at the end of the block and must remove the folder with the file
    // still inside it.
    CacheFolderGuard guard(*again);
    std::ofstream(*again / "frame_0000.nlc") << "x";
  }
  EXPECT_FALSE(fs::exists(*folder));
  // A link planted at the cache's place is refused and left alone.
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directory(elsewhere);
  fs::create_directory_symlink(elsewhere, temp / "session_s1");
  const auto linked = open_processing_cache_folder(tmp_env(temp), "s1");
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(linked.error(), "Could not open the processing cache: " + (temp / "session_s1").string() + " is a link");
  EXPECT_TRUE(fs::exists(elsewhere));
  // A temporary folder that is itself a link is refused.
  const fs::path link_temp = dir.path() / "linktmp";
  fs::create_directory_symlink(elsewhere, link_temp);
  const auto bad = open_processing_cache_folder(tmp_env(link_temp), "s2");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "Could not open the processing cache: The temporary folder " + link_temp.string() +
                             " cannot be used: it is a link.");
}

TEST(StackCache, DroppingCachedFramesKeepsTheReference) {
  testsupport::TempDir dir;
  stack::ProcessingCache cache;
  cache.folder = dir.path();
  for (int i = 0; i < 3; ++i) {
    const fs::path f = dir.path() / ("frame_" + std::to_string(i));
    std::ofstream(f) << std::string(static_cast<std::size_t>(10 * (i + 1)), 'x');
    cache.frame_files.push_back(f);
    cache.weights.push_back(1.0f);
  }
  // These totals are set by hand to match the files of 10, 20 and 30 bytes. After the drop both
  // must come down to 10, the size of the first file, or later size checks would count deleted
  // frames.
  cache.total_bytes = 60;
  cache.largest_file = 30;
  drop_cached_frames(cache);
  EXPECT_EQ(cache.frame_files.size(), 1u);
  EXPECT_EQ(cache.weights.size(), 1u);
  EXPECT_EQ(cache.total_bytes, 10u);
  EXPECT_EQ(cache.largest_file, 10u);
  EXPECT_TRUE(fs::exists(dir.path() / "frame_0"));
  EXPECT_FALSE(fs::exists(dir.path() / "frame_1"));
  EXPECT_FALSE(fs::exists(dir.path() / "frame_2"));
}

}  // namespace
}  // namespace nightloom::pipeline
