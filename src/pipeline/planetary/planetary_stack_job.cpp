#include "pipeline/planetary/planetary_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>
#include <malloc.h>

#include "engine/pixels/geometry.hpp"
#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/coloured_border.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/finishing_chain.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "engine/planetary/late_stages.hpp"
#include "engine/planetary/lucky_stack.hpp"
#include "engine/planetary/stack_framing.hpp"
#include "engine/winjupos/capture_time.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/planetary/capture_session.hpp"
#include "pipeline/planetary/engine_clock.hpp"
#include "pipeline/finish/finish_session.hpp"
#include "pipeline/stack/live_preview.hpp"
#include "pipeline/planetary/planetary_side_thread.hpp"
#include "pipeline/finish/reframe.hpp"
#include "util/numeric.hpp"
#include "util/return_freed_blocks.hpp"
#include "video/frames.hpp"

namespace nightloom::pipeline {
namespace {

std::uint64_t selected_count(std::span<const PlanetaryFrameGrade> grades) {
  return static_cast<std::uint64_t>(
      std::count_if(grades.begin(), grades.end(), [](const PlanetaryFrameGrade& g) { return g.selected; }));
}

}  // namespace

std::uint64_t planetary_stack_cost_bytes(const PlanetaryStackRoad& road) {
  const double u =
      road.upscale > 0.0f ? std::clamp(static_cast<double>(road.upscale), 1.0, 3.0) : 1.0;
  const auto c = static_cast<double>(std::clamp<std::uint64_t>(road.channels, 1, 3));
  const double frame = static_cast<double>(road.width) * static_cast<double>(road.height);
  const double grid = u * u * frame;
  double area = grid;
  if (road.finishing_area) {
    area = std::min(grid, static_cast<double>((*road.finishing_area)[0]) *
                              static_cast<double>((*road.finishing_area)[1]));
  }
  // Bytes a pixel. Stacking: each frame in flight holds its samples and its
  // luminance and warp planes; the grid holds four f64 sums a colour, then
  // the float stack and noise picture made from them beside the sums.
  const double in_flight = 52.0 * c + 12.0;
  const double sums = 42.0 * c;
  // Finishing: the kept stack and noise picture on the grid; beside them
  // either the search for the planet's box (the luminance, its smoothed
  // copy and the samples, over the whole grid) or the finishing chain over
  // its area, whose restoration keeps more planes than a planet's
  // sharpening alone.
  const double kept = 8.0 * c;
  const double box_search = 14.0;
  const double chain = road.restores ? 56.0 * c + 54.0 : 36.0 * c + 44.0;
  const double stacking = frame * in_flight + grid * sums;
  const double finishing = grid * kept + std::max(grid * box_search, area * chain);
  const double peak = std::ceil(std::max(stacking, finishing));
  constexpr std::uint64_t fixed = std::uint64_t{96} << 20;
  return num::sat_add(num::sat_cast<std::uint64_t>(peak), fixed);
}

std::expected<VideoStackOutcome, std::string> stack_video_job(Session& session, PlanetaryOptions o,
                                                              Job& job) {
  if (!session.video || !session.planetary) return std::unexpected(std::string(kNotPlanetary));
  VideoSource& video = *session.video;
  std::vector<PlanetaryFrameGrade>& grades = session.planetary->grades;
  adapt_subject(session, o);
  // The stack takes its place in the process's memory before any frame is
  // read, at the upscale that is certain then (the one asked for, or the
  // least the planning chooses) and with the least the finishing can work
  // on: a capture the machine cannot stack beside the other work is refused
  // now rather than part way. The rest is taken on once the planning has
  // chosen its upscale and found the subject, before the sums on its finer
  // grid are made, and what the finishing works on is confirmed once the
  // stack is cut round its planet (moons can widen the cut).
  const std::uint64_t frame_width = video.info.width, frame_height = video.info.height;
  const std::uint64_t colours = video.info.bayer_pattern ? 3 : video.info.channels;
  const bool restores = o.lunar_surface || o.solar_palette.has_value() || video.info.lossy;
  // The finishing works on the planet's box (see planetary::auto_crop) or
  // on the whole stack.
  const bool cut_round_planet = !o.solar_palette && !o.lunar_surface && !o.auto_crop;
  const auto take_on = [&](float upscale, std::optional<std::array<std::uint64_t, 2>> area) {
    const PlanetaryStackRoad road{frame_width, frame_height, colours, upscale, restores, area};
    return check_work_budget(frame_width, frame_height, planetary_stack_cost_bytes(road));
  };
  using Area = std::array<std::uint64_t, 2>;
  if (auto fits = take_on(o.upscale > 0.0f ? o.upscale : 1.0f,
                          cut_round_planet ? std::optional(Area{0, 0}) : std::nullopt);
      !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  const bool lossy = video.info.lossy;
  o.lossy_source = lossy;
  video.block_fix = false;
  const bool compressed_solar = o.solar_palette.has_value() && lossy;
  if (compressed_solar) {
    o.multipoint = false;
    o.per_point_quality = false;
    o.align_on_limb = true;
    video.block_fix = true;
  } else if (lossy && !o.solar_palette && video.info.bits_per_pixel > 0.0f &&
             video.info.bits_per_pixel < 0.1f) {
    const auto first = std::find_if(grades.begin(), grades.end(),
                                     [](const PlanetaryFrameGrade& g) { return g.selected; });
    if (first != grades.end()) {
      const EngineCall timed;
      if (auto frame = video::read_frame(video, first->index)) {
        const std::vector<float> lum = imagebuf::luminance(*frame);
        const planetary::SubjectBox box = planetary::find_disc_box(lum, frame->width, frame->height);
        const std::size_t longer = std::max(box.x1 - box.x0, box.y1 - box.y0);
        if (std::min(frame->width, frame->height) <= 2 * longer) {
          o.lossy_large_disc = true;
          o.restoration = 0.0f;
          video.block_fix = true;
          o.keep_fraction = 0.5f;
          o.point_keep_fraction = 0.5f;
        }
      }
    }
  }
  engine_call([&] { planetary::select_best_frames(grades, o.keep_fraction); });
  const std::uint64_t selected = selected_count(grades);

  set_job_stage(job, JobStage::stacking);
  {
    std::lock_guard lock(job.status_mutex);
    job.status.total_files = selected;
  }
  PlanetaryPreview preview;
  preview.sharpen = !(o.lossy_large_disc || (lossy && o.solar_palette));
  preview.disc_mode = planetary::stack_disc_mode(o);
  preview.job = &job;
  planetary::PreviewHooks hooks;
  // A preview is made beside the stacking, one at a time: the stack so far
  // is copied and handed to the side thread, and the next one is due only
  // once that one is published and a second has passed. Only this thread
  // (the one the engine calls the hooks from) touches `in_flight`. The side
  // thread's destruction waits for the last preview, before `preview` goes.
  PlanetarySideThread side;
  std::future<void> in_flight;
  hooks.due = [&preview, &in_flight] {
    if (in_flight.valid()) {
      if (in_flight.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
      in_flight.get();
    }
    std::lock_guard lock(preview.mutex);
    return !preview.last_update ||
           std::chrono::steady_clock::now() - *preview.last_update >= std::chrono::seconds(1);
  };
  std::int64_t preview_ns = 0;  // the job's own work inside the stacking
  hooks.sink = [&preview, &side, &in_flight, &preview_ns](const ImageBuf& picture, std::uint64_t frames) {
    const auto t0 = std::chrono::steady_clock::now();
    in_flight = side.post([&preview, copy = picture.clone(), frames]() mutable {
      {
        // The preview's large working blocks come from the side thread's
        // own arena and go back to it, rather than passing through the kept
        // blocks to the stacking's threads: the room stays with this thread
        // for the kept copies below.
        const util::BypassKeptBlocksOnThisThread own_blocks;
        planetary_preview_snapshot(preview, copy, frames);
      }
      copy = ImageBuf{};  // the stacking's side made it: kept for it as usual
      malloc_trim(0);
    });
    preview_ns += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - t0)
                      .count();
  };
  const planetary::VideoFrames frames(video);
  planetary::PlanetaryJob engine_job = planetary_job(job);
  engine_job.take_on_grid = [&](float upscale, std::size_t subject_side) {
    std::optional<Area> area;
    if (cut_round_planet) {
      const auto grid = [upscale](std::uint64_t v) {
        return num::round_sat<std::size_t>(upscale * static_cast<float>(v));
      };
      if (const auto box = planetary::planet_box_size(grid(frame_width), grid(frame_height),
                                                      grid(subject_side))) {
        area = Area{(*box)[0], (*box)[1]};
      }
    }
    return take_on(upscale, area);
  };
  auto stacked = [&] {
    EngineCall timed;
    auto r = o.per_point_quality ? planetary::stack_lucky(frames, grades, o, engine_job, selected, hooks,
                                                          o.point_keep_fraction)
                                 : planetary::stack_average(frames, grades, o, engine_job, selected, hooks);
    timed.exclude(preview_ns);
    return r;
  }();
  // The last preview is published before the job moves on.
  if (in_flight.valid()) in_flight.get();
  if (!stacked) return std::unexpected(video::describe_video_error(stacked.error()));
  if (job.cancel_flag.load(std::memory_order_acquire)) return std::unexpected(std::string("cancelled"));
  ImageBuf stack = std::move(stacked->picture);
  PlanetaryResult result = std::move(stacked->result);
  if (stacked->noise) result.companion = std::move(stacked->noise);

  result.clipped_share = engine_call([&] { return stack_clipped_share(video, grades); });
  result.capture_mid_utc_ms =
      engine_call([&] { return winjupos::capture_time(session.source_paths, video, grades); });
  result.phone_model_refused.reset();
  if (compressed_solar) result.log.insert(result.log.begin(), std::string(kCompressedSolarNote));

  // The noise companion is cut with the stack, so that the measured denoise
  // of the finishing (here and when re-sharpening) finds it the same size.
  const auto crop_to = [&](const planetary::CropRect& r) {
    stack = engine_call([&] { return planetary::crop(stack, r); });
    if (result.companion) result.companion = engine_call([&] { return planetary::crop(*result.companion, r); });
    result.width = stack.width;
    result.height = stack.height;
  };
  if (result.coverage_crop) {
    if (const auto cut =
            engine_call([&] { return planetary::trim_coverage_crop(stack, *result.coverage_crop); })) {
      crop_to(*cut);
      result.log.push_back(fmt::format(
          "The subject drifted across the frame during the recording, so the picture was cut to the "
          "{}x{} area most frames covered; the strip outside it would have been streaks.",
          result.width, result.height));
      if (const auto trim = colour_edge_trim(stack, result.rgb_offsets)) crop_to(*trim);
    } else if (engine_call([&] { return planetary::fill_outside_box(stack, *result.coverage_crop); }) > 0) {
      result.log.emplace_back(
          "The planet drifted across the frame during the recording; the edge strip few frames "
          "reached was set to the sky level.");
    }
  }
  const bool one_frame = video.info.frame_count == 1;
  if (one_frame) {
    if (const auto border = engine_call([&] { return planetary::find_coloured_border(stack); })) {
      result.log.push_back(fmt::format(
          "The picture had a coloured frame round its edges from earlier processing; it was "
          "trimmed ({} x {} kept).",
          border->x1 - border->x0, border->y1 - border->y0));
      crop_to({border->x0, border->y0, border->x1, border->y1});
    }
  }

  // The session keeps the stack and its noise companion for re-sharpening.
  // When previews ran, the side thread copies them into the room the
  // previews left resident in its arena (see planetary_side_thread.hpp), and
  // the stacking's blocks go back for the finishing to reuse: the copies
  // then cost no fresh pages. Otherwise they are moved there as they are.
  // Either way they are read from the session from now on.
  if (side.started()) {
    ImageBuf stack_copy;
    std::optional<ImageBuf> companion_copy;
    side.post([&stack, &result, &stack_copy, &companion_copy] {
          const util::BypassKeptBlocksOnThisThread own_blocks;
          stack_copy = stack.clone();
          if (result.companion) companion_copy = result.companion->clone();
        })
        .get();
    side.stop();
    stack = std::move(stack_copy);
    if (companion_copy) result.companion = std::move(companion_copy);
  }
  session.planetary_stack_picture = std::move(stack);
  const ImageBuf& kept_stack = *session.planetary_stack_picture;
  std::optional<ImageBuf> kept_companion = std::move(result.companion);
  result.companion.reset();
  session.planetary_options = o;
  session.planetary_result = result;
  session.planetary_result->companion = std::move(kept_companion);
  const ImageBuf* const full_companion =
      session.planetary_result->companion ? &*session.planetary_result->companion : nullptr;

  const planetary::DiscMode mode = planetary::stack_disc_mode(o);
  std::optional<EngineCall> timed(std::in_place);
  ImageBuf cropped = planetary::auto_crop(kept_stack, o);
  if (auto fits = take_on(result.upscale, Area{cropped.width, cropped.height}); !fits) {
    return std::unexpected(std::move(fits.error()));
  }
  const bool planet_found =
      !o.solar_palette && !o.lunar_surface && planetary::planet_box(kept_stack).has_value();
  ImageBuf before;
  if (one_frame) {
    before = cropped.clone();
  } else {
    before = planetary::stretch_to_disc(cropped, mode);
    if (!o.lossy_large_disc) planetary::balance_disc_colour(before, o.lunar, o.gas_giant);
  }
  timed.reset();

  set_job_stage(job, JobStage::finishing);
  set_job_progress(job, 0.85f);
  ImageBuf finished;
  std::optional<std::string> chain_note;
  timed.emplace();
  if (one_frame) {
    finished = planetary::apply_wavelets(cropped, o);
  } else {
    std::optional<ImageBuf> companion;
    if (full_companion != nullptr) companion = planetary::auto_crop_like(*full_companion, kept_stack, o);
    planetary::ChainResult chain = planetary::sharpen_limb_aware(
        cropped, planet_found ? 1u : 0u, o, result.frames_stacked, companion ? &*companion : nullptr,
        result.upscale, result.clipped_share);
    finished = std::move(chain.picture);
    chain_note = std::move(chain.note);
    result.phone_model_refused = chain.phone_model_refused;
    session.planetary_result->phone_model_refused = std::move(chain.phone_model_refused);
  }
  cropped = ImageBuf{};  // not needed past the chain: the finishing's peak comes next
  timed.reset();

  PlanetaryStackFacts facts;
  facts.frames_total = result.frames_total;
  facts.frames_graded = result.frames_graded;
  facts.frames_stacked = result.frames_stacked;
  facts.reference_frame = result.reference_frame;
  facts.align_points = result.align_points;
  facts.best_score = result.best_score;
  facts.worst_kept_score = result.worst_kept_score;
  facts.clipped_share = result.clipped_share;
  facts.rgb_offsets = result.rgb_offsets;
  facts.capture_mid_utc_ms = result.capture_mid_utc_ms;
  if (o.solar_palette) {
    facts.solar_filter = *o.solar_palette == SolarPalette::whiteLight      ? "whiteLight"
                         : *o.solar_palette == SolarPalette::hydrogenAlpha ? "hydrogenAlpha"
                                                                          : "asRecorded";
  }
  facts.grid_scale = result.upscale;
  facts.keep_fraction = o.keep_fraction;
  facts.lunar = o.lunar;
  session.planetary_stack = facts;

  session.picture_source = one_frame ? 5 : 4;
  session.master = std::move(finished);
  drop_render_caches(session);
  session.before = std::move(before);
  session.frames_stacked = result.frames_stacked;
  auto finishing = engine_call([&] { return finish_session(session, Style::enhanced, job); });
  if (!finishing) return std::unexpected(std::move(finishing.error()));
  SessionResult out = std::move(*finishing);
  out.stack_method = "Lucky imaging";
  // The share the selection actually kept: the asked share is clamped, and
  // at least one frame is always kept.
  const double kept_share =
      result.frames_graded > 0
          ? 100.0 * static_cast<double>(selected) / static_cast<double>(result.frames_graded)
          : 0.0;
  out.stack_reason = fmt::format("Kept the sharpest {:.0f}% of {} frames and averaged them.",
                                 kept_share, result.frames_graded);
  out.color_method = o.align_rgb ? "channel alignment applied" : "none";
  out.frames_stacked = result.frames_stacked;
  out.log = result.log;
  if (chain_note) out.log.push_back(*chain_note);
  out.warnings = result.warnings;
  session.result = out;
  return VideoStackOutcome{std::move(out), std::move(result)};
}

std::optional<std::array<std::uint64_t, 2>> stacked_size(const Session& session) {
  if (!session.planetary_result) return std::nullopt;
  return std::array<std::uint64_t, 2>{session.planetary_result->width, session.planetary_result->height};
}

std::expected<SessionResult, std::string> resharpen_job(Session& session, PlanetaryOptions o, Job& job) {
  adapt_subject(session, o);
  if (session.video) o.lossy_source = session.video->info.lossy;
  if (!session.video) return std::unexpected(std::string(kNotPlanetary));
  if (!session.planetary_stack_picture) return std::unexpected(std::string(kStackFirst));
  const ImageBuf& stack = *session.planetary_stack_picture;  // read only, before the finishing
  session.planetary_options = o;
  ImageBuf cropped = planetary::auto_crop(stack, o);
  const bool planet_found =
      !o.solar_palette && !o.lunar_surface && planetary::planet_box(stack).has_value();
  ImageBuf finished;
  if (session.video->info.frame_count == 1) {
    finished = planetary::apply_wavelets(cropped, o);
    session.picture_source = 5;
  } else {
    const PlanetaryResult* stored = session.planetary_result ? &*session.planetary_result : nullptr;
    std::optional<ImageBuf> companion;
    if (stored != nullptr && stored->companion) {
      companion = planetary::auto_crop_like(*stored->companion, stack, o);
    }
    planetary::ChainResult chain = planetary::sharpen_limb_aware(
        cropped, planet_found ? 1u : 0u, o, stored != nullptr ? stored->frames_stacked : 0,
        companion ? &*companion : nullptr, stored != nullptr ? stored->upscale : 1.0f,
        stored != nullptr ? stored->clipped_share : 0.0f);
    finished = std::move(chain.picture);
    if (session.planetary_result) session.planetary_result->phone_model_refused = chain.phone_model_refused;
    session.picture_source = 4;
  }
  if (frame_is_needed(session.frame)) {
    UnframedPictures unframed;
    if (session.unframed) {
      unframed = std::move(*session.unframed);
      session.unframed.reset();
    } else {
      unframed = UnframedPictures{ImageBuf{}, session.before, session.second_picture, session.sky_weight};
    }
    unframed.master = std::move(finished);
    session.master = geometry::apply_frame_orientation(unframed.master, session.frame);
    session.before = unframed.before ? std::optional<ImageBuf>(geometry::apply_frame_orientation(
                                           *unframed.before, session.frame))
                                     : std::nullopt;
    session.unframed = std::move(unframed);
  } else {
    session.master = std::move(finished);
  }
  drop_render_caches(session);
  auto finishing = finish_session(session, session.active_style, job);
  if (!finishing) return std::unexpected(std::move(finishing.error()));
  SessionResult out = std::move(*finishing);
  out.stack_method = "Lucky imaging";
  if (session.planetary_result) {
    out.frames_stacked = session.planetary_result->frames_stacked;
    out.log = session.planetary_result->log;
  }
  session.result = out;
  return out;
}

}  // namespace nightloom::pipeline
