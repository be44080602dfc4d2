/*
 * Stacks each further star field of a run on a reference of its own, joins the results with the
 * main stack into one picture, and drives the finishing steps after that. finish_stack sets the
 * order, stack_other_fields yields one picture per field that worked, and join_fields replaces the
 * main stack only when the join succeeds. A field that fails costs a warning, whereas cancellation
 * ends the run. Panels, placements and field stacks are matched by name, with "Field 1" as the
 * reference's field, so the names must stay unique and unchanged.
 */
#include "pipeline/stack/stack_fields.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "engine/stacking/cache_file.hpp"
#include "engine/stacking/coverage_crop.hpp"
#include "engine/stacking/integrate.hpp"
#include "lib/machine.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/stack/frame_pass.hpp"
#include "pipeline/stack/frame_preparation.hpp"
#include "pipeline/stack/stack_cache.hpp"
#include "pipeline/stack/stack_memory.hpp"
#include "pipeline/stack/stack_outcome.hpp"

namespace nightloom::pipeline {

namespace {

// One GiB that must stay free on the disk on top of what the field's cache needs.
constexpr std::uint64_t headroom_bytes = 1073741824ull;

std::string field_name(std::uint64_t number) { return fmt::format("Field {}", number); }

std::string file_name_of(const Session& session, std::uint64_t index) {
  return index < session.analysis.frames.size() ? session.analysis.frames[index].file_name : std::string();
}

// The detail of a cache-folder failure, without its capitalised lead.
std::string folder_detail(const std::string& sentence) {
  // stack_field puts its own "could not open the processing cache" in front, so this lead would
  // otherwise be said twice. A sentence that starts differently is passed on whole.
  constexpr std::string_view lead = "Could not open the processing cache: ";
  return sentence.starts_with(lead) ? sentence.substr(lead.size()) : sentence;
}

// `stacked` counts the field's own reference along with its members, while `failures` counts
// members only.
struct FieldOutcome {
  ImageBuf image;
  std::uint64_t stacked = 0;
  std::uint64_t failures = 0;
};

// Prepares the field's reference, checks the disk, then writes the reference and its aligned
// members to a cache folder and integrates them from there. Errors are sentence fragments without
// a full stop, because field_failed_warning sets them inside its own sentence. Cancellation is the
// exception: its text must be returned unchanged, since stack_other_fields recognises it by
// comparison.
std::expected<FieldOutcome, std::string> stack_field(StackRunState& state, const Session& session,
                                                     const ProcessOptions& options, const StackMachine& machine,
                                                     Job* job, const StarField& field, std::uint64_t number) {
  const std::uint64_t members = field.members.size();
  auto prepared = prepare_frame(state.align.preparation, field.reference);
  if (!prepared) return std::unexpected(prepared.error());
  const ImageBuf reference = std::move(*prepared);
  const LevelAndSpread ref_stats = level_and_spread(reference);

  // Reckons two bytes a sample: 4000 x 3000 pixels in 3 channels take 72,000,000 bytes. The
  // minimum of 1 keeps the division in the overflow test below valid for an empty frame.
  const std::uint64_t per_frame =
      std::max<std::uint64_t>(reference.width * reference.height * reference.channels * 2, 1);
  ScratchSpace space;
  // One frame more than the members, for the field's reference. A product too large for 64 bits
  // becomes the largest value instead of wrapping round to a small need that would pass the check.
  space.needed_bytes = per_frame > UINT64_MAX / (members + 1) ? UINT64_MAX : per_frame * (members + 1);
  if (const auto temp = private_temp_dir_path(machine.env)) {
    // The machine's own query is used when there is one, the system's otherwise. When neither can
    // tell, the free space counts as unknown and the field goes ahead.
    const std::optional<std::uint64_t> free =
        machine.free_space ? machine.free_space(temp->string()) : free_space_at(temp->string());
    space.free_known = free.has_value();
    space.free_bytes = free.value_or(0);
  }
  // The headroom is limited to what still fits into 64 bits, so a need already at the maximum adds
  // 0 and the sum cannot wrap.
  if (space.free_known && space.free_bytes < space.needed_bytes + std::min(headroom_bytes, UINT64_MAX - space.needed_bytes)) {
    return std::unexpected(
        fmt::format("not enough free disk space for its processing cache ({})", describe_scratch_need(space)));
  }

  // The field number in the folder name keeps this cache apart from those of the session's other
  // fields.
  auto folder = open_processing_cache_folder(machine.env, fmt::format("{}_field{}", session.analysis.session_id, number));
  if (!folder) return std::unexpected(fmt::format("could not open the processing cache: {}", folder_detail(folder.error())));
  CacheFolderGuard guard(*folder);  // the field's frames go once it is integrated, or on any way out
  stack::ProcessingCache cache;
  cache.folder = *folder;
  cache.width = reference.width;
  cache.height = reference.height;
  cache.channels = reference.channels;
  // The reference goes in first, with offset 0 and gain 1, because the members are matched to its
  // levels. Unlike a member that cannot be written, a failure here ends the field.
  if (auto written = stack::cache_write_frame(cache, reference, 0.0f, 1.0f, 1.0f); !written) {
    return std::unexpected(fmt::format("could not write to the processing cache: {}", written.error().message));
  }

  // One level for each cached frame, the reference's first; a failed member adds none, so the
  // spread used to choose the method covers just the frames that are integrated.
  std::vector<float> levels{ref_stats.level};
  std::vector<std::uint64_t> member_frames;
  std::uint64_t failures = 0;
  // A batch of 0 would never move the loop below forward, hence the minimum of 1. The size limits
  // how many aligned frames are held in memory at once.
  const std::size_t batch = static_cast<std::size_t>(std::max<std::uint64_t>(state.working_set.batch, 1));
  for (std::size_t begin = 0; begin < field.members.size(); begin += batch) {
    if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));
    const std::size_t end = std::min(field.members.size(), begin + batch);
    const std::span<const std::pair<std::uint64_t, AffineTransform>> slice(field.members.data() + begin, end - begin);
    auto aligned = field_frame_work(state.align.preparation, reference.width, reference.height, reference, slice);
    for (auto& [index, frame] : aligned) {
      member_frames.push_back(index);
      if (!frame) {
        ++failures;
        // The message and the frame index are always added together, so the two lists stay in
        // step; keep it so wherever a failure is recorded.
        state.book.failures.push_back(fmt::format("{}: {}", file_name_of(session, index), frame.error()));
        state.book.failure_frames.push_back(index);
        continue;
      }
      // The spread from before the warp: the resampling's smoothing of the
      // frame's noise must not brighten it against the unwarped reference.
      const LevelAndSpread stats = aligned_level_and_spread(*frame);
      const GainOffset match = gain_and_offset(stats, ref_stats);
      if (auto written = stack::cache_write_frame(cache, frame->image, match.offset, match.gain, 1.0f); !written) {
        ++failures;
        state.book.failures.push_back(fmt::format("{}: {}", file_name_of(session, index), written.error().message));
        state.book.failure_frames.push_back(index);
        continue;
      }
      levels.push_back(stats.level);
    }
  }
  if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));

  // A field whose every member failed has nothing to stack beyond its own
  // reference, which is no field stack at all.
  const std::uint64_t n = cache.frame_files.size();
  // A field that had no members to begin with passes with its reference alone (members 0, n 1);
  // with 5 members that all failed, n is also 1 and the field is given up.
  if (n == 0 || (members > 0 && n == 1)) return std::unexpected(std::string("no frames to integrate"));
  stack::CombineParams params;
  params.iterations = 4;
  params.kappa_low = 3.0f;
  params.kappa_high = 3.0f;
  // The method depends on how many frames were cached, how many look trailed and how far their
  // levels lie apart, so it can be chosen only now that the loop is done.
  params.method = static_cast<std::uint8_t>(choose_stack_method(n, count_trailed(session, member_frames), level_spread(levels)));
  StepContext step;
  if (job) {
    step.cancel_flag = &job->cancel_flag;
    // The callback returns true every time: stopping goes through the cancel flag, not through the
    // progress report.
    step.progress = [job](float fraction) {
      set_job_progress(*job, fraction);
      return true;
    };
  }
  auto integrated = stack::integrate_cached(cache, params, step);
  // Asked before the integration's own error, so that a run stopped midway counts as cancelled and
  // not as a field that could not be stacked.
  if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));
  if (!integrated) return std::unexpected(integrated.error().message);
  stack::IntegrationResult& result = *integrated;
  ImageBuf image(SampleVector(result.image), result.width, result.height, result.channels);
  // Trimmed by default, but only when some pixels were thinly covered; a fully covered field keeps
  // its size.
  if (options.trim_border.value_or(true) && result.low_coverage_share > 0.0f) {
    const CropRect rect =
        stack::coverage_crop(result.low_coverage_mask, image.width, image.height, stack::coverage_crop_threshold);
    image = stack::crop_to_rect(image, rect);
  }
  return FieldOutcome{std::move(image), n, failures};
}

}  // namespace

