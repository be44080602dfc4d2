/*
 * Runs one render from resolved look to finished picture, passing a single FinishContext through
 * the stages, which change its picture in place. The gates and their order are decided here, while
 * most stage bodies come from the table handed in. Planetary sources leave after restoration
 * through their own ending; the rest go through star_path and then the user's levels, highlight
 * desaturation and colour tools. Flags set early steer later gates, so moving a stage can change
 * what runs after it.
 */
#include "pipeline/finish/finish_style.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/finishing/stretch_kernels.hpp"
#include "lib/machine.hpp"
#include "pipeline/finish/faint_lift_stage.hpp"
#include "pipeline/finish/finishing_stages.hpp"
#include "pipeline/finish/learned_stages.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"

namespace nightloom::pipeline {
namespace {

/// NIGHTLOOM_DIAG_NB_STARS set to "0" switches the narrowband-stars stage off.
bool narrowband_stars_switched_off() {
  const char* v = std::getenv("NIGHTLOOM_DIAG_NB_STARS");
  // Only the exact text 0 counts; a value such as 00 or off leaves the stage on.
  return v != nullptr && std::strcmp(v, "0") == 0;
}

/// NIGHTLOOM_DIAG_STAGE_TIMES present: the wall time since the previous
/// mark of this thread's render, per stage, on stderr, with the process's
/// resident size at the stage's end and its largest resident size so far.
bool stage_times_on() { return std::getenv("NIGHTLOOM_DIAG_STAGE_TIMES") != nullptr; }

// Kept per thread so that renders running side by side do not measure each other's intervals.
thread_local std::chrono::steady_clock::time_point tl_stage_mark;

// An empty label prints nothing and only restarts the interval.
void time_mark(std::string_view label) {
  if (!stage_times_on()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!label.empty()) {
    const double ms = std::chrono::duration<double, std::milli>(now - tl_stage_mark).count();
    const MemoryStatus memory = read_memory_status();
    // A reading the system did not give prints as 0.00.
    const auto gib = [](const std::optional<std::uint64_t>& bytes) {
      return bytes ? static_cast<double>(*bytes) / static_cast<double>(1ull << 30) : 0.0;
    };
    // The label is a string_view and need not end in a null, so its length goes in as the
    // precision.
    std::fprintf(stderr, "stage %-12.*s %8.2f ms  resident %.2f GiB  peak %.2f GiB\n",
                 static_cast<int>(label.size()), label.data(), ms, gib(memory.resident_bytes),
                 gib(memory.peak_resident_bytes));
  }
  // The clock is read again so that the memory query and the printing are not charged to the next
  // stage.
  tl_stage_mark = std::chrono::steady_clock::now();
}

void checkpoint(const ImageBuf& picture, std::string_view label) {
  time_mark(label);
  stage_checkpoint(picture, label);
  // Restarts the interval, so the checkpoint's own work is not counted in the next stage.
  time_mark({});
}

template <class Fn>
void run_if(const Fn& body, FinishContext& ctx) {
  // Calling an empty std::function throws; this test is what lets a slot stay empty.
  if (body) body(ctx);
}

/// A stage that posts its checkpoint whether or not it ran, skippable by name.
template <class Fn>
void skippable_stage(const Fn& body, FinishContext& ctx, bool gate, std::string_view label) {
  if (gate && !stage_skipped(label)) run_if(body, ctx);
  checkpoint(ctx.picture, label);
}

/// A stage that posts its checkpoint only when it ran.
template <class Fn>
void stage_when_run(const Fn& body, FinishContext& ctx, bool gate, std::string_view label) {
  // An empty slot returns before the checkpoint. Skipping by name is not tested here, so a caller
  // that wants it puts it in the gate, as wchroma does.
  if (!gate || !body) return;
  body(ctx);
  checkpoint(ctx.picture, label);
}

// Without a measurement, narrowband and fills are both false, so the picture is handled as
// broadband with open sky around its subject.
void star_path(FinishContext& ctx, const FinishingStages& st) {
  const FinishRequest& rq = ctx.request;
  const std::optional<SceneMeasurement>& m = rq.measurement;
  const bool narrowband = m && m->narrowband;
  const bool fills = m && m->subject_fills_frame;
  const bool milky_way = rq.kind == TargetKind::milkyWay;

  run_if(st.render_stars, ctx);
  checkpoint(ctx.picture, "start");

  skippable_stage(st.star_halos, ctx, ctx.is_colour(), "halo");
  // Both gate themselves: the tightening makes the wide mask whatever its
  // amount, and the detail stage scales its strengths before its test.
  run_if(st.star_tighten, ctx);
  checkpoint(ctx.picture, "tighten");
  run_if(st.detail, ctx);
  checkpoint(ctx.picture, "enhance");
  skippable_stage(st.star_reduce, ctx, ctx.params.star_reduction > 0.0f, "reduce");

  const auto& star_sat = rq.adjustments.star_saturation;
  if (star_sat && *star_sat != 1.0f) run_if(st.star_colour, ctx);
  checkpoint(ctx.picture, "starsat");

  skippable_stage(st.star_green, ctx, !narrowband, "green");

  // A broadband subject that fills the frame is left out, a narrowband one that fills it still
  // runs, and a Milky Way picture never does.
  stage_when_run(st.sky_colour, ctx, !milky_way && (!fills || narrowband), "neutralize");
  // The slot is tested before the call, and the body's own answer decides whether the checkpoint
  // is posted.
  if (!milky_way && !narrowband && st.sky_green && st.sky_green(ctx)) checkpoint(ctx.picture, "skygreen");
  stage_when_run(st.colour_noise, ctx, ctx.learned_restored && !stage_skipped("wchroma"), "wchroma");
  stage_when_run(st.magenta, ctx, narrowband, "magenta");

  if (narrowband && !narrowband_stars_switched_off()) run_if(st.narrowband_stars, ctx);
  checkpoint(ctx.picture, "nbstars");

  saturation_stage(ctx.picture, ctx.params, m);
  checkpoint(ctx.picture, "saturation");
  // Follows saturation because the black point offset is measured on the picture as it then
  // stands.
  black_point_stage(ctx.picture, ctx.params, rq.adjustments);
  checkpoint(ctx.picture, "blackpoint");
  faint_lift_dump(ctx);

  if (m && !stage_skipped("faintlift")) {
    // Narrowband passes only in colour and without ha_in_green: a one-channel narrowband master
    // fails, as does a colour one with ha_in_green set.
    const bool gate = m->small_aperture && !m->subject_fills_frame && !m->single_frame &&
                      (!m->narrowband || (ctx.is_colour() && !m->ha_in_green));
    stage_when_run(st.faint_lift, ctx, gate, "faintlift");
  }
}

}  // namespace

// A 6000 x 4000 picture needs exactly 24,000,000 weights; any other count gives an empty span, so
// stages never index past the end. The span is a view of the request's data, not a copy.
std::span<const float> FinishContext::sky_weight() const noexcept {
  const std::span<const float> w = request.sky_weight;
  return w.size() == picture.plane_size() ? w : std::span<const float>{};
}

FinishedRender finish_style(const FinishRequest& rq, const FinishingStages& st) {
  // Named so that it lasts until the render returns; an unnamed temporary would end on this line.
  const LearnedColourRatioScope colour_ratio(rq.kind == TargetKind::milkyWay);

  time_mark({});
  ResolvedLook look = resolve_look(rq);
  time_mark("stretch");
  // The context holds a reference to the request, which must outlive it. Fields after the star
  // data keep their defaults, so single_frame starts as not_run.
  FinishContext ctx{rq, std::move(look.picture), look.params, std::move(look.tuning), look.stretch, false, {}};
  const std::optional<SceneMeasurement>& m = rq.measurement;
  const bool deep_sky = rq.picture_source < planet_source_first;

  if (m && deep_sky && !m->narrowband && !m->subject_fills_frame) run_if(st.sky_gradient, ctx);
  time_mark("gradient");

  if (m && m->single_frame && !single_frame_switched_off(process_environment()) && rq.learned && deep_sky &&
      st.single_frame) {
    checkpoint(ctx.picture, "pre_single");
    ctx.single_frame = st.single_frame(ctx);
    // Only a passed outcome sets learned_restored here, which later opens the wchroma gate in
    // star_path; after the others the chain goes on without the tilt removal.
    if (ctx.single_frame == SingleFrameOutcome::passed) {
      ctx.learned_restored = true;
      checkpoint(ctx.picture, "single");
      if (!stage_skipped("tilt")) sky_tilt(ctx.picture);
    }
  }

  run_if(st.restoration, ctx);
  time_mark("restoration");

  if (!deep_sky) {
    if (st.planet) {
      st.planet(ctx);
    } else {
      // Without the planet ending the picture still leaves in display range.
      stretch::clamp_unit(ctx.picture.data);
    }
    // The histograms come from the context, since apply_user_levels below is not reached on this
    // path.
    return {std::move(ctx.picture), std::move(ctx.tuning), ctx.stretch, std::move(ctx.levels_histograms)};
  }

  star_path(ctx, st);

  stretch::clamp_unit(ctx.picture.data);
  // Clamped first, so the histograms and the levels curve see samples in range; the histograms are
  // counted before the curve is applied.
  std::optional<ChannelHistograms> histograms = apply_user_levels(ctx.picture, rq.adjustments);
  desaturate_bright(ctx.picture);
  checkpoint(ctx.picture, "desat_hi");
  apply_colour_tools(ctx.picture, rq.colour);
  checkpoint(ctx.picture, "end");
  return {std::move(ctx.picture), std::move(ctx.tuning), ctx.stretch, std::move(histograms)};
}

FinishedRender finish_style(const ImageBuf& picture, TargetKind kind, Style style, const Adjustments& adjustments,
                            const ColorAdjustments& colour, std::array<std::uint64_t, 2> colour_source,
                            const std::optional<SceneMeasurement>& measurement, std::span<const float> sky_weight,
                            std::uint8_t picture_source, bool learned) {
  const FinishRequest rq{picture,       kind,        style,          adjustments, colour,
                         colour_source, measurement, sky_weight,     picture_source, learned};
  // The request stays alive in this frame until the render has returned.
  return finish_style(rq, finishing_stages());
}

}  // namespace nightloom::pipeline
