/*
 * Turns the PNG bytes of an answer into a planar float picture, and cuts pictures or brings them
 * to three planes. decode_answer checks the declared size in the raw bytes, then runs libpng in
 * two steps, read_header and read_rows, and last splits the interleaved bytes into planes. Both
 * steps share one Jump, and each must arm it for itself, because on_error leaps to whichever armed
 * it last. to_rgb and copy_region_rgb choose planes through the same rgb_source_plane, so their
 * results agree.
 */
#include "enhance/answer_picture.hpp"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "util/parallel.hpp"

namespace nightloom::enhance {
namespace {

constexpr const char* kNotPng = "The answer is not a PNG picture.";
constexpr std::uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

/// No ancillary chunk of an answer is needed; libpng skips these unread
/// (it only checks their CRC through a small buffer).
constexpr png_byte kSkippedChunks[] = "tEXt\0zTXt\0iTXt\0iCCP\0eXIf\0sPLT\0tIME\0pCAL\0sCAL\0hIST\0"
                                      "bKGD\0pHYs\0oFFs\0sBIT\0cHRM\0gAMA\0sRGB";
// Must equal the number of names in kSkippedChunks: libpng walks that table in steps of five
// bytes, a four-letter name and its NUL, the last NUL being the literal's own.
constexpr int kSkippedCount = 17;
/// Anything libpng still buffers whole (the palette, transparency) is small.
constexpr png_alloc_size_t kMaxChunkBytes = png_alloc_size_t{1} << 20;

struct Source {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t pos;
};

struct Jump {
  std::jmp_buf buf;
};

void on_error(png_structp png, png_const_charp) { std::longjmp(static_cast<Jump*>(png_get_error_ptr(png))->buf, 1); }
void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* src = static_cast<Source*>(png_get_io_ptr(png));
  // pos never passes size, so the subtraction cannot wrap, whereas pos + n could. png_error does
  // not return, so the copy runs only with enough bytes left.
  if (n > src->size - src->pos) png_error(png, "truncated");
  std::memcpy(out, src->data + src->pos, n);
  src->pos += n;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// No object with a destructor lives in the frames a longjmp leaves.
bool read_header(png_structp png, png_infop info, Jump& jump, std::size_t& rowbytes, int& channels) {
  if (setjmp(jump.buf)) return false;
  png_set_user_limits(png, max_answer_side_px, max_answer_side_px);
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, 64);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, nullptr, 0);
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kSkippedChunks, kSkippedCount);
  png_read_info(png, info);
  png_set_expand(png);
  png_set_scale_16(png);
  // png_set_expand has already turned a transparency chunk into alpha, so this drops that
  // transparency as well.
  png_set_strip_alpha(png);
  png_set_gray_to_rgb(png);
  png_set_interlace_handling(png);
  // Row size and channel count describe the transformed rows only after this call.
  png_read_update_info(png, info);
  rowbytes = png_get_rowbytes(png, info);
  channels = png_get_channels(png, info);
  return true;
}

bool read_rows(png_structp png, Jump& jump, png_bytepp rows) {
  // Armed anew because read_header has returned, and a jump into a finished function is undefined.
  if (setjmp(jump.buf)) return false;
  png_read_image(png, rows);
  return true;
}

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~Reader() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

}  // namespace

