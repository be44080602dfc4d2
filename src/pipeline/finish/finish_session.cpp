/*
 * Turns a session's master into three finished looks, a before picture and the result the caller
 * receives. finish_session corrects the master, measures the scene if no measurement is held, then
 * renders, recolours and encodes the looks one after another and stores them on the session at the
 * end. The order matters: a replaced master makes the reduced copies stale, a fresh measurement
 * must describe the corrected master, and the looks all read that master by reference.
 * keep_opened_nightscape_ground can supply sky weights beforehand, while the job carries progress
 * out and cancellation in.
 */
#include "pipeline/finish/finish_session.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/export/png_data_url.hpp"
#include "engine/finishing/background.hpp"
#include "engine/finishing/colour_balance.hpp"
#include "engine/finishing/scene_measurement.hpp"
#include "engine/finishing/stretch.hpp"
#include "engine/nightscape/nightscape.hpp"
#include "engine/planetary/planet_tests.hpp"
#include "lib/memory_budget.hpp"
#include "pipeline/finish/dual_band_palette.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/finish/reduced_copies.hpp"
#include "pipeline/finish/render_guards.hpp"
#include "pipeline/finish/render_progress.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/rerender.hpp"
#include "pipeline/finish/tone_kernels.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

// The position in this array is the order of the previews and also picks each look's third of the
// progress range.
constexpr std::array<Style, 3> kStyles = {Style::natural, Style::enhanced, Style::dramatic};

/// Where a planetary job's progress stands when its looks begin: the stack
/// job enters its finishing at 85 %, and the three looks and the before
/// picture take five points each.
constexpr float planetary_looks_from_pct = 85.0f;

void drop_reduced_copies(Session& session) {
  session.render_proxy.reset();
  session.quick_preview.reset();
  session.render_stars.reset();
}

// The upper median of every 37th value of a plane, 0 for an empty plane.
float strided_median(std::span<const float> plane) {
  std::vector<float> picked;
  picked.reserve(plane.size() / 37 + 1);
  for (std::size_t i = 0; i < plane.size(); i += 37) picked.push_back(plane[i]);
  if (picked.empty()) return 0.0f;
  // A plane of 100 values is sampled at 0, 37 and 74, and k = 1 takes the middle of the three.
  const std::size_t k = picked.size() / 2;
  std::nth_element(picked.begin(), picked.begin() + static_cast<std::ptrdiff_t>(k), picked.end());
  return picked[k];
}

// The bounds are strict, so a sky fraction of exactly 0.9 falls to the next phrase; a NaN fails
// every test and reads as a filled frame.
std::string_view subject_phrase(float sky) {
  if (sky > 0.9f) return "a small object in a wide field";
  if (sky > 0.7f) return "an object with plenty of sky around it";
  if (sky > 0.4f) return "an object filling much of the frame";
  return "a frame filled with signal";
}

// A NaN noise fails both tests and reads as a noisy stack.
std::string_view noise_phrase(float noise) {
  if (noise < 0.06f) return "a clean stack";
  if (noise < 0.25f) return "a reasonably clean stack";
  return "a noisy stack";
}

// A sky weight map whose mean reaches this holds no ground worth keeping
// (the nightscape stacking's own bound).
constexpr float kAllSky = 0.999f;

// The sky weights of a picture when they are of its size, else nothing.
std::span<const float> sized_sky_weight(const Session& session) {
  // The span views the session's own vector, so it must not be used after session.sky_weight is
  // replaced or resized. Callers take the empty span as "no weights".
  if (!session.master || session.sky_weight.size() != session.master->plane_size()) return {};
  return session.sky_weight;
}

// Stands in the result when no stretch was applied; finish_session starts from it and overwrites
// it with the active look's own parameters.
StretchParams as_is_stretch() { return StretchParams{0.0f, 0.0f, 0.5f, 0.16f, 0.6f}; }

std::unexpected<std::string> encoding_failure(Result<std::string>& r) {
  return std::unexpected(std::move(r.error().message));
}

}  // namespace

background::GradientRemoval remove_sky_gradient_keeping_ground(const ImageBuf& picture,
                                                               std::span<const float> sky_weight) {
  const std::size_t n = picture.plane_size();
  // Weights of another size, an empty map for a real picture included, mean one plain removal over
  // the whole frame with nothing blended back.
  if (sky_weight.size() != n) return background::remove_gradient(picture, background::BackgroundModel::linear);
  background::GradientRemoval removal =
      background::remove_gradient(picture, background::BackgroundModel::linear, sky_weight);
  // The removal changed the ground as well, so the untouched picture is blended back into it by
  // the same weights that guided the fit.
  blend_by_weight(removal.image, picture, sky_weight);
  return removal;
}

