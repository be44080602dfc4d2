// Copies of files dropped on the page in a browser: the room check up front,
// chunks in order into hidden part files renamed when complete, paths that
// may not be written, and the folder's removal.
#include "shell/drop_store.hpp"
#include "shell/serve_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <httplib.h>

#include "crash/live_mark.hpp"
#include "lib/app_state.hpp"
#include "lib/setup.hpp"
#include "pipeline/session/session.hpp"
#include "shell/backend.hpp"
#include "shell/serve.hpp"
#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::shell {
namespace {

namespace fs = std::filesystem;

void write_text(const fs::path& file, std::string_view text) {
  std::ofstream(file, std::ios::binary) << text;
}

std::vector<std::string> listed(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    out.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct Store {
  testsupport::TempDir dir;
  std::optional<std::uint64_t> free = std::uint64_t{100} << 30;
  DropStore drops{[this] { return std::expected<fs::path, std::string>(dir.path()); },
                  [this](const std::string&) { return free; }};
};

TEST(DropStore, RefusesADropThatWouldLeaveLessThanTheReserve) {
  Store s;
  const std::uint64_t size = 3'000'000'000;
  s.free = size + kDropReserveBytes - 1;
  auto refused = s.drops.begin(size);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "The dropped files take 3.0 GB and the processing-cache folder has 4.1 GB free; Nightloom "
            "keeps 1.1 GB free beside them. Free some space, or choose the folder with \"Choose folder\" "
            "instead.");
  EXPECT_TRUE(fs::is_empty(s.dir.path()));  // nothing was made

  s.free = size + kDropReserveBytes;  // exactly enough
  EXPECT_TRUE(s.drops.begin(size));
  s.free = std::nullopt;  // unknown free space does not refuse
  EXPECT_TRUE(s.drops.begin(size));
}

// Only drops still being copied count. Drops their pages left half copied
// (a reload, a closed tab) are given up once idle for a few minutes, folder
// and all; a complete drop keeps its folder, which holds a session's frames.
TEST(DropStore, OnlyDropsStillBeingCopiedCountAndAbandonedOnesExpire) {
  testsupport::TempDir dir;
  DropStore::Clock::time_point now{std::chrono::hours(1)};
  DropStore drops([&] { return std::expected<fs::path, std::string>(dir.path()); },
                  [](const std::string&) { return std::optional<std::uint64_t>(std::uint64_t{100} << 30); },
                  [&] { return now; });
  // A finished drop first: it never counts.
  const auto finished = drops.begin(3);
  ASSERT_TRUE(finished);
  ASSERT_EQ(drops.write(finished->id, "a.fits", 0, 3, "abc"), true);
  std::vector<DropStarted> abandoned;
  for (std::size_t i = 0; i < kMaxOpenDrops; ++i) {
    auto d = drops.begin(10);
    ASSERT_TRUE(d) << i;
    ASSERT_TRUE(drops.write(d->id, "x.fits", 0, 10, "12345").has_value());
    abandoned.push_back(*d);
  }
  const auto refused = drops.begin(10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "4 other drops are still being copied. Wait until they are in, then drop again; a drop left by a "
            "page that was closed is given up after 3 minutes.");
  // Once no part of them has come for a while, they are copies left by
  // pages that went away, and the refusal says so.
  now += kStalledDropAfter;
  const auto left = drops.begin(10);
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error(),
            "4 other drops were left half copied by pages that were closed or reloaded. They are given up 3 "
            "minutes after their last part arrived; drop again then.");
  now -= kStalledDropAfter;
  // A chunk keeps its drop alive; the idle ones go.
  now += kIdleDropExpiry - std::chrono::seconds(1);
  ASSERT_TRUE(drops.write(abandoned[0].id, "x.fits", 5, 10, "678").has_value());
  now += std::chrono::seconds(1);
  const auto accepted = drops.begin(10);
  ASSERT_TRUE(accepted) << accepted.error();
  for (std::size_t i = 1; i < abandoned.size(); ++i) {
    EXPECT_FALSE(drops.folder_of(abandoned[i].id).has_value()) << i;
    EXPECT_FALSE(fs::exists(abandoned[i].folder)) << i;
  }
  EXPECT_TRUE(drops.folder_of(abandoned[0].id).has_value());
  // The finished drop outlives every expiry until it is discarded.
  now += std::chrono::hours(5);
  ASSERT_TRUE(drops.begin(10));
  EXPECT_TRUE(fs::exists(fs::path(finished->folder) / "a.fits"));
  drops.discard(finished->id);
  EXPECT_FALSE(fs::exists(finished->folder));
}

