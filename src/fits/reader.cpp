/*
 * Turns a FITS file, or the same bytes in memory, into a float picture divided by a white point,
 * or returns just the header of the first picture. BufferedFile delivers the bytes in order,
 * read_header_block collects 80-byte cards from whole blocks, and read_from walks from header to
 * header, skipping data units until one holds an image. read_image then checks the declared size,
 * reads the data, converts the big-endian samples in parallel chunks, scales them and debayers a
 * mosaic. The walk depends on the file position: once a header is read, the file stands at the
 * start of its data unit, so either the data is read or skip() is called before the next header.
 * Failures travel back as FitsError values inside std::expected.
 */
#include "fits/reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "engine/raw/bayer.hpp"
#include "engine/raw/cosmetic.hpp"
#include "imagebuf/regular_file.hpp"
#include "lib/memory_budget.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::fits {

// ---------------------------------------------------------------- errors

Failure FitsError::failure() const {
  // Kinds listed here mean a FITS feature this reader does not handle. Everything else, I/O errors
  // included, falls to bad_input, so a new kind must be added to the list to count as unsupported.
  switch (kind) {
    case Kind::TileCompressed:
    case Kind::UnsupportedBitpix:
    case Kind::OneDimensional:
    case Kind::Other:  // cubes and images of more than three axes
      return Failure::unsupported(text);
    default:
      return Failure::bad_input(text);
  }
}

FitsError FitsError::io(std::string_view system_text) {
  return {Kind::Io, fmt::format("file could not be opened: {}", system_text)};
}
FitsError FitsError::not_fits() {
  return {Kind::NotFits, "not a FITS file (missing SIMPLE keyword)"};
}
FitsError FitsError::truncated() { return {Kind::Truncated, "file is truncated or corrupted"}; }
FitsError FitsError::too_short(std::uint64_t file_bytes) {
  if (file_bytes == 0) return {Kind::NotFits, "the file is empty"};
  return {Kind::NotFits,
          fmt::format("the file is {} bytes long, shorter than one FITS block of {} bytes, so it "
                      "is not a FITS file",
                      file_bytes, block_bytes)};
}
FitsError FitsError::data_past_end(const std::vector<std::uint64_t>& axes, std::uint64_t data_bytes,
                                   std::uint64_t remaining) {
  std::string shape;
  for (const std::uint64_t a : axes) {
    if (!shape.empty()) shape += 'x';
    shape += std::to_string(a);
  }
  // UINT64_MAX is the mark axes() leaves when the size overflowed, not a real byte count, so it
  // gets a sentence without sizes.
  if (data_bytes == UINT64_MAX) {
    return {Kind::Truncated,
            fmt::format("the header declares a {} picture, larger than any file can hold: its "
                        "header is corrupted",
                        shape)};
  }
  return {Kind::Truncated,
          fmt::format("the header declares a {} picture of {}, but only {} of the file follow it: "
                      "the file is truncated or its header is corrupted",
                      shape, describe_bytes(data_bytes), describe_bytes(remaining))};
}
FitsError FitsError::no_image() { return {Kind::NoImage, "no 2-D image found in this file"}; }
FitsError FitsError::one_dimensional(std::uint64_t values) {
  return {Kind::OneDimensional,
          fmt::format(
              "this file holds a 1-D array of {} values (a profile or a spectrum), not an image",
              values)};
}
FitsError FitsError::tile_compressed(std::string_view detail) {
  return {Kind::TileCompressed,
          fmt::format("this is a tile-compressed FITS ({}); Nightloom reads uncompressed FITS, so "
                      "run `funpack` "
                      "on it first, or export uncompressed from the capture software",
                      detail)};
}
FitsError FitsError::unsupported_bitpix(std::int32_t bitpix) {
  return {Kind::UnsupportedBitpix, fmt::format("unsupported BITPIX value {}", bitpix)};
}
FitsError FitsError::zero_size() { return {Kind::ZeroSize, "image has zero size"}; }
FitsError FitsError::no_finite_values() {
  return {Kind::NoFiniteValues,
          "every value of this image is NaN or infinite, so it holds no picture to read"};
}
FitsError FitsError::other(std::string sentence) { return {Kind::Other, std::move(sentence)}; }

// ---------------------------------------------------------------- buffered file

namespace {
std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }
}  // namespace

std::expected<BufferedFile, FitsError> BufferedFile::open(const std::string& path,
                                                          std::size_t buffer_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) {
    // A non-zero code comes from the system and is turned into its message; with zero, the opener
    // has supplied a finished sentence instead.
    if (opened.error().system_error != 0)
      return std::unexpected(FitsError::io(system_text(opened.error().system_error)));
    return std::unexpected(FitsError::other(std::move(opened.error().sentence)));
  }
  BufferedFile f;
  // The size is taken before release() gives the descriptor up. From then on this object owns the
  // descriptor and closes it.
  f.size_ = opened->size();
  f.fd_ = opened->release();
  f.buffer_.resize(std::max<std::size_t>(buffer_bytes, 1));
  return f;
}

BufferedFile BufferedFile::from_memory(std::span<const std::uint8_t> bytes,
                                       std::size_t buffer_bytes) {
  BufferedFile f;
  // Only a view is kept, so the caller's bytes must outlive this object.
  f.memory_ = bytes;
  f.in_memory_ = true;
  f.size_ = bytes.size();
  f.buffer_.resize(std::max<std::size_t>(buffer_bytes, 1));
  return f;
}

