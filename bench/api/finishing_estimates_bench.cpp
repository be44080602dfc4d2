// What opening and finishing a picture, composing channels and stacking a
// planetary capture hold, against what each takes on before its work.
//
// Each row runs its command once in a fresh child process (the inputs are
// written there first) and reports the resident size's rise over the
// command at its peak (rise_MiB), the reservation the command made
// (estimate_MiB) and estimate / rise (ratio). Rows of several gigabytes
// hold the shared lock of large runs while their child runs.
//
//   open_as_is         16-bit FITS, grey and colour, 12 / 24 / 45 / 61 MP
//   compose_channels   four grey masters (L, R, G, B)
//   stack_video        8-bit SER captures: 1080p and 4K colour, 20 MP grey,
//                      each with a small disc (integrated at 2x) and a
//                      large one (1.5x), automatic upscale
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/estimate_run.hpp"
#include "support/fits_writer.hpp"
#include "support/jittered_capture.hpp"
#include "support/synth.hpp"

namespace nightloom {
namespace {

namespace fs = std::filesystem;
namespace ts = testsupport;

void report(benchmark::State& state, const ts::EstimateFigures& m) {
  if (!m.ok) {
    state.SkipWithError("the measured command failed");
    return;
  }
  state.counters["rise_MiB"] = m.rise_mib;
  state.counters["estimate_MiB"] = m.reserved_mib;
  state.counters["ratio"] = m.rise_mib > 0 ? m.reserved_mib / m.rise_mib : 0.0;
}

// A pixel count's sides at 3:2.
std::pair<std::size_t, std::size_t> sides_of(double megapixels) {
  const auto w = static_cast<std::size_t>(std::lround(std::sqrt(megapixels * 1e6 * 1.5)));
  return {w, static_cast<std::size_t>(std::lround(megapixels * 1e6 / static_cast<double>(w)))};
}

void BM_OpenAsIsEstimate(benchmark::State& state) {
  const double mp = static_cast<double>(state.range(0));
  const auto channels = static_cast<std::size_t>(state.range(1));
  const auto [w, h] = sides_of(mp);
  for (auto _ : state) {
    const auto m = ts::measure_command(
        [w, h, channels](const fs::path& dir, Dispatcher&) -> std::optional<ts::PreparedCommand> {
          const fs::path path = dir / "master.fits";
          if (!ts::write_sixteen_bit_field(path, w, h, channels)) return std::nullopt;
          return ts::PreparedCommand{"open_as_is", Json{{"path", path.string()}}};
        },
        {.big = w * h * channels > 20'000'000});
    report(state, m);
  }
  state.SetLabel(fmt::format("{}x{}x{}", w, h, channels));
}
BENCHMARK(BM_OpenAsIsEstimate)
    ->ArgsProduct({{12, 24, 45, 61}, {1, 3}})
    ->ArgNames({"MP", "planes"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

void BM_ComposeChannelsEstimate(benchmark::State& state) {
  const auto [w, h] = sides_of(static_cast<double>(state.range(0)));
  for (auto _ : state) {
    const auto m = ts::measure_command(
        [w, h](const fs::path& dir, Dispatcher&) -> std::optional<ts::PreparedCommand> {
          Json inputs = Json::array();
          const char* slots[][2] = {{"luminance", "L"}, {"red", "R"}, {"green", "G"}, {"blue", "B"}};
          unsigned seed = 11;
          for (const auto& [slot, filter] : slots) {
            const fs::path path = dir / (std::string(filter) + ".fits");
            if (!ts::write_sixteen_bit_field(path, w, h, 1)) return std::nullopt;
            inputs.push_back(Json{{"path", path.string()}, {"fileName", path.filename().string()}, {"slot", slot},
                                  {"filter", filter}, {"width", w}, {"height", h}, {"weight", 1.0},
                                  {"wavelengthNm", nullptr}, {"assignedByWavelength", false}, {"plane", nullptr}});
            ++seed;
          }
          return ts::PreparedCommand{"compose_channels", Json{{"inputs", inputs}}};
        },
        {.big = w * h > 10'000'000});
    report(state, m);
  }
  state.SetLabel(fmt::format("four {}x{} masters", w, h));
}
BENCHMARK(BM_ComposeChannelsEstimate)->Arg(12)->Arg(24)->ArgName("MP")->Iterations(1)->Unit(benchmark::kSecond);

void BM_StackVideoEstimate(benchmark::State& state) {
  struct Capture {
    std::size_t width, height, channels;
  };
  static constexpr Capture kCaptures[] = {{1920, 1080, 3}, {3840, 2160, 3}, {5472, 3648, 1}};
  const Capture c = kCaptures[state.range(0)];
  const bool large = state.range(1) == 1;
  // A small disc spans less than 320 px (integrated at 2x), a large one
  // most of the frame's height (1.5x).
  const double radius = large ? 0.4 * static_cast<double>(c.height) : 120.0;
  for (auto _ : state) {
    const auto m = ts::measure_command(
        [c, radius](const fs::path& dir, Dispatcher& d) -> std::optional<ts::PreparedCommand> {
          const fs::path path = dir / "Jupiter.ser";
          if (!ts::write_jittered_capture(path, c.width, c.height, c.channels, radius, 24)) return std::nullopt;
          auto id = ts::analysed_session(d, "analyze_video", Json{{"path", path.string()}});
          if (!id) return std::nullopt;
          return ts::PreparedCommand{"stack_video", Json{{"sessionId", *id}, {"options", nullptr}}};
        },
        {.big = true});
    report(state, m);
  }
  state.SetLabel(fmt::format("{}x{}x{}, {} disc", c.width, c.height, c.channels, large ? "large" : "small"));
}
BENCHMARK(BM_StackVideoEstimate)
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->ArgNames({"capture", "large"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nightloom
