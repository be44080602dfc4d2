/*
 * Drives the learned finishing stages with small networks whose effect can be worked out by hand,
 * so that results can be compared with expected values, often exactly. The networks go straight
 * into the learned pass, or are written to a temporary directory and reached through an
 * environment map that names the file. Strength, colour ratio, result cache and thread limit are
 * set by scope objects that must be alive while the pass runs. Render notes outlast a call, so the
 * helpers take and drop old ones before a run and read the new one after it.
 */
#include "pipeline/finish/learned_stages.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pixels/blur.hpp"
#include "engine/restoration/model_fixtures.hpp"
#include "engine/restoration/packed_models.hpp"
#include "pipeline/finish_test_env.hpp"
#include "pipeline/finish/learned_stages_planes.hpp"
#include "pipeline/finish/render_slots.hpp"
#include "pipeline/finish/stage_checkpoint.hpp"
#include "support/synth.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom {
namespace {

namespace ts = testsupport;
using finish_test::ScopedEnv;
using pipeline::SingleFrameOutcome;

/// A U-Net of the packed shape family whose residual is the constant `offset`
/// (0: the identity) in the network's normalised units.
learned::Model offset_unet(float offset) {
  // The hidden layers may stay random because nothing they compute reaches the output. The
  // residual is subtracted from the input, so a positive offset darkens the picture and a negative
  // one brightens it.
  learned::Model m = test::random_model(test::small_unet_shape(1, 1), 5);
  auto& last = m.layers.back();
  // With these weights at zero the last layer puts out its bias at every pixel, whatever the
  // input.
  std::fill(last.weights.begin(), last.weights.end(), 0.0f);
  std::fill(last.biases.begin(), last.biases.end(), offset);
  return m;
}

/// A U-Net whose output is (1 - eps) times its normalised input: it pulls
/// every sample slightly towards the level, a gentle denoiser.
learned::Model shrinking_unet(float eps) {
  // One plane is wired through the network. Layer 0 gives x + 100, layer 1 copies it, layer 8
  // picks it up from the skip, layer 9 copies it again, and layer 10 gives eps * (x + 100) - eps *
  // 100 = eps * x. With eps 0.05 and x = 2 the residual is 0.1, which leaves 1.9.
  learned::Model m = test::random_model(test::small_unet_shape(1, 1), 5);
  // Cleared first, so that only the taps set below carry a signal and the deeper levels add
  // nothing.
  for (auto& l : m.layers) {
    std::fill(l.weights.begin(), l.weights.end(), 0.0f);
    std::fill(l.biases.begin(), l.biases.end(), 0.0f);
  }
  const float lift = 100.0f;  // keeps the carried plane above the ReLU
  // Weights are ordered by output plane, then input plane, then the nine taps of a 3x3 kernel. Tap
  // 4 is the middle one, so a plane is passed on without mixing neighbouring pixels.
  const auto centre = [&](std::size_t layer, std::size_t out, std::size_t in, float w) {
    m.layers[layer].weights[(out * m.layers[layer].in_channels + in) * 9 + 4] = w;
  };
  centre(0, 0, 0, 1.0f);
  // A sample is cut by the ReLU only if it lies more than 100 normalised units below zero.
  m.layers[0].biases[0] = lift;
  centre(1, 0, 0, 1.0f);
  centre(8, 0, m.layers[7].out_channels, 1.0f);  // the skip of the top level follows the upsampled planes
  centre(9, 0, 0, 1.0f);
  centre(10, 0, 0, eps);
  // Takes out the lift after its scaling by eps. Without it the residual would hold a constant 100
  // * eps and the net would shift the whole picture.
  m.layers[10].biases[0] = -eps * lift;
  return m;
}

/// A noisy sky with stars, `channels` planes, sky level about 0.1.
ImageBuf noisy_field(std::size_t w, std::size_t h, std::size_t channels, std::uint64_t seed) {
  // Equal arguments give an equal picture, as the stars use the seed and the noise uses seed + 1.
  // The sky stands ten noise sigmas above zero, so negative samples are not to be expected.
  ImageBuf p(w, h, channels);
  ts::add_sky(p, {0.1, 0.0, 0.0, 0.0});
  ts::RandomStarOptions o;
  o.count = 25;
  o.width = w;
  o.height = h;
  o.margin_px = 6;
  o.flux_min = 2;
  o.flux_max = 20;
  ts::add_stars(p, ts::random_stars(o, seed), {}, std::vector<double>(channels, 1.0));
  ts::add_gaussian_noise(p, 0.01, seed + 1);
  return p;
}

/// Environment with every model slot empty and the given extra variables.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  // A test that names its own data directory keeps it. Models packed into the build are still
  // found, which is why some expectations below ask packed_model first.
  if (!vars.contains("NIGHTLOOM_DATA_DIR")) vars["NIGHTLOOM_DATA_DIR"] = "/nonexistent-nightloom-data";
  return test::fixed_env(std::move(vars));
}

