/*
 * Turns one numbered frame of a capture into float planes, from either a container file or a list
 * of still images. A container frame is located through the index, its bytes are read into a
 * per-thread buffer, and they are unpacked or decoded as JPEG, then demosaiced when the source has
 * a colour filter pattern. read_frame goes on to correct the picture in place, while decode_frame
 * stops before the corrections. The source is only read and the file is opened anew for each
 * container frame, so the per-thread buffer is the one thing kept between calls.
 */
#include "video/frames.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "engine/raw/bayer.hpp"
#include "engine/raw/cosmetic.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/still.hpp"
#include "lib/memory_budget.hpp"
#include "raw/raw.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"
#include "video/demosaic.hpp"
#include "video/file_io.hpp"

namespace nightloom::video {
namespace {

constexpr std::array<float, 256> make_frame_byte_scale() {
  std::array<float, 256> t{};
  for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<float>(i) / 255.0f;
  return t;
}
// One entry per byte value, so an 8-bit sample costs a lookup instead of a division; entry 255 is
// exactly 1.
const std::array<float, 256> frame_byte_scale = make_frame_byte_scale();

inline float s16(std::uint16_t v) { return static_cast<float>(v) / 65535.0f; }

/// Converts rows [y0, y1) of a packed frame whose rows are `stride` bytes.
void convert_rows(PixelFormat fmt, const std::uint8_t* bytes, std::size_t stride, std::size_t w,
                  std::size_t h, bool bottom_up, float* out, std::size_t y0, std::size_t y1) {
  // Planes lie one after another, n samples each. The caller sizes `out` by the format's channel
  // count; one-channel formats write through r alone.
  const std::size_t n = w * h;
  float* r = out;
  float* g = out + n;
  float* b = out + 2 * n;
  for (std::size_t y = y0; y < y1; ++y) {
    // y counts output rows, top first. In a bottom-up frame of 4 rows, output row 0 comes from
    // stored row 3. Bands write only their own output rows, so they can run at the same time.
    const std::uint8_t* s = bytes + (bottom_up ? h - 1 - y : y) * stride;
    const std::size_t o = y * w;
    switch (fmt) {
      case PixelFormat::Mono8:
      case PixelFormat::Bayer8:
        for (std::size_t x = 0; x < w; ++x) r[o + x] = frame_byte_scale[s[x]];
        break;
      case PixelFormat::Mono16Le:
      case PixelFormat::Bayer16:
        for (std::size_t x = 0; x < w; ++x) r[o + x] = s16(le16(s + 2 * x));
        break;
      case PixelFormat::Mono16Be:
        // The high byte comes first: bytes 0x12, 0x34 give 0x1234.
        for (std::size_t x = 0; x < w; ++x)
          r[o + x] = s16(static_cast<std::uint16_t>((s[2 * x] << 8) | s[2 * x + 1]));
        break;
      case PixelFormat::Rgb8:
        for (std::size_t x = 0; x < w; ++x) {
          r[o + x] = frame_byte_scale[s[3 * x]];
          g[o + x] = frame_byte_scale[s[3 * x + 1]];
          b[o + x] = frame_byte_scale[s[3 * x + 2]];
        }
        break;
      case PixelFormat::Bgr8:
        for (std::size_t x = 0; x < w; ++x) {
          b[o + x] = frame_byte_scale[s[3 * x]];
          g[o + x] = frame_byte_scale[s[3 * x + 1]];
          r[o + x] = frame_byte_scale[s[3 * x + 2]];
        }
        break;
      case PixelFormat::Bgrx8:
        for (std::size_t x = 0; x < w; ++x) {
          b[o + x] = frame_byte_scale[s[4 * x]];
          g[o + x] = frame_byte_scale[s[4 * x + 1]];
          r[o + x] = frame_byte_scale[s[4 * x + 2]];
        }
        break;
      case PixelFormat::Rgb16:
        for (std::size_t x = 0; x < w; ++x) {
          r[o + x] = s16(le16(s + 6 * x));
          g[o + x] = s16(le16(s + 6 * x + 2));
          b[o + x] = s16(le16(s + 6 * x + 4));
        }
        break;
      case PixelFormat::Bgr16:
        for (std::size_t x = 0; x < w; ++x) {
          b[o + x] = s16(le16(s + 6 * x));
          g[o + x] = s16(le16(s + 6 * x + 2));
          r[o + x] = s16(le16(s + 6 * x + 4));
        }
        break;
      case PixelFormat::Mjpeg:  // decoded to Rgb8 first
        break;
    }
  }
}

// Owns the decompressor for one decode. The handle is null when it could not be created, which the
// user must test before decoding and the destructor skips.
struct TjHandle {
  tjhandle h = tjInitDecompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

// Decodes to packed RGB bytes and then goes through convert_rows like any other format, so the
// source's row order is honoured here too.
std::expected<ImageBuf, VideoError> decode_mjpeg(const VideoSource& source,
                                                 std::span<const std::uint8_t> bytes) {
  const std::size_t w = source.info.width;
  const std::size_t h = source.info.height;
  TjHandle tj;
  // The error text belongs to the handle when there is one; if creating it failed, only the
  // library's handle-less text is left.
  auto failed = [&] {
    return std::unexpected(VideoError::other(fmt::format(
        "an MJPEG frame could not be decoded: {}", tj.h ? tjGetErrorStr2(tj.h) : tjGetErrorStr())));
  };
  if (!tj.h || bytes.empty()) return failed();
  int jw = 0, jh = 0, subsamp = 0, colourspace = 0;
  // The header's size is checked before anything is decoded or allocated.
  if (tjDecompressHeader3(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), &jw, &jh,
                          &subsamp, &colourspace) != 0) {
    return failed();
  }
  // The sizes are signed, so they are tested before the casts. They must equal the source's size
  // because the buffer below is sized from w and h, while the decoder writes jw by jh pixels.
  if (jw <= 0 || jh <= 0 || static_cast<std::size_t>(jw) != w ||
      static_cast<std::size_t>(jh) != h) {
    return std::unexpected(VideoError::damaged());
  }
  std::vector<std::uint8_t> rgb(w * h * 3);
  // A pitch of 0 means rows packed without gaps, which matches the w * 3 stride used below. The
  // call also returns nonzero for mere warnings, so only a fatal code gives the frame up;
  // otherwise the pixels that were decoded are kept.
  if (tjDecompress2(tj.h, bytes.data(), static_cast<unsigned long>(bytes.size()), rgb.data(), jw,
                    0, jh, TJPF_RGB, 0) != 0 &&
      tjGetErrorCode(tj.h) == TJERR_FATAL) {
    return failed();
  }
  SampleVector out(w * h * 3);
  par::for_rows(h, w * 3, [&](std::size_t y0, std::size_t y1) {
    convert_rows(PixelFormat::Rgb8, rgb.data(), w * 3, w, h, source.bottom_up, out.data(), y0, y1);
  });
  return ImageBuf(std::move(out), w, h, 3);
}

/// Row stride of an uncompressed bitmap row padded to 4 bytes.
std::size_t padded_stride(std::size_t w, std::size_t bpp) { return (w * bpp + 3) / 4 * 4; }

/// Where container frame i lies and how many of its bytes the frame needs,
/// checked against the file's length before anything is allocated.
struct FrameRead {
  // The handle whose length was checked travels with the range, so the bytes are read from that
  // same open file and not from a path opened again.
  ReadFile file;
  std::uint64_t offset = 0;
  std::uint64_t take = 0;
};

std::expected<FrameRead, VideoError> locate_frame(const VideoSource& source, std::uint64_t index) {
  if (index >= source.frame_index.size()) {
    return std::unexpected(VideoError::frame_out_of_range(index, source.frame_index.size()));
  }
  auto file = ReadFile::open(source.file_path);
  if (!file) return std::unexpected(file.error());
  const FrameSpan span = source.frame_index[index];
  // Tested in two steps so that offset + length is never formed and cannot wrap. With a file of
  // 100 bytes, offset 90 and length 20 are refused because only 10 bytes remain.
  if (span.offset > file->size() || span.length > file->size() - span.offset) {
    return std::unexpected(VideoError::damaged());
  }
  // Only the frame's own bytes are read: an index entry longer than the
  // frame needs (a padded or damaged chunk) costs nothing extra.
  std::uint64_t take = span.length;
  // A JPEG frame has no fixed size and bytes_per_pixel gives 0 for it, so trimming it this way
  // would leave nothing to read; its whole index entry is taken.
  if (source.pixel_format != PixelFormat::Mjpeg) {
    // Runs before the byte products below, so a frame too large to read is refused before its size
    // enters them.
    if (auto ok = check_frame_size(source.info.width, source.info.height); !ok) {
      return std::unexpected(ok.error());
    }
    const std::uint64_t bpp = bytes_per_pixel(source.pixel_format);
    // Five pixels of 3 bytes make a row of 15 bytes, or 16 when bitmap rows are padded.
    const std::uint64_t row = source.dib_rows ? padded_stride(source.info.width, bpp)
                                              : source.info.width * bpp;
    // An entry of 12000 bytes for a 100x100 frame of one byte a pixel is cut to 10000. A shorter
    // entry stays short, and the conversion decides whether it is enough.
    take = std::min<std::uint64_t>(take, row * source.info.height);
  }
  return FrameRead{std::move(*file), span.offset, take};
}

/// Reads container frame i's bytes into `out`, which is resized to them.
template <class Buffer>
std::expected<void, VideoError> read_frame_bytes_into(const VideoSource& source,
                                                      std::uint64_t index, Buffer& out) {
  auto where = locate_frame(source, index);
  if (!where) return std::unexpected(where.error());
  out.resize(where->take);
  // The range was inside the file when it was located, so failing here means a read error or a
  // file that has shrunk since; both are reported as damage.
  if (!where->file.read_at(where->offset, out)) return std::unexpected(VideoError::damaged());
  return {};
}

/// A byte buffer per thread for frames being decoded, kept between frames
/// so a stream of reads does not allocate and fault in its bytes anew. A
/// call that finds it busy (a pool thread that took up another frame while
/// waiting inside a parallel loop) uses a buffer of its own; buffers above
/// `keep_limit` bytes are not kept.
struct FrameScratch {
  static constexpr std::size_t keep_limit = std::size_t{64} << 20;
  util::OverwriteVector<std::uint8_t> bytes;
  // A plain bool is enough because each thread has its own scratch; only a nested call on the same
  // thread can find it set.
  bool busy = false;
};

}  // namespace

// Gives 0 for MJPEG, which has no fixed pixel size, so callers must branch on that format before
// using the result as a stride.
std::size_t bytes_per_pixel(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::Mono8:
    case PixelFormat::Bayer8: return 1;
    case PixelFormat::Mono16Le:
    case PixelFormat::Mono16Be:
    case PixelFormat::Bayer16: return 2;
    case PixelFormat::Rgb8:
    case PixelFormat::Bgr8: return 3;
    case PixelFormat::Bgrx8: return 4;
    case PixelFormat::Rgb16:
    case PixelFormat::Bgr16: return 6;
    case PixelFormat::Mjpeg: return 0;
  }
  return 0;
}

