#include "engine/restoration/network_evaluation.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <atomic>
#include <thread>

#include "engine/restoration/tiled_restoration.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"
#include "model_fixtures.hpp"

namespace nightloom::learned {
namespace {

// Plain reference, written out sample by sample. A sample starts at its
// bias and takes the input planes in order. With zero padding (the U-Net's
// layers) each kernel row inside the plane adds its products as
// (w0 a + w1 b) + w2 c, a column outside being left out; with the edge
// repeated (the chain's layers) each plane adds its nine products summed in
// the order of the weights. Products and sums are rounded one by one.
Planes reference_conv(const Planes& in, std::size_t w, std::size_t h, const Layer& l, bool zero_pad,
                      int act) {
  Planes out(l.out_channels, std::vector<float>(w * h));
  const auto W = static_cast<long>(w), H = static_cast<long>(h);
  for (std::size_t o = 0; o < l.out_channels; ++o)
    for (long y = 0; y < H; ++y)
      for (long x = 0; x < W; ++x) {
        float s = l.biases[o];
        for (std::size_t i = 0; i < l.in_channels; ++i) {
          const float* wt = &l.weights[(o * l.in_channels + i) * 9];
          const auto at = [&](long yy, long xx) { return in[i][yy * W + xx]; };
          if (zero_pad) {
            for (long ky = 0; ky < 3; ++ky) {
              const long yy = y + ky - 1;
              if (yy < 0 || yy >= H) continue;
              float row = 0.0f;
              bool first = true;
              for (long kx = 0; kx < 3; ++kx) {
                const long xx = x + kx - 1;
                if (xx < 0 || xx >= W) continue;
                const float p = wt[ky * 3 + kx] * at(yy, xx);
                row = first ? p : row + p;
                first = false;
              }
              s = s + row;
            }
          } else {
            float sum = 0.0f;
            for (long k = 0; k < 9; ++k) {
              const float p = wt[k] * at(std::clamp(y + k / 3 - 1, 0L, H - 1), std::clamp(x + k % 3 - 1, 0L, W - 1));
              sum = k == 0 ? p : sum + p;
            }
            s = s + sum;
          }
        }
        if (act == 1) s = s > 0 ? s : 0.0f;
        if (act == 2) s = s < 0 ? 0.0f : s;
        out[o][y * W + x] = s;
      }
  return out;
}

Planes reference_unet(const Model& m, const Planes& in, std::size_t w, std::size_t h) {
  auto conv = [&](const Planes& p, std::size_t cw, std::size_t ch, std::size_t l, bool relu) {
    return reference_conv(p, cw, ch, m.layers[l], true, relu ? 1 : 0);
  };
  auto cat = [](Planes a, const Planes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Planes s0 = conv(conv(in, w, h, 0, true), w, h, 1, true);
  const Planes s1 = conv(conv(*downsample2(s0, w, h), w / 2, h / 2, 2, true), w / 2, h / 2, 3, true);
  const Planes b = conv(conv(*downsample2(s1, w / 2, h / 2), w / 4, h / 4, 4, true), w / 4, h / 4, 5, true);
  const Planes d = conv(conv(cat(*upsample2(b, w / 4, h / 4), s1), w / 2, h / 2, 6, true), w / 2, h / 2, 7, true);
  const Planes net =
      conv(conv(conv(cat(*upsample2(d, w / 2, h / 2), s0), w, h, 8, true), w, h, 9, true), w, h, 10, false);
  Planes out(std::min(in.size(), net.size()), std::vector<float>(w * h));
  for (std::size_t k = 0; k < out.size(); ++k)
    for (std::size_t i = 0; i < w * h; ++i) out[k][i] = in[k][i] - net[k][i];
  return out;
}

void expect_same(const Planes& got, const Planes& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t k = 0; k < got.size(); ++k) EXPECT_TRUE(test::same_bits(got[k], want[k])) << "plane " << k;
}

Planes noise_planes(std::size_t n, std::size_t w, std::size_t h, std::uint32_t seed) {
  Planes p;
  for (std::size_t k = 0; k < n; ++k) p.push_back(test::noise_plane(w, h, seed + k));
  return p;
}

TEST(LearnedEvaluation, ConvolutionMatchesPlainReferenceOnOddSizes) {
  std::uint32_t seed = 3;
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{1, 1}, {5, 3}, {23, 9}, {33, 17}, {50, 4}}) {
    const Layer l = test::random_layer(5, 7, seed, 0.3f);
    const Planes in = noise_planes(5, w, h, 11);
    expect_same(*conv3x3(in, w, h, l, true), reference_conv(in, w, h, l, true, 1));
    expect_same(*conv3x3(in, w, h, l, false), reference_conv(in, w, h, l, true, 0));
    expect_same(*chain_conv3x3(in, w, h, l, false), reference_conv(in, w, h, l, false, 2));
  }
}

