// Channel files for composition tests: FITS masters written to a private
// folder, and inputs that name them.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/compose/channel_input.hpp"
#include "imagebuf/imagebuf.hpp"
#include "support/fits_writer.hpp"
#include "support/temp_dir.hpp"

namespace nightloom::compose::testing {

/// A repeatable normal deviate for sample i of stream `seed`.
inline float gauss_noise(std::uint64_t seed, std::uint64_t i) {
  // Scrambles a 64-bit value with wrapping unsigned arithmetic, so neighbouring indexes give
  // unrelated bits and the same input gives the same bits on every run.
  const auto mix = [](std::uint64_t z) {
    z += 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  };
  // The multiplier is above 2^40, so the index ranges of different small seeds do not overlap for
  // images of this size.
  const std::uint64_t a = mix(seed * 0x100000001b3ULL + i);
  const std::uint64_t b = mix(a);
  // The shift leaves 53 bits, which a double holds exactly, and the divisor is 2^53. Adding 0.5
  // keeps u1 above zero, because log(0) would make the deviate infinite. The return line is the
  // Box–Muller transform.
  const double u1 = (static_cast<double>(a >> 11) + 0.5) / 9007199254740992.0;
  const double u2 = static_cast<double>(b >> 11) / 9007199254740992.0;
  return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2));
}

// A field left empty writes no card, so a test can model a file that lacks that fact.
struct FileFacts {
  std::optional<std::string> filter = std::nullopt;
  std::optional<double> ra_deg = std::nullopt;
  std::optional<double> dec_deg = std::nullopt;
  std::optional<double> exposure_s = std::nullopt;
  std::optional<std::string> telescope = std::nullopt;
  std::optional<std::string> object = std::nullopt;
};

/// Writes `image` as a 32-bit float FITS file with the given cards.
inline std::string write_channel(const testsupport::TempDir& dir, const std::string& name, const ImageBuf& image,
                                 const FileFacts& facts = {}) {
  namespace tf = testsupport::fits;
  tf::FitsFile f;
  f.primary = tf::image_hdu(image, tf::EncodeOptions{.bitpix = -32});
  if (facts.filter) f.primary.cards.push_back({"FILTER", *facts.filter, ""});
  if (facts.ra_deg) f.primary.cards.push_back({"RA", *facts.ra_deg, ""});
  if (facts.dec_deg) f.primary.cards.push_back({"DEC", *facts.dec_deg, ""});
  if (facts.exposure_s) f.primary.cards.push_back({"EXPTIME", *facts.exposure_s, ""});
  if (facts.telescope) f.primary.cards.push_back({"TELESCOP", *facts.telescope, ""});
  if (facts.object) f.primary.cards.push_back({"OBJECT", *facts.object, ""});
  const auto path = dir.file(name);
  // EXPECT is used because ASSERT needs a function returning void. A failed write is reported by
  // name and the path is still returned.
  EXPECT_TRUE(tf::write_file(path, f).has_value()) << name;
  return path.string();
}

/// A plane with a sky, a gentle ramp and noise: never zero, never constant.
inline ImageBuf sky_plane(std::size_t w, std::size_t h, std::uint64_t seed, float level = 0.2f) {
  ImageBuf im(w, h, 1);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      const std::size_t i = y * w + x;
      // With the default level the ramp runs from 0.2 at the left to almost 0.3 at the right, with
      // noise of standard deviation 0.01 on top.
      im.data[i] = level + 0.1f * static_cast<float>(x) / static_cast<float>(w) + 0.01f * gauss_noise(seed, i);
    }
  return im;
}

inline ChannelInput input(const std::string& path, ChannelSlot slot, std::optional<std::string> filter = std::nullopt,
                          float weight = 1.0f) {
  ChannelInput in;
  in.path = path;
  const auto slash = path.find_last_of('/');
  // Reports and warnings show this short name. A path without a slash is used whole.
  in.file_name = slash == std::string::npos ? path : path.substr(slash + 1);
  in.slot = slot;
  in.filter = std::move(filter);
  in.weight = weight;
  return in;
}

}  // namespace nightloom::compose::testing
