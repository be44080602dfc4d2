/*
 * Runs a whole stacking job on a session and answers its result. The linear half fills a run
 * state; the finishing half then turns that state into a rendered picture for each look, encodes
 * the previews and fills the session and the result. Because finishing writes into the session
 * while it can still fail, the fields it touches early are set aside first and put back when an
 * error is returned. Fields that are written only after the last error return are not set aside.
 * The deferral decision settles which looks are rendered in full and which only get a reduced
 * preview.
 */
#include "pipeline/stack/stack_session.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/export/png_data_url.hpp"
#include "engine/stacking/stack.hpp"
#include "pipeline/finish/dual_band_palette.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "pipeline/finish/job_looks.hpp"
#include "pipeline/finish/render_progress.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/rerender.hpp"
#include "pipeline/stack/stack_fields.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "pipeline/finish/tone_kernels.hpp"

namespace nightloom::pipeline {
namespace {

std::unexpected<std::string> stop_session_job(std::string text) {
  return std::unexpected(std::move(text));
}

const LookInfo& look_info(Style style) {
  for (const LookInfo& l : kLooks) {
    if (l.style == style) return l;
  }
  // A style missing from the table falls back to the second entry, so callers always get a valid
  // reference with static wording.
  return kLooks[1];
}

// A run without a job is allowed: progress is then dropped here instead of at each call.
void report_session_progress(Job* job, float fraction) {
  if (job != nullptr) set_job_progress(*job, fraction);
}

/// The selected frames that reached the stack: the run's frames less those
/// the per-frame pass could not register.
std::vector<std::uint64_t> stacked_frames(const StackRunState& state) {
  std::vector<std::uint64_t> out;
  for (const std::uint64_t i : state.run_frames) {
    // Both lists hold session frame indices, so they compare directly; the order of the run's
    // frames is kept.
    if (std::find(state.book.failure_frames.begin(), state.book.failure_frames.end(), i) ==
        state.book.failure_frames.end()) {
      out.push_back(i);
    }
  }
  return out;
}

// Each link may be absent (no capture facts, no restoration, an empty text); any of these gives
// none, and the log line then carries the render note alone.
std::optional<std::string> capture_explanation(const Session& session) {
  const auto& capture = session.analysis.capture;
  if (!capture || !capture->restoration || capture->restoration->text.empty()) return std::nullopt;
  return capture->restoration->text;
}

}  // namespace

std::string scene_sentence(const SceneMeasurement& measurement) { return scene_caption(measurement); }

// Gathers what the decision needs in one plain record, so that defer_other_looks stays free of the
// environment and the machine and gives the same answer for the same facts. An unset lookup counts
// as no switch, and a pool count of 0 is raised to 1.
DeferFacts defer_facts(const StackMachine& machine, std::uint8_t finishing_kind) {
  DeferFacts facts;
  facts.env_value = machine.env ? machine.env("NIGHTLOOM_DEFER_STYLES") : std::nullopt;
  facts.pool_threads = std::max<std::uint64_t>(machine.pool_threads, 1);
  facts.memory_bytes = machine.memory.total_bytes;
  facts.finishing_kind = finishing_kind;
  return facts;
}

// The tests run in order of precedence: a finishing kind of 4 or more defers even when the
// environment switch says "0"; after it the switch decides alone; only without a switch do
// threads, picture size and memory count. Unknown memory, or a total of 0, skips the memory tests.
bool defer_other_looks(std::size_t width, std::size_t height, std::size_t channels, const DeferFacts& facts) noexcept {
  if (facts.finishing_kind >= 4) return true;
  if (facts.env_value) return *facts.env_value != "0";
  // Widened before multiplying so that the product is formed in 64 bits. A 4000 x 3000 picture
  // gives exactly 12,000,000 pixels, which is not above the limit and goes on to the memory tests.
  const std::uint64_t pixels = static_cast<std::uint64_t>(width) * height;
  if (facts.pool_threads <= 4 || pixels > 12'000'000ull) return true;
  if (facts.memory_bytes && *facts.memory_bytes != 0) {
    const std::uint64_t memory = *facts.memory_bytes;
    if (memory <= 8'589'934'592ull) return true;
    // The looks are priced at 80 bytes per sample and may take a third of the memory. For
    // 12,000,000 pixels in 3 channels the need is 2,880,000,000 bytes, so 8,600,000,000 bytes of
    // memory (a third is 2,866,666,666) defers, while 16 GiB (a third is 5,726,623,061) does not.
    const std::uint64_t need = pixels * std::max<std::uint64_t>(channels, 1) * 80ull;
    // Dividing the memory, rather than multiplying the need by 3, keeps this comparison clear of a
    // further overflow.
    if (memory / 3 < need) return true;
  }
  return false;
}

double total_exposure(const Session& session, std::span<const std::uint64_t> frames) {
  double sum = 0.0;
  for (const std::uint64_t i : frames) {
    // Indices beyond the session's frames are skipped, as are frames without a finite exposure:
    // 300 s, unknown and 300 s add up to 600 s.
    if (i >= session.analysis.frames.size()) continue;
    if (const auto& e = session.analysis.frames[i].meta.exposure_s; e && std::isfinite(*e)) sum += *e;
  }
  return sum;
}

std::vector<leftout::RegistrationFailure> registration_failures(const Session& session, const FrameBook& book) {
  std::vector<leftout::RegistrationFailure> out;
  // Messages and frame indices are parallel lists, matched by position; the shorter one bounds the
  // loop.
  const std::size_t n = std::min(book.failures.size(), book.failure_frames.size());
  for (std::size_t k = 0; k < n; ++k) {
    const std::uint64_t index = book.failure_frames[k];
    std::string message = book.failures[k];
    if (index < session.analysis.frames.size()) {
      const std::string prefix = session.analysis.frames[index].file_name + ": ";
      // The frame is already named by its index, so the file name is cut from the front: "a.fits:
      // too few stars" becomes "too few stars". A message without that prefix, or one whose index
      // is out of range, is kept whole.
      if (message.starts_with(prefix)) message.erase(0, prefix.size());
    }
    out.push_back({index, std::move(message)});
  }
  return out;
}

// Encodes two sizes of every look on threads of their own, and the picture before processing on
// the calling thread. The answer keeps the order of `looks`, and one failed encoding fails the
// whole call. The pictures are borrowed by pointer, so they must stay alive and unchanged until it
// returns.
std::expected<std::pair<std::vector<StylePreview>, std::string>, std::string> encode_look_previews(
    std::span<const LookRender> looks, const ImageBuf& before) {
  struct Slot {
    std::optional<std::string> url;
  };
  // One slot per task, sized up front: each thread writes only its own slot, so no lock is needed
  // and no slot moves while threads run. The slots are declared outside the block that holds the
  // threads, so they outlive them.
  std::vector<Slot> large(looks.size());
  std::vector<Slot> thumbs(looks.size());
  std::optional<std::string> before_url;
  {
    std::vector<std::jthread> threads;
    threads.reserve(looks.size() * 2);
    const auto encode = [](const ImageBuf* picture, std::uint32_t edge, Slot* slot) {
      // An exception leaving a thread's function would end the process, so it is turned into an
      // empty slot, which the loop after the join reads as a failure.
      try {
        if (auto url = exporting::encode_png_data_url(*picture, edge)) slot->url = std::move(*url);
      } catch (...) {
        slot->url.reset();  // an encoder that ends abnormally counts as a failure
      }
    };
    for (std::size_t i = 0; i < looks.size(); ++i) {
      threads.emplace_back(encode, looks[i].picture, full_preview_edge, &large[i]);
      threads.emplace_back(encode, looks[i].picture, thumb_edge, &thumbs[i]);
    }
    try {
      if (auto url = exporting::encode_png_data_url(before, full_preview_edge)) before_url = std::move(*url);
    } catch (...) {
      before_url.reset();
    }
  }  // every thread joined
  std::vector<StylePreview> previews;
  for (std::size_t i = 0; i < looks.size(); ++i) {
    // Reading the slots is only valid here, after the block above has joined its threads.
    if (!large[i].url || !thumbs[i].url) return stop_session_job(preview_failed_error);
    StylePreview p = style_preview(looks[i].style, std::move(*large[i].url), std::move(*thumbs[i].url));
    p.label = look_info(looks[i].style).label;
    p.description = look_info(looks[i].style).description;
    previews.push_back(std::move(p));
  }
  if (!before_url) return stop_session_job(preview_failed_error);
  return std::pair{std::move(previews), std::move(*before_url)};
}

// Small settings are copied, so the run still sees them in the session; the pictures, render
// caches and master are moved out, which avoids duplicating large buffers. Each moved field is
// then cleared, because a moved-from object is not promised to be empty.
SessionKeep keep_session_state(Session& session) {
  SessionKeep keep;
  keep.target = session.analysis.target;
  keep.sky_weight = session.sky_weight;
  keep.measurement = session.measurement;
  keep.planetary_detail = session.planetary_detail;
  keep.learned = session.learned;
  keep.dual_band_palette = session.dual_band_palette;
  keep.palette_note = session.palette_note;
  keep.deep_sky_regions = session.deep_sky_regions;
  keep.deferred_looks = session.deferred_looks;
  keep.render_table = std::move(session.render_table);
  session.render_table.clear();
  keep.palette_pending = std::move(session.palette_pending);
  session.palette_pending.clear();
  keep.render_proxy = std::move(session.render_proxy);
  session.render_proxy.reset();
  keep.quick_preview = std::move(session.quick_preview);
  session.quick_preview.reset();
  keep.render_stars = std::move(session.render_stars);
  session.render_stars.reset();
  keep.master = std::move(session.master);
  session.master.reset();
  return keep;
}

// The counterpart of keep_session_state: the two must list the same fields. A field that finishing
// changes before its last error return belongs in both, or a failed run would leave it altered.
void restore_session_state(Session& session, SessionKeep keep) {
  session.analysis.target = std::move(keep.target);
  session.sky_weight = std::move(keep.sky_weight);
  session.measurement = keep.measurement;
  session.planetary_detail = std::move(keep.planetary_detail);
  session.learned = keep.learned;
  session.dual_band_palette = keep.dual_band_palette;
  session.palette_note = std::move(keep.palette_note);
  session.deep_sky_regions = std::move(keep.deep_sky_regions);
  session.deferred_looks = std::move(keep.deferred_looks);
  session.render_table = std::move(keep.render_table);
  session.palette_pending = std::move(keep.palette_pending);
  session.render_proxy = std::move(keep.render_proxy);
  session.quick_preview = std::move(keep.quick_preview);
  session.render_stars = std::move(keep.render_stars);
  session.master = std::move(keep.master);
}

namespace {

/// Steps 15 to 19 over a run whose linear half is done. Writes into the
/// session as it goes; the caller puts the session back on an error.
std::expected<SessionResult, std::string> finish_run(StackRunState& state, Session& session,
                                                     const ProcessOptions& options,
                                                     const std::shared_ptr<Job>& shared_job,
                                                     const StackMachine& machine) {
  Job* job = shared_job.get();
  // Holds the finishing products until nothing can fail any more; only then are the linear stack,
  // the before picture and the plate solution moved into the session.
  StackFinish finish;
  if (auto done = finish_stack(state, finish, session, options, machine, job); !done) return stop_session_job(done.error());

  // Looks.
  state.log.push_back(fmt::format("Scene: {}", scene_sentence(finish.scene)));
  enter_stage(state, job, JobStage::stretching);
  const Style active = options.style.value_or(Style::enhanced);
  const ImageBuf& stack = state.stack;
  session.deferred_looks.clear();
  // The active look is rendered in full whatever this says; the decision concerns the other looks
  // only.
  const bool defer =
      defer_other_looks(stack.width, stack.height, stack.channels, defer_facts(machine, session.picture_source));
  if (defer) state.log.push_back(defer_note);

  // The palette step reads the catalogued regions of the picture being
  // finished: the new stack takes the master's place while the looks are made.
  session.master = stack.clone();
  // Regions found for the previous master must not steer the palette of the new stack.
  session.deep_sky_regions.reset();

  RenderTable table;                 // looks rendered in full
  std::map<Style, ImageBuf> reduced;  // previews of deferred looks and of looks waiting for their palette
  std::map<Style, ImageBuf> pending;  // full renders of looks not on screen, palette not yet applied
  std::optional<TuningReport> tuning;
  StretchParams stretch;
  ChannelHistograms histogram;
  // Counts full renders, and so tells the first one from the later ones when the stage is chosen.
  std::uint64_t full = 0;
  // Looks whose pictures are the same up to the learned pass (the user set
  // the black point and the highlights, so the stretch does not differ
  // between them) feed the network the same luminance: the per-thread cache
  // of the learned pass, keyed by that luminance, lets them share one
  // evaluation. It holds one plane while the looks are made and is emptied
  // when they are done.
  std::optional<LearnedCacheScope> shared_network(std::in_place);
  for (std::size_t i = 0; i < kLooks.size(); ++i) {
    const LookInfo& look = kLooks[i];
    // Look i moves the stage's progress across its third, [i/3, (i+1)/3],
    // reduced or full; in a run without deferral i counts the looks fully
    // rendered so far.
    const ProgressSpan span{static_cast<float>(i) / 3.0f, static_cast<float>(i + 1) / 3.0f};
    // Checked once before each look; the error makes the caller put the session back.
    if (run_cancelled(job)) return stop_session_job("cancelled");
    if (defer && look.style != active) {
      FinishedRender r;
      {
        std::optional<RenderProgressScope> moving;
        if (job != nullptr) moving.emplace(*job, span.from, span.to);
        r = render_look_reduced(session, stack, state.kind, look.style, session.measurement);
      }
      (void)take_render_notes();
      (void)take_faint_lift_note();
      // The notes of this render were taken and dropped just above, so that they are not mistaken
      // for those of the active look.
      reduced[look.style] = apply_dual_band_palette(session, std::move(r.picture));
      session.deferred_looks.insert(look.style);
      continue;
    }
    // The first full render reports as stretching and later ones as denoising. Without deferral
    // the three thirds run as stretching from 0, then denoising from 1/3 and 2/3; with deferral
    // the single full render stays in stretching.
    enter_stage(state, job, full == 0 ? JobStage::stretching : JobStage::denoising, span.from);
    LookInputs inputs = session_look_inputs(session, stack, look.style);
    inputs.kind = state.kind;
    FinishedRender r = render_job_look(shared_job, inputs, span);
    const std::optional<std::string> render_note = take_render_notes();
    (void)take_faint_lift_note();
    // Tuning, stretch and render note describe the picture on screen, so only the active look
    // supplies them to the log and the result.
    if (look.style == active) {
      if (r.tuning) {
        for (const TuningNote& n : r.tuning->notes) state.log.push_back(fmt::format("Tuned {}: {}", n.parameter, n.reason));
      }
      tuning = r.tuning;
      stretch = r.stretch;
      if (render_note) {
        const auto why = capture_explanation(session);
        state.log.push_back(why ? fmt::format("{} Why this path: {}.", *render_note, *why) : *render_note);
      }
    }
    if (look.style != active && session.dual_band_palette != DualBandPalette::natural) {
      // A look not on screen gets its palette on a reduced copy for its
      // preview; the full render waits for it until the look is asked for.
      reduced[look.style] = prepare_job_look(session, r.picture);
      pending[look.style] = std::move(r.picture);
    } else {
      ImageBuf shown = apply_dual_band_palette(session, std::move(r.picture));
      // The histogram describes the picture shown (after the palette);
      // with the user's levels set, the one the levels were set against.
      if (look.style == active) {
        // Measured before the picture is moved into the table.
        histogram = r.levels_histograms ? std::move(*r.levels_histograms) : channel_histograms(shown);
      }
      table[look.style] = std::move(shown);
    }
    ++full;
  }

  // Ends the sharing before the previews are encoded, so the cached plane is not held through that
  // step.
  shared_network.reset();

  // Previews.
  enter_stage(state, job, JobStage::finishing);
  report_session_progress(job, 0.9f);
  std::vector<LookRender> renders;
  for (const LookInfo& look : kLooks) {
    const auto it = table.find(look.style);
    // Every look is in one of the two maps: deferred looks and those waiting for their palette are
    // in `reduced`, the rest in `table`. The lookup with at() relies on this. The pointers stay
    // valid because neither map changes until the encoding is done.
    const ImageBuf* picture = it != table.end() ? &it->second : &reduced.at(look.style);
    renders.push_back({look.style, picture});
  }
  auto encoded = encode_look_previews(renders, finish.before);
  if (!encoded) return stop_session_job(encoded.error());

  const float rejected = reported_rejected_fraction(state);
  state.log.push_back(fmt::format("Stacked {} of {} selected frames; {:.1f}% of pixel samples were rejected as "
                                  "outliers.",
                                  state.frames_in_stack, state.selected.size(), rejected * 100.0f));
  // The timing line closes the log; a note added after the log is copied into the result would not
  // reach it.
  state.log.push_back(state.timer.finish());

  const auto failures = registration_failures(session, state.book);
  std::vector<LeftOutFrame> left_out = leftout::left_out_reasons(session.analysis.frames, state.selected, failures);
  std::vector<LeftOutGroup> groups = leftout::left_out_report(session.analysis.frames, left_out);

  SessionResult result;
  result.session_id = session.analysis.session_id;
  result.frames_stacked = state.frames_in_stack;
  // Counts the frames that were not selected: 40 frames with 35 selected give 5. Frames that
  // failed to register are counted apart, in the next field. The min keeps the unsigned
  // subtraction from wrapping.
  result.frames_rejected = session.analysis.frames.size() - std::min(session.analysis.frames.size(), state.selected.size());
  result.registration_failures = state.book.failures.size();
  result.left_out = std::move(left_out);
  result.left_out_groups = std::move(groups);
  result.stack_method = std::string(stack::method_display_name(static_cast<std::uint8_t>(state.method)));
  result.stack_reason = state.method_reason;
  result.rejected_pixel_fraction = rejected;
  result.background_model = finish.background_model;
  result.background_gradient_ratio = finish.gradient_ratio;
  result.background_colour_residual = finish.colour_residual;
  result.gradient_amplitude = finish.gradient_amplitude;
  result.color_method = finish.colour_text;
  result.dither = state.dither;
  result.drizzled = state.drizzled;
  result.drizzle_skipped = state.drizzle_skipped;
  result.photometric = finish.photometric;
  result.tuning = tuning;
  result.framing = finish.framing;
  result.deconvolution = finish.deconvolution;
  result.scene = scene_sentence(finish.scene);
  result.width = stack.width;
  result.height = stack.height;
  // The exposure adds up only frames that reached the stack, not the whole selection.
  const std::vector<std::uint64_t> stacked = stacked_frames(state);
  result.total_exposure_sec = total_exposure(session, stacked);
  result.target = session.analysis.target;
  result.previews = std::move(encoded->first);
  result.before_data_url = std::move(encoded->second);
  result.active_style = active;
  result.stretch = stretch;
  result.histogram = std::move(histogram);
  result.log = state.log;
  result.warnings = state.warnings;

  // The session takes this run's master, pictures and render caches.
  session.linear_stack = std::move(finish.linear);
  session.before = std::move(finish.before);
  session.render_table = std::move(table);
  session.palette_pending = std::move(pending);
  session.unframed.reset();
  session.second_picture.reset();
  session.frame = Frame{};
  // The run's own plate solution, reused by the annotation until the
  // master changes.
  session.plate_solution = std::move(finish.plate_solution);
  session.plate_solution_stale = false;
  session.render_stars.reset();
  // Looks in the session's table, so it has to follow the move of `table` above; the stars are
  // taken from the active look as shown, after its palette.
  if (const auto it = session.render_table.find(active); it != session.render_table.end()) {
    session.render_stars =
        render_stars_of(it->second, active, session.learned && !is_small_aperture(session));
  }
  session.active_style = active;
  session.frames_stacked = state.frames_in_stack;
  session.stack_method = result.stack_method;
  session.stack_reason = result.stack_reason;
  // The session keeps a copy of its own, since the result is also returned to the caller.
  session.result = result;
  report_session_progress(job, 1.0f);
  return result;
}

}  // namespace

std::expected<SessionResult, std::string> stack_session(Session& session, const ProcessOptions& options,
                                                        const std::shared_ptr<Job>& job,
                                                        const StackMachine& machine) {
  // Held on the heap at one address for the whole run, as the state can be neither copied nor
  // moved.
  auto state = std::make_unique<StackRunState>();
  if (auto linear = stack_linear(*state, session, options, machine, job.get()); !linear)
    return stop_session_job(linear.error());
  // From here on the run writes into the session; a failure puts it back.
  SessionKeep keep = keep_session_state(session);
  auto outcome = finish_run(*state, session, options, job, machine);
  // On success the set-aside state is dropped at return, and the former master and caches go with
  // it; until then they take memory beside the new ones.
  if (!outcome) restore_session_state(session, std::move(keep));
  return outcome;
}

// The same run on the real machine's facts; the other overload lets a caller set them.
std::expected<SessionResult, std::string> stack_session(Session& session, const ProcessOptions& options,
                                                        const std::shared_ptr<Job>& job) {
  return stack_session(session, options, job, StackMachine::system());
}

}  // namespace nightloom::pipeline
