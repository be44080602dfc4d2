// The other fields of a stacking run (frames that point at other parts of
// the sky): each stacked on its own after the reference's field, then all
// field stacks joined by the mosaic stitcher.
//
// Caches:       each field has its own private cache folder
//               "session_{id}_field{n}", removed as soon as the field is
//               integrated (and on every way out).
// Errors:       a field that cannot be stacked only adds its warning; a join
//               that fails keeps the reference's field. Only the job's cancel
//               flag ends the run ("cancelled").
// Stitcher:     passed in; `mosaic_stitcher` by default. Canvas pixels no
//               field covers come back as NaN, and the join cuts the picture
//               to its largest fully covered rectangle.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "engine/mosaic/mosaic.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/stack/stack_finish.hpp"

namespace nightloom::pipeline {

/// One field's stack as the join sees it: its name, the stack with
/// non-finite samples set to 0, its stars, and no world-coordinate solution.
using FieldPanel = mosaic::MosaicPanel;

/// The options the join passes to the stitcher.
struct StitchOptions {
  std::uint64_t min_overlap_stars = 10;
  float feather = 0.12f;
  bool match_levels = true;
  float max_megapixels = 220.0f;
  /// Takes on the joined picture's road once its size (width, height,
  /// channels) is known, before it is made; its sentence fails the join.
  std::function<std::expected<void, std::string>(std::uint64_t, std::uint64_t, std::uint64_t)> take_on;
};

/// A panel the stitcher placed, with its overlap with "Field 1" as the
/// relative transform between them gives it (0..1).
struct PlacedPanel {
  std::string name;
  float reference_overlap = 0.0f;
};

/// What the stitcher made.
struct StitchResult {
  ImageBuf image;
  std::vector<PlacedPanel> placed;
  std::string report;
};

using Stitcher = std::function<std::expected<StitchResult, std::string>(std::span<const FieldPanel>,
                                                                       const StitchOptions&)>;

/// The mosaic stitcher: the stitched picture with every pixel no field
/// covers set to NaN, each placed field with its overlap with "Field 1"
/// (the share of its frame that "Field 1" covers, through the transform
/// between the two), and the report text (log, then warnings, joined by
/// spaces).
[[nodiscard]] std::expected<StitchResult, std::string> mosaic_stitcher(std::span<const FieldPanel> panels,
                                                                       const StitchOptions& options);

/// The share of panel k's frame that panel 0 covers, through the transform
/// between their placements; none when either is not placed.
[[nodiscard]] std::optional<float> reference_overlap(std::span<const mosaic::PanelPlacement> placements,
                                                     std::span<const FieldPanel> panels, std::uint64_t k);

/// The panel of a field's stack: a copy with non-finite samples set to 0
/// and the stars of its luminance.
[[nodiscard]] FieldPanel field_panel(std::string name, const ImageBuf& stack);

/// "{name}: {stacked} of {frames} frames stacked{, n could not be aligned}."
[[nodiscard]] std::string field_stacked_note(std::string_view name, std::uint64_t stacked, std::uint64_t frames,
                                             std::uint64_t failures);

/// "{name} ({frames} frames) could not be stacked: {reason}."
[[nodiscard]] std::string field_failed_warning(std::string_view name, std::uint64_t frames, std::string_view reason);

/// "{n} frame{s} of the other fields could not be registered and {was/were} excluded automatically."
[[nodiscard]] std::string unregistered_fields_warning(std::uint64_t count);

/// "The other field{s} share{s} no stars with the reference's field, ..."
[[nodiscard]] std::string no_shared_stars_warning(std::uint64_t other_fields);

/// One stacked other field.
struct FieldStack {
  std::string name;
  ImageBuf image;
  std::uint64_t stacked = 0;
  std::uint64_t members = 0;  ///< without the field's reference
  std::uint64_t field_index = 0;  ///< index into the run's other fields
};

/// Stacks every other field of the run on its own (stage 4 each); the
/// returned stacks are those that succeeded, in field order.
[[nodiscard]] std::expected<std::vector<FieldStack>, std::string> stack_other_fields(
    StackRunState& state, const Session& session, const ProcessOptions& options, const StackMachine& machine,
    Job* job);

/// What joining the fields into a picture of width x height x channels
/// holds on its way: the canvas and its weights beside the fields' stacks
/// (`fields_bytes`), then the finishing of the joined picture with
/// `full_looks` looks rendered in full, whichever is more.
[[nodiscard]] std::uint64_t join_road_bytes(std::uint64_t width, std::uint64_t height, std::uint64_t channels,
                                            std::uint64_t fields_bytes, std::uint64_t full_looks);

/// Joins the run's stack ("Field 1") with the stacked fields through the
/// stitcher; the joined picture replaces the run's stack when it succeeds.
/// The join takes on its road (join_road_bytes) in what the job may take
/// once the joined picture's size is known, the looks deferred as `machine`
/// decides; a join that does not fit fails, and the reference's field is
/// kept with the warning that says why.
void join_fields(StackRunState& state, StackFinish& finish, const Session& session,
                 std::vector<FieldStack> fields, const Stitcher& stitcher, const StackMachine& machine);

/// Every step of the finishing half in order, after `stack_linear`: the
/// ground, trim and colour dots; the other fields and their join; the
/// orientation and before picture; the background; colour and photometry;
/// the Sun and planet touches; the scene measurement and the render
/// choices; the deconvolution; the framing. Ends at the first error.
[[nodiscard]] StepOutcome finish_stack(StackRunState& state, StackFinish& finish, Session& session,
                                       const ProcessOptions& options, const StackMachine& machine, Job* job,
                                       const Stitcher& stitcher = mosaic_stitcher);

}  // namespace nightloom::pipeline
