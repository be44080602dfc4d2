/*
 * Writes one picture to a path as FITS, JPEG, PNG or TIFF, resized on request for the last three.
 * encode_image makes the folders, settles the output size and hands rows of 8-bit or 16-bit
 * samples to the writer of the format. Those writers each fill a PartFile and end in finish(), so
 * an early return leaves it uncommitted. A picture that is refused gives bad input; trouble with
 * the file gives an internal failure.
 */
#include "engine/export/encode_image.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/export/convert.hpp"
#include "engine/export/jpeg_writer.hpp"
#include "engine/export/part_file.hpp"
#include "engine/export/png_writer.hpp"
#include "engine/export/resample_rgb.hpp"
#include "engine/export/srgb_icc.hpp"
#include "engine/export/tiff_writer.hpp"

namespace nightloom::exporting {

namespace {

/// Buffer of the PNG and TIFF writers.
constexpr std::size_t file_buffer_bytes = 8192;

/// An enlargement may not produce more pixels than this (6.4 GB as 16-bit
/// RGB): a wild upscale factor is refused instead of exhausting memory.
constexpr std::uint64_t max_output_pixels = std::uint64_t{1} << 30;

double round_half_away(double v) { return std::round(v); }

Failure system_failure(std::string text) { return Failure::internal(std::move(text)); }

// Takes the picture by value, so one already at the target size is moved back out without copying
// its samples.
template <class Sample>
RgbImage<Sample> scaled(RgbImage<Sample> image, OutputSize size) {
  if (size.width == image.width && size.height == image.height) return image;
  auto out = RgbImage<Sample>::for_overwrite(size.width, size.height);
  resample_lanczos3(image.view(), image.width, image.height, 3, out.view_mut(), out.width, out.height);
  return out;
}

// Closing comes first so that an error it reports stops the commit. write_tiff arrives here with
// the file already closed, so close() has to accept a second call.
Result<void> finish(PartFile& file) {
  if (auto closed = file.close(); !closed) return fail(system_failure(closed.error()));
  if (auto done = file.commit(); !done) return fail(system_failure(done.error()));
  return {};
}

Result<void> write_tiff(const RgbRows<std::uint16_t>& rows, const std::string& path) {
  auto file = PartFile::create(path, file_buffer_bytes);
  if (!file) return fail(system_failure(file.error()));
  const TiffPixels pixels{rows.width, rows.height, {}, {}, &rows};
  const std::uint64_t needed = tiff_pixel_bytes(pixels);
  auto written = write_tiff_rgb(*file, pixels, srgb_icc());
  if (!written && file->ok()) return fail(Failure::bad_input(written.error()));  // refused before writing
  // Keeps a write error for later instead of returning it, because the size check below has the
  // first say.
  std::expected<void, std::string> closed = written ? file->close() : std::unexpected(written.error());
  // Whatever went wrong while writing, the bytes that reached the disk tell
  // whether the picture is complete.
  auto on_disk = file->size_on_disk();
  if (!on_disk) return fail(system_failure(on_disk.error()));
  // Tested ahead of the stored error, so a short file gets the sentence about disk space rather
  // than the system's own.
  if (*on_disk < needed) {
    file->discard();
    return fail(Failure::internal(tiff_partly_written(*on_disk, needed)));
  }
  if (!closed) return fail(system_failure(closed.error()));
  return finish(*file);
}

Result<void> write_png(const RgbRows<std::uint16_t>& image, const std::string& path) {
  auto file = PartFile::create(path, file_buffer_bytes);
  if (!file) return fail(system_failure(file.error()));
  if (auto r = write_png_rgb16(*file, image, srgb_icc()); !r) {
    // A write error inside the encoder is the system's sentence; anything
    // else is the encoder's refusal of the picture.
    return fail(file->ok() ? Failure::bad_input(r.error()) : system_failure(r.error()));
  }
  return finish(*file);
}

Result<void> write_jpeg(const RgbRows<std::uint8_t>& rows, std::uint8_t quality, const std::string& path) {
  auto file = PartFile::create(path, 0);
  if (!file) return fail(system_failure(file.error()));
  // The encoder sees only this callback, not the file, so an error it returns is taken as a
  // refusal of the picture.
  auto r = encode_jpeg(rows, quality, srgb_icc(),
                       [&](const std::uint8_t* p, std::size_t n) { file->write(p, n); });
  if (!r) return fail(Failure::bad_input(r.error()));  // the part file is removed with `file`
  return finish(*file);
}

}  // namespace

// Both sides share one factor, which keeps the proportions up to rounding. The limit replaces the
// upscale instead of multiplying it: 6000 x 4000 with upscale 2 and max_edge 3000 would reach
// 12000, so s becomes 3000 / 6000 and the result is 3000 x 2000.
OutputSize encoded_size(std::uint32_t width, std::uint32_t height, const EncodeOptions& options) {
  OutputSize size{width, height};
  if (width == 0 || height == 0) return size;  // the codec refuses the picture
  double s = 1.0;
  // Upscale can only enlarge; NaN, infinity and factors up to 1 leave s at 1. Shrinking comes from
  // max_edge alone.
  if (options.upscale && std::isfinite(*options.upscale) && *options.upscale > 1.0f) s = *options.upscale;
  const double longer = std::max(width, height);
  if (options.max_edge && round_half_away(s * longer) > static_cast<double>(*options.max_edge)) {
    s = static_cast<double>(*options.max_edge) / longer;
  }
  if (std::fabs(s - 1.0) < 1e-9) return size;
  const auto side = [&](std::uint32_t n) {
    // A thin side never vanishes: 10000 x 3 limited to 100 gives 0.03 for the short side, which is
    // raised to 1. The upper cap is needed because converting a double beyond the 32-bit range is
    // undefined.
    const double v = std::max(round_half_away(s * n), 1.0);
    return v >= 4294967295.0 ? std::uint32_t{4294967295u} : static_cast<std::uint32_t>(v);
  };
  return {side(width), side(height)};
}

// MB here means 1048576 bytes, rounded to whole numbers, so a file that is only a few bytes short
// can show the same figure twice.
std::string tiff_partly_written(std::uint64_t written_bytes, std::uint64_t needed_bytes) {
  return fmt::format(
      "The TIFF was only partly written ({:.0f} MB of the {:.0f} MB it needs). The usual cause is a full "
      "disk. Nothing was saved. Free some space and export again, or choose PNG or JPEG, which are "
      "smaller.",
      static_cast<double>(written_bytes) / 1048576.0, static_cast<double>(needed_bytes) / 1048576.0);
}

Result<void> encode_image(const ImageBuf& image, const std::string& path, const EncodeOptions& options,
                          const FitsHeaderFacts& facts) {
  if (auto made = make_parent_folders(path); !made) return fail(system_failure(std::move(made.error())));
  // FITS leaves before any sizing, so the upscale, edge limit and quality options have no effect
  // on it.
  if (options.format == ExportFormat::fits) return write_fits(path, image, facts);

  const OutputSize size = encoded_size(static_cast<std::uint32_t>(image.width),
                                       static_cast<std::uint32_t>(image.height), options);
  // The second test limits the refusal to enlargements: a 40000 x 30000 picture passes at its own
  // size, while 20000 x 15000 doubled to the same size is refused. The products are taken in 64
  // bits because two 32-bit sides can overflow 32.
  if (std::uint64_t{size.width} * size.height > max_output_pixels &&
      std::uint64_t{size.width} * size.height > std::uint64_t{image.width} * image.height) {
    return fail(Failure::bad_input(fmt::format(
        "The enlarged picture would be too large to export ({} x {} pixels).", size.width, size.height)));
  }
  // At the picture's own size the encoders convert rows as they go; a
  // resized picture is converted whole first and resampled on its integer
  // samples.
  const bool same_size = size.width == image.width && size.height == image.height;
  if (options.format == ExportFormat::jpeg) {
    if (same_size) return write_jpeg(rgb8_rows(image), options.quality, path);
    // The rows refer to these samples without owning them, so the picture needs a name that lives
    // until write_jpeg returns.
    const Rgb8Image rgb = scaled(to_rgb8(image), size);
    return write_jpeg(rows_of(rgb), options.quality, path);
  }
  // JPEG and FITS have already returned, so whatever is not PNG is written as TIFF.
  const auto write16 = [&](const RgbRows<std::uint16_t>& rows) {
    return options.format == ExportFormat::png ? write_png(rows, path) : write_tiff(rows, path);
  };
  if (same_size) return write16(rgb16_rows(image));
  const Rgb16Image rgb = scaled(to_rgb16(image), size);
  return write16(rows_of(rgb));
}

}  // namespace nightloom::exporting
