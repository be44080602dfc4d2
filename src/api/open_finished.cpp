#include "api/open_finished.hpp"

#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/analysis/measure_marks.hpp"
#include "engine/finishing/rank_select.hpp"
#include "fits/reader.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/regular_file.hpp"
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
constexpr std::size_t kChunk = std::size_t{1} << 18;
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

// The luminance of the trim, pixel by pixel: a grey picture's own plane, or
// worked out from the red, green and blue planes where it is read (a
// two-plane picture counts its second plane as blue too). No luminance plane
// is made: each pass reads what it needs of the picture's planes.
struct GreyLum {
  const float* p;
  float operator()(std::size_t i) const { return p[i]; }
};

struct ColourLum {
  const float* r;
  const float* g;
  const float* b;
  float operator()(std::size_t i) const { return imagebuf::luminance_of(r[i], g[i], b[i]); }
};

// Calls fn with the luminance of the picture (at least one plane).
template <class Fn>
decltype(auto) with_luminance(const ImageBuf& image, Fn&& fn) {
  const std::size_t n = image.plane_size();
  const float* r = image.data.data();
  if (image.channels <= 1) return fn(GreyLum{r});
  return fn(ColourLum{r, r + n, r + std::min<std::size_t>(image.channels - 1, 2) * n});
}

constexpr std::size_t kept_below(std::size_t finite) { return (finite + kSampleStride - 1) / kSampleStride; }

// The samples of the trim's threshold and the counts of their ranking keys
// (rank::key_of) by the key's top bits (rank::top_shift).
constexpr std::uint32_t kTopShift = rank::top_shift;
constexpr std::size_t kTopBins = rank::top_bins;

struct TrimSamples {
  util::OverwriteVector<float> values;
  std::vector<std::uint64_t> top;
};

// Adds the per-chunk counts up, bin by bin.
std::vector<std::uint64_t> sum_counts(const std::vector<std::uint32_t>& counts, std::size_t bins) {
  std::vector<std::uint64_t> total(bins, 0);
  for (std::size_t at = 0; at < counts.size(); at += bins) {
    for (std::size_t b = 0; b < bins; ++b) total[b] += counts[at + b];
  }
  return total;
}

// Every 7th finite luminance value, in plane order. One pass counts the
// finite values per chunk and, on the guess that all are finite, keeps
// (and counts) every 7th value as it goes; only a picture with non-finite
// values is walked again.
template <class Lum>
TrimSamples trim_samples(const Lum& lum, std::size_t n) {
  const std::size_t chunks = (n + kChunk - 1) / kChunk;
  TrimSamples t;
  t.values.resize(kept_below(n));
  float* guess = t.values.data();
  std::vector<std::size_t> finite(chunks, 0);
  std::vector<std::uint32_t> top(chunks * kTopBins, 0);
  par::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunk;
    const std::size_t hi = std::min(n, lo + kChunk);
    // Finite: an exponent that is not all ones (a test the compiler turns
    // into vector code, where std::isfinite stays one value at a time).
    std::uint32_t k = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      k += (std::bit_cast<std::uint32_t>(lum(i)) & 0x7f800000u) != 0x7f800000u ? 1u : 0u;
    }
    finite[c] = k;
    std::uint32_t* hist = top.data() + c * kTopBins;
    for (std::size_t i = kept_below(lo) * kSampleStride; i < hi; i += kSampleStride) {
      const float v = lum(i);
      guess[i / kSampleStride] = v;
      ++hist[rank::key_of(v) >> kTopShift];
    }
  });
  std::vector<std::size_t> first_finite(chunks + 1, 0);
  for (std::size_t c = 0; c < chunks; ++c) first_finite[c + 1] = first_finite[c] + finite[c];
  if (first_finite[chunks] == n) {
    t.top = sum_counts(top, kTopBins);
    return t;
  }

  // Finite values before each chunk give the samples kept before it: the
  // finite values whose running index is a multiple of 7.
  t.values.resize(kept_below(first_finite[chunks]));
  float* kept = t.values.data();
  std::fill(top.begin(), top.end(), 0u);
  par::for_each_index(chunks, [&](std::size_t c) {
    const std::size_t lo = c * kChunk;
    const std::size_t hi = std::min(n, lo + kChunk);
    std::uint32_t* hist = top.data() + c * kTopBins;
    std::size_t f = first_finite[c];
    std::size_t at = kept_below(f);
    for (std::size_t i = lo; i < hi; ++i) {
      const float v = lum(i);
      if (!std::isfinite(v)) continue;
      if (f % kSampleStride == 0) {
        kept[at++] = v;
        ++hist[rank::key_of(v) >> kTopShift];
      }
      ++f;
    }
  });
  t.top = sum_counts(top, kTopBins);
  return t;
}