// Setting the source's descriptor to -1 keeps its destructor from closing the file the new object
// now uses. The source keeps its old offsets although its buffer is gone, so it may only be
// destroyed or assigned to.
BufferedFile::BufferedFile(BufferedFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      memory_(o.memory_),
      in_memory_(o.in_memory_),
      size_(o.size_),
      position_(o.position_),
      buffer_(std::move(o.buffer_)),
      buffer_begin_(o.buffer_begin_),
      buffer_end_(o.buffer_end_),
      error_(std::move(o.error_)) {}

BufferedFile& BufferedFile::operator=(BufferedFile&& o) noexcept {
  // Without this test a self-assignment would close the descriptor it is about to keep.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    memory_ = o.memory_;
    in_memory_ = o.in_memory_;
    size_ = o.size_;
    position_ = o.position_;
    buffer_ = std::move(o.buffer_);
    buffer_begin_ = o.buffer_begin_;
    buffer_end_ = o.buffer_end_;
    error_ = std::move(o.error_);
  }
  return *this;
}

BufferedFile::~BufferedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

/// Reads up to n bytes at the descriptor's position; retries interrupted reads.
ssize_t read_some(int fd, std::uint8_t* dst, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(fd, dst, n);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace

// Refills the buffer from position_. It may run only when the buffer is used up: unread bytes
// would be dropped here, and the descriptor has already moved past them.
BufferedFile::Status BufferedFile::fill() {
  buffer_begin_ = buffer_end_ = 0;
  if (in_memory_) {
    const std::uint64_t offset = position_;
    // position_ stays within the memory size, because reads and skips are clamped to what is left,
    // so the subtraction cannot wrap.
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), memory_.size() - offset));
    if (n == 0) return Status::EndOfFile;
    std::memcpy(buffer_.data(), memory_.data() + offset, n);
    buffer_end_ = n;
    return Status::Ok;
  }
  const ssize_t got = read_some(fd_, buffer_.data(), buffer_.size());
  if (got < 0) {
    error_ = system_text(errno);
    return Status::Error;
  }
  if (got == 0) return Status::EndOfFile;
  buffer_end_ = static_cast<std::size_t>(got);
  return Status::Ok;
}

// Fills all of out or returns a status other than Ok, in which case part of out may be written and
// position_ has advanced by that much. Buffered bytes go first. With a 1 MiB buffer holding 100
// bytes, a 3 MiB request copies those 100 and reads on directly into out; once less than a
// buffer's worth is missing, fill() takes over.
BufferedFile::Status BufferedFile::read_exact(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t held = buffer_end_ - buffer_begin_;
    if (held > 0) {
      const std::size_t n = std::min(held, out.size() - done);
      std::memcpy(out.data() + done, buffer_.data() + buffer_begin_, n);
      buffer_begin_ += n;
      done += n;
      position_ += n;
      continue;
    }
    // The buffer is empty here, so the descriptor stands exactly at position_ and reading around
    // the buffer neither loses nor repeats bytes.
    const std::size_t want = out.size() - done;
    if (want >= buffer_.size()) {
      // Large reads go straight into the destination.
      if (in_memory_) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(want, size_ - position_));
        if (n == 0) return Status::EndOfFile;
        std::memcpy(out.data() + done, memory_.data() + position_, n);
        done += n;
        position_ += n;
        continue;
      }
      const ssize_t got = read_some(fd_, out.data() + done, want);
      if (got < 0) {
        error_ = system_text(errno);
        return Status::Error;
      }
      if (got == 0) return Status::EndOfFile;
      done += static_cast<std::size_t>(got);
      position_ += static_cast<std::uint64_t>(got);
      continue;
    }
    const Status s = fill();
    if (s != Status::Ok) return s;
  }
  return Status::Ok;
}

// Moves forward by at most what is left, so a skip past the end is no error: the next read reports
// EndOfFile. The seek is absolute because the descriptor runs ahead of position_. After a
// 2880-byte header read through a 1 MiB buffer it may stand at 1048576, and skipping 5760 bytes
// must lead to 8640.
BufferedFile::Status BufferedFile::skip(std::uint64_t bytes) {
  const std::uint64_t target = position_ + std::min(bytes, remaining());
  buffer_begin_ = buffer_end_ = 0;
  if (!in_memory_) {
    if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) {
      error_ = system_text(errno);
      return Status::Error;
    }
  }
  position_ = target;
  return Status::Ok;
}

// ---------------------------------------------------------------- paths

bool is_fits_path(std::string_view path) {
  // Only the extension must be text: a name with other bytes is still a
  // FITS file when it ends in one of the FITS extensions.
  const auto name = path_file_name(path);
  if (!name) return false;
  const std::size_t dot = name->rfind('.');
  // A dot at index 0, as in ".fits", marks a bare name without an extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  if (lossy_utf8(name->substr(dot + 1)) != name->substr(dot + 1)) return false;
  std::string ext(name->substr(dot + 1));
  // Lowers ASCII letters only, independent of the locale, so "M31.FITS" gives "fits".
  for (char& c : ext) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  // "fz" passes by name alone; if such a file's header carries ZIMAGE, read_from refuses it with
  // the tile-compressed message.
  return ext == "fits" || ext == "fit" || ext == "fts" || ext == "fz";
}

// ---------------------------------------------------------------- header

namespace {

/// Latin-1 bytes as UTF-8 text.
std::string latin1(const std::uint8_t* p, std::size_t n) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t b = p[i];
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Bytes from 0x80 up take two UTF-8 bytes: 0xE9 becomes 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

}  // namespace

