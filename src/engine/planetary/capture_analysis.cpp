/*
 * Grades the frames of a capture for sharpness and brightness, and derives from the grades and the
 * best frame the settings proposed for stacking it. The first sample fixes the subject and disc
 * windows, which are then moved with the subject in the later frames. Samples are graded in
 * parallel pieces that share a pool of scratch planes, a progress counter and a slot for the
 * cancellation error. The raw sharpness has to be complete before it is scaled to scores, and the
 * scores before the keep share and the selection. The best frame is then read again to identify
 * the body, choose the wavelet preset and measure the marks.
 */
#include "engine/planetary/capture_analysis.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "engine/analysis/measure_marks.hpp"
#include "engine/pixels/wavelet.hpp"
#include "engine/planetary/capture_subject.hpp"
#include "engine/planetary/disc_body.hpp"
#include "engine/planetary/env_switch.hpp"
#include "engine/planetary/frame_selection.hpp"
#include "imagebuf/imagebuf.hpp"
#include "engine/analysis/capture_description.hpp"
#include "engine/analysis/subject_measure.hpp"
#include "util/numeric.hpp"
#include "util/overwrite_buffer.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

/// Captures up to twice this many frames are graded whole.
constexpr std::uint64_t sample_target = 50000;

// An absent value stays absent, so the default chosen in analyze_frames still applies; an upscale
// of 5 against the range 1 to 3 becomes 3.
std::optional<float> clamped(std::optional<float> v, float lo, float hi) {
  if (!v) return std::nullopt;
  return num::clamp_keep_nan(*v, lo, hi);
}