// Holds the directory for model files written by a test. Keep the object alive for as long as a
// returned path is in use.
struct ModelDir {
  ts::TempDir dir;
  std::string write(const std::string& name, const learned::Model& m) {
    const auto path = (dir.path() / name).string();
    const auto bytes = learned::write_model(m, "NLUN");
    // The stream is a temporary and closes at the end of this statement, so the bytes are in the
    // file before a loader opens the returned path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
};

// Only the single-frame mark is set; all other measurements keep their defaults.
std::optional<SceneMeasurement> single_frame_measurement() {
  SceneMeasurement m;
  m.single_frame = true;
  return m;
}

// --- model override files -------------------------------------------------

TEST(LearnedModelFiles, OverridesReadRegularFilesOnlyAndUpToTheCap) {
  ModelDir md;
  const std::string good = md.write("good.nlun", offset_unet(0.0f));
  const std::string fifo = (md.dir.path() / "fifo").string();
  // Nobody writes to this pipe, so a loader that simply opened it for reading would block and hang
  // the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = (md.dir.path() / "huge").string();
  {
    // Starting from a loadable model means the file begins with valid content, and what sets it
    // apart is its length, one byte over the cap.
    std::filesystem::copy_file(good, huge);
    std::filesystem::resize_file(huge, learned::max_model_file_bytes + 1);  // sparse
  }
  struct Case {
    std::string path;
    bool loads;
  };
  // A pipe can block, /dev/zero never ends, and a directory has no bytes to read, so each must be
  // refused rather than read to its end.
  for (const Case& c : {Case{good, true}, Case{fifo, false}, Case{"/dev/zero", false},
                        Case{md.dir.path().string(), false}, Case{huge, false}}) {
    // Both variables name the same file, so one map serves both loaders.
    const auto env = env_of({{"NIGHTLOOM_UNET_MODEL", c.path}, {"NIGHTLOOM_SINGLE_FRAME_MODEL", c.path}});
    EXPECT_EQ(learned::load_unet_model(env).has_value(), c.loads) << c.path;
    EXPECT_EQ(learned::load_single_frame_model(env).has_value(), c.loads) << c.path;
  }
}

// --- working planes --------------------------------------------------------

/// The blur into a caller's plane gives planetary::gaussian_blur's bits: the
/// usual sigmas, the copy and empty cases, tiny pictures where the mirror
/// clamps, a kernel wider than the picture, NaN samples, the output written
/// over the input, and any thread count.
TEST(LearnedPlanes, BlurIntoAPlaneGivesTheSameBitsAsTheBlur) {
  struct Size {
    std::size_t w, h;
  };
  // Samples are compared as integers because NaN is unequal to itself as a float, and because 0
  // and -0 would pass as equal.
  const auto bits = [](std::span<const float> v) {
    std::vector<std::uint32_t> b(v.size());
    std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
  };
  for (const int threads : {1, 8}) {
    const par::ThreadLimit limit(threads);
    pipeline::PlaneBlur blur;  // one object throughout: its intermediate plane is reused
    // The last size has 10400 samples after 29197 in the one before, so the reused intermediate
    // plane also has to cope with leftovers from a larger picture.
    for (const Size sz : {Size{1, 1}, Size{3, 2}, Size{7, 5}, Size{64, 48}, Size{301, 97}, Size{40, 260}}) {
      std::vector<float> plane(sz.w * sz.h);
      // The start value depends on the size alone, so both thread counts see the same picture.
      // Unsigned overflow wraps, and the upper 24 bits divided by 2^24 give values in [0, 1) that
      // a float holds exactly.
      std::uint32_t state = static_cast<std::uint32_t>(sz.w * 131 + sz.h);
      for (float& v : plane) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / 16777216.0f;
      }
      // The 1x1 and 3x2 pictures stay finite; the 7x5 one gets its NaN at sample 35 / 3 = 11.
      if (plane.size() > 20) plane[plane.size() / 3] = NAN;
      for (const float sigma : {-1.0f, 0.0f, NAN, 1e-30f, 0.5f, 1.0f, 1.2f, 2.0f, 4.0f, 40.0f}) {
        const std::vector<float> want = planetary::gaussian_blur(plane, sz.w, sz.h, sigma);
        // The output starts with the wrong length and a value that is not in the picture, so the
        // blur has to resize it and write every sample.
        pipeline::WorkPlane out(3, -1.0f);
        blur(plane, sz.w, sz.h, sigma, out);
        EXPECT_EQ(bits(out), bits(want)) << sz.w << "x" << sz.h << " sigma " << sigma << " threads " << threads;
        // Input and output are the same plane here, so the blur must not read samples that it has
        // already overwritten.
        pipeline::WorkPlane same(plane.begin(), plane.end());
        blur(same, sz.w, sz.h, sigma, same);
        EXPECT_EQ(bits(same), bits(want)) << "in place, " << sz.w << "x" << sz.h << " sigma " << sigma;
      }
      // A length that is not width x height gives an empty plane, as the blur does.
      pipeline::WorkPlane out(5, 1.0f);
      blur(std::span<const float>(plane).first(plane.size() - 1), sz.w, sz.h, 1.0f, out);
      EXPECT_TRUE(out.empty());
      EXPECT_TRUE(planetary::gaussian_blur(std::span<const float>(plane).first(plane.size() - 1), sz.w, sz.h, 1.0f)
                      .empty());
    }
  }
}

// --- learned pass ---------------------------------------------------------