// A Bayer mosaic counts as one channel because it stores a single sample per pixel; colour appears
// only after demosaicing. MJPEG falls under the default, matching the three planes decode_mjpeg
// returns.
std::uint64_t format_channels(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::Mono8:
    case PixelFormat::Mono16Le:
    case PixelFormat::Mono16Be:
    case PixelFormat::Bayer8:
    case PixelFormat::Bayer16: return 1;
    default: return 3;
  }
}

// Bits per sample, not per pixel: Rgb16 gives 16 although its pixel takes 6 bytes. MJPEG counts as
// 8.
std::uint64_t format_bit_depth(PixelFormat format) noexcept {
  switch (format) {
    case PixelFormat::Mono16Le:
    case PixelFormat::Mono16Be:
    case PixelFormat::Rgb16:
    case PixelFormat::Bgr16:
    case PixelFormat::Bayer16: return 16;
    default: return 8;
  }
}

std::expected<void, VideoError> check_frame_size(std::uint64_t width, std::uint64_t height) {
  // The product is taken in 128 bits because it could wrap in 64: 2^32 by 2^32 would come out as 0
  // and pass the limit.
  const unsigned __int128 n = static_cast<unsigned __int128>(width) * height;
  if (n > max_still_pixels) {
    return std::unexpected(
        VideoError::other(fmt::format("frames of {}x{} pixels are too large to read", width, height)));
  }
  // A frame is read as at most six bytes a pixel (16-bit colour) and
  // becomes up to three float planes.
  if (auto fits = check_picture_budget(PictureShape{width, height, 6, 3}); !fits)
    return std::unexpected(VideoError::other(std::move(fits.error())));
  return {};
}

