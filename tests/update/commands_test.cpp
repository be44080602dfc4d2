#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <mutex>

#include <pwd.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/loopback_server.hpp"
#include "update/update_commands.hpp"
#include "update/update_fixture.hpp"
#include "util/json.hpp"

namespace nightloom::update {
namespace {

using namespace testsupport;
namespace fs = std::filesystem;

// Keeps the events in the order they were emitted. The mutex guards the list, and take_events()
// holds the same mutex while it reads and clears it.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
};

// Sends a body in pieces of at most 16 KiB, so 40000 bytes go out as 16384, 16384 and 7232. With
// `declared` the client is told the length beforehand; otherwise the reply is chunked and carries
// none. A `cut` above zero ends the connection after that many bytes, and zero means the whole
// body is sent.
void stream(httplib::Response& res, std::string body, bool declared, std::size_t cut = 0) {
  // The library calls the provider after the request handler has returned, so the body must not
  // live on the handler's stack. The lambda's copies of this pointer keep it alive until the reply
  // is over.
  auto shared = std::make_shared<std::string>(std::move(body));
  auto provide = [shared, cut](std::size_t offset, httplib::DataSink& sink) {
    const std::size_t end = cut ? cut : shared->size();
    if (offset >= end) {
      if (cut) return false;  // the connection breaks off
      sink.done();
      return true;
    }
    return sink.write(shared->data() + offset, std::min<std::size_t>(16 * 1024, end - offset));
  };
  if (declared) {
    // The length announced is that of the full body even when `cut` is set, so a client can tell
    // that a cut reply came up short.
    res.set_content_provider(shared->size(), "application/octet-stream",
                             [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) { return provide(offset, sink); });
  } else {
    res.set_chunked_content_provider("application/octet-stream", provide);
  }
}

// The common ground of the tests: a portable install at 1.0.0, signed packages for 1.1.0 and
// 1.2.0, and an environment whose restart fails instead of replacing the test process.
class UpdateCommands : public ::testing::Test {
 protected:
  UpdateCommands() {
    make_install(install, "1.0.0");
    package = make_tar_gz(package_entries("1.1.0", "new program"));
    // Both signatures are made in the same scratch folder. That works because minisign()
    // overwrites the package file, removes the old signature file and returns the new signature as
    // text before the next call starts. It returns an empty string if the program fails.
    signature = minisign(key, package, release_comment("1.1.0"), false, t.path() / "sig");
    newer = make_tar_gz(package_entries("1.2.0", "newer program"));
    newer_signature = minisign(key, newer, release_comment("1.2.0"), false, t.path() / "sig");
    // The handler reads `feed` and the packages through `this` when a request comes in, so offer()
    // can change what is published while the server runs.
    server = std::make_unique<LoopbackServer>(100, [this](const RecordedRequest& req, httplib::Response& res) {
      std::string path = req.path;
      if (path == "/feed") {
        if (feed.empty()) res.status = 404;
        else res.set_content(feed, "application/json");
      } else if (path == "/pkg") {
        stream(res, package, true);
      } else if (path == "/unsized") {
        stream(res, package, false);
      } else if (path == "/tampered") {
        std::string bad = newer;
        // Flips one bit and keeps the size, so the transfer itself looks complete and only the
        // signature check can notice the change.
        bad[bad.size() / 3] ^= 0x20;
        stream(res, bad, true);
      } else if (path == "/truncated") {
        // Announces the whole package but breaks off after half of it.
        stream(res, package, true, package.size() / 2);
      } else {
        res.status = 404;
      }
    });
    env = std::make_shared<UpdateEnvironment>();
    env->settings.feed_url = server->base_url() + "/feed";
    env->update_dir = t.path() / "data" / "update";
    env->key = key.key_text();
    env->running_version = "1.0.0";
    env->program = install / "bin" / "nightloom";
    // The same answer for every path, so the results don't depend on the disk the tests run on.
    env->probe.volume_stats = [](const std::string&) { return std::optional<VolumeStats>(VolumeStats{1, 4096, false}); };
    // Notes the bytes of the program in place at the moment of the restart, then answers as a
    // failed exec would. A real restart would not return, so this is what lets a test look at the
    // state afterwards.
    env->restart = [this](const Swapped& s) {
      restarted_with = read_file_bytes(s.install / "bin" / "nightloom");
      return SystemError{ENOEXEC};
    };
    services.events = sink;
  }