TEST(LearnedPass, ZeroResidualNetLeavesThePictureAlone) {
  ImageBuf p = noisy_field(128, 96, 1, 3);
  const ImageBuf before = p;
  pipeline::learned_pass(p, offset_unet(0.0f), true, env_of({}));
  // A tolerance is needed because normalising the samples and scaling them back rounds, even when
  // the network changes nothing.
  for (std::size_t i = 0; i < p.data.size(); ++i) ASSERT_NEAR(p.data[i], before.data[i], 2e-6f) << i;
}

// Strength 0 must give the input with negatives raised to 0, no scope must mean full strength, and
// 1.5 must act like 1.
TEST(LearnedPass, StrengthScalesTheChangeAndIsClamped) {
  const ImageBuf base = noisy_field(128, 96, 1, 4);
  const auto pass = [&](std::optional<float> strength) {
    ImageBuf p = base;
    // Declared outside the condition so that the scope lasts until the pass has run. Left empty,
    // it leaves the default strength in force.
    std::optional<pipeline::LearnedStrengthScope> scope;
    if (strength) scope.emplace(*strength);
    pipeline::learned_pass(p, offset_unet(-2.0f), false, env_of({}));
    return p;
  };
  const ImageBuf full = pass(std::nullopt), none = pass(0.0f), over = pass(1.5f);
  EXPECT_EQ(static_cast<std::vector<float>>(over.data), static_cast<std::vector<float>>(full.data));
  for (std::size_t i = 0; i < base.data.size(); ++i) ASSERT_EQ(none.data[i], std::max(base.data[i], 0.0f));
  // Guards against a pass that does nothing, for which the equality of full and over would hold
  // trivially.
  EXPECT_NE(static_cast<std::vector<float>>(full.data), static_cast<std::vector<float>>(none.data));
  EXPECT_EQ(pipeline::learned_strength(), 1.0f) << "the scope puts 1 back";
}

// Hue is checked as the ratio of the first plane to the third, which must survive while the
// brightness changes.
TEST(LearnedPass, ColourRatioKeepsEachPixelsHue) {
  ImageBuf p = noisy_field(128, 96, 3, 5);
  for (std::size_t i = 0; i < p.plane_size(); ++i) {
    p.data[i] *= 1.3f;  // a reddish picture
  }
  // A zero channel is an edge case for anything that scales by ratios; the pixel is still checked
  // through its other two planes.
  p.data[p.plane_size() + 7] = 0.0f;  // pixel 7: green 0
  const ImageBuf before = p;
  {
    const pipeline::LearnedColourRatioScope ratio(true);
    // Leaves out the tilt step, so that the comparison sees the network's change alone.
    const ScopedEnv skip("NIGHTLOOM_DIAG_SKIP", "tilt");
    pipeline::learned_pass(p, offset_unet(1.5f), false, env_of({}));
  }
  const std::size_t n = p.plane_size();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Ratios of samples close to zero magnify rounding, so such pixels are left out.
    if (before.data[i] <= 0.01f || before.data[2 * n + i] <= 0.01f) continue;
    const float r0 = before.data[i] / before.data[2 * n + i], r1 = p.data[i] / p.data[2 * n + i];
    ASSERT_NEAR(r1, r0, 1e-4f * r0) << i;
    changed += p.data[i] != before.data[i];
  }
  // If the pass left the picture as it was, every ratio would match; more than half the pixels
  // must really have moved.
  EXPECT_GT(changed, n / 2);
}

// The second network has another offset and would give another picture, so equal results show that
// the cached plane was used in its place.
TEST(LearnedPass, CacheRunsTheNetworkOncePerLuminance) {
  const ImageBuf base = noisy_field(96, 80, 1, 6);
  const pipeline::LearnedCacheScope cache;
  ImageBuf a = base, b = base;
  pipeline::learned_pass(a, offset_unet(-1.0f), false, env_of({}));
  // A different network on the same luminance: the cached plane is used.
  pipeline::learned_pass(b, offset_unet(-3.0f), false, env_of({}));
  EXPECT_EQ(static_cast<std::vector<float>>(a.data), static_cast<std::vector<float>>(b.data));
  ASSERT_TRUE(pipeline::learned_result_cache().has_value());
  // One bit of one sample changed: a new key and a new run.
  ImageBuf c = base;
  // Flips the lowest bit of one sample, about 7e-9 at a value near 0.1. The copy through an
  // integer avoids reading a float through a pointer of another type.
  std::uint32_t bits;
  std::memcpy(&bits, &c.data[100], 4);
  bits ^= 1u;
  std::memcpy(&c.data[100], &bits, 4);
  // Copied before the pass, since the pass replaces the cached result.
  const std::uint64_t old_key = pipeline::learned_result_cache()->key;
  pipeline::learned_pass(c, offset_unet(-3.0f), false, env_of({}));
  EXPECT_NE(pipeline::learned_result_cache()->key, old_key);
  // Sample 5000 lies far from the altered sample 100, so the difference comes from running the
  // network with offset -3.
  EXPECT_NE(c.data[5000], a.data[5000]);
}

TEST(LearnedPass, CacheScopeEmptiesTheCacheOnLeaving) {
  {
    const pipeline::LearnedCacheScope cache;
    ImageBuf p = noisy_field(64, 64, 1, 7);
    pipeline::learned_pass(p, offset_unet(0.5f), false, env_of({}));
    // Checked inside the scope as well, so that the empty cache afterwards means it was cleared
    // and not that it was never filled.
    EXPECT_TRUE(pipeline::learned_result_cache().has_value());
  }
  EXPECT_FALSE(pipeline::learned_cache_enabled());
  EXPECT_FALSE(pipeline::learned_result_cache().has_value());
}

