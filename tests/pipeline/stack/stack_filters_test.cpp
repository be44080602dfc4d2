// Multi-filter sessions: which sessions are multi-filter, the palette and
// the notes, the per-channel runs against a shared registration-only
// reference, the retries, the channel files, and the single-filter
// fallback, with a stand-in driver that records what it was given; the
// composition of the channel files and the finishing of the composed
// session run for real on small known-truth channel masters.
#include "pipeline/stack/stack_filters.hpp"

#include <algorithm>
#include <cmath>
#include <variant>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/export/encode_image.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "support/fits_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/synth.hpp"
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
      f.index = s.analysis.frames.size();
      f.file_name = fmt::format("{}_{}.fits", name, k);
      f.meta.filter = name;
      f.meta.channels = 1;
      f.quality.score = static_cast<float>(f.index);
      f.selected = true;
      s.analysis.frames.push_back(f);
    }
  }
  return s;
}

// The channel masters a stand-in stack leaves: one star field seen through
// every filter on the shared grid, each filter with its own sky, gain and
// noise; an emission line adds a Gaussian glow where that gas shines.
constexpr std::size_t kW = 240;
constexpr std::size_t kH = 160;
constexpr double kNoise = 0.002;
struct Glow {
  double x, y;
};
std::optional<Glow> glow_of(const std::string& filter) {
  if (filter == "Ha") return Glow{120, 80};
  if (filter == "OIII") return Glow{60, 50};
  if (filter == "SII") return Glow{180, 110};
  return std::nullopt;
}

ImageBuf channel_master(const std::string& filter) {
  ts::RandomStarOptions o;
  o.count = 70;
  o.width = kW;
  o.height = kH;
  o.margin_px = 8;
  o.flux_min = 1;
  o.flux_max = 10;
  o.min_separation_px = 10;
  const std::vector<ts::Star> stars = ts::random_stars(o, 7);
  const std::uint64_t seed = std::hash<std::string>{}(filter) % 1000;
  ImageBuf im(kW, kH, 1);
  ts::add_sky(im, {.level = 0.04 + 0.002 * static_cast<double>(seed % 5)});
  const double gain = 0.8 + 0.1 * static_cast<double>(seed % 4);
  const std::array<double, 1> gains{gain};
  ts::add_stars(im, stars, {}, gains);
  if (const auto g = glow_of(filter)) {
    for (std::size_t y = 0; y < kH; ++y) {
      for (std::size_t x = 0; x < kW; ++x) {
        const double d2 = (static_cast<double>(x) - g->x) * (static_cast<double>(x) - g->x) +
                          (static_cast<double>(y) - g->y) * (static_cast<double>(y) - g->y);
        im.data[y * kW + x] += static_cast<float>(0.06 * std::exp(-d2 / (2.0 * 10.0 * 10.0)));
      }
    }
  }
  ts::add_gaussian_noise(im, kNoise, seed + 1);
  return im;
}

struct Call {
  std::vector<std::uint64_t> selected;
  ProcessOptions options;
  std::string label;
  /// The job's road after the run, asked at the grid of the master it made,
  /// as a drizzle the run decides on asks it.
  std::optional<std::uint64_t> after;
  std::string filter;  ///< of the frames it stacked
};

/// What a filter's retry on its own stacks: its frames, and its own notes,
/// skipped drizzle and picture (the first attempt's brightened by 0.5).
struct Retry {
  std::uint64_t frames = 0;
  std::string skipped;
};

/// A stand-in driver: records each call, stacks all selected frames unless
/// told otherwise, and leaves a small linear master and before picture.
struct Driver {
  std::vector<Call> calls;
  std::map<std::string, std::string> fails;      // filter -> error
  std::map<std::string, std::uint64_t> stacks;   // filter -> frames stacked with the shared reference
  std::map<std::string, Retry> retries;          // filter -> its retry on its own
  Job* job = nullptr;
  std::string cancel_after;  // the user cancels once this filter has stacked
  std::map<std::string, std::vector<std::string>> warns;  // filter -> the run's warnings
  std::map<std::string, std::string> skips;  // filter -> the drizzle its run skipped for memory
  /// The drizzle the fallback's own run (one without the shared reference
  /// that is no retry) skipped for memory; none: it drizzled as asked.
  std::optional<std::string> fallback_skips;
  std::map<std::string, std::size_t> grid;  // filter -> its master's grid as a multiple of the frames' (a drizzle)
  bool keeps_master = false;  // the session keeps a master of the run, as a real run's does
  StackDriver get() {
    return [this](Session& s, const ProcessOptions& o) -> std::expected<SessionResult, std::string> {
      Call c{selected_frame_indices(s), o, {}, {}, {}};
      if (job != nullptr) {
        std::lock_guard lock(job->status_mutex);
        c.label = job->status.stage_label;
      }
      const std::string filter = *s.analysis.frames[c.selected.front()].meta.filter;
      c.filter = filter;
      if (const auto f = fails.find(filter); f != fails.end()) {
        calls.push_back(c);
        return std::unexpected(f->second);
      }
      const auto retry = o.reference_frame ? retries.end() : retries.find(filter);
      SessionResult r;
      r.frames_stacked = c.selected.size();
      if (const auto n = stacks.find(filter); n != stacks.end() && o.reference_frame) r.frames_stacked = n->second;
      if (retry != retries.end()) r.frames_stacked = retry->second.frames;
      r.total_exposure_sec = 60.0 * static_cast<double>(r.frames_stacked);
      r.log = {"Reference frame: x", "Not registered: a", "Not registered: b", "Not registered: c"};
      if (retry != retries.end()) r.log = {"Reference frame: y", "Not registered: alone"};
      if (const auto w = warns.find(filter); w != warns.end()) r.warnings = w->second;
      if (const auto k = skips.find(filter); k != skips.end()) r.drizzle_skipped = k->second;
      if (retry != retries.end()) r.drizzle_skipped = retry->second.skipped;
      if (!o.shared_reference && retry == retries.end()) r.drizzle_skipped = fallback_skips;
      if (r.drizzle_skipped) r.warnings.push_back(*r.drizzle_skipped);
      s.linear_stack = channel_master(filter);
      if (const auto g = grid.find(filter); g != grid.end()) {
        // The master enlarged onto the finer grid, each pixel repeated.
        const std::size_t n = g->second;
        ImageBuf fine(kW * n, kH * n, 1);
        for (std::size_t y = 0; y < kH * n; ++y) {
          for (std::size_t x = 0; x < kW * n; ++x) {
            fine.data[y * kW * n + x] = s.linear_stack->data[(y / n) * kW + x / n];
          }
        }
        s.linear_stack = std::move(fine);
      }
      if (retry != retries.end()) {
        for (float& v : s.linear_stack->data) v += 0.5f;
      }
      if (keeps_master) s.master = s.linear_stack;
      s.before = s.linear_stack;
      s.result = r;
      if (o.beside && o.beside->after) c.after = o.beside->after(s.linear_stack->width, s.linear_stack->height);
      calls.push_back(c);
      if (cancel_after == filter && job != nullptr) job->cancel_flag.store(true);
      return r;
    };
  }
};

