// The donation's preview JPEG, and the row-on-demand resampling it uses to
// avoid a whole 8-bit copy of a large render.
#include "enhance_session/donation.hpp"

#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cmath>

#include "engine/export/convert.hpp"
#include "engine/export/resample_rgb.hpp"
#include "engine/with_threads.hpp"
#include "support/synth.hpp"

namespace nightloom::donation {
namespace {

// The pattern swings 0.45 either side of 0.5, so it stays within 0.05 to 0.95 before the noise.
// Adding c to the phase makes the three channels differ, so a resampler that mixed them up would
// be caught.
ImageBuf textured(std::size_t w, std::size_t h) {
  ImageBuf img(w, h, 3);
  for (std::size_t c = 0; c < 3; ++c)
    for (std::size_t y = 0; y < h; ++y)
      for (std::size_t x = 0; x < w; ++x)
        img.at(c, x, y) = static_cast<float>(0.5 + 0.45 * std::sin(0.37 * x + 0.11 * y + c) * std::cos(0.05 * y));
  testsupport::add_gaussian_noise(img, 0.05, 3);
  return img;
}

TEST(DonationImage, RowsOnDemandResampleToTheSameBytes) {
  const ImageBuf picture = textured(1503, 911);
  const auto whole = exporting::to_rgb8(picture);
  // 1503x500 keeps the width and shrinks only the height, while 1x1 gathers the picture into a
  // single pixel.
  for (auto [w, h] : {std::pair<std::size_t, std::size_t>{300, 182}, {1200, 727}, {1, 1}, {1503, 500}}) {
    std::vector<std::uint8_t> a(w * h * 3), b(w * h * 3);
    exporting::resample_lanczos3(whole.view(), whole.width, whole.height, 3, a, w, h);
    // The reference above reads a finished 8-bit copy; this call gets its rows from the float
    // picture, inside with_threads(8). The results must match byte for byte, with no tolerance.
    with_threads(8, [&] { exporting::resample_lanczos3(exporting::rgb8_rows(picture), b, w, h); return 0; });
    EXPECT_EQ(a, b) << w << "x" << h;
  }
}

std::pair<int, int> jpeg_size(const std::vector<std::uint8_t>& bytes) {
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  tjDecompressHeader3(tj, bytes.data(), static_cast<unsigned long>(bytes.size()), &w, &h, &sub, &cs);
  tjDestroy(tj);
  return {w, h};
}

TEST(DonationImage, LongerSideAtMost1200Truncated) {
  const auto big = donation_image(textured(2405, 1601));
  ASSERT_TRUE(big);
  // s = 1200 / 2405 in single precision: 1601 s = 798.8..., truncated.
  EXPECT_EQ(jpeg_size(*big), std::make_pair(1200, 798));
  // A picture already under the limit keeps its size and is not enlarged.
  const auto small = donation_image(textured(800, 600));
  ASSERT_TRUE(small);
  EXPECT_EQ(jpeg_size(*small), std::make_pair(800, 600));
  // An empty picture gives no JPEG at all.
  EXPECT_FALSE(donation_image(ImageBuf()).has_value());
}

}  // namespace
}  // namespace nightloom::donation