// Returns false with the session unchanged when it does not apply: no master, another picture
// source, a planetary or composed session, or a map that shows no ground.
bool keep_opened_nightscape_ground(Session& session) {
  if (!session.master || session.picture_source != 3 || session.planetary || has_channel_composition(session)) {
    return false;
  }
  nightscape::SkyWeightMap map = nightscape::sky_weight_map(*session.master);
  // The negated comparison also turns down a NaN mean.
  if (map.weights.size() != session.master->plane_size() || !(map.mean < kAllSky)) return false;
  background::GradientRemoval removal = remove_sky_gradient_keeping_ground(*session.master, map.weights);
  session.master = std::move(removal.image);
  // The weights are moved only after the removal has read them. Stored on the session, they match
  // the new master's size and are found by sized_sky_weight in finish_session.
  session.sky_weight = std::move(map.weights);
  drop_reduced_copies(session);
  return true;
}

// A sky fraction of 0.8, noise of 0.1 and density of 412.3 give "an object with plenty of sky
// around it, a reasonably clean stack (412 stars per megapixel)."
std::string scene_caption(const SceneMeasurement& m) {
  return fmt::format("{}, {} ({:.0f} stars per megapixel).", subject_phrase(m.sky_fraction),
                     noise_phrase(m.relative_noise), m.star_density);
}

// Expects the number of looks already done, from 0 to 3. For a deep-sky job 1 reports a third of
// the stretching stage, and 3 switches to the finishing stage.
void report_finishing_step(Job& job, const Session& session, std::size_t looks_done) {
  if (!session.planetary) {
    if (looks_done >= kStyles.size()) {
      set_job_stage(job, JobStage::finishing);
      return;
    }
    set_job_stage(job, JobStage::stretching, static_cast<float>(looks_done) / 3.0f);
    return;
  }
  // A planetary job's finishing is one stage from its sharpening to the
  // last look: entered once (the stack job has normally entered it at 85 %
  // already), then moved forward only.
  bool entered = false;
  {
    // The lock covers just this read, so set_job_stage and advance_job_progress are not called
    // with it held.
    std::lock_guard lock(job.status_mutex);
    entered = job.status.stage == JobStage::finishing;
  }
  if (!entered) set_job_stage(job, JobStage::finishing);
  // Two looks done give 85 + 10 = 95, passed on as 0.95; the min stops the value at 100.
  const float due = planetary_looks_from_pct + 5.0f * static_cast<float>(std::min(looks_done, kStyles.size()));
  (void)advance_job_progress(job, due / 100.0f);
}

// A check of the estimated cost that changes nothing. finish_session does not repeat it, so it
// belongs before the work is started.
std::expected<void, std::string> take_on_finishing(std::uint64_t width, std::uint64_t height,
                                                   std::uint64_t planes) {
  return check_work_budget(width, height, finishing_cost_bytes(width, height, planes));
}

