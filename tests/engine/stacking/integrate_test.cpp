#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/cache_fixture.hpp"
#include "support/rng.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "engine/stacking/integrate.hpp"
#include "util/parallel.hpp"

namespace nightloom::stack {
namespace {

using testsupport::TempDir;
using testing::make_cache;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

CombineParams params_for(std::uint8_t method) {
  CombineParams p;
  p.method = method;
  return p;
}

// The noise-free truth of every frame: a star field on a sky with a
// gradient, per plane a little brighter.
ImageBuf truth_image(std::size_t w, std::size_t h, std::size_t c) {
  testsupport::RandomStarOptions stars;
  stars.count = w * h / 300;
  stars.width = w;
  stars.height = h;
  stars.flux_min = 0.05;
  stars.flux_max = 10.0;  // peaks stay below the cache's top value of 4
  stars.fwhm_px = 2.5;
  ImageBuf image = testsupport::render_star_field(w, h, testsupport::random_stars(stars, 77), {}, c).image;
  testsupport::add_sky(image, testsupport::Sky{0.1, 2e-4, -1e-4, 0.05});
  for (std::size_t ch = 1; ch < c; ++ch) {
    for (float& v : image.plane_mut(ch)) v += 0.02f * static_cast<float>(ch);
  }
  return image;
}

// A trail across frame i, in a different place for each frame.
testsupport::Trail trail_of(std::size_t w, std::size_t i) {
  const double y0 = 3.0 + 7.0 * static_cast<double>(i % 5);
  return testsupport::Trail{0.0, y0, static_cast<double>(w), y0 + 0.4 * static_cast<double>(w), 2.0, 0.3};
}

// Frame i: truth + Gaussian noise; frames in `trailed` carry a trail.
ImageBuf synthetic_frame(const ImageBuf& truth, std::size_t i, float sigma,
                         const std::vector<std::size_t>& trailed = {}) {
  ImageBuf image = truth.clone();
  testsupport::add_gaussian_noise(image, sigma, 1000 + i);
  if (std::find(trailed.begin(), trailed.end(), i) != trailed.end()) {
    testsupport::add_trail(image, trail_of(image.width, i));
  }
  return image;
}

ProcessingCache cache_of(const std::filesystem::path& folder, std::size_t frames, std::size_t w, std::size_t h,
                         std::size_t c, float sigma, const std::vector<std::size_t>& trailed = {}) {
  auto cache = make_cache(folder, w, h, c);
  const ImageBuf truth = truth_image(w, h, c);
  for (std::size_t i = 0; i < frames; ++i) {
    const auto r = cache_write_frame(cache, synthetic_frame(truth, i, sigma, trailed), 0.0f, 1.0f, 1.0f);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
  }
  return cache;
}

Result<IntegrationResult> integrate(const ProcessingCache& cache, std::uint8_t method) {
  StepContext ctx;
  return integrate_cached(cache, params_for(method), ctx);
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(IntegrateCached, SigmaClipRemovesTrailsAndMatchesTheTruth) {
  constexpr std::size_t w = 96, h = 64, frames = 20;
  constexpr float sigma = 0.005f;
  const std::vector<std::size_t> trailed = {3, 8, 16};
  TempDir folder;
  const auto cache = cache_of(folder.path(), frames, w, h, 1, sigma, trailed);

  const auto clipped = integrate(cache, method_sigma_clip);
  ASSERT_TRUE(clipped);
  const auto averaged = integrate(cache, method_average);
  ASSERT_TRUE(averaged);

  const ImageBuf truth = truth_image(w, h, 1);
  ImageBuf trail_mask(w, h, 1);
  for (std::size_t i : trailed) testsupport::add_trail(trail_mask, trail_of(w, i));

  const float tolerance = 3.0f * sigma / std::sqrt(static_cast<float>(frames));
  std::size_t beyond = 0;
  std::size_t trail_pixels = 0;
  float worst_trail = 0.0f;
  float worst_trail_average = 0.0f;
  for (std::size_t p = 0; p < w * h; ++p) {
    const float t = truth.data[p];
    const float e = clipped->image[p] - t;
    if (std::fabs(e) > tolerance) ++beyond;
    if (trail_mask.data[p] > 0.25f) {  // mostly covered by a trail
      ++trail_pixels;
      worst_trail = std::max(worst_trail, std::fabs(e));
      worst_trail_average = std::max(worst_trail_average, averaged->image[p] - t);
    }
  }
  ASSERT_GT(trail_pixels, 300u);
  // Gaussian noise leaves 0.27 % of pixels beyond 3 sigma; allow for clipping's small loss of efficiency.
  EXPECT_LT(beyond, w * h / 100) << beyond;
  EXPECT_LT(worst_trail, 1.5f * tolerance);
  // The plain mean keeps a twentieth of the trail: far beyond the noise.
  EXPECT_GT(worst_trail_average, 0.3f / 20.0f - tolerance);

  EXPECT_EQ(clipped->frames, frames);
  EXPECT_EQ(clipped->method, method_sigma_clip);
  EXPECT_GT(clipped->rejected_fraction, 0.0f);
  EXPECT_LT(clipped->rejected_fraction, 0.05f);
  EXPECT_EQ(averaged->rejected_fraction, 0.0f);
  EXPECT_EQ(clipped->low_coverage_share, 0.0f);
}

TEST(IntegrateCached, EveryMethodIsBitIdenticalAtOneAndEightThreads) {
  TempDir folder;
  // 70 rows of 3 channels: bands of 64 and 6 rows.
  const auto cache = cache_of(folder.path(), 9, 40, 70, 3, 0.01f, {2, 6});
  for (std::uint8_t method = 0; method <= 4; ++method) {
    Result<IntegrationResult> one;
    {
      par::ThreadLimit limit(1);
      one = integrate(cache, method);
    }
    Result<IntegrationResult> many;
    {
      par::ThreadLimit limit(8);
      many = integrate(cache, method);
    }
    ASSERT_TRUE(one && many);
    EXPECT_TRUE(same_bits(one->image, many->image)) << int(method);
    EXPECT_EQ(one->rejected_fraction, many->rejected_fraction);
    EXPECT_EQ(one->low_coverage_mask, many->low_coverage_mask);
  }
}

TEST(IntegrateCached, RejectedShareAndCoverageMask) {
  TempDir folder;
  // Five frames of 4 x 1 pixels, two channels. Channel 0 pixel by pixel:
  // 0: six-sample-style outlier column; 1: 2 of 5 finite; 2: 3 of 5; 3: none.
  auto cache = make_cache(folder.path(), 4, 1, 2);
  const float column0[] = {1.0f, 1.01f, 0.99f, 1.005f, 3.0f};
  for (std::size_t i = 0; i < 5; ++i) {
    ImageBuf f(4, 1, 2);
    f.at(0, 0, 0) = column0[i];
    f.at(0, 1, 0) = i < 2 ? 0.5f : nan_f;
    f.at(0, 2, 0) = i < 3 ? 0.5f : nan_f;
    f.at(0, 3, 0) = nan_f;
    for (std::size_t x = 0; x < 4; ++x) f.at(1, x, 0) = i == 0 ? 0.25f : nan_f;  // never marks
    ASSERT_TRUE(cache_write_frame(cache, f, 0.0f, 1.0f, 1.0f));
  }
  const auto r = integrate(cache, method_linear_fit_clip);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->low_coverage_mask, (std::vector<std::uint8_t>{0, 1, 0, 1}));
  EXPECT_EQ(r->low_coverage_share, 0.5f);
  EXPECT_EQ(r->image[3], 0.0f);
  EXPECT_NEAR(r->image[4], 0.25f, 1e-4f);
  // Five samples: linear fit clipping keeps all, so nothing is rejected.
  EXPECT_EQ(r->rejected_fraction, 0.0f);

  // With four frames, 2 finite samples are not fewer than half.
  auto four = make_cache(folder.path() / "four", 1, 1, 1);
  std::filesystem::create_directory(four.folder);
  for (std::size_t i = 0; i < 4; ++i) {
    ImageBuf f(1, 1, 1);
    f.data[0] = i < 2 ? 0.5f : nan_f;
    ASSERT_TRUE(cache_write_frame(four, f, 0.0f, 1.0f, 1.0f));
  }
  const auto r4 = integrate(four, method_average);
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->low_coverage_mask, std::vector<std::uint8_t>{0});
}

TEST(IntegrateCached, RejectedFractionCountsClippedSamples) {
  TempDir folder;
  // Six frames; at every pixel one far sample among five close ones: 1/6 rejected.
  auto cache = make_cache(folder.path(), 3, 2, 1);
  const float values[] = {1.0f, 1.01f, 0.99f, 1.005f, 0.995f, 3.0f};
  for (float v : values) {
    ImageBuf f(3, 2, 1);
    std::fill(f.data.begin(), f.data.end(), v);
    ASSERT_TRUE(cache_write_frame(cache, f, 0.0f, 1.0f, 1.0f));
  }
  const auto r = integrate(cache, method_sigma_clip);
  ASSERT_TRUE(r);
  EXPECT_FLOAT_EQ(r->rejected_fraction, 1.0f / 6.0f);
  for (float v : r->image) EXPECT_NEAR(v, 1.0f, 1e-3f);

  // No finite sample anywhere: nothing rejected.
  auto empty = make_cache(folder.path() / "nan", 2, 2, 1);
  std::filesystem::create_directory(empty.folder);
  for (int i = 0; i < 3; ++i) {
    ImageBuf f(2, 2, 1);
    std::fill(f.data.begin(), f.data.end(), nan_f);
    ASSERT_TRUE(cache_write_frame(empty, f, 0.0f, 1.0f, 1.0f));
  }
  const auto none = integrate(empty, method_sigma_clip);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rejected_fraction, 0.0f);
  EXPECT_EQ(none->low_coverage_share, 1.0f);
  for (float v : none->image) EXPECT_EQ(v, 0.0f);
}