  // Publishes a release for linux-x86_64 in the feed. `extra` is pasted as it is between the
  // version and the platforms, so it must be empty or end with a comma. The default carries a full
  // timestamp, of which the commands report only the day: 2026-12-01.
  void offer(const std::string& version, const std::string& path, const std::string& sig,
             const std::string& extra = R"("notes":"<b>Faster</b> stacking","date":"2026-12-01T09:30:00-05:00",)") {
    feed = fmt::format(R"({{"version":"{}",{}"platforms":{{"linux-x86_64":{{"url":"{}{}","signature":"{}"}}}}}})",
                       version, extra, server->base_url(), path, sig);
  }

  // Runs a command by name with a JSON body, as a client's request would. The table of handlers is
  // built anew for every call, while `env` and `downloaded` carry over from one call to the next.
  // Arguments that can't be read come back as an error in the same form as a handler's own. The
  // name must be that of a known command, since the lookup is dereferenced unchecked.
  CommandResult call(const std::string& name, Json body = Json::object()) {
    CommandHandlers h;
    add_update_commands(h, env, downloaded);
    const InvokeBody invoke = body;
    auto args = read_arguments(*find_command(name), invoke);
    if (!args) return std::unexpected(Json(args.error()));
    return h.at(name)(services, *args);
  }

  /// The channel's messages so far as "Kind" or "Kind:data", and clears them.
  std::vector<std::string> take_events() {
    std::lock_guard lock(sink->mutex);
    std::vector<std::string> out;
    // Each message must be on the one channel event and carry the id 7, the number that `channel`
    // passes as onEvent.
    for (const auto& [name, payload] : sink->events) {
      EXPECT_EQ(name, "nightloom://channel");
      EXPECT_EQ(payload["channelId"], 7);
      const Json& m = payload["message"];
      std::string kind = m["event"].get<std::string>();
      if (kind == "Progress") {
        // How many pieces arrive depends on the transfer, so neighbouring Progress messages become
        // one entry and only their bytes are summed. The sum is not reset here: it runs on over
        // the whole test.
        progress_bytes += m["data"]["chunkLength"].get<std::size_t>();
        if (!out.empty() && out.back() == "Progress") continue;  // runs of pieces as one
        out.push_back(kind);
      } else {
        // A message with data becomes, for example, Started:{"contentLength":null}; one without
        // data is its kind alone.
        out.push_back(m.contains("data") ? kind + ":" + json::dump(m["data"]) : kind);
      }
    }
    sink->events.clear();
    return out;
  }

  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == path;
    return n;
  }

  // The order of the members matters. The folder comes first because the key and the install path
  // are made after it, and it is removed last. The server comes after the strings its handler
  // reads, so it is destroyed before them.
  TempFolder t;
  SigningKey key = build_key();
  fs::path install = t.path() / "portable";
  std::string package, signature, newer, newer_signature, feed;
  std::unique_ptr<LoopbackServer> server;
  std::shared_ptr<UpdateEnvironment> env;
  std::shared_ptr<DownloadedUpdate> downloaded = std::make_shared<DownloadedUpdate>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  CommandServices services;
  std::size_t progress_bytes = 0;
  std::string restarted_with;
  const Json channel = Json{{"onEvent", 7}};
};

TEST_F(UpdateCommands, CheckReportsTheNewerRelease) {
  offer("1.1.0", "/pkg", signature);
  EXPECT_EQ(json::dump(*call("check_update")),
            R"({"version":"1.1.0","notes":"<b>Faster</b> stacking","date":"2026-12-01"})");
  // Without notes and date in the feed, both are still in the reply, as empty strings.
  offer("1.1.0", "/pkg", signature, "");
  EXPECT_EQ(json::dump(*call("check_update")), R"({"version":"1.1.0","notes":"","date":""})");
  // The offered version equals the running one, so there is nothing to report and the reply is
  // null, not an error.
  offer("1.0.0", "/pkg", signature);
  EXPECT_EQ(*call("check_update"), Json(nullptr));
  feed = "{not json";
  const auto bad = call("check_update");
  ASSERT_FALSE(bad);
  // Only the start of the sentence is compared, because the rest is the parser's own wording.
  EXPECT_TRUE(bad.error().get<std::string>().starts_with("The update feed could not be read: ")) << bad.error();
  // An empty feed makes the server answer 404.
  feed.clear();
  EXPECT_EQ(call("check_update").error(), Json("The update feed answered with status 404."));
}

