/*
 * Turns written picture files back into plain structs and lists that tests can compare with the
 * source. The full decoders hand the bytes to the image libraries, while the small parsers walk
 * the container themselves and so keep the order of chunks, segments and tags. For PNG and JPEG an
 * outer function owns the library object and a helper holds the setjmp, so the object is destroyed
 * whether decoding ends normally or by a jump. Refused input gives nullopt from the decoders and
 * an empty or shortened list from the parsers. The picture generator at the end supplies
 * repeatable input.
 */
#include "readers.hpp"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

namespace nightloom::test {

// A file that cannot be opened gives an empty vector, just as an empty file does.
Bytes file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each group of four characters fills 24 bits, which are cut into up to three bytes: "TWE=" holds
// 19, 22, 4 and one pad, and gives the two bytes "Ma". Decoding is strict, with no line breaks and
// no missing padding; empty text gives empty bytes, not nullopt.
std::optional<Bytes> base64_decode(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      v <<= 6;
      if (c == '=') {
        // Padding may stand only in the last group, and only in its third or fourth place.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        continue;
      }
      // A letter after a pad, as in "TW=E", is refused.
      if (pad > 0) return std::nullopt;
      const auto at = alphabet.find(c);
      if (at == std::string::npos) return std::nullopt;
      v |= static_cast<std::uint32_t>(at);
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::vector<PngChunk> png_chunks(const Bytes& png) {
  static const std::uint8_t sig[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  std::vector<PngChunk> out;
  if (png.size() < 8 || std::memcmp(png.data(), sig, 8) != 0) return out;
  std::size_t at = 8;
  // A chunk has 12 bytes besides its data: length, type and CRC, four each. An IEND without data
  // is exactly 12 bytes and still passes. The CRC is skipped here, not checked.
  while (at + 12 <= png.size()) {
    const std::uint32_t len = (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) |
                              (std::uint32_t{png[at + 2]} << 8) | png[at + 3];
    if (at + 12 + len > png.size()) return {};
    PngChunk c;
    c.type.assign(reinterpret_cast<const char*>(png.data() + at + 4), 4);
    c.data.assign(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                  png.begin() + static_cast<std::ptrdiff_t>(at + 8 + len));
    out.push_back(std::move(c));
    at += 12 + len;
  }
  // Fewer than 12 bytes left over at the end also discard the whole list.
  if (at != png.size()) return {};
  return out;
}

namespace {

// Read position in a borrowed buffer; the buffer must outlive the libpng reader that uses it.
struct PngReadSource {
  const Bytes* bytes;
  std::size_t at = 0;
};

// libpng expects exactly n bytes from this callback. When they are not there, png_error does not
// return but jumps back to the setjmp in png_run.
void png_read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<PngReadSource*>(png_get_io_ptr(png));
  if (src->at + n > src->bytes->size()) png_error(png, "read past end");
  std::memcpy(out, src->bytes->data() + src->at, n);
  src->at += n;
}

bool png_run(png_structp png, png_infop info, DecodedPng& out) {
  // Any libpng error below lands here a second time and returns false, leaving the cleanup to
  // decode_png.
  if (setjmp(png_jmpbuf(png))) return false;
  // The identity transform keeps samples as stored, so 16-bit values are still big-endian in the
  // rows.
  png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  out.width = png_get_image_width(png, info);
  out.height = png_get_image_height(png, info);
  out.bit_depth = png_get_bit_depth(png, info);
  out.colour_type = png_get_color_type(png, info);
  out.interlace = png_get_interlace_type(png, info);
  png_charp name = nullptr;
  int compression = 0;
  png_bytep profile = nullptr;
  png_uint_32 profile_len = 0;
  if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_len) != 0) {
    // The profile belongs to the info struct and is freed with it, so it is copied now.
    out.icc = Bytes(profile, profile + profile_len);
    out.icc_name = name;
  }
  const png_bytepp rows = png_get_rows(png, info);
  // Three samples per pixel are assumed, so this reader suits RGB files without alpha.
  const std::size_t per_row = std::size_t{out.width} * 3;
  out.samples.resize(per_row * out.height);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::size_t i = 0; i < per_row; ++i) {
      // Bytes 0x12 and 0x34 become 0x1234; an 8-bit sample keeps its value in 0..255 and is not
      // scaled up.
      out.samples[y * per_row + i] =
          out.bit_depth == 16 ? static_cast<std::uint16_t>((rows[y][2 * i] << 8) | rows[y][2 * i + 1])
                              : rows[y][i];
    }
  }
  return true;
}

}  // namespace