// Drops begun while others are still being copied count what those have
// declared and not yet written: four drops of 376 MiB on a volume with
// 1,400 MiB free would otherwise all be taken and fill it.
TEST(DropStore, OverlappingDropsCountWhatTheOthersStillHaveToWrite) {
  Store s;
  const std::uint64_t mib = std::uint64_t{1} << 20;
  s.free = 1400 * mib;
  const auto first = s.drops.begin(376 * mib);
  ASSERT_TRUE(first) << first.error();
  const auto second = s.drops.begin(376 * mib);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "The dropped files take 0.4 GB and the processing-cache folder has 1.1 GB free once the other drops "
            "being copied are in; Nightloom keeps 1.1 GB free beside them. Free some space, or choose the "
            "folder with \"Choose folder\" instead.");

  // On a small scale: what is written stops counting as still to come.
  s.free = kDropReserveBytes + 250;
  s.drops.discard(first->id);
  const auto a = s.drops.begin(100);
  ASSERT_TRUE(a);
  ASSERT_TRUE(s.drops.begin(100));
  EXPECT_FALSE(s.drops.begin(100)) << "200 bytes still to come";
  ASSERT_EQ(s.drops.write(a->id, "a.fits", 0, 100, std::string(100, 'a')), true);
  s.free = kDropReserveBytes + 150;  // the copy took its room
  EXPECT_FALSE(s.drops.begin(100)) << "100 still to come and 150 free";
  s.free = kDropReserveBytes + 200;
  EXPECT_TRUE(s.drops.begin(100)) << "100 still to come and 200 free";
}

// Another instance started on the same temporary folder sweeps processing
// caches by their age; the folder of a drop the store still holds, however
// long ago it was made, never looks stale to it, while a dead one goes.
TEST(DropStore, AHeldDropSurvivesAnotherInstancesStartUpSweep) {
  Store s;
  const auto held = s.drops.begin(3);
  ASSERT_TRUE(held);
  ASSERT_EQ(s.drops.write(held->id, "a.fits", 0, 3, "abc"), true);
  const fs::path dead = s.dir.path() / "session_drop_0123";
  fs::create_directories(dead);
  const auto hours_ago = fs::file_time_type::clock::now() - std::chrono::hours(3);
  fs::last_write_time(held->folder, hours_ago);
  fs::last_write_time(dead, hours_ago);
  s.drops.renew();
  const CacheCleanup swept = clean_stale_caches_in(s.dir.path(), std::chrono::system_clock::now(), nullptr);
  EXPECT_EQ(swept.folders, 1u);
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_EQ(testsupport::read_whole_file(fs::path(held->folder) / "a.fits"), "abc");
}

// A server that stops removes its own drop folders, complete or still being
// copied, with their marks, and takes no drop after that.
TEST(DropStore, AStoppingServerRemovesItsDropFolders) {
  Store s;
  const auto complete = s.drops.begin(3);
  ASSERT_TRUE(complete);
  ASSERT_EQ(s.drops.write(complete->id, "a.fits", 0, 3, "abc"), true);
  const auto copying = s.drops.begin(10);
  ASSERT_TRUE(copying);
  ASSERT_TRUE(s.drops.write(copying->id, "x.fits", 0, 10, "12345").has_value());
  const fs::path cache = s.dir.path() / "session_0123";  // a processing cache is not a drop
  fs::create_directories(cache);

  s.drops.close();
  EXPECT_EQ(listed(s.dir.path()), std::vector<std::string>{"session_0123"});
  EXPECT_FALSE(s.drops.folder_of(complete->id));
  const auto late = s.drops.begin(3);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "The dropped file could not be copied: Nightloom is stopping.");
  EXPECT_EQ(listed(s.dir.path()), std::vector<std::string>{"session_0123"});
}

