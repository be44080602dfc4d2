// The processing choices of one create_image run, read once from the
// command's `options` argument before any job exists and then passed by
// reference, unchanged, to every step of the stacking run.
//
// Every field may be absent; absent always means that the field's reader
// decides automatically or keeps its usual behaviour (`photometric` is the
// one plain boolean: absent is false).
//
// JSON forms:
//   - object: keys matched exactly, unknown keys ignored (a key given twice
//     is refused by the strict parser before the reader sees the value);
//   - array of at most 16 values in field order, missing tail values absent;
//   - null or missing: every field absent.
// Enumerations take null, one of their names, or an object with exactly one
// key that is a name and whose value is null. `drizzle` takes null, an
// object of `scale` and `pixfrac` (each defaulting on its own), or an array
// [scale, pixfrac] of at most two numbers.
//
// Failures: the whole argument is refused with the command boundary's
// sentence "invalid args `options` for command `create_image`: {why}",
// `why` worded as the JSON reader words it; no partial record is returned.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/analysis/target.hpp"
#include "engine/finishing/background.hpp"
#include "engine/finishing/finishing_records.hpp"
#include "engine/narrowband/dualband.hpp"
#include "engine/solar/solar_palette.hpp"
#include "engine/analysis/palettes.hpp"
#include "util/json.hpp"

namespace nightloom {

/// Combination methods; the codes are the combination kernel's method codes.
enum class StackMethod : std::uint8_t { average = 0, median = 1, sigmaClip = 2, winsorizedSigmaClip = 3, linearFitClip = 4 };


}  // namespace nightloom

namespace nightloom::pipeline {

/// An asked-for drizzle; the drizzle step clamps both values.
struct DrizzleOptions {
  float scale = 2.0f;
  float pixfrac = 0.7f;

  friend bool operator==(const DrizzleOptions&, const DrizzleOptions&) = default;
};

/// What a job holds beside one run of the stacking driver that it makes
/// after another (a filter of a multi-filter session, its retry, the filter
/// finished alone), and what its road holds after that run.
struct RunBeside {
  /// What the session keeps of the job's run before this one while this one
  /// works, at the size that run's master has.
  std::uint64_t kept_bytes = 0;
  /// The job's road once this run has made its master at width x height:
  /// the runs still to come beside this one's results, then what ends the
  /// job (the composition and its colour finishing). Empty: nothing after.
  std::function<std::uint64_t(std::uint64_t width, std::uint64_t height)> after;
};

/// The record, fields in their declared order (the array form's order).
struct ProcessOptions {
  std::optional<Style> style;
  std::optional<StackMethod> stack_method;
  std::optional<background::BackgroundModel> background_model;
  std::optional<DrizzleOptions> drizzle;
  bool photometric = false;
  std::optional<SolarPalette> solar_palette;
  std::optional<bool> protect_foreground;
  std::optional<bool> frame_subject;
  std::optional<std::uint64_t> reference_frame;
  std::optional<bool> trim_border;
  std::optional<TargetKind> target_kind;
  std::optional<bool> streaming;
  std::optional<Palette> palette;
  std::optional<DualBandPalette> dual_band_palette;
  std::optional<bool> deconvolve;
  std::optional<bool> learned;
  /// Never read from JSON: set by the multi-filter run, whose channels align
  /// to one shared reference that need not be one of the channel's frames.
  /// Without it a `reference_frame` outside the selection is ignored.
  bool shared_reference = false;
  /// Never read from JSON: set by a job that runs the driver more than once,
  /// so that a drizzle or a join the run decides on by itself takes on its
  /// road beside what the job holds. None: the run is the job's only one.
  std::shared_ptr<const RunBeside> beside;

  friend bool operator==(const ProcessOptions&, const ProcessOptions&) = default;
};

/// Fields in the array form.
inline constexpr std::size_t process_options_fields = 16;

/// Reads the `options` argument (null pointer: missing). Fails with
/// "invalid args `options` for command `create_image`: {why}".
[[nodiscard]] std::expected<ProcessOptions, std::string> read_process_options(const Json* options);

/// The reader's own description of a bad value (the `why` above).
[[nodiscard]] std::expected<ProcessOptions, std::string> read_process_options_value(const Json& options);

}  // namespace nightloom::pipeline
