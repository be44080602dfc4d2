#include "xisf/codecs.hpp"

#include <fmt/format.h>
#include <lz4.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <limits>
#include <new>
#include <stdexcept>

namespace nightloom::xisf {

namespace {

// Largest output per input byte each codec can produce (deflate 1032:1;
// an LZ4 length byte adds at most 255; a 4-byte Zstandard RLE block yields
// at most one 128 KiB block), plus a little slack for tiny inputs.
constexpr std::uint64_t deflate_max_ratio = 1032;
constexpr std::uint64_t lz4_max_ratio = 256;
constexpr std::uint64_t zstd_max_ratio = 32768;
constexpr std::uint64_t ratio_slack = 1 << 17;

// zlib input is fed in pieces of this size; output past the declared size
// goes to a scratch buffer of the same size, and a zlib stream is inflated
// no further once any has.
constexpr std::size_t zlib_chunk = 32 * 1024;

std::uint64_t reserve_for(std::uint64_t declared, std::size_t input, std::uint64_t ratio) {
  const std::uint64_t in = input;
  const std::uint64_t bound = in > (std::numeric_limits<std::uint64_t>::max() - ratio_slack) / ratio
                                  ? std::numeric_limits<std::uint64_t>::max()
                                  : in * ratio + ratio_slack;
  return std::min(declared, bound);
}

// Output space that grows geometrically up to the declared size; beyond it,
// output lands in a scratch buffer and is dropped. The reservation is only
// address space: pages are touched as the decoder fills them, so a block
// that yields little costs little. The system may still refuse address
// space far beyond its memory (a large block of junk has a huge ratio
// bound); then the space grows only as the decoder actually yields bytes.
class CappedOutput {
 public:
  CappedOutput(std::uint64_t declared, std::uint64_t reserve) : declared_(declared) {
    try {
      out_.reserve(static_cast<std::size_t>(reserve));
    } catch (const std::bad_alloc&) {
      // Grown on demand below.
    } catch (const std::length_error&) {
      // Grown on demand below.
    }
  }
  // Where the decoder writes next, and how much.
  std::pair<std::uint8_t*, std::size_t> space() {
    if (produced_ == out_.size() && out_.size() < declared_) {
      const std::uint64_t grown = std::max<std::uint64_t>(out_.size() * 2, 64 * 1024);
      out_.resize(static_cast<std::size_t>(std::min(declared_, grown)));
    }
    if (produced_ < out_.size()) {
      in_scratch_ = false;
      return {out_.data() + produced_, out_.size() - produced_};
    }
    in_scratch_ = true;
    return {scratch_.data(), scratch_.size()};
  }
  void commit(std::size_t written) {
    if (!in_scratch_)
      produced_ += written;
    else if (written > 0)
      overflowed_ = true;
  }
  // Whether the decoder yielded anything past the declared size.
  [[nodiscard]] bool overflowed() const { return overflowed_; }
  std::vector<std::uint8_t> take() {
    out_.resize(produced_);
    return std::move(out_);
  }

 private:
  std::uint64_t declared_;
  std::vector<std::uint8_t> out_;
  std::size_t produced_ = 0;
  bool in_scratch_ = false;
  bool overflowed_ = false;
  std::array<std::uint8_t, zlib_chunk> scratch_{};
};

std::expected<std::vector<std::uint8_t>, XisfError> inflate_zlib(std::span<const std::uint8_t> in,
                                                                 std::uint64_t declared) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK)
    return std::unexpected(XisfError::decompress("corrupt deflate stream"));
  CappedOutput out(declared, reserve_for(declared, in.size(), deflate_max_ratio));
  std::size_t fed = 0;
  std::optional<XisfError> failure;
  for (;;) {
    if (zs.avail_in == 0 && fed < in.size()) {
      const std::size_t n = std::min(zlib_chunk, in.size() - fed);
      zs.next_in = const_cast<Bytef*>(in.data() + fed);
      zs.avail_in = static_cast<uInt>(n);
      fed += n;
    }
    const auto [dst, room] = out.space();
    const uInt avail = static_cast<uInt>(std::min<std::size_t>(room, UINT_MAX));
    zs.next_out = dst;
    zs.avail_out = avail;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.commit(avail - zs.avail_out);
    if (rc == Z_STREAM_END) break;
    // Past the declared size the rest is dropped anyway: stop instead of
    // inflating a bomb of gigabytes to its end.
    if (rc == Z_OK && out.overflowed()) break;
    if (rc == Z_OK) continue;
    if (rc == Z_BUF_ERROR && (zs.avail_in != 0 || fed < in.size())) continue;
    failure = XisfError::decompress(rc == Z_BUF_ERROR ? "incomplete deflate stream"
                                                      : "corrupt deflate stream");
    break;
  }
  inflateEnd(&zs);
  if (failure) return std::unexpected(std::move(*failure));
  return out.take();
}