std::expected<ImageBuf, std::string> decode_answer(std::span<const std::uint8_t> bytes) {
  // Signature, then the IHDR chunk (length 13) whose sizes we check first.
  if (bytes.size() < 33 || std::memcmp(bytes.data(), kSignature, 8) != 0 || be32(bytes.data() + 8) != 13 ||
      std::memcmp(bytes.data() + 12, "IHDR", 4) != 0) {
    return std::unexpected(std::string(kNotPng));
  }
  // The 33 bytes required above are signature (8), chunk length (4), type (4), data (13) and CRC
  // (4), so both reads stay in range.
  const std::uint32_t w = be32(bytes.data() + 16), h = be32(bytes.data() + 20);
  if (w == 0 || h == 0) return std::unexpected(std::string(kNotPng));
  // Both limits matter: 8192 × 2048 is exactly 16,777,216 pixels and passes, while 8192 × 2049 has
  // allowed sides but too many pixels.
  if (w > max_answer_side_px || h > max_answer_side_px ||
      std::uint64_t{w} * std::uint64_t{h} > max_answer_pixels) {
    return std::unexpected(fmt::format("The answer picture is too large ({} × {} pixels).", w, h));
  }
  Jump jump;
  // Frees the libpng structures on each return below; errors land inside read_header or read_rows,
  // so a jump never skips this destructor.
  Reader reader;
  reader.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &jump, on_error, on_warning);
  if (reader.png != nullptr) reader.info = png_create_info_struct(reader.png);
  if (reader.png == nullptr || reader.info == nullptr) return std::unexpected(std::string(kNotPng));
  Source source{bytes.data(), bytes.size(), 0};
  png_set_read_fn(reader.png, &source, read_bytes);
  std::size_t rowbytes = 0;
  int channels = 0;
  // Three channels in w * 3 bytes mean one byte per sample, the layout that the buffer and the
  // plane loop below assume. The size is compared again so that libpng's view matches the one
  // checked above.
  if (!read_header(reader.png, reader.info, jump, rowbytes, channels) || channels != 3 ||
      rowbytes != std::size_t{w} * 3 || png_get_image_width(reader.png, reader.info) != w ||
      png_get_image_height(reader.png, reader.info) != h) {
    return std::unexpected(std::string(kNotPng));
  }
  util::OverwriteVector<std::uint8_t> pixels(rowbytes * h);
  std::vector<png_bytep> rows(h);
  for (std::size_t y = 0; y < h; ++y) rows[y] = pixels.data() + y * rowbytes;
  if (!read_rows(reader.png, jump, rows.data())) return std::unexpected(std::string(kNotPng));

  ImageBuf out = ImageBuf::for_overwrite(w, h, 3);
  const std::size_t plane = out.plane_size();
  par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
    for (std::size_t y = y0; y < y1; ++y) {
      const std::uint8_t* row = pixels.data() + y * rowbytes;
      for (std::size_t x = 0; x < w; ++x) {
        for (std::size_t c = 0; c < 3; ++c) {
          // For w = 4, the second sample (c = 1) of x = 2, y = 1 is row[7] and goes to index plane
          // + 6. Separate row ranges write separate elements, so they can run side by side.
          out.data[c * plane + y * w + x] = static_cast<float>(row[x * 3 + c]) / 255.0f;
        }
      }
    }
  });
  return out;
}

ImageBuf to_rgb(const ImageBuf& picture) {
  if (picture.channels == 3) return picture.clone();
  ImageBuf out = ImageBuf::for_overwrite(picture.width, picture.height, 3);
  const std::size_t n = picture.plane_size();
  for (std::size_t c = 0; c < 3; ++c) {
    const std::size_t from = rgb_source_plane(picture.channels, c);
    // Without planes there is no plane 0 to copy, so the output is filled with zeros instead.
    if (picture.channels == 0) {
      std::fill_n(out.data.begin() + static_cast<std::ptrdiff_t>(c * n), n, 0.0f);
      continue;
    }
    std::copy_n(picture.data.begin() + static_cast<std::ptrdiff_t>(from * n), n,
                out.data.begin() + static_cast<std::ptrdiff_t>(c * n));
  }
  return out;
}

ImageBuf copy_region(const ImageBuf& picture, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  ImageBuf out = ImageBuf::for_overwrite(w, h, picture.channels);
  for (std::size_t c = 0; c < picture.channels; ++c) {
    const float* src = picture.data.data() + c * picture.plane_size();
    float* dst = out.data.data() + c * out.plane_size();
    par::for_rows(h, w, [&](std::size_t j0, std::size_t j1) {
      // In a picture 100 wide, a cut from x = 10, y = 5 reads its row j = 2 from offset 7 * 100 +
      // 10 = 710.
      for (std::size_t j = j0; j < j1; ++j) std::copy_n(src + (y + j) * picture.width + x, w, dst + j * w);
    });
  }
  return out;
}

ImageBuf copy_region_rgb(const ImageBuf& picture, std::size_t x, std::size_t y, std::size_t w, std::size_t h) {
  ImageBuf out = ImageBuf::for_overwrite(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c) {
    float* dst = out.data.data() + c * out.plane_size();
    if (picture.channels == 0) {
      par::for_rows(h, w, [&](std::size_t j0, std::size_t j1) { std::fill(dst + j0 * w, dst + j1 * w, 0.0f); });
      continue;
    }
    const float* src = picture.data.data() + rgb_source_plane(picture.channels, c) * picture.plane_size();
    par::for_rows(h, w, [&](std::size_t j0, std::size_t j1) {
      for (std::size_t j = j0; j < j1; ++j) std::copy_n(src + (y + j) * picture.width + x, w, dst + j * w);
    });
  }
  return out;
}

ImageBuf resample_rgb(const ImageBuf& picture, const PictureFrame& frame) {
  // A picture already of the canvas's size is cut as it is (resizing to the
  // same size is an exact copy).
  if (picture.width == frame.canvas_w && picture.height == frame.canvas_h)
    return copy_region_rgb(picture, frame.pad_x, frame.pad_y, frame.scaled_w, frame.scaled_h);
  // Content of 1536 × 864 on a 1536 × 1024 canvas has pad_y = 80, so rows 80 to 943 are kept. The
  // resized temporary lives until the copy is made.
  return copy_region_rgb(picture.resize_clamped(frame.canvas_w, frame.canvas_h), frame.pad_x, frame.pad_y,
                         frame.scaled_w, frame.scaled_h);
}

}  // namespace nightloom::enhance
