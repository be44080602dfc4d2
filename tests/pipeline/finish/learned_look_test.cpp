// The deep-sky looks with and without the general U-Net, on a synthetic
// noisy master whose stars are known: the learned look must leave at most
// half the sky noise of the unlearned look and keep at least 90 % of what
// the unlearned look shows of the known faint stars above their local sky.
// Runs when the build packs the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "engine/restoration/packed_models.hpp"
#include "pipeline/finish/finish_style.hpp"
#include "support/rng.hpp"
#include "pipeline/finish_test_env.hpp"

namespace nightloom {
namespace {

using finish_test::ScopedEnv;

constexpr std::size_t side = 512, cell = 32;
constexpr double sky = 0.02, noise = 0.001, fwhm = 3.0;

struct Star {
  double x, y, peak;
  bool faint;
};

struct Master {
  ImageBuf picture;
  std::vector<Star> stars;
};

// One star at most per 32 x 32 cell, away from the cell's edges, so that
// every star is isolated: bright ones (20-600 sigma at the peak) and faint
// ones (5-10 sigma), on a flat sky with white noise, three equal channels.
Master make_master(std::uint64_t seed) {
  testsupport::Rng rng(seed);
  Master m{ImageBuf(side, side, 3), {}};
  for (std::size_t cy = 0; cy < side / cell; ++cy) {
    for (std::size_t cx = 0; cx < side / cell; ++cx) {
      const double pick = rng.uniform();
      const double x = static_cast<double>(cx * cell) + rng.uniform(10, 22);
      const double y = static_cast<double>(cy * cell) + rng.uniform(10, 22);
      if (pick < 0.3) m.stars.push_back({x, y, noise * rng.uniform(20, 600), false});
      else if (pick < 0.55) m.stars.push_back({x, y, noise * rng.uniform(5, 10), true});
    }
  }
  const double s = fwhm / 2.3548;
  std::vector<float> light(side * side, 0.0f);
  for (const Star& st : m.stars) {
    const auto x0 = static_cast<std::ptrdiff_t>(st.x) - 8, y0 = static_cast<std::ptrdiff_t>(st.y) - 8;
    for (std::ptrdiff_t y = y0; y <= y0 + 16; ++y) {
      for (std::ptrdiff_t x = x0; x <= x0 + 16; ++x) {
        const double d2 = (static_cast<double>(x) - st.x) * (static_cast<double>(x) - st.x) +
                          (static_cast<double>(y) - st.y) * (static_cast<double>(y) - st.y);
        light[static_cast<std::size_t>(y) * side + static_cast<std::size_t>(x)] +=
            static_cast<float>(st.peak * std::exp(-d2 / (2 * s * s)));
      }
    }
  }
  for (std::size_t i = 0; i < side * side; ++i) {
    const auto v = static_cast<float>(sky + rng.normal(0.0, noise)) + light[i];
    for (std::size_t c = 0; c < 3; ++c) m.picture.data[c * side * side + i] = v;
  }
  return m;
}

double median(std::vector<double> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Green plane of the finished picture at (x, y).
float at(const ImageBuf& p, std::size_t x, std::size_t y) { return p.data[side * side + y * side + x]; }

// Robust noise (1.4826 MAD) over the pixels at least 10 px from every star.
double sky_noise(const ImageBuf& p, const std::vector<Star>& stars) {
  std::vector<double> v;
  for (std::size_t y = 4; y < side - 4; y += 2) {
    for (std::size_t x = 4; x < side - 4; x += 2) {
      const bool clear = std::none_of(stars.begin(), stars.end(), [&](const Star& s) {
        return std::hypot(static_cast<double>(x) - s.x, static_cast<double>(y) - s.y) < 10;
      });
      if (clear) v.push_back(at(p, x, y));
    }
  }
  const double m = median(v);
  for (double& d : v) d = std::fabs(d - m);
  return 1.4826 * median(std::move(v));
}

// Summed over the faint stars: the 3x3 core mean above the median of a ring
// 6-9 px out.
double faint_contrast(const ImageBuf& p, const std::vector<Star>& stars) {
  double sum = 0;
  for (const Star& s : stars) {
    if (!s.faint) continue;
    const auto cx = static_cast<std::ptrdiff_t>(std::lround(s.x)), cy = static_cast<std::ptrdiff_t>(std::lround(s.y));
    double core = 0;
    std::vector<double> ring;
    for (std::ptrdiff_t dy = -9; dy <= 9; ++dy) {
      for (std::ptrdiff_t dx = -9; dx <= 9; ++dx) {
        const auto x = static_cast<std::size_t>(cx + dx), y = static_cast<std::size_t>(cy + dy);
        const double r = std::hypot(static_cast<double>(dx), static_cast<double>(dy));
        if (std::abs(dx) <= 1 && std::abs(dy) <= 1) core += at(p, x, y);
        else if (r >= 6 && r <= 9) ring.push_back(at(p, x, y));
      }
    }
    sum += core / 9 - median(std::move(ring));
  }
  return sum;
}

TEST(LearnedLook, HalvesTheSkyNoiseAndKeepsTheFaintStars) {
  if (learned::packed_model(learned::PackedModel::unet).empty())
    GTEST_SKIP() << "no general U-Net is packed in this build (data/models/unet.nlun)";
  const ScopedEnv no_override("NIGHTLOOM_UNET_MODEL", nullptr);
  const ScopedEnv not_off("NIGHTLOOM_LEARNED_OFF", nullptr);
  const Master m = make_master(4101);
  for (const Style style : {Style::natural, Style::enhanced, Style::dramatic}) {
    SCOPED_TRACE(std::string(style_name(style)));
    const auto render = [&](bool learned) {
      return pipeline::finish_style(m.picture, TargetKind::nebula, style, Adjustments{}, ColorAdjustments{}, {0, 0},
                                    std::nullopt, {}, 0, learned)
          .picture;
    };
    const ImageBuf learned = render(true), plain = render(false);
    const double noise_learned = sky_noise(learned, m.stars), noise_plain = sky_noise(plain, m.stars);
    const double faint_learned = faint_contrast(learned, m.stars), faint_plain = faint_contrast(plain, m.stars);
    RecordProperty(std::string(style_name(style)) + "_sky_noise_ratio", std::to_string(noise_learned / noise_plain));
    RecordProperty(std::string(style_name(style)) + "_faint_kept", std::to_string(faint_learned / faint_plain));
    EXPECT_GT(noise_plain, 0.0);
    EXPECT_LE(noise_learned, 0.5 * noise_plain);
    ASSERT_GT(faint_plain, 0.0);
    EXPECT_GE(faint_learned, 0.9 * faint_plain);
  }
}

}  // namespace
}  // namespace nightloom
