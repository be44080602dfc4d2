// Opening one picture that is already processed as a session without frames
// whose master is the picture itself: a stacked master (FITS, XISF, camera
// raw, a floating-point TIFF, any unknown kind) or an ordinary finished
// picture (8- or 16-bit PNG, TIFF, JPEG; Sun Raster).
//
// A FITS file whose first producing-program keyword (PROGRAM, CREATOR,
// SOFTWARE, ORIGIN, SWCREATE) names a planetary stacking or capture program
// is refused before any pixel is read: such captures are opened as videos.
//
// Origin: 3 (linear data opened as a master) for every kind but the
// ordinary picture kinds (png, tif, tiff, jpg, jpeg, sr, ras, sun), and for
// any TIFF whose samples are 32-bit floats, whatever its channels; 4 (an
// already finished picture) otherwise. Only linear data has its dark
// registration borders trimmed.
//
// Reading:      only the loader reads pixels (within its own size limits);
//               the program check reads the FITS primary header, the float
//               check the TIFF header.
// Determinism:  the trim's sampling, threshold, edge counts and crop run on
//               the shared pool in fixed chunks with integer counts; the
//               result is bit-identical for any thread count.
// Memory:       the loaded master and every 7th luminance sample; no
//               luminance plane is made (each pass works the luminance out
//               from the planes it reads), and the crop moves the kept rows
//               inside the master's own buffer.
// Failures:     the planetary-stack sentence and the loader's sentences,
//               unchanged. A picture too small or too even is not trimmed.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "engine/analysis/target.hpp"
#include "engine/stacking/coverage_crop.hpp"
#include "imagebuf/imagebuf.hpp"
#include "pipeline/session/session.hpp"

namespace nightloom::api {

/// The origin bytes an opened picture gets.
inline constexpr std::uint8_t kOriginLinearMaster = 3;
inline constexpr std::uint8_t kOriginFinishedPicture = 4;

/// The refusal of a planetary stack made by another program.
inline constexpr std::string_view kPlanetaryStackRefusal =
    "This looks like a planetary stack from another program. Nightloom stacks planetary "
    "captures itself. Open the SER or AVI instead and it will grade, align, stack and sharpen "
    "the whole capture. Opening a finished planetary stack is not supported yet.";

/// The session name of a path: its file name without the last extension
/// (a name whose only dot is its first character is kept whole);
/// "Reopened stack" without a file name. Invalid UTF-8 is replaced.
[[nodiscard]] std::string opened_picture_name(const std::string& path);

/// The planetary-stack target when the path is a FITS file whose first
/// present producing-program keyword names a planetary program; none for
/// any other path and for any problem reading the header.
[[nodiscard]] std::optional<Target> recognise_producing_program(const std::string& path);

/// Whether the file is a TIFF (recognised by its first bytes) whose samples
/// are 32-bit IEEE floats. Reads the header only; false for anything that
/// cannot be opened or is not a TIFF.
[[nodiscard]] bool is_float_tiff(const std::string& path);

/// The median (element n/2 of the sorted finite samples, 0 without any) of
/// one column (`vertical`) over rows top..bottom-1, or one row over columns
/// left..right-1, of the rectangle.
[[nodiscard]] float border_line_median(std::span<const float> plane, std::size_t width,
                                       const CropRect& rect, bool vertical, std::uint64_t line);

/// The rectangle `stack::coverage_crop` gives at 0.5 for the dark mask of
/// the plane (1 where the luminance is below `threshold` or not finite),
/// worked out from the dark counts of the edge lines without making the
/// mask.
[[nodiscard]] CropRect dark_mask_crop(std::span<const float> lum, std::size_t width,
                                      std::size_t height, float threshold);

/// The rectangle left once the dark registration borders of a linear
/// picture are peeled off: threshold 0.6 x the median of every 7th finite
/// luminance sample, the coverage crop of the dark mask at 0.5, then at most
/// 16 passes of one-line refinement. The full frame when there are fewer
/// than 257 samples or the threshold is not above 0.
[[nodiscard]] CropRect dark_border_rect(const ImageBuf& image);

/// Cuts every plane of the picture to the rectangle inside its own buffer.
void crop_in_place(ImageBuf& image, const CropRect& rect);

/// Whether a linear picture's dark borders are trimmed as it opens.
enum class BorderTrim { darkBorders, none };

/// Builds the session of an opened picture (not stored; see above). A
/// nightscape opens with `BorderTrim::none`: its dark edge is the landscape,
/// not a registration border.
[[nodiscard]] std::expected<Session, std::string> open_finished_image(const std::string& path,
                                                                      BorderTrim trim = BorderTrim::darkBorders);

}  // namespace nightloom::api
