/*
 * Takes a session's selected frames to one linear picture, with an optional drizzle onto a finer
 * grid at the end. The steps share one StackRunState and rely on the order in stack_linear:
 * calibration and reference, cache or streaming, registration, the frame pass, the verdict on what
 * was aligned, integration, drizzle. A streamed run already integrates inside the frame pass, so
 * the integration step then just takes over its result. A step stops the run by returning an error
 * text, which is "cancelled" for a cancelled job. Notes and warnings gather in the state on the
 * way.
 */
#include "pipeline/stack/stack_run.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "engine/planetary/planetcheck.hpp"
#include "engine/solar/solar_disc.hpp"
#include "engine/stacking/dither.hpp"
#include "engine/stacking/master_frame.hpp"
#include "engine/stacking/transient.hpp"
#include "pipeline/session/dither_check.hpp"
#include "pipeline/stack/stack_drizzle.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "pipeline/stack/stack_outcome.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<std::string> stop(std::string text) { return std::unexpected(std::move(text)); }

bool cancelled(const Job* job) { return job != nullptr && job->is_cancelled(); }

void progress(Job* job, float fraction) {
  if (job != nullptr) set_job_progress(*job, fraction);
}

/// The picture the stack is built on: the ground-blanked copy when the
/// run keeps its ground out.
const ImageBuf& stacking_reference(const StackRunState& state) {
  return state.align.masked_reference ? *state.align.masked_reference : state.align.reference;
}

std::uint64_t samples_of(const ImageBuf& image) {
  // Widened before the first multiplication, so the product is formed in 64 bits.
  return static_cast<std::uint64_t>(image.width) * image.height * image.channels;
}

bool diag_stats(const EnvLookup& env) { return env && env("NIGHTLOOM_DIAG_STATS").has_value(); }

}  // namespace

// Starts the book anew with the reference as the first entry of its lists, or with empty lists
// when the reference belongs to another filter. It runs before the frame pass and again when
// caching gives way to streaming, so frames of the abandoned pass are not counted twice. The
// prepared statistics and block_side must be set before the call.
void reset_reference_book(StackRunState& state) {
  FrameBook& book = state.book;
  const ImageBuf& reference = stacking_reference(state);
  book = FrameBook{};
  book.total = state.selected.size();
  if (state.reference_outside) return;  // the reference is no frame of this stack
  book.levels.push_back(state.prepared.stats.level);
  book.transforms.push_back(AffineTransform::identity());
  book.block_levels.push_back(transient::block_levels(reference, state.block_side));
  book.done = 1;
}

// Replaces an earlier preview through emplace, so a run that falls back to streaming shows the
// reference alone again and builds up from there. The reference goes in with the same 0, 1, 1 as
// its cache entry.
void start_reference_preview(StackRunState& state, const StackMachine& machine, Job* job) {
  const ImageBuf& reference = stacking_reference(state);
  state.preview.emplace(reference.width, reference.height, reference.channels,
                        machine.clock ? *machine.clock : PreviewClock{});
  if (state.reference_outside) return;  // the preview shows the stack's own frames only
  state.preview->add(reference, 0.0f, 1.0f, 1.0f);
  if (auto url = state.preview->snapshot(); url && job != nullptr) {
    publish_preview(*job, std::move(*url), state.preview->frames_added(), 0);
  }
}

// Gives the cache its dimensions and writes the reference as its first entry. The write happens
// even for an outside reference, because open_stack_cache derives the bytes per frame from it.
StepOutcome write_reference_entry(StackRunState& state) {
  const ImageBuf& reference = stacking_reference(state);
  state.cache.width = reference.width;
  state.cache.height = reference.height;
  state.cache.channels = reference.channels;
  if (auto written = stack::cache_write_frame(state.cache, reference, 0.0f, 1.0f, 1.0f); !written) {
    return stop(fmt::format("Could not write to the processing cache: {}", written.error().message));
  }
  if (state.reference_outside) {
    // Written only to size the cache's frames: the stack's first entry is
    // its first aligned frame.
    std::error_code ec;
    // Removal errors end in ec and are ignored. total_bytes is left alone here, since
    // open_stack_cache still needs it for the estimate and zeroes it afterwards.
    for (const auto& file : state.cache.frame_files) std::filesystem::remove(file, ec);
    state.cache.frame_files.clear();
    state.cache.weights.clear();
  }
  return {};
}

