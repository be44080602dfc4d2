#include "pipeline/stack/stack_filters.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <tuple>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/compose/assign_channels.hpp"
#include "engine/compose/compose.hpp"
#include "engine/compose/filter_lines.hpp"
#include "engine/export/encode_image.hpp"
#include "engine/restoration/model_files.hpp"
#include "lib/folders.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/stack/compose_job.hpp"
#include "pipeline/stack/deblur_luminance.hpp"
#include "pipeline/session/filter_names.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "pipeline/stack/stack_outcome.hpp"
#include "pipeline/stack/stack_session.hpp"
#include "util/numeric.hpp"

namespace nightloom::pipeline {
namespace {

namespace fs = std::filesystem;

bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <std::size_t N>
bool one_of(std::string_view name, const std::array<std::string_view, N>& words) noexcept {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return equal_ignoring_case(name, w); });
}

constexpr std::array<std::string_view, 7> kShoNames = {"SII", "S2", "Ha", "H-alpha", "Halpha", "OIII", "O3"};
constexpr std::array<std::string_view, 5> kHooNames = {"Ha", "H-alpha", "Halpha", "OIII", "O3"};
constexpr std::array<std::string_view, 12> kHaRgbNames = {"Ha",    "H-alpha", "Halpha", "R", "Red", "G",
                                                          "Green", "B",       "Blue",   "L", "Lum", "Luminance"};
constexpr std::array<std::string_view, 9> kBroadNames = {"R",    "Red", "G",   "Green",    "B",
                                                         "Blue", "L",   "Lum", "Luminance"};

void set_stage_label(Job* job, std::string label) {
  if (job == nullptr) return;
  std::lock_guard lock(job->status_mutex);
  job->status.stage_label = std::move(label);
}

/// Unicode white space at either end of a UTF-8 text, removed.
std::string trim_space(std::string_view text) {
  const auto is_space_at = [&](std::size_t pos, std::size_t& len) {
    const unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return len = 1, true;
    // The multi-byte spaces: U+0085, U+00A0, U+1680, U+2000..U+200A,
    // U+2028, U+2029, U+202F, U+205F, U+3000.
    static constexpr std::array<std::string_view, 17> wide = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
        "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88",
        "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf"};
    for (std::string_view w : wide) {
      if (text.substr(pos).starts_with(w)) return len = w.size(), true;
    }
    for (std::string_view w : {std::string_view("\xe2\x81\x9f"), std::string_view("\xe3\x80\x80")}) {
      if (text.substr(pos).starts_with(w)) return len = w.size(), true;
    }
    return false;
  };
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < text.size() && is_space_at(begin, len)) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    // Find the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    if (!is_space_at(start, len) || start + len != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string without_trailing_stops(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return std::string(text);
}

/// Sets an override for every frame: selected exactly when in `chosen`.
void select_only(Session& session, std::span<const std::uint64_t> chosen) {
  session.selection_overrides.clear();
  for (const SessionFrame& f : session.analysis.frames) {
    session.selection_overrides[f.index] = std::find(chosen.begin(), chosen.end(), f.index) != chosen.end();
  }
}

/// Puts the session's overrides back when it goes out of scope.
class OverridesKept {
 public:
  explicit OverridesKept(Session& session) : session_(session), kept_(session.selection_overrides) {}
  ~OverridesKept() { session_.selection_overrides = std::move(kept_); }
  OverridesKept(const OverridesKept&) = delete;
  OverridesKept& operator=(const OverridesKept&) = delete;

 private:
  Session& session_;
  std::map<std::uint64_t, bool> kept_;
};

}  // namespace

std::vector<SelectedFrame> selected_frame_records(const Session& session) {
  std::vector<SelectedFrame> out;
  for (const std::uint64_t i : selected_frame_indices(session)) {
    const FrameMeta& meta = session.analysis.frames[i].meta;
    out.push_back({meta.filter, i, meta.is_cfa || meta.channels > 1});
  }
  return out;
}

FilterGroups filter_groups(std::span<const SelectedFrame> frames) {
  FilterGroups groups;
  for (const SelectedFrame& f : frames) {
    if (!f.filter) continue;
    std::string name = trim_space(*f.filter);
    if (name.empty()) continue;
    groups[name].push_back(f.index);
  }
  return groups;
}

bool is_multi_filter_session(std::span<const SelectedFrame> frames, const FilterGroups& groups) {
  if (std::any_of(frames.begin(), frames.end(), [](const SelectedFrame& f) { return f.colour; })) return false;
  std::size_t known = 0;
  for (const auto& [name, members] : groups) {
    if (one_of(name, KNOWN_CHANNEL_FILTERS)) ++known;
  }
  return known >= 2;
}

std::string_view palette_display_name(Palette palette) noexcept {
  switch (palette) {
    case Palette::lrgb: return "LRGB";
    case Palette::sho: return "SHO (Hubble)";
    case Palette::hoo: return "HOO";
    case Palette::hso: return "HSO";
    case Palette::haRgb: return "Natural colour + H\xce\xb1";
    case Palette::manual: return "Manual";
  }
  return "Manual";
}

