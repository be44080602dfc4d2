// Compressed videos turned into SER files of crops round the bright object
// (planet, Moon or Sun), kept in a cache folder and read back through the
// SER reader like any capture.
//
// Two decoding passes: the first finds the object in every frame (one
// pixel in 8 each way), the second writes a square crop round it (side
// from the 95th percentile of the object sizes after an outlier filter,
// at least 256, whole frames when that does not fit) into a part file,
// which is renamed onto the cache file only once its frames, its frame
// count and its side file (bits per pixel) are written. A reader therefore
// sees no cache file or a complete one; two conversions of one video may
// run at once, in one or several processes. At most as many crops as fit
// in 4 GiB are kept (every m-th found frame).
//
// Cache folder: `cache_dir()`/videos, private (mode 0700). File names:
// "{stem}-{key:016x}.ser", ".bpp" beside it, and part files
// "{stem}-{key:016x}.ser.part-{pid}-{n}". The key is SipHash-1-3 (both keys
// zero) over the path's components, the file length, its modification time
// in whole seconds and a version text, so a changed video gets a new file.
// A cache hit refreshes the cache file's modification time;
// `clean_crop_cache` drops part files older than 2 hours and cache files
// unused for 14 days.
//
// Failures: VideoError Io (the video cannot be examined, the folder cannot
// be made, the part file cannot be written or renamed), Other for decoding
// failures (the decoder's sentences) and "No bright planet, Moon or Sun was
// found in this video. Check that it is the capture itself and that the
// object is in the field.", Cancelled when the progress callback says stop
// (no cache file is left; a part file is removed).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/planetary/planetary_records.hpp"
#include "osvideo/decode.hpp"
#include "video/video_error.hpp"

namespace nightloom::osvideo {

struct Progress {
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  float fraction = 0.0f;
};
/// Answers true to go on, false to stop.
using ProgressFn = std::function<bool(const Progress&)>;

/// The object found in one frame of the first pass.
struct ObjectRecord {
  bool found = false;
  float cx = 0.0f;
  float cy = 0.0f;
  float size = 0.0f;
};

/// SipHash-1-3 with both keys zero.
[[nodiscard]] std::uint64_t siphash13(std::span<const std::uint8_t> bytes);
/// The bytes the cache key hashes (path components, their byte count,
/// length, modification time, version text).
[[nodiscard]] std::vector<std::uint8_t> cache_key_bytes(std::string_view path,
                                                        std::uint64_t length,
                                                        std::uint64_t mtime_seconds);
[[nodiscard]] std::uint64_t cache_key(std::string_view path, std::uint64_t length,
                                      std::uint64_t mtime_seconds);
/// The file stem used in cache names ("video" when there is none usable).
[[nodiscard]] std::string cache_stem(const std::filesystem::path& video);

/// The object in one frame (see the first pass above).
[[nodiscard]] ObjectRecord find_object(const RgbFrame& frame);
/// Marks records whose size strays more than 25 % from the commonest size.
void filter_sizes(std::vector<ObjectRecord>& records);
/// Crop side from the 95th-percentile object size.
[[nodiscard]] std::uint32_t crop_side(float p95);
/// Every m-th found frame is written so the file stays below 4 GiB.
[[nodiscard]] std::uint64_t frame_stride(std::uint64_t crop_w, std::uint64_t crop_h,
                                         std::uint64_t found);

/// Opens a compressed video through its cache file, converting it first
/// when needed (see above).
[[nodiscard]] std::expected<VideoSource, VideoError> open_via_ser_cache(const std::string& path,
                                                                        const ProgressFn& progress);
/// The same with the cache folder given (it is created, private, when missing).
[[nodiscard]] std::expected<VideoSource, VideoError> open_via_ser_cache_in(
    const std::filesystem::path& folder, const std::string& path, const ProgressFn& progress);

/// Removes part files older than 2 hours and cache files (with their side
/// files) not used for 14 days; returns how many files went.
std::size_t clean_crop_cache(const std::filesystem::path& folder,
                             std::chrono::system_clock::time_point now);

}  // namespace nightloom::osvideo