/// A window of the first sample's size moved by (dx, dy), kept inside the
/// first sample's frame and, for a frame of another size, inside this one.
struct Window {
  // The ends are exclusive, and a window with x0 equal to x1 is empty.
  std::size_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The box keeps its size and is stopped at the frame edge instead of being cut. A box from 100 to
// 300 moved by 150 in a 400 pixel wide first frame would start at 250 but is held at 200, giving
// 200 to 400; if the present frame is only 320 wide, 200 to 320 is left.
Window moved_window(std::size_t bx0, std::size_t by0, std::size_t bx1, std::size_t by1,
                    std::int64_t dx, std::int64_t dy, std::size_t W, std::size_t H,
                    std::size_t w, std::size_t h) {
  const std::size_t bw = bx1 > bx0 ? bx1 - bx0 : 0;
  const std::size_t bh = by1 > by0 ? by1 - by0 : 0;
  const auto place = [](std::size_t start, std::int64_t d, std::size_t span, std::size_t limit) {
    // The sum is formed in signed numbers so that a shift to the left of the edge clamps to 0
    // instead of wrapping. A box larger than the frame has an upper limit of 0 and starts there.
    const std::int64_t hi = static_cast<std::int64_t>(limit > span ? limit - span : 0);
    return static_cast<std::size_t>(std::clamp(static_cast<std::int64_t>(start) + d,
                                                std::int64_t{0}, hi));
  };
  Window r;
  r.x0 = place(bx0, dx, bw, W);
  r.y0 = place(by0, dy, bh, H);
  r.x1 = std::min(W, r.x0 + bw);
  r.y1 = std::min(H, r.y0 + bh);
  // A later frame smaller than the first is read only where it exists.
  r.x1 = std::min(r.x1, w);
  r.y1 = std::min(r.y1, h);
  // Pulling the starts down to the shortened ends keeps x0 <= x1 and y0 <= y1, so a window that
  // lies wholly outside a smaller frame becomes empty.
  r.x0 = std::min(r.x0, r.x1);
  r.y0 = std::min(r.y0, r.y1);
  return r;
}

std::int64_t round_offset(float v) { return num::round_sat<std::int64_t>(v); }

/// Planes one grading reuses from frame to frame; grown, never zero-filled.
struct GradeScratch {
  util::OverwriteVector<float> grey;
  util::OverwriteVector<float> smooth;
};

/// Scratches handed to the grading pieces. A piece takes one for its whole
/// run and gives it back, so a worker that picks up another piece while it
/// waits inside a nested parallel loop never shares one; there are never
/// more than the pieces running at once.
class GradeScratchPool {
 public:
  // The pool starts empty and allocates only when nothing has been given back. The scratch
  // returned last goes out first, with its planes already grown to a frame's size.
  std::unique_ptr<GradeScratch> take() {
    const std::lock_guard lock(mutex_);
    if (free_.empty()) return std::make_unique<GradeScratch>();
    auto s = std::move(free_.back());
    free_.pop_back();
    return s;
  }
  void give(std::unique_ptr<GradeScratch> s) {
    const std::lock_guard lock(mutex_);
    free_.push_back(std::move(s));
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<GradeScratch>> free_;
};

/// Sum of |l - m| over [x0, x1) in eight float lanes joined in lane order:
/// a fixed order, so the same for any thread count, and one that vectorises.
double abs_diff_sum(const float* l, const float* m, std::size_t x0, std::size_t x1) {
  // A range of 20 samples takes two blocks of eight through the lanes, and the last four are added
  // directly in double. Changing the lane count or the joining order can change the last bits of
  // the result.
  float lane[8] = {};
  std::size_t x = x0;
  for (; x + 8 <= x1; x += 8) {
    for (std::size_t k = 0; k < 8; ++k) lane[k] += std::fabs(l[x + k] - m[x + k]);
  }
  double sum = 0.0;
  for (const float v : lane) sum += static_cast<double>(v);
  for (; x < x1; ++x) sum += static_cast<double>(std::fabs(l[x] - m[x]));
  return sum;
}

/// True when at least `need` samples of the row are 0.98 or more; gives up
/// as soon as too many are darker (most rows of a planetary frame are sky).
bool is_white_row(const float* row, std::size_t w, std::size_t need) {
  // The count in need must not exceed w, or this subtraction wraps. For a 640 pixel row needing
  // 634 bright samples, 6 dark ones are allowed and the seventh ends the test; a NaN fails the
  // comparison and counts as dark.
  const std::size_t allowed_dark = w - need;
  std::size_t dark = 0;
  for (std::size_t x = 0; x < w; ++x) {
    if (!(row[x] >= 0.98f) && ++dark > allowed_dark) return false;
  }
  return true;
}

// Sharpness is the detail energy of the smoothed disc divided by the noise measured around the
// subject, so noise alone does not make a frame look sharp. A frame that cannot be read, converted
// or smoothed returns early with nothing but its index filled in, and the rest of the capture goes
// on.
MeasuredFrame grade_frame(const GradingContext& ctx, std::uint64_t index, GradeScratch& scratch) {
  MeasuredFrame out;
  out.grade.index = index;
  auto frame = ctx.source->read(index);
  if (!frame) return out;
  const ImageBuf& img = *frame;
  const std::size_t w = img.width;
  const std::size_t h = img.height;
  const std::size_t n = w * h;
  std::span<const float> L;
  if (img.channels <= 1) {
    // A single-channel frame is viewed in place rather than copied. Limiting the view to the data
    // that exists lets the size check below reject a short buffer instead of reading past it.
    L = std::span<const float>(img.data).first(std::min(n, img.data.size()));
  } else {
    scratch.grey.resize(n);
    if (!imagebuf::luminance_into(img, scratch.grey)) return out;
    L = scratch.grey;
  }
  if (L.size() < n || n == 0) return out;

  // One smoothing serves the subject box and the sharpness.
  scratch.smooth.resize(n);
  if (!wavelet::atrous_smooth_into(L, w, h, 1, scratch.smooth)) return out;
  const std::span<const float> M = scratch.smooth;
  const SubjectBox s = find_disc_box(L, M, w, h);
  out.grade.center = {s.cx, s.cy};
  // The windows follow the subject by the whole-pixel shift from the first sample's centre: 320.0
  // there and 331.6 here moves them by 12.
  const std::int64_t dx = round_offset(s.cx - ctx.centre[0]);
  const std::int64_t dy = round_offset(s.cy - ctx.centre[1]);
  const Window A = moved_window(ctx.disc.x0, ctx.disc.y0, ctx.disc.x1, ctx.disc.y1, dx, dy,
                                ctx.width, ctx.height, w, h);
  // The disc window A serves sharpness and brightness; the subject window B is the region kept out
  // of the noise measure.
  const Window B = moved_window(ctx.subject.x0, ctx.subject.y0, ctx.subject.x1, ctx.subject.y1,
                                dx, dy, ctx.width, ctx.height, w, h);

  float sharpness = 0.0f;
  if (B.x1 > B.x0 + 4 && B.y1 > B.y0 + 4 && h >= 5) {
    // Noise from the residual outside the subject grown by 6 px; rows are
    // summed in order so the result does not depend on the pool.
    const std::size_t gx0 = B.x0 > 6 ? B.x0 - 6 : 0, gy0 = B.y0 > 6 ? B.y0 - 6 : 0;
    const std::size_t gx1 = B.x1 + 6, gy1 = B.y1 + 6;
    double sum = 0.0;
    std::size_t count = 0;
    // The outermost rows and columns of the frame are left out of the noise sum.
    for (std::size_t y = 1; y + 1 < h; ++y) {
      const float* l = L.data() + y * w;
      const float* m = M.data() + y * w;
      const std::size_t x_end = w - 1;
      if (y >= gy0 && y < gy1) {
        // Left and right of the grown subject window.
        const std::size_t a = std::min(std::max<std::size_t>(gx0, 1), x_end);
        // Both limits are held between 1 and x_end, so the counts below cannot wrap. With a width
        // of 640 and a subject from 200 to 400, the grown window is 194 to 406, which leaves 193
        // columns on the left and 233 on the right.
        const std::size_t b = std::min(std::max<std::size_t>(gx1, 1), x_end);
        sum += abs_diff_sum(l, m, 1, a);
        sum += abs_diff_sum(l, m, b, x_end);
        count += (a - 1) + (x_end - b);
      } else {
        sum += abs_diff_sum(l, m, 1, x_end);
        count += x_end - 1;
      }
    }
    // The mean residual is used only when more than 512 samples lie outside the subject. Failing
    // that, a low quantile of the whole frame is tried, and with fewer than 64 finite values the
    // noise stays at 1. The floor of 1e-5 keeps the later division from blowing up on a noiseless
    // picture.
    float noise = 1.0f;
    if (count > 512) {
      noise = std::max(static_cast<float>(sum / static_cast<double>(count) * 1.253), 1e-5f);
    } else {
      std::vector<float> d;
      for (std::size_t i = 0; i < n; i += 16) {
        const float v = std::fabs(L[i] - M[i]);
        // nth_element needs a consistent ordering, which a NaN among the values would break.
        if (std::isfinite(v)) d.push_back(v);
      }
      if (d.size() >= 64) {
        // This is the lower quartile: of 1001 values it takes the one at index 250. The large
        // residuals left by the subject's own detail lie above it and hardly move it.
        const std::size_t k = static_cast<std::size_t>(
            std::llround(static_cast<double>(d.size() - 1) / 4.0));
        std::nth_element(d.begin(), d.begin() + static_cast<std::ptrdiff_t>(k), d.end());
        noise = std::max(d[k] / 0.6745f, 1e-5f);
      }
    }
    if (A.x1 > A.x0 + 4 && A.y1 > A.y0 + 4) {
      // The energy is taken from the smoothed plane, without the top and bottom two rows of the
      // window; the test for more than 4 rows guarantees that at least one remains. An energy of
      // 0.0004 with noise 0.002 gives 0.02 / 0.002, a sharpness of 10.
      const double E = laplacian_energy(M, w, A.x0, A.x1, A.y0 + 2, A.y1 - 2);
      sharpness = static_cast<float>(std::sqrt(E) / static_cast<double>(noise));
      // Non-finite samples make the measure meaningless: such a frame counts
      // as one that could not be measured, never as the sharpest.
      if (!std::isfinite(sharpness)) sharpness = 0.0f;
    }
  }
  out.grade.sharpness = sharpness;

  // This is the mean height above the sky level over the disc window. With a sky of 0.05, a pixel
  // of 0.30 adds 0.25 and one of 0.03 adds nothing, though it still counts in the divisor.
  double bright = 0.0;
  std::size_t bright_n = 0;
  for (std::size_t y = A.y0; y < A.y1; ++y) {
    for (std::size_t x = A.x0; x < A.x1; ++x) {
      bright += num::fmax_nan(L[y * w + x] - s.sky, 0.0f);
      ++bright_n;
    }
  }
  out.grade.brightness = bright_n == 0 ? 0.0f : static_cast<float>(bright / static_cast<double>(bright_n));

  if (w > 15) {
    // At least 0.99 w pixels: the smallest whole count that reaches it.
    const auto need = static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(w)));
    for (std::size_t y = 0; y < h && !out.white_row; ++y) {
      out.white_row = is_white_row(L.data() + y * w, w, need);
    }
  }
  return out;
}

