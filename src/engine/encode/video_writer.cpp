#include "engine/encode/video_writer.hpp"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "engine/encode/gif_palette.hpp"
#include "engine/export/convert.hpp"
#include "engine/export/part_file.hpp"
#include "util/parallel.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace nightloom::encode {

namespace {

/// Buffer of the part file: frames larger than this go straight through.
constexpr std::size_t part_buffer_bytes = std::size_t{1} << 16;

/// Bytes of the AVI before the first frame chunk: RIFF, hdrl and the movi tag.
constexpr std::size_t avi_header_bytes = 224;

constexpr std::uint32_t avi_index_key_frame = 0x10;
constexpr std::uint32_t avih_has_index = 0x10;

void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

void put_tag(std::uint8_t* p, const char (&tag)[5]) { std::memcpy(p, tag, 4); }

/// The 8-bit level of a sample as exporting::to_rgb8 gives it: clamped to
/// 0..1 (NaN gives 0), then trunc(v*255 + 0.5).
inline std::int32_t level8(float v) noexcept {
  float c = v > 0.0f ? v : 0.0f;
  c = c < 1.0f ? c : 1.0f;
  return static_cast<std::int32_t>(c * 255.0f + 0.5f);
}

/// level8 of m samples; with SSE2 four at a time: MAXPS(v, 0) is
/// v > 0 ? v : 0 (NaN gives 0) and MINPS(c, 1) is c < 1 ? c : 1, so the
/// numbers are those of level8.
void level8_block(const float* in, std::int32_t* out, std::size_t m) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 zero = _mm_setzero_ps(), one = _mm_set1_ps(1.0f);
  const __m128 scale = _mm_set1_ps(255.0f), half = _mm_set1_ps(0.5f);
  for (; i + 4 <= m; i += 4) {
    const __m128 c = _mm_min_ps(_mm_max_ps(_mm_loadu_ps(in + i), zero), one);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_cvttps_epi32(_mm_add_ps(_mm_mul_ps(c, scale), half)));
  }
#endif
  for (; i < m; ++i) out[i] = level8(in[i]);
}

/// A row of w pixels as the AVI stores it, B G R a pixel: grey from `r`
/// alone when `g` is null, else from the R, G and B rows r, g and b.
void bgr_row_of(const float* r, const float* g, const float* b, std::size_t w, std::uint8_t* dst) {
  constexpr std::size_t block = 256;
  std::int32_t q[3][block];
  for (std::size_t s = 0; s < w; s += block) {
    const std::size_t m = std::min(block, w - s);
    std::uint8_t* o = dst + 3 * s;
    if (g == nullptr) {
      level8_block(r + s, q[0], m);
      for (std::size_t i = 0; i < m; ++i) {
        const auto v = static_cast<std::uint8_t>(q[0][i]);
        o[3 * i] = v;
        o[3 * i + 1] = v;
        o[3 * i + 2] = v;
      }
    } else {
      level8_block(r + s, q[0], m);
      level8_block(g + s, q[1], m);
      level8_block(b + s, q[2], m);
      for (std::size_t i = 0; i < m; ++i) {
        o[3 * i] = static_cast<std::uint8_t>(q[2][i]);
        o[3 * i + 1] = static_cast<std::uint8_t>(q[1][i]);
        o[3 * i + 2] = static_cast<std::uint8_t>(q[0][i]);
      }
    }
  }
}

/// Row y of a frame of one or two planes (grey) or of three or more (the
/// first three are R, G and B) as the AVI stores it: B G R a pixel.
void bgr_row(const ImageBuf& frame, std::size_t y, std::uint8_t* dst) {
  const std::size_t w = frame.width, n = frame.plane_size();
  const float* r = frame.data.data() + y * w;
  if (frame.channels < 3) {
    bgr_row_of(r, nullptr, nullptr, w, dst);
  } else {
    bgr_row_of(r, r + n, r + 2 * n, w, dst);
  }
}