// At start-up a server removes the drop folders of servers that are gone,
// however young, known by the live mark each store holds beside its
// folders; a live server's drops stay, and so do young processing caches.
TEST(DropStore, DropsOfAGoneServerAreRemovedAtStartUpBesideALiveOnesWhichStay) {
  Store live;  // another server, running
  const auto held = live.drops.begin(3);
  ASSERT_TRUE(held);
  ASSERT_EQ(live.drops.write(held->id, "a.fits", 0, 3, "abc"), true);
  const fs::path root = live.dir.path();

  struct Row {
    const char* what;
    std::string name;
    bool with_mark;  ///< an unheld mark beside it, as a killed server leaves
    bool stays;
  };
  const std::vector<Row> rows = {
      {"a killed server's drop", "session_drop_0a1b2c3d-0000-4000-8000-000000000001", true, false},
      {"a drop without a mark", "session_drop_0a1b2c3d-0000-4000-8000-000000000002", false, false},
      {"a young processing cache", "session_0a1b2c3d", false, true},
      {"a young stack cache", "stack_0a1b2c3d", false, true},
  };
  for (const Row& row : rows) {
    fs::create_directories(root / row.name / "sub");
    write_text(root / row.name / "sub" / "frame.fits", "frame");
    if (row.with_mark) write_text(crash::live_mark_path(root / row.name), "");
  }
  // A mark whose folder is already gone, as a server killed while it
  // removed a drop leaves.
  const fs::path lone_mark = root / "session_drop_0a1b2c3d-0000-4000-8000-000000000003.live";
  write_text(lone_mark, "");

  DropStore starting([&] { return std::expected<fs::path, std::string>(root); },
                     [](const std::string&) { return std::optional<std::uint64_t>(std::uint64_t{100} << 30); });
  starting.remove_orphaned_drops();
  for (const Row& row : rows) {
    EXPECT_EQ(fs::exists(root / row.name), row.stays) << row.what;
    EXPECT_FALSE(fs::exists(crash::live_mark_path(root / row.name))) << row.what;
  }
  EXPECT_FALSE(fs::exists(lone_mark));
  EXPECT_EQ(testsupport::read_whole_file(fs::path(held->folder) / "a.fits"), "abc");
  EXPECT_TRUE(crash::mark_held(held->folder));
}

// A complete drop goes back with the last session made from it: not before
// a session has read from it, not while one still does (a job may hold a
// session after it was closed), and not while another session reads it.
TEST(DropStore, ACompleteDropGoesBackWithTheLastSessionMadeFromIt) {
  testsupport::TempDir tmp;
  ASSERT_EQ(::setenv("NIGHTLOOM_TMP_DIR", tmp.path().c_str(), 1), 0);
  const ServeServices services = make_serve_services(std::make_shared<EventHub>());
  DropStore& drops = *services.drops;
  AppState state;
  const auto direct = [](std::shared_ptr<SessionEntry>) {};  // the last holder lets go here
  const auto made_from = [&](const fs::path& file, const std::string& id) {
    Session session;
    session.analysis.session_id = id;
    SessionFrame frame;
    frame.path = file.string();
    session.analysis.frames.push_back(frame);
    return store_session(state, std::move(session));
  };
  const auto drop = drops.begin(6);
  ASSERT_TRUE(drop);
  ASSERT_EQ(drops.write(drop->id, "a.fits", 0, 3, "abc"), true);
  ASSERT_EQ(drops.write(drop->id, "b.fits", 0, 3, "def"), true);
  const fs::path folder = drop->folder;

  // A session of other files ending leaves a drop nobody has analysed yet.
  made_from(tmp.path() / "elsewhere" / "x.fits", "other");
  ASSERT_TRUE(close_session(state, "other", direct));
  EXPECT_TRUE(fs::exists(folder / "a.fits"));

  // Two sessions read it; a job still holds the first after it was closed.
  made_from(folder / "a.fits", "first");
  made_from(folder / "b.fits", "second");
  std::shared_ptr<SessionEntry> job_holds = find_session(state, "first");
  ASSERT_TRUE(close_session(state, "first", direct));
  ASSERT_TRUE(close_session(state, "second", direct));
  EXPECT_TRUE(fs::exists(folder / "a.fits")) << "the job still reads it";
  EXPECT_TRUE(drops.folder_of(drop->id));
  job_holds.reset();
  EXPECT_FALSE(fs::exists(folder)) << "the last session made from it has ended";
  EXPECT_FALSE(drops.folder_of(drop->id));

  // A drop still being copied is never given back this way.
  const auto copying = drops.begin(6);
  ASSERT_TRUE(copying);
  ASSERT_EQ(drops.write(copying->id, "a.fits", 0, 3, "abc"), true);
  made_from(fs::path(copying->folder) / "a.fits", "early");
  ASSERT_TRUE(close_session(state, "early", direct));
  EXPECT_TRUE(fs::exists(fs::path(copying->folder) / "a.fits"));
  drops.discard(copying->id);
  set_session_life_observer({});
  ::unsetenv("NIGHTLOOM_TMP_DIR");
}

