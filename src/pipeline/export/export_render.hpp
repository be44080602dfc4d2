// One picture of a session to one file: the finished look (with the page's
// labels, the watermark and the solar caption drawn into one working copy)
// or the stacked master, handed to the encoder with the session's FITS
// facts; a linear stacked master asked for as TIFF is written as 32-bit
// float samples.
//
// Labels: the drawing unit u = max(max(W, H) / 900, 0.35); stroke
// sw = max(1.1 u, 1); markers are rings (circles, or ellipses when both
// minorRadius and angleDeg are given) of at least 6 u (grid records keep
// their radius, opacity 0.35 and get no label), blended towards white at
// 0.85 x coverage; labels at 13 u in the label font, a dark outline then
// white text, above the marker, else below it, else at the top, or inside a
// marker taller than 3.5 label sizes. A record holding a value that is not
// finite or beyond +-1e7 px draws nothing; every scan box is clipped to the
// picture before its pixels are visited.
//
// Files: every file is written under a part name and renamed when complete,
// so a failure (a full disk included) keeps an earlier file at the path and
// leaves no part file. The float TIFF that does not reach 12 x W x H bytes
// answers "The TIFF was only partly written. The usual cause is a full disk.
// Nothing was saved.".
//
// Refused before anything is allocated: an enlargement whose longer side
// would pass 65535 px, or whose converted picture would need more than the
// export memory budget.
//
// Threads: the caller holds the session's lock; conversions, glyph
// rasterising and the drawing (band by band) run on the shared pool. Output bytes do not depend
// on the thread count.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/export/encode_image.hpp"
#include "engine/export/export_records.hpp"
#include "engine/watermark/text.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::pipeline {

/// The drawing constants of the labels for a W x H picture.
struct AnnotationStyle {
  float unit = 0;          ///< u
  float stroke = 0;        ///< sw
  float half_stroke = 0;   ///< hs
  float min_radius = 0;    ///< 6 u
  float text_size = 0;     ///< t = 13 u
  float gap = 0;           ///< 4 u
  float inset = 0;         ///< p = max(0.15 t, 1)
  float outline = 0;       ///< o = max(t / 11, 1)
};
[[nodiscard]] AnnotationStyle annotation_style(std::size_t width, std::size_t height);

/// Where one label goes (what `draw_annotations` draws); none for grid
/// records, blank labels and records that draw nothing.
struct LabelPlacement {
  float left = 0;
  float baseline = 0;
  float width = 0;
};
[[nodiscard]] std::optional<LabelPlacement> place_label(const Annotation& a, std::size_t width,
                                                        std::size_t height);

/// Draws every record into `picture`, in list order.
void draw_annotations(ImageBuf& picture, std::span<const Annotation> annotations);

/// The pixels `draw_annotations` may change, in drawing order: each drawn
/// record's ring scan box (clipped to the picture) and the glyph boxes of
/// its label (which may reach past the picture's edges).
[[nodiscard]] std::vector<watermark::PixelBox> annotation_boxes(std::span<const Annotation> annotations,
                                                               std::size_t width, std::size_t height);

/// The working copy of an export: `picture` with the records, then the
/// watermark, then the caption drawn in, copied and drawn band by band on
/// the pool (the same bits as a copy followed by draw_annotations and
/// draw_mark_into for each mark).
[[nodiscard]] ImageBuf drawn_copy(const ImageBuf& picture, std::span<const Annotation> annotations,
                                  const std::optional<Mark>& watermark, const std::optional<Mark>& caption);

/// The FITS facts of a session's export. `object_from_frames`: without a
/// target, fall back to the first frame's OBJECT (the layer exports don't).
[[nodiscard]] exporting::FitsHeaderFacts export_fits_facts(const Session& session, bool object_from_frames = true);

/// The longest side an exported picture may have.
inline constexpr std::uint32_t kMaxExportSide = 65535;
/// Bytes an export may set aside for its converted picture: half the
/// machine's memory.
[[nodiscard]] std::uint64_t export_memory_budget();
/// Refuses, before anything is allocated, an output size past the side
/// limit or `budget_bytes`.
[[nodiscard]] std::expected<void, std::string> check_output_size(std::uint32_t width, std::uint32_t height,
                                                                 const exporting::EncodeOptions& options,
                                                                 std::uint64_t budget_bytes);

/// The interleaved 32-bit float RGB TIFF of a linear picture (max(v, 0),
/// non-finite as 0, no resizing).
[[nodiscard]] std::expected<void, std::string> write_float_tiff(const ImageBuf& picture, const std::string& path);

/// The export of one picture of `session` (see the top of this file).
[[nodiscard]] std::expected<void, std::string> render_export(
    Session& session, Style style, bool stacked, const std::string& path, const exporting::EncodeOptions& options,
    const std::optional<Mark>& watermark, const std::optional<Mark>& caption,
    const std::optional<std::vector<Annotation>>& annotations);

}  // namespace nightloom::pipeline
