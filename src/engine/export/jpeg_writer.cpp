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
/// Rows converted and handed to libjpeg at a time (two 8-row MCU rows).
constexpr std::size_t rows_per_batch = 16;

/// libjpeg's state and our sinks; plain data, so that a longjmp out of
/// libjpeg skips no destructor.
struct JpegJob {
  jpeg_compress_struct cinfo{};
  jpeg_error_mgr err{};
  jpeg_destination_mgr dest{};
  std::jmp_buf jump{};
  std::vector<std::uint8_t>* out = nullptr;  ///< the output buffer (header, then one chunk)
  bool header_sent = false;
  const JpegSink* sink = nullptr;
  std::string* error = nullptr;
  const RgbRows<std::uint8_t>* rows = nullptr;
  std::uint8_t* batch = nullptr;  ///< rows_per_batch converted rows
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

bool frame_header_before_tables(std::uint8_t* jpeg, std::size_t size);

/// Hands the buffered bytes to the sink, once the header is complete (the
/// start of scan is in the buffer) or when the stream ends; until then the
/// buffer grows.
void pass_on(JpegJob& job, std::size_t used, bool last) {
  if (!job.header_sent) {
    if (!frame_header_before_tables(job.out->data(), used) && !last) {
      job.out->resize(used + chunk_bytes);
      return;
    }
    job.header_sent = true;
  }
  if (used > 0) (*job.sink)(job.out->data(), used);
  job.out->resize(chunk_bytes);
}

void dest_init(j_compress_ptr c) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(c));
  job.out->resize(chunk_bytes);
  c->dest->next_output_byte = job.out->data();
  c->dest->free_in_buffer = chunk_bytes;
}

boolean dest_empty(j_compress_ptr c) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(c));
  const std::size_t used = job.out->size();  // libjpeg fills the whole buffer before it calls
  pass_on(job, used, false);
  const std::size_t kept = job.header_sent ? 0 : used;
  c->dest->next_output_byte = job.out->data() + kept;
  c->dest->free_in_buffer = job.out->size() - kept;
  return TRUE;
}

void dest_term(j_compress_ptr c) {
  JpegJob& job = job_of(reinterpret_cast<j_common_ptr>(c));
  pass_on(job, job.out->size() - c->dest->free_in_buffer, true);
}

bool run(JpegJob& job) {
  if (setjmp(job.jump)) return false;
  jpeg_create_compress(&job.cinfo);
  job.cinfo.client_data = &job;
  job.dest.init_destination = dest_init;
  job.dest.empty_output_buffer = dest_empty;
  job.dest.term_destination = dest_term;
  job.cinfo.dest = &job.dest;

  job.cinfo.image_width = job.rows->width;
  job.cinfo.image_height = job.rows->height;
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
  const std::size_t stride = std::size_t{job.rows->width} * 3;
  JSAMPROW pointers[rows_per_batch];
  for (std::size_t r = 0; r < rows_per_batch; ++r) pointers[r] = job.batch + r * stride;
  while (job.cinfo.next_scanline < job.cinfo.image_height) {
    const std::size_t y0 = job.cinfo.next_scanline;
    const std::size_t n = std::min<std::size_t>(rows_per_batch, job.cinfo.image_height - y0);
    for (std::size_t r = 0; r < n; ++r) job.rows->fill(y0 + r, pointers[r]);
    std::size_t done = 0;
    while (done < n) done += jpeg_write_scanlines(&job.cinfo, pointers + done, static_cast<JDIMENSION>(n - done));
  }
  jpeg_finish_compress(&job.cinfo);
  return true;
}

/// Moves the SOF0 segment ahead of the first DQT segment in the header
/// (everything before SOS), in place. False while the header is not yet
/// complete in the buffer; a stream that does not parse is left alone.
bool frame_header_before_tables(std::uint8_t* jpeg, std::size_t size) {
  if (size < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return size >= 4;
  std::size_t at = 2;
  std::size_t first_dqt = 0, sof = 0, sof_len = 0;
  bool complete = false;
  while (at + 4 <= size && jpeg[at] == 0xFF) {
    const std::uint8_t marker = jpeg[at + 1];
    if (marker == 0xDA) {  // SOS: the header ends here
      complete = true;
      break;
    }
    const std::size_t len = 2 + ((std::size_t{jpeg[at + 2]} << 8) | jpeg[at + 3]);
    if (at + len > size) break;
    if (marker == 0xDB && first_dqt == 0) first_dqt = at;
    if (marker == 0xC0) {
      sof = at;
      sof_len = len;
    }
    at += len;
  }
  if (!complete) return at + 4 <= size && jpeg[at] != 0xFF;  // not a marker: give up waiting
  if (first_dqt == 0 || sof == 0 || sof < first_dqt) return true;
  // Rotate [first_dqt, sof + sof_len) so that the frame header comes first.
  std::rotate(jpeg + first_dqt, jpeg + sof, jpeg + sof + sof_len);
  return true;
}

}  // namespace

std::expected<void, std::string> encode_jpeg(const RgbRows<std::uint8_t>& rows, std::uint8_t quality,
                                             std::span<const std::uint8_t> icc, const JpegSink& sink) {
  std::vector<std::uint8_t> buffer;
  std::string error;
  // Rows are converted a batch at a time into this buffer.
  const auto batch =
      std::make_unique_for_overwrite<std::uint8_t[]>(rows_per_batch * std::size_t{rows.width} * 3 + 1);
  auto job = std::make_unique<JpegJob>();
  job->cinfo.err = jpeg_std_error(&job->err);
  job->err.error_exit = on_error;
  job->err.emit_message = on_message;
  job->cinfo.client_data = job.get();
  job->out = &buffer;
  job->sink = &sink;
  job->error = &error;
  job->rows = &rows;
  job->batch = batch.get();
  job->quality = effective_jpeg_quality(quality);
  job->icc = icc.empty() ? nullptr : icc.data();
  job->icc_size = static_cast<unsigned>(icc.size());
  const bool done = run(*job);
  jpeg_destroy_compress(&job->cinfo);
  if (!done) return std::unexpected(error.empty() ? std::string("The JPEG encoder failed.") : error);
  return {};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_jpeg(const Rgb8Image& image, std::uint8_t quality,
                                                                   std::span<const std::uint8_t> icc) {
  std::vector<std::uint8_t> out;
  auto r = encode_jpeg(rows_of(image), quality, icc,
                       [&](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); });
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace nightloom::exporting
