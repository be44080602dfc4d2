// Cost of the export render's drawing and its peak memory, at 24 MP
// (6000 x 4000, three planes) with 60 labels and two marks.
//
// Time: a plain copy of the look (clone) against the export's working copy
// with the 60 labels and both marks drawn into it (drawn_copy, best of 5
// each); the drawing plus the copy should stay within 1.5 x the copy. The
// copy followed by the separate drawing calls is printed beside it.
// Memory: each export runs in a child process forked before the parent
// makes any picture of its own, so the child holds only its look; its
// high-water mark is reset once the look exists. The figures printed are
// the peak resident size during render_export to a 16-bit PNG and a 16-bit
// TIFF, against the bound look + one float copy + one 16-bit copy, and the
// rise over the size before the export, against one float copy + one 16-bit
// copy.
//
// Usage: nightloom_export_render_memory [DIR]   (DIR defaults to /tmp)
// NIGHTLOOM_THREADS caps the pool.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pipeline/export/export_render.hpp"
#include "engine/watermark/draw_mark.hpp"
#include "util/parallel.hpp"

namespace {

using namespace nightloom;

constexpr std::size_t kW = 6000, kH = 4000;

ImageBuf make_look() {
  ImageBuf img = ImageBuf::for_overwrite(kW, kH, 3);
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>((i * 2654435761u) % 1000) / 1000.0f;
  return img;
}

std::vector<Annotation> labels() {
  std::vector<Annotation> out;
  for (int k = 0; k < 60; ++k) {
    Annotation a;
    a.kind = k % 3 == 0 ? AnnotationKind::star : AnnotationKind::deep_sky;
    a.label = fmt::format("NGC{}", 5100 + k);
    a.x = static_cast<float>(300 + (k % 10) * 560);
    a.y = static_cast<float>(300 + (k / 10) * 600);
    a.radius = 20.0f + static_cast<float>(k % 7) * 30.0f;
    if (k % 2 == 1) {
      a.minor_radius = a.radius * 0.5f;
      a.angle_deg = static_cast<float>(k * 13 % 180);
    }
    out.push_back(a);
  }
  return out;
}

Mark mark(const char* text, MarkCorner corner) {
  Mark m;
  m.text = text;
  m.second_line = "second line";
  m.corner = corner;
  return m;
}

template <class Fn>
double best_ms(Fn&& fn) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

long vm_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::stol(line.substr(std::string(key).size()));
  }
  return -1;
}

void peak_child(const std::string& dir, ExportFormat format, const char* name) {
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    Session s;
    s.render_table[Style::natural] = make_look();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long base = vm_kb("VmHWM:");
    exporting::EncodeOptions o;
    o.format = format;
    o.quality = 100;
    const auto r = pipeline::render_export(s, Style::natural, false, dir + "/" + name, o,
                                           mark("Nightloom", MarkCorner::bottom_right),
                                           mark("Caption", MarkCorner::top_left), labels());
    const long peak = vm_kb("VmHWM:");
    const double look_mb = kW * kH * 3 * 4 / 1048576.0;
    std::printf("%-9s peak %.0f MB against the bound look + float copy + 16-bit copy = %.0f MB; rise %.0f MB "
                "(before the export %.0f MB) against float copy + 16-bit copy = %.0f MB%s\n",
                name, peak / 1024.0, look_mb * 2 + look_mb / 2, (peak - base) / 1024.0, base / 1024.0,
                look_mb * 1.5, r ? "" : " (export failed)");
    std::fflush(stdout);
    ::_exit(r ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/tmp";
  // The memory children first, while this process holds no picture.
  peak_child(dir, ExportFormat::png, "bench.png");
  peak_child(dir, ExportFormat::tiff, "bench.tif");
  std::remove((dir + "/bench.png").c_str());
  std::remove((dir + "/bench.tif").c_str());
  const ImageBuf look = make_look();
  const std::vector<Annotation> list = labels();
  const Mark wm = mark("Nightloom", MarkCorner::bottom_right);
  const Mark cap = mark("Caption", MarkCorner::top_left);
  std::size_t sink = 0;
  const double copy = best_ms([&] {
    ImageBuf c = look.clone();
    sink += c.data.size();
  });
  const double drawn = best_ms([&] {
    ImageBuf c = look.clone();
    pipeline::draw_annotations(c, list);
    watermark::draw_mark_into(c, wm);
    watermark::draw_mark_into(c, cap);
    sink += c.data.size();
  });
  // The same copy on the pool, band by band, without drawing: the fair
  // reference for drawn_copy, which copies that way.
  const double pool_copy = best_ms([&] {
    ImageBuf c = ImageBuf::for_overwrite(kW, kH, 3);
    par::for_rows(kH, kW, [&](std::size_t y0, std::size_t y1) {
      for (std::size_t p = 0; p < 3; ++p) {
        std::copy_n(look.data.data() + p * kW * kH + y0 * kW, (y1 - y0) * kW, c.data.data() + p * kW * kH + y0 * kW);
      }
    }, 32 * kW);
    sink += c.data.size();
  });
  const double fused = best_ms([&] {
    ImageBuf c = pipeline::drawn_copy(look, list, wm, cap);
    sink += c.data.size();
  });
  const double only_drawing = best_ms([&] {
    static ImageBuf c = look.clone();
    pipeline::draw_annotations(c, list);
    watermark::draw_mark_into(c, wm);
    watermark::draw_mark_into(c, cap);
  });
  std::printf("24 MP: plain copy %.1f ms (on the pool %.1f ms); working copy with 60 labels + 2 marks (drawn_copy) "
              "%.1f ms (%.2f x the plain copy, %.2f x the pool copy)\n",
              copy, pool_copy, fused, fused / copy, fused / pool_copy);
  std::printf("       clone, then draw_annotations + draw_mark_into x 2: %.1f ms (%.2f x); drawing alone %.1f ms\n",
              drawn, drawn / copy, only_drawing);
  return sink == 0 ? 1 : 0;
}