// Splits one card into keyword, value and comment. Both the END card and a card without a value
// return nullopt, so the caller has to look at is_end to tell them apart.
std::optional<HeaderCard> parse_card(std::span<const std::uint8_t, 80> card, bool& is_end) {
  is_end = std::memcmp(card.data(), "END     ", 8) == 0;
  if (is_end) return std::nullopt;
  HeaderCard out;
  out.keyword = std::string(trim(latin1(card.data(), 8)));
  // Cards without '=' in the ninth byte, such as COMMENT and HISTORY text, are dropped. The tenth
  // byte is skipped unchecked, which leaves 70 bytes for value and comment.
  if (out.keyword.empty() || card[8] != '=') return std::nullopt;

  const std::uint8_t* field = card.data() + 10;
  constexpr std::size_t n = 70;
  std::size_t i = 0;
  while (i < n && field[i] == ' ') ++i;
  std::string value;
  std::size_t comment_from = n;  // where to look for the comment's '/'
  if (i < n && field[i] == '\'') {
    ++i;
    std::string bytes;
    bool closed = false;
    while (i < n) {
      if (field[i] == '\'') {
        // Inside a quoted string two quotes stand for one, so 'it''s' yields it's. A single quote
        // ends the string, and a '/' before it belongs to the value.
        if (i + 1 < n && field[i + 1] == '\'') {
          bytes.push_back('\'');
          i += 2;
          continue;
        }
        closed = true;
        ++i;
        break;
      }
      bytes.push_back(static_cast<char>(field[i]));
      ++i;
    }
    value = latin1(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    // In a string that is never closed, a '/' cannot be told from text, so no comment is searched
    // for.
    comment_from = closed ? i : n;
  } else {
    // An unquoted value runs to the first '/': "16 / bits" gives the value "16" and the comment
    // "bits".
    std::size_t j = i;
    while (j < n && field[j] != '/') ++j;
    value = latin1(field + i, j - i);
    comment_from = j;
  }
  for (std::size_t j = comment_from; j < n; ++j) {
    if (field[j] == '/') {
      out.comment = std::string(trim(latin1(field + j + 1, n - j - 1)));
      break;
    }
  }
  out.value = std::string(trim(value));
  return out;
}

// Reads one header up to its END card. An empty optional means the file ended first, which callers
// treat as the end of the HDU walk. On success the file stands at the next block boundary, where
// the data unit begins, because whole blocks are read even when END comes early in one.
std::expected<std::optional<FitsHeader>, FitsError> read_header_block(BufferedFile& file) {
  std::vector<HeaderCard> cards;
  std::uint8_t block[block_bytes];
  for (std::size_t blocks = 0;; ++blocks) {
    // The limit keeps a file without an END card from piling up cards until the file ends.
    if (blocks == max_header_blocks) return std::unexpected(FitsError::truncated());
    const auto status = file.read_exact(block);
    // This also covers a file that ends inside a header: the cards gathered so far are discarded
    // and no error is raised.
    if (status == BufferedFile::Status::EndOfFile) return std::optional<FitsHeader>{};
    if (status == BufferedFile::Status::Error)
      return std::unexpected(FitsError::io(file.error_text()));
    for (std::size_t c = 0; c < block_bytes / 80; ++c) {
      bool is_end = false;
      auto card = parse_card(std::span<const std::uint8_t, 80>(block + c * 80, 80), is_end);
      if (is_end) return std::optional<FitsHeader>(FitsHeader::from_cards(std::move(cards)));
      if (card) cards.push_back(std::move(*card));
    }
  }
}

// Derives the shape and data size from the header without trusting either: results saturate
// instead of wrapping. A 6000x4000 image with BITPIX 16 gives 24,000,000 elements and 48,000,000
// data bytes.
FitsAxes axes(const FitsHeader& header) {
  FitsAxes a;
  auto rounded = [&](std::string_view key) -> std::int64_t {
    const auto v = header.get_f64({key});
    return v ? num::round_sat<std::int64_t>(*v) : 0;
  };
  // A missing NAXIS counts as 0 axes, and the clamp to 8 bounds the loop below whatever number the
  // header claims.
  const std::int64_t n = num::clamp<std::int64_t>(rounded("NAXIS"), 0, 8);
  a.bitpix = num::sat_int<std::int32_t>(rounded("BITPIX"));
  a.axes.reserve(static_cast<std::size_t>(n));
  for (std::int64_t k = 1; k <= n; ++k) {
    const auto v = header.get_f64({fmt::format("NAXIS{}", k)});
    // A missing, zero or negative length becomes 0, which makes the whole element count 0 and
    // keeps the HDU from being taken for a picture.
    a.axes.push_back(v && *v > 0.0 ? num::round_sat<std::uint64_t>(*v) : 0);
  }
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  if (!a.axes.empty()) {
    std::uint64_t product = 1;
    // A zero length wins over an overflow: a product that has reached kMax stays there, but the
    // loop goes on, so a later zero still gives 0.
    for (const std::uint64_t len : a.axes) {
      if (len == 0) {
        product = 0;
        break;
      }
      if (product != kMax && __builtin_mul_overflow(product, len, &product)) product = kMax;
    }
    a.elements = product;
  }
  // Widening to 64 bits first matters because the absolute value of the smallest 32-bit number
  // does not fit in 32 bits. The minimum of 1 covers BITPIX values below 8. BITPIX -32 gives 4.
  const std::uint64_t bps = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(a.bitpix))) / 8, 1);
  if (a.elements == kMax || __builtin_mul_overflow(a.elements, bps, &a.data_bytes))
    a.data_bytes = kMax;
  return a;
}

// ---------------------------------------------------------------- samples

