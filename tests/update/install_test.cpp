/*
 * Replaces a portable install on real temporary folders, starting from packages built in memory
 * and ending with the old copy discarded or restored. The fixture puts version 1.0.0 inside a
 * temporary folder, so stray files or escapes from an archive show up beside it. A successful
 * install_bundle returns a record that goes to discard_previous or roll_back; until then the old
 * install stays on disk. Refusals are checked by comparing tree snapshots from before and after.
 * The later tests cover missing permissions, the removal of old folders, and which staged releases
 * are accepted.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "update/install.hpp"
#include "update/unpack.hpp"
#include "update/update_fixture.hpp"
#include <fcntl.h>

namespace nightloom::update {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Gives the same writable answer for every path, so results do not depend on how the temporary
// folder is mounted. The read-only test builds the same value with only the last field turned to
// true.
MachineProbe writable_probe() {
  MachineProbe p;
  p.volume_stats = [](const std::string&) { return std::optional<VolumeStats>(VolumeStats{1, 4096, false}); };
  return p;
}

// Each test gets its own 1.0.0 install whose program file holds "old program", the text later
// checks look for to prove the old copy is intact.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override { make_install(install, "1.0.0"); }
  // Looks only at direct children of the temporary folder, because the installer puts its working
  // folders beside the install and not inside it.
  [[nodiscard]] std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(t.path()))
      if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path());
    return out;
  }
  // Must stay declared before install, whose initializer calls t.path(); members are initialized
  // in declaration order.
  TempFolder t;
  fs::path install = t.path() / "nightloom-portable";
};

TEST_F(InstallTest, FindsThePortableInstallOnlyByItsMarker) {
  EXPECT_EQ(install_folder_of(install / "bin" / "nightloom"), install);
  EXPECT_FALSE(install_folder_of("/usr/bin/nightloom"));
  // The program path stays the same and only the marker goes, so the changed answer below can come
  // from nothing else.
  fs::remove(install / std::string(kMarkerFile));
  EXPECT_FALSE(install_folder_of(install / "bin" / "nightloom"));
}

TEST_F(InstallTest, ReplacesTheInstallAndLeavesNoTemporaryFolder) {
  const auto bytes = make_tar_gz(package_entries("1.1.0", "new program"));
  auto swapped = install_bundle(install, bytes, "1.1.0", writable_probe());
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(read_file_bytes(install / "bin" / "nightloom"), "new program");
  EXPECT_EQ(read_file_bytes(install / "share" / "readme.txt"), "hello 1.1.0\n");
  // read_symlink returns the stored text without resolving it, so this fails if unpacking rewrites
  // the relative target, even to an equivalent absolute path.
  EXPECT_EQ(fs::read_symlink(install / "share" / "current"), "../bin/nightloom");
  EXPECT_EQ(fs::status(install / "bin" / "nightloom").permissions() & fs::perms::all, fs::perms(0755));
  // Until discarded, the previous install waits beside, whole.
  EXPECT_EQ(read_file_bytes(swapped->old / "bin" / "nightloom"), "old program");
  discard_previous(*swapped);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, RollingBackRestoresThePreviousInstall) {
  const auto before = tree_snapshot(install);
  auto swapped = install_bundle(install, make_tar_gz(package_entries("1.1.0", "new")), "1.1.0", writable_probe());
  ASSERT_TRUE(swapped);
  ASSERT_TRUE(roll_back(*swapped));
  EXPECT_EQ(tree_snapshot(install), before);
  // The snapshot above covers only the install itself, so a forgotten folder beside it needs this
  // separate check.
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(InstallTest, HostileOrWrongPackagesLeaveTheInstallUntouched) {
  const auto good = package_entries("1.1.0", "new");
  // Appends the bad entries after a complete valid package. Without them the package would
  // install, and by the time they are reached earlier entries have already been read, so a refusal
  // must also clean up.
  const auto with = [&](std::vector<TarEntry> extra) {
    auto all = good;
    all.insert(all.end(), extra.begin(), extra.end());
    return make_tar_gz(all);
  };
  // The target is a file inside the package itself, which shows that hard links are refused for
  // their type and not for where they lead.
  TarEntry hard{"nightloom/bin/again", TarEntry::Type::hardlink, "nightloom/bin/nightloom"};
  TarEntry device{"nightloom/null", TarEntry::Type::device, ""};
  TarEntry fifo{"nightloom/pipe", TarEntry::Type::fifo, ""};
  // An empty message means that only the "damaged" prefix is compared. The version is the one
  // asked of install_bundle, so "wrong version" offers a good 1.1.0 package while asking for
  // 1.2.0.
  struct Case { std::string name; std::string bytes; std::string message; std::string version = "1.1.0"; };
  // Link targets are judged from the folder holding the link. For nightloom/share/l, "x/../../.."
  // goes down to share/x, back to share, up to the package root and then out of it, so it is
  // refused. A link with ".." that stays inside is fine: the good package carries share/current
  // pointing to ../bin/nightloom. In "write through own link" the link is harmless, and the entry
  // that passes through it is the one named.
  const Case cases[] = {
      {"dot-dot", with({file_entry("nightloom/../escape", "x")}),
       "the update archive holds an unsafe path: nightloom/../escape"},
      {"link out", with({link_entry("nightloom/out", "../../..")}),
       "the update archive holds an unsafe path: nightloom/out"},
      {"absolute link", with({link_entry("nightloom/etc", "/etc")}),
       "the update archive holds an unsafe path: nightloom/etc"},
      {"write through own link", with({link_entry("nightloom/up", "share"), file_entry("nightloom/up/x", "x")}),
       "the update archive holds an unsafe path: nightloom/up/x"},
      {"link dot-dot after a name", with({link_entry("nightloom/share/l", "x/../../..")}),
       "the update archive holds an unsafe path: nightloom/share/l"},
      {"hard link", with({hard}), "the update archive holds an unsafe path: nightloom/bin/again"},
      {"device", with({device}), "the update archive holds an unsafe path: nightloom/null"},
      {"fifo", with({fifo}), "the update archive holds an unsafe path: nightloom/pipe"},
      {"duplicate file", with({file_entry("nightloom/bin/nightloom", "again", 0755)}),
       "File exists (os error 17)"},
      {"not gzip", make_tar_gz(good, false), "the update archive is not gzip-compressed"},
      {"truncated", make_tar_gz(good).substr(0, 200), ""},
      {"wrong version", make_tar_gz(good), "The update package does not hold Nightloom 1.2.0.", "1.2.0"},
      {"no program", make_tar_gz({file_entry("n/nightloom-install", marker_text("1.1.0"))}),
       "The update package does not hold Nightloom 1.1.0."},
      {"program not executable",
       make_tar_gz({file_entry("n/nightloom-install", marker_text("1.1.0")), file_entry("n/bin/nightloom", "x", 0644)}),
       "The update package does not hold Nightloom 1.1.0."},
  };
  // Taken of the whole temporary folder, not just the install, so files written beside it count as
  // changes. One snapshot serves all cases because each refusal must leave the state it found.
  const auto before = tree_snapshot(t.path());
  for (const auto& c : cases) {
    const auto r = install_bundle(install, c.bytes, c.version, writable_probe());
    ASSERT_FALSE(r) << c.name;
    if (!c.message.empty()) EXPECT_EQ(r.error().message(), c.message) << c.name;
    else EXPECT_TRUE(r.error().message().starts_with("the update archive is damaged")) << r.error().message();
    EXPECT_EQ(r.error().code(), "other") << c.name;
    EXPECT_EQ(tree_snapshot(t.path()), before) << c.name;  // no temporary folder, nothing outside
  }
  EXPECT_FALSE(fs::exists(t.path() / "escape"));
}

TEST_F(InstallTest, UnpackingStopsAtTheSizeLimit) {
  // Each file is 1048576 bytes and the limit is 1048586, so the first fits and the second crosses
  // it. The limit therefore counts the running total, not single files. The zeros compress to very
  // little, so it must also count unpacked bytes and not the archive's size.
  const auto bytes = make_tar_gz({file_entry("n/a", std::string(1u << 20, '\0')), file_entry("n/b", std::string(1u << 20, '\0'))});
  TempFolder dest;
  // Unpacking works from an open folder descriptor. It is closed before the ASSERT below, which
  // would return from the test and leak it.
  const int fd = ::open(dest.path().c_str(), O_RDONLY | O_DIRECTORY);
  const auto r = unpack_archive(bytes, fd, UnpackLimits{(1u << 20) + 10, 100});
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the update archive unpacks to more than 1048586 bytes");
}

TEST_F(InstallTest, EntryPathsLoseTheirFirstComponentOnly) {
  // The first component is dropped whatever it is: the empty one before "/nightloom-install",
  // "top", and "x". Empty and "." parts are skipped as well, so "x/./bin//extra" lands in
  // bin/extra. Mode 0700 is enough for the program to count as executable, unlike the 0644 refused
  // above.
  const auto bytes = make_tar_gz({file_entry("/nightloom-install", marker_text("1.1.0")),
                                  file_entry("top/bin/nightloom", "p", 0700), file_entry("x/./bin//extra", "e")});
  auto swapped = install_bundle(install, bytes, "1.1.0", writable_probe());
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(read_file_bytes(install / "nightloom-install"), marker_text("1.1.0"));
  EXPECT_EQ(read_file_bytes(install / "bin" / "extra"), "e");
  discard_previous(*swapped);
}

TEST_F(InstallTest, ReadOnlyPlacesAndSystemInstallsAreRefusedBeforeWriting) {
  MachineProbe read_only;
  read_only.volume_stats = [](const std::string&) { return std::optional<VolumeStats>(VolumeStats{1, 4096, true}); };
  const auto before = tree_snapshot(t.path());
  // The package is valid and matches the version, so the probe's read-only answer is the only
  // reason left to refuse.
  const auto r = install_bundle(install, make_tar_gz(package_entries("1.1.0", "n")), "1.1.0", read_only);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "read_only");
  EXPECT_EQ(r.error().message(), "Nightloom is running from a read-only place: " + install.string());
  EXPECT_EQ(tree_snapshot(t.path()), before);
  // The probe reports a writable volume, yet "/" still counts as read-only, so the volume flag is
  // not the only thing that decides.
  EXPECT_TRUE(is_read_only_location("/", writable_probe()));
  // Built directly, since no system install exists here. It shares the code "read_only" with the
  // case above, so only the message tells the two apart.
  const UpdateError system{UpdateError::Kind::system_install, "/usr/bin/nightloom"};
  EXPECT_EQ(system.code(), "read_only");
  EXPECT_EQ(system.message(),
            "Nightloom was installed by the system, not as a portable folder, so it cannot update itself: "
            "/usr/bin/nightloom.");
}

TEST_F(InstallTest, NoPermissionIsReportedNotEscalated) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  // Lets the other user enter and list the folder but not write to it, so the failure comes from
  // the write and not from reaching the install.
  fs::permissions(t.path(), fs::perms(0755));
  const auto bytes = make_tar_gz(package_entries("1.1.0", "n"));
  // A failed expectation in the child would not count in this process, so the child sends its
  // outcome back as text.
  int pipe_fd[2];
  ASSERT_EQ(::pipe(pipe_fd), 0);
  const pid_t child = ::fork();
  // The group is changed before the user, because after giving up root the process could no longer
  // change it. _exit skips the destructors of the objects copied by fork, which belong to the
  // parent.
  if (child == 0) {
    // As nobody, the folder beside the install cannot be written.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
    const auto r = install_bundle(install, bytes, "1.1.0", writable_probe());
    const std::string msg = r ? "installed" : r.error().code() + "|" + r.error().message();
    (void)!::write(pipe_fd[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipe_fd[1]);
  std::string got(512, '\0');
  // The parent has closed its own write end, so a child that dies without writing ends this read
  // with 0 instead of blocking it forever.
  const auto n = ::read(pipe_fd[0], got.data(), got.size());
  // An error (-1) or an early end (0) becomes an empty string, which fails the comparison below;
  // casting -1 would ask for an enormous size.
  got.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  ::close(pipe_fd[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(got, "other|no permission to write beside " + t.path().string());
  EXPECT_EQ(read_file_bytes(install / "bin" / "nightloom"), "old program");
}

// The previous install is removed by the installer run with an
// administrator's approval, whose subfolders a user may own: a link that
// takes a folder's place between the look and the removal must not carry
// the mode change to its target.
TEST_F(InstallTest, ALinkInPlaceOfAnOldFolderKeepsItsTargetsMode) {
  const fs::path outside = t.path() / "outside";
  fs::create_directories(outside);
  write_file_bytes(outside / "keep", "k");
  // Without write permission, any mode change that followed the link to make the folder removable
  // would show in the check below.
  fs::permissions(outside, fs::perms(0555));
  const fs::path old = t.path() / "old";
  fs::create_directories(old);
  fs::create_directory_symlink(outside, old / "sub");
  const int fd = ::open(old.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // "sub" was a folder when the folder was listed; now it is a link.
  remove_folder_entry(fd, "sub");
  ::close(fd);
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_TRUE(fs::exists(outside / "keep"));
  // symlink_status looks at the link itself; a plain exists would follow it and report on the
  // target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(old / "sub"))) << "the link itself goes";
  // Gives back write permission so that the folder can be emptied by an owner who is not root.
  fs::permissions(outside, fs::perms(0755));
}

// Without root, a folder that its package left unreadable is still emptied.
TEST_F(InstallTest, AnUnreadableOldFolderIsStillEmptiedWithoutRoot) {
  const fs::path home = t.path() / "home";
  fs::create_directories(home);
  // Root passes mode bits unhindered, which would make the test prove nothing. So a root run hands
  // this folder to another user and the child becomes that user.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    fs::permissions(t.path(), fs::perms(0755));
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  }
  const pid_t child = ::fork();
  if (child == 0) {
    if (as_root && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) ::_exit(3);
    const fs::path old = home / "old";
    const fs::path locked = old / "share" / "locked";
    std::error_code ec;
    fs::create_directories(locked / "deeper", ec);
    if (ec) ::_exit(4);
    write_file_bytes(locked / "deeper" / "file", "f");
    // The inner folder is locked first, since its path cannot be reached once the outer one has
    // mode 0. remove_tree then has to regain access level by level on its way down.
    if (::chmod((locked / "deeper").c_str(), 0) != 0 || ::chmod(locked.c_str(), 0) != 0) ::_exit(5);
    remove_tree(old);
    ::_exit(fs::exists(fs::symlink_status(old)) ? 1 : 0);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code, so this must hold before WEXITSTATUS means
  // anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the tree is still there; 3-5: the set-up failed";
}

TEST_F(InstallTest, StagedReleasesAreKeptOnlyWhenNewerAndSigned) {
  const auto key = build_key();
  const auto dir = t.path() / "update";
  const auto bytes = make_tar_gz(package_entries("1.1.0", "n"));
  const auto sig = minisign(key, bytes, release_comment("1.1.0"), false, t.path() / "sig");
  struct Case { std::string version; std::string signature; std::string key_text; bool kept; };
  // The running version is 1.0.0 in every case. The second case is refused because 1.0.0 is not
  // above itself, and "1.1" because a version needs three numbers.
  const Case cases[] = {
      {"1.1.0", sig, key.key_text(), true},
      {"1.0.0", sig, key.key_text(), false},        // not newer (and the signature names 1.1.0)
      {"1.1.0", sig, "", false},                    // no key in this build
      {"1.1.0", base64_of("junk"), key.key_text(), false},
      {"1.1", sig, key.key_text(), false},
  };
  for (const auto& c : cases) {
    // Staged again for every case, because a refusal deletes both files.
    ASSERT_TRUE(stage_update(dir, Pending{c.version, c.signature, std::nullopt}, bytes));
    const auto staged = read_pending_update(dir, c.key_text, "1.0.0");
    EXPECT_EQ(staged.has_value(), c.kept) << c.version;
    // Also shows that reading an accepted release does not use it up: both files remain for the
    // installation.
    EXPECT_EQ(fs::exists(dir / "pending.json"), c.kept) << c.version;
    EXPECT_EQ(fs::exists(dir / "update.bin"), c.kept) << c.version;
    if (staged) {
      EXPECT_EQ(staged->bytes, bytes);
    }
  }
  // No pending.json: nothing is removed.
  remove_pending_files(dir);
  write_file_bytes(dir / "update.bin", "leftover");
  EXPECT_FALSE(read_pending_update(dir, key.key_text(), "1.0.0"));
  EXPECT_TRUE(fs::exists(dir / "update.bin"));
}

}  // namespace
}  // namespace nightloom::update
