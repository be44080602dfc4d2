/*
 * Turns a session's state into the arguments of finish_style and renders either the given picture
 * under a job or a reduced copy. Both roads end in render_inputs, but only the job road installs
 * progress and stage reporting. The inputs borrow the picture, adjustments and sky mask, so their
 * owners must outlive the render.
 */
#include "pipeline/finish/job_looks.hpp"

#include <algorithm>
#include <utility>

#include "pipeline/finish/dual_band_palette.hpp"
#include "pipeline/finish/reduced_copies.hpp"
#include "pipeline/finish/render_guards.hpp"
#include "pipeline/finish/render_progress.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"

namespace nightloom::pipeline {

namespace {

FinishedRender render_inputs(const LookInputs& in) {
  // A named local, so the empty star slot stays installed until finish_style has returned or
  // thrown.
  RenderStarsInstalled stars(std::nullopt);
  return finish_style(in.picture, in.kind, in.style, in.adjustments, in.colour, in.colour_source, in.measurement,
                      in.sky_mask, in.origin, in.learned);
}

}  // namespace

LookInputs session_look_inputs(const Session& session, const ImageBuf& picture, Style style) {
  return LookInputs{picture,
                    session.analysis.target ? session.analysis.target->kind : TargetKind::unknown,
                    style,
                    session.adjustments,
                    session.color_adjustments,
                    session.colour_source,
                    session.measurement,
                    session.sky_weight,
                    session.picture_source,
                    session.learned};
}

FinishedRender render_job_look(const std::shared_ptr<Job>& job, const LookInputs& inputs, ProgressSpan span) {
  // Declared outside the if so that the progress scope lasts through the render; a null job gets
  // none.
  std::optional<RenderProgressScope> moving;
  if (job) moving.emplace(*job, span.from, span.to);
  StageReporterScope reporter(job);
  return render_inputs(inputs);
}

FinishedRender render_look_reduced(const Session& session, const ImageBuf& picture, TargetKind kind, Style style,
                                   const std::optional<SceneMeasurement>& measurement) {
  const std::size_t longer = std::max(picture.width, picture.height);
  ImageBuf copy;
  std::vector<float> sky;
  if (longer >= 1600) {
    // Whole-number division: 1600 gives 2, 2399 still gives 2 (about 1200 px left), 4000 gives 5
    // (800 px).
    const std::uint64_t f = longer / 800;
    copy = downscale_box(picture, f);
    // The same factor as the picture keeps mask and copy aligned.
    sky = downscale_mask(session.sky_weight, picture.width, picture.height, f);
  } else {
    copy = picture.clone();
    sky = session.sky_weight;
  }
  LookInputs in = session_look_inputs(session, copy, style);
  // The caller's kind and measurement replace the session's; the adjustments stay the session's.
  in.kind = kind;
  in.measurement = measurement;
  in.sky_mask = sky;
  return render_inputs(in);
}

ImageBuf prepare_job_look(Session& session, const ImageBuf& render) {
  const std::size_t longer = std::max(render.width, render.height);
  // At 5000 px the factor is 3, leaving about 1667 px.
  ImageBuf copy = longer >= 3200 ? downscale_box(render, longer / 1600) : render.clone();
  return apply_dual_band_palette(session, std::move(copy));
}

std::optional<std::string> take_faint_lift_note() { return take_faint_nebula_note(); }

}  // namespace nightloom::pipeline