TEST_F(UpdateCommands, NoAddressMeansNoConnection) {
  env->settings.feed_url.clear();
  // check_update fails with a bare sentence, while download_update fails with an object holding a
  // code and a message. A client has to handle both forms.
  EXPECT_EQ(call("check_update").error(), Json("No update address is configured (NIGHTLOOM_UPDATE_URL is empty)."));
  EXPECT_EQ(json::dump(call("download_update", channel).error()),
            R"({"code":"other","message":"No update address is configured (NIGHTLOOM_UPDATE_URL is empty)."})");
  env->settings.feed_url = "http://example.com/feed";
  EXPECT_EQ(call("check_update").error(), Json("NIGHTLOOM_UPDATE_URL is not an https address."));
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateCommands, DownloadStagesTheSignedPackageWithEventsInOrder) {
  offer("1.1.0", "/pkg", signature);
  EXPECT_EQ(*call("download_update", channel), Json("1.1.0"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{
                               fmt::format(R"(Started:{{"contentLength":{}}})", package.size()), "Progress", "Downloaded"}));
  // The lengths in the Progress messages must add up to the package exactly, or a progress bar
  // would stop short or overshoot.
  EXPECT_EQ(progress_bytes, package.size());
  const auto dir = *env->update_dir;
  // A staging is two files: the package as it was received, and a record with the version,
  // signature and day.
  EXPECT_EQ(read_file_bytes(dir / "update.bin"), package);
  EXPECT_EQ(read_file_bytes(dir / "pending.json"),
            fmt::format(R"({{"version":"1.1.0","signature":"{}","date":"2026-12-01"}})", signature));
  // The same release again: nothing fetched, files untouched.
  EXPECT_EQ(*call("download_update", channel), Json("1.1.0"));
  // A release already staged is answered with Downloaded alone, with no Started or Progress before
  // it, and the package's address has still been asked for only once.
  EXPECT_EQ(take_events(), std::vector<std::string>{"Downloaded"});
  EXPECT_EQ(requests_to("/pkg"), 1u);
}

// Without a declared length, Started must still be sent, with null for the length. The feed has no
// date here either, which the staging record keeps as null, where check_update would answer with
// an empty string.
TEST_F(UpdateCommands, AnUnsizedPackageStartsWithNullLength) {
  offer("1.1.0", "/unsized", signature, "");
  EXPECT_EQ(*call("download_update", channel), Json("1.1.0"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{R"(Started:{"contentLength":null})", "Progress", "Downloaded"}));
  EXPECT_EQ(read_file_bytes(*env->update_dir / "pending.json"),
            fmt::format(R"({{"version":"1.1.0","signature":"{}","date":null}})", signature));
}

TEST_F(UpdateCommands, BadDownloadsStageNothingAndKeepAnEarlierStaging) {
  // Stages a good 1.1.0 first, so that the failures below have something they could spoil.
  offer("1.1.0", "/pkg", signature);
  ASSERT_TRUE(call("download_update", channel));
  take_events();
  const auto dir = *env->update_dir;
  const auto staged_before = read_file_bytes(dir / "pending.json");

  offer("1.2.0", "/tampered", newer_signature);
  EXPECT_EQ(json::dump(call("download_update", channel).error()),
            R"({"code":"other","message":"The update's signature does not match; it was not installed."})");
  const auto events = take_events();
  // All the bytes did arrive, so Started, Progress and Downloaded are sent before the signature is
  // refused. Downloaded therefore means that the transfer is over, not that the package was
  // accepted.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events.back(), "Downloaded");

  offer("1.2.0", "/truncated", newer_signature);
  const auto truncated = call("download_update", channel);
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error()["code"], "other");
  EXPECT_TRUE(truncated.error()["message"].get<std::string>().starts_with("The update could not be downloaded: "));
  const auto cut = take_events();
  // A broken transfer fails before that point, so Downloaded must not be sent.
  EXPECT_EQ(std::count(cut.begin(), cut.end(), "Downloaded"), 0);

  // The signature does match these bytes, so a check of the signature alone would let them
  // through. What refuses them is the signed comment, which names 1.1.0 while the feed says 1.2.0.
  offer("1.2.0", "/pkg", signature);  // 1.1.0's bytes offered as 1.2.0
  EXPECT_EQ(call("download_update", channel).error()["message"],
            "The update is signed for another version or platform than Nightloom 1.2.0 for linux-x86_64.");
  take_events();

  // After three failures the record and the package are still those of 1.1.0, byte for byte.
  EXPECT_EQ(read_file_bytes(dir / "pending.json"), staged_before);
  EXPECT_EQ(read_file_bytes(dir / "update.bin"), package);
}

TEST_F(UpdateCommands, NothingNewerMeansNullAndNoMessage) {
  offer("1.0.0", "/pkg", signature);
  EXPECT_EQ(*call("download_update", channel), Json(nullptr));
  EXPECT_EQ(*call("install_update", channel), Json(nullptr));
  EXPECT_TRUE(take_events().empty());
}