std::expected<std::vector<std::uint8_t>, XisfError> decode_zstd(std::span<const std::uint8_t> in,
                                                                std::uint64_t declared) {
  ZSTD_DCtx* ctx = ZSTD_createDCtx();
  if (!ctx) return std::unexpected(XisfError::decompress("out of memory"));
  CappedOutput out(declared, reserve_for(declared, in.size(), zstd_max_ratio));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  std::optional<XisfError> failure;
  for (;;) {
    const auto [dst, room] = out.space();
    ZSTD_outBuffer sink{dst, room, 0};
    const std::size_t rc = ZSTD_decompressStream(ctx, &sink, &src);
    out.commit(sink.pos);
    if (ZSTD_isError(rc)) {
      failure = XisfError::decompress(ZSTD_getErrorName(rc));
      break;
    }
    if (rc == 0) break;  // the frame is complete and flushed
    if (src.pos == src.size && sink.pos < sink.size) {
      failure = XisfError::decompress("the Zstandard frame is incomplete");
      break;
    }
  }
  ZSTD_freeDCtx(ctx);
  if (failure) return std::unexpected(std::move(*failure));
  return out.take();
}

std::expected<std::vector<std::uint8_t>, XisfError> decode_lz4(std::span<const std::uint8_t> in,
                                                               std::uint64_t declared) {
  if (in.size() > static_cast<std::size_t>(INT_MAX)) {
    return std::unexpected(XisfError::decompress("the LZ4 block is larger than one block can be"));
  }
  // The block cannot expand past the ratio bound, so a smaller buffer gives
  // the same result as one of the declared size.
  const std::uint64_t capacity =
      std::min<std::uint64_t>(reserve_for(declared, in.size(), lz4_max_ratio), INT_MAX);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(capacity));
  const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(in.data()),
                                    reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(in.size()), static_cast<int>(capacity));
  if (n < 0) {
    return std::unexpected(XisfError::decompress(
        fmt::format("the LZ4 block is damaged or decodes to more than {} bytes", declared)));
  }
  out.resize(static_cast<std::size_t>(n));
  return out;
}

constexpr std::array<std::int8_t, 256> base64_table = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return std::unexpected(fmt::format("invalid length {}", text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t g = 0; g < text.size(); g += 4) {
    const bool last = g + 4 == text.size();
    std::size_t pad = 0;
    if (last) {
      if (text[g + 3] == '=') pad = text[g + 2] == '=' ? 2 : 1;
    }
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const auto c = static_cast<unsigned char>(text[g + k]);
      if (k >= 4 - pad) {
        v <<= 6;
        continue;
      }
      const std::int8_t d = base64_table[c];
      if (d < 0) {
        if (c >= 0x21 && c <= 0x7E)
          return std::unexpected(fmt::format("invalid symbol '{}' at offset {}", char(c), g + k));
        return std::unexpected(fmt::format("invalid byte 0x{:02X} at offset {}", c, g + k));
      }
      v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    // Bits below the last whole byte must be zero in a canonical encoding.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) {
      return std::unexpected(fmt::format("invalid last symbol at offset {}", g + 3 - pad));
    }
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

std::expected<std::vector<std::uint8_t>, XisfError> decompress_block(
    std::string_view codec, std::span<const std::uint8_t> input, std::uint64_t declared) {
  if (codec == "zlib") return inflate_zlib(input, declared);
  if (codec == "zstd") return decode_zstd(input, declared);
  if (codec == "lz4" || codec == "lz4hc") return decode_lz4(input, declared);
  return std::unexpected(XisfError::unsupported_codec(std::string(codec)));
}

}  // namespace nightloom::xisf
