/*
 * Loads a logo from disk into RGBA bytes in stages, where a stage that fails gives an empty
 * result. The file extension picks the decoder, the file is read whole into memory, and the
 * decoder checks the dimensions from the header before it allocates the pixel buffer. The contents
 * must match the extension, as no second decoder is tried.
 */
#include "engine/watermark/logo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <filesystem>

#include <png.h>
#include <turbojpeg.h>

namespace nightloom::watermark {

namespace {

enum class LogoFormat { png, jpeg, other };

LogoFormat format_of(const std::string& path) {
  std::string ext = std::filesystem::path(path).extension().string();
  // std::tolower is undefined for negative char values, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".png") return LogoFormat::png;
  if (ext == ".jpg" || ext == ".jpeg" || ext == ".jpe" || ext == ".jfif") return LogoFormat::jpeg;
  return LogoFormat::other;
}

/// The whole file when it is a regular file within the size limit.
std::optional<std::vector<std::uint8_t>> read_small_file(const std::string& path) {
  // O_NONBLOCK keeps a FIFO from blocking the open; it is refused below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> out;
  struct stat st {};
  // The checks go through the open descriptor, so they describe the same file that is read
  // afterwards.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<std::uint64_t>(st.st_size) <= max_logo_file_bytes) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // A file that shrank after fstat ends the loop early and gives none; bytes appended since then
    // are left unread.
    if (got == bytes.size()) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

bool size_allowed(std::uint64_t w, std::uint64_t h) {
  // The sides are tested before the product, which therefore stays at or below 2^28. 16384 x 4096
  // is exactly max_logo_pixels and passes; 16384 x 4097 does not.
  return w > 0 && h > 0 && w <= max_logo_side_px && h <= max_logo_side_px && w * h <= max_logo_pixels;
}

std::optional<RgbaPicture> decode_png(const std::vector<std::uint8_t>& bytes) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return std::nullopt;
  if (!size_allowed(image.width, image.height)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // PNG_IMAGE_SIZE depends on the format, so this must be set before the buffer is sized; RGBA
  // makes it 4 bytes a pixel.
  image.format = PNG_FORMAT_RGBA;
  RgbaPicture pic;
  pic.width = image.width;
  pic.height = image.height;
  pic.rgba.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pic.rgba.data(), 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  return pic;
}

std::optional<RgbaPicture> decode_jpeg(const std::vector<std::uint8_t>& bytes) {
  tjhandle tj = tjInitDecompress();
  if (tj == nullptr) return std::nullopt;
  std::optional<RgbaPicture> out;
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  // Negative sizes are raised to 0 before the unsigned cast, so size_allowed refuses them.
  if (tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp,
                          &colorspace) == 0 &&
      size_allowed(static_cast<std::uint64_t>(std::max(w, 0)), static_cast<std::uint64_t>(std::max(h, 0)))) {
    RgbaPicture pic;
    pic.width = static_cast<std::uint32_t>(w);
    pic.height = static_cast<std::uint32_t>(h);
    pic.rgba.resize(std::size_t{pic.width} * pic.height * 4);
    // A pitch of 0 means tightly packed rows of w * 4 bytes. JPEG has no alpha, and TJPF_RGBA
    // fills it with 255.
    if (tjDecompress2(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), pic.rgba.data(), w, 0, h,
                      TJPF_RGBA, TJFLAG_ACCURATEDCT) == 0) {
      out = std::move(pic);
    }
  }
  tjDestroy(tj);
  return out;
}

}  // namespace

std::optional<RgbaPicture> read_logo(const std::string& path) {
  const LogoFormat format = format_of(path);
  if (format == LogoFormat::other) return std::nullopt;
  const auto bytes = read_small_file(path);
  if (!bytes) return std::nullopt;
  return format == LogoFormat::png ? decode_png(*bytes) : decode_jpeg(*bytes);
}

}  // namespace nightloom::watermark