struct Scratch {
  ts::TempDir tmp;
  EnvLookup env() const {
    const fs::path t = tmp.path();
    return [t](std::string_view name) -> std::optional<std::string> {
      if (name == "NIGHTLOOM_TMP_DIR") return t.string();
      return std::nullopt;
    };
  }
  fs::path folder() const { return tmp.path() / "compose_multi"; }
  /// A job's machine of 16 GB, eight processors and a pool of eight
  /// threads, whose runs render every look in full as the stand-in runs do:
  /// without NIGHTLOOM_DEFER_STYLES the pricing would defer the looks of
  /// lights of more than 12 MP.
  StackMachine machine() const {
    StackMachine m;
    m.env = [scratch = env()](std::string_view name) -> std::optional<std::string> {
      if (name == "NIGHTLOOM_DEFER_STYLES") return std::string("0");
      return scratch(name);
    };
    m.memory.total_bytes = 16'000'000'000ull;
    m.processors = 8;
    m.pool_threads = 8;
    return m;
  }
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
    for (std::size_t i = 0; i < c.filters.size(); ++i) frames.push_back({c.filters[i], i, c.colour && i == 0});
    frames.push_back({std::nullopt, 99, false});
    frames.push_back({std::string(" \t\xc2\xa0"), 98, false});
    const FilterGroups groups = filter_groups(frames);
    EXPECT_EQ(groups.size(), c.groups) << c.name << ": frames without a filter name join no group";
    EXPECT_EQ(is_multi_filter_session(frames, groups), c.multi) << c.name;
  }
  const std::vector<SelectedFrame> padded{{std::string("  Ha\xe2\x80\x83"), 0, false}};
  EXPECT_EQ(filter_groups(padded).begin()->first, "Ha") << "Unicode white space is trimmed";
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
    options.palette = c.asked;
    // One channel stacks (the first used one), the others fail: the run
    // hands its notes to the single-filter fallback.
    Driver driver;
    for (const auto& [name, members] : groups) driver.fails[name] = "stop";
    driver.fails.erase(c.ok);
    Scratch run;
    const auto out = stack_filters(session, options, groups, nullptr, run.env(), driver.get(), nullptr);
    ASSERT_TRUE(out) << c.name << ": " << out.error();
    ASSERT_TRUE(std::holds_alternative<FilterFallback>(*out)) << c.name;
    const std::vector<std::string>& notes = std::get<FilterFallback>(*out).notes;
    ASSERT_GE(notes.size(), c.first_notes.size()) << c.name;
    for (std::size_t i = 0; i < c.first_notes.size(); ++i) EXPECT_EQ(notes[i], c.first_notes[i]) << c.name;
    EXPECT_TRUE(notes[c.first_notes.size()].starts_with("All channels registered against ")) << c.name;
  }
}

TEST(MultiFilter, ChannelsStackAgainstARegistrationOnlySharedReference) {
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
  options.drizzle = DrizzleOptions{};
  options.frame_subject = true;
  options.deconvolve = true;
  const auto out = stack_filters(session, options, groups, job.get(), run.env(), driver.get(), nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(std::holds_alternative<ComposedFilters>(*out));
  EXPECT_EQ(session.selection_overrides, kept);

  // The shared reference is R's last frame (index 17, the best score).
  // B, G, G again on its own, R; Ha (one frame) is skipped.
  ASSERT_EQ(driver.calls.size(), 4u);
  const std::vector<std::uint64_t> b{0, 1, 2};
  EXPECT_EQ(driver.calls[0].selected, b) << "the channel's own frames only, not the shared reference";
  EXPECT_EQ(driver.calls[0].options.reference_frame, 17u);
  EXPECT_FALSE(driver.calls[0].options.drizzle.has_value());
  EXPECT_EQ(driver.calls[0].options.frame_subject, false);
  EXPECT_EQ(driver.calls[0].options.trim_border, false);
  EXPECT_EQ(driver.calls[0].options.deconvolve, false) << "broadband channels are not deconvolved";
  EXPECT_EQ(driver.calls[0].label, "B: channel 1 of 4, 3 frames");
  EXPECT_EQ(driver.calls[1].label, "G: channel 2 of 4, 10 frames");
  EXPECT_FALSE(driver.calls[2].options.reference_frame.has_value()) << "the retry aligns G on its own";
  EXPECT_EQ(driver.calls[3].label, "R: channel 4 of 4, 4 frames") << "the skipped Ha still counts";
  for (const char* file : {"B.fits", "G.fits", "R.fits"}) EXPECT_TRUE(fs::exists(run.folder() / file)) << file;
  EXPECT_FALSE(fs::exists(run.folder() / "Ha.fits"));
}

TEST(MultiFilter, RetryOnlyWhenTheSharedReferenceIsNotTheGroupsAndTooFewStacked) {
  struct Case {
    const char* name;
    std::uint64_t g_stacked;
    std::size_t calls;
  };
  const Case cases[] = {{"9 of 10 is retried", 9, 3}, {"10 of 10 is not", 10, 2}};
  for (const Case& c : cases) {
    Session session = filter_session({{"G", 10}, {"R", 4}});
    const FilterGroups groups = filter_groups(selected_frame_records(session));
    Driver driver;
    driver.stacks["G"] = c.g_stacked;
    driver.stacks["R"] = 1;  // R holds the shared reference: never retried
    Scratch run;
    (void)stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), nullptr);
    EXPECT_EQ(driver.calls.size(), c.calls) << c.name;
  }
}