TEST(LearnedEvaluation, PaddingTapCounts) {
  Layer ones{1, 1, std::vector<float>(9, 1.0f), {0.0f}};
  const Planes in{std::vector<float>(16, 1.0f)};
  const Planes z = *conv3x3(in, 4, 4, ones, false);
  const std::vector<float> expect{4, 6, 6, 4, 6, 9, 9, 6, 6, 9, 9, 6, 4, 6, 6, 4};
  EXPECT_EQ(z[0], expect);
  EXPECT_EQ((*chain_conv3x3(in, 4, 4, ones, true))[0], std::vector<float>(16, 9.0f));
}

TEST(LearnedEvaluation, NanThroughTheReLUs) {
  Layer pass{1, 1, {0, 0, 0, 0, 1, 0, 0, 0, 0}, {0.0f}};
  // Zero weights still multiply the NaN, so its neighbours turn NaN too.
  const Planes in{{NAN, 5.0f, -1.0f, 2.0f}};
  EXPECT_EQ((*conv3x3(in, 4, 1, pass, true))[0], (std::vector<float>{0.0f, 0.0f, 0.0f, 2.0f}));
  const Planes chain = *chain_conv3x3(in, 4, 1, pass, false);
  EXPECT_TRUE(std::isnan(chain[0][0]) && std::isnan(chain[0][1]));
  EXPECT_EQ(chain[0][2], 0.0f);
  EXPECT_EQ(chain[0][3], 2.0f);
}

TEST(LearnedEvaluation, PoolingSizes) {
  const Planes in{{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}};
  const Planes d = *downsample2(in, 5, 3);
  EXPECT_EQ(d[0], (std::vector<float>{(1 + 2 + 6 + 7) * 0.25f, (3 + 4 + 8 + 9) * 0.25f}));
  const Planes u = *upsample2(Planes{{1, 2}}, 2, 1);
  EXPECT_EQ(u[0], (std::vector<float>{1, 1, 2, 2, 1, 1, 2, 2}));
}

TEST(LearnedEvaluation, UnetMatchesReferenceAndKeepsShapes) {
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{4, 4}, {28, 12}, {36, 40}}) {
    const Planes in = noise_planes(1, w, h, 5);
    const Planes got = *unet_forward(m, in, w, h);
    ASSERT_EQ(got[0].size(), w * h);
    expect_same(got, reference_unet(m, in, w, h));
  }
  // 3 planes in, 1 out: the result is input plane 0 minus the network.
  const Model m31 = test::random_model(test::small_unet_shape(3, 1));
  const Planes in3 = noise_planes(3, 8, 8, 9);
  const Planes got = *unet_forward(m31, in3, 8, 8);
  ASSERT_EQ(got.size(), 1u);
  expect_same(got, reference_unet(m31, in3, 8, 8));
}

TEST(LearnedEvaluation, ZeroLastLayerGivesInputBack) {
  Model m = test::random_model(test::small_unet_shape(1, 1));
  std::fill(m.layers[10].weights.begin(), m.layers[10].weights.end(), 0.0f);
  std::fill(m.layers[10].biases.begin(), m.layers[10].biases.end(), 0.0f);
  const Planes in = noise_planes(1, 12, 8, 2);
  EXPECT_EQ((*unet_forward(m, in, 12, 8))[0], in[0]);
}

