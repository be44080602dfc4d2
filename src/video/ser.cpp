/*
 * Turns the fixed-offset header of a SER file into a VideoSource that says where the frames lie
 * and how their samples are stored. open_ser drives the work: it checks the header, settles the
 * pixel format, with detect_ser_byte_order sampling the first frame for 16-bit mono, and fits the
 * frame count to the file's real length. rgb8_ser_header goes the other way and writes at the
 * offsets open_ser reads, so the two must change together.
 */
#include "video/ser.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "imagebuf/frame_meta.hpp"
#include "imagebuf/loader.hpp"
#include "video/frames.hpp"

namespace nightloom::video {
namespace {

// Writes the low byte first on any host: 100 becomes 64 00 00 00 in hex.
void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Tests raw Latin-1 bytes, so it must run before the conversion to UTF-8, where 0x85 and 0xa0 each
// take two bytes.
bool is_latin1_space(std::uint8_t b) {
  return b == ' ' || (b >= 0x09 && b <= 0x0d) || b == 0x85 || b == 0xa0;
}

}  // namespace

std::optional<std::string> ser_text_field(std::span<const std::uint8_t> bytes) {
  std::size_t end = 0;
  // A text may fill its whole field with no zero byte; the limit then ends the scan.
  const std::size_t limit = std::min<std::size_t>(bytes.size(), 40);
  while (end < limit && bytes[end] != 0) ++end;
  std::size_t begin = 0;
  while (begin < end && is_latin1_space(bytes[begin])) ++begin;
  while (end > begin && is_latin1_space(bytes[end - 1])) --end;
  if (begin == end) return std::nullopt;
  std::string out;
  out.reserve(2 * (end - begin));
  for (std::size_t i = begin; i < end; ++i) {
    const std::uint8_t b = bytes[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Latin-1 codes equal the Unicode code points, so two bytes are enough: 0xe9 becomes 0xc3
      // 0xa9.
      out.push_back(static_cast<char>(0xc0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
  }
  return out;
}

// Reading smooth data in the wrong order turns small steps into large ones: the bytes 01 00 01 01
// differ by 1 as big-endian samples and by 256 as little-endian ones. A tie gives Little.
std::optional<ByteOrder> detect_ser_byte_order(const ReadFile& file, std::uint64_t frame_bytes) {
  if (frame_bytes < 4096) return std::nullopt;
  // Reads at most 1 MiB and clears the lowest bit, so an odd size such as 4097 becomes 4096 and
  // each sample has both its bytes.
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(frame_bytes, 1u << 20)) & ~std::size_t{1};
  std::vector<std::uint8_t> buf(n);
  if (!file.read_at(ser_header_size, buf)) return std::nullopt;
  const std::size_t samples = n / 2;
  // Up to 524287 differences of up to 65535 are summed, which would overflow 32 bits.
  std::uint64_t big = 0;
  std::uint64_t little = 0;
  int prev_b = (buf[0] << 8) | buf[1];
  int prev_l = buf[0] | (buf[1] << 8);
  for (std::size_t k = 1; k < samples; ++k) {
    const int b = (buf[2 * k] << 8) | buf[2 * k + 1];
    const int l = buf[2 * k] | (buf[2 * k + 1] << 8);
    big += static_cast<std::uint64_t>(std::abs(b - prev_b));
    little += static_cast<std::uint64_t>(std::abs(l - prev_l));
    prev_b = b;
    prev_l = l;
  }
  // Both means share the divisor (samples - 1), so the sums decide alone.
  return big < little ? ByteOrder::Big : ByteOrder::Little;
}

std::expected<VideoSource, VideoError> open_ser(const std::string& path) {
  auto file = ReadFile::open(path);
  if (!file) return std::unexpected(file.error());
  if (file->size() == 0) return std::unexpected(VideoError::empty_file());
  std::array<std::uint8_t, ser_header_size> h{};
  if (!file->read_at(0, h)) return std::unexpected(VideoError::not_video());
  if (std::memcmp(h.data(), "LUCAM-RECORDER", 14) != 0) {
    return std::unexpected(VideoError::not_video());
  }
  // ColorID is a signed field: an unknown one is reported as written (-1).
  const auto colour = static_cast<std::int32_t>(le32(&h[18]));
  const std::uint32_t little_flag = le32(&h[22]);
  const std::uint64_t w = le32(&h[26]);
  const std::uint64_t ht = le32(&h[30]);
  const std::uint32_t depth = le32(&h[34]) & 0xffffu;
  const std::uint64_t claimed = le32(&h[38]);
  if (w == 0 || ht == 0) return std::unexpected(VideoError::damaged());
  if (claimed == 0) return std::unexpected(VideoError::no_frames());

  // Any depth above 8 takes two bytes per sample, so a 12-bit recording gets a 16-bit format.
  const bool wide = depth > 8;
  PixelFormat fmt = PixelFormat::Mono8;
  std::optional<CfaPattern> cfa;
  switch (colour) {
    case 0:
      if (!wide) {
        fmt = PixelFormat::Mono8;
      } else {
        // Two 32-bit sizes times 2 can pass 64 bits. Clamping is harmless, since the detector
        // reads no more than 1 MiB of the frame.
        const unsigned __int128 one = static_cast<unsigned __int128>(w) * ht * 2;
        const std::uint64_t frame_bytes =
            one > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(one);
        // The measured order wins; the header's flag decides only when the frame is too small or
        // cannot be read.
        auto order = detect_ser_byte_order(*file, frame_bytes);
        if (!order) order = little_flag != 0 ? ByteOrder::Little : ByteOrder::Big;
        fmt = *order == ByteOrder::Little ? PixelFormat::Mono16Le : PixelFormat::Mono16Be;
      }
      break;
    case 8: cfa = CfaPattern{CfaPattern::RGGB}; break;
    case 9: cfa = CfaPattern{CfaPattern::GRBG}; break;
    case 10: cfa = CfaPattern{CfaPattern::GBRG}; break;
    case 11: cfa = CfaPattern{CfaPattern::BGGR}; break;
    case 100: fmt = wide ? PixelFormat::Rgb16 : PixelFormat::Rgb8; break;
    case 101: fmt = wide ? PixelFormat::Bgr16 : PixelFormat::Bgr8; break;
    default:
      return std::unexpected(
          VideoError::other(fmt::format("SER colour format {} is not supported yet", colour)));
  }
  if (cfa) fmt = wide ? PixelFormat::Bayer16 : PixelFormat::Bayer8;

  const unsigned __int128 frame_bytes =
      static_cast<unsigned __int128>(w) * ht * bytes_per_pixel(fmt);
  // The sizes are unsigned, so subtracting without this test could wrap to a huge value.
  const std::uint64_t data = file->size() > ser_header_size ? file->size() - ser_header_size : 0;
  if (frame_bytes > data) return std::unexpected(VideoError::no_frames());
  if (auto ok = check_frame_size(w, ht); !ok) return std::unexpected(ok.error());
  // Exact, because frame_bytes is by now known to be no larger than the 64-bit data.
  const std::uint64_t fb = static_cast<std::uint64_t>(frame_bytes);
  // With 307200-byte frames and 1000000 data bytes, 3 whole frames fit, so a header claiming 5
  // gives 3. A smaller claim wins, which keeps trailer bytes from counting as frames. The divisor
  // is not 0: both sizes were checked and no format chosen above is Mjpeg.
  const std::uint64_t count = std::min<std::uint64_t>(data / fb, claimed);

  VideoSource s;
  s.info.path = lossy_utf8(path);
  s.info.file_name = path_file_name(path);
  s.info.format = SourceFormat::ser;
  s.info.codec = fmt::format("SER colour id {}, {}-bit", colour, depth);
  s.info.observer = ser_text_field(std::span(h).subspan(42, 40));
  s.info.instrument = ser_text_field(std::span(h).subspan(82, 40));
  s.info.telescope = ser_text_field(std::span(h).subspan(122, 40));
  if (cfa) s.info.bayer_pattern = std::string(cfa->name());
  s.info.width = w;
  s.info.height = ht;
  s.info.frame_count = count;
  s.info.channels = format_channels(fmt);
  s.info.bit_depth = format_bit_depth(fmt);
  // The path exactly as given, unlike info.path, which went through lossy_utf8.
  s.file_path = path;
  // Frames of one size follow one another: their places are computed, not
  // stored (a file of millions of one-pixel frames would need gigabytes).
  s.frame_index = FrameIndex::uniform(ser_header_size, fb, count);
  s.cfa = cfa;
  s.pixel_format = fmt;
  return s;
}

// Fields not written stay zero, including the byte-order flag, which open_ser consults only for
// 16-bit mono. With frames at 0, open_ser would refuse the file as having no frames.
std::array<std::uint8_t, ser_header_size> rgb8_ser_header(std::uint32_t width,
                                                          std::uint32_t height,
                                                          std::uint32_t frames) {
  std::array<std::uint8_t, ser_header_size> h{};
  std::memcpy(h.data(), "LUCAM-RECORDER", 14);
  put32(&h[18], 100);
  put32(&h[26], width);
  put32(&h[30], height);
  put32(&h[34], 8);
  put32(&h[38], frames);
  return h;
}

}  // namespace nightloom::video