TEST_F(UpdateCommands, SystemInstallsAndKeylessBuildsFetchNothing) {
  offer("1.1.0", "/pkg", signature);
  env->program = fs::path("/usr/bin/nightloom");
  EXPECT_EQ(json::dump(call("download_update", channel).error()),
            R"({"code":"read_only","message":"Nightloom was installed by the system, not as a portable folder, so it cannot update itself: /usr/bin/nightloom."})");
  EXPECT_EQ(call("install_update", channel).error()["code"], "read_only");
  // The program goes back into its portable folder first, so that the missing key is the only
  // reason left to refuse.
  env->program = install / "bin" / "nightloom";
  env->key.clear();
  EXPECT_EQ(json::dump(call("download_update", channel).error()),
            R"({"code":"other","message":"This build has no update signing key, so it cannot install updates."})");
  EXPECT_EQ(requests_to("/pkg"), 0u);
  EXPECT_TRUE(take_events().empty());
}

TEST_F(UpdateCommands, InstallUpdateReplacesTheInstallAndKeepsRunning) {
  offer("1.1.0", "/pkg", signature);
  EXPECT_EQ(*call("install_update", channel), Json("1.1.0"));
  EXPECT_EQ(take_events(), (std::vector<std::string>{fmt::format(R"(Started:{{"contentLength":{}}})", package.size()),
                                                     "Progress", "Downloaded", "Installed"}));
  EXPECT_EQ(read_file_bytes(install / "bin" / "nightloom"), "new program");
  EXPECT_EQ(read_file_bytes(install / "nightloom-install"), marker_text("1.1.0"));
  // The install is swapped by way of temporary folders beside it, and none of them may stay
  // behind.
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(kTempPrefix)) << e.path();
  EXPECT_FALSE(fs::exists(*env->update_dir / "pending.json"));  // the update folder is not used
}

TEST_F(UpdateCommands, InstallDownloadedRestartsIntoTheNewProgramOrRollsBack) {
  EXPECT_EQ(json::dump(call("install_downloaded_update").error()),
            R"({"code":"missing","message":"The downloaded update is no longer there."})");
  offer("1.1.0", "/pkg", signature);
  ASSERT_TRUE(call("download_update", channel));
  // Taken after the download, so the comparison below shows exactly what the failed restart left
  // behind.
  const auto before = tree_snapshot(install);
  const auto r = call("install_downloaded_update");
  // The restart saw the new program in place; it "could not start", so the
  // previous install is back and the staging is consumed.
  EXPECT_EQ(restarted_with, "new program");
  ASSERT_FALSE(r);
  EXPECT_EQ(json::dump(r.error()), json::dump(error_reply("other", not_started_message("1.1.0", SystemError{ENOEXEC}))));
  EXPECT_EQ(tree_snapshot(install), before);
  // The staging was used up by the first attempt, so a second one finds nothing instead of trying
  // the same release again.
  EXPECT_EQ(call("install_downloaded_update").error()["code"], "missing");
}

// The installation with an administrator's approval, where the program may
// not write beside its install folder. The approval is a stand-in: it runs
// the program's own elevated installer as this user, with the scratch
// install as the program's place and the build's test key, after an
// optional tampering with the archive it was handed.
class ApprovedInstall : public UpdateCommands {
 protected:
  ApprovedInstall() {
    // This user may not write beside the install.
    env->install = [](const fs::path& folder, std::string_view, std::string_view,
                      const MachineProbe&) -> std::expected<Swapped, UpdateError> {
      return std::unexpected(UpdateError{UpdateError::Kind::no_permission, folder.parent_path().string()});
    };
    // After an approved install the program restarts from the folder itself. Unlike `restart`,
    // this gets no Swapped, so there is no previous install to return to.
    env->restart_in_place = [this](const fs::path& folder) {
      restarted_with = read_file_bytes(folder / "bin" / "nightloom");
      return SystemError{ENOEXEC};
    };
    // The command line is the program, --install-update, the version, the signature and the
    // archive's path. The first two are dropped before the installer is called, and the last is
    // the file that tampering changes.
    env->elevate = [this](const std::vector<std::string>& argv) {
      asked_with = argv;
      if (tamper) {
        // This happens after the asking side has checked the package and written it out, so only
        // the elevated side's own check can catch it.
        std::string bytes = read_file_bytes(argv.back());
        bytes[bytes.size() / 2] ^= 0x20;
        write_file_bytes(argv.back(), bytes);
      }
      const auto done = run_elevated_install({argv.begin() + 2, argv.end()}, elevated_context(argv.front()));
      // The installer's message comes after a line of noise, as it may on a real error stream. The
      // tests expect the reply to hold the message without the noise.
      return ElevatedRun{true, done ? 0 : 1, done ? std::string() : "pkexec noise\n" + done.error() + "\n"};
    };
    // The owners the check sees: root, writable by root alone, unless a
    // case says otherwise.
    env->owners = [this](const fs::path& path) -> std::expected<PathOwner, SystemError> {
      // A path listed in `owners` gets the entry given there; any other counts as a root-owned
      // folder with mode 0755. The files really belong to the user running the tests, so without
      // this the ownership check would refuse unless that user is root.
      if (const auto it = owners.find(path); it != owners.end()) return it->second;
      return PathOwner{0, S_IFDIR | 0755};
    };
  }

