// The looks of the deep-sky stacking job: small operations around the
// finishing render for a job that renders its three looks itself.
//
// render_job_look     the render with the job's status as stage reporter
//                     (each finishing stage posts its name to the job) and
//                     its progress moved across the look's span;
// render_look_reduced a look on a box-reduced copy (factor L div 800 from
//                     L = 1600 px up), for looks whose full render waits;
// prepare_job_look    a render box-reduced by L div 1600 from 3200 px up,
//                     then given the session's dual-band palette;
// take_faint_lift_note / take_render_notes  the texts a render leaves.
//
// The render-star slot is empty before and after every render and the
// stage reporter is released before returning, also when a render throws.
// None of these changes the session except through the palette step.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>

#include "lib/jobs.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// What a job hands to one look's render.
struct LookInputs {
  const ImageBuf& picture;  ///< the full-size stack
  TargetKind kind = TargetKind::unknown;
  Style style = Style::natural;
  const Adjustments& adjustments;
  const ColorAdjustments& colour;
  std::array<std::uint64_t, 2> colour_source{};
  std::optional<SceneMeasurement> measurement;
  std::span<const float> sky_mask;
  std::uint8_t origin = 0;
  bool learned = false;
};

/// The look inputs of `session` for `picture` and `style`.
[[nodiscard]] LookInputs session_look_inputs(const Session& session, const ImageBuf& picture, Style style);

/// The share of its stage's progress (fractions 0..1) a look's render moves
/// the job across; an empty span leaves the progress where it is.
struct ProgressSpan {
  float from = 0.0f;
  float to = 0.0f;
};

/// The render with the job as its stage reporter, moving the job's progress
/// across `span` as its checkpoints and long steps pass.
[[nodiscard]] FinishedRender render_job_look(const std::shared_ptr<Job>& job, const LookInputs& inputs,
                                             ProgressSpan span = {});

[[nodiscard]] FinishedRender render_look_reduced(const Session& session, const ImageBuf& picture, TargetKind kind,
                                                 Style style, const std::optional<SceneMeasurement>& measurement);

[[nodiscard]] ImageBuf prepare_job_look(Session& session, const ImageBuf& render);

/// Takes this thread's faint-nebula note (the slot is left empty).
[[nodiscard]] std::optional<std::string> take_faint_lift_note();

}  // namespace nightloom::pipeline
