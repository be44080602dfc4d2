// The planetary stack from a SER file to the unsharpened stack as float
// FITS, timed per stage, with the peak resident size.
//
//   nightloom_lucky_driver make <out.ser>
//       writes the benchmark capture (2000 frames, 640 x 480, 8-bit mono:
//       an oblate banded gas giant under evolving seeing) and, beside it,
//       <out.ser>.truth.fits (the sharp planet, no shift or warp).
//   nightloom_lucky_driver run <in.ser> <out.fits> [keep] [threads] [mode] [truth.fits]
//       grades every frame (disc box and normalised Laplacian energy),
//       selects the sharpest `keep` share (default 0.25), stacks them with
//       the lucky stack (mode "lucky", or "average" for the plain average)
//       and writes the result; with a truth it prints the MTF50 and
//       correlation against it. Modes "lucky-analysed" and
//       "average-analysed" open and grade the capture as the program's
//       session does (grey mix, static blobs, the capture analysis).
//       Every stage prints its wall time and the process's CPU time in it.
//   nightloom_lucky_driver finish <stack.fits> <truth.fits> [frames]
//       finishes an unsharpened stack as the planetary stack job does (the
//       finishing chain with the options the capture analysis recommends
//       for a lossless planet, and with each sharpening strength of the
//       page) and prints, per setting, the correlation with the truth over
//       the disc and the high-frequency energy against the truth's.
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "engine/export/fits_writer.hpp"
#include "engine/pixels/blur.hpp"
#include "engine/planetary/finishing_chain.hpp"
#include "engine/planetary/frame_alignment.hpp"
#include "engine/planetary/stack_framing.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "engine/planetary/lucky_stack.hpp"
#include "fits/reader.hpp"
#include "support/planet_capture.hpp"
#include "support/planet_lucky.hpp"
#include "engine/planetary/capture_analysis.hpp"
#include "support/video_files.hpp"
#include "util/parallel.hpp"
#include "video/capture_measures.hpp"
#include "video/open_video.hpp"

namespace nl = nightloom;
namespace ts = nightloom::testsupport;

