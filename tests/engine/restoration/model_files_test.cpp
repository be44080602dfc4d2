/*
 * Checks how model files are read, validated and chosen. Byte images are built by hand from header
 * and put_u32, or by write_model from random weights, and go through parse_model, load_denoiser or
 * parse_unet; message turns each result into one string to compare. The later tests write such
 * images into a temporary folder and point the loaders at them through environments made by
 * fixed_env. What a packed slot should give is worked out from packed_model itself, so those
 * checks hold whether or not the build fills the slot.
 */
#include "engine/restoration/model_files.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/restoration/packed_models.hpp"
#include "model_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::learned {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The file start: the magic, then the layer count as four bytes, lowest first. A count of 33 gives
// 21 00 00 00 in hex.
Bytes header(std::string_view magic, std::uint32_t count) {
  Bytes b(magic.begin(), magic.end());
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(count >> (8 * k)));
  return b;
}

// Appends in the same byte order as header, whatever the order of the host.
void put_u32(Bytes& b, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(v >> (8 * k)));
}

// A complete one-layer file with zero weights, enough for checks on sizes. Nine floats per
// input-output pair and one bias per output follow the two counts: (2, 3) gives 57 floats, 228
// bytes, and 244 bytes with the 16 in front.
Bytes one_layer(std::uint32_t in, std::uint32_t out) {
  Bytes b = header("NLDN", 1);
  put_u32(b, in);
  put_u32(b, out);
  b.resize(b.size() + (std::size_t{in} * out * 9 + out) * 4, 0);
  return b;
}

// Folds success and error into one string, so a single EXPECT_EQ covers both and a failure prints
// the reader's sentence.
std::string message(const std::expected<Model, std::string>& r) { return r ? "ok" : r.error(); }

// The cases pin the order of the checks as well as the wording: a wrong magic is reported even
// when the count is absent, and a bad layer count before any layer is read.
TEST(LearnedModelFiles, ReaderSentencesInOrder) {
  const Bytes whole = one_layer(2, 3);
  // Loses only the last byte of the last bias, the smallest possible shortage.
  Bytes short_bias = whole;
  short_bias.pop_back();
  Bytes extra = whole;
  extra.insert(extra.end(), {1, 2, 3, 4, 5});
  // Promises one layer and ends after eight bytes, before that layer's input and output counts.
  Bytes count_only(header("NLDN", 1));
  struct Case {
    const char* name;
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {"three bytes", Bytes{'N', 'L', 'D'}, "the model file is truncated"},
      {"other magic", Bytes{'N', 'L', 'D', 'X'}, "not an Nightloom model file"},
      {"magic only", Bytes{'N', 'L', 'D', 'N'}, "the model file is truncated"},
      {"zero layers", header("NLDN", 0), "an unreasonable layer count"},
      {"33 layers", header("NLDN", 33), "an unreasonable layer count"},
      {"no layer counts", count_only, "the model file is truncated"},
      {"0 in", one_layer(0, 3), "an unreasonable layer size"},
      {"257 out", one_layer(1, 257), "an unreasonable layer size"},
      {"one byte short", short_bias, "the model file is truncated"},
      {"weights short", Bytes(whole.begin(), whole.begin() + 30), "the model file is truncated"},
      {"extra bytes", extra, "ok"},
      {"256 channels", one_layer(256, 1), "ok"},
  };
  // "257 out" carries all its weights, so its sentence can come only from the size limit. "weights
  // short" keeps 14 of the 228 weight and bias bytes. Bytes after the last layer are ignored.
  for (const auto& c : cases) EXPECT_EQ(message(parse_model(c.bytes)), c.expected) << c.name;
  // The largest accepted count, against the 33 refused above.
  Bytes big = header("NLDN", 32);
  for (int l = 0; l < 32; ++l) {
    put_u32(big, 1);
    put_u32(big, 1);
    // A 1 to 1 layer holds 9 weights and 1 bias, 40 bytes as floats.
    big.resize(big.size() + 40, 0);
  }
  EXPECT_EQ(message(parse_model(big)), "ok");
}