// An error or a cancellation leaves the earlier looks, before picture and result in place, because
// those are stored at the end. Changes already made to the master, the stack reason and the
// measurement remain.
std::expected<SessionResult, std::string> finish_session(Session& session, Style active, Job& job) {
  if (!session.master) return std::unexpected(std::string("This session has no image yet."));
  const bool composed = has_channel_composition(session);
  const TargetKind kind = session.analysis.target ? session.analysis.target->kind : TargetKind::unknown;

  // An opened linear colour master is balanced once. A nightscape's sky
  // weights, when the session holds them, keep its ground out of the sky
  // surface and give the ground its own balance.
  if (session.picture_source == 3 && !composed && !session.planetary && session.master->channels >= 3 &&
      !session.colour_balanced) {
    // Empty when the weights do not fit the master; the gradient is then removed from the whole
    // frame.
    const std::span<const float> sky = sized_sky_weight(session);
    ImageBuf balanced = remove_sky_gradient_keeping_ground(*session.master, sky).image;
    const auto report = colour_balance::neutralise_and_balance(balanced, session.analysis.filter, sky, true);
    // An empty old reason gives the colour sentence alone.
    session.stack_reason = session.stack_reason.empty()
                               ? fmt::format("Colour: {}.", report.text)
                               : fmt::format("{} Colour: {}.", session.stack_reason, report.text);
    session.master = std::move(balanced);
    drop_reduced_copies(session);
    // The balanced picture has replaced the original, so a second pass would balance it again; the
    // flag prevents that on later calls.
    session.colour_balanced = true;
  }

  std::string background_model = "not applied";
  float amplitude = 0.0f;
  // The colour balance above needs picture source 3 without a composition, and this needs a
  // composition or source 4, so at most one of the two steps runs in a call.
  const bool keep_pedestal =
      composed || (session.picture_source == 4 && !session.planetary && !session.as_is);
  if (keep_pedestal) {
    const ImageBuf& old = *session.master;
    background::GradientRemoval removal = background::remove_gradient(old, background::BackgroundModel::linear);
    amplitude = removal.amplitude;
    background_model = std::string(background::model_name(removal.model));
    ImageBuf& fresh = removal.image;
    const std::size_t planes = std::min(old.channels, fresh.channels);
    for (std::size_t c = 0; c < planes; ++c) {
      // Removing the gradient also moves the sky level. If a channel's median fell from 0.12 to
      // 0.02, the shift of 0.10 brings it back, each channel by its own amount.
      const float shift = strided_median(old.plane(c)) - strided_median(fresh.plane(c));
      std::span<float> plane = fresh.plane_mut(c);
      par::for_chunks(plane.size(), 65536, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) plane[i] += shift;
      });
    }
    // old refers to the picture being replaced, so every read of it has to come before this move.
    session.master = std::move(fresh);
    drop_reduced_copies(session);
  }

  // The looks are made from the session's master itself: no working copy
  // is held beside it.
  const ImageBuf& work = *session.master;

  // A measurement the session already holds is kept, even if the master was replaced above.
  if (!session.measurement) {
    SceneMeasurement m;
    const std::size_t longer = std::max(work.width, work.height);
    if (session.as_is && longer > 2000) {
      // An as-is picture of 8000 x 4000 gives 0.25 and is measured at 2000 x 1000; the lower bound
      // of 1 keeps a very narrow picture from losing a side.
      const double scale = 2000.0 / static_cast<double>(longer);
      const auto side = [&](std::size_t s) {
        return std::max<std::size_t>(static_cast<std::size_t>(std::floor(scale * static_cast<double>(s))), 1);
      };
      m = autotune::measure_scene(work.resize_clamped(side(work.width), side(work.height)));
    } else {
      m = autotune::measure_scene(work);
    }
    // measure_scene sees pixels alone; what follows adds what the session knows and must come
    // after it, or the assignment of m would wipe it.
    m.small_aperture = is_small_aperture(session);
    m.deep_stack = true;
    m.narrowband = session.narrowband;
    m.subject_fills_frame = m.subject_fills_frame || session.narrowband;
    m.ha_in_green = session.ha_in_green;
    // Reads small_aperture, subject_fills_frame and narrowband, so it has to follow their
    // assignments. A narrowband session always gets false.
    m.nebula_fills_field = m.small_aperture && !m.subject_fills_frame && !m.narrowband && m.fill_gap > 1.0f &&
                           m.fill_hue > 0.15f;
    // The target is tested first because the planet test reads its name.
    m.banded_planet = session.analysis.target && kind == TargetKind::solarSystem &&
                      planetary::is_colour_planet(session.analysis.target->name, work);
    session.measurement = m;
  }
  const std::string caption = scene_caption(*session.measurement);

  RenderTable table;
  std::vector<StylePreview> previews;
  std::optional<StyleTuning> tuning;
  StretchParams stretch_params = as_is_stretch();
  ChannelHistograms histogram;
  std::string as_is_large, as_is_thumb;
  for (std::size_t i = 0; i < kStyles.size(); ++i) {
    const Style style = kStyles[i];
    // Tested once before each look, so a cancellation that arrives later waits for the next turn
    // of the loop.
    if (job.is_cancelled()) return std::unexpected(std::string("cancelled"));
    report_finishing_step(job, session, i);
    ImageBuf look;
    if (session.as_is) {
      look = work.clone();
    } else {
      FinishedRender rendered;
      {
        // The enclosing braces end this object and the progress scope as soon as finish_style
        // returns, before the palette and the encoding run.
        RenderStarsInstalled stars(std::nullopt);
        // A deep-sky look moves the stage's progress across its third.
        std::optional<RenderProgressScope> moving;
        if (!session.planetary) {
          // The second look, i = 1, moves the progress from 1/3 to 2/3. Planetary jobs go without,
          // since report_finishing_step moves them in fixed points.
          moving.emplace(job, static_cast<float>(i) / 3.0f, static_cast<float>(i + 1) / 3.0f);
        }
        rendered = finish_style(work, kind, style, session.adjustments, session.color_adjustments,
                                session.colour_source, session.measurement, session.sky_weight,
                                session.picture_source, session.learned);
      }
      (void)take_render_notes();
      (void)take_faint_nebula_note();
      // All three styles are rendered, but the result describes one, so tuning and stretch are
      // taken from the active look alone.
      if (style == active) {
        tuning = std::move(rendered.tuning);
        stretch_params = rendered.stretch;
      }
      look = apply_dual_band_palette(session, std::move(rendered.picture));
      // The histogram, and the colour cast the page reads from it, describe
      // the picture shown, after the dual-band palette; with the user's
      // levels set it stays the one the levels were set against.
      if (style == active) {
        histogram = rendered.levels_histograms ? std::move(*rendered.levels_histograms) : channel_histograms(look);
      }
    }
    std::string large, thumb;
    if (session.as_is) {
      // As-is looks are identical copies of the master, so the two sizes are encoded once and the
      // strings reused for the other styles.
      if (i == 0) {
        auto t = exporting::encode_png_data_url(look, thumb_edge);
        if (!t) return encoding_failure(t);
        auto l = exporting::encode_png_data_url(look, full_preview_edge);
        if (!l) return encoding_failure(l);
        as_is_thumb = std::move(*t);
        as_is_large = std::move(*l);
      }
      thumb = as_is_thumb;
      large = as_is_large;
      if (style == active) histogram = channel_histograms(look);
    } else {
      auto t = exporting::encode_png_data_url(look, thumb_edge);
      if (!t) return encoding_failure(t);
      thumb = std::move(*t);
      if (style == active) {
        auto l = exporting::encode_png_data_url(look, full_preview_edge);
        if (!l) return encoding_failure(l);
        large = std::move(*l);
      } else {
        // An inactive look carries its thumbnail in both places, which saves a full-size encoding
        // for each.
        large = thumb;
      }
    }
    previews.push_back(style_preview(style, std::move(large), std::move(thumb)));
    // The look is moved away last, after the encodings and the histogram have read it.
    table[style] = std::move(look);
  }

  // The active look's stars are found before the before picture is made,
  // so that the detection's working planes and the before picture are
  // never held at once beside the looks.
  std::optional<RenderStars> render_stars;
  if (const auto look = table.find(active); look != table.end()) {
    render_stars =
        render_stars_of(look->second, active, session.learned && !is_small_aperture(session));
  }

  report_finishing_step(job, session, kStyles.size());
  // The before picture is made once the looks are done, so that it is not
  // held through their renders.
  ImageBuf before;
  if (session.as_is) {
    before = work.clone();
  } else if (session.before) {
    // A before picture from an earlier run is reused, so it does not shift when the master has
    // since been corrected.
    before = session.before->clone();
  } else {
    const StretchParams p = stretch::fit_stretch(work, false, 0.16f, 0.5f, 0.0f);
    before = stretch::apply_stretch(work, p);
  }
  std::string before_url;
  if (session.as_is) {
    // The before picture of an as-is session is the master itself, just like its looks, so the
    // first preview serves without another encoding.
    before_url = previews.front().data_url;
  } else {
    auto b = exporting::encode_png_data_url(before, full_preview_edge);
    if (!b) return encoding_failure(b);
    before_url = std::move(*b);
  }

  SessionResult result;
  result.session_id = session.analysis.session_id;
  // Per-filter frame counts take precedence over the composed label and the session's own count
  // and method.
  result.frames_stacked = session.per_filter_frames ? *session.per_filter_frames : session.frames_stacked;
  result.stack_method = session.per_filter_frames ? std::string("Per-filter stacks, composed")
                        : composed                ? std::string("Channels composed")
                                                  : session.stack_method;
  result.stack_reason = session.stack_reason;
  result.background_model = background_model;
  result.gradient_amplitude = amplitude;
  result.color_method = "channel composition";
  result.drizzled = false;
  // An as-is session had no render, so it reports no tuning.
  if (!session.as_is) result.tuning = std::move(tuning);
  result.scene = caption;
  result.width = work.width;
  result.height = work.height;
  result.total_exposure_sec = session.analysis.total_exposure_sec;
  result.target = session.analysis.target;
  result.previews = std::move(previews);
  result.before_data_url = std::move(before_url);
  result.active_style = active;
  result.stretch = stretch_params;
  result.histogram = table.contains(active) ? std::move(histogram) : ChannelHistograms{};
  result.log = session.notes;
  result.warnings = session.notes;

  session.before = std::move(before);
  session.render_table = std::move(table);
  // The table now holds these looks, so they are no longer waiting to be made. The loop reads the
  // session's table because the local one has been moved from.
  for (const auto& [style, look] : session.render_table) session.deferred_looks.erase(style);
  session.render_stars = std::move(render_stars);
  session.active_style = active;
  // Copied, not moved, because the same result is also returned to the caller.
  session.result = result;
  {
    std::lock_guard lock(job.status_mutex);
    job.status.progress = 100.0f;
  }
  return result;
}

}  // namespace nightloom::pipeline
