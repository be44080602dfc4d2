// Multi-filter sessions: which sessions are multi-filter, the palette and
// the notes, the per-channel runs against a shared registration-only
// reference, the retries, the channel files, and the single-filter
// fallback, with a stand-in driver that records what it was given.
#include "pipeline/stack_filters.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace nightloom::pipeline {
namespace {
namespace fs = std::filesystem;
namespace ts = testsupport;

/// A session of mono frames: per filter, a count of frames (scores rise
/// with the index, so the last frame scores best).
Session filter_session(const std::vector<std::pair<std::string, std::size_t>>& filters) {
  Session s;
  s.analysis.session_id = "multi";
  for (const auto& [name, count] : filters) {
    for (std::size_t k = 0; k < count; ++k) {
      SessionFrame f;
      // Taken before the frame is added, so it equals the frame's position, and numbering runs on
      // across filters: B with 3 frames and G with 10 gives B 0 to 2 and G 3 to 12.
      f.index = s.analysis.frames.size();
      f.file_name = fmt::format("{}_{}.fits", name, k);
      f.meta.filter = name;
      f.meta.channels = 1;
      // The score rises over the whole session, so the best frame of all is the last frame of the
      // last filter listed.
      f.quality.score = static_cast<float>(f.index);
      f.selected = true;
      s.analysis.frames.push_back(f);
    }
  }
  return s;
}

// What the driver was given on one run: the frames selected at that moment, the options and the
// stage label. The label stays empty unless the driver has a job to read it from.
struct Call {
  std::vector<std::uint64_t> selected;
  ProcessOptions options;
  std::string label;
};

/// A stand-in driver: records each call, stacks all selected frames unless
/// told otherwise, and leaves a small linear master and before picture.
struct Driver {
  std::vector<Call> calls;
  std::map<std::string, std::string> fails;      // filter -> error
  std::map<std::string, std::uint64_t> stacks;   // filter -> frames stacked with the shared reference
  Job* job = nullptr;
  // The returned function keeps a pointer to this object, so the driver must stay alive and in
  // place while it is used; the tests read the recorded calls from it afterwards.
  StackDriver get() {
    return [this](Session& s, const ProcessOptions& o) -> std::expected<SessionResult, std::string> {
      Call c{selected_frame_indices(s), o, {}};
      if (job != nullptr) {
        // The status is shared with whoever watches the job, so the label is copied under its
        // mutex.
        std::lock_guard lock(job->status_mutex);
        c.label = job->status.stage_label;
      }
      // Recorded before the failure check, so runs that fail are counted too.
      calls.push_back(c);
      // The filter is read from the first selected frame. This needs a selection that is not empty
      // and whose frames all belong to one named filter.
      const std::string filter = *s.analysis.frames[c.selected.front()].meta.filter;
      if (const auto f = fails.find(filter); f != fails.end()) return std::unexpected(f->second);
      SessionResult r;
      r.frames_stacked = c.selected.size();
      // The lower count applies only when a reference was handed in. A retry without one stacks
      // all frames, which lets a test tell the two runs apart.
      if (const auto n = stacks.find(filter); n != stacks.end() && o.reference_frame) r.frames_stacked = n->second;
      r.log = {"Reference frame: x", "Not registered: a", "Not registered: b", "Not registered: c"};
      // Results go into the session as well as into the return value, since the caller takes the
      // channel's master from there.
      s.linear_stack = ImageBuf(8, 6, 1);
      s.before = ImageBuf(8, 6, 1);
      s.result = r;
      return r;
    };
  }
};

struct Scratch {
  ts::TempDir tmp;
  // Only the temporary folder is answered and every other name is unset, so the settings of the
  // machine running the tests have no influence. The path is copied into the function, which
  // therefore does not depend on this object.
  EnvLookup env() const {
    const fs::path t = tmp.path();
    return [t](std::string_view name) -> std::optional<std::string> {
      if (name == "NIGHTLOOM_TMP_DIR") return t.string();
      return std::nullopt;
    };
  }
  // The end of the name is the session id set by filter_session.
  fs::path folder() const { return tmp.path() / "compose_multi"; }
};

TEST(MultiFilter, WhichSessionsAreMultiFilter) {
  struct Case {
    const char* name;
    std::vector<std::string> filters;
    bool colour;
    bool multi;
    std::size_t groups;
  };
  const Case cases[] = {
      {"Ha and OIII", {"Ha", "OIII"}, false, true, 2},
      {"Ha alone", {"Ha", "Ha"}, false, false, 1},
      {"Ha and Clear", {"Ha", "Clear"}, false, false, 2},
      {"red and GREEN", {"red", "GREEN"}, false, true, 2},
      {"Ha and HA: two names, two groups", {"Ha", "HA"}, false, true, 2},
      {"a colour frame among R, G, B", {"R", "G", "B"}, true, false, 3},
  };
  for (const Case& c : cases) {
    std::vector<SelectedFrame> frames;
    // Only the first frame is marked as colour; one such frame is enough to rule out a
    // multi-filter session.
    for (std::size_t i = 0; i < c.filters.size(); ++i) frames.push_back({c.filters[i], i, c.colour && i == 0});
    frames.push_back({std::nullopt, 99, false});
    // A tab, a space and a no-break space in UTF-8: a name made only of white space counts as no
    // name.
    frames.push_back({std::string(" \t\xc2\xa0"), 98, false});
    const FilterGroups groups = filter_groups(frames);
    EXPECT_EQ(groups.size(), c.groups) << c.name << ": frames without a filter name join no group";
    // Two groups are not enough by themselves: Ha with Clear forms two and is still not
    // multi-filter, while Ha and HA are told apart by case and do count.
    EXPECT_EQ(is_multi_filter_session(frames, groups), c.multi) << c.name;
  }
  // Plain spaces in front and an em space in UTF-8 behind.
  const std::vector<SelectedFrame> padded{{std::string("  Ha\xe2\x80\x83"), 0, false}};
  EXPECT_EQ(filter_groups(padded).begin()->first, "Ha") << "Unicode white space is trimmed";
  // The slash has to go, or the name would point into a subfolder; the space is replaced as well.
  EXPECT_EQ(channel_file_name("Ha/OIII dual"), "Ha_OIII_dual.fits");
}

TEST(MultiFilter, PaletteAndNotes) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::size_t>> filters;
    std::optional<Palette> asked;
    std::string ok;
    std::vector<std::string> first_notes;
  };
  const Case cases[] = {
      {"RGB and Ha", {{"R", 2}, {"G", 2}, {"B", 2}, {"Ha", 2}}, std::nullopt, "B",
       {"This session was shot through 4 filters (B, G, Ha, R). Combining B, G, Ha, R as Natural colour + H\xce\xb1."}},
      {"sho asked but not a candidate", {{"R", 2}, {"G", 2}, {"B", 2}, {"Ha", 2}}, Palette::sho, "B",
       {"This session was shot through 4 filters (B, G, Ha, R). Combining B, G, Ha, R as Natural colour + H\xce\xb1."}},
      {"Ha OIII SII as hoo", {{"Ha", 2}, {"OIII", 2}, {"SII", 2}}, Palette::hoo, "Ha",
       {"This session was shot through 3 filters (Ha, OIII, SII). Combining Ha, OIII as HOO.",
        "SII not used by this palette. Process them separately for an LRGB image."}},
      {"Ha OIII SII", {{"Ha", 2}, {"OIII", 2}, {"SII", 2}}, std::nullopt, "Ha",
       {"This session was shot through 3 filters (Ha, OIII, SII). Combining Ha, OIII, SII as SHO (Hubble)."}},
      {"LRGB and OIII", {{"L", 2}, {"R", 2}, {"G", 2}, {"B", 2}, {"OIII", 2}}, std::nullopt, "B",
       {"This session was shot through 5 filters (B, G, L, OIII, R). Combining B, G, L, R as LRGB.",
        "OIII not used by this palette. Process them separately for an SHO image."}},
  };
  for (const Case& c : cases) {
    Session session = filter_session(c.filters);
    const FilterGroups groups = filter_groups(selected_frame_records(session));
    ProcessOptions options;
    // A palette the filters cannot make is passed over: asking for sho with R, G, B and Ha leads
    // to the same notes as asking for nothing.
    options.palette = c.asked;
    // One channel stacks (the first used one), the others fail: the run
    // hands its notes to the single-filter fallback.
    Driver driver;
    // Every filter is set to fail first and the one named in the case is then released, so exactly
    // one channel stacks whatever the palette.
    for (const auto& [name, members] : groups) driver.fails[name] = "stop";
    driver.fails.erase(c.ok);
    Scratch run;
    const auto out = stack_filters(session, options, groups, nullptr, run.env(), driver.get());
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    ASSERT_GE(out->notes.size(), c.first_notes.size()) << c.name;
    for (std::size_t i = 0; i < c.first_notes.size(); ++i) EXPECT_EQ(out->notes[i], c.first_notes[i]) << c.name;
    // The note on the shared reference comes right after the palette notes, so its place depends
    // on how many of those the case expects.
    EXPECT_TRUE(out->notes[c.first_notes.size()].starts_with("All channels registered against ")) << c.name;
  }
}

