// The two video exports of a planetary session, timed in a fresh process:
// frames per second and peak resident size of the rotation export, of the
// aligned-frame export, and of `align_frame` alone over the same frames
// (the ceiling both exports are measured against): `align` runs it as the
// aligned export does (at most a batch of frames in flight, taken in
// order), `align-batch` a batch at a time with a wait for the slowest frame
// of each, as the rotation export does.
//
//   nightloom_video_export_run <align|align-batch|rotation|aligned> <in.ser> <out> [threads] [budget_mb] [max_frames]
//                              [crop]
//   nightloom_video_export_run make-lunar <out.ser> <frames>
//
// The capture of the lucky-stack benchmark (`nightloom_lucky_driver make`:
// 2000 frames, 640 x 480, 8-bit mono) is the usual input; `make-lunar`
// writes a surface capture of 3096 x 2080 frames for the memory check
// (`budget_mb` forces the aligned export's second route). A file already at
// <out> is removed before the timing. NIGHTLOOM_VIDEO_EXPORT_TIMING=1 prints
// the aligned export's stages.

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <algorithm>

#include <fmt/format.h>
#include <tbb/parallel_pipeline.h>
#include <string>
#include <utility>
#include <vector>

#include "engine/planetary/alignment_plan.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "engine/planetary/frame_source.hpp"
#include "lib/jobs.hpp"
#include "lib/machine.hpp"
#include "pipeline/planetary/planetary_jobs.hpp"
#include "pipeline/planetary/video_export_jobs.hpp"
#include "support/process_memory.hpp"
#include "util/parallel.hpp"

namespace nl = nightloom;
using nl::testsupport::peak_rss_mb;

