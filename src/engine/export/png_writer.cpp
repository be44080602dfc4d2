#include "engine/export/png_writer.hpp"

#include <png.h>
#include <zlib.h>

#include <bit>
#include <csetjmp>

namespace nightloom::exporting {

namespace {

/// Everything the libpng calls need; plain data, so that a longjmp out of
/// libpng skips no destructor.
struct PngJob {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int bit_depth = 8;
  const std::uint8_t* rows = nullptr;  ///< first byte of the interleaved samples
  std::size_t row_bytes = 0;
  const std::uint8_t* icc = nullptr;
  std::size_t icc_size = 0;
  std::vector<std::uint8_t>* memory = nullptr;  ///< in-memory sink, or
  PartFile* file = nullptr;                     ///< the file sink
  std::string* error = nullptr;
  std::string* warnings = nullptr;  ///< libpng's warnings, which name the detail of a refusal
};

void on_error(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (job->error->empty()) {
    *job->error = message != nullptr ? message : "PNG encoder error";
    if (!job->warnings->empty()) *job->error += ": " + *job->warnings;
  }
  png_longjmp(png, 1);
}

void on_warning(png_structp png, png_const_charp message) {
  auto* job = static_cast<PngJob*>(png_get_error_ptr(png));
  if (message == nullptr) return;
  if (!job->warnings->empty()) *job->warnings += "; ";
  *job->warnings += message;
}

void on_write(png_structp png, png_bytep data, png_size_t size) {
  auto* job = static_cast<PngJob*>(png_get_io_ptr(png));
  if (job->memory != nullptr) {
    job->memory->insert(job->memory->end(), data, data + size);
    return;
  }
  job->file->write(data, size);
  if (!job->file->ok()) {
    *job->error = job->file->error_text();
    png_error(png, job->error->c_str());
  }
}

void on_flush(png_structp) {}

/// The libpng calls; returns false after libpng reported an error.
bool run(PngJob& job) {
  if (setjmp(png_jmpbuf(job.png))) return false;
  png_set_write_fn(job.png, &job, on_write, on_flush);
  png_set_compression_level(job.png, 1);
  png_set_filter(job.png, PNG_FILTER_TYPE_BASE,
                 PNG_FILTER_SUB | PNG_FILTER_UP | PNG_FILTER_AVG | PNG_FILTER_PAETH);
  png_set_text_compression_level(job.png, 6);
  png_set_IHDR(job.png, job.info, job.width, job.height, job.bit_depth, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  if (job.icc != nullptr) {
    png_set_iCCP(job.png, job.info, "_", PNG_COMPRESSION_TYPE_BASE, job.icc,
                 static_cast<png_uint_32>(job.icc_size));
  }
  png_write_info(job.png, job.info);
  if (job.bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(job.png);
  for (std::uint32_t y = 0; y < job.height; ++y) png_write_row(job.png, job.rows + y * job.row_bytes);
  png_write_end(job.png, job.info);
  return true;
}

std::expected<void, std::string> encode(PngJob& job) {
  std::string error, warnings;
  job.error = &error;
  job.warnings = &warnings;
  job.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &job, on_error, on_warning);
  if (job.png == nullptr) return std::unexpected(std::string("The PNG encoder could not start."));
  job.info = png_create_info_struct(job.png);
  const bool done = job.info != nullptr && run(job);
  png_destroy_write_struct(&job.png, &job.info);
  if (!done) return std::unexpected(error.empty() ? std::string("The PNG encoder could not start.") : error);
  return {};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_png_rgb8(const Rgb8Image& image) {
  std::vector<std::uint8_t> out;
  out.reserve(1024 + image.sample_count() / 2);
  PngJob job;
  job.width = image.width;
  job.height = image.height;
  job.bit_depth = 8;
  job.rows = image.samples.get();
  job.row_bytes = std::size_t{image.width} * 3;
  job.memory = &out;
  if (auto r = encode(job); !r) return std::unexpected(std::move(r.error()));
  return out;
}

std::expected<void, std::string> write_png_rgb16(PartFile& file, const Rgb16Image& image,
                                                 std::span<const std::uint8_t> icc) {
  PngJob job;
  job.width = image.width;
  job.height = image.height;
  job.bit_depth = 16;
  job.rows = reinterpret_cast<const std::uint8_t*>(image.samples.get());
  job.row_bytes = std::size_t{image.width} * 6;
  job.icc = icc.empty() ? nullptr : icc.data();
  job.icc_size = icc.size();
  job.file = &file;
  return encode(job);
}

}  // namespace nightloom::exporting