TEST(MultiFilter, ChannelsStackAgainstARegistrationOnlySharedReference) {
  // The indices are B 0 to 2, G 3 to 12, Ha 13 and R 14 to 17.
  Session session = filter_session({{"B", 3}, {"G", 10}, {"Ha", 1}, {"R", 4}});
  session.selection_overrides[0] = true;  // a user's choice, put back afterwards
  const auto kept = session.selection_overrides;
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  auto job = std::make_shared<Job>("multi");
  Driver driver;
  driver.job = job.get();
  driver.stacks["G"] = 9;  // 9 of 10 against the shared reference: retried alone
  Scratch run;
  ProcessOptions options;
  // These options are switched on so that the checks below can see them switched off for the
  // channel runs.
  options.drizzle = DrizzleOptions{};
  options.frame_subject = true;
  options.deconvolve = true;
  const auto out = stack_filters(session, options, groups, job.get(), run.env(), driver.get());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), combining_not_built);
  // Each channel run needs a selection of its own, so the user's overrides must come back
  // unchanged, also when the call ends in an error as it does here.
  EXPECT_EQ(session.selection_overrides, kept);

  // The shared reference is R's last frame (index 17, the best score).
  // B, G, G again on its own, R; Ha (one frame) is skipped.
  ASSERT_EQ(driver.calls.size(), 4u);
  const std::vector<std::uint64_t> b{0, 1, 2};
  EXPECT_EQ(driver.calls[0].selected, b) << "the channel's own frames only, not the shared reference";
  // Frame 17 belongs to R and is missing from the selection of B: it only gives the alignment and
  // adds no light to the stack.
  EXPECT_EQ(driver.calls[0].options.reference_frame, 17u);
  EXPECT_FALSE(driver.calls[0].options.drizzle.has_value());
  EXPECT_EQ(driver.calls[0].options.frame_subject, false);
  EXPECT_EQ(driver.calls[0].options.trim_border, false);
  EXPECT_EQ(driver.calls[0].options.deconvolve, false) << "broadband channels are not deconvolved";
  EXPECT_EQ(driver.calls[0].label, "B: channel 1 of 4, 3 frames");
  EXPECT_EQ(driver.calls[1].label, "G: channel 2 of 4, 10 frames");
  // Call 2 is the second run for G. It has no shared reference, so the driver reports all 10
  // frames.
  EXPECT_FALSE(driver.calls[2].options.reference_frame.has_value()) << "the retry aligns G on its own";
  EXPECT_EQ(driver.calls[3].label, "R: channel 4 of 4, 4 frames") << "the skipped Ha still counts";
  // The channel files are written as the channels stack, so they are there although the call
  // returned an error.
  for (const char* file : {"B.fits", "G.fits", "R.fits"}) EXPECT_TRUE(fs::exists(run.folder() / file)) << file;
  EXPECT_FALSE(fs::exists(run.folder() / "Ha.fits"));
}