namespace {

std::uint64_t selected_count(const StackRunState& state) { return state.selected.size(); }

/// The pass's context shared by the cache and the streaming pass.
void fill_pass(PassContext& pass, StackRunState& state, const Session& session, Job* job) {
  pass.reference_index = state.reference;
  pass.session_frames = session.analysis.frames;
  pass.job = job;
  // The alignment context, the book and the preview are handed over as pointers into the state, so
  // what the pass writes there is what the later steps read.
  pass.align = &state.align;
  pass.reference_stats = state.prepared.stats;
  pass.block_side = state.block_side;
  pass.book = &state.book;
  pass.preview = state.preview ? &*state.preview : nullptr;
  pass.preview_frame_base = 0;
}

StepContext job_context(Job* job) {
  // Without a job the context keeps its defaults. With one, both the flag pointer and the callback
  // refer to the job, which must outlive the integration.
  StepContext step;
  if (job != nullptr) {
    step.cancel_flag = &job->cancel_flag;
    step.progress = [job](float fraction) {
      set_job_progress(*job, fraction);
      return true;
    };
  }
  return step;
}

// The cached and the streamed integration both take their limits from here: four iterations and a
// kappa of 3 on either side. The cast ties StackMethod's enumerator values to the engine's method
// numbers, so reordering that enum would select other methods.
stack::CombineParams combine_params(StackMethod method) {
  stack::CombineParams p;
  p.iterations = 4;
  p.kappa_low = 3.0f;
  p.kappa_high = 3.0f;
  p.method = static_cast<std::uint8_t>(method);
  return p;
}

/// The streaming integration over the run's frames (the reference included).
StepOutcome integrate_streamed(StackRunState& state, const Session& session, const ProcessOptions& options,
                               const StackMachine& machine, Job* job) {
  enter_stage(state, job, JobStage::stacking);
  progress(job, 0.0f);
  // The method has to be fixed before the frames are combined. It is kept in streaming_method,
  // which integrate_stack prefers over the options, so the reason it reports fits what was really
  // done.
  const StreamingMethod chosen = streaming_method(options.stack_method);
  if (chosen.note) state.log.push_back(*chosen.note);
  state.streaming_method = chosen.method;
  // The environment's batch size counts when it parses to a number above 0; unset, unparsable or 0
  // falls back to the batch of the working set.
  const std::optional<std::uint64_t> asked =
      parse_count(machine.env ? machine.env("NIGHTLOOM_STREAM_BATCH") : std::nullopt);
  const std::uint64_t batch = asked && *asked > 0 ? *asked : state.working_set.batch;
  StreamContext context;
  fill_pass(context, state, session, job);
  context.frames = state.run_frames;
  context.reference_image = &stacking_reference(state);
  auto result = integrate_streaming_frames(context, static_cast<std::size_t>(batch), combine_params(chosen.method));
  // Tested before the result, so a pass that ended because of a cancel reports "cancelled" and not
  // a failed integration.
  if (cancelled(job)) return stop("cancelled");
  if (!result) return stop(fmt::format("Integration failed: {}", result.error().message));
  state.integration = std::move(*result);
  // On this road the stack's size is read from the book's transforms; the cache road counts its
  // files instead.
  state.frames_in_stack = state.book.transforms.size();
  return {};
}

}  // namespace

StackMachine StackMachine::system() {
  StackMachine m;
  m.env = process_environment();
  m.memory = read_memory_status();
  m.processors = configured_processor_count();
  // Raised to at least 1 before the cast, since a negative count would turn into a huge unsigned
  // number.
  m.pool_threads = static_cast<std::uint64_t>(std::max(par::thread_count(), 1));
  m.free_space = [](const std::string& folder) { return free_space_at(folder); };
  return m;
}

// Moves the timer and, when there is a job, its status to a stage. The steps enter registering and
// stacking more than once in a run, which is why a repeated entry is told apart from a new one.
void enter_stage(StackRunState& state, Job* job, JobStage stage, float from) {
  state.timer.enter(stage);
  if (job == nullptr) return;
  bool again = false;
  {
    // Entering the running stage again keeps its progress: the page's bar
    // never goes back within one stage.
    std::lock_guard lock(job->status_mutex);
    // The answer is read under the lock and kept, as the lock is released before either helper is
    // called. A job that shows this stage but is not processing counts as entering anew.
    again = job->status.stage == stage && job->status.status == JobState::processing;
  }
  if (again) {
    (void)advance_job_progress(*job, from);
  } else {
    set_job_stage(*job, stage, from);
  }
}

// Uses the real machine's memory, processors and disk but the caller's environment.
StepOutcome begin_stack_run(StackRunState& state, Session& session, const ProcessOptions& options, Job* job,
                            const EnvLookup& env) {
  StackMachine machine = StackMachine::system();
  machine.env = env;
  return begin_stack_run(state, session, options, job, machine);
}