// A faint trail through a colour camera: in each colour the crossed frame's
// sample stands 2.8 sigmas up, inside every colour's own window, but the
// colours' noise is their own, so on the luminance it stands far out. The
// clipping methods leave it out of every colour, and count it as rejected;
// the plain mean keeps it.
TEST(IntegrateCached, AColourSampleOutOnTheLuminanceLeavesEveryColour) {
  TempDir folder;
  constexpr std::size_t frames = 15, crossed = 7, w = 4, channels = 3;
  constexpr float sigma = 0.01f;
  testsupport::Rng rng(5);
  std::vector<std::vector<float>> columns(channels, std::vector<float>(frames));
  for (std::size_t c = 0; c < channels; ++c) {
    for (std::size_t i = 0; i < frames; ++i) {
      columns[c][i] = 1.0f + sigma * std::clamp(static_cast<float>(rng.normal()), -1.5f, 1.5f);
    }
    columns[c][crossed] = 1.0f + 2.8f * sigma;
  }
  // Each colour on its own keeps the crossed sample.
  for (std::size_t c = 0; c < channels; ++c) {
    std::vector<float> v = columns[c], weights(frames, 1.0f);
    ASSERT_EQ(combine_samples(v, weights, params_for(method_sigma_clip)).first, frames);
  }
  // ... and the luminance, the colours' mean, leaves it out.
  {
    std::vector<float> luminance(frames), weights(frames, 1.0f);
    for (std::size_t i = 0; i < frames; ++i) {
      luminance[i] = (columns[0][i] + columns[1][i] + columns[2][i]) / 3.0f;
    }
    ASSERT_EQ(combine_samples(luminance, weights, params_for(method_sigma_clip)).first, frames - 1);
  }
  auto cache = make_cache(folder.path(), w, 1, channels);
  for (std::size_t i = 0; i < frames; ++i) {
    ImageBuf f(w, 1, channels);
    for (std::size_t c = 0; c < channels; ++c) {
      for (std::size_t x = 0; x < w; ++x) f.at(c, x, 0) = columns[c][i];
    }
    ASSERT_TRUE(cache_write_frame(cache, f, 0.0f, 1.0f, 1.0f));
  }
  for (const std::uint8_t method :
       {method_sigma_clip, method_winsorized_sigma_clip, method_linear_fit_clip}) {
    const auto r = integrate(cache, method);
    ASSERT_TRUE(r);
    for (std::size_t c = 0; c < channels; ++c) {
      double rest = 0.0;
      for (std::size_t i = 0; i < frames; ++i) {
        if (i != crossed) rest += cache.weights[i] * static_cast<double>(columns[c][i]);
      }
      double weight = 0.0;
      for (std::size_t i = 0; i < frames; ++i) weight += i != crossed ? cache.weights[i] : 0.0f;
      for (std::size_t x = 0; x < w; ++x) {
        // The cache keeps samples to 16 bits over its range.
        EXPECT_NEAR(r->image[c * w + x], rest / weight, 1e-4) << int(method) << " colour " << c;
      }
    }
    EXPECT_GE(r->rejected_fraction, 1.0f / static_cast<float>(frames)) << int(method);
    EXPECT_EQ(r->low_coverage_share, 0.0f);
  }
  const auto averaged = integrate(cache, method_average);
  ASSERT_TRUE(averaged);
  EXPECT_GT(averaged->image[0], 1.0f + 2.8f * sigma / static_cast<float>(frames) / 2.0f);
  EXPECT_EQ(averaged->rejected_fraction, 0.0f);
}

