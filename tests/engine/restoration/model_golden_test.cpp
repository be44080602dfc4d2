// Golden pairs: a model file and a 64x64 input with the output the training
// tools' torch mirror computed for it (the "NLGD" layout: magic, u32 input
// planes, u32 output planes, u32 width, u32 height, input then output planes
// as little-endian f32). The program's evaluation must agree within 1e-4 of
// the largest |output|.
//
// - Every model file in data/models/ ships with <stem>.golden.bin and is
//   checked here, and its bytes must be the ones packed into the program.
// - NIGHTLOOM_GOLDEN_DIR names a folder of such pairs that the tools wrote
//   with seeded random weights (the cross-check run by the tools' CTest
//   entry); without it that case is skipped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/restoration/model_files.hpp"
#include "engine/restoration/network_evaluation.hpp"
#include "engine/restoration/packed_models.hpp"

namespace nightloom::learned {
namespace {

namespace fs = std::filesystem;

struct Golden {
  std::uint32_t in_planes = 0, out_planes = 0, width = 0, height = 0;
  Planes input, output;
};

std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::expected<Golden, std::string> parse_golden(std::span<const std::uint8_t> b) {
  if (b.size() < 20 || std::memcmp(b.data(), "NLGD", 4) != 0) return std::unexpected("not a golden pair");
  Golden g{u32_at(b, 4), u32_at(b, 8), u32_at(b, 12), u32_at(b, 16), {}, {}};
  const std::size_t n = std::size_t{g.width} * g.height;
  if (g.in_planes == 0 || g.out_planes == 0 || g.in_planes > 256 || g.out_planes > 256 || n == 0 ||
      n > 4096 * 4096 || b.size() != 20 + 4 * n * (g.in_planes + g.out_planes)) {
    return std::unexpected("a golden pair of the wrong size");
  }
  std::size_t at = 20;
  auto take = [&](std::uint32_t count) {
    Planes p(count, std::vector<float>(n));
    for (auto& plane : p) {
      std::memcpy(plane.data(), b.data() + at, n * 4);
      at += n * 4;
    }
    return p;
  };
  g.input = take(g.in_planes);
  g.output = take(g.out_planes);
  return g;
}

// The largest |program - golden| over the largest |golden|, or the reason
// the pair could not be evaluated.
std::expected<double, std::string> golden_error(std::span<const std::uint8_t> model_bytes,
                                                std::span<const std::uint8_t> golden_bytes) {
  auto g = parse_golden(golden_bytes);
  if (!g) return std::unexpected(g.error());
  Evaluated got = std::unexpected(std::string("unknown model format"));
  if (model_bytes.size() >= 4 && std::memcmp(model_bytes.data(), "NLDN", 4) == 0) {
    auto m = load_denoiser(model_bytes);
    if (!m) return std::unexpected(m.error());
    got = run_chain(*m, g->input, g->width, g->height);
  } else {
    auto m = parse_unet(model_bytes, g->in_planes, g->out_planes);
    if (!m) return std::unexpected(m.error());
    got = unet_forward(*m, g->input, g->width, g->height);
  }
  if (!got) return std::unexpected(got.error());
  if (got->size() != g->output.size()) return std::unexpected("the model gives another plane count");
  double peak = 0, worst = 0;
  for (std::size_t k = 0; k < got->size(); ++k) {
    for (std::size_t i = 0; i < g->output[k].size(); ++i) {
      const double want = g->output[k][i];
      peak = std::max(peak, std::abs(want));
      const double d = std::abs(double((*got)[k][i]) - want);
      worst = std::isnan(d) ? INFINITY : std::max(worst, d);
    }
  }
  return peak > 0 ? worst / peak : worst;
}

std::vector<std::uint8_t> read_all(const fs::path& p) {
  auto bytes = read_file_bytes(p.string());
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

// Checks every model file of `dir` that has a golden pair; a model without
// one fails when `pair_required`. Returns how many were checked.
int check_folder(const fs::path& dir, bool pair_required) {
  int checked = 0;
  if (!fs::is_directory(dir)) return 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path p = entry.path();
    if (p.extension() != ".nlun" && p.extension() != ".nldn") continue;
    fs::path pair = p;
    pair.replace_extension(".golden.bin");
    if (!fs::exists(pair)) {
      if (pair_required) ADD_FAILURE() << p << " has no golden pair " << pair.filename();
      continue;
    }
    const auto err = golden_error(read_all(p), read_all(pair));
    if (!err) {
      ADD_FAILURE() << p << ": " << err.error();
      continue;
    }
    EXPECT_LE(*err, 1e-4) << p;
    std::printf("golden %s: max error %.3g of max |output|\n", p.filename().c_str(), *err);
    ++checked;
  }
  return checked;
}

struct SlotFile {
  PackedModel slot;
  const char* file;
};
constexpr SlotFile slot_files[] = {{PackedModel::denoise, "denoise.nldn"},
                                   {PackedModel::unet, "unet.nlun"},
                                   {PackedModel::single_frame, "single_frame.nlun"},
                                   {PackedModel::deblur, "deblur.nlun"},
                                   {PackedModel::deblur_small, "deblur_small.nlun"},
                                   {PackedModel::phone_planet, "phone_planet.nlun"}};

TEST(ModelGolden, EveryShippedModelMatchesItsGoldenPairAndIsThePackedOne) {
  const char* src = std::getenv("NIGHTLOOM_SOURCE_DIR");
  if (src == nullptr) GTEST_SKIP() << "NIGHTLOOM_SOURCE_DIR is not set";
  const fs::path dir = fs::path(src) / "data" / "models";
  int present = 0;
  for (const SlotFile& s : slot_files) {
    const fs::path p = dir / s.file;
    const auto packed = packed_model(s.slot);
    if (!fs::exists(p)) {
      EXPECT_TRUE(packed.empty()) << s.file << " is packed but not in data/models";
      continue;
    }
    ++present;
    const auto bytes = read_all(p);
    EXPECT_EQ(bytes.size(), packed_model_size(s.slot)) << s.file;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), packed.begin(), packed.end()))
        << s.file << " differs from the packed image";
    std::vector<std::uint8_t> body = bytes;  // both formats share the body after the magic
    if (body.size() >= 4) std::memcpy(body.data(), "NLDN", 4);
    const auto model = parse_model(body);
    ASSERT_TRUE(model.has_value()) << s.file << ": " << model.error();
    const auto shape = packed_model_shape(s.slot);
    ASSERT_EQ(model->layers.size(), shape.size()) << s.file;
    for (std::size_t l = 0; l < shape.size(); ++l) {
      EXPECT_EQ(model->layers[l].in_channels, shape[l][0]) << s.file << " layer " << l;
      EXPECT_EQ(model->layers[l].out_channels, shape[l][1]) << s.file << " layer " << l;
    }
  }
  const int checked = check_folder(dir, true);
  EXPECT_EQ(checked, present);
  if (present == 0) GTEST_SKIP() << "no model files in data/models";
}