std::string describe_video_error(const VideoError& error) { return error.message(); }

// Unpacks without demosaicing, so a Bayer format comes back as a single mosaic plane for
// decode_frame_bytes to finish.
std::expected<ImageBuf, VideoError> frame_bytes_to_planes(const VideoSource& source,
                                                          std::span<const std::uint8_t> bytes) {
  const std::uint64_t w = source.info.width;
  const std::uint64_t h = source.info.height;
  // Zero height must be refused before the divisions by h below.
  if (w == 0 || h == 0) return std::unexpected(VideoError::damaged());
  if (auto ok = check_frame_size(w, h); !ok) return std::unexpected(ok.error());
  if (source.pixel_format == PixelFormat::Mjpeg) return decode_mjpeg(source, bytes);

  const std::size_t bpp = bytes_per_pixel(source.pixel_format);
  std::size_t stride = w * bpp;
  if (source.dib_rows) {
    const std::size_t padded = padded_stride(w, bpp);
    // Padding is assumed only if the bytes suffice for it. Rows of 5 bytes pad to 8: with 10 rows,
    // 80 bytes give stride 8, while 50 bytes give 5 a row and keep the tight stride.
    if (bytes.size() / h >= padded) stride = padded;
  }
  // Dividing instead of multiplying avoids forming stride * h. In the example above, 40 bytes
  // allow only 4 a row and are refused.
  if (bytes.size() / h < stride) return std::unexpected(VideoError::damaged());
  const std::size_t c = format_channels(source.pixel_format);
  SampleVector out(w * h * c);
  par::for_rows(h, w * c, [&](std::size_t y0, std::size_t y1) {
    convert_rows(source.pixel_format, bytes.data(), stride, w, h, source.bottom_up, out.data(), y0,
                 y1);
  });
  return ImageBuf(std::move(out), w, h, c);
}

