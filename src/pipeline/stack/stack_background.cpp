// The camera's orientation, the before picture and the background step of a
// stacking run.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/export/encode_image.hpp"
#include "engine/finishing/scene_measurement.hpp"
#include "engine/finishing/stretch.hpp"
#include "engine/nightscape/horizon.hpp"
#include "engine/nightscape/lens_falloff.hpp"
#include "imagebuf/orientation.hpp"
#include "imagebuf/stats.hpp"
#include "pipeline/finish/render_stars.hpp"
#include "pipeline/finish/tone_kernels.hpp"
#include "pipeline/stack/sky_rules.hpp"
#include "pipeline/stack/stack_finish.hpp"
#include "util/parallel.hpp"

namespace nightloom::pipeline {

namespace {

// A mean sky weight at or above this counts as a frame without ground. The mask choice and the
// ground test in the background step both compare against it, so the mask is dropped when the step
// takes the frame as all sky.
constexpr float all_sky = 0.999f;

constexpr const char* no_foreground_warning =
    "These frames were processed as a nightscape, but there is no foreground in them: every part of the frame is "
    "sky. If this is a telescope field rather than a landscape photograph, process it as Deep sky instead: the "
    "nightscape settings hold the gradient model to a plane and leave the framing alone, which on a telescope "
    "field can leave the corners uneven.";

// Only the presence of the variable counts, not its value, so "0" switches a diagnostic on as
// well. An empty lookup function reads as unset.
bool env_set(const EnvLookup& env, std::string_view name) { return env && env(name).has_value(); }

std::string diag_optional(const auto& value) {
  if (!value) return "none";
  return fmt::format("{}", *value);
}

// NIGHTLOOM_SAVE_PREBG: the stack before the gradient removal, for
// comparing fits by hand; written through a ".part" name, errors ignored.
void save_prebg(const ImageBuf& stack, const EnvLookup& env) {
  if (!env) return;
  const auto folder = env("NIGHTLOOM_SAVE_PREBG");
  if (!folder || folder->empty()) return;
  const std::filesystem::path target = std::filesystem::path(*folder) / "prebg.fits";
  const std::filesystem::path part = std::filesystem::path(*folder) / "prebg.fits.part";
  exporting::EncodeOptions options;
  options.format = ExportFormat::fits;
  options.quality = 100;
  std::error_code ec;
  if (exporting::encode_image(stack, part.string(), options, {})) {
    std::filesystem::rename(part, target, ec);
  }
  // This also runs after a failed encode, when ec is still clear, so the exists test is what finds
  // a partial file left behind.
  if (ec || std::filesystem::exists(part, ec)) std::filesystem::remove(part, ec);
}

// An empty span means "no mask" to the fit and to the colour measurement. Otherwise the result is
// a view into the map's own weights, so the map must outlive it and must not be reassigned while
// it is in use.
std::span<const float> map_or_none(const nightscape::SkyWeightMap& map) {
  if (map.mean >= all_sky) return {};
  return map.weights;
}

}  // namespace

bool run_cancelled(const Job* job) noexcept { return job != nullptr && job->is_cancelled(); }

// Takes EXIF orientation values and words them to follow "The camera recorded the frames". The
// upright value 1 and values outside the standard share the default text.
std::string_view orientation_name(std::uint16_t code) noexcept {
  switch (code) {
    case 2: return "mirrored left to right";
    case 3: return "upside down";
    case 4: return "mirrored top to bottom";
    case 5: return "turned a quarter clockwise and mirrored";
    case 6: return "turned a quarter clockwise";
    case 7: return "turned a quarter anticlockwise and mirrored";
    case 8: return "turned a quarter anticlockwise";
    default: return "as recorded";
  }
}

// Returns the first ground that holds for trusting the orientation tag, and the caller turns the
// picture only when there is one. A reference index past the end skips the lens test, but the
// other two still apply.
std::optional<std::string_view> orientation_reason(const Session& session, std::uint64_t reference,
                                                   TargetKind kind) {
  const auto& frames = session.analysis.frames;
  if (reference < frames.size() && frames[reference].meta.lens_focal_mm) return "a lens was on the camera";
  if (kind == TargetKind::milkyWay) return "the session is a nightscape";
  if (frames.size() == 1) return "it is a single photo";
  return std::nullopt;
}

// Takes the lowest of the channels' points at median minus 2.8 sigma, so that a brighter channel
// does not set a black point that cuts into a darker one. With medians 0.10 and 0.08 and a sigma
// of 0.01 in both, the points are 0.072 and 0.052, and 0.052 is returned.
float before_black_point(const ImageBuf& image) {
  float black = std::numeric_limits<float>::infinity();
  const std::size_t n = image.plane_size();
  if (n == 0) return 0.0f;
  const std::size_t k = std::max<std::size_t>(n / 200000, 1);
  std::vector<float> values;
  values.reserve(n / k + 1);
  for (std::size_t c = 0; c < image.channels; ++c) {
    values.clear();
    const auto plane = image.plane(c);
    for (std::size_t i = 0; i < n; i += k) {
      if (std::isfinite(plane[i])) values.push_back(plane[i]);
    }
    if (values.empty()) continue;
    std::vector<float> work = values;
    const float m = stats::upper_median(work);
    const float s = stats::mad_sigma(values, m);
    black = std::min(black, m - 2.8f * std::max(s, 1e-7f));
  }
  // The starting infinity survives when no channel holds a finite sample, and 0 is returned in its
  // place.
  return std::isfinite(black) ? black : 0.0f;
}

// Stands for a frame that is sky throughout: its mean of 1 lies above the all-sky limit, so no
// mask is derived from it.
nightscape::SkyWeightMap uniform_weights(std::size_t width, std::size_t height) {
  nightscape::SkyWeightMap map;
  map.weights.assign(width * height, 1.0f);
  map.width = width;
  map.height = height;
  map.mean = 1.0f;
  return map;
}

// Matches on the wording of the source text. The fisheye wording is the one the background step
// writes when it recognises an image circle, so the two strings must change together. A match
// holds back the warning about a missing foreground.
bool target_from_lens(const std::optional<Target>& target) {
  if (!target) return false;
  return target->source.starts_with("taken with a") || target->source == "a fisheye image circle";
}

// Every bound must hold at once, and the limits themselves pass. The corner intrusion is bounded
// on both sides, so a frame with hardly any dark corner area fails just as one with too much does.
bool looks_fisheye(const nightscape::GroundSplit& g) noexcept {
  return g.measured && g.dark_corners >= 2 && g.sky_fraction >= 0.4f && g.corner_intrusion >= 0.01f &&
         g.corner_intrusion <= 0.5f && g.circle_misfit <= 0.03f;
}

// A plane has nothing simpler to fall back to, so it is excluded first. Otherwise more than 40%
// rejected is needed: 41 of 100 holds the fit to a plane, 40 of 100 does not. With both counts at
// zero the divisor becomes 1 and the share 0.
bool held_to_plane(background::BackgroundModel model, std::uint64_t rejected, std::uint64_t kept) noexcept {
  if (model == background::BackgroundModel::linear) return false;
  const double total = static_cast<double>(std::max<std::uint64_t>(rejected + kept, 1));
  return static_cast<double>(rejected) / total > 0.4;
}

// Measures the noise after a plane has been taken out, on the fitted copy, leaving the input as it
// was. This costs a whole gradient fit, so callers should test cheaper conditions first.
float plane_noise_level(const ImageBuf& image) {
  const auto fitted = background::remove_gradient(image, background::BackgroundModel::linear);
  return autotune::measure_scene(fitted.image).relative_noise;
}

void orient_and_keep_before(StackRunState& state, StackFinish& finish, const Session& session,
                            const EnvLookup& env) {
  const auto& frames = session.analysis.frames;
  const std::optional<std::uint16_t> tag =
      state.reference < frames.size() ? frames[state.reference].meta.orientation : std::nullopt;
  const auto reason = orientation_reason(session, state.reference, state.kind);
  if (env_set(env, "NIGHTLOOM_DIAG_STATS")) {
    const std::optional<double> lens =
        state.reference < frames.size() ? frames[state.reference].meta.lens_focal_mm : std::nullopt;
    std::fprintf(stderr, "%s\n",
                 fmt::format("orientation: tag {}, held {}, lens {}, target {}, frames {}", diag_optional(tag),
                             diag_optional(reason), diag_optional(lens), target_kind_name(state.kind),
                             frames.size())
                     .c_str());
  }
  if (tag && reason) {
    if (auto turned = imagebuf::apply_exif_orientation(state.stack, *tag)) {
      state.stack = std::move(*turned);
      state.log.push_back(fmt::format("The camera recorded the frames {}, so the picture was turned to match ({} x {}): {}.",
                                      orientation_name(*tag), state.stack.width, state.stack.height, *reason));
    }
  }
  // Both kept pictures are taken after the turn, so they share the stack's width, height and
  // orientation. Cloning before it would leave the linear copy lying differently from the final
  // result.
  finish.linear = state.stack.clone();
  const float black = before_black_point(state.stack);
  const StretchParams params = stretch::fit_stretch(state.stack, true, 0.1f, 0.5f, black);
  finish.before = stretch::apply_stretch(state.stack, params);
  if (state.book.ln_count > 0) {
    state.log.push_back(fmt::format(
        "Matched the background shape of {} frames to the reference before integrating; the sky gradient moved "
        "during the session.",
        state.book.ln_count));
  }
}

// Chooses a surface, fits it and moves the corrected picture into state.stack at the end. For a
// nightscape it also restores the sky tint and the ground before that move. The picture must
// already be turned, because the sky weights kept here are indexed by its pixels. Cancellation is
// tested once the work is done, so a "cancelled" result can come back with the stack already
// replaced.
StepOutcome remove_background(StackRunState& state, StackFinish& finish, Session& session,
                              const ProcessOptions& options, const EnvLookup& env, Job* job) {
  enter_stage(state, job, JobStage::background);
  if (job) set_job_progress(*job, 0.0f);
  ImageBuf& stack = state.stack;

  // The search runs only while the session has no target, so a known one is not overridden. Both
  // the session's target and state.kind are set: the kind selects the nightscape path below, and
  // the target's source text silences the foreground warning.
  if (!session.analysis.target) {
    const nightscape::GroundSplit ground = nightscape::find_ground(stack);
    if (looks_fisheye(ground)) {
      state.log.push_back(fmt::format(
          "Recognised as a fisheye or all-sky frame: the stars sit inside a round image with empty dark corners "
          "({} of 4). Processed as a nightscape.",
          ground.dark_corners));
      session.analysis.target = Target{"milkyway", "Milky Way", TargetKind::milkyWay, 0.6f,
                                       "a fisheye image circle", std::nullopt};
      state.kind = TargetKind::milkyWay;
    }
  }
  // Set before the solar return, so that this exit also leaves a weight map of the stack's size.
  finish.sky = uniform_weights(stack.width, stack.height);
  if (state.kind == TargetKind::sun) {
    state.log.push_back("Solar frame: no background gradient was modelled, because there is no sky in it.");
    if (job) set_job_progress(*job, 1.0f);
    if (run_cancelled(job)) return std::unexpected(std::string("cancelled"));
    return {};
  }
  const bool nightscape_run = state.kind == TargetKind::milkyWay;

  const background::SkyGradient gradient = background::assess_gradient(stack);
  background::BackgroundModel surface = gradient.suggestion;
  finish.gradient_ratio = gradient.gradient;
  finish.colour_residual = gradient.colour_residual;
  state.log.push_back(fmt::format(
      "Sky gradient: {:.1f}% of the sky level peak to peak, colour residual of a plane {:.2f}%: {} surface chosen.",
      gradient.gradient * 100.0f, gradient.colour_residual * 100.0f, background::model_name(surface)));
  // The noise measurement stands last because it runs a fit of its own; the two cheap tests spare
  // it for other sessions. A residual of 0.02 against a noise of 0.01 switches to the quadratic
  // surface, while equal values keep the plane.
  if (surface == background::BackgroundModel::linear && is_small_aperture(session) &&
      gradient.colour_residual > plane_noise_level(stack)) {
    state.log.push_back(fmt::format(
        "Small-aperture session: the plane's colour residual ({:.2f}% of the sky) stands above the sky noise, so a "
        "quadratic surface is used instead.",
        gradient.colour_residual * 100.0f));
    surface = background::BackgroundModel::quadratic;
  }

  // An option that is not given counts as yes. Without this map the uniform one stays, and the
  // frame is handled as all sky.
  if (nightscape_run && options.protect_foreground.value_or(true)) finish.sky = nightscape::sky_weight_map(stack);
  const bool ground_in_frame = finish.sky.mean < all_sky;

  // The variable must be exactly "1" here, unlike the diagnostic one. Flats or a master flat rule
  // the step out, and so does ground in the frame.
  if (nightscape_run && !ground_in_frame && session.calibration_sets.flats.empty() &&
      !session.calibration_sets.master_flat && env && env("NIGHTLOOM_VIGNETTE") == std::optional<std::string>("1")) {
    const nightscape::LensFalloff falloff = nightscape::flatten_lens_falloff(stack);
    if (falloff.applied) {
      state.log.push_back(fmt::format(
          "The lens darkened the corners to {:.0f}% of the centre and there were no flat frames, so the fall-off "
          "was measured ring by ring from the centre and divided out.",
          falloff.corner_level * 100.0f));
    }
  }

  background::BackgroundModel model = surface;
  // A model asked for by the caller skips the plane rule, even for a nightscape. The check on
  // rejected samples further down still applies to it.
  if (options.background_model) {
    model = *options.background_model;
  } else {
    model = static_cast<background::BackgroundModel>(
        force_plane_gradient(nightscape_run, static_cast<std::uint8_t>(surface), state.log, finish.fields_joined,
                             session, stack));
  }
  save_prebg(stack, env);

  const bool colour = stack.channels >= 3;
  const std::span<const float> mask = map_or_none(finish.sky);
  std::array<float, 3> offsets_before{};
  // Uses the same mask as the measurement after the removal, so the difference between the two
  // comes from the removal and not from a different choice of pixels.
  if (colour && nightscape_run) offsets_before = sky_colour_offsets(stack, mask);
  background::GradientRemoval removal = background::remove_gradient(stack, model, mask);
  if (held_to_plane(model, removal.rejected, removal.samples)) {
    {
      // The share is taken from the first fit, because the refit below replaces its counts. With
      // 600 rejected and 400 kept the log says 60%.
      const double share = static_cast<double>(removal.rejected) /
                           static_cast<double>(std::max<std::uint64_t>(removal.rejected + removal.samples, 1));
      state.log.push_back(fmt::format(
          "The gradient fit rejected {:.0f}% of the frame as subject rather than sky, so the gradient was held to a "
          "plane. A curved surface through that little sky would follow the nebula and subtract it.",
          share * 100.0));
      // The second fit starts again from the untouched stack, so nothing is subtracted twice. It
      // replaces the whole result, and the amplitude and sample count reported later are those of
      // the plane.
      removal = background::remove_gradient(stack, background::BackgroundModel::linear, mask);
    }
  }

  if (nightscape_run) {
    if (colour) {
      const std::array<float, 3> after = sky_colour_offsets(removal.image, mask);
      if (env_set(env, "NIGHTLOOM_DIAG_STATS")) {
        std::fprintf(stderr, "%s\n",
                     fmt::format("nightscape sky tint: before [{}, {}, {}] after [{}, {}, {}]", offsets_before[0],
                                 offsets_before[1], offsets_before[2], after[0], after[1], after[2])
                         .c_str());
      }
      const std::size_t n = removal.image.plane_size();
      for (std::size_t c = 0; c < 3; ++c) {
        // If red stood 0.02 above the luminance before and 0.005 after, 0.015 is added back. Each
        // set of offsets sums to about zero under the luminance weights, so the additions bring
        // back the tint without moving the sky's luminance.
        const float add = offsets_before[c] - after[c];
        auto plane = removal.image.plane_mut(c);
        par::for_chunks(n, 65536, [&](std::size_t lo, std::size_t hi) {
          // With ground in the frame the addition is scaled by the sky weight: a pixel of weight
          // 0.5 gets half of it and one of weight 0 none, which avoids a hard colour edge along
          // the horizon.
          for (std::size_t i = lo; i < hi; ++i) plane[i] += ground_in_frame ? add * finish.sky.weights[i] : add;
        });
      }
      state.log.push_back(fmt::format(
          "Nightscape: the sky's own colour was kept through the gradient removal (R-G {:+.4f}, B-G {:+.4f} on the "
          "stack).",
          offsets_before[0] - offsets_before[1], offsets_before[2] - offsets_before[1]));
    }
    if (!ground_in_frame && !target_from_lens(session.analysis.target)) {
      state.warnings.push_back(no_foreground_warning);
    }
    // An all-sky nightscape stores an empty list, which clears weights left by an earlier run.
    session.sky_weight = ground_in_frame ? finish.sky.weights : std::vector<float>{};
    if (ground_in_frame) {
      state.log.push_back(fmt::format(
          "{:.0f}% of the frame is sky. The gradient was removed from that and the foreground left as it was.",
          finish.sky.mean * 100.0f));
      // The stack still holds the picture from before the removal and supplies the foreground
      // here, so it must not be overwritten until the move below.
      blend_by_weight(removal.image, stack, finish.sky.weights);
      const nightscape::HorizonColour horizon = nightscape::remove_horizon_colour(removal.image, finish.sky);
      if (horizon.applied) {
        state.log.push_back(fmt::format(
            "Nightscape: took the light-pollution colour off the sky along the horizon (up to {:.2f}% of the sky "
            "level).",
            horizon.largest * 100.0f));
      }
    }
  }
  // Reports the model carried by the result, not the one requested, since the fit may have been
  // held to a plane.
  finish.background_model = std::string(background::model_name(removal.model));
  finish.gradient_amplitude = removal.amplitude;
  finish.gradient_samples = removal.samples;
  state.log.push_back(fmt::format("Removed a {} gradient of amplitude {:.4f} from {} background samples.",
                                  background::model_name(removal.model), removal.amplitude, removal.samples));
  stack = std::move(removal.image);
  if (job) set_job_progress(*job, 1.0f);
  if (run_cancelled(job)) return std::unexpected(std::string("cancelled"));
  return {};
}

}  // namespace nightloom::pipeline