// Fills the state up to a prepared reference. The order matters: the calibration masters come
// before read_reference, which is given them through the preparation context, and the reference is
// chosen before the field step, which matches against it and may replace it.
StepOutcome begin_stack_run(StackRunState& state, Session& session, const ProcessOptions& options, Job* job,
                            const StackMachine& machine) {
  const EnvLookup& env = machine.env;
  const auto& frames = session.analysis.frames;
  state.warnings = session.analysis.warnings;
  state.beside = options.beside;
  state.selected = selected_frame_indices(session);
  if (state.selected.empty()) {
    // With no readable frame at all, the session's first warning containing "could not be read"
    // becomes the error, as it says more than an empty selection. This depends on that wording;
    // without such a warning the general text is used, as it is when at least one frame is
    // readable.
    const bool any_readable = std::any_of(frames.begin(), frames.end(), [](const SessionFrame& f) { return !f.error; });
    if (!any_readable) {
      for (const auto& w : session.analysis.warnings) {
        if (w.find("could not be read") != std::string::npos) return stop(w);
      }
    }
    return stop(no_frames_selected_error);
  }

  // The kind is applied to the session first because working_kind reads it back from there. Later
  // branches for the Sun and the Milky Way go by state.kind.
  apply_target_kind(session, options);
  state.kind = working_kind(session);

  enter_stage(state, job, JobStage::calibrating);
  progress(job, 0.0f);
  PreparationContext& preparation = state.align.preparation;
  preparation.frame_paths.clear();
  for (const auto& f : frames) preparation.frame_paths.push_back(f.path);
  // The hint is shared by the frames and the calibration masters built below, so both are loaded
  // against the same full scale when the analysis knows one.
  preparation.load_options = session.analysis.full_scale ? WhitePointHint::fixed(*session.analysis.full_scale)
                                                         : WhitePointHint::automatic();
  preparation.defects = session.analysis.fixed_defects;
  const CalibrationSet& lists = session.calibration_sets;
  state.master_batches.clear();
  if (!lists.bias.empty() || !lists.darks.empty() || !lists.flats.empty()) {
    // Each list decodes the files side by side that the job's command
    // priced, while the lists are the very files it priced. Otherwise (no
    // plan, or lists changed since) the run prices the masters itself, as
    // many files side by side as fit beside what the job keeps of its runs
    // before and what the building holds, in what the job may take, and
    // takes that road on before it builds them.
    const std::uint64_t kept = state.beside ? state.beside->kept_bytes : 0;
    const RunMasters masters = run_masters(lists, machine, kept);
    const MastersPlan& plan = masters.plan;
    if (masters.priced_here && !plan.lists.empty()) {
      // The sentence names the largest calibration frame.
      const auto largest = std::max_element(plan.lists.begin(), plan.lists.end(),
                                            [](const CalibrationListShape& a, const CalibrationListShape& b) {
                                              return a.width * a.height < b.width * b.height;
                                            });
      // The sum saturates: kept plus peak beyond 64 bits stays at the maximum and does not wrap
      // round to a small number that would seem to fit.
      if (auto fits = check_work_budget(largest->width, largest->height,
                                        num::sat_add<std::uint64_t>(kept, masters.peak_bytes));
          !fits) {
        return stop(std::move(fits.error()));
      }
    }
    // Finds the list's place in the plan by its kind: 0 for bias, 1 for darks, 2 for flats. The
    // batch planned there is used for the build and recorded, so master_batches follows the build
    // order and a kind without a plan entry adds nothing to it.
    const auto build = [&](const std::vector<std::string>& paths, std::uint8_t kind) -> calibrate::MasterFrame {
      for (std::size_t k = 0; k < plan.lists.size() && k < plan.batches.size(); ++k) {
        if (plan.lists[k].list != kind) continue;
        state.master_batches.push_back(plan.batches[k]);
        return calibrate::build_master(paths, preparation.load_options, calibrate::master_budget_bytes,
                                       plan.batches[k]);
      }
      return std::nullopt;  // no readable file
    };
    preparation.calibration.bias = build(lists.bias, 0);
    preparation.calibration.dark = build(lists.darks, 1);
    preparation.calibration.flat = build(lists.flats, 2);
    // Takes the whole calibration set, so it follows the three builds.
    prepare_flat(preparation.calibration);
  }

  state.pointing = fields_by_pointing(frames, state.selected);
  if (state.pointing.note) state.log.push_back(*state.pointing.note);
  state.reference = choose_reference(frames, state.selected, state.pointing.main_field, options);
  state.reference_outside = false;
  // Taken over when the asked-for frame exists, is readable and is not selected. A selected frame
  // needs no such treatment: it is part of this stack, and choose_reference has already been given
  // the options.
  if (const auto asked = options.reference_frame;
      options.shared_reference && asked && *asked < frames.size() && !frames[*asked].error &&
      std::find(state.selected.begin(), state.selected.end(), *asked) == state.selected.end()) {
    // The shared reference of a multi-filter session, a frame of another
    // filter, only registers this channel's frames.
    state.reference = *asked;
    state.reference_outside = true;
  }
  // The user's reference counts only when it is the reference: one outside
  // the selection is ignored, as if none had been given.
  state.user_reference = options.reference_frame && *options.reference_frame == state.reference;

  // The field step is passed over for an outside reference, for the Sun, and for the Milky Way
  // unless protect_foreground equals false. star_fields then stays empty, and register_run does
  // the star matching itself.
  const bool skip_fields = state.reference_outside || state.kind == TargetKind::sun ||
                           (state.kind == TargetKind::milkyWay && options.protect_foreground != false);
  if (!skip_fields) {
    enter_stage(state, job, JobStage::registering);
    const FrameMeta& meta = frames[state.reference].meta;
    RegistrationProgress counter(job, state.selected.size());
    state.star_fields = discover_star_fields(frames, session.frame_stars, state.selected, state.reference,
                                             meta.width, meta.height, state.user_reference, counter.callback());
    // The field step may answer with another reference; the reference note, read_reference and the
    // registration below go by its answer.
    state.reference = state.star_fields->reference;
    for (const auto& note : state.star_fields->notes) state.log.push_back(note);
    if (diag_stats(env)) {
      for (const auto& line : state.star_fields->diagnostics) std::fputs(fmt::format("{}\n", line).c_str(), stderr);
    }
  }
  // The run's own frames: every selected frame but those of another field.
  std::vector<std::uint8_t> elsewhere(frames.size(), 0);
  if (state.star_fields) {
    for (const auto& field : state.star_fields->others) {
      elsewhere[field.reference] = 1;
      for (const auto& member : field.members) elsewhere[member.first] = 1;
    }
  }
  state.run_frames.clear();
  // Walking the selection keeps run_frames in selection order, which RegistrationInput asks for.
  for (const std::uint64_t i : state.selected) {
    if (elsewhere[i] == 0) state.run_frames.push_back(i);
  }

  state.log.push_back(reference_note(frames[state.reference]));
  if (!session.analysis.fixed_defects.empty()) {
    state.log.push_back(fmt::format(
        "Found {} hot pixels in the same place in every frame: they were repaired in each frame and the frames aligned "
        "on real stars instead.",
        session.analysis.fixed_defects.size()));
  }
  auto prepared = read_reference(preparation, state.reference, state.kind, options, state.log, state.warnings);
  if (!prepared) return stop(std::move(prepared.error()));
  state.prepared = std::move(*prepared);
  // The alignment context keeps the reference (and its ground-blanked copy)
  // so that the run holds one copy of each.
  state.align.reference = std::move(state.prepared.image);
  // Leaves a definite empty picture behind the move. From here on the reference's pixels are read
  // from state.align.
  state.prepared.image = ImageBuf{};
  state.prepared.masked.reset();
  // Has to follow the move above, because the mask's dimensions are taken from align.reference.
  if (state.prepared.ground_mask) {
    state.align.set_sky_weights(*state.prepared.ground_mask, state.align.reference.width,
                                state.align.reference.height);
  }
  return {};
}