// Tells how much of field k lies inside "Field 1", as a share of field k itself. There is no
// answer for an index out of range, a pair without a known transform, or a panel without area.
std::optional<float> reference_overlap(std::span<const mosaic::PanelPlacement> placements,
                                       std::span<const FieldPanel> panels, std::uint64_t k) {
  if (k >= panels.size() || panels.empty()) return std::nullopt;
  const auto to_first = mosaic::relative_transform(placements, k);
  if (!to_first) return std::nullopt;
  // Field k's footprint inside "Field 1", as a share of field k's own frame.
  const float own = static_cast<float>(panels[k].image.width) * static_cast<float>(panels[k].image.height);
  if (!(own > 0.0f)) return std::nullopt;
  const float first = static_cast<float>(panels[0].image.width) * static_cast<float>(panels[0].image.height);
  // The overlap comes as a share of the first field's frame and is converted by the ratio of the
  // areas: a 1000 x 1000 field wholly inside a 2000 x 2000 one gives 0.25 x 4 = 1.0.
  return mosaic::overlap_fraction(*to_first, panels[k].image.width, panels[k].image.height, panels[0].image.width,
                                  panels[0].image.height) *
         first / own;
}

// The stitcher join_fields uses when the caller hands in none. The report and the placements are
// read before the image is moved out, and the blanking comes last, on the image in its final
// place.
std::expected<StitchResult, std::string> mosaic_stitcher(std::span<const FieldPanel> panels,
                                                         const StitchOptions& options) {
  const mosaic::MosaicOptions o{options.min_overlap_stars, options.feather, options.match_levels,
                                options.max_megapixels};
  mosaic::StitchEnvironment environment = mosaic::StitchEnvironment::system();
  // Lets the caller's memory check judge the canvas size, which is known only once the panels have
  // been placed.
  environment.take_on_canvas = options.take_on;
  auto stitched = mosaic::stitch(panels, o, environment);
  if (!stitched) return std::unexpected(std::move(stitched.error()));
  StitchResult out;
  out.report = mosaic::report_text(*stitched);
  const std::vector<mosaic::PanelPlacement> placements = mosaic::collect_placements(*stitched);
  for (const mosaic::PanelPlacement& p : placements) {
    // An unknown overlap counts as 0, which keeps the field in the join: join_fields leaves a
    // field out only from 0.5 upwards.
    out.placed.push_back({p.name, reference_overlap(placements, panels, p.index).value_or(0.0f)});
  }
  out.image = std::move(stitched->image);
  mosaic::blank_uncovered(out.image, placements, panels);
  return out;
}