TEST(DropStore, ChunksBecomeTheFileOnlyWhenComplete) {
  Store s;
  auto drop = s.drops.begin(10);
  ASSERT_TRUE(drop);
  const fs::path folder = drop->folder;
  EXPECT_EQ(folder.parent_path(), s.dir.path());
  // The start-up clean-up takes folders that begin with "session_".
  EXPECT_TRUE(folder.filename().string().starts_with("session_"));

  auto first = s.drops.write(drop->id, "night/a.fits", 0, 6, "abcd");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(*first);
  // Half written: only a hidden part file is there.
  const auto half = listed(folder);
  ASSERT_EQ(half.size(), 2u);
  EXPECT_EQ(half[0], "night");
  EXPECT_TRUE(half[1].starts_with("night/.a.fits.") && half[1].ends_with(".part")) << half[1];

  auto last = s.drops.write(drop->id, "night/a.fits", 4, 6, "ef");
  ASSERT_TRUE(last) << last.error();
  EXPECT_TRUE(*last);
  auto empty = s.drops.write(drop->id, "empty.fits", 0, 0, "");
  ASSERT_TRUE(empty && *empty);
  EXPECT_EQ(listed(folder), (std::vector<std::string>{"empty.fits", "night", "night/a.fits"}));
  EXPECT_EQ(testsupport::read_whole_file(folder / "night" / "a.fits"), "abcdef");

  s.drops.discard(drop->id);
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_FALSE(s.drops.folder_of(drop->id));
  s.drops.discard(drop->id);  // twice is harmless
}

TEST(DropStore, RefusesWhatMayNotBeWritten) {
  Store s;
  auto drop = s.drops.begin(8);
  ASSERT_TRUE(drop);
  ASSERT_TRUE(s.drops.write(drop->id, "seen.fits", 0, 2, "ab"));
  ASSERT_TRUE(s.drops.write(drop->id, "part.fits", 0, 4, "ab"));
  struct Case {
    const char* what;
    std::string id;
    std::string path;
    std::uint64_t offset, size;
    std::string bytes;
    const char* why;
  } cases[] = {
      {"parent step", drop->id, "../escape.fits", 0, 1, "x", "its name cannot be used here"},
      {"inner parent step", drop->id, "a/../../escape.fits", 0, 1, "x", "its name cannot be used here"},
      {"absolute", drop->id, "/etc/escape", 0, 1, "x", "its name cannot be used here"},
      {"empty component", drop->id, "a//b.fits", 0, 1, "x", "its name cannot be used here"},
      {"dot", drop->id, "./b.fits", 0, 1, "x", "its name cannot be used here"},
      {"zero byte", drop->id, std::string("a\0b", 3), 0, 1, "x", "its name cannot be used here"},
      {"unknown drop", "0123-abcd", "b.fits", 0, 1, "x", "the drop was cancelled"},
      {"not a drop id", "../x", "b.fits", 0, 1, "x", "the drop is unknown"},
      {"past its size", drop->id, "b.fits", 0, 1, "xy", "it is larger than announced"},
      {"past the drop", drop->id, "big.fits", 0, 100, "xyzwv", "the drop is larger than announced"},
      {"no first part", drop->id, "c.fits", 1, 2, "x", "its first part is missing"},
      {"sent twice", drop->id, "part.fits", 0, 4, "ab", "it was sent twice"},
      {"out of order", drop->id, "part.fits", 3, 4, "d", "its parts came out of order"},
      {"same name again", drop->id, "seen.fits", 0, 1, "z", "a file of that name was dropped already"},
  };
  for (const Case& c : cases) {
    auto r = s.drops.write(c.id, c.path, c.offset, c.size, c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), std::string("The dropped file could not be copied: ") + c.why + ".") << c.what;
  }
  EXPECT_FALSE(fs::exists(s.dir.path() / "escape.fits"));
  EXPECT_EQ(testsupport::read_whole_file(fs::path(drop->folder) / "seen.fits"), "ab");
}

