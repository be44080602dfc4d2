// Encoding a 6000 x 4000 picture to a file on one core, conversion from
// float included: 16-bit TIFF, 16-bit PNG (fast mode) and JPEG at quality 95
// without chroma subsampling. The picture is a smooth gradient with noise,
// like a stretched astrophotograph; files go to a private temporary folder.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>

#include "engine/export/encode_image.hpp"
#include "engine/export/png_data_url.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::exporting {
namespace {

const ImageBuf& picture() {
  static const ImageBuf img = [] {
    ImageBuf p(6000, 4000, 3);
    std::uint32_t s = 12345;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t y = 0; y < p.height; ++y) {
        for (std::size_t x = 0; x < p.width; ++x) {
          s = s * 1664525u + 1013904223u;
          const float noise = (static_cast<float>(s >> 8) / 16777216.0f - 0.5f) * 0.02f;
          p.at(c, x, y) = 0.08f + 0.5f * static_cast<float>(x + y) / 10000.0f + 0.05f * c + noise;
        }
      }
    }
    return p;
  }();
  return img;
}

void encode_one_core(benchmark::State& state, ExportFormat format) {
  const ImageBuf& img = picture();
  testsupport::TempDir dir;
  const std::string path = dir.file(format == ExportFormat::jpeg ? "b.jpg" : format == ExportFormat::png ? "b.png" : "b.tif");
  EncodeOptions o;
  o.format = format;
  o.quality = 95;
  par::ThreadLimit one(1);
  for (auto _ : state) {
    auto r = encode_image(img, path, o, {});
    if (!r) state.SkipWithError(r.error().message.c_str());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(img.plane_size()));
  std::error_code ec;
  state.counters["file_MB"] = static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
}

void BM_EncodeTiff16OneCore(benchmark::State& state) { encode_one_core(state, ExportFormat::tiff); }
void BM_EncodePng16OneCore(benchmark::State& state) { encode_one_core(state, ExportFormat::png); }
void BM_EncodeJpegQ95OneCore(benchmark::State& state) { encode_one_core(state, ExportFormat::jpeg); }
BENCHMARK(BM_EncodeTiff16OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_EncodePng16OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_EncodeJpegQ95OneCore)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PngDataUrl1600(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encode_png_data_url(picture(), 1600));
}
BENCHMARK(BM_PngDataUrl1600)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
}  // namespace nightloom::exporting