// Opens the cache, measures one entry and decides between caching and streaming. It also sets up
// what the frame pass starts from: the working set, the preview, the book and, for the Sun, the
// disc's centre.
StepOutcome open_stack_cache(StackRunState& state, const Session& session, const ProcessOptions& options,
                             const StackMachine& machine, Job* job) {
  enter_stage(state, job, JobStage::registering);
  const ImageBuf& reference = stacking_reference(state);
  auto folder = open_processing_cache_folder(machine.env, session.analysis.session_id);
  if (!folder) return stop(std::move(folder.error()));
  // The guard gets the folder before the first write, so the remove() at the end of stack_linear
  // covers a failed write as well.
  state.cache_folder = CacheFolderGuard(*folder);
  state.cache = stack::ProcessingCache{};
  state.cache.folder = *folder;
  if (auto written = write_reference_entry(state); !written) return written;

  const std::uint64_t n = selected_count(state);
  // Must precede the zeroing below: total_bytes still holds the one reference entry just written.
  // An outside reference is then taken off the books, as its file is already gone.
  state.estimate = per_frame_estimate(state.cache.total_bytes);
  if (state.reference_outside) {
    state.cache.total_bytes = 0;
    state.cache.largest_file = 0;
  }
  const std::optional<std::uint64_t> free =
      machine.free_space ? machine.free_space(folder->string()) : free_space_at(folder->string());
  // Unknown free space is stored as 0 bytes, so free_bytes means something only while free_known
  // is true.
  state.scratch.free_known = free.has_value();
  state.scratch.free_bytes = free.value_or(0);
  // Saturates where the product would wrap: 200 frames of 50,000,000 bytes need 10,000,000,000,
  // while a product beyond 64 bits becomes UINT64_MAX and not a small need. The division requires
  // an estimate above 0.
  state.scratch.needed_bytes = n > UINT64_MAX / state.estimate ? UINT64_MAX : n * state.estimate;
  const StreamingDecision decision = decide_streaming(options.streaming, state.scratch);
  state.streaming = decision.streaming;
  if (decision.warning) state.warnings.push_back(*decision.warning);
  if (decision.note) state.log.push_back(*decision.note);

  const std::uint64_t samples = samples_of(reference);
  state.working_set = size_working_set(samples, machine.memory, machine.processors);
  state.log.push_back(working_set_note(state.working_set, samples, state.streaming, state.scratch, n));

  start_reference_preview(state, machine, job);
  // Set before the book is reset, which measures the reference's block levels with this side.
  state.block_side = transient::block_side_for(reference.width, reference.height);
  reset_reference_book(state);

  if (state.kind == TargetKind::sun) {
    // Set for a solar session even when no disc is found, and it keeps integrate_stack from the
    // transient light check. disc_run is the narrower flag: it needs a measured disc and turns
    // star matching off in register_run.
    state.solar = true;
    const std::vector<float> light = imagebuf::luminance(state.align.reference);
    if (const auto disc = solar::find_disc(light, state.align.reference.width, state.align.reference.height)) {
      state.log.push_back(
          "Solar session: the frames are aligned on the disc's centre, because a solar frame has no stars to "
          "register on.");
      state.align.solar = solar::DiscCentre{disc->cx, disc->cy};
      state.disc_run = true;
    } else {
      state.log.push_back(
          "Solar session, but no disc could be measured in the reference frame. Falling back to star registration, "
          "which will probably not find any.");
    }
  }
  return {};
}