namespace {

double peak_rss_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

/// User plus system CPU seconds of the whole process so far.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

struct Clock {
  std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
  double cpu = cpu_seconds();
  double cpu_lap = 0.0;  ///< CPU seconds of the last lap
  double lap() {
    const auto now = std::chrono::steady_clock::now();
    const double s = std::chrono::duration<double>(now - t).count();
    t = now;
    const double c = cpu_seconds();
    cpu_lap = c - cpu;
    cpu = c;
    return s;
  }
};

int make(const std::string& path) {
  const ts::GasGiantCapture c;
  const auto tex = ts::gas_giant_texture(c);
  const auto frames = ts::gas_giant_frames(c);
  ts::SerHeader h;
  h.little_endian = 1;
  h.width = static_cast<std::uint32_t>(c.width);
  h.height = static_cast<std::uint32_t>(c.height);
  h.depth = 8;
  h.frame_count = static_cast<std::uint32_t>(c.frames);
  ts::Bytes header = ts::ser_bytes(h, {});
  header.resize(178);
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
  const std::size_t batch = 32;
  std::vector<std::vector<std::uint8_t>> bytes(batch);
  for (std::size_t start = 0; start < c.frames; start += batch) {
    const std::size_t n = std::min(batch, c.frames - start);
    nl::par::for_each_index(n, [&](std::size_t i) {
      const nl::ImageBuf f = ts::render_gas_giant(tex, c, frames[start + i], start + i, false);
      bytes[i].resize(f.data.size());
      for (std::size_t k = 0; k < f.data.size(); ++k) {
        bytes[i][k] = static_cast<std::uint8_t>(std::lround(std::clamp(f.data[k], 0.0f, 1.0f) * 255.0f));
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      out.write(reinterpret_cast<const char*>(bytes[i].data()), static_cast<std::streamsize>(bytes[i].size()));
    }
  }
  ts::GasGiantFrame still;
  const nl::ImageBuf truth = ts::render_gas_giant(tex, c, still, 0, true);
  if (!nl::exporting::write_fits(path + ".truth.fits", truth, {})) return 1;
  std::printf("wrote %s (%zu frames) and its truth\n", path.c_str(), c.frames);
  return out ? 0 : 1;
}

/// Sharpness and centre of every frame, read in batches on the pool.
std::vector<nl::PlanetaryFrameGrade> grade(const nl::planetary::FrameSource& frames) {
  const std::size_t n = frames.frame_count();
  std::vector<nl::PlanetaryFrameGrade> g(n);
  nl::par::for_each_index(n, [&](std::size_t i) {
    g[i].index = i;
    auto f = frames.read(i);
    if (!f) return;
    const auto lum = nl::imagebuf::luminance(*f);
    const auto box = nl::planetary::find_disc_box(lum, f->width, f->height);
    double sum = 0;
    for (std::size_t y = box.y0; y < box.y1; ++y)
      for (std::size_t x = box.x0; x < box.x1; ++x) sum += lum[y * f->width + x];
    const double cnt = static_cast<double>((box.x1 - box.x0) * (box.y1 - box.y0));
    const double mean = cnt > 0 ? sum / cnt : 0;
    const double e = nl::planetary::laplacian_energy(lum, f->width, box.x0, box.x1, box.y0, box.y1);
    g[i].sharpness = mean > 1e-6 ? static_cast<float>(e / (mean * mean * cnt)) : 0.0f;
    g[i].center = {box.cx, box.cy};
  });
  float best = 0;
  for (const auto& x : g) best = std::max(best, x.sharpness);
  for (auto& x : g) x.score = best > 0 ? 100.0f * x.sharpness / best : 0.0f;
  return g;
}

void score(const nl::ImageBuf& stack, const std::string& truth_path) {
  auto t = nl::fits::read_fits(truth_path);
  if (!t) {
    std::printf("truth unreadable\n");
    return;
  }
  const nl::ImageBuf& truth = t->image;
  // The stack brought to the truth's grid, then the truth moved onto it.
  const double f = static_cast<double>(stack.width) / static_cast<double>(truth.width);
  nl::ImageBuf reduced(truth.width, truth.height, 1);
  for (std::size_t y = 0; y < truth.height; ++y)
    for (std::size_t x = 0; x < truth.width; ++x)
      reduced.data[y * truth.width + x] = stack.sample_bicubic(
          0, static_cast<float>((static_cast<double>(x) + 0.5) * f - 0.5),
          static_cast<float>((static_cast<double>(y) + 0.5) * f - 0.5));
  const auto box = nl::planetary::find_disc_box(truth.data, truth.width, truth.height);
  const nl::planetary::CropRect roi{box.x0, box.y0, box.x1, box.y1};
  const auto m = nl::planetary::block_search(truth.data, reduced.data, truth.width, truth.height, roi,
                                             {0, 0}, 40, nl::planetary::Refine::zero_if_undefined);
  const nl::ImageBuf moved = nl::planetary::warp_frame(truth, -m.dx, -m.dy);
  const std::array<std::size_t, 4> inner{static_cast<std::size_t>(box.cx - 64), static_cast<std::size_t>(box.cy - 64),
                                         static_cast<std::size_t>(box.cx + 64), static_cast<std::size_t>(box.cy + 64)};
  // Correlation of stack and truth over the disc interior.
  double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
  for (std::size_t y = inner[1]; y < inner[3]; ++y)
    for (std::size_t x = inner[0]; x < inner[2]; ++x) {
      const double a = reduced.data[y * truth.width + x], b = moved.data[y * truth.width + x];
      sa += a; sb += b; saa += a * a; sbb += b * b; sab += a * b; n += 1;
    }
  const double corr = (sab / n - sa / n * sb / n) /
                      std::sqrt((saa / n - sa / n * sa / n) * (sbb / n - sb / n * sb / n));
  std::printf("offset to truth (%.2f, %.2f) px\n", m.dx, m.dy);
  std::printf("mtf50 %.4f cycles/px  correlation %.5f  rms-after-fit %.5f\n",
              ts::mtf50(reduced, moved, box.cx + m.dx, box.cy + m.dy, 128), corr,
              ts::rms_after_fit(moved, reduced, inner));
}

int run(int argc, char** argv) {
  const std::string in = argv[2], out = argv[3];
  const float keep = argc > 4 ? std::stof(argv[4]) : 0.25f;
  const int threads = argc > 5 ? std::stoi(argv[5]) : 8;
  const std::string mode = argc > 6 ? argv[6] : "lucky";
  const bool average = mode.starts_with("average");
  const bool analysed = mode.ends_with("-analysed");
  const std::string truth = argc > 7 ? argv[7] : "";
  nl::par::ThreadLimit limit(threads);
  Clock clock, total;
  auto opened = nl::video::open_video(in);
  if (!opened) {
    std::printf("cannot open: %s\n", opened.error().c_str());
    return 1;
  }
  std::optional<nl::VideoSource> source(std::move(*opened));
  std::vector<nl::PlanetaryFrameGrade> grades;
  if (analysed) {
    if (source->info.channels == 3 && source->info.frame_count >= 1) nl::video::measure_grey_mix(*source);
    if (source->info.frame_count >= 3) nl::video::find_static_blobs(*source);
    const double opened_s = clock.lap();
    std::printf("open      %7.3f s  cpu %7.3f s  (grey mix, static blobs)\n", opened_s, clock.cpu_lap);
    nl::planetary::PlanetaryJob grading;
    grading.processors = static_cast<std::size_t>(threads);
    auto a = nl::planetary::analyze_capture(std::move(*source), {in}, grading);
    if (!a) {
      std::printf("analysis failed: %s\n", a.error().c_str());
      return 1;
    }
    source = std::move(a->source);
    grades = std::move(a->analysis.grades);
    const double graded_s = clock.lap();
    std::printf("grade     %7.3f s  cpu %7.3f s  (%zu frames, capture analysis; recommended keep %.2f)\n",
                graded_s, clock.cpu_lap, grades.size(), a->analysis.recommended_keep);
  } else {
    const double opened_s = clock.lap();
    std::printf("open      %7.3f s  cpu %7.3f s\n", opened_s, clock.cpu_lap);
    grades = grade(nl::planetary::VideoFrames(*source));
    const double graded_s = clock.lap();
    std::printf("grade     %7.3f s  cpu %7.3f s  (%zu frames)\n", graded_s, clock.cpu_lap, grades.size());
  }
  const nl::planetary::VideoFrames frames(*source);
  const std::size_t kept = nl::planetary::select_best_frames(grades, keep);
  nl::PlanetaryOptions o;
  o.keep_fraction = keep;
  nl::planetary::PlanetaryJob job;
  job.processors = static_cast<std::size_t>(threads);
  double rank_done = 0, rank_cpu = 0;
  Clock stage;
  job.progress = [&](float p, std::uint64_t, std::uint64_t) {
    if (p >= 50.0f && rank_done == 0) {
      rank_done = stage.lap();
      rank_cpu = stage.cpu_lap;
    }
  };
  std::printf("select    %7.3f s  (%zu kept)\n", clock.lap(), kept);
  stage = Clock{};
  auto s = average ? nl::planetary::stack_average(frames, grades, o, job, kept)
                   : nl::planetary::stack_lucky(frames, grades, o, job, kept, {}, o.point_keep_fraction);
  if (!s) {
    std::printf("stack failed: %s\n", s.error().message().c_str());
    return 1;
  }
  const double stack_s = clock.lap();
  std::printf("stack     %7.3f s  cpu %7.3f s  (plan+reference+rank %.3f s cpu %.3f s, contribute %.3f s cpu %.3f s; %.2f ms per frame ranked+contributed)\n",
              stack_s, clock.cpu_lap, rank_done, rank_cpu, stack_s - rank_done, clock.cpu_lap - rank_cpu,
              1000.0 * stack_s / static_cast<double>(kept));
  for (const auto& l : s->result.log) std::printf("  log: %s\n", l.c_str());
  if (!nl::exporting::write_fits(out, s->picture, {})) return 1;
  std::printf("write     %7.3f s\n", clock.lap());
  const double total_s = total.lap();
  std::printf("total     %7.3f s  cpu %7.3f s  peak RSS %.0f MB  (%zux%zu, upscale %.1f, %llu stacked)\n", total_s,
              total.cpu_lap, peak_rss_mb(), s->picture.width, s->picture.height, s->result.upscale,
              static_cast<unsigned long long>(s->result.frames_stacked));
  if (!truth.empty()) score(s->picture, truth);
  return 0;
}

/// A finished picture against the truth: the picture's luminance brought to
/// the truth's grid, the truth moved onto it, a gain and offset fitted over
/// the disc's box (grown by 8 px, so the limb and the sky next to it count),
/// then the correlation over that box and over the disc's inner 128 px, and
/// the high-frequency energy (the sum of squares of the plane minus its
/// Gaussian blur of sigma 1.5 px over the box) over the truth's, times the
/// fitted gain squared.
struct FinishScore {
  double correlation_disc = 0;
  double correlation_inner = 0;
  double high_frequency_ratio = 0;
};

FinishScore score_finished(const nl::ImageBuf& finished, const nl::ImageBuf& truth) {
  const std::vector<float> lum = nl::imagebuf::luminance(finished);
  const double f = static_cast<double>(finished.width) / static_cast<double>(truth.width);
  nl::ImageBuf grey(finished.width, finished.height, 1);
  grey.data.assign(lum.begin(), lum.end());
  nl::ImageBuf reduced(truth.width, truth.height, 1);
  for (std::size_t y = 0; y < truth.height; ++y)
    for (std::size_t x = 0; x < truth.width; ++x)
      reduced.data[y * truth.width + x] =
          grey.sample_bicubic(0, static_cast<float>((static_cast<double>(x) + 0.5) * f - 0.5),
                              static_cast<float>((static_cast<double>(y) + 0.5) * f - 0.5));
  const auto box = nl::planetary::find_disc_box(truth.data, truth.width, truth.height);
  const nl::planetary::CropRect roi{box.x0, box.y0, box.x1, box.y1};
  const auto m = nl::planetary::block_search(truth.data, reduced.data, truth.width, truth.height, roi, {0, 0}, 40,
                                             nl::planetary::Refine::zero_if_undefined);
  const nl::ImageBuf moved = nl::planetary::warp_frame(truth, -m.dx, -m.dy);
  const std::size_t w = truth.width;
  const auto grow = [](std::size_t v, std::ptrdiff_t d, std::size_t n) {
    return static_cast<std::size_t>(std::clamp<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(v) + d, 0,
                                                               static_cast<std::ptrdiff_t>(n)));
  };
  const std::array<std::size_t, 4> disc{grow(box.x0, -8, w), grow(box.y0, -8, truth.height),
                                        grow(box.x1, 8, w), grow(box.y1, 8, truth.height)};
  const std::array<std::size_t, 4> inner{static_cast<std::size_t>(box.cx - 64), static_cast<std::size_t>(box.cy - 64),
                                         static_cast<std::size_t>(box.cx + 64), static_cast<std::size_t>(box.cy + 64)};
  struct Moments {
    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0, n = 0;
    void add(double a, double b) { sa += a; sb += b; saa += a * a; sbb += b * b; sab += a * b; n += 1; }
    [[nodiscard]] double cov() const { return sab / n - sa / n * sb / n; }
    [[nodiscard]] double var_a() const { return saa / n - sa / n * sa / n; }
    [[nodiscard]] double var_b() const { return sbb / n - sb / n * sb / n; }
  };
  const auto moments = [&](const std::array<std::size_t, 4>& b) {
    Moments mo;
    for (std::size_t y = b[1]; y < b[3]; ++y)
      for (std::size_t x = b[0]; x < b[2]; ++x) mo.add(reduced.data[y * w + x], moved.data[y * w + x]);
    return mo;
  };
  const Moments md = moments(disc);
  const Moments mi = moments(inner);
  FinishScore out;
  out.correlation_disc = md.cov() / std::sqrt(md.var_a() * md.var_b());
  out.correlation_inner = mi.cov() / std::sqrt(mi.var_a() * mi.var_b());
  const double gain = md.cov() / md.var_b();  // reduced ~ gain * truth + offset
  const auto blurred_a = nl::planetary::gaussian_blur(reduced.data, w, truth.height, 1.5f);
  const auto blurred_b = nl::planetary::gaussian_blur(moved.data, w, truth.height, 1.5f);
  double ea = 0, eb = 0;
  for (std::size_t y = disc[1]; y < disc[3]; ++y)
    for (std::size_t x = disc[0]; x < disc[2]; ++x) {
      const std::size_t i = y * w + x;
      const double da = reduced.data[i] - blurred_a[i];
      const double db = moved.data[i] - blurred_b[i];
      ea += da * da;
      eb += db * db;
    }
  out.high_frequency_ratio = ea / (gain * gain * eb);
  return out;
}

int finish(int argc, char** argv) {
  auto stack = nl::fits::read_fits(argv[2]);
  auto truth = nl::fits::read_fits(argv[3]);
  if (!stack || !truth) {
    std::printf("stack or truth unreadable\n");
    return 1;
  }
  const std::uint64_t frames = argc > 4 ? std::stoull(argv[4]) : 500;
  const float upscale = static_cast<float>(stack->image.width) / static_cast<float>(truth->image.width);
  // What the capture analysis recommends for a lossless capture of a planet,
  // with the subject flags the stack job sets for a gas giant.
  nl::PlanetaryOptions recommended;
  recommended.wavelets = nl::planetary::lossless_planet_wavelets();
  recommended.gas_giant = true;
  const nl::ImageBuf cropped = nl::planetary::auto_crop(stack->image, recommended);
  const std::uint32_t found = nl::planetary::planet_box(stack->image) ? 1 : 0;
  struct Setting {
    const char* name;
    nl::WaveletParams wavelets;
  };
  // The page's sharpening strengths 0 to 4 ("Natural" is 1) and the
  // analysis's own recommendation ("Good seeing").
  const std::vector<Setting> settings = {
      {"recommended (lossless planet)", nl::planetary::lossless_planet_wavelets()},
      {"strength 0 (none)", {{1, 1, 1, 1, 1, 1}, {0, 0, 0, 0, 0, 0}}},
      {"strength 1 (Natural)", {{2, 2.5f, 1.8f, 1.4f, 1.1f, 1}, {0.6f, 0.25f, 0.08f, 0, 0, 0}}},
      {"strength 2", {{5, 3.5f, 2.2f, 1.5f, 1.1f, 1}, {0.8f, 0.4f, 0.15f, 0.05f, 0, 0}}},
      {"strength 3", {{10, 5.5f, 2.7f, 1.55f, 1.1f, 1}, {0.9f, 0.45f, 0.2f, 0.06f, 0.01f, 0}}},
      {"strength 4", {{16, 8, 3.2f, 1.6f, 1.1f, 1}, {1, 0.5f, 0.25f, 0.07f, 0.02f, 0}}},
  };
  std::printf("stack %zux%zu, upscale %.2f, %llu frames, planet box %s\n", stack->image.width, stack->image.height,
              upscale, static_cast<unsigned long long>(frames), found ? "found" : "not found");
  for (const Setting& s : settings) {
    nl::PlanetaryOptions o = recommended;
    o.wavelets = s.wavelets;
    const nl::planetary::ChainResult r = nl::planetary::sharpen_limb_aware(cropped, found, o, frames, nullptr,
                                                                           upscale, 0.0f);
    const FinishScore sc = score_finished(r.picture, truth->image);
    std::printf("%-30s correlation disc %.4f inner %.4f  high-frequency energy %.2fx the truth's%s%s\n", s.name,
                sc.correlation_disc, sc.correlation_inner, sc.high_frequency_ratio, r.note ? "  note: " : "",
                r.note ? r.note->c_str() : "");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "make") return make(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "run") return run(argc, argv);
  if (argc >= 4 && std::string(argv[1]) == "finish") return finish(argc, argv);
  std::fprintf(stderr, "usage: %s make <out.ser> | run <in.ser> <out.fits> [keep] [threads] [lucky|average|lucky-analysed|average-analysed] [truth.fits] | finish <stack.fits> <truth.fits> [frames]\n",
               argv[0]);
  return 2;
}
