/*
 * Turns a list of calibration files into one frame by a per-sample median, and drops a finished
 * master that does not match the lights. build_master loads files in list order until one
 * succeeds; that image fixes the geometry and its buffer becomes the result's storage. A size
 * estimate over the whole list then picks the path: hold the frames at once, or read the files
 * again for each band of rows. Both paths pass pointers to equally laid out samples to median_of,
 * which feeds small blocks to the stacking kernel. Parallel decoding needs no lock because each
 * file writes its own slot.
 */
#include "engine/stacking/master_frame.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/stacking/stack.hpp"
#include "imagebuf/loader.hpp"
#include "lib/machine.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::calibrate {
namespace {

/// Positions one task takes, and positions gathered side by side into the
/// task's small band (frames x block floats, small enough to stay in cache).
constexpr std::size_t median_chunk = 65536;
// A multiple of the kernel's eight or four lanes, so only a shorter last block can leave positions
// over from the lane groups. With 20 frames the band takes 20 x 2048 x 4 = 163840 bytes.
constexpr std::size_t median_block = 2048;

// The buffer size is checked as well as the dimensions because accepted frames are later read by
// raw offsets up to w * h * c.
bool same_geometry(const ImageBuf& a, std::size_t w, std::size_t h, std::size_t c) {
  return a.width == w && a.height == h && a.channels == c && a.data.size() == w * h * c;
}

/// out[p] = upper median of the finite frames[f][p] (0 when none) for p in
/// [0, count). `out` may be one of the frames: every position is read before
/// it is written. Uses the combination kernel's median, which drops
/// non-finite samples and takes element floor(m/2) in ascending order.
void median_of(std::span<const float* const> frames, std::size_t count, float* out) {
  const std::size_t m = frames.size();
  // The median ignores weights, but the kernel's one-position path reads one for each finite
  // sample, so there must be m of them.
  const std::vector<float> weights(m, 1.0f);
  const stack::CombineParams params{.iterations = 0, .method = stack::method_median};
  par::for_chunks(count, median_chunk, [&](std::size_t begin, std::size_t end) {
    util::OverwriteVector<float> band(m * median_block);
    std::vector<stack::CombinedSample> result(median_block);
    // Kept across the blocks of a task, so the sorting network for m frames is built at most once
    // per task.
    stack::CombineScratch scratch;
    for (std::size_t p = begin; p < end; p += median_block) {
      const std::size_t len = std::min(median_block, end - p);
      for (std::size_t f = 0; f < m; ++f)
        std::memcpy(band.data() + f * len, frames[f] + p, len * sizeof(float));
      // Frames are packed len apart, not median_block apart, so the stride must be len for a short
      // last block too.
      const stack::CombineContext context{m, std::span<const float>(band.data(), m * len), len,
                                          weights, params};
      stack::combine_positions(std::span(result.data(), len), context, scratch, 0);
      for (std::size_t i = 0; i < len; ++i) out[p + i] = result[i].value;
    }
  });
}

/// Whole mode: the first image and every other readable file of its
/// geometry held at once; the median is written over the first image.
ImageBuf build_whole(std::span<const std::string> paths, WhitePointHint hint, std::size_t first,
                     ImageBuf image, std::size_t batch) {
  const std::size_t w = image.width, h = image.height, c = image.channels;
  std::vector<ImageBuf> others;
  // Paths before `first` have already failed to load, and `first` itself is in `image`.
  for (std::size_t start = first + 1; start < paths.size(); start += batch) {
    const std::size_t end = std::min(paths.size(), start + batch);
    std::vector<std::optional<ImageBuf>> group(end - start);
    par::for_each_index(group.size(), [&](std::size_t i) {
      auto loaded = load_frame(paths[start + i], hint);
      if (loaded && same_geometry(loaded->image, w, h, c)) group[i] = std::move(loaded->image);
    });
    for (auto& kept : group)
      if (kept) others.push_back(std::move(*kept));
  }
  // Returning here skips the median, so non-finite samples of a lone frame stay as they are
  // instead of becoming 0.
  if (others.empty()) return image;
  std::vector<const float*> frames{image.data.data()};
  for (const ImageBuf& other : others) frames.push_back(other.data.data());
  median_of(frames, image.data.size(), image.data.data());
  return image;
}

/// Band mode: every file read again for each band of rows; the master's
/// storage is the geometry image's, overwritten band by band.
MasterFrame build_in_bands(std::span<const std::string> paths, WhitePointHint hint, ImageBuf master,
                           std::uint64_t budget, std::size_t batch) {
  const std::size_t w = master.width, h = master.height, c = master.channels;
  const std::size_t n = paths.size();
  const std::size_t plane = w * h;
  // For 6000x4000x3 frames a row takes 72000 bytes, so 2 GiB holds 29826 rows; 20 files get 1491
  // each, giving bands of 1491, 1491 and 1018 rows.
  const std::size_t rows = band_rows(std::uint64_t{4} * w * c, h, n, budget);
  const std::size_t slot = rows * w * c;  // one frame's band, plane after plane
  // One slot per path: a group's members write their own slots (at most
  // their list position), then the kept ones are moved down in list order.
  util::OverwriteVector<float> bands(n * slot);
  util::OverwriteVector<float> result(slot);
  for (std::size_t y0 = 0; y0 < h; y0 += rows) {
    const std::size_t y1 = std::min(h, y0 + rows);
    const std::size_t band_plane = (y1 - y0) * w;
    const std::size_t band = band_plane * c;
    std::size_t kept = 0;
    for (std::size_t start = 0; start < n; start += batch) {
      const std::size_t end = std::min(n, start + batch);
      std::vector<std::uint8_t> ok(end - start, 0);
      par::for_each_index(ok.size(), [&](std::size_t i) {
        // Each task decodes a full frame to copy out one band. Up to `batch` such frames exist at
        // once on top of the budgeted bands.
        auto loaded = load_frame(paths[start + i], hint);
        if (!loaded || !same_geometry(loaded->image, w, h, c)) return;
        // `kept` stays fixed while the group loads and is at most `start`, so slot kept + i lies
        // below n. Slots are `band` apart, which packs a shorter last band at the front.
        float* dest = bands.data() + (kept + i) * band;
        for (std::size_t ch = 0; ch < c; ++ch)
          std::memcpy(dest + ch * band_plane, loaded->image.data.data() + ch * plane + y0 * w,
                      band_plane * sizeof(float));
        ok[i] = 1;
      });
      // Slots were assigned from the old `kept`, which the loop advances. With base 0 and marks 1,
      // 0, 1, 1, slot 2 moves to 1 and slot 3 to 2, and the next group starts at slot 3.
      const std::size_t base = kept;
      for (std::size_t i = 0; i < ok.size(); ++i) {
        if (!ok[i]) continue;
        if (kept != base + i)
          std::memmove(bands.data() + kept * band, bands.data() + (base + i) * band,
                       band * sizeof(float));
        ++kept;
      }
    }
    // The file that fixed the geometry is read again here and may fail this time. Going on would
    // leave its own rows in the master as if they were a median.
    if (kept == 0) return std::nullopt;
    std::vector<const float*> frames(kept);
    for (std::size_t f = 0; f < kept; ++f) frames[f] = bands.data() + f * band;
    median_of(frames, band, result.data());
    for (std::size_t ch = 0; ch < c; ++ch)
      std::memcpy(master.data.data() + ch * plane + y0 * w, result.data() + ch * band_plane,
                  band_plane * sizeof(float));
  }
  return master;
}

}  // namespace

