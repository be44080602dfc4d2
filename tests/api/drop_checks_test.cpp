/*
 * Checks what the program works out about dropped paths and stored sessions: the disk room a
 * session needs, the file kinds it cannot read, folders it may not list, and the sessions under a
 * root. Most tests call the functions directly on small trees built in temporary folders; the last
 * two send the same questions through a Dispatcher and compare the JSON replies. Several
 * expectations depend on /proc being mounted, since it stands for a pseudo file system that walks
 * must pass over. A WalkGuard is passed in where a test sets its own bound or asks afterwards what
 * was skipped.
 */
#include "api/drop_checks.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "lib/blocking_pool.hpp"
#include "lib/dispatcher.hpp"
#include "pipeline/session_fixture.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::api {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using Counts = std::vector<std::pair<std::string, std::uint64_t>>;

// Leaves a one-byte file, with its parent folders made on the way. The content is no valid FITS or
// HEIC, so the tests that use it can only pass if files are told apart by name. The stream is a
// temporary, so the file is closed before the next statement.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// `selected` selected frames of 6248 x 4176 behind one unreadable frame.
Session disk_session(std::uint64_t selected, bool colour) {
  Session s;
  s.analysis.is_color = colour;
  // The unreadable frame sits at position 0, so the selected frames start at frames[1] and their
  // index equals their position. It carries no size and must add nothing to an estimate.
  SessionFrame broken;
  broken.error = "broken";
  s.analysis.frames.push_back(broken);
  for (std::uint64_t i = 0; i < selected; ++i) {
    SessionFrame f;
    f.index = i + 1;
    f.meta.width = 6248;
    f.meta.height = 4176;
    f.selected = true;
    s.analysis.frames.push_back(f);
  }
  return s;
}

TEST(DiskEstimate, ThePageExamples) {
  // Two bytes a pixel: 2 x 6248 x 4176 = 52183296 bytes a mono frame. Of 3 GiB available, 1 GiB is
  // held back, and the remaining 2147483648 bytes hold 41.15 frames, hence 41 affordable. A colour
  // session needs three times as much, six bytes a pixel.
  const std::uint64_t frame = 2ull * 6248 * 4176;
  const auto mono = estimate_disk(disk_session(100, false), 3 * kGiB);
  ASSERT_TRUE(mono.has_value());
  EXPECT_EQ(mono->required_bytes, 100 * frame);
  EXPECT_EQ(mono->affordable_frames, 41u);
  EXPECT_FALSE(mono->fits);
  EXPECT_EQ(json::dump(disk_estimate_json(*mono)),
            fmt::format(R"({{"requiredBytes":{},"availableBytes":{},"affordableFrames":41,"fits":false}})",
                        100 * frame, 3 * kGiB));
  EXPECT_EQ(estimate_disk(disk_session(100, true), 3 * kGiB)->required_bytes, 100ull * 6 * 6248 * 4176);

  // The smallest amount that fits: the frames plus the 1 GiB held back. Equality fits and one byte
  // less does not.
  const std::uint64_t exact = 100 * frame + kGiB;
  EXPECT_TRUE(estimate_disk(disk_session(100, false), exact)->fits);
  EXPECT_FALSE(estimate_disk(disk_session(100, false), exact - 1)->fits);
  // Less available than the part held back must give 0 frames; an unchecked unsigned subtraction
  // would wrap round to a huge count.
  EXPECT_EQ(estimate_disk(disk_session(100, false), kGiB - 1)->affordable_frames, 0u);

  // frames[1] is the only readable frame. With it deselected there is still an estimate, of 0
  // bytes, and exactly 1 GiB is enough for it.
  Session unselected = disk_session(1, false);
  unselected.analysis.frames[1].selected = false;
  const auto none = estimate_disk(unselected, kGiB);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->required_bytes, 0u);
  EXPECT_TRUE(none->fits);

  // When the free space is unknown the estimate does not stand in the way: availableBytes is null,
  // all 7 selected frames count as affordable, and fits is true.
  const auto unknown = estimate_disk(disk_session(7, false), std::nullopt);
  EXPECT_EQ(json::dump(disk_estimate_json(*unknown)),
            fmt::format(R"({{"requiredBytes":{},"availableBytes":null,"affordableFrames":7,"fits":true}})",
                        7 * frame));
  // With no readable frame at all there is no size to reckon from, so the answer is no estimate
  // rather than one of 0 bytes.
  Session unreadable;
  unreadable.analysis.frames.resize(1);
  unreadable.analysis.frames[0].error = "x";
  EXPECT_FALSE(estimate_disk(unreadable, 3 * kGiB).has_value());
}