// Gathers the inputs of register_run from the state and copies its outcome into the alignment
// context. It needs disc_run from open_stack_cache and must be done before run_frame_pass, whose
// workers read the table, the hints and the correlation switch from that context.
void register_stack_frames(StackRunState& state, const Session& session, const ProcessOptions& options, Job* job) {
  RegistrationInput input;
  input.frames = session.analysis.frames;
  input.star_lists = session.frame_stars;
  input.run_frames = state.run_frames;
  input.reference = state.reference;
  input.width = state.align.reference.width;
  input.height = state.align.reference.height;
  input.field_step = state.star_fields ? &*state.star_fields : nullptr;
  // One rescue a run: the field step's, when it ran one.
  input.field_step_chained = state.star_fields && state.star_fields->chain.has_value();
  input.disc_run = state.disc_run;
  // Also true for a shared reference of another filter, since it equals the asked-for frame;
  // register_run then starts no chain rescue.
  input.user_reference = state.user_reference;
  input.ground_mask = state.prepared.ground_mask.has_value();
  state.registration = register_run(input);
  for (const auto& note : state.registration.notes) state.log.push_back(note);

  AlignContext& align = state.align;
  align.out_width = align.reference.width;
  align.out_height = align.reference.height;
  align.registration = state.registration.table;
  align.correlation_allowed = state.registration.correlation;
  align.rotation_hints = state.registration.rotation_hints;
  align.frame_stars = session.frame_stars;
  // A reference index beyond the star lists gives an empty list here, where indexing would read
  // out of bounds.
  align.reference_stars =
      state.reference < session.frame_stars.size() ? session.frame_stars[state.reference] : std::vector<stars::StarRecord>{};
  if (job != nullptr) set_job_files(*job, selected_count(state));
}

