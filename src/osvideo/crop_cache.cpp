/*
 * Turns a video into a SER file of crops and opens that file, or opens the one made earlier for
 * the same path, length and modification time. The first decoding pass leaves one record per
 * frame; filtering those records gives the crop size and the share of frames to keep, and the
 * second pass finds each frame's record again by its position in the decoding order. Both passes
 * must therefore count every frame, used or not. The result is written under a name of its own and
 * takes the cache name last, while a separate clean-up removes files by age.
 */
#include "osvideo/crop_cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "crash/crash.hpp"
#include "imagebuf/regular_file.hpp"
#include "lib/folders.hpp"
#include "util/text.hpp"
#include "video/ser.hpp"

namespace nightloom::osvideo {
namespace fs = std::filesystem;
namespace {

// Part of every key: changing this text makes all earlier cache files miss, and they then go by
// age through `clean_crop_cache`.
constexpr std::string_view key_version = "osvideo-crop-v4";
constexpr const char* no_object =
    "No bright planet, Moon or Sun was found in this video. Check that it is the capture itself "
    "and that the object is in the field.";

std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The running state of the hash. `block` mixes in one 8-byte word with a single round; the three
// closing rounds are run by `siphash13`.
struct Sip {
  std::uint64_t v0 = 0x736f6d6570736575ull, v1 = 0x646f72616e646f6dull,
                v2 = 0x6c7967656e657261ull, v3 = 0x7465646279746573ull;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void block(std::uint64_t m) {
    v3 ^= m;
    round();
    v0 ^= m;
  }
};

// Reads up to 8 bytes, lowest first, whatever the machine's byte order: 01 02 gives 0x0201, and n
// = 0 gives 0.
std::uint64_t load_le(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

void append_le64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Together with the process id this keeps part file names apart when several threads convert at
// once.
std::atomic<std::uint64_t> part_counter{0};

VideoError system_error(int err) { return VideoError::io(std::strerror(err)); }

/// Bits per pixel as the shortest digits that read back to the same float,
/// never in exponent form.
std::string bpp_text(float v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

// Answers 0 when the side file is missing, longer than 256 bytes or not wholly a number: "12.5" is
// read, "12.5x" gives 0.
float read_bpp(const fs::path& side) {
  auto text = text::read_file(side);
  if (!text || text->size() > 256) return 0.0f;
  const std::string_view t = text::trim(*text);
  float v = 0.0f;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || end != t.data() + t.size()) return 0.0f;
  return v;
}

/// Writes all of `bytes` at the file's position; an errno value or 0.
int write_all(int fd, const std::uint8_t* bytes, std::size_t n) {
  while (n > 0) {
    // write() may take fewer bytes than asked, so the loop moves on by what was taken; a call
    // interrupted by a signal is repeated.
    const ssize_t w = ::write(fd, bytes, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes += w;
    n -= static_cast<std::size_t>(w);
  }
  return 0;
}

}  // namespace

std::uint64_t siphash13(std::span<const std::uint8_t> bytes) {
  Sip s;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) s.block(load_le(bytes.data() + i, 8));
  // The last word holds the 0 to 7 leftover bytes with the length's low byte on top. Ten bytes
  // give one full word, then two bytes plus 10 << 56; a multiple of 8 still gets this closing
  // word.
  s.block(load_le(bytes.data() + i, n - i) | (static_cast<std::uint64_t>(n & 0xff) << 56));
  s.v2 ^= 0xff;
  s.round();
  s.round();
  s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Separators are left out, so different spellings of one path give one key: "/a//b/./c" and
// "/a/b/c" both yield "abc" and a count of 3. A ".." is kept as an ordinary component.
std::vector<std::uint8_t> cache_key_bytes(std::string_view path, std::uint64_t length,
                                          std::uint64_t mtime_seconds) {
  std::vector<std::uint8_t> out;
  std::uint64_t hashed = 0;
  std::size_t start = 0;
  auto take = [&](std::size_t b, std::size_t e) {
    out.insert(out.end(), path.begin() + static_cast<std::ptrdiff_t>(b),
               path.begin() + static_cast<std::ptrdiff_t>(e));
    hashed += e - b;
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    if (i > start) take(start, i);
    start = i + 1;
    // A "." component after a separator is no component at all.
    const std::string_view tail = path.substr(start);
    // Skipping the dot leaves an empty component, which neither the next separator nor the end of
    // the path adds to the output.
    if (tail == "." || (tail.size() >= 2 && tail[0] == '.' && tail[1] == '/')) start += 1;
  }
  if (start < path.size()) take(start, path.size());
  append_le64(out, hashed);
  append_le64(out, length);
  append_le64(out, mtime_seconds);
  out.insert(out.end(), key_version.begin(), key_version.end());
  out.push_back(0xff);
  return out;
}

std::uint64_t cache_key(std::string_view path, std::uint64_t length, std::uint64_t mtime_seconds) {
  return siphash13(cache_key_bytes(path, length, mtime_seconds));
}

std::string cache_stem(const fs::path& video) {
  const std::string name = video.filename().string();
  if (name.empty() || name == "." || name == "..") return "video";
  const std::size_t dot = name.rfind('.');
  // Only the last extension goes: "a.b.mp4" gives "a.b", while ".mov" stays whole because its only
  // dot comes first.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  if (stem.empty() || !crash::is_valid_utf8(stem)) return "video";
  return stem;
}

// Looks for samples well above the median brightness and measures them as one object. Frames under
// 8 pixels in either direction have no samples and count as not found.
ObjectRecord find_object(const RgbFrame& frame) {
  const std::size_t sw = frame.width / 8;
  const std::size_t sh = frame.height / 8;
  if (sw == 0 || sh == 0) return {};
  std::vector<float> lum(sw * sh);
  float peak = -1.0f;
  for (std::size_t y = 0; y < sh; ++y) {
    const std::uint8_t* row = frame.rgb.data() + (8 * y) * frame.width * 3;
    for (std::size_t x = 0; x < sw; ++x) {
      const std::uint8_t* p = row + 8 * x * 3;
      const float v = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
      lum[y * sw + x] = v;
      peak = std::max(peak, v);
    }
  }
  // nth_element reorders its input, so it works on a copy; `lum` must keep its positions for the
  // search below.
  std::vector<float> sorted = lum;
  const std::size_t mid = sorted.size() / 2;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(mid), sorted.end());
  const float median = sorted[mid];
  // The brightest sample must stand at least 40 levels above the median. With median 10 and peak
  // 210 the threshold is 80. The peak itself always passes it, so n is at least 1 in the divisions
  // below.
  if (peak - median < 40.0f) return {};
  const float threshold = median + 0.35f * (peak - median);
  double sx = 0.0, sy = 0.0;
  std::size_t n = 0, x0 = sw, x1 = 0, y0 = sh, y1 = 0;
  for (std::size_t y = 0; y < sh; ++y) {
    for (std::size_t x = 0; x < sw; ++x) {
      if (lum[y * sw + x] < threshold) continue;
      sx += static_cast<double>(x);
      sy += static_cast<double>(y);
      ++n;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  }
  ObjectRecord r;
  r.found = true;
  r.cx = static_cast<float>(8.0 * sx / static_cast<double>(n));
  r.cy = static_cast<float>(8.0 * sy / static_cast<double>(n));
  // The longer side of the bounding box, in full-frame pixels: samples 10 to 19 span 10 steps, so
  // 80 pixels.
  r.size = static_cast<float>(8 * (std::max(x1 - x0, y1 - y0) + 1));
  return r;
}

// Slides a window over the sorted sizes to find the range, from a size to 1.5625 times it, that
// holds the most. For 80, 88, 96 and 400 the best window starts at 80, p becomes 100, and sizes
// from 80 to 125 stay; 400 loses its found flag. Nothing changes when no object was found.
void filter_sizes(std::vector<ObjectRecord>& records) {
  std::vector<float> sizes;
  for (const auto& r : records) {
    if (r.found) sizes.push_back(r.size);
  }
  if (sizes.empty()) return;
  std::sort(sizes.begin(), sizes.end());
  std::size_t best = 0, best_count = 0, j = 0;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const float top = sizes[i] * 1.25f * 1.25f;
    // Sizes are sorted, so the window's end never moves back and the scan stays linear.
    j = std::max(j, i);
    while (j < sizes.size() && sizes[j] <= top) ++j;
    // On a tie the window of smaller sizes wins, since a later one must hold more.
    if (j - i > best_count) {
      best_count = j - i;
      best = i;
    }
  }
  const float p = sizes[best] * 1.25f;
  for (auto& r : records) {
    if (r.found && (r.size < p / 1.25f || r.size > p * 1.25f)) r.found = false;
  }
}

// Adds room round the object and rounds up to a multiple of 16: size 200 gives 424, then 432; size
// 80 gives 208, which the minimum lifts to 256.
std::uint32_t crop_side(float p95) {
  const float s = std::max(std::ceil((p95 * 1.8f + 64.0f) / 16.0f) * 16.0f, 256.0f);
  return static_cast<std::uint32_t>(s);
}

// Rounds up, so the kept crops do not exceed the number that fits. A 640 by 640 crop takes 1228800
// bytes and 3495 of them fit; 10000 found frames give a stride of 3, which keeps 3334.
std::uint64_t frame_stride(std::uint64_t crop_w, std::uint64_t crop_h, std::uint64_t found) {
  const std::uint64_t per = std::max<std::uint64_t>(crop_w * crop_h * 3, 1);
  const std::uint64_t fit = (std::uint64_t{1} << 32) / per;
  if (found == 0) return 1;
  return std::max<std::uint64_t>(1, (found - 1 + fit) / std::max<std::uint64_t>(fit, 1));
}

std::expected<VideoSource, VideoError> open_via_ser_cache(const std::string& path,
                                                          const ProgressFn& progress) {
  const auto base = cache_dir();
  if (!base) return std::unexpected(VideoError::io("no cache folder is known (HOME is not set)"));
  return open_via_ser_cache_in(*base / "videos", path, progress);
}

std::expected<VideoSource, VideoError> open_via_ser_cache_in(const fs::path& folder,
                                                             const std::string& path,
                                                             const ProgressFn& progress) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_error(errno));
  // A FIFO or device would block the decoder's open; only files are read.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
    return std::unexpected(VideoError::other(not_regular_file_sentence(path, st.st_mode)));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_error(EISDIR));
  const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
  // Times before 1970 count as 0, since the key takes an unsigned number.
  const std::uint64_t mtime = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
  const std::uint64_t key = cache_key(path, length, mtime);
  if (auto dir = ensure_private_dir(folder); !dir) return std::unexpected(VideoError::io(dir.error()));
  const std::string base = fmt::format("{}-{:016x}", cache_stem(path), key);
  const fs::path cache_file = folder / (base + ".ser");
  const fs::path side_file = folder / (base + ".bpp");

  // Cache hit: a file that opens is complete (it only ever appears by rename).
  if (auto hit = video::open_ser(cache_file.string())) {
    // A missing or unreadable side file only means 0 bits per pixel, not a miss. Refreshing the
    // time below restarts the age that `clean_crop_cache` measures.
    hit->info.bits_per_pixel = read_bpp(side_file);
    ::utimensat(AT_FDCWD, cache_file.c_str(), nullptr, 0);  // marks it used
    return hit;
  }

  // First pass: where is the object in every frame?
  std::vector<ObjectRecord> records;
  std::size_t fw = 0, fh = 0;
  bool stop = false;
  std::uint64_t expected = 0;
  const auto learn = [&](const VideoFacts& facts) { expected = facts.expected_frames; };
  // Each frame adds a record, found or not, so that its index is the frame number. This pass fills
  // the first half of the progress; the expected count is an estimate, so the larger of it and the
  // frames done is the divisor, and the fraction never passes 0.5.
  auto first = decode_frames(path, [&](const RgbFrame& f) {
    records.push_back(find_object(f));
    fw = f.width;
    fh = f.height;
    const std::uint64_t done = records.size();
    const Progress p{done, expected,
                     0.5f * static_cast<float>(done) / static_cast<float>(std::max(done, expected))};
    if (progress && !progress(p)) {
      stop = true;
      return false;
    }
    return true;
  }, learn);
  if (!first) return std::unexpected(VideoError::other(first.error()));
  // Stopping by callback is a normal return for `decode_frames`, so only this flag tells a
  // cancelled pass from a finished one.
  if (stop) return std::unexpected(VideoError::cancelled());

  const std::uint64_t decoded = records.size();
  const double denom = static_cast<double>(decoded) * static_cast<double>(fw) * static_cast<double>(fh);
  // Averages the whole file, sound included, over all decoded pixels: 30 MB for 1000 frames of
  // 1920 by 1080 is about 0.12 bits per pixel.
  const float bpp = denom > 0 ? static_cast<float>(static_cast<double>(length) * 8.0 / denom) : 0.0f;

  filter_sizes(records);
  std::vector<float> sizes;
  for (const auto& r : records) {
    if (r.found) sizes.push_back(r.size);
  }
  if (sizes.empty()) return std::unexpected(VideoError::other(no_object));
  std::sort(sizes.begin(), sizes.end());
  const std::size_t n = sizes.size();
  // With 200 sizes this takes index 190, so a few very large ones do not set the crop for the
  // whole video.
  const float p95 = sizes[std::min(n - 1, 95 * n / 100)];
  const std::uint32_t side = crop_side(p95);
  std::size_t cw = fw, ch = fh;
  // Either both sides are cropped or neither is: a side of 1088 in a 1920 by 1080 video keeps
  // whole frames.
  if (side < std::min(fw, fh)) cw = ch = side;
  const std::uint64_t m = frame_stride(cw, ch, n);

  // The part file lies in the same folder as the cache file, so the final rename stays within one
  // file system.
  const fs::path part_file =
      folder / fmt::format("{}.ser.part-{}-{}", base, ::getpid(), part_counter.fetch_add(1));
  const int fd = ::open(part_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return std::unexpected(system_error(errno));
  // Only for use while `fd` is open, since it closes it; the failures from the final close onwards
  // remove the part file themselves.
  auto fail = [&](VideoError e) {
    ::close(fd);
    std::error_code ec;
    fs::remove(part_file, ec);
    return std::unexpected(std::move(e));
  };
  // Written with a frame count of 0, because the number of crops is known only after the second
  // pass; it is filled in then.
  const auto header = video::rgb8_ser_header(static_cast<std::uint32_t>(cw),
                                             static_cast<std::uint32_t>(ch), 0);
  if (const int err = write_all(fd, header.data(), header.size())) return fail(system_error(err));

  // Second pass: one crop per kept frame, clamped to that frame's own size.
  std::vector<std::uint8_t> crop(cw * ch * 3);
  std::uint64_t index = 0, reached = 0, written = 0;
  int write_error = 0;
  const std::uint64_t total = std::max<std::uint64_t>(decoded, 1);
  auto second = decode_frames(path, [&](const RgbFrame& f) {
    const std::uint64_t i = index++;
    const Progress p{i + 1, total,
                     0.5f + 0.5f * static_cast<float>(std::min(i + 1, total)) / static_cast<float>(total)};
    if (progress && !progress(p)) {
      stop = true;
      return false;
    }
    // A frame past the end of the first pass has no record to go by and is left out.
    if (i >= records.size() || !records[i].found) return true;
    // The video may change size midway. A frame smaller than the crop is skipped, as the clamp
    // below needs frame_len - crop_len not to be negative.
    if (f.width < cw || f.height < ch) return true;
    // Counts only usable frames, so a stride of 3 keeps the 1st, 4th and 7th of them, whatever
    // gaps lie between.
    if (reached++ % m != 0) return true;
    const ObjectRecord& r = records[i];
    auto origin = [](float centre, std::size_t crop_len, std::size_t frame_len) {
      // Centres the crop, then shifts it inside the frame: for a 256 crop in a width of 1920,
      // centre 100 gives 0 instead of -28, and centre 1900 gives 1664.
      const std::int64_t c = static_cast<std::int64_t>(std::trunc(centre)) -
                             static_cast<std::int64_t>(crop_len / 2);
      return static_cast<std::size_t>(
          std::clamp<std::int64_t>(c, 0, static_cast<std::int64_t>(frame_len - crop_len)));
    };
    const std::size_t x0 = origin(r.cx, cw, f.width);
    const std::size_t y0 = origin(r.cy, ch, f.height);
    for (std::size_t y = 0; y < ch; ++y) {
      std::memcpy(crop.data() + y * cw * 3, f.rgb.data() + ((y0 + y) * f.width + x0) * 3, cw * 3);
    }
    if (const int err = write_all(fd, crop.data(), crop.size())) {
      write_error = err;
      return false;
    }
    ++written;
    return true;
  });
  if (!second) return fail(VideoError::other(second.error()));
  if (stop) return fail(VideoError::cancelled());
  if (write_error) return fail(system_error(write_error));

  std::uint8_t count[4];
  // The count goes in low byte first, over the zero in the header at offset 38: 300 crops become
  // 2c 01 00 00.
  for (int k = 0; k < 4; ++k) count[k] = static_cast<std::uint8_t>(written >> (8 * k));
  if (::pwrite(fd, count, 4, 38) != 4) return fail(system_error(errno ? errno : EIO));
  // close() can report a write error held back until now, so it is checked before the file takes
  // its final name.
  if (::close(fd) != 0) {
    const int err = errno;
    std::error_code ec;
    fs::remove(part_file, ec);
    return std::unexpected(system_error(err));
  }
  {
    // Written before the rename, so that whoever finds the cache file can find its figure too.
    // Failing here does not fail the conversion.
    const std::string text = bpp_text(bpp);
    const int side_fd = ::open(side_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (side_fd >= 0) {
      (void)write_all(side_fd, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
      ::close(side_fd);
    }
  }
  std::error_code ec;
  // rename() replaces an existing file in one step, so when two conversions of one video finish,
  // the later one takes the name.
  fs::rename(part_file, cache_file, ec);
  if (ec) {
    fs::remove(part_file, ec);
    return std::unexpected(VideoError::io(ec.message()));
  }
  auto source = video::open_ser(cache_file.string());
  if (!source) return source;
  source->info.bits_per_pixel = bpp;
  return source;
}

std::size_t clean_crop_cache(const fs::path& folder, std::chrono::system_clock::time_point now) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  const auto now_s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    // lstat does not follow links, so symbolic links are passed over, as are folders.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto age = now_s - st.st_mtim.tv_sec;
    const bool part = name.find(".ser.part-") != std::string::npos;
    const bool cache = name.ends_with(".ser");
    if ((part && age > 2 * 3600) || (cache && age > 14 * 24 * 3600)) {
      std::error_code rm;
      if (fs::remove(entry.path(), rm)) ++removed;
      // The side file is not matched by the loop itself; it goes together with its cache file and
      // is counted separately.
      if (cache) {
        fs::path side = entry.path();
        side.replace_extension(".bpp");
        if (fs::remove(side, rm)) ++removed;
      }
    }
  }
  return removed;
}

}  // namespace nightloom::osvideo
