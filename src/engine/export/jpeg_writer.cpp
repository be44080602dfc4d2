#include "engine/export/jpeg_writer.hpp"

#include <algorithm>
#include <csetjmp>
#include <memory>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>

namespace nightloom::exporting {

namespace {

constexpr std::size_t chunk_bytes = 1 << 16;

/// libjpeg's state and our sinks; plain data, so that a longjmp out of
/// libjpeg skips no destructor.
struct JpegJob {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr dest{};
  std::jmp_buf jump{};
  std::vector<std::uint8_t>* out = nullptr;
  std::string* error = nullptr;
  const Rgb8Image* image = nullptr;
  int quality = 75;
  const std::uint8_t* icc = nullptr;
  unsigned icc_size = 0;
};

JpegJob& job_of(j_common_ptr c) { return *static_cast<JpegJob*>(c->client_data); }

void on_error(j_common_ptr c) {
  char text[JMSG_LENGTH_MAX] = {};
  (*c->err->format_message)(c, text);
  JpegJob& job = job_of(c);
  if (job.error->empty()) *job.error = text;
  std::longjmp(job.jump, 1);
}

void on_message(j_common_ptr, int) {}

// The destination grows the output vector in 64 KiB steps.
void dest_init(j_compress_ptr c) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(c));
  job.out->resize(chunk_bytes);
  c->dest->next_output_byte = job.out->data();
  c->dest->free_in_buffer = chunk_bytes;
}

boolean dest_empty(j_compress_ptr c) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(c));
  const std::size_t used = job.out->size();
  job.out->resize(used + chunk_bytes);
  c->dest->next_output_byte = job.out->data() + used;
  c->dest->free_in_buffer = chunk_bytes;
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(c));
  job.out->resize(job.out->size() - c->dest->free_in_buffer);
}

bool run(JpegJob& job) {
  if (setjmp(job.jump)) return false;
  jpeg_create_compress(&job.cinfo);
  job.cinfo.client_data = &job;
  job.dest.init_destination = dest_init;
  job.dest.empty_output_buffer = dest_empty;
  job.dest.term_destination = dest_term;
  job.cinfo.dest = &job.dest;

  job.cinfo.image_width = job.image->width;
  job.cinfo.image_height = job.image->height;
  job.cinfo.input_components = 3;
  job.cinfo.in_color_space = JCS_RGB;
  jpeg_set_defaults(&job.cinfo);
  jpeg_set_colorspace(&job.cinfo, JCS_YCbCr);
  jpeg_set_quality(&job.cinfo, job.quality, TRUE);
  for (int c = 0; c < 3; ++c) {
    job.cinfo.comp_info[c].h_samp_factor = 1;
    job.cinfo.comp_info[c].v_samp_factor = 1;
  }
  job.cinfo.optimize_coding = FALSE;
  job.cinfo.restart_interval = 0;
  job.cinfo.restart_in_rows = 0;
  job.cinfo.write_JFIF_header = TRUE;
  job.cinfo.JFIF_major_version = 1;
  job.cinfo.JFIF_minor_version = 2;
  job.cinfo.density_unit = 0;
  job.cinfo.X_density = 1;
  job.cinfo.Y_density = 1;
  job.cinfo.write_Adobe_marker = FALSE;

  jpeg_start_compress(&job.cinfo, TRUE);
  if (job.icc != nullptr) jpeg_write_icc_profile(&job.cinfo, job.icc, job.icc_size);
  const std::size_t stride = std::size_t{job.image->width} * 3;
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(job.image->samples.get() + job.cinfo.next_scanline * stride);
    jpeg_write_scanlines(&job.cinfo, &row, 1);
  }
  jpeg_finish_compress(&job.cinfo);
  return true;
}

/// Moves the SOF0 segment ahead of the first DQT segment in the header
/// (everything before SOS). A stream that does not parse is left alone.
void frame_header_before_tables(std::vector<std::uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return;
  std::size_t at = 2;
  std::size_t first_dqt = 0, sof = 0, sof_len = 0;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    const std::size_t len = 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    if (marker == 0xDA || at + len > jpeg.size()) break;  // SOS: the header ends here
    if (marker == 0xDB && first_dqt == 0) first_dqt = at;
    if (marker == 0xC0) {
      sof = at;
      sof_len = len;
    }
    at += len;
  }
  if (first_dqt == 0 || sof == 0 || sof < first_dqt) return;
  // Rotate [first_dqt, sof + sof_len) so that the frame header comes first.
  std::rotate(jpeg.begin() + static_cast<std::ptrdiff_t>(first_dqt),
              jpeg.begin() + static_cast<std::ptrdiff_t>(sof),
              jpeg.begin() + static_cast<std::ptrdiff_t>(sof + sof_len));
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgb8Image& image,
                                                                   std::uint8_t quality,
                                                                   std::span<const std::uint8_t> icc) {
  std::vector<std::uint8_t> out;
  std::string error;
  // Large enough that most pictures need no regrowth at high quality.
  out.reserve(std::min<std::size_t>(image.sample_count() / 2 + chunk_bytes, std::size_t{1} << 30));
  auto job = std::make_unique<JpegJob>();
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = on_error;
  job->err.emit_message = on_message;
  job->cinfo.client_data = job.get();
  job->out = &out;
  job->error = &error;
  job->image = &image;
  job->quality = effective_jpeg_quality(quality);
  job->icc = icc.empty() ? nullptr : icc.data();
  job->icc_size = static_cast<unsigned>(icc.size());
  const bool done = run(*job);
  jpeg_destroy_compress(&job->cinfo);
  if (!done) return std::unexpected(error.empty() ? std::string("The JPEG encoder failed.") : error);
  frame_header_before_tables(out);
  return out;
}

}  // namespace nightloom::exporting
