#include "pipeline/planetary/video_export_jobs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <thread>
#include <utility>

#include <sys/resource.h>

#include <fmt/format.h>
#include <tbb/parallel_pipeline.h>

#include "engine/encode/video_writer.hpp"
#include "engine/export/convert.hpp"
#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/detail_boost.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "engine/planetary/frame_resampling.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "engine/planetary/frame_source.hpp"
#include "lib/machine.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "util/numeric.hpp"
#include "util/huge_page_block.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/return_freed_blocks.hpp"
#include "util/parallel.hpp"
#include "video/frames.hpp"

namespace nightloom::pipeline {

namespace {

namespace fs = std::filesystem;
using planetary::AlignmentPlan;

constexpr std::size_t chunk_samples = 65536;
constexpr std::size_t npos = static_cast<std::size_t>(-1);

std::string cancelled() { return "cancelled"; }

/// With NIGHTLOOM_VIDEO_EXPORT_TIMING present, the aligned export prints
/// each stage's seconds (and the writer's own busy time) to stderr.
class StageClock {
 public:
  StageClock() : on_(std::getenv("NIGHTLOOM_VIDEO_EXPORT_TIMING") != nullptr), last_(now()) { cpu(last_user_, last_sys_); }
  [[nodiscard]] bool on() const noexcept { return on_; }
  /// Prints the seconds since the last mark under `stage`.
  void mark(const char* stage) {
    if (!on_) return;
    const auto t = now();
    double user = 0, sys = 0;
    cpu(user, sys);
    std::fprintf(stderr, "video export %s: %.3f s (cpu %.3f user, %.3f system)\n", stage,
                 std::chrono::duration<double>(t - last_).count(), user - last_user_, sys - last_sys_);
    last_ = t;
    last_user_ = user;
    last_sys_ = sys;
  }
  static std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }

 private:
  static void cpu(double& user, double& sys) {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    user = static_cast<double>(u.ru_utime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec);
    sys = static_cast<double>(u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_stime.tv_usec);
  }
  bool on_;
  std::chrono::steady_clock::time_point last_;
  double last_user_ = 0, last_sys_ = 0;
};

PlanetaryOptions effective_options(const Session& session, const VideoExportRequest& request) {
  if (request.options) return *request.options;
  if (session.video && session.planetary_options) return *session.planetary_options;
  return PlanetaryOptions{};
}

/// The selected grades in frame-index order.
std::vector<const PlanetaryFrameGrade*> selected_list(const std::vector<PlanetaryFrameGrade>& grades) {
  std::vector<const PlanetaryFrameGrade*> out;
  for (const PlanetaryFrameGrade& g : grades) {
    if (g.selected) out.push_back(&g);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const PlanetaryFrameGrade* a, const PlanetaryFrameGrade* b) { return a->index < b->index; });
  return out;
}

/// The frames of `batch` aligned concurrently, in batch order.
std::vector<std::optional<ImageBuf>> align_batch(const AlignmentPlan& plan, const planetary::FrameSource& frames,
                                                 std::span<const PlanetaryFrameGrade* const> batch) {
  std::vector<std::optional<ImageBuf>> out(batch.size());
  par::for_each_index(batch.size(), [&](std::size_t i) { out[i] = planetary::align_frame(plan, frames, *batch[i]); });
  return out;
}

/// The frame progress of the stacking stage: done / total of 80 %.
void stacking_progress(Job& job, std::size_t done, std::size_t total) {
  const float fraction = static_cast<float>(done) / static_cast<float>(total) * 0.8f;
  set_job_progress(job, std::min(fraction, 1.0f));
}

std::optional<planetary::FrameCrop> frame_crop(const std::optional<planetary::CropRect>& r) {
  if (!r) return std::nullopt;
  return planetary::FrameCrop{r->x0, r->y0, r->x1 - r->x0, r->y1 - r->y0};
}

/// Levels, sky offsets and crop measured on the mean picture.
struct Mapping {
  planetary::DiscLevels levels;
  planetary::ChannelSkyOffsets offsets;
  std::optional<planetary::FrameCrop> crop;
};

Mapping measure_mapping(const ImageBuf& mean, const PlanetaryOptions& options) {
  Mapping m;
  m.levels = planetary::measure_levels(mean);
  m.offsets = planetary::channel_sky_offsets(mean);
  if (options.auto_crop) m.crop = frame_crop(planetary::crop_box(mean));
  return m;
}