/// The bytes of a file.
std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The bytes a channel file of `picture` holds, written as a run writes one.
std::string channel_file_of(const ImageBuf& picture, const fs::path& path) {
  exporting::EncodeOptions encode;
  encode.format = ExportFormat::fits;
  encode.quality = 100;
  EXPECT_TRUE(exporting::encode_image(picture, path.string(), encode, {}));
  return file_bytes(path);
}

// A retry on its own stands only when it stacks more frames than the
// attempt on the shared reference: until then the channel file holds the
// first attempt's picture, and the channel's notes, skipped drizzle, frames,
// exposure and place among the channels are the first attempt's.
TEST(MultiFilter, TheChannelFileHoldsThePictureOfTheAttemptThatStands) {
  const struct {
    const char* what;
    std::uint64_t retry_frames;
    bool retry_stands;
  } cases[] = {{"a retry of fewer frames", 3, false}, {"a retry of as many", 9, false}, {"a retry of more", 10, true}};
  const std::string first_skip = "Drizzle was skipped: the finer grid would need 9.5 GB of memory.";
  const std::string retry_skip = "Drizzle was skipped: the finer grid would need 4.0 GB of memory.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session = filter_session({{"G", 10}, {"R", 4}});
    const FilterGroups groups = filter_groups(selected_frame_records(session));
    Driver driver;
    driver.stacks["G"] = 9;  // against the shared reference, R's best frame
    driver.skips["G"] = first_skip;
    driver.retries["G"] = Retry{c.retry_frames, retry_skip};
    Scratch run;
    const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), nullptr);
    ASSERT_TRUE(out) << out.error();
    ASSERT_TRUE(std::holds_alternative<ComposedFilters>(*out));
    ASSERT_EQ(driver.calls.size(), 3u) << "G, G on its own, R";
    const ComposedFilters& composed = std::get<ComposedFilters>(*out);

    ImageBuf standing = channel_master("G");
    if (c.retry_stands) {
      for (float& v : standing.data) v += 0.5f;
    }
    EXPECT_EQ(file_bytes(run.folder() / "G.fits"), channel_file_of(standing, run.tmp.path() / "expected.fits"))
        << "the channel file holds the standing attempt's picture";
    const std::uint64_t frames = c.retry_stands ? 10 : 9;
    const auto noted = [&](const std::string& note) {
      return std::find(composed.notes.begin(), composed.notes.end(), note) != composed.notes.end();
    };
    EXPECT_TRUE(noted(fmt::format("G: stacked {} frames.", frames)));
    EXPECT_EQ(noted("G: Not registered: a"), !c.retry_stands);
    EXPECT_EQ(noted("G: Not registered: alone"), c.retry_stands);
    EXPECT_EQ(noted("G: its frames did not match the shared reference, so it was stacked on its own and aligned to "
                    "the other channels afterwards."),
              c.retry_stands);
    EXPECT_EQ(composed.warnings, std::vector<std::string>{"G: " + (c.retry_stands ? retry_skip : first_skip)});
    EXPECT_EQ(composed.session.per_filter_frames, frames + 4);
    EXPECT_EQ(composed.session.analysis.total_exposure_sec, 60.0 * static_cast<double>(frames + 4));
  }
}

// A retry on its own first takes its run on beside the first attempt's
// results, which the session keeps: one that does not fit is not run, the
// first result stands and a note says why, in words that give no filter a
// left-out reason.
TEST(MultiFilter, ARetryThatDoesNotFitIsNotRun) {
  Session session = filter_session({{"G", 10}, {"R", 4}});
  session.analysis.width = 6000;
  session.analysis.height = 4000;
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Scratch run;
  const StackMachine machine = run.machine();
  for (const bool fits : {true, false}) {
    SCOPED_TRACE(fits ? "the retry fits" : "the retry does not fit");
    // A retry of 10 lights of 24 MP holds well over 1 GB.
    const ts::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", fits ? "12000" : "1000");
    Session s = session;
    Driver driver;
    driver.keeps_master = true;
    driver.stacks["G"] = 9;
    driver.retries["G"] = Retry{10, {}};
    const auto out = stack_filters(s, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), &machine);
    ASSERT_TRUE(out) << out.error();
    const std::vector<std::string>& notes = std::get<ComposedFilters>(*out).notes;
    const auto refusal = std::find_if(notes.begin(), notes.end(), [](const std::string& n) {
      return n.starts_with("G: its frames did not all match the shared reference; stacking them on their own was not "
                           "tried, as the picture is 6000x4000 pixels: working on it would take about ");
    });
    if (fits) {
      ASSERT_EQ(driver.calls.size(), 3u);
      ASSERT_TRUE(driver.calls[1].options.beside);
      EXPECT_EQ(driver.calls[1].options.beside->kept_bytes, finished_run_kept_bytes(kW, kH, 1, 3))
          << "the retry works beside the first attempt's results";
      EXPECT_EQ(refusal, notes.end());
    } else {
      EXPECT_EQ(driver.calls.size(), 2u) << "G and R; the retry was not run";
      ASSERT_NE(refusal, notes.end());
      EXPECT_TRUE(std::find(notes.begin(), notes.end(), "G: stacked 9 frames.") != notes.end());
      const std::vector<StackedFilter> stacked{{"G", 9}, {"R", 4}};
      EXPECT_EQ(left_out_filter_reasons(groups, "R", notes, stacked),
                std::vector<std::string>{"G (it stacked, but one colour channel on its own cannot make colour)"});
    }
  }
}

TEST(MultiFilter, EveryFilterFailingQuotesAtMostThree) {
  Session session = filter_session({{"B", 2}, {"G", 2}, {"Ha", 2}, {"R", 2}});
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  for (const char* f : {"B", "G", "Ha", "R"}) driver.fails[f] = "No frames could be aligned.";
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "Only one filter could be stacked, so there is nothing to combine. B could not be stacked: No frames "
            "could be aligned. G could not be stacked: No frames could be aligned. Ha could not be stacked: No "
            "frames could be aligned. To finish the filter that stacked, untick the other filters' frames in the "
            "frame list and run again.");
}