  /// What the elevated installer sees when run as `program`: the build's
  /// test key, version 1.0.0 installed, the same owners.
  [[nodiscard]] ElevatedContext elevated_context(const fs::path& program) const {
    ElevatedContext context;
    context.program = program;
    context.key = key.key_text();
    context.running_version = "1.0.0";
    context.probe = env->probe;
    context.owners = env->owners;
    return context;
  }

  [[nodiscard]] static uid_t expected_owner() { return ::geteuid(); }
  // The installer must hand the new files to the owner of the old install and not leave them to
  // the administrator. lstat looks at links themselves and not at what they point to.
  [[nodiscard]] bool owned_as_before() const {
    struct stat st {};
    if (::lstat(install.c_str(), &st) != 0 || st.st_uid != expected_owner()) return false;
    for (const auto& e : fs::recursive_directory_iterator(install)) {
      if (::lstat(e.path().c_str(), &st) != 0 || st.st_uid != expected_owner()) return false;
    }
    return true;
  }
  // The archive handed to the elevated side lies in the update folder under this prefix. If the
  // folder was never made, nothing can be left in it.
  [[nodiscard]] bool no_archive_left() const {
    if (!fs::exists(*env->update_dir)) return true;
    for (const auto& e : fs::directory_iterator(*env->update_dir))
      if (e.path().filename().string().starts_with(".approved-install-")) return false;
    return true;
  }

  bool tamper = false;
  std::vector<std::string> asked_with;
  // The lambdas look this up when they are called, so a test may fill it after the fixture is
  // built. The keys must be resolved paths, as the check asks for them.
  std::map<fs::path, PathOwner> owners;
};