std::uint64_t file_bytes(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

/// Red and blue brought into line with green on the frames' mean (three
/// planes only; a grey capture is left alone).
void balance_colour(std::vector<ImageBuf>& frames, const PlanetaryOptions& o) {
  if (frames.empty() || frames[0].channels != 3 || o.lossy_large_disc || o.solar_palette) return;
  const ImageBuf& first = frames[0];
  ImageBuf mean(first.width, first.height, 3);
  const float inv = 1.0f / static_cast<float>(frames.size());
  par::for_chunks(mean.data.size(), chunk_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      float sum = 0.0f;
      for (const ImageBuf& f : frames) sum += f.data.size() == mean.data.size() ? f.data[i] : 0.0f;
      mean.data[i] = sum * inv;
    }
  });
  const std::size_t plane = mean.plane_size();
  const std::span<const float> r = mean.plane(0), g = mean.plane(1), b = mean.plane(2);
  bool grey = true;
  for (std::size_t i = 0; i < plane && grey; ++i) {
    grey = std::abs(r[i] - g[i]) <= 1e-6f && std::abs(g[i] - b[i]) <= 1e-6f;
  }
  if (grey) return;
  const ImageBuf stretched = planetary::stretch_to_disc(mean);
  const std::array<float, 3> gains = planetary::disc_colour_gains(stretched, o.lunar, o.gas_giant);
  const float s = gains[0] / gains[1], t = gains[2] / gains[1];
  if (!(std::abs(s - 1.0f) > 1e-4f || std::abs(t - 1.0f) > 1e-4f)) return;
  for (ImageBuf& f : frames) {
    if (f.channels != 3) continue;
    for (auto [c, k] : {std::pair<std::size_t, float>{0, s}, std::pair<std::size_t, float>{2, t}}) {
      const std::span<float> p = f.plane_mut(c);
      par::for_chunks(p.size(), chunk_samples, [&](std::size_t lo, std::size_t hi) {
        for (std::size_t i = lo; i < hi; ++i) p[i] *= k;
      });
    }
  }
}

struct Prepared {
  PlanetaryOptions options;
  std::vector<const PlanetaryFrameGrade*> selected;
};

/// Steps shared by both exports up to the selected list.
std::expected<Prepared, std::string> prepare(Session& session, Job& job, const VideoExportRequest& request,
                                             bool from_target) {
  Prepared p;
  p.options = effective_options(session, request);
  if (from_target) {
    const std::optional<std::string> target =
        session.analysis.target ? std::optional<std::string>(session.analysis.target->name) : std::nullopt;
    p.options.lunar = target == "The Moon";
    p.options.gas_giant = target == "Jupiter" || target == "Saturn";
  }
  if (!session.video || !session.planetary) return std::unexpected(std::string(kNotPlanetary));
  planetary::select_best_frames(session.planetary->grades, p.options.keep_fraction);
  set_job_stage(job, JobStage::stacking);
  set_job_progress(job, 0.0f);
  p.selected = selected_list(session.planetary->grades);
  if (p.selected.empty()) return std::unexpected(std::string(kNoFramesSelected));
  return p;
}

std::uint64_t grid_bytes(const AlignmentPlan& plan) {
  return static_cast<std::uint64_t>(plan.out_width) * plan.out_height * std::max<std::size_t>(plan.channels, 1) *
         sizeof(float);
}

// The aligned export keeps its frames as 16-bit steps of 0..1 (the range
// every aligned sample is clamped to), to_rgb16's levels: as fine as a
// 16-bit capture's samples and far finer than the file's 8-bit levels, and
// half the memory of floats, so twice the frames stay within the budget
// and half the fresh pages are faulted in. Every frame written goes through
// the steps, kept or aligned again, so both routes write the same bytes.
// The steps are written past the caches: they are read again only when the
// frame is written, and the workers' own frames stay there.
constexpr float kept_steps = 65535.0f;

}  // namespace

void map_levels_in_place(ImageBuf& picture, const planetary::ChannelSkyOffsets& offsets, float sky, float span) {
  const std::size_t n = picture.plane_size();
  if (offsets && picture.channels == 3 && n > 0 && picture.data.size() >= 3 * n) {
    for (std::size_t c = 0; c < 3; ++c) {
      const float level = sky + (*offsets)[c];
      float* p = picture.data.data() + c * n;
      for (std::size_t i = 0; i < n; ++i) p[i] = num::clamp_keep_nan((p[i] - level) / span, 0.0f, 1.0f);
    }
    return;
  }
  for (float& v : picture.data) v = num::clamp_keep_nan((v - sky) / span, 0.0f, 1.0f);
}

namespace {

// The working slots of a pipeline, one per token: a slot is taken when an
// item enters the pipeline and given back when it leaves, so at most as many
// are in use as there are tokens.
template <typename Slot>
class SlotPool {
 public:
  explicit SlotPool(std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      slots_.push_back(std::make_unique<Slot>());
      free_.push_back(slots_.back().get());
    }
  }
  Slot* take() {
    std::lock_guard lock(mutex_);
    Slot* slot = free_.back();
    free_.pop_back();
    return slot;
  }
  void give(Slot* slot) {
    std::lock_guard lock(mutex_);
    free_.push_back(slot);
  }

