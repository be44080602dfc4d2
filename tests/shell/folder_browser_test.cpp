// The folder browser of `--serve`: listings from metadata, where a dialog
// starts, and the file dialogs handed to the page and answered by it.
#include "shell/folder_listing.hpp"
#include "shell/page_chooser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "lib/caller.hpp"
#include "shell/event_hub.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::shell {
namespace {

namespace fs = std::filesystem;

// The content is a run of 'x', so only the length matters: the listing tests compare it with the
// bytes reported for the entry. The stream closes on return, which puts the full size on disk
// before a folder is listed.
void write_file(const fs::path& p, std::size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, 'x');
}

// Keeps the order of the entries, so comparing the result with a literal vector checks the sorting
// as well as the filter.
std::vector<std::string> names(const FolderListing& l) {
  std::vector<std::string> out;
  for (const ListedEntry& e : l.entries) out.push_back(e.name);
  return out;
}

// The lambda owns its copy of `home`, so the lookup may outlive the caller's string. Names other
// than HOME come back as unset, which keeps the real environment of the machine out of the tests.
EnvLookup env_with_home(std::string home) {
  return [home = std::move(home)](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home;
    return std::nullopt;
  };
}

TEST(ListFolder, FoldersFirstThenFilesTheFilterAcceptsWithSizes) {
  testsupport::TempDir dir;
  fs::create_directory(dir.file("lights"));
  fs::create_directory(dir.file("Darks"));
  fs::create_directory(dir.file(".cache"));
  write_file(dir.file("b.FITS"), 10);
  write_file(dir.file("a.fit"), 2880);
  write_file(dir.file("notes.txt"), 3);
  write_file(dir.file(".hidden.fits"), 1);
  write_file(dir.file("fits"), 1);  // no extension at all
  fs::create_symlink(dir.file("a.fit"), dir.file("link.fits"));
  // The target is never created, so this link dangles, while link.fits above leads to a real file
  // of 2880 bytes.
  fs::create_symlink(dir.file("gone"), dir.file("broken.fits"));

  const FolderListing all = list_folder(dir.path().string(), {});
  EXPECT_FALSE(all.problem);
  EXPECT_EQ(all.folder, dir.path().string());
  EXPECT_EQ(all.parent, dir.path().parent_path().string());
  // An empty extension list accepts any file, even the bare name "fits". The names starting with a
  // dot, .cache and .hidden.fits, are left out unless the second option asks for them.
  EXPECT_EQ(names(all), (std::vector<std::string>{"Darks", "lights", "a.fit", "b.FITS", "broken.fits",
                                                  "fits", "link.fits", "notes.txt"}));

  // Extensions are given without their dot and match in either case, so b.FITS passes as "fits". A
  // file called just "fits" has no extension and drops out, as does notes.txt. Folders are not
  // subject to the filter.
  const FolderListing fits = list_folder(dir.path().string(), {{"fits", "fit"}, false});
  EXPECT_EQ(names(fits), (std::vector<std::string>{"Darks", "lights", "a.fit", "b.FITS", "broken.fits", "link.fits"}));
  // The indexes below follow the sorted names: 0 and 1 are folders, 2 is a.fit, 3 is b.FITS, 4 is
  // the broken link and 5 the working one.
  EXPECT_TRUE(fits.entries[0].is_folder);
  EXPECT_EQ(fits.entries[2].bytes, 2880u);
  EXPECT_EQ(fits.entries[4].bytes, 0u);     // a broken link is a file of nothing
  EXPECT_EQ(fits.entries[5].bytes, 2880u);  // a link is what it points to

  // With only "fits" accepted, a.fit is gone but link.fits stays although it points to a.fit: the
  // filter judges the link's own name. The flag brings back hidden folders and hidden files alike,
  // and .hidden.fits still has to pass the filter.
  const FolderListing hidden = list_folder(dir.path().string(), {{"fits"}, true});
  EXPECT_EQ(names(hidden), (std::vector<std::string>{".cache", "Darks", "lights", ".hidden.fits", "b.FITS",
                                                     "broken.fits", "link.fits"}));
}

TEST(ListFolder, ListsFilesItMayNotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  testsupport::TempDir dir;
  write_file(dir.file("locked.fits"), 5);
  ::chmod(dir.file("locked.fits").c_str(), 0);
  // Metadata only: a file nobody may read is listed with its size.
  const FolderListing l = list_folder(dir.path().string(), {});
  ASSERT_EQ(l.entries.size(), 1u);
  EXPECT_EQ(l.entries[0].bytes, 5u);
}