TEST(UnsupportedTypes, CountsKindsNoReaderTakes) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  for (int i = 0; i < 30; ++i) touch(root / fmt::format("c{}.mov", i));
  // Extensions are counted without regard to case and across subfolders: 30 .mov here and 5 .MOV
  // below make the 35 expected.
  for (int i = 0; i < 5; ++i) touch(root / "more" / fmt::format("C{}.MOV", i));
  for (int i = 0; i < 3; ++i) touch(root / fmt::format("p{}.heic", i));
  // None of the next files may show up in the counts: the mp4, SER and FITS files, an extension
  // with a hyphen, one of nine characters, and a name with no extension.
  touch(root / "clip.mp4");
  touch(root / "planet.SER");
  touch(root / "l.fits");
  touch(root / "a.tar-gz");
  touch(root / "archive.tar123456");
  touch(root / "README");
  touch(root / "bad\xff.fit");  // a FITS file whose name is not UTF-8
  touch(root / ".secret.mov");                // hidden
  touch(root / "a" / "b" / "c" / "deep.xyz");  // depth 4
  touch(root / "a" / "b" / "shallow.xyz");     // depth 3
  // The largest count comes first, not the first name: mov 35, heic 3, xyz 1. The single xyz is
  // the file at depth 3; the one at depth 4 is out of reach.
  EXPECT_EQ(unsupported_types({root.string()}), (Counts{{"mov", 35}, {"heic", 3}, {"xyz", 1}}));
  // A dropped path is never hidden.
  EXPECT_EQ(unsupported_types({(root / ".secret.mov").string()}), (Counts{{"mov", 1}}));
}

TEST(UnsupportedTypes, TwelveKindsAtMostInByteOrder) {
  TempDir dir;
  std::vector<std::string> paths;
  // Thirteen kinds, qm down to qa, with one file each. All counts tie, so byte order decides: qa
  // to ql are kept and qm is the one cut.
  for (char c = 'm'; c >= 'a'; --c) {
    const fs::path p = dir.path() / fmt::format("f.q{}", c);
    touch(p);
    paths.push_back(p.string());
  }
  const Counts got = unsupported_types(paths);
  ASSERT_EQ(got.size(), 12u);
  EXPECT_EQ(got.front(), (std::pair<std::string, std::uint64_t>{"qa", 1}));
  EXPECT_EQ(got.back(), (std::pair<std::string, std::uint64_t>{"ql", 1}));
}

TEST(UnsupportedTypes, StopsAfterTwentyThousandItems) {
  TempDir dir;
  const fs::path root = dir.path() / "drop";
  fs::create_directories(root);
  // Ten files more than the limit, so the walk ends at its bound and not for want of files. The
  // folder uses up one item, which leaves the limit less one for the files.
  for (std::uint64_t i = 0; i < kUnsupportedScanLimit + 10; ++i) std::ofstream(root / fmt::format("{}.zz", i));
  // The folder itself is the first item taken.
  EXPECT_EQ(unsupported_types({root.string()}), (Counts{{"zz", kUnsupportedScanLimit - 1}}));
}