std::optional<DecodedPng> decode_png(const Bytes& bytes) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  PngReadSource src{&bytes};
  png_set_read_fn(png, &src, png_read_bytes);
  DecodedPng out;
  const bool ok = png_run(png, info, out);
  png_destroy_read_struct(&png, &info, nullptr);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<JpegSegment> jpeg_header_segments(const Bytes& jpeg) {
  std::vector<JpegSegment> out;
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return out;
  // SOI has no length field, so it is added by hand and the walk starts behind it.
  out.push_back({0xD8, {}});
  std::size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    // The length counts its own two bytes but not the marker: a length of 16 means 14 bytes of
    // data and a step of 18.
    const std::size_t len = (std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3];
    // A segment that runs past the end stops the walk but keeps those already found, unlike
    // png_chunks.
    if (at + 2 + len > jpeg.size()) break;
    out.push_back({marker, Bytes(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                 jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + len))});
    if (marker == 0xDA) break;
    at += 2 + len;
  }
  return out;
}

namespace {

// mgr must stay the first member, because jpeg_fail casts the library's pointer to it back to the
// whole struct.
struct JpegErr {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
};

// The default error_exit of libjpeg ends the process. This replacement must not return either, so
// it jumps to jpeg_run.
void jpeg_fail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jump, 1); }

bool jpeg_run(jpeg_decompress_struct& d, JpegErr& err, const Bytes& bytes, DecodedJpeg& out) {
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Markers are kept only if this is requested before the header is read; without it
  // jpeg_read_icc_profile would find no APP2 data.
  jpeg_save_markers(&d, JPEG_APP0 + 2, 0xFFFF);
  jpeg_read_header(&d, TRUE);
  out.width = d.image_width;
  out.height = d.image_height;
  out.components = d.num_components;
  out.jfif_major = d.JFIF_major_version;
  out.jfif_minor = d.JFIF_minor_version;
  out.density_unit = d.density_unit;
  out.x_density = d.X_density;
  out.y_density = d.Y_density;
  out.progressive = d.progressive_mode;
  for (int c = 0; c < 3 && c < d.num_components; ++c) {
    out.h_samp[c] = d.comp_info[c].h_samp_factor;
    out.v_samp[c] = d.comp_info[c].v_samp_factor;
    out.quant_slot[c] = d.comp_info[c].quant_tbl_no;
    out.component_id[c] = d.comp_info[c].component_id;
  }
  for (int t = 0; t < 2; ++t) {
    auto& dst = t == 0 ? out.quant0 : out.quant1;
    if (d.quant_tbl_ptrs[t] != nullptr) dst.assign(d.quant_tbl_ptrs[t]->quantval, d.quant_tbl_ptrs[t]->quantval + 64);
  }
  JOCTET* icc = nullptr;
  unsigned icc_len = 0;
  if (jpeg_read_icc_profile(&d, &icc, &icc_len)) {
    out.icc = Bytes(icc, icc + icc_len);
    // The library allocates the joined profile with malloc and leaves freeing it to the caller.
    std::free(icc);
  }
  // Must be set after jpeg_read_header, which picks a default, and before jpeg_start_decompress.
  // The three bytes per pixel in the buffer below depend on it.
  d.out_color_space = JCS_RGB;
  jpeg_start_decompress(&d);
  out.rgb.resize(std::size_t{d.output_width} * d.output_height * 3);
  while (d.output_scanline < d.output_height) {
    // jpeg_read_scanlines advances output_scanline, so the row address is worked out afresh each
    // time.
    JSAMPROW row = out.rgb.data() + std::size_t{d.output_scanline} * d.output_width * 3;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  return true;
}

}  // namespace

std::optional<DecodedJpeg> decode_jpeg(const Bytes& bytes) {
  jpeg_decompress_struct d{};
  JpegErr err{};
  d.err = jpeg_std_error(&err.mgr);
  // jpeg_std_error fills in the whole manager, so the replacement has to come after it.
  err.mgr.error_exit = jpeg_fail;
  DecodedJpeg out;
  const bool ok = jpeg_run(d, err, bytes, out);
  jpeg_destroy_decompress(&d);
  if (!ok) return std::nullopt;
  return out;
}