TEST(IntegrateCached, ProgressPerBandAndCancellationAfterOneBand) {
  TempDir folder;
  // 40 rows in bands of 32: two bands per channel, four in all.
  const auto cache = cache_of(folder.path(), 3, 10, 40, 2, 0.01f);
  std::vector<float> seen;
  StepContext ctx;
  ctx.progress = [&](float f) {
    seen.push_back(f);
    return true;
  };
  ASSERT_TRUE(integrate_cached(cache, params_for(method_median), ctx));
  EXPECT_EQ(seen, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));

  // Ten rows are one band of ten rows per channel.
  std::filesystem::create_directory(folder.path() / "ten");
  const auto ten = cache_of(folder.path() / "ten", 3, 10, 10, 2, 0.01f);
  seen.clear();
  const auto ten_rows = integrate_cached(ten, params_for(method_median), ctx);
  ASSERT_TRUE(ten_rows);
  EXPECT_EQ(seen, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(ten_rows->image.size(), 10u * 10u * 2u);

  std::atomic<bool> cancel{false};
  int calls = 0;
  StepContext cancelling;
  cancelling.cancel_flag = &cancel;
  cancelling.progress = [&](float) {
    ++calls;
    cancel = true;
    return true;
  };
  const auto r = integrate_cached(cache, params_for(method_median), cancelling);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_EQ(r.error().message, "cancelled");
  EXPECT_EQ(calls, 1);
}