 private:
  std::vector<std::unique_ptr<Slot>> slots_;
  std::vector<Slot*> free_;
  std::mutex mutex_;
};

/// A sample as the level mapping reads it: a float as it is, a kept
/// frame's 16-bit step as its value.
inline float sample_value(float v) { return v; }
inline float sample_value(std::uint16_t step) { return static_cast<float>(step) * (1.0f / kept_steps); }

/// The crop of a picture of width x height x channels (clamped to it as
/// planetary::crop clamps it) and the level mapping of its planes; one
/// row of one plane at a time.
template <typename Sample>
struct CutAndMap {
  const Sample* data = nullptr;
  std::size_t width = 0, height = 0, channels = 0;
  std::size_t x0 = 0, y0 = 0, w = 0, h = 0;
  float sky = 0.0f, span = 1.0f;
  std::array<float, 3> channel_level{};  ///< for three planes with offsets
  bool per_channel = false;

  CutAndMap(const Sample* picture, std::size_t width_, std::size_t height_, std::size_t channels_,
            const planetary::CropRect& rect, const planetary::ChannelSkyOffsets& offsets, float sky_, float span_)
      : data(picture), width(width_), height(height_), channels(channels_), sky(sky_), span(span_) {
    const std::size_t x1 = std::min(rect.x1, width);
    const std::size_t y1 = std::min(rect.y1, height);
    x0 = std::min(rect.x0, x1);
    y0 = std::min(rect.y0, y1);
    w = x1 - x0;
    h = y1 - y0;
    per_channel = offsets && channels == 3 && w * h > 0;
    if (per_channel) {
      for (std::size_t c = 0; c < 3; ++c) channel_level[c] = sky + (*offsets)[c];
    }
  }

  /// Row y of the cut of plane c, mapped, into d[0..w).
  void row(std::size_t c, std::size_t y, float* __restrict d) const {
    const float level = per_channel ? channel_level[c] : sky;
    const Sample* __restrict s = data + c * width * height + (y0 + y) * width + x0;
    // num::clamp_keep_nan written so that it vectorises: a NaN fails both
    // tests and stays.
    for (std::size_t x = 0; x < w; ++x) {
      float v = (sample_value(s[x]) - level) / span;
      v = v < 0.0f ? 0.0f : v;
      d[x] = v > 1.0f ? 1.0f : v;
    }
  }
};

/// crop_and_map_levels over planes stored one after another at `data`.
template <typename Sample>
void crop_and_map_planes(const Sample* data, std::size_t width, std::size_t height, std::size_t channels,
                         const planetary::CropRect& rect, const planetary::ChannelSkyOffsets& offsets, float sky,
                         float span, ImageBuf& out) {
  const CutAndMap<Sample> cut(data, width, height, channels, rect, offsets, sky, span);
  planetary::reshape_for_overwrite(out, cut.w, cut.h, channels);
  const std::size_t n = cut.w * cut.h;
  for (std::size_t c = 0; c < channels; ++c) {
    float* dst = out.data.data() + c * n;
    for (std::size_t y = 0; y < cut.h; ++y) cut.row(c, y, dst + y * cut.w);
  }
}

/// The AVI chunk of the cut and mapped picture (prepare_frame of what
/// crop_and_map_planes gives, the same bytes), converted row by row
/// without the mapped copy.
template <typename Sample>
void prepare_avi_cut(const Sample* data, std::size_t width, std::size_t height, std::size_t channels,
                     const planetary::CropRect& rect, const planetary::ChannelSkyOffsets& offsets, float sky,
                     float span, encode::PreparedVideoFrame& out) {
  const CutAndMap<Sample> cut(data, width, height, channels, rect, offsets, sky, span);
  const std::size_t planes = channels < 3 ? 1 : 3;
  encode::VideoWriter::prepare_avi_frame(
      cut.w, cut.h, channels,
      [&](std::size_t y, float* row) {
        for (std::size_t c = 0; c < planes; ++c) cut.row(c, y, row + c * cut.w);
      },
      out);
}

}  // namespace

void crop_and_map_levels(const ImageBuf& picture, const planetary::CropRect& rect,
                         const planetary::ChannelSkyOffsets& offsets, float sky, float span, ImageBuf& out) {
  crop_and_map_planes(picture.data.data(), picture.width, picture.height, picture.channels, rect, offsets, sky, span,
                      out);
}

std::uint64_t video_export_memory_budget() {
  const MemoryStatus m = read_memory_status();
  if (!m.total_bytes || *m.total_bytes == 0) return std::uint64_t{4} << 30;
  return *m.total_bytes / 2;
}

std::size_t rotation_slice_count(std::size_t n, std::optional<std::uint64_t> chunks) {
  if (n <= 1) return 1;
  if (chunks) return *chunks == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*chunks, n));
  if (n < 8) return 1;
  return std::min({std::max<std::size_t>(n / 30, 4), n, std::size_t{24}});
}

