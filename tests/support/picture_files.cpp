/*
 * Turns a planar float picture into a PNG, TIFF or JPEG file through the codec libraries. The PNG
 * and JPEG writers share one path: the planes are clamped to 0..1, rounded to 8 bits and
 * interleaved before the codec sees them. The TIFF writer interleaves row by row itself, because
 * it also stores 16-bit and float samples. A failed ASSERT ends only the writer it stands in, so
 * the calling test carries on unless it checks for a fatal failure.
 */
#include "support/picture_files.hpp"

#include <png.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <vector>

namespace nightloom::testsupport {

namespace {

// Clamping comes before the cast, so an overshoot such as 1.2 becomes 255 instead of wrapping.
// Halves round away from zero: 0.5 * 255 = 127.5 gives 128.
std::uint8_t to8(float v) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f));
}

// Interleaved 8-bit samples.
std::vector<std::uint8_t> interleaved8(const ImageBuf& image) {
  // Planes lie one after another, n samples each, while the codecs want the channels of a pixel
  // side by side. In a 2 x 2 RGB picture (n = 4), green of pixel 1 moves from index 5 to index 4.
  const std::size_t n = image.plane_size();
  std::vector<std::uint8_t> out(n * image.channels);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t c = 0; c < image.channels; ++c) out[i * image.channels + c] = to8(image.data[c * n + i]);
  return out;
}

}  // namespace

void write_png8(const std::filesystem::path& path, const ImageBuf& image) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, f);
  // Three channels are declared RGB and anything else grey, so the picture must have 1 or 3 planes
  // for the rows below to match the header.
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width), static_cast<png_uint_32>(image.height), 8,
               image.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // PNG is lossless, so the low level costs only file size and saves time.
  png_set_compression_level(png, 1);
  png_write_info(png, info);
  const std::vector<std::uint8_t> px = interleaved8(image);
  const std::size_t row = image.width * image.channels;
  for (std::size_t y = 0; y < image.height; ++y) png_write_row(png, px.data() + y * row);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(f);
}

void write_tiff(const std::filesystem::path& path, const ImageBuf& image, bool float_samples) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tif, nullptr);
  const auto spp = static_cast<std::uint16_t>(image.channels);
  // TIFFSetField is variadic and cannot convert its arguments, so sizes are cast to the exact
  // width each tag expects.
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(image.width));
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(image.height));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, float_samples ? 32 : 16);
  TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, float_samples ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
  const std::size_t n = image.plane_size();
  for (std::size_t y = 0; y < image.height; ++y) {
    if (float_samples) {
      // Float samples are stored unclamped, so values outside 0..1 reach the file as they are.
      std::vector<float> row(image.width * spp);
      for (std::size_t x = 0; x < image.width; ++x)
        for (std::size_t c = 0; c < spp; ++c) row[x * spp + c] = image.data[c * n + y * image.width + x];
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0), 1);
    } else {
      // Integer samples are clamped, then scaled to the full 16-bit range: 0.5 gives 32767.5,
      // stored as 32768.
      std::vector<std::uint16_t> row(image.width * spp);
      for (std::size_t x = 0; x < image.width; ++x)
        for (std::size_t c = 0; c < spp; ++c)
          row[x * spp + c] = static_cast<std::uint16_t>(
              std::lround(std::clamp(image.data[c * n + y * image.width + x], 0.0f, 1.0f) * 65535.0f));
      ASSERT_EQ(TIFFWriteScanline(tif, row.data(), static_cast<std::uint32_t>(y), 0), 1);
    }
  }
  TIFFClose(tif);
}

void write_jpeg(const std::filesystem::path& path, const ImageBuf& image,
                std::optional<std::uint16_t> orientation) {
  tjhandle tj = tjInitCompress();
  ASSERT_NE(tj, nullptr);
  const std::vector<std::uint8_t> px = interleaved8(image);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const bool grey = image.channels == 1;
  // Pitch 0 means tightly packed rows. With a null buffer TurboJPEG allocates the output itself,
  // hence tjFree below once the bytes are copied. 4:4:4 keeps the colour at full resolution.
  ASSERT_EQ(tjCompress2(tj, px.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height),
                        grey ? TJPF_GRAY : TJPF_RGB, &out, &size, grey ? TJSAMP_GRAY : TJSAMP_444, 95, 0),
            0);
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  tjDestroy(tj);
  if (orientation) {
    // APP1 "Exif\0\0", little-endian TIFF header, IFD0 with one entry.
    std::vector<std::uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0,
                                      0x12, 0x01, 3, 0, 1, 0, 0, 0,
                                      static_cast<std::uint8_t>(*orientation & 0xFF),
                                      static_cast<std::uint8_t>(*orientation >> 8), 0, 0,
                                      0, 0, 0, 0};
    std::vector<std::uint8_t> app1 = {0xFF, 0xE1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The segment length counts its own two bytes but not the two marker bytes, and is big-endian
    // even though the TIFF block inside is little-endian. Here 36 bytes in all give 34, stored as
    // 0, 34.
    const std::size_t len = app1.size() - 2;
    app1[2] = static_cast<std::uint8_t>(len >> 8);
    app1[3] = static_cast<std::uint8_t>(len & 0xFF);
    // The first two bytes are the start-of-image marker, which must stay in front of every
    // segment.
    bytes.insert(bytes.begin() + 2, app1.begin(), app1.end());
  }
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

}  // namespace nightloom::testsupport