TEST(LearnedEvaluation, MisuseIsRefusedBeforeReading) {
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  const Planes in = noise_planes(1, 8, 8, 2);
  const std::string misuse(evaluation_misuse_message);
  EXPECT_EQ(unet_forward(m, in, 6, 8).error(), misuse);   // not a multiple of 4 (and wrong length)
  EXPECT_EQ(unet_forward(m, noise_planes(2, 8, 8, 1), 8, 8).error(), misuse);
  Model short_model = m;
  short_model.layers.pop_back();
  EXPECT_EQ(unet_forward(short_model, in, 8, 8).error(), misuse);
  EXPECT_EQ(conv3x3(in, 8, 8, m.layers[1], true).error(), misuse);  // 1 plane for 4 inputs
  EXPECT_EQ(conv3x3(in, 9, 8, m.layers[0], true).error(), misuse);
}

TEST(LearnedEvaluation, ChainRunsEveryLayer) {
  const Model m = test::random_model({{1, 3}, {3, 2}, {2, 1}});
  const Planes in = noise_planes(1, 13, 7, 4);
  const Planes a = reference_conv(in, 13, 7, m.layers[0], false, 2);
  const Planes b = reference_conv(a, 13, 7, m.layers[1], false, 2);
  expect_same(*run_chain(m, in, 13, 7), reference_conv(b, 13, 7, m.layers[2], false, 0));
}

// Each kernel, forced, gives the plain reference's bits: the vector kernels
// neither fuse a multiply with its add nor change the order of the
// additions. Widths cover every block remainder of both vector widths. A
// kernel this machine lacks is reported as skipped, never passed.
class EveryKernel : public testing::TestWithParam<const char*> {
 protected:
  void TearDown() override { detail::force_kernel(std::nullopt); }
};

detail::Kernel kernel_named(std::string_view name) {
  if (name == "avx2") return detail::Kernel::avx2;
  if (name == "avx512") return detail::Kernel::avx512;
  return detail::Kernel::plain;
}

TEST_P(EveryKernel, GivesTheReferenceBits) {
  const detail::Kernel k = kernel_named(GetParam());
  if (detail::force_kernel(k) != k) GTEST_SKIP() << "this machine lacks the " << GetParam() << " kernel";
  ASSERT_EQ(detail::kernel_in_use(), k);
  const Layer l = [] {
    std::uint32_t seed = 17;
    return test::random_layer(6, 9, seed, 0.3f);
  }();
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  for (std::size_t w : {1, 9, 17, 40, 97, 113, 200}) {
    SCOPED_TRACE(testing::Message() << "width " << w);
    const std::size_t h = 5;
    const Planes in = noise_planes(6, w, h, 31);
    expect_same(*conv3x3(in, w, h, l, true), reference_conv(in, w, h, l, true, 1));
    expect_same(*chain_conv3x3(in, w, h, l, false), reference_conv(in, w, h, l, false, 2));
  }
  const Planes in = noise_planes(1, 132, 36, 5);
  expect_same(*unet_forward(m, in, 132, 36), reference_unet(m, in, 132, 36));
}