TEST(ListFolder, AFolderThatCannotBeReadGivesASentence) {
  testsupport::TempDir dir;
  write_file(dir.file("frame.fits"), 1);
  fs::create_directory(dir.file("closed"));
  ::chmod(dir.file("closed").c_str(), 0);
  struct Case {
    std::string path;
    std::string problem;
    // True where the path exists but is a file, so a caller can tell that apart from a path that
    // leads nowhere.
    bool names_file;
  } cases[] = {
      {dir.file("missing").string(), "This folder does not exist.", false},
      {dir.file("frame.fits").string(), "That is not a folder.", true},
      {"relative/folder", "Only a full path, starting with /, can be listed.", false},
  };
  for (const Case& c : cases) {
    const FolderListing l = list_folder(c.path, {});
    // A fatal check, because the next line dereferences the optional.
    ASSERT_TRUE(l.problem) << c.path;
    EXPECT_EQ(*l.problem, c.problem);
    EXPECT_EQ(l.names_file, c.names_file) << c.path;
    EXPECT_TRUE(l.entries.empty());
  }
  // Permission bits do not stop root, so the closed folder is tested apart from the table and only
  // for an ordinary user.
  if (::geteuid() != 0) {
    const FolderListing closed = list_folder(dir.file("closed").string(), {});
    EXPECT_EQ(closed.problem, "This folder could not be opened: your account is not allowed to read it.");
    EXPECT_EQ(closed.parent, dir.path().string());  // the user can still go up
  }
  ::chmod(dir.file("closed").c_str(), 0700);
}

TEST(ListFolder, NamesThatCannotTravelAreCountedAndTheRootHasNoParent) {
  testsupport::TempDir dir;
  // The byte 0xff cannot occur in UTF-8, so this name has no form that JSON could carry. The
  // escape ends at the dot, which is not a hex digit.
  write_file(dir.path() / std::string("bad\xff.fits"), 1);
  write_file(dir.file("good.fits"), 1);
  // The slash added here must be gone from the folder in the answer, as the next check shows.
  const FolderListing l = list_folder(dir.path().string() + "/", {});
  EXPECT_EQ(l.folder, dir.path().string());
  EXPECT_EQ(names(l), (std::vector<std::string>{"good.fits"}));
  // The bad name is missing from the entries but counted, so the page can say that something was
  // left out.
  EXPECT_EQ(l.unnamed, 1u);
  const Json j = listing_json(l);
  EXPECT_EQ(j["unnamed"], 1);
  // Comparing the whole object means that an additional key would fail the test too, not just a
  // wrong value.
  EXPECT_EQ(j["entries"][0], Json::parse(R"({"name":"good.fits","folder":false,"bytes":1})"));

  EXPECT_FALSE(list_folder("/", {}).parent);
}

TEST(DialogStartFolder, DefaultPathThenLastFolderThenHome) {
  testsupport::TempDir dir;
  fs::create_directory(dir.file("out"));
  const EnvLookup env = env_with_home("/home/someone");
  chooser::ChooserOptions o;
  // Only the folder "out" exists, not stack.tif. A save path names a file still to be written, so
  // its folder part decides: .../out/stack.tif starts the dialog in .../out.
  o.default_path = (dir.file("out") / "stack.tif").string();
  const chooser::DialogPlan with_file = chooser::plan_file_dialog(o, chooser::DialogKind::save);
  EXPECT_EQ(dialog_start_folder(with_file, std::nullopt, env), dir.file("out").string());

  // This plan has no default path, so the choice falls to the last folder, then to HOME.
  const chooser::DialogPlan plain = chooser::plan_file_dialog({}, chooser::DialogKind::open);
  EXPECT_EQ(dialog_start_folder(plain, dir.path().string(), env), dir.path().string());
  // A last folder that is gone gives way to the home folder.
  EXPECT_EQ(dialog_start_folder(plain, dir.file("gone").string(), env), "/home/someone");
  // A HOME that does not start with / cannot be a start folder, which leaves the root as the last
  // resort.
  EXPECT_EQ(dialog_start_folder(plain, std::nullopt, env_with_home("relative")), "/");
}

// Events arrive on the thread that waits for the dialog while the test thread polls and reads
// them, so both sides take the mutex. The tests that run on one thread use the same sink.
struct RecordingSink final : EventSink {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  // The name is copied into a string because the view may not outlive the call.
  void emit(std::string_view name, const Json& payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), payload);
  }
  [[nodiscard]] std::size_t count() {
    std::lock_guard lock(mutex);
    return events.size();
  }
};

// The request as the page hears of it: once its event has been sent (the
// request is pending a moment before its event goes out).
Json request_once_sent(PageChooser& page, RecordingSink& sink, std::size_t events) {
  while (sink.count() < events) std::this_thread::yield();
  return page.pending();
}