std::expected<ImageBuf, VideoError> decode_frame_bytes(const VideoSource& source,
                                                       std::span<const std::uint8_t> bytes) {
  // The direct route expects rows top first without gaps, so flipped or padded bitmap rows must go
  // through convert_rows.
  const bool packed_bytes = (source.pixel_format == PixelFormat::Bayer8 ||
                             source.pixel_format == PixelFormat::Mono8) &&
                            !source.bottom_up && !source.dib_rows;
  // Failing one of these tests is no error yet: the frame goes on to the general route below,
  // which does its own checks and chooses the error to report.
  if (source.cfa && packed_bytes && source.info.width * source.info.height <= max_still_pixels &&
      bytes.size() >= source.info.width * source.info.height && source.info.width > 0 &&
      source.info.height > 0) {
    // Straight from the bytes: the same values as converting first.
    return debayer_bilinear_bytes(bytes, source.info.width, source.info.height, *source.cfa);
  }
  auto planes = frame_bytes_to_planes(source, bytes);
  // Without a filter pattern the planes are already the finished picture; a conversion error
  // leaves here as well.
  if (!planes || !source.cfa) return planes;
  return debayer_bilinear_rows(planes->plane(0), planes->width, planes->height, *source.cfa);
}

// The path decides between the camera raw decoder and the ordinary still reader. Raw data is
// demosaiced here only when it is a single plane with a known pattern; otherwise the decoder's
// image is returned as it is.
std::expected<ImageBuf, std::string> read_sequence_image(const std::string& path) {
  if (is_camera_raw_path(path)) {
    auto raw = raw::decode_raw(path);
    if (!raw) return std::unexpected(fmt::format("{}: {}", path, raw.error().message()));
    if (raw->image.channels == 1 && raw->pattern) {
      // Repaired while still a mosaic, since demosaicing would spread a hot pixel into the
      // neighbours interpolated from it.
      cosmetic::repair_hot_pixels(raw->image);
      return bayer::debayer_gradient_par(raw->image.plane(0), raw->image.width,
                                         raw->image.height, *raw->pattern);
    }
    return std::move(raw->image);
  }
  auto still = read_still_image(path, WhitePointHint::off());
  if (!still) return std::unexpected(still.error().message());
  return std::move(still->image);
}