INSTANTIATE_TEST_SUITE_P(LearnedEvaluation, EveryKernel, testing::Values("plain", "avx2", "avx512"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The U-Net on its padded planes gives, bit for bit, what its own layers
// give when run one by one through the public entries (whose pooling and
// upsampling are plain loops), for each kernel the machine has and sizes
// whose half and quarter rows end inside a vector.
TEST(LearnedEvaluation, UnetEqualsItsLayersRunOneByOne) {
  struct Restore {
    ~Restore() { detail::force_kernel(std::nullopt); }
  } restore;
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  const auto layers = [&](const Planes& in, std::size_t w, std::size_t h) {
    auto conv = [&](const Planes& p, std::size_t cw, std::size_t ch, std::size_t l, bool relu) {
      return *conv3x3(p, cw, ch, m.layers[l], relu);
    };
    auto cat = [](Planes a, const Planes& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    const Planes s0 = conv(conv(in, w, h, 0, true), w, h, 1, true);
    const Planes s1 = conv(conv(*downsample2(s0, w, h), w / 2, h / 2, 2, true), w / 2, h / 2, 3, true);
    const Planes b =
        conv(conv(*downsample2(s1, w / 2, h / 2), w / 4, h / 4, 4, true), w / 4, h / 4, 5, true);
    const Planes d =
        conv(conv(cat(*upsample2(b, w / 4, h / 4), s1), w / 2, h / 2, 6, true), w / 2, h / 2, 7, true);
    const Planes net =
        conv(conv(conv(cat(*upsample2(d, w / 2, h / 2), s0), w, h, 8, true), w, h, 9, true), w, h, 10, false);
    std::vector<float> out(w * h);
    for (std::size_t i = 0; i < w * h; ++i) out[i] = in[0][i] - net[0][i];
    return out;
  };
  for (const detail::Kernel k : {detail::Kernel::plain, detail::Kernel::avx2, detail::Kernel::avx512}) {
    if (detail::force_kernel(k) != k) continue;
    for (auto [w, h] : {std::pair<std::size_t, std::size_t>{4, 4}, {68, 12}, {132, 36}, {200, 8}}) {
      const Planes in = noise_planes(1, w, h, 13);
      EXPECT_TRUE(test::same_bits((*unet_forward(m, in, w, h))[0], layers(in, w, h)))
          << "kernel " << int(k) << " size " << w << "x" << h;
    }
  }
}

// The packed model with a scratch reused across calls and sizes gives what
// the plain entry gives.
TEST(LearnedEvaluation, PackedModelAndScratchGiveTheSameResult) {
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  const auto packed = pack_unet(m);
  EvaluationScratch scratch;
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{64, 48}, {20, 8}, {64, 48}, {100, 60}}) {
    const Planes in = noise_planes(1, w, h, 3);
    const Planes a = *unet_forward(*packed, in, w, h, scratch);
    EXPECT_TRUE(test::same_bits(a[0], (*unet_forward(m, in, w, h))[0]));
  }
  Model short_model = m;
  short_model.layers.pop_back();
  EXPECT_EQ(unet_forward(*pack_unet(short_model), noise_planes(1, 8, 8, 1), 8, 8, scratch).error(),
            std::string(evaluation_misuse_message));
}

TEST(LearnedTiles, PlanAndBatch) {
  EXPECT_EQ(plan_tiles(300, 200), (std::vector<Tile>{{0, 0, 256, 200}, {256, 0, 300, 200}}));
  const auto t = plan_tiles(257, 257);
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[3], (Tile{256, 256, 257, 257}));
  constexpr std::uint64_t gib = 1ull << 30;
  EXPECT_EQ(batch_size(16 * gib, 10), 8u);
  EXPECT_EQ(batch_size(2 * gib, 10), 2u);
  EXPECT_EQ(batch_size(std::nullopt, 10), 8u);
  EXPECT_EQ(batch_size(0, 3), 3u);
  EXPECT_EQ(batch_size(16 * gib, 0), 1u);
  // Eight threads share a block; at least one block is evaluated.
  for (const auto [threads, slots] : {std::pair<std::size_t, std::size_t>{0, 1}, {1, 1}, {7, 1}, {8, 1}, {16, 2}})
    EXPECT_EQ(evaluation_slots(threads), slots) << threads;
}

TEST(LearnedTiles, SmallOrSparsePlanesComeBackAsCopies) {
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  const auto narrow = test::noise_plane(7, 100, 1);
  EXPECT_EQ(*restore_tiled(m, narrow, 7, 100), narrow);
  auto sparse = test::noise_plane(20, 20, 2);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < sparse.size(); i += 7) {
    if (kept++ >= 15) sparse[i] = NAN;
  }
  const auto r = *restore_tiled(m, sparse, 20, 20);
  for (std::size_t i = 0; i < r.size(); ++i) EXPECT_TRUE(std::memcmp(&r[i], &sparse[i], 4) == 0);
}

// The level and noise the tiling measures: the median of every 7th finite
// value and 1.4826 times the median distance from it (plus 1e-6).
std::pair<float, float> tiling_level_and_noise(const std::vector<float>& plane) {
  std::vector<float> s;
  for (std::size_t i = 0; i < plane.size(); i += 7)
    if (std::isfinite(plane[i])) s.push_back(plane[i]);
  std::sort(s.begin(), s.end());
  const float med = s[s.size() / 2];
  for (float& v : s) v = std::fabs(v - med);
  std::sort(s.begin(), s.end());
  return {med, s[s.size() / 2] * 1.4826f + 1e-6f};
}