TEST(DropStore, ChunkRouteReadsItsFields) {
  Store s;
  auto drop = s.drops.begin(3);
  ASSERT_TRUE(drop);
  EXPECT_EQ(drop_chunk_reply(s.drops, drop->id + "/0/3/M 42/a.fits", "abc"),
            Json::parse(R"({"ok":true,"value":{"complete":true}})"));
  EXPECT_EQ(testsupport::read_whole_file(fs::path(drop->folder) / "M 42" / "a.fits"), "abc");
  const Json incomplete = Json::parse(
      R"({"ok":false,"value":"The dropped file could not be copied: the request is incomplete."})");
  EXPECT_EQ(drop_chunk_reply(s.drops, drop->id + "/0/3", "abc"), incomplete);
  EXPECT_EQ(drop_chunk_reply(s.drops, drop->id + "/x/3/b.fits", "abc"), incomplete);
  EXPECT_EQ(drop_chunk_reply(s.drops, drop->id + "/-1/3/b.fits", "abc"), incomplete);
}

TEST(DropStore, ChunksArriveOnTheServersDropRouteBehindTheToken) {
  Store s;
  auto drop = s.drops.begin(5);
  ASSERT_TRUE(drop);
  auto hub = std::make_shared<EventHub>();
  Backend backend(std::make_shared<AppState>(), hub, builtin_command_handlers(), false);
  DevServer server([&backend](Invoke i) { backend.invoke(std::move(i)); }, hub);
  server.set_upload([&s](std::string_view route, std::string_view body) { return drop_chunk_reply(s.drops, route, body); });
  const std::string token(64, 'a');
  ASSERT_TRUE(server.start(0, token));
  httplib::Client c("127.0.0.1", server.port());
  c.set_read_timeout(std::chrono::seconds(10));
  const std::string route = fmt::format("/{}/drop/{}/0/5/night/a.fits", token, drop->id);
  auto ok = c.Post(route.c_str(), "abcde", "application/octet-stream");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(json::parse_strict(ok->body).value(), Json::parse(R"({"ok":true,"value":{"complete":true}})"));
  EXPECT_EQ(testsupport::read_whole_file(fs::path(drop->folder) / "night" / "a.fits"), "abcde");

  // Without the token nothing is taken.
  httplib::Client other("127.0.0.1", server.port());
  other.set_read_timeout(std::chrono::seconds(10));
  auto foreign = other.Post(fmt::format("/drop/{}/0/5/b.fits", drop->id).c_str(), "abcde", "application/octet-stream");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_FALSE(fs::exists(fs::path(drop->folder) / "b.fits"));
  // A chunk may be as large as the drop store takes, and no larger.
  EXPECT_EQ(max_body_bytes("POST", "/drop/x/0/1/a.fits"), kMaxDropChunkBytes);
  server.stop();
}

}  // namespace
}  // namespace nightloom::shell