/// Everything before the first frame chunk, for `frames` frames. Callers
/// have checked that every size fits in 32 bits.
std::array<std::uint8_t, avi_header_bytes> avi_header(std::uint32_t width, std::uint32_t height,
                                                      std::uint32_t rate, std::uint64_t frames) {
  const AviSizes sz = avi_sizes(width, height, frames);
  const auto s = static_cast<std::uint32_t>(sz.frame_bytes);
  const auto n = static_cast<std::uint32_t>(frames);
  std::array<std::uint8_t, avi_header_bytes> h{};
  std::uint8_t* p = h.data();
  put_tag(p + 0, "RIFF");
  put32(p + 4, static_cast<std::uint32_t>(sz.file_bytes - 8));
  put_tag(p + 8, "AVI ");
  put_tag(p + 12, "LIST");
  put32(p + 16, 192);
  put_tag(p + 20, "hdrl");
  put_tag(p + 24, "avih");
  put32(p + 28, 56);
  put32(p + 32, 1000000u / rate);
  put32(p + 36, rate * s);  // a 32-bit product by definition of the field
  put32(p + 40, 0);
  put32(p + 44, avih_has_index);
  put32(p + 48, n);
  put32(p + 52, 0);
  put32(p + 56, 1);
  put32(p + 60, s);
  put32(p + 64, width);
  put32(p + 68, height);
  // 72..87 reserved, zero
  put_tag(p + 88, "LIST");
  put32(p + 92, 116);
  put_tag(p + 96, "strl");
  put_tag(p + 100, "strh");
  put32(p + 104, 56);
  put_tag(p + 108, "vids");
  put_tag(p + 112, "DIB ");
  put32(p + 116, 0);
  put16(p + 120, 0);
  put16(p + 122, 0);
  put32(p + 124, 0);
  put32(p + 128, 1);
  put32(p + 132, rate);
  put32(p + 136, 0);
  put32(p + 140, n);
  put32(p + 144, s);
  put32(p + 148, 0xFFFF'FFFFu);
  put32(p + 152, s);
  put16(p + 156, 0);
  put16(p + 158, 0);
  put16(p + 160, static_cast<std::uint16_t>(width));  // the frame rectangle holds 16 bits
  put16(p + 162, static_cast<std::uint16_t>(height));
  put_tag(p + 164, "strf");
  put32(p + 168, 40);
  put32(p + 172, 40);
  put32(p + 176, width);
  put32(p + 180, height);  // positive: rows stored bottom-up
  put16(p + 184, 1);
  put16(p + 186, 24);
  put32(p + 188, 0);
  put32(p + 192, s);
  put32(p + 196, 0);
  put32(p + 200, 0);
  put32(p + 204, 0);
  put32(p + 208, 0);
  put_tag(p + 212, "LIST");
  put32(p + 216, static_cast<std::uint32_t>(4 + frames * (8 + sz.frame_bytes)));
  put_tag(p + 220, "movi");
  return h;
}

Failure system_failure(std::string text) { return Failure::internal(std::move(text)); }

}  // namespace

AviSizes avi_sizes(std::uint64_t width, std::uint64_t height, std::uint64_t frames) noexcept {
  // 128-bit arithmetic, saturated at 2^64-1: absurd sizes stay absurd
  // instead of wrapping into plausible ones.
  using u128 = unsigned __int128;
  constexpr std::uint64_t cap = ~std::uint64_t{0};
  const u128 stride = (u128{width} * 3 + 3) / 4 * 4;
  const u128 frame = stride * height;  // below 2^128: both factors are below 2^64
  if (frame > cap) return {static_cast<std::uint64_t>(std::min<u128>(stride, cap)), cap, cap};
  const u128 per_frame = u128{24} + frame;
  if (frames != 0 && per_frame > (~u128{0} - 232) / frames) return {static_cast<std::uint64_t>(stride),
                                                                     static_cast<std::uint64_t>(frame), cap};
  const u128 file = u128{232} + u128{frames} * per_frame;
  return {static_cast<std::uint64_t>(stride), static_cast<std::uint64_t>(frame),
          static_cast<std::uint64_t>(std::min<u128>(file, cap))};
}

namespace {

/// Frames prepared ahead at once hold at most this many bytes (8-bit RGB
/// and colour indices, four bytes a pixel).
constexpr std::size_t gif_ahead_bytes = std::size_t{256} << 20;

}  // namespace

