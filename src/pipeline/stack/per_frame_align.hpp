// Per-frame alignment: one selected light frame turned into an image on the
// reference's pixel grid, ready to be levelled and combined.
//
// The frame's transform comes from the first method that applies: the solar
// disc (a solar stack: the frame is shifted so that its disc centre lands on
// the reference's), the registration table (the driver's star-pattern
// verdict for the frame), or, when star registration refused the frame and
// the stack allows it, whole-frame correlation. The frame is then blanked
// below a nightscape's horizon (when its sky weights fit it), warped onto
// the reference's grid and locally normalised against the reference.
//
// Input:        an AlignContext built once per stack and shared read-only
//               by every frame (the counters excepted).
// Output:       AlignedFrame, or the sentence why the frame could not be
//               aligned: "no solar disc was found in this frame", the
//               registration's AlignError sentence, "{}; by whole-frame
//               correlation, {}", or the frame preparation's own sentence.
// Concurrency:  many frames at once on the shared pool; the counters take
//               atomic additions only. Each call owns the frame it loads.
// Memory:       one loaded frame and its warped copy per call; a frame is
//               loaded once (a refused frame that may not be correlated is
//               never loaded).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/registration/register.hpp"
#include "engine/solar/solar_disc.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/stack/frame_preparation.hpp"

namespace nightloom::pipeline {

/// The registration pass's verdict for one frame.
struct RegistrationEntry {
  enum class State : std::uint8_t { absent, matched, refused };
  State state = State::absent;
  AffineTransform transform;  ///< matched: frame -> reference
  reg::AlignError error;      ///< refused: why

  [[nodiscard]] static RegistrationEntry matched(const AffineTransform& t) { return {State::matched, t, {}}; }
  [[nodiscard]] static RegistrationEntry refused(const reg::AlignError& e) { return {State::refused, {}, e}; }
};

/// What every frame of one stack is aligned with. Built by the driver;
/// shared read-only by the per-frame workers except for the four counters.
struct AlignContext {
  /// A solar stack's reference disc centre; absent in any other stack.
  std::optional<solar::DiscCentre> solar;
  PreparationContext preparation;
  std::uint64_t out_width = 0;
  std::uint64_t out_height = 0;
  /// One entry per session frame index.
  std::vector<RegistrationEntry> registration;
  bool correlation_allowed = false;
  /// Expected turn of a frame in degrees, by session frame index.
  std::map<std::uint64_t, float> rotation_hints;
  ImageBuf reference;
  std::vector<stars::StarRecord> reference_stars;
  /// Per session frame index.
  std::vector<std::vector<stars::StarRecord>> frame_stars;
  std::atomic<std::uint64_t> correlation_count{0};
  std::atomic<std::uint64_t> load_us{0};
  std::atomic<std::uint64_t> warp_us{0};
  std::atomic<std::uint64_t> normalisation_us{0};
  /// Sky weights (1 sky, 0 ground) of a nightscape whose foreground is
  /// protected, sky_width x sky_height; set through set_sky_weights.
  std::optional<std::vector<float>> sky_weights;
  std::uint64_t sky_width = 0;
  std::uint64_t sky_height = 0;
  /// The reference with its ground blanked; present exactly when the sky
  /// weights are.
  std::optional<ImageBuf> masked_reference;

  /// Installs the sky weight plane and the masked reference copy (its ground
  /// blanked on every plane when the weights have the reference's size).
  void set_sky_weights(std::vector<float> weights, std::uint64_t width, std::uint64_t height);
};

/// A frame on the reference's grid.
struct AlignedFrame {
  ImageBuf image;  ///< out_width x out_height x the frame's channels
  AffineTransform transform;
  bool ln_applied = false;  ///< local normalisation changed the image
  /// The frame's spread (as level_and_spread measures it) before the warp:
  /// resampling smooths a frame's noise by up to a third at half-pixel
  /// shifts, so the spread of `image` would not compare with the unwarped
  /// reference's. 0 when not measured.
  float spread_before_warp = 0.0f;
};

/// Sentences of this step.
inline constexpr const char* no_solar_disc_message = "no solar disc was found in this frame";
inline constexpr const char* no_pattern_message = "no matching star pattern found";

/// Aligns session frame `index` (which must be below the registration
/// table's size) to the reference.
[[nodiscard]] std::expected<AlignedFrame, std::string> per_frame_align(AlignContext& context,
                                                                      std::uint64_t index);

/// The registration table: for each frame of `frames` (session indices below
/// frame_stars.size()), in parallel, the star match against the reference
/// stars with the scale window 0.85..1.18. Entries of frames not listed stay
/// absent; the table has frame_stars.size() entries.
[[nodiscard]] std::vector<RegistrationEntry> registration_table(
    std::span<const stars::StarRecord> reference_stars,
    std::span<const std::vector<stars::StarRecord>> frame_stars, std::span<const std::uint64_t> frames);

}  // namespace nightloom::pipeline