// A plane that fits one tile: the result equals one whole-plane evaluation.
TEST(LearnedTiles, OneTileEqualsWholePlane) {
  const Model m = test::random_model(test::small_unet_shape(1, 1));
  const std::size_t w = 120, h = 96;
  auto plane = test::noise_plane(w, h, 8);
  plane[5 * w + 7] = NAN;
  for (bool asinh_domain : {false, true}) {
    const auto r = asinh_domain ? *restore_tiled_asinh(m, plane, w, h) : *restore_tiled(m, plane, w, h);
    const auto [med, noise] = tiling_level_and_noise(plane);
    Planes in{std::vector<float>(w * h)};
    for (std::size_t i = 0; i < w * h; ++i) {
      const float n = std::isfinite(plane[i]) ? (plane[i] - med) / noise : 0.0f;
      in[0][i] = asinh_domain && std::isfinite(plane[i]) ? std::asinh(n / 3.0f) : n;
    }
    const Planes whole = *unet_forward(m, in, w, h);
    for (std::size_t i = 0; i < w * h; ++i) {
      if (!std::isfinite(plane[i])) {
        EXPECT_TRUE(std::isnan(r[i]));
        continue;
      }
      const float rr = asinh_domain ? 3.0f * std::sinh(whole[0][i]) : whole[0][i];
      ASSERT_NEAR(r[i], med + noise * rr, 1e-5f) << i;
    }
  }
}

// The tiled restoration written out as its definition: 256-pixel tiles, each
// evaluated alone on its 48-pixel extended region (rounded up to a multiple
// of 4 by repeating the region's last column and row) and written back.
std::vector<float> restore_by_tiles(const Model& m, const std::vector<float>& plane, std::size_t w, std::size_t h,
                                    bool asinh_domain) {
  const auto [med, noise] = tiling_level_and_noise(plane);
  std::vector<float> out = plane;
  for (const Tile& t : plan_tiles(w, h)) {
    const std::size_t xs = t.x0 >= 48 ? t.x0 - 48 : 0, ys = t.y0 >= 48 ? t.y0 - 48 : 0;
    const std::size_t xe = std::min(w, t.x1 + 48), ye = std::min(h, t.y1 + 48);
    const std::size_t tw = (xe - xs + 3) / 4 * 4, th = (ye - ys + 3) / 4 * 4;
    Planes in{std::vector<float>(tw * th)};
    for (std::size_t v = 0; v < th; ++v)
      for (std::size_t u = 0; u < tw; ++u) {
        const float x = plane[std::min(ys + v, ye - 1) * w + std::min(xs + u, xe - 1)];
        const float n = std::isfinite(x) ? (x - med) / noise : 0.0f;
        in[0][v * tw + u] = asinh_domain && std::isfinite(x) ? std::asinh(n / 3.0f) : n;
      }
    const Planes net = *unet_forward(m, in, tw, th);
    for (std::size_t y = t.y0; y < t.y1; ++y)
      for (std::size_t x = t.x0; x < t.x1; ++x) {
        const float v = net[0][(y - ys) * tw + (x - xs)];
        const float r = asinh_domain ? 3.0f * std::sinh(v) : v;
        if (std::isfinite(r) && std::isfinite(plane[y * w + x])) out[y * w + x] = med + noise * r;
      }
  }
  return out;
}