namespace {

/// Seconds of processor time the process has used, in user and system mode.
std::pair<double, double> cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return {static_cast<double>(u.ru_utime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec),
          static_cast<double>(u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_stime.tv_usec)};
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void put32(std::ofstream& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.put(static_cast<char>(v >> (8 * i)));
}

// A cratered-looking surface filling the frame, moved by a small jitter per
// frame, 8-bit mono.
int make_lunar(const std::string& path, std::size_t frames) {
  const std::uint32_t w = 3096, h = 2080;
  std::ofstream out(path, std::ios::binary);
  out.write("LUCAM-RECORDER", 14);
  put32(out, 0);  // LuID
  put32(out, 0);  // mono
  put32(out, 0);  // little-endian
  put32(out, w);
  put32(out, h);
  put32(out, 8);
  put32(out, static_cast<std::uint32_t>(frames));
  const std::string blank(120, '\0');
  out.write(blank.data(), 120);
  const std::string dates(16, '\0');
  out.write(dates.data(), 16);
  std::vector<unsigned char> frame(static_cast<std::size_t>(w) * h);
  for (std::size_t k = 0; k < frames; ++k) {
    const double dx = 3.0 * std::sin(0.7 * k), dy = 2.0 * std::cos(1.3 * k);
    nl::par::for_rows(h, w, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t y = y0; y < y1; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
          const double u = x + dx, v = y + dy;
          const double s = 0.5 + 0.12 * std::sin(u * 0.031) * std::cos(v * 0.027) + 0.08 * std::sin(u * 0.11 + v * 0.07) +
                           0.05 * std::cos(u * 0.23 - v * 0.19);
          frame[y * w + x] = static_cast<unsigned char>(std::lround(std::clamp(s, 0.0, 1.0) * 255.0));
        }
      }
    });
    out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
  }
  return out ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "make-lunar") return make_lunar(argv[2], std::stoul(argv[3]));
  if (argc < 4) {
    std::fputs("usage: nightloom_video_export_run <align|align-batch|rotation|aligned> <in.ser> <out> [threads] "
               "[budget_mb] "
               "[max_frames] [crop]\n       nightloom_video_export_run make-lunar <out.ser> <frames>\n",
               stderr);
    return 2;
  }
  const std::string mode = argv[1], path = argv[2], out_path = argv[3];
  const int threads = argc > 4 ? std::stoi(argv[4]) : 0;
  const std::uint64_t budget = argc > 5 && std::stoull(argv[5]) > 0 ? std::stoull(argv[5]) << 20
                                                                     : nl::pipeline::video_export_memory_budget();
  const std::uint64_t max_frames = argc > 6 ? std::stoull(argv[6]) : 2000;
  // "crop" turns the automatic crop on for the exports.
  const bool crop = argc > 7 && std::string(argv[7]) == "crop";
  nl::par::ThreadLimit limit(threads > 0 ? threads : nl::par::thread_count());

  nl::Job open_job("open");
  auto t = std::chrono::steady_clock::now();
  auto session = nl::pipeline::open_video_session(path, open_job);
  if (!session) {
    std::fprintf(stderr, "%s\n", session.error().c_str());
    return 1;
  }
  const double open_s = seconds_since(t);
  nl::PlanetaryOptions options = session->planetary_options.value_or(nl::PlanetaryOptions{});
  std::size_t frames = 0;
  std::string what;
  // A video left at the path by an earlier run is removed before the
  // timing: replacing it would add the system's dropping of its pages
  // (about 0.3 s for a 1.1 GB AVI) to this run's figure.
  if (mode == "rotation" || mode == "aligned") {
    if (std::error_code ec; std::filesystem::is_regular_file(out_path, ec)) std::filesystem::remove(out_path, ec);
  }
  const auto cpu_before = cpu_seconds();
  t = std::chrono::steady_clock::now();
  if (mode == "align" || mode == "align-batch") {
    // align_frame alone over the frames the aligned export would take.
    nl::planetary::select_best_frames(session->planetary->grades, options.keep_fraction);
    std::vector<const nl::PlanetaryFrameGrade*> selected;
    for (const auto& g : session->planetary->grades) {
      if (g.selected) selected.push_back(&g);
    }
    const nl::planetary::VideoFrames source(*session->video);
    auto plan = nl::planetary::plan_alignment(source, selected, options, std::nullopt);
    if (!plan) return 1;
    const auto picked = nl::pipeline::picked_positions(selected.size(), max_frames);
    const std::size_t batch = nl::pipeline::alignment_batch(picked.size(), nl::configured_processor_count());
    if (mode == "align") {
      std::size_t next = 0;
      tbb::parallel_pipeline(
          batch,
          tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                              [&](tbb::flow_control& fc) -> std::size_t {
                                                if (next >= picked.size()) fc.stop();
                                                return next++;
                                              }) &
              tbb::make_filter<std::size_t, std::optional<nl::ImageBuf>>(
                  tbb::filter_mode::parallel,
                  [&](std::size_t pos) {
                    return nl::planetary::align_frame(*plan, source, *selected[picked[pos]]);
                  }) &
              tbb::make_filter<std::optional<nl::ImageBuf>, void>(tbb::filter_mode::serial_in_order,
                                                                   [&](std::optional<nl::ImageBuf> frame) {
                                                                     frame.reset();
                                                                     ++frames;
                                                                   }));
    } else {
      for (std::size_t pos = 0; pos < picked.size(); pos += batch) {
        const std::size_t b = std::min(batch, picked.size() - pos);
        nl::par::for_each_index(b, [&](std::size_t i) {
          (void)nl::planetary::align_frame(*plan, source, *selected[picked[pos + i]]);
        });
        frames += b;
      }
    }
    what = mode == "align" ? "align_frame alone" : "align_frame alone, a batch at a time";
  } else {
    nl::pipeline::VideoExportRequest request;
    request.session_id = session->analysis.session_id;
    request.path = out_path;
    request.format = out_path.ends_with(".avi") ? nl::pipeline::VideoFormat::avi : nl::pipeline::VideoFormat::gif;
    request.max_frames = max_frames;
    if (crop) {
      request.options = options;
      request.options->auto_crop = true;
    }
    nl::Job job("export");
    auto r = mode == "rotation" ? nl::pipeline::export_rotation_video_job(*session, job, request, {budget})
                                : nl::pipeline::export_aligned_video_job(*session, job, request, {budget});
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
    // The frames the export aligned: every selected frame for the rotation
    // video, the picked ones for the aligned video.
    std::size_t selected = 0;
    for (const auto& g : session->planetary->grades) selected += g.selected ? 1 : 0;
    frames = mode == "rotation" ? selected : nl::pipeline::picked_positions(selected, max_frames).size();
    what = fmt::format("{} export, {} frames {}x{} written, {} bytes", mode, r->frames, r->width, r->height, r->bytes);
  }
  const double run_s = seconds_since(t);
  const auto cpu_after = cpu_seconds();
  std::printf(
      "%s: open %.2f s; %zu frames aligned in %.2f s = %.1f frames/s (cpu %.2f user, %.2f system); peak RSS %.0f MB "
      "(budget %llu MB)\n",
      what.c_str(), open_s, frames, run_s, frames / run_s, cpu_after.first - cpu_before.first,
      cpu_after.second - cpu_before.second, peak_rss_mb(), static_cast<unsigned long long>(budget >> 20));
  return 0;
}
