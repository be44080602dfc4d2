// Where a stack's noise goes. A seeded synthetic session (mono lights of one
// star sky with known Gaussian noise, dithered and turned a little, three
// lights crossed by one satellite trail) is stacked by the run's own linear
// half once per combination method; beside that, the same lights are warped
// onto the reference by their true maps and combined outside the run, one
// cause at a time, so that each cause's share of the master's noise shows:
//
//   warp          the interpolation's smoothing of one frame's noise
//   plain mean    the warped frames, equal weights, no level matching
//   normalised    level matched (gain and offset, as the run does)
//   weighted      level matched and weighted by the gain, as the run does
//   <method>      the run's combination kernel over the weighted frames
//
// For each: the master's sky noise (1.4826 MAD away from stars and edges)
// and the effective frames (single-frame noise / master noise)^2; for the
// run's stacks also the rejected share of samples and the trail's contrast.
// It prints figures, never asserts: this is a measurement.
//
// Usage: nightloom_noise_budget [LIGHTS [WIDTH HEIGHT]]   (default 16 640 480)
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/registration/affine.hpp"
#include "engine/stacking/stack.hpp"
#include "pipeline/stack/frame_pass.hpp"
#include "pipeline/stack/frame_preparation.hpp"
#include "pipeline/stack/stack_run.hpp"
#include "support/temp_dir.hpp"
#include "support/trail_session.hpp"
#include "util/parallel.hpp"

namespace {

namespace ts = nightloom::testsupport;
using namespace nightloom;
using namespace nightloom::pipeline;

constexpr std::size_t margin_px = 24;

/// 1 where a pixel of the reference grid is sky: inside the margin and
/// clear of every true star by 8 px + its FWHM.
std::vector<std::uint8_t> sky_mask(const std::vector<ts::Star>& stars, std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> mask(w * h, 0);
  for (std::size_t y = margin_px; y + margin_px < h; ++y) {
    for (std::size_t x = margin_px; x + margin_px < w; ++x) mask[y * w + x] = 1;
  }
  for (const ts::Star& star : stars) {
    const double r = 8.0 + star.fwhm_px;
    for (double y = std::floor(star.y - r); y <= star.y + r; ++y) {
      for (double x = std::floor(star.x - r); x <= star.x + r; ++x) {
        if (x < 0 || y < 0 || x >= static_cast<double>(w) || y >= static_cast<double>(h)) continue;
        if (std::hypot(x + 0.5 - star.x, y + 0.5 - star.y) < r) {
          mask[static_cast<std::size_t>(y) * w + static_cast<std::size_t>(x)] = 0;
        }
      }
    }
  }
  return mask;
}

double masked_sigma(const std::vector<float>& plane, const std::vector<std::uint8_t>& mask) {
  std::vector<double> v;
  for (std::size_t i = 0; i < plane.size(); ++i) {
    if (mask[i] && std::isfinite(plane[i])) v.push_back(plane[i]);
  }
  if (v.empty()) return 0.0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  const double m = *mid;
  for (double& d : v) d = std::fabs(d - m);
  mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return 1.4826 * *mid;
}

AffineTransform to_reference(const ts::Affine& to_frame) {
  const ts::Affine back = to_frame.inverse();
  AffineTransform t;
  t.a = static_cast<float>(back.a);
  t.b = static_cast<float>(back.b);
  t.tx = static_cast<float>(back.c);
  t.c = static_cast<float>(back.d);
  t.d = static_cast<float>(back.e);
  t.ty = static_cast<float>(back.f);
  return t;
}

void line(const char* what, double sigma, double noise, const std::string& extra = {}) {
  const double eff = sigma > 0.0 ? (noise / sigma) * (noise / sigma) : 0.0;
  std::printf("  %-34s noise %.6f  effective frames %6.2f  %s\n", what, sigma, eff, extra.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  ts::TrailSessionPlan plan;
  plan.lights = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 16;
  plan.width = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[2])) : 640;
  plan.height = argc > 3 ? static_cast<std::size_t>(std::atoi(argv[3])) : 480;
  plan.stars = plan.width * plan.height / 1000;
  if (plan.lights < 12) {
    std::fprintf(stderr, "at least 12 lights\n");
    return 2;
  }
  const auto session = ts::make_trail_session(plan);
  const std::size_t w = plan.width;
  const std::size_t h = plan.height;
  const auto mask = sky_mask(session->sky, w, h);
  std::printf("%zu lights of %zu x %zu, noise %.4f per light, one trail in lights 3, 7 and 11\n", plan.lights, w, h,
              plan.noise);

  // The lights as prepared, their single-frame noise and their warp.
  PreparationContext prep;
  for (const SessionFrame& f : session->session.analysis.frames) prep.frame_paths.push_back(f.path);
  prep.load_options = WhitePointHint::fixed(1.0f);
  std::vector<ImageBuf> warped;
  double raw_var = 0.0;
  double warped_var = 0.0;
  for (std::size_t s = 0; s < plan.lights; ++s) {
    auto frame = prepare_frame(prep, s);
    if (!frame) {
      std::fprintf(stderr, "%s\n", frame.error().c_str());
      return 1;
    }
    const double raw = masked_sigma(frame->data, sky_mask(ts::transform_stars(session->sky, session->to_frame[s]), w, h));
    raw_var += raw * raw;
    ImageBuf moved = s == 0 ? frame->clone() : reg::warp_affine(*frame, to_reference(session->to_frame[s]), w, h);
    const double m = masked_sigma(moved.data, mask);
    warped_var += m * m;
    warped.push_back(std::move(moved));
  }
  // Effective frames count against the lights' true noise; the measured
  // figure (sky away from stars) is printed beside it.
  const double measured_single = std::sqrt(raw_var / static_cast<double>(plan.lights));
  const double single = plan.noise;
  const double single_warped = std::sqrt(warped_var / static_cast<double>(plan.lights));
  std::printf("single-frame noise %.6f (measured %.6f); after the warp %.6f (x%.3f in variance)\n", single,
              measured_single, single_warped, (single_warped / measured_single) * (single_warped / measured_single));

