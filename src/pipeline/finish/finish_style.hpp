// The finishing chain: turns the linear stacked master of a session (or a
// reduced copy) into the finished picture of one look. It resolves the
// look against the scene and the user's adjustments, stretches, restores,
// repairs stars and colour, lifts faint nebulosity and applies the user's
// levels and colour tools, in a fixed order of named stages. Every stage
// ends at a checkpoint (`stage_checkpoint`) that names it to the job the
// user watches and serves the diagnostics.
//
// Stages are slots. The chain decides, for every stage, whether its gate
// holds and which checkpoint it posts; the stage body comes from a
// FinishingStages table. A slot left empty changes nothing, and posts its
// checkpoint only where a stage left out by its gate would post one. The
// production table is `finishing_stages()`; tests pass their own.
//
// Input:        FinishRequest (the render's arguments), read only.
// Output:       FinishedRender: the finished picture (same size and channel
//               count as the input, samples in 0..1), the tuning (with a
//               measurement), the fitted stretch and, when the user set
//               levels, the per-channel histograms taken just before them.
//               Never fails.
// Threads:      runs on the caller's thread, per-pixel passes on the pool;
//               the per-thread slots (render_slots.hpp, the stage reporter,
//               the shadow clip factor) belong to the calling thread.
// Determinism:  bit-identical for any thread count.
// Memory:       the working picture and a few planes of the same size.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "engine/stars/stars.hpp"
#include "pipeline/finish/resolve_look.hpp"
#include "pipeline/finish/tone_kernels.hpp"

namespace nightloom::pipeline {

/// The result of one render.
struct FinishedRender {
  ImageBuf picture;
  std::optional<StyleTuning> tuning;
  StretchParams stretch;
  std::optional<ChannelHistograms> levels_histograms;  ///< only when the user set levels
};

/// The stars and star masks the star path makes for the later stages.
struct StarWork {
  std::vector<stars::StarRecord> stars;        ///< the render's stars
  std::vector<stars::StarRecord> large_stars;  ///< big, bright stars (colour pictures only)
  std::vector<stars::StarRecord> halo_stars;   ///< the large stars limited by the sky weight
  std::vector<float> narrow_mask;              ///< per pixel; empty when not made
  std::vector<float> wide_mask;                ///< per pixel; empty when not made
  std::span<const float> weight;  ///< the request's sky weight; empty (1 everywhere) without one
  bool masks_made_here = false;                ///< the narrow mask was made in this render
};

/// How the single-frame restoration ended.
enum class SingleFrameOutcome : std::uint8_t {
  not_run,        ///< its own gates left it out
  model_missing,  ///< its model did not load; the picture is unchanged
  set_aside,      ///< it ran but was refused; the picture is the plain finish
  passed,         ///< it changed the picture and passed its guard
};

/// What a stage reads and changes: the request, the working picture, the
/// resolved look and the star data.
struct FinishContext {
  const FinishRequest& request;
  ImageBuf picture;
  StyleParams params;
  std::optional<StyleTuning> tuning;
  StretchParams stretch;
  /// Set when the single-frame restoration or the learned pass changed the picture.
  bool learned_restored = false;
  StarWork stars;
  /// How the single-frame restoration ended in this render.
  SingleFrameOutcome single_frame = SingleFrameOutcome::not_run;
  /// The plain finish of the single-frame restoration carried the learned
  /// pass (a general U-Net was there); meaningful after set_aside/passed.
  bool plain_finish_learned = false;
  /// The planet path's histograms taken just before the user's levels.
  std::optional<ChannelHistograms> levels_histograms;

  /// The request's sky weight when it holds one value per pixel; empty otherwise.
  [[nodiscard]] std::span<const float> sky_weight() const noexcept;
  [[nodiscard]] bool is_colour() const noexcept { return picture.channels >= 3; }
};


/// The stage bodies of the chain. The chain tests each stage's gate; a
/// body runs only when its gate holds and does its own finer tests.
struct FinishingStages {
  using Stage = std::function<void(FinishContext&)>;
  /// A stage whose checkpoint is posted only when it found work to do.
  using FindingStage = std::function<bool(FinishContext&)>;

  Stage sky_gradient;   ///< sky colour gradient and edge step
  std::function<SingleFrameOutcome(FinishContext&)> single_frame;
  Stage restoration;    ///< learned pass, learned denoiser, wavelet denoise, single-pixel repair
  Stage planet;         ///< planet touches and planet ending (picture-source 4 and above)
  Stage render_stars;   ///< the render's stars and masks ("start")
  Stage star_halos;     ///< "halo"
  Stage star_tighten;   ///< "tighten": always called (it also makes the wide mask); gates itself
  Stage detail;         ///< "enhance": always called (it scales the strengths first); gates itself
  Stage star_reduce;    ///< "reduce"
  Stage star_colour;    ///< "starsat"
  Stage star_green;     ///< "green"
  Stage sky_colour;     ///< "neutralize"
  FindingStage sky_green;  ///< "skygreen": true when there was a green excess to remove
  Stage colour_noise;   ///< "wchroma"
  Stage magenta;        ///< "magenta"
  Stage narrowband_stars;  ///< "nbstars"
  Stage faint_lift;     ///< "faintlift"
};

/// The stage bodies built so far.
[[nodiscard]] const FinishingStages& finishing_stages();

/// The render with the production stages.
[[nodiscard]] FinishedRender finish_style(const ImageBuf& picture, TargetKind kind, Style style,
                                          const Adjustments& adjustments, const ColorAdjustments& colour,
                                          std::array<std::uint64_t, 2> colour_source,
                                          const std::optional<SceneMeasurement>& measurement,
                                          std::span<const float> sky_weight, std::uint8_t picture_source,
                                          bool learned);

/// The render with the given stage bodies.
[[nodiscard]] FinishedRender finish_style(const FinishRequest& request, const FinishingStages& stages);

}  // namespace nightloom::pipeline