namespace {

/// The big-endian sample at p, composed from its bytes (a form the
/// compiler vectorises).
template <class Raw>
Raw load_be(const std::uint8_t* p) noexcept {
  using Bits = std::conditional_t<
      sizeof(Raw) == 1, std::uint8_t,
      std::conditional_t<sizeof(Raw) == 2, std::uint16_t,
                         std::conditional_t<sizeof(Raw) == 4, std::uint32_t, std::uint64_t>>>;
  // The first byte ends up highest: 0x0F 0xFF gives 0x0FFF, or 4095. The bit_cast then reads the
  // same bits as signed or floating, so 0xFF 0xFE is -2 as a 16-bit sample.
  Bits bits = 0;
  for (std::size_t k = 0; k < sizeof(Raw); ++k) bits = static_cast<Bits>((bits << 8) | p[k]);
  return std::bit_cast<Raw>(bits);
}

/// All ones when v is finite, else 0: an integer mask, because a float
/// compare-and-select would keep the loop from vectorising.
inline std::uint32_t finite_mask(float v) noexcept {
  // Infinity and NaN are exactly the floats whose exponent bits are all ones. For any other value
  // the comparison gives 1, and its negation, -1, is the mask 0xFFFFFFFF.
  const std::uint32_t exponent = std::bit_cast<std::uint32_t>(v) & 0x7F800000U;
  return static_cast<std::uint32_t>(-static_cast<std::int32_t>(exponent != 0x7F800000U));
}

/// Samples per conversion task.
constexpr std::size_t kConvertChunk = 1U << 16;

// Zero marks a BITPIX that cannot be converted. axes() still derives a size for such a value, 3
// bytes for 24, so callers must test this result before dividing by it.
std::size_t bytes_per_sample(std::int32_t bitpix) {
  switch (bitpix) {
    case 8:
      return 1;
    case 16:
      return 2;
    case 32:
    case -32:
      return 4;
    case 64:
    case -64:
      return 8;
    default:
      return 0;
  }
}

/// Converts samples [b, e); with a white point, also normalises them (the
/// same division as `normalise`). Answers whether any converted value was
/// finite.
template <class Raw>
bool convert_range(const std::uint8_t* src, float* dst, std::size_t b, std::size_t e, double bzero,
                   double bscale, std::optional<float> white) {
  std::uint32_t any_finite = 0;
  if (white) {
    const float w = *white;
    for (std::size_t i = b; i < e; ++i) {
      // The scaling runs in double and is rounded to float once. Unsigned 16-bit data stored with
      // BZERO 32768 maps raw -32768 to 0 and raw 32767 to 65535.
      const float v = static_cast<float>(
          bzero + static_cast<double>(load_be<Raw>(src + i * sizeof(Raw))) * bscale);
      const float q = v / w;
      const std::uint32_t keep = finite_mask(v);
      any_finite |= keep;
      dst[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(q) & keep);  // non-finite: +0
    }
  } else {
    // Without a white point, NaN and infinite values stay as they are. The white-point search can
    // then leave them out, and normalise() zeroes them later.
    for (std::size_t i = b; i < e; ++i) {
      const float v = static_cast<float>(
          bzero + static_cast<double>(load_be<Raw>(src + i * sizeof(Raw))) * bscale);
      any_finite |= finite_mask(v);
      dst[i] = v;
    }
  }
  return any_finite != 0;
}

/// The common case of 8- and 16-bit data with BSCALE 1 and a whole BZERO
/// of at most 2^23: BZERO + raw is a whole number below 2^24, which the
/// double sum and its rounding to float give exactly, so 32-bit integer
/// arithmetic gives the same bits at a fraction of the cost. Every value is
/// finite.
template <class Raw>
void convert_range_exact(const std::uint8_t* __restrict src, float* __restrict dst, std::size_t b, std::size_t e,
                         std::int32_t bzero, float white) {
  for (std::size_t i = b; i < e; ++i) {
    const std::int32_t v = static_cast<std::int32_t>(load_be<Raw>(src + i * sizeof(Raw))) + bzero;
    dst[i] = static_cast<float>(v) / white;
  }
}

// The range test also turns away a NaN or infinite BZERO, so the cast to int32 in convert_into
// stays defined. At the limit, 8388608 + 32767 = 8421375 is still below 2^24, where a float holds
// every whole number.
bool exact_in_int32(std::int32_t bitpix, double bzero, double bscale) {
  return (bitpix == 8 || bitpix == 16) && bscale == 1.0 && std::abs(bzero) <= 8388608.0 &&
         bzero == std::trunc(bzero);
}

/// Converts (and with a white point normalises) every sample on the pool;
/// answers whether any converted value was finite. `bitpix` must be valid.
bool convert_into(std::span<const std::uint8_t> bytes, std::int32_t bitpix, double bzero,
                  double bscale, std::optional<float> white, std::span<float> out) {
  // out must hold no more samples than the bytes contain: its size alone sets the range, and
  // nothing here compares the two.
  const std::uint8_t* src = bytes.data();
  float* dst = out.data();
  if (exact_in_int32(bitpix, bzero, bscale)) {
    const auto zero = static_cast<std::int32_t>(bzero);
    // Without a white point the division is by 1, which leaves the values unchanged.
    const float w = white.value_or(1.0f);
    par::for_chunks(out.size(), kConvertChunk, [&](std::size_t b, std::size_t e) {
      if (bitpix == 8) {
        convert_range_exact<std::uint8_t>(src, dst, b, e, zero, w);
      } else {
        convert_range_exact<std::int16_t>(src, dst, b, e, zero, w);
      }
    });
    // Integer samples are always finite, so a single sample is enough for a yes.
    return !out.empty();
  }
  auto range = [&](std::size_t b, std::size_t e) -> bool {
    switch (bitpix) {
      case 8:
        return convert_range<std::uint8_t>(src, dst, b, e, bzero, bscale, white);
      case 16:
        return convert_range<std::int16_t>(src, dst, b, e, bzero, bscale, white);
      case 32:
        return convert_range<std::int32_t>(src, dst, b, e, bzero, bscale, white);
      case 64:
        return convert_range<std::int64_t>(src, dst, b, e, bzero, bscale, white);
      case -32:
        return convert_range<float>(src, dst, b, e, bzero, bscale, white);
      // Covers -64, but also any value not listed, which would be read as 8 bytes per sample. That
      // is why callers rule out unsupported values first.
      default:
        return convert_range<double>(src, dst, b, e, bzero, bscale, white);
    }
  };
  // Partial answers are chars: a vector<bool> could not be written from several threads.
  return par::reduce_chunks<char>(
             out.size(), kConvertChunk, char{0},
             [&](std::size_t b, std::size_t e) { return static_cast<char>(range(b, e)); },
             [](char acc, char part) { return static_cast<char>(acc | part); }) != 0;
}

/// Counts behind the 12- and 14-bit white-point test.
struct ClipCounts {
  bool above_4095 = false, above_16383 = false;
  std::uint64_t at_4095 = 0, at_16383 = 0;
};

// An empty ClipCounts changes nothing when merged, and flags and sums combine in any grouping, so
// the cut into chunks does not affect the result.
ClipCounts merge(ClipCounts a, const ClipCounts& b) {
  a.above_4095 = a.above_4095 || b.above_4095;
  a.above_16383 = a.above_16383 || b.above_16383;
  a.at_4095 += b.at_4095;
  a.at_16383 += b.at_16383;
  return a;
}

// Picks 4095 or 16383 when no sample lies above it and at least 0.05 % of the samples sit on it,
// as clipped highlights do. Of 1,000,000 samples, 500 at 4095 with none higher give 4095. An image
// peaking at 3000 shows no such pile-up and gets 65535, as does an empty one.
float white_from_counts(const ClipCounts& c, std::size_t n) {
  const double q = static_cast<double>(std::max<std::size_t>(n, 1));
  if (n == 0) return 65535.0f;
  if (!c.above_4095 && static_cast<double>(c.at_4095) >= 0.0005 * q) return 4095.0f;
  if (!c.above_16383 && static_cast<double>(c.at_16383) >= 0.0005 * q) return 16383.0f;
  return 65535.0f;
}

/// The 16-bit test on raw big-endian samples (exact for unscaled data:
/// v > 4095.5 is raw > 4095 and |v - 4095| < 0.5 is raw == 4095).
float white_point_16bit_raw(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size() / 2;
  const std::uint8_t* src = bytes.data();
  const ClipCounts c = par::reduce_chunks<ClipCounts>(
      n, kConvertChunk, ClipCounts{},
      [&](std::size_t b, std::size_t e) {
        ClipCounts part;
        // Keeping the running maximum lets both flags be settled once after the loop instead of
        // for every sample.
        std::int16_t top = std::numeric_limits<std::int16_t>::min();
        for (std::size_t i = b; i < e; ++i) {
          const std::int16_t v = load_be<std::int16_t>(src + 2 * i);
          top = std::max(top, v);
          part.at_4095 += v == 4095;
          part.at_16383 += v == 16383;
        }
        part.above_4095 = top > 4095;
        part.above_16383 = top > 16383;
        return part;
      },
      merge);
  return white_from_counts(c, n);
}

}  // namespace

