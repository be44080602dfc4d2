// The start-up installation, run for real: a copy of the start-up helper
// (the program's start-up step with the tests' key built in) sits in a
// portable install, a release is staged, and the helper is started.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update/records.hpp"
#include "update/update_commands.hpp"
#include "update/update_fixture.hpp"

namespace nightloom::update {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

class StartupInstall : public ::testing::Test {
 protected:
  StartupInstall() {
    make_install(install, NIGHTLOOM_VERSION, read_file_bytes(NIGHTLOOM_UPDATE_STARTUP_HELPER));
  }

  void stage(const std::string& version, const std::string& program) {
    const auto bytes = make_tar_gz(package_entries(version, program));
    const auto sig = minisign(key, bytes, release_comment(version), false, t.path() / "sig");
    ASSERT_TRUE(stage_update(data / "update", Pending{version, sig, std::nullopt}, bytes));
  }

  /// Runs the installed program with two arguments and waits for it.
  int start() {
    const pid_t child = ::fork();
    if (child == 0) {
      ::setenv("NIGHTLOOM_DATA_DIR", data.c_str(), 1);
      ::setenv("NIGHTLOOM_TEST_WENT_ON", went_on.c_str(), 1);
      ::setenv("NIGHTLOOM_TEST_RECORD", record.c_str(), 1);
      ::unsetenv(kReplacedVariable);
      const std::string program = (install / "bin" / "nightloom").string();
      ::execl(program.c_str(), program.c_str(), "--serve", "two words", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  [[nodiscard]] std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path());
    return out;
  }

  TempFolder t;
  SigningKey key = build_key();
  fs::path install = t.path() / "portable";
  fs::path data = t.path() / "data";
  fs::path went_on = t.path() / "went-on.txt";
  fs::path record = t.path() / "record.txt";
};

TEST_F(StartupInstall, NothingStagedGoesOn) {
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(read_file_bytes(went_on), fmt::format("went on {} --serve two words\n", NIGHTLOOM_VERSION));
}

TEST_F(StartupInstall, TheNewProgramRunsWithOurArgumentsBeforeAnythingElse) {
  // The new program records its arguments and the folder of the old install.
  stage("99.0.0", "#!/bin/sh\nprintf '%s|' \"$@\" \"$NIGHTLOOM_UPDATE_REPLACED\" > \"$NIGHTLOOM_TEST_RECORD\"\n");
  EXPECT_EQ(start(), 0);
  EXPECT_FALSE(fs::exists(went_on));  // the old program's start-up did not go on
  const auto recorded = read_file_bytes(record);
  const auto old_folder = recorded.substr(recorded.rfind('|', recorded.size() - 2) + 1);
  EXPECT_EQ(recorded, "--serve|two words|" + old_folder);
  EXPECT_EQ(read_file_bytes(install / "nightloom-install"), marker_text("99.0.0"));
  EXPECT_FALSE(fs::exists(data / "update" / "pending.json"));
  EXPECT_FALSE(fs::exists(data / "update" / "update.bin"));
  // The old install waits in the named folder for the new program to remove it.
  const fs::path old_install = fs::path(old_folder.substr(0, old_folder.size() - 1)) / "new";
  EXPECT_EQ(read_file_bytes(old_install / "nightloom-install"), marker_text(NIGHTLOOM_VERSION));
}

TEST_F(StartupInstall, TheNewProgramRemovesTheOldInstallWithoutFollowingLinks) {
  // The new release is the helper itself (a newer version by its marker).
  stage("99.0.0", read_file_bytes(NIGHTLOOM_UPDATE_STARTUP_HELPER));
  // Something the old install links to outside must survive its removal.
  const fs::path outside = t.path() / "outside";
  fs::create_directories(outside);
  write_file_bytes(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, install / "linked");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(read_file_bytes(went_on), fmt::format("went on {} --serve two words\n", NIGHTLOOM_VERSION));
  EXPECT_EQ(read_file_bytes(install / "nightloom-install"), marker_text("99.0.0"));
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(read_file_bytes(outside / "keep.txt"), "keep");
}

TEST_F(StartupInstall, AProgramThatCannotStartIsRolledBackAndReportedOnce) {
  const auto before = tree_snapshot(install);
  stage("99.0.0", "\x7f" "ELF but not really a program");
  EXPECT_EQ(start(), 0);
  EXPECT_EQ(read_file_bytes(went_on), fmt::format("went on {} --serve two words\n", NIGHTLOOM_VERSION));
  EXPECT_EQ(tree_snapshot(install), before);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(data / "update" / "pending.json"));

  auto env = std::make_shared<UpdateEnvironment>();
  env->update_dir = data / "update";
  CommandHandlers h;
  add_update_commands(h, env);
  const auto once = h.at("update_launch_failure")(CommandServices{}, CommandArgs{});
  EXPECT_EQ(json::dump(*once),
            json::dump(Json{{"version", "99.0.0"},
                            {"code", "other"},
                            {"message", not_started_message("99.0.0", SystemError{ENOEXEC})}}));
  EXPECT_EQ(*h.at("update_launch_failure")(CommandServices{}, CommandArgs{}), Json(nullptr));
}

TEST_F(StartupInstall, AStagingNoNewerOrBadlySignedIsDroppedSilently) {
  for (const std::string& version : {std::string(NIGHTLOOM_VERSION), std::string("99.0.0")}) {
    stage(version, "#!/bin/sh\n");
    if (version == "99.0.0") write_file_bytes(data / "update" / "update.bin", "tampered");
    fs::remove(went_on);
    EXPECT_EQ(start(), 0);
    EXPECT_TRUE(fs::exists(went_on));
    EXPECT_FALSE(fs::exists(data / "update" / "pending.json"));
    EXPECT_FALSE(fs::exists(data / "update" / "launch-failed.json"));
    EXPECT_EQ(read_file_bytes(install / "nightloom-install"), marker_text(NIGHTLOOM_VERSION));
  }
}

}  // namespace
}  // namespace nightloom::update
