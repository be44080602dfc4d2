// The second half of a deep-sky stacking run: from the linear stack that
// `stack_linear` leaves in a StackRunState to the balanced, background-
// corrected stack the finishing render starts from.
//
// Steps, in the order a run calls them:
//   finish_linear_stack     the nightscape ground stack and join, the edge
//                           trim and the colour-dot repair;
//   orient_and_keep_before  the camera's orientation, the linear copy, the
//                           stretched before picture and the local
//                           normalisation note;
//   remove_background       fisheye recognition, the gradient measurement
//                           and removal with the nightscape touches
//                           (stage 5);
//   balance_colour          the colour balance and the photometric
//                           calibration (stage 6);
//   touch_sun_and_planets   the Sun's limb, a Moon or planet disc;
//   measure_stack_scene,
//   record_render_choices   what the finishing render reads;
//   deconvolve_stack        Richardson-Lucy or the deblur network;
//   frame_subject           framing applied or suggested, and the scene
//                           measured again when the stack changed.
//
// State:        the finishing half keeps its own record (StackFinish) beside
//               the run's state; both live for one run.
// Errors:       steps answer "cancelled" when the job's cancel flag is seen;
//               nothing else ends the run here (each engine step keeps the
//               picture as it is when it cannot act).
// Determinism:  the same stack, notes and warnings for any thread count.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/analysis/target.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "engine/platesolve/framing.hpp"
#include "engine/platesolve/plate_solution.hpp"
#include "engine/finishing/background.hpp"
#include "engine/nightscape/nightscape.hpp"
#include "imagebuf/imagebuf.hpp"
#include "lib/folders.hpp"
#include "lib/jobs.hpp"
#include "pipeline/stack/process_options.hpp"
#include "pipeline/session/session.hpp"
#include "pipeline/stack/stack_run.hpp"

namespace nightloom::pipeline {

/// What the finishing half keeps besides the run's state.
struct StackFinish {
  ImageBuf linear;                  ///< the linear master, kept for the result and framing
  ImageBuf before;                  ///< the stretched "before" picture
  nightscape::SkyWeightMap sky;     ///< the run's sky weight map (uniform unless a nightscape)
  std::uint64_t fields_joined = 1;  ///< fields in the stack (1: the reference's only)
  std::string background_model;     ///< the model's name, once removed
  float gradient_ratio = 0.0f;
  float colour_residual = 0.0f;
  float gradient_amplitude = 0.0f;
  std::uint64_t gradient_samples = 0;
  bool ground_stacked = false;  ///< the nightscape ground was stacked as taken

  std::string colour_text;                       ///< the colour balance's result text
  std::optional<PhotometricResult> photometric;  ///< when the calibration ran and answered
  /// The plate solution the calibration found, with the size of the stack it
  /// was made for; dropped when a later step crops the stack.
  std::optional<StoredPlateSolution> plate_solution;
  bool planetary_run = false;                    ///< normalised against a Moon or planet disc
  SceneMeasurement scene;
  DeconvolutionReport deconvolution;
  std::optional<FramingReport> framing;
};

/// Whether the job's cancel flag is set (no job: never).
[[nodiscard]] bool run_cancelled(const Job* job) noexcept;
/// The text a cancelled stacking step ends with.
inline constexpr const char* cancelled_text = "cancelled";

// ---- nightscape ground, edge trim, colour dots ------------------------------

/// The ground image: per sample sum / count, NaN where the count is 0.
/// Frames are given already matched; `ground` marks pixels (weight < 0.999).
/// A frame of another size or channel count is skipped; a pixel counts only
/// when every channel of the frame is finite there. Answers the frames used.
struct GroundAccumulator {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;
  std::vector<double> sums;           ///< width x height x channels
  std::vector<std::uint32_t> counts;  ///< width x height
  std::uint64_t frames = 0;

