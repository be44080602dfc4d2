#include "api/open_finished.hpp"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/finishing/rank_select.hpp"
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

// A pixel of the dark mask: luminance below the threshold or not finite.
inline bool is_dark(float v, float threshold) { return v < threshold || !std::isfinite(v); }

// The luminance plane of the trim and every 7th finite value of it, in plane
// order. A grey picture is its own plane. The luminance pass also counts the
// finite values per chunk and, on the guess that all are finite, keeps every
// 7th value as it goes; only a plane with non-finite values is walked again.
struct TrimSamples {
  util::OverwriteVector<float> storage;
  std::span<const float> lum;
  std::vector<float> samples;
};

TrimSamples trim_samples(const ImageBuf& image) {
  TrimSamples t;
  const std::size_t n = image.plane_size();
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  const float* r = image.data.data();
  const bool grey = image.channels <= 1;
  const float* g = grey ? r : r + n;
  const float* b = grey ? r : r + std::min<std::size_t>(image.channels - 1, 2) * n;
  float* out = nullptr;
  if (grey) {
    t.lum = std::span<const float>(r, n);
  } else {
    t.storage.resize(n);
    out = t.storage.data();
    t.lum = std::span<const float>(out, n);
  }
  const std::span<const float> lum = t.lum;
  const auto kept_below = [](std::size_t f) { return (f + kSampleStride - 1) / kSampleStride; };
  t.samples.resize(kept_below(n));
  float* guess = t.samples.data();
  std::vector<std::size_t> finite(chunks, 0);
  par::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunk;
    const std::size_t hi = std::min(n, lo + kChunk);
    if (!grey) {
      for (std::size_t i = lo; i < hi; ++i) out[i] = imagebuf::luminance_of(r[i], g[i], b[i]);
    }
    std::size_t k = 0;
    for (std::size_t i = lo; i < hi; ++i) k += std::isfinite(lum[i]) ? 1 : 0;
    finite[c] = k;
    for (std::size_t i = kept_below(lo) * kSampleStride; i < hi; i += kSampleStride) {
      guess[i / kSampleStride] = lum[i];
    }
  });
  std::vector<std::size_t> first_finite(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) first_finite[c + 1] = first_finite[c] + finite[c];
  if (first_finite[chunks] == n) return t;

  // Finite values before each chunk give the samples kept before it: the
  // finite values whose running index is a multiple of 7.
  t.samples.resize(kept_below(first_finite[chunks]));
  float* samples = t.samples.data();
  par::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunk;
    const std::size_t hi = std::min(n, lo + kChunk);
    std::size_t f = first_finite[c];
    std::size_t at = kept_below(f);
    for (std::size_t i = lo; i < hi; ++i) {
      const float v = lum[i];
      if (!std::isfinite(v)) continue;
      if (f % kSampleStride == 0) samples[at++] = v;
      ++f;
    }
  });
  return t;
}