std::string debug_body(const std::optional<CaptureBody>& body) {
  if (!body) return "None";
  return *body == CaptureBody::sun ? "Some(Sun)" : "Some(Moon)";
}

// The rules are tried in order and the first match wins. With ring_cv 0.03, lit 0.99 and radius
// 400, a limb_centre of 0.80 gives the sun and 0.97 the moon. A radius of 200 with the same
// ring_cv matches no rule, and the caller then keeps the body found by name.
std::optional<CaptureBody> body_from_disc(const disc_body::DiscMeasure& m) {
  if (m.limb_centre >= 0.58f && m.limb_centre <= 0.95f && m.ring_cv <= 0.065f && m.lit >= 0.97f &&
      m.radius >= 250.0f) {
    return CaptureBody::sun;
  }
  if (m.ring_cv >= 0.22f && m.radius >= 140.0f) return CaptureBody::moon;
  if (m.radius >= 250.0f && m.limb_centre >= 0.95f && m.lit >= 0.9f) return CaptureBody::moon;
  return std::nullopt;
}

/// The capture-notes words: Profile= and Object= lines, trimmed.
void add_note_words(const std::string& notes, std::vector<std::string>& words) {
  // The views point into notes and only the finished words are copied. A last line without a
  // newline is still read, and a carriage return before the newline is dropped.
  std::string_view rest(notes);
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    for (const std::string_view prefix : {std::string_view("Profile="), std::string_view("Object=")}) {
      if (!line.starts_with(prefix)) continue;
      std::string_view v = line.substr(prefix.size());
      const auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
      };
      while (!v.empty() && space(v.front())) v.remove_prefix(1);
      while (!v.empty() && space(v.back())) v.remove_suffix(1);
      // The prefix must match exactly at the start of the line; a line with nothing after it adds
      // an empty word.
      words.emplace_back(v);
    }
  }
}