TEST(LearnedPass, KeyFollowsSizeAndBits) {
  const std::vector<float> v{0.1f, 0.2f, 0.3f, 0.4f};
  // The same four samples as 2x2 and as 4x1 need different keys, or a picture of another shape
  // could take over a cached plane.
  EXPECT_NE(pipeline::learned_cache_key(v, 2, 2), pipeline::learned_cache_key(v, 4, 1));
  EXPECT_EQ(pipeline::learned_cache_key({}, 0, 0), 0xcbf29ce484222325ull);
}

TEST(LearnedPass, EmptyPicturePassesThrough) {
  ImageBuf p(0, 0, 3);
  pipeline::learned_pass(p, offset_unet(1.0f), true, env_of({}));
  EXPECT_TRUE(p.data.empty());
}

// The per-pixel change, on values exact in f32: sky 0.25, noise 2^-7.
constexpr float kSky = 0.25f, kNoise = 0.0078125f;

// Steps of half a noise unit are exact in f32, for example 0.25 + 12.5 * 0.0078125 = 0.34765625,
// which lets the tests below compare with equality.
float above_sky(float sigmas) { return kSky + sigmas * kNoise; }

// The share is (20 - sigmas) / 10 held to 0..1, so 15 gives 0.5, 12.5 gives 0.75 and 25 gives 0.
// Bright pixels, such as star cores, are thus left as they are.
TEST(LearnedChange, FadesOutBetweenTenAndTwentySigmaAboveTheSky) {
  struct Case {
    float sigmas;  // luminance above the sky, in noise units
    float share;   // the part of L - R the pixel receives
  };
  for (const Case& c : {Case{25.0f, 0.0f}, Case{20.0f, 0.0f}, Case{15.0f, 0.5f}, Case{12.5f, 0.75f},
                        Case{10.0f, 1.0f}, Case{5.0f, 1.0f}}) {
    const float l = above_sky(c.sigmas);
    for (const float k : {0.0f, 3.0f}) {
      // A brightening and a small darkening change (too small to meet the floor).
      for (const float d : {-0.0625f, 0.0078125f}) {
        // The change is meant to be subtracted from the luminance, so a positive one darkens. The
        // restored value is passed as l - d to make L - R equal d.
        const float change = pipeline::learned_pixel_change(l, l - d, kSky, kNoise, k);
        EXPECT_EQ(change, c.share * d) << c.sigmas << " s above, k " << k << ", L - R " << d;
      }
    }
  }
}

// The floor is the sky minus k noise units. Here l is 0.265625 and the network asks for 0, so the
// change is cut to 0.015625 for k = 0, which ends at 0.25, and to 0.0390625 for k = 3, which ends
// at 0.2265625.
TEST(LearnedChange, DarkeningStopsAtTheSkyOrThreeSigmaBelowItWhenStarsAreHeld) {
  // A pixel 2 s above the sky that the network would take to 0.
  const float l = above_sky(2.0f);
  EXPECT_EQ(l - pipeline::learned_pixel_change(l, 0.0f, kSky, kNoise, 0.0f), kSky);
  EXPECT_EQ(l - pipeline::learned_pixel_change(l, 0.0f, kSky, kNoise, 3.0f), above_sky(-3.0f));
  // A pixel already below the floor is not darkened at all, but may brighten.
  EXPECT_EQ(pipeline::learned_pixel_change(above_sky(-1.0f), 0.0f, kSky, kNoise, 0.0f), 0.0f);
  EXPECT_EQ(pipeline::learned_pixel_change(above_sky(-4.0f), 0.0f, kSky, kNoise, 3.0f), 0.0f);
  // Brightening from 4 to 3 sigma below the sky stays under the floor and still passes in full:
  // the floor limits darkening only.
  EXPECT_EQ(pipeline::learned_pixel_change(above_sky(-4.0f), above_sky(-3.0f), kSky, kNoise, 3.0f), -kNoise);
  // Over a sweep of luminances and restorations no darkening change crosses
  // the floor, and no brightening change is cut.
  for (const float k : {0.0f, 3.0f}) {
    const float floor = kSky - k * kNoise;
    // Half steps are exact in a float, so the sweep does not drift and includes 22, past the end
    // of the fade.
    for (float sl = -6.0f; sl <= 22.0f; sl += 0.5f) {
      const float l = above_sky(sl);
      for (const float r : {0.0f, 0.1f, kSky, floor, l - 0.001f, l, l + 0.01f, 1.0f}) {
        const float c = pipeline::learned_pixel_change(l, r, kSky, kNoise, k);
        // The fade is computed here independently: 1 up to ten sigma above the sky, 0.5 at
        // fifteen, 0 from twenty on.
        const float w = std::clamp((kSky + 20.0f * kNoise - l) / (10.0f * kNoise), 0.0f, 1.0f);
        if (r >= l) {
          EXPECT_EQ(c, (l - r) * w) << sl << " " << r;
        } else if (l <= floor) {
          // A pixel at or under the floor has no room left, so a darkening request gives no change
          // rather than lifting the pixel to the floor.
          EXPECT_EQ(c, 0.0f) << sl << " " << r;
        } else {
          EXPECT_GE(c, 0.0f);
          EXPECT_LE(c, l - floor) << sl << " " << r << " k " << k;
        }
      }
    }
  }
  // A restored value that is not finite must give no change, or it would spread into the picture.
  // At 0.3 the pixel is 6.4 sigma above the sky, where the fade alone would not suppress it.
  EXPECT_EQ(pipeline::learned_pixel_change(0.3f, NAN, kSky, kNoise, 0.0f), 0.0f);
  EXPECT_EQ(pipeline::learned_pixel_change(0.3f, INFINITY, kSky, kNoise, 0.0f), 0.0f);
}

