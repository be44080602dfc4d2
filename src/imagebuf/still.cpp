/*
 * A still picture is read by extension first (FITS, XISF, Sun raster) and otherwise by its leading
 * bytes (Sun raster, PNG, JPEG, TIFF). The PNG, JPEG and TIFF decoders check size and memory
 * budget from the header before their large buffers, then fill a Decoded with interleaved samples.
 * The last step splits these into float planes: floats are copied as they are, integer words are
 * divided by a full-scale value. For 16-bit data that value comes from the hint, from what the
 * file declares and from the samples themselves.
 */
#include "imagebuf/still.hpp"

#include <fcntl.h>
#include <png.h>
#include <tiffio.h>
#include <fmt/format.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fits/reader.hpp"
#include "imagebuf/loader.hpp"
#include "imagebuf/regular_file.hpp"
#include "imagebuf/tiff_ifd.hpp"
#include "lib/memory_budget.hpp"
#include "raster/sun_raster.hpp"
#include "util/parallel.hpp"
#include "xisf/reader.hpp"

namespace nightloom {
namespace {

/// A file descriptor closed on scope exit.
struct Fd {
  int fd = -1;
  /// -1 when the path cannot be opened or is not a regular file.
  explicit Fd(const std::string& path) {
    // release empties the temporary, whose destructor would otherwise close the descriptor at the
    // end of this statement.
    if (auto f = open_regular_file(path)) fd = f->release();
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  /// Exactly n bytes at `offset`, false on any shortfall or error.
  bool read_at(std::uint64_t offset, void* out, std::size_t n) const {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
      const ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
      if (r < 0 && errno == EINTR) continue;
      // Zero means the file ended before n bytes were read, which counts as failure just like an
      // error.
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
      offset += static_cast<std::uint64_t>(r);
    }
    return true;
  }
};

std::uint32_t be32(const unsigned char* p) {
  // Each byte is widened to unsigned before its shift; left as a plain byte it would be promoted
  // to a signed int, and a high first byte would land in the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Passes 1, 3, 7 and so on up to 32767, the full scales of 1 to 15 bits. 4095 is accepted; 4000
// and 65535 are not.
bool is_accepted_candidate(std::uint32_t c) {
  for (int k = 1; k <= 15; ++k) {
    if (c == (std::uint32_t{1} << k) - 1) return true;
  }
  return false;
}

// Steps from chunk to chunk, starting after the 8-byte signature, until sBIT gives the significant
// bits of the samples. The search ends at the image data, because sBIT has to come before it.
std::optional<std::uint32_t> png_candidate(const Fd& f) {
  std::uint64_t pos = 8;
  std::optional<std::uint8_t> colour_type;
  bool seen_ihdr = false;
  while (true) {
    unsigned char head[8];
    if (!f.read_at(pos, head, 8)) return std::nullopt;
    const std::uint32_t len = be32(head);
    const std::string_view type(reinterpret_cast<const char*>(head + 4), 4);
    if (type == "IHDR") {
      unsigned char data[64];
      const std::size_t n = std::min<std::uint32_t>(len, 64);
      if (!f.read_at(pos + 8, data, n)) return std::nullopt;
      // Byte 9 of IHDR, after width, height and bit depth, is the colour type; the length test
      // makes sure that byte was read.
      if (len > 9) {
        seen_ihdr = true;
        colour_type = data[9];
      }
    } else if (type == "sBIT") {
      unsigned char data[8];
      const std::size_t n = std::min<std::uint32_t>(len, 8);
      if (!f.read_at(pos + 8, data, n)) return std::nullopt;
      if (len == 0 || !seen_ihdr || !colour_type) return std::nullopt;
      // Index of the last sBIT byte that counts. Alpha comes last and is left out: grey with alpha
      // uses byte 0, RGB with alpha uses bytes 0 to 2.
      std::uint32_t highest = 0;
      switch (*colour_type) {
        case 0:
        case 4:
          highest = 0;
          break;
        case 2:
        case 3:
        case 6:
          highest = 2;
          break;
        default:
          return std::nullopt;
      }
      // A zero length has already returned, so the subtraction cannot wrap. The smaller value
      // keeps the loop within the bytes read when the chunk is shorter than its colour type calls
      // for.
      const std::uint32_t k = std::min(len - 1, highest);
      std::uint8_t bits = 0;
      for (std::uint32_t i = 0; i <= k; ++i) bits = std::max(bits, data[i]);
      // The channel with the most bits decides: 12, 12, 11 gives 4095. A depth of 16 gives no
      // candidate, as it says nothing beyond the full range.
      if (bits >= 1 && bits <= 15) return (std::uint32_t{1} << bits) - 1;
      return std::nullopt;
    } else if (type == "IDAT" || type == "IEND") {
      return std::nullopt;
    }
    // Skips length and type (8), the data and the checksum (4): IHDR at 8 with 13 data bytes puts
    // the next chunk at 33. The sum is 64-bit, so a huge length cannot wrap, and each step moves
    // on by at least 12, so the end of the file stops the loop.
    pos += std::uint64_t{8} + len + 4;
  }
}

// Looks only in the first directory, for tag 281, MaxSampleValue in the TIFF standard, and gives
// the largest of its values.
std::optional<std::uint32_t> tiff_candidate(const Fd& f, bool little) {
  unsigned char head[8];
  if (!f.read_at(0, head, 8)) return std::nullopt;
  const tiff::ByteView head_view(head, little);
  // Offset 4 plus four bytes lies within the eight just read, so the value is present.
  const std::uint32_t ifd = *head_view.u32(4);
  unsigned char cnt[2];
  if (!f.read_at(ifd, cnt, 2)) return std::nullopt;
  const std::uint32_t count = *tiff::ByteView(cnt, little).u16(0);
  // The cap bounds the table read below to 4096 * 12 = 49152 bytes, whatever the file claims.
  if (count < 1 || count > 4096) return std::nullopt;
  std::vector<unsigned char> entries(count * 12u);
  if (!f.read_at(std::uint64_t{ifd} + 2, entries.data(), entries.size())) return std::nullopt;
  const tiff::ByteView view(entries, little);
  for (std::uint32_t i = 0; i < count; ++i) {
    const tiff::IfdEntry e =
        view.entry(std::span<const std::uint8_t, 12>(entries.data() + i * 12u, 12), 0);
    if (e.tag != 281) continue;
    // Types 3 and 4 are 16-bit and 32-bit unsigned numbers. At most 16 values of four bytes fill
    // exactly the 64-byte array below.
    if ((e.type != 3 && e.type != 4) || e.count < 1 || e.count > 16) return std::nullopt;
    const std::uint32_t size = e.type == 3 ? 2 : 4;
    std::array<unsigned char, 64> values{};
    // TIFF keeps values of up to four bytes inside the entry and otherwise stores their file
    // offset there. Two 16-bit values are inline; three need 6 bytes and are read from elsewhere.
    if (e.count * size <= 4) {
      // Copied from the raw entry and not from e.value, because short values sit at the start of
      // the field in either byte order.
      std::memcpy(values.data(), entries.data() + i * 12u + 8, 4);
    } else if (!f.read_at(e.value, values.data(), e.count * size)) {
      return std::nullopt;
    }
    const tiff::ByteView value_view(values, little);
    std::uint32_t largest = 0;
    for (std::uint32_t k = 0; k < e.count; ++k) {
      largest = std::max(
          largest, size == 2 ? std::uint32_t{*value_view.u16(2 * k)} : *value_view.u32(4 * k));
    }
    if (largest < 65536) return largest;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

namespace still_range {

// Opens the file on its own, apart from the decoders, and answers none for anything but PNG and
// classic TIFF.
std::optional<std::uint32_t> file_candidate(const std::string& path) {
  const Fd f(path);
  if (f.fd < 0) return std::nullopt;
  unsigned char head[8];
  if (!f.read_at(0, head, 8)) return std::nullopt;
  static constexpr unsigned char png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  std::optional<std::uint32_t> c;
  if (std::memcmp(head, png_sig, 8) == 0) {
    c = png_candidate(f);
  } else if (head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0) {
    c = tiff_candidate(f, true);
  } else if (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2A) {
    c = tiff_candidate(f, false);
  }
  // This matters for TIFF, whose tag can hold any number: 4000 is dropped here, while the PNG
  // search already yields only accepted values.
  if (c && !is_accepted_candidate(*c)) return std::nullopt;
  return c;
}

// Finds the sample value that will become 1.0. TIFF words come through here as well as PNG ones.
// Whichever branch decides, the result is at least the largest sample, so dividing by it gives
// nothing above 1.
std::optional<float> png_sample_range(WhitePointHint hint, bool is_16bit, const std::string& path,
                                      std::span<const std::uint16_t> samples) {
  if (hint.kind == WhitePointHint::Kind::Off || !is_16bit) return std::nullopt;
  const std::optional<std::uint32_t> candidate = file_candidate(path);
  std::uint32_t m = 0;
  std::uint32_t bits = 0;
  for (const std::uint16_t s : samples) {
    m = std::max<std::uint32_t>(m, s);
    // The OR of all samples shows whether any of them uses one of the two lowest bits.
    bits |= s;
  }
  float w = 65535.0f;
  // Samples that are all multiples of 4, as 12-bit or 14-bit data shifted up to 16 bits would be,
  // keep the full range. This goes before the candidate, which would describe the unshifted depth.
  if (m == 0 || (bits & 3u) == 0) {
    w = 65535.0f;
  } else if (candidate) {
    // A sample above the declared maximum disproves it: with a candidate of 4095 and a largest
    // sample of 5000 the full range is used.
    w = m > *candidate ? 65535.0f : static_cast<float>(*candidate);
  } else if (m <= 255) {
    w = 255.0f;
  } else if (m < 1024) {
    w = 1023.0f;
  } else if (m < 4096) {
    w = 4095.0f;
  } else if (m < 16384) {
    w = 16383.0f;
  }
  // A fixed value overrides the choice above only if it covers every sample. With a largest sample
  // of 5000, a fixed 4095 is ignored and the derived range stays.
  if (const auto v = hint.fixed_value();
      v && !std::isnan(*v) && *v >= 255.0f && *v <= 65535.0f && *v >= static_cast<float>(m)) {
    w = *v;
  }
  return w;
}

}  // namespace still_range

namespace {

/// What a codec decoded: 16-bit samples (8-bit data widened by 257) or floats.
struct Decoded {
  std::size_t width = 0;
  std::size_t height = 0;
  std::size_t channels = 0;  ///< 1 or 3 after alpha is dropped
  // Tells the depth of the source, not of the storage: widened 8-bit samples also sit in words,
  // with this false, and so skip the search for a full scale.
  bool is_16bit = false;
  bool is_float = false;
  // Of the two lists only the one matching is_float is filled. Channel c of pixel (x, y) is at (y
  // * width + x) * channels + c.
  std::vector<std::uint16_t> words;
  std::vector<float> floats;
};

using DecodeResult = std::expected<Decoded, std::string>;

// Zero sizes pass on purpose, so that the reader can report them in a sentence of their own.
// Bounding each side by 2^24 first keeps the product within 2^48, so it cannot overflow.
bool size_allowed(std::uint64_t w, std::uint64_t h) {
  return w == 0 || h == 0 ||
         (w <= (std::uint64_t{1} << 24) && h <= (std::uint64_t{1} << 24) &&
          w * h <= max_still_pixels);
}

const char* const too_large = "the image is too large to load";

/// The budget's refusal for a decoded picture of `w` x `h` whose decoder
/// holds `decoded_bytes_per_pixel` before the `planes` float planes.
std::optional<std::string> over_budget(std::uint64_t w, std::uint64_t h,
                                       std::uint64_t decoded_bytes_per_pixel,
                                       std::uint64_t planes) {
  if (auto ok = check_picture_budget(PictureShape{w, h, decoded_bytes_per_pixel, planes}); !ok)
    return std::move(ok.error());
  return std::nullopt;
}
/// JPEG files are read whole; none this large holds a picture we could load.
constexpr std::uint64_t max_jpeg_file_bytes = std::uint64_t{1} << 30;

// ---------------------------------------------------------------- PNG

struct PngErr {
  // Armed anew by each function that calls into the decoder, since a jump target is valid only
  // while the function that set it is running.
  std::jmp_buf jump;
  char text[256] = {};
};

void png_error_fn(png_structp png, png_const_charp msg) {
  // libpng does not allow its error function to return, so the message is saved, cut to 255
  // characters if need be, and control jumps back to the setjmp in force.
  auto* e = static_cast<PngErr*>(png_get_error_ptr(png));
  std::snprintf(e->text, sizeof e->text, "%s", msg);
  std::longjmp(e->jump, 1);
}
// An empty handler keeps libpng from printing its warnings to standard error.
void png_warning_fn(png_structp, png_const_charp) {}

struct PngHeader {
  png_uint_32 width = 0, height = 0;
  int bit_depth = 0, colour_type = 0;
  std::size_t rowbytes = 0;
  int channels = 0;
  std::optional<std::string> refusal;  ///< set when the picture exceeds the memory budget
};

/// The largest ancillary chunk libpng may buffer (ICC profiles, text, EXIF).
constexpr png_alloc_size_t max_png_chunk_bytes = png_alloc_size_t{16} << 20;

// No C++ object with a destructor lives in the frames a longjmp leaves.
// Our size limits are checked before `png_read_update_info`, where libpng
// allocates its row buffers (hundreds of megabytes for a tiny file that
// declares an enormous width); h.width / h.height are set either way.
bool png_read_header(png_structp png, png_infop info, PngErr& err, PngHeader& h) {
  // Control comes back here with a nonzero value when a libpng call below fails; the reason is
  // then in err.text.
  if (setjmp(err.jump)) return false;
  png_set_user_limits(png, 1u << 24, 1u << 24);
  png_set_chunk_malloc_max(png, max_png_chunk_bytes);
  png_read_info(png, info);
  png_get_IHDR(png, info, &h.width, &h.height, &h.bit_depth, &h.colour_type, nullptr, nullptr,
               nullptr);
  if (!size_allowed(h.width, h.height)) return true;
  {
    // Rows as libpng hands them over (a palette widened to RGB, alpha
    // still there), then 16-bit words of the kept channels.
    const bool colour = (h.colour_type & PNG_COLOR_MASK_COLOR) != 0;
    // Counts alpha whether or not the file has it, so the estimate errs on the high side. 16-bit
    // colour comes to 4 * 2 + 2 * 3 = 14 bytes a pixel, besides three float planes.
    const std::uint64_t row_channels = colour ? 4 : 2;
    const std::uint64_t sample_bytes = h.bit_depth == 16 ? 2 : 1;
    const std::uint64_t kept = colour ? 3 : 1;
    h.refusal = over_budget(h.width, h.height, row_channels * sample_bytes + 2 * kept, kept);
    if (h.refusal) return true;
  }
  // Palettes and grey below 8 bits are widened so that the pixel loop meets only whole samples of
  // 8 or 16 bits.
  if (h.colour_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (h.colour_type == PNG_COLOR_TYPE_GRAY && h.bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  png_set_strip_alpha(png);
  png_set_interlace_handling(png);
  // Puts the requested conversions into effect, so they must all be set before it. Row size,
  // channels and depth are then read again, because the header's values describe the stored form.
  png_read_update_info(png, info);
  h.rowbytes = png_get_rowbytes(png, info);
  h.channels = png_get_channels(png, info);
  h.bit_depth = png_get_bit_depth(png, info);
  return true;
}

// Needs its own setjmp, as the one in png_read_header ended with that function. The rows come from
// the caller, so no vector lives in the frame being jumped out of.
bool png_read_pixels(png_structp png, PngErr& err, png_bytepp rows) {
  if (setjmp(err.jump)) return false;
  png_read_image(png, rows);
  return true;
}

/// The decoder's two structures, destroyed together.
struct PngReader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngReader() {
    // The info pointer is null when only the first structure could be created, and libpng is then
    // told there is none.
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

DecodeResult decode_png(std::FILE* file) {
  // Declared before the reader, so the error record libpng points to outlives its structures.
  PngErr err;
  PngReader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err, png_error_fn, png_warning_fn);
  if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
  if (reader.png == nullptr || reader.info == nullptr) {
    return std::unexpected(std::string("the PNG decoder could not start"));
  }
  png_structp png = reader.png;
  png_infop info = reader.info;
  png_init_io(png, file);
  PngHeader h;
  if (!png_read_header(png, info, err, h)) return std::unexpected(std::string(err.text));
  Decoded d;
  d.width = h.width;
  d.height = h.height;
  // Checked in png_read_header already, which then stopped before any row buffer.
  if (!size_allowed(d.width, d.height)) return std::unexpected(std::string(too_large));
  if (h.refusal) return std::unexpected(std::move(*h.refusal));
  // An empty picture is no decoding error here; read_still_image turns it into a refusal that
  // names the size.
  if (d.width == 0 || d.height == 0) return d;
  // All rows sit in one block with a pointer to each, because png_read_image fills the whole
  // picture and may visit rows several times when it is interlaced.
  std::vector<unsigned char> bytes(h.rowbytes * h.height);
  std::vector<png_bytep> rows(h.height);
  for (std::size_t y = 0; y < h.height; ++y) rows[y] = bytes.data() + y * h.rowbytes;
  if (!png_read_pixels(png, err, rows.data())) return std::unexpected(std::string(err.text));
  const std::size_t in_ch = static_cast<std::size_t>(h.channels);
  d.channels = in_ch >= 3 ? 3 : 1;
  d.is_16bit = h.bit_depth == 16;
  d.words.resize(d.width * d.height * d.channels);
  for (std::size_t y = 0; y < d.height; ++y) {
    const unsigned char* row = rows[y];
    for (std::size_t x = 0; x < d.width; ++x) {
      for (std::size_t c = 0; c < d.channels; ++c) {
        const std::size_t i = x * in_ch + c;
        // PNG stores 16-bit samples high byte first. Multiplying a byte by 257 repeats it in both
        // halves, so 255 becomes exactly 65535 and 128 becomes 32896.
        d.words[(y * d.width + x) * d.channels + c] =
            d.is_16bit ? static_cast<std::uint16_t>((row[2 * i] << 8) | row[2 * i + 1])
                       : static_cast<std::uint16_t>(row[i] * 257u);
      }
    }
  }
  return d;
}

// ---------------------------------------------------------------- JPEG

/// Whether the marker segments after the start marker reach a frame header
/// (SOF0 to SOF15 but DHT, JPG and DAC) before the scan or the file's end.
bool has_jpeg_frame_header(std::span<const unsigned char> data) {
  // Starts behind the two-byte start marker, which the caller has already recognised.
  std::size_t p = 2;
  while (p + 1 < data.size()) {
    if (data[p] != 0xFF) return false;
    const unsigned char m = data[p + 1];
    if (m == 0xFF) {  // fill byte
      ++p;
      continue;
    }
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) return true;
    if (m == 0xDA || m == 0xD9) return false;
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // markers without a length
      p += 2;
      continue;
    }
    if (p + 3 >= data.size()) return false;
    // The length counts its own two bytes but not the marker, so anything below 2 is invalid. A
    // segment at 2 with length 16 puts the next marker at 2 + 2 + 16 = 20.
    const std::size_t length = (std::size_t{data[p + 2]} << 8) | data[p + 3];
    if (length < 2) return false;
    p += 2 + length;
  }
  return false;
}

DecodeResult decode_jpeg(const std::vector<unsigned char>& data) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::unexpected(std::string("the JPEG decoder could not start"));
  // Frees the decoder on each return below, the early refusals included.
  std::unique_ptr<void, int (*)(tjhandle)> guard(tj, tjDestroy);
  int w = 0, h = 0, subsamp = 0, colourspace = 0;
  // A file cut off after its start marker reaches the end before any
  // frame header: the decoder then fails or reports no size, neither of
  // which tells the user what is wrong.
  if (!has_jpeg_frame_header(data)) {
    return std::unexpected(std::string(
        "the JPEG file ends before its picture begins (it holds no frame header); it is cut short "
        "or not a picture"));
  }
  if (tjDecompressHeader3(tj, data.data(), data.size(), &w, &h, &subsamp, &colourspace) != 0)
    return std::unexpected(std::string(tjGetErrorStr2(tj)));
  Decoded d;
  d.width = static_cast<std::size_t>(w);
  d.height = static_cast<std::size_t>(h);
  if (!size_allowed(d.width, d.height)) return std::unexpected(std::string(too_large));
  if (w <= 0 || h <= 0) return d;
  // The budget below counts one byte and one 16-bit word for each channel of a pixel: 3 bytes for
  // grey, 9 for colour.
  const bool grey = colourspace == TJCS_GRAY;
  // Decoded bytes, then their 16-bit words.
  if (auto refusal = over_budget(d.width, d.height, grey ? 3 : 9, grey ? 1 : 3))
    return std::unexpected(std::move(*refusal));
  d.channels = grey ? 1 : 3;
  std::vector<unsigned char> px(d.width * d.height * d.channels);
  // The pitch of 0 asks for rows packed without padding, which is how px is sized and how the
  // words are later indexed.
  if (tjDecompress2(tj, data.data(), data.size(), px.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB,
                    0) != 0) {
    return std::unexpected(std::string(tjGetErrorStr2(tj)));
  }
  d.words.resize(px.size());
  std::transform(px.begin(), px.end(), d.words.begin(),
                 [](unsigned char v) { return static_cast<std::uint16_t>(v * 257u); });
  return d;
}

// ---------------------------------------------------------------- TIFF

int tiff_error_handler(TIFF*, void* user, const char*, const char* fmt, va_list ap) {
  // Keeps the first message only, since later ones tend to be consequences of it. The nonzero
  // return tells libtiff not to pass the message on to its global handler.
  auto* text = static_cast<std::string*>(user);
  char buf[512];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  if (text->empty()) *text = buf;
  return 1;
}
int tiff_warning_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

/// The decoder's own words as a sentence a user can act on: the damage it
/// found, with its words kept in brackets for a report.
std::string tiff_failure_sentence(std::string_view decoder_text) {
  // Matches pieces of libtiff's own wording. Missing picture data is tested first, so a message
  // that also mentions a directory is still reported as missing data.
  const bool no_data = decoder_text.find("zero number of strips") != std::string_view::npos ||
                       decoder_text.find("zero number of tiles") != std::string_view::npos ||
                       decoder_text.find("StripOffsets") != std::string_view::npos ||
                       decoder_text.find("TileOffsets") != std::string_view::npos;
  const bool directory = decoder_text.find("directory") != std::string_view::npos ||
                         decoder_text.find("IFD") != std::string_view::npos;
  const char* what = no_data     ? "the TIFF is damaged: it lists no picture data"
                     : directory ? "the TIFF is damaged: its table of contents cannot be read"
                                 : "the TIFF is damaged and cannot be read";
  return fmt::format("{} (the TIFF reader said: {})", what, decoder_text);
}

/// Where the first strip or tile that does not lie wholly inside a file of
/// `file_bytes` is, as a sentence; none when all of them do.
std::optional<std::string> block_past_end(TIFF* tif, std::uint64_t file_bytes) {
  const bool tiled = TIFFIsTiled(tif) != 0;
  const std::uint32_t blocks = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  // Both arrays remain libtiff's property and must not be freed here.
  std::uint64_t* offsets = nullptr;
  std::uint64_t* counts = nullptr;
  if (TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets) != 1 ||
      TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &counts) != 1 ||
      offsets == nullptr || counts == nullptr) {
    return std::nullopt;  // the decoder reports a missing layout itself
  }
  for (std::uint32_t k = 0; k < blocks; ++k) {
    // Subtracting from the file size avoids an offset plus count that could wrap. In a file of
    // 1000 bytes, a strip at 900 with 200 bytes fails because 200 exceeds 100, and is reported as
    // ending at byte 1100.
    if (offsets[k] <= file_bytes && counts[k] <= file_bytes - offsets[k]) continue;
    return fmt::format(
        "{} {} of the TIFF lies past the end of the file (it ends at byte {} of a file of {} "
        "bytes); the file is cut short or damaged",
        tiled ? "tile" : "strip", k,
        counts[k] > UINT64_MAX - offsets[k] ? UINT64_MAX : offsets[k] + counts[k], file_bytes);
  }
  return std::nullopt;
}

/// Decodes the TIFF open on `fd`, which the decoder takes over and closes;
/// the file holds `file_bytes`.
DecodeResult decode_tiff(int fd, const std::string& path, std::uint64_t file_bytes) {
  // The error handler writes here through a pointer, so this must outlive the TIFF handle; being
  // declared before the guard ensures that.
  std::string error_text;
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(opts, tiff_error_handler, &error_text);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, tiff_warning_handler, nullptr);
  TIFF* tif = TIFFFdOpenExt(fd, path.c_str(), "r", opts);
  TIFFOpenOptionsFree(opts);
  // A failed open leaves the descriptor with us. After a successful one TIFFClose closes it, so it
  // must not be closed here as well.
  if (tif == nullptr) ::close(fd);
  // Prefers what the decoder said and uses the fallback only when it said nothing.
  auto failed = [&](const char* fallback) {
    return std::unexpected(error_text.empty() ? std::string(fallback) : tiff_failure_sentence(error_text));
  };
  if (tif == nullptr) return failed("the TIFF file could not be opened");
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);
  std::uint32_t w = 0, h = 0;
  // The getters write through untyped pointers, so these widths must match what libtiff stores for
  // each tag. A missing photometric tag leaves 0, which is neither grey nor RGB below and leads to
  // the RGBA path.
  std::uint16_t spp = 1, bps = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG,
                photometric = 0;
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  Decoded d;
  d.width = w;
  d.height = h;
  if (!size_allowed(w, h)) return std::unexpected(std::string(too_large));
  if (w == 0 || h == 0) return d;
  {
    // The stored rows of every sample, then the 16-bit words or floats of
    // the kept channels (the RGBA path holds four bytes and three words).
    const std::uint64_t stored = std::max<std::uint64_t>(std::uint64_t{spp} * ((bps + 7) / 8), 4);
    // Each kept sample is counted at four bytes, the size of a float, so words are overestimated.
    // 16-bit RGB comes to 6 + 12 = 18 bytes a pixel, besides three planes.
    const std::uint64_t kept = photometric == PHOTOMETRIC_MINISBLACK ? 1 : 3;
    if (auto refusal = over_budget(w, h, stored + 4 * kept, kept)) return std::unexpected(std::move(*refusal));
  }
  // Runs before any pixel is read, so a file cut short is reported with the block and byte
  // concerned instead of a decoder error.
  if (auto past_end = block_past_end(tif, file_bytes)) return std::unexpected(std::move(*past_end));