struct VideoWriter::State {
  exporting::PartFile file;
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint32_t rate = 1;
  bool is_avi = false;
  std::uint64_t frames = 0;
  bool spent = false;  ///< failed or finished: no more frames

  // AVI: the index so far.
  AviSizes sizes;
  std::vector<std::uint8_t> index;

  // GIF: the encoder.
  GifFileType* gif = nullptr;
  bool drop_output = false;  ///< set while the encoder is closed after a failure

  // Frames converted ahead of their turn: one for add_frame, a few for
  // add_frames.
  std::vector<PreparedVideoFrame> slots;

  explicit State(exporting::PartFile f) : file(std::move(f)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { close_gif_quietly(); }

  /// Frees the encoder without letting its trailer reach the file.
  void close_gif_quietly() noexcept {
    if (gif == nullptr) return;
    drop_output = true;
    int error = 0;
    EGifCloseFile(gif, &error);
    gif = nullptr;
  }

  /// Ends the writer after a failure: no encoder, no part file.
  std::unexpected<Failure> stop(Failure failure) {
    spent = true;
    close_gif_quietly();
    file.discard();
    return fail(std::move(failure));
  }

  /// The system's text when a write failed, else giflib's text for `code`.
  std::unexpected<Failure> stop_gif(int code) {
    std::string text = file.ok() ? std::string(GifErrorString(code)) : file.error_text();
    return stop(system_failure(std::move(text)));
  }

  /// giflib's sink: into the part file, or nowhere while closing quietly.
  static int gif_output(GifFileType* gif, const GifByteType* bytes, int length);

  Result<void> emit(const PreparedVideoFrame& frame);
  Result<void> emit_avi(const PreparedVideoFrame& frame);
  Result<void> emit_gif(const PreparedVideoFrame& frame);
  PreparedVideoFrame& slot(std::size_t i) {
    if (slots.size() <= i) slots.resize(i + 1);
    return slots[i];
  }
  Result<void> finish_avi();
  Result<void> finish_gif();
};

int VideoWriter::State::gif_output(GifFileType* gif, const GifByteType* bytes, int length) {
  auto* state = static_cast<State*>(gif->UserData);
  if (state->drop_output) return length;
  state->file.write(bytes, static_cast<std::size_t>(length));
  return state->file.ok() ? length : 0;
}

VideoWriter::VideoWriter(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
VideoWriter::VideoWriter(VideoWriter&& other) noexcept = default;
VideoWriter& VideoWriter::operator=(VideoWriter&& other) noexcept = default;
VideoWriter::~VideoWriter() = default;

std::uint64_t VideoWriter::frames_written() const noexcept { return state_ ? state_->frames : 0; }

Result<VideoWriter> VideoWriter::open(const std::filesystem::path& path, std::size_t width, std::size_t height,
                                      std::uint32_t fps, bool is_avi, std::uint64_t frames_planned) {
  if (width == 0 || height == 0) return fail(Failure::bad_input(std::string(no_area_sentence)));
  constexpr std::size_t gif_max_side = 65535;
  if (!is_avi && (width > gif_max_side || height > gif_max_side)) {
    return fail(Failure::bad_input(std::string(gif_too_large_sentence)));
  }
  const AviSizes planned = avi_sizes(width, height, std::max<std::uint64_t>(frames_planned, 1));
  if (is_avi && !planned.fits_32_bit()) return fail(Failure::bad_input(std::string(avi_too_large_sentence)));

  if (auto made = exporting::make_parent_folders(path); !made) return fail(system_failure(std::move(made.error())));
  auto file = exporting::PartFile::create(path, part_buffer_bytes);
  if (!file) return fail(system_failure(file.error()));
  auto state = std::make_unique<State>(std::move(*file));
  State& st = *state;
  st.width = width;
  st.height = height;
  st.rate = effective_rate(fps);
  st.is_avi = is_avi;

  if (is_avi) {
    st.sizes = planned;
    st.file.reserve(planned.file_bytes);
    // An index entry is 16 bytes; reserve for the plan, within reason.
    st.index.reserve(16 * std::min<std::uint64_t>(frames_planned, std::uint64_t{1} << 20));
    const auto header = avi_header(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                                   st.rate, frames_planned);
    st.file.write(header.data(), header.size());
    if (!st.file.ok()) return st.stop(system_failure(st.file.error_text()));
    return VideoWriter(std::move(state));
  }

  int error = 0;
  st.gif = EGifOpen(&st, State::gif_output, &error);
  if (st.gif == nullptr) return st.stop(system_failure(GifErrorString(error)));
  EGifSetGifVersion(st.gif, true);
  // Two black entries: every frame carries its own table.
  GifColorType black[2] = {{0, 0, 0}, {0, 0, 0}};
  ColorMapObject global{2, 1, false, black};
  if (EGifPutScreenDesc(st.gif, static_cast<int>(width), static_cast<int>(height), 8, 0, &global) == GIF_ERROR) {
    return st.stop_gif(st.gif->Error);
  }
  // Loop for ever: NETSCAPE2.0, sub-block 1, loop count 0.
  static constexpr GifByteType app_id[] = {'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0'};
  static constexpr GifByteType loop[] = {1, 0, 0};
  if (EGifPutExtensionLeader(st.gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
      EGifPutExtensionBlock(st.gif, sizeof app_id, app_id) == GIF_ERROR ||
      EGifPutExtensionBlock(st.gif, sizeof loop, loop) == GIF_ERROR ||
      EGifPutExtensionTrailer(st.gif) == GIF_ERROR) {
    return st.stop_gif(st.gif->Error);
  }
  return VideoWriter(std::move(state));
}

namespace {

/// Makes room in `out` for `need` bytes (keeping a buffer that is large enough).
void reserve_prepared(PreparedVideoFrame& out, std::size_t need) {
  if (out.capacity < need || !out.bytes) {
    out.bytes = std::make_unique_for_overwrite<std::uint8_t[]>(need);
    out.capacity = need;
  }
}

/// The AVI chunk of a width x height frame in `out`: its "00db" header, then
/// the rows bottom row first, each filled by fill_rows(y0, y1, row) for
/// the rows [y0, y1) of one band on the shared pool (row(y) is where row y's
/// width x 3 bytes go) and padded with zeros to the stride. Nothing is done
/// for a frame too large for an AVI: it is refused when it is added.
template <class FillRows>
void prepare_avi_chunk(std::size_t width, std::size_t height, PreparedVideoFrame& out, FillRows&& fill_rows) {
  out.width = width;
  out.height = height;
  out.is_avi = true;
  const AviSizes sizes = avi_sizes(width, height, 1);
  if (!sizes.fits_32_bit()) return;
  reserve_prepared(out, 8 + sizes.frame_bytes);
  std::uint8_t* c = out.bytes.get();
  put_tag(c, "00db");
  put32(c + 4, static_cast<std::uint32_t>(sizes.frame_bytes));
  const std::size_t stride = sizes.stride, row_bytes = width * 3;
  std::uint8_t* pixels = c + 8;
  par::for_rows(height, row_bytes, [&](std::size_t y0, std::size_t y1) {
    const auto row = [&](std::size_t y) { return pixels + (height - 1 - y) * stride; };
    fill_rows(y0, y1, row);
    for (std::size_t y = y0; y < y1; ++y) std::fill(row(y) + row_bytes, row(y) + stride, std::uint8_t{0});
  });
}

}  // namespace

void VideoWriter::prepare_frame(const ImageBuf& frame, bool is_avi, PreparedVideoFrame& out) {
  const std::size_t width = frame.width, height = frame.height;
  if (!is_avi) {
    out.width = width;
    out.height = height;
    out.is_avi = false;
    reserve_prepared(out, width * height);
    const auto rgb = exporting::to_rgb8(frame);
    build_gif_palette(rgb.view(), width, height, {out.bytes.get(), width * height}, out.palette);
    return;
  }
  // Frames holding all their planes are converted straight to B G R;
  // others (no planes, or fewer samples than planes) go through the
  // export's conversion, which gives the same levels.
  if (frame.channels > 0 && frame.data.size() >= frame.plane_size() * std::min<std::size_t>(frame.channels, 3)) {
    prepare_avi_chunk(width, height, out, [&](std::size_t y0, std::size_t y1, const auto& row) {
      for (std::size_t y = y0; y < y1; ++y) bgr_row(frame, y, row(y));
    });
    return;
  }
  const auto rows = exporting::rgb8_rows(frame);
  prepare_avi_chunk(width, height, out, [&](std::size_t y0, std::size_t y1, const auto& row) {
    for (std::size_t y = y0; y < y1; ++y) {
      std::uint8_t* dst = row(y);
      rows.fill(y, dst);
      for (std::size_t i = 0; i < width * 3; i += 3) std::swap(dst[i], dst[i + 2]);
    }
  });
}

Result<void> VideoWriter::State::emit(const PreparedVideoFrame& frame) {
  if (frame.width != width || frame.height != height) {
    return stop(Failure::bad_input(std::string(frame_size_sentence)));
  }
  if (frame.is_avi != is_avi) return stop(Failure::internal("The frame was prepared for another kind of video."));
  return is_avi ? emit_avi(frame) : emit_gif(frame);
}

Result<void> VideoWriter::State::emit_avi(const PreparedVideoFrame& frame) {
  const AviSizes next = avi_sizes(width, height, frames + 1);
  if (!next.fits_32_bit()) return stop(Failure::bad_input(std::string(avi_too_large_sentence)));
  const std::size_t s = sizes.frame_bytes;
  file.write(frame.bytes.get(), 8 + s);
  if (!file.ok()) return stop(system_failure(file.error_text()));
  std::uint8_t entry[16];
  put_tag(entry, "00db");
  put32(entry + 4, avi_index_key_frame);
  put32(entry + 8, static_cast<std::uint32_t>(4 + frames * (8 + s)));
  put32(entry + 12, static_cast<std::uint32_t>(s));
  index.insert(index.end(), entry, entry + 16);
  ++frames;
  return {};
}

Result<void> VideoWriter::State::emit_gif(const PreparedVideoFrame& frame) {
  const GifPalette& palette = frame.palette;
  GraphicsControlBlock gcb{};
  gcb.DisposalMode = DISPOSE_BACKGROUND;
  gcb.UserInputFlag = false;
  gcb.DelayTime = gif_delay_cs(rate);
  gcb.TransparentColor = NO_TRANSPARENT_COLOR;
  GifByteType control[4];
  const auto control_len = EGifGCBToExtension(&gcb, control);
  control[3] = 0;  // no transparent colour: the unused index byte is written as 0
  if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(control_len), control) == GIF_ERROR) {
    return stop_gif(gif->Error);
  }
  // giflib takes the table by a non-const pointer but only reads it.
  ColorMapObject local{palette.table_size, palette.bits, false, const_cast<GifColorType*>(palette.colours.data())};
  if (EGifPutImageDesc(gif, 0, 0, static_cast<int>(width), static_cast<int>(height), false, &local) ==
      GIF_ERROR) {
    return stop_gif(gif->Error);
  }
  for (std::size_t y = 0; y < height; ++y) {
    if (EGifPutLine(gif, frame.bytes.get() + y * width, static_cast<int>(width)) == GIF_ERROR) {
      return stop_gif(gif->Error);
    }
  }
  if (!file.ok()) return stop(system_failure(file.error_text()));
  ++frames;
  return {};
}

Result<void> VideoWriter::add_frame(const ImageBuf& frame) {
  if (!state_ || state_->spent) return fail(Failure::internal("The video writer has already stopped."));
  State& st = *state_;
  if (frame.width != st.width || frame.height != st.height) {
    return st.stop(Failure::bad_input(std::string(frame_size_sentence)));
  }
  PreparedVideoFrame& slot = st.slot(0);
  prepare_frame(frame, st.is_avi, slot);
  return st.emit(slot);
}

void VideoWriter::prepare_avi_frame(std::size_t width, std::size_t height, std::size_t channels,
                                    const FrameRows& rows, PreparedVideoFrame& out) {
  const std::size_t planes = channels < 3 ? 1 : 3;
  prepare_avi_chunk(width, height, out, [&](std::size_t y0, std::size_t y1, const auto& row) {
    // One row of samples at a time, reused along the band.
    const auto samples = std::make_unique_for_overwrite<float[]>(planes * width);
    const float* r = samples.get();
    for (std::size_t y = y0; y < y1; ++y) {
      rows(y, samples.get());
      if (planes == 1) {
        bgr_row_of(r, nullptr, nullptr, width, row(y));
      } else {
        bgr_row_of(r, r + width, r + 2 * width, width, row(y));
      }
    }
  });
}

Result<void> VideoWriter::add_prepared(const PreparedVideoFrame& frame) {
  if (!state_ || state_->spent) return fail(Failure::internal("The video writer has already stopped."));
  return state_->emit(frame);
}

Result<void> VideoWriter::add_frames(std::span<const ImageBuf> frames, const StepContext* ctx) {
  if (!state_ || state_->spent) return fail(Failure::internal("The video writer has already stopped."));
  State& st = *state_;
  for (const ImageBuf& f : frames) {
    if (f.width != st.width || f.height != st.height) {
      return st.stop(Failure::bad_input(std::string(frame_size_sentence)));
    }
  }
  // GIF colour tables are learnt for a few frames at once, each frame by
  // itself, then the frames are coded in order: the same bytes as one at a
  // time.
  const std::size_t ahead =
      st.is_avi ? 1
                : std::clamp<std::size_t>(std::min<std::size_t>(static_cast<std::size_t>(par::thread_count()),
                                                                gif_ahead_bytes / (4 * st.width * st.height)),
                                          1, 16);
  const auto n = static_cast<float>(frames.size());
  for (std::size_t first = 0; first < frames.size(); first += ahead) {
    const std::size_t count = std::min(ahead, frames.size() - first);
    st.slot(count - 1);
    if (st.is_avi) {
      prepare_frame(frames[first], true, st.slots[0]);
    } else {
      par::for_each_index(count, [&](std::size_t i) { prepare_frame(frames[first + i], false, st.slots[i]); });
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (ctx != nullptr && ctx->should_stop()) return st.stop(Failure::cancelled());
      auto added = st.emit(st.slots[i]);
      if (!added) return added;
      if (ctx != nullptr && !ctx->report(static_cast<float>(first + i + 1) / n)) {
        return st.stop(Failure::cancelled());
      }
    }
  }
  return {};
}

Result<void> VideoWriter::State::finish_avi() {
  std::uint8_t head[8];
  put_tag(head, "idx1");
  put32(head + 4, static_cast<std::uint32_t>(16 * frames));
  file.write(head, sizeof head);
  file.write(index.data(), index.size());
  // The counts and sizes of the header follow the frames actually written.
  const auto header = avi_header(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), rate,
                                 frames);
  file.write_at(0, {header.data(), header.size()});
  if (!file.ok()) return stop(system_failure(file.error_text()));
  return {};
}