TEST(MultiFilter, RetryOnlyWhenTheSharedReferenceIsNotTheGroupsAndTooFewStacked) {
  struct Case {
    const char* name;
    std::uint64_t g_stacked;
    std::size_t calls;
  };
  // The calls are G and R, plus one more when G is retried. A single missing frame out of 10 is
  // already too few.
  const Case cases[] = {{"9 of 10 is retried", 9, 3}, {"10 of 10 is not", 10, 2}};
  for (const Case& c : cases) {
    Session session = filter_session({{"G", 10}, {"R", 4}});
    const FilterGroups groups = filter_groups(selected_frame_records(session));
    Driver driver;
    driver.stacks["G"] = c.g_stacked;
    // R stacks only 1 of 4, far worse than G, but its last frame is the shared reference, so
    // aligning it on its own would change nothing.
    driver.stacks["R"] = 1;  // R holds the shared reference: never retried
    Scratch run;
    (void)stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get());
    EXPECT_EQ(driver.calls.size(), c.calls) << c.name;
  }
}

TEST(MultiFilter, EveryFilterFailingQuotesAtMostThree) {
  Session session = filter_session({{"B", 2}, {"G", 2}, {"Ha", 2}, {"R", 2}});
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  // The errors end with a full stop of their own, and the expected message shows that no second
  // one is added.
  for (const char* f : {"B", "G", "Ha", "R"}) driver.fails[f] = "No frames could be aligned.";
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get());
  ASSERT_FALSE(out);
  // Four filters fail, but only B, G and Ha are quoted, in group order; R is left out to keep the
  // message short.
  EXPECT_EQ(out.error(),
            "Only one filter could be stacked, so there is nothing to combine. B could not be stacked: No frames "
            "could be aligned. G could not be stacked: No frames could be aligned. Ha could not be stacked: No "
            "frames could be aligned. To finish the filter that stacked, untick the other filters' frames in the "
            "frame list and run again.");
}