  // Outside the run: the warped frames combined one cause at a time.
  const LevelAndSpread ref = level_and_spread(warped[0]);
  std::vector<GainOffset> go;
  for (std::size_t s = 0; s < plan.lights; ++s) {
    // The run measures the spread before the warp; the warp only smooths.
    auto frame = prepare_frame(prep, s);
    LevelAndSpread ls = level_and_spread(warped[s]);
    ls.spread = level_and_spread(*frame).spread;
    go.push_back(s == 0 ? GainOffset{} : gain_and_offset(ls, ref));
  }
  double gmin = 10, gmax = 0, sw = 0, sw2 = 0;
  for (const auto& g : go) {
    gmin = std::min<double>(gmin, g.gain);
    gmax = std::max<double>(gmax, g.gain);
    sw += g.gain;
    sw2 += static_cast<double>(g.gain) * g.gain;
  }
  std::printf("gains %.4f .. %.4f; weights' own effective count (sum w)^2 / sum w^2 = %.3f of %zu\n", gmin, gmax,
              sw * sw / sw2, plan.lights);
  std::printf("outside the run (warped by the true maps):\n");
  const std::size_t n = w * h;
  const auto combine = [&](bool normalise, bool weighted, std::uint8_t method) {
    std::vector<float> out(n);
    stack::CombineParams params;
    params.method = method;
    std::uint64_t used = 0, finite = 0;
    std::vector<float> values, weights;
    for (std::size_t i = 0; i < n; ++i) {
      values.clear();
      weights.clear();
      for (std::size_t s = 0; s < plan.lights; ++s) {
        const float v = warped[s].data[i];
        if (!std::isfinite(v)) continue;
        values.push_back(normalise ? go[s].offset + go[s].gain * v : v);
        weights.push_back(weighted ? go[s].gain : 1.0f);
      }
      if (values.empty()) {
        out[i] = 0.0f;
        continue;
      }
      finite += values.size();
      const auto [u, value] = stack::combine_samples(values, weights, params);
      used += u;
      out[i] = value;
    }
    return std::make_pair(out, 1.0 - static_cast<double>(used) / static_cast<double>(std::max<std::uint64_t>(finite, 1)));
  };
  line("plain mean", masked_sigma(combine(false, false, stack::method_average).first, mask), single);
  line("level matched", masked_sigma(combine(true, false, stack::method_average).first, mask), single);
  line("level matched, weighted by gain", masked_sigma(combine(true, true, stack::method_average).first, mask), single);
  for (std::uint8_t m = 1; m <= 4; ++m) {
    const auto [out, rejected] = combine(true, true, m);
    line(std::string(stack::method_display_name(m)).c_str(), masked_sigma(out, mask), single,
         fmt::format("rejected {:.2f}%", rejected * 100.0));
  }

  // The run itself, its automatic method and each method asked for.
  std::printf("the run's linear half:\n");
  const ts::TempDir tmp;
  StackMachine machine;
  const std::filesystem::path dir = tmp.path();
  machine.env = [dir](std::string_view name) -> std::optional<std::string> {
    if (name == "NIGHTLOOM_TMP_DIR") return dir.string();
    return std::nullopt;
  };
  machine.memory.total_bytes = 16'000'000'000ull;
  machine.processors = 4;
  machine.pool_threads = 4;
  machine.free_space = [](const std::string&) -> std::optional<std::uint64_t> { return 500'000'000'000ull; };
  std::vector<std::optional<StackMethod>> methods = {std::nullopt, StackMethod::average, StackMethod::median,
                                                     StackMethod::sigmaClip, StackMethod::winsorizedSigmaClip,
                                                     StackMethod::linearFitClip};
  for (const auto& method : methods) {
    ProcessOptions options;
    options.stack_method = method;
    auto state = std::make_unique<StackRunState>();
    Session copy = session->session;
    const auto outcome = stack_linear(*state, copy, options, machine, nullptr);
    if (!outcome) {
      std::fprintf(stderr, "run failed: %s\n", outcome.error().c_str());
      return 1;
    }
    double worst_trail = 0.0;
    for (const std::size_t light : plan.trailed) {
      const auto c = ts::trail_contrast(state->stack, *session, light);
      if (c.sky_sigma > 0.0) worst_trail = std::max(worst_trail, std::fabs(c.along - c.beside) / c.sky_sigma);
    }
    const std::string name = fmt::format("{}{}", method ? "" : "automatic: ",
                                         stack::method_display_name(static_cast<std::uint8_t>(state->method)));
    line(name.c_str(), masked_sigma(state->stack.data, mask), single,
         fmt::format("{} stacked, rejected {:.2f}%, trail {:.2f} sigma", state->frames_in_stack,
                     (state->integration ? state->integration->rejected_fraction : 0.0f) * 100.0, worst_trail));
  }
  return 0;
}
