#include "api/open_finished.hpp"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "fits/reader.hpp"
#include "imagebuf/loader.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"
#include "util/uuid.hpp"

namespace nightloom::api {

namespace {

constexpr std::string_view kLinearCalibration =
    "Opened from an integrated stack. The frames were graded, aligned and integrated when it "
    "was first produced.";
constexpr std::string_view kFinishedCalibration =
    "Opened as an already-finished image. It will not be re-calibrated, re-stacked or "
    "re-stretched; adjustments apply directly on top of what is already there.";

// Samples per chunk of the trim's parallel passes; fixed, so that the
// sample list does not depend on the number of threads.
constexpr std::size_t kChunk = std::size_t{1} << 16;
constexpr std::size_t kSampleStride = 7;
constexpr std::size_t kMinSamples = 257;
constexpr std::size_t kMinRefineSide = 64;
constexpr int kRefinePasses = 16;

bool is_ordinary_picture_kind(const std::string& path) {
  const auto ext = lower_extension(path);
  if (!ext) return false;
  static constexpr std::string_view kinds[] = {"png", "tif", "tiff", "jpg",
                                               "jpeg", "sr", "ras", "sun"};
  return std::find(std::begin(kinds), std::end(kinds), *ext) != std::end(kinds);
}

std::string lower_ascii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

int quiet_tiff_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Every 7th finite value of the plane, in plane order.
std::vector<float> every_seventh_finite(std::span<const float> plane) {
  const std::size_t n = plane.size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  std::vector<std::size_t> finite(chunks, 0);
  par::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t b = c * kChunk;
    const std::size_t e = std::min(n, b + kChunk);
    std::size_t k = 0;
    for (std::size_t i = b; i < e; ++i) k += std::isfinite(plane[i]) ? 1 : 0;
    finite[c] = k;
  });
  // Finite values before each chunk, and the samples kept before it: the
  // finite values whose running index is a multiple of 7.
  std::vector<std::size_t> first_finite(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) first_finite[c + 1] = first_finite[c] + finite[c];
  const auto kept_below = [](std::size_t f) { return (f + kSampleStride - 1) / kSampleStride; };
  std::vector<float> samples(kept_below(first_finite[chunks]));
  par::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t b = c * kChunk;
    const std::size_t e = std::min(n, b + kChunk);
    std::size_t f = first_finite[c];
    std::size_t out = kept_below(f);
    for (std::size_t i = b; i < e; ++i) {
      const float v = plane[i];
      if (!std::isfinite(v)) continue;
      if (f % kSampleStride == 0) samples[out++] = v;
      ++f;
    }
  });
  return samples;
}

}  // namespace

std::string opened_picture_name(const std::string& path) {
  const std::filesystem::path p(path);
  const std::string file = p.filename().native();
  if (file.empty() || file == "." || file == "..") return "Reopened stack";
  const std::size_t dot = file.rfind('.');
  if (dot == std::string::npos || dot == 0) return lossy_utf8(file);
  return lossy_utf8(std::string_view(file).substr(0, dot));
}

std::optional<Target> recognise_producing_program(const std::string& path) {
  if (frame_format_of(path) != FrameFormat::Fits) return std::nullopt;
  const auto header = fits::probe_header(path);
  if (!header) return std::nullopt;
  const auto program =
      header->get_string({"PROGRAM", "CREATOR", "SOFTWARE", "ORIGIN", "SWCREATE"});
  if (!program) return std::nullopt;
  const std::string text = lower_ascii(*program);
  static constexpr std::string_view names[] = {"autostakkert", "astrosurface", "registax",
                                               "winjupos",     "pipp",         "firecapture",
                                               "sharpcap",     "astra image",  "lynkeos"};
  for (const std::string_view name : names) {
    if (text.find(name) == std::string::npos) continue;
    Target t;
    t.name = opened_picture_name(path);
    t.source = "planetary stack";
    t.confidence = 1.0f;
    t.kind = TargetKind::solarSystem;
    return t;
  }
  return std::nullopt;
}

bool is_float_tiff(const std::string& path) {
  std::array<unsigned char, 4> magic{};
  {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
    if (!f || std::fread(magic.data(), 1, magic.size(), f.get()) != magic.size()) return false;
  }
  const bool little = magic[0] == 'I' && magic[1] == 'I' && magic[3] == 0 &&
                      (magic[2] == 42 || magic[2] == 43);
  const bool big = magic[0] == 'M' && magic[1] == 'M' && magic[2] == 0 &&
                   (magic[3] == 42 || magic[3] == 43);
  if (!little && !big) return false;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (opts == nullptr) return false;
  TIFFOpenOptionsSetErrorHandlerExtR(opts, quiet_tiff_handler, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, quiet_tiff_handler, nullptr);
  // Opening reads the header and the first directory; no strip is read.
  TIFF* tif = TIFFOpenExt(path.c_str(), "r", opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) return false;
  std::uint16_t bits = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFClose(tif);
  return bits == 32 && format == SAMPLEFORMAT_IEEEFP;
}