  // Grey in which 0 means white is left to the RGBA path, which does the inversion that a direct
  // copy would miss.
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && spp >= 1;
  const bool rgb = photometric == PHOTOMETRIC_RGB && spp >= 3;
  const bool words = (bps == 8 || bps == 16) && format == SAMPLEFORMAT_UINT;
  const bool floats = bps == 32 && format == SAMPLEFORMAT_IEEEFP;
  if ((grey || rgb) && (words || floats)) {
    d.channels = rgb ? 3 : 1;
    d.is_16bit = bps == 16;
    d.is_float = floats;
    const std::size_t bytes_per = bps / 8;
    // Interleaved files hold every sample of a pixel side by side, alpha included; separate planes
    // hold one sample per pixel in each row.
    const std::size_t per_row = planar == PLANARCONFIG_CONTIG ? static_cast<std::size_t>(spp) : 1;
    const std::size_t pixel_bytes = per_row * bytes_per;
    const std::size_t row_bytes = d.width * pixel_bytes;
    std::vector<unsigned char> pass_bytes(row_bytes * d.height);
    const std::size_t n = d.width * d.height * d.channels;
    if (floats)
      d.floats.resize(n);
    else
      d.words.resize(n);
    // Separate planes are read one per pass, and only for the channels kept, so an extra alpha
    // plane is not read at all.
    const std::size_t passes = planar == PLANARCONFIG_CONTIG ? 1 : d.channels;
    const bool tiled = TIFFIsTiled(tif) != 0;
    std::uint32_t tile_w = 0, tile_h = 0;
    std::vector<unsigned char> buf;
    if (tiled) {
      TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tile_w);
      TIFFGetField(tif, TIFFTAG_TILELENGTH, &tile_h);
      const tmsize_t tile_size = TIFFTileSize(tif);
      // The copies below step through the buffer by tile width and pixel size, so a tile smaller
      // than that product would be read past its end.
      if (tile_w == 0 || tile_h == 0 || tile_size <= 0 ||
          static_cast<std::uint64_t>(tile_size) < std::uint64_t{tile_w} * tile_h * pixel_bytes) {
        return failed("unreadable TIFF tile layout");
      }
      buf.resize(static_cast<std::size_t>(tile_size));
    } else {
      const tmsize_t line = TIFFScanlineSize(tif);
      // Each scanline copy takes row_bytes from this buffer, so a shorter line is refused.
      if (line <= 0 || static_cast<std::size_t>(line) < row_bytes)
        return failed("unreadable TIFF layout");
      buf.resize(static_cast<std::size_t>(line));
    }
    for (std::size_t pass = 0; pass < passes; ++pass) {
      const auto sample = static_cast<std::uint16_t>(pass);
      if (tiled) {
        for (std::uint32_t ty = 0; ty < h; ty += tile_h) {
          for (std::uint32_t tx = 0; tx < w; tx += tile_w) {
            if (TIFFReadTile(tif, buf.data(), tx, ty, 0, sample) < 0)
              return failed("the TIFF data could not be read");
            // Tiles at the right and bottom edges are stored whole but used in part: a width of
            // 1000 with tiles of 256 takes 232 columns of the last one. Its rows are still a full
            // tile width apart.
            const std::size_t rows = std::min<std::size_t>(tile_h, h - ty);
            const std::size_t cols = std::min<std::size_t>(tile_w, w - tx);
            for (std::size_t r = 0; r < rows; ++r) {
              std::memcpy(pass_bytes.data() + (ty + r) * row_bytes + tx * pixel_bytes,
                          buf.data() + r * tile_w * pixel_bytes, cols * pixel_bytes);
            }
          }
        }
      } else {
        // Rows are read in rising order because compressed strips cannot be entered at an
        // arbitrary row.
        for (std::uint32_t y = 0; y < h; ++y) {
          if (TIFFReadScanline(tif, buf.data(), y, sample) < 0)
            return failed("the TIFF data could not be read");
          std::memcpy(pass_bytes.data() + y * row_bytes, buf.data(), row_bytes);
        }
      }
      for (std::size_t y = 0; y < d.height; ++y) {
        const unsigned char* row = pass_bytes.data() + y * row_bytes;
        for (std::size_t x = 0; x < d.width; ++x) {
          for (std::size_t c = 0; c < d.channels; ++c) {
            // With separate planes, pass_bytes holds just the channel of this pass; the others are
            // filled by their own passes.
            if (passes > 1 && c != pass) continue;
            // Samples past the kept channels are stepped over. In 16-bit RGB with alpha, channel 1
            // of pixel 2 starts at (2 * 4 + 1) * 2 = 18.
            const std::size_t i = (x * per_row + (passes > 1 ? 0 : c)) * bytes_per;
            const std::size_t o = (y * d.width + x) * d.channels + c;
            if (floats) {
              float v;
              // Copied bytewise because the buffer is only a run of bytes; libtiff has already put
              // the samples into the machine's byte order.
              std::memcpy(&v, row + i, 4);
              d.floats[o] = v;
            } else if (bps == 16) {
              std::uint16_t v;
              std::memcpy(&v, row + i, 2);
              d.words[o] = v;
            } else {
              d.words[o] = static_cast<std::uint16_t>(row[i] * 257u);
            }
          }
        }
      }
    }
    return d;
  }
  // Everything else (palettes, 1-bit, YCbCr, ...) through the 8-bit RGBA path.
  char why[1024] = {};
  // Asks first whether libtiff can convert this layout at all, so its own reason can be passed on
  // before the raster is allocated.
  if (TIFFRGBAImageOK(tif, why) != 1) return std::unexpected(std::string(why));
  std::vector<std::uint32_t> raster(static_cast<std::size_t>(w) * h);
  TIFFRGBAImage rgba{};
  if (TIFFRGBAImageBegin(&rgba, tif, 0, why) != 1) return std::unexpected(std::string(why));
  // Rows as stored, first row first: asking for the file's own orientation
  // makes libtiff neither flip nor mirror. The loader records the
  // Orientation tag and turns the frame once, later.
  rgba.req_orientation = rgba.orientation;
  const int got = TIFFRGBAImageGet(&rgba, raster.data(), w, h);
  // Comes before the result is checked, so the converter's buffers are freed on failure too.
  TIFFRGBAImageEnd(&rgba);
  if (got != 1) return failed("the TIFF data could not be read");
  // This path yields three channels even for grey pictures, since libtiff hands over RGB with
  // alpha, of which alpha is dropped.
  d.channels = 3;
  d.words.resize(raster.size() * 3);
  for (std::size_t i = 0; i < raster.size(); ++i) {
    d.words[i * 3] = static_cast<std::uint16_t>(TIFFGetR(raster[i]) * 257u);
    d.words[i * 3 + 1] = static_cast<std::uint16_t>(TIFFGetG(raster[i]) * 257u);
    d.words[i * 3 + 2] = static_cast<std::uint16_t>(TIFFGetB(raster[i]) * 257u);
  }
  return d;
}