// --- single-frame restoration --------------------------------------------

struct SingleFrameRun {
  SingleFrameOutcome outcome;
  std::optional<std::string> note;
  ImageBuf picture;
};

// Runs the stage on its own copy of the picture and returns that copy. Notes of earlier runs are
// dropped first, so the note returned belongs to this run.
SingleFrameRun single_frame(ImageBuf p, std::map<std::string, std::string> vars) {
  (void)pipeline::take_render_notes();
  const auto r = pipeline::single_frame_restoration(p, single_frame_measurement(), 0, true, env_of(std::move(vars)));
  return {r.outcome, pipeline::take_render_notes(), std::move(p)};
}

TEST(SingleFrame, SwitchesAndMissingModels) {
  const ImageBuf field = noisy_field(96, 96, 3, 8);
  const std::string missing = std::string(pipeline::single_frame_missing_note);
  // Without a variable naming a model the packed slot decides: empty, the
  // model is missing; packed, the stage runs and ends restored or set aside.
  const bool packed = !learned::packed_model(learned::PackedModel::single_frame).empty();
  struct Case {
    std::map<std::string, std::string> vars;
    SingleFrameOutcome outcome;  // `passed` stands for "ran": restored or set aside
  };
  const SingleFrameOutcome slot = packed ? SingleFrameOutcome::passed : SingleFrameOutcome::model_missing;
  // The value "0" turns the stage off while "00" does not, so the switch compares the text and not
  // its number. A named file that is absent counts as missing even when a model is packed.
  const std::vector<Case> cases = {
      {{{"NIGHTLOOM_SINGLE_FRAME", "0"}}, SingleFrameOutcome::not_run},
      {{{"NIGHTLOOM_SINGLE_FRAME", "00"}}, slot},
      {{{"NIGHTLOOM_SINGLE_FRAME_OFF", ""}}, SingleFrameOutcome::not_run},
      {{}, slot},
      {{{"NIGHTLOOM_SINGLE_FRAME_MODEL", "/nonexistent/model.nlun"}}, SingleFrameOutcome::model_missing},
  };
  for (const Case& c : cases) {
    const SingleFrameRun r = single_frame(field, c.vars);
    if (c.outcome == SingleFrameOutcome::passed) {
      EXPECT_TRUE(r.outcome == SingleFrameOutcome::passed || r.outcome == SingleFrameOutcome::set_aside);
      ASSERT_TRUE(r.note.has_value());
      EXPECT_NE(*r.note, missing);
      continue;
    }
    EXPECT_EQ(r.outcome, c.outcome);
    // A missing model is reported to the user, a stage switched off stays silent, and in both
    // cases the picture is returned unchanged.
    EXPECT_EQ(r.note, c.outcome == SingleFrameOutcome::model_missing ? std::optional(missing) : std::nullopt);
    EXPECT_EQ(static_cast<std::vector<float>>(r.picture.data), static_cast<std::vector<float>>(field.data));
  }
}

TEST(SingleFrame, SetAsideReasons) {
  ModelDir md;
  const std::string identity = md.write("id.nlun", offset_unet(0.0f));
  // Without any variation there is no noise to measure, and so nothing to scale the network's
  // input by.
  ImageBuf flat(96, 96, 3);
  std::fill(flat.data.begin(), flat.data.end(), 0.2f);
  struct Case {
    ImageBuf picture;
    std::string note;
  };
  const std::vector<Case> cases = {
      {noisy_field(63, 96, 3, 9),
       "Single-frame restoration set aside, the plain finish kept: the picture is too small."},
      {flat,
       "Single-frame restoration set aside, the plain finish kept: the picture is too smooth to read its noise "
       "(sigma 0.00000)."},
  };
  for (const Case& c : cases) {
    // With the general network switched off the plain finish is the picture itself, so setting the
    // restoration aside must return the input exactly.
    const SingleFrameRun r =
        single_frame(c.picture, {{"NIGHTLOOM_SINGLE_FRAME_MODEL", identity}, {"NIGHTLOOM_LEARNED_OFF", ""}});
    EXPECT_EQ(r.outcome, SingleFrameOutcome::set_aside);
    EXPECT_EQ(r.note, c.note);
    EXPECT_EQ(static_cast<std::vector<float>>(r.picture.data), static_cast<std::vector<float>>(c.picture.data));
  }
}