std::pair<std::size_t, std::size_t> rotation_slice(std::size_t k, std::size_t n, std::size_t p) {
  const auto at = [&](std::size_t j) {
    return static_cast<std::size_t>(static_cast<unsigned __int128>(j) * n / p);
  };
  const std::size_t start = at(k);
  const std::size_t end = std::min(std::max(at(k + 1), start + 1), n);
  return {start, end};
}

std::vector<std::size_t> picked_positions(std::size_t n, std::optional<std::uint64_t> max_frames) {
  std::size_t cap = 300;
  if (max_frames) cap = *max_frames == 0 ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(*max_frames, 2000));
  std::vector<std::size_t> out;
  if (cap < n) {
    out.reserve(cap);
    for (std::size_t j = 0; j < cap; ++j) out.push_back(j * n / cap);
  } else {
    out.reserve(n);
    for (std::size_t j = 0; j < n; ++j) out.push_back(j);
  }
  return out;
}

std::size_t alignment_batch(std::size_t left, unsigned processors) {
  const std::size_t c = processors < 3 ? 2 : processors;
  return std::min({left, std::size_t{8}, c});
}

std::expected<VideoExportResult, std::string> export_rotation_video_job(Session& session, Job& job,
                                                                        const VideoExportRequest& request,
                                                                        const VideoExportLimits& limits) {
  auto prepared = prepare(session, job, request, true);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PlanetaryOptions& o = prepared->options;
  const std::vector<const PlanetaryFrameGrade*>& selected = prepared->selected;
  const std::size_t n = selected.size();
  const std::size_t slices = rotation_slice_count(n, request.chunks);

  const planetary::VideoFrames frames(*session.video);
  auto planned = planetary::plan_alignment(frames, selected, o, std::nullopt);
  if (!planned) return std::unexpected(video::describe_video_error(planned.error()));
  const AlignmentPlan& plan = *planned;
  // The slice images and their mapped copies live together at the end.
  if (request.chunks && static_cast<unsigned __int128>(grid_bytes(plan)) * slices * 2 > limits.memory_budget_bytes) {
    return std::unexpected(std::string(kTooManySlices));
  }

  VideoExportResult out;
  out.path = request.path;
  out.log = plan.log;
  out.warnings = plan.warnings;
  out.log.push_back(fmt::format(
      "Split the capture into {} slices of about {} frames each, every one stacked against the same reference.",
      slices, n / slices));

  const std::size_t samples = plan.out_width * plan.out_height * plan.channels;
  std::vector<double> acc(samples);
  std::vector<ImageBuf> slice_images;
  std::size_t done = 0, skipped = 0;
  const unsigned processors = configured_processor_count();
  for (std::size_t k = 0; k < slices; ++k) {
    const auto [start, end] = rotation_slice(k, n, slices);
    std::fill(acc.begin(), acc.end(), 0.0);
    std::size_t count = 0;
    for (std::size_t pos = start; pos < end;) {
      const std::size_t b = alignment_batch(end - pos, processors);
      std::vector<std::optional<ImageBuf>> aligned =
          align_batch(plan, frames, std::span(selected).subspan(pos, b));
      for (std::optional<ImageBuf>& frame : aligned) {
        if (!frame || frame->data.size() != samples) {
          ++skipped;
        } else {
          const std::span<const float> src(frame->data.data(), samples);
          par::for_chunks(samples, chunk_samples, [&](std::size_t lo, std::size_t hi) {
            for (std::size_t i = lo; i < hi; ++i) {
              if (std::isfinite(src[i])) acc[i] += src[i];
            }
          });
          ++count;
        }
        frame.reset();
        ++done;
        stacking_progress(job, done, n);
        if (job.is_cancelled()) return std::unexpected(cancelled());
      }
      pos += b;
    }
    if (count == 0) {
      out.warnings.push_back(fmt::format("Slice {} had no usable frames and was dropped.", k + 1));
      continue;
    }
    ImageBuf image = ImageBuf::for_overwrite(plan.out_width, plan.out_height, plan.channels);
    const double scale = 1.0 / static_cast<double>(count);
    par::for_chunks(samples, chunk_samples, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) image.data[i] = static_cast<float>(acc[i] * scale);
    });
    slice_images.push_back(std::move(image));
  }
  acc = {};
  if (slice_images.empty()) return std::unexpected(std::string(kNoSlices));
  if (skipped > 0) out.warnings.push_back(fmt::format("{} frames could not be decoded and were skipped.", skipped));

  ImageBuf mean = ImageBuf::for_overwrite(plan.out_width, plan.out_height, plan.channels);
  const float inv = 1.0f / static_cast<float>(slice_images.size());
  par::for_chunks(samples, chunk_samples, [&](std::size_t lo, std::size_t hi) {
    for (std::size_t i = lo; i < hi; ++i) {
      float sum = 0.0f;
      for (const ImageBuf& s : slice_images) sum += s.data[i];
      mean.data[i] = sum * inv;
    }
  });
  const Mapping mapping = measure_mapping(mean, o);
  std::vector<ImageBuf> animation = planetary::prepare_video_frames(slice_images, mapping.levels.sky,
                                                                     mapping.levels.span, mapping.offsets, mapping.crop);
  slice_images.clear();
  out.log.push_back(fmt::format("Rendered {} animation frames at {}x{}.", animation.size(), animation[0].width,
                                animation[0].height));
  if (job.is_cancelled()) return std::unexpected(cancelled());
  set_job_stage(job, JobStage::finishing);
  set_job_progress(job, 0.85f);

  balance_colour(animation, o);
  for (ImageBuf& f : animation) {
    ImageBuf boosted = planetary::detail_boost(f, o.wavelets, plan.upscale);
    par::for_chunks(boosted.data.size(), chunk_samples, [&](std::size_t lo, std::size_t hi) {
      for (std::size_t i = lo; i < hi; ++i) boosted.data[i] = std::clamp(boosted.data[i], 0.0f, 1.0f);
    });
    f = std::move(boosted);
  }
  auto written = encode::write_video(animation, request.path, request.fps_or_default(),
                                     request.format_or_gif() == VideoFormat::avi);
  if (!written) return std::unexpected(std::move(written.error().message));
  set_job_progress(job, 1.0f);
  out.frames = animation.size();
  out.width = animation[0].width;
  out.height = animation[0].height;
  out.bytes = file_bytes(request.path);
  return out;
}