// Folders on pseudo file systems are not listed: eight links to /proc would
// otherwise use up the 20000 items before the second dropped folder is
// looked at.
TEST(UnsupportedTypes, PseudoFileSystemsAreNotListed) {
  TempDir dir;
  touch(dir.path() / "phone" / "IMG_1.heic");
  const fs::path links = dir.path() / "links";
  fs::create_directories(links);
  for (int i = 0; i < 8; ++i) fs::create_directory_symlink("/proc", links / fmt::format("proc{}", i));
  // The last dropped path is taken first.
  WalkGuard guard;
  // The links are passed last so that they are taken first; only then would a walk into /proc
  // starve the phone folder and lose the heic.
  EXPECT_EQ(unsupported_types({(dir.path() / "phone").string(), links.string()}, guard),
            (Counts{{"heic", 1}}));
  EXPECT_TRUE(guard.skipped_pseudo());
  EXPECT_TRUE(unsupported_types({"/proc"}).empty());
}

// Listing a folder the program may not read is refused. Root reads every
// folder, so under root the check runs in a child that has become an
// ordinary user.
TEST(FolderAccessRefused, ALockedFolderIsReported) {
  // Answers a bit mask instead of using test assertions, because a failure recorded in a forked
  // child would not reach the parent; 0 means that each case held. The folders are made inside the
  // check so that they belong to the user it runs as, who can then change their mode.
  auto check = [] {
    char pattern[] = "/tmp/nightloom-access-XXXXXX";
    const char* base = ::mkdtemp(pattern);
    if (base == nullptr) return 10;
    const fs::path locked = fs::path(base) / "locked";
    const fs::path open = fs::path(base) / "open";
    fs::create_directories(locked);
    fs::create_directories(open);
    std::ofstream(locked / "f.fits");
    ::chmod(locked.c_str(), 0);
    int code = 0;
    if (!folder_access_refused({open.string(), locked.string()})) code |= 1;
    // A file is not a folder to list, so it must not be reported, even though its parent is closed
    // at this point and the path cannot be looked up.
    if (folder_access_refused({(locked / "f.fits").string()})) code |= 2;
    if (folder_access_refused({open.string(), (fs::path(base) / "missing").string()})) code |= 4;
    // Another user's folder in /proc refuses the listing too, but a system
    // folder is no privacy refusal to explain: it is passed over.
    if (folder_access_refused({"/proc/1/fd"})) code |= 8;
    ::chmod(locked.c_str(), 0700);
    // Works only because the mode was put back first: a folder with mode 0 cannot be listed or
    // emptied by an ordinary user.
    fs::remove_all(base);
    return code;
  };
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), 0);
    return;
  }
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test runner, or the remaining tests would run twice. Both
  // ways out use _exit, which also skips exit handlers and the flushing of output buffers copied
  // from the parent.
  if (child == 0) {
    constexpr uid_t kNobody = 65534;
    // The order matters: dropping the groups and changing the group id need root's rights, which
    // the change of user id gives up. Real, effective and saved ids are all set, so the child
    // cannot turn back into root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(77);
    }
    ::_exit(check());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status has a meaning only for a child that exited by itself, so this comes before
  // WEXITSTATUS is read.
  ASSERT_TRUE(WIFEXITED(status));
  // 77 lies outside the mask, whose four bits add up to 15 at most, so a failed change of user
  // cannot be taken for a failed case.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "running as root and unable to become an unprivileged user";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: locked folder not reported, 2: file reported, 4: missing reported, 8: /proc folder reported";
}

TEST(DiscoverSessions, SubfoldersWithFramesAreSessions) {
  TempDir dir;
  const fs::path root = dir.path() / "nights";
  for (int i = 0; i < 40; ++i) touch(root / "M31" / fmt::format("l{}.fits", i));
  // These 20 files are FITS by name too, yet Darks must not be listed as a session, nor may its
  // files be added to the 40 of M31.
  for (int i = 0; i < 20; ++i) touch(root / "Darks" / fmt::format("d{}.fits", i));
  touch(root / "notes" / "plan.txt");
  const auto got = discover_sessions(root.string());
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "M31");
  EXPECT_EQ((*got)[0].path, (root / "M31").string());
  EXPECT_EQ((*got)[0].file_count, 40u);
}