TEST(PageChooser, HandsTheRequestToThePageAndPassesItsAnswerOn) {
  testsupport::TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  auto page = std::make_shared<PageChooser>(sink, env_with_home(dir.path().string()));
  chooser::ChooserGate gate;
  // The presenter holds its own shared pointer, so the chooser stays alive as long as a copy of
  // the presenter does.
  const chooser::DialogPresenter presenter = [page](chooser::DialogPlan plan, chooser::DialogReply reply) {
    return page->present(std::move(plan), std::move(reply));
  };
  chooser::ChooserOptions o;
  o.title = "Choose calibration frames";
  o.multiple = true;
  o.filters = {{"Astrophotography frames", {"fits", "fit"}}};

  // await_dialog returns only once the dialog is answered, so it needs a thread of its own while
  // the test plays the page. The lambda captures by reference; the gate, the options and the
  // presenter outlive the wait.
  auto waiting = std::async(std::launch::async, [&] {
    return gate.await_dialog(chooser::plan_file_dialog(o, chooser::DialogKind::open), presenter);
  });
  // The request reaches the page as an event, and a reloaded page can ask again.
  const Json request = request_once_sent(*page, *sink, 1);
  // The action comes from the kind and the options together: an open dialog with `multiple` set
  // becomes "openFiles".
  EXPECT_EQ(request["action"], "openFiles");
  EXPECT_EQ(request["title"], "Choose calibration frames");
  EXPECT_EQ(request["filters"], Json::parse(R"([{"name":"Astrophotography frames","extensions":["fits","fit"]}])"));
  // There is neither a default path nor an earlier pick, so the start folder is HOME, here the
  // temporary folder.
  EXPECT_EQ(request["folder"], dir.path().string());
  EXPECT_TRUE(request["fileName"].is_null());
  {
    std::lock_guard lock(sink->mutex);
    ASSERT_EQ(sink->events.size(), 1u);
    EXPECT_EQ(sink->events[0].first, kFileDialogEvent);
    // The event and pending() carry the same object, so a page that missed the event loses nothing
    // by asking.
    EXPECT_EQ(sink->events[0].second, request);
  }
  // The one-dialog rule: a second request while this one is open answers null.
  auto second = gate.await_dialog(chooser::plan_file_dialog({}, chooser::DialogKind::open), presenter);
  // The answer has two levels. The outer one says that the call itself worked, the inner one is
  // empty when no path was chosen.
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);

  const std::uint64_t id = request["id"].get<std::uint64_t>();
  // An answer must name the dialog it belongs to. With id + 1 it is refused, and the open dialog
  // stays as it was.
  EXPECT_EQ(page->answer(id + 1, std::nullopt).error(), "That file dialog is no longer open.");
  // A relative path is refused without closing the dialog: the same id is accepted a few lines
  // below.
  EXPECT_EQ(page->answer(id, std::vector<std::string>{"frames/a.fits"}).error(),
            "Only full paths, starting with /, can be chosen.");
  // Neither the file nor the folder "night" exists yet, so the answer is accepted on its form
  // alone. The folder is created later, because a last folder that is gone would give way to HOME.
  const std::string a = (dir.path() / "night" / "a.fits").string();
  ASSERT_TRUE(page->answer(id, std::vector<std::string>{a}));
  auto answered = waiting.get();
  ASSERT_TRUE(answered && *answered);
  EXPECT_EQ(**answered, std::vector<std::string>{a});
  EXPECT_TRUE(page->pending().is_null());

  // The next dialog without a start of its own opens where the last pick was.
  fs::create_directory(dir.path() / "night");
  auto next = std::async(std::launch::async, [&] {
    return gate.await_dialog(chooser::plan_file_dialog({}, chooser::DialogKind::open), presenter);
  });
  // Waiting for the second event counts on the refused request having sent none: one event came
  // from the first dialog, one comes from this.
  const Json again = request_once_sent(*page, *sink, 2);
  EXPECT_EQ(again["folder"], (dir.path() / "night").string());
  // An answer without paths is the page's cancel. It succeeds as an answer, and the waiting side
  // then gets an outer value with nothing inside.
  ASSERT_TRUE(page->answer(again["id"].get<std::uint64_t>(), std::nullopt));
  auto cancelled = next.get();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
}