// Works on a clone, so the stack passed in keeps its non-finite pixels. They become 0 in the copy
// because the luminance and the star detection should meet finite values only.
FieldPanel field_panel(std::string name, const ImageBuf& stack) {
  FieldPanel panel;
  panel.name = std::move(name);
  panel.image = stack.clone();
  for (float& v : panel.image.data) {
    if (!std::isfinite(v)) v = 0.0f;
  }
  const std::vector<float> lum = imagebuf::luminance(panel.image);
  const stars::StarDetectOptions detect{5, 900, 40000, 3000, 64, 3.5f, 0.985f, 30.0f, true};
  panel.stars = stars::detect_stars(lum, panel.image.width, panel.image.height, detect).stars;
  return panel;
}

// With 9 stacked of 10 and one failure this reads "Field 2: 9 of 10 frames stacked, 1 could not be
// aligned."; without failures the last part is dropped.
std::string field_stacked_note(std::string_view name, std::uint64_t stacked, std::uint64_t frames,
                               std::uint64_t failures) {
  const std::string suffix = failures > 0 ? fmt::format(", {} could not be aligned", failures) : std::string();
  return fmt::format("{}: {} of {} frames stacked{}.", name, stacked, frames, suffix);
}

std::string field_failed_warning(std::string_view name, std::uint64_t frames, std::string_view reason) {
  return fmt::format("{} ({} frames) could not be stacked: {}.", name, frames, reason);
}