// Aligns the run's frames into the cache, or streams them straight into the integration. A cache
// pass that runs out of disk space is no error: its traces are cleared and the same frames go
// through the streaming road.
StepOutcome run_frame_pass(StackRunState& state, const Session& session, const ProcessOptions& options,
                           const StackMachine& machine, Job* job) {
  const std::uint64_t n = selected_count(state);
  if (!state.streaming) {
    CacheContext context;
    fill_pass(context, state, session, job);
    // The reference is left out because write_reference_entry has already put it in the cache;
    // aligning it again would stack it twice.
    for (const std::uint64_t i : state.run_frames) {
      if (i != state.reference) context.frames.push_back(i);
    }
    context.cache = &state.cache;
    if (job != nullptr) {
      // The pass goes on from where the stage's field matching left the bar.
      std::lock_guard lock(job->status_mutex);
      // The job keeps percent and the pass counts from 0 to 1: a bar at 40 starts the pass at 0.4.
      context.start_progress = std::clamp(job->status.progress / 100.0f, 0.0f, 1.0f);
    }
    context.stop_after = parse_count(machine.env ? machine.env("NIGHTLOOM_CACHE_STOP_AFTER") : std::nullopt);
    context.free_space = machine.free_space;
    const auto started = Clock::now();
    const bool finished = cache_frames_pass(context, static_cast<std::size_t>(state.working_set.batch));
    if (diag_stats(machine.env)) {
      // The align counters add up the time of frames worked on side by side, so dividing by the
      // batch gives roughly one thread's share: 80 s over a batch of 8 prints 10.0 s. Writing and
      // bookkeeping run on one thread and are printed undivided. The floor of 1 avoids a division
      // by zero.
      const double batch = static_cast<double>(std::max<std::uint64_t>(state.working_set.batch, 1));
      const auto seconds = [](std::uint64_t us) { return static_cast<double>(us) / 1e6; };
      std::fputs(fmt::format("align loop {:.1f} s, batch {}: per thread load {:.1f} s, warp {:.1f} s, localnorm "
                             "{:.1f} s; in order (one thread) cache push {:.1f} s, level/grid/live {:.1f} s\n",
                             std::chrono::duration<double>(Clock::now() - started).count(), state.working_set.batch,
                             seconds(state.align.load_us.load()) / batch, seconds(state.align.warp_us.load()) / batch,
                             seconds(state.align.normalisation_us.load()) / batch, seconds(context.writing_us.load()),
                             seconds(context.bookkeeping_us.load()))
                     .c_str(),
                 stderr);
    }
    // A cancel is settled first, so a cancelled pass that also ran short of space does not start
    // over as a streaming run.
    if (!finished && cancelled(job)) return stop("cancelled");
    if (context.out_of_space) {
      // Written before the cached frames are dropped, since it reports how many files and bytes
      // had been reached.
      state.log.push_back(disk_ran_short_note(state.cache.frame_files.size(), n, state.cache.total_bytes));
      state.warnings.push_back(not_enough_space_warning(state.scratch));
      drop_cached_frames(state.cache);
      // The book, the job's file count, the preview and the correlation count go back to their
      // starting values, because the streaming pass aligns the same frames again and would
      // otherwise add to the old figures.
      reset_reference_book(state);
      if (job != nullptr) set_job_files(*job, n);
      start_reference_preview(state, machine, job);
      state.align.correlation_count.store(0);
      state.log.push_back(streaming_note);
      state.streaming = true;
    } else if (!finished) {
      return stop("cancelled");
    } else {
      state.log.push_back(cache_pass_note(state.cache, samples_of(stacking_reference(state)), state.estimate));
      state.frames_in_stack = state.cache.frame_files.size();
    }
  }
  // Reached both when streaming was decided up front and after the cache ran out of space.
  if (state.streaming) return integrate_streamed(state, session, options, machine, job);
  return {};
}

// Tells whether the session looks like a planet with hardly any stars round it. It asks for at
// least 3 selected frames of which no more than half were stacked: of 10 selected, 5 in the stack
// go on to the planet search and 6 do not. A planet must then be found, with at most 7 stars well
// away from it.
bool planet_without_stars(std::uint64_t selected, std::uint64_t in_stack, const ImageBuf& reference,
                          std::span<const stars::StarRecord> reference_stars) {
  if (selected < 3 || selected < 2 * in_stack) return false;
  const std::vector<float> light = imagebuf::luminance(reference);
  const auto planet = planetcheck::find_planet(light, reference.width, reference.height);
  if (!planet) return false;
  // Detections on the disc or near its edge should not pass for stars: a radius of 20 pixels makes
  // them count only beyond 1.6 x 20 + 4 = 36 pixels. The floor drops faint ones, so a contrast of
  // 0.4 asks for a peak of at least 0.02.
  const double reach = 1.6 * planet->radius + 4.0;
  const double floor = 0.05 * planet->contrast;
  std::uint64_t stars_away = 0;
  for (const auto& s : reference_stars) {
    const double dx = s.x - planet->cx, dy = s.y - planet->cy;
    if (std::sqrt(dx * dx + dy * dy) > reach && s.peak >= floor) ++stars_away;
  }
  return stars_away <= 7;
}