TEST(LearnedModelFiles, RoundTripKeepsEveryWeight) {
  // Each pair is a layer's input and output count. The chain 1, 3, 2, 1 has to fit together and
  // start and end with one channel, or load_denoiser would refuse it.
  const Model m = test::random_model({{1, 3}, {3, 2}, {2, 1}});
  const auto back = load_denoiser(write_model(m, "NLDN"));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->layers.size(), 3u);
  for (std::size_t l = 0; l < 3; ++l) {
    // Exact equality, with no tolerance: the file must carry the floats unchanged.
    EXPECT_EQ(back->layers[l].weights, m.layers[l].weights);
    EXPECT_EQ(back->layers[l].biases, m.layers[l].biases);
  }
}

TEST(LearnedModelFiles, DenoiserAcceptance) {
  // This model is wrong twice, since 2 outputs also meet 4 inputs; the expected sentence shows
  // that the outer channels are checked before the joints.
  EXPECT_EQ(message(load_denoiser(write_model(test::random_model({{3, 2}, {4, 1}}), "NLDN"))),
            "the model must take one channel and give one");
  // Here the ends are right, one in and one out, so only the joint of 2 against 4 is left to
  // refuse.
  EXPECT_EQ(message(load_denoiser(write_model(test::random_model({{1, 2}, {4, 1}}), "NLDN"))),
            "the layers do not fit together");
}

TEST(LearnedModelFiles, UnetChecks) {
  const Bytes a = write_model(test::random_model(test::small_unet_shape(1, 1)), "NLUN");
  EXPECT_EQ(message(parse_unet(a, 1, 1)), "ok");
  // The bytes are valid, but the caller's plane counts must match the file's first and last
  // layers.
  EXPECT_EQ(message(parse_unet(a, 3, 3)), "the U-Net's layers do not fit together");
  // The magic is right, yet seven bytes cannot hold the full count, and this gets the same
  // sentence as a wrong magic.
  EXPECT_EQ(message(parse_unet(Bytes{'N', 'L', 'U', 'N', 1, 0, 0}, 1, 1)), "not an Nightloom U-Net file");
  Bytes as_nldn = a;
  // Only the four magic bytes change, so nothing else can cause the refusal.
  std::memcpy(as_nldn.data(), "NLDN", 4);
  EXPECT_EQ(message(parse_unet(as_nldn, 1, 1)), "not an Nightloom U-Net file");
  auto ten = test::small_unet_shape(1, 1);
  ten.pop_back();
  EXPECT_EQ(message(parse_unet(write_model(test::random_model(ten), "NLUN"), 1, 1)),
            "a U-Net has 11 layers, this file has 10");
  // A skip list whose width differs from what layers 6 and 8 expect.
  auto skip = test::small_unet_shape(1, 1);
  skip[1] = {4, 5};
  EXPECT_EQ(message(parse_unet(write_model(test::random_model(skip), "NLUN"), 1, 1)),
            "the U-Net's layers do not fit together");
  // Starts again from the good shape, so that each check has one altered layer.
  skip = test::small_unet_shape(1, 1);
  skip[3] = {6, 7};
  EXPECT_EQ(message(parse_unet(write_model(test::random_model(skip), "NLUN"), 1, 1)),
            "the U-Net's layers do not fit together");
}

TEST(LearnedModelFiles, PackedShapesHaveTheirExactSizes) {
  for (auto slot : {PackedModel::denoise, PackedModel::unet, PackedModel::single_frame,
                    PackedModel::deblur, PackedModel::deblur_small, PackedModel::phone_planet}) {
    std::vector<std::array<std::uint32_t, 2>> shape(packed_model_shape(slot).begin(),
                                                    packed_model_shape(slot).end());
    // The weights are arbitrary, as the size depends on the shape alone; only the denoiser slot
    // uses the other magic.
    const Bytes image =
        write_model(test::random_model(shape), slot == PackedModel::denoise ? "NLDN" : "NLUN");
    EXPECT_EQ(image.size(), packed_model_size(slot));
    if (slot == PackedModel::denoise) {
      EXPECT_TRUE(load_denoiser(image));
    } else {
      // The plane count is required at both ends of the net, three for phone_planet and one for
      // the other U-Nets.
      const std::uint32_t planes = slot == PackedModel::phone_planet ? 3 : 1;
      EXPECT_TRUE(parse_unet(image, planes, planes));
      if (planes == 1) {
        EXPECT_FALSE(parse_unet(image, 3, 3));
      }
    }
  }
}