bool has_sun_raster_extension(std::string_view ext) {
  return ext == "sr" || ext == "ras" || ext == "sun";
}

}  // namespace

std::expected<StillImage, VideoError> read_still_image(const std::string& path,
                                                       WhitePointHint hint) {
  const std::string name = path_file_name(path);
  auto failure = [&](std::string_view reason) {
    return std::unexpected(VideoError::other(name + ": " + std::string(reason)));
  };
  const std::string ext = lower_extension(path).value_or("");
  // Opened once, without blocking: a FIFO or device is refused by name
  // here, whatever its extension; the format readers below report every
  // other failure to open in their own words.
  auto opened = open_regular_file(path);
  // Error number 0 marks a refusal because of the kind of file. The sentence already names the
  // file, so it goes out without the prefix that failure adds.
  if (!opened && opened.error().system_error == 0)
    return std::unexpected(VideoError::other(opened.error().sentence));

  // From here to the Sun raster extension the name alone decides. These readers open the path
  // themselves and return a finished image, so no full scale is given.
  if (fits::is_fits_path(path)) {
    auto img = fits::read_fits(path);
    if (!img) return failure(img.error().message());
    return StillImage{std::move(img->image), std::nullopt};
  }
  if (ext == "xisf") {
    auto img = xisf::read_xisf(path);
    if (!img) return failure(img.error().message());
    return StillImage{std::move(img->image), std::nullopt};
  }

  if (has_sun_raster_extension(ext)) {
    auto img = sunraster::read_sun_raster(path);
    // The Sun raster reader already returns a VideoError, which is passed on as it is.
    if (!img) return std::unexpected(std::move(img.error()));
    return StillImage{std::move(*img), std::nullopt};
  }
  // Failures to open were held back until now so that the readers above could report their own.
  if (!opened) return failure(opened.error().text());
  // Zeroed and checked against the count read, so a file shorter than a signature matches none by
  // chance.
  unsigned char head[8] = {};
  const std::size_t got = opened->read_some(0, std::span(head, 8));
  if (got >= 4 && head[0] == 0x59 && head[1] == 0xA6 && head[2] == 0x6A && head[3] == 0x95) {
    auto img = sunraster::read_sun_raster(path);
    if (!img) return std::unexpected(std::move(img.error()));
    return StillImage{std::move(*img), std::nullopt};
  }
  const std::uint64_t file_bytes = opened->size();
  // The header was read by offset, so the stream still starts at byte 0. If fdopen fails, the
  // descriptor stays with opened, which closes it; only after success is it released, or it would
  // be closed twice.
  std::FILE* file = ::fdopen(opened->fd(), "rb");
  if (file == nullptr) return failure(std::strerror(errno));
  (void)opened->release();  // the stream owns the descriptor now
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, std::fclose);

  // This refusal stands unless one of the signatures below matches.
  DecodeResult decoded = std::unexpected(std::string("unrecognised image format"));
  static constexpr unsigned char png_sig[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (got == 8 && std::memcmp(head, png_sig, 8) == 0) {
    decoded = decode_png(file);
  } else if (got >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
    // The JPEG decoder works from memory: the whole file, within a bound.
    if (file_bytes > max_jpeg_file_bytes) return failure(too_large);
    std::vector<unsigned char> data(static_cast<std::size_t>(file_bytes));
    // The size dates from opening, so a file that shrank since then gives a short read and is
    // refused.
    if (std::fread(data.data(), 1, data.size(), file) != data.size())
      return failure("the file could not be read");
    decoded = decode_jpeg(data);
  } else if (got >= 4 && ((head[0] == 'I' && head[1] == 'I' && head[2] == 0x2A && head[3] == 0) ||
                          (head[0] == 'M' && head[1] == 'M' && head[2] == 0 && head[3] == 0x2A))) {
    // Closing the stream closes its descriptor, while the TIFF decoder needs one of its own to
    // take over and close. The duplicate must therefore be made before the reset.
    const int fd = ::dup(::fileno(file));
    closer.reset();
    if (fd < 0) return failure(std::strerror(errno));
    decoded = decode_tiff(fd, path, file_bytes);
  }
  if (!decoded) return failure(decoded.error());
  Decoded& d = *decoded;
  if (d.width == 0 || d.height == 0) {
    return failure(fmt::format("the image declares {}x{} pixels, so it holds no picture", d.width,
                               d.height));
  }

  StillImage out;
  // Every sample of every plane is written below.
  out.image = ImageBuf::for_overwrite(d.width, d.height, d.channels);
  const std::size_t n = d.width * d.height;
  // Float samples are taken over unscaled, whatever their range, and full_scale stays empty.
  if (d.is_float) {
    for (std::size_t c = 0; c < d.channels; ++c) {
      auto dst = out.image.plane_mut(c);
      // Each call writes only its own range of dst, so chunks running side by side do not touch
      // the same sample.
      par::for_chunks(n, 1 << 16, [&](std::size_t b, std::size_t e) {
        for (std::size_t i = b; i < e; ++i) dst[i] = d.floats[i * d.channels + c];
      });
    }
    return out;
  }
  // Empty for 8-bit sources, which then divide by 65535: a byte of 255 was widened to 65535 and
  // becomes 1. In 16-bit data with a full scale of 4095, the sample 4095 becomes 1.
  out.full_scale = still_range::png_sample_range(hint, d.is_16bit, path, d.words);
  const float w = out.full_scale.value_or(65535.0f);
  for (std::size_t c = 0; c < d.channels; ++c) {
    auto dst = out.image.plane_mut(c);
    par::for_chunks(n, 1 << 16, [&](std::size_t b, std::size_t e) {
      for (std::size_t i = b; i < e; ++i)
        dst[i] = static_cast<float>(d.words[i * d.channels + c]) / w;
    });
  }
  return out;
}

}  // namespace nightloom