Result<void> VideoWriter::State::finish_gif() {
  int error = 0;
  GifFileType* g = std::exchange(gif, nullptr);
  if (EGifCloseFile(g, &error) == GIF_ERROR) return stop_gif(error);
  if (!file.ok()) return stop(system_failure(file.error_text()));
  return {};
}

Result<void> VideoWriter::finish() {
  if (!state_ || state_->spent) return fail(Failure::internal("The video writer has already stopped."));
  State& st = *state_;
  if (st.frames == 0) return st.stop(Failure::bad_input(std::string(no_frames_sentence)));
  if (auto done = st.is_avi ? st.finish_avi() : st.finish_gif(); !done) return done;
  if (auto closed = st.file.close(); !closed) return st.stop(system_failure(closed.error()));
  if (auto committed = st.file.commit(); !committed) return st.stop(system_failure(committed.error()));
  st.spent = true;
  return {};
}

Result<void> write_video(std::span<const ImageBuf> frames, const std::filesystem::path& path, std::uint32_t fps,
                         bool is_avi, const StepContext* ctx) {
  if (frames.empty()) return fail(Failure::bad_input(std::string(no_frames_sentence)));
  const std::size_t width = frames.front().width;
  const std::size_t height = frames.front().height;
  for (const ImageBuf& f : frames) {
    if (f.width != width || f.height != height) return fail(Failure::bad_input(std::string(frame_size_sentence)));
  }
  auto writer = VideoWriter::open(path, width, height, fps, is_avi, frames.size());
  if (!writer) return fail(std::move(writer.error()));
  if (auto added = writer->add_frames(frames, ctx); !added) return added;
  return writer->finish();
}

}  // namespace nightloom::encode