std::expected<VideoExportResult, std::string> export_aligned_video_job(Session& session, Job& job,
                                                                       const VideoExportRequest& request,
                                                                       const VideoExportLimits& limits) {
  StageClock clock;
  auto prepared = prepare(session, job, request, false);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  const PlanetaryOptions& o = prepared->options;
  const std::vector<const PlanetaryFrameGrade*>& selected = prepared->selected;
  std::vector<const PlanetaryFrameGrade*> picked;
  for (std::size_t pos : picked_positions(selected.size(), request.max_frames)) picked.push_back(selected[pos]);
  const std::size_t m = picked.size();

  const planetary::VideoFrames frames(*session.video);
  auto planned = planetary::plan_alignment(frames, selected, o, std::nullopt);
  if (!planned) return std::unexpected(video::describe_video_error(planned.error()));
  const AlignmentPlan& plan = *planned;
  clock.mark("select and plan");
  const bool is_avi = request.format_or_gif() == VideoFormat::avi;
  const auto too_large = [&](std::size_t width, std::size_t height, std::size_t count) {
    return is_avi && encode::avi_sizes(width, height, count).file_bytes > limits.avi_file_bytes;
  };
  // Uncropped frames are written at the grid's size, so an AVI that cannot
  // hold them all is refused before any frame is aligned.
  if (!o.auto_crop && too_large(plan.out_width, plan.out_height, m)) {
    return std::unexpected(std::string(encode::avi_too_large_sentence));
  }

  // Aligned frames are kept, as steps, while they fit in the budget; a
  // frame beyond it is only summed now and aligned again for writing.
  // Frames are aligned concurrently (as many at once as a batch holds),
  // each into a scratch reused from frame to frame. The frame at picked
  // position p is kept at slot p of one store of huge pages, put there by
  // its own worker: faulting in and later giving back one large mapping
  // costs far less than a fresh block a frame. The mean is the kept
  // frames' steps summed as integers, exact in any order: the frames
  // beyond the budget in the pipeline, the held ones in one pass over the
  // store afterwards, a run of samples at a time across every frame.
  using Steps = util::OverwriteVector<std::uint16_t>;
  struct Kept {
    const PlanetaryFrameGrade* grade = nullptr;
    std::size_t stored = npos;  ///< slot in the store, or npos
    Steps steps;                ///< held here when there is no store
  };
  struct AlignSlot {
    std::size_t pos = 0;
    const ImageBuf* result = nullptr;  ///< into scratch, or null
    bool held = false;                 ///< kept in memory: in the store, or in steps without one
    Steps steps;                       ///< the frame's steps when not in the store
    planetary::AlignScratch scratch;
  };
  const std::size_t grid_samples = plan.out_width * plan.out_height * std::max<std::size_t>(plan.channels, 1);
  const std::uint64_t frame_bytes = std::max<std::uint64_t>(grid_samples * sizeof(std::uint16_t), 1);
  const std::size_t store_frames =
      static_cast<std::size_t>(std::min<std::uint64_t>(m, limits.memory_budget_bytes / frame_bytes));
  std::optional<util::HugePageBlock> store = util::HugePageBlock::create(store_frames * frame_bytes);
  const auto stored_frame = [&](std::size_t slot) {
    return reinterpret_cast<std::uint16_t*>(store->data() + slot * frame_bytes);
  };
  // Fresh pages cost far more when many threads fault them in at once (on
  // a virtual machine above all): one thread faults the store in, frame
  // slot by frame slot, ahead of the workers that fill it.
  std::jthread populating;
  if (store && store_frames > 1) {
    populating = std::jthread([&store, store_frames, frame_bytes](const std::stop_token& stop) {
      for (std::size_t slot = 0; slot < store_frames && !stop.stop_requested(); ++slot) {
        if (!store->populate(slot * frame_bytes, frame_bytes)) return;
      }
    });
  }
  std::vector<Kept> kept;
  // The frames not held, summed (at most 2000 frames of 65535 steps: no
  // overflow); empty while there are none.
  std::vector<std::uint32_t> not_held_sum;
  std::size_t samples = 0;
  std::size_t grid_w = 0, grid_h = 0, grid_c = 0;
  std::size_t done = 0;
  const unsigned processors = configured_processor_count();
  std::atomic<bool> stop{false};
  bool was_cancelled = false;
  par::init_from_environment();
  double writer_busy = 0.0;
  std::array<double, 3> worker_busy{};  // get the frame, cut map and convert, release
  std::mutex busy_mutex;
  {
    const std::size_t tokens = alignment_batch(m, processors);
    SlotPool<AlignSlot> slots(tokens);
    std::size_t next = 0;
    tbb::parallel_pipeline(
        tokens,
        tbb::make_filter<void, AlignSlot*>(tbb::filter_mode::serial_in_order,
                                           [&](tbb::flow_control& fc) -> AlignSlot* {
                                             if (next >= m || stop.load(std::memory_order_relaxed)) {
                                               fc.stop();
                                               return nullptr;
                                             }
                                             AlignSlot* slot = slots.take();
                                             slot->pos = next++;
                                             slot->result = nullptr;
                                             slot->held = false;
                                             return slot;
                                           }) &
            tbb::make_filter<AlignSlot*, AlignSlot*>(
                tbb::filter_mode::parallel,
                [&](AlignSlot* slot) {
                  if (stop.load(std::memory_order_relaxed)) return slot;
                  slot->result = planetary::align_frame_into(plan, frames, *picked[slot->pos], slot->scratch);
                  const ImageBuf* r = slot->result;
                  if (r == nullptr) return slot;
                  slot->held = slot->pos < store_frames && r->data.size() == grid_samples &&
                               r->width == plan.out_width && r->height == plan.out_height &&
                               r->channels == plan.channels;
                  if (slot->held && store) {
                    exporting::quantise16_uncached(r->data, stored_frame(slot->pos));
                  } else {
                    slot->steps.resize(r->data.size());
                    exporting::quantise16_uncached(r->data, slot->steps.data());
                  }
                  return slot;
                }) &
            tbb::make_filter<AlignSlot*, void>(tbb::filter_mode::serial_in_order, [&](AlignSlot* slot) {
              const ImageBuf* frame = slot->result;
              if (!stop.load(std::memory_order_relaxed)) {
                if (frame != nullptr && kept.empty()) {
                  grid_w = frame->width;
                  grid_h = frame->height;
                  grid_c = frame->channels;
                  samples = frame->data.size();
                }
                if (frame != nullptr && frame->data.size() == samples) {
                  Kept k{picked[slot->pos], npos, {}};
                  if (slot->held && store) {
                    k.stored = slot->pos;
                  } else if (slot->held) {
                    k.steps = std::move(slot->steps);
                  } else {
                    if (not_held_sum.empty()) not_held_sum.assign(samples, 0);
                    const std::uint16_t* __restrict src = slot->steps.data();
                    std::uint32_t* __restrict acc = not_held_sum.data();
                    for (std::size_t j = 0; j < samples; ++j) acc[j] += src[j];
                  }
                  kept.push_back(std::move(k));
                }
                ++done;
                stacking_progress(job, done, m);
                if (job.is_cancelled()) {
                  was_cancelled = true;
                  stop.store(true, std::memory_order_relaxed);
                }
              }
              slots.give(slot);
            }));
  }
  if (populating.joinable()) {
    populating.request_stop();
    populating.join();
  }
  if (was_cancelled) return std::unexpected(cancelled());
  if (kept.empty()) return std::unexpected(std::string(kNoFramesDecoded));
  clock.mark("align and keep");

  ImageBuf mean = ImageBuf::for_overwrite(grid_w, grid_h, grid_c);
  {
    std::vector<const std::uint16_t*> held;
    for (const Kept& k : kept) {
      if (k.stored != npos) held.push_back(stored_frame(k.stored));
      if (!k.steps.empty()) held.push_back(k.steps.data());
    }
    const double denominator = static_cast<double>(kept_steps) * static_cast<double>(kept.size());
    constexpr std::size_t run = 4096;
    const std::size_t n = std::min(samples, mean.data.size());
    par::for_chunks(n, run, [&](std::size_t lo, std::size_t hi) {
      std::array<std::uint32_t, run> acc;
      const std::size_t count = hi - lo;
      if (not_held_sum.empty()) {
        std::fill_n(acc.begin(), count, 0u);
      } else {
        std::copy_n(not_held_sum.begin() + static_cast<std::ptrdiff_t>(lo), count, acc.begin());
      }
      for (const std::uint16_t* f : held) {
        const std::uint16_t* __restrict src = f + lo;
        for (std::size_t j = 0; j < count; ++j) acc[j] += src[j];
      }
      for (std::size_t j = 0; j < count; ++j) {
        mean.data[lo + j] = static_cast<float>(static_cast<double>(acc[j]) / denominator);
      }
    });
  }
  not_held_sum = {};
  const Mapping mapping = measure_mapping(mean, o);
  mean = ImageBuf{};
  clock.mark("mean and mapping");
  if (job.is_cancelled()) return std::unexpected(cancelled());
  set_job_stage(job, JobStage::finishing);
  set_job_progress(job, 0.85f);

  // Every frame is cut to the crop, mapped and converted for the file on
  // its own worker (a frame that was not kept is aligned again first),
  // while the frames before it are written in their order. The store's
  // pages go back to the system a group of frames at a time as they are
  // converted (and other freed blocks at once), so the file's pages reuse
  // memory already touched instead of fresh pages. At most a batch of
  // frames is in flight, fewer when their converted copies would pass about
  // 256 MiB.
  const util::ReturnFreedBlocks return_freed;
  struct Slot {
    std::size_t index = 0;
    bool undecodable = false;
    encode::PreparedVideoFrame prepared;
    planetary::AlignScratch scratch;  ///< for frames aligned again
    Steps steps;                      ///< a frame aligned again, or one held outside the store
    ImageBuf mapped;                  ///< the cut and mapped frame (GIF)
  };
  const std::uint64_t converted_bytes =
      is_avi ? encode::avi_sizes(grid_w, grid_h, 1).frame_bytes : std::uint64_t{grid_w} * grid_h;
  const std::size_t by_memory = static_cast<std::size_t>(
      std::max<std::uint64_t>(2, (std::uint64_t{256} << 20) / std::max<std::uint64_t>(converted_bytes, 1)));
  // An AVI of frames all held in memory is bound by the writing alone:
  // two frames converted ahead keep the writer busy, and their chunks stay
  // in the caches until it takes them.
  const bool all_held =
      std::all_of(kept.begin(), kept.end(), [](const Kept& k) { return k.stored != npos || !k.steps.empty(); });
  const std::size_t in_flight =
      std::min({alignment_batch(kept.size(), processors), by_memory, is_avi && all_held ? std::size_t{3} : npos});
  // Kept frames of the store left to convert, by group of about
  // store_release_bytes.
  const std::size_t release_group =
      static_cast<std::size_t>(std::max<std::uint64_t>(1, limits.store_release_bytes / frame_bytes));
  std::vector<std::atomic<std::size_t>> group_left(store_frames / release_group + 1);
  for (const Kept& k : kept) {
    if (k.stored != npos) group_left[k.stored / release_group].fetch_add(1, std::memory_order_relaxed);
  }
  SlotPool<Slot> slots(in_flight);
  std::optional<encode::VideoWriter> writer;
  std::optional<std::string> failure;
  std::size_t width = 0, height = 0;
  std::size_t next = 0;
  tbb::parallel_pipeline(
      in_flight,
      tbb::make_filter<void, Slot*>(tbb::filter_mode::serial_in_order,
                                    [&](tbb::flow_control& fc) -> Slot* {
                                      if (next >= kept.size() || stop.load(std::memory_order_relaxed)) {
                                        fc.stop();
                                        return nullptr;
                                      }
                                      Slot* slot = slots.take();
                                      slot->index = next++;
                                      slot->undecodable = false;
                                      return slot;
                                    }) &
          tbb::make_filter<Slot*, Slot*>(
              tbb::filter_mode::parallel,
              [&](Slot* slot) {
                if (stop.load(std::memory_order_relaxed)) return slot;
                const auto t0 = StageClock::now();
                Kept& k = kept[slot->index];
                // The crop, or the whole of a frame of w x h.
                const auto cut = [&](std::size_t w, std::size_t h) {
                  return mapping.crop ? planetary::CropRect{mapping.crop->x, mapping.crop->y,
                                                            num::sat_add(mapping.crop->x, mapping.crop->width),
                                                            num::sat_add(mapping.crop->y, mapping.crop->height)}
                                      : planetary::CropRect{0, 0, w, h};
                };
                const planetary::ChannelSkyOffsets& offsets = mapping.offsets;
                const float sky = mapping.levels.sky, span = mapping.levels.span;
                // Mapping is element-wise: cutting first maps fewer samples
                // to the same values. An AVI frame holding all its planes
                // is cut, mapped and converted row by row straight into its
                // chunk; others are cut and mapped into the slot's own
                // buffer (reused from frame to frame) and converted from it.
                const std::uint16_t* samples = nullptr;  // all planes of the frame, one after another
                std::size_t fw = plan.out_width, fh = plan.out_height, fc = plan.channels;
                if (k.stored != npos) {
                  samples = stored_frame(k.stored);
                } else if (!k.steps.empty()) {
                  slot->steps = std::move(k.steps);
                  k.steps = Steps{};
                  samples = slot->steps.data();
                } else {
                  const ImageBuf* source = planetary::align_frame_into(plan, frames, *k.grade, slot->scratch);
                  // A frame aligns to the same grid every time; one that no
                  // longer does (its file changed) cannot be written.
                  if (source == nullptr || source->data.size() != source->plane_size() * source->channels) {
                    slot->undecodable = true;
                    return slot;
                  }
                  slot->steps.resize(source->data.size());
                  exporting::quantise16_uncached(source->data, slot->steps.data());
                  samples = slot->steps.data();
                  fw = source->width;
                  fh = source->height;
                  fc = source->channels;
                }
                const auto t1 = StageClock::now();
                if (is_avi && fc > 0) {
                  prepare_avi_cut(samples, fw, fh, fc, cut(fw, fh), offsets, sky, span, slot->prepared);
                } else {
                  crop_and_map_planes(samples, fw, fh, fc, cut(fw, fh), offsets, sky, span, slot->mapped);
                  encode::VideoWriter::prepare_frame(slot->mapped, is_avi, slot->prepared);
                }
                const auto t2 = StageClock::now();
                if (k.stored != npos) {
                  // The store's pages go back a group of frames at a time,
                  // once every kept frame of the group is converted.
                  const std::size_t g = k.stored / release_group;
                  if (group_left[g].fetch_sub(1, std::memory_order_acq_rel) == 1) {
                    store->release(g * release_group * frame_bytes, release_group * frame_bytes);
                  }
                }
                if (clock.on()) {
                  using D = std::chrono::duration<double>;
                  const auto t3 = StageClock::now();
                  std::lock_guard lock(busy_mutex);
                  worker_busy[0] += D(t1 - t0).count();
                  worker_busy[1] += D(t2 - t1).count();
                  worker_busy[2] += D(t3 - t2).count();
                }
                return slot;
              }) &
          tbb::make_filter<Slot*, void>(tbb::filter_mode::serial_in_order, [&](Slot* slot) {
            const auto fail_with = [&](std::string text) {
              failure = std::move(text);
              stop.store(true, std::memory_order_relaxed);
            };
            const auto t0 = StageClock::now();
            if (!stop.load(std::memory_order_relaxed)) {
              if (slot->undecodable) {
                fail_with(std::string(kNoFramesDecoded));
              } else {
                if (!writer) {
                  width = slot->prepared.width;
                  height = slot->prepared.height;
                  if (too_large(width, height, kept.size())) {
                    fail_with(std::string(encode::avi_too_large_sentence));
                  } else if (auto opened = encode::VideoWriter::open(request.path, width, height,
                                                                     request.fps_or_default(), is_avi, kept.size());
                             !opened) {
                    fail_with(std::move(opened.error().message));
                  } else {
                    writer.emplace(std::move(*opened));
                  }
                }
                if (writer && !failure) {
                  if (auto added = writer->add_prepared(slot->prepared); !added) {
                    fail_with(std::move(added.error().message));
                  } else if (job.is_cancelled()) {
                    was_cancelled = true;
                    stop.store(true, std::memory_order_relaxed);
                  }
                }
              }
            }
            if (clock.on()) writer_busy += std::chrono::duration<double>(StageClock::now() - t0).count();
            slots.give(slot);
          }));
  clock.mark("convert and write");
  if (clock.on()) {
    std::fprintf(stderr,
                 "video export workers (summed): frame %.3f s, cut map and convert %.3f s, release %.3f s; "
                 "writer busy %.3f s\n",
                 worker_busy[0], worker_busy[1], worker_busy[2], writer_busy);
  }
  // A writer dropped unfinished removes its part file.
  if (failure) return std::unexpected(std::move(*failure));
  if (was_cancelled) return std::unexpected(cancelled());
  if (auto finished = writer->finish(); !finished) return std::unexpected(std::move(finished.error().message));
  clock.mark("finish");
  set_job_progress(job, 1.0f);

  VideoExportResult out;
  out.path = request.path;
  out.frames = kept.size();
  out.width = width;
  out.height = height;
  out.bytes = file_bytes(request.path);
  out.log.push_back(fmt::format("Wrote {} registered frames at {}x{}.", kept.size(), width, height));
  return out;
}

}  // namespace nightloom::pipeline