// Runs after the frame pass, when the book and the stack's size are final. It reports failures,
// stops a run with nothing to stack and decides whether a drizzle is wanted, leaving scale and
// pixfrac in the state for drizzle_stack.
StepOutcome settle_registration(StackRunState& state, const Session& session, const ProcessOptions& options) {
  const auto& frames = session.analysis.frames;
  const std::uint64_t n = selected_count(state);
  if (state.registration.correlation) {
    state.log.push_back(correlation_note(state.registration.matched, n, state.align.correlation_count.load()));
  }
  FailureTexts failures = failure_texts(state.book);
  if (failures.warning) state.warnings.push_back(*failures.warning);
  for (auto& note : failures.notes) state.log.push_back(std::move(note));

  const std::uint64_t m = state.frames_in_stack;
  // Stops only after the failure texts are stored, so the state still tells which frames were
  // lost.
  if (m == 0) return stop(no_frames_aligned_error);
  const std::span<const stars::StarRecord> reference_stars =
      state.reference < session.frame_stars.size() ? std::span<const stars::StarRecord>(session.frame_stars[state.reference])
                                                   : std::span<const stars::StarRecord>();
  if (planet_without_stars(n, m, state.align.reference, reference_stars)) {
    state.log.push_back(planet_without_stars_sentence);
    // With fewer than two stacked frames the sentence is the run's error; with two or more it
    // stays a warning and the stack goes on.
    if (m < 2) return stop(planet_without_stars_sentence);
    state.warnings.push_back(planet_without_stars_sentence);
  }

  // Left out when the field step found other fields, because their frames have already been taken
  // out of run_frames.
  if (state.pointing.main_field && (!state.star_fields || state.star_fields->others.empty())) {
    const auto& main = *state.pointing.main_field;
    std::vector<std::uint64_t> outside;
    for (const std::uint64_t i : state.selected) {
      if (std::find(main.begin(), main.end(), i) == main.end()) outside.push_back(i);
    }
    state.warnings.push_back(mosaic_warning(outside, main.size(), state.book));
  }

  const ImageBuf& reference = state.align.reference;
  DitherAssessment assessment =
      drizzle::assess_dither_phase(state.book.transforms, m, static_cast<float>(reference.width) / 2.0f,
                                   static_cast<float>(reference.height) / 2.0f);
  state.log.push_back(fmt::format("Dither: {}", assessment.reason));
  bool wanted = false;
  // A request sets wanted even when the dither speaks against it; the warning explains the
  // refusal, and the combined condition below carries it out.
  if (options.drizzle) {
    if (!assessment.recommended) {
      state.warnings.push_back(fmt::format("Drizzle was requested but not used. {}", assessment.reason));
    }
    wanted = true;
    state.drizzle_scale = options.drizzle->scale;
    state.drizzle_pixfrac = options.drizzle->pixfrac;
  } else {
    // Without a request the frames' sharpness and dither decide. A scale of 1 or less means no
    // drizzle, since the grid would not become finer.
    const DrizzleDecision decision =
        drizzle::assess_undersampling(assessment, median_fwhm(frames, state.run_frames), m);
    state.log.push_back(decision.reason);
    wanted = decision.scale > 1.0f;
    state.drizzle_scale = decision.scale;
    state.drizzle_pixfrac = 0.7f;
  }
  // A drizzle needs all three: wanted, enough dither, and no ground mask. This holds for a
  // requested drizzle as much as for an automatic one.
  state.drizzle_wanted = wanted && assessment.recommended && !state.prepared.ground_mask;
  // drizzle_stack checks the automatic drizzle against the work budget before the pass and does
  // not do so for a requested one.
  state.drizzle_automatic = !options.drizzle;
  state.dither = std::move(assessment);
  return {};
}

// Counts frames with at least one streak and passes over indices beyond the session. The figure
// feeds the automatic choice of method.
std::uint64_t count_trailed(const Session& session, std::span<const std::uint64_t> selected) {
  std::uint64_t trailed = 0;
  for (const std::uint64_t i : selected) {
    if (i < session.analysis.frames.size() && session.analysis.frames[i].metrics.streak_count > 0) ++trailed;
  }
  return trailed;
}

// Settles the method, produces or takes over the integrated picture and moves it into state.stack,
// which the drizzle pass then reads and may replace.
StepOutcome integrate_stack(StackRunState& state, const Session& session, const ProcessOptions& options, Job* job) {
  enter_stage(state, job, JobStage::stacking);
  progress(job, 0.0f);
  const std::uint64_t n = state.frames_in_stack;
  // A streamed run comes first because its frames are already combined with that method; the
  // user's choice is next, and the automatic rule decides when neither is set.
  if (state.streaming_method) {
    state.method = *state.streaming_method;
  } else if (options.stack_method) {
    state.method = *options.stack_method;
  } else {
    state.method = choose_stack_method(n, count_trailed(session, state.selected), level_spread(state.book.levels));
  }
  state.method_reason = stack_reason(state.method, n);
  state.log.push_back(integration_note(state.method, n));

  // Already filled after streaming, so the cache is integrated only when the frames went there.
  if (!state.integration) {
    StepContext step = job_context(job);
    auto result = stack::integrate_cached(state.cache, combine_params(state.method), step);
    if (cancelled(job)) return stop("cancelled");
    if (!result) return stop(fmt::format("Integration failed: {}", result.error().message));
    state.integration = std::move(*result);
  }
  stack::IntegrationResult& integration = *state.integration;
  state.stack = ImageBuf(SampleVector(integration.image), integration.width, integration.height, integration.channels);
  // Drops the result's samples once state.stack has them, so the run does not hold the picture
  // twice. The rest of the result stays, as its rejected fraction is still reported.
  integration.image = {};

  // Skipped for a stack with a ground mask and for solar sessions. A finding is logged only when
  // the stack was corrected.
  if (!state.prepared.ground_mask && !state.solar) {
    if (const auto check = transient::detect_transient_light(state.stack, state.book.block_levels);
        check && check->corrected) {
      state.log.push_back(transient::correction_note(*check));
    }
  }
  if (cancelled(job)) return stop("cancelled");
  return {};
}

