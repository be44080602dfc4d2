/*
 * Decodes a video with the FFmpeg libraries and hands each picture to the caller as packed RGB,
 * turned upright. `decode_frames` opens the file, works out the facts and checks the memory cost
 * before any picture is decoded. After that, packets go into the decoder and a drain step takes
 * out whatever is ready, passing it through the colour converter, the rotation if there is one,
 * and the caller's step. The caller can end the run early by answering false, which still counts
 * as success.
 */
#include "osvideo/decode.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "imagebuf/regular_file.hpp"
#include "imagebuf/still.hpp"
#include "lib/memory_budget.hpp"

namespace nightloom::osvideo {
namespace {

constexpr const char* no_track = "This file has no video track.";
constexpr const char* no_decoder = "The video decoder cannot read this file.";

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

std::string decode_failure(int err) {
  return fmt::format("The video could not be decoded: {}", av_text(err));
}

// The log level holds for the whole process and is set once, so the environment variable counts
// only at the first decode.
void quiet_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The library's own log lines are diagnostics: off unless asked for.
    const char* diag = std::getenv("NIGHTLOOM_DIAG_VIDEO");
    av_log_set_level(diag && *diag ? AV_LOG_WARNING : AV_LOG_QUIET);
  });
}

// These deleters let unique_ptr own the library's objects, so every early return below releases
// them. Most of the library's free functions take the address of a pointer and clear it; here that
// is the deleter's own copy.
struct FormatCloser {
  void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFreer {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFreer {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFreer {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFreer {
  void operator()(SwsContext* s) const { sws_freeContext(s); }
};

/// The format swscale wants for deprecated full-range ("J") formats, and
/// whether the samples are full range.
AVPixelFormat plain_format(AVPixelFormat f, bool& full_range) {
  switch (f) {
    case AV_PIX_FMT_YUVJ420P: full_range = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: full_range = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: full_range = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: full_range = true; return AV_PIX_FMT_YUV440P;
    default: return f;
  }
}

/// Converts decoded pictures to packed RGB, keeping one scaler for as long
/// as the size and layout stay the same.
class RgbConverter {
 public:
  /// False when this layout cannot be converted.
  bool convert(const AVFrame& f, std::vector<std::uint8_t>& out) {
    bool full = f.color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat fmt = plain_format(static_cast<AVPixelFormat>(f.format), full);
    // Pictures that name no colour matrix, or are RGB already, use the library's default one.
    const int cs = f.colorspace == AVCOL_SPC_UNSPECIFIED || f.colorspace == AVCOL_SPC_RGB
                       ? SWS_CS_DEFAULT
                       : static_cast<int>(f.colorspace);
    // The saved values are updated only after a scaler was made, and a failed attempt leaves
    // `ctx_` empty, so the next picture tries again.
    if (!ctx_ || f.width != w_ || f.height != h_ || fmt != fmt_ || cs != cs_ || full != full_) {
      ctx_.reset(sws_getContext(f.width, f.height, fmt, f.width, f.height, AV_PIX_FMT_RGB24,
                                SWS_BILINEAR, nullptr, nullptr, nullptr));
      if (!ctx_) return false;
      const auto* desc = av_pix_fmt_desc_get(fmt);
      const bool rgb_source = desc && (desc->flags & AV_PIX_FMT_FLAG_RGB);
      // The matrix and range settings describe YUV samples, so RGB sources skip them. Output is
      // full range; 0 and 1 << 16 mean no brightness change and a contrast and saturation of 1.0
      // in 16.16 fixed point.
      if (!rgb_source) {
        sws_setColorspaceDetails(ctx_.get(), sws_getCoefficients(cs), full ? 1 : 0,
                                 sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
      }
      w_ = f.width;
      h_ = f.height;
      fmt_ = fmt;
      cs_ = cs;
      full_ = full;
    }
    out.resize(static_cast<std::size_t>(f.width) * f.height * 3);
    std::uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dst_stride[4] = {f.width * 3, 0, 0, 0};
    // sws_scale answers the number of rows written; fewer than the full height counts as a
    // failure.
    return sws_scale(ctx_.get(), f.data, f.linesize, 0, f.height, dst, dst_stride) == f.height;
  }

 private:
  std::unique_ptr<SwsContext, SwsFreer> ctx_;
  int w_ = 0, h_ = 0, cs_ = -1;
  AVPixelFormat fmt_ = AV_PIX_FMT_NONE;
  bool full_ = false;
};

}  // namespace

// Counts the decoder's pictures plus 3 bytes per pixel for the RGB copy, or 6 when a second,
// turned copy is needed. Sums and products that overflow stick at UINT64_MAX, so an absurd frame
// size gives a huge cost instead of wrapping to a small one.
std::uint64_t decoding_cost_bytes(std::uint64_t width, std::uint64_t height,
                                  std::uint64_t decoded_bytes_per_pixel, std::uint64_t decoder_threads,
                                  bool turned) {
  const auto mul = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
  };
  const auto add = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
  };
  const std::uint64_t pictures = add(decoder_threads, reference_frames_kept);
  const std::uint64_t per_pixel = add(mul(pictures, decoded_bytes_per_pixel), turned ? 6 : 3);
  return mul(mul(width, height), per_pixel);
}

// The number of clockwise quarter turns, from the first two entries of the display matrix: (1, 0)
// gives 0, (0, 1) gives 1, (-1, 0) gives 2 and (0, -1) gives 3.
int rotation_kind(double a, double b) noexcept {
  if (std::abs(a) > 0.5) return a > 0 ? 0 : 2;
  return b > 0 ? 1 : 3;
}

// Sends each source pixel to its turned place and answers the new width and height. A 4 by 2
// picture of kind 1 becomes 2 by 4, its top left pixel moving to the top right. `out` must not be
// the buffer that `rgb` views, as it is resized and written while the source is read.
std::pair<std::size_t, std::size_t> rotate_rgb(std::span<const std::uint8_t> rgb, std::size_t w,
                                               std::size_t h, int kind,
                                               std::vector<std::uint8_t>& out) {
  const bool swap = kind == 1 || kind == 3;
  const std::size_t ow = swap ? h : w;
  const std::size_t oh = swap ? w : h;
  out.resize(w * h * 3);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* src = rgb.data() + y * w * 3;
    for (std::size_t x = 0; x < w; ++x) {
      std::size_t ox = x, oy = y;
      switch (kind) {
        case 1: ox = h - 1 - y; oy = x; break;
        case 2: ox = w - 1 - x; oy = h - 1 - y; break;
        case 3: ox = y; oy = w - 1 - x; break;
        default: break;
      }
      std::uint8_t* d = out.data() + (oy * ow + ox) * 3;
      d[0] = src[3 * x];
      d[1] = src[3 * x + 1];
      d[2] = src[3 * x + 2];
    }
  }
  return {ow, oh};
}

std::expected<VideoFacts, std::string> decode_frames(const std::string& path,
                                                     const FrameStep& step,
                                                     const FactsStep& on_open) {
  quiet_library();
  // The demuxer opens the path itself and would wait for good on a FIFO.
  if (auto opened = open_regular_file(path); !opened) return std::unexpected(opened.error().text());
  // avformat_open_input frees the context itself when it fails, so the owning pointer takes over
  // only after success.
  AVFormatContext* raw_fmt = nullptr;
  if (const int err = avformat_open_input(&raw_fmt, path.c_str(), nullptr, nullptr); err < 0) {
    return std::unexpected(av_text(err));
  }
  std::unique_ptr<AVFormatContext, FormatCloser> fmt(raw_fmt);
  if (const int err = avformat_find_stream_info(fmt.get(), nullptr); err < 0) {
    return std::unexpected(decode_failure(err));
  }
  const AVCodec* codec = nullptr;
  const int index = av_find_best_stream(fmt.get(), AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (index == AVERROR_STREAM_NOT_FOUND || index == AVERROR(ENOENT)) {
    return std::unexpected(no_track);
  }
  // A video track that exists but has no usable decoder ends here, apart from the case of no track
  // above.
  if (index < 0 || !codec) return std::unexpected(no_decoder);
  AVStream* stream = fmt->streams[index];

  std::unique_ptr<AVCodecContext, CodecFreer> dec(avcodec_alloc_context3(codec));
  if (!dec || avcodec_parameters_to_context(dec.get(), stream->codecpar) < 0) {
    return std::unexpected(no_decoder);
  }
  // Both settings must come before avcodec_open2. The pixel limit makes the decoder refuse larger
  // pictures, also when the stream declares a new size later.
  dec->max_pixels = static_cast<std::int64_t>(max_still_pixels);
  dec->thread_count = 0;  // as many as the machine has
  if (avcodec_open2(dec.get(), codec, nullptr) < 0) return std::unexpected(no_decoder);

  VideoFacts facts;
  const AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate
                                                         : stream->r_frame_rate;
  facts.frame_rate = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0.0;
  // The track's own duration comes first, in its time base; the container's, in AV_TIME_BASE
  // units, is the fallback. With neither, the duration stays as it was and no frame count can be
  // derived from it.
  if (stream->duration > 0 && stream->time_base.den > 0) {
    facts.duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  } else if (fmt->duration > 0) {
    facts.duration = static_cast<double>(fmt->duration) / AV_TIME_BASE;
  }
  // An estimate for progress only: 12.5 s at 30 frames per second gives 375. An unknown rate
  // counts as one frame per second.
  const double frames = std::round(facts.duration * std::max(facts.frame_rate, 1.0));
  facts.expected_frames = frames > 0 ? static_cast<std::uint64_t>(frames) : 0;
  if (const auto* m = reinterpret_cast<const std::int32_t*>(
          av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr))) {
    // Matrix entries are 16.16 fixed point, so 65536 stands for 1.0.
    facts.rotation = rotation_kind(m[0] / 65536.0, m[1] / 65536.0);
  }
  // Quarter turns swap the sides, so the facts give the size as the step will see it.
  const bool swap = facts.rotation == 1 || facts.rotation == 3;
  facts.width = static_cast<std::size_t>(swap ? stream->codecpar->height : stream->codecpar->width);
  facts.height = static_cast<std::size_t>(swap ? stream->codecpar->width : stream->codecpar->height);

  // The decoder's own pictures are the bulk of what decoding holds: one per
  // frame thread (the count the decoder settled on when it opened) and the
  // references it keeps. A tiny file may declare a huge frame.
  {
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(dec->pix_fmt);
    const int bits = desc != nullptr ? av_get_padded_bits_per_pixel(desc) : 0;
    // An unknown format is counted as 16-bit RGBA, the widest common one.
    const std::uint64_t decoded_bytes = bits > 0 ? (static_cast<std::uint64_t>(bits) + 7) / 8 : 8;
    const std::uint64_t threads = dec->thread_count > 0 ? static_cast<std::uint64_t>(dec->thread_count) : 1;
    const std::uint64_t cost =
        decoding_cost_bytes(facts.width, facts.height, decoded_bytes, threads, facts.rotation != 0);
    if (auto fits = check_memory_budget(facts.width, facts.height, cost); !fits) {
      return std::unexpected(std::move(fits.error()));
    }
  }

  // Comes after the checks on the file, decoder and memory, and before the first frame, so a
  // caller can set up its progress here.
  if (on_open) on_open(facts);

  std::unique_ptr<AVPacket, PacketFreer> pkt(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameFreer> frame(av_frame_alloc());
  if (!pkt || !frame) return std::unexpected(decode_failure(AVERROR(ENOMEM)));
  RgbConverter converter;
  // Kept across frames, so their memory is reused while the picture size stays the same.
  std::vector<std::uint8_t> rgb, turned;
  bool stopped = false;

  // Hands every frame the decoder has ready to the step; an error text, or
  // empty when the decoder simply wants more input.
  auto drain = [&]() -> std::expected<void, std::string> {
    for (;;) {
      const int got = avcodec_receive_frame(dec.get(), frame.get());
      // EAGAIN means the decoder needs another packet, and EOF that it has been flushed and is
      // empty; neither is an error.
      if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return {};
      if (got < 0) return std::unexpected(decode_failure(got));
      if (!converter.convert(*frame, rgb)) {
        av_frame_unref(frame.get());
        return std::unexpected(decode_failure(AVERROR(EINVAL)));
      }
      // The size is read before the unref, which resets the frame's fields.
      std::size_t w = static_cast<std::size_t>(frame->width);
      std::size_t h = static_cast<std::size_t>(frame->height);
      av_frame_unref(frame.get());
      RgbFrame out{rgb, w, h};
      if (facts.rotation != 0) {
        std::tie(w, h) = rotate_rgb(rgb, w, h, facts.rotation, turned);
        out = RgbFrame{turned, w, h};
      }
      if (!step(out)) {
        // The empty answer looks like success, so this flag is what makes the reading loop end.
        stopped = true;
        return {};
      }
    }
  };

  for (;;) {
    const int read = av_read_frame(fmt.get(), pkt.get());
    if (read == AVERROR_EOF) break;
    if (read < 0) return std::unexpected(decode_failure(read));
    // Packets of sound and other tracks come mixed in with the video's and are dropped.
    if (pkt->stream_index != index) {
      av_packet_unref(pkt.get());
      continue;
    }
    const int sent = avcodec_send_packet(dec.get(), pkt.get());
    av_packet_unref(pkt.get());
    // A damaged packet costs its own picture only, as in any player.
    if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_INVALIDDATA) {
      return std::unexpected(decode_failure(sent));
    }
    // Emptying the decoder after each packet makes room for the next one.
    if (auto ok = drain(); !ok) return std::unexpected(ok.error());
    if (stopped) return facts;
  }
  // A null packet starts the flush. The decoder holds back pictures for reordering and for its
  // threads; without this step the last ones would be lost.
  avcodec_send_packet(dec.get(), nullptr);
  if (auto ok = drain(); !ok) return std::unexpected(ok.error());
  return facts;
}

}  // namespace nightloom::osvideo