TEST_F(ApprovedInstall, AGoodArchiveGoesInWithTheApprovalAndKeepsTheOwner) {
  offer("1.1.0", "/pkg", signature);
  EXPECT_EQ(*call("install_update", channel), Json("1.1.0"));
  EXPECT_EQ(take_events().back(), "Installed");
  EXPECT_EQ(read_file_bytes(install / "bin" / "nightloom"), "new program");
  EXPECT_EQ(read_file_bytes(install / "nightloom-install"), marker_text("1.1.0"));
  EXPECT_TRUE(owned_as_before());
  // The program at its installed path runs the installer; the archive file
  // it was handed is gone, and so is the previous install.
  ASSERT_EQ(asked_with.size(), 5u);
  // The five arguments are the program, the flag, the version, the signature and the archive.
  EXPECT_EQ(asked_with[0], (install / "bin" / "nightloom").string());
  EXPECT_EQ(asked_with[1], "--install-update");
  EXPECT_EQ(asked_with[2], "1.1.0");
  EXPECT_TRUE(no_archive_left());
  for (const auto& e : fs::directory_iterator(t.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(kTempPrefix)) << e.path();

}

TEST_F(ApprovedInstall, TheElevatedSideRefusesATamperedArchiveThatPassedTheFirstCheck) {
  offer("1.1.0", "/pkg", signature);
  tamper = true;
  const auto before = tree_snapshot(install);
  const auto r = call("install_update", channel);
  ASSERT_FALSE(r);
  // This wording is the elevated side's. A bad download is refused in other words, so the reply
  // shows which of the two checks stopped the archive.
  EXPECT_EQ(json::dump(r.error()),
            json::dump(error_reply("other", "The update's signature does not match its archive, so nothing was installed.")));
  EXPECT_EQ(tree_snapshot(install), before);
  EXPECT_TRUE(no_archive_left());
}

TEST_F(ApprovedInstall, ARefusedOrMissingApprovalInstallsNothing) {
  offer("1.1.0", "/pkg", signature);
  const auto before = tree_snapshot(install);
  // Exit status 126 means the request was dismissed. Status 127 covers both a refusal and a
  // missing agent, so the error text has to tell them apart. A pkexec that never started, and an
  // installer that failed without a word, each have their own answer.
  const struct {
    ElevatedRun run;
    std::string answer;
  } cases[] = {
      {{true, 126, "Error executing command as another user: Request dismissed\n"}, std::string(kApprovalRefused)},
      {{true, 127, "Error executing command as another user: Not authorized\n"}, std::string(kApprovalRefused)},
      {{true, 127, "Error executing command as another user: No authentication agent found.\n"},
       fmt::format(fmt::runtime(kNoApprovalDialog), install.string())},
      {{false, -1, ""}, std::string(kNoApprovalAgent)},
      {{true, 1, ""}, std::string(kElevatedInstallFailed)},
  };
  for (const auto& c : cases) {
    env->elevate = [&c](const std::vector<std::string>&) { return c.run; };
    const auto r = call("install_update", channel);
    ASSERT_FALSE(r);
    EXPECT_EQ(json::dump(r.error()), json::dump(error_reply("other", c.answer)));
    EXPECT_EQ(tree_snapshot(install), before);
    EXPECT_TRUE(no_archive_left());
  }
}

TEST_F(ApprovedInstall, TheHeldReleaseGoesInAndTheProgramRestarts) {
  offer("1.1.0", "/pkg", signature);
  ASSERT_TRUE(call("download_update", channel));
  const auto r = call("install_downloaded_update");
  ASSERT_FALSE(r);
  // It "could not start": nothing is left to put back.
  EXPECT_EQ(restarted_with, "new program");
  // The reply is the same as after a failed restart of a direct install, but here the new program
  // stays in place instead of being rolled back.
  EXPECT_EQ(json::dump(r.error()), json::dump(error_reply("other", not_started_message("1.1.0", SystemError{ENOEXEC}))));
  EXPECT_EQ(read_file_bytes(install / "bin" / "nightloom"), "new program");
  EXPECT_TRUE(owned_as_before());

  // Without a held release (after a restart), no approval is asked for.
  make_install(install, "1.0.0");
  ASSERT_TRUE(call("download_update", channel));
  {
    // Drops the release from memory and leaves the staged files on disk, which is the state a
    // freshly started program finds.
    std::lock_guard lock(downloaded->mutex);
    downloaded->release.reset();
  }
  asked_with.clear();
  const auto unheld = call("install_downloaded_update");
  ASSERT_FALSE(unheld);
  // The plain permission error comes through, naming the folder that holds the install.
  EXPECT_EQ(json::dump(unheld.error()),
            json::dump(error_reply("other", "no permission to write beside " + t.path().string())));
  EXPECT_TRUE(asked_with.empty());
}

TEST_F(ApprovedInstall, ASystemInstallIsThePackageManagers) {
  offer("1.1.0", "/pkg", signature);
  ASSERT_TRUE(call("download_update", channel));
  // The release held, the program in no install folder: the facility says
  // the package manager updates it, and nothing is written.
  env->program = fs::path("/usr/bin/nightloom");
  const auto before = tree_snapshot(install);
  const auto held = call("install_downloaded_update");
  ASSERT_FALSE(held);
  EXPECT_EQ(json::dump(held.error()), json::dump(error_reply("other", std::string(kPackageManagerInstall))));
  // install_update finds no install folder at all: the same answer.
  env->program = std::unexpected(SystemError{ENOENT});
  const auto unknown = call("install_update", channel);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(json::dump(unknown.error()), json::dump(error_reply("other", std::string(kPackageManagerInstall))));
  EXPECT_EQ(tree_snapshot(install), before);
  EXPECT_TRUE(asked_with.empty());
  EXPECT_EQ(requests_to("/pkg"), 1u) << "only download_update fetched";
  // The elevated installer itself finds its folder from its own path, and
  // takes no other arguments than the three.
  const fs::path archive = t.path() / "package.tar.gz";
  write_file_bytes(archive, package);
  fs::create_symlink(archive, t.path() / "linked.tar.gz");
  // /dev/null is no valid archive either, yet the answer is about the install folder, so the
  // folder is judged before the archive.
  EXPECT_EQ(run_elevated_install({"1.1.0", signature, "/dev/null"}, elevated_context("/usr/bin/nightloom")).error(),
            kPackageManagerInstall);
  const ElevatedContext context = elevated_context(install / "bin" / "nightloom");
  EXPECT_TRUE(run_elevated_install({"1.1.0", signature}, context).error().starts_with("usage: nightloom --install-update"));
  // A device, a link and a folder. The link leads to a perfectly good package and is refused all
  // the same, so the path itself must be a regular file.
  for (const fs::path& not_regular : {fs::path("/dev/null"), t.path() / "linked.tar.gz", t.path()}) {
    EXPECT_EQ(run_elevated_install({"1.1.0", signature, not_regular.string()}, context).error(),
              "the update archive is not a regular file")
        << not_regular;
  }
  EXPECT_EQ(tree_snapshot(install), before);
}

// Only what no one but the administrator can change is run with the
// administrator's approval, checked by the asking side before anything is
// written and by the elevated side before it reads anything.
TEST_F(ApprovedInstall, OnlyAnInstallNoOneElseCanChangeIsElevated) {
  // The expected sentences say "user 4321", the form for a number without an account. If the
  // account existed, its name could appear instead.
  if (::getpwuid(4321) != nullptr) GTEST_SKIP() << "user 4321 exists here";
  offer("1.1.0", "/pkg", signature);
  // The check resolves links before it looks at owners, so both the table of owners and the
  // expected sentences use the resolved path.
  const fs::path real = fs::canonical(t.path());
  const fs::path linked = t.path() / "linked";
  fs::create_directory_symlink(install, linked);
  const auto belongs = [](const fs::path& p, std::string_view who) {
    return fmt::format("Nightloom was not updated: {} belongs to {}, who could change the program that the "
                       "administrator would approve, so its owner or an administrator must update it. "
                       "Nothing was written.",
                       p.string(), who);
  };
  // The cases differ in which part of the path someone else could change: the install folder, the
  // program file, a folder above, or the target of a link. The mode 0775 case is refused although
  // root owns the folder, because its group may write there.
  const struct {
    std::string_view tree;
    std::map<fs::path, PathOwner> owners;
    fs::path program;
    std::string refusal;  ///< empty: it goes in
  } cases[] = {
      {"root-owned", {}, install / "bin" / "nightloom", ""},
      {"owned by another user", {{real / "portable", {4321, S_IFDIR | 0755}}}, install / "bin" / "nightloom",
       belongs(real / "portable", "user 4321")},
      {"a program another user owns", {{real / "portable" / "bin" / "nightloom", {4321, S_IFREG | 0755}}},
       install / "bin" / "nightloom", belongs(real / "portable" / "bin" / "nightloom", "user 4321")},
      {"a group-writable folder above", {{real, {0, S_IFDIR | 0775}}}, install / "bin" / "nightloom",
       fmt::format("Nightloom was not updated: {}, owned by root (user 0), can be changed by other users too, who "
                   "could change the program that the administrator would approve, so its owner or an "
                   "administrator must update it. Nothing was written.",
                   real.string())},
      // The link itself is root's; the folder it leads to is not.
      {"a link in the path", {{real / "portable", {4321, S_IFDIR | 0755}}}, linked / "bin" / "nightloom",
       belongs(real / "portable", "user 4321")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tree);
    // Starts every case from 1.0.0 again, since the first one really installs 1.1.0.
    make_install(install, "1.0.0");
    owners = c.owners;
    // Only root can give files away, so for other users this case rests on the table of owners
    // alone.
    if (c.tree == "owned by another user" && ::geteuid() == 0) {
      // Really so, too, where the test may give the tree away.
      for (const auto& e : fs::recursive_directory_iterator(install)) EXPECT_EQ(::lchown(e.path().c_str(), 4321, 4321), 0);
      EXPECT_EQ(::lchown(install.c_str(), 4321, 4321), 0);
    }
    env->program = c.program;
    asked_with.clear();
    const auto before = tree_snapshot(install);
    const auto r = call("install_update", channel);
    if (c.refusal.empty()) {
      ASSERT_TRUE(r) << json::dump(r.error());
      EXPECT_EQ(read_file_bytes(install / "bin" / "nightloom"), "new program");
      EXPECT_TRUE(owned_as_before());
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(json::dump(r.error()), json::dump(error_reply("other", c.refusal)));
    EXPECT_TRUE(asked_with.empty()) << "no approval is asked for";
    EXPECT_EQ(tree_snapshot(install), before);
    // The elevated side is then given an archive path that doesn't exist. Its answer must still be
    // the sentence about the owner, which shows that it checks owners first.
    EXPECT_TRUE(no_archive_left()) << "nothing is written";
    // The elevated side, run all the same, refuses before it reads the archive.
    EXPECT_EQ(run_elevated_install({"1.1.0", signature, "/nonexistent"}, elevated_context(c.program)).error(),
              c.refusal);
    EXPECT_EQ(tree_snapshot(install), before);
    // Gives the tree back to root, so the next case doesn't inherit the foreign owner.
    if (::geteuid() == 0) {
      for (const auto& e : fs::recursive_directory_iterator(install)) (void)::lchown(e.path().c_str(), 0, 0);
      (void)::lchown(install.c_str(), 0, 0);
    }
  }
}

// A signed release no newer than the installed program is a downgrade to
// what may have a known hole: the elevated side refuses it.
TEST_F(ApprovedInstall, TheElevatedSideRefusesAnOlderOrEqualRelease) {
  const auto before = tree_snapshot(install);
  // An equal version, a lower one, and a release candidate, which ranks below its final release:
  // 1.0.0-rc.1 comes before 1.0.0.
  for (const std::string version : {"1.0.0", "0.9.0", "1.0.0-rc.1"}) {
    const std::string bytes = make_tar_gz(package_entries(version, "old program"));
    const fs::path archive = t.path() / ("package-" + version);
    write_file_bytes(archive, bytes);
    // The signature and its comment are correct for each version, so the refusal can only come
    // from comparing versions.
    const std::string sig = minisign(key, bytes, release_comment(version), false, t.path() / "sig");
    EXPECT_EQ(run_elevated_install({version, sig, archive.string()}, elevated_context(install / "bin" / "nightloom"))
                  .error(),
              fmt::format(fmt::runtime(kNotNewer), version, "1.0.0"));
    EXPECT_EQ(tree_snapshot(install), before);
  }
}

// pkexec is run without its own text agent and with nothing to read, so
// without a desktop agent it answers at once instead of waiting unseen for
// a password on the server's terminal.
TEST(RunWithPkexec, RunsWithoutItsTextAgentAndWithNothingToRead) {
  TempFolder t;
  const fs::path stand_in = t.path() / "pkexec";
  // The script writes down its arguments and where its standard input leads, then fails with the
  // words and status that pkexec gives when no agent is found.
  write_file_bytes(stand_in, fmt::format("#!/bin/sh\n"
                                         "printf '%s\\n' \"$@\" > '{0}/arguments'\n"
                                         "readlink /proc/self/fd/0 > '{0}/input'\n"
                                         "echo 'Error executing command as another user: No authentication agent "
                                         "found.' >&2\n"
                                         "exit 127\n",
                                         t.path().string()));
  fs::permissions(stand_in, fs::perms(0755));
  // Our own standard input is a pipe for the call: the stand-in must not get it.
  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  const int saved = ::dup(STDIN_FILENO);
  // If the child inherited this, the script would record a pipe; the test expects it to record
  // /dev/null. The real input is saved beforehand and restored right after the call, so later
  // tests are not affected.
  ASSERT_EQ(::dup2(in[0], STDIN_FILENO), STDIN_FILENO);
  const ElevatedRun run = run_with_pkexec({"/opt/nightloom/bin/nightloom", "--install-update", "1.1.0"}, stand_in);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(in[0]);
  ::close(in[1]);
  EXPECT_TRUE(run.started);
  EXPECT_EQ(run.exit_status, 127);
  EXPECT_EQ(run.error_text, "Error executing command as another user: No authentication agent found.\n");
  // The option that turns off the text agent must come before the program, or pkexec would pass it
  // on as one of the program's own arguments.
  EXPECT_EQ(read_file_bytes(t.path() / "arguments"),
            "--disable-internal-agent\n/opt/nightloom/bin/nightloom\n--install-update\n1.1.0\n");
  EXPECT_EQ(read_file_bytes(t.path() / "input"), "/dev/null\n");
  // Its answer reaches the user as its own sentence.
  const fs::path program = t.path() / "nightloom" / "bin" / "nightloom";
  fs::create_directories(program.parent_path());
  write_file_bytes(program, "program");
  ApprovalRequest request;
  request.program = program;
  request.install = t.path() / "nightloom";
  request.scratch = t.path() / "scratch";
  request.version = "1.1.0";
  request.owners = [](const fs::path&) -> std::expected<PathOwner, SystemError> { return PathOwner{0, 0755}; };
  // Joins the real runner to the approval step, so the script's status and error text go through
  // the same reading as a real answer, and the missing agent becomes the sentence that names the
  // install folder.
  const auto answer = install_with_approval(request, "archive", [&](const std::vector<std::string>& argv) {
    return run_with_pkexec(argv, stand_in);
  });
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), fmt::format(fmt::runtime(kNoApprovalDialog), request.install->string()));
}

TEST_F(UpdateCommands, LaunchFailureIsAnsweredOnce) {
  EXPECT_EQ(*call("update_launch_failure"), Json(nullptr));
  // Stores a failure as an earlier launch would have left it. Reading it also clears it, so the
  // user is told once and the next call answers null again.
  write_launch_failure(*env->update_dir, LaunchFailure{"1.1.0", "other", "m"});
  EXPECT_EQ(json::dump(*call("update_launch_failure")), R"({"version":"1.1.0","code":"other","message":"m"})");
  EXPECT_EQ(*call("update_launch_failure"), Json(nullptr));
}

}  // namespace
}  // namespace nightloom::update
