#include "xisf/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/raw/bayer.hpp"
#include "lib/memory_budget.hpp"
#include "xisf/meta.hpp"

namespace nightloom::xisf {

namespace {

std::pair<double, double> normalisation(const XmlElement& image, XisfSampleFormat format) {
  switch (format.value) {
    case XisfSampleFormat::UInt8:
      return {0.0, 255.0};
    case XisfSampleFormat::UInt16:
      return {0.0, 65535.0};
    case XisfSampleFormat::UInt32:
      return {0.0, 4294967295.0};
    case XisfSampleFormat::UInt64:
      return {0.0, 18446744073709551616.0};
    case XisfSampleFormat::Float32:
    case XisfSampleFormat::Float64:
      break;
  }
  if (const auto b = attribute(image, "bounds")) {
    if (const auto pair = parse_bounds(*b)) return *pair;
  }
  return {0.0, 1.0};
}

/// Whether plain (uncompressed) data at `location` can hold `expected`
/// bytes: an attachment inside the file and that long, or Base64 text long
/// enough. A sparse file passes; only what passes is weighed for memory.
bool could_hold(const std::filesystem::path& path, const XisfDataLocation& location,
                std::uint64_t expected) {
  if (const auto* text = std::get_if<XisfTextBlock>(&location))
    return text->text.size() / 4 * 3 + 3 >= expected;
  const auto& at = std::get<XisfAttachment>(location);
  std::error_code ec;
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  return !ec && at.size >= expected && at.position <= size && at.size <= size - at.position;
}

}  // namespace

std::expected<XisfImage, XisfError> read_xisf(const std::filesystem::path& path) {
  auto text = read_signature(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto root = parse_xml(*text);
  if (!root) return std::unexpected(XisfError::malformed(std::move(root.error())));
  text->clear();
  text->shrink_to_fit();
  const XmlElement* image = find_image_element(*root);
  if (!image) return std::unexpected(XisfError::no_image());
  const auto geometry = parse_geometry(*image);
  if (!geometry) return std::unexpected(geometry.error());
  const auto format = parse_sample_format(*image);
  if (!format) return std::unexpected(format.error());
  const auto [w, h, c] = *geometry;
  constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t bytes_per_sample = sample_size(*format);
  if (h > max64 / w || c > max64 / (w * h) || bytes_per_sample > max64 / (w * h * c)) {
    return std::unexpected(
        XisfError::malformed(fmt::format("geometry {}x{}x{} overflows", w, h, c)));
  }
  const std::uint64_t expected = w * h * c * bytes_per_sample;
  auto location = parse_location(*image);
  if (!location) return std::unexpected(std::move(location.error()));
  const auto compression = parse_compression(*image);
  // The declared geometry is weighed against the memory one picture may
  // take before the data block is read (or inflated: then both the packed
  // and the unpacked bytes are held for a while). Plain data that the file
  // cannot hold is reported as cut short by the block reader instead.
  // (read_data_block refuses plain data the file cannot hold before it
  // allocates for the pixels, so that case is left to it.)
  if (compression || could_hold(path, *location, expected)) {
    const std::uint64_t stored = c * bytes_per_sample;
    // A one-plane image may be a mosaic demosaiced into three.
    const std::uint64_t kept_planes = c == 1 ? 3 : std::min<std::uint64_t>(c, 3);
    const PictureShape shape{w, h, compression ? 2 * stored : stored, kept_planes};
    if (auto fits = check_picture_budget(shape); !fits)
      return std::unexpected(XisfError::other(std::move(fits.error())));
  }
  auto block = read_data_block(path, *location, compression, expected);
  if (!block) return std::unexpected(std::move(block.error()));

  // The block held at least `expected` bytes, so the geometry is proven to
  // fit in memory as far as the file is concerned.
  const auto [low, high] = normalisation(*image, *format);
  std::vector<float> samples = convert_samples(
      std::span<const std::uint8_t>(block->data(), static_cast<std::size_t>(expected)), *format,
      low, high);
  block->clear();
  block->shrink_to_fit();
  const std::size_t n = static_cast<std::size_t>(w * h);
  if (c >= 2 && is_interleaved(*image))
    samples = deinterleave(samples, n, static_cast<std::size_t>(c));
  const std::uint64_t planes = std::min<std::uint64_t>(c, 3);
  samples.resize(static_cast<std::size_t>(planes) * n);

  FitsHeader header = meta_from_xisf(*image, w, h, planes, *format);
  if (planes == 1) {
    if (const auto pattern = bayer::cfa_from_header(header)) {
      ImageBuf rgb = bayer::debayer_gradient_par(samples, static_cast<std::size_t>(w),
                                                 static_cast<std::size_t>(h), *pattern);
      return XisfImage{std::move(rgb), std::move(header)};
    }
  }
  return XisfImage{ImageBuf(std::move(samples), static_cast<std::size_t>(w),
                            static_cast<std::size_t>(h), static_cast<std::size_t>(planes)),
                   std::move(header)};
}

}  // namespace nightloom::xisf
