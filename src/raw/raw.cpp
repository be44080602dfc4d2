/*
 * Turns a `DecodedRaw` into a `RawFrame` with samples scaled to 0..1, a cropped image and
 * metadata. `decode_raw` reads the file and passes the record to `develop`, which sends 6 x 6
 * mosaics to the X-Trans code and handles other one-component data and multi-component data
 * itself. Scaling comes before cropping because the levels belong to positions counted from the
 * first stored sample. The crop starts on even coordinates, so a 2 x 2 pattern still describes the
 * cut image.
 */
#include "raw/raw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "engine/raw/xtrans.hpp"
#include "fits/header.hpp"
#include "raw/libraw_reader.hpp"
#include "util/numeric.hpp"
#include "util/parallel.hpp"

namespace nightloom::raw {

// Decode details get a prefix, NoPixels has a fixed sentence, and Other passes its detail through,
// so whoever builds an Other error must supply the whole sentence.
std::string RawError::message() const {
  switch (kind) {
    case Kind::Decode:
      return "this camera raw file could not be decoded: " + detail;
    case Kind::NoPixels:
      return "the file is a raw image but holds no pixel data";
    case Kind::Other:
      break;
  }
  return detail;
}

namespace {

// With black 512 and white 16383, a sample of 8448 gives 7936 / 15871, about 0.5. The floor of 1
// keeps the divisor positive when white is not above black. Samples under black become 0 and those
// over white become 1.
float normalise_one(float s, float black, float white) {
  const float v = (s - black) / std::max(white - black, 1.0f);
  return num::clamp(v, 0.0f, 1.0f);
}

std::string rect_text(const std::optional<Rect>& r) {
  if (!r) return "none";
  return fmt::format("{}x{}+{}+{}", r->width, r->height, r->x, r->y);
}

// Writes one line to stderr when NIGHTLOOM_DIAG_RAW is set, whatever its value. `develop` calls it
// for one-component data; the sizes come from the record and are those before the crop.
void print_diagnostic(const DecodedRaw& raw) {
  if (std::getenv("NIGHTLOOM_DIAG_RAW") == nullptr) return;
  const std::string line =
      fmt::format("raw diag: {} {} decoded {}x{} cpp {} crop {} dim {} photometric {}\n", raw.make,
                  raw.model, raw.width, raw.height, raw.components, rect_text(raw.crop_area),
                  fmt::format("({}, {})", raw.width, raw.height), raw.photometric);
  std::fputs(line.c_str(), stderr);
}

// Sticks at the largest value instead of wrapping, so a rectangle with a huge width is cut back to
// the image edge and does not end up with a small right side.
std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::string_view trim_ws(std::string_view s) { return fits::trim(s); }

// The length test comes first, so a text shorter than the prefix is no match. An empty prefix
// matches everything, which `meta_from_raw` relies on when the make is empty.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         fits::ascii_upper(text.substr(0, prefix.size())) == fits::ascii_upper(prefix);
}

// Changes A to Z and no other byte, so the result does not depend on the locale and UTF-8
// sequences stay whole.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// Entry i stands for row i / 2 and column i % 2 of the 2 x 2 cell, the same order as the index in
// `develop`. A list of exactly four levels is used by position; from any other list the first
// value fills all four entries.
CellLevels cell_levels(const DecodedRaw& raw) {
  CellLevels levels;
  const bool integer = std::holds_alternative<std::vector<std::uint16_t>>(raw.samples);
  for (int i = 0; i < 4; ++i) {
    if (raw.black_levels.size() == 4) {
      levels.black[i] = raw.black_levels[static_cast<std::size_t>(i)].value_f32();
    } else if (!raw.black_levels.empty()) {
      levels.black[i] = raw.black_levels.front().value_f32();
    }
    // Without a stated white level the samples' own full scale is taken.
    if (raw.white_levels.size() == 4) {
      levels.white[i] = static_cast<float>(raw.white_levels[static_cast<std::size_t>(i)]);
    } else if (!raw.white_levels.empty()) {
      levels.white[i] = static_cast<float>(raw.white_levels.front());
    } else {
      levels.white[i] = integer ? 65535.0f : 1.0f;
    }
  }
  return levels;
}

namespace {

struct CropWindow {
  std::size_t x0 = 0, y0 = 0, width = 0, height = 0;
};

/// The window to cut, none when the image stays as it is.
std::optional<CropWindow> crop_window(const ImageBuf& image, const DecodedRaw& raw) {
  // The crop the file recommends wins over the active area, and with neither the image stays
  // whole.
  const std::optional<Rect> rect = raw.crop_area ? raw.crop_area : raw.active_area;
  if (!rect) return std::nullopt;
  // An odd start moves on by one so that the cut begins at entry (0, 0) of the 2 x 2 cell; from an
  // odd start the pattern would name the wrong colours. For x = 7 and width 100 the window starts
  // at 8, ends before 107 and has its 99 columns rounded down to 98.
  const std::uint64_t x0 = rect->x + (rect->x & 1u);
  const std::uint64_t y0 = rect->y + (rect->y & 1u);
  const std::uint64_t right = std::min<std::uint64_t>(image.width, add_sat(rect->x, rect->width));
  const std::uint64_t bottom =
      std::min<std::uint64_t>(image.height, add_sat(rect->y, rect->height));
  // More than 16 samples must remain on each axis, else the image is left uncut. The test also has
  // to come before the subtractions below, which would wrap if the start lay beyond the end.
  if (!(right > x0 + 16 && bottom > y0 + 16)) return std::nullopt;
  const std::size_t new_w = static_cast<std::size_t>((right - x0) & ~std::uint64_t{1});
  const std::size_t new_h = static_cast<std::size_t>((bottom - y0) & ~std::uint64_t{1});
  // A window equal to the whole image needs no copy. An image of odd width fails this test, since
  // new_w is even, and loses its last column.
  if (rect->x == 0 && rect->y == 0 && new_w == image.width && new_h == image.height)
    return std::nullopt;
  return CropWindow{static_cast<std::size_t>(x0), static_cast<std::size_t>(y0), new_w, new_h};
}

// The window must lie inside the image, as `crop_window` ensures by limiting the right and bottom
// edges. Each band writes its own rows of the target, so the threads need no lock.
ImageBuf cut(const ImageBuf& image, const CropWindow& c) {
  ImageBuf out(c.width, c.height, image.channels);
  for (std::size_t ch = 0; ch < image.channels; ++ch) {
    const auto src = image.plane(ch);
    auto dst = out.plane_mut(ch);
    par::for_rows(c.height, c.width, [&](std::size_t y_begin, std::size_t y_end) {
      for (std::size_t y = y_begin; y < y_end; ++y) {
        const float* from = src.data() + (c.y0 + y) * image.width + c.x0;
        std::copy(from, from + c.width, dst.data() + y * c.width);
      }
    });
  }
  return out;
}

}  // namespace

ImageBuf crop_to_active_area(const ImageBuf& image, const DecodedRaw& raw) {
  const auto window = crop_window(image, raw);
  return window ? cut(image, *window) : image.clone();
}

// Moves the image back when there is nothing to cut, where the const overload has to clone it;
// `develop` uses this one and so avoids a second full-size buffer.
ImageBuf crop_to_active_area(ImageBuf&& image, const DecodedRaw& raw) {
  const auto window = crop_window(image, raw);
  return window ? cut(image, *window) : std::move(image);
}

// The folder directly above the file is asked first and its answer is final: a file in "lights" is
// a Light frame even if its name contains "dark". When the folder says nothing the file name
// decides, and Light is the fallback. If a name has words of several kinds, the order bias, dark,
// flat, light settles it.
FrameType frame_type_from_path(std::string_view path) {
  const std::string file = ascii_lower(fits::path_file_name(path).value_or(""));
  const std::filesystem::path parent = std::filesystem::path(std::string(path)).parent_path();
  if (!parent.empty()) {
    const std::string parent_text = parent.string();
    if (const auto folder_name = fits::path_file_name(parent_text)) {
      const std::string folder = ascii_lower(*folder_name);
      if (fits::contains_word(folder, {"bias", "biases", "offset", "offsets"}))
        return FrameType::Bias;
      if (fits::contains_word(folder, {"dark", "darks", "darkframes"})) return FrameType::Dark;
      if (fits::contains_word(folder, {"flat", "flats", "flatframes"})) return FrameType::Flat;
      if (fits::contains_word(folder, {"light", "lights"})) return FrameType::Light;
    }
  }
  if (fits::contains_word(file, {"bias", "biases", "offset", "offsets"})) return FrameType::Bias;
  if (fits::contains_word(file, {"dark", "darks"})) return FrameType::Dark;
  if (fits::contains_word(file, {"flat", "flats"})) return FrameType::Flat;
  return FrameType::Light;
}

FrameMeta meta_from_raw(std::string_view path, const DecodedRaw& raw,
                        std::optional<CfaPattern> pattern) {
  FrameMeta m;
  m.path = lossy_utf8(path);
  m.file_name = lossy_utf8(fits::path_file_name(path).value_or(""));

  const std::string_view make = trim_ws(raw.normalised_make);
  const std::string_view model = trim_ws(raw.normalised_model);
  if (!model.empty()) {
    // Avoids naming the make twice: make "Acme" with model "Acme X1" gives "Acme X1", while model
    // "X1" alone also gives "Acme X1". Without a model the camera stays unset, even if the make is
    // known.
    if (starts_with_ascii_ci(model, make)) {
      m.camera = std::string(model);
    } else {
      m.camera = std::string(trim_ws(fmt::format("{} {}", make, model)));
    }
  }

  // This is the stored size with the margins; `develop` replaces it with the size after the crop.
  m.width = raw.width;
  m.height = raw.height;
  // Matches the planes `develop` builds, which leaves out components after the third.
  m.channels = std::min<std::uint64_t>(raw.components, 3);
  m.bit_depth = 16;
  m.is_cfa = pattern.has_value();
  if (pattern) m.bayer_pattern = std::string(pattern->name());

  if (const auto& md = raw.metadata) {
    if (md->exposure_time_s && *md->exposure_time_s > 0) m.exposure_s = *md->exposure_time_s;
    // A 16-bit rating that is present but 0 leaves the ISO unset and does not fall through to the
    // 32-bit value.
    if (md->iso_rating) {
      if (*md->iso_rating != 0) m.iso = *md->iso_rating;
    } else if (md->iso_speed && *md->iso_speed > 0) {
      m.iso = *md->iso_speed;
    }
    // Without a recorded focal length the lens range can stand in, but just when both ends agree
    // within 0.01 mm: 50 to 50 gives 50, while 24 to 70 leaves the field unset.
    if (md->focal_length_mm && *md->focal_length_mm > 0) {
      m.lens_focal_mm = *md->focal_length_mm;
    } else if (md->lens_min_focal_mm && md->lens_max_focal_mm && *md->lens_min_focal_mm > 0 &&
               *md->lens_max_focal_mm > 0 &&
               std::abs(*md->lens_max_focal_mm - *md->lens_min_focal_mm) < 0.01) {
      m.lens_focal_mm = *md->lens_min_focal_mm;
    }
    m.orientation = md->orientation;
  }
  m.frame_type = frame_type_from_path(path);
  return m;
}

std::expected<RawFrame, RawError> develop(const DecodedRaw& raw, const std::string& path) {
  const std::size_t w = raw.width;
  const std::size_t h = raw.height;
  // Also guards the sample-count checks below, which divide by the width.
  if (w == 0 || h == 0) return std::unexpected(RawError::no_pixels());

  if (raw.components <= 1) {
    // Dividing the count avoids the product w * h, which could overflow for absurd sizes. An empty
    // sample list gives 0 rows and ends here too.
    if (raw.sample_count() / w < h) return std::unexpected(RawError::no_pixels());
    std::optional<CfaPattern> pattern;
    if (raw.cfa) {
      // The name is tried as a Bayer pattern first. If that fails, a 6 x 6 cell goes to the
      // X-Trans code and any other layout is refused with a sentence for the user.
      pattern = CfaPattern::parse(fits::ascii_upper(raw.cfa->name));
      if (!pattern) {
        if (raw.cfa->cell_rows == 6 && raw.cfa->cell_cols == 6) return xtrans::demosaic(raw, path);
        return std::unexpected(RawError::other(fmt::format(
            "{} {} raw files use a {} colour filter that Nightloom cannot demosaic yet. Convert "
            "them "
            "to DNG with Adobe's free DNG Converter, or export TIFFs, and drop those instead.",
            raw.make, raw.model, raw.cfa->name)));
      }
    }
    const CellLevels levels = cell_levels(raw);
    ImageBuf plane(w, h, 1);
    std::visit(
        [&](const auto& s) {
          par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
            for (std::size_t y = y0; y < y1; ++y) {
              for (std::size_t x = 0; x < w; ++x) {
                // Position in the 2 x 2 cell, counted from the first stored sample: y = 3, x = 4
                // gives 2 * 1 + 0 = 2. After a crop with an odd offset this index would pick the
                // wrong levels.
                const std::size_t i = 2 * (y % 2) + (x % 2);
                plane.data[y * w + x] = normalise_one(static_cast<float>(s[y * w + x]),
                                                      levels.black[i], levels.white[i]);
              }
            }
          });
        },
        raw.samples);
    print_diagnostic(raw);
    RawFrame frame{meta_from_raw(path, raw, pattern), crop_to_active_area(std::move(plane), raw),
                   pattern};
    // The metadata was filled from the record, so the size has to be taken again from the image
    // that was really kept.
    frame.meta.width = frame.image.width;
    frame.meta.height = frame.image.height;
    return frame;
  }

  const std::size_t comps = raw.components;
  // The same check with several components per pixel: 6000 x 4000 with 3 components needs
  // 72,000,000 samples, and 72,000,000 / 3 / 6000 is 4000 rows.
  if (raw.sample_count() / comps / w < h) return std::unexpected(RawError::no_pixels());
  const CellLevels levels = cell_levels(raw);
  const std::size_t planes = std::min<std::size_t>(comps, 3);
  ImageBuf image(w, h, planes);
  const std::size_t n = w * h;
  std::visit(
      [&](const auto& s) {
        for (std::size_t k = 0; k < planes; ++k) {
          auto dst = image.plane_mut(k);
          for (std::size_t p = 0; p < n; ++p) {
            // Samples are interleaved: with 4 components, pixel 2 of plane 1 is sample 2 * 4 + 1 =
            // 9. Entry 0 of the levels serves all planes, as there is no mosaic cell to tell
            // positions apart.
            dst[p] = normalise_one(static_cast<float>(s[p * comps + k]), levels.black[0],
                                   levels.white[0]);
          }
        }
      },
      raw.samples);
  RawFrame frame{meta_from_raw(path, raw, std::nullopt), crop_to_active_area(std::move(image), raw),
                 std::nullopt};
  frame.meta.width = frame.image.width;
  frame.meta.height = frame.image.height;
  return frame;
}

// The record lives until `develop` returns, so the samples and the float image are in memory
// together.
std::expected<RawFrame, RawError> decode_raw(const std::string& path) {
  auto decoded = read_raw_file(path);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  return develop(*decoded, path);
}

}  // namespace nightloom::raw
