// Reading FITS files: the first image HDU of a file into an ImageBuf whose
// samples are divided by a white point, with that HDU's own header.
//
// A file is a run of 2880-byte blocks; each HDU is a header of 80-byte cards
// ending with END, then a data unit padded to a block boundary. At most 16
// HDUs are examined. Samples are big-endian (BITPIX 8, 16, 32, 64, -32,
// -64), scaled to BZERO + raw x BSCALE. A one-plane frame whose header names
// a Bayer cell is repaired (hot pixels) and demosaiced to three planes.
//
// Before anything is allocated for pixels, the declared data size (an axis
// product that overflows counts as unlimited) is checked against what is
// left of the file, so a hostile header ends with "file is truncated or
// corrupted" instead of a huge allocation; a sparse file holds any size it
// declares, so the size is then weighed against the memory one picture may
// take (lib/memory_budget). The file is opened without blocking and must be
// a regular file.
//
// Determinism:  conversion and normalisation run on the shared pool over
//               disjoint sample ranges; results do not depend on the thread
//               count. Percentile, maximum and the 16-bit test are sequential.
// Memory:       data unit bytes + 4 bytes per sample during conversion; the
//               demosaic adds the three-plane output.
//
// Failure sentences (FitsError::message):
//   "file could not be opened: {}"   "not a FITS file (missing SIMPLE keyword)"
//   "the file is empty"
//   "the file is {} bytes long, shorter than one FITS block of 2880 bytes, so it is not a FITS file"
//   "the header declares a {w}x{h}[x{p}] picture of {size}, but only {size} of the file follow
//    it: the file is truncated or its header is corrupted"
//   "the header declares a {shape} picture, larger than any file can hold: its header is corrupted"
//   "file is truncated or corrupted" "no 2-D image found in this file"
//   "this file holds a 1-D array of {} values (a profile or a spectrum), not an image"
//   "this is a tile-compressed FITS ({}); Nightloom reads uncompressed FITS, so run
//    `funpack` on it first, or export uncompressed from the capture software"
//   "unsupported BITPIX value {}"    "image has zero size"
//   "3-D cube with {} planes is not supported yet; export single frames"
//   "images with more than 3 axes are not supported"
//   "every value of this image is NaN or infinite, so it holds no picture to read"
//   the memory budget's sentence; the refusal of a path that is not a regular file
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fits/header.hpp"
#include "imagebuf/imagebuf.hpp"
#include "util/failure.hpp"

namespace nightloom::fits {

/// Bytes per FITS block.
inline constexpr std::size_t block_bytes = 2880;
/// HDUs examined before giving up.
inline constexpr std::size_t max_hdus = 16;
/// Blocks a single header may span before it counts as corrupted.
inline constexpr std::size_t max_header_blocks = 257;

struct FitsError {
  enum class Kind : std::uint8_t {
    Io,
    NotFits,
    Truncated,
    NoImage,
    OneDimensional,
    TileCompressed,
    UnsupportedBitpix,
    ZeroSize,
    NoFiniteValues,
    Other
  };
  Kind kind = Kind::Other;
  std::string text;  ///< the user's sentence

  [[nodiscard]] const std::string& message() const noexcept { return text; }
  /// As a Failure: content this reader does not handle (compression,
  /// BITPIX, 1-D arrays, cubes) is Unsupported, everything else (I/O
  /// included: the user named the file) BadInput; the sentence is kept.
  [[nodiscard]] Failure failure() const;

  [[nodiscard]] static FitsError io(std::string_view system_text);
  [[nodiscard]] static FitsError not_fits();
  [[nodiscard]] static FitsError truncated();
  /// A file shorter than one block (Kind::NotFits).
  [[nodiscard]] static FitsError too_short(std::uint64_t file_bytes);
  /// A header whose data unit is larger than what follows it (Kind::Truncated).
  [[nodiscard]] static FitsError data_past_end(const std::vector<std::uint64_t>& axes,
                                               std::uint64_t data_bytes, std::uint64_t remaining);
  [[nodiscard]] static FitsError no_image();
  [[nodiscard]] static FitsError one_dimensional(std::uint64_t values);
  [[nodiscard]] static FitsError tile_compressed(std::string_view detail);
  [[nodiscard]] static FitsError unsupported_bitpix(std::int32_t bitpix);
  [[nodiscard]] static FitsError zero_size();
  /// The data unit is complete but not one of its values is a number.
  [[nodiscard]] static FitsError no_finite_values();
  [[nodiscard]] static FitsError other(std::string sentence);
};

/// Geometry of one HDU.
struct FitsAxes {
  std::vector<std::uint64_t> axes;  ///< NAXIS1..NAXISn, n in 0..8
  std::uint64_t elements = 0;       ///< product of the axes (saturated at the maximum on overflow)
  std::uint64_t data_bytes = 0;     ///< elements x max(|BITPIX| / 8, 1), saturated likewise
  std::int32_t bitpix = 0;
};

struct FitsImage {
  ImageBuf image;
  FitsHeader header;   ///< the header of the HDU read (not merged with the primary)
  float white = 1.0f;  ///< the white point every sample was divided by
};

/// A forward-only buffered reader of one open file (closed on destruction).
class BufferedFile {
 public:
  enum class Status : std::uint8_t { Ok, EndOfFile, Error };