std::expected<ImageBuf, VideoError> decode_frame(const VideoSource& source, std::uint64_t index) {
  // A non-empty list of stills takes precedence: the index then names an image file, and
  // frame_index is not consulted.
  if (!source.stills.empty()) {
    if (index >= source.stills.size()) {
      return std::unexpected(VideoError::frame_out_of_range(index, source.stills.size()));
    }
    const std::string& member = source.stills[index];
    auto image = read_sequence_image(member);
    if (!image) return std::unexpected(VideoError::other(std::move(image.error())));
    // Each member must have the size recorded for the whole source, because callers and the static
    // mask rely on that size rather than on the image's own.
    if (image->width != source.info.width || image->height != source.info.height) {
      return std::unexpected(VideoError::other(
          fmt::format("{} is {}x{} and the rest of the sequence is {}x{}", member, image->width,
                      image->height, source.info.width, source.info.height)));
    }
    return std::move(*image);
  }
  thread_local FrameScratch scratch;
  // Sharing the buffer in a nested call would overwrite bytes that the outer call on this thread
  // is still decoding.
  if (scratch.busy) {
    util::OverwriteVector<std::uint8_t> own;
    auto read = read_frame_bytes_into(source, index, own);
    if (!read) return std::unexpected(read.error());
    return decode_frame_bytes(source, own);
  }
  // Clears the busy flag on every way out, early error returns included; left set, it would send
  // each later frame on this thread to a temporary buffer.
  struct Hold {
    FrameScratch& s;
    explicit Hold(FrameScratch& held) : s(held) { s.busy = true; }
    ~Hold() {
      if (s.bytes.capacity() > FrameScratch::keep_limit) {
        // Swapping with an empty vector really frees the memory; clearing would keep the capacity.
        util::OverwriteVector<std::uint8_t>().swap(s.bytes);
      }
      s.busy = false;
    }
  } hold(scratch);
  auto read = read_frame_bytes_into(source, index, scratch.bytes);
  if (!read) return std::unexpected(read.error());
  // `hold` is destroyed only after this call has returned, so the bytes stay reserved until the
  // picture is complete.
  return decode_frame_bytes(source, scratch.bytes);
}

// Uses a fresh vector rather than the thread's scratch because the bytes are handed to the caller.
// Only frame_index is consulted, so this serves container frames, not stills.
std::expected<std::vector<std::uint8_t>, VideoError> read_frame_bytes(const VideoSource& source,
                                                                      std::uint64_t index) {
  std::vector<std::uint8_t> bytes;
  auto read = read_frame_bytes_into(source, index, bytes);
  if (!read) return std::unexpected(read.error());
  return bytes;
}

void fill_static_mask(const VideoSource& source, ImageBuf& frame) {
  if (!source.static_mask || frame.empty()) return;
  const auto& mask = *source.static_mask;
  const std::size_t n = frame.plane_size();
  // The mask is indexed by pixel position, so it must fit both the source's declared size and this
  // frame's planes; on a mismatch the frame is left as it was.
  if (mask.size() != source.info.width * source.info.height || mask.size() != n) return;
  const float fill = source.static_fill;
  for (std::size_t c = 0; c < frame.channels; ++c) {
    float* p = frame.data.data() + c * n;
    for (std::size_t i = 0; i < n; ++i) {
      // Only the value 1 marks a masked pixel, and the same level goes into every plane.
      if (mask[i] == 1) p[i] = fill;
    }
  }
}

// Keeps three planes, all holding the same grey, so the frame's shape does not change for callers.
// Frames without exactly three planes are left alone.
void mix_grey(const VideoSource& source, ImageBuf& frame) {
  if (!source.grey_mix || frame.channels != 3) return;
  const std::size_t n = frame.plane_size();
  const auto [wr, wg, wb] = source.grey_weights;
  float* r = frame.data.data();
  float* g = r + n;
  float* b = g + n;
  par::for_chunks(n, par::min_band_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      // Computed before any of the three is overwritten, since the mix is done in place. Weights
      // 0.5, 0.5, 0 turn 0.2, 0.4, 0.9 into 0.3 in each plane.
      const float v = wr * r[i] + wg * g[i] + wb * b[i];
      r[i] = v;
      g[i] = v;
      b[i] = v;
    }
  });
}