// A body recognised in the name takes precedence. Otherwise only the last extension is removed, so
// a.b.avi becomes a.b.
std::string target_name_of(const std::string& file_name) {
  if (const auto body = body_from_name(file_name)) return std::string(*body);
  const std::size_t dot = file_name.rfind('.');
  return dot == std::string::npos ? file_name : file_name.substr(0, dot);
}

}  // namespace

// The lookup is passed in, so a caller can supply values without touching the process environment.
// Fields that stay empty leave the choice to analyze_frames.
CaptureOverrides parse_capture_overrides(const std::function<const char*(const char*)>& lookup) {
  CaptureOverrides o;
  o.upscale = clamped(number_value(lookup("NIGHTLOOM_UPSCALE")), 1.0f, 3.0f);
  o.drizzle = clamped(number_value(lookup("NIGHTLOOM_DRIZZLE")), 0.0f, 1.0f);
  o.keep_fraction = clamped(number_value(lookup("NIGHTLOOM_KEEP_FRACTION")), 0.02f, 1.0f);
  o.point_keep = clamped(number_value(lookup("NIGHTLOOM_POINT_KEEP")), 0.05f, 1.0f);
  const char* restoration = lookup("NIGHTLOOM_RESTORATION");
  // A string_view must not be built from a null pointer, so the presence test comes first. The
  // word off sets 0, auto leaves the field empty, and other text is read as a number without a
  // clamp.
  if (presence_switch(restoration)) {
    const std::string_view r(restoration);
    if (r == "off") {
      o.restoration = 0.0f;
    } else if (r != "auto") {
      o.restoration = number_value(restoration);
    }
  }
  o.diag_stats = presence_switch(lookup("NIGHTLOOM_DIAG_STATS"));
  return o;
}

CaptureOverrides read_capture_overrides() {
  return parse_capture_overrides([](const char* name) { return std::getenv(name); });
}

// The step is n / 50000 rounded down, and at least 1: 99999 frames are read whole, 120000 use a
// step of 2 and give 60000 samples. Index 0 is included whenever there are frames; with none the
// list is empty, so callers must check before taking its front.
std::vector<std::uint64_t> sample_indices(std::uint64_t n) {
  const std::uint64_t step = std::max<std::uint64_t>(n / sample_target, 1);
  std::vector<std::uint64_t> out;
  out.reserve(static_cast<std::size_t>((n + step - 1) / step));
  for (std::uint64_t i = 0; i < n; i += step) out.push_back(i);
  return out;
}