template <class Lum>
float line_median(const Lum& lum, std::size_t width, const CropRect& rect, bool vertical,
                  std::uint64_t line) {
  std::vector<float> v;
  if (vertical) {
    v.reserve(rect.bottom > rect.top ? rect.bottom - rect.top : 0);
    for (std::uint64_t y = rect.top; y < rect.bottom; ++y) {
      const float s = lum(y * width + line);
      if (std::isfinite(s)) v.push_back(s);
    }
  } else {
    v.reserve(rect.right > rect.left ? rect.right - rect.left : 0);
    for (std::uint64_t x = rect.left; x < rect.right; ++x) {
      const float s = lum(line * width + x);
      if (std::isfinite(s)) v.push_back(s);
    }
  }
  if (v.empty()) return 0.0f;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

template <class Lum>
CropRect mask_crop(const Lum& lum, std::size_t w, std::size_t h, float threshold) {
  const CropRect full{0, 0, w, h};
  if (w <= 1 || h <= 1) return full;
  // The peeling of stack::coverage_crop at 0.5 on dark counts: the side with
  // the largest dark share above 0.5 first (ties to left, right, top,
  // bottom), at most an eighth of the width or height per side.
  //
  // Only the line a side would peel next is ever asked for its count, so the
  // counts are taken as lines come up, a block of lines at a time, over the
  // rectangle as it then is; a peeled line then takes its dark pixels off
  // the counts already taken. This gives the counts over all rows (or
  // columns) less the lines peeled since, as the whole-frame peeling has
  // them, while reading only the borders that are there.
  const std::size_t col_limit = w / 8;
  const std::size_t row_limit = h / 8;
  const auto col_slot = [&](std::size_t x) { return x < col_limit ? x : col_limit + (x - (w - col_limit)); };
  const auto row_slot = [&](std::size_t y) { return y < row_limit ? y : row_limit + (y - (h - row_limit)); };
  const auto dark = [&](std::size_t i) -> std::uint32_t { return is_dark(lum(i), threshold) ? 1 : 0; };
  constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t kColumnBlock = 32;
  constexpr std::size_t kRowBlock = 16;
  constexpr std::size_t kRowsPerBand = 64;
  std::vector<std::uint32_t> col_dark(2 * col_limit, kUnknown);
  std::vector<std::uint32_t> row_dark(2 * row_limit, kUnknown);
  CropRect r = full;

  // Columns [x0, x1) over the rectangle's rows.
  const auto count_columns = [&](std::size_t x0, std::size_t x1) {
    const std::size_t n = x1 - x0;
    const std::vector<std::uint32_t> counts = par::reduce_chunks(
        r.bottom - r.top, kRowsPerBand, std::vector<std::uint32_t>(n, 0),
        [&](std::size_t b, std::size_t e) {
          std::vector<std::uint32_t> part(n, 0);
          for (std::size_t y = r.top + b; y < r.top + e; ++y) {
            const std::size_t row = y * w;
            for (std::size_t x = x0; x < x1; ++x) part[x - x0] += dark(row + x);
          }
          return part;
        },
        [](std::vector<std::uint32_t> acc, const std::vector<std::uint32_t>& part) {
          for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += part[i];
          return acc;
        });
    for (std::size_t x = x0; x < x1; ++x) {
      std::uint32_t& slot = col_dark[col_slot(x)];
      if (slot == kUnknown) slot = counts[x - x0];
    }
  };
  // Rows [y0, y1) over the rectangle's columns.
  const auto count_rows = [&](std::size_t y0, std::size_t y1) {
    par::for_each_index(y1 - y0, [&](std::size_t i) {
      const std::size_t y = y0 + i;
      std::uint32_t& slot = row_dark[row_slot(y)];
      if (slot != kUnknown) return;
      std::uint32_t k = 0;
      const std::size_t row = y * w;
      for (std::size_t x = r.left; x < r.right; ++x) k += dark(row + x);
      slot = k;
    });
  };
  const auto left_count = [&] {
    if (col_dark[col_slot(r.left)] == kUnknown) count_columns(r.left, std::min(col_limit, r.left + kColumnBlock));
    return col_dark[col_slot(r.left)];
  };
  const auto right_count = [&] {
    const std::size_t x = r.right - 1;
    if (col_dark[col_slot(x)] == kUnknown) {
      count_columns(std::max(w - col_limit, r.right > kColumnBlock ? r.right - kColumnBlock : 0), r.right);
    }
    return col_dark[col_slot(x)];
  };
  const auto top_count = [&] {
    if (row_dark[row_slot(r.top)] == kUnknown) count_rows(r.top, std::min(row_limit, r.top + kRowBlock));
    return row_dark[row_slot(r.top)];
  };
  const auto bottom_count = [&] {
    const std::size_t y = r.bottom - 1;
    if (row_dark[row_slot(y)] == kUnknown) {
      count_rows(std::max(h - row_limit, r.bottom > kRowBlock ? r.bottom - kRowBlock : 0), r.bottom);
    }
    return row_dark[row_slot(y)];
  };

  constexpr float kShare = 0.5f;
  std::array<std::size_t, 4> removed{};
  const std::array<std::size_t, 4> limit{col_limit, col_limit, row_limit, row_limit};
  while (r.right - r.left >= 2) {
    std::array<float, 4> share{};
    const auto rows = static_cast<float>(r.bottom - r.top);
    const auto cols = static_cast<float>(r.right - r.left);
    if (removed[0] < limit[0]) share[0] = static_cast<float>(left_count()) / rows;
    if (removed[1] < limit[1]) share[1] = static_cast<float>(right_count()) / rows;
    if (removed[2] < limit[2]) share[2] = static_cast<float>(top_count()) / cols;
    if (removed[3] < limit[3]) share[3] = static_cast<float>(bottom_count()) / cols;
    int best = -1;
    for (int side = 0; side < 4; ++side) {
      if (removed[side] >= limit[side] || !(share[side] > kShare)) continue;
      if (best < 0 || share[side] > share[best]) best = side;
    }
    if (best < 0) break;
    if (best <= 1) {
      // A column goes: the edge rows counted so far lose its dark pixels.
      const std::size_t x = best == 0 ? r.left++ : --r.right;
      for (std::size_t y = r.top; y < r.bottom; ++y) {
        if (y >= row_limit && y < h - row_limit) {
          y = h - row_limit - 1;
          continue;
        }
        std::uint32_t& slot = row_dark[row_slot(y)];
        if (slot != kUnknown) slot -= dark(y * w + x);
      }
    } else {
      // A row goes: the edge columns counted so far lose its dark pixels.
      const std::size_t y = best == 2 ? r.top++ : --r.bottom;
      for (std::size_t x = r.left; x < r.right; ++x) {
        if (x >= col_limit && x < w - col_limit) {
          x = w - col_limit - 1;
          continue;
        }
        std::uint32_t& slot = col_dark[col_slot(x)];
        if (slot != kUnknown) slot -= dark(y * w + x);
      }
    }
    ++removed[static_cast<std::size_t>(best)];
    if (r.bottom - r.top < 2) break;
  }
  return r;
}

template <class Lum>
CropRect border_rect(const Lum& lum, std::size_t w, std::size_t h) {
  const CropRect full{0, 0, w, h};
  TrimSamples samples = trim_samples(lum, w * h);
  if (samples.values.size() < kMinSamples) return full;
  const std::array<std::uint64_t, 1> middle{samples.values.size() / 2};
  const float threshold = rank::values_at_ranks(samples.values, middle, samples.top)[0] * 0.6f;
  if (!(threshold > 0.0f)) return full;
  samples = {};

  CropRect r = mask_crop(lum, w, h, threshold);
  const auto median_of = [&](bool vertical, std::uint64_t line) {
    return line_median(lum, w, r, vertical, line);
  };
  for (int pass = 0; pass < kRefinePasses; ++pass) {
    if (r.right - r.left < kMinRefineSide || r.bottom - r.top < kMinRefineSide) break;
    bool moved = false;
    if (median_of(true, r.left) < 0.9f * median_of(true, r.left + 12)) {
      ++r.left;
      moved = true;
    }
    if (median_of(true, r.right - 1) < 0.9f * median_of(true, r.right - 13)) {
      --r.right;
      moved = true;
    }
    if (median_of(false, r.top) < 0.9f * median_of(false, r.top + 12)) {
      ++r.top;
      moved = true;
    }
    if (median_of(false, r.bottom - 1) < 0.9f * median_of(false, r.bottom - 13)) {
      --r.bottom;
      continue;
    }
    if (!moved) break;
  }
  return r;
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
  // Opened without blocking: a FIFO is no TIFF and must not hang the test.
  auto file = open_regular_file(path);
  if (!file || file->read_some(0, magic) != magic.size()) return false;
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
  const int fd = file->release();
  TIFF* tif = TIFFFdOpenExt(fd, path.c_str(), "r", opts);
  TIFFOpenOptionsFree(opts);
  if (tif == nullptr) {
    ::close(fd);
    return false;
  }
  std::uint16_t bits = 1;
  std::uint16_t format = SAMPLEFORMAT_UINT;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFClose(tif);
  return bits == 32 && format == SAMPLEFORMAT_IEEEFP;
}

float border_line_median(std::span<const float> plane, std::size_t width, const CropRect& rect,
                         bool vertical, std::uint64_t line) {
  return line_median(GreyLum{plane.data()}, width, rect, vertical, line);
}

CropRect dark_mask_crop(std::span<const float> lum, std::size_t w, std::size_t h, float threshold) {
  if (lum.size() != w * h) return CropRect{0, 0, w, h};
  return mask_crop(GreyLum{lum.data()}, w, h, threshold);
}

CropRect dark_border_rect(const ImageBuf& image) {
  const std::size_t w = image.width;
  const std::size_t h = image.height;
  const CropRect full{0, 0, w, h};
  if (w == 0 || h == 0 || image.channels == 0 || image.data.size() < w * h * image.channels) return full;
  return with_luminance(image, [&](const auto& lum) { return border_rect(lum, w, h); });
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

std::expected<Session, std::string> open_finished_image(const std::string& path, BorderTrim trim) {
  if (recognise_producing_program(path)) {
    return std::unexpected(std::string(kPlanetaryStackRefusal));
  }
  auto loaded = load_frame(path, WhitePointHint::automatic());
  if (!loaded) return std::unexpected(with_file_name(path, std::move(loaded.error())));

  const bool ordinary = is_ordinary_picture_kind(path);
  const bool linear = !ordinary || is_float_tiff(path);
  ImageBuf picture = std::move(loaded->image);
  if (linear && trim == BorderTrim::darkBorders) crop_in_place(picture, dark_border_rect(picture));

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
  // Marks that earlier processing left in the picture as it opens (after
  // the trim of a master's registration borders).
  a.already_processed = marks::measure_marks(picture);
  s.master = std::move(picture);
  s.source_paths = {path};
  s.picture_source = linear ? kOriginLinearMaster : kOriginFinishedPicture;
  s.active_style = Style::enhanced;
  return s;
}

}  // namespace nightloom::api
