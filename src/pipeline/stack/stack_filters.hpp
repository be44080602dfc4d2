// Sessions shot through several filters, and the create_image job's worker.
//
// A mono session whose selected frames carry two or more known channel
// filters is stacked filter by filter (`stack_filters`), every channel
// registered against one shared reference frame so the channel masters share
// a grid, and each channel master is written as a FITS file into the
// session's "compose_" folder in the private temporary folder. Two or more
// channel files filling at least two colour slots are composed into one
// colour session (`ComposedFilters`), which the job finishes and stores in
// place of the processed session under the same id; the composed session
// keeps the processed session's name, target and capture facts, since the
// channel files carry none. Otherwise the job finishes one filter alone as
// a grey picture (`finish_single_filter`).
//
// The shared reference is a registration-only reference: the channel's
// frames align and level to it, but it stays out of the channel's stack,
// counts and report (the driver is given it through `referenceFrame` while
// the selection holds the channel's own frames only).
//
// Selection overrides: every way out of `stack_filters` and of the
// single-filter fallback puts the session's overrides back as they were.
// Threads: the caller holds the session's lock throughout.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/app_state.hpp"
#include "engine/compose/channel_input.hpp"
#include "lib/jobs.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "pipeline/stack/stack_run.hpp"

namespace nightloom::pipeline {

/// Filter name (trimmed, case kept) -> selected frame indices carrying it,
/// in selection order; ordered byte-wise by name.
using FilterGroups = std::map<std::string, std::vector<std::uint64_t>>;

/// The 16 names that make a session multi-filter (ASCII case ignored).
inline constexpr std::array<std::string_view, 16> KNOWN_CHANNEL_FILTERS = {
    "R", "Red", "G", "Green", "B", "Blue", "L", "Lum", "Luminance", "Ha", "H-alpha", "Halpha", "OIII", "O3", "SII",
    "S2"};

inline constexpr const char* no_frames_to_stack = "No frames to stack.";
inline constexpr const char* unknown_session_answer =
    "That session is no longer available. Import the frames again.";

/// What the worker reads of one selected frame.
struct SelectedFrame {
  std::optional<std::string> filter;
  std::uint64_t index = 0;
  bool colour = false;  ///< a mosaic or more than one channel
};

[[nodiscard]] std::vector<SelectedFrame> selected_frame_records(const Session& session);

/// The groups of the frames' trimmed filter names (frames without one, or
/// with only white space, belong to none).
[[nodiscard]] FilterGroups filter_groups(std::span<const SelectedFrame> frames);

/// No colour frame, and at least two group names that are known channel
/// filters (each name counts once).
[[nodiscard]] bool is_multi_filter_session(std::span<const SelectedFrame> frames, const FilterGroups& groups);

/// "LRGB", "SHO (Hubble)", "HOO", "HSO", "Natural colour + Hα", "Manual".
[[nodiscard]] std::string_view palette_display_name(Palette palette) noexcept;

/// Whether the palette uses the filter name (ASCII case ignored).
[[nodiscard]] bool palette_uses(Palette palette, std::string_view name) noexcept;

/// Whether the palette is one of the narrowband ones (sho, hoo).
[[nodiscard]] bool is_narrowband_palette(Palette palette) noexcept;

/// The palette a multi-filter run combines the groups as (the first the
/// names allow, or the one asked for when they allow it) and the groups it
/// uses, in name order.
struct FilterChoice {
  Palette palette = Palette::lrgb;
  std::vector<std::string> all;
  std::vector<std::string> used;
  std::vector<std::string> unused;
};
[[nodiscard]] FilterChoice choose_filters(const FilterGroups& groups, const ProcessOptions& options);

/// "{filter}.fits" with every "/" and space turned into "_".
[[nodiscard]] std::string channel_file_name(std::string_view filter);

/// The session's "compose_" working folder inside the private temporary
/// folder (created 0700 with its parents). Fails with "Could not make a
/// working folder: {}".
[[nodiscard]] std::expected<std::filesystem::path, std::string> compose_folder(const EnvLookup& env,
                                                                                std::string_view session_id);

/// One filter that stacked.
struct StackedFilter {
  std::string name;
  std::uint64_t frames = 0;
};

/// Only one filter could be used: the job finishes it alone. The filters'
/// own stacks are not used then, so nothing of their runs' warnings goes
/// with it.
struct FilterFallback {
  std::vector<StackedFilter> stacked;
  std::vector<std::string> notes;
  std::string message;
};

/// The channels composed into one colour session (not yet finished), with
/// the run's notes and the warnings its filters' runs leave to the composed
/// answer ("{filter}: " and a drizzle skipped for memory).
struct ComposedFilters {
  Session session;
  std::vector<std::string> notes;
  std::vector<std::string> warnings;
};

using FilterOutcome = std::variant<ComposedFilters, FilterFallback>;

/// The driver a multi-filter run calls per filter; tests put a stand-in.
using StackDriver = std::function<std::expected<SessionResult, std::string>(Session&, const ProcessOptions&)>;

/// One "{filter} → {slot}" line per composition input ("Red", "Green",
/// "Blue", "Luminance", "Not used"); the file name stands in for a missing
/// filter name.
[[nodiscard]] std::vector<std::string> channel_assignment_lines(std::span<const compose::ChannelInput> inputs);

/// The multi-filter run: every used filter stacked against the shared
/// reference and written as a channel file, then the channels composed
/// (registered on their stars), the summed frames and exposure and the
/// learned choice stored in the composed session, and, for a broadband
/// palette, the luminance deblurred. A FilterFallback when only one channel
/// file came out or the files fill fewer than two colour slots; else an
/// error sentence ("cancelled" once the job's flag is seen).
/// The channel file holds the picture of the attempt that stands: the
/// first, until a retry on its own stacks more frames.
/// With `machine` (the job's), each run is given what the job holds beside
/// it and after it (ProcessOptions::beside), priced as create_image_cost
/// prices the job, with the masters' plan `machine` carries, and a retry on
/// its own first takes its run on: one that does not fit is not run, and
/// the first result stands. Null: nothing is priced (a caller with no
/// machine says so).
[[nodiscard]] std::expected<FilterOutcome, std::string> stack_filters(Session& session, const ProcessOptions& options,
                                                                      const FilterGroups& groups, Job* job,
                                                                      const EnvLookup& env,
                                                                      const StackDriver& driver,
                                                                      const StackMachine* machine);

/// The reasons of the groups other than `chosen` ("{name} ({reason})").
[[nodiscard]] std::vector<std::string> left_out_filter_reasons(const FilterGroups& groups, std::string_view chosen,
                                                               std::span<const std::string> notes,
                                                               std::span<const StackedFilter> stacked);

/// Which filter the fallback finishes: the first luminance name, else the
/// most frames (the later entry winning a tie); none for an empty list.
[[nodiscard]] std::optional<StackedFilter> choose_fallback_filter(std::span<const StackedFilter> stacked);

/// Takes on what a driver run of the session's selection with these
/// options will hold, before it runs; its sentence fails the run. Tests
/// leave it empty.
using RunTakeOn = std::function<std::expected<void, std::string>(const Session&, const ProcessOptions&)>;

/// The job's take-on of the single-filter fallback's run on `machine`
/// (which must outlive it): the chosen filter finished alone with the job's
/// own options (a drizzle among them), with the masters the command priced,
/// beside the last filter's results.
[[nodiscard]] RunTakeOn fallback_take_on(const StackMachine& machine);

/// Finishes the one usable filter alone through `driver`, once `take_on`
/// (when not empty) has taken on its run; the run is given the last
/// filter's results as what the job keeps beside it
/// (ProcessOptions::beside). The answer's warnings are the message, then
/// that run's own warnings: the picture answered is that run's.
[[nodiscard]] std::expected<SessionResult, std::string> finish_single_filter(Session& session,
                                                                             const ProcessOptions& options,
                                                                             const FilterGroups& groups,
                                                                             const FilterFallback& fallback,
                                                                             Job* job, const StackDriver& driver,
                                                                             const RunTakeOn& take_on);

/// What create_image reads of a session to price its job, copied under the
/// session's lock so that the pricing (which reads the calibration files'
/// headers) runs without it.
struct CreateImageFacts {
  std::uint64_t width = 0;   ///< a light as read
  std::uint64_t height = 0;
  bool colour = false;
  std::uint8_t finishing_kind = 0;
  std::uint64_t selected = 0;     ///< the selected lights
  bool multi_filter = false;
  FilterGroups groups;            ///< the selected lights' filters
  std::uint64_t shared = 0;       ///< the frame the channels register against
  CalibrationSet calibration;     ///< the lists' paths
};
[[nodiscard]] CreateImageFacts create_image_facts(const Session& session, const ProcessOptions& options);

/// What the create_image job holds at its peak, and the picture the memory
/// rule's sentence names.
struct CreateImageCost {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t bytes = 0;
  /// The masters as priced, for the job's runs to build them so
  /// (StackMachine::masters).
  MastersPlan masters;
};

/// The job's cost within `room_bytes` (what the job may take, which
/// narrows the masters' building, beside what the session keeps of a
/// filter's run for a multi-filter session): one stacking run's road, or
/// for a multi-filter session the largest of its roads: each filter's run
/// at the frames' grid (its frames and the shared reference, its masters,
/// its grey looks) and its retry on its own, each beside what the session
/// keeps of the run that stood before it, and what ends the job beside the
/// run that stood last, whichever stands: the composition of the channels
/// that may stand with the deblur of its luminance and the colour
/// finishing, or, when the filters fill fewer than two colours, the largest
/// filter finished alone with the job's options. A drizzle or a join that a
/// run decides on is taken on by that run (ProcessOptions::beside).
[[nodiscard]] CreateImageCost create_image_cost(const CreateImageFacts& facts, const ProcessOptions& options,
                                                const StackMachine& machine, std::uint64_t room_bytes);

/// The create_image worker over a locked session: the multi-filter test,
/// then the driver, or the multi-filter run and its fallback. A composed
/// run is finished (active look enhanced) under the processed session's id
/// and replaces `session` only when the finishing succeeds; its result's log
/// holds the run's notes before the finishing's own entries.
[[nodiscard]] std::expected<SessionResult, std::string> create_image_job(Session& session,
                                                                         const ProcessOptions& options,
                                                                         const std::shared_ptr<Job>& job,
                                                                         const StackMachine& machine);
/// The same worker with the per-filter driver given (`job` may be null; an
/// empty `take_on` and a null `machine` price nothing).
[[nodiscard]] std::expected<SessionResult, std::string> create_image_job(Session& session,
                                                                         const ProcessOptions& options, Job* job,
                                                                         const EnvLookup& env,
                                                                         const StackDriver& driver,
                                                                         const RunTakeOn& take_on,
                                                                         const StackMachine* machine);

}  // namespace nightloom::pipeline