TEST(DiscoverSessions, ARootWithItsOwnFramesIsOneSession) {
  TempDir dir;
  const fs::path root = dir.path() / "M42";
  for (int i = 0; i < 6; ++i) touch(root / fmt::format("l{}.fits", i));
  for (int i = 0; i < 4; ++i) touch(root / "flats" / fmt::format("f{}.fits", i));
  // The trailing slash is deliberate: the last component of such a path is empty, and the session
  // must still be named M42. The count takes in the subfolder: 6 + 4 = 10.
  const auto got = discover_sessions(root.string() + "/");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].name, "M42");
  EXPECT_EQ((*got)[0].file_count, 10u);

  EXPECT_EQ(discover_sessions((root / "l0.fits").string()).error(), "That is not a folder.");
  EXPECT_EQ(discover_sessions((root / "none").string()).error(), "That is not a folder.");
  // Several sessions come back by name.
  TempDir many;
  touch(many.path() / "b" / "x.fits");
  touch(many.path() / "a" / "x.fits");
  touch(many.path() / "B" / "x.fits");
  // Names sort by byte, so the capital B (66) comes before a (97) and b (98). The folders b and B
  // are two only on a file system that tells case apart.
  const auto sorted = discover_sessions(many.path().string());
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ((*sorted)[0].name, "B");
  EXPECT_EQ((*sorted)[1].name, "a");
  EXPECT_EQ((*sorted)[2].name, "b");
}

TEST(DiscoverSessions, WalksAreBoundedAndSkipSystemFolders) {
  TempDir dir;
  for (int i = 0; i < 12; ++i) touch(dir.path() / "M31" / fmt::format("l{}.fits", i));
  touch(dir.path() / "M33" / "l.fits");
  fs::create_directory_symlink("/proc", dir.path() / "proc");
  // /proc alone holds far more than 100 entries below it: it is not walked.
  WalkGuard roomy(100);
  const auto found = discover_sessions(dir.path().string(), roomy);
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].file_count, 12u);
  EXPECT_TRUE(roomy.skipped_pseudo());

  // Past the bound the command refuses rather than answer part of the list.
  WalkGuard tight(8);
  // M31 alone holds 12 files, more than the 8 entries allowed, so the walk is cut short whichever
  // folder it enters first.
  const auto cut = discover_sessions(dir.path().string(), tight);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), walk_bound_sentence(dir.path().string(), 8));

  // A root on a pseudo file system holds no session.
  const auto proc = discover_sessions("/proc");
  // Unlike a file or a missing path, /proc is a real folder, so the answer is an empty list and
  // not an error.
  ASSERT_TRUE(proc.has_value());
  EXPECT_TRUE(proc->empty());
}

