// detect_stars with a scratch kept by the caller gives exactly what the
// self-contained call gives, however the scratch was used before.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "engine/registration_fixtures.hpp"
#include "engine/stars/stars.hpp"
#include "engine/with_threads.hpp"

namespace nightloom::stars {
namespace {

// Compares bit patterns, which is stricter than == on floats: 0.0f and -0.0f differ, while a NaN
// equals an identical NaN. It is applied to one field at a time because padding bytes in a whole
// record could differ between equal records.
template <class T>
bool same_bytes(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof(T)) == 0;
}

bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  // The empty case returns before memcmp, since data() of an empty vector may be null and memcmp
  // requires valid pointers even for zero bytes.
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

::testing::AssertionResult same_list(const StarList& a, const StarList& b) {
  // The loops below index b by the sizes of a, so unequal counts must return here.
  if (a.stars.size() != b.stars.size() || a.blobs.size() != b.blobs.size())
    return ::testing::AssertionFailure() << "counts differ: " << a.stars.size() << " vs " << b.stars.size();
  for (std::size_t i = 0; i < a.stars.size(); ++i) {
    const StarRecord &s = a.stars[i], &t = b.stars[i];
    if (s.pixels != t.pixels || !same_bytes(s.x, t.x) || !same_bytes(s.y, t.y) || !same_bytes(s.flux, t.flux) ||
        !same_bytes(s.peak, t.peak) || !same_bytes(s.fwhm, t.fwhm) || !same_bytes(s.eccentricity, t.eccentricity) ||
        !same_bytes(s.axis_ratio, t.axis_ratio) || s.saturated != t.saturated)
      return ::testing::AssertionFailure() << "star " << i << " differs";
  }
  for (std::size_t i = 0; i < a.blobs.size(); ++i) {
    const ElongatedBlob &s = a.blobs[i], &t = b.blobs[i];
    if (s.pixels != t.pixels || !same_bytes(s.x, t.x) || !same_bytes(s.y, t.y) || !same_bytes(s.length, t.length) ||
        !same_bytes(s.elongation, t.elongation))
      return ::testing::AssertionFailure() << "blob " << i << " differs";
  }
  if (!same_floats(a.background.levels, b.background.levels) || !same_floats(a.background.noises, b.background.noises))
    return ::testing::AssertionFailure() << "backgrounds differ";
  if (!same_bytes(a.saturated_fraction, b.saturated_fraction) || !same_bytes(a.extended_fraction, b.extended_fraction) ||
      !same_bytes(a.elongation_coherence, b.elongation_coherence) ||
      !same_bytes(a.eccentricity_centre, b.eccentricity_centre) || !same_bytes(a.eccentricity_edge, b.eccentricity_edge))
    return ::testing::AssertionFailure() << "frame statistics differ";
  return ::testing::AssertionSuccess();
}

TEST(DetectScratch, ReusedAcrossFramesOfOtherSizesGivesTheSameLists) {
  struct Frame {
    std::size_t w, h;
    bool smooth;
  };
  // Large first, so later frames run on a scratch holding an earlier frame's marks and map.
  const std::vector<Frame> frames{{420, 300, false}, {200, 150, true}, {420, 300, true}, {333, 101, false}};
  DetectScratch scratch;
  // The scratch outlives both rounds, so the 8-thread round starts on what the 333 x 101 frame
  // left and must grow back to 420 x 300.
  for (const int threads : {1, 8}) {
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      // Seeds depend on i alone: both rounds see the same pictures, while the two 420 x 300 frames
      // differ, so marks left from one would show in the other.
      const auto sky = test::sky_around(f.w, f.h, 10, 120, 3.0, 40 + i);
      const ImageBuf img = test::noisy_frame(f.w, f.h, sky, {}, 0.004, 70 + i);
      StarDetectOptions options = standard_options();
      options.pre_smooth = f.smooth;
      const StarList alone = detect_stars(img.plane(0), f.w, f.h, options);
      const StarList reused =
          with_threads(threads, [&] { return detect_stars(img.plane(0), f.w, f.h, options, scratch); });
      // Two empty lists would compare equal and prove nothing.
      ASSERT_GT(alone.stars.size(), 20u);
      EXPECT_TRUE(same_list(reused, alone)) << "frame " << i << ", " << threads << " threads";
    }
  }
  // Matching lists alone would also pass if the scratch were ignored. Room for 126000 samples,
  // though the last frame has only 33633, shows that it was used and kept its storage.
  EXPECT_GE(scratch.thresholds.capacity(), std::size_t{420 * 300});
}

}  // namespace
}  // namespace nightloom::stars
