// Turning an accepted answer into the enhanced picture the user sees, at
// the full render's size. Where the answer is coarser than the render, the
// render keeps its own fine detail. Deep-sky and nightscape answers are
// repaired: faint glow the answer lost is added back, colour pushed beyond
// 1.3 times the render's saturation is pulled back, and stars the answer
// invented are painted over with what the render shows there. A planetary
// crop is matched to the render's sky and blended in across a smooth edge.
//
// Input:        the render (1 or 3 planes), the crop rectangle that was sent
//               (inside the render), the answer warped onto the sent picture
//               (three planes), the subject class and the answer's content
//               width in answer pixels.
// Output:       the render's size and plane count (a grey render gets the
//               luminance of the three-plane result), samples in [0, 1].
// Determinism:  bit-identical for any thread count (row bands, sums over
//               fixed chunks in index order, exact rank selections; the two
//               star detections run side by side, star painting is serial).
// Memory:       the whole-render path reads a three-plane render where it
//               lies and holds the answer's three planes, one scratch plane
//               and the render's grey plane, plus the star detections' own.
// Diagnostics:  NIGHTLOOM_DIAG_STATS writes the painted stars, the star
//               counts and the correction record to standard error.
// Failure:      none; inconsistent inputs (an empty answer, a crop outside
//               the render) give a copy of the render.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "enhance/enhance_records.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_request {

/// The rectangle of the render that was sent, in render pixels.
struct CropRect {
  std::uint64_t x = 0;
  std::uint64_t y = 0;
  std::uint64_t w = 0;
  std::uint64_t h = 0;
};

/// What the deep-sky repair did.
struct DeepSkyCorrection {
  float glow_restored = 0;  ///< brightness added back over 3 x W x H
  float chroma_ratio = 0;   ///< answer's bright-pixel saturation over the render's; 0 when not measured
  std::uint64_t stars_removed = 0;
};

/// "DeepSkyCorrection { glow_restored: …, chroma_ratio: …, stars_removed: … }",
/// floats in their shortest round-trip form.
[[nodiscard]] std::string debug_text(const DeepSkyCorrection& c);

struct BoostOutcome {
  ImageBuf picture;
  std::optional<DeepSkyCorrection> correction;  ///< present when the deep-sky repair ran
};

[[nodiscard]] ImageBuf boost_answer(const ImageBuf& render, const CropRect& crop, std::uint64_t render_w,
                                    std::uint64_t render_h, const ImageBuf& answer, enhance::SubjectClass cls,
                                    float content);
/// The same, with the record of the deep-sky repair.
[[nodiscard]] BoostOutcome boost_answer_measured(const ImageBuf& render, const CropRect& crop,
                                                 std::uint64_t render_w, std::uint64_t render_h,
                                                 const ImageBuf& answer, enhance::SubjectClass cls, float content);

}  // namespace nightloom::enhance_request

namespace nightloom::enhance {

/// max(disc maximum - ring median, 0) around (x, y) on a grey plane: the
/// disc within r, the ring beyond r out to 2r; +inf when the box is empty,
/// there is no disc pixel or fewer than 8 ring pixels.
[[nodiscard]] float peak_above_ring(std::span<const float> grey, std::size_t width, std::size_t height, float x,
                                    float y, float r);

}  // namespace nightloom::enhance