TEST(SingleFrame, GentleNetIsMixedWithThePlainFinish) {
  ModelDir md;
  // The net pulls samples 5% towards the level, enough to alter the picture yet mild enough for
  // the guard to accept.
  const std::string gentle = md.write("gentle.nlun", shrinking_unet(0.05f));
  const ImageBuf field = noisy_field(128, 128, 3, 10);
  const SingleFrameRun r = single_frame(field, {{"NIGHTLOOM_SINGLE_FRAME_MODEL", gentle}});
  ASSERT_EQ(r.outcome, SingleFrameOutcome::passed) << r.note.value_or("");
  ASSERT_TRUE(r.note.has_value());
  // Only the opening of the note is compared; the text after the semicolon is left open.
  EXPECT_TRUE(r.note->starts_with("Single-frame restoration: our model cleaned and sharpened the frame and was mixed "
                                  "70% with the plain finish; "))
      << *r.note;
  EXPECT_NE(static_cast<std::vector<float>>(r.picture.data), static_cast<std::vector<float>>(field.data));
}

TEST(SingleFrame, IdentityNetMixesThePictureWithItself) {
  // Zero residual: the restored colours are the picture, the plain finish is
  // the picture (the general U-Net switched off), the mix 0.7 P + 0.3 P differs from P
  // only by rounding; the guard's flat-texture test counts such rounding as
  // new texture, so the result is the plain finish either way.
  ModelDir md;
  const std::string identity = md.write("id.nlun", offset_unet(0.0f));
  const ImageBuf field = noisy_field(128, 128, 3, 10);
  const SingleFrameRun r =
      single_frame(field, {{"NIGHTLOOM_SINGLE_FRAME_MODEL", identity}, {"NIGHTLOOM_LEARNED_OFF", ""}});
  // The samples of this field stay positive in practice, so the expected value equals the sample
  // up to rounding and holds whether the mix was accepted or set aside.
  for (std::size_t i = 0; i < field.data.size(); ++i)
    ASSERT_NEAR(r.picture.data[i], 0.7f * std::max(field.data[i], 0.0f) + 0.3f * field.data[i], 2e-6f) << i;
}

// The residual is subtracted, so an offset of -3 brightens the whole picture. That is a shift of
// the sky rather than a restoration, and the note has to name it with a plus sign.
TEST(SingleFrame, ConstantOffsetNetIsSetAside) {
  ModelDir md;
  const std::string shifted = md.write("shift.nlun", offset_unet(-3.0f));
  const ImageBuf field = noisy_field(128, 128, 3, 11);
  const SingleFrameRun r =
      single_frame(field, {{"NIGHTLOOM_SINGLE_FRAME_MODEL", shifted}, {"NIGHTLOOM_LEARNED_OFF", ""}});
  EXPECT_EQ(r.outcome, SingleFrameOutcome::set_aside);
  ASSERT_TRUE(r.note.has_value());
  EXPECT_TRUE(r.note->starts_with("Single-frame restoration set aside, the plain finish kept: ")) << *r.note;
  EXPECT_NE(r.note->find("sky shifted +"), std::string::npos) << *r.note;
  EXPECT_EQ(static_cast<std::vector<float>>(r.picture.data), static_cast<std::vector<float>>(field.data));
}

TEST(SingleFrame, LostStarsComeBackOnlyBelowSixtyPercent) {
  // A frame star of height 0.5 at (16, 16) on a dark sky; the restoration
  // dimmed it to 0.2 and left one pixel brighter than the frame.
  constexpr std::size_t w = 32, h = 32;
  // The frame star falls off as 0.5 / (1 + r^2): 0.25 at distance 1, 0.1 at 2 and 0.05 at 3.
  std::vector<float> frame_blur(w * h, 0.0f), restored(w * h, 0.0f);
  for (int dy = -3; dy <= 3; ++dy)
    for (int dx = -3; dx <= 3; ++dx)
      frame_blur[(16 + dy) * w + 16 + dx] = 0.5f / static_cast<float>(1 + dx * dx + dy * dy);
  restored[16 * w + 16] = 0.2f;
  restored[16 * w + 17] = 0.4f;  // above the frame's 0.25 there
  const std::vector<single_frame::Peak> star{{16, 16, 0.5f}};
  // Each call works on a fresh copy of the restored plane. Whether the star counts as lost is
  // decided by the height in the blurred planes, which is why kept changes only restored_blur.
  const auto run = [&](float kept) {
    // The restored plane's blur with the star at `kept` of its frame height.
    std::vector<float> restored_blur(w * h, 0.0f);
    restored_blur[16 * w + 16] = kept * 0.5f;
    std::vector<float> r = restored;
    const std::size_t given = pipeline::give_back_lost_stars(r, restored_blur, frame_blur, star, w, h);
    return std::pair{given, r};
  };
  // The limit itself still counts as kept: 0.6 of the frame's height changes nothing, while 0.59
  // further down brings the star back.
  for (const float kept : {0.6f, 0.8f, 1.0f}) {
    const auto [given, r] = run(kept);
    EXPECT_EQ(given, 0u) << kept;
    EXPECT_EQ(r, restored) << kept;
  }
  const auto [given, r] = run(0.59f);
  EXPECT_EQ(given, 1u);
  EXPECT_EQ(r[16 * w + 16], 0.5f) << "the core takes the frame's value";
  EXPECT_EQ(r[16 * w + 17], 0.4f) << "a brighter restored pixel is not lowered";
  EXPECT_EQ(r[18 * w + 16], frame_blur[18 * w + 16]) << "full out to radius 2";
  EXPECT_GT(r[16 * w + 19], 0.0f);
  EXPECT_LT(r[16 * w + 19], frame_blur[16 * w + 19]) << "faded at radius 3";
  // Giving back may only raise samples, and only within three pixels of the star along each axis,
  // here 13 to 19.
  for (std::size_t i = 0; i < w * h; ++i) {
    EXPECT_GE(r[i], restored[i]) << i;
    const std::size_t x = i % w, y = i / w;
    if (x < 13 || x > 19 || y < 13 || y > 19) EXPECT_EQ(r[i], restored[i]) << i;
  }
}

