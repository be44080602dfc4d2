/*
 * Checks two blur functions that write into caller-supplied planes against a reference blur that
 * returns new vectors. The reference runs once per case, and both thread counts must then
 * reproduce its one-pass and three-pass results bit for bit.
 */
#include "engine/narrowband/plane_blur.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "engine/pixels/box_mean.hpp"
#include "engine/planes.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::dualband {
namespace {

using test::noise_plane;
using test::same_bits;

// The blurs into owned buffers give box_blur's bits, non-finite samples and
// windows wider than the plane included, in place or not, on 1 and 8 threads.
TEST(PlaneBlur, SameBitsAsBoxBlur) {
  struct Case {
    std::size_t w, h, r;
  };
  const std::vector<Case> cases = {{1, 1, 3}, {37, 23, 1}, {37, 23, 6}, {9, 61, 40}, {300, 7, 24}, {130, 140, 20}};
  for (const Case& c : cases) {
    const std::size_t n = c.w * c.h;
    std::vector<float> v = noise_plane(c.w, c.h, static_cast<std::uint32_t>(c.w + 7 * c.r));
    // NaN never equals itself, so the results are compared by bits. Where both loops hit a sample
    // the infinity wins, as at index 4667 of the 130 x 140 plane.
    for (std::size_t i = 3; i < n; i += 53) v[i] = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t i = 11; i < n; i += 97) v[i] = std::numeric_limits<float>::infinity();
    const std::vector<float> one = starmgmt::box_blur(v, c.w, c.h, c.r);
    const std::vector<float> three = starmgmt::box_blur(starmgmt::box_blur(one, c.w, c.h, c.r), c.w, c.h, c.r);
    for (const int threads : {1, 8}) {
      Plane rows(n), out(n);
      with_threads(threads, [&] { box_blur_into(v, c.w, c.h, c.r, rows, out); });
      EXPECT_TRUE(same_bits(std::vector<float>(out.begin(), out.end()), one)) << c.w << "x" << c.h << " r" << c.r;
      Plane in_place(v.begin(), v.end());
      // Source and destination are one plane here, and rows still holds what the single blur left
      // in it.
      with_threads(threads, [&] { triple_blur_into(in_place, c.w, c.h, c.r, rows, in_place); });
      EXPECT_TRUE(same_bits(std::vector<float>(in_place.begin(), in_place.end()), three))
          << c.w << "x" << c.h << " r" << c.r;
    }
  }
}

}  // namespace
}  // namespace nightloom::dualband
