// Independent readers for the written pictures: libpng, libjpeg(-turbo) and
// libtiff decode them; small parsers list PNG chunks, JPEG segments and TIFF
// directory entries straight from the bytes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "imagebuf/imagebuf.hpp"

namespace nightloom::test {

using Bytes = std::vector<std::uint8_t>;

[[nodiscard]] Bytes file_bytes(const std::filesystem::path& p);
[[nodiscard]] std::optional<Bytes> base64_decode(const std::string& text);

struct PngChunk {
  std::string type;
  Bytes data;
};
/// Chunks in file order (empty when the signature or a length is wrong).
[[nodiscard]] std::vector<PngChunk> png_chunks(const Bytes& png);

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int bit_depth = 0, colour_type = -1, interlace = -1;
  std::vector<std::uint16_t> samples;  ///< interleaved, widened to 16 bits for 8-bit files
  std::optional<Bytes> icc;
  std::string icc_name;
};
/// libpng's classic reader; none when libpng refuses the file.
[[nodiscard]] std::optional<DecodedPng> decode_png(const Bytes& png);

struct JpegSegment {
  std::uint8_t marker = 0;
  Bytes data;  ///< without the marker and length
};
/// Segments from SOI up to and including SOS (the entropy data is skipped).
[[nodiscard]] std::vector<JpegSegment> jpeg_header_segments(const Bytes& jpeg);

struct DecodedJpeg {
  std::uint32_t width = 0, height = 0;
  int components = 0;
  int jfif_major = 0, jfif_minor = 0, density_unit = -1, x_density = 0, y_density = 0;
  bool progressive = false;
  int h_samp[3] = {}, v_samp[3] = {}, quant_slot[3] = {};
  int component_id[3] = {};
  std::vector<std::uint16_t> quant0, quant1;  ///< natural order
  std::optional<Bytes> icc;
  std::vector<std::uint8_t> rgb;
};
[[nodiscard]] std::optional<DecodedJpeg> decode_jpeg(const Bytes& jpeg);

struct DecodedTiff {
  std::uint32_t width = 0, height = 0, rows_per_strip = 0;
  std::uint16_t bits = 0, samples_per_pixel = 0, compression = 0, photometric = 0, planar = 0,
                sample_format = 0, predictor = 0, resolution_unit = 0;
  float x_resolution = 0, y_resolution = 0;
  std::uint32_t strips = 0;
  std::optional<Bytes> icc;
  std::vector<std::uint16_t> u16;
  std::vector<float> f32;
};
[[nodiscard]] std::optional<DecodedTiff> decode_tiff(const std::filesystem::path& p);

/// Tags of the first TIFF directory in file order (little-endian files).
[[nodiscard]] std::vector<std::uint16_t> tiff_tag_order(const Bytes& tiff);

/// A reproducible picture with a smooth gradient plus noise in 0..1.
[[nodiscard]] ImageBuf test_picture(std::size_t w, std::size_t h, std::size_t channels, std::uint32_t seed = 7);

}  // namespace nightloom::test
