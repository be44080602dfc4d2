/*
 * Prepares planetary sessions and answers questions about them: a capture path becomes an analysed
 * session, and single frames or a finished stack are measured, trimmed or shown. An MP4 is
 * converted first and then takes the same road as other captures: open, measure, analyse, wrap
 * into a session. The opening road runs its engine work through `engine_call`, so its time counts
 * as the engine's. Failures come back as sentences, and a step that fails ends the job there.
 */
#include "pipeline/planetary/planetary_jobs.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "engine/export/png_data_url.hpp"
#include "engine/planetary/disc_levels.hpp"
#include "imagebuf/loader.hpp"
#include "osvideo/crop_cache.hpp"
#include "pipeline/planetary/capture_session.hpp"
#include "pipeline/planetary/engine_clock.hpp"
#include "video/capture_measures.hpp"
#include "video/clipped_share.hpp"
#include "video/frames.hpp"
#include "video/open_video.hpp"

namespace nightloom::pipeline {
namespace {

// An empty answer compares unequal to every name, so a session without a target sets neither
// `lunar` nor `gas_giant`.
std::optional<std::string> target_name(const Session& session) {
  if (!session.analysis.target) return std::nullopt;
  return session.analysis.target->name;
}

}  // namespace

// Overwrites these three flags whatever the request carried; stacking and re-sharpening call it
// before they read them.
void adapt_subject(const Session& session, PlanetaryOptions& o) {
  const std::optional<std::string> target = target_name(session);
  o.lunar = target == "The Moon";
  o.gas_giant = target == "Jupiter" || target == "Saturn";
  // The palette wins over the target: the Moon with a palette gets false, the Moon without one
  // gets true even if the session's mark says otherwise.
  if (target == "The Moon" || o.solar_palette) {
    o.lunar_surface = !o.solar_palette;
  } else {
    o.lunar_surface = session.lunar_surface;
  }
}

namespace {

// The frame progress callback of an MP4 conversion: progress, frames done
// and expected into the job; go on unless cancelled.
osvideo::ProgressFn conversion_progress(Job& job) {
  // The callback holds the job by reference, so the job must outlive the conversion.
  return [&job](const osvideo::Progress& p) {
    set_job_progress(job, p.fraction);
    {
      // Both counts change under one lock, so a reader holding it never sees a new count beside an
      // old total.
      std::lock_guard lock(job.status_mutex);
      job.status.files_processed = p.done;
      job.status.total_files = p.total;
    }
    return !job.cancel_flag.load(std::memory_order_acquire);
  };
}

}  // namespace

std::expected<Session, std::string> open_video_session(const std::string& path, Job& job) {
  set_job_stage(job, JobStage::reading);
  auto opened =
      engine_call([&] { return video::open_video(path, [](const osvideo::Progress&) { return true; }); });
  // The reader's sentence names no file ("the file is empty"): the answer does.
  if (!opened) return std::unexpected(with_file_name(path, std::move(opened.error())));
  VideoSource source = std::move(*opened);
  auto analysed = engine_call([&] {
    // Both measurements must come before the analysis, because `source` is moved into it and
    // cannot be used here afterwards.
    if (source.info.channels == 3 && source.info.frame_count >= 1) video::measure_grey_mix(source);
    if (source.info.frame_count >= 3) video::find_static_blobs(source);
    return planetary::analyze_capture(std::move(source), {path}, planetary_job(job));
  });
  if (!analysed) return std::unexpected(std::move(analysed.error()));
  return capture_session(std::move(*analysed));
}

std::expected<Session, std::string> analyze_video_job(const std::string& path, Job& job) {
  // Set here as well as in the opening, so that the conversion's progress already shows under this
  // stage.
  set_job_stage(job, JobStage::reading);
  if (video::capture_extension(path) == "mp4") {
    auto converted =
        engine_call([&] { return osvideo::open_via_ser_cache(path, conversion_progress(job)); });
    if (!converted) return std::unexpected(converted.error().message());
    // The cache file now exists; opening below reads it without decoding again.
  }
  return open_video_session(path, job);
}

float stack_clipped_share(const VideoSource& source, std::span<const PlanetaryFrameGrade> grades) {
  std::vector<std::uint64_t> selected;
  for (const PlanetaryFrameGrade& g : grades) {
    if (g.selected) selected.push_back(g.index);
  }
  // Ordered by frame index, so that the even steps below spread the samples over the recording
  // whatever order the grades are in.
  std::sort(selected.begin(), selected.end());
  const std::size_t n = selected.size();
  // With 500 selected frames the step is 10 and positions 0, 10, ... 470 are read; with 30 it is 1
  // and all 30 are read. The minimum of 1 keeps the loop from reading one frame repeatedly.
  const std::size_t step = std::max<std::size_t>(n / 48, 1);
  std::vector<float> shares;
  for (std::size_t k = 0; k < 48 && k * step < n; ++k) {
    if (auto s = planetary::frame_clipped_share(source, selected[k * step])) shares.push_back(*s);
  }
  if (shares.empty()) return 0.0f;
  std::sort(shares.begin(), shares.end());
  // For four shares this takes index 2, the third smallest.
  return shares[shares.size() / 2];
}

std::optional<planetary::CropRect> colour_edge_trim(
    const ImageBuf& stack, const std::array<std::array<float, 2>, 3>& rgb_offsets) {
  // The largest shift of a channel along either axis, in either direction; NaN offsets are passed
  // over.
  float m = 0.0f;
  for (const auto& pair : rgb_offsets) {
    for (float v : pair) {
      if (!std::isnan(v)) m = std::max(m, std::abs(v));
    }
  }
  const std::size_t w = stack.width;
  const std::size_t h = stack.height;
  // The size limit also keeps `w - 3` and `h - 3` below from wrapping.
  if (!(m >= 0.2f) || stack.channels < 3 || w < 32 || h < 32) return std::nullopt;
  // The shift rounded up plus one pixel of margin: 1.3 gives 3, and the smallest accepted shift,
  // 0.2, gives 2.
  const auto a = static_cast<std::size_t>(std::ceil(m)) + 1;
  // Mean over three colours of a half-open rectangle; negative samples count as zero so that they
  // cannot cancel light.
  const auto strip_mean = [&](std::size_t x0, std::size_t x1, std::size_t y0, std::size_t y1) {
    double sum = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
      const std::span<const float> p = stack.plane(c);
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = x0; x < x1; ++x) sum += std::max(p[y * w + x], 0.0f);
      }
    }
    return sum / static_cast<double>(3 * (x1 - x0) * (y1 - y0));
  };
  const bool left = strip_mean(0, 3, 0, h) > 0.02;
  const bool right = strip_mean(w - 3, w, 0, h) > 0.02;
  const bool top = strip_mean(0, w, 0, 3) > 0.02;
  const bool bottom = strip_mean(0, w, h - 3, h) > 0.02;
  if (!(left || right || top || bottom)) return std::nullopt;
  // Only sides found bright are cut: with `w` 200 and `a` 3, a bright left and right give 3 to
  // 197. The comparisons keep the unsigned subtraction from wrapping when the shift exceeds the
  // picture.
  planetary::CropRect r{left ? a : 0, top ? a : 0, right ? (w > a ? w - a : 0) : w,
                        bottom ? (h > a ? h - a : 0) : h};
  // Written as additions because `x1` or `y1` may be 0 here, where a subtraction would wrap. At
  // least 17 pixels must remain each way.
  if (!(r.x1 > r.x0 + 16 && r.y1 > r.y0 + 16)) return std::nullopt;
  return r;
}

std::expected<std::string, std::string> video_frame_job(const Session& session, std::uint64_t index,
                                                        std::uint64_t max_edge) {
  if (!session.video) return std::unexpected(std::string(kNotPlanetary));
  auto frame = video::read_frame(*session.video, index);
  if (!frame) return std::unexpected(video::describe_video_error(frame.error()));
  const ImageBuf stretched = planetary::stretch_to_disc(*frame);
  // Clamped before narrowing, so 5000000000 becomes 2048 rather than a wrapped number, and 0
  // becomes 128.
  const auto edge = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(max_edge, 128, 2048));
  auto url = exporting::encode_png_data_url(stretched, edge);
  if (!url) return std::unexpected(std::move(url.error().message));
  return std::move(*url);
}

}  // namespace nightloom::pipeline
