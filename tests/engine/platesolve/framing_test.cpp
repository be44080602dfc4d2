// Subject location and the framing proposal.
#include "engine/platesolve/framing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "support/synth.hpp"

namespace nightloom::framing {
namespace {

/// A grey picture with a soft bright disc of radius r at (cx, cy) over a
/// faintly noisy sky.
ImageBuf disc_picture(std::size_t w, std::size_t h, double cx, double cy, double r) {
  ImageBuf img(w, h, 1);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      // The edge is a step: pixels strictly closer than r get 0.6, the others 0.1. The contrast of
      // 0.5 is fifty times the noise added below, so the noise cannot pass for a subject.
      const double d = std::hypot(static_cast<double>(x) - cx, static_cast<double>(y) - cy);
      img.at(0, x, y) = static_cast<float>(0.1 + (d < r ? 0.5 : 0.0));
    }
  testsupport::add_gaussian_noise(img, 0.01, 3);
  return img;
}

TEST(Framing, LocatesACompactSubject) {
  const ImageBuf img = disc_picture(3000, 2000, 1000, 800, 120);
  const auto box = locate_subject(img);
  ASSERT_TRUE(box.has_value());
  // Reduced by 8 (375 x 250) and blurred by +-5 reduced pixels: the box
  // holds the disc and reaches at most a blur radius (40 px) beyond it.
  EXPECT_LE(box->x0, 880u);
  // The 48 px are the blur's reach of 40 px plus one reduced pixel of 8 px, because box edges can
  // only fall on the reduced grid.
  EXPECT_GE(box->x0, 880u - 48u);
  EXPECT_GE(box->x1, 1120u);
  EXPECT_LE(box->x1, 1120u + 48u);
  EXPECT_LE(box->y0, 680u);
  EXPECT_GE(box->y1, 920u);
}

// Three pictures for three different reasons: no contrast at all, a side of only 15 pixels, and a
// disc too large to count as compact. Each must come back unchanged with the same note.
TEST(Framing, NothingStandsOut) {
  const char* none =
      "Framing left alone: no compact subject stands out from the field, so there is nothing to centre on.";
  ImageBuf uniform(500, 400, 1);
  for (float& v : uniform.data) v = 0.2f;
  const ImageBuf tiny = disc_picture(15, 40, 7, 20, 3);
  const ImageBuf big = disc_picture(384, 384, 192, 192, 102);  // 22% of the plane, above 18%
  // A list of pointers, since a list of pictures would copy each one.
  for (const ImageBuf* img : std::initializer_list<const ImageBuf*>{&uniform, &tiny, &big}) {
    const FramingResult r = suggest_framing(*img);
    EXPECT_EQ(r.note, none);
    EXPECT_FALSE(r.applied);
    EXPECT_EQ(r.width, img->width);
    EXPECT_EQ(r.height, img->height);
    EXPECT_EQ(r.subject_before, 0.0f);
    EXPECT_EQ(r.image.data, img->data);
  }
}

TEST(Framing, CropProposalsForGivenSubjects) {
  // 500 x 100 in 6000 x 4000: 1100 x 220 raised to 1100 x 550; zoom ~6.3.
  ImageBuf wide(6000, 4000, 1);
  // A marker at the subject's centre; finding it again in the crop proves the offset and not just
  // the size.
  wide.at(0, 3000, 2000) = 7.0f;
  // Each side of the subject is multiplied by 2.2, and the height then rises from 220 to half the
  // width. Centred on (3000, 2000), the crop starts at 3000 - 550 and 2000 - 275.
  const FramingResult a = propose_framing(wide, SubjectBox{2750, 1950, 3250, 2050});
  ASSERT_TRUE(a.applied) << a.note;
  EXPECT_EQ(a.width, 1100u);
  EXPECT_EQ(a.height, 550u);
  EXPECT_EQ(a.image.width, 1100u);
  EXPECT_EQ(a.image.at(0, 3000 - 2450, 2000 - 1725), 7.0f) << "the crop starts at (2450, 1725)";
  // The shares are 50000 / 24000000 = 0.208 % and 50000 / 605000 = 8.26 %; the small one keeps a
  // decimal in the note, the larger one is rounded to a whole number.
  EXPECT_EQ(a.note, "Framed on the subject: 1100x550 from 6000x4000, which takes it from 0.2% of the frame to 8%.");
  EXPECT_FLOAT_EQ(a.subject_before, 50000.0f / 24000000.0f);
  EXPECT_FLOAT_EQ(a.subject_after, 50000.0f / 605000.0f);

  const ImageBuf mid(2400, 1600, 1);
  const FramingResult b = propose_framing(mid, SubjectBox{950, 750, 1450, 850});
  EXPECT_TRUE(b.applied);
  EXPECT_EQ(b.width, 1100u);
  // 300 x 200 times 2.2 is 660 x 440, which falls under the smallest crop accepted.
  const FramingResult c = propose_framing(mid, SubjectBox{1000, 700, 1300, 900});
  EXPECT_FALSE(c.applied);
  EXPECT_EQ(c.note,
            "Framing left alone: centring on the subject would leave only 660x440, which is too small to be worth "
            "the pixels.");
  // 2200 x 1400 out of 2400 x 1600 is 80.2 % of the frame.
  const FramingResult d = propose_framing(mid, SubjectBox{100, 100, 2300, 1500});
  EXPECT_EQ(d.note, "Framing left alone: the subject already fills 80% of the frame, so cropping would gain little.");
  EXPECT_EQ(d.width, 2400u);
}

// The subject's centre is at column 250, so a crop 1100 wide would start at -300. The start has to
// be held at 0, as an unsigned coordinate would wrap; the marker in column 0 must stay in column
// 0.
TEST(Framing, CropNeverStartsBeforeTheLeftEdge) {
  ImageBuf img(6000, 4000, 1);
  img.at(0, 0, 2000) = 3.0f;
  const FramingResult r = propose_framing(img, SubjectBox{0, 1950, 500, 2050});
  ASSERT_TRUE(r.applied);
  EXPECT_EQ(r.image.at(0, 0, 2000 - 1725), 3.0f);
}

TEST(Framing, CropCopiesEveryChannel) {
  ImageBuf img(10, 8, 3);
  // Every value is different, so a mixed-up channel, row or column cannot go unnoticed.
  for (std::size_t i = 0; i < img.data.size(); ++i) img.data[i] = static_cast<float>(i);
  // The box is half open: columns 2 to 6 and rows 3 to 5, which gives 5 x 3.
  const ImageBuf c = crop_image(img, {2, 3, 7, 6});
  ASSERT_EQ(c.width, 5u);
  ASSERT_EQ(c.height, 3u);
  ASSERT_EQ(c.channels, 3u);
  for (std::size_t ch = 0; ch < 3; ++ch)
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t x = 0; x < 5; ++x) EXPECT_EQ(c.at(ch, x, y), img.at(ch, x + 2, y + 3));
}

}  // namespace
}  // namespace nightloom::framing