  /// Opens for reading; fails with the system's error text.
  [[nodiscard]] static std::expected<BufferedFile, FitsError> open(const std::string& path,
                                                                   std::size_t buffer_bytes);
  /// Reads from memory (fuzzing, tests).
  [[nodiscard]] static BufferedFile from_memory(std::span<const std::uint8_t> bytes,
                                                std::size_t buffer_bytes);

  BufferedFile(BufferedFile&& other) noexcept;
  BufferedFile& operator=(BufferedFile&& other) noexcept;
  BufferedFile(const BufferedFile&) = delete;
  BufferedFile& operator=(const BufferedFile&) = delete;
  ~BufferedFile();

  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }
  /// Bytes between the current position and the end of the file as its
  /// size was found at opening (0 once past it, e.g. on a pipe).
  [[nodiscard]] std::uint64_t remaining() const noexcept {
    return size_ > position_ ? size_ - position_ : 0;
  }
  /// Reads exactly `out.size()` bytes; EndOfFile when the file ends first.
  [[nodiscard]] Status read_exact(std::span<std::uint8_t> out);
  /// Moves forward; a skip past the end stops at the end (the next read
  /// reports end of file). The buffer is emptied.
  [[nodiscard]] Status skip(std::uint64_t bytes);
  /// The system's text for the last Error.
  [[nodiscard]] const std::string& error_text() const noexcept { return error_; }

 private:
  BufferedFile() = default;
  Status fill();

  int fd_ = -1;
  std::span<const std::uint8_t> memory_;
  bool in_memory_ = false;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;  ///< logical position (bytes consumed)
  std::vector<std::uint8_t> buffer_;
  std::size_t buffer_begin_ = 0, buffer_end_ = 0;
  std::string error_;
};

/// True when the file name's extension is fits, fit, fts or fz (any case).
[[nodiscard]] bool is_fits_path(std::string_view path);

/// Parses one 80-byte card; none for END, commentary and keyword-less cards
/// (`is_end` tells END apart).
[[nodiscard]] std::optional<HeaderCard> parse_card(std::span<const std::uint8_t, 80> card,
                                                   bool& is_end);

/// One HDU header from a block boundary; none at end of file.
[[nodiscard]] std::expected<std::optional<FitsHeader>, FitsError> read_header_block(
    BufferedFile& file);

[[nodiscard]] FitsAxes axes(const FitsHeader& header);

/// BZERO + raw x BSCALE per big-endian sample (double precision, then
/// rounded to float); trailing bytes short of one sample are ignored.
[[nodiscard]] std::expected<std::vector<float>, FitsError> convert_samples(
    std::span<const std::uint8_t> bytes, std::int32_t bitpix, double bzero, double bscale);

/// 4095 or 16383 for 12- and 14-bit data stored in 16-bit words (clipped
/// pixels sit exactly there), else 65535.
[[nodiscard]] float white_point_16bit(std::span<const float> samples);

/// Finite samples divided by `white`; NaN and infinities become 0.
void normalise(std::span<float> samples, float white);

/// Buffers a caller that reads many files keeps between reads: the bytes of
/// the data unit, and the sample array of a picture it has finished with
/// (`recycle`). A read takes the samples back when they are large enough, so
/// a run of same-sized frames touches no fresh memory after the first.
struct FitsReadScratch {
  util::OverwriteVector<std::uint8_t> bytes;
  SampleVector samples;
  /// Hands a finished picture's samples back for the next read.
  void recycle(ImageBuf&& finished) noexcept { samples = std::move(finished.data); }
};

/// The first image HDU (see above). A finite `white_override` above 0
/// replaces the computed white point.
[[nodiscard]] std::expected<FitsImage, FitsError> read_fits(
    const std::string& path, std::optional<float> white_override = std::nullopt);
/// The same, reusing the caller's buffers.
[[nodiscard]] std::expected<FitsImage, FitsError> read_fits(
    const std::string& path, std::optional<float> white_override, FitsReadScratch& scratch);
/// The same from bytes in memory.
[[nodiscard]] std::expected<FitsImage, FitsError> read_fits_bytes(
    std::span<const std::uint8_t> bytes, std::optional<float> white_override = std::nullopt);

/// The header of the HDU read_fits would take, without reading pixels.
[[nodiscard]] std::expected<FitsHeader, FitsError> probe_header(const std::string& path);
[[nodiscard]] std::expected<FitsHeader, FitsError> probe_header_bytes(
    std::span<const std::uint8_t> bytes);

}  // namespace nightloom::fits
