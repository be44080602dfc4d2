/*
 * Places flat-coloured answers into flat renders and checks which pixels change. place_answer
 * compares the answer's aspect with that of the sent canvas; on a refusal it gives a reason and no
 * picture, otherwise it resizes the answer over the crop and clamps the result. Flat colours make
 * a pixel's origin plain from its value.
 */
#include <gtest/gtest.h>

#include "enhance_align/place_answer.hpp"

namespace nightloom::enhance_align {
namespace {

ImageBuf flat(std::size_t w, std::size_t h, std::size_t c, float v) {
  ImageBuf image(w, h, c);
  std::fill(image.data.begin(), image.data.end(), v);
  return image;
}

enhance_request::PreparedPicture prepared(std::size_t cw, std::size_t ch, ImageBuf render, std::size_t x,
                                          std::size_t y, std::size_t side_w, std::size_t side_h) {
  enhance_request::PreparedPicture p;
  p.frame.canvas_w = cw;
  p.frame.canvas_h = ch;
  p.frame.scaled_w = cw;
  p.frame.scaled_h = ch;
  p.render_w = render.width;
  p.render_h = render.height;
  // The sizes are read above because the move leaves render in an unspecified state.
  p.render = std::move(render);
  p.crop_x = x, p.crop_y = y, p.crop_w = side_w, p.crop_h = side_h;
  return p;
}

TEST(PlaceAnswer, ShapeTest) {
  struct Case {
    std::size_t w, h;
    bool pass;
    const char* why;
  };
  // The limit is inclusive: 1.536 / 1.5 is 2.4 percent off and refused, 1.53 / 1.5 is 2 percent
  // off and passes.
  const Case cases[] = {{1536, 1024, true, nullptr},
                        {1536, 1000, false, "the frame came back 1.536:1 against 1.500:1"},
                        {1530, 1000, true, nullptr}};  // 1.53 is exactly 2 % wider
  const auto p = prepared(2046, 1364, flat(300, 200, 3, 0.2f), 0, 0, 300, 200);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w * 10000 + c.h);
    const Placement r = place_answer(flat(c.w, c.h, 3, 0.5f), p);
    EXPECT_EQ(r.check.pass, c.pass);
    EXPECT_EQ(r.picture.has_value(), c.pass);
    EXPECT_EQ(r.check.why.has_value(), !c.pass);
    if (c.why) EXPECT_EQ(*r.check.why, c.why);
    EXPECT_EQ(r.check.aspectIn, 2046.0f / 1364.0f);
    EXPECT_FALSE(r.check.bodyIou.has_value());
  }
}

TEST(PlaceAnswer, WholeRenderAndPlanetCrop) {
  // Whole render: the resized answer alone, clamped.
  const auto whole = prepared(300, 200, flat(600, 400, 3, 0.2f), 0, 0, 600, 400);
  ImageBuf answer = flat(150, 100, 3, 0.5f);
  answer.at(0, 10, 10) = 1.5f;
  const Placement w = place_answer(answer, whole);
  ASSERT_TRUE(w.picture);
  EXPECT_EQ(w.picture->width, 600u);
  EXPECT_LE(*std::max_element(w.picture->data.begin(), w.picture->data.end()), 1.0f);

  // A grey render with a planet crop at (400, 300): only that square changes,
  // and outside it all three planes repeat the grey render.
  ImageBuf render = flat(1000, 800, 1, 0.25f);
  // A value over 1 outside the crop shows that clamping covers the untouched pixels too.
  render.at(0, 5, 5) = 1.7f;
  const auto crop = prepared(256, 256, render, 400, 300, 128, 128);
  const Placement c = place_answer(flat(512, 512, 3, 0.6f), crop);
  ASSERT_TRUE(c.picture);
  ASSERT_EQ(c.picture->channels, 3u);
  // The crop starts at (400, 300) with side 128, so columns 400 to 527 and rows 300 to 427 take
  // the answer; columns 399 and 528 lie just outside and must stay exactly 0.25.
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(c.picture->at(k, 399, 300), 0.25f);
    EXPECT_NEAR(c.picture->at(k, 400, 300), 0.6f, 1e-6f);
    EXPECT_NEAR(c.picture->at(k, 527, 427), 0.6f, 1e-6f);
    EXPECT_EQ(c.picture->at(k, 528, 427), 0.25f);
    EXPECT_EQ(c.picture->at(k, 5, 5), 1.0f);  // clamped
  }
}

}  // namespace
}  // namespace nightloom::enhance_align
