/*
 * Lays out a raw mosaic as a DNG through libtiff, passing over the first directory twice when
 * there is EXIF data. Tags come first, then the pixel rows, and that directory is written with an
 * EXIF offset of zero. The EXIF directory follows, and the first one is loaded again and rewritten
 * with the real offset. One flag gathers the results of the tag calls, and once the file is open
 * each error path closes the handle before returning.
 */
#include "support/dng_writer.hpp"

#include <tiffio.h>

#include <algorithm>

namespace nightloom::testsupport::dng {

std::expected<void, std::string> write_dng(const std::filesystem::path& path, const DngImage& img) {
  auto fail = [&](const char* what) {
    return std::unexpected("could not write the DNG " + path.string() + ": " + what);
  };
  // The product is taken in size_t, so with 64-bit sizes 65536 x 65536 does not wrap to 0. The row
  // copies below rely on this check, and it runs before the open, so a mismatch leaves an existing
  // file untouched.
  if (img.samples.size() != static_cast<std::size_t>(img.width) * img.height)
    return fail("sample count");
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return fail("open");
  bool ok = true;
  // The argument is evaluated before the lambda runs, so later tags are still set after a failure,
  // but ok stays false once it has become false.
  auto set = [&](bool r) { ok = ok && r; };
  const std::uint8_t version[4] = {1, 4, 0, 0};
  const std::uint16_t cfa_dim[2] = {2, 2};
  set(TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) == 1);
  set(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, img.width) == 1);
  set(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, img.height) == 1);
  set(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) == 1);
  set(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) == 1);
  set(TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) == 1);
  set(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, 32803) == 1);  // colour filter array
  set(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == 1);
  set(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, img.height) == 1);
  set(TIFFSetField(tif, TIFFTAG_ORIENTATION, img.orientation) == 1);
  set(TIFFSetField(tif, TIFFTAG_MAKE, img.make.c_str()) == 1);
  set(TIFFSetField(tif, TIFFTAG_MODEL, img.model.c_str()) == 1);
  set(TIFFSetField(tif, TIFFTAG_DNGVERSION, version) == 1);
  set(TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, img.model.c_str()) == 1);
  set(TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, cfa_dim) == 1);
  set(TIFFSetField(tif, TIFFTAG_CFAPATTERN, std::uint16_t{4}, img.cfa.data()) == 1);
  const std::uint16_t black_dim[2] = {2, 2};
  set(TIFFSetField(tif, TIFFTAG_BLACKLEVELREPEATDIM, black_dim) == 1);
  float black[4];
  for (int i = 0; i < 4; ++i) black[i] = static_cast<float>(img.black[static_cast<std::size_t>(i)]);
  set(TIFFSetField(tif, TIFFTAG_BLACKLEVEL, std::uint16_t{4}, black) == 1);
  const std::uint32_t white = img.white;
  set(TIFFSetField(tif, TIFFTAG_WHITELEVEL, std::uint16_t{1}, &white) == 1);
  if (img.active_area) set(TIFFSetField(tif, TIFFTAG_ACTIVEAREA, img.active_area->data()) == 1);
  if (img.default_crop) {
    // The crop is split over two tags: {8, 4, 100, 60} gives origin (8, 4) and size (100, 60).
    const float origin[2] = {static_cast<float>((*img.default_crop)[0]),
                             static_cast<float>((*img.default_crop)[1])};
    const float size[2] = {static_cast<float>((*img.default_crop)[2]),
                           static_cast<float>((*img.default_crop)[3])};
    set(TIFFSetField(tif, TIFFTAG_DEFAULTCROPORIGIN, origin) == 1);
    set(TIFFSetField(tif, TIFFTAG_DEFAULTCROPSIZE, size) == 1);
  }
  const bool with_exif = img.exposure_s || img.iso || img.focal_mm;
  std::uint64_t exif_offset = 0;
  // The real offset is unknown until the EXIF directory is on disk, so a zero holds the tag's
  // place.
  if (with_exif) set(TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset) == 1);
  if (!ok) {
    TIFFClose(tif);
    return fail("tags");
  }
  // libtiff takes a non-const buffer, so each row goes through this copy and the caller's samples
  // stay const.
  std::vector<std::uint16_t> row(img.width);
  for (std::uint32_t y = 0; y < img.height && ok; ++y) {
    std::copy_n(img.samples.begin() + static_cast<std::ptrdiff_t>(y) * img.width, img.width,
                row.begin());
    ok = TIFFWriteScanline(tif, row.data(), y, 0) == 1;
  }
  // This finishes the first directory. It has to come before the EXIF directory, because the
  // handle holds one current directory at a time.
  if (!ok || TIFFWriteDirectory(tif) != 1) {
    TIFFClose(tif);
    return fail("pixels");
  }
  if (with_exif) {
    // Success is 0 here, unlike the 1 of the TIFFSetField calls.
    if (TIFFCreateEXIFDirectory(tif) != 0) {
      TIFFClose(tif);
      return fail("EXIF directory");
    }
    if (img.exposure_s) set(TIFFSetField(tif, EXIFTAG_EXPOSURETIME, *img.exposure_s) == 1);
    if (img.focal_mm) set(TIFFSetField(tif, EXIFTAG_FOCALLENGTH, *img.focal_mm) == 1);
    if (img.iso) {
      const std::uint16_t iso = *img.iso;
      set(TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, std::uint16_t{1}, &iso) == 1);
    }
    set(TIFFWriteCustomDirectory(tif, &exif_offset) == 1);
    set(TIFFSetDirectory(tif, 0) == 1);
    set(TIFFSetField(tif, TIFFTAG_EXIFIFD, exif_offset) == 1);
    set(TIFFRewriteDirectory(tif) == 1);
  }
  TIFFClose(tif);
  if (!ok) return fail("EXIF");
  return {};
}

}  // namespace nightloom::testsupport::dng
