/*
 * Checks the learned restoration of a small planet from a phone video: its size arithmetic, its
 * tiled network pass, the repair or refusal of a bad answer, and the choice of model from the
 * environment. The tests build networks by hand, mostly ones whose answer is known in advance, and
 * run them on rendered planets, comparing the picture before and after. A refusal is reported both
 * in the returned result and in a per-thread slot, so tests that expect one clear the slot or use
 * a fresh thread. Results must also be bit-for-bit the same at different thread limits.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "engine/planetary/phone_restoration.hpp"
#include "engine/restoration/model_fixtures.hpp"
#include "engine/restoration/network_evaluation.hpp"
#include "engine/restoration/packed_models.hpp"
#include "engine/finishing/bright_level.hpp"
#include "support/fixed_env.hpp"
#include "support/planet_scene.hpp"
#include "support/temp_dir.hpp"
#include "util/parallel.hpp"

namespace nightloom::planetary {
namespace {

using testsupport::fixed_env;

// A lookup with no variables set, so the switches that the environment test exercises cannot reach
// the tests that bring their own model.
const EnvLookup quiet_phone_env = fixed_env({});

// Reads the input and output channel counts of each layer from the packed model's own description.
// The hand-built models then follow that layout if it changes, instead of repeating it here.
std::vector<std::array<std::uint32_t, 2>> phone_shape() {
  const auto s = learned::packed_model_shape(learned::PackedModel::phone_planet);
  return {s.begin(), s.end()};
}

// The U-Net answers its input minus its own output, so a network whose
// weights and biases are all 0 gives back exactly what it was given.
learned::Model identity_model() {
  learned::Model m;
  for (const auto& [in, out] : phone_shape()) {
    learned::Layer l;
    l.in_channels = in;
    l.out_channels = out;
    // Nine weights for each pair of input and output channels, one 3 x 3 kernel per pair. Widening
    // the first factor makes the whole product run in size_t rather than in 32 bits.
    l.weights.assign(std::size_t{in} * out * 9, 0.0f);
    l.biases.assign(out, 0.0f);
    m.layers.push_back(std::move(l));
  }
  return m;
}

// The identity with the last layer's bias set: every answer sample moves by
// minus that bias (in units of the level).
learned::Model biased_model(float bias) {
  learned::Model m = identity_model();
  // Three biases, one per output colour, matching the last layer's channel count. The sign turns
  // round in the answer: a bias of -0.02 gives input + 0.02, and 0.005 gives input - 0.005.
  m.layers.back().biases.assign(3, bias);
  return m;
}

// A small coloured planet as a phone video stacks it.
ImageBuf planet_picture(std::size_t width, std::size_t height, double cx, double cy, double r, double blur) {
  testsupport::PlanetScene s;
  s.planet.centre_x = cx;
  s.planet.centre_y = cy;
  s.planet.radius_px = r;
  s.planet.brightness = 0.8;
  s.planet.limb_darkening = 0.3;
  s.planet.band_count = 3;
  s.planet.blur_sigma_px = blur;
  s.planet.colour = {1.0, 0.92, 0.8};
  s.sky = 0.01;  // above 3 sigma of the noise: the border ring measures no clamped values
  s.noise_sigma = 0.003;
  s.noise_seed = 5;
  return testsupport::render_scene(width, height, 3, s);
}

// Binary mode keeps the stream from translating line endings, which would damage a model file on
// platforms that do so.
void write_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(PhoneRestoration, GeometryOfTheCameraScaleAndPadding) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t w, h;
    float upscale;
    PhoneGeometry want;
  };
  // Sides are divided by the upscale and kept at 16 or more, then padded by 32 and taken up to a
  // multiple of 4. For 300 x 200 at 1.5 that is 200 x 133, and 133 + 32 = 165 becomes 168. The
  // ring is about a tenth of the shorter side: 133 gives 13, 16 gives 2. An upscale that is NaN,
  // zero, negative or below 1 counts as 1.
  const Case cases[] = {
      {300, 200, 1.5f, {200, 133, 232, 168, 13}},
      {20, 20, 3.0f, {16, 16, 48, 48, 2}},
      {300, 200, nan, {300, 200, 332, 232, 20}},
      {300, 200, 0.0f, {300, 200, 332, 232, 20}},
      {300, 200, -2.0f, {300, 200, 332, 232, 20}},
      {300, 200, 0.5f, {300, 200, 332, 232, 20}},
      {5, 3, 1.0f, {16, 16, 48, 48, 2}},
      {1000, 1000, 2.0f, {500, 500, 532, 532, 50}},
  };
  for (const Case& c : cases) {
    const PhoneGeometry g = phone_geometry(c.w, c.h, c.upscale);
    EXPECT_EQ(g.camera_width, c.want.camera_width) << c.w << "x" << c.h << " at " << c.upscale;
    EXPECT_EQ(g.camera_height, c.want.camera_height) << c.w << "x" << c.h << " at " << c.upscale;
    EXPECT_EQ(g.padded_width, c.want.padded_width) << c.w << "x" << c.h << " at " << c.upscale;
    EXPECT_EQ(g.padded_height, c.want.padded_height) << c.w << "x" << c.h << " at " << c.upscale;
    EXPECT_EQ(g.ring, c.want.ring) << c.w << "x" << c.h << " at " << c.upscale;
  }
}

TEST(PhoneRestoration, TiledNetworkEqualsOneWholePass) {
  // 520 x 264 needs 3 x 2 tiles; random weights make every tile edge matter.
  // A narrow U-Net of the same layout (three planes in and out) sees as far.
  const std::size_t w = 520, h = 264;
  const learned::Model model = test::random_model(test::small_unet_shape(3, 3), 3);
  learned::Planes planes(3, std::vector<float>(w * h));
  std::uint32_t seed = 99;
  for (auto& p : planes) {
    for (std::size_t i = 0; i < p.size(); ++i) {
      // A linear congruential step whose unsigned arithmetic wraps, so the noise is the same on
      // every run. The state carries over from plane to plane, which gives each colour different
      // noise.
      seed = seed * 1664525u + 1013904223u;
      const double x = static_cast<double>(i % w), y = static_cast<double>(i / w);
      // Smooth waves between 0.2 and 0.8 plus up to 0.1 of noise. The shift leaves 24 bits, which
      // a float holds exactly, and dividing by 2^24 brings them into 0 to 1 with 1 excluded.
      p[i] = static_cast<float>(0.5 + 0.3 * std::sin(x / 17.0) * std::cos(y / 23.0)) +
             static_cast<float>(seed >> 8) / 16777216.0f * 0.1f;
    }
  }
  const auto whole = learned::unet_forward(model, planes, w, h);
  const auto tiled = phone_network_tiled(model, planes, w, h);
  ASSERT_TRUE(whole.has_value() && tiled.has_value());
  // Two maxima over all samples: worst is the gap between the tiled and the whole pass, spread is
  // how far the network moved its input. Without the second, two passes that merely returned their
  // input would agree and prove nothing.
  double worst = 0, spread = 0;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t i = 0; i < w * h; ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>((*whole)[c][i]) - (*tiled)[c][i]));
      spread = std::max(spread, std::fabs(static_cast<double>((*whole)[c][i]) - planes[c][i]));
    }
  }
  EXPECT_LE(worst, 1e-6);
  EXPECT_GT(spread, 1e-3);  // the network does change the planes
  {
    // The limit lasts to the end of this block. The comparison with the earlier tiled run is
    // exact, unlike the 1e-6 allowed against the whole pass, because the tiles are the same and
    // only their scheduling differs.
    par::ThreadLimit one(1);
    const auto single = phone_network_tiled(model, planes, w, h);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(*single, *tiled);
  }
  EXPECT_FALSE(phone_network_tiled(model, planes, w + 2, h).has_value());  // not a multiple of 4
}

// With a network that changes nothing, what is left is the resampling to the camera's scale and
// back. An offset of a fraction of a pixel there would move the disc, so the centre is measured
// again in each colour.
TEST(PhoneRestoration, IdentityModelKeepsEachColoursLimbCentre) {
  // 300 x 300 at upscale 1.5: restored at 200 x 200 and brought back.
  const double cx = 151.3, cy = 148.6, r = 45;
  ImageBuf picture = planet_picture(300, 300, cx, cy, r, 1.5);
  const ImageBuf before = picture.clone();
  // A marker put in the slot beforehand; a successful run must neither clear nor replace it.
  PHONE_MODEL_REFUSED = "from before";
  const PhoneRestoration out =
      restore_phone_planet(picture, 1.5f, identity_model(), quiet_phone_env);
  // Fatal on failure, since the lines below read the check, which is only known to be present
  // after a successful run.
  ASSERT_EQ(out.outcome, PhoneOutcome::applied) << out.note;
  ASSERT_TRUE(out.check.has_value());
  EXPECT_EQ(out.note, out.check->note);
  EXPECT_TRUE(out.note.starts_with("Restored with Nightloom's own model for a phone video of a small planet: limb "));
  EXPECT_LT(out.check->drift, 1e-6f);  // the level's division and product round
  EXPECT_FALSE(out.refused.has_value());
  EXPECT_EQ(PHONE_MODEL_REFUSED, "from before");  // only a refusal writes the slot
  ASSERT_EQ(picture.channels, 3u);
  ASSERT_EQ(picture.width, 300u);
  EXPECT_NE(picture.data, before.data);  // down to the camera's scale and back
  // Limb-fit centre per colour: a least-squares circle through the
  // half-level crossings along 180 rays.
  for (std::size_t c = 0; c < 3; ++c) {
    const auto plane = picture.plane(c);
    float top = 0;
    for (float v : plane) top = std::max(top, v);
    std::vector<std::array<double, 2>> pts;
    for (int t = 0; t < 180; ++t) {
      const double th = t * 2.0 * M_PI / 180.0, dx = std::cos(th), dy = std::sin(th);
      // Samples the plane bilinearly at distance d from the true centre along this ray. The
      // farthest point is about 51 pixels out, so coordinates stay between 97 and 203; truncation
      // therefore equals floor, and the neighbours at x0 + 1 and y0 + 1 exist.
      auto at = [&](double d) {
        const double x = cx + dx * d, y = cy + dy * d;
        const auto x0 = static_cast<std::size_t>(x), y0 = static_cast<std::size_t>(y);
        const double fx = x - x0, fy = y - y0;
        auto p = [&](std::size_t xx, std::size_t yy) { return static_cast<double>(plane[yy * 300 + xx]); };
        return (p(x0, y0) * (1 - fx) + p(x0 + 1, y0) * fx) * (1 - fy) +
               (p(x0, y0 + 1) * (1 - fx) + p(x0 + 1, y0 + 1) * fx) * fy;
      };
      // The limb-darkened edge: half of the level just inside it.
      const double half = 0.5 * at(r - 6);
      // Walks outward from 39 to 51 pixels in steps of 0.05 and stops at the first fall through
      // the half level, so a ray adds at most one point even if noise makes it cross again.
      for (double d = r - 6; d < r + 6; d += 0.05) {
        if (at(d) >= half && at(d + 0.05) < half) {
          // Places the crossing inside the step by linear interpolation. With 0.42 before, 0.38
          // after and a half level of 0.40, f is 0.5 and the point lies 0.025 beyond d.
          const double f = (at(d) - half) / (at(d) - at(d + 0.05));
          pts.push_back({cx + dx * (d + 0.05 * f), cy + dy * (d + 0.05 * f)});
          break;
        }
      }
    }
    // Up to ten of the 180 rays may miss. More gaps could leave part of the limb uncovered and
    // pull the fitted centre to one side.
    ASSERT_GE(pts.size(), 170u);
    // Kasa fit: x^2 + y^2 + D x + E y + F = 0.
    double s[3][4] = {};
    for (const auto& p : pts) {
      // The circle equation is linear in D, E and F, so each point contributes one row (x, y, 1)
      // with -(x^2 + y^2) on the right, and no iteration is needed.
      const double row[3] = {p[0], p[1], 1.0}, rhs = -(p[0] * p[0] + p[1] * p[1]);
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) s[i][j] += row[i] * row[j];
        s[i][3] += row[i] * rhs;
      }
    }
    // Forward elimination without row swaps. Points spread round a circle are not on one line,
    // which keeps the matrix positive definite and the pivots above zero.
    for (int i = 0; i < 3; ++i) {
      for (int k = i + 1; k < 3; ++k) {
        const double f = s[k][i] / s[i][i];
        for (int j = i; j < 4; ++j) s[k][j] -= f * s[i][j];
      }
    }
    double sol[3];
    // Back substitution runs from F up to D, because each unknown needs the ones after it.
    for (int i = 2; i >= 0; --i) {
      double v = s[i][3];
      for (int j = i + 1; j < 3; ++j) v -= s[i][j] * sol[j];
      sol[i] = v / s[i][i];
    }
    // Completing the square puts the centre at (-D/2, -E/2). A tenth of a pixel is allowed for
    // noise and resampling.
    EXPECT_NEAR(-sol[0] / 2, cx, 0.1) << "plane " << c;
    EXPECT_NEAR(-sol[1] / 2, cy, 0.1) << "plane " << c;
  }
}

// Three networks with a known fault, and what becomes of each: one answer is refused, one is
// corrected, and one is accepted with its small darkening left in.
TEST(PhoneRestoration, ModelsThatMisbehave) {
  // A NaN in the last layer reaches the answer: refused with its reason.
  {
    learned::Model nan_model = identity_model();
    // Only one of the three output planes is spoiled; that alone must be enough to refuse the
    // whole answer.
    nan_model.layers.back().biases[1] = std::numeric_limits<float>::quiet_NaN();
    ImageBuf picture = planet_picture(120, 100, 60.2, 49.7, 25, 1.0);
    const ImageBuf before = picture.clone();
    // The slot outlives a test on the same thread, so it is emptied first; otherwise an older
    // reason could satisfy the check below.
    PHONE_MODEL_REFUSED.reset();
    const PhoneRestoration out = restore_phone_planet(picture, 1.0f, nan_model, quiet_phone_env);
    EXPECT_EQ(out.outcome, PhoneOutcome::refused);
    EXPECT_EQ(out.refused, "the model gave a value that is not a number");
    EXPECT_EQ(out.note,
              "The learned restoration for a phone video was set aside, and the plain stack kept: the model gave a "
              "value that is not a number.");
    EXPECT_EQ(PHONE_MODEL_REFUSED, "the model gave a value that is not a number");
    // A refusal must leave the caller's picture exactly as it came, which is why this is an
    // equality and not a tolerance.
    EXPECT_EQ(picture.data, before.data);
  }
  // A model that lifts everything by 2 % of the level: the border ring shows
  // the lift, it is taken off, and the answer is the stack again.
  {
    ImageBuf picture = planet_picture(120, 100, 60.2, 49.7, 25, 1.0);
    const ImageBuf before = picture.clone();
    const PhoneRestoration out =
        restore_phone_planet(picture, 1.0f, biased_model(-0.02f), quiet_phone_env);
    ASSERT_EQ(out.outcome, PhoneOutcome::applied) << out.note;
    double worst = 0;
    for (std::size_t i = 0; i < picture.data.size(); ++i) {
      // The expected value is the stack clamped at 0, because the restored picture holds no
      // negative samples while noise in the sky may have left some in the input.
      worst = std::max(worst, std::fabs(static_cast<double>(picture.data[i]) - std::max(before.data[i], 0.0f)));
    }
    EXPECT_LT(worst, 1e-5);
  }
  // A model that darkens everything by 0.5 % of the level: the ring's
  // median lift is negative, so nothing more is taken off.
  {
    ImageBuf picture = planet_picture(120, 100, 60.2, 49.7, 25, 1.0);
    const ImageBuf before = picture.clone();
    const PhoneRestoration out =
        restore_phone_planet(picture, 1.0f, biased_model(0.005f), quiet_phone_env);
    ASSERT_EQ(out.outcome, PhoneOutcome::applied) << out.note;
    // The bias is in units of the level, so it is multiplied by the stack's bright level to give
    // picture units. At a level of 0.8, for example, 0.005 becomes a drop of 0.004.
    const float drop = 0.005f * enhance::bright_level(imagebuf::luminance(before));
    double worst = 0;
    for (std::size_t i = 0; i < picture.data.size(); ++i) {
      worst = std::max(worst, std::fabs(static_cast<double>(picture.data[i]) - std::max(before.data[i] - drop, 0.0f)));
    }
    EXPECT_LT(worst, 1e-5);
  }
}

// Inputs at the edge of what can be restored. Pictures too small, black or undefined are refused
// with their own reasons, in the returned result and not by an exception; one and two planes are
// restored without changing the channel count.
TEST(PhoneRestoration, SmallFlatAndOddPicturesAreHandled) {
  const learned::Model id = identity_model();
  {
    // Only the width is too short here. The 40 x 40 pictures further down get past the size check
    // and fail for other reasons.
    ImageBuf tiny(15, 40, 3);
    PHONE_MODEL_REFUSED.reset();
    const PhoneRestoration out = restore_phone_planet(tiny, 1.0f, id, quiet_phone_env);
    EXPECT_EQ(out.refused, "the picture is too small");
    EXPECT_EQ(PHONE_MODEL_REFUSED, "the picture is too small");
  }
  {
    ImageBuf one(1, 1, 3);
    EXPECT_EQ(restore_phone_planet(one, 1.0f, id, quiet_phone_env).refused,
              "the picture is too small");
  }
  {
    // The samples are divided by the body's level before the network sees them, so a picture
    // without a level cannot be scaled.
    ImageBuf black(40, 40, 3);
    EXPECT_EQ(restore_phone_planet(black, 1.0f, id, quiet_phone_env).refused,
              "the body has no level to measure");
  }
  {
    // NaN samples are refused at the check of the body, before any answer is written: the buffer
    // still holds NaN afterwards.
    ImageBuf nan(40, 40, 3);
    std::fill(nan.data.begin(), nan.data.end(), std::numeric_limits<float>::quiet_NaN());
    const PhoneRestoration out = restore_phone_planet(nan, 2.0f, id, quiet_phone_env);
    EXPECT_EQ(out.outcome, PhoneOutcome::refused);
    EXPECT_EQ(out.refused, "too little of the body to check against");
    EXPECT_TRUE(std::isnan(nan.data[0]));
  }
  // One plane is sent three times and gets one back; two planes keep two.
  for (const std::size_t planes : {std::size_t{1}, std::size_t{2}}) {
    const ImageBuf colour = planet_picture(120, 100, 60.2, 49.7, 25, 1.0);
    ImageBuf picture(120, 100, planes);
    // Planes are stored one after another, so the first planes * 12000 samples are whole colours
    // of the rendered planet: the first alone, or the first two.
    std::copy(colour.data.begin(), colour.data.begin() + planes * 120 * 100, picture.data.begin());
    const ImageBuf before = picture.clone();
    const PhoneRestoration out = restore_phone_planet(picture, 1.0f, id, quiet_phone_env);
    ASSERT_EQ(out.outcome, PhoneOutcome::applied) << out.note;
    EXPECT_EQ(picture.channels, planes);
    EXPECT_EQ(picture.data.size(), before.data.size());
    for (std::size_t i = 0; i < picture.data.size(); ++i) {
      // Divided by the level for the network and multiplied back: equal to rounding.
      ASSERT_NEAR(picture.data[i], std::max(before.data[i], 0.0f), 1e-6) << planes << " planes, sample " << i;
    }
    if (planes == 1) {
      EXPECT_LT(out.check->colour_stack, 1e-6f);  // grey sent three times: no edge colour
    }
  }
}

// Runs the overload that finds its model through the environment. An unusable override gives the
// outcome skipped, with an empty note and an untouched picture; it is not a refusal and does not
// fall back to the packed model.
TEST(PhoneRestoration, ModelComesFromTheEnvironment) {
  testsupport::TempDir dir;
  const auto good = dir.file("phone.nlun");
  write_bytes(good, learned::write_model(identity_model(), "NLUN"));
  const auto one_out = dir.file("grey_out.nlun");
  {
    learned::Model m = identity_model();
    auto& last = m.layers.back();
    // The weights and biases shrink along with the output count, so the file is consistent in
    // itself and its single output plane is the one thing wrong with it.
    last.out_channels = 1;
    last.weights.assign(std::size_t{last.in_channels} * 9, 0.0f);
    last.biases.assign(1, 0.0f);
    write_bytes(one_out, learned::write_model(m, "NLUN"));
  }
  const auto huge = dir.file("huge.nlun");
  {
    write_bytes(huge, learned::write_model(identity_model(), "NLUN"));
    // One byte over the limit, the smallest size that must be turned away. Since the front is a
    // valid model, a loader that ignored the length could accept it.
    std::filesystem::resize_file(huge, max_phone_model_bytes + 1);  // sparse; a valid model up front
  }
  const auto fifo = dir.file("fifo");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // loader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    PhoneOutcome outcome;
  };
  // The first case sets a usable override beside the switch, to show that the switch wins.
  std::vector<Case> cases = {
      {"switched off", {{"NIGHTLOOM_PHONE_PLANET_OFF", ""}, {"NIGHTLOOM_PHONE_PLANET_MODEL", good.string()}},
       PhoneOutcome::off},
      {"switched off by bytes that are not text", {{"NIGHTLOOM_PHONE_PLANET_OFF", "\xff\xfe"}}, PhoneOutcome::off},
      {"override", {{"NIGHTLOOM_PHONE_PLANET_MODEL", good.string()}}, PhoneOutcome::applied},
      {"missing override", {{"NIGHTLOOM_PHONE_PLANET_MODEL", dir.file("none.nlun").string()}}, PhoneOutcome::skipped},
      {"one plane out", {{"NIGHTLOOM_PHONE_PLANET_MODEL", one_out.string()}}, PhoneOutcome::skipped},
      {"larger than any U-Net", {{"NIGHTLOOM_PHONE_PLANET_MODEL", huge.string()}}, PhoneOutcome::skipped},
      {"a FIFO", {{"NIGHTLOOM_PHONE_PLANET_MODEL", fifo.string()}}, PhoneOutcome::skipped},
      {"a folder", {{"NIGHTLOOM_PHONE_PLANET_MODEL", dir.path().string()}}, PhoneOutcome::skipped},
  };
  for (const Case& c : cases) {
    ImageBuf picture = planet_picture(120, 100, 60.2, 49.7, 25, 1.0);
    const ImageBuf before = picture.clone();
    PHONE_MODEL_REFUSED.reset();
    const PhoneRestoration out = restore_phone_planet(picture, 1.0f, fixed_env(c.env));
    EXPECT_EQ(out.outcome, c.outcome) << c.name;
    EXPECT_FALSE(PHONE_MODEL_REFUSED.has_value()) << c.name;
    EXPECT_FALSE(out.refused.has_value()) << c.name;
    // An applied note starts with these words, so find gives 0; in the other outcomes the note is
    // empty and find gives npos.
    EXPECT_EQ(out.note.find("Restored with"), out.outcome == PhoneOutcome::applied ? 0 : std::string::npos) << c.name;
    if (c.outcome != PhoneOutcome::applied) {
      EXPECT_EQ(out.note, "") << c.name;
      EXPECT_EQ(picture.data, before.data) << c.name;
    }
  }
  // With nothing set (a lookup that reads nothing, too), the packed U-Net.
  for (const EnvLookup& env : {fixed_env({}), EnvLookup{}}) {
    const PhoneModelChoice packed = choose_phone_model(env);
    EXPECT_EQ(packed.outcome, PhoneOutcome::applied);
    // Fatal on failure, because the next lines read through the pointer.
    ASSERT_TRUE(packed.model);
    EXPECT_EQ(packed.model->layers.size(), 11u);
    EXPECT_EQ(packed.model->layers.front().in_channels, 3u);
    EXPECT_EQ(packed.model->layers.back().out_channels, 3u);
  }
}

// Two threads are refused for different reasons, possibly at the same time. Each must read back
// its own reason, and the main thread must see neither.
TEST(PhoneRestoration, EachThreadKeepsItsOwnRefusal) {
  learned::Model nan_model = identity_model();
  nan_model.layers.back().biases[0] = std::numeric_limits<float>::quiet_NaN();
  const learned::Model id = identity_model();
  // Each thread writes only its own element, and the main thread reads them after both joins, so
  // no lock is needed.
  std::optional<std::string> seen[2];
  std::optional<std::string> returned[2];
  std::thread first([&] {
    ImageBuf picture = planet_picture(120, 100, 60.2, 49.7, 25, 1.0);
    returned[0] = restore_phone_planet(picture, 1.0f, nan_model, quiet_phone_env).refused;
    // Has to run on the thread that did the restoration, since the slot belongs to that thread.
    seen[0] = take_phone_model_refused();
  });
  std::thread second([&] {
    ImageBuf picture(10, 10, 3);
    returned[1] = restore_phone_planet(picture, 1.0f, id, quiet_phone_env).refused;
    seen[1] = take_phone_model_refused();
  });
  first.join();
  second.join();
  EXPECT_EQ(seen[0], "the model gave a value that is not a number");
  EXPECT_EQ(seen[1], "the picture is too small");
  EXPECT_EQ(returned[0], seen[0]);
  EXPECT_EQ(returned[1], seen[1]);
  EXPECT_FALSE(PHONE_MODEL_REFUSED.has_value());  // this thread's slot was never written
}

// Floating-point sums depend on the order of adding, so work divided by thread count would change
// the last bits. Picture, note and measured values are therefore compared exactly.
TEST(PhoneRestoration, SameBitsOnOneAndEightThreads) {
  const learned::Model id = identity_model();
  // Renders the picture anew inside the limit, so the rendering and the restoration both run under
  // it, and returns both results for comparison.
  auto run = [&](int threads) {
    par::ThreadLimit limit(threads);
    ImageBuf picture = planet_picture(330, 300, 160.7, 151.2, 60, 1.5);
    const PhoneRestoration out = restore_phone_planet(picture, 1.5f, id, quiet_phone_env);
    EXPECT_EQ(out.outcome, PhoneOutcome::applied) << out.note;
    return std::make_pair(picture, out);
  };
  const auto [p1, o1] = run(1);
  const auto [p8, o8] = run(8);
  EXPECT_EQ(p1.data, p8.data);
  EXPECT_EQ(o1.note, o8.note);
  ASSERT_TRUE(o1.check && o8.check);
  EXPECT_EQ(o1.check->limb_stack, o8.check->limb_stack);
  EXPECT_EQ(o1.check->sky_lift, o8.check->sky_lift);
  EXPECT_EQ(o1.check->compression, o8.check->compression);
}

}  // namespace
}  // namespace nightloom::planetary