TEST(LearnedModelFiles, EachLoaderGivesAModelExactlyWhenItsSlotIsPacked) {
  // No variables are set, so no override can stand in for a slot.
  const auto env = test::fixed_env({});
  // An empty slot gives no model, so no stage can claim a learned pass; a
  // packed one loads.
  EXPECT_EQ(load_unet_model(env).has_value(), !packed_model(PackedModel::unet).empty());
  EXPECT_EQ(load_deblur_model(env).has_value(), !packed_model(PackedModel::deblur).empty());
  EXPECT_EQ(load_single_frame_model(env).has_value(), !packed_model(PackedModel::single_frame).empty());
  EXPECT_EQ(load_phone_planet_model(env).has_value(), !packed_model(PackedModel::phone_planet).empty());
  EXPECT_EQ(load_plain_denoiser(env).has_value(), !packed_model(PackedModel::denoise).empty());
  // Switched off, the general U-Net is never given.
  EXPECT_FALSE(load_unet_model(test::fixed_env({{"NIGHTLOOM_LEARNED_OFF", ""}})));
}

TEST(LearnedModelFiles, OverridesAndSwitches) {
  testsupport::TempDir dir;
  const Bytes unet = write_model(test::random_model(test::small_unet_shape(1, 1)), "NLUN");
  const auto path = dir.file("u.nlun");
  // The stream is a temporary, closed and flushed at the end of this statement, before any loader
  // opens the file.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(unet.data()),
                                              static_cast<std::streamsize>(unet.size()));
  EXPECT_TRUE(load_unet_model(test::fixed_env({{"NIGHTLOOM_UNET_MODEL", path.string()}})));
  // The switch wins over an explicit path to a file that loads.
  EXPECT_FALSE(load_unet_model(
      test::fixed_env({{"NIGHTLOOM_UNET_MODEL", path.string()}, {"NIGHTLOOM_LEARNED_OFF", ""}})));
  // A path to no file gives no model even when the slot is packed: an override that fails does not
  // fall back.
  EXPECT_FALSE(load_unet_model(test::fixed_env({{"NIGHTLOOM_UNET_MODEL", dir.file("none").string()}})));
  EXPECT_TRUE(load_deblur_model(test::fixed_env({{"NIGHTLOOM_DEBLUR_MODEL", path.string()}})));

  // choose_deblur_model: flags, then the small-aperture mode.
  const auto small = test::fixed_env(
      {{"NIGHTLOOM_DEBLUR_SMALL_MODEL", path.string()}, {"NIGHTLOOM_DEBLUR_MODEL", path.string()}});
  EXPECT_FALSE(choose_deblur_model(true, true, false, 3, small));  // mode absent: off
  // The accepted baseline. Each of the next three calls changes one argument of it, and that alone
  // must refuse the model.
  EXPECT_TRUE(choose_deblur_model(true, false, false, 3, small));
  EXPECT_FALSE(choose_deblur_model(true, false, false, 1, small));
  EXPECT_FALSE(choose_deblur_model(true, false, true, 3, small));
  EXPECT_FALSE(choose_deblur_model(false, false, false, 3, small));
  // The same arguments as the first call, now with the mode set, and only the small model's path
  // given.
  EXPECT_TRUE(choose_deblur_model(true, true, false, 3,
                                  test::fixed_env({{"NIGHTLOOM_DEBLUR_SMALL_MODEL", path.string()},
                                                   {"NIGHTLOOM_TMP_DEBLUR_SMALL", "net"}})));
  // Adds the off switch to the accepted call above, so the switch must win over the mode.
  EXPECT_FALSE(choose_deblur_model(true, true, false, 3,
                                   test::fixed_env({{"NIGHTLOOM_DEBLUR_SMALL_MODEL", path.string()},
                                                    {"NIGHTLOOM_TMP_DEBLUR_SMALL", "net"},
                                                    {"NIGHTLOOM_DEBLUR_OFF", "1"}})));

  // The plain denoiser: the variable, then models/denoise.nldn, then the packed slot.
  const Bytes den = write_model(test::random_model({{1, 2}, {2, 1}}), "NLDN");
  // Opening a stream for writing creates a file but not its folders.
  std::filesystem::create_directories(dir.path() / "data" / "models");
  std::ofstream(dir.path() / "data" / "models" / "denoise.nldn", std::ios::binary)
      .write(reinterpret_cast<const char*>(den.data()), static_cast<std::streamsize>(den.size()));
  const auto from_data =
      load_plain_denoiser(test::fixed_env({{"NIGHTLOOM_DATA_DIR", (dir.path() / "data").string()},
                                           {"NIGHTLOOM_LEARNED_MODEL", path.string()}}));
  ASSERT_TRUE(from_data);  // the variable names a U-Net, which is no denoiser: next candidate
  // Two layers identify the file just written; the packed chain has six.
  EXPECT_EQ(from_data->layers.size(), 2u);
  // A hostile file in the data folder is refused whole; the packed slot then
  // gives its model (the six-layer chain), or none while the slot is empty.
  Bytes bad = den;
  // One missing byte cuts the last bias, so the whole file is refused instead of loading in part.
  bad.resize(bad.size() - 1);
  std::ofstream(dir.path() / "data" / "models" / "denoise.nldn", std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bad.data()), static_cast<std::streamsize>(bad.size()));
  const auto after_bad =
      load_plain_denoiser(test::fixed_env({{"NIGHTLOOM_DATA_DIR", (dir.path() / "data").string()}}));
  // Asserted, so that the layer count below is read only when a model is due.
  ASSERT_EQ(after_bad.has_value(), !packed_model(PackedModel::denoise).empty());
  if (after_bad) EXPECT_EQ(after_bad->layers.size(), 6u);
}