float border_line_median(std::span<const float> plane, std::size_t width, const CropRect& rect,
                         bool vertical, std::uint64_t line) {
  std::vector<float> v;
  if (vertical) {
    v.reserve(rect.bottom > rect.top ? rect.bottom - rect.top : 0);
    for (std::uint64_t y = rect.top; y < rect.bottom; ++y) {
      const float s = plane[y * width + line];
      if (std::isfinite(s)) v.push_back(s);
    }
  } else {
    v.reserve(rect.right > rect.left ? rect.right - rect.left : 0);
    for (std::uint64_t x = rect.left; x < rect.right; ++x) {
      const float s = plane[line * width + x];
      if (std::isfinite(s)) v.push_back(s);
    }
  }
  if (v.empty()) return 0.0f;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

CropRect dark_border_rect(const ImageBuf& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const CropRect full{0, 0, w, h};
  if (w == 0 || h == 0 || image.channels == 0 || image.data.size() < w * h * image.channels) return full;
  util::OverwriteVector<float> lum(image.plane_size());
  if (image.channels <= 1) {
    std::copy_n(image.data.begin(), lum.size(), lum.begin());
  } else {
    imagebuf::luminance_into(image, lum);
  }

  std::vector<float> samples = every_seventh_finite(lum);
  if (samples.size() < kMinSamples) return full;
  const auto mid = samples.begin() + static_cast<std::ptrdiff_t>(samples.size() / 2);
  std::nth_element(samples.begin(), mid, samples.end());
  const float threshold = *mid * 0.6f;
  if (!(threshold > 0.0f)) return full;
  samples = {};

  CropRect r;
  {
    util::OverwriteVector<std::uint8_t> mask(w * h);
    par::for_chunks(lum.size(), kChunk, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i) {
        const float v = lum[i];
        mask[i] = (v < threshold || !std::isfinite(v)) ? 1 : 0;
      }
    });
    r = stack::coverage_crop(mask, w, h, 0.5f);
  }

  for (int pass = 0; pass < kRefinePasses; ++pass) {
    if (r.right - r.left < kMinRefineSide || r.bottom - r.top < kMinRefineSide) break;
    bool moved = false;
    if (border_line_median(lum, w, r, true, r.left) <
        0.9f * border_line_median(lum, w, r, true, r.left + 12)) {
      ++r.left;
      moved = true;
    }
    if (border_line_median(lum, w, r, true, r.right - 1) <
        0.9f * border_line_median(lum, w, r, true, r.right - 13)) {
      --r.right;
      moved = true;
    }
    if (border_line_median(lum, w, r, false, r.top) <
        0.9f * border_line_median(lum, w, r, false, r.top + 12)) {
      ++r.top;
      moved = true;
    }
    if (border_line_median(lum, w, r, false, r.bottom - 1) <
        0.9f * border_line_median(lum, w, r, false, r.bottom - 13)) {
      --r.bottom;
      continue;
    }
    if (!moved) break;
  }
  return r;
}

void crop_in_place(ImageBuf& image, const CropRect& rect) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  if (rect.left >= rect.right || rect.top >= rect.bottom || rect.right > w || rect.bottom > h) {
    return;
  }
  const std::size_t nw = rect.right - rect.left;
  const std::size_t nh = rect.bottom - rect.top;
  if (nw == w && nh == h) return;
  float* data = image.data.data();
  // Every row moves to a lower address than it came from, and rows are
  // taken in increasing order, so no row is overwritten before it moves.
  for (std::size_t c = 0; c < image.channels; ++c) {
    for (std::size_t y = 0; y < nh; ++y) {
      const float* from = data + c * w * h + (rect.top + y) * w + rect.left;
      float* to = data + c * nw * nh + y * nw;
      std::memmove(to, from, nw * sizeof(float));
    }
  }
  image.data.resize(nw * nh * image.channels);
  image.width = nw;
  image.height = nh;
}

std::expected<Session, std::string> open_finished_image(const std::string& path) {
  if (recognise_producing_program(path)) {
    return std::unexpected(std::string(kPlanetaryStackRefusal));
  }
  auto loaded = load_frame(path, WhitePointHint::automatic());
  if (!loaded) return std::unexpected(std::move(loaded.error()));

  const bool ordinary = is_ordinary_picture_kind(path);
  const bool linear = !ordinary || is_float_tiff(path);
  ImageBuf picture = std::move(loaded->image);
  if (linear) crop_in_place(picture, dark_border_rect(picture));

  const FrameMeta& meta = loaded->meta;
  Session s;
  SessionAnalysis& a = s.analysis;
  a.session_id = new_uuid_v4();
  a.name = opened_picture_name(path);
  a.total_files = 1;
  a.usable_files = 1;
  a.recommended_frames = 1;
  a.light_count = 1;
  a.exposure_sec = meta.exposure_s;
  a.gain = meta.gain;
  a.sensor_temp_c = meta.sensor_temp_c;
  a.pixel_scale_arcsec = meta.pixel_scale_arcsec;
  a.telescope = meta.telescope;
  a.camera = meta.camera;
  a.filter = meta.filter;
  a.date_obs = meta.date_obs;
  a.site = meta.site;
  a.total_exposure_sec = meta.exposure_s.value_or(0.0);
  a.selected_exposure_sec = a.total_exposure_sec;
  a.width = picture.width;
  a.height = picture.height;
  a.is_color = picture.channels > 2;
  a.bit_depth = meta.bit_depth;
  a.is_plate = meta.is_plate;
  a.quality_label = linear ? "Reopened stack" : "Finished image";
  a.light_pollution = "Unknown";
  a.calibration = std::string(linear ? kLinearCalibration : kFinishedCalibration);
  s.master = std::move(picture);
  s.source_paths = {path};
  s.picture_source = linear ? kOriginLinearMaster : kOriginFinishedPicture;
  s.active_style = Style::enhanced;
  return s;
}

}  // namespace nightloom::api