TEST(MultiFilter, HaAndSiiAloneHaveNoFramesToStack) {
  Session session = filter_session({{"Ha", 3}, {"SII", 3}});
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No frames to stack.");
  EXPECT_TRUE(driver.calls.empty());
}

TEST(SingleFilterFallback, ChoiceAndReasons) {
  const std::vector<StackedFilter> l_and_r{{"L", 5}, {"R", 20}};
  EXPECT_EQ(choose_fallback_filter(l_and_r)->name, "L");
  const std::vector<StackedFilter> g_and_r{{"G", 10}, {"R", 10}};
  EXPECT_EQ(choose_fallback_filter(g_and_r)->name, "R") << "the later entry wins a tie";
  EXPECT_FALSE(choose_fallback_filter({}).has_value());

  FilterGroups groups{{"B", {0}}, {"G", {1, 2}}, {"Ha", {3, 4}}, {"L", {5, 6}}, {"R", {7, 8}}};
  const std::vector<std::string> notes{"G could not be stacked: No frames could be aligned....", "B: only 1 frame, skipped."};
  const std::vector<StackedFilter> stacked{{"L", 2}, {"R", 2}};
  EXPECT_EQ(left_out_filter_reasons(groups, "L", notes, stacked),
            (std::vector<std::string>{"B (only 1 frame, and a filter needs at least 2)",
                                      "G (No frames could be aligned)",
                                      "Ha (not part of the colour set these filters make)",
                                      "R (it stacked, but one colour channel on its own cannot make colour)"}));
}

TEST(SingleFilterFallback, TheOneFilterThatStackedIsFinishedAlone) {
  Session session = filter_session({{"L", 3}, {"R", 3}});
  session.selection_overrides[4] = false;
  const auto kept = session.selection_overrides;
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  driver.fails["R"] = "No frames could be aligned.";
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(std::holds_alternative<FilterFallback>(*out));
  const FilterFallback& fallback = std::get<FilterFallback>(*out);
  ASSERT_EQ(fallback.stacked.size(), 1u);
  EXPECT_EQ(fallback.stacked[0].name, "L");

  const auto job = std::make_shared<Job>("fallback");
  driver.job = job.get();
  const auto result =
      finish_single_filter(session, ProcessOptions{}, groups, fallback, job.get(), driver.get(), RunTakeOn{});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(driver.calls.back().selected, (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(driver.calls.back().label, "L: finishing this filter by itself");
  const std::string message =
      "Only L could be used, so it was finished by itself as a grey picture instead of a colour one. Left out: R "
      "(No frames could be aligned).";
  ASSERT_FALSE(result->warnings.empty());
  EXPECT_EQ(result->warnings[0], message);
  const auto at = std::find(result->log.begin(), result->log.end(), message);
  ASSERT_NE(at, result->log.end());
  EXPECT_EQ(*(at + 1), "Reference frame: x") << "the driver's own notes follow the message";
  EXPECT_EQ(session.selection_overrides, kept);

  job->cancel_flag.store(true);
  const auto cancelled =
      finish_single_filter(session, ProcessOptions{}, groups, fallback, job.get(), driver.get(), RunTakeOn{});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), "cancelled");
  EXPECT_EQ(session.selection_overrides, kept);
}