// The grades come back in the order of the indices. After a cancellation the ungraded slots are
// dropped, so the result can be shorter than the input and the caller has to check for that.
std::vector<MeasuredFrame> measure_frames(std::span<const std::uint64_t> indices,
                                          const GradingContext& ctx) {
  const std::size_t count = indices.size();
  std::vector<std::optional<MeasuredFrame>> slots(count);
  std::atomic<bool> stop{false};
  // Pieces of consecutive samples, each graded one after another with its
  // own scratch; slots are written by position, so the order of the result
  // never depends on scheduling.
  const std::size_t piece = std::max<std::size_t>(1, count / 256);
  GradeScratchPool pool;
  par::for_chunks(count, piece, [&](std::size_t b, std::size_t e) {
    std::unique_ptr<GradeScratch> held = pool.take();
    // The destructor returns the scratch on the early returns as well. It holds a reference to
    // held, which is declared first and therefore outlives it.
    struct GiveBack {
      GradeScratchPool& pool;
      std::unique_ptr<GradeScratch>& held;
      ~GiveBack() { pool.give(std::move(held)); }
    } give_back{pool, held};
    GradeScratch& scratch = *held;
    for (std::size_t i = b; i < e; ++i) {
      if (stop.load(std::memory_order_relaxed)) return;
      MeasuredFrame m = grade_frame(ctx, indices[i], scratch);
      // With a shared counter this is the number of frames finished so far; without one the
      // sample's position stands in for it. Several workers can report at the same time, so the
      // progress hook must cope with concurrent calls and with values that arrive out of order.
      const std::uint64_t done =
          (ctx.graded != nullptr ? ctx.graded->fetch_add(1, std::memory_order_relaxed) : i) + 1;
      if (ctx.job != nullptr && ctx.job->progress) {
        const double f = static_cast<double>(done) / static_cast<double>(std::max<std::uint64_t>(ctx.samples, 1));
        ctx.job->progress(static_cast<float>(std::min(100.0 * f, 100.0)),
                          static_cast<std::uint64_t>(std::floor(f * static_cast<double>(ctx.frame_count))),
                          ctx.frame_count);
      }
      // The flag stops the other pieces before their next frame; the frame just graded here is
      // discarded.
      if (ctx.job != nullptr && ctx.job->cancelled()) {
        if (ctx.error != nullptr) ctx.error->record("cancelled");
        stop.store(true, std::memory_order_relaxed);
        return;
      }
      slots[i] = std::move(m);
    }
  });
  std::vector<MeasuredFrame> out;
  out.reserve(count);
  for (auto& s : slots) {
    if (s) out.push_back(std::move(*s));
  }
  return out;
}

// The scale is relative to this capture: sharpness 2, 5 and 10 become 0, 37.5 and 100. A frame set
// to zero sharpness lowers the bottom of the scale, so 0, 5 and 10 become 0, 50 and 100. The
// smallest span of 1e-9 prevents 0 / 0 when the values are equal, and they then score 0.
void score_grades(std::span<PlanetaryFrameGrade> grades) {
  if (grades.empty()) return;
  float lo = grades[0].sharpness, hi = grades[0].sharpness;
  for (const auto& g : grades) {
    lo = num::fmin_nan(lo, g.sharpness);
    hi = num::fmax_nan(hi, g.sharpness);
  }
  const float span = num::fmax_nan(hi - lo, 1e-9f);
  for (auto& g : grades) g.score = num::clamp_keep_nan((g.sharpness - lo) / span * 100.0f, 0.0f, 100.0f);
}

// The share is the part of the positive scores that reach three quarters of the 99th percentile,
// which a few outliers at the top move less than the maximum. With a percentile of 96 the bar is
// 72: 600 of 1000 scores above it give 0.6, while 260 give the lower limit of 0.5. Fewer than 8
// usable scores keep the whole capture.
float recommended_keep(std::span<const PlanetaryFrameGrade> grades) {
  std::vector<float> v;
  for (const auto& g : grades) {
    if (std::isfinite(g.score) && g.score > 0.0f) v.push_back(g.score);
  }
  if (v.size() < 8) return 1.0f;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size();
  const std::size_t at = std::min(m - 1, static_cast<std::size_t>(std::floor(0.99 * static_cast<double>(m))));
  const float p99 = v[at];
  if (p99 <= 0.0f) return 1.0f;
  const float bar = 0.75f * p99;
  const auto high = static_cast<std::size_t>(std::count_if(v.begin(), v.end(), [&](float s) { return s >= bar; }));
  return std::clamp(static_cast<float>(high) / static_cast<float>(m), 0.5f, 1.0f);
}

