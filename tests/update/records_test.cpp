/*
 * Checks the files that carry update state from one run to the next. A staged release is a pair,
 * update.bin and pending.json, which stage_update writes and remove_pending_files clears together
 * with partial files. A failed launch is reported through launch-failed.json, which disappears
 * when it is read. Tests that write do so in a fresh temporary folder, so none depends on another.
 */
#include <gtest/gtest.h>

#include "update/records.hpp"
#include "update/update_fixture.hpp"

namespace nightloom::update {
namespace {

using testsupport::read_file_bytes;
using testsupport::TempFolder;
using testsupport::write_file_bytes;

// The environment is passed in, so the process's own variables stay unchanged. The test needs a
// machine without a /nowhere folder.
TEST(UpdateRecords, UpdateFolderLivesInTheDataFolderWithoutTouchingIt) {
  const auto dir = update_dir(testsupport::fixed_env({{"NIGHTLOOM_DATA_DIR", "/nowhere/data"}}));
  ASSERT_TRUE(dir);
  EXPECT_EQ(*dir, std::filesystem::path("/nowhere/data/update"));
  EXPECT_FALSE(std::filesystem::exists("/nowhere"));
}

TEST(UpdateRecords, StagingWritesBothFilesAndNullForNoDate) {
  TempFolder t;
  // Neither "a" nor "update" exists yet, so staging has to create the parents too.
  const auto dir = t.path() / "a" / "update";
  ASSERT_TRUE(stage_update(dir, Pending{"1.2.3", "c2ln", std::nullopt}, "archive bytes"));
  EXPECT_EQ(read_file_bytes(dir / "update.bin"), "archive bytes");
  // Compares the exact text, which fixes the key order, the lack of spaces and an explicit null
  // for a missing date.
  EXPECT_EQ(read_file_bytes(dir / "pending.json"), R"({"version":"1.2.3","signature":"c2ln","date":null})");
  EXPECT_FALSE(std::filesystem::exists(dir / "update.bin.part"));
  ASSERT_TRUE(stage_update(dir, Pending{"1.2.4", "eA==", "2026-12-01"}, "newer"));
  EXPECT_EQ(read_file_bytes(dir / "pending.json"), R"({"version":"1.2.4","signature":"eA==","date":"2026-12-01"})");
  EXPECT_EQ(read_file_bytes(dir / "update.bin"), "newer");
}

TEST(UpdateRecords, AStagingThatStopsEarlyLeavesNothingPending) {
  TempFolder t;
  const auto dir = t.path();
  ASSERT_TRUE(stage_update(dir, Pending{"1.2.3", "s", std::nullopt}, "old"));
  // pending.json cannot be written: a folder stands where its part goes.
  std::filesystem::create_directory(dir / "pending.json.part");
  // The old pending.json goes before the new archive is put in place, and the new record comes
  // last. Stopping in between leaves new bytes with no record, never new bytes beside the old
  // version's signature.
  const auto failed = stage_update(dir, Pending{"1.2.4", "s", std::nullopt}, "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EISDIR);
  EXPECT_EQ(failed.error().message(), "Is a directory (os error 21)");
  EXPECT_FALSE(std::filesystem::exists(dir / "pending.json"));
  EXPECT_EQ(read_file_bytes(dir / "update.bin"), "new");
}

TEST(UpdateRecords, RemovingPendingFilesIgnoresWhatIsMissing) {
  TempFolder t;
  remove_pending_files(t.path() / "missing");
  ASSERT_TRUE(stage_update(t.path(), Pending{"1.2.3", "s", std::nullopt}, "x"));
  // An interrupted write can leave this behind, so clearing must cover partial files as well as
  // finished ones.
  write_file_bytes(t.path() / "update.bin.part", "partial");
  remove_pending_files(t.path());
  EXPECT_TRUE(std::filesystem::is_empty(t.path()));
}

TEST(UpdateRecords, LaunchFailureIsReadOnceAndStrictly) {
  struct Case { const char* text; std::optional<LaunchFailure> want; };
  // Unknown keys and any key order are accepted, while a missing key, a repeated key, a wrong type
  // or text after the object rejects the whole record.
  const Case cases[] = {
      {R"({"version":"1.0.1","code":"other","message":"m"})", LaunchFailure{"1.0.1", "other", "m"}},
      {R"({"extra":1,"message":"m","code":"read_only","version":"2.0.0"})", LaunchFailure{"2.0.0", "read_only", "m"}},
      {R"({"version":"1.0.1","message":"m"})", std::nullopt},                       // no code
      {R"({"version":"1.0.1","code":"other","message":"m","code":"x"})", std::nullopt},  // repeated key
      {R"({"version":1,"code":"other","message":"m"})", std::nullopt},              // wrong type
      {R"({"version":"1","code":"other","message":"m"} x)", std::nullopt},          // trailing text
  };
  for (const auto& c : cases) {
    TempFolder t;
    write_file_bytes(t.path() / "launch-failed.json", c.text);
    const auto got = read_launch_failure(t.path());
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(got->version, c.want->version);
      EXPECT_EQ(got->code, c.want->code);
      EXPECT_EQ(got->message, c.want->message);
    }
    // The file goes even when its content was rejected, so a malformed report cannot come back at
    // each start.
    EXPECT_FALSE(std::filesystem::exists(t.path() / "launch-failed.json")) << c.text;
    EXPECT_FALSE(read_launch_failure(t.path()));
  }
}

TEST(UpdateRecords, WrittenLaunchFailureIsCompactAndCreatesTheFolder) {
  TempFolder t;
  write_launch_failure(t.path() / "u", LaunchFailure{"1.0.1", "other", "it \"broke\""});
  // The quotes in the message must be escaped, or the strict reader would reject the report.
  EXPECT_EQ(read_file_bytes(t.path() / "u" / "launch-failed.json"),
            R"({"version":"1.0.1","code":"other","message":"it \"broke\""})");
}

// A date may be absent or null, but a value of another type spoils the record. The last input is
// valid JSON but not an object.
TEST(UpdateRecords, PendingRecordNeedsVersionAndSignature) {
  EXPECT_TRUE(parse_pending(R"({"version":"1.0.0","signature":"s"})"));
  EXPECT_TRUE(parse_pending(R"({"version":"1.0.0","signature":"s","date":null})"));
  EXPECT_FALSE(parse_pending(R"({"version":"1.0.0"})"));
  EXPECT_FALSE(parse_pending(R"({"version":"1.0.0","signature":"s","date":5})"));
  EXPECT_FALSE(parse_pending(R"([1])"));
}

}  // namespace
}  // namespace nightloom::update