bool master_fits_whole(std::uint64_t width, std::uint64_t height, std::uint64_t channels, std::uint64_t files,
                       std::uint64_t budget_bytes) noexcept {
  // Starts at the 4 bytes of a float sample. At 6000x4000x3 a frame is 288000000 bytes, so 7 files
  // fit in 2 GiB and 8 do not.
  std::uint64_t bytes = 4;
  for (const std::uint64_t f : {width, height, channels, files})
    if (__builtin_mul_overflow(bytes, f, &bytes)) return false;
  return bytes <= budget_bytes;
}

std::size_t load_batch_size() {
  static const std::size_t batch = std::clamp<std::size_t>(configured_processor_count(), 2, 8);
  return batch;
}

std::size_t band_rows(std::uint64_t row_bytes, std::size_t height, std::size_t files,
                      std::uint64_t budget_bytes) noexcept {
  const std::uint64_t budget_rows = budget_bytes / std::max<std::uint64_t>(row_bytes, 1);
  // The division below would give 0 rows here, and the band loop would never advance.
  if (files > budget_rows) return 1;
  return static_cast<std::size_t>(
      std::min<std::uint64_t>(budget_rows / std::max<std::size_t>(files, 1), height));
}

MasterFrame build_master(std::span<const std::string> paths, WhitePointHint load_options) {
  return build_master(paths, load_options, master_budget_bytes);
}

MasterFrame build_master(std::span<const std::string> paths, WhitePointHint load_options,
                         std::uint64_t budget_bytes) {
  return build_master(paths, load_options, budget_bytes, load_batch_size());
}

MasterFrame build_master(std::span<const std::string> paths, WhitePointHint load_options,
                         std::uint64_t budget_bytes, std::size_t batch) {
  // A batch of 0 would keep the group loops from advancing.
  batch = std::max<std::size_t>(batch, 1);
  std::size_t first = 0;
  ImageBuf image;
  for (; first < paths.size(); ++first) {
    auto loaded = load_frame(paths[first], load_options);
    if (!loaded) continue;
    image = std::move(loaded->image);
    break;
  }
  if (first == paths.size()) return std::nullopt;
  // The estimate counts every path, including files that may turn out unreadable or of another
  // geometry. Only whole mode needs `first`, since band mode goes through the full list again.
  if (master_fits_whole(image.width, image.height, image.channels, paths.size(), budget_bytes))
    return build_whole(paths, load_options, first, std::move(image), batch);
  return build_in_bands(paths, load_options, std::move(image), budget_bytes, batch);
}

void describe_setup_mismatch(std::uint64_t lights_width, std::uint64_t lights_height,
                             std::uint64_t lights_channels, std::vector<std::string>& warnings,
                             MasterFrame& master, std::string_view role_words) {
  if (!master) return;
  if (master->width == lights_width && master->height == lights_height &&
      master->channels == lights_channels)
    return;
  warnings.push_back(fmt::format(
      "The {} are {}x{} with {} channel{}, the lights {}x{} with {}: not the same sensor setup, so "
      "they were not applied. Reshoot them at the lights' resolution and mode.",
      role_words, master->width, master->height, master->channels, master->channels == 1 ? "" : "s",
      lights_width, lights_height, lights_channels));
  // Comes after the warning, which still reads the master's geometry.
  master.reset();
}

}  // namespace nightloom::calibrate