// The fallback stacks its filter again with the job's own options and uses
// none of the filters' channel stacks, so its answer speaks only of that
// run: the message, then that run's own warnings. A drizzle the filters'
// runs skipped is not said above a picture that was drizzled, and one the
// fallback's run skipped is said once, as the run said it.
TEST(SingleFilterFallback, TheAnswerSpeaksOnlyOfThePictureItReturns) {
  const std::string l_skip = "Drizzle was skipped: the finer grid would need 3.6 GB of memory.";
  const std::string r_skip = "Drizzle was skipped: the finer grid would need 7.2 GB of memory.";
  const std::string own_skip = "Drizzle was skipped: the finer grid would need 14.3 GB of memory.";
  const std::string message =
      "Only L could be used, so it was finished by itself as a grey picture instead of a colour one. Left out: R "
      "(it stacked, but one colour channel on its own cannot make colour).";
  const struct {
    const char* what;
    std::map<std::string, std::string> skips;
    std::optional<std::string> fallback_skips;
    std::vector<std::string> warnings;
  } cases[] = {
      {"L's and R's runs skipped, the fallback's run drizzled", {{"L", l_skip}, {"R", r_skip}}, std::nullopt,
       {message}},
      {"L's run skipped, and the fallback's run too", {{"L", l_skip}}, own_skip, {message, own_skip}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session = filter_session({{"L", 20}, {"R", 32}});
    Driver driver;
    driver.skips = c.skips;
    driver.fallback_skips = c.fallback_skips;
    Scratch run;
    ProcessOptions options;
    options.drizzle = DrizzleOptions{2.0f, 0.7f};
    const auto out = create_image_job(session, options, nullptr, run.env(), driver.get(), RunTakeOn{}, nullptr);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(driver.calls.size(), 3u) << "L, R, then L alone";
    ASSERT_TRUE(driver.calls.back().options.drizzle.has_value()) << "the fallback runs with the job's own options";
    EXPECT_EQ(out->warnings, c.warnings);
    ASSERT_TRUE(session.result);
    EXPECT_EQ(session.result->warnings, c.warnings);
  }
}

// ---- the composed path -----------------------------------------------------

float median_of(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

std::span<const float> plane_of(const ImageBuf& im, std::size_t c) {
  return std::span<const float>(im.data).subspan(c * im.width * im.height, im.width * im.height);
}

/// The median within `r` px of (x, y).
float disc_median(std::span<const float> p, double x, double y, double r) {
  std::vector<float> v;
  for (std::size_t j = 0; j < kH; ++j) {
    for (std::size_t i = 0; i < kW; ++i) {
      const double dx = static_cast<double>(i) - x, dy = static_cast<double>(j) - y;
      if (dx * dx + dy * dy <= r * r) v.push_back(p[j * kW + i]);
    }
  }
  return median_of(std::move(v));
}

/// The sky far from every glow: its median and its noise (1.4826 MAD).
std::pair<float, float> sky_of(std::span<const float> p) {
  std::vector<float> v;
  for (std::size_t j = 130; j < 158; ++j) {
    for (std::size_t i = 2; i < 40; ++i) v.push_back(p[j * kW + i]);
  }
  const float m = median_of(v);
  for (float& x : v) x = std::abs(x - m);
  return {m, 1.4826f * median_of(v)};
}

/// How many sky sigmas the plane rises at (x, y).
float rise(const ImageBuf& im, std::size_t c, double x, double y) {
  const auto [sky, sigma] = sky_of(plane_of(im, c));
  return (disc_median(plane_of(im, c), x, y, 4.0) - sky) / sigma;
}

/// The background-subtracted centroid of the star near (x, y).
std::pair<double, double> centroid(std::span<const float> p, double x, double y) {
  const auto cx = static_cast<std::ptrdiff_t>(std::lround(x)), cy = static_cast<std::ptrdiff_t>(std::lround(y));
  std::vector<float> ring;
  for (std::ptrdiff_t j = cy - 6; j <= cy + 6; ++j) {
    for (std::ptrdiff_t i = cx - 6; i <= cx + 6; ++i) {
      if (std::max(std::abs(i - cx), std::abs(j - cy)) >= 5) ring.push_back(p[static_cast<std::size_t>(j) * kW + static_cast<std::size_t>(i)]);
    }
  }
  const float bg = median_of(ring);
  double sx = 0, sy = 0, sw = 0;
  for (std::ptrdiff_t j = cy - 3; j <= cy + 3; ++j) {
    for (std::ptrdiff_t i = cx - 3; i <= cx + 3; ++i) {
      const double w = std::max(0.0f, p[static_cast<std::size_t>(j) * kW + static_cast<std::size_t>(i)] - bg);
      sx += w * static_cast<double>(i);
      sy += w * static_cast<double>(j);
      sw += w;
    }
  }
  return {sx / sw, sy / sw};
}

Session named_session(const std::vector<std::pair<std::string, std::size_t>>& filters) {
  Session s = filter_session(filters);
  s.analysis.name = "M42 night";
  s.analysis.target = Target{"M42", "Orion Nebula", TargetKind::nebula, 1.0f, "the user's choice", std::nullopt};
  s.analysis.telescope = "Newt 200";
  return s;
}

// The fallback's run takes on its road, with the job's own options and the
// chosen filter's frames selected, before the driver runs: a refusal ends
// the job with the memory sentence, no driver run, the overrides back.
TEST(SingleFilterFallback, TheFallbackTakesOnItsRunBeforeItRuns) {
  Session session = filter_session({{"L", 3}, {"R", 3}});
  const auto kept = session.selection_overrides;
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  driver.fails["R"] = "No frames could be aligned.";
  Scratch run;
  ProcessOptions options;
  options.drizzle = DrizzleOptions{2.0f, 0.7f};
  std::vector<std::vector<std::uint64_t>> seen;
  std::optional<float> scale;
  const RunTakeOn refuse = [&](const Session& s, const ProcessOptions& o) -> std::expected<void, std::string> {
    seen.push_back(selected_frame_indices(s));
    if (o.drizzle) scale = o.drizzle->scale;
    return std::unexpected(std::string("the picture is 8x8 pixels: working on it would take about 9 GB"));
  };
  const auto out = create_image_job(session, options, nullptr, run.env(), driver.get(), refuse, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "the picture is 8x8 pixels: working on it would take about 9 GB");
  EXPECT_EQ(seen, (std::vector<std::vector<std::uint64_t>>{{0, 1, 2}}));
  EXPECT_EQ(scale, std::optional<float>(2.0f)) << "the fallback runs with the job's own options";
  EXPECT_EQ(driver.calls.size(), 2u) << "L and R were stacked; the fallback never ran";
  EXPECT_EQ(session.selection_overrides, kept);

  const RunTakeOn admit = [](const Session&, const ProcessOptions&) -> std::expected<void, std::string> { return {}; };
  const auto finished = create_image_job(session, options, nullptr, run.env(), driver.get(), admit, nullptr);
  ASSERT_TRUE(finished) << finished.error();
  EXPECT_EQ(driver.calls.back().selected, (std::vector<std::uint64_t>{0, 1, 2}));
}

// Given the job's machine, each filter's run is told what the session keeps
// of the run before it and what the job holds after it: the runs still to
// come beside its results and the composition at the grids they will have,
// which is the luminance channel's.
/// The driver's calls of a multi-filter run of `filters` whose lights are
/// w x h, priced on a job's machine; the session keeps the stand-in's
/// small masters.
std::vector<Call> priced_runs(const std::vector<std::pair<std::string, std::size_t>>& filters, std::uint64_t w,
                              std::uint64_t h) {
  Session session = filter_session(filters);
  session.analysis.width = w;
  session.analysis.height = h;
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  driver.keeps_master = true;
  Scratch run;
  const StackMachine machine = run.machine();
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), &machine);
  EXPECT_TRUE(out) << (out ? "" : out.error());
  return driver.calls;
}

TEST(MultiFilter, EachRunIsGivenWhatTheJobHoldsBesideAndAfterIt) {
  // The session's lights are 24 MP; the stand-in's masters are small.
  constexpr std::uint64_t w = 6000, h = 4000;
  const std::vector<Call> calls = priced_runs({{"B", 3}, {"G", 3}, {"L", 3}, {"R", 3}}, w, h);
  ASSERT_EQ(calls.size(), 4u);
  for (const Call& c : calls) ASSERT_TRUE(c.options.beside);
  const RunBeside& b = *calls[0].options.beside;
  const RunBeside& l = *calls[2].options.beside;
  const RunBeside& r = *calls[3].options.beside;
  EXPECT_EQ(b.kept_bytes, 0u) << "nothing of the job's is kept before its first run";
  EXPECT_EQ(l.kept_bytes, finished_run_kept_bytes(kW, kH, 1, 3)) << "G's results at their own size, beside L's run";
  // A drizzle of L moves the composition and its colour finishing onto the
  // finer grid; one of B does too, should L fail to stack, when the
  // composition is made on the largest channel.
  const std::uint64_t composed_fine = finishing_cost_bytes(2 * w, 2 * h, 3);
  EXPECT_GT(b.after(2 * w, 2 * h), b.after(w, h));
  EXPECT_LT(b.after(w, h), composed_fine);
  EXPECT_GE(b.after(2 * w, 2 * h), composed_fine);
  EXPECT_GE(l.after(2 * w, 2 * h), composed_fine + finished_run_kept_bytes(2 * w, 2 * h, 1, 1));
  // After the last run, the composition on the grid L's run left (its
  // small master here) reads R's file at its own size, beside R's results.
  EXPECT_GE(r.after(w, h), finished_run_kept_bytes(w, h, 1, 1) + 4 * w * h);
  EXPECT_LT(r.after(w, h), finishing_cost_bytes(w, h, 3));
  // Without the job's machine the runs are told nothing.
  Session session = filter_session({{"B", 3}, {"G", 3}, {"L", 3}, {"R", 3}});
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Scratch run;
  Driver bare;
  ASSERT_TRUE(stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), bare.get(), nullptr));
  EXPECT_FALSE(bare.calls.front().options.beside);
}

