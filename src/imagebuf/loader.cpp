/*
 * Chooses a reader from the file's extension and turns its result into a frame, a metadata record
 * or a header. Loading tries camera raw, FITS, XISF and ordinary images in that order and refuses
 * the rest; a reader's error leaves as its message text. FITS and XISF share one
 * header-to-metadata conversion, while ordinary images have their record filled in here from the
 * pixels and EXIF. The metadata-only path avoids decoding pixels where a header is enough.
 */
#include "imagebuf/loader.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "engine/raw/cosmetic.hpp"
#include "fits/reader.hpp"
#include "imagebuf/exif.hpp"
#include "imagebuf/still.hpp"
#include "raw/raw.hpp"
#include "xisf/meta.hpp"
#include "xisf/reader.hpp"

namespace nightloom {
namespace {

// The conversion changes ill-formed sequences alone, so text that comes back equal was valid.
bool valid_utf8(std::string_view s) { return lossy_utf8(s) == s; }

std::string not_a_format(const std::string& path) {
  const std::string name = file_name_for_sentence(path);
  std::error_code ec;
  // The error_code overload keeps a failed lookup from throwing; it reports false and the general
  // sentence follows. A folder with a camera raw or FITS name goes to that reader and does not get
  // here.
  if (std::filesystem::is_directory(path, ec)) return name + " is a folder, not a picture file.";
  return name + " is not a format Nightloom reads as a single frame.";
}

}  // namespace

std::string path_file_name(std::string_view path) {
  const auto name = fits::path_file_name(path);
  return name ? lossy_utf8(*name) : std::string();
}

std::string file_name_for_sentence(std::string_view path) {
  std::string name = path_file_name(path);
  return name.empty() ? lossy_utf8(path) : name;
}

std::string with_file_name(std::string_view path, std::string sentence) {
  const std::string name = file_name_for_sentence(path);
  // Searching for an empty name would succeed in any sentence, so emptiness is tested first.
  if (!name.empty() && sentence.find(name) != std::string::npos) return sentence;
  return fmt::format("{} could not be read: {}", name, sentence);
}

std::optional<std::string> lower_extension(std::string_view path) {
  const auto name = fits::path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // A leading dot marks a hidden file, not an extension: ".fits" gives none, while "a.tar.FIT"
  // gives "fit".
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = name->substr(dot + 1);
  if (!valid_utf8(ext)) return std::nullopt;
  std::string out(ext);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_camera_raw_path(std::string_view path) {
  const auto ext = lower_extension(path);
  return ext && std::ranges::find(camera_raw_extensions, std::string_view(*ext)) !=
                    std::ranges::end(camera_raw_extensions);
}

// SER and AVI files are recognised here although load_frame refuses them, so a returned format
// does not mean the file loads as a single frame.
std::optional<FrameFormat> frame_format_of(std::string_view path) {
  if (is_camera_raw_path(path)) return FrameFormat::CameraRaw;
  if (fits::is_fits_path(path)) return FrameFormat::Fits;
  const auto ext = lower_extension(path);
  if (!ext) return std::nullopt;
  if (*ext == "xisf") return FrameFormat::Xisf;
  if (*ext == "ser") return FrameFormat::Ser;
  if (*ext == "avi") return FrameFormat::Avi;
  static constexpr std::string_view image_exts[] = {"png",  "tif", "tiff", "jpg",
                                                    "jpeg", "sr",  "ras",  "sun"};
  if (std::ranges::find(image_exts, std::string_view(*ext)) != std::ranges::end(image_exts)) {
    return FrameFormat::Image;
  }
  return std::nullopt;
}

std::expected<LoadedFrame, std::string> load_frame(const std::string& path, WhitePointHint hint) {
  if (is_camera_raw_path(path)) {
    auto decoded = raw::decode_raw(path);
    if (!decoded) return std::unexpected(decoded.error().message());
    LoadedFrame frame{std::move(decoded->meta), std::move(decoded->image), FrameFormat::CameraRaw};
    // Metadata and image have been moved into `frame`, but the pattern is still read from
    // `decoded`. Only a one-plane image with a pattern is a mosaic to convert; other raw images
    // pass through as decoded.
    if (decoded->pattern && frame.image.channels == 1) {
      // Repair has to precede demosaicing, because interpolation would spread a hot pixel into its
      // neighbours and other colours.
      cosmetic::repair_hot_pixels(frame.image);
      frame.image = bayer::debayer_bilinear(frame.image.plane(0), frame.image.width,
                                            frame.image.height, *decoded->pattern);
    }
    return frame;
  }
  if (fits::is_fits_path(path)) {
    // The FITS reader receives a number for a fixed white point alone; automatic and off both
    // arrive as no value. The raw and XISF branches do not use the hint.
    auto img = fits::read_fits(path, hint.fixed_value());
    if (!img) return std::unexpected(img.error().message());
    LoadedFrame frame{fits::frame_meta_from_header(path, img->header), std::move(img->image),
                      FrameFormat::Fits};
    frame.meta.full_scale = img->white;
    return frame;
  }
  const auto format = frame_format_of(path);
  if (format == FrameFormat::Xisf) {
    auto img = xisf::read_xisf(path);
    if (!img) return std::unexpected(img.error().message());
    // The white point stays absent: XISF samples carry their own range.
    return LoadedFrame{fits::frame_meta_from_header(path, img->header), std::move(img->image),
                       FrameFormat::Xisf};
  }
  // SER, AVI, unknown extensions and names without one all end here.
  if (format != FrameFormat::Image) return std::unexpected(not_a_format(path));

  auto still = read_still_image(path, hint);
  if (!still) return std::unexpected(still.error().message());
  LoadedFrame frame;
  frame.format = FrameFormat::Image;
  frame.image = std::move(still->image);
  // No header conversion runs for ordinary images, so the record describes the decoded picture,
  // and fields not set below keep their defaults.
  FrameMeta& m = frame.meta;
  m.path = lossy_utf8(path);
  m.file_name = path_file_name(path);
  m.width = frame.image.width;
  m.height = frame.image.height;
  m.channels = frame.image.channels;
  m.full_scale = still->full_scale;
  const auto ext = lower_extension(path);
  // Focal length is looked up for JPEG names only, whereas orientation is requested for every
  // ordinary image. The orientation is recorded here without turning the pixels.
  if (ext && (*ext == "jpg" || *ext == "jpeg")) m.lens_focal_mm = exif::jpeg_focal_length(path);
  m.orientation = exif::image_orientation(path);
  m.bit_depth = 0;
  m.is_cfa = false;
  m.is_plate = false;
  // Set explicitly because the record's default is Unknown.
  m.frame_type = FrameType::Light;
  return frame;
}

std::expected<FrameMeta, std::string> read_frame_info(const std::string& path) {
  if (is_camera_raw_path(path)) {
    auto decoded = raw::decode_raw(path);
    if (!decoded) return std::unexpected(decoded.error().message());
    return std::move(decoded->meta);
  }
  // Size, channels and white point come from the decoded picture, so the whole image is loaded and
  // its pixels are dropped on return.
  if (frame_format_of(path) == FrameFormat::Image) {
    auto frame = load_frame(path, WhitePointHint::automatic());
    if (!frame) return std::unexpected(std::move(frame.error()));
    return std::move(frame->meta);
  }
  // Unlike in load_frame, unknown extensions are not refused here but reach the FITS probe, whose
  // error is returned. `full_scale` is not filled in on this path, since that step belongs to the
  // full load.
  auto header = read_header_only(path);
  if (!header) return std::unexpected(std::move(header.error()));
  return fits::frame_meta_from_header(path, *header);
}

std::expected<FitsHeader, std::string> read_header_only(const std::string& path) {
  // A path without an extension compares unequal to "xisf" and so goes to the FITS probe.
  if (lower_extension(path) == std::optional<std::string>("xisf")) {
    auto header = xisf::read_header_only(path);
    if (!header) return std::unexpected(header.error().message());
    return std::move(*header);
  }
  auto header = fits::probe_header(path);
  if (!header) return std::unexpected(header.error().message());
  return std::move(*header);
}

}  // namespace nightloom