TEST(LearnedModelFiles, DeblurSmallMode) {
  // A value of nullopt means the text names no mode. Names are case-sensitive, and strengths are
  // clamped to 0 to 1: 7 becomes 1 and -2 becomes 0, while a missing or unreadable number gives 1.
  struct Case {
    const char* value;
    std::optional<DeblurSmallMode> expected;
  } cases[] = {
      {"net", DeblurSmallMode{false, false, 1}},     {"mask", DeblurSmallMode{false, true, 1}},
      {"hybrid", DeblurSmallMode{true, true, 1}},    {"hybrid=", DeblurSmallMode{true, true, 1}},
      {"hybrid=0.25", DeblurSmallMode{true, true, 0.25f}},
      {"blend=0.4", DeblurSmallMode{false, true, 0.4f}}, {"blend=7", DeblurSmallMode{false, true, 1}},
      {"blend=-2", DeblurSmallMode{false, true, 0}}, {"blend=word", DeblurSmallMode{false, true, 1}},
      {"Net", std::nullopt},                         {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = deblur_small_mode(test::fixed_env({{"NIGHTLOOM_TMP_DEBLUR_SMALL", c.value}}));
    // Both sides must agree on having a mode before either is dereferenced; when neither has one,
    // the loop moves on.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.value;
    if (!got) continue;
    EXPECT_EQ(got->hybrid, c.expected->hybrid) << c.value;
    EXPECT_EQ(got->masked, c.expected->masked) << c.value;
    // The strength is parsed from text, so a few units in the last place are allowed.
    EXPECT_FLOAT_EQ(got->strength, c.expected->strength) << c.value;
  }
  // An unset variable gives no mode, just like an unknown word.
  EXPECT_FALSE(deblur_small_mode(test::fixed_env({})));
}

}  // namespace
}  // namespace nightloom::learned