// A drizzled picture comes from its own rejection pass, so its share replaces the integration's.
// Before either has run the answer is 0.
float reported_rejected_fraction(const StackRunState& state) noexcept {
  if (state.drizzled) return state.drizzle_rejected_fraction;
  return state.integration ? state.integration->rejected_fraction : 0.0f;
}

// Replaces the integrated stack by a drizzled one where that is wanted and fits. Skipping or
// abandoning the drizzle is no error: the run goes on with the integrated picture, and only a
// cancel stops it here.
StepOutcome drizzle_stack(StackRunState& state, const Session& session, const StackMachine& machine, Job* job) {
  if (state.drizzle_wanted && state.drizzle_automatic) {
    const ImageBuf& stack = state.stack;
    const PictureShape fine = stacked_master_shape(stack.width, stack.height, stack.channels > 1, state.drizzle_scale);
    // The drizzled road beside what the job keeps, and what the job holds
    // after it with this run's master on the finer grid.
    const std::uint64_t road = road_beside(
        state.beside.get(),
        drizzled_road_bytes(stack.width, stack.height, stack.channels, state.drizzle_scale,
                            full_looks_on(fine.width, fine.height, stack.channels, machine, session.picture_source),
                            held_masters_bytes(state.align.preparation.calibration)),
        fine.width, fine.height);
    // Too large a need turns the automatic drizzle off with a warning. A requested drizzle does
    // not pass this check, but its pass is still given the working set's budget.
    if (!check_work_budget(fine.width, fine.height, road)) {
      state.drizzle_skipped = drizzle_skipped_warning(road);
      state.warnings.push_back(*state.drizzle_skipped);
      state.drizzle_wanted = false;
    }
  }
  if (state.drizzle_wanted) {
    enter_stage(state, job, JobStage::stacking);
    progress(job, 0.0f);
    DrizzlePassInput input;
    input.preparation = &state.align.preparation;
    input.frames = state.run_frames;
    input.reference = state.reference;
    input.frame_stars = session.frame_stars;
    input.reference_stats = state.prepared.stats;
    input.stacked = &state.stack;
    input.scale = state.drizzle_scale;
    input.pixfrac = state.drizzle_pixfrac;
    input.budget_bytes = state.working_set.budget_bytes;
    input.job = job;
    DrizzlePassOutcome outcome = drizzle_pass(input);
    if (outcome.cancelled || cancelled(job)) return stop("cancelled");
    // A drizzle skipped for memory is said once, and is the run's to tell
    // (a multi-filter job says it for its filter).
    if (outcome.skipped) {
      state.drizzle_skipped = std::move(outcome.skipped);
      state.warnings.push_back(*state.drizzle_skipped);
    }
    if (outcome.warning) state.warnings.push_back(*outcome.warning);
    if (outcome.note) state.log.push_back(*outcome.note);
    // The pass reads state.stack through a pointer, so the stack is replaced only after it has
    // returned. Coverage mask and rejected share change together with it.
    if (outcome.drizzled) {
      state.stack = std::move(*outcome.drizzled);
      state.weak_coverage = std::move(outcome.weak_coverage);
      state.drizzle_rejected_fraction = outcome.rejected_fraction;
      state.drizzled = true;
    }
  }
  // The integration and the drizzle pass are done with the cache.
  state.cache_folder.remove();
  // The names are dropped together with the folder, so the state lists no files that are gone.
  state.cache.frame_files.clear();
  return {};
}

StepOutcome stack_linear(StackRunState& state, Session& session, const ProcessOptions& options,
                         const StackMachine& machine, Job* job) {
  // The lambda gives the early returns one common exit, where the cache is removed whatever the
  // outcome. A full run has already called remove() in drizzle_stack, so the guard must bear a
  // second call.
  auto run = [&]() -> StepOutcome {
    if (auto r = begin_stack_run(state, session, options, job, machine); !r) return r;
    if (auto r = open_stack_cache(state, session, options, machine, job); !r) return r;
    register_stack_frames(state, session, options, job);
    if (auto r = run_frame_pass(state, session, options, machine, job); !r) return r;
    if (auto r = settle_registration(state, session, options); !r) return r;
    if (auto r = integrate_stack(state, session, options, job); !r) return r;
    return drizzle_stack(state, session, machine, job);
  };
  StepOutcome outcome = run();
  // Every way out leaves no cache behind.
  state.cache_folder.remove();
  return outcome;
}

}  // namespace nightloom::pipeline