// --- restoration row ------------------------------------------------------

struct RowRun {
  // The list of stages holds one entry, the last message that the job showed.
  bool learned_restored;
  std::optional<std::string> note;
  std::vector<std::string> stages;
};

// Runs the restoration row alone on a context filled by hand. The single-frame outcome and the
// flag for the plain finish are set directly, as if that stage had already run.
RowRun restoration_row(const ImageBuf& master, SingleFrameOutcome sf, bool plain_learned,
                       std::map<std::string, std::string> vars) {
  const Adjustments adj{};
  const ColorAdjustments col{};
  SceneMeasurement m;
  const pipeline::FinishRequest rq{master, TargetKind::nebula, Style::enhanced, adj, col, {}, m, {}, 0, true};
  pipeline::FinishContext ctx{rq, master, {}, std::nullopt, {}, false, {}};
  ctx.params.denoise_scale = 0.0f;
  ctx.single_frame = sf;
  ctx.plain_finish_learned = plain_learned;
  (void)pipeline::take_render_notes();
  auto job = std::make_shared<Job>("render");
  std::vector<std::string> stages;
  {
    const pipeline::StageReporterScope reporter(job);
    pipeline::restoration_stage(ctx, env_of(std::move(vars)));
    // Read after the row has finished, so this is the last stage it reported, or "-" if it
    // reported none.
    stages.push_back(snapshot_job_status(*job).message.value_or("-"));
  }
  return {ctx.learned_restored, pipeline::take_render_notes(), stages};
}

bool unet_packed() { return !learned::packed_model(learned::PackedModel::unet).empty(); }

TEST(RestorationRow, WithOrWithoutTheNetworkTheRowLeavesNoNote) {
  const ImageBuf master = noisy_field(64, 64, 3, 12);
  const RowRun r = restoration_row(master, SingleFrameOutcome::not_run, false, {});
  // No variable names a network here, so the outcome depends on whether the build packs one.
  EXPECT_EQ(r.learned_restored, unet_packed());
  EXPECT_EQ(r.note, std::nullopt);
  // A U-Net that does not load takes the plain denoiser's road, silently.
  const RowRun missing =
      restoration_row(master, SingleFrameOutcome::not_run, false, {{"NIGHTLOOM_UNET_MODEL", "/nonexistent/u.nlun"}});
  EXPECT_FALSE(missing.learned_restored);
  EXPECT_EQ(missing.note, std::nullopt);
  const RowRun off = restoration_row(master, SingleFrameOutcome::not_run, false, {{"NIGHTLOOM_LEARNED_OFF", ""}});
  EXPECT_FALSE(off.learned_restored);
  EXPECT_EQ(off.note, std::nullopt);
}

TEST(RestorationRow, WrittenUnetRunsTheLearnedPass) {
  ModelDir md;
  // Naming a file makes this test behave alike in builds with and without a packed network.
  const std::string unet = md.write("unet.nlun", offset_unet(-1.0f));
  const ImageBuf master = noisy_field(64, 64, 3, 13);
  const RowRun r = restoration_row(master, SingleFrameOutcome::not_run, false, {{"NIGHTLOOM_UNET_MODEL", unet}});
  EXPECT_TRUE(r.learned_restored);
  EXPECT_EQ(r.note, std::nullopt);
  EXPECT_EQ(r.stages.back(), "finishing");  // "tilt" after "pre_unet" and "unet"
}

// After a set-aside the row takes over the plain finish's flag. With a packed network the false
// result also shows that the row does not start the network itself, since that would have set
// learned_restored.
TEST(RestorationRow, SetAsideCountsAsRestoredOnlyWhenThePlainFinishCarriedThePass) {
  const ImageBuf master = noisy_field(64, 64, 3, 14);
  EXPECT_TRUE(restoration_row(master, SingleFrameOutcome::set_aside, true, {}).learned_restored);
  EXPECT_FALSE(restoration_row(master, SingleFrameOutcome::set_aside, false, {}).learned_restored);
  EXPECT_TRUE(restoration_row(master, SingleFrameOutcome::passed, false, {}).learned_restored);
}