std::optional<DecodedTiff> decode_tiff(const std::filesystem::path& p) {
  // This setting is global to the process and stays in force after the call.
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(p.c_str(), "rc");  // "c": strips as written, not chopped
  if (t == nullptr) return std::nullopt;
  DecodedTiff out;
  // TIFFGetField leaves its target alone when a tag is absent, so a missing tag usually shows as
  // the struct's 0.
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &out.width);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &out.height);
  TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &out.bits);
  TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &out.samples_per_pixel);
  TIFFGetField(t, TIFFTAG_COMPRESSION, &out.compression);
  TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &out.photometric);
  TIFFGetField(t, TIFFTAG_PLANARCONFIG, &out.planar);
  TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &out.sample_format);
  TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &out.rows_per_strip);
  TIFFGetField(t, TIFFTAG_RESOLUTIONUNIT, &out.resolution_unit);
  TIFFGetField(t, TIFFTAG_XRESOLUTION, &out.x_resolution);
  TIFFGetField(t, TIFFTAG_YRESOLUTION, &out.y_resolution);
  out.strips = TIFFNumberOfStrips(t);
  std::uint32_t icc_len = 0;
  void* icc = nullptr;
  if (TIFFGetField(t, TIFFTAG_ICCPROFILE, &icc_len, &icc) == 1) {
    const auto* b = static_cast<const std::uint8_t*>(icc);
    // libtiff owns this memory until TIFFClose, hence the copy.
    out.icc = Bytes(b, b + icc_len);
  }
  const std::size_t per_row = std::size_t{out.width} * out.samples_per_pixel;
  std::vector<std::uint8_t> line(static_cast<std::size_t>(TIFFScanlineSize(t)));
  bool ok = true;
  for (std::uint32_t y = 0; y < out.height && ok; ++y) {
    if (TIFFReadScanline(t, line.data(), y) < 0) {
      ok = false;
      break;
    }
    // Only 16-bit and 32-bit samples are collected; another depth succeeds with both vectors
    // empty.
    if (out.bits == 16) {
      const auto* s = reinterpret_cast<const std::uint16_t*>(line.data());
      out.u16.insert(out.u16.end(), s, s + per_row);
    } else if (out.bits == 32) {
      const auto* s = reinterpret_cast<const float*>(line.data());
      out.f32.insert(out.f32.end(), s, s + per_row);
    }
  }
  TIFFClose(t);
  if (!ok) return std::nullopt;
  return out;
}

std::vector<std::uint16_t> tiff_tag_order(const Bytes& tiff) {
  std::vector<std::uint16_t> tags;
  if (tiff.size() < 8 || tiff[0] != 'I' || tiff[1] != 'I') return tags;
  const auto u16 = [&](std::size_t at) { return static_cast<std::uint16_t>(tiff[at] | (tiff[at + 1] << 8)); };
  // Bytes 4 to 7 hold the offset of the first directory, which is a two-byte count followed by
  // 12-byte entries that begin with their tag. A directory cut short yields the tags of the
  // entries that fit.
  const std::size_t ifd = tiff[4] | (tiff[5] << 8) | (tiff[6] << 16) | (std::size_t{tiff[7]} << 24);
  if (ifd + 2 > tiff.size()) return tags;
  const std::size_t n = u16(ifd);
  for (std::size_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= tiff.size(); ++i) tags.push_back(u16(ifd + 2 + 12 * i));
  return tags;
}

ImageBuf test_picture(std::size_t w, std::size_t h, std::size_t channels, std::uint32_t seed) {
  ImageBuf img(w, h, channels);
  std::uint32_t s = seed * 2654435761u + 12345u;
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        // The generator runs on across planes, so the loop order is part of the result. For the
        // same size and seed, a one-channel picture equals the first plane of a three-channel one.
        s = s * 1664525u + 1013904223u;
        const float noise = static_cast<float>(s >> 8) / 16777216.0f;
        // The top 24 bits over 2^24 give noise in 0..1, excluding 1. For up to four channels the
        // gradient fraction also stays below 1, since 13 * 3 - 2 = 37 is less than 40.
        img.at(c, x, y) = 0.7f * (static_cast<float>(x + y + 13 * c) / static_cast<float>(w + h + 40)) + 0.3f * noise;
      }
    }
  }
  return img;
}

}  // namespace nightloom::test