// The walk for unsupported kinds runs off the lane that must always answer:
// while one is held, cancel_job and job_status still settle at once.
TEST(DropCheckCommands, TheKindWalkLeavesTheAnsweringLaneFree) {
  auto state = std::make_shared<AppState>();
  BlockingPool pool(2);
  CommandHandlers handlers = builtin_command_handlers();
  // A copy of the built-in handler, taken before its entry is replaced below, so that the
  // replacement can still do the real walk once released.
  const CommandHandler walk = handlers.at("unsupported_types");
  const std::thread::id caller = std::this_thread::get_id();
  std::latch started(1), release(1);
  handlers["unsupported_types"] = [&](const CommandServices& s, const CommandArgs& a) -> CommandResult {
    // On the caller's own lane nothing could answer while it waits.
    started.count_down();
    // Only the calling thread counts release down, so waiting here on that thread would hang the
    // test for ever. An error reply makes it fail instead.
    if (std::this_thread::get_id() == caller) return std::unexpected(Json("ran on the answering lane"));
    release.wait();
    return walk(s, a);
  };
  Dispatcher d(CommandServices{state, nullptr}, pool, std::move(handlers));
  TempDir dir;
  touch(dir.path() / "p.heic");
  auto kinds = d.call("unsupported_types", Json{{"paths", Json::array({dir.path().string()})}});
  // The walk has begun and is held where it runs: the lane still answers.
  started.wait();
  bool answered = false;
  // The flag is read straight after dispatch with no wait between, so the reply has to arrive
  // before dispatch returns. The job x does not exist, and the command resolves all the same.
  d.dispatch(Invoke{"cancel_job", Json{{"jobId", "x"}}, [&](Reply r) { answered = r.resolved; }});
  // Keep these as EXPECT while the walk is held: an ASSERT would leave the test early, with the
  // handler still waiting on a latch that is never released.
  EXPECT_TRUE(answered);
  const Reply status = d.call("job_status", Json{{"jobId", "x"}}).get();
  EXPECT_TRUE(status.resolved);
  release.count_down();
  const Reply r = kinds.get();
  ASSERT_TRUE(r.resolved) << json::dump(r.value);
  EXPECT_EQ(json::dump(r.value), R"([["heic",1]])");
}

TEST(DropCheckCommands, AnswerThroughTheDispatcher) {
  auto state = std::make_shared<AppState>();
  BlockingPool pool(2);
  Dispatcher d(CommandServices{state, nullptr}, pool);
  TempDir dir;
  for (int i = 0; i < 3; ++i) touch(dir.path() / fmt::format("p{}.heic", i));
  const Reply kinds = d.call("unsupported_types", Json{{"paths", Json::array({dir.path().string()})}}).get();
  ASSERT_TRUE(kinds.resolved);
  EXPECT_EQ(json::dump(kinds.value), R"([["heic",3]])");
  EXPECT_EQ(d.call("folder_access_refused", Json{{"paths", Json::array({dir.path().string()})}}).get().value, false);
  // An unknown session is answered with null, not with an error.
  EXPECT_EQ(d.call("disk_estimate", Json{{"sessionId", "none"}}).get().value, nullptr);
  const Reply bad = d.call("discover_sessions", Json{{"root", (dir.path() / "p0.heic").string()}}).get();
  EXPECT_FALSE(bad.resolved);
  EXPECT_EQ(bad.value, "That is not a folder.");
  // The heic files already in the root do not make it a session of its own, so M1 is found as the
  // only one.
  touch(dir.path() / "M1" / "a.fits");
  const Reply found = d.call("discover_sessions", Json{{"root", dir.path().string()}}).get();
  EXPECT_EQ(json::dump(found.value),
            fmt::format(R"([{{"path":"{}","name":"M1","fileCount":1}}])", (dir.path() / "M1").string()));

  Session s = disk_session(3, false);
  // The session is looked up by this id below, so it has to be set before the session is moved
  // into the table.
  s.analysis.session_id = "disk";
  store_session(*state, std::move(s));
  const Reply estimate = d.call("disk_estimate", Json{{"sessionId", "disk"}}).get();
  ASSERT_TRUE(estimate.value.is_object()) << json::dump(estimate.value);
  // Three selected mono frames at 52183296 bytes make 156549888; the unreadable one adds nothing.
  EXPECT_EQ(estimate.value["requiredBytes"], 3ull * 2 * 6248 * 4176);

  const Reply info = d.call("system_info", Json::object()).get();
  EXPECT_EQ(info.value["platform"], "linux");
  EXPECT_FALSE(info.value["arch"].get<std::string>().empty());
  // Whether Image Enhance has a service is told as a plain yes or no.
  EXPECT_TRUE(info.value["enhanceService"].is_boolean()) << json::dump(info.value);
}

}  // namespace
}  // namespace nightloom::api
