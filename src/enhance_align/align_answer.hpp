// Vetting an enhanced picture before anything of it is shown: decode it,
// test its shape against the canvas that was sent, estimate how the service
// moved, scaled, turned or softened it (discs by their light, fields by
// their stars), refuse corrections beyond fixed limits, run the geometry
// checks on the answer brought back into the sent geometry and, for an
// accepted answer, build the enhanced render and its two previews.
//
// Disc estimate: working planes of at most 256 px a side (work_grey);
//                light centre and spread, a blur search over 9 sigmas and
//                a coordinate descent on match_cost (at most 80 rounds).
// Star estimate: the 80 brightest sent stars, re-found in both pictures
//                (find_star), a least-squares similarity and a second fit
//                on the pairs within 2 px of the first.
// Correction:    |scale - 1| > maxScale, |turn| > 20 degrees or a move past
//                a share of the size refuses the answer.
// Failures:      the decoder's sentence and the PNG encoder's message; every
//                other outcome is a check record.
// Determinism:   bit-identical for any thread count (serial sums in double
//                precision; pool loops write disjoint rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "enhance/enhance_records.hpp"
#include "enhance_align/answer_transform.hpp"
#include "enhance_request/limits.hpp"
#include "enhance_request/prepared_picture.hpp"
#include "imagebuf/imagebuf.hpp"

namespace nightloom::enhance_align {

struct AlignedAnswer {
  enhance::EnhanceCheck check;
  std::optional<ImageBuf> enhanced;  ///< render size; only for an accepted answer
  std::optional<std::string> before;  ///< PNG data URLs, exactly when enhanced is present
  std::optional<std::string> after;
  ImageBuf render;  ///< the render the picture was taken from, as it was
};

struct AlignFlags {
  bool free = false;
  bool saturn = false;
  bool correct = true;
  enhance::SubjectClass cls = enhance::SubjectClass::deepsky;
};

/// The whole vetting job. `prepared` is consumed (its render moves into the result).
[[nodiscard]] std::expected<AlignedAnswer, std::string> align_answer(std::span<const std::uint8_t> bytes,
                                                                     enhance_request::PreparedPicture prepared,
                                                                     const AlignFlags& flags,
                                                                     const enhance_request::LimitsStore& limits);

struct WorkGrey {
  std::vector<float> plane;
  std::size_t width = 0;
  std::size_t height = 0;
  float factor = 1;  ///< reduced width over full width
};

/// The grey plane reduced to at most 256 px on its longer side (at least 8).
[[nodiscard]] WorkGrey work_grey(const ImageBuf& picture);

/// Mean squared difference between the sent plane and the answer sampled
/// through T, over pixels where either is above 0.03; the largest finite
/// float when no pixel counts.
[[nodiscard]] float match_cost(std::span<const float> sent, std::span<const float> answer, std::size_t width,
                               std::size_t height, const AnswerTransform& t);

struct FoundStar {
  bool found = false;
  float x = 0;
  float y = 0;
};

/// The centroid of the brightest pixel's 5x5 box within radius r of
/// (round(x), round(y)); not found within r + 3 of an edge.
[[nodiscard]] FoundStar find_star(std::span<const float> plane, std::size_t width, std::size_t height,
                                  std::size_t radius, float x, float y);

struct PointPair {
  float sx = 0;
  float sy = 0;
  float ax = 0;
  float ay = 0;
};

/// Least-squares similarity from sent to answer points; none with fewer
/// than three pairs or no spread.
[[nodiscard]] std::optional<AnswerTransform> fit_similarity(std::span<const PointPair> pairs);

/// The transform estimates on two sent-geometry pictures of one size.
[[nodiscard]] AnswerTransform estimate_body(const ImageBuf& sent, const ImageBuf& answer,
                                            const enhance_request::Limits& limits);
[[nodiscard]] AnswerTransform estimate_stars(const ImageBuf& sent, const ImageBuf& answer);

}  // namespace nightloom::enhance_align