TEST(RestorationRow, DsoFactorAndWaveletFactor) {
  struct Case {
    std::optional<std::string> value;
    float factor;
  };
  // Text that is not a number falls back to 1, as if unset, while zero and negative numbers are
  // taken as they are.
  for (const Case& c : {Case{"0.5", 0.5f}, Case{"abc", 1.0f}, Case{std::nullopt, 1.0f}, Case{"0", 0.0f},
                        Case{"-2", -2.0f}}) {
    std::map<std::string, std::string> vars;
    if (c.value) vars["NIGHTLOOM_DSO_DENOISE"] = *c.value;
    EXPECT_EQ(pipeline::dso_denoise_factor(env_of(vars)), c.factor) << c.value.value_or("unset");
  }
  // The text "nan" is parsed as a number, and NaN needs its own check because it never equals
  // itself.
  EXPECT_TRUE(std::isnan(pipeline::dso_denoise_factor(env_of({{"NIGHTLOOM_DSO_DENOISE", "nan"}}))));
  // The factor rises in steps with the noise, and 0.004 already belongs to the upper step. NaN
  // fails every comparison and so ends in the last step, 1.2.
  EXPECT_EQ(pipeline::wavelet_noise_factor(0.0039f), 0.4f);
  EXPECT_EQ(pipeline::wavelet_noise_factor(0.004f), 0.6f);
  EXPECT_EQ(pipeline::wavelet_noise_factor(0.01f), 0.8f);
  EXPECT_EQ(pipeline::wavelet_noise_factor(0.02f), 1.2f);
  EXPECT_EQ(pipeline::wavelet_noise_factor(NAN), 1.2f);
}

// Both spots peak at 0.9; what tells them apart is their surroundings. The hot pixel stands alone
// on a sky of 0.1, while the star's core has neighbours at 0.6.
TEST(RepairSinglePixels, HotPixelGoesStarStays) {
  ImageBuf p = noisy_field(64, 64, 3, 15);
  const std::size_t n = p.plane_size(), hot = 20 * 64 + 20;
  for (std::size_t c = 0; c < 3; ++c) p.data[c * n + hot] = 0.9f;
  // A small star: a bright 3 x 3 core.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      for (std::size_t c = 0; c < 3; ++c) p.data[c * n + (40 + dy) * 64 + 40 + dx] = dx == 0 && dy == 0 ? 0.9f : 0.6f;
  const ImageBuf before = p;
  pipeline::repair_single_pixels(p);
  for (std::size_t c = 0; c < 3; ++c) {
    // The hot pixel must fall back near the sky, while the star's centre has to keep its exact
    // value.
    EXPECT_LT(p.data[c * n + hot], 0.2f);
    EXPECT_EQ(p.data[c * n + 40 * 64 + 40], 0.9f);
  }
}

TEST(LearnedStages, SameBitsForAnyThreadCount) {
  ModelDir md;
  const std::string identity = md.write("id.nlun", offset_unet(0.0f));
  const ImageBuf base = noisy_field(160, 120, 3, 16);
  const auto run = [&] {
    ImageBuf a = base;
    // Random weights in all layers make the whole network do work, which a zeroed last layer would
    // hide from the comparison.
    pipeline::learned_pass(a, test::random_model(test::small_unet_shape(1, 1), 9), true, env_of({}));
    SingleFrameRun s = single_frame(base, {{"NIGHTLOOM_SINGLE_FRAME_MODEL", identity}});
    ImageBuf r = base;
    pipeline::repair_single_pixels(r);
    pipeline::wavelet_denoise_stage(r, 1.0f);
    return std::vector<std::vector<float>>{a.data, s.picture.data, r.data};
  };
  std::vector<std::vector<float>> one;
  {
    const par::ThreadLimit limit(1);
    one = run();
  }
  std::vector<std::vector<float>> many;
  {
    const par::ThreadLimit limit(8);
    many = run();
  }
  // The comparison is exact, so an order of summing that depends on the number of threads would
  // show. A NaN in either result would fail it too.
  EXPECT_EQ(one, many);
}

// A single-frame model that does not load (here a named file that is not
// there; an empty packed slot takes the same road) renders exactly like the
// stage switched off, and says so.
TEST(LearnedStages, AMissingSingleFrameModelRendersLikeTheStageSwitchedOff) {
  ImageBuf master = noisy_field(96, 96, 3, 17);
  // Brings the sky down to about 0.02 and the noise to 0.002, both scaled alike.
  for (float& v : master.data) v *= 0.2f;
  SceneMeasurement m;
  m.single_frame = true;
  const auto render = [&] {
    return pipeline::finish_style(master, TargetKind::nebula, Style::enhanced, Adjustments{}, ColorAdjustments{},
                                  {0, 0}, m, {}, 0, true);
  };
  // finish_style is given no environment map, so the real variables are set, and these guards have
  // to last through both renders.
  const ScopedEnv data("NIGHTLOOM_DATA_DIR", "/nonexistent-nightloom-data");
  const ScopedEnv no_over("NIGHTLOOM_SINGLE_FRAME_MODEL", "/nonexistent-nightloom-data/single_frame.nlun");
  const ScopedEnv no_unet("NIGHTLOOM_UNET_MODEL", nullptr);
  const ScopedEnv no_model("NIGHTLOOM_LEARNED_MODEL", nullptr);
  (void)pipeline::take_render_notes();
  const auto with_stage = render();
  EXPECT_EQ(pipeline::take_render_notes(), std::string(pipeline::single_frame_missing_note));
  std::optional<pipeline::FinishedRender> without;
  {
    // Added on top of the missing model, so the two renders differ only in whether the stage was
    // switched off.
    const ScopedEnv off("NIGHTLOOM_SINGLE_FRAME_OFF", "");
    without = render();
  }
  EXPECT_EQ(pipeline::take_render_notes(), std::nullopt);
  EXPECT_EQ(static_cast<std::vector<float>>(with_stage.picture.data),
            static_cast<std::vector<float>>(without->picture.data));
}

}  // namespace
}  // namespace nightloom
