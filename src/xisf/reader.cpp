#include "xisf/reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "engine/raw/bayer.hpp"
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