bool palette_uses(Palette palette, std::string_view name) noexcept {
  switch (palette) {
    case Palette::sho: return one_of(name, kShoNames);
    case Palette::hoo: return one_of(name, kHooNames);
    case Palette::haRgb: return one_of(name, kHaRgbNames);
    default: return one_of(name, kBroadNames);
  }
}

bool is_narrowband_palette(Palette palette) noexcept { return palette == Palette::sho || palette == Palette::hoo; }

std::string channel_file_name(std::string_view filter) {
  std::string name(filter);
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".fits";
}

namespace {

/// The filter a channel file names (its stem, spaces put back) and the
/// slot that filter takes in the composition under `palette`. The files
/// carry no filter of their own.
std::pair<std::string, compose::ChannelSlot> channel_file_slot(const std::string& file_name, Palette palette) {
  std::string filter = fs::path(file_name).stem().string();
  std::replace(filter.begin(), filter.end(), '_', ' ');
  const compose::ChannelSlot slot = compose::classify_broadband(filter, file_name, palette);
  return {std::move(filter), slot};
}

}  // namespace

std::expected<fs::path, std::string> compose_folder(const EnvLookup& env, std::string_view session_id) {
  const auto refuse = [](std::string_view why) {
    return std::unexpected(fmt::format("Could not make a working folder: {}", why));
  };
  auto temp = private_temp_dir(env);
  if (!temp) return refuse(temp.error());
  std::string name = "compose_";
  for (const char c : session_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    name.push_back(plain ? c : '_');
  }
  const fs::path folder = *temp / name;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(std::strerror(errno));
  // Only a real folder of ours is used; a link or a stranger's entry is refused.
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return refuse(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return refuse(fmt::format("{} is not a folder", folder.string()));
  if (st.st_uid != ::geteuid()) return refuse(fmt::format("{} belongs to another user", folder.string()));
  return folder;
}

std::vector<std::string> channel_assignment_lines(std::span<const compose::ChannelInput> inputs) {
  std::vector<std::string> out;
  for (const compose::ChannelInput& in : inputs) {
    std::string_view slot = "Not used";
    switch (in.slot) {
      case compose::ChannelSlot::red: slot = "Red"; break;
      case compose::ChannelSlot::green: slot = "Green"; break;
      case compose::ChannelSlot::blue: slot = "Blue"; break;
      case compose::ChannelSlot::luminance: slot = "Luminance"; break;
      case compose::ChannelSlot::unused: break;
    }
    out.push_back(fmt::format("{} \xe2\x86\x92 {}", in.filter ? *in.filter : in.file_name, slot));
  }
  return out;
}

FilterChoice choose_filters(const FilterGroups& groups, const ProcessOptions& options) {
  FilterChoice choice;
  for (const auto& [name, members] : groups) choice.all.push_back(name);
  const std::vector<Palette> candidates = classify_filter_names(choice.all);
  choice.palette = candidates.empty() ? Palette::lrgb : candidates.front();
  if (options.palette && std::find(candidates.begin(), candidates.end(), *options.palette) != candidates.end()) {
    choice.palette = *options.palette;
  }
  for (const std::string& name : choice.all)
    (palette_uses(choice.palette, name) ? choice.used : choice.unused).push_back(name);
  return choice;
}

namespace {

constexpr auto add_bytes = num::sat_add<std::uint64_t>;

float drizzle_scale_of(const ProcessOptions& options) { return options.drizzle ? options.drizzle->scale : 1.0f; }

/// The frame every channel registers against: the best-scored frame of the
/// used groups, the later one winning a tie (scores compared in total order).
std::uint64_t shared_reference(const Session& session, const FilterGroups& groups,
                               std::span<const std::string> used) {
  std::uint64_t shared = 0;
  std::optional<float> best;
  for (const std::string& name : used) {
    for (const std::uint64_t i : groups.at(name)) {
      const float score = session.analysis.frames[i].quality.score;
      if (!best || std::strong_order(score, *best) >= 0) {
        best = score;
        shared = i;
      }
    }
  }
  return shared;
}

/// The masters' plan of a job of these facts: each list's batch sized in
/// `room_bytes` beside the most the session keeps of a filter's run while
/// the next works (nothing for a single run).
MastersPlan plan_job_masters(const CreateImageFacts& facts, const StackMachine& machine, std::uint64_t room_bytes) {
  const std::uint64_t beside =
      facts.multi_filter ? run_kept_bytes(facts.width, facts.height, 1, machine, facts.finishing_kind) : 0;
  return plan_masters(facts.calibration, room_bytes > beside ? room_bytes - beside : 0, machine.processors).plan;
}

/// One stacking run's road: `lights` of the session finished with `options`.
CreateImageCost run_cost(const CreateImageFacts& facts, const MastersPlan& plan, std::uint64_t lights,
                         const ProcessOptions& options, const StackMachine& machine) {
  const StackRoad road = stack_road(facts.width, facts.height, facts.colour, drizzle_scale_of(options), lights,
                                    facts.finishing_kind, machine, plan);
  return CreateImageCost{road.master.width, road.master.height, stack_road_bytes(road), {}};
}

/// The single-filter fallback's road: `lights` of one filter finished
/// alone with the job's own options, beside `kept`, what the session keeps
/// of the filter stacked before it.
CreateImageCost fallback_cost(const CreateImageFacts& facts, const MastersPlan& plan, std::uint64_t lights,
                              const ProcessOptions& options, const StackMachine& machine, std::uint64_t kept) {
  CreateImageCost run = run_cost(facts, plan, lights, options, machine);
  run.bytes = add_bytes(run.bytes, kept);
  return run;
}

/// The larger of two roads, with the picture that decides it.
void keep_larger(CreateImageCost& peak, const CreateImageCost& road) {
  if (road.bytes > peak.bytes) {
    peak.width = road.width;
    peak.height = road.height;
    peak.bytes = road.bytes;
  }
}

/// One channel of a multi-filter job as its road sees it.
struct ChannelRoad {
  std::string name;          ///< the filter
  std::uint64_t frames = 0;  ///< its own frames; its run against the shared reference reads one more
  compose::ChannelSlot slot = compose::ChannelSlot::unused;
  std::uint64_t width = 0;   ///< its master's grid, once run (the frames' own before)
  std::uint64_t height = 0;
  /// The shared reference is not one of its frames and it has more than
  /// two: a retry on its own may follow its run.
  bool retried = false;
};

/// The colours (red, green, blue) the channels fill.
std::size_t colours_filled(std::span<const ChannelRoad> channels) {
  std::array<bool, 3> filled{};
  for (const ChannelRoad& c : channels) {
    if (compose::is_colour_slot(c.slot)) filled[static_cast<std::size_t>(c.slot)] = true;
  }
  return static_cast<std::size_t>(std::count(filled.begin(), filled.end(), true));
}

/// Whether the channels fill two colours or more, so that they are composed.
bool fills_two_colours(std::span<const ChannelRoad> channels) { return colours_filled(channels) >= 2; }

/// The channel whose grid the composition of `channels` is made on.
std::size_t grid_channel(std::span<const ChannelRoad> channels) {
  return compose::reference_channel(
      channels.size(), [&](std::size_t k) { return channels[k].slot; },
      [&](std::size_t k) { return channels[k].width * channels[k].height; });
}

/// The composition of `channels` and its colour finishing, on the grid
/// the composition chooses; each channel is read at its own size and one
/// at another grid is warped onto it. Beside an opened colour picture's
/// road at that grid, the channels read and two grey planes for the deblur
/// of its luminance (fitted on LRGB sessions at 2, 24 and 61 MP, which hold
/// 20 to 26 bytes a pixel above an opened colour picture's rise besides the
/// last filter's results), and a grey plane of the grid for each channel
/// warped onto it.
CreateImageCost compose_cost(std::span<const ChannelRoad> channels) {
  CreateImageCost cost;
  if (channels.empty()) return cost;
  const ChannelRoad& grid = channels[grid_channel(channels)];
  cost.width = grid.width;
  cost.height = grid.height;
  std::uint64_t planes_of_grid = 2;
  std::uint64_t read = 0;
  for (const ChannelRoad& c : channels) {
    read = add_bytes(read, working_memory_bytes(c.width, c.height, 4, 0));
    if (c.width != grid.width || c.height != grid.height) ++planes_of_grid;
  }
  cost.bytes = add_bytes(finishing_cost_bytes(cost.width, cost.height, 3),
                       add_bytes(read, working_memory_bytes(cost.width, cost.height, 4 * planes_of_grid, 0)));
  return cost;
}

/// The largest composition among the channels that may still stand: those
/// `standing` marks stand, any of the others may fail, and only the sets
/// that fill two colours are composed. For each channel that may set the
/// grid, the most channels composed on that grid: the cost only grows with
/// them, and whether a channel keeps the grid where it is depends on that
/// channel alone.
CreateImageCost compose_peak(std::span<const ChannelRoad> channels, const std::vector<bool>& standing) {
  CreateImageCost peak;
  const auto keeps_grid = [&](std::size_t c, std::size_t g) {
    const std::array<ChannelRoad, 2> pair = c < g ? std::array{channels[c], channels[g]}
                                                  : std::array{channels[g], channels[c]};
    return grid_channel(pair) == (c < g ? 1u : 0u);
  };
  for (std::size_t g = 0; g < channels.size(); ++g) {
    std::vector<ChannelRoad> set;
    bool possible = true;
    for (std::size_t c = 0; c < channels.size() && possible; ++c) {
      const bool fits = c == g || keeps_grid(c, g);
      if (standing[c] && !fits) possible = false;
      if (fits) set.push_back(channels[c]);
    }
    if (possible && fills_two_colours(set)) keep_larger(peak, compose_cost(set));
  }
  return peak;
}

/// The roads of a multi-filter job, priced alike by its command and by the
/// take-ons of its runs: each filter's grey run at the frames' grid, its
/// retry on its own, each beside what the session keeps of the run that
/// stood before it, and what ends the job (the composition, or the filter
/// finished alone when the channels fill fewer than two colours) beside the
/// run that stood last, whichever that is.
class FilterRoads {
 public:
  FilterRoads(CreateImageFacts facts, const ProcessOptions& options, StackMachine machine,
              std::shared_ptr<const MastersPlan> masters)
      : facts_(std::move(facts)), options_(options), machine_(std::move(machine)), masters_(std::move(masters)) {
    options_.beside.reset();
  }

  /// A filter's grey run of `lights` on the frames' grid (no drizzle: a
  /// drizzle its run decides on takes its own road on).
  [[nodiscard]] CreateImageCost run(std::uint64_t lights) const {
    const StackRoad road =
        stack_road(facts_.width, facts_.height, false, 1.0f, lights, facts_.finishing_kind, machine_, *masters_);
    return CreateImageCost{road.master.width, road.master.height, stack_road_bytes(road), {}};
  }

  /// What the session keeps of a filter's run whose master is width x height.
  [[nodiscard]] std::uint64_t kept_bytes(std::uint64_t width, std::uint64_t height) const {
    return run_kept_bytes(width, height, 1, machine_, facts_.finishing_kind);
  }

  /// The job's road from here on. The first `done` of `channels` (those
  /// still standing) have run; the session keeps `kept` of the one that ran
  /// last, whose retry on its own may still come (`retry_next`). The runs
  /// still to come may each stand or fail.
  [[nodiscard]] CreateImageCost road(std::vector<ChannelRoad> channels, std::size_t done, std::uint64_t kept,
                                     bool retry_next) const {
    const std::uint64_t frames_kept = kept_bytes(facts_.width, facts_.height);
    CreateImageCost peak;
    std::uint64_t last = kept;  // the most the session may keep of the run that stood last
    if (retry_next && done > 0) {
      ChannelRoad& ran = channels[done - 1];
      CreateImageCost retry = run(ran.frames);
      retry.bytes = add_bytes(kept, retry.bytes);
      keep_larger(peak, retry);
      last = std::max(last, frames_kept);
      // Whichever attempt stands, the channel is on the larger grid.
      if (ran.width * ran.height < facts_.width * facts_.height) {
        ran.width = facts_.width;
        ran.height = facts_.height;
      }
    }
    std::vector<std::uint64_t> kept_if_last(channels.size(), frames_kept);
    if (done > 0) kept_if_last[done - 1] = last;
    for (std::size_t j = done; j < channels.size(); ++j) {
      CreateImageCost first = run(channels[j].frames + 1);
      first.bytes = add_bytes(last, first.bytes);
      keep_larger(peak, first);
      if (channels[j].retried) {
        CreateImageCost retry = run(channels[j].frames);
        retry.bytes = add_bytes(frames_kept, retry.bytes);
        keep_larger(peak, retry);
      }
      last = std::max(last, frames_kept);
    }
    if (channels.empty()) return peak;
    if (fills_two_colours(channels)) {
      // The composition when channel `l` stands last: those run and `l`
      // stand, those after it failed, any between may have.
      for (std::size_t l = done > 0 ? done - 1 : 0; l < channels.size(); ++l) {
        std::vector<bool> standing(l + 1, false);
        std::fill(standing.begin(), standing.begin() + static_cast<std::ptrdiff_t>(std::min(done, l + 1)), true);
        standing[l] = true;
        CreateImageCost composed = compose_peak(std::span(channels).first(l + 1), standing);
        if (composed.bytes == 0) continue;
        composed.bytes = add_bytes(kept_if_last[l], composed.bytes);
        keep_larger(peak, composed);
      }
    } else {
      // Never composed: one of the filters is finished alone with the
      // job's own options.
      for (const ChannelRoad& c : channels) {
        keep_larger(peak, fallback_cost(facts_, *masters_, c.frames, options_, machine_, last));
      }
    }
    return peak;
  }

 private:
  CreateImageFacts facts_;
  ProcessOptions options_;
  StackMachine machine_;
  std::shared_ptr<const MastersPlan> masters_;
};

/// What channel `k` of `channels` holds beside and after its run: the
/// session's `kept`, and the road after it once its master is width x
/// height. A `retry` on its own follows a first attempt whose grid
/// channels[k] holds: whichever stands, the channel is on the larger grid,
/// and the session keeps the retry's results.
std::shared_ptr<const RunBeside> run_beside(const std::shared_ptr<const FilterRoads>& roads,
                                            std::vector<ChannelRoad> channels, std::size_t k, std::uint64_t kept,
                                            bool retry) {
  auto out = std::make_shared<RunBeside>();
  out->kept_bytes = kept;
  out->after = [roads, channels = std::move(channels), k, retry](std::uint64_t width, std::uint64_t height) {
    std::vector<ChannelRoad> after = channels;
    ChannelRoad& c = after[k];
    if (!retry || width * height >= c.width * c.height) {
      c.width = width;
      c.height = height;
    }
    return roads->road(std::move(after), k + 1, roads->kept_bytes(width, height), !retry && c.retried).bytes;
  };
  return out;
}

/// The used filters of at least two frames as channels at the frames' grid.
std::vector<ChannelRoad> channel_roads(const FilterGroups& groups, const FilterChoice& choice, std::uint64_t width,
                                       std::uint64_t height, std::uint64_t shared) {
  std::vector<ChannelRoad> out;
  for (const std::string& name : choice.used) {
    const std::vector<std::uint64_t>& members = groups.at(name);
    if (members.size() < 2) continue;
    const bool holds_shared = std::find(members.begin(), members.end(), shared) != members.end();
    out.push_back({name, members.size(), channel_file_slot(channel_file_name(name), choice.palette).second, width,
                   height, !holds_shared && members.size() > 2});
  }
  return out;
}

}  // namespace

std::expected<FilterOutcome, std::string> stack_filters(Session& session, const ProcessOptions& options,
                                                        const FilterGroups& groups, Job* job, const EnvLookup& env,
                                                        const StackDriver& driver, const StackMachine* machine) {
  auto folder = compose_folder(env, session.analysis.session_id);
  if (!folder) return std::unexpected(folder.error());

  const FilterChoice choice = choose_filters(groups, options);
  const std::vector<std::string>& all_names = choice.all;
  const std::vector<std::string>& used = choice.used;
  const std::vector<std::string>& unused = choice.unused;
  const Palette palette = choice.palette;
  const bool narrowband = is_narrowband_palette(palette);

  std::vector<std::string> notes;
  notes.push_back(fmt::format("This session was shot through {} filters ({}). Combining {} as {}.", all_names.size(),
                              fmt::join(all_names, ", "), fmt::join(used, ", "), palette_display_name(palette)));
  if (!unused.empty()) {
    notes.push_back(fmt::format("{} not used by this palette. Process them separately for an {} image.",
                                fmt::join(unused, ", "), narrowband ? "LRGB" : "SHO"));
  }
  if (used.empty()) return std::unexpected(std::string(no_frames_to_stack));

  const std::uint64_t shared = shared_reference(session, groups, used);
  notes.push_back(fmt::format("All channels registered against {}, so they share one grid.",
                              session.analysis.frames[shared].file_name));

  std::vector<StackedFilter> stacked;
  std::vector<fs::path> shared_grid, aligned_after;
  std::uint64_t frames_sum = 0;
  double exposure_sum = 0.0;
  // Each run works beside what the session keeps of the one before, and a
  // drizzle or a join it decides on takes on the job's road after it: the
  // runs still to come and what ends the job, at the grids they will have.
  std::shared_ptr<const FilterRoads> roads;
  if (machine != nullptr) {
    CreateImageFacts facts = create_image_facts(session, options);
    // The command's plan while the session's lists are the very files it
    // priced; otherwise the masters are priced again, as the runs will.
    std::shared_ptr<const MastersPlan> plan = machine->masters;
    if (!plan || !plan->holds_for(facts.calibration)) {
      plan = std::make_shared<const MastersPlan>(plan_job_masters(facts, *machine, job_memory_room(machine->memory)));
    }
    roads = std::make_shared<const FilterRoads>(std::move(facts), options, *machine, std::move(plan));
  }
  // The channels still standing, each at its master's grid once it has run.
  std::vector<ChannelRoad> channels =
      channel_roads(groups, choice, session.analysis.width, session.analysis.height, shared);
  std::uint64_t kept_before = 0;  // what the session keeps of the job's last run
  std::vector<std::string> skipped;
  {
    OverridesKept kept(session);
    std::size_t number = 0;
    for (const std::string& name : used) {
      ++number;
      if (job != nullptr && job->is_cancelled()) return std::unexpected(std::string("cancelled"));
      const std::vector<std::uint64_t>& members = groups.at(name);
      if (members.size() < 2) {
        notes.push_back(fmt::format("{}: only {} frame, skipped.", name, members.size()));
        continue;
      }
      set_stage_label(job, fmt::format("{}: channel {} of {}, {} frames", name, number, used.size(), members.size()));
      const std::size_t k = static_cast<std::size_t>(
          std::find_if(channels.begin(), channels.end(), [&](const ChannelRoad& c) { return c.name == name; }) -
          channels.begin());
      // The channel's own frames only: the shared reference is given as the
      // frame to align to and stays out of this channel's stack.
      select_only(session, members);
      ProcessOptions per_filter = options;
      per_filter.reference_frame = shared;
      per_filter.shared_reference = true;
      per_filter.drizzle.reset();
      per_filter.frame_subject = false;
      per_filter.trim_border = false;
      if (!narrowband) per_filter.deconvolve = false;
      if (roads) per_filter.beside = run_beside(roads, channels, k, kept_before, false);
      auto result = driver(session, per_filter);
      kept_before = session_kept_bytes(session);
      if (!result) {
        notes.push_back(fmt::format("{} could not be stacked: {}", name, result.error()));
        // The runs still to come are priced on the channels still standing.
        channels.erase(channels.begin() + static_cast<std::ptrdiff_t>(k));
        continue;
      }
      // The channel file holds the picture of the attempt that stands: the
      // first, until a retry on its own stacks more frames.
      const fs::path file = *folder / channel_file_name(name);
      const auto write_channel = [&]() -> std::expected<void, std::string> {
        const std::optional<ImageBuf>& picture = narrowband ? session.before : session.linear_stack;
        if (!picture) {
          return std::unexpected(std::string(narrowband ? "The channel was stacked but has no stretched view."
                                                        : "The channel was stacked but produced no master."));
        }
        channels[k].width = picture->width;
        channels[k].height = picture->height;
        exporting::EncodeOptions encode;
        encode.format = ExportFormat::fits;
        encode.quality = 100;
        if (auto written = exporting::encode_image(*picture, file.string(), encode, {}); !written) {
          return std::unexpected(std::move(written.error().message));
        }
        return {};
      };
      if (auto written = write_channel(); !written) return std::unexpected(std::move(written.error()));
      bool aligned_afterwards = false;
      if (channels[k].retried && result->frames_stacked * 10 <= members.size() * 9) {
        ProcessOptions own = per_filter;
        own.reference_frame.reset();
        own.shared_reference = false;
        // Beside the first attempt's results, which the session keeps; a
        // retry that does not fit is not run, and the first result stands.
        std::optional<std::string> refused;
        if (roads) {
          own.beside = run_beside(roads, channels, k, kept_before, true);
          const CreateImageCost alone = roads->run(members.size());
          if (auto fits = check_work_budget(alone.width, alone.height, add_bytes(kept_before, alone.bytes)); !fits) {
            refused = std::move(fits.error());
          }
        }
        if (refused) {
          notes.push_back(fmt::format("{}: its frames did not all match the shared reference; stacking them on their "
                                      "own was not tried, as {}.",
                                      name, *refused));
        } else {
          select_only(session, members);
          auto retry = driver(session, own);
          kept_before = session_kept_bytes(session);
          if (retry && retry->frames_stacked > result->frames_stacked) {
            result = std::move(retry);
            aligned_afterwards = true;
            notes.push_back(fmt::format("{}: its frames did not match the shared reference, so it was stacked on "
                                        "its own and aligned to the other channels afterwards.",
                                        name));
            if (auto written = write_channel(); !written) return std::unexpected(std::move(written.error()));
          }
        }
      }
      // A drizzle the run skipped for memory is said for its filter.
      if (result->drizzle_skipped) skipped.push_back(fmt::format("{}: {}", name, *result->drizzle_skipped));
      notes.push_back(fmt::format("{}: stacked {} frames.", name, result->frames_stacked));
      std::size_t quoted = 0;
      for (const std::string& entry : result->log) {
        if (quoted == 2) break;
        if (entry.starts_with("Not registered")) {
          notes.push_back(fmt::format("{}: {}", name, entry));
          ++quoted;
        }
      }
      stacked.push_back({name, result->frames_stacked});
      (aligned_afterwards ? aligned_after : shared_grid).push_back(file);
      frames_sum += result->frames_stacked;
      exposure_sum += result->total_exposure_sec;
    }
  }  // the overrides are back

  std::vector<fs::path> channel_files = shared_grid;
  channel_files.insert(channel_files.end(), aligned_after.begin(), aligned_after.end());
  if (channel_files.empty()) {
    std::string text = "Only one filter could be stacked, so there is nothing to combine.";
    std::size_t quoted = 0;
    for (const std::string& note : notes) {
      if (quoted == 3) break;
      if (note.find(" could not be stacked: ") != std::string::npos) {
        text += fmt::format(" {}.", without_trailing_stops(note));
        ++quoted;
      }
    }
    text += " To finish the filter that stacked, untick the other filters' frames in the frame list and run again.";
    return std::unexpected(std::move(text));
  }
  const auto fall_back = [&](std::string message) -> FilterOutcome {
    FilterFallback fallback;
    fallback.stacked = std::move(stacked);
    fallback.notes = std::move(notes);
    fallback.message = std::move(message);
    return fallback;
  };
  if (channel_files.size() == 1) return fall_back({});

  // The channels and their slots. The files carry no filter of their own, so
  // each takes its name back from the file name.
  set_stage_label(job, fmt::format("Combining {} channels into colour", channel_files.size()));
  std::vector<std::string> paths;
  for (const fs::path& file : channel_files) paths.push_back(file.string());
  std::vector<compose::ChannelInput> inputs = compose::assign_channels(paths, palette);
  for (compose::ChannelInput& in : inputs) {
    if (in.filter) continue;
    std::tie(in.filter, in.slot) = channel_file_slot(in.file_name, palette);
  }
  std::vector<ChannelRoad> files;
  for (const compose::ChannelInput& in : inputs) {
    files.push_back({in.filter.value_or(""), 0, in.slot, in.width, in.height});
  }
  const std::size_t colours = colours_filled(files);
  if (colours < 2) {
    return fall_back(fmt::format(
        "The stacked filters fill only {} colour channel ({}), and one band on its own is a grey image, not colour. "
        "To finish one filter in grey, untick the other filters' frames in the frame list and run again, or compose "
        "the channel masters by hand from Compose colour.",
        colours, fmt::join(channel_assignment_lines(inputs), ", ")));
  }

  // The channel files hold no capture facts, so the processed session's
  // name, target and summary stand in for what their headers leave out.
  compose::SessionFacts facts;
  const SessionAnalysis& a = session.analysis;
  facts.name = a.name;
  facts.target = a.target;
  facts.telescope = a.telescope;
  facts.camera = a.camera;
  facts.date_obs = a.date_obs;
  facts.site = a.site;
  facts.exposure_sec = a.exposure_sec;
  facts.gain = a.gain;
  facts.sensor_temp_c = a.sensor_temp_c;
  facts.pixel_scale_arcsec = a.pixel_scale_arcsec;
  // The composition and its colour finishing at the channel files' own
  // sizes, beside the last filter's results, are taken on before any
  // channel is read.
  const CreateImageCost composing = compose_cost(files);
  if (auto fits = check_work_budget(composing.width, composing.height, add_bytes(kept_before, composing.bytes));
      !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  Job own_job("compose");
  Job& compose_under = job != nullptr ? *job : own_job;
  auto composed = compose::compose_job(inputs, false, compose_under, &facts);
  if (!composed) return std::unexpected(std::move(composed.error()));
  Session out = std::move(composed->session);
  out.per_filter_frames = frames_sum;
  out.analysis.total_exposure_sec = exposure_sum;
  out.learned = options.learned.value_or(true);

  // The deblur of the combined broadband picture's luminance.
  if (!narrowband && out.learned && out.master) {
    const bool small = is_small_aperture(out);
    if (!small) {
      std::optional<learned::Model> model = learned::load_deblur_model(env);
      if (model && out.master->channels > 2) {
        deblur_luminance(*out.master, *model, std::nullopt, 1.0f);
        notes.emplace_back("Deconvolution: our deblur network sharpened the stars of the combined picture.");
      }
    }
  }
  return ComposedFilters{std::move(out), std::move(notes), std::move(skipped)};
}

std::vector<std::string> left_out_filter_reasons(const FilterGroups& groups, std::string_view chosen,
                                                 std::span<const std::string> notes,
                                                 std::span<const StackedFilter> stacked) {
  std::vector<std::string> out;
  for (const auto& [name, members] : groups) {
    if (name == chosen) continue;
    std::optional<std::string> reason;
    const std::string failed = fmt::format("{} could not be stacked: ", name);
    const std::string only = fmt::format("{}: only ", name);
    for (const std::string& note : notes) {
      if (note.starts_with(failed)) {
        reason = without_trailing_stops(std::string_view(note).substr(failed.size()));
        break;
      }
    }
    if (!reason) {
      for (const std::string& note : notes) {
        if (!note.starts_with(only)) continue;
        std::string_view rest = std::string_view(note).substr(only.size());
        const std::size_t space = rest.find(' ');
        const std::string_view count = rest.substr(0, space);
        reason = fmt::format("only {} frame, and a filter needs at least 2", count.empty() ? std::string_view("1") : count);
        break;
      }
    }
    if (!reason) {
      const bool did_stack = std::any_of(stacked.begin(), stacked.end(),
                                         [&](const StackedFilter& s) { return s.name == name; });
      reason = did_stack ? "it stacked, but one colour channel on its own cannot make colour"
                         : "not part of the colour set these filters make";
    }
    out.push_back(fmt::format("{} ({})", name, *reason));
  }
  return out;
}

std::optional<StackedFilter> choose_fallback_filter(std::span<const StackedFilter> stacked) {
  for (const StackedFilter& s : stacked) {
    if (equal_ignoring_case(s.name, "luminance") || equal_ignoring_case(s.name, "lum") ||
        equal_ignoring_case(s.name, "l")) {
      return s;
    }
  }
  std::optional<StackedFilter> best;
  for (const StackedFilter& s : stacked) {
    if (!best || s.frames >= best->frames) best = s;
  }
  return best;
}

std::expected<SessionResult, std::string> finish_single_filter(Session& session, const ProcessOptions& options,
                                                               const FilterGroups& groups,
                                                               const FilterFallback& fallback, Job* job,
                                                               const StackDriver& driver, const RunTakeOn& take_on) {
  if (job != nullptr && job->is_cancelled()) return std::unexpected(std::string("cancelled"));
  const std::optional<StackedFilter> chosen = choose_fallback_filter(fallback.stacked);
  if (!chosen) return std::unexpected(std::string(no_frames_to_stack));
  std::string message = fmt::format(
      "Only {} could be used, so it was finished by itself as a grey picture instead of a colour one.", chosen->name);
  const std::vector<std::string> reasons =
      left_out_filter_reasons(groups, chosen->name, fallback.notes, fallback.stacked);
  if (!reasons.empty()) message += fmt::format(" Left out: {}.", fmt::join(reasons, "; "));
  set_stage_label(job, fmt::format("{}: finishing this filter by itself", chosen->name));

  std::expected<SessionResult, std::string> outcome;
  {
    OverridesKept kept(session);
    const auto group = groups.find(chosen->name);
    const std::vector<std::uint64_t> members = group != groups.end() ? group->second : std::vector<std::uint64_t>{};
    select_only(session, members);
    // The run works beside the last filter's results, which the session
    // keeps until this run replaces them.
    ProcessOptions alone = options;
    auto beside = std::make_shared<RunBeside>();
    beside->kept_bytes = session_kept_bytes(session);
    alone.beside = std::move(beside);
    if (take_on) {
      if (auto fits = take_on(session, alone); !fits) return std::unexpected(std::move(fits.error()));
    }
    outcome = driver(session, alone);
  }
  if (!outcome) return outcome;
  SessionResult result = std::move(*outcome);
  std::vector<std::string> log = fallback.notes;
  log.push_back(message);
  log.insert(log.end(), result.log.begin(), result.log.end());
  result.log = std::move(log);
  // The message first, then the run's own warnings: they speak of the
  // picture answered, which the filters' stacks before it are not.
  result.warnings.insert(result.warnings.begin(), message);
  if (session.result) {
    session.result->log = result.log;
    session.result->warnings = result.warnings;
  }
  return result;
}

CreateImageFacts create_image_facts(const Session& session, const ProcessOptions& options) {
  CreateImageFacts facts;
  const SessionAnalysis& a = session.analysis;
  facts.width = a.width;
  facts.height = a.height;
  facts.colour = a.is_color;
  facts.finishing_kind = session.picture_source;
  facts.selected = selected_frame_indices(session).size();
  const std::vector<SelectedFrame> frames = selected_frame_records(session);
  FilterGroups groups = filter_groups(frames);
  facts.multi_filter = is_multi_filter_session(frames, groups);
  if (facts.multi_filter) {
    facts.shared = shared_reference(session, groups, choose_filters(groups, options).used);
    facts.groups = std::move(groups);
  }
  facts.calibration.bias = session.calibration_sets.bias;
  facts.calibration.darks = session.calibration_sets.darks;
  facts.calibration.flats = session.calibration_sets.flats;
  return facts;
}

CreateImageCost create_image_cost(const CreateImageFacts& facts, const ProcessOptions& options,
                                  const StackMachine& machine, std::uint64_t room_bytes) {
  auto plan = std::make_shared<const MastersPlan>(plan_job_masters(facts, machine, room_bytes));
  CreateImageCost cost;
  if (!facts.multi_filter) {
    cost = run_cost(facts, *plan, facts.selected, options, machine);
  } else {
    // Every channel is stacked on one grid, the frames' own, and composed
    // into one colour picture of that size, or, when the filters fill fewer
    // than two colours, one of them is finished alone with the job's options.
    const FilterChoice choice = choose_filters(facts.groups, options);
    const FilterRoads roads(facts, options, machine, plan);
    cost = roads.road(channel_roads(facts.groups, choice, facts.width, facts.height, facts.shared), 0, 0, false);
  }
  cost.masters = *plan;
  return cost;
}

RunTakeOn fallback_take_on(const StackMachine& machine) {
  return [&machine](const Session& s, const ProcessOptions& o) -> std::expected<void, std::string> {
    const CreateImageFacts facts = create_image_facts(s, o);
    const std::uint64_t kept = o.beside ? o.beside->kept_bytes : session_kept_bytes(s);
    // The masters as the run will build them.
    const MastersPlan plan = run_masters(facts.calibration, machine, kept).plan;
    const CreateImageCost run = fallback_cost(facts, plan, facts.selected, o, machine, kept);
    return check_work_budget(run.width, run.height, run.bytes);
  };
}

std::expected<SessionResult, std::string> create_image_job(Session& session, const ProcessOptions& options,
                                                           const std::shared_ptr<Job>& job,
                                                           const StackMachine& machine) {
  const StackDriver driver = [&](Session& s, const ProcessOptions& o) { return stack_session(s, o, job, machine); };
  return create_image_job(session, options, job.get(), machine.env, driver, fallback_take_on(machine), &machine);
}

std::expected<SessionResult, std::string> create_image_job(Session& session, const ProcessOptions& options, Job* job,
                                                           const EnvLookup& env, const StackDriver& driver,
                                                           const RunTakeOn& take_on, const StackMachine* machine) {
  const std::vector<SelectedFrame> frames = selected_frame_records(session);
  FilterGroups groups = filter_groups(frames);
  if (!is_multi_filter_session(frames, groups)) return driver(session, options);
  auto run = stack_filters(session, options, groups, job, env, driver, machine);
  if (!run) return std::unexpected(std::move(run.error()));
  if (auto* fallback = std::get_if<FilterFallback>(&*run)) {
    return finish_single_filter(session, options, groups, *fallback, job, driver, take_on);
  }
  ComposedFilters& composed = std::get<ComposedFilters>(*run);
  composed.session.analysis.session_id = session.analysis.session_id;
  Job own_job("finish");
  auto finished = finish_session(composed.session, Style::enhanced, job != nullptr ? *job : own_job);
  if (!finished) return std::unexpected(std::move(finished.error()));
  SessionResult result = std::move(*finished);
  std::vector<std::string> log = std::move(composed.notes);
  log.insert(log.end(), result.log.begin(), result.log.end());
  result.log = std::move(log);
  result.warnings.insert(result.warnings.begin(), composed.warnings.begin(), composed.warnings.end());
  if (composed.session.result) {
    composed.session.result->log = result.log;
    composed.session.result->warnings = result.warnings;
  }
  // The composed session takes the processed one's place under its id.
  session = std::move(composed.session);
  return result;
}

}  // namespace nightloom::pipeline