// Noun and verb change together: "1 frame ... was excluded", "3 frames ... were excluded".
std::string unregistered_fields_warning(std::uint64_t count) {
  return fmt::format("{} frame{} of the other fields could not be registered and {} excluded automatically.", count,
                     count == 1 ? "" : "s", count == 1 ? "was" : "were");
}

// The endings swap between noun and verb: one field "shares", several fields "share".
std::string no_shared_stars_warning(std::uint64_t other_fields) {
  const bool one = other_fields == 1;
  return fmt::format("The other field{} share{} no stars with the reference's field, so only the reference's field "
                     "was kept.",
                     one ? "" : "s", one ? "s" : "");
}

// Returns only the fields that could be stacked, in their order, and an empty list when the run
// found no other fields. A failed field becomes a warning and the loop goes on; cancellation alone
// returns an error.
std::expected<std::vector<FieldStack>, std::string> stack_other_fields(StackRunState& state, const Session& session,
                                                                       const ProcessOptions& options,
                                                                       const StackMachine& machine, Job* job) {
  std::vector<FieldStack> stacks;
  if (!state.star_fields) return stacks;
  const auto& others = state.star_fields->others;
  for (std::size_t k = 0; k < others.size(); ++k) {
    enter_stage(state, job, JobStage::stacking);
    if (run_cancelled(job)) return std::unexpected(std::string(cancelled_text));
    const StarField& field = others[k];
    // The reference's field is "Field 1", so the first of the others is number 2. A field that
    // fails leaves a gap in the numbers.
    const std::uint64_t number = k + 2;
    const std::string name = field_name(number);
    // The field's reference is not among its members, hence the one added.
    const std::uint64_t frames = field.members.size() + 1;
    auto outcome = stack_field(state, session, options, machine, job, field, number);
    if (!outcome && outcome.error() == cancelled_text)
      return std::unexpected(std::string(cancelled_text));
    if (outcome) {
      state.log.push_back(field_stacked_note(name, outcome->stacked, frames, outcome->failures));
      // `k` is kept as the field's index because failed fields are missing from this list: a
      // position here need not be the position in `others`, where join_fields looks up the frames.
      stacks.push_back({name, std::move(outcome->image), outcome->stacked, field.members.size(), k});
    } else {
      state.warnings.push_back(field_failed_warning(name, frames, outcome.error()));
    }
    if (job) {
      // The status is shared with whoever watches the job, so it is changed under its lock. Frames
      // of a failed field count as processed too, and a known total is never exceeded.
      std::lock_guard lock(job->status_mutex);
      JobStatus& status = job->status;
      status.files_processed += frames;
      if (status.total_files > 0) status.files_processed = std::min(status.files_processed, status.total_files);
    }
  }
  if (!state.star_fields->set_aside.empty()) {
    state.warnings.push_back(unregistered_fields_warning(state.star_fields->set_aside.size()));
  }
  return stacks;
}

// Takes the larger of two needs, the join itself and the finishing of the joined picture. The join
// needs 4 x (2 x 3 + 1) = 28 bytes a pixel for three channels, so a 6000 x 4000 canvas takes
// 672,000,000 bytes beside the field pictures already held.
std::uint64_t join_road_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                              std::uint64_t fields_bytes, std::uint64_t full_looks) {
  // The canvas's samples and weights, and the joined picture cut from it.
  const std::uint64_t canvas = working_memory_bytes(width, height, 4 * (2 * channels + 1), fields_bytes);
  return std::max(canvas, stack_finish_bytes(width, height, channels, full_looks));
}