std::expected<std::vector<float>, FitsError> convert_samples(std::span<const std::uint8_t> bytes,
                                                             std::int32_t bitpix, double bzero,
                                                             double bscale) {
  const std::size_t bps = bytes_per_sample(bitpix);
  if (bps == 0) return std::unexpected(FitsError::unsupported_bitpix(bitpix));
  // Left-over bytes that do not fill a sample are ignored: 7 bytes at BITPIX 16 give 3 values. The
  // result holds BZERO and BSCALE applied but no white point, and keeps NaN and infinity.
  std::vector<float> out(bytes.size() / bps);
  (void)convert_into(bytes, bitpix, bzero, bscale, std::nullopt, out);
  return out;
}

// The same test on converted values, with half a unit of tolerance: 4095.3 counts as sitting on
// 4095, while 4095.6 counts as above it. NaN fails every comparison but still adds to the total
// the 0.05 % is taken from.
float white_point_16bit(std::span<const float> samples) {
  const ClipCounts c = par::reduce_chunks<ClipCounts>(
      samples.size(), kConvertChunk, ClipCounts{},
      [&](std::size_t b, std::size_t e) {
        ClipCounts part;
        for (std::size_t i = b; i < e; ++i) {
          const float v = samples[i];
          part.above_4095 = part.above_4095 || v > 4095.5f;
          part.above_16383 = part.above_16383 || v > 16383.5f;
          part.at_4095 += std::fabs(v - 4095.0f) < 0.5f;
          part.at_16383 += std::fabs(v - 16383.0f) < 0.5f;
        }
        return part;
      },
      merge);
  return white_from_counts(c, samples.size());
}