TEST(MultiFilter, HaAndSiiAloneHaveNoFramesToStack) {
  // Both filters have enough frames, yet they do not make up a palette together, so no channel is
  // left to run.
  Session session = filter_session({{"Ha", 3}, {"SII", 3}});
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No frames to stack.");
  // The error has to come before any stacking starts.
  EXPECT_TRUE(driver.calls.empty());
}

TEST(SingleFilterFallback, ChoiceAndReasons) {
  // L wins with 5 frames against 20, so luminance goes before the frame count.
  const std::vector<StackedFilter> l_and_r{{"L", 5}, {"R", 20}};
  EXPECT_EQ(choose_fallback_filter(l_and_r)->name, "L");
  const std::vector<StackedFilter> g_and_r{{"G", 10}, {"R", 10}};
  EXPECT_EQ(choose_fallback_filter(g_and_r)->name, "R") << "the later entry wins a tie";
  // With nothing stacked there is no choice to make, and the caller gets an empty value.
  EXPECT_FALSE(choose_fallback_filter({}).has_value());

  FilterGroups groups{{"B", {0}}, {"G", {1, 2}}, {"Ha", {3, 4}}, {"L", {5, 6}}, {"R", {7, 8}}};
  // The run of dots at the end of the first note has to be trimmed, since the reason is placed
  // inside brackets.
  const std::vector<std::string> notes{"G could not be stacked: No frames could be aligned....", "B: only 1 frame, skipped."};
  const std::vector<StackedFilter> stacked{{"L", 2}, {"R", 2}};
  // Each filter other than L takes a different route: B is explained by its skip note, G by its
  // failure note, R by being in the stacked list, and Ha, found in neither, must have been outside
  // the palette.
  EXPECT_EQ(left_out_filter_reasons(groups, "L", notes, stacked),
            (std::vector<std::string>{"B (only 1 frame, and a filter needs at least 2)",
                                      "G (No frames could be aligned)",
                                      "Ha (not part of the colour set these filters make)",
                                      "R (it stacked, but one colour channel on its own cannot make colour)"}));
}

TEST(SingleFilterFallback, TheOneFilterThatStackedIsFinishedAlone) {
  Session session = filter_session({{"L", 3}, {"R", 3}});
  // Frame 4 is the middle one of R's frames 3 to 5. It is unticked before the groups are built, so
  // R enters with two frames and the override is something real to restore.
  session.selection_overrides[4] = false;
  const auto kept = session.selection_overrides;
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  // R fails in the first pass, which leaves L as the only stacked filter and gives the reason
  // quoted in the message further down.
  driver.fails["R"] = "No frames could be aligned.";
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get());
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(out->stacked.size(), 1u);
  EXPECT_EQ(out->stacked[0].name, "L");

  const auto job = std::make_shared<Job>("fallback");
  // The driver gets a job only now, so the label is recorded for the finishing run.
  driver.job = job.get();
  const auto result = finish_single_filter(session, ProcessOptions{}, groups, *out, job.get(), driver.get());
  ASSERT_TRUE(result) << result.error();
  // The finishing run stacks L again through the driver, with L's own frames and none of R's.
  EXPECT_EQ(driver.calls.back().selected, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(driver.calls.back().label, "L: finishing this filter by itself");
  const std::string message =
      "Only L could be used, so it was finished by itself as a grey picture instead of a colour one. Left out: R "
      "(No frames could be aligned).";
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_EQ(result->warnings[0], message);
  // The position in the log matters as well: the message must stand directly before the driver's
  // own lines, so it is looked up and the next entry is compared.
  const auto at = std::find(result->log.begin(), result->log.end(), message);
  ASSERT_NE(at, result->log.end());
  EXPECT_EQ(*(at + 1), "Reference frame: x") << "the driver's own notes follow the message";
  EXPECT_EQ(session.selection_overrides, kept);

  job->cancel_flag.store(true);
  const auto cancelled = finish_single_filter(session, ProcessOptions{}, groups, *out, job.get(), driver.get());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_EQ(session.selection_overrides, kept);
}

}  // namespace
}  // namespace nightloom::pipeline