// Evaluated in blocks of 2 x 2 tiles with their narrower margin, the result
// is the tiles' bit for bit: sizes with one block, with blocks cut at the
// picture's edges, with widths and heights that are not multiples of 4 and
// with last tiles of 1 pixel; non-finite samples included; both domains; one
// thread and all.
TEST(LearnedTiles, BlocksGiveTheTilesBits) {
  const Model m = test::random_model(test::small_unet_shape(1, 1, 3, 3, 3));
  EXPECT_EQ(plan_blocks(1030, 515), (std::vector<Tile>{{0, 0, 512, 512},
                                                       {512, 0, 1024, 512},
                                                       {1024, 0, 1030, 512},
                                                       {0, 512, 512, 515},
                                                       {512, 512, 1024, 515},
                                                       {1024, 512, 1030, 515}}));
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{300, 200}, {257, 257}, {530, 701}, {1030, 515}}) {
    auto plane = test::noise_plane(w, h, 40 + static_cast<std::uint32_t>(w));
    for (std::size_t i = 3; i < plane.size(); i += 997) plane[i] = (i % 2) ? NAN : INFINITY;
    for (bool asinh_domain : {false, true}) {
      const auto run = [&] {
        return asinh_domain ? *restore_tiled_asinh(m, plane, w, h) : *restore_tiled(m, plane, w, h);
      };
      const std::vector<float> want = restore_by_tiles(m, plane, w, h, asinh_domain);
      EXPECT_TRUE(test::same_bits(run(), want)) << w << "x" << h << " asinh " << asinh_domain;
      EXPECT_TRUE(test::same_bits(with_threads(1, run), want)) << w << "x" << h << " asinh " << asinh_domain;
    }
  }
}

// Across tiles: every written pixel matches a whole-plane evaluation when the
// network's reach (here a 2-layer receptive field per level, well under the
// 48-pixel margin) stays inside the margins; and any thread count gives the same bits.
TEST(LearnedTiles, SeamsMatchWholePlaneAndThreadCountsAgree) {
  const Model m = test::random_model(test::small_unet_shape(1, 1, 3, 3, 3));
  const std::size_t w = 300, h = 280;  // width and height multiples of 4 so the whole plane needs no padding
  const auto plane = test::noise_plane(w, h, 21);
  const auto one = with_threads(1, [&] { return *restore_tiled(m, plane, w, h); });
  const auto many = *restore_tiled(m, plane, w, h);
  EXPECT_TRUE(test::same_bits(one, many));
  std::vector<float> s;
  for (std::size_t i = 0; i < plane.size(); i += 7) s.push_back(plane[i]);
  std::sort(s.begin(), s.end());
  const float med = s[s.size() / 2];
  for (float& v : s) v = std::fabs(v - med);
  std::sort(s.begin(), s.end());
  const float noise = s[s.size() / 2] * 1.4826f + 1e-6f;
  Planes in{std::vector<float>(w * h)};
  for (std::size_t i = 0; i < w * h; ++i) in[0][i] = (plane[i] - med) / noise;
  const Planes whole = *unet_forward(m, in, w, h);
  for (std::size_t i = 0; i < w * h; ++i) ASSERT_NEAR(many[i], med + noise * whole[0][i], 1e-5f) << i;
}

// The progress hook hears the share of tiles written back, batch by batch,
// rising to exactly 1, on the calling thread; the result is the same with
// and without it, at one thread (a tile per batch) and at many.
TEST(LearnedTiles, ProgressRisesByBlocksToOneWithoutChangingTheResult) {
  const Model m = test::random_model(test::small_unet_shape(1, 1, 3, 3, 3));
  const std::size_t w = 1100, h = 600;  // 3 x 2 blocks
  const auto plane = test::noise_plane(w, h, 33);
  const std::size_t blocks = plan_blocks(w, h).size();
  ASSERT_EQ(blocks, 6u);
  for (const int threads : {1, 8}) {
    for (const bool asinh_domain : {false, true}) {
      std::vector<float> heard;
      std::atomic<int> inside{0};
      bool overlapped = false;
      const TileProgress hook = [&](float f) {
        overlapped = overlapped || inside.fetch_add(1) != 0;
        heard.push_back(f);
        inside.fetch_sub(1);
      };
      const auto run = [&](const TileProgress& progress) {
        return with_threads(threads, [&] {
          return asinh_domain ? *restore_tiled_asinh(m, plane, w, h, progress) : *restore_tiled(m, plane, w, h, progress);
        });
      };
      const auto with_hook = run(hook);
      EXPECT_TRUE(test::same_bits(with_hook, run({}))) << threads << asinh_domain;
      EXPECT_FALSE(overlapped) << "one call at a time";
      // One report per block, each a further sixth.
      ASSERT_EQ(heard.size(), blocks);
      for (std::size_t i = 0; i < blocks; ++i) EXPECT_FLOAT_EQ(heard[i], static_cast<float>(i + 1) / 6.0f) << i;
    }
  }
}

}  // namespace
}  // namespace nightloom::learned