// Divides in place and turns NaN and infinite samples into +0. Nothing is clamped: negative
// samples stay negative and samples above the white point end above 1. The white point must not be
// zero.
void normalise(std::span<float> samples, float white) {
  par::for_chunks(samples.size(), kConvertChunk, [&](std::size_t b, std::size_t e) {
    for (std::size_t i = b; i < e; ++i) {
      const float v = samples[i];
      const float q = v / white;
      samples[i] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(q) & finite_mask(v));
    }
  });
}

namespace {

/// Largest finite sample, or 0 when that is larger (or there is none).
float finite_max_or_zero(std::span<const float> s) {
  float m = 0.0f;
  for (const float v : s) {
    if (std::isfinite(v) && v > m) m = v;
  }
  return m;
}

/// 99.99th percentile of a strided subsample of at most about 200000 values.
float percentile_9999(std::span<const float> s, float fallback) {
  // The division rounds down, so 24,000,000 samples use stride 120 and keep 200,000, while 399,999
  // samples use stride 1 and are all kept.
  const std::size_t stride = std::max<std::size_t>(s.size() / 200000, 1);
  std::vector<float> kept;
  kept.reserve(s.size() / stride + 1);
  for (std::size_t i = 0; i < s.size(); i += stride) {
    if (std::isfinite(s[i])) kept.push_back(s[i]);
  }
  if (kept.empty()) return fallback;
  // With 200,000 kept values this picks index 199,979, leaving 20 above it, so a handful of hot
  // pixels cannot decide the scale. The clamp guards the index against float rounding.
  const float position = static_cast<float>(kept.size() - 1) * 0.9999f;
  const auto k = std::min<std::size_t>(num::round_sat<std::size_t>(position), kept.size() - 1);
  // Only the element at k has to be in its sorted place, so a full sort is avoided.
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(k), kept.end());
  return kept[k];
}

/// The white point of 32- and 64-bit integer and of floating-point data,
/// which depends on the converted values.
float white_from_values(std::span<const float> s, std::int32_t bitpix) {
  const float m = finite_max_or_zero(s);
  // Integer data that fits the 16-bit range keeps the 16-bit scale; beyond it, the largest sample
  // becomes white, so a maximum of 1,000,000 gives 1,000,000.
  if (bitpix == 32 || bitpix == 64) return m <= 65535.0f ? 65535.0f : std::max(m, 1.0f);
  // Floating-point data is sorted by its percentile rather than its maximum. A percentile of 0.98
  // means it is already on a 0 to 1 scale and gives 1, 30,000 gives 65535, and 120,000 with a
  // maximum of 180,000 gives 180,000.
  const float p = percentile_9999(s, m);
  if (p <= 1.5f) return 1.0f;
  if (p <= 65535.0f) return 65535.0f;
  return std::max(m, 1.0f);
}

// Needs the file at the start of the data unit, and axes that were derived from this header and
// number at least two. The order of checks matters: shape, file size and memory budget are settled
// before the buffers are sized.
std::expected<FitsImage, FitsError> read_image(BufferedFile& file, FitsHeader header,
                                               const FitsAxes& a,
                                               std::optional<float> white_override,
                                               FitsReadScratch* reused) {
  const std::uint64_t width = a.axes[0], height = a.axes[1];
  if (width == 0 || height == 0) return std::unexpected(FitsError::zero_size());
  std::uint64_t planes = 1;
  if (a.axes.size() >= 3) {
    planes = a.axes[2];
    // One to four planes pass; of four, only the first three are kept further down.
    if (planes >= 5) {
      return std::unexpected(FitsError::other(fmt::format(
          "3-D cube with {} planes is not supported yet; export single frames", planes)));
    }
    // Extra axes of length 1 are harmless, so 6000x4000x3x1 reads as a three-plane picture.
    for (std::size_t k = 3; k < a.axes.size(); ++k) {
      if (a.axes[k] >= 2)
        return std::unexpected(FitsError::other("images with more than 3 axes are not supported"));
    }
  }
  // The declared size must fit in what is left of the file before anything
  // is allocated for it (an overflowing product is saturated above any size).
  if (a.data_bytes > file.remaining())
    return std::unexpected(FitsError::data_past_end(a.axes, a.data_bytes, file.remaining()));
  // A sparse file holds any size it declares; the size is weighed against
  // the memory one picture may take before the bytes are read.
  {
    // The budget counts what the finished picture needs: a one-plane mosaic grows to three
    // channels when debayered, so it is weighed as three. The file side counts all planes, since
    // all of them are read.
    const std::uint64_t kept_planes = std::min<std::uint64_t>(planes, 3);
    const bool mosaic = kept_planes == 1 && bayer::cfa_from_header(header).has_value();
    const PictureShape shape{width, height, bytes_per_sample(a.bitpix) * planes,
                             mosaic ? 3 : kept_planes};
    if (auto fits = check_picture_budget(shape); !fits)
      return std::unexpected(FitsError::other(std::move(fits.error())));
  }
  const auto byte_count = static_cast<std::size_t>(a.data_bytes);
  // Without a caller's scratch the buffers are this read's own, and the
  // bytes are let go as soon as they are converted.
  FitsReadScratch own;
  FitsReadScratch& scratch = reused != nullptr ? *reused : own;
  util::OverwriteVector<std::uint8_t>& bytes = scratch.bytes;
  bytes.resize(byte_count);
  const auto status = file.read_exact(bytes);
  if (status == BufferedFile::Status::EndOfFile) return std::unexpected(FitsError::truncated());
  if (status == BufferedFile::Status::Error)
    return std::unexpected(FitsError::io(file.error_text()));

  const double bzero = header.get_f64({"BZERO"}).value_or(0.0);
  const double bscale = header.get_f64({"BSCALE"}).value_or(1.0);
  const std::size_t bps = bytes_per_sample(a.bitpix);
  if (bps == 0) return std::unexpected(FitsError::unsupported_bitpix(a.bitpix));
  const std::span<const std::uint8_t> raw(bytes.data(), byte_count);
  // Every sample is written by the conversion pass (on the pool, so the
  // pages of a fresh array are first touched there too).
  SampleVector samples;
  // The old sample buffer is taken over only when it is big enough; otherwise a fresh one is
  // allocated. Either way the samples leave with the returned image, and nothing here puts them
  // back into the scratch.
  if (scratch.samples.capacity() >= byte_count / bps) samples = std::move(scratch.samples);
  samples.resize(byte_count / bps);

  // Where the white point does not depend on the converted values, it is
  // applied in the conversion pass itself; otherwise a second pass follows.
  std::optional<float> white;
  // An override that is zero, negative, NaN or infinite is ignored, and the white point is derived
  // from the data as if none had been given.
  if (white_override && std::isfinite(*white_override) && *white_override > 0.0f) {
    white = *white_override;
  } else if (a.bitpix == 16 && bzero == 0.0 && bscale == 1.0) {
    white = white_point_16bit_raw(raw);
  } else if (a.bitpix == 8) {
    white = 255.0f;
  } else if (a.bitpix == 16) {
    // 16-bit data with BZERO or BSCALE set, such as unsigned samples with BZERO 32768, gets the
    // full 16-bit scale without the clipping test.
    white = 65535.0f;
  }
  const bool any_finite = convert_into(raw, a.bitpix, bzero, bscale, white, samples);
  if (reused == nullptr) bytes = {};
  // The whole data unit was read above: a picture without one finite value
  // is complete, not cut short, and is reported as what it is.
  if (!any_finite) return std::unexpected(FitsError::no_finite_values());
  // Reached for 32- and 64-bit integer and floating-point data without a usable override. The
  // samples are still unscaled here, which white_from_values needs.
  if (!white) {
    white = white_from_values(samples, a.bitpix);
    normalise(samples, *white);
  }

  const std::size_t w = static_cast<std::size_t>(width), h = static_cast<std::size_t>(height);
  const std::size_t channels = static_cast<std::size_t>(std::min<std::uint64_t>(planes, 3));
  // The planes lie one after another, so cutting the tail drops the fourth: 100x100x4 shrinks from
  // 40,000 to 30,000 samples.
  samples.resize(w * h * channels);
  ImageBuf image(std::move(samples), w, h, channels);
  if (channels == 1) {
    // Hot pixels are repaired while the mosaic is still raw, because debayering would spread each
    // one into its neighbours.
    if (const auto pattern = bayer::cfa_from_header(header)) {
      (void)cosmetic::repair_hot_pixels(image);
      ImageBuf rgb = bayer::debayer_gradient_par(image.data, w, h, *pattern);
      image = std::move(rgb);
    }
  }
  return FitsImage{std::move(image), std::move(header), *white};
}

