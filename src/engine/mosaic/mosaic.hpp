// Mosaics: joining separately processed pictures of neighbouring parts of the
// sky (panels) into one picture.
//
// `match_pair` finds the transform between two panels by a fixed cascade
// (world-coordinate solutions, whole-panel star matches, edge strips);
// `stitch` matches every pair, places the panels breadth-first on the
// reference panel's grid, refines the placements against every neighbour,
// sizes the canvas within a megapixel budget, matches levels and blends the
// panels with a feathered weight. `overlap_with_first`, `blank_uncovered`,
// `collect_placements` and `relative_transform` serve the join of the fields
// of a multi-field stacking run.
//
// Coordinates: pixel-index units, x right, y down, the centre of the first
// pixel at (0, 0). A canvas pixel k = y*W + x samples the panels at
// (x + 0.5, y + 0.5) mapped into panel pixels.
// Input:        panels of one channel count (1 or 3), values nominally 0..1;
//               non-finite samples give no contribution where they are read.
// Output:       a W x H picture of the panels' channel count, values 0..1.
// Determinism:  pairs matched in parallel and gathered in pair order; each
//               panel adds into the rows of its bounding box in row bands,
//               panels in placement order, so every canvas sum is formed in
//               the same order for any thread count (bit-identical results).
// Memory:       the only canvas-sized buffers are the weighted sums
//               (W*H*C floats, normalised in place into the output) and the
//               weights (W*H floats); their size is checked against the
//               machine's free memory before they are allocated.
// Failures:     the input sentences of `stitch` and the memory sentence;
//               nothing else ends a stitch.
// Diagnostics:  NIGHTLOOM_MOSAIC_DEBUG (any value) prints timing lines on
//               the standard error stream.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/registration/affine.hpp"
#include "engine/stars/stars.hpp"
#include "imagebuf/frame_meta.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::mosaic {

/// One panel: a finished picture with its stars (brightest first) and,
/// when its file had one, its world-coordinate solution.
struct MosaicPanel {
  std::string name;
  ImageBuf image;
  std::optional<Wcs> wcs;
  std::vector<stars::StarRecord> stars;
};

/// Panels i < j and the transform taking panel j's pixels into panel i's.
struct PanelMatch {
  std::size_t i = 0;
  std::size_t j = 0;
  AffineTransform transform;
};

struct MosaicOptions {
  std::uint64_t min_overlap_stars = 10;  ///< smallest matched star count that joins two panels
  float feather = 0.12f;                 ///< ramp width, fraction of a panel's shorter side (0..0.45)
  bool match_levels = true;              ///< bring each panel's level to the canvas
  float max_megapixels = 220.0f;         ///< largest canvas before it is shrunk
};

/// Where one panel went. `transform` maps panel pixels to output canvas
/// pixels as (m00, m01, m10, m11, tx, ty).
struct PanelPlacement {
  std::uint64_t index = 0;
  std::string name;
  float x = 0;  ///< panel origin on the canvas before any shrinking
  float y = 0;
  float rotation_deg = 0;
  std::array<float, 6> transform{1, 0, 0, 1, 0, 0};
  std::vector<std::uint64_t> neighbours;
  bool placed = false;
};

struct MosaicResult {
  ImageBuf image;
  std::vector<std::string> log;
  std::vector<std::string> warnings;
  std::vector<PanelPlacement> placements;  ///< placed panels in placement order, then the others
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::uint64_t panels_placed = 0;
  std::uint64_t panels_total = 0;
  std::uint64_t orphan_groups = 0;
};

/// What `stitch` asks of the machine; tests hand in their own.
struct StitchEnvironment {
  /// Memory the machine still has free, or none when unknown (not checked).
  std::function<std::optional<std::uint64_t>()> free_memory_bytes;
  /// Called once the canvas's size is known, before it is made, with its
  /// width, height and channels: a sentence stops the stitch with it (the
  /// caller takes on what the canvas and its own work on it will hold).
  std::function<std::expected<void, std::string>(std::uint64_t, std::uint64_t, std::uint64_t)> take_on_canvas;
  /// The debug switch (NIGHTLOOM_MOSAIC_DEBUG present).
  std::optional<bool> debug;
  /// Where debug lines go; the standard error stream when empty.
  std::function<void(const std::string&)> debug_sink;

  /// Reads the real machine and environment.
  [[nodiscard]] static StitchEnvironment system();
};

// ------------------------------------------------------------ matching

/// Strips of a panel's stars: 0 left (x < 0.4 w), 1 right (x > 0.6 w),
/// 2 top (y < 0.4 h), 3 bottom (y > 0.6 h), in star-list order.
[[nodiscard]] std::vector<stars::StarRecord> edge_strip_stars(const MosaicPanel& panel, int strip);