// Nothing that goes wrong in here ends the run: each early return leaves `state.stack` as the
// reference's field alone. The stack is replaced only near the end, after the join has been
// accepted and cut.
void join_fields(StackRunState& state, StackFinish& finish, const Session& session, std::vector<FieldStack> fields,
                 const Stitcher& stitcher, const StackMachine& machine) {
  if (fields.empty()) return;
  enter_stage(state, nullptr, JobStage::stacking);
  std::vector<FieldPanel> panels;
  panels.push_back(field_panel("Field 1", state.stack));
  for (const FieldStack& f : fields) panels.push_back(field_panel(f.name, f.image));
  std::string counts;
  for (const FieldPanel& p : panels) {
    if (!counts.empty()) counts += ", ";
    counts += fmt::format("{} {}", p.name, p.stars.size());
  }
  state.log.push_back(fmt::format("Stars found for joining the fields: {}.", counts));

  StitchOptions options;
  std::uint64_t fields_bytes = 0;
  // The panels are copies, so each field's picture is in memory twice while the canvas is built:
  // once as a panel and once as a stack. The three sums together count both, the reference's field
  // included.
  for (const FieldPanel& p : panels) fields_bytes += p.image.data.size() * sizeof(float);
  for (const FieldStack& f : fields) fields_bytes += f.image.data.size() * sizeof(float);
  fields_bytes += state.stack.data.size() * sizeof(float);
  // The joined picture's road beside what the job keeps, and what the job
  // holds after it with this run's master at the joined size.
  options.take_on = [&](std::uint64_t width, std::uint64_t height, std::uint64_t channels) {
    const std::uint64_t looks = full_looks_on(width, height, channels, machine, session.picture_source);
    return check_work_budget(width, height,
                             road_beside(state.beside.get(),
                                         join_road_bytes(width, height, channels, fields_bytes, looks), width,
                                         height));
  };
  // Binding the chosen stitcher to a const reference keeps it alive to the end of the function,
  // also when it is the default made on the spot.
  const Stitcher& stitch = stitcher ? stitcher : Stitcher(mosaic_stitcher);
  std::vector<std::string> left_on_reference;
  std::expected<StitchResult, std::string> joined;
  while (true) {
    joined = stitch(panels, options);
    if (!joined) {
      state.warnings.push_back(fmt::format(
          "The fields could not be joined ({}), so only the reference's field was kept.", joined.error()));
      return;
    }
    const auto placed_field1 = std::any_of(joined->placed.begin(), joined->placed.end(),
                                           [](const PlacedPanel& p) { return p.name == "Field 1"; });
    // A join is of use only with at least two panels placed and the reference's field among them;
    // without "Field 1" the result could not stand in for the reference's stack.
    if (joined->placed.size() < 2 || !placed_field1) {
      state.warnings.push_back(no_shared_stars_warning(panels.size() - 1));
      return;
    }
    // Fields on the reference's own sky: their frames could not be aligned
    // to the reference, and they are left out as they were.
    std::vector<std::string> own_sky;
    // A field with 0.6 of its frame inside "Field 1" shows the same sky again, one with 0.3 is a
    // true neighbour. The reference itself is left out of the test, as it overlaps itself fully.
    for (const PlacedPanel& p : joined->placed) {
      if (p.name != "Field 1" && p.reference_overlap >= 0.5f) own_sky.push_back(p.name);
    }
    // Fields found on the reference's sky are already part of this joined picture, so they are
    // taken off the panels and the join is made again without them.
    if (own_sky.empty()) break;
    for (const std::string& name : own_sky) {
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldStack& f) { return f.name == name; });
      if (it == fields.end()) continue;
      state.log.push_back(fmt::format(
          "{} ({} frames) points at the reference's own sky: its frames could not be aligned to the reference and "
          "are left out, as they were.",
          name, it->members + 1));
      // The index leads back to the field's frames: its reference first, then its members, each of
      // which goes into the list of failures.
      const StarField& field = state.star_fields->others[it->field_index];
      std::vector<std::uint64_t> frames{field.reference};
      for (const auto& m : field.members) frames.push_back(m.first);
      for (const std::uint64_t index : frames) {
        // Stands in when no refusal was recorded for the frame, as can happen for frames grouped
        // into the field without an error of their own.
        std::string refusal = "no matching star pattern found";
        for (const auto& [frame, error] : state.star_fields->refused) {
          if (frame == index) refusal = error.message();
        }
        state.book.failures.push_back(fmt::format("{}: {}", file_name_of(session, index), refusal));
        state.book.failure_frames.push_back(index);
      }
      panels.erase(std::remove_if(panels.begin(), panels.end(), [&](const FieldPanel& p) { return p.name == name; }),
                   panels.end());
      left_on_reference.push_back(name);
    }
    // The picture from the last join is dropped here, since it still contains the fields just
    // taken out.
    if (panels.size() < 2) return;  // no other field remains: the reference's field stays
  }

  for (const FieldPanel& p : panels) {
    const bool placed = std::any_of(joined->placed.begin(), joined->placed.end(),
                                    [&](const PlacedPanel& q) { return q.name == p.name; });
    // Panels the stitcher could not place are named in a warning, while the rest of the join is
    // still used. "Field 1" cannot turn up here, because the loop above returns when it was not
    // placed.
    if (!placed) {
      const auto it = std::find_if(fields.begin(), fields.end(), [&](const FieldStack& f) { return f.name == p.name; });
      const std::uint64_t frames = it != fields.end() ? it->members + 1 : 0;
      state.warnings.push_back(fmt::format(
          "{} ({} frames) shares no stars with the other fields and was left out of the joined picture.", p.name,
          frames));
    }
  }
  state.log.push_back(fmt::format("Joined {} of {} fields into a {} x {} picture.", joined->placed.size(),
                                  panels.size(), joined->image.width, joined->image.height));
  state.log.push_back(fmt::format("Mosaic: {}", joined->report));
  ImageBuf picture = std::move(joined->image);
  // When no cut is offered, the joined picture is taken whole.
  if (auto cut = stack::crop_to_largest_covered(picture)) {
    state.log.push_back(fmt::format(
        "The joined picture was cut to the largest fully covered rectangle, {} x {} ({:.0f}% of the covered sky), so "
        "no uncovered corners remain.",
        cut->image.width, cut->image.height, cut->kept_share * 100.0f));
    picture = std::move(cut->image);
  }
  state.stack = std::move(picture);
  // Counts the panels placed, the reference's field included, so a successful join gives at least
  // 2.
  finish.fields_joined = joined->placed.size();
}

