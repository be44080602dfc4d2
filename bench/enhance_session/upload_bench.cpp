// The session enhancement's answer check and the blocking part of a
// donation, network excluded.
//
// check_answer: a 2046 x 1364 canvas of a 6000 x 4000 deep-sky render, the
// answer its own picture (every check runs, then the correction and the
// after-measures on the full render); target 3 s at 8 threads.
// donate_session_job: a 9576 x 6388 RGB stack whose style is already
// rendered (preview, reduction at 1/4, FITS file and read-back); target
// 1.5 s at 8 threads and at most 200 MB above the resident size with the
// session built (peak_extra_MB; the setup's own peak is reset first).
// Run each case alone (--benchmark_filter).
#include <benchmark/benchmark.h>

#include <memory>

#include "api/upload_commands.hpp"
#include "enhance/picture_to_send.hpp"
#include "enhance/weakness_measures.hpp"
#include "enhance_session/answer_check.hpp"
#include "support/enhance_service.hpp"
#include "support/process_memory.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;

ImageBuf deep_sky(std::size_t w, std::size_t h, std::uint64_t seed) { return ts::starry_render(w, h, seed); }

void BM_CheckAnswer(benchmark::State& state) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  const ImageBuf render = deep_sky(6000, 4000, 5);
  const enhance::PictureFrame frame = enhance::frame_picture(render, 0, 0, 6000, 4000);
  const std::string png = ts::png_bytes(frame.picture);
  const enhance::BodyMetrics before = enhance::deep_sky_measures(render, nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    enhance::AnswerCheckInput in;
    in.answer.assign(png.begin(), png.end());
    in.frame = frame;
    in.render = render.clone();
    in.label = "deepsky_grain";
    in.before = before;
    in.kind = enhance::MeasureKind::deepsky;
    state.ResumeTiming();
    auto r = enhance::check_answer(std::move(in));
    benchmark::DoNotOptimize(r);
  }
  state.counters["canvas_w"] = static_cast<double>(frame.canvas_w);
}
BENCHMARK(BM_CheckAnswer)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_DonateSessionJob(benchmark::State& state) {
  par::ThreadLimit limit(static_cast<int>(state.range(0)));
  ts::TempDir dir;
  Session session;
  session.analysis.name = "bench";
  session.linear_stack = ImageBuf(9576, 6388, 3);
  for (std::size_t i = 0; i < session.linear_stack->data.size(); ++i)
    session.linear_stack->data[i] = static_cast<float>(i % 4093) / 4093.0f;
  session.render_table[Style::natural] = session.linear_stack->clone();
  SessionEntry entry(std::move(session));
  double extra = 0;
  for (auto _ : state) {
    const double base = ts::rss_mb();
    ts::reset_peak_rss();
    auto data = api::donate_session_job(entry, Style::natural, dir.path());
    extra = std::max(extra, ts::peak_rss_mb() - base);
    if (!data) state.SkipWithError(data.error().c_str());
    benchmark::DoNotOptimize(data);
  }
  state.counters["peak_extra_MB"] = extra;
}
BENCHMARK(BM_DonateSessionJob)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace nightloom