  GroundAccumulator(std::size_t w, std::size_t h, std::size_t c);
  /// Adds u + v x sample over the ground pixels; false (nothing added) when
  /// the frame's shape differs.
  bool add(const ImageBuf& frame, std::span<const float> sky_weights, float offset, float gain);
  [[nodiscard]] ImageBuf image() const;
};

/// The ground gain v = clamp(S0 / S, 0.25, 4) when S > 1e-8, else 1, and
/// offset u = L0 - L v.
struct GroundMatch {
  float offset = 0.0f;
  float gain = 1.0f;
};
[[nodiscard]] GroundMatch ground_match(float level, float spread, float level0, float spread0) noexcept;

/// Cuts `image` to the coverage crop of `mask` (threshold 0.01); the note
/// "Trimmed the frame edge where {reason}: ..." when it cuts, else none.
[[nodiscard]] std::optional<std::string> trim_edges(ImageBuf& image, std::span<const std::uint8_t> mask,
                                                    std::string_view reason);

/// The ground stack and join (not drizzled, with a ground mask), the edge
/// trim (`trimBorder`, absent means on) and the colour-dot repair (not
/// solar). Ends with "cancelled" when the job's flag is seen.
[[nodiscard]] StepOutcome finish_linear_stack(StackRunState& state, StackFinish& finish, const Session& session,
                                              const ProcessOptions& options, const EnvLookup& env, Job* job);

// ---- orientation, before picture, background ---------------------------------

/// The wording of an EXIF orientation code ("as recorded" for codes other than 2..8).
[[nodiscard]] std::string_view orientation_name(std::uint16_t code) noexcept;

/// Why the picture follows the camera's orientation: a lens, a nightscape,
/// a single photo, in that order; none otherwise.
[[nodiscard]] std::optional<std::string_view> orientation_reason(const Session& session, std::uint64_t reference,
                                                                 TargetKind kind);

/// The before picture's black point: the smallest over the channels of
/// m - 2.8 max(s, 1e-7) (m: upper median of every k-th finite sample, s: its
/// MAD sigma).
[[nodiscard]] float before_black_point(const ImageBuf& image);

/// A weight map of ones (share 1) over width x height.
[[nodiscard]] nightscape::SkyWeightMap uniform_weights(std::size_t width, std::size_t height);

/// Whether the target was named from the lens: its source starts with
/// "taken with a" or is "a fisheye image circle".
[[nodiscard]] bool target_from_lens(const std::optional<Target>& target);

/// Whether find_ground's figures describe a fisheye or all-sky image circle.
[[nodiscard]] bool looks_fisheye(const nightscape::GroundSplit& ground) noexcept;

/// Whether a curved fit that left out `rejected` of `rejected + kept`
/// samples as subject is held to a plane (share above 0.4; never for the plane).
[[nodiscard]] bool held_to_plane(background::BackgroundModel model, std::uint64_t rejected,
                                 std::uint64_t kept) noexcept;

/// The relative sky noise of a plane-fitted copy.
[[nodiscard]] float plane_noise_level(const ImageBuf& image);

/// The camera's orientation, the linear copy, the before picture and the
/// local-normalisation note. `kind` is the run's working kind.
void orient_and_keep_before(StackRunState& state, StackFinish& finish, const Session& session,
                            const EnvLookup& env);

/// Fisheye recognition, the gradient measurement and removal with the
/// nightscape touches (stage 5). May set the session's target (fisheye) and
/// keeps the sky weights in the session for the finishing render.
[[nodiscard]] StepOutcome remove_background(StackRunState& state, StackFinish& finish, Session& session,
                                            const ProcessOptions& options, const EnvLookup& env, Job* job);

// ---- colour, photometry, sun and planets, deconvolution, framing ---------------

/// Scales each of the first three planes about its median (the upper median
/// of every 13th finite sample) by its gain, clamped at 0.
void apply_photometric_gains(ImageBuf& image, const std::array<float, 3>& gains);

/// Whether a calibration result is applied (residual below 0.15).
[[nodiscard]] bool photometric_applies(const PhotometricResult& result) noexcept;

/// The notes of a photometric answer (applied or not) or of its failure.
[[nodiscard]] std::vector<std::string> photometric_notes(const std::expected<PhotometricResult, std::string>& answer);

/// The colour balance (stage 6) and, when asked for on a colour stack, the
/// photometric calibration.
[[nodiscard]] StepOutcome balance_colour(StackRunState& state, StackFinish& finish, const Session& session,
                                         const ProcessOptions& options, Job* job);

/// The Sun's limb flattening with its detail sharpening, limb band and solar
/// finishing with the session's palette (White light when it has none), or a
/// Moon or planet stack normalised against its disc with its fine-detail
/// measure (kept in the session unless it holds one already).
void touch_sun_and_planets(StackRunState& state, StackFinish& finish, Session& session,
                           const ProcessOptions& options);

/// Whether the session is a colour planet (working kind Solar system and a
/// colour planet by name or look).
[[nodiscard]] bool is_colour_planet_session(const Session& session, TargetKind kind, const ImageBuf& stack);

/// The scene measurement of the stack with the run's flags.
[[nodiscard]] SceneMeasurement measure_stack_scene(const StackRunState& state, const StackFinish& finish,
                                                   const Session& session);

/// The learned-restoration and dual-band choices the finishing render reads.
void record_render_choices(const StackFinish& finish, Session& session, const ProcessOptions& options,
                           TargetKind kind);

/// The deconvolution (Richardson-Lucy or the deblur network).
[[nodiscard]] StepOutcome deconvolve_stack(StackRunState& state, StackFinish& finish, Session& session,
                                           const ProcessOptions& options, const EnvLookup& env, Job* job);

/// The box the before picture, the linear copy and the sky weights are cut
/// to around a located subject.
[[nodiscard]] framing::SubjectBox framing_crop_box(const framing::SubjectBox& subject, std::size_t width,
                                                   std::size_t height);

/// Framing on the subject, applied or suggested; measures the scene again
/// when the deconvolution or the framing changed the stack.
[[nodiscard]] StepOutcome frame_subject(StackRunState& state, StackFinish& finish, Session& session,
                                        const ProcessOptions& options, Job* job);

}  // namespace nightloom::pipeline