// What ends a job, the composition or a filter finished alone, is within
// the road after the run that stood last, as that run was told it before it
// decided on a drizzle, whichever filters stood. The session's lights are
// the stand-in masters' size (a drizzled one is twice it), and the ending's
// take-on, reserved in the job's account, is compared with that road.
TEST(MultiFilter, WhatEndsTheJobIsWithinTheRoadAfterTheRunThatStoodLast) {
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::size_t>> filters;
    std::map<std::string, std::size_t> grid;
    std::vector<std::string> fail;
    std::optional<DrizzleOptions> drizzle;
    const char* last;
  } cases[] = {
      {"L and R fill one colour: L is finished alone, drizzled as asked, beside R's drizzled results",
       {{"L", 3}, {"R", 3}}, {{"R", 2}}, {}, DrizzleOptions{2.0f, 0.7f}, "R"},
      {"B and G fail: the L and R left fill one colour, and L is finished alone",
       {{"B", 3}, {"G", 3}, {"L", 3}, {"R", 3}}, {}, {"B", "G"}, std::nullopt, "R"},
      {"R fails: B and G are composed beside G's drizzled results", {{"B", 3}, {"G", 3}, {"R", 3}}, {{"G", 2}}, {"R"},
       std::nullopt, "G"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Session session = named_session(c.filters);
    session.analysis.width = kW;
    session.analysis.height = kH;
    Driver driver;
    driver.keeps_master = true;
    driver.grid = c.grid;
    for (const std::string& f : c.fail) driver.fails[f] = "No frames could be aligned.";
    Scratch run;
    const StackMachine machine = run.machine();
    const ts::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "65536");
    MemoryLedger ledger([] { return MemoryStatus{}; }, [](const MemoryStatus&) { return std::uint64_t{64} << 30; });
    JobMemory account(ledger);
    ProcessOptions options;
    options.drizzle = c.drizzle;
    const auto out =
        create_image_job(session, options, nullptr, run.env(), driver.get(), fallback_take_on(machine), &machine);
    ASSERT_TRUE(out) << out.error();
    const auto last = std::find_if(driver.calls.begin(), driver.calls.end(),
                                   [&](const Call& call) { return call.filter == c.last && call.after; });
    ASSERT_NE(last, driver.calls.end());
    EXPECT_GT(account.reserved(), 0u) << "the ending took its road on";
    EXPECT_LE(account.reserved(), *last->after);
  }
}

// Whichever filter stands last, the composition is priced beside what the
// session keeps of it: the road after a 2x drizzle of G's 24 MP lights in a
// B, G and R session, where R may yet fail, holds at least the road after it
// in a session of B and G alone.
TEST(MultiFilter, TheCompositionIsPricedBesideWhicheverFilterStandsLast) {
  constexpr std::uint64_t w = 6000, h = 4000;
  const std::vector<Call> bgr = priced_runs({{"B", 3}, {"G", 3}, {"R", 3}}, w, h);
  const std::vector<Call> bg = priced_runs({{"B", 3}, {"G", 3}}, w, h);
  ASSERT_EQ(bgr.size(), 3u);
  ASSERT_EQ(bg.size(), 2u);
  ASSERT_TRUE(bgr[1].options.beside && bg[1].options.beside);
  EXPECT_GE(bgr[1].options.beside->after(2 * w, 2 * h), bg[1].options.beside->after(2 * w, 2 * h));
}

/// `count` calibration files of width x height 32-bit float samples,
/// "{stem}_{k}.fits": their headers declare the size, and their samples,
/// which pricing a job never reads, take no room on the disk.
std::vector<std::string> declared_frames(const fs::path& dir, const std::string& stem, std::size_t count,
                                         std::int64_t width, std::int64_t height) {
  std::vector<std::string> out;
  for (std::size_t k = 0; k < count; ++k) {
    const fs::path path = dir / fmt::format("{}_{}.fits", stem, k);
    ts::fits::FitsFile file;
    file.primary.bitpix = -32;
    file.primary.axes = {width, height};
    EXPECT_TRUE(ts::fits::write_file(path, file));
    const auto samples = static_cast<std::uintmax_t>(width * height * 4);
    fs::resize_file(path, 2880 + (samples + 2879) / 2880 * 2880);
    out.push_back(path.string());
  }
  return out;
}