/// The share of panel i's frame [0, wi] x [0, hi] that the bounding box of
/// panel j's corners mapped by `j_to_i` covers (single precision, 0 when empty).
[[nodiscard]] float overlap_fraction(const AffineTransform& j_to_i, std::size_t wj, std::size_t hj,
                                     std::size_t wi, std::size_t hi);

/// The transform between two panels' world-coordinate solutions (j's pixels
/// into i's), or none when either has none, panel i's cd matrix is singular
/// (|det| < 1e-18), a corner maps to a non-finite point or the fit fails.
/// The difference in right ascension is taken the short way round, within
/// (-180, 180] degrees, so panels either side of 0h lie side by side.
[[nodiscard]] std::optional<AffineTransform> wcs_transform(const MosaicPanel& pi, const MosaicPanel& pj);

/// The transform joining panels i < j, or none. Debug lines go to `sink`
/// when `debug` is set.
[[nodiscard]] std::optional<PanelMatch> match_pair(std::span<const MosaicPanel> panels, std::size_t i,
                                                   std::size_t j, std::uint64_t min_overlap_stars, bool debug,
                                                   const std::function<void(const std::string&)>& sink = {});

// ----------------------------------------------------------- stitching

/// Joins the panels. Fails with "A mosaic needs at least two panels.",
/// "No panels to stitch.", "The panels are a mix of colour and monochrome.
/// Process them the same way first.", "These panels do not overlap. ..."
/// and "The mosaic would need {:.1} GB of memory. Lower the largest mosaic
/// size.".
[[nodiscard]] std::expected<MosaicResult, std::string> stitch(std::span<const MosaicPanel> panels,
                                                              const MosaicOptions& options,
                                                              const StitchEnvironment& environment);
[[nodiscard]] std::expected<MosaicResult, std::string> stitch(std::span<const MosaicPanel> panels,
                                                              const MosaicOptions& options);

/// One placed panel as the canvas sees it: the canvas-to-panel transform,
/// the feather width, the level added to its samples and the canvas rows
/// and columns [row_begin, row_end) x [col_begin, col_end) its footprint
/// can reach.
struct CanvasLayer {
  const ImageBuf* image = nullptr;
  AffineTransform inverse;
  float feather_px = 0.0f;
  float level = 0.0f;
  std::size_t row_begin = 0;
  std::size_t row_end = 0;
  std::size_t col_begin = 0;
  std::size_t col_end = 0;
};

/// The layer's weight and levelled samples (up to three planes) at canvas
/// pixel (x, y). False when the pixel centre maps outside [0, w-1] x
/// [0, h-1], when the feathered weight is at most 1e-4, or when any plane's
/// sample is not finite: such a pixel takes nothing from this panel.
[[nodiscard]] bool layer_sample(const CanvasLayer& layer, std::size_t x, std::size_t y, float& weight,
                                std::array<float, 3>& value);

/// The blended canvas: each pixel is the weighted mean of the layers that
/// reach it, summed in layer order, clamped to 0..1; 0 where the total
/// weight is at most 1e-4. `covered` counts the pixels above that weight.
struct BlendedCanvas {
  ImageBuf image;
  std::size_t covered = 0;
};
[[nodiscard]] BlendedCanvas blend_canvas(std::span<const CanvasLayer> layers, std::size_t width,
                                         std::size_t height, std::size_t channels);

/// The median star residual, canvas size and coverage lines as one text:
/// the log, then the warnings, joined by spaces.
[[nodiscard]] std::string report_text(const MosaicResult& result);

// ------------------------------------------------- multi-field joining

/// The output-canvas transform of a placement as an AffineTransform.
[[nodiscard]] AffineTransform placement_transform(const PanelPlacement& placement);

/// The placed panels' placements, in placement order.
[[nodiscard]] std::vector<PanelPlacement> collect_placements(const MosaicResult& result);

/// Panel k's pixels into panel 0's pixels, or none when either panel is
/// unplaced or absent, or either placement has |det| < 1e-12.
[[nodiscard]] std::optional<AffineTransform> relative_transform(std::span<const PanelPlacement> placements,
                                                                std::uint64_t k);

/// The share of panel k's frame covered by panel 0's, or none when either
/// is not placed or panel k's placement is degenerate.
[[nodiscard]] std::optional<float> overlap_with_first(std::span<const PanelPlacement> placements,
                                                      std::span<const MosaicPanel> panels, std::uint64_t k);

/// One flag per canvas pixel of [begin, end): whether any recorded panel
/// (inverse transform, width, height) covers the pixel's centre.
struct CoverageSource {
  AffineTransform inverse;
  std::size_t width = 0;
  std::size_t height = 0;
};
void coverage_mask(std::size_t width, std::span<const CoverageSource> sources, std::size_t begin,
                   std::size_t end, std::span<std::uint8_t> flags);

/// Sets every plane to NaN where no placed panel covers the canvas pixel.
void blank_uncovered(ImageBuf& image, std::span<const PanelPlacement> placements,
                     std::span<const MosaicPanel> panels);

}  // namespace nightloom::mosaic