// The order matters. The fields are joined before the background and the colour are treated, so
// one correction covers the whole picture. The planet step sets the flag the render choices depend
// on, and those choices have to stand before the deconvolution picks its model. The first step
// that returns an error ends the run, and the later ones do not start.
StepOutcome finish_stack(StackRunState& state, StackFinish& finish, Session& session, const ProcessOptions& options,
                         const StackMachine& machine, Job* job, const Stitcher& stitcher) {
  if (auto done = finish_linear_stack(state, finish, session, options, machine.env, job); !done) return done;
  auto fields = stack_other_fields(state, session, options, machine, job);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // The other fields were the last frames read: the masters are let go
  // before the finishing rather than held beside it.
  state.align.preparation.calibration = {};
  join_fields(state, finish, session, std::move(*fields), stitcher, machine);
  orient_and_keep_before(state, finish, session, machine.env);
  if (auto done = remove_background(state, finish, session, options, machine.env, job); !done) return done;
  if (auto done = balance_colour(state, finish, session, options, job); !done) return done;
  touch_sun_and_planets(state, finish, session, options);
  // Measured here because deconvolve_stack reads the scene; frame_subject takes the measure again
  // if the picture changes after this.
  finish.scene = measure_stack_scene(state, finish, session);
  record_render_choices(finish, session, options, state.kind);
  if (auto done = deconvolve_stack(state, finish, session, options, machine.env, job); !done) return done;
  return frame_subject(state, finish, session, options, job);
}

}  // namespace nightloom::pipeline