// The masters' plan the command priced holds only for the lists it was
// priced on. When the session's lists have changed since (darks and flats
// of the lights' 24 MP in place of small darks), the road after a filter's
// run and the fallback's take-on price the session's own lists, as its runs
// will build them, not the stale plan.
TEST(MultiFilter, AStalePlanOfTheMastersIsPricedAgainOnTheSessionsLists) {
  constexpr std::uint64_t w = 6000, h = 4000;
  Scratch run;
  const ts::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "65536");
  CalibrationSet small, large;
  small.darks = declared_frames(run.tmp.path(), "small_dark", 10, 64, 48);
  large.darks = declared_frames(run.tmp.path(), "dark", 20, w, h);
  large.flats = declared_frames(run.tmp.path(), "flat", 20, w, h);
  const auto priced_small =
      std::make_shared<const MastersPlan>(plan_masters(small, std::uint64_t{14} << 30, 8).plan);
  const auto session_of = [&](const std::vector<std::pair<std::string, std::size_t>>& filters,
                              const CalibrationSet& lists) {
    Session session = filter_session(filters);
    session.analysis.width = w;
    session.analysis.height = h;
    session.calibration_sets = lists;
    return session;
  };
  const auto machine_with = [&](std::shared_ptr<const MastersPlan> plan) {
    StackMachine machine = run.machine();
    machine.masters = std::move(plan);
    return machine;
  };
  // The road after the first run of an L and R session.
  const auto road_after_first = [&](const CalibrationSet& lists, std::shared_ptr<const MastersPlan> plan) {
    Session session = session_of({{"L", 3}, {"R", 3}}, lists);
    const FilterGroups groups = filter_groups(selected_frame_records(session));
    Driver driver;
    driver.keeps_master = true;
    const StackMachine machine = machine_with(std::move(plan));
    EXPECT_TRUE(stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), &machine));
    if (driver.calls.empty() || !driver.calls[0].options.beside) {
      ADD_FAILURE() << "the first run was not told the road after it";
      return std::uint64_t{0};
    }
    return driver.calls[0].options.beside->after(w, h);
  };
  // What the fallback's take-on of L's three lights reserves.
  const auto fallback_reserves = [&](const CalibrationSet& lists, std::shared_ptr<const MastersPlan> plan) {
    const Session session = session_of({{"L", 3}}, lists);
    const StackMachine machine = machine_with(std::move(plan));
    MemoryLedger ledger([] { return MemoryStatus{}; }, [](const MemoryStatus&) { return std::uint64_t{64} << 30; });
    JobMemory account(ledger);
    const auto fits = fallback_take_on(machine)(session, ProcessOptions{});
    EXPECT_TRUE(fits) << (fits ? "" : fits.error());
    return account.reserved();
  };
  EXPECT_GT(road_after_first(large, nullptr), road_after_first(small, priced_small))
      << "the larger lists weigh on the road";
  EXPECT_EQ(road_after_first(large, priced_small), road_after_first(large, nullptr));
  EXPECT_GT(fallback_reserves(large, nullptr), fallback_reserves(small, priced_small))
      << "the larger lists weigh on the fallback's run";
  EXPECT_EQ(fallback_reserves(large, priced_small), fallback_reserves(large, nullptr));
}

// A drizzle a filter's run skipped for memory is said for that filter in
// the composed answer's warnings; the composition takes on its road at the
// channel files' own sizes (a drizzled luminance's grid) before it reads
// them, and a refusal ends the run with the memory rule's sentence.
TEST(MultiFilterCompose, ASkippedDrizzleIsSaidForItsFilterAndTheCompositionIsTakenOnAtItsGrid) {
  Session session = named_session({{"B", 3}, {"G", 3}, {"L", 3}, {"R", 3}});
  const auto job = std::make_shared<Job>("multi");
  Driver driver;
  driver.job = job.get();
  const std::string skipped = "Drizzle was skipped: the finer grid would need 9.5 GB of memory.";
  driver.skips["G"] = skipped;
  Scratch run;
  const auto out = create_image_job(session, ProcessOptions{}, job.get(), run.env(), driver.get(), {}, nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_FALSE(out->warnings.empty());
  EXPECT_EQ(out->warnings.front(), "G: " + skipped);
  ASSERT_TRUE(session.result);
  EXPECT_EQ(session.result->warnings, out->warnings);

  Session fine = named_session({{"B", 3}, {"G", 3}, {"L", 3}, {"R", 3}});
  Driver drizzled;
  drizzled.grid["L"] = 2;
  const ts::ScopedEnv budget("NIGHTLOOM_PICTURE_BUDGET_MB", "16");
  const FilterGroups groups = filter_groups(selected_frame_records(fine));
  const auto refused = stack_filters(fine, ProcessOptions{}, groups, nullptr, run.env(), drizzled.get(), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(fmt::format("the picture is {}x{} pixels: working on it would take about",
                                                      2 * kW, 2 * kH)))
      << refused.error();
  EXPECT_EQ(drizzled.calls.size(), 4u) << "every filter stacked before the composition was refused";
}

TEST(MultiFilterCompose, RgbAndHaAreComposedFinishedAndStoredUnderTheSessionsId) {
  // 24 mono lights, six per filter; the stand-in stacks leave 240 x 160
  // channel masters on one grid, Ha glowing around (120, 80).
  Session session = named_session({{"B", 6}, {"G", 6}, {"Ha", 6}, {"R", 6}});
  const auto job = std::make_shared<Job>("multi");
  Driver driver;
  driver.job = job.get();
  Scratch run;
  const auto out = create_image_job(session, ProcessOptions{}, job.get(), run.env(), driver.get(), {}, nullptr);
  ASSERT_TRUE(out) << out.error();

  const std::vector<std::string> notes = {
      "This session was shot through 4 filters (B, G, Ha, R). Combining B, G, Ha, R as Natural colour + H\xce\xb1.",
      "All channels registered against R_5.fits, so they share one grid.",
      "B: stacked 6 frames.", "B: Not registered: a", "B: Not registered: b",
      "G: stacked 6 frames.", "G: Not registered: a", "G: Not registered: b",
      "Ha: stacked 6 frames.", "Ha: Not registered: a", "Ha: Not registered: b",
      "R: stacked 6 frames.", "R: Not registered: a", "R: Not registered: b"};
  ASSERT_GE(out->log.size(), notes.size() + 1);
  EXPECT_EQ(std::vector<std::string>(out->log.begin(), out->log.begin() + static_cast<std::ptrdiff_t>(notes.size())),
            notes);
  // The deblur of the combined broadband picture.
  EXPECT_EQ(out->log[notes.size()], "Deconvolution: our deblur network sharpened the stars of the combined picture.");
  for (std::size_t i = notes.size(); i < out->log.size(); ++i) {
    EXPECT_FALSE(out->log[i].starts_with("This session was shot")) << "no run note after the finishing's";
  }
  EXPECT_EQ(out->frames_stacked, 24u);

  // Stored in place: the same id, name, target and capture facts.
  EXPECT_EQ(session.analysis.session_id, "multi");
  EXPECT_EQ(session.analysis.name, "M42 night");
  ASSERT_TRUE(session.analysis.target.has_value());
  EXPECT_EQ(session.analysis.target->id, "M42");
  EXPECT_EQ(session.analysis.telescope, "Newt 200");
  EXPECT_EQ(session.per_filter_frames, 24u);
  EXPECT_EQ(session.analysis.total_exposure_sec, 24 * 60.0) << "the channels' exposures summed";
  EXPECT_TRUE(session.learned);
  ASSERT_TRUE(session.composition.has_value());
  ASSERT_TRUE(session.result.has_value());
  EXPECT_EQ(session.result->log, out->log);

  // In the stored master the red rises in the nebula, green and blue do not,
  // and the planes' stars sit on one another.
  ASSERT_TRUE(session.master.has_value());
  const ImageBuf& m = *session.master;
  ASSERT_EQ(m.channels, 3u);
  ASSERT_EQ(m.width, kW);
  ASSERT_EQ(m.height, kH);
  EXPECT_GT(rise(m, 0, 120, 80), 5.0f);
  EXPECT_LT(std::abs(rise(m, 1, 120, 80)), 2.0f);
  EXPECT_LT(std::abs(rise(m, 2, 120, 80)), 2.0f);

  ts::RandomStarOptions o;
  o.count = 70;
  o.width = kW;
  o.height = kH;
  o.margin_px = 8;
  o.flux_min = 1;
  o.flux_max = 10;
  o.min_separation_px = 10;
  std::size_t measured = 0;
  for (const ts::Star& star : ts::random_stars(o, 7)) {  // brightest first
    if (measured == 6) break;
    const double gx = star.x - 120, gy = star.y - 80;
    if (gx * gx + gy * gy < 45.0 * 45.0 || star.x < 10 || star.y < 10 || star.x > kW - 11 || star.y > kH - 11) continue;
    const auto r = centroid(plane_of(m, 0), star.x, star.y);
    for (std::size_t c = 1; c < 3; ++c) {
      const auto p = centroid(plane_of(m, c), star.x, star.y);
      EXPECT_LT(std::abs(p.first - r.first), 0.1) << "plane " << c << " star at " << star.x << ", " << star.y;
      EXPECT_LT(std::abs(p.second - r.second), 0.1) << "plane " << c << " star at " << star.x << ", " << star.y;
    }
    ++measured;
  }
  EXPECT_EQ(measured, 6u);
}

TEST(MultiFilterCompose, HaOiiiAndSiiMakeTheHubblePalette) {
  Session session = named_session({{"Ha", 3}, {"OIII", 3}, {"SII", 3}});
  const auto job = std::make_shared<Job>("multi");
  Driver driver;
  Scratch run;
  const auto out = create_image_job(session, ProcessOptions{}, job.get(), run.env(), driver.get(), {}, nullptr);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->log.front(),
            "This session was shot through 3 filters (Ha, OIII, SII). Combining Ha, OIII, SII as SHO (Hubble).");
  ASSERT_TRUE(session.master.has_value());
  const ImageBuf& m = *session.master;
  ASSERT_EQ(m.channels, 3u);
  // SII shines in red, Ha in green, OIII in blue: at each glow the plane of
  // its gas rises most.
  struct Case {
    const char* gas;
    std::size_t plane;
  };
  for (const Case c : {Case{"SII", 0}, Case{"Ha", 1}, Case{"OIII", 2}}) {
    const Glow g = *glow_of(c.gas);
    std::array<float, 3> r{};
    for (std::size_t p = 0; p < 3; ++p) r[p] = rise(m, p, g.x, g.y);
    EXPECT_GT(r[c.plane], 5.0f) << c.gas;
    for (std::size_t p = 0; p < 3; ++p) {
      if (p != c.plane) {
        EXPECT_GT(r[c.plane], r[p]) << c.gas << " against plane " << p;
      }
    }
  }
}