TEST(ModelGolden, ToolsCrossCheckFolder) {
  const char* dir = std::getenv("NIGHTLOOM_GOLDEN_DIR");
  if (dir == nullptr) GTEST_SKIP() << "NIGHTLOOM_GOLDEN_DIR is not set";
  EXPECT_GT(check_folder(dir, true), 0) << "no golden pairs in " << dir;
}

// The checker itself: a pair made by the program's own evaluation passes,
// the same pair with one output sample moved by 1e-3 of the peak fails.
TEST(ModelGolden, CheckerSeesAnOffSample) {
  Model m;
  std::uint32_t seed = 7;
  auto next = [&] {
    seed = seed * 1664525u + 1013904223u;
    return (float((seed >> 8) & 0xffff) / 65535.0f - 0.5f) * 0.4f;
  };
  for (auto [i, o] : std::initializer_list<std::pair<std::uint32_t, std::uint32_t>>{{1, 4}, {4, 4}, {4, 1}}) {
    Layer l{i, o, std::vector<float>(i * o * 9), std::vector<float>(o)};
    for (float& w : l.weights) w = next();
    for (float& b : l.biases) b = next();
    m.layers.push_back(l);
  }
  const std::uint32_t w = 8, h = 8;
  Planes in(1, std::vector<float>(w * h));
  for (float& v : in[0]) v = next() * 10;
  const Planes out = *run_chain(m, in, w, h);
  auto golden = [&](const Planes& o) {
    std::vector<std::uint8_t> b(20);
    std::memcpy(b.data(), "NLGD", 4);
    const std::uint32_t head[] = {1, 1, w, h};
    std::memcpy(b.data() + 4, head, 16);
    for (const Planes* p : std::initializer_list<const Planes*>{&in, &o}) {
      const auto* raw = reinterpret_cast<const std::uint8_t*>((*p)[0].data());
      b.insert(b.end(), raw, raw + w * h * 4);
    }
    return b;
  };
  const auto model_bytes = write_model(m, "NLDN");
  EXPECT_EQ(golden_error(model_bytes, golden(out)), 0.0);
  Planes off = out;
  float peak = 0;
  for (float v : out[0]) peak = std::max(peak, std::abs(v));
  off[0][27] += 1e-3f * peak;
  const auto err = golden_error(model_bytes, golden(off));
  ASSERT_TRUE(err.has_value());
  EXPECT_GT(*err, 1e-4);
  auto cut = golden(out);
  cut.pop_back();
  EXPECT_EQ(golden_error(model_bytes, cut), std::unexpected(std::string("a golden pair of the wrong size")));
}

}  // namespace
}  // namespace nightloom::learned