/// A data unit's size rounded up to whole blocks (saturated).
std::uint64_t padded_size(std::uint64_t data_bytes) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // Tested before adding, since the sum would wrap. With 2880-byte blocks, 2881 becomes 5760, and
  // 0 stays 0.
  if (data_bytes > kMax - (block_bytes - 1)) return kMax;
  return (data_bytes + block_bytes - 1) / block_bytes * block_bytes;
}

/// Whether an HDU may hold the picture: the primary HDU and IMAGE
/// extensions. Tables (BINTABLE, TABLE and any other extension type) have
/// two axes too, NAXIS1 being the row length in bytes, but are no picture.
bool may_hold_image(const FitsHeader& h) {
  // A primary header carries no XTENSION keyword, so an absent value counts as a possible picture.
  const auto kind = h.get_string({"XTENSION"});
  return !kind || *kind == "IMAGE";
}

/// The size of an HDU's data unit as the FITS standard defines it, for
/// skipping it: |BITPIX| / 8 x GCOUNT x (PCOUNT + NAXIS1 x ... x NAXISn),
/// NAXIS1 left out of random groups (GROUPS = T with NAXIS1 = 0). PCOUNT is
/// the heap of a binary table; absent, it is 0 and GCOUNT 1. Saturates.
std::uint64_t skipped_data_bytes(const FitsHeader& h, const FitsAxes& a) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  auto count = [&](std::string_view key, std::uint64_t absent) -> std::uint64_t {
    const auto v = h.get_f64({key});
    // An absent keyword takes its default, while one that is present but zero or negative counts
    // as 0.
    if (!v) return absent;
    return *v > 0.0 ? num::round_sat<std::uint64_t>(*v) : 0;
  };
  std::uint64_t elements = a.elements;
  const bool groups = h.get_string({"GROUPS"}) == std::optional<std::string>("T");
  // For random groups the zero NAXIS1 would make the product 0 and the data would not be skipped.
  // Axes 0, 3, 4 give 12 elements; with PCOUNT 6, GCOUNT 100 and BITPIX -32 the unit is (12 + 6) x
  // 100 x 4 = 7200 bytes.
  if (groups && a.axes.size() >= 2 && a.axes[0] == 0) {
    elements = 1;
    for (std::size_t k = 1; k < a.axes.size(); ++k) {
      if (elements != kMax && __builtin_mul_overflow(elements, a.axes[k], &elements))
        elements = kMax;
    }
  }
  std::uint64_t total = 0;
  const std::uint64_t bps = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(a.bitpix))) / 8, 1);
  // The heap is added before the group count multiplies. On overflow the result is kMax, which
  // skip() clamps to the end of the file, so the walk ends there.
  if (__builtin_add_overflow(elements, count("PCOUNT", 0), &total) ||
      __builtin_mul_overflow(total, count("GCOUNT", 1), &total) ||
      __builtin_mul_overflow(total, bps, &total)) {
    return kMax;
  }
  return total;
}