TEST(MultiFilterCompose, ACancelWhileComposingStoresNothing) {
  Session session = named_session({{"B", 3}, {"G", 3}, {"R", 3}});
  session.selection_overrides[1] = false;
  const auto kept = session.selection_overrides;
  const auto job = std::make_shared<Job>("multi");
  Driver driver;
  driver.job = job.get();
  driver.cancel_after = "R";  // the last channel has stacked; the composition sees the flag
  Scratch run;
  const auto out = create_image_job(session, ProcessOptions{}, job.get(), run.env(), driver.get(), {}, nullptr);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "cancelled");
  EXPECT_EQ(job_failure_answer(*job, out.error()), "Cancelled.");
  EXPECT_EQ(session.analysis.session_id, "multi");
  EXPECT_EQ(session.analysis.name, "M42 night");
  EXPECT_FALSE(session.composition.has_value());
  EXPECT_FALSE(session.master.has_value());
  EXPECT_FALSE(session.per_filter_frames.has_value());
  EXPECT_EQ(session.selection_overrides, kept);
}

TEST(MultiFilterCompose, OneColourChannelFallsBack) {
  Session session = filter_session({{"L", 3}, {"R", 3}});
  const FilterGroups groups = filter_groups(selected_frame_records(session));
  Driver driver;
  Scratch run;
  const auto out = stack_filters(session, ProcessOptions{}, groups, nullptr, run.env(), driver.get(), nullptr);
  ASSERT_TRUE(out) << out.error();
  ASSERT_TRUE(std::holds_alternative<FilterFallback>(*out));
  const FilterFallback& fallback = std::get<FilterFallback>(*out);
  EXPECT_EQ(fallback.message,
            "The stacked filters fill only 1 colour channel (L \xe2\x86\x92 Luminance, R \xe2\x86\x92 Red), and one "
            "band on its own is a grey image, not colour. To finish one filter in grey, untick the other filters' "
            "frames in the frame list and run again, or compose the channel masters by hand from Compose colour.");
  ASSERT_EQ(fallback.stacked.size(), 2u);
  const std::optional<StackedFilter> chosen = choose_fallback_filter(fallback.stacked);
  ASSERT_TRUE(chosen.has_value());
  EXPECT_EQ(chosen->name, "L");
  EXPECT_EQ(left_out_filter_reasons(groups, "L", fallback.notes, fallback.stacked),
            std::vector<std::string>{"R (it stacked, but one colour channel on its own cannot make colour)"});
}

}  // namespace
}  // namespace nightloom::pipeline