TEST(IntegrateCached, FailuresComeBackUnchanged) {
  ProcessingCache none;
  StepContext ctx;
  const auto r = integrate_cached(none, CombineParams{}, ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no frames to integrate");
  EXPECT_EQ(r.error().kind, FailureKind::BadInput);

  TempDir folder;
  auto cache = cache_of(folder.path(), 4, 8, 8, 1, 0.01f);
  {
    auto bytes = testing::read_bytes(cache.frame_files[2]);
    bytes[0] = 'X';
    std::filesystem::remove(cache.frame_files[2]);
    testing::write_bytes(cache.frame_files[2], bytes);
  }
  const auto bad = integrate_cached(cache, CombineParams{}, ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "processing cache: not a cache file");

  std::filesystem::remove(cache.frame_files[2]);
  const auto missing = integrate_cached(cache, CombineParams{}, ctx);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("frame_00002.nlc"), std::string::npos);
}

TEST(IntegrateCached, TheLowestDamagedFrameIsReportedAtAnyThreadCount) {
  TempDir folder;
  auto cache = cache_of(folder.path(), 24, 8, 8, 1, 0.01f);
  // Frame 9 is not a cache file; frame 17 ends early. Whichever read fails
  // first, frame 9's sentence is the one reported.
  {
    auto bytes = testing::read_bytes(cache.frame_files[9]);
    bytes[0] = 'X';
    testing::write_bytes(cache.frame_files[9], bytes);
    auto cut = testing::read_bytes(cache.frame_files[17]);
    cut.resize(20);
    testing::write_bytes(cache.frame_files[17], cut);
  }
  for (const int threads : {1, 2, 8}) {
    par::ThreadLimit limit(threads);
    for (int run = 0; run < 40; ++run) {
      StepContext ctx;
      const auto r = integrate_cached(cache, CombineParams{}, ctx);
      ASSERT_FALSE(r);
      ASSERT_EQ(r.error().message, "processing cache: not a cache file")
          << threads << " threads, run " << run;
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// Bytes held by the allocator (small and mapped blocks, every arena).
std::size_t heap_in_use() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

TEST(IntegrateCached, WorkingBuffersAreFreedWhenTheIntegrationEnds) {
  TempDir small_folder, large_folder;
  const auto small = cache_of(small_folder.path(), 3, 16, 16, 1, 0.01f);
  const auto large = cache_of(large_folder.path(), 40, 1024, 48, 1, 0.01f);
  par::ThreadLimit one(1);
  {
    // Warms up what lives for the process (the pool, the decode table).
    const auto warm = integrate(small, 0);
    ASSERT_TRUE(warm);
  }
  const std::size_t before = heap_in_use();
  {
    const auto r = integrate(large, 0);
    ASSERT_TRUE(r) << r.error().message;
  }
  const std::size_t after = heap_in_use();
  // Per task the combination alone holds 40 frames x 2048 positions of
  // floats (320 KiB) and the reader a strip of codes; nothing may stay.
  EXPECT_LT(after, before + (64u << 10)) << "before " << before << ", after " << after;
}
#endif

TEST(IntegrateCached, BandRowsAndDescriptorBudget) {
  EXPECT_EQ(integration_band_rows(5, 100, 10), 10u);
  EXPECT_EQ(integration_band_rows(5, 100, 16), 16u);
  EXPECT_EQ(integration_band_rows(2000, 6000, 4000), 16u);
  EXPECT_EQ(integration_band_rows(1, 100, 5000), 512u);
  EXPECT_EQ(integration_band_rows(10, 1000, 4000), 512u);  // 6710 rows fit: capped at 512
  EXPECT_EQ(integration_band_rows(50, 6000, 4000), 208u);  // 223 rows fit: rounded down to 16s
  EXPECT_EQ(integration_band_rows(3, 10, 40), 32u);

  EXPECT_EQ(descriptor_budget_for(std::nullopt), 128u);
  EXPECT_EQ(descriptor_budget_for(64), 128u);
  EXPECT_EQ(descriptor_budget_for(10), 128u);
  EXPECT_EQ(descriptor_budget_for(65), 1u);
  EXPECT_EQ(descriptor_budget_for(1024), 960u);
  EXPECT_EQ(descriptor_budget_for(1u << 20), 4096u);
}

// The clipping methods of a colour stack judge each frame's sample on the
// luminance, so their band holds every colour at once; average and median
// read and combine one colour after another in a band of one colour.
TEST(Integrate, OnlyTheJointJudgementHoldsEveryColourOfABand) {
  const struct {
    std::uint8_t method;
    std::uint64_t channels;
    std::uint64_t colours;
  } cases[] = {
      {method_average, 3, 1},      {method_median, 3, 1},         {method_sigma_clip, 3, 3},
      {method_winsorized_sigma_clip, 3, 3}, {method_linear_fit_clip, 3, 3}, {7, 3, 3},
      {method_sigma_clip, 1, 1},   {method_average, 1, 1},
  };
  for (const auto& c : cases) {
    CombineParams p;
    p.method = c.method;
    EXPECT_EQ(integration_band_colours(c.channels, p), c.colours) << int(c.method);
  }
  // 5,000 colour frames 1,920 px wide, at the band's floor of 16 rows: an
  // average holds 614 MB of samples, a clipping method three times that.
  const auto band_bytes = [](std::uint8_t method) {
    CombineParams p;
    p.method = method;
    const std::uint64_t colours = integration_band_colours(3, p);
    return 5000 * colours * integration_band_rows(5000 * colours, 1920, 1080) * 1920 * 4;
  };
  EXPECT_EQ(band_bytes(method_average), 614'400'000u);
  EXPECT_EQ(band_bytes(method_sigma_clip), 1'843'200'000u);
}

// Lowers the soft limit on open files for one scope.
class OpenFileLimit {
 public:
  explicit OpenFileLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = soft;
    ok_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~OpenFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST(IntegrateCached, TwoHundredFramesUnderALimitOfSixtyFourOpenFiles) {
  TempDir folder;
  const auto cache = cache_of(folder.path(), 200, 8, 20, 1, 0.01f);
  const auto unlimited = integrate(cache, method_sigma_clip);
  ASSERT_TRUE(unlimited);
  {
    OpenFileLimit limit(64);
    ASSERT_TRUE(limit.ok());
    EXPECT_EQ(descriptor_budget(), 128u);
    {
      auto pool = FramePool::open(cache.frame_files);
      ASSERT_TRUE(pool);
      EXPECT_EQ(pool->size(), 200u);
      EXPECT_GT(pool->open_count(), 0u);
      EXPECT_LT(pool->open_count(), 64u - pool_headroom + 1);
    }
    for (int threads : {1, 8}) {
      par::ThreadLimit cap(threads);
      const auto limited = integrate(cache, method_sigma_clip);
      ASSERT_TRUE(limited) << limited.error().message;
      EXPECT_TRUE(same_bits(limited->image, unlimited->image));
      EXPECT_EQ(limited->frames, 200u);
    }
  }
}

TEST(FramePool, KeepsAtMostTheBudgetOpenAndClosesOnDrop) {
  TempDir folder;
  const auto cache = cache_of(folder.path(), 6, 4, 4, 1, 0.01f);
  int kept = -1;
  {
    auto pool = FramePool::open(cache.frame_files, 4);
    ASSERT_TRUE(pool);
    EXPECT_EQ(pool->open_count(), 4u);
    EXPECT_EQ(pool->fd(4), -1);
    EXPECT_EQ(pool->fd(5), -1);
    kept = pool->fd(0);
    EXPECT_GE(kept, 0);
  }
  EXPECT_EQ(::fcntl(kept, F_GETFD), -1);  // closed with the pool

  std::vector<std::filesystem::path> paths = cache.frame_files;
  paths.insert(paths.begin() + 1, folder.path() / "absent.nlc");
  const auto missing = FramePool::open(paths, 10);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("absent.nlc"), std::string::npos);
}

}  // namespace
}  // namespace nightloom::stack