// A dialog belongs to the page whose command asked for it: another page
// neither finds it pending nor may answer it.
TEST(PageChooser, OnlyThePageThatAskedSeesAndAnswersItsDialog) {
  testsupport::TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  PageChooser page(sink, env_with_home(dir.path().string()));
  // Three states are told apart here: the outer optional is empty until the reply runs, the inner
  // one is empty for a cancel, and otherwise the paths are there.
  std::optional<std::optional<std::vector<std::string>>> answered;
  {
    const CallerScope caller("page-a");
    ASSERT_TRUE(page.present(chooser::plan_file_dialog({}, chooser::DialogKind::open),
                             [&answered](std::optional<std::vector<std::string>> paths) { answered = std::move(paths); }));
  }
  // The lambda is called on the spot so that the caller scope ends as soon as the request has been
  // read.
  const Json request = [&] {
    const CallerScope caller("page-a");
    return page.pending();
  }();
  ASSERT_FALSE(request.is_null());
  const auto id = request["id"].get<std::uint64_t>();
  {
    const CallerScope caller("page-b");
    EXPECT_TRUE(page.pending().is_null());
    // The refusal uses the same sentence as an id that is no longer open.
    EXPECT_EQ(page.answer(id, std::nullopt).error(), "That file dialog is no longer open.");
  }
  EXPECT_FALSE(answered.has_value()) << "the other page's answer changed nothing";
  const std::string picked = (dir.path() / "a.fits").string();
  {
    const CallerScope caller("page-a");
    ASSERT_TRUE(page.answer(id, std::vector<std::string>{picked}));
  }
  // Nothing waits between the answer and this check, so the reply must have run before answer()
  // returned.
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(*answered, std::optional<std::vector<std::string>>(std::vector<std::string>{picked}));
}

// A page that goes away does not keep its dialog open for ever: a reload
// gets it back (shown again on its own streams), a page that is closed has
// it cancelled, so that the one-dialog rule lets the next one through.
TEST(PageChooser, AGonePagesDialogPassesToItsReloadOrIsCancelled) {
  testsupport::TempDir dir;
  auto hub = std::make_shared<EventHub>();
  const auto reloaded = hub->subscribe(8, {}, "page-a2");
  const auto other = hub->subscribe(8, {}, "page-b");
  PageChooser page(hub, env_with_home(dir.path().string()));
  // A list rather than a single value, so that a reply called twice for one dialog would show in
  // the count.
  std::vector<std::optional<std::vector<std::string>>> answers;
  const auto ask = [&] {
    const CallerScope caller("page-a");
    ASSERT_TRUE(page.present(chooser::plan_file_dialog({}, chooser::DialogKind::open),
                             [&answers](std::optional<std::vector<std::string>> paths) { answers.push_back(std::move(paths)); }));
  };
  const auto pending_for = [&page](const char* caller) {
    const CallerScope scope(caller);
    return page.pending();
  };

  ask();
  const Json request = pending_for("page-a");
  page.page_gone("page-b", "page-b2");  // not the asker: nothing changes
  EXPECT_EQ(pending_for("page-a"), request);
  // The second name is the page that takes over. The request moves to it with its id unchanged,
  // and the old name no longer finds it.
  page.page_gone("page-a", "page-a2");
  EXPECT_TRUE(pending_for("page-a").is_null());
  EXPECT_EQ(pending_for("page-a2"), request);
  // The wait is zero, so the event must already be queued when page_gone returns.
  EXPECT_EQ(reloaded->next(std::chrono::milliseconds(0)), sse_message(kFileDialogEvent, request));
  // This queue was open from the start and is read here for the first time, so the check covers
  // the first showing as well as the repeated one.
  EXPECT_EQ(other->next(std::chrono::milliseconds(0)), std::nullopt) << "shown again to the reloaded page alone";
  const std::string picked = (dir.path() / "a.fits").string();
  {
    const CallerScope caller("page-a2");
    ASSERT_TRUE(page.answer(request["id"].get<std::uint64_t>(), std::vector<std::string>{picked}));
  }
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], std::optional<std::vector<std::string>>(std::vector<std::string>{picked}));

  ask();
  // An empty successor means that no reload follows, so the reply is called at once with no paths.
  page.page_gone("page-a", "");
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1], std::nullopt) << "cancelled";
  EXPECT_TRUE(pending_for("page-a").is_null());
}

TEST(PageChooser, ASaveDialogProposesTheFileName) {
  testsupport::TempDir dir;
  auto sink = std::make_shared<RecordingSink>();
  // HOME is the root here, so the folder check below can only pass if the default path wins over
  // it.
  PageChooser page(sink, env_with_home("/"));
  chooser::ChooserOptions o;
  o.default_path = (dir.path() / "M42.tif").string();
  // Only the pending request matters in this test, so the reply does nothing.
  ASSERT_TRUE(page.present(chooser::plan_file_dialog(o, chooser::DialogKind::save), [](chooser::DialogAnswer) {}));
  const Json request = page.pending();
  EXPECT_EQ(request["action"], "save");
  EXPECT_EQ(request["folder"], dir.path().string());
  // The default path is split in two: its folder becomes the start folder, its last part the
  // proposed name.
  EXPECT_EQ(request["fileName"], "M42.tif");
  // Without events nothing can reach a page: the chooser's failure.
  PageChooser nowhere(nullptr, env_with_home("/"));
  EXPECT_FALSE(nowhere.present({}, [](chooser::DialogAnswer) {}));
}

}  // namespace
}  // namespace nightloom::shell