// Moves rows [g0, g1) of the cut (plane-major: row g is row g % nh of
// plane g / nh) to their places; `from(g)` is where row g starts now.
template <class From>
void move_rows(float* data, std::size_t nw, std::size_t g0, std::size_t g1, const From& from) {
  // Every row moves to a lower address than it came from (or stays), and
  // rows are taken in increasing order. A run of rows whose destinations all
  // lie below the first row's source has no destination over any source
  // still to be read, so its rows are copied in parallel; a row whose
  // destination overlaps its own source moves alone.
  while (g0 < g1) {
    const std::size_t src = from(g0);
    const std::size_t end = std::min(g1, src / nw);
    if (end <= g0) {
      std::memmove(data + g0 * nw, data + src, nw * sizeof(float));
      ++g0;
      continue;
    }
    const std::size_t rows_per_task = std::max<std::size_t>(1, par::min_band_samples / std::max<std::size_t>(nw, 1));
    par::for_chunks(end - g0, rows_per_task, [&](std::size_t b, std::size_t e) {
      for (std::size_t g = g0 + b; g < g0 + e; ++g) {
        std::memcpy(data + g * nw, data + from(g), nw * sizeof(float));
      }
    });
    g0 = end;
  }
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

CropRect dark_mask_crop(std::span<const float> lum, std::size_t w, std::size_t h, float threshold) {
  const CropRect full{0, 0, w, h};
  if (w <= 1 || h <= 1 || lum.size() != w * h) return full;
  // The peeling only ever looks at the first and last eighth of the columns
  // and of the rows: their dark counts are taken once (a column's over all
  // rows, a row's over all columns) and brought down as lines are peeled.
  const std::size_t col_limit = w / 8;
  const std::size_t row_limit = h / 8;
  const auto col_slot = [&](std::size_t x) { return x < col_limit ? x : col_limit + (x - (w - col_limit)); };
  const auto row_slot = [&](std::size_t y) { return y < row_limit ? y : row_limit + (y - (h - row_limit)); };
  std::vector<std::uint32_t> row_dark(2 * row_limit, 0);
  const std::size_t rows_per_band = 64;
  std::vector<std::uint32_t> col_dark = par::reduce_chunks(
      h, rows_per_band, std::vector<std::uint32_t>(2 * col_limit, 0),
      [&](std::size_t y0, std::size_t y1) {
        std::vector<std::uint32_t> cols(2 * col_limit, 0);
        for (std::size_t y = y0; y < y1; ++y) {
          const float* row = lum.data() + y * w;
          for (std::size_t x = 0; x < col_limit; ++x) cols[x] += is_dark(row[x], threshold) ? 1 : 0;
          for (std::size_t x = w - col_limit; x < w; ++x) {
            cols[col_limit + x - (w - col_limit)] += is_dark(row[x], threshold) ? 1 : 0;
          }
          if (y < row_limit || y >= h - row_limit) {
            std::uint32_t k = 0;
            for (std::size_t x = 0; x < w; ++x) k += is_dark(row[x], threshold) ? 1 : 0;
            row_dark[row_slot(y)] = k;
          }
        }
        return cols;
      },
      [](std::vector<std::uint32_t> acc, const std::vector<std::uint32_t>& part) {
        for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += part[i];
        return acc;
      });

  // The peeling of stack::coverage_crop at 0.5, on those counts: the side
  // with the largest dark share above 0.5 first (ties to left, right, top,
  // bottom), at most an eighth of the width or height per side.
  constexpr float kShare = 0.5f;
  CropRect r = full;
  std::array<std::size_t, 4> removed{};
  const std::array<std::size_t, 4> limit{col_limit, col_limit, row_limit, row_limit};
  while (r.right - r.left >= 2) {
    std::array<float, 4> share{};
    const auto rows = static_cast<float>(r.bottom - r.top);
    const auto cols = static_cast<float>(r.right - r.left);
    if (removed[0] < limit[0]) share[0] = static_cast<float>(col_dark[col_slot(r.left)]) / rows;
    if (removed[1] < limit[1]) share[1] = static_cast<float>(col_dark[col_slot(r.right - 1)]) / rows;
    if (removed[2] < limit[2]) share[2] = static_cast<float>(row_dark[row_slot(r.top)]) / cols;
    if (removed[3] < limit[3]) share[3] = static_cast<float>(row_dark[row_slot(r.bottom - 1)]) / cols;
    int best = -1;
    for (int side = 0; side < 4; ++side) {
      if (removed[side] >= limit[side] || !(share[side] > kShare)) continue;
      if (best < 0 || share[side] > share[best]) best = side;
    }
    if (best < 0) break;
    if (best <= 1) {
      // A column goes: the edge rows lose its dark pixels.
      const std::size_t x = best == 0 ? r.left++ : --r.right;
      for (std::size_t y = r.top; y < r.bottom; ++y) {
        if (y >= row_limit && y < h - row_limit) continue;
        row_dark[row_slot(y)] -= is_dark(lum[y * w + x], threshold) ? 1 : 0;
      }
    } else {
      // A row goes: the edge columns lose its dark pixels.
      const std::size_t y = best == 2 ? r.top++ : --r.bottom;
      const float* row = lum.data() + y * w;
      for (std::size_t x = r.left; x < r.right; ++x) {
        if (x >= col_limit && x < w - col_limit) continue;
        col_dark[col_slot(x)] -= is_dark(row[x], threshold) ? 1 : 0;
      }
    }
    ++removed[static_cast<std::size_t>(best)];
    if (r.bottom - r.top < 2) break;
  }
  return r;
}

CropRect dark_border_rect(const ImageBuf& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const CropRect full{0, 0, w, h};
  if (w == 0 || h == 0 || image.channels == 0 || image.data.size() < w * h * image.channels) return full;
  TrimSamples t = trim_samples(image);
  if (t.samples.size() < kMinSamples) return full;
  const std::span<const float> samples = t.samples;
  const auto median = rank::upper_median(samples.size(), [&](std::size_t i, float& v) {
    v = samples[i];
    return true;
  });
  const float threshold = median->value * 0.6f;
  if (!(threshold > 0.0f)) return full;
  t.samples = {};
  const std::span<const float> lum = t.lum;

  CropRect r = dark_mask_crop(lum, w, h, threshold);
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
  const auto from = [&](std::size_t g) {
    const std::size_t c = g / nh;
    return c * w * h + (rect.top + g % nh) * w + rect.left;
  };
  move_rows(image.data.data(), nw, 0, nh * image.channels, from);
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