// Removes a faint pattern that repeats every 16 pixels both ways, counted from the frame's top
// left corner. For each of the 256 positions in the tile it averages how far pixels stand from
// their local mean, then subtracts that average. Each plane is measured and corrected separately.
void remove_block_pattern(ImageBuf& frame) {
  const std::size_t w = frame.width;
  const std::size_t h = frame.height;
  if (w < 64 || h < 64 || frame.channels == 0) return;
  // Four 8-bit steps, about 0.0157; it serves both as the darkness limit and as the largest
  // deviation counted.
  constexpr double level = 4.0 / 255.0;
  // One extra column and row of zeros let a window touching the frame's edge use the same four
  // lookups as any other.
  const std::size_t sw = w + 1;
  std::vector<double> sat(sw * (h + 1));
  struct Cells {
    std::array<double, 256> sum{};
    std::array<std::uint32_t, 256> count{};
  };
  for (std::size_t c = 0; c < frame.channels; ++c) {
    float* p = frame.data.data() + c * w * h;
    // Summed-area table: sat(x, y) = sum of columns < x of rows < y.
    std::fill_n(sat.begin(), sw, 0.0);
    // Each table row builds on the one above, so this pass runs in order. It rewrites every row
    // after the first, which lets the planes share one table.
    for (std::size_t y = 0; y < h; ++y) {
      double run = 0.0;
      const double* above = sat.data() + y * sw;
      double* row = sat.data() + (y + 1) * sw;
      row[0] = 0.0;
      for (std::size_t x = 0; x < w; ++x) {
        run += p[y * w + x];
        row[x + 1] = above[x + 1] + run;
      }
    }
    const std::size_t y_end = h - 8;  // y <= h - 9
    // Chunks count from 0 while rows start at 8, so that the window fits above. Each chunk fills
    // its own Cells, and the plane is not changed until all of them are merged.
    const Cells cells = par::reduce_chunks(
        y_end - 8, 16, Cells{},
        [&](std::size_t lo, std::size_t hi) {
          Cells part;
          for (std::size_t yy = lo; yy < hi; ++yy) {
            const std::size_t y = yy + 8;
            const double* top = sat.data() + (y - 8) * sw;
            const double* bot = sat.data() + (y + 8) * sw;
            for (std::size_t x = 8; x + 9 <= w; ++x) {
              // The window covers columns x - 8 to x + 7 and rows y - 8 to y + 7. Its 256 pixels
              // hold every tile position exactly once, so the pattern adds the same amount to each
              // mean and d shows this position's share.
              const double m = (bot[x + 8] - bot[x - 8] - top[x + 8] + top[x - 8]) / 256.0;
              const double d = static_cast<double>(p[y * w + x]) - m;
              // Dark surroundings are left out, and so are large deviations, which are taken as
              // picture detail. Around a mean of 0.200, a pixel of 0.208 counts and one of 0.230
              // does not.
              if (m > level && std::abs(d) < level) {
                // Row and column within the tile: y = 18, x = 35 gives 2 * 16 + 3 = 35.
                const std::size_t k = (y % 16) * 16 + (x % 16);
                part.sum[k] += d;
                part.count[k] += 1;
              }
            }
          }
          return part;
        },
        [](Cells acc, const Cells& part) {
          for (std::size_t k = 0; k < 256; ++k) {
            acc.sum[k] += part.sum[k];
            acc.count[k] += part.count[k];
          }
          return acc;
        });
    // One thinly sampled position is enough to leave this plane unchanged and go on to the next. A
    // 256x256 frame offers 240x240 pixels, at most 225 per position. The test also keeps the
    // division below from meeting a zero count.
    if (*std::min_element(cells.count.begin(), cells.count.end()) < 200) continue;
    std::array<double, 256> mean{};
    double total = 0.0;
    for (std::size_t k = 0; k < 256; ++k) {
      mean[k] = cells.sum[k] / cells.count[k];
      total += mean[k];
    }
    // Taking the average off makes the 256 corrections sum to about zero, so the pattern goes but
    // the general brightness stays. With an average of 0.002, a position at 0.005 is lowered by
    // 0.003.
    const double avg = total / 256.0;
    std::array<float, 256> fix{};
    for (std::size_t k = 0; k < 256; ++k) fix[k] = static_cast<float>(mean[k] - avg);
    par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        // Must use the same tile origin as the measurement; a shifted one would add a pattern
        // instead of removing it.
        const float* k = fix.data() + (y % 16) * 16;
        float* row = p + y * w;
        for (std::size_t x = 0; x < w; ++x) {
          // Here the pixel's own value is compared, not its local mean, so dark pixels stay
          // untouched even beside bright ones.
          if (row[x] > level) row[x] -= k[x % 16];
        }
      }
    });
  }
}

// The order matters: masked spots are painted first, so the fill level passes through the grey
// weights like any other sample, and the block pattern is measured last, on the values it is
// subtracted from. A decoding error is returned before any correction.
std::expected<ImageBuf, VideoError> read_frame(const VideoSource& source, std::uint64_t index) {
  auto frame = decode_frame(source, index);
  if (!frame) return frame;
  fill_static_mask(source, *frame);
  mix_grey(source, *frame);
  if (source.block_fix) remove_block_pattern(*frame);
  return frame;
}

}  // namespace nightloom::video