std::expected<CaptureAnalysis, std::string> analyze_frames(const FrameSource& frames,
                                                           const VideoInfo& info,
                                                           std::vector<std::string> input_paths,
                                                           const PlanetaryJob& job,
                                                           const CaptureOverrides& overrides) {
  const std::uint64_t frame_count = info.frame_count;
  if (job.set_stage) job.set_stage(1);
  if (job.progress) job.progress(0.0f, 0, frame_count);

  const std::uint64_t n = frames.frame_count();
  if (n == 0) return std::unexpected(std::string("the video contains no frames"));
  const std::vector<std::uint64_t> samples = sample_indices(n);

  // The first sample supplies the windows for the others, so failing to read it ends the analysis,
  // while a later unreadable frame costs only itself.
  auto first = frames.read(samples.front());
  if (!first) return std::unexpected(first.error().message());
  GradingContext ctx;
  {
    // The block releases this luminance plane before grading starts.
    const std::vector<float> L = imagebuf::luminance(*first);
    ctx.width = first->width;
    ctx.height = first->height;
    ctx.subject = find_disc_box(L, ctx.width, ctx.height);
    ctx.disc = find_disc(L, ctx.width, ctx.height);
    ctx.centre = {ctx.subject.cx, ctx.subject.cy};
  }
  first = std::unexpected(VideoError::other({}));  // the first frame is not kept
  // The context stores the addresses of this counter and the error slot, so both must live until
  // measure_frames has returned.
  std::atomic<std::uint64_t> graded{0};
  ErrorSlot error;
  ctx.source = &frames;
  ctx.job = &job;
  ctx.frame_count = frame_count;
  ctx.graded = &graded;
  ctx.samples = samples.size();
  ctx.error = &error;
  std::vector<MeasuredFrame> measured = measure_frames(samples, ctx);

  std::vector<PlanetaryFrameGrade> grades;
  grades.reserve(measured.size());
  std::size_t white_rows = 0;
  for (const auto& m : measured) white_rows += m.white_row ? 1 : 0;
  // White rows mark a frame as bad only when they are rare. In 1000 frames, 10 with such a row
  // lose their sharpness, while 30 reach the 2 percent limit and are left alone. This has to
  // precede the scoring, which uses the changed values.
  const bool drop_white = white_rows > 0 &&
                          static_cast<double>(white_rows) < 0.02 * static_cast<double>(measured.size());
  for (auto& m : measured) {
    if (drop_white && m.white_row) m.grade.sharpness = 0.0f;
    grades.push_back(m.grade);
  }
  // A cancelled run has graded only part of the samples, and scores or a keep share from that part
  // must not be passed on.
  if (error.get() || job.cancelled()) return std::unexpected(std::string("cancelled"));

  score_grades(grades);
  const float keep = recommended_keep(grades);
  const std::size_t selected = select_best_frames(grades, keep);
  float median_score = 0.0f, best_score = 0.0f;
  if (!grades.empty()) {
    std::vector<float> s;
    s.reserve(grades.size());
    for (const auto& g : grades) s.push_back(g.score);
    // Plain less-than gives NaN no consistent place, which std::sort requires, so a total order is
    // used. For an even count the median is the upper of the two middle values: the third of four.
    std::sort(s.begin(), s.end(), num::TotalOrderLess{});
    median_score = s[s.size() / 2];
    best_score = s.back();
  }

  std::vector<std::string> notes;
  const auto undecodable = static_cast<std::size_t>(
      std::count_if(grades.begin(), grades.end(), [](const auto& g) { return !(g.sharpness > 0.0f); }));
  if (undecodable != 0) {
    notes.push_back(fmt::format("{} frame{} could not be decoded and will be skipped.", undecodable,
                                undecodable == 1 ? "" : "s"));
  }

  std::vector<std::string> note_words;
  if (!info.path.empty()) {
    if (const auto text = capture_class::read_capture_notes(info.path)) add_note_words(*text, note_words);
  }
  std::vector<std::string> words;
  for (const auto* t : {&info.instrument, &info.observer, &info.telescope}) {
    if (*t) words.push_back(**t);
  }
  const std::optional<CaptureBody> named = subject_from_name(words, note_words);

  // The best frame: the largest score, the last one among equals.
  std::size_t best = 0;
  for (std::size_t i = 0; i < grades.size(); ++i) {
    if (!(grades[i].score < grades[best].score)) best = i;
  }
  std::optional<ImageBuf> best_frame;
  // Grading kept no pictures, so the best frame is read once more. If that fails, the steps that
  // need a picture are skipped and the analysis still completes.
  if (!grades.empty()) {
    if (auto f = frames.read(grades[best].index)) best_frame = std::move(*f);
  }
  std::optional<disc_body::DiscMeasure> disc;
  // The name gives the starting answer, and the picture replaces it only when body_from_disc
  // reaches a decision.
  std::optional<CaptureBody> body = named;
  if (best_frame) {
    disc = disc_body::measure(*best_frame);
    if (disc) {
      if (const auto b = body_from_disc(*disc)) body = b;
    }
  }
  if (overrides.diag_stats) {
    const std::string line = fmt::format("disc body: record {} picture {} -> {}\n", debug_body(named),
                                         disc_body::debug_text(disc), debug_body(body));
    std::fputs(line.c_str(), stderr);
  }

  WaveletParams preset;
  bool lunar_preset = false;
  // This is a lambda so that the subject is measured only when a lossless capture of several
  // frames has no known body.
  const auto fills_frame = [&] {
    if (!best_frame) return false;
    return target::is_large_subject(target::measure_subject(*best_frame), best_frame->width,
                                    best_frame->height);
  };
  // The order of the branches matters. A single frame is settled first; a lossless moon, or an
  // unknown subject that is_large_subject accepts, gets the lunar preset; other lossless captures
  // except the sun get the planet preset. Lossy captures and the sun fall through to the general
  // one.
  if (frame_count == 1) {
    preset = single_frame_wavelets();
  } else if (!info.lossy && (body == CaptureBody::moon || (!body && best_frame && fills_frame()))) {
    preset = lunar_wavelets();
    lunar_preset = true;
  } else if (!info.lossy && body != CaptureBody::sun) {
    preset = lossless_planet_wavelets();
  } else {
    preset = general_wavelets();
  }
  if (frame_count < 50 && frame_count != 1) {
    notes.emplace_back(
        "This capture is short. Planetary results improve sharply with more frames. A few "
        "hundred is a good target.");
  }

  CaptureAnalysis out;
  out.analysis.info = info;
  // The local list is empty after this move, so later code reads the count from
  // out.analysis.grades.
  out.analysis.grades = std::move(grades);
  out.analysis.recommended_keep = keep;
  out.analysis.selected_frames = selected;
  out.analysis.best_score = best_score;
  out.analysis.median_score = median_score;
  out.analysis.recommended_wavelets = preset;
  out.analysis.warnings = notes;
  out.analysis.star_field = false;
  out.analysis.body = body;
  out.lunar_preset = lunar_preset;
  out.target_name = target_name_of(info.file_name);

  PlanetaryOptions& o = out.options;
  // A value set in the overrides wins over the measured or default one.
  o.keep_fraction = overrides.keep_fraction.value_or(keep);
  o.upscale = overrides.upscale.value_or(0.0f);
  o.drizzle_pixfrac = overrides.drizzle.value_or(0.0f);
  o.point_keep_fraction = overrides.point_keep.value_or(0.25f);
  o.restoration = overrides.restoration;
  o.wavelets = preset;

  // The path is copied here, before input_paths is moved into the result below.
  const std::string capture_path = input_paths.empty() ? info.path : input_paths.front();
  std::optional<capture_class::LimbMeasure> limb;
  if (best_frame) {
    limb = capture_class::measure_capture_frames(*best_frame);
    out.marks = marks::measure_marks(*best_frame);
  }
  out.capture = capture_class::describe_capture(info, capture_path, out.analysis.grades.size(), limb);
  out.input_paths = std::move(input_paths);
  return out;
}

// The frame reader uses the source by reference, so the inner block ends its life before the
// source is moved into the result. On failure the source is not handed back; it ends with this
// call.
std::expected<CaptureAnalysis, std::string> analyze_capture(VideoSource source,
                                                            std::vector<std::string> input_paths,
                                                            const PlanetaryJob& job,
                                                            const CaptureOverrides& overrides) {
  std::expected<CaptureAnalysis, std::string> out;
  {
    const VideoFrames frames(source);
    out = analyze_frames(frames, source.info, std::move(input_paths), job, overrides);
  }
  if (out) out->source = std::move(source);
  return out;
}

}  // namespace nightloom::planetary