std::expected<FitsImage, FitsError> read_from(BufferedFile& file,
                                              std::optional<float> white_override,
                                              FitsReadScratch* scratch = nullptr) {
  if (file.size() < block_bytes) return std::unexpected(FitsError::too_short(file.size()));
  // Remembers a 1-D array without stopping, since a later HDU may still hold a picture. It only
  // shapes the final message when none does.
  std::optional<std::uint64_t> one_dimensional;
  for (std::size_t hdu = 0; hdu < max_hdus; ++hdu) {
    auto header = read_header_block(file);
    if (!header) return std::unexpected(header.error());
    // The file has ended; leaving the loop rather than returning lets the 1-D message be chosen.
    if (!*header) break;
    FitsHeader& h = **header;
    if (hdu == 0 && !h.has("SIMPLE") && !h.has("XTENSION"))
      return std::unexpected(FitsError::not_fits());
    const FitsAxes a = axes(h);
    // Tested before the image test and the skip, so the first compressed HDU ends the walk. An
    // uncompressed picture ahead of it has already been returned by then.
    if (h.has("ZIMAGE")) {
      std::string detail = h.get_string({"ZCMPTYPE"}).value_or("compressed");
      const auto z1 = h.get_f64({"ZNAXIS1"}), z2 = h.get_f64({"ZNAXIS2"});
      if (z1 && z2) {
        detail = fmt::format("{}, {}x{}", detail, num::round_sat<std::int64_t>(*z1),
                             num::round_sat<std::int64_t>(*z2));
      }
      return std::unexpected(FitsError::tile_compressed(detail));
    }
    const bool candidate = may_hold_image(h);
    // A primary HDU without axes or with a zero length fails this test and is stepped over. The
    // axes are a separate value, so they remain usable after the header is moved.
    if (candidate && a.axes.size() >= 2 && a.elements > 0)
      return read_image(file, std::move(h), a, white_override, scratch);
    if (candidate && a.axes.size() == 1 && a.axes[0] > 0) one_dimensional = a.axes[0];
    if (file.skip(padded_size(skipped_data_bytes(h, a))) == BufferedFile::Status::Error)
      return std::unexpected(FitsError::io(file.error_text()));
  }
  if (one_dimensional) return std::unexpected(FitsError::one_dimensional(*one_dimensional));
  return std::unexpected(FitsError::no_image());
}

// Chooses the picture by the same test as read_from but reads no samples and does not check
// ZIMAGE, BITPIX, plane count or data size. A header returned here is therefore no promise that
// the picture can be read.
std::expected<FitsHeader, FitsError> probe_from(BufferedFile& file) {
  for (std::size_t hdu = 0; hdu < max_hdus; ++hdu) {
    auto header = read_header_block(file);
    if (!header) return std::unexpected(header.error());
    if (!*header) return std::unexpected(FitsError::no_image());
    FitsHeader& h = **header;
    if (hdu == 0 && !h.has("SIMPLE") && !h.has("XTENSION"))
      return std::unexpected(FitsError::not_fits());
    const FitsAxes a = axes(h);
    if (may_hold_image(h) && a.axes.size() >= 2 && a.elements > 0) return std::move(h);
    if (file.skip(padded_size(skipped_data_bytes(h, a))) == BufferedFile::Status::Error)
      return std::unexpected(FitsError::io(file.error_text()));
  }
  return std::unexpected(FitsError::no_image());
}

constexpr std::size_t kReaderBuffer = 1U << 20;
// Probing seeks past data units, and each skip throws the buffer away, so a small buffer wastes
// less reading. 8 KiB still holds two whole 2880-byte blocks.
constexpr std::size_t kProbeBuffer = 8U << 10;

}  // namespace

std::expected<FitsImage, FitsError> read_fits(const std::string& path,
                                              std::optional<float> white_override) {
  auto file = BufferedFile::open(path, kReaderBuffer);
  if (!file) return std::unexpected(file.error());
  return read_from(*file, white_override);
}

// Keeps the raw byte buffer in scratch between calls, which spares an allocation per file. The
// scratch is written throughout the read, so two reads must not share one at the same time.
std::expected<FitsImage, FitsError> read_fits(const std::string& path, std::optional<float> white_override,
                                              FitsReadScratch& scratch) {
  auto file = BufferedFile::open(path, kReaderBuffer);
  if (!file) return std::unexpected(file.error());
  return read_from(*file, white_override, &scratch);
}

// The bytes are only viewed during the call; the returned image owns its samples, so they may be
// freed afterwards.
std::expected<FitsImage, FitsError> read_fits_bytes(std::span<const std::uint8_t> bytes,
                                                    std::optional<float> white_override) {
  auto file = BufferedFile::from_memory(bytes, kReaderBuffer);
  return read_from(file, white_override);
}

std::expected<FitsHeader, FitsError> probe_header(const std::string& path) {
  auto file = BufferedFile::open(path, kProbeBuffer);
  if (!file) return std::unexpected(file.error());
  return probe_from(*file);
}

std::expected<FitsHeader, FitsError> probe_header_bytes(std::span<const std::uint8_t> bytes) {
  auto file = BufferedFile::from_memory(bytes, kProbeBuffer);
  return probe_from(file);
}

}  // namespace nightloom::fits
